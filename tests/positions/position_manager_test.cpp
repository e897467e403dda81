// The position record against a real trading.db and FakeBinance: trades
// applied to it, the signals it gives, the sync with the account and the
// post-mortems.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/logging.hpp"
#include "positions/positions_fixture.hpp"
#include "support/redis_server.hpp"

namespace orvane::positions::test {
namespace {

using ::testing::HasSubstr;

// 200 units at 0.15, the trailing stop armed under a high of 0.16.
Json armed_record() {
    // The trailing stop is 2 % under the high: 0.16 × 0.98 = 0.1568.
    return Json{{"active", true},
                {"entry_price", 0.15},
                {"avg_price", 0.15},
                {"total_xlm", 200.0},
                {"total_eur_invested", 30.0},
                {"highest_price_since_entry", 0.16},
                {"trailing_stop_active", true},
                {"trailing_stop_price", 0.1568},
                {"dca_level", 1},
                {"tp_level", 1}};
}

// Keeps the actions' order, so comparisons with the expected lists depend on order.
std::vector<std::string> types_of(const Json& signals) {
    std::vector<std::string> out;
    for (const auto& a : signals["actions"]) out.push_back(a["type"].get<std::string>());
    return out;
}

// ------------------------------------------------------------ update

TEST_F(PositionsTest, BuysAverageDownAndTheClosingSellStampsTheClose) {
    // A lower-case action is accepted. 30 EUR at 0.15 buys 200 units at DCA level 1.
    Json r = pm::update_position("buy", 0.15, 30);
    EXPECT_EQ(r["active"], true);
    EXPECT_DOUBLE_EQ(r["total_xlm"].get<double>(), 200.0);
    EXPECT_DOUBLE_EQ(r["avg_price"].get<double>(), 0.15);
    EXPECT_EQ(r["dca_level"], 1);
    EXPECT_EQ(r["created_at"], now_text());

    clock_.advance(1h);
    // 30 / 0.147 = 204.08 units, giving 404.08 in total. The average is 60 / 404.08 = 0.148485,
    // rounded to six decimals.
    r = pm::update_position("BUY", 0.147, 30);
    EXPECT_DOUBLE_EQ(r["total_xlm"].get<double>(), 404.08);
    EXPECT_DOUBLE_EQ(r["total_eur_invested"].get<double>(), 60.0);
    EXPECT_DOUBLE_EQ(r["avg_price"].get<double>(), 0.148485);
    EXPECT_EQ(r["dca_level"], 2);
    // Stored as the legacy record and as the primary market's entry.
    const Json mem = memory();
    // Both stores must hold the identical record after the update.
    EXPECT_EQ(mem["position"], r);
    EXPECT_EQ(mem["positions"]["binance:XLMEUR"], r);

    // A SELL that leaves 0.6 of 60 units closes the position.
    store_primary({{"active", true},
                   {"avg_price", 0.15},
                   {"entry_price", 0.15},
                   {"total_xlm", 60.0},
                   {"total_eur_invested", 9.0},
                   {"trailing_stop_active", true},
                   {"trailing_stop_price", 0.16}});
    // 11.88 EUR at 0.2 is 59.4 units, leaving 0.6 of 60. That remainder counts as closed: the
    // record goes inactive, the trailing stop is disarmed and the close is stamped.
    r = pm::update_position("SELL", 0.2, 59.4 * 0.2);
    EXPECT_EQ(r["active"], false);
    EXPECT_EQ(r["trailing_stop_active"], false);
    EXPECT_DOUBLE_EQ(r["total_xlm"].get<double>(), 0.6);
    EXPECT_EQ(r["tp_level"], 1);
    EXPECT_EQ(r["closed_at"], now_text());

    // The reset zeroes the units and stamps closed_at with the clock's time.
    r = pm::reset_position();
    EXPECT_EQ(r["active"], false);
    EXPECT_DOUBLE_EQ(r["total_xlm"].get<double>(), 0.0);
    EXPECT_EQ(r["closed_at"], now_text());
}

// Every case must fail with the same message prefix, and the stored position and baskets must
// match the state before the cases.
TEST_F(PositionsTest, ATradeWithoutAFinitePositivePriceOrAmountIsRefusedAndNothingSaved) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* action;
        Json price;
        Json amount;
    };
    // Covers zero, negative, NaN, infinite, non-numeric strings, the string "nan" and null, on
    // both BUY and SELL.
    const Case cases[] = {{"BUY", 0.0, 30.0},   {"BUY", -0.15, 30.0}, {"BUY", nan, 30.0},
                          {"BUY", inf, 30.0},   {"BUY", "abc", 30.0}, {"BUY", 0.15, 0.0},
                          {"BUY", 0.15, -5.0},  {"SELL", 0.0, 30.0},  {"SELL", 0.15, "nan"},
                          {"SELL", Json(), 30.0}};
    pm::update_position("BUY", 0.15, 30);
    const Json before = memory();
    for (const auto& c : cases) {
        const Json r = pm::update_position(c.action, c.price, c.amount);
        EXPECT_THAT(r.value("error", ""), HasSubstr("update_position refuse"))
            << c.action << " " << c.price.dump() << " " << c.amount.dump();
    }
    const Json after = memory();
    EXPECT_EQ(after["position"], before["position"]);
    EXPECT_EQ(after["baskets"], before["baskets"]);
    // Only the initial valid buy added a lot; none of the refused trades did.
    EXPECT_EQ(after["baskets"]["binance:XLMEUR"]["lots"].size(), 1u);
}

