// Orders against FakeBinance: the refusal rules, the result records, and the
// money-safety rules (one client id per order and no resend, one order lock
// per account, brackets on what was received and never forgotten, no "0 XLM"
// from a failed read, tick-rounded prices, copies dropped after an order).
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/redis_server.hpp"
#include "toolkit_fixture.hpp"
#include "market/binance_orders.hpp"

namespace orvane::market::binance_tools::test {
namespace {

using orvane::test::BinanceFault;
using orvane::test::FakeOrder;
using orvane::test::Fault;
using orvane::test::FillMode;
using orvane::test::RedisServer;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// NaN and infinity serve as invalid limit prices; infinity also serves as a buy amount that means
// "all that is free".
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Helpers over the fake exchange: check that a single order was made, pick out OCO legs, and drop
// the timestamp so a result record can be compared as an exact string.
class Orders : public ToolkitTest {
  protected:
    // Falls back to an empty FakeOrder when there is none, so later expectations fail instead of
    // reading past an empty vector.
    FakeOrder only_order() {
        auto orders = fake_.orders();
        EXPECT_EQ(orders.size(), 1u);
        return orders.empty() ? FakeOrder{} : orders.front();
    }
    // Keeps only orders with a non-negative order_list_id, which are the legs of an order list.
    std::vector<FakeOrder> bracket_legs() {
        std::vector<FakeOrder> legs;
        for (const auto& o : fake_.orders())
            if (o.order_list_id >= 0) legs.push_back(o);
        return legs;
    }
    // Checks the timestamp's ISO shape before erasing it, because its value changes from run to
    // run.
    static Json without_timestamp(Json r) {
        EXPECT_THAT(r.value("timestamp", ""),
                    MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"));
        r.erase("timestamp");
        return r;
    }
};

// A 2 EUR reserve is held back. 7 free with 6 asked places 5 (7 − 2). A refusal echoes the free
// balance to two decimals, and a negative amount gets the same refusal. A limit of 11 with 10 EUR
// buys 0.909, under one unit. An infinite amount places 98 (100 − 2).
TEST_F(Orders, BuyAmountRules) {
    struct Case {
        double free, amount;
        std::optional<double> limit;
        const char* error;  // null: placed
        double placed_amount;
    };
    const Case cases[] = {
        {7, 6, {}, nullptr, 5.0},  // 7 - 2.0 reserve
        {6.5, 6, {}, "Solde insuffisant: 6.50 EUR", 0},
        {4, 10, {}, "Solde insuffisant: 4.00 EUR", 0},
        {100, -5, {}, "Solde insuffisant: 100.00 EUR", 0},
        {100, 10, 11.0, "Quantite trop faible", 0},  // 10 / 11 < 1 unit
        {100, kInf, {}, nullptr, 98.0},              // everything above the reserve
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.free) + " free, " + std::to_string(c.amount) + " asked");
        fake_.set_balance("EUR", c.free);
        // The POST count taken before the call proves a refusal sends nothing and a success sends
        // exactly one order.
        const auto posts = fake_.order_posts();
        const Json r = toolkit().buy_xlm(c.amount, c.limit, "XLMEUR");
        if (c.error) {
            // The whole dump is compared, so a refusal record holds only its error key.
            EXPECT_EQ(r.dump(), Json({{"error", c.error}}).dump());
            EXPECT_EQ(fake_.order_posts(), posts);
        } else {
            EXPECT_EQ(r["montant_eur"], c.placed_amount);
            EXPECT_EQ(fake_.order_posts(), posts + 1);
        }
    }
}

TEST_F(Orders, BuyResultRecord) {
    fake_.set_balance("EUR", 100);
    // The lowercase symbol comes back as XLMEUR. 10 EUR at the 0.25 market price buys 40 XLM; the
    // 0.1 % fee is 0.04 XLM, leaving 39.96, which is 0.01 EUR.
    const Json r = toolkit().buy_xlm(10, std::nullopt, "xlmeur");
    const FakeOrder o = only_order();
    EXPECT_EQ(without_timestamp(r).dump(),
              R"({"status":"success","action":"BUY","type":"LIMIT","symbol":"XLMEUR",)"
              R"("quote_asset":"EUR","xlm_achete":40,"xlm_after_fee":39.96,"prix_limite":0.25,)"
              R"("prix_marche":0.25,"montant_eur":10.0,"montant_quote":10.0,"fee_eur":0.01,)"
              R"("fee_quote":0.01,"fee_pct":0.1,"bnb_discount":false,"order_id":)" +
                  std::to_string(o.order_id) + R"(,"status_order":"NEW"})");
    EXPECT_EQ(o.side, "BUY");
    EXPECT_EQ(o.type, "LIMIT");
    EXPECT_EQ(o.time_in_force, "GTC");
    // Quantities and prices reach the exchange with eight decimals.
    EXPECT_EQ(o.orig_qty, "40.00000000");
    EXPECT_EQ(o.price, "0.25000000");
    EXPECT_THAT(o.client_order_id, StartsWith("orv"));
}

TEST_F(Orders, SellPercentIsClampedToWholePercents) {
    struct Case {
        double percent;
        long long sold;
        int pct;
    };
    // The percent is clamped to 1–100 and floored: 150 becomes 100, 0 and −4 become 1 (50 of 5000
    // XLM), and 37.9 becomes 37, which is 1850 XLM.
    const Case cases[] = {
        {150, 5000, 100}, {0, 50, 1}, {-4, 50, 1}, {37.9, 1850, 37}, {100, 5000, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.percent);
        // The balance is reset each round so that every case starts from 5000.
        fake_.set_balance("XLM", 5000);
        const Json r = toolkit().sell_xlm(c.percent, std::nullopt, "XLMEUR");
        EXPECT_EQ(r["xlm_vendu"], c.sold);
        EXPECT_EQ(r["pourcentage"], c.pct);
        EXPECT_EQ(fake_.orders().back().orig_qty, std::to_string(c.sold) + ".00000000");
        EXPECT_EQ(fake_.orders().back().side, "SELL");
    }
}

TEST_F(Orders, SellRefusals) {
    // 0.9 XLM, under one unit, reads as no XLM at all.
    fake_.set_balance("XLM", 0.9);
    EXPECT_EQ(toolkit().sell_xlm(100, std::nullopt, "XLMEUR").dump(),
              R"({"error":"Aucun XLM disponible"})");
    fake_.set_balance("XLM", 50);
    // 1 % of 50 XLM is 0.5, under one unit, so nothing is sent.
    EXPECT_EQ(toolkit().sell_xlm(1, std::nullopt, "XLMEUR").dump(),
              R"({"error":"Quantite trop faible"})");
    EXPECT_EQ(fake_.order_posts(), 0u);
}

TEST_F(Orders, SellResultRecordAndLossWarning) {
    // avg_price 0.3 against a 0.25 sale gives (0.25 − 0.3) / 0.3 = −16.67 %. 400 XLM gross 100
    // EUR; the 0.1 % fee of 0.1 leaves 99.9 net.
    store::db::save_memory(Json::parse(R"({"position": {"active": true, "avg_price": 0.3}})"));
    fake_.set_balance("XLM", 400);
    const Json r = toolkit().sell_xlm(100, std::nullopt, "XLMEUR");
    EXPECT_EQ(
        without_timestamp(r).dump(),
        R"({"status":"success","action":"SELL","type":"LIMIT","symbol":"XLMEUR",)"
        R"("quote_asset":"EUR","xlm_vendu":400,"pourcentage":100,"prix_limite":0.25,)"
        R"("prix_marche":0.25,"montant_eur_brut":100.0,"montant_quote_brut":100.0,)"
        R"("fee_eur":0.1,"fee_quote":0.1,"montant_eur_net":99.9,"montant_quote_net":99.9,)"
        R"("fee_pct":0.1,"bnb_discount":false,"order_id":)" +
            std::to_string(only_order().order_id) +
            R"j(,"status_order":"NEW","warning":"VENTE A PERTE: -16.67% (prix=0.25 < avg=0.3)"})j");

    // Above the average price: no warning.
    store::db::save_memory(Json::parse(R"({"position": {"active": true, "avg_price": 0.2}})"));
    // The balance is refilled because the first sale used all 400 XLM.
    fake_.set_balance("XLM", 400);
    EXPECT_FALSE(toolkit().sell_xlm(100, std::nullopt, "XLMEUR").contains("warning"));
}

// ------------------------------------------------------------- prices

TEST_F(Orders, LimitPricesFollowTheSymbolsTick) {
    // XLMBTC trades around 0.0000029: five decimals would make it 0.
    fake_.set_balance("BTC", 10);
    // 6 BTC at 0.0000029 is 2068965.5 XLM, floored to 2068965; the price is sent as 0.00000290.
    const Json btc = toolkit().buy_xlm(6, 0.0000029, "XLMBTC");
    EXPECT_EQ(btc["prix_limite"], 0.0000029);
    EXPECT_EQ(btc["xlm_achete"], 2068965);
    EXPECT_EQ(fake_.orders().back().price, "0.00000290");

    // XLMEUR's tick is 0.0001.
    fake_.set_balance("EUR", 100);
    // 0.250049 lands on the 0.0001 tick as 0.25.
    const Json eur = toolkit().buy_xlm(10, 0.250049, "XLMEUR");
    EXPECT_EQ(eur["prix_limite"], 0.25);
    EXPECT_EQ(fake_.orders().back().price, "0.25000000");
}

TEST_F(Orders, InvalidPricesAreRefusedBeforeAnyOrder) {
    fake_.set_balance("EUR", 100);
    fake_.set_balance("XLM", 100);
    // 0.00001 is under one 0.0001 tick. Each price is refused on a plain buy, a sell and a
    // bracketed buy.
    for (double p : {0.0, -0.25, kNaN, kInf, 0.00001 /* rounds to 0 ticks */}) {
        SCOPED_TRACE(p);
        EXPECT_THAT(toolkit().buy_xlm(10, p, "XLMEUR")["error"].get<std::string>(),
                    StartsWith("Prix limite invalide"));
        EXPECT_THAT(toolkit().sell_xlm(50, p, "XLMEUR")["error"].get<std::string>(),
                    StartsWith("Prix limite invalide"));
        EXPECT_THAT(
            toolkit().buy_xlm_with_oco(10, p, 0.3, 0.2, "XLMEUR")["error"].get<std::string>(),
            StartsWith("Prix limite invalide"));
    }
    // Take-profit and stop-loss are checked too, and each refusal shows the bad value.
    EXPECT_EQ(toolkit().buy_xlm_with_oco(10, std::nullopt, kNaN, 0.2, "XLMEUR").dump(),
              R"({"error":"Take-profit invalide: nan"})");
    EXPECT_EQ(toolkit().buy_xlm_with_oco(10, std::nullopt, 0.3, -1, "XLMEUR").dump(),
              R"({"error":"Stop-loss invalide: -1.0"})");
    // No refusal in this test ever posts an order.
    EXPECT_EQ(fake_.order_posts(), 0u);
}

// ------------------------------------------------------- no resend

TEST_F(Orders, LostOrderAnswerIsLookedUpNotResent) {
    fake_.set_balance("EUR", 100);
    // The order executes at the exchange but its answer is lost.
    fake_.fail_next("POST", "/api/v3/order",
                    BinanceFault::transport(Fault::Hang).after_execution());
    const Json r = toolkit().buy_xlm(10, std::nullopt, "XLMEUR");
    EXPECT_EQ(r["status"], "success");
    EXPECT_EQ(r["order_id"], only_order().order_id);
    EXPECT_EQ(fake_.order_posts(), 1u);
    // The toolkit looks the order up by its own client id instead of posting again, and reports it
    // as a success.
    EXPECT_EQ(fake_.requests("/api/v3/order").back().params.at("origClientOrderId"),
              only_order().client_order_id);
}

TEST_F(Orders, LostOrderThatNeverArrivedIsAFailureNotAResend) {
    fake_.set_balance("EUR", 100);
    // This time the order never executes, so the lookup finds nothing and the buy throws after a
    // single POST.
    fake_.fail_next("POST", "/api/v3/order", BinanceFault::transport(Fault::Hang));
    EXPECT_THROW(toolkit().buy_xlm(10, std::nullopt, "XLMEUR"), market::BinanceError);
    EXPECT_EQ(fake_.order_posts(), 1u);
    EXPECT_TRUE(fake_.orders().empty());
}

// ----------------------------------------------------- one lock per account

TEST_F(Orders, ConcurrentBuysNeverSpendTheSameBalance) {
    // 13 free: room for one buy of 10 above the reserve. The account read is
    // slow, so two unserialised buyers would both see 13.
    fake_.set_balance("EUR", 13);
    // A 300 ms account read leaves both buyers time to read 13 EUR if they are not serialised; the
    // second toolkit shares the same client and account.
    fake_.set_latency("GET", "/api/v3/account", 300ms);
    auto second_toolkit = make(client());  // same account, another toolkit
    // The latch releases both threads together.
    std::latch start(2);
    Json results[2];
    // Each thread stores its exception as a record, since an exception escaping a std::thread
    // function calls std::terminate.
    auto run = [&](int i, BinanceToolkit& t) {
        start.arrive_and_wait();
        try {
            results[i] = t.buy_xlm(10, std::nullopt, "XLMEUR");
        } catch (const std::exception& e) {
            results[i] = Json{{"exception", e.what()}};
        }
    };
    std::thread a(run, 0, std::ref(toolkit()));
    std::thread b(run, 1, std::ref(*second_toolkit));
    a.join();
    b.join();

    // Exactly one buy succeeds; the other must see the 3 EUR left (13 − 10) and be refused.
    int placed = 0;
    for (const auto& r : results) {
        if (r.value("status", "") == "success")
            ++placed;
        else
            EXPECT_EQ(r.dump(), R"({"error":"Solde insuffisant: 3.00 EUR"})");
    }
    EXPECT_EQ(placed, 1);
    EXPECT_EQ(fake_.orders().size(), 1u);
}

// ---------------------------------------------------------- brackets

TEST_F(Orders, BracketCoversWhatTheFilledEntryDelivered) {
    // Fill mode fills the entry at once, so the bracket can be placed in the same call.
    fake_.set_fill_mode(FillMode::Fill);
    fake_.set_balance("EUR", 100);
    // 100 XLM bought; the 0.1 % fee is taken in XLM (no BNB): 99.9 arrive,
    // and LOT_SIZE (step 1) makes the bracket 99.
    const Json r = toolkit().buy_xlm_with_oco(25, std::nullopt, 0.3, 0.2, "XLMEUR");
    ASSERT_EQ(fake_.order_lists().size(), 1u);
    const auto list = fake_.order_lists()[0];
    EXPECT_EQ(without_timestamp(r).dump(),
              R"({"status":"success","action":"BUY_OCO","type":"LIMIT+OCO","symbol":"XLMEUR",)"
              R"("quote_asset":"EUR","xlm_achete":100,"prix_limite":0.25,"prix_marche":0.25,)"
              R"("montant_quote":25.0,"montant_eur":25.0,"fee_pct":0.1,"entry_order_id":)" +
                  std::to_string(fake_.orders().front().order_id) +
                  R"(,"entry_status":"FILLED","take_profit":0.3,"stop_loss":0.2,)"
                  R"("oco_placed":true,"oco_pending":false,"oco_error":null,"oco_order_list_id":)" +
                  std::to_string(list.order_list_id) + "}");
    const auto legs = bracket_legs();
    ASSERT_EQ(legs.size(), 2u);
    for (const auto& leg : legs)
        EXPECT_EQ(leg.orig_qty, "99.00000000") << leg.type;
    const auto oco = fake_.requests("/api/v3/order/oco").back();
    // OCO parameters are merged from query and form, because either may carry them.
    auto params = oco.params;
    for (const auto& [k, v] : oco.form())
        params[k] = v;  // query and body alike
    EXPECT_EQ(params.at("price"), "0.3");
    EXPECT_EQ(params.at("stopPrice"), "0.2");
    // The stop-limit price is 0.1998, set below the 0.2 stop.
    EXPECT_EQ(params.at("stopLimitPrice"), "0.1998");
    EXPECT_EQ(params.at("stopLimitTimeInForce"), "GTC");
    // A placed bracket leaves nothing pending.
    EXPECT_TRUE(pending_brackets().empty());
}

TEST_F(Orders, UnfilledEntryIsReportedUnprotectedAndBracketedOnceFilled) {
    // By default the entry stays NEW, so no bracket can be placed yet; it is stored as pending by
    // client id along with its targets.
    fake_.set_balance("EUR", 100);
    const Json r = toolkit().buy_xlm_with_oco(25, std::nullopt, 0.3, 0.2, "XLMEUR");
    EXPECT_EQ(r["status"], "success");
    EXPECT_EQ(r["entry_status"], "NEW");
    EXPECT_EQ(r["oco_placed"], false);
    EXPECT_EQ(r["oco_pending"], true);
    EXPECT_THAT(r["warning"].get<std::string>(), StartsWith("ENTREE NON PROTEGEE"));
    EXPECT_THAT(r["oco_error"].get<std::string>(), HasSubstr("NEW"));
    const Json pending = pending_brackets();
    ASSERT_EQ(pending.size(), 1u);
    const FakeOrder entry = only_order();
    EXPECT_EQ(pending[0]["entry_client_order_id"], entry.client_order_id);
    EXPECT_EQ(pending[0]["take_profit"], 0.3);

    // Still open: kept.
    EXPECT_EQ(toolkit().retry_pending_brackets()["pending"], 1);
    EXPECT_TRUE(fake_.order_lists().empty());

    // Filled (fee in XLM): bracketed on 99 and forgotten.
    ASSERT_TRUE(fake_.fill_order(entry.order_id));
    const Json done = toolkit().retry_pending_brackets();
    EXPECT_EQ(done["placed"].size(), 1u);
    EXPECT_EQ(done["pending"], 0);
    ASSERT_EQ(bracket_legs().size(), 2u);
    EXPECT_EQ(bracket_legs()[0].orig_qty, "99.00000000");
    EXPECT_TRUE(pending_brackets().empty());
}

// A take-profit of 0.24 under the 0.25 market is refused; the entry stays pending and each failed
// retry adds one attempt.
TEST_F(Orders, RefusedBracketIsKeptForRetry) {
    fake_.set_fill_mode(FillMode::Fill);
    fake_.set_balance("EUR", 100);
    // Take-profit under the market: the exchange refuses the bracket.
    const Json r = toolkit().buy_xlm_with_oco(25, std::nullopt, 0.24, 0.2, "XLMEUR");
    EXPECT_EQ(r["oco_placed"], false);
    EXPECT_EQ(r["oco_pending"], true);
    EXPECT_THAT(r["oco_error"].get<std::string>(), HasSubstr("relationship of the prices"));
    EXPECT_THAT(r["warning"].get<std::string>(), StartsWith("ENTREE NON PROTEGEE"));
    ASSERT_EQ(pending_brackets().size(), 1u);

    const Json failed = toolkit().retry_pending_brackets();
    EXPECT_EQ(failed["pending"], 1);
    EXPECT_EQ(failed["errors"].size(), 1u);
    EXPECT_EQ(pending_brackets()[0]["attempts"], 1);

    // At 0.22 the 0.24 take-profit is above the market and the 0.2 stop below it, so the retry
    // places the bracket.
    fake_.set_price("XLMEUR", 0.22);
    EXPECT_EQ(toolkit().retry_pending_brackets()["placed"].size(), 1u);
    ASSERT_EQ(bracket_legs().size(), 2u);
    EXPECT_EQ(bracket_legs()[0].orig_qty, "99.00000000");
    EXPECT_TRUE(pending_brackets().empty());
}

TEST_F(Orders, EntryOfUnknownOutcomeIsKeptForTheBracket) {
    // The entry executes but its answer is lost, and the lookup fails with a server error. The
    // call throws, yet the entry stays pending under its client id.
    fake_.set_balance("EUR", 100);
    fake_.fail_next("POST", "/api/v3/order",
                    BinanceFault::transport(Fault::Hang).after_execution());
    fake_.fail_next("GET", "/api/v3/order", BinanceFault::server_error());
    EXPECT_THROW(toolkit().buy_xlm_with_oco(25, std::nullopt, 0.3, 0.2, "XLMEUR"),
                 market::BinanceError);
    EXPECT_EQ(fake_.order_posts(), 1u);
    const Json pending = pending_brackets();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0]["entry_client_order_id"], only_order().client_order_id);

    // Once the entry fills, a retry brackets it like any other pending entry.
    ASSERT_TRUE(fake_.fill_order(only_order().order_id));
    EXPECT_EQ(toolkit().retry_pending_brackets()["placed"].size(), 1u);
    EXPECT_EQ(bracket_legs().size(), 2u);
}

