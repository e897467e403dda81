// The exchange streams, against FakeBinance's market streams and the
// FakeCoinbase feed: seven connections per Binance market, live data on to
// the toolkit's get_market_data, the reconnection schedule and DEAD (after
// which readers fall back to REST), staleness, Binance's planned
// disconnections, the session-loop service and its shutdown. Then the
// message handlers, the trade-to-candle aggregator and the level-2 book
// without a network.
//
// Back-off waits and the staleness monitor run on a RecordingClock (a
// ManualClock that notes every sleep asked of it), so the schedule is read
// rather than timed and 30 s of silence take no time.
#include "market/ws_streams.hpp"

#include <algorithm>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "market/binance_tools.hpp"
#include "cache/cache.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "core/time.hpp"
#include "market/binance_rest.hpp"
#include "fakes/fake_binance.hpp"
#include "fakes/fake_coinbase.hpp"
#include "universe/strategy.hpp"

namespace orvane::market {
namespace {

using namespace std::chrono_literals;
using core::Json;
using test::FakeBinance;
using test::FakeCoinbase;
using test::FakeKline;
using test::FakeLevel;
using test::FeedPlan;
using Duration = core::Clock::Duration;

// Used as the open time of pushed candles and as the base of trade times, so bucket edges below
// fall on exact multiples.
constexpr std::int64_t kT0 = 1767225600000;  // 2026-01-01T00:00:00Z, a 15-minute boundary

// ---------------------------------------------------------------- support

// A ManualClock that records every sleep asked of it.
class RecordingClock final : public core::Clock {
  public:
    // Both clocks come from the inner ManualClock, so one advance moves wall time and steady time
    // together.
    std::chrono::system_clock::time_point now() const override { return manual_.now(); }
    std::chrono::steady_clock::time_point steady_now() const override {
        return manual_.steady_now();
    }
    // The length is recorded under the mutex before the sleep starts, so a sleep shows in count
    // and waits at once even if it never ends; the mutex guards the list that those two read from
    // the test's side.
    core::Task<void> sleep_for(Duration d) override {
        {
            std::lock_guard lock(mutex_);
            sleeps_.push_back(d);
        }
        auto nap = manual_.sleep_for(d);
        co_await std::move(nap);
    }
    void advance(Duration d) { manual_.advance(d); }
    // The sleeps of length d asked so far.
    std::size_t count(Duration d) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(sleeps_.begin(), sleeps_.end(), d));
    }
    // Every sleep but the monitor's period and the connection lifetime: the
    // back-off waits, in order.
    std::vector<Duration> waits(const StreamOptions& o) const {
        std::lock_guard lock(mutex_);
        std::vector<Duration> out;
        for (auto d : sleeps_)
            if (d != o.monitor_period && d != o.binance_max_connection_age) out.push_back(d);
        return out;
    }

  private:
    core::ManualClock manual_;
    mutable std::mutex mutex_;
    std::vector<Duration> sleeps_;
};

// Polls `pred` (1 ms apart, on the test's own loop) for at most `limit`.
core::Task<bool> until(std::function<bool()> pred, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        auto nap = core::real_clock().sleep_for(1ms);
        co_await std::move(nap);
    }
    co_return true;
}

// Inside a test body: waits for the condition, or fails the test and leaves
// the body.
#define WAIT_FOR(cond)                                           \
    do {                                                         \
        auto waiting_ = until([&]() -> bool { return (cond); }); \
        if (!co_await std::move(waiting_)) {                     \
            ADD_FAILURE() << "still false after 5 s: " #cond;    \
            co_return;                                           \
        }                                                        \
    } while (0)

// Inside a test body (a coroutine cannot use ASSERT_*).
#define CO_ASSERT(cond)                        \
    do {                                       \
        if (!(cond)) {                         \
            ADD_FAILURE() << "failed: " #cond; \
            co_return;                         \
        }                                      \
    } while (0)

// Turns whole seconds into Durations so they can be compared with RecordingClock::waits.
std::vector<Duration> seconds_list(std::initializer_list<int> s) {
    std::vector<Duration> out;
    for (int v : s)
        out.push_back(std::chrono::seconds(v));
    return out;
}

class WsStreamsTest : public ::testing::Test {
  protected:
    // Points every URL at the two fakes, turns the cache off, empties the registry and installs
    // default stream options with no clock; the destructor empties the registry again and restores
    // default options.
    WsStreamsTest() {
        core::Settings s;
        s.binance_api_url = binance_.base_url();
        s.binance_ws_url = binance_.ws_url();
        s.coinbase_ws_url = coinbase_.ws_url();
        core::install_settings(s);
        cache::configure(cache::CacheOptions{.enabled = false});
        clear_registry_for_tests();
        set_stream_options(options(nullptr));
    }
    ~WsStreamsTest() override {
        clear_registry_for_tests();
        set_stream_options({});
    }

    // Connect and handshake are each cut to 2 s.
    static StreamOptions options(core::Clock* clock) {
        StreamOptions o;
        o.clock = clock;
        o.connection.connect_timeout = 2s;
        o.connection.handshake_timeout = 2s;
        return o;
    }

    // Runs the body on a fresh loop; managers it left running are stopped
    // after it. A body stuck past the limit fails the test.
    template <class Body>
    void run(Body body) {
        core::EventLoop loop;
        // A real-time guard: if the body is still running after 30 s the loop is stopped, so a
        // stuck test fails instead of hanging; it is cancelled once the body and every stop have
        // finished.
        boost::asio::steady_timer guard(loop.context(), 30s);
        guard.async_wait([&loop](boost::system::error_code ec) {
            if (!ec) loop.stop();
        });
        loop.run([&]() -> core::Task<void> {
            // Saved so the body can hand this loop's executor to start calls.
            executor_ = co_await boost::asio::this_coro::executor;
            auto running = body();
            co_await std::move(running);
            // Managers made by own_manager are outside the registry, so stop_all_ws_managers would
            // not reach them; they are stopped here first.
            for (auto& m : own_)
                if (m->running()) {
                    auto stopping = m->stop();
                    co_await std::move(stopping);
                }
            auto all = stop_all_ws_managers();
            co_await std::move(all);
            guard.cancel();
        }());
    }

    // A manager outside the registry, on its own state (both on `clock`).
    std::shared_ptr<WsManager> own_manager(const std::string& key, core::Clock* clock,
                                           std::shared_ptr<MarketState>* state_out = nullptr) {
        // "binance:XLMEUR" gives exchange "binance" and symbol "XLMEUR"; with no colon, find
        // returns npos, npos + 1 wraps to 0, and both parts become the whole key.
        const auto colon = key.find(':');
        auto state =
            std::make_shared<MarketState>(key.substr(colon + 1), key.substr(0, colon), clock);
        if (state_out) *state_out = state;
        // The manager is built but neither started nor registered; keeping it in own_ lets run
        // stop it afterwards.
        auto m = make_ws_manager(state, options(clock));
        own_.push_back(m);
        return m;
    }

