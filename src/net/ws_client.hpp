// The WebSocket client every stream is built on (exchange market streams, the
// cloud's event and signal streams). Coroutines on the caller's event loop;
// Beast stays inside ws_client.cpp.
//
// A connection reads continuously in the background from the moment it is
// open, so pings are answered and a dead peer is noticed even while the owner
// is busy elsewhere. Messages wait in an inbox until read() takes them; when
// the owner falls far behind (kInboxMessages or kInboxBytes waiting) reading
// pauses and TCP pushes back on the peer.
//
// Threading: a connection belongs to the loop it was opened on. Call it, and
// destroy it, only from coroutines on that loop (or after the loop stopped).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"

namespace orvane::net {

struct WsOptions {
    // Name resolution and TCP connect together.
    std::chrono::milliseconds connect_timeout{10000};
    // TLS and WebSocket handshakes together.
    std::chrono::milliseconds handshake_timeout{10000};
    // When nothing at all (not even a pong) arrives for this long the
    // connection is declared dead and closed. Zero or less: never.
    std::chrono::milliseconds idle_timeout{30000};
    // Ping at half the idle time, so a quiet but healthy peer survives the
    // idle limit and a half-open connection is noticed.
    bool keep_alive_pings = true;
    // A larger message ends the connection (close code 1009).
    std::size_t max_message_bytes = 4u << 20;
    // Extra headers of the upgrade request.
    std::vector<std::pair<std::string, std::string>> headers;
    // A PEM file trusted in addition to the system's CA store (tests'
    // self-signed servers). Peer and host-name verification stay on.
    std::string ca_file;
};

struct WsMessage {
    std::string data;
    bool binary = false;
};

// How a connection ended.
enum class WsEnd {
    None,           // still open (or closing)
    ClosedByPeer,   // the peer's close frame; close_code()/close_reason() are its
    ClosedLocally,  // close(), or the connection was destroyed while open
    IdleTimeout,    // nothing arrived within idle_timeout
    MessageTooBig,  // a message over max_message_bytes; 1009 was sent
    NetworkError,   // TCP/TLS failure, or the peer vanished without a close frame
};

// Connecting failed, or a send was attempted on an ended connection. The text
// names the address without its path or query (they may carry tokens).
class WsError : public std::runtime_error {
  public:
    explicit WsError(const std::string& what, int http_status = 0)
        : std::runtime_error(what), http_status_(http_status) {}
    // The status of a refused upgrade (429, 503, ...); 0 otherwise.
    int http_status() const { return http_status_; }

  private:
    int http_status_;
};

// Neither copyable nor movable: connect() hands it out in a unique_ptr.
// Destroying an open connection drops it without a close handshake (await
// close() first for a clean end); a close already begun carries on.
class WsConnection {
  public:
    // Beyond these, reading pauses until read() catches up.
    static constexpr std::size_t kInboxMessages = 1024;
    static constexpr std::size_t kInboxBytes = 32u << 20;
    // Bound on the close handshake, whoever starts it (never more than
    // handshake_timeout).
    static constexpr std::chrono::milliseconds kCloseLimit{2000};

    // ws:// only to loopback hosts; wss:// always verifies the certificate
    // chain and the host name, and sends SNI. Throws WsError on any failure;
    // a cancelled connect throws boost::system::system_error
    // (operation_aborted).
    static core::Task<std::unique_ptr<WsConnection>> connect(std::string url,
                                                             WsOptions options = {});

    ~WsConnection();
    WsConnection(const WsConnection&) = delete;
    WsConnection& operator=(const WsConnection&) = delete;

    // The next message, in arrival order; empty once the connection has ended
    // and every message that arrived before has been read (end_kind() and
    // end_reason() tell why). Cancellable: a cancelled read throws
    // boost::system::system_error (operation_aborted), loses no message and
    // leaves the connection as it was. One reader at a time.
    core::Task<std::optional<WsMessage>> read();

    // Any number of coroutines may send at once: frames go out whole, one
    // message after another, in the order the sends were made. A send
    // cancelled while waiting its turn is dropped; one already being written
    // completes. Throws WsError when the connection has ended or fails.
    core::Task<void> send_text(std::string text);
    core::Task<void> send_binary(std::string bytes);

    // Close handshake with this code (1000-1003, 1007-1014, 3000-4999; else
    // std::invalid_argument) and reason (cut to the 123 bytes a close frame
    // holds), bounded by kCloseLimit. Sends already queued go out first. Does
    // nothing on an ended connection; a second call waits for the first.
    // Never throws for the network's sake. A cancelled caller stops waiting
    // (operation_aborted) while the handshake carries on within its limit.
    core::Task<void> close(int code = 1000, std::string reason = {});

    // False once the connection has ended or close() has begun.
    bool is_open() const;

    WsEnd end_kind() const;
    // Human-readable cause, e.g. "closed by peer with code 4001 (bye)",
    // "idle timeout: nothing received for 300 ms", "message too big (limit
    // 1024 bytes)", "network error: End of file". Empty while open.
    std::string end_reason() const;
    // The close code: the peer's, the one sent by close(), 1009 for a message
    // too big, 1006 when the connection ended without a close frame (idle
    // timeout, network error). 0 while open.
    int close_code() const;
    std::string close_reason() const;

    // The address without path and query, for log lines.
    const std::string& address() const;

    struct Impl;

  private:
    explicit WsConnection(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace orvane::net