TEST_F(Orders, PendingEntryThatNeverExistedIsDropped) {
    fake_.set_balance("EUR", 100);
    // The entry never executes and the lookup fails, so the pending record cannot yet tell a
    // missing order from a late one.
    fake_.fail_next("POST", "/api/v3/order", BinanceFault::transport(Fault::Hang));
    fake_.fail_next("GET", "/api/v3/order", BinanceFault::server_error());
    EXPECT_THROW(toolkit().buy_xlm_with_oco(25, std::nullopt, 0.3, 0.2, "XLMEUR"),
                 market::BinanceError);
    ASSERT_EQ(pending_brackets().size(), 1u);
    // Right after the request, "does not exist" may only mean "not visible
    // yet": the entry is kept until its recvWindow and the margin are over.
    Json r = toolkit().retry_pending_brackets();
    EXPECT_EQ(r["removed"], 0);
    EXPECT_EQ(r["pending"], 1);
    EXPECT_EQ(pending_brackets()[0]["attempts"], 0);
    // After 11 s the recvWindow and its margin have passed, and "does not exist" now removes the
    // entry.
    clock_.advance(11s);
    r = toolkit().retry_pending_brackets();
    EXPECT_EQ(r["removed"], 1);
    EXPECT_TRUE(pending_brackets().empty());
    // A test-network toolkit never touches the live network's entries.
    fake_.set_balance("EUR", 100);
    // Leaves a fresh live-network entry pending; a toolkit on the test network checks none of it
    // and leaves it in place.
    toolkit().buy_xlm_with_oco(25, std::nullopt, 0.3, 0.2, "XLMEUR");
    EXPECT_EQ(make(client(true))->retry_pending_brackets()["checked"], 0);
    EXPECT_EQ(pending_brackets().size(), 1u);
}

