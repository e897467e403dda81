// FakeBinance is what every Binance client test trusts to say "the exchange
// would have refused this" and "this is what the account holds now"; these
// tests hold it to Binance's rules through raw HTTP, independently of the
// project's own client.
#include "fakes/fake_binance.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "net/http_client.hpp"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using Outcome = net::HttpResponse::Outcome;

// Fixture that speaks to FakeBinance only through raw HTTP, so each check sees the exact bytes,
// headers and status codes a real client would see.
class FakeBinanceTest : public ::testing::Test {
  protected:
    // Builds the timestamp parameter from the fake's own server time, so tests pass whatever the
    // wall clock reads; shift_ms moves it, e.g. -6000 puts it 6 s in the past.
    std::string stamp(std::int64_t shift_ms = 0) const {
        return "timestamp=" + std::to_string(fake.server_time_ms() + shift_ms);
    }
    // The signature covers exactly the bytes in text, so callers must sign the final text they
    // send; a secret other than FakeBinance::kSecret yields a well-formed but wrong signature.
    static std::string sign(const std::string& text,
                            const std::string& secret = FakeBinance::kSecret) {
        return text + "&signature=" + core::hmac_sha256_hex(secret, text);
    }
    // Passing std::nullopt as key omits the X-MBX-APIKEY header entirely, which differs from
    // sending an unknown key; a non-empty body is sent as a form, the way Binance takes POST
    // parameters.
    net::HttpResponse send(const std::string& method, const std::string& path,
                           const std::string& query, const std::string& body = "",
                           std::optional<std::string> key = FakeBinance::kApiKey) const {
        net::HttpRequest req;
        req.method = method;
        req.url = fake.base_url() + path + (query.empty() ? "" : "?" + query);
        if (key) req.headers.emplace_back("X-MBX-APIKEY", *key);
        if (!body.empty()) {
            req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
            req.body = body;
        }
        return net::http_client().perform(req);
    }
    // A signed call with every parameter in the query (GET) or body (POST).
    Json call(const std::string& method, const std::string& path, const std::string& params) {
        // The timestamp is appended after the caller's parameters and then everything is signed,
        // so params must not carry their own timestamp or signature.
        const auto text = sign(params + (params.empty() ? "" : "&") + stamp());
        // POST parameters go in the body with an empty query, and GET parameters go in the query,
        // so both signing paths of the fake are used.
        auto res = method == "POST" ? send(method, path, "", text) : send(method, path, text);
        // Only call() updates last_status; send() leaves it alone, so a check on last_status
        // refers to the most recent call().
        last_status = res.status;
        // The body is parsed as JSON whatever the status, so one comparison covers both successes
        // and Binance-style error objects.
        return Json::parse(res.body);
    }
    // Every order from this helper is a GTC LIMIT on XLMEUR; extra must start with '&' because it
    // is appended directly after the price.
    Json order(const std::string& side, const std::string& qty, const std::string& price,
               const std::string& extra = "") {
        return call("POST", "/api/v3/order",
                    "symbol=XLMEUR&side=" + side + "&type=LIMIT&timeInForce=GTC&quantity=" + qty +
                        "&price=" + price + extra);
    }
    // Binance's error body shape, {"code", "msg"}, built so tests can compare the whole answer
    // rather than just the code.
    static Json error(int code, const std::string& msg) { return {{"code", code}, {"msg", msg}}; }

    // Each test gets a fresh fake, so balances, orders, faults and the clock never carry over
    // between tests.
    FakeBinance fake;
    int last_status = 0;
};

