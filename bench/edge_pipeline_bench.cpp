// The edge pipeline's work: hint extraction over a long journal whose trades
// carry long written reasons, and a whole run (hints, naming, design,
// walk-forward reviews, attribution) with a router that answers at once.
//
// Goals: 10,000 trades with 2 KB of reasoning each searched in < 1 s; the
// run on 200 trades (20 concepts) and 2,000 hourly candles in < 1 s.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backtest/walk_forward.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "learning/edge/hint_extractor.hpp"
#include "learning/edge/pipeline.hpp"

using namespace orvane;

namespace {

// About 2 KB of French and English reasoning with a few indicator mentions.
std::string reasoning(std::size_t i) {
    static const char* filler =
        "Le prix consolide sous la resistance hebdomadaire, les acheteurs reviennent "
        "prudemment apres la baisse de la veille et le carnet reste equilibre. ";
    std::string text = fmt::format("RSI(14): {} et MACD {} ; prix sur la bande inférieure. ",
                                   20 + i % 15, i % 2 ? "bullish" : "bearish");
    while (text.size() < 1900) text += filler;
    text += "Tendance haussière confirmee, volume au-dessus de la moyenne, EMA12 > EMA26.";
    return text;
}

void BM_HintExtraction(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    core::Json trades = core::Json::array();
    for (std::size_t i = 0; i < n; ++i) {
        trades.push_back(core::Json{{"action", i % 2 ? "SELL" : "BUY"},
                                    {"symbol", "XLMEUR"},
                                    {"pnl_pct", i % 3 ? 1.5 : -1.0},
                                    {"trade_context", {{"reasoning", reasoning(i)}}}});
    }
    for (auto _ : state) benchmark::DoNotOptimize(learning::edge::HintExtractor().extract(trades));
}
BENCHMARK(BM_HintExtraction)->Arg(10000)->Unit(benchmark::kMillisecond);

// 100 buys and their exits over 20 distinct pairs of conditions, five
// winning buys each: 20 hints that share no token, hence 20 concepts.
core::Json journal() {
    static const char* parts[] = {"MACD bullish", "MACD bearish", "tendance bullish",
                                  "tendance bearish", "bande inferieure", "Bollinger upper",
                                  "volume spike", "MACD histo positif"};
    std::vector<std::string> pairs;
    for (int a = 0; a < 8 && pairs.size() < 20; ++a)
        for (int b = a + 1; b < 8 && pairs.size() < 20; ++b)
            pairs.push_back(std::string(parts[a]) + ", " + parts[b]);
    core::Json trades = core::Json::array();
    for (int i = 0; i < 100; ++i) {
        trades.push_back(core::Json{{"action", "BUY"}, {"symbol", "XLMEUR"},
                                    {"trade_context", {{"reasoning", pairs[i % 20]}}}});
        trades.push_back(core::Json{{"action", "SELL"}, {"symbol", "XLMEUR"}, {"pnl_pct", 2.0},
                                    {"trade_context", {{"reasoning", "Sortie MACD"}}}});
    }
    return trades;
}

backtest::PriceHistory candles(std::size_t n) {
    backtest::PriceHistory h;
    for (std::size_t i = 0; i < n; ++i) {
        const double c = 0.10 + 0.004 * std::sin(static_cast<double>(i) / 6.0) + 0.00001 * i;
        h.push_back(1767225600000LL + static_cast<std::int64_t>(i) * 3600000, c, c * 1.002,
                    c * 0.998, c, 1000.0);
    }
    return h;
}

void BM_EdgePipelineRun(benchmark::State& state) {
    const core::Json trades = journal();
    const backtest::PriceHistory bars = candles(2000);
    std::size_t concepts = 0;
    for (auto _ : state) {
        core::Json mem = core::Json{{"trades", trades}};
        learning::edge::EdgePipelineOptions o;
        o.candles = bars;
        o.name_call = [n = 0](llm::RouteRequest) mutable -> core::Task<std::string> {
            co_return fmt::format(
                R"({{"name": "Concept {}", "rule": "Si rsi < 35 et macd_line < macd_signal alors acheter"}})",
                n++);
        };
        core::EventLoop loop;
        const auto r = loop.run(learning::edge::run_edge_pipeline(std::move(o), &mem));
        concepts = r.concepts.size();
        benchmark::DoNotOptimize(r.verdicts.size());
    }
    state.counters["concepts"] = static_cast<double>(concepts);
}
BENCHMARK(BM_EdgePipelineRun)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
