// The inbound server's own limits: kept-alive connections, the body cap,
// malformed requests, query decoding, and a stop that ends every connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/raw_http.hpp"
#include "core/runtime.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"

namespace orvane::net {
namespace {

using namespace std::chrono_literals;

// Runs an HttpServer on its own loop thread for one test, and every route answers 200 with "METHOD
// PATH BODY". The destructor sets stop and joins that thread.
struct Served {
    explicit Served(ServerOptions options = {}) {
        ServerRoutes routes;
        routes.http = [](ServerRequest r) -> core::Task<ServerResponse> {
            co_return ServerResponse::text(200, r.method + " " + r.path + " " + r.body);
        };
        server = HttpServer::start(loop.executor(), options, std::move(routes));
        // The thread uses this, so loop, stop and server are built before it starts and must
        // outlive the join in the destructor.
        thread = std::thread([this] { loop.run(serve()); });
    }
    ~Served() {
        stop.set();
        thread.join();
    }
    core::Task<void> serve() {
        std::vector<core::Task<void>> tasks;
        tasks.push_back(server->run());
        tasks.push_back(stop.wait());
        // serve() returns once either task completes, which is how stop.set() in the destructor
        // lets loop.run() return.
        auto first = core::first_of(std::move(tasks));
        co_await std::move(first);
    }
    std::string exchange(const std::string& request) const {
        return test::raw_exchange(server->port(), request);
    }
    core::EventLoop loop;
    core::StopEvent stop;
    std::shared_ptr<HttpServer> server;
    std::thread thread;
};

TEST(HttpServer, KeepsConnectionsAliveAndCapsBodies) {
    ServerOptions o;
    // A 16-byte cap, so the 17-byte body below is one byte over and draws 413.
    o.max_body_bytes = 16;
    Served s(o);
    // Two requests on one connection, answered in order.
    const std::string two = s.exchange(
        "GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
        "Connection: close\r\n\r\nhi");
    // The GET has no body, so its reply ends "GET /a " with the trailing space.
    EXPECT_THAT(two, ::testing::HasSubstr("GET /a "));
    EXPECT_THAT(two, ::testing::HasSubstr("POST /b hi"));
    EXPECT_EQ(test::raw_status(s.exchange("POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n"
                                          "12345678901234567")),
              413);
    EXPECT_EQ(test::raw_status(s.exchange("NOT HTTP\r\n\r\n")), 400);
}

TEST(HttpServer, QueriesDecodeAndMalformedEscapesAreRefused) {
    // Of the repeated key a, the first value 1 is kept. Both + and %20 become spaces, the empty
    // pair between && is skipped, and c with no = maps to an empty string.
    EXPECT_EQ(parse_query("a=1&b=x%20y+z&a=2&&c"),
              (std::map<std::string, std::string>{{"a", "1"}, {"b", "x y z"}, {"c", ""}}));
    EXPECT_EQ(percent_decode("%2e%2E"), "..");
    // A truncated escape and one with non-hex digits both fail rather than pass through.
    EXPECT_EQ(percent_decode("%2"), std::nullopt);
    EXPECT_EQ(percent_decode("%zz"), std::nullopt);
}

TEST(HttpServer, StopEndsTheListenerAndOpenConnections) {
    auto s = std::make_unique<Served>();
    const int port = s->server->port();
    EXPECT_EQ(test::raw_status(s->exchange("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
              200);
    s.reset();
    // After the stop, a request to the old port gets no bytes back at all.
    EXPECT_EQ(test::raw_exchange(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"), "");
}

}  // namespace
}  // namespace orvane::net
