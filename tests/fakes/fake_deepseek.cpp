/*
 * Fakes a chat-completions endpoint whose single POST handler runs under one mutex. It counts the
 * request, checks the bearer key, parses and records the body, then takes the next scripted
 * DeepSeekReply or the default. That reply is rendered as a fault, an error body or a completion.
 * The factories and chainable setters describe what to answer, and push() queues replies. bodies()
 * and requests() read back what arrived.
 */
#include "fakes/fake_deepseek.hpp"

#include <deque>
#include <mutex>

namespace orvane::test {

using Json = nlohmann::ordered_json;

DeepSeekReply DeepSeekReply::text(std::string text, long long prompt_tokens,
                                  long long completion_tokens, long long cache_hit_tokens) {
    DeepSeekReply r;
    r.content = std::move(text);
    r.prompt_tokens = prompt_tokens;
    r.completion_tokens = completion_tokens;
    r.cache_hit_tokens = cache_hit_tokens;
    return r;
}

// Content stays empty and only reasoning is filled, with fixed token counts of 100 and 2048.
DeepSeekReply DeepSeekReply::reasoning_only(std::size_t reasoning_chars) {
    DeepSeekReply r;
    r.reasoning = std::string(reasoning_chars, 'r');
    r.finish_reason = "length";
    r.prompt_tokens = 100;
    r.completion_tokens = 2048;
    return r;
}

DeepSeekReply DeepSeekReply::error(int status, std::string message) {
    DeepSeekReply r;
    r.status = status;
    r.error_message = std::move(message);
    return r;
}

DeepSeekReply DeepSeekReply::fault(Fault f) {
    DeepSeekReply r;
    r.fault_kind = f;
    return r;
}

// These setters return *this so they chain onto a factory, e.g.
// DeepSeekReply::text("hi").without_usage().
DeepSeekReply& DeepSeekReply::with_openai_cache_field() {
    usage = Usage::OpenAiField;
    return *this;
}
DeepSeekReply& DeepSeekReply::with_null_usage() {
    usage = Usage::Null;
    return *this;
}
DeepSeekReply& DeepSeekReply::without_usage() {
    usage = Usage::Absent;
    return *this;
}

struct FakeDeepSeek::State {
    mutable std::mutex mutex;
    std::deque<DeepSeekReply> script;
    DeepSeekReply fallback = DeepSeekReply::text("ok");
    std::vector<Json> bodies;
    std::size_t requests = 0;
    // Numbers the completion ids; it only advances when a completion is answered.
    long long next_id = 1;
};

namespace {

FakeResponse api_error(int status, const std::string& message, const std::string& type) {
    return FakeResponse::json(
        Json{{"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", nullptr}}}},
        status);
}

}  // namespace

FakeDeepSeek::FakeDeepSeek() : state_(std::make_shared<State>()) {
    server_.route("POST", "/v1/chat/completions", [s = state_](const FakeRequest& req) {
        // The lock spans the whole handler, so counts, script pops and ids stay in step across
        // concurrent requests.
        std::lock_guard lock(s->mutex);
        // Counted before the key check, so refused requests are included.
        ++s->requests;
        if (req.header("authorization") != std::string("Bearer ") + kApiKey)
            return api_error(401,
                             "Authentication Fails, Your api key: ****" +
                                 std::string("invalid") + " is invalid",
                             "authentication_error");
        Json body;
        // A body that is not JSON gets 400 and is not recorded, though it was counted.
        try {
            body = req.json();
        } catch (const std::exception&) {
            return api_error(400, "Failed to deserialize the JSON body", "invalid_request_error");
        }
        s->bodies.push_back(body);
        // The script is consumed front first; the default is only copied, so it answers every
        // request once the script is empty.
        DeepSeekReply r = s->fallback;
        if (!s->script.empty()) {
            r = std::move(s->script.front());
            s->script.pop_front();
        }
        // A fault takes precedence over any status in the same reply.
        if (r.fault_kind != Fault::None) return FakeResponse::fault_only(r.fault_kind);
        if (r.status != 200) {
            // E.g. 429 maps to rate_limit_reached_error, 503 to server_error, and 400 or 404 to
            // invalid_request_error.
            const std::string type = r.status == 429   ? "rate_limit_reached_error"
                                     : r.status >= 500 ? "server_error"
                                                       : "invalid_request_error";
            return api_error(r.status, r.error_message, type);
        }
        Json message{{"role", "assistant"}, {"content", r.content}};
        if (!r.reasoning.empty()) message["reasoning_content"] = r.reasoning;
        // Ids run chatcmpl-1, chatcmpl-2, ...; the model is echoed from the request, or empty if
        // it was missing.
        Json answer{{"id", "chatcmpl-" + std::to_string(s->next_id++)},
                    {"object", "chat.completion"},
                    {"created", 1767225600},
                    {"model", body.value("model", "")},
                    {"choices", Json::array({Json{{"index", 0},
                                                  {"message", message},
                                                  {"logprobs", nullptr},
                                                  {"finish_reason", r.finish_reason}}})}};
        // With the text() defaults of 100 and 20 the total is 120.
        Json usage{{"prompt_tokens", r.prompt_tokens},
                   {"completion_tokens", r.completion_tokens},
                   {"total_tokens", r.prompt_tokens + r.completion_tokens}};
        switch (r.usage) {
            case DeepSeekReply::Usage::DeepSeekField:
                usage["prompt_cache_hit_tokens"] = r.cache_hit_tokens;
                // E.g. 100 prompt tokens with 30 hits report 70 misses.
                usage["prompt_cache_miss_tokens"] = r.prompt_tokens - r.cache_hit_tokens;
                answer["usage"] = usage;
                break;
            case DeepSeekReply::Usage::OpenAiField:
                // This form reports only the hits; no miss count is given.
                usage["prompt_tokens_details"] = Json{{"cached_tokens", r.cache_hit_tokens}};
                answer["usage"] = usage;
                break;
            case DeepSeekReply::Usage::Null:
                answer["usage"] = nullptr;
                break;
            case DeepSeekReply::Usage::Absent:
                // No usage key at all, unlike Null, which sends usage: null.
                break;
        }
        return FakeResponse::json(answer);
    });
}

FakeDeepSeek::~FakeDeepSeek() { server_.stop(); }

std::string FakeDeepSeek::base_url() const { return server_.http_url(); }

void FakeDeepSeek::push(DeepSeekReply r) {
    std::lock_guard lock(state_->mutex);
    state_->script.push_back(std::move(r));
}

void FakeDeepSeek::set_default(DeepSeekReply r) {
    std::lock_guard lock(state_->mutex);
    state_->fallback = std::move(r);
}

std::vector<Json> FakeDeepSeek::bodies() const {
    std::lock_guard lock(state_->mutex);
    return state_->bodies;
}

std::size_t FakeDeepSeek::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

FakeServer& FakeDeepSeek::server() { return server_; }

}  // namespace orvane::test
