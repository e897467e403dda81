/*
 * Connects a WebSocket client over plain TCP or TLS and turns the Beast stream into a queue-based
 * connection. connect() checks the address and headers, resolves the host, builds a Transport for
 * the chosen stream type, runs its open() handshakes, then spawns reader_loop. The reader fills a
 * bounded inbox that read() drains, and it pauses when the inbox is full until read() makes room.
 * Sends take FIFO write turns because only one write may be in flight, and close() hands the close
 * handshake to a detached worker guarded by a watchdog timer. All state lives in the shared Impl,
 * where finish() records only the first cause of the end for the accessors to report.
 */
#include "net/ws_client.hpp"

#include <algorithm>
#include <deque>
#include <type_traits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/system/system_error.hpp>

#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "core/url.hpp"
#include "net/tls.hpp"

namespace orvane::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using core::Task;

namespace {

constexpr const char* kLoggerName = "xlm.net.ws";

// Completion token for operations that must not be torn by the caller's
// cancellation: a WebSocket frame is written whole or the stream is broken.
auto uncancellable(error_code& ec) {
    // An empty cancellation slot detaches the operation from the awaiting coroutine's slot, so a
    // cancel aimed at the caller never reaches it; the error still lands in ec instead of being
    // thrown.
    return asio::bind_cancellation_slot(asio::cancellation_slot(),
                                        asio::redirect_error(asio::use_awaitable, ec));
}

// Read through `co_await asio::this_coro::cancellation_state`, which (unlike
// awaiting a nested coroutine) does not itself throw once cancelled.
bool was_cancelled(const asio::cancellation_state& state) {
    // Any cancellation type counts, whether terminal, partial or total.
    return state.cancelled() != asio::cancellation_type::none;
}

[[noreturn]] void throw_cancelled() {
    // Uses operation_aborted so that callers see the same error an aborted Asio operation would
    // raise, and one catch handles both.
    throw boost::system::system_error(asio::error::operation_aborted);
}

bool valid_close_code(int code) {
    // 1004 to 1006, 1015 to 2999 and everything below 1000 or above 4999 are refused, so
    // close(1006) throws invalid_argument while close(4000) is accepted.
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
           (code >= 3000 && code <= 4999);
}

bool has_line_break(const std::string& s) {
    // A CR or LF anywhere in a header name or value would start a new line in the upgrade request,
    // so either one refuses the header.
    return s.find_first_of("\r\n") != std::string::npos;
}

std::vector<tcp::endpoint> resolve_blocking(std::string host, int port) {
    // A private io_context lets the resolver run synchronously on the calling thread, which is why
    // resolve() sends this function to the pool through run_sync.
    asio::io_context context;
    tcp::resolver resolver(context);
    std::vector<tcp::endpoint> out;
    // Every endpoint found is kept, so the connect step can try each address in turn.
    for (const auto& entry : resolver.resolve(host, std::to_string(port)))
        out.push_back(entry.endpoint());
    return out;
}

// Name resolution blocks in getaddrinfo, so it runs on the worker pool where
// a time-out can abandon it; IP literals skip it.
Task<std::vector<tcp::endpoint>> resolve(std::string host, int port,
                                         std::chrono::milliseconds limit) {
    error_code ec;
    // An IP literal yields its single endpoint at once, with no lookup and no time limit.
    auto address = asio::ip::make_address(host, ec);
    if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(address, port)};
    std::optional<std::vector<tcp::endpoint>> found;
    try {
        // found stays empty when the limit passes before the lookup returns; that case is reported
        // below as a time-out.
        found = co_await core::with_timeout(core::run_sync(&resolve_blocking, host, port), limit);
    } catch (const core::OperationCancelled&) {
        throw_cancelled();  // the same signal as every other cancelled step
    } catch (const boost::system::system_error& e) {
        // A cancellation arriving as operation_aborted is rethrown unchanged rather than wrapped,
        // so callers can still tell cancellation from failure.
        if (e.code() == asio::error::operation_aborted) throw;
        throw WsError(fmt::format("cannot resolve {}: {}", host, e.code().message()));
    }
    if (!found)
        throw WsError(fmt::format("resolving {} timed out after {} ms", host, limit.count()));
    // A lookup that succeeds with no endpoints is still an error, since the connect step would
    // have nothing to try.
    if (found->empty()) throw WsError(fmt::format("cannot resolve {}: no address", host));
    co_return std::move(*found);
}

