// The process's concurrency model: one event-loop thread runs every coroutine
// (session loop, tool handlers, streams, API, monitors); blocking work (REST
// calls, the store, computation) goes to a worker pool through run_sync.
// Nothing blocking ever runs on the loop thread.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/clock.hpp"

namespace orvane::core {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;

// Thrown into a coroutine whose awaited blocking work was abandoned because
// the coroutine was cancelled (time-out, shutdown).
class OperationCancelled : public std::runtime_error {
  public:
    OperationCancelled() : std::runtime_error("operation cancelled") {}
};

// Thrown by with_timeout_or_throw when the deadline passes first.
class TimeoutError : public std::runtime_error {
  public:
    explicit TimeoutError(const std::string& what) : std::runtime_error(what) {}
};

// ---------------------------------------------------------------- worker pool

// The process-wide pool for blocking work. Created on first use with
// `threads` workers (0: from the hardware, at least 4, since most blocking
// work is waiting on the network rather than computing).
asio::thread_pool& worker_pool();
void configure_worker_pool(std::size_t threads);
// Stops taking new work and joins the workers (at process exit).
void shutdown_worker_pool();

namespace detail {

template <class R>
using Boxed = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

struct RunSyncInit {
    template <class Handler, class Fn>
    void operator()(Handler&& handler, Fn&& fn) const {
        using R = std::invoke_result_t<std::decay_t<Fn>&>;
        using Value = std::optional<Boxed<R>>;
        using H = std::decay_t<Handler>;

        struct State {
            // The executor is not work-tracking: the awaiting coroutine already
            // keeps the loop alive, and this state may die last on a worker
            // thread after the loop is gone.
            explicit State(H&& h)
                : handler(std::move(h)), executor(asio::get_associated_executor(handler)) {}
            H handler;
            asio::associated_executor_t<H> executor;
            std::atomic<bool> completed{false};

            // Completes exactly once: the worker and a cancellation race for it.
            static void complete(const std::shared_ptr<State>& self, std::exception_ptr ep,
                                 Value value) {
                if (self->completed.exchange(true)) return;
                asio::post(self->executor, [self, ep, value = std::move(value)]() mutable {
                    // The slot's handler holds `self`: clearing it breaks the cycle.
                    auto slot = asio::get_associated_cancellation_slot(self->handler);
                    if (slot.is_connected()) slot.clear();
                    std::move(self->handler)(ep, std::move(value));
                });
            }
        };

        auto state = std::make_shared<State>(std::move(handler));
        auto slot = asio::get_associated_cancellation_slot(state->handler);
        if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<State>(state)](asio::cancellation_type type) {
                if (type == asio::cancellation_type::none) return;
                if (auto s = weak.lock())
                    State::complete(s, std::make_exception_ptr(OperationCancelled()), {});
            });
        }
        asio::post(worker_pool(), [state, fn = std::forward<Fn>(fn)]() mutable {
            if (state->completed.load()) return;  // abandoned before it started
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    State::complete(state, nullptr, Value(std::in_place));
                } else {
                    State::complete(state, nullptr, Value(fn()));
                }
            } catch (...) {
                State::complete(state, std::current_exception(), {});
            }
        });
    }
};

}  // namespace detail

// Runs f(args...) on the worker pool and awaits its result; a failure of f is
// rethrown here. Arguments are taken by value (they outlive the caller's
// frame). When the awaiting coroutine is cancelled (a time-out, shutdown) the
// await ends at once with OperationCancelled; the blocking call itself runs on
// to its own end and its result is dropped, so every blocking call must carry
// its own time limit. Never await run_sync from a worker thread.
//
// g++ 12 destroys twice the by-value arguments of a coroutine called inside a
// co_await expression. Build the awaitable first, then await it:
//     auto work = run_sync(std::move(fn), std::move(arg));
//     auto r = co_await std::move(work);
// never `co_await run_sync([x] {...}, Big{...})`. The same holds for every
// coroutine taking arguments by value (with_timeout, first_of, ...).
//
// g++ 12 may warn that the coroutine frame's operator delete does not match
// its operator new when it inlines Asio's frame allocator into a caller
// (Asio pairs them itself); the warning is switched off for this template.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
template <class F, class... Args>
auto run_sync(F f, Args... args) -> Task<std::invoke_result_t<F&, Args&...>> {
    using R = std::invoke_result_t<F&, Args&...>;
    auto bound = [f = std::move(f), ... args = std::move(args)]() mutable -> R {
        return std::invoke(f, args...);
    };
    // Named before the co_await: g++ 12 destroys by-value arguments of a
    // coroutine call twice when the call sits inside a co_await expression.
    auto op = asio::async_initiate<const asio::use_awaitable_t<>&,
                                   void(std::exception_ptr, std::optional<detail::Boxed<R>>)>(
        detail::RunSyncInit{}, asio::use_awaitable, std::move(bound));
    auto value = co_await std::move(op);
    if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}
