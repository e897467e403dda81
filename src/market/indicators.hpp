// The basic indicators of the canonical records: RSI, EMA, MACD, Bollinger
// bands, supports and resistances. Pure functions over closes, used by the
// Binance records and by every analysis that needs the same figures.
#pragma once

#include <optional>
#include <vector>

#include "core/json.hpp"

namespace orvane::market::binance_tools {

using Json = core::Json;

// Closes are oldest first. Non-finite values (a candle whose close could not
// be read) are left out before computing: one bad candle must not turn every
// indicator into NaN, and a NaN would compare false everywhere downstream.
// An empty series gives the "not enough data" answer of each function, with
// 0.0 standing in for the missing last close.

// Wilder's RSI seeded with the plain means of the first `period` changes;
// 50.0 with fewer than period + 1 closes; 2 decimals.
double calc_rsi(const std::vector<double>& closes, int period = 14);
// EMA seeded with the mean of the first `period` closes, 6 decimals; the last
// close, unrounded, with fewer closes than the period.
double calc_ema(const std::vector<double>& closes, int period);

struct Macd {
    double macd = 0;
    double signal = 0;
    double histogram = 0;
    Json to_json() const;  // {macd, signal, histogram}
};
// MACD(12, 26, 9). The signal line runs over the MACD values of every prefix
// of at least slow + signal closes (not slow); all zeros below that.
Macd calc_macd(const std::vector<double>& closes, int fast = 12, int slow = 26, int signal = 9);

struct Bollinger {
    double upper = 0;
    double middle = 0;
    double lower = 0;
    double pct_b = 0.5;
    Json to_json() const;  // {upper, middle, lower, pct_b}
};
// Bands of the last `period` closes with the population deviation; bands
// 6 decimals, pct_b 3 decimals (0.5 when the bands coincide).
Bollinger calc_bollinger(const std::vector<double>& closes, int period = 20, double num_std = 2.0);

struct SupportResistance {
    std::optional<double> support_1, support_2, resistance_1, resistance_2;
    Json to_json() const;  // the four keys, null when missing
};
// Local minima / maxima of `window` closes each side, nearest to the last
// close first, 6 decimals.
SupportResistance calc_support_resistance(const std::vector<double>& closes, int window = 5);

}  // namespace orvane::market::binance_tools
