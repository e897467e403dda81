// The regime ladder as a table of indicator readings, the indicators against
// figures computed independently (reference_values.py), and the frame rules:
// minimum size, precomputed columns under either name, the flat series.
#include "regime/detector.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "regime/regime_fixture.hpp"

namespace orvane::regime {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
// Used for undefined readings and undefined column cells.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The rationales show the default thresholds: ATR percentile 75, ADX 20 for high volatility and 25
// for trend and range.
TEST(RegimeLadder, DecidesFromTheFourReadingsAlone) {
    struct Case {
        double pct, adx, slope, hurst;
        Regime regime;
        double confidence;
        const char* rationale;
    };
    // The expected confidences fit a trend at 0.5 + (ADX − 25)/40 (ADX 35 gives 0.75; ADX 65 gives
    // 1.5, held at 0.95) and a range at 0.4 + (25 − ADX)/40 (ADX 22 gives 0.475).
    const Case cases[] = {
        // High volatility needs ADX below the range threshold.
        {90, 15, 0.001, 0.5, Regime::HIGH_VOL, 0.8,
         "ATR percentile 90 > 75 + ADX 15.0 < 20 \u2192 HIGH_VOL"},
        {90, 22, 0.001, 0.5, Regime::RANGE, 0.475,
         "ADX 22.0 < 25 (ou direction indeterminee) \u2192 RANGE"},
        {50, 35, 0.001, 0.5, Regime::TREND_UP, 0.75,
         "ADX 35.0 > 25 + EMA slope positive (0.1000%) \u2192 TREND_UP"},
        {50, 65, 0.001, 0.5, Regime::TREND_UP, 0.95,
         "ADX 65.0 > 25 + EMA slope positive (0.1000%) \u2192 TREND_UP"},
        {50, 35, -0.002, 0.5, Regime::TREND_DOWN, 0.75,
         "ADX 35.0 > 25 + EMA slope negative (-0.2000%) \u2192 TREND_DOWN"},
        // A strong trend with a flat EMA is a range (0.15 raised to the floor).
        {50, 35, 0.0, 0.5, Regime::RANGE, 0.3,
         "ADX 35.0 < 25 (ou direction indeterminee) \u2192 RANGE"},
        // Hurst override of a range.
        {50, 10, 0.001, 0.7, Regime::TREND_UP, 0.775,
         "ADX 10.0 < 25 (ou direction indeterminee) \u2192 RANGE; Hurst 0.700>0.6 confirme "
         "persistance \u2192 TREND_UP"},
        {50, 24, -0.001, 0.65, Regime::TREND_DOWN, 0.6,
         "ADX 24.0 < 25 (ou direction indeterminee) \u2192 RANGE; Hurst 0.650>0.6 confirme "
         "persistance \u2192 TREND_DOWN"},
        {50, 10, 0.0, 0.7, Regime::RANGE, 0.775,
         "ADX 10.0 < 25 (ou direction indeterminee) \u2192 RANGE"},
        {50, 35, 0.001, 0.7, Regime::TREND_UP, 0.75,
         "ADX 35.0 > 25 + EMA slope positive (0.1000%) \u2192 TREND_UP"},
        // Mean reversion raises the confidence, except in high volatility.
        {50, 24, 0.001, 0.3, Regime::RANGE, 0.55,
         "ADX 24.0 < 25 (ou direction indeterminee) \u2192 RANGE; Hurst 0.300<0.4 suggere "
         "mean-reversion"},
        {90, 15, 0.0, 0.3, Regime::HIGH_VOL, 0.8,
         "ATR percentile 90 > 75 + ADX 15.0 < 20 \u2192 HIGH_VOL"},
        // Range confidence capped at 0.9 (0.4 + 25/40 = 1.025).
        {0, 0, 0, 0.5, Regime::RANGE, 0.9, "ADX 0.0 < 25 (ou direction indeterminee) \u2192 RANGE"},
    };
    // The rationale text names the failing row in the trace.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rationale);
        const auto s = decide_regime(c.pct, c.adx, c.slope, c.hurst);
        EXPECT_EQ(s.regime, c.regime);
        EXPECT_DOUBLE_EQ(s.confidence, c.confidence);
        EXPECT_EQ(s.rationale, c.rationale);
    }
}

