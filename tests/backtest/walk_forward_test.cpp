// Walk-forward blocks with purge and embargo, the call order a stateful
// strategy relies on, the Sharpe and drawdown helpers, the reference strategy,
// and DSR / PBO against reference_values.json (worked examples computed
// independently in plain Python, with their published figures).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/numbers.hpp"
#include "backtest/walk_forward.hpp"
#include "core/json.hpp"
#include "core/numbers.hpp"
#include "support/child_process.hpp"

namespace orvane::backtest {
namespace {

using ::testing::HasSubstr;

// Spacing and first timestamp of the synthetic history. Bar i of a time-indexed history sits at
// kStartMs + i * kHourMs, so bar 100 falls four days and four hours after the first bar.
constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kStartMs = 1'767'225'600'000;  // 2026-01-01 00:00 UTC

// Builds n bars whose close follows 100 + 10 sin(i / 15), so prices swing between 90 and 110 and
// give the strategy something to trade. High and low sit 0.2% above and below the close. With
// time_indexed false, each index is just the bar number, which is what the untimed report strings
// print.
PriceHistory history(std::size_t n, bool time_indexed = true) {
    PriceHistory h;
    h.time_indexed = time_indexed;
    for (std::size_t i = 0; i < n; ++i) {
        const double c = 100 + 10 * std::sin(static_cast<double>(i) / 15.0);
        h.push_back(time_indexed ? kStartMs + static_cast<std::int64_t>(i) * kHourMs
                                 : static_cast<std::int64_t>(i),
                    c, c * 1.002, c * 0.998, c, 1000);
    }
    return h;
}

// Reads reference_values.json from the directory that holds this source file.
Json reference_data() {
    // __FILE__ may be relative to the build directory, while ctest runs the
    // tests from another one: anchor it at the build directory (<build>/bin/..).
    std::filesystem::path here(__FILE__);
    if (here.is_relative()) here = test::program_path("orvane").parent_path().parent_path() / here;
    const auto path = here.parent_path() / "reference_values.json";
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return Json::parse(ss.str());
}

// Records every call: which bars it saw, in order.
struct Spy {
    // For one strategy call, holds the first and last index value of the slice it received and its
    // bar count. That is enough to check where each slice starts, where it ends and how long it
    // is.
    struct Call {
        std::int64_t first, last;
        std::size_t size;
    };
    std::vector<Call> calls;
    // Sharpe reported by every test call. Training calls report one more, so in-sample always
    // beats out-of-sample by exactly 1.
    double sharpe = 0;
    // The lambda captures this, so the Spy must outlive every walk_forward call that uses it. Each
    // call appends before it picks its Sharpe, so calls.size() is 1 on the first call, which is a
    // training call; odd sizes therefore mark training calls.
    StrategyFn fn() {
        return [this](const PriceHistory& s) {
            calls.push_back({s.index.front(), s.index.back(), s.size()});
            BacktestResult r;
            // In-sample calls are the even ones: better in than out.
            r.sharpe_ratio = calls.size() % 2 ? sharpe + 1 : sharpe;
            // A fixed return with three decimals, so the report's rounding can be checked: 1.234
            // comes back as 1.23.
            r.total_return_pct = 1.234;
            return r;
        };
    }
};

// The expected sizes trace as follows. The block is P = bars / splits and the training length is L
// = P * train_pct, with a purge and an embargo of one bar per hundred bars of the block. With 10
// splits: P=100, L=60, so train is 60-1=59 and test is 100-60-1=39. With 3 splits: P=333, L=199,
// so train is 199-3=196 and test is 333-199-3=131. With 1 split: 600-10=590 and 1000-600-10=390.
TEST(WalkForward, BlocksPurgeAndEmbargoAsReportedAndFailuresAsWorded) {
    struct Case {
        std::size_t bars;
        long long splits;
        double train_pct;
        long long train_size, test_size, windows;
    };
    for (const Case c : {Case{1000, 10, 0.6, 59, 39, 10}, Case{1000, 3, 0.6, 196, 131, 3},
                         Case{1000, 1, 0.6, 590, 390, 1}}) {
        const auto run = walk_forward([](const PriceHistory& s) { return reference_strategy(s); },
                                      history(c.bars), {.n_splits = c.splits, .train_pct = c.train_pct});
        EXPECT_EQ(run.report.train_size, c.train_size) << c.splits;
        EXPECT_EQ(run.report.test_size, c.test_size) << c.splits;
        EXPECT_EQ(run.report.n_splits, c.windows);
        EXPECT_EQ(run.out_of_sample.size(), static_cast<std::size_t>(c.windows));
    }
    // 39-bar test slices are too short for the reference strategy: every
    // out-of-sample Sharpe is 0, and each result says why.
    const auto short_tests = walk_forward(
        [](const PriceHistory& s) { return reference_strategy(s); }, history(1000));
    // The reference strategy needs 50 bars, and each 39-bar test slice falls short of that.
    for (const auto& w : short_tests.report.windows) EXPECT_EQ(w.out_of_sample_sharpe, 0.0);
    EXPECT_EQ(short_tests.out_of_sample[0].metadata["warning"], "moins de 50 bougies");
    // The average of ten zero Sharpes.
    EXPECT_EQ(short_tests.report.avg_oos_sharpe, 0.0);

    struct Failure {
        std::size_t bars;
        WalkForwardOptions options;
        std::string message;
    };
    // In the 200-bar case with 20 splits, blocks are 10 bars and training takes 6, so the test
    // window before the embargo is 4 bars, the figure the message reports.
    const std::vector<Failure> failures = {
        {49, {}, "Besoin d'au moins 50 bougies, recu 49"},
        {200, {.n_splits = 20},
         "Fenetre de test trop petite (4 bougies). Reduire n_splits ou augmenter train_pct."},
        // Training slices of 29 bars (30 - purge 1): every block skipped.
        {1000, {.n_splits = 10, .train_pct = 0.3}, "Aucune fenetre valide n'a pu etre creee."},
        // An embargo that eats the whole test slice.
        {1000, {.n_splits = 10, .embargo_pct = 0.5}, "Aucune fenetre valide n'a pu etre creee."},
    };
    // Each case must throw WalkForwardError with the exact wording, and the spy must have recorded
    // no call. The checks therefore have to run before any slice reaches the strategy.
    for (const auto& f : failures) {
        Spy spy;
        try {
            walk_forward(spy.fn(), history(f.bars), f.options);
            ADD_FAILURE() << "no failure for " << f.message;
        } catch (const WalkForwardError& e) {
            EXPECT_EQ(std::string(e.what()), f.message);
        }
        EXPECT_TRUE(spy.calls.empty()) << "a skipped block called the strategy";
    }
}

// Each bad value must throw std::invalid_argument naming the parameter, and the spy must stay
// untouched. The NaN case matters because every comparison with NaN is false, so a plain range
// check would let it through.
TEST(WalkForward, ParametersAreRefusedBeforeAnyArithmetic) {
    const std::vector<std::pair<WalkForwardOptions, std::string>> bad = {
        {{.n_splits = 0}, "n_splits"},          {{.n_splits = -3}, "n_splits"},
        {{.train_pct = 0}, "train_pct"},        {{.train_pct = 1}, "train_pct"},
        {{.train_pct = std::nan("")}, "train_pct"}, {{.embargo_pct = -0.1}, "embargo_pct"},
        {{.purge_pct = 1}, "purge_pct"},        {{.sharpe_periods_per_year = 0}, "sharpe_periods_per_year"},
    };
    for (const auto& [options, name] : bad) {
        Spy spy;
        try {
            walk_forward(spy.fn(), history(1000), options);
            ADD_FAILURE() << name;
        } catch (const std::invalid_argument& e) {
            EXPECT_THAT(e.what(), HasSubstr("Parametre " + name + " invalide")) << e.what();
        }
        EXPECT_TRUE(spy.calls.empty());
    }
}

TEST(WalkForward, SpyStrategySeesPurgedTrainThenEmbargoedTestInOrder) {
    // Runs once with timestamps and once with bare bar numbers, because the report prints the two
    // index kinds differently.
    for (const bool timed : {true, false}) {
        Spy spy;
        const auto run = walk_forward(spy.fn(), history(1000, timed));
        // Ten windows of one training call followed by one test call give 20 calls, in strict
        // alternation.
        ASSERT_EQ(spy.calls.size(), 20u);
        for (std::size_t k = 0; k < 10; ++k) {
            const auto& train = spy.calls[2 * k];
            const auto& test = spy.calls[2 * k + 1];
            // With a purge of 1 and an embargo of 1, training covers bars block..block+58 and
            // testing covers block+61..block+99. Bars block+59 and block+60 are seen by neither
            // call.
            const std::int64_t block = static_cast<std::int64_t>(k) * 100;
            // Training [kP, kP + L - G), test [kP + L + E, kP + P).
            const auto at = [&](std::int64_t bar) { return timed ? kStartMs + bar * kHourMs : bar; };
            EXPECT_EQ(train.first, at(block));
            EXPECT_EQ(train.last, at(block + 58));
            EXPECT_EQ(train.size, 59u);
            EXPECT_EQ(test.first, at(block + 61));
            EXPECT_EQ(test.last, at(block + 99));
            EXPECT_EQ(test.size, 39u);
        }
        // Window 1 starts at bar 100. When timed, its fields are 100, 158, 161 and 199 hours after
        // kStartMs.
        const Json w = run.report.to_dict()["windows"][1];
        if (timed) {
            EXPECT_EQ(w["train_start"], "2026-01-05 04:00:00+00:00");
            EXPECT_EQ(w["train_end"], "2026-01-07 14:00:00+00:00");
            EXPECT_EQ(w["test_start"], "2026-01-07 17:00:00+00:00");
            EXPECT_EQ(w["test_end"], "2026-01-09 07:00:00+00:00");
        } else {
            EXPECT_EQ(w["train_start"], "100");
            EXPECT_EQ(w["train_end"], "158");
            EXPECT_EQ(w["test_start"], "161");
            EXPECT_EQ(w["test_end"], "199");
        }
        // The spy's 1.234 return, rounded to two decimals.
        EXPECT_EQ(w["oos_return_pct"], 1.23);
    }
}

// The keys of the report and of each window must come out in a fixed order, so to_dict has to keep
// insertion order.
TEST(WalkForward, ReportKeysOrderAndRationale) {
    Spy spy;
    spy.sharpe = 1.0;  // in-sample 2.0, out-of-sample 1.0 in every window
    const auto run = walk_forward(spy.fn(), history(1000));
    const Json d = run.report.to_dict();
    std::vector<std::string> keys;
    for (const auto& [k, v] : d.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"n_splits", "train_size", "test_size", "windows",
                                              "avg_oos_sharpe", "avg_oos_return_pct", "dsr", "pbo",
                                              "overfit_warning", "rationale"}));
    std::vector<std::string> wkeys;
    for (const auto& [k, v] : d["windows"][0].items()) wkeys.push_back(k);
    EXPECT_EQ(wkeys, (std::vector<std::string>{"train_start", "train_end", "test_start", "test_end",
                                               "in_sample_sharpe", "out_of_sample_sharpe",
                                               "oos_return_pct"}));
    // The mean of ten out-of-sample Sharpes of 1.0.
    EXPECT_EQ(d["avg_oos_sharpe"], 1.0);
    EXPECT_EQ(d["avg_oos_return_pct"], 1.23);
    // Identical pairs: the best in-sample pair sits on the median.
    EXPECT_EQ(d["pbo"], 0.0);
    // No warning here: out-of-sample 1.0 is at least half of in-sample 2.0, and the PBO is 0.
    EXPECT_FALSE(d["overfit_warning"]);
    // The DSR part is formatted from the report's own value with four decimals, so this check
    // holds whatever that value is.
    EXPECT_EQ(d["rationale"],
              "Pas de signe d'overfitting detecte. Sharpe IS moyen=2.00, OOS moyen=1.00, "
              "PBO=0.00, DSR=" + core::fixed(run.report.dsr, 4) + ".");