// Turns the out-parameter error into a thrown WsError that names the trust file.
std::unique_ptr<ssl::context> make_tls_context(const std::string& ca_file) {
    std::string error;
    auto ctx = make_client_tls_context(ca_file, error);
    if (!ctx) throw WsError(fmt::format("cannot load trust file {}: {}", ca_file, error));
    return ctx;
}

std::string close_text(int code, const std::string& reason) {
    // For example close_text(1000, "bye") gives "code 1000 (bye)" and close_text(1001, "") gives
    // "code 1001".
    return reason.empty() ? fmt::format("code {}", code)
                          : fmt::format("code {} ({})", code, reason);
}

}  // namespace

// ------------------------------------------------------------------ shared state

// Everything but the Beast stream, whose type depends on TLS. Lives as long as
// the connection or any coroutine working on it, whichever is longer.
struct WsConnection::Impl {
    // One waiter's place in the write queue. Its timer never expires on its own, so only a cancel
    // wakes it, and granted tells a real hand-over apart from a wake caused by the waiter being
    // cancelled.
    struct WriteTurn {
        explicit WriteTurn(const core::Executor& ex)
            : signal(ex, asio::steady_timer::time_point::max()) {}
        asio::steady_timer signal;  // cancelled to hand over the turn
        bool granted = false;
    };

    // Releases the write turn on every path out of a send or close.
    class WriteTurnGuard {
      public:
        explicit WriteTurnGuard(Impl& impl) : impl_(impl) {}
        // Runs release_write even when the write or close throws, so the next queued writer is
        // never left waiting.
        ~WriteTurnGuard() { impl_.release_write(); }
        WriteTurnGuard(const WriteTurnGuard&) = delete;
        WriteTurnGuard& operator=(const WriteTurnGuard&) = delete;

      private:
        Impl& impl_;
    };

    // The three signal timers never expire; they act as condition variables that cancel() wakes.
    Impl(core::Executor ex, std::string where, WsOptions opts)
        : executor(std::move(ex)),
          address(std::move(where)),
          options(std::move(opts)),
          log(core::get_logger(kLoggerName)),
          inbox_signal(executor, asio::steady_timer::time_point::max()),
          room_signal(executor, asio::steady_timer::time_point::max()),
          close_signal(executor, asio::steady_timer::time_point::max()) {}
    virtual ~Impl() = default;

    // --- transport, implemented per stream type
    virtual Task<void> open(core::Url url, std::vector<tcp::endpoint> endpoints,
                            std::chrono::steady_clock::time_point connect_deadline) = 0;
    virtual Task<void> read_message(beast::flat_buffer& buffer, error_code& ec) = 0;
    virtual bool got_binary() const = 0;
    virtual Task<void> write_message(asio::const_buffer data, bool binary, error_code& ec) = 0;
    virtual Task<void> close_handshake(websocket::close_reason reason, error_code& ec) = 0;
    virtual websocket::close_reason peer_close() const = 0;
    // Closes the socket: every pending operation ends at once.
    virtual void abort_socket() = 0;

    // The close handshake gets kCloseLimit or handshake_timeout, whichever is shorter; both the
    // watchdog and Beast's close timeout use this value.
    std::chrono::milliseconds close_limit() const {
        return std::min<std::chrono::milliseconds>(kCloseLimit, options.handshake_timeout);
    }

    // closing alone does not count as ended, because a close handshake may still be under way.
    bool ended() const { return end != WsEnd::None; }

