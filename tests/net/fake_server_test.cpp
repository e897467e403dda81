// The loopback server every service fake stands on. Its WebSocket side is
// checked with a small client on plain sockets, so that it is held to the wire
// format rather than to a second copy of the same library.
#include "support/fake_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "net/http_client.hpp"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Whole milliseconds since `start` on the steady clock; duration_cast truncates, so 1.9 ms reads
// as 1 ms.
std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

// The WebSocket frame opcodes the tests send or expect. The enum is unscoped with an int base, so
// its values compare directly with Frame::opcode.
enum Opcode : int { Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// A WebSocket and HTTP client on a bare socket, with OpenSSL on top when a CA file is given, so
// every byte on the wire is built and parsed here. All reads go through fill into buffer_, and
// read_until, next_frame and ends_within consume it from the front. Calls must therefore follow
// the protocol order, from one thread: upgrade first, then frames.
class RawClient {
  public:
    // One received frame. next_frame reads no masking key, so it takes every server frame as
    // unmasked and stores the payload as it arrived.
    struct Frame {
        int opcode = 0;
        std::string payload;
        // Reads the first two payload bytes as a big-endian number, so 0x0F 0xA1 gives 4001. A
        // close payload shorter than two bytes carries no status, and 0 is returned.
        int close_code() const {
            return payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) |
                                             static_cast<unsigned char>(payload[1])
                                       : 0;
        }
    };

