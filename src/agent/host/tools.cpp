/*
 * Keeps a named, immutable list of tools, built only through create_sdk_mcp_server, which first
 * checks every tool for a non-empty name, a name not seen before and a handler. find() scans the
 * list in order and returns the first match, which after these checks is the only one.
 */
#include "agent/host/tools.hpp"

#include <set>
#include <stdexcept>

namespace orvane::agent::host {

McpServer::McpServer(std::string name, std::vector<SdkTool> tools)
    : name_(std::move(name)), tools_(std::move(tools)) {}

const SdkTool* McpServer::find(const std::string& tool_name) const {
    for (const auto& t : tools_)
        if (t.name == tool_name) return &t;
    return nullptr;
}

std::shared_ptr<const McpServer> create_sdk_mcp_server(std::string name,
                                                       std::vector<SdkTool> tools) {
    // The set only detects repeats; the tools keep their given order in the server.
    std::set<std::string> seen;
    for (const auto& t : tools) {
        if (t.name.empty()) throw std::invalid_argument("tool without a name");
        if (!seen.insert(t.name).second)
            throw std::invalid_argument("duplicate tool name: " + t.name);
        if (!t.handler) throw std::invalid_argument("tool without a handler: " + t.name);
    }
    return std::make_shared<const McpServer>(std::move(name), std::move(tools));
}

}  // namespace orvane::agent::host
