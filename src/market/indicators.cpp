/*
 * Computes RSI, EMA, MACD, Bollinger bands and support/resistance levels from a series of closes.
 * Each function first drops non-finite values through finite_only and rounds its outputs with
 * py_round. EMA and MACD share ema_path, which gives the EMA after every prefix in one pass, so
 * MACD can read the fast and slow EMA of any prefix without recomputing it. The Macd, Bollinger
 * and SupportResistance structs carry the results and write them as JSON objects, with missing
 * levels written as null through opt_json. No state is kept between calls.
 */
#include "market/indicators.hpp"

#include <algorithm>
#include <cmath>

#include "core/numbers.hpp"

namespace orvane::market::binance_tools {
namespace {

using core::py_round;
using core::sum_range;

// Keeps the finite values in their order, so {1, NaN, 3, inf} becomes {1, 3}; every index below
// refers to this filtered series, not the raw one.
std::vector<double> finite_only(const std::vector<double>& xs) {
    std::vector<double> out;
    out.reserve(xs.size());
    for (double x : xs)
        if (std::isfinite(x)) out.push_back(x);
    return out;
}

// An empty optional becomes JSON null rather than 0, so a missing level stays distinct from a real
// price while the key is still present.
Json opt_json(const std::optional<double>& v) {
    return v ? Json(*v) : Json(nullptr);
}

}  // namespace

double calc_rsi(const std::vector<double>& raw, int period) {
    const auto closes = finite_only(raw);
    // With period 14, at least 15 closes are needed to give the 14 changes of the seed; otherwise
    // the neutral 50.0.
    if (period <= 0 || closes.size() < static_cast<std::size_t>(period) + 1) return 50.0;
    std::vector<double> gains, losses;
    gains.reserve(closes.size());
    losses.reserve(closes.size());
    // gains and losses each get closes.size() - 1 entries, one per consecutive change, with at
    // most one of each pair nonzero.
    for (std::size_t i = 1; i < closes.size(); ++i) {
        const double d = closes[i] - closes[i - 1];
        gains.push_back(d > 0 ? d : 0.0);
        losses.push_back(d < 0 ? -d : 0.0);
    }
    const auto p = static_cast<std::size_t>(period);
    double avg_gain = sum_range(gains, 0, p) / period;
    double avg_loss = sum_range(losses, 0, p) / period;
    // Wilder smoothing over the remaining changes: with period 14, each step keeps 13/14 of the
    // previous average and adds 1/14 of the new change.
    for (std::size_t i = p; i < gains.size(); ++i) {
        avg_gain = (avg_gain * (period - 1) + gains[i]) / period;
        avg_loss = (avg_loss * (period - 1) + losses[i]) / period;
    }
    // A series with no losses, including a flat one where avg_gain is also 0, gives 100 before rs
    // would divide by zero.
    if (avg_loss == 0) return 100.0;
    const double rs = avg_gain / avg_loss;
    // RS 1 (equal average gain and loss) gives 100 - 100 / 2 = 50.
    return py_round(100.0 - 100.0 / (1.0 + rs), 2);
}

namespace {

// The unrounded EMA after each close from index period - 1 on; entry i is the
// EMA of the first period + i closes. Rounding entry i to 6 decimals gives
// exactly calc_ema of that prefix (the same operations in the same order).
std::vector<double> ema_path(const std::vector<double>& closes, int period) {
    std::vector<double> out;
    const auto p = static_cast<std::size_t>(period);
    if (period <= 0 || closes.size() < p) return out;
    // Smoothing factor; period 12 gives k = 2/13, about 0.1538.
    const double k = 2.0 / (period + 1);
    double ema = sum_range(closes, 0, p) / period;
    out.reserve(closes.size() - p + 1);
    out.push_back(ema);
    for (std::size_t i = p; i < closes.size(); ++i) {
        ema = closes[i] * k + ema * (1 - k);
        out.push_back(ema);
    }
    return out;
}

}  // namespace

double calc_ema(const std::vector<double>& raw, int period) {
    const auto closes = finite_only(raw);
    if (closes.empty()) return 0.0;
    // Fewer finite closes than the period return the last close as is, without rounding to 6
    // decimals.
    if (period <= 0 || closes.size() < static_cast<std::size_t>(period)) return closes.back();
    return py_round(ema_path(closes, period).back(), 6);
}

Json Macd::to_json() const {
    Json j = Json::object();
    j["macd"] = macd;
    j["signal"] = signal;
    j["histogram"] = histogram;
    return j;
}

Macd calc_macd(const std::vector<double>& raw, int fast, int slow, int signal) {
    const auto closes = finite_only(raw);
    Macd out;
    // The first MACD value fed to the signal line comes from the prefix of slow + signal closes,
    // so the defaults need 26 + 9 = 35 closes; fewer give the all-zero Macd.
    const auto first = static_cast<std::size_t>(slow + signal);
    if (fast <= 0 || slow <= 0 || signal <= 0 || closes.size() < first) return out;

    // calc_ema of every prefix, computed in one pass each.
    const auto fast_path = ema_path(closes, fast);
    const auto slow_path = ema_path(closes, slow);
    // Index 0 of a path is the prefix of `period` closes, so the prefix of len closes sits at len
    // - period; for len 35 and fast 12 this reads fast_path[23], rounded to 6 decimals as calc_ema
    // would round it.
    const auto ema_of_prefix = [](const std::vector<double>& path, int period, std::size_t len) {
        return py_round(path[len - static_cast<std::size_t>(period)], 6);
    };
    const std::size_t n = closes.size();
    const double macd_line =
        py_round(ema_of_prefix(fast_path, fast, n) - ema_of_prefix(slow_path, slow, n), 6);

    std::vector<double> series;
    series.reserve(n - first + 1);
    // One MACD value per prefix length from first up to n, so series holds n - first + 1 values;
    // unlike macd_line, these differences are not rounded.
    for (std::size_t len = first; len <= n; ++len)
        series.push_back(ema_of_prefix(fast_path, fast, len) - ema_of_prefix(slow_path, slow, len));

    double signal_line = macd_line;
    const auto s = static_cast<std::size_t>(signal);
    // The smoothing runs only when n - first + 1 >= signal, that is n >= slow + 2 * signal - 1 (43
    // closes with the defaults); below that the signal equals the MACD line and the histogram is
    // 0.
    if (series.size() >= s) {
        // Seeded like calc_ema with the mean of the first `signal` MACD values, then smoothed with
        // k = 2 / (signal + 1).
        signal_line = sum_range(series, 0, s) / signal;
        const double k = 2.0 / (signal + 1);
        for (std::size_t i = s; i < series.size(); ++i)
            signal_line = series[i] * k + signal_line * (1 - k);
    }
    out.macd = macd_line;
    out.signal = py_round(signal_line, 6);
    // The histogram uses the already rounded macd and signal, so it is exactly their rounded
    // difference.
    out.histogram = py_round(out.macd - out.signal, 6);
    return out;
}

Json Bollinger::to_json() const {
    Json j = Json::object();
    j["upper"] = upper;
    j["middle"] = middle;
    j["lower"] = lower;
    j["pct_b"] = pct_b;
    return j;
}

Bollinger calc_bollinger(const std::vector<double>& raw, int period, double num_std) {
    const auto closes = finite_only(raw);
    Bollinger out;
    if (closes.empty()) return out;
    const double last = closes.back();
    // Too few closes put all three bands on the last close, unrounded, and leave pct_b at its
    // default 0.5.
    if (period <= 0 || closes.size() < static_cast<std::size_t>(period)) {
        out.upper = out.middle = out.lower = last;
        return out;
    }
    const std::size_t from = closes.size() - static_cast<std::size_t>(period);
    const auto [lo, hi] =
        std::minmax_element(closes.begin() + static_cast<long>(from), closes.end());
    // pct_b keeps its default 0.5 on this path too.
    if (*lo == *hi) {
        // Equal closes: the mean of equal doubles may miss them by an ulp,
        // which would make the bands "differ" by 1e-17 and pct_b arbitrary.
        out.upper = out.middle = out.lower = py_round(last, 6);
        return out;
    }
    // Mean of the last `period` closes; closes 1, 2, 3 with period 3 give middle 2, variance (1 +
    // 0 + 1) / 3 and sd about 0.8165.
    const double middle = sum_range(closes, from, closes.size()) / period;
    double var = 0;
    for (std::size_t i = from; i < closes.size(); ++i)
        var += (closes[i] - middle) * (closes[i] - middle);
    const double sd = std::sqrt(var / period);
    const double upper = middle + num_std * sd;
    const double lower = middle - num_std * sd;
    out.upper = py_round(upper, 6);
    out.middle = py_round(middle, 6);
    out.lower = py_round(lower, 6);
    // pct_b uses the unrounded bands: 0 at the lower band, 1 at the upper, and outside 0..1 when
    // the last close lies outside them. With middle 2, sd 0.8165, num_std 2 and last close 3,
    // lower is about 0.367, upper about 3.633 and pct_b about 0.806. A num_std of 0 makes the
    // bands equal and gives 0.5.
    out.pct_b = upper != lower ? py_round((last - lower) / (upper - lower), 3) : 0.5;
    return out;
}

Json SupportResistance::to_json() const {
    Json j = Json::object();
    j["support_1"] = opt_json(support_1);
    j["support_2"] = opt_json(support_2);
    j["resistance_1"] = opt_json(resistance_1);
    j["resistance_2"] = opt_json(resistance_2);
    return j;
}

SupportResistance calc_support_resistance(const std::vector<double>& raw, int window) {
    const auto closes = finite_only(raw);
    SupportResistance out;
    if (closes.empty() || window <= 0) return out;
    const auto w = static_cast<std::size_t>(window);
    std::vector<double> supports, resistances;
    // Only indices with `window` closes on both sides are candidates, so the first and last
    // `window` closes, the current price among them, are never levels; window 5 needs at least 11
    // closes for any candidate.
    for (std::size_t i = w; i + w < closes.size(); ++i) {
        const double c = closes[i];
        bool low = true, high = true;
        for (std::size_t j = 1; j <= w; ++j) {
            const double before = closes[i - j], after = closes[i + j];
            // The comparisons are not strict, so a plateau of equal closes can mark several
            // neighbouring indices, and a close equal to all its neighbours counts as both a
            // support and a resistance; duplicate levels are kept.
            low = low && c <= before && c <= after;
            high = high && c >= before && c >= after;
        }
        if (low) supports.push_back(c);
        if (high) resistances.push_back(c);
    }
    const double price = closes.back();
    std::vector<double> below, above;
    // A level equal to the last close is dropped: supports must lie strictly below it and
    // resistances strictly above.
    for (double s : supports)
        if (s < price) below.push_back(s);
    for (double r : resistances)
        if (r > price) above.push_back(r);
    // Descending supports and ascending resistances put the level nearest the price first in each
    // list.
    std::stable_sort(below.begin(), below.end(), std::greater<>());
    std::stable_sort(above.begin(), above.end());
    const auto pick = [](const std::vector<double>& xs, std::size_t i) -> std::optional<double> {
        if (i < xs.size()) return py_round(xs[i], 6);
        return std::nullopt;
    };
    out.support_1 = pick(below, 0);
    out.support_2 = pick(below, 1);
    out.resistance_1 = pick(above, 0);
    out.resistance_2 = pick(above, 1);
    return out;
}

}  // namespace orvane::market::binance_tools
