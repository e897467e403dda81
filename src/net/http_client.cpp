#include "net/http_client.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>

#include <poll.h>
#include <zlib.h>

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "core/url.hpp"
#include "net/tls.hpp"

namespace orvane::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Outcome = HttpResponse::Outcome;
using SteadyTime = std::chrono::steady_clock::time_point;

// OpenSSL's base is initialised at load time on the main thread, not on the
// first worker that makes a request, and without its exit clean-up (see
// core/crypto.cpp): that clean-up would run while worker threads still hold
// OpenSSL state. TLS itself and the configuration file are set up with the
// first client context (net/tls.cpp), so a daemon that has made no TLS
// connection does not carry them.
const bool g_openssl_initialised_at_load =
    (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr), true);

// A kept connection is dropped after this long unused: most servers close
// theirs after 60 s, and a request written into a connection the server is
// closing at that moment ends Unknown.
constexpr auto kMaxIdleAge = std::chrono::seconds(50);
constexpr std::size_t kMaxIdle = 16;
constexpr int kMaxRedirects = 5;
// How often a transfer looks whether its awaiting coroutine gave up.
constexpr auto kAbortPoll = std::chrono::milliseconds(100);

// ------------------------------------------------------------- addresses

bool v4_public(const asio::ip::address_v4& a) {
    const std::uint32_t v = a.to_uint();
    struct Range {
        std::uint32_t net;
        unsigned bits;
    };
    static constexpr Range kNotPublic[] = {
        {0x00000000, 8},   // "this network"
        {0x0A000000, 8},   // private
        {0x64400000, 10},  // carrier-grade NAT
        {0x7F000000, 8},   // loopback
        {0xA9FE0000, 16},  // link-local (cloud metadata)
        {0xAC100000, 12},  // private
        {0xC0000000, 24},  // IETF protocol assignments
        {0xC0000200, 24},  // documentation
        {0xC0586300, 24},  // 6to4 relay anycast
        {0xC0A80000, 16},  // private
        {0xC6120000, 15},  // benchmarking
        {0xC6336400, 24},  // documentation
        {0xCB007100, 24},  // documentation
        {0xE0000000, 4},   // multicast
        {0xF0000000, 4},   // reserved and broadcast
    };
    for (const auto& r : kNotPublic)
        if ((v & (~std::uint32_t{0} << (32 - r.bits))) == r.net) return false;
    return true;
}

bool public_ip(const asio::ip::address& a) {
    if (a.is_v4()) return v4_public(a.to_v4());
    const auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return v4_public(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    const auto b = v6.to_bytes();
    const auto starts = [&](std::initializer_list<unsigned> prefix, unsigned mask_last = 0xFF) {
        std::size_t i = 0;
        for (unsigned p : prefix) {
            const unsigned m = i + 1 == prefix.size() ? mask_last : 0xFF;
            if ((b[i] & m) != (p & m)) return false;
            ++i;
        }
        return true;
    };
    const auto embedded_v4 = [&](std::size_t at) {
        return asio::ip::address_v4(asio::ip::address_v4::bytes_type{b[at], b[at + 1], b[at + 2],
                                                                      b[at + 3]});
    };
    if (v6.is_unspecified() || v6.is_loopback() || v6.is_multicast() || v6.is_link_local() ||
        v6.is_site_local())
        return false;
    if (starts({0xFC}, 0xFE)) return false;                      // unique local fc00::/7
    if (starts({0x20, 0x01, 0x0D, 0xB8})) return false;          // documentation
    if (starts({0x20, 0x01, 0x00}, 0xFE)) return false;          // IETF protocols (Teredo...)
    if (starts({0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})) return false;  // discard
    // NAT64 and 6to4 carry an IPv4 address that is where the packets go.
    if (starts({0x00, 0x64, 0xFF, 0x9B})) return v4_public(embedded_v4(12));
    if (starts({0x20, 0x02})) return v4_public(embedded_v4(2));
    // ::a.b.c.d (IPv4-compatible, deprecated) and the rest of ::/8.
    if (b[0] == 0) return false;
    return true;
}

bool loopback_ip(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
    return a.is_loopback();
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                      std::string_view::npos;
    });
}

