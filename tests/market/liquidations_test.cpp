// The futures record against FakeBinance's futures routes: readings and
// signals, every way a sub-record degrades, the one-wait collection, the
// liq:all cache on a real Redis and without one, the tool and command line.
#include "market/liquidations.hpp"

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/cache.hpp"
#include "core/settings.hpp"
#include "fakes/fake_binance.hpp"
#include "support/redis_server.hpp"
#include "support/temp_dir.hpp"

namespace orvane::market::liquidations {
namespace {

using namespace std::chrono_literals;
using orvane::test::BinanceFault;
using orvane::test::FakeBinance;
using orvane::test::FakeLongShort;
using orvane::test::FakePremiumIndex;
using orvane::test::Fault;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sets only the per-request timeout and the overall wait; every other option keeps its default.
// The wait bounds how long the collection waits for all the sources together, as the hanging-route
// test shows with a 1.5 s wait against a 30 s timeout.
LiquidationOptions options(std::chrono::milliseconds request_timeout,
                           std::chrono::milliseconds wait) {
    LiquidationOptions o;
    o.request_timeout = request_timeout;
    o.wait = wait;
    return o;
}

class Futures : public ::testing::Test {
  protected:
    // Points the settings at a fresh agent directory and at the fake's futures URL. It then turns
    // the cache off so every call reaches the fake, sets a 2 s timeout and a 3 s wait, and loads
    // the calm market.
    Futures() {
        core::Settings s;
        s.agent_dir = dir_.path();
        s.binance_futures_url = fake_.base_url();
        core::install_settings(s);
        cache::configure(cache::CacheOptions{.enabled = false});
        set_options(options(2s, 3s));
        calm_market();
    }
    // Turns the cache off again and restores default options, so a test that switched on Redis or
    // shortened the wait does not leak into the next one.
    ~Futures() override {
        cache::configure(cache::CacheOptions{.enabled = false});
        set_options({});
    }