    // With `ca_file`, speaks TLS and verifies the server against that file.
    explicit RawClient(int port, const std::string& ca_file = {}) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        // A failed connect is recorded as a non-fatal test failure. The constructor still returns,
        // and the test goes on to see timeouts or end of stream.
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            ADD_FAILURE() << "connect: " << std::strerror(errno);
        // Without a CA file, ssl_ and ctx_ stay null. send_raw, fill and the destructor test ssl_
        // or ctx_ to choose plain socket calls.
        if (ca_file.empty()) return;
        ctx_ = SSL_CTX_new(TLS_client_method());
        // Peer verification with only the given file loaded: the handshake fails unless the
        // server's chain leads to a certificate in that file.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr) != 1)
            ADD_FAILURE() << "cannot load " << ca_file;
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        // SNI and the hostname check both use "localhost", so the server certificate must carry
        // that name even though the socket goes to 127.0.0.1.
        SSL_set_tlsext_host_name(ssl_, "localhost");
        SSL_set1_host(ssl_, "localhost");
        // The socket is blocking, so the handshake completes or fails within this call.
        if (SSL_connect(ssl_) != 1) ADD_FAILURE() << "TLS handshake failed";
    }
    // The SSL object is freed before the context it was made from. The descriptor is closed here
    // in both modes.
    ~RawClient() {
        if (ssl_ != nullptr) SSL_free(ssl_);
        if (ctx_ != nullptr) SSL_CTX_free(ctx_);
        ::close(fd_);
    }
    // The client owns the descriptor and the OpenSSL handles, so a copy would free them twice.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Loops because send and SSL_write may take only part of the bytes. MSG_NOSIGNAL keeps a write
    // to a closed peer from raising SIGPIPE. On error it returns quietly, and the test notices
    // through the answers that never come.
    void send_raw(std::string_view bytes) {
        while (!bytes.empty()) {
            auto n = ssl_ != nullptr ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                                     : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // The status of the answer to an upgrade request for `target`.
    int upgrade(const std::string& target) {
        // Only the status of the answer is checked later, not the accept header.
        send_raw(
            "GET " + target +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        // Only the head is taken out of the buffer; frame bytes that arrived behind the blank line
        // stay in buffer_ for next_frame.
        auto head = read_until("\r\n\r\n", 2000ms);
        if (!head || head->size() < 12) return 0;
        // In "HTTP/1.1 101 ..." the code sits at offsets 9 to 11. A head under 12 bytes cannot
        // hold one, so 0 stands for no answer.
        return std::stoi(head->substr(9, 3));
    }

    // Builds one final frame (FIN bit 0x80 or'ed with the opcode) with the mask bit set, as client
    // frames must have. Lengths up to 125 go in the seven-bit field. Longer ones use marker 126
    // and a 16-bit big-endian length, so payloads must stay under 65536 bytes. For example, 1025
    // bytes gives 0xFE 0x04 0x01.
    void send_frame(int opcode, std::string_view payload) {
        std::string f;
        f.push_back(static_cast<char>(0x80 | opcode));
        if (payload.size() < 126) {
            f.push_back(static_cast<char>(0x80 | payload.size()));
        } else {
            f.push_back(static_cast<char>(0x80 | 126));
            f.push_back(static_cast<char>(payload.size() >> 8));
            f.push_back(static_cast<char>(payload.size() & 0xff));
        }
        // A fixed masking key: payload byte i is XORed with mask[i % 4], which the server must
        // undo.
        const char mask[4] = {0x12, 0x34, 0x56, 0x78};
        f.append(mask, 4);
        for (std::size_t i = 0; i < payload.size(); ++i)
            f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
        send_raw(f);
    }

    // The next frame; empty when none came in time or the connection ended.
    std::optional<Frame> next_frame(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        // Reads until buffer_ holds n bytes. Every call shares the one deadline, so the whole
        // frame must arrive within `timeout`.
        auto need = [&](std::size_t n) {
            while (buffer_.size() < n)
                if (!fill(deadline)) return false;
            return true;
        };
        if (!need(2)) return std::nullopt;
        // The low seven bits of the second byte. 126 means the real length follows in the next two
        // bytes, which moves the payload start from offset 2 to offset 4.
        std::size_t len = static_cast<unsigned char>(buffer_[1]) & 0x7f;
        std::size_t head = 2;
        if (len == 126) {
            if (!need(4)) return std::nullopt;
            len = (static_cast<unsigned char>(buffer_[2]) << 8) |
                  static_cast<unsigned char>(buffer_[3]);
            head = 4;
        }
        // On timeout the partial bytes stay in buffer_, so a later call can still complete the
        // frame.
        if (!need(head + len)) return std::nullopt;
        // The opcode is the low four bits of the first byte; the FIN and reserved bits are
        // dropped.
        Frame f{static_cast<unsigned char>(buffer_[0]) & 0x0f, buffer_.substr(head, len)};
        buffer_.erase(0, head + len);
        return f;
    }

    // True when the server closes the connection within `timeout`, whatever
    // it sends before.
    bool ends_within(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!eof_)
            if (!fill(deadline) && !eof_) return false;
        return true;
    }

    // Set only when a read returns zero or an error, never by a timeout. This lets a test tell a
    // dropped connection from a silent one.
    bool eof() const { return eof_; }

  private:
    // Searches the whole buffer after each read. It returns the text through the delimiter and
    // removes it, or nullopt on timeout or end of stream, leaving partial bytes in place.
    std::optional<std::string> read_until(std::string_view end, std::chrono::milliseconds t) {
        auto deadline = std::chrono::steady_clock::now() + t;
        for (;;) {
            auto at = buffer_.find(end);
            if (at != std::string::npos) {
                std::string head = buffer_.substr(0, at + end.size());
                buffer_.erase(0, at + end.size());
                return head;
            }
            if (!fill(deadline)) return std::nullopt;
        }
    }

    // At most one read per call. It returns false on timeout, and on end of stream, which it also
    // records in eof_.
    bool fill(std::chrono::steady_clock::time_point deadline) {
        if (eof_) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        // Decrypted bytes held inside OpenSSL do not show as readable on the socket. If they were
        // not checked first, poll could wait out the deadline while data is already available.
        bool buffered = ssl_ != nullptr && SSL_pending(ssl_) > 0;
        // With no time left, or with poll timing out or failing, the call returns false and leaves
        // eof_ untouched.
        if (!buffered && (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0))
            return false;
        char chunk[65536];
        auto n = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk)
                                 : ::recv(fd_, chunk, sizeof chunk, 0);
        // Zero is an orderly shutdown and a negative value an error. Both mark the stream ended,
        // so every later fill returns false at once.
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    // Bytes received but not yet consumed, shared by read_until and next_frame.
    std::string buffer_;
    bool eof_ = false;
};

// The script greets with the decoded `stream` parameter, echoes every message back as binary until
// "bye", then closes with 4001 "done". The client answers the close, and the server must then end
// the TCP connection.
TEST(FakeServerWs, ScriptTalksBothWaysAndClosesWithItsCode) {
    FakeServer server;
    server.websocket("/ws", [](FakeWsSession& s) -> Task<void> {
        co_await s.send_text("hello " + s.upgrade_request().params.at("stream"));
        while (auto m = co_await s.read()) {
            if (*m == "bye") break;
            co_await s.send_binary("echo:" + *m);
        }
        co_await s.close(4001, "done");
    });
    RawClient c(server.port());
    ASSERT_EQ(c.upgrade("/ws?stream=xlm"), 101);

    auto hello = c.next_frame(1000ms);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->opcode, Text);
    EXPECT_EQ(hello->payload, "hello xlm");
    // Text and binary input both come back as Binary, because the script only uses send_binary;
    // the payloads are "m1" and "m2".
    for (int opcode : {Text, Binary}) {
        c.send_frame(opcode, "m" + std::to_string(opcode));
        auto echo = c.next_frame(1000ms);
        ASSERT_TRUE(echo);
        EXPECT_EQ(echo->opcode, Binary);
        EXPECT_EQ(echo->payload, "echo:m" + std::to_string(opcode));
    }
    c.send_frame(Text, "bye");
    auto close = c.next_frame(1000ms);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, Close);
    EXPECT_EQ(close->close_code(), 4001);
    EXPECT_EQ(close->payload.substr(2), "done");
    // Echoing the two status bytes completes the closing handshake from the client's side.
    c.send_frame(Close, close->payload.substr(0, 2));
    EXPECT_TRUE(c.ends_within(1000ms));

    // The upgrade request is logged like an HTTP request, with decoded params and a header lookup
    // that works in lower case.
    EXPECT_EQ(server.ws_sessions("/ws"), 1u);
    auto upgrade = server.last_request("/ws");
    ASSERT_TRUE(upgrade);
    EXPECT_EQ(upgrade->params.at("stream"), "xlm");
    EXPECT_EQ(upgrade->header("upgrade"), "websocket");
}