    // Sums the sessions opened across every stream name the fake lists for the symbol.
    std::size_t sessions_of(const std::string& symbol) const {
        std::size_t n = 0;
        for (const auto& name : FakeBinance::stream_names(symbol))
            n += binance_.stream_sessions(name);
        return n;
    }
    // True only if every stream of the symbol has exactly n sessions, not merely at least n.
    bool every_stream_has(const std::string& symbol, std::size_t n) const {
        for (const auto& name : FakeBinance::stream_names(symbol))
            if (binance_.stream_sessions(name) != n) return false;
        return true;
    }

    FakeBinance binance_;
    FakeCoinbase coinbase_;
    core::LogCapture logs_;
    core::Executor executor_;
    std::vector<std::shared_ptr<WsManager>> own_;
};

// ------------------------------------------------------ Binance, networked

TEST_F(WsStreamsTest, EachBinanceMarketOpensItsSevenStreamsOneCombined) {
    run([&]() -> core::Task<void> {
        // A bare lower-case symbol is taken as a Binance market and normalised to binance:XLMUSDT.
        auto managers = start_ws_managers(executor_, {"binance:XLMEUR", "xlmusdt"});
        CO_ASSERT(managers.size() == 2u);
        EXPECT_EQ(managers[0]->market_key(), "binance:XLMEUR");
        EXPECT_EQ(managers[1]->market_key(), "binance:XLMUSDT");

        WAIT_FOR(every_stream_has("XLMEUR", 1) && every_stream_has("XLMUSDT", 1));
        // 14 = 7 streams for each of the 2 markets.
        EXPECT_EQ(sessions_of("XLMEUR") + sessions_of("XLMUSDT"), 14u);
        // Six raw streams each, the depth on a combined connection.
        EXPECT_EQ(binance_.server().ws_sessions("/ws/xlmeur@bookTicker"), 1u);
        EXPECT_EQ(binance_.server().ws_sessions("/ws/xlmeur@kline_4h"), 1u);
        // Each market's depth travels on its own combined connection, so there are 2 of them, told
        // apart by their streams query.
        EXPECT_EQ(binance_.server().ws_sessions("/stream"), 2u);
        std::vector<std::string> combined;
        for (const auto& r : binance_.server().requests())
            if (r.path == "/stream") combined.push_back(r.query);
        EXPECT_THAT(combined, ::testing::UnorderedElementsAre("streams=xlmeur@depth20@100ms",
                                                              "streams=xlmusdt@depth20@100ms"));
        EXPECT_EQ(logs_.count("WS connect: book_ticker + 5 klines + depth20"), 2u);
        // Open connections without a message leave the market CONNECTING; LIVE needs data.
        EXPECT_EQ(managers[0]->state()->ws_state(), WSState::CONNECTING);

        // Each market's messages reach its own state only.
        binance_.push_book_ticker("XLMUSDT", 0.2700, 0.2702);
        WAIT_FOR(managers[1]->state()->get_price().has_value());
        EXPECT_EQ(managers[1]->state()->ws_state(), WSState::LIVE);
        EXPECT_FALSE(managers[0]->state()->get_price().has_value());
    });
}

TEST_F(WsStreamsTest, LiveBinanceDataReachesTheStateAndGetMarketData) {
    // REST candles close at 0.25, so a price of 0.3001 can only have come from the live streams.
    binance_.set_klines_from_closes("XLMEUR", "1h", std::vector<double>(60, 0.25));
    market::BinanceRestOptions rest;
    rest.base_url = binance_.base_url();
    market::binance_tools::BinanceToolkit toolkit(std::make_shared<market::BinanceRest>(rest));

    run([&]() -> core::Task<void> {
        // The manager runs on the registry's state, the one the toolkit's reading is checked
        // against below.
        auto manager = start_ws_manager(executor_, get_state("binance:XLMEUR"));
        auto state = manager->state();
        WAIT_FOR(every_stream_has("XLMEUR", 1));

        binance_.push_book_ticker("XLMEUR", 0.3000, 0.3002);
        binance_.push_kline("XLMEUR", FakeKline{.interval = "5m",
                                                .open_ms = kT0,
                                                .open = 0.29,
                                                .high = 0.31,
                                                .low = 0.28,
                                                .close = 0.30,
                                                .volume = 1234.5,
                                                .trades = 42,
                                                .closed = true});
        binance_.push_kline("XLMEUR", FakeKline{.interval = "1m",
                                                .open_ms = kT0,
                                                .open = 0.3,
                                                .high = 0.3,
                                                .low = 0.3,
                                                .close = 0.3,
                                                .volume = 1,
                                                .trades = 1});
        binance_.push_depth("XLMEUR", {{0.3000, 500}, {0.2999, 800}}, {{0.3002, 400}});
        WAIT_FOR(state->get_price() && state->get_klines("5m").size() == 1 &&
                 !state->get_current_kline("1m").is_null() &&
                 state->get_orderbook()["asks"].size() == 1);

        EXPECT_EQ(state->ws_state(), WSState::LIVE);
        const Json tick = state->get_tick();
        EXPECT_DOUBLE_EQ(tick["bid"].get<double>(), 0.3);
        EXPECT_DOUBLE_EQ(tick["ask"].get<double>(), 0.3002);
        // The tick price is the mid of bid and ask: (0.3000 + 0.3002) / 2 = 0.3001.
        EXPECT_DOUBLE_EQ(tick["price"].get<double>(), 0.3001);
        // The closed 5m candle ends on the last millisecond of its five minutes: kT0 + 299999.
        EXPECT_EQ(state->get_klines("5m")[0], (Json{{"open_time", kT0},
                                                    {"close_time", kT0 + 299999},
                                                    {"open", 0.29},
                                                    {"high", 0.31},
                                                    {"low", 0.28},
                                                    {"close", 0.30},
                                                    {"volume", 1234.5},
                                                    {"trades", 42}}));
        EXPECT_EQ(state->get_orderbook()["bids"], Json::parse("[[0.3,500.0],[0.2999,800.0]]"));

        // The toolkit (and with it the session snapshot) prices from the
        // live state, not from REST's 0.25.
        auto reading = core::run_sync([&toolkit] { return toolkit.get_market_data("XLMEUR"); });
        const Json market = co_await std::move(reading);
        EXPECT_DOUBLE_EQ(market["prix"].get<double>(), 0.3001);
    });
}

