// Market regime from a frame of OHLCV candles: trend up, trend down, range or
// high volatility, decided from the ATR percentile, the ADX, the EMA-20 slope
// and the Hurst exponent of the closes. Also the tool `get_market_regime`,
// which runs the whole analysis on fresh Binance candles for the model.
//
// Undefined values are NaN throughout. The span-based exponential means skip
// them: an undefined value does not enter the mean (the mean carries on
// unchanged), and a mean starts at its first defined value. A 0/0 in the
// directional indicators is therefore simply absent, and a perfectly flat
// series reads as ADX 0.
//
// Every calculation here is pure and safe on any thread; only the tool does
// I/O (the kline read).
#pragma once

#include <cstddef>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/tool.hpp"

namespace orvane::regime {

using Json = core::Json;

// Rows in time order. The OHLCV columns have one value per row; the optional
// precomputed indicator columns (ATR "ATRr_14" or "atr_14", ADX "ADX_14" or
// "adx", EMA 20 "EMA_20" or "ema_20", one-period log return "log_return_1" or
// "LOG_RETURN_1") live in `columns` under the name they came with.
struct CandleFrame {
    std::vector<double> open, high, low, close, volume;
    std::map<std::string, std::vector<double>> columns;

    std::size_t size() const { return close.size(); }
    // The first of the two names the frame carries, or null.
    const std::vector<double>* column(std::string_view name, std::string_view alternate) const;
    // Throws std::invalid_argument when a column's length differs from the
    // number of rows: a misaligned column would pair values of other bars.
    void check_shape() const;
};

// Kline rows (Binance's 12-field arrays: open time, open, high, low, close,
// volume, ...), or candle records with "open"/"high"/"low"/"close"/"volume"
// (short names "o", "h", "l", "c", "v" accepted), to a frame. Prices as
// numbers or texts; a row whose open, high, low or close is unreadable or not
// finite is dropped, an unreadable volume is left undefined.
CandleFrame frame_from_rows(const Json& rows);

enum class Regime { TREND_UP, TREND_DOWN, RANGE, HIGH_VOL };
// "trend_up", "trend_down", "range", "high_vol".
const char* to_string(Regime r);

struct RegimeSnapshot {
    Regime regime = Regime::RANGE;
    double confidence = 0;      // 0.3-0.99, 4 decimals
    double atr_percentile = 0;  // 0-100, 2 decimals
    double adx = 0;             // 2 decimals
    double hurst = 0;           // 0-1, 4 decimals
    double ema_slope_pct = 0;   // per bar, fraction of the price, 6 decimals
    std::string rationale;
};

struct RegimeThresholds {
    double adx_threshold_trend = 25.0;
    double adx_threshold_range = 20.0;
    double vol_high_percentile = 75.0;
};

// The decision ladder alone: high volatility, trend up, trend down, range
// (first match wins), then the Hurst override and the confidence clamp.
// Throws std::invalid_argument when an input is not finite: an undefined
// indicator must not slide down the ladder to a label.
RegimeSnapshot decide_regime(double atr_percentile, double adx, double ema_slope_pct, double hurst,
                             const RegimeThresholds& thresholds = {});

// Fewer than 100 rows fail ("DataFrame trop petit (<n> lignes). Minimum 100
// lignes requises.").
RegimeSnapshot classify(const CandleFrame& frame, int atr_lookback = 100,
                        double adx_threshold_trend = 25.0, double adx_threshold_range = 20.0,
                        double vol_high_percentile = 75.0, bool use_precomputed = true);

// ---- series helpers (undefined = not finite)

std::vector<double> defined_values(const std::vector<double>& xs);
std::optional<double> last_defined(const std::vector<double>& xs);

// ---- the indicators, as series of one value per row

// Span-based exponential mean (factor 2 / (span + 1)) under the rule above.
std::vector<double> ewm_mean(const std::vector<double>& values, int span);
// True range (the first row: high - low).
std::vector<double> true_range(const CandleFrame& frame);
// Exponential mean of the true range, span `period`, seeded with the first.
std::vector<double> compute_atr(const CandleFrame& frame, int period = 14);
// ADX series (undefined until the first defined DX).
std::vector<double> compute_adx(const CandleFrame& frame, int period = 14);
// EMA of the closes, span `span`.
std::vector<double> compute_ema(const CandleFrame& frame, int span = 20);

// ---- the scalar readings classify uses

// Last defined ADX of the column (when read) or of the computed series; 0.0
// when there is none.
double adx_value(const CandleFrame& frame, bool use_precomputed = true);
// (EMA_last - EMA 5 bars earlier) / (5 x last close); 0.0 with fewer than 6
// defined EMA values or a last close of 0.
double ema_slope(const CandleFrame& frame, bool use_precomputed = true);
// Rescaled-range Hurst exponent of the series itself, in [0, 1]; 0.5 with
// fewer than 50 defined values or fewer than 4 usable lags.
double hurst_exponent(const std::vector<double>& series, int max_lag = 20);
// Share of the last min(lookback, n) ATR values strictly below the current
// one, x 100; 50.0 with fewer than 2 defined values.
double atr_percentile(const CandleFrame& frame, int atr_period = 14, int lookback = 100,
                      bool use_precomputed = true);

// "<failure type>: <message>" as the records show a caught failure
// ("ValueError" for rejected input, "RuntimeError" otherwise).
std::string failure_text(const std::exception& e);

// ---- the tool

// Periods per year of a Binance interval: 8760 / hours per candle (35040 for
// "15m", 2190 for "4h", 365 for "1d"); 8760 for a text it does not know.
double periods_per_year(std::string_view interval);

// The tool's record built from already fetched klines (a sequence of rows,
// or a record holding one under "candles"): steps 1 to 7 without the fetch.
// A failing classification is thrown.
Json market_regime_record(const Json& klines, const std::string& symbol,
                          const std::string& interval);

// Fetches 200 candles through the Binance toolkit's kline source and builds
// the record. Blocking: call from a worker thread. Exchange failures (an
// interval the exchange refuses) are thrown with their message.
Json get_market_regime(const std::string& symbol = "XLMEUR", const std::string& interval = "1h");

// The `get_market_regime` tool (runs on the worker pool).
core::SdkTool get_market_regime_tool();

}  // namespace orvane::regime