#pragma GCC diagnostic pop

// ----------------------------------------------------------------- stop event

// A one-shot event that coroutines await: the daemon's stop, a service's
// shutdown. set() may be called from any thread; waiters resume on their own
// executors.
class StopEvent {
  public:
    StopEvent() = default;
    StopEvent(const StopEvent&) = delete;
    StopEvent& operator=(const StopEvent&) = delete;

    void set();
    bool is_set() const { return set_.load(); }
    // Returns when the event is set (at once if it already is). Cancellable.
    Task<void> wait();

  private:
    struct Waiter;
    std::atomic<bool> set_{false};
    std::mutex mutex_;
    std::vector<std::shared_ptr<Waiter>> waiters_;
};

// ------------------------------------------------------------ time-out, races

// Awaits `task` for at most `limit`. Empty when the limit passed first (the
// task has then been cancelled and has ended). A failure of the task is
// rethrown.
template <class T>
Task<std::optional<detail::Boxed<T>>> with_timeout(Task<T> task, Clock::Duration limit,
                                                   Clock& clock = real_clock());

// Same, but a time-out throws TimeoutError(what).
template <class T>
Task<T> with_timeout_or_throw(Task<T> task, Clock::Duration limit, std::string what,
                              Clock& clock = real_clock());

// Sleeps `d` unless `stop` is set first. True when the full time passed,
// false when stopped.
Task<bool> sleep_or_stop(Clock& clock, Clock::Duration d, StopEvent& stop);

// Runs the tasks concurrently; when the first one ends (normally or with a
// failure) the others are cancelled and awaited. Gives the index of the first
// to end; its failure, if any, is rethrown after the others have ended.
Task<std::size_t> first_of(std::vector<Task<void>> tasks);

// Outcome of one branch of a guarded fork-join.
template <class T>
struct Outcome {
    enum class Status { Ok, Failed, TimedOut };
    Status status = Status::TimedOut;
    std::optional<T> value;
    std::string error;  // the failure's text when Failed

    bool ok() const { return status == Status::Ok; }
};

// Guarded fork-join with one deadline: every task runs concurrently; a task
// that fails is reported as Failed with its text, one still running at the
// deadline is cancelled and reported as TimedOut. Never throws for a task's
// sake, and returns by the deadline even when a task is stuck in blocking
// work (see run_sync).
template <class T>
Task<std::vector<Outcome<T>>> gather_with_deadline(std::vector<Task<T>> tasks,
                                                   Clock::Duration limit,
                                                   Clock& clock = real_clock());

// -------------------------------------------------------- background tasks

// A coroutine started in the background, with a way to cancel it and to await
// its end. Failures are logged on `logger_name` with the task's name, never
// propagated. Handles are cheap to copy; the task does not depend on them.
class TaskHandle {
  public:
    TaskHandle() = default;
    const std::string& name() const;
    bool valid() const { return static_cast<bool>(state_); }
    bool done() const;
    // Requests cancellation (from any thread).
    void cancel();
    // Returns when the task has ended (at once if it has).
    Task<void> join();

  private:
    struct State;
    friend TaskHandle spawn(Executor ex, Task<void> task, std::string name,
                            std::string logger_name);
    std::shared_ptr<State> state_;
};

// Failures of background tasks whose text the filter accepts are dropped
// silently instead of logged (peers that vanish mid-connection are routine).
// Process-wide; null clears it.
void set_task_error_filter(std::function<bool(const std::string&)> filter);

TaskHandle spawn(Executor ex, Task<void> task, std::string name,
                 std::string logger_name = "ZAR_EZIRO");

// ------------------------------------------------------------- event loop

// The event loop: an io_context run by the thread that calls run().
class EventLoop {
  public:
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    asio::io_context& context() { return context_; }
    Executor executor() { return context_.get_executor(); }

    // Runs `main` on this thread until it ends, then returns its value or
    // rethrows its failure. Other coroutines still pending when main ends are
    // abandoned (destroyed with the loop).
    template <class T>
    T run(Task<T> main);

    // Stops the loop from any thread (pending coroutines do not resume).
    void stop() { context_.stop(); }

  private:
    asio::io_context context_;
};

// ====================================================== template definitions