    // Records the first cause of the end; later ones are consequences.
    void finish(WsEnd kind, std::string text, int code, std::string reason) {
        // Only the first call has any effect, so a later abort or time-out never overwrites, say,
        // the code the peer closed with.
        if (ended()) return;
        end = kind;
        end_text = std::move(text);
        end_code = code;
        end_close_reason = std::move(reason);
        log->debug("WebSocket {} ended: {}", address, end_text);
        // Waking read() lets it return nullopt once the inbox is drained; waking a paused reader
        // lets it see the end and leave its loop.
        inbox_signal.cancel();
        room_signal.cancel();
    }

    void finish_closed_locally(std::string text) {
        // Reports the code and reason that close() stored, so the end shows what we sent rather
        // than what the failing socket said.
        finish(WsEnd::ClosedLocally, std::move(text), local_code, local_reason);
    }

    // Classifies the failure of a stream operation into the connection's end.
    void on_stream_error(error_code ec) {
        // A closed error with closing set is our own handshake completing; without closing, the
        // peer started the close.
        if (ec == websocket::error::closed) {
            if (closing) {
                finish_closed_locally("closed by us with " + close_text(local_code, local_reason));
                return;
            }
            auto cr = peer_close();
            std::string reason(cr.reason.data(), cr.reason.size());
            // A peer close frame with no code is recorded as 1005, so a peer close never reports 0
            // from close_code().
            int code = cr.code == websocket::close_code::none ? 1005 : static_cast<int>(cr.code);
            finish(WsEnd::ClosedByPeer, "closed by peer with " + close_text(code, reason), code,
                   reason);
        } else if (ec == websocket::error::message_too_big) {
            // Beast refused a message over read_message_max, which open() set from
            // max_message_bytes; recorded with code 1009.
            finish(WsEnd::MessageTooBig,
                   fmt::format("message too big (limit {} bytes)", options.max_message_bytes), 1009,
                   {});
        } else if (closing) {
            finish_closed_locally(ec == beast::error::timeout
                                      ? "close handshake timed out"
                                      : "closed by us with " +
                                            close_text(local_code, local_reason));
        } else if (ec == beast::error::timeout) {
            std::string text = fmt::format("idle timeout: nothing received for {} ms",
                                           options.idle_timeout.count());
            // reader_paused is true only while the reader waits for room, so the note appears only
            // when the error surfaces while reading is held back.
            if (reader_paused)
                text += fmt::format(" (reading paused: {} messages unread)", inbox.size());
            finish(WsEnd::IdleTimeout, std::move(text), 1006, {});
        } else {
            // Every remaining error, a reset connection for instance, ends the connection as a
            // network error with 1006.
            finish(WsEnd::NetworkError, "network error: " + ec.message(), 1006, {});
        }
    }

    bool inbox_full() const {
        // A non-empty inbox is full at kInboxMessages messages or kInboxBytes bytes, whichever
        // comes first. An empty inbox never counts as full, so a single message larger than
        // kInboxBytes is still taken in.
        return !inbox.empty() && (inbox.size() >= kInboxMessages || inbox_bytes >= kInboxBytes);
    }

    // Runs from the end of the handshake until the connection ends.
    static Task<void> reader_loop(std::shared_ptr<Impl> self) {
        // One buffer is reused for every message of the connection.
        beast::flat_buffer buffer;
        try {
            for (;;) {
                // While the inbox is full the reader stops pulling frames, so a slow owner holds
                // back the peer instead of growing memory; read() or finish() wakes it.
                while (!self->ended() && self->inbox_full()) {
                    self->reader_paused = true;
                    error_code ignored;
                    co_await self->room_signal.async_wait(
                        asio::redirect_error(asio::use_awaitable, ignored));
                    self->reader_paused = false;
                }
                // Checked after any pause, because a close or abort during the wait must not start
                // another read.
                if (self->ended()) break;
                error_code ec;
                co_await self->read_message(buffer, ec);
                if (ec) {
                    self->on_stream_error(ec);
                    break;
                }
                // The payload is copied out before consume() empties the buffer for the next
                // message.
                WsMessage msg{beast::buffers_to_string(buffer.data()), self->got_binary()};
                buffer.consume(buffer.size());
                // One huge message must not pin its memory for the connection's life.
                if (buffer.capacity() > (1u << 20)) buffer.shrink_to_fit();
                self->inbox_bytes += msg.data.size();
                self->inbox.push_back(std::move(msg));
                // Wakes a read() that is waiting on an empty inbox.
                self->inbox_signal.cancel();
            }
        } catch (const std::exception& e) {
            // Any exception, as opposed to an error reported in ec, ends the connection as a
            // network error, and closing the socket leaves no operation pending.
            self->finish(WsEnd::NetworkError, std::string("reader failed: ") + e.what(), 1006, {});
            self->abort_socket();
        }
    }

