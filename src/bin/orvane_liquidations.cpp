// orvane-liquidations: the XLMUSDT futures positioning record, as JSON.
#include <exception>
#include <iostream>

#include "core/json.hpp"
#include "core/logging_file.hpp"
#include "core/settings.hpp"
#include "market/liquidations.hpp"

int main() {
    using namespace orvane;
    try {
        core::init_settings();
        // Standard output carries the JSON; logs go to agent.log.
        core::configure_file_only_logging(core::settings().agent_dir);
    } catch (const std::exception& e) {
        core::Json error = core::Json::object();
        error["error"] = e.what();
        std::cout << core::dumps_py(error, 2, /*ensure_ascii=*/false) << "\n";
        return 1;
    }
    return market::liquidations::liquidations_cli(std::cout);
}
