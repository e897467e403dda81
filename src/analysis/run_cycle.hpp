// The cycle orchestrator: everything the model needs for one trading decision
// gathered in a single call (full cycle, mono-pair or multi-pair), a light
// quick cycle, the start-up cycle after a restart and the post-trade workflow.
// Split along its seams: this header (sources, options, the modes, the order
// ledger), cycle_bundle.hpp (the pieces a bundle is built from) and
// cycle_tools.hpp (the tools and the stand-alone command line, orvane-cycle).
//
// It computes nothing itself except the scoring inputs: every block comes
// from another module through CycleSources. A block is always guarded, so a
// failing, slow or not-yet-present source gives a record {"error": "<label>:
// <message>"} in its place and never fails the cycle.
//
// Concurrency. The modes are coroutines on the event loop; every blocking
// source runs on the worker pool (core::run_sync) and the blocks of one cycle
// run side by side under one deadline, so a hung source costs its block, not
// the tool call. Nothing here waits on a worker for work queued to the same
// pool. Every source must therefore be callable from several threads at once.
//
// State. The cycle counters are incremented atomically in the store and each
// mode saves only the agent-state keys it changed, so a post-trade or quick
// cycle running meanwhile is never overwritten with stale values.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "universe/strategy.hpp"
#include "exchanges/base.hpp"

namespace orvane::analysis::run_cycle {

using Json = core::Json;
using TimePoint = std::chrono::system_clock::time_point;

// ------------------------------------------------------------------ sources

// The Telegram notifications the cycle sends (blocking, each bounded by its
// own request time-out; answers are send result records). Empty members, or
// an is_configured that answers false, mean Telegram is not configured: no
// alert is evaluated and no report is sent.
struct TelegramSink {
    std::function<bool()> is_configured;
    std::function<Json(const std::string& alert_type, const std::string& message)> notify_alert;
    std::function<Json(const std::string& action, double price, double amount_eur,
                       const Json& confidence, const std::string& reason)>
        notify_trade;
    // pnl_pct may be a non-number (written as "—").
    std::function<Json(long long cycle, const std::string& action, double price, double score,
                       double rsi, const Json& pnl_pct, const Json& confidence)>
        notify_cycle;
    std::function<Json(double portfolio, double pnl_pct, const Json& trades_today, double score)>
        notify_daily_report;
    std::function<Json(double portfolio, double pnl_week, long long trades_week,
                       const std::string& best_trade, const std::string& worst_trade,
                       const Json& projection_accuracy, double win_rate)>
        notify_weekly_report;
    std::function<Json(double portfolio, double pnl_month, long long trades_month,
                       bool objective_reached, double total_cost_usd,
                       const Json& projection_accuracy)>
        notify_monthly_report;

    bool configured() const;
};

// Every outside block of the cycle. Blocking functions, called on worker
// threads, failures thrown. An empty member is a module that is not there
// yet: its block holds "<label>: module non disponible" (the dashboard:
// "dashboard import failed"; the momentum text: ""; the liquidation pre-warm
// and the cloud hook: nothing). Later modules plug in through update_sources.
struct CycleSources {
    // Market and account reads of the default symbol (mono-pair, quick).
    // Null: the agent's Binance toolkit in live mode, the registry's Binance
    // adapter in paper and test-network modes (ORVANE_TRADE_MODE).
    std::shared_ptr<exchanges::MarketAccess> primary;
    // Exchange name -> its access; throws (or answers null) when the
    // exchange has none. Empty: the adapter registry in the agent's mode.
    std::function<std::shared_ptr<exchanges::MarketAccess>(const std::string& exchange)> adapter;

    // Position manager.
    std::function<Json()> sync_position;  // sync with the exchange balance
    std::function<Json()> get_position;   // the primary market's record
    std::function<Json(const std::string& pair_key)> get_pair_position;
    std::function<Json(double price, double volume_relative)> check_signals;
    // pair_key: the traded market ("exchange:SYMBOL"); empty: the primary one.
    std::function<Json(const std::string& action, double price, double amount_eur,
                       const std::string& pair_key)>
        update_position;
    std::function<Json(double exit_price, const std::string& reason)> write_post_mortem;

