// The exchange market streams that keep each market's live state filled: one
// manager per market key, reading Binance's public spot streams or the
// Coinbase Exchange feed (whose candles are built here from trades), and
// driving the state's health through a reconnection loop.
//
// Invariants:
// - A manager is the only writer of its MarketState; at most one manager per
//   market key is registered.
// - Health: INIT -> CONNECTING -> LIVE -> DEGRADED (stale ticks, or waiting
//   to reconnect) -> CONNECTING ... -> DEAD after `failures_before_dead`
//   consecutive failed attempts. DEAD is terminal until the manager is
//   started again; readers then use their cache and REST sources.
// - Nothing a peer sends (garbage, oversized or inconsistent messages, early
//   closes) escapes a manager: it is skipped, or counted and retried.
// - A tick is stored only when bid and ask are finite, above 0 and not
//   crossed (ask >= bid): an empty side never turns into half the price.
// - Binance's planned disconnections (the 24-hour limit, the serverShutdown
//   notice) are reconnected at once and never count toward DEAD.
// - Managers live on one event loop; start, stop and the registry are called
//   from coroutines on that loop.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "market/state.hpp"
#include "net/ws_client.hpp"

namespace orvane::market {

// Binance: one kline stream per timeframe, in this order.
inline constexpr std::array<std::string_view, 5> kBinanceKlineTimeframes{"1m", "5m", "15m", "1h",
                                                                         "4h"};
inline constexpr int kDepthLevel = 20;
inline constexpr int kDepthIntervalMs = 100;
inline constexpr int kFailuresBeforeDead = 5;
inline constexpr double kTickStalenessS = 30.0;
inline constexpr std::size_t kCoinbaseMaxMessageBytes = 1048576;

struct CoinbaseTimeframe {
    std::string_view name;
    int seconds;
};
inline constexpr std::array<CoinbaseTimeframe, 3> kCoinbaseTimeframes{
    {{"1m", 60}, {"5m", 300}, {"15m", 900}}};

// How the managers behave; the defaults are production's. Tests shorten the
// waits or drive them with a ManualClock.
struct StreamOptions {
    // Back-off waits and the staleness monitor (null: the real clock). The
    // age of the last tick is measured on it, so a state fed by a manager
    // must use the same clock.
    core::Clock* clock = nullptr;
    // Wait before reconnecting, indexed by the count of consecutive
    // failures; the last entry for any higher count.
    std::vector<core::Clock::Duration> backoff{std::chrono::seconds(1),  std::chrono::seconds(2),
                                               std::chrono::seconds(4),  std::chrono::seconds(8),
                                               std::chrono::seconds(16), std::chrono::seconds(32),
                                               std::chrono::seconds(60)};
    int failures_before_dead = kFailuresBeforeDead;
    core::Clock::Duration monitor_period = std::chrono::seconds(5);
    double stale_after_s = kTickStalenessS;
    // A connection that stays open (and answers pings) but has delivered no
    // tick after this many monitor periods is a failed attempt: it is
    // reconnected and counted toward DEAD.
    int first_tick_periods = 6;
    // Binance drops every connection at 24 h; reconnecting a little before
    // keeps the gap to one handshake.
    core::Clock::Duration binance_max_connection_age = std::chrono::minutes(23 * 60 + 50);
    // Empty: the settings' BINANCE_WS_URL / COINBASE_WS_URL.
    std::string binance_ws_url;
    std::string coinbase_ws_url;
    // Timeouts, keep-alive pings and idle limit (a half-open connection is
    // noticed and reconnected), trusted test CA. Its max_message_bytes is
    // replaced by the two limits below.
    net::WsOptions connection;
    std::size_t binance_max_message_bytes = 1u << 20;
    std::size_t coinbase_max_message_bytes = kCoinbaseMaxMessageBytes;
    // Bounds of stop(): the loop's own end, then the end after cancelling.
    std::chrono::milliseconds stop_wait{3000};
    std::chrono::milliseconds stop_cancel_wait{2000};
};

// ------------------------------------------------------------ message ingest
// Parse + update, callable without a network (tests, benchmarks).

enum class Ingest {
    Tick,            // a tick was stored
    Applied,         // candles or book updated
    Ignored,         // well-formed, nothing to apply (other type or product, rejected tick)
    Unparsable,      // not JSON, or a field missing or malformed
    ShutdownNotice,  // the exchange announced it is about to close the connection
};

// A tick worth storing: finite values, both sides above 0, ask not below bid.
bool valid_tick(double bid, double ask);

// Binance stream messages into one MarketState. Holds the parser's buffers:
// one per consumer, never shared between threads.
class BinanceIngest {
  public:
    explicit BinanceIngest(MarketState& state);
    ~BinanceIngest();
    BinanceIngest(const BinanceIngest&) = delete;
    BinanceIngest& operator=(const BinanceIngest&) = delete;

