/*
 * Serves HTTP/1.1 and WebSocket on one listening socket, each connection running as a coroutine on
 * the server's executor. run() accepts sockets, registers each under a numeric id with a
 * cancellation signal, and spawns http_session. That session reads requests under size and time
 * limits, turns them into ServerRequest, awaits the http route and writes the answer, looping
 * while keep-alive holds. An upgrade request hands the stream to ws_session, where a WsSession
 * queues outgoing frames for a single writer bounded by a byte backlog. stop_all closes the
 * acceptor, cancels every registered session and closes its socket; the connections map and the
 * flags are used without locks.
 */
#include "net/http_server.hpp"

#include <algorithm>
#include <cctype>
#include <deque>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/logging.hpp"

namespace orvane::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using core::Task;

namespace {

constexpr const char* kLoggerName = "xlm.net.server";

// Completion errors, operation_aborted included, are stored in ec instead of being thrown.
auto with_ec(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// A write that the caller's cancellation must not tear: a frame or an answer
// goes out whole or the connection is dropped.
auto uncancellable(error_code& ec) {
    // Binding an empty cancellation slot detaches the write from the coroutine's slot, so a
    // terminal emit at stop cannot interrupt it halfway; only the stream's expiry or a socket
    // close can end it.
    return asio::bind_cancellation_slot(asio::cancellation_slot(), with_ec(ec));
}

// Maps one hex digit of either case to its value, e.g. 'B' gives 11; any other character gives -1.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// An absent header and one present with an empty value both give an empty string; names are stored
// lower-cased by convert.
std::string ServerRequest::header(const std::string& lower_name) const {
    const auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

// Decodes %XX escapes byte by byte, without checking that the result is valid text, e.g. "a%2Bb+c"
// with plus_is_space gives "a+b c". An escape lacking two hex digits, such as a trailing "%4",
// fails the whole text.
std::optional<std::string> percent_decode(const std::string& text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Splits on '&' and decodes both sides, e.g. "a=1&&b=x%20y&a=2" gives {a:"1", b:"x y"}: the empty
// item is skipped and emplace keeps the first of duplicate names. An item without '=' gets an
// empty value; one that fails to decode is dropped.
std::map<std::string, std::string> parse_query(const std::string& query) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    // Using <= lets the last item, which has no '&' after it, be read; start then passes size and
    // the loop ends.
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string item = query.substr(start, end - start);
        if (!item.empty()) {
            const std::size_t eq = item.find('=');
            auto name = percent_decode(item.substr(0, eq), true);
            auto value = percent_decode(eq == std::string::npos ? "" : item.substr(eq + 1), true);
            if (name && value) out.emplace(std::move(*name), std::move(*value));
        }
        start = end + 1;
    }
    return out;
}

// Only Content-Type is set; write_answer adds the server's default headers, which these override.
ServerResponse ServerResponse::text(int status, std::string body, std::string content_type) {
    ServerResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", std::move(content_type));
    return r;
}

// Appends; write_answer sets headers one by one, so of repeated names the last one wins.
ServerResponse& ServerResponse::with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

// ------------------------------------------------------------------ impl

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    core::Executor executor;
    ServerOptions options;
    ServerRoutes routes;
    tcp::acceptor acceptor;
    // Read back from the bound socket in start, so a configured port 0 becomes the real one.
    int port = 0;
    bool stopped = false;

    struct Connection {
        std::shared_ptr<asio::cancellation_signal> cancel;
        std::function<void()> close;
    };
    // Id to cancel signal (set in run) and closer (set by the session once started); erased when
    // the session ends.
    std::map<std::uint64_t, Connection> connections;
    std::uint64_t next_id = 0;

    Impl(core::Executor ex, ServerOptions o, ServerRoutes r)
        : executor(std::move(ex)), options(std::move(o)), routes(std::move(r)), acceptor(executor) {}

    // Closes the listener and ends every registered connection; an entry whose session has not yet
    // set its closer is only cancelled.
    void stop_all() {
        stopped = true;
        error_code ec;
        acceptor.close(ec);
        // Iterating a copy keeps the loop valid should a closer cause entries to be erased.
        auto open = connections;  // closers may unregister
        for (auto& [id, c] : open) {
            c.cancel->emit(asio::cancellation_type::terminal);
            if (c.close) c.close();
        }
    }

    Task<void> http_session(tcp::socket socket, std::uint64_t id);
    Task<void> ws_session(std::shared_ptr<beast::tcp_stream> stream,
                          http::request<http::string_body> req, ServerRequest request,
                          std::uint64_t id);
    Task<void> write_answer(beast::tcp_stream& stream, ServerResponse r, unsigned version,
                            bool keep_alive, error_code& ec);
};

namespace {

// The target is split at its first '?'; path and query stay percent-encoded. Header names are
// lower-cased and the body copied.
ServerRequest convert(const http::request<http::string_body>& req, const std::string& remote) {
    ServerRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    const std::size_t q = r.target.find('?');
    r.path = r.target.substr(0, q);
    r.query = q == std::string::npos ? std::string() : r.target.substr(q + 1);
    for (const auto& field : req) {
        std::string name(field.name_string());
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        r.headers.emplace(std::move(name), std::string(field.value()));
    }
    r.body = req.body();
    r.remote_address = remote;
    return r;
}

// --------------------------------------------------------- WebSocket side

class WsSession final : public ServerWebSocket,
                        public std::enable_shared_from_this<WsSession> {
  public:
    WsSession(std::shared_ptr<websocket::stream<beast::tcp_stream>> ws, std::size_t max_backlog)
        : ws_(std::move(ws)), max_backlog_(max_backlog) {}

    // Returns false once closed or closing. backlog_ counts bytes queued or being written; e.g.
    // with a 1 MiB limit and 900 KiB pending, a 200 KiB message closes the socket instead of
    // growing the queue.
    bool post_text(std::string text) override {
        if (!open_ || closing_) return false;
        if (backlog_ + text.size() > max_backlog_) {
            core::get_logger(kLoggerName)->warn("client WebSocket trop lent, deconnecte");
            close();
            return false;
        }
        backlog_ += text.size();
        queue_.push_back(std::move(text));
        start_writer();
        return true;
    }

    // Reads one whole message. If the awaiting coroutine itself was cancelled the error is
    // rethrown so cancellation propagates; any other failure, peer close, time-out or drop, marks
    // the socket closed and gives nullopt.
    Task<std::optional<std::string>> read() override {
        if (!open_) co_return std::nullopt;
        beast::flat_buffer buffer;
        error_code ec;
        co_await ws_->async_read(buffer, with_ec(ec));
        if (ec) {
            if (ec == asio::error::operation_aborted) {
                auto cs = co_await asio::this_coro::cancellation_state;
                if (cs.cancelled() != asio::cancellation_type::none) {
                    open_ = false;
                    throw boost::system::system_error(ec);
                }
            }
            open_ = false;
            co_return std::nullopt;
        }
        co_return beast::buffers_to_string(buffer.data());
    }

    // Pending messages are discarded. When a write is in flight, the writer starts the close
    // handshake after it (see writer's end).
    void close() override {
        if (!open_ || closing_) return;
        closing_ = true;
        queue_.clear();
        backlog_ = 0;
        if (!writing_) start_close();
    }

    bool is_open() const override { return open_ && !closing_; }

    // Hard close without a close frame: used by connection closers at stop, on write errors and
    // after the close handshake.
    void drop() {
        open_ = false;
        error_code ec;
        beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(*ws_).socket().close(ec);
    }

  private:
    // Keeps a single writer coroutine, since the stream allows one outstanding write at a time.
    void start_writer() {
        if (writing_) return;
        writing_ = true;
        asio::co_spawn(ws_->get_executor(), writer(shared_from_this()), asio::detached);
    }

    // Static and holding a shared_ptr, so the session outlives its owner while frames are still
    // going out.
    static Task<void> writer(std::shared_ptr<WsSession> self) {
        while (self->open_ && !self->queue_.empty() && !self->closing_) {
            std::string text = std::move(self->queue_.front());
            self->queue_.pop_front();
            error_code ec;
            self->ws_->text(true);
            co_await self->ws_->async_write(asio::buffer(text), uncancellable(ec));
            // close() may have reset backlog_ to zero during this write; min keeps the subtraction
            // from wrapping below zero.
            self->backlog_ -= std::min(self->backlog_, text.size());
            if (ec) {
                self->drop();
                break;
            }
        }
        self->writing_ = false;
        // A close() requested while writing was deferred until now.
        if (self->closing_ && self->open_) self->start_close();
    }

    void start_close() {
        asio::co_spawn(
            ws_->get_executor(),
            [self = shared_from_this()]() -> Task<void> {
                error_code ec;
                // The close handshake's result is ignored: the socket is dropped either way.
                co_await self->ws_->async_close(websocket::close_code::normal, uncancellable(ec));
                self->drop();
            },
            asio::detached);
    }

    std::shared_ptr<websocket::stream<beast::tcp_stream>> ws_;
    std::size_t max_backlog_;
    std::deque<std::string> queue_;
    std::size_t backlog_ = 0;
    bool open_ = true;
    bool closing_ = false;
    bool writing_ = false;
};

}  // namespace

// Default headers go first and the route's replace any of the same name; prepare_payload sets
// Content-Length. Failures land in ec rather than being thrown.
Task<void> HttpServer::Impl::write_answer(beast::tcp_stream& stream, ServerResponse r,
                                          unsigned version, bool keep_alive, error_code& ec) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), version};
    for (const auto& [name, value] : options.default_headers) res.set(name, value);
    for (const auto& [name, value] : r.headers) res.set(name, value);
    res.body() = r.body;
    res.keep_alive(keep_alive);
    res.prepare_payload();
    stream.expires_after(options.write_timeout);
    co_await http::async_write(stream, res, uncancellable(ec));
}

