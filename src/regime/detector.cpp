/*
 * Classifies a series of OHLCV candles into one of four regimes and builds the regime record the
 * model reads. Kline rows become a CandleFrame through frame_from_rows, which drops rows without
 * readable prices. classify checks the frame, then computes the ATR percentile, ADX, EMA slope and
 * Hurst exponent and passes them to decide_regime. market_regime_record adds realized volatility,
 * an ATR stop and a one-step EWMA forecast, each in its own try block so that one failing extra
 * leaves a null or an error entry instead of losing the record. The tool reads its arguments and
 * runs the blocking fetch on the worker pool through run_sync.
 */
#include "regime/detector.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "core/numbers.hpp"
#include "core/runtime.hpp"
#include "market/binance_tools.hpp"
#include "regime/volatility.hpp"

namespace orvane::regime {
namespace {

// NaN marks an undefined value; defined() uses isfinite, so infinities count as undefined too.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The same floor is checked on the raw kline count and again after cleaning; the error texts spell
// out "100" literally, so they must change with it.
constexpr std::size_t kMinRows = 100;
// Fetching twice the floor leaves room for rows dropped during cleaning before the 100-row check
// fails.
constexpr int kToolCandles = 200;

bool defined(double v) {
    return std::isfinite(v);
}

// A candle field as a number: JSON numbers, or texts Python's float() reads.
double field_number(const Json& v) {
    // Null, booleans, arrays and objects all give NaN, and so does a text parse_number rejects.
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        if (auto n = core::parse_number(v.get<std::string>())) return *n;
    }
    return kNaN;
}

// The long name takes precedence: when it is present its value is used even if unreadable, and the
// short name is not consulted.
double object_field(const Json& row, const char* name, const char* short_name) {
    if (auto it = row.find(name); it != row.end()) return field_number(*it);
    if (auto it = row.find(short_name); it != row.end()) return field_number(*it);
    return kNaN;
}

}  // namespace

// ------------------------------------------------------------------ series

std::vector<double> defined_values(const std::vector<double>& xs) {
    // Order is kept but indices no longer line up with rows, so callers that index from the end
    // count defined values, not bars.
    std::vector<double> out;
    out.reserve(xs.size());
    for (double v : xs)
        if (defined(v)) out.push_back(v);
    return out;
}

std::optional<double> last_defined(const std::vector<double>& xs) {
    for (auto it = xs.rbegin(); it != xs.rend(); ++it)
        if (defined(*it)) return *it;
    return std::nullopt;
}

// ------------------------------------------------------------------ frame

const std::vector<double>* CandleFrame::column(std::string_view name,
                                               std::string_view alternate) const {
    // The map key is std::string, so each lookup builds a temporary string; the first name wins
    // when both exist.
    if (auto it = columns.find(std::string(name)); it != columns.end()) return &it->second;
    if (auto it = columns.find(std::string(alternate)); it != columns.end()) return &it->second;
    return nullptr;
}

void CandleFrame::check_shape() const {
    // close defines the row count; every other column is measured against it.
    const std::size_t n = close.size();
    auto check = [n](const std::vector<double>& c, const std::string& name) {
        if (c.size() != n)
            throw std::invalid_argument("DataFrame invalide: colonne " + name + " de " +
                                        std::to_string(c.size()) + " valeurs pour " +
                                        std::to_string(n) + " lignes");
    };
    check(open, "open");
    check(high, "high");
    check(low, "low");
    // An empty volume column passes, since volume is optional for the indicators.
    if (!volume.empty()) check(volume, "volume");
    for (const auto& [name, values] : columns)
        check(values, name);
}

