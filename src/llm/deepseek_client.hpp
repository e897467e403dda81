// DeepSeek's OpenAI-compatible chat completions, for the router's light
// tasks (V4-Pro and V4-Flash).
//
// Blocking: each call runs on the calling worker, its three attempts waiting
// 0, 1 and 3 s on the client's clock, each on a fresh connection. It never
// waits on another worker or on the loop, so any number of callers can use
// it from the pool at once.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace orvane::llm {

using Json = core::Json;

// Recoverable: no key, 429 or 5xx on all three attempts, network failures on
// all three attempts.
class DeepSeekUnavailable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
// Not recoverable: any other HTTP status of 400 or more.
class DeepSeekHTTPError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ChatResponse {
    std::string text;
    std::string model;
    long long prompt_tokens = 0;
    long long completion_tokens = 0;
    long long cache_hit_tokens = 0;
    long long total_tokens = 0;  // prompt + completion
    double cost_usd_cents = 0;
    long long latency_ms = 0;
    Json raw;  // the decoded answer
};

struct DeepSeekOptions {
    // Empty: DEEPSEEK_API_KEY of the environment, trimmed.
    std::optional<std::string> api_key;
    // Empty: DEEPSEEK_BASE_URL of the settings followed by "/v1".
    std::string base_url;
    std::string default_model = "deepseek-v4-pro";
    std::chrono::milliseconds timeout{90000};
    core::Clock* clock = nullptr;  // waits between attempts; null: the real clock
    std::string ca_file;
};

// Cost in US cents of a DeepSeek call at the price settings: Pro prices for
// "deepseek-v4-pro", Flash prices for any other model; rounded to 4 decimals.
double deepseek_cost_cents(const std::string& model, long long prompt_tokens,
                           long long cache_hit_tokens, long long completion_tokens);

class DeepSeekClient {
  public:
    explicit DeepSeekClient(DeepSeekOptions options = {});

    bool has_key() const { return !key_.empty(); }
    const std::string& base_url() const { return base_url_; }

    // `messages`: [{role, content}, ...]; empty `model`: the default. The
    // maximum is raised to 4096 for V4-Pro and 2048 for V4-Flash. Throws
    // DeepSeekUnavailable or DeepSeekHTTPError.
    ChatResponse chat(const Json& messages, const std::string& model = {}, int max_tokens = 512,
                      double temperature = 0.4, bool json_mode = false,
                      const std::optional<Json>& tools = std::nullopt,
                      const std::optional<Json>& stop = std::nullopt);

  private:
    DeepSeekOptions options_;
    std::string key_;
    std::string base_url_;
};

// Reads a token count of a `usage` member: absent, null or not a number is 0.
long long usage_count(const Json& usage, const char* key);

}  // namespace orvane::llm
