/*
 * Implements the Binance spot REST client: it builds percent-encoded queries, signs them with
 * HMAC-SHA256 using a learnt server-time offset, and sends them through the process HTTP client,
 * turning each answer or transport failure into a BinanceError of a given kind. Public reads go
 * straight through Impl::call, while signed reads and orders go through Impl::signed_call, which
 * learns the offset first and re-sends once after a -1021 refusal. The Impl mutex guards the
 * shared state: the offset, the rate-limit hold deadline and the per-symbol filter cache. An order
 * whose outcome is unknown is not sent again; it is resolved by looking it up under its client id
 * until its recvWindow plus a margin has passed on the server clock. Exact-decimal helpers round
 * prices and quantities to ticks and steps in 128-bit integers.
 */
#include "market/binance_rest.hpp"

#include <algorithm>

#include <atomic>
#include <climits>
#include <cmath>
#include <functional>

#include "core/crypto.hpp"
#include "core/logging.hpp"
#include "core/numbers.hpp"
#include "core/settings.hpp"
#include "net/http_client.hpp"
#include "security/keystore.hpp"

namespace orvane::market {

namespace {

using Kind = BinanceError::Kind;
using Clock = std::chrono::steady_clock;

// exchangeInfo is re-read at least this often, so a filter change on the
// exchange reaches a long-running client.
constexpr auto kFiltersLifetime = std::chrono::hours(1);

// The RFC 3986 unreserved set: every other byte is escaped, so the text that is signed is byte for
// byte the text that is sent.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. Each escaped byte
// becomes %XY in uppercase hex: a space gives "%20" and ':' gives "%3A".
std::string percent_encode(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (unreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0f]);
        }
    }
    return out;
}

// Keeps the pairs in the given order, because the signature covers this exact text. An empty
// Params gives an empty string, which call() treats as "no query".
std::string encode(const BinanceRest::Params& params) {
    std::string out;
    for (const auto& [k, v] : params) {
        if (!out.empty()) out += '&';
        out += percent_encode(k) + '=' + percent_encode(v);
    }
    return out;
}

// The text a caller may see of a body that is not Binance's error JSON.
std::string snippet(const std::string& body) {
    // Cut to 200 bytes, with line breaks and tabs turned into spaces, so the text stays on one
    // line of an error message or log.
    std::string s = body.substr(0, 200);
    for (auto& c : s)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    return s;
}

// Milliseconds since the clock's epoch; for system_clock this is the Unix epoch that Binance time
// stamps use.
std::int64_t millis(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// ---- exact decimals ----

using Wide = __int128;

// Has no overflow check; multiples() keeps n at 20 or below by refusing larger scale gaps.
Wide pow10(int n) {
    Wide p = 1;
    while (n-- > 0)
        p *= 10;
    return p;
}

// The shortest text that reads back to `x`, as an exact decimal: the value
// the caller meant, not the binary one (0.12345 stays 12345e-5).
std::optional<std::pair<long long, int>> exact(double x) {
    // Goes through the shortest round-trip text, so the double 0.1 becomes units 1 at scale 1
    // rather than its binary expansion. Gives nullopt when that text does not parse.
    return core::parse_decimal(core::plain_decimal(x));
}

// Narrows back to long long, and refuses a result that no longer fits rather than letting it wrap.
std::optional<Decimal> decimal_of(Wide units, int scale) {
    if (units > LLONG_MAX || units < LLONG_MIN) return std::nullopt;
    return Decimal{static_cast<long long>(units), scale};
}

enum class Rounding { HalfAwayFromZero, Floor };

// Whole multiples of `unit` in the non-negative `value`, rounded as asked.
std::optional<Wide> multiples(std::pair<long long, int> value, const Decimal& unit, Rounding r) {
    auto [vu, vs] = value;
    // A zero or negative unit has no whole multiples.
    if (unit.units <= 0) return std::nullopt;
    // Far below one unit: 17 significant digits cannot reach it.
    if (vs - unit.scale > 20) return Wide{0};
    // A value whose scale is more than 20 below the unit's would need a factor beyond 10^20, so it
    // is refused.
    if (unit.scale - vs > 20) return std::nullopt;
    const int s = std::max(vs, unit.scale);
    const Wide n = Wide{vu} * pow10(s - vs);
    const Wide d = Wide{unit.units} * pow10(s - unit.scale);
    Wide q = n / d;
    // The value is non-negative, so rounding up is rounding away from zero. Example: 0.125 with
    // unit 0.01 gives n = 125, d = 10 and q = 12. The remainder 5 doubled is 10, which reaches d,
    // so q becomes 13.
    if (r == Rounding::HalfAwayFromZero && 2 * (n % d) >= d) ++q;
    return q;
}

Decimal usable_unit(Decimal unit) {
    // A zero tick or step means "no rule"; Binance never takes more than 8
    // decimals.
    if (unit.units <= 0) return Decimal{1, 8};
    return unit;
}

}  // namespace

