/*
 * Runs orvane-tool. tool_cli checks its arguments, starts the agent with file-only logging and
 * builds the tool server. It then lists the tools, runs one tool, or serves MCP over the given
 * streams. serve_mcp reads one JSON-RPC message per line, passes each object, or each member of a
 * batch, to handle, and writes any answer back as one line. Every tool call, from the command line
 * or from MCP, goes through call_tool. call_tool runs the handler's task to completion on a fresh
 * event loop and turns a thrown exception into an error envelope marked failed.
 */
#include "agent/tool_cli.hpp"

#include <iostream>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/logging_file.hpp"
#include "core/progress.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "store/db.hpp"
#include "exchanges/base.hpp"
#include "universe/strategy.hpp"
#include "agent/startup.hpp"
#include "agent/tool_server.hpp"

namespace orvane::agent::tool_cli {
namespace {

using Json = core::Json;

// The protocol version answered when the client's initialize names none.
constexpr const char* kProtocolVersion = "2024-11-05";

struct CallOutcome {
    Json envelope;
    bool failed = false;
};

// Runs one handler on its own loop; a throwing handler becomes an error text,
// as the session host reports it to the model.
CallOutcome call_tool(const agent::host::SdkTool& tool, Json args) {
    // Each call gets a new loop and runs the task to completion on it, so a call blocks its caller
    // until the handler is done.
    core::EventLoop loop;
    try {
        // Creating the task sits inside the try as well, so a handler that throws before its first
        // suspension is caught the same way.
        auto task = tool(std::move(args));
        return {loop.run(std::move(task)), false};
    } catch (const std::exception& e) {
        return {agent::host::mcp_result(Json{{"error", std::string(e.what())}}), true};
    }
}

Json rpc_result(const Json& id, Json result) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

Json rpc_error(const Json& id, int code, const std::string& message) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

std::optional<Json> handle(const agent::host::McpServer& server, const Json& msg) {
    // A message must be an object with jsonrpc "2.0" and a string method, or it gets Invalid
    // Request (-32600). The reply echoes its id when it has one, and null otherwise.
    if (!msg.is_object() || msg.value("jsonrpc", "") != "2.0" || !msg.contains("method") ||
        !msg["method"].is_string())
        return rpc_error(msg.is_object() && msg.contains("id") ? msg["id"] : Json(nullptr), -32600,
                         "Invalid Request");
    const std::string method = msg["method"];
    const bool notification = !msg.contains("id");
    const Json id = notification ? Json(nullptr) : msg["id"];
    // Params that are not an object are treated as empty, not refused.
    const Json params = msg.contains("params") && msg["params"].is_object() ? msg["params"]
                                                                            : Json::object();
    // A malformed message without an id was already answered above; only a well-formed
    // notification gets no reply.
    if (notification) return std::nullopt;  // initialized, cancelled, ...

    if (method == "initialize") {
        Json result = Json::object();
        // Echoes the version the client asked for, so the server never names a different one.
        result["protocolVersion"] = params.value("protocolVersion", kProtocolVersion);
        result["capabilities"] = Json{{"tools", Json::object()}};
        result["serverInfo"] = Json{{"name", server.name()}, {"version", "1.0"}};
        return rpc_result(id, result);
    }
    if (method == "ping") return rpc_result(id, Json::object());
    if (method == "tools/list") {
        Json tools = Json::array();
        for (const auto& t : server.tools())
            tools.push_back(Json{{"name", t.name},
                                 {"description", t.description},
                                 {"inputSchema", t.input_schema}});
        return rpc_result(id, Json{{"tools", tools}});
    }
    if (method == "tools/call") {
        const std::string name = params.value("name", "");
        const agent::host::SdkTool* tool = server.find(name);
        // An unknown or missing name (the latter read as "") is a protocol error (-32602), unlike
        // a tool that runs and fails.
        if (!tool) return rpc_error(id, -32602, "Unknown tool: " + name);
        Json args = params.contains("arguments") && params["arguments"].is_object()
                        ? params["arguments"]
                        : Json::object();
        CallOutcome outcome = call_tool(*tool, std::move(args));
        // The envelope's own fields become the result. A non-object envelope is replaced by an
        // empty object so that isError can always be added.
        Json result = outcome.envelope.is_object() ? outcome.envelope : Json::object();
        result["isError"] = outcome.failed;
        return rpc_result(id, result);
    }
    return rpc_error(id, -32601, "Method not found");
}

void start_up() {
    // The agent's own trading mode, checked against the agent directory's: a
    // paper agent's orvane-tool must not place live orders, nor write into a
    // live agent's history. Standard output carries the result (or the MCP
    // protocol): logs go to agent.log only, from the first one on.
    agent::start_up([] { core::configure_file_only_logging(core::settings().agent_dir); });
}

}  // namespace

void serve_mcp(const agent::host::McpServer& server, std::istream& in, std::ostream& out) {
    std::string line;
    while (std::getline(in, line)) {
        // Blank lines, including a lone \r from CRLF input, are skipped with no answer.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::optional<Json> answer;
        const auto msg = core::parse_tolerant(line);
        if (!msg) {
            // Text that does not parse is answered with Parse error (-32700) and a null id, since
            // no id could be read.
            answer = rpc_error(nullptr, -32700, "Parse error");
        } else if (msg->is_array()) {
            Json batch = Json::array();
            for (const Json& m : *msg)
                if (auto a = handle(server, m)) batch.push_back(std::move(*a));
            // A batch of only notifications writes nothing at all, not an empty array.
            if (!batch.empty()) answer = std::move(batch);
        } else {
            answer = handle(server, *msg);
        }
        // Flushed after each line so the client sees each answer as soon as it is written.
        if (answer) out << core::dump_safe(*answer) << '\n' << std::flush;
    }
}

int tool_cli(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
             std::ostream& err) {
    // With no arguments, usage goes to err and the exit code is 1. With --help or -h, usage goes
    // to out and the exit code is 0.
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        (args.empty() ? err : out)
            << "usage: orvane-tool --list | orvane-tool <tool> ['<json params>'] | orvane-tool --mcp\n";
        return args.empty() ? 1 : 0;
    }
    try {
        // Start-up runs before the server is built. A refused trading mode exits 1 with the
        // operator text, and no tool is built.
        start_up();
    } catch (const std::exception& e) {
        err << "orvane-tool: " << e.what() << '\n';
        return 1;
    }
    const auto server = agent::tool_server::build_tool_server();
    // Long work shows its progress on standard error; standard output stays
    // the result (or the protocol).
    core::set_progress_echo([&err](std::string_view line) { err << line << '\n' << std::flush; });
    // The guard clears the echo on every return path. The echo lambda holds a reference to err,
    // which must not be used after this call returns.
    struct EchoReset {
        ~EchoReset() { core::set_progress_echo(nullptr); }
    } echo_reset;
    if (args[0] == "--list") {
        for (const auto& t : server->tools()) out << t.name << "\n    " << t.description << "\n";
        return 0;
    }
    if (args[0] == "--mcp") {
        // Logs must not mix with the protocol on stdout.
        serve_mcp(*server, in, out);
        return 0;
    }
    // Exit codes: 2 for an unknown tool or bad parameters, 1 when the tool itself failed, 0
    // otherwise.
    const agent::host::SdkTool* tool = server->find(args[0]);
    if (!tool) {
        err << "orvane-tool: outil inconnu: " << args[0] << " (orvane-tool --list)\n";
        return 2;
    }
    Json params = Json::object();
    if (args.size() > 1) {
        // The text must parse as a JSON object. An array or a scalar is refused with exit 2.
        const auto parsed = core::parse_tolerant(args[1]);
        if (!parsed || !parsed->is_object()) {
            err << "orvane-tool: parametres JSON invalides (un objet est attendu): " << args[1]
                << '\n';
            return 2;
        }
        params = *parsed;
    }
    CallOutcome outcome = call_tool(*tool, std::move(params));
    // The envelope is printed for a failed call too, so its error text reaches standard output
    // while the exit code reports the failure.
    out << agent::host::envelope_text(outcome.envelope) << '\n';
    return outcome.failed ? 1 : 0;
}

}  // namespace orvane::agent::tool_cli
