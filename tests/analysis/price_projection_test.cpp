// Price projection: each method against hand computations, the consensus,
// the long-history file (parsed once per version, a stale one never taken
// for the current price, a broken one ignored but kept), and the four
// horizons end to end on FakeBinance.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/numbers.hpp"
#include "analysis_fixture.hpp"
#include "core/numbers.hpp"

namespace orvane::analysis::test {
namespace {

using namespace price_projection;

// The slope, intercept and R^2 of y over x = 0..n-1 by the textbook sums.
struct Fit {
    // Long double keeps the sums of squares used below from losing the small differences the
    // assertions compare to 1e-8.
    long double slope, intercept, r2;
};
// Ordinary least squares with x taken as the index 0..n-1. The series needs at least two points
// and must not be constant, or the slope or R² denominators are zero.
Fit reference_fit(const std::vector<double>& y) {
    const long double n = y.size();
    long double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < y.size(); ++i) {
        // Each term is cast to long double before the product, so i * i and i * y[i] are not
        // computed in size_t or double.
        sx += i, sy += y[i], sxx += (long double)i * i, sxy += (long double)i * y[i];
    }
    // Closed-form slope: (n·Σxy − Σx·Σy) / (n·Σx² − (Σx)²).
    const long double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    // The intercept makes the line pass through the means, (mean y − slope · mean x).
    const long double intercept = (sy - slope * sx) / n;
    long double res = 0, tot = 0;
    for (std::size_t i = 0; i < y.size(); ++i) {
        const long double fit = slope * i + intercept;
        res += (y[i] - fit) * (y[i] - fit);
        // sy / n is the mean of y, so tot accumulates the total sum of squares that R² is measured
        // against.
        tot += (y[i] - sy / n) * (y[i] - sy / n);
    }
    // R² = 1 − residual / total sum of squares, so a perfect fit gives 1.
    return {slope, intercept, 1 - res / tot};
}

// The linear regression projection is checked against reference_fit on the same window: slope,
// extrapolated price, R² and the confidence derived from R².
TEST(ProjectionMethods, LinearRegressionMatchesAnIndependentFit) {
    const auto closes = wave(40, 0.25, 0.004, 17.0, 0.0003);
    // The window is four closes per step ahead, so 5 steps fit the last 20 closes.
    const Json m = linear_regression(closes, 5);  // the last 20 closes
    ASSERT_TRUE(m.is_object());
    const std::vector<double> last20(closes.end() - 20, closes.end());
    const Fit f = reference_fit(last20);
    EXPECT_NEAR(m["slope_per_step"].get<double>(), (double)f.slope, 1e-8);
    // The last fitted x is 19; five steps ahead extrapolates the line to x = 24.
    EXPECT_NEAR(m["price"].get<double>(), (double)(f.slope * (19 + 5) + f.intercept), 1e-6);
    EXPECT_NEAR(m["r_squared"].get<double>(), (double)f.r2, 1e-3);
    // The tolerance allows for the confidence being rounded after scaling R² by 10.
    EXPECT_NEAR(m["confidence"].get<double>(), (double)(10 * f.r2), 0.05);
    EXPECT_EQ(m["direction"], f.slope > 0 ? "UP" : "DOWN");

    // One step ahead looks at 4 closes: too few.
    EXPECT_TRUE(linear_regression(closes, 1).is_null());
    // With 3 steps, 12 equal closes fill the window exactly. A zero slope gives r_squared reported
    // as 0 and direction DOWN, because only a positive slope counts as UP.
    const Json flat = linear_regression(std::vector<double>(12, 0.3), 3);
    EXPECT_EQ(flat["r_squared"], 0.0);
    EXPECT_EQ(flat["price"], 0.3);
    EXPECT_EQ(flat["direction"], "DOWN");
}

// With one gain of 0.07 and one loss of 0.03, RSI = 100 − 100 / (1 + 7/3) = 70, exactly 20 above
// the neutral 50.
TEST(ProjectionMethods, RsiSeventyRevertsFourTenthsOfAPercent) {
    std::vector<double> closes = {1.0, 1.07, 1.04};
    // Padding with the last close adds only zero changes, so the RSI stays 70 while reaching 20
    // closes.
    closes.resize(20, 1.04);
    const Json m = rsi_reversion(closes, 1);
    EXPECT_EQ(m["current_rsi"], 70.0);
    EXPECT_EQ(m["reversion_pct"], -0.4);
    // A −0.4 % reversion from 1.04 gives 1.04 × 0.996 = 1.03584.
    EXPECT_EQ(m["price"], 1.03584);
    EXPECT_EQ(m["direction"], "DOWN");
    EXPECT_EQ(m["confidence"], 2.8);
    EXPECT_EQ(m["rsi_deviation"], 20.0);
    // Nineteen closes are one too few, and the method returns null.
    closes.pop_back();
    EXPECT_TRUE(rsi_reversion(closes, 1).is_null());
}

TEST(ProjectionMethods, PercentBAtOneTenthTargetsTheMiddleBand) {
    const auto base = wave(19, 1.0, 0.02, 7.0);
    // Appends candidate close c as the 20th value and returns its %B, its position between the
    // lower band (0) and the upper band (1).
    const auto pct_b = [&](double c) {
        auto closes = base;
        closes.push_back(c);
        const auto b = momentum_analyzer::calc_bollinger(closes, 20, 2.0);
        return (c - b.lower) / b.width();
    };
    // Bisection over [0.8, 1.0] for the close whose %B is 0.1. Two hundred halvings shrink the
    // interval to double precision, so lo sits just under 0.1.
    double lo = 0.8, hi = 1.0;
    for (int i = 0; i < 200; ++i) {
        const double mid = (lo + hi) / 2;
        (pct_b(mid) < 0.1 ? lo : hi) = mid;
    }
    auto closes = base;
    closes.push_back(lo);
    const auto bands = momentum_analyzer::calc_bollinger(closes, 20, 2.0);
    const Json m = bollinger_target(closes, 1);
    // The reported %B is rounded, so the bisected close reads as exactly 0.1.
    EXPECT_EQ(m["pct_b"], 0.1);
    EXPECT_EQ(m["target"], core::py_round(bands.middle, 6));
    // At this %B the projection covers 5 % of the distance from the close to the middle band,
    // rounded to 6 places.
    EXPECT_EQ(m["price"], core::py_round(lo + (bands.middle - lo) * 0.05, 6));
    EXPECT_EQ(m["confidence"], 6.4);
    EXPECT_EQ(m["direction"], "UP");

    // Twenty-five equal closes give zero band width, so %B cannot be computed and the method
    // returns null.
    EXPECT_TRUE(bollinger_target(std::vector<double>(25, 1.0), 1).is_null());
    // Above the middle but under 0.8: half a deviation under the middle.
    auto high = base;
    high.push_back(1.012);
    // Forty steps ahead is used here. The expected price below is the middle band minus half a
    // standard deviation, with no term in the number of steps.
    const Json above = bollinger_target(high, 40);
    const auto hb = momentum_analyzer::calc_bollinger(high, 20, 2.0);
    EXPECT_EQ(above["direction"], "DOWN");
    EXPECT_EQ(above["price"], core::py_round(hb.middle - 0.5 * hb.std_dev, 6));
}

TEST(ProjectionMethods, EmaMomentumNeedsFiftyClosesAndCarriesItsAcceleration) {
    // Forty-nine closes return null.
    EXPECT_TRUE(ema_momentum(ramp(49, 1.0, 0.01), 1).is_null());
    const auto closes = ramp(60, 1.0, 0.01);
    const Json m = ema_momentum(closes, 1);
    // Momentum is the gap between the 12- and 26-period EMAs of all closes.
    const double momentum = momentum_analyzer::calc_ema(closes, 12) -
                            momentum_analyzer::calc_ema(closes, 26);
    // The same gap one close earlier; the change between the two is the acceleration.
    const std::vector<double> before(closes.begin(), closes.end() - 1);
    const double accel = momentum - (momentum_analyzer::calc_ema(before, 12) -
                                     momentum_analyzer::calc_ema(before, 26));
    // The expected price adds the momentum and 0.85 × 0.3 of the acceleration to the last close,
    // rounded to 6 places.
    EXPECT_EQ(m["price"], core::py_round(closes.back() + momentum + accel * 0.85 * 0.3, 6));
    EXPECT_EQ(m["momentum"], core::py_round(momentum, 8));
    EXPECT_EQ(m["direction"], "UP");
    EXPECT_EQ(m["confidence"], 10.0);
}

// Hourly candles from Monday 2026-02-23 00:00 UTC; hour 12 rises 1 %.
std::vector<Candle> noon_rises(int days) {
    std::vector<Candle> out;
    double close = 1.0;
    // Start time in epoch milliseconds; each candle below is one hour after the previous one.
    const std::int64_t monday = 1771804800000;
    for (int i = 0; i < days * 24; ++i) {
        // Only the hour-12 candle moves the close, so every other hourly return is exactly zero.
        if (i % 24 == 12) close *= 1.01;
        out.push_back(candle(monday + i * 3'600'000LL, close));
    }
    return out;
}

class ProjectionTest : public AnalysisTest {};

TEST_F(ProjectionTest, SeasonalityWalksHoursAndWeekdays) {
    // Nine days give 216 hourly candles and nine samples of hour 12.
    const auto s = seasonality_of(noon_rises(9));  // Monday 23 Feb .. Tuesday 3 Mar
    // Tuesday 12:00: hour 12 always rose; Tuesdays rose on 2 of 48 returns.
    const double tuesday = 0.02 / 48, wednesday = 0.01 / 24;
    const Json one = seasonality(s, 2.0, clock_.now(), "1h", 1);
    // Each step's return blends 60 % of the hour-of-day average with 40 % of the weekday average.
    const double total = 0.6 * 0.01 + 0.4 * tuesday;
    EXPECT_NEAR(one["price"].get<double>(), 2.0 * (1 + total), 1e-6);
    EXPECT_EQ(one["cumulative_return_pct"], core::py_round(total * 100, 4));
    EXPECT_EQ(one["current_hour_avg_return"], 1.0);
    EXPECT_EQ(one["current_hour_win_rate"], 100.0);
    EXPECT_EQ(one["samples_hour"], 9);
    EXPECT_EQ(one["confidence"], 8.0);
    EXPECT_EQ(one["direction"], "UP");

    // Six 4-hour steps from Tuesday noon: 12, 16, 20, then Wednesday 0, 4, 8.
    const Json six = seasonality(s, 2.0, clock_.now(), "4h", 6);
    // The hour-of-day term is non-zero only at step 12:00, so it adds 0.6 × 0.01 once. Three steps
    // fall on Tuesday and three on Wednesday.
    const double total6 = 0.6 * 0.01 + 0.4 * (3 * tuesday + 3 * wednesday);
    EXPECT_EQ(six["cumulative_return_pct"], core::py_round(total6 * 100, 4));

    // Eight days of the same pattern are not enough, and the method returns null.
    EXPECT_TRUE(seasonality(seasonality_of(noon_rises(8)), 2.0, clock_.now(), "1h", 1).is_null());
}

TEST(ProjectionLevels, SupportAndResistanceFromHandMadePivots) {
    // A V every 25 candles: lows bottom and highs peak at 12, 37, 62, 87.
    std::vector<Candle> candles;
    for (int j = 0; j < 100; ++j) {
        // With the fields in the order ts, open, high, low, close, volume, off is zero where j %
        // 25 == 12. There highs peak at 1.1 and lows bottom at 1.0, making each such candle a
        // pivot.
        const double off = 0.0001 * std::abs(j % 25 - 12);
        candles.push_back(Candle{j * 3'600'000LL, 1.05, 1.1 - off, 1.0 + off, 1.05, 10});
    }
    candles[37].low = 0.95;
    // The two lows cluster to their mean, (0.95 + 0.951) / 2 = 0.9505, with strength 2.
    candles[62].low = 0.951;  // within 0.5 % of 0.95: one cluster of two
    candles[37].high = 1.2;
    candles[62].high = 1.3;
    const Levels levels = levels_of(candles);
    ASSERT_EQ(levels.supports.size(), 2u);
    // The pivots at 37 and 62 are changed, so the lows at 12 and 87 form the other support
    // cluster, at 1.0.
    EXPECT_DOUBLE_EQ(levels.supports[0].price, 0.9505);
    EXPECT_EQ(levels.supports[0].strength, 2u);
    EXPECT_DOUBLE_EQ(levels.supports[1].price, 1.0);
    EXPECT_EQ(levels.supports[1].strength, 2u);
    ASSERT_EQ(levels.resistances.size(), 3u);
    EXPECT_DOUBLE_EQ(levels.resistances[0].price, 1.1);  // 12 and 87
    EXPECT_EQ(levels.resistances[0].strength, 2u);
    // The raised highs at 37 and 62 stay apart as single-pivot resistances.
    EXPECT_DOUBLE_EQ(levels.resistances[1].price, 1.2);
    EXPECT_DOUBLE_EQ(levels.resistances[2].price, 1.3);

    struct Case {
        double current;
        Json support;
        Json resistance;
        const char* direction;
    };
    // The nearest support is the closest one below the price and the nearest resistance the
    // closest one above. The direction follows the closer of the two: 1.04 is 0.04 from 1.0 and
    // 0.06 from 1.1, so UP. With no support below, the direction is DOWN; with no resistance
    // above, it is UP.
    for (const auto& c : std::vector<Case>{
             {1.04, Json{{"price", 1.0}, {"strength", 2}}, Json{{"price", 1.1}, {"strength", 2}}, "UP"},
             {1.06, Json{{"price", 1.0}, {"strength", 2}}, Json{{"price", 1.1}, {"strength", 2}}, "DOWN"},
             {0.96, Json{{"price", 0.9505}, {"strength", 2}}, Json{{"price", 1.1}, {"strength", 2}}, "UP"},
             {0.94, nullptr, Json{{"price", 1.1}, {"strength", 2}}, "DOWN"},
             {1.4, Json{{"price", 1.0}, {"strength", 2}}, nullptr, "UP"},
         }) {
        const Json m = support_resistance(levels, c.current);
        EXPECT_EQ(m["nearest_support"], c.support) << c.current;
        EXPECT_EQ(m["nearest_resistance"], c.resistance) << c.current;
        EXPECT_EQ(m["direction"], c.direction) << c.current;
        // The top resistances list has three entries however the price sits against the levels.
        EXPECT_EQ(m["top_resistances"].size(), 3u);
    }
    candles.pop_back();
    // Ninety-nine candles are one too few to find levels.
    EXPECT_TRUE(support_resistance(levels_of(candles), 1.0).is_null());
}

// With neither a history file nor the exchange, no horizon is projected. The summary reads "0/0"
// and counts as fully aligned.
TEST_F(ProjectionTest, NoHistoryAndNoNetworkProjectNothing) {
    network_down();
    const Json p = run_all_projections();
    EXPECT_TRUE(p["timeframes"].empty());
    EXPECT_EQ(p["global_direction"], "NEUTRAL");
    EXPECT_EQ(p["alignment"], "0/0 timeframes alignes");
    EXPECT_EQ(p["fully_aligned"], true);
    EXPECT_EQ(p["source"], kSource);
    EXPECT_EQ(p["timestamp"], "2026-03-03T12:00:00");
}

TEST_F(ProjectionTest, AFewCandlesGiveNoConfidenceInsteadOfADivisionByZero) {
    // Three fresh candles are too few for any method, yet the horizon still builds.
    write_history({{"15m", candles_ending("15m", {0.25, 0.26, 0.255}, 10min)}});
    network_down();
    const Json tf = project_timeframe("15m", 1, "+15 min");
    ASSERT_TRUE(tf.is_object());
    EXPECT_EQ(tf["confidence"], 0.0);
    EXPECT_EQ(tf["current_price"], 0.255);
    // With no method, the projection falls back to the current price and the range collapses onto
    // it.
    EXPECT_EQ(tf["projected_price"], 0.255);
    EXPECT_EQ(tf["change_pct"], 0.0);
    EXPECT_TRUE(tf["methods"].empty());
    EXPECT_EQ(tf["price_range"], (Json{{"low", 0.255}, {"high", 0.255}}));
    // The candle spans the recent true ranges around the current price.
    EXPECT_LT(tf["projected_candle"]["low"].get<double>(), 0.255);
    EXPECT_GT(tf["projected_candle"]["high"].get<double>(), 0.255);
    // The result must still serialize.
    EXPECT_NO_THROW(core::dumps_py(tf));
}

TEST_F(ProjectionTest, StaleHistoryNeverPassesItsLastCloseOffAsTheCurrentPrice) {
    // A year of hourly history that stopped three days ago at about 0.20.
    auto old = wave(8760, 0.20, 0.01, 37.0);
    // The newest candle in the file is 72 hours old.
    write_history({{"1h", candles_ending("1h", old, 72h)}});
    // The exchange trades at about 0.30.
    auto recent = ramp(200, 0.29, 0.00005);
    binance_.set_klines_from_closes("XLMEUR", "1h", recent);

    const Json tf = project_timeframe("1h", 1, "+1 heure");
    ASSERT_TRUE(tf.is_object());
    // The exchange's close is compared after rounding to 8 places.
    const double now_price = core::py_round(recent.back(), 8);  // as the exchange writes it
    EXPECT_DOUBLE_EQ(tf["current_price"].get<double>(), now_price);
    // The stale file is not enough on its own: the exchange is asked for candles.
    EXPECT_GT(binance_.request_count("GET", "/api/v3/klines"), 0u);
    const Json& m = tf["methods"];
    // The long history still gives seasonality and levels, from today's price.
    ASSERT_TRUE(m.contains("seasonality"));
    EXPECT_NEAR(m["seasonality"]["price"].get<double>(), now_price, now_price * 0.01);
    ASSERT_TRUE(m.contains("support_resistance"));
    EXPECT_DOUBLE_EQ(m["support_resistance"]["current_price"].get<double>(), now_price);
    // The old levels lie around 0.20, all below today's price, so no resistance is above.
    EXPECT_TRUE(m["support_resistance"]["nearest_resistance"].is_null());
    EXPECT_NEAR(tf["projected_price"].get<double>(), now_price, now_price * 0.01);
}

TEST_F(ProjectionTest, FreshHistoryIsUsedWithoutAskingTheExchange) {
    // The newest hourly candle ended 30 minutes ago, which counts as fresh, so no request is made.
    const auto closes = wave(600, 0.25, 0.01, 29.0);
    write_history({{"1h", candles_ending("1h", closes, 30min)},
                   {"4h", candles_ending("4h", wave(300, 0.25, 0.01, 11.0), 3h)}});
    const Json tf = project_timeframe("1h", 1, "+1 heure");
    ASSERT_TRUE(tf.is_object());
    EXPECT_EQ(tf["current_price"], closes.back());
    // Zero kline requests shows the file alone served the projection.
    EXPECT_EQ(binance_.request_count("GET", "/api/v3/klines"), 0u);
    for (const char* key : {"ema_momentum", "rsi_reversion", "bollinger_target", "seasonality",
                            "support_resistance"})
        EXPECT_TRUE(tf["methods"].contains(key)) << key;
    // 4h: its newest candle opened 4 h ago, within two intervals.
    EXPECT_TRUE(project_timeframe("4h", 1, "+4 heures").is_object());
    EXPECT_EQ(binance_.request_count("GET", "/api/v3/klines"), 0u);
}

TEST_F(ProjectionTest, HistoryFileIsParsedOncePerVersionAndABrokenOneIsKept) {
    const auto path = dir_ / price_history::kFileName;
    // A missing file yields nullptr.
    EXPECT_EQ(price_history::load_history(path), nullptr);
    write_history({{"1h", candles_ending("1h", ramp(10, 1, 0.1))}});
    const auto first = price_history::load_history(path);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->candles("1h").size(), 10u);
    EXPECT_TRUE(first->candles("15m").empty());
    // Unchanged content returns the very same parsed object.
    EXPECT_EQ(price_history::load_history(path), first);

