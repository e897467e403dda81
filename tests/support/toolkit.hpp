// The default Binance toolkit as the tests install it.
#pragma once

#include "core/clock.hpp"
#include "market/binance_rest.hpp"

namespace orvane::test {

// Installs, as the default Binance toolkit, one on a REST client with `rest`,
// its copies and order stamps on the test's `clock`, and never fed from the
// live market state (the tests drive FakeBinance's REST answers, not streams).
void install_test_toolkit(const market::BinanceRestOptions& rest, core::Clock& clock);

}  // namespace orvane::test
