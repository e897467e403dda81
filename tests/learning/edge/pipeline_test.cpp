// The edge pipeline on the real store: the tool end to end with FakeBinance
// candles and FakeDeepSeek naming (JSON, non-JSON, an error, nothing), a
// concept whose rule the bar context cannot evaluate, writes made while a
// run is under way, a save that cannot happen, parameters refused before
// any paid call, and attributions of realised results.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "cache/cache.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "fakes/fake_binance.hpp"
#include "fakes/fake_deepseek.hpp"
#include "learning/edge/memory_core.hpp"
#include "learning/edge/pipeline.hpp"
#include "learning/edge/postmortem.hpp"
#include "llm/router.hpp"
#include "market/binance_rest.hpp"
#include "market/binance_tools.hpp"
#include "store/db.hpp"
#include "support/stepping_clock.hpp"
#include "support/temp_dir.hpp"

namespace orvane::learning::edge {
namespace {

using namespace std::chrono_literals;
using test::DeepSeekReply;
using test::FakeBinance;
using test::FakeDeepSeek;
using ::testing::HasSubstr;

// A well-formed naming answer whose rule the designer turns into the entry rules "rsi < 30" and
// "macd_cross_bullish".
constexpr const char* kRsiMacd = R"({"name": "Rebond RSI MACD", "rule": "Si rsi < 30 et macd_cross_bullish alors acheter"})";

class EdgePipelineTest : public ::testing::Test {
  protected:
    // Settings point the store, Binance and DeepSeek at the temp dir and the fakes before the
    // store is opened; the cache is off so every run goes to the fakes.
    EdgePipelineTest() {
        core::Settings s;
        s.agent_dir = dir_.path();
        s.binance_api_url = binance_.base_url();
        s.deepseek_base_url = deepseek_.base_url();
        s.anthropic_base_url = "http://127.0.0.1:9";
        core::install_settings(s);
        // The store file is trading.db in the temp dir; memory_rows and the failed-save test open
        // that same file directly.
        store::db::open_default_store(dir_ / "trading.db");
        cache::configure(cache::CacheOptions{.enabled = false});

        std::vector<double> closes;
        // 2000 hourly closes swinging 0.004 around 0.10 with a period of about 38 bars (2π·6),
        // enough candles for the walk-forward review.
        for (int i = 0; i < 2000; ++i) closes.push_back(0.10 + 0.004 * std::sin(i / 6.0));
        binance_.set_klines_from_closes("XLMEUR", "1h", closes);
        market::BinanceRestOptions o;
        o.base_url = binance_.base_url();
        o.read_timeout = 2s;
        // The toolkit reads the fake Binance with a 2 s read timeout, so the pipeline's candle
        // fetch stays local.
        market::binance_tools::install_default_toolkit(
            std::make_shared<market::binance_tools::BinanceToolkit>(
                std::make_shared<market::BinanceRest>(o), market::binance_tools::ToolkitOptions{}));

        // The DeepSeek client uses the fake's key and the stepping clock; the Opus client has an
        // empty key and a 1 s timeout.
        llm::DeepSeekOptions d;
        d.api_key = FakeDeepSeek::kApiKey;
        d.timeout = 2s;
        d.clock = &clock_;
        llm::OpusOptions op;
        op.clock = &clock_;
        op.api_key = "";
        op.timeout = 1s;
        llm::install_router(std::make_shared<llm::Router>(
            std::make_shared<llm::DeepSeekClient>(d), std::make_shared<llm::OpusClient>(op),
            std::make_shared<llm::CostTracker>(dir_ / "llm_cost.json")));
        // Any naming request with no reply queued gets this non-JSON text, so the keyword fallback
        // names it.
        deepseek_.set_default(DeepSeekReply::text("pas du JSON"));
    }
    // The router and toolkit are uninstalled and the default store reset, so no global outlives
    // the fixture's fakes and temp dir.
    ~EdgePipelineTest() override {
        llm::install_router(nullptr);
        market::binance_tools::install_default_toolkit(nullptr);
        store::db::reset_default_store();
    }