// With custom thresholds, the rationale quotes them (80, 15, 30) instead of the defaults, which
// shows they are read from the argument.
TEST(RegimeLadder, ThresholdsComeFromTheParametersAndUndefinedReadingsFail) {
    const RegimeThresholds t{
        .adx_threshold_trend = 30, .adx_threshold_range = 15, .vol_high_percentile = 80};
    auto s = decide_regime(90, 10, 0.001, 0.5, t);
    EXPECT_EQ(s.regime, Regime::HIGH_VOL);
    EXPECT_DOUBLE_EQ(s.confidence, 0.7);
    EXPECT_EQ(s.rationale, "ATR percentile 90 > 80 + ADX 10.0 < 15 \u2192 HIGH_VOL");
    s = decide_regime(50, 28, 0.001, 0.5, t);
    EXPECT_EQ(s.rationale, "ADX 28.0 < 30 (ou direction indeterminee) \u2192 RANGE");

    // Rounding of the snapshot's figures.
    s = decide_regime(56.999999, 59.328401, -0.00127251, 0.83371917);
    // The percentile is rounded to a whole number, ADX to 2 places, the slope to 6 and Hurst to 4;
    // the slope is kept as a fraction, while the rationale shows it times 100.
    EXPECT_DOUBLE_EQ(s.atr_percentile, 57.0);
    EXPECT_DOUBLE_EQ(s.adx, 59.33);
    EXPECT_DOUBLE_EQ(s.ema_slope_pct, -0.001273);
    EXPECT_DOUBLE_EQ(s.hurst, 0.8337);

    // Each of the four inputs is checked: NaN or infinity in any position throws.
    for (double bad : {kNaN, std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(decide_regime(bad, 10, 0, 0.5), std::invalid_argument);
        EXPECT_THROW(decide_regime(50, bad, 0, 0.5), std::invalid_argument);
        EXPECT_THROW(decide_regime(50, 10, bad, 0.5), std::invalid_argument);
        EXPECT_THROW(decide_regime(50, 10, 0, bad), std::invalid_argument);
    }
}

// The message quotes the row count it refused, so both the limit and the figure are checked.
TEST(RegimeClassify, NeedsAHundredRowsAndReadsAFlatSeriesAsRange) {
    try {
        classify(test::flat_frame(99));
        FAIL() << "99 rows classified";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "DataFrame trop petit (99 lignes). Minimum 100 lignes requises.");
    }
    // At exactly 100 rows a flat series gives zero readings and Hurst 0.5, so it lands on the
    // capped range confidence of 0.9.
    const auto s = classify(test::flat_frame(100));
    EXPECT_EQ(s.regime, Regime::RANGE);
    EXPECT_DOUBLE_EQ(s.confidence, 0.9);
    EXPECT_DOUBLE_EQ(s.atr_percentile, 0.0);
    EXPECT_DOUBLE_EQ(s.adx, 0.0);
    EXPECT_DOUBLE_EQ(s.ema_slope_pct, 0.0);
    EXPECT_DOUBLE_EQ(s.hurst, 0.5);

    // A column that does not line up with the rows is refused, not read.
    auto misaligned = test::flat_frame(120);
    // One value short of the 120 rows.
    misaligned.columns["ADX_14"] = std::vector<double>(119, 30.0);
    EXPECT_THROW(classify(misaligned), std::invalid_argument);
}

// Figures from reference_values.py on candles(seed 42, 150 rows).
TEST(RegimeIndicators, MatchTheIndependentlyComputedReferences) {
    // Tolerances are 1e-12 for ATR and tighter for the slope, so any change in formula or
    // averaging shows up.
    const auto f = test::seeded_candles(42, 150);
    const auto atr = compute_atr(f);
    const struct {
        std::size_t i;
        double v;
    } atr_ref[] = {{0, 1.1784126916691946},
                   {1, 1.2281824407044495},
                   {13, 1.2236405178137317},
                   {60, 1.4919594309316166},
                   {149, 1.309952250587793}};
    for (const auto& r : atr_ref)
        EXPECT_NEAR(atr[r.i], r.v, 1e-12) << "atr " << r.i;

    const auto adx = compute_adx(f);
    // ADX is undefined on the first row.
    EXPECT_TRUE(std::isnan(adx[0]));  // no directional move yet: 0/0
    EXPECT_NEAR(adx[30], 34.08518705851151, 1e-9);
    EXPECT_NEAR(adx[149], 59.32840153410303, 1e-9);
    EXPECT_NEAR(adx_value(f), 59.32840153410303, 1e-9);
    EXPECT_NEAR(ema_slope(f), -0.001272514206184962, 1e-15);
    EXPECT_NEAR(atr_percentile(f), 57.0, 1e-9);
    // Hurst reads 1.0 here, yet the class comes from ADX 59.3 above 25 with a negative slope; the
    // Hurst rule only acts on ranges.
    EXPECT_DOUBLE_EQ(hurst_exponent(f.close), 1.0);

    const auto s = classify(f);
    EXPECT_EQ(s.regime, Regime::TREND_DOWN);
    // The ADX of 59.3 puts the trend confidence past its 0.95 ceiling.
    EXPECT_DOUBLE_EQ(s.confidence, 0.95);
    EXPECT_DOUBLE_EQ(s.adx, 59.33);
    EXPECT_DOUBLE_EQ(s.ema_slope_pct, -0.001273);
    EXPECT_EQ(s.rationale, "ADX 59.3 > 25 + EMA slope negative (-0.1273%) \u2192 TREND_DOWN");
}

