// One executed trade reported through the model's tools (buy_xlm, then
// update_position and post_trade) changes the position and its shadow basket
// once; writers on several threads lose nothing; a paper agent's sync never
// reads the exchange account.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "agent/startup.hpp"
#include "learning/edge/pipeline.hpp"
#include "positions/positions_fixture.hpp"
#include "support/temp_dir.hpp"

namespace orvane::positions::test {
namespace {

using ::testing::HasSubstr;

class OrdersTest : public PositionsTest {
  protected:
    OrdersTest() { binance_.set_fill_mode(orvane::test::FillMode::Fill); }

    static Json trade_args(const std::string& tool_action, double price, double amount,
                           const Json& order_id, const std::string& tool) {
        Json a{{"action", tool_action}, {"price", price}, {"amount_eur", amount}};
        if (tool == "post_trade") {
            a["confidence"] = 7;
            a["reason"] = "Entree test";
        }
        if (!order_id.is_null()) a["order_id"] = order_id;
        return a;
    }
    static std::size_t lots() {
        const Json b = store::db::load_memory()["baskets"];
        return b.contains("binance:XLMEUR") ? b["binance:XLMEUR"]["lots"].size() : 0u;
    }
};

TEST_F(OrdersTest, OneOrderReportedByBothToolsChangesThePositionOnce) {
    const Json buy = call_tool("buy_xlm", Json{{"amount_eur", 30}, {"limit_price", 0.15}});
    ASSERT_FALSE(buy.contains("error")) << buy.dump();
    const Json id = buy["order_id"];
    ASSERT_FALSE(id.is_null());
    const double price = 0.15, amount = 30;

    struct Order {
        const char* first;
        const char* second;
    };
    for (const Order o : {Order{"update_position", "post_trade"},
                          Order{"post_trade", "update_position"}}) {
        SCOPED_TRACE(o.first);
        pm::reset_position();
        store::db::update_memory({"baskets"}, [](Json& d) { d["baskets"] = Json::object(); });
        store::db::save_state(Json{{"applied_orders", Json::array()}});
        call_tool(o.first, trade_args("BUY", price, amount, id, o.first));
        const Json second = call_tool(o.second, trade_args("BUY", price, amount, id, o.second));
        EXPECT_DOUBLE_EQ(primary()["total_xlm"].get<double>(), 200.0);
        EXPECT_EQ(primary()["dca_level"], 1);
        EXPECT_EQ(lots(), 1u);
        if (std::string(o.second) == "update_position") {
            EXPECT_EQ(second["duplicate"], true);
        }
        // The same id again changes nothing and says so.
        const Json again = call_tool("update_position", trade_args("BUY", price, amount, id,
                                                                   "update_position"));
        EXPECT_EQ(again["duplicate"], true);
        EXPECT_THAT(again["message"].get<std::string>(), HasSubstr("deja applique"));
        EXPECT_DOUBLE_EQ(primary()["total_xlm"].get<double>(), 200.0);
    }
}

TEST_F(OrdersTest, ReportsWithoutIdsPairAcrossToolsButNeverWithinOne) {
    // update_position then post_trade, no ids: once.
    call_tool("update_position", trade_args("BUY", 0.15, 30, nullptr, "update_position"));
    clock_.advance(2min);
    const Json pt = call_tool("post_trade", trade_args("BUY", 0.15, 30, nullptr, "post_trade"));
    EXPECT_EQ(pt["already_applied"], true) << pt.dump();
    EXPECT_DOUBLE_EQ(primary()["total_xlm"].get<double>(), 200.0);
    EXPECT_EQ(lots(), 1u);

    // Two equal trades reported twice by update_position: twice. Then each
    // id-less post_trade pairs with one of them, newest first.
    call_tool("update_position", trade_args("BUY", 0.15, 30, nullptr, "update_position"));
    call_tool("update_position", trade_args("BUY", 0.15, 30, nullptr, "update_position"));
    EXPECT_DOUBLE_EQ(primary()["total_xlm"].get<double>(), 600.0);
    EXPECT_EQ(lots(), 3u);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(call_tool("post_trade", trade_args("BUY", 0.15, 30, nullptr, "post_trade"))
                      ["already_applied"],
                  true);
    EXPECT_DOUBLE_EQ(primary()["total_xlm"].get<double>(), 600.0);

    // A third post_trade has nothing left to pair with: a trade of its own,
    // which a later report carrying the order's id then finds.
    call_tool("post_trade", trade_args("BUY", 0.15, 30, nullptr, "post_trade"));
    EXPECT_DOUBLE_EQ(primary()["total_xlm"].get<double>(), 800.0);
    const Json up = call_tool("update_position", trade_args("BUY", 0.15, 30, "991", "update_position"));
    EXPECT_EQ(up["duplicate"], true);
    EXPECT_DOUBLE_EQ(primary()["total_xlm"].get<double>(), 800.0);
    EXPECT_EQ(lots(), 4u);

    // Outside the 10-minute window the reports are two trades.
    call_tool("update_position", trade_args("SELL", 0.2, 20, nullptr, "update_position"));
    clock_.advance(11min);
    call_tool("post_trade", trade_args("SELL", 0.2, 20, nullptr, "post_trade"));
    EXPECT_DOUBLE_EQ(primary()["total_xlm"].get<double>(), 600.0);
}

TEST_F(OrdersTest, WritersOnSeveralThreadsLoseNothing) {
    constexpr int kEach = 15;
    std::vector<std::thread> threads;
    threads.emplace_back([] {
        for (int i = 0; i < kEach; ++i) pm::update_position("BUY", 0.15, 1.5);
    });
    threads.emplace_back([] {
        for (int i = 0; i < kEach; ++i)
            call_tool("basket_open_lot",
                      Json{{"symbol", "XLMUSDT"}, {"entry_price", 0.16}, {"amount_base", 10}});
    });
    threads.emplace_back([] {
        for (int i = 0; i < kEach; ++i)
            call_tool("save_learning_note", Json{{"lesson", "note " + std::to_string(i)}});
    });
    threads.emplace_back([] {
        for (int i = 0; i < kEach; ++i) reconcile_with_prices({{"XLMUSDT", 0.161}});
    });
    for (auto& t : threads) t.join();
    const Json mem = memory();
    EXPECT_DOUBLE_EQ(mem["position"]["total_xlm"].get<double>(), kEach * 10.0);
    EXPECT_EQ(mem["baskets"]["binance:XLMEUR"]["lots"].size(), static_cast<std::size_t>(kEach));
    EXPECT_EQ(mem["baskets"]["binance:XLMUSDT"]["lots"].size(), static_cast<std::size_t>(kEach));
    EXPECT_EQ(mem["learning_notes"].size(), static_cast<std::size_t>(kEach));
}

TEST_F(OrdersTest, APaperAgentsSyncReadsItsLedgerNeverTheAccount) {
    binance_.set_balance("XLM", 5000);
    store_primary({{"active", true}, {"avg_price", 0.15}, {"total_xlm", 200.0}});
    {
        orvane::test::ScopedEnv mode("ORVANE_TRADE_MODE", "paper");
        agent::wire_modules(exchanges::TradeMode::Paper);
    }
    auto o = pm::current_options();
    o.clock = &clock_;
    pm::set_options(o);
    binance_.clear_log();
    const Json r = pm::sync_with_binance();
    EXPECT_EQ(binance_.request_count("GET", "/api/v3/account"), 0u) << r.dump();
    // The fresh paper ledger holds no XLM: the record closes on it, not on
    // the 5000 of the live account.
    ASSERT_FALSE(r.contains("error")) << r.dump();
    EXPECT_DOUBLE_EQ(r["real_xlm"].get<double>(), 0.0);
}

}  // namespace
}  // namespace orvane::positions::test

