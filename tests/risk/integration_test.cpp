// The strategy profile turned into limits, the regime switch, and the risk
// advice record: its three stop sources, confidence, limits and exit plan.
#include "risk/integration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "core/clock.hpp"
#include "core/logging.hpp"
#include "core/settings.hpp"
#include "core/time.hpp"
#include "support/temp_dir.hpp"
#include "universe/strategy.hpp"

namespace orvane::risk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
// NaN is fed into several inputs below to show that each one is refused or blocked rather than
// carried into a result.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The strategy profile as the trading universe resolves it by default.
Json default_profile() {
    // The three variables are removed for this call so the resolved universe, and with it the
    // strategy profile, is the same whatever the shell running the tests has set; each ScopedEnv
    // restores its variable when the function returns.
    test::ScopedEnv a("ORVANE_ACTIVE_PAIRS", std::nullopt);
    test::ScopedEnv b("TRADING_SYMBOLS", std::nullopt);
    test::ScopedEnv c("TRADING_SYMBOL", std::nullopt);
    return universe::strategy::resolve_universe().strategy;
}

// Installs settings with the regime switch as given, for one test.
class RegimeSwitch {
  public:
    // Installs process-wide settings, so USE_REGIME_ATR and get_risk_advice see the switch as
    // given for as long as this object lives.
    explicit RegimeSwitch(bool on) {
        core::Settings s;
        s.use_regime_atr = on;
        core::install_settings(s);
    }
    // Reinstalls default-constructed settings rather than whatever was there before, which is why
    // the switch reads false again once the object is gone.
    ~RegimeSwitch() { core::install_settings(core::Settings{}); }
};

TEST(RiskLimitsFromStrategy, TheDefaultProfileAndThePercentRules) {
    // The profile's 0.08 drawdown, 0.03 daily share and 0.95 exposure differ from the record's own
    // defaults of 0.2, 0.05 and 0.8, so this exact dump shows the profile was read, in the
    // record's field order.
    EXPECT_EQ(_risk_limits_from_strategy(default_profile()).to_json().dump(),
              R"({"max_drawdown_pct":0.08,"daily_loss_limit_eur":10.0,"daily_loss_limit_pct":0.03,)"
              R"("max_exposure_pct":0.95,"max_position_eur":100.0,"max_concurrent_dca_levels":3,)"
              R"("cooldown_after_loss_minutes":30})");
    struct Case {
        const char* what;
        Json profile;
        double drawdown, daily_pct, exposure;
    };
    // A value above 1 is taken as a percent and divided by 100, then clamped: 60 becomes 0.6 and
    // is cut to 0.5, 0.01 is raised to 0.05, a daily 50 becomes 0.5 and is cut to 0.2, and the
    // text "2" becomes 0.02. For exposure a fraction under risk_management is not used; the value
    // comes from capital when it is there, else the 0.95 default, while a percent such as 40 is
    // used as 0.4.
    const Case cases[] = {
        {"empty profile", Json::object(), 0.08, 0.03, 0.95},
        {"fraction kept", Json{{"risk_management", {{"max_drawdown_pct", 0.5}}}}, 0.5, 0.03, 0.95},
        {"percent clamped", Json{{"risk_management", {{"max_drawdown_pct", 60}}}}, 0.5, 0.03, 0.95},
        {"tiny clamped up",
         Json{{"risk_management", {{"max_drawdown_pct", 0.01}, {"daily_loss_limit_pct", 50}}}},
         0.05, 0.2, 0.95},
        {"percent as text", Json{{"risk_management", {{"daily_loss_limit_pct", "2"}}}}, 0.08, 0.02,
         0.95},
        {"a fraction exposure defers to capital",
         Json{{"risk_management", {{"max_position_pct", 0.5}}}}, 0.08, 0.03, 0.95},
        {"capital's fraction",
         Json{{"risk_management", {{"max_position_pct", 0.5}}},
              {"capital", {{"max_position_pct", 0.6}}}},
         0.08, 0.03, 0.6},
        {"percent exposure", Json{{"risk_management", {{"max_position_pct", 40}}}}, 0.08, 0.03,
         0.4},
        {"sections that are not records", Json{{"risk_management", 3}, {"capital", "x"}}, 0.08,
         0.03, 0.95},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case checks only the three percent fields that these rules touch.
        const auto l = _risk_limits_from_strategy(c.profile).values();
        EXPECT_DOUBLE_EQ(l.max_drawdown_pct, c.drawdown);
        EXPECT_DOUBLE_EQ(l.daily_loss_limit_pct, c.daily_pct);
        EXPECT_DOUBLE_EQ(l.max_exposure_pct, c.exposure);
    }
}

