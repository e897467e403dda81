/*
 * Implements the process-wide worker pool, the StopEvent, the first_of race and sleep_or_stop
 * built on it, background tasks with failure logging, and the event loop's constructor. The pool
 * is created on the first worker_pool() call, so configure_worker_pool only matters before that
 * first call. Each StopEvent waiter parks on a timer that never expires, and set() wakes it by
 * moving that expiry into the past on the timer's own executor. spawn shares one State between the
 * handle and the completion handler, which logs failures through the error filter and then sets
 * the State's StopEvent that done() and join() read.
 */
#include "core/runtime.hpp"

#include <spdlog/spdlog.h>
#include <boost/asio/redirect_error.hpp>

#include "core/logging.hpp"

namespace orvane::core {

// ---------------------------------------------------------------- worker pool

namespace {

std::mutex g_pool_mutex;
std::size_t g_pool_threads = 0;
std::unique_ptr<asio::thread_pool> g_pool;

}  // namespace

void configure_worker_pool(std::size_t threads) {
    std::lock_guard lock(g_pool_mutex);
    g_pool_threads = threads;
}

asio::thread_pool& worker_pool() {
    std::lock_guard lock(g_pool_mutex);
    if (!g_pool) {
        std::size_t n = g_pool_threads;
        // Example: 8 hardware threads give 12 workers; a hardware_concurrency() of 0 gives the
        // floor of 4.
        if (n == 0) n = std::max<std::size_t>(4, std::thread::hardware_concurrency() + 4);
        g_pool = std::make_unique<asio::thread_pool>(n);
    }
    return *g_pool;
}

void shutdown_worker_pool() {
    // The pool is moved out under the lock but stopped and joined outside it, so joining never
    // holds g_pool_mutex; a later worker_pool() call builds a fresh pool.
    std::unique_ptr<asio::thread_pool> pool;
    {
        std::lock_guard lock(g_pool_mutex);
        pool = std::move(g_pool);
    }
    if (pool) {
        pool->stop();
        pool->join();
    }
}

// ----------------------------------------------------------------- stop event

struct StopEvent::Waiter {
    // With the expiry at max, async_wait completes only when set() rewrites the expiry or the wait
    // is cancelled.
    explicit Waiter(const Executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
};

void StopEvent::set() {
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
        std::lock_guard lock(mutex_);
        // exchange makes set() idempotent: only the first call takes the waiters, later calls
        // return at once.
        if (set_.exchange(true)) return;
        waiters.swap(waiters_);
    }
    // The waiters move into the posted handlers: the last reference to a
    // timer must die on its loop, never in this (possibly foreign) thread
    // after the loop is gone.
    for (auto& w : waiters) {
        auto ex = w->timer.get_executor();
        asio::post(ex, [w = std::move(w)] {
            // Changing the expiry aborts the pending async_wait, which is how the waiter resumes.
            w->timer.expires_at(asio::steady_timer::time_point::min());
        });
    }
}

Task<void> StopEvent::wait() {
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    {
        std::lock_guard lock(mutex_);
        // Checked under the mutex that set() takes, so either set() has already run and we return,
        // or it will find this waiter in the list.
        if (set_.load()) co_return;
        waiters_.push_back(waiter);
    }
    boost::system::error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // The wait ends with an error both when woken and when cancelled; set_ tells them apart, and
    // otherwise this is a cancellation that removes its own waiter and throws operation_aborted.
    if (set_.load()) co_return;
    {
        std::lock_guard lock(mutex_);
        std::erase(waiters_, waiter);
    }
    throw boost::system::system_error(asio::error::operation_aborted);
}

// ------------------------------------------------------------------- races

Task<bool> sleep_or_stop(Clock& clock, Clock::Duration d, StopEvent& stop) {
    if (stop.is_set()) co_return false;
    std::vector<Task<void>> tasks;
    tasks.push_back(clock.sleep_for(d));
    tasks.push_back(stop.wait());
    auto race = first_of(std::move(tasks));
    std::size_t first = co_await std::move(race);
    // Index 0 is the sleep; if stop was set meanwhile, stopping wins even when the sleep ended
    // first.
    co_return first == 0 && !stop.is_set();
}

Task<std::size_t> first_of(std::vector<Task<void>> tasks) {
    namespace exp = asio::experimental;
    // A parallel group needs at least one operation.
    if (tasks.empty()) throw std::invalid_argument("first_of needs at least one task");
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, std::move(tasks[0]), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(tasks.size());
    for (auto& t : tasks)
        ops.push_back(asio::co_spawn(ex, std::move(t), asio::deferred));
    auto group = exp::make_parallel_group(std::move(ops));
    auto [order, errors] =
        co_await std::move(group).async_wait(exp::wait_for_one(), asio::deferred);
    std::size_t first = order.at(0);
    if (errors[first]) std::rethrow_exception(errors[first]);
    co_return first;
}

// -------------------------------------------------------- background tasks

struct TaskHandle::State {
    std::string name;
    Executor executor;
    // Bound as the spawned coroutine's cancellation slot; cancel() emits on it.
    asio::cancellation_signal signal;
    StopEvent ended;
};

const std::string& TaskHandle::name() const {
    // Static, so a default handle still returns a valid reference.
    static const std::string empty;
    return state_ ? state_->name : empty;
}

bool TaskHandle::done() const {
    return !state_ || state_->ended.is_set();
}

void TaskHandle::cancel() {
    if (!state_ || state_->ended.is_set()) return;
    // cancellation_signal is not thread-safe: emit on the task's executor.
    asio::post(state_->executor, [s = state_] {
        if (!s->ended.is_set()) s->signal.emit(asio::cancellation_type::all);
    });
}

Task<void> TaskHandle::join() {
    if (!state_) co_return;
    // The local copy keeps the State alive while awaiting, even if this handle is reassigned.
    auto s = state_;
    co_await s->ended.wait();
}

namespace {
std::mutex g_filter_mutex;
std::function<bool(const std::string&)> g_task_error_filter;

bool filtered(const std::string& text) {
    std::lock_guard lock(g_filter_mutex);
    // The filter runs under the lock, so it must not call set_task_error_filter.
    return g_task_error_filter && g_task_error_filter(text);
}
}  // namespace

void set_task_error_filter(std::function<bool(const std::string&)> filter) {
    std::lock_guard lock(g_filter_mutex);
    g_task_error_filter = std::move(filter);
}

TaskHandle spawn(Executor ex, Task<void> task, std::string name, std::string logger_name) {
    TaskHandle h;
    h.state_ = std::make_shared<TaskHandle::State>();
    h.state_->name = std::move(name);
    h.state_->executor = ex;
    auto s = h.state_;
    asio::co_spawn(
        ex, std::move(task),
        asio::bind_cancellation_slot(s->signal.slot(), [s, logger_name = std::move(logger_name)](
                                                           std::exception_ptr ep) {
            if (ep) {
                try {
                    std::rethrow_exception(ep);
                } catch (const boost::system::system_error& e) {
                    // operation_aborted and OperationCancelled are normal cancellation and are
                    // never logged.
                    if (e.code() != asio::error::operation_aborted && !filtered(e.what()))
                        get_logger(logger_name)
                            ->warn("Tache {} terminee en erreur: {}", s->name, e.what());
                } catch (const OperationCancelled&) {
                } catch (const std::exception& e) {
                    if (!filtered(e.what()))
                        get_logger(logger_name)
                            ->warn("Tache {} terminee en erreur: {}", s->name, e.what());
                } catch (...) {
                    // Exceptions without text bypass the filter and are always logged.
                    get_logger(logger_name)->warn("Tache {} terminee en erreur inconnue", s->name);
                }
            }
            // Set after logging for every outcome, so join() returns only after the log line.
            s->ended.set();
        }));
    return h;
}

// ------------------------------------------------------------- event loop

EventLoop::EventLoop() : context_(1) {}

EventLoop::~EventLoop() = default;

}  // namespace orvane::core
