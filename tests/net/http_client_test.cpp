/*
 * Checks HttpClient against a loopback FakeServer, mostly through perform, by the outcome each
 * case must give. Any HTTP status is Answered. Requests refused before leaving are NotSent,
 * whether for a malformed URL, a policy, a refused connection or a failed certificate check.
 * Requests that went out but whose answer was lost, cut or undecodable are Unknown, and are never
 * sent twice. The fixture gives each test a fresh server and client, so counts of accepted
 * connections start at zero. Other tests cover pooling, redirects, gzip, body caps, threads, TLS,
 * abandoning a transfer, and keeping secrets out of logs.
 */
#include "net/http_client.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "support/fake_server.hpp"

namespace orvane::net {
namespace {

using namespace std::chrono_literals;
using test::FakeRequest;
using test::FakeResponse;
using test::FakeServer;
using test::Fault;
using Outcome = HttpResponse::Outcome;
using Json = nlohmann::ordered_json;

// Whole milliseconds since `start` on the steady clock, truncated.
std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

// A port nobody listens on: the one a stopped server had.
int closed_port() {
    // The server binds a port, and stop() releases it.
    FakeServer s;
    int port = s.port();
    s.stop();
    return port;
}

// gzip framing, as servers send with Content-Encoding: gzip.
std::string gzip(const std::string& text) {
    z_stream z{};
    // A window of 15 + 16 makes zlib write a gzip header and trailer instead of the zlib wrapper.
    EXPECT_EQ(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound plus a margin for the gzip header, so a single Z_FINISH call has room for
    // everything; the next check confirms that it finished.
    std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // Shrinks the buffer to the bytes actually written.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

class HttpClientTest : public ::testing::Test {
  protected:
    // An absolute URL on the fixture's server.
    std::string url(const std::string& path) const { return server.http_url() + path; }

    FakeServer server;
    HttpClient client;  // its own pool: connection counts start from zero
};

// The request headers arrive as given. The query stays percent-encoded in transit (seen->query
// keeps %2F), while the route's params are decoded. Response headers are looked up
// case-insensitively, and a missing one is nullopt.
TEST_F(HttpClientTest, PassesRequestAndAnswerThrough) {
    server.route("GET", "/api/v3/ticker", [](const FakeRequest& r) {
        return FakeResponse::json({{"symbol", r.params.at("symbol")}})
            .with_header("X-Mbx-Used-Weight", "7");
    });
    auto req = get(url("/api/v3/ticker?symbol=XLM%2FUSDT"));
    req.headers = {{"X-MBX-APIKEY", "k-1"}, {"Accept", "application/json"}};

    auto res = client.perform(req);

    ASSERT_EQ(res.outcome, Outcome::Answered) << res.error;
    EXPECT_TRUE(res.ok());
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(Json::parse(res.body)["symbol"], "XLM/USDT");
    EXPECT_EQ(res.header("x-mbx-used-weight"), "7");
    EXPECT_EQ(res.header("content-type"), "application/json");
    EXPECT_EQ(res.header("missing"), std::nullopt);
    EXPECT_TRUE(res.error.empty());
    auto seen = server.last_request("/api/v3/ticker");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->method, "GET");
    EXPECT_EQ(seen->query, "symbol=XLM%2FUSDT");
    EXPECT_EQ(seen->header("x-mbx-apikey"), "k-1");
    EXPECT_TRUE(seen->body.empty());
}

// post_json writes compact JSON and sets application/json. The 27-byte body gives Content-Length
// 27, and an empty POST still sends 0. The empty DELETE sends no Content-Length, which header()
// reports as "".
TEST_F(HttpClientTest, SendsMethodAndBodyAsGiven) {
    server.route("*", "/echo", [](const FakeRequest& r) {
        return FakeResponse::json({{"method", r.method},
                                   {"body", r.body},
                                   {"type", r.header("content-type")},
                                   {"length", r.header("content-length")}});
    });
    struct Case {
        HttpRequest request;
        std::string method, body, type, length;
    };
    // Starts from get() and overrides method and body, so the method is whatever string is given.
    auto with = [&](std::string method, std::string body) {
        HttpRequest r = get(url("/echo"));
        r.method = std::move(method);
        r.body = std::move(body);
        r.headers = {{"Content-Type", "text/plain"}};
        return r;
    };
    const std::vector<Case> cases = {
        {post_json(url("/echo"), Json{{"qty", "10.5"}, {"side", "BUY"}}), "POST",
         R"({"qty":"10.5","side":"BUY"})", "application/json", "27"},
        {with("POST", ""), "POST", "", "text/plain", "0"},
        {with("PUT", "a=1"), "PUT", "a=1", "text/plain", "3"},
        {with("PATCH", "b"), "PATCH", "b", "text/plain", "1"},
        {with("DELETE", ""), "DELETE", "", "text/plain", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.body);
        auto res = client.perform(c.request);
        ASSERT_EQ(res.outcome, Outcome::Answered) << res.error;
        auto echoed = Json::parse(res.body);
        EXPECT_EQ(echoed["method"], c.method);
        EXPECT_EQ(echoed["body"], c.body);
        EXPECT_EQ(echoed["type"], c.type);
        EXPECT_EQ(echoed["length"], c.length);
    }
}

// Every status, redirects and errors included, is Answered with its body. Of these codes only 201
// makes ok() true, and truncated stays false.
TEST_F(HttpClientTest, AnyStatusIsAnAnswer) {
    server.route("GET", "/status", [](const FakeRequest& r) {
        int code = std::stoi(r.params.at("code"));
        return FakeResponse::text("code " + r.params.at("code"), code)
            .with_header("Location", "/elsewhere");
    });
    for (int code : {201, 302, 404, 429, 500, 503}) {
        SCOPED_TRACE(code);
        auto res = client.perform(get(url("/status?code=" + std::to_string(code))));
        EXPECT_EQ(res.outcome, Outcome::Answered) << res.error;
        EXPECT_EQ(res.status, code);
        EXPECT_EQ(res.body, "code " + std::to_string(code));
        EXPECT_EQ(res.ok(), code == 201);
        EXPECT_FALSE(res.truncated);
    }
    EXPECT_EQ(server.request_count("/elsewhere"), 0u);  // redirects not followed by default
}

// With follow_redirects and allow_plain_http, the 302 is followed to /new.
TEST_F(HttpClientTest, FollowsRedirectsOnlyWhenAskedAndNeverDownToPlainHttp) {
    server.route("GET", "/old", [](const FakeRequest&) {
        return FakeResponse::text("moved", 302).with_header("Location", "/new");
    });
    server.route("GET", "/new", [](const FakeRequest&) { return FakeResponse::text("here"); });

    auto req = get(url("/old"));
    req.follow_redirects = true;
    req.allow_plain_http = true;
    auto followed = client.perform(req);
    EXPECT_EQ(followed.outcome, Outcome::Answered) << followed.error;
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.body, "here");

    // Loopback http is allowed for the first hop, but a redirect must not
    // lead anywhere in plain text: the redirect itself is the answer.
    req.allow_plain_http = false;
    auto refused = client.perform(req);
    EXPECT_EQ(refused.outcome, Outcome::Answered);
    EXPECT_EQ(refused.status, 302);
    EXPECT_FALSE(refused.ok());
    EXPECT_FALSE(refused.error.empty());
    // The one request to /new comes from the first, followed run.
    EXPECT_EQ(server.request_count("/new"), 1u);
}

// A connection kept from an ordinary request to a local server must not
// carry a request that may only reach public addresses.
TEST_F(HttpClientTest, PublicOnlyRequestsNeverUseALocalConnection) {
    server.route("GET", "/local", [](const FakeRequest&) { return FakeResponse::text("local"); });
    auto plain = get(url("/local"));
    ASSERT_TRUE(client.perform(plain).ok());

    auto guarded = get(url("/local"));
    guarded.public_addresses_only = true;
    const auto refused = client.perform(guarded);
    // It is refused as NotSent before anything is written, and the error names the address.
    EXPECT_EQ(refused.outcome, Outcome::NotSent);
    EXPECT_EQ(refused.error, "address not public, refused: 127.0.0.1");
    EXPECT_EQ(server.request_count("/local"), 1u);

    // allow_loopback lets the same guarded request reach the local server.
    guarded.allow_loopback = true;
    EXPECT_EQ(client.perform(guarded).body, "local");
}

// Failures after the request went out: the caller cannot know whether it
// took effect, and the request is never sent a second time.
TEST_F(HttpClientTest, LostAnswersAreUnknownAndNeverResent) {
    // The fake sends only part of this body; the test expects the first 1000 bytes and truncated
    // set.
    FakeResponse truncated = FakeResponse::text(std::string(1000, 'a') + std::string(1000, 'b'));
    truncated.fault = Fault::TruncatedBody;
    FakeResponse slow = FakeResponse::text("late");
    slow.delay = 2000ms;
    struct Case {
        std::string name;
        FakeResponse response;
        bool truncated;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"hang", FakeResponse::fault_only(Fault::Hang), false, ""},
        {"slow", slow, false, ""},
        {"close", FakeResponse::fault_only(Fault::CloseWithoutAnswer), false, ""},
        {"truncated", truncated, true, std::string(1000, 'a')},
    };
    server.route("GET", "/warm", [](const FakeRequest&) { return FakeResponse::text("ok"); });
    for (const auto& c : cases) {
        server.route("POST", "/" + c.name, [r = c.response](const FakeRequest&) { return r; });
    }
    // Each case runs once on a kept connection and once on a fresh one, and both must give Unknown
    // with exactly one request seen.
    for (bool fresh : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + (fresh ? " fresh" : " reused"));
            // A warm connection: a client could resend on it after a silent close.
            ASSERT_TRUE(client.perform(get(url("/warm"))).ok());
            // Clears the warm request from the log, so request_count counts only the attempt under
            // test.
            server.clear_log();
            auto req = post_json(url("/" + c.name), Json{{"order", 1}});
            req.total_timeout = 300ms;
            req.fresh_connection = fresh;
            auto start = std::chrono::steady_clock::now();
            auto res = client.perform(req);
            EXPECT_EQ(res.outcome, Outcome::Unknown);
            EXPECT_FALSE(res.ok());
            EXPECT_EQ(res.truncated, c.truncated);
            EXPECT_EQ(res.body, c.body);
            EXPECT_FALSE(res.error.empty());
            // Bounded by total_timeout of 300 ms, well before the slow answer's 2000 ms delay.
            EXPECT_LT(since(start), 1500ms);
            EXPECT_EQ(server.request_count("/" + c.name), 1u);
        }
    }
}

