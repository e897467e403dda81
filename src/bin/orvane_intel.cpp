// orvane-intel [funding|news|rebalance|all]: market intelligence as JSON.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "agent/startup.hpp"
#include "core/json.hpp"
#include "core/logging_file.hpp"
#include "core/settings.hpp"
#include "market/market_intel.hpp"

int main(int argc, char** argv) {
    using namespace orvane;
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        // The rebalancing reads the agent's own account in its trading mode:
        // the same start-up as the daemon wires it.
        agent::start_up([] { core::configure_file_only_logging(core::settings().agent_dir); });
    } catch (const std::exception& e) {
        core::Json error = core::Json::object();
        error["error"] = e.what();
        std::cout << core::dumps_py(error, 2, /*ensure_ascii=*/false) << "\n";
        return 1;
    }
    return market::market_intel::intel_cli(args, std::cout);
}
