// Training data of the win-probability classifier: the hourly candles (the
// loader, which the edge pipeline reuses too), per-candle labels, and the
// dataset of the agent's own BUY trades aligned with their candles.
//
// Log category "xlm.ml.dataset".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backtest/walk_forward.hpp"
#include "core/json.hpp"
#include "learning/ml/classifier.hpp"
#include "learning/ml/features.hpp"

namespace orvane::learning::ml {

// The latest `limit` candles of `symbol` from Binance's kline rows (open
// time in UTC, prices as sent), oldest first and indexed by time. Binance
// serves at most 1000 rows a request: earlier pages are asked with an end
// time before the oldest row held, until `limit` rows are in or Binance has
// no older ones. Rows with an unreadable open, high, low or close are
// dropped; an unreadable volume is missing. Each page is a progress line.
// Exchange failures are thrown.
backtest::PriceHistory load_candles(const std::string& symbol, const std::string& interval,
                                    int limit);

// Per candle: 1 when (close h rows later - close) / close > min_return, else
// 0; nullopt for the last h rows.
std::vector<std::optional<int>> make_labels(const backtest::PriceHistory& candles, int horizon = 1,
                                            double min_return = 0.0);

struct TrainingDataset {
    Matrix X;
    std::vector<int> y;
    std::vector<std::string> feature_names;
    std::vector<std::size_t> indices;     // the kept candles' rows
    std::vector<std::string> timestamps;  // their times (or positions) as text
    std::vector<double> forward_returns;
    int horizon = 1;
    double min_return = 0.0;

    std::size_t size() const { return y.size(); }
};

// The BUY trades (any case, with a price) aligned with their candles.
// Time-indexed table: the trade's `timestamp`, else `executed_at`, else
// `time`, read as a date-time (local time when it carries no zone, as the
// journal writes them); its candle is the last one opened at or before it.
// Position-indexed table: the candle whose close is nearest the price, or
// its predecessor or successor. A trade is kept when its candle has
// `horizon` candles after it.
TrainingDataset build_training_dataset(const Json& trades, const backtest::PriceHistory& candles,
                                       int horizon = 1, double min_return = 0.0,
                                       const std::vector<int>& windows = kDefaultWindows);

}  // namespace orvane::learning::ml