    spy = Spy{};
    // Out-of-sample 0.5 is below half of 1.5, which is 0.75.
    spy.sharpe = 0.5;  // in-sample 1.5: out-of-sample below half of it
    const Json degraded = walk_forward(spy.fn(), history(1000)).report.to_dict();
    // The degradation rule raises the warning on its own even with PBO 0, and the rationale then
    // names that case.
    EXPECT_TRUE(degraded["overfit_warning"]);
    EXPECT_EQ(degraded["rationale"],
              "Sharpe OOS (0.50) < 50% du Sharpe IS (1.50). Degradation OOS significative malgre "
              "PBO=0.00.");
}

// The median out-of-sample Sharpe is annualised, T counts bars: it is
// deflated per period (sqrt(8760) by default, sqrt(252) for per-trade
// Sharpes).
TEST(WalkForward, DeflatesTheMedianPerPeriod) {
    // Every out-of-sample Sharpe is 1.0, so the median is 1.0. The expected DSR divides it by
    // sqrt(8760) and uses 10 trials (one per window), skew 0, kurtosis 3 and 40 samples, rounded
    // to four places.
    Spy spy;
    spy.sharpe = 1.0;
    const auto hourly = walk_forward(spy.fn(), history(1000));
    EXPECT_EQ(hourly.report.dsr,
              core::py_round(deflated_sharpe(1.0 / std::sqrt(8760.0), 10, 0, 3, 40), 4));
    // A per-bar Sharpe of about 0.0107 over 40 samples cannot beat the expected best of ten
    // trials, so the probability stays under one half.
    EXPECT_LT(hourly.report.dsr, 0.5);
    spy = Spy{};
    spy.sharpe = 1.0;
    const auto daily = walk_forward(spy.fn(), history(1000),
                                    {.sharpe_periods_per_year = kTradingDaysPerYear});
    EXPECT_EQ(daily.report.dsr,
              core::py_round(deflated_sharpe(1.0 / std::sqrt(252.0), 10, 0, 3, 40), 4));
}

