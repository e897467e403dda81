// The session loop end to end against the loopback Anthropic fake: the
// initial message, the cycle messages, turn accounting, failures and
// restarts, and the daemon staying up without any key.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "agent/agent.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "fakes/fake_anthropic.hpp"
#include "fakes/fake_telegram.hpp"
#include "store/db.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace orvane::agent {
namespace {

using test::AnthropicReply;
using test::FakeAnthropic;

std::string user_text(const Json& request) {
    const Json& content = request["messages"].back()["content"];
    std::string text;
    for (const auto& b : content)
        if (b.value("type", "") == "text") text += b["text"].get<std::string>();
    return text;
}

struct Harness {
    test::TempDir dir;
    FakeAnthropic fake;
    core::StopEvent stop;
    core::LogCapture logs;

    AgentConfig config() {
        AgentConfig c;
        c.agent_dir = dir.path();
        c.cycle_interval = std::chrono::milliseconds(5);
        c.restart_delay = std::chrono::milliseconds(5);
        c.snapshot_retry_delay = std::chrono::milliseconds(1);
        c.system_prompt = "prompt de test";
        c.host_options.transport.base_url = fake.base_url();
        c.host_options.transport.api_key = FakeAnthropic::kApiKey;
        c.host_options.transport.max_retries = 0;
        c.hooks.market = [] { return Json{{"prix", 0.1305}, {"rsi_14", 44.1}}; };
        c.tool_server = agent::host::create_sdk_mcp_server(
            "xlm-trading-tools",
            {agent::host::tool("get_market_data", "Donnees marche", Json::object(),
                             [](Json) -> core::Task<Json> {
                                 co_return agent::host::mcp_result(Json{{"prix", 0.1305}});
                             })});
        return c;
    }

    // Stops the agent once the fake has received `n` requests.
    void stop_after(std::size_t n) {
        fake.set_responder([this, n](const Json&) -> std::optional<AnthropicReply> {
            if (fake.request_count() >= n) stop.set();
            return std::nullopt;
        });
    }

