// orvane-binance-tools: market reads and orders on the Binance account from
// the command line.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "market/binance_tools.hpp"
#include "core/json.hpp"
#include "core/settings.hpp"
#include "universe/strategy.hpp"

// Any exception from the settings or strategy start-up is caught and printed as JSON, so the
// command line always receives a JSON answer.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        // Settings load before the strategy. If either throws, the message goes to standard output
        // as an object with one "error" key and the process exits with status 1.
        orvane::core::init_settings();
        orvane::universe::strategy::init_strategy();
    } catch (const std::exception& e) {
        orvane::core::Json error = orvane::core::Json::object();
        error["error"] = e.what();
        std::cout << orvane::core::dumps_py(error, 2) << "\n";
        return 1;
    }
    // The handler's return value becomes the exit status.
    return orvane::market::binance_tools::binance_tools_cli(args, std::cout);
}
