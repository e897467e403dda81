/*
 * Turns a price into exit triggers for the lots of a basket. evaluate_lot_exits first raises the
 * lot's high-water mark and trailing stop, then checks the stop-loss, the trailing stop and the
 * take-profit targets, in that order. evaluate_basket runs it over every lot and adds a P&L
 * summary at the same price. Only each lot's high-water mark and trailing stop price change: hits
 * are not recorded and amounts are not reduced, so reporting a trigger does not consume it.
 */
#include "positions/exits.hpp"

#include <cmath>

#include "core/numbers.hpp"

namespace orvane::positions {

const char* to_string(ExitTriggerType t) {
    switch (t) {
        case ExitTriggerType::TAKE_PROFIT: return "take_profit";
        case ExitTriggerType::STOP_LOSS: return "stop_loss";
        case ExitTriggerType::TRAILING_STOP: return "trailing_stop";
    }
    return "take_profit";
}

Json ExitTrigger::to_json() const {
    Json j = Json::object();
    j["lot_id"] = lot_id;
    j["trigger_type"] = to_string(trigger_type);
    j["trigger_price"] = trigger_price;
    j["current_price"] = current_price;
    j["pnl_pct"] = pnl_pct;
    j["amount_base_to_sell"] = amount_base_to_sell;
    j["reason"] = reason;
    return j;
}

std::vector<ExitTrigger> evaluate_lot_exits(PositionLot& lot, double price, double trailing_pct) {
    std::vector<ExitTrigger> out;
    // The negated comparison also rejects a NaN amount.
    if (!lot.is_open() || !(lot.amount_base > 0)) return out;
    // A lot without a cost basis or a price that is not a number cannot be
    // measured: a wrong trigger would close it for good.
    if (!std::isfinite(price) || !(price > 0) || !std::isfinite(lot.entry_price) ||
        !(lot.entry_price > 0))
        return out;
    const double entry = lot.entry_price;
    auto pnl_at = [entry](double p) { return (p - entry) / entry * 100.0; };

    // The high is raised before the stop is computed, so a new high at this price lifts the stop
    // at once. The stop only ratchets up: a high of 150 with trailing_pct 2 gives 147, and a lower
    // computed stop later is ignored.
    lot.update_high_water(price);
    if (lot.trailing_stop_active) {
        const double stop = lot.highest_price_since_entry * (1.0 - trailing_pct / 100.0);
        if (!lot.trailing_stop_price || stop > *lot.trailing_stop_price)
            lot.trailing_stop_price = stop;
    }

    // A stop sells the whole lot and is the only trigger.
    auto whole_lot = [&](ExitTriggerType type, double stop, std::string reason) {
        ExitTrigger t;
        t.lot_id = lot.lot_id;
        t.trigger_type = type;
        t.trigger_price = stop;
        t.current_price = price;
        t.pnl_pct = pnl_at(price);
        t.amount_base_to_sell = lot.amount_base;
        t.reason = std::move(reason);
        out.push_back(std::move(t));
        // Returns a copy of out holding just this trigger; out is still empty here because nothing
        // has been pushed yet.
        return out;
    };
    // The stop-loss is checked before the trailing stop, so when both are touched the trigger
    // reports the stop-loss.
    if (lot.stop_loss_price && price <= *lot.stop_loss_price)
        return whole_lot(ExitTriggerType::STOP_LOSS, *lot.stop_loss_price,
                         "Stop-loss touché (" + core::fixed(price, 6) + " <= " +
                             core::fixed(*lot.stop_loss_price, 6) + ")");
    if (lot.trailing_stop_active && lot.trailing_stop_price && price <= *lot.trailing_stop_price)
        return whole_lot(ExitTriggerType::TRAILING_STOP, *lot.trailing_stop_price,
                         "Trailing stop déclenché (" + core::fixed(price, 6) + " <= " +
                             core::fixed(*lot.trailing_stop_price, 6) + ", high " +
                             core::fixed(lot.highest_price_since_entry, 6) + ")");
    const auto remaining = lot.remaining_targets();
    if (remaining.empty()) return out;
    // The share divides by all remaining targets, not only the reached ones. Holding 3 base with
    // targets {110, 120, 130} at a price of 125 gives two triggers of 1 base each. A later call
    // sees the same targets unless mark_tp_hit records them.
    const double portion = 1.0 / static_cast<double>(remaining.size());
    for (double target : remaining) {
        if (price < target) continue;
        ExitTrigger t;
        t.lot_id = lot.lot_id;
        t.trigger_type = ExitTriggerType::TAKE_PROFIT;
        t.trigger_price = target;
        t.current_price = price;
        // The gain is measured at the target, not at the current price.
        t.pnl_pct = pnl_at(target);
        t.amount_base_to_sell = lot.amount_base * portion;
        t.reason = "TP " + core::fixed(target, 6) + " atteint (entry " + core::fixed(entry, 6) +
                   ", gain " + core::fixed(t.pnl_pct, 2) + "%)";
        out.push_back(std::move(t));
    }
    return out;
}

Json evaluate_basket(PositionBasket& basket, double price, double trailing_pct) {
    Json triggers = Json::object();
    for (auto& lot : basket.lots) {
        // Closed lots are passed too and yield nothing, while open lots may have their high-water
        // marks moved even when no trigger results.
        const auto found = evaluate_lot_exits(lot, price, trailing_pct);
        if (found.empty()) continue;
        Json list = Json::array();
        for (const auto& t : found) list.push_back(t.to_json());
        // Triggers are keyed by lot id, and a lot without a trigger has no entry at all.
        triggers[lot.lot_id] = std::move(list);
    }
    Json r = Json::object();
    r["pair_key"] = basket.pair_key;
    r["current_price"] = price;
    r["open_lots"] = basket.open_lots().size();
    r["triggers"] = std::move(triggers);
    r["pnl_summary"] = basket.unrealized_pnl(price);
    return r;
}

}  // namespace orvane::positions
