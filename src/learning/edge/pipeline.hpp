// The edge pipeline run: hints from the trade journal, concepts named
// through the router, a strategy designed for each concept and, with
// candles, reviewed by walk-forward; recent closed trades attributed to the
// new concepts; concepts and strategies merged by id into the stored ones.
// Offered as the tool `run_edge_pipeline` (monthly and on demand).
//
// The computing stages run on the worker pool and the naming calls are
// awaited between them: nothing blocks the event loop. A strategy whose
// review fails gets "abandon" with the failure as its recommendation, and the
// run goes on. Saving touches only `edge_concepts` and `edge_strategies`,
// merged by id against the lists read inside the store's own update, so a
// run that lasts minutes reverts nothing written meanwhile; a failed save
// stores nothing.
//
// Progress lines (core/progress) for each stage and each review. Log
// category "xlm.edge".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backtest/walk_forward.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/tool.hpp"
#include "learning/edge/concept_synthesizer.hpp"
#include "learning/edge/hint_extractor.hpp"
#include "learning/edge/strategy_designer.hpp"
#include "learning/edge/strategy_reviewer.hpp"

namespace orvane::learning::edge {

struct EdgePipelineResult {
    std::vector<Hint> hints;
    std::vector<Concept> concepts;
    std::vector<Strategy> strategies;
    std::vector<Verdict> verdicts;
    // {trade_id, executed_at, pnl_pct, attributions}
    Json postmortem_attributions = Json::array();
    // Share of the journal's trades with a known result that won (for lift).
    double base_win_rate = 0;
};

// The naming call awaited by the pipeline: a route request in, the model's
// text out (throws on failure).
using AsyncNameCall = std::function<core::Task<std::string>(llm::RouteRequest)>;
// The process-wide router, on the worker pool.
AsyncNameCall router_async_name_call();

struct EdgePipelineOptions {
    std::optional<backtest::PriceHistory> candles;  // none: no review
    long long min_sample = 3;
    double jaccard_threshold = 0.35;
    long long n_splits = 10;
    AsyncNameCall name_call;  // empty: the router
};

// With `mem`: reads and changes that document only (the caller keeps it
// alive until the run ends). Without: the store's document, saved through
// update_memory. Throws when the save fails (nothing stored).
core::Task<EdgePipelineResult> run_edge_pipeline(EdgePipelineOptions options, Json* mem = nullptr);

struct EdgeToolOptions {
    // 2,000 hourly candles of a symbol; empty: the shared Binance loader.
    std::function<backtest::PriceHistory(const std::string& symbol)> load_candles;
    AsyncNameCall name_call;  // empty: the router
};

// Tool `run_edge_pipeline`: {hints, concepts, strategies (counts), verdicts
// [{strategy_id, verdict, red_flags, metrics}], concepts_top5 [{label,
// support, lift}]}, or {error: "edge pipeline failed: ..."}.
core::SdkTool edge_pipeline_tool(EdgeToolOptions options = {});

}  // namespace orvane::learning::edge
