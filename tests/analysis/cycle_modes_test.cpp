// Quick, start-up and post-trade modes, the executed-order ledger, the
// scoring inputs, the projection age rule and the command line.
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <sstream>

#include "cycle_fixture.hpp"
#include "support/child_process.hpp"
#include "analysis/scoring_engine.hpp"
#include "analysis/cycle_bundle.hpp"
#include "analysis/cycle_tools.hpp"

namespace orvane::analysis::run_cycle::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives the cycle tools through the shared CycleTest fixture, whose stubbed sources, fake clock
// and state store let each test call a tool and then read back both its JSON reply and what it
// left in the stored state. The quick cycle, start-up and post_trade are checked for the keys and
// order of their replies and for the counters and stamps they write. PostTradeTest adds fake
// positions, a fake notifier and an event recorder, and uses claim_order and
// record_order_positions to check that each order id reaches the position once, whichever of
// post_trade or update_position comes first. Pure helpers (scoring inputs, projection age, period
// statistics) are checked on tables of cases, followed by tool registration and cycle_cli.
TEST_F(CycleTest, QuickCycleReadsFourBlocksAndCounts) {
    // The failing sentiment source still counts as a call and comes back as a labelled error block
    // instead of failing the quick cycle.
    stub_->failing = {"sentiment"};
    install_sources(stubbed());
    const Json q = call_tool("run_quick_cycle");
    // The reply keeps insertion order: counter, time and type first, then the four data blocks in
    // the order the quick cycle reads them.
    EXPECT_THAT(keys_of(q), ElementsAre("cycle", "timestamp", "type", "portfolio", "market",
                                        "advanced", "sentiment"));
    EXPECT_EQ(q["type"], "QUICK");
    EXPECT_EQ(q["cycle"], 1);
    EXPECT_EQ(q["market"]["prix"], 0.25);
    EXPECT_EQ(error_of(q["sentiment"]), "sentiment: panne sentiment");
    EXPECT_EQ(stub_->calls.load(), 4);  // no candles, analysis or intelligence
    // Quick and full cycles share one counter: the quick cycle is 1, the full cycle run in between
    // takes 2, so the next quick cycle is 3 and the stored session_cycles agrees.
    run(run_full_cycle_async());
    EXPECT_EQ(call_tool("run_quick_cycle")["cycle"], 3);
    EXPECT_EQ(store::db::load_state()["session_cycles"], 3);
}

