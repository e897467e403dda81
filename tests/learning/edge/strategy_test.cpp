// Strategies from concepts: the rule text's conditions rewritten into the
// rule language, its parser and evaluator (nothing beyond arithmetic,
// comparisons and logic; failures for unknown names and division by zero),
// the strategy function's stop, target and time exit, and the review.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backtest/walk_forward.hpp"
#include "learning/edge/strategy_designer.hpp"
#include "learning/edge/strategy_reviewer.hpp"

namespace orvane::learning::edge {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Concept with a fixed id and name; avg_confidence is the only figure it sets.
Concept concept_with(const std::string& rule, double confidence = 0.8) {
    Concept c;
    c.concept_id = "concept_12345678";
    c.name = "Test";
    c.rule_text = rule;
    c.avg_confidence = confidence;
    return c;
}

TEST(StrategyDesign, RuleTextToEntryAndExitRules) {
    const StrategyDesigner designer;
    // Conditions between "Si" and "alors" are split on "et" into entry rules; a BUY gets the exits
    // rsi > 70 and bb_pct_b > 0.9.
    const Strategy s = designer.design(concept_with("Si rsi < 30 et macd_cross_bullish alors acheter"));
    EXPECT_THAT(s.entry_rules, ElementsAre("rsi < 30", "macd_cross_bullish"));
    EXPECT_THAT(s.exit_rules, ElementsAre("rsi > 70", "bb_pct_b > 0.9"));
    EXPECT_EQ(parse_rule_text("Si rsi < 30 et macd_cross_bullish alors acheter").direction, "BUY");
    // At confidence 0.8 the expected Sharpe is 0.9 and the expected win rate equals the
    // confidence; the expected drawdown is 0.06.
    EXPECT_EQ(s.expected_sharpe, 0.9);
    EXPECT_EQ(s.expected_win_rate, 0.8);
    EXPECT_EQ(s.expected_max_dd, 0.06);
    EXPECT_EQ(s.strategy_id.rfind("strat_", 0), 0u);
    EXPECT_EQ(s.to_dict()["sizing"],
              (Json{{"kelly_fraction", 0.25}, {"max_position_pct", 0.2},
                    {"stop_loss_atr_mult", 2.0}, {"take_profit_rr", 2.0}}));

    // Without "Si ... alors" the text still gives "rsi < 40", which is also the default entry
    // rule.
    EXPECT_THAT(designer.design(concept_with("rsi < 40 quand tout va bien")).entry_rules,
                ElementsAre("rsi < 40"));
    // Keywords are matched whatever their case; "vendre" makes a SELL, whose exits mirror the
    // BUY's at rsi < 30 and bb_pct_b < 0.1, and confidence 0.4 gives an expected Sharpe of 0.
    const Strategy sell = designer.design(concept_with("SI RSI > 75 ALORS vendre", 0.4));
    EXPECT_THAT(sell.entry_rules, ElementsAre("rsi > 75"));
    EXPECT_THAT(sell.exit_rules, ElementsAre("rsi < 30", "bb_pct_b < 0.1"));
    EXPECT_EQ(sell.expected_sharpe, 0.0);
    // Conditions that are not expressions are dropped for the default.
    EXPECT_THAT(designer.design(concept_with("Si le marche monte fort alors BUY")).entry_rules,
                ElementsAre("rsi < 40"));
    // The {tf} placeholder of extracted conditions is stripped.
    EXPECT_THAT(designer.design(concept_with("Si rsi_{tf} < 30 alors BUY")).entry_rules,
                ElementsAre("rsi < 30"));
}

TEST(StrategyDesign, ConditionRewrites) {
    // French comparison words become operators, AND becomes " and ", and "rsi_14" splits into "rsi
    // 14"; text reduced to nothing usable gives the default "rsi < 40", while "and rsi" is kept as
    // it is.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"rsi_{tf} < 30", "rsi < 30"},
        {"macd_cross_bullishANDvolume_spike", "macd_cross_bullish and volume_spike"},
        {"Le RSI doit être inférieur 30", "rsi < 30"},
        {"la close est supérieur ema12", "close > ema12"},
        {"rsi égale(50)", "rsi ==(50)"},
        {"macd croise au-dessus", "macd cross_bullish"},
        {"rsi_14 > 70", "rsi 14 > 70"},
        {"  _{x}_  ", "rsi < 40"},
        {"and rsi", "and rsi"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(rewrite_condition(in), out) << in;
}

// Value-initialised, so every other slot reads 0; slots 0 and 1 both hold the RSI (rsi and rsi_1h
// both read 25 here) and slot 12 the close.
BarContext bar_with(double rsi, double close = 0.1) {
    BarContext b{};
    b[0] = rsi;
    b[1] = rsi;
    b[12] = close;
    return b;
}

TEST(RuleLanguage, ParsesOnlyArithmeticComparisonsAndLogic) {
    const BarContext bar = bar_with(25);
    // Each case parses and evaluates the text against the same bar, RSI 25 and close 0.1.
    auto value = [&](const char* text) { return RuleExpression::parse(text).evaluate(bar); };
    EXPECT_EQ(value("rsi < 30"), 1.0);
    // Comparisons chain: 20 < rsi < 30 holds for 25, while 20 < rsi < 24 does not.
    EXPECT_EQ(value("20 < rsi < 30"), 1.0);
    EXPECT_EQ(value("20 < rsi < 24"), 0.0);
    EXPECT_EQ(value("-rsi + 30"), 5.0);
    EXPECT_EQ(value("- -rsi"), 25.0);
    EXPECT_EQ(value("not rsi > 30 and (rsi * 2 >= 50)"), 1.0);
    EXPECT_EQ(value("rsi / 5 == 5 or rsi"), 1.0);
    // "or" and "and" give an operand's value, not 0 or 1: 0 or 7 is 7.
    EXPECT_EQ(value("0 or 7"), 7.0);
    EXPECT_EQ(value("rsi_1h != 25"), 0.0);
    // Short-circuit: the unknown name is never reached.
    EXPECT_EQ(value("rsi > 30 and volume_spike"), 0.0);
    EXPECT_EQ(value("rsi < 30 or 1 / 0"), 1.0);
    // Failures of the evaluation.
    EXPECT_THROW(value("volume_spike"), RuleError);
    EXPECT_THROW(value("rsi / (close - close)"), RuleError);

    // Attributes, subscripts, calls, strings, lambdas, a single "=", "**", malformed numbers,
    // dangling operators or brackets, two statements and empty text are all refused.
    for (const char* bad : {"__import__('os')", "rsi.real", "rsi[0]", "abs(rsi)", "'a' < 'b'",
                            "rsi <", "rsi 30", "(rsi", "rsi)", "rsi = 3", "rsi ** 2", "1e", "30abc",
                            "lambda: 1", "rsi; close", ""}) {
        EXPECT_FALSE(RuleExpression::is_valid(bad)) << bad;
    }
    // 40 nested brackets, 60 unary minuses and 60 "not" are refused, while two brackets pass, so
    // nesting depth is bounded.
    std::string deep;
    for (int i = 0; i < 40; ++i) deep += "(";
    deep += "rsi";
    for (int i = 0; i < 40; ++i) deep += ")";
    EXPECT_FALSE(RuleExpression::is_valid(deep));
    EXPECT_FALSE(RuleExpression::is_valid(std::string(60, '-') + "rsi"));
    std::string nots;
    for (int i = 0; i < 60; ++i) nots += "not ";
    EXPECT_FALSE(RuleExpression::is_valid(nots + "rsi"));
    EXPECT_TRUE(RuleExpression::is_valid("((rsi))"));
    // Spaces count toward the length limit.
    EXPECT_FALSE(RuleExpression::is_valid(std::string(kMaxRuleLength + 1, ' ') + "rsi"));
}

// Flat candles 0.10 with a 0.002 range (ATR 0.002), a volume burst at bar 60
// that the entry rule waits for; then the path given.
backtest::PriceHistory flat_then(std::size_t n, const std::vector<std::pair<std::size_t, double>>& moves) {
    // time_indexed is false, so bars are identified by their index; each bar's range spans 0.001
    // beyond both its close and 0.10, giving 0.094 to 0.101 for a 0.095 close.
    backtest::PriceHistory h;
    h.time_indexed = false;
    for (std::size_t i = 0; i < n; ++i) {
        double c = 0.10;
        for (const auto& [at, price] : moves)
            if (i == at) c = price;
        const double hi = std::max(c, 0.10) + 0.001, lo = std::min(c, 0.10) - 0.001;
        h.push_back(static_cast<std::int64_t>(i), c, hi, lo, c, i == 60 ? 10.0 : 1.0);
    }
    return h;
}

TEST(RuleStrategy, StopTargetAndTimeExitFromBarSixty) {
    const std::vector<RuleExpression> entry{RuleExpression::parse("volume > 5")};
    const StrategySizing sizing;
    const auto steady = flat_then(120, {});
    // The flat bars give an ATR of 0.002 at the entry bar, so with the default multiples the stop
    // is 0.10 − 2×0.002 and the target 0.10 + 2×0.002.
    const auto ind = compute_bar_indicators(steady);
    EXPECT_NEAR(ind.atr[60], 0.002, 1e-12);
    EXPECT_NEAR(0.10 - sizing.stop_loss_atr_mult * ind.atr[60], 0.096, 1e-12);
    EXPECT_NEAR(0.10 + sizing.take_profit_rr * ind.atr[60], 0.104, 1e-12);

    struct Case {
        const char* what;
        std::size_t n;
        std::vector<std::pair<std::size_t, double>> moves;
        std::size_t exit_idx;
    };
    const std::vector<Case> cases = {
        {"stop", 120, {{70, 0.095}}, 70},
        {"target", 120, {{75, 0.105}}, 75},
        {"held past 100 bars", 200, {}, 161},
        {"still open at the end", 120, {}, 119},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = run_rule_strategy(flat_then(c.n, c.moves), entry, {}, sizing);
        ASSERT_GE(r.trades.size(), 1u);
        EXPECT_EQ(r.trades[0]["entry_idx"], 60);
        EXPECT_EQ(r.trades[0]["exit_idx"], c.exit_idx);
        EXPECT_EQ(r.trades[0]["side"], "LONG");
    }
    // Within the stop and target nothing happens.
    const auto inside = run_rule_strategy(flat_then(120, {{70, 0.0965}, {71, 0.1035}}), entry, {}, sizing);
    EXPECT_EQ(inside.trades[0]["exit_idx"], 119);

    // 50 candles or fewer: no trade at all, even with an always-true rule.
    const std::vector<RuleExpression> always{RuleExpression::parse("1")};
    // An always-true rule makes no trade on 50 candles and exactly one on 52.
    EXPECT_EQ(run_rule_strategy(flat_then(50, {}), always, {}, sizing).n_trades, 0);
    EXPECT_EQ(run_rule_strategy(flat_then(52, {}), always, {}, sizing).n_trades, 1);
    // A rule naming something outside the bar context fails the run.
    EXPECT_THROW(run_rule_strategy(steady, {RuleExpression::parse("volume_spike")}, {}, sizing),
                 RuleError);
}

TEST(RuleStrategy, ResultFigures) {
    const std::vector<RuleExpression> entry{RuleExpression::parse("volume > 5")};
    // One winning trade (+5 %) closed at the target.
    const auto r = run_rule_strategy(flat_then(120, {{75, 0.105}}), entry, {}, StrategySizing{});
    EXPECT_EQ(r.n_trades, 1);
    EXPECT_NEAR(r.total_return_pct, 5.0, 1e-9);
    EXPECT_EQ(r.win_rate, 1.0);
    EXPECT_NEAR(r.avg_win_pct, 5.0, 1e-9);
    EXPECT_EQ(r.avg_loss_pct, 0.0);
    // A single trade gives a Sharpe of 0.
    EXPECT_EQ(r.sharpe_ratio, 0.0);
    EXPECT_EQ(r.equity_curve, (std::vector<double>{1.0, 1.05}));
}

// The out-of-sample trades judged on their real Sharpe and drawdown.
TEST(StrategyReview, AggregatedOutOfSampleHasSharpeAndDrawdown) {
    std::vector<backtest::BacktestResult> windows(2);
    // Five trades over two windows whose pnl values are fractions: wins 0.02 and 0.03 and 0.01,
    // losses 0.01 and 0.02.
    for (double p : {0.02, -0.01, 0.03}) windows[0].trades.push_back(Json{{"pnl", p}});
    for (double p : {-0.02, 0.01}) windows[1].trades.push_back(Json{{"pnl", p}});
    const auto r = aggregate_out_of_sample(windows);
    EXPECT_EQ(r.n_trades, 5);
    // 3.0 is the plain sum 0.06 − 0.03 in percent; compounding would give about 2.95.
    EXPECT_NEAR(r.total_return_pct, 3.0, 1e-9);
    // mean 0.006, sample deviation 0.02074 -> 0.006 / 0.020736 * sqrt(252).
    EXPECT_NEAR(r.sharpe_ratio, 4.5932, 1e-4);
    // Peak 1.02 * 0.99 * 1.03 = 1.040094, then -2 %.
    EXPECT_NEAR(r.max_drawdown_pct, 2.0, 1e-9);
    // 3 wins of 5; the mean loss (−1 − 2)/2 = −1.5 stays negative; gross wins 0.06 over gross
    // losses 0.03 give 2.0.
    EXPECT_EQ(r.win_rate, 0.6);
    EXPECT_NEAR(r.avg_loss_pct, -1.5, 1e-9);
    EXPECT_NEAR(r.profit_factor, 2.0, 1e-9);
}

// Losing trades are losses in the review's expectancy: the strategy's
// results carry the mean loss negative, the review wants its size.
TEST(StrategyReview, LossesCountAgainstTheExpectancy) {
    std::vector<backtest::BacktestResult> windows(1);
    // Every fourth trade wins 0.01 and the others lose 0.02: 10 wins and 30 losses.
    for (int i = 0; i < 40; ++i) windows[0].trades.push_back(Json{{"pnl", i % 4 ? -0.02 : 0.01}});
    const auto losing = aggregate_out_of_sample(windows);
    ASSERT_LT(losing.avg_loss_pct, 0);
    const Verdict v = judge_result("strat_x", losing);
    // With the loss's size counted the expectancy is negative, and its score comes out 0.
    EXPECT_EQ(v.scores_dict()["expectancy"], 0.0);
    EXPECT_EQ(v.decision, "abandon");
}

TEST(StrategyReview, VerdictOnWalkForwardAndFallback) {
    // A steady zig-zag market the rule trades often.
    backtest::PriceHistory h;
    h.time_indexed = false;
    // 2000 candles swinging around 0.10 with a narrow 0.001 range, enough for the review's
    // windows.
    for (std::size_t i = 0; i < 2000; ++i) {
        const double c = 0.10 + 0.004 * std::sin(static_cast<double>(i) / 6.0);
        h.push_back(static_cast<std::int64_t>(i), c, c + 0.0005, c - 0.0005, c, 1.0);
    }
    const StrategyDesigner designer;
    const StrategyReviewer reviewer(designer);
    const Strategy s = designer.design(concept_with("Si rsi < 35 alors acheter"));
    const Verdict v = reviewer.review(s, h);
    EXPECT_EQ(v.strategy_id, s.strategy_id);
    EXPECT_THAT((std::vector<std::string>{"deploy", "refine", "abandon"}), ::testing::Contains(v.decision));
    // Five scores on the verdict and in its dictionary, and a recommendation that is never empty.
    EXPECT_EQ(v.scores.size(), 5u);
    EXPECT_FALSE(v.recommendation.empty());
    EXPECT_EQ(v.to_dict()["scores"].size(), 5u);

    // Too few candles for the windows: the whole table is judged.
    const Verdict small = reviewer.review(s, h.slice(0, 120), 10);
    EXPECT_EQ(small.decision, "abandon");
    EXPECT_THAT(small.red_flags, ::testing::Contains("trop_peu_de_trades"));

    // A rule outside the bar context cannot be reviewed at all.
    const Strategy spike = designer.design(concept_with("Si volume_spike alors acheter"));
    // The designed rule is "volume_spike", which evaluation rejects, so the review throws rather
    // than judging.
    EXPECT_THROW(reviewer.review(spike, h), RuleError);
}

}  // namespace
}  // namespace orvane::learning::edge
