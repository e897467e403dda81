// FakeTelegram itself, over the wire: the offset rules of getUpdates, what
// the HTML mode refuses, and the error answers, so the client tests rest on
// what Telegram really does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/url.hpp"
#include "fakes/fake_telegram.hpp"
#include "net/http_client.hpp"

namespace orvane::test {
namespace {

using ::testing::ElementsAre;
using Json = FakeTelegram::Json;
using namespace std::chrono_literals;

// Each test gets its own FakeTelegram and talks to it through the real HTTP client.
class FakeTelegramTest : public ::testing::Test {
  protected:
    net::HttpResponse call(const std::string& method, const std::string& query = "",
                           const std::string& form = "", const std::string& token = FakeTelegram::kToken) {
        net::HttpRequest r;
        // Telegram's Bot API path is /bot<token>/<method>. Taking the token as a parameter lets a
        // test send a wrong one.
        r.url = telegram_.base_url() + "/bot" + token + "/" + method + (query.empty() ? "" : "?" + query);
        // A form body turns the call into a urlencoded POST; without one, the query string carries
        // the arguments.
        if (!form.empty()) {
            r.method = "POST";
            r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
            r.body = form;
        }
        // The 5s bound makes a stuck fake fail the test instead of hanging it.
        r.total_timeout = 5s;
        return net::http_client().perform(r);
    }
    std::vector<long long> ids(const net::HttpResponse& r) {
        std::vector<long long> out;
        // Named: a range over a member of a temporary would outlive it.
        const Json answer = Json::parse(r.body);
        // Collects the update_id of each element of "result", in answer order.
        for (const auto& u : answer["result"]) out.push_back(u["update_id"].get<long long>());
        return out;
    }
    net::HttpResponse send(const std::string& text, const std::string& mode = "HTML") {
        return call("sendMessage", "",
                    core::encode_query({{"chat_id", "42"}, {"text", text}, {"parse_mode", mode}}));
    }