    // Nothing worth a signal.
    void calm_market() {
        // An open interest of 120,000,000.4 should read back as 120000000. For the account shares,
        // the last of the three entries is read (0.5514 and 0.4486 become 55.1 and 44.9, ratio
        // 1.229). It is above the earlier ones, which gives the trend "hausse_longs".
        fake_.set_open_interest(kFuturesSymbol, 120'000'000.4);
        fake_.set_long_short_accounts(
            kFuturesSymbol, {{0.52, 0.48, 1.0833}, {0.53, 0.47, 1.1277}, {0.5514, 0.4486, 1.2292}});
        fake_.set_top_trader_positions(kFuturesSymbol, {{0.55, 0.45, 1.2222}});
        // A mark of 0.27012 against an index of 0.27 gives a basis of (0.27012 − 0.27) / 0.27 ×
        // 100 = 0.0444 %. A funding rate of 0.0001 reads as 0.01 %.
        fake_.set_premium_index(kFuturesSymbol, FakePremiumIndex{.mark_price = 0.27012,
                                                                 .index_price = 0.27,
                                                                 .last_funding_rate = 0.0001});
        // Twelve points rising by 50,000 from 100,000,000. The last point, 100,550,000, is
        // compared with the first, which is +0.55 % and counts as stable.
        std::vector<double> history;
        for (int i = 0; i < 12; ++i) history.push_back(100'000'000 + 50'000.0 * i);
        fake_.set_open_interest_history(kFuturesSymbol, history);
    }

    test::TempDir dir_{"orvane-futures"};
    FakeBinance fake_;
};

TEST_F(Futures, TheRecordReadsTheFiveSourcesWithTheirRoundings) {
    const Json r = get_all_liquidation_data();
    std::vector<std::string> keys;
    for (const auto& item : r.items()) keys.push_back(item.key());
    // The key order is part of the record: the five sub-records come between symbol and signals,
    // in the order they are printed.
    EXPECT_THAT(keys, ::testing::ElementsAre("timestamp", "symbol", "open_interest", "oi_history_1h",
                                             "long_short_ratio", "top_traders", "funding",
                                             "signals", "summary"));
    EXPECT_EQ(r["symbol"], "XLMUSDT");
    EXPECT_EQ(r["open_interest"]["open_interest_xlm"], 120000000);
    EXPECT_TRUE(r["open_interest"]["timestamp"].is_number());
    EXPECT_EQ(r["oi_history_1h"],
              Json({{"oi_current", 100550000}, {"oi_1h_ago", 100000000}, {"oi_change_1h_pct", 0.55},
                    {"trend", "stable"}}));
    EXPECT_EQ(r["long_short_ratio"],
              Json({{"long_pct", 55.1}, {"short_pct", 44.9}, {"long_short_ratio", 1.229},
                    {"trend", "hausse_longs"}, {"interpretation", "Equilibre longs/shorts"}}));
    EXPECT_EQ(r["top_traders"], Json({{"top_traders_long_pct", 55.0},
                                      {"top_traders_ls_ratio", 1.222},
                                      {"signal", "neutral"}}));
    EXPECT_EQ(r["funding"], Json({{"funding_rate_pct", 0.01},
                                  {"mark_price", 0.27012},
                                  {"index_price", 0.27},
                                  {"basis_pct", 0.0444},
                                  {"interpretation", "Funding neutre"}}));
    EXPECT_EQ(r["signals"], Json::array());
    EXPECT_EQ(r["summary"], "Marché futures equilibre");

    // The requests as Binance documents them, with the browser agent.
    const auto accounts = fake_.requests("/futures/data/globalLongShortAccountRatio");
    // One request per route and per collection. The query strings pin the symbol, the 5m period
    // and each route's limit.
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].query, "symbol=XLMUSDT&period=5m&limit=5");
    EXPECT_EQ(accounts[0].header("user-agent"), "Mozilla/5.0");
    EXPECT_EQ(fake_.requests("/futures/data/topLongShortPositionRatio")[0].query,
              "symbol=XLMUSDT&period=5m&limit=3");
    EXPECT_EQ(fake_.requests("/futures/data/openInterestHist")[0].query,
              "symbol=XLMUSDT&period=5m&limit=12");
    EXPECT_EQ(fake_.requests("/fapi/v1/premiumIndex")[0].query, "symbol=XLMUSDT");
}

// A named case: a change to the calm market, then the checks on the record that results.
struct Reading {
    const char* name;
    std::function<void(FakeBinance&)> market;
    std::function<void(const Json&)> check;
};

TEST_F(Futures, ReadingsAndSignals) {
    const Reading cases[] = {
        {"70 % of accounts long: danger and the bearish signal",
         [](FakeBinance& f) {
             f.set_long_short_accounts(kFuturesSymbol, {{0.6, 0.4, 1.5}, {0.7, 0.3, 2.3333}});
         },
         [](const Json& r) {
             EXPECT_THAT(r["long_short_ratio"]["interpretation"].get<std::string>(),
                         StartsWith("DANGER"));
             EXPECT_EQ(r["long_short_ratio"]["trend"], "stable");  // one earlier entry only
             EXPECT_EQ(r["signals"], Json({"BEARISH: longs surrepresentes (risque cascade)"}));
         }},
        {"30 % long: opportunity and the bullish signal",
         [](FakeBinance& f) { f.set_long_short_accounts(kFuturesSymbol, {{0.3, 0.7, 0.4286}}); },
         [](const Json& r) {
             EXPECT_THAT(r["long_short_ratio"]["interpretation"].get<std::string>(),
                         StartsWith("OPPORTUNITY"));
             EXPECT_EQ(r["signals"], Json({"BULLISH: shorts surrepresentes (risque squeeze)"}));
         }},
        {"funding 0.0006: high funding, the extreme signal shows 0.06",
         [](FakeBinance& f) {
             // 0.0006 × 100 gives 0.06 %. Equal mark and index prices give a basis of exactly 0.
             f.set_premium_index(kFuturesSymbol, {.mark_price = 0.27, .index_price = 0.27,
                                                  .last_funding_rate = 0.0006});
         },
         [](const Json& r) {
             EXPECT_EQ(r["funding"]["funding_rate_pct"], 0.06);
             EXPECT_EQ(r["funding"]["basis_pct"], 0.0);
             EXPECT_THAT(r["funding"]["interpretation"].get<std::string>(),
                         StartsWith("Funding eleve"));
             EXPECT_EQ(r["signals"], Json({"Funding extreme 0.06%: signal contra"}));
         }},
        {"negative funding",
         [](FakeBinance& f) {
             // (0.2698 − 0.27) / 0.27 × 100 = −0.0741 %. Funding of −0.02 % changes the
             // interpretation but adds no signal.
             f.set_premium_index(kFuturesSymbol, {.mark_price = 0.2698, .index_price = 0.27,
                                                  .last_funding_rate = -0.0002});
         },
         [](const Json& r) {
             EXPECT_EQ(r["funding"]["basis_pct"], -0.0741);
             EXPECT_THAT(r["funding"]["interpretation"].get<std::string>(),
                         StartsWith("Funding negatif"));
             EXPECT_EQ(r["signals"], Json::array());
         }},
        {"one open-interest point: unavailable, no OI signal",
         [](FakeBinance& f) { f.set_open_interest_history(kFuturesSymbol, {100}); },
         [](const Json& r) {
             EXPECT_EQ(r["oi_history_1h"], Json({{"error", "unavailable"}}));
             EXPECT_EQ(r["summary"], "Marché futures equilibre");
         }},
        {"open interest up 6.5 % and top traders long: both in order",
         [](FakeBinance& f) {
             // 1065 against 1000 is +6.5 %, so only the first and last points set the change. The
             // open-interest signal is listed before the top-trader one, and the summary joins the
             // signals with " | ".
             f.set_open_interest_history(kFuturesSymbol, {1000, 1020, 1065});
             f.set_top_trader_positions(kFuturesSymbol, {{0.62, 0.38, 1.6316}});
         },
         [](const Json& r) {
             EXPECT_EQ(r["oi_history_1h"]["trend"], "increasing");
             EXPECT_EQ(r["signals"], Json({"OI +6.5% en 1h: montee de pression",
                                           "Top traders positionnés long"}));
             EXPECT_EQ(r["summary"],
                       "OI +6.5% en 1h: montee de pression | Top traders positionnés long");
         }},
        {"open interest down 7.25 % and top traders short",
         [](FakeBinance& f) {
             // 1855 against 2000 is −7.25 %, which is a decreasing trend. Top traders at 40 % long
             // count as positioned short.
             f.set_open_interest_history(kFuturesSymbol, {2000, 1855});
             f.set_top_trader_positions(kFuturesSymbol, {{0.4, 0.6, 0.6667}});
         },
         [](const Json& r) {
             EXPECT_EQ(r["oi_history_1h"]["trend"], "decreasing");
             EXPECT_EQ(r["signals"], Json({"OI -7.25% en 1h: denoument de positions",
                                           "Top traders positionnés short"}));
         }},
    };
    // Each case starts again from the calm market so the previous case's changes do not carry
    // over. No case sets a fault, so none are cleared.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calm_market();
        c.market(fake_);
        c.check(get_all_liquidation_data());
    }
}

