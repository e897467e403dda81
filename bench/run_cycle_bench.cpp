// The cycle orchestrator against FakeBinance answering every request after
// 100 ms: a full cycle should cost about its slowest block, not the sum of its
// blocks, and with a warm cache almost no REST call. Each benchmark reports
// `rest_calls` per cycle next to the time. The weighted score's pure core gets
// a micro-benchmark of its own.
//
// Needs the test support library (FakeBinance, the Redis fixture):
//     target_link_libraries(run_cycle_bench PRIVATE orvane_test_support)
// Redis is used when redis-server is installed; without it "warm" means the
// toolkit's process copies only.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "market/binance_tools.hpp"
#include "market/binance_records.hpp"
#include "cache/cache.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "store/db.hpp"
#include "market/binance_rest.hpp"
#include "fakes/fake_binance.hpp"
#include "market/state.hpp"
#include "analysis/run_cycle.hpp"
#include "analysis/cycle_bundle.hpp"
#include "analysis/scoring_engine.hpp"
#include "universe/strategy.hpp"
#include "support/redis_server.hpp"
#include "support/temp_dir.hpp"
#include "support/universe.hpp"

using namespace orvane;
using namespace std::chrono_literals;
using core::Json;

namespace {

// Measures full orchestrator cycles, cold and warm, for one pair and for three pairs, against a
// FakeBinance server that delays every request by kLatency. It compares them with each exchange
// block run alone and with all blocks run in sequence. One Bench, built on first use, owns the
// temporary directory, the fake server and an optional Redis server, and go_cold must run before
// any measurement that should start with empty caches. REST calls come from the fake server's
// request log, read as a before/after difference around each timed call with timing paused. The
// last two benchmarks time only the scoring functions on fixed inputs.
constexpr auto kLatency = 100ms;

class Bench {
  public:
    // Settings point at the temporary directory and the fake server's URL before the store opens,
    // so later code that reads them reaches these fakes.
    Bench() {
        core::Settings s;
        s.agent_dir = dir_.path();
        s.binance_api_url = binance_.base_url();
        core::install_settings(s);
        store::db::open_default_store(dir_ / "trading.db");
        market::clear_registry_for_tests();
        std::vector<double> closes;
        // Sixty closes, rising from 0.24 by 0.0002 each to 0.2518, are served as the 1h and 4h
        // klines of all three symbols.
        for (int i = 0; i < 60; ++i)
            closes.push_back(0.24 + 0.0002 * i);
        for (const char* sym : {"XLMEUR", "XLMUSDT", "XLMUSDC"}) {
            binance_.set_klines_from_closes(sym, "1h", closes);
            binance_.set_klines_from_closes(sym, "4h", closes);
        }
        binance_.set_balance("EUR", 100);
        binance_.set_balance("XLM", 400);
        // The wildcard method and path apply the 100 ms delay to every request the fake server
        // answers.
        binance_.set_latency("*", "*", kLatency);
        // If the Redis fixture fails to start, the exception is caught and the cache is disabled,
        // so the benchmarks still run with process copies only.
        try {
            redis_ = std::make_unique<test::RedisServer>();
            cache::CacheOptions o;
            o.url = redis_->url();
            cache::configure(o);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "redis-server unavailable (%s): process copies only\n", e.what());
            cache::configure(cache::CacheOptions{.enabled = false});
        }
        test::install_pairs({"binance:XLMEUR"});
    }

    // Nothing cached anywhere: a new toolkit (no process copies, no learnt
    // server time) and an empty Redis.
    void go_cold() {
        // A new toolkit built on a new REST client discards the old toolkit's process copies and
        // learnt server time. Invalidating the empty prefix then clears every cache key.
        market::BinanceRestOptions o;
        o.base_url = binance_.base_url();
        o.api_key = test::FakeBinance::kApiKey;
        o.api_secret = test::FakeBinance::kSecret;
        market::binance_tools::install_default_toolkit(std::make_shared<market::binance_tools::BinanceToolkit>(
            std::make_shared<market::BinanceRest>(o), market::binance_tools::ToolkitOptions{}));
        cache::cache_invalidate_prefix("");
        market::clear_registry_for_tests();
    }

