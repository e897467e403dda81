/*
 * Serves a fake Messages endpoint on a FakeServer: the constructor routes POST /v1/messages to
 * State::handle, and every public setter and getter locks the same State mutex. Each request is
 * recorded first, then checked by check_headers and then check_body, and the first Refusal found
 * becomes an error answer. Only an accepted request is answered, by the responder, then the
 * script, then the fallback. A message answer goes through simulate_usage, which splits the prompt
 * into Blocks with blocks_of, hashes each prefix together with the model, and keeps breakpoint
 * hashes in cached_prefixes across requests. AnthropicReply's named constructors only fill fields,
 * which handle later turns into a message, raw, error or fault response.
 */
#include "fakes/fake_anthropic.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <unordered_set>
#include <utility>

namespace orvane::test {

namespace {

// Where the real API's lookback for cache hits stops, counted in blocks
// before each breakpoint.
constexpr std::size_t kCacheLookbackBlocks = 20;
// Upper bound on cache_control blocks per request; check_body counts tool markers, system block
// markers, message block markers and the top-level marker together against it.
constexpr std::size_t kMaxCacheBreakpoints = 4;

// Ids of the shape the API hands out ("toolu_01" + 22 base62 characters), so
// clients that check or store them see realistic values.
std::string make_id(const std::string& prefix, std::uint64_t n) {
    static constexpr char digits[] =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string tail(22, '0');
    // Fills from the right and stops once n reaches 0, leaving leading '0's: n = 63 gives twenty
    // '0's then "11", since 63 = 1·62 + 1. Each distinct n gives a distinct tail, and 22 base62
    // digits hold any 64-bit n.
    for (std::size_t i = tail.size(); i-- > 0 && n > 0; n /= 62) tail[i] = digits[n % 62];
    return prefix + "01" + tail;
}

// One FNV-1a round over a string: xor each byte in, then multiply by the 64-bit FNV prime.
// Chaining calls lets simulate_usage extend a prefix hash one block at a time.
std::uint64_t fnv1a(std::uint64_t h, const std::string& bytes) {
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    // A separator, so that ("ab","c") and ("a","bc") differ.
    h ^= 0xff;
    h *= 0x100000001b3ull;
    return h;
}

// The string at `key`, or "" when absent or not a string.
std::string str(const Json& object, const char* key) {
    // Non-objects also yield "", so callers can apply str to any JSON value without first checking
    // its kind.
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Also true for the empty string, so check_body refuses "" and "  \n" as text alike.
bool blank(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// Same rule as the pattern quoted in check_body's error. Each char is passed as unsigned char, so
// bytes above 127 reach isalnum in range.
bool valid_tool_name(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    return std::all_of(name.begin(), name.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
}

// A rejection from check_headers or check_body. handle turns it into the API's error body, sent
// with this status.
struct Refusal {
    int status;
    std::string type;
    std::string message;
};

// One block of the prompt as the cache sees it.
struct Block {
    std::string key;  // what identifies it in a prefix
    // tokens_of the block after its cache_control is removed; summed into the prefix totals in
    // simulate_usage.
    int tokens = 0;
    // Set when the block carried cache_control, and by blocks_of on the last block when the
    // request has a top-level marker.
    bool breakpoint = false;
};

// Takes the block by value so cache_control can be erased from the copy. The marker therefore
// changes neither the token count nor the key, and the same content hashes alike whether or not it
// is a breakpoint. The key joins the position label and the compact JSON with a 0x1f byte, so a
// tool and a system block with equal JSON still get different keys.
Block make_block(Json block, const std::string& where) {
    Block b;
    if (block.is_object() && block.contains("cache_control")) {
        b.breakpoint = true;
        block.erase("cache_control");
    }
    b.tokens = FakeAnthropic::tokens_of(block);
    b.key = where + '\x1f' + block.dump();
    return b;
}

// Wraps a string as a text block. A string system prompt or string message content then counts and
// hashes the same as one explicit text block.
Json text_block(const Json& s) { return Json{{"type", "text"}, {"text", s}}; }

}  // namespace

// ---------------------------------------------------------------- AnthropicReply

AnthropicReply AnthropicReply::text(std::string text, std::string stop_reason) {
    AnthropicReply r;
    r.content.push_back(text_block(std::move(text)));
    r.stop_reason = std::move(stop_reason);
    return r;
}

AnthropicReply AnthropicReply::tool_use(std::vector<FakeToolCall> calls, std::string text) {
    AnthropicReply r;
    // An empty text adds no block, so the content may start directly with tool_use blocks.
    if (!text.empty()) r.content.push_back(text_block(std::move(text)));
    // Ids are copied as given; handle fills empty ones with fresh toolu_ ids each time the reply
    // is sent.
    for (auto& c : calls)
        r.content.push_back(
            {{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", c.input}});
    r.stop_reason = "tool_use";
    return r;
}

AnthropicReply AnthropicReply::error(int status, std::string type, std::string message,
                                     std::optional<int> retry_after_s) {
    AnthropicReply r;
    r.kind = Kind::Error;
    r.status = status;
    r.error_type = std::move(type);
    r.message = std::move(message);
    r.retry_after_s = retry_after_s;
    return r;
}

AnthropicReply AnthropicReply::fault(Fault f) {
    AnthropicReply r;
    r.kind = Kind::Fault;
    r.fault_kind = f;
    return r;
}

AnthropicReply AnthropicReply::raw(int status, std::string body, std::string content_type) {
    AnthropicReply r;
    r.kind = Kind::Raw;
    r.status = status;
    // The raw body travels in message; handle sends it unchanged with this status and content
    // type.
    r.message = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

AnthropicReply& AnthropicReply::with_usage(Json usage) {
    // Only stores the override; handle sends it in place of the simulated usage.
    usage_override = std::move(usage);
    return *this;
}

AnthropicReply& AnthropicReply::with_null_usage() { return with_usage(Json(nullptr)); }

AnthropicReply& AnthropicReply::with_delay(std::chrono::milliseconds d) {
    delay = d;
    return *this;
}

// ----------------------------------------------------------------- FakeAnthropic

struct FakeAnthropic::State {
    // Guards every field below. handle holds it for the whole request, except while calling the
    // responder.
    mutable std::mutex mutex;
    std::optional<std::string> api_key = std::string(kApiKey);
    // Consumed from the front, and only by accepted requests that the responder left unanswered.
    std::deque<AnthropicReply> script;
    AnthropicReply fallback = AnthropicReply::text("HOLD");
    std::function<std::optional<AnthropicReply>(const Json&)> responder;
    int context_limit = 200000;
    // Hashes of the model plus each block prefix ending at a breakpoint, gathered from every
    // answered message; only clear_cache empties it.
    std::unordered_set<std::uint64_t> cached_prefixes;
    std::vector<Json> bodies;
    std::vector<Json> usages;
    // One counter shared by request, tool_use and message ids, so no two of them get the same
    // number.
    std::uint64_t next_id = 1;

    std::string request_id() { return make_id("req_", next_id++); }

    FakeResponse handle(const FakeRequest& req);
    std::optional<Refusal> check_headers(const FakeRequest& req) const;
    std::optional<Refusal> check_body(const Json& body) const;
    // The usage of an answered message; remembers the breakpoint prefixes.
    Json simulate_usage(const Json& body, const Json& content);
    // The prompt's blocks in the API's order.
    static std::vector<Block> blocks_of(const Json& body);
};

// Checks key, then version, then content type, and the first failure wins. A request missing both
// key and version gets the 401, not the 400.
std::optional<Refusal> FakeAnthropic::State::check_headers(const FakeRequest& req) const {
    auto key = req.header("x-api-key");
    if (key.empty()) return Refusal{401, "authentication_error", "x-api-key header is required"};
    if (api_key && key != *api_key) return Refusal{401, "authentication_error", "invalid x-api-key"};
    auto version = req.header("anthropic-version");
    if (version.empty())
        return Refusal{400, "invalid_request_error", "anthropic-version: header is required"};
    if (version != "2023-06-01" && version != "2023-01-01")
        return Refusal{400, "invalid_request_error",
                       "anthropic-version: invalid version '" + version + "'"};
    // A prefix test, so parameters such as "; charset=utf-8" still pass.
    if (!req.header("content-type").starts_with("application/json"))
        return Refusal{400, "invalid_request_error", "content-type must be application/json"};
    return std::nullopt;
}

// Validates in a fixed order and returns at the first problem. The context limit comes last
// because blocks_of relies on the shape checked before it.
std::optional<Refusal> FakeAnthropic::State::check_body(const Json& body) const {
    auto bad = [](std::string message) {
        return Refusal{400, "invalid_request_error", std::move(message)};
    };
    if (!body.is_object()) return bad("Input should be a valid dictionary");
    if (!body.contains("model")) return bad("model: Field required");
    if (!body["model"].is_string()) return bad("model: Input should be a valid string");
    if (!body.contains("max_tokens")) return bad("max_tokens: Field required");
    if (!body["max_tokens"].is_number_integer())
        return bad("max_tokens: Input should be a valid integer");
    // Zero and negative values fail; any integer of 1 or more passes.
    if (body["max_tokens"].get<long long>() < 1)
        return bad("max_tokens: Input should be greater than or equal to 1");

    // The top-level cache_control counts as one breakpoint next to the markers on tools, system
    // blocks and message blocks.
    std::size_t breakpoints = body.contains("cache_control") ? 1 : 0;
    auto count_breakpoint = [&](const Json& block) {
        if (block.is_object() && block.contains("cache_control")) ++breakpoints;
    };

    if (body.contains("tools")) {
        const auto& tools = body["tools"];
        if (!tools.is_array()) return bad("tools: Input should be a valid list");
        std::set<std::string> names;
        for (std::size_t i = 0; i < tools.size(); ++i) {
            const auto& t = tools[i];
            auto at = "tools." + std::to_string(i);
            if (!t.is_object() || !t.contains("name") || !t["name"].is_string())
                return bad(at + ".name: Field required");
            auto name = t["name"].get<std::string>();
            if (!valid_tool_name(name))
                return bad(at + ".custom.name: String should match pattern '^[a-zA-Z0-9_-]{1,64}$'");
            // set::insert reports a duplicate through .second, so the second tool with a given
            // name is refused.
            if (!names.insert(name).second) return bad("tools: Tool names must be unique.");
            if (!t.contains("input_schema") || !t["input_schema"].is_object())
                return bad(at + ".custom.input_schema: Field required");
            count_breakpoint(t);
        }
    }

    if (body.contains("system")) {
        const auto& system = body["system"];
        // A string system prompt cannot carry a marker, so only the list form adds breakpoints.
        if (system.is_array()) {
            for (std::size_t i = 0; i < system.size(); ++i) {
                if (str(system[i], "type") != "text" || !system[i].contains("text"))
                    return bad("system." + std::to_string(i) + ": Input should be a text block");
                count_breakpoint(system[i]);
            }
        } else if (!system.is_string()) {
            return bad("system: Input should be a valid string or list of text blocks");
        }
    }

    if (!body.contains("messages")) return bad("messages: Field required");
    const auto& messages = body["messages"];
    if (!messages.is_array()) return bad("messages: Input should be a valid list");
    if (messages.empty()) return bad("messages: at least one message is required");

    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto& m = messages[i];
        auto at = "messages." + std::to_string(i);
        auto role = str(m, "role");
        if (role != "user" && role != "assistant")
            return bad(at + ".role: Input should be 'user' or 'assistant'");
        if (i == 0 && role != "user") return bad("messages: first message must use the \"user\" role");
        const auto& content = m.contains("content") ? m["content"] : Json();
        // Empty content is allowed only for the final message, and only when that message is the
        // assistant's.
        bool last_assistant = i + 1 == messages.size() && role == "assistant";
        if (content.is_string()) {
            if (content.get<std::string>().empty() && !last_assistant)
                return bad(at + ": all messages must have non-empty content except for the "
                                "optional final assistant message");
            continue;
        }
        if (!content.is_array()) return bad(at + ".content: Input should be a valid list");
        if (content.empty() && !last_assistant)
            return bad(at + ": all messages must have non-empty content except for the optional "
                            "final assistant message");
        for (std::size_t k = 0; k < content.size(); ++k) {
            const auto& block = content[k];
            auto bat = at + ".content." + std::to_string(k);
            auto type = str(block, "type");
            // Missing or non-string type. Unknown non-empty types pass, and are only counted for
            // breakpoints.
            if (type.empty()) return bad(bat + ".type: Field required");
            if (type == "text") {
                if (!block.contains("text") || !block["text"].is_string())
                    return bad(bat + ".text: Field required");
                if (blank(block["text"].get<std::string>()))
                    return bad(bat + ".text: text content blocks must contain non-whitespace text");
            } else if (type == "tool_use") {
                if (role != "assistant")
                    return bad(bat + ": tool_use blocks may only appear in assistant messages");
                if (str(block, "id").empty() || str(block, "name").empty() ||
                    !block.contains("input") || !block["input"].is_object())
                    return bad(bat + ": tool_use blocks need an id, a name and an input object");
            } else if (type == "tool_result") {
                if (role != "user")
                    return bad(bat + ": tool_result blocks may only appear in user messages");
                if (str(block, "tool_use_id").empty())
                    return bad(bat + ".tool_use_id: Field required");
                if (block.contains("content") && !block["content"].is_string() &&
                    !block["content"].is_array())
                    return bad(bat + ".content: Input should be a valid string or list");
            }
            // Counted after the type checks, so a block of unknown type with cache_control still
            // counts toward the limit.
            count_breakpoint(block);
        }
    }

    if (breakpoints > kMaxCacheBreakpoints)
        return bad("A maximum of " + std::to_string(kMaxCacheBreakpoints) +
                   " blocks with cache_control may be provided. Found " +
                   std::to_string(breakpoints) + ".");

    // Tool calls and their results must pair up across neighbouring messages.
    auto ids_of = [](const Json& message, const char* type, const char* field) {
        std::vector<std::string> ids;
        if (message["content"].is_array())
            for (const auto& b : message["content"])
                if (str(b, "type") == type) ids.push_back(str(b, field));
        return ids;
    };
    // Every message has passed the role and content checks above, which the const operator[]
    // lookups here rely on.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (messages[i]["role"] == "assistant") {
            auto uses = ids_of(messages[i], "tool_use", "id");
            std::vector<std::string> answered;
            // A tool_use is answered only by the very next message, and only if that message is a
            // user message. For example, if an assistant uses toolu_A and toolu_B and the next
            // user message answers only toolu_A, the request is refused naming toolu_B.
            if (i + 1 < messages.size() && messages[i + 1]["role"] == "user")
                answered = ids_of(messages[i + 1], "tool_result", "tool_use_id");
            std::string missing;
            for (const auto& id : uses)
                if (std::find(answered.begin(), answered.end(), id) == answered.end())
                    missing += (missing.empty() ? "" : ", ") + id;
            if (!missing.empty())
                return bad("messages." + std::to_string(i) +
                           ": `tool_use` ids were found without `tool_result` blocks immediately "
                           "after: " +
                           missing +
                           ". Each `tool_use` block must have a corresponding `tool_result` "
                           "block in the next message.");
        } else if (messages[i]["content"].is_array()) {
            std::vector<std::string> uses;
            // Each tool_result must name a tool_use of the message just before it. A user message
            // that follows another user message has nothing to answer, so any tool_result there is
            // refused.
            if (i > 0 && messages[i - 1]["role"] == "assistant")
                uses = ids_of(messages[i - 1], "tool_use", "id");
            const auto& content = messages[i]["content"];
            for (std::size_t k = 0; k < content.size(); ++k) {
                if (str(content[k], "type") != "tool_result") continue;
                auto id = str(content[k], "tool_use_id");
                if (std::find(uses.begin(), uses.end(), id) == uses.end())
                    return bad("messages." + std::to_string(i) + ".content." + std::to_string(k) +
                               ": unexpected `tool_use_id` found in `tool_result` blocks: " + id +
                               ". Each `tool_result` block must have a corresponding `tool_use` "
                               "block in the previous message.");
            }
        }
    }

    // Uses the same block counting as simulate_usage, so the total checked here equals input plus
    // cache creation plus cache read tokens of the answered message.
    int total = 0;
    for (const auto& b : blocks_of(body)) total += b.tokens;
    if (total > context_limit)
        return bad("prompt is too long: " + std::to_string(total) + " tokens > " +
                   std::to_string(context_limit) + " maximum");
    return std::nullopt;
}

// Flattens the body into tools, then system, then each message's blocks. check_body must have
// passed first, because a missing messages field or role is not handled here.
std::vector<Block> FakeAnthropic::State::blocks_of(const Json& body) {
    std::vector<Block> blocks;
    if (body.contains("tools"))
        for (const auto& t : body["tools"]) blocks.push_back(make_block(t, "tool"));
    if (body.contains("system")) {
        const auto& system = body["system"];
        if (system.is_string())
            blocks.push_back(make_block(text_block(system), "system"));
        else
            for (const auto& s : system) blocks.push_back(make_block(s, "system"));
    }
    for (const auto& m : body["messages"]) {
        auto role = m["role"].get<std::string>();
        // Each message opens with its role, so two turns do not hash alike
        // once joined; a string is the same prompt as one text block.
        if (m["content"].is_string()) {
            blocks.push_back(make_block(text_block(m["content"]), "<" + role));
        } else {
            bool first = true;
            for (const auto& b : m["content"]) {
                // Only a message's first block gets the "<" mark, so two user messages [a][b] and
                // one user message [a, b] produce different keys.
                blocks.push_back(make_block(b, first ? "<" + role : role));
                first = false;
            }
        }
    }
    // The top-level marker puts the breakpoint on the last block.
    if (body.contains("cache_control") && !blocks.empty()) blocks.back().breakpoint = true;
    return blocks;
}

// The hash for prefix i chains the model name and the keys of blocks 0..i. Changing any earlier
// block or the model therefore gives a new hash and misses the cache.
Json FakeAnthropic::State::simulate_usage(const Json& body, const Json& content) {
    auto blocks = blocks_of(body);
    std::vector<std::uint64_t> hash(blocks.size());
    std::vector<int> upto(blocks.size());  // tokens of blocks [0, i]
    std::uint64_t h = fnv1a(0xcbf29ce484222325ull, body["model"].get<std::string>());
    int total = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        h = fnv1a(h, blocks[i].key);
        hash[i] = h;
        total += blocks[i].tokens;
        upto[i] = total;
    }

    int read = 0;
    int written = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (!blocks[i].breakpoint) continue;
        // Looks from the breakpoint itself back through up to 20 earlier blocks, 21 positions in
        // all: for i = 25 that is blocks 25 down to 5.
        std::size_t from = i > kCacheLookbackBlocks ? i - kCacheLookbackBlocks : 0;
        // Walks backwards, so the first hit is the longest cached prefix in range.
        for (std::size_t j = i + 1; j-- > from;)
            if (cached_prefixes.contains(hash[j])) {
                read = std::max(read, upto[j]);
                break;
            }
        // Overwritten at each breakpoint, so it ends as the token count up to the last breakpoint.
        written = upto[i];
    }
    // Remembered only after every lookup, so a request never reads prefixes it writes itself; an
    // identical later request reads them.
    for (std::size_t i = 0; i < blocks.size(); ++i)
        if (blocks[i].breakpoint) cached_prefixes.insert(hash[i]);

    // Example: blocks of 10, 20 and 30 tokens with a breakpoint on the second. The first request
    // gives read 0, creation 30, input 30. Repeating it gives read 30, creation 0, input 30.
    int creation = std::max(0, written - read);
    return Json{{"input_tokens", total - std::max(read, written)},
                {"cache_creation_input_tokens", creation},
                {"cache_read_input_tokens", read},
                {"output_tokens", tokens_of(content)}};
}

FakeResponse FakeAnthropic::State::handle(const FakeRequest& req) {
    std::unique_lock lock(mutex);
    // Every request takes an id, refused or not, so ids advance on errors too.
    auto rid = request_id();
    // Builds the API's error body, echoing the request id in both the body and the request-id
    // header.
    auto error_answer = [&](int status, const std::string& type, const std::string& message) {
        return FakeResponse::json({{"type", "error"},
                                   {"error", {{"type", type}, {"message", message}}},
                                   {"request_id", rid}},
                                  status)
            .with_header("request-id", rid);
    };

    std::optional<Json> body;
    // The body is recorded before any check: the parsed JSON, or the raw text as a JSON string
    // when parsing throws.
    try {
        body = req.json();
        bodies.push_back(*body);
    } catch (const std::exception&) {
        bodies.push_back(Json(req.body));
    }
    // Headers are judged before the body's syntax, so a bad key on a malformed body answers 401.
    if (auto refused = check_headers(req))
        return error_answer(refused->status, refused->type, refused->message);
    if (!body)
        return error_answer(400, "invalid_request_error",
                            "There was an issue with the formatting of your request: the body "
                            "is not valid JSON");
    if (auto refused = check_body(*body))
        return error_answer(refused->status, refused->type, refused->message);

    std::optional<AnthropicReply> reply;
    if (responder) {
        // Unlocked, so that a responder may script the fake itself.
        auto ask = responder;
        lock.unlock();
        reply = ask(*body);
        lock.lock();
    }
    // The script is used only when the responder gave nothing, so the two can be mixed request by
    // request.
    if (!reply && !script.empty()) {
        reply = std::move(script.front());
        script.pop_front();
    }
    // The fallback is copied, not consumed, so it keeps answering every later request.
    if (!reply) reply = fallback;

    FakeResponse res;
    switch (reply->kind) {
        case AnthropicReply::Kind::Fault:
            res = FakeResponse::fault_only(reply->fault_kind);
            break;
        case AnthropicReply::Kind::Raw:
            res = FakeResponse::text(reply->message, reply->status, reply->content_type);
            res.with_header("request-id", rid);
            break;
        case AnthropicReply::Kind::Error:
            res = error_answer(reply->status, reply->error_type, reply->message);
            if (reply->retry_after_s)
                res.with_header("retry-after", std::to_string(*reply->retry_after_s));
            break;
        case AnthropicReply::Kind::Message: {
            Json content = reply->content;
            // Works on a copy, so a reply reused through set_default or a responder gets fresh
            // tool_use ids on every send.
            for (auto& block : content)
                if (block["type"] == "tool_use" && block["id"].get<std::string>().empty())
                    block["id"] = make_id("toolu_", next_id++);
            // Runs even when the usage is overridden, so the request's breakpoints still enter the
            // cache.
            Json usage = simulate_usage(*body, content);
            if (reply->usage_override) usage = *reply->usage_override;
            usages.push_back(usage);
            res = FakeResponse::json({{"id", make_id("msg_", next_id++)},
                                      {"type", "message"},
                                      {"role", "assistant"},
                                      {"model", (*body)["model"]},
                                      {"content", std::move(content)},
                                      {"stop_reason", reply->stop_reason},
                                      {"stop_sequence", nullptr},
                                      {"usage", std::move(usage)}});
            res.with_header("request-id", rid);
            break;
        }
    }
    // Every kind of reply keeps its delay, faults included.
    res.delay = reply->delay;
    return res;
}

// The handler holds its own shared reference to State, so State lives as long as the handler does,
// not only as long as the FakeAnthropic.
FakeAnthropic::FakeAnthropic() : state_(std::make_shared<State>()) {
    server_.route("POST", "/v1/messages",
                  [state = state_](const FakeRequest& req) { return state->handle(req); });
    // Anything else gets the API's own not-found answer, not the bare server's.
    server_.route_prefix("*", "/", [](const FakeRequest& req) {
        return FakeResponse::json(
            {{"type", "error"},
             {"error", {{"type", "not_found_error"}, {"message", "Not found: " + req.path}}}},
            404);
    });
}

// Stops the server before the members are destroyed.
FakeAnthropic::~FakeAnthropic() { server_.stop(); }

std::string FakeAnthropic::base_url() const { return server_.http_url(); }

// Like every setter here, it takes the mutex, so it may be called while requests are being served
// or from inside a responder, which runs unlocked.
void FakeAnthropic::set_api_key(std::optional<std::string> key) {
    std::lock_guard lock(state_->mutex);
    state_->api_key = std::move(key);
}

void FakeAnthropic::push(AnthropicReply r) {
    std::lock_guard lock(state_->mutex);
    state_->script.push_back(std::move(r));
}

void FakeAnthropic::set_default(AnthropicReply r) {
    std::lock_guard lock(state_->mutex);
    state_->fallback = std::move(r);
}

void FakeAnthropic::set_responder(std::function<std::optional<AnthropicReply>(const Json&)> f) {
    std::lock_guard lock(state_->mutex);
    state_->responder = std::move(f);
}

void FakeAnthropic::set_context_limit(int tokens) {
    std::lock_guard lock(state_->mutex);
    state_->context_limit = tokens;
}

// Later requests read nothing until their breakpoints are written again.
void FakeAnthropic::clear_cache() {
    std::lock_guard lock(state_->mutex);
    state_->cached_prefixes.clear();
}

// Returns a copy taken under the lock, so the caller can iterate over it while requests keep
// arriving.
std::vector<Json> FakeAnthropic::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->bodies;
}

std::size_t FakeAnthropic::request_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->bodies.size();
}

std::vector<Json> FakeAnthropic::usages() const {
    std::lock_guard lock(state_->mutex);
    return state_->usages;
}

FakeServer& FakeAnthropic::server() { return server_; }

// Compact dump() length divided by four and rounded up: {"type":"text","text":"hi"} is 27 bytes,
// so (27 + 3) / 4 = 7 tokens, and "[]" counts 1.
int FakeAnthropic::tokens_of(const Json& value) {
    return static_cast<int>((value.dump().size() + 3) / 4);
}

}  // namespace orvane::test
