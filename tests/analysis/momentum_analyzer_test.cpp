// The momentum analyser: its own indicators, the timeframe score and the
// alignment ladder, the rebound history under the lower band, and the text
// the model reads (a committed snapshot: the model's prompt depends on it).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "analysis_fixture.hpp"

namespace orvane::analysis::test {
namespace {

using namespace momentum_analyzer;

Json tf(const char* direction, int score = 0) {
    return Json{{"direction", direction}, {"score", score}};
}

// Each expectation pins a fallback or a precision rule of the analyser's own indicators, which are
// kept apart from the toolkit's.
TEST(MomentumIndicators, AnalyserEmaAndMacdAreUnroundedAndDefaultToZero) {
    // No closes at all yield exactly 0.0 rather than an exception or NaN.
    EXPECT_EQ(calc_ema({}, 20), 0.0);
    // With fewer values than the period (3 against 20), the result is the last value, 3.5, not the
    // mean of the three.
    EXPECT_EQ(calc_ema({1.0, 2.0, 3.5}, 20), 3.5);
    // Seeded with the mean of the first three, then 0.5 x v + 0.5 x EMA.
    EXPECT_DOUBLE_EQ(calc_ema({1, 2, 3, 5, 9}, 3), ((2.0 * 0.5 + 5 * 0.5) * 0.5 + 9 * 0.5));
    // Not rounded to 6 decimals as the toolkit's EMA is.
    EXPECT_DOUBLE_EQ(calc_ema({0.1234567891, 0.1234567891}, 2), 0.1234567891);

    // With 25 closes MACD is expected to be 0. With 30 closes it is exactly EMA12 minus EMA26, and
    // on a rise it is positive.
    const auto up = ramp(25, 1.0, 0.01);
    EXPECT_EQ(calc_macd(up), 0.0);
    const auto longer = ramp(30, 1.0, 0.01);
    EXPECT_DOUBLE_EQ(calc_macd(longer), calc_ema(longer, 12) - calc_ema(longer, 26));
    EXPECT_GT(calc_macd(longer), 0.0);
    // Ten closes give the neutral 50. Twenty steadily rising closes have no losses, so RSI reaches
    // its ceiling of 100.
    EXPECT_EQ(calc_rsi(ramp(10, 1, 0.1)), 50.0);
    EXPECT_EQ(calc_rsi(ramp(20, 1, 0.1)), 100.0);
}

// Each term of the timeframe score is weighted, and the test traces them to a total of 4 or 10.
TEST(MomentumTimeframes, FewerThanFiftyClosesTakeTheBearishEmaTerm) {
    // A steady rise: every other term is bullish.
    const Json forty = timeframe_of_closes(ramp(40, 1.0, 0.01));
    // With 50 closes EMA20 sits above EMA50, so the EMA term turns from -3 to +3 and the total
    // goes from 4 to 10.
    const Json fifty = timeframe_of_closes(ramp(50, 1.0, 0.01));
    ASSERT_TRUE(forty.is_object());
    // Below fifty closes EMA50 takes EMA20's value, so "EMA20 above EMA50" cannot hold and the
    // bearish -3 applies.
    EXPECT_EQ(forty["ema50"], forty["ema20"]);
    // -3 (EMA20 not above EMA50) +2 (price) +2 (RSI 100) +2 (MACD) +1 (3-candle rise).
    EXPECT_EQ(forty["score"], 4);
    EXPECT_EQ(forty["direction"], "UP");
    EXPECT_EQ(fifty["score"], 10);

    // A steady fall mirrors every term, giving -10 and DOWN.
    const Json falling = timeframe_of_closes(ramp(60, 2.0, -0.01));
    EXPECT_EQ(falling["score"], -10);
    EXPECT_EQ(falling["direction"], "DOWN");
    // Twenty-five closes give null instead of a record.
    EXPECT_TRUE(timeframe_of_closes(ramp(25, 1.0, 0.01)).is_null());

    // Keys are gathered in iteration order, so the record's key order is checked, not only its key
    // set.
    const std::vector<std::string> keys = {"direction", "score", "price", "ema20",
                                           "ema50",     "rsi",   "macd"};
    std::vector<std::string> got;
    for (const auto& item : fifty.items()) got.push_back(item.key());
    EXPECT_EQ(got, keys);
}

TEST(MomentumAlignment, LadderAndCombinedScore) {
    struct Case {
        const char* name;
        Json timeframes;
        const char* alignment;
        const char* signal;
        int strength;
    };
    // Alignment counts only the timeframes present. "two computed, both up" is FULL_BULLISH with
    // 15min absent, and two of three agreeing gives MOSTLY with strength 7.
    const std::vector<Case> cases = {
        {"up up down", {{"15min", tf("UP")}, {"1h", tf("UP")}, {"4h", tf("DOWN")}},
         "MOSTLY_BULLISH", "BUY", 7},
        {"up down neutral", {{"15min", tf("UP")}, {"1h", tf("DOWN")}, {"4h", tf("NEUTRAL")}},
         "MIXED", "HOLD", 3},
        {"two computed, both up", {{"1h", tf("UP")}, {"4h", tf("UP")}}, "FULL_BULLISH", "BUY",
         10},
        {"all down", {{"15min", tf("DOWN")}, {"1h", tf("DOWN")}, {"4h", tf("DOWN")}},
         "FULL_BEARISH", "SELL", 10},
        {"down down up", {{"15min", tf("DOWN")}, {"1h", tf("UP")}, {"4h", tf("DOWN")}},
         "MOSTLY_BEARISH", "SELL", 7},
        {"one neutral", {{"4h", tf("NEUTRAL")}}, "MIXED", "HOLD", 3},
    };
    for (const auto& c : cases) {
        const Json m = momentum_of(c.timeframes);
        EXPECT_EQ(m["alignment"], c.alignment) << c.name;
        EXPECT_EQ(m["signal"], c.signal) << c.name;
        EXPECT_EQ(m["strength"], c.strength) << c.name;
    }
    // An empty set of timeframes gives null, not a MIXED record.
    EXPECT_TRUE(momentum_of(Json::object()).is_null());

    // Scores 5, -3 and 7 combine to 3.6. The 4h score alone gives 3.5, so its weight is 0.5 and
    // 15min and 1h together add 0.1.
    const Json m = momentum_of({{"15min", tf("UP", 5)}, {"1h", tf("DOWN", -3)}, {"4h", tf("UP", 7)}});
    EXPECT_EQ(m["combined_score"], 3.6);
    EXPECT_EQ(m["up_count"], 2);
    EXPECT_EQ(m["down_count"], 1);
    // A missing timeframe adds nothing.
    EXPECT_EQ(momentum_of({{"4h", tf("UP", 7)}})["combined_score"], 3.5);
}

// Builds one candle per hour from the given closes, with timestamps stepping by 3,600,000 ms.
std::vector<Candle> hourly(const std::vector<double>& closes) {
    std::vector<Candle> out;
    // 2026-05-16 00:00 UTC onwards.
    const std::int64_t start = 1778889600000;
    for (std::size_t i = 0; i < closes.size(); ++i)
        out.push_back(candle(start + static_cast<std::int64_t>(i) * 3'600'000, closes[i]));
    return out;
}

// Uses the shared analysis fixture, which provides the fake exchange and the network switch used
// further down.
class BounceTest : public AnalysisTest {};

// Three consecutive closes under the lower band count as three separate bounces, not one episode.
TEST_F(BounceTest, ThreeClosesUnderTheBandAreThreeBounces) {
    std::vector<double> closes;
    // Twenty-six closes alternating between 1.00 and 1.01 keep the band narrow, so the drops that
    // follow fall well below it.
    for (int i = 0; i < 26; ++i) closes.push_back(i % 2 ? 1.01 : 1.00);
    // The drops sit at indices 26, 27 and 28, and the price then holds at 1.0 to the end.
    for (double c : {0.95, 0.90, 0.85, 1.0, 1.0, 1.0, 1.0}) closes.push_back(c);
    const Json b = bounces_of(hourly(closes), "1h", 0.1);
    ASSERT_TRUE(b.is_object());
    EXPECT_EQ(b["total_bounces"], 3);
    EXPECT_EQ(b["interval"], "1h");
    EXPECT_EQ(b["threshold"], 0.1);
    // Rebounds to 1.0 from 0.95, 0.90 and 0.85: 5.26, 11.11 and 17.65 %.
    EXPECT_EQ(b["avg_rebound_pct"], 11.34);
    // Four candles after each drop the close is already back at 1.0, so the 4-candle P&L equals
    // the rebound.
    EXPECT_EQ(b["avg_close_4h_pnl_pct"], 11.34);
    EXPECT_EQ(b["win_rate_pct"], 100.0);
    EXPECT_EQ(b["avg_pct_b_at_entry"], -1.551);
    // Every horizon shows the same 11.34 because nothing moves after the recovery.
    EXPECT_EQ(b["avg_rebounds_by_horizon"].dump(), R"({"4h":11.34,"8h":11.34,"12h":11.34})");
    ASSERT_EQ(b["last_5_bounces"].size(), 3u);
    const Json& first = b["last_5_bounces"][0];
    EXPECT_EQ(first["index"], 26);
    // Index 26 is 26 hours after the first candle, which is 02:00 on the next day, shown as
    // month-day hour:minute.
    EXPECT_EQ(first["time"], "05-17 02:00");
    EXPECT_EQ(first["price"], 0.95);
    EXPECT_EQ(first["pct_b"], -2.25);
    EXPECT_EQ(first["max_rebound_pct"], 5.26);
    EXPECT_EQ(first["close_4h_pnl_pct"], 5.26);
    EXPECT_EQ(first["rebounds"]["12h"], 5.26);

    // A close on the last candle has no horizon after it.
    closes.push_back(0.80);
    const Json with_last = bounces_of(hourly(closes), "1h", 0.1);
    const Json& newest = with_last["last_5_bounces"].back();
    // A bounce with nothing after it reports zeros and an empty horizon map.
    EXPECT_EQ(newest["max_rebound_pct"], 0.0);
    EXPECT_EQ(newest["close_4h_pnl_pct"], 0.0);
    EXPECT_TRUE(newest["rebounds"].empty());

    // A flat series and a steady rise are both expected to give null, not a record with zero
    // bounces.
    EXPECT_TRUE(bounces_of(hourly(std::vector<double>(29, 1.0)), "1h", 0.1).is_null());
    EXPECT_TRUE(bounces_of(hourly(ramp(60, 1.0, 0.01)), "1h", 0.1).is_null());
}

// The text the model reads, from fixed candles on FakeBinance.
TEST_F(BounceTest, TextForTheModelMatchesItsSnapshot) {
    // A sine wave with a period of about 38 hourly candles (2π × 6) on a slow upward drift. It
    // crosses the lower band many times, giving 118 occurrences.
    std::vector<double> h1;
    for (int i = 0; i < 500; ++i) h1.push_back(0.25 + 0.01 * std::sin(i / 6.0) + 0.00002 * i);
    // Two forced dips near the end produce the newest and deepest bounces seen at the bottom of
    // the 1h list.
    h1[480] = 0.22;
    h1[481] = 0.221;
    binance_.set_klines_from_closes("XLMEUR", "1h", h1);
    // The 15m closes rise and the 4h closes fall, which yields the UP, UP, DOWN alignment in the
    // snapshot.
    binance_.set_klines_from_closes("XLMEUR", "15m", ramp(50, 0.25, 0.0004));
    binance_.set_klines_from_closes("XLMEUR", "4h", ramp(200, 0.30, -0.0002));

    const std::string text = format_for_claude();
    // Checked against an independent computation of the same candles. A
    // negative average keeps the line's leading "+" ("+-0.07%"), as the
    // model has always read it.
    const std::string expected =
        "\n--- MULTI-TIMEFRAME MOMENTUM ---\n"
        "  Alignement: MOSTLY_BULLISH | Signal: BUY | Force: 7/10 | Score combine: +0.3\n"
        "    15min: UP      ^ | score=+9 | RSI=100 | EMA20=>EMA50 | MACD=+0.002800\n"
        "    1h   : UP      ^ | score=+10 | RSI=68 | EMA20=>EMA50 | MACD=+0.003694\n"
        "    4h   : DOWN    v | score=-9 | RSI=0 | EMA20=<EMA50 | MACD=-0.001400\n"
        "\n--- HISTORIQUE REBONDS BOLLINGER 1h (%B < 0.1) ---\n"
        "  118 occurrences | Win rate: 58.5% | Rebond moyen: +2.01%\n"
        "  Rebond moyen par horizon: 4h: +-0.07% | 8h: +0.58% | 12h: +2.01%\n"
        "  Close apres 4 bougies: -1.00% en moyenne\n"
        "  5 derniers rebonds:\n"
        "    03-02 13:00 | prix=0.2513 | %B=-0.051 | rebond max: +2.64%\n"
        "    03-02 14:00 | prix=0.2505 | %B=-0.003 | rebond max: +3.64%\n"
        "    03-02 15:00 | prix=0.2500 | %B=0.043 | rebond max: +4.55%\n"
        "    03-02 16:00 | prix=0.2200 | %B=-0.985 | rebond max: +19.53%\n"
        "    03-02 17:00 | prix=0.2210 | %B=-0.347 | rebond max: +19.69%\n"
        "\n--- HISTORIQUE REBONDS BOLLINGER 4h (%B < 0.1) ---\n"
        "  180 occurrences | Win rate: 0.0% | Rebond moyen: +-0.07%\n"
        "  Rebond moyen par horizon: 4h: +-0.07% | 8h: +-0.07% | 12h: +-0.07%\n"
        "  Close apres 4 bougies: -0.28% en moyenne\n"
        "  5 derniers rebonds:\n"
        "    03-02 16:00 | prix=0.2610 | %B=0.045 | rebond max: +-0.08%\n"
        "    03-02 20:00 | prix=0.2608 | %B=0.045 | rebond max: +-0.08%\n"
        "    03-03 00:00 | prix=0.2606 | %B=0.045 | rebond max: +-0.08%\n"
        "    03-03 04:00 | prix=0.2604 | %B=0.045 | rebond max: +-0.08%\n"
        "    03-03 08:00 | prix=0.2602 | %B=0.045 | rebond max: +0.00%";
    // Compared character for character, so any change to spacing, rounding, sign or label breaks
    // this test.
    EXPECT_EQ(text, expected);
}

TEST_F(BounceTest, NothingComputedIsAnEmptyText) {
    // With the exchange unreachable, nothing is computed and every entry point yields its empty
    // form.
    network_down();
    EXPECT_EQ(format_for_claude(), "");
    EXPECT_TRUE(multi_timeframe_momentum().is_null());
    // A record whose momentum is null formats to an empty string, not to headers with no data.
    EXPECT_EQ(format_text(Json{{"momentum", nullptr}}), "");
}

}  // namespace
}  // namespace orvane::analysis::test
