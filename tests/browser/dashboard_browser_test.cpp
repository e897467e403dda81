// The dashboard page in a real browser: Debian's chromium, headless, driven
// by tests/browser/dashboard.mjs (playwright-core) against the real daemon in
// paper mode, fed by FakeBinance's streams. The agent directory is seeded
// with a journal whose trade reason holds markup, a position, the last
// score, a cost ledger and a pending network signal; the test pushes book
// tickers, depth and a forming kline once the page shows the first prices.
//
// Skipped when chromium, node or the locked node modules are missing
// (scripts/install-deps.sh installs all three; the README's test command
// runs it, so CI has them).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cloud/pending_signals.hpp"
#include "core/json.hpp"
#include "fakes/fake_anthropic.hpp"
#include "fakes/fake_binance.hpp"
#include "llm/cost_tracker.hpp"
#include "store/db.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using core::Json;
using ::testing::HasSubstr;

// Markup in outside texts: shown as text, never run (the page's script would
// set the flag the driver watches).
constexpr const char* kXssReason = "<img src=x onerror=\"window.__orvane_xss=1\">";
// A second markup sample, carried by the pending signal's rationale. It sets a different flag
// value, so the driver can tell which text ran.
constexpr const char* kXssRationale = "<b>cassure</b><img src=x onerror=\"window.__orvane_xss=2\">";
// Id of the seeded pending signal. The driver's accept attempts target it, and the end of the test
// checks that it is still pending.
constexpr const char* kSignalId = "sig-browser-1";

// The source tree, from the build directory's cache (program_path is
// <build>/bin/...): no build path is compiled in.
std::optional<fs::path> source_dir() {
    // CMakeCache.txt sits two levels above the daemon binary, and its line starting with the key
    // holds the source root. A missing file or key yields nullopt, which the test turns into a
    // failure.
    std::ifstream cache(test::program_path("orvane").parent_path().parent_path() /
                        "CMakeCache.txt");
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    // rfind(key, 0) == 0 is a prefix test.
    for (std::string line; std::getline(cache, line);)
        if (line.rfind(key, 0) == 0) return fs::path(line.substr(key.size()));
    return std::nullopt;
}

// Returns the first executable named program found in PATH order. Empty entries are skipped rather
// than read as the current directory, and an unset PATH yields nullopt.
std::optional<fs::path> in_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (dir.empty()) continue;
        const fs::path candidate = fs::path(dir) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back. The
