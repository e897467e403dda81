// An in-process HTTP + WebSocket server on 127.0.0.1 (port 0), the base of
// every loopback fake of an outside service (Binance, Coinbase, Anthropic,
// DeepSeek, Telegram, the cloud, web pages). It runs on its own thread and
// event loop, so clients under test may block or run their own loop.
//
// HTTP: routes are handlers that return a FakeResponse, which can also inject
// faults (delay, hang, close without answer, truncated body). WebSocket:
// each accepted session runs a scripted coroutine on the server's loop.
// Every request and WebSocket upgrade is logged for assertions.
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

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace orvane::test {

template <class T = void>
using Task = boost::asio::awaitable<T>;

struct FakeRequest {
    std::string method;                          // "GET", "POST", ...
    std::string target;                          // path + query, as sent
    std::string path;                            // without the query
    std::string query;                           // raw query text, without '?'
    std::map<std::string, std::string> params;   // decoded query parameters
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;

    std::string header(const std::string& lower_name) const;
    // Body parsed as JSON (throws when it is not JSON).
    nlohmann::ordered_json json() const;
    // application/x-www-form-urlencoded body, decoded.
    std::map<std::string, std::string> form() const;
};

enum class Fault {
    None,
    Hang,                // read the request, never answer (until the server stops)
    CloseWithoutAnswer,  // read the request, close the connection
    TruncatedBody,       // announce Content-Length of the full body, send half, close
    CloseAfterAnswer,    // answer in full (keep-alive announced), then close unannounced
};

struct FakeResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    Fault fault = Fault::None;
    std::chrono::milliseconds delay{0};  // before answering

    static FakeResponse json(const nlohmann::ordered_json& body, int status = 200);
    static FakeResponse text(std::string body, int status = 200,
                             std::string content_type = "text/plain; charset=utf-8");
    static FakeResponse fault_only(Fault f);
    FakeResponse& with_header(std::string name, std::string value);
};

// One accepted WebSocket session, driven by a script on the server's loop.
class FakeWsSession {
  public:
    virtual ~FakeWsSession() = default;
    virtual const FakeRequest& upgrade_request() const = 0;
    // Sending on a connection that is gone (closed, dropped, server stopped)
    // throws, which ends the script.
    virtual Task<void> send_text(std::string text) = 0;
    virtual Task<void> send_binary(std::string bytes) = 0;
    // Next message from the client; empty when the client closed or the
    // connection dropped.
    virtual Task<std::optional<std::string>> read() = 0;
    // A proper WebSocket close handshake with this code and reason.
    virtual Task<void> close(int code = 1000, std::string reason = {}) = 0;
    // Drops the TCP connection without a close frame.
    virtual void drop() = 0;
    // Stops answering anything, pings included, until the server stops: a
    // half-open connection as the client sees it. Messages the client sends
    // meanwhile are never read. Ends (throwing) only when the server stops.
    virtual Task<void> go_silent() = 0;
    // Sleeps on the server's loop; throws when the server stops meanwhile.
    virtual Task<void> sleep(std::chrono::milliseconds d) = 0;
};

using HttpHandler = std::function<FakeResponse(const FakeRequest&)>;
using WsScript = std::function<Task<void>(FakeWsSession&)>;

class FakeServer {
  public:
    struct Options {
        // Serve TLS with a self-signed certificate for "localhost" and
        // 127.0.0.1, written to ca_file() so clients can trust it.
        bool tls = false;
        // Largest WebSocket message the server accepts from a client.
        std::size_t ws_read_limit = 16 * 1024 * 1024;
    };

    FakeServer();
    explicit FakeServer(Options options);
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    int port() const;
    std::string http_url() const;  // "http://127.0.0.1:<port>" (https with tls)
    std::string ws_url() const;    // "ws://127.0.0.1:<port>" (wss with tls)
    // PEM file of the self-signed certificate (tls only).
    std::string ca_file() const;

    // Routes match the path exactly (query ignored); method "*" matches any.
    // A later route for the same method and path replaces the earlier one.
    // Unrouted requests get 404 with a JSON error body.
    void route(std::string method, std::string path, HttpHandler handler);
    // Matches every path that starts with `prefix`.
    void route_prefix(std::string method, std::string prefix, HttpHandler handler);
    // Accepts WebSocket upgrades on `path` (exact, query ignored) and runs
    // `script` for each session; the session ends when the script returns
    // (with a normal close if the script did not close or drop it).
    void websocket(std::string path, WsScript script);
    // Refuse upgrades on `path` with this HTTP status.
    void refuse_websocket(std::string path, int status = 503);

    std::vector<FakeRequest> requests() const;
    std::size_t request_count(const std::string& path) const;
    std::optional<FakeRequest> last_request(const std::string& path) const;
    std::size_t ws_sessions(const std::string& path) const;  // upgrades accepted
    // TCP connections accepted so far (tells reused connections from new ones).
    std::size_t connections_accepted() const;
    void clear_log();

    // Stops listening and ends every connection and session (also done by the
    // destructor). Hanging handlers are released.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::test
