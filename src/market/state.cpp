/*
 * Holds the live view of one market as fed by a websocket reader: the latest tick, closed and
 * in-progress candles per timeframe, the order book, the connection state and counters. Writers
 * and readers share one mutex inside Impl, while the connection state and the last tick time are
 * atomics, so quick checks such as is_safe_to_trade skip the lock. Coroutines wait in two ways:
 * wait_kline_close through a per-timeframe event set when a candle closes, and wait_tick by
 * polling a tick sequence number. A process-wide registry maps normalised exchange:symbol keys to
 * shared MarketState objects, created on first request.
 */
#include "market/state.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <shared_mutex>

#include "core/logging.hpp"
#include "core/numbers.hpp"
#include "core/time.hpp"

namespace orvane::market {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kTimeframeCount = kTimeframes.size();
// Upper bound on how long wait_tick sleeps between checks for a new tick.
constexpr std::chrono::milliseconds kTickPoll{100};

// Index into kTimeframes, or -1.
int timeframe_index(std::string_view tf) {
    for (std::size_t i = 0; i < kTimeframeCount; ++i)
        if (kTimeframes[i] == tf) return static_cast<int>(i);
    return -1;
}

// Both helpers cast through unsigned char because passing a negative char to std::tolower or
// std::toupper is undefined.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Non-positive and NaN seconds become zero; 0.25 becomes 250 ms.
core::Clock::Duration seconds_to_duration(double s) {
    if (!(s > 0)) return core::Clock::Duration::zero();
    return std::chrono::duration_cast<core::Clock::Duration>(std::chrono::duration<double>(s));
}

// The tick keeps all four keys, set to null, until the first update; get_tick tests price for null
// to spot that state.
Json empty_tick() {
    return Json{{"price", nullptr}, {"bid", nullptr}, {"ask", nullptr}, {"ts", nullptr}};
}

// Each level becomes a [price, qty] pair.
Json book_side(const std::vector<std::pair<double, double>>& side) {
    Json out = Json::array();
    for (const auto& [price, qty] : side)
        out.push_back(Json::array({price, qty}));
    return out;
}

}  // namespace

std::string_view to_text(WSState state) {
    switch (state) {
        case WSState::INIT:
            return "init";
        case WSState::CONNECTING:
            return "connecting";
        case WSState::LIVE:
            return "live";
        case WSState::DEGRADED:
            return "degraded";
        case WSState::DEAD:
            return "dead";
    }
    // Reached only for a value outside the enum's named cases.
    return "init";
}

bool is_timeframe(std::string_view tf) {
    return timeframe_index(tf) >= 0;
}

// Every field is guarded by mutex except state and last_tick, which are atomics read without the
// lock.
struct MarketState::Impl {
    explicit Impl(core::Clock& c) : clock(c) {}

    // Wall-clock seconds from the injected clock, so a test clock controls tick ages and
    // state-change times.
    double now_s() const { return core::epoch_seconds(clock.now()); }

    core::Clock& clock;
    mutable std::mutex mutex;

    Json tick = empty_tick();
    // Counts ticks so that wait_tick notices a new one even when it carries
    // the same time stamp as the previous.
    std::uint64_t tick_seq = 0;
    // Closed candles per timeframe, oldest at the front, trimmed to kHistory.
    std::array<std::deque<Json>, kTimeframeCount> closed;
    // The candle in progress per timeframe, reset to null when one closes.
    std::array<Json, kTimeframeCount> current{};
    std::vector<std::pair<double, double>> bids;
    std::vector<std::pair<double, double>> asks;
    // Null until the first order-book update.
    Json book_ts = nullptr;

    std::atomic<WSState> state{WSState::INIT};
    std::atomic<double> last_tick{0.0};
    // Guarded by mutex, unlike state.
    double last_state_change = 0.0;

    // Candle-close broadcast: each close ends one generation. The first
    // waiter of a generation creates its one-shot event, every waiter of
    // that generation holds it, and the close sets it and leaves the slot
    // empty for the next generation. A waiter that gives up only drops its
    // own reference, so it can never consume a close meant for the others;
    // StopEvent resumes each waiter on its own executor, whatever thread the
    // writer runs on.
    std::array<std::shared_ptr<core::StopEvent>, kTimeframeCount> close_events{};

    long long ticks_received = 0;
    long long klines_received = 0;
    long long depth_updates = 0;
    long long reconnects = 0;
};

