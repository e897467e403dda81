// XLM across markets: the three quote currencies compared (triangulation,
// divergence from BTC), the hours and weekdays that historically rise or
// fall, and the correlation of XLM's hourly returns with four other crypto
// assets. all_analysis() is the cycle's `multi_pair` block and the tool
// `multi_pair_analysis`.
//
// Candles and 24-hour tickers come through the default Binance toolkit's
// cached access; the results are cached in the shared cache (tickers 30 s,
// the combined record 60 s, the time analysis and the correlations 5
// minutes), under the toolkit's key prefix so a test-network agent never
// reads the live one's. Parallel parts run side by side on threads of their
// own under one deadline (core::ThreadCall): a caller on a pool worker never
// waits on its own pool, and a market or part still running at the deadline
// is left behind instead of holding the call.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "analysis/price_history.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/tool.hpp"

namespace orvane::analysis::multi_pair {

using Json = core::Json;

struct MultiPairOptions {
    // Each market of the pair signals and each asset of the correlations.
    std::chrono::milliseconds fetch_timeout{15000};
    // Each part of all_analysis.
    std::chrono::milliseconds part_timeout{20000};
    core::Clock* clock = nullptr;  // the current hour and day; null: real clock
};
void set_options(MultiPairOptions options);
MultiPairOptions current_options();

// ------------------------------------------------------------ pair signals

// One market's record from its 24-hour ticker and hourly candles.
Json pair_signal_of(const Json& ticker_24h, const std::vector<price_history::Candle>& candles);
// {pairs, triangulation, btc_divergence, confidence_boost} of the markets
// that answered (display name -> pair signal record).
Json triangulate(const Json& pairs);
// XLMEUR, XLMUSDT and XLMBTC in parallel; a market that fails or does not
// answer in time is left out.
Json get_pair_signals();

// ------------------------------------------------------------ time analysis

// Hourly candles grouped by the local hour and weekday of their open time.
Json time_analysis_of(const std::vector<price_history::Candle>& candles,
                      std::chrono::system_clock::time_point now);
// The last 500 hourly candles of XLMEUR (cached 300 s). Throws when the
// candles cannot be had.
Json time_analysis();

// ------------------------------------------------------------ correlations

// Pearson correlation of two series of the same length; nullopt when one of
// them does not vary (0/0) or they are shorter than 2.
std::optional<double> pearson(const std::vector<double>& a, const std::vector<double>& b);
// The correlations record from each asset's hourly closes (asset -> closes,
// "XLM" among them), the other assets in `order`. An asset with fewer than
// 10 returns in common with XLM, or whose returns (or XLM's) do not vary,
// is left out.
Json correlations_of(const std::map<std::string, std::vector<double>>& closes,
                     const std::vector<std::string>& order);
// XLM, BTC, ETH, SOL and ADA over 168 hours, in parallel (cached 300 s).
Json correlation_matrix();

// ------------------------------------------------------------ together

// {multi_pair, time_analysis, correlations} (cached 60 s). Throws when one
// of the three fails or is not done within the part time-out.
Json all_analysis();

// The tool `multi_pair_analysis`.
core::SdkTool multi_pair_tool();

}  // namespace orvane::analysis::multi_pair