    // Five winning RSI/MACD buys, five winning volume buys, four losing
    // buys without a pattern; every buy closed by a SELL with its result.
    void record_journal() {
        // The minute counter gives each entry its own rising timestamp; entry 12, for instance, is
        // "2026-01-01T10:12:00", and all 28 entries fall in the same hour.
        int minute = 0;
        auto add = [&](const std::string& action, const std::string& reasoning, std::optional<double> pnl) {
            Json t = Json::object();
            t["timestamp"] = "2026-01-0" + std::to_string(1 + minute / 60) + "T10:" +
                             (minute % 60 < 10 ? "0" : "") + std::to_string(minute % 60) + ":00";
            ++minute;
            t["action"] = action;
            t["price"] = "0.1";
            t["amount_eur"] = "10";
            t["confidence"] = "7";
            t["symbol"] = "XLMEUR";
            // Every entry, the exits too, carries a 0.2 target, which must not be taken as a
            // result.
            t["trade_context"] = Json{{"reasoning", reasoning}, {"market_context", ""},
                                      {"candle_analysis", ""}, {"expected_target", 0.2}};
            // Only SELLs carry pnl_pct; each BUY's result is its next SELL's.
            if (pnl) t["pnl_pct"] = *pnl;
            store::db::append_trade(t);
        };
        for (int i = 0; i < 5; ++i) {
            add("BUY", "RSI(14): 28 et MACD bullish, rebond attendu", std::nullopt);
            add("SELL", "Sortie: objectif atteint, MACD en perte de vitesse", 2.0);
        }
        for (int i = 0; i < 5; ++i) {
            add("BUY", "Volume au-dessus de la moyenne", std::nullopt);
            add("SELL", "Sortie sur volume", 1.0);
        }
        for (int i = 0; i < 4; ++i) {
            add("BUY", "Intuition", std::nullopt);
            add("SELL", "Stop", -1.0);
        }
    }

    // Runs the tool's coroutine to completion on a fresh event loop and parses the text of its
    // envelope, errors included.
    Json call_tool(Json args, EdgeToolOptions options = {}) {
        core::EventLoop loop;
        const Json envelope = loop.run(edge_pipeline_tool(std::move(options))(std::move(args)));
        return Json::parse(core::envelope_text(envelope));
    }

    // Every memory row as stored, byte for byte.
    std::string memory_rows() {
        // Read-only raw rows, so a test can check that a failed run left the store byte for byte
        // as it was.
        SQLite::Database db((dir_ / "trading.db").string(), SQLite::OPEN_READONLY);
        SQLite::Statement q(db, "SELECT key, value FROM memory_kv ORDER BY key");
        std::string out;
        while (q.executeStep()) out += q.getColumn(0).getString() + "=" + q.getColumn(1).getString() + "\n";
        return out;
    }

    // clock_, dir_ and the fakes are members built before the constructor body, which already uses
    // dir_ and the fakes' base URLs.
    test::SteppingClock clock_;  // the client's pauses between attempts pass at once
    test::TempDir dir_{"orvane-edge"};
    FakeBinance binance_;
    FakeDeepSeek deepseek_;
};

TEST_F(EdgePipelineTest, ToolRunsEndToEndAndAbandonsTheUnreviewableConcept) {
    // The first naming request gets the JSON answer, the second the non-JSON text.
    record_journal();
    deepseek_.push(DeepSeekReply::text(kRsiMacd));
    deepseek_.push(DeepSeekReply::text("Voici un nom: Volume fort"));  // not JSON
    core::LogCapture logs;
    const Json r = call_tool(Json::object());
    ASSERT_FALSE(r.contains("error")) << r.dump();
    // One hint for the RSI/MACD buys and one for the volume buys; the "Intuition" buys match no
    // pattern.
    EXPECT_EQ(r["hints"], 2);
    EXPECT_EQ(r["concepts"], 2);
    EXPECT_EQ(r["strategies"], 2);
    ASSERT_EQ(r["verdicts"].size(), 2u);
    const Json top = r["concepts_top5"];
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0]["label"], "Rebond RSI MACD");
    EXPECT_EQ(top[1]["label"], "Achat sur volume_spike");
    EXPECT_EQ(top[0]["support"], 5);
    // Member win rate 1 over the journal's 20 wins in 28 results.
    EXPECT_EQ(top[0]["lift"], 1.4);

