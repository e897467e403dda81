// The live market state: what readers see, the registry's key rules and the
// candle-close wake-ups across threads and event loops. Time comes from a
// ManualClock; a test advances it only once the waiters have gone to sleep.
#include "market/state.hpp"

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "core/time.hpp"
#include "support/child_process.hpp"

namespace orvane::market {
namespace {

using namespace std::chrono_literals;
using core::Json;
using core::ManualClock;

// Every price field of the candle is `close`, so only open_time and close tell candles apart;
// close_time is open_time + 59999 ms, the last millisecond of the minute (open 60000 gives close
// 119999), the same form a closed one-minute candle from the exchange has.
Json candle(std::int64_t open_time, double close) {
    return Json{{"open_time", open_time}, {"close_time", open_time + 59999},
                {"open", close},          {"high", close},
                {"low", close},           {"close", close},
                {"volume", 1.0},          {"trades", 3}};
}

// Runs `task` on its own event loop in its own thread.
template <class T>
std::future<T> run_on_own_loop(core::Task<T> task) {
    // std::launch::async gives the task a thread of its own; the lambda is mutable so the captured
    // task can be moved again into loop.run, and the future hands back the task's result, so the
    // test thread stays free to act as the writer while it blocks on get().
    return std::async(std::launch::async, [t = std::move(task)]() mutable {
        core::EventLoop loop;
        return loop.run(std::move(t));
    });
}

// Runs the task to its end on a loop on the calling thread; only fit for tasks that finish with no
// other thread's help, since no one here advances the ManualClock.
template <class T>
T run_here(core::Task<T> task) {
    core::EventLoop loop;
    return loop.run(std::move(task));
}

// Passes once exactly n coroutines sleep on the manual clock, so an advance is never spent before
// a waiter has registered; returns false if that count is never reached.
bool sleeping(const ManualClock& clock, std::size_t n) {
    return test::eventually([&] { return clock.sleepers() == n; });
}

// The state takes the fixture's ManualClock, so every time stamp and age in these tests moves only
// with clock.advance.
class MarketStateTest : public ::testing::Test {
  protected:
    double now_s() const { return core::epoch_seconds(clock.now()); }

