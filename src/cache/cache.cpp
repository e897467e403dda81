/*
 * Keeps one process-wide Redis connection and puts the free cache functions on top of it.
 * process_cache() returns the single RedisCache. Each free function builds a command vector and
 * passes it to run(), which takes the mutex, connects if needed and returns a status with the
 * reply. The caller then reads the reply and bumps the atomic hit, miss, error or write counters.
 * Options come from the environment on first use unless configure() set them earlier.
 * parse_redis_url turns the address into host, port, credentials and database, and connect_locked
 * uses them for AUTH, SELECT and PING.
 */
#include "cache/cache.hpp"

#include "core/sigpipe.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include <hiredis/hiredis.h>
#include <pthread.h>
#include <sys/time.h>

#include "core/logging.hpp"
#include "core/numbers.hpp"
#include "core/settings.hpp"

namespace orvane::cache {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

constexpr const char* kLogger = "xlm.cache";
// COUNT argument sent with every SCAN. Redis treats it as a hint, so a batch can hold more or
// fewer keys than this.
constexpr const char* kScanBatch = "200";

std::shared_ptr<spdlog::logger> logger() {
    return core::get_logger(kLogger);
}

// Lowercases ASCII byte by byte. The unsigned char cast keeps negative char values out of
// std::tolower, where they would be undefined.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Replaces each %XX with its byte, so "p%40ss" becomes "p@ss". A '%' without two hex digits after
// it is copied as is, so "%4" stays "%4".
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() &&
            std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out.push_back(
                static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// redis://[[user]:password@]host[:port][/db]
struct RedisAddress {
    std::string host;
    // Used when the address names no port.
    int port = 6379;
    std::string user;
    // Optional, so "user:@host" gives an empty password that is still sent with AUTH, while
    // "user@host" sends no AUTH at all.
    std::optional<std::string> password;
    // SELECT is sent only when this is non-zero.
    int db = 0;
};

// The address, or the reason it cannot be used (never quoting the password).
std::variant<RedisAddress, std::string> parse_redis_url(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::string("adresse Redis invalide");
    const std::string scheme = lower(url.substr(0, sep));
    if (scheme == "rediss") return std::string("rediss:// (TLS) non pris en charge");
    if (scheme != "redis") return std::string("schema " + scheme + ":// non pris en charge");
    std::string_view rest = url.substr(sep + 3);
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
    if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);

    RedisAddress a;
    // The last '@' is the split point, so an unencoded '@' in the password stays in the user info.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        // The first ':' separates user from password. The password may therefore contain colons,
        // and ":pw" gives an empty user with password "pw".
        if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
            a.user = percent_decode(userinfo.substr(0, colon));
            a.password = percent_decode(userinfo.substr(colon + 1));
        } else {
            a.user = percent_decode(userinfo);
        }
    }
    std::string_view port_text;
    // A bracketed IPv6 host such as "[::1]:6379" keeps its colons: host "::1", port "6379".
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::string("adresse Redis invalide");
        a.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (after.starts_with(':')) port_text = after.substr(1);
    } else {
        // With no colon, substr(0, npos) takes the whole authority as the host and the default
        // port stays.
        const auto colon = authority.rfind(':');
        a.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    }
    if (a.host.empty()) a.host = "localhost";
    // Accepts digits only, with no sign. At most 9 digits keeps the value under 999,999,999, so
    // the int cannot overflow.
    auto parse_int = [](std::string_view t) -> std::optional<int> {
        if (t.empty() || t.size() > 9) return std::nullopt;
        int v = 0;
        for (char c : t) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + (c - '0');
        }
        return v;
    };
    if (!port_text.empty()) {
        auto p = parse_int(port_text);
        if (!p || *p <= 0 || *p > 65535) return std::string("port Redis invalide");
        a.port = *p;
    }
    // Any number of up to 9 digits is accepted here. The server checks the range when SELECT runs.
    if (!path.empty()) {
        auto d = parse_int(path);
        if (!d) return std::string("base Redis invalide");
        a.db = *d;
    }
    return a;
}

