// Regret over the current run of HOLD decisions: what a buy at each held
// price would have earned by now, and whether an opportunity above 2 % was
// missed. The static dashboard calls it at each generation; the records are
// kept in the store's regret history (the last 50).
#pragma once

#include <string>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace orvane::analysis::regret_tracker {

using Json = core::Json;

struct RegretOptions {
    core::Clock* clock = nullptr;  // null: the real clock
};
void set_options(RegretOptions options);
RegretOptions current_options();

// The regret record of the trailing HOLD trades of `trades` (the journal,
// oldest first; prices as numbers or texts) at `current_price`, stamped
// `timestamp`; null without a trailing HOLD that has a price above 0, or
// without a current price above 0.
Json regret_of(const Json& trades, double current_price, const std::string& timestamp);

// regret_of the journal (or of `trades` when given), appended to the regret
// history; null when there is nothing to record.
Json track_regret(double current_price);
Json track_regret(double current_price, const Json& trades);

// {latest, total_missed_opportunities, total_missed_pct, history_size}, or
// null when the history is empty.
Json get_regret_summary();

}  // namespace orvane::analysis::regret_tracker