    // Declared before `state`, and members are built in declaration order, so the clock exists
    // when the state stores its address.
    ManualClock clock;
    MarketState state{"XLMEUR", "binance", &clock};
};

// A state nobody has fed yet: all five tracked timeframes show zero candles and every counter is
// zero.
TEST_F(MarketStateTest, FreshStateHasNoPriceAndIsNotLive) {
    EXPECT_EQ(state.market_key(), "binance:XLMEUR");
    EXPECT_TRUE(state.get_tick().is_null());
    EXPECT_EQ(state.get_price(), std::nullopt);
    EXPECT_FALSE(state.is_live());
    EXPECT_FALSE(state.is_safe_to_trade());
    EXPECT_EQ(state.last_tick_time(), 0.0);

    const Json snap = state.snapshot();
    EXPECT_EQ(snap["ws_state"], "init");
    EXPECT_TRUE(snap["last_tick_age_s"].is_null());
    EXPECT_EQ(snap["tick"], Json::parse(R"({"price":null,"bid":null,"ask":null,"ts":null})"));
    EXPECT_EQ(snap["klines_count"], Json::parse(R"({"1m":0,"5m":0,"15m":0,"1h":0,"4h":0})"));
    EXPECT_EQ(snap["orderbook_depth"], Json::parse(R"({"bids":0,"asks":0})"));
    EXPECT_EQ(snap["stats"], Json::parse(R"({"ticks_received":0,"klines_received":0,
                                             "depth_updates":0,"reconnects":0})"));
}

TEST_F(MarketStateTest, TicksBookAndSnapshotAreCopiesOfTheLatestData) {
    // No time stamp is passed, so the tick takes the clock's current time; after the 1.5 s advance
    // the tick's ts is now_s() - 1.5 and the snapshot reports an age of 1.5 s.
    state.update_tick(0.25, 0.2499, 0.2501);  // time from the clock
    clock.advance(1500ms);
    // The book's own time stamp, 1234.5, is stored as given rather than taken from the clock.
    state.update_orderbook({{0.2499, 100}, {0.2498, 50}}, {{0.2501, 70}}, 1234.5);

    EXPECT_EQ(state.get_tick(),
              (Json{{"price", 0.25}, {"bid", 0.2499}, {"ask", 0.2501}, {"ts", now_s() - 1.5}}));
    EXPECT_EQ(state.get_price(), 0.25);
    EXPECT_EQ(state.get_orderbook(),
              Json::parse(R"({"bids":[[0.2499,100.0],[0.2498,50.0]],"asks":[[0.2501,70.0]],
                              "ts":1234.5})"));

    const Json snap = state.snapshot();
    EXPECT_EQ(snap["last_tick_age_s"], 1.5);
    EXPECT_EQ(snap["orderbook_depth"], Json::parse(R"({"bids":2,"asks":1})"));
    EXPECT_EQ(snap["stats"]["ticks_received"], 1);
    EXPECT_EQ(snap["stats"]["depth_updates"], 1);
}

TEST_F(MarketStateTest, HistoryKeepsTheLast240ClosedCandlesPerTimeframe) {
    // 241 closed candles, opening at minutes 0 to 240, against a cap of kHistory; the oldest
    // (open_time 0) is dropped, so the front is minute 1.
    for (int i = 0; i < 241; ++i)
        state.update_kline("1m", candle(i * 60000, 0.2 + i * 0.0001), true);
    // An unclosed update becomes the forming candle only and stays out of the history.
    state.update_kline("1m", candle(241 * 60000, 0.3), false);

    const Json all = state.get_klines("1m", 0);
    ASSERT_EQ(all.size(), kHistory);
    EXPECT_EQ(all.front()["open_time"], 60000);  // the first candle is gone
    EXPECT_EQ(all.back()["open_time"], 240 * 60000);
    EXPECT_EQ(state.get_klines("1m").size(), 60u);  // default limit
    const Json last3 = state.get_klines("1m", 3);
    ASSERT_EQ(last3.size(), 3u);
    // A limit of 3 returns the newest three in ascending order: minutes 238, 239 and 240.
    EXPECT_EQ(last3[0]["open_time"], 238 * 60000);
    EXPECT_EQ(state.get_current_kline("1m")["open_time"], 241 * 60000);
    EXPECT_TRUE(state.get_klines("5m").empty());

    // A close makes the forming candle history and clears it.
    state.update_kline("1m", candle(241 * 60000, 0.31), true);
    EXPECT_TRUE(state.get_current_kline("1m").is_null());
    // Only closed updates are counted: 241 from the loop plus this close gives 242, while the
    // unclosed update above adds nothing.
    EXPECT_EQ(state.snapshot()["stats"]["klines_received"], 242);
}

// A timeframe outside the tracked set is dropped everywhere, and the snapshot carries no entry for
// it.
TEST_F(MarketStateTest, UnknownTimeframeChangesNothingAndReadsEmpty) {
    state.update_kline("1d", candle(0, 1.0), true);
    state.update_kline("1d", candle(0, 1.0), false);
    EXPECT_EQ(state.snapshot()["stats"]["klines_received"], 0);
    EXPECT_EQ(state.get_klines("1d", 0), Json::array());
    EXPECT_TRUE(state.get_current_kline("1d").is_null());
    EXPECT_TRUE(state.snapshot()["current_kline"].is_object());
    EXPECT_FALSE(state.snapshot()["current_kline"].contains("1d"));
    // Must come back null without sleeping on the clock: nothing advances it on this thread, so a
    // real wait would never end.
    EXPECT_TRUE(run_here(state.wait_kline_close("1d", 1.0)).is_null());
}

// The age limit is strict: 29.9 s is still safe, 30.0 s is not; is_live reflects only the feed
// state, so a stale tick leaves it true.
TEST_F(MarketStateTest, SafeToTradeNeedsLiveFeedAndATickYoungerThan30s) {
    state.update_tick(0.25, 0.2499, 0.2501);
    EXPECT_FALSE(state.is_safe_to_trade());  // fresh tick, feed not live
    state.set_ws_state(WSState::LIVE);
    EXPECT_TRUE(state.is_live());
    EXPECT_TRUE(state.is_safe_to_trade());
    clock.advance(29900ms);
    EXPECT_TRUE(state.is_safe_to_trade());
    clock.advance(100ms);
    EXPECT_FALSE(state.is_safe_to_trade());  // 30 s old while still LIVE
    EXPECT_TRUE(state.is_live());
    state.update_tick(0.26, 0.2599, 0.2601);
    EXPECT_TRUE(state.is_safe_to_trade());
    // A fresh tick does not outweigh a DEGRADED feed.
    state.set_ws_state(WSState::DEGRADED);
    EXPECT_FALSE(state.is_safe_to_trade());
}

TEST_F(MarketStateTest, StateChangesAreLoggedAndReconnectsCounted) {
    core::LogCapture logs;
    struct Step {
        WSState to;
        long long reconnects_after;
        const char* line;  // nullptr: nothing logged
    };
    // Reconnects count each move into CONNECTING from LIVE or DEGRADED; leaving INIT or DEAD for
    // CONNECTING adds nothing (0 stays 0, 2 stays 2), and a set to the current state neither logs
    // nor counts.
    const Step steps[] = {
        {WSState::INIT, 0, nullptr},  // same state: neither logged nor counted
        {WSState::CONNECTING, 0, "WS state: init -> connecting"},
        {WSState::LIVE, 0, "WS state: connecting -> live"},
        {WSState::LIVE, 0, nullptr},
        {WSState::CONNECTING, 1, "WS state: live -> connecting"},
        {WSState::DEGRADED, 1, "WS state: connecting -> degraded"},
        {WSState::CONNECTING, 2, "WS state: degraded -> connecting"},
        {WSState::DEAD, 2, "WS state: connecting -> dead"},
        {WSState::CONNECTING, 2, "WS state: dead -> connecting"},
    };
    for (const auto& s : steps) {
        logs.clear();
        state.set_ws_state(s.to);
        // Placed after the set, the trace still labels every expectation below it in this
        // iteration.
        SCOPED_TRACE(std::string(to_text(s.to)));
        EXPECT_EQ(state.ws_state(), s.to);
        EXPECT_EQ(state.snapshot()["stats"]["reconnects"], s.reconnects_after);
        if (s.line) {
            ASSERT_EQ(logs.records().size(), 1u);
            EXPECT_EQ(logs.records()[0].message, s.line);
            EXPECT_EQ(logs.records()[0].logger, "xlm.market.ws");
        } else {
            EXPECT_TRUE(logs.records().empty());
        }
    }
}

TEST_F(MarketStateTest, WaitTickReturnsTheNextTickOrNullAfterTheTimeout) {
    // The tick is given an explicit time stamp of 100.0, reused by the next tick.
    state.update_tick(0.25, 0.2499, 0.2501, 100.0);
    auto next = run_on_own_loop(state.wait_tick(30.0));
    // The waiter must be asleep before the new tick is written, otherwise the tick could land
    // before the wait began and be missed.
    ASSERT_TRUE(sleeping(clock, 1));
    // Same time stamp as before: still a new tick.
    state.update_tick(0.27, 0.2699, 0.2701, 100.0);
    // 100 ms is far below the 30 s timeout, so a result can only be the new tick, never a timeout.
    clock.advance(100ms);
    EXPECT_EQ(next.get()["price"], 0.27);

    auto none = run_on_own_loop(state.wait_tick(0.25));
    // Each round first waits for the waiter to be asleep again, so every 100 ms advance reaches
    // it; after 300 ms the 0.25 s timeout has passed.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(sleeping(clock, 1));
        clock.advance(100ms);
    }
    EXPECT_TRUE(none.get().is_null());
}

TEST_F(MarketStateTest, CloseWakesEveryWaiterOnTheirOwnLoops) {
    // Two waiters on two event loops, the writer on this thread.
    auto a = run_on_own_loop(state.wait_kline_close("5m", 3600.0));
    auto b = run_on_own_loop(state.wait_kline_close("5m", 3600.0));
    ASSERT_TRUE(sleeping(clock, 2));
    // Neither a close on another timeframe nor an unclosed 5m update may wake a 5m waiter;
    // wait_for(0s) checks `a` is still pending.
    state.update_kline("1m", candle(0, 0.1), true);  // another timeframe wakes no one
    state.update_kline("5m", candle(300000, 0.2), false);
    EXPECT_EQ(a.wait_for(0s), std::future_status::timeout);

    // One close is delivered to every waiter, not handed to just one of them.
    state.update_kline("5m", candle(300000, 0.21), true);
    EXPECT_EQ(a.get()["close"], 0.21);
    EXPECT_EQ(b.get()["close"], 0.21);
}

TEST_F(MarketStateTest, ATimedOutWaiterNeverTakesACloseFromTheOthers) {
    auto quitter = run_on_own_loop(state.wait_kline_close("5m", 1.0));
    auto patient = run_on_own_loop(state.wait_kline_close("5m", 3600.0));
    ASSERT_TRUE(sleeping(clock, 2));
    // The 1 s advance ends only the quitter's wait; the check that one sleeper is left shows the
    // quitter's registration is gone.
    clock.advance(1s);
    EXPECT_TRUE(quitter.get().is_null());
    ASSERT_TRUE(sleeping(clock, 1));

    state.update_kline("5m", candle(0, 0.2), true);
    EXPECT_EQ(patient.get()["open_time"], 0);

    // A waiter arriving after that close waits for the next one.
    auto late = run_on_own_loop(state.wait_kline_close("5m", 3600.0));
    ASSERT_TRUE(sleeping(clock, 1));
    state.update_kline("5m", candle(300000, 0.3), true);
    EXPECT_EQ(late.get()["open_time"], 300000);
}

// With no timeout given, the waiter sleeps on no clock, so only a close from another thread can
// end it.
TEST_F(MarketStateTest, WaiterWithoutTimeoutWakesOnAWriterThread) {
    std::atomic<bool> done{false};
    auto waiter = run_on_own_loop(state.wait_kline_close("1h"));
    std::thread writer([&] {
        // The waiter's registration is not observable: keep closing candles
        // until it has taken one.
        for (std::int64_t i = 0; !done; ++i) {
            // Each candle opens on an hour boundary, so any candle the waiter receives has an
            // open_time that is a multiple of 3600000, as checked below.
            state.update_kline("1h", candle(i * 3600000, 0.1), true);
            std::this_thread::sleep_for(1ms);
        }
    });
    const Json got = waiter.get();
    // Set only after the waiter has its candle, so the writer keeps closing candles until one has
    // been taken.
    done = true;
    writer.join();
    ASSERT_TRUE(got.is_object());
    EXPECT_EQ(got["open_time"].get<std::int64_t>() % 3600000, 0);
}

// ----------------------------------------------------------------- registry

class RegistryTest : public ::testing::Test {
  protected:
    // The registry is shared by the whole process; clearing it on both sides keeps each test's
    // states from leaking into the next.
    void SetUp() override { clear_registry_for_tests(); }
    void TearDown() override { clear_registry_for_tests(); }
};

// Binance symbols are upper-cased with dashes removed; Coinbase turns XLMUSD into XLM-USD but
// leaves BTCUSD as it is; exchange names are lower-cased; a key that already has a colon is kept
// as written and the exchange argument is ignored; no exchange means binance.
TEST_F(RegistryTest, KeyRules) {
    struct Case {
        const char* symbol;
        std::optional<std::string_view> exchange;
        const char* key;
    };
    const Case cases[] = {
        {"XLMEUR", std::nullopt, "binance:XLMEUR"},
        {"binance:XLMEUR", std::nullopt, "binance:XLMEUR"},
        {"xlm-eur", "binance", "binance:XLMEUR"},
        {"xlmusdc", "Binance", "binance:XLMUSDC"},
        {"XLMUSD", "coinbase", "coinbase:XLM-USD"},
        {"xlm-usd", "COINBASE", "coinbase:XLM-USD"},
        {"BTCUSD", "coinbase", "coinbase:BTCUSD"},
        {"binance:xlmeur", std::nullopt, "binance:xlmeur"},  // a full key is taken as written
        {"Coinbase:XLM-USD", "binance", "coinbase:XLM-USD"},
        {"kraken:XLM:EUR", std::nullopt, "kraken:XLM:EUR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.symbol);
        EXPECT_EQ(market_key_for(c.symbol, c.exchange), c.key);
        // The state get_state creates or returns carries exactly the key market_key_for computes.
        EXPECT_EQ(get_state(c.symbol, c.exchange)->market_key(), c.key);
    }
    auto cb = get_state("XLMUSD", "coinbase");
    // symbol() is the normalised product id without the exchange prefix.
    EXPECT_EQ(cb->symbol(), "XLM-USD");
    EXPECT_EQ(cb->exchange(), "coinbase");
}

TEST_F(RegistryTest, OneStatePerMarketKey) {
    // With no arguments get_state gives the binance:XLMEUR state.
    auto a = get_state();
    EXPECT_EQ(a->market_key(), "binance:XLMEUR");
    EXPECT_EQ(get_state("binance:XLMEUR"), a);
    EXPECT_EQ(get_state("xlm-eur", "binance"), a);
    // Full keys are case-sensitive, so the lower-case key names a second, separate state.
    EXPECT_NE(get_state("binance:xlmeur"), a);
    EXPECT_EQ(find_state("XLMEUR"), a);
    // find_state only looks up; a miss returns nullptr and leaves the registry unchanged.
    EXPECT_EQ(find_state("XLMUSDT"), nullptr);  // find never creates
    get_state("XLMUSD", "coinbase");
    EXPECT_THAT(all_market_keys(),
                ::testing::ElementsAre("binance:XLMEUR", "binance:xlmeur", "coinbase:XLM-USD"));
    EXPECT_EQ(all_symbols(), all_market_keys());
    EXPECT_EQ(list_states().at("binance:XLMEUR"), a);
}

// Every thread spins on `go`, so all eight call get_state for a new key at almost the same moment;
// they must all get one pointer, with one registry entry.
TEST_F(RegistryTest, ConcurrentFirstRequestsGetTheSameState) {
    constexpr int kThreads = 8;
    std::vector<std::shared_ptr<MarketState>> got(kThreads);
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            while (!go)
                std::this_thread::yield();
            got[i] = get_state("XLMUSDT");
        });
    go = true;
    for (auto& t : threads)
        t.join();
    for (const auto& s : got)
        EXPECT_EQ(s, got[0]);
    EXPECT_EQ(list_states().size(), 1u);
}

}  // namespace
}  // namespace orvane::market
