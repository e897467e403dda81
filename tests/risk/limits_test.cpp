// The limits record's bounds, the seven checks in order with their messages,
// the drawdown warnings and tracker, and the inputs that must block rather
// than slip through as NaN.
#include "risk/limits.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "core/clock.hpp"
#include "core/logging.hpp"
#include "core/time.hpp"

namespace orvane::risk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
// NaN and both infinities are used to show that the record and the checks refuse non-finite
// numbers.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(RiskLimitsRecord, DefaultsDescriptionsAndDumpInFieldOrder) {
    // A default record holds 0.2, 10 EUR, 0.05, 0.8, 100 EUR, 3 levels and 30 minutes, dumped in
    // field declaration order.
    const RiskLimits l;
    EXPECT_EQ(l.to_json().dump(),
              R"({"max_drawdown_pct":0.2,"daily_loss_limit_eur":10.0,"daily_loss_limit_pct":0.05,)"
              R"("max_exposure_pct":0.8,"max_position_eur":100.0,"max_concurrent_dca_levels":3,)"
              R"("cooldown_after_loss_minutes":30})");
    std::vector<std::string> descriptions;
    // fields() gives one entry per field in dump order, and its descriptions are compared as exact
    // text.
    for (const auto& f : RiskLimits::fields())
        descriptions.push_back(f.description);
    EXPECT_THAT(descriptions,
                ElementsAre("Drawdown max tolere avant pause", "Perte journaliere maximale absolue",
                            "Perte journaliere max en % du capital",
                            "Exposure max (cash + crypto) en % capital", "Position max absolue",
                            "Nombre max d'entrees DCA simultanees", "Cooldown apres stop-loss"));
}

TEST(RiskLimitsRecord, RefusesValuesOutOfBoundsNaNAndInfinities) {
    using F = RiskLimitFields;
    struct Case {
        const char* field;
        F fields;
    };
    // Each rejected value must throw RiskLimitsError naming its field. Together with the accepted
    // edge values below, they bound each field: drawdown from 0.05 to 0.5, a daily loss of at
    // least 1 EUR and finite, a daily share from 0.01 accepted to 0.25 refused, exposure above
    // 0.05 up to 1.0, a finite maximum position, 1 to 10 DCA levels and 0 to 1440 cooldown
    // minutes.
    const Case refused[] = {
        {"max_drawdown_pct", F{.max_drawdown_pct = 0.04}},
        {"max_drawdown_pct", F{.max_drawdown_pct = 0.51}},
        {"max_drawdown_pct", F{.max_drawdown_pct = kNaN}},
        {"daily_loss_limit_eur", F{.daily_loss_limit_eur = 0.5}},
        {"daily_loss_limit_eur", F{.daily_loss_limit_eur = kInf}},
        {"daily_loss_limit_eur", F{.daily_loss_limit_eur = kNaN}},
        {"daily_loss_limit_pct", F{.daily_loss_limit_pct = 0.25}},
        {"max_exposure_pct", F{.max_exposure_pct = 0.05}},
        {"max_exposure_pct", F{.max_exposure_pct = -kInf}},
        {"max_position_eur", F{.max_position_eur = kInf}},
        {"max_position_eur", F{.max_position_eur = kNaN}},
        {"max_concurrent_dca_levels", F{.max_concurrent_dca_levels = 0}},
        {"max_concurrent_dca_levels", F{.max_concurrent_dca_levels = 11}},
        {"cooldown_after_loss_minutes", F{.cooldown_after_loss_minutes = -1}},
        {"cooldown_after_loss_minutes", F{.cooldown_after_loss_minutes = 1441}},
    };
    for (const auto& c : refused) {
        // The record is built inside try so that a value accepted by mistake is reported by field
        // name.
        try {
            RiskLimits l(c.fields);
            ADD_FAILURE() << c.field << " accepted";
        } catch (const RiskLimitsError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.field));
        }
    }
    // Every field at an edge value that must still be accepted, which shows these bounds are
    // inclusive.
    const F bounds{.max_drawdown_pct = 0.5,
                   .daily_loss_limit_eur = 1.0,
                   .daily_loss_limit_pct = 0.01,
                   .max_exposure_pct = 1.0,
                   .max_position_eur = 1e9,
                   .max_concurrent_dca_levels = 10,
                   .cooldown_after_loss_minutes = 0};
    EXPECT_NO_THROW(RiskLimits{bounds});
}

// Builds a portfolio record without all_time_high_eur; cases that need one add it afterwards.
Json state(double equity, double cash, double position = 0, double pnl = 0) {
    return Json{{"equity_eur", equity},
                {"cash_eur", cash},
                {"position_eur", position},
                {"daily_pnl_eur", pnl}};
}

