// The local HTTP API and live stream behind the operator's dashboard page:
// read access to the agent's state, market data, trades, costs and feed
// health, and, with the bearer token of .agent_api_token, acceptance or
// rejection of network signals held for the operator.
//
// Live stream contract (GET /ws/stream[?symbol=SYM], JSON text messages
// {"type": ..., "data": ...}; SYM: letters, digits and "-", default the
// agent's default symbol; a Coinbase form "XLM-USD" follows the Coinbase
// live state, any other the Binance one; clients ignore types they do not
// know and never need to send anything):
//   "tick"      {price, bid, ask, ts}  at connect when the market has a tick,
//               then on every newer tick (checked every 100 ms).
//   "score"     {final_score, action, rsi, fear_greed, ts}  at connect, then
//               every 30 s (the agent state's last_ml_score, last_action,
//               last_rsi, last_fear_greed, last_cycle_timestamp).
//   "state"     {ws, portfolio, position, llm_cost}  at connect, then every
//               10 s: ws = the market's live-state snapshot or null;
//               portfolio = the cached portfolio record or null; position =
//               the legacy position record, {} when absent; llm_cost = the
//               monthly cost summary of GET /api/llm-cost, or null.
//   "orderbook" {symbol, bids, asks, ts}  top 20 levels of each side, items
//               [price, quantity] as in GET /api/orderbook; at connect when
//               the book is not empty, then when it changed, at most twice a
//               second.
// One producer per message kind feeds every client of a symbol; a client too
// slow to keep up is dropped rather than waited for.
//
// Requests are refused with 403 when their Host is not a loopback name or
// address (or the configured host) with the server's port, and a POST or
// WebSocket upgrade with 403 when it carries an Origin that is neither the
// page's own nor an allowed one.
//
// The page is served from the `api/static` directory beside the executable
// (see static_dir_beside_executable), or from web/build in the agent
// directory when that build exists.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"

namespace orvane::api {

using core::Json;

inline constexpr const char* kTitle = "XLM/EUR Trading Agent — Live Dashboard";
inline constexpr const char* kVersion = "1.0.0";
inline constexpr const char* kTokenFile = ".agent_api_token";

// The running signal receiver's side of /api/network/status.
struct ReceiverStatus {
    bool connected = false;
    bool halted = false;
    long long received = 0;
    long long executed = 0;
    long long skipped = 0;
};
// Installed by the signal receiver; empty, or answering nullopt, when none
// runs (the fields then read as off). Called on a worker thread.
void set_receiver_status_hook(std::function<std::optional<ReceiverStatus>()> hook);

// <directory of the running executable>/api/static: where the build puts the
// page beside the programs.
std::filesystem::path static_dir_beside_executable();

// The browser origins allowed by ORVANE_AGENT_CORS_ORIGINS-style text: items
// trimmed, empty ones dropped; empty text gives the four local development
// origins.
std::vector<std::string> parse_cors_origins(const std::string& text);

struct AppOptions {
    std::string host = "127.0.0.1";
    int port = 8765;  // 0: any free port
    // Empty: the settings' agent directory.
    std::filesystem::path agent_dir;
    // Empty: static_dir_beside_executable().
    std::filesystem::path static_dir;
    // The agent's own trading mode ("live", "paper", "testnet"); empty:
    // ORVANE_TRADE_MODE. A signal never trades live behind a paper agent.
    std::string agent_trade_mode;
    // Allowed browser origins; empty: from the settings.
    std::optional<std::vector<std::string>> cors_origins;
    // The daemon's server logs warnings only.
    bool quiet = false;
    core::Clock* clock = nullptr;  // null: the real clock
    // Live-stream cadences.
    std::chrono::milliseconds tick_poll{100};
    std::chrono::milliseconds orderbook_interval{500};
    std::chrono::milliseconds score_period{30000};
    std::chrono::milliseconds state_period{10000};
};

class App {
  public:
    // Reads or creates the token file, checks the front-end locations and
    // binds the port (throws when it cannot). Blocking (files): call it
    // before the loop runs or on the worker pool.
    static std::shared_ptr<App> start(core::Executor executor, AppOptions options);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    int port() const;
    // "http://127.0.0.1:8765"
    std::string address() const;

    // Serves until stop() or cancellation, which close every connection.
    core::Task<void> run();
    // From the loop.
    void stop();

    struct Impl;

  private:
    explicit App(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace orvane::api