TEST_F(FakeBinanceTest, ChecksKeySignatureAndTimestampLikeBinance) {
    fake.set_balance("EUR", 1000);
    const std::string read = "symbol=XLMEUR&recvWindow=5000";
    const std::string buy = "symbol=XLMEUR&side=BUY&type=LIMIT&timeInForce=GTC&quantity=20";
    const std::string key = FakeBinance::kApiKey;
    struct Case {
        const char* name;
        std::string method, query, body;
        std::optional<std::string> key;
        int status;
        // Tables of accepted and refused cases; accepted rows carry a null answer, and the loop
        // then checks only their status.
        Json answer;  // null: accepted
    };
    // Any 64-character secret that differs from kSecret will do; it just has to produce a
    // valid-looking signature that does not match.
    const std::string other_secret(64, 'x');
    // split_stamp is read once and used twice: in the sent body and in the signed text. Two
    // separate stamp() calls could differ by a millisecond and break the signature.
    const std::string split_stamp = stamp();
    // For the same reason, other_stamp is shared between the bytes that are sent and the bytes
    // that are signed, so the only mismatch is the price text ("0.25" against "0.2500"). That
    // shows the fake checks bytes, not numeric value.
    const std::string other_stamp = stamp();
    const std::vector<Case> cases = {
        {"in the query", "GET", sign(read + "&" + stamp()), "", key, 200, nullptr},
        {"in the body", "POST", "", sign(buy + "&price=0.25&" + stamp()), key, 200, nullptr},
        // totalParams: the query text immediately followed by the body text.
        // (one time stamp for both texts: two reads may straddle a millisecond)
        {"split", "POST", buy,
         "price=0.25&" + split_stamp + "&signature=" +
             core::hmac_sha256_hex(FakeBinance::kSecret, buy + "price=0.25&" + split_stamp),
         key, 200, nullptr},
        {"no key", "GET", sign(read + "&" + stamp()), "", std::nullopt, 401,
         error(-2014, "API-key format invalid.")},
        {"unknown key", "GET", sign(read + "&" + stamp()), "", "someone-else", 401,
         error(-2015, "Invalid API-key, IP, or permissions for action.")},
        {"no timestamp", "GET", sign(read), "", key, 400,
         error(-1102,
               "Mandatory parameter 'timestamp' was not sent, was empty/null, or malformed.")},
        {"no signature", "GET", read + "&" + stamp(), "", key, 400,
         error(-1102,
               "Mandatory parameter 'signature' was not sent, was empty/null, or malformed.")},
        {"other secret", "GET", sign(read + "&" + stamp(), other_secret), "", key, 400,
         error(-1022, "Signature for this request is not valid.")},
        {"signed other bytes", "POST", "",
         buy + "&price=0.25&" + other_stamp + "&signature=" +
             core::hmac_sha256_hex(FakeBinance::kSecret, buy + "&price=0.2500&" + other_stamp),
         key, 400, error(-1022, "Signature for this request is not valid.")},
        {"too old", "GET", sign(read + "&" + stamp(-6000)), "", key, 400,
         error(-1021, "Timestamp for this request is outside of the recvWindow.")},
        {"ahead", "GET", sign(read + "&" + stamp(2000)), "", key, 400,
         error(-1021, "Timestamp for this request was 1000ms ahead of the server's time.")},
        {"window too wide", "GET", sign("symbol=XLMEUR&recvWindow=70000&" + stamp()), "", key, 400,
         error(-1131, "recvWindow must be less than 60000")},
    };
    // Every case is sent with its own key, query and body; the timestamps were all taken while the
    // table was built, well inside the 5000 ms window.
    for (const auto& c : cases) {
        // SCOPED_TRACE puts the case name on every failure inside this iteration, since the table
        // gives no other way to tell which row failed.
        SCOPED_TRACE(c.name);
        // Reads go to openOrders and writes to order, so both GET-query and POST-body signatures
        // are tried against a real endpoint.
        const auto path = c.method == "GET" ? "/api/v3/openOrders" : "/api/v3/order";
        auto res = send(c.method, path, c.query, c.body, c.key);
        // A transport failure would make the status meaningless, so the iteration stops here
        // instead of reporting a confusing status mismatch.
        ASSERT_EQ(res.outcome, Outcome::Answered);
        EXPECT_EQ(res.status, c.status) << res.body;
        if (!c.answer.is_null()) {
            EXPECT_EQ(Json::parse(res.body), c.answer);
        }
    }
    // Only the "in the body" and "split" rows are accepted POSTs; each costs 20 x 0.25 = 5 EUR of
    // the 1000, so refusals must have created no order.
    EXPECT_EQ(fake.orders().size(), 2u);
}

