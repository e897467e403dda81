// The monthly ledger of what the LLM router's calls cost: one entry per
// completed call (provider, task, tokens, cost in US cents) in
// llm_cost.json of the agent directory, and the month's summary with the
// saving against a bill with every call on Opus.
//
// File: {"current_month": "2026-05", "entries": [...], "overflow": {...},
// "history": {"2026-04": [...]}}. At most kMaxEntries detailed entries per
// month: older ones are folded into `overflow`. The first record of a new
// UTC month archives the entries under `history` and drops the overflow.
//
// Ledger rules kept here:
// - orvane-tool is a second process writing the same file: every
//   read-change-write holds the process lock and a lock on a file beside the
//   ledger, so no entry is lost between processes.
// - A file that does not parse is moved aside before a fresh ledger is saved:
//   one bad byte must not erase the history.
// - The summary never writes.
// Blocking: call from worker threads, never from the event loop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/tool.hpp"

namespace orvane::llm {

using Json = core::Json;

inline constexpr std::size_t kMaxEntries = 5000;

struct CostEntry {
    std::string ts;  // UTC, ISO 8601 with offset
    std::string provider;
    std::string task;
    long long prompt_tokens = 0;
    long long completion_tokens = 0;
    long long cache_hit_tokens = 0;
    double cost_usd_cents = 0;

    Json to_json() const;
};

class CostTracker {
  public:
    // `clock` (null: the real one) decides the UTC month.
    explicit CostTracker(std::filesystem::path file, core::Clock* clock = nullptr);

    const std::filesystem::path& file() const { return file_; }

    // Appends one entry (rotating the month, folding past the cap) and saves
    // the whole ledger atomically. Throws when the ledger cannot be read or
    // written (a damaged file is moved aside first, then a fresh one saved).
    void record(const std::string& provider, const std::string& task, long long prompt_tokens,
                long long completion_tokens, long long cache_hit_tokens, double cost_usd_cents);

    // {month, total_usd_cents, by_provider, by_task, entries_count,
    // hypothetical_all_opus_usd_cents, savings_pct}. Reads only: an
    // unreadable file reports the current month with nothing in it.
    Json monthly_summary();

  private:
    std::string current_month() const;

    std::filesystem::path file_;
    core::Clock& clock_;
    std::mutex mutex_;
};

// Bound to llm_cost.json of the agent directory (settings), created on first
// use.
std::shared_ptr<CostTracker> get_cost_tracker();
// Replaces the process-wide ledger (tests); null restores the default.
void install_cost_tracker(std::shared_ptr<CostTracker> tracker);

// The tool llm_cost_summary: the month's summary, read-only.
core::SdkTool cost_summary_tool();

}  // namespace orvane::llm
