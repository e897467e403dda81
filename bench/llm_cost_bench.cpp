// The cost ledger rewrites its whole file on every record: record and the
// monthly summary at the 5000-entry cap, without history and with twelve
// archived capped months (a year of heavy use). Goal: record under 100 ms at
// the cap without history.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/time.hpp"
#include "llm/cost_tracker.hpp"

using namespace orvane;

namespace {

// Returns a month of exactly kMaxEntries entries, all stamped at midnight UTC on the first of that
// month. Entries with i % 3 == 0 name "opus", the rest the flash model.
core::Json capped_month(const std::string& month) {
    core::Json entries = core::Json::array();
    for (std::size_t i = 0; i < llm::kMaxEntries; ++i)
        entries.push_back(llm::CostEntry{month + "-01T00:00:00+00:00",
                                         i % 3 ? "deepseek-v4-flash" : "opus", "telegram_format",
                                         1200, 180, 400, 0.0071}
                              .to_json());
    return entries;
}

// Writes a ledger whose current month 2026-01 is already at the cap, plus the given number of
// capped archived months. The destructor removes the directory.
struct Ledger {
    explicit Ledger(int archived_months) {
        // The month count is part of the directory name, so Arg(0) and Arg(12) never share a file.
        dir = std::filesystem::temp_directory_path() /
              ("orvane-llm-bench-" + std::to_string(archived_months));
        std::filesystem::create_directories(dir);
        core::Json history = core::Json::object();
        for (int m = 1; m <= archived_months; ++m) {
            char name[16];
            // m = 1..12 gives "2025-01" through "2025-12", seven characters that fit easily in the
            // 16-byte buffer.
            std::snprintf(name, sizeof name, "2025-%02d", m);
            history[name] = capped_month(name);
        }
        core::write_json_atomic(dir / "llm_cost.json",
                                core::Json{{"current_month", "2026-01"},
                                           {"entries", capped_month("2026-01")},
                                           {"history", history}});
    }
    ~Ledger() { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
    // The fixed clock falls in 2026-01, the same month as current_month in the file.
    core::ManualClock clock{*core::parse_iso("2026-01-15T12:00:00+00:00")};
};

void BM_RecordAtTheCap(benchmark::State& state) {
    Ledger l(static_cast<int>(state.range(0)));
    // Every iteration records through this one tracker into the one file written at setup.
    llm::CostTracker tracker(l.dir / "llm_cost.json", &l.clock);
    for (auto _ : state)
        tracker.record("deepseek-v4-flash", "telegram_format", 1200, 180, 400, 0.0071);
}
BENCHMARK(BM_RecordAtTheCap)->Arg(0)->Arg(12)->Unit(benchmark::kMillisecond);

void BM_SummaryAtTheCap(benchmark::State& state) {
    Ledger l(static_cast<int>(state.range(0)));
    llm::CostTracker tracker(l.dir / "llm_cost.json", &l.clock);
    for (auto _ : state) benchmark::DoNotOptimize(tracker.monthly_summary());
}
BENCHMARK(BM_SummaryAtTheCap)->Arg(0)->Arg(12)->Unit(benchmark::kMillisecond);

}  // namespace