    FakeTelegram telegram_;
};

TEST_F(FakeTelegramTest, OffsetsConfirmAndNegativeOffsetsForget) {
    std::vector<long long> pushed;
    for (int i = 0; i < 120; ++i) pushed.push_back(telegram_.push_message(42, "m" + std::to_string(i)));
    // At most 100 at once; nothing is confirmed without an offset.
    EXPECT_EQ(ids(call("getUpdates", "offset=0")).size(), 100u);
    // Neither offset=0 nor a missing offset confirms anything, so the first three updates are
    // still there.
    EXPECT_EQ(ids(call("getUpdates", "limit=3")), (std::vector<long long>{pushed[0], pushed[1], pushed[2]}));
    // An offset confirms every update below it.
    EXPECT_EQ(ids(call("getUpdates", "offset=" + std::to_string(pushed[110]) + "&limit=2")),
              (std::vector<long long>{pushed[110], pushed[111]}));
    EXPECT_EQ(telegram_.pending_updates(), 10u);
    // A negative offset gives the last ones and forgets the rest.
    EXPECT_EQ(ids(call("getUpdates", "offset=-1")), (std::vector<long long>{pushed[119]}));
    EXPECT_EQ(telegram_.pending_updates(), 1u);
    EXPECT_EQ(ids(call("getUpdates", "offset=" + std::to_string(pushed[119] + 1))).size(), 0u);
    EXPECT_EQ(telegram_.pending_updates(), 0u);
    // The call made without an offset is recorded as 0, hence the two zeros.
    EXPECT_THAT(telegram_.offsets_asked(),
                ElementsAre(0, 0, pushed[110], -1, pushed[119] + 1));
}

TEST_F(FakeTelegramTest, AnEmptyLongPollIsHeldThenAnswered) {
    // With the hold capped at 300ms, timeout=2 is held only that long. Checking for 250ms leaves
    // margin for timer coarseness.
    telegram_.set_long_poll_cap(300ms);
    const auto started = std::chrono::steady_clock::now();
    const auto r = call("getUpdates", "timeout=2");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
    EXPECT_EQ(Json::parse(r.body), Json::parse(R"({"ok": true, "result": []})"));
}

TEST_F(FakeTelegramTest, TheHtmlModeRefusesWhatTelegramRefuses) {
    struct Case {
        std::string text;
        bool accepted;
        std::string plain_or_error;
    };
    // The byte offsets count from zero: the stray "<" in "a < b" is byte 2, the "&" in "R&D" is
    // byte 1, and "</i>" in "<b>x</i>" starts at byte 4.
    const std::vector<Case> cases = {
        {"<b>gras</b> &amp; <i>it</i> &lt;3 &#233;", true, "gras & it <3 é"},
        {"<a href=\"https://x.y\">lien</a>", true, "lien"},
        {"a < b", false, "Unsupported start tag \"\" at byte offset 2"},
        {"<foo>x</foo>", false, "Unsupported start tag \"foo\" at byte offset 0"},
        {"R&D", false, "Character entity expected at byte offset 1"},
        {"<b>x", false, "Can't find end tag corresponding to start tag \"b\""},
        {"<b>x</i>", false, "Unmatched end tag at byte offset 4, expected \"</b>\", found \"</i>\""},
    };
    for (const auto& c : cases) {
        const auto r = send(c.text);
        const Json body = Json::parse(r.body);
        if (c.accepted) {
            EXPECT_EQ(r.status, 200) << c.text;
            EXPECT_EQ(telegram_.sent().back().plain, c.plain_or_error) << c.text;
        } else {
            EXPECT_EQ(r.status, 400) << c.text;
            EXPECT_EQ(body["description"], "Bad Request: can't parse entities: " + c.plain_or_error)
                << c.text;
        }
    }
    // Plain mode takes the text as it is; the length counts after the entities.
    EXPECT_EQ(send("a < b & c", "").status, 200);
    // The limit is 4096 characters after entities: 4096 "&lt;" make 16384 bytes but only 4096
    // characters and pass, while one more "x" makes 4097 and is refused.
    EXPECT_EQ(send(std::string(4096, 'x')).status, 200);
    std::string entities;
    for (int i = 0; i < 4096; ++i) entities += "&lt;";
    EXPECT_EQ(send(entities).status, 200);
    EXPECT_EQ(Json::parse(send(entities + "x").body)["description"], "Bad Request: message is too long");
    // Text made only of spaces counts as empty.
    EXPECT_EQ(Json::parse(send("   ").body)["description"], "Bad Request: message text is empty");
    // A lone 0xff byte is not valid UTF-8.
    EXPECT_EQ(Json::parse(send("bad \xff").body)["description"],
              "Bad Request: strings must be encoded in UTF-8");
}

TEST_F(FakeTelegramTest, ErrorsAnswerInTelegramsShape) {
    EXPECT_EQ(Json::parse(call("getUpdates", "", "", "1:wrong").body),
              Json::parse(R"({"ok": false, "error_code": 401, "description": "Unauthorized"})"));
    EXPECT_EQ(call("getMe").status, 404);
    // The rate limit hits only the next sendMessage, so the send after it is answered 200.
    telegram_.rate_limit_next("sendMessage", 9);
    const auto limited = send("x");
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(Json::parse(limited.body),
              Json::parse(R"({"ok": false, "error_code": 429,
                              "description": "Too Many Requests: retry after 9",
                              "parameters": {"retry_after": 9}})"));
    EXPECT_EQ(limited.header("retry-after"), "9");
    EXPECT_EQ(send("x").status, 200);
    // The fake never answers, so the 300ms total timeout ends the call with an Unknown outcome
    // rather than an HTTP status.
    telegram_.hang("sendMessage");
    net::HttpRequest r;
    r.url = telegram_.base_url() + "/bot" + FakeTelegram::kToken + "/sendMessage";
    r.total_timeout = 300ms;
    EXPECT_EQ(net::http_client().perform(r).outcome, net::HttpResponse::Outcome::Unknown);
}

}  // namespace
}  // namespace orvane::test