    const Json rsi = r["verdicts"][0], volume = r["verdicts"][1];
    EXPECT_EQ(rsi["metrics"].size(), 5u);
    EXPECT_THAT((std::vector<std::string>{"deploy", "refine", "abandon"}),
                ::testing::Contains(rsi["verdict"].get<std::string>()));
    // The fallback rule "volume_spike" names nothing in the bar context, so its review yields
    // abandon with no metrics and a log line naming it.
    EXPECT_EQ(volume["verdict"], "abandon");
    EXPECT_EQ(volume["metrics"], Json::object());
    EXPECT_TRUE(logs.contains("volume_spike", "xlm.edge"));
    EXPECT_TRUE(logs.contains("Edge pipeline: revue 1/2 "));
    EXPECT_TRUE(logs.contains("Edge pipeline: revue 2/2 "));
    EXPECT_TRUE(logs.contains("Edge pipeline: termine en "));

    // Both naming requests were the JSON-mode learning notes.
    const auto bodies = deepseek_.bodies();
    // Exactly two naming requests, one per concept, and none during the review.
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0]["response_format"], (Json{{"type", "json_object"}}));
    EXPECT_THAT(bodies[0]["messages"].back()["content"].get<std::string>(),
                HasSubstr("- macd_cross_bullishANDrsi_{tf} {op} 28 (win=100%, n=5)"));

    // Both concepts and strategies are stored, the volume one too.
    const Json mem = store::db::load_memory();
    ASSERT_EQ(mem["edge_concepts"].size(), 2u);
    ASSERT_EQ(mem["edge_strategies"].size(), 2u);
    // The entry rules come from the named rule's text for the first strategy and from the fallback
    // rule for the second, which is stored even though its review was abandoned.
    EXPECT_EQ(mem["edge_strategies"][0]["entry_rules"], Json::array({"rsi < 30", "macd_cross_bullish"}));
    EXPECT_EQ(mem["edge_strategies"][1]["entry_rules"], Json::array({"volume_spike"}));
    EXPECT_EQ(mem["edge_concepts"][1]["rule_text"], "Si volume_spike alors BUY");
}

TEST_F(EdgePipelineTest, NamingFallsBackOnAnErrorOrNothing) {
    record_journal();
    // Three 500 errors queued before an empty reply; the stepping clock lets the client's pauses
    // between attempts pass at once.
    for (int attempt = 0; attempt < 3; ++attempt) deepseek_.push(DeepSeekReply::error(500, "boom"));
    deepseek_.push(DeepSeekReply::text(""));
    // with_review false leaves the verdicts empty, so the run does not fetch candles for a review.
    const Json r = call_tool(Json{{"with_review", false}});
    ASSERT_FALSE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["verdicts"], Json::array());
    // Both labels are keyword fallbacks; the joined condition appears lowercased.
    EXPECT_EQ(r["concepts_top5"][0]["label"], "Achat sur macd_cross_bullishandrsi_{tf");
    EXPECT_EQ(r["concepts_top5"][1]["label"], "Achat sur volume_spike");
}

TEST_F(EdgePipelineTest, RefusedParametersCostNothing) {
    record_journal();
    // Each case is invalid in one way: a zero, negative or fractional n_splits, a zero min_sample,
    // a threshold above 1, a symbol with "/" and "&", or a string for a boolean.
    for (const Json& bad : {Json{{"n_splits", 0}}, Json{{"n_splits", -3}}, Json{{"min_sample", 0}},
                            Json{{"jaccard_threshold", 2}}, Json{{"symbol", "XLM/EUR&x=1"}},
                            Json{{"with_review", "oui"}}, Json{{"n_splits", 2.5}}}) {
        SCOPED_TRACE(bad.dump());
        const Json r = call_tool(bad);
        EXPECT_THAT(r.value("error", ""), ::testing::StartsWith("edge pipeline failed: "));
    }
    // No case reached a naming request, and nothing was saved.
    EXPECT_EQ(deepseek_.requests(), 0u);
    EXPECT_EQ(store::db::load_memory().count("edge_concepts"), 0u);
}