TEST_F(HttpClientTest, TimeOutEndsNearTheTotalLimit) {
    server.route("GET", "/hang",
                 [](const FakeRequest&) { return FakeResponse::fault_only(Fault::Hang); });
    auto req = get(url("/hang"));
    req.total_timeout = 250ms;
    auto res = client.perform(req);
    EXPECT_EQ(res.outcome, Outcome::Unknown);
    // A window around the 250 ms limit that allows for scheduling slack.
    EXPECT_GE(res.elapsed, 240ms);
    EXPECT_LT(res.elapsed, 750ms);
}

// Each case must fail as NotSent within 100 ms. The live server must accept no connection at all,
// which shows that nothing reached it, not even the cases aimed at its own URL.
TEST(HttpClientNotSent, RequestsThatCannotLeaveFailAtOnceAndCleanly) {
    FakeServer server;
    server.route("*", "/x", [](const FakeRequest&) { return FakeResponse::text("x"); });
    const int dead_port = closed_port();
    auto bad_header = get(server.http_url() + "/x");
    // A CR LF inside a header value and a method carrying a request line must both be refused
    // before sending.
    bad_header.headers = {{"X-Sig", "a\r\nX-Injected: 1"}};
    auto bad_method = get(server.http_url() + "/x");
    bad_method.method = "GET /x HTTP/1.1\r\n";
    struct Case {
        std::string name;
        HttpRequest request;
    };
    const std::vector<Case> cases = {
        {"refused", get("http://127.0.0.1:" + std::to_string(dead_port) + "/x")},
        {"plain http to the outside", get("http://192.0.2.1/x")},
        {"plain http by name", get("http://example.com/x")},
        {"no scheme", get("127.0.0.1/x")},
        {"other scheme", get("ftp://127.0.0.1/x")},
        {"file", get("file:///etc/passwd")},
        {"not a url", get("::")},
        {"credentials in url", get("http://user:pw@127.0.0.1/x")},
        {"header injection", bad_header},
        {"bad method", bad_method},
    };
    HttpClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto start = std::chrono::steady_clock::now();
        auto res = client.perform(c.request);
        EXPECT_EQ(res.outcome, Outcome::NotSent);
        EXPECT_EQ(res.status, 0);
        EXPECT_FALSE(res.error.empty());
        EXPECT_LT(since(start), 100ms);
    }
    EXPECT_EQ(server.requests().size(), 0u);
    EXPECT_EQ(server.connections_accepted(), 0u);
}

