// Orders of the default Binance toolkit: LIMIT buys and sells, the entry
// with its OCO bracket, a bracket alone, and the list of brackets still owed
// to filled entries with the job that works it off. Refusals come back as an
// error record; a failure reading the balance or placing the order is thrown.
#pragma once

#include <optional>
#include <string_view>

#include "market/binance_tools.hpp"

namespace orvane::market::binance_tools {

Json buy_xlm(double amount, std::optional<double> limit_price = std::nullopt,
             std::string_view symbol = {});
Json sell_xlm(double percent, std::optional<double> limit_price = std::nullopt,
              std::string_view symbol = {});
Json buy_xlm_with_oco(double amount, std::optional<double> entry_price,
                      std::optional<double> take_profit, std::optional<double> stop_loss,
                      std::string_view symbol = {});
Json place_oco_sell(double quantity, double take_profit, double stop_loss,
                    std::string_view symbol = {});
Json retry_pending_brackets();
// The pending brackets of every network that has some: the default
// toolkit's network, and the test network's through a toolkit of its own
// (its keys from BINANCE_TESTNET_API_KEY / _SECRET). From a test-network
// agent, live entries are left alone (no live keys). {"live": result,
// "testnet": result} for the networks worked.
Json retry_all_pending_brackets();

// The pending brackets of every network, as stored: a sequence of
// {symbol, testnet, entry_client_order_id, entry_order_id, take_profit,
// stop_loss, created_at, attempts, last_error, oco_client_id,
// oco_outcome_unknown}.
Json pending_brackets();

}  // namespace orvane::market::binance_tools
