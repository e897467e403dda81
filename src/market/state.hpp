// The live picture of one market, written by its WebSocket manager and read
// by everyone else: latest tick, closed and forming candles of five
// timeframes, top of book and feed health.
//
// Invariants:
// - Readers always get copies; no reference to a live container leaves the
//   lock.
// - Each timeframe keeps at most kHistory closed candles, oldest first.
// - Health and last tick time are atomics, so is_live / is_safe_to_trade never
//   wait on a writer.
// - A candle close wakes every waiter present at that moment (generation
//   counter + broadcast); a waiter that gives up never swallows a close meant
//   for others.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"

namespace orvane::market {

using Json = core::Json;

enum class WSState { INIT, CONNECTING, LIVE, DEGRADED, DEAD };

// "init", "connecting", "live", "degraded", "dead".
std::string_view to_text(WSState state);

inline constexpr std::array<std::string_view, 5> kTimeframes{"1m", "5m", "15m", "1h", "4h"};
inline constexpr std::size_t kHistory = 240;
// A tick older than this makes the market unsafe to trade even while LIVE.
inline constexpr double kSafeTickAgeS = 30.0;

// True for one of kTimeframes.
bool is_timeframe(std::string_view tf);

class MarketState {
  public:
    // `clock` (null: the real clock) gives "now" for ticks without a time, the
    // tick age and the state-change time.
    MarketState(std::string symbol, std::string exchange, core::Clock* clock = nullptr);
    ~MarketState();
    MarketState(const MarketState&) = delete;
    MarketState& operator=(const MarketState&) = delete;

    const std::string& symbol() const { return symbol_; }
    const std::string& exchange() const { return exchange_; }
    const std::string& market_key() const { return market_key_; }

    // ---- writers (the stream managers) ----
    // ts in seconds since the epoch; now when not given.
    void update_tick(double price, double bid, double ask, std::optional<double> ts = std::nullopt);
    // Candle record: open_time, close_time (ms), open, high, low, close,
    // volume, trades. Ignored for a timeframe outside kTimeframes.
    void update_kline(std::string_view tf, Json kline, bool closed);
    void update_orderbook(std::vector<std::pair<double, double>> bids,
                          std::vector<std::pair<double, double>> asks,
                          std::optional<double> ts = std::nullopt);
    void set_ws_state(WSState state);

    // ---- readers ----
    WSState ws_state() const;
    bool is_live() const;
    bool is_safe_to_trade() const;
    // {"price","bid","ask","ts"} or null before the first tick.
    Json get_tick() const;
    std::optional<double> get_price() const;
    // The last `limit` closed candles (all when 0), oldest first; empty array
    // for an unknown timeframe.
    Json get_klines(std::string_view tf, std::size_t limit = 60) const;
    // Current candle or null (also null for an unknown timeframe).
    Json get_current_kline(std::string_view tf) const;
    // {"bids":[[p,q],...],"asks":[...],"ts":...}
    Json get_orderbook() const;
    Json snapshot() const;
    Json stats() const;
    // Seconds since the epoch of the last tick, 0 before the first.
    double last_tick_time() const;

    // Next candle close of `tf`: the newest closed candle, or null on time-out
    // or for an unknown timeframe. No time-out when not given. May be awaited
    // on any event loop; the writer may be on any thread.
    core::Task<Json> wait_kline_close(std::string tf,
                                      std::optional<double> timeout_s = std::nullopt);
    // The tick as soon as one newer than the one present at the call arrives
    // (checked every 100 ms), or null on time-out.
    core::Task<Json> wait_tick(double timeout_s = 30.0);

  private:
    struct Impl;
    std::string symbol_;
    std::string exchange_;
    std::string market_key_;
    std::unique_ptr<Impl> impl_;
};

// The registry. The argument is read as: "exchange:SYMBOL" taken as written
// (exchange lower-cased); else for exchange "coinbase" the symbol upper-cased
// with "XLM" + rest turned into "XLM-rest"; else upper-cased with every "-"
// removed. The exchange defaults to "binance".
std::shared_ptr<MarketState> get_state(std::string_view symbol = "XLMEUR",
                                       std::optional<std::string_view> exchange = std::nullopt);
// The same key rules, without creating: null when the market has no state.
std::shared_ptr<MarketState> find_state(std::string_view symbol,
                                        std::optional<std::string_view> exchange = std::nullopt);
// The market key get_state would use.
std::string market_key_for(std::string_view symbol,
                           std::optional<std::string_view> exchange = std::nullopt);
std::map<std::string, std::shared_ptr<MarketState>> list_states();
std::vector<std::string> all_market_keys();  // sorted
std::vector<std::string> all_symbols();      // same as all_market_keys
// Empties the registry (tests).
void clear_registry_for_tests();

}  // namespace orvane::market