// A script that returns and a script that throws both end with a close frame carrying 1000. drop()
// cuts the TCP connection with no close frame.
TEST(FakeServerWs, ScriptEndsSessionNormallyOrDropsIt) {
    FakeServer server;
    server.websocket("/returns", [](FakeWsSession& s) -> Task<void> { co_await s.send_text("x"); });
    server.websocket("/drops", [](FakeWsSession& s) -> Task<void> {
        co_await s.send_text("x");
        s.drop();
    });
    server.websocket("/throws", [](FakeWsSession& s) -> Task<void> {
        co_await s.send_text("x");
        throw std::runtime_error("script bug");
    });
    struct Case {
        std::string path;
        bool close_frame;
    };
    for (const auto& c : {Case{"/returns", true}, Case{"/drops", false}, Case{"/throws", true}}) {
        SCOPED_TRACE(c.path);
        RawClient client(server.port());
        ASSERT_EQ(client.upgrade(c.path), 101);
        auto first = client.next_frame(1000ms);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->payload, "x");
        auto next = client.next_frame(1000ms);
        if (c.close_frame) {
            ASSERT_TRUE(next);
            EXPECT_EQ(next->opcode, Close);
            EXPECT_EQ(next->close_code(), 1000);
            // Sending the close payload back answers the server's close, so that ends_within then
            // sees the server finish.
            client.send_frame(Close, next->payload);
        } else {
            // next_frame fails here because the connection ended; eof() shows that it was not a
            // timeout.
            EXPECT_FALSE(next);
            EXPECT_TRUE(client.eof());
        }
        EXPECT_TRUE(client.ends_within(1000ms));
    }
}

// The server answers the ping with the same payload while the script is still waiting in read().
// After go_silent, a ping and a text get nothing, yet the TCP connection stays open until stop().
TEST(FakeServerWs, AnswersPingsUntilItGoesSilent) {
    FakeServer server;
    server.websocket("/ws", [](FakeWsSession& s) -> Task<void> {
        co_await s.read();
        co_await s.send_text("going silent");
        co_await s.go_silent();
    });
    RawClient c(server.port());
    ASSERT_EQ(c.upgrade("/ws"), 101);
    c.send_frame(Ping, "p1");
    auto pong = c.next_frame(500ms);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, Pong);
    EXPECT_EQ(pong->payload, "p1");

    c.send_frame(Text, "quiet please");
    auto ack = c.next_frame(500ms);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->payload, "going silent");
    c.send_frame(Ping, "p2");
    c.send_frame(Text, "anyone?");
    // Nothing at all comes back within 300 ms, no pong either.
    EXPECT_FALSE(c.next_frame(300ms));
    EXPECT_FALSE(c.eof());  // half-open, as the client sees it

    server.stop();
    EXPECT_TRUE(c.ends_within(500ms));
}

