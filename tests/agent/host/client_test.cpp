// The session host against the loopback Anthropic fake: the tool loop, the
// prompt cache, failures and the context budget of a days-long session.
#include <gtest/gtest.h>

#include <atomic>

#include "agent/host/client.hpp"
#include "core/runtime.hpp"
#include "fakes/fake_anthropic.hpp"
#include "support/temp_dir.hpp"

namespace orvane::agent::host {
namespace {

using test::AnthropicReply;
using test::FakeAnthropic;
using test::FakeToolCall;

// Builds options pointed at the given fake, using its loopback URL and the key it accepts.
// Backoffs of 1 to 5 ms keep the retry cases fast. All tools go under one MCP server keyed
// "trading", so the vector's order is the order the tool loop test expects to see in the request's
// tools list.
ClaudeAgentOptions options_for(const FakeAnthropic& fake,
                               std::vector<SdkTool> tools = {}) {
    ClaudeAgentOptions o;
    o.system_prompt = "Tu es un agent de test.";
    o.transport.base_url = fake.base_url();
    o.transport.api_key = FakeAnthropic::kApiKey;
    o.transport.initial_backoff = std::chrono::milliseconds(1);
    o.transport.max_backoff = std::chrono::milliseconds(5);
    o.mcp_servers["trading"] = create_sdk_mcp_server("xlm-trading-tools", std::move(tools));
    return o;
}

// Runs one user turn to completion on a fresh event loop. query sends the text, then
// receive_response collects the messages up to and including the result. The client outlives each
// loop, so history and accumulated cost carry over from one call to the next.
std::vector<Message> converse(ClaudeSDKClient& client, std::string text) {
    core::EventLoop loop;
    // Client and text are passed as coroutine parameters rather than captured, so they are stored
    // in the coroutine frame itself.
    return loop.run([](ClaudeSDKClient& c, std::string t) -> core::Task<std::vector<Message>> {
        auto q = c.query(std::move(t));
        co_await std::move(q);
        auto r = c.receive_response();
        co_return co_await std::move(r);
    }(client, std::move(text)));
}

// std::get throws std::bad_variant_access when the last message is not a ResultMessage, which
// fails the test outright.
const ResultMessage& result_of(const std::vector<Message>& messages) {
    return std::get<ResultMessage>(messages.back());
}

// A tool with an empty-object schema whose handler ignores its input. The record is captured by
// value, so every call returns the same record wrapped by mcp_result.
SdkTool record_tool(std::string name, Json record) {
    return tool(name, "test", Json::parse(R"({"type":"object","properties":{}})"),
                [record](Json) -> core::Task<Json> { co_return mcp_result(record); });
}

// The last message of a request body.
const Json& last_message(const Json& request) { return request["messages"].back(); }

// The first reply asks for four tools in one turn: two that depend on each other, one that throws
// and one that is not registered. All four must be answered in a single follow-up user message.
TEST(ClientToolLoop, RunsRequestedToolsTogetherAndAnswersEveryOne) {
    FakeAnthropic fake;
    fake.push(AnthropicReply::tool_use(
        {FakeToolCall{"wait_for_peer", Json::object(), "toolu_a"}, {"signal_peer", Json::object(), "toolu_b"},
         {"broken", Json::object(), "toolu_c"}, {"no_such_tool", Json::object(), "toolu_d"}},
        "Je regarde."));
    // This second reply ends the turn, so exactly two requests are expected.
    fake.push(AnthropicReply::text("HOLD."));

    // wait_for_peer only returns once signal_peer ran: run one after the
    // other, the round would hang until the tool time-out.
    auto peer = std::make_shared<core::StopEvent>();
    std::vector<SdkTool> tools;
    tools.push_back(tool("wait_for_peer", "", Json::object(), [peer](Json) -> core::Task<Json> {
        auto w = peer->wait();
        co_await std::move(w);
        co_return mcp_result(Json{{"peer", "seen"}});
    }));
    tools.push_back(tool("signal_peer", "", Json::object(), [peer](Json) -> core::Task<Json> {
        peer->set();
        co_return mcp_result(Json{{"prix", 0.1305}, {"note", "café"}});
    }));
    tools.push_back(tool("broken", "", Json::object(), [](Json) -> core::Task<Json> {
        // The exception's message becomes the tool_result text with is_error set, as the toolu_c
        // checks below show.
        throw std::runtime_error("Binance injoignable");
        // The unreachable co_return makes the lambda a coroutine returning core::Task<Json>, so
        // the throw happens inside the task rather than at the call.
        co_return Json();
    }));
    auto options = options_for(fake, std::move(tools));
    // Five seconds bounds the round if the tools ran one after the other: wait_for_peer would stop
    // at this time-out instead of blocking forever.
    options.tool_timeout = std::chrono::seconds(5);
    ClaudeSDKClient client(options);

    const auto messages = converse(client, "Cycle #1");
    ASSERT_EQ(messages.size(), 3u);  // tool round, final text, result
    const auto& first = std::get<AssistantMessage>(messages[0]);
    EXPECT_EQ(std::get<TextBlock>(first.content[0]).text, "Je regarde.");
    EXPECT_EQ(std::get<ToolUseBlock>(first.content[1]).name, "wait_for_peer");
    const auto& result = result_of(messages);
    EXPECT_EQ(result.stop_reason, "end_turn");
    // num_turns counts model replies: the tool round plus the closing text make 2.
    EXPECT_EQ(result.num_turns, 2);
    EXPECT_FALSE(result.is_error);

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The second request's last message is the user turn that carries the tool results.
    const Json& answers = last_message(requests[1])["content"];
    ASSERT_EQ(answers.size(), 4u);
    std::map<std::string, Json> by_id;
    // Results may come back in any order, so they are keyed by tool_use_id before checking.
    for (const auto& a : answers) by_id[a["tool_use_id"]] = a;
    EXPECT_FALSE(by_id["toolu_a"].contains("is_error"));
    // A JSON tool result is pretty-printed with a two-space indent into the text block.
    EXPECT_EQ(by_id["toolu_a"]["content"][0]["text"], "{\n  \"peer\": \"seen\"\n}");
    // Non-ASCII kept as is in the envelope text.
    EXPECT_NE(by_id["toolu_b"]["content"][0]["text"].get<std::string>().find("café"),
              std::string::npos);
    EXPECT_EQ(by_id["toolu_c"]["is_error"], true);
    EXPECT_EQ(by_id["toolu_c"]["content"][0]["text"], "Binance injoignable");
    // An unregistered tool still gets an answer, marked as an error. Without it, the tool_use
    // would be left unanswered and the fake would refuse the request.
    EXPECT_EQ(by_id["toolu_d"]["is_error"], true);
    // The model saw every tool with its schema.
    std::vector<std::string> names;
    for (const auto& t : requests[0]["tools"]) names.push_back(t["name"]);
    // Only the three registered tools are listed, in registration order. The unknown name the
    // model asked for is not added.
    EXPECT_EQ(names, (std::vector<std::string>{"wait_for_peer", "signal_peer", "broken"}));
}

TEST(ClientToolLoop, MaxTurnsEndsTheReplyAndTheNextQueryStillWorks) {
    FakeAnthropic fake;
    // The default reply always asks for ping, so the loop never ends on its own and only max_turns
    // stops it. The empty id lets the fake generate one.
    fake.set_default(AnthropicReply::tool_use({FakeToolCall{"ping", Json::object(), ""}}));
    auto options = options_for(fake, {record_tool("ping", Json{{"ok", true}})});
    // With max_turns 3, three requests are sent, and the third tool_use reply is left unanswered
    // when error_max_turns is returned.
    options.max_turns = 3;
    ClaudeSDKClient client(options);

    const auto first = converse(client, "Cycle #1");
    EXPECT_EQ(result_of(first).subtype, "error_max_turns");
    EXPECT_EQ(result_of(first).num_turns, 3);
    EXPECT_EQ(fake.request_count(), 3u);

    // The unanswered tool_use is answered in the next user turn, or the
    // fake (like the API) refuses the request.
    fake.set_default(AnthropicReply::text("HOLD"));
    const auto second = converse(client, "Cycle #2");
    EXPECT_EQ(result_of(second).stop_reason, "end_turn");
    const auto requests = fake.requests();
    const Json& turn = last_message(requests.back())["content"];
    EXPECT_EQ(turn[0]["type"], "tool_result");
    // The new user message opens with the pending tool_result and ends with the new prompt text.
    EXPECT_EQ(turn.back()["text"], "Cycle #2");
}

TEST(ClientCache, SteadyStateReadsNearlyAllOfThePromptFromCache) {
    FakeAnthropic fake;
    // A text block in first position marks a fresh user prompt, which gets a tool call. Anything
    // else is a tool-result turn, which gets the decision. So each cycle costs two requests.
    fake.set_responder([](const Json& request) -> std::optional<AnthropicReply> {
        // Every cycle: one tool round, then the decision.
        if (last_message(request)["content"][0].value("type", "") == "text")
            return AnthropicReply::tool_use({FakeToolCall{"get_market_data", Json::object(), ""}});
        return AnthropicReply::text("HOLD, rien ne bouge.");
    });
    auto options = options_for(
        fake, {record_tool("get_market_data", Json{{"prix", 0.1305}, {"rsi", 48.2}})});
    // A 20000-character fixed prompt dwarfs what each cycle adds, so the cache-read share mostly
    // reflects reuse of the prefix.
    options.system_prompt = std::string(20000, 'x');  // a long standing prompt
    ClaudeSDKClient client(options);

    std::vector<ResultMessage> results;
    for (int i = 1; i <= 6; ++i)
        results.push_back(result_of(converse(client, "Cycle #" + std::to_string(i))));

    // The fake refuses more than four cache_control blocks. Counting the substring in the dumped
    // body can only overcount, so staying at or under 4 proves no request came near that refusal.
    for (const auto& request : fake.requests()) {
        int breakpoints = 0;
        const std::string body = request.dump();
        for (std::size_t at = body.find("cache_control"); at != std::string::npos;
             at = body.find("cache_control", at + 1))
            ++breakpoints;
        EXPECT_LE(breakpoints, 4);
    }
    const Json& u = *results.back().usage;
    const double read = u["cache_read_input_tokens"].get<double>();
    const double all = read + u["input_tokens"].get<double>() +
                       u["cache_creation_input_tokens"].get<double>();
    // More than 90% of the last request's prompt tokens must be cache reads.
    EXPECT_GT(read / all, 0.9) << u.dump();
    // The cost is the usage priced at the Opus rates.
    double expected = 0;
    // Rates are per million tokens: 15 input, 75 output, 1.5 cache read, 18.75 cache write. For
    // example, 1000 read tokens cost 1000 * 1.5 / 1e6 = 0.0015 USD.
    for (const auto& usage : fake.usages())
        expected += (usage["input_tokens"].get<double>() * 15 +
                     usage["output_tokens"].get<double>() * 75 +
                     usage["cache_read_input_tokens"].get<double>() * 1.5 +
                     usage["cache_creation_input_tokens"].get<double>() * 18.75) /
                    1e6;
    // Both the last result's cost and the client's total must equal the sum over every request of
    // all six cycles, so cost accumulates across queries.
    EXPECT_NEAR(*results.back().total_cost_usd, expected, 1e-12);
    EXPECT_NEAR(client.total_cost_usd(), expected, 1e-12);
}

// Each case scripts the fake's replies and sets max_retries to 2, allowing at most three attempts.
// It then checks the error text and how many requests reached the fake.
TEST(ClientFailures, StatusAndTypeSurviveInTheFailureText) {
    struct Case {
        const char* name;
        std::vector<AnthropicReply> script;
        std::size_t requests;
        const char* expected_in_error;  // null: the reply succeeds
    };
    std::vector<Case> cases;
    cases.push_back({"401 is not retried",
                     {AnthropicReply::error(401, "authentication_error", "invalid x-api-key")},
                     1,
                     "401 authentication_error: invalid x-api-key"});
    cases.push_back({"429 then success",
                     {AnthropicReply::error(429, "rate_limit_error", "slow down", 0),
                      AnthropicReply::text("ok")},
                     2,
                     nullptr});
    // Three 529s against two retries: the first attempt and both retries are overloaded, so the
    // error surfaces after exactly 3 requests.
    cases.push_back({"529 until the retries run out",
                     {AnthropicReply::error(529, "overloaded_error", "Overloaded"),
                      AnthropicReply::error(529, "overloaded_error", "Overloaded"),
                      AnthropicReply::error(529, "overloaded_error", "Overloaded")},
                     3,
                     "529 overloaded_error"});
    cases.push_back({"connection dropped, then success",
                     {AnthropicReply::fault(test::Fault::CloseWithoutAnswer),
                      AnthropicReply::text("ok")},
                     2,
                     nullptr});
    // A 400 is final, so the queued "never" reply is not requested and only one request is
    // counted.
    cases.push_back({"400 is not retried",
                     {AnthropicReply::error(400, "invalid_request_error", "bad"),
                      AnthropicReply::text("never")},
                     1,
                     "400 invalid_request_error"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fake and client per case keep scripts and counters from leaking between cases.
        FakeAnthropic fake;
        for (auto& r : c.script) fake.push(std::move(r));
        auto options = options_for(fake);
        options.transport.max_retries = 2;
        ClaudeSDKClient client(options);
        std::string error;
        // Only whether LlmError is thrown matters. Any other exception type is not caught here and
        // fails the test.
        try {
            converse(client, "Cycle #1");
        } catch (const LlmError& e) {
            error = e.what();
        }
        if (c.expected_in_error)
            EXPECT_NE(error.find(c.expected_in_error), std::string::npos) << error;
        else
            EXPECT_EQ(error, "");
        EXPECT_EQ(fake.request_count(), c.requests);
    }
}

TEST(ClientFailures, NoKeyFailsAsAuthenticationWithoutCallingOut) {
    FakeAnthropic fake;
    auto options = options_for(fake);
    // With the key cleared, the client must fail before sending anything, so the fake sees zero
    // requests.
    options.transport.api_key.clear();
    ClaudeSDKClient client(options);
    try {
        converse(client, "Cycle #1");
        FAIL() << "no failure";
    } catch (const LlmError& e) {
        EXPECT_NE(std::string(e.what()).find("auth"), std::string::npos);
    }
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST(ClientContext, LongSessionStaysUnderTheBudget) {
    // Hundreds of one-minute cycles with large tool results: without
    // compaction the prompt would pass 2 million tokens.
    FakeAnthropic fake;
    // The same figure is the fake's context limit and the client's budget. Any prompt over budget
    // would be refused with a 400 and end the cycle with an error.
    constexpr int kBudget = 30000;
    fake.set_context_limit(kBudget);
    fake.set_responder([](const Json& request) -> std::optional<AnthropicReply> {
        const Json& last = last_message(request)["content"];
        // A text block last means a new prompt, which gets two tool calls. After the results, the
        // decision text follows, giving two requests per cycle and 600 in total.
        if (last.back().value("type", "") == "text")
            return AnthropicReply::tool_use(
                {FakeToolCall{"run_full_cycle", Json::object(), ""},
                 FakeToolCall{"get_candles", Json::object(), ""}});
        return AnthropicReply::text("HOLD: RSI neutre, attente.");
    });
    // Each tool result carries 6000 characters, so every cycle adds two large results to the
    // history.
    const std::string big(6000, 'd');
    auto options = options_for(fake, {record_tool("run_full_cycle", Json{{"data", big}}),
                                      record_tool("get_candles", Json{{"candles", big}})});
    options.context_budget_tokens = kBudget;
    ClaudeSDKClient client(options);

    for (int i = 1; i <= 300; ++i) {
        const auto messages = converse(client, "Cycle #" + std::to_string(i));
        ASSERT_EQ(result_of(messages).stop_reason, "end_turn") << "cycle " << i;
    }
    EXPECT_EQ(fake.request_count(), 600u);  // no request refused, none retried
    int largest = 0;
    // The prompt size of a request is the sum of its uncached, cache-read and cache-written input
    // tokens.
    for (const auto& u : fake.usages())
        largest = std::max<int>(largest, u["input_tokens"].get<int>() +
                                             u["cache_read_input_tokens"].get<int>() +
                                             u["cache_creation_input_tokens"].get<int>());
    EXPECT_LE(largest, kBudget);
    EXPECT_GT(client.compactions(), 0);
    // Compaction is rare: most requests still read their prompt from cache.
    long long read = 0, all = 0;
    for (const auto& u : fake.usages()) {
        read += u["cache_read_input_tokens"].get<long long>();
        all += u["input_tokens"].get<long long>() + u["cache_read_input_tokens"].get<long long>() +
               u["cache_creation_input_tokens"].get<long long>();
    }
    // Across the session, more than 60% of prompt tokens must still come from cache. Each
    // compaction rewrites the prefix and pays cache writes, so compactions must stay rare.
    EXPECT_GT(double(read) / double(all), 0.6);
    // The model is told what happened.
    const auto requests = fake.requests();
    const Json& first = requests.back()["messages"][0]["content"][0];
    // rfind starting at 0 is a starts-with check: after compaction, the first message of the
    // conversation opens with the summary marker.
    EXPECT_EQ(first["text"].get<std::string>().rfind("[Contexte compacte:", 0), 0u);
}

// One 400000-character result meets a 15000-token budget and a 20000-token fake limit. The client
// must cut the result so the follow-up fits: two requests and no refusal.
TEST(ClientContext, OneHugeToolResultIsCutNotFatal) {
    FakeAnthropic fake;
    fake.set_context_limit(20000);
    fake.push(AnthropicReply::tool_use({FakeToolCall{"web_fetch", Json::object(), ""}}));
    fake.push(AnthropicReply::text("Lu."));
    auto options = options_for(fake, {record_tool("web_fetch", Json{{"content", std::string(400000, 'p')}})});
    options.context_budget_tokens = 15000;
    ClaudeSDKClient client(options);
    const auto messages = converse(client, "Lis la page");
    EXPECT_EQ(result_of(messages).stop_reason, "end_turn");
    EXPECT_EQ(fake.request_count(), 2u);
}

// An exchange's error page cut mid-character, a tool's raw text, an
// operator's message: bytes that are not UTF-8 must never make a request
// unsendable, or the session dies and its conversation with it.
TEST(ClientConversation, InvalidUtf8FromAnySourceNeverBreaksTheSession) {
    FakeAnthropic fake;
    const std::string cut = std::string(199, 'x') + "\xC3";  // the first byte of "é"
    fake.push(AnthropicReply::tool_use({FakeToolCall{"failing", Json::object(), "toolu_f"},
                                        FakeToolCall{"raw_text", Json::object(), "toolu_r"}}));
    fake.push(AnthropicReply::text("Vu."));
    fake.push(AnthropicReply::text("Encore vu."));
    std::vector<SdkTool> tools;
    // The exception text ends with a lone lead byte, so the error message itself is not valid
    // UTF-8.
    tools.push_back(tool("failing", "", Json::object(), [cut](Json) -> core::Task<Json> {
        throw std::runtime_error("Binance answer is not JSON: " + cut);
        co_return Json();
    }));
    tools.push_back(tool("raw_text", "", Json::object(), [](Json) -> core::Task<Json> {
        // This handler builds its own envelope with invalid bytes instead of going through
        // mcp_result.
        Json envelope = Json::object();
        envelope["content"] =
            Json::array({Json{{"type", "text"}, {"text", std::string("page \xFF\xFE fin")}}});
        co_return envelope;
    }));
    ClaudeSDKClient client(options_for(fake, std::move(tools)));
    auto messages = converse(client, "Analyse");
    EXPECT_EQ(result_of(messages).stop_reason, "end_turn");
    // The operator prompt itself contains bytes that are not valid UTF-8.
    messages = converse(client, std::string("Operateur: \xE9t\xE9"));
    EXPECT_EQ(result_of(messages).stop_reason, "end_turn");

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 3u);
    // Every request reached the fake as a JSON object, so none became unsendable.
    for (const auto& r : requests) ASSERT_TRUE(r.is_object()) << "a request was not JSON";
    const std::string answers = core::dump_safe(requests[1]["messages"].back());
    // Each invalid byte appears as U+FFFD in what the fake received: one for the cut lead byte and
    // two for the pair in the page text.
    EXPECT_NE(answers.find(std::string(199, 'x') + "\uFFFD"), std::string::npos) << answers;
    EXPECT_NE(answers.find("page \uFFFD\uFFFD fin"), std::string::npos) << answers;
    const Json& query = requests[2]["messages"].back()["content"].back();
    EXPECT_EQ(query["text"], "Operateur: \uFFFDt\uFFFD");
    // One conversation throughout: the third request still carries the first.
    EXPECT_EQ(requests[2]["messages"].size(), 5u);
}

// The one-shot call sends a single prompt with no tools and trims the surrounding whitespace from
// the reply, so "  Reponse courte.\n" comes back as "Reponse courte.".
TEST(OneShotApi, AnswersOnePromptWithoutTools) {
    FakeAnthropic fake;
    fake.push(AnthropicReply::text("  Reponse courte.\n"));
    TransportOptions transport;
    transport.base_url = fake.base_url();
    transport.api_key = FakeAnthropic::kApiKey;
    MessagesApiOneShot one_shot(transport);
    core::EventLoop loop;
    EXPECT_EQ(loop.run(one_shot.ask("Resume ce trade")), "Reponse courte.");
    const Json request = fake.requests().at(0);
    // Only transport options were given, yet the request names this model.
    EXPECT_EQ(request["model"], "claude-sonnet-4-20250514");
    EXPECT_FALSE(request.contains("tools"));
    EXPECT_EQ(request["messages"][0]["content"][0]["text"], "Resume ce trade");
}

TEST(Pricing, SettingOverridesTheTableForOneModel) {
    // ScopedEnv sets ANTHROPIC_PRICES for this test's scope only. The override is partial JSON for
    // one model.
    test::ScopedEnv prices("ANTHROPIC_PRICES",
                           R"({"claude-opus-4-7": {"input": 5, "output": 25}})");
    const ModelPrice opus = price_for("claude-opus-4-7");
    EXPECT_EQ(opus.input, 5);
    EXPECT_EQ(opus.output, 25);
    // Fields missing from the override keep the table value, and other models are untouched.
    EXPECT_EQ(opus.cache_read, 1.5);  // not overridden
    const ModelPrice sonnet = price_for("claude-sonnet-4-20250514");
    EXPECT_EQ(sonnet.input, 3);
}

}  // namespace
}  // namespace orvane::agent::host
