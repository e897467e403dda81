// The exit plan of a position: an ATR-based stop, three scaled take-profits
// whose distances depend on the market regime, a trailing stop after the
// first take-profit and a time stop; and which exits a price triggers.
//
// The network exit monitor drives real exits with these, so an input that is
// not a finite number fails instead of producing a plan that never triggers
// or an evaluation that answers "no exit". Pure, safe on any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace orvane::risk {

using Json = core::Json;

enum class ExitTriggerType {
    STOP_LOSS,
    TAKE_PROFIT_1,
    TAKE_PROFIT_2,
    TAKE_PROFIT_3,
    TRAILING_STOP,
    TIME_STOP
};
// "stop_loss", "take_profit_1", "take_profit_2", "take_profit_3",
// "trailing_stop", "time_stop".
const char* to_string(ExitTriggerType t);

struct ExitLevel {
    ExitTriggerType trigger_type = ExitTriggerType::STOP_LOSS;
    double price = 0;         // 8 decimals
    double pct_position = 1;  // share of the position to sell, 4 decimals
    std::string reason;

    Json to_json() const;
};

struct ExitPlan {
    double entry = 0;               // 8 decimals
    double stop_loss = 0;           // 8 decimals
    double stop_distance_abs = 0;   // "R", 8 decimals
    std::vector<ExitLevel> levels;  // TP1, TP2, TP3, then the stop
    int time_stop_bars = 50;
    std::optional<ExitTriggerType> trailing_activated_after;

    // {"entry", "stop_loss", "stop_distance_abs", "time_stop_bars",
    // "trailing_activated_after", "levels"}
    Json to_json() const;
};

// Fails (std::invalid_argument) with "Prix d'entree invalide: <entry>" or
// "Distance stop invalide: <distance>" when a value is not a finite number
// > 0. `regime` is a regime label or null; the take-profit ratios are scaled
// by it (trend_up 1.5, range 0.75, others 1.0) and rounded to 2 decimals.
ExitPlan compute_exits(double entry, double atr_stop_distance,
                       const std::optional<std::string>& regime = std::nullopt,
                       std::array<double, 3> tp_ratios = {1.0, 2.0, 3.0},
                       std::array<double, 3> tp_fractions = {0.4, 0.3, 0.3},
                       int time_stop_bars = 50);

// Triggered levels at `current_price`, stops first, then the time stop, then
// the take-profits. Throws std::invalid_argument for a price that is not a
// finite number > 0.
std::vector<ExitLevel> evaluate_exit_signals(const ExitPlan& plan, double current_price,
                                             int bars_held);

// max(0, high-water mark - distance) to 8 decimals; 0.0 when the distance is
// not > 0.
double compute_trailing_stop(double high_water_mark, double atr_stop_distance);

}  // namespace orvane::risk
