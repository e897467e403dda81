// Hints and concepts: the patterns over English and accented French, the
// grouping keys, the Wilson bound at the default settings, realised outcomes
// (never price targets) as results, the clustering by single tokens and the
// keyword names used when no model names a cluster.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "learning/edge/concept_synthesizer.hpp"
#include "learning/edge/hint_extractor.hpp"

namespace orvane::learning::edge {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

Json trade(const std::string& action, const std::string& reasoning, Json extra = Json::object()) {
    Json t = Json::object();
    t["timestamp"] = "2026-01-01T00:00:00";
    t["action"] = action;
    t["symbol"] = "XLMEUR";
    t["trade_context"] = Json{{"reasoning", reasoning}, {"market_context", ""}, {"candle_analysis", ""}};
    for (auto& [k, v] : extra.items()) t[k] = v;
    return t;
}

Json sell(double pnl_pct) {
    return Json{{"timestamp", "2026-01-01T01:00:00"}, {"action", "SELL"}, {"symbol", "XLMEUR"},
                {"pnl_pct", pnl_pct}};
}

// Each case pairs a reasoning text with the exact list and order of conditions extracted from it;
// the empty list is what text with no known pattern gives.
TEST(HintPatterns, EachPatternGivesItsCondition) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"RSI(14): 28 et MACD bullish", {"rsi_{tf} {op} 28", "macd_cross_bullish"}},
        {"rsi sous 30", {"rsi_{tf} < 30"}},
        {"RSI overbought 70", {"rsi_{tf} > 70"}},
        {"MACD histo positif", {"macd_histogram_positif"}},
        {"Prix sur la bande INFÉRIEURE", {"bollinger_lower_touch"}},
        {"Bollinger upper touchee", {"bollinger_upper_touch"}},
        {"pct_b: 0.12", {"bollinger_%b_{op}_0.12"}},
        {"EMA 50 en support", {"ema{tf}"}},
        {"EMA12 > EMA26", {"ema{tf}", "ema{tf1}_cross_ema{tf2}"}},
        {"Volume au-dessus de la moyenne", {"volume_spike"}},
        {"Tendance HAUSSIÈRE confirmee", {"trend_HAUSSIÈRE"}},
        {"tendance baissière", {"trend_baissière"}},
        {"rien a signaler", {}},
    };
    // SCOPED_TRACE puts the input text into any failure message, so a broken row of the table can
    // be found.
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(extract_conditions(text), expected);
    }
    // Invalid UTF-8 never makes the extraction throw.
    EXPECT_EQ(extract_conditions("RSI(14) 25 \xff\xfe MACD bearish"),
              (std::vector<std::string>{"rsi_{tf} {op} 25", "macd_cross_bearish"}));
}

TEST(HintExtraction, GroupKeyAndTheWilsonBoundAtTheDefaults) {
    // With a win rate of 1 the Wilson lower bound reduces to 1/(1+z²/n), and z = 1.96 gives these
    // figures: 1/1.38416 = 0.7225 for n = 10, 1/1.96 = 0.5101 for n = 4 and 1/2.2805 = 0.4385 for
    // n = 3; no samples give 0 rather than a division by zero.
    EXPECT_NEAR(wilson_lower_bound(1.0, 10), 0.7225, 5e-5);
    EXPECT_NEAR(wilson_lower_bound(1.0, 3), 0.4385, 5e-5);
    EXPECT_NEAR(wilson_lower_bound(1.0, 4), 0.5101, 5e-5);
    EXPECT_EQ(wilson_lower_bound(0.5, 0), 0.0);

    // Each winner is a BUY whose reasoning holds the RSI and MACD patterns, followed by a SELL of
    // the same symbol closing at +2.5 %.
    auto journal = [](int winners) {
        Json trades = Json::array();
        for (int i = 0; i < winners; ++i) {
            trades.push_back(trade("BUY", "RSI(14): 28 et MACD bullish"));
            trades.push_back(sell(2.5));
        }
        return trades;
    };
    // Three winning pairs give no hint, while four give one whose confidence is the n = 4 bound,
    // 0.5101.
    EXPECT_TRUE(HintExtractor().extract(journal(3)).empty());
    const auto hints = HintExtractor().extract(journal(4));
    ASSERT_EQ(hints.size(), 1u);
    EXPECT_EQ(hints[0].direction, "BUY");
    // The text names RSI first, yet the key puts macd_cross_bullish first, so the key does not
    // follow extraction order; conditions are joined with a bare AND.
    EXPECT_EQ(hints[0].trigger_condition, "macd_cross_bullishANDrsi_{tf} {op} 28");
    EXPECT_EQ(hints[0].sample_size, 4);
    EXPECT_EQ(hints[0].win_rate, 1.0);
    EXPECT_EQ(hints[0].avg_pnl_pct, 2.5);
    EXPECT_EQ(hints[0].confidence, 0.5101);
    // The id is "hint_" plus eight more characters, 13 in all.
    EXPECT_EQ(hints[0].hint_id.rfind("hint_", 0), 0u);
    EXPECT_EQ(hints[0].hint_id.size(), 13u);
}

