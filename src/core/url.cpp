/*
 * Parses absolute http, https, ws and wss addresses into a scheme, a lower-case host, a port and a
 * request target. parse_url feeds host_header and redact_url. percent_encode, encode_query,
 * join_url and is_loopback_host work on plain strings and build query strings, join paths and
 * classify hosts for the clients.
 */
#include "core/url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace orvane::core {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

int default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return 0;
}

}  // namespace

std::string Url::host_header() const {
    // parse_url strips IPv6 brackets, so a host containing ':' gets them back here. The port is
    // added only when it differs from the scheme's default: https on 8443 gives "h:8443", on 443
    // just "h".
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != default_port(scheme)) h += ":" + std::to_string(port);
    return h;
}

std::optional<Url> parse_url(std::string_view text) {
    auto sep = text.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    Url u;
    u.scheme = lower(text.substr(0, sep));
    if (default_port(u.scheme) == 0) return std::nullopt;
    auto rest = text.substr(sep + 3);
    // The authority ends at the first '/', '?' or '#'. When none is present, the whole rest is the
    // authority and path_at stays npos.
    auto path_at = rest.find_first_of("/?#");
    auto authority = rest.substr(0, path_at);
    if (authority.find('@') != std::string_view::npos) return std::nullopt;  // no userinfo
    std::string_view port_text;
    // For a bracketed IPv6 host, only nothing or ":port" may follow ']'. So "[::1]:8080" gives
    // host "::1" and port text "8080", while "[::1]x" is rejected.
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        u.host = std::string(authority.substr(1, close - 1));
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port_text = after.substr(1);
        }
    } else {
        // The split is at the last colon. "h:" leaves the port text empty, so the scheme's default
        // port is kept.
        auto colon = authority.rfind(':');
        if (colon != std::string_view::npos) {
            u.host = std::string(authority.substr(0, colon));
            port_text = authority.substr(colon + 1);
        } else {
            u.host = std::string(authority);
        }
    }
    if (u.host.empty()) return std::nullopt;
    u.host = lower(u.host);
    u.port = default_port(u.scheme);
    if (!port_text.empty()) {
        int p = 0;
        // The whole port text must parse as a decimal in 1..65535. Trailing characters ("80a"), 0
        // and values like 70000 all reject the address.
        auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), p);
        if (ec != std::errc() || ptr != port_text.data() + port_text.size() || p <= 0 || p > 65535)
            return std::nullopt;
        u.port = p;
    }
    if (path_at == std::string_view::npos) {
        u.target = "/";
    } else {
        auto target = rest.substr(path_at);
        auto hash = target.find('#');
        if (hash != std::string_view::npos) target = target.substr(0, hash);
        u.target = target.empty() || target.front() != '/' ? "/" + std::string(target)
                                                           : std::string(target);
    }
    return u;
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "::1" || host == "[::1]") return true;
    if (host.substr(0, 4) != "127.") return false;
    // Must be a dotted quad, not a name like 127.example.com.
    int parts = 0;
    std::size_t pos = 0;
    while (pos <= host.size()) {
        auto dot = host.find('.', pos);
        auto part =
            host.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        int v = -1;
        auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
        if (part.empty() || ec != std::errc() || ptr != part.data() + part.size() || v < 0 ||
            v > 255)
            return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    return parts == 4;
}

std::string percent_encode(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size() * 3);
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // Each byte becomes its high nibble, then its low nibble, as upper-case hex; a space
            // gives "%20".
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string encode_query(const std::vector<std::pair<std::string, std::string>>& params) {
    std::string out;
    for (const auto& [k, v] : params) {
        // Pairs keep the caller's order with no sorting, and an empty list gives "".
        if (!out.empty()) out.push_back('&');
        out += percent_encode(k);
        out.push_back('=');
        out += percent_encode(v);
    }
    return out;
}

std::string join_url(std::string_view base, std::string_view path) {
    std::string out(base);
    while (!out.empty() && out.back() == '/')
        out.pop_back();
    if (path.empty()) return out;
    if (path.front() != '/') out.push_back('/');
    out += path;
    return out;
}

std::string redact_url(std::string_view url) {
    auto u = parse_url(url);
    // Unparsable input returns the placeholder, never the raw text.
    if (!u) return "<invalid url>";
    std::string out = u->scheme + "://" + u->host_header();
    if (u->target != "/") out += "/…";
    return out;
}

}  // namespace orvane::core