// Anything that is not an array gives an empty frame, which classify then rejects for its size.
CandleFrame frame_from_rows(const Json& rows) {
    CandleFrame f;
    if (!rows.is_array()) return f;
    for (const auto& row : rows) {
        double o = kNaN, h = kNaN, l = kNaN, c = kNaN, v = kNaN;
        // Array rows take indices 1 to 4 as OHLC and index 5 as volume; arrays shorter than 5 and
        // other row kinds leave every price NaN and are dropped below.
        if (row.is_array() && row.size() >= 5) {
            o = field_number(row[1]);
            h = field_number(row[2]);
            l = field_number(row[3]);
            c = field_number(row[4]);
            if (row.size() >= 6) v = field_number(row[5]);
        } else if (row.is_object()) {
            o = object_field(row, "open", "o");
            h = object_field(row, "high", "h");
            l = object_field(row, "low", "l");
            c = object_field(row, "close", "c");
            v = object_field(row, "volume", "v");
        }
        // All five columns are pushed together or not at all, which keeps them aligned; only
        // volume may be NaN.
        if (!defined(o) || !defined(h) || !defined(l) || !defined(c)) continue;
        f.open.push_back(o);
        f.high.push_back(h);
        f.low.push_back(l);
        f.close.push_back(c);
        f.volume.push_back(v);
    }
    return f;
}

const char* to_string(Regime r) {
    switch (r) {
        case Regime::TREND_UP:
            return "trend_up";
        case Regime::TREND_DOWN:
            return "trend_down";
        case Regime::RANGE:
            return "range";
        case Regime::HIGH_VOL:
            return "high_vol";
    }
    // Reached only for a value outside the enum.
    return "range";
}

// ------------------------------------------------------------- indicators

std::vector<double> ewm_mean(const std::vector<double>& values, int span) {
    // Span 14 gives alpha 2/15 ≈ 0.133, span 20 gives 2/21 ≈ 0.095. Example with span 2 (alpha
    // 2/3): [NaN, 10, NaN, 13] becomes [NaN, 10, 10, 12], since 2/3·13 + 1/3·10 = 12.
    const double alpha = 2.0 / (static_cast<double>(span) + 1.0);
    std::vector<double> out(values.size(), kNaN);
    double mean = kNaN;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double x = values[i];
        if (defined(x)) mean = defined(mean) ? alpha * x + (1.0 - alpha) * mean : x;
        out[i] = mean;
    }
    return out;
}

std::vector<double> true_range(const CandleFrame& f) {
    const std::size_t n = f.size();
    std::vector<double> tr(n, kNaN);
    for (std::size_t i = 0; i < n; ++i) {
        double best = kNaN;
        // take() ignores undefined candidates, so a row whose candidates are all undefined stays
        // NaN.
        auto take = [&best](double v) {
            if (defined(v) && (!defined(best) || v > best)) best = v;
        };
        take(f.high[i] - f.low[i]);
        if (i > 0) {
            // Example: high 11, low 10, previous close 12 gives max(1, 1, 2) = 2.
            take(std::fabs(f.high[i] - f.close[i - 1]));
            take(std::fabs(f.low[i] - f.close[i - 1]));
        }
        tr[i] = best;
    }
    return tr;
}

std::vector<double> compute_atr(const CandleFrame& f, int period) {
    return ewm_mean(true_range(f), period);
}

std::vector<double> compute_ema(const CandleFrame& f, int span) {
    return ewm_mean(f.close, span);
}

std::vector<double> compute_adx(const CandleFrame& f, int period) {
    const std::size_t n = f.size();
    std::vector<double> plus_dm(n, 0.0), minus_dm(n, 0.0);
    // Row 0 has no previous bar and keeps zero moves. Example: high 105 after 103 (up 2), low 99
    // after 100 (down 1) gives +DM 2 and −DM 0.
    for (std::size_t i = 1; i < n; ++i) {
        const double up = f.high[i] - f.high[i - 1];
        const double down = f.low[i - 1] - f.low[i];
        // Comparisons with an undefined move are false: no directional move.
        if (up > down && up > 0) plus_dm[i] = up;
        if (down > up && down > 0) minus_dm[i] = down;
    }
    // ATR and both directional moves are smoothed with the same span, so the ratios below compare
    // like with like.
    const auto atr = compute_atr(f, period);
    const auto sm_plus = ewm_mean(plus_dm, period);
    const auto sm_minus = ewm_mean(minus_dm, period);
    std::vector<double> dx(n, kNaN);
    for (std::size_t i = 0; i < n; ++i) {
        // An ATR of 0 makes both indicators 0/0: undefined, left out.
        if (!(atr[i] > 0)) continue;
        const double plus_di = 100.0 * sm_plus[i] / atr[i];
        const double minus_di = 100.0 * sm_minus[i] / atr[i];
        const double sum = plus_di + minus_di;
        // A zero or undefined sum leaves DX as NaN, and the final mean carries its previous value
        // over that row.
        if (!(sum != 0) || !defined(sum)) continue;
        dx[i] = 100.0 * std::fabs(plus_di - minus_di) / sum;
    }
    return ewm_mean(dx, period);
}

