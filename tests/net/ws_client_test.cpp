// The WebSocket client against the loopback FakeServer: message integrity,
// every way a connection can end, dead-peer detection, the serialised write
// queue, connect failures and cancellation.
#include "net/ws_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "support/fake_server.hpp"

using namespace orvane::core;
using namespace orvane::net;
using namespace std::chrono_literals;
using orvane::test::FakeServer;
using orvane::test::FakeWsSession;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using SteadyClock = std::chrono::steady_clock;

// Whole milliseconds elapsed since start, taken on the steady clock so wall-clock changes do not
// skew the timing checks.
std::chrono::milliseconds since(SteadyClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
}

// Short connect and handshake limits, so a connect that stalls fails well inside the 5s guard in
// run().
WsOptions quick_options() {
    WsOptions o;
    o.connect_timeout = 500ms;
    o.handshake_timeout = 500ms;
    o.idle_timeout = 2000ms;
    return o;
}

// Echoes each message back as text until read() returns empty, which ends the session.
Task<void> echo_text(FakeWsSession& s) {
    while (auto m = co_await s.read())
        co_await s.send_text(*m);
}

Task<void> echo_binary(FakeWsSession& s) {
    while (auto m = co_await s.read())
        co_await s.send_binary(*m);
}

// Sends one message, then a close frame with code 4001 and reason bye, the values the /close case
// expects.
Task<void> say_then_close(FakeWsSession& s) {
    co_await s.send_text("first");
    co_await s.close(4001, "bye");
}

// Sends one message, then drops the connection without a close frame, which the client must report
// as 1006 network error.
Task<void> say_then_drop(FakeWsSession& s) {
    co_await s.send_text("first");
    s.drop();
}

// The 4096-byte message exceeds the 1024-byte max_message_bytes the test sets, which gives 1009
// message too big. The final read holds the session open until the client ends it.
Task<void> say_then_oversize(FakeWsSession& s) {
    co_await s.send_text("first");
    co_await s.send_text(std::string(4096, 'x'));
    co_await s.read();
}

Task<void> silent(FakeWsSession& s) {
    co_await s.go_silent();
}

// Sends the numbers 0 to count-1 as text, then waits on read() so the session stays open while the
// client drains them.
Task<void> flood(FakeWsSession& s, int count) {
    for (int i = 0; i < count; ++i)
        co_await s.send_text(std::to_string(i));
    co_await s.read();
}

// Each message is "sender:index:body", and the reader can recompute the body's length and fill
// letter. For sender 1, index 0 the body is 1000 + 104729 % 70000 = 35729 bytes of 'b'. Lengths
// stay within 1000 to 70999.
Task<int> send_burst(WsConnection* conn, int sender, int count) {
    for (int i = 0; i < count; ++i) {
        // Sizes well past Beast's frame buffer, so each message spans frames
        // that would interleave if two writes overlapped.
        std::string body(1000 + (i * 7919 + sender * 104729) % 70000,
                         static_cast<char>('a' + sender));
        co_await conn->send_text(std::to_string(sender) + ":" + std::to_string(i) + ":" + body);
    }
    co_return count;
}

// Stores the read result and then sets done, so a test can tell whether a read running in another
// coroutine has finished and what it returned. out and done must outlive that coroutine.
Task<void> read_into(WsConnection* conn, std::optional<WsMessage>* out, bool* done) {
    *out = co_await conn->read();
    *done = true;
}

