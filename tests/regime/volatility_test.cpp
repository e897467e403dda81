// Realised volatility against independently computed figures, the EWMA and
// GARCH forecasts (parameters of a simulated series recovered, the fallback
// to EWMA), and the regime-adjusted stop distance.
#include "regime/volatility.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "core/logging.hpp"
#include "regime/regime_fixture.hpp"

namespace orvane::regime {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Returns the exception's message, or "(no failure)" when nothing is thrown, so that an equality
// check that fails prints something readable.
template <class Fn>
std::string failure_of(Fn fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

// Figures from reference_values.py on candles(seed 42, 150 rows), window 20,
// 365 periods.
TEST(RealizedVol, ThreeEstimatorsMatchTheReferences) {
    // The reference figures were computed for exactly these 150 candles, so the seed and the count
    // must stay as they are.
    const auto f = test::seeded_candles(42, 150);
    // `first` is the first index with a value. Close-to-close needs 20 returns, so it starts at
    // index 20. The two range estimators read each candle's high and low and start at 19.
    const struct {
        VolModel model;
        std::size_t first;
        double at_first, at_last;
    } cases[] = {
        {VolModel::CLOSE_TO_CLOSE, 20, 0.10717808757046299, 0.11442566393213752},
        {VolModel::PARKINSON, 19, 0.1575261156606579, 0.14620437648877305},
        {VolModel::GARMAN_KLASS, 19, 0.17203291902629575, 0.15731362652269978},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_string(c.model));
        const auto rv = realized_vol(f, c.model);
        ASSERT_EQ(rv.size(), 150u);
        // The output keeps one value per row, with NaN for every index before the window is
        // filled.
        EXPECT_TRUE(std::isnan(rv[c.first - 1]));
        EXPECT_NEAR(rv[c.first], c.at_first, 1e-12);
        EXPECT_NEAR(rv[149], c.at_last, 1e-12);
    }
    // Annualisation is the square root of the periods per year.
    const auto hourly = realized_vol(f, VolModel::CLOSE_TO_CLOSE, 20, 8760);
    // sqrt(8760 / 365) = sqrt(24) ≈ 4.899 times the daily-annualised figure.
    EXPECT_NEAR(hourly[149], 0.11442566393213752 * std::sqrt(8760.0 / 365.0), 1e-12);
}

TEST(RealizedVol, RefusesShortFramesAndForecastModels) {
    // 19 rows is one short of the window of 20.
    EXPECT_EQ(failure_of([] { realized_vol(test::flat_frame(19), VolModel::PARKINSON); }),
              "DataFrame trop petit (19 lignes). Minimum 20 requises.");
    // EWMA is a forecast model, so realized_vol refuses it.
    EXPECT_EQ(failure_of([] { realized_vol(test::flat_frame(40), VolModel::EWMA); }),
              "Modele inconnu pour volatilite realisee: ewma");
    // A precomputed return column is read instead of the closes.
    auto f = test::flat_frame(40);
    std::vector<double> r(40);
    for (int i = 0; i < 40; ++i)
        r[i] = i % 2 ? 0.01 : -0.01;
    // The closes are flat, so a nonzero result can only come from this column of alternating
    // ±0.01.
    f.columns["LOG_RETURN_1"] = r;
    EXPECT_GT(realized_vol(f)[39], 0.0);
    // With the last argument false, the column is ignored and the flat closes give zero
    // volatility.
    EXPECT_DOUBLE_EQ(realized_vol(f, VolModel::CLOSE_TO_CLOSE, 20, 365, false)[39], 0.0);
}

TEST(ForecastVol, EwmaFromReturnsOrFrame) {
    // reference_values.py: EWMA of the candles' log returns, horizon 1.
    const auto f = test::seeded_candles(42, 150);
    // No returns are given, so they are taken from the frame, with a decay of 0.94 and horizon 1.
    const auto from_frame = forecast_vol(std::nullopt, VolModel::EWMA, 1, 0.94, &f);
    EXPECT_EQ(from_frame.model, VolModel::EWMA);
    EXPECT_DOUBLE_EQ(from_frame.current_vol, 0.005972);
    EXPECT_DOUBLE_EQ(from_frame.forecast_vol, 0.005972);
    EXPECT_DOUBLE_EQ(from_frame.confidence_low, 0.001384);
    EXPECT_DOUBLE_EQ(from_frame.confidence_high, 0.01056);
    EXPECT_EQ(from_frame.to_json().dump(),
              R"({"model":"ewma","horizon":1,"current_vol":0.005972,"forecast_vol":0.005972,)"
              R"("confidence_low":0.001384,"confidence_high":0.01056})");

    // Returns of constant size: a flat variance, so horizon 4 doubles the
    // volatility and the band is empty.
    std::vector<double> r;
    for (int i = 0; i < 40; ++i)
        r.push_back(i % 2 ? 0.01 : -0.01);
    // With a flat variance the horizon scales the volatility by sqrt(4) = 2: 0.01 becomes 0.02.
    const auto h4 = forecast_vol(r, VolModel::EWMA, 4);
    EXPECT_DOUBLE_EQ(h4.current_vol, 0.01);
    EXPECT_DOUBLE_EQ(h4.forecast_vol, 0.02);
    EXPECT_DOUBLE_EQ(h4.confidence_low, 0.02);
    EXPECT_EQ(h4.forecast_horizon, 4);
}

TEST(ForecastVol, RefusesTooFewReturnsAndUnknownModels) {
    // One fewer than the 30 observations required.
    std::vector<double> r29(29, 0.01);
    EXPECT_EQ(failure_of([&] { forecast_vol(r29); }),
              "Au moins 30 observations requises, recu 29.");
    // Undefined values are dropped before counting.
    std::vector<double> holes(31, 0.01);
    // 31 values minus 2 NaN leaves 29, so this fails like the case above.
    holes[3] = kNaN;
    holes[7] = kNaN;
    EXPECT_EQ(failure_of([&] { forecast_vol(holes); }),
              "Au moins 30 observations requises, recu 29.");
    // Exactly 30 observations is enough.
    EXPECT_NO_THROW(forecast_vol(std::vector<double>(30, 0.01)));
    EXPECT_EQ(failure_of([] { forecast_vol(std::vector<double>(30, 0.01), VolModel::PARKINSON); }),
              "Modele inconnu pour prevision: parkinson. Utiliser EWMA ou GARCH.");
    // Without returns and without a frame there is nothing to forecast from. The message mentions
    // the returns.
    EXPECT_THAT(failure_of([] { forecast_vol(std::nullopt); }), ::testing::HasSubstr("returns"));
    // A horizon of 0 is refused.
    EXPECT_THROW(forecast_vol(std::vector<double>(30, 0.01), VolModel::EWMA, 0),
                 std::invalid_argument);
}

// A GARCH(1,1) series in percent: mu 0.02, omega 0.05, alpha 0.10, beta 0.85.
std::vector<double> simulated_garch(int n, std::uint64_t seed) {
    // A fixed seed makes the 5000 draws, and so the fitted parameters, the same on every run.
    std::mt19937_64 engine(seed);
    std::normal_distribution<double> z(0.0, 1.0);
    const double mu = 0.02, omega = 0.05, alpha = 0.10, beta = 0.85;
    // Starts at the unconditional variance, omega / (1 − alpha − beta) = 0.05 / 0.05 = 1.
    double var = omega / (1 - alpha - beta), e = 0;
    std::vector<double> y;
    for (int t = 0; t < n; ++t) {
        // The variance is updated before the shock is drawn. With e starting at 0, the first
        // variance is 0.05 + 0.85·1 = 0.9.
        var = omega + alpha * e * e + beta * var;
        e = std::sqrt(var) * z(engine);
        y.push_back(mu + e);
    }
    return y;
}

TEST(Garch, RecoversTheParametersOfASimulatedSeries) {
    const auto y = simulated_garch(5000, 2024);
    const GarchFit fit = fit_garch(y);
    // Tolerances about twice the estimator's standard errors at n = 5000.
    EXPECT_NEAR(fit.alpha, 0.10, 0.03);
    EXPECT_NEAR(fit.beta, 0.85, 0.05);
    EXPECT_NEAR(fit.omega, 0.05, 0.03);
    EXPECT_NEAR(fit.mu, 0.02, 0.04);
    // The fitted persistence stays below 1, so the variance forecast converges.
    EXPECT_LT(fit.alpha + fit.beta, 1.0);
    ASSERT_EQ(fit.conditional_variance.size(), y.size());

    // Through forecast_vol: returns as fractions, variances back from percent.
    std::vector<double> r;
    for (double v : y)
        r.push_back(v / 100);
    const auto f = forecast_vol(r, VolModel::GARCH, 3);
    EXPECT_EQ(f.model, VolModel::GARCH);
    EXPECT_EQ(f.forecast_horizon, 3);
    // Converts back from percent: sqrt of the last conditional variance, divided by 100.
    EXPECT_NEAR(f.current_vol, std::sqrt(fit.conditional_variance.back()) / 100, 2e-4);
    EXPECT_NEAR(f.forecast_vol, std::sqrt(garch_forecast_variance(fit, 3)) / 100, 2e-4);
    EXPECT_LE(f.confidence_low, f.forecast_vol);
    EXPECT_GE(f.confidence_high, f.forecast_vol);
}

TEST(Garch, ConstantReturnsFallBackToEwmaWithAWarning) {
    core::LogCapture logs;
    const std::vector<double> flat(100, 0.001);
    // fit_garch alone throws on constant returns. forecast_vol catches this and falls back.
    EXPECT_THROW(fit_garch(std::vector<double>(100, 0.1)), GarchFitError);
    const auto f = forecast_vol(flat, VolModel::GARCH);
    EXPECT_EQ(f.model, VolModel::EWMA);
    // Constant returns of 0.001 give an EWMA volatility of exactly 0.001.
    EXPECT_DOUBLE_EQ(f.current_vol, 0.001);
    EXPECT_TRUE(logs.contains("GARCH indisponible", "xlm.regime"));
    EXPECT_TRUE(logs.contains("fallback EWMA"));
}

TEST(AtrDynamicStop, MultiplierFollowsTheRegime) {
    auto f = test::flat_frame(30);
    // A precomputed ATR column of 0.002 on every row is read instead of the flat candles.
    f.columns["ATRr_14"] = std::vector<double>(30, 0.002);
    const struct {
        const char* regime;
        double stop;
    } cases[] = {{"trend_up", 0.0032},
                 {"trend_down", 0.0032},
                 {"range", 0.004},
                 {"high_vol", 0.006},
                 {"autre", 0.004}};
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(atr_dynamic_stop(f, c.regime), c.stop) << c.regime;
    // With a multiplier of 1.0, high_vol gives 0.002 × 1.0 × 1.5 = 0.003.
    EXPECT_DOUBLE_EQ(atr_dynamic_stop(f, Regime::HIGH_VOL, 1.0), 0.003);
    // Computed from the flat candles instead: no range, no stop.
    EXPECT_DOUBLE_EQ(atr_dynamic_stop(f, "range", 2.0, 14, false), 0.0);
    // An empty frame gives a zero stop and no failure.
    EXPECT_DOUBLE_EQ(atr_dynamic_stop(CandleFrame{}, "range"), 0.0);
    // The candle ATR, 8 decimals.
    const auto candles = test::seeded_candles(42, 150);
    EXPECT_DOUBLE_EQ(atr_dynamic_stop(candles, "range"), 2.61990450);
}

}  // namespace
}  // namespace orvane::regime
