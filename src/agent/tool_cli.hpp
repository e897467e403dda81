// orvane-tool: one tool handler run by hand with a JSON parameter map, the
// tool list, or the whole toolkit served to another agent host as an MCP
// server over stdio (JSON-RPC 2.0, one message per line).
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "agent/host/tools.hpp"

namespace orvane::agent::tool_cli {

// `orvane-tool --list`, `orvane-tool <tool> ['<json>']`, `orvane-tool --mcp`.
// Reads the same .env, agent directory and settings as the daemon.
int tool_cli(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
             std::ostream& err);

// Serves `server`'s tools until `in` ends. Answers initialize, ping,
// tools/list and tools/call; notifications get no answer; anything else is
// "Method not found". A failing tool is a result with isError true, not a
// protocol error, so the calling model sees why.
void serve_mcp(const agent::host::McpServer& server, std::istream& in, std::ostream& out);

}  // namespace orvane::agent::tool_cli
