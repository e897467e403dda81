// The weighted score against worked examples computed by hand, the ladder
// bounds, and the inputs that must not produce a score.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "analysis/scoring_engine.hpp"

namespace {

using orvane::core::Json;
namespace se = orvane::analysis::scoring_engine;

// Inputs for the hand-computed examples, with the price 0.14 % above support and 2.12 % below
// resistance.
Json worked_example() {
    return Json{{"price", 0.146},        {"rsi_1h", 46.39},          {"rsi_4h", 47.12},
                {"macd_histo", -0.000119}, {"boll_pctb", 0.29},       {"buy_ratio", 0.552},
                {"sell_ratio", 0.448},   {"ob_bid_pct", 0.59},       {"vol_relative", 1.89},
                {"btc_change", 0.79},    {"xlm_change", 0.69},       {"ema20_1h", 0.146395},
                {"ema50_1h", 0.146697},  {"ema20_4h", 0.146991},     {"ema50_4h", 0.145248},
                {"dist_support_pct", 0.14}, {"dist_resistance_pct", 2.12}, {"fear_greed", 9},
                {"funding_rate", -0.00002}, {"xlm_sentiment_up", 93.33}};
}

// A stored weights document with sentiment at zero. Its weights are used as given: rsi keeps 0.25,
// where the defaults scale theirs by 0.85.
Json optimised_weights() {
    return Json{{"weights",
                 {{"sentiment", 0.0}, {"rsi", 0.25}, {"macd", 0.1}, {"bollinger", 0.15},
                  {"trend", 0.1}, {"btc_correlation", 0.08}, {"volume", 0.07},
                  {"fear_greed", 0.12}, {"funding_rate", 0.06}, {"community", 0.07}}}};
}

// Reads one component's score from the record.
double component(const Json& r, const char* name) { return r["scores"][name]["score"].get<double>(); }

TEST(ScoreWorkedExamples, DefaultWeightsHoldNearSupport) {
    // An empty weights document selects the defaults, which are reported as ml_adjusted.
    const Json r = se::compute_score(worked_example(), Json::object());
    EXPECT_EQ(component(r, "rsi"), 0.0);
    EXPECT_EQ(component(r, "macd"), -4);
    EXPECT_EQ(component(r, "bollinger"), 2);
    EXPECT_EQ(component(r, "trend"), -1);
    EXPECT_EQ(component(r, "btc_correlation"), 0);
    EXPECT_EQ(component(r, "volume"), 1);
    EXPECT_EQ(component(r, "fear_greed"), -10);
    EXPECT_EQ(component(r, "funding_rate"), 0);
    EXPECT_EQ(component(r, "community_xlm"), 3);
    EXPECT_EQ(r["scores"]["rsi"]["weight"], 0.17);  // 0.2 x 0.85
    EXPECT_EQ(r["raw_score"], -0.91);
    // vol_relative 1.89 gives 1.1, and −0.91 × 1.1 = −1.001.
    EXPECT_EQ(r["vol_multiplier"], 1.1);
    // -1.0 and HOLD 4 before the support nudge.
    EXPECT_EQ(r["action"], "HOLD");
    EXPECT_EQ(r["confidence"], 5);
    // The support nudge then lifts it to −0.5, with confidence 5.
    EXPECT_DOUBLE_EQ(r["final_score"].get<double>(), -0.5);
    EXPECT_EQ(r["weights_source"], "ml_adjusted");
    // The record keeps its key order; it is shown to the model as written.
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    EXPECT_THAT(keys, testing::ElementsAre("scores", "raw_score", "vol_multiplier", "final_score",
                                           "action", "confidence", "weights_source"));
    // scores starts with sentiment, which scores 0 under weight 0.0.
    EXPECT_EQ(r["scores"].begin().key(), "sentiment");
    EXPECT_EQ(r["scores"]["sentiment"].dump(), R"({"score":0,"weight":0.0})");
}

TEST(ScoreWorkedExamples, OptimisedWeightsUseTheirOwnIntelligenceWeights) {
    const Json r = se::compute_score(worked_example(), optimised_weights());
    // −1.12 × 1.1 = −1.232 before the nudge. Both examples move up by 0.5 after rounding: −1.001
    // to −0.5 here, and −1.232 to −0.73.
    EXPECT_EQ(r["raw_score"], -1.12);
    EXPECT_EQ(r["scores"]["fear_greed"]["weight"], 0.12);
    EXPECT_EQ(r["scores"]["rsi"]["weight"], 0.25);  // scale 1.0
    EXPECT_EQ(r["action"], "HOLD");
    EXPECT_EQ(r["confidence"], 4);  // 3 before the nudge
    EXPECT_DOUBLE_EQ(r["final_score"].get<double>(), -0.73);
}

TEST(ScoreWorkedExamples, BullishSetUpIsABuy) {
    Json p = worked_example();
    // dist_support_pct 1.0 leaves this set-up un-nudged: 3.23 × 1.3 = 4.199 rounds to the 4.2
    // checked below.
    p.update(Json{{"rsi_1h", 28}, {"rsi_4h", 33}, {"macd_histo", 0.0003}, {"boll_pctb", 0.1},
                  {"vol_relative", 2.6}, {"fear_greed", 75}, {"btc_change", 3.5},
                  {"xlm_change", 7.0}, {"ema20_1h", 0.15}, {"ema50_1h", 0.149}, {"price", 0.151},
                  {"dist_support_pct", 1.0}});
    const Json r = se::compute_score(p, Json::object());
    EXPECT_DOUBLE_EQ(component(r, "rsi"), 5.2);
    EXPECT_EQ(component(r, "macd"), 5);
    EXPECT_EQ(component(r, "bollinger"), 7);
    EXPECT_EQ(component(r, "trend"), 7);
    EXPECT_EQ(component(r, "btc_correlation"), 6);
    EXPECT_EQ(component(r, "volume"), 2);
    EXPECT_EQ(component(r, "fear_greed"), 4);
    EXPECT_EQ(r["raw_score"], 3.23);
    EXPECT_EQ(r["vol_multiplier"], 1.3);
    EXPECT_EQ(r["final_score"], 4.2);
    EXPECT_EQ(r["action"], "BUY");
    EXPECT_EQ(r["confidence"], 8);
}

// A bound belongs to the next band.
TEST(ScoreLadders, BoundsBelongToTheNextBand) {
    // Each call sits exactly on a band bound and expects the band above it.
    EXPECT_DOUBLE_EQ(se::score_rsi(30, 50), 2.4);  // s1 = 4, not 6
    EXPECT_EQ(se::score_bollinger(0.65), -2);
    EXPECT_EQ(se::score_volume(0.3), -1);
    // The multiplier's ends: 0.3 gives 0.7 and 2.5 gives 1.3.
    EXPECT_EQ(se::volume_multiplier(0.3), 0.7);
    EXPECT_EQ(se::volume_multiplier(2.5), 1.3);
    EXPECT_EQ(se::score_macd(0.0005), 5);
    EXPECT_EQ(se::score_macd(0.0), -1);
    EXPECT_EQ(se::score_fear_greed(40), 0);
    EXPECT_EQ(se::score_funding_rate(0.0005), 0);
    EXPECT_EQ(se::score_community_sentiment(90), 2);
    EXPECT_EQ(se::score_trend(1, 1, 1, 1, 1), -7);  // ties count as "else"
    EXPECT_EQ(se::score_btc_correlation(-6, 0), -4);  // -6 + 2, clamped range kept
}

// Every technical and intelligence weight at zero, so `whale_boost` alone
// sets the final score and the action ladder can be walked exactly.
Json zero_weights(Json thresholds = nullptr) {
    Json doc{{"weights",
              {{"rsi", 0}, {"macd", 0}, {"bollinger", 0}, {"trend", 0}, {"btc_correlation", 0},
               {"volume", 0}, {"fear_greed", 0}, {"funding_rate", 0}, {"community", 0}}}};
    // Thresholds are stored only when a case gives them.
    if (!thresholds.is_null()) doc["thresholds"] = thresholds;
    return doc;
}

// The worked example without support and resistance distances, so no nudge applies. vol_relative
// 1.0 leaves whale_boost unchanged, so 2.4 ends as 2.4.
Json with(Json extra) {
    Json p = worked_example();
    p.erase("dist_support_pct");
    p.erase("dist_resistance_pct");
    p["vol_relative"] = 1.0;
    p.update(extra);
    return p;
}

TEST(ScoreActions, LadderAndNudges) {
    struct Case {
        const char* what;
        Json extra;
        Json thresholds;
        const char* action;
        int confidence;
        double final_score;
    };
    // The default buy threshold is 4.0, as the "at the buy threshold" case shows, so 0.6 of it is
    // 2.4. Stored thresholds of ±6 move that bound to 3.6, which 4.2 clears. Inverted ones fall
    // back to the defaults.
    const Case cases[] = {
        {"exactly 0.6 x buy threshold", {{"whale_boost", 2.4}}, nullptr, "BUY", 5, 2.4},
        {"exactly 0.6 x sell threshold", {{"whale_boost", -2.4}}, nullptr, "SELL", 5, -2.4},
        {"at the buy threshold", {{"whale_boost", 4.0}}, nullptr, "BUY", 8, 4.0},
        {"strong hold", {{"whale_boost", 1.5}}, nullptr, "HOLD", 4, 1.5},
        {"mild hold", {{"whale_boost", -0.8}}, nullptr, "HOLD", 4, -0.8},
        {"flat", {{"whale_boost", 0.0}}, nullptr, "HOLD", 5, 0.0},
        {"hold between support and resistance",
         {{"whale_boost", 0.0}, {"dist_support_pct", 0.2}, {"dist_resistance_pct", 0.3}},
         nullptr, "HOLD", 7, 0.0},
        {"buy near resistance is not penalised",
         {{"whale_boost", 5.0}, {"dist_resistance_pct", 0.1}}, nullptr, "BUY", 9, 5.0},
        {"sell near support is not boosted",
         {{"whale_boost", -5.0}, {"dist_support_pct", 0.1}}, nullptr, "SELL", 9, -5.0},
        {"stored thresholds", {{"whale_boost", 4.2}},
         {{"score_threshold_buy", 6.0}, {"score_threshold_sell", -6.0}}, "BUY", 7, 4.2},
        {"inverted stored thresholds are set aside", {{"whale_boost", 0.0}},
         {{"score_threshold_buy", -1.0}, {"score_threshold_sell", 1.0}}, "HOLD", 5, 0.0},
        {"pattern and volatility", {{"whale_boost", 1.0}, {"pattern_signal", "BEARISH"},
                                    {"pattern_strength", 2}, {"atr_regime", "TRES_HAUTE"}},
         nullptr, "HOLD", 3, 0.56},
    };
    for (const Case& c : cases) {
        // Names the failing case in the report.
        SCOPED_TRACE(c.what);
        const Json r = se::compute_score(with(c.extra), zero_weights(c.thresholds));
        EXPECT_EQ(r["action"], c.action);
        EXPECT_EQ(r["confidence"], c.confidence);
        // Compared within 1e-12 rather than exactly, since the ladder bounds are products such as
        // 0.6 × threshold.
        EXPECT_NEAR(r["final_score"].get<double>(), c.final_score, 1e-12);
    }
}

TEST(ScoreInputs, NonNumbersAndMissingWeightsFailInsteadOfScoring) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A NaN RSI would fall through every ladder to -10.
    for (const Json& bad : {Json(nan), Json("45"), Json(nullptr)}) {
        Json p = worked_example();
        p["rsi_1h"] = bad;
        EXPECT_THROW(se::compute_score(p, Json::object()), se::ScoreInputError) << bad.dump();
    }
    Json missing = worked_example();
    // A required input that is left out fails too.
    missing.erase("price");
    EXPECT_THROW(se::compute_score(missing, Json::object()), se::ScoreInputError);

