// The concurrency primitives every service relies on. Time is driven by a
// ManualClock wherever a deadline is involved, so nothing sleeps real seconds.
#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/system/system_error.hpp>

using namespace orvane::core;
using namespace std::chrono_literals;

namespace {

// Advances the clock in steps while the loop runs, from another thread.
class ClockDriver {
  public:
    // The lambda captures this and reads stop_, which is declared before thread_ and so is already
    // initialised when the thread starts. Each step sleeps 1ms of real time before advancing,
    // which gives the loop time to register new sleepers between advances.
    ClockDriver(ManualClock& clock, Clock::Duration step, int steps)
        : thread_([&clock, step, steps, this] {
              for (int i = 0; i < steps && !stop_; ++i) {
                  std::this_thread::sleep_for(1ms);
                  clock.advance(step);
              }
          }) {}
    // Setting stop_ before join lets a test that finishes early end the driver before it has taken
    // all its steps, so the destructor does not wait out the full run.
    ~ClockDriver() {
        stop_ = true;
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Awaitables are named before co_await throughout: see run_sync's note on
// g++ 12 and by-value coroutine arguments.
Task<int> add_on_pool(int a, int b) {
    // a and b are passed to run_sync beside the lambda rather than captured, and the sum comes
    // back as the awaited value, so add_on_pool(2, 3) yields 5.
    auto work = run_sync([](int x, int y) { return x + y; }, a, b);
    co_return co_await std::move(work);
}

Task<void> fail_on_pool() {
    // The exception is raised on the worker thread and has to cross back to the awaiting
    // coroutine.
    auto work = run_sync([] { throw std::runtime_error("boom on worker"); });
    co_await std::move(work);
}

}  // namespace

TEST(RuntimeRunSync, ReturnsValueAndRunsOffTheLoopThread) {
    EventLoop loop;
    auto loop_thread = std::this_thread::get_id();
    std::thread::id worker_thread;
    auto main = [&]() -> Task<int> {
        int r = co_await add_on_pool(2, 3);
        // worker_thread is written on the worker and read only after loop.run has returned.
        auto record = run_sync([&worker_thread] { worker_thread = std::this_thread::get_id(); });
        co_await std::move(record);
        // Resumes on the loop thread after the worker finished.
        EXPECT_EQ(std::this_thread::get_id(), loop_thread);
        co_return r;
    };
    auto task = main();
    EXPECT_EQ(loop.run(std::move(task)), 5);
    // Only a differing thread id shows that the blocking call ran off the loop thread.
    EXPECT_NE(worker_thread, loop_thread);
}

TEST(RuntimeRunSync, RethrowsTheWorkersFailure) {
    EventLoop loop;
    // The inner catch checks the message and then rethrows, so the outer EXPECT_THROW still sees
    // the exception type.
    EXPECT_THROW(
        {
            try {
                loop.run(fail_on_pool());
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "boom on worker");
                throw;
            }
        },
        std::runtime_error);
}

TEST(RuntimeRunSync, TimeoutAbandonsStuckBlockingWork) {
    // The blocking call outlives the deadline; the awaiting coroutine must not.
    EventLoop loop;
    // The worker blocks on this shared future; only set_value after loop.run lets that thread
    // finish.
    std::promise<void> release;
    auto released = release.get_future().share();
    auto main = [&]() -> Task<bool> {
        auto stuck = run_sync([released] {
            released.wait();
            return 1;
        });
        // No clock is passed, so the 20ms limit is real time; false from has_value means the limit
        // won.
        auto limited = with_timeout(std::move(stuck), 20ms);
        auto r = co_await std::move(limited);
        co_return r.has_value();
    };
    auto task = main();
    EXPECT_FALSE(loop.run(std::move(task)));
    // Releasing only after the loop has returned proves the coroutine finished while the blocking
    // call was still stuck.
    release.set_value();
}

TEST(RuntimeTimeout, ResultWhenFastEmptyWhenSlowFailurePassesThrough) {
    ManualClock clock;
    EventLoop loop;
    auto fast = [&]() -> Task<int> { co_return 7; };
    auto slow = [&]() -> Task<int> {
        // The 10s sleep is longer than both the 5s and 1s limits below, so it can only finish
        // after a limit has fired.
        co_await clock.sleep_for(10s);
        co_return 8;
    };
    auto failing = [&]() -> Task<int> {
        throw std::runtime_error("failed early");
        co_return 0;
    };
    auto main = [&]() -> Task<void> {
        // fast completes before any clock advance matters, so the optional holds 7.
        auto fast_limited = with_timeout(fast(), 5s, clock);
        auto a = co_await std::move(fast_limited);
        EXPECT_EQ(a, std::optional<int>(7));
        auto slow_limited = with_timeout(slow(), 5s, clock);
        auto b = co_await std::move(slow_limited);
        EXPECT_FALSE(b.has_value());
        // A failure must surface at once, not after the time limit. Its limit
        // runs on a clock nobody advances, so only an immediate failure can get
        // out before the real-time guard answers empty.
        ManualClock still;
        auto failing_limited = with_timeout(failing(), 5s, still);
        auto guarded = with_timeout(std::move(failing_limited), 5s);
        EXPECT_THROW(co_await std::move(guarded), std::runtime_error);
        // The same 10s sleep under a 1s limit raises TimeoutError instead of returning an empty
        // optional.
        auto throwing = with_timeout_or_throw(slow(), 1s, "lent", clock);
        EXPECT_THROW(co_await std::move(throwing), TimeoutError);
    };
    // 1000 one-second steps are enough to pass every limit on clock; the driver is created before
    // main runs, so steps may begin before the first await.
    ClockDriver driver(clock, 1s, 1000);
    auto task = main();
    loop.run(std::move(task));
}

TEST(RuntimeStopEvent, WakesWaitersSetFromAnotherThreadAndEndsSleeps) {
    ManualClock clock;
    EventLoop loop;
    StopEvent stop;
    auto main = [&]() -> Task<void> {
        // A long sleep ends early when stop is set.
        bool slept = co_await sleep_or_stop(clock, 1h, stop);
        EXPECT_FALSE(slept);
        co_await stop.wait();  // already set: returns at once
        // stop is already set, so even a 1s sleep returns false at once.
        EXPECT_FALSE(co_await sleep_or_stop(clock, 1s, stop));
    };
    std::thread setter([&] {
        std::this_thread::sleep_for(10ms);
        stop.set();
    });
    auto task = main();
    loop.run(std::move(task));
    setter.join();
    EXPECT_TRUE(stop.is_set());
}

// Nothing sets stop here; the 1s sleep ends after about ten 100ms steps and reports true.
TEST(RuntimeStopEvent, SleepCompletesWhenTimePasses) {
    ManualClock clock;
    EventLoop loop;
    StopEvent stop;
    ClockDriver driver(clock, 100ms, 1000);
    auto task = sleep_or_stop(clock, 1s, stop);
    EXPECT_TRUE(loop.run(std::move(task)));
}

TEST(RuntimeFirstOf, FirstToEndCancelsTheOthersAndWaitsForThem) {
    ManualClock clock;
    EventLoop loop;
    std::atomic<int> cleaned{0};
    // Cleanup's destructor counts every sleeper frame that is destroyed, whether it finished or
    // was cancelled.
    auto sleeper = [&](Clock::Duration d) -> Task<void> {
        struct Cleanup {
            std::atomic<int>& n;
            ~Cleanup() { ++n; }
        } c{cleaned};
        co_await clock.sleep_for(d);
    };
    ClockDriver driver(clock, 1s, 1000);
    std::vector<Task<void>> tasks;
    tasks.push_back(sleeper(1h));
    tasks.push_back(sleeper(2s));
    tasks.push_back(sleeper(1h));
    auto task = first_of(std::move(tasks));
    // The 2s sleeper at index 1 is the first to finish, so first_of returns its index.
    EXPECT_EQ(loop.run(std::move(task)), 1u);
    // The count of 3 includes the winner's own frame.
    EXPECT_EQ(cleaned.load(), 3);  // the two losers were unwound before first_of returned
}

TEST(RuntimeFirstOf, RethrowsTheWinnersFailure) {
    EventLoop loop;
    StopEvent never;
    auto failing = []() -> Task<void> {
        throw std::runtime_error("service died");
        co_return;
    };
    std::vector<Task<void>> tasks;
    // never is not set anywhere, so the only way this first_of can end is through the failing
    // branch.
    tasks.push_back(never.wait());
    tasks.push_back(failing());
    EXPECT_THROW(loop.run(first_of(std::move(tasks))), std::runtime_error);
}

TEST(RuntimeGather, ReportsOkFailedAndTimedOutPerBranchByTheDeadline) {
    ManualClock clock;
    EventLoop loop;
    std::promise<void> release;
    auto released = release.get_future().share();
    auto ok = []() -> Task<int> { co_return 1; };
    auto failed = []() -> Task<int> {
        throw std::runtime_error("exchange down");
        co_return 0;
    };
    auto slow = [&]() -> Task<int> {
        // One hour is past the 30s deadline, so this branch must come back TimedOut.
        co_await clock.sleep_for(1h);
        co_return 3;
    };
    // Blocking work that never ends before the deadline: must not hold the join.
    auto stuck = [released]() -> Task<int> {
        auto work = run_sync([released] {
            released.wait();
            return 4;
        });
        co_return co_await std::move(work);
    };
    std::vector<Task<int>> tasks;
    tasks.push_back(ok());
    tasks.push_back(failed());
    tasks.push_back(slow());
    tasks.push_back(stuck());
    ClockDriver driver(clock, 1s, 1000);
    // Results come back in input order, one Outcome per task, whether it succeeded, failed or ran
    // out of time.
    auto results = loop.run(gather_with_deadline(std::move(tasks), 30s, clock));
    // The worker is released only after the join, which proves the deadline did not wait on it.
    release.set_value();
    ASSERT_EQ(results.size(), 4u);
    EXPECT_TRUE(results[0].ok());
    EXPECT_EQ(results[0].value, 1);
    EXPECT_EQ(results[1].status, Outcome<int>::Status::Failed);
    // The stored error is the exception's what() text.
    EXPECT_EQ(results[1].error, "exchange down");
    EXPECT_EQ(results[2].status, Outcome<int>::Status::TimedOut);
    EXPECT_EQ(results[3].status, Outcome<int>::Status::TimedOut);
}

TEST(RuntimeTaskHandle, CancelStopsABackgroundTaskAndJoinWaitsForIt) {
    ManualClock clock;
    EventLoop loop;
    std::atomic<bool> unwound{false};
    // The loop never ends by itself; the Flag destructor shows the frame was unwound by cancel.
    auto forever = [&]() -> Task<void> {
        struct Flag {
            std::atomic<bool>& f;
            ~Flag() { f = true; }
        } flag{unwound};
        for (;;)
            co_await clock.sleep_for(1s);
    };
    auto main = [&]() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto h = spawn(ex, forever(), "dashboard-api");
        EXPECT_FALSE(h.done());
        h.cancel();
        // join waits until the cancelled task has finished unwinding, so done() is true on the
        // next line.
        co_await h.join();
        EXPECT_TRUE(h.done());
    };
    auto task = main();
    loop.run(std::move(task));
    EXPECT_TRUE(unwound.load());
}