    // {"b": best bid, "a": best ask}: tick at their mid, time now.
    Ingest book_ticker(std::string_view message);
    // The candle under "k" (or the message itself); its timeframe is "i",
    // else `stream_timeframe`; "x" absent reads as not closed.
    Ingest kline(std::string_view message, std::string_view stream_timeframe = {});
    // "bids" and "asks" under "data" (combined stream) or at the top.
    Ingest depth(std::string_view message);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Trades to candles of one interval. Candle records as MarketState keeps
// them (open_time, close_time in ms, open, high, low, close, volume, trades).
class KlineAggregator {
  public:
    KlineAggregator(std::string symbol, int interval_s);

    // The candle this trade closed (a copy), if any. A trade of an older
    // bucket than the current candle's arrived late: its candle was already
    // reported, so it changes nothing. Within the bucket, a trade older than
    // the latest seen widens high/low and adds volume but does not become
    // the close.
    std::optional<core::Json> add_trade(double price, double size, std::int64_t timestamp_ms);
    // The candle being formed, or null before the first trade.
    core::Json current() const;

    const std::string& symbol() const { return symbol_; }
    int interval_s() const { return interval_s_; }

  private:
    struct Candle {
        std::int64_t open_time = 0;
        std::int64_t close_time = 0;
        double open = 0, high = 0, low = 0, close = 0, volume = 0;
        long long trades = 0;
        std::int64_t last_trade_ms = 0;
    };
    static core::Json record(const Candle& c);

    std::string symbol_;
    int interval_s_;
    std::optional<Candle> current_;
};

// ISO 8601 time ("T" or blank between date and time, optional fraction, "Z",
// a numeric offset or nothing, read as UTC) to milliseconds since the epoch.
std::optional<std::int64_t> iso_to_epoch_ms(std::string_view text);

// The Coinbase Exchange feed of one product into one MarketState: ticks,
// candles of kCoinbaseTimeframes from matches, the level-2 book (its 20 best
// levels per side published after every book message).
class CoinbaseFeed {
  public:
    CoinbaseFeed(MarketState& state, std::string product_id);
    ~CoinbaseFeed();
    CoinbaseFeed(const CoinbaseFeed&) = delete;
    CoinbaseFeed& operator=(const CoinbaseFeed&) = delete;

    const std::string& product_id() const { return product_id_; }
    // {"type":"subscribe","product_ids":[id],"channels":["ticker","matches","level2"]}
    std::string subscription() const;
    // Never throws. Tick only for an accepted ticker (which marks the feed
    // live).
    Ingest on_message(std::string_view message);
    // A new connection: its snapshot must come before any l2update applies.
    void reset_book();
    bool book_initialised() const;

  private:
    struct Impl;
    std::string product_id_;
    std::unique_ptr<Impl> impl_;
};

// ----------------------------------------------------------------- managers

class WsManager : public std::enable_shared_from_this<WsManager> {
  public:
    virtual ~WsManager();
    WsManager(const WsManager&) = delete;
    WsManager& operator=(const WsManager&) = delete;

    const std::shared_ptr<MarketState>& state() const { return state_; }
    const std::string& market_key() const { return state_->market_key(); }
    virtual std::string_view exchange() const = 0;

    // Clears the stop flag and launches the loop on `ex`; a running loop is
    // left alone. A restart begins with no failures counted.
    void start(core::Executor ex);
    // Sets the stop flag and waits (stop_wait) for the loop to end; if it
    // does not, cancels it and waits again (stop_cancel_wait). Returns within
    // both bounds whatever the peers do.
    core::Task<void> stop();
    bool running() const;
    int consecutive_failures() const { return failures_; }
    // When (on the manager's clock) it went DEAD; empty unless it is DEAD.
    std::optional<std::chrono::steady_clock::time_point> dead_since() const;
    core::Clock& options_clock() const { return clock_; }

  protected:
    enum class AttemptEnd {
        Closed,   // the connection ended (or the stop flag was set)
        Planned,  // the exchange's announced or routine disconnection
    };

    WsManager(std::shared_ptr<MarketState> state, StreamOptions options);

    // One connection attempt; throws on error.
    virtual core::Task<AttemptEnd> attempt(std::shared_ptr<core::StopEvent> stop) = 0;
    // Whether an attempt that ended without error counts as a failure.
    virtual bool clean_end_is_failure() const = 0;
    virtual void log_failure(const std::string& kind, const std::string& text) = 0;
    virtual void log_dead() = 0;
    virtual void log_backoff(core::Clock::Duration wait) = 0;
    virtual void log_stale(double age_s) = 0;
    // After the loop has ended, at stop.
    virtual void release() {}

    // LIVE, with the failure count back to 0, unless already LIVE.
    void mark_live();
    // Ends (never on its own) when cancelled; demotes LIVE to DEGRADED when
    // the last tick is older than stale_after_s.
    core::Task<void> staleness_monitor();
    net::WsOptions connection_options(std::size_t max_message_bytes) const;

