// The Redis fixture itself: a real server that answers, stops on request, and
// an address where nothing answers.
#include <gtest/gtest.h>

#include <hiredis/hiredis.h>

#include "support/redis_server.hpp"

namespace {

// Connection failures free the context and return "unreachable". Otherwise it writes a value with
// a 60 s expiry and reads it back; any non-string reply gives "none".
std::string roundtrip(int port) {
    timeval tv{1, 0};
    redisContext* c = redisConnectWithTimeout("127.0.0.1", port, tv);
    if (!c || c->err) {
        if (c) redisFree(c);
        return "unreachable";
    }
    auto* set = static_cast<redisReply*>(redisCommand(c, "SET %s %s EX 60", "xlm:k", "v"));
    if (set) freeReplyObject(set);
    auto* get = static_cast<redisReply*>(redisCommand(c, "GET %s", "xlm:k"));
    std::string out = get && get->type == REDIS_REPLY_STRING ? get->str : "none";
    if (get) freeReplyObject(get);
    redisFree(c);
    return out;
}

}  // namespace

TEST(RedisFixture, ServesThenGoesDownOnRequest) {
    orvane::test::RedisServer redis;
    EXPECT_EQ(roundtrip(redis.port()), "v");
    // The port is kept to probe the same address after the server stops.
    int port = redis.port();
    redis.stop();
    EXPECT_EQ(roundtrip(port), "unreachable");
}

TEST(RedisFixture, UnreachableAddressRefuses) {
    auto url = orvane::test::RedisServer::unreachable_url();
    // stoi reads the digits after the last ':' and stops at the '/' that follows them.
    auto port = std::stoi(url.substr(url.rfind(':') + 1));
    EXPECT_EQ(roundtrip(port), "unreachable");
}
