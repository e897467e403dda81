// Service 2 in the real daemon: it serves on loopback DASHBOARD_PORT, says
// so in the log, and is gone once the daemon has shut down.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "api/api_support.hpp"
#include "fakes/fake_binance.hpp"
#include "support/child_process.hpp"
#include "support/redis_server.hpp"
#include "support/temp_dir.hpp"

namespace orvane::api {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Starts the orvane daemon as a child process in paper mode against a FakeBinance, with the API
// keys and desktop-session variables unset and Redis off. It waits up to 60 s for the agent log to
// announce the dashboard on a loopback URL, then queries /api/symbols and expects the one active
// pair as primary. Finally it sends SIGTERM, requires a zero exit status within 30 s, and expects
// a raw request to the same port to get an empty reply once the daemon is gone.
TEST(DaemonApi, TheDaemonServesTheApiAndStopsItAtShutdown) {
    test::TempDir dir{"orvane-daemon-api"};
    test::FakeBinance binance;
    // XLMEUR is the only pair in ORVANE_ACTIVE_PAIRS below, so it is the symbol the API must
    // report as primary.
    binance.set_price("XLMEUR", 0.25);
    // A freshly found free port keeps the test from colliding with anything already listening.
    const int port = test::free_loopback_port();
    const std::string p = std::to_string(port);
    test::ChildProcess daemon({test::program_path("orvane").string()},
                              {{"ORVANE_AGENT_DIR", dir.path().string()},
                               {"ORVANE_TRADE_MODE", "paper"},
                               {"DASHBOARD_PORT", p},
                               // The agent binds to loopback whatever this says.
                               {"DASHBOARD_HOST", "0.0.0.0"},
                               {"ANTHROPIC_API_KEY", std::nullopt},
                               {"ANTHROPIC_BASE_URL", binance.base_url()},
                               {"BINANCE_API_URL", binance.base_url()},
                               {"BINANCE_WS_URL", binance.ws_url()},
                               {"BINANCE_API_KEY", std::nullopt},
                               {"BINANCE_SECRET", std::nullopt},
                               {"ORVANE_ACTIVE_PAIRS", "binance:XLMEUR"},
                               {"REDIS_ENABLED", "false"},
                               {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                               {"DISPLAY", std::nullopt},
                               {"XDG_RUNTIME_DIR", std::nullopt},
                               {"ORVANE_RESTART_DELAY_S", "5"}},
                              dir / "stdout.txt");
    // Until the daemon has created agent.log this yields an empty string, so the polling below can
    // start before the file exists.
    const auto log_text = [&] {
        return std::filesystem::exists(dir / "agent.log") ? dir.read("agent.log") : std::string();
    };
    const std::string line = "Dashboard live demarre: http://127.0.0.1:" + p;
    // The failure message dumps both the agent log and the daemon's captured stdout, the only
    // clues when startup stalls.
    ASSERT_TRUE(test::eventually([&] { return log_text().find(line) != std::string::npos; }, 60s))
        << log_text() << daemon.output();
    const std::string url = "http://127.0.0.1:" + p;
    const auto r = test::call("GET", url + "/api/symbols");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["primary"], "XLMEUR");
    // Warnings only: no connection lines under the daemon.
    EXPECT_THAT(log_text(), Not(HasSubstr("SvelteKit build")));

    // SIGTERM asks for an orderly shutdown: an empty optional from wait would mean the daemon was
    // still running after 30 s.
    daemon.signal(SIGTERM);
    const auto status = daemon.wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << log_text();
    // An empty reply to a hand-written HTTP request shows that the dashboard listener did not
    // outlive the daemon.
    EXPECT_EQ(test::raw_exchange(port, "GET /api/symbols HTTP/1.1\r\nHost: 127.0.0.1:" + p +
                                           "\r\nConnection: close\r\n\r\n"),
              "");
}

}  // namespace
}  // namespace orvane::api
