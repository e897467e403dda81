// The pieces a cycle bundle is built from: the scoring inputs, the age of a
// stored projection, the statistics of a period of the memory document.
#pragma once

#include <chrono>

#include "core/json.hpp"

namespace orvane::analysis::run_cycle {

using Json = core::Json;
using TimePoint = std::chrono::system_clock::time_point;

// The scoring engine's input record built from the blocks (non-record blocks
// count as absent, every input taking its default). The mono-pair cycle takes
// the advanced record's price first, the multi-pair one the market record's.
Json build_scoring_inputs(const Json& market, const Json& advanced, const Json& sentiment,
                          const Json& analysis, const Json& intel, bool market_price_first = false);

// Age in seconds of a stored projection (its `timestamp`, else `_cached_at`);
// 9999 when neither is a readable time. May be negative after a clock change.
double projection_cache_age_s(const Json& cached, TimePoint now);
// Reused for 15 minutes; a negative age (the clock went back) is stale.
bool projection_cache_fresh(double age_s);

// Trades and post-mortem results of the last `days` days of the memory
// document: {trades, pnl_values, best_trade, worst_trade, win_rate, pnl_sum}
// (best/worst "N/A" and win_rate 0 without post-mortems).
Json period_stats(const Json& memory, TimePoint now, int days);

}  // namespace orvane::analysis::run_cycle
