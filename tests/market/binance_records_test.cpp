// The read records against FakeBinance: exact keys, order and roundings, and
// where each input comes from (live state, process copy, Redis, REST).
#include <cstdlib>
#include <ctime>
#include <future>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include "core/runtime.hpp"
#include "support/redis_server.hpp"
#include "toolkit_fixture.hpp"

namespace orvane::market::binance_tools::test {
namespace {

using orvane::test::BinanceFault;
using orvane::test::FakeLevel;
using orvane::test::FakeRequest;
using orvane::test::FakeResponse;
using orvane::test::FakeTicker24h;
using orvane::test::FakeTrade;
using orvane::test::Fault;
using orvane::test::RedisServer;
using orvane::test::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The same 60 closes as the indicator tests, whose values are known.
const std::vector<double> kCloses = {
    0.253,   0.25329, 0.25408, 0.26075, 0.26393, 0.26015, 0.25935, 0.26239, 0.25931, 0.25226,
    0.25127, 0.25235, 0.24729, 0.24293, 0.24632, 0.24921, 0.24684, 0.24859, 0.25646, 0.26,
    0.2592,  0.26372, 0.27034, 0.26953, 0.2665,  0.26914, 0.2702,  0.2639,  0.25945, 0.26091,
    0.25879, 0.25223, 0.2517,  0.2559,  0.25511, 0.25322, 0.25885, 0.26548, 0.26561, 0.26696,
    0.27426, 0.27781, 0.27474, 0.27501, 0.27871, 0.27586, 0.26923, 0.26859, 0.26931, 0.2636,
    0.25886, 0.26169, 0.26353, 0.26034, 0.26178, 0.26926, 0.27232, 0.27165, 0.27679, 0.28381};

// Gives the 60 volumes 1000, 1010, … 1590 that go with kCloses. The last five (1550 to 1590) are
// the record's volumes_5h, and 1590 is volume_last. The mean of the last 20 (1400 to 1590) is
// 1495, so volume_relatif is 1590 / 1495 = 1.0635, which rounds to 1.06.
std::vector<double> volumes() {
    std::vector<double> v;
    for (int i = 0; i < 60; ++i)
        v.push_back(1000 + 10 * i);
    return v;
}

// Fixture for the record tests. fake_, clock_, toolkit(), make(), client(), gets() and keys() come
// from ToolkitTest. Every test starts from the fake's defaults, so any price the test does not set
// reads 0.25.
class Records : public ToolkitTest {
  protected:
    // BTC statistics hang; the pair's answer comes back at once.
    void hang_btc_stats() {
        // Replaces the fake's own 24h-statistics route. Every symbol other than BTCEUR gets a
        // fixed answer at once, with a change of 1.500. That is why the timeout tests expect
        // xlm_eur_change_24h to be 1.5 and not the 2.5 that market() sets.
        fake_.server().route("GET", "/api/v3/ticker/24hr", [](const FakeRequest& req) {
            if (req.params.at("symbol") == "BTCEUR") return FakeResponse::fault_only(Fault::Hang);
            return FakeResponse::json({{"symbol", "XLMEUR"},
                                       {"priceChangePercent", "1.500"},
                                       {"lastPrice", "0.28381000"}});
        });
    }

