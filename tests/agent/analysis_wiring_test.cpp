// The market analyses as the agent wires them: the full cycle's momentum,
// multi-pair, time-context, projection and comparison blocks on FakeBinance,
// and their tools run by hand through orvane-tool.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/startup.hpp"
#include "analysis/cycle_fixture.hpp"
#include "analysis/multi_pair.hpp"
#include "analysis/price_projection.hpp"
#include "analysis/projection_tracker.hpp"
#include "core/process.hpp"
#include "support/child_process.hpp"

namespace orvane::agent {
namespace {

using analysis::run_cycle::test::CycleTest;
using core::Json;
using orvane::test::FakeBinance;
using namespace std::chrono_literals;

// A linear ramp plus a wobble of 0.002 × ((7i) mod 5), which repeats every five steps. Example:
// steps(3, 0.24, 0.0001) gives 0.24, 0.2441 and 0.2482.
std::vector<double> steps(int n, double start, double step) {
    std::vector<double> out;
    for (int i = 0; i < n; ++i) out.push_back(start + step * i + 0.002 * ((i * 7) % 5));
    return out;
}

class WiredCycleTest : public CycleTest {
  protected:
    // The fake exchange and the three analysis modules all read the test's clock, so cache ages,
    // time context and projection targets move only with clock_.advance.
    WiredCycleTest() {
        binance_.set_clock(&clock_);
        markets();
        analysis::multi_pair::set_options({.clock = &clock_});
        analysis::price_projection::ProjectionOptions projection;
        projection.clock = &clock_;
        analysis::price_projection::set_options(projection);
        analysis::projection_tracker::set_options({.clock = &clock_});
        wire_modules(exchanges::TradeMode::Live);
    }
    // Restores the modules' default options and clears the adapter resolver, so no later test
    // reads this fixture's clock or adapters.
    ~WiredCycleTest() override {
        analysis::multi_pair::set_options({});
        analysis::price_projection::set_options({});
        analysis::projection_tracker::set_options({});
        tool_server::set_adapter_resolver(nullptr);
    }
    // Candles ending at the fake's (hand-driven) time.
    void markets() {
        // XLMEUR rises on 15m and 1h, falls on 4h and is flat on 1d. Calling markets() again after
        // advancing the clock makes the candles end at the new time.
        binance_.set_klines_from_closes("XLMEUR", "15m", steps(200, 0.24, 0.0001));
        binance_.set_klines_from_closes("XLMEUR", "1h", steps(500, 0.20, 0.0001));
        binance_.set_klines_from_closes("XLMEUR", "4h", steps(200, 0.30, -0.0002));
        binance_.set_klines_from_closes("XLMEUR", "1d", steps(200, 0.25, 0.0));
        for (const char* s : {"XLMUSDT", "XLMUSDC", "XLMBTC"})
            binance_.set_klines_from_closes(s, "1h", steps(60, 0.25, 0.0002));
        for (const char* s : {"BTCEUR", "ETHEUR", "SOLUSDT", "ADAEUR"})
            binance_.set_klines_from_closes(s, "1h", steps(168, 100, 0.05));
        binance_.set_price("XLMEUR", 0.25);
    }
};

TEST_F(WiredCycleTest, OnePairCarriesTheAnalysesAndLaterTheComparison) {
    const Json b = call_tool("run_full_cycle");
    ASSERT_TRUE(b["momentum_analysis"].is_string());
    EXPECT_EQ(b["momentum_analysis"].get<std::string>().rfind(
                  "\n--- MULTI-TIMEFRAME MOMENTUM ---", 0),
              0u);
    for (const char* part : {"multi_pair", "time_analysis", "correlations"})
        EXPECT_TRUE(b["multi_pair"].contains(part)) << b["multi_pair"].dump();
    // Both values come from the fixture clock's starting time, not from the wall clock.
    EXPECT_EQ(b["time_context"]["current_day"], "Tuesday");
    EXPECT_EQ(b["time_context"]["current_hour"], 12);
    EXPECT_EQ(b["projections"]["source"], analysis::price_projection::kSource);
    EXPECT_EQ(b["projections"]["timeframes"].size(), 4u);
    // Nothing to compare yet: this cycle saved the only projection.
    EXPECT_EQ(b["projection_comparison"]["total_compared"], 0);
    EXPECT_EQ(store::db::load_projections_history()["projections"].size(), 1u);

    // Reused from the cache a minute later: still one history entry.
    clock_.advance(1min);
    // One minute later the cached projection is reused and no new history entry is written.
    const Json reused = call_tool("run_full_cycle");
    EXPECT_EQ(reused["projections"]["_from_cache"], true);
    EXPECT_EQ(store::db::load_projections_history()["projections"].size(), 1u);

    // Sixteen minutes after the first cycle, that projection's +15 min target has passed, so the
    // next cycle can compare it with the refreshed candles.
    clock_.advance(15min);
    markets();
    const Json later = call_tool("run_full_cycle");
    ASSERT_EQ(later["projection_comparison"]["total_compared"], 1) << later.dump();
    EXPECT_EQ(later["projection_comparison"]["recent_comparisons"][0]["target_time"],
              "2026-03-03T12:15:00");
    // The later cycle is past the cache and saves a second projection.
    EXPECT_EQ(store::db::load_projections_history()["projections"].size(), 2u);
}

TEST_F(WiredCycleTest, ThreePairsCarryTheGlobalBlocks) {
    // With three pairs installed the cycle adds a "pairs" block, and the multi-pair analysis sees
    // all three.
    orvane::test::install_pairs({"binance:XLMEUR", "binance:XLMUSDT", "binance:XLMUSDC"});
    const Json b = call_tool("run_full_cycle");
    ASSERT_TRUE(b.contains("pairs"));
    EXPECT_FALSE(b["multi_pair"].contains("error")) << b["multi_pair"].dump();
    EXPECT_EQ(b["multi_pair"]["multi_pair"]["pairs"].size(), 3u);
    EXPECT_EQ(b["projections"]["timeframes"].size(), 4u);
    EXPECT_NE(b["momentum_analysis"].get<std::string>(), "");
}

class AnalysisToolsProgramTest : public ::testing::Test {
  protected:
    // Runs the orvane-tool program as a child process against this test's data directory and fake
    // exchange, with the libsodium keystore backend and Redis turned off.
    core::ProcessResult run(std::vector<std::string> args) {
        core::ProcessOptions p;
        p.argv = {test::program_path("orvane-tool").string()};
        for (auto& a : args) p.argv.push_back(std::move(a));
        p.extra_env = {{"ORVANE_AGENT_DIR", dir_.path().string()},
                       {"BINANCE_API_URL", binance_.base_url()},
                       {"ORVANE_KEYSTORE_BACKEND", "libsodium"},
                       {"ORVANE_KEYSTORE_PASSPHRASE", "test-pass"},
                       {"REDIS_ENABLED", "false"}};
        p.timeout = 60s;
        return core::run_process(p);
    }