TEST_F(Orders, BracketOnHeldUnits) {
    fake_.set_balance("XLM", 100);
    // 50.7 XLM is floored to 50 whole units; the record carries exactly the listed keys, in that
    // order.
    const Json r = toolkit().place_oco_sell(50.7, 0.3, 0.2, "XLMEUR");
    ASSERT_EQ(fake_.order_lists().size(), 1u);
    EXPECT_EQ(r.value("status", ""), "success");
    EXPECT_EQ(r["quantity"], 50);
    EXPECT_EQ(r["take_profit"], 0.3);
    EXPECT_EQ(r["stop_loss"], 0.2);
    EXPECT_EQ(r["order_list_id"], fake_.order_lists()[0].order_list_id);
    EXPECT_EQ(keys(r), (std::vector<std::string>{"status", "symbol", "quantity", "take_profit",
                                                 "stop_loss", "order_list_id", "timestamp"}));

    EXPECT_EQ(toolkit().place_oco_sell(0.5, 0.3, 0.2, "XLMEUR").dump(),
              R"({"error":"Quantite trop faible"})");
    // The exchange's refusal comes back as an error record.
    const Json refused = toolkit().place_oco_sell(80, 0.3, 0.2, "XLMEUR");  // 50 left free
    EXPECT_THAT(refused["error"].get<std::string>(), HasSubstr("insufficient balance"));
    EXPECT_EQ(refused.size(), 1u);
}