TEST_F(HttpClientTest, BodyIsCutWhileReadingAtTheCap) {
    // 1 MiB, that is 1048576 bytes.
    const std::size_t mb = 1u << 20;
    server.route("GET", "/big", [](const FakeRequest& r) {
        return FakeResponse::text(std::string(std::stoul(r.params.at("n")), 'z'));
    });
    struct Case {
        std::size_t size, cap;
        Outcome outcome;
    };
    // The cap is inclusive: a body of exactly 1 MiB is Answered. One byte more is Unknown, with
    // exactly the cap kept and truncated set. A 10 MiB body is cut while reading, within 2 s.
    for (auto c : {Case{mb, mb, Outcome::Answered}, Case{mb + 1, mb, Outcome::Unknown},
                   Case{10 * mb, mb, Outcome::Unknown}}) {
        SCOPED_TRACE(c.size);
        auto req = get(url("/big?n=" + std::to_string(c.size)));
        req.max_body_bytes = c.cap;
        auto res = client.perform(req);
        EXPECT_EQ(res.outcome, c.outcome) << res.error;
        EXPECT_EQ(res.truncated, c.outcome != Outcome::Answered);
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.body.size(), std::min(c.size, c.cap));
        EXPECT_LT(res.elapsed, 2000ms);
    }
}