TEST_F(WsStreamsTest, ADroppedOrClosedBinanceStreamReconnectsAfterTwoSeconds) {
    struct Case {
        FeedPlan::End how;
        bool error_line;
    };
    // A dropped connection logs an error line with its failure number; a clean close does not.
    for (const Case c : {Case{FeedPlan::End::Drop, true}, Case{FeedPlan::End::Close, false}}) {
        SCOPED_TRACE(c.error_line ? "drop" : "close");
        logs_.clear();
        RecordingClock clock;
        std::shared_ptr<MarketState> state;
        auto manager = own_manager("binance:XLMEUR", &clock, &state);
        const StreamOptions o = options(&clock);
        // The fake outlives each case, so sessions are counted from what earlier cases left
        // behind.
        const std::size_t before = binance_.stream_sessions("xlmeur@bookTicker");
        run([&]() -> core::Task<void> {
            manager->start(executor_);
            WAIT_FOR(every_stream_has("XLMEUR", before + 1));
            binance_.push_book_ticker("XLMEUR", 0.25, 0.2502);
            WAIT_FOR(state->ws_state() == WSState::LIVE);

            // Ending one stream ends the whole set: the book-ticker session count stays at before
            // + 1 until the back-off is over, and then all seven streams reopen together.
            binance_.stream("xlmeur@kline_15m").end_open_sessions(c.how);
            // The first back-off is 2 s, and the market goes DEGRADED while it waits.
            WAIT_FOR(clock.waits(o).size() == 1 && state->ws_state() == WSState::DEGRADED);
            EXPECT_EQ(clock.waits(o), seconds_list({2}));
            EXPECT_TRUE(logs_.contains("WS reconnexion dans 2s..."));
            EXPECT_EQ(logs_.contains("(fail #1)"), c.error_line);
            EXPECT_EQ(binance_.stream_sessions("xlmeur@bookTicker"), before + 1);

            clock.advance(2s);
            WAIT_FOR(every_stream_has("XLMEUR", before + 2));
            binance_.push_book_ticker("XLMEUR", 0.26, 0.2602);
            WAIT_FOR(state->ws_state() == WSState::LIVE);
            // Data on the new connections resets the failure count, and the trip through DEGRADED
            // counts as one reconnect.
            EXPECT_EQ(manager->consecutive_failures(), 0);
            EXPECT_EQ(state->stats()["reconnects"], 1);
            auto stopping = manager->stop();
            co_await std::move(stopping);
        });
    }
}

TEST_F(WsStreamsTest, FiveBinanceAttemptsWithoutDataGiveDeadAndReadersUseRest) {
    binance_.set_klines_from_closes("XLMEUR", "1h", std::vector<double>(60, 0.25));
    // Every stream closes right after the upgrade.
    for (const auto& name : FakeBinance::stream_names("XLMEUR"))
        binance_.stream(name).set_default_plan(FeedPlan::close());
    RecordingClock clock;
    const StreamOptions o = options(&clock);
    auto state = get_state("binance:XLMEUR");
    auto manager = make_ws_manager(state, o);
    own_.push_back(manager);
    market::BinanceRestOptions rest;
    rest.base_url = binance_.base_url();
    market::binance_tools::BinanceToolkit toolkit(std::make_shared<market::BinanceRest>(rest));

    run([&]() -> core::Task<void> {
        manager->start(executor_);
        // Back-offs double from 2 s; after the fifth failure there is no further wait: the state
        // turns DEAD and the manager stops.
        const auto expected = seconds_list({2, 4, 8, 16});
        for (std::size_t i = 0; i < expected.size(); ++i) {
            WAIT_FOR(clock.waits(o).size() == i + 1);
            EXPECT_EQ(clock.waits(o)[i], expected[i]);
            EXPECT_EQ(state->ws_state(), WSState::DEGRADED);
            // Each advance ends the current back-off and sets off the next attempt.
            clock.advance(expected[i]);
        }
        WAIT_FOR(state->ws_state() == WSState::DEAD && !manager->running());
        EXPECT_EQ(clock.waits(o), expected);
        EXPECT_TRUE(logs_.contains("WS DEAD après 5 échecs consécutifs"));
        // One connect line per attempt: five attempts in all.
        EXPECT_EQ(logs_.count("WS connect: book_ticker"), 5u);

        auto reading = core::run_sync([&toolkit] { return toolkit.get_market_data("XLMEUR"); });
        const Json market = co_await std::move(reading);
        // With the feed DEAD the reading falls back to REST, whose candles close at 0.25.
        EXPECT_DOUBLE_EQ(market["prix"].get<double>(), 0.25);
    });
}

// A connection that stays open and answers pings but never delivers a tick
// would leave the market on REST for good without a word: after six monitor
// periods it is a failed attempt, logged, counted and reconnected.
TEST_F(WsStreamsTest, AConnectionThatNeverDeliversATickIsReconnected) {
    RecordingClock clock;
    std::shared_ptr<MarketState> state;
    auto manager = own_manager("binance:XLMEUR", &clock, &state);
    const StreamOptions o = options(&clock);
    run([&]() -> core::Task<void> {
        manager->start(executor_);
        // Six monitor periods with connections open and no tick; the market stays CONNECTING all
        // along.
        for (std::size_t n = 1; n <= 6; ++n) {
            WAIT_FOR(every_stream_has("XLMEUR", 1) && clock.count(o.monitor_period) == n);
            EXPECT_EQ(state->ws_state(), WSState::CONNECTING);
            clock.advance(o.monitor_period);
        }
        // After the sixth period it counts as failure #1 and takes the first 2 s back-off.
        WAIT_FOR(clock.waits(o).size() == 1);
        EXPECT_EQ(clock.waits(o), seconds_list({2}));
        EXPECT_TRUE(logs_.contains("connecte mais aucun tick depuis 30s"));
        EXPECT_TRUE(logs_.contains("(fail #1)"));
        clock.advance(2s);
        // A second book-ticker session shows the reconnection happened once the back-off was over.
        WAIT_FOR(binance_.stream_sessions("xlmeur@bookTicker") == 2);
        binance_.push_book_ticker("XLMEUR", 0.25, 0.2502);
        WAIT_FOR(state->ws_state() == WSState::LIVE);
        EXPECT_EQ(manager->consecutive_failures(), 0);
    });
}

// Five failures (2+4+8+16 s: half a minute of outage) end in DEAD; the
// session starts a dead manager again once it has been dead 5 minutes.
TEST_F(WsStreamsTest, ADeadManagerIsStartedAgainAfterFiveMinutes) {
    for (const auto& name : FakeBinance::stream_names("XLMEUR"))
        binance_.stream(name).set_default_plan(FeedPlan::close());
    RecordingClock clock;
    const StreamOptions o = options(&clock);
    // Installed globally so that the manager start_ws_manager creates in the registry also sleeps
    // on this clock.
    set_stream_options(o);
    run([&]() -> core::Task<void> {
        auto manager = start_ws_manager(executor_, get_state("binance:XLMEUR"));
        for (auto wait : seconds_list({2, 4, 8, 16})) {
            // Waits for the new back-off and a nonzero failure count, so each advance ends the
            // sleep actually in progress.
            WAIT_FOR(clock.waits(o).size() > 0 && clock.waits(o).back() == wait &&
                     manager->consecutive_failures() > 0);
            clock.advance(wait);
        }
        WAIT_FOR(manager->state()->ws_state() == WSState::DEAD && !manager->running());
        // Nothing is revived at the moment of death or 4 minutes later; the third call, at 5
        // minutes, revives the market.
        EXPECT_EQ(revive_dead_ws_managers(executor_, 5min), 0u);
        clock.advance(4min);
        EXPECT_EQ(revive_dead_ws_managers(executor_, 5min), 0u);

        for (const auto& name : FakeBinance::stream_names("XLMEUR"))
            binance_.stream(name).set_default_plan(FeedPlan::hold());
        clock.advance(1min);
        EXPECT_EQ(revive_dead_ws_managers(executor_, 5min), 1u);
        EXPECT_TRUE(logs_.contains("WS binance:XLMEUR: DEAD depuis 300s — redemarrage"));
        EXPECT_TRUE(manager->running());
        // 6 book-ticker sessions = 5 failed attempts + 1 from the revival.
        WAIT_FOR(binance_.stream_sessions("xlmeur@bookTicker") == 6);
        binance_.push_book_ticker("XLMEUR", 0.25, 0.2502);
        WAIT_FOR(manager->state()->ws_state() == WSState::LIVE);
    });
}

