// A tool offered to the model: a declaration (name, description, JSON schema
// of the parameters) bound to an asynchronous handler, and its result
// envelope. Every module that offers tools builds them from this type; only
// the agent gathers them into the tool server the session sees.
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

namespace orvane::core {

// A handler takes the parameter map as the model sent it and gives the tool
// result envelope ({"content": [{"type": "text", "text": ...}]}). A handler
// that throws has failed: the session reports the failure's text to the model
// as that tool's error result and goes on.
using ToolHandler = std::function<Task<Json>(Json)>;

struct SdkTool {
    std::string name;
    std::string description;
    Json input_schema;  // JSON Schema object: {"type": "object", "properties": {...}}
    ToolHandler handler;

    // Calls the handler (for callers outside a session).
    Task<Json> operator()(Json args) const { return handler(std::move(args)); }
};

SdkTool tool(std::string name, std::string description, Json input_schema, ToolHandler handler);

// The tool result envelope around one record: the record as JSON indented by
// 2, non-ASCII kept, values JSON cannot hold written as text.
Json mcp_result(const Json& record);

// The text blocks of an envelope joined, for logs and the wire; a value that
// is not an envelope is written as JSON.
std::string envelope_text(const Json& envelope);

// ------------------------------------------------------ parameter schemas

// {"type": type, "description": description}; no description when null.
Json schema_prop(const char* type, const char* description = nullptr);
// {"type": "object", "properties": ..., "required": [...]} ("required" only
// when some key is).
Json object_schema(Json properties, std::vector<std::string> required_keys = {});

inline constexpr const char* kExchangeDescription = "binance (défaut) | coinbase";
inline constexpr const char* kSymbolDescription =
    "Paire. Binance: XLMEUR, XLMUSDT... | Coinbase: XLM-USD, XLM-EUR...";

// Shared parameter schemas of the tools: none, and the optional exchange and
// symbol of every market read. (`_EXCHANGE_PARAMS` in the tool documentation;
// a leading underscore + capital is reserved in C++.)
Json NO_PARAMS();
Json EXCHANGE_PARAMS();

}  // namespace orvane::core
