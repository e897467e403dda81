/*
 * Wraps the given REST options in a Binance toolkit that is stamped with the test clock and never
 * fed live state, and installs it as the default.
 */
#include "support/toolkit.hpp"

#include <memory>

#include "market/binance_tools.hpp"

namespace orvane::test {

void install_test_toolkit(const market::BinanceRestOptions& rest, core::Clock& clock) {
    market::binance_tools::ToolkitOptions t;
    t.clock = &clock;
    t.use_live_state = false;
    market::binance_tools::install_default_toolkit(
        std::make_shared<market::binance_tools::BinanceToolkit>(
            std::make_shared<market::BinanceRest>(rest), t));
}

}  // namespace orvane::test