// Three ordinary requests share one connection.
TEST_F(HttpClientTest, KeepsConnectionsUnlessAFreshOneIsAsked) {
    server.route("GET", "/t", [](const FakeRequest&) { return FakeResponse::text("t"); });
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(client.perform(get(url("/t"))).ok());
    EXPECT_EQ(server.connections_accepted(), 1u);

    auto fresh = get(url("/t"));
    fresh.fresh_connection = true;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(client.perform(fresh).ok());
    // Each fresh request opens a new connection: 1 + 3 = 4.
    EXPECT_EQ(server.connections_accepted(), 4u);

    // The kept connection survived the fresh ones.
    ASSERT_TRUE(client.perform(get(url("/t"))).ok());
    EXPECT_EQ(server.connections_accepted(), 4u);
}

// A server may close a kept connection between two requests (its idle
// time-out): the next request must go out on a new connection and be
// answered, not be written into the dead one and end Unknown.
TEST_F(HttpClientTest, AKeptConnectionTheServerClosedIsNotUsedAgain) {
    // The server answers, then closes the connection.
    server.route("GET", "/bye", [](const FakeRequest&) {
        auto r = FakeResponse::text("bye");
        r.fault = Fault::CloseAfterAnswer;
        return r;
    });
    server.route("POST", "/order", [](const FakeRequest&) { return FakeResponse::text("placed"); });
    ASSERT_TRUE(client.perform(get(url("/bye"))).ok());
    // Gives the server's FIN time to reach the kept socket before the next request.
    std::this_thread::sleep_for(100ms);  // the server's FIN reaches the kept socket

    auto res = client.perform(post_json(url("/order"), Json{{"qty", 1}}));
    EXPECT_EQ(res.outcome, Outcome::Answered) << res.error;
    EXPECT_EQ(res.body, "placed");
    // The POST went out on a second connection and was sent once.
    EXPECT_EQ(server.connections_accepted(), 2u);
    EXPECT_EQ(server.request_count("/order"), 1u);
}

