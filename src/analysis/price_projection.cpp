/*
 * Projects the XLM/EUR price one or more steps ahead for one kline interval from recent candles.
 * Four methods work on recent closes, while seasonality and support/resistance use the long
 * history. Each method returns a JSON record or null. project_candles turns the records into a
 * confidence-weighted consensus and a projected candle. project_timeframe picks the candles: the
 * history file's tail when it is fresh, the exchange otherwise. It also reuses per-file
 * seasonality and levels from a cache keyed by the history pointer. run_all_projections runs the
 * four horizons one step ahead, and get_dashboard_data flattens that result into rows. Options and
 * the cache are shared state, each behind its own mutex.
 */
#include "analysis/price_projection.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "analysis/momentum_analyzer.hpp"
#include "core/logging.hpp"
#include "core/numbers.hpp"
#include "core/settings.hpp"
#include "core/time.hpp"
#include "market/binance_tools.hpp"

namespace orvane::analysis::price_projection {

using core::py_round;
using momentum_analyzer::calc_ema;

namespace {

// One logger for the file, created on the first call; initialising a function-local static is
// thread-safe in C++.
std::shared_ptr<spdlog::logger> log() {
    static const auto logger = core::get_logger("xlm.analysis");
    return logger;
}

// Upper bound on the file candles used as the recent series; fewer are used when the file holds
// fewer.
constexpr std::size_t kRecentCandles = 500;
// Number of klines asked from the exchange when the file cannot give the recent candles.
constexpr int kRestCandles = 200;
// Below this many history candles, seasonality gives no record.
constexpr std::size_t kSeasonalityMin = 200;
constexpr std::size_t kLevelsMin = 100;
// A pivot must be the extreme of a window of 10 candles on each side, 21 in all.
constexpr std::size_t kPivotSide = 10;
// Sorted pivots within 0.5% of the previous member join the same cluster.
constexpr double kClusterGap = 0.005;
constexpr std::size_t kTopLevels = 5;
// Weight of a method whose record has no numeric confidence.
constexpr double kDefaultWeight = 5.0;

struct Horizon {
    const char* interval;
    const char* label;
};
// The labels become the keys of the timeframes object. projection_tracker looks timeframes up by
// these same strings.
constexpr Horizon kHorizons[] = {
    {"15m", "+15 min"}, {"1h", "+1 heure"}, {"4h", "+4 heures"}, {"1d", "+1 jour"}};

// Guards g_options; readers get a copy through current_options, so they never hold the lock while
// they work.
std::mutex g_options_mutex;
ProjectionOptions g_options;

// What the long history gives the seasonality and the levels, per interval,
// for the file version in `g_derived_for`.
struct Derived {
    // Computed from the whole interval series of one history version, not from the recent candles.
    Seasonality seasonal;
    Levels levels;
};
std::mutex g_derived_mutex;
// Cache key compared by pointer identity. Holding it also keeps that History alive until a
// different pointer replaces it.
std::shared_ptr<const price_history::History> g_derived_for;
// Per-interval results for g_derived_for, filled lazily and cleared whenever another history
// pointer arrives.
std::map<std::string, std::shared_ptr<const Derived>, std::less<>> g_derived;

// Expects a non-null history, since it is dereferenced below. The computation runs under the lock,
// so a second thread asking for the same interval waits and then reuses the result. The returned
// shared_ptr stays valid for the caller even after the cache is cleared.
std::shared_ptr<const Derived> derived_of(const std::shared_ptr<const price_history::History>& h,
                                          const std::string& interval) {
    std::lock_guard lock(g_derived_mutex);
    if (g_derived_for != h) {
        g_derived.clear();
        g_derived_for = h;
    }
    // operator[] inserts an empty slot on the first request; the check below fills it.
    auto& slot = g_derived[interval];
    if (!slot) {
        const auto& candles = h->candles(interval);
        slot = std::make_shared<const Derived>(Derived{seasonality_of(candles), levels_of(candles)});
    }
    return slot;
}


// Hours that one projection step advances the seasonality clock; an interval it does not know
// counts as one hour.
double hours_per_step(std::string_view interval) {
    if (interval == "15m") return 0.25;
    if (interval == "1h") return 1;
    if (interval == "4h") return 4;
    if (interval == "1d") return 24;
    return 1;
}

const char* direction_of(bool up) {
    return up ? "UP" : "DOWN";
}

Json level_json(const Level& l) {
    Json j = Json::object();
    j["price"] = py_round(l.price, 6);
    j["strength"] = l.strength;
    return j;
}

// Chains sorted levels into clusters and compares each level with the previous member, not with
// the first. So 1.000, 1.004, 1.008 become one cluster: the gaps are 0.4% and about 0.398%,
// although the span is 0.8%. The cluster price is the members' mean (1.004) and its strength the
// member count (3). A non-positive level never chains.
std::vector<Level> clusters_of(std::vector<double> levels) {
    std::sort(levels.begin(), levels.end());
    std::vector<Level> out;
    std::size_t i = 0;
    while (i < levels.size()) {
        double sum = levels[i], last = levels[i];
        std::size_t j = i + 1;
        while (j < levels.size() && last > 0 && (levels[j] - last) / last <= kClusterGap) {
            sum += levels[j];
            last = levels[j];
            ++j;
        }
        out.push_back({sum / static_cast<double>(j - i), j - i});
        i = j;
    }
    // Stable sort by strength descending, so clusters of equal strength stay in ascending price
    // order.
    std::stable_sort(out.begin(), out.end(),
                     [](const Level& a, const Level& b) { return a.strength > b.strength; });
    return out;
}

// Returns nullopt for a non-object, a missing key, a non-number or a non-finite number, so callers
// can use the value directly.
std::optional<double> number_field(const Json& j, const char* key) {
    if (!j.is_object()) return std::nullopt;
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return std::nullopt;
    const double d = it->get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

// With fewer than two candles it returns twice the body, or 0.5% of the price when the body is
// zero. Otherwise it takes true ranges over the last 20 candles, which gives 19 values when n ≥
// 21, and returns the plain mean of the last 14. For example, n = 500 gives ranges for candles
// 481–499 and averages 485–499. With n = 5 it averages all 4 ranges.
double average_true_range(const std::vector<Candle>& recent, double current, double consensus) {
    const std::size_t n = recent.size();
    if (n < 2) {
        const double body = std::fabs(consensus - current);
        return body > 0 ? 2.0 * body : current * 0.005;
    }
    const std::size_t from = n > 20 ? n - 20 : 0;
    std::vector<double> ranges;
    for (std::size_t k = from + 1; k < n; ++k) {
        const Candle& c = recent[k];
        const double prev = recent[k - 1].close;
        ranges.push_back(std::max(
            {c.high - c.low, std::fabs(c.high - prev), std::fabs(c.low - prev)}));
    }
    const std::size_t take = std::min<std::size_t>(14, ranges.size());
    return core::sum_range(ranges, ranges.size() - take, ranges.size()) /
           static_cast<double>(take);
}

}  // namespace

// Replaces the options whole; calls already running keep the copy they took.
void set_options(ProjectionOptions options) {
    std::lock_guard lock(g_options_mutex);
    g_options = std::move(options);
}

ProjectionOptions current_options() {
    std::lock_guard lock(g_options_mutex);
    return g_options;
}

// ------------------------------------------------------------ methods

Json linear_regression(const std::vector<double>& closes, int steps) {
    // The fit window is four closes per step, capped by the data. A result therefore needs steps ≥
    // 2 and at least 5 closes; a negative steps gives a window of 0.
    const std::size_t n = std::min(closes.size(), static_cast<std::size_t>(std::max(steps, 0)) * 4);
    if (n < 5) return nullptr;
    const std::size_t from = closes.size() - n;
    // x runs over 0..n-1, so its mean is (n-1)/2. With n ≥ 5, sxx is never zero.
    const double mean_x = (static_cast<double>(n) - 1.0) / 2.0;
    const double mean_y = core::sum_range(closes, from, closes.size()) / static_cast<double>(n);
    double sxy = 0, sxx = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dx = static_cast<double>(i) - mean_x;
        sxy += dx * (closes[from + i] - mean_y);
        sxx += dx * dx;
    }
    const double slope = sxy / sxx;
    const double intercept = mean_y - slope * mean_x;
    double ss_res = 0, ss_tot = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double y = closes[from + i];
        const double fit = slope * static_cast<double>(i) + intercept;
        ss_res += (y - fit) * (y - fit);
        ss_tot += (y - mean_y) * (y - mean_y);
    }
    // R² is clamped at 0 and set to 0 for a flat series. Confidence is therefore 0–10, and a 0
    // gives the method no weight in the consensus.
    const double r2 = ss_tot == 0 ? 0.0 : std::max(0.0, 1.0 - ss_res / ss_tot);
    Json m = Json::object();
    // Extrapolates the line `steps` positions past the last close, which sits at x = n-1.
    m["price"] = py_round(slope * (static_cast<double>(n) - 1.0 + steps) + intercept, 6);
    m["slope_per_step"] = py_round(slope, 8);
    m["r_squared"] = py_round(r2, 3);
    m["confidence"] = py_round(10.0 * r2, 1);
    m["direction"] = direction_of(slope > 0);
    return m;
}

