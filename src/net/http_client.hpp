// The one outbound HTTP client of the process (exchanges, model providers,
// Telegram, the cloud, web pages): HTTP/1.1 over TLS on Beast and OpenSSL.
//
// What matters most is telling the caller whether a request reached the
// server: an order that certainly was not sent may be placed again, one whose
// answer was lost must be looked up before anything else is done. Hence the
// three outcomes of HttpResponse and no automatic retry of any kind.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"

namespace orvane::net {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Covers name resolution, TCP and TLS set-up.
    std::chrono::milliseconds connect_timeout{5000};
    // The whole exchange, connection included.
    std::chrono::milliseconds total_timeout{15000};
    // A new connection, closed after the answer: for orders, where a kept-alive
    // connection that died unnoticed must not blur whether the order was sent.
    bool fresh_connection = false;
    // Plain http:// is refused except to loopback hosts unless this is set
    // (public web pages); never set it for anything carrying secrets.
    bool allow_plain_http = false;
    // The body is cut while it is read once it passes this size.
    std::size_t max_body_bytes = 8u << 20;
    // At most 5 hops; without allow_plain_http only to https.
    bool follow_redirects = false;
    // A PEM file trusted instead of the system's CA store (tests' self-signed
    // servers). Verification of peer and host stays on whatever is given.
    std::string ca_file;
    // For addresses someone else chose (the model's web_fetch): connect only
    // to public addresses (is_public_address), checked on what each hop's
    // host name resolves to, redirects included. A refused hop is NotSent.
    bool public_addresses_only = false;
    // With public_addresses_only: loopback addresses pass too, still checked
    // on every hop (tests' loopback fakes). Never set in production.
    bool allow_loopback = false;
};

// True for an address on the public internet; false for loopback, private
// (RFC 1918, unique local), carrier-grade NAT, link-local (the cloud
// metadata address), multicast, unspecified, documentation, benchmarking and
// reserved ranges, and IPv6 forms that embed one of those IPv4 addresses.
// Text that is not an IP address gives false.
bool is_public_address(const std::string& ip);
bool is_loopback_address(const std::string& ip);

struct HttpResponse {
    enum class Outcome {
        // A complete answer arrived (whatever its status).
        Answered,
        // The request certainly never left: bad URL, refused policy, name
        // resolution, connection refused or timed out, TLS set-up or
        // certificate failure.
        NotSent,
        // The request may have reached the server but no complete answer came
        // back (time-out, connection closed or reset, body cut short or over
        // max_body_bytes). Whatever it asked for may or may not have happened.
        Unknown,
    };

    Outcome outcome = Outcome::NotSent;
    // Set whenever a status line arrived, also for Unknown outcomes.
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;
    // The body is incomplete: cut short by the server or at max_body_bytes.
    bool truncated = false;
    // Why the outcome is not Answered (or why a redirect was not followed);
    // never contains the URL's path or query.
    std::string error;
    std::chrono::milliseconds elapsed{0};

    // The first header of that (lower-case) name.
    std::optional<std::string> header(std::string_view lower_name) const;
    // Answered with a 2xx status.
    bool ok() const;
};

// Thread-safe: any number of threads may perform requests at once. Idle
// connections are kept for reuse per origin.
class HttpClient {
  public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Blocks until the outcome is known, at most about request.total_timeout.
    // Never throws for anything the network or the request's content does: an
    // unusable URL or header gives NotSent with the reason in `error`.
    HttpResponse perform(const HttpRequest& request);

    // perform() on the worker pool. When the awaiting coroutine is cancelled
    // the await ends at once; a transfer still under way is then aborted
    // within about a second (unsent requests are never sent afterwards).
    core::Task<HttpResponse> request(HttpRequest request);

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// The process-wide client; never destroyed, so workers still finishing a
// request at exit are safe.
HttpClient& http_client();

HttpRequest get(std::string url);
// POST with the compact JSON body and Content-Type: application/json.
HttpRequest post_json(std::string url, const nlohmann::ordered_json& body);

}  // namespace orvane::net
