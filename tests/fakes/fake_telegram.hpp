// Loopback stand-in for the Telegram Bot API (the methods the agent uses:
// sendMessage and getUpdates), on FakeServer, speaking its wire format:
// "/bot<token>/<method>", answers {"ok": true, "result": ...} and errors
// {"ok": false, "error_code": N, "description": ...}.
//
// Enforced as Telegram does:
//   - the token in the path (401 "Unauthorized" otherwise); unknown methods
//     404 "Not Found";
//   - sendMessage: chat_id present (400 "Bad Request: chat_id is empty"),
//     text valid UTF-8 and not empty; with parse_mode HTML, every '<' opens
//     a supported tag (b strong i em u ins s strike del a code pre span
//     tg-spoiler tg-emoji blockquote) closed in order, every '&' starts
//     &lt; &gt; &amp; &quot; or a numeric entity (400 "Bad Request: can't
//     parse entities: ..."); at most 4096 characters (UTF-16 units) once the
//     entities are read (400 "Bad Request: message is too long");
//   - getUpdates: `offset` confirms every update below it (they are
//     forgotten); a negative offset gives the last -offset updates and
//     forgets the earlier ones; at most `limit` (1..100, default 100) per
//     answer; with nothing to give it holds the request for the long poll
//     (`timeout` seconds, capped by set_long_poll_cap) and answers [].
// Scripted faults per method: an error answer (429 carries
// parameters.retry_after), a hang.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_server.hpp"

namespace orvane::test {

class FakeTelegram {
  public:
    using Json = nlohmann::ordered_json;
    static constexpr const char* kToken = "123456789:AAF-fake_Token-for-tests";
    static constexpr std::int64_t kChatId = 424242;

    struct Sent {
        std::string chat_id;
        std::string text;        // as posted
        std::string parse_mode;  // empty when none
        std::string plain;       // the text once Telegram read its entities
        std::int64_t message_id = 0;
    };

    FakeTelegram();
    ~FakeTelegram();
    FakeTelegram(const FakeTelegram&) = delete;
    FakeTelegram& operator=(const FakeTelegram&) = delete;

    // TELEGRAM_API_URL for the client.
    std::string base_url() const { return server_.http_url(); }
    FakeServer& server() { return server_; }
    void set_token(std::string token);

    // ---- incoming updates (the operator's side)
    // A text message in `chat_id` from user `from_id` (the chat's own id
    // when not given); a negative chat id is a group. Gives its update_id.
    std::int64_t push_message(std::int64_t chat_id, const std::string& text,
                              std::optional<std::int64_t> from_id = std::nullopt);
    // Any update body (edited_message, channel_post, ...); update_id added.
    std::int64_t push_update(Json body);
    // Updates not yet confirmed or forgotten.
    std::size_t pending_updates() const;
    // The offsets of every getUpdates received, in order.
    std::vector<long long> offsets_asked() const;
    std::size_t get_updates_calls() const;
    // Longest hold of an empty long poll (default 50 ms, so tests stay fast).
    void set_long_poll_cap(std::chrono::milliseconds cap);

    // ---- sendMessage
    // Accepted messages, in order.
    std::vector<Sent> sent() const;
    std::size_t sent_count() const;
    // sendMessage requests refused (with their description).
    std::vector<std::string> refusals() const;
    // Blocks until `n` messages were accepted or `limit` passed.
    bool wait_for_sent(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // ---- faults, per method ("sendMessage", "getUpdates")
    // The next `times` calls get this error answer.
    void fail_next(const std::string& method, int status, const std::string& description,
                   int times = 1, std::optional<int> retry_after_s = std::nullopt);
    // 429 "Too Many Requests: retry after N" with parameters.retry_after.
    void rate_limit_next(const std::string& method, int retry_after_s, int times = 1);
    // Calls of the method are read and never answered (until cleared or the
    // server stops).
    void hang(const std::string& method, bool on = true);

    // Telegram's reading of an HTML text: the plain text, or the error
    // description it answers.
    struct Parsed {
        std::optional<std::string> plain;
        std::string error;
    };
    static Parsed parse_html(const std::string& text);
    // Characters as Telegram counts them (UTF-16 code units).
    static std::size_t utf16_length(const std::string& text);

  private:
    struct State;
    std::shared_ptr<State> state_;
    FakeServer server_;
};

}  // namespace orvane::test
