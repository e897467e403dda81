// Network signals held for the operator while automatic trading is off:
// cloud/pending_signals.db in the agent directory (SQLite, WAL, autocommit),
// until accepted, rejected or expired.
//
// Money rule kept here: a signal is executed at most once, even when the
// local API, the signal receiver and a second process (orvane-api) act on it
// together. Whoever executes it first claims it with claim_pending(): one
// conditional UPDATE from "pending" to "executing", which only one caller
// can win. Only the claimer resolves an "executing" row (finish_claimed);
// nothing expires, rejects or re-claims it, so a crash between the claim and
// the order leaves it "executing" for the operator to look at, never run
// again.
//
// Blocking (SQLite); any thread but the event loop. Rows are maps from column
// name to value.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace orvane::cloud::pending_signals {

using core::Json;

// <agent directory>/cloud/pending_signals.db.
std::filesystem::path default_path();
// Points the process-wide handle at another file, or back at default_path()
// when empty (tests). `clock` (null: real) gives "now".
void open_store(const std::filesystem::path& file = {}, core::Clock* clock = nullptr);

// False when the id is already stored (nothing changes). Status "pending",
// received_at now. Optional numbers may be null.
bool add_pending_signal(const std::string& signal_id, const std::string& symbol,
                        const std::string& action, const Json& confidence,
                        const Json& allocation_pct, const Json& target_price,
                        const Json& stop_loss, const Json& take_profit,
                        const std::string& rationale, const Json& valid_until);

// Pending rows (or every row), most recently received first.
Json list_pending(bool include_resolved = false, int limit = 50);
// The row, or null.
Json get_pending(const std::string& signal_id);
// A pending row to `status` with resolved_at now and the result's JSON text
// (null when none or empty). False when the row is missing or not pending.
bool resolve_signal(const std::string& signal_id, const std::string& status,
                    const Json& execution_result = nullptr);
std::size_t count_pending();

// "pending" -> "executing", only if the row is still pending and not past
// its validity. True for the one caller that won it.
bool claim_pending(const std::string& signal_id);
// The claimer's end of an "executing" row: "accepted" or "rejected" with the
// result. False when the row is not executing.
bool finish_claimed(const std::string& signal_id, const std::string& status,
                    const Json& execution_result = nullptr);

}  // namespace orvane::cloud::pending_signals
