// Baskets of lots: the tools, the evaluation, the reconcile pass and what
// it must survive (bad lots, unreadable records, hung price reads).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/logging.hpp"
#include "positions/positions_fixture.hpp"
#include "support/fake_server.hpp"

namespace orvane::positions::test {
namespace {

using ::testing::HasSubstr;

// Fixture for the basket tests: open_lot starts from a fixed XLMEUR lot, and lot reads back what
// the tools and the reconcile pass stored.
class BasketTest : public PositionsTest {
  protected:
    // Keys in extra replace the defaults one by one. For example {"symbol", "XLMUSDT"} keeps entry
    // 0.15 and 1000 units. The tool's reply comes back as it is, error replies included, so
    // callers can test for "error".
    Json open_lot(Json extra = Json::object()) {
        Json args{{"symbol", "XLMEUR"}, {"entry_price", 0.15}, {"amount_base", 1000}};
        for (const auto& [k, v] : extra.items()) args[k] = v;
        return call_tool("basket_open_lot", args);
    }
    // Reloads the baskets on every call so it sees the latest stored state. find_lot's result is
    // dereferenced unchecked, so callers pass an id that is known to be stored.
    PositionLot lot(const std::string& key, const std::string& id) {
        BasketMap all = load_baskets();
        return *all.at(key).find_lot(id);
    }
};

// Default lot of 1000 units at 0.15: the quote is 150, the stop is 0.15 × 0.97 = 0.1455, and the
// targets are +2 %, +5 % and +10 % (0.153, 0.1575, 0.165). Each target that is reached sells a
// third of the original 1000.
TEST_F(BasketTest, ALadderSellsWhatTheLotHoldsAndNothingMore) {
    const Json opened = open_lot();
    EXPECT_EQ(opened["pair_key"], "binance:XLMEUR");
    EXPECT_DOUBLE_EQ(opened["amount_quote"].get<double>(), 150.0);
    EXPECT_DOUBLE_EQ(opened["stop_loss_price"].get<double>(), 0.1455);
    EXPECT_EQ(opened["take_profit_targets"], (Json{0.153, 0.1575, 0.165}));
    const std::string id = opened["lot_id"];
    EXPECT_EQ(id.size(), 12u);

    // At 0.158 both 0.153 and 0.1575 are at or under the price, so two triggers fire and 0.165
    // does not.
    Json ev = call_tool("basket_evaluate", Json{{"symbol", "XLMEUR"}, {"current_price", 0.158}});
    ASSERT_EQ(ev["triggers"][id].size(), 2u);
    for (const auto& t : ev["triggers"][id]) {
        EXPECT_EQ(t["trigger_type"], "take_profit");
        EXPECT_NEAR(t["amount_base_to_sell"].get<double>(), 1000.0 / 3, 1e-9);
    }
    // Read-only: nothing stored.
    EXPECT_TRUE(lot("binance:XLMEUR", id).tp_levels_hit.empty());

    double sold = 0;
    // Applying the two thirds leaves 1000/3 units and 150/3 = 50 in quote, and the lot becomes
    // PARTIAL.
    Json r = reconcile_with_prices({{"XLMEUR", 0.158}});
    EXPECT_EQ(r["applied"], 2);
    PositionLot after = lot("binance:XLMEUR", id);
    EXPECT_EQ(after.status, LotStatus::PARTIAL);
    EXPECT_EQ(after.tp_levels_hit, (std::vector<double>{0.153, 0.1575}));
    EXPECT_NEAR(after.amount_base, 1000.0 / 3, 1e-9);
    EXPECT_NEAR(after.amount_quote, 50.0, 1e-9);
    sold += 1000.0 - after.amount_base;

    // Only the remaining target fires, because the two levels already hit are recorded on the lot.
    // Selling it brings the total sold to 2000/3 + 1000/3 = 1000.
    ev = call_tool("basket_evaluate", Json{{"symbol", "XLMEUR"}, {"current_price", 0.165}});
    ASSERT_EQ(ev["triggers"][id].size(), 1u);
    EXPECT_NEAR(ev["triggers"][id][0]["amount_base_to_sell"].get<double>(), 1000.0 / 3, 1e-9);
    sold += ev["triggers"][id][0]["amount_base_to_sell"].get<double>();
    reconcile_with_prices({{"XLMEUR", 0.165}});
    EXPECT_EQ(lot("binance:XLMEUR", id).status, LotStatus::CLOSED);
    EXPECT_NEAR(sold, 1000.0, 1e-9);
}

// At 0.145, under the 0.1455 stop, the stop replaces any take-profit and sells all 1000 units. The
// logged pnl is (0.145 − 0.15) / 0.15 = −3.33 %.
TEST_F(BasketTest, AStopIsTheOnlyTriggerAndClosesTheLot) {
    const std::string id = open_lot()["lot_id"];
    const Json ev = call_tool("basket_evaluate", Json{{"symbol", "XLMEUR"}, {"current_price", 0.145}});
    ASSERT_EQ(ev["triggers"][id].size(), 1u);
    EXPECT_EQ(ev["triggers"][id][0]["trigger_type"], "stop_loss");
    EXPECT_DOUBLE_EQ(ev["triggers"][id][0]["amount_base_to_sell"].get<double>(), 1000.0);
    EXPECT_EQ(ev["triggers"][id][0]["reason"], "Stop-loss touché (0.145000 <= 0.145500)");
    core::LogCapture logs;
    reconcile_with_prices({{"XLMEUR", 0.145}});
    EXPECT_EQ(lot("binance:XLMEUR", id).status, LotStatus::CLOSED);
    EXPECT_TRUE(logs.contains("[Basket reconcile] binance:XLMEUR lot " + id +
                              " CLOSED (stop_loss) @ 0.145000 pnl=-3.33%"));
}

// basket_key keeps an already prefixed symbol as written (lower case too). It upper-cases and
// prefixes a bare Binance symbol, and keeps Coinbase's dashed form.
TEST_F(BasketTest, KeysStatusAndOtherExchanges) {
    struct KeyCase {
        const char* symbol;
        const char* exchange;
        const char* key;
    };
    const KeyCase keys[] = {{"binance:xlmusdt", "binance", "binance:xlmusdt"},
                            {"xlmusdt", "binance", "binance:XLMUSDT"},
                            {"XLM-EUR", "coinbase", "coinbase:XLM-EUR"}};
    for (const auto& k : keys) EXPECT_EQ(basket_key(k.symbol, k.exchange), k.key);

    const std::string cb =
        call_tool("basket_open_lot", Json{{"symbol", "XLM-EUR"},
                                          {"exchange", "coinbase"},
                                          {"entry_price", 0.15},
                                          {"amount_base", 100}})["lot_id"];
    // A non-Binance basket has no price source of its own: evaluate needs current_price. The pass
    // leaves the Coinbase lot OPEN even at 0.10, which is below its stop.
    Json ev = call_tool("basket_evaluate", Json{{"symbol", "XLM-EUR"}, {"exchange", "coinbase"}});
    EXPECT_EQ(ev["error"], "current_price obligatoire pour exchange non binance");
    EXPECT_EQ(reconcile_with_prices({{"XLM-EUR", 0.10}})["applied"], 0);
    EXPECT_EQ(lot("coinbase:XLM-EUR", cb).status, LotStatus::OPEN);
    // No XLMEUR lot has been opened yet at this point, so the Binance basket does not exist.
    ev = call_tool("basket_evaluate", Json{{"symbol", "XLMEUR"}});
    EXPECT_EQ(ev["error"], "Aucun basket pour binance:XLMEUR");

    // Five closed lots shown at most.
    std::vector<std::string> ids;
    // Each of the seven lots, 1000 units from 0.15 to 0.16, gains 1000 × 0.01 = 10, which is
    // 6.6667 % rounded to four decimals.
    for (int i = 0; i < 7; ++i) ids.push_back(open_lot()["lot_id"]);
    for (const auto& id : ids) {
        const Json c = call_tool("basket_close_lot", Json{{"symbol", "XLMEUR"},
                                                          {"lot_id", id},
                                                          {"exit_price", 0.16}});
        EXPECT_DOUBLE_EQ(c["pnl_eur"].get<double>(), 10.0);
        EXPECT_DOUBLE_EQ(c["pnl_pct"].get<double>(), 6.6667);
    }
    // Two pairs, Coinbase and Binance XLMEUR. All seven closes are counted, but only five are
    // listed, and the last closed comes last.
    const Json st = call_tool("basket_status");
    EXPECT_EQ(st["pair_count"], 2);
    EXPECT_EQ(st["baskets"]["binance:XLMEUR"]["closed_count"], 7);
    ASSERT_EQ(st["baskets"]["binance:XLMEUR"]["lots_closed_last5"].size(), 5u);
    EXPECT_EQ(st["baskets"]["binance:XLMEUR"]["lots_closed_last5"][4]["lot_id"], ids.back());
    EXPECT_EQ(call_tool("basket_close_lot", Json{{"symbol", "XLMEUR"},
                                                 {"lot_id", "nope"},
                                                 {"exit_price", 0.16}})["error"],
              "Lot nope introuvable dans basket binance:XLMEUR");
    // Removal reports true only while the basket exists; the second call finds nothing.
    EXPECT_EQ(call_tool("basket_remove", Json{{"symbol", "XLM-EUR"}, {"exchange", "coinbase"}})
                  ["removed"],
              true);
    EXPECT_EQ(call_tool("basket_remove", Json{{"symbol", "XLM-EUR"}, {"exchange", "coinbase"}})
                  ["removed"],
              false);
}

// Each bad field is tried alone on top of the valid defaults. load_baskets staying empty shows a
// refusal stores nothing.
TEST_F(BasketTest, ALotThatCouldNeverBeEvaluatedIsRefused) {
    const Json bad[] = {{{"entry_price", 0}},     {{"entry_price", -1}},
                        {{"entry_price", "nan"}}, {{"amount_base", 0}},
                        {{"stop_pct", 0}},        {{"stop_pct", 100}},
                        {{"stop_pct", 150}},      {{"tp_pcts", Json{2, 0}}},
                        {{"tp_pcts", Json{-1}}}};
    for (const auto& extra : bad)
        EXPECT_TRUE(open_lot(extra).contains("error")) << extra.dump();
    EXPECT_TRUE(load_baskets().empty());
    // An empty target list takes the defaults.
    EXPECT_EQ(open_lot({{"tp_pcts", Json::array()}})["take_profit_targets"].size(), 3u);
}

// A bad lot sits ahead of the good one in the same basket, and a second basket cannot be parsed at
// all.
TEST_F(BasketTest, BadStoredLotsAndBasketsDoNotStopThePassNorGetDropped) {
    const std::string good = open_lot()["lot_id"];
    // A lot stored with entry 0 (older records), and a basket that cannot be
    // read at all.
    store::db::update_memory({"baskets"}, [](Json& d) {
        // Entry 0 and a stop of 0.2, above the pass's price of 0.145. The stop would fire if the
        // lot were evaluated, so its staying OPEN shows it is skipped.
        Json zero = PositionLot::make(0.0, 500, 0).to_json();
        zero["lot_id"] = "000000000000";
        zero["stop_loss_price"] = 0.2;
        d["baskets"]["binance:XLMEUR"]["lots"].insert(d["baskets"]["binance:XLMEUR"]["lots"].begin(),
                                                      zero);
        // "lots" is a string rather than an array, so this basket cannot be read as lots.
        d["baskets"]["binance:XLMUSDC"] = Json{{"pair_key", "binance:XLMUSDC"}, {"lots", "??"}};
    });
    // Only the good lot's 0.1455 stop is applied. The zero lot and the unreadable basket neither
    // abort the pass nor get removed.
    const Json r = reconcile_with_prices({{"XLMEUR", 0.145}, {"XLMUSDC", 0.1}});
    EXPECT_EQ(r["applied"], 1);
    EXPECT_EQ(lot("binance:XLMEUR", good).status, LotStatus::CLOSED);
    EXPECT_EQ(lot("binance:XLMEUR", "000000000000").status, LotStatus::OPEN);
    // The unreadable basket survives every later save.
    open_lot();
    // The raw record is written back unchanged by a later save. basket_status counts only the
    // readable pair, yet remove_basket can still delete it.
    EXPECT_EQ(memory()["baskets"]["binance:XLMUSDC"]["lots"], "??");
    EXPECT_EQ(call_tool("basket_status")["pair_count"], 1);
    EXPECT_TRUE(remove_basket("binance:XLMUSDC"));
    EXPECT_FALSE(memory()["baskets"].contains("binance:XLMUSDC"));
}

// The XLMEUR price read blocks until release, and the pass bounds it with a 20 s timeout on the
// fixture clock. The XLMUSDT lot at 0.145 is under its 0.1455 stop and must still close.
TEST_F(BasketTest, AHungPriceReadSkipsItsBasketAndTheLoopGoesOn) {
    const std::string eur = open_lot()["lot_id"];
    const std::string usdt = open_lot({{"symbol", "XLMUSDT"}})["lot_id"];
    std::promise<void> release;
    // The lambda captures a shared_future by value, so its copy waits on the same release.
    auto released = release.get_future().share();
    std::atomic<bool> hung{false};
    BasketOptions o = basket_options();
    o.price_timeout = 20s;
    o.market_price = [&, released](const std::string& symbol) {
        if (symbol == "XLMEUR") {
            hung = true;
            released.wait();
        }
        return 0.145;
    };
    set_basket_options(o);
    core::LogCapture logs;
    std::atomic<int> ticks{0};
    // The advance happens only once the read has started and the pass has a pending sleep on
    // clock_. Advancing 21 s past the 20 s timeout then fires it; advancing earlier would fire
    // nothing. A positive ticks count shows the loop kept running while the read hung.
    auto other_work = [&]() -> core::Task<void> {
        // Another coroutine on the same loop keeps running meanwhile.
        while (!hung || clock_.sleepers() == 0) {
            ++ticks;
            auto sleep = core::real_clock().sleep_for(5ms);
            co_await std::move(sleep);
        }
        clock_.advance(21s);
    };
    auto both = [&]() -> core::Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // other_work is spawned before the pass is awaited, so both share the loop, and it is
        // joined after the pass ends.
        auto h = core::spawn(ex, other_work(), "other");
        auto pass = reconcile_pass();
        co_await std::move(pass);
        auto joined = h.join();
        co_await std::move(joined);
    };
    run(both());
    EXPECT_GT(ticks.load(), 0);
    EXPECT_TRUE(logs.contains("[Basket reconcile] fetch price binance:XLMEUR échec"));
    EXPECT_EQ(lot("binance:XLMUSDT", usdt).status, LotStatus::CLOSED);
    EXPECT_EQ(lot("binance:XLMEUR", eur).status, LotStatus::OPEN);
    // Unblocks the hung read so its wait can return.
    release.set_value();
}

// The mutex guards alerts in case notify_alert runs off the test thread.
TEST_F(BasketTest, TheReconcileAlertsTelegramWhenItActs) {
    std::vector<std::string> alerts;
    std::mutex m;
    analysis::run_cycle::update_sources([&](analysis::run_cycle::CycleSources& s) {
        s.telegram.is_configured = [] { return true; };
        s.telegram.notify_alert = [&](const std::string& kind, const std::string& text) {
            std::lock_guard lock(m);
            alerts.push_back(kind + ": " + text);
            return Json{{"status", "sent"}};
        };
    });
    BasketOptions o = basket_options();
    // At 0.152 nothing fires: 0.152 is under the first target of 0.153 and above the 0.1455 stop.
    o.market_price = [](const std::string&) { return 0.152; };
    set_basket_options(o);
    open_lot();
    run(reconcile_pass());
    EXPECT_TRUE(alerts.empty());  // nothing triggered
    // At 0.154 the first target is reached, and one pass that acts sends a single alert.
    o.market_price = [](const std::string&) { return 0.154; };
    set_basket_options(o);
    run(reconcile_pass());
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], "BASKET: Reconcile : exits déclenchés (voir logs)");
}

}  // namespace
}  // namespace orvane::positions::test