Json ema_momentum(const std::vector<double>& closes, int steps) {
    const std::size_t count = closes.size();
    // Needs 50 closes so that `before` below can still hold 50 after trimming.
    if (count < 50 || steps < 1) return nullptr;
    const double current = closes.back();
    if (!(current > 0)) return nullptr;
    const double fast = calc_ema(closes, 12), slow = calc_ema(closes, 26);
    const double momentum = fast - slow;
    // The look-back for the acceleration is `steps` closes, capped so that at least 50 closes
    // remain in `before`.
    const std::size_t n_back = std::min(static_cast<std::size_t>(steps), count - 50);
    double acceleration = 0.0;
    if (n_back > 0) {
        const std::vector<double> before(closes.begin(),
                                         closes.end() - static_cast<std::ptrdiff_t>(n_back));
        acceleration = momentum - (calc_ema(before, 12) - calc_ema(before, 26));
    }
    double price = current;
    // Each step adds the momentum, decayed by 0.85 per step, plus 30% of the acceleration, decayed
    // one step further. For steps = 1 the price is current + momentum + 0.255 × acceleration.
    for (int i = 0; i < steps; ++i)
        price += momentum * std::pow(0.85, i) + acceleration * std::pow(0.85, i + 1) * 0.3;
    Json m = Json::object();
    m["price"] = py_round(price, 6);
    m["ema_fast"] = py_round(fast, 6);
    m["ema_slow"] = py_round(slow, 6);
    m["momentum"] = py_round(momentum, 8);
    m["direction"] = direction_of(momentum > 0);
    // Momentum relative to the price, scaled and capped at 10. For example, momentum 0.00005 at
    // price 0.25 gives 0.0002 × 10000 = 2.
    m["confidence"] = py_round(std::min(10.0, std::fabs(momentum / current * 10000.0)), 1);
    return m;
}

