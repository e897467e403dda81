// The history of price projections and how they turned out: each saved
// projection is compared, once a horizon has passed, with the real XLM/EUR
// price at that horizon, and accuracy statistics per horizon are kept with
// the history in the store (projections_history, projections_accuracy).
//
// Times. Stored times are local ISO texts (saved_at, target_time); a horizon
// is added to the instant saved_at names, so a change of daylight-saving
// time in between neither stretches nor shrinks it.
//
// Safety of the history. Every change is a strict load-change-save in one
// store transaction (store::db::update_projections_history): a failed load
// is never written back as an empty history, and a projection another
// process saves while a comparison runs is kept. Real prices are fetched
// before that transaction and merged into the fresh read.
//
// Offline. A comparison makes at most `max_lookups` price look-ups and stops
// at the first failed one; the pending horizons wait for the next run, so a
// network outage never turns into hundreds of timed-out calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/tool.hpp"

namespace orvane::analysis::projection_tracker {

using Json = core::Json;
using TimePoint = std::chrono::system_clock::time_point;

struct TrackerOptions {
    core::Clock* clock = nullptr;  // null: the real clock
    std::size_t max_lookups = 20;  // price look-ups per comparison
};
void set_options(TrackerOptions options);
TrackerOptions current_options();

// The history entry of a projection record saved at `saved_at`.
Json history_entry(const Json& projection, const std::string& saved_at);

// Appends the projection (the projection cache when null) to the history:
// {status: "saved", total_projections}; {status: "updated", timestamp} when
// it replaced the newest entry of the same minute, or when the newest entry
// already is this projection (the cycle saves a reused projection every
// minute: it is stored once, against its first save time);
// {status: "no_cache"} / {status: "no_projection"}. Throws when the history
// cannot be read or written.
Json save_projection(const Json& projection = nullptr);

// The 15-minute XLMEUR candle whose open time is nearest `target`:
// {close, high, low, open, volume, timestamp}; null when there is none or
// the look-up failed.
Json get_actual_price(TimePoint target);

// Compares every passed horizon not compared yet, stores the comparisons
// and the accuracy per horizon, and returns {status: "ok", total_compared,
// recent_comparisons, accuracy_stats}, or {status: "no_projections",
// comparisons: []} for an empty history.
Json compare_projections_with_reality();

// The stored accuracy map (horizon label -> statistics).
Json get_accuracy_summary();

// The tool `get_projection_accuracy`.
core::SdkTool projection_accuracy_tool();

}  // namespace orvane::analysis::projection_tracker