TEST(RuntimeManualClock, SleepersWakeOnlyWhenTheirDeadlinePasses) {
    ManualClock clock;
    EventLoop loop;
    std::vector<int> order;
    auto sleeper = [&](int id, Clock::Duration d) -> Task<void> {
        co_await clock.sleep_for(d);
        order.push_back(id);
    };
    auto main = [&]() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto a = spawn(ex, sleeper(1, 30s), "a");
        auto b = spawn(ex, sleeper(2, 10s), "b");
        boost::asio::steady_timer t(ex);
        // Polls with a real 1ms timer until both sleepers are registered, so the advances below
        // cannot be missed.
        while (clock.sleepers() < 2) {
            t.expires_after(1ms);
            co_await t.async_wait(boost::asio::use_awaitable);
        }
        // After 9s neither the 10s nor the 30s deadline has passed; the 5ms real wait gives a
        // wrong early wake-up the chance to show.
        clock.advance(9s);
        t.expires_after(5ms);
        co_await t.async_wait(boost::asio::use_awaitable);
        EXPECT_TRUE(order.empty());
        // 9s + 1s = 10s reaches b's deadline only; adding 20s later makes 30s and wakes a.
        clock.advance(1s);
        co_await b.join();
        EXPECT_EQ(order, std::vector<int>({2}));
        clock.advance(20s);
        co_await a.join();
    };
    auto task = main();
    loop.run(std::move(task));
    EXPECT_EQ(order, std::vector<int>({2, 1}));
}