Json rsi_reversion(const std::vector<double>& closes, int steps) {
    if (closes.size() < 20) return nullptr;
    const double current = closes.back();
    const double rsi = momentum_analyzer::calc_rsi(closes, 14);
    const double deviation = rsi - 50.0;
    // Pulls toward RSI 50 by 0.02% per RSI point per step. RSI 70 with steps = 1 gives -0.4% and
    // confidence 20/50 × 7 = 2.8. At exactly RSI 50 the price is unchanged and the direction reads
    // DOWN.
    const double ret = -deviation * 0.0002 * steps;
    Json m = Json::object();
    m["price"] = py_round(current * (1.0 + ret), 6);
    m["current_rsi"] = rsi;
    m["rsi_deviation"] = py_round(deviation, 1);
    m["reversion_pct"] = py_round(ret * 100.0, 3);
    m["direction"] = direction_of(rsi < 50);
    m["confidence"] = py_round(std::fabs(deviation) / 50.0 * 7.0, 1);
    return m;
}

Json bollinger_target(const std::vector<double>& closes, int steps) {
    if (closes.size() < 20) return nullptr;
    const auto b = momentum_analyzer::calc_bollinger(closes, 20, 2.0);
    // A zero or NaN band width would make %B undefined, so the method gives no record.
    if (!(b.width() > 0)) return nullptr;
    const double current = closes.back();
    const double pct_b = (current - b.lower) / b.width();
    double target = b.middle;
    bool up = true;
    // Outside 0.2–0.8 the target is the middle band. Inside, it is half a standard deviation past
    // the middle on the far side: %B 0.3 targets middle + 0.5σ, and UP.
    if (pct_b < 0.2) {
        up = true;
    } else if (pct_b > 0.8) {
        up = false;
    } else if (pct_b < 0.5) {
        target = b.middle + 0.5 * b.std_dev;
        up = true;
    } else {
        target = b.middle - 0.5 * b.std_dev;
        up = false;
    }
    // Covers 1/20 of the distance to the target per step, all of it from 20 steps on; one step
    // moves 5% of the way.
    const double reach = std::min(1.0, static_cast<double>(steps) / 20.0);
    Json m = Json::object();
    m["price"] = py_round(current + (target - current) * reach, 6);
    m["pct_b"] = py_round(pct_b, 3);
    m["upper"] = py_round(b.upper, 6);
    m["middle"] = py_round(b.middle, 6);
    m["lower"] = py_round(b.lower, 6);
    m["target"] = py_round(target, 6);
    m["direction"] = direction_of(up);
    // Distance of %B from 0.5, times 16, capped at 8; %B 0.9 gives 6.4.
    m["confidence"] = py_round(std::min(8.0, std::fabs(pct_b - 0.5) * 16.0), 1);
    return m;
}

