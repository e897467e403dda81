// Momentum of XLM/EUR on three timeframes (15 minutes, 1 hour, 4 hours),
// their alignment, and the history of rebounds after a close under the lower
// Bollinger band; rendered as the French text block the cycle hands the
// model as `momentum_analysis`.
//
// Candles come from the toolkit's cached access (live state, Redis, REST),
// so the text can be recomputed at every full cycle. Every function may be
// called from several worker threads at once.
//
// The indicators here are the analyser's own and differ from the toolkit's
// (market::binance_tools): the EMA is not rounded and is 0 for no values,
// the MACD is the bare EMA12 - EMA26 line, the bands are kept unrounded.
// The RSI is the toolkit's (same rule, 2 decimals).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/price_history.hpp"
#include "core/json.hpp"

namespace orvane::analysis::momentum_analyzer {

using Json = core::Json;

inline constexpr const char* kSymbol = "XLMEUR";

// ------------------------------------------------------------ indicators

// Seeded with the mean of the first `period` values, then v k + EMA (1 - k),
// k = 2 / (period + 1). Fewer values than the period: the last value (0 when
// there is none).
double calc_ema(const std::vector<double>& values, int period);
// Wilder RSI (the toolkit's): 50.0 with fewer than period + 1 closes, 100.0
// without losses, 2 decimals.
double calc_rsi(const std::vector<double>& closes, int period = 14);
// EMA12 - EMA26; 0 with fewer than 26 closes.
double calc_macd(const std::vector<double>& closes);

struct Bands {
    double upper = 0;
    double middle = 0;
    double lower = 0;
    double std_dev = 0;  // population deviation
    double width() const { return upper - lower; }
};
// Bands of the last `period` closes (all of them when fewer; zeros when
// none): mean +- std_mult x population standard deviation.
Bands calc_bollinger(const std::vector<double>& closes, int period = 20, double std_mult = 2.0);

// ------------------------------------------------------------ timeframes

// The timeframe record {direction, score, price, ema20, ema50, rsi, macd} of
// a close series; null with fewer than 26 closes.
Json timeframe_of_closes(const std::vector<double>& closes);
// Of the last `limit` candles of XLMEUR; null on any failure.
Json get_timeframe_direction(const std::string& interval, int limit = 50);

// The momentum record of the timeframes computed ("15min", "1h", "4h" ->
// timeframe record); null when none was.
Json momentum_of(const Json& timeframes);
Json multi_timeframe_momentum();

// ------------------------------------------------------------ rebounds

// The rebound statistics of candles (oldest first) labelled `interval`;
// null with fewer than 30 closes or without a bounce.
Json bounces_of(const std::vector<price_history::Candle>& candles, const std::string& interval,
                double pct_b_threshold = 0.1);
// Of the last `lookback` candles of XLMEUR; null on failure.
Json detect_bollinger_bounces(const std::string& interval = "1h", int lookback = 500,
                              double pct_b_threshold = 0.1);

// ------------------------------------------------------------ together

// {momentum, bollinger_bounces_1h, bollinger_bounces_4h}, each possibly null.
Json full_analysis();
// The text block of a full_analysis record; "" when nothing was computed.
std::string format_text(const Json& analysis);
std::string format_for_claude();

}  // namespace orvane::analysis::momentum_analyzer