    // Sets up one consistent market. The price equals the last of kCloses, so prix and the candle
    // closes agree. quote_volume 265432.126 shows the two-decimal rounding, as 265432.13 in
    // volume_24h_eur. The BTCEUR change of -1.2 feeds btc_eur_change_24h.
    void market() {
        fake_.set_price("XLMEUR", 0.28381);
        fake_.set_ticker_24h("XLMEUR", FakeTicker24h{.price_change_percent = 2.5,
                                                     .high = 0.29,
                                                     .low = 0.25,
                                                     .volume = 1e6,
                                                     .quote_volume = 265432.126});
        fake_.set_ticker_24h("BTCEUR", FakeTicker24h{.price_change_percent = -1.2});
        fake_.set_klines_from_closes("XLMEUR", "1h", kCloses, volumes());
        // The 4h series takes only the first 40 closes, so rsi_4h, ema_20_4h and ema_50_4h differ
        // from their 1h counterparts.
        fake_.set_klines_from_closes("XLMEUR", "4h",
                                     std::vector<double>(kCloses.begin(), kCloses.begin() + 40));
    }
};

TEST_F(Records, MarketDataRecord) {
    market();
    // The symbol is given in lower case on purpose: the record still comes from the XLMEUR data
    // the fake holds.
    const Json r = toolkit().get_market_data("xlmeur");
    // The whole dump is compared, so key order, key names and each rounding are part of what is
    // checked. closes_5h is the last five kCloses and volumes_5h the last five volumes(). The
    // volumes print as 1550.0 and so on because they are doubles.
    EXPECT_EQ(r.dump(),
              R"({"prix":0.28381,"variation_24h_pct":2.5,"high_24h":0.29,"low_24h":0.25,)"
              R"("volume_24h_eur":265432.13,"rsi_14":67.23,"ema_20":0.269119,"ema_50":0.2635,)"
              R"("tendance":"HAUSSIERE","momentum_3h":"HAUSSE",)"
              R"("closes_5h":[0.26926,0.27232,0.27165,0.27679,0.28381],)"
              R"("volumes_5h":[1550.0,1560.0,1570.0,1580.0,1590.0]})");
    // The candle path asks for the last 60 one-hour candles.
    auto sent = fake_.server().last_request("/api/v3/klines");
    // last_request gives an optional-like result; without this guard the dereferences below would
    // fail on a missing request.
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->params["interval"], "1h");
    EXPECT_EQ(sent->params["limit"], "60");
}

// An empty 1h series must raise a failure from both records rather than yield a record with zero
// or default indicator values.
TEST_F(Records, RecordsWithoutCandlesAreFailuresNotNeutralValues) {
    fake_.set_klines("XLMEUR", "1h", Json::array());
    EXPECT_THROW(toolkit().get_market_data("XLMEUR"), std::runtime_error);
    EXPECT_THROW(toolkit().get_advanced_data("XLMEUR"), std::runtime_error);
}

// The whole advanced record is compared. Worked numbers: dist_support_pct = (0.28381 - 0.25886) /
// 0.28381 × 100 = 8.79, measured against the price. pct_b = (0.28381 - 0.256795) / (0.28392 -
// 0.256795) = 0.996. Both resistances and dist_resistance_pct are null because the price is the
// highest of the 60 closes.
TEST_F(Records, AdvancedDataRecord) {
    market();
    const Json r = toolkit().get_advanced_data("XLMEUR");
    EXPECT_EQ(
        r.dump(),
        R"({"prix":0.28381,"rsi_1h":67.23,"rsi_4h":59.68,)"
        R"("macd":{"macd":0.003134,"signal":0.001891,"histogram":0.001243},)"
        R"("bollinger":{"upper":0.28392,"middle":0.270357,"lower":0.256795,"pct_b":0.996},)"
        R"("support_resistance":{"support_1":0.25886,"support_2":0.2517,)"
        R"("resistance_1":null,"resistance_2":null},)"
        R"("dist_support_pct":8.79,"dist_resistance_pct":null,)"
        R"("volume_relatif":1.06,"volume_last":1590.0,"volume_avg_20":1495.0,)"
        R"("btc_eur_change_24h":-1.2,"xlm_eur_change_24h":2.5,"btc_eur_price":90000.0,)"
        R"("ema_20_1h":0.269119,"ema_50_1h":0.2635,"ema_20_4h":0.260132,"ema_50_4h":0.26696})");
}

// With a 200 ms fetch timeout, the hanging BTCEUR statistics fetch is given up. The record still
// comes back with the BTC fields at 0.0, the XLM change from the fixed route, and the candle
// indicators unchanged.
TEST_F(Records, AdvancedDataSurvivesAStatsFetchThatNeverAnswers) {
    market();
    hang_btc_stats();
    ToolkitOptions options;
    options.fetch_timeout = 200ms;
    // A separate toolkit is built with the short timeout; toolkit() keeps the fixture's default
    // options.
    auto quick = make(client(), options);
    const Json r = quick->get_advanced_data("XLMEUR");
    EXPECT_EQ(r["btc_eur_change_24h"], 0.0);
    EXPECT_EQ(r["btc_eur_price"], 0.0);
    EXPECT_EQ(r["xlm_eur_change_24h"], 1.5);
    EXPECT_EQ(r["rsi_1h"], 67.23);
}

// Every worker of the pool busy: the fetches still run side by side on
// threads of their own, and the hanging one is abandoned at the record's
// deadline instead of holding the caller, who would otherwise run it itself.
TEST_F(Records, AdvancedDataKeepsItsDeadlineWhenThePoolIsBusy) {
    market();
    hang_btc_stats();
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    // Posts 256 tasks that each block on the same shared future, so the pool's workers stay
    // occupied until release is set.
    for (int i = 0; i < 256; ++i)
        boost::asio::post(core::worker_pool(), [released] { released.wait(); });

    ToolkitOptions options;
    options.fetch_timeout = 200ms;
    // A hanging request ends at 8 s: far past the record's deadline.
    auto quick = make(client(false, 8s), options);
    // The promise lives in a shared_ptr owned by the detached thread. It stays valid even if the
    // test returns before the call ends, and the test never has to join a thread that might hang.
    auto answer = std::make_shared<std::promise<Json>>();
    auto answered = answer->get_future();
    std::thread([quick, answer] {
        try {
            answer->set_value(quick->get_advanced_data("XLMEUR"));
        } catch (...) {
            answer->set_exception(std::current_exception());
        }
    }).detach();
    // Five seconds is well under the 8 s request limit. The answer can only be ready in time if
    // the 200 ms record deadline held.
    const bool in_time = answered.wait_for(5s) == std::future_status::ready;
    // Releases the blocked workers before the ASSERT, which may return early. Without this, a
    // failure would leave the shared pool stuck for every later test.
    release.set_value();
    ASSERT_TRUE(in_time) << "the record waited for its hanging fetch";
    const Json r = answered.get();
    EXPECT_EQ(r["btc_eur_change_24h"], 0.0);
    EXPECT_EQ(r["xlm_eur_change_24h"], 1.5);
}

// A candle fetch refused with 400 -1121 must surface as the BinanceError itself, with the
// exchange's text, and not be turned into a partial record.
TEST_F(Records, AdvancedDataFailsWhenCandlesFail) {
    market();
    fake_.fail_always("GET", "/api/v3/klines", BinanceFault::error(400, -1121, "Invalid symbol."));
    try {
        toolkit().get_advanced_data("XLMEUR");
        FAIL() << "no failure";
    } catch (const market::BinanceError& e) {
        EXPECT_THAT(e.what(), HasSubstr("Invalid symbol."));
    }
}

// Candle-record tests. They run with TZ at CET-1 so the candle times print one hour after UTC.
class Candles : public Records {
  protected:
    // Members are initialised before this body runs, so tz_ has already set TZ to CET-1 when tzset
    // reads it.
    Candles() { tzset(); }