// A series under 50 values gives the neutral 0.5, as does a constant series whose chunks have no
// deviation.
TEST(RegimeHurst, RescaledRangeOfTheSeriesItself) {
    // Fewer than 50 values: no reading.
    EXPECT_DOUBLE_EQ(hurst_exponent(test::white_noise(7, 49)), 0.5);
    // A ramp's rescaled range grows with the lag itself.
    std::vector<double> ramp;
    for (int i = 0; i < 200; ++i)
        ramp.push_back(0.1 + 0.001 * i);
    EXPECT_DOUBLE_EQ(hurst_exponent(ramp), 1.0);
    std::vector<double> alternating;
    for (int i = 0; i < 200; ++i)
        alternating.push_back(i % 2 ? 1.0 : -1.0);
    // A series that flips sign each step reads as mean reverting, below the ladder's 0.4.
    EXPECT_LT(hurst_exponent(alternating), 0.4);
    // Seeded series against reference_values.py. The method measures the
    // prices themselves, so noise reads near 0.75 and a walk near 1.
    EXPECT_NEAR(hurst_exponent(test::white_noise(7, 500)), 0.7892530304231498, 1e-12);
    EXPECT_NEAR(hurst_exponent(test::noisy_walk(500)), 0.8337191781646628, 1e-12);
    EXPECT_GE(hurst_exponent(test::random_walk(7, 500)), 0.95);
    // Undefined values are dropped before the analysis.
    auto holes = test::noisy_walk(500);
    holes.insert(holes.begin() + 100, kNaN);
    holes.push_back(kNaN);
    // The NaN inserted at index 100 and the trailing NaN are dropped, so the result equals the
    // clean walk's reading exactly.
    EXPECT_NEAR(hurst_exponent(holes), 0.8337191781646628, 1e-12);
    // Constant series: no chunk has a deviation.
    EXPECT_DOUBLE_EQ(hurst_exponent(std::vector<double>(300, 0.25)), 0.5);
}

// The percentile counts the window values below the current one: with the rising column the
// current value is the highest, so 99 of 100 give 99 and 9 of 10 give 90.
TEST(RegimeIndicators, PercentileOfTheCurrentAtrInItsWindow) {
    auto f = test::flat_frame(150);
    std::vector<double> rising(150);
    for (int i = 0; i < 150; ++i)
        rising[i] = 0.001 + 0.0001 * i;
    f.columns["atr_14"] = rising;
    // A new high over a 100-value window: 99 values below it, never 100.
    EXPECT_DOUBLE_EQ(atr_percentile(f), 99.0);
    EXPECT_DOUBLE_EQ(atr_percentile(f, 14, 10), 90.0);
    // Computed instead: the flat candles have ATR 0 everywhere.
    EXPECT_DOUBLE_EQ(atr_percentile(f, 14, 100, false), 0.0);
    // With only one defined value there is no spread to rank against, and the neutral 50 is
    // returned.
    f.columns["atr_14"] = std::vector<double>(150, kNaN);
    f.columns["atr_14"].back() = 0.002;
    EXPECT_DOUBLE_EQ(atr_percentile(f), 50.0);  // fewer than 2 defined values
}