// A BUY's result is the realised result of the next SELL of its symbol; a
// price target is no result. Buys aimed at a high target that then lost give
// no winning hint, and a trade with no known result stays out.
TEST(HintExtraction, ResultsAreRealisedOutcomesNotTargets) {
    Json trades = Json::array();
    // Five rounds of a MACD buy aiming at a 0.2 target, another symbol's +9 % exit, then the buy's
    // own exit at -1.5 %.
    for (int i = 0; i < 5; ++i) {
        trades.push_back(trade("BUY", "MACD bullish", {{"trade_context",
                                                        Json{{"reasoning", "MACD bullish"},
                                                             {"expected_target", 0.2}}}}));
        // Another market's SELL between them is not this BUY's exit.
        Json other = sell(9.0);
        // Only the symbol differs from the XLMEUR exits, so pairing must go by symbol and not by
        // position in the journal.
        other["symbol"] = "XLMUSDT";
        trades.push_back(other);
        trades.push_back(sell(-1.5));
    }
    // Open buys with a target and no exit yet: no result.
    for (int i = 0; i < 5; ++i) trades.push_back(trade("ACHAT", "RSI sous 30", {{"trade_context", Json{{"reasoning", "RSI sous 30"}, {"expected_target", 0.3}}}}));
    // Results are indexed like the journal: entry 0 (the first BUY) takes -1.5 from the XLMEUR
    // SELL two entries later, entry 1 is the XLMUSDT SELL's own 9.0, and entry 15, the first open
    // ACHAT after the 15 entries of the loop, has no later exit.
    const auto results = trade_results(trades);
    EXPECT_EQ(results[0], -1.5);
    EXPECT_EQ(results[1], 9.0);
    EXPECT_FALSE(results[15].has_value());
    // The MACD buys all lost and the RSI buys have no result, so no group qualifies, whatever
    // their targets.
    EXPECT_TRUE(HintExtractor().extract(trades).empty());
    // With the same trades winning, the hint is there.
    for (auto& t : trades)
        if (t.contains("pnl_pct") && t["symbol"] == "XLMEUR") t["pnl_pct"] = 1.5;
    const auto hints = HintExtractor().extract(trades);
    ASSERT_EQ(hints.size(), 1u);
    // The RSI buys still have no result, so only the MACD group gives a hint.
    EXPECT_EQ(hints[0].trigger_condition, "macd_cross_bullish");
    EXPECT_EQ(hints[0].win_rate, 1.0);
}

// Test hint with fixed sample size 5 and win rate 0.8; its id is "hint_" plus the condition's
// first four characters, so two hints with the same opening share an id.
Hint hint(const std::string& condition, const std::string& direction, double confidence = 0.6) {
    Hint h;
    h.trigger_condition = condition;
    h.direction = direction;
    h.hint_id = "hint_" + condition.substr(0, 4);
    h.sample_size = 5;
    h.win_rate = 0.8;
    h.confidence = confidence;
    return h;
}

TEST(ConceptSynthesis, TokensAndSingleTokenClusters) {
    // The comparison sign is dropped and the closing brace trimmed; in the second case brackets,
    // commas, quotes and semicolons go, the text is lowercased and "et" is not kept.
    EXPECT_THAT(condition_tokens("rsi_{tf} < 30"), ElementsAre("rsi_{tf", "30"));
    EXPECT_THAT(condition_tokens("(RSI , 'x'; \"y\" et MACD)"), ElementsAre("rsi", "x", "y", "macd"));
    // The joined condition is a single token unlike the plain one, so the two share nothing and
    // score 0.
    EXPECT_EQ(condition_similarity("macd_cross_bullish", "macd_cross_bullishANDvolume_spike"), 0.0);
    // "and" and "<" give no token, so the sets are {rsi, 30, macd} and {rsi, 30}: 2 shared over 3
    // in all.
    EXPECT_NEAR(condition_similarity("rsi < 30 and macd", "rsi < 30"), 2.0 / 3.0, 1e-12);

    // The two macd_cross_bullish hints cluster together although their directions differ; the AND
    // form scores 0 against them and stands alone.
    const auto clusters = ConceptSynthesizer().cluster(
        {hint("macd_cross_bullish", "BUY"), hint("macd_cross_bullishANDvolume_spike", "BUY"),
         hint("macd_cross_bullish", "SELL")});
    ASSERT_EQ(clusters.size(), 2u);
    EXPECT_EQ(clusters[0].size(), 2u);  // the opening hint takes its equal
    EXPECT_EQ(clusters[1][0].trigger_condition, "macd_cross_bullishANDvolume_spike");
}

