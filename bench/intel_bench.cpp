// The futures record, market intelligence and the advanced analysis against
// the fakes of their services answering every request after 100 ms: each
// collection should cost about its slowest part (its requests run side by
// side), and a second call within the cache lifetime no outside call at all.
// Each benchmark reports `outside_calls` per call next to the time.
//
// Needs the test support library (the fakes, the Redis fixture). Redis is
// used when redis-server is installed; without it "warm" still makes calls.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analysis/advanced_analysis.hpp"
#include "cache/cache.hpp"
#include "core/json.hpp"
#include "core/settings.hpp"
#include "fakes/fake_binance.hpp"
#include "fakes/fake_coingecko.hpp"
#include "fakes/fake_fear_greed.hpp"
#include "market/binance_rest.hpp"
#include "market/binance_tools.hpp"
#include "market/liquidations.hpp"
#include "market/market_intel.hpp"
#include "market/state.hpp"
#include "store/db.hpp"
#include "support/redis_server.hpp"
#include "support/temp_dir.hpp"

using namespace orvane;
using namespace std::chrono_literals;
using core::Json;

namespace {

constexpr auto kLatency = 100ms;

class Bench {
  public:
    Bench() {
        core::Settings s;
        s.agent_dir = dir_.path();
        s.binance_api_url = binance_.base_url();
        s.binance_futures_url = binance_.base_url();
        s.coingecko_url = coingecko_.base_url();
        s.fear_greed_url = fear_greed_.base_url();
        core::install_settings(s);
        store::db::open_default_store(dir_ / "trading.db");
        market::clear_registry_for_tests();

        std::vector<double> closes;
        for (int i = 0; i < 60; ++i) closes.push_back(0.24 + 0.0003 * (i % 9));
        binance_.set_klines_from_closes("XLMEUR", "1h", closes);
        binance_.set_price("XLMEUR", 0.25);
        binance_.set_balance("EUR", 100);
        binance_.set_balance("XLM", 200, 200);
        std::vector<test::FakeTrade> trades;
        for (int i = 0; i < 1000; ++i) trades.push_back({0.25, i % 50 == 0 ? 3000.0 : 40.0, i % 3 == 0});
        binance_.set_trades("XLMEUR", trades);
        binance_.set_depth("XLMEUR", {{0.2499, 1000}}, {{0.2501, 1000}});
        const auto f = market::liquidations::kFuturesSymbol;
        binance_.set_open_interest(f, 90'000'000);
        binance_.set_long_short_accounts(f, {{0.6, 0.4, 1.5}, {0.62, 0.38, 1.63}, {0.64, 0.36, 1.78}});
        binance_.set_top_trader_positions(f, {{0.55, 0.45, 1.22}});
        binance_.set_premium_index(f, {.mark_price = 0.27, .index_price = 0.27, .last_funding_rate = 0.0001});
        std::vector<double> oi;
        for (int i = 0; i < 12; ++i) oi.push_back(1000 + i);
        binance_.set_open_interest_history(f, oi);
        binance_.set_funding_history(f, {0.0001, 0.0002, 0.0001, 0.0001, 0.0002, 0.0001, 0.0001,
                                         0.0002, 0.0001, 0.0003});
        fear_greed_.set_index("62", "Greed");

        binance_.set_latency("*", "*", kLatency);
        coingecko_.set_latency(kLatency);
        fear_greed_.set_latency(kLatency);
        try {
            redis_ = std::make_unique<test::RedisServer>();
            cache::CacheOptions o;
            o.url = redis_->url();
            cache::configure(o);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "redis-server unavailable (%s): nothing cached\n", e.what());
            cache::configure(cache::CacheOptions{.enabled = false});
        }
    }

    // Nothing cached anywhere: a new toolkit (no process copies) and an
    // empty Redis. The client is the running agent's, which has learnt the
    // exchange's time once (a new process pays one more round trip for it
    // before its first account read).
    void go_cold() {
        if (!client_) {
            market::BinanceRestOptions o;
            o.base_url = binance_.base_url();
            o.api_key = test::FakeBinance::kApiKey;
            o.api_secret = test::FakeBinance::kSecret;
            client_ = std::make_shared<market::BinanceRest>(o);
            if (!fresh_client()) client_->account();
        }
        market::binance_tools::install_default_toolkit(
            std::make_shared<market::binance_tools::BinanceToolkit>(
                client_, market::binance_tools::ToolkitOptions{}));
        if (fresh_client()) client_.reset();
        cache::cache_invalidate_prefix("");
    }
    // ORVANE_BENCH_FRESH_CLIENT=1: every cold call on a new client, as the
    // first call of a new process.
    static bool fresh_client() {
        const char* v = std::getenv("ORVANE_BENCH_FRESH_CLIENT");
        return v && std::string(v) == "1";
    }

    std::size_t outside_calls() {
        return binance_.server().requests().size() + coingecko_.server().requests().size() +
               fear_greed_.server().requests().size();
    }

  private:
    test::TempDir dir_{"orvane-intel-bench"};
    test::FakeBinance binance_;
    test::FakeCoinGecko coingecko_;
    test::FakeFearGreed fear_greed_;
    std::unique_ptr<test::RedisServer> redis_;
    std::shared_ptr<market::BinanceRest> client_;
};

Bench& bench() {
    static Bench* b = new Bench();
    return *b;
}

void run(benchmark::State& state, const std::function<Json()>& call, bool warm) {
    auto& b = bench();
    b.go_cold();
    if (warm) call();
    double calls = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!warm) b.go_cold();
        const std::size_t before = b.outside_calls();
        state.ResumeTiming();
        benchmark::DoNotOptimize(call());
        state.PauseTiming();
        calls += static_cast<double>(b.outside_calls() - before);
        state.ResumeTiming();
    }
    state.counters["outside_calls"] = benchmark::Counter(calls, benchmark::Counter::kAvgIterations);
}

Json analysis() {
    return analysis::advanced_analysis::full_analysis(std::string("XLMEUR"));
}
Json futures() {
    return market::liquidations::get_all_liquidation_data();
}
Json intel() {
    return market::market_intel::all_intel();
}

void BM_FullAnalysisCold(benchmark::State& s) { run(s, analysis, false); }
void BM_FullAnalysisWarm(benchmark::State& s) { run(s, analysis, true); }
void BM_LiquidationsCold(benchmark::State& s) { run(s, futures, false); }
void BM_LiquidationsWarm(benchmark::State& s) { run(s, futures, true); }
void BM_AllIntelCold(benchmark::State& s) { run(s, intel, false); }
void BM_AllIntelWarm(benchmark::State& s) { run(s, intel, true); }

BENCHMARK(BM_FullAnalysisCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_FullAnalysisWarm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_LiquidationsCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_LiquidationsWarm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_AllIntelCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_AllIntelWarm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
