// Regret over the current run of HOLD decisions, and its history.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "analysis_fixture.hpp"

namespace orvane::analysis::test {
namespace {

using namespace regret_tracker;

// price is a Json, so a test can log it as a string such as "0.140" or as a number. The default
// timestamp has microseconds, which first_hold_time trims to the minute.
Json trade(const char* action, Json price, const char* ts = "2026-03-03T10:00:00.123456") {
    return Json{{"timestamp", ts}, {"action", action}, {"price", std::move(price)}};
}

TEST(Regret, TwoHoldsAndAMissedOpportunity) {
    // The run of holds is the two HOLDs after the BUY.
    const Json trades = Json::array({trade("BUY", "0.140"),
                                     trade("HOLD", "0.150", "2026-03-03T10:00:00.5"),
                                     trade("HOLD", 0.145, "2026-03-03T10:05:00")});
    // Worked numbers: the best entry, 0.145, gives (0.149 − 0.145) / 0.145 × 100 ≈ 2.76, and the
    // worst, 0.150, gives −0.67. The spread between holds, (0.150 − 0.145) / 0.145, is 3.45, and
    // the move from the first hold at 0.150 is −0.67. The missed amount is the best entry's 2.76.
    const Json r = regret_of(trades, 0.149, "2026-03-03T11:00:00");
    EXPECT_EQ(r.dump(),
              R"({"timestamp":"2026-03-03T11:00:00","consecutive_holds":2,)"
              R"("first_hold_time":"2026-03-03T10:00","best_entry":{"time":"2026-03-03T10:05",)"
              R"("price":0.145,"simulated_pnl":2.76},"worst_entry":{"time":"2026-03-03T10:00",)"
              R"("price":0.15,"simulated_pnl":-0.67},"current_price":0.149,)"
              R"("max_move_during_holds_pct":3.45,"move_since_first_hold_pct":-0.67,)"
              R"("missed_opportunity":true,"missed_amount_pct":2.76})");
}

TEST(Regret, EdgesOfTheHoldRun) {
    struct Case {
        const char* name;
        Json trades;
        double current;
        Json consecutive;  // null: no record
    };
    // Every case but the last gives no record: an empty journal, a run ended by a SELL, holds
    // priced "0" or empty, and a current price of zero.
    const std::vector<Case> cases = {
        {"no trades", Json::array(), 0.15, nullptr},
        {"ends with a sell", Json::array({trade("HOLD", 0.15), trade("SELL", 0.16)}), 0.15,
         nullptr},
        {"holds without price", Json::array({trade("HOLD", "0"), trade("HOLD", "")}), 0.15,
         nullptr},
        {"no current price", Json::array({trade("HOLD", 0.15)}), 0.0, nullptr},
        {"only holds", Json::array({trade("HOLD", 0.15), trade("HOLD", 0.15)}), 0.15, 2},
    };
    for (const auto& c : cases) {
        const Json r = regret_of(c.trades, c.current, "t");
        if (c.consecutive.is_null())
            EXPECT_TRUE(r.is_null()) << c.name;
        else
            EXPECT_EQ(r["consecutive_holds"], c.consecutive) << c.name;
    }
    // Ties: the first entry is both best and worst; nothing missed.
    const Json flat =
        regret_of(Json::array({trade("HOLD", 0.15, "a"), trade("HOLD", 0.15, "b")}), 0.15, "t");
    EXPECT_EQ(flat["best_entry"]["time"], "a");
    EXPECT_EQ(flat["worst_entry"]["time"], "a");
    EXPECT_EQ(flat["missed_opportunity"], false);
    EXPECT_EQ(flat["missed_amount_pct"], 0.0);
}

// A HOLD logged without a price used to be the base of every move.
TEST(Regret, MovesCountFromTheFirstHoldWithAPrice) {
    const Json trades = Json::array({trade("HOLD", "0", "2026-03-03T09:00:00"),
                                     trade("HOLD", 0.150, "2026-03-03T09:05:00"),
                                     trade("HOLD", 0.140, "2026-03-03T09:10:00")});
    // The "0" hold counts in the run and sets first_hold_time, but the moves are based on 0.150:
    // (0.147 − 0.150) / 0.150 = −2.0 %, and (0.150 − 0.140) / 0.140 ≈ 7.14 %.
    const Json r = regret_of(trades, 0.147, "t");
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["consecutive_holds"], 3);
    EXPECT_EQ(r["first_hold_time"], "2026-03-03T09:00");
    EXPECT_EQ(r["move_since_first_hold_pct"], -2.0);
    EXPECT_EQ(r["max_move_during_holds_pct"], 7.14);
    // The record must serialise, and its move must be a finite number.
    EXPECT_NO_THROW(core::dumps_py(r));
    EXPECT_TRUE(std::isfinite(r["move_since_first_hold_pct"].get<double>()));
}

class RegretHistoryTest : public AnalysisTest {};

TEST_F(RegretHistoryTest, RecordsKeepFiftyAndSumUp) {
    // No record exists yet, so the summary is null.
    EXPECT_TRUE(get_regret_summary().is_null());
    const Json holds = Json::array({trade("BUY", 0.14), trade("HOLD", 0.150), trade("HOLD", 0.145)});
    // 55 records, alternating 0.146 for even i and 0.149 for odd i; each call must return a
    // record.
    for (int i = 0; i < 55; ++i)
        ASSERT_TRUE(track_regret(i % 2 ? 0.149 : 0.146, holds).is_object());
    const Json s = get_regret_summary();
    // Only the latest 50 are kept, i = 5 to 54.
    EXPECT_EQ(s["history_size"], 50);
    // 25 of the last 50 at 0.149 missed 2.76 % each.
    EXPECT_EQ(s["total_missed_opportunities"], 25);
    // The 0.146 records gain only (0.146 − 0.145) / 0.145 ≈ 0.69 % on the best entry, and they add
    // nothing to either missed total.
    EXPECT_EQ(s["total_missed_pct"], 69.0);
    // The last record, i = 54, is even, so its price is 0.146.
    EXPECT_EQ(s["latest"]["current_price"], 0.146);
    // The timestamp comes from the fixture clock, not from any trade.
    EXPECT_EQ(s["latest"]["timestamp"], "2026-03-03T12:00:00");
    // A list ending in a SELL gives null and stores nothing.
    EXPECT_TRUE(track_regret(0.15, Json::array({trade("SELL", 0.2)})).is_null());
    EXPECT_EQ(store::db::load_regret_history().size(), 50u);

    // From the journal, which keeps its latest HOLD.
    store::db::record_trade(trade("BUY", 0.14));
    store::db::record_trade(trade("HOLD", 0.145));
    // Without trades, the journal is read.
    const Json r = track_regret(0.149);
    EXPECT_EQ(r["consecutive_holds"], 1);
    EXPECT_EQ(r["best_entry"]["price"], 0.145);
}

}  // namespace
}  // namespace orvane::analysis::test
