// The one inbound HTTP + WebSocket server of the process (the local API and
// its live stream, the static dashboard's `serve`): HTTP/1.1 on Beast, plain
// TCP, meant for loopback. Callers see a narrow route interface (request in,
// response out; a WebSocket route gets a session with non-blocking sends and
// a read coroutine) and never Beast or Asio themselves.
//
// Limits kept here rather than trusted to callers: a header and a body size
// cap (413 past it), a time limit on reading each request and on each write,
// an idle limit between kept-alive requests, a cap on WebSocket messages and
// on what a slow WebSocket client may let pile up (it is dropped, never
// waited for).
//
// Threading: everything runs on the executor given to start() (the agent's
// one loop); handlers run there too and hand blocking work to the pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/runtime.hpp"

namespace orvane::net {

struct ServerRequest {
    std::string method;  // "GET", "POST", ...
    std::string target;  // as sent: path and query, still encoded
    std::string path;    // target before '?', still encoded
    std::string query;   // raw text after '?'
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    std::string remote_address;

    // The header's value, empty when absent.
    std::string header(const std::string& lower_name) const;
};

// Decoded query parameters ("a=1&b=x%20y"; '+' is a blank). A repeated name
// keeps its first value.
std::map<std::string, std::string> parse_query(const std::string& query);
// Percent-decoding of a path or query part; nullopt for a malformed escape.
std::optional<std::string> percent_decode(const std::string& text, bool plus_is_space = false);

struct ServerResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    static ServerResponse text(int status, std::string body,
                               std::string content_type = "text/plain; charset=utf-8");
    ServerResponse& with_header(std::string name, std::string value);
};

// One accepted WebSocket connection. Owned by the server; valid until the
// route's coroutine returns.
class ServerWebSocket {
  public:
    virtual ~ServerWebSocket() = default;
    // Queues a text message without waiting. False when the connection has
    // ended, or when the client let too much pile up, in which case it is
    // closed (a slow client must never hold up the others).
    virtual bool post_text(std::string text) = 0;
    // The next message from the client; empty once it closed or the
    // connection ended.
    virtual core::Task<std::optional<std::string>> read() = 0;
    // Close handshake (bounded); does nothing on an ended connection.
    virtual void close() = 0;
    virtual bool is_open() const = 0;
};

struct ServerRoutes {
    // Every plain request. A failure thrown here answers 500 with no detail.
    std::function<core::Task<ServerResponse>(ServerRequest)> http;
    // WebSocket upgrades: a refusal (any response) or nullopt to accept; when
    // empty every upgrade is refused with 404.
    std::function<std::optional<ServerResponse>(const ServerRequest&)> check_upgrade;
    // Runs for an accepted upgrade; the connection ends when it returns.
    std::function<core::Task<void>(ServerRequest, std::shared_ptr<ServerWebSocket>)> websocket;
};

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port (see HttpServer::port)
    std::size_t max_header_bytes = 16 * 1024;
    std::size_t max_body_bytes = 1 << 20;
    // Reading one request, from its first byte.
    std::chrono::milliseconds request_timeout{10000};
    // Waiting for the next request on a kept-alive connection.
    std::chrono::milliseconds keep_alive_timeout{30000};
    // Writing one answer.
    std::chrono::milliseconds write_timeout{30000};
    std::size_t max_connections = 256;
    std::size_t max_ws_message_bytes = 64 * 1024;
    // Queued, unsent bytes past which a WebSocket client is dropped.
    std::size_t max_ws_backlog_bytes = 4 << 20;
    // A WebSocket peer silent (not even a pong) for this long is dropped.
    std::chrono::milliseconds ws_idle_timeout{60000};
    // Added to every answer (e.g. the server's name).
    std::vector<std::pair<std::string, std::string>> default_headers;
};

class HttpServer {
  public:
    // Binds and listens at once (so a busy port fails here, with the reason);
    // connections are accepted once run() is awaited.
    static std::shared_ptr<HttpServer> start(core::Executor executor, ServerOptions options,
                                             ServerRoutes routes);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // The port actually bound.
    int port() const;
    const std::string& host() const;
    // Connections (HTTP and WebSocket) open now.
    std::size_t open_connections() const;

    // Serves until stop() or until the awaiting coroutine is cancelled; both
    // close the listener and every connection (handlers still running are
    // cancelled) before it returns.
    core::Task<void> run();
    // From the server's loop.
    void stop();

    struct Impl;

  private:
    explicit HttpServer(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace orvane::net