double adx_value(const CandleFrame& f, bool use_precomputed) {
    if (use_precomputed)
        if (const auto* c = f.column("ADX_14", "adx")) return last_defined(*c).value_or(0.0);
    return last_defined(compute_adx(f, 14)).value_or(0.0);
}

double ema_slope(const CandleFrame& f, bool use_precomputed) {
    const std::vector<double>* column = use_precomputed ? f.column("EMA_20", "ema_20") : nullptr;
    // Example: last EMA 1.010, EMA five defined values earlier 1.000, last close 1.0 gives 0.010 /
    // 5 = 0.002, a 0.2 % rise per bar.
    const auto ema = defined_values(column ? *column : compute_ema(f, 20));
    if (ema.size() < 6) return 0.0;
    const auto last_close = last_defined(f.close);
    if (!last_close || *last_close == 0) return 0.0;
    return (ema.back() - ema[ema.size() - 6]) / (5.0 * *last_close);
}

double hurst_exponent(const std::vector<double>& series, int max_lag) {
    const auto x = defined_values(series);
    const std::size_t n = x.size();
    if (n < 50) return 0.5;
    // The lag loop excludes `top` itself: with max_lag 20 and at least 80 values it tries lags 2
    // to 19; with 50 values top is 12, so lags 2 to 11.
    const std::size_t top =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(max_lag, 0)), n / 4);
    std::vector<double> log_lags, log_rs;
    for (std::size_t lag = 2; lag < top; ++lag) {
        // Chunks do not overlap, and the remainder after the last whole chunk is ignored.
        const std::size_t chunks = n / lag;
        double rs_sum = 0;
        std::size_t kept = 0;
        for (std::size_t c = 0; c < chunks; ++c) {
            const double* chunk = x.data() + c * lag;
            double mean = 0;
            for (std::size_t i = 0; i < lag; ++i)
                mean += chunk[i];
            mean /= static_cast<double>(lag);
            // lo and hi start from the first cumulative deviation, so the range R covers only
            // positions reached inside the chunk.
            double running = 0, lo = 0, hi = 0, squares = 0;
            for (std::size_t i = 0; i < lag; ++i) {
                const double d = chunk[i] - mean;
                running += d;
                if (i == 0 || running < lo) lo = running;
                if (i == 0 || running > hi) hi = running;
                squares += d * d;
            }
            const double r = hi - lo;
            // Sample deviation with lag − 1; lag starts at 2, so the divisor is never zero.
            const double s = std::sqrt(squares / static_cast<double>(lag - 1));
            // Flat chunks give R or S of 0 and are left out rather than producing log(0).
            if (r > 0 && s > 0) {
                rs_sum += r / s;
                ++kept;
            }
        }
        // A lag whose chunks were all flat adds no point; fewer than 4 points returns 0.5 below.
        if (kept == 0) continue;
        log_lags.push_back(std::log(static_cast<double>(lag)));
        log_rs.push_back(std::log(rs_sum / static_cast<double>(kept)));
    }
    if (log_lags.size() < 4) return 0.5;
    // Least-squares slope of ln(R/S) against ln(lag).
    const double m = static_cast<double>(log_lags.size());
    double mx = 0, my = 0;
    for (std::size_t i = 0; i < log_lags.size(); ++i) {
        mx += log_lags[i];
        my += log_rs[i];
    }
    mx /= m;
    my /= m;
    double sxy = 0, sxx = 0;
    for (std::size_t i = 0; i < log_lags.size(); ++i) {
        sxy += (log_lags[i] - mx) * (log_rs[i] - my);
        sxx += (log_lags[i] - mx) * (log_lags[i] - mx);
    }
    const double slope = sxy / sxx;
    // Distinct lags make sxx positive once 4 points exist; the check still maps any non-finite
    // slope to 0.5.
    if (!defined(slope)) return 0.5;
    return std::clamp(slope, 0.0, 1.0);
}