bool is_header_value(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// What goes on the request line and into Host: nothing that could end the
// line or smuggle a second field.
bool is_clean_host(std::string_view host) {
    return !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':';
    });
}

bool is_clean_target(std::string_view target) {
    return std::none_of(target.begin(), target.end(),
                        [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

// Resolves `location` (absolute, scheme-relative, absolute-path or relative
// path) against the address it came from.
std::string resolve_location(const core::Url& from, std::string_view location) {
    if (location.find("://") != std::string_view::npos) return std::string(location);
    const std::string origin = from.scheme + "://" + from.host_header();
    if (location.starts_with("//")) return from.scheme + ":" + std::string(location);
    if (location.starts_with("/")) return origin + std::string(location);
    std::string base = from.target.substr(0, from.target.find('?'));
    base = base.substr(0, base.rfind('/') + 1);
    return origin + base + std::string(location);
}

// ------------------------------------------------------------ body decoding

// Undoes the gzip/deflate encoding the client asked for; the body cap
// counts decoded bytes.
class BodyDecoder {
  public:
    explicit BodyDecoder(std::string_view encoding) {
        const std::string e = lower(encoding);
        if (e == "gzip" || e == "x-gzip" || e == "deflate") {
            // 15 + 32: zlib or gzip framing, detected from the header.
            inflating_ = inflateInit2(&z_, 15 + 32) == Z_OK;
            failed_ = !inflating_;
        }
    }
    ~BodyDecoder() {
        if (inflating_) inflateEnd(&z_);
    }
    BodyDecoder(const BodyDecoder&) = delete;
    BodyDecoder& operator=(const BodyDecoder&) = delete;

    // Appends what `data` decodes to, at most up to `cap` bytes of `out`.
    // False when the cap was passed (out then holds exactly `cap` bytes) or
    // the data does not decode (see failed()).
    bool feed(const char* data, std::size_t n, std::string& out, std::size_t cap) {
        if (failed_) return false;
        if (!inflating_) return append(data, n, out, cap);
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z_.avail_in = static_cast<uInt>(n);
        std::array<char, 16384> chunk;
        while (!ended_) {
            z_.next_out = reinterpret_cast<Bytef*>(chunk.data());
            z_.avail_out = static_cast<uInt>(chunk.size());
            const int rc = inflate(&z_, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                failed_ = true;
                return false;
            }
            ended_ = rc == Z_STREAM_END;
            if (!append(chunk.data(), chunk.size() - z_.avail_out, out, cap)) return false;
            // Room left in the output: inflate has used all the input it can.
            // A full output may mean more is pending inside zlib.
            if (z_.avail_out != 0) break;
        }
        return true;
    }
    bool failed() const { return failed_; }
    // A compressed body that stopped before its end marker.
    bool incomplete() const { return inflating_ && !ended_; }

  private:
    static bool append(const char* data, std::size_t n, std::string& out, std::size_t cap) {
        const std::size_t room = cap > out.size() ? cap - out.size() : 0;
        out.append(data, std::min(n, room));
        return n <= room;
    }

    z_stream z_{};
    bool inflating_ = false;
    bool ended_ = false;
    bool failed_ = false;
};

// ------------------------------------------------------------- TLS contexts

// One client context per trust file ("" = the system store), kept for the
// life of the process: connections refer to theirs.
ssl::context* tls_context(const std::string& ca_file, std::string& error) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<ssl::context>> contexts;
    std::lock_guard lock(mutex);
    auto& slot = contexts[ca_file];
    if (!slot) {
        std::string reason;
        slot = make_client_tls_context(ca_file, reason);
        if (!slot) {
            contexts.erase(ca_file);
            error = "cannot load trust file: " + reason;
            return nullptr;
        }
    }
    return slot.get();
}

// ------------------------------------------------------------- connections

// One connection with its own io_context: whichever worker thread performs
// a request drives the connection it holds, and a kept connection can be
// taken up by any other worker later.
struct Connection {
    explicit Connection(std::string o) : origin(std::move(o)) {}

    std::string origin;
    asio::io_context ioc{1};
    tcp::resolver resolver{ioc};
    std::optional<beast::tcp_stream> plain;
    std::optional<ssl::stream<beast::tcp_stream>> tls;
    beast::flat_buffer buffer;  // bytes read past the last answer
    SteadyTime idle_since{};
    bool connected = false;

    beast::tcp_stream& transport() { return tls ? tls->next_layer() : *plain; }
    bool has_socket() const { return tls.has_value() || plain.has_value(); }

    // Ends whatever operation is pending; its handler sees an error.
    void abort_io() {
        if (!has_socket()) return;
        error_code ignored;
        transport().socket().shutdown(tcp::socket::shutdown_both, ignored);
        transport().socket().close(ignored);
    }

    // A kept connection the server closed (or wrote to) while it waited
    // would swallow the next request: it is only reused while silent.
    bool still_usable() {
        if (!has_socket() || buffer.size() != 0 || !transport().socket().is_open()) return false;
        pollfd p{transport().socket().native_handle(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }
};

// ---------------------------------------------------------------- transfer

enum class Phase { Connecting, Exchanging };

// Everything one hop (one request on one connection) shares between the
// coroutine doing the I/O and the thread watching its time and abort flag.
struct Hop {
    const core::Url* url = nullptr;
    const HttpRequest* request = nullptr;
    http::request<http::string_body>* message = nullptr;
    HttpResponse* response = nullptr;
    std::size_t max_body_bytes = 0;
    bool head = false;
    bool reused = false;

    Phase phase = Phase::Connecting;
    // Some byte of the request reached the socket: from here on a failure
    // leaves the outcome unknown.
    bool sent = false;
    // A status line arrived.
    bool answer_started = false;
    bool over_cap = false;
    bool timed_out = false;
    bool cancelled = false;
    bool keep_alive = false;
    std::string failure;  // empty when the answer is complete
};

// The certificate problem behind a failed handshake, if that is what it was.
std::string verify_failure(SSL* handle) {
    const long result = SSL_get_verify_result(handle);
    if (result == X509_V_OK) return {};
    return std::string(" (") + X509_verify_cert_error_string(result) + ")";
}

// Sends the request and reads the answer on an open connection.
template <class Stream>
asio::awaitable<void> exchange(Stream& stream, Connection& conn, Hop& hop) {
    error_code ec;
    hop.phase = Phase::Exchanging;
    std::size_t written = co_await http::async_write(stream, *hop.message,
                                                     asio::redirect_error(asio::use_awaitable, ec));
    hop.sent = written > 0;
    if (ec) {
        hop.failure = "sending failed: " + ec.message();
        co_return;
    }

    // Interim 1xx answers are skipped; what follows is the answer.
    std::optional<http::response_parser<http::buffer_body>> parser;
    for (;;) {
        parser.emplace();
        parser->header_limit(64 * 1024);
        parser->body_limit(boost::none);  // the cap below counts decoded bytes
        if (hop.head) parser->skip(true);
        co_await http::async_read_header(stream, conn.buffer, *parser,
                                         asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            hop.failure = "no answer: " + ec.message();
            co_return;
        }
        const int status = static_cast<int>(parser->get().result_int());
        if (status >= 100 && status < 200 && status != 101) continue;
        break;
    }
    hop.answer_started = true;
    auto& response = *hop.response;
    response.status = static_cast<int>(parser->get().result_int());
    response.headers.clear();
    response.body.clear();
    for (const auto& field : parser->get())
        response.headers.emplace_back(lower(field.name_string()), std::string(field.value()));

    BodyDecoder decoder(parser->get()[http::field::content_encoding]);
    std::array<char, 16384> chunk;
    while (!parser->is_done()) {
        parser->get().body().data = chunk.data();
        parser->get().body().size = chunk.size();
        co_await http::async_read(stream, conn.buffer, *parser,
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec == http::error::need_buffer) ec = {};
        // A body that runs to the end of the connection, over TLS from a
        // server that closes without a close_notify: what browsers accept.
        if (ec == ssl::error::stream_truncated && parser->need_eof()) {
            ec = {};
            parser->put_eof(ec);
        }
        // Bytes that arrived before a failure still count.
        const std::size_t got = chunk.size() - parser->get().body().size;
        if (!decoder.feed(chunk.data(), got, response.body, hop.max_body_bytes)) {
            if (decoder.failed()) {
                hop.failure = "answer body does not decode (" +
                              std::string(parser->get()[http::field::content_encoding]) + ")";
            } else {
                hop.over_cap = true;
                hop.failure = "body larger than " + std::to_string(hop.max_body_bytes) + " bytes";
            }
            co_return;
        }
        if (ec) {
            hop.failure = "answer cut short: " + ec.message();
            co_return;
        }
    }
    if (decoder.incomplete()) {
        hop.failure = "answer cut short: compressed body incomplete";
        co_return;
    }
    hop.keep_alive = parser->keep_alive() && conn.buffer.size() == 0;
}

// Opens the connection (name, TCP, TLS) unless it is a kept one, then runs
// the exchange.
asio::awaitable<void> run_hop(Connection& conn, Hop& hop, ssl::context* tls) {
    error_code ec;
    if (!conn.connected) {
        hop.phase = Phase::Connecting;
        const auto& url = *hop.url;
        // Resolved on the calling worker itself (perform() blocks anyway):
        // an asynchronous lookup would start a resolver thread per kept
        // connection, and getaddrinfo cannot be interrupted either way.
        auto found = conn.resolver.resolve(url.host, std::to_string(url.port),
                                           tcp::resolver::numeric_service, ec);
        if (ec) {
            hop.failure = "cannot resolve host: " + ec.message();
            co_return;
        }
        // The address checked is the one connected to: no second lookup
        // can answer differently.
        std::vector<tcp::endpoint> endpoints;
        std::string refused;
        for (const auto& entry : found) {
            const auto address = entry.endpoint().address();
            if (hop.request->public_addresses_only && !public_ip(address) &&
                !(hop.request->allow_loopback && loopback_ip(address))) {
                if (refused.empty()) refused = address.to_string();
                continue;
            }
            endpoints.push_back(entry.endpoint());
        }
        if (endpoints.empty()) {
            hop.failure = "address not public, refused: " + refused;
            co_return;
        }
        if (tls != nullptr) {
            conn.tls.emplace(conn.ioc, *tls);
            if (!expect_peer(conn.tls->native_handle(), url.host)) {
                hop.failure = "cannot set up TLS verification";
                co_return;
            }
        } else {
            conn.plain.emplace(conn.ioc);
        }
        co_await conn.transport().async_connect(endpoints,
                                                asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            hop.failure = "cannot connect: " + ec.message();
            co_return;
        }
        conn.transport().socket().set_option(tcp::no_delay(true), ec);
        if (conn.tls) {
            co_await conn.tls->async_handshake(ssl::stream_base::client,
                                               asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                hop.failure = "TLS handshake failed: " + ec.message() +
                              verify_failure(conn.tls->native_handle());
                co_return;
            }
        }
        conn.connected = true;
    }
    if (conn.tls)
        co_await exchange(*conn.tls, conn, hop);
    else
        co_await exchange(*conn.plain, conn, hop);
}

// Drives one hop on the calling thread until it ends, the time is up or
// `abort` is set; then whatever is pending is cut.
void drive(Connection& conn, Hop& hop, ssl::context* tls, SteadyTime connect_deadline,
           SteadyTime total_deadline, const std::atomic<bool>* abort) {
    bool done = false;
    std::exception_ptr failed;
    conn.ioc.restart();
    asio::co_spawn(conn.ioc, run_hop(conn, hop, tls), [&](std::exception_ptr e) {
        done = true;
        failed = e;
    });
    bool cutting = false;
    while (!done) {
        const auto now = std::chrono::steady_clock::now();
        const auto deadline = hop.phase == Phase::Connecting
                                  ? std::min(connect_deadline, total_deadline)
                                  : total_deadline;
        if (!cutting && abort != nullptr && abort->load()) {
            hop.cancelled = true;
            cutting = true;
            conn.abort_io();
        } else if (!cutting && now >= deadline) {
            hop.timed_out = true;
            cutting = true;
            conn.abort_io();
        }
        const auto slice =
            cutting ? std::chrono::steady_clock::duration(kAbortPoll)
                    : std::min<std::chrono::steady_clock::duration>(deadline - now, kAbortPoll);
        conn.ioc.run_for(slice);
    }
    if (failed && hop.failure.empty()) {
        try {
            std::rethrow_exception(failed);
        } catch (const std::exception& e) {
            hop.failure = e.what();
        } catch (...) {
            hop.failure = "unexpected failure";
        }
    }
}

// The request line and fields for one hop.
http::request<http::string_body> build_message(const HttpRequest& request, const core::Url& url,
                                               const std::string& method, const std::string& body,
                                               bool drop_credentials) {
    http::request<http::string_body> msg;
    const auto verb = http::string_to_verb(method);
    if (verb != http::verb::unknown)
        msg.method(verb);
    else
        msg.method_string(method);
    msg.target(url.target);
    msg.version(11);
    msg.set(http::field::host, url.host_header());
    msg.set(http::field::user_agent, "orvane");
    msg.set(http::field::accept, "*/*");
    msg.set(http::field::accept_encoding, "gzip, deflate");
    const bool has_body =
        method == "POST" || method == "PUT" || method == "PATCH" || !body.empty();
    bool has_type = false;
    std::vector<std::string> replaced;
    for (const auto& [name, value] : request.headers) {
        const std::string key = lower(name);
        // A cross-origin redirect does not carry the caller's credentials on.
        if (drop_credentials &&
            (key == "authorization" || key == "cookie" || key == "proxy-authorization"))
            continue;
        // Fields the client computes itself.
        if (key == "content-length" || key == "transfer-encoding" || key == "connection")
            continue;
        has_type = has_type || key == "content-type";
        // The caller's field replaces the client's default of that name.
        if (std::find(replaced.begin(), replaced.end(), key) == replaced.end()) {
            msg.erase(name);
            replaced.push_back(key);
        }
        msg.insert(name, value);
    }
    if (has_body) {
        if (!has_type) msg.set(http::field::content_type, "application/x-www-form-urlencoded");
        msg.body() = body;
        msg.content_length(body.size());
    }
    return msg;
}

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// ------------------------------------------------------------------ response

std::optional<std::string> HttpResponse::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers)
        if (name == lower_name) return value;
    return std::nullopt;
}

bool HttpResponse::ok() const {
    return outcome == Outcome::Answered && status >= 200 && status < 300;
}

// ------------------------------------------------------------------- client

// Idle connections, most recently used at the back, each tied to the origin
// (and trust file) it was opened for.
struct HttpClient::Impl {
    std::mutex mutex;
    std::deque<std::unique_ptr<Connection>> idle;

    std::unique_ptr<Connection> acquire(const std::string& origin) {
        std::deque<std::unique_ptr<Connection>> stale;
        std::unique_ptr<Connection> found;
        {
            std::lock_guard lock(mutex);
            const auto now = std::chrono::steady_clock::now();
            for (auto it = idle.begin(); it != idle.end();) {
                if (now - (*it)->idle_since > kMaxIdleAge) {
                    stale.push_back(std::move(*it));
                    it = idle.erase(it);
                } else {
                    ++it;
                }
            }
            for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
                if ((*it)->origin != origin) continue;
                found = std::move(*it);
                idle.erase(std::next(it).base());
                break;
            }
        }
        // Closed outside the lock.
        if (found && !found->still_usable()) found.reset();
        return found;
    }

    void release(std::unique_ptr<Connection> conn) {
        std::unique_ptr<Connection> evicted;
        conn->idle_since = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex);
        idle.push_back(std::move(conn));
        if (idle.size() > kMaxIdle) {
            evicted = std::move(idle.front());
            idle.pop_front();
        }
    }

    HttpResponse perform(const HttpRequest& request, const std::atomic<bool>* abort);
};

