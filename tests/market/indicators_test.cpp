// The indicator functions against published worked examples (Wilder's RSI
// and the 10-day EMA of the StockCharts tables) and against values computed
// independently from the definitions, plus the "not enough data" answers.
#include <cmath>
#include <limits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "market/binance_tools.hpp"
#include "market/indicators.hpp"

namespace orvane::market::binance_tools {
namespace {

// StockCharts' RSI worksheet: 33 closes and the 14-period RSI from the 15th.
const std::vector<double> kRsiCloses = {
    44.3389, 44.0902, 44.1497, 43.6124, 44.3278, 44.8264, 45.0955, 45.4245, 45.8433,
    46.0826, 45.8931, 46.0328, 45.6140, 46.2820, 46.2820, 46.0028, 46.0328, 46.4116,
    46.2222, 45.6439, 46.2122, 46.2521, 45.7137, 46.4515, 45.7835, 45.3548, 44.0288,
    44.1783, 44.2181, 44.5672, 43.4205, 42.6628, 43.1314};
const std::vector<double> kPublishedRsi = {70.53, 66.32, 66.55, 69.41, 66.36, 57.97, 62.93,
                                           63.26, 56.06, 62.38, 54.71, 50.42, 39.99, 41.46,
                                           41.87, 45.46, 37.30, 33.08, 37.77};

// StockCharts' EMA worksheet: 30 closes and the 10-day EMA (seeded with the
// 10-day SMA) from the 10th, published to 2 decimals.
const std::vector<double> kEmaCloses = {
    22.2734, 22.1940, 22.0847, 22.1741, 22.1840, 22.1344, 22.2337, 22.4323, 22.2436, 22.2933,
    22.1542, 22.3926, 22.3816, 22.6109, 23.3558, 24.0519, 23.7530, 23.8324, 23.9516, 23.6338,
    23.8225, 23.8722, 23.6537, 23.1870, 23.0976, 23.3260, 22.6805, 23.0976, 22.4025, 22.1725};
const std::vector<double> kPublishedEma10 = {22.22, 22.21, 22.24, 22.27, 22.33, 22.52, 22.80,
                                             22.97, 23.13, 23.28, 23.34, 23.43, 23.51, 23.54,
                                             23.47, 23.40, 23.39, 23.26, 23.23, 23.08, 22.92};

// 60 hourly-looking closes; the expected values below were computed from the
// definitions by a separate Python script (statistics.pstdev for the bands).
const std::vector<double> kSeries = {
    0.253,   0.25329, 0.25408, 0.26075, 0.26393, 0.26015, 0.25935, 0.26239, 0.25931, 0.25226,
    0.25127, 0.25235, 0.24729, 0.24293, 0.24632, 0.24921, 0.24684, 0.24859, 0.25646, 0.26,
    0.2592,  0.26372, 0.27034, 0.26953, 0.2665,  0.26914, 0.2702,  0.2639,  0.25945, 0.26091,
    0.25879, 0.25223, 0.2517,  0.2559,  0.25511, 0.25322, 0.25885, 0.26548, 0.26561, 0.26696,
    0.27426, 0.27781, 0.27474, 0.27501, 0.27871, 0.27586, 0.26923, 0.26859, 0.26931, 0.2636,
    0.25886, 0.26169, 0.26353, 0.26034, 0.26178, 0.26926, 0.27232, 0.27165, 0.27679, 0.28381};

std::vector<double> first(const std::vector<double>& xs, std::size_t n) {
    return {xs.begin(), xs.begin() + static_cast<long>(n)};
}

TEST(Indicators, RsiMatchesWildersPublishedTable) {
    for (std::size_t i = 0; i < kPublishedRsi.size(); ++i)
        EXPECT_DOUBLE_EQ(calc_rsi(first(kRsiCloses, 15 + i)), kPublishedRsi[i])
            << "close " << 15 + i;
}

TEST(Indicators, EmaSeededWithTheSmaMatchesPublishedTable) {
    for (std::size_t i = 0; i < kPublishedEma10.size(); ++i)
        EXPECT_NEAR(calc_ema(first(kEmaCloses, 10 + i), 10), kPublishedEma10[i], 0.005 + 1e-12)
            << "close " << 10 + i;
    // The seed itself is the plain mean, kept to 6 decimals.
    EXPECT_DOUBLE_EQ(calc_ema(first(kEmaCloses, 10), 10), 22.22475);
}

TEST(Indicators, SeriesValuesMatchIndependentComputation) {
    EXPECT_DOUBLE_EQ(calc_rsi(kSeries), 67.23);
    EXPECT_DOUBLE_EQ(calc_ema(kSeries, 20), 0.269119);
    EXPECT_DOUBLE_EQ(calc_ema(kSeries, 50), 0.2635);

    const auto m = calc_macd(kSeries);
    EXPECT_DOUBLE_EQ(m.macd, 0.003134);
    EXPECT_DOUBLE_EQ(m.signal, 0.001891);
    EXPECT_DOUBLE_EQ(m.histogram, 0.001243);
    // 43 closes: nine MACD values, the signal is their plain mean; 44: one
    // smoothing step on top.
    const auto m43 = calc_macd(first(kSeries, 43));
    EXPECT_DOUBLE_EQ(m43.macd, 0.004286);
    EXPECT_DOUBLE_EQ(m43.signal, 0.001846);
    EXPECT_DOUBLE_EQ(m43.histogram, 0.00244);
    const auto m44 = calc_macd(first(kSeries, 44));
    EXPECT_DOUBLE_EQ(m44.macd, 0.004632);
    EXPECT_DOUBLE_EQ(m44.signal, 0.002403);
    EXPECT_DOUBLE_EQ(m44.histogram, 0.002229);

    const auto b = calc_bollinger(kSeries);
    EXPECT_DOUBLE_EQ(b.upper, 0.28392);
    EXPECT_DOUBLE_EQ(b.middle, 0.270357);
    EXPECT_DOUBLE_EQ(b.lower, 0.256795);
    EXPECT_DOUBLE_EQ(b.pct_b, 0.996);

    // Supports 0.24293, 0.2517, 0.25886 all lie below the last close, nearest
    // first; no resistance lies above it.
    const auto sr = calc_support_resistance(kSeries);
    EXPECT_EQ(sr.support_1, 0.25886);
    EXPECT_EQ(sr.support_2, 0.2517);
    EXPECT_EQ(sr.resistance_1, std::nullopt);
    EXPECT_EQ(
        sr.to_json().dump(),
        R"({"support_1":0.25886,"support_2":0.2517,"resistance_1":null,"resistance_2":null})");
}

TEST(Indicators, NotEnoughDataAnswers) {
    std::vector<double> rising;
    for (int i = 0; i < 15; ++i)
        rising.push_back(1.0 + i * 0.01);
    EXPECT_EQ(calc_rsi(first(rising, 14)), 50.0);
    EXPECT_EQ(calc_rsi(rising), 100.0);

    // Fewer closes than the period: the last close, not rounded to 6 places.
    std::vector<double> forty(39, 0.25);
    forty.push_back(0.123456789);
    EXPECT_EQ(calc_ema(forty, 50), 0.123456789);

    std::vector<double> series = first(kSeries, 34);
    const auto zeros = calc_macd(series);
    EXPECT_EQ(zeros.to_json().dump(), R"({"macd":0.0,"signal":0.0,"histogram":0.0})");
    series.push_back(kSeries[34]);
    const auto one = calc_macd(series);  // the series holds one value
    EXPECT_NE(one.macd, 0.0);
    EXPECT_EQ(one.signal, one.macd);
    EXPECT_EQ(one.histogram, 0.0);

    const auto flat = calc_bollinger(std::vector<double>(20, 0.1));
    EXPECT_EQ(flat.to_json().dump(), R"({"upper":0.1,"middle":0.1,"lower":0.1,"pct_b":0.5})");
    const auto short_bands = calc_bollinger({0.2, 0.3});
    EXPECT_EQ(short_bands.to_json().dump(),
              R"({"upper":0.3,"middle":0.3,"lower":0.3,"pct_b":0.5})");

    EXPECT_EQ(calc_support_resistance(first(kSeries, 10)).to_json().dump(),
              R"({"support_1":null,"support_2":null,"resistance_1":null,"resistance_2":null})");
    EXPECT_EQ(calc_rsi({}), 50.0);
    EXPECT_EQ(calc_ema({}, 20), 0.0);
}

TEST(Indicators, UnreadableClosesAreLeftOut) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto spoiled = kSeries;
    spoiled.insert(spoiled.begin() + 30, nan);
    spoiled.insert(spoiled.begin() + 10, std::numeric_limits<double>::infinity());
    spoiled.push_back(nan);
    EXPECT_EQ(calc_rsi(spoiled), calc_rsi(kSeries));
    EXPECT_EQ(calc_ema(spoiled, 20), calc_ema(kSeries, 20));
    EXPECT_EQ(calc_macd(spoiled).to_json(), calc_macd(kSeries).to_json());
    EXPECT_EQ(calc_bollinger(spoiled).to_json(), calc_bollinger(kSeries).to_json());
    EXPECT_EQ(calc_support_resistance(spoiled).to_json(),
              calc_support_resistance(kSeries).to_json());
}

TEST(Indicators, FlatStretchIsBothSupportAndResistanceAndTiesAreKept) {
    // Five 3s, eleven 2s, five 3s, then the last close.
    const auto closes_then = [](double last) {
        std::vector<double> c(5, 3.0);
        c.insert(c.end(), 11, 2.0);
        c.insert(c.end(), 5, 3.0);
        c.push_back(last);
        return c;
    };
    // Under the plateau: its middle point is a resistance, before the 3s.
    EXPECT_EQ(calc_support_resistance(closes_then(1.5)).to_json().dump(),
              R"({"support_1":null,"support_2":null,"resistance_1":2.0,"resistance_2":3.0})");
    // Above it: every plateau point is a support; equal levels are not merged.
    EXPECT_EQ(calc_support_resistance(closes_then(2.5)).to_json().dump(),
              R"({"support_1":2.0,"support_2":2.0,"resistance_1":3.0,"resistance_2":null})");
}

}  // namespace
}  // namespace orvane::market::binance_tools
