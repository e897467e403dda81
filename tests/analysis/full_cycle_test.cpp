// The full cycle: the mono-pair and multi-pair bundles, guarded blocks, the
// cycle deadline, the counters and state keys, the score event, alerts and
// the projection cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "cycle_fixture.hpp"
#include "support/child_process.hpp"

namespace orvane::analysis::run_cycle::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the full cycle through the CycleTest fixture's tool calls and async runners, with stubbed
// or exchange-backed sources, a fake clock and the stored state. It checks the mono-pair bundle's
// keys and their order, that every failing, missing or hung source becomes a labelled block
// without failing the cycle, and which counters and last_* state a cycle writes without
// overwriting concurrent writes. It also covers the score event, alerts sent when a condition
// starts, the daily, weekly and monthly reports, the 15-minute projection cache, and the
// multi-pair layout whose top-level keys copy the first pair's blocks.
TEST_F(CycleTest, MonoPairBundleFromTheExchangeWithLaterModulesAbsent) {
    binance_.set_price("XLMEUR", 0.25);
    const Json b = call_tool("run_full_cycle");

    // Optional blocks such as position_synced, projection_comparison and inbox are absent here, so
    // this list is the fixed minimum, in its fixed order.
    EXPECT_THAT(keys_of(b),
                ElementsAre("cycle", "timestamp", "portfolio", "market", "advanced", "sentiment",
                            "candles_1h", "candles_4h", "fees", "analysis", "intel", "multi_pair",
                            "current_position", "projections", "momentum_analysis",
                            "position_signals", "scoring", "time_context", "dashboard"));
    EXPECT_EQ(b["cycle"], 1);
    EXPECT_EQ(b["timestamp"], "2026-03-03T12:00:00");
    EXPECT_EQ(b["market"]["prix"], 0.25);
    EXPECT_EQ(b["portfolio"]["base_quantity"], 100.0);
    EXPECT_EQ(b["candles_1h"]["count"], 12);
    EXPECT_EQ(b["candles_4h"]["count"], 6);
    // Modules not built in answer their labelled error blocks.
    EXPECT_EQ(error_of(b["analysis"]), "full_analysis: module non disponible");
    EXPECT_EQ(error_of(b["intel"]), "market_intel: module non disponible");
    EXPECT_EQ(error_of(b["multi_pair"]), "multi_pair: module non disponible");
    EXPECT_EQ(error_of(b["current_position"]), "get_position: module non disponible");
    EXPECT_EQ(error_of(b["projections"]), "projections: module non disponible");
    EXPECT_EQ(error_of(b["position_signals"]), "position_signals: module non disponible");
    // An absent momentum source leaves an empty string, not an error block.
    EXPECT_EQ(b["momentum_analysis"], "");
    EXPECT_EQ(error_of(b["dashboard"]), "dashboard import failed");
    // The score is computed from the exchange data and the defaults.
    EXPECT_THAT(b["scoring"]["action"].get<std::string>(), ::testing::AnyOf("BUY", "SELL", "HOLD"));
    // Without intelligence data, fear and greed takes its default of 50, which scores 0 and is
    // later stored as last_fear_greed.
    EXPECT_EQ(b["scoring"]["scores"]["fear_greed"]["score"], 0);

    // The number grows by one per call, and the decision context is kept.
    EXPECT_EQ(call_tool("run_full_cycle")["cycle"], 2);
    const Json st = store::db::load_state();
    EXPECT_EQ(st["session_cycles"], 2);
    // Both the session and all-sessions counters reach 2 after the two calls, and last_action
    // follows the score's action.
    EXPECT_EQ(st["total_cycles_all_sessions"], 2);
    EXPECT_EQ(st["last_price"], 0.25);
    EXPECT_EQ(st["last_cycle_timestamp"], "2026-03-03T12:00:00");
    EXPECT_EQ(st["last_action"], b["scoring"]["action"]);
    EXPECT_EQ(st["last_fear_greed"], 50.0);
}

