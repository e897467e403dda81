// The LLM router against FakeDeepSeek and the fake Anthropic server: which
// model each task reaches with which token floor, the retries and their
// waits, the falls back to Opus and the failures that must not fall back,
// the costs, and the ledger that records exactly the calls paid for.
#include "llm/router.hpp"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/tool_server.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "fakes/fake_anthropic.hpp"
#include "fakes/fake_deepseek.hpp"
#include "fakes/fake_telegram.hpp"
#include "store/db.hpp"
#include "support/stepping_clock.hpp"
#include "support/temp_dir.hpp"
#include "telegram/telegram_alerts.hpp"

namespace orvane::llm {
namespace {

using namespace std::chrono_literals;
using test::AnthropicReply;
using test::DeepSeekReply;
using test::FakeAnthropic;
using test::FakeDeepSeek;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fixture shared by every router test: the constructor installs global settings that point the
// agent directory at a temp dir and both base URLs at the fakes, then builds one ledger that every
// router made here writes to, so recorded() counts calls across routers.
class RouterTest : public ::testing::Test {
  protected:
    RouterTest() {
        core::Settings s;
        s.agent_dir = dir_.path();
        s.deepseek_base_url = deepseek_.base_url();
        s.anthropic_base_url = anthropic_.base_url();
        core::install_settings(s);
        // The ledger is built before make_router because make_router hands ledger_ to the Router
        // it creates.
        ledger_ = std::make_shared<CostTracker>(dir_ / "llm_cost.json", &clock_);
        router_ = make_router(FakeDeepSeek::kApiKey, FakeAnthropic::kApiKey);
    }

    // Both clients share the stepping clock, so each retry wait shows up in clock_.pauses(). An
    // empty key makes the router skip that provider, as the keyless tests below show.
    std::shared_ptr<Router> make_router(std::string deepseek_key, std::string anthropic_key) {
        DeepSeekOptions d;
        d.api_key = std::move(deepseek_key);
        d.clock = &clock_;
        d.timeout = 2s;
        OpusOptions o;
        o.api_key = std::move(anthropic_key);
        o.clock = &clock_;
        o.timeout = 2s;
        return std::make_shared<Router>(std::make_shared<DeepSeekClient>(d),
                                        std::make_shared<OpusClient>(o), ledger_);
    }

    // One user message and the caller's max_tokens, 512 unless given; the token-floor cases pass
    // their own value.
    static RouteRequest request(TaskType task, int max_tokens = 512) {
        RouteRequest r;
        r.task = task;
        r.messages = Json::array({Json{{"role", "user"}, {"content", "Resume ce trade"}}});
        r.max_tokens = max_tokens;
        return r;
    }
    // Counts the entries in the ledger's current month, which is how the tests check that only
    // paid answers were recorded.
    long long recorded() { return ledger_->monthly_summary()["entries_count"].get<long long>(); }

