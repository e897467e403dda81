// The shared Redis cache of every market-data path. A missing or failing
// Redis only means that nothing is cached: no operation here ever throws.
//
// Connection policy: REDIS_ENABLED "false" (any case) means never connect.
// Otherwise connect on first use (1 s connect and read time-outs) and PING;
// a failed attempt switches the cache off for 60 s, logged once per outage.
// A failed command on an established connection counts in `errors`, is
// logged at debug level and answers the miss value; it does not switch the
// cache off (the connection is re-made on the next operation when hiredis
// reports it broken).
//
// The address is logged and reported with any password replaced by "***".
//
// Thread-safe: one connection shared under a lock; the counters are atomics.
#pragma once

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace orvane::cache {

using Json = core::Json;

struct CacheOptions {
    std::string url = "redis://localhost:6379/0";
    bool enabled = true;
    std::chrono::milliseconds connect_timeout{1000};
    std::chrono::milliseconds io_timeout{1000};
    std::chrono::seconds recheck_interval{60};
    std::chrono::seconds health_check_interval{30};
    core::Clock* clock = nullptr;  // null: the real clock
};

// From REDIS_URL and REDIS_ENABLED ("auto" by default).
CacheOptions options_from_environment();

// Replaces the process cache's options and drops its connection and
// counters (tests; start-up uses the environment on first use).
void configure(CacheOptions options);

// Decoded JSON value; null on miss, when unavailable or on error.
Json cache_get(std::string_view key);
// Lifetime in seconds; none means no expiry. True when written.
bool cache_set(std::string_view key, const Json& value,
               std::optional<double> ttl_s = std::nullopt);
// Number of keys deleted (0 when unavailable).
long long cache_delete(const std::vector<std::string>& keys);
long long cache_delete(std::string_view key);
// Every key beginning with `prefix`, found by SCAN in batches of 200.
long long cache_invalidate_prefix(std::string_view prefix);
// PUBLISH of the JSON text of `payload`.
bool publish_event(std::string_view channel, const Json& payload);
bool is_available();
// hits, misses, errors, writes, hit_rate, total_reads, available, url.
Json get_stats();

// The Redis address with its password masked ("redis://:***@host:6379/0").
std::string masked_url(std::string_view url);

// The self-test command line (orvane-cache).
int cache_cli(std::ostream& out);

}  // namespace orvane::cache
