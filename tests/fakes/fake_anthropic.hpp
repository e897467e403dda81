// Loopback stand-in for the Anthropic Messages API: POST /v1/messages,
// without streaming. It refuses requests the real API refuses (with the same
// statuses, error bodies and close to the same messages), so a client that
// passes against it does not learn about its mistakes in production, and it
// simulates token counting and the prompt cache, so tests can show what the
// client's cache breakpoints and context budget really achieve.
//
// Answers come, in this order, from the responder (when it gives one), the
// FIFO script, then the default reply (text "HOLD"). A refused request never
// reaches the model: it consumes nothing from the script.
//
// Enforced, in this order:
//   - x-api-key present (401 "x-api-key header is required") and equal to the
//     accepted key (401 "invalid x-api-key");
//   - anthropic-version present and known ("2023-06-01", "2023-01-01");
//     content-type application/json; body a JSON object;
//   - model (string), max_tokens (integer >= 1), messages (non-empty list,
//     first role "user", roles user/assistant, content a non-empty string or
//     list; text blocks with non-whitespace text);
//   - tools: names matching ^[a-zA-Z0-9_-]{1,64}$, unique; input_schema object;
//   - at most 4 blocks with cache_control (tools, system blocks, message
//     blocks, and the request's top-level cache_control);
//   - every tool_use of an assistant message answered by a tool_result in the
//     very next message, and every tool_result answering a tool_use of the
//     message right before it;
//   - prompt tokens within the context limit (400 "prompt is too long: N tokens
//     > LIMIT maximum").
// Each refusal is a 400 invalid_request_error unless noted.
//
// Token and cache simulation: the prompt is walked in the API's order (each
// tool, then each system block, then each message's blocks; a string is one
// text block), each block counting tokens_of() its JSON without cache_control.
// A block with cache_control is a breakpoint; the prefix up to and including it
// (and the model) is identified by a hash of its content, so moving a
// breakpoint forward does not change the identity of what came before. On each
// answered message:
//   cache_read_input_tokens     = tokens of the longest remembered prefix that
//                                 ends at a breakpoint or at one of the 20
//                                 blocks before a breakpoint (the API's
//                                 lookback);
//   cache_creation_input_tokens = tokens from there to the last breakpoint
//                                 (all breakpoint prefixes become remembered);
//   input_tokens                = tokens after the last breakpoint;
//   output_tokens               = tokens_of(reply content).
// No TTL, no minimum size; only message answers write to the cache (errors and
// faults do not). A request without breakpoints reads nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_server.hpp"

namespace orvane::test {

using Json = nlohmann::ordered_json;

struct FakeToolCall {
    std::string name;
    Json input = Json::object();
    std::string id;  // "toolu_..." generated when empty
};

// One answer of the fake. Built by the named constructors, then adjusted.
struct AnthropicReply {
    // 200 message with one text block.
    static AnthropicReply text(std::string text, std::string stop_reason = "end_turn");
    // 200 message: the text block (when not empty), then one tool_use block
    // per call; stop_reason "tool_use".
    static AnthropicReply tool_use(std::vector<FakeToolCall> calls, std::string text = "");
    // The API's error answer: {"type":"error","error":{"type":...,"message":...},
    // "request_id":...}, with a retry-after header (seconds) when given.
    // Usual pairs: 429 rate_limit_error, 529 overloaded_error, 500 api_error,
    // 400 invalid_request_error, 401 authentication_error.
    static AnthropicReply error(int status, std::string type, std::string message,
                                std::optional<int> retry_after_s = {});
    // A connection-level failure instead of an answer.
    static AnthropicReply fault(Fault f);
    // Any status and body as is (a proxy's HTML page, a 200 that is not a
    // message, ...).
    static AnthropicReply raw(int status, std::string body,
                              std::string content_type = "application/json");

    // Answered instead of the simulated usage (the cache is still simulated).
    AnthropicReply& with_usage(Json usage);
    // "usage": null, as some proxies answer.
    AnthropicReply& with_null_usage();
    AnthropicReply& with_delay(std::chrono::milliseconds d);

    enum class Kind { Message, Error, Fault, Raw };
    Kind kind = Kind::Message;
    int status = 200;
    Json content = Json::array();  // message content blocks
    std::string stop_reason;
    std::string error_type;
    std::string message;  // error message, or the raw body
    std::string content_type;
    std::optional<int> retry_after_s;
    Fault fault_kind = Fault::None;
    std::optional<Json> usage_override;
    std::chrono::milliseconds delay{0};
};

class FakeAnthropic {
  public:
    static constexpr const char* kApiKey = "test-key";

    FakeAnthropic();  // accepts kApiKey
    ~FakeAnthropic();
    FakeAnthropic(const FakeAnthropic&) = delete;
    FakeAnthropic& operator=(const FakeAnthropic&) = delete;

    // "http://127.0.0.1:<port>"; the client appends /v1/messages.
    std::string base_url() const;

    // nullopt: any key is accepted (the header is still required).
    void set_api_key(std::optional<std::string> key);
    void push(AnthropicReply r);
    // The answer when neither responder nor script gives one.
    void set_default(AnthropicReply r);
    // Consulted before the script with every accepted request's body; nullopt
    // falls through to the script.
    void set_responder(std::function<std::optional<AnthropicReply>(const Json& request)> f);
    void set_context_limit(int tokens);  // 200000 by default
    // Forgets every cached prefix (as the cache's expiry would).
    void clear_cache();

    // Bodies of every POST /v1/messages, refused ones included; a body that is
    // not JSON is kept as a string.
    std::vector<Json> requests() const;
    std::size_t request_count() const;
    // The usage answered for each message answer, in order (null when answered
    // with_null_usage).
    std::vector<Json> usages() const;

    FakeServer& server();

    // The fake's token count of a piece of prompt or reply: ceil(bytes of its
    // compact JSON / 4).
    static int tokens_of(const Json& value);

  private:
    struct State;
    std::shared_ptr<State> state_;
    FakeServer server_;
};

}  // namespace orvane::test
