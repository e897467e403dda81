/*
 * Checks the address helpers against fixed texts. parse_url splits a URL into a lower-cased
 * scheme, a host without IPv6 brackets, a port (443 or 80 by scheme when none is given) and a
 * target that starts with a slash and drops any fragment. It returns nothing for a missing or
 * unsupported scheme, an empty host, a port such as 0 or 99999, or user info. The encoders keep
 * only unreserved characters, and join_url and redact_url build and hide addresses.
 */
#include "core/url.hpp"

#include <gtest/gtest.h>

using namespace orvane::core;

TEST(Url, ParsesServiceAddresses) {
    struct Case {
        const char* text;
        const char* scheme;
        const char* host;
        int port;
        const char* target;
    };
    const Case cases[] = {
        {"https://api.binance.com", "https", "api.binance.com", 443, "/"},
        {"wss://stream.binance.com:9443/stream?streams=a/b", "wss", "stream.binance.com", 9443,
         "/stream?streams=a/b"},
        {"http://127.0.0.1:8080/api/v3/time#frag", "http", "127.0.0.1", 8080, "/api/v3/time"},
        {"WS://[::1]:9000", "ws", "::1", 9000, "/"},
        {"http://localhost?x=1", "http", "localhost", 80, "/?x=1"},
    };
    for (const auto& c : cases) {
        auto u = parse_url(c.text);
        ASSERT_TRUE(u) << c.text;
        EXPECT_EQ(u->scheme, c.scheme);
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->port, c.port);
        EXPECT_EQ(u->target, c.target);
    }
    for (const char* bad : {"api.binance.com", "file:///etc/passwd", "http://", "http://h:0",
                            "http://h:99999", "http://user:pw@host/"})
        EXPECT_FALSE(parse_url(bad)) << bad;
}

TEST(Url, PercentEncodingKeepsOnlyUnreservedCharacters) {
    // Signed exchange queries must be encoded exactly as sent.
    EXPECT_EQ(percent_encode("a b+c/d~e_f.g-h"), "a%20b%2Bc%2Fd~e_f.g-h");
    // Non-ASCII text is encoded byte by byte in UTF-8: é is two bytes, so it becomes two escapes.
    EXPECT_EQ(percent_encode("é"), "%C3%A9");
    EXPECT_EQ(encode_query({{"symbol", "XLMEUR"}, {"price", "0.25"}, {"note", "a&b=c"}}),
              "symbol=XLMEUR&price=0.25&note=a%26b%3Dc");
}

TEST(Url, JoinAndRedact) {
    EXPECT_EQ(join_url("https://x.org/", "/api"), "https://x.org/api");
    EXPECT_EQ(join_url("https://x.org", "api"), "https://x.org/api");
    // Tokens ride in paths and queries: neither may reach a log line.
    EXPECT_EQ(redact_url("https://api.telegram.org/bot123:SECRET/sendMessage?x=1"),
              "https://api.telegram.org/…");
    EXPECT_EQ(redact_url("http://127.0.0.1:8080"), "http://127.0.0.1:8080");
}