TEST_F(CycleTest, MonoPairBundleWithEverySourcePresent) {
    CycleSources s = stubbed();
    std::atomic<int> prewarms{0};
    Recorder saved, signals;
    // Every optional source is given, so the bundle gains position_synced, projection_comparison
    // and inbox.
    s.sync_position = [] { return Json{{"synced", true}, {"real_xlm", 100}}; };
    s.get_position = [] { return Json{{"active", false}}; };
    s.check_signals = [&](double price, double vol) {
        signals.add(Json{{"price", price}, {"vol", vol}});
        return Json{{"position_active", false}};
    };
    s.full_analysis = [](const std::string& sym) {
        return Json{{"symbol", sym}, {"atr", {{"volatility_regime", "TRES_HAUTE"}}}};
    };
    s.all_intel = [] { return Json{{"funding_rate", {{"latest_rate", 0.0001}}}}; };
    s.prewarm_liquidations = [&] {
        ++prewarms;
        return Json::object();
    };
    s.multi_pair_analysis = [] {
        return Json{{"time_analysis",
                     {{"current_hour", "12:00"},
                      {"current_day", "Tuesday"},
                      {"is_good_time", true},
                      {"best_day", "Monday"}}}};
    };
    s.momentum_text = [] { return std::string("\n--- MULTI-TIMEFRAME MOMENTUM ---"); };
    // Projections are stamped at the clock's current time, so the cached copy written afterwards
    // carries that time.
    s.run_projections = [this] { return projection_made_at(clock_.now()); };
    s.save_projection = [&](const Json& p) {
        saved.add(p);
        return Json{{"status", "saved"}};
    };
    s.compare_projections = [] { return Json{{"status", "ok"}, {"total_compared", 3}}; };
    s.dashboard = [] { return Json{{"status", "ok"}, {"path", "dashboard.html"}}; };
    install_sources(s);
    // The inbox file in the agent directory is read into the bundle's inbox list.
    dir_.write("inbox.json", R"({"messages": ["Vends si 0.30 casse"]})");

    const Json b = run(run_full_cycle_async());
    EXPECT_THAT(keys_of(b),
                ElementsAre("cycle", "timestamp", "position_synced", "portfolio", "market",
                            "advanced", "sentiment", "candles_1h", "candles_4h", "fees", "analysis",
                            "intel", "multi_pair", "current_position", "projections",
                            "momentum_analysis", "projection_comparison", "position_signals",
                            "scoring", "inbox", "time_context", "dashboard"));
    EXPECT_EQ(b["position_synced"], true);
    EXPECT_EQ(b["analysis"]["symbol"], "XLMEUR");
    EXPECT_EQ(b["inbox"], Json::array({"Vends si 0.30 casse"}));
    // worst_day is absent from the multi-pair time analysis and comes out null; the other four
    // fields are copied as they are.
    EXPECT_EQ(b["time_context"], (Json{{"current_hour", "12:00"},
                                       {"current_day", "Tuesday"},
                                       {"is_good_time", true},
                                       {"best_day", "Monday"},
                                       {"worst_day", nullptr}}));
    // Liquidations are pre-warmed once per cycle.
    EXPECT_EQ(prewarms.load(), 1);
    // Signals at the market price with the advanced record's volume.
    EXPECT_EQ(signals.all(), std::vector<Json>{Json({{"price", 0.25}, {"vol", 1.2}})});
    // The ATR regime of the analysis reaches the score (x0.8 for TRES_HAUTE).
    EXPECT_EQ(b["scoring"]["weights_source"], "ml_adjusted");
    // Fresh projections are cached and appended to the history.
    EXPECT_EQ(store::db::load_projections_cache()["timestamp"], "2026-03-03T12:00:00");
    ASSERT_EQ(saved.size(), 1u);
    // A freshly computed projection is saved without the _from_cache marker that cache reuse adds.
    EXPECT_FALSE(saved.all()[0].contains("_from_cache"));
}

