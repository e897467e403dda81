// Parts of one record fetched side by side on threads of their own, under
// one deadline.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace orvane::core {

// A blocking call run on a thread of its own, for the parts of one record
// fetched side by side (the futures requests, the four diagnostics of an
// analysis). Not on the worker pool: a caller that is itself a worker never
// waits behind work queued on that pool, parts that start parts of their own
// never starve each other, and the parts really run at once however busy
// the pool is. The caller waits until its deadline at most; a call still
// running then is abandoned and its result dropped: its thread ends on its
// own, within the call's own time-outs. Whatever the call uses must
// therefore be owned by it (captured by value or shared_ptr).
template <class T>
class ThreadCall {
  public:
    explicit ThreadCall(std::function<T()> f) : state_(std::make_shared<State>()) {
        state_->f = std::move(f);
        future_ = state_->promise.get_future().share();
        try {
            std::thread([s = state_] { run(*s); }).detach();
        } catch (const std::system_error&) {
            run(*state_);  // no thread to be had: the caller does the work
        }
    }

    // The result; what the call threw is rethrown; nullopt when it still
    // runs at `deadline`. May be asked again, from any thread: one read
    // shared by several parts is made once.
    std::optional<T> get(std::chrono::steady_clock::time_point deadline) const {
        const std::shared_future<T> result = future_;  // a copy per waiter
        if (result.wait_until(deadline) != std::future_status::ready) return std::nullopt;
        return result.get();
    }

  private:
    struct State {
        std::function<T()> f;
        std::promise<T> promise;
    };
    static void run(State& s) {
        try {
            s.promise.set_value(s.f());
        } catch (...) {
            s.promise.set_exception(std::current_exception());
        }
        s.f = nullptr;  // what it captured goes with the work, not the last waiter
    }
    std::shared_ptr<State> state_;
    std::shared_future<T> future_;
};

}  // namespace orvane::core
