/*
 * Sends Messages API calls to Claude Opus and prices them. The constructor settles the key and
 * base URL. chat() builds the body, sends it through post_for_json, turns every non-Ok result into
 * OpusUnavailable, joins the text blocks of the answer and reads the four usage counts.
 * opus_cost_cents prices those counts.
 */
#include "llm/opus_client.hpp"

#include <algorithm>

#include "core/numbers.hpp"
#include "core/settings.hpp"
#include "llm/deepseek_client.hpp"
#include "llm/provider_http.hpp"

namespace orvane::llm {

// Cache reads are taken out of the input and billed at their own price. Cache writes are added on
// top at the write price and not subtracted. Example: 1000 input, 300 read, 200 written and 100
// output give (700·input + 300·read + 200·write + 100·output) / 1e6 dollars.
double opus_cost_cents(long long input_tokens, long long cache_read_tokens,
                       long long cache_creation_tokens, long long output_tokens) {
    const auto& p = core::settings().llm_prices;
    const double fresh = static_cast<double>(std::max(0LL, input_tokens - cache_read_tokens));
    const double dollars =
        (fresh * p.opus_input + static_cast<double>(cache_read_tokens) * p.opus_cache_read +
         static_cast<double>(cache_creation_tokens) * p.opus_cache_write +
         static_cast<double>(output_tokens) * p.opus_output) /
        1'000'000.0;
    return core::py_round(dollars * 100.0, 4);
}

OpusClient::OpusClient(OpusOptions options) : options_(std::move(options)) {
    std::string key = options_.api_key ? *options_.api_key : core::env_or("ANTHROPIC_API_KEY", "");
    const auto first = key.find_first_not_of(" \t\r\n");
    const auto last = key.find_last_not_of(" \t\r\n");
    // Whitespace is trimmed from both ends. An all-blank key becomes empty, and chat() then
    // refuses to send.
    key_ = first == std::string::npos ? "" : key.substr(first, last - first + 1);
    // No version suffix is added here: chat() appends "/v1/messages" to the stripped base.
    base_url_ = options_.base_url.empty() ? core::settings().anthropic_base_url : options_.base_url;
    while (base_url_.ends_with('/')) base_url_.pop_back();
}

OpusChatResponse OpusClient::chat(const Json& messages, const std::optional<std::string>& system,
                                  int max_tokens, double temperature) {
    if (key_.empty()) throw OpusUnavailable("ANTHROPIC_API_KEY manquante dans l'env.");
    Json body = Json::object();
    body["model"] = options_.model;
    body["messages"] = messages;
    body["max_tokens"] = max_tokens;
    body["temperature"] = temperature;
    // `system` is left out of the body when it is absent or empty.
    if (system && !system->empty()) body["system"] = *system;

    ProviderPost post;
    post.url = base_url_ + "/v1/messages";
    post.headers = {{"x-api-key", key_},
                    {"anthropic-version", "2023-06-01"},
                    {"content-type", "application/json"}};
    post.body = core::dump_safe(body);
    post.timeout = options_.timeout;
    post.clock = options_.clock;
    post.ca_file = options_.ca_file;
    const ProviderResult answer = post_for_json(post);
    // Only the three-attempt case gets the "after 3 attempts" prefix. Refused and Unreadable keep
    // post_for_json's own message, yet they are the same exception type, so a caller cannot tell
    // them apart.
    if (answer.kind == ProviderResult::Kind::Unavailable)
        throw OpusUnavailable("Opus indisponible après 3 tentatives : " + answer.failure);
    if (answer.kind != ProviderResult::Kind::Ok) throw OpusUnavailable(answer.failure);
    const Json* raw = &answer.raw;
    OpusChatResponse r;
    r.raw = *raw;
    r.model = options_.model;
    r.latency_ms = answer.latency_ms;
    // Every text block is joined in order, each with invalid UTF-8 replaced. Blocks of any other
    // type are skipped. A missing or non-array `content` leaves the text empty.
    if (const auto c = raw->find("content"); c != raw->end() && c->is_array())
        for (const auto& block : *c)
            if (block.is_object() && block.value("type", "") == "text" && block.contains("text") &&
                block["text"].is_string())
                r.text += core::utf8_valid_or_replace(block["text"].get<std::string>());
    const Json usage = raw->contains("usage") ? (*raw)["usage"] : Json();
    r.input_tokens = usage_count(usage, "input_tokens");
    r.output_tokens = usage_count(usage, "output_tokens");
    r.cache_read_tokens = usage_count(usage, "cache_read_input_tokens");
    r.cache_creation_tokens = usage_count(usage, "cache_creation_input_tokens");
    // Cache reads and writes are not added to the total, only input and output.
    r.total_tokens = r.input_tokens + r.output_tokens;
    r.cost_usd_cents =
        opus_cost_cents(r.input_tokens, r.cache_read_tokens, r.cache_creation_tokens, r.output_tokens);
    return r;
}

}  // namespace orvane::llm