TEST_F(CycleTest, APaperAgentSeesItsPaperAccountNeverTheRealOne) {
    binance_.set_price("XLMEUR", 0.25);
    {
        // In paper mode the portfolio reads the paper account, with no base and 100 in quote.
        orvane::test::ScopedEnv paper("ORVANE_TRADE_MODE", "paper");
        const Json b = run(run_quick_cycle());
        EXPECT_EQ(b["portfolio"]["base_quantity"], 0.0);  // the real account holds 100 XLM
        EXPECT_EQ(b["portfolio"]["quote_disponible"], 100.0);
        EXPECT_EQ(b["market"]["prix"], 0.25);  // market data stay real
    }
    // An unknown trade mode fails both account-dependent blocks with labelled errors, yet the
    // cycle still completes and is numbered 2 after the paper one.
    orvane::test::ScopedEnv typo("ORVANE_TRADE_MODE", "demo");
    const Json b = run(run_full_cycle_async());
    EXPECT_THAT(error_of(b["portfolio"]),
                StartsWith("portfolio: ORVANE_TRADE_MODE: Mode de trading inconnu"));
    EXPECT_THAT(error_of(b["market"]), StartsWith("market_data: ORVANE_TRADE_MODE"));
    EXPECT_EQ(b["cycle"], 2);
}

// What each block says when its source fails.
TEST_F(CycleTest, FailingSourcesGiveLabelledBlocksAndNeverFailTheCycle) {
    CycleSources s = stubbed();
    // The stub's failing set makes each named read throw "panne" plus its name; the other sources
    // below throw their own messages.
    stub_->failing = {"portfolio", "market",     "advanced",  "sentiment",
                      "fees",      "candles_1h", "candles_4h"};
    auto boom = [](const char* what) {
        return [what]() -> Json { throw std::runtime_error(what); };
    };
    s.sync_position = boom("sync");
    s.get_position = boom("lecture position");
    s.full_analysis = [](const std::string&) -> Json { throw std::runtime_error("klines"); };
    s.all_intel = boom("coingecko");
    s.multi_pair_analysis = boom("correlations");
    s.momentum_text = []() -> std::string { throw std::runtime_error("bougies"); };
    s.run_projections = boom("historique");
    s.prewarm_liquidations = boom("futures");
    s.dashboard = boom("html");
    install_sources(s);

    const Json b = run(run_full_cycle_async());
    // Each label names the step, not the block key: market becomes market_data, analysis
    // full_analysis, intel market_intel, current_position get_position.
    const std::vector<std::pair<const char*, const char*>> expected = {
        {"portfolio", "portfolio: panne portfolio"},
        {"market", "market_data: panne market"},
        {"advanced", "advanced_data: panne advanced"},
        {"sentiment", "sentiment: panne sentiment"},
        {"candles_1h", "candles_1h: panne candles_1h"},
        {"candles_4h", "candles_4h: panne candles_4h"},
        {"fees", "fees: panne fees"},
        {"analysis", "full_analysis: klines"},
        {"intel", "market_intel: coingecko"},
        {"multi_pair", "multi_pair: correlations"},
        {"current_position", "get_position: lecture position"},
        {"projections", "projections: historique"},
        {"dashboard", "dashboard: html"},
    };
    for (const auto& [key, text] : expected)
        EXPECT_EQ(error_of(b[key]), text) << key;
    EXPECT_EQ(b["cycle"], 1);
    // A failed sync leaves position_synced out entirely instead of giving an error block.
    EXPECT_FALSE(b.contains("position_synced"));
    EXPECT_EQ(b["momentum_analysis"], "");
    // No price: no signals, and no score either.
    EXPECT_FALSE(b.contains("position_signals"));
    EXPECT_THAT(error_of(b["scoring"]), StartsWith("scoring: prix indisponible"));
    // The multi-pair block failed: every time field is unknown.
    EXPECT_EQ(b["time_context"], (Json{{"current_hour", nullptr},
                                       {"current_day", nullptr},
                                       {"is_good_time", nullptr},
                                       {"best_day", nullptr},
                                       {"worst_day", nullptr}}));
}

TEST_F(CycleTest, MarketFailureAloneStillScoresFromTheAdvancedPrice) {
    // Only the market fails: the advanced block still has a price, so the score is computed from
    // it, but position signals need the market price and are left out.
    stub_->failing = {"market"};
    install_sources(stubbed());
    const Json b = run(run_full_cycle_async());
    EXPECT_EQ(error_of(b["market"]), "market_data: panne market");
    EXPECT_FALSE(b.contains("position_signals"));
    EXPECT_EQ(b["scoring"]["weights_source"], "ml_adjusted");
    // The last priced cycle's price is not overwritten by 0.
    EXPECT_FALSE(store::db::load_state().contains("last_price"));
}

