// Multi-pair analysis: triangulation and BTC divergence, the hour and
// weekday statistics, the correlations (checked against an independent
// computation) and the combined record against FakeBinance and Redis.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "analysis_fixture.hpp"

namespace orvane::analysis::test {
namespace {

using namespace multi_pair;

// Builds a pair record with only the two fields triangulation reads. The 24h change defaults to 0.
Json pair(double momentum, double change = 0.0) {
    return Json{{"momentum_5h_pct", momentum}, {"change_24h_pct", change}};
}

TEST(MultiPairTriangulation, AgreementAndBtcDivergence) {
    struct Case {
        const char* name;
        Json pairs;
        const char* triangulation;
        int boost;
        const char* divergence;
    };
    // Divergence is CORRELATED for XLM/BTC changes of 1.0 and -1.0 and flips only beyond them
    // (1.01, -1.5). A zero momentum breaks agreement, as in "a flat market".
    const std::vector<Case> cases = {
        {"all up", {{"XLM/EUR", pair(0.4)}, {"XLM/USDT", pair(0.2)}, {"XLM/BTC", pair(0.1, 1.0)}},
         "BULLISH", 2, "CORRELATED"},
        {"all down", {{"XLM/EUR", pair(-0.4)}, {"XLM/BTC", pair(-0.1, 1.01)}}, "BEARISH", 2,
         "XLM_OUTPERFORMS_BTC"},
        {"mixed", {{"XLM/EUR", pair(0.4)}, {"XLM/BTC", pair(-0.1, -1.5)}}, "MIXED", 0,
         "BTC_OUTPERFORMS_XLM"},
        {"a flat market", {{"XLM/EUR", pair(0.4)}, {"XLM/USDT", pair(0.0)}}, "MIXED", 0,
         "CORRELATED"},
        {"no market answered", Json::object(), "MIXED", 0, "CORRELATED"},
        {"at -1.0", {{"XLM/BTC", pair(0.1, -1.0)}}, "BULLISH", 2, "CORRELATED"},
    };
    for (const auto& c : cases) {
        const Json r = triangulate(c.pairs);
        EXPECT_EQ(r["triangulation"], c.triangulation) << c.name;
        EXPECT_EQ(r["confidence_boost"], c.boost) << c.name;
        EXPECT_EQ(r["btc_divergence"], c.divergence) << c.name;
        // The input pairs are echoed back unchanged inside the result.
        EXPECT_EQ(r["pairs"], c.pairs) << c.name;
    }
}

// Volumes are read by index, so they must be at least as long as the closes. Timestamps start at
// zero and step by one hour.
std::vector<Candle> with_volumes(const std::vector<double>& closes,
                                 const std::vector<double>& volumes) {
    std::vector<Candle> out;
    for (std::size_t i = 0; i < closes.size(); ++i) {
        Candle c = candle(static_cast<std::int64_t>(i) * 3'600'000, closes[i]);
        c.volume = volumes[i];
        out.push_back(c);
    }
    return out;
}

TEST(MultiPairSignals, MomentumAndVolumeTrend) {
    const Json ticker = {{"lastPrice", "0.25000000"},
                         {"priceChangePercent", "-1.250"},
                         {"quoteVolume", "123456.789"}};
    // The ticker's strings become numbers (quote volume rounded to 2 decimals). Momentum compares
    // the last close, 1.05, with the one five candles back, 1.1: -4.545 %.
    const Json r = pair_signal_of(
        ticker, with_volumes({1.0, 1.0, 1.1, 1.0, 1.0, 1.0, 1.05}, {10, 10, 10, 10, 13, 13, 13}));
    EXPECT_EQ(r.dump(), R"({"price":0.25,"change_24h_pct":-1.25,"volume_24h":123456.79,)"
                        R"("momentum_5h_pct":-4.545,"volume_trend":"INCREASING"})");
    struct Case {
        std::vector<double> volumes;
        const char* trend;
    };
    // A 30 % drop (10 to 7) is DECREASING while a 20 % rise stays STABLE. Histories of two and
    // five volumes come out STABLE even for 1 to 5.
    for (const auto& c : std::vector<Case>{{{10, 10, 10, 7, 7, 7}, "DECREASING"},
                                           {{10, 10, 10, 12, 12, 12}, "STABLE"},
                                           {{10, 10}, "STABLE"},
                                           {{1, 1, 1, 1, 5}, "STABLE"}}) {
        const std::vector<double> closes(c.volumes.size(), 1.0);
        EXPECT_EQ(pair_signal_of(ticker, with_volumes(closes, c.volumes))["volume_trend"], c.trend);
    }
    // Fewer than five closes: no momentum.
    EXPECT_EQ(pair_signal_of(ticker, with_volumes({1, 2, 3, 4}, {1, 1, 1, 1}))["momentum_5h_pct"],
              0.0);
    // A ticker without its fields throws instead of yielding zeros.
    EXPECT_THROW(pair_signal_of(Json::object(), {}), std::runtime_error);
}

// Adds a helper that places one candle at a chosen day offset and hour.
class MultiPairTest : public AnalysisTest {
  protected:
    // One candle a day at `hour`, on the weekday of day `d` (2026-03-02 is
    // a Monday), with the given return.
    static Candle on(int d, int hour, double ret_pct, double volume = 100) {
        const std::int64_t monday = 1772409600000;  // 2026-03-02 00:00 UTC
        const std::int64_t ts = monday + d * 86'400'000LL + hour * 3'600'000LL;
        // Opens at 1.0 and closes moved by the given percentage.
        Candle c{ts, 1.0, 1.0, 1.0, 1.0 + ret_pct / 100.0, volume};
        // High and low are taken from open and close so the candle stays consistent whichever way
        // it moved.
        c.high = std::max(c.open, c.close);
        c.low = std::min(c.open, c.close);
        return c;
    }
};

TEST_F(MultiPairTest, TimeAnalysisByHourAndWeekday) {
    // Returns at 07:00 are 0.10, 0.30 and 0.30, averaging 0.2333, with volumes 50, 150 and 100
    // averaging 100.
    std::vector<Candle> candles = {
        on(0, 7, 0.10, 50),  on(1, 7, 0.30, 150), on(2, 9, -0.20),   on(3, 7, 0.30),
        on(3, 12, -0.01),    on(4, 9, -0.10),     on(5, 12, 0.02),   on(6, 12, -0.40),
        on(7, 12, 0.05),
    };
    const Json r = time_analysis_of(candles, clock_.now());  // Tuesday 12:00
    EXPECT_EQ(r["hours"]["07:00"].dump(),
              R"({"avg_return_pct":0.2333,"avg_volume":100.0,"win_rate_pct":100.0,"samples":3})");
    // The four 12:00 returns, -0.01, 0.02, -0.40 and 0.05, sum to -0.34: a mean of -0.085 with 2
    // of 4 positive.
    EXPECT_EQ(r["hours"]["12:00"]["avg_return_pct"], -0.085);
    EXPECT_EQ(r["hours"]["12:00"]["win_rate_pct"], 50.0);
    std::vector<std::string> hours;
    for (const auto& item : r["hours"].items()) hours.push_back(item.key());
    // Only hours that have samples appear, in ascending order.
    EXPECT_EQ(hours, (std::vector<std::string>{"07:00", "09:00", "12:00"}));
    EXPECT_EQ(r["best_hours_to_buy"], Json::array({"07:00"}));
    // The 09:00 mean is -0.15 and the 12:00 mean is -0.085. Both are negative, so both are sell
    // hours.
    EXPECT_EQ(r["best_hours_to_sell"], Json::array({"09:00", "12:00"}));
    // Day offsets 0 and 7 both land on Monday: (0.10 + 0.05) / 2 = 0.075.
    EXPECT_EQ(r["days"]["Monday"]["samples"], 2);
    EXPECT_EQ(r["days"]["Monday"]["avg_return_pct"], 0.075);
    std::vector<std::string> days;
    for (const auto& item : r["days"].items()) days.push_back(item.key());
    // All seven weekdays are listed in calendar order.
    EXPECT_EQ(days, (std::vector<std::string>{"Monday", "Tuesday", "Wednesday", "Thursday",
                                              "Friday", "Saturday", "Sunday"}));
    // Tuesday holds the single 0.30 return, above Thursday's (0.30 - 0.01) / 2 = 0.145. Sunday's
    // -0.40 is the lowest.
    EXPECT_EQ(r["best_day"], "Tuesday");
    EXPECT_EQ(r["worst_day"], "Sunday");
    EXPECT_EQ(r["current_hour"], 12);
    EXPECT_EQ(r["current_day"], "Tuesday");
    // False at 12:00, an hour whose mean is negative.
    EXPECT_EQ(r["is_good_time"], false);

    // Two weekdays with the same highest mean: the earlier one.
    const Json tie = time_analysis_of({on(3, 7, 0.5), on(1, 7, 0.5), on(0, 7, 0.1)},
                                      local("2026-03-03T07:30:00"));
    // Thursday comes first in the input yet Tuesday wins, so ties follow weekday order, not input
    // order.
    EXPECT_EQ(tie["best_day"], "Tuesday");
    EXPECT_EQ(tie["worst_day"], "Monday");
    EXPECT_EQ(tie["is_good_time"], true);

    // With no candles, the hour map is empty and the best day is null.
    const Json none = time_analysis_of({}, clock_.now());
    EXPECT_TRUE(none["best_day"].is_null());
    EXPECT_TRUE(none["hours"].empty());
}

// Pearson's r by the textbook sums, in long double.
long double reference_r(const std::vector<double>& x, const std::vector<double>& y) {
    // Running sums kept in long double give a check computed apart from the code under test, tight
    // enough for the 1e-12 tolerance.
    long double n = x.size(), sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        sx += x[i], sy += y[i], sxx += (long double)x[i] * x[i], syy += (long double)y[i] * y[i];
        sxy += (long double)x[i] * y[i];
    }
    return (n * sxy - sx * sy) / std::sqrt((n * sxx - sx * sx) * (n * syy - sy * sy));
}

TEST(MultiPairCorrelation, PearsonMatchesAnIndependentComputation) {
    const auto a = wave(50, 1.0, 0.3, 7.0, 0.01);
    const auto b = wave(50, 5.0, -2.0, 11.0, 0.02);
    std::vector<double> c;
    // c is mostly a scaled copy of a, so one of the three pairs is strongly correlated.
    for (std::size_t i = 0; i < a.size(); ++i) c.push_back(3 * a[i] + 0.1 * b[i]);
    for (const auto& [x, y] : std::vector<std::pair<std::vector<double>, std::vector<double>>>{
             {a, b}, {a, c}, {b, c}}) {
        const auto r = pearson(x, y);
        ASSERT_TRUE(r);
        EXPECT_NEAR(*r, static_cast<double>(reference_r(x, y)), 1e-12);
    }
    EXPECT_DOUBLE_EQ(*pearson({1, 2, 3}, {2, 4, 6}), 1.0);
    // A constant series has zero variance, and the test expects no value instead of a division by
    // zero.
    EXPECT_FALSE(pearson({1, 1, 1}, {1, 2, 3}));
    // A single point has no variance either and gives no value.
    EXPECT_FALSE(pearson({1}, {1}));
}

TEST(MultiPairCorrelation, ConstantSeriesIsLeftOutInsteadOfBreakingTheOrder) {
    const auto xlm = wave(40, 1.0, 0.05, 6.0);
    std::vector<double> eth, ada;
    // ETH rises with XLM and ADA moves against it, so both have |r| = 1.
    for (double v : xlm) eth.push_back(2 * v + 1), ada.push_back(3 - v);
    const std::map<std::string, std::vector<double>> closes = {
        {"XLM", xlm},
        {"BTC", std::vector<double>(40, 90000.0)},  // did not move for a week
        {"ETH", eth},
        {"SOL", wave(40, 100, 3, 5.0)},
        {"ADA", ada},
    };
    // A constant BTC would give an undefined r. It is dropped, and every remaining value is
    // checked to be finite.
    const Json r = correlations_of(closes, {"XLM", "BTC", "ETH", "SOL", "ADA"});
    EXPECT_FALSE(r["correlations"].contains("BTC"));
    std::vector<std::string> order;
    for (const auto& item : r["correlations"].items()) order.push_back(item.key());
    ASSERT_EQ(order.size(), 3u);
    // SOL, the weakest, is last, after ETH and ADA, so entries are not kept in the asset list's
    // order.
    EXPECT_EQ(order[2], "SOL");
    for (const auto& [asset, c] : r["correlations"].items()) {
        ASSERT_TRUE(c["correlation"].is_number()) << asset;
        EXPECT_TRUE(std::isfinite(c["correlation"].get<double>())) << asset;
    }
    EXPECT_EQ(r["least_correlated"], "SOL");
    // 168 hours is 7 × 24.
    EXPECT_EQ(r["period_hours"], 168);

    // Few common returns are left out too; a constant XLM leaves nothing.
    const Json short_ = correlations_of({{"XLM", xlm}, {"ETH", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}},
                                        {"XLM", "ETH"});
    EXPECT_TRUE(short_["correlations"].empty());
    EXPECT_TRUE(short_["most_correlated"].is_null());
    EXPECT_EQ(short_["insight"], "N/A");
    EXPECT_TRUE(correlations_of({{"XLM", std::vector<double>(40, 0.3)}, {"ETH", eth}},
                                {"XLM", "ETH"})["correlations"]
                    .empty());
}

TEST(MultiPairCorrelation, StrengthDirectionAndInsight) {
    const auto xlm = wave(60, 1.0, 0.05, 6.0);
    std::vector<double> same, opposite;
    // A doubled series gives r = 1.0 and a mirrored one gives r = -1.0.
    for (double v : xlm) same.push_back(v * 2), opposite.push_back(2 - v);
    const Json r = correlations_of({{"XLM", xlm}, {"ETH", same}, {"ADA", opposite}},
                                   {"XLM", "ETH", "ADA"});
    EXPECT_EQ(r["correlations"]["ETH"].dump(),
              R"({"correlation":1.0,"strength":"FORTE","direction":"POSITIVE"})");
    EXPECT_EQ(r["correlations"]["ADA"]["direction"], "NEGATIVE");
    // ADA also has |r| = 1, but ETH, the positive one, is named most correlated.
    EXPECT_EQ(r["most_correlated"], "ETH");
    EXPECT_EQ(r["insight"], "XLM est le plus correle avec ETH (1.0)");
}

TEST_F(MultiPairTest, CombinedRecordFromTheExchangeCachedInRedis) {
    use_redis();
    // The three XLM markets rise together, and their tickers report a 1.5 % daily change.
    for (const char* s : {"XLMEUR", "XLMUSDT", "XLMBTC"}) {
        binance_.set_klines_from_closes(s, "1h", ramp(500, 0.20, 0.0001));
        binance_.set_ticker_24h(s, {.price_change_percent = 1.5, .quote_volume = 5000});
    }
    for (const char* s : {"BTCEUR", "ETHEUR", "SOLUSDT", "ADAEUR"})
        binance_.set_klines_from_closes(s, "1h", wave(168, 100, 5, 9.0, 0.1));
    // Overrides ETHEUR with a flat series after the loop, so only ETH drops out of the
    // correlations.
    binance_.set_klines_from_closes("ETHEUR", "1h", std::vector<double>(168, 2000.0));

    const Json r = all_analysis();
    EXPECT_EQ(r["multi_pair"]["pairs"].size(), 3u);
    EXPECT_EQ(r["multi_pair"]["triangulation"], "BULLISH");
    // XLM/BTC's 1.5 % change is above the 1.0 band, so XLM outperforms.
    EXPECT_EQ(r["multi_pair"]["btc_divergence"], "XLM_OUTPERFORMS_BTC");
    EXPECT_EQ(r["time_analysis"]["current_day"], "Tuesday");
    // Five hundred hourly candles cover every hour of the day.
    EXPECT_EQ(r["time_analysis"]["hours"].size(), 24u);
    // ETH did not move: left out, the others are there.
    EXPECT_EQ(r["correlations"]["correlations"].size(), 3u);
    EXPECT_FALSE(r["correlations"]["correlations"].contains("ETH"));

    // The second call must be answered from the cache: the kline request count stays the same.
    const auto requests = binance_.request_count("GET", "/api/v3/klines");
    EXPECT_EQ(all_analysis(), r);
    EXPECT_EQ(binance_.request_count("GET", "/api/v3/klines"), requests);
    EXPECT_TRUE(cache::cache_get("multi:all").is_object());
    EXPECT_TRUE(cache::cache_get("time_analysis:XLMEUR:500h").is_object());
    EXPECT_TRUE(cache::cache_get("correlation_matrix:XLM:5assets:168h").is_object());
    EXPECT_TRUE(cache::cache_get("ticker24h:xlmbtc").is_object());
}

TEST_F(MultiPairTest, FailedMarketsAreLeftOutAndAFailedPartFailsTheWhole) {
    for (const char* s : {"XLMEUR", "XLMUSDT", "XLMBTC"})
        binance_.set_klines_from_closes(s, "1h", ramp(30, 0.20, 0.001));
    // Only one ticker request fails, so one market is dropped and the other two remain.
    binance_.fail_next("GET", "/api/v3/ticker/24hr", BinanceFault::error(500, -1000, "panne"));
    const Json signals = get_pair_signals();
    EXPECT_EQ(signals["pairs"].size(), 2u);

    // Every kline request fails from here on, which fails the time analysis.
    binance_.fail_always("GET", "/api/v3/klines", BinanceFault::error(503, -1001, "Internal error"));
    try {
        all_analysis();
        FAIL() << "a failed time analysis must fail the combined record";
    } catch (const std::exception& e) {
        // A starts-with check: the error message names the failed part first.
        EXPECT_EQ(std::string(e.what()).rfind("time_analysis: ", 0), 0u) << e.what();
    }
}

// A market that does not answer is left behind at the deadline, even when
// the caller could have run it itself: the call never waits on the request's
// own (much longer) time-out.
TEST_F(MultiPairTest, AHangingMarketIsLeftOutAtTheDeadline) {
    // The request's own read time-out is 30 s, far longer than the 500 ms fetch deadline set
    // below.
    market::BinanceRestOptions o;
    o.base_url = binance_.base_url();
    o.read_timeout = 30s;
    orvane::test::install_test_toolkit(o, clock_);
    MultiPairOptions mp = current_options();
    mp.fetch_timeout = 500ms;
    set_options(mp);
    for (const char* s : {"XLMEUR", "XLMUSDT", "XLMBTC"})
        binance_.set_klines_from_closes(s, "1h", ramp(30, 0.20, 0.001));
    // Every ticker request hangs instead of failing.
    binance_.fail_always("GET", "/api/v3/ticker/24hr",
                         BinanceFault::transport(orvane::test::Fault::Hang));

    const auto start = std::chrono::steady_clock::now();
    const Json signals = get_pair_signals();
    // Ten seconds is well under the 30 s read time-out, so returning in time proves the deadline
    // cut the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // With every market dropped, triangulation falls back to the same result as an empty input.
    EXPECT_TRUE(signals["pairs"].empty());
    EXPECT_EQ(signals["triangulation"], "MIXED");
    EXPECT_EQ(signals["confidence_boost"], 0);
}

TEST_F(MultiPairTest, ToolReturnsTheRecord) {
    // All seven symbols get data, so the four reference assets each yield a correlation.
    for (const char* s : {"XLMEUR", "XLMUSDT", "XLMBTC", "BTCEUR", "ETHEUR", "SOLUSDT", "ADAEUR"})
        binance_.set_klines_from_closes(s, "1h", wave(200, 1, 0.1, 13.0));
    const auto tool = multi_pair_tool();
    EXPECT_EQ(tool.name, "multi_pair_analysis");
    EXPECT_EQ(tool.description, "Multi-paires: triangulation, time analysis, correlations");
    core::EventLoop loop;
    // The tool runs on an event loop and returns an envelope whose first content item holds the
    // record as JSON text.
    const Json envelope = loop.run(tool(Json::object()));
    const Json r = Json::parse(envelope["content"][0]["text"].get<std::string>());
    EXPECT_TRUE(r.contains("multi_pair"));
    EXPECT_TRUE(r.contains("time_analysis"));
    EXPECT_EQ(r["correlations"]["correlations"].size(), 4u);
}

}  // namespace
}  // namespace orvane::analysis::test
