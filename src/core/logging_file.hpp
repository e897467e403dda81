// Logging for command lines whose standard output is data (orvane-tool, its
// MCP server): the stand-alone line form, to agent.log only.
#pragma once

#include <filesystem>

namespace orvane::core {

// Does nothing when logging was configured before.
void configure_file_only_logging(const std::filesystem::path& agent_dir);

}  // namespace orvane::core