double atr_percentile(const CandleFrame& f, int atr_period, int lookback, bool use_precomputed) {
    const std::vector<double>* column = use_precomputed ? f.column("ATRr_14", "atr_14") : nullptr;
    const auto atr = defined_values(column ? *column : compute_atr(f, atr_period));
    if (atr.size() < 2) return 50.0;
    const double current = atr.back();
    const std::size_t window =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(lookback, 1)), atr.size());
    std::size_t below = 0;
    // The current value lies in the window and is never below itself, so with window 100 the
    // result tops out at 99.0; 37 lower values give 37.0.
    for (std::size_t i = atr.size() - window; i < atr.size(); ++i)
        if (atr[i] < current) ++below;
    return static_cast<double>(below) / static_cast<double>(window) * 100.0;
}

// ------------------------------------------------------------ the ladder

RegimeSnapshot decide_regime(double pct, double adx, double slope, double hurst,
                             const RegimeThresholds& t) {
    // Each input is checked by name so the error message names the indicator that was not finite.
    for (const auto& [name, v] : {std::pair{"atr_percentile", pct}, std::pair{"adx", adx},
                                  std::pair{"ema_slope_pct", slope}, std::pair{"hurst", hurst}})
        if (!defined(v))
            throw std::invalid_argument(std::string("Indicateur non fini: ") + name + "=" +
                                        core::py_repr(v));
    using core::fixed;
    RegimeSnapshot s;
    double confidence = 0;
    // High volatility wins only while ADX is below the range threshold; a volatile strong trend
    // goes to the trend branch. Example: percentile 90 over 75 gives 0.5 + 15/50 = 0.8; the 0.9
    // cap is reached at 95.
    if (pct > t.vol_high_percentile && adx < t.adx_threshold_range) {
        s.regime = Regime::HIGH_VOL;
        confidence = std::min(0.9, 0.5 + (pct - t.vol_high_percentile) / 50.0);
        s.rationale = "ATR percentile " + fixed(pct, 0) + " > " + fixed(t.vol_high_percentile, 0) +
                      " + ADX " + fixed(adx, 1) + " < " + fixed(t.adx_threshold_range, 0) +
                      " \u2192 HIGH_VOL";
    } else if (adx > t.adx_threshold_trend && slope != 0) {
        const bool up = slope > 0;
        s.regime = up ? Regime::TREND_UP : Regime::TREND_DOWN;
        // Example: ADX 35 gives 0.5 + 10/40 = 0.75; the 0.95 cap is reached at ADX 43.
        confidence = std::min(0.95, 0.5 + (adx - t.adx_threshold_trend) / 40.0);
        s.rationale = "ADX " + fixed(adx, 1) + " > " + fixed(t.adx_threshold_trend, 0) +
                      " + EMA slope " + (up ? "positive" : "negative") + " (" +
                      fixed(slope * 100.0, 4) + "%) \u2192 " + (up ? "TREND_UP" : "TREND_DOWN");
    } else {
        s.regime = Regime::RANGE;
        // Example: ADX 15 gives 0.4 + 10/40 = 0.65. An ADX above 25 with zero slope goes negative
        // (ADX 30 gives 0.275) and is lifted to 0.3 by the clamp below.
        confidence = std::min(0.9, 0.4 + (t.adx_threshold_trend - std::max(adx, 0.0)) / 40.0);
        s.rationale = "ADX " + fixed(adx, 1) + " < " + fixed(t.adx_threshold_trend, 0) +
                      " (ou direction indeterminee) \u2192 RANGE";
    }

    // Only RANGE is relabelled, and only with a nonzero slope; confidence is raised to at least
    // 0.6.
    if (hurst > 0.6 && s.regime == Regime::RANGE) {
        if (slope != 0) {
            const bool up = slope > 0;
            s.regime = up ? Regime::TREND_UP : Regime::TREND_DOWN;
            confidence = std::max(confidence, 0.6);
            s.rationale += "; Hurst " + fixed(hurst, 3) + ">0.6 confirme persistance \u2192 " +
                           (up ? "TREND_UP" : "TREND_DOWN");
        }
    } else if (hurst < 0.4 && s.regime != Regime::HIGH_VOL) {
        confidence = std::max(confidence, 0.55);
        s.rationale += "; Hurst " + fixed(hurst, 3) + "<0.4 suggere mean-reversion";
    }

    // The clamp keeps every confidence within 0.3 to 0.99 whatever the branches produced.
    s.confidence = core::py_round(std::clamp(confidence, 0.3, 0.99), 4);
    s.atr_percentile = core::py_round(pct, 2);
    s.adx = core::py_round(adx, 2);
    s.hurst = core::py_round(hurst, 4);
    s.ema_slope_pct = core::py_round(slope, 6);
    return s;
}