// Binds an ephemeral loopback port and closes it on return, giving a port where nothing is
// listening for the refused-connection case.
int unused_port() {
    boost::asio::io_context ctx;
    boost::asio::ip::tcp::acceptor acceptor(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// Every test gets /echo and /binary. Tests register their own extra paths before connecting.
class WsClient : public ::testing::Test {
  protected:
    WsClient() {
        server_.websocket("/echo", echo_text);
        server_.websocket("/binary", echo_binary);
    }

    // A fault must fail the test rather than hang it: past the limit the loop
    // stops and run() throws.
    template <class Body>
    void run(Body body) {
        EventLoop loop;
        boost::asio::steady_timer guard(loop.context(), 5s);
        guard.async_wait([&loop](boost::system::error_code ec) {
            // Only an expired timer stops the loop. A cancelled wait reports an error and is
            // ignored.
            if (!ec) loop.stop();
        });
        loop.run(body());
    }

    FakeServer server_;
};

}  // namespace

TEST_F(WsClient, MessagesArriveIntactAndHeadersReachTheServer) {
    struct Case {
        const char* path;
        bool binary;
        std::string payload;
    };
    // 512 bytes that cycle through all 256 values twice, including NUL and bytes that are not
    // valid UTF-8.
    std::string bytes;
    for (int i = 0; i < 512; ++i)
        bytes.push_back(static_cast<char>(i % 256));
    const std::vector<Case> cases = {
        {"/echo", false, "hello"},
        {"/echo", false, std::string(300000, 'z')},  // many frames
        {"/binary", true, bytes},                    // NULs and non-UTF-8
    };
    run([&]() -> Task<void> {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path + std::string(c.binary ? " binary" : " text"));
            WsOptions options = quick_options();
            options.headers = {{"X-Api-Key", "key-1"}};
            auto conn =
                co_await WsConnection::connect(server_.ws_url() + c.path + "?stream=a", options);
            EXPECT_TRUE(conn->is_open());
            if (c.binary)
                co_await conn->send_binary(c.payload);
            else
                co_await conn->send_text(c.payload);
            auto msg = co_await conn->read();
            EXPECT_TRUE(msg);
            if (!msg) continue;
            EXPECT_EQ(msg->binary, c.binary);
            EXPECT_EQ(msg->data, c.payload);

            auto start = SteadyClock::now();
            // The peer answers the close, so close() returns quickly and records the local code
            // 4000 rather than a timeout.
            co_await conn->close(4000, "done");
            EXPECT_LT(since(start), 300ms);
            EXPECT_FALSE(conn->is_open());
            EXPECT_EQ(conn->end_kind(), WsEnd::ClosedLocally);
            EXPECT_EQ(conn->close_code(), 4000);
            EXPECT_THAT(conn->end_reason(), Not(HasSubstr("timed out")));
            // Once closed, read() returns empty rather than waiting.
            EXPECT_FALSE(co_await conn->read());
        }
    });
    auto upgrade = server_.last_request("/echo");
    ASSERT_TRUE(upgrade);
    // The header is sent as X-Api-Key and looked up as x-api-key, so the lookup ignores case.
    EXPECT_EQ(upgrade->header("x-api-key"), "key-1");
    EXPECT_EQ(upgrade->target, "/echo?stream=a");
}

TEST_F(WsClient, EveryEndIsReportedAfterTheMessagesBeforeIt) {
    server_.websocket("/close", say_then_close);
    server_.websocket("/drop", say_then_drop);
    server_.websocket("/oversize", say_then_oversize);
    struct Case {
        const char* path;
        WsEnd kind;
        int code;
        std::string close_reason;
        std::string reason_text;
    };
    const std::vector<Case> cases = {
        {"/close", WsEnd::ClosedByPeer, 4001, "bye", "closed by peer with code 4001 (bye)"},
        {"/drop", WsEnd::NetworkError, 1006, "", "network error"},
        {"/oversize", WsEnd::MessageTooBig, 1009, "", "message too big"},
    };
    run([&]() -> Task<void> {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path);
            WsOptions options = quick_options();
            // A 1024-byte cap, so the /oversize peer's 4096-byte message breaks it.
            options.max_message_bytes = 1024;
            auto conn = co_await WsConnection::connect(server_.ws_url() + c.path, options);
            auto first = co_await conn->read();
            // The message sent before the end is delivered first. Only the next read reports the
            // end.
            EXPECT_TRUE(first && first->data == "first");
            EXPECT_FALSE(co_await conn->read());
            EXPECT_FALSE(conn->is_open());
            EXPECT_EQ(conn->end_kind(), c.kind);
            EXPECT_EQ(conn->close_code(), c.code);
            EXPECT_EQ(conn->close_reason(), c.close_reason);
            EXPECT_THAT(conn->end_reason(), HasSubstr(c.reason_text));
            EXPECT_FALSE(co_await conn->read());  // stays ended
            // Sending on an ended connection throws WsError instead of queueing.
            EXPECT_THROW(co_await conn->send_text("late"), WsError);
            co_await conn->close();  // nothing left to close: returns at once
        }
    });
}

TEST_F(WsClient, SilentPeerIsDeclaredDeadWithinTheIdleTimeout) {
    server_.websocket("/silent", silent);
    // Runs the dead-peer check both with and without keep-alive pings. The idle timeout must fire
    // either way.
    for (bool pings : {true, false}) {
        SCOPED_TRACE(pings ? "with pings" : "without pings");
        run([&]() -> Task<void> {
            WsOptions options = quick_options();
            options.idle_timeout = 300ms;
            options.keep_alive_pings = pings;
            auto conn = co_await WsConnection::connect(server_.ws_url() + "/silent", options);
            auto start = SteadyClock::now();
            // The outer optional is empty if with_timeout gave up after 2s. The inner one is empty
            // when the connection ended.
            auto msg = co_await with_timeout(conn->read(), 2s);
            if (!msg) {
                ADD_FAILURE() << "read() still waiting on a dead peer";
                co_return;
            }
            EXPECT_FALSE(*msg);
            // The end must land near the 300ms idle timeout: not before 250ms and well before
            // 1000ms.
            EXPECT_GE(since(start), 250ms);
            EXPECT_LT(since(start), 1000ms);
            EXPECT_EQ(conn->end_kind(), WsEnd::IdleTimeout);
            EXPECT_EQ(conn->close_code(), 1006);
            EXPECT_THAT(conn->end_reason(), HasSubstr("idle timeout"));
        });
    }
}

