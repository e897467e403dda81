/*
 * Builds tool declarations and the text envelopes their handlers return. It also has small helpers
 * that assemble JSON Schema parameter objects. mcp_result wraps one record as a single text block,
 * and envelope_text reads such blocks back into one string.
 */
#include "core/tool.hpp"

namespace orvane::core {

SdkTool tool(std::string name, std::string description, Json input_schema, ToolHandler handler) {
    return SdkTool{std::move(name), std::move(description), std::move(input_schema),
                   std::move(handler)};
}

Json mcp_result(const Json& record) {
    Json block = Json::object();
    block["type"] = "text";
    // The record passes through json_safe before dumps_py writes it, so the text is the whole
    // record, indented by 2, in one block.
    block["text"] = dumps_py(json_safe(record), 2, /*ensure_ascii=*/false);
    Json envelope = Json::object();
    envelope["content"] = Json::array({std::move(block)});
    return envelope;
}

std::string envelope_text(const Json& envelope) {
    if (envelope.is_object() && envelope.contains("content") && envelope["content"].is_array()) {
        std::string out;
        for (const auto& block : envelope["content"]) {
            // Blocks that are not objects of type "text", or that lack a string "text", are
            // skipped. The rest are joined by newlines, so blocks "a" and "b" give "a\nb", and an
            // empty content array gives "".
            if (!block.is_object() || block.value("type", "") != "text") continue;
            const auto it = block.find("text");
            if (it == block.end() || !it->is_string()) continue;
            if (!out.empty()) out += "\n";
            out += it->get<std::string>();
        }
        return out;
    }
    // A bare string comes back unchanged. Any other value, such as an object without a content
    // array, is written out by dump_safe.
    if (envelope.is_string()) return envelope.get<std::string>();
    return dump_safe(envelope);
}

Json schema_prop(const char* type, const char* description) {
    Json p = Json::object();
    p["type"] = type;
    if (description) p["description"] = description;
    return p;
}

Json object_schema(Json properties, std::vector<std::string> required_keys) {
    Json s = Json::object();
    s["type"] = "object";
    s["properties"] = std::move(properties);
    // An empty list leaves out "required" entirely rather than writing [].
    if (!required_keys.empty()) s["required"] = required_keys;
    return s;
}

Json NO_PARAMS() {
    // Empty properties and no required keys give {"type": "object", "properties": {}}.
    return object_schema(Json::object());
}

Json EXCHANGE_PARAMS() {
    Json props = Json::object();
    props["exchange"] = schema_prop("string", kExchangeDescription);
    props["symbol"] = schema_prop("string", kSymbolDescription);
    return object_schema(std::move(props));
}

}  // namespace orvane::core
