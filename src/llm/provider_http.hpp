// The POST both model providers share: up to three attempts, waiting 0, 1
// and 3 s before them on the caller's clock, each on a fresh connection, a
// rate limit (429), a server error (5xx) or a network failure retried, any
// other answer returned as it is.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"

namespace orvane::llm {

struct ProviderPost {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds timeout{60000};
    core::Clock* clock = nullptr;
    std::string ca_file;
};

struct ProviderAnswer {
    int status = 0;
    std::string body;
    long long latency_ms = 0;  // of the answering attempt
};

// The first answer that is neither 429 nor 5xx; nullopt after three failed
// attempts, with the last failure ("HTTP 503 (tentative 3/3)" or the
// network error) in `last_failure`.
std::optional<ProviderAnswer> post_with_retries(const ProviderPost& post,
                                                std::string& last_failure);

// post_with_retries and the reading of its answer as a JSON object.
struct ProviderResult {
    enum class Kind {
        Ok,           // `raw` holds the answer
        Unavailable,  // three failed attempts: `failure` is the last one
        Refused,      // a status of 400 or more: "HTTP {status}: {body, 500 chars}"
        Unreadable,   // an answer that is not a JSON object
    };
    Kind kind = Kind::Ok;
    std::string failure;
    nlohmann::ordered_json raw;
    long long latency_ms = 0;
};
ProviderResult post_for_json(const ProviderPost& post);

}  // namespace orvane::llm
