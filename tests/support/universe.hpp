// The trading universe of a test or benchmark.
#pragma once

#include <string>
#include <vector>

namespace orvane::test {

// These active pairs ("binance:XLMEUR", ...), XLMEUR as the traded symbol and
// an empty strategy document.
void install_pairs(const std::vector<std::string>& keys);

}  // namespace orvane::test