TEST(RiskLimitsFromStrategy, UntouchedFieldsOutOfBoundsOrNotNumbersFail) {
    // Fields with no percent rule reach the record as given and are refused there: 0.5 EUR as a
    // maximum position, text that is not a number, a DCA count that is not whole, and a
    // 2000-minute cooldown.
    const Json refused[] = {
        Json{{"risk_management", {{"max_position_eur", 0.5}}}},
        Json{{"risk_management", {{"daily_loss_limit_eur", "beaucoup"}}}},
        Json{{"risk_management", {{"max_concurrent_dca_levels", 3.5}}}},
        Json{{"risk_management", {{"cooldown_after_loss_minutes", 2000}}}},
        // A NaN survives the clamp and is refused by the record.
        Json{{"risk_management", {{"max_drawdown_pct", kNaN}}}},
        Json{{"capital", {{"max_position_pct", kNaN}}},
             {"risk_management", {{"max_position_pct", 0.5}}}},
    };
    for (const auto& p : refused)
        EXPECT_THROW(_risk_limits_from_strategy(p), RiskLimitsError) << p.dump();
    // A whole number written as 5.0 is accepted and stored as the integer 5, unlike 3.5.
    EXPECT_EQ(
        _risk_limits_from_strategy(Json{{"risk_management", {{"max_concurrent_dca_levels", 5.0}}}})
            .values()
            .max_concurrent_dca_levels,
        5);
}

TEST(RegimeSwitchSetting, OnForOneTrueYesInAnyCase) {
    test::TempDir dir;
    // Only "1", "true" and "yes", in any letter case, turn the switch on; "on", "no", "0" and an
    // unset variable all leave it off.
    const struct {
        std::optional<std::string> value;
        bool on;
    } cases[] = {{std::nullopt, false}, {"0", false},  {"1", true},   {"true", true},
                 {"TRUE", true},        {"Yes", true}, {"on", false}, {"no", false}};
    for (const auto& c : cases) {
        test::ScopedEnv e("ORVANE_USE_REGIME_ATR", c.value);
        EXPECT_EQ(core::Settings::from_environment(dir.path()).use_regime_atr, c.on)
            << c.value.value_or("(unset)");
    }
    {
        // USE_REGIME_ATR reads the installed settings, so it follows the object: true inside the
        // scope, false once the defaults are back.
        RegimeSwitch on(true);
        EXPECT_TRUE(USE_REGIME_ATR());
    }
    EXPECT_FALSE(USE_REGIME_ATR());
}

TEST(PortfolioState, AllTimeHighDefaultsToTheLargerOfEquityAndHoldings) {
    // With no all-time high given, the larger of equity (100) and cash plus position (30 + 80 =
    // 110) is used, so 110; integer arguments come out as doubles.
    EXPECT_EQ(build_portfolio_state(100, 30, 80, -2).dump(),
              R"({"equity_eur":100.0,"cash_eur":30.0,"position_eur":80.0,"daily_pnl_eur":-2.0,)"
              R"("all_time_high_eur":110.0})");
    // An all-time high that is passed in is kept as given, even above equity and holdings.
    EXPECT_EQ(build_portfolio_state(100, 30, 0, 0, 150)["all_time_high_eur"], 150.0);
}

// Ten closed trades: Kelly 0.166667.
Json ten_closed_trades() {
    // Win rate 0.6 with an average win of 0.03 and an average loss of 0.02 gives a payoff of 1.5
    // and a full Kelly of 0.6 − 0.4/1.5 = 0.3333; the expected 0.166667 is half of that. Each SELL
    // follows a BUY on the same symbol, so every pair closes.
    Json trades = Json::array();
    for (int i = 0; i < 10; ++i) {
        trades.push_back(
            Json{{"action", "BUY"}, {"symbol", "XLMEUR"}, {"price", 100.0}, {"amount_eur", 10}});
        trades.push_back(
            Json{{"action", "SELL"}, {"symbol", "XLMEUR"}, {"price", i < 6 ? 103.0 : 98.0}});
    }
    return trades;
}

