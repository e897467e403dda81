// Features of the win-probability classifier, computed from hourly candles
// alone: returns and momentum, volatility, range position, volume, VWAP
// distance, rates of change, rolling skewness, kurtosis and z-scores,
// volatility of volatility and a lagged autocorrelation; plus, when the
// table carries precomputed indicator columns, features read from them.
//
// Columns are named "feat_" + name and added in a fixed order; the model's
// feature vector is every "feat_" column in column order, missing values 0.
// A missing value is NaN here: a window not yet full, a division by 0, and
// any non-finite result (ln of 0, overflow), so one bad candle never puts an
// infinity in front of the model.
//
// Log category "xlm.indicators.features".
#pragma once

#include <map>
#include <string>
#include <vector>

#include "backtest/walk_forward.hpp"
#include "core/json.hpp"

namespace orvane::learning::ml {

using core::Json;

// A candle table (oldest first) and its columns beyond the candles: the
// precomputed indicators it came with, then the features engineer() adds.
struct FeatureTable {
    backtest::PriceHistory candles;
    std::vector<std::string> names;
    std::vector<std::vector<double>> columns;  // one per name, candles.size() values

    std::size_t rows() const { return candles.size(); }
    // The column, or null when the table has none of that name.
    const std::vector<double>* column(const std::string& name) const;
    // Adds (or replaces) a column; it must have rows() values.
    void set(const std::string& name, std::vector<double> values);
    // The "feat_" column names, in column order.
    std::vector<std::string> feature_names() const;
    // Row i's values for `names`, a column the table lacks and a missing
    // value both giving 0.
    std::vector<double> row(std::size_t i, const std::vector<std::string>& names) const;
};

inline const std::vector<int> kDefaultWindows{5, 20, 60};

// The table with the feature columns added (windows must be positive).
FeatureTable engineer(FeatureTable table, const std::vector<int>& windows = kDefaultWindows);
FeatureTable engineer(const backtest::PriceHistory& candles,
                      const std::vector<int>& windows = kDefaultWindows);

// The last row's non-missing feature values rounded to 6 decimals, in column
// order. Throws std::invalid_argument "Aucune colonne feat_* trouvee. Avez-vous
// appele engineer() avant latest_snapshot()?" when there is no feature column.
Json latest_snapshot(const FeatureTable& table);

// Rolling statistics over full windows of `w` values (NaN until the window
// is full or when it holds a missing value), exposed for the tests.
std::vector<double> rolling_std(const std::vector<double>& x, int w);
// Adjusted Fisher-Pearson sample skewness; NaN for fewer than 3 values or
// no spread.
std::vector<double> rolling_skew(const std::vector<double>& x, int w);
// Bias-corrected excess kurtosis; NaN for fewer than 4 values or no spread.
std::vector<double> rolling_kurt(const std::vector<double>& x, int w);

}  // namespace orvane::learning::ml
