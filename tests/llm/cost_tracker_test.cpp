// The monthly cost ledger: month rotation on the first record of a new UTC
// month, the 5000-entry cap folded into the overflow, the summary and its
// saving against an all-Opus bill, and a history that neither a damaged
// file nor two processes writing at once can lose.
#include "llm/cost_tracker.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/time.hpp"
#include "support/temp_dir.hpp"

namespace orvane::llm {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

class CostLedger : public ::testing::Test {
  protected:
    fs::path file() const { return dir_ / "llm_cost.json"; }
    Json on_disk() const {
        std::ifstream in(file());
        return Json::parse(in);
    }

    test::TempDir dir_{"orvane-llm-cost"};
    core::ManualClock clock_{*core::parse_iso("2026-05-31T23:59:00+00:00")};
    CostTracker ledger_{file(), &clock_};
};

TEST_F(CostLedger, TheFirstRecordOfANewMonthArchivesTheOldEntries) {
    ledger_.record("deepseek-v4-flash", "telegram_format", 1000, 100, 400, 0.0062);
    ledger_.record("opus", "learning_note", 10000, 500, 2000, 16.05);
    EXPECT_EQ(on_disk()["current_month"], "2026-05");

    clock_.advance(std::chrono::minutes(2));  // 2026-06-01 00:01 UTC
    // The summary does not rotate: before the first record of June it still
    // reports May.
    EXPECT_EQ(ledger_.monthly_summary()["month"], "2026-05");
    ledger_.record("deepseek-v4-pro", "trade_summary", 200, 50, 0, 0.01);
    const Json doc = on_disk();
    EXPECT_EQ(doc["current_month"], "2026-06");
    ASSERT_EQ(doc["entries"].size(), 1u);
    EXPECT_EQ(doc["entries"][0]["provider"], "deepseek-v4-pro");
    EXPECT_THAT(doc["entries"][0]["ts"].get<std::string>(), StartsWith("2026-06-01T00:01:00"));
    EXPECT_EQ(doc["history"]["2026-05"].size(), 2u);
    EXPECT_EQ(doc["overflow"]["count"], 0);
    EXPECT_EQ(ledger_.monthly_summary()["entries_count"], 1);
}

TEST_F(CostLedger, TheEntryPastTheCapIsFoldedAndTheTotalsStay) {
    // A month already at the cap (written directly: recording 5000 entries
    // one by one rewrites the file 5000 times).
    Json entries = Json::array();
    for (std::size_t i = 0; i < kMaxEntries; ++i)
        entries.push_back(CostEntry{"2026-05-01T00:00:00+00:00",
                                    i % 2 ? "opus" : "deepseek-v4-flash", "news_summary", 10, 1, 0,
                                    0.5}
                              .to_json());
    core::write_json_atomic(file(), Json{{"current_month", "2026-05"},
                                         {"entries", entries},
                                         {"history", Json::object()}});
    const Json before = ledger_.monthly_summary();
    ledger_.record("deepseek-v4-pro", "learning_note", 10, 1, 0, 0.25);
    const Json after = ledger_.monthly_summary();
    EXPECT_EQ(after["entries_count"], 5001);
    EXPECT_DOUBLE_EQ(after["total_usd_cents"].get<double>(),
                     before["total_usd_cents"].get<double>() + 0.25);
    const Json doc = on_disk();
    EXPECT_EQ(doc["entries"].size(), kMaxEntries);
    EXPECT_EQ(doc["overflow"]["count"], 1);
    EXPECT_EQ(doc["overflow"]["by_provider"]["deepseek-v4-flash"], 0.5);
    EXPECT_EQ(after["by_provider"]["deepseek-v4-flash"], 1250.0);
}

TEST_F(CostLedger, SummaryFiguresAndTheirRoundings) {
    EXPECT_EQ(ledger_.monthly_summary(),
              (Json{{"month", "2026-05"},
                    {"total_usd_cents", 0.0},
                    {"by_provider", Json::object()},
                    {"by_task", Json::object()},
                    {"entries_count", 0},
                    {"hypothetical_all_opus_usd_cents", 0.0},
                    {"savings_pct", 0.0}}));
    // One Flash call: 2.25 cents had it gone to Opus, 0.0062 spent.
    ledger_.record("deepseek-v4-flash", "telegram_format", 1000, 100, 400, 0.0062);
    const Json s = ledger_.monthly_summary();
    EXPECT_EQ(s["total_usd_cents"], 0.0062);
    EXPECT_EQ(s["hypothetical_all_opus_usd_cents"], 2.25);
    EXPECT_EQ(s["savings_pct"], 99.72);
    EXPECT_EQ(s["by_task"]["telegram_format"], 0.0062);
}

// One bad byte must not erase the history: the damaged file is kept aside
// before a fresh ledger is saved, and the summary writes nothing meanwhile.
TEST_F(CostLedger, ADamagedLedgerIsKeptAsideNeverOverwritten) {
    std::ofstream(file()) << "{\"current_month\": \"2026-05\", \"entries\": [";
    const Json s = ledger_.monthly_summary();
    EXPECT_EQ(s["month"], "2026-05");
    EXPECT_EQ(s["entries_count"], 0);
    EXPECT_EQ(*core::read_text(file()), "{\"current_month\": \"2026-05\", \"entries\": [");

    ledger_.record("opus", "learning_note", 10, 1, 0, 0.1);
    EXPECT_EQ(on_disk()["entries"].size(), 1u);
    std::vector<std::string> aside;
    for (const auto& f : fs::directory_iterator(dir_.path()))
        if (f.path().filename().string().starts_with("llm_cost.json.corrupt-"))
            aside.push_back(*core::read_text(f.path()));
    EXPECT_EQ(aside, std::vector<std::string>{"{\"current_month\": \"2026-05\", \"entries\": ["});
}

// Threads of the daemon and a second process (orvane-tool) record at once:
// every entry lands.
TEST_F(CostLedger, RecordsFromManyThreadsAndTwoProcessesAreAllKept) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CostTracker other(file(), &clock_);
        for (int i = 0; i < 100; ++i) other.record("opus", "news_summary", 1, 1, 0, 0.01);
        ::_exit(0);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this] {
            for (int i = 0; i < 25; ++i)
                ledger_.record("deepseek-v4-flash", "news_summary", 1, 1, 0, 0.01);
        });
    for (auto& t : threads) t.join();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ledger_.monthly_summary()["entries_count"], 200);
}

}  // namespace
}  // namespace orvane::llm