    // Queued messages are still handed out after the connection ended, so nothing already received
    // is lost; only an empty inbox on an ended connection gives nullopt.
    static Task<std::optional<WsMessage>> read(std::shared_ptr<Impl> self) {
        for (;;) {
            if (!self->inbox.empty()) {
                WsMessage msg = std::move(self->inbox.front());
                self->inbox.pop_front();
                self->inbox_bytes -= msg.data.size();
                // Taking a message may bring the inbox back under its limits, so a paused reader
                // is woken to check again.
                if (self->reader_paused) self->room_signal.cancel();
                co_return msg;
            }
            if (self->ended()) co_return std::nullopt;
            error_code ignored;
            co_await self->inbox_signal.async_wait(
                asio::redirect_error(asio::use_awaitable, ignored));
            // redirect_error swallows the cancellation of the timer wait, so the state is checked
            // after each wake to turn a caller's cancel into operation_aborted.
            if (was_cancelled(co_await asio::this_coro::cancellation_state)) throw_cancelled();
        }
    }

    // Beast allows one write at a time; turns are handed out in FIFO order.
    static Task<void> acquire_write(std::shared_ptr<Impl> self, bool cancellable) {
        // When no write is in progress the turn is taken at once, with no queue entry and no
        // allocation.
        if (!self->write_busy) {
            self->write_busy = true;
            co_return;
        }
        // Each waiter gets its own timer, so release_write can wake exactly the front waiter and
        // no other.
        auto turn = std::make_shared<WriteTurn>(self->executor);
        self->write_queue.push_back(turn);
        // Loops because a wake that is neither a grant nor a cancel simply goes back to waiting.
        for (;;) {
            error_code ignored;
            if (cancellable)
                co_await turn->signal.async_wait(
                    asio::redirect_error(asio::use_awaitable, ignored));
            else
                co_await turn->signal.async_wait(uncancellable(ignored));
            bool cancelled =
                cancellable && was_cancelled(co_await asio::this_coro::cancellation_state);
            // A turn granted at the same moment as a cancel is passed on through release_write, so
            // the next waiter still gets to write.
            if (turn->granted) {
                if (cancelled) {
                    self->release_write();
                    throw_cancelled();
                }
                co_return;
            }
            if (cancelled) {
                // A cancelled waiter that was never granted leaves the queue, so release_write
                // never hands a turn to someone who has gone.
                std::erase(self->write_queue, turn);
                throw_cancelled();
            }
        }
    }

    // The turn passes straight to the front waiter while write_busy stays true, so no newcomer can
    // slip in ahead of the queue.
    void release_write() {
        if (write_queue.empty()) {
            write_busy = false;
            return;
        }
        auto next = std::move(write_queue.front());
        write_queue.pop_front();
        next->granted = true;
        next->signal.cancel();
    }

    // Says "closing" when close() has begun but no end is recorded yet, and otherwise gives the
    // recorded end text.
    WsError ended_error() const {
        return WsError(fmt::format("WebSocket {} is {}", address,
                                   ended() ? "closed: " + end_text : "closing"));
    }