    // Three 1h rows, oldest first. Asking for 2 returns the last two. For the first of those:
    // body_pct = (0.255 - 0.25) / 0.25 × 100 = 2.0, wick_up = 0.26 - 0.255 = 0.005, wick_down =
    // 0.25 - 0.24 = 0.01. The volume 1234.56 prints as 1234.6.
    void rows() {
        fake_.set_price("XLMEUR", 0.28);
        // 2026-01-05 14:00 and 15:00 UTC.
        fake_.set_klines("XLMEUR", "1h", Json::parse(R"([
            [1767618000000,"0.24000000","0.24500000","0.23900000","0.24200000","5.00000000",1767621599999,"1.2",3,"1","1","0"],
            [1767621600000,"0.25000000","0.26000000","0.24000000","0.25500000","1234.56000000",1767625199999,"314.8128",100,"600","150","0"],
            [1767625200000,"0.25500000","0.25600000","0.25000000","0.25100000","99.94000000",1767628799999,"25.1",10,"50","12","0"]])"));
        // Seven daily rows for week_range. high_7d is the largest high (0.30) and low_7d the
        // smallest low (0.20). With the price at 0.28, current_position_pct = (0.28 - 0.20) /
        // (0.30 - 0.20) × 100 = 80.0.
        Json daily = Json::array();
        const double highs[] = {0.27, 0.30, 0.26, 0.25, 0.29, 0.28, 0.27};
        const double lows[] = {0.22, 0.23, 0.20, 0.21, 0.24, 0.25, 0.26};
        for (int i = 0; i < 7; ++i)
            daily.push_back(
                Json::array({1767225600000LL + i * 86400000LL, "0.25", std::to_string(highs[i]),
                             std::to_string(lows[i]), "0.25", "100", 0, "0", 0, "0", "0", "0"}));
        fake_.set_klines("XLMEUR", "1d", daily);
    }