// ------------------------------------------------------------------- Decimal

double Decimal::to_double() const {
    // Goes through the decimal text, so the double is the one nearest the written decimal. Text
    // that does not parse gives 0.0.
    return core::parse_number(text()).value_or(0.0);
}

std::string Decimal::text() const {
    return core::plain_decimal(units, scale);
}

std::optional<Decimal> SymbolFilters::price_to_tick(double price) const {
    // Example: 27123.456 with tick 0.01 gives value (27123456, 3) and 2712345 ticks plus a
    // remainder of 6. That rounds up to 2712346, returned as Decimal{2712346, 2}, which reads
    // 27123.46.
    if (!std::isfinite(price) || price <= 0) return std::nullopt;
    auto value = exact(price);
    if (!value) return std::nullopt;
    const Decimal tick = usable_unit(tick_size);
    auto ticks = multiples(*value, tick, Rounding::HalfAwayFromZero);
    // A price that rounds to zero ticks is refused rather than sent as 0; for example, 0.004 with
    // tick 0.01 rounds to zero ticks.
    if (!ticks || *ticks <= 0) return std::nullopt;
    return decimal_of(*ticks * tick.units, tick.scale);
}

std::optional<Decimal> SymbolFilters::floor_to_step(double quantity) const {
    // Flooring means the result never exceeds the input. Example: 1.23456 with step 0.001 gives n
    // = 123456 and d = 100, so 1234 steps, returned as Decimal{1234, 3}.
    if (!std::isfinite(quantity) || quantity < 0) return std::nullopt;
    // Zero short-circuits to Decimal{0, 0}. Unlike for a price, zero is a valid result for a
    // quantity.
    if (quantity == 0) return Decimal{0, 0};
    auto value = exact(quantity);
    if (!value) return std::nullopt;
    const Decimal step = usable_unit(step_size);
    auto steps = multiples(*value, step, Rounding::Floor);
    if (!steps) return std::nullopt;
    return decimal_of(*steps * step.units, step.scale);
}

// --------------------------------------------------------------- environment