TEST(RiskAdvice, RecordWithTheDefaultProfile) {
    RegimeSwitch off(false);
    core::ManualClock clock;
    RiskAdviceParams p;
    p.current_price = 0.15;
    // Equity and cash of 1000 with nothing held give 0.166667 × 1000 = 166.67 EUR for Kelly and a
    // 10 EUR risk over a 0.003 stop, 3333.33 × 0.15 = 500 EUR, for ATR.
    p.portfolio_state = build_portfolio_state(1000, 1000);
    p.trades = ten_closed_trades();
    p.strategy = default_profile();
    p.atr_stop_distance = 0.003;
    // The manual clock lets generated_at be compared with a known time rather than the wall clock.
    p.clock = &clock;
    const Json a = get_risk_advice(p);

    std::vector<std::string> keys;
    for (const auto& item : a.items())
        keys.push_back(item.key());
    // ElementsAre checks the keys in order, not as a set.
    EXPECT_THAT(keys, ElementsAre("kelly", "atr_size", "combined", "limits", "exit_plan",
                                  "exit_triggered", "meta"));
    EXPECT_EQ(a["kelly"]["fraction"], 0.166667);
    // No confidence score is set, yet the multiplier used is 0.9444, the same as for a score of 5:
    // 166.67 × 0.9444 = 157.4 and 500 × 0.9444 = 472.2, and the smaller of the two is recommended.
    EXPECT_EQ(a["kelly"]["kelly_eur"], 157.4);
    EXPECT_EQ(a["kelly"]["stats"]["n_trades"], 10);
    EXPECT_EQ(a["atr_size"]["position_eur"], 500.0);
    EXPECT_EQ(
        a["combined"].dump(),
        R"({"recommended_eur":157.4,"kelly_eur":157.4,"atr_eur":472.2,"limiting_factor":"confidence"})");
    // 157.4 is above the profile's 100 EUR maximum position.
    EXPECT_EQ(a["limits"]["allowed"], false);
    EXPECT_THAT(a["limits"]["reasons_blocked"][0].get<std::string>(),
                HasSubstr("Position 157.40 EUR > max 100.00 EUR"));
    // The limits applied are those derived from the profile, not the record's defaults.
    EXPECT_EQ(a["limits"]["limits_applied"].dump(),
              R"({"max_drawdown_pct":0.08,"daily_loss_limit_eur":10.0,"daily_loss_limit_pct":0.03,)"
              R"("max_exposure_pct":0.95,"max_position_eur":100.0,"max_concurrent_dca_levels":3,)"
              R"("cooldown_after_loss_minutes":30})");
    // No position is active, so there is no exit plan and nothing is triggered.
    EXPECT_TRUE(a["exit_plan"].is_null());
    EXPECT_TRUE(a["exit_triggered"].empty());
    // generated_at is copied from the record itself because it is checked against the clock on its
    // own; regime_used is null because no regime was given, and atr_source is "param" because a
    // stop distance was passed.
    EXPECT_EQ(a["meta"].dump(),
              R"({"regime_used":null,"atr_stop_distance_used":0.003,"atr_source":"param",)"
              R"("use_regime_atr_flag":false,"confidence_used":0.9444,"generated_at":)" +
                  a["meta"]["generated_at"].dump() + "}");
    EXPECT_DOUBLE_EQ(a["meta"]["generated_at"].get<double>(), core::epoch_seconds(clock.now()));

    // An intended amount is checked instead of the recommendation.
    p.intended_position_eur = 50;
    // 50 EUR is under both the 100 EUR maximum and the 1000 EUR of cash, so the check passes even
    // though the recommendation would not.
    EXPECT_EQ(get_risk_advice(p)["limits"]["allowed"], true);
    // A NaN in the portfolio is not allowed, whatever the rest says.
    p.portfolio_state["cash_eur"] = kNaN;
    // The NaN is set on the portfolio record after it was built, and the first blocking reason
    // names that field.
    const Json bad = get_risk_advice(p);
    EXPECT_EQ(bad["limits"]["allowed"], false);
    EXPECT_THAT(bad["limits"]["reasons_blocked"][0].get<std::string>(), HasSubstr("cash_eur"));
}