TEST(ConceptSynthesis, KeywordNamesWithoutAModel) {
    // NameCall{} is empty, so every concept gets the keyword name.
    const auto concepts = ConceptSynthesizer().synthesize(
        {hint("rsi_{tf} < 30", "BUY", 0.55), hint("trend_bearish", "SELL", 0.7),
         hint("volume_spike AND macd_cross_bearish AND trend_bearish", "SELL", 0.2)},
        NameCall{});
    ASSERT_EQ(concepts.size(), 3u);
    // Ordered by confidence.
    EXPECT_EQ(concepts[0].name, "Vente sur trend_bearish");
    // A SELL's rule ends with "VENDRE" while a BUY's keeps the direction "BUY"; the name uses
    // tokens ("rsi_{tf") but the rule keeps the whole condition.
    EXPECT_EQ(concepts[0].rule_text, "Si trend_bearish alors VENDRE");
    EXPECT_EQ(concepts[1].name, "Achat sur rsi_{tf");
    EXPECT_EQ(concepts[1].rule_text, "Si rsi_{tf} < 30 alors BUY");
    // Tokens of the third condition appear in alphabetical order, joined by " + ", without "and".
    EXPECT_EQ(concepts[2].name, "Vente sur macd_cross_bearish + trend_bearish + volume_spike");
    // A condition whose only token is a number gives the word "pattern" in place of keywords.
    EXPECT_EQ(fallback_naming({hint("< 30", "BUY")}).name, "Achat pattern");
    // Compared through dump, so every value and its JSON type must match; the hint id "hint_rsi_"
    // comes from the helper's four-character prefix.
    EXPECT_EQ(concepts[1].to_dict().dump(),
              Json({{"concept_id", concepts[1].concept_id},
                    {"name", "Achat sur rsi_{tf"},
                    {"hints", {"hint_rsi_"}},
                    {"rule_text", "Si rsi_{tf} < 30 alors BUY"},
                    {"metadata", {{"total_sample_size", 5}, {"avg_confidence", 0.55},
                                  {"directions", {"BUY"}}}}})
                  .dump());
}

TEST(ConceptSynthesis, PromptAndAnswers) {
    std::vector<Hint> members;
    for (int i = 0; i < 6; ++i) members.push_back(hint("macd_cross_bullish", "BUY"));
    // 0.6667 shows as 67 %, so the rate is rounded to a whole percent.
    members[0].win_rate = 0.6667;
    const std::string prompt = naming_prompt(members);
    EXPECT_EQ(prompt.rfind("Voici 6 signaux de trading similaires:\n- macd_cross_bullish (win=67%, n=5)\n", 0), 0u);
    EXPECT_NE(prompt.find("(win=80%, n=5)\n\nDonne un NOM court (3-6 mots max, francais) pour ce "
                          "concept de trading.\nPuis une REGLE imperative en 25 mots max au format: "
                          "\"Si <conditions> alors <action>\".\nReponds au format JSON: "
                          "{\"name\": \"...\", \"rule\": \"...\"}"),
              std::string::npos);
    // Six members are given but only five list lines "\n- " appear in the prompt.
    std::size_t shown = 0;  // five members at most
    for (auto at = prompt.find("\n- "); at != std::string::npos; at = prompt.find("\n- ", at + 1)) ++shown;
    EXPECT_EQ(shown, 5u);
    const auto request = naming_request(members);
    EXPECT_EQ(request.task, llm::TaskType::LEARNING_NOTE);
    EXPECT_EQ(request.max_tokens, 120);
    EXPECT_EQ(request.temperature, 0.2);
    EXPECT_TRUE(request.json_mode);

    EXPECT_EQ(resolve_naming(members, R"({"name": "Croisement MACD", "rule": "Si macd alors acheter"})").name,
              "Croisement MACD");
    // A JSON answer without a name gets "Concept sans nom", and one without a rule gets an empty
    // rule.
    EXPECT_EQ(resolve_naming(members, R"({"rule": "Si x alors y"})").name, "Concept sans nom");
    EXPECT_EQ(resolve_naming(members, R"({"name": "n"})").rule, "");
    // Plain text, JSON that is not an object, and no answer with an error message all fall back to
    // the keyword name.
    EXPECT_EQ(resolve_naming(members, "Voici un nom").name, "Achat sur macd_cross_bullish");
    EXPECT_EQ(resolve_naming(members, "[1, 2]").name, "Achat sur macd_cross_bullish");
    EXPECT_EQ(resolve_naming(members, std::nullopt, "timeout").name, "Achat sur macd_cross_bullish");
}

}  // namespace
}  // namespace orvane::learning::edge
