// Market intelligence beyond the spot market: the funding-rate trend of the
// XLMUSDT perpetual, the global crypto market and the Stellar community from
// CoinGecko, the Crypto Fear & Greed Index, and a rebalancing advice for the
// account's EUR/XLM split. Read-only context for the model and inputs of the
// cycle's score.
//
// Failures: the funding trend and each news item degrade to a neutral form
// that says why ("UNAVAILABLE", "[fallback]"); the rebalancing has none: a
// balance or price read that fails fails all_intel, so no split is ever
// computed on zeros.
//
// Account totals count what open orders hold (XLM under a take-profit or a
// stop is still the account's); what a buy may spend is the free EUR.
//
// Thread-safe; blocking (call from worker threads). The parts of one
// collection run side by side on threads of their own under one wait.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/tool.hpp"
#include "market/binance_tools.hpp"

namespace orvane::market::market_intel {

using Json = core::Json;

inline constexpr const char* kFundingCacheKey = "intel:funding_rate";
inline constexpr double kFundingCacheLifetimeS = 300;
inline constexpr const char* kAllCacheKey = "intel:all";
inline constexpr double kAllCacheLifetimeS = 60;

struct IntelOptions {
    // Empty: the settings (binance_futures_url, coingecko_url, fear_greed_url).
    std::string futures_url;
    std::string coingecko_url;
    std::string fear_greed_url;
    std::chrono::milliseconds request_timeout{10000};
    // How long a collection waits for each of its parts.
    std::chrono::milliseconds wait{15000};
    // Prices. Null: the default Binance toolkit.
    std::shared_ptr<binance_tools::BinanceToolkit> toolkit;
    // The agent's own account in its trading mode (the paper ledger in
    // paper mode). Throws when it cannot be read. Empty: the toolkit's.
    std::function<binance_tools::BalanceSnapshot()> balances;
    // Put before intel:all, whose rebalancing belongs to that account
    // ("paper:" for a paper agent, so it never meets a live agent's).
    std::string account_prefix;
};

void set_options(IntelOptions options);
// Changes some members, keeping the others (how the start-up wiring plugs
// the account in).
void update_options(const std::function<void(IntelOptions&)>& edit);
IntelOptions current_options();

// Funding record, cached under intel:funding_rate for 300 s (failures are
// not cached).
Json get_funding_rate();
// News record: the three items, the overall sentiment and signal.
Json get_crypto_news();
// Rebalancing record. Throws when the balances or the XLMEUR price cannot
// be read.
Json auto_rebalance();
// {funding_rate, news_sentiment, rebalance}, cached for 60 s. Throws when
// the rebalancing does.
Json all_intel();

// Tool market_intel (no parameters).
core::SdkTool market_intel_tool();

// orvane-intel [funding|news|rebalance|all]: the record as JSON indented by
// 2; {"error": "Unknown: <command>"} for any other command.
int intel_cli(const std::vector<std::string>& args, std::ostream& out);

// The overall reading of news items: counts their sentiments by leading
// word (before " — "). {"overall_sentiment", "market_signal"}.
Json overall_sentiment(const Json& items);

}  // namespace orvane::market::market_intel