TEST(RiskAdvice, StopDistanceSources) {
    // Candles whose ATR column reads 0.002: 0.004 in a range.
    regime::CandleFrame frame;
    frame.open = frame.high = frame.low = frame.close = std::vector<double>(30, 0.15);
    frame.columns["ATRr_14"] = std::vector<double>(30, 0.002);
    // The copy has one ATR value fewer than it has prices, which is what makes the regime stop
    // fail for the last case.
    regime::CandleFrame broken = frame;
    broken.columns["ATRr_14"].pop_back();

    RiskAdviceParams p;
    p.current_price = 0.15;
    p.portfolio_state = build_portfolio_state(1000, 1000);
    p.regime = "range";
    p.ohlcv_df = &frame;
    struct Case {
        const char* what;
        bool switch_on;
        std::optional<double> given;
        const regime::CandleFrame* frame;
        double stop;
        const char* source;
    };
    // A positive given distance wins. Otherwise, with the switch on and usable candles, the regime
    // ATR stop is used. Otherwise the stop falls back to 2 % of the price, 0.15 × 0.02 = 0.003. A
    // given 0 counts as not given.
    const Case cases[] = {
        {"given", true, 0.003, &frame, 0.003, "param"},
        {"regime", true, std::nullopt, &frame, 0.004, "regime_atr_dynamic"},
        {"given 0 is ignored", true, 0.0, &frame, 0.004, "regime_atr_dynamic"},
        {"switch off", false, std::nullopt, &frame, 0.003, "fallback_2pct"},
        {"no candles", true, std::nullopt, nullptr, 0.003, "fallback_2pct"},
        {"a failing regime stop", true, std::nullopt, &broken, 0.003, "fallback_2pct"},
    };
    // The level is raised so the debug message written when the regime stop fails can be captured;
    // it is set back to info after the loop.
    core::set_log_level(spdlog::level::debug);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RegimeSwitch flag(c.switch_on);
        // A fresh capture for each case, so the failure message is looked for only in that case's
        // log.
        core::LogCapture logs;
        p.atr_stop_distance = c.given;
        p.ohlcv_df = c.frame;
        const Json meta = get_risk_advice(p)["meta"];
        EXPECT_DOUBLE_EQ(meta["atr_stop_distance_used"].get<double>(), c.stop);
        EXPECT_EQ(meta["atr_source"], c.source);
        EXPECT_EQ(meta["use_regime_atr_flag"], c.switch_on);
        // regime_used reports the given regime even when its ATR was not used for the stop.
        EXPECT_EQ(meta["regime_used"], "range");
        EXPECT_EQ(logs.contains("atr_dynamic_stop indisponible (ValueError: "), c.frame == &broken);
    }
    core::set_log_level(spdlog::level::info);
}

TEST(RiskAdvice, ConfidenceMultiplier) {
    const struct {
        double score, multiplier;
    } cases[] = {{1, 0.5}, {5.5, 1.0}, {10, 1.5}, {12, 1.5}, {-3, 0.5}, {5.0, 0.9444}, {kNaN, 0.5}};
    for (const auto& c : cases) {
        RiskAdviceParams p;
        p.current_price = 0.15;
        p.confidence_score = c.score;
        EXPECT_EQ(get_risk_advice(p)["meta"]["confidence_used"], c.multiplier) << c.score;
    }
}

TEST(RiskAdvice, ExitPlanOfAnOpenPosition) {
    core::LogCapture logs;
    RiskAdviceParams p;
    // Equity 1000 split into 900 EUR of cash and 100 EUR held.
    p.portfolio_state = build_portfolio_state(1000, 900, 100);
    p.atr_stop_distance = 0.003;
    p.position_active = true;
    p.entry_price = 0.15;
    p.current_price = 0.14;
    p.bars_held = 50;
    Json a = get_risk_advice(p);
    EXPECT_EQ(a["exit_plan"]["entry"], 0.15);
    // The stop is the entry minus the given distance, 0.15 − 0.003 = 0.147; the current 0.14 is
    // below it, so exactly one stop_loss exit is triggered.
    EXPECT_EQ(a["exit_plan"]["stop_loss"], 0.147);
    ASSERT_EQ(a["exit_triggered"].size(), 1u);
    EXPECT_EQ(a["exit_triggered"][0]["trigger_type"], "stop_loss");

    // Without an entry price the plan is built on the current price.
    p.entry_price = std::nullopt;
    p.bars_held = 10;
    a = get_risk_advice(p);
    // With entry 0.14 the stop is 0.137, below the current price, so nothing is triggered.
    EXPECT_EQ(a["exit_plan"]["entry"], 0.14);
    EXPECT_TRUE(a["exit_triggered"].empty());

    // A price so small that its 2 % stop rounds to 0: no plan, a warning.
    p.atr_stop_distance = std::nullopt;
    // With no distance and no candles, the 2 % fallback gives 2e-12, which rounds to 0 and is
    // refused; the advice still returns with a null plan, and the failure is logged under
    // xlm.risk.
    p.current_price = 1e-10;
    a = get_risk_advice(p);
    EXPECT_TRUE(a["exit_plan"].is_null());
    EXPECT_TRUE(a["exit_triggered"].empty());
    EXPECT_TRUE(logs.contains("compute_exits a echoue: Distance stop invalide: 0.0", "xlm.risk"));

    // The advice itself refuses a price that is not a positive number.
    p.current_price = kNaN;
    // Unlike a failed exit plan, a NaN current price makes the whole call throw.
    EXPECT_THROW(get_risk_advice(p), std::invalid_argument);
}

}  // namespace
}  // namespace orvane::risk