// 32 EUR at 0.16 = 200 units, booked only under binance:XLMUSDT and its basket.
TEST_F(PositionsTest, ATradeOnAnotherMarketLeavesThePrimaryRecordAlone) {
    pm::update_position("BUY", 0.15, 30);
    const Json primary_before = primary();
    const Json r = call_tool("update_position", Json{{"action", "BUY"},
                                                     {"price", 0.16},
                                                     {"amount_eur", 32},
                                                     {"symbol", "XLMUSDT"}});
    EXPECT_DOUBLE_EQ(r["total_xlm"].get<double>(), 200.0);
    const Json mem = memory();
    EXPECT_EQ(mem["position"], primary_before);
    EXPECT_EQ(mem["positions"]["binance:XLMEUR"], primary_before);
    EXPECT_EQ(mem["positions"]["binance:XLMUSDT"]["active"], true);
    // The mirror used the traded market's basket.
    EXPECT_EQ(mem["baskets"]["binance:XLMUSDT"]["lots"].size(), 1u);
    EXPECT_EQ(mem["baskets"]["binance:XLMEUR"]["lots"].size(), 1u);
}

// Each buy adds one lot: 200 units at 0.15 and 300 at 0.10. Each lot's stop is 97 % of its entry,
// and its targets are +2/+5/+10 %.
TEST_F(PositionsTest, TheShadowBasketFollowsBuysAndSells) {
    pm::update_position("BUY", 0.15, 30);  // 200 units
    pm::update_position("BUY", 0.10, 30);  // 300 units
    BasketMap b = load_baskets();
    ASSERT_EQ(b["binance:XLMEUR"].lots.size(), 2u);
    const PositionLot& first = b["binance:XLMEUR"].lots[0];
    EXPECT_DOUBLE_EQ(first.amount_base, 200.0);
    EXPECT_DOUBLE_EQ(*first.stop_loss_price, 0.15 * 0.97);
    EXPECT_EQ(first.take_profit_targets, (std::vector<double>{0.153, 0.1575, 0.165}));
    EXPECT_EQ(first.metadata["source"], "position_manager.update_position");

    // 350 units sold: the first lot closes, the second keeps 150 units and
    // half its cost.
    pm::update_position("SELL", 0.2, 70);
    b = load_baskets();
    const auto& lots = b["binance:XLMEUR"].lots;
    EXPECT_EQ(lots[0].status, LotStatus::CLOSED);
    EXPECT_EQ(lots[1].status, LotStatus::OPEN);
    EXPECT_NEAR(lots[1].amount_base, 150.0, 1e-8);
    EXPECT_NEAR(lots[1].amount_quote, 15.0, 1e-8);
}

