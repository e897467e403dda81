// The regime and risk calculations the position manager runs every cycle:
// a classification of 200 candles (goal <= 50 us), the trade statistics of a
// 10,000-trade journal (<= 1 ms), and the GARCH fit on 1,000 returns
// (<= 50 ms; no cycle uses it, but a model call may).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>

#include "core/json.hpp"
#include "regime/detector.hpp"
#include "regime/volatility.hpp"
#include "risk/sizing.hpp"

using namespace orvane;

namespace {

// Times three pure calculations on deterministic synthetic input: regime classification over a
// random-walk candle frame, trade statistics over a generated journal, and a GARCH fit over
// returns simulated from known parameters. Each generator seeds its own mt19937_64 engine with a
// fixed value, so every run builds the same data. Only the call under test sits inside each timed
// loop.
regime::CandleFrame candles(int n) {
    std::mt19937_64 engine(42);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    regime::CandleFrame f;
    double prev = 0.25;
    for (int i = 0; i < n; ++i) {
        // Each open lies within 0.1% of the previous close and each close within 0.5% of its open.
        // High and low then widen the body by up to 0.4% in each direction.
        const double o = prev * (1 + (u(engine) - 0.5) * 0.002);
        const double c = o * (1 + (u(engine) - 0.5) * 0.01);
        f.open.push_back(o);
        f.high.push_back(std::max(o, c) * (1 + u(engine) * 0.004));
        f.low.push_back(std::min(o, c) * (1 - u(engine) * 0.004));
        f.close.push_back(c);
        f.volume.push_back(1000 + 500 * u(engine));
        prev = c;
    }
    return f;
}

core::Json journal(int n) {
    std::mt19937_64 engine(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const char* symbols[] = {"XLMEUR", "XLMUSDT", "XLMUSDC"};
    core::Json trades = core::Json::array();
    for (int i = 0; i < n; ++i) {
        // Prices fall within 5% on either side of 0.25.
        const double price = 0.25 * (1 + (u(engine) - 0.5) * 0.1);
        // Actions alternate, and the symbol index (i / 2) % 3 gives each BUY-SELL pair one symbol:
        // trades 0-1 use XLMEUR, 2-3 use XLMUSDT, 4-5 use XLMUSDC, and then the pattern repeats.
        core::Json t{{"action", i % 2 ? "SELL" : "BUY"},
                     {"symbol", symbols[(i / 2) % 3]},
                     {"price", price},
                     {"amount_eur", 20.0}};
        if (i % 5 == 0) t["price"] = std::to_string(price);  // some journals hold texts
        trades.push_back(std::move(t));
    }
    return trades;
}

std::vector<double> garch_returns(int n) {
    std::mt19937_64 engine(2024);
    std::normal_distribution<double> z(0.0, 1.0);
    double var = 1.0, e = 0;
    std::vector<double> y;
    for (int t = 0; t < n; ++t) {
        // This is a GARCH(1,1) recursion with omega 0.05, alpha 0.10 and beta 0.85 around a mean
        // of 0.02. Starting from var 1 and e 0, the first variance is 0.9, and since alpha + beta
        // = 0.95 the long-run variance is 0.05 / 0.05 = 1.
        var = 0.05 + 0.1 * e * e + 0.85 * var;
        e = std::sqrt(var) * z(engine);
        y.push_back(0.02 + e);
    }
    return y;
}

}  // namespace

static void BM_Classify200Candles(benchmark::State& state) {
    const auto f = candles(200);
    for (auto _ : state)
        benchmark::DoNotOptimize(regime::classify(f));
}
BENCHMARK(BM_Classify200Candles)->Unit(benchmark::kMicrosecond);

static void BM_TradeStats10000Trades(benchmark::State& state) {
    const auto trades = journal(10000);
    for (auto _ : state)
        benchmark::DoNotOptimize(risk::compute_trade_stats(trades));
}
BENCHMARK(BM_TradeStats10000Trades)->Unit(benchmark::kMicrosecond);

static void BM_GarchFit1000Returns(benchmark::State& state) {
    const auto y = garch_returns(1000);
    regime::GarchFit fit;
    for (auto _ : state) {
        // fit is declared outside the loop so that the counters below can read the result of the
        // last iteration.
        fit = regime::fit_garch(y);
        benchmark::DoNotOptimize(fit);
    }
    // What the fit found (simulated with omega 0.05, alpha 0.10, beta 0.85).
    state.counters["omega"] = fit.omega;
    state.counters["alpha"] = fit.alpha;
    state.counters["beta"] = fit.beta;
    state.counters["evaluations"] = fit.evaluations;
}
BENCHMARK(BM_GarchFit1000Returns)->Unit(benchmark::kMillisecond);