HttpResponse HttpClient::Impl::perform(const HttpRequest& request, const std::atomic<bool>* abort) {
    const auto started = std::chrono::steady_clock::now();
    const auto connect_deadline = started + request.connect_timeout;
    const auto total_deadline = started + request.total_timeout;
    HttpResponse response;
    auto log = core::get_logger("xlm.net");
    auto finish = [&](HttpResponse& r) -> HttpResponse {
        r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        if (log->should_log(spdlog::level::debug)) {
            const char* outcome = r.outcome == Outcome::Answered  ? "answered"
                                  : r.outcome == Outcome::NotSent ? "not sent"
                                                                  : "unknown";
            log->debug("{} {} -> {} {} in {} ms{}{}", request.method, core::redact_url(request.url),
                       outcome, r.status, r.elapsed.count(), r.error.empty() ? "" : ": ", r.error);
        }
        return std::move(r);
    };
    auto refuse = [&](std::string why) {
        response.outcome = Outcome::NotSent;
        response.error = std::move(why);
        return finish(response);
    };

    // Checks the address the way it will be connected to.
    auto check_url = [&](const std::string& text, bool first_hop,
                         std::string& why) -> std::optional<core::Url> {
        const auto sep = text.find("://");
        const std::string scheme = sep == std::string::npos ? "" : lower(text.substr(0, sep));
        if (scheme != "http" && scheme != "https") {
            why = sep == std::string::npos ? "invalid URL" : "only http and https are supported";
            return std::nullopt;
        }
        auto url = core::parse_url(text);
        if (!url || !is_clean_host(url->host) || !is_clean_target(url->target)) {
            why = "invalid URL";
            return std::nullopt;
        }
        if (url->scheme == "http" && !request.allow_plain_http &&
            !(first_hop && core::is_loopback_host(url->host))) {
            why = "plain http is only allowed to loopback hosts";
            return std::nullopt;
        }
        return url;
    };

    std::string why;
    auto url = check_url(request.url, true, why);
    if (!url) return refuse(why);
    if (!is_token(request.method)) return refuse("invalid method");
    for (const auto& [name, value] : request.headers)
        if (!is_token(name) || !is_header_value(value))
            return refuse("invalid header " + (is_token(name) ? name : std::string("name")));

    std::string method = request.method;
    std::string body = request.body;
    std::string first_origin;
    for (int hop_number = 0;; ++hop_number) {
        ssl::context* tls = nullptr;
        if (url->secure()) {
            std::string error;
            tls = tls_context(request.ca_file, error);
            if (tls == nullptr) return refuse(error);
        }
        // Connections are kept per origin and, for TLS, per trust they were
        // verified against; one opened without the address check never
        // serves a request that needs it.
        const std::string origin = url->scheme + "://" + url->host_header() + "|" +
                                   (url->secure() ? request.ca_file : std::string()) +
                                   (request.public_addresses_only
                                        ? (request.allow_loopback ? "|public+lo" : "|public")
                                        : "");
        if (first_origin.empty()) first_origin = origin;
        auto message = build_message(request, *url, method, body, origin != first_origin);

        std::unique_ptr<Connection> conn;
        if (!request.fresh_connection) conn = acquire(origin);
        const bool reused = conn != nullptr;
        if (!conn) conn = std::make_unique<Connection>(origin);

        Hop hop;
        hop.url = &*url;
        hop.request = &request;
        hop.message = &message;
        hop.response = &response;
        hop.max_body_bytes = request.max_body_bytes;
        hop.head = method == "HEAD";
        hop.reused = reused;
        response.status = 0;
        response.headers.clear();
        response.body.clear();
        drive(*conn, hop, tls, connect_deadline, total_deadline, abort);

        if (hop.failure.empty() && !hop.timed_out && !hop.cancelled) {
            if (hop.keep_alive && !request.fresh_connection) release(std::move(conn));
            const auto location = response.header("location");
            if (!request.follow_redirects || !is_redirect(response.status) || !location) {
                response.outcome = Outcome::Answered;
                return finish(response);
            }
            // The redirect is complete: following it is a new request, and
            // where it may lead is checked as for the first one.
            std::string refused;
            auto next = check_url(resolve_location(*url, *location), false, refused);
            if (!next || hop_number + 1 >= kMaxRedirects) {
                response.outcome = Outcome::Answered;
                response.error = "redirect not followed: " +
                                 (next ? std::string("too many redirects") : refused);
                return finish(response);
            }
            if (response.status == 303 ||
                ((response.status == 301 || response.status == 302) && method == "POST")) {
                method = "GET";
                body.clear();
            }
            url = std::move(next);
            continue;
        }

        if (hop.over_cap) {
            response.outcome = Outcome::Unknown;
            response.truncated = true;
            response.error = hop.failure;
        } else if (!hop.sent) {
            response.outcome = Outcome::NotSent;
            if (hop.cancelled)
                response.error = "cancelled";
            else if (hop.timed_out)
                response.error = "timed out before the request was sent";
            else
                response.error = hop.failure;
        } else {
            response.outcome = Outcome::Unknown;
            response.truncated = hop.answer_started;
            if (hop.cancelled)
                response.error = "cancelled";
            else if (hop.timed_out)
                response.error = "timed out after " +
                                 std::to_string(request.total_timeout.count()) + " ms";
            else if (hop.reused && !hop.answer_started)
                // The kept connection died under the request: it may have
                // reached the server, so it is not sent again.
                response.error = "connection lost before any answer (not sent again): " +
                                 hop.failure;
            else
                response.error = hop.failure;
        }
        return finish(response);
    }
}