// Attributes the return from the previous close to candle j's local open hour and weekday. Pairs
// with a non-positive previous close are skipped, but `candles` still counts every candle.
Seasonality seasonality_of(const std::vector<Candle>& history) {
    Seasonality s;
    s.candles = history.size();
    for (std::size_t j = 1; j < history.size(); ++j) {
        const double prev = history[j - 1].close;
        if (!(prev > 0)) continue;
        const double ret = history[j].close / prev - 1.0;
        const auto [hour, day] = price_history::local_slot(core::from_epoch_ms(history[j].ts));
        const auto h = static_cast<std::size_t>(hour), d = static_cast<std::size_t>(day);
        s.hour_sum[h] += ret;
        ++s.hour_count[h];
        if (ret > 0) ++s.hour_wins[h];
        s.day_sum[d] += ret;
        ++s.day_count[d];
    }
    return s;
}

// The history gives returns of its own interval, but here they are summed over the `steps`
// projected from `now`.
Json seasonality(const Seasonality& s, double current, TimePoint now, std::string_view interval,
                 int steps) {
    if (s.candles < kSeasonalityMin || !(current > 0)) return nullptr;
    const auto hour_mean = [&](std::size_t h) {
        return s.hour_count[h] ? s.hour_sum[h] / static_cast<double>(s.hour_count[h]) : 0.0;
    };
    const auto day_mean = [&](std::size_t d) {
        return s.day_count[d] ? s.day_sum[d] / static_cast<double>(s.day_count[d]) : 0.0;
    };
    const auto [hour_now, day_now] = price_history::local_slot(now);
    const double step_hours = hours_per_step(interval);
    double hour = hour_now;
    std::size_t day = static_cast<std::size_t>(day_now);
    double total = 0.0;
    // Each step adds 0.6 × the mean return of its hour plus 0.4 × that of its weekday, then
    // advances the clock and rolls the weekday past midnight. Hours are truncated, so four 15m
    // steps share one hour. A 1d step keeps the hour and moves the day.
    for (int i = 0; i < steps; ++i) {
        const auto h = static_cast<std::size_t>(hour) % 24;
        total += 0.6 * hour_mean(h) + 0.4 * day_mean(day);
        hour += step_hours;
        while (hour >= 24.0) {
            hour -= 24.0;
            day = (day + 1) % 7;
        }
    }
    const auto h = static_cast<std::size_t>(hour_now);
    // Share of positive returns in the current hour, in percent; 50 when that hour has no samples.
    const double win_rate =
        s.hour_count[h]
            ? static_cast<double>(s.hour_wins[h]) / static_cast<double>(s.hour_count[h]) * 100.0
            : 50.0;
    Json m = Json::object();
    m["price"] = py_round(current * (1.0 + total), 6);
    m["cumulative_return_pct"] = py_round(total * 100.0, 4);
    m["current_hour_avg_return"] = py_round(hour_mean(h) * 100.0, 4);
    m["current_hour_win_rate"] = py_round(win_rate, 1);
    m["samples_hour"] = s.hour_count[h];
    m["direction"] = direction_of(total > 0);
    // Each 5 points of win rate away from 50 adds 1, capped at 8; a 60% win rate gives 2.
    m["confidence"] = py_round(std::min(8.0, std::fabs(win_rate - 50.0) / 5.0), 1);
    return m;
}

