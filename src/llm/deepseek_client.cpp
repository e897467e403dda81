/*
 * Sends chat completions to DeepSeek and turns each answer into a priced ChatResponse. The
 * constructor settles the key and base URL once. chat() builds an OpenAI-style body and sends it
 * through post_for_json. It turns each result kind into one of the two exceptions, then reads the
 * text from the first choice and the token counts from `usage`. deepseek_cost_cents prices those
 * counts. usage_count reads every count and turns anything odd into 0.
 */
#include "llm/deepseek_client.hpp"

#include <algorithm>
#include <cmath>

#include "core/logging.hpp"
#include "core/numbers.hpp"
#include "core/settings.hpp"
#include "llm/provider_http.hpp"

namespace orvane::llm {

namespace {

// Strips spaces, tabs, CR and LF from both ends; a string made only of these becomes empty.
std::string trimmed(std::string s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

bool blank(const std::string& s) { return trimmed(s).empty(); }

}  // namespace

// Returns 0 for a non-object, a missing key, a non-number, a non-finite value, zero or a negative.
// The 9e15 cap keeps the cast inside long long. Fractions are truncated, so 12.7 becomes 12.
long long usage_count(const Json& usage, const char* key) {
    if (!usage.is_object()) return 0;
    const auto it = usage.find(key);
    if (it == usage.end() || !it->is_number()) return 0;
    const double v = it->get<double>();
    return std::isfinite(v) && v > 0 && v < 9e15 ? static_cast<long long>(v) : 0;
}

// The prices are dollars per million tokens, hence the division by 1e6 and the factor of 100 for
// cents. Example: 1000 prompt tokens with 400 cache hits and 200 completion tokens cost (600·input
// + 400·hit + 200·output) / 1e6 dollars.
double deepseek_cost_cents(const std::string& model, long long prompt_tokens,
                           long long cache_hit_tokens, long long completion_tokens) {
    const auto& p = core::settings().llm_prices;
    const bool pro = model == "deepseek-v4-pro";
    const double input = pro ? p.deepseek_v4_pro_input : p.deepseek_v4_flash_input;
    const double output = pro ? p.deepseek_v4_pro_output : p.deepseek_v4_flash_output;
    const double hit = pro ? p.deepseek_v4_pro_cache_hit : p.deepseek_v4_flash_cache_hit;
    // Cache hits are part of the prompt count, so only the rest is billed at the full input price.
    // The result is clamped at 0 in case a reply reports more hits than prompt tokens.
    const double fresh = static_cast<double>(std::max(0LL, prompt_tokens - cache_hit_tokens));
    const double dollars = (fresh * input + static_cast<double>(cache_hit_tokens) * hit +
                            static_cast<double>(completion_tokens) * output) /
                           1'000'000.0;
    return core::py_round(dollars * 100.0, 4);
}

DeepSeekClient::DeepSeekClient(DeepSeekOptions options) : options_(std::move(options)) {
    // A missing key does not fail here: has_key() reports it, and chat() throws before any request
    // is made.
    key_ = trimmed(options_.api_key ? *options_.api_key : core::env_or("DEEPSEEK_API_KEY", ""));
    base_url_ = options_.base_url.empty() ? core::settings().deepseek_base_url : options_.base_url;
    while (base_url_.ends_with('/')) base_url_.pop_back();
    if (options_.base_url.empty()) base_url_ += "/v1";
}

ChatResponse DeepSeekClient::chat(const Json& messages, const std::string& model_arg,
                                  int max_tokens, double temperature, bool json_mode,
                                  const std::optional<Json>& tools,
                                  const std::optional<Json>& stop) {
    // Thrown as DeepSeekUnavailable, so the router can fall back to Opus when no key is set.
    if (key_.empty()) throw DeepSeekUnavailable("DEEPSEEK_API_KEY manquante dans l'env.");
    const std::string model = model_arg.empty() ? options_.default_model : model_arg;
    // Thinking models spend tokens on reasoning first: below these the final
    // answer is often cut off entirely.
    if (model == "deepseek-v4-pro") max_tokens = std::max(max_tokens, 4096);
    // These only raise the limit: a Flash call asked for 512 tokens is sent with 2048. Other model
    // names keep the caller's value.
    if (model == "deepseek-v4-flash") max_tokens = std::max(max_tokens, 2048);

    Json body = Json::object();
    body["model"] = model;
    body["messages"] = messages;
    body["max_tokens"] = max_tokens;
    body["temperature"] = temperature;
    body["stream"] = false;
    if (json_mode) body["response_format"] = Json{{"type", "json_object"}};
    if (tools) body["tools"] = *tools;
    if (stop) body["stop"] = *stop;

    ProviderPost post;
    post.url = base_url_ + "/chat/completions";
    post.headers = {{"Authorization", "Bearer " + key_}, {"Content-Type", "application/json"}};
    post.body = core::dump_safe(body);
    post.timeout = options_.timeout;
    post.clock = options_.clock;
    post.ca_file = options_.ca_file;
    const ProviderResult answer = post_for_json(post);
    // Unavailable and Unreadable are recoverable, so the router may fall back on them. Refused
    // becomes DeepSeekHTTPError, which the router does not catch.
    switch (answer.kind) {
        case ProviderResult::Kind::Unavailable:
            throw DeepSeekUnavailable("DeepSeek indisponible après 3 tentatives : " +
                                      answer.failure);
        case ProviderResult::Kind::Refused:
            throw DeepSeekHTTPError(answer.failure);
        case ProviderResult::Kind::Unreadable:
            // Not a completion (a proxy's page): a provider that is not
            // really there, recoverable like a 5xx.
            throw DeepSeekUnavailable(answer.failure);
        case ProviderResult::Kind::Ok:
            break;
    }
    // If `choices` is missing, not an array, empty, or its first item is not an object, `choice`
    // stays an empty object and the text stays empty instead of throwing.
    const Json* raw = &answer.raw;
    ChatResponse r;
    r.raw = *raw;
    r.model = model;
    r.latency_ms = answer.latency_ms;
    Json choice = Json::object();
    if (const auto it = raw->find("choices"); it != raw->end() && it->is_array() && !it->empty() &&
                                              (*it)[0].is_object())
        choice = (*it)[0];
    const Json message =
        choice.contains("message") && choice["message"].is_object() ? choice["message"] : Json::object();
    if (const auto c = message.find("content"); c != message.end() && c->is_string())
        r.text = core::utf8_valid_or_replace(c->get<std::string>());
    // Only logs: the blank text is still returned, and the router decides on a fallback. The
    // warning fires only when reasoning text exists and generation stopped on the length limit.
    if (blank(r.text)) {
        const auto rc = message.find("reasoning_content");
        const std::size_t reasoning =
            rc != message.end() && rc->is_string() ? core::utf8_length(rc->get<std::string>()) : 0;
        const auto fr = choice.find("finish_reason");
        if (reasoning > 0 && fr != choice.end() && fr->is_string() && *fr == "length")
            core::get_logger("xlm.llm")->warn(
                "DeepSeek {} : content vide, reasoning_content={} chars, finish_reason=length. "
                "max_tokens={} insuffisant — augmente pour permettre la sortie finale.",
                model, reasoning, max_tokens);
    }
    const Json usage = raw->contains("usage") ? (*raw)["usage"] : Json();
    r.prompt_tokens = usage_count(usage, "prompt_tokens");
    r.completion_tokens = usage_count(usage, "completion_tokens");
    // `prompt_cache_hit_tokens` comes first; the OpenAI-style
    // `prompt_tokens_details.cached_tokens` is read only without it; with neither, the count stays
    // 0.
    if (usage.is_object() && usage.contains("prompt_cache_hit_tokens"))
        r.cache_hit_tokens = usage_count(usage, "prompt_cache_hit_tokens");
    else if (usage.is_object() && usage.contains("prompt_tokens_details"))
        r.cache_hit_tokens = usage_count(usage["prompt_tokens_details"], "cached_tokens");
    // Cache hits are not added, since they are already inside prompt_tokens.
    r.total_tokens = r.prompt_tokens + r.completion_tokens;
    r.cost_usd_cents =
        deepseek_cost_cents(model, r.prompt_tokens, r.cache_hit_tokens, r.completion_tokens);
    return r;
}

}  // namespace orvane::llm