BinanceRestOptions binance_options_from_environment(bool testnet) {
    BinanceRestOptions o;
    o.testnet = testnet;
    auto cred = [](std::string_view name) { return security::get_credential(name).value_or(""); };
    // Test network: the base URL comes from the environment, falls back to the public test server,
    // and passes check_base_url before the test-network pair is read.
    if (testnet) {
        o.base_url = core::env_or("BINANCE_TESTNET_API_URL", "https://testnet.binance.vision");
        core::check_base_url("BINANCE_TESTNET_API_URL", o.base_url);
        o.api_key = cred("BINANCE_TESTNET_API_KEY");
        o.api_secret = cred("BINANCE_TESTNET_SECRET");
    } else {
        // Live: the base URL comes from settings, and the keys are filled from the main pair
        // below.
        o.base_url = core::settings().binance_api_url;
    }
    // The main pair serves the test network only when the user declared it a
    // test-network pair (BINANCE_TESTNET=true); otherwise it is the live
    // account's, and live keys are never sent to another server.
    std::string flag = core::env_or("BINANCE_TESTNET", "false");
    // Lowercased, so "TRUE" and "True" count as "true" too.
    std::transform(flag.begin(), flag.end(), flag.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const bool main_pair_is_testnet = flag == "true";
    // A live client always takes the main pair. A test client takes it only when its own pair is
    // incomplete and the flag is set; in that case both the key and the secret are replaced.
    if ((o.api_key.empty() || o.api_secret.empty()) && (!testnet || main_pair_is_testnet)) {
        o.api_key = cred("BINANCE_API_KEY");
        o.api_secret = cred("BINANCE_SECRET");
    }
    // Trailing slashes are dropped, so paths that begin with '/' join without producing "//".
    while (o.base_url.ends_with('/'))
        o.base_url.pop_back();
    return o;
}

// ---------------------------------------------------------------- BinanceRest

struct BinanceRest::Impl {
    // Refers to BinanceRest::options_, which is declared before impl_ and so is built first and
    // destroyed last.
    const BinanceRestOptions& options;
    std::mutex mutex;
    std::optional<std::int64_t> offset_ms;  // server time - local time
    // Steady-clock deadline of the current rate-limit hold; empty when there is no hold.
    std::optional<Clock::time_point> hold_until;
    // Symbol mapped to its parsed filters and the steady-clock time they were read, which
    // filters() compares against kFiltersLifetime.
    std::map<std::string, std::pair<SymbolFilters, Clock::time_point>> filters;

    explicit Impl(const BinanceRestOptions& o) : options(o) {}

    core::Clock& clock() const {
        // An injected clock, used for time stamps, holds and lookup pauses, lets tests drive time;
        // a null one means the real clock.
        return options.clock != nullptr ? *options.clock : core::real_clock();
    }

    // Under a rate-limit hold nothing is sent at all.
    void check_hold() {
        std::lock_guard lock(mutex);
        if (!hold_until) return;
        const auto now = clock().steady_now();
        // A hold that has expired is cleared on the first check after its deadline.
        if (now >= *hold_until) {
            hold_until.reset();
            return;
        }
        // The seconds left are rounded up, so 1.2 s left reads as "2 s". The error carries status
        // 0 and code -1003: it matches the answered -1003 case by code, while the status shows
        // nothing was sent.
        const auto left = std::chrono::ceil<std::chrono::seconds>(*hold_until - now).count();
        throw BinanceError(
            Kind::RateLimited, 0, -1003,
            "Binance rate limit: requests held for another " + std::to_string(left) + " s");
    }

    void hold(const net::HttpResponse& res) {
        // A Retry-After that is missing, negative or unreadable falls back to default_hold. A
        // fractional value is rounded up, so "2.5" holds for 3 s.
        std::chrono::seconds wait = options.default_hold;
        if (auto ra = res.header("retry-after")) {
            if (auto n = core::parse_number(*ra); n && std::isfinite(*n) && *n >= 0)
                wait = std::chrono::seconds(static_cast<long long>(std::ceil(*n)));
        }
        std::lock_guard lock(mutex);
        auto until = clock().steady_now() + wait;
        // Keeps the later deadline, so a short Retry-After never shortens a hold already in place.
        if (!hold_until || until > *hold_until) hold_until = until;
        core::get_logger("xlm.binance")
            ->warn("Binance rate limit (HTTP {}): requests held for {} s", res.status,
                   wait.count());
    }

    // One HTTP exchange and its reading. Orders go out on a fresh connection
    // with their own time-out.
    Json call(const std::string& method, const std::string& path, const std::string& query,
              const std::string& body, bool with_key, bool order) {
        // Runs before the request is built, so nothing leaves while a hold is active.
        check_hold();
        net::HttpRequest req;
        req.method = method;
        req.url = options.base_url + path + (query.empty() ? "" : "?" + query);
        if (with_key) req.headers.emplace_back("X-MBX-APIKEY", options.api_key);
        if (!body.empty()) {
            req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
            req.body = body;
        }
        req.connect_timeout = options.connect_timeout;
        // Orders get order_timeout and a fresh connection; reads get read_timeout and may reuse a
        // connection.
        req.total_timeout = order ? options.order_timeout : options.read_timeout;
        req.fresh_connection = order;
        req.ca_file = options.ca_file;

        const auto res = net::http_client().perform(req);
        // NotSent means the request never left, so it cannot have acted. Unknown means it may have
        // been carried out.
        if (res.outcome == net::HttpResponse::Outcome::NotSent)
            throw BinanceError(Kind::NotSent, 0, 0, "Binance request not sent: " + res.error);
        if (res.outcome == net::HttpResponse::Outcome::Unknown)
            throw BinanceError(Kind::Unknown, res.status, 0,
                               "Binance request without answer: " + res.error);

        std::optional<Json> parsed;
        try {
            // A parse failure is swallowed: parsed stays empty and the body is then handled as
            // text.
            parsed = Json::parse(res.body);
        } catch (const std::exception&) {
        }
        if (res.ok()) {
            // A 2xx answer must be JSON. Otherwise the error is BadAnswer, which order placement
            // treats like Unknown.
            if (!parsed)
                throw BinanceError(Kind::BadAnswer, res.status, 0,
                                   "Binance answer is not JSON: " + snippet(res.body));
            return std::move(*parsed);
        }

        // An error answer takes its code and msg from Binance's {"code","msg"} object when
        // present. Otherwise the code is 0 and the message is the body snippet.
        int code = 0;
        std::string msg = snippet(res.body);
        if (parsed && parsed->is_object()) {
            if (auto it = parsed->find("code"); it != parsed->end() && it->is_number_integer())
                code = it->get<int>();
            if (auto it = parsed->find("msg"); it != parsed->end() && it->is_string())
                msg = it->get<std::string>();
        }
        const std::string what = "Binance API error " + std::to_string(res.status) + " " +
                                 std::to_string(code) + ": " + msg;
        if (res.status == 429 || res.status == 418 || code == -1003) {
            // The hold is set before throwing, so later calls from any thread fail at once in
            // check_hold.
            hold(res);
            throw BinanceError(Kind::RateLimited, res.status, code, what);
        }
        // 5xx, -1006 and -1007: Binance may have acted on it.
        const bool unknown = res.status >= 500 || code == -1006 || code == -1007;
        // Any other error answer, such as a 4xx with a business code, is Rejected: Binance did
        // nothing.
        throw BinanceError(unknown ? Kind::Unknown : Kind::Rejected, res.status, code, what);
    }

    void learn_time() {
        const auto before = millis(clock().now());
        auto answer = call("GET", "/api/v3/time", "", "", false, false);
        const auto after = millis(clock().now());
        if (!answer.is_object() || !answer.contains("serverTime") ||
            !answer["serverTime"].is_number_integer())
            throw BinanceError(Kind::BadAnswer, 200, 0, "Binance server time answer unreadable");
        const auto server = answer["serverTime"].get<std::int64_t>();
        std::lock_guard lock(mutex);
        // The offset is server time minus the midpoint of the local readings before and after the
        // call. Example: before 1000, after 1200 and server 5150 give an offset of 4050. The lock
        // is held only for the write, not during the call.
        offset_ms = server - (before + after) / 2;
    }

    // Server time could not be learnt: the signed request itself never left.
    void learn_time_or_not_sent() {
        try {
            learn_time();
        } catch (const BinanceError& e) {
            // A rate limit keeps its own kind, so the hold is reported as such rather than as
            // NotSent.
            if (e.kind() == Kind::RateLimited) throw;
            throw BinanceError(Kind::NotSent, e.http_status(), e.code(),
                               std::string("Binance server time unavailable: ") + e.what());
        }
    }

    Json signed_call(const std::string& method, const std::string& path,
                     const BinanceRest::Params& params, bool order) {
        // Checked before any network use, so missing keys never cost a request.
        if (options.api_key.empty() || options.api_secret.empty())
            throw BinanceError(Kind::NoCredentials, 0, 0,
                               "Binance API key and secret are not configured");
        bool known;
        {
            std::lock_guard lock(mutex);
            known = offset_ms.has_value();
        }
        if (!known) learn_time_or_not_sent();

        // Sends at most twice: attempt 0, and attempt 1 only after a -1021 refusal and a fresh
        // offset.
        for (int attempt = 0;; ++attempt) {
            std::int64_t offset;
            {
                std::lock_guard lock(mutex);
                offset = offset_ms.value_or(0);
            }
            auto all = params;
            // timestamp and recvWindow come after the caller's parameters and are rebuilt on each
            // attempt, so a re-send carries a new time stamp.
            all.emplace_back("timestamp", std::to_string(millis(clock().now()) + offset));
            all.emplace_back("recvWindow", std::to_string(options.recv_window_ms));
            const auto text = encode(all);
            const auto signed_text =
                text + "&signature=" + core::hmac_sha256_hex(options.api_secret, text);
            // POST and PUT carry the signed text as a form body; other methods carry it in the
            // query string.
            const bool in_body = method == "POST" || method == "PUT";
            try {
                return call(method, path, in_body ? "" : signed_text, in_body ? signed_text : "",
                            true, order);
            } catch (const BinanceError& e) {
                // -1021 is refused before anything is done: re-sending is safe.
                if (e.code() != -1021 || attempt > 0) throw;
                core::get_logger("xlm.binance")
                    ->warn("Binance refused the request time (-1021): re-learning server time");
            }
            // After -1021 the offset is re-learnt, and the loop then signs and sends again.
            learn_time_or_not_sent();
        }
    }

    std::int64_t server_now_ms() {
        std::lock_guard lock(mutex);
        // Before any offset is learnt this is simply local time.
        return millis(clock().now()) + offset_ms.value_or(0);
    }

    bool settled(std::int64_t sent_server_ms) {
        // Example: sent at 10000 with recv_window_ms 5000 and a 5000 ms margin is settled once
        // server time reaches 20000.
        return server_now_ms() >= sent_server_ms + options.recv_window_ms +
                                      options.unknown_outcome_margin.count();
    }

    // The outcome of an order is unknown: ask Binance whether it exists
    // under its client id. Never sends the order again. A lookup that finds
    // nothing right after the failure proves nothing (Binance may not show
    // the order yet): the lookups go on, spaced, until the request could no
    // longer be carried out; only then is "does not exist" believed.
    Json resolve(const std::function<Json()>& lookup, const BinanceError& original,
                 const std::string& what) {
        auto log = core::get_logger("xlm.binance");
        log->warn("{} outcome unknown ({}): looking it up", what, original.what());
        // Taken after the failure, so never earlier than the request's own
        // time stamp: the wait errs long, never short.
        const std::int64_t sent = server_now_ms();
        std::string last_failure;
        // At least one failed lookup ends the search, even when lookup_attempts is zero or
        // negative.
        const int attempts = std::max(1, options.lookup_attempts);
        int failures = 0;
        // Waiting for the order to show up is spaced at least this much, even
        // when failed lookups are retried at once.
        const auto settle_pause = std::max<std::chrono::milliseconds>(
            options.lookup_pause, std::chrono::milliseconds(250));
        for (;;) {
            bool waiting = false;
            try {
                auto found = lookup();
                log->info("{} found on Binance after an unknown outcome", what);
                return found;
            } catch (const BinanceError& e) {
                // A -2013 answer does not count toward failures, so not-found lookups are bounded
                // by time, not by attempts. With the defaults that is a 10 s window at 500 ms
                // spacing, about 20 lookups.
                if (e.code() == -2013) {
                    if (settled(sent))
                        throw BinanceError(Kind::Rejected, e.http_status(), e.code(),
                                           what + " was not placed (" + original.what() + ")");
                    last_failure = "not visible yet";
                    waiting = true;
                } else {
                    last_failure = e.what();
                    // Other lookup errors, such as timeouts or rate limits, count toward the
                    // attempts; once the attempts are spent the loop ends.
                    if (++failures >= attempts) break;
                }
            }
            clock().block_for(waiting ? settle_pause : options.lookup_pause);
        }
        // Keeps the original failure's status and code, and joins its text with the last lookup
        // failure.
        throw BinanceError(Kind::Unknown, original.http_status(), original.code(),
                           what + " outcome unknown: " + original.what() +
                               "; lookup failed: " + last_failure +
                               " (issue inconnue: NE PAS RENVOYER l'ordre, verifier d'abord les "
                               "ordres ouverts)");
    }
};

BinanceRest::BinanceRest(BinanceRestOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>(options_)) {
    // Trimmed again here because a client may be built from options that did not come from
    // binance_options_from_environment.
    while (options_.base_url.ends_with('/'))
        options_.base_url.pop_back();
}

BinanceRest::~BinanceRest() = default;

std::int64_t BinanceRest::server_now_ms() const {
    return impl_->server_now_ms();
}

bool BinanceRest::placement_settled(std::int64_t sent_server_ms) const {
    return impl_->settled(sent_server_ms);
}

bool BinanceRest::has_credentials() const {
    return !options_.api_key.empty() && !options_.api_secret.empty();
}

Json BinanceRest::get_public(const std::string& path, const Params& params) {
    // No key header; uses the read timeout and no unknown-outcome lookup.
    return impl_->call("GET", path, encode(params), "", false, false);
}

Json BinanceRest::send_signed(const std::string& method, const std::string& path, Params params) {
    // Not an order, so it uses the read timeout and a reusable connection, and an unknown outcome
    // is thrown as it is.
    return impl_->signed_call(method, path, params, false);
}

Json BinanceRest::ticker_price(const std::string& symbol) {
    return get_public("/api/v3/ticker/price", {{"symbol", symbol}});
}

Json BinanceRest::ticker_24h(const std::string& symbol) {
    return get_public("/api/v3/ticker/24hr", {{"symbol", symbol}});
}

Json BinanceRest::klines(const std::string& symbol, const std::string& interval, int limit,
                         std::optional<std::int64_t> start_ms, std::optional<std::int64_t> end_ms) {
    // startTime and endTime are appended only when given, so without them Binance returns the
    // latest `limit` candles.
    Params params{{"symbol", symbol}, {"interval", interval}, {"limit", std::to_string(limit)}};
    if (start_ms) params.emplace_back("startTime", std::to_string(*start_ms));
    if (end_ms) params.emplace_back("endTime", std::to_string(*end_ms));
    return get_public("/api/v3/klines", params);
}

Json BinanceRest::trades(const std::string& symbol, int limit) {
    return get_public("/api/v3/trades", {{"symbol", symbol}, {"limit", std::to_string(limit)}});
}

Json BinanceRest::depth(const std::string& symbol, int limit) {
    return get_public("/api/v3/depth", {{"symbol", symbol}, {"limit", std::to_string(limit)}});
}

std::int64_t BinanceRest::server_time_ms() {
    // Asks the server each time and leaves the signing offset untouched.
    auto answer = get_public("/api/v3/time", {});
    if (!answer.is_object() || !answer.contains("serverTime") ||
        !answer["serverTime"].is_number_integer())
        throw BinanceError(Kind::BadAnswer, 200, 0, "Binance server time answer unreadable");
    return answer["serverTime"].get<std::int64_t>();
}

SymbolFilters BinanceRest::filters(const std::string& symbol) {
    {
        std::lock_guard lock(impl_->mutex);
        auto it = impl_->filters.find(symbol);
        // A cached entry younger than kFiltersLifetime is returned without a request.
        if (it != impl_->filters.end() &&
            impl_->clock().steady_now() - it->second.second < kFiltersLifetime)
            return it->second.first;
    }
    // The lock is released during the fetch, so two threads may fetch the same symbol; the later
    // store wins.
    auto info = get_public("/api/v3/exchangeInfo", {{"symbol", symbol}});
    const Json* entry = nullptr;
    if (info.is_object() && info.contains("symbols") && info["symbols"].is_array())
        for (const auto& s : info["symbols"])
            if (s.is_object() && s.value("symbol", "") == symbol) entry = &s;
    if (entry == nullptr)
        throw BinanceError(Kind::BadAnswer, 200, 0,
                           "Binance exchangeInfo has no entry for " + symbol);

    auto bad = [&](const std::string& what) {
        return BinanceError(Kind::BadAnswer, 200, 0,
                            "Binance exchangeInfo of " + symbol + ": unreadable " + what);
    };
    // Each field used must be a non-negative decimal string; one bad field fails the whole read
    // with BadAnswer.
    auto dec = [&](const Json& filter, const char* key) {
        if (!filter.contains(key) || !filter[key].is_string()) throw bad(key);
        auto d = core::parse_decimal(filter[key].get<std::string>());
        if (!d || d->first < 0) throw bad(key);
        return Decimal{d->first, d->second};
    };
    // A filter absent from the answer leaves the SymbolFilters defaults in place.
    SymbolFilters f;
    f.symbol = symbol;
    f.base_asset = entry->value("baseAsset", "");
    f.quote_asset = entry->value("quoteAsset", "");
    if (entry->contains("filters") && (*entry)["filters"].is_array()) {
        for (const auto& filter : (*entry)["filters"]) {
            if (!filter.is_object()) continue;
            const auto type = filter.value("filterType", "");
            if (type == "PRICE_FILTER") {
                f.tick_size = dec(filter, "tickSize");
                f.min_price = dec(filter, "minPrice");
            } else if (type == "LOT_SIZE") {
                f.step_size = dec(filter, "stepSize");
                f.min_qty = dec(filter, "minQty");
            } else if (type == "NOTIONAL" || type == "MIN_NOTIONAL") {
                f.min_notional = dec(filter, "minNotional");
            }
        }
    }
    std::lock_guard lock(impl_->mutex);
    // Stored with a fresh time stamp, so the hour counts from this read.
    impl_->filters[symbol] = {f, impl_->clock().steady_now()};
    return f;
}

Json BinanceRest::account() {
    return send_signed("GET", "/api/v3/account", {});
}

Json BinanceRest::trade_fee(const std::string& symbol) {
    return send_signed("GET", "/sapi/v1/asset/tradeFee", {{"symbol", symbol}});
}

std::string BinanceRest::new_client_order_id() {
    static constexpr char digits[] =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    static std::atomic<std::uint64_t> counter{0};
    // Writes n in base 62, right-aligned and zero-padded to `width` characters. A value needing
    // more digits keeps only its low ones.
    auto put = [&](std::string& out, std::uint64_t n, int width) {
        std::string part(static_cast<std::size_t>(width), '0');
        for (int i = width; i-- > 0 && n > 0; n /= 62)
            part[static_cast<std::size_t>(i)] = digits[n % 62];
        out += part;
    };
    // Time and a process counter make it unique here; the random tail keeps
    // two processes (or a restarted one) apart.
    std::string id = "orv";
    put(id, static_cast<std::uint64_t>(millis(std::chrono::system_clock::now())), 7);
    // Wraps at 62^5, so the counter always fits five digits.
    put(id, counter.fetch_add(1) % 916'132'832ull, 5);  // 62^5
    for (unsigned char b : core::random_bytes(17))
        id += digits[b % 62];
    return id;
}

Json BinanceRest::query_order(const std::string& symbol, const std::string& client_order_id) {
    return send_signed("GET", "/api/v3/order",
                       {{"symbol", symbol}, {"origClientOrderId", client_order_id}});
}

Json BinanceRest::query_order_list(const std::string& list_client_order_id) {
    return send_signed("GET", "/api/v3/orderList", {{"origClientOrderId", list_client_order_id}});
}

namespace {

void refuse_before_sending(const std::string& why) {
    // Status 0 and code 0 with kind Rejected: nothing was sent.
    throw BinanceError(Kind::Rejected, 0, 0, "Binance order refused before sending: " + why);
}

}  // namespace

Json BinanceRest::new_limit_order(const LimitOrderRequest& order) {
    if (order.symbol.empty()) refuse_before_sending("no symbol");
    if (order.side != "BUY" && order.side != "SELL") refuse_before_sending("side " + order.side);
    if (order.quantity.units <= 0) refuse_before_sending("quantity " + order.quantity.text());
    if (order.price.units <= 0) refuse_before_sending("price " + order.price.text());
    // The id is fixed before sending, so the lookup after an unknown outcome asks for the same id.
    const std::string cid =
        order.client_order_id.empty() ? new_client_order_id() : order.client_order_id;
    const Params params = {{"symbol", order.symbol},
                           {"side", order.side},
                           {"type", "LIMIT"},
                           {"timeInForce", "GTC"},
                           {"quantity", order.quantity.text()},
                           {"price", order.price.text()},
                           {"newClientOrderId", cid},
                           {"newOrderRespType", "FULL"}};
    // The error is kept outside the handler, so resolve() and its lookups run after the catch
    // block has ended.
    std::optional<BinanceError> unknown;
    try {
        return impl_->signed_call("POST", "/api/v3/order", params, true);
    } catch (const BinanceError& e) {
        // Only Unknown and BadAnswer may have placed the order. Rejected, RateLimited, NotSent and
        // NoCredentials reach the caller as they are.
        if (e.kind() != Kind::Unknown && e.kind() != Kind::BadAnswer) throw;
        unknown = e;
    }
    // The lambda captures by reference and resolve() calls it only before returning, so order and
    // cid are still alive when it runs.
    return impl_->resolve([&] { return query_order(order.symbol, cid); }, *unknown,
                          "Binance order " + cid);
}

Json BinanceRest::new_oco_sell(const OcoSellRequest& order) {
    if (order.symbol.empty()) refuse_before_sending("no symbol");
    if (order.quantity.units <= 0) refuse_before_sending("quantity " + order.quantity.text());
    // All three prices must be positive: the take-profit limit, the stop trigger and the stop
    // limit.
    for (const auto* p : {&order.price, &order.stop_price, &order.stop_limit_price})
        if (p->units <= 0) refuse_before_sending("price " + p->text());
    const std::string cid =
        order.list_client_order_id.empty() ? new_client_order_id() : order.list_client_order_id;
    const Params params = {{"symbol", order.symbol},
                           {"side", "SELL"},
                           {"quantity", order.quantity.text()},
                           {"price", order.price.text()},
                           {"stopPrice", order.stop_price.text()},
                           {"stopLimitPrice", order.stop_limit_price.text()},
                           {"stopLimitTimeInForce", "GTC"},
                           {"listClientOrderId", cid},
                           {"newOrderRespType", "FULL"}};
    std::optional<BinanceError> unknown;
    try {
        return impl_->signed_call("POST", "/api/v3/order/oco", params, true);
    } catch (const BinanceError& e) {
        if (e.kind() != Kind::Unknown && e.kind() != Kind::BadAnswer) throw;
        unknown = e;
    }
    // An OCO is looked up as an order list under its list client id, not as a single order.
    return impl_->resolve([&] { return query_order_list(cid); }, *unknown,
                          "Binance order list " + cid);
}

}  // namespace orvane::market
