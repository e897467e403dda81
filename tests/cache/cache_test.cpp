// The Redis cache against a real redis-server: what is written, how it
// expires, how it degrades when Redis is off, down or going away, and that the
// password never shows. What the cache sent is checked with a separate raw
// client.
#include "cache/cache.hpp"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/logging.hpp"
#include "support/child_process.hpp"
#include "support/redis_server.hpp"
#include "support/temp_dir.hpp"

namespace orvane::cache {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Gt;
using ::testing::HasSubstr;
using ::testing::Le;
using ::testing::Not;

// A plain client beside the cache, to see what reached the server.
class RawRedis {
  public:
    // Connects to loopback with a two-second timeout and throws on a null or failed context, so a
    // test cannot go on with a client that never connected. With a non-empty password it sends
    // AUTH before any other command.
    explicit RawRedis(int port, std::string password = "") {
        ctx_ = redisConnectWithTimeout("127.0.0.1", port, timeval{2, 0});
        if (!ctx_ || ctx_->err) throw std::runtime_error("raw client cannot connect");
        if (!password.empty()) command({"AUTH", password});
    }
    // Copies are deleted because two copies would both call redisFree on the same context.
    ~RawRedis() { redisFree(ctx_); }
    RawRedis(const RawRedis&) = delete;
    RawRedis& operator=(const RawRedis&) = delete;

    // Text of a string/status reply; "(nil)" for a missing value.
    std::string text(const std::vector<std::string>& args) {
        auto* r = command(args);
        // A missing key becomes the literal "(nil)", so a test can compare absent and present
        // values as plain strings; status and string replies both carry their text in str/len.
        std::string out = r->type == REDIS_REPLY_NIL ? "(nil)" : std::string(r->str, r->len);
        freeReplyObject(r);
        return out;
    }
    long long integer(const std::vector<std::string>& args) {
        auto* r = command(args);
        // A reply that is not an integer maps to -999, so an equality check against a real count
        // or PTTL cannot pass by accident.
        long long out = r->type == REDIS_REPLY_INTEGER ? r->integer : -999;
        freeReplyObject(r);
        return out;
    }
    long long total_connections() {
        const std::string info = text({"INFO", "stats"});
        const std::string field = "total_connections_received:";
        // stoll starts right after "total_connections_received:" and stops at the first non-digit.
        // For "...received:12\r\n..." it gives 12. The tests use this to prove the cache opened no
        // connection.
        return std::stoll(info.substr(info.find(field) + field.size()));
    }
    redisContext* context() { return ctx_; }

  private:
    // Each argument goes out with its own length through redisCommandArgv, so spaces, brackets and
    // UTF-8 text reach the server as one argument each. The pointers point into args, which
    // outlives the call.
    redisReply* command(const std::vector<std::string>& args) {
        std::vector<const char*> argv;
        std::vector<std::size_t> lens;
        for (const auto& a : args) {
            argv.push_back(a.data());
            lens.push_back(a.size());
        }
        auto* r = static_cast<redisReply*>(
            redisCommandArgv(ctx_, static_cast<int>(argv.size()), argv.data(), lens.data()));
        // hiredis returns a null reply when the connection broke, so that case throws rather than
        // handing a null reply to text() or integer().
        if (!r) throw std::runtime_error("raw client lost the connection");
        return r;
    }
    redisContext* ctx_ = nullptr;
};

// A port that accepts TCP connections but never answers: each connection
// attempt of the cache shows up as one pending connection.
class SilentListener {
  public:
    SilentListener() {
        // The socket is non-blocking so that take_connections can drain the accept queue without
        // hanging once it is empty.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        // The zero-filled sin_port asks the kernel for any free port, and getsockname reads back
        // the port it chose. The kernel completes the TCP handshake by itself, so the cache's
        // connect succeeds while its PING never gets an answer.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(addr.sin_port);
    }
    // Accepted sockets are closed only here, so the cache's side never sees the peer close while a
    // test is still running.
    ~SilentListener() {
        for (int c : accepted_)
            ::close(c);
        ::close(fd_);
    }
    std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/0"; }
    // Connections that arrived since the last call.
    int take_connections() {
        int n = 0;
        // The loop ends at the first failed accept, which on this non-blocking socket is an empty
        // queue. Accepted descriptors are kept, so each call counts only the connections that
        // arrived since the previous call.
        for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0; ++n)
            accepted_.push_back(c);
        return n;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> accepted_;
};

// Only the address and the clock are set; every other option keeps its default. A null clock is
// used by tests that never move time.
CacheOptions options_for(std::string url, core::Clock* clock = nullptr) {
    CacheOptions o;
    o.url = std::move(url);
    o.clock = clock;
    return o;
}

// Each test gets a fresh redis-server, a raw client on it and a manual clock. TearDown configures
// a disabled cache, so the process-wide cache of one test cannot reach into the next.
class CacheTest : public ::testing::Test {
  protected:
    void SetUp() override { configure(options_for(redis.url(), &clock)); }
    void TearDown() override {
        CacheOptions off;
        off.enabled = false;
        configure(off);
    }