Levels levels_of(const std::vector<Candle>& history) {
    Levels out;
    out.candles = history.size();
    const std::size_t n = history.size();
    if (n < kLevelsMin) return out;
    std::vector<double> supports, resistances;
    // Only candles with 10 neighbours on each side can be pivots, so j runs from 10 to n-11.
    for (std::size_t j = kPivotSide; j + kPivotSide < n; ++j) {
        bool lowest = true, highest = true;
        // A tie does not disqualify a candle, so equal lows or highs inside one window each count
        // as a pivot. The loop ends early once neither test can still succeed.
        for (std::size_t k = j - kPivotSide; k <= j + kPivotSide && (lowest || highest); ++k) {
            if (history[k].low < history[j].low) lowest = false;
            if (history[k].high > history[j].high) highest = false;
        }
        if (lowest) supports.push_back(history[j].low);
        if (highest) resistances.push_back(history[j].high);
    }
    out.supports = clusters_of(std::move(supports));
    out.resistances = clusters_of(std::move(resistances));
    return out;
}

Json support_resistance(const Levels& levels, double current) {
    if (levels.candles < kLevelsMin || levels.supports.empty() || levels.resistances.empty())
        return nullptr;
    std::optional<Level> support, resistance;
    // The nearest support lies strictly below the current price and the nearest resistance
    // strictly above, so a level equal to the price is ignored.
    for (const auto& l : levels.supports)
        if (l.price < current && (!support || l.price > support->price)) support = l;
    for (const auto& l : levels.resistances)
        if (l.price > current && (!resistance || l.price < resistance->price)) resistance = l;
    // UP when a support exists and is nearer than the resistance, or when there is no resistance.
    const bool up = support && (!resistance || current - support->price <
                                                   resistance->price - current);
    Json tops_s = Json::array(), tops_r = Json::array();
    // The top lists come from the levels order, strongest first, not nearest first.
    for (std::size_t i = 0; i < std::min(kTopLevels, levels.supports.size()); ++i)
        tops_s.push_back(level_json(levels.supports[i]));
    for (std::size_t i = 0; i < std::min(kTopLevels, levels.resistances.size()); ++i)
        tops_r.push_back(level_json(levels.resistances[i]));
    Json m = Json::object();
    m["current_price"] = current;
    m["nearest_support"] = support ? level_json(*support) : Json(nullptr);
    m["nearest_resistance"] = resistance ? level_json(*resistance) : Json(nullptr);
    m["top_supports"] = std::move(tops_s);
    m["top_resistances"] = std::move(tops_r);
    m["direction"] = direction_of(up);
    return m;
}

// ------------------------------------------------------------ projections