TEST_F(WsStreamsTest, StaleTicksTurnDegradedWhileCandlesKeepItAlive) {
    RecordingClock clock;
    std::shared_ptr<MarketState> state;
    auto manager = own_manager("binance:XLMEUR", &clock, &state);
    const StreamOptions o = options(&clock);
    run([&]() -> core::Task<void> {
        manager->start(executor_);
        // Starts only once the monitor has gone to sleep for its first period.
        WAIT_FOR(every_stream_has("XLMEUR", 1) && clock.count(o.monitor_period) == 1);
        binance_.push_book_ticker("XLMEUR", 0.25, 0.2502);
        WAIT_FOR(state->ws_state() == WSState::LIVE);

        // One monitor period at a time, each time until it sleeps again.
        auto period = [&](std::size_t n) -> core::Task<bool> {
            clock.advance(o.monitor_period);
            auto slept = until([&] { return clock.count(o.monitor_period) == n + 1; });
            co_return co_await std::move(slept);
        };
        // After six periods the tick is 30 s old: still LIVE, but no longer safe to trade, since
        // the age limit is strict.
        for (std::size_t n = 1; n <= 6; ++n) {  // 30 s: not older than the threshold yet
            auto p = period(n);
            CO_ASSERT(co_await std::move(p));
        }
        EXPECT_EQ(state->ws_state(), WSState::LIVE);
        EXPECT_FALSE(state->is_safe_to_trade());  // 30 s old

        // On the seventh period the monitor sees 35 s without a tick and turns DEGRADED.
        auto seventh = period(7);
        CO_ASSERT(co_await std::move(seventh));
        EXPECT_EQ(state->ws_state(), WSState::DEGRADED);
        EXPECT_TRUE(logs_.contains("Pas de tick depuis 35s — DEGRADED"));

        // A candle proves the feed alive, but the price is still old.
        binance_.push_kline("XLMEUR", FakeKline{.interval = "1m",
                                                .open_ms = kT0,
                                                .open = 0.25,
                                                .high = 0.25,
                                                .low = 0.25,
                                                .close = 0.25,
                                                .volume = 1,
                                                .trades = 1});
        WAIT_FOR(state->ws_state() == WSState::LIVE);
        EXPECT_FALSE(state->is_safe_to_trade());
        auto eighth = period(8);
        CO_ASSERT(co_await std::move(eighth));
        EXPECT_EQ(state->ws_state(), WSState::DEGRADED);

        // Only a fresh tick makes trading safe again.
        binance_.push_book_ticker("XLMEUR", 0.26, 0.2602);
        WAIT_FOR(state->ws_state() == WSState::LIVE);
        EXPECT_TRUE(state->is_safe_to_trade());
        // Staleness never reconnects.
        EXPECT_TRUE(clock.waits(o).empty());
        EXPECT_EQ(binance_.stream_sessions("xlmeur@bookTicker"), 1u);
    });
}

TEST_F(WsStreamsTest, AHalfOpenConnectionIsNoticedAndReconnected) {
    RecordingClock clock;
    StreamOptions o = options(&clock);
    // A short idle timeout, so the silent peer is noticed quickly.
    o.connection.idle_timeout = 300ms;  // pings every 150 ms
    auto state = std::make_shared<MarketState>("XLMEUR", "binance", &clock);
    auto manager = make_ws_manager(state, o);
    own_.push_back(manager);
    // This stream's next session sends the one book-ticker event and then goes silent, leaving the
    // connection half open.
    binance_.stream("xlmeur@bookTicker")
        .plan_next(FeedPlan::silent({FakeBinance::book_ticker_event("XLMEUR", 0.25, 0.2502)}));
    run([&]() -> core::Task<void> {
        manager->start(executor_);
        // The idle timeout counts as failure #1 and gets the ordinary 2 s back-off.
        WAIT_FOR(clock.waits(o).size() == 1);
        EXPECT_EQ(clock.waits(o), seconds_list({2}));
        EXPECT_TRUE(logs_.contains("idle timeout"));
        EXPECT_TRUE(logs_.contains("(fail #1)"));
        clock.advance(2s);
        WAIT_FOR(binance_.stream_sessions("xlmeur@bookTicker") == 2);
    });
}

TEST_F(WsStreamsTest, BinancePlannedDisconnectionsReconnectAtOnce) {
    RecordingClock clock;
    std::shared_ptr<MarketState> state;
    auto manager = own_manager("binance:XLMEUR", &clock, &state);
    const StreamOptions o = options(&clock);
    run([&]() -> core::Task<void> {
        manager->start(executor_);
        WAIT_FOR(every_stream_has("XLMEUR", 1));
        binance_.push_book_ticker("XLMEUR", 0.25, 0.2502);
        WAIT_FOR(state->ws_state() == WSState::LIVE);

        // The shutdown notice, on any stream.
        binance_.stream("xlmeur@kline_1h").push(FakeBinance::server_shutdown_event(kT0));
        WAIT_FOR(every_stream_has("XLMEUR", 2));
        binance_.push_book_ticker("XLMEUR", 0.25, 0.2502);
        WAIT_FOR(state->ws_state() == WSState::LIVE);

        // The 24-hour limit: reconnected before Binance cuts.
        WAIT_FOR(clock.count(o.binance_max_connection_age) == 2);
        // Reaching the lifetime reconnects at once; both reconnections are logged as planned,
        // never as failures.
        clock.advance(o.binance_max_connection_age);
        WAIT_FOR(every_stream_has("XLMEUR", 3));

        EXPECT_TRUE(clock.waits(o).empty());
        EXPECT_EQ(manager->consecutive_failures(), 0);
        EXPECT_EQ(logs_.count("reconnexion programmee"), 2u);
        EXPECT_FALSE(logs_.contains("(fail #"));
    });
}

// ----------------------------------------------------- Coinbase, networked

