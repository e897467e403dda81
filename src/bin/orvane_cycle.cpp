// orvane-cycle: the cycle orchestrator run by hand, outside the daemon (full
// cycle, start-up, quick cycle, post-trade, session summary and history).
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "agent/startup.hpp"
#include "core/json.hpp"
#include "core/logging_file.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "analysis/run_cycle.hpp"
#include "analysis/cycle_tools.hpp"
#include "universe/strategy.hpp"

int main(int argc, char** argv) {
    using namespace orvane;
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        // Same start-up as the daemon (the mode checked, the modules wired);
        // standard output carries the JSON result: logs go to agent.log.
        agent::start_up([] { core::configure_file_only_logging(core::settings().agent_dir); });
    } catch (const std::exception& e) {
        core::Json error = core::Json::object();
        error["error"] = e.what();
        std::cout << core::dumps_py(error, 2) << "\n";
        return 1;
    }
    // The blocks of a stand-alone cycle share at most twelve workers.
    core::configure_worker_pool(12);
    const int status = analysis::run_cycle::cycle_cli(args, std::cout);
    std::cout.flush();
    // Calls abandoned at their time limit end within their own time-outs.
    core::shutdown_worker_pool();
    return status;
}