TEST_F(CycleTest, StartupRunsItsJobsInOrderAndStampsOnlyThoseThatRan) {
    // Each job appends its name under the mutex, so the recorded list is the order in which
    // start-up called them even if a job runs on another thread.
    std::vector<std::string> order;
    std::mutex m;
    // Returns a source that logs its name and answers a fixed Json; name and answer are copied
    // into the closure, while order and m are shared by reference.
    auto job = [&](const char* name, Json answer) {
        return [&, name, answer] {
            std::lock_guard lock(m);
            order.push_back(name);
            return answer;
        };
    };
    CycleSources s = stubbed();
    s.sync_position = job("sync", Json{{"synced", false}});
    s.analyze_trades =
        job("analyze", Json{{"error", "Pas assez de trades pour analyser (minimum 5)"}});
    // A throwing job must become a labelled block instead of aborting start-up, and it must get no
    // last_walk_forward stamp.
    s.walk_forward = []() -> Json { throw std::runtime_error("klines indisponibles"); };
    // The backtest logs its period, so the order shows that start-up asks for 168 hours, the
    // window the reply files under backtest_7d.
    s.backtest = [&](int hours) {
        std::lock_guard lock(m);
        order.push_back("backtest " + std::to_string(hours));
        return Json{{"period_hours", hours}};
    };
    s.optimize_weights = job("optimize", Json{{"weights", {{"rsi", 0.3}}}});
    s.dashboard = job("dashboard", Json{{"status", "ok"}});
    install_sources(s);
    // Pre-existing counters show that start-up resets session_cycles to 0 but leaves the
    // all-sessions total of 40 untouched.
    store::db::save_state(Json{{"session_cycles", 12}, {"total_cycles_all_sessions", 40}});

    const Json r = call_tool("run_startup");
    EXPECT_THAT(keys_of(r), ElementsAre("type", "timestamp", "position_sync", "session_history",
                                        "trade_analysis", "walk_forward", "backtest_7d",
                                        "ml_backtest", "ml_optimize", "dashboard"));
    // walk_forward is missing from the order because it throws before logging; ml_backtest has no
    // source in the stubs, hence its "module non disponible" block.
    EXPECT_THAT(order, ElementsAre("sync", "analyze", "backtest 168", "optimize", "dashboard"));
    EXPECT_EQ(r["type"], "STARTUP");
    EXPECT_EQ(r["session_history"]["sessions"], Json::array());
    EXPECT_EQ(error_of(r["walk_forward"]), "walk_forward: klines indisponibles");
    EXPECT_EQ(error_of(r["ml_backtest"]), "ml_backtest: module non disponible");
    // Each job that returned gets its last_* stamp set to the fake clock's time; the walk-forward
    // that threw gets none.
    const Json st = store::db::load_state();
    EXPECT_EQ(st["session_cycles"], 0);
    EXPECT_EQ(st["total_cycles_all_sessions"], 40);
    EXPECT_EQ(st["session_start"], "2026-03-03T12:00:00");
    EXPECT_EQ(st["last_backtest"], "2026-03-03T12:00:00");
    EXPECT_EQ(st["last_ml_optimize"], "2026-03-03T12:00:00");
    EXPECT_EQ(st["last_dashboard_update"], "2026-03-03T12:00:00");
    EXPECT_FALSE(st.contains("last_walk_forward"));
}

// ------------------------------------------------------------ post-trade

class PostTradeTest : public CycleTest {
  protected:
    // Plugs FakePositions and FakeTelegram into the stubbed sources, replaces the dashboard, and
    // routes every enqueued event through the cloud event conversion into events_, so tests see
    // events in the form they would be sent.
    PostTradeTest() {
        sources_ = stubbed();
        positions_.plug(sources_);
        telegram_.plug(sources_);
        sources_.dashboard = [] { return Json{{"status", "ok"}}; };
        sources_.enqueue_event = [this](const Json& e) {
            events_.add(cloud::to_json(cloud::event_from_fields(e)));
        };
        install_sources(sources_);
    }
    // Installing empty sources on teardown matters because enqueue_event captures this; left
    // installed, a later test would call into a destroyed fixture.
    ~PostTradeTest() override { install_sources({}); }

    // Builds post_trade arguments with confidence 7; order_id is added only when given and may be
    // a string or a number, and the reply reports it as a string either way.
    static Json trade(const char* action, double price, double amount, const char* reason = "",
                      Json order_id = nullptr) {
        Json a{{"action", action},
               {"price", price},
               {"amount_eur", amount},
               {"confidence", 7},
               {"reason", reason}};
        if (!order_id.is_null()) a["order_id"] = order_id;
        return a;
    }
    // Number of stored session entries; a BUY or SELL adds one, a HOLD adds none.
    static std::size_t sessions() { return store::db::load_session_history()["sessions"].size(); }

    // The sources as last installed; a test edits one member and reinstalls to change a single
    // behaviour.
    CycleSources sources_;
    FakePositions positions_;
    FakeTelegram telegram_;
    Recorder events_;
};

