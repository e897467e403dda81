// The model session host: a conversation with the model over the Messages
// API in which the model calls our in-process tools. One client is one
// session; queries continue the same conversation until the client is
// closed.
//
// The session lives for days at one turn a minute, so two things matter
// beyond the tool loop itself: the prompt cache (breakpoints on tools and
// system prompt and on the newest turns, so each request reads nearly all of
// its prompt from cache) and the context budget (the oldest turns are
// compacted away before a request would outgrow it; the session never dies of
// an over-long prompt).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/host/messages_api.hpp"
#include "agent/host/one_shot.hpp"
#include "agent/host/tools.hpp"

namespace orvane::agent::host {

// USD per million tokens.
struct ModelPrice {
    double input = 15.0;
    double output = 75.0;
    double cache_read = 1.5;
    double cache_write = 18.75;
};

// Built-in table by model family, overridden per model by the setting
// ANTHROPIC_PRICES (JSON: {"model": {"input": .., "output": .., "cache_read":
// .., "cache_write": ..}}). Unknown models are charged at Opus prices, which
// overstates rather than hides the bill.
ModelPrice price_for(const std::string& model);

struct ClaudeAgentOptions {
    std::filesystem::path cwd;
    std::string system_prompt;
    std::string model = "claude-opus-4-7";
    std::map<std::string, std::shared_ptr<const McpServer>> mcp_servers;
    std::vector<std::string> allowed_tools;
    std::string permission_mode = "bypassPermissions";
    int max_turns = 500;

    // Beyond the SDK's options.
    TransportOptions transport = transport_from_environment();
    int max_tokens = 8192;
    // Estimated prompt tokens a request may carry (ORVANE_CONTEXT_BUDGET_TOKENS).
    std::int64_t context_budget_tokens = 150000;
    // Compaction cuts down to this share of the budget, so that it happens
    // rarely (each compaction costs one cache rebuild).
    double compact_target_ratio = 0.6;
    // A single tool result longer than this is cut before it enters the
    // conversation.
    std::size_t max_tool_result_chars = 100000;
    // Longest wait for the tools of one round.
    std::chrono::milliseconds tool_timeout{900000};
    // The built-in tools named in allowed_tools (Read, Write, Bash, ...),
    // supplied by the caller.
    std::vector<SdkTool> builtin_tools;
    core::Clock* clock = nullptr;  // null: the real clock
};

// Options with the environment's settings applied (context budget).
ClaudeAgentOptions default_options();

struct TextBlock {
    std::string text;
};
struct ToolUseBlock {
    std::string id;
    std::string name;
    Json input;
};
using ContentBlock = std::variant<TextBlock, ToolUseBlock>;

struct AssistantMessage {
    std::vector<ContentBlock> content;
    std::string model;
};

struct ResultMessage {
    std::string subtype = "success";  // "success", "error_max_turns"
    bool is_error = false;
    int num_turns = 0;  // model requests this reply took
    std::optional<std::int64_t> duration_ms;
    // Summed over the reply's requests: input_tokens, output_tokens,
    // cache_creation_input_tokens, cache_read_input_tokens. input_tokens
    // counts only what was not read from or written to the cache.
    std::optional<Json> usage;
    // Cumulative over the client's life.
    std::optional<double> total_cost_usd;
    std::string stop_reason;
};

using Message = std::variant<AssistantMessage, ResultMessage>;

class ClaudeSDKClient {
  public:
    explicit ClaudeSDKClient(ClaudeAgentOptions options);
    ~ClaudeSDKClient();
    ClaudeSDKClient(const ClaudeSDKClient&) = delete;
    ClaudeSDKClient& operator=(const ClaudeSDKClient&) = delete;

    // Sends a user message. The previous reply must have been read to its end.
    core::Task<void> query(std::string text);

    // The next message of the current reply, in order; empty once its
    // ResultMessage has been given. Drives the tool loop: requests the model,
    // runs the tools it asks for (concurrently), answers them, until the
    // model ends its turn or max_turns is reached. Throws LlmError when the
    // model cannot be reached; the conversation is then unusable.
    core::Task<std::optional<Message>> receive_message();

    // Every message of the current reply.
    core::Task<std::vector<Message>> receive_response();

    void close();

    // For logs and tests.
    double total_cost_usd() const;
    std::size_t history_size() const;
    std::int64_t compactions() const;
    // The estimate of the last request's prompt tokens.
    std::int64_t last_estimated_tokens() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One-shot answers over the Messages API (when the `claude` program is not
// installed): one user message, no tools, the answer's text blocks joined and
// trimmed.
class MessagesApiOneShot final : public OneShot {
  public:
    explicit MessagesApiOneShot(TransportOptions transport, std::string model = kOneShotModel,
                                int max_tokens = 4096);
    core::Task<std::string> ask(std::string prompt) override;
    // An answer without text is NoOutput.
    core::Task<OneShotReply> reply(std::string prompt) override;

  private:
    MessagesApi api_;
    std::string model_;
    int max_tokens_;
};

// The one-shot answerer the agent uses: `claude` when found, else the API.
std::unique_ptr<OneShot> default_one_shot(const std::filesystem::path& agent_dir);

// Rough token count of a JSON text before any calibration: 3 bytes a token
// errs on the high side for French text and JSON.
std::int64_t estimate_tokens_from_bytes(std::size_t bytes);

}  // namespace orvane::agent::host
