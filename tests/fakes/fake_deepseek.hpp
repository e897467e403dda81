// Loopback stand-in for DeepSeek's OpenAI-compatible chat completions:
// POST /v1/chat/completions, without streaming. The bearer key is checked
// (401 with DeepSeek's error body); request bodies are recorded; answers come
// from a FIFO script, then the default (a short text with usage).
//
// Scriptable answers: a text with usage in either cache-hit form
// (prompt_cache_hit_tokens, or prompt_tokens_details.cached_tokens), blank
// content with reasoning_content and finish_reason "length", usage null or
// absent, an error status with its body (429, 5xx, 400, ...), a
// connection-level fault (hang, dropped connection).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_server.hpp"

namespace orvane::test {

struct DeepSeekReply {
    // 200 completion with one choice whose content is `text`; usage
    // {prompt_tokens, completion_tokens, total_tokens,
    // prompt_cache_hit_tokens, prompt_cache_miss_tokens}.
    static DeepSeekReply text(std::string text, long long prompt_tokens = 100,
                              long long completion_tokens = 20, long long cache_hit_tokens = 0);
    // Content "" with this much reasoning_content, finish_reason "length".
    static DeepSeekReply reasoning_only(std::size_t reasoning_chars = 500);
    // {"error": {"message", "type", "code"}} with this status.
    static DeepSeekReply error(int status, std::string message = "error");
    static DeepSeekReply fault(Fault f);

    // The cache hits under prompt_tokens_details.cached_tokens instead.
    DeepSeekReply& with_openai_cache_field();
    DeepSeekReply& with_null_usage();
    DeepSeekReply& without_usage();

    int status = 200;
    std::string content;
    std::string reasoning;
    std::string finish_reason = "stop";
    long long prompt_tokens = 0, completion_tokens = 0, cache_hit_tokens = 0;
    enum class Usage { DeepSeekField, OpenAiField, Null, Absent } usage = Usage::DeepSeekField;
    std::string error_message;
    Fault fault_kind = Fault::None;
};

class FakeDeepSeek {
  public:
    static constexpr const char* kApiKey = "sk-test-deepseek";

    FakeDeepSeek();
    ~FakeDeepSeek();
    FakeDeepSeek(const FakeDeepSeek&) = delete;
    FakeDeepSeek& operator=(const FakeDeepSeek&) = delete;

    // "http://127.0.0.1:<port>": DEEPSEEK_BASE_URL (the client adds /v1).
    std::string base_url() const;
    void push(DeepSeekReply r);
    void set_default(DeepSeekReply r);
    // Bodies of the requests that passed the key check, in order.
    std::vector<nlohmann::ordered_json> bodies() const;
    // Every POST received, refused ones included.
    std::size_t requests() const;
    FakeServer& server();

  private:
    struct State;
    std::shared_ptr<State> state_;
    FakeServer server_;
};

}  // namespace orvane::test
