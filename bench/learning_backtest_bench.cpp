// The learning and backtest work that runs before the session opens or while
// the model waits: distilling a store full of notes (never pruned), and a
// walk-forward over six months of hourly bars.
//
// Goals: 5,000 distinct 20-word notes distilled in < 0.5 s (pure, and with the
// store's read and save); walk_forward with the reference strategy on 4,380
// bars and 20 splits, no network, in < 50 ms.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "backtest/walk_forward.hpp"
#include "core/json.hpp"
#include "learning/lesson_distiller.hpp"
#include "store/db.hpp"

using namespace orvane;

namespace {

// Distinct 20-word notes over a 3,000-word vocabulary, each opened by one of
// the themes' keywords (or none), as a long-lived agent would have written.
core::Json notes(std::size_t count) {
    static const char* openers[] = {"volume", "dimanche", "dca", "stop loss", "overtrade",
                                    "score", "ema", "bollinger", "rsi", "news",
                                    "patience", "perte", "whale", "taille", "marche"};
    std::uint64_t x = 42;
    auto next = [&x] {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        return x >> 33;
    };
    core::Json out = core::Json::array();
    for (std::size_t i = 0; i < count; ++i) {
        std::string text = openers[i % 15];
        for (int w = 0; w < 19; ++w) text += " mot" + std::to_string(next() % 3000);
        out.push_back(core::Json{{"lesson", text}});
    }
    return out;
}

void BM_DistillNotes(benchmark::State& state) {
    const core::Json all = notes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(learning::distill_notes(all));
}
BENCHMARK(BM_DistillNotes)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_RunDistillationOnTheStore(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / "orvane-bench-lessons";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    store::db::open_default_store(dir / "trading.db");
    store::db::save_memory(core::Json{{"learning_notes", notes(5000)}});
    for (auto _ : state) benchmark::DoNotOptimize(learning::run_distillation());
    store::db::reset_default_store();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RunDistillationOnTheStore)->Unit(benchmark::kMillisecond);

void BM_WalkForwardReference(benchmark::State& state) {
    backtest::HistoryOptions offline;
    offline.fetch = [](const std::string&, const std::string&, int) -> core::Json {
        throw std::runtime_error("hors ligne");
    };
    const auto history = backtest::load_binance_history("XLMEUR", "1h", 6, std::nullopt, offline);
    backtest::WalkForwardOptions o;
    o.n_splits = state.range(0);
    for (auto _ : state)
        benchmark::DoNotOptimize(walk_forward(
            [](const backtest::PriceHistory& s) { return backtest::reference_strategy(s); },
            history.bars, o));
    state.counters["bars"] = static_cast<double>(history.bars.size());
}
BENCHMARK(BM_WalkForwardReference)->Arg(20)->Unit(benchmark::kMillisecond);

}  // namespace