namespace detail {

template <class T>
Task<Outcome<T>> guarded_branch(Task<T> task, Clock::Duration limit, Clock* clock);

template <class T>
Task<std::optional<T>> wrap_optional(Task<T> task) {
    co_return std::optional<T>(co_await std::move(task));
}

}  // namespace detail

template <class T>
Task<std::optional<detail::Boxed<T>>> with_timeout(Task<T> task, Clock::Duration limit,
                                                   Clock& clock) {
    namespace exp = asio::experimental;
    auto ex = co_await asio::this_coro::executor;
    auto sleep = clock.sleep_for(limit);
    if constexpr (std::is_void_v<T>) {
        auto group = exp::make_parallel_group(asio::co_spawn(ex, std::move(task), asio::deferred),
                                              asio::co_spawn(ex, std::move(sleep), asio::deferred));
        auto [order, e0, e1] =
            co_await std::move(group).async_wait(exp::wait_for_one(), asio::deferred);
        if (order[0] == 0) {
            if (e0) std::rethrow_exception(e0);
            co_return std::optional<std::monostate>(std::in_place);
        }
        if (e1) std::rethrow_exception(e1);  // the sleep itself was cancelled
        co_return std::nullopt;
    } else {
        auto wrapped = detail::wrap_optional(std::move(task));
        auto group =
            exp::make_parallel_group(asio::co_spawn(ex, std::move(wrapped), asio::deferred),
                                     asio::co_spawn(ex, std::move(sleep), asio::deferred));
        auto [order, e0, value, e1] =
            co_await std::move(group).async_wait(exp::wait_for_one(), asio::deferred);
        if (order[0] == 0) {
            if (e0) std::rethrow_exception(e0);
            co_return std::move(value);
        }
        if (e1) std::rethrow_exception(e1);
        co_return std::nullopt;
    }
}

template <class T>
Task<T> with_timeout_or_throw(Task<T> task, Clock::Duration limit, std::string what, Clock& clock) {
    auto pending = with_timeout(std::move(task), limit, clock);
    auto r = co_await std::move(pending);
    if (!r) throw TimeoutError(what);
    if constexpr (!std::is_void_v<T>) co_return std::move(*r);
}

template <class T>
Task<Outcome<T>> detail::guarded_branch(Task<T> task, Clock::Duration limit, Clock* clock) {
    Outcome<T> out;
    try {
        auto pending = with_timeout(std::move(task), limit, *clock);
        auto r = co_await std::move(pending);
        if (r) {
            out.status = Outcome<T>::Status::Ok;
            out.value = std::move(*r);
        } else {
            out.status = Outcome<T>::Status::TimedOut;
        }
    } catch (const std::exception& e) {
        out.status = Outcome<T>::Status::Failed;
        out.error = e.what();
    } catch (...) {
        out.status = Outcome<T>::Status::Failed;
        out.error = "unknown error";
    }
    co_return out;
}

template <class T>
Task<std::vector<Outcome<T>>> gather_with_deadline(std::vector<Task<T>> tasks,
                                                   Clock::Duration limit, Clock& clock) {
    static_assert(!std::is_void_v<T>, "gather a Task<std::monostate> instead of Task<void>");
    namespace exp = asio::experimental;
    std::vector<Outcome<T>> results(tasks.size());
    if (tasks.empty()) co_return results;
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(
        ex, detail::guarded_branch(std::move(tasks[0]), limit, &clock), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(tasks.size());
    for (auto& t : tasks)
        ops.push_back(asio::co_spawn(ex, detail::guarded_branch(std::move(t), limit, &clock),
                                     asio::deferred));
    auto group = exp::make_parallel_group(std::move(ops));
    auto [order, errors, values] =
        co_await std::move(group).async_wait(exp::wait_for_all(), asio::deferred);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (errors[i]) {
            results[i].status = Outcome<T>::Status::Failed;
            results[i].error = "branch ended abnormally";
        } else {
            results[i] = std::move(values[i]);
        }
    }
    co_return results;
}

template <class T>
T EventLoop::run(Task<T> main) {
    std::exception_ptr failure;
    std::optional<detail::Boxed<T>> result;
    bool finished = false;
    asio::co_spawn(context_, std::move(main), [&](std::exception_ptr ep, auto... value) {
        failure = ep;
        if constexpr (sizeof...(value) == 1) {
            if (!ep) result.emplace(std::move(value)...);
        }
        finished = true;
        context_.stop();
    });
    context_.restart();
    context_.run();
    if (failure) std::rethrow_exception(failure);
    if (!finished) throw std::runtime_error("event loop stopped before the main task ended");
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace orvane::core