// Empty, single-point and two-point curves give a Sharpe of 0, since a sample deviation needs at
// least two returns. Constant returns give 10 when rising and 0 when falling.
TEST(Statistics, SharpeAndDrawdownOfEquityCurves) {
    struct Case {
        std::vector<double> equity;
        double sharpe, drawdown;
    };
    const std::vector<Case> cases = {
        {{}, 0, 0},
        {{100}, 0, 0},
        {{100, 110}, 0, 0},            // one return only
        {{100, 100, 100, 100}, 0, 0},  // flat
        {{1, 2, 4}, 10, 0},            // no spread, rising
        {{4, 2, 1}, 0, 75},            // no spread, falling
        {{100, 120, 90, 130}, std::nan(""), 25},
    };
    for (const auto& c : cases) {
        // The last case's Sharpe is not a round figure, so it is checked separately below.
        if (!std::isnan(c.sharpe)) {
            EXPECT_EQ(sharpe_ratio(c.equity), c.sharpe);
        }
        // Drawdown is the largest peak-to-trough fall in percent: 4 down to 1 is 75, and 120 down
        // to 90 is 25.
        EXPECT_DOUBLE_EQ(max_drawdown_pct(c.equity), c.drawdown);
    }
    // 0.2, -0.25, 0.4444: mean over sample deviation, times sqrt(8760).
    const std::vector<double> r = {0.2, -0.25, 130.0 / 90 - 1};
    // The deviation divides by n - 1 = 2, which makes it the sample deviation.
    const double mu = (r[0] + r[1] + r[2]) / 3;
    const double s = std::sqrt(((r[0] - mu) * (r[0] - mu) + (r[1] - mu) * (r[1] - mu) +
                                (r[2] - mu) * (r[2] - mu)) / 2);
    EXPECT_NEAR(sharpe_ratio({100, 120, 90, 130}), mu / s * std::sqrt(8760.0), 1e-9);
}

