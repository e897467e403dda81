// orvane-telegram: a test message, a trade notice or an alert sent by hand,
// and whether Telegram is configured (same .env and settings as the daemon).
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/logging_file.hpp"
#include "core/settings.hpp"
#include "telegram/telegram_alerts.hpp"

int main(int argc, char** argv) {
    using namespace orvane;
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        core::init_settings();
        // Standard output carries the JSON result: logs go to agent.log.
        core::configure_file_only_logging(core::settings().agent_dir);
    } catch (const std::exception& e) {
        core::Json error = core::Json::object();
        error["error"] = e.what();
        std::cout << core::dumps_py(error, 2) << "\n";
        return 1;
    }
    const int status = telegram::telegram_alerts::cli(args, std::cout);
    std::cout.flush();
    return status;
}
