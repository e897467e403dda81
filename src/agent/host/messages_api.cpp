/*
 * Sends one Messages API request and retries it inside create until it gets a JSON object or a
 * failure worth surfacing. create builds the HTTP request once and drops its own copy of the body,
 * then loops. An answered 2xx is parsed and returned, and a non-retryable error status is turned
 * into an LlmError by error_from_answer and thrown. A retryable status or a lost connection waits
 * and tries again, for the larger of an exponential backoff (doubled each round up to max_backoff)
 * and the server's Retry-After hint, which is capped at five minutes.
 */
#include "agent/host/messages_api.hpp"

#include <algorithm>
#include <cmath>

#include "core/logging.hpp"
#include "core/settings.hpp"
#include "core/url.hpp"
#include "net/http_client.hpp"

namespace orvane::agent::host {

namespace {

auto logger() { return core::get_logger("xlm.llm"); }

bool contains(const std::string& haystack, std::string_view needle) {
    return haystack.find(needle) != std::string::npos;
}

// Worth another attempt: the request may succeed a moment later.
bool retryable_status(int status) {
    // 408, 409, 429, 529 and every status from 500 up count; any other status, such as 400 or 401,
    // is thrown at once by create.
    return status == 408 || status == 409 || status == 429 || status == 529 || status >= 500;
}

// Reads Retry-After only as a number of seconds. A value stod cannot parse (an HTTP date, for
// instance), or a negative or non-finite one, gives no hint, so the backoff alone decides.
// Example: "1.5" gives 1500 ms and "900" gives 300000 ms.
std::optional<std::chrono::milliseconds> retry_after(const net::HttpResponse& r) {
    auto value = r.header("retry-after");
    if (!value) return std::nullopt;
    try {
        const double seconds = std::stod(*value);
        if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
        // A server asking for more than five minutes is not honoured beyond
        // that: the session would look dead.
        return std::chrono::milliseconds(
            static_cast<long long>(std::min(seconds, 300.0) * 1000.0));
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

bool LlmError::prompt_too_long() const {
    // Only a 400 whose failure text holds this phrase counts; that text is the one
    // error_from_answer builds, which carries the API's own message.
    return status_ == 400 && contains(what(), "prompt is too long");
}

// The type falls back to "api_error". When the body has no non-empty error.message, the message is
// the start of the raw body through utf8_prefix(body, 300), so a non-JSON error page still shows
// something.
LlmError error_from_answer(int status, const std::string& body) {
    std::string type = "api_error";
    std::string message;
    if (auto parsed = core::parse_tolerant(body); parsed && parsed->is_object()) {
        const auto it = parsed->find("error");
        if (it != parsed->end() && it->is_object()) {
            type = it->value("type", type);
            message = it->value("message", "");
        }
    }
    if (message.empty()) message = core::utf8_prefix(body, 300);
    return LlmError(status, type,
                    "Anthropic API error " + std::to_string(status) + " " + type + ": " + message);
}

// When settings() throws std::logic_error, the base URL comes from the environment variable, with
// the public endpoint as default.
TransportOptions transport_from_environment() {
    TransportOptions o;
    try {
        o.base_url = core::settings().anthropic_base_url;
    } catch (const std::logic_error&) {
        o.base_url = core::env_or("ANTHROPIC_BASE_URL", "https://api.anthropic.com");
    }
    o.api_key = core::env_or("ANTHROPIC_API_KEY", "");
    return o;
}

MessagesApi::MessagesApi(TransportOptions options) : options_(std::move(options)) {}

core::Task<Json> MessagesApi::create(Json body) {
    if (options_.api_key.empty()) {
        // Worded so the session loop files it with the authentication failures.
        throw LlmError(401, "authentication_error",
                       "Anthropic authentication_error: no API key (ANTHROPIC_API_KEY is not "
                       "set) - unauthorized");
    }
    // The clock only times the pauses between attempts, so an injected clock controls every wait.
    core::Clock& clock = options_.clock ? *options_.clock : core::real_clock();

    net::HttpRequest request = net::post_json(core::join_url(options_.base_url, "/v1/messages"),
                                              body);
    request.headers.emplace_back("x-api-key", options_.api_key);
    request.headers.emplace_back("anthropic-version", options_.anthropic_version);
    request.connect_timeout = options_.connect_timeout;
    request.total_timeout = options_.request_timeout;
    // Caps the answer body at 32 MiB (32 << 20 = 33554432 bytes).
    request.max_body_bytes = 32u << 20;
    request.ca_file = options_.ca_file;
    body = Json();  // the request holds the only copy now; histories are large

    std::chrono::milliseconds backoff = options_.initial_backoff;
    // attempt counts from 0, so with max_retries at 4 there are up to five requests, each sending
    // the same request object.
    for (int attempt = 0;; ++attempt) {
        auto call = net::http_client().request(request);
        net::HttpResponse response = co_await std::move(call);

        std::optional<LlmError> failure;
        std::optional<std::chrono::milliseconds> wait_hint;
        if (response.outcome == net::HttpResponse::Outcome::Answered) {
            if (response.ok()) {
                auto parsed = core::parse_tolerant(response.body);
                if (parsed && parsed->is_object()) co_return std::move(*parsed);
                throw LlmError(response.status, "api_error",
                               "Anthropic API error " + std::to_string(response.status) +
                                   " api_error: answer is not JSON");
            }
            failure = error_from_answer(response.status, response.body);
            if (!retryable_status(response.status)) throw *failure;
            wait_hint = retry_after(response);
        } else {
            // Retrying an answer that was lost only costs tokens: nothing on
            // the account depends on a model request.
            failure = LlmError(response.status, "connection_error",
                               "Anthropic API connection error: " + response.error);
        }

        // The caller sees the last failure, whether it is an error answer or a lost connection.
        if (attempt >= options_.max_retries) throw *failure;
        // Example with the defaults: the waits are 2, 4, 8 and 16 s. A 429 carrying Retry-After:
        // 30 on the second round waits 30 s instead of 4, while backoff still doubles to 8 s for
        // the next round.
        const auto wait = std::max(backoff, wait_hint.value_or(std::chrono::milliseconds{0}));
        logger()->warn("Anthropic: {} - nouvel essai {}/{} dans {} ms", failure->what(),
                       attempt + 1, options_.max_retries, wait.count());
        auto pause = clock.sleep_for(wait);
        co_await std::move(pause);
        backoff = std::min(backoff * 2, options_.max_backoff);
    }
}

}  // namespace orvane::agent::host