TEST_F(HttpClientTest, CompressedAnswersAreDecodedAndTheCapCountsDecodedBytes) {
    std::string text;
    // 20000 small JSON entries, so the text compresses well; the assert below requires better than
    // four to one.
    for (int i = 0; i < 20000; ++i)
        text += "{\"p\":\"0.1" + std::to_string(i) + "\"},";
    const std::string packed = gzip(text);
    ASSERT_LT(packed.size(), text.size() / 4);
    std::string damaged = packed;
    // Flips several bits of one byte in the middle of the deflate data, while the transfer itself
    // stays complete.
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x5a);
    const std::string cut = packed.substr(0, packed.size() / 2);
    server.route("GET", "/gz", [&](const FakeRequest& r) {
        // Chooses the body by the raw query: "damaged", "cut" or, for anything else, the intact
        // stream.
        const std::string& body = r.query == "damaged" ? damaged : r.query == "cut" ? cut : packed;
        return FakeResponse::text(body).with_header("Content-Encoding", "gzip");
    });

    auto whole = client.perform(get(url("/gz")));
    ASSERT_EQ(whole.outcome, Outcome::Answered) << whole.error;
    EXPECT_EQ(whole.body, text);
    // The client advertises gzip in Accept-Encoding.
    EXPECT_THAT(server.last_request("/gz")->header("accept-encoding"),
                ::testing::HasSubstr("gzip"));

    // The cap of 1000 applies to decoded bytes: the body is the first 1000 characters of the text,
    // and the outcome is Unknown with truncated set.
    auto capped_req = get(url("/gz"));
    capped_req.max_body_bytes = 1000;
    auto capped = client.perform(capped_req);
    EXPECT_EQ(capped.outcome, Outcome::Unknown);
    EXPECT_TRUE(capped.truncated);
    EXPECT_EQ(capped.body, text.substr(0, 1000));

    // A complete transfer whose content cannot be decoded is no answer.
    for (const std::string which : {"damaged", "cut"}) {
        SCOPED_TRACE(which);
        auto bad = client.perform(get(url("/gz?" + which)));
        EXPECT_EQ(bad.outcome, Outcome::Unknown);
        EXPECT_FALSE(bad.error.empty());
    }
}

// Six threads each run ten requests through the one client. Each answer echoes its own query, so a
// crossed answer would not count as good.
TEST_F(HttpClientTest, ServesManyThreadsAtOnce) {
    server.route("GET", "/n", [](const FakeRequest& r) { return FakeResponse::text(r.query); });
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                std::string q = std::to_string(t) + "-" + std::to_string(i);
                auto res = client.perform(get(url("/n?" + q)));
                if (res.ok() && res.body == q) ++good;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(good.load(), 60);
    EXPECT_EQ(server.request_count("/n"), 60u);
    // At most six connections for six concurrent threads.
    EXPECT_LE(server.connections_accepted(), 6u);
}

// Verification against the server's CA works for both the IP address and the name "localhost".
// Without that CA the handshake fails and the request is NotSent.
TEST(HttpClientTls, VerifiesTheServerAgainstTheGivenTrust) {
    FakeServer server(FakeServer::Options{.tls = true});
    server.route("GET", "/secure", [](const FakeRequest&) { return FakeResponse::text("s"); });
    const std::string port = std::to_string(server.port());
    HttpClient client;
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        auto req = get("https://" + host + ":" + port + "/secure");
        req.ca_file = server.ca_file();
        auto trusted = client.perform(req);
        EXPECT_TRUE(trusted.ok()) << trusted.error;
        EXPECT_EQ(trusted.body, "s");

        req.ca_file.clear();
        auto untrusted = client.perform(req);
        EXPECT_EQ(untrusted.outcome, Outcome::NotSent);
        EXPECT_THAT(untrusted.error, ::testing::HasSubstr("certificate"));
    }
    // Two requests reached the handler, the trusted one for each host; the untrusted ones never
    // got there.
    EXPECT_EQ(server.request_count("/secure"), 2u);
}