// --------------------------------------------------- failed balance reads

TEST_F(Orders, FailedBalanceReadReachesTheCaller) {
    fake_.set_balance("XLM", 500);
    fake_.set_balance("EUR", 100);
    // A good copy of the balances is cached before every account read starts failing.
    toolkit().get_balances_cached();  // a good copy exists
    fake_.fail_always("GET", "/api/v3/account", BinanceFault::server_error());
    // Not "Aucun XLM disponible", not "Solde insuffisant: 0.00".
    EXPECT_THROW(toolkit().sell_xlm(100, std::nullopt, "XLMEUR"), market::BinanceError);
    EXPECT_THROW(toolkit().buy_xlm(10, std::nullopt, "XLMEUR"), market::BinanceError);
    EXPECT_EQ(fake_.order_posts(), 0u);
}

// ------------------------------------------------ copies dropped after orders

TEST_F(Orders, OrderDropsBalanceCopyAndPortfolioRecord) {
    // A real Redis server backs the cache, so the copies under portfolio:xlmeur can be inspected
    // directly.
    RedisServer redis;
    cache::configure(cache::CacheOptions{.url = redis.url()});
    fake_.set_balance("EUR", 100);
    EXPECT_EQ(toolkit().get_balances_cached().get("EUR"), 100.0);
    EXPECT_EQ(toolkit().get_portfolio("XLMEUR")["quote_disponible"], 100.0);
    ASSERT_TRUE(cache::cache_get("portfolio:xlmeur").is_object());

    toolkit().buy_xlm(10, std::nullopt,
                      "XLMEUR");  // clock unchanged: the copy would still be fresh
    // The buy drops both copies, so the 90 EUR left shows at once even though the clock has not
    // moved.
    EXPECT_EQ(toolkit().get_balances_cached().get("EUR"), 90.0);
    EXPECT_EQ(toolkit().get_portfolio("XLMEUR")["quote_disponible"], 90.0);

    fake_.set_balance("XLM", 100);
    toolkit().get_portfolio("XLMEUR");
    // The bracket sale drops the portfolio copy too, and its 50 XLM leave only 50 free.
    toolkit().place_oco_sell(50, 0.3, 0.2, "XLMEUR");
    EXPECT_TRUE(cache::cache_get("portfolio:xlmeur").is_null());
    EXPECT_EQ(toolkit().get_balances_cached().get("XLM"), 50.0);
}

}  // namespace
}  // namespace orvane::market::binance_tools::test