TEST_F(WsClient, QuietButHealthyPeerOutlivesTheIdleTimeout) {
    run([&]() -> Task<void> {
        WsOptions options = quick_options();
        options.idle_timeout = 300ms;
        auto conn = co_await WsConnection::connect(server_.ws_url() + "/echo", options);
        // Nothing is sent either way for three idle periods; pongs keep it alive.
        auto quiet = co_await with_timeout(conn->read(), 900ms);
        EXPECT_FALSE(quiet);
        EXPECT_TRUE(conn->is_open()) << conn->end_reason();
        co_await conn->send_text("still there");
        auto msg = co_await conn->read();
        EXPECT_TRUE(msg && msg->data == "still there");
    });
}

TEST_F(WsClient, ConcurrentSendsArriveWholeAndInOrderPerSender) {
    constexpr int kSenders = 4;
    constexpr int kEach = 25;
    run([&]() -> Task<void> {
        auto conn = co_await WsConnection::connect(server_.ws_url() + "/echo", quick_options());
        std::vector<Task<int>> senders;
        for (int s = 0; s < kSenders; ++s)
            senders.push_back(send_burst(conn.get(), s, kEach));
        // All four bursts run at once on one connection, and each must finish within 5s without
        // error.
        auto outcomes = co_await gather_with_deadline(std::move(senders), 5s);
        for (const auto& o : outcomes)
            EXPECT_TRUE(o.ok()) << o.error;

        // The next index expected from each sender. operator[] starts each one at zero.
        std::map<int, int> next_index;
        for (int n = 0; n < kSenders * kEach; ++n) {
            auto msg = co_await with_timeout(conn->read(), 2s);
            if (!msg || !*msg) {
                ADD_FAILURE() << "echo " << n << " missing";
                co_return;
            }
            const std::string& data = (*msg)->data;
            auto colon1 = data.find(':');
            auto colon2 = data.find(':', colon1 + 1);
            if (colon2 == std::string::npos) {
                ADD_FAILURE() << "mangled echo of " << data.size() << " bytes";
                co_return;
            }
            int sender = std::stoi(data.substr(0, colon1));
            int index = std::stoi(data.substr(colon1 + 1, colon2 - colon1 - 1));
            // Messages of different senders may interleave, but each sender's must come back in
            // the order sent.
            EXPECT_EQ(index, next_index[sender]++) << "sender " << sender;
            std::string body = data.substr(colon2 + 1);
            // Recomputes the length send_burst chose. The unsigned literal keeps the comparison
            // with size() unsigned.
            EXPECT_EQ(body.size(), 1000 + (index * 7919 + sender * 104729) % 70000u);
            // A body made of a single letter shows that no bytes of another sender's message were
            // spliced in.
            EXPECT_EQ(body.find_first_not_of(static_cast<char>('a' + sender)), std::string::npos);
        }
        for (int s = 0; s < kSenders; ++s)
            EXPECT_EQ(next_index[s], kEach);
    });
}

TEST_F(WsClient, ReaderFarBehindLosesNothing) {
    // More than the inbox holds: reading pauses and resumes as the owner catches up.
    constexpr int kCount = static_cast<int>(WsConnection::kInboxMessages) + 300;
    // Adapts flood to the one-argument handler form.
    server_.websocket("/flood", [](FakeWsSession& s) { return flood(s, kCount); });
    run([&]() -> Task<void> {
        auto conn = co_await WsConnection::connect(server_.ws_url() + "/flood", quick_options());
        co_await real_clock().sleep_for(200ms);  // let the inbox fill up
        for (int i = 0; i < kCount; ++i) {
            auto msg = co_await with_timeout(conn->read(), 2s);
            // Each message must be the next number, so any drop or reorder across the inbox pause
            // is caught.
            if (!msg || !*msg || (*msg)->data != std::to_string(i)) {
                ADD_FAILURE() << "message " << i << " missing or out of order";
                co_return;
            }
        }
        EXPECT_TRUE(conn->is_open());
    });
}