TEST_F(CycleTest, AHungBlockCostsItsBlockNotTheCycle) {
    // gate keeps the analysis source blocked until the test releases it; the shared pointers keep
    // gate, flag and count alive for a worker that outlives the cycle that started it.
    auto gate = std::make_shared<std::promise<void>>();
    auto released = gate->get_future().share();
    auto entered = std::make_shared<std::atomic<bool>>(false);
    auto calls = std::make_shared<std::atomic<int>>(0);
    CycleSources s = stubbed();
    s.full_analysis = [released, entered, calls](const std::string&) {
        ++*calls;
        *entered = true;
        released.wait();
        return Json::object();
    };
    install_sources(s);

    // Every other block has ended once only the hung one's two timers sleep.
    std::thread driver([&] {
        EXPECT_TRUE(
            orvane::test::eventually([&] { return entered->load() && clock_.sleepers() == 2; }));
        // Advancing 46 s passes the 45 s step limit, so only the analysis block times out while
        // market and scoring complete.
        clock_.advance(46s);
    });
    const Json b = run(run_full_cycle_async());
    driver.join();

    EXPECT_EQ(error_of(b["analysis"]), "full_analysis: delai depasse (45s)");
    EXPECT_EQ(b["market"]["prix"], 0.25);
    EXPECT_TRUE(b["scoring"].contains("final_score"));

    // The hung call still holds its worker: the next cycles do not call the
    // source again (each would take one more worker) until it has ended.
    for (int cycle = 0; cycle < 3; ++cycle) {
        const Json next = run(run_full_cycle_async());
        EXPECT_EQ(error_of(next["analysis"]), "full_analysis: appel precedent toujours en cours");
    }
    // The three later cycles skipped the still-busy source, so it was called only once.
    EXPECT_EQ(calls->load(), 1);
    gate->set_value();
    // After release, the first cycle whose analysis no longer carries a full_analysis error shows
    // the worker ended and the source was called a second time.
    EXPECT_TRUE(orvane::test::eventually([&] {
        return !error_of(run(run_full_cycle_async())["analysis"]).starts_with("full_analysis");
    }));
    EXPECT_EQ(calls->load(), 2);
}

TEST_F(CycleTest, CountersAndStateWrittenMeanwhileAreNotOverwritten) {
    CycleSources s = stubbed();
    // A post-trade and a quick cycle land while the full cycle gathers.
    s.full_analysis = [](const std::string&) {
        store::db::increment_state("total_cycles_all_sessions");
        store::db::increment_state("session_cycles");
        store::db::save_state(Json{{"consecutive_holds", 7}, {"regime", "range"}});
        return Json::object();
    };
    install_sources(s);
    const Json b = run(run_full_cycle_async());
    // The cycle took number 1 before gathering; its final write adds to the counters instead of
    // overwriting them, so both reach 2, and the keys saved meanwhile survive.
    EXPECT_EQ(b["cycle"], 1);
    const Json st = store::db::load_state();
    EXPECT_EQ(st["total_cycles_all_sessions"], 2);
    EXPECT_EQ(st["session_cycles"], 2);
    EXPECT_EQ(st["consecutive_holds"], 7);
    EXPECT_EQ(st["regime"], "range");
}

TEST_F(CycleTest, ScoreEventOnlyForACycleWithAPrice) {
    Recorder events;
    CycleSources s = stubbed();
    // Events pass through the cloud event conversion before being recorded, as in the fixture's
    // post-trade tests.
    s.enqueue_event = [&](const Json& e) { events.add(cloud::to_json(cloud::event_from_fields(e))); };
    // Intelligence supplies only a fear and greed value, given as the string "72", which the event
    // reports as the number 72.
    s.all_intel = [] {
        return Json{{"news_sentiment",
                     {{"news", Json::array({Json{{"source", "Fear & Greed Index"},
                                                 {"data", {{"value", "72"}}}}})}}}};
    };
    install_sources(s);

    const Json b = run(run_full_cycle_async());
    ASSERT_EQ(events.size(), 1u);
    const Json e = events.all()[0];
    EXPECT_EQ(e["type"], "score_computed");
    EXPECT_EQ(e["symbol"], "XLMEUR");
    EXPECT_EQ(e["final_score"], b["scoring"]["final_score"]);
    EXPECT_EQ(e["action"], b["scoring"]["action"]);
    EXPECT_EQ(e["confidence"], b["scoring"]["confidence"]);
    // The event carries the scoring inputs next to the result, and ten score components.
    EXPECT_EQ(e["rsi_1h"], 40.0);
    EXPECT_EQ(e["rsi_4h"], 45.0);
    EXPECT_EQ(e["fear_greed"], 72);
    EXPECT_EQ(e["components"].size(), 10u);

    // With neither price source the score is not computed, so no event is queued.
    stub_->failing = {"market", "advanced"};
    const Json dark = run(run_full_cycle_async());
    EXPECT_EQ(error_of(dark["scoring"]),
              "scoring: prix indisponible (market_data et advanced_data en echec)");
    EXPECT_EQ(events.size(), 1u);

    // A Coinbase-only agent reports its own market, never a Binance one.
    stub_->failing.clear();
    orvane::test::install_pairs({"coinbase:XLM-EUR"});
    run(run_full_cycle_async());
    orvane::test::install_pairs({"binance:XLMEUR"});
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events.all()[1]["symbol"], "XLM-EUR");
}