// Each intermediate figure is checked twice: against the published figure within its printed
// precision, and against the independently computed one to 1e-12.
TEST(Statistics, DeflatedSharpeAgainstThePapersWorkedExample) {
    const Json ref = reference_data();
    const Json& p = ref["dsr_paper_example"];
    const double sr = p["sharpe_per_period"], scale = p["trial_sharpe_std"];
    const long long n = p["n_trials"], t = p["n_samples"];
    const double skew = p["skew"], kurt = p["kurtosis"], tol = p["published_precision"];

    // The expected maximum Sharpe among n trials whose Sharpes spread with deviation scale.
    const double sr0 = expected_max_sharpe(n, scale);
    EXPECT_NEAR(sr0, p["published_expected_max_sharpe"].get<double>(), tol);
    EXPECT_NEAR(sr0, p["expected_max_sharpe"].get<double>(), 1e-12);
    const double dsr = probabilistic_sharpe(sr, sr0, skew, kurt, t);
    EXPECT_NEAR(dsr, p["published_dsr"].get<double>(), tol);
    EXPECT_NEAR(dsr, p["dsr"].get<double>(), 1e-12);

    // deflated_sharpe is exactly the composition, scaled by the estimator's
    // own deviation.
    for (const auto& [x, trials, g3, g4, samples] :
         std::vector<std::tuple<double, long long, double, double, long long>>{
             {sr, 100, -3, 10, 1250}, {0.3, 10, 0, 3, 40}, {-0.1, 5, 0.5, 4, 100}}) {
        // deflated_sharpe must equal the probabilistic Sharpe against the expected best of the
        // trials, using the estimator's own deviation as the spread. EXPECT_EQ demands
        // bit-equality, so the two must do the same arithmetic in the same order.
        const double sigma = sharpe_std(x, g3, g4, samples);
        EXPECT_EQ(deflated_sharpe(x, trials, g3, g4, samples),
                  probabilistic_sharpe(x, expected_max_sharpe(trials, sigma), g3, g4, samples));
    }

    // The single-trial case from the reference file, compared exactly.
    const Json& one = ref["dsr_one_trial"];
    EXPECT_EQ(deflated_sharpe(one["sharpe"].get<double>(), one["n_trials"].get<long long>(), 0, 3,
                              one["n_samples"].get<long long>()),
              one["dsr"].get<double>());
    EXPECT_EQ(deflated_sharpe(0, 0), 0.5);  // no trials count as one
    // With a single sample, the answer must be exactly 0.
    EXPECT_EQ(deflated_sharpe(1.5, 10, 0, 3, 1), 0.0);

    // The same strategy, given once as an annualised Sharpe and once per bar, scores about 0.9997
    // against 0.0657. Units decide the verdict, which is why walk_forward deflates per period.
    const Json& u = ref["dsr_units"];
    const long long trials = u["n_trials"], samples = u["n_samples"];
    EXPECT_NEAR(deflated_sharpe(u["annualised_sharpe"].get<double>(), trials, 0, 3, samples),
                u["dsr_annualised"].get<double>(), 1e-12);
    EXPECT_NEAR(deflated_sharpe(u["per_bar_sharpe"].get<double>(), trials, 0, 3, samples),
                u["dsr_per_bar"].get<double>(), 1e-12);
    EXPECT_NEAR(u["dsr_annualised"].get<double>(), 0.9997, 5e-5);
    EXPECT_NEAR(u["dsr_per_bar"].get<double>(), 0.0657, 5e-5);
}

