// A manual clock on which blocking pauses pass at once: block_for() moves
// the time forward by its duration and records it. Code that waits on the
// clock between attempts (the spaced look-ups of an order whose outcome is
// unknown) then runs without real waiting, and a test can see how the
// attempts were spaced. Coroutine sleeps still wait for advance().
#pragma once

#include <mutex>
#include <vector>

#include "core/clock.hpp"

namespace orvane::test {

class SteppingClock final : public core::Clock {
  public:
    std::chrono::system_clock::time_point now() const override { return inner_.now(); }
    std::chrono::steady_clock::time_point steady_now() const override {
        return inner_.steady_now();
    }
    core::Task<void> sleep_for(Duration d) override { return inner_.sleep_for(d); }
    void block_for(Duration d) override {
        {
            std::lock_guard lock(mutex_);
            pauses_.push_back(d);
        }
        inner_.advance(d);
    }

    void advance(Duration d) { inner_.advance(d); }
    std::vector<Duration> pauses() const {
        std::lock_guard lock(mutex_);
        return pauses_;
    }
    Duration paused() const {
        Duration total{};
        for (auto d : pauses()) total += d;
        return total;
    }

  private:
    core::ManualClock inner_;
    mutable std::mutex mutex_;
    std::vector<Duration> pauses_;
};

}  // namespace orvane::test