TEST_F(CycleTest, AnAlertGoesOutWhenItsConditionStartsNotEveryCycle) {
    // tg collects the alerts, cycle messages and reports sent through the sources it is plugged
    // into.
    FakeTelegram tg;
    auto signal = std::make_shared<std::string>();
    CycleSources s = stubbed();
    tg.plug(s);
    // The whale signal is read from the shared string on each call, so the test can switch it
    // between cycles; the spread alert never changes.
    s.full_analysis = [signal](const std::string&) {
        return Json{{"whale_detection", {{"signal", *signal}, {"confidence_boost", 1}}},
                    {"risk_check",
                     {{"alerts", Json::array({Json{{"rule", "HIGH_SPREAD"}}})},
                      {"risk_metrics", {{"spread_pct", 0.42}}}}}};
    };
    install_sources(s);
    auto types = [&] {
        std::vector<std::string> out;
        for (const Json& a : tg.alerts.all())
            out.push_back(a["message"].get<std::string>());
        return out;
    };

    *signal = "WHALE_SELL_PRESSURE: 3 gros vendeurs";
    // The first cycle sends one alert per condition that has just started: the whale signal's text
    // and the spread with its percentage.
    run(run_full_cycle_async());
    EXPECT_THAT(types(),
                ElementsAre("WHALE_SELL_PRESSURE: 3 gros vendeurs", "Spread eleve: 0.42%"));
    run(run_full_cycle_async());  // both conditions last: nothing new
    EXPECT_EQ(tg.alerts.size(), 2u);
    *signal = "NEUTRAL";
    run(run_full_cycle_async());  // the whale pressure clears
    *signal = "WHALE_SELL_PRESSURE: retour";
    run(run_full_cycle_async());  // and starts again
    EXPECT_THAT(types(), ElementsAre("WHALE_SELL_PRESSURE: 3 gros vendeurs", "Spread eleve: 0.42%",
                                     "WHALE_SELL_PRESSURE: retour"));
    // Every cycle sends a cycle message even when no alert goes out: four cycles, four messages.
    EXPECT_EQ(tg.cycles.size(), 4u);
    // A failed send is tried again at the next cycle.
    *signal = "WHALE_BUY_PRESSURE";
    // The failed send leaves the condition unsent, so the next cycle with the same signal sends
    // it, giving a fifth alert typed WHALE.
    tg.fail_alerts = true;
    run(run_full_cycle_async());
    tg.fail_alerts = false;
    run(run_full_cycle_async());
    EXPECT_EQ(tg.alerts.size(), 5u);
    EXPECT_EQ(tg.alerts.all()[4]["type"], "WHALE");
}

TEST_F(CycleTest, DailyReportOncePerCalendarDayAtMidnight) {
    FakeTelegram tg;
    CycleSources s = stubbed();
    tg.plug(s);
    install_sources(s);
    // Two cycles within the same midnight hour send one daily report; the next day's midnight
    // cycle sends another and stamps last_daily_report with its own time.
    clock_.set_wall_time(local("2026-03-03T00:01:00"));
    run(run_full_cycle_async());
    clock_.set_wall_time(local("2026-03-03T00:40:00"));
    run(run_full_cycle_async());
    ASSERT_EQ(tg.daily.size(), 1u);
    EXPECT_EQ(tg.daily.all()[0]["portfolio"], 123.4);
    EXPECT_EQ(tg.daily.all()[0]["pnl"], 23.4);
    clock_.set_wall_time(local("2026-03-04T00:05:00"));
    run(run_full_cycle_async());
    EXPECT_EQ(tg.daily.size(), 2u);
    EXPECT_EQ(store::db::load_state()["last_daily_report"], "2026-03-04T00:05:00");
}