// The WebSocket URL uses the wss scheme on loopback, and RawClient verifies the server against
// ca_file() for the name "localhost".
TEST(FakeServerWs, ServesWssWithACertificateClientsCanVerify) {
    FakeServer server(FakeServer::Options{.tls = true});
    EXPECT_EQ(server.ws_url().rfind("wss://127.0.0.1:", 0), 0u);
    server.websocket("/ws", [](FakeWsSession& s) -> Task<void> {
        auto m = co_await s.read();
        // read() gives an empty optional when no message comes, so "?" marks that case in the
        // reply.
        co_await s.send_text("tls:" + m.value_or("?"));
    });
    RawClient c(server.port(), server.ca_file());
    ASSERT_EQ(c.upgrade("/ws"), 101);
    c.send_frame(Text, "hi");
    auto echo = c.next_frame(1000ms);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->payload, "tls:hi");
}

// A refused path answers the upgrade with its status and starts no session. A path with neither
// script nor refusal gets 404.
TEST(FakeServerWs, RefusesUpgradesWithTheGivenStatus) {
    FakeServer server;
    server.refuse_websocket("/busy", 503);
    server.websocket("/later", [](FakeWsSession&) -> Task<void> { co_return; });
    server.refuse_websocket("/later", 429);  // a refusal replaces the script
    struct Case {
        std::string path;
        int status;
    };
    for (const auto& c : {Case{"/busy", 503}, Case{"/later", 429}, Case{"/nowhere", 404}}) {
        SCOPED_TRACE(c.path);
        RawClient client(server.port());
        EXPECT_EQ(client.upgrade(c.path), c.status);
        EXPECT_EQ(server.ws_sessions(c.path), 0u);
    }
    // A refused upgrade is still logged as a request.
    EXPECT_EQ(server.request_count("/busy"), 1u);
}

// The limit of 1024 bytes is inclusive: a 1024-byte message reaches the script, while 1025 bytes
// ends the session with 1009. Both payloads use the 16-bit length form in send_frame.
TEST(FakeServerWs, EnforcesItsReadLimit) {
    FakeServer server(FakeServer::Options{.ws_read_limit = 1024});
    server.websocket("/ws", [](FakeWsSession& s) -> Task<void> {
        while (auto m = co_await s.read())
            co_await s.send_text(std::to_string(m->size()));
    });
    RawClient c(server.port());
    ASSERT_EQ(c.upgrade("/ws"), 101);
    c.send_frame(Text, std::string(1024, 'a'));
    auto size = c.next_frame(1000ms);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->payload, "1024");
    c.send_frame(Text, std::string(1025, 'a'));
    auto close = c.next_frame(1000ms);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, Close);
    EXPECT_EQ(close->close_code(), 1009);  // message too big
}

