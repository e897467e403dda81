// The Windows service wrapper. Service support exists only on Windows; on
// Linux and macOS every service verb reports that it is unavailable (the
// systemd unit under packaging/ is the Linux counterpart).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace orvane::daemon {

inline constexpr const char* SERVICE_NAME = "OrvaneAgent";
inline constexpr const char* SERVICE_DISPLAY_NAME = "Orvane Trading Agent";

bool service_support_available();

// Hands a service verb (install, start, stop, remove, debug, update, restart)
// to the platform's service command handler. Gives the exit status.
int handle_service_command(const std::vector<std::string>& argv, std::ostream& out);

}  // namespace orvane::daemon
