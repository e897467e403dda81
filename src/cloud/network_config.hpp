// The network-mode configuration file, cloud/network_config.json in the agent
// directory: whether central signals run here, in which trading mode, and
// the limits around them. Several modules read it (the signal receiver, the
// local API, the Telegram chat's order mode).
#pragma once

#include <filesystem>

#include "core/json.hpp"

namespace orvane::cloud {

// <agent directory>/cloud/network_config.json.
std::filesystem::path network_config_path();

// The file's map. Absent, unreadable or not a JSON object: {"enabled":
// false}; an unreadable or malformed file also logs the warning
// "network_config.json invalide: {e}". Never throws; never changes the file.
// Blocking (a file read).
core::Json load_network_config();

}  // namespace orvane::cloud