namespace orvane::positions::test {
namespace {

// In paper mode the journal's SELL carries its realised result against the
// position's average entry (the record a closing update leaves), so the edge
// pipeline learns from outcomes: its hints win as the trades did and its
// attributions are not empty.
TEST_F(OrdersTest, PaperSellsJournalTheirOutcomeForTheEdgePipeline) {
    {
        orvane::test::ScopedEnv mode("ORVANE_TRADE_MODE", "paper");
        agent::wire_modules(exchanges::TradeMode::Paper);
    }
    // A SELL without any known average price gets no result.
    call_tool("save_trade", Json{{"action", "SELL"}, {"price", 0.15}, {"confidence", 5},
                                 {"reasoning", "sortie sans position"}});
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        call_tool("update_position", trade_args("BUY", 0.15, 30, nullptr, "update_position"));
        call_tool("save_trade", Json{{"action", "BUY"}, {"price", 0.15}, {"confidence", 7},
                                     {"reasoning", "RSI(14): 28 et MACD bullish"},
                                     {"expected_target", 0.2}});
        call_tool("update_position", trade_args("SELL", 0.165, 33, nullptr, "update_position"));
        call_tool("save_trade", Json{{"action", "SELL"}, {"price", 0.165}, {"confidence", 7},
                                     {"reasoning", "Objectif atteint, MACD essouffle"}});
    }
    Json mem = memory();
    const Json& trades = mem["trades"];
    ASSERT_EQ(trades.size(), 9u);
    EXPECT_FALSE(trades[0].contains("pnl_pct"));
    EXPECT_FALSE(trades[0].contains("exit_reason"));
    EXPECT_FALSE(trades[1].contains("pnl_pct"));  // a BUY
    EXPECT_EQ(trades[2]["action"], "SELL");
    EXPECT_EQ(trades[2]["pnl_pct"], 10.0);
    EXPECT_EQ(trades[2]["exit_reason"], "Objectif atteint, MACD essouffle");

    learning::edge::EdgePipelineOptions o;
    o.name_call = [](llm::RouteRequest) -> core::Task<std::string> {
        co_return R"({"name": "Rebond MACD", "rule": "Si macd_cross_bullish alors acheter"})";
    };
    const auto r = run(learning::edge::run_edge_pipeline(o, &mem));
    ASSERT_EQ(r.hints.size(), 1u);
    EXPECT_EQ(r.hints[0].win_rate, 1.0);
    EXPECT_EQ(r.hints[0].avg_pnl_pct, 10.0);
    ASSERT_EQ(r.postmortem_attributions.size(), 4u);
    EXPECT_EQ(r.postmortem_attributions[0]["attributions"][0]["concept_name"], "Rebond MACD");
}

}  // namespace
}  // namespace orvane::positions::test
