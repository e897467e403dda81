// orvane-history: builds or extends xlm_history.json (the long price history
// the projections read) from Binance klines, for 15 minutes, 1 hour, 4 hours
// and 1 day.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "analysis/price_history.hpp"
#include "core/logging_file.hpp"
#include "core/settings.hpp"

int main(int argc, char** argv) {
    using namespace orvane;
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        core::init_settings();
        core::configure_file_only_logging(core::settings().agent_dir);
    } catch (const std::exception& e) {
        std::cerr << "orvane-history: " << e.what() << "\n";
        return 1;
    }
    return analysis::price_history::history_cli(args, std::cout, std::cerr);
}