    void run(AgentConfig c) {
        core::EventLoop loop;
        loop.run(run_session(std::move(c), stop));
    }
};

TEST(SessionLoop, InitialMessageThenCyclesWithSnapshotsAndAccounting) {
    Harness h;
    h.fake.push(AnthropicReply::tool_use({test::FakeToolCall{"get_market_data", Json::object(), ""}}, "Je lis."));
    h.fake.set_default(AnthropicReply::text("HOLD\n\n  RSI neutre  \n"));
    h.stop_after(22);
    h.run(h.config());

    const auto requests = h.fake.requests();
    ASSERT_GE(requests.size(), 22u);
    EXPECT_EQ(user_text(requests[0]).rfind("Tu viens de demarrer (", 0), 0u);
    // The tool round is answered within the first reply.
    EXPECT_EQ(requests[1]["messages"].back()["content"][0]["type"], "tool_result");

    const std::string cycle2 = user_text(requests[2]);
    EXPECT_EQ(cycle2.rfind("Cycle #2 (", 0), 0u) << cycle2;
    EXPECT_NE(cycle2.find("):\n\n\n=================================================="),
              std::string::npos);
    EXPECT_NE(cycle2.find("\n  Prix: 0.1305 EUR | Var 24h: +0.00%\n"), std::string::npos);
    EXPECT_EQ(cycle2.substr(cycle2.size() - 36), "\n\nAnalyse les changements et decide.");
    // The reminder rides on cycle 10 only.
    for (const auto& r : requests) {
        const std::string t = user_text(r);
        const bool reminder = t.find("Rappel: get_liquidations") != std::string::npos;
        EXPECT_EQ(reminder, t.rfind("Cycle #10 ", 0) == 0 || t.rfind("Cycle #20 ", 0) == 0)
            << t.substr(0, 12);
    }

    EXPECT_TRUE(h.logs.contains("Opus: Je lis."));
    EXPECT_TRUE(h.logs.contains("Opus: HOLD"));
    EXPECT_TRUE(h.logs.contains("Opus:   RSI neutre", "ZAR_EZIRO"));
    EXPECT_TRUE(h.logs.contains("Tour #1 | in="));
    EXPECT_TRUE(h.logs.contains("| end_turn"));
    EXPECT_EQ(h.logs.count("[Cache] 20 tours | hit moyen "), 1u);
    EXPECT_EQ(h.logs.count("[Cache] "), 1u);
    EXPECT_TRUE(h.logs.contains("Prochain refresh dans "));

    const Json stats = Json::parse(h.dir.read("cache_stats.json"));
    EXPECT_GE(stats["turns"].get<int>(), 20);
    EXPECT_GT(stats["cache_read_tokens"].get<long long>(), 0);

    // Shutdown order.
    const auto records = h.logs.records();
    auto index_of = [&](const std::string& needle) {
        for (std::size_t i = 0; i < records.size(); ++i)
            if (records[i].message.find(needle) != std::string::npos) return long(i);
        return -1L;
    };
    EXPECT_LT(index_of("Demarrage Opus"), index_of("Arret demande (Ctrl+C)"));
    EXPECT_LT(index_of("Arret demande (Ctrl+C)"), index_of("Cleanup en cours..."));
    // Modules not built yet are skipped with their warning lines.
    EXPECT_TRUE(h.logs.contains("WebSocket erreur (fallback REST): "));
    EXPECT_TRUE(h.logs.contains("Signal receiver erreur: "));
}

TEST(SessionLoop, CostsAcrossAnAuthFailureAndRestart) {
    Harness h;
    test::ScopedEnv prices(
        "ANTHROPIC_PRICES",
        R"({"claude-opus-4-7": {"input": 50000, "output": 0, "cache_read": 0, "cache_write": 0}})");
    auto usage = [](int input) {
        return Json{{"input_tokens", input},
                    {"cache_creation_input_tokens", 0},
                    {"cache_read_input_tokens", 0},
                    {"output_tokens", 7}};
    };
    h.fake.push(AnthropicReply::text("HOLD").with_null_usage());
    h.fake.push(AnthropicReply::text("HOLD").with_usage(usage(2)));  // 0.10
    h.fake.push(AnthropicReply::text("HOLD").with_usage(usage(3)));  // 0.25 in all
    h.fake.push(AnthropicReply::error(401, "authentication_error", "invalid x-api-key"));
    h.fake.push(AnthropicReply::text("Reprise").with_usage(usage(1)));  // new session: 0.05
    h.stop_after(6);
    h.run(h.config());

    EXPECT_TRUE(h.logs.contains(
        "Tour #1 | in=0 out=0 cache_w=0 cache_r=0 hit=0% | $0.0000/tour (cumul $0.0000) | "
        "end_turn"));
    EXPECT_TRUE(h.logs.contains("| $0.1000/tour (cumul $0.1000) |"));
    EXPECT_TRUE(h.logs.contains("| $0.1500/tour (cumul $0.2500) |"));
    EXPECT_TRUE(h.logs.contains("Tour #4 | in=1 out=7 cache_w=0 cache_r=0 hit=0% | "
                                "$0.0000/tour (cumul $0.0500)"));
    EXPECT_TRUE(h.logs.contains("ERREUR ABONNEMENT CLAUDE epuise ou non-authentifie : "
                                "Anthropic API error 401 authentication_error"));
    EXPECT_FALSE(h.logs.contains("n'utilise pas le login"));  // a key was given
    EXPECT_TRUE(h.logs.contains("Redemarrage dans "));
    EXPECT_TRUE(h.logs.contains("Redemarrage session #1 (cycle 3)..."));

    const Json status = Json::parse(h.dir.read("llm_status.json"));
    EXPECT_EQ(status["status"], "auth_error");
    EXPECT_EQ(status["error"].get<std::string>().rfind("Anthropic API error 401", 0), 0u);

    const auto requests = h.fake.requests();
    const std::string restart = user_text(requests[4]);
    EXPECT_EQ(restart.rfind("Session redemarree apres crash (cycle #3).\n", 0), 0u) << restart;
    // A restarted session starts empty but for the restart message.
    EXPECT_EQ(requests[4]["messages"].size(), 1u);
    const Json stats = Json::parse(h.dir.read("cache_stats.json"));
    EXPECT_GE(stats["turns"].get<int>(), 4);
}

TEST(SessionLoop, WithoutAKeyTheAuthenticationLineIsFollowedByTheSettingToAdd) {
    Harness h;
    auto config = h.config();
    config.host_options.transport.api_key.clear();
    std::thread stopper([&h] {
        test::eventually([&] { return h.logs.count("ERREUR ABONNEMENT CLAUDE") >= 2; });
        h.stop.set();
    });
    h.run(std::move(config));
    stopper.join();
    const auto records = h.logs.records();
    std::size_t checked = 0;
    for (std::size_t i = 0; i + 1 < records.size(); ++i) {
        if (records[i].message.find("ERREUR ABONNEMENT CLAUDE") == std::string::npos) continue;
        EXPECT_EQ(records[i + 1].level, spdlog::level::err);
        EXPECT_EQ(records[i + 1].message,
                  "  -> Cette version n'utilise pas le login 'claude': ajoute "
                  "ANTHROPIC_API_KEY=sk-ant-... dans " +
                      (h.dir / ".env").string() + " puis relance l'agent.");
        ++checked;
    }
    EXPECT_GE(checked, 2u);
    EXPECT_EQ(h.fake.request_count(), 0u);
}

// Both files are read by others (the local API, the heartbeat) and were
// written in place, through whatever link stood there.
TEST(SessionLoop, StatusFilesAreReplacedWholeNeverWrittenThroughALink) {
    Harness h;
    test::TempDir elsewhere;
    elsewhere.write("victim-stats", "intact");
    elsewhere.write("victim-status", "intact");
    std::filesystem::create_symlink(elsewhere / "victim-stats", h.dir / "cache_stats.json");
    std::filesystem::create_symlink(elsewhere / "victim-status", h.dir / "llm_status.json");
    h.fake.push(AnthropicReply::text("HOLD"));
    h.fake.push(AnthropicReply::error(401, "authentication_error", "invalid x-api-key"));
    h.stop_after(3);
    h.run(h.config());
    EXPECT_EQ(elsewhere.read("victim-stats"), "intact");
    EXPECT_EQ(elsewhere.read("victim-status"), "intact");
    for (const char* name : {"cache_stats.json", "llm_status.json"}) {
        EXPECT_FALSE(std::filesystem::is_symlink(h.dir / name)) << name;
        EXPECT_TRUE(Json::parse(h.dir.read(name)).is_object()) << name;
    }
}

// The statistics file is read and written on the worker pool: however long
// that takes (a slow disk; here a FIFO nobody writes to), the loop goes on
// and a stop is honoured at once.
TEST(SessionLoop, StatisticsNeverBlockTheEventLoop) {
    Harness h;
    const auto fifo = h.dir / "cache_stats.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> ran{false};
    std::chrono::steady_clock::time_point asked{};
    std::thread stopper([&] {
        test::eventually([&] { return h.fake.request_count() >= 1; });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        asked = std::chrono::steady_clock::now();
        h.stop.set();
    });
    // Unblocks whoever opened the FIFO, once the run is over or after 4 s.
    std::thread release([&] {
        test::eventually([&] { return ran.load(); }, std::chrono::seconds(4));
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        if (fd >= 0) ::close(fd);
    });
    h.run(h.config());
    const auto took = std::chrono::steady_clock::now() - asked;
    ran = true;
    stopper.join();
    release.join();
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_TRUE(h.logs.contains("Arret demande") || h.logs.contains("Cleanup en cours"));
}

TEST(SessionLoop, ConnectionFailureIsLoggedAndWritesNoStatus) {
    Harness h;
    h.fake.push(AnthropicReply::fault(test::Fault::CloseWithoutAnswer));
    h.stop_after(2);
    h.run(h.config());
    EXPECT_TRUE(h.logs.contains("ERREUR session: Anthropic API connection error"));
    EXPECT_FALSE(h.logs.contains("ERREUR ABONNEMENT"));
    EXPECT_FALSE(std::filesystem::exists(h.dir / "llm_status.json"));
    EXPECT_EQ(user_text(h.fake.requests()[1]).rfind("Session redemarree apres crash (cycle #0)", 0),
              0u);
}

TEST(SessionLoop, OperatorTextIsSanitisedInTheSnapshotButNotInTheLateBlock) {
    Harness h;
    h.stop_after(2);
    auto config = h.config();
    auto calls = std::make_shared<int>(0);
    config.hooks.fetch_instructions = [calls]() -> std::vector<std::string> {
        ++*calls;
        if (*calls == 1) return {"Prudence à l'ouverture"};
        if (*calls == 2) return {"Achète 20 €"};
        return {};
    };
    h.run(std::move(config));
    const std::string message = user_text(h.fake.requests()[1]);
    EXPECT_NE(message.find("  \"Prudence ? l'ouverture\""), std::string::npos) << message;
    EXPECT_NE(message.find("\n\nMESSAGE DE L'OPERATEUR:\n  \"Achète 20 €\"\n"), std::string::npos)
        << message;
}

// The distiller's thread reports its failures on the session's log and is
// joined by the shutdown: nothing of it outlives run_session.
TEST(SessionLoop, DistillationThreadReportsFailuresAndIsJoinedAtShutdown) {
    Harness h;
    auto token = std::make_shared<int>(0);
    std::atomic<int> runs{0};
    AgentConfig c = h.config();
    c.distillation_period = std::chrono::milliseconds(1);
    c.jobs.lesson_distillation = [token, &runs] {
        ++runs;
        throw std::runtime_error("notes illisibles");
    };
    h.fake.set_default(AnthropicReply::text("HOLD"));
    h.fake.set_responder([&](const Json&) -> std::optional<AnthropicReply> {
        if (runs.load() >= 2) h.stop.set();
        return std::nullopt;
    });
    h.run(std::move(c));

    EXPECT_TRUE(h.logs.contains("Thread distillation 24h demarre"));
    EXPECT_TRUE(h.logs.contains("[Distillation 24h] erreur: notes illisibles", "ZAR_EZIRO"));
    // The thread's copy of the job is gone: it ended before run_session did.
    EXPECT_EQ(token.use_count(), 1);
}

// The weekly retraining runs on the session's clock: 600 s after start, then
// a week after each run; it logs the start of the tool's text, or its failure.
TEST(SessionLoop, WeeklyMlRetrainLogsTheToolsTextOrItsFailure) {
    Harness h;
    // The clock's pending sleeps hold timers of the loop: it goes first.
    core::EventLoop loop;
    core::ManualClock clock;
    std::atomic<int> calls{0};
    AgentConfig c = h.config();
    c.clock = &clock;
    c.tool_server = agent::host::create_sdk_mcp_server(
        "xlm-trading-tools",
        {agent::host::tool("ml_retrain", "Re-entraine", Json::object(),
                           [&calls](Json) -> core::Task<Json> {
                               if (++calls == 2) throw std::runtime_error("pas de bougies");
                               co_return agent::host::mcp_result(
                                   Json{{"trained", true}, {"mode", "quick"}});
                           })});
    h.fake.set_default(AnthropicReply::text("HOLD"));
    std::atomic<bool> done{false};
    std::thread ticker([&] {
        while (!done) {
            clock.advance(std::chrono::seconds(20000));
            if (h.logs.contains("[ML retrain hebdo] erreur")) h.stop.set();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    loop.run(run_session(std::move(c), h.stop));
    done = true;
    ticker.join();
    EXPECT_TRUE(h.logs.contains("Thread ML retrain hebdo demarre (XGBoost M6)"));
    EXPECT_TRUE(h.logs.contains("[ML retrain hebdo] {\n  \"trained\": true,\n  \"mode\": \"quick\"\n}"));
    EXPECT_TRUE(h.logs.contains("[ML retrain hebdo] erreur: pas de bougies"));
    EXPECT_GE(calls.load(), 2);
}

// The monthly edge pipeline on the session's clock: 900 s after start its
// text is logged and alerted, and the completed run's time kept in the agent
// state; with Telegram down it still logs and waits for the next month. A
// restart within the month skips the start-up run (one line) instead of
// paying for it again.
TEST(SessionLoop, MonthlyEdgePipelineLogsAlertsAndSkipsWithinTheMonth) {
    Harness h;
    test::FakeTelegram telegram;
    core::Settings s;
    s.agent_dir = h.dir.path();
    s.telegram_api_url = telegram.base_url();
    s.telegram_bot_token = test::FakeTelegram::kToken;
    s.telegram_chat_id = std::to_string(test::FakeTelegram::kChatId);
    core::install_settings(s);
    store::db::open_default_store(h.dir / "trading.db");
    std::atomic<int> calls{0};
    std::chrono::system_clock::time_point wall{std::chrono::seconds{1767225600}};
    // One loop and clock per session, as a restarted daemon has (the clock's
    // pending sleeps hold timers of the loop: it goes first).
    auto session = [&](std::chrono::seconds tick, std::function<bool()> done) {
        core::EventLoop loop;
        core::ManualClock clock(wall);
        AgentConfig c = h.config();
        c.clock = &clock;
        c.tool_server = agent::host::create_sdk_mcp_server(
            "xlm-trading-tools",
            {agent::host::tool("run_edge_pipeline", "Pipeline", Json::object(),
                               [&calls](Json) -> core::Task<Json> {
                                   ++calls;
                                   co_return agent::host::mcp_result(
                                       Json{{"hints", 3}, {"concepts", 2}});
                               })});
        h.fake.set_default(AnthropicReply::text("HOLD"));
        core::StopEvent stop;
        std::atomic<bool> finished{false};
        std::thread ticker([&] {
            while (!finished) {
                clock.advance(tick);
                if (done()) stop.set();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        loop.run(run_session(std::move(c), stop));
        finished = true;
        ticker.join();
        wall = clock.now();
    };

    // First run, alerted; then Telegram goes down for the second month.
    session(std::chrono::seconds(86400), [&] {
        if (telegram.sent_count() == 1 && calls == 1)
            telegram.fail_next("sendMessage", 502, "Bad Gateway", 100);
        return calls >= 2 && h.logs.count("[Edge pipeline mensuel] {") >= 2;
    });
    EXPECT_TRUE(h.logs.contains("Thread Edge pipeline mensuel demarre (DeepSeek V4-Pro M5)"));
    EXPECT_TRUE(h.logs.contains("[Edge pipeline mensuel] {\n  \"hints\": 3,\n  \"concepts\": 2\n}"));
    ASSERT_GE(telegram.sent_count(), 1u);
    EXPECT_NE(telegram.sent()[0].text.find("Edge pipeline M5 termine"), std::string::npos);
    EXPECT_EQ(telegram.sent_count(), 1u);  // the second month's alert was lost
    EXPECT_FALSE(h.logs.contains("[Edge pipeline mensuel] erreur"));
    const Json last = store::db::load_state()["edge_pipeline_last_run"];
    ASSERT_TRUE(last.is_number());
    const int runs = calls;
    // The first session's clock ran on while it shut down; the restart comes
    // a few hours after the last completed run, whatever that took.
    wall = std::chrono::system_clock::time_point{
        std::chrono::seconds{static_cast<long long>(last.get<double>()) + 3 * 3600}};

    // A restart a few hours later: no run, one line, however long it waits.
    h.logs.clear();
    session(std::chrono::seconds(3600), [&] {
        return h.logs.contains("[Edge pipeline mensuel] dernier passage il y a");
    });
    EXPECT_EQ(calls, runs);
    EXPECT_EQ(h.logs.count("[Edge pipeline mensuel] dernier passage il y a"), 1u);
    store::db::reset_default_store();
}

TEST(Daemon, StaysUpWithoutAKeyAndStopsCleanlyOnSigterm) {
    test::TempDir dir;
    FakeAnthropic fake;
    test::ChildProcess daemon({test::program_path("orvane").string()},
                              {{"ORVANE_AGENT_DIR", dir.path().string()},
                               {"ANTHROPIC_API_KEY", std::nullopt},
                               {"ANTHROPIC_BASE_URL", fake.base_url()},
                               {"ORVANE_RESTART_DELAY_S", "0.05"},
                               {"BINANCE_API_URL", "http://127.0.0.1:9"},
                               {"BINANCE_WS_URL", "ws://127.0.0.1:9"},
                               {"COINBASE_WS_URL", "ws://127.0.0.1:9"},
                               {"REDIS_ENABLED", "false"},
                               {"ORVANE_CYCLE_INTERVAL_S", "0.05"}},
                              dir / "stdout.txt");
    auto log_text = [&] {
        return std::filesystem::exists(dir / "agent.log") ? dir.read("agent.log") : std::string();
    };
    auto occurrences = [](const std::string& text, const std::string& needle) {
        std::size_t n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(test::eventually(
        [&] { return occurrences(log_text(), "ERREUR ABONNEMENT CLAUDE") >= 3; },
        std::chrono::seconds(30)))
        << log_text() << daemon.output();
    EXPECT_EQ(fake.request_count(), 0u);  // nothing sent without a key
    EXPECT_NE(log_text().find("ANTHROPIC_API_KEY"), std::string::npos);

    daemon.signal(SIGTERM);
    const auto status = daemon.wait(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    const std::string log = log_text();
    const auto stop_at = log.find("Arret demande (Ctrl+C)");
    ASSERT_NE(stop_at, std::string::npos) << log;
    EXPECT_LT(stop_at, log.find("Cleanup en cours..."));
    EXPECT_FALSE(std::filesystem::exists(dir / "daemon.pid"));
    EXPECT_TRUE(std::filesystem::exists(dir / "llm_status.json"));
}

}  // namespace
}  // namespace orvane::agent