TEST_F(FakeBinanceTest, TheTimeWindowFollowsTheInjectedClockAndSkew) {
    // With a manual clock the server time only moves when the test advances it, so the window
    // edges can be hit to the millisecond.
    core::ManualClock clock;
    fake.set_clock(&clock);
    const auto t0 = fake.server_time_ms();
    // A freshly injected ManualClock gives the fake this fixed server time, which the rest of the
    // test measures from.
    EXPECT_EQ(t0, 1767225600000);
    // The text is signed once at t0 and then resent unchanged, so only server time decides whether
    // it is accepted.
    const std::string text = sign("timestamp=" + std::to_string(t0));
    EXPECT_EQ(send("GET", "/api/v3/account", text).status, 200);
    clock.advance(5001ms);
    // 5001 ms later the timestamp is one millisecond past the default 5000 ms recvWindow (no
    // recvWindow is sent), so the same bytes are now refused.
    EXPECT_EQ(send("GET", "/api/v3/account", text).status, 400);
    fake.set_time_skew(-5001ms);
    // A -5001 ms skew pulls server time back to t0, so the request is accepted again, and /time
    // reports the skewed time rather than the clock's.
    EXPECT_EQ(send("GET", "/api/v3/account", text).status, 200);
    EXPECT_EQ(Json::parse(send("GET", "/api/v3/time", "").body)["serverTime"], t0);
}