// A null clock means the real clock. market_key_ joins exchange and symbol exactly as given,
// without the normalisation that parse_market applies.
MarketState::MarketState(std::string symbol, std::string exchange, core::Clock* clock)
    : symbol_(std::move(symbol)),
      exchange_(std::move(exchange)),
      market_key_(exchange_ + ":" + symbol_),
      impl_(std::make_unique<Impl>(clock ? *clock : core::real_clock())) {
    impl_->last_state_change = impl_->now_s();
}

MarketState::~MarketState() = default;

// ------------------------------------------------------------------ writers

void MarketState::update_tick(double price, double bid, double ask, std::optional<double> ts) {
    // A given ts overrides the clock, and the time is read before the lock is taken.
    const double t = ts ? *ts : impl_->now_s();
    std::lock_guard lock(impl_->mutex);
    // Ticks arrive tens of times a second: once the map exists its four
    // numbers are overwritten in place, without allocating under the lock.
    Json& tick = impl_->tick;
    if (tick.is_object() && tick.size() == 4) {
        auto it = tick.begin();
        *it++ = price;
        *it++ = bid;
        *it++ = ask;
        *it = t;
    } else {
        // The first tick, or a tick map of any other size, is rebuilt in full.
        tick = Json{{"price", price}, {"bid", bid}, {"ask", ask}, {"ts", t}};
    }
    // Stored atomically because is_safe_to_trade and last_tick_time read it without the mutex.
    impl_->last_tick.store(t);
    ++impl_->tick_seq;
    ++impl_->ticks_received;
}

// Unknown timeframes are dropped. An open candle only replaces current. A closed one is appended
// to the history, clears current and wakes every waiter of the current generation.
void MarketState::update_kline(std::string_view tf, Json kline, bool closed) {
    const int i = timeframe_index(tf);
    if (i < 0) return;
    std::shared_ptr<core::StopEvent> to_wake;
    {
        std::lock_guard lock(impl_->mutex);
        if (!closed) {
            impl_->current[i] = std::move(kline);
            return;
        }
        auto& history = impl_->closed[i];
        history.push_back(std::move(kline));
        // Example: with kHistory candles already held, the push makes one too many and the oldest
        // is dropped.
        while (history.size() > kHistory)
            history.pop_front();
        impl_->current[i] = nullptr;
        ++impl_->klines_received;
        to_wake = std::move(impl_->close_events[i]);
        impl_->close_events[i].reset();
    }
    // Outside the lock: waking posts to the waiters' loops.
    if (to_wake) to_wake->set();
}

// Both sides are replaced wholesale, with no merging of partial updates.
void MarketState::update_orderbook(std::vector<std::pair<double, double>> bids,
                                   std::vector<std::pair<double, double>> asks,
                                   std::optional<double> ts) {
    const double t = ts ? *ts : impl_->now_s();
    std::lock_guard lock(impl_->mutex);
    impl_->bids = std::move(bids);
    impl_->asks = std::move(asks);
    impl_->book_ts = t;
    ++impl_->depth_updates;
}

// A call with the current state returns early, so it neither moves last_state_change nor logs. A
// reconnect is counted only when CONNECTING follows LIVE or DEGRADED, not INIT or DEAD.
void MarketState::set_ws_state(WSState state) {
    WSState old;
    {
        std::lock_guard lock(impl_->mutex);
        old = impl_->state.load();
        if (old == state) return;
        impl_->state.store(state);
        impl_->last_state_change = impl_->now_s();
        if (state == WSState::CONNECTING && (old == WSState::LIVE || old == WSState::DEGRADED))
            ++impl_->reconnects;
    }
    // Logged after the lock is released.
    core::get_logger("xlm.market.ws")->info("WS state: {} -> {}", to_text(old), to_text(state));
}

// ------------------------------------------------------------------ readers

WSState MarketState::ws_state() const {
    return impl_->state.load();
}

bool MarketState::is_live() const {
    return impl_->state.load() == WSState::LIVE;
}

// Requires LIVE plus a tick strictly younger than kSafeTickAgeS. A last_tick of 0 means no tick
// has arrived, and ticks stamped by the caller are compared against this clock.
bool MarketState::is_safe_to_trade() const {
    if (impl_->state.load() != WSState::LIVE) return false;
    const double last = impl_->last_tick.load();
    if (last <= 0) return false;
    return impl_->now_s() - last < kSafeTickAgeS;
}

// Returns null before the first tick, and a copy of the whole map afterwards.
Json MarketState::get_tick() const {
    std::lock_guard lock(impl_->mutex);
    if (impl_->tick["price"].is_null()) return nullptr;
    return impl_->tick;
}

