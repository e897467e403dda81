// The baskets in the memory document (key `baskets`: market key -> basket
// record), the model's five basket tools and the reconcile pass that marks
// take-profits and stops as hit every 60 seconds.
//
// Every change is one db::update_memory of the `baskets` key: the load, the
// change and the save happen in one store transaction, so lots added by a
// tool, by the position manager's mirror and by the reconcile at the same
// time are all kept. No exchange call runs inside such a transaction.
//
// A stored basket that cannot be read is left out of the loaded map but kept
// in the document: only remove_basket drops it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/tool.hpp"
#include "positions/basket.hpp"
#include "positions/exits.hpp"

namespace orvane::positions {

using BasketMap = std::map<std::string, PositionBasket>;

// The baskets of `mem` (the stored document when null); unreadable records
// are skipped (debug log).
BasketMap load_baskets(const Json* mem = nullptr);
// With a document: replaces its `baskets` (unreadable stored records kept)
// without saving. Without: the same inside one update of the stored document.
void save_baskets(const BasketMap& baskets, Json* mem = nullptr);
// The stored basket, or a new empty one (not saved).
PositionBasket get_basket(const std::string& pair_key);
// Merges the basket into the stored map.
void put_basket(const PositionBasket& basket);
// True when it existed (readable or not); then saved.
bool remove_basket(const std::string& pair_key);
// Loads, lets fn change the map and saves it, in one store transaction.
// Returns what fn returned.
Json update_baskets(const std::function<Json(BasketMap&)>& fn);

// The market key of the tools: a symbol holding ":" as it stands, otherwise
// exchange (default "binance", as given) + ":" + the upper-cased symbol.
std::string basket_key(const std::string& symbol, const std::string& exchange = "binance");

// The triggers applied to the lot as the reconcile does: a stop or trailing
// stop closes it; a take-profit marks its target hit and takes the
// trigger's share off amount_base and amount_quote (measured on the lot as
// evaluated), so the lot never sells more than it holds. Returns one log
// line per trigger applied.
std::vector<std::string> apply_triggers(const std::string& pair_key, PositionLot& lot,
                                        const std::vector<ExitTrigger>& triggers);

struct BasketOptions {
    core::Clock* clock = nullptr;  // null: the real clock
    // The market data price ("prix") of a Binance symbol; blocking, may
    // throw. Empty: the Binance toolkit's market data record.
    std::function<double(const std::string& symbol)> market_price;
    // One price read of the reconcile; a read that outlives it skips its
    // basket for this pass (the worker finishes on its own).
    core::Clock::Duration price_timeout = std::chrono::seconds(20);
};
void set_basket_options(BasketOptions options);
BasketOptions basket_options();

// One pass with these prices (symbol -> price; a missing or non-positive
// price skips the basket): evaluates every open Binance basket and applies
// the triggers in one update of the document. {changed: bool, applied: n}.
Json reconcile_with_prices(const std::map<std::string, double>& prices);
// The periodic pass: prices on the worker pool (each bounded), then
// reconcile_with_prices on a worker, then the "BASKET" alert when something
// changed and Telegram is configured. Never throws.
core::Task<void> reconcile_pass();

// basket_status, basket_open_lot, basket_close_lot, basket_evaluate,
// basket_remove; each runs on a worker thread.
std::vector<core::SdkTool> basket_tools();

}  // namespace orvane::positions