// Frees hiredis replies when a ReplyPtr goes out of scope, so every early return releases its
// reply.
struct ReplyDeleter {
    void operator()(redisReply* r) const {
        if (r) freeReplyObject(r);
    }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

// Splits milliseconds into seconds and microseconds: 1500 ms gives 1 s and 500000 µs.
timeval to_timeval(std::chrono::milliseconds ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
    return tv;
}

// Sends the command with an explicit length for each argument, so keys and values containing
// spaces or NUL bytes arrive intact. A null result means an I/O or protocol error on the context.
ReplyPtr call(redisContext* ctx, const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    argv.reserve(args.size());
    lens.reserve(args.size());
    for (const auto& a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    // Held while hiredis writes to the socket, where a peer that has closed the connection would
    // otherwise raise SIGPIPE.
    const core::SigpipeBlock guard;
    return ReplyPtr(static_cast<redisReply*>(
        redisCommandArgv(ctx, static_cast<int>(argv.size()), argv.data(), lens.data())));
}

// Gives an empty string for a null reply or a reply without text (integer, nil, array). It uses
// len, so embedded NUL bytes are kept.
std::string reply_text(const redisReply* r) {
    return r && r->str ? std::string(r->str, r->len) : std::string();
}

// Escapes the glob characters of a SCAN pattern so a prefix matches as
// written.
std::string glob_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        // Prefix "a*b" becomes the pattern "a\*b*", which matches only keys that literally start
        // with "a*b".
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// How one command went.
enum class Status { Unavailable, Failed, Ok };

// The default is Unavailable with a null reply, which run() returns as {} when there is no
// connection. reply is set only when the status is Ok.
struct Result {
    Status status = Status::Unavailable;
    ReplyPtr reply;
};

class RedisCache {
  public:
    // Drops the current connection so a new URL takes effect at once. Clearing off_ lets the next
    // command connect without waiting out the recheck interval.
    void configure(CacheOptions options) {
        std::lock_guard lock(mutex_);
        drop_connection_locked();
        options_ = std::move(options);
        initialised_ = true;
        off_ = false;
        hits_ = misses_ = errors_ = writes_ = 0;
    }

    // Runs one command on a usable connection. A failure of the command is
    // counted and logged at debug level; only a broken connection is dropped
    // (the next command connects anew).
    Result run(const std::vector<std::string>& args) {
        std::lock_guard lock(mutex_);
        // No connection: nothing is counted here, and callers treat this result like a failure.
        if (!ensure_connected_locked()) return {};
        ReplyPtr reply = call(ctx_, args);
        // Restarts the idle timer that decides when the next use must PING first.
        last_used_ = clock().steady_now();
        // A null reply means the context itself is broken, so it is freed and the next command
        // reconnects.
        if (!reply) {
            ++errors_;
            logger()->debug("Redis {} en echec: {}", args.front(), ctx_->errstr);
            drop_connection_locked();
            return {Status::Failed, nullptr};
        }
        // A server error leaves the connection usable, so it is kept.
        if (reply->type == REDIS_REPLY_ERROR) {
            ++errors_;
            logger()->debug("Redis {} en echec: {}", args.front(), reply_text(reply.get()));
            return {Status::Failed, nullptr};
        }
        return {Status::Ok, std::move(reply)};
    }

    // May try to connect and can block for up to the connect timeout.
    bool available() {
        std::lock_guard lock(mutex_);
        return ensure_connected_locked();
    }

    std::string url() {
        std::lock_guard lock(mutex_);
        ensure_options_locked();
        return masked_url(options_.url);
    }

    Json stats() {
        std::lock_guard lock(mutex_);
        ensure_options_locked();
        const long long hits = hits_.load();
        const long long misses = misses_.load();
        const long long reads = hits + misses;
        // Reports only whether a live context exists right now. It makes no connection attempt,
        // unlike available().
        const bool usable = options_.enabled && !off_ && ctx_ != nullptr;
        Json url = nullptr;
        // The url field stays null while the cache is disabled or switched off.
        if (options_.enabled && !off_) url = masked_url(options_.url);
        // hit_rate counts only hits and misses. With 3 hits and 1 miss it is 0.75, and errors do
        // not count as reads.
        return Json{
            {"hits", hits},
            {"misses", misses},
            {"errors", errors_.load()},
            {"writes", writes_.load()},
            {"hit_rate",
             reads > 0 ? core::py_round(static_cast<double>(hits) / static_cast<double>(reads), 3)
                       : 0.0},
            {"total_reads", reads},
            {"available", usable},
            {"url", url}};
    }

    // The free functions call these outside the mutex after inspecting the reply, which is why the
    // counters are atomics.
    void count_hit() { ++hits_; }
    void count_miss() { ++misses_; }
    void count_error() { ++errors_; }
    void count_write() { ++writes_; }

  private:
    // Uses the clock injected through the options when one is set, otherwise the real clock.
    core::Clock& clock() const { return options_.clock ? *options_.clock : core::real_clock(); }

    // Reads the environment once, on first use, unless configure() already ran.
    void ensure_options_locked() {
        if (initialised_) return;
        options_ = options_from_environment();
        initialised_ = true;
    }

    void drop_connection_locked() {
        if (ctx_) redisFree(ctx_);
        ctx_ = nullptr;
    }

    // Steps in order: disabled → false; switched off and inside the recheck interval → false
    // without trying; live and recently used → true; idle → PING; otherwise a fresh connection.
    bool ensure_connected_locked() {
        ensure_options_locked();
        if (!options_.enabled) return false;
        const SteadyTime now = clock().steady_now();
        // Each command during an outage returns at once instead of waiting out a connect time-out.
        if (off_ && now - failed_at_ < options_.recheck_interval) return false;
        if (ctx_ && !off_) {
            // A connection used within the health-check interval is trusted without a PING.
            if (now - last_used_ < options_.health_check_interval) return true;
            // Idle long enough for a firewall or a restart to have cut it.
            ReplyPtr pong = call(ctx_, {"PING"});
            // Any PING failure drops the context and falls through to a fresh connection.
            if (pong && pong->type != REDIS_REPLY_ERROR) {
                last_used_ = now;
                return true;
            }
            drop_connection_locked();
        }
        std::string failure;
        if (connect_locked(failure)) {
            off_ = false;
            last_used_ = clock().steady_now();
            logger()->info("Redis connecté: {}", masked_url(options_.url));
            return true;
        }
        // connect_locked can fail after creating the context, so it is freed here.
        drop_connection_locked();
        // Warns only when the cache goes from on to off, so an outage with repeated failed retries
        // logs a single warning.
        if (!off_) {
            const double recheck = static_cast<double>(options_.recheck_interval.count());
            logger()->warn("Redis indisponible ({}) — fallback no-cache. Recheck dans {}s.",
                           failure, core::py_repr(recheck));
        }
        off_ = true;
        // Restamped on every failed attempt, so the next try comes a full interval after the
        // latest failure.
        failed_at_ = clock().steady_now();
        return false;
    }

    // Connects with the connect time-out, then sets the I/O time-out and keep-alive, then runs
    // AUTH (password given), SELECT (database non-zero) and PING. On failure ctx_ may be left set,
    // and the caller frees it.
    bool connect_locked(std::string& failure) {
        auto parsed = parse_redis_url(options_.url);
        if (auto* reason = std::get_if<std::string>(&parsed)) {
            failure = *reason;
            return false;
        }
        const auto& a = std::get<RedisAddress>(parsed);
        const std::string where = a.host + ":" + std::to_string(a.port);
        {
            const core::SigpipeBlock guard;
            ctx_ = redisConnectWithTimeout(a.host.c_str(), a.port,
                                           to_timeval(options_.connect_timeout));
        }
        // hiredis returns no context only when allocation fails.
        if (!ctx_) {
            failure = "Error connecting to " + where + ". out of memory.";
            return false;
        }
        if (ctx_->err) {
            failure = "Error connecting to " + where + ". " + ctx_->errstr + ".";
            return false;
        }
        // Every later command, including the PING health checks, is bounded by this time-out.
        redisSetTimeout(ctx_, to_timeval(options_.io_timeout));
        redisEnableKeepAlive(ctx_);

        auto step = [&](const std::vector<std::string>& args, const char* what) {
            ReplyPtr r = call(ctx_, args);
            if (!r) {
                failure = std::string(what) + " " + where + ": " + ctx_->errstr;
                return false;
            }
            if (r->type == REDIS_REPLY_ERROR) {
                failure = std::string(what) + " " + where + ": " + reply_text(r.get());
                return false;
            }
            return true;
        };
        // With a user, AUTH takes user and password ("AUTH u p"); without one, only the password
        // ("AUTH p").
        if (a.password) {
            std::vector<std::string> auth{"AUTH"};
            if (!a.user.empty()) auth.push_back(a.user);
            auth.push_back(*a.password);
            if (!step(auth, "Authentication failed on")) return false;
        }
        if (a.db != 0 && !step({"SELECT", std::to_string(a.db)}, "SELECT failed on")) return false;
        return step({"PING"}, "PING failed on");
    }

    // Guards ctx_, options_ and the connection-state fields.
    std::mutex mutex_;
    bool initialised_ = false;
    CacheOptions options_;
    redisContext* ctx_ = nullptr;
    bool off_ = false;  // switched off after a failed connection attempt
    // Time of the latest failed connection attempt, measured from the recheck interval.
    SteadyTime failed_at_{};
    // Time of the last command or successful PING on the current connection.
    SteadyTime last_used_{};
    std::atomic<long long> hits_{0};
    std::atomic<long long> misses_{0};
    std::atomic<long long> errors_{0};
    std::atomic<long long> writes_{0};
};

// Created on first call and never deleted. Every free function shares this one instance and its
// connection.
RedisCache& process_cache() {
    static RedisCache* cache = new RedisCache();  // used until the very end of the process
    return *cache;
}

// Gives 0 for an unavailable, failed or non-integer reply, so callers cannot tell "nothing
// deleted" from "not reached".
long long integer_reply(const Result& r) {
    if (r.status != Status::Ok || r.reply->type != REDIS_REPLY_INTEGER) return 0;
    return static_cast<long long>(r.reply->integer);
}

}  // namespace

// Any REDIS_ENABLED value other than "false", in any case, enables the cache, including the
// default "auto". The time-outs keep their defaults.
CacheOptions options_from_environment() {
    CacheOptions o;
    o.url = core::env_or("REDIS_URL", "redis://localhost:6379/0");
    o.enabled = lower(core::env_or("REDIS_ENABLED", "auto")) != "false";
    return o;
}

void configure(CacheOptions options) {
    process_cache().configure(std::move(options));
}

Json cache_get(std::string_view key) {
    auto& cache = process_cache();
    Result r = cache.run({"GET", std::string(key)});
    // When the command did not succeed, nothing counts as a miss. run() already counted a failure
    // as an error.
    if (r.status != Status::Ok) return nullptr;
    // A missing key is the only case counted as a miss.
    if (r.reply->type == REDIS_REPLY_NIL) {
        cache.count_miss();
        return nullptr;
    }
    // A stored value that is not JSON counts as an error, not as a miss. A stored JSON null is a
    // hit that still returns null.
    auto value = core::parse_tolerant(reply_text(r.reply.get()));
    if (!value) {
        cache.count_error();
        logger()->debug("Redis GET {}: valeur non JSON", key);
        return nullptr;
    }
    cache.count_hit();
    return std::move(*value);
}

bool cache_set(std::string_view key, const Json& value, std::optional<double> ttl_s) {
    std::vector<std::string> args{"SET", std::string(key), core::dump_safe(value)};
    if (ttl_s) {
        const double ttl = *ttl_s;
        // A whole number of at least 1 uses EX seconds: 10.0 gives "EX 10".
        if (ttl >= 1 && ttl == std::floor(ttl) && ttl < 1e15) {
            args.insert(args.end(), {"EX", std::to_string(static_cast<long long>(ttl))});
        } else {
            // Redis refuses a lifetime of 0 ms: that write fails as an error.
            const double ms = std::isfinite(ttl) ? std::round(ttl * 1000.0) : 0.0;
            args.insert(args.end(),
                        {"PX", std::to_string(static_cast<long long>(std::clamp(ms, -1.0, 1e15)))});
        }
    }
    auto& cache = process_cache();
    Result r = cache.run(args);
    // A write is counted only after the server accepts the SET.
    if (r.status != Status::Ok) return false;
    cache.count_write();
    return true;
}

// An empty list returns 0 without contacting Redis. All keys go in one DEL, and the count is how
// many of them existed.
long long cache_delete(const std::vector<std::string>& keys) {
    if (keys.empty()) return 0;
    std::vector<std::string> args{"DEL"};
    args.insert(args.end(), keys.begin(), keys.end());
    return integer_reply(process_cache().run(args));
}

long long cache_delete(std::string_view key) {
    return cache_delete(std::vector<std::string>{std::string(key)});
}

// Walks the keyspace with SCAN from cursor "0" until the server returns "0", deleting each batch
// as it arrives. A failure stops the walk and returns the count so far.
long long cache_invalidate_prefix(std::string_view prefix) {
    auto& cache = process_cache();
    const std::string pattern = glob_escape(prefix) + "*";
    std::string cursor = "0";
    long long deleted = 0;
    do {
        // Each run() takes and releases the mutex, so the nested cache_delete below does not
        // deadlock.
        Result r = cache.run({"SCAN", cursor, "MATCH", pattern, "COUNT", kScanBatch});
        if (r.status != Status::Ok) break;
        const redisReply* reply = r.reply.get();
        // A reply that is not the two-element [cursor, keys] array counts as an error and ends the
        // walk.
        if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2) {
            cache.count_error();
            break;
        }
        cursor = reply_text(reply->element[0]);
        const redisReply* batch = reply->element[1];
        std::vector<std::string> keys;
        for (std::size_t i = 0; batch && i < batch->elements; ++i)
            keys.push_back(reply_text(batch->element[i]));
        // SCAN may return a key more than once. DEL of an already-deleted key adds 0, so the total
        // is not inflated.
        if (!keys.empty()) deleted += cache_delete(keys);
    } while (cursor != "0" && !cursor.empty());
    return deleted;
}

