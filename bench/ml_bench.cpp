// The win-probability classifier's work, without the network: what
// ml_retrain does after its candles arrive (quick: the trade dataset and one
// fit; walk-forward: ten folds), what ml_score does (the model's load, the
// features of 300 candles, one prediction), and the features of 2,000 rows.
//
// Goals on 2 cores: retrain quick and walk-forward on 2,000 candles and 200
// trades < 2 s; score including the model load < 50 ms.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "learning/ml/classifier.hpp"
#include "learning/ml/dataset.hpp"
#include "learning/ml/features.hpp"
#include "learning/ml/walk_forward_ml.hpp"

using namespace orvane;

namespace {

// An hour in milliseconds, and the open time of the first candle.
constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kStartMs = 1'767'225'600'000;

// Builds a random walk starting at 0.12 with seed 42, so every run gets the same candles. Each
// step multiplies the close by 1 + u, with u drawn from [−0.008, 0.0081]. High and low lie 0.2 %
// beyond the body, and volume falls between 20,000 and 80,000.
backtest::PriceHistory candles(std::size_t n) {
    core::SeededRandom rng(42);
    backtest::PriceHistory h;
    double close = 0.12;
    for (std::size_t i = 0; i < n; ++i) {
        // Each open is the previous close, so the candles chain without gaps.
        const double open = close;
        close *= 1 + rng.uniform(-0.008, 0.0081);
        h.push_back(kStartMs + static_cast<std::int64_t>(i) * kHourMs, open,
                    std::max(open, close) * 1.002, std::min(open, close) * 0.998, close,
                    rng.uniform(20000, 80000));
    }
    return h;
}

core::Json trades(const backtest::PriceHistory& h, std::size_t count) {
    core::Json out = core::Json::array();
    for (std::size_t k = 0; k < count; ++k) {
        // Spreads the BUYs evenly from index 100 onward, multiplying before dividing. With 2000
        // candles and 200 trades, i = 100 + 9k runs from 100 to 1891. This needs at least 200
        // candles.
        const std::size_t i = 100 + k * (h.size() - 200) / count;
        out.push_back(core::Json{
            {"timestamp", core::iso_utc_offset(core::from_epoch_ms(h.index[i] + 1'200'000))},
            {"action", "BUY"},
            {"price", h.close[i]}});
    }
    return out;
}

void BM_Engineer(benchmark::State& state) {
    const auto h = candles(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(learning::ml::engineer(h));
}
BENCHMARK(BM_Engineer)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_RetrainQuick(benchmark::State& state) {
    const auto h = candles(2000);
    const auto t = trades(h, 200);
    for (auto _ : state) {
        // The dataset is rebuilt inside the loop, so its cost counts together with the fit.
        const auto ds = learning::ml::build_training_dataset(t, h, 1, 0.0);
        learning::ml::WinProbClassifier c;
        benchmark::DoNotOptimize(c.fit(ds.X, ds.y, 0.2, ds.feature_names));
    }
}
BENCHMARK(BM_RetrainQuick)->Unit(benchmark::kMillisecond);

void BM_RetrainWalkForward(benchmark::State& state) {
    const auto h = candles(2000);
    const auto t = trades(h, 200);
    for (auto _ : state) {
        const auto ds = learning::ml::build_training_dataset(t, h, 1, 0.0);
        // Only the size is consumed, which keeps the dataset build from being dropped even though
        // the walk-forward below works from labels.
        benchmark::DoNotOptimize(ds.size());
        const auto labels = learning::ml::make_labels(h, 1, 0.0);
        benchmark::DoNotOptimize(learning::ml::run_walk_forward_ml(
            h, labels, learning::ml::WinProbClassifier(), 10, 0.6, 0.55));
    }
}
BENCHMARK(BM_RetrainWalkForward)->Unit(benchmark::kMillisecond);

// Training and saving happen once, outside the timed loop. Each iteration then loads the model
// from disk, engineers the last 300 candles, predicts on the final row, and takes the latest
// snapshot.
void BM_ScoreWithModelLoad(benchmark::State& state) {
    const auto h = candles(2000);
    const auto ds = learning::ml::build_training_dataset(trades(h, 200), h, 1, 0.0);
    learning::ml::WinProbClassifier trained;
    trained.fit(ds.X, ds.y, 0.2, ds.feature_names);
    const auto dir = std::filesystem::temp_directory_path() / "orvane-bench-ml";
    std::filesystem::create_directories(dir);
    trained.save(dir / "ml_model.json");
    const auto recent = h.slice(h.size() - 300, h.size());
    for (auto _ : state) {
        learning::ml::WinProbClassifier model;
        model.load(dir / "ml_model.json");
        const auto table = learning::ml::engineer(recent);
        benchmark::DoNotOptimize(
            model.predict_proba(table.row(table.rows() - 1, model.feature_names())));
        benchmark::DoNotOptimize(learning::ml::latest_snapshot(table));
    }
    // The fixed temp directory holding the saved model is removed once the loop ends.
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ScoreWithModelLoad)->Unit(benchmark::kMillisecond);

}  // namespace
