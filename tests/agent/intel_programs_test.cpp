// The intelligence and analysis tools as the programs run them, against the
// fakes of every outside service: orvane-tool market_intel, get_liquidations
// and full_analysis, orvane-liquidations, orvane-intel, and the full cycle
// carrying real intel and analysis blocks. Also: what start-up wires.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/startup.hpp"
#include "analysis/advanced_analysis.hpp"
#include "analysis/run_cycle.hpp"
#include "cache/cache.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "fakes/fake_binance.hpp"
#include "fakes/fake_coingecko.hpp"
#include "fakes/fake_fear_greed.hpp"
#include "market/liquidations.hpp"
#include "market/market_intel.hpp"
#include "support/child_process.hpp"
#include "support/redis_server.hpp"
#include "support/temp_dir.hpp"

namespace orvane::agent {
namespace {

using namespace std::chrono_literals;
using core::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class IntelPrograms : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* sym : {"XLMEUR", "XLMUSDT", "XLMUSDC"}) {
            std::vector<double> closes;
            for (int i = 0; i < 60; ++i) closes.push_back(0.25 + 0.0004 * (i % 7));
            binance_.set_klines_from_closes(sym, "1h", closes);
            binance_.set_klines_from_closes(sym, "4h", closes);
            binance_.set_trades(sym, {{0.25, 2400, false}, {0.25, 2400, false}});
            binance_.set_depth(sym, {{0.2499, 1000}}, {{0.2501, 1000}});
        }
        binance_.set_price("XLMEUR", 0.25);
        binance_.set_balance("EUR", 100);
        const auto futures = market::liquidations::kFuturesSymbol;
        binance_.set_open_interest(futures, 90'000'000);
        binance_.set_long_short_accounts(futures, {{0.7, 0.3, 2.3333}});
        binance_.set_top_trader_positions(futures, {{0.5, 0.5, 1.0}});
        binance_.set_premium_index(futures, {.mark_price = 0.27, .index_price = 0.27,
                                             .last_funding_rate = 0.0001});
        binance_.set_open_interest_history(futures, {1000, 1001});
        binance_.set_funding_history(futures, {0.0001, 0.0001});
        fear_greed_.set_index("80", "Extreme Greed");
    }

    core::ProcessResult run(const std::string& program, std::vector<std::string> args,
                            std::map<std::string, std::string> env = {}) {
        core::ProcessOptions p;
        p.argv = {test::program_path(program).string()};
        for (auto& a : args) p.argv.push_back(std::move(a));
        p.extra_env = {{"ORVANE_AGENT_DIR", dir_.path().string()},
                       {"BINANCE_API_URL", binance_.base_url()},
                       {"BINANCE_FUTURES_URL", binance_.base_url()},
                       {"COINGECKO_URL", coingecko_.base_url()},
                       {"FEAR_GREED_URL", fear_greed_.base_url()},
                       {"BINANCE_API_KEY", test::FakeBinance::kApiKey},
                       {"BINANCE_SECRET", test::FakeBinance::kSecret},
                       {"ORVANE_KEYSTORE_BACKEND", "libsodium"},
                       {"ORVANE_KEYSTORE_PASSPHRASE", "test-pass"},
                       {"REDIS_ENABLED", "false"}};
        for (auto& [k, v] : env) p.extra_env[k] = v;
        p.timeout = 90s;
        return core::run_process(p);
    }

    Json tool(const std::string& name, std::map<std::string, std::string> env = {}) {
        const auto r = run("orvane-tool", {name, "{}"}, std::move(env));
        EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
        return Json::parse(r.stdout_text);
    }

    test::TempDir dir_{"orvane-intel-programs"};
    test::FakeBinance binance_;
    test::FakeCoinGecko coingecko_;
    test::FakeFearGreed fear_greed_;
};

TEST_F(IntelPrograms, TheThreeToolsFromOrvaneTool) {
    const Json intel = tool("market_intel");
    EXPECT_EQ(intel["news_sentiment"]["news"][2]["sentiment"], "STRONG_BUY \u2014 Extreme Greed");
    EXPECT_EQ(intel["news_sentiment"]["overall_sentiment"], "BULLISH");
    EXPECT_EQ(intel["funding_rate"]["open_interest_xlm"], 90000000);
    EXPECT_EQ(intel["rebalance"]["recommended_action"], "BUY");

    const Json futures = tool("get_liquidations");
    EXPECT_EQ(futures["signals"], Json({"BEARISH: longs surrepresentes (risque cascade)"}));

    const Json analysis = tool("full_analysis");
    EXPECT_EQ(analysis["symbol"], "XLMEUR");
    EXPECT_EQ(analysis["whale_detection"]["confidence_boost"], 3);
    EXPECT_EQ(analysis["risk_check"]["risk_metrics"]["capital_total"], 100.0);
    EXPECT_EQ(analysis["summary"]["risk_ok"], true);
}