TEST_F(PostTradeTest, BuyIsRecordedAndHoldsAreCounted) {
    Json buy = trade("BUY", 0.25, 50, "Rebond sur support 0.248");
    buy["symbol"] = "XLMUSDT";
    const Json r = call_tool("post_trade", buy);
    EXPECT_THAT(keys_of(r),
                ElementsAre("type", "timestamp", "position_update", "dashboard", "telegram"));
    EXPECT_EQ(r["position_update"]["active"], true);
    EXPECT_EQ(r["telegram"]["status"], "sent");
    ASSERT_EQ(events_.size(), 1u);
    const Json e = events_.all()[0];
    EXPECT_EQ(e["type"], "trade_executed");
    EXPECT_EQ(e["symbol"], "XLMUSDT");
    EXPECT_EQ(e["side"], "BUY");
    // Quantity is the euro amount over the price, 50 / 0.25 = 200; the fee of 0.0375 is 0.075% of
    // the 50 traded.
    EXPECT_DOUBLE_EQ(e["quantity"].get<double>(), 200.0);
    EXPECT_DOUBLE_EQ(e["fees_eur"].get<double>(), 0.0375);
    EXPECT_EQ(e["confidence"], 7);
    EXPECT_EQ(e["reasoning"], "Rebond sur support 0.248");

    const Json session = store::db::load_session_history()["sessions"].back();
    // The amount is printed with one decimal and the reason is appended; with no regime in the
    // stored state the session gets "?".
    EXPECT_EQ(session["summary"], "BUY 50.0 EUR @ 0.25. Raison: Rebond sur support 0.248");
    EXPECT_EQ(session["key_decisions"], Json::array({"BUY 50.0 EUR @ 0.25 conf 7"}));
    EXPECT_EQ(session["regime"], "?");
    Json st = store::db::load_state();
    EXPECT_EQ(st["last_action"], "BUY");
    EXPECT_EQ(st["last_price"], 0.25);
    EXPECT_EQ(st["consecutive_holds"], 0);

    // HOLDs only move the hold counter and last_action, with no session and no event; the BUY
    // before reset the counter to 0, so two HOLDs give 2.
    call_tool("post_trade", trade("HOLD", 0.25, 0));
    call_tool("post_trade", trade("HOLD", 0.25, 0));
    st = store::db::load_state();
    EXPECT_EQ(st["consecutive_holds"], 2);
    EXPECT_EQ(st["last_action"], "HOLD");
    EXPECT_EQ(sessions(), 1u);
    EXPECT_EQ(events_.size(), 1u);

    // Without a symbol, a Coinbase-only agent's trade names its own market.
    orvane::test::install_pairs({"coinbase:XLM-EUR"});
    // With no symbol in the arguments the event takes the market of the single installed pair; the
    // default pair list is restored right after so later checks are unaffected.
    call_tool("post_trade", trade("SELL", 0.26, 52, "Objectif"));
    orvane::test::install_pairs({"binance:XLMEUR"});
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_.all()[1]["symbol"], "XLM-EUR");
}

// One SELL sent through post_trade against a preset position; held is its base quantity and
// tp_level the take-profit stage stored on it.
struct SellCase {
    const char* name;
    double held;
    int tp_level;
    double amount;            // quote received at 0.25
    const char* post_mortem;  // exit reason, or null when none is written
};

TEST_F(PostTradeTest, SellsThatCloseOrNearlyCloseWriteAPostMortem) {
    // Share sold is amount / 0.25 / held: 50 sells all 200, 42.5 sells 170 (85%), 25 sells 100
    // (50%). A post-mortem comes from closing, or from 85% sold at tp_level 2, where the exit
    // reason names the partial sells; 85% at level 0 and 50% at level 2 write none.
    const SellCase cases[] = {
        {"closing sell", 200, 1, 50.0, "Objectif atteint"},
        {"85% sold at the last take-profit", 200, 2, 42.5,
         "Sells partiels cumules (85% vendu). Objectif atteint"},
        {"half sold at the last take-profit", 200, 2, 25.0, nullptr},
        {"85% sold before the last take-profit", 200, 0, 42.5, nullptr},
    };
    for (const auto& c : cases) {
        // Each case resets the fake position so the previous SELL does not carry over, and
        // post-mortems are counted against the number before the call.
        positions_.record = Json{{"active", true}, {"total_xlm", c.held}, {"tp_level", c.tp_level}};
        const std::size_t before = positions_.post_mortems.size();
        const Json r = call_tool("post_trade", trade("SELL", 0.25, c.amount, "Objectif atteint"));
        if (c.post_mortem) {
            ASSERT_EQ(positions_.post_mortems.size(), before + 1) << c.name;
            EXPECT_EQ(r["post_mortem"]["exit_reason"], c.post_mortem) << c.name;
            EXPECT_EQ(r["post_mortem"]["exit_price"], 0.25) << c.name;
        } else {
            EXPECT_EQ(positions_.post_mortems.size(), before) << c.name;
            EXPECT_FALSE(r.contains("post_mortem")) << c.name;
        }
    }
}