    static Task<void> send(std::shared_ptr<Impl> self, std::string data, bool binary) {
        // Refused before queueing, so that no send can follow the close frame.
        if (self->ended() || self->closing) throw self->ended_error();
        co_await acquire_write(self, true);
        WriteTurnGuard turn(*self);
        // Sends queued before close() still go out ahead of the close frame.
        if (self->ended()) throw self->ended_error();
        error_code ec;
        // data belongs to this coroutine's frame, so the buffer stays valid for the whole write.
        co_await self->write_message(asio::buffer(data), binary, ec);
        if (ec) {
            // A close under way, or an abort already recorded, is the reader's
            // to report. Anything else leaves the stream unusable: end it for
            // the reader too.
            if (ec != websocket::error::closed && ec != asio::error::operation_aborted) {
                // on_stream_error records this as the cause of the end, and abort_socket then
                // makes the reader's pending read fail at once.
                self->on_stream_error(ec);
                self->abort_socket();
            }
            // The caller is told of the failure even when the end had already been recorded
            // elsewhere.
            throw WsError(
                fmt::format("sending on WebSocket {} failed: {}", self->address, ec.message()));
        }
    }

    // The handshake runs in a coroutine of its own, so that a caller giving up
    // (cancelled) neither tears it nor leaves the connection half closed.
    static Task<void> close(std::shared_ptr<Impl> self, int code, std::string reason) {
        // Checked before any state changes, so an invalid code leaves the connection untouched.
        if (!valid_close_code(code))
            throw std::invalid_argument(fmt::format("invalid WebSocket close code {}", code));
        // Only the first close() stores the code and reason and starts the worker. Later calls
        // wait for that same handshake, and a call on a connection that ended without closing
        // returns at once.
        if (!self->ended() && !self->closing) {
            // Capping the reason at 123 bytes keeps the close frame's payload, with its two-byte
            // code, within 125 bytes.
            if (reason.size() > 123) reason.resize(123);
            self->closing = true;
            self->local_code = code;
            self->local_reason = std::move(reason);
            // Detached and holding its own shared_ptr, the worker finishes the handshake even if
            // this caller is cancelled or the WsConnection is destroyed.
            asio::co_spawn(self->executor, close_worker(self), asio::detached);
        }
        // A cancelled caller only stops waiting; the worker carries on regardless.
        while (self->closing && !self->close_done) {
            error_code ignored;
            co_await self->close_signal.async_wait(
                asio::redirect_error(asio::use_awaitable, ignored));
            if (was_cancelled(co_await asio::this_coro::cancellation_state)) throw_cancelled();
        }
    }

    // Waits behind every queued send for the write turn, sends the close frame, then records the
    // end, closes the socket and wakes all close() waiters. The watchdog bounds the whole sequence
    // by close_limit().
    static Task<void> close_worker(std::shared_ptr<Impl> self) {
        std::string sent = close_text(self->local_code, self->local_reason);
        self->log->debug("WebSocket {} closing with {}", self->address, sent);
        // Covers the wait behind queued sends as well as the handshake itself.
        auto watchdog = std::make_shared<asio::steady_timer>(self->executor, self->close_limit());
        // The weak pointer keeps a pending watchdog from holding the Impl alive; ec is set when
        // the worker cancels the watchdog after finishing in time.
        watchdog->async_wait([weak = std::weak_ptr<Impl>(self)](error_code ec) {
            if (ec) return;
            if (auto s = weak.lock()) {
                s->finish_closed_locally("close handshake timed out");
                // Closing the socket fails the write ahead in the queue or the close handshake
                // itself, so the worker resumes and completes its steps.
                s->abort_socket();
            }
        });
        try {
            // Uncancellable, so the close frame always goes out after the sends already queued and
            // the turn is never given up half-way.
            co_await acquire_write(self, false);
            WriteTurnGuard turn(*self);
            // After an abort or a peer close during the wait there is nothing left to close
            // gracefully.
            if (!self->ended()) {
                error_code ec;
                co_await self->close_handshake(
                    websocket::close_reason(static_cast<websocket::close_code>(self->local_code),
                                            self->local_reason),
                    ec);
                // Aborts, and errors after the end was recorded, follow from an end already known,
                // so only other failures are logged.
                if (ec && ec != asio::error::operation_aborted && !self->ended())
                    self->log->debug("WebSocket {} close handshake failed: {}", self->address,
                                     ec.message());
            }
        } catch (const std::exception& e) {
            self->log->debug("WebSocket {} close failed: {}", self->address, e.what());
        }
        // Stops the watchdog so it cannot fire after the worker has finished.
        watchdog->cancel();
        // Usually the reader has already recorded the end when the peer answered our close; this
        // covers every path where it did not.
        self->finish_closed_locally("closed by us with " + sent);
        // A reader still waiting on the socket ends at once.
        self->abort_socket();
        // close_done is set before the cancel so that every waiter in close() sees it on waking
        // and leaves its loop.
        self->close_done = true;
        self->close_signal.cancel();
    }