TEST_F(HttpClientTest, AwaitableRunsOnTheWorkersAndCanBeAbandoned) {
    server.route("GET", "/ok", [](const FakeRequest&) { return FakeResponse::text("fine"); });
    server.route("GET", "/hang",
                 [](const FakeRequest&) { return FakeResponse::fault_only(Fault::Hang); });
    core::EventLoop loop;
    // request() returns an awaitable that the loop runs to its answer.
    auto res = loop.run(client.request(get(url("/ok"))));
    EXPECT_TRUE(res.ok());
    EXPECT_EQ(res.body, "fine");

    auto slow = get(url("/hang"));
    slow.total_timeout = 10s;
    auto start = std::chrono::steady_clock::now();
    // with_timeout gives up after 150 ms and yields an empty optional, although the transfer's own
    // limit is 10 s.
    auto outcome = loop.run(core::with_timeout(client.request(slow), 150ms));
    EXPECT_FALSE(outcome.has_value());
    EXPECT_LT(since(start), 500ms);

    // Nobody waits for the abandoned transfer any more: it is aborted (the
    // transfer looks every 100 ms) instead of holding a worker for its 10 s,
    // although the server still hangs.
    start = std::chrono::steady_clock::now();
    core::shutdown_worker_pool();
    EXPECT_LT(since(start), 1500ms);
}

TEST_F(HttpClientTest, SecretsInTheAddressNeverReachTheLog) {
    // The token and the query carry markers that must appear in no log record and in no error
    // text.
    server.route_prefix("*", "/bot", [](const FakeRequest&) { return FakeResponse::text("{}"); });
    server.route_prefix("GET", "/hang/",
                        [](const FakeRequest&) { return FakeResponse::fault_only(Fault::Hang); });
    core::LogCapture capture;
    core::set_log_level(spdlog::level::debug);
    const std::string token = "8123456789:AAH-SECRETtokenVALUE";
    const std::string query = "chat_id=SECRETCHAT&key=SECRETKEY";

    std::vector<HttpRequest> requests;
    // The five requests cover an answered POST, a refused port, plain http to an outside address,
    // a hang ended by its 100 ms timeout, and a header refused for its newline.
    requests.push_back(post_json(url("/bot" + token + "/sendMessage?" + query), Json{{"a", 1}}));
    requests.push_back(get("http://127.0.0.1:" + std::to_string(closed_port()) + "/bot" + token +
                           "/getMe?" + query));
    requests.push_back(get("http://192.0.2.1/bot" + token + "/x?" + query));
    requests.push_back(get(url("/hang/bot" + token + "?" + query)));
    requests.back().total_timeout = 100ms;
    requests.push_back(get(url("/bot" + token + "/?" + query)));
    // A header value with a newline, so the refusal must not echo the value.
    requests.back().headers = {{"X-Key", "SECRET\nvalue"}};
    std::vector<HttpResponse> responses;
    for (const auto& r : requests)
        responses.push_back(client.perform(r));
    // Restores info level, so later tests do not log at debug.
    core::set_log_level(spdlog::level::info);

    EXPECT_EQ(responses[0].outcome, Outcome::Answered);
    auto records = capture.records();
    std::size_t from_net = 0;
    for (const auto& rec : records) {
        if (rec.logger == "xlm.net") ++from_net;
        EXPECT_THAT(rec.message, ::testing::Not(::testing::HasSubstr("SECRET")));
        EXPECT_THAT(rec.message, ::testing::Not(::testing::HasSubstr("8123456789")));
    }
    // At least one record from the net logger for each request, so the redaction checks above had
    // messages to look at.
    EXPECT_GE(from_net, requests.size());
    for (const auto& res : responses) {
        EXPECT_THAT(res.error, ::testing::Not(::testing::HasSubstr("SECRET")));
        EXPECT_THAT(res.error, ::testing::Not(::testing::HasSubstr("8123456789")));
    }
}

}  // namespace
}  // namespace orvane::net
