// The backtest expert review: its scores on the worked edge cases, the red
// flags and verdict, one whole Markdown report, and the tool's strict reading
// of the records it is given.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "backtest/expert_review.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"

namespace orvane::backtest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Exercises review_backtest, which scores a BacktestResult, optionally with a WalkForwardReport,
// on five named dimensions, raises red flags in a fixed order and derives a verdict, a rationale
// and recommendations from them. format_report_markdown renders that report, and
// backtest_review_tool wraps both behind a JSON tool whose reply carries the record as text. The
// helpers look up one score by name, list the flag names, and build a solid baseline that each
// case perturbs a few fields at a time. The tool test checks strict reading: unknown, missing or
// mistyped keys raise std::invalid_argument naming the key.
double score(const ExpertReviewReport& r, const std::string& name) {
    for (const auto& [k, v] : r.scores)
        if (k == name) return v;
    // A missing dimension is a non-fatal failure, and -1 lies outside every expected score, so the
    // calling comparison fails as well.
    ADD_FAILURE() << "no score " << name;
    return -1;
}

std::vector<std::string> flag_names(const ExpertReviewReport& r) {
    std::vector<std::string> out;
    for (const auto& f : r.red_flags) out.push_back(f.name);
    return out;
}

// Baseline that reviews as Deploy: 200 trades, Sharpe 2.2, drawdown 5 %, profit factor 2.5 and an
// R-multiple of 3 / 1 = 3.
BacktestResult solid(long long n = 200) {
    BacktestResult r;
    r.n_trades = n;
    r.total_return_pct = 30;
    r.sharpe_ratio = 2.2;
    r.max_drawdown_pct = 5;
    r.win_rate = 0.6;
    r.avg_win_pct = 3;
    r.avg_loss_pct = 1;
    r.profit_factor = 2.5;
    // Each trade carries fee and slippage keys; the weak case below swaps them for a record
    // without those keys and gets slippage_non_modelise.
    Json trades = Json::array();
    for (int i = 0; i < 3; ++i)
        trades.push_back(Json{{"entry_price", 1.0}, {"exit_price", 1.1}, {"pnl_pct", 10.0},
                              {"fee", 0.001}, {"slippage", 0.0005}, {"side", "LONG"},
                              {"entry_bar", i}, {"exit_bar", i + 1}});
    r.trades = trades;
    return r;
}

TEST(ExpertReview, EmptyResultIsAbandonedForTooFewTrades) {
    BacktestResult empty;  // no trades, profit factor 0
    const auto r = review_backtest(empty);
    EXPECT_DOUBLE_EQ(score(r, "sample_size"), 0.0);
    EXPECT_DOUBLE_EQ(score(r, "expectancy"), 0.0);
    // Risk is full on the empty result because its drawdown is zero.
    EXPECT_DOUBLE_EQ(score(r, "risk"), 1.0);
    // The mean loss 0 makes R infinite: 0.3 without a report.
    EXPECT_DOUBLE_EQ(score(r, "robustness"), 0.3);
    EXPECT_DOUBLE_EQ(score(r, "execution"), 0.1);
    EXPECT_EQ(r.verdict, Verdict::Abandon);
    // Only the sample-size flag is raised, although the empty result's profit factor is 0.
    EXPECT_THAT(flag_names(r), ElementsAre("trop_peu_de_trades"));
    // The rationale opens with how many scores reach 0.6 (here only risk), names the critical
    // flags, and lists all five scores to two decimals in a fixed order.
    EXPECT_THAT(r.rationale, StartsWith("Seulement 1/5 dimensions >= 0.6. Red flags CRITICAL: "
                                        "trop_peu_de_trades. Strategie fondamentalement fragile. "
                                        "Scores: sample_size=0.00, expectancy=0.00, risk=1.00, "
                                        "robustness=0.30, execution=0.10."));
}