// ------------------------------------------------------------ signals

struct SignalCase {
    const char* name;
    Json record;
    double price;
    double volume;
    std::vector<std::string> types;
};

// From an average of 0.15: 0.1469 is about −2.07 %, one DCA step. 0.1420 is −5.33 %, yet still one
// DCA_BUY. 0.1605 is +7 %, which gives TP1 plus the trailing arming. 0.149 is under the armed
// 0.1617 (0.165 × 0.98), so the stop is hit even below entry.
TEST_F(PositionsTest, SignalsFollowTheLadderOneStepAtATime) {
    const Json open{{"active", true},          {"entry_price", 0.15}, {"avg_price", 0.15},
                    {"total_xlm", 200.0},      {"total_eur_invested", 30.0},
                    {"highest_price_since_entry", 0.15}, {"dca_level", 1},
                    {"tp_level", 0}};
    auto with = [&](Json extra) {
        Json r = open;
        for (const auto& [k, v] : extra.items()) r[k] = v;
        return r;
    };
    const std::vector<SignalCase> cases = {
        {"dca step 1", open, 0.1469, 1.0, {"DCA_BUY"}},
        {"dca step 1 only at -5.3%", open, 0.1420, 1.0, {"DCA_BUY"}},
        {"tp1 only at +7%", open, 0.1605, 1.0, {"TAKE_PROFIT", "TRAILING_ACTIVATED"}},
        {"trailing hit at a loss",
         with({{"trailing_stop_active", true},
               {"trailing_stop_price", 0.1617},
               {"highest_price_since_entry", 0.165},
               {"tp_level", 1}}),
         0.149, 1.0, {"TRAILING_STOP_HIT"}},
        {"volume spike", open, 0.151, 3.2, {"VOLUME_SPIKE"}},
        {"volume dry", open, 0.151, 0.2, {"VOLUME_DRY"}},
        {"no cost basis", with({{"avg_price", 0.0}, {"entry_price", 0.0}}), 0.2, 1.0, {"INFO"}},
        {"inactive", pm::default_position(), 0.15, 1.0, {"INFO"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store_primary(c.record);
        const Json s = pm::check_signals(c.price, c.volume);
        EXPECT_EQ(types_of(s), c.types) << s.dump();
    }

    store_primary(open);
    // A numeric string is accepted as the price. The DCA trigger is 0.15 × 0.98 = 0.147.
    Json s = pm::check_signals("0.1469");
    EXPECT_EQ(s["actions"][0]["allocation_pct"], 30);
    EXPECT_DOUBLE_EQ(s["actions"][0]["trigger_price"].get<double>(), 0.147);
    EXPECT_EQ(s["actions"][0]["confidence_boost"], 0);
    // pnl_at_trigger is (0.1605 − 0.15) / 0.15 = 7 %. The label depends on volume 1.6.
    s = pm::check_signals(0.1605, 1.6);
    EXPECT_EQ(s["actions"][0]["sell_pct"], 30);
    EXPECT_EQ(s["actions"][0]["label"], "TP1 - securiser 30% (volume eleve = momentum fort)");
    EXPECT_DOUBLE_EQ(s["actions"][0]["pnl_at_trigger"].get<double>(), 7.0);
    // The arming was stored: 2 % under the high.
    EXPECT_EQ(primary()["trailing_stop_active"], true);
    // 0.1605 × 0.98 = 0.15729, with the new high stored alongside.
    EXPECT_DOUBLE_EQ(primary()["trailing_stop_price"].get<double>(), 0.15729);
    EXPECT_DOUBLE_EQ(primary()["highest_price_since_entry"].get<double>(), 0.1605);

    // With no cost basis check_signals reports INFO and leaves trailing_stop_active false in the
    // record.
    store_primary(with({{"avg_price", 0.0}}));
    s = pm::check_signals(0.2);
    EXPECT_THAT(s["actions"][0]["message"].get<std::string>(), HasSubstr("avg_price 0"));
    EXPECT_EQ(primary()["trailing_stop_active"], false);

    // Zero and non-numeric prices are refused with an error rather than evaluated.
    EXPECT_THAT(pm::check_signals(0.0).value("error", ""), HasSubstr("Prix invalide"));
    EXPECT_THAT(pm::check_signals("abc").value("error", ""), HasSubstr("Prix invalide"));
}

// The advice needs the account's cash. When that read throws, the advice is marked unavailable and
// carries the exception text.
TEST_F(PositionsTest, RiskAdviceUsesTheAccountsCashAndSaysWhenItCannot) {
    store_primary({{"active", true},
                   {"entry_price", 0.15},
                   {"avg_price", 0.15},
                   {"total_xlm", 200.0},
                   {"total_eur_invested", 30.0},
                   {"highest_price_since_entry", 0.15},
                   {"dca_level", 1}});
    Json s = pm::check_signals(0.151);
    EXPECT_EQ(s["risk_advice"]["available"], true) << s["risk_advice"].dump();
    EXPECT_THAT(s["risk_advice"].dump(), ::testing::Not(HasSubstr("Cash insuffisant")));

    auto o = pm::current_options();
    o.primary_portfolio = []() -> Json { throw std::runtime_error("HTTP 503"); };
    pm::set_options(o);
    s = pm::check_signals(0.151);
    EXPECT_EQ(s["risk_advice"]["available"], false);
    EXPECT_THAT(s["risk_advice"]["reason"].get<std::string>(), HasSubstr("HTTP 503"));
}

// A journaled BUY of 30 at 0.15 is adopted as 200 units, and created_at is taken from the
// journal's timestamp.
TEST_F(PositionsTest, AdoptionTakesOnlyABuyAfterTheLastClose) {
    journal("BUY", 0.15, 30, "2026-03-03T10:00:00");
    Json s = pm::check_signals(0.15);
    EXPECT_EQ(s["position_active"], true);
    EXPECT_DOUBLE_EQ(primary()["total_xlm"].get<double>(), 200.0);
    EXPECT_EQ(primary()["created_at"], "2026-03-03T10:00:00");

    // Closed since (a RESET): the same BUY is not adopted again.
    pm::reset_position();
    clock_.advance(1min);
    s = pm::check_signals(0.15);
    EXPECT_EQ(s["position_active"], false);
    EXPECT_EQ(primary()["active"], false);

    // A later BUY is.
    clock_.advance(1h);
    journal("BUY", 0.16, 32, core::iso_local_py(clock_.now()));
    s = pm::check_signals(0.16);
    EXPECT_EQ(s["position_active"], true);

    // A BUY of another market is never adopted as the primary position.
    pm::reset_position();
    clock_.advance(1h);
    // Journaled with symbol XLMUSDT, so it never becomes the XLMEUR primary record.
    store::db::append_trade(Json{{"timestamp", core::iso_local_py(clock_.now())},
                                 {"action", "BUY"},
                                 {"price", 0.16},
                                 {"amount_eur", 32},
                                 {"confidence", 7},
                                 {"symbol", "XLMUSDT"}});
    EXPECT_EQ(pm::check_signals(0.16)["position_active"], false);
}

// 0.176 is 10 % over the live 0.16, so signals are evaluated but the high and stop stay as stored.
TEST_F(PositionsTest, AModelPriceFarFromTheMarketMovesNoStoredStop) {
    binance_.set_price("XLMEUR", 0.16);
    const Json armed = armed_record();
    store_primary(armed);
    // 10 % over the live price: evaluated, nothing stored.
    Json r = call_tool("check_position_signals", Json{{"price", 0.176}});
    EXPECT_EQ(r["saved"], false);
    EXPECT_THAT(r["note"].get<std::string>(), HasSubstr("rien n'est enregistre"));
    EXPECT_DOUBLE_EQ(primary()["trailing_stop_price"].get<double>(), 0.1568);
    EXPECT_DOUBLE_EQ(primary()["highest_price_since_entry"].get<double>(), 0.16);

    // Within 1 %: the new high and stop are kept.
    r = call_tool("check_position_signals", Json{{"price", 0.1612}});
    EXPECT_FALSE(r.contains("saved"));
    EXPECT_DOUBLE_EQ(primary()["highest_price_since_entry"].get<double>(), 0.1612);
    EXPECT_DOUBLE_EQ(primary()["trailing_stop_price"].get<double>(), 0.157976);
}

// The price the record is checked and synced against comes through the
// shared Redis copy (another process may have written it): used when it
// reads, refused when it does not, and the exchange again once Redis is gone.
TEST_F(PositionsTest, PositionReadsGoThroughTheRedisCopyAndAnUnreadableOneSavesNothing) {
    // The Redis server is started here, and only the shared cache is configured to use it.
    orvane::test::RedisServer redis;
    cache::configure(cache::CacheOptions{.url = redis.url()});
    binance_.set_price("XLMEUR", 0.16);
    binance_.set_balance("XLM", 200);
    const Json armed = armed_record();
    store_primary(armed);
    const auto ticker_reads = [&] { return binance_.request_count("GET", "/api/v3/ticker/price"); };
    // Each read below starts without the process's own copy, as another
    // process would.
    const auto fresh_process = [] {
        market::binance_tools::default_toolkit()->forget_local_copies();
    };

    // The first read fills the shared copy; the next ones are served by it.
    Json r = pm::sync_with_binance();
    ASSERT_FALSE(r.contains("error")) << r.dump();
    EXPECT_DOUBLE_EQ(r["current_price"].get<double>(), 0.16);
    ASSERT_TRUE(cache::cache_get("tick:xlmeur").is_object());
    fresh_process();
    r = call_tool("check_position_signals", Json{{"price", 0.1612}});
    EXPECT_FALSE(r.contains("saved")) << r.dump();
    EXPECT_DOUBLE_EQ(primary()["highest_price_since_entry"].get<double>(), 0.1612);
    EXPECT_EQ(ticker_reads(), 1u);

    // A copy that does not read as a price: the check saves nothing, the
    // sync fails without touching the record.
    store_primary(armed);
    // A cached entry whose price is not a number. Neither the check nor the sync falls back to the
    // exchange: the count is still 1.
    ASSERT_TRUE(cache::cache_set("tick:xlmeur", Json{{"symbol", "XLMEUR"}, {"price", "n/a"}}, 60));
    fresh_process();
    r = call_tool("check_position_signals", Json{{"price", 0.1612}});
    EXPECT_EQ(r["saved"], false);
    EXPECT_THAT(r["note"].get<std::string>(), HasSubstr("Prix live illisible"));
    EXPECT_DOUBLE_EQ(primary()["highest_price_since_entry"].get<double>(), 0.16);
    // A 0.2 balance would close the position, but the unreadable price makes the sync fail first,
    // so the record stays active.
    binance_.set_balance("XLM", 0.2);
    fresh_process();
    r = pm::sync_with_binance();
    EXPECT_THAT(r.value("error", ""), HasSubstr("illisible"));
    EXPECT_EQ(primary()["active"], true);
    EXPECT_EQ(ticker_reads(), 1u);

    // Redis gone: the reads go to the exchange and the sync goes on.
    redis.stop();
    fresh_process();
    r = pm::sync_with_binance();
    ASSERT_FALSE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["synced"], true);
    EXPECT_EQ(primary()["active"], false);
    EXPECT_EQ(ticker_reads(), 2u);
    // Switches the shared cache off again once the server is stopped.
    cache::configure(cache::CacheOptions{.enabled = false});
}

// ------------------------------------------------------------ sync

TEST_F(PositionsTest, SyncClosesOnADustBalanceAndIgnoresSmallDifferences) {
    const Json open{{"active", true},
                    {"entry_price", 0.15},
                    {"avg_price", 0.15},
                    {"total_xlm", 200.0},
                    {"total_eur_invested", 30.0},
                    {"dca_level", 1},
                    {"tp_level", 2}};
    // Expected outcome per balance: whether the sync changed the record, its active flag, and the
    // units it holds.
    struct Case {
        const char* name;
        double free;
        double locked;
        bool synced;
        bool active;
        double units;
    };
    // Against 200 stored units: 200.8 free differs by 0.8 and is ignored. 200 locked still counts.
    // 250 + 50 = 300 is adopted. 0.5 is dust, which closes the record at 0 units.
    const Case cases[] = {
        {"0.8 apart", 200.8, 0.0, false, true, 200.0},
        {"locked in an OCO", 0.0, 200.0, false, true, 200.0},
        {"grown outside the agent", 250.0, 50.0, true, true, 300.0},
        {"dust left", 0.5, 0.0, true, false, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store_primary(open);
        binance_.set_balance("XLM", c.free, c.locked);
        // Dropping the local copies makes each case read the balance it just set.
        market::binance_tools::default_toolkit()->forget_local_copies();
        const Json r = pm::sync_with_binance();
        ASSERT_FALSE(r.contains("error")) << r.dump();
        EXPECT_EQ(r["synced"], c.synced);
        EXPECT_EQ(primary()["active"], c.active);
        EXPECT_DOUBLE_EQ(primary()["total_xlm"].get<double>(), c.units);
    }
    // The dust close wrote one post-mortem.
    const Json pms = memory()["post_mortems"];
    ASSERT_EQ(pms.size(), 1u);
    EXPECT_EQ(pms[0]["exit_reason"], "Position fermee (sync Binance — sells partiels cumules)");
    EXPECT_DOUBLE_EQ(pms[0]["exit_price"].get<double>(), 0.15);
    EXPECT_EQ(pms[0]["tp_levels_hit"], 2);
}

// Adopted from the journal, then the exchange balance drops to 0.2 dust.
TEST_F(PositionsTest, AnExchangeSideExitClosesOnceAndIsNotReadopted) {
    journal("BUY", 0.15, 30, "2026-03-03T10:00:00");
    binance_.set_balance("XLM", 200);
    ASSERT_EQ(pm::check_signals(0.15)["position_active"], true);
    // The take-profit leg sold everything on the exchange.
    binance_.set_balance("XLM", 0.2);
    // Only the first sync reports the close. Later syncs and signal checks neither close again nor
    // re-adopt the old BUY, which leaves a single post-mortem.
    for (int cycle = 0; cycle < 3; ++cycle) {
        clock_.advance(1min);
        market::binance_tools::default_toolkit()->forget_local_copies();
        const Json r = pm::sync_with_binance();
        EXPECT_EQ(r["synced"], cycle == 0) << r.dump();
        EXPECT_EQ(pm::check_signals(0.17)["position_active"], false);
    }
    EXPECT_EQ(memory()["post_mortems"].size(), 1u);
}

// Binance holds 200 primary + 100 XLMUSDT = 300, matching the balance, so 200 is attributed to the
// primary and nothing changes. The Coinbase position is left out of the Binance sum.
TEST_F(PositionsTest, SyncCountsOtherBinanceMarketsAndRefusesAStaleAccount) {
    store_primary({{"active", true}, {"avg_price", 0.15}, {"total_xlm", 200.0}});
    store::db::update_memory({"positions"}, [](Json& d) {
        Json other = pm::default_position();
        other["active"] = true;
        other["total_xlm"] = 100.0;
        d["positions"]["binance:XLMUSDT"] = other;
        Json elsewhere = other;
        d["positions"]["coinbase:XLM-USD"] = elsewhere;
    });
    binance_.set_balance("XLM", 300);
    Json r = pm::sync_with_binance();
    EXPECT_DOUBLE_EQ(r["real_xlm"].get<double>(), 200.0);
    EXPECT_EQ(r["synced"], false);

    auto o = pm::current_options();
    // A stale snapshot that carries an error makes the sync fail with it, and the record stays
    // active.
    o.balances = [] {
        market::binance_tools::BalanceSnapshot s;
        s.free["XLM"] = 0.0;
        s.stale = true;
        s.age_s = 120;
        s.error = "HTTP 503";
        return s;
    };
    pm::set_options(o);
    r = pm::sync_with_binance();
    EXPECT_THAT(r.value("error", ""), HasSubstr("Binance API:"));
    EXPECT_THAT(r.value("error", ""), HasSubstr("HTTP 503"));
    EXPECT_EQ(primary()["active"], true);
}

// ------------------------------------------------------------ post-mortems

TEST_F(PositionsTest, EveryPathKeepsTenPostMortems) {
    store_primary({{"active", true},
                   {"entry_price", 0.15},
                   {"avg_price", 0.15},
                   {"total_xlm", 200.0},
                   {"created_at", "2026-03-03T09:00:00"}});
    for (int i = 0; i < 12; ++i) pm::write_post_mortem(0.15 + i * 0.001, "sortie " + std::to_string(i));
    Json pms = memory()["post_mortems"];
    ASSERT_EQ(pms.size(), 10u);
    EXPECT_EQ(pms[0]["exit_reason"], "sortie 2");
    EXPECT_DOUBLE_EQ(pms[9]["duration_hours"].get<double>(), 3.0);
    EXPECT_DOUBLE_EQ(pms[0]["pnl_pct"].get<double>(), 1.33);

    // The sync's close appends one more post-mortem, still keeping ten, with the newest last.
    binance_.set_balance("XLM", 0);
    pm::sync_with_binance();
    pms = memory()["post_mortems"];
    ASSERT_EQ(pms.size(), 10u);
    EXPECT_EQ(pms[9]["exit_reason"], "Position fermee (sync Binance — sells partiels cumules)");
}

// The router stub records the task, token count and message, and checks the 0.3 temperature. Its
// reply is padded with spaces, which are trimmed before it is appended after the marker line.
TEST_F(PositionsTest, ALongReasonIsEnrichedThroughTheRouter) {
    store_primary({{"active", false}, {"entry_price", 0.15}, {"avg_price", 0.15}});
    std::string asked;
    pm::set_router_call([&](const std::string& task, const std::string& msg, int tokens,
                            double temperature) {
        asked = task + "|" + std::to_string(tokens) + "|" + msg;
        EXPECT_DOUBLE_EQ(temperature, 0.3);
        return std::string("  {\"lesson\": \"attendre la cassure\"}  ");
    });
    const std::string reason = "Sortie au stop apres un faux breakout sur volume faible";
    Json r = call_tool("write_post_mortem", Json{{"exit_price", 0.14}, {"exit_reason", reason}});
    EXPECT_EQ(r["exit_reason"],
              reason + "\n\n[Post-mortem auto V4-Pro]\n{\"lesson\": \"attendre la cassure\"}");
    EXPECT_THAT(asked, HasSubstr("POSTMORTEM_LONG|300|Génère un post-mortem court"));
    EXPECT_THAT(asked, HasSubstr("Raison Claude : " + reason));

    // With no router call the reason stays unchanged, and the fallback is logged at debug level.
    // The level is raised to capture that line, then set back to info.
    pm::set_router_call(nullptr);
    core::LogCapture logs;
    core::set_log_level(spdlog::level::debug);
    r = call_tool("write_post_mortem", Json{{"exit_price", 0.14}, {"exit_reason", reason}});
    core::set_log_level(spdlog::level::info);
    EXPECT_EQ(r["exit_reason"], reason);
    EXPECT_TRUE(logs.contains("post_mortem enrichment fallback:"));
}

}  // namespace
}  // namespace orvane::positions::test
