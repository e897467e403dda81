/*
 * Installs a trading universe whose active pairs are parsed from the given keys, with XLMEUR as
 * the only active and traded symbol and an empty strategy.
 */
#include "support/universe.hpp"

#include "core/json.hpp"
#include "universe/strategy.hpp"

namespace orvane::test {

void install_pairs(const std::vector<std::string>& keys) {
    universe::strategy::Universe u;
    for (const auto& k : keys)
        u.active_pairs.push_back(universe::strategy::TradingPair::parse(k));
    u.active_symbols = {"XLMEUR"};
    u.trading_symbol = "XLMEUR";
    u.strategy = core::Json::object();
    universe::strategy::install_universe(u);
}

}  // namespace orvane::test