TEST(CheckCanTrade, EachLimitBlocksWithItsMessage) {
    struct Case {
        const char* what;
        RiskLimitFields limits;
        Json state;
        double intended;
        std::vector<std::string> blocked;
        std::vector<std::string> warnings;
    };
    // Against an all-time high of 100: 80 is a 20 % drawdown, 93 is 7 %, 75 is 25 %, and 85 is 15
    // % with only 5 EUR of cash.
    Json at_limit = state(80, 80);
    at_limit["all_time_high_eur"] = 100;
    Json mild = state(93, 93);
    mild["all_time_high_eur"] = 100;
    Json deep = state(75, 75);
    deep["all_time_high_eur"] = 100;
    Json deep_and_poor = state(85, 5);
    deep_and_poor["all_time_high_eur"] = 100;
    // Reasons and warnings are compared as exact lists, so message text and check order are both
    // fixed here. Exposure adds the intended amount to the held position: 750 + 90 = 840 of 1000
    // is 84 %. A loss of 15 on equity 200 breaks both the 10 EUR limit and 15/200 = 7.5 % > 5 %.
    // At equity 0, exposure counts as 100 % and drawdown as 0, so only an exposure limit of 1.0
    // lets it pass; missing keys read as 0, and numeric text is parsed.
    const Case cases[] = {
        {"healthy", {}, state(1000, 1000), 50, {}, {}},
        // Strictly greater is required: exactly at the limit passes, warned.
        {"drawdown at the limit",
         {.max_drawdown_pct = 0.2},
         at_limit,
         10,
         {},
         {"Drawdown 20.0% > 10%, prudence recommandee"}},
        {"mild drawdown", {}, mild, 10, {}, {"Drawdown 7.0%, tailles reduites conseillees"}},
        {"drawdown", {.max_drawdown_pct = 0.2}, deep, 10, {"Drawdown 25.0% > limite 20%"}, {}},
        {"daily loss in money and share",
         {},
         state(200, 200, 0, -15),
         10,
         {"Perte journaliere 15.00 EUR > limite 10.00 EUR", "Perte journaliere 7.5% > limite 5%"},
         {}},
        {"exposure", {}, state(1000, 1000, 750), 90, {"Exposure 84.0% > limite 80%"}, {}},
        {"position", {}, state(1000, 1000), 150, {"Position 150.00 EUR > max 100.00 EUR"}, {}},
        {"cash",
         {},
         state(1000, 5),
         10,
         {"Cash insuffisant: 5.00 EUR pour une position de 10.00 EUR"},
         {}},
        // Warnings only when nothing blocks.
        {"warning hidden by a block",
         {},
         deep_and_poor,
         10,
         {"Cash insuffisant: 5.00 EUR pour une position de 10.00 EUR"},
         {}},
        // Equity 0: exposure 1.0, drawdown 0 with an ATH of 0.
        {"no equity", {}, state(0, 0), 0, {"Exposure 100.0% > limite 80%"}, {}},
        {"no equity, full exposure allowed", {.max_exposure_pct = 1.0}, state(0, 0), 0, {}, {}},
        {"missing keys count as 0", {}, Json::object(), 0, {"Exposure 100.0% > limite 80%"}, {}},
        {"numbers as text", {}, Json{{"equity_eur", "1000"}, {"cash_eur", "1000"}}, 50, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const RiskCheckResult r = check_can_trade(RiskLimits(c.limits), c.state, c.intended);
        EXPECT_EQ(r.allowed, c.blocked.empty());
        EXPECT_EQ(r.reasons_blocked, c.blocked);
        EXPECT_EQ(r.warnings, c.warnings);
    }
}

TEST(CheckCanTrade, CurrentFiguresAndTheBlockedLogLine) {
    core::LogCapture logs;
    // Drawdown (250 − 200)/250 = 0.2 equals the default limit and does not block. Exposure is
    // 50/200 = 0.25, without the intended 10. The two daily-loss reasons and the cash reason
    // block.
    Json s = state(200, 5, 50, -15);
    s["all_time_high_eur"] = 250;
    const RiskCheckResult r = check_can_trade(RiskLimits(), s, 10);
    EXPECT_FALSE(r.allowed);
    EXPECT_DOUBLE_EQ(r.current_drawdown_pct, 0.2);
    EXPECT_DOUBLE_EQ(r.current_daily_loss_eur, 15.0);
    EXPECT_DOUBLE_EQ(r.current_exposure_pct, 0.25);
    // A blocked trade logs one line under xlm.risk, with its reasons joined by "; " in check
    // order.
    EXPECT_TRUE(logs.contains(
        "Trade bloque: Perte journaliere 15.00 EUR > limite 10.00 EUR; Perte journaliere 7.5% > "
        "limite 5%; Cash insuffisant: 5.00 EUR pour une position de 10.00 EUR",
        "xlm.risk"));
    EXPECT_EQ(r.to_json()["reasons_blocked"].size(), 3u);
}

TEST(CheckCanTrade, CooldownAfterALoss) {
    core::ManualClock clock;
    // The last-loss time is given in epoch seconds, and the manual clock fixes "now".
    const double now = core::epoch_seconds(clock.now());
    const RiskLimits limits;
    const Json s = state(1000, 1000);
    // A loss 600 s ago is 10 of 30 minutes, leaving 20 in the message. At exactly 1800 s the
    // cooldown is over, with no last loss there is none, and a 0-minute cooldown allows a trade
    // right after a loss.
    auto r = check_can_trade(limits, s, 10, now - 600, &clock);
    EXPECT_THAT(r.reasons_blocked,
                ElementsAre("Cooldown post stop-loss: 20 min restantes (total 30 min)"));
    EXPECT_TRUE(check_can_trade(limits, s, 10, now - 1800, &clock).allowed);
    EXPECT_TRUE(check_can_trade(limits, s, 10, std::nullopt, &clock).allowed);
    EXPECT_TRUE(check_can_trade(RiskLimits({.cooldown_after_loss_minutes = 0}), s, 10, now, &clock)
                    .allowed);
}

TEST(CheckCanTrade, ValuesThatAreNotFiniteNumbersBlock) {
    struct Case {
        const char* field;
        Json state;
        double intended;
        std::optional<double> last_loss;
    };
    // Starts from a healthy state so that the one bad value is the only possible cause of a block.
    auto with = [](const char* key, Json v) {
        Json s = state(1000, 1000);
        s[key] = v;
        return s;
    };
    // Each bad input gives exactly one reason naming it and no warnings: NaN, infinity,
    // non-numeric text including "nan", and an array all block, as do an intended amount that is
    // NaN, negative or infinite and a NaN last-loss time.
    const Case cases[] = {
        {"equity_eur", with("equity_eur", kNaN), 10, {}},
        {"cash_eur", with("cash_eur", kNaN), 10, {}},
        {"position_eur", with("position_eur", kNaN), 10, {}},
        {"daily_pnl_eur", with("daily_pnl_eur", kNaN), 10, {}},
        {"all_time_high_eur", with("all_time_high_eur", kInf), 10, {}},
        {"equity_eur", with("equity_eur", "nan"), 10, {}},
        {"cash_eur", with("cash_eur", "beaucoup"), 10, {}},
        {"cash_eur", with("cash_eur", Json::array()), 10, {}},
        {"Montant de position invalide: nan", state(1000, 1000), kNaN, {}},
        {"Montant de position invalide: -5.0", state(1000, 1000), -5, {}},
        {"Montant de position invalide: inf", state(1000, 1000), kInf, {}},
        {"derniere perte", state(1000, 1000), 10, kNaN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        const RiskCheckResult r = check_can_trade(RiskLimits(), c.state, c.intended, c.last_loss);
        EXPECT_FALSE(r.allowed);
        ASSERT_EQ(r.reasons_blocked.size(), 1u);
        EXPECT_THAT(r.reasons_blocked[0], HasSubstr(c.field));
        EXPECT_TRUE(r.warnings.empty());
    }
}

TEST(DrawdownTracker, FromTheAllTimeHigh) {
    // Drawdown is (high − equity)/high, and the high rises to meet equity: 80 against 100 gives
    // 0.2, 120 becomes the new high with no drawdown, a high of 0 gives 0, and −5 above −10
    // becomes the high. Both results come back rounded: 0.005/100.004 reads 5e-05, and 100.004
    // reads 100.0.
    const struct {
        double equity, ath, drawdown, new_ath;
    } cases[] = {{80, 100, 0.2, 100},
                 {120, 100, 0, 120},
                 {0, 0, 0, 0},
                 {-5, -10, 0, -5},
                 {99.999, 100.004, 5e-05, 100.0}};
    for (const auto& c : cases) {
        const auto [dd, ath] = update_drawdown_tracker(c.equity, c.ath);
        EXPECT_DOUBLE_EQ(dd, c.drawdown) << c.equity;
        EXPECT_DOUBLE_EQ(ath, c.new_ath) << c.equity;
    }
    // NaN in either argument throws instead of yielding a NaN drawdown.
    EXPECT_THROW(update_drawdown_tracker(kNaN, 100), std::invalid_argument);
    EXPECT_THROW(update_drawdown_tracker(80, kNaN), std::invalid_argument);
}

}  // namespace
}  // namespace orvane::risk
