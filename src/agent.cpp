#include "agent.hpp"

#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"

namespace orvane::agent {

core::Task<void> main(core::StopEvent& stop) {
    // Settings are read once, here, after the daemon has set up logging and
    // before any service starts.
    core::init_settings();
    // The model session loop is not wired in yet: the daemon idles until it
    // is asked to stop.
    co_await stop.wait();
}

}  // namespace orvane::agent