TEST_F(EdgePipelineTest, CandlesThatCannotBeLoadedSkipTheReview) {
    record_journal();
    core::LogCapture logs;
    EdgeToolOptions o;
    // Candle loading that throws lets the strategies be designed but skips every review, as the
    // logged message says.
    o.load_candles = [](const std::string&) -> backtest::PriceHistory {
        throw std::runtime_error("Binance KO");
    };
    const Json r = call_tool(Json::object(), o);
    EXPECT_EQ(r["strategies"], 2);
    EXPECT_EQ(r["verdicts"], Json::array());
    EXPECT_TRUE(logs.contains("[Edge pipeline] OHLCV fetch echec: Binance KO \u2014 review sera skipee"));
}

// A run lasts minutes: positions, baskets, notes and another run's concepts
// written meanwhile survive its save, which merges by id.
TEST_F(EdgePipelineTest, WritesMadeDuringARunSurviveItsSave) {
    record_journal();
    // The id comes out equal although the rules differ, so the id does not follow the rule text;
    // the run's "Rebond RSI MACD" concept gets this same id.
    const std::string same_id = build_concept({}, {"Rebond RSI MACD", "ancienne"}).concept_id;
    store::db::update_memory({"edge_concepts"}, [&](Json& m) {
        // Seeded list: an unrelated concept, one with the run's id and an old rule, and a
        // malformed string entry.
        m["edge_concepts"] = Json::array({Json{{"concept_id", "concept_old"}, {"name", "Ancien"}},
                                          Json{{"concept_id", same_id}, {"name", "Rebond RSI MACD"},
                                               {"rule_text", "ancienne"}},
                                          "entree abimee"});
    });
    EdgeToolOptions o;
    int calls = 0;
    // Replaces the model call: the first call makes another writer update four keys, edge_concepts
    // included, and waits for it before answering; every call answers kRsiMacd.
    o.name_call = [&calls](llm::RouteRequest) -> core::Task<std::string> {
        if (calls++ == 0) {
            // Another writer while this run is between its load and its save.
            auto write = core::run_sync([] {
                store::db::update_memory({"positions", "baskets", "learning_notes", "edge_concepts"},
                                         [](Json& m) {
                    m["positions"]["binance:XLMEUR"] = Json{{"active", true}, {"avg_price", 0.1}};
                    m["baskets"] = Json{{"binance:XLMEUR", Json{{"lots", Json::array()}}}};
                    m["learning_notes"] = Json::array({Json{{"lesson", "Ne pas acheter en panique"}}});
                    m["edge_concepts"].push_back(Json{{"concept_id", "concept_other_run"}});
                });
            });
            co_await std::move(write);
        }
        co_return kRsiMacd;
    };
    // No review, so only naming and saving run.
    const Json r = call_tool(Json{{"with_review", false}}, o);
    ASSERT_FALSE(r.contains("error")) << r.dump();

    const Json mem = store::db::load_memory();
    EXPECT_EQ(mem["positions"]["binance:XLMEUR"]["avg_price"], 0.1);
    EXPECT_EQ(mem["baskets"].size(), 1u);
    EXPECT_EQ(mem["learning_notes"].size(), 1u);
    const Json& concepts = mem["edge_concepts"];
    // Four entries: the old one, the same-id entry updated in place with the new rule, the
    // malformed string kept, then the other run's entry.
    ASSERT_EQ(concepts.size(), 4u) << concepts.dump();
    EXPECT_EQ(concepts[0]["concept_id"], "concept_old");
    EXPECT_EQ(concepts[1]["concept_id"], same_id);
    EXPECT_EQ(concepts[1]["rule_text"], "Si rsi < 30 et macd_cross_bullish alors acheter");
    EXPECT_EQ(concepts[2], "entree abimee");
    // The second cluster got the same answer, so the same name and id: no
    // second entry.
    EXPECT_EQ(concepts[3]["concept_id"], "concept_other_run");
}

TEST_F(EdgePipelineTest, AFailedSaveStoresNothingAndAnswersTheError) {
    record_journal();
    {
        SQLite::Database db((dir_ / "trading.db").string(), SQLite::OPEN_READWRITE);
        // A row that is not JSON makes the strategies' save fail.
        db.exec("INSERT OR REPLACE INTO memory_kv (key, value) VALUES ('edge_strategies', 'pas{json')");
    }
    // Snapshot of every row before the run, compared byte for byte after it.
    const std::string before = memory_rows();
    // Every naming request gets the JSON answer, so the run gets as far as its save.
    deepseek_.set_default(DeepSeekReply::text(kRsiMacd));
    const Json r = call_tool(Json{{"with_review", false}});
    EXPECT_THAT(r.value("error", ""), ::testing::StartsWith("edge pipeline failed: "));
    EXPECT_EQ(memory_rows(), before);
}