    write_history({{"1h", candles_ending("1h", ramp(12, 1, 0.1))}});
    const auto second = price_history::load_history(path);
    ASSERT_NE(second, nullptr);
    // New content is parsed into a new object.
    EXPECT_NE(second, first);
    EXPECT_EQ(second->candles("1h").size(), 12u);

    // The broken inputs are truncated JSON, an array at the top, text that is not JSON, a
    // non-object "intervals", and trailing content after the object.
    for (const std::string& broken : {std::string("{\"intervals\": {\"1h\": {\"candles\": [{\"ts\": 1, "),
                                     std::string("[1, 2]"), std::string("pas du json"),
                                     std::string("{\"intervals\": 3}"),
                                     std::string("{\"intervals\": {}} {}")}) {
        dir_.write(price_history::kFileName, broken);
        EXPECT_EQ(price_history::load_history(path), nullptr) << broken;
        // A rejected file is left on disk unchanged.
        EXPECT_EQ(dir_.read(price_history::kFileName), broken);
    }
    // Values as texts, other keys and unsorted candles are read.
    dir_.write(price_history::kFileName,
               R"({"symbol": "XLMEUR", "intervals": {"1d": {"note": 1, "candles": [)"
               R"({"ts": 86400000, "close": "0.3"}, {"ts": 0, "open": 0.1, "high": 0.2,)"
               R"( "low": 0.05, "close": 0.15, "volume": "12"}]}}})");
    const auto texts = price_history::load_history(path);
    ASSERT_NE(texts, nullptr);
    const auto& d = texts->candles("1d");
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].ts, 0);
    EXPECT_EQ(d[0].volume, 12.0);
    EXPECT_EQ(d[1].close, 0.3);
    // A candle without an open takes its close as the open.
    EXPECT_EQ(d[1].open, 0.3);
}