// True when the server accepted the PUBLISH, whatever the number of subscribers.
bool publish_event(std::string_view channel, const Json& payload) {
    Result r = process_cache().run({"PUBLISH", std::string(channel), core::dump_safe(payload)});
    return r.status == Status::Ok;
}

bool is_available() {
    return process_cache().available();
}

Json get_stats() {
    return process_cache().stats();
}

std::string masked_url(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::string(url);
    const std::size_t start = sep + 3;
    // When there is no path, find gives npos and min turns it into the URL length.
    const std::size_t end = std::min(url.find('/', start), url.size());
    const std::string_view authority = url.substr(start, end - start);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    const auto colon = authority.find(':');
    if (colon == std::string_view::npos || colon > at) return std::string(url);
    std::string out(url.substr(0, start + colon + 1));
    out += "***";
    out += url.substr(start + at);
    return out;
}

// Writes test:hello with a 10 s lifetime, reads it back, deletes it and prints the counters. It
// returns 1 only when Redis is unreachable or the write fails.
int cache_cli(std::ostream& out) {
    if (!is_available()) {
        out << "Redis indisponible. Vérifie REDIS_URL ou démarre un serveur local.\n";
        return 1;
    }
    out << "Redis OK: " << process_cache().url() << "\n";
    if (!cache_set("test:hello", Json{{"hello", "world"}}, 10.0)) {
        out << "write KO\n";
        return 1;
    }
    out << "write OK\n";
    out << "read: " << core::dump_safe(cache_get("test:hello")) << "\n";
    cache_delete("test:hello");
    out << core::dump_safe(get_stats(), 2) << "\n";
    return 0;
}

}  // namespace orvane::cache