std::optional<double> MarketState::get_price() const {
    std::lock_guard lock(impl_->mutex);
    const Json& p = impl_->tick["price"];
    if (!p.is_number()) return std::nullopt;
    return p.get<double>();
}

// A limit of 0 returns every candle; otherwise only the newest limit candles, oldest first.
// Example: with 100 held and limit 20, the result is the last 20.
Json MarketState::get_klines(std::string_view tf, std::size_t limit) const {
    Json out = Json::array();
    const int i = timeframe_index(tf);
    if (i < 0) return out;
    std::lock_guard lock(impl_->mutex);
    const auto& history = impl_->closed[i];
    const std::size_t n = limit == 0 ? history.size() : std::min(limit, history.size());
    for (auto it = history.end() - static_cast<std::ptrdiff_t>(n); it != history.end(); ++it)
        out.push_back(*it);
    return out;
}

// Returns null for an unknown timeframe, and also while no candle is in progress.
Json MarketState::get_current_kline(std::string_view tf) const {
    const int i = timeframe_index(tf);
    if (i < 0) return nullptr;
    std::lock_guard lock(impl_->mutex);
    return impl_->current[i];
}

Json MarketState::get_orderbook() const {
    std::lock_guard lock(impl_->mutex);
    return Json{
        {"bids", book_side(impl_->bids)}, {"asks", book_side(impl_->asks)}, {"ts", impl_->book_ts}};
}

Json MarketState::stats() const {
    std::lock_guard lock(impl_->mutex);
    return Json{{"ticks_received", impl_->ticks_received},
                {"klines_received", impl_->klines_received},
                {"depth_updates", impl_->depth_updates},
                {"reconnects", impl_->reconnects}};
}

double MarketState::last_tick_time() const {
    return impl_->last_tick.load();
}

// now is read before the lock is taken. The tick age is null before the first tick and otherwise
// rounded to 2 decimals.
Json MarketState::snapshot() const {
    const double now = impl_->now_s();
    std::lock_guard lock(impl_->mutex);
    Json counts = Json::object();
    Json current = Json::object();
    for (std::size_t i = 0; i < kTimeframeCount; ++i) {
        const std::string tf(kTimeframes[i]);
        counts[tf] = impl_->closed[i].size();
        current[tf] = impl_->current[i];
    }
    const double last = impl_->last_tick.load();
    Json age = nullptr;
    if (last > 0) age = core::py_round(now - last, 2);
    return Json{{"symbol", symbol_},
                {"exchange", exchange_},
                {"market_key", market_key_},
                {"ws_state", std::string(to_text(impl_->state.load()))},
                {"tick", impl_->tick},
                {"klines_count", std::move(counts)},
                {"current_kline", std::move(current)},
                {"orderbook_depth", {{"bids", impl_->bids.size()}, {"asks", impl_->asks.size()}}},
                {"last_tick_age_s", age},
                {"stats",
                 {{"ticks_received", impl_->ticks_received},
                  {"klines_received", impl_->klines_received},
                  {"depth_updates", impl_->depth_updates},
                  {"reconnects", impl_->reconnects}}}};
}

// -------------------------------------------------------------------- waits

core::Task<Json> MarketState::wait_kline_close(std::string tf, std::optional<double> timeout_s) {
    // Joins the current generation's event, creating it if this is the first waiter. Returns null
    // for an unknown timeframe or a timeout, and otherwise the newest closed candle. If several
    // closes land before this coroutine resumes, the newest one is returned rather than the one
    // that woke it.
    const int i = timeframe_index(tf);
    if (i < 0) co_return Json(nullptr);

    std::shared_ptr<core::StopEvent> close;
    {
        std::lock_guard lock(impl_->mutex);
        auto& slot = impl_->close_events[i];
        if (!slot) slot = std::make_shared<core::StopEvent>();
        close = slot;
    }

    if (timeout_s) {
        auto limited =
            core::with_timeout(close->wait(), seconds_to_duration(*timeout_s), impl_->clock);
        auto woken = co_await std::move(limited);
        if (!woken) co_return Json(nullptr);
    } else {
        auto waiting = close->wait();
        co_await std::move(waiting);
    }

    Json newest = nullptr;
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->closed[i].empty()) newest = impl_->closed[i].back();
    }
    co_return newest;
}

