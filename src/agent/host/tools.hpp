// In-process tools offered to the model: a declaration (name, description,
// JSON schema of the parameters) bound to an asynchronous handler, and the
// server that groups them under one name.
//
// Handlers stay plain callables: the periodic jobs call them directly with a
// parameter map, outside any model session.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace orvane::agent::host {

using core::Json;

// A handler takes the parameter map as the model sent it and gives the tool
// result envelope ({"content": [{"type": "text", "text": ...}]}). A handler
// that throws has failed: the session reports the failure's text to the model
// as that tool's error result and goes on.
using ToolHandler = std::function<core::Task<Json>(Json)>;

struct SdkTool {
    std::string name;
    std::string description;
    Json input_schema;  // JSON Schema object: {"type": "object", "properties": {...}}
    ToolHandler handler;

    // Calls the handler (for callers outside a session).
    core::Task<Json> operator()(Json args) const { return handler(std::move(args)); }
};

SdkTool tool(std::string name, std::string description, Json input_schema, ToolHandler handler);

// The tool result envelope around one record: the record as JSON indented by
// 2, non-ASCII kept, values JSON cannot hold written as text.
Json mcp_result(const Json& record);

// The text blocks of an envelope joined, for logs and the wire; a value that
// is not an envelope is written as JSON.
std::string envelope_text(const Json& envelope);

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