TEST_F(CycleTest, StandaloneCycleSendsTheWeeklyAndMonthlyReports) {
    FakeTelegram tg;
    Recorder events;
    CycleSources s = stubbed();
    tg.plug(s);
    s.enqueue_event = [&](const Json& e) { events.add(cloud::to_json(cloud::event_from_fields(e))); };
    s.projection_accuracy = [] { return Json{{"+1 heure", {{"direction_accuracy_pct", 61.0}}}}; };
    install_sources(s);
    // The stored total cost is what the monthly report shows as cost.
    store::db::save_state(Json{{"total_cost_usd", 12.5}});
    // Monday the 1st at midnight: both reports are due.
    clock_.set_wall_time(local("2026-06-01T00:10:00"));
    // Two BUYs fall within the last seven days, one earlier in the previous month and one in the
    // month before it, plus a HOLD that neither report counts.
    for (const char* ts : {"2026-05-31T10:00:00", "2026-05-30T10:00:00", "2026-05-10T10:00:00",
                           "2026-04-01T10:00:00"})
        store::db::append_trade(Json{{"timestamp", ts},
                              {"action", "BUY"},
                              {"price", 0.2},
                              {"amount_eur", 10},
                              {"confidence", 6}});
    store::db::append_trade(Json{{"timestamp", "2026-05-31T11:00:00"},
                          {"action", "HOLD"},
                          {"price", 0.2},
                          {"amount_eur", 0},
                          {"confidence", 5}});
    // Post-mortems are placed by timestamp or, when there is none, by exit_time; the week holds
    // +4.5 and -1.25, the month adds +18.
    store::db::save_memory(
        Json{{"post_mortems",
              Json::array({Json{{"timestamp", "2026-05-31T09:00:00"}, {"pnl_pct", 4.5}},
                           Json{{"exit_time", "2026-05-29T09:00:00"}, {"pnl_pct", -1.25}},
                           Json{{"timestamp", "2026-05-05T09:00:00"}, {"pnl_pct", 18.0}},
                           Json{{"timestamp", "2026-04-05T09:00:00"}, {"pnl_pct", 50.0}}})}});

    const Json b = run(run_standalone_full_cycle());
    // The standalone cycle does not sync the position.
    EXPECT_FALSE(b.contains("position_synced"));
    EXPECT_EQ(events.size(), 0u);  // no cloud event from the command line
    ASSERT_EQ(tg.weekly.size(), 1u);
    const Json w = tg.weekly.all()[0];
    // Weekly: 2 BUYs, pnl 4.5 - 1.25 = 3.25, one win of two gives 50%, and best and worst are
    // signed with two decimals.
    EXPECT_EQ(w["trades"], 2);
    EXPECT_DOUBLE_EQ(w["pnl"].get<double>(), 3.25);
    EXPECT_EQ(w["best"], "+4.50%");
    EXPECT_EQ(w["worst"], "-1.25%");
    EXPECT_EQ(w["win_rate"], 50.0);
    EXPECT_EQ(w["portfolio"], 123.4);
    EXPECT_EQ(w["accuracy"]["+1 heure"]["direction_accuracy_pct"], 61.0);
    ASSERT_EQ(tg.monthly.size(), 1u);
    const Json m = tg.monthly.all()[0];
    // Monthly: 3 BUYs and pnl 4.5 - 1.25 + 18 = 21.25; the older month's +50 is left out.
    EXPECT_EQ(m["trades"], 3);
    EXPECT_DOUBLE_EQ(m["pnl"].get<double>(), 21.25);
    EXPECT_EQ(m["objective"], true);
    EXPECT_EQ(m["cost"], 12.5);

    clock_.set_wall_time(local("2026-06-01T00:50:00"));
    // A second run within the same midnight hour sends none of the three reports again.
    run(run_standalone_full_cycle());
    EXPECT_EQ(tg.weekly.size(), 1u);
    EXPECT_EQ(tg.monthly.size(), 1u);
    EXPECT_EQ(tg.daily.size(), 1u);
}