TEST_F(PostTradeTest, AnOrderIsAppliedToThePositionOnce) {
    // post_trade twice for the same order: the second changes nothing.
    call_tool("post_trade", trade("BUY", 0.25, 50, "Entree", "42"));
    const Json again = call_tool("post_trade", trade("BUY", 0.25, 50, "Entree", "42"));
    // The first call claims order 42 and applies it; the second finds the claim and returns
    // duplicate without touching the position, events or sessions.
    EXPECT_EQ(again["duplicate"], true);
    EXPECT_EQ(positions_.updates.load(), 1);
    EXPECT_EQ(positions_.record["total_xlm"], 200.0);
    EXPECT_EQ(events_.size(), 1u);
    EXPECT_EQ(sessions(), 1u);
    // update_position arriving afterwards finds the order applied.
    const OrderClaim late = claim_order("42", "update_position");
    EXPECT_FALSE(late.first);
    EXPECT_TRUE(late.post_trade_before);

    // update_position first (the model's other road): post_trade does not
    // apply the sell again, yet still writes the closing post-mortem.
    ASSERT_TRUE(claim_order("77", "update_position").first);
    // The positions before and after the direct update are stored against order 77, so post_trade
    // can report the resulting position without calling update_position again.
    const Json before = positions_.record;
    const Json after = sources_.update_position("SELL", 0.25, 50, "");
    record_order_positions("77", before, after);
    // Here the order id is the number 77, and it still matches the claim made with the string
    // "77".
    const Json sell = call_tool("post_trade", trade("SELL", 0.25, 50, "Sortie", 77));
    EXPECT_EQ(sell["already_applied"], true);
    EXPECT_EQ(sell["order_id"], "77");
    // updates stays at 2: the BUY of order 42 plus the SELL applied directly, none added by
    // post_trade.
    EXPECT_EQ(positions_.updates.load(), 2);
    // The direct SELL closed the position, which is why post_trade still writes the post-mortem
    // and records one new event.
    EXPECT_EQ(sell["position_update"]["active"], false);
    EXPECT_EQ(sell["post_mortem"]["exit_reason"], "Sortie");
    EXPECT_EQ(events_.size(), 2u);
}

// A position update that throws releases the order's claim, so a later update_position for the
// same order can still claim and apply it.
TEST_F(PostTradeTest, AnOrderWhoseUpdateFailedCanStillBeApplied) {
    sources_.update_position = [](const std::string&, double, double,
                                  const std::string&) -> Json {
        throw std::runtime_error("memoire verrouillee");
    };
    install_sources(sources_);
    const Json r = call_tool("post_trade", trade("BUY", 0.25, 50, "Entree", "9"));
    EXPECT_EQ(error_of(r["position_update"]), "position_update: memoire verrouillee");
    EXPECT_TRUE(claim_order("9", "update_position").first);
}

