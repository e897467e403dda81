// The indicator functions on a day-and-a-half of minute closes, and the market
// data record once the Redis cache is warm (what a 60-second cycle and the
// tools asking for it within 30 seconds actually pay).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "market/binance_tools.hpp"
#include "market/indicators.hpp"

using namespace orvane;

namespace {

// Builds deterministic closes around 0.13: a sine of amplitude 0.01 with a period of about 107
// samples, plus a 0.0001 step pattern that repeats every 7. For example, i = 0 gives exactly 0.13.
std::vector<double> sample_closes(int n) {
    std::vector<double> c;
    c.reserve(n);
    for (int i = 0; i < n; ++i) c.push_back(0.13 + 0.01 * std::sin(i / 17.0) + 0.0001 * (i % 7));
    return c;
}

// Built on the first call only. Later calls, including those inside the timed loops, just return a
// reference to it.
const std::vector<double>& closes_1000() {
    static const std::vector<double> c = sample_closes(1000);
    return c;
}

}  // namespace

static void BM_CalcRsi1000(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(market::binance_tools::calc_rsi(closes_1000()));
}
BENCHMARK(BM_CalcRsi1000);

static void BM_CalcEma50_1000(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(market::binance_tools::calc_ema(closes_1000(), 50));
}
BENCHMARK(BM_CalcEma50_1000);

static void BM_CalcMacd1000(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(market::binance_tools::calc_macd(closes_1000()));
}
BENCHMARK(BM_CalcMacd1000);

static void BM_CalcBollinger1000(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(market::binance_tools::calc_bollinger(closes_1000()));
}
BENCHMARK(BM_CalcBollinger1000);

static void BM_CalcSupportResistance1000(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(market::binance_tools::calc_support_resistance(closes_1000()));
}
BENCHMARK(BM_CalcSupportResistance1000);

#ifdef ORVANE_BENCH_WITH_FAKES
#include "cache/cache.hpp"
#include "core/settings.hpp"
#include "market/binance_rest.hpp"
#include "fakes/fake_binance.hpp"
#include "market/state.hpp"
#include "support/redis_server.hpp"

// One REST-backed record, then every call served from Redis.
static void BM_GetMarketDataCached(benchmark::State& state) {
    test::RedisServer redis;
    test::FakeBinance binance;
    binance.set_price("XLMEUR", 0.13);
    binance.set_klines_from_closes("XLMEUR", "1h", sample_closes(60));
    core::Settings s;
    s.binance_api_url = binance.base_url();
    core::install_settings(s);
    cache::configure(cache::CacheOptions{.url = redis.url()});
    market::BinanceRestOptions o;
    o.base_url = binance.base_url();
    market::binance_tools::BinanceToolkit toolkit(std::make_shared<market::BinanceRest>(o), {});
    // This first call goes to the fake exchange and fills Redis. rest_before is read after it, so
    // rest_calls counts only requests made during the timed loop.
    toolkit.get_market_data("XLMEUR");
    const auto rest_before = binance.server().requests().size();
    for (auto _ : state) benchmark::DoNotOptimize(toolkit.get_market_data("XLMEUR"));
    state.counters["rest_calls"] =
        static_cast<double>(binance.server().requests().size() - rest_before);
    // The cache is disabled before returning, so later benchmarks in this process do not point at
    // this Redis server, which is destroyed on return.
    cache::configure(cache::CacheOptions{.enabled = false});
}
BENCHMARK(BM_GetMarketDataCached)->Unit(benchmark::kMicrosecond);
#endif
