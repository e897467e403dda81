// Claude Opus over Anthropic's Messages API, for the router's tasks that go
// to Opus and for every DeepSeek fallback. Blocking, like the DeepSeek
// client: three attempts, waits of 0, 1 and 3 s on the client's clock, each
// on a fresh connection.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace orvane::llm {

using Json = core::Json;

// No key, 429 or 5xx on all attempts, network failures on all attempts, or
// any other status of 400 or more (at once).
class OpusUnavailable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct OpusChatResponse {
    std::string text;
    std::string model;
    long long input_tokens = 0;
    long long output_tokens = 0;
    long long cache_read_tokens = 0;
    long long cache_creation_tokens = 0;
    long long total_tokens = 0;  // input + output
    double cost_usd_cents = 0;
    long long latency_ms = 0;
    Json raw;
};

struct OpusOptions {
    // Empty: ANTHROPIC_API_KEY of the environment, trimmed.
    std::optional<std::string> api_key;
    // Empty: ANTHROPIC_BASE_URL of the settings.
    std::string base_url;
    std::string model = "claude-opus-4-7";
    std::chrono::milliseconds timeout{60000};
    core::Clock* clock = nullptr;
    std::string ca_file;
};

// Cost in US cents at the price settings, rounded to 4 decimals.
double opus_cost_cents(long long input_tokens, long long cache_read_tokens,
                       long long cache_creation_tokens, long long output_tokens);

class OpusClient {
  public:
    explicit OpusClient(OpusOptions options = {});

    bool has_key() const { return !key_.empty(); }
    const std::string& model() const { return options_.model; }

    // `system` is sent only when not empty. Throws OpusUnavailable.
    OpusChatResponse chat(const Json& messages, const std::optional<std::string>& system = {},
                          int max_tokens = 1024, double temperature = 0.4);

  private:
    OpusOptions options_;
    std::string key_;
    std::string base_url_;
};

}  // namespace orvane::llm