Task<void> HttpServer::Impl::http_session(tcp::socket socket, std::uint64_t id) {
    // Holds the Impl alive even after the HttpServer itself is gone.
    auto self = shared_from_this();
    std::string remote;
    {
        error_code ec;
        auto ep = socket.remote_endpoint(ec);
        if (!ec) remote = ep.address().to_string();
    }
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    // A weak pointer, so the closer never extends the stream's life; ws_session replaces this
    // closer after an upgrade.
    connections[id].close = [weak = std::weak_ptr<beast::tcp_stream>(stream)] {
        if (auto s = weak.lock()) {
            error_code ec;
            s->socket().shutdown(tcp::socket::shutdown_both, ec);
            s->socket().close(ec);
        }
    };
    // Erases the entry on every exit, exceptions and the WebSocket path's co_return included.
    struct Unregister {
        Impl* impl;
        std::uint64_t id;
        ~Unregister() { impl->connections.erase(id); }
    } unregister{this, id};

    // Kept across requests so bytes read past one pipelined request serve the next.
    beast::flat_buffer buffer;
    bool first = true;
    try {
        while (!stopped) {
            http::request_parser<http::string_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
            parser.body_limit(options.max_body_bytes);
            // The first request gets request_timeout; waiting for a later one on a kept-alive
            // connection gets keep_alive_timeout, and its body goes back to request_timeout.
            stream->expires_after(first ? options.request_timeout : options.keep_alive_timeout);
            error_code ec;
            co_await http::async_read_header(*stream, buffer, parser, with_ec(ec));
            // Requests without a body are complete after the header read.
            if (!ec && !parser.is_done()) {
                stream->expires_after(options.request_timeout);
                co_await http::async_read(*stream, buffer, parser, with_ec(ec));
            }
            // Over-limit requests get 413 or 431 over HTTP/1.1 and the connection closes.
            if (ec == http::error::body_limit || ec == http::error::header_limit) {
                const bool body = ec == http::error::body_limit;
                error_code wec;
                auto answer = write_answer(
                    *stream,
                    ServerResponse::text(body ? 413 : 431,
                                         body ? "request body too large" : "header too large"),
                    11, false, wec);
                co_await std::move(answer);
                break;
            }
            if (ec) {
                // A malformed request gets a plain 400; a closed or timed-out
                // connection simply ends.
                if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
                    ec != http::error::end_of_stream && ec != http::error::partial_message) {
                    error_code wec;
                    auto answer =
                        write_answer(*stream, ServerResponse::text(400, "bad request"), 11, false, wec);
                    co_await std::move(answer);
                }
                break;
            }
            first = false;
            auto& req = parser.get();
            ServerRequest request = convert(req, remote);
            if (websocket::is_upgrade(req)) {
                std::optional<ServerResponse> refusal;
                // Without a websocket route every upgrade is refused with 404; check_upgrade may
                // return its own refusal.
                if (!routes.websocket) refusal = ServerResponse::text(404, "not found");
                else if (routes.check_upgrade) refusal = routes.check_upgrade(request);
                if (refusal) {
                    error_code wec;
                    auto answer = write_answer(*stream, *refusal, req.version(), false, wec);
                    co_await std::move(answer);
                    break;
                }
                // The parsed request and the stream move to ws_session; the co_return then skips
                // the shutdown at the end of this function.
                auto session = ws_session(stream, parser.release(), std::move(request), id);
                co_await std::move(session);
                co_return;
            }
            const bool keep_alive = req.keep_alive();
            const unsigned version = req.version();
            ServerResponse response;
            bool failed = false;
            // Cancellation, as operation_aborted or OperationCancelled, is rethrown to end the
            // connection; any other failure becomes 500, with only standard exceptions logged.
            try {
                auto handled = routes.http(std::move(request));
                response = co_await std::move(handled);
            } catch (const boost::system::system_error& e) {
                if (e.code() == asio::error::operation_aborted) throw;
                failed = true;
            } catch (const core::OperationCancelled&) {
                throw;
            } catch (const std::exception& e) {
                core::get_logger(kLoggerName)->warn("requete en echec: {}", e.what());
                failed = true;
            }
            if (failed) response = ServerResponse::text(500, "internal error");
            error_code wec;
            // Once stopping, the answer announces the close and the loop does not wait for another
            // request.
            auto answer = write_answer(*stream, response, version, keep_alive && !stopped, wec);
            co_await std::move(answer);
            if (wec || !keep_alive) break;
        }
    } catch (...) {
        // Cancelled at stop, or the peer vanished mid-way: the connection ends.
    }
    error_code ec;
    // Shuts down sending only, then closes; errors are ignored.
    stream->socket().shutdown(tcp::socket::shutdown_send, ec);
    stream->socket().close(ec);
}