core::Task<Json> MarketState::wait_tick(double timeout_s) {
    // The sequence number is captured first, so only ticks that arrive after the call count.
    std::uint64_t seen;
    {
        std::lock_guard lock(impl_->mutex);
        seen = impl_->tick_seq;
    }
    auto& clock = impl_->clock;
    const auto deadline = clock.steady_now() + seconds_to_duration(timeout_s);
    for (;;) {
        Json fresh = nullptr;
        {
            std::lock_guard lock(impl_->mutex);
            if (impl_->tick_seq != seen) fresh = impl_->tick;
        }
        if (!fresh.is_null()) co_return fresh;
        const auto now = clock.steady_now();
        if (now >= deadline) co_return Json(nullptr);
        // Each nap is at most 100 ms and is trimmed so the last one ends at the deadline. Example:
        // with a 0.25 s timeout, the checks run at about 0, 100, 200 and 250 ms.
        const core::Clock::Duration step =
            std::min<core::Clock::Duration>(kTickPoll, deadline - now);
        auto nap = clock.sleep_for(step);
        co_await std::move(nap);
    }
}

// ----------------------------------------------------------------- registry

namespace {

struct Registry {
    std::shared_mutex mutex;
    std::map<std::string, std::shared_ptr<MarketState>> states;
};

Registry& registry() {
    // Heap-allocated and never deleted, so the registry stays valid even while static destructors
    // run.
    static Registry* r = new Registry();  // states live for the whole process
    return *r;
}

struct MarketId {
    std::string exchange;
    std::string symbol;
    std::string key() const { return exchange + ":" + symbol; }
};

// With no colon, the exchange is lowercased (default binance) and the symbol uppercased. Coinbase
// symbols get a dash after a leading XLM, and other exchanges lose every dash.
MarketId parse_market(std::string_view symbol, std::optional<std::string_view> exchange) {
    // A full key is taken as written: "binance:xlmeur" is its own market.
    if (auto colon = symbol.find(':'); colon != std::string_view::npos)
        return {lower(symbol.substr(0, colon)), std::string(symbol.substr(colon + 1))};
    // Examples: "xlm-eur" gives binance:XLMEUR, and "XLMUSD" on "Coinbase" gives coinbase:XLM-USD.
    // "Binance:xlmeur" keeps its symbol as written, so it becomes binance:xlmeur, a different key.
    MarketId id{lower(exchange.value_or("binance")), upper(symbol)};
    if (id.exchange == "coinbase") {
        if (id.symbol.find('-') == std::string::npos && id.symbol.starts_with("XLM"))
            id.symbol = "XLM-" + id.symbol.substr(3);
    } else {
        std::erase(id.symbol, '-');
    }
    return id;
}

}  // namespace

std::string market_key_for(std::string_view symbol, std::optional<std::string_view> exchange) {
    return parse_market(symbol, exchange).key();
}

// Looks up under a shared lock and never creates a state.
std::shared_ptr<MarketState> find_state(std::string_view symbol,
                                        std::optional<std::string_view> exchange) {
    const std::string key = market_key_for(symbol, exchange);
    auto& r = registry();
    std::shared_lock lock(r.mutex);
    auto it = r.states.find(key);
    return it == r.states.end() ? nullptr : it->second;
}

// The shared-lock lookup serves the common case. Under the exclusive lock, try_emplace makes
// threads racing to create the same key end up with one state.
std::shared_ptr<MarketState> get_state(std::string_view symbol,
                                       std::optional<std::string_view> exchange) {
    MarketId id = parse_market(symbol, exchange);
    const std::string key = id.key();
    auto& r = registry();
    {
        std::shared_lock lock(r.mutex);
        if (auto it = r.states.find(key); it != r.states.end()) return it->second;
    }
    std::unique_lock lock(r.mutex);
    auto [it, inserted] = r.states.try_emplace(key);
    if (inserted)
        it->second = std::make_shared<MarketState>(std::move(id.symbol), std::move(id.exchange));
    return it->second;
}

// Returns a copy of the map; its shared_ptrs keep the states alive even if the registry is later
// cleared.
std::map<std::string, std::shared_ptr<MarketState>> list_states() {
    auto& r = registry();
    std::shared_lock lock(r.mutex);
    return r.states;
}

std::vector<std::string> all_market_keys() {
    auto& r = registry();
    std::shared_lock lock(r.mutex);
    std::vector<std::string> keys;
    keys.reserve(r.states.size());
    for (const auto& [key, _] : r.states)
        keys.push_back(key);
    return keys;  // std::map keeps them sorted
}

// Returns the full exchange:symbol keys, identical to all_market_keys.
std::vector<std::string> all_symbols() {
    return all_market_keys();
}

// Empties the registry; callers already holding a shared_ptr keep their state.
void clear_registry_for_tests() {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    r.states.clear();
}

}  // namespace orvane::market