// Reuse of the stored projection (age in seconds -> reused?).
TEST_F(CycleTest, ProjectionsAreReusedForFifteenMinutes) {
    std::atomic<int> computed{0};
    CycleSources s = stubbed();
    s.run_projections = [&] {
        ++computed;
        return projection_made_at(clock_.now());
    };
    install_sources(s);
    // Each case stores a projection aged 899 s, aged 900 s, or stamped 60 s ahead of the clock;
    // only the first is reused and reports its age.
    const std::vector<std::pair<int, bool>> cases = {{899, true}, {900, false}, {-60, false}};
    for (const auto& [age, reused] : cases) {
        store::db::save_projections_cache(projection_made_at(clock_.now() - std::chrono::seconds(age)));
        const int before = computed;
        const Json p = run(run_full_cycle_async())["projections"];
        EXPECT_EQ(p.value("_from_cache", false), reused) << age;
        // A reuse skips run_projections, a miss calls it exactly once.
        EXPECT_EQ(computed - before, reused ? 0 : 1) << age;
        if (reused) {
            EXPECT_EQ(p["_cache_age_s"], age);
        }
    }
}

TEST_F(CycleTest, StandaloneReuseAlsoNeedsAStillPrice) {
    std::atomic<int> computed{0};
    CycleSources s = stubbed();
    s.run_projections = [&] {
        ++computed;
        return projection_made_at(clock_.now());
    };
    install_sources(s);
    store::db::save_projections_cache(projection_made_at(clock_.now() - 60s, 0.2507));  // -0.28 %
    EXPECT_TRUE(run(run_standalone_full_cycle())["projections"].value("_from_cache", false));
    store::db::save_projections_cache(projection_made_at(clock_.now() - 60s, 0.2508));  // -0.32 %
    EXPECT_FALSE(run(run_standalone_full_cycle())["projections"].value("_from_cache", false));
    // Only the second run computed projections: the first reused the 60 s old cache because the
    // price had moved less than in the second.
    EXPECT_EQ(computed.load(), 1);
}

// ------------------------------------------------------------ multi-pair

TEST_F(CycleTest, ThreeDefaultPairsGiveTheMultiPairLayout) {
    // Three pairs; only XLMEUR and XLMUSDT are priced here.
    orvane::test::install_pairs({"binance:XLMEUR", "binance:XLMUSDT", "binance:XLMUSDC"});
    binance_.set_price("XLMEUR", 0.25);
    binance_.set_price("XLMUSDT", 0.27);
    const Json b = call_tool("run_full_cycle");

    // In the multi-pair layout the shared blocks come first, then primary_pair and copies of its
    // blocks; there is no dashboard or time_context key.
    EXPECT_THAT(keys_of(b), ElementsAre("cycle", "timestamp", "pairs", "active_pairs_count",
                                        "intel", "multi_pair", "projections", "momentum_analysis",
                                        "primary_pair", "market", "advanced", "sentiment",
                                        "portfolio", "candles_1h", "candles_4h", "fees", "analysis",
                                        "scoring", "current_position", "position_signals"));
    EXPECT_THAT(keys_of(b["pairs"]),
                ElementsAre("binance:XLMEUR", "binance:XLMUSDT", "binance:XLMUSDC"));
    EXPECT_EQ(b["primary_pair"], "binance:XLMEUR");
    EXPECT_EQ(b["active_pairs_count"], 3);
    const Json& usdt = b["pairs"]["binance:XLMUSDT"];
    EXPECT_THAT(keys_of(usdt),
                ElementsAre("exchange", "symbol", "quote", "market", "advanced", "sentiment",
                            "portfolio", "candles_1h", "candles_4h", "fees", "analysis", "position",
                            "position_signals", "scoring"));
    EXPECT_EQ(usdt["quote"], "USDT");
    EXPECT_EQ(usdt["market"]["prix"], 0.27);
    // position_signals is null for every pair but the first.
    EXPECT_EQ(usdt["position_signals"], nullptr);
    EXPECT_EQ(error_of(usdt["analysis"]), "binance:XLMUSDT.full_analysis: module non disponible");
    EXPECT_EQ(error_of(usdt["position"]), "binance:XLMUSDT.position: module non disponible");
    EXPECT_TRUE(usdt["scoring"].contains("final_score"));
    // Only the legacy position's market gets signals.
    EXPECT_EQ(error_of(b["pairs"]["binance:XLMEUR"]["position_signals"]),
              "binance:XLMEUR.signals: module non disponible");
    // The single-pair keys are copies of the first pair's blocks.
    EXPECT_EQ(b["market"], b["pairs"]["binance:XLMEUR"]["market"]);
    EXPECT_EQ(b["scoring"], b["pairs"]["binance:XLMEUR"]["scoring"]);
    EXPECT_EQ(b["current_position"], b["pairs"]["binance:XLMEUR"]["position"]);
    EXPECT_EQ(error_of(b["intel"]), "market_intel: module non disponible");
    EXPECT_EQ(call_tool("run_full_cycle")["cycle"], 2);
    EXPECT_EQ(store::db::load_state()["last_cycle_timestamp"], "2026-03-03T12:00:00");
}