// A position update that outlives its step's time limit still runs on its
// worker and applies the trade: its order must stay claimed, or a later
// update_position would apply it a second time.
TEST_F(PostTradeTest, AnOrderWhoseUpdateTimedOutIsNeverAppliedAgain) {
    // entered tells the timer thread that the update has started; release keeps the update blocked
    // until the test lets it finish, well past the step's deadline.
    std::atomic<bool> entered{false};
    std::promise<void> release;
    auto released = release.get_future().share();
    sources_.update_position = [&entered, released](const std::string&, double, double,
                                                    const std::string&) -> Json {
        entered = true;
        released.wait();
        return Json{{"active", true}, {"total_xlm", 200}};
    };
    install_sources(sources_);
    // The timer waits until the update is running and the step's deadline timer sleeps on the fake
    // clock, then jumps the clock one second past step_timeout, so the step gives up while its
    // worker is still blocked.
    std::thread timer([&] {
        ASSERT_TRUE(orvane::test::eventually([&] { return entered && clock_.sleepers() > 0; }));
        clock_.advance(current_options().step_timeout + 1s);
    });
    const Json r = call_tool("post_trade", trade("BUY", 0.25, 50, "Entree", "9"));
    timer.join();
    // The error says both that the deadline passed and that the order stays reserved.
    EXPECT_THAT(error_of(r["position_update"]), HasSubstr("delai depasse"));
    EXPECT_THAT(error_of(r["position_update"]), HasSubstr("reste reserve"));
    EXPECT_FALSE(claim_order("9", "update_position").first);

    // Releasing the worker lets the update return; its result goes into the applied_orders ledger,
    // which replaces the pending marker with the after position.
    release.set_value();
    // Once the abandoned update ends, the ledger holds what it did.
    EXPECT_TRUE(orvane::test::eventually([] {
        const Json ledger = store::db::load_state()["applied_orders"];
        return ledger.is_array() && !ledger.empty() && ledger[0].contains("after") &&
               !ledger[0].contains("pending");
    }));
    // Even once the ledger entry is complete, the claim still refuses update_position.
    EXPECT_FALSE(claim_order("9", "update_position").first);
}

// ------------------------------------------------------------ pieces

struct InputsCase {
    // One call of build_scoring_inputs: the five source blocks, whether the market price wins over
    // the advanced one, and the subset of inputs to check.
    const char* name;
    Json market, advanced, sentiment, analysis, intel;
    bool market_first;
    Json expected;  // the inputs checked
};