TEST_F(FakeBinanceTest, OrdersAreCheckedAgainstFiltersAndBalanceInBinanceOrder) {
    // With 10 EUR free, only the "balance" row (41 x 0.25 = 10.25 EUR) can be refused for funds;
    // the other rows stay affordable, so they isolate their own filter.
    fake.set_balance("EUR", 10);
    // A second symbol whose notional rule is the older MIN_NOTIONAL filter, to show the fake names
    // whichever filter the symbol declares.
    fake.add_symbol({.symbol = "XLMGBP",
                     .base_asset = "XLM",
                     .quote_asset = "GBP",
                     .notional_filter = "MIN_NOTIONAL"});
    auto limit = [](const std::string& qty, const std::string& price) {
        return "symbol=XLMEUR&side=BUY&type=LIMIT&timeInForce=GTC&quantity=" + qty +
               "&price=" + price;
    };
    struct Case {
        const char* name;
        std::string params;
        Json answer;
    };
    // Each row breaks exactly one rule, so the answer shows which check fires; "notional" costs 19
    // x 0.25 = 4.75 EUR while 20 x 0.25 = 5 EUR passes in the accepted rows elsewhere.
    const std::vector<Case> cases = {
        {"off tick", limit("100", "0.25005"), error(-1013, "Filter failure: PRICE_FILTER")},
        {"under min price", limit("100", "0.00001"), error(-1013, "Filter failure: PRICE_FILTER")},
        {"off step", limit("100.5", "0.25"), error(-1013, "Filter failure: LOT_SIZE")},
        {"no quantity", limit("0", "0.25"), error(-1013, "Filter failure: LOT_SIZE")},
        {"notional", limit("19", "0.25"), error(-1013, "Filter failure: NOTIONAL")},
        {"exponent", limit("100", "2.5e-1"),
         error(-1100,
               "Illegal characters found in parameter 'price'; legal range is "
               "'^([0-9]{1,20})(\\.[0-9]{1,20})?$'.")},
        {"precision", limit("100", "0.250000001"),
         error(-1111, "Precision is over the maximum defined for this asset.")},
        {"balance", limit("41", "0.25"),
         error(-2010, "Account has insufficient balance for requested action.")},
        {"bad client id", limit("20", "0.25") + "&newClientOrderId=a%20b",
         error(-1100,
               "Illegal characters found in parameter 'newClientOrderId'; legal range "
               "is '^[\\.A-Z\\:/a-z0-9_-]{1,36}$'.")},
        {"no time in force", "symbol=XLMEUR&side=BUY&type=LIMIT&quantity=20&price=0.25",
         error(-1102,
               "Mandatory parameter 'timeInForce' was not sent, was empty/null, or malformed.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call("POST", "/api/v3/order", c.params), c.answer);
        // Every refusal here is a 400, including -2010 for insufficient balance.
        EXPECT_EQ(last_status, 400);
    }
    fake.set_balance("GBP", 10);
    // 10 x 0.25 = 2.5 GBP is affordable with 10 GBP, so the refusal can only come from
    // MIN_NOTIONAL.
    EXPECT_EQ(call("POST", "/api/v3/order",
                   "symbol=XLMGBP&side=BUY&type=LIMIT&timeInForce=GTC&quantity=10&price=0.25"),
              error(-1013, "Filter failure: MIN_NOTIONAL"));
    // No refused order may leave a trace: no order and no EUR moved into locked.
    EXPECT_TRUE(fake.orders().empty());
    EXPECT_EQ(fake.balance("EUR").free, 10);
}

TEST_F(FakeBinanceTest, ARestingOrderLocksFundsAndADuplicateOpenClientIdIsRefused) {
    // A resting LIMIT buy of 100 at 0.25 locks 25 EUR, leaving 75 free.
    fake.set_balance("EUR", 100);
    auto placed = order("BUY", "100", "0.25", "&newClientOrderId=entry-1");
    ASSERT_EQ(last_status, 200) << placed.dump();
    EXPECT_EQ(placed["status"], "NEW");
    EXPECT_EQ(placed["clientOrderId"], "entry-1");
    // Quantities come back as text with eight decimals, and a resting order reports an empty fills
    // array rather than omitting it.
    EXPECT_EQ(placed["origQty"], "100.00000000");
    EXPECT_EQ(placed["fills"], Json::array());
    EXPECT_EQ(fake.balance("EUR").free, 75);
    EXPECT_EQ(fake.balance("EUR").locked, 25);

    // Reusing entry-1 while the first order is still open is refused, even with a different
    // quantity.
    EXPECT_EQ(order("BUY", "20", "0.25", "&newClientOrderId=entry-1"),
              error(-2010, "Duplicate order sent."));

    // A lookup by origClientOrderId must return the same orderId the placement reported.
    auto found = call("GET", "/api/v3/order", "symbol=XLMEUR&origClientOrderId=entry-1");
    EXPECT_EQ(found["orderId"], placed["orderId"]);
    EXPECT_EQ(found["status"], "NEW");
    EXPECT_EQ(call("GET", "/api/v3/order", "symbol=XLMEUR&origClientOrderId=nope"),
              error(-2013, "Order does not exist."));

    // fill_order is the fake's test hook; filling releases the 25 EUR lock and credits 100 XLM
    // less the 0.1 % maker fee, which is 99.9.
    ASSERT_TRUE(fake.fill_order(placed["orderId"].get<std::int64_t>()));
    EXPECT_EQ(fake.balance("EUR").locked, 0);
    EXPECT_DOUBLE_EQ(fake.balance("XLM").free, 99.9);  // maker fee taken in XLM
    // Once the first is no longer open, Binance takes the same client id again.
    EXPECT_EQ(order("BUY", "20", "0.25", "&newClientOrderId=entry-1")["status"], "NEW");
}

TEST_F(FakeBinanceTest, AFilledBuyPaysItsFeeInXlmOrInBnb) {
    // In Fill mode an order executes at once and the placement answer already carries its fills.
    fake.set_fill_mode(FillMode::Fill);
    fake.set_balance("EUR", 100);
    auto in_xlm = order("BUY", "100", "0.25");
    EXPECT_EQ(in_xlm["status"], "FILLED");
    EXPECT_EQ(in_xlm["executedQty"], "100.00000000");
    // cummulativeQuoteQty keeps Binance's spelling; 100 x 0.25 = 25 EUR, and the fee is 0.1 % of
    // 100 XLM, which is 0.1 XLM.
    EXPECT_EQ(in_xlm["cummulativeQuoteQty"], "25.00000000");
    EXPECT_EQ(in_xlm["fills"][0]["commission"], "0.10000000");
    EXPECT_EQ(in_xlm["fills"][0]["commissionAsset"], "XLM");
    EXPECT_DOUBLE_EQ(fake.balance("XLM").free, 99.9);
    EXPECT_DOUBLE_EQ(fake.balance("EUR").free, 75);

    fake.set_balance("BNB", 1);  // BNBEUR 600: 25 EUR x 0.1 % x 0.75 = 0.00003125 BNB
    // With BNB held, the fee moves to BNB, so the full 100 XLM arrives: 99.9 + 100 = 199.9.
    auto in_bnb = order("BUY", "100", "0.25");
    EXPECT_EQ(in_bnb["fills"][0]["commission"], "0.00003125");
    EXPECT_EQ(in_bnb["fills"][0]["commissionAsset"], "BNB");
    EXPECT_DOUBLE_EQ(fake.balance("XLM").free, 199.9);
    EXPECT_DOUBLE_EQ(fake.balance("BNB").free, 0.99996875);

    // Selling 100 XLM at 0.3 returns 30 EUR. EUR free was 100 - 25 - 25 = 50, and the fee is again
    // taken in BNB, so 80 EUR arrives in full.
    auto sold = order("SELL", "100", "0.3");
    EXPECT_EQ(sold["status"], "FILLED");
    EXPECT_DOUBLE_EQ(fake.balance("EUR").free, 50 + 30);
}

TEST_F(FakeBinanceTest, OcoSellChecksPriceOrderAndLocksTheQuantityOnce) {
    // Holding 150 XLM makes the 200-XLM list unaffordable while the 100-XLM list fits, which lets
    // the test show the quantity is locked once rather than once per leg.
    fake.set_balance("XLM", 150);
    const std::string base = "symbol=XLMEUR&side=SELL&quantity=100&stopLimitTimeInForce=GTC";
    // The 0.24 / 0.23 / 0.2299 levels fail the price-relationship check, while 0.3 / 0.2 / 0.1998
    // below are accepted, so the check is on prices and not on balance.
    EXPECT_EQ(call("POST", "/api/v3/order/oco",
                   base + "&price=0.24&stopPrice=0.23&stopLimitPrice=0.2299"),
              error(-2010, "The relationship of the prices for the orders is not correct."));
    EXPECT_EQ(call("POST", "/api/v3/order/oco",
                   "symbol=XLMEUR&side=SELL&quantity=200&stopLimitTimeInForce=GTC"
                   "&price=0.3&stopPrice=0.2&stopLimitPrice=0.1998"),
              error(-2010, "Account has insufficient balance for requested action."));

    auto list =
        call("POST", "/api/v3/order/oco",
             base + "&price=0.3&stopPrice=0.2&stopLimitPrice=0.1998&listClientOrderId=br-1");
    ASSERT_EQ(last_status, 200) << list.dump();
    EXPECT_EQ(list["listClientOrderId"], "br-1");
    EXPECT_EQ(list["listOrderStatus"], "EXECUTING");
    // An OCO sell reports two orders: the stop-loss leg first, then the LIMIT_MAKER take-profit,
    // which the fill below selects by index 1.
    ASSERT_EQ(list["orderReports"].size(), 2u);
    EXPECT_EQ(list["orderReports"][0]["type"], "STOP_LOSS_LIMIT");
    EXPECT_EQ(list["orderReports"][0]["stopPrice"], "0.20000000");
    EXPECT_EQ(list["orderReports"][1]["type"], "LIMIT_MAKER");
    // Both legs share the same 100 XLM, so 100 is locked, not 200, and 50 of the 150 stays free.
    EXPECT_EQ(fake.balance("XLM").free, 50);
    EXPECT_EQ(fake.balance("XLM").locked, 100);

    // Order lists are found by their own list client id; an unknown id gets the list-specific
    // -2013 message.
    auto found = call("GET", "/api/v3/orderList", "origClientOrderId=br-1");
    EXPECT_EQ(found["orderListId"], list["orderListId"]);
    EXPECT_EQ(call("GET", "/api/v3/orderList", "origClientOrderId=br-2"),
              error(-2013, "Order list does not exist."));

    // The take-profit fills: the stop leg expires, the quote arrives less the fee.
    ASSERT_TRUE(fake.fill_order(list["orderReports"][1]["orderId"].get<std::int64_t>()));
    auto orders = fake.orders();
    ASSERT_EQ(orders.size(), 2u);
    EXPECT_EQ(orders[0].status, "EXPIRED");
    EXPECT_EQ(orders[1].status, "FILLED");
    EXPECT_EQ(fake.order_lists()[0].list_order_status, "ALL_DONE");
    EXPECT_EQ(fake.balance("XLM").locked, 0);
    // The take-profit leg sells 100 XLM at 0.3 for 30 EUR, less the 0.1 % fee: 29.97 EUR.
    EXPECT_DOUBLE_EQ(fake.balance("EUR").free, 29.97);
}

TEST_F(FakeBinanceTest, FaultsAreOneShotOrPersistentAndCanFollowTheExecution) {
    fake.set_balance("EUR", 100);
    // fail_next fires once, on the next matching request, and the fault answers before the order
    // executes.
    fake.fail_next("POST", "/api/v3/order", BinanceFault::rate_limited(7));
    auto limited = send("POST", "/api/v3/order", "",
                        sign("symbol=XLMEUR&side=BUY&type=LIMIT&timeInForce=GTC&quantity=100"
                             "&price=0.25&" +
                             stamp()));
    EXPECT_EQ(limited.status, 429);
    // The rate-limit fault carries Retry-After with the seconds it was given, plus Binance's -1003
    // body.
    EXPECT_EQ(limited.header("retry-after"), "7");
    EXPECT_EQ(Json::parse(limited.body)["code"], -1003);
    // This fault answers before execution, so no order was created and no EUR is locked.
    EXPECT_TRUE(fake.orders().empty());

    // Placed, then the connection drops: the order exists all the same.
    fake.fail_next("POST", "/api/v3/order",
                   BinanceFault::transport(Fault::CloseWithoutAnswer).after_execution());
    auto lost = send("POST", "/api/v3/order", "",
                     sign("symbol=XLMEUR&side=BUY&type=LIMIT&timeInForce=GTC&quantity=100"
                          "&price=0.25&newClientOrderId=lost-1&" +
                          stamp()));
    // The connection closed without an answer, so the HTTP client cannot tell success from
    // failure.
    EXPECT_EQ(lost.outcome, Outcome::Unknown);
    ASSERT_TRUE(fake.order_by_client_id("lost-1"));
    // The lost order of 100 at 0.25 still locks its 25 EUR.
    EXPECT_EQ(fake.balance("EUR").locked, 25);

    // fail_always stays active until clear_faults, and "*" matches every GET path.
    fake.fail_always("GET", "*", BinanceFault::server_error(502));
    EXPECT_EQ(send("GET", "/api/v3/time", "").status, 502);
    EXPECT_EQ(send("GET", "/api/v3/ping", "").status, 502);
    fake.clear_faults();
    EXPECT_EQ(send("GET", "/api/v3/ping", "").status, 200);
    // Both POSTs count, including the rate-limited one that placed nothing; the ping count
    // includes the 502 answer and the 200 answer.
    EXPECT_EQ(fake.order_posts(), 2u);
    EXPECT_EQ(fake.request_count("GET", "/api/v3/ping"), 2u);
}

TEST_F(FakeBinanceTest, MarketDataHasBinanceShapes) {
    // Four closes with limit=3 must return the latest three, so the last row's close is 0.23.
    fake.set_klines_from_closes("XLMEUR", "1h", {0.20, 0.21, 0.22, 0.23});
    auto rows =
        Json::parse(send("GET", "/api/v3/klines", "symbol=XLMEUR&interval=1h&limit=3").body);
    ASSERT_EQ(rows.size(), 3u);
    // Each kline row has Binance's 12 fields, with index 4 being the close as text.
    EXPECT_EQ(rows[0].size(), 12u);
    EXPECT_EQ(rows[2][4], "0.23000000");  // the latest rows, closes as texts
    // Consecutive 1h open times differ by 3,600,000 ms.
    EXPECT_EQ(rows[2][0].get<std::int64_t>() - rows[1][0].get<std::int64_t>(), 3'600'000);
    EXPECT_EQ(Json::parse(send("GET", "/api/v3/klines", "symbol=XLMEUR&interval=7m").body),
              error(-1120, "Invalid interval."));

    fake.set_depth("XLMEUR", {{0.2499, 100}, {0.2498, 50}}, {{0.2501, 70}});
    // limit=1 keeps only the best level on each side: the highest bid and the lowest ask.
    auto book = Json::parse(send("GET", "/api/v3/depth", "symbol=XLMEUR&limit=1").body);
    EXPECT_EQ(book["bids"], Json::parse(R"([["0.24990000","100.00000000"]])"));
    EXPECT_EQ(book["asks"], Json::parse(R"([["0.25010000","70.00000000"]])"));

    fake.set_trades("XLMEUR", {{0.25, 10, true}, {0.25, 20, false}});
    // With limit=1 only the latest trade comes back: the second one, qty 20, not buyer-maker.
    auto trades = Json::parse(send("GET", "/api/v3/trades", "symbol=XLMEUR&limit=1").body);
    ASSERT_EQ(trades.size(), 1u);
    EXPECT_EQ(trades[0]["qty"], "20.00000000");
    EXPECT_EQ(trades[0]["isBuyerMaker"], false);

    fake.set_ticker_24h("XLMEUR", {.price_change_percent = -2.5,
                                   .high = 0.26,
                                   .low = 0.24,
                                   .volume = 1000,
                                   .quote_volume = 250});
    auto day = Json::parse(send("GET", "/api/v3/ticker/24hr", "symbol=XLMEUR").body);
    // priceChangePercent is formatted with three decimals, unlike the eight used for prices and
    // volumes.
    EXPECT_EQ(day["priceChangePercent"], "-2.500");
    EXPECT_EQ(day["lastPrice"], "0.25000000");
    EXPECT_EQ(day["quoteVolume"], "250.00000000");

    // A symbol with no add_symbol call still gets exchange info with a full PRICE_FILTER.
    auto info = Json::parse(send("GET", "/api/v3/exchangeInfo", "symbol=XLMBTC").body);
    EXPECT_EQ(info["symbols"][0]["filters"][0],
              Json::parse(R"({"filterType":"PRICE_FILTER","minPrice":"0.00000001",)"
                          R"("maxPrice":"1000.00000000","tickSize":"0.00000001"})"));
    // Any unknown symbol is refused with -1121.
    EXPECT_EQ(Json::parse(send("GET", "/api/v3/ticker/price", "symbol=NOPE").body),
              error(-1121, "Invalid symbol."));
}

}  // namespace
}  // namespace orvane::test
