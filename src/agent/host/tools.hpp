// The in-process tool server: the tools the model sees, grouped under one
// server name. The tool type itself lives in core/tool, so that modules below
// the agent can offer tools without reaching up to it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/tool.hpp"

namespace orvane::agent::host {

using core::envelope_text;
using core::Json;
using core::mcp_result;
using core::SdkTool;
using core::tool;
using core::ToolHandler;

// Tools under one server name, in registration order. Immutable once built,
// so sessions and jobs share it without locks.
class McpServer {
  public:
    McpServer(std::string name, std::vector<SdkTool> tools);

    const std::string& name() const { return name_; }
    const std::vector<SdkTool>& tools() const { return tools_; }
    // Null when no tool has that name.
    const SdkTool* find(const std::string& tool_name) const;

  private:
    std::string name_;
    std::vector<SdkTool> tools_;
};

// Duplicate tool names are refused (std::invalid_argument): the model could
// not tell them apart.
std::shared_ptr<const McpServer> create_sdk_mcp_server(std::string name,
                                                       std::vector<SdkTool> tools);

}  // namespace orvane::agent::host
