// The Anthropic fake is what the agent client's tests trust to say "the real
// API would have refused this" and "this is what the cache would have saved";
// these tests hold it to that through a real HTTP client.
#include "fakes/fake_anthropic.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/http_client.hpp"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Outcome = net::HttpResponse::Outcome;

// This is the marker that makes a block a cache breakpoint. cached() adds it to a copy of the
// block.
const Json kCache = {{"type", "ephemeral"}};

// Small builders for the JSON shapes the Messages API takes. Each returns a fresh value, so cases
// can change it freely.
Json text(const std::string& t) { return {{"type", "text"}, {"text", t}}; }
Json cached(Json block) {
    block["cache_control"] = kCache;
    return block;
}
Json message(const std::string& role, Json content) {
    return {{"role", role}, {"content", std::move(content)}};
}
Json tool(const std::string& name) {
    return {{"name", name},
            {"description", "Looks up " + name},
            {"input_schema", {{"type", "object"}, {"properties", Json::object()}}}};
}
Json tool_result(const std::string& id, const std::string& result) {
    return {{"type", "tool_result"}, {"tool_use_id", id}, {"content", result}};
}
// Every call is named get_price; only the id varies.
Json tool_call(const std::string& id) {
    return {{"type", "tool_use"}, {"id", id}, {"name", "get_price"}, {"input", Json::object()}};
}
// The minimal body the fake accepts: the refusal cases below show that model, max_tokens and at
// least one message are each required.
Json body_with(Json messages) {
    return {{"model", "claude-test"}, {"max_tokens", 256}, {"messages", std::move(messages)}};
}

class FakeAnthropicTest : public ::testing::Test {
  protected:
    // The fake requires both headers. Refusal cases drop or replace them on the returned request.
    net::HttpRequest request(const Json& body) const {
        auto req = net::post_json(fake.base_url() + "/v1/messages", body);
        req.headers.emplace_back("x-api-key", FakeAnthropic::kApiKey);
        req.headers.emplace_back("anthropic-version", "2023-06-01");
        return req;
    }
    net::HttpResponse send(const Json& body) const {
        return net::http_client().perform(request(body));
    }
    // Json::parse throws on a non-JSON body, so this is used only where the fake answers in JSON.
    static Json json_of(const net::HttpResponse& res) { return Json::parse(res.body); }

    FakeAnthropic fake;
};