bool is_public_address(const std::string& ip) {
    error_code ec;
    const auto a = asio::ip::make_address(ip, ec);
    return !ec && public_ip(a);
}

bool is_loopback_address(const std::string& ip) {
    error_code ec;
    const auto a = asio::ip::make_address(ip, ec);
    return !ec && loopback_ip(a);
}

HttpClient::HttpClient() : impl_(std::make_shared<Impl>()) {}

HttpClient::~HttpClient() = default;

HttpResponse HttpClient::perform(const HttpRequest& request) {
    return impl_->perform(request, nullptr);
}

core::Task<HttpResponse> HttpClient::request(HttpRequest request) {
    // The worker keeps the pool alive even should this client go first, and
    // learns through `abort` that nobody waits for its answer any more.
    auto impl = impl_;
    auto abort = std::make_shared<std::atomic<bool>>(false);
    // Built outside the co_await expression: g++ 12 destroys temporaries
    // passed by value inside one twice.
    auto work = [impl, abort](const HttpRequest& r) { return impl->perform(r, abort.get()); };
    auto pending = core::run_sync(std::move(work), std::move(request));
    try {
        HttpResponse response = co_await std::move(pending);
        co_return response;
    } catch (const core::OperationCancelled&) {
        abort->store(true);
        throw;
    }
}

HttpClient& http_client() {
    static HttpClient* const client = new HttpClient();
    return *client;
}

HttpRequest get(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    return r;
}

HttpRequest post_json(std::string url, const nlohmann::ordered_json& body) {
    HttpRequest r;
    r.method = "POST";
    r.url = std::move(url);
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = core::dump_safe(body);
    return r;
}

}  // namespace orvane::net
