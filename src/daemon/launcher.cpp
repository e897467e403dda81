/*
 * Resolves the agent directory, then runs the foreground daemon with signal handlers when there
 * are no arguments. Otherwise it hands the arguments to cli. Any exception is printed and gives
 * exit status 1.
 */
#include "daemon/launcher.hpp"

#include <iostream>
#include <string>
#include <vector>

#include "core/settings.hpp"
#include "daemon/service.hpp"

namespace orvane::daemon {

int launcher_main(int argc, char** argv) {
    try {
        auto agent_dir = core::resolve_agent_dir();
        if (argc <= 1) return daemon::run_agent(daemon::RunOptions{agent_dir, true, {}});
        std::vector<std::string> args(argv + 1, argv + argc);
        return daemon::cli(args, agent_dir, std::cout);
    } catch (const std::exception& e) {
        std::cerr << "Erreur: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace orvane::daemon