// Two HTTP routes that never answer in time, three WebSocket sessions waiting in different ways,
// and one idle connection. stop() must end all of them within 500 ms and close every socket.
TEST(FakeServer, StopsPromptlyWhateverIsPending) {
    FakeServer server;
    server.route("GET", "/hang",
                 [](const FakeRequest&) { return FakeResponse::fault_only(Fault::Hang); });
    FakeResponse late = FakeResponse::text("late");
    late.delay = 10s;
    server.route("GET", "/late", [late](const FakeRequest&) { return late; });
    server.websocket("/sleep", [](FakeWsSession& s) -> Task<void> {
        co_await s.sleep(10s);
        co_await s.send_text("woke");
    });
    server.websocket("/silent", [](FakeWsSession& s) -> Task<void> { co_await s.go_silent(); });
    server.websocket("/read", [](FakeWsSession& s) -> Task<void> {
        while (co_await s.read()) {
        }
    });
    std::vector<std::unique_ptr<RawClient>> clients;
    for (std::string path : {"/hang", "/late"}) {
        clients.push_back(std::make_unique<RawClient>(server.port()));
        clients.back()->send_raw("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    for (std::string path : {"/sleep", "/silent", "/read"}) {
        clients.push_back(std::make_unique<RawClient>(server.port()));
        ASSERT_EQ(clients.back()->upgrade(path), 101);
    }
    // This client sends nothing, so it adds a connection but no logged request.
    clients.push_back(std::make_unique<RawClient>(server.port()));  // idle keep-alive
    // Waits until all five requests are logged, so stop() interrupts work in progress rather than
    // racing with the accept of new connections.
    for (auto until = std::chrono::steady_clock::now() + 2s;
         server.requests().size() < 5 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(server.requests().size(), 5u);

    auto start = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_LT(since(start), 500ms);
    // Each client must see its connection end within 100 ms after stop() has returned.
    for (auto& c : clients)
        EXPECT_TRUE(c->ends_within(100ms));
    // A second stop() must return without error.
    server.stop();  // again: nothing left to do
}

// For the same method and path, a later route replaces the earlier one, and an exact path beats a
// prefix. A "*" method matches any method, and of two prefixes the longer one wins. No match gives
// 404, and a throwing handler gives 500, both with a JSON error body.
TEST(FakeServer, RoutesByMethodAndPath) {
    FakeServer server;
    auto named = [](std::string name) {
        return [name](const FakeRequest&) { return FakeResponse::text(name); };
    };
    server.route("GET", "/a", named("get-a-old"));
    server.route("GET", "/a", named("get-a"));  // replaces
    server.route("*", "/a", named("any-a"));
    server.route_prefix("GET", "/a", named("prefix-a"));
    server.route_prefix("*", "/api/", named("prefix-api"));
    server.route_prefix("*", "/api/v3/", named("prefix-api-v3"));
    server.route("GET", "/boom",
                 [](const FakeRequest&) -> FakeResponse { throw std::runtime_error("kaput"); });
    struct Case {
        std::string method, path;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"GET", "/a", 200, "get-a"},
        {"POST", "/a", 200, "any-a"},
        {"GET", "/a?x=1", 200, "get-a"},
        {"GET", "/ab", 200, "prefix-a"},
        {"DELETE", "/api/v1/order", 200, "prefix-api"},
        {"DELETE", "/api/v3/order", 200, "prefix-api-v3"},
        {"GET", "/nowhere", 404, R"({"error":"no route for GET /nowhere"})"},
        {"GET", "/boom", 500, R"({"error":"handler failed: kaput"})"},
    };
    // The client reaches the server over plain http on loopback.
    net::HttpClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        auto req = net::get(server.http_url() + c.path);
        req.method = c.method;
        auto res = client.perform(req);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body);
    }
    EXPECT_EQ(server.requests().size(), cases.size());
    // Counting by path ignores the query, so GET /a, POST /a and GET /a?x=1 count, while /ab does
    // not.
    EXPECT_EQ(server.request_count("/a"), 3u);
    server.clear_log();
    EXPECT_TRUE(server.requests().empty());
}

// The log keeps the raw target and query, while params decode %XX and '+', and a key without '='
// maps to an empty value. form() decodes the url-encoded body. The delay of 200 ms must show in
// the client's elapsed time.
TEST(FakeServer, LogsRequestsDecoded) {
    FakeServer server;
    FakeResponse slow = FakeResponse::text("ok");
    slow.delay = 200ms;
    server.route("POST", "/order", [slow](const FakeRequest&) { return slow; });
    auto req = net::get(server.http_url() + "/order?symbol=XLM%2FUSD&note=a+b&flag");
    req.method = "POST";
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Key", "k"}};
    req.body = "qty=10.5&memo=hi%20there";
    auto res = net::HttpClient().perform(req);
    EXPECT_TRUE(res.ok()) << res.error;
    EXPECT_GE(res.elapsed, 200ms);

    auto seen = server.last_request("/order");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->method, "POST");
    EXPECT_EQ(seen->target, "/order?symbol=XLM%2FUSD&note=a+b&flag");
    EXPECT_EQ(seen->query, "symbol=XLM%2FUSD&note=a+b&flag");
    EXPECT_EQ(seen->params, (std::map<std::string, std::string>{
                                {"symbol", "XLM/USD"}, {"note", "a b"}, {"flag", ""}}));
    EXPECT_EQ(seen->form(),
              (std::map<std::string, std::string>{{"qty", "10.5"}, {"memo", "hi there"}}));
    EXPECT_EQ(seen->header("x-key"), "k");
    EXPECT_EQ(seen->header("absent"), "");
    // The body is not JSON, so json() throws.
    EXPECT_THROW(seen->json(), std::exception);
}

}  // namespace
}  // namespace orvane::test
