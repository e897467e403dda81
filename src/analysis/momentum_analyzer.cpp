/*
 * Computes momentum and rebound statistics for XLMEUR and renders them as the French text block.
 * Candles come from the toolkit's cached klines. get_timeframe_direction feeds closes to
 * timeframe_of_closes, which scores EMA20 against EMA50, price, RSI, MACD and a three-candle
 * change, and momentum_of merges up to three such records into one alignment. bounces_of scans a
 * close series for closes under a trailing lower band and measures what followed. full_analysis
 * gathers the three parts, each null on failure, and format_text renders whatever is present, so
 * format_for_claude needs no prior call.
 */
#include "analysis/momentum_analyzer.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "core/logging.hpp"
#include "core/numbers.hpp"
#include "core/time.hpp"
#include "market/binance_tools.hpp"
#include "market/indicators.hpp"

namespace orvane::analysis::momentum_analyzer {

using core::py_round;
using price_history::Candle;

namespace {

// The logger is created on first use. A function-local static is initialised only once, even when
// several threads make the first call together.
std::shared_ptr<spdlog::logger> log() {
    static const auto logger = core::get_logger("xlm.analysis");
    return logger;
}

// Population bands of closes[from, from + n).
Bands bands_of(const std::vector<double>& closes, std::size_t from, std::size_t n,
               double std_mult) {
    // Default Bands are all zeros, which is what an empty window returns.
    Bands b;
    if (n == 0) return b;
    // These are population statistics: the squared deviations are divided by n, not n - 1.
    // Example: closes 1, 2, 3 give mean 2, variance 2/3 and deviation about 0.816, so with
    // std_mult 2 the bands are about 0.367 and 3.633.
    const double mean = core::sum_range(closes, from, from + n) / static_cast<double>(n);
    double var = 0;
    for (std::size_t i = from; i < from + n; ++i) var += (closes[i] - mean) * (closes[i] - mean);
    var /= static_cast<double>(n);
    b.middle = mean;
    b.std_dev = std::sqrt(var);
    b.upper = mean + std_mult * b.std_dev;
    b.lower = mean - std_mult * b.std_dev;
    return b;
}

// Empty input yields 0 rather than dividing by zero.
double mean_of(const std::vector<double>& xs) {
    return xs.empty() ? 0.0 : core::sum_range(xs, 0, xs.size()) / static_cast<double>(xs.size());
}

// Pads on the right only; text already at or past the width is returned whole, never cut.
std::string padded(std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

// A missing key, a non-object record or a non-numeric value all give the fallback, so a partial
// record still renders.
double num(const Json& j, const char* key, double fallback = 0.0) {
    if (!j.is_object()) return fallback;
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return fallback;
    return it->get<double>();
}

// Strings come back bare and any other value is rendered with py_str; a missing key or a
// non-object gives an empty string.
std::string text(const Json& j, const char* key) {
    if (!j.is_object()) return "";
    const auto it = j.find(key);
    if (it == j.end()) return "";
    return it->is_string() ? it->get<std::string>() : core::py_str(*it);
}

// A number as Python's str() prints it (whole numbers stay whole).
std::string py_number(const Json& j, const char* key) {
    // A missing key gives "0".
    if (!j.is_object() || !j.contains(key)) return "0";
    return core::py_str(j.at(key));
}

// Each pair is the name used as the key in the momentum record and the kline interval requested
// for it.
constexpr std::pair<const char*, const char*> kTimeframes[] = {
    {"15min", "15m"}, {"1h", "1h"}, {"4h", "4h"}};
// These are the numbers of candles after a bounce over which the rebound is measured. The keys
// "4h", "8h" and "12h" come from these counts, whatever the candle interval is.
constexpr int kHorizons[] = {4, 8, 12};

}  // namespace

// ------------------------------------------------------------ indicators

double calc_ema(const std::vector<double>& values, int period) {
    if (values.empty()) return 0.0;
    // A non-positive period or too few values falls back to the last value, so a price-like number
    // comes back whenever there is at least one value.
    if (period <= 0 || values.size() < static_cast<std::size_t>(period)) return values.back();
    const auto p = static_cast<std::size_t>(period);
    // Example: period 3 over 1, 2, 3, 4, 5 gives k = 0.5 and a seed of mean(1, 2, 3) = 2. Then 4
    // moves the EMA to 3 and 5 moves it to 4.
    const double k = 2.0 / (period + 1);
    double ema = core::sum_range(values, 0, p) / period;
    for (std::size_t i = p; i < values.size(); ++i) ema = values[i] * k + ema * (1 - k);
    return ema;
}

double calc_rsi(const std::vector<double>& closes, int period) {
    // Delegates to the toolkit, so both use the same RSI rule and rounding.
    return market::binance_tools::calc_rsi(closes, period);
}

double calc_macd(const std::vector<double>& closes) {
    // Below 26 closes the slow EMA would fall back to the last close, so the line is reported as 0
    // instead.
    if (closes.size() < 26) return 0.0;
    return calc_ema(closes, 12) - calc_ema(closes, 26);
}

Bands calc_bollinger(const std::vector<double>& closes, int period, double std_mult) {
    // The window length is the period clamped to [0, size]. A negative period gives an empty
    // window and zero bands, and a period longer than the series uses every close.
    const std::size_t n = std::min(closes.size(), static_cast<std::size_t>(std::max(period, 0)));
    return bands_of(closes, closes.size() - n, n, std_mult);
}

// ------------------------------------------------------------ timeframes

Json timeframe_of_closes(const std::vector<double>& closes) {
    // 26 closes is the shortest series for which the MACD term is computed rather than 0.
    if (closes.size() < 26) return nullptr;
    const double price = closes.back();
    const double ema20 = calc_ema(closes, 20);
    // Below 50 closes there is no EMA50: it stands at the EMA20, so the trend
    // term counts as bearish rather than inventing a crossing.
    const double ema50 = closes.size() >= 50 ? calc_ema(closes, 50) : ema20;
    const double rsi = calc_rsi(closes);
    const double macd = calc_macd(closes);

    // Score terms: trend ±3, price against EMA20 ±2, RSI ±2 or ±1, MACD ±2 and change ±1 or 0.
    // Example: EMA20 above EMA50 (+3), price below EMA20 (-2), RSI 55 (+1), MACD positive (+2) and
    // change +0.2% (0) give 4, so the direction is UP.
    int score = ema20 > ema50 ? 3 : -3;
    score += price > ema20 ? 2 : -2;
    // Only RSI above 60 or below 40 reaches ±2. Exactly 60 counts +1, while 50 and exactly 40
    // count -1.
    if (rsi > 60) score += 2;
    else if (rsi < 40) score -= 2;
    else if (rsi > 50) score += 1;
    else score -= 1;
    score += macd > 0 ? 2 : -2;
    if (closes.size() >= 4) {
        // This is the close three candles before the last; a non-positive one skips the term
        // rather than dividing by it. Example: 0.1000 then and 0.1006 now is +0.6%, worth +1.
        const double back = closes[closes.size() - 4];
        if (back > 0) {
            const double change = (price - back) / back * 100.0;
            if (change > 0.5) score += 1;
            else if (change < -0.5) score -= 1;
        }
    }
    // Keeps the score within -10 to 10; a score of exactly 0 reads NEUTRAL.
    score = std::clamp(score, -10, 10);

    Json tf = Json::object();
    tf["direction"] = score > 0 ? "UP" : score < 0 ? "DOWN" : "NEUTRAL";
    tf["score"] = score;
    tf["price"] = price;
    // Only the EMAs and the MACD are rounded here; the RSI already carries 2 decimals and the
    // price is kept as fetched.
    tf["ema20"] = py_round(ema20, 6);
    tf["ema50"] = py_round(ema50, 6);
    tf["rsi"] = rsi;
    tf["macd"] = py_round(macd, 8);
    return tf;
}

Json get_timeframe_direction(const std::string& interval, int limit) {
    try {
        // The default limit of 50 makes the EMA50 term real when all 50 candles come back; fewer
        // than 26 candles give null.
        const Json rows = market::binance_tools::get_klines_cached(kSymbol, interval, limit);
        return timeframe_of_closes(price_history::closes_of(price_history::candles_from_rows(rows)));
    } catch (const std::exception& e) {
        log()->debug("Momentum {} indisponible: {}", interval, e.what());
        return nullptr;
    }
}

Json momentum_of(const Json& timeframes) {
    // A non-object or empty input gives null, which is how multi_timeframe_momentum reports that
    // every timeframe failed.
    if (!timeframes.is_object() || timeframes.empty()) return nullptr;
    int up = 0, down = 0;
    for (const auto& [_, tf] : timeframes.items()) {
        const std::string dir = text(tf, "direction");
        if (dir == "UP") ++up;
        if (dir == "DOWN") ++down;
    }
    const int n = static_cast<int>(timeframes.size());
    std::string alignment = "MIXED", signal = "HOLD";
    int strength = 3;
    // Unanimity is measured against the timeframes present, so a single UP timeframe on its own is
    // FULL_BULLISH. With all three present, two agreeing give MOSTLY. NEUTRAL timeframes count for
    // neither side.
    if (up == n) {
        alignment = "FULL_BULLISH", signal = "BUY", strength = 10;
    } else if (down == n) {
        alignment = "FULL_BEARISH", signal = "SELL", strength = 10;
    } else if (up >= 2) {
        alignment = "MOSTLY_BULLISH", signal = "BUY", strength = 7;
    } else if (down >= 2) {
        alignment = "MOSTLY_BEARISH", signal = "SELL", strength = 7;
    }
    // A missing timeframe contributes 0 to the weighted sum.
    const auto score_of = [&](const char* name) {
        return timeframes.contains(name) ? num(timeframes[name], "score") : 0.0;
    };
    // The weights 0.5, 0.3 and 0.2 favour the longer timeframes. Example: 4h score 6, 1h score 4
    // and 15min score -2 give 3 + 1.2 - 0.4 = 3.8.
    const double combined = 0.5 * score_of("4h") + 0.3 * score_of("1h") + 0.2 * score_of("15min");

    Json m = Json::object();
    m["timeframes"] = timeframes;
    m["alignment"] = alignment;
    m["signal"] = signal;
    m["strength"] = strength;
    m["combined_score"] = py_round(combined, 2);
    m["up_count"] = up;
    m["down_count"] = down;
    return m;
}

Json multi_timeframe_momentum() {
    Json timeframes = Json::object();
    // Timeframes are fetched one after another. A null one (failed or too short) is left out of
    // the object rather than stored as null.
    for (const auto& [name, interval] : kTimeframes) {
        Json tf = get_timeframe_direction(interval);
        if (!tf.is_null()) timeframes[name] = std::move(tf);
    }
    return momentum_of(timeframes);
}

// ------------------------------------------------------------ rebounds

Json bounces_of(const std::vector<Candle>& candles, const std::string& interval,
                double pct_b_threshold) {
    // Closes keep candle order, oldest first, so candles[i] and closes[i] describe the same
    // candle.
    const auto closes = price_history::closes_of(candles);
    const std::size_t n = closes.size();
    if (n < 30) return nullptr;
    const std::size_t last = n - 1;

    std::vector<Json> bounces;
    std::vector<double> max_rebounds, close_4, pct_bs;
    std::map<int, std::vector<double>> by_horizon;
    // The loop starts at 20 so each candle has a full 20-close window before it; the candle itself
    // is not part of its own band.
    for (std::size_t i = 20; i < n; ++i) {
        // The band the candle closed against: the 20 closes before it.
        const Bands b = bands_of(closes, i - 20, 20, 2.0);
        // A flat window has zero width and no defined %B, so it is skipped.
        if (b.width() == 0) continue;
        // %B places the close within the band: 0 at the lower band, 1 at the upper. Example: lower
        // 0.30, upper 0.34 and close 0.302 give 0.05, under the default 0.1. A close below the
        // band gives a negative %B and also counts.
        const double pct_b = (closes[i] - b.lower) / b.width();
        // The test is written negated so that a NaN %B is rejected as well.
        if (!(pct_b < pct_b_threshold)) continue;
        const double entry = closes[i];
        if (!(entry > 0)) continue;

        Json rebounds = Json::object();
        std::optional<double> highest;
        for (int h : kHorizons) {
            // The horizon is cut at the last candle. When the bounce is the last candle itself, no
            // horizon remains and each one is skipped.
            const std::size_t end = std::min(i + static_cast<std::size_t>(h), last);
            if (end <= i) continue;
            // Takes the highest close over the candles strictly after the entry, up to end
            // inclusive.
            const double mx = *std::max_element(closes.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                                closes.begin() + static_cast<std::ptrdiff_t>(end) + 1);
            const double rebound = (mx - entry) / entry * 100.0;
            rebounds[std::to_string(h) + "h"] = py_round(rebound, 2);
            by_horizon[h].push_back(rebound);
            // This is a running maximum across horizons. Since the windows grow, it ends as the
            // highest close of up to 12 candles after entry.
            highest = highest ? std::max(*highest, mx) : mx;
        }
        // With no horizon measured (a bounce on the last candle), the maximum rebound is 0.
        const double max_rebound = highest ? (*highest - entry) / entry * 100.0 : 0.0;
        // Uses the close four candles later, or the last close when fewer remain. On the last
        // candle this is the entry itself, giving 0.
        const double after_4 = closes[std::min(i + 4, last)];
        const double pnl_4 = (after_4 - entry) / entry * 100.0;

        Json bounce = Json::object();
        bounce["index"] = i;
        bounce["time"] = core::format_local(core::from_epoch_ms(candles[i].ts), "%m-%d %H:%M");
        bounce["price"] = entry;
        bounce["pct_b"] = py_round(pct_b, 3);
        bounce["max_rebound_pct"] = py_round(max_rebound, 2);
        bounce["close_4h_pnl_pct"] = py_round(pnl_4, 2);
        bounce["rebounds"] = std::move(rebounds);
        bounces.push_back(std::move(bounce));
        max_rebounds.push_back(max_rebound);
        close_4.push_back(pnl_4);
        pct_bs.push_back(pct_b);
    }
    if (bounces.empty()) return nullptr;

    // A bounce counts as a win when its maximum rebound exceeds 0.5%.
    const auto wins = std::count_if(max_rebounds.begin(), max_rebounds.end(),
                                    [](double r) { return r > 0.5; });
    Json horizons = Json::object();
    for (int h : kHorizons)
        if (auto it = by_horizon.find(h); it != by_horizon.end() && !it->second.empty())
            horizons[std::to_string(h) + "h"] = py_round(mean_of(it->second), 2);
    Json last5 = Json::array();
    // Keeps only the five most recent bounces, oldest of them first.
    for (std::size_t k = bounces.size() > 5 ? bounces.size() - 5 : 0; k < bounces.size(); ++k)
        last5.push_back(bounces[k]);

    Json s = Json::object();
    s["interval"] = interval;
    s["threshold"] = pct_b_threshold;
    s["total_bounces"] = bounces.size();
    s["avg_rebound_pct"] = py_round(mean_of(max_rebounds), 2);
    s["avg_close_4h_pnl_pct"] = py_round(mean_of(close_4), 2);
    // bounces is non-empty here, so the divisor is at least 1.
    s["win_rate_pct"] =
        py_round(static_cast<double>(wins) / static_cast<double>(bounces.size()) * 100.0, 1);
    s["avg_pct_b_at_entry"] = py_round(mean_of(pct_bs), 3);
    s["avg_rebounds_by_horizon"] = std::move(horizons);
    s["last_5_bounces"] = std::move(last5);
    return s;
}

Json detect_bollinger_bounces(const std::string& interval, int lookback, double pct_b_threshold) {
    try {
        // lookback is the number of candles requested; fewer than 30 returned gives null.
        const Json rows = market::binance_tools::get_klines_cached(kSymbol, interval, lookback);
        return bounces_of(price_history::candles_from_rows(rows), interval, pct_b_threshold);
    } catch (const std::exception& e) {
        log()->debug("Rebonds Bollinger {} indisponibles: {}", interval, e.what());
        return nullptr;
    }
}

// ------------------------------------------------------------ together

Json full_analysis() {
    Json a = Json::object();
    a["momentum"] = multi_timeframe_momentum();
    // Requests 500 hourly and 200 four-hour candles, with %B under 0.1.
    a["bollinger_bounces_1h"] = detect_bollinger_bounces("1h", 500, 0.1);
    a["bollinger_bounces_4h"] = detect_bollinger_bounces("4h", 200, 0.1);
    return a;
}

std::string format_text(const Json& analysis) {
    std::vector<std::string> lines;
    const Json empty = Json::object();
    // A missing momentum entry is replaced by an empty object, so its section is simply skipped.
    const Json& momentum =
        analysis.is_object() && analysis.contains("momentum") ? analysis["momentum"] : empty;
    if (momentum.is_object() && !momentum.empty()) {
        lines.emplace_back("\n--- MULTI-TIMEFRAME MOMENTUM ---");
        lines.push_back("  Alignement: " + text(momentum, "alignment") +
                        " | Signal: " + text(momentum, "signal") +
                        " | Force: " + py_number(momentum, "strength") + "/10 | Score combine: " +
                        core::signed_fixed(num(momentum, "combined_score"), 1));
        if (momentum.contains("timeframes") && momentum["timeframes"].is_object()) {
            for (const auto& [name, tf] : momentum["timeframes"].items()) {
                const std::string dir = text(tf, "direction");
                const char* arrow = dir == "UP" ? "^" : dir == "DOWN" ? "v" : "=";
                // The score is truncated to an integer and gets an explicit plus sign when
                // non-negative, e.g. "score=+4". A missing RSI shows as 50.
                const auto score = static_cast<long long>(num(tf, "score"));
                lines.push_back("    " + padded(name, 5) + ": " + padded(dir, 7) + " " + arrow +
                                " | score=" + (score >= 0 ? "+" : "") + std::to_string(score) +
                                " | RSI=" + core::fixed(num(tf, "rsi", 50.0), 0) + " | EMA20=" +
                                (num(tf, "ema20") > num(tf, "ema50") ? ">" : "<") +
                                "EMA50 | MACD=" + core::signed_fixed(num(tf, "macd"), 6));
            }
        }
    }
    // The two bounce sections come in fixed order, 1h then 4h; a null or empty entry is skipped.
    for (const auto& [label, key] : {std::pair{"1h", "bollinger_bounces_1h"},
                                     std::pair{"4h", "bollinger_bounces_4h"}}) {
        if (!analysis.is_object() || !analysis.contains(key)) continue;
        const Json& b = analysis[key];
        if (!b.is_object() || b.empty()) continue;
        lines.push_back(std::string("\n--- HISTORIQUE REBONDS BOLLINGER ") + label + " (%B < " +
                        py_number(b, "threshold") + ") ---");
        lines.push_back("  " + py_number(b, "total_bounces") +
                        " occurrences | Win rate: " + py_number(b, "win_rate_pct") +
                        "% | Rebond moyen: +" + py_number(b, "avg_rebound_pct") + "%");
        if (b.contains("avg_rebounds_by_horizon") && b["avg_rebounds_by_horizon"].is_object() &&
            !b["avg_rebounds_by_horizon"].empty()) {
            std::string line = "  Rebond moyen par horizon: ";
            bool first = true;
            for (const auto& [h, v] : b["avg_rebounds_by_horizon"].items()) {
                if (!first) line += " | ";
                first = false;
                line += h + ": +" + core::py_str(v) + "%";
            }
            lines.push_back(std::move(line));
        }
        lines.push_back("  Close apres 4 bougies: " +
                        core::signed_fixed(num(b, "avg_close_4h_pnl_pct"), 2) + "% en moyenne");
        lines.emplace_back("  5 derniers rebonds:");
        if (b.contains("last_5_bounces") && b["last_5_bounces"].is_array()) {
            for (const Json& x : b["last_5_bounces"])
                lines.push_back("    " + text(x, "time") +
                                " | prix=" + core::fixed(num(x, "price"), 4) +
                                " | %B=" + core::fixed(num(x, "pct_b"), 3) + " | rebond max: +" +
                                core::fixed(num(x, "max_rebound_pct"), 2) + "%");
        }
    }
    // Lines are joined by single newlines. Each section header begins with its own newline, so a
    // blank line separates sections, and with no section at all the result is empty.
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += "\n";
        out += lines[i];
    }
    return out;
}

// Fetches and renders in one call, paying the full cost of full_analysis each time.
std::string format_for_claude() {
    return format_text(full_analysis());
}

}  // namespace orvane::analysis::momentum_analyzer