Task<void> HttpServer::Impl::ws_session(std::shared_ptr<beast::tcp_stream> stream,
                                        http::request<http::string_body> req,
                                        ServerRequest request, std::uint64_t id) {
    auto self = shared_from_this();
    // The WebSocket layer's own time-outs take over; an expiry left on the TCP stream would
    // otherwise fire.
    stream->expires_never();
    // The shared tcp_stream is left moved-from, which is why the closer is replaced just below.
    auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(*stream));
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = options.request_timeout;
    timeouts.idle_timeout = options.ws_idle_timeout;
    timeouts.keep_alive_pings = true;
    ws->set_option(timeouts);
    ws->read_message_max(options.max_ws_message_bytes);
    auto session = std::make_shared<WsSession>(ws, options.max_ws_backlog_bytes);
    connections[id].close = [weak = std::weak_ptr<WsSession>(session)] {
        if (auto s = weak.lock()) s->drop();
    };
    error_code ec;
    // Answers the upgrade request already read by http_session.
    co_await ws->async_accept(req, with_ec(ec));
    if (ec) {
        session->drop();
        co_return;
    }
    // Errors from the route are swallowed; afterwards the socket is dropped at stop and closed
    // with a handshake otherwise.
    try {
        auto route = routes.websocket(std::move(request), session);
        co_await std::move(route);
    } catch (...) {
    }
    if (stopped) session->drop();
    else session->close();
}