    // Advanced analysis of one Binance symbol.
    std::function<Json(const std::string& symbol)> full_analysis;
    // Market intelligence and the futures liquidation data (pre-warmed for
    // the dashboard, not stored).
    std::function<Json()> all_intel;
    std::function<Json()> prewarm_liquidations;
    // Multi-pair analysis and the momentum text for the model.
    std::function<Json()> multi_pair_analysis;
    std::function<std::string()> momentum_text;
    // Projections: a fresh computation, the history append, the comparison
    // with reality and the stored accuracy map.
    std::function<Json()> run_projections;
    std::function<Json(const Json& projection)> save_projection;
    std::function<Json()> compare_projections;
    std::function<Json()> projection_accuracy;
    // Learning and backtests of the start-up cycle.
    std::function<Json()> analyze_trades;
    std::function<Json()> ml_backtest;
    std::function<Json()> optimize_weights;
    std::function<Json()> walk_forward;
    std::function<Json(int hours)> backtest;
    // Static dashboard generation.
    std::function<Json()> dashboard;
    TelegramSink telegram;
    // Cloud hook: hands an event to the cloud sync; empty when not paired.
    // The event is its kind's wire name under "type" ("score_computed",
    // "trade_executed") and its fields; the hook makes the cloud event (the
    // cloud sits above this module) and throws when it cannot be queued.
    std::function<void(const Json& event)> enqueue_event;
};

// Replaces every source (tests).
void install_sources(CycleSources sources);
// Changes some members, keeping the others: how a module plugs itself in.
void update_sources(const std::function<void(CycleSources&)>& edit);
// A copy of the sources in force.
CycleSources current_sources();

struct CycleOptions {
    core::Clock* clock = nullptr;  // null: the real clock
    // All blocks of one cycle together (tool modes).
    core::Clock::Duration blocks_deadline = std::chrono::seconds(45);
    // Each later step (sync, comparison, signals, scoring, alerts, ...).
    core::Clock::Duration step_timeout = std::chrono::seconds(20);
    // Each step of the start-up cycle (backtests read long histories).
    core::Clock::Duration startup_step_timeout = std::chrono::seconds(180);
    // The stand-alone full cycle: each block, and the projections.
    core::Clock::Duration standalone_block_timeout = std::chrono::seconds(30);
    core::Clock::Duration standalone_projection_timeout = std::chrono::seconds(120);
};

void set_options(CycleOptions options);
CycleOptions current_options();

// ------------------------------------------------------------------- modes

// Full cycle on the default symbol (the layout of one active pair).
core::Task<Json> run_full_cycle_async();
// Full cycle over several markets; nullopt: every active pair.
core::Task<Json> run_full_cycle_multipair_async(
    std::optional<std::vector<universe::strategy::TradingPair>> pairs = std::nullopt);
// The multi-pair variant when more than one pair is active, else mono-pair.
core::Task<Json> run_full_cycle_dispatch();
core::Task<Json> run_quick_cycle();
core::Task<Json> run_startup_cycle();

struct PostTrade {
    std::string action;  // "BUY", "SELL", "HOLD" (upper-cased)
    Json price;          // numbers kept as given, for the texts
    Json amount_eur;
    Json confidence;
    std::string reason;
    // The executed order: the position record takes a given order once,
    // whichever of post_trade and update_position reports it first.
    std::optional<std::string> order_id;
    // The traded market; none: the primary one.
    std::optional<std::string> symbol;
    std::optional<std::string> exchange;
};
core::Task<Json> run_post_trade(PostTrade trade);

// The stand-alone full cycle (orvane-cycle full): per-block time limits,
// projection reuse also bounded by a 0.3 % price move, no cloud event, and
// the weekly and monthly Telegram reports.
core::Task<Json> run_standalone_full_cycle();

// --------------------------------------------------------- executed orders
//
// Orders already applied to the position record, kept in the agent state
// (the 200 newest). post_trade and update_position both claim an order's id
// before touching the record; only the first claim applies it.
struct OrderClaim {
    bool first = true;               // this caller applies the trade
    bool post_trade_before = false;  // post_trade already ran for this order
    Json entry;                      // the ledger entry as it was found (null when first)
};
// `by`: "post_trade" or "update_position". Atomic in the store.
OrderClaim claim_order(const std::string& order_id, std::string_view by);
// The position before and after the trade, for a later post_trade.
void record_order_positions(const std::string& order_id, const Json& before, const Json& after);
// The claimant could not apply the trade: a later call may.
void release_order(const std::string& order_id);
// The claimant's application outlived its time limit and goes on: the claim
// stays, marked "pending" until the work records its positions (or
// releases the order on a real failure).
void mark_order_pending(const std::string& order_id);
// One trade reported by post_trade and update_position, with or without the
// order's id: the first report applies it, the other one finds it applied.
// A report without an id pairs with the latest unpaired report of the other
// tool with the same action, price, amount and market in the last 10
// minutes (logged); two reports of one tool are never merged, so two equal
// trades reported twice by update_position apply twice. A report that pairs
// with nothing gets a ledger id of its own ("sans-id-..."), which the caller
// then settles like an order id (record_order_positions, release_order).
struct TradeClaim {
    bool first = true;
    bool post_trade_before = false;
    std::string order_id;  // the ledger id settled by the caller
    std::string how;       // why a repeat is one, for the answer and the log
    Json entry;            // the ledger entry as found (null when first)
};
inline constexpr std::chrono::minutes kPairingWindow{10};
TradeClaim claim_trade(const std::string& order_id, std::string_view by, const std::string& action,
                       double price, double amount, const std::string& pair_key);
// The market key of a trade's symbol and exchange: a symbol holding ":" as it
// stands, else exchange (lower-cased, default binance) + ":" + the
// upper-cased symbol; no symbol: "binance:XLMEUR".
std::string trade_market_key(const std::optional<std::string>& symbol,
                             const std::optional<std::string>& exchange);
// Marks the post-mortem of this order as written; false when it already was.
bool claim_post_mortem(const std::string& order_id);

}  // namespace orvane::analysis::run_cycle