    // The count covers every request since the server started, so callers take the difference
    // between two readings.
    std::size_t rest_calls() { return binance_.server().requests().size(); }
    // "path xN, ..." for the requests from index `from` on.
    std::string paths_since(std::size_t from) {
        // A std::map keeps the paths sorted, so the label lists them in order; for example, two
        // requests to /a and one to /b give "/a x2, /b x1".
        std::map<std::string, int> n;
        const auto all = binance_.server().requests();
        for (std::size_t i = from; i < all.size(); ++i)
            ++n[all[i].path];
        std::string out;
        for (const auto& [path, count] : n)
            out += (out.empty() ? "" : ", ") + path + " x" + std::to_string(count);
        return out;
    }
    test::FakeBinance& binance() { return binance_; }

  private:
    // dir_ is declared before binance_, so it is constructed before the fake server and destroyed
    // after it.
    test::TempDir dir_{"orvane-cycle-bench"};
    test::FakeBinance binance_;
    std::unique_ptr<test::RedisServer> redis_;
};

Bench& bench() {
    // The Bench is created with new and never deleted, so it and its servers stay up for the whole
    // process and are shared by every benchmark here.
    static Bench* b = new Bench();
    return *b;
}

template <class T>
T on_loop(core::Task<T> task) {
    // Each call runs the task to completion on a new EventLoop and returns its result, so no loop
    // state carries over from one cycle to the next.
    core::EventLoop loop;
    return loop.run(std::move(task));
}

enum class Layout { Mono, ThreePairs };

void cycle_benchmark(benchmark::State& state, Layout layout, bool warm) {
    auto& b = bench();
    // The pair list is installed before going cold, so the priming cycle and every timed cycle see
    // the same layout.
    test::install_pairs(
        layout == Layout::Mono
            ? std::vector<std::string>{"binance:XLMEUR"}
            : std::vector<std::string>{"binance:XLMEUR", "binance:XLMUSDT", "binance:XLMUSDC"});
    b.go_cold();
    // A warm run first executes one untimed cycle, which fills the caches the timed cycles are
    // meant to hit.
    if (warm) on_loop(analysis::run_cycle::run_full_cycle_dispatch());
    double calls = 0;
    std::size_t before = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Cold runs reset the caches before every iteration, with timing paused so the reset
        // itself is not measured.
        if (!warm) b.go_cold();
        before = b.rest_calls();
        state.ResumeTiming();
        benchmark::DoNotOptimize(on_loop(analysis::run_cycle::run_full_cycle_dispatch()));
        state.PauseTiming();
        // The request count is read with timing paused, and the difference from before is this
        // cycle's number of calls.
        calls += static_cast<double>(b.rest_calls() - before);
        state.ResumeTiming();
    }
    // What the last cycle still asked the exchange for.
    if (warm) state.SetLabel(b.paths_since(before));
    // kAvgIterations divides the total by the number of iterations; for example, five cycles
    // making 35 requests in all report rest_calls = 7.
    state.counters["rest_calls"] = benchmark::Counter(calls, benchmark::Counter::kAvgIterations);
}

