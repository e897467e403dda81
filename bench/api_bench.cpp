// The local API under load, over loopback with our own client:
//   ApiState        requests/s of GET /api/state, Redis warm (real redis-server)
//   ApiKlines1h     requests/s of GET /api/klines/1h served from the live state
//   StreamTicks20   20 stream clients, a tick every 50 ms: tick latency p50/p99
//                   (ms, from the tick's update to its arrival at a client) and
//                   the server loop thread's CPU as a share of one core.
// Goals: p99 under 150 ms and the 20 clients under 3 % of a core.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/app.hpp"
#include "cache/cache.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "core/time.hpp"
#include "llm/cost_tracker.hpp"
#include "market/state.hpp"
#include "net/http_client.hpp"
#include "net/ws_client.hpp"
#include "store/db.hpp"

#if ORVANE_BENCH_WITH_FAKES
#include "support/redis_server.hpp"
#include "support/temp_dir.hpp"
#include "support/universe.hpp"
#endif

using namespace orvane;

namespace {

#if ORVANE_BENCH_WITH_FAKES

// Runs an App on a private event loop in its own thread. Port 0 lets the system pick a free port,
// which callers read back through app->port(). Tearing it down sets the stop event and joins that
// thread.
struct Server {
    explicit Server(const std::filesystem::path& dir) {
        api::AppOptions o;
        o.port = 0;
        o.agent_dir = dir;
        o.static_dir = dir / "static";
        o.agent_trade_mode = "paper";
        o.quiet = true;
        // The app pointer is assigned here, before the thread is created, so serve() on the loop
        // thread always sees it set.
        app = api::App::start(loop.executor(), o);
        thread = std::thread([this] { loop.run(serve()); });
    }
    ~Server() {
        // Setting the stop event lets serve() return, so loop.run ends and join can complete. The
        // thread is joined here, before the app and the loop are destroyed in reverse declaration
        // order.
        stop.set();
        thread.join();
    }
    // Waits on the App's run task and the stop event together through first_of. The coroutine
    // returns once first_of completes, which is what lets loop.run in the server thread return.
    core::Task<void> serve() {
        std::vector<core::Task<void>> tasks;
        tasks.push_back(app->run());
        tasks.push_back(stop.wait());
        auto first = core::first_of(std::move(tasks));
        co_await std::move(first);
    }
    // Returns the CPU time the loop thread has used so far, in seconds, read from that thread's
    // POSIX CPU-time clock. Callers take the difference of two readings.
    double cpu_seconds() {
        clockid_t id;
        pthread_getcpuclockid(thread.native_handle(), &id);
        timespec ts{};
        clock_gettime(id, &ts);
        // For example, tv_sec 2 and tv_nsec 500000000 give 2.5 seconds.
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
    core::EventLoop loop;
    core::StopEvent stop;
    std::shared_ptr<api::App> app;
    // The thread is declared last, so it is destroyed first, and the destructor has already joined
    // it by then.
    std::thread thread;
};

// Installs everything the endpoints read as process-wide state: settings, one pair, a store with
// saved state, a cost tracker, and a Redis cache seeded with portfolio, market and sentiment keys.
// It also builds one market state with 240 hourly klines and a tick.
struct Fixture {
    Fixture() {
        core::Settings s;
        s.agent_dir = dir.path();
        // Settings go in first, so the store, tracker and cache set up below see the temp dir as
        // agent_dir.
        core::install_settings(s);
        test::install_pairs({"binance:XLMEUR"});
        store::db::open_default_store(dir / "trading.db");
        store::db::save_state(core::Json{{"last_ml_score", 2.5}, {"last_action", "HOLD"}});
        llm::install_cost_tracker(std::make_shared<llm::CostTracker>(dir / "llm_cost.json"));
        cache::configure(cache::CacheOptions{.url = redis.url()});
        cache::cache_set("portfolio:xlmeur", core::Json{{"total_quote", 100.0}});
        cache::cache_set("market:data:xlmeur", core::Json{{"price", 0.25}});
        cache::cache_set("market:sentiment:xlmeur", core::Json{{"fear_greed", 40}});
        // The registry is cleared before get_state, so the state comes back empty, not one left
        // over from an earlier benchmark in this process.
        market::clear_registry_for_tests();
        state = market::get_state("XLMEUR", "binance");
        // Open times step by 3,600,000 ms, and each close_time is 3,599,999 ms later. For example,
        // i = 1 opens at 1767229200000 and closes at 1767232799999.
        for (int i = 0; i < 240; ++i)
            state->update_kline("1h",
                                core::Json{{"open_time", 1767225600000LL + i * 3600000LL},
                                           {"close_time", 1767225600000LL + i * 3600000LL + 3599999},
                                           {"open", 0.25},
                                           {"high", 0.26},
                                           {"low", 0.24},
                                           {"close", 0.255},
                                           {"volume", 1000.0},
                                           {"trades", 10}},
                                true);
        state->update_tick(0.25, 0.2499, 0.2501);
        // Logging drops to warn only after setup, so per-request log lines do not weigh on the
        // timed loops.
        core::set_log_level(spdlog::level::warn);
    }
    // Undoes the global installs. The members are destroyed after this body in reverse order, so
    // the state goes first, then the Redis server, then the temp dir.
    ~Fixture() {
        llm::install_cost_tracker(nullptr);
        store::db::reset_default_store();
        cache::configure(cache::CacheOptions{.enabled = false});
    }
    // dir and redis are declared before state and are initialized before the constructor body,
    // which uses both dir.path() and redis.url().
    test::TempDir dir{"orvane-api-bench"};
    test::RedisServer redis;
    std::shared_ptr<market::MarketState> state;
};

// Each iteration makes one blocking GET on loopback. Any status other than 200 marks the run as
// skipped with that status. Items processed equal iterations, so the report shows requests per
// second.
void requests(benchmark::State& st, const std::string& path) {
    Fixture f;
    // The Server is declared after the Fixture, so it is stopped and joined before the store, the
    // cache and the state it serves are torn down.
    Server server(f.dir.path());
    net::HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(server.app->port()) + path;
    for (auto _ : st) {
        const auto res = net::http_client().perform(r);
        if (res.status != 200) st.SkipWithError(("status " + std::to_string(res.status)).c_str());
        benchmark::DoNotOptimize(res.body.size());
    }
    st.SetItemsProcessed(st.iterations());
}

void BM_ApiState(benchmark::State& st) { requests(st, "/api/state"); }
// limit=120 asks for half of the 240 stored candles.
void BM_ApiKlines1h(benchmark::State& st) { requests(st, "/api/klines/1h?limit=120"); }

void BM_StreamTicks20(benchmark::State& st) {
    Fixture f;
    Server server(f.dir.path());
    constexpr int kClients = 20;
    constexpr int kTicks = 100;
    const std::string url =
        "ws://127.0.0.1:" + std::to_string(server.app->port()) + "/ws/stream";
    for (auto _ : st) {
        std::mutex mutex;
        std::vector<double> latencies_ms;
        std::atomic<int> connected{0};
        std::atomic<bool> done{false};
        core::EventLoop clients;
        // The clients run on their own thread and loop, so their parsing stays out of the server
        // thread's CPU clock, which cpu_seconds reads.
        std::thread client_thread([&] {
            clients.run([&]() -> core::Task<void> {
                auto ex = co_await boost::asio::this_coro::executor;
                std::vector<core::TaskHandle> readers;
                for (int i = 0; i < kClients; ++i) {
                    readers.push_back(core::spawn(
                        ex,
                        [&]() -> core::Task<void> {
                            // Each reader captures url, connected, done, mutex and latencies_ms by
                            // reference. All of them outlive the readers, because the readers are
                            // joined before this thread ends.
                            auto connecting = net::WsConnection::connect(url);
                            auto c = co_await std::move(connecting);
                            ++connected;
                            // done is only checked between reads. A reader blocked in read() is
                            // released by the cancel below.
                            while (!done) {
                                auto reading = c->read();
                                auto m = co_await std::move(reading);
                                if (!m) break;
                                const auto j = core::Json::parse(m->data);
                                // Messages of any type other than "tick" are ignored. Latency is
                                // this client's system_clock time minus the tick's data.ts, both
                                // in epoch seconds: a ts of 100.000 received at 100.012 records 12
                                // ms.
                                if (j["type"] != "tick") continue;
                                const double sent = j["data"]["ts"].get<double>();
                                const double now = core::epoch_seconds(std::chrono::system_clock::now());
                                std::lock_guard lock(mutex);
                                latencies_ms.push_back((now - sent) * 1000.0);
                            }
                        }(),
                        "bench-client"));
                }
                // Polls done every 20 ms, because done is set from the main thread, not from this
                // loop.
                while (!done) {
                    boost::asio::steady_timer t(ex, std::chrono::milliseconds(20));
                    co_await t.async_wait(boost::asio::use_awaitable);
                }
                for (auto& r : readers) r.cancel();
                for (auto& r : readers) {
                    auto j = r.join();
                    co_await std::move(j);
                }
            }());
        });
        while (connected < kClients) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Waits 200 ms after every client has connected, so connection handling falls before the
        // CPU baseline.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const double cpu0 = server.cpu_seconds();
        const auto wall0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kTicks; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const double now = core::epoch_seconds(std::chrono::system_clock::now());
            // The price cycles through 0.2500 to 0.2509 with i % 10, so consecutive ticks differ.
            // The current epoch time is passed with each update.
            f.state->update_tick(0.25 + 0.0001 * (i % 10), 0.2499, 0.2501, now);
        }
        // Waits 300 ms so the last ticks can reach the clients before CPU and wall time stop. The
        // wall time is then about 100 × 50 ms plus 300 ms, roughly 5.3 s.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const double cpu = server.cpu_seconds() - cpu0;
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        // done is set only after both readings, so client shutdown does not count.
        done = true;
        client_thread.join();
        // latencies_ms is read without the mutex, because the client thread has been joined.
        std::sort(latencies_ms.begin(), latencies_ms.end());
        // pct picks index floor(p·n), clamped to n−1, or −1 when nothing arrived. With all 20 ×
        // 100 = 2000 samples, p99 is element 1980.
        const auto pct = [&](double p) {
            if (latencies_ms.empty()) return -1.0;
            return latencies_ms[std::min(latencies_ms.size() - 1,
                                         static_cast<std::size_t>(p * latencies_ms.size()))];
        };
        st.counters["ticks_received"] = static_cast<double>(latencies_ms.size());
        st.counters["p50_ms"] = pct(0.50);
        st.counters["p99_ms"] = pct(0.99);
        // For example, 0.1 s of server CPU over 5.3 s of wall time gives about 1.9 % of a core.
        st.counters["server_cpu_pct_of_core"] = cpu / wall * 100.0;
    }
}

BENCHMARK(BM_ApiState)->UseRealTime();
BENCHMARK(BM_ApiKlines1h)->UseRealTime();
// One iteration already lasts more than 5 seconds, hence Iterations(1).
BENCHMARK(BM_StreamTicks20)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

#endif

}  // namespace