    test::TempDir dir_{"orvane-analysis-tools"};
    FakeBinance binance_;
};

TEST_F(AnalysisToolsProgramTest, MultiPairAndProjectionAccuracyFromTheShell) {
    // 500 hourly candles for each symbol, enough for the 168-hour correlation window checked
    // below.
    for (const char* s : {"XLMEUR", "XLMUSDT", "XLMBTC", "BTCEUR", "ETHEUR", "SOLUSDT", "ADAEUR"})
        binance_.set_klines_from_closes(s, "1h", steps(500, 1.0, 0.001));
    const auto multi = run({"multi_pair_analysis"});
    ASSERT_EQ(multi.exit_code, 0) << multi.stdout_text << multi.stderr_text;
    const Json m = Json::parse(multi.stdout_text);
    EXPECT_EQ(m["multi_pair"]["pairs"].size(), 3u);
    EXPECT_EQ(m["correlations"]["period_hours"], 168);

    // A projection saved 20 minutes ago, quarter candles around it.
    const auto now = std::chrono::system_clock::now();
    // A quarter hour in milliseconds. `floor` is the current time rounded down to a quarter
    // boundary.
    const std::int64_t quarter = 900'000;
    const std::int64_t floor = core::epoch_ms(now) / quarter * quarter;
    // Twelve 15m candles starting ten quarters before `floor` cover from 150 minutes ago to the
    // end of the current quarter. They include the target of a projection saved 20 minutes ago, 5
    // minutes back.
    binance_.set_klines("XLMEUR", "15m",
                        FakeBinance::kline_rows(std::vector<double>(12, 0.2512), "15m",
                                                floor - 10 * quarter));
    {
        // The history is written directly into the file the child will open. The default store is
        // reset afterwards, so this process no longer holds it when the tool runs.
        store::db::open_default_store(dir_ / "trading.db");
        const std::string saved = core::iso_local_py(now - 20min);
        const Json p = {{"timestamp", saved},
                        {"source", analysis::price_projection::kSource},
                        {"timeframes",
                         {{"+15 min", {{"current_price", 0.25}, {"projected_price", 0.2505}}},
                          {"+1 heure", {{"current_price", 0.25}, {"projected_price", 0.251}}}}}};
        store::db::save_projections_history(
            {{"projections", Json::array({analysis::projection_tracker::history_entry(p, saved)})}});
        store::db::reset_default_store();
    }
    // Only the +15 min projection has a target that has passed, so exactly one comparison is
    // expected.
    const auto accuracy = run({"get_projection_accuracy"});
    ASSERT_EQ(accuracy.exit_code, 0) << accuracy.stdout_text << accuracy.stderr_text;
    const Json a = Json::parse(accuracy.stdout_text);
    EXPECT_EQ(a["status"], "ok");
    EXPECT_EQ(a["total_compared"], 1);
    EXPECT_EQ(a["accuracy_stats"]["+15 min"]["samples"], 1);
    // Every seeded candle closes at 0.2512, so any candle picked for the target time gives this
    // price.
    EXPECT_EQ(a["recent_comparisons"][0]["actual_price"], 0.2512);
}

}  // namespace
}  // namespace orvane::agent