    test::TempDir dir_{"orvane-router"};
    test::SteppingClock clock_;
    FakeDeepSeek deepseek_;
    FakeAnthropic anthropic_;
    std::shared_ptr<CostTracker> ledger_;
    std::shared_ptr<Router> router_;
};

// Each task's floor raises the caller's max_tokens, and each model's own
// minimum raises it again: below them thinking models never reach the answer.
TEST_F(RouterTest, TokenFloorsReachDeepSeek) {
    // asked is the caller's max_tokens; sent is what must reach DeepSeek after both floors have
    // been applied.
    struct Case {
        TaskType task;
        int asked;
        std::string model;
        int sent;
    };
    // A floor only ever raises the value. Telegram formatting asks 180 and sends 3000; JSON
    // extraction asks 120 and sends 2048; the weekly post-mortem asks 600 and sends 12000 to Pro.
    // The learning note's 9000 is already above its floors, so it goes out unchanged.
    const Case cases[] = {
        {TaskType::TELEGRAM_FORMAT, 180, "deepseek-v4-flash", 3000},
        {TaskType::JSON_EXTRACTION, 120, "deepseek-v4-flash", 2048},
        {TaskType::POSTMORTEM_WEEKLY, 600, "deepseek-v4-pro", 12000},
        {TaskType::LEARNING_NOTE, 9000, "deepseek-v4-pro", 9000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(task_value(c.task));
        const RouterResponse r = router_->route(request(c.task, c.asked));
        // No reply is queued, so the fake answers with its default; its last recorded body is the
        // request this route just sent.
        const Json body = deepseek_.bodies().back();
        EXPECT_EQ(body["model"], c.model);
        EXPECT_EQ(body["max_tokens"], c.sent);
        EXPECT_EQ(body["stream"], false);
        EXPECT_EQ(r.provider_used, c.model);
        // A one-element chain means the first model answered and nothing fell back.
        EXPECT_THAT(r.fallback_chain, ElementsAre(c.model));
    }
}

TEST_F(RouterTest, RetriesWaitOneThenThreeSecondsAndOnlyTheAnswerIsRecorded) {
    // Two retryable errors are queued before the answer, so the third and last attempt is the one
    // that succeeds.
    deepseek_.push(DeepSeekReply::error(429, "Rate Limit Reached"));
    deepseek_.push(DeepSeekReply::error(503, "Service Unavailable"));
    deepseek_.push(DeepSeekReply::text("Trade propre.", 1000, 100, 400));
    const RouterResponse r = router_->route(request(TaskType::TELEGRAM_FORMAT));
    EXPECT_EQ(r.text, "Trade propre.");
    EXPECT_EQ(deepseek_.requests(), 3u);
    // Waits before each attempt: none before the first, 1 s after the 429, 3 s after the 503.
    EXPECT_THAT(clock_.pauses(), ElementsAre(0s, 1s, 3s));
    // Only the answered call is recorded; the two failed attempts cost nothing in the ledger.
    EXPECT_EQ(recorded(), 1);
    // Flash at the default prices: 600 fresh, 400 cached, 100 out.
    EXPECT_EQ(r.cost_usd_cents, 0.0062);
    // prompt_tokens reports the full 1000, cached tokens included.
    EXPECT_EQ(r.prompt_tokens, 1000);
}

TEST_F(RouterTest, ARefusedRequestIsNotRetriedNorSentToOpus) {
    // A 401 is final: one request, no Opus call, nothing recorded.
    deepseek_.push(DeepSeekReply::error(401, "Authentication Fails"));
    EXPECT_THROW(router_->route(request(TaskType::TRADE_SUMMARY)), DeepSeekHTTPError);
    EXPECT_EQ(deepseek_.requests(), 1u);
    EXPECT_EQ(anthropic_.requests().size(), 0u);
    EXPECT_EQ(recorded(), 0);

    // An 800-character error body must leave a message of at most 500 characters after the "HTTP
    // 400: " prefix.
    deepseek_.push(DeepSeekReply::error(400, std::string(800, 'x')));
    try {
        router_->route(request(TaskType::TRADE_SUMMARY));
        ADD_FAILURE() << "no failure";
    } catch (const DeepSeekHTTPError& e) {
        EXPECT_THAT(e.what(), StartsWith("HTTP 400: "));
        EXPECT_LE(std::string(e.what()).size(), std::string("HTTP 400: ").size() + 500);
    }
}

// The decisions stay with Opus: forcing a DeepSeek model on them sends the
// Pro minimum, and its failure reaches the caller instead of falling back.
TEST_F(RouterTest, AForcedDecisionTaskNeverFallsBack) {
    // Three 503s match the three attempts seen in the retry test, so every attempt fails.
    for (int i = 0; i < 3; ++i) deepseek_.push(DeepSeekReply::error(503));
    RouteRequest r = request(TaskType::DECISION_CYCLE, 100);
    r.force_provider = "deepseek-v4-pro";
    // The DeepSeek failure itself is thrown, not AllProvidersDown, because a decision task never
    // reaches Opus.
    EXPECT_THROW(router_->route(r), DeepSeekUnavailable);
    // The caller asked for 100, but the forced Pro model still receives at least 4096.
    EXPECT_GE(deepseek_.bodies().back()["max_tokens"].get<int>(), 4096);
    EXPECT_EQ(anthropic_.requests().size(), 0u);
}

TEST_F(RouterTest, ABlankAnswerFallsBackToOpusWithTheCallersOwnMaxTokens) {
    anthropic_.push(AnthropicReply::text("Reformule.").with_usage(
        Json{{"input_tokens", 10000}, {"output_tokens", 500},
             {"cache_read_input_tokens", 2000}, {"cache_creation_input_tokens", 0}}));
    // Content is empty and only 800 characters of reasoning come back, which the router treats as
    // a blank answer.
    deepseek_.push(DeepSeekReply::reasoning_only(800));
    core::LogCapture logs;
    RouteRequest r = request(TaskType::TELEGRAM_FORMAT, 180);
    r.system = "Tu es concis.";
    const RouterResponse answer = router_->route(r);
    EXPECT_EQ(answer.text, "Reformule.");
    EXPECT_EQ(answer.provider_used, "opus");
    EXPECT_THAT(answer.fallback_chain, ElementsAre("deepseek-v4-flash", "opus"));
    // 8000 fresh x 15 + 2000 x 1.5 + 500 x 75, per million, in cents.
    EXPECT_EQ(answer.cost_usd_cents, 16.05);
    const Json opus_body = anthropic_.requests().back();
    // Opus receives the caller's 180, not the 3000 floor that was sent to Flash.
    EXPECT_EQ(opus_body["max_tokens"], 180);
    EXPECT_EQ(opus_body["system"], "Tu es concis.");
    EXPECT_EQ(opus_body["model"], "claude-opus-4-7");
    // The system text must not appear anywhere in the DeepSeek body.
    EXPECT_FALSE(deepseek_.bodies().back().dump().find("Tu es concis") != std::string::npos);
    EXPECT_TRUE(logs.contains("content vide, reasoning_content=800 chars, finish_reason=length"));
    EXPECT_TRUE(logs.contains("a renvoyé une réponse vide, fallback Opus pour telegram_format"));
    const Json summary = ledger_->monthly_summary();
    // Only the Opus call is recorded; the blank Flash answer adds nothing to the ledger.
    EXPECT_EQ(summary["entries_count"], 1);
    EXPECT_EQ(summary["by_provider"], (Json{{"opus", 16.05}}));
}

TEST_F(RouterTest, MissingOrOddUsageCountsAsZeroNeverAsAFailure) {
    // Null usage, absent usage, and usage carrying the OpenAI-style cache field are each parsed
    // without throwing.
    deepseek_.push(DeepSeekReply::text("a").with_null_usage());
    deepseek_.push(DeepSeekReply::text("b").without_usage());
    deepseek_.push(DeepSeekReply::text("c", 1000, 100, 400).with_openai_cache_field());
    EXPECT_EQ(router_->route(request(TaskType::NEWS_SUMMARY)).prompt_tokens, 0);
    EXPECT_EQ(router_->route(request(TaskType::NEWS_SUMMARY)).completion_tokens, 0);
    // Same 1000/100/400 usage and the same 0.0062 as the retry test, so the cached 400 is read
    // from the OpenAI-style field too.
    EXPECT_EQ(router_->route(request(TaskType::NEWS_SUMMARY)).cost_usd_cents, 0.0062);
}

TEST_F(RouterTest, WithoutKeysTasksGoToOpusThenFailAsAllProvidersDown) {
    // With no DeepSeek key the task goes straight to Opus and DeepSeek sees no request.
    router_ = make_router("", FakeAnthropic::kApiKey);
    anthropic_.push(AnthropicReply::text("par Opus"));
    EXPECT_EQ(router_->route(request(TaskType::TRADE_SUMMARY)).provider_used, "opus");
    EXPECT_EQ(deepseek_.requests(), 0u);

    router_ = make_router("", "");
    try {
        router_->route(request(TaskType::TRADE_SUMMARY));
        ADD_FAILURE() << "no failure";
    } catch (const AllProvidersDown& e) {
        // With no key at all, the message names the task and the missing Anthropic key.
        EXPECT_THAT(e.what(), StartsWith("Tous providers KO pour trade_summary : "));
        EXPECT_THAT(e.what(), HasSubstr("ANTHROPIC_API_KEY manquante"));
    }
}

// A ledger that cannot be written after a model answered: the paid answer is
// still returned, with a warning.
TEST_F(RouterTest, AnUnwritableLedgerNeverFailsAPaidAnswer) {
    // A directory at the ledger's path makes every ledger write fail.
    std::filesystem::create_directory(dir_ / "llm_cost.json");
    core::LogCapture logs;
    // The text is the fake's default answer, returned even though recording it failed.
    EXPECT_EQ(router_->route(request(TaskType::TRADE_SUMMARY)).text, "ok");
    EXPECT_TRUE(logs.contains("Registre des couts LLM non mis a jour"));
}

// Blocking callers on the pool never wait on each other: more of them than
// there are workers all finish.
TEST_F(RouterTest, MoreBlockingCallsThanWorkersAllFinish) {
    // route_text reaches the router through this global install, which is cleared again after the
    // loop.
    install_router(router_);
    core::EventLoop loop;
    const auto done = loop.run([]() -> core::Task<std::size_t> {
        std::vector<core::Task<std::string>> calls;
        // Twenty-four blocking route_text calls, each pushed onto the pool with run_sync and
        // gathered under a 60 s real-clock deadline.
        for (int i = 0; i < 24; ++i)
            calls.push_back(core::run_sync(
                [] { return route_text("news_summary", "resume", 64, 0.2); }));
        auto all = core::gather_with_deadline(std::move(calls), 60s, core::real_clock());
        auto outcomes = co_await std::move(all);
        std::size_t ok = 0;
        // A call counts only if its outcome succeeded and carries the fake's default text.
        for (const auto& o : outcomes) ok += o.ok() && o.value && *o.value == "ok";
        co_return ok;
    }());
    install_router(nullptr);
    EXPECT_EQ(done, 24u);
    // Each of the 24 answers is recorded once.
    EXPECT_EQ(recorded(), 24);
}

// The tool the model delegates with: bounds checked before anything is
// sent, failures reaching the model as its error.
TEST_F(RouterTest, TheRouteToolChecksItsParametersAndAnswersTheRecord) {
    install_router(router_);
    const core::SdkTool tool = route_tool();
    core::EventLoop loop;
    // json_mode must become response_format {"type": "json_object"} in the DeepSeek body.
    const Json envelope = loop.run(tool(Json{{"task_type", "json_extraction"},
                                             {"prompt", "{\"a\": 1}"},
                                             {"max_tokens", 64},
                                             {"json_mode", true}}));
    const Json r = Json::parse(core::envelope_text(envelope));
    EXPECT_EQ(r["provider_used"], "deepseek-v4-flash");
    EXPECT_EQ(r["fallback_chain"], Json::array({"deepseek-v4-flash"}));
    EXPECT_EQ(deepseek_.bodies().back()["response_format"], (Json{{"type", "json_object"}}));
    // An unknown task type, a missing prompt, a max_tokens of 1e300 and a temperature of 9 must
    // each throw out of loop.run.
    for (const Json& bad : {Json{{"task_type", "decision_cycle_x"}, {"prompt", "x"}},
                            Json{{"task_type", "news_summary"}},
                            Json{{"task_type", "news_summary"}, {"prompt", "x"}, {"max_tokens", 1e300}},
                            Json{{"task_type", "news_summary"}, {"prompt", "x"}, {"temperature", 9}}}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_THROW(loop.run(tool(bad)), std::exception);
    }
    install_router(nullptr);
}

// Without any key the tools keep their raw text: a lesson is never lost
// because no model could reword it.
TEST_F(RouterTest, WithoutAnyProviderTheLearningNoteKeepsTheRawLesson) {
    // The learning note is stored in a store opened inside the temp dir; the router has no keys,
    // so every route fails.
    store::db::open_default_store(dir_ / "trading.db");
    install_router(make_router("", ""));
    agent::tool_server::set_router_call(route_text);
    for (const auto& t : agent::tool_server::all_tools()) {
        // Only save_learning_note is run out of all the tool server's tools.
        if (t.name != "save_learning_note") continue;
        core::EventLoop loop;
        loop.run(t(Json{{"lesson", std::string(300, 'L')}}));
    }
    // The global hooks are cleared before the ASSERT below, so an early return from that ASSERT
    // cannot leave them installed.
    agent::tool_server::set_router_call(nullptr);
    install_router(nullptr);
    const Json notes = store::db::load_memory()["learning_notes"];
    ASSERT_FALSE(notes.empty());
    // The whole raw 300-character lesson must survive in the last stored note.
    EXPECT_THAT(notes.back().dump(), HasSubstr(std::string(300, 'L')));
    store::db::reset_default_store();
}

// Without any key a long alert, which would be reworded, still reaches the
// chat: in its fixed template, with the model's own words.
TEST_F(RouterTest, WithoutAnyProviderALongTelegramAlertSendsItsTemplate) {
    test::FakeTelegram telegram;
    // Settings are copied from the installed ones and only the Telegram fields are changed, so the
    // earlier fake URLs stay in place.
    core::Settings s = core::settings();
    s.telegram_api_url = telegram.base_url();
    s.telegram_bot_token = test::FakeTelegram::kToken;
    s.telegram_chat_id = std::to_string(test::FakeTelegram::kChatId);
    core::install_settings(s);
    install_router(make_router("", ""));
    telegram::telegram_alerts::set_router_call(route_text);
    // A 150-character message counts as a long alert here, one that would normally be reworded.
    const std::string message(150, 'm');
    Json record;
    for (const auto& t : telegram::telegram_alerts::tools()) {
        if (t.name != "telegram_alert") continue;
        core::EventLoop loop;
        const Json envelope = loop.run(t(Json{{"alert_type", "INFO"}, {"message", message}}));
        record = Json::parse(core::envelope_text(envelope));
    }
    telegram::telegram_alerts::set_router_call(nullptr);
    install_router(nullptr);
    EXPECT_EQ(record["status"], "sent") << record.dump();
    ASSERT_EQ(telegram.sent().size(), 1u);
    // The chat gets the fixed template header together with the caller's message, unchanged.
    EXPECT_THAT(telegram.sent().back().plain, HasSubstr("ALERTE — INFO"));
    EXPECT_THAT(telegram.sent().back().plain, HasSubstr(message));
    // With no keys nothing is sent to DeepSeek and nothing is recorded.
    EXPECT_EQ(deepseek_.requests(), 0u);
    EXPECT_EQ(recorded(), 0);
}

}  // namespace
}  // namespace orvane::llm