// Each case puts data in `column`, fills `other` with 99 when given, and checks which one is read;
// the false flag ignores both and computes from the flat candles.
TEST(RegimeIndicators, PrecomputedColumnsUnderEitherNameWhenAllowed) {
    struct Case {
        const char* column;
        const char* other;  // the second name, present too when not null
        double (*read)(const CandleFrame&, bool);
        double expected;
    };
    // Captureless lambdas, so they convert to the plain function pointer in Case.
    auto adx = [](const CandleFrame& f, bool use) { return adx_value(f, use); };
    auto slope = [](const CandleFrame& f, bool use) { return ema_slope(f, use); };
    // The slope expected is (0.3 − 0.25)/(5 × 0.25) = 0.04: the change over the last five rows,
    // divided by five and by the earlier value.
    const Case cases[] = {
        {"ADX_14", nullptr, adx, 31.5},
        {"adx", nullptr, adx, 31.5},
        {"ADX_14", "adx", adx, 31.5},  // the first name wins
        {"ema_20", nullptr, slope, (0.3 - 0.25) / (5 * 0.25)},
        {"EMA_20", "ema_20", slope, (0.3 - 0.25) / (5 * 0.25)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.column);
        auto f = test::flat_frame(120);
        std::vector<double> col(120, kNaN);
        // ADX-style columns (both names contain "DX", or are "adx") get one value followed by
        // NaNs; EMA columns get six defined rows ending in the rise to 0.3.
        if (std::string(c.column).find("DX") != std::string::npos ||
            std::string(c.column) == "adx") {
            col[100] = 31.5;  // the last defined value, read past the undefined tail
        } else {
            for (int i = 100; i < 106; ++i)
                col[i] = 0.25;
            col[105] = 0.3;
        }
        f.columns[c.column] = col;
        if (c.other) f.columns[c.other] = std::vector<double>(120, 99.0);
        // A match with the expected value rather than the 99 filler shows the first name was read.
        EXPECT_NEAR(c.read(f, true), c.expected, 1e-15);
        EXPECT_DOUBLE_EQ(c.read(f, false), 0.0);  // flat candles computed
    }
}

// Four rows survive: the full kline, the short numeric row, the short-key record and the long-key
// record without volume; rows with text that is not a number, an infinite value, no close, a bare
// string or too few fields are dropped.
TEST(RegimeFrame, KlineRowsAndCandleRecordsBecomeAFrame) {
    const Json rows = Json::parse(R"([
        [1, "0.25", "0.26", "0.24", "0.255", "1000", 2, "0", 0, "0", "0", "0"],
        [2, 0.255, 0.27, 0.25, 0.26, 900],
        {"o": "0.26", "h": "0.27", "l": "0.25", "c": "0.265", "v": "10"},
        {"open": 0.265, "high": 0.28, "low": 0.26, "close": 0.27},
        [3, "abc", "0.26", "0.24", "0.25", "1"],
        [4, "0.25", "inf", "0.24", "0.25", "1"],
        {"open": 0.2, "high": 0.3, "low": 0.1},
        "row",
        [5, "0.25"]
    ])");
    const auto f = frame_from_rows(rows);
    ASSERT_EQ(f.size(), 4u);
    EXPECT_DOUBLE_EQ(f.close[0], 0.255);
    EXPECT_DOUBLE_EQ(f.open[1], 0.255);
    EXPECT_DOUBLE_EQ(f.close[2], 0.265);
    EXPECT_DOUBLE_EQ(f.volume[2], 10);
    // A record without volume keeps the row with an undefined volume.
    EXPECT_TRUE(std::isnan(f.volume[3]));
    // An object instead of a list gives an empty frame.
    EXPECT_EQ(frame_from_rows(Json::object()).size(), 0u);
}

// The periods fit 8760 hours a year divided by the interval in hours, with an unknown interval
// read as one hour.
TEST(RegimeFrame, PeriodsPerYearFollowTheInterval) {
    const struct {
        const char* interval;
        double periods;
    } cases[] = {{"15m", 35040}, {"1h", 8760},         {"4h", 2190}, {"1d", 365},
                 {"1m", 525600}, {"1w", 8760.0 / 168}, {"?", 8760}};
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(periods_per_year(c.interval), c.periods) << c.interval;
}

// Exceptions are prefixed with a Python-style name: invalid_argument as ValueError, runtime_error
// as RuntimeError.
TEST(RegimeFrame, FailureTextNamesTheKindOfFailure) {
    EXPECT_EQ(failure_text(std::invalid_argument("trop court")), "ValueError: trop court");
    EXPECT_EQ(failure_text(std::runtime_error("panne")), "RuntimeError: panne");
}

}  // namespace
}  // namespace orvane::regime