RegimeSnapshot classify(const CandleFrame& frame, int atr_lookback, double adx_threshold_trend,
                        double adx_threshold_range, double vol_high_percentile,
                        bool use_precomputed) {
    // The shape check runs before the size check, so a misaligned frame reports the column error
    // even when it is also short.
    frame.check_shape();
    if (frame.size() < kMinRows)
        throw std::invalid_argument("DataFrame trop petit (" + std::to_string(frame.size()) +
                                    " lignes). Minimum 100 lignes requises.");
    const double pct = atr_percentile(frame, 14, atr_lookback, use_precomputed);
    const double adx = adx_value(frame, use_precomputed);
    const double slope = ema_slope(frame, use_precomputed);
    // Hurst has no precomputed column and always runs on the raw closes with max lag 20.
    const double hurst = hurst_exponent(frame.close, 20);
    return decide_regime(pct, adx, slope, hurst,
                         {adx_threshold_trend, adx_threshold_range, vol_high_percentile});
}

std::string failure_text(const std::exception& e) {
    // std::out_of_range and other logic errors are not among these types, so they are labelled
    // RuntimeError.
    const bool rejected_input = dynamic_cast<const std::invalid_argument*>(&e) != nullptr ||
                                dynamic_cast<const std::domain_error*>(&e) != nullptr;
    return std::string(rejected_input ? "ValueError" : "RuntimeError") + ": " + e.what();
}

// ------------------------------------------------------------------ tool

double periods_per_year(std::string_view interval) {
    static const std::pair<const char*, double> kHours[] = {
        {"1s", 1.0 / 3600}, {"1m", 1.0 / 60}, {"3m", 3.0 / 60}, {"5m", 5.0 / 60},
        {"15m", 0.25},      {"30m", 0.5},     {"1h", 1},        {"2h", 2},
        {"4h", 4},          {"6h", 6},        {"8h", 8},        {"12h", 12},
        {"1d", 24},         {"3d", 72},       {"1w", 168},      {"1M", 730},
    };
    for (const auto& [name, hours] : kHours)
        if (interval == name) return 8760.0 / hours;
    return 8760.0;
}