    // The reader, the close worker and all signal timers run on this executor.
    core::Executor executor;
    std::string address;
    WsOptions options;
    std::shared_ptr<spdlog::logger> log;

    // Messages received but not yet read, oldest first; inbox_bytes is the sum of their payload
    // sizes.
    std::deque<WsMessage> inbox;
    std::size_t inbox_bytes = 0;
    asio::steady_timer inbox_signal;  // cancelled to wake read()
    asio::steady_timer room_signal;   // cancelled to wake a paused reader
    bool reader_paused = false;

    // True while some coroutine holds the write turn; write_queue holds the other waiters in
    // arrival order.
    bool write_busy = false;
    std::deque<std::shared_ptr<WriteTurn>> write_queue;

    // closing is set by the first close() and never cleared; close_done marks the worker's finish.
    bool closing = false;
    bool close_done = false;
    asio::steady_timer close_signal;  // cancelled when the close handshake is over
    // The code and reason passed to close(); 1000 and empty until it is called.
    int local_code = 1000;
    std::string local_reason;

    // Set only by finish(); end_code and end_close_reason are what close_code() and close_reason()
    // report.
    WsEnd end = WsEnd::None;
    std::string end_text;
    int end_code = 0;
    std::string end_close_reason;
};

namespace {

// ------------------------------------------------------------ the Beast stream

template <bool Tls>
class Transport final : public WsConnection::Impl {
  public:
    using Next = std::conditional_t<Tls, ssl::stream<beast::tcp_stream>, beast::tcp_stream>;
    // No permessage-deflate: none of the services needs it.
    using Ws = websocket::stream<Next, false>;

    // tls_ is declared before ws_, so it is built first and make_stream can hand the stream a live
    // context.
    Transport(core::Executor ex, std::string where, WsOptions opts,
              std::unique_ptr<ssl::context> tls)
        : Impl(ex, std::move(where), std::move(opts)),
          tls_(std::move(tls)),
          ws_(make_stream(ex, tls_.get())) {}

    // Runs the TCP connect, the TLS handshake when Tls is set, then the WebSocket upgrade, each
    // bounded by a deadline on the TCP layer and each failure thrown as WsError or, for
    // cancellation, as system_error.
    Task<void> open(core::Url url, std::vector<tcp::endpoint> endpoints,
                    std::chrono::steady_clock::time_point connect_deadline) override {
        auto& tcp_layer = beast::get_lowest_layer(ws_);
        error_code ec;
        // This deadline was taken before name resolution, so resolving and connecting together
        // stay within connect_timeout.
        tcp_layer.expires_at(connect_deadline);
        co_await tcp_layer.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) fail("cannot connect to", ec, options.connect_timeout);

        // The TLS and WebSocket handshakes share one deadline, so together they take at most
        // handshake_timeout.
        auto handshake_deadline = std::chrono::steady_clock::now() + options.handshake_timeout;
        if constexpr (Tls) {
            // Set before the TLS handshake, so the certificate is checked against the host and SNI
            // goes out with the first message.
            verify_peer_as(url.host);
            tcp_layer.expires_at(handshake_deadline);
            co_await ws_.next_layer().async_handshake(
                ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) fail("TLS handshake failed with", ec, options.handshake_timeout);
        }

