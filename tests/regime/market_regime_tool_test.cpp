// get_market_regime against FakeBinance's klines: with the tests' Redis and
// without it, through the orvane-tool program, and called by the model
// through the session (fake Anthropic server).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>

#include "agent/agent.hpp"
#include "agent/tool_server.hpp"
#include "cache/cache.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "fakes/fake_anthropic.hpp"
#include "fakes/fake_binance.hpp"
#include "market/binance_rest.hpp"
#include "market/binance_tools.hpp"
#include "market/state.hpp"
#include "regime/detector.hpp"
#include "regime/regime_fixture.hpp"
#include "regime/volatility.hpp"
#include "store/db.hpp"
#include "support/child_process.hpp"
#include "support/redis_server.hpp"
#include "support/temp_dir.hpp"

namespace orvane::regime {
namespace {

using namespace std::chrono_literals;
using orvane::test::FakeBinance;
using ::testing::HasSubstr;

// 200 closes around `level`: a seeded walk, so every indicator has something
// to read.
std::vector<double> closes_around(double level, std::uint64_t seed = 11, int n = 200) {
    // The walk starts at 100 and moves by less than 0.5 a step, so dividing by 100 and scaling by
    // `level` keeps the closes near it: with level 0.25, a walk value of 101 becomes 0.2525.
    std::vector<double> out;
    for (double w : test::random_walk(seed, n))
        out.push_back(level * w / 100.0);
    return out;
}

// The record the tool must give for these closes, built from the same rows
// FakeBinance serves.
Json expected_record(const std::vector<double>& closes, const std::string& symbol,
                     const std::string& interval) {
    // The whole record is compared, so the tool must match this helper in every field, in every
    // rounding and in the error records for short histories.
    return market_regime_record(FakeBinance::kline_rows(closes, interval, 0), symbol, interval);
}

// Keeps the order in which items() yields the keys, so comparing with a list checks the order of
// the fields and not only their presence.
std::vector<std::string> keys_of(const Json& record) {
    std::vector<std::string> out;
    for (const auto& item : record.items())
        out.push_back(item.key());
    return out;
}

// Each test gets its own temporary agent directory, its own FakeBinance and its own store. Caching
// is off unless the test turns it on.
class MarketRegimeTool : public ::testing::Test {
  protected:
    MarketRegimeTool() {
        // The settings are installed for the whole process, so any code that reads them sees the
        // temporary directory and the fake exchange's URL.
        core::Settings s;
        s.agent_dir = dir_.path();
        s.binance_api_url = binance_.base_url();
        core::install_settings(s);
        store::db::open_default_store(dir_ / "trading.db");
        // Caching is off by default. The Redis test turns it on with its own server's URL.
        cache::configure(cache::CacheOptions{.enabled = false});
        // Clears the market registry, so that no state from an earlier test reaches this one.
        market::clear_registry_for_tests();
        market::BinanceRestOptions o;
        o.base_url = binance_.base_url();
        o.api_key = FakeBinance::kApiKey;
        o.api_secret = FakeBinance::kSecret;
        // A short read timeout keeps a fake that stops answering from stalling the test for long.
        o.read_timeout = 2s;
        // Installs a toolkit that talks to the fake with its key and secret as the process-wide
        // default. The destructor removes it again.
        market::binance_tools::install_default_toolkit(
            std::make_shared<market::binance_tools::BinanceToolkit>(
                std::make_shared<market::BinanceRest>(o), market::binance_tools::ToolkitOptions{}));
    }
    // Puts the global state back to no cache, no default toolkit and no default store. The Redis
    // server of a test is already gone by the time this runs.
    ~MarketRegimeTool() override {
        cache::configure(cache::CacheOptions{.enabled = false});
        market::binance_tools::install_default_toolkit(nullptr);
        store::db::reset_default_store();
    }

    // The record inside the envelope; a failed call gives {"thrown": text}.
    static Json call(Json args) {
        // A fresh loop for each call runs the tool's coroutine to the end before the result is
        // read.
        core::EventLoop loop;
        try {
            // The record comes back as JSON text in the first content item of the envelope, so it
            // has to be parsed a second time.
            Json envelope = loop.run(get_market_regime_tool()(std::move(args)));
            return Json::parse(envelope["content"][0]["text"].get<std::string>());
        } catch (const std::exception& e) {
            // Failures from the tool and from parsing both become {"thrown": message}. Tests can
            // then check a failure as a record, without try blocks.
            return Json{{"thrown", e.what()}};
        }
    }