    Json no_rsi_weight = optimised_weights();
    // A supplied weights document must name every weight. Without rsi it is refused, not filled
    // from the defaults.
    no_rsi_weight["weights"].erase("rsi");
    EXPECT_THROW(se::compute_score(worked_example(), no_rsi_weight), se::ScoreInputError);

    // Optional inputs that are not finite count as absent: Fear & Greed 50.
    Json p = worked_example();
    // Infinity for the optional fear_greed counts as absent, which scores 0.
    p["fear_greed"] = std::numeric_limits<double>::infinity();
    EXPECT_EQ(component(se::compute_score(p, Json::object()), "fear_greed"), 0);
}

// whale_boost 1e308 once answered confidence -2147483648 and a null score
// with action BUY. Inputs beyond any market's values are refused, through
// the tool as an error record; the largest accepted still scores soundly.
TEST(ScoreInputs, HugeInputsAreRefusedNeverCastBlind) {
    // Each value lies beyond any market's range for its field. The BULLISH signal added below
    // makes pattern_strength count.
    for (const auto& [key, value] :
         std::vector<std::pair<const char*, double>>{{"whale_boost", 1e308},
                                                     {"whale_boost", -1e10},
                                                     {"pattern_strength", 1e300},
                                                     {"dist_support_pct", -1e300},
                                                     {"price", 1e308},
                                                     {"fear_greed", 1e12}}) {
        SCOPED_TRACE(key);
        Json p = with({{key, value}, {"pattern_signal", "BULLISH"}});
        // A direct call throws ScoreRangeError.
        EXPECT_THROW(se::compute_score(p, zero_weights()), se::ScoreRangeError);
        orvane::core::EventLoop loop;
        // Through the tool, the same input yields a record holding only an error that names the
        // field, not an exception.
        const Json envelope =
            loop.run(se::compute_score_tool()(Json{{"params", std::move(p)}}));
        const Json record = Json::parse(envelope["content"][0]["text"].get<std::string>());
        ASSERT_EQ(record.size(), 1u) << record.dump();
        EXPECT_NE(record["error"].get<std::string>().find(key), std::string::npos);
    }
    // whale_boost 1e9 is still accepted; confidence stops at 10 and the final score stays a
    // number.
    const Json edge = se::compute_score(with({{"whale_boost", 1e9}, {"atr_regime", "TRES_BASSE"}}),
                                        zero_weights());
    EXPECT_EQ(edge["action"], "BUY");
    EXPECT_EQ(edge["confidence"], 10);
    EXPECT_TRUE(edge["final_score"].is_number());
}

TEST(ScoreTool, DeclaresTheRequiredIndicatorsInOrder) {
    const auto t = se::compute_score_tool();
    EXPECT_EQ(t.name, "compute_score");
    const Json& params = t.input_schema["properties"]["params"];
    // 15 required indicators, with price first and ema50_4h last. There are 18 properties, so
    // three are optional.
    EXPECT_EQ(params["required"].size(), 15u);
    EXPECT_EQ(params["required"][0], "price");
    EXPECT_EQ(params["required"][14], "ema50_4h");
    EXPECT_EQ(params["properties"].size(), 18u);
    // ema20_1h is declared without a description.
    EXPECT_FALSE(params["properties"]["ema20_1h"].contains("description"));
}

}  // namespace
