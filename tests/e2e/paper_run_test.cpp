// The whole daemon in paper mode: the real `orvane` program against
// FakeBinance (REST and streams) and the fake Anthropic server. The model is
// scripted to read a full cycle, buy for 20 and journal it, then sell
// everything on a later cycle. Nothing may reach the exchange's order
// endpoints; the paper ledger, the journal and the accounting must show the
// run; SIGTERM ends it cleanly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "store/db.hpp"
#include "fakes/fake_anthropic.hpp"
#include "fakes/fake_binance.hpp"
#include "support/child_process.hpp"
#include "support/daemon_env.hpp"
#include "support/temp_dir.hpp"

namespace orvane {
namespace {

using core::Json;
using ::testing::HasSubstr;
using ::testing::Not;
using test::AnthropicReply;
using test::FakeToolCall;

std::vector<double> series(int n, double start, double step) {
    std::vector<double> out;
    for (int i = 0; i < n; ++i) out.push_back(start + step * i);
    return out;
}

// The texts of the tool_result blocks of a request's last user turn.
std::vector<std::string> tool_results(const Json& request) {
    std::vector<std::string> out;
    for (const auto& b : request["messages"].back()["content"]) {
        if (b.value("type", "") != "tool_result") continue;
        const Json& c = b["content"];
        std::string text = c.is_string() ? c.get<std::string>() : std::string();
        if (c.is_array())
            for (const auto& part : c) text += part.value("text", "");
        out.push_back(b.value("is_error", false) ? "ERROR: " + text : text);
    }
    return out;
}

TEST(PaperRun, TheDaemonTradesOnPaperEndToEnd) {
    test::TempDir dir{"orvane-e2e"};
    test::FakeBinance binance;
    test::FakeAnthropic anthropic;

    binance.set_price("XLMEUR", 0.13);
    for (const char* tf : {"1m", "5m", "15m", "1h", "4h"})
        binance.set_klines_from_closes("XLMEUR", tf, series(100, 0.12, 0.0001));
    binance.set_klines_from_closes("XLMEUR", "1d", series(7, 0.11, 0.003));
    binance.set_klines_from_closes("BTCEUR", "1h", series(60, 60000, 10));

    anthropic.push(AnthropicReply::tool_use({FakeToolCall{"run_full_cycle", Json::object(), "c1"}},
                                            "Je lis le marche."));
    anthropic.push(AnthropicReply::tool_use(
        {FakeToolCall{"buy_xlm", Json{{"amount_eur", 20}}, "b1"},
         FakeToolCall{"save_trade",
                      Json{{"action", "BUY"}, {"price", 0.13}, {"confidence", 7},
                           {"reasoning", "test de bout en bout"}, {"amount_eur", 20}},
                      "t1"}},
        "J'achete 20."));
    anthropic.push(AnthropicReply::text("BUY 20 EUR place."));
    anthropic.push(AnthropicReply::tool_use(
        {FakeToolCall{"sell_xlm", Json{{"percentage", 100}}, "s1"}}, "Je vends tout."));
    anthropic.set_default(AnthropicReply::text("HOLD"));

    auto env = test::paper_daemon_env(dir.path(), anthropic, binance, "0.2");
    env["ORVANE_RESTART_DELAY_S"] = "0.2";
    test::ChildProcess daemon({test::program_path("orvane").string()}, env, dir / "stdout.txt");
    auto log_text = [&] {
        return std::filesystem::exists(dir / "agent.log") ? dir.read("agent.log") : std::string();
    };
    // Initial message, the cycle read, the buy round, the reply, cycle 2 with
    // the sell, its result, then a few quiet cycles.
    ASSERT_TRUE(test::eventually([&] { return anthropic.request_count() >= 8; },
                                 std::chrono::seconds(90)))
        << log_text() << daemon.output();
    // Peak resident memory so far, for bench/daemon_memory.sh (not asserted:
    // figures belong to benchmarks, and this build may be sanitized).
    {
        std::ifstream proc("/proc/" + std::to_string(daemon.pid()) + "/status");
        for (std::string line; std::getline(proc, line);)
            if (line.rfind("VmHWM:", 0) == 0) std::cout << "[e2e memory] " << line << std::endl;
    }
    // Without a session bus the keyring library (and glib under it) stays
    // unloaded for the whole run.
    {
        std::ifstream maps("/proc/" + std::to_string(daemon.pid()) + "/maps");
        const std::string mapped{std::istreambuf_iterator<char>(maps), {}};
        EXPECT_THAT(mapped, Not(HasSubstr("libsecret"))) << "keyring library loaded";
        EXPECT_THAT(mapped, Not(HasSubstr("libglib"))) << "glib loaded";
    }
    daemon.signal(SIGTERM);
    const auto status = daemon.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << log_text();

    // The tool results the model saw.
    std::vector<std::string> results;
    for (const auto& r : anthropic.requests())
        for (auto& t : tool_results(r)) results.push_back(std::move(t));
    ASSERT_GE(results.size(), 4u) << log_text();
    EXPECT_THAT(results[0], HasSubstr("\"cycle\""));
    EXPECT_THAT(results[1], HasSubstr("\"status\": \"success\""));
    EXPECT_THAT(results[2], HasSubstr("\"status\": \"saved\""));
    EXPECT_THAT(results[3], HasSubstr("\"action\": \"SELL\""));

    // Nothing reached the exchange's order endpoints or the account.
    EXPECT_EQ(binance.order_posts(), 0u);
    EXPECT_EQ(binance.request_count("POST", "/api/v3/order/oco"), 0u);
    EXPECT_EQ(binance.request_count("GET", "/api/v3/account"), 0u);

    // The paper ledger holds both fills.
    const Json ledger = Json::parse(dir.read("paper_ledger.json"));
    const std::string ledger_text = ledger.dump();
    EXPECT_THAT(ledger_text, HasSubstr("BUY"));
    EXPECT_THAT(ledger_text, HasSubstr("SELL"));

    // The journal in trading.db, and the turn accounting.
    store::db::TradingStore store(dir / "trading.db");
    const Json trades = store.load_memory()["trades"];
    ASSERT_EQ(trades.size(), 1u);
    EXPECT_EQ(trades[0]["action"], "BUY");
    const Json stats = Json::parse(dir.read("cache_stats.json"));
    EXPECT_GE(stats["turns"].get<int>(), 2);

    const std::string log = log_text();
    EXPECT_THAT(log, HasSubstr("Mode de trading: PAPER"));
    EXPECT_THAT(log, HasSubstr("Tour #1 | in="));
    EXPECT_THAT(log, HasSubstr("Cleanup en cours..."));
    EXPECT_FALSE(std::filesystem::exists(dir / "daemon.pid"));
}

}  // namespace
}  // namespace orvane
