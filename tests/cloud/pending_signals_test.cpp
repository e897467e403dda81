// The pending-signal store: every operation, the expiry, and the claim that
// lets one caller only execute a signal, threads and processes alike.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "cloud/pending_signals.hpp"
#include "core/clock.hpp"
#include "core/settings.hpp"
#include "core/time.hpp"
#include "support/temp_dir.hpp"

namespace orvane::cloud {
namespace {

namespace ps = pending_signals;
using core::Json;

// The settings point the agent directory at a temporary folder before the store opens, so the
// database is created there and uses the fixture's manual clock.
class PendingSignals : public ::testing::Test {
  protected:
    PendingSignals() {
        core::Settings s;
        s.agent_dir = dir_.path();
        core::install_settings(s);
        ps::open_store({}, &clock_);
    }
    // The destructor body runs before the members are destroyed, so the store is reopened with
    // defaults while the directory and clock still exist.
    ~PendingSignals() override { ps::open_store(); }

    // Only the id, the expiry and the allocation vary; a null valid_until means the signal does
    // not expire.
    bool add(const std::string& id, Json valid_until = nullptr, Json allocation = 25) {
        return ps::add_pending_signal(id, "XLMEUR", "BUY", 8, allocation, 0.25, 0.2, 0.3,
                                      "breakout", valid_until);
    }
    // Expiry values are epoch seconds taken from the manual clock, so they can be set relative to
    // the test's own time.
    double now() const { return core::epoch_seconds(clock_.now()); }

    // dir_ is declared before clock_ and both are built before the constructor body runs, so the
    // path is ready when the settings are installed.
    test::TempDir dir_{"orvane-pending"};
    core::ManualClock clock_;
};

TEST_F(PendingSignals, AddListGetResolveCount) {
    ASSERT_TRUE(add("s1"));
    // The one-second step gives s2 a later receipt time than s1, which fixes the list order below.
    clock_.advance(std::chrono::seconds(1));
    ASSERT_TRUE(add("s2", nullptr, nullptr));
    // The same id again changes nothing.
    EXPECT_FALSE(ps::add_pending_signal("s1", "XLMUSDT", "SELL", 1, 1, nullptr, nullptr, nullptr,
                                        "other", nullptr));
    // The first add creates the database under cloud/ in the agent directory.
    EXPECT_TRUE(std::filesystem::exists(dir_ / "cloud/pending_signals.db"));

    const Json rows = ps::list_pending();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["signal_id"], "s2");  // most recently received first
    EXPECT_EQ(rows[1]["signal_id"], "s1");
    const Json s1 = ps::get_pending("s1");
    EXPECT_EQ(s1["symbol"], "XLMEUR");
    EXPECT_EQ(s1["action"], "BUY");
    EXPECT_EQ(s1["allocation_pct"], 25);
    EXPECT_EQ(s1["status"], "pending");
    EXPECT_DOUBLE_EQ(s1["target_price"].get<double>(), 0.25);
    EXPECT_TRUE(s1["resolved_at"].is_null());
    // A null allocation is stored and read back as null.
    EXPECT_TRUE(ps::get_pending("s2")["allocation_pct"].is_null());
    EXPECT_TRUE(ps::get_pending("nope").is_null());
    EXPECT_EQ(ps::count_pending(), 2u);

    EXPECT_TRUE(ps::resolve_signal("s1", "accepted", Json{{"status", "success"}}));
    // A resolved signal is no longer pending, so a second resolve returns false.
    EXPECT_FALSE(ps::resolve_signal("s1", "rejected"));  // no longer pending
    EXPECT_FALSE(ps::resolve_signal("missing", "rejected"));
    const Json done = ps::get_pending("s1");
    EXPECT_EQ(done["status"], "accepted");
    // The execution result is stored as JSON text and has to be parsed to be read.
    EXPECT_EQ(Json::parse(done["execution_result"].get<std::string>())["status"], "success");
    EXPECT_EQ(ps::count_pending(), 1u);
    EXPECT_EQ(ps::list_pending().size(), 1u);
    EXPECT_EQ(ps::list_pending(true).size(), 2u);
    // The first argument includes resolved rows, and the second limits the number returned.
    EXPECT_EQ(ps::list_pending(true, 1).size(), 1u);
}

TEST_F(PendingSignals, ExpiredSignalsAreReportedAndNeverResolvedOrClaimed) {
    ASSERT_TRUE(add("old", now() + 60));
    ASSERT_TRUE(add("forever"));
    // 61 s is past the 60 s window, so "old" has expired while "forever" has not.
    clock_.advance(std::chrono::seconds(61));
    EXPECT_EQ(ps::count_pending(), 1u);
    EXPECT_EQ(ps::get_pending("old")["status"], "expired");
    EXPECT_FALSE(ps::resolve_signal("old", "accepted"));
    EXPECT_FALSE(ps::claim_pending("old"));
    EXPECT_EQ(ps::list_pending().size(), 1u);
}

TEST_F(PendingSignals, OnlyTheClaimerResolvesAnExecutingSignal) {
    ASSERT_TRUE(add("s1", now() + 5));
    // The claim moves the row to "executing", and only one claim can win.
    ASSERT_TRUE(ps::claim_pending("s1"));
    EXPECT_FALSE(ps::claim_pending("s1"));
    // Claimed: neither a reject, nor the expiry, nor another claim touches it.
    clock_.advance(std::chrono::seconds(30));
    EXPECT_FALSE(ps::resolve_signal("s1", "rejected"));
    EXPECT_EQ(ps::get_pending("s1")["status"], "executing");
    // An executing row no longer counts as pending.
    EXPECT_EQ(ps::count_pending(), 0u);
    EXPECT_TRUE(ps::finish_claimed("s1", "accepted", Json{{"orderId", 7}}));
    // finish_claimed acts once; after that the row is no longer executing.
    EXPECT_FALSE(ps::finish_claimed("s1", "rejected"));
    EXPECT_EQ(ps::get_pending("s1")["status"], "accepted");
    // finish_claimed never acts on a row nobody claimed.
    ASSERT_TRUE(add("s2"));
    EXPECT_FALSE(ps::finish_claimed("s2", "accepted"));
    EXPECT_EQ(ps::get_pending("s2")["status"], "pending");
}

TEST_F(PendingSignals, ManyThreadsAndASecondConnectionClaimOnce) {
    ASSERT_TRUE(add("race"));
    std::atomic<int> won{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (ps::claim_pending("race")) ++won;
        });
    // Another handle on the file, as a second process has: its conditional
    // update finds the row already taken.
    SQLite::Database other((dir_ / "cloud/pending_signals.db").string(), SQLite::OPEN_READWRITE);
    // The busy timeout makes this handle wait for a lock held by the store instead of failing at
    // once.
    other.setBusyTimeout(5000);
    for (auto& t : threads) t.join();
    const int changed = other.exec(
        "UPDATE pending_signals SET status = 'executing' WHERE signal_id = 'race' AND status = 'pending'");
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(changed, 0);
}

}  // namespace
}  // namespace orvane::cloud
