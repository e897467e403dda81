// The agent: its start-up and the long-lived model session loop.
#pragma once

#include "core/clock.hpp"

namespace orvane::core {
class StopEvent;
}

namespace orvane::agent {

// The coroutine the daemon runs to its end. Returns after `stop` is set, once
// its services are shut down.
core::Task<void> main(core::StopEvent& stop);

}  // namespace orvane::agent