    // Counts the klines GETs the fake has received. This tells reads from the exchange apart from
    // cache hits.
    std::size_t kline_reads() const { return binance_.request_count("GET", "/api/v3/klines"); }

    // Members are built in the order they are declared, so the directory and the fake exist before
    // the constructor body uses them.
    orvane::test::TempDir dir_{"orvane-regime-tool"};
    FakeBinance binance_;
};

TEST_F(MarketRegimeTool, FullRecordWithTheIntervalsAnnualisationThroughRedis) {
    orvane::test::RedisServer redis;
    // Only this test turns caching on, against a Redis server that lives for this test alone.
    cache::configure(cache::CacheOptions{.url = redis.url()});
    const auto closes = closes_around(0.25);
    binance_.set_klines_from_closes("XLMEUR", "4h", closes);

    const Json r = call({{"symbol", "XLMEUR"}, {"interval", "4h"}});
    ASSERT_FALSE(r.contains("thrown")) << r.dump();
    EXPECT_EQ(keys_of(r),
              (std::vector<std::string>{
                  "symbol", "interval", "regime", "confidence", "hurst_exponent", "atr_percentile",
                  "adx", "ema_slope_pct", "realized_vol_annual", "atr_dynamic_stop_price",
                  "atr_dynamic_stop_pct", "vol_forecast_1", "last_price", "rationale"}));
    EXPECT_EQ(r, expected_record(closes, "XLMEUR", "4h"));
    // The last price keeps 8 decimals: 0.2512345678 gives 0.25123457.
    EXPECT_DOUBLE_EQ(r["last_price"].get<double>(), std::round(closes.back() * 1e8) / 1e8);
    EXPECT_EQ(r["vol_forecast_1"]["model"], "ewma");
    EXPECT_EQ(r["vol_forecast_1"]["horizon"], 1);

    // Annualised with 2190 four-hour periods a year, not 8760.
    const auto frame = frame_from_rows(FakeBinance::kline_rows(closes, "4h", 0));
    // Window 20, with 2190 periods a year. That is 8760 hours divided by 4, so one period per
    // four-hour candle.
    const double four_hourly = realized_vol(frame, VolModel::CLOSE_TO_CLOSE, 20, 2190).back();
    const double hourly = realized_vol(frame, VolModel::CLOSE_TO_CLOSE, 20, 8760).back();
    EXPECT_DOUBLE_EQ(r["realized_vol_annual"].get<double>(), std::round(four_hourly * 1e6) / 1e6);
    // sqrt(8760 / 2190) = 2, so the hourly annualisation would be twice the expected figure. The
    // gap above 1e-3 shows that the interval picked the periods.
    EXPECT_GT(std::fabs(r["realized_vol_annual"].get<double>() - hourly), 1e-3);
    const double stop = r["atr_dynamic_stop_price"].get<double>();
    EXPECT_GT(stop, 0);
    // The stop distance as a percent of the last price, with 4 decimals: a stop of 0.005 against a
    // price of 0.25 gives 2.0.
    EXPECT_DOUBLE_EQ(r["atr_dynamic_stop_pct"].get<double>(),
                     std::round(stop / r["last_price"].get<double>() * 100 * 1e4) / 1e4);

    // Read once from the exchange, then from Redis.
    EXPECT_EQ(kline_reads(), 1u);
    // The tool asks the exchange for 200 candles, the same count that closes_around serves.
    const auto request = binance_.requests("/api/v3/klines").front();
    EXPECT_THAT(request.target, HasSubstr("limit=200"));
    // The second identical call gives the same record without a new exchange read, so it was
    // served from Redis.
    EXPECT_EQ(call({{"symbol", "XLMEUR"}, {"interval", "4h"}}), r);
    EXPECT_EQ(kline_reads(), 1u);
}

// An empty argument object falls back to symbol XLMEUR and interval 1h.
TEST_F(MarketRegimeTool, WorksWithoutRedisAndDefaultsToXlmeurHourly) {
    const auto closes = closes_around(0.25, 12);
    binance_.set_klines_from_closes("XLMEUR", "1h", closes);
    const Json r = call(Json::object());
    EXPECT_EQ(r, expected_record(closes, "XLMEUR", "1h")) << r.dump();
    // A null symbol is treated like a missing one. With caching off, both calls reach the
    // exchange.
    EXPECT_EQ(call({{"symbol", nullptr}}), r);
    EXPECT_EQ(kline_reads(), 2u);  // nothing cached
}

TEST_F(MarketRegimeTool, SatoshiPricesAreReadInFull) {
    // XLMBTC moves in the eighth decimal: prices cut to four decimals would
    // read as a flat line.
    const auto closes = closes_around(0.0000029, 13);
    binance_.set_klines_from_closes("XLMBTC", "1h", closes);
    const Json r = call({{"symbol", "XLMBTC"}});
    ASSERT_FALSE(r.contains("thrown")) << r.dump();
    // A positive stop and a positive ADX show that price moves in the eighth decimal were still
    // seen.
    EXPECT_GT(r["atr_dynamic_stop_price"].get<double>(), 0);
    EXPECT_GT(r["adx"].get<double>(), 0);
    EXPECT_EQ(r, expected_record(closes, "XLMBTC", "1h"));
}

TEST_F(MarketRegimeTool, ShortHistoryGivesTheErrorRecordAndARefusedIntervalFailsTheCall) {
    binance_.set_klines_from_closes("XLMEUR", "1h", closes_around(0.25, 11, 60));
    // 60 candles is below the minimum of 100. The tool returns an error record and does not throw.
    EXPECT_EQ(call({{"interval", "1h"}}),
              Json({{"error", "Pas assez de donnees pour XLMEUR (1h) : 60 bougies (min 100)"}}));

    // An interval the exchange layer refuses makes the call itself fail, unlike a short history.
    const Json refused = call({{"interval", "7x"}});
    ASSERT_TRUE(refused.contains("thrown")) << refused.dump();
    EXPECT_THAT(refused["thrown"].get<std::string>(), HasSubstr("Invalid interval."));
}

TEST(MarketRegimeRecord, CleaningAndTheCandlesRecordForm) {
    Json rows = FakeBinance::kline_rows(closes_around(0.25), "1h", 0);
    // 110 rows left unreadable: 90 valid ones remain of 200.
    for (int i = 0; i < 110; ++i)
        rows[i][4] = "n/a";
    // 200 rows minus 110 unreadable leaves 90, below the minimum of 100.
    EXPECT_EQ(market_regime_record(rows, "XLMEUR", "1h"),
              Json({{"error", "Apres nettoyage, 90 bougies valides (min 100)"}}));
    const Json good = FakeBinance::kline_rows(closes_around(0.25), "1h", 0);
    // Rows wrapped in {"candles": ...} give the same record as the bare rows.
    EXPECT_EQ(market_regime_record(Json{{"candles", good}}, "XLMEUR", "1h"),
              market_regime_record(good, "XLMEUR", "1h"));
    // Null candles count as zero candles. The message still names the symbol and the interval.
    EXPECT_EQ(market_regime_record(Json{{"candles", nullptr}}, "X", "1d"),
              Json({{"error", "Pas assez de donnees pour X (1d) : 0 bougies (min 100)"}}));
}

// Runs the orvane-tool program as a child process, with the tool's name and its JSON arguments on
// the command line.
TEST_F(MarketRegimeTool, OrvaneToolAnswersTheRecord) {
    const auto closes = closes_around(0.25);
    binance_.set_klines_from_closes("XLMEUR", "4h", closes);
    // Only 40 daily candles, to reach the short-history path through the program.
    binance_.set_klines_from_closes("XLMUSDT", "1d", closes_around(0.27, 11, 40));
    auto run = [&](std::string args) {
        core::ProcessOptions p;
        p.argv = {orvane::test::program_path("orvane-tool").string(), "get_market_regime",
                  std::move(args)};
        // The child gets the same agent directory and the same fake exchange, a keystore
        // configuration, and Redis turned off.
        p.extra_env = {{"ORVANE_AGENT_DIR", dir_.path().string()},
                       {"BINANCE_API_URL", binance_.base_url()},
                       {"BINANCE_API_KEY", FakeBinance::kApiKey},
                       {"BINANCE_SECRET", FakeBinance::kSecret},
                       {"ORVANE_KEYSTORE_BACKEND", "libsodium"},
                       {"ORVANE_KEYSTORE_PASSPHRASE", "test-pass"},
                       {"REDIS_ENABLED", "false"}};
        p.timeout = 60s;
        return core::run_process(p);
    };
    const auto ok = run(R"({"symbol":"XLMEUR","interval":"4h"})");
    // Stdout and stderr are printed on failure, so a crash of the child can be read in the test
    // log.
    ASSERT_EQ(ok.exit_code, 0) << ok.stdout_text << ok.stderr_text;
    EXPECT_EQ(Json::parse(ok.stdout_text), expected_record(closes, "XLMEUR", "4h"));

    const auto short_history = run(R"({"symbol":"XLMUSDT","interval":"1d"})");
    // A short history is not a failure of the program: it exits with 0 and prints the error
    // record.
    ASSERT_EQ(short_history.exit_code, 0) << short_history.stderr_text;
    EXPECT_EQ(Json::parse(short_history.stdout_text)["error"],
              "Pas assez de donnees pour XLMUSDT (1d) : 40 bougies (min 100)");
}

// ---------------------------------------------------- through the session

std::map<std::string, Json> tool_results(const Json& request) {
    // Collects the tool_result blocks of a request's last message, keyed by tool_use_id. A block
    // without a type is skipped.
    std::map<std::string, Json> out;
    for (const auto& b : request["messages"].back()["content"])
        if (b.value("type", "") == "tool_result") out[b["tool_use_id"].get<std::string>()] = b;
    return out;
}

TEST_F(MarketRegimeTool, TheModelCallsItThroughTheSession) {
    orvane::test::FakeAnthropic anthropic;
    core::StopEvent stop;
    const auto closes = closes_around(0.25);
    // The last close is also set as the current price, so the price and the 4h candles agree.
    binance_.set_price("XLMEUR", closes.back());
    binance_.set_klines_from_closes("XLMEUR", "4h", closes);
    binance_.set_klines_from_closes("XLMEUR", "1h", closes_around(0.25, 12));

    // The first model reply asks for get_market_regime on 4h under the id t_regime, with no symbol
    // given.
    anthropic.push(orvane::test::AnthropicReply::tool_use(
        {orvane::test::FakeToolCall{"get_market_regime", Json{{"interval", "4h"}}, "t_regime"}},
        "Je regarde le regime."));
    // Every later reply is plain text, so the session does not call any more tools.
    anthropic.set_default(orvane::test::AnthropicReply::text("HOLD"));
    // Gives no reply of its own. It only sets the stop event once the second request, the one
    // carrying the tool result, has arrived.
    anthropic.set_responder([&](const Json&) -> std::optional<orvane::test::AnthropicReply> {
        if (anthropic.request_count() >= 2) stop.set();
        return std::nullopt;
    });

    agent::AgentConfig c;
    c.agent_dir = dir_.path();
    // Short delays keep the cycles and restarts of the session fast in the test.
    c.cycle_interval = 5ms;
    c.restart_delay = 5ms;
    c.snapshot_retry_delay = 1ms;
    c.system_prompt = "prompt de test";
    c.host_options.transport.base_url = anthropic.base_url();
    c.host_options.transport.api_key = orvane::test::FakeAnthropic::kApiKey;
    // No retries, so a failed request to the fake shows up at once instead of being sent again.
    c.host_options.transport.max_retries = 0;
    // The real tool server, so the model is offered the tool exactly as it is registered.
    c.tool_server = agent::tool_server::build_tool_server();
    {
        // The loop lives in its own scope and runs until the stop event ends the session, before
        // the requests are read.
        core::EventLoop loop;
        loop.run(agent::run_session(std::move(c), stop));
    }

    const auto requests = anthropic.requests();
    // The first request offers the tools. The second carries the tool result back to the model.
    ASSERT_GE(requests.size(), 2u);
    std::vector<std::string> names;
    for (const auto& t : requests[0]["tools"])
        names.push_back(t["name"]);
    EXPECT_THAT(names, ::testing::Contains("get_market_regime"));
    auto results = tool_results(requests[1]);
    ASSERT_EQ(results.count("t_regime"), 1u) << requests[1].dump();
    const Json& block = results["t_regime"];
    EXPECT_FALSE(block.value("is_error", false)) << block.dump();
    // The tool result's content may be a single string or a list of text parts. Both forms are
    // joined into one text.
    std::string text;
    if (block["content"].is_string())
        text = block["content"].get<std::string>();
    else
        for (const auto& part : block["content"])
            text += part.value("text", "");
    // The record the model received must equal the one for XLMEUR on 4h, the symbol the tool falls
    // back to.
    EXPECT_EQ(Json::parse(text), expected_record(closes, "XLMEUR", "4h"));
}

}  // namespace
}  // namespace orvane::regime