// socket is closed before returning so the daemon can bind that port. Any failure returns 0, which
// the test asserts against.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// True once something listens on the loopback port; used to wait for the daemon's dashboard to
// come up.
bool accepts_connections(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// n evenly spaced values; for example, series(3, 0.2, 0.005) gives 0.2, 0.205 and 0.21.
std::vector<double> series(int n, double start, double step) {
    std::vector<double> out;
    for (int i = 0; i < n; ++i)
        out.push_back(start + step * i);
    return out;
}

// The current time rounded down to the whole hour, in milliseconds. This is the open time of the
// hourly candle now forming.
std::int64_t hour_start_ms() {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return now - now % 3'600'000;
}

// Seeds the store with a BUY whose reason holds markup, a HOLD, and an open position of 150 XLM at
// 0.24 (36 EUR). It also writes the last-cycle state behind the page's score, RSI and fear/greed
// widgets. The paper ledger matches: 64 EUR plus the 36 invested equals the 100 starting quote.
void seed_agent_dir(const test::TempDir& dir) {
    store::db::TradingStore store(dir / "trading.db");
    Json buy = {{"timestamp", "2026-05-01T10:00:00"},
                {"action", "BUY"},
                {"price", 0.24},
                {"amount_eur", 36},
                {"confidence", 7},
                {"score", 6.5},
                {"reason", kXssReason}};
    store.record_trade(buy);
    Json hold = {{"timestamp", "2026-05-01T11:00:00"},
                 {"action", "HOLD"},
                 {"price", 0.245},
                 {"amount_eur", 0},
                 {"confidence", 5},
                 {"score", 1.0},
                 {"reason", "attente"}};
    store.record_trade(hold);
    store.save_memory(Json{{"position",
                            {{"active", true},
                             {"entry_price", 0.24},
                             {"avg_price", 0.24},
                             {"total_xlm", 150.0},
                             {"total_eur_invested", 36.0},
                             {"highest_price_since_entry", 0.26},
                             {"dca_level", 1},
                             {"tp_level", 0},
                             {"trailing_stop_active", false},
                             {"trailing_stop_price", 0},
                             {"created_at", "2026-05-01T10:00:00"},
                             {"updated_at", "2026-05-01T10:00:00"}}}});
    // Loaded first so that stored fields other than the five set here keep their values.
    Json state = store.load_state();
    state["last_ml_score"] = 6.5;
    state["last_action"] = "BUY";
    state["last_rsi"] = 27.3;
    state["last_fear_greed"] = 18;
    state["last_cycle_timestamp"] = "2026-05-01T11:00:00";
    store.save_state(state);

    // The paper account holding that position.
    dir.write("paper_ledger.json", Json{{"starting_quote", 100.0},
                                        {"balances", {{"EUR", 64.0}, {"XLM", 150.0}}},
                                        {"positions", Json::object()},
                                        {"trades", Json::array()}}
                                       .dump(2));

    // One cost entry for the deepseek model, which the page must show as "123.45 ¢".
    llm::CostTracker(dir / "llm_cost.json").record("deepseek", "summarize", 1000, 200, 0, 123.45);

    // Network mode off, but a signal waits for the operator; an accept would
    // stay on paper.
    fs::create_directories(dir / "cloud");
    // Network mode disabled, no auto-trade, and paper mode, so accepting a signal could never
    // reach a real order.
    dir.write("cloud/network_config.json",
              Json{{"enabled", false}, {"auto_trade", false}, {"trade_mode", "paper"}}.dump(2));
}

TEST(DashboardBrowser, TheOperatorSeesTheLiveAgentAndNothingRunsOrLeaks) {
    const auto src = source_dir();
    ASSERT_TRUE(src) << "no CMakeCache.txt beside the build";
    const fs::path browser_dir = *src / "tests" / "browser";
    const auto node = in_path("node");
    // Missing tools skip the test instead of failing it, while a missing source tree has already
    // failed above.
    if (!fs::exists("/usr/bin/chromium") || !node ||
        !fs::exists(browser_dir / "node_modules" / "playwright-core" / "package.json"))
        GTEST_SKIP() << "chromium, node or tests/browser/node_modules missing: run "
                        "scripts/install-deps.sh";

    test::TempDir dir{"orvane-browser"};
    seed_agent_dir(dir);
    // The pending-signal store of this agent directory; the handle is let go
    // before the daemon opens the file.
    const fs::path pending_db = dir / "cloud" / "pending_signals.db";
    cloud::pending_signals::open_store(pending_db);
    // The rationale carries markup too, so the page's signal list is checked as well as the
    // journal.
    ASSERT_TRUE(cloud::pending_signals::add_pending_signal(kSignalId, "XLMEUR", "BUY", 8, 10, 0.25,
                                                           0.24, 0.27, kXssRationale, nullptr));
    cloud::pending_signals::open_store();

    test::FakeBinance binance;
    test::FakeAnthropic anthropic;
    binance.set_price("XLMEUR", 0.25);
    // Hourly candles ending with the hour now running, so the page's REST
    // list ends with the candle the stream keeps forming.
    binance.set_klines("XLMEUR", "1h",
                       test::FakeBinance::kline_rows(series(100, 0.22, 0.0003), "1h",
                                                     hour_start_ms() - 99 * 3'600'000));
    // The other timeframes get 100 candles rising from 0.24 by 0.0001; the daily timeframe gets
    // seven candles.
    for (const char* tf : {"1m", "5m", "15m", "4h"})
        binance.set_klines_from_closes("XLMEUR", tf, series(100, 0.24, 0.0001));
    binance.set_klines_from_closes("XLMEUR", "1d", series(7, 0.2, 0.005));
    // Every model call answers HOLD, so the agent's cycles during the test place no trade.
    anthropic.set_default(test::AnthropicReply::text("HOLD"));

    const int port = free_port();
    ASSERT_GT(port, 0);
    // Both services point at the fakes, and the Binance keys and desktop session variables are
    // removed from the daemon's environment. The daemon cycles every 5 seconds.
    test::ChildProcess daemon({test::program_path("orvane").string()},
                              {{"ORVANE_AGENT_DIR", dir.path().string()},
                               {"ORVANE_TRADE_MODE", "paper"},
                               {"ANTHROPIC_API_KEY", test::FakeAnthropic::kApiKey},
                               {"ANTHROPIC_BASE_URL", anthropic.base_url()},
                               {"BINANCE_API_URL", binance.base_url()},
                               {"BINANCE_WS_URL", binance.ws_url()},
                               {"BINANCE_API_KEY", std::nullopt},
                               {"BINANCE_SECRET", std::nullopt},
                               {"ORVANE_ACTIVE_PAIRS", "binance:XLMEUR"},
                               {"REDIS_ENABLED", "false"},
                               {"DASHBOARD_PORT", std::to_string(port)},
                               {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                               {"DISPLAY", std::nullopt},
                               {"XDG_RUNTIME_DIR", std::nullopt},
                               {"ORVANE_CYCLE_INTERVAL_S", "5"}},
                              dir / "stdout.txt");
    auto log_text = [&] {
        return fs::exists(dir / "agent.log") ? dir.read("agent.log") : std::string();
    };
    // Waits first for the dashboard port, then for the daemon's book-ticker stream subscription,
    // so that pushed prices have a listener.
    ASSERT_TRUE(
        test::eventually([&] { return accepts_connections(port); }, std::chrono::seconds(60)))
        << log_text() << daemon.output();
    ASSERT_TRUE(test::eventually([&] { return binance.stream_sessions("xlmeur@bookTicker") > 0; },
                                 std::chrono::seconds(30)))
        << log_text();
    ASSERT_TRUE(fs::exists(dir / ".agent_api_token"));
    // The token file may end in a newline. It is trimmed before being handed to the driver as the
    // bearer token.
    std::string token = dir.read(".agent_api_token");
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back())))
        token.pop_back();
    ASSERT_FALSE(token.empty());

    // First prices until the page shows them, then the ones it must move to.
    const fs::path ready = dir / "page_ready";
    std::atomic<bool> stop{false};
    // Every 150 ms the thread pushes a book ticker, a three-level depth and the forming hourly
    // candle. Once the driver creates the ready file, the values jump: bid 0.2499 to 0.3099, top
    // bid quantity 100 to 4242, close 0.25 to 0.31, high 0.26 to 0.3456. The page therefore has to
    // update live.
    std::thread pusher([&] {
        while (!stop) {
            const bool moved = fs::exists(ready);
            const double bid = moved ? 0.3099 : 0.2499, ask = moved ? 0.3101 : 0.2501;
            binance.push_book_ticker("XLMEUR", bid, ask);
            binance.push_depth(
                "XLMEUR",
                {{bid, moved ? 4242.0 : 100.0}, {bid - 0.0001, 900}, {bid - 0.0002, 1200}},
                {{ask, 800}, {ask + 0.0001, 1000}, {ask + 0.0002, 1500}});
            test::FakeKline k;
            k.interval = "1h";
            k.open_ms = hour_start_ms();
            k.open = 0.25;
            k.high = moved ? 0.3456 : 0.26;
            k.low = 0.2480;
            k.close = moved ? 0.31 : 0.25;
            k.volume = 1234;
            k.trades = 42;
            binance.push_kline("XLMEUR", k);
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    });

    // Prices show with five decimals and quantities with two, so the moved close 0.31 reads
    // "0.31000" and 4242 reads "4242.00". A score of 6.5 shows as "+6.50" in green, and a
    // fear/greed value of 18 as "Extreme Fear" in red. The wrong token and the 401/403 texts cover
    // the driver's refused requests.
    Json expect = {{"ready_file", ready.string()},
                   {"first_price", "0.25000"},
                   {"price", "0.31000"},
                   {"bid", "0.30990"},
                   {"ask", "0.31010"},
                   {"book_bid_price", "0.30990"},
                   {"book_bid_qty", "4242.00"},
                   {"forming_high", "0.34560"},
                   {"chart_source", "binance-rest"},
                   {"score_text", "+6.50"},
                   {"score_colour", "green"},
                   {"action", "BUY"},
                   {"rsi_text", "27.3"},
                   {"fg_text", "18 Extreme Fear"},
                   {"fg_colour", "red"},
                   {"position_texts", {"● ACTIVE", "0.24000", "150.00"}},
                   {"cost_texts", {"deepseek", "123.45 ¢"}},
                   {"market_key", "binance:XLMEUR"},
                   {"xss_reason", kXssReason},
                   {"signal_id", kSignalId},
                   {"signal_rationale", kXssRationale},
                   {"wrong_token", "not-the-token"},
                   {"text_401", "Bearer token requis"},
                   {"text_403", "Bearer token invalide"}};
    // A picture of the page, for whoever wants to look at it.
    if (const char* shot = std::getenv("ORVANE_DASHBOARD_SCREENSHOT")) expect["screenshot"] = shot;
    dir.write("expect.json", expect.dump(2));

    // The driver gets the URL and the expectations file as arguments, and the real token only
    // through its environment.
    test::ChildProcess driver(
        {node->string(), (browser_dir / "dashboard.mjs").string(),
         "http://127.0.0.1:" + std::to_string(port) + "/", (dir / "expect.json").string()},
        {{"ORVANE_TEST_API_TOKEN", token}}, dir / "driver.txt");
    const auto driven = driver.wait(std::chrono::seconds(170));
    // The pusher is stopped and joined before any ASSERT, because an ASSERT returns from the test,
    // and destroying a joinable std::thread calls std::terminate.
    stop = true;
    pusher.join();
    std::cout << driver.output() << std::flush;
    ASSERT_TRUE(driven.has_value()) << "driver still running";
    EXPECT_EQ(*driven, 0) << driver.output() << "\n--- agent.log\n" << log_text();
    EXPECT_THAT(driver.output(), HasSubstr("dashboard: all checks passed"));

    // SIGTERM must bring the daemon to a clean exit with status 0 within 30 seconds.
    daemon.signal(SIGTERM);
    const auto status = daemon.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << log_text();

    // The refused accepts executed nothing: the signal still waits, the paper
    // account is untouched.
    cloud::pending_signals::open_store(pending_db);
    // The store is reopened only after the daemon has exited, then released again.
    const Json row = cloud::pending_signals::get_pending(kSignalId);
    cloud::pending_signals::open_store();
    ASSERT_TRUE(row.is_object());
    EXPECT_EQ(row["status"], "pending");
    const Json ledger = Json::parse(dir.read("paper_ledger.json"));
    EXPECT_TRUE(ledger["trades"].empty()) << ledger.dump();
    // The fake exchange received no order at all.
    EXPECT_EQ(binance.order_posts(), 0u);
}

}  // namespace
}  // namespace orvane