TEST_F(WsStreamsTest, CoinbaseSubscribesAndACleanCloseReconnectsAfterOneSecond) {
    RecordingClock clock;
    std::shared_ptr<MarketState> state;
    auto manager = own_manager("coinbase:XLM-USD", &clock, &state);
    const StreamOptions o = options(&clock);
    // The session delivers these three messages and then closes cleanly.
    coinbase_.feed().plan_next(FeedPlan::close({
        FakeCoinbase::ticker("XLM-USD", "0.2500", "0.2499", "0.2501"),
        FakeCoinbase::match("XLM-USD", "0.2500", "10", "2026-01-01T00:00:10.000000Z", 1),
        FakeCoinbase::match("XLM-USD", "0.2510", "5", "2026-01-01T00:01:05.000000Z", 2),
    }));
    run([&]() -> core::Task<void> {
        manager->start(executor_);
        WAIT_FOR(clock.waits(o).size() == 1);
        // After a clean close Coinbase waits 1 s, not the 2 s that follows an error.
        EXPECT_EQ(clock.waits(o), seconds_list({1}));
        EXPECT_EQ(state->ws_state(), WSState::DEGRADED);
        EXPECT_FALSE(logs_.contains("erreur"));
        const Json tick = state->get_tick();
        CO_ASSERT(tick.is_object());
        EXPECT_DOUBLE_EQ(tick["price"].get<double>(), 0.25);
        EXPECT_DOUBLE_EQ(tick["bid"].get<double>(), 0.2499);
        // The second match falls in the next minute, so the first one-minute candle closes and
        // enters the history.
        EXPECT_EQ(state->get_klines("1m").size(), 1u);

        clock.advance(1s);
        // Two subscriptions: one per connection, each resent in the same form.
        WAIT_FOR(coinbase_.subscriptions().size() == 2 && coinbase_.feed().open_sessions() == 1);
        for (const auto& s : coinbase_.subscriptions())
            EXPECT_EQ(s, Json::parse(R"({"type":"subscribe","product_ids":["XLM-USD"],)"
                                     R"("channels":["ticker","matches","level2"]})"));
        coinbase_.feed().push(FakeCoinbase::ticker("XLM-USD", "0.2600", "0.2599", "0.2601"));
        WAIT_FOR(state->ws_state() == WSState::LIVE);
        EXPECT_EQ(manager->consecutive_failures(), 0);
    });
}

TEST_F(WsStreamsTest, CoinbaseErrorsCountTowardDead) {
    RecordingClock clock;
    std::shared_ptr<MarketState> state;
    auto manager = own_manager("coinbase:XLM-USD", &clock, &state);
    const StreamOptions o = options(&clock);
    // Live first, then a message over the 1 MiB limit, then refusals.
    coinbase_.feed().plan_next(FeedPlan::hold({
        FakeCoinbase::ticker("XLM-USD", "0.25", "0.2499", "0.2501"),
        FakeCoinbase::oversized("XLM-USD", kCoinbaseMaxMessageBytes),
    }));
    run([&]() -> core::Task<void> {
        manager->start(executor_);
        WAIT_FOR(clock.waits(o).size() == 1);
        EXPECT_TRUE(logs_.contains("Coinbase WS XLM-USD erreur: message too big"));
        EXPECT_TRUE(logs_.contains("(fail #1)"));
        EXPECT_TRUE(state->get_tick().is_object());  // the ticker before it counted

        // Refusals make every later attempt fail, running the doubling back-off on to DEAD.
        coinbase_.refuse(503);
        const auto expected = seconds_list({2, 4, 8, 16});
        // After an error the back-off starts at 2 s, unlike the 1 s after a clean close.
        clock.advance(expected[0]);
        for (std::size_t i = 1; i < expected.size(); ++i) {
            WAIT_FOR(clock.waits(o).size() == i + 1);
            clock.advance(expected[i]);
        }
        WAIT_FOR(state->ws_state() == WSState::DEAD && !manager->running());
        EXPECT_EQ(clock.waits(o), expected);
        EXPECT_TRUE(logs_.contains("(fail #5)"));
        EXPECT_TRUE(logs_.contains("Coinbase WS XLM-USD DEAD"));
    });
}

// ------------------------------------------------- registry, service, stop

TEST_F(WsStreamsTest, RegistryKeepsOneManagerPerMarketOfTheRightKind) {
    run([&]() -> core::Task<void> {
        auto first = start_ws_manager(executor_, get_state("binance:XLMEUR"));
        // A bare symbol and a call with no arguments both resolve to binance:XLMEUR and return the
        // manager already running.
        auto again = start_ws_manager(executor_, get_state("XLMEUR"));
        EXPECT_EQ(first, again);
        EXPECT_TRUE(first->running());
        auto defaulted = start_ws_manager(executor_);
        EXPECT_EQ(defaulted, first);

        // A Coinbase key gets the Coinbase kind of manager, carrying the product id in its dashed
        // form.
        auto coinbase = start_ws_managers(executor_, {"coinbase:XLM-USD"}).front();
        CO_ASSERT(dynamic_cast<CoinbaseWsManager*>(coinbase.get()) != nullptr);
        EXPECT_EQ(dynamic_cast<CoinbaseWsManager*>(coinbase.get())->product_id(), "XLM-USD");
        CO_ASSERT(dynamic_cast<BinanceWsManager*>(first.get()) != nullptr);
        EXPECT_EQ(ws_manager_keys(),
                  (std::vector<std::string>{"binance:XLMEUR", "coinbase:XLM-USD"}));

        WAIT_FOR(every_stream_has("XLMEUR", 1) && coinbase_.sessions() == 1);
        // Stopping one manager also removes it from the registry; the other one stays.
        auto stopping = stop_ws_manager(first);
        co_await std::move(stopping);
        EXPECT_FALSE(first->running());
        EXPECT_EQ(find_ws_manager("binance:XLMEUR"), nullptr);
        EXPECT_NE(find_ws_manager("coinbase:XLM-USD"), nullptr);

        // With no argument every registered manager is stopped.
        auto all = stop_ws_manager();
        co_await std::move(all);
        EXPECT_FALSE(coinbase->running());
        EXPECT_TRUE(ws_manager_keys().empty());
        // Three starts, one set of connections.
        EXPECT_EQ(binance_.stream_sessions("xlmeur@bookTicker"), 1u);
    });
}

TEST_F(WsStreamsTest, ServiceStartsEveryActivePairAndStopsWithinTheLimit) {
    universe::strategy::Universe u;
    // binance:XLMEUR appears twice and is started once.
    for (const char* raw :
         {"binance:XLMEUR", "binance:XLMUSDT", "coinbase:XLM-USD", "binance:XLMEUR"})
        u.active_pairs.push_back(universe::strategy::TradingPair::parse(raw));
    u.active_symbols = {"XLMEUR", "XLMUSDT"};
    u.trading_symbol = "XLMEUR";
    universe::strategy::install_universe(u);
    // One market whose peer has gone quiet: the stop must not wait on it.
    binance_.set_streams_default_plan("XLMUSDT", FeedPlan::silent());

    run([&]() -> core::Task<void> {
        const WsServiceStart started = start_ws_service(executor_);
        EXPECT_EQ(started.detail,
                  "3 paires (binance=2, coinbase=1) — binance:XLMEUR, binance:XLMUSDT, "
                  "coinbase:XLM-USD");
        EXPECT_EQ(started.pairs, 3u);
        EXPECT_EQ(ws_manager_keys(), (std::vector<std::string>{"binance:XLMEUR", "binance:XLMUSDT",
                                                               "coinbase:XLM-USD"}));
        WAIT_FOR(every_stream_has("XLMEUR", 1) && every_stream_has("XLMUSDT", 1) &&
                 coinbase_.feed().open_sessions() == 1);
        binance_.push_book_ticker("XLMEUR", 0.25, 0.2502);
        coinbase_.feed().push(FakeCoinbase::ticker("XLM-USD", "0.27", "0.2699", "0.2701"));
        WAIT_FOR(get_state("binance:XLMEUR")->is_live() &&
                 get_state("coinbase:XLM-USD")->is_live());

        // Captured before the stop, which empties the registry.
        auto managers = std::vector<std::shared_ptr<WsManager>>{
            find_ws_manager("binance:XLMEUR"), find_ws_manager("binance:XLMUSDT"),
            find_ws_manager("coinbase:XLM-USD")};
        // The stop must finish within 8 s even though one peer is silent.
        auto stopping = core::with_timeout(stop_ws_service(), 8s);
        EXPECT_TRUE((co_await std::move(stopping)).has_value());
        EXPECT_TRUE(ws_manager_keys().empty());
        for (const auto& m : managers)
            EXPECT_FALSE(m->running()) << m->market_key();
    });
}