// A radicand <= 0 (large Sharpe, strong skew) takes the zero-deviation
// answer instead of a NaN.
TEST(Statistics, DeflatedSharpeWithoutDeviationIsDecidedBySign) {
    EXPECT_EQ(deflated_sharpe(3.0, 10, 2.0, 3.0, 100), 1.0);   // 1 - 6 + 4.5 < 0
    // Mirror case: a Sharpe of -3 with skew -2 gives the same radicand of -0.5, and the negative
    // Sharpe is decided as 0.
    EXPECT_EQ(deflated_sharpe(-3.0, 10, -2.0, 3.0, 100), 0.0);
    // sharpe_std itself returns NaN here; only the Sharpe probabilities fall back to the sign
    // rule.
    EXPECT_TRUE(std::isnan(sharpe_std(3.0, 2.0, 3.0, 100)));
    // With no deviation and 3.0 above the 0.5 benchmark, the probability is 1.
    EXPECT_EQ(probabilistic_sharpe(3.0, 0.5, 2.0, 3.0, 100), 1.0);
}

TEST(Statistics, ProbabilityOfBacktestOverfittingAgainstExactFigures) {
    const Json ref = reference_data();
    const double tolerance = ref["pbo_bootstrap_tolerance"];
    for (const auto& row : ref["pbo"]) {
        const auto is = row["is"].get<std::vector<double>>();
        const auto oos = row["oos"].get<std::vector<double>>();
        const double pbo = probability_backtest_overfit(is, oos);
        const double expected = row["pbo"];
        // Rows expecting 0, or carrying a rule, give the same figure whatever the bootstrap draws,
        // so they are compared exactly. The other rows only have to fall within the bootstrap
        // tolerance.
        if (expected == 0.0 || row.contains("rule"))
            EXPECT_EQ(pbo, expected) << row["name"];  // exact whatever the draws
        else
            EXPECT_NEAR(pbo, expected, tolerance) << row["name"];
        // A second call on the same input must give the identical figure, so the draws cannot vary
        // from run to run.
        EXPECT_EQ(probability_backtest_overfit(is, oos), pbo) << "seeded: one input, one result";
    }
}