TEST_F(WsClient, ConnectFailuresThrowQuicklyWithoutPathOrQuery) {
    server_.refuse_websocket("/refused", 503);
    FakeServer tls_server(FakeServer::Options{.tls = true});
    tls_server.websocket("/echo", echo_text);
    struct Case {
        std::string name;
        std::string url;
        std::string expected_text;
        int http_status;
    };
    // A path and query that no connect error or log line may reveal.
    const std::string secret = "/private-path?token=SECRET";
    const std::vector<Case> cases = {
        {"refused port", "ws://127.0.0.1:" + std::to_string(unused_port()) + secret,
         "cannot connect", 0},
        {"refused upgrade", server_.ws_url() + "/refused?token=SECRET", "HTTP 503", 503},
        {"plain to a remote host", "ws://feed.example.invalid" + secret, "wss://", 0},
        {"untrusted certificate", tls_server.ws_url() + secret, "certificate verify failed", 0},
        {"not a websocket scheme", "https://127.0.0.1" + secret, "ws://", 0},
    };
    LogCapture logs;
    // Debug level, so debug records are captured and checked below.
    set_log_level(spdlog::level::debug);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto start = SteadyClock::now();
        try {
            run([&]() -> Task<void> { co_await WsConnection::connect(c.url, quick_options()); });
            ADD_FAILURE() << "connected";
        } catch (const WsError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.expected_text));
            EXPECT_THAT(e.what(), Not(HasSubstr("SECRET")));
            EXPECT_THAT(e.what(), Not(HasSubstr("private-path")));
            EXPECT_EQ(e.http_status(), c.http_status);
        }
        // Each failure must surface within 400ms, below the 500ms connect and handshake limits, so
        // none of them comes from a timeout.
        EXPECT_LT(since(start), 400ms);
    }
    set_log_level(spdlog::level::info);
    // Neither the refused upgrade nor the failed TLS handshake may open a server session.
    EXPECT_EQ(server_.ws_sessions("/refused"), 0u);
    EXPECT_EQ(tls_server.ws_sessions("/echo"), 0u);
    EXPECT_FALSE(logs.contains("SECRET"));
    // Records from the xlm.net.ws logger must all be at debug level, so failed connects are not
    // logged any louder.
    for (const auto& r : logs.records())
        if (r.logger == "xlm.net.ws") {
            EXPECT_EQ(r.level, spdlog::level::debug) << r.message;
        }
    EXPECT_TRUE(logs.contains("connecting", "xlm.net.ws"));
}

TEST_F(WsClient, SecureConnectionWithTrustedCertificate) {
    FakeServer tls_server(FakeServer::Options{.tls = true});
    tls_server.websocket("/echo", echo_text);
    run([&]() -> Task<void> {
        WsOptions options = quick_options();
        // Trusts the fake server's CA, so verification passes for both the IP and the name.
        options.ca_file = tls_server.ca_file();
        for (std::string host : {"127.0.0.1", "localhost"}) {
            SCOPED_TRACE(host);
            auto url = "wss://" + host + ":" + std::to_string(tls_server.port()) + "/echo";
            auto conn = co_await WsConnection::connect(url, options);
            co_await conn->send_text("over tls");
            auto msg = co_await conn->read();
            EXPECT_TRUE(msg && msg->data == "over tls");
            auto start = SteadyClock::now();
            co_await conn->close();
            // A completed handshake, not one cut short by the close limit.
            EXPECT_LT(since(start), 300ms);
            EXPECT_EQ(conn->end_kind(), WsEnd::ClosedLocally);
            // close() with no arguments sends the normal closure code 1000.
            EXPECT_EQ(conn->close_code(), 1000);
            EXPECT_THAT(conn->end_reason(), Not(HasSubstr("timed out")));
        }
    });
    EXPECT_EQ(tls_server.ws_sessions("/echo"), 2u);
}

TEST_F(WsClient, CancelledReadLeavesTheConnectionUsableAndDestructible) {
    run([&]() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto conn = co_await WsConnection::connect(server_.ws_url() + "/echo", quick_options());
        auto start = SteadyClock::now();
        // A read given 100ms with nothing to receive is cut off by with_timeout and must return
        // well within 400ms.
        auto nothing = co_await with_timeout(conn->read(), 100ms);
        EXPECT_FALSE(nothing);
        EXPECT_LT(since(start), 400ms);

        // Still usable, and the message after the cancelled read is not lost.
        EXPECT_TRUE(conn->is_open());
        co_await conn->send_text("after");
        auto msg = co_await conn->read();
        EXPECT_TRUE(msg && msg->data == "after");

        // A read pending in another coroutine ends, empty, when its connection
        // is destroyed.
        std::optional<WsMessage> got{WsMessage{"sentinel", false}};
        bool done = false;
        auto pending = spawn(ex, read_into(conn.get(), &got, &done), "pending read");
        // Lets the spawned read start waiting before the connection is destroyed.
        co_await real_clock().sleep_for(20ms);
        EXPECT_FALSE(done);
        conn.reset();
        // The pending read must finish within 400ms of the reset rather than hang.
        auto joined = co_await with_timeout(pending.join(), 400ms);
        EXPECT_TRUE(joined);
        EXPECT_TRUE(done);
        EXPECT_FALSE(got);
    });
}
