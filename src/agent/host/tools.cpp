#include "agent/host/tools.hpp"

#include <set>
#include <stdexcept>

namespace orvane::agent::host {

SdkTool tool(std::string name, std::string description, Json input_schema, ToolHandler handler) {
    return SdkTool{std::move(name), std::move(description), std::move(input_schema),
                   std::move(handler)};
}

Json mcp_result(const Json& record) {
    Json block = Json::object();
    block["type"] = "text";
    block["text"] = core::dumps_py(core::json_safe(record), 2, /*ensure_ascii=*/false);
    Json envelope = Json::object();
    envelope["content"] = Json::array({std::move(block)});
    return envelope;
}

std::string envelope_text(const Json& envelope) {
    if (envelope.is_object() && envelope.contains("content") && envelope["content"].is_array()) {
        std::string out;
        for (const auto& block : envelope["content"]) {
            if (!block.is_object() || block.value("type", "") != "text") continue;
            const auto it = block.find("text");
            if (it == block.end() || !it->is_string()) continue;
            if (!out.empty()) out += "\n";
            out += it->get<std::string>();
        }
        return out;
    }
    if (envelope.is_string()) return envelope.get<std::string>();
    return core::dump_safe(envelope);
}

McpServer::McpServer(std::string name, std::vector<SdkTool> tools)
    : name_(std::move(name)), tools_(std::move(tools)) {}

const SdkTool* McpServer::find(const std::string& tool_name) const {
    for (const auto& t : tools_)
        if (t.name == tool_name) return &t;
    return nullptr;
}

std::shared_ptr<const McpServer> create_sdk_mcp_server(std::string name,
                                                       std::vector<SdkTool> tools) {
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