    // Destroyed after tz_ has put TZ back, so the C library reads it again.
    struct TzReset {
        ~TzReset() { tzset(); }
    } tz_reset_;
    ScopedEnv tz_{"TZ", "CET-1"};
};

// The second candle checks a negative body: (0.251 - 0.255) / 0.255 × 100 = -1.569. Its wick_down
// is min(open, close) - low = 0.251 - 0.25 = 0.001.
TEST_F(Candles, RecordWithLocalTimesAndWeekRange) {
    rows();
    const Json r = toolkit().get_candles("1h", 2, "XLMEUR");
    EXPECT_EQ(r.dump(),
              R"({"candles":[)"
              R"({"time":"2026-01-05 15:00","open":0.25,"high":0.26,"low":0.24,"close":0.255,)"
              R"("volume":1234.6,"body_pct":2.0,"wick_up":0.005,"wick_down":0.01},)"
              R"({"time":"2026-01-05 16:00","open":0.255,"high":0.256,"low":0.25,"close":0.251,)"
              R"("volume":99.9,"body_pct":-1.569,"wick_up":0.001,"wick_down":0.001}],)"
              R"("interval":"1h","count":2,)"
              R"("week_range":{"high_7d":0.3,"low_7d":0.2,"current_position_pct":80.0}})");
}

// A 15m request still reads 1h rows, yet echoes "15m" and the count asked for. The last klines
// request is the 1d one, so the week-range read comes after the candle read.
TEST_F(Candles, OtherIntervalsReadOneHourButEchoTheRequest) {
    rows();
    const Json r = toolkit().get_candles("15m", 3, "XLMEUR");
    EXPECT_EQ(r["interval"], "15m");
    EXPECT_EQ(r["count"], 3);
    EXPECT_EQ(fake_.server().last_request("/api/v3/klines")->params["interval"], "1d");
    // No klines request of the whole test may ask the exchange for 15m rows.
    for (const auto& req : fake_.requests("/api/v3/klines"))
        EXPECT_NE(req.params.at("interval"), "15m");
}

// An empty daily series gives the neutral range (zeros and 50.0) instead of failing the record,
// and the candles are still returned.
TEST_F(Candles, WeekRangeFailureGivesNeutralRange) {
    rows();
    fake_.set_klines("XLMEUR", "1d", Json::array());
    const Json r = toolkit().get_candles("1h", 1, "XLMEUR");
    EXPECT_EQ(r["week_range"].dump(),
              R"({"high_7d":0.0,"low_7d":0.0,"current_position_pct":50.0})");
    EXPECT_EQ(r["count"], 1);
}

// The buy ratio is buy / (buy + sell) volume, and the book share is bid value / (bid + ask). The
// cases show how these combine. At 0.58 buying with 0.55 of the book, both together hit the top
// signal. At 0.60 with an even book, the result is "MAJORITE ACHETE". At 0.57, even a 0.90 book
// stays "NEUTRE".
TEST_F(Records, SentimentClassification) {
    struct Case {
        double buy, sell, bid_value, ask_value;
        const char* signal;
    };
    const Case cases[] = {
        {58, 42, 55, 45, "FOULE ACHETE + BIDS DOMINENT"},  // both thresholds met exactly
        {40, 60, 40, 60, "FOULE VEND + ASKS DOMINENT"},
        {60, 40, 50, 50, "MAJORITE ACHETE"},
        {40, 60, 50, 50, "MAJORITE VEND"},
        {57, 43, 90, 10, "NEUTRE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        // The third FakeTrade field is false for the buying trade and true for the selling one.
        // Each level has price 1, so its value equals its quantity.
        fake_.set_trades("XLMEUR", {FakeTrade{0.25, c.buy, false}, FakeTrade{0.25, c.sell, true}});
        fake_.set_depth("XLMEUR", {FakeLevel{1, c.bid_value}}, {FakeLevel{1, c.ask_value}});
        const Json r = toolkit().get_sentiment("XLMEUR");
        EXPECT_EQ(r["signal_sentiment"], c.signal);
        // Beyond the signal, each record must carry exactly these five keys in this order.
        EXPECT_EQ(keys(r), (std::vector<std::string>{"buy_ratio", "sell_ratio", "orderbook_bid_pct",
                                                     "orderbook_ask_pct", "signal_sentiment"}));
    }
    // Only the last request of each kind is checked; every case asks for 500 trades and 20 book
    // levels.
    EXPECT_EQ(fake_.server().last_request("/api/v3/trades")->params["limit"], "500");
    EXPECT_EQ(fake_.server().last_request("/api/v3/depth")->params["limit"], "20");
}

// With no trades and an empty book, each ratio falls back to 0.5 and the signal to "NEUTRE",
// rather than dividing by zero.
TEST_F(Records, SentimentOfNoTradesAndEmptyBook) {
    fake_.set_trades("XLMEUR", {});
    fake_.set_depth("XLMEUR", {}, {});
    EXPECT_EQ(toolkit().get_sentiment("XLMEUR").dump(),
              R"({"buy_ratio":0.5,"sell_ratio":0.5,"orderbook_bid_pct":0.5,)"
              R"("orderbook_ask_pct":0.5,"signal_sentiment":"NEUTRE"})");
}

// Book shares are weighted by price × quantity. Bids are 0.25 × 1000 + 0.249 × 1000 = 499 and the
// ask is 0.251 × 300 = 75.3. So the bid share is 499 / 574.3 = 0.869, rounded to three places.
TEST_F(Records, SentimentRatiosRounded) {
    fake_.set_trades("XLMEUR", {FakeTrade{0.25, 600, false}, FakeTrade{0.25, 400, true}});
    fake_.set_depth("XLMEUR", {FakeLevel{0.25, 1000}, FakeLevel{0.249, 1000}},
                    {FakeLevel{0.251, 300}});
    EXPECT_EQ(toolkit().get_sentiment("XLMEUR").dump(),
              R"({"buy_ratio":0.6,"sell_ratio":0.4,"orderbook_bid_pct":0.869,)"
              R"("orderbook_ask_pct":0.131,"signal_sentiment":"FOULE ACHETE + BIDS DOMINENT"})");
}

// 400 XLM at the fake's default 0.25 is 100 EUR, and with 50.5 EUR free the total is 150.5. Here
// and in the USDC test, pnl_quote equals total_quote minus 100 and pnl_pct has the same value. For
// a EUR quote, the record adds the second, euro-named key set after the generic one.
TEST_F(Records, PortfolioInEuroCarriesBothKeySets) {
    fake_.set_balance("XLM", 400);
    fake_.set_balance("EUR", 50.5);
    EXPECT_EQ(
        toolkit().get_portfolio("XLMEUR").dump(),
        R"({"symbol":"XLMEUR","base_asset":"XLM","quote_asset":"EUR","base_quantity":400.0,)"
        R"("base_value_quote":100.0,"quote_disponible":50.5,"total_quote":150.5,"price":0.25,)"
        R"("pnl_quote":50.5,"pnl_pct":50.5,"objectif_atteint":true,)"
        R"("eur_disponible":50.5,"xlm_quantite":400.0,"xlm_prix":0.25,"xlm_valeur_eur":100.0,)"
        R"("total_eur":150.5,"pnl_eur":50.5,"capital_utilisable_eur":48.5})");
}

TEST_F(Records, PortfolioInOtherQuoteHasNoEuroKeys) {
    fake_.set_balance("XLM", 100);
    fake_.set_balance("USDC", 1.5);
    fake_.set_balance("EUR", 1000);  // another quote: not counted
    EXPECT_EQ(
        toolkit().get_portfolio("XLMUSDC").dump(),
        R"({"symbol":"XLMUSDC","base_asset":"XLM","quote_asset":"USDC","base_quantity":100.0,)"
        R"("base_value_quote":27.0,"quote_disponible":1.5,"total_quote":28.5,"price":0.27,)"
        R"("pnl_quote":-71.5,"pnl_pct":-71.5,"objectif_atteint":false})");
}

// Rates are fractions turned into percent: 0.0002 becomes 0.02 and 0.0004 becomes 0.04.
// fee_rate_pct takes the maker rate, and a positive BNB balance sets bnb_discount_active.
TEST_F(Records, FeeRecordFallbackChain) {
    fake_.set_balance("BNB", 0.5);
    fake_.set_trade_fee_rates(0.0002, 0.0004);
    EXPECT_EQ(toolkit().get_fee_info("XLMEUR").dump(),
              R"({"bnb_balance":0.5,"bnb_discount_active":true,"maker_rate_pct":0.02,)"
              R"("taker_rate_pct":0.04,"fee_rate_pct":0.02,"account_type":"SPOT",)"
              R"j("fee_note":"Maker 0.0200% / Taker 0.0400% (frais reels Binance)"})j");

    // No trade-fee entry: the account's commissions, in hundredths of a percent.
    fake_.set_trade_fee_empty(true);
    fake_.set_commission(0.0008, 0.001);
    // A fresh toolkit is used, so the fee record kept by the first one is not served again.
    const Json account = make(client())->get_fee_info("XLMEUR");
    EXPECT_EQ(account["maker_rate_pct"], 0.08);
    EXPECT_EQ(account["taker_rate_pct"], 0.1);

    // Nothing answers: 0.1 % both ways, and still a record.
    fake_.fail_always("GET", "/sapi/v1/asset/tradeFee", BinanceFault::server_error());
    fake_.fail_always("GET", "/api/v3/account", BinanceFault::server_error());
    const Json fallback = make(client())->get_fee_info("XLMEUR");
    EXPECT_EQ(fallback["maker_rate_pct"], 0.1);
    EXPECT_EQ(fallback["taker_rate_pct"], 0.1);
    // The account read fails too, so the BNB balance falls back to 0.0 instead of failing the
    // record.
    EXPECT_EQ(fallback["bnb_balance"], 0.0);
    EXPECT_EQ(fallback["fee_note"], "Maker 0.1000% / Taker 0.1000% (frais reels Binance)");
}

// ------------------------------------------------------------ sources

TEST_F(Records, TickerCopyLivesTenSeconds) {
    // The ticker is read once from REST at the fake's default price. A second read after 9 s is
    // served from the process copy. After 11 s in all, the copy has expired and REST is asked
    // again.
    EXPECT_EQ(toolkit().get_ticker_cached("XLMEUR").dump(),
              R"({"symbol":"XLMEUR","price":"0.25000000"})");
    clock_.advance(9s);
    toolkit().get_ticker_cached("XLMEUR");
    EXPECT_EQ(gets("/api/v3/ticker/price"), 1u);
    clock_.advance(2s);
    toolkit().get_ticker_cached("XLMEUR");
    EXPECT_EQ(gets("/api/v3/ticker/price"), 2u);
}

// Live stream state stands in for REST only when the feed is LIVE and has seen a tick.
TEST_F(Records, TickerFromLiveStateOnlyWhenSafeToTrade) {
    auto state = market::get_state("XLMEUR", "binance");
    state->set_ws_state(market::WSState::LIVE);
    // Live but no tick yet: not safe, REST answers.
    EXPECT_EQ(toolkit().get_ticker_cached("XLMEUR")["price"], "0.25000000");
    state->update_tick(0.2612, 0.2611, 0.2613);
    // Drops the REST answer kept by the first read; otherwise it would be served for 10 s and the
    // live price would not be seen.
    toolkit().forget_local_copies();
    // The live price prints as given ("0.2612"), not padded to eight decimals like REST.
    EXPECT_EQ(toolkit().get_ticker_cached("XLMEUR").dump(),
              R"({"symbol":"XLMEUR","price":"0.2612"})");
    EXPECT_EQ(gets("/api/v3/ticker/price"), 1u);

    // A degraded feed is not trusted, nor is it by a test-network toolkit.
    ToolkitOptions options;
    options.use_live_state = false;
    auto testnet = make(client(true), options);
    EXPECT_EQ(testnet->get_ticker_cached("XLMEUR")["price"], "0.25000000");
    state->set_ws_state(market::WSState::DEGRADED);
    EXPECT_EQ(toolkit().get_ticker_cached("XLMEUR")["price"], "0.25000000");
}

// Three closed 1h candles are pushed into the live state; the last argument marks each candle as
// closed. Asking for two gives the last two, rebuilt in the REST row shape. The rows have prices
// as short strings, the open time in both time slots, and zero or "0" in the other fields,
// whatever the stream held.
TEST_F(Records, KlinesFromLiveStateWhenItHoldsEnough) {
    auto state = market::get_state("XLMEUR", "binance");
    state->set_ws_state(market::WSState::LIVE);
    const double closes[] = {0.255, 0.256, 0.257};
    for (int i = 0; i < 3; ++i)
        state->update_kline("1h",
                            {{"open_time", 1767621600000LL + i * 3600000LL},
                             {"close_time", 1767625199999LL + i * 3600000LL},
                             {"open", 0.25},
                             {"high", 0.26},
                             {"low", 0.24},
                             {"close", closes[i]},
                             {"volume", 1234.5},
                             {"trades", 7}},
                            true);
    const Json rows = toolkit().get_klines_cached("XLMEUR", "1h", 2);
    EXPECT_EQ(
        rows.dump(),
        R"([[1767625200000,"0.25","0.26","0.24","0.256","1234.5",1767625200000,"0",0,"0","0","0"],)"
        R"([1767628800000,"0.25","0.26","0.24","0.257","1234.5",1767628800000,"0",0,"0","0","0"]])");
    EXPECT_EQ(gets("/api/v3/klines"), 0u);

    // Four asked, three held: REST.
    toolkit().get_klines_cached("XLMEUR", "1h", 4);
    EXPECT_EQ(gets("/api/v3/klines"), 1u);
    // A timeframe the streams do not keep: REST.
    toolkit().get_klines_cached("XLMEUR", "1d", 2);
    EXPECT_EQ(gets("/api/v3/klines"), 2u);
}

// ------------------------------------------------------------ balances

TEST_F(Records, BalanceMapHoldsPositiveFreeBalances) {
    fake_.set_balance("EUR", 100, 5);
    fake_.set_balance("XLM", 0, 40);
    const auto snap = toolkit().get_balances_cached();
    EXPECT_FALSE(snap.stale);
    EXPECT_EQ(snap.free, (std::map<std::string, double>{{"EUR", 100.0}}));
    EXPECT_EQ(toolkit().get_balance_cached("xlm"), 0.0);  // really none free
    EXPECT_EQ(toolkit().get_balance_cached("eur"), 100.0);
    clock_.advance(14s);
    toolkit().get_balances_cached();
    EXPECT_EQ(gets("/api/v3/account"), 1u);
    clock_.advance(2s);
    toolkit().get_balances_cached();
    EXPECT_EQ(gets("/api/v3/account"), 2u);
}

// The first two account reads fail, one for each call, so with no map yet read, each call throws.
// The third read succeeds and is the map reused later.
TEST_F(Records, FailedBalanceReadIsNeverAnEmptyMap) {
    fake_.set_balance("XLM", 250);
    // Never read: the failure itself.
    fake_.fail_next("GET", "/api/v3/account", BinanceFault::server_error(), 2);
    EXPECT_THROW(toolkit().get_balances_cached(), market::BinanceError);
    EXPECT_THROW(toolkit().get_balance_cached("XLM"), std::exception);

    // Read once, then failing: the last map, saying how old it is.
    ASSERT_EQ(toolkit().get_balance_cached("XLM"), 250.0);
    fake_.fail_always("GET", "/api/v3/account", BinanceFault::server_error());
    clock_.advance(40s);
    // Once a map exists, a failed refresh gives that map marked stale. It carries its age (40 s on
    // the stepped clock) and the error text.
    const auto snap = toolkit().get_balances_cached();
    EXPECT_TRUE(snap.stale);
    EXPECT_EQ(snap.get("XLM"), 250.0);
    EXPECT_DOUBLE_EQ(snap.age_s, 40.0);
    EXPECT_FALSE(snap.error.empty());
    EXPECT_EQ(snap.to_json()["stale"], true);
    // The single-asset read will not pass off a stale or missing map.
    EXPECT_THROW(toolkit().get_balance_cached("XLM"), std::exception);
}

// ---------------------------------------------------------------- Redis

long long ttl(int port, const std::string& key) {
    timeval tv{1, 0};
    redisContext* c = redisConnectWithTimeout("127.0.0.1", port, tv);
    if (!c || c->err) {
        if (c) redisFree(c);
        return -100;
    }
    auto* reply = static_cast<redisReply*>(redisCommand(c, "TTL %s", key.c_str()));
    const long long out = reply && reply->type == REDIS_REPLY_INTEGER ? reply->integer : -100;
    if (reply) freeReplyObject(reply);
    redisFree(c);
    return out;
}

// Points the shared cache at a real Redis server. The first toolkit fills it, and a second toolkit
// with empty process copies must answer every record from Redis without a single new request.
TEST_F(Records, RedisSharesRecordsBetweenToolkitsWithTheirLifetimes) {
    RedisServer redis;
    cache::configure(cache::CacheOptions{.url = redis.url()});
    market();
    fake_.set_balance("EUR", 10);

    const Json first = toolkit().get_market_data("XLMEUR");
    toolkit().get_portfolio("XLMEUR");
    toolkit().get_fee_info("XLMEUR");
    toolkit().get_sentiment("XLMEUR");
    const auto requests = fake_.server().requests().size();

    // Another toolkit (fresh process copies) reads it all from Redis.
    auto other = make(client());
    EXPECT_EQ(other->get_market_data("XLMEUR"), first);
    other->get_portfolio("XLMEUR");
    other->get_fee_info("XLMEUR");
    other->get_sentiment("XLMEUR");
    other->get_ticker_cached("XLMEUR");
    other->get_klines_cached("XLMEUR", "1h", 60);
    EXPECT_EQ(fake_.server().requests().size(), requests);
    // The ticker kept in Redis is the REST answer from the market-data read, still in its
    // eight-decimal text.
    EXPECT_EQ(cache::cache_get("tick:xlmeur")["price"], "0.28381000");

    const std::pair<const char*, long long> lifetimes[] = {{"tick:xlmeur", 5},
                                                           {"klines:1h:60:xlmeur", 60},
                                                           {"ticker24h:xlmeur", 30},
                                                           {"market:data:xlmeur", 30},
                                                           {"portfolio:xlmeur", 30},
                                                           {"fees:xlmeur", 300},
                                                           {"market:sentiment:xlmeur", 30}};
    // Each key must exist with an expiry no longer than its lifetime. A missing key (-2), a key
    // with no expiry (-1) or a failed read (-100) all fail the check.
    for (const auto& [key, lifetime] : lifetimes) {
        const long long left = ttl(redis.port(), key);
        EXPECT_TRUE(left > 0 && left <= lifetime) << key << " " << left;
    }

    // A test-network toolkit keeps to its own keys.
    auto testnet =
        make(client(true), ToolkitOptions{.use_live_state = false, .cache_prefix = "testnet:"});
    testnet->get_ticker_cached("XLMEUR");
    EXPECT_EQ(fake_.request_count("GET", "/api/v3/ticker/price"), 2u);
    EXPECT_TRUE(cache::cache_get("testnet:tick:xlmeur").is_object());
}

// With Redis unreachable, the records are still built. Each toolkit fetches its own candles, so
// two klines requests are made.
TEST_F(Records, RedisDownMeansNothingIsCached) {
    cache::configure(cache::CacheOptions{.url = RedisServer::unreachable_url()});
    market();
    EXPECT_EQ(toolkit().get_market_data("XLMEUR")["rsi_14"], 67.23);
    EXPECT_EQ(make(client())->get_market_data("XLMEUR")["rsi_14"], 67.23);
    EXPECT_EQ(gets("/api/v3/klines"), 2u);
}

// Lifetimes grow with the interval up to 4h (180 s). 1d and 1w are kept only 30 s.
TEST(KlineLifetimes, PerInterval) {
    const std::pair<const char*, double> table[] = {
        {"1m", 5}, {"5m", 15}, {"15m", 30}, {"1h", 60}, {"4h", 180}, {"1d", 30}, {"1w", 30}};
    for (const auto& [interval, seconds] : table)
        EXPECT_EQ(klines_lifetime_s(interval), seconds) << interval;
}

// For a symbol starting with XLM in any case, the quote is the rest in upper case; any other
// symbol gives EUR.
TEST(QuoteAsset, RestOfAnXlmSymbolElseEuro) {
    EXPECT_EQ(quote_asset_of("XLMUSDC"), "USDC");
    EXPECT_EQ(quote_asset_of("xlmbtc"), "BTC");
    EXPECT_EQ(quote_asset_of("BTCUSDT"), "EUR");
}

}  // namespace
}  // namespace orvane::market::binance_tools::test
