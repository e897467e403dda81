// URL parsing and encoding shared by the HTTP and WebSocket clients and the
// settings checks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::core {

struct Url {
    std::string scheme;  // lower case: http, https, ws, wss
    std::string host;    // without brackets for IPv6
    int port = 0;        // explicit or the scheme's default
    std::string target;  // path + query, at least "/"

    bool secure() const { return scheme == "https" || scheme == "wss"; }
    // host:port as the Host header wants it (port omitted when default).
    std::string host_header() const;
};

// Parses absolute http(s)/ws(s) URLs. Empty on anything else.
std::optional<Url> parse_url(std::string_view text);

// localhost, 127.0.0.0/8, ::1.
bool is_loopback_host(std::string_view host);

// RFC 3986 percent-encoding of everything but unreserved characters
// (A-Z a-z 0-9 - _ . ~), as exchanges expect in signed query strings.
std::string percent_encode(std::string_view s);

// key=value&... with both sides percent-encoded, in the given order (the order
// is part of what gets signed).
std::string encode_query(const std::vector<std::pair<std::string, std::string>>& params);

// Joins a base address and a path without doubling or dropping the slash.
std::string join_url(std::string_view base, std::string_view path);

// The address with its path and query replaced by "/…", for log lines: paths
// may carry tokens (Telegram's /bot<token>/).
std::string redact_url(std::string_view url);

}  // namespace orvane::core
