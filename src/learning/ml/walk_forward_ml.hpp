// Retraining the win-probability classifier: the walk-forward validation of
// the classifier over per-candle labels (each window trains on its training
// slice and trades its test slice), and the tool `ml_retrain`, which trains
// directly on the agent's own BUY trades (quick) or by walk-forward, then
// replaces the model file.
//
// One retraining runs at a time, across processes (the daemon's weekly task
// and orvane-tool wait for each other), and the model's pair of files is
// replaced under the lock ml_score reads it under.
//
// Log category "xlm.ml.walk_forward".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backtest/walk_forward.hpp"
#include "core/json.hpp"
#include "core/tool.hpp"
#include "learning/ml/classifier.hpp"
#include "learning/ml/features.hpp"

namespace orvane::learning::ml {

struct WalkForwardMlResult {
    backtest::WalkForwardReport report;
    Json fold_metrics = Json::array();
    // Fitted on the last training slice that had enough labelled rows.
    WinProbClassifier classifier;
};

// The classifier as a strategy of backtest::walk_forward: calls alternate
// training slice / test slice. A slice under 10 rows gives an empty result;
// labels come from `labels` (rows of `candles`) by open time, or by position
// for a table without times; features are computed on the slice alone and
// the rows built from the classifier's own feature names. Each slice is
// traded: where the probability is at least `prob_threshold`, buy this
// close and sell the next. Sharpe ratios are per trade over 252 days, and
// the report deflates them on that basis.
WalkForwardMlResult run_walk_forward_ml(const backtest::PriceHistory& candles,
                                        const std::vector<std::optional<int>>& labels,
                                        WinProbClassifier classifier, long long n_splits = 10,
                                        double train_pct = 0.6, double prob_threshold = 0.55,
                                        const std::vector<int>& windows = kDefaultWindows);

// What run_walk_forward_ml hands to backtest::walk_forward (exposed for the
// tests): its Sharpe ratios are per trade, annualised over 252 days, and the
// report brings them back to one trade before deflating.
backtest::WalkForwardOptions walk_forward_ml_options(long long n_splits, double train_pct);

// One slice traded on given probabilities (exposed for the tests): the
// result of the alternating strategy's trading step.
backtest::BacktestResult trade_on_probabilities(const backtest::PriceHistory& slice,
                                                const std::vector<double>& probs,
                                                double prob_threshold);

// The tool's work on the calling (worker) thread: the result record, or
// {error} (parameters out of range are refused before any work).
Json retrain(const Json& args);

core::SdkTool ml_retrain_tool();

}  // namespace orvane::learning::ml