    std::shared_ptr<MarketState> state_;
    StreamOptions options_;
    core::Clock& clock_;
    std::shared_ptr<core::StopEvent> stop_;
    int failures_ = 0;
    std::optional<std::chrono::steady_clock::time_point> dead_since_;

  private:
    core::Task<void> run(std::shared_ptr<core::StopEvent> stop);
    core::TaskHandle task_;
};

class BinanceWsManager final : public WsManager {
  public:
    BinanceWsManager(std::shared_ptr<MarketState> state, StreamOptions options = {});
    std::string_view exchange() const override { return "binance"; }
    const std::string& symbol_lower() const { return symbol_lower_; }
    // "xlmeur@bookTicker", "xlmeur@kline_1m" ... "xlmeur@kline_4h",
    // "xlmeur@depth20@100ms".
    std::vector<std::string> stream_names() const;

  private:
    struct Endpoints;
    enum class StreamKind { BookTicker, Kline, Depth };

    core::Task<AttemptEnd> attempt(std::shared_ptr<core::StopEvent> stop) override;
    // One stream's connection: opens it into *slot, then hands every message
    // to its handler until the stop flag, the end of the connection or a
    // shutdown notice (which sets *planned).
    core::Task<void> consume(StreamKind kind, std::string url, std::string timeframe,
                             std::unique_ptr<net::WsConnection>* slot,
                             std::shared_ptr<core::StopEvent> stop, bool* planned);
    // Ends the attempt (setting *planned) before Binance's 24-hour cut.
    core::Task<void> lifetime(bool* planned);
    bool clean_end_is_failure() const override { return true; }
    void log_failure(const std::string& kind, const std::string& text) override;
    void log_dead() override;
    void log_backoff(core::Clock::Duration wait) override;
    void log_stale(double age_s) override;
    void release() override;

    std::string symbol_lower_;
    std::shared_ptr<Endpoints> endpoints_;  // built on the first attempt
};

class CoinbaseWsManager final : public WsManager {
  public:
    CoinbaseWsManager(std::shared_ptr<MarketState> state, StreamOptions options = {});
    std::string_view exchange() const override { return "coinbase"; }
    const std::string& product_id() const { return feed_.product_id(); }
    const CoinbaseFeed& feed() const { return feed_; }

  private:
    core::Task<AttemptEnd> attempt(std::shared_ptr<core::StopEvent> stop) override;
    // Connects into *slot, subscribes, then reads until the stop flag or the
    // end of the connection.
    core::Task<void> session(std::string url, std::unique_ptr<net::WsConnection>* slot,
                             std::shared_ptr<core::StopEvent> stop);
    bool clean_end_is_failure() const override { return false; }
    void log_failure(const std::string& kind, const std::string& text) override;
    void log_dead() override;
    void log_backoff(core::Clock::Duration) override {}
    void log_stale(double) override {}

    CoinbaseFeed feed_;
};

// The Coinbase manager for exchange "coinbase", the Binance one otherwise;
// not registered, not started.
std::shared_ptr<WsManager> make_ws_manager(std::shared_ptr<MarketState> state,
                                           StreamOptions options);

// ----------------------------------------------------------------- registry

// Options of the managers the registry creates from now on (tests).
void set_stream_options(StreamOptions options);
StreamOptions stream_options();

// The registered manager of the state's market (the default state
// "binance:XLMEUR" when null), created and registered when missing, then
// started on `ex` (idempotent: a running manager is left alone).
std::shared_ptr<WsManager> start_ws_manager(core::Executor ex,
                                            std::shared_ptr<MarketState> state = nullptr);
// Market keys ("binance:XLMEUR", "coinbase:XLM-USD") or bare Binance
// symbols; every manager starts at once. The managers in the order given.
std::vector<std::shared_ptr<WsManager>> start_ws_managers(core::Executor ex,
                                                          const std::vector<std::string>& markets);
// Starts again every registered manager that has been DEAD for at least
// `after` (one log line each); the number restarted. A network outage of a
// minute must not leave the streams dead for the life of the process. On
// the managers' loop.
std::size_t revive_dead_ws_managers(core::Executor ex, core::Clock::Duration after);
// Stops one manager and unregisters it; null: all of them.
core::Task<void> stop_ws_manager(std::shared_ptr<WsManager> manager = nullptr);
// Empties the registry, then stops every manager concurrently, ignoring
// their failures.
core::Task<void> stop_all_ws_managers();
std::shared_ptr<WsManager> find_ws_manager(std::string_view market_key);
std::vector<std::string> ws_manager_keys();  // sorted

// The streams as a background service (the session loop's service 1 wraps
// these two): one manager per market key of ACTIVE_PAIRS, started at once;
// the stop is stop_all_ws_managers.
struct WsServiceStart {
    std::string detail;  // "n paires (binance=b, coinbase=c) — keys"
    std::size_t pairs = 0;
};
WsServiceStart start_ws_service(core::Executor ex);
core::Task<void> stop_ws_service();

}  // namespace orvane::market