// A paper agent's analysis values the paper ledger, never the live account.
TEST_F(IntelPrograms, APaperAgentValuesItsPaperAccount) {
    binance_.set_balance("EUR", 5000);
    const Json analysis = tool("full_analysis", {{"ORVANE_TRADE_MODE", "paper"}});
    EXPECT_EQ(analysis["risk_check"]["risk_metrics"]["capital_total"], 100.0);
    const Json intel = tool("market_intel", {{"ORVANE_TRADE_MODE", "paper"}});
    EXPECT_EQ(intel["rebalance"]["portfolio"]["eur"], 100.0);
    EXPECT_EQ(binance_.request_count("GET", "/api/v3/account"), 0u);
}

TEST_F(IntelPrograms, TheTwoCommandLines) {
    const auto futures = run("orvane-liquidations", {});
    ASSERT_EQ(futures.exit_code, 0) << futures.stderr_text;
    EXPECT_THAT(futures.stdout_text, StartsWith("{\n  \"timestamp\": "));
    EXPECT_THAT(futures.stdout_text, HasSubstr("\"interpretation\": \"DANGER: trop de longs \u2014"));

    const auto news = run("orvane-intel", {"news"});
    ASSERT_EQ(news.exit_code, 0) << news.stderr_text;
    EXPECT_EQ(Json::parse(news.stdout_text)["market_signal"], "BUY");

    const auto all = run("orvane-intel", {});
    EXPECT_TRUE(Json::parse(all.stdout_text).contains("rebalance")) << all.stdout_text;

    const auto unknown = run("orvane-intel", {"bilan"});
    EXPECT_EQ(unknown.stdout_text, "{\n  \"error\": \"Unknown: bilan\"\n}\n");
}

TEST_F(IntelPrograms, TheFullCycleCarriesRealIntelAndAnalysis) {
    test::RedisServer redis;
    const std::map<std::string, std::string> env{{"REDIS_ENABLED", "true"},
                                                 {"REDIS_URL", redis.url()}};

    // Three Binance pairs: one analysis per pair, one intel block.
    const Json multi = tool("run_full_cycle", env);
    for (const char* key : {"binance:XLMEUR", "binance:XLMUSDT", "binance:XLMUSDC"}) {
        SCOPED_TRACE(key);
        const Json& pair = multi["pairs"][key];
        EXPECT_EQ(pair["analysis"]["symbol"], pair["symbol"]);
        EXPECT_EQ(pair["analysis"]["whale_detection"]["confidence_boost"], 3);
        // The scoring read Fear & Greed 80 from the intel block.
        EXPECT_EQ(pair["scoring"]["scores"]["fear_greed"]["score"], 7);
    }
    EXPECT_EQ(multi["intel"]["news_sentiment"]["news"][2]["data"]["value"], 80);

    // One pair: the mono-pair layout, and the futures record left warm.
    const Json mono = tool("run_full_cycle", {{"REDIS_ENABLED", "true"},
                                              {"REDIS_URL", redis.url()},
                                              {"ORVANE_ACTIVE_PAIRS", "binance:XLMEUR"}});
    EXPECT_EQ(mono["analysis"]["symbol"], "XLMEUR");
    EXPECT_EQ(mono["intel"]["funding_rate"]["signal"], "NEUTRAL \u2014 Funding equilibre");
    EXPECT_EQ(mono["scoring"]["scores"]["fear_greed"]["score"], 7);
    cache::configure(cache::CacheOptions{.url = redis.url()});
    EXPECT_EQ(cache::cache_get("liq:all")["symbol"], "XLMUSDT");
    cache::configure(cache::CacheOptions{.enabled = false});
}

TEST(Wiring, StartUpPlugsTheSourcesAndTheAccountOfTheMode) {
    wire_modules(exchanges::TradeMode::Paper);
    const auto sources = analysis::run_cycle::current_sources();
    EXPECT_TRUE(sources.full_analysis);
    EXPECT_TRUE(sources.all_intel);
    EXPECT_TRUE(sources.prewarm_liquidations);
    EXPECT_TRUE(analysis::advanced_analysis::current_options().balances);
    EXPECT_EQ(analysis::advanced_analysis::current_options().account_prefix, "paper:");
    EXPECT_EQ(market::market_intel::current_options().account_prefix, "paper:");

    wire_modules(exchanges::TradeMode::Live);
    EXPECT_FALSE(analysis::advanced_analysis::current_options().balances);
    EXPECT_EQ(market::market_intel::current_options().account_prefix, "");
}

}  // namespace
}  // namespace orvane::agent