TEST(ExpertReview, WorkedScores) {
    struct Case {
        const char* what;
        BacktestResult result;
        std::optional<WalkForwardReport> report;
        const char* dimension;
        double expected;
    };
    // Copies the baseline and applies one edit, so each case differs from solid() only in the
    // fields it sets.
    auto with = [](auto change) {
        BacktestResult r = solid();
        change(r);
        return r;
    };
    WalkForwardReport wf;
    wf.pbo = 0.2;
    wf.dsr = 0.5;
    wf.avg_oos_sharpe = 0.6;
    WalkForwardWindow w;
    w.in_sample_sharpe = 1.0;
    // Two windows with in-sample Sharpe 1.0 give the review an in-sample figure to set against the
    // out-of-sample average of 0.6.
    wf.windows = {w, w};
    // Sample size follows (n / 100 - 0.5) / 1.5 capped at 1: 200 trades give 1.5 / 1.5 = 1.0, and
    // 120 give 0.7 / 1.5 = 0.46667, which the expected 0.4667 shows is rounded to four decimals.
    const Case cases[] = {
        {"200 trades for 100", solid(200), std::nullopt, "sample_size", 1.0},
        {"120 trades for 100", solid(120), std::nullopt, "sample_size", 0.4667},
        {"drawdown 12 %, PF 1.2", with([](auto& r) {
             r.max_drawdown_pct = 12;
             r.profit_factor = 1.2;
         }),
         std::nullopt, "risk", 0.8},
        {"drawdown 12 %, PF 1.6", with([](auto& r) {
             r.max_drawdown_pct = 12;
             r.profit_factor = 1.6;
         }),
         std::nullopt, "risk", 0.9},
        {"report PBO 0.2 DSR 0.5 IS 1.0 OOS 0.6", solid(), wf, "robustness", 0.59},
        {"mean loss 0: R infinite", with([](auto& r) {
             r.avg_loss_pct = 0;
             r.sharpe_ratio = 0;
         }),
         std::nullopt, "robustness", 0.3},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(score(review_backtest(c.result, c.report), c.dimension), c.expected) << c.what;

    // R infinite raises no r_multiple_faible.
    BacktestResult no_loss = solid();
    no_loss.avg_loss_pct = 0;
    no_loss.profit_factor = 1.2;
    // With no mean loss the R-multiple is infinite and cannot fall below 1.5, so the profit factor
    // of 1.2 is the only weakness flagged.
    EXPECT_THAT(flag_names(review_backtest(no_loss)), ElementsAre("profit_factor_faible"));
}

// A report that evaluated no window has no in-sample Sharpe to divide by.
TEST(ExpertReview, ReportWithoutWindowsCountsInSampleSharpeZero) {
    WalkForwardReport wf;
    wf.pbo = 0.2;
    wf.dsr = 0.5;
    wf.avg_oos_sharpe = 0.6;
    const auto r = review_backtest(solid(), wf);
    // Without windows the robustness score is the sum of three parts, 0.62, with nothing taken off
    // for degradation.
    EXPECT_DOUBLE_EQ(score(r, "robustness"), 0.32 + 0.15 + 0.15);
    EXPECT_THAT(flag_names(r), ::testing::Not(::testing::Contains("degradation_oos")));
}

TEST(ExpertReview, FlagsInOrderAndVerdicts) {
    // 1500 trades against a Sharpe of 0.3 trigger overtrading, which needs more than 1000 trades
    // and a Sharpe under 1.0.
    BacktestResult weak = solid(1500);
    weak.sharpe_ratio = 0.3;
    weak.max_drawdown_pct = 45;
    // Expectancy is 0.4 x 1.2 - 0.6 x 1.0 = -0.12 %, and the R-multiple 1.2 / 1.0 = 1.2 falls
    // under 1.5.
    weak.win_rate = 0.4;
    weak.avg_win_pct = 1.2;
    weak.avg_loss_pct = 1.0;
    weak.profit_factor = 0.9;
    // This trade record has no fee or slippage keys, which goes with slippage_non_modelise.
    weak.trades = Json::array({Json{{"action", "BUY"}}});
    WalkForwardReport wf;
    wf.pbo = 0.8;
    wf.avg_oos_sharpe = 0.2;
    WalkForwardWindow w;
    w.in_sample_sharpe = 1.5;
    // One window at in-sample Sharpe 1.5 against an out-of-sample average of 0.2 raises
    // degradation_oos, and PBO 0.8 raises pbo_eleve.
    wf.windows = {w};
    const auto r = review_backtest(weak, wf);
    // The flags come out in this fixed order, not grouped by severity, so the indices used below
    // depend on it.
    EXPECT_THAT(flag_names(r),
                ElementsAre("drawdown_excessif", "sharpe_insuffisant", "expectancy_negative",
                            "pbo_eleve", "degradation_oos", "overtrading", "profit_factor_faible",
                            "r_multiple_faible", "slippage_non_modelise"));
    EXPECT_EQ(r.red_flags[0].description, "max_drawdown=45.0% > max_allowed=30%");
    EXPECT_EQ(r.red_flags[1].description, "sharpe=0.30 < min_sharpe=0.5");
    EXPECT_EQ(r.red_flags[2].description,
              "expectancy=-0.12% < min=0.0%: espece de gain negatif");
    EXPECT_EQ(r.red_flags[5].description,
              "n_trades=1500 > 1000 mais sharpe=0.30 < 1.0: sur-trading probable");
    EXPECT_EQ(r.red_flags[7].description,
              "R-multiple=1.20 < 1.5: les gains moyens ne couvrent pas assez les pertes");
    EXPECT_EQ(r.verdict, Verdict::Abandon);
    EXPECT_EQ(r.recommendations.size(), 9u + 2u);  // + robustness and execution notes

    // With no flag and every dimension passing, the only recommendation is to move on to paper
    // trading.
    EXPECT_EQ(review_backtest(solid()).verdict, Verdict::Deploy);
    EXPECT_EQ(review_backtest(solid()).recommendations,
              std::vector<std::string>{
                  "Strategie solide. Proceder au paper trading pour validation finale."});
    BacktestResult refine = solid();
    refine.profit_factor = 1.4;  // expectancy 0.5 + 0.25... still >= 0.6; risk drops
    refine.max_drawdown_pct = 25;
    refine.sharpe_ratio = 0.9;
    // An R-multiple of 1.3 / 1.0 = 1.3 raises r_multiple_faible, and the profit factor 1.4 raises
    // profit_factor_faible; both are warnings.
    refine.avg_win_pct = 1.3;
    const auto rr = review_backtest(refine);
    EXPECT_EQ(rr.verdict, Verdict::Refine) << rr.rationale;
    // Three passing dimensions and only warnings give Refine, and the rationale names those
    // warnings instead of critical flags.
    EXPECT_THAT(rr.rationale, StartsWith("3/5 dimensions >= 0.6. Warnings: profit_factor_faible, "
                                         "r_multiple_faible. Strategie prometteuse mais "
                                         "necessite des ajustements. Scores: "));
}

// The verdict counts the scores as shown: 0.59996 rounds to 0.6 and passes.
TEST(ExpertReview, VerdictCountsRoundedScores) {
    BacktestResult r = solid(100);
    r.n_trades = 140;  // ratio 1.4 -> (1.4 - 0.5) / 1.5 = 0.6 exactly
    EXPECT_DOUBLE_EQ(score(review_backtest(r), "sample_size"), 0.6);
    // sample_size is the only field changed from solid(), so the verdict depends on that 0.6 being
    // counted as passing.
    EXPECT_EQ(review_backtest(r).verdict, Verdict::Deploy);
}

TEST(ExpertReview, GoldenMarkdown) {
    // The default result is the empty case above, rendered in full so any change of wording, order
    // or layout shows.
    const auto r = review_backtest(BacktestResult{});
    // Each bar has 20 cells with round(score x 20) filled: 0.30 fills 6 and 0.10 fills 2; the mark
    // is a tick only for scores of at least 0.6.
    const std::string expected =
        "# Backtest Expert Review — Verdict: ❌ ABANDON\n"
        "\n"
        "**Rationale:** Seulement 1/5 dimensions >= 0.6. Red flags CRITICAL: trop_peu_de_trades. "
        "Strategie fondamentalement fragile. Scores: sample_size=0.00, expectancy=0.00, "
        "risk=1.00, robustness=0.30, execution=0.10.\n"
        "\n"
        "## Scores 5D\n"
        "\n"
        "| Dimension | Score | Barre |\n"
        "|-----------|-------|-------|\n"
        "| sample_size | ░░░░░░░░░░░░░░░░░░░░ 0.00 | ❌ |\n"
        "| expectancy | ░░░░░░░░░░░░░░░░░░░░ 0.00 | ❌ |\n"
        "| risk | ████████████████████ 1.00 | ✅ |\n"
        "| robustness | ██████░░░░░░░░░░░░░░ 0.30 | ❌ |\n"
        "| execution | ██░░░░░░░░░░░░░░░░░░ 0.10 | ❌ |\n"
        "\n"
        "## Red Flags detectes\n"
        "\n"
        "- 🔴 **[CRITICAL]** trop_peu_de_trades: n_trades=0 < min_trades=100: echantillon "
        "insuffisant\n"
        "\n"
        "## Recommandations\n"
        "\n"
        "1. Elargir la periode de backtest ou le nombre de paires pour augmenter le nombre de "
        "trades et la significativite statistique.\n"
        "2. [CRITIQUE] Echantillon insuffisant: elargir la periode de test.\n"
        "3. [IMPORTANT] Realisme d'execution faible: inclure slippage, fees, et latence dans le "
        "modele de backtest.\n";
    EXPECT_EQ(format_report_markdown(r), expected);
    const std::string clean = format_report_markdown(review_backtest(solid()));
    // Without flags the heading drops "detectes" and a single line states that none were found.
    EXPECT_THAT(clean, HasSubstr("\n## Red Flags\n\nAucun red flag detecte.\n\n## Recommandations"));
    EXPECT_THAT(clean, StartsWith("# Backtest Expert Review — Verdict: ✅ DEPLOY\n"));
}

// Runs the tool's coroutine to completion on a fresh event loop; an exception thrown inside
// reaches the caller, which the strict-reading cases rely on.
Json call_tool(const Json& args) {
    core::EventLoop loop;
    auto t = backtest_review_tool();
    return loop.run(t(args));
}

// The tool accepts this map without trades or metadata, so those two keys are optional while every
// other key is required.
Json result_map() {
    Json r = BacktestResult{}.to_dict();
    r.erase("trades");
    r.erase("metadata");
    return r;
}

TEST(ExpertReviewTool, ReadsRecordsStrictly) {
    // The envelope writes an infinite profit factor as null: it reads back
    // as infinite, as do "inf" and "Infinity".
    for (const Json& pf : {Json(), Json("inf"), Json("Infinity")}) {
        Json result = solid().to_dict();
        result["profit_factor"] = pf;
        const BacktestResult r = backtest_result_from_dict(result);
        EXPECT_TRUE(std::isinf(r.profit_factor)) << pf.dump();
    }
    const Json out = call_tool(Json{{"result", result_map()}});
    // The tool's reply is an envelope whose first content item holds the record as JSON text, with
    // the verdict and severities in lower case.
    const Json record = Json::parse(out["content"][0]["text"].get<std::string>());
    EXPECT_EQ(record["verdict"], "abandon");
    EXPECT_EQ(record["n_red_flags"], 1);
    EXPECT_EQ(record["red_flags"][0],
              (Json{{"name", "trop_peu_de_trades"},
                    {"severity", "critical"},
                    {"description", "n_trades=0 < min_trades=100: echantillon insuffisant"}}));
    EXPECT_THAT(record["markdown"].get<std::string>(), StartsWith("# Backtest Expert Review"));

    WalkForwardReport wf;
    // A report needs at least its own keys and window records, and one default window satisfies
    // that.
    wf.windows.push_back(WalkForwardWindow{});
    const Json with_report = call_tool(Json{{"result", result_map()}, {"wf_report", wf.to_dict()}});
    EXPECT_TRUE(with_report.contains("content"));

    struct Bad {
        const char* what;
        Json args;
        const char* names;
    };
    Json extra = result_map();
    extra["surprise"] = 1;
    Json missing = result_map();
    missing.erase("win_rate");
    Json text_number = result_map();
    text_number["sharpe_ratio"] = "1.2";
    Json wf_extra = wf.to_dict();
    // Strict reading reaches into each window record, not only the top-level keys.
    wf_extra["windows"][0]["extra"] = true;
    Json wf_missing = wf.to_dict();
    wf_missing.erase("pbo");
    const Bad bad[] = {
        {"extra key", Json{{"result", extra}}, "surprise"},
        {"missing key", Json{{"result", missing}}, "win_rate"},
        {"text for a number", Json{{"result", text_number}}, "sharpe_ratio"},
        {"window with an extra key", Json{{"result", result_map()}, {"wf_report", wf_extra}}, "extra"},
        {"report without pbo", Json{{"result", result_map()}, {"wf_report", wf_missing}}, "pbo"},
    };
    // Each bad input must throw std::invalid_argument whose message names the offending key; being
    // accepted is a recorded failure.
    for (const auto& b : bad) {
        try {
            call_tool(b.args);
            ADD_FAILURE() << b.what << ": accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_THAT(e.what(), HasSubstr(b.names)) << b.what;
        }
    }
}

}  // namespace
}  // namespace orvane::backtest
