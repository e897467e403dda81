/*
 * Sends one provider POST with retries and classifies the answer. post_with_retries loops over up
 * to three attempts and returns the first answer that is neither 429 nor 5xx. post_for_json builds
 * on it: it turns no answer into Unavailable, a status of 400 or more into Refused, and a body
 * that is not a JSON object into Unreadable. Only a JSON object comes back as Ok.
 */
#include "llm/provider_http.hpp"

#include "core/json.hpp"
#include "net/http_client.hpp"

namespace orvane::llm {

std::optional<ProviderAnswer> post_with_retries(const ProviderPost& post,
                                                std::string& last_failure) {
    // The waits come before each attempt, the first being 0. Three failures therefore add 4 s of
    // waiting to the request time.
    static constexpr std::chrono::seconds kWaits[] = {std::chrono::seconds(0),
                                                      std::chrono::seconds(1),
                                                      std::chrono::seconds(3)};
    // A test clock here makes the retry waits instant or controllable.
    core::Clock& clock = post.clock ? *post.clock : core::real_clock();
    for (int attempt = 1; attempt <= 3; ++attempt) {
        clock.block_for(kWaits[attempt - 1]);
        net::HttpRequest req;
        req.method = "POST";
        req.url = post.url;
        req.headers = post.headers;
        req.body = post.body;
        req.total_timeout = post.timeout;
        req.fresh_connection = true;
        req.ca_file = post.ca_file;
        // The latency is timed per attempt, so the returned value covers only the attempt that
        // answered, not the earlier waits or failures.
        const auto started = std::chrono::steady_clock::now();
        const net::HttpResponse res = net::http_client().perform(req);
        const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - started)
                                 .count();
        if (res.outcome != net::HttpResponse::Outcome::Answered) {
            // An empty transport error message is replaced by a fixed text, so the failure is
            // never blank.
            last_failure = res.error.empty() ? "reseau injoignable" : res.error;
            continue;
        }
        // Only rate limits and server errors are retried. Any other status, including 4xx, returns
        // at once for post_for_json to classify.
        if (res.status == 429 || (res.status >= 500 && res.status <= 599)) {
            last_failure =
                "HTTP " + std::to_string(res.status) + " (tentative " + std::to_string(attempt) + "/3)";
            continue;
        }
        return ProviderAnswer{res.status, res.body, latency};
    }
    // Reached only after three retried failures. `last_failure` then describes the third attempt
    // alone.
    return std::nullopt;
}

ProviderResult post_for_json(const ProviderPost& post) {
    ProviderResult r;
    const auto answer = post_with_retries(post, r.failure);
    if (!answer) {
        r.kind = ProviderResult::Kind::Unavailable;
        return r;
    }
    r.latency_ms = answer->latency_ms;
    // A 500-character prefix of the body, with invalid UTF-8 replaced, is used in both failure
    // messages.
    const std::string excerpt = core::utf8_prefix(core::utf8_valid_or_replace(answer->body), 500);
    if (answer->status >= 400) {
        r.kind = ProviderResult::Kind::Refused;
        r.failure = "HTTP " + std::to_string(answer->status) + ": " + excerpt;
        return r;
    }
    auto raw = core::parse_tolerant(answer->body);
    // A body that parses to an array or a scalar counts as unreadable, like an HTML page that does
    // not parse.
    if (!raw || !raw->is_object()) {
        r.kind = ProviderResult::Kind::Unreadable;
        r.failure = "HTTP " + std::to_string(answer->status) + ": reponse illisible: " + excerpt;
        return r;
    }
    r.raw = std::move(*raw);
    return r;
}

}  // namespace orvane::llm