TEST_F(FakeAnthropicTest, RefusesWhatTheApiRefusesWithoutConsumingTheScript) {
    const std::string huge(800'100, 'x');  // just over 200000 tokens
    // The expected count comes from the fake's own counter, so the message check does not depend
    // on the counting rule.
    const int huge_tokens = FakeAnthropic::tokens_of(text(huge));

    struct Case {
        const char* name;
        // A case spoils either the HTTP request or the body. Cases that write req.body directly
        // keep their raw bytes; the others edit the Json.
        std::function<void(net::HttpRequest&, Json&)> spoil;
        int status;
        const char* type;
        std::string message;  // a part of it
    };
    auto drop_header = [](net::HttpRequest& req, const std::string& name) {
        std::erase_if(req.headers, [&](const auto& h) { return h.first == name; });
    };
    const std::vector<Case> cases = {
        {"no key", [&](auto& req, auto&) { drop_header(req, "x-api-key"); }, 401,
         "authentication_error", "x-api-key header is required"},
        {"wrong key",
         [&](auto& req, auto&) {
             drop_header(req, "x-api-key");
             req.headers.emplace_back("x-api-key", "sk-other");
         },
         401, "authentication_error", "invalid x-api-key"},
        {"no version", [&](auto& req, auto&) { drop_header(req, "anthropic-version"); }, 400,
         "invalid_request_error", "anthropic-version: header is required"},
        {"not JSON", [](auto& req, auto&) { req.body = "{\"model\": "; }, 400,
         "invalid_request_error", "not valid JSON"},
        {"no model", [](auto&, Json& b) { b.erase("model"); }, 400, "invalid_request_error",
         "model: Field required"},
        {"no max_tokens", [](auto&, Json& b) { b.erase("max_tokens"); }, 400,
         "invalid_request_error", "max_tokens: Field required"},
        {"no messages", [](auto&, Json& b) { b["messages"] = Json::array(); }, 400,
         "invalid_request_error", "at least one message is required"},
        {"assistant first",
         [](auto&, Json& b) { b["messages"] = {message("assistant", "Hello")}; }, 400,
         "invalid_request_error", "first message must use the \"user\" role"},
        {"empty text block",
         [](auto&, Json& b) { b["messages"] = {message("user", {text("q"), text(" ")})}; }, 400,
         "invalid_request_error", "messages.0.content.1.text"},
        {"tool name the API rejects", [](auto&, Json& b) { b["tools"] = {tool("get.price")}; },
         400, "invalid_request_error", "tools.0.custom.name"},
        {"five cache breakpoints",
         [](auto&, Json& b) {
             // Two tool breakpoints, one system breakpoint and two message breakpoints make five,
             // one over the limit.
             b["tools"] = {cached(tool("a")), cached(tool("b"))};
             b["system"] = {cached(text("rules"))};
             b["messages"] = {message("user", {cached(text("q1")), cached(text("q2"))})};
         },
         400, "invalid_request_error",
         "A maximum of 4 blocks with cache_control may be provided. Found 5."},
        {"tool_use left unanswered",
         [](auto&, Json& b) {
             // toolu_B gets no result in the next message, so the whole request is refused and
             // names that id.
             b["messages"] = {message("user", "price?"),
                              message("assistant", {tool_call("toolu_A"), tool_call("toolu_B")}),
                              message("user", {tool_result("toolu_A", "0.1")})};
         },
         400, "invalid_request_error",
         "messages.1: `tool_use` ids were found without `tool_result` blocks immediately after: "
         "toolu_B."},
        {"tool_use as the last message",
         [](auto&, Json& b) {
             b["messages"] = {message("user", "price?"),
                              message("assistant", {tool_call("toolu_A")})};
         },
         400, "invalid_request_error", "messages.1: `tool_use` ids were found"},
        {"tool_result answering nothing",
         [](auto&, Json& b) {
             // The tool_result follows an assistant text, not a tool_use, so its id answers
             // nothing.
             b["messages"] = {message("user", "price?"), message("assistant", "Let me see."),
                              message("user", {tool_result("toolu_A", "0.1")})};
         },
         400, "invalid_request_error",
         "messages.2.content.0: unexpected `tool_use_id` found in `tool_result` blocks: toolu_A"},
        {"prompt over the context",
         [&](auto&, Json& b) { b["messages"] = {message("user", huge)}; }, 400,
         "invalid_request_error",
         "prompt is too long: " + std::to_string(huge_tokens) + " tokens > 200000 maximum"},
    };

    // One reply is queued before the refusals. The final send must still receive it, proving
    // refused requests do not consume the script.
    fake.push(AnthropicReply::text("scripted"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json body = body_with({message("user", "What now?")});
        auto req = request(body);
        // Clearing the body lets a case supply raw bytes. If it is still empty after spoil, the
        // possibly edited Json is serialised in.
        req.body.clear();
        c.spoil(req, body);
        if (req.body.empty()) req.body = body.dump();

        auto res = net::http_client().perform(req);

        ASSERT_EQ(res.outcome, Outcome::Answered) << res.error;
        EXPECT_EQ(res.status, c.status);
        auto answer = json_of(res);
        EXPECT_EQ(answer["type"], "error");
        EXPECT_EQ(answer["error"]["type"], c.type);
        EXPECT_THAT(answer["error"]["message"].get<std::string>(), HasSubstr(c.message));
        EXPECT_THAT(res.header("request-id").value_or(""), StartsWith("req_"));
    }

    // Every refused request is counted, but none records a usage.
    EXPECT_EQ(fake.request_count(), cases.size());
    EXPECT_TRUE(fake.usages().empty());
    auto res = send(body_with({message("user", "What now?")}));
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(json_of(res)["content"][0]["text"], "scripted");
}

TEST_F(FakeAnthropicTest, ToolCallsMustComeBackAsResultsInTheNextMessage) {
    fake.push(AnthropicReply::tool_use(
        {{"get_price", {{"symbol", "XLMUSDT"}}, ""}, {"get_balance", Json::object(), "toolu_mine"}},
        "Checking."));
    Json body = body_with({message("user", "Buy?")});
    body["tools"] = {tool("get_price"), tool("get_balance")};

    auto res = send(body);

    ASSERT_EQ(res.status, 200) << res.body;
    auto answer = json_of(res);
    EXPECT_EQ(answer["stop_reason"], "tool_use");
    const Json content = answer["content"];
    ASSERT_EQ(content.size(), 3u);
    EXPECT_EQ(content[0], text("Checking."));
    EXPECT_EQ(content[1]["type"], "tool_use");
    EXPECT_EQ(content[1]["input"], Json({{"symbol", "XLMUSDT"}}));
    const std::string generated = content[1]["id"];
    EXPECT_THAT(generated, StartsWith("toolu_"));
    EXPECT_EQ(content[2]["id"], "toolu_mine");

    // The assistant turn goes back verbatim; the results may come in any order.
    body["messages"].push_back(message("assistant", content));
    Json both = body;
    both["messages"].push_back(message(
        "user", {tool_result("toolu_mine", "12 XLM"), tool_result(generated, "0.1")}));
    EXPECT_EQ(send(both).status, 200);

    // With only one of the two results, the refusal must name the generated id that is missing.
    Json one = body;
    one["messages"].push_back(message("user", {tool_result("toolu_mine", "12 XLM")}));
    auto refused = send(one);
    EXPECT_EQ(refused.status, 400);
    EXPECT_THAT(refused.body, HasSubstr("immediately after: " + generated));
}

// Tokens of prompt blocks as the fake counts them.
int tokens(const std::vector<Json>& blocks) {
    int n = 0;
    for (auto b : blocks) {
        // cache_control is stripped before counting, so a breakpoint marker adds no tokens to the
        // expected figures. Non-object blocks are counted as they are.
        if (b.is_object()) b.erase("cache_control");
        n += FakeAnthropic::tokens_of(b);
    }
    return n;
}

TEST_F(FakeAnthropicTest, CacheReadsTheLongestPrefixSeenAtABreakpoint) {
    const Json tools = {tool("get_price"), cached(tool("get_balance"))};
    const Json system_text = text(std::string(2000, 's'));
    const Json question = text("What now?");
    auto body_for = [&](Json system, Json messages) {
        Json b = body_with(std::move(messages));
        b["tools"] = tools;
        b["system"] = {cached(std::move(system))};
        return b;
    };
    // The prefix is both tools plus the system block. get_balance and the system block each carry
    // a breakpoint.
    const int prefix = tokens({tools[0], tools[1], system_text});
    fake.set_default(AnthropicReply::text("HOLD, spread too wide"));

    // First turn: everything up to the newest breakpoint is written.
    auto first = send(body_for(system_text, {message("user", {cached(question)})}));
    ASSERT_EQ(first.status, 200) << first.body;
    const Json reply = json_of(first)["content"];
    EXPECT_EQ(json_of(first)["usage"],
              Json({{"input_tokens", 0},
                    {"cache_creation_input_tokens", prefix + tokens({question})},
                    {"cache_read_input_tokens", 0},
                    {"output_tokens", FakeAnthropic::tokens_of(reply)}}));

    // Next turn, breakpoint moved to the newest message: the previous turn's
    // prefix is found although no breakpoint marks it any more.
    const Json next = text("And now?");
    // The breakpoint now sits on next. The previous prefix (tools, system, question) is read from
    // cache. The reply and next are written. Only "(tick 2)", after the last breakpoint, is
    // uncached input.
    Json grown = {message("user", {question}), message("assistant", reply),
                  message("user", {cached(next), text("(tick 2)")})};
    ASSERT_EQ(send(body_for(system_text, grown)).status, 200);
    EXPECT_EQ(fake.usages().back()["cache_read_input_tokens"], prefix + tokens({question}));
    EXPECT_EQ(fake.usages().back()["cache_creation_input_tokens"], tokens(reply.get<std::vector<Json>>()) + tokens({next}));
    EXPECT_EQ(fake.usages().back()["input_tokens"], tokens({text("(tick 2)")}));

    // More than 20 blocks since the last written prefix: the lookback misses
    // it and only the tools-and-system breakpoint is read.
    Json long_turn = Json::array();
    // 21 blocks put the earlier prefix end beyond the 20-block lookback from the breakpoint on the
    // last line.
    for (int i = 0; i < 21; ++i) long_turn.push_back(text("line " + std::to_string(i)));
    long_turn.back() = cached(long_turn.back());
    Json far = {message("user", {question}), message("assistant", reply),
                message("user", long_turn)};
    ASSERT_EQ(send(body_for(system_text, far)).status, 200);
    EXPECT_EQ(fake.usages().back()["cache_read_input_tokens"], prefix);

    // A changed system prompt spoils everything after the tools.
    ASSERT_EQ(send(body_for(text("other rules"), grown)).status, 200);
    EXPECT_EQ(fake.usages().back()["cache_read_input_tokens"],
              tokens({tools[0], tools[1]}));
}

TEST_F(FakeAnthropicTest, ScriptedAnswersAndFailuresReachTheClientAsTheApiSendsThem) {
    struct Case {
        const char* name;
        AnthropicReply reply;
        Outcome outcome;
        int status;
        // Expected value of the retry-after header, or nullopt when the reply must not carry one.
        std::optional<std::string> retry_after;
        std::string body_part;
        std::chrono::milliseconds at_least{0};
    };
    const std::vector<Case> cases = {
        {"rate limited",
         AnthropicReply::error(429, "rate_limit_error", "Number of request tokens exceeded", 7),
         Outcome::Answered, 429, "7",
         R"({"type":"error","error":{"type":"rate_limit_error","message":"Number of request tokens exceeded"})"},
        {"overloaded", AnthropicReply::error(529, "overloaded_error", "Overloaded"),
         Outcome::Answered, 529, std::nullopt, R"("type":"overloaded_error")"},
        {"internal error", AnthropicReply::error(500, "api_error", "Internal server error"),
         Outcome::Answered, 500, std::nullopt, R"("type":"api_error")"},
        {"proxy page", AnthropicReply::raw(502, "<html>Bad gateway</html>", "text/html"),
         Outcome::Answered, 502, std::nullopt, "<html>Bad gateway</html>"},
        {"connection closed", AnthropicReply::fault(Fault::CloseWithoutAnswer), Outcome::Unknown,
         0, std::nullopt, ""},
        {"null usage", AnthropicReply::text("BUY").with_null_usage(), Outcome::Answered, 200,
         std::nullopt, R"("stop_sequence":null,"usage":null})"},
        {"slow", AnthropicReply::text("SELL", "max_tokens").with_delay(300ms), Outcome::Answered,
         200, std::nullopt, R"("stop_reason":"max_tokens")", 300ms},
        {"script used up", AnthropicReply::text("unused"), Outcome::Answered, 200, std::nullopt,
         R"("text":"HOLD")"},
    };
    // The last case is not pushed, so once the script runs out the fake answers with its default
    // reply.
    for (const auto& c : cases)
        if (std::string(c.name) != "script used up") fake.push(c.reply);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = send(body_with({message("user", "What now?")}));

        EXPECT_EQ(res.outcome, c.outcome) << res.error;
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.header("retry-after"), c.retry_after);
        EXPECT_THAT(res.body, HasSubstr(c.body_part));
        // elapsed must cover at least the scripted delay; the other cases use 0.
        EXPECT_GE(res.elapsed, c.at_least);
        if (c.outcome == Outcome::Answered) {
            EXPECT_THAT(res.header("request-id").value_or(""), StartsWith("req_"));
        }
    }
    // Only answered messages have a usage; errors and faults do not.
    EXPECT_EQ(fake.usages().size(), 3u);
}

TEST_F(FakeAnthropicTest, ResponderAnswersBeforeTheScript) {
    fake.push(AnthropicReply::text("from script"));
    // The responder is consulted first. Returning nullopt falls through to the scripted queue,
    // which is why the second send gets "from script".
    fake.set_responder([](const Json& request) -> std::optional<AnthropicReply> {
        if (request["messages"].back()["content"] == "ping") return AnthropicReply::text("pong");
        return std::nullopt;
    });

    auto pong = send(body_with({message("user", "ping")}));
    auto scripted = send(body_with({message("user", "other")}));

    EXPECT_EQ(json_of(pong)["content"][0]["text"], "pong");
    EXPECT_EQ(json_of(scripted)["content"][0]["text"], "from script");
}

}  // namespace
}  // namespace orvane::test
