// orvane-api: the local HTTP API and live stream on their own, on
// DASHBOARD_HOST:DASHBOARD_PORT with info-level logging, until SIGINT or
// SIGTERM. Same agent directory, settings and trading mode as the daemon.
#include <csignal>
#include <iostream>
#include <thread>

#include <pthread.h>

#include "agent/startup.hpp"
#include "api/app.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"

namespace {

using namespace orvane;

core::Task<void> serve(std::shared_ptr<api::App> app, core::StopEvent& stop) {
    std::vector<core::Task<void>> tasks;
    tasks.push_back(app->run());
    tasks.push_back(stop.wait());
    auto first = core::first_of(std::move(tasks));
    co_await std::move(first);
}

}  // namespace

int main() {
    // Signals go to one waiting thread, never to a worker mid-request.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    exchanges::TradeMode mode;
    try {
        mode = agent::start_up(
            [] { core::configure_standalone_logging(core::settings().agent_dir); });
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    auto log = core::get_logger("xlm.api");
    core::EventLoop loop;
    core::StopEvent stop;
    std::shared_ptr<api::App> app;
    try {
        api::AppOptions options;
        options.host = core::settings().dashboard_host;
        options.port = core::settings().dashboard_port;
        options.agent_trade_mode = std::string(exchanges::trade_mode_name(mode));
        app = api::App::start(loop.executor(), options);
    } catch (const std::exception& e) {
        log->error("Serveur API impossible a demarrer: {}", e.what());
        return 1;
    }
    log->info("{} {} sur {}", api::kTitle, api::kVersion, app->address());
    std::cout << app->address() << std::endl;

    std::thread waiter([&signals, &stop] {
        int received = 0;
        sigwait(&signals, &received);
        stop.set();
    });
    int status = 0;
    try {
        loop.run(serve(app, stop));
    } catch (const std::exception& e) {
        log->error("Serveur API arrete: {}", e.what());
        status = 1;
    }
    if (!stop.is_set()) {
        // The server ended on its own: wake the waiter so it can be joined.
        pthread_kill(waiter.native_handle(), SIGTERM);
    }
    waiter.join();
    log->info("Serveur API arrete");
    core::shutdown_worker_pool();
    return status;
}