TEST_F(ProjectionTest, FourHorizonsFromTheExchangeAndTheDashboardView) {
    binance_.set_klines_from_closes("XLMEUR", "15m", ramp(200, 0.25, 0.0001));
    binance_.set_klines_from_closes("XLMEUR", "1h", ramp(200, 0.25, 0.0001));
    binance_.set_klines_from_closes("XLMEUR", "4h", ramp(200, 0.30, -0.0002));
    binance_.set_klines_from_closes("XLMEUR", "1d", wave(200, 0.25, 0.02, 23.0));
    const Json p = run_all_projections();
    std::vector<std::string> labels;
    // Horizons keep the insertion order from short to long.
    for (const auto& item : p["timeframes"].items()) labels.push_back(item.key());
    EXPECT_EQ(labels, (std::vector<std::string>{"+15 min", "+1 heure", "+4 heures", "+1 jour"}));
    const Json& h = p["timeframes"]["+1 heure"];
    std::vector<std::string> keys;
    for (const auto& item : h.items()) keys.push_back(item.key());
    // Each horizon's keys must appear in exactly this order.
    EXPECT_EQ(keys, (std::vector<std::string>{"timeframe", "interval", "steps_ahead",
                                              "current_price", "projected_price", "change_pct",
                                              "direction", "confidence", "price_range",
                                              "projected_candle", "methods", "consensus_votes"}));
    EXPECT_EQ(h["interval"], "1h");
    EXPECT_EQ(h["steps_ahead"], 1);
    EXPECT_LE(h["confidence"].get<double>(), 10.0);
    const double low = h["price_range"]["low"], high = h["price_range"]["high"];
    // The projected candle spans at least the price range.
    EXPECT_LE(h["projected_candle"]["low"].get<double>(), low);
    EXPECT_GE(h["projected_candle"]["high"].get<double>(), high);
    // The consensus is the confidence-weighted mean of the method prices.
    double weighted = 0, weights = 0;
    for (const auto& [key, m] : h["methods"].items()) {
        // Support and resistance takes no part in the weighted mean.
        if (key == "support_resistance") continue;
        weighted += m["price"].get<double>() * m["confidence"].get<double>();
        weights += m["confidence"].get<double>();
    }
    EXPECT_NEAR(h["projected_price"].get<double>(), weighted / weights, 1e-6);

    int up = 0, down = 0;
    // Any horizon that is not UP counts toward down.
    for (const auto& [_, tf] : p["timeframes"].items()) (tf["direction"] == "UP" ? up : down)++;
    EXPECT_EQ(p["global_direction"], up > down ? "UP" : down > up ? "DOWN" : "NEUTRAL");
    // The alignment counts the larger side out of all four horizons.
    EXPECT_EQ(p["alignment"], std::to_string(std::max(up, down)) + "/4 timeframes alignes");

    // The dashboard flattens each horizon into one entry, in horizon order.
    const Json d = get_dashboard_data(p);
    EXPECT_EQ(d["global_direction"], p["global_direction"]);
    ASSERT_EQ(d["timeframes"].size(), 4u);
    EXPECT_EQ(d["timeframes"][1]["label"], "+1 heure");
    EXPECT_EQ(d["timeframes"][1]["projected"], h["projected_price"]);
    EXPECT_EQ(d["timeframes"][1]["candle_high"], h["projected_candle"]["high"]);
    EXPECT_EQ(d["timeframes"][1]["low"], low);
}

