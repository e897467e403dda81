// Which exits of a basket's lots a price triggers: stop-loss, trailing stop
// and take-profit targets. Evaluation moves the lots' high-water marks and
// trailing stops in memory only; the caller decides whether to save.
//
// These exit kinds belong to the lots and are distinct from the exit plan's
// (risk/exits.hpp).
#pragma once

#include <string>
#include <vector>

#include "core/json.hpp"
#include "positions/basket.hpp"

namespace orvane::positions {

enum class ExitTriggerType { TAKE_PROFIT, STOP_LOSS, TRAILING_STOP };
// "take_profit", "stop_loss", "trailing_stop".
const char* to_string(ExitTriggerType t);

struct ExitTrigger {
    std::string lot_id;
    ExitTriggerType trigger_type = ExitTriggerType::TAKE_PROFIT;
    double trigger_price = 0;
    double current_price = 0;
    double pnl_pct = 0;  // percent
    double amount_base_to_sell = 0;
    std::string reason;

    Json to_json() const;
};

// No trigger for a closed lot or one holding nothing. A stop (or, failing
// that, a trailing stop) at or above the price is the only trigger, for the
// whole lot; otherwise one take-profit per remaining target reached, each for
// amount_base / (number of remaining targets). Non-finite prices and entries
// of 0 or less give no trigger.
std::vector<ExitTrigger> evaluate_lot_exits(PositionLot& lot, double price,
                                            double trailing_pct = 2.0);

// {pair_key, current_price, open_lots, triggers: {lot_id: [trigger...]}
// (lots with triggers only), pnl_summary}.
Json evaluate_basket(PositionBasket& basket, double price, double trailing_pct = 2.0);

}  // namespace orvane::positions