TEST_F(WsStreamsTest, StoppingDuringABackoffEndsAtOnce) {
    RecordingClock clock;
    StreamOptions o = options(&clock);
    // If the stop waited out stop_wait, the 5 s limit below would fail.
    o.stop_wait = 20s;  // a stop that needed cancelling would blow the limit below
    auto state = std::make_shared<MarketState>("XLMEUR", "binance", &clock);
    auto manager = make_ws_manager(state, o);
    own_.push_back(manager);
    // Every stream connection is refused, so the manager is soon sleeping in a back-off.
    binance_.refuse_streams(503);
    run([&]() -> core::Task<void> {
        manager->start(executor_);
        WAIT_FOR(clock.waits(o).size() == 1);
        EXPECT_TRUE(logs_.contains("WS erreur: WsError:"));
        auto stopping = core::with_timeout(manager->stop(), 5s);
        EXPECT_TRUE((co_await std::move(stopping)).has_value());
        EXPECT_FALSE(manager->running());
        // Stopping ends the back-off but leaves the state as it was: DEGRADED.
        EXPECT_EQ(state->ws_state(), WSState::DEGRADED);
    });
}

// ------------------------------------------------ handlers, no network

class IngestTest : public ::testing::Test {
  protected:
    core::ManualClock clock;
    MarketState state{"XLMEUR", "binance", &clock};
    // Parses raw Binance messages straight into the state, without a connection.
    BinanceIngest binance{state};
};

TEST_F(IngestTest, BookTickerStoresOnlySaneTicks) {
    struct Case {
        const char* message;
        Ingest result;
    };
    // Zero, negative, NaN or infinite prices and a bid above the ask are Ignored; a missing field,
    // a malformed number or a message that is not an object is Unparsable; a server shutdown event
    // is a ShutdownNotice; none of them writes a tick.
    const Case cases[] = {
        {R"({"u":1,"s":"XLMEUR","b":"0","B":"1","a":"0.2502","A":"1"})", Ingest::Ignored},
        {R"({"u":1,"s":"XLMEUR","b":"0.2500","B":"1","a":"0","A":"1"})", Ingest::Ignored},
        {R"({"u":1,"s":"XLMEUR","b":"-0.25","B":"1","a":"0.2502","A":"1"})", Ingest::Ignored},
        {R"({"u":1,"s":"XLMEUR","b":"0.2503","B":"1","a":"0.2502","A":"1"})", Ingest::Ignored},
        {R"({"u":1,"s":"XLMEUR","b":"nan","B":"1","a":"0.2502","A":"1"})", Ingest::Ignored},
        {R"({"u":1,"s":"XLMEUR","b":"0.25","B":"1","a":"inf","A":"1"})", Ingest::Ignored},
        {R"({"u":1,"s":"XLMEUR","b":"0.25","B":"1","A":"1"})", Ingest::Unparsable},
        {R"({"u":1,"s":"XLMEUR","b":"0.25x","B":"1","a":"0.2502","A":"1"})", Ingest::Unparsable},
        {R"(not json)", Ingest::Unparsable},
        {R"([1,2])", Ingest::Unparsable},
        {R"({"e":"serverShutdown","E":1767225600000})", Ingest::ShutdownNotice},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(binance.book_ticker(c.message), c.result) << c.message;
        EXPECT_TRUE(state.get_tick().is_null()) << c.message;
    }
    struct Good {
        const char* message;
        double bid, ask;
    };
    // A bid equal to the ask is accepted, and so are JSON numbers in place of strings and messages
    // lacking "u", "s" and the sizes.
    const Good good[] = {
        {R"({"u":1,"s":"XLMEUR","b":"0.25000000","B":"1","a":"0.25020000","A":"1"})", 0.25, 0.2502},
        {R"({"u":2,"s":"XLMEUR","b":"0.2501","B":"1","a":"0.2501","A":"1"})", 0.2501, 0.2501},
        {R"({"b":0.2504,"a":0.2506})", 0.2504, 0.2506},  // numbers as numbers
    };
    for (const auto& g : good) {
        ASSERT_EQ(binance.book_ticker(g.message), Ingest::Tick) << g.message;
        EXPECT_DOUBLE_EQ(state.get_tick()["bid"].get<double>(), g.bid);
        EXPECT_DOUBLE_EQ(state.get_tick()["ask"].get<double>(), g.ask);
        EXPECT_DOUBLE_EQ(*state.get_price(), (g.bid + g.ask) / 2);
    }
    // A rejected tick leaves the last good one in place.
    EXPECT_EQ(binance.book_ticker(R"({"b":"0.2510","a":"0"})"), Ingest::Ignored);
    EXPECT_DOUBLE_EQ(*state.get_price(), 0.2505);
    // Only the three accepted ticks are counted.
    EXPECT_EQ(state.stats()["ticks_received"], 3);
}

TEST_F(IngestTest, KlinesBecomeCurrentOrClosedCandles) {
    const std::string open_1m = FakeBinance::kline_event("XLMEUR", FakeKline{.interval = "1m",
                                                                             .open_ms = kT0,
                                                                             .open = 0.25,
                                                                             .high = 0.26,
                                                                             .low = 0.24,
                                                                             .close = 0.255,
                                                                             .volume = 100,
                                                                             .trades = 7});
    // An unclosed candle becomes the forming candle, and its close time is the last millisecond of
    // the minute.
    ASSERT_EQ(binance.kline(open_1m, "1m"), Ingest::Applied);
    EXPECT_EQ(state.get_current_kline("1m"), (Json{{"open_time", kT0},
                                                   {"close_time", kT0 + 59999},
                                                   {"open", 0.25},
                                                   {"high", 0.26},
                                                   {"low", 0.24},
                                                   {"close", 0.255},
                                                   {"volume", 100.0},
                                                   {"trades", 7}}));
    EXPECT_TRUE(state.get_klines("1m").empty());

    // "i" wins over the stream's timeframe; a closed candle is archived.
    const std::string closed_5m = FakeBinance::kline_event("XLMEUR", FakeKline{.interval = "5m",
                                                                               .open_ms = kT0,
                                                                               .open = 1,
                                                                               .high = 1,
                                                                               .low = 1,
                                                                               .close = 1,
                                                                               .volume = 1,
                                                                               .trades = 1,
                                                                               .closed = true});
    // The event's "i" wins over the stream's timeframe: fed as "1m", it lands in the 5m history,
    // and the closed candle leaves no forming one behind.
    ASSERT_EQ(binance.kline(closed_5m, "1m"), Ingest::Applied);
    EXPECT_EQ(state.get_klines("5m").size(), 1u);
    EXPECT_TRUE(state.get_current_kline("5m").is_null());

    // Bare candle objects: no "x" reads as open, no "n" as 0 trades, no "i"
    // takes the stream's timeframe.
    const char* bare =
        R"({"t":1767225600000,"T":1767229199999,"o":"1","c":"2","h":"3","l":"0.5","v":"10"})";
    // A candle without the "k" wrapper is read directly and takes the stream's timeframe, 1h here.
    ASSERT_EQ(binance.kline(bare, "1h"), Ingest::Applied);
    EXPECT_EQ(state.get_current_kline("1h")["trades"], 0);
    EXPECT_TRUE(state.get_klines("1h").empty());

    // An unknown interval is Ignored; a price that is not a number makes the message Unparsable.
    EXPECT_EQ(binance.kline(R"({"k":{"t":1,"T":2,"i":"1d","o":"1","c":"1","h":"1","l":"1",)"
                            R"("v":"1","x":true}})",
                            "1m"),
              Ingest::Ignored);
    EXPECT_EQ(binance.kline(R"({"k":{"t":1,"T":2,"i":"1m","o":"x","c":"1","h":"1","l":"1",)"
                            R"("v":"1"}})",
                            "1m"),
              Ingest::Unparsable);
    EXPECT_EQ(binance.kline(FakeBinance::server_shutdown_event(), "1m"), Ingest::ShutdownNotice);
    // 1 = the closed 5m candle alone; unclosed and rejected candles add nothing.
    EXPECT_EQ(state.stats()["klines_received"], 1);
}