Json market_regime_record(const Json& klines, const std::string& symbol,
                          const std::string& interval) {
    const Json* rows = &klines;
    // A record without "candles" is used as it stands and counts 0 rows unless it is itself an
    // array.
    if (klines.is_object() && klines.contains("candles")) rows = &klines["candles"];
    const std::size_t fetched = rows->is_array() ? rows->size() : 0;
    if (fetched < kMinRows)
        return Json{{"error", "Pas assez de donnees pour " + symbol + " (" + interval +
                                  ") : " + std::to_string(fetched) + " bougies (min 100)"}};
    const CandleFrame frame = frame_from_rows(*rows);
    if (frame.size() < kMinRows)
        return Json{{"error", "Apres nettoyage, " + std::to_string(frame.size()) +
                                  " bougies valides (min 100)"}};

    // classify is not wrapped, so its invalid_argument reaches the caller.
    const RegimeSnapshot snap = classify(frame);

    // Stays null when the volatility call throws or yields no defined value.
    Json realized = nullptr;
    try {
        const auto series =
            realized_vol(frame, VolModel::CLOSE_TO_CLOSE, 20, periods_per_year(interval));
        if (auto last = last_defined(series)) realized = core::py_round(*last, 6);
    } catch (const std::exception&) {
    }

    // Safe: the frame holds at least 100 rows here.
    const double last_price = frame.close.back();
    Json stop = nullptr, stop_pct = nullptr;
    try {
        const double distance = atr_dynamic_stop(frame, snap.regime);
        stop = distance;
        // Example: a distance of 0.005 at a last price of 0.25 gives 2.0; a zero on either side
        // leaves the percentage null.
        if (distance != 0 && last_price != 0)
            stop_pct = core::py_round(distance / last_price * 100.0, 4);
    } catch (const std::exception&) {
    }

    Json forecast;
    try {
        // Unlike the two extras above, a failing forecast is reported as an error entry rather
        // than null.
        forecast = forecast_vol(std::nullopt, VolModel::EWMA, 1, 0.94, &frame).to_json();
    } catch (const std::exception& e) {
        forecast = Json{{"error", failure_text(e)}};
    }

    Json out = Json::object();
    // The fields are rounded again to 4 decimals, so an EMA slope held with 6 decimals, such as
    // 0.000123, reads 0.0001 in the record.
    out["symbol"] = symbol;
    out["interval"] = interval;
    out["regime"] = to_string(snap.regime);
    out["confidence"] = core::py_round(snap.confidence, 4);
    out["hurst_exponent"] = core::py_round(snap.hurst, 4);
    out["atr_percentile"] = core::py_round(snap.atr_percentile, 4);
    out["adx"] = core::py_round(snap.adx, 4);
    out["ema_slope_pct"] = core::py_round(snap.ema_slope_pct, 4);
    out["realized_vol_annual"] = realized;
    out["atr_dynamic_stop_price"] = stop;
    out["atr_dynamic_stop_pct"] = stop_pct;
    out["vol_forecast_1"] = std::move(forecast);
    out["last_price"] = last_price;
    out["rationale"] = snap.rationale;
    return out;
}

Json get_market_regime(const std::string& symbol, const std::string& interval) {
    const Json klines = market::binance_tools::get_klines_cached(symbol, interval, kToolCandles);
    return market_regime_record(klines, symbol, interval);
}

namespace {

std::string text_param(const Json& args, const char* key, const char* fallback) {
    if (!args.is_object()) return fallback;
    const auto it = args.find(key);
    if (it == args.end() || it->is_null()) return fallback;
    // Non-string values become their JSON text (15 becomes "15"); null, missing or empty values
    // take the fallback.
    std::string v = it->is_string() ? it->get<std::string>() : it->dump();
    return v.empty() ? std::string(fallback) : v;
}

core::Task<Json> run_market_regime_tool(Json args) {
    const std::string symbol = text_param(args, "symbol", "XLMEUR");
    const std::string interval = text_param(args, "interval", "1h");
    // symbol and interval are copied into the lambda, and the blocking kline fetch runs off the
    // event loop.
    auto work = core::run_sync([symbol, interval] { return get_market_regime(symbol, interval); });
    Json record = co_await std::move(work);
    // json_safe runs on the record before it is wrapped as the tool result.
    co_return core::mcp_result(core::json_safe(record));
}

}  // namespace

core::SdkTool get_market_regime_tool() {
    // Both properties are optional strings; text_param supplies XLMEUR and 1h when they are
    // absent.
    Json props = Json::object();
    props["symbol"] = core::schema_prop("string", "Symbole (defaut XLMEUR)");
    props["interval"] = core::schema_prop("string", "Timeframe (defaut 1h)");
    return core::tool(
        "get_market_regime",
        "Classification du regime de marche (TREND_UP/TREND_DOWN/RANGE/HIGH_VOL) base sur ATR "
        "percentile + ADX + EMA slope + Hurst exponent. Inclut volatilite realisee 20 periodes + "
        "ATR dynamique ajuste au regime (multiplicateur 0.8x trend, 1.0x range, 1.5x high_vol). "
        "Read-only, idempotent. Utile AVANT decision BUY/SELL pour calibrer conviction et taille "
        "de position.",
        core::object_schema(std::move(props)),
        [](Json args) { return run_market_regime_tool(std::move(args)); });
}

}  // namespace orvane::regime
