// The Anthropic Messages API as the session host speaks it: one request,
// retried inside itself on what is worth retrying, or one failure whose text
// keeps the HTTP status and the API's error type (the session loop sorts
// failures by that text: "429", "auth", ...).
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace orvane::agent::host {

using core::Json;

// A request that ended without an answer the caller can use. `status` is the
// HTTP status (0: no answer at all), `type` the API's error type
// ("authentication_error", "rate_limit_error", ... or "connection_error").
class LlmError : public std::runtime_error {
  public:
    LlmError(int status, std::string type, const std::string& what)
        : std::runtime_error(what), status_(status), type_(std::move(type)) {}
    int status() const { return status_; }
    const std::string& type() const { return type_; }
    // The prompt no longer fits the model's context window.
    bool prompt_too_long() const;

  private:
    int status_;
    std::string type_;
};

struct TransportOptions {
    std::string base_url;  // ANTHROPIC_BASE_URL
    std::string api_key;   // empty: every request fails as an authentication error
    std::string anthropic_version = "2023-06-01";
    std::chrono::milliseconds connect_timeout{10000};
    // A non-streamed answer of a few thousand tokens can take minutes.
    std::chrono::milliseconds request_timeout{600000};
    // Extra attempts after the first for connection failures, 429, 529, 5xx.
    int max_retries = 4;
    std::chrono::milliseconds initial_backoff{2000};
    std::chrono::milliseconds max_backoff{60000};
    // Trust this PEM instead of the system store (tests' TLS fakes).
    std::string ca_file;
    core::Clock* clock = nullptr;  // null: the real clock
};

// Defaults from the environment: ANTHROPIC_BASE_URL (through the settings
// snapshot when installed), ANTHROPIC_API_KEY.
TransportOptions transport_from_environment();

class MessagesApi {
  public:
    explicit MessagesApi(TransportOptions options);

    // POST {base}/v1/messages with `body`; gives the answer's JSON. Throws
    // LlmError. Cancellable (the await ends; a transfer under way is dropped).
    core::Task<Json> create(Json body);

    const TransportOptions& options() const { return options_; }

  private:
    TransportOptions options_;
};

// The failure text for an API error answer: "Anthropic API error {status}
// {type}: {message}".
LlmError error_from_answer(int status, const std::string& body);

}  // namespace orvane::agent::host