TEST(ReferenceStrategy, ShortSlicesAndTradesOnAPriceSwing) {
    // 49 bars is one short of the 50-bar minimum: no trades, equity flat at 100 on each bar, a
    // warning, and a Sharpe of 0.
    const BacktestResult empty = reference_strategy(history(49));
    EXPECT_EQ(empty.n_trades, 0);
    EXPECT_EQ(empty.equity_curve, std::vector<double>(49, 100.0));
    EXPECT_EQ(empty.metadata, Json({{"warning", "moins de 50 bougies"}}));
    EXPECT_EQ(empty.to_dict()["sharpe_ratio"], 0.0);

    // A fall, a sharp rebound, a plateau and a crash: the strategy buys the
    // rebound and leaves on the crash.
    PriceHistory h;
    std::vector<double> closes;
    // 80 bars fall from 100 to 60.5, 20 rise by 3 to 120.5, 20 creep up to 122.5, and 20 crash by
    // 4 to 42.5, for 140 bars in all.
    for (int i = 0; i < 80; ++i) closes.push_back(100 - 0.5 * i);
    for (int i = 0; i < 20; ++i) closes.push_back(closes.back() + 3.0);
    for (int i = 0; i < 20; ++i) closes.push_back(closes.back() + 0.1);
    for (int i = 0; i < 20; ++i) closes.push_back(closes.back() - 4.0);
    for (std::size_t i = 0; i < closes.size(); ++i)
        h.push_back(static_cast<std::int64_t>(i), closes[i], closes[i] * 1.003, closes[i] * 0.997,
                    closes[i], 1000);
    const BacktestResult r = reference_strategy(h);
    ASSERT_GE(r.n_trades, 2) << r.to_dict().dump();
    EXPECT_EQ(r.n_trades, static_cast<long long>(r.trades.size()));
    // The equity curve starts after the first 50 bars: 140 - 50 = 90 points.
    EXPECT_EQ(r.equity_curve.size(), closes.size() - 50);
    EXPECT_EQ(r.trades[0]["action"], "BUY");
    // A BUY fills at its bar's close plus 0.2%.
    EXPECT_DOUBLE_EQ(r.trades[0]["price"].get<double>(),
                     closes[r.trades[0]["index"].get<std::size_t>()] * 1.002);
    // Each SELL must name one of three exit types, and its pnl_pct must be the percentage move
    // from entry price to exit price, rounded to two places.
    for (const auto& t : r.trades) {
        if (t["action"] != "SELL") continue;
        EXPECT_THAT((std::vector<std::string>{"stop_loss", "signal", "close_forced"}),
                    ::testing::Contains(t["type"].get<std::string>()));
        const double entry = t["entry_price"], price = t["price"];
        EXPECT_EQ(t["pnl_pct"], core::py_round((price - entry) / entry * 100, 2));
    }
    std::vector<std::string> keys;
    const Json dict = r.to_dict();  // items() does not keep a temporary alive
    for (const auto& [k, v] : dict.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"n_trades", "total_return_pct", "sharpe_ratio",
                                              "max_drawdown_pct", "win_rate", "avg_win_pct",
                                              "avg_loss_pct", "profit_factor", "equity_curve",
                                              "trades", "metadata"}));
    // Equity starts at 100, so the total return in percent is the last equity value minus 100,
    // rounded to two places.
    EXPECT_EQ(r.total_return_pct, core::py_round(r.equity_curve.back() - 100, 2));
}

}  // namespace
}  // namespace orvane::backtest