// With a document handed in: hints follow realised results, and the recent
// closed trades are attributed to the new concepts.
TEST_F(EdgePipelineTest, AttributionsOfClosedTrades) {
    record_journal();
    Json mem = store::db::load_memory();
    EdgePipelineOptions o;
    o.name_call = [](llm::RouteRequest) -> core::Task<std::string> { co_return kRsiMacd; };
    core::EventLoop loop;
    // The memory document is handed in, so the run works on it and not on the store.
    const EdgePipelineResult r = loop.run(run_edge_pipeline(o, &mem));
    ASSERT_EQ(r.hints.size(), 2u);
    // Average results are the realised +2.0 and +1.0 of the exits, not the 0.2 targets.
    EXPECT_EQ(r.hints[0].avg_pnl_pct, 2.0);
    EXPECT_EQ(r.hints[1].avg_pnl_pct, 1.0);
    // The exits whose words meet the rule's (MACD); the others score 0.
    ASSERT_EQ(r.postmortem_attributions.size(), 5u);
    const Json& first = r.postmortem_attributions[0];
    EXPECT_EQ(first["pnl_pct"], 2.0);
    ASSERT_GE(first["attributions"].size(), 1u);
    double share = 0, pnl = 0;
    for (const auto& a : first["attributions"]) {
        share += a["attribution_pct"].get<double>();
        pnl += a["attributed_pnl_pct"].get<double>();
        EXPECT_THAT(a["match_reason"].get<std::string>(), ::testing::StartsWith("Trade SELL match concept 'Rebond RSI MACD' (rule: Si rsi < 30 et macd_cross_bullish alors acheter...) score="));
    }
    // A trade's shares sum to 1, and its attributed results sum to its own pnl_pct.
    EXPECT_NEAR(share, 1.0, 1e-3);
    EXPECT_NEAR(pnl, 2.0, 1e-5);
    // Only the document handed in changed.
    EXPECT_EQ(mem["edge_concepts"].size(), 1u);
    EXPECT_EQ(store::db::load_memory().count("edge_concepts"), 0u);
}

TEST(EdgeAttribution, ScoreParts) {
    // Concept with a single BUY direction, for scoring one trade by hand.
    Concept c;
    c.concept_id = "concept_x";
    c.name = "RSI bas";
    c.rule_text = "Si rsi < 30 alors acheter";
    c.directions = {"BUY"};
    Json trade = {{"action", "buy"}, {"pnl_pct", 3.0},
                  {"trade_context", {{"reasoning", "RSI sous 30, acheter"}, {"market_context", ""}}}};
    // direction 1; overlap {rsi, acheter} of {rsi, sous, acheter, alors} = 0.5;
    // satisfaction: rsi, acheter of the rule's 3 words -> 2/3.
    EXPECT_EQ(match_score(trade, c), 0.7);
    trade["action"] = "SELL";
    // Only the action changed, so the direction part alone is worth 0.3 of the score: 0.7 falls to
    // 0.4.
    EXPECT_EQ(match_score(trade, c), 0.4);
    const Json entries = Postmortem::attribute(trade, std::vector<Concept>{c});
    ASSERT_EQ(entries.size(), 1u);
    // A single matching concept takes the whole share and the trade's whole +3 %; the reason shows
    // the score to two decimals.
    EXPECT_EQ(entries[0]["attribution_pct"], 1.0);
    EXPECT_EQ(entries[0]["attributed_pnl_pct"], 3.0);
    EXPECT_EQ(entries[0]["match_reason"],
              "Trade SELL match concept 'RSI bas' (rule: Si rsi < 30 alors acheter...) score=0.40");
    // With no concepts the attribution is an empty array, even for a trade without pnl_pct.
    EXPECT_EQ(Postmortem::attribute(Json{{"action", "SELL"}}, std::vector<Concept>{}), Json::array());
}

}  // namespace
}  // namespace orvane::learning::edge
