/*
 * Answers Telegram Bot API requests on the fake server. The constructor routes every path under
 * /bot to State::answer, which checks the token, applies any scripted hang or error for the
 * method, merges query, form or JSON parameters, and hands sendMessage or getUpdates to their
 * handlers. All mutable state sits in one shared State guarded by one mutex. The public methods
 * let tests queue incoming updates, script faults, and read back what was accepted or refused.
 * sendMessage checks rely on the local UTF-8 decoder and on parse_html.
 */
#include "fakes/fake_telegram.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

namespace orvane::test {

namespace {

using Json = FakeTelegram::Json;

// Builds Telegram's error envelope, with the HTTP status repeated as error_code. When
// retry_after_s is set, the seconds appear both in parameters.retry_after and in a Retry-After
// header, so a client reading either one sees the same wait.
FakeResponse error_answer(int status, const std::string& description,
                          std::optional<int> retry_after_s = std::nullopt) {
    Json body = Json::object();
    body["ok"] = false;
    body["error_code"] = status;
    body["description"] = description;
    if (retry_after_s) body["parameters"] = Json{{"retry_after", *retry_after_s}};
    FakeResponse r = FakeResponse::json(body, status);
    if (retry_after_s) r.with_header("Retry-After", std::to_string(*retry_after_s));
    return r;
}

// Wraps a result in the success envelope; no status is passed, so FakeResponse::json's default
// applies.
FakeResponse ok_answer(Json result) {
    Json body = Json::object();
    body["ok"] = true;
    body["result"] = std::move(result);
    return FakeResponse::json(body);
}

// Decodes one UTF-8 sequence at `i`; nullopt when invalid.
std::optional<std::pair<char32_t, std::size_t>> decode_utf8(const std::string& s, std::size_t i) {
    // Returns the code point and the number of bytes consumed; the caller must pass i < s.size().
    // Example: bytes C3 A9 give len 2 and cp 0x03 after masking, then (0x03 << 6) | 0x29 = 0xE9,
    // consuming 2 bytes.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return std::make_pair(char32_t(b0), std::size_t(1));
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // The lead byte fixes both the sequence length and the smallest code point that length may
    // carry. A lone continuation byte (10xxxxxx) or a longer lead falls to the nullopt branch.
    if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F, min = 0x80;
    else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F, min = 0x800;
    else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07, min = 0x10000;
    else return std::nullopt;
    // A sequence cut off by the end of the string is invalid, and nothing past the end is read.
    if (i + len > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms, values beyond Unicode and UTF-16 surrogate halves. For example, C0
    // 80 decodes to 0, which is below min 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return std::make_pair(cp, len);
}

// Walks the whole string one sequence at a time; the empty string is valid.
bool valid_utf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto d = decode_utf8(s, i);
        if (!d) return false;
        i += d->second;
    }
    return true;
}

// Inverse of decode_utf8 for one code point. Callers only pass values already checked to be at
// most 0x10FFFF and not surrogates. Example: 0xE9 gives 0xC0|0x03 = C3 and 0x80|0x29 = A9.
std::string encode_utf8(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// Lower-case tag names that parse_html accepts in a start tag; the set is built once, on first
// use.
const std::set<std::string>& supported_tags() {
    static const std::set<std::string> tags = {
        "b",   "strong", "i",    "em",         "u",        "ins",       "s",   "strike",
        "del", "a",      "code", "pre",        "span",     "tg-spoiler", "tg-emoji",
        "blockquote"};
    return tags;
}

// Reads an integer parameter. Absent, empty, partly numeric ("12ab") or out-of-range text all give
// nullopt: stoll's throws are caught, and the used-length check refuses a partial parse.
std::optional<long long> integer_param(const std::map<std::string, std::string>& params,
                                       const char* key) {
    const auto it = params.find(key);
    if (it == params.end() || it->second.empty()) return std::nullopt;
    try {
        std::size_t used = 0;
        const long long v = std::stoll(it->second, &used);
        if (used != it->second.size()) return std::nullopt;
        return v;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

// Everything the fake remembers, shared by the route handler and the public methods; every access
// takes mutex.
struct FakeTelegram::State {
    mutable std::mutex mutex;
    std::string token = kToken;
    // Counters for update_id, outgoing message_id and incoming message_id. Each is incremented
    // after use, so ids never repeat within one instance.
    std::int64_t next_update_id = 730000001;
    std::int64_t next_message_id = 1;
    std::int64_t next_incoming_id = 5001;
    std::deque<Json> updates;
    // Offset of every getUpdates call in arrival order; 0 is recorded when none was sent.
    std::vector<long long> offsets;
    std::size_t get_updates_calls = 0;
    std::chrono::milliseconds long_poll_cap{50};
    std::vector<Sent> sent;
    std::vector<std::string> refusals;
    // Per-method queues of canned answers, each consumed once. hanging holds the methods whose
    // calls are never answered.
    std::map<std::string, std::deque<FakeResponse>> scripted;
    std::set<std::string> hanging;

    // Runs the checks in this order: chat_id, UTF-8, parse_mode, emptiness, length. The first
    // failure is recorded in refusals and answered with 400. Only an accepted message gets a
    // message_id and is added to sent. Runs with mutex already held by answer.
    FakeResponse send_message(const std::map<std::string, std::string>& params) {
        const auto field = [&](const char* key) {
            const auto it = params.find(key);
            return it == params.end() ? std::string() : it->second;
        };
        Sent s;
        s.chat_id = field("chat_id");
        s.text = field("text");
        s.parse_mode = field("parse_mode");
        auto refuse = [&](const std::string& description) {
            refusals.push_back(description);
            return error_answer(400, description);
        };
        // An absent chat_id reads as empty here.
        if (s.chat_id.empty()) return refuse("Bad Request: chat_id is empty");
        if (!valid_utf8(s.text)) return refuse("Bad Request: strings must be encoded in UTF-8");
        // parse_mode is compared case-insensitively, so "HTML" and "html" both select the HTML
        // reader; any other non-empty mode is refused.
        std::string mode = s.parse_mode;
        std::transform(mode.begin(), mode.end(), mode.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (mode == "html") {
            const Parsed parsed = parse_html(s.text);
            if (!parsed.plain) return refuse("Bad Request: can't parse entities: " + parsed.error);
            s.plain = *parsed.plain;
        } else if (!mode.empty()) {
            return refuse("Bad Request: unsupported parse_mode");
        } else {
            s.plain = s.text;
        }
        // Emptiness and length are judged on the plain text. So "<b> </b>" is refused as empty
        // even though the posted text is not.
        if (s.plain.find_first_not_of(" \t\r\n") == std::string::npos)
            return refuse("Bad Request: message text is empty");
        // Length is counted in UTF-16 units. 4096 ASCII characters pass, but 2049 four-byte emoji
        // (4098 units) are too long.
        if (utf16_length(s.plain) > 4096) return refuse("Bad Request: message is too long");
        s.message_id = next_message_id++;
        Json result = Json::object();
        result["message_id"] = s.message_id;
        result["from"] = Json{{"id", 123456789}, {"is_bot", true}, {"first_name", "OrvaneBot"}};
        // A chat_id that is not an integer still passes the checks, but it is echoed as chat id 0
        // of type private. Negative ids are reported as groups.
        const long long chat = integer_param(params, "chat_id").value_or(0);
        result["chat"] = Json{{"id", chat}, {"type", chat < 0 ? "group" : "private"}};
        result["date"] = static_cast<long long>(std::time(nullptr));
        result["text"] = s.plain;
        sent.push_back(std::move(s));
        return ok_answer(std::move(result));
    }

    // Applies the offset, then answers from the pending queue. A positive offset forgets every
    // update with a smaller id, a negative one keeps only the last -offset updates, and zero
    // forgets nothing. Forgetting happens before the answer is built, so confirmed updates are
    // never resent.
    FakeResponse get_updates(const std::map<std::string, std::string>& params) {
        const long long offset = integer_param(params, "offset").value_or(0);
        long long limit = integer_param(params, "limit").value_or(100);
        // A limit outside 1..100 is pulled in: 0 becomes 1 and 500 becomes 100. A negative timeout
        // counts as 0.
        limit = std::clamp<long long>(limit, 1, 100);
        const long long timeout = std::max<long long>(0, integer_param(params, "timeout").value_or(0));
        offsets.push_back(offset);
        ++get_updates_calls;
        auto id_of = [](const Json& u) { return u["update_id"].get<long long>(); };
        if (offset > 0) {
            while (!updates.empty() && id_of(updates.front()) < offset) updates.pop_front();
        } else if (offset < 0) {
            // Example: offset -1 with five updates pending keeps only the newest one.
            const auto keep = static_cast<std::size_t>(-offset);
            while (updates.size() > keep) updates.pop_front();
        }
        Json result = Json::array();
        // Updates are copied into the answer without being removed; they stay pending until a
        // later offset confirms them.
        for (const auto& u : updates) {
            if (static_cast<long long>(result.size()) >= limit) break;
            result.push_back(u);
        }
        FakeResponse r = ok_answer(result);
        // Only an empty answer is held, for the smaller of timeout and long_poll_cap. Timeout 30
        // with the 50 ms default waits 50 ms; timeout 0 answers at once.
        if (result.empty())
            r.delay = std::min<std::chrono::milliseconds>(std::chrono::seconds(timeout),
                                                          long_poll_cap);
        return r;
    }

    // Entry point for every request under /bot. The path is split at the first slash after "/bot",
    // so "/bot123:x/sendMessage" gives token "123:x" and method "sendMessage".
    FakeResponse answer(const FakeRequest& request) {
        // "/bot<token>/<method>"
        const std::string& path = request.path;
        const auto slash = path.find('/', 4);
        if (path.rfind("/bot", 0) != 0 || slash == std::string::npos)
            return error_answer(404, "Not Found");
        const std::string token = path.substr(4, slash - 4);
        const std::string method = path.substr(slash + 1);
        // The lock is held from here to the end, so the handlers below run with mutex held.
        std::lock_guard lock(mutex);
        // The token is checked first, so a call with a wrong token neither hangs nor consumes a
        // scripted answer.
        if (token != this->token) return error_answer(401, "Unauthorized");
        if (hanging.count(method)) return FakeResponse::fault_only(Fault::Hang);
        // A scripted answer is returned before the body is read. It replaces the call whatever its
        // parameters and leaves sent and refusals untouched.
        if (auto it = scripted.find(method); it != scripted.end() && !it->second.empty()) {
            FakeResponse r = it->second.front();
            it->second.pop_front();
            return r;
        }
        // Body parameters override query parameters of the same name. JSON values that are not
        // strings keep their JSON text, so a numeric chat_id 424242 becomes "424242", which
        // integer_param still reads.
        std::map<std::string, std::string> params = request.params;
        if (request.method == "POST") {
            const std::string type = request.header("content-type");
            if (type.find("application/x-www-form-urlencoded") != std::string::npos) {
                for (auto& [k, v] : request.form()) params[k] = v;
            } else if (type.find("application/json") != std::string::npos) {
                try {
                    for (const auto& [k, v] : request.json().items())
                        params[k] = v.is_string() ? v.get<std::string>() : v.dump();
                } catch (...) {
                    return error_answer(400, "Bad Request: can't parse JSON");
                }
            }
        }
        if (method == "sendMessage") return send_message(params);
        if (method == "getUpdates") return get_updates(params);
        // The path has the right shape, but the method is neither of the two handled.
        return error_answer(404, "Not Found");
    }
};

// The handler captures the shared State rather than this, which keeps the state alive for as long
// as the server holds the route.
FakeTelegram::FakeTelegram() : state_(std::make_shared<State>()) {
    server_.route_prefix("*", "/bot", [state = state_](const FakeRequest& r) {
        return state->answer(r);
    });
}

// Stops the server before the members are destroyed.
FakeTelegram::~FakeTelegram() { server_.stop(); }

void FakeTelegram::set_token(std::string token) {
    std::lock_guard lock(state_->mutex);
    state_->token = std::move(token);
}

// The incoming id is taken under its own short lock, which is released before push_update locks
// the same non-recursive mutex again. The sender defaults to the chat id.
std::int64_t FakeTelegram::push_message(std::int64_t chat_id, const std::string& text,
                                        std::optional<std::int64_t> from_id) {
    Json message = Json::object();
    std::int64_t incoming = 0;
    {
        std::lock_guard lock(state_->mutex);
        incoming = state_->next_incoming_id++;
    }
    message["message_id"] = incoming;
    message["from"] = Json{{"id", from_id.value_or(chat_id)},
                           {"is_bot", false},
                           {"first_name", "Operateur"}};
    message["chat"] = Json{{"id", chat_id}, {"type", chat_id < 0 ? "group" : "private"}};
    message["date"] = static_cast<long long>(std::time(nullptr));
    message["text"] = text;
    return push_update(Json{{"message", std::move(message)}});
}

// Any update_id in body is dropped and replaced by the next counter value. Pushed updates
// therefore keep rising ids, which the getUpdates offset logic relies on.
std::int64_t FakeTelegram::push_update(Json body) {
    std::lock_guard lock(state_->mutex);
    const std::int64_t id = state_->next_update_id++;
    Json update = Json::object();
    update["update_id"] = id;
    for (auto& [k, v] : body.items())
        if (k != "update_id") update[k] = v;
    state_->updates.push_back(std::move(update));
    return id;
}

std::size_t FakeTelegram::pending_updates() const {
    std::lock_guard lock(state_->mutex);
    return state_->updates.size();
}

std::vector<long long> FakeTelegram::offsets_asked() const {
    std::lock_guard lock(state_->mutex);
    return state_->offsets;
}

std::size_t FakeTelegram::get_updates_calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->get_updates_calls;
}

void FakeTelegram::set_long_poll_cap(std::chrono::milliseconds cap) {
    std::lock_guard lock(state_->mutex);
    state_->long_poll_cap = cap;
}

// Returns a copy taken under the lock, so callers can read it while the server keeps answering.
std::vector<FakeTelegram::Sent> FakeTelegram::sent() const {
    std::lock_guard lock(state_->mutex);
    return state_->sent;
}

std::size_t FakeTelegram::sent_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->sent.size();
}

std::vector<std::string> FakeTelegram::refusals() const {
    std::lock_guard lock(state_->mutex);
    return state_->refusals;
}

// Polls sent_count every 5 ms. The count is checked before the deadline, so a target reached just
// as time runs out still returns true; n of 0 returns true at once.
bool FakeTelegram::wait_for_sent(std::size_t n, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (sent_count() >= n) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Queues times copies of one error answer behind any already scripted for method; times of zero or
// less queues nothing.
void FakeTelegram::fail_next(const std::string& method, int status,
                             const std::string& description, int times,
                             std::optional<int> retry_after_s) {
    std::lock_guard lock(state_->mutex);
    for (int i = 0; i < times; ++i)
        state_->scripted[method].push_back(error_answer(status, description, retry_after_s));
}

// Example: retry_after_s 3 answers 429 with description "Too Many Requests: retry after 3",
// parameters.retry_after 3 and a Retry-After: 3 header.
void FakeTelegram::rate_limit_next(const std::string& method, int retry_after_s, int times) {
    fail_next(method, 429, "Too Many Requests: retry after " + std::to_string(retry_after_s),
              times, retry_after_s);
}

// Hanging is checked before scripted answers, so while it is on, queued faults for the method stay
// queued.
void FakeTelegram::hang(const std::string& method, bool on) {
    std::lock_guard lock(state_->mutex);
    if (on)
        state_->hanging.insert(method);
    else
        state_->hanging.erase(method);
}

// An invalid byte counts as one unit instead of failing. A valid code point counts 2 at or above
// 0x10000 and 1 otherwise, so "a" plus one emoji gives 3.
std::size_t FakeTelegram::utf16_length(const std::string& text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto d = decode_utf8(text, i);
        if (!d) {
            ++n;
            ++i;
            continue;
        }
        n += d->first >= 0x10000 ? 2 : 1;
        i += d->second;
    }
    return n;
}

// Makes a single pass over the bytes. Tags are pushed onto and popped from open to enforce
// nesting, entities are decoded into plain, and every other byte is copied. On the first error it
// returns with plain unset and error holding a description with the byte offset.
FakeTelegram::Parsed FakeTelegram::parse_html(const std::string& text) {
    Parsed out;
    std::string plain;
    std::vector<std::string> open;
    auto fail = [&](std::string why) {
        out.error = std::move(why);
        return out;
    };
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '<') {
            // End tag: its name is lower-cased and trailing spaces are trimmed, so "</B >" closes
            // "b". It must match the innermost open tag.
            if (i + 1 < text.size() && text[i + 1] == '/') {
                const auto close = text.find('>', i);
                if (close == std::string::npos)
                    return fail("Unclosed end tag at byte offset " + std::to_string(i));
                std::string name = text.substr(i + 2, close - i - 2);
                std::transform(name.begin(), name.end(), name.begin(),
                               [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
                while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
                    name.pop_back();
                if (open.empty())
                    return fail("Unexpected end tag at byte offset " + std::to_string(i));
                if (name != open.back())
                    return fail("Unmatched end tag at byte offset " + std::to_string(i) +
                                ", expected \"</" + open.back() + ">\", found \"</" + name + ">\"");
                open.pop_back();
                i = close + 1;
                continue;
            }
            // Start tag: the name is letters, digits and '-', lower-cased, and must end at '>' or
            // whitespace. Attributes after it are skipped, unread, up to the next '>'.
            std::size_t k = i + 1;
            std::string name;
            while (k < text.size() &&
                   (std::isalnum(static_cast<unsigned char>(text[k])) || text[k] == '-'))
                name += static_cast<char>(std::tolower(static_cast<unsigned char>(text[k++])));
            const bool ends_name =
                k < text.size() && (text[k] == '>' || std::isspace(static_cast<unsigned char>(text[k])));
            if (name.empty() || !ends_name || !supported_tags().count(name))
                return fail("Unsupported start tag \"" + name + "\" at byte offset " +
                            std::to_string(i));
            const auto close = text.find('>', k);
            if (close == std::string::npos)
                return fail("Unclosed start tag at byte offset " + std::to_string(i));
            open.push_back(name);
            i = close + 1;
            continue;
        }
        // An entity needs a ';' within 10 bytes of the '&'. Otherwise the name is empty, no form
        // matches, and a bare '&' becomes an error.
        if (c == '&') {
            const auto semi = text.find(';', i);
            const std::string entity =
                semi == std::string::npos || semi - i > 10 ? "" : text.substr(i + 1, semi - i - 1);
            std::optional<std::string> decoded;
            if (entity == "lt") decoded = "<";
            else if (entity == "gt") decoded = ">";
            else if (entity == "amp") decoded = "&";
            else if (entity == "quot") decoded = "\"";
            else if (entity.size() > 1 && entity[0] == '#') {
                // A numeric entity may be decimal or hex (&#233; or &#xE9;). It must use every
                // digit and name a nonzero, non-surrogate code point up to 0x10FFFF; if stoul
                // throws, decoded stays empty.
                try {
                    const bool hex = entity[1] == 'x' || entity[1] == 'X';
                    const std::string digits = entity.substr(hex ? 2 : 1);
                    std::size_t used = 0;
                    const unsigned long cp = std::stoul(digits, &used, hex ? 16 : 10);
                    if (used == digits.size() && cp > 0 && cp <= 0x10FFFF &&
                        !(cp >= 0xD800 && cp <= 0xDFFF))
                        decoded = encode_utf8(static_cast<char32_t>(cp));
                } catch (...) {
                }
            }
            if (!decoded)
                return fail("Character entity expected at byte offset " + std::to_string(i));
            plain += *decoded;
            i = semi + 1;
            continue;
        }
        plain += c;
        ++i;
    }
    // Tags still open at the end are an error, naming the innermost one.
    if (!open.empty())
        return fail("Can't find end tag corresponding to start tag \"" + open.back() + "\"");
    out.plain = std::move(plain);
    return out;
}

}  // namespace orvane::test