TEST_F(CycleTest, PairsWithoutAnAdapterOrWithoutAnalysis) {
    // A pair whose exchange has no adapter gets an error block holding its exchange and symbol,
    // and the cycle goes on.
    const std::vector<universe::strategy::TradingPair> pairs = {
        universe::strategy::TradingPair::parse("binance:XLMEUR"),
        universe::strategy::TradingPair::parse("coinbase:XLM-EUR")};
    install_sources(stubbed());
    const Json none = run(run_full_cycle_multipair_async(pairs));
    EXPECT_EQ(none["pairs"]["coinbase:XLM-EUR"],
              (Json{{"error",
                     "adapter introuvable: Exchange 'coinbase' non disponible (adaptateur absent)"},
                    {"exchange", "coinbase"},
                    {"symbol", "XLM-EUR"}}));

    CycleSources s = stubbed();
    // Using the stub as every exchange's adapter lets the second pair be read; its exchange has no
    // full analysis, so it gets a note instead of an error.
    s.adapter = [this](const std::string&) -> std::shared_ptr<exchanges::MarketAccess> {
        return stub_;
    };
    s.check_signals = [](double, double) { return Json{{"position_active", false}}; };
    install_sources(s);
    const Json with = run(run_full_cycle_multipair_async(pairs));
    const Json& cb = with["pairs"]["coinbase:XLM-EUR"];
    EXPECT_EQ(cb["analysis"], (Json{{"_note", "full_analysis non disponible pour coinbase"}}));
    EXPECT_EQ(cb["market"]["symbol"], "XLM-EUR");
    EXPECT_EQ(cb["position_signals"], nullptr);
    EXPECT_EQ(with["pairs"]["binance:XLMEUR"]["position_signals"]["position_active"], false);

    // An empty pair list returns a single error record and runs no cycle.
    const Json empty = run(run_full_cycle_multipair_async(std::vector<universe::strategy::TradingPair>{}));
    EXPECT_EQ(empty, (Json{{"error", "Aucune paire active (ACTIVE_PAIRS vide)"}}));
}

TEST_F(CycleTest, MultiPairCycleSavesTheProjectionCacheForTheNextCycles) {
    orvane::test::install_pairs({"binance:XLMEUR", "binance:XLMUSDT"});
    std::atomic<int> computed{0};
    CycleSources s = stubbed();
    s.run_projections = [&] {
        ++computed;
        return projection_made_at(clock_.now());
    };
    install_sources(s);
    run(run_full_cycle_dispatch());
    EXPECT_EQ(store::db::load_projections_cache()["timestamp"], "2026-03-03T12:00:00");
    // Five minutes later the cache is 300 s old, under the 900 s limit, so the second multi-pair
    // cycle reuses it without computing.
    clock_.advance(5min);
    const Json second = run(run_full_cycle_dispatch());
    EXPECT_EQ(second["projections"]["_from_cache"], true);
    EXPECT_EQ(second["projections"]["_cache_age_s"], 300);
    EXPECT_EQ(computed.load(), 1);
}

}  // namespace
}  // namespace orvane::analysis::run_cycle::test