        // Adds the caller's extra headers to the upgrade request; connect() has already refused
        // any with line breaks.
        ws_.set_option(websocket::stream_base::decorator(
            [headers = options.headers](websocket::request_type& req) {
                for (const auto& [name, value] : headers)
                    req.set(name, value);
            }));
        // A larger message fails its read with message_too_big, which on_stream_error records with
        // code 1009.
        ws_.read_message_max(options.max_message_bytes);
        tcp_layer.expires_at(handshake_deadline);
        websocket::response_type response;
        co_await ws_.async_handshake(response, url.host_header(), url.target,
                                     asio::redirect_error(asio::use_awaitable, ec));
        // A refused upgrade carries its HTTP status into WsError, so a caller can tell, for
        // example, a 401 from a network failure.
        if (ec == websocket::error::upgrade_declined)
            throw WsError(fmt::format("WebSocket upgrade refused by {}: HTTP {}", address,
                                      response.result_int()),
                          static_cast<int>(response.result_int()));
        if (ec) fail("WebSocket handshake failed with", ec, options.handshake_timeout);

        // From here the WebSocket layer keeps time: idle pings, and the close
        // handshake's limit (Beast applies its handshake limit to closing).
        tcp_layer.expires_never();
        websocket::stream_base::timeout limits{};
        limits.handshake_timeout = close_limit();
        // Beast's own timeouts replace the TCP deadline; an idle_timeout of zero or less turns
        // idle detection off.
        limits.idle_timeout = options.idle_timeout.count() > 0
                                  ? std::chrono::steady_clock::duration(options.idle_timeout)
                                  : websocket::stream_base::none();
        limits.keep_alive_pings = options.keep_alive_pings;
        ws_.set_option(limits);
    }

    Task<void> read_message(beast::flat_buffer& buffer, error_code& ec) override {
        // Never cancelled from outside: it ends with the socket.
        co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    }

    bool got_binary() const override { return ws_.got_binary(); }

    Task<void> write_message(asio::const_buffer data, bool binary, error_code& ec) override {
        // The text or binary mode stays on the stream, so it is set before every write; the write
        // turn keeps any other write from changing it in between.
        ws_.binary(binary);
        co_await ws_.async_write(data, uncancellable(ec));
    }

    Task<void> close_handshake(websocket::close_reason reason, error_code& ec) override {
        // Uncancellable, so the close frame is never torn by a caller giving up.
        co_await ws_.async_close(reason, uncancellable(ec));
    }

    // Beast's record of the peer's close frame, read by on_stream_error.
    websocket::close_reason peer_close() const override { return ws_.reason(); }

    // Closing the lowest TCP layer makes every pending read, write or handshake on the stream
    // complete with an error.
    void abort_socket() override { beast::get_lowest_layer(ws_).close(); }

  private:
    // With Tls the stream is built on the given context; without it tls is null and unused.
    static Ws make_stream(const core::Executor& ex, ssl::context* tls) {
        if constexpr (Tls)
            return Ws(ex, *tls);
        else
            return Ws(ex);
    }

    void verify_peer_as(const std::string& host) {
        if (!expect_peer(ws_.next_layer().native_handle(), host))
            throw WsError(fmt::format("cannot set up TLS verification for {}", address));
    }

    [[noreturn]] void fail(const char* what, error_code ec, std::chrono::milliseconds limit) {
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec == beast::error::timeout)
            throw WsError(
                fmt::format("{} {}: timed out after {} ms", what, address, limit.count()));
        throw WsError(fmt::format("{} {}: {}", what, address, ec.message()));
    }

    std::unique_ptr<ssl::context> tls_;  // outlives ws_, which refers to it
    Ws ws_;
};

}  // namespace

// ------------------------------------------------------------------ public face