// One way to break one route: the route, the action that breaks it, the sub-record that should
// report it, and the error map expected there.
struct Breakage {
    const char* name;
    const char* path;
    std::function<void(FakeBinance&)> break_it;
    const char* record;
    Json expected;
};

// A sub-record that cannot be had or read says which, and costs nothing else.
TEST_F(Futures, EachSourceDegradesOnItsOwn) {
    // Builds a case action that makes every GET on the given route fail with the given fault.
    const auto fault = [](const char* path, BinanceFault f) {
        return [path, f](FakeBinance& b) { b.fail_always("GET", path, f); };
    };
    // Failures of HTTP, rate limit or connection read as "unavailable". Bodies that arrive but do
    // not have the expected fields, shape or numbers read as "parse_error". An empty list is
    // treated as unavailable.
    const Breakage cases[] = {
        {"a 500", "/fapi/v1/openInterest",
         fault("/fapi/v1/openInterest", BinanceFault::error(500, -1000, "An unknown error occured")),
         "open_interest", Json({{"error", "unavailable"}})},
        {"rate limited", "/fapi/v1/premiumIndex",
         fault("/fapi/v1/premiumIndex", BinanceFault::rate_limited()), "funding",
         Json({{"error", "unavailable"}})},
        {"a connection closed", "/futures/data/topLongShortPositionRatio",
         fault("/futures/data/topLongShortPositionRatio",
               BinanceFault::transport(Fault::CloseWithoutAnswer)),
         "top_traders", Json({{"error", "unavailable"}})},
        {"malformed JSON", "/futures/data/globalLongShortAccountRatio",
         fault("/futures/data/globalLongShortAccountRatio",
               BinanceFault::garbled(R"([{"symbol":"XLMUSDT","longShortRatio":"1.2)")),
         "long_short_ratio", Json({{"error", "parse_error"}})},
        {"a number that is not one", "/fapi/v1/openInterest",
         fault("/fapi/v1/openInterest",
               BinanceFault::garbled(R"({"openInterest":"12x4","symbol":"XLMUSDT","time":1})")),
         "open_interest", Json({{"error", "parse_error"}})},
        {"a field missing", "/fapi/v1/premiumIndex",
         fault("/fapi/v1/premiumIndex",
               BinanceFault::garbled(R"({"symbol":"XLMUSDT","markPrice":"0.27","indexPrice":"0.27"})")),
         "funding", Json({{"error", "parse_error"}})},
        {"an object where a list belongs", "/futures/data/openInterestHist",
         fault("/futures/data/openInterestHist", BinanceFault::garbled(R"({"code":0})")),
         "oi_history_1h", Json({{"error", "parse_error"}})},
        {"an empty list", "/futures/data/globalLongShortAccountRatio",
         [](FakeBinance& b) { b.set_long_short_accounts(kFuturesSymbol, {}); }, "long_short_ratio",
         Json({{"error", "unavailable"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // fail_always stays in force until cleared, so each round clears the faults and reloads
        // the calm market before breaking its own route.
        fake_.clear_faults();
        calm_market();
        c.break_it(fake_);
        const Json r = get_all_liquidation_data();
        EXPECT_EQ(r[c.record], c.expected);
        // The other four sub-records must carry no error. With the summary still calm, a broken
        // source adds no signal either.
        for (const char* other : {"open_interest", "oi_history_1h", "long_short_ratio",
                                  "top_traders", "funding"})
            if (std::string(other) != c.record) {
                EXPECT_FALSE(r[other].contains("error")) << other;
            }
        EXPECT_EQ(r["summary"], "Marché futures equilibre");
    }
}

// Missing shares read as even, a missing ratio as 1: the answer is still usable.
TEST_F(Futures, MissingSharesReadAsEven) {
    // An entry with neither shares nor ratio is still valid JSON of the right shape, so the answer
    // falls back to even shares instead of an error.
    fake_.fail_always("GET", "/futures/data/globalLongShortAccountRatio",
                      BinanceFault::garbled(R"([{"symbol":"XLMUSDT","timestamp":1}])"));
    EXPECT_EQ(get_long_short_ratio(),
              Json({{"long_pct", 50.0}, {"short_pct", 50.0}, {"long_short_ratio", 1.0},
                    {"trend", "stable"}, {"interpretation", "Equilibre longs/shorts"}}));
}

// A route that never answers costs its own part only, and only the wait.
TEST_F(Futures, AHangingRouteGivesATimelyRecordWithThatPartUnavailable) {
    // The premium-index route hangs, each request may take 30 s, but the collection waits only 1.5
    // s.
    set_options(options(30s, 1500ms));
    fake_.fail_always("GET", "/fapi/v1/premiumIndex", BinanceFault::transport(Fault::Hang));
    const auto start = std::chrono::steady_clock::now();
    const Json r = get_all_liquidation_data();
    // Far below the request's own 30 s: the collection did not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // Only the hanging part is marked unavailable. The sources that answered keep their values.
    EXPECT_EQ(r["funding"], Json({{"error", "unavailable"}}));
    EXPECT_EQ(r["open_interest"]["open_interest_xlm"], 120000000);
    EXPECT_EQ(r["long_short_ratio"]["long_pct"], 55.1);
}

TEST_F(Futures, OneRecordPerMinuteOnRedisAndEveryCallWithout) {
    {
        // The Redis server lives only inside this block, so the second half of the test runs
        // without it.
        test::RedisServer redis;
        // On a real Redis, the first call sends one request to each of the five routes. The second
        // call sends none and returns the same record, which is the value stored under liq:all.
        cache::configure(cache::CacheOptions{.url = redis.url()});
        const Json first = get_all_liquidation_data();
        const auto requests = fake_.server().requests().size();
        EXPECT_EQ(requests, 5u);
        EXPECT_EQ(get_all_liquidation_data(), first);
        EXPECT_EQ(fake_.server().requests().size(), requests);
        EXPECT_EQ(cache::cache_get("liq:all"), first);
        // The cache is switched off before the server goes away at the end of the block.
        cache::configure(cache::CacheOptions{.enabled = false});
    }
    // The request log is cleared, then the cache points at a Redis that cannot be reached. Both
    // calls go to the fake, five requests each, so the total is 10 and an unreachable cache does
    // not stop the record.
    fake_.clear_log();
    cache::configure(cache::CacheOptions{.url = test::RedisServer::unreachable_url()});
    get_all_liquidation_data();
    get_all_liquidation_data();
    EXPECT_EQ(fake_.server().requests().size(), 10u);
}

TEST_F(Futures, ToolAndCommandLine) {
    // The tool takes no arguments: its input schema has no properties.
    const core::SdkTool tool = get_liquidations_tool();
    EXPECT_EQ(tool.name, "get_liquidations");
    EXPECT_EQ(tool.description,
              "Donnees futures XLM/USDT: open interest, ratio long/short, funding, signaux "
              "liquidations");
    EXPECT_TRUE(tool.input_schema["properties"].empty());

    std::ostringstream out;
    // The command line prints the same record and exits 0.
    EXPECT_EQ(liquidations_cli(out), 0);
    // Indented by 2, non-ASCII kept.
    EXPECT_THAT(out.str(), StartsWith("{\n  \"timestamp\": "));
    EXPECT_THAT(out.str(), HasSubstr("\"summary\": \"Marché futures equilibre\""));
    EXPECT_EQ(Json::parse(out.str())["symbol"], "XLMUSDT");
}

// read_number gives no value for a missing or null field. It gives a number for a JSON number or
// for text that reads entirely as one, such as "1e-4". It throws BadField for unreadable text,
// empty text, "nan", a boolean, or an answer that is not an object. need_number also throws when
// the field is absent.
TEST(FuturesNumbers, TextNumbersAreReadStrictly) {
    const Json answer = {{"a", "0.25"}, {"b", 3}, {"c", "1e-4"}, {"d", "abc"}, {"e", ""},
                         {"f", true}, {"g", nullptr}, {"h", "nan"}};
    EXPECT_EQ(read_number(answer, "a"), 0.25);
    EXPECT_EQ(read_number(answer, "b"), 3.0);
    EXPECT_EQ(read_number(answer, "c"), 0.0001);
    EXPECT_EQ(read_number(answer, "g"), std::nullopt);
    EXPECT_EQ(read_number(answer, "absent"), std::nullopt);
    for (const char* bad : {"d", "e", "f", "h"}) EXPECT_THROW(read_number(answer, bad), BadField) << bad;
    EXPECT_THROW(need_number(answer, "absent"), BadField);
    EXPECT_THROW(read_number(Json::array(), "a"), BadField);
}

}  // namespace
}  // namespace orvane::market::liquidations