// ------------------------------------------------------------------ server

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Closing the acceptor ends run's pending accept with an error, so the accept loop stops.
HttpServer::~HttpServer() {
    // Connections keep the Impl alive; only the listener goes with us.
    if (impl_) {
        error_code ec;
        impl_->acceptor.close(ec);
    }
}

// Throws if the host is not an IP address or opening, binding or listening fails.
std::shared_ptr<HttpServer> HttpServer::start(core::Executor executor, ServerOptions options,
                                              ServerRoutes routes) {
    auto impl = std::make_shared<Impl>(std::move(executor), std::move(options), std::move(routes));
    const auto address = asio::ip::make_address(impl->options.host);
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(impl->options.port));
    impl->acceptor.open(endpoint.protocol());
    impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl->acceptor.bind(endpoint);
    impl->acceptor.listen(asio::socket_base::max_listen_connections);
    impl->port = impl->acceptor.local_endpoint().port();
    return std::shared_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

int HttpServer::port() const { return impl_->port; }
const std::string& HttpServer::host() const { return impl_->options.host; }
// Counts accepted connections still registered, including ones whose session has not begun.
std::size_t HttpServer::open_connections() const { return impl_->connections.size(); }

void HttpServer::stop() { impl_->stop_all(); }

Task<void> HttpServer::run() {
    auto self = impl_;
    while (!self->stopped) {
        error_code ec;
        // The socket is used only after the checks below.
        tcp::socket socket = co_await self->acceptor.async_accept(with_ec(ec));
        auto cs = co_await asio::this_coro::cancellation_state;
        // Checks run's own cancellation after every accept, before using the socket.
        if (cs.cancelled() != asio::cancellation_type::none) break;
        if (ec) {
            if (self->stopped || ec == asio::error::operation_aborted) break;
            // Out of descriptors and the like: let the others finish first.
            asio::steady_timer pause(self->executor, std::chrono::milliseconds(100));
            co_await pause.async_wait(with_ec(ec));
            continue;
        }
        // Over the limit the socket is closed at once, without any answer.
        if (self->connections.size() >= self->options.max_connections) {
            socket.close(ec);
            continue;
        }
        // Ids start at 1 and never repeat for the life of the server.
        const std::uint64_t id = ++self->next_id;
        auto signal = std::make_shared<asio::cancellation_signal>();
        self->connections[id].cancel = signal;
        // The signal is the session's cancellation slot, which stop_all emits to.
        asio::co_spawn(self->executor, self->http_session(std::move(socket), id),
                       asio::bind_cancellation_slot(signal->slot(), asio::detached));
    }
    // Reached on stop, cancellation or a fatal accept error, so every remaining connection is
    // closed too.
    self->stop_all();
}

}  // namespace orvane::net