void BM_FullCycleCold(benchmark::State& s) {
    cycle_benchmark(s, Layout::Mono, false);
}
void BM_FullCycleWarm(benchmark::State& s) {
    cycle_benchmark(s, Layout::Mono, true);
}
void BM_ThreePairCycleCold(benchmark::State& s) {
    cycle_benchmark(s, Layout::ThreePairs, false);
}
void BM_ThreePairCycleWarm(benchmark::State& s) {
    cycle_benchmark(s, Layout::ThreePairs, true);
}
// Real time is used because wall time includes the waits on delayed responses, which CPU time
// leaves out.
BENCHMARK(BM_FullCycleCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_FullCycleWarm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ThreePairCycleCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ThreePairCycleWarm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The reference: each exchange block of the cycle alone, cold (the cycle
// should take about the largest of these), and all of them one after another
// (what a cycle without parallel blocks would take).
Json exchange_block(int i) {
    // The index order 0 to 6 must match kBlockNames. Any index outside 0 to 5 falls through to
    // default and fetches the fee info.
    switch (i) {
        case 0:
            return market::binance_tools::get_portfolio();
        case 1:
            return market::binance_tools::get_market_data();
        case 2:
            return market::binance_tools::get_advanced_data();
        case 3:
            return market::binance_tools::get_sentiment();
        case 4:
            return market::binance_tools::get_candles("1h", 12);
        case 5:
            return market::binance_tools::get_candles("4h", 6);
        default:
            return market::binance_tools::get_fee_info();
    }
}
// The names follow the order of exchange_block's switch, and BM_OneBlockCold uses them as its
// labels.
constexpr const char* kBlockNames[] = {"portfolio",  "market",     "advanced", "sentiment",
                                       "candles_1h", "candles_4h", "fees"};

void BM_OneBlockCold(benchmark::State& state) {
    auto& b = bench();
    test::install_pairs({"binance:XLMEUR"});
    // DenseRange(0, 6) registers seven runs, one per block, and range(0) selects the block for
    // this run.
    const int i = static_cast<int>(state.range(0));
    state.SetLabel(kBlockNames[i]);
    double calls = 0;
    for (auto _ : state) {
        state.PauseTiming();
        b.go_cold();
        const std::size_t before = b.rest_calls();
        state.ResumeTiming();
        benchmark::DoNotOptimize(exchange_block(i));
        state.PauseTiming();
        calls += static_cast<double>(b.rest_calls() - before);
        state.ResumeTiming();
    }
    state.counters["rest_calls"] = benchmark::Counter(calls, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_OneBlockCold)
    ->DenseRange(0, 6)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_BlocksOneAfterAnotherCold(benchmark::State& state) {
    auto& b = bench();
    test::install_pairs({"binance:XLMEUR"});
    for (auto _ : state) {
        state.PauseTiming();
        // The caches are emptied once per iteration, before block 0, and not between blocks.
        b.go_cold();
        state.ResumeTiming();
        for (int i = 0; i < 7; ++i)
            benchmark::DoNotOptimize(exchange_block(i));
    }
}
BENCHMARK(BM_BlocksOneAfterAnotherCold)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// ---------------------------------------------------------------- pure core

Json score_params() {
    // Fixed indicator values for one scoring call, built once and reused on every iteration.
    return Json{{"price", 0.146},
                {"rsi_1h", 46.39},
                {"rsi_4h", 47.12},
                {"macd_histo", -0.000119},
                {"boll_pctb", 0.29},
                {"buy_ratio", 0.552},
                {"sell_ratio", 0.448},
                {"ob_bid_pct", 0.59},
                {"vol_relative", 1.89},
                {"btc_change", 0.79},
                {"xlm_change", 0.69},
                {"ema20_1h", 0.146395},
                {"ema50_1h", 0.146697},
                {"ema20_4h", 0.146991},
                {"ema50_4h", 0.145248},
                {"dist_support_pct", 0.14},
                {"dist_resistance_pct", 2.12},
                {"fear_greed", 9},
                {"funding_rate", -0.00002},
                {"xlm_sentiment_up", 93.33},
                {"pattern_signal", "BULLISH"},
                {"pattern_strength", 7},
                {"whale_boost", 0.5},
                {"atr_regime", "TRES_HAUTE"}};
}

void BM_ComputeScore(benchmark::State& state) {
    const Json params = score_params();
    // The ten weights under the weights key add up to 1.00 (0.25 + 0.10 + 0.15 + 0.10 + 0.08 +
    // 0.07 + 0.12 + 0.06 + 0.07, with sentiment at 0).
    const Json weights = Json{{"weights",
                               {{"sentiment", 0.0},
                                {"rsi", 0.25},
                                {"macd", 0.1},
                                {"bollinger", 0.15},
                                {"trend", 0.1},
                                {"btc_correlation", 0.08},
                                {"volume", 0.07},
                                {"fear_greed", 0.12},
                                {"funding_rate", 0.06},
                                {"community", 0.07}}}};
    for (auto _ : state)
        benchmark::DoNotOptimize(analysis::scoring_engine::compute_score(params, weights));
}
BENCHMARK(BM_ComputeScore);

void BM_BuildScoringInputs(benchmark::State& state) {
    // Minimal inputs for build_scoring_inputs: an advanced block with price, RSI, MACD, Bollinger
    // and relative volume, plus one news item whose source names the fear and greed index, with a
    // value of 40.
    const Json advanced = Json{{"prix", 0.25},
                               {"rsi_1h", 40.0},
                               {"rsi_4h", 45.0},
                               {"macd", {{"histogram", 0.0001}}},
                               {"bollinger", {{"pct_b", 0.3}}},
                               {"volume_relatif", 1.2}};
    const Json intel = Json{{"news_sentiment",
                             {{"news", Json::array({Json{{"source", "Fear & Greed Index"},
                                                         {"data", {{"value", 40}}}}})}}}};
    const Json market = Json{{"prix", 0.25}};
    const Json sentiment = Json{{"buy_ratio", 0.6}};
    // analysis is an empty object, so the call is timed with no analysis fields at all.
    const Json analysis = Json::object();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            analysis::run_cycle::build_scoring_inputs(market, advanced, sentiment, analysis, intel));
}
BENCHMARK(BM_BuildScoringInputs);

}  // namespace