TEST_F(IngestTest, DepthReplacesTheBookInTheOrderReceived) {
    const std::string payload =
        FakeBinance::depth_event({{0.25, 10}, {0.2499, 20}}, {{0.2501, 5}, {0.2502, 6}});
    // A combined-stream wrapper is unwrapped, giving the same book as the bare payload.
    const std::string combined = R"({"stream":"xlmeur@depth20@100ms","data":)" + payload + "}";
    for (const auto& m : {payload, combined}) {
        ASSERT_EQ(binance.depth(m), Ingest::Applied) << m;
        EXPECT_EQ(state.get_orderbook()["bids"], Json::parse("[[0.25,10.0],[0.2499,20.0]]"));
        EXPECT_EQ(state.get_orderbook()["asks"], Json::parse("[[0.2501,5.0],[0.2502,6.0]]"));
    }
    // A level missing its size makes the message Unparsable and leaves the previous book in place.
    EXPECT_EQ(binance.depth(R"({"bids":[["0.25"]],"asks":[]})"), Ingest::Unparsable);
    EXPECT_EQ(state.get_orderbook()["bids"].size(), 2u);  // untouched
    // Each accepted depth message counts once, so 2.
    EXPECT_EQ(state.stats()["depth_updates"], 2);
}

TEST(KlineAggregator, ReportsABucketWhenTheNextOneBegins) {
    // Buckets of 60 s starting at kT0.
    KlineAggregator one_minute("XLM-USD", 60);
    EXPECT_FALSE(one_minute.add_trade(0.25, 10, kT0 + 10'000));
    EXPECT_FALSE(one_minute.add_trade(0.26, 5, kT0 + 50'000));
    // A trade 65 s in opens the next bucket and reports the previous one; its low is 0.25 because
    // the 0.24 trade belongs to the new bucket, and its close time is the exclusive bucket end,
    // kT0 + 60000.
    const auto closed = one_minute.add_trade(0.24, 1, kT0 + 65'000);
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, (Json{{"open_time", kT0},
                             {"close_time", kT0 + 60'000},
                             {"open", 0.25},
                             {"high", 0.26},
                             {"low", 0.25},
                             {"close", 0.26},
                             {"volume", 15.0},
                             {"trades", 2}}));
    EXPECT_EQ(one_minute.current()["open_time"], kT0 + 60'000);

    // Late: a trade of the reported bucket changes nothing.
    EXPECT_FALSE(one_minute.add_trade(0.99, 100, kT0 + 55'000));
    // Out of order within the bucket: widens the range, is not the close.
    EXPECT_FALSE(one_minute.add_trade(0.245, 2, kT0 + 90'000));
    // This trade arrives after the 90 s one but is older, so it lowers the low to 0.23 while the
    // close stays 0.245, the trade with the latest time.
    EXPECT_FALSE(one_minute.add_trade(0.23, 3, kT0 + 70'000));
    EXPECT_EQ(one_minute.current(), (Json{{"open_time", kT0 + 60'000},
                                          {"close_time", kT0 + 120'000},
                                          {"open", 0.24},
                                          {"high", 0.245},
                                          {"low", 0.23},
                                          {"close", 0.245},
                                          {"volume", 6.0},
                                          {"trades", 3}}));

    // Empty buckets produce no candle: the next report is the 1-minute one.
    const auto after_gap = one_minute.add_trade(0.3, 1, kT0 + 600'000);
    ASSERT_TRUE(after_gap);
    EXPECT_EQ((*after_gap)["open_time"], kT0 + 60'000);
    EXPECT_EQ(one_minute.current()["open_time"], kT0 + 600'000);
}

TEST(KlineAggregator, BucketsFollowTheInterval) {
    struct Case {
        int interval_s;
        std::int64_t first_ms, second_ms;
        bool second_closes_first;
    };
    // 299999 and 300000 fall in different 5-minute buckets, while 0 and 299999 share one; at 900
    // s, 300000 and 600000 share a bucket because kT0 sits on a 15-minute boundary.
    const Case cases[] = {
        {300, kT0 + 299'999, kT0 + 300'000, true},
        {300, kT0 + 0, kT0 + 299'999, false},
        {900, kT0 + 899'000, kT0 + 900'000, true},
        {900, kT0 + 300'000, kT0 + 600'000, false},
    };
    for (const auto& c : cases) {
        KlineAggregator agg("XLM-USD", c.interval_s);
        agg.add_trade(1, 1, c.first_ms);
        EXPECT_EQ(agg.add_trade(2, 1, c.second_ms).has_value(), c.second_closes_first)
            << c.interval_s << " " << c.second_ms;
    }
}

TEST(IsoTime, ReadsTheFormsTheFeedSends) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> ms;
    };
    // Fractions are cut to milliseconds (123456 µs gives 123 ms); a space may replace "T"; a
    // missing zone means UTC; offsets are subtracted (01:00:10+01:00 is 00:00:10Z, and
    // 23:30:10.5-00:30 is 00:00:10.5Z the next day); anything unreadable gives nullopt.
    const Case cases[] = {
        {"2026-01-01T00:00:10.123456Z", kT0 + 10'123},
        {"2026-01-01 00:00:10Z", kT0 + 10'000},
        {"2026-01-01T00:00:10", kT0 + 10'000},  // no zone: UTC
        {"2026-01-01T01:00:10+01:00", kT0 + 10'000},
        {"2025-12-31T23:30:10.5-00:30", kT0 + 10'500},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(iso_to_epoch_ms(c.text), c.ms) << c.text;
}

class CoinbaseFeedTest : public ::testing::Test {
  protected:
    core::ManualClock clock;
    MarketState state{"XLM-USD", "coinbase", &clock};
    // The feed accepts messages for its own product id only, XLM-USD here.
    CoinbaseFeed feed{state, "XLM-USD"};
};

TEST_F(CoinbaseFeedTest, TickersNeedAPositivePriceAndSaneSides) {
    using std::nullopt;
    struct Case {
        std::string message;
        Ingest result;
    };
    // A missing or zero price, a zero bid, a bid above the ask, NaN, another product, heartbeats
    // and subscription acknowledgements are Ignored; truncated JSON or a non-numeric price is
    // Unparsable; none of them writes a tick.
    const Case rejected[] = {
        {FakeCoinbase::ticker("XLM-USD", nullopt, "0.25", "0.26"), Ingest::Ignored},
        {FakeCoinbase::ticker("XLM-USD", "0", "0.25", "0.26"), Ingest::Ignored},
        {FakeCoinbase::ticker("XLM-USD", "0.25", "0", "0.26"), Ingest::Ignored},
        {FakeCoinbase::ticker("XLM-USD", "0.25", "0.2501", "0.25"), Ingest::Ignored},
        {FakeCoinbase::ticker("XLM-USD", "0.25", "0.2499", "nan"), Ingest::Ignored},
        {FakeCoinbase::ticker("XLM-EUR", "0.25", "0.2499", "0.2501"), Ingest::Ignored},
        {FakeCoinbase::heartbeat("XLM-USD"), Ingest::Ignored},
        {R"({"type":"subscriptions","channels":[]})", Ingest::Ignored},
        {"{\"type\":\"ticker\",", Ingest::Unparsable},
        {FakeCoinbase::ticker("XLM-USD", "abc", "0.2499", "0.2501"), Ingest::Unparsable},
    };
    for (const auto& c : rejected) {
        EXPECT_EQ(feed.on_message(c.message), c.result) << c.message;
        EXPECT_TRUE(state.get_tick().is_null()) << c.message;
    }
    ASSERT_EQ(feed.on_message(FakeCoinbase::ticker("XLM-USD", "0.2500", "0.2499", "0.2502")),
              Ingest::Tick);
    // The tick price is the trade price, not the mid of 0.2499 and 0.2502.
    EXPECT_EQ(state.get_tick()["price"], 0.25);  // the trade price, not the mid
    // Sides absent: the price stands in for them.
    ASSERT_EQ(feed.on_message(FakeCoinbase::ticker("XLM-USD", "0.2600")), Ingest::Tick);
    EXPECT_EQ(state.get_tick()["bid"], 0.26);
    EXPECT_EQ(state.get_tick()["ask"], 0.26);
}

// The match at 00:01:05 starts a new minute, closing the first one with 2 trades and a close of
// 0.26; only 1m candles are built, and no forming candle is published on any timeframe.
TEST_F(CoinbaseFeedTest, MatchesBuildOnlyTheShortCandles) {
    const char* times[] = {"2026-01-01T00:00:10.000000Z", "2026-01-01T00:00:50.000000Z",
                           "2026-01-01T00:01:05.000000Z"};
    const char* prices[] = {"0.25", "0.26", "0.24"};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(feed.on_message(FakeCoinbase::match("XLM-USD", prices[i], "2", times[i], i)),
                  Ingest::Applied);
    const Json candles = state.get_klines("1m");
    ASSERT_EQ(candles.size(), 1u);
    EXPECT_EQ(candles[0]["trades"], 2);
    EXPECT_EQ(candles[0]["close"], 0.26);
    for (const char* tf : {"5m", "15m", "1h", "4h"})
        EXPECT_TRUE(state.get_klines(tf).empty()) << tf;
    for (const char* tf : {"1m", "5m", "15m", "1h", "4h"})
        EXPECT_TRUE(state.get_current_kline(tf).is_null()) << tf;
    EXPECT_EQ(feed.on_message(FakeCoinbase::match("XLM-USD", "0.25", "1", "not a time")),
              Ingest::Unparsable);
}

TEST_F(CoinbaseFeedTest, TheLevelTwoBookStartsAtTheSnapshot) {
    using Change = FakeCoinbase::Change;
    // Updates that arrive before a snapshot are ignored and are not counted as depth updates.
    EXPECT_EQ(feed.on_message(FakeCoinbase::l2update("XLM-USD", {{"buy", "0.25", "10"}})),
              Ingest::Ignored);
    EXPECT_EQ(state.stats()["depth_updates"], 0);

    // The zero-size level is dropped; bids are sorted best first (highest), asks best first
    // (lowest).
    ASSERT_EQ(feed.on_message(FakeCoinbase::snapshot(
                  "XLM-USD", {{"0.2490", "5"}, {"0.2500", "10"}, {"0.2480", "0"}},
                  {{"0.2520", "7"}, {"0.2510", "3"}})),
              Ingest::Applied);
    EXPECT_EQ(state.get_orderbook()["bids"], Json::parse("[[0.25,10.0],[0.249,5.0]]"));
    EXPECT_EQ(state.get_orderbook()["asks"], Json::parse("[[0.251,3.0],[0.252,7.0]]"));

    // A size of "0" or "0.000" removes its level; other sizes add levels or replace existing ones.
    ASSERT_EQ(feed.on_message(FakeCoinbase::l2update(
                  "XLM-USD", {Change{"buy", "0.2500", "0"}, Change{"buy", "0.2495", "4"},
                              Change{"sell", "0.2510", "0.000"}, Change{"sell", "0.2530", "1"}})),
              Ingest::Applied);
    EXPECT_EQ(state.get_orderbook()["bids"], Json::parse("[[0.2495,4.0],[0.249,5.0]]"));
    EXPECT_EQ(state.get_orderbook()["asks"], Json::parse("[[0.252,7.0],[0.253,1.0]]"));

    // Only the 20 best of each side are published.
    std::vector<Change> many;
    for (int i = 1; i <= 30; ++i) {
        // Builds buy prices 0.2101 to 0.2130 and sell prices 0.3101 to 0.3130.
        many.push_back({"buy", "0.2" + std::to_string(100 + i), "1"});
        many.push_back({"sell", "0.3" + std::to_string(100 + i), "1"});
    }
    ASSERT_EQ(feed.on_message(FakeCoinbase::l2update("XLM-USD", many)), Ingest::Applied);
    const Json book = state.get_orderbook();
    ASSERT_EQ(book["bids"].size(), 20u);
    ASSERT_EQ(book["asks"].size(), 20u);
    EXPECT_DOUBLE_EQ(book["bids"][0][0].get<double>(), 0.2495);
    // The best 20 bids are 0.2495, 0.249 and then 0.2130 down to 0.2113, which makes 2 + 18; the
    // best ask is still 0.252, below every 0.31xx level.
    EXPECT_DOUBLE_EQ(book["bids"][19][0].get<double>(), 0.2113);
    EXPECT_DOUBLE_EQ(book["asks"][0][0].get<double>(), 0.252);

    // A new connection waits for its own snapshot.
    feed.reset_book();
    EXPECT_EQ(feed.on_message(FakeCoinbase::l2update("XLM-USD", {{"buy", "0.25", "10"}})),
              Ingest::Ignored);
}

}  // namespace
}  // namespace orvane::market
