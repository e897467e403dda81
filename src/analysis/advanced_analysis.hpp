// Four quick diagnostics of one Binance market for each cycle: the 14-period
// ATR with a volatility class and a suggested size, candlestick patterns on
// the last ten hourly candles, an account-level risk check, and whales in
// the last 1000 public trades. Advice only: nothing here blocks an order.
// The cycle puts the combined record in its `analysis` block and draws four
// scoring inputs from it; the tool full_analysis gives it to the model.
//
// Money rules kept here:
// - The suggested size never exceeds 95 % of the capital, whatever the
//   volatility class multiplies it by.
// - Account totals (capital, drawdown, position share, whale threshold)
//   count what open orders hold: XLM under a take-profit or a stop is still
//   the account's. The EUR reserve is the free EUR, what a buy may spend.
// - A stored starting capital that is not a number above 0 reads as 100,
//   never as a division by zero.
//
// Thread-safe; blocking (call from worker threads). The four parts of a
// combined call run side by side on threads of their own under one wait.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/tool.hpp"
#include "market/binance_tools.hpp"

namespace orvane::analysis::advanced_analysis {

using Json = core::Json;

// The fixed limits of the risk check (percents).
inline constexpr double kMaxDrawdownPct = 8.0;
inline constexpr double kDailyLossLimitPct = 3.0;
inline constexpr double kMaxPositionPct = 95.0;
inline constexpr double kMinReserveEur = 2.0;
inline constexpr int kMaxConsecutiveLosses = 3;
inline constexpr int kMaxTradesPerDay = 10;

inline constexpr const char* kAtrError = "Pas assez de donnees pour calculer ATR";

struct AnalysisOptions {
    // Today's date of the risk check. Null: the real clock.
    core::Clock* clock = nullptr;
    // How long a combined call waits for each of its four parts.
    std::chrono::milliseconds part_wait{20000};
    // Candles, prices, trades and depth. Null: the default Binance toolkit.
    std::shared_ptr<market::binance_tools::BinanceToolkit> toolkit;
    // The agent's own account in its trading mode (the paper ledger in
    // paper mode). Throws when it cannot be read. Empty: the toolkit's.
    std::function<market::binance_tools::BalanceSnapshot()> balances;
    // Put before analysis:full:<symbol>, whose risk check belongs to that
    // account ("paper:" for a paper agent).
    std::string account_prefix;
};

void set_options(AnalysisOptions options);
void update_options(const std::function<void(AnalysisOptions&)>& edit);
AnalysisOptions current_options();

// A null or empty symbol means "XLMEUR".
Json calc_atr(int period = 14, const std::optional<std::string>& symbol = std::nullopt);
Json detect_patterns(const std::optional<std::string>& symbol = std::nullopt);
Json check_risk(const std::optional<std::string>& symbol = std::nullopt);
Json detect_whales(std::optional<double> min_eur = std::nullopt,
                   const std::optional<std::string>& symbol = std::nullopt);
// The combined record, cached under analysis:full:<symbol> for 30 s. Throws
// when one of the four parts fails or outlives its wait.
Json full_analysis(const std::optional<std::string>& symbol = std::nullopt);

// Tool full_analysis (no parameters; XLMEUR).
core::SdkTool full_analysis_tool();

// ---- pieces exposed for tests

// The pattern record of raw candle rows (oldest first; the last ten count).
Json patterns_of(const Json& rows);
// "BULLISH" when the bullish score beats the bearish one by more than 3,
// "BEARISH" the other way, else "NEUTRAL".
std::string net_signal(long long bullish, long long bearish);
// The combined score of the four parts.
long long advanced_score(const Json& atr, const Json& patterns, const Json& whales);

}  // namespace orvane::analysis::advanced_analysis
