// Time sources. Every service takes a Clock so that tests drive time by hand
// (ManualClock) instead of sleeping real seconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace orvane::core {

template <class T = void>
using Task = boost::asio::awaitable<T>;

class Clock {
  public:
    using Duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;
    // Wall time, for time stamps in records and logs.
    virtual std::chrono::system_clock::time_point now() const = 0;
    // Monotonic time, for deadlines and intervals.
    virtual std::chrono::steady_clock::time_point steady_now() const = 0;
    // Suspends the calling coroutine for `d`. Honours the coroutine's
    // cancellation: a cancelled sleep throws boost::system::system_error
    // (operation_aborted).
    virtual Task<void> sleep_for(Duration d) = 0;
    // Blocks the calling worker thread for `d` (blocking code's pauses, such
    // as the spaced look-ups of an order whose outcome is unknown). Never
    // call it on the event-loop thread.
    virtual void block_for(Duration d);
};

// The real clocks; one process-wide instance.
Clock& real_clock();

// A clock that moves only when told to. Sleepers wake when advance() carries
// time past their deadline. Thread-safe: advance() may be called from any
// thread while the sleepers live on an event loop.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(
        std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{
            std::chrono::seconds{1767225600}});
    ~ManualClock() override;

    std::chrono::system_clock::time_point now() const override;
    std::chrono::steady_clock::time_point steady_now() const override;
    Task<void> sleep_for(Duration d) override;
    // Returns once advance() has carried time past the deadline.
    void block_for(Duration d) override;

    void advance(Duration d);
    void set_wall_time(std::chrono::system_clock::time_point t);
    // Number of coroutines currently sleeping on this clock; lets a test wait
    // until the code under test has reached its sleep before advancing.
    std::size_t sleepers() const;
    // Threads currently inside block_for().
    std::size_t blocked() const;

  private:
    struct Sleeper;
    void wake_due_locked();

    mutable std::mutex mutex_;
    std::chrono::system_clock::time_point wall_;
    std::chrono::steady_clock::time_point steady_;
    std::vector<std::shared_ptr<Sleeper>> sleepers_;
    std::condition_variable advanced_;
    std::size_t blocked_ = 0;
};

// Source of randomness for jitter and back-off; injectable so that tests get
// repeatable draws. Thread-safe.
class Random {
  public:
    virtual ~Random() = default;
    // Uniform in [lo, hi].
    virtual double uniform(double lo, double hi) = 0;
    virtual std::uint64_t next_u64() = 0;
};

Random& real_random();

class SeededRandom final : public Random {
  public:
    explicit SeededRandom(std::uint64_t seed) : engine_(seed) {}
    double uniform(double lo, double hi) override;
    std::uint64_t next_u64() override;

  private:
    std::mutex mutex_;
    std::mt19937_64 engine_;
};

}  // namespace orvane::core
