// The weighted score: one set of market indicators -> a score of about
// -10..+10, an action and a confidence of 2..10. Advice for the model only;
// nothing places an order because of it.
//
// Ladders are tested top to bottom and a bound belongs to the next band
// (RSI exactly 30 is not "below 30"). Component scores keep their number kind
// in the result (the RSI score is fractional, the others whole), since the
// record is shown to the model as JSON.
//
// A required input that is absent, null, not a number or not finite makes the
// calculation fail: a NaN must not slide down every ladder to the most
// bearish band. Optional inputs that are not finite count as absent.
#pragma once

#include <stdexcept>
#include <string>

#include "core/tool.hpp"
#include "core/json.hpp"

namespace orvane::analysis::scoring_engine {

using Json = core::Json;

// A required input or a required stored weight is missing; what() names it.
class ScoreInputError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// An input beyond kMaxInputMagnitude: no market gives such a value, and the
// score computed from it would not be a number. The tool answers it as an
// error record.
class ScoreRangeError : public ScoreInputError {
  public:
    using ScoreInputError::ScoreInputError;
};

inline constexpr double kMaxInputMagnitude = 1e9;

// ---- component scores ----
int score_sentiment(double buy_ratio, double sell_ratio, double ob_bid_pct);  // always 0
double score_rsi(double rsi_1h, double rsi_4h);
int score_macd(double histogram);
int score_bollinger(double pct_b);
int score_trend(double ema20_1h, double ema50_1h, double ema20_4h, double ema50_4h, double price);
int score_btc_correlation(double btc_change, double xlm_change);
int score_volume(double vol_relative);
int score_fear_greed(double fg_value);
int score_funding_rate(double rate);
int score_community_sentiment(double sentiment_up_pct);
double volume_multiplier(double vol_relative);

// The default weights map (sentiment, rsi, macd, bollinger, trend,
// btc_correlation, volume).
Json default_weights();

// The weights map in use for a weights document: its `weights` when present,
// else the defaults.
Json weights_in_use(const Json& weights_document);
// The same, read from the store (the defaults when it cannot be read).
Json load_weights();

struct Thresholds {
    double buy = 4.0;
    double sell = -4.0;
};
// The document's thresholds when they make sense (buy > 0 > sell); otherwise
// the defaults, with a log line for stored values that were set aside.
Thresholds thresholds_in_use(const Json& weights_document);

// The pure calculation against a given weights document (the store's
// `ml_weights` form: {"weights": {...}, "thresholds": {...}}).
Json compute_score(const Json& params, const Json& weights_document);
// Against the store's document, re-read on every call.
Json compute_score(const Json& params);

// The `compute_score` tool (runs on the worker pool).
core::SdkTool compute_score_tool();

}  // namespace orvane::analysis::scoring_engine
