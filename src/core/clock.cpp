/*
 * Supplies the real time and randomness sources, plus the mechanics of ManualClock, a test clock
 * that moves only on advance(). Real sleeps use an asio steady_timer on the calling coroutine's
 * executor. A manual sleeper registers a deadline in manual steady time and waits on a timer
 * parked at max() until advance() reaches that deadline and posts an expiry in the past. Blocking
 * threads wait on a condition variable that advance() notifies. One mutex guards the wall time,
 * the steady time, the sleeper list and the blocked count.
 */
#include "core/clock.hpp"

#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;

namespace orvane::core {

namespace {

class RealClock final : public Clock {
  public:
    std::chrono::system_clock::time_point now() const override {
        return std::chrono::system_clock::now();
    }
    std::chrono::steady_clock::time_point steady_now() const override {
        return std::chrono::steady_clock::now();
    }
    Task<void> sleep_for(Duration d) override {
        // Cancelling the awaiting coroutine makes async_wait throw operation_aborted, which is the
        // Clock contract.
        asio::steady_timer timer(co_await asio::this_coro::executor, d);
        co_await timer.async_wait(asio::use_awaitable);
    }
};

class RealRandom final : public Random {
  public:
    // Seeded once from random_device. The mutex is needed because one instance is shared across
    // threads and mt19937_64 keeps internal state.
    RealRandom() : engine_(std::random_device{}()) {}
    double uniform(double lo, double hi) override {
        std::lock_guard lock(mutex_);
        return std::uniform_real_distribution<double>(lo, hi)(engine_);
    }
    std::uint64_t next_u64() override {
        std::lock_guard lock(mutex_);
        return engine_();
    }

  private:
    std::mutex mutex_;
    std::mt19937_64 engine_;
};

}  // namespace

void Clock::block_for(Duration d) {
    // A zero or negative duration returns at once without a sleep call.
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
}

Clock& real_clock() {
    // Function-local static: built once on first use, with initialisation that is safe across
    // threads.
    static RealClock clock;
    return clock;
}

Random& real_random() {
    static RealRandom random;
    return random;
}

double SeededRandom::uniform(double lo, double hi) {
    std::lock_guard lock(mutex_);
    return std::uniform_real_distribution<double>(lo, hi)(engine_);
}

std::uint64_t SeededRandom::next_u64() {
    std::lock_guard lock(mutex_);
    return engine_();
}

struct ManualClock::Sleeper {
    // The timer starts at max() so the wait never ends by itself; only wake_due_locked's move to
    // min() or a cancellation releases it.
    explicit Sleeper(const asio::any_io_executor& ex)
        : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    std::chrono::steady_clock::time_point deadline;
    bool due = false;
};

ManualClock::ManualClock(std::chrono::system_clock::time_point start)
    : wall_(start), steady_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)) {}

ManualClock::~ManualClock() = default;

std::chrono::system_clock::time_point ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

std::chrono::steady_clock::time_point ManualClock::steady_now() const {
    std::lock_guard lock(mutex_);
    return steady_;
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard lock(mutex_);
    return sleepers_.size();
}

Task<void> ManualClock::sleep_for(Duration d) {
    // Held by shared_ptr so the list entry and the lambda posted by wake_due_locked keep the
    // sleeper alive after this frame finishes.
    auto sleeper = std::make_shared<Sleeper>(co_await asio::this_coro::executor);
    {
        std::lock_guard lock(mutex_);
        sleeper->deadline = steady_ + d;
        // A non-positive duration is due at once and is never registered, so sleepers() does not
        // count it.
        sleeper->due = d <= Duration::zero();
        if (!sleeper->due) sleepers_.push_back(sleeper);
    }
    if (sleeper->due) co_return;

    boost::system::error_code ec;
    // redirect_error stops the wait from throwing, so the entry is always erased. A wake-up is
    // then told apart from a cancellation by `due`, which is set only under the mutex by
    // wake_due_locked.
    co_await sleeper->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    bool due;
    {
        std::lock_guard lock(mutex_);
        due = sleeper->due;
        std::erase(sleepers_, sleeper);
    }
    if (!due) throw boost::system::system_error(asio::error::operation_aborted);
}

void ManualClock::block_for(Duration d) {
    std::unique_lock lock(mutex_);
    const auto deadline = steady_ + d;
    ++blocked_;
    // For example, with steady_ at T and d of 5 s, advance(3 s) leaves this thread blocked and a
    // further advance(2 s) releases it. A zero d returns at once.
    advanced_.wait(lock, [&] { return steady_ >= deadline; });
    --blocked_;
}

std::size_t ManualClock::blocked() const {
    std::lock_guard lock(mutex_);
    return blocked_;
}

void ManualClock::advance(Duration d) {
    {
        std::lock_guard lock(mutex_);
        steady_ += d;
        // Wall time moves by the same amount as steady time; set_wall_time moves it alone, without
        // waking anyone.
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
        wake_due_locked();
    }
    // Notified after the lock is released, so woken block_for threads do not contend for the mutex
    // straight away.
    advanced_.notify_all();
}

void ManualClock::set_wall_time(std::chrono::system_clock::time_point t) {
    std::lock_guard lock(mutex_);
    wall_ = t;
}

void ManualClock::wake_due_locked() {
    for (auto& s : sleepers_) {
        // A deadline equal to the new steady time counts as due, since only a deadline strictly
        // later is skipped. Sleepers already marked due are not posted again.
        if (s->due || s->deadline > steady_) continue;
        s->due = true;
        // Moving the expiry to the past (rather than cancel()) also releases a
        // wait that has not started yet. Timers are touched only on their own
        // executor.
        asio::post(s->timer.get_executor(),
                   [s] { s->timer.expires_at(asio::steady_timer::time_point::min()); });
    }
}

}  // namespace orvane::core
