/*
 * Builds a long-position exit plan from an entry price and a stop distance R, and tests a current
 * price against it. compute_exits puts the stop R below entry and three take-profits at entry + R
 * × ratio, with the ratios optionally scaled by regime_tp_factor. evaluate_exit_signals walks the
 * plan's levels, adds a time stop when nothing fired, and orders the result with priority.
 * compute_trailing_stop separately derives a stop from a high-water mark.
 */
#include "risk/exits.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/numbers.hpp"

namespace orvane::risk {
namespace {

// Rejects NaN, ±inf, zero and negatives.
bool positive_finite(double v) {
    return std::isfinite(v) && v > 0;
}

double regime_tp_factor(const std::string& regime) {
    if (regime == "trend_up") return 1.5;
    if (regime == "range") return 0.75;
    return 1.0;  // trend_down, high_vol and any other label
}

// Lower sorts first: stops 0, time stop 1, take-profits 2.
int priority(ExitTriggerType t) {
    switch (t) {
        case ExitTriggerType::STOP_LOSS:
        case ExitTriggerType::TRAILING_STOP:
            return 0;
        case ExitTriggerType::TIME_STOP:
            return 1;
        default:
            return 2;
    }
}

}  // namespace

const char* to_string(ExitTriggerType t) {
    switch (t) {
        case ExitTriggerType::STOP_LOSS:
            return "stop_loss";
        case ExitTriggerType::TAKE_PROFIT_1:
            return "take_profit_1";
        case ExitTriggerType::TAKE_PROFIT_2:
            return "take_profit_2";
        case ExitTriggerType::TAKE_PROFIT_3:
            return "take_profit_3";
        case ExitTriggerType::TRAILING_STOP:
            return "trailing_stop";
        case ExitTriggerType::TIME_STOP:
            return "time_stop";
    }
    // Reached only for a value outside the listed enumerators.
    return "stop_loss";
}

Json ExitLevel::to_json() const {
    Json j = Json::object();
    j["trigger_type"] = to_string(trigger_type);
    j["price"] = price;
    j["pct_position"] = pct_position;
    j["reason"] = reason;
    return j;
}

Json ExitPlan::to_json() const {
    Json j = Json::object();
    j["entry"] = entry;
    j["stop_loss"] = stop_loss;
    j["stop_distance_abs"] = stop_distance_abs;
    j["time_stop_bars"] = time_stop_bars;
    j["trailing_activated_after"] =
        trailing_activated_after ? Json(to_string(*trailing_activated_after)) : Json(nullptr);
    Json levels_json = Json::array();
    for (const auto& l : levels)
        levels_json.push_back(l.to_json());
    j["levels"] = std::move(levels_json);
    return j;
}

ExitPlan compute_exits(double entry, double distance, const std::optional<std::string>& regime,
                       std::array<double, 3> ratios, std::array<double, 3> fractions,
                       int time_stop_bars) {
    if (!positive_finite(entry))
        throw std::invalid_argument("Prix d'entree invalide: " + core::py_repr(entry));
    if (!positive_finite(distance))
        throw std::invalid_argument("Distance stop invalide: " + core::py_repr(distance));
    // Example: ratio 3 under trend_up becomes 4.5; ratio 1 under range becomes 0.75.
    if (regime) {
        const double factor = regime_tp_factor(*regime);
        for (double& r : ratios)
            r = core::py_round(r * factor, 2);
    }
    double stop = entry - distance;
    // A distance wider than the price: a 2 % stop instead of a price <= 0.
    if (stop <= 0) stop = entry * 0.98;

    ExitPlan plan;
    static constexpr ExitTriggerType kTps[] = {ExitTriggerType::TAKE_PROFIT_1,
                                               ExitTriggerType::TAKE_PROFIT_2,
                                               ExitTriggerType::TAKE_PROFIT_3};
    for (int i = 0; i < 3; ++i) {
        // Entry 100, distance 2 and trend_up give 103, 106 and 109. The take-profits use the
        // distance even when the stop was reset above.
        const double price = entry + distance * ratios[i];
        ExitLevel level;
        level.trigger_type = kTps[i];
        level.price = core::py_round(price, 8);
        level.pct_position = core::py_round(fractions[i], 4);
        // Shows the unrounded price to 6 decimals and the fraction as a whole percent.
        level.reason = "TP" + std::to_string(i + 1) + " (" + core::fixed(fractions[i] * 100.0, 0) +
                       "%) a " + core::fixed(ratios[i], 1) + "R (prix=" + core::fixed(price, 6) +
                       ")";
        plan.levels.push_back(std::move(level));
    }
    ExitLevel stop_level;
    stop_level.trigger_type = ExitTriggerType::STOP_LOSS;
    stop_level.price = core::py_round(stop, 8);
    stop_level.pct_position = 1.0;
    stop_level.reason = "Stop loss a " + core::fixed(distance, 6) + " sous l'entree";
    plan.levels.push_back(std::move(stop_level));

    plan.entry = core::py_round(entry, 8);
    plan.stop_loss = core::py_round(stop, 8);
    plan.stop_distance_abs = core::py_round(distance, 8);
    plan.time_stop_bars = time_stop_bars;
    // Every plan from here sets the trailing stop to follow TP1.
    plan.trailing_activated_after = ExitTriggerType::TAKE_PROFIT_1;
    return plan;
}

std::vector<ExitLevel> evaluate_exit_signals(const ExitPlan& plan, double price, int bars_held) {
    if (!positive_finite(price))
        throw std::invalid_argument("Prix courant invalide: " + core::py_repr(price));
    std::vector<ExitLevel> triggered;
    for (const auto& level : plan.levels) {
        const bool is_stop = level.trigger_type == ExitTriggerType::STOP_LOSS ||
                             level.trigger_type == ExitTriggerType::TRAILING_STOP;
        // A TIME_STOP level stored in the plan never fires through a price test. Against TPs at
        // 103, 106 and 109, a price of 106.5 triggers TP1 and TP2.
        const bool hit =
            is_stop ? price <= level.price
                    : (level.trigger_type != ExitTriggerType::TIME_STOP && price >= level.price);
        if (hit) triggered.push_back(level);
    }
    // The time stop is considered only when no level fired and the position is held at least
    // time_stop_bars.
    if (triggered.empty() && bars_held >= plan.time_stop_bars) {
        const double pnl = (price - plan.entry) / plan.entry;
        // Only a position in profit escapes the time stop; an unreadable
        // result is not a profit.
        if (!(pnl > 0)) {
            ExitLevel t;
            t.trigger_type = ExitTriggerType::TIME_STOP;
            t.price = core::py_round(price, 8);
            t.pct_position = 1.0;
            t.reason = "Time stop: " + std::to_string(bars_held) +
                       " barres sans profit (pnl=" + core::fixed(pnl * 100.0, 2) + "%)";
            triggered.push_back(std::move(t));
        }
    }
    // stable_sort keeps plan order within a priority, so take-profits stay TP1, TP2, TP3.
    std::stable_sort(triggered.begin(), triggered.end(),
                     [](const ExitLevel& a, const ExitLevel& b) {
                         return priority(a.trigger_type) < priority(b.trigger_type);
                     });
    return triggered;
}

double compute_trailing_stop(double high_water_mark, double distance) {
    // The negated test also sends a NaN distance to 0.
    if (!(distance > 0)) return 0.0;
    const double stop = high_water_mark - distance;
    // Example: a high-water mark of 110 with distance 2 gives 108; a mark of 1 gives 0.
    return stop > 0 ? core::py_round(stop, 8) : 0.0;
}

}  // namespace orvane::risk