Json project_candles(const std::vector<Candle>& recent, const Seasonality& seasonal,
                     const Levels& levels, const std::string& interval, int steps,
                     const std::string& label, TimePoint now) {
    // The current price is the last recent close and must be positive. Every method and the
    // percent change divide by it or scale from it.
    if (recent.empty()) return nullptr;
    const auto closes = price_history::closes_of(recent);
    const double current = closes.back();
    if (!(current > 0)) return nullptr;

    Json methods = Json::object();
    // Drops null records, so `methods` lists only the methods that could compute.
    const auto put = [&](const char* key, Json m) {
        if (!m.is_null()) methods[key] = std::move(m);
    };
    put("linear_regression", linear_regression(closes, steps));
    put("ema_momentum", ema_momentum(closes, steps));
    put("rsi_reversion", rsi_reversion(closes, steps));
    put("bollinger_target", bollinger_target(closes, steps));
    put("seasonality", seasonality(seasonal, current, now, interval, steps));
    put("support_resistance", support_resistance(levels, current));

    double weighted = 0, weights = 0, up_votes = 0, down_votes = 0;
    std::size_t rated = 0;
    std::vector<double> range;
    for (const auto& [key, m] : methods.items()) {
        // This record has no price or confidence, so it is reported but takes no part in the
        // consensus or the vote.
        if (key == "support_resistance") continue;
        const auto price = number_field(m, "price");
        if (!price || !(*price > 0)) continue;
        const auto conf = number_field(m, "confidence");
        // A confidence of 0 is used as it is, so such a method's price adds nothing to the
        // weighted mean.
        const double w = conf ? *conf : kDefaultWeight;
        weighted += *price * w;
        weights += w;
        // Every direction that is not UP, including a missing one, votes DOWN.
        if (m.value("direction", "") == "UP")
            up_votes += w;
        else
            down_votes += w;
        if (conf) ++rated;
        // Only prices with a confidence above 2 widen the price range and the candle wicks.
        if (conf && *conf > 2) range.push_back(*price);
    }
    // A weighted mean of the method prices. If all weights are zero, the current price is used and
    // the change is 0.
    const double consensus = weights > 0 ? weighted / weights : current;
    const double change = (consensus - current) / current * 100.0;
    // With too few candles no method has a price: no confidence rather than
    // a division by zero.
    const double confidence =
        rated > 0 ? std::min(10.0, weights / static_cast<double>(rated)) : 0.0;
    // Without a qualifying price the range collapses to the current price.
    const double low = range.empty() ? current : *std::min_element(range.begin(), range.end());
    const double high = range.empty() ? current : *std::max_element(range.begin(), range.end());

    const double atr = average_true_range(recent, current, consensus);
    const double body_high = std::max(current, consensus), body_low = std::min(current, consensus);
    Json candle = Json::object();
    candle["open"] = py_round(current, 6);
    // The wicks reach 0.4 ATR past the body, or to the rated price range if it lies further out.
    // For example, current 0.25, consensus 0.252 and ATR 0.002 give a high of 0.2528 and a low of
    // 0.2492.
    candle["high"] = py_round(std::max(body_high + 0.4 * atr, high), 6);
    candle["low"] = py_round(std::min(body_low - 0.4 * atr, low), 6);
    candle["close"] = py_round(consensus, 6);
    candle["direction"] = direction_of(consensus > current);
    candle["atr"] = py_round(atr, 6);

    Json tf = Json::object();
    tf["timeframe"] = label;
    tf["interval"] = interval;
    tf["steps_ahead"] = steps;
    tf["current_price"] = current;
    tf["projected_price"] = py_round(consensus, 6);
    tf["change_pct"] = py_round(change, 4);
    // Decided by the weighted votes, with ties reading DOWN, so it can differ from the candle's
    // direction, which compares consensus and current price.
    tf["direction"] = direction_of(up_votes > down_votes);
    tf["confidence"] = py_round(confidence, 1);
    tf["price_range"] = Json{{"low", py_round(low, 6)}, {"high", py_round(high, 6)}};
    tf["projected_candle"] = std::move(candle);
    tf["methods"] = std::move(methods);
    tf["consensus_votes"] = Json{{"UP", py_round(up_votes, 1)}, {"DOWN", py_round(down_votes, 1)}};
    return tf;
}