    test::RedisServer redis;
    // Members are built in declaration order, so the server is already running when the raw client
    // connects to its port.
    RawRedis raw{redis.port()};
    core::ManualClock clock;
};

TEST_F(CacheTest, WritesReadsAndDeletesJsonValues) {
    const Json record = {{"prix", 0.2512}, {"tendance", "HAUSSIERE"}, {"closes_5h", {0.25, 0.251}}};
    ASSERT_TRUE(cache_set("market:data:xlmeur", record));
    // The stored text is exactly core::dump_safe of the value, which is what any other reader of
    // the key will see.
    EXPECT_EQ(raw.text({"GET", "market:data:xlmeur"}), core::dump_safe(record));
    EXPECT_EQ(raw.integer({"PTTL", "market:data:xlmeur"}), -1);  // no lifetime given
    EXPECT_EQ(cache_get("market:data:xlmeur"), record);
    EXPECT_TRUE(cache_get("market:data:xlmusdc").is_null());

    ASSERT_TRUE(cache_set("tick:xlmeur", Json{{"symbol", "XLMEUR"}, {"price", "0.25"}}));
    ASSERT_TRUE(cache_set("fees:xlmeur", 0.1));
    // cache_delete returns the number of keys removed: 1 the first time, 0 once the key is gone.
    EXPECT_EQ(cache_delete("tick:xlmeur"), 1);
    EXPECT_EQ(cache_delete("tick:xlmeur"), 0);
    // Of the three keys, "absent" does not exist, so only two are counted.
    EXPECT_EQ(cache_delete({"market:data:xlmeur", "fees:xlmeur", "absent"}), 2);
    // An empty key list gives 0 without sending anything that could fail.
    EXPECT_EQ(cache_delete(std::vector<std::string>{}), 0);
    EXPECT_TRUE(cache_get("market:data:xlmeur").is_null());
}

// Lifetimes are fractional seconds and become millisecond expiries. For example, 1.5 s must read
// back as PTTL in (1000, 1500], and 0.25 s as (0, 250], so sub-second lifetimes are not rounded
// down to zero seconds.
TEST_F(CacheTest, LifetimesBecomeServerExpiries) {
    struct Case {
        double ttl_s;
        long long min_ms, max_ms;  // PTTL right after the write, exclusive min
    };
    const Case cases[] = {
        {5, 4000, 5000}, {300, 299000, 300000}, {0.25, 0, 250}, {1.5, 1000, 1500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ttl_s);
        // Every case rewrites the same key, and each write replaces the previous expiry.
        ASSERT_TRUE(cache_set("klines:1m:60:xlmeur", Json::array({1, 2}), c.ttl_s));
        EXPECT_THAT(raw.integer({"PTTL", "klines:1m:60:xlmeur"}),
                    AllOf(Gt(c.min_ms), Le(c.max_ms)));
    }
    // Redis refuses a zero lifetime: the write fails without throwing.
    const auto errors = get_stats()["errors"].get<long long>();
    // A zero lifetime returns false and adds exactly one to the errors counter instead of raising.
    EXPECT_FALSE(cache_set("x", 1, 0.0));
    EXPECT_EQ(get_stats()["errors"], errors + 1);
}

TEST_F(CacheTest, NonAsciiTextIsStoredAsUtf8AndReadBack) {
    const Json note = {{"note", "Hausse confirmée — objectif été ↑"}};
    ASSERT_TRUE(cache_set("analysis:full:xlmeur", note));
    EXPECT_THAT(raw.text({"GET", "analysis:full:xlmeur"}), HasSubstr("confirmée — objectif été ↑"));
    EXPECT_EQ(cache_get("analysis:full:xlmeur"), note);
}

TEST_F(CacheTest, DatabaseNumberOfTheAddressIsSelected) {
    // No clock is passed here, and the /3 at the end of the address picks database 3.
    configure(options_for("redis://127.0.0.1:" + std::to_string(redis.port()) + "/3"));
    ASSERT_TRUE(cache_set("portfolio:xlmeur", 1));
    // The raw client is still on database 0, so the key is not visible there.
    EXPECT_EQ(raw.text({"GET", "portfolio:xlmeur"}), "(nil)");
    // SELECT changes only the raw client's connection; the stored JSON for the integer 1 is the
    // text "1".
    raw.text({"SELECT", "3"});
    EXPECT_EQ(raw.text({"GET", "portfolio:xlmeur"}), "1");
}

// The 450 keys span several scan batches, so removal has to follow the scan cursor to the end.
TEST_F(CacheTest, InvalidatePrefixRemovesEveryMatchingKeyAcrossScanBatches) {
    for (int i = 0; i < 450; ++i)
        raw.text({"SET", "klines:1h:" + std::to_string(i) + ":xlmeur", "[]"});
    // The kept keys are another interval, another key family and a glob trap. As a pattern,
    // "a[b]:*" is a character class that matches "ab:1" and not "a[b]:1".
    for (const char* keep : {"klines:4h:60:xlmeur", "tick:xlmeur", "a[b]:1", "ab:1"})
        raw.text({"SET", keep, "1"});

    EXPECT_EQ(cache_invalidate_prefix("klines:1h:"), 450);
    // Only the four kept keys remain, so no key outside the prefix was touched.
    EXPECT_EQ(raw.integer({"DBSIZE"}), 4);
    // Glob characters in a prefix are matched as written.
    EXPECT_EQ(cache_invalidate_prefix("a[b]:"), 1);
    // The brackets were matched literally, so "ab:1" survives.
    EXPECT_EQ(raw.integer({"EXISTS", "ab:1"}), 1);
    EXPECT_EQ(cache_invalidate_prefix("nothing:"), 0);
}

TEST_F(CacheTest, PublishSendsTheJsonTextOnTheChannel) {
    RawRedis subscriber(redis.port());
    // PING proves the connection answers before SUBSCRIBE puts it into subscriber mode, where only
    // subscribe-family commands are accepted.
    subscriber.text({"PING"});
    redisReply* reply =
        static_cast<redisReply*>(redisCommand(subscriber.context(), "SUBSCRIBE %s", "xlm:events"));
    ASSERT_NE(reply, nullptr);
    freeReplyObject(reply);

    const Json payload = {{"type", "order_filled"}, {"qty", 100}, {"note", "exécuté"}};
    EXPECT_TRUE(publish_event("xlm:events", payload));
    void* raw_reply = nullptr;
    // The published message arrives as a pushed reply, read with redisGetReply without sending a
    // command.
    ASSERT_EQ(redisGetReply(subscriber.context(), &raw_reply), REDIS_OK);
    auto* message = static_cast<redisReply*>(raw_reply);
    // A Redis pub/sub message is a three-element array: the kind "message", the channel, and the
    // payload.
    ASSERT_EQ(message->type, REDIS_REPLY_ARRAY);
    ASSERT_EQ(message->elements, 3u);
    EXPECT_EQ(std::string(message->element[1]->str), "xlm:events");
    // The payload is read with its length and parsed back, so the accented note has to survive as
    // UTF-8 JSON.
    EXPECT_EQ(Json::parse(std::string(message->element[2]->str, message->element[2]->len)),
              payload);
    freeReplyObject(message);
}

TEST_F(CacheTest, StatisticsCountReadsWritesAndHitRate) {
    const std::string url = redis.url();
    // Before any command nothing has connected, so available is false even though the server is
    // up.
    EXPECT_EQ(get_stats(), (Json{{"hits", 0},
                                 {"misses", 0},
                                 {"errors", 0},
                                 {"writes", 0},
                                 {"hit_rate", 0.0},
                                 {"total_reads", 0},
                                 {"available", false},  // not connected yet
                                 {"url", url}}));
    // The return value is ignored here; the stats below show whether the write counted.
    cache_set("a", 1);
    cache_get("a");
    cache_get("a");
    cache_get("missing");
    // hit_rate is hits over total_reads, where total_reads counts hits plus misses: 2 / 3 =
    // 0.6667, shown rounded to 0.667.
    EXPECT_EQ(get_stats(), (Json{{"hits", 2},
                                 {"misses", 1},
                                 {"errors", 0},
                                 {"writes", 1},
                                 {"hit_rate", 0.667},
                                 {"total_reads", 3},
                                 {"available", true},
                                 {"url", url}}));
    // A value that is not JSON counts as an error, not as a hit.
    raw.text({"SET", "garbage", "{not json"});
    // The text cannot be parsed, so the read returns null and raises errors to 1 while hits stays
    // at 2.
    EXPECT_TRUE(cache_get("garbage").is_null());
    EXPECT_EQ(get_stats()["errors"], 1);
    EXPECT_EQ(get_stats()["hits"], 2);
}

TEST_F(CacheTest, RedisGoingAwayCountsErrorsThenSwitchesTheCacheOff) {
    ASSERT_TRUE(cache_set("tick:xlmeur", 1));
    core::LogCapture logs;
    // The cache still holds its open connection to the stopped server.
    redis.stop();

    EXPECT_TRUE(cache_get("tick:xlmeur").is_null());  // the command fails on the open connection
    EXPECT_EQ(get_stats()["errors"], 1);
    // A failed command on an open connection counts as an error but does not by itself report an
    // outage.
    EXPECT_FALSE(logs.contains("Redis indisponible"));

    EXPECT_FALSE(cache_set("tick:xlmeur", 2));  // reconnecting fails: switched off
    // Once switched off, each operation returns its empty result: 0 for deletes, false for writes
    // and publish.
    EXPECT_EQ(cache_delete("tick:xlmeur"), 0);
    EXPECT_EQ(cache_invalidate_prefix("tick:"), 0);
    EXPECT_FALSE(publish_event("c", 1));
    EXPECT_FALSE(is_available());
    // The outage is logged once, with the reason following the "(".
    EXPECT_EQ(logs.count("Redis indisponible ("), 1u);
    const Json stats = get_stats();
    // Failures while switched off are not counted as errors, so the count stays at 1 from the
    // first read.
    EXPECT_EQ(stats["errors"], 1);
    EXPECT_EQ(stats["available"], false);
    // The address is dropped from the stats once the cache is off.
    EXPECT_TRUE(stats["url"].is_null());
}

TEST_F(CacheTest, AConnectionIdleFor30sIsCheckedBeforeUse) {
    ASSERT_TRUE(cache_set("tick:xlmeur", 1));
    // The server drops the cache's connection (a restart, an idle cut).
    raw.text({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
    // Exactly 30 s of idle time is enough to trigger the check before the next command.
    clock.advance(30s);
    EXPECT_EQ(cache_get("tick:xlmeur"), 1);  // reconnected behind the health check
    // The reconnect happened behind the check, so the dropped connection counts as no error.
    EXPECT_EQ(get_stats()["errors"], 0);

    // Within 30 s the broken connection is only found by the command itself.
    raw.text({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
    // At 29 s, one second short, no check runs, so the command goes out on the dead connection.
    clock.advance(29s);
    EXPECT_TRUE(cache_get("tick:xlmeur").is_null());
    // That read fails, returns null and counts one error.
    EXPECT_EQ(get_stats()["errors"], 1);
    EXPECT_EQ(cache_get("tick:xlmeur"), 1);  // the next command connects anew
}

TEST_F(CacheTest, APasswordIsUsedButNeverShown) {
    const std::string secret = "s3cr3t-pw";
    // From here on the server requires the password.
    raw.text({"CONFIG", "SET", "requirepass", secret});
    const std::string where = "127.0.0.1:" + std::to_string(redis.port()) + "/0";
    core::LogCapture logs;

    struct Case {
        std::string url;
        std::string shown;
        bool works;
    };
    // The four cases are: the password with an empty user, the password with the default user, a
    // wrong password, and no password. The shown form replaces only the password with ***.
    const Case cases[] = {
        {"redis://:" + secret + "@" + where, "redis://:***@" + where, true},
        {"redis://default:" + secret + "@" + where, "redis://default:***@" + where, true},
        {"redis://:wrong-pw@" + where, "redis://:***@" + where, false},
        {"redis://" + where, "redis://" + where, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        // The log is cleared for each case, so a line from an earlier case cannot satisfy this
        // case's check.
        logs.clear();
        configure(options_for(c.url, &clock));
        // configure replaces the previous case's settings; the first write connects and
        // authenticates, and its result tells whether the password was accepted.
        EXPECT_EQ(cache_set("k", 1), c.works);
        if (c.works) {
            EXPECT_TRUE(logs.contains("Redis connecté: " + c.shown, "xlm.cache"));
            EXPECT_EQ(get_stats()["url"], c.shown);
        } else {
            EXPECT_TRUE(logs.contains("Redis indisponible (", "xlm.cache"));
        }
        // Every captured line, success or failure, is checked for both the right and the wrong
        // password.
        for (const auto& r : logs.records()) {
            EXPECT_THAT(r.message, Not(HasSubstr(secret)));
            EXPECT_THAT(r.message, Not(HasSubstr("wrong-pw")));
        }
    }
}

TEST(CacheUrl, MaskedUrlHidesOnlyThePassword) {
    // The password runs up to the last '@' before the host. In "user:p@ss:w@rd@h" the whole
    // "p@ss:w@rd" is hidden and "user" is kept. Addresses without a password, or without a port or
    // database, come back unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"redis://localhost:6379/0", "redis://localhost:6379/0"},
        {"redis://:pw@localhost:6379/0", "redis://:***@localhost:6379/0"},
        {"redis://user:p@ss:w@rd@h:6380/2", "redis://user:***@h:6380/2"},
        {"redis://user@h:6379", "redis://user@h:6379"},
        {"redis://:pw@h", "redis://:***@h"},
    };
    for (const auto& [url, shown] : cases)
        EXPECT_EQ(masked_url(url), shown) << url;
}

TEST(CacheOptions, FromTheEnvironment) {
    struct Case {
        std::optional<std::string> url, enabled;
        std::string want_url;
        bool want_enabled;
    };
    // The std::nullopt rows are the unset cases, which give the default address with the cache on.
    // "auto" keeps it on, and "FALSE" and "False" both switch it off, so the comparison ignores
    // case.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "redis://localhost:6379/0", true},
        {"redis://cache:6380/1", "auto", "redis://cache:6380/1", true},
        {std::nullopt, "FALSE", "redis://localhost:6379/0", false},
        {std::nullopt, "False", "redis://localhost:6379/0", false},
        {std::nullopt, "0", "redis://localhost:6379/0", true},  // only "false" switches off
    };
    for (const auto& c : cases) {
        // Both ScopedEnv objects live for one iteration only, so each case reads just its own
        // values.
        test::ScopedEnv url("REDIS_URL", c.url);
        test::ScopedEnv enabled("REDIS_ENABLED", c.enabled);
        const CacheOptions o = options_from_environment();
        EXPECT_EQ(o.url, c.want_url);
        EXPECT_EQ(o.enabled, c.want_enabled) << c.enabled.value_or("(unset)");
    }
}

// ------------------------------------------------------------ no Redis

class NoRedisTest : public ::testing::Test {
  protected:
    // The cache is process-wide, so each test ends by configuring a disabled one.
    void TearDown() override {
        CacheOptions off;
        off.enabled = false;
        configure(off);
    }
    core::ManualClock clock;
    // LogCapture is a member, so it records from before the first configure call of each test.
    core::LogCapture logs;
};

TEST_F(NoRedisTest, DisabledCacheNeverConnects) {
    test::RedisServer redis;
    RawRedis raw(redis.port());
    // The count is taken after the raw client's own connection, so any later rise can only come
    // from the cache.
    const long long before = raw.total_connections();
    CacheOptions o = options_for(redis.url(), &clock);
    o.enabled = false;
    configure(o);

    EXPECT_FALSE(cache_set("k", 1));
    EXPECT_TRUE(cache_get("k").is_null());
    EXPECT_EQ(cache_delete("k"), 0);
    EXPECT_EQ(cache_invalidate_prefix("k"), 0);
    EXPECT_FALSE(publish_event("c", 1));
    EXPECT_FALSE(is_available());
    EXPECT_EQ(get_stats()["available"], false);

    // The server saw no new connection at all.
    EXPECT_EQ(raw.total_connections(), before);
    // A disabled cache logs nothing, not even its state.
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(NoRedisTest, RefusedConnectionIsLoggedOnceWithItsReason) {
    const std::string url = test::RedisServer::unreachable_url();
    const std::string port = url.substr(url.rfind(':') + 1, url.rfind('/') - url.rfind(':') - 1);
    configure(options_for(url, &clock));
    EXPECT_TRUE(cache_get("tick:xlmeur").is_null());
    EXPECT_FALSE(is_available());
    // Sixty seconds later the cache tries again; the attempt is refused as well and is not logged
    // a second time.
    clock.advance(60s);
    EXPECT_FALSE(cache_set("tick:xlmeur", 1));  // tried again, still refused: not logged again

    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].level, spdlog::level::warn);
    EXPECT_EQ(logs.records()[0].message,
              "Redis indisponible (Error connecting to 127.0.0.1:" + port +
                  ". Connection refused.) — fallback no-cache. "
                  "Recheck dans 60.0s.");
    // Refused connections are reported in the log and do not count as command errors.
    EXPECT_EQ(get_stats()["errors"], 0);
}

TEST_F(NoRedisTest, UnusableAddressesAreRefusedWithoutConnecting) {
    // Each address is rejected by configure itself, with a reason: TLS scheme, unix socket scheme,
    // a port above 65535, or a database that is not a number.
    const std::pair<const char*, const char*> cases[] = {
        {"rediss://:pw@127.0.0.1:6380/0", "(rediss:// (TLS) non pris en charge)"},
        {"unix:///run/redis.sock", "(schema unix:// non pris en charge)"},
        {"redis://127.0.0.1:99999/0", "(port Redis invalide)"},
        {"redis://127.0.0.1:6379/cache", "(base Redis invalide)"},
    };
    for (const auto& [url, reason] : cases) {
        logs.clear();
        configure(options_for(url, &clock));
        EXPECT_FALSE(is_available()) << url;
        EXPECT_TRUE(logs.contains("Redis indisponible " + std::string(reason))) << url;
        // The reason line must not repeat the password part of the address.
        EXPECT_FALSE(logs.contains(":pw@")) << url;
    }
}

TEST_F(NoRedisTest, AfterAFailedAttemptTheNextOneWaits60Seconds) {
    SilentListener silent;
    CacheOptions o = options_for(silent.url(), &clock);
    // The listener never replies, so this short timeout makes the PING fail quickly instead of
    // blocking the test.
    o.io_timeout = 100ms;  // the listener never answers PING
    configure(o);

    EXPECT_TRUE(cache_get("tick:xlmeur").is_null());
    // The first read made exactly one connection attempt.
    EXPECT_EQ(silent.take_connections(), 1);
    // This write, made right after the failure, does not attempt another connection.
    EXPECT_FALSE(cache_set("tick:xlmeur", 1));
    EXPECT_FALSE(is_available());
    clock.advance(59s);
    EXPECT_TRUE(cache_get("tick:xlmeur").is_null());
    // At 59 s the wait is not over, so still no attempt is made.
    EXPECT_EQ(silent.take_connections(), 0);

    clock.advance(1s);
    EXPECT_TRUE(cache_get("tick:xlmeur").is_null());
    // At exactly 60 s one new attempt is made.
    EXPECT_EQ(silent.take_connections(), 1);
    EXPECT_EQ(logs.count("Redis indisponible ("), 1u);  // one line per outage
}

// ------------------------------------------------------------ command line

TEST(CacheCli, SelfTestAgainstARunningServer) {
    test::RedisServer redis;
    // The self-test uses the cache configured here; no clock is needed.
    configure(options_for(redis.url()));
    std::ostringstream out;
    EXPECT_EQ(cache_cli(out), 0);
    // The output is the greeting with the address, the write and the compact read of the test
    // value, then the statistics printed indented, starting with "{\n".
    EXPECT_THAT(out.str(), ::testing::StartsWith("Redis OK: " + redis.url() +
                                                 "\nwrite OK\nread: {\"hello\":\"world\"}\n{\n"));
    EXPECT_THAT(out.str(), HasSubstr("\"writes\": 1"));
    // The self-test removes its test:hello key afterwards.
    EXPECT_EQ(RawRedis(redis.port()).integer({"EXISTS", "test:hello"}), 0);
}

TEST(CacheCli, ProgramReadsTheEnvironmentAndFailsWithoutRedis) {
    test::TempDir dir{"orvane-cache-cli"};
    test::RedisServer redis;
    struct Case {
        std::string url;
        int status;
        std::string output_start;
    };
    const Case cases[] = {
        {test::RedisServer::unreachable_url(), 1,
         "Redis indisponible. Vérifie REDIS_URL ou démarre un serveur local.\n"},
        {redis.url(), 0, "Redis OK: " + redis.url() + "\nwrite OK\n"},
    };
    for (const auto& c : cases) {
        // The built program runs as a child with a fresh agent directory, the case's REDIS_URL and
        // REDIS_ENABLED unset, and its output captured in out.txt.
        test::ChildProcess p({test::program_path("orvane-cache").string()},
                             {{"ORVANE_AGENT_DIR", dir.path().string()},
                              {"REDIS_URL", c.url},
                              {"REDIS_ENABLED", std::nullopt}},
                             dir / "out.txt");
        // The child must exit within 10 s with the expected status: 1 without a server, 0 with
        // one.
        EXPECT_EQ(p.wait(10s), c.status);
        EXPECT_THAT(p.output(), ::testing::StartsWith(c.output_start));
        if (c.status != 0) {
            // On failure the output is exactly the one hint line, with nothing after it.
            EXPECT_EQ(p.output(), c.output_start);
        }
    }
}

}  // namespace
}  // namespace orvane::cache
