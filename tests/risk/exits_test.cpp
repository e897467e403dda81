// Exit plans by regime, which exits a price triggers and in which order, the
// time stop, the trailing stop, and the inputs that must fail rather than
// produce a plan that never triggers.
#include "risk/exits.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace orvane::risk {
namespace {

using ::testing::ElementsAre;
// Used to check that prices and distances that are not numbers are refused.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Maps each level to its trigger name, so plans can be compared as lists of strings.
std::vector<std::string> kinds(const std::vector<ExitLevel>& levels) {
    std::vector<std::string> out;
    for (const auto& l : levels)
        out.push_back(to_string(l.trigger_type));
    return out;
}

TEST(ComputeExits, PricesAndReasonsByRegime) {
    struct Case {
        std::optional<std::string> regime;
        double tp1, tp2, tp3;
        const char* r1;
        const char* r2;
        const char* r3;
    };
    // Entry 0.15 with a stop distance of 0.003, so 1R = 0.003. Range targets sit at 0.75R, 1.5R
    // and 2.25R (0.15225 …). trend_up targets sit at 1.5R, 3R and 4.5R. No regime, trend_down and
    // high_vol keep 1R, 2R and 3R.
    const Case cases[] = {
        {std::nullopt, 0.153, 0.156, 0.159, "TP1 (40%) a 1.0R (prix=0.153000)",
         "TP2 (30%) a 2.0R (prix=0.156000)", "TP3 (30%) a 3.0R (prix=0.159000)"},
        // The ratio printed with one decimal, as Python rounds it: 0.75 -> 0.8,
        // 2.25 -> 2.2.
        {"range", 0.15225, 0.1545, 0.15675, "TP1 (40%) a 0.8R (prix=0.152250)",
         "TP2 (30%) a 1.5R (prix=0.154500)", "TP3 (30%) a 2.2R (prix=0.156750)"},
        {"trend_up", 0.1545, 0.159, 0.1635, "TP1 (40%) a 1.5R (prix=0.154500)",
         "TP2 (30%) a 3.0R (prix=0.159000)", "TP3 (30%) a 4.5R (prix=0.163500)"},
        {"trend_down", 0.153, 0.156, 0.159, "TP1 (40%) a 1.0R (prix=0.153000)",
         "TP2 (30%) a 2.0R (prix=0.156000)", "TP3 (30%) a 3.0R (prix=0.159000)"},
        {"high_vol", 0.153, 0.156, 0.159, "TP1 (40%) a 1.0R (prix=0.153000)",
         "TP2 (30%) a 2.0R (prix=0.156000)", "TP3 (30%) a 3.0R (prix=0.159000)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.regime.value_or("none"));
        const ExitPlan p = compute_exits(0.15, 0.003, c.regime);
        ASSERT_EQ(p.levels.size(), 4u);
        EXPECT_THAT(kinds(p.levels),
                    ElementsAre("take_profit_1", "take_profit_2", "take_profit_3", "stop_loss"));
        EXPECT_DOUBLE_EQ(p.levels[0].price, c.tp1);
        EXPECT_DOUBLE_EQ(p.levels[1].price, c.tp2);
        EXPECT_DOUBLE_EQ(p.levels[2].price, c.tp3);
        EXPECT_EQ(p.levels[0].reason, c.r1);
        EXPECT_EQ(p.levels[1].reason, c.r2);
        EXPECT_EQ(p.levels[2].reason, c.r3);
        EXPECT_DOUBLE_EQ(p.levels[0].pct_position, 0.4);
        // The stop loss sits at 0.15 − 0.003 = 0.147 and closes the whole position.
        EXPECT_DOUBLE_EQ(p.levels[3].price, 0.147);
        EXPECT_DOUBLE_EQ(p.levels[3].pct_position, 1.0);
        EXPECT_EQ(p.levels[3].reason, "Stop loss a 0.003000 sous l'entree");
        EXPECT_DOUBLE_EQ(p.stop_loss, 0.147);
        // Every regime shown keeps a 50-bar time stop and turns trailing on after TP1.
        EXPECT_EQ(p.time_stop_bars, 50);
        EXPECT_EQ(p.trailing_activated_after, ExitTriggerType::TAKE_PROFIT_1);
    }
}

TEST(ComputeExits, AStopBelowZeroBecomesTwoPercentAndThePlanRecord) {
    // 0.002 − 0.003 would be negative, so the stop becomes 0.002 × 0.98 = 0.00196. TP1 is still
    // 0.002 + 0.003 = 0.005.
    const ExitPlan p = compute_exits(0.002, 0.003);
    EXPECT_DOUBLE_EQ(p.stop_loss, 0.00196);
    EXPECT_DOUBLE_EQ(p.levels[0].price, 0.005);  // the take-profits keep the distance
    EXPECT_DOUBLE_EQ(p.stop_distance_abs, 0.003);
    const Json j = p.to_json();
    EXPECT_EQ(j["trailing_activated_after"], "take_profit_1");
    EXPECT_EQ(j["levels"][3].dump(),
              R"({"trigger_type":"stop_loss","price":0.00196,"pct_position":1.0,)"
              R"("reason":"Stop loss a 0.003000 sous l'entree"})");
    // The keys of the plan record are checked in the order items() yields them.
    std::vector<std::string> keys;
    for (const auto& item : j.items())
        keys.push_back(item.key());
    EXPECT_THAT(keys, ElementsAre("entry", "stop_loss", "stop_distance_abs", "time_stop_bars",
                                  "trailing_activated_after", "levels"));
}

TEST(ComputeExits, RefusesEntriesAndDistancesThatAreNotFinitePositiveNumbers) {
    // The messages print the value as Python would: 0.0, nan, inf.
    const struct {
        double entry, distance;
        const char* message;
    } cases[] = {
        {0, 0.003, "Prix d'entree invalide: 0.0"},    {-0.1, 0.003, "Prix d'entree invalide: -0.1"},
        {kNaN, 0.003, "Prix d'entree invalide: nan"}, {kInf, 0.003, "Prix d'entree invalide: inf"},
        {0.15, 0, "Distance stop invalide: 0.0"},     {0.15, kNaN, "Distance stop invalide: nan"},
        {0.15, kInf, "Distance stop invalide: inf"},
    };
    // The message is checked inside the catch. A call that returns normally is recorded as a
    // failure naming the case.
    for (const auto& c : cases) {
        try {
            compute_exits(c.entry, c.distance);
            ADD_FAILURE() << c.message << ": no failure";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(EvaluateExits, PriorityOrderAndTheTimeStop) {
    const ExitPlan plan = compute_exits(0.15, 0.003);  // stop 0.147
    const ExitPlan wide = compute_exits(0.15, 0.01);   // stop 0.14
    // A copy of the plan, so the trailing level added below leaves `plan` unchanged.
    ExitPlan trailing = plan;
    // A trailing stop raised above TP1 after it was hit.
    trailing.levels.push_back({ExitTriggerType::TRAILING_STOP, 0.155, 1.0, "trailing"});
    struct Case {
        const char* what;
        const ExitPlan& plan;
        double price;
        int bars;
        std::vector<std::string> triggered;
    };
    // Against the 0.147 stop, 0.14 triggers the stop even at 50 bars. 0.157 passes TP1 (0.153) and
    // TP2 (0.156) but not TP3 (0.159). At 0.154 the trailing stop (0.155) is listed before TP1.
    // The wide plan (stop 0.14) time-stops at 50 bars or more only without profit.
    const Case cases[] = {
        {"the stop, so no time stop", plan, 0.14, 50, {"stop_loss"}},
        {"nothing", plan, 0.15, 10, {}},
        {"a price above TP2", plan, 0.157, 0, {"take_profit_1", "take_profit_2"}},
        {"every take-profit", plan, 0.2, 0, {"take_profit_1", "take_profit_2", "take_profit_3"}},
        {"stops before take-profits", trailing, 0.154, 0, {"trailing_stop", "take_profit_1"}},
        {"both stops, in plan order", trailing, 0.146, 0, {"stop_loss", "trailing_stop"}},
        {"time stop without profit", wide, 0.1499, 50, {"time_stop"}},
        {"time stop at break-even", wide, 0.15, 60, {"time_stop"}},
        {"too early for the time stop", wide, 0.1499, 49, {}},
        {"in profit, never time-stopped", wide, 0.151, 500, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(kinds(evaluate_exit_signals(c.plan, c.price, c.bars)), c.triggered);
    }
    const auto t = evaluate_exit_signals(wide, 0.1499, 50);
    ASSERT_EQ(t.size(), 1u);
    // pnl = (0.1499 − 0.15) / 0.15 ≈ −0.0667 %, printed as −0.07 %.
    EXPECT_EQ(t[0].reason, "Time stop: 50 barres sans profit (pnl=-0.07%)");
    EXPECT_DOUBLE_EQ(t[0].price, 0.1499);
    EXPECT_DOUBLE_EQ(t[0].pct_position, 1.0);
}

TEST(EvaluateExits, APriceThatIsNotAFinitePositiveNumberFails) {
    const ExitPlan plan = compute_exits(0.15, 0.003);
    // Zero, negative, NaN and infinite prices all throw, even with enough bars for a time stop.
    for (double bad : {kNaN, 0.0, -0.14, kInf, -kInf})
        EXPECT_THROW(evaluate_exit_signals(plan, bad, 60), std::invalid_argument) << bad;
}

// The stop is the high-water mark minus the distance: 0.16 − 0.003 = 0.157. A negative result, or
// a distance or mark that is not a positive number, gives 0.
TEST(TrailingStop, BelowTheHighWaterMark) {
    const struct {
        double hwm, distance, stop;
    } cases[] = {{0.16, 0.003, 0.157}, {0.002, 0.003, 0.0}, {0.16, 0.0, 0.0},
                 {0.16, -1, 0.0},      {0.16, kNaN, 0.0},   {kNaN, 0.003, 0.0}};
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(compute_trailing_stop(c.hwm, c.distance), c.stop)
            << c.hwm << " " << c.distance;
}

}  // namespace
}  // namespace orvane::risk
