// Market intelligence against FakeBinance (futures funding, prices and the
// account), FakeCoinGecko and FakeFearGreed: the funding ladder, the three
// news items and their fallbacks, the overall reading, the rebalancing and
// what all_intel does when the account cannot be read.
#include "market/market_intel.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/cache.hpp"
#include "core/settings.hpp"
#include "fakes/fake_binance.hpp"
#include "fakes/fake_coingecko.hpp"
#include "fakes/fake_fear_greed.hpp"
#include "market/binance_rest.hpp"
#include "market/liquidations.hpp"
#include "store/db.hpp"
#include "support/redis_server.hpp"
#include "support/temp_dir.hpp"

namespace orvane::market::market_intel {
namespace {

using namespace std::chrono_literals;
using orvane::test::ApiOutage;
using orvane::test::BinanceFault;
using orvane::test::FakeBinance;
using orvane::test::FakeCoin;
using orvane::test::FakeCoinGecko;
using orvane::test::FakeCoinGeckoGlobal;
using orvane::test::FakeFearGreed;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fixture that points the settings at local fakes for Binance, CoinGecko and the Fear & Greed
// index, and opens a store in a temporary directory. Caching is off by default, so each call
// reaches the fakes unless a test configures a Redis cache itself.
class Intel : public ::testing::Test {
  protected:
    Intel() {
        core::Settings s;
        s.agent_dir = dir_.path();
        s.binance_api_url = binance_.base_url();
        s.binance_futures_url = binance_.base_url();
        s.coingecko_url = coingecko_.base_url();
        s.fear_greed_url = fear_greed_.base_url();
        // The settings are installed before the store is opened and the cache is configured, so
        // both of those already see the fake URLs and the temporary agent directory.
        core::install_settings(s);
        store::db::open_default_store(dir_ / "trading.db");
        cache::configure(cache::CacheOptions{.enabled = false});

        BinanceRestOptions o;
        o.base_url = binance_.base_url();
        o.api_key = FakeBinance::kApiKey;
        o.api_secret = FakeBinance::kSecret;
        o.read_timeout = 2s;
        binance_tools::ToolkitOptions t;
        // Without live state, the toolkit reads balances and prices over REST. The rebalancing
        // cases therefore call forget_local_copies after changing a balance.
        t.use_live_state = false;
        toolkit_ = std::make_shared<binance_tools::BinanceToolkit>(
            std::make_shared<BinanceRest>(o), t);
        // A 2 s request timeout and a 3 s overall wait keep the fixture's module-wide options
        // short. NewsFallbacks overrides them.
        set_options(options(2s, 3s));

        // Default market: open interest of 95,000,000, ten funding rates ending at 0.0004, an
        // XLMEUR price of 0.25 and 100 EUR. With no XLM, the portfolio starts fully in euros.
        binance_.set_open_interest(liquidations::kFuturesSymbol, 95'000'000);
        funding({0.0001, 0.0001, 0.0002, 0.0001, 0.0003, 0.0002, 0.0001, 0.0002, 0.0003, 0.0004});
        binance_.set_price("XLMEUR", 0.25);
        binance_.set_balance("EUR", 100);
    }
    // Options, cache and default store are module-wide, so they are reset here. Otherwise a Redis
    // URL or an account prefix from one test would reach the next.
    ~Intel() override {
        set_options({});
        cache::configure(cache::CacheOptions{.enabled = false});
        store::db::reset_default_store();
    }

    // Builds intel options that share the fixture's toolkit. All intel calls therefore read the
    // fake account through the same BinanceRest client.
    IntelOptions options(std::chrono::milliseconds request_timeout,
                         std::chrono::milliseconds wait) const {
        IntelOptions o;
        o.request_timeout = request_timeout;
        o.wait = wait;
        o.toolkit = toolkit_;
        return o;
    }

    void funding(std::vector<double> rates) {
        binance_.set_funding_history(liquidations::kFuturesSymbol, std::move(rates));
    }

    // Finds a news item by its source rather than by position. It throws when the item is missing,
    // so an absent source fails the test instead of reading a null.
    static const Json& news_item(const Json& news, const std::string& source) {
        for (const Json& i : news["news"])
            if (i["source"] == source) return i;
        throw std::runtime_error("no item " + source);
    }