// Any exception while reading or computing is logged at debug level and gives null, so a caller
// never sees a failure.
Json project_timeframe(const std::string& interval, int steps_ahead, const std::string& label) {
    try {
        const auto options = current_options();
        core::Clock& clock = options.clock ? *options.clock : core::real_clock();
        const TimePoint now = clock.now();
        const auto history = price_history::load_history(
            options.history_file.empty()
                ? core::settings().agent_dir / price_history::kFileName
                : options.history_file);
        // A static empty series, so the reference below stays valid when there is no history.
        static const std::vector<Candle> kNone;
        const auto& file = history ? history->candles(interval) : kNone;
        const std::int64_t step = price_history::interval_ms(interval);

        // A file nobody keeps current must not pass its last close off as
        // the current price.
        const bool fresh =
            !file.empty() && step > 0 && core::epoch_ms(now) - file.back().ts <= 2 * step;
        std::vector<Candle> recent;
        if (fresh) {
            // The newest file candles, at most 500, oldest first.
            recent.assign(file.end() - static_cast<std::ptrdiff_t>(
                                           std::min(kRecentCandles, file.size())),
                          file.end());
        } else {
            recent = price_history::candles_from_rows(
                market::binance_tools::get_klines_cached(kSymbol, interval, kRestCandles));
        }
        if (recent.empty()) return nullptr;
        // A non-empty file implies a non-null history, so derived_of may dereference it.
        if (!file.empty()) {
            const auto derived = derived_of(history, interval);
            return project_candles(recent, derived->seasonal, derived->levels, interval,
                                   steps_ahead, label, now);
        }
        // Without file candles for the interval, the recent exchange candles also feed the
        // seasonality and the levels, within those methods' minimum counts.
        return project_candles(recent, seasonality_of(recent), levels_of(recent), interval,
                               steps_ahead, label, now);
    } catch (const std::exception& e) {
        log()->debug("Projection {} indisponible: {}", interval, e.what());
        return nullptr;
    }
}

Json run_all_projections() {
    const auto options = current_options();
    core::Clock& clock = options.clock ? *options.clock : core::real_clock();
    // One timestamp for the whole record, taken before any horizon runs.
    const std::string timestamp = core::iso_local_py(clock.now());
    Json timeframes = Json::object();
    int up = 0, down = 0;
    for (const auto& h : kHorizons) {
        Json tf = project_timeframe(h.interval, 1, h.label);
        if (tf.is_null()) continue;
        (tf["direction"] == "UP" ? up : down) += 1;
        timeframes[h.label] = std::move(tf);
    }
    const int total = up + down;
    Json p = Json::object();
    p["timestamp"] = timestamp;
    p["source"] = kSource;
    p["timeframes"] = std::move(timeframes);
    p["global_direction"] = up > down ? "UP" : down > up ? "DOWN" : "NEUTRAL";
    p["alignment"] =
        std::to_string(std::max(up, down)) + "/" + std::to_string(total) + " timeframes alignes";
    // Also true when no timeframe produced a result: up = down = total = 0 gives NEUTRAL, "0/0"
    // and true.
    p["fully_aligned"] = up == total || down == total;
    return p;
}

Json get_dashboard_data(const Json& projections) {
    // Anything but an object, including the default null, triggers a fresh computation.
    const Json p = projections.is_object() ? projections : run_all_projections();
    Json rows = Json::array();
    if (p.contains("timeframes") && p["timeframes"].is_object()) {
        for (const auto& [label, tf] : p["timeframes"].items()) {
            // Declared inside the loop, so the references bound to it below stay valid until the
            // row is built.
            const Json empty = Json::object();
            const Json& range = tf.contains("price_range") ? tf["price_range"] : empty;
            const Json& candle = tf.contains("projected_candle") ? tf["projected_candle"] : empty;
            Json row = Json::object();
            row["label"] = label;
            // A missing field becomes null, so every row has the same keys.
            row["current"] = tf.value("current_price", Json(nullptr));
            row["projected"] = tf.value("projected_price", Json(nullptr));
            row["change_pct"] = tf.value("change_pct", Json(nullptr));
            row["direction"] = tf.value("direction", Json(nullptr));
            row["confidence"] = tf.value("confidence", Json(nullptr));
            row["low"] = range.value("low", Json(nullptr));
            row["high"] = range.value("high", Json(nullptr));
            row["candle_open"] = candle.value("open", Json(nullptr));
            row["candle_high"] = candle.value("high", Json(nullptr));
            row["candle_low"] = candle.value("low", Json(nullptr));
            row["candle_close"] = candle.value("close", Json(nullptr));
            rows.push_back(std::move(row));
        }
    }
    Json d = Json::object();
    d["global_direction"] = p.value("global_direction", "NEUTRAL");
    d["alignment"] = p.value("alignment", "");
    d["fully_aligned"] = p.value("fully_aligned", false);
    d["timeframes"] = std::move(rows);
    return d;
}

}  // namespace orvane::analysis::price_projection