Task<std::unique_ptr<WsConnection>> WsConnection::connect(std::string url_text, WsOptions options) {
    // The redacted form is used in every message and log line, and it is what address() returns.
    std::string where = core::redact_url(url_text);
    auto url = core::parse_url(url_text);
    if (!url) throw WsError("invalid WebSocket address " + where);
    if (url->scheme != "ws" && url->scheme != "wss")
        throw WsError(fmt::format("not a WebSocket address: {} (ws:// or wss:// expected)", where));
    // Checked before any network activity, so a refused address never opens a socket.
    if (!url->secure() && !core::is_loopback_host(url->host))
        throw WsError(fmt::format(
            "refusing plain ws:// to {}: only loopback hosts may go unencrypted, use wss://",
            where));
    for (const auto& [name, value] : options.headers)
        if (name.empty() || has_line_break(name) || has_line_break(value))
            throw WsError("header with an empty name or a line break refused for " + where);
    std::unique_ptr<ssl::context> tls;
    // The trust file is loaded before resolving, so a bad ca_file fails without touching the
    // network.
    if (url->secure()) tls = make_tls_context(options.ca_file);

    auto log = core::get_logger(kLoggerName);
    log->debug("WebSocket connecting to {}", where);
    auto executor = co_await asio::this_coro::executor;
    // Taken before resolution, so one connect_timeout covers both the lookup and the TCP connect.
    auto connect_deadline = std::chrono::steady_clock::now() + options.connect_timeout;
    auto endpoints = co_await resolve(url->host, url->port, options.connect_timeout);

    std::shared_ptr<Impl> impl;
    // The scheme fixes the stream type; options are moved into the Impl here and not used
    // afterwards.
    if (url->secure())
        impl =
            std::make_shared<Transport<true>>(executor, where, std::move(options), std::move(tls));
    else
        impl = std::make_shared<Transport<false>>(executor, where, std::move(options), nullptr);
    try {
        co_await impl->open(*url, std::move(endpoints), connect_deadline);
    } catch (const WsError& e) {
        log->debug("WebSocket connect failed: {}", e.what());
        throw;
    }
    // The reader starts only after a successful handshake and holds its own reference to the Impl,
    // so it runs until the connection ends even after the WsConnection is gone.
    asio::co_spawn(executor, Impl::reader_loop(impl), asio::detached);
    log->debug("WebSocket connected to {}", where);
    co_return std::unique_ptr<WsConnection>(new WsConnection(std::move(impl)));
}

WsConnection::WsConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Dropping a connection that is still open records it as closed locally with 1006 and closes the
// socket, which ends the reader and any pending send.
WsConnection::~WsConnection() {
    // A close handshake under way finishes on its own, within its limit.
    if (!impl_ || impl_->ended() || impl_->closing) return;
    impl_->finish(WsEnd::ClosedLocally, "dropped by its owner", 1006, {});
    impl_->abort_socket();
}

// Each of these calls forwards to a static Impl coroutine that holds its own shared_ptr, so the
// work stays valid even if the WsConnection is destroyed while it runs.
Task<std::optional<WsMessage>> WsConnection::read() {
    return Impl::read(impl_);
}

Task<void> WsConnection::send_text(std::string text) {
    return Impl::send(impl_, std::move(text), false);
}

Task<void> WsConnection::send_binary(std::string bytes) {
    return Impl::send(impl_, std::move(bytes), true);
}

Task<void> WsConnection::close(int code, std::string reason) {
    return Impl::close(impl_, code, std::move(reason));
}

bool WsConnection::is_open() const {
    // Turns false as soon as close() starts, before the handshake is over.
    return !impl_->ended() && !impl_->closing;
}

WsEnd WsConnection::end_kind() const {
    return impl_->end;
}

// Empty, like close_reason(), while the connection is open.
std::string WsConnection::end_reason() const {
    return impl_->end_text;
}

// 0 until the connection ends.
int WsConnection::close_code() const {
    return impl_->end_code;
}

std::string WsConnection::close_reason() const {
    return impl_->end_close_reason;
}

const std::string& WsConnection::address() const {
    return impl_->address;
}

}  // namespace orvane::net