    test::TempDir dir_{"orvane-intel"};
    FakeBinance binance_;
    FakeCoinGecko coingecko_;
    FakeFearGreed fear_greed_;
    std::shared_ptr<binance_tools::BinanceToolkit> toolkit_;
};

// The ten default rates sum to 0.0020, so avg_rate_10 is 0.0002. The latest rate, 0.0004, is above
// that average and reads INCREASING. At that level it still falls in the neutral band with score
// 0.
TEST_F(Intel, FundingTrendLadder) {
    const Json r = get_funding_rate();
    EXPECT_EQ(r, Json({{"latest_rate", 0.0004},
                       {"avg_rate_10", 0.0002},
                       {"trend", "INCREASING"},
                       {"open_interest_xlm", 95000000},
                       {"signal", "NEUTRAL \u2014 Funding equilibre"},
                       {"funding_score", 0}}));
    // The funding history is requested for XLMUSDT with limit=10, which matches the ten-rate
    // average. The request carries a browser user agent.
    EXPECT_EQ(binance_.requests("/fapi/v1/fundingRate")[0].query, "symbol=XLMUSDT&limit=10");
    EXPECT_EQ(binance_.requests("/fapi/v1/fundingRate")[0].header("user-agent"), "Mozilla/5.0");

    // Ladder of the latest rate against its expected signal and score. 0.0005 and -0.0005 are
    // still neutral, so the bands open only beyond those values: ±1 from 0.0006 and ±3 from
    // 0.0011.
    const std::pair<double, std::pair<const char*, int>> ladder[] = {
        {0.0011, {"STRONG_BUY \u2014 Funding tres positif, longs dominants", 3}},
        {0.0006, {"SLIGHTLY_BULLISH \u2014 Funding positif, longs dominants", 1}},
        {0.0005, {"NEUTRAL \u2014 Funding equilibre", 0}},
        {-0.0005, {"NEUTRAL \u2014 Funding equilibre", 0}},
        {-0.0006, {"SLIGHTLY_BEARISH \u2014 Funding negatif, shorts dominants", -1}},
        {-0.0011, {"STRONG_SELL \u2014 Funding tres negatif, shorts dominants", -3}},
    };
    for (const auto& [latest, expected] : ladder) {
        SCOPED_TRACE(latest);
        // Only two rates are used, so the average is (0.0001 + latest) / 2. That puts latest above
        // the average exactly when it exceeds 0.0001, which is the condition checked for trend.
        funding({0.0001, latest});
        const Json f = get_funding_rate();
        EXPECT_EQ(f["latest_rate"], latest);
        EXPECT_EQ(f["signal"], expected.first);
        EXPECT_EQ(f["funding_score"], expected.second);
        EXPECT_EQ(f["trend"], latest > 0.0001 ? "INCREASING" : "DECREASING");
    }
}

// A failed funding read is a neutral record, never cached: the next call asks again.
TEST_F(Intel, FundingFailureIsNeutralAndNotKept) {
    // A real Redis server is needed here, because the test checks that the failure is not stored.
    // The fixture itself runs with caching off.
    test::RedisServer redis;
    cache::configure(cache::CacheOptions{.url = redis.url()});
    binance_.fail_next("GET", "/fapi/v1/fundingRate", BinanceFault::error(503, -1001, "Internal error; unable to process your request. Please try again."));
    EXPECT_EQ(get_funding_rate(), Json({{"latest_rate", 0},
                                        {"signal", "UNAVAILABLE"},
                                        {"funding_score", 0},
                                        {"error", "HTTP 503"}}));
    // The neutral record carries the HTTP status as its error and leaves nothing under
    // kFundingCacheKey.
    EXPECT_TRUE(cache::cache_get(kFundingCacheKey).is_null());
    // The second call fetches again and succeeds, which fills the cache. The third call below is
    // then served from that cache, so the fake sees exactly two funding requests.
    EXPECT_EQ(get_funding_rate()["funding_score"], 0);
    EXPECT_EQ(get_funding_rate()["latest_rate"], 0.0004);  // from the cache now
    EXPECT_EQ(binance_.request_count("GET", "/fapi/v1/fundingRate"), 2u);

    // The open interest is part of the trend: without it, the neutral form.
    cache::cache_delete(kFundingCacheKey);
    // The funding history is fine but the open interest is unreadable ("n/a"). The whole reading
    // then falls back to UNAVAILABLE instead of reporting a trend without it.
    binance_.fail_next("GET", "/fapi/v1/openInterest",
                       BinanceFault::garbled(R"({"openInterest":"n/a","symbol":"XLMUSDT"})"));
    EXPECT_EQ(get_funding_rate()["signal"], "UNAVAILABLE");
}

// The global item rounds differently in headline and data. 1.234 appears as "1.2%" in the headline
// but 1.23 in the data. The EUR market cap of 2.456e12 is reported as 2456.0, and a dominance of
// 54.26 as 54.3.
TEST_F(Intel, NewsItemsHeadlinesAndOverallReading) {
    coingecko_.set_global({.market_cap_change_24h_usd = 1.234, .total_market_cap_eur = 2.456e12,
                           .btc_dominance = 54.26});
    coingecko_.set_coin(FakeCoin{.votes_up_pct = 72.4, .votes_down_pct = 27.6, .market_cap_rank = 24});
    fear_greed_.set_index("20", "Extreme Fear");
    Json r = get_crypto_news();
    // Exactly three items come back, in a fixed order: global, XLM, then Fear & Greed.
    ASSERT_EQ(r["news"].size(), 3u);
    EXPECT_EQ(r["news"][0], Json({{"source", "CoinGecko Global"},
                                  {"headline", "Crypto market up 1.2% 24h"},
                                  {"sentiment", "BULLISH"},
                                  {"data",
                                   {{"market_cap_change_pct", 1.23},
                                    {"total_market_cap_eur", 2456.0},
                                    {"btc_dominance_pct", 54.3}}}}));
    // The vote share of 72.4 appears as 72% in the headline but unrounded in the data.
    EXPECT_EQ(r["news"][1], Json({{"source", "CoinGecko XLM"},
                                  {"headline", "Stellar rank #24, community sentiment 72% positive"},
                                  {"sentiment", "BULLISH"},
                                  {"data",
                                   {{"sentiment_up_pct", 72.4},
                                    {"sentiment_down_pct", 27.6},
                                    {"market_cap_rank", 24}}}}));
    EXPECT_EQ(r["news"][2], Json({{"source", "Fear & Greed Index"},
                                  {"headline", "Fear & Greed: 20 (Extreme Fear)"},
                                  {"sentiment", "STRONG_SELL \u2014 Extreme Fear"},
                                  {"data", {{"value", 20}, {"classification", "Extreme Fear"}}},
                                  {"funding_score", -4}}));
    // Two BULLISH items outweigh the one STRONG_SELL, so the overall reading is BULLISH and the
    // signal is BUY.
    EXPECT_EQ(r["overall_sentiment"], "BULLISH");
    EXPECT_EQ(r["market_signal"], "BUY");
    EXPECT_EQ(coingecko_.server().last_request("/api/v3/coins/stellar")->query,
              "localization=false&tickers=false&community_data=true&developer_data=false");
    EXPECT_EQ(fear_greed_.server().last_request("/fng/")->query, "limit=1");

    // Falling market, unknown votes (null): the defaults.
    coingecko_.set_global({.market_cap_change_24h_usd = -0.45});
    // Null vote shares fall back to 50/50. The down share is checked as well, so the default
    // covers both sides.
    coingecko_.set_coin(FakeCoin{.votes_up_pct = std::nullopt, .votes_down_pct = std::nullopt});
    r = get_crypto_news();
    // The headline says "down" and shows the magnitude, 0.45 as 0.5. A 24 h change of -0.45 stays
    // NEUTRAL.
    EXPECT_EQ(r["news"][0]["headline"], "Crypto market down 0.5% 24h");
    EXPECT_EQ(r["news"][0]["sentiment"], "NEUTRAL");
    EXPECT_EQ(r["news"][1]["headline"], "Stellar rank #25, community sentiment 50% positive");
    EXPECT_EQ(r["news"][1]["data"]["sentiment_down_pct"], 50);
    // Fear & Greed is still at 20 from above. Its STRONG_SELL now stands against items that are
    // not bullish, so the overall reading is BEARISH and the signal is SELL.
    EXPECT_EQ(r["overall_sentiment"], "BEARISH");
    EXPECT_EQ(r["market_signal"], "SELL");
}

// A 24 h change of 0.2 keeps the global item NEUTRAL. Only the index moves the reading.
TEST_F(Intel, FearAndGreedLadder) {
    coingecko_.set_global({.market_cap_change_24h_usd = 0.2});
    // Band edges of the index: 80 and above scores 4, 65 to 79 scores 2, 36 to 64 scores 0, 21 to
    // 35 scores -2, and 20 and below scores -4. The score is reported under the key funding_score.
    const std::pair<const char*, std::pair<const char*, int>> ladder[] = {
        {"80", {"STRONG_BUY \u2014 Extreme Greed", 4}}, {"79", {"BUY \u2014 Greed", 2}},
        {"65", {"BUY \u2014 Greed", 2}},                {"64", {"NEUTRAL", 0}},
        {"36", {"NEUTRAL", 0}},                         {"35", {"SELL \u2014 Fear", -2}},
        {"21", {"SELL \u2014 Fear", -2}},               {"20", {"STRONG_SELL \u2014 Extreme Fear", -4}},
    };
    for (const auto& [value, expected] : ladder) {
        SCOPED_TRACE(value);
        fear_greed_.set_index(value, "X");
        const Json r = get_crypto_news();
        const Json& fg = news_item(r, "Fear & Greed Index");
        EXPECT_EQ(fg["sentiment"], expected.first);
        EXPECT_EQ(fg["funding_score"], expected.second);
    }
    // 80 with both CoinGecko items neutral: bullish overall.
    fear_greed_.set_index("80", "Extreme Greed");
    // With the other two items NEUTRAL, the single STRONG_BUY decides the result. One bullish item
    // against none bearish reads BULLISH.
    const Json r = get_crypto_news();
    EXPECT_EQ(r["news"][0]["sentiment"], "NEUTRAL");
    EXPECT_EQ(r["news"][1]["sentiment"], "NEUTRAL");
    EXPECT_EQ(r["overall_sentiment"], "BULLISH");
    EXPECT_EQ(r["market_signal"], "BUY");
}

// overall_sentiment takes a list of items and keeps only the leading word of each sentiment. BUY,
// STRONG_BUY and BULLISH count as bullish, and the selling words count as bearish. An equal count
// reads NEUTRAL.
TEST(OverallSentiment, CountsByLeadingWord) {
    const auto items = [](std::vector<const char*> sentiments) {
        Json list = Json::array();
        for (const char* s : sentiments) list.push_back(Json{{"sentiment", s}});
        return list;
    };
    // The second case ties at one each and reads NEUTRAL. The last-but-one case has two bearish
    // items against one bullish, which reads BEARISH.
    const std::pair<std::vector<const char*>, const char*> cases[] = {
        {{"NEUTRAL", "NEUTRAL", "NEUTRAL"}, "NEUTRAL"},
        {{"BULLISH", "BEARISH", "NEUTRAL"}, "NEUTRAL"},
        {{"NEUTRAL", "NEUTRAL", "BUY \u2014 Greed"}, "BULLISH"},
        {{"BEARISH", "NEUTRAL", "STRONG_SELL \u2014 Extreme Fear"}, "BEARISH"},
        {{"BULLISH", "BEARISH", "SELL \u2014 Fear"}, "BEARISH"},
        // Only the leading word counts.
        {{"NEUTRAL \u2014 BUY", "NEUTRAL", "NEUTRAL"}, "NEUTRAL"},
    };
    for (const auto& [sentiments, expected] : cases) {
        const Json r = overall_sentiment(items(sentiments));
        EXPECT_EQ(r["overall_sentiment"], expected);
        // The signal follows from the reading alone: BULLISH gives BUY, BEARISH gives SELL, and
        // anything else gives HOLD.
        EXPECT_EQ(r["market_signal"], std::string(expected) == "BULLISH"   ? "BUY"
                                      : std::string(expected) == "BEARISH" ? "SELL"
                                                                           : "HOLD");
    }
}

// One outage case: a name for SCOPED_TRACE, a function that puts the fakes into the fault, and the
// error text expected on the fallback item.
struct Outage {
    const char* name;
    std::function<void(FakeCoinGecko&, FakeFearGreed&)> apply;
    const char* error;
};

// Every news source that fails leaves its neutral item, marked, and says why.
TEST_F(Intel, NewsFallbacks) {
    // The request timeout is 30 s but the wait is 1.5 s, so a hanging source is cut off by the
    // wait. That is why the error reads "pas de reponse apres 1.5s".
    set_options(options(30s, 1500ms));
    const Outage cases[] = {
        {"CoinGecko rate limit",
         [](FakeCoinGecko& cg, FakeFearGreed&) { cg.set_outage(ApiOutage::RateLimited); }, "HTTP 429"},
        {"CoinGecko 503", [](FakeCoinGecko& cg, FakeFearGreed&) { cg.set_outage(ApiOutage::ServerError); },
         "HTTP 503"},
        {"CoinGecko cut mid-answer",
         [](FakeCoinGecko& cg, FakeFearGreed&) { cg.set_outage(ApiOutage::Garbled); }, "JSON illisible"},
        {"CoinGecko hangs", [](FakeCoinGecko& cg, FakeFearGreed&) { cg.set_outage(ApiOutage::Hang); },
         "pas de reponse apres 1.5s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The outage is cleared before each case, so only the fault applied next is active.
        coingecko_.set_outage(ApiOutage::None);
        c.apply(coingecko_, fear_greed_);
        const Json r = get_crypto_news();
        // A CoinGecko failure yields a fully zeroed global item marked fallback. The data carries
        // source "fallback", and the item keeps the reason for the failure.
        EXPECT_EQ(r["news"][0], Json({{"source", "CoinGecko Global"},
                                      {"headline", "Crypto market data unavailable [fallback]"},
                                      {"sentiment", "NEUTRAL"},
                                      {"data",
                                       {{"market_cap_change_pct", 0},
                                        {"total_market_cap_eur", 0},
                                        {"btc_dominance_pct", 0},
                                        {"source", "fallback"}}},
                                      {"fallback", true},
                                      {"error", c.error}}));
        EXPECT_EQ(r["news"][1]["headline"], "Stellar data unavailable [fallback]");
        EXPECT_EQ(r["news"][1]["data"], Json({{"sentiment_up_pct", 50},
                                              {"sentiment_down_pct", 50},
                                              {"market_cap_rank", 0},
                                              {"source", "fallback"}}));
        // The index comes from a different service and stays unaffected by a CoinGecko outage.
        EXPECT_FALSE(r["news"][2].contains("fallback"));
    }
    coingecko_.set_outage(ApiOutage::None);

    const Outage index_cases[] = {
        {"index rate limit", [](FakeCoinGecko&, FakeFearGreed& fg) { fg.set_outage(ApiOutage::RateLimited); },
         "HTTP 429"},
        {"index hangs", [](FakeCoinGecko&, FakeFearGreed& fg) { fg.set_outage(ApiOutage::Hang); },
         "pas de reponse apres 1.5s"},
        {"index value that is not one",
         [](FakeCoinGecko&, FakeFearGreed& fg) { fg.set_index("n/a", "Fear"); },
         "value n'est pas un nombre"},
        {"index value out of range",
         [](FakeCoinGecko&, FakeFearGreed& fg) { fg.set_index("180", "Greed"); },
         "valeur hors de 0..100"},
    };
    for (const auto& c : index_cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a healthy index at 50. Both a non-numeric value and one above 100
        // count as failures and get their own error text.
        fear_greed_.set_outage(ApiOutage::None);
        fear_greed_.set_index("50", "Neutral");
        c.apply(coingecko_, fear_greed_);
        const Json r = get_crypto_news();
        // The index fallback reports 50 (Neutral) with score 0, and its data uses the key label.
        EXPECT_EQ(r["news"][2], Json({{"source", "Fear & Greed Index"},
                                      {"headline", "Fear & Greed: 50 (Neutral) [fallback]"},
                                      {"sentiment", "NEUTRAL"},
                                      {"data", {{"value", 50}, {"label", "Neutral"}, {"source", "fallback"}}},
                                      {"funding_score", 0},
                                      {"fallback", true},
                                      {"error", c.error}}));
        // The global CoinGecko item is unaffected by an index failure.
        EXPECT_FALSE(r["news"][0].contains("fallback"));
    }
}

// Outside text reaches the model: kept short.
TEST_F(Intel, TheIndexClassificationIsKeptShort) {
    // The label is "Gr" followed by 100 two-byte é characters, so it holds 102 code points in 202
    // bytes.
    std::string long_label = "Gr";
    for (int i = 0; i < 100; ++i) long_label += "\u00e9";
    fear_greed_.set_index("55", long_label);
    const Json fg = get_crypto_news()["news"][2];
    const std::string label = fg["data"]["classification"].get<std::string>();
    // The length is counted in UTF-8 characters, not bytes: 40 characters of the 102. The first
    // four bytes are "Gr" plus one whole é, so the cut does not split a character there.
    EXPECT_EQ(core::utf8_length(label), 40u);
    EXPECT_EQ(label.substr(0, 4), "Gr\u00e9");
    EXPECT_EQ(fg["headline"], "Fear & Greed: 55 (" + label + ")");
}

// At a price of 0.25 with 0 XLM and 100 EUR, the XLM share is 0%. Against a 50% target, the
// deviation is -50 points, and buying 50 EUR reaches the target.
TEST_F(Intel, RebalancingTowardsTheTargetSplit) {
    // 100 EUR, no XLM, no position: buy half, within the reserve.
    EXPECT_EQ(auto_rebalance(), Json({{"current_allocation", {{"eur_pct", 100.0}, {"xlm_pct", 0.0}}},
                                      {"target_allocation", {{"eur_pct", 50.0}, {"xlm_pct", 50.0}}},
                                      {"deviation_pct", -50.0},
                                      {"needs_rebalance", true},
                                      {"recommended_action", "BUY"},
                                      {"recommended_amount_eur", 50.0},
                                      {"portfolio",
                                       {{"eur", 100.0}, {"xlm", 0.0}, {"xlm_value_eur", 0.0}, {"total", 100.0}}}}));

    struct Case {
        const char* name;
        double eur, xlm;
        Json position;
        const char* action;
        double amount;
        double target;
    };
    // Worked cases at a price of 0.25. 320 XLM is 80 EUR of a 100 total, so 30 must be sold to
    // reach 50%. 220 XLM is 55 EUR, 5 points off target, which is inside the 10-point band. With 3
    // EUR, half would be 1.5, but keeping 2 EUR in reserve leaves 1.0 to spend.
    const Case cases[] = {
        {"XLM heavy: sell the excess", 20, 320, nullptr, "SELL", 30.0, 50},
        {"within 10 points: nothing", 45, 220, nullptr, "NONE", 0.0, 50},
        {"an active position at DCA level 2 aims at 70 %", 100, 0,
         Json{{"active", true}, {"dca_level", 2}}, "BUY", 70.0, 70},
        {"DCA level 3 is capped at 80 %", 100, 0, Json{{"active", true}, {"dca_level", 3}}, "BUY",
         80.0, 80},
        {"an active position without level counts level 1", 100, 0, Json{{"active", true}}, "BUY",
         50.0, 50},
        {"the buy keeps the 2 EUR reserve", 3, 0, nullptr, "BUY", 1.0, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        binance_.set_balance("EUR", c.eur);
        binance_.set_balance("XLM", c.xlm);
        // The toolkit's local copies of balances are dropped, so the new fake balances are read.
        toolkit_->forget_local_copies();
        // The target depends on the stored position. A null position is saved as an empty object,
        // which keeps the 50% target. An active position is treated as DCA level 1 when no level
        // is given.
        store::db::save_memory(Json{{"position", c.position.is_null() ? Json::object() : c.position}});
        const Json r = auto_rebalance();
        EXPECT_EQ(r["recommended_action"], c.action);
        EXPECT_EQ(r["recommended_amount_eur"], c.amount);
        EXPECT_EQ(r["target_allocation"]["xlm_pct"], c.target);
    }
}

// XLM held by a take-profit and stop is still the account's: the split is
// even, not "no XLM, buy half the account".
TEST_F(Intel, XlmLockedInAnOcoCountsInTheSplit) {
    binance_.set_balance("EUR", 100);
    // Free XLM is 0 and 400 is held, worth 100 EUR at 0.25. The total is then 200, the split is
    // 50/50, and no action follows.
    binance_.set_balance("XLM", 0, 400);
    const Json r = auto_rebalance();
    EXPECT_EQ(r["recommended_action"], "NONE");
    EXPECT_EQ(r["current_allocation"]["xlm_pct"], 50.0);
    EXPECT_EQ(r["portfolio"]["xlm"], 400.0);
    EXPECT_EQ(r["portfolio"]["total"], 200.0);
}

// The account read fails on every attempt.
TEST_F(Intel, AllIntelFailsWhenTheAccountCannotBeRead) {
    test::RedisServer redis;
    cache::configure(cache::CacheOptions{.url = redis.url()});
    binance_.fail_always("GET", "/api/v3/account", BinanceFault::error(500, -1000, "An unknown error occured while processing the request."));
    // all_intel throws rather than returning a partial record, and no combined record is left
    // under kAllCacheKey.
    EXPECT_THROW(all_intel(), std::exception);
    EXPECT_TRUE(cache::cache_get(kAllCacheKey).is_null());

    std::ostringstream out;
    // The command line turns the same failure into an error JSON that carries the Binance message,
    // and still exits with 0.
    EXPECT_EQ(intel_cli({"rebalance"}, out), 0);
    EXPECT_THAT(Json::parse(out.str())["error"].get<std::string>(), HasSubstr("unknown error"));

    // A price that cannot be read fails it the same way (the price read
    // beside the failed account read left copies: gone).
    binance_.clear_faults();
    binance_.fail_always("GET", "/api/v3/ticker/price", BinanceFault::server_error(502));
    toolkit_->forget_local_copies();
    // Both the toolkit copies and the cached "tick:" prices are cleared, so the price really is
    // requested again and hits the 502.
    cache::cache_invalidate_prefix("tick:");
    EXPECT_THROW(auto_rebalance(), std::exception);
}

// The account prefix becomes part of the cache key, so a "paper:" account and the default one do
// not share a record.
TEST_F(Intel, AllIntelIsOneRecordPerMinutePerAccount) {
    test::RedisServer redis;
    cache::configure(cache::CacheOptions{.url = redis.url()});
    update_options([](IntelOptions& o) { o.account_prefix = "paper:"; });
    const Json first = all_intel();
    std::vector<std::string> keys;
    for (const auto& item : first.items()) keys.push_back(item.key());
    EXPECT_THAT(keys, ::testing::ElementsAre("funding_rate", "news_sentiment", "rebalance"));
    EXPECT_EQ(first["rebalance"]["recommended_action"], "BUY");
    // Counts every request made to the three fakes after the first call, to show that the second
    // call adds none.
    const auto outside = binance_.server().requests().size() + coingecko_.server().requests().size() +
                         fear_greed_.request_count();
    // The second call returns the same record from the cache without reaching any outside service.
    EXPECT_EQ(all_intel(), first);
    EXPECT_EQ(binance_.server().requests().size() + coingecko_.server().requests().size() +
                  fear_greed_.request_count(),
              outside);
    // The record is stored under the prefixed key only, and the unprefixed key stays empty.
    EXPECT_EQ(cache::cache_get("paper:intel:all"), first);
    EXPECT_TRUE(cache::cache_get("intel:all").is_null());
}

TEST_F(Intel, ToolAndCommandLine) {
    const core::SdkTool tool = market_intel_tool();
    EXPECT_EQ(tool.name, "market_intel");
    EXPECT_EQ(tool.description, "Intelligence: funding rate, Fear&Greed, news CoinGecko");

    // Pairs of arguments and a key expected in the output. No arguments gives the combined record,
    // which contains rebalance. Each named command gives its own part.
    const std::pair<std::vector<std::string>, const char*> commands[] = {
        {{}, "rebalance"}, {{"all"}, "news_sentiment"}, {{"funding"}, "funding_score"},
        {{"news"}, "overall_sentiment"}, {{"rebalance"}, "recommended_action"}};
    for (const auto& [args, key] : commands) {
        std::ostringstream out;
        EXPECT_EQ(intel_cli(args, out), 0);
        // Output is JSON indented by two spaces.
        EXPECT_THAT(out.str(), StartsWith("{\n  \""));
        EXPECT_TRUE(Json::parse(out.str()).contains(key)) << out.str();
    }
    std::ostringstream out;
    // An unknown command prints an error JSON naming the command.
    intel_cli({"bilan"}, out);
    EXPECT_EQ(out.str(), "{\n  \"error\": \"Unknown: bilan\"\n}\n");
    // Non-ASCII stays as it is.
    std::ostringstream news;
    // The em dash in the funding signal is printed as raw UTF-8, not as an escaped sequence.
    intel_cli({"funding"}, news);
    EXPECT_THAT(news.str(), HasSubstr("NEUTRAL \u2014 Funding equilibre"));
}

}  // namespace
}  // namespace orvane::market::market_intel
