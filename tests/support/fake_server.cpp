#include "support/fake_server.hpp"

#include <atomic>
#include <cctype>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <unistd.h>

namespace orvane::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using HttpRequestMsg = http::request<http::string_body>;

namespace {

constexpr auto kAwait = asio::use_awaitable;

// Completion token that stores errors in `ec` instead of throwing, so read, accept and wait loops
// can test the code and end quietly.
auto redirect(beast::error_code& ec) {
    return asio::redirect_error(asio::use_awaitable, ec);
}

// Header names are lowercased here so FakeRequest::header lookups ignore case; the cast to
// unsigned char keeps std::tolower defined for bytes above 127.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Form-style decoding: '+' becomes a space and '%' followed by two hex digits becomes that byte; a
// malformed escape such as "%zz", or a '%' too close to the end, is copied literally. Example:
// "a%2Bb+c" gives "a+b c".
std::string url_decode(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Splits on '&' and skips empty segments. A name without '=' maps to an empty value, and a
// repeated name keeps its last value. Example: "a=1&&b&a=2" gives {a: "2", b: ""}.
std::map<std::string, std::string> decode_pairs(std::string_view text) {
    std::map<std::string, std::string> out;
    while (!text.empty()) {
        auto amp = text.find('&');
        auto pair = text.substr(0, amp);
        if (!pair.empty()) {
            auto eq = pair.find('=');
            if (eq == std::string_view::npos)
                out[url_decode(pair)] = "";
            else
                out[url_decode(pair.substr(0, eq))] = url_decode(pair.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        text.remove_prefix(amp + 1);
    }
    return out;
}

// The path is the target up to the first '?', so route matching and the per-path counters ignore
// the query. A header sent twice is kept once under its lowercase name, with the values joined by
// ", ".
FakeRequest to_fake(const HttpRequestMsg& req) {
    FakeRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    r.params = decode_pairs(r.query);
    for (const auto& field : req) {
        auto name = lower(field.name_string());
        auto [it, fresh] = r.headers.emplace(name, std::string(field.value()));
        if (!fresh) it->second += ", " + std::string(field.value());
    }
    r.body = req.body();
    return r;
}

// Works for plain, TLS and WebSocket streams by going to the lowest TCP layer. Errors are ignored
// because the socket may already be closed. No TLS close_notify or WebSocket close frame is sent,
// so the peer sees an abrupt end.
template <class Stream>
void close_socket(Stream& stream) {
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(stream).socket();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

// A self-signed certificate for localhost and 127.0.0.1 (EC P-256).
struct Certificate {
    // Each handle frees itself through the matching OpenSSL function; `pem` keeps the certificate
    // text for the CA file clients load.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
    std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
    std::string pem;
};

Certificate make_certificate() {
    auto fail = [](const char* what) {
        throw std::runtime_error(std::string("fake TLS: ") + what);
    };
    Certificate c;
    c.key.reset(EVP_EC_gen("P-256"));
    if (!c.key) fail("key generation");
    c.cert.reset(X509_new());
    X509* x = c.cert.get();
    if (x == nullptr) fail("X509_new");
    // X.509 version numbers are zero-based: 2 means v3, which the extensions below require.
    X509_set_version(x, 2);
    std::random_device rd;
    // Masking to 31 bits and adding 1 keeps the serial positive and nonzero, within the range of
    // long.
    ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(rd() & 0x7fffffff) + 1);
    // Valid from an hour ago to seven days ahead, so small clock differences do not make the
    // certificate fail as not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 7L * 24 * 3600);
    X509_set_pubkey(x, c.key.get());
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Subject and issuer are both `x`, so the "hash" key identifier is computed from the
    // certificate's own key.
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    const std::pair<int, const char*> extensions[] = {
        {NID_basic_constraints, "critical,CA:TRUE"},
        {NID_key_usage, "critical,digitalSignature,keyCertSign"},
        {NID_subject_key_identifier, "hash"},
        {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
    };
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
        if (ext == nullptr) fail("extension");
        X509_add_ext(x, ext, -1);
        // X509_add_ext copies the extension, so the original is freed on each pass.
        X509_EXTENSION_free(ext);
    }
    if (X509_sign(x, c.key.get(), EVP_sha256()) == 0) fail("signing");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_X509(bio.get(), x) != 1) fail("PEM");
    char* data = nullptr;
    // BIO_get_mem_data points into the BIO's own buffer; it is copied into `pem` before `bio`
    // frees that buffer.
    long n = BIO_get_mem_data(bio.get(), &data);
    c.pem.assign(data, static_cast<std::size_t>(n));
    return c;
}

}  // namespace

// ---------------------------------------------------------------- messages

std::string FakeRequest::header(const std::string& lower_name) const {
    // Expects a lowercase name; a missing header and an empty one both come back as "".
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

// Throws nlohmann's parse error on a body that is not JSON. The ordered type keeps the client's
// key order.
nlohmann::ordered_json FakeRequest::json() const {
    return nlohmann::ordered_json::parse(body);
}

// Decodes the body with the same rules as the query string.
std::map<std::string, std::string> FakeRequest::form() const {
    return decode_pairs(body);
}

FakeResponse FakeResponse::json(const nlohmann::ordered_json& body, int status) {
    FakeResponse r;
    r.status = status;
    r.body = body.dump();
    r.headers.emplace_back("Content-Type", "application/json");
    return r;
}

FakeResponse FakeResponse::text(std::string body, int status, std::string content_type) {
    FakeResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", std::move(content_type));
    return r;
}

// Status, body and headers keep their defaults; only the fault decides what the client sees.
FakeResponse FakeResponse::fault_only(Fault f) {
    FakeResponse r;
    r.fault = f;
    return r;
}

// Appends rather than replaces, so a name added twice is sent twice. Returns *this so calls can be
// chained after json() or text().
FakeResponse& FakeResponse::with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

// ------------------------------------------------------------------ server

struct FakeServer::Impl {
    // `prefix` matches any path starting with `path`, and method "*" matches every method;
    // find_route ranks candidates by these.
    struct Route {
        std::string method;
        std::string path;
        bool prefix = false;
        HttpHandler handler;
    };

    // Closes one connection's socket when the server stops. Lives in the
    // coroutine frame (or session) that owns the socket; loop thread only.
    class Registration {
      public:
        // The closer is keyed by a fresh id so this object erases only its own entry. `closers`
        // has no lock, so construction and destruction must happen on the loop thread.
        Registration(Impl& impl, std::function<void()> closer) : impl_(&impl) {
            id_ = ++impl.next_closer_id;
            impl.closers.emplace(id_, std::move(closer));
        }
        ~Registration() { release(); }
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        // Idempotent: after the first call, the destructor has nothing left to erase.
        void release() {
            if (impl_ != nullptr) impl_->closers.erase(id_);
            impl_ = nullptr;
        }

      private:
        Impl* impl_;
        std::uint64_t id_ = 0;
    };

    template <class Stream>
    class WsSession;

    explicit Impl(Options o) : options(o) {}
    // Removes the temporary CA file; the error_code overload keeps a failed removal from throwing
    // in a destructor.
    ~Impl() {
        if (!ca_path.empty()) {
            std::error_code ec;
            std::filesystem::remove(ca_path, ec);
        }
    }

    // Shared with the test thread, under `mutex`.
    Options options;
    mutable std::mutex mutex;
    std::vector<Route> routes;
    std::map<std::string, WsScript> ws_scripts;
    std::map<std::string, int> ws_refusals;
    std::vector<FakeRequest> log;
    std::map<std::string, std::size_t> ws_accepted;
    // Atomic, so connections_accepted() reads it without the mutex.
    std::atomic<std::size_t> accepted{0};
    // Ensures stop() posts shutdown_on_loop only once, however many times stop() is called.
    std::atomic<bool> stop_requested{false};
    // Serialises threads calling stop(), so only one of them joins `thread`.
    std::mutex join_mutex;
    std::string ca_path;
    int port = 0;
    std::optional<asio::ssl::context> tls;

    // Loop thread only.
    bool stopping = false;
    std::uint64_t next_closer_id = 0;
    std::map<std::uint64_t, std::function<void()>> closers;
    // Raw pointers to the timers of pending wait() calls. Each wait() erases its own pointer when
    // it ends, so shutdown_on_loop only cancels live timers.
    std::set<asio::steady_timer*> timers;

    // Destroyed before everything above: coroutine frames still pending at
    // destruction die with it and unregister themselves from the above.
    asio::io_context ioc;
    std::optional<tcp::acceptor> acceptor;
    // Set by the loop thread once run() returns, so stop() can wait on the loop with a time limit,
    // which join() cannot do.
    std::promise<void> loop_ended;
    std::future<void> loop_ended_future = loop_ended.get_future();
    std::thread thread;

    void record(const FakeRequest& r) {
        std::lock_guard lock(mutex);
        log.push_back(r);
    }

    // Ranking: an exact path beats a prefix, a longer prefix beats a shorter one, and a named
    // method beats "*". Example: with "*" prefix "/api" and GET exact "/api/v3/time", a GET of
    // "/api/v3/time" takes the exact route and "/api/v3/depth" takes the prefix. The handler is
    // returned as a copy, so answer() calls it after the lock is released.
    std::optional<HttpHandler> find_route(const std::string& method, const std::string& path) {
        std::lock_guard lock(mutex);
        const Route* best = nullptr;
        auto better = [&](const Route& r) {
            if (best == nullptr) return true;
            if (best->prefix != r.prefix) return !r.prefix;  // exact paths first
            if (r.path.size() != best->path.size()) return r.path.size() > best->path.size();
            return best->method == "*" && r.method != "*";
        };
        for (const auto& r : routes) {
            if (r.method != "*" && r.method != method) continue;
            bool match = r.prefix ? path.starts_with(r.path) : path == r.path;
            if (match && better(r)) best = &r;
        }
        if (best == nullptr) return std::nullopt;
        return best->handler;
    }

    // An unmatched request gets a 404 JSON error, and a handler exception becomes a 500 whose
    // message names the exception; either way the client gets a response and the loop carries on.
    FakeResponse answer(const FakeRequest& req) {
        auto handler = find_route(req.method, req.path);
        if (!handler)
            return FakeResponse::json({{"error", "no route for " + req.method + " " + req.path}},
                                      404);
        try {
            return (*handler)(req);
        } catch (const std::exception& e) {
            return FakeResponse::json({{"error", std::string("handler failed: ") + e.what()}}, 500);
        }
    }

    // Waits `d` (forever when empty); throws once the server stops.
    Task<void> wait(std::optional<std::chrono::steady_clock::duration> d) {
        if (stopping) throw boost::system::system_error(asio::error::operation_aborted);
        asio::steady_timer timer(ioc);
        if (d)
            timer.expires_after(*d);
        else
            timer.expires_at(asio::steady_timer::time_point::max());
        timers.insert(&timer);
        // Erases the timer pointer even when the coroutine frame is destroyed while suspended,
        // such as after ioc.stop().
        struct Unregister {
            Impl* impl;
            asio::steady_timer* timer;
            ~Unregister() { impl->timers.erase(timer); }
        } unregister{this, &timer};
        beast::error_code ec;
        co_await timer.async_wait(redirect(ec));
        if (stopping) throw boost::system::system_error(asio::error::operation_aborted);
    }

    void shutdown_on_loop() {
        stopping = true;
        beast::error_code ec;
        if (acceptor) acceptor->close(ec);
        for (auto* t : timers)
            t->cancel();
        // Iterates over a copy, so the map can change while closers run without invalidating the
        // loop.
        auto pending = closers;
        for (auto& [id, close] : pending)
            close();
    }

    // Accept errors other than the shutdown abort are skipped and accepting continues. Each
    // connection is served by its own detached coroutine, so one slow client does not hold up the
    // others.
    Task<void> accept_loop() {
        for (;;) {
            beast::error_code ec;
            tcp::socket socket = co_await acceptor->async_accept(redirect(ec));
            if (ec) {
                if (stopping || ec == asio::error::operation_aborted) co_return;
                continue;
            }
            ++accepted;
            asio::co_spawn(ioc, serve(std::move(socket)), asio::detached);
        }
    }

    // `reg` is declared after the stream it closes, so it is destroyed first and its closer never
    // touches a destroyed stream. It is heap-held so serve_websocket can drop it when the stream
    // moves into a session. The TLS handshake is bounded to 5 s; the limit is then cleared, so
    // idle keep-alive connections and long delays are not cut.
    Task<void> serve(tcp::socket socket) {
        try {
            PlainStream plain(std::move(socket));
            if (!tls) {
                auto reg = std::make_unique<Registration>(*this, [&plain] { close_socket(plain); });
                co_await serve_http(plain, reg);
                co_return;
            }
            TlsStream stream(std::move(plain), *tls);
            auto reg = std::make_unique<Registration>(*this, [&stream] { close_socket(stream); });
            beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
            beast::error_code ec;
            co_await stream.async_handshake(asio::ssl::stream_base::server, redirect(ec));
            if (ec) co_return;
            beast::get_lowest_layer(stream).expires_never();
            co_await serve_http(stream, reg);
        } catch (...) {
            // The server stopped or the client went away: nothing to report.
        }
    }

    // Serves requests on one connection until the client closes it or asks not to keep it alive.
    // `buffer` outlives each parser, so bytes of a pipelined next request already read are not
    // lost. Every request is logged before it is answered, including upgrades and those that get a
    // fault, so tests can count them. A delay runs before the fault is applied.
    template <class Stream>
    Task<void> serve_http(Stream& stream, std::unique_ptr<Registration>& reg) {
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            // 256u << 20 is 256 MiB for the body; the header limit below is 64 KiB.
            parser.body_limit(256u << 20);
            parser.header_limit(64u << 10);
            beast::error_code ec;
            co_await http::async_read(stream, buffer, parser, redirect(ec));
            if (ec) co_return;
            HttpRequestMsg req = parser.release();
            FakeRequest fake = to_fake(req);
            record(fake);
            if (websocket::is_upgrade(req)) {
                co_await serve_websocket(stream, reg, std::move(req), std::move(fake));
                co_return;
            }
            FakeResponse res = answer(fake);
            if (res.delay.count() > 0) co_await wait(res.delay);
            switch (res.fault) {
                case Fault::Hang:
                    // Never answers; the wait only ends, by throwing, when the server stops.
                    co_await wait(std::nullopt);
                    co_return;
                case Fault::CloseWithoutAnswer:
                    close_socket(stream);
                    co_return;
                case Fault::TruncatedBody:
                    co_await send_truncated(stream, res);
                    co_return;
                case Fault::None:
                case Fault::CloseAfterAnswer:
                    break;
            }
            http::response<http::string_body> out;
            out.version(req.version());
            out.result(static_cast<unsigned>(res.status));
            for (const auto& [name, value] : res.headers)
                out.insert(name, value);
            out.body() = std::move(res.body);
            out.keep_alive(req.keep_alive());
            out.prepare_payload();
            co_await http::async_write(stream, out, redirect(ec));
            if (ec) co_return;
            // CloseAfterAnswer sends a complete response and then closes, even on a keep-alive
            // connection.
            if (!req.keep_alive() || res.fault == Fault::CloseAfterAnswer) {
                close_socket(stream);
                co_return;
            }
        }
    }

    template <class Stream>
    Task<void> send_truncated(Stream& stream, FakeResponse& res) {
        // Written by hand because Beast would send the whole body. Content-Length announces the
        // full size, only the first half is sent, and then the socket closes. Example: a 10-byte
        // body is announced as 10 bytes and 5 are sent. A body of 0 or 1 byte would leave nothing
        // to send, so it is replaced by 64 'x' characters, of which 32 are sent.
        if (res.body.size() < 2) res.body.assign(64, 'x');  // something left to cut
        std::string wire = "HTTP/1.1 " + std::to_string(res.status) + " " +
                           std::string(http::obsolete_reason(
                               http::int_to_status(static_cast<unsigned>(res.status)))) +
                           "\r\n";
        for (const auto& [name, value] : res.headers)
            wire += name + ": " + value + "\r\n";
        wire += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
        wire += "Connection: close\r\n\r\n";
        wire.append(res.body, 0, res.body.size() / 2);
        beast::error_code ec;
        co_await asio::async_write(stream, asio::buffer(wire), redirect(ec));
        close_socket(stream);
    }

    template <class Stream>
    Task<void> serve_websocket(Stream& stream, std::unique_ptr<Registration>& reg,
                               HttpRequestMsg req, FakeRequest fake);
};

// One accepted WebSocket. A reader runs beside the script for as long as the
// session is not silent: it answers pings (Beast does so while reading) and
// queues the client's messages for read().
template <class Stream>
class FakeServer::Impl::WsSession final : public FakeWsSession,
                                          public std::enable_shared_from_this<WsSession<Stream>> {
  public:
    // The server never sends keep-alive pings of its own and never closes an idle socket. Client
    // pings are answered only while the reader is running. The 2 s handshake timeout also limits
    // how long close() can wait for the client's close reply. `reg_` is the last member, so it
    // unregisters before `ws_` is destroyed.
    WsSession(Impl& impl, Stream&& stream, FakeRequest upgrade)
        : impl_(impl),
          ws_(std::move(stream)),
          upgrade_(std::move(upgrade)),
          signal_(impl.ioc),
          reg_(impl, [this] { drop(); }) {
        ws_.read_message_max(impl.options.ws_read_limit);
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = std::chrono::seconds(2);  // also bounds a close handshake
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_.set_option(timeouts);
    }

    websocket::stream<Stream>& ws() { return ws_; }

    const FakeRequest& upgrade_request() const override { return upgrade_; }

    Task<void> send_text(std::string text) override { co_await send(std::move(text), true); }
    Task<void> send_binary(std::string bytes) override { co_await send(std::move(bytes), false); }

    // `signal_` is set to never expire, and the reader cancels it whenever a message arrives or it
    // ends; the loop then checks the inbox again. Returns nullopt only once the reader has ended
    // and every queued message has been handed out.
    Task<std::optional<std::string>> read() override {
        while (inbox_.empty() && !reader_done_) {
            signal_.expires_at(asio::steady_timer::time_point::max());
            beast::error_code ec;
            co_await signal_.async_wait(redirect(ec));
        }
        if (inbox_.empty()) co_return std::nullopt;
        std::string message = std::move(inbox_.front());
        inbox_.pop_front();
        co_return message;
    }

    // A no-op once the session has finished. `closed_` is set before the await, so finished()
    // already holds while the close handshake is pending.
    Task<void> close(int code, std::string reason) override {
        if (finished()) co_return;
        closed_ = true;
        beast::error_code ec;
        websocket::close_reason why(static_cast<std::uint16_t>(code));
        why.reason = reason;
        co_await ws_.async_close(why, redirect(ec));
    }

    // Closes the TCP socket without a close frame, so the client sees the connection drop.
    void drop() override {
        dropped_ = true;
        close_socket(ws_);
    }

    // Afterwards the script stays suspended until the server stops, and then the wait throws,
    // which ends the script.
    Task<void> go_silent() override {
        silent_ = true;
        // Ends the reader's pending read: from now on nothing reads the
        // socket, so pings stay unanswered and nothing is sent back.
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().cancel(ec);
        co_await impl_.wait(std::nullopt);
    }

    Task<void> sleep(std::chrono::milliseconds d) override { co_await impl_.wait(d); }

    // Whether the script left the session open (a normal close is then due).
    bool finished() const { return closed_ || dropped_ || silent_ || reader_done_; }

    // Static and holding a shared_ptr, so the session outlives the script's frame while a read is
    // still pending. A read error, such as the client's close frame or the cancellation from
    // go_silent, ends the reader.
    static Task<void> run_reader(std::shared_ptr<WsSession> self) {
        while (!self->silent_) {
            beast::flat_buffer buffer;
            beast::error_code ec;
            co_await self->ws_.async_read(buffer, redirect(ec));
            if (ec) break;
            self->inbox_.push_back(beast::buffers_to_string(buffer.data()));
            self->signal_.cancel();
        }
        self->reader_done_ = true;
        self->signal_.cancel();
    }

  private:
    // Throws not_connected after drop, go_silent or shutdown, so a script that keeps sending
    // unwinds instead of writing to a closed socket. The text or binary flag is set for each
    // message.
    Task<void> send(std::string data, bool text) {
        if (dropped_ || silent_ || impl_.stopping)
            throw boost::system::system_error(asio::error::not_connected);
        ws_.text(text);
        co_await ws_.async_write(asio::buffer(data), kAwait);
    }

    Impl& impl_;
    websocket::stream<Stream> ws_;
    FakeRequest upgrade_;
    asio::steady_timer signal_;  // wakes read() when the inbox or reader changes
    std::deque<std::string> inbox_;
    bool reader_done_ = false;
    bool closed_ = false;
    bool dropped_ = false;
    bool silent_ = false;
    Registration reg_;
};

// A refusal beats a script registered for the same path, and a path with neither gets a 404. The
// script is copied under the lock, so the test thread may replace it while this session runs.
template <class Stream>
Task<void> FakeServer::Impl::serve_websocket(Stream& stream, std::unique_ptr<Registration>& reg,
                                             HttpRequestMsg req, FakeRequest fake) {
    WsScript script;
    int refusal = 0;
    {
        std::lock_guard lock(mutex);
        if (auto it = ws_refusals.find(fake.path); it != ws_refusals.end())
            refusal = it->second;
        else if (auto s = ws_scripts.find(fake.path); s != ws_scripts.end())
            script = s->second;
        else
            refusal = 404;
    }
    // A refused upgrade gets a plain HTTP answer and the connection is closed; no WebSocket
    // session is counted.
    if (refusal != 0) {
        http::response<http::string_body> out;
        out.version(req.version());
        out.result(static_cast<unsigned>(refusal));
        out.set(http::field::content_type, "application/json");
        out.body() = nlohmann::ordered_json{{"error", "websocket refused"}}.dump();
        out.keep_alive(false);
        out.prepare_payload();
        beast::error_code ec;
        co_await http::async_write(stream, out, redirect(ec));
        close_socket(stream);
        co_return;
    }

    // The stream moves into the session, which takes over closing it.
    reg.reset();
    auto session = std::make_shared<WsSession<Stream>>(*this, std::move(stream), std::move(fake));
    beast::error_code ec;
    co_await session->ws().async_accept(req, redirect(ec));
    if (ec) co_return;
    {
        std::lock_guard lock(mutex);
        // Counts only upgrades whose handshake succeeded, per path; ws_sessions() reports this
        // count.
        ++ws_accepted[session->upgrade_request().path];
    }
    // Started before the script, so client pings are answered and messages queue up while the
    // script runs.
    asio::co_spawn(ioc, WsSession<Stream>::run_reader(session), asio::detached);
    try {
        // `script` stays in this frame: a lambda coroutine's captures live in
        // the lambda object, not in the coroutine.
        co_await script(*session);
    } catch (...) {
        // A script ends with an exception when its connection goes away.
    }
    // A script that returns with the session still open gets a normal close, code 1000, unless the
    // server is stopping.
    if (!stopping && !session->finished()) {
        std::string no_reason;  // named: g++ 12 mishandles temporaries in co_await
        co_await session->close(1000, std::move(no_reason));
    }
}

FakeServer::FakeServer() : FakeServer(Options{}) {}

// Port 0 lets the system pick a free port, which is read back after listen(). The accept loop is
// spawned before the thread starts, so run() has work and does not return at once. The CA file
// name combines the process id, a counter and a random number, so servers in the same process or
// in parallel test processes do not share a file.
FakeServer::FakeServer(Options options) : impl_(std::make_unique<Impl>(options)) {
    Impl& impl = *impl_;
    if (options.tls) {
        Certificate cert = make_certificate();
        impl.tls.emplace(asio::ssl::context::tls_server);
        SSL_CTX* ctx = impl.tls->native_handle();
        if (SSL_CTX_use_certificate(ctx, cert.cert.get()) != 1 ||
            SSL_CTX_use_PrivateKey(ctx, cert.key.get()) != 1)
            throw std::runtime_error("fake TLS: cannot load the certificate");
        static std::atomic<unsigned> counter{0};
        std::random_device rd;
        impl.ca_path = (std::filesystem::temp_directory_path() /
                        ("orvane-fake-ca-" + std::to_string(::getpid()) + "-" +
                         std::to_string(++counter) + "-" + std::to_string(rd()) + ".pem"))
                           .string();
        std::ofstream out(impl.ca_path, std::ios::binary | std::ios::trunc);
        out << cert.pem;
        if (!out.flush()) throw std::runtime_error("fake TLS: cannot write " + impl.ca_path);
    }
    impl.acceptor.emplace(impl.ioc);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl.acceptor->open(endpoint.protocol());
    impl.acceptor->set_option(asio::socket_base::reuse_address(true));
    impl.acceptor->bind(endpoint);
    impl.acceptor->listen();
    impl.port = impl.acceptor->local_endpoint().port();
    asio::co_spawn(impl.ioc, impl.accept_loop(), asio::detached);
    // An exception escaping a handler makes run() throw; the loop just calls run() again. Only a
    // normal return, once no work is left or after ioc.stop(), ends the thread and sets
    // `loop_ended`.
    impl.thread = std::thread([&impl] {
        for (;;) {
            try {
                impl.ioc.run();
                break;
            } catch (...) {
                // A failing handler must not take the server down.
            }
        }
        impl.loop_ended.set_value();
    });
}

FakeServer::~FakeServer() {
    stop();
}

// Safe to call repeatedly: the shutdown is posted once, and later calls only join. From the loop
// thread itself it returns at once, since a thread cannot join itself. If the loop has not drained
// within 2 s, ioc.stop() abandons the remaining coroutines, which are destroyed with the
// io_context.
void FakeServer::stop() {
    Impl& impl = *impl_;
    if (!impl.stop_requested.exchange(true))
        asio::post(impl.ioc, [&impl] { impl.shutdown_on_loop(); });
    // From a handler or script the loop cannot be joined; the destructor will.
    if (std::this_thread::get_id() == impl.thread.get_id()) return;
    std::lock_guard lock(impl.join_mutex);
    if (!impl.thread.joinable()) return;
    // Everything was told to end; what has not ended by then is abandoned
    // and destroyed with the loop.
    if (impl.loop_ended_future.wait_for(std::chrono::seconds(2)) != std::future_status::ready)
        impl.ioc.stop();
    impl.thread.join();
}

int FakeServer::port() const {
    return impl_->port;
}

// The scheme follows whether the server was built with TLS; the host is always 127.0.0.1.
std::string FakeServer::http_url() const {
    return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::string FakeServer::ws_url() const {
    return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port());
}

// Empty when the server has no TLS.
std::string FakeServer::ca_file() const {
    return impl_->ca_path;
}

// Registering the same method and exact path again replaces the handler in place; a prefix entry
// for the same path is separate and is kept.
void FakeServer::route(std::string method, std::string path, HttpHandler handler) {
    std::lock_guard lock(impl_->mutex);
    for (auto& r : impl_->routes) {
        if (!r.prefix && r.method == method && r.path == path) {
            r.handler = std::move(handler);
            return;
        }
    }
    impl_->routes.push_back({std::move(method), std::move(path), false, std::move(handler)});
}

// Replaces only a prefix entry with the same method and prefix; exact routes are untouched.
void FakeServer::route_prefix(std::string method, std::string prefix, HttpHandler handler) {
    std::lock_guard lock(impl_->mutex);
    for (auto& r : impl_->routes) {
        if (r.prefix && r.method == method && r.path == prefix) {
            r.handler = std::move(handler);
            return;
        }
    }
    impl_->routes.push_back({std::move(method), std::move(prefix), true, std::move(handler)});
}

// A path is either scripted or refused: setting one clears the other. Only later upgrades are
// affected.
void FakeServer::websocket(std::string path, WsScript script) {
    std::lock_guard lock(impl_->mutex);
    impl_->ws_refusals.erase(path);
    impl_->ws_scripts[std::move(path)] = std::move(script);
}

void FakeServer::refuse_websocket(std::string path, int status) {
    std::lock_guard lock(impl_->mutex);
    impl_->ws_scripts.erase(path);
    impl_->ws_refusals[std::move(path)] = status;
}

// Returns a copy, so the test can inspect it while the loop keeps logging.
std::vector<FakeRequest> FakeServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

// Compares the path without the query string, so "/x?a=1" and "/x?a=2" both count toward "/x".
std::size_t FakeServer::request_count(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<std::size_t>(std::count_if(impl_->log.begin(), impl_->log.end(),
                                                  [&](const auto& r) { return r.path == path; }));
}

// Searches from the newest entry, so the most recent request to that path is returned.
std::optional<FakeRequest> FakeServer::last_request(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    for (auto it = impl_->log.rbegin(); it != impl_->log.rend(); ++it)
        if (it->path == path) return *it;
    return std::nullopt;
}

std::size_t FakeServer::ws_sessions(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->ws_accepted.find(path);
    return it == impl_->ws_accepted.end() ? 0 : it->second;
}

// Counts every TCP accept, including connections whose TLS handshake then fails.
std::size_t FakeServer::connections_accepted() const {
    return impl_->accepted.load();
}

// Only the request log is cleared; the WebSocket session counts and connections_accepted() keep
// their totals.
void FakeServer::clear_log() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

}  // namespace orvane::test