TEST(ScoringInputs, TakenFromTheBlocksWithTheirDefaults) {
    // An intelligence block with two news items; the fear and greed value arrives as the string
    // "9" and must come out as the number 9.0.
    const Json news = Json{
        {"news_sentiment",
         {{"news",
           Json::array({Json{{"source", "CoinGecko XLM"}, {"data", {{"sentiment_up_pct", 81.5}}}},
                        Json{{"source", "Fear & Greed Index"}, {"data", {{"value", "9"}}}}})}}},
        {"funding_rate", {{"latest_rate", -0.0006}}}};
    // With every block missing, each input takes its neutral default: RSIs 50, ratios and %B 0.5,
    // relative volume 1, regime MOYENNE, support distance null. Advanced price and RSI of 0.0
    // count as missing and fall through to the market's 0.25 and rsi_14 61, yet a %B of 0.0 is
    // kept. With market_first the market's 0.27 beats the advanced 0.26. Sell pressure turns a
    // boost of 1.5 into -1.5, and BEARISH takes the bearish score 8 as strength.
    const std::vector<InputsCase> cases = {
        {"every block missing", nullptr, Json{{"error", "advanced_data: x"}}, "texte", nullptr,
         nullptr, false,
         Json{{"price", 0.0},
              {"rsi_1h", 50.0},
              {"rsi_4h", 50.0},
              {"macd_histo", 0.0},
              {"boll_pctb", 0.5},
              {"buy_ratio", 0.5},
              {"sell_ratio", 0.5},
              {"ob_bid_pct", 0.5},
              {"vol_relative", 1.0},
              {"btc_change", 0.0},
              {"ema20_4h", 0.0},
              {"dist_support_pct", nullptr},
              {"fear_greed", 50.0},
              {"xlm_sentiment_up", 50.0},
              {"funding_rate", 0.0},
              {"pattern_signal", "NEUTRAL"},
              {"pattern_strength", 0.0},
              {"whale_boost", 0.0},
              {"atr_regime", "MOYENNE"}}},
        {"advanced price first, zero falls through", Json{{"prix", 0.25}, {"rsi_14", 61.0}},
         Json{{"prix", 0.0}, {"rsi_1h", 0.0}, {"bollinger", {{"pct_b", 0.0}}}}, nullptr, nullptr,
         nullptr, false, Json{{"price", 0.25}, {"rsi_1h", 61.0}, {"boll_pctb", 0.0}}},
        {"market price first for a pair", Json{{"prix", 0.27}}, Json{{"prix", 0.26}}, nullptr,
         nullptr, nullptr, true, Json{{"price", 0.27}}},
        {"intelligence feeds", nullptr, nullptr, nullptr, nullptr, news, false,
         Json{{"fear_greed", 9.0}, {"xlm_sentiment_up", 81.5}, {"funding_rate", -0.0006}}},
        {"sell pressure and patterns", nullptr,
         Json{{"dist_support_pct", 0.4}, {"volume_relatif", 2.6}},
         Json{{"orderbook_bid_pct", 0.62}},
         Json{{"whale_detection",
               {{"signal", "WHALE_SELL_PRESSURE (x3)"}, {"confidence_boost", 1.5}}},
              {"candlestick_patterns",
               {{"net_signal", "BEARISH"}, {"bullish_score", 2}, {"bearish_score", 8}}},
              {"atr", {{"volatility_regime", "TRES_BASSE"}}}},
         nullptr, false,
         Json{{"dist_support_pct", 0.4},
              {"vol_relative", 2.6},
              {"ob_bid_pct", 0.62},
              {"whale_boost", -1.5},
              {"pattern_signal", "BEARISH"},
              {"pattern_strength", 8.0},
              {"atr_regime", "TRES_BASSE"}}},
        {"buy pressure", nullptr, nullptr, nullptr,
         Json{{"whale_detection", {{"signal", "WHALE_BUY_PRESSURE"}, {"confidence_boost", 2}}}},
         nullptr, false, Json{{"whale_boost", 2.0}}},
    };
    for (const auto& c : cases) {
        const Json in = build_scoring_inputs(c.market, c.advanced, c.sentiment, c.analysis, c.intel,
                                             c.market_first);
        // Only the listed keys are compared; the other inputs in each case may hold anything.
        for (const auto& [key, value] : c.expected.items())
            EXPECT_EQ(in[key], value) << c.name << ": " << key;
        // Whatever the blocks, the engine accepts the record.
        EXPECT_NO_THROW(analysis::scoring_engine::compute_score(in, Json::object())) << c.name;
    }
}

TEST(ProjectionCache, AgeAndFreshness) {
    // The fixed reference time that every cached stamp is measured from.
    const auto now = local("2026-03-03T12:00:00");
    struct Case {
        const char* name;
        Json cached;
        double age;
        bool fresh;
    };
    // The age is now minus timestamp, or minus _cached_at when there is no timestamp, with
    // fractions kept (59.5). 899 s is fresh, 900 s is not, and a negative age from a later stamp
    // is never fresh. A missing or unreadable time gives the age 9999, which is not fresh.
    const Case cases[] = {
        {"899 s", Json{{"timestamp", "2026-03-03T11:45:01"}}, 899, true},
        {"900 s", Json{{"timestamp", "2026-03-03T11:45:00"}}, 900, false},
        {"_cached_at when no timestamp", Json{{"_cached_at", "2026-03-03T11:59:00.500000"}}, 59.5,
         true},
        {"from the future (clock went back)", Json{{"timestamp", "2026-03-03T12:00:30"}}, -30,
         false},
        {"no time", Json{{"timeframes", Json::object()}}, 9999, false},
        {"unreadable time", Json{{"timestamp", "hier"}}, 9999, false},
    };
    for (const auto& c : cases) {
        const double age = projection_cache_age_s(c.cached, now);
        EXPECT_DOUBLE_EQ(age, c.age) << c.name;
        EXPECT_EQ(projection_cache_fresh(age), c.fresh) << c.name;
    }
}