TEST_F(ProjectionTest, HistoryBuilderWritesThenExtendsTheFile) {
    // Kline data is set up again after the clock moves so the fake exchange serves up to the new
    // time.
    const auto markets = [this] {
        binance_.set_klines_from_closes("XLMEUR", "15m", ramp(300, 0.20, 0.0001));
        binance_.set_klines_from_closes("XLMEUR", "1h", ramp(100, 0.20, 0.001));
        binance_.set_klines_from_closes("XLMEUR", "4h", ramp(30, 0.20, 0.001));
        binance_.set_klines_from_closes("XLMEUR", "1d", ramp(5, 0.20, 0.01));
    };
    markets();
    market::BinanceRestOptions ro;
    ro.base_url = binance_.base_url();
    market::BinanceRest client(ro);
    price_history::BuildOptions o;
    // Two days come to 192 quarter-hour, 48 hourly, 12 four-hour and 2 daily candles.
    o.days = 2;
    // Pages of 50 report running totals 50, 100, 150 and 192 for 15m.
    o.page = 50;
    o.clock = &clock_;
    std::vector<std::string> progress;
    o.progress = [&](const std::string& interval, std::size_t total, std::int64_t) {
        progress.push_back(interval + ":" + std::to_string(total));
    };
    const auto path = dir_ / price_history::kFileName;
    const Json first = price_history::build_history_file(path, client, o);
    EXPECT_EQ(first.dump(), R"({"15m":{"added":192,"total":192},"1h":{"added":48,"total":48},)"
                            R"("4h":{"added":12,"total":12},"1d":{"added":2,"total":2}})");
    EXPECT_EQ(progress.front(), "15m:50");
    EXPECT_EQ(progress[3], "15m:192");
    const auto h = price_history::load_history(path);
    ASSERT_NE(h, nullptr);
    // At noon the newest 15m candle kept is the one opened at 11:45, and the newest daily one is
    // the previous day's.
    EXPECT_EQ(h->candles("15m").back().ts, core::epoch_ms(local("2026-03-03T11:45:00")));
    EXPECT_EQ(h->candles("1d").back().ts, core::epoch_ms(local("2026-03-02T00:00:00")));

    // One hour later only four 15m candles and one hourly candle are new; the 4h and 1d totals
    // stay the same.
    clock_.advance(1h);
    markets();
    const Json second = price_history::build_history_file(path, client, o);
    EXPECT_EQ(second.dump(), R"({"15m":{"added":4,"total":196},"1h":{"added":1,"total":49},)"
                             R"("4h":{"added":0,"total":12},"1d":{"added":0,"total":2}})");
    EXPECT_EQ(price_history::load_history(path)->candles("15m").size(), 196u);

    // A file it cannot read is not written over.
    dir_.write(price_history::kFileName, "{\"intervals\": [");
    // An unreadable file makes the builder throw and stay off it.
    EXPECT_THROW(price_history::build_history_file(path, client, o), std::runtime_error);
    EXPECT_EQ(dir_.read(price_history::kFileName), "{\"intervals\": [");
}

}  // namespace
}  // namespace orvane::analysis::test