TEST(PeriodStats, NothingInThePeriod) {
    // The only trade lies far before the 7-day window and the post-mortem carries no time, so
    // nothing falls in the period.
    const Json memory{
        {"trades", Json::array({Json{{"timestamp", "2026-01-01T10:00:00"}, {"action", "SELL"}}})},
        {"post_mortems", Json::array({Json{{"pnl_pct", 3.0}}})}};
    // With nothing in the period the stats give zero counts, "N/A" for best and worst and an empty
    // pnl list, without failing.
    const Json s = period_stats(memory, local("2026-03-03T00:00:00"), 7);
    EXPECT_EQ(s["trades"], 0);
    EXPECT_EQ(s["best_trade"], "N/A");
    EXPECT_EQ(s["worst_trade"], "N/A");
    EXPECT_EQ(s["win_rate"], 0.0);
    EXPECT_EQ(s["pnl_values"], Json::array());
}

TEST_F(CycleTest, CycleToolsAreRegisteredInTheMasterOrder) {
    std::vector<std::string> names;
    for (const auto& t : agent::tool_server::all_tools())
        names.push_back(t.name);
    // The four cycle tools must sit right after buy_xlm_oco in the master tool list, in this
    // order.
    const auto at = std::find(names.begin(), names.end(), "buy_xlm_oco");
    ASSERT_NE(at, names.end());
    EXPECT_THAT(std::vector<std::string>(at + 1, at + 5),
                ElementsAre("run_full_cycle", "run_startup", "run_quick_cycle", "post_trade"));
    // post_trade's schema requires the same four fields the trade helper always sets; symbol and
    // order_id stay optional.
    for (const auto& t : cycle_tools())
        if (t.name == "post_trade") {
            EXPECT_EQ(t.input_schema["required"],
                      Json::array({"action", "price", "amount_eur", "confidence"}));
        }
}

TEST_F(CycleTest, CommandLine) {
    FakePositions positions;
    CycleSources s = stubbed();
    positions.plug(s);
    install_sources(s);
    // Runs cycle_cli on the given arguments and parses what it printed; every call must exit 0,
    // errors included, since errors are reported inside the JSON.
    auto cli = [](std::vector<std::string> args) {
        std::ostringstream out;
        EXPECT_EQ(cycle_cli(args, out), 0);
        return Json::parse(out.str());
    };
    EXPECT_EQ(cli({"vendre"}), (Json{{"error", "Unknown command: vendre"}}));
    // post_trade takes positional arguments action, price, amount and confidence; the first one
    // missing is named in the error.
    EXPECT_EQ(cli({"post_trade", "SELL"}), (Json{{"error", "argument manquant: price"}}));
    EXPECT_EQ(cli({"save_session", R"({"summary": "Range 0.24-0.26"})"})["status"], "saved");
    EXPECT_EQ(cli({"get_session_history"})["sessions"][0]["summary"], "Range 0.24-0.26");
    // A lower-case action is accepted, and the HOLD raises consecutive_holds to 1.
    const Json hold = cli({"post_trade", "hold", "0.25", "0", "5"});
    EXPECT_EQ(hold["type"], "POST_TRADE");
    EXPECT_EQ(store::db::load_state()["consecutive_holds"], 1);
    EXPECT_EQ(cli({"quick"})["type"], "QUICK");
    // With no arguments the full cycle runs; it is cycle 2 because the quick cycle took 1, and
    // neither save_session nor post_trade counts a cycle.
    const Json full = cli({});
    EXPECT_EQ(full["cycle"], 2);
    EXPECT_EQ(full["market"]["prix"], 0.25);
}

}  // namespace
}  // namespace orvane::analysis::run_cycle::test
