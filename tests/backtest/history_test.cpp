// The hourly history behind walk_forward_v2, against FakeBinance: how many
// candles are asked for, the CSV cache and its freshness, the fallbacks
// (an old cache, then invented prices that the tool refuses to report), the
// tool's parameter checks, and orvane-tool showing progress on stderr while
// stdout stays the result.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "backtest/walk_forward.hpp"
#include "core/clock.hpp"
#include "core/logging.hpp"
#include "core/process.hpp"
#include "core/progress.hpp"
#include "core/runtime.hpp"
#include "core/time.hpp"
#include "core/settings.hpp"
#include "fakes/fake_binance.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace orvane::backtest {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using test::BinanceFault;
using test::FakeBinance;

// Tests load_binance_history, which asks Binance for klines through the configured base URL,
// caches them as CSV under the agent directory, and falls back first on a stale cache and then on
// a seeded synthetic series, reporting which in HistoryLoad::source. The fixture installs settings
// pointing at a FakeBinance that serves 1200 hourly candles, drives time through a ManualClock,
// captures logs, and collects progress lines under a mutex. The walk_forward_v2 tool builds on
// that loader: its parameters are checked before any request, and it refuses to report on
// synthetic prices. The last test runs orvane-tool as a process to show the result alone on stdout
// and progress on stderr.
std::vector<double> wave(int n) {
    std::vector<double> out;
    // A slow sine around 0.12 with a tiny upward drift; every close stays positive.
    for (int i = 0; i < n; ++i) out.push_back(0.12 + 0.01 * std::sin(i / 20.0) + 0.00001 * i);
    return out;
}

class HistoryTest : public ::testing::Test {
  protected:
    HistoryTest() {
        core::Settings s;
        s.agent_dir = dir_.path();
        s.binance_api_url = binance_.base_url();
        // The settings are installed globally, so the loader and the tool read this agent
        // directory and this Binance URL without being passed them.
        core::install_settings(s);
        binance_.set_klines_from_closes("XLMEUR", "1h", wave(1200));
        // Progress may be echoed from another thread, hence the lock; the destructor removes the
        // echo so no later test writes into a destroyed fixture.
        core::set_progress_echo([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            progress_.emplace_back(line);
        });
    }
    ~HistoryTest() override { core::set_progress_echo(nullptr); }

    std::filesystem::path cache_dir() const { return dir_ / "cache" / "backtest_data"; }
    // The cache name is built from symbol, interval and months, so a load with other arguments
    // uses another file.
    std::filesystem::path cache_file() const { return cache_dir() / "XLMEUR_1h_6m.csv"; }
    // Passing cache=false gives no cache directory, so the load neither reads nor writes a file.
    HistoryLoad load(long long months = 6, std::string interval = "1h", bool cache = true) {
        HistoryOptions o;
        o.clock = &clock_;
        return load_binance_history("XLMEUR", interval, months,
                                    cache ? std::optional(cache_dir()) : std::nullopt, o);
    }
    std::size_t klines_requests() const { return binance_.request_count("GET", "/api/v3/klines"); }
    // Freshness is judged by the file's modification time, so moving it back ages the cache
    // without touching the contents.
    void age_cache(std::chrono::hours by) {
        std::filesystem::last_write_time(cache_file(),
                                         std::filesystem::last_write_time(cache_file()) - by);
    }
    void binance_down() {
        // Every klines request from then on fails with a 502 until clear_faults.
        binance_.fail_always("GET", "/api/v3/klines", BinanceFault::server_error(502));
    }
    Json call_tool(Json args = Json::object()) {
        core::EventLoop loop;
        const Json envelope = loop.run(walk_forward_v2_tool()(std::move(args)));
        return Json::parse(envelope["content"][0]["text"].get<std::string>());
    }
    bool progress_has(const std::string& needle) {
        std::lock_guard lock(mutex_);
        for (const auto& l : progress_)
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }

    test::TempDir dir_{"orvane-history"};
    FakeBinance binance_;
    core::ManualClock clock_{std::chrono::system_clock::now()};
    core::LogCapture logs_;
    std::mutex mutex_;
    std::vector<std::string> progress_;
};

TEST_F(HistoryTest, DownloadsThenServesTheCacheForAnHour) {
    const HistoryLoad first = load();
    EXPECT_EQ(first.source, HistorySource::Binance);
    // The fake holds 1200 candles, but one request with limit 1000 returns only 1000.
    ASSERT_EQ(first.bars.size(), 1000u);
    const auto requests = binance_.requests("/api/v3/klines");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].params.at("symbol"), "XLMEUR");
    EXPECT_EQ(requests[0].params.at("interval"), "1h");
    EXPECT_EQ(requests[0].params.at("limit"), "1000");
    EXPECT_FALSE(requests[0].headers.contains("x-mbx-apikey"));  // public candles, no key
    EXPECT_TRUE(std::filesystem::exists(cache_file()));
    EXPECT_TRUE(logs_.contains("Cache sauvegarde: " + cache_file().string()));
    EXPECT_TRUE(progress_has("Historique XLMEUR 1h: debut (6 mois)"));
    EXPECT_TRUE(progress_has("source binance, 1000 bougies"));

    // Within the hour: the cache, exactly as downloaded, and no request.
    const HistoryLoad again = load();
    EXPECT_EQ(again.source, HistorySource::Cache);
    EXPECT_EQ(klines_requests(), 1u);
    // The cached copy must give back the downloaded bars unchanged, timestamps and volumes
    // included.
    EXPECT_EQ(again.bars.index, first.bars.index);
    EXPECT_EQ(again.bars.close, first.bars.close);
    EXPECT_EQ(again.bars.volume, first.bars.volume);
    EXPECT_TRUE(logs_.contains("Chargement depuis cache: " + cache_file().string()));

    // An hour old: downloaded again.
    age_cache(2h);
    EXPECT_EQ(load().source, HistorySource::Binance);
    EXPECT_EQ(klines_requests(), 2u);
}

TEST_F(HistoryTest, CandlesAskedForPerIntervalAndMonths) {
    struct Case {
        std::string interval;
        long long months;
        std::string sent_interval, limit;
    };
    // The limit is months times candles per month, capped at 1000: one month of hours is 720, six
    // months of hours (4320) cap at 1000, six months of days give 180, and the huge month count
    // still caps without overflowing.
    const std::vector<Case> cases = {
        {"1h", 1, "1h", "720"},  {"1h", 6, "1h", "1000"}, {"4h", 6, "4h", "1000"},
        {"1d", 6, "1d", "180"},  {"1w", 6, "1w", "25"},   {"1m", 1, "1m", "1000"},
        {"2h", 6, "1h", "1000"},  // unknown intervals ask for hours
        {"1h", 2147483647, "1h", "1000"},
    };
    for (const auto& c : cases) {
        binance_.clear_log();
        load(c.months, c.interval, /*cache=*/false);
        const auto requests = binance_.requests("/api/v3/klines");
        ASSERT_EQ(requests.size(), 1u) << c.interval;
        EXPECT_EQ(requests[0].params.at("interval"), c.sent_interval) << c.interval;
        EXPECT_EQ(requests[0].params.at("limit"), c.limit) << c.interval << " " << c.months;
    }
    // A month count of zero or below is rejected before any request.
    EXPECT_THROW(load(0), std::invalid_argument);
    EXPECT_THROW(load(-3), std::invalid_argument);
}

TEST_F(HistoryTest, FallsBackOnAnOldCacheThenOnPricesItSaysAreInvented) {
    const HistoryLoad real = load();
    age_cache(72h);
    binance_down();
    const HistoryLoad stale = load();
    EXPECT_EQ(stale.source, HistorySource::StaleCache);
    EXPECT_EQ(stale.bars.close, real.bars.close);
    // The stale load keeps the Binance error, here the 502, in HistoryLoad::error.
    EXPECT_THAT(stale.error, HasSubstr("502"));
    EXPECT_TRUE(logs_.contains("Erreur chargement Binance: "));
    EXPECT_TRUE(logs_.contains("Fallback sur cache perime: " + cache_file().string()));

    std::filesystem::remove(cache_file());
    const HistoryLoad invented = load();
    EXPECT_EQ(invented.source, HistorySource::Synthetic);
    EXPECT_EQ(history_source_name(invented.source), "synthetique");
    ASSERT_EQ(invented.bars.size(), 4320u);  // min(6 x 720, 4380)
    // Synthetic bars are hourly and end one hour before the clock's current time.
    EXPECT_EQ(invented.bars.index.back(), core::epoch_ms(clock_.now()) - 3'600'000);
    EXPECT_EQ(invented.bars.index[1] - invented.bars.index[0], 3'600'000);
    EXPECT_EQ(invented.bars.close.front(), 0.12);
    for (std::size_t i = 0; i < invented.bars.size(); ++i) {
        ASSERT_GT(invented.bars.close[i], 0);
        ASSERT_GE(invented.bars.high[i], invented.bars.close[i]);
        ASSERT_LE(invented.bars.low[i], invented.bars.close[i]);
    }
    EXPECT_EQ(load().bars.close, invented.bars.close);  // seeded: the same series
    EXPECT_EQ(load(1).bars.size(), 720u);
    EXPECT_FALSE(std::filesystem::exists(cache_file()));  // invented prices are never cached
}

// Every damaged form must be treated as no cache: with Binance up it is downloaded again, and with
// Binance down it goes to invented prices, never to a stale cache of fewer bars.
TEST_F(HistoryTest, ACacheThatDoesNotReadWholeIsAbsentNeverAShortHistory) {
    const std::string header = "timestamp,open,high,low,close,volume\n";
    const std::string row1 = "2026-01-01 00:00:00+00:00,0.1,0.11,0.09,0.105,1000.0\n";
    const std::string row2 = "2026-01-01 01:00:00+00:00,0.105,0.11,0.1,0.1,900.0\n";
    const std::vector<std::pair<std::string, std::string>> damaged = {
        {"cut in a row", header + row1 + "2026-01-01 01:00:00+00:00,0.105,0.1"},
        {"header only", header},
        {"empty", ""},
        {"no header", row1 + row2},
        {"not a number", header + row1 + "2026-01-01 01:00:00+00:00,0.105,abc,0.1,0.1,900\n"},
        {"not a time", header + "hier,0.1,0.11,0.09,0.105,1000.0\n"},
        {"time going back", header + row2 + row1},
        {"not finite", header + "2026-01-01 00:00:00+00:00,nan,0.11,0.09,0.105,1000.0\n"},
    };
    std::filesystem::create_directories(cache_dir());
    for (const auto& [name, text] : damaged) {
        EXPECT_FALSE(history_from_csv(text).has_value()) << name;
        std::ofstream(cache_file(), std::ios::binary) << text;
        // The previous pass left Binance failing; clearing the faults lets this load download.
        binance_.clear_faults();
        const auto before = klines_requests();
        EXPECT_EQ(load().source, HistorySource::Binance) << name;
        EXPECT_EQ(klines_requests(), before + 1) << name;

        // The download at the line above replaced the damaged file, so it is written again before
        // the offline check.
        std::ofstream(cache_file(), std::ios::binary) << text;
        age_cache(72h);
        binance_down();
        EXPECT_EQ(load().source, HistorySource::Synthetic) << name;
    }

    // What is written reads back exactly, and zones are read as UTC.
    PriceHistory h;
    // Values such as 0.1 + 0.2 and the subnormal 5e-324 show that the CSV keeps every bit of each
    // double; the second timestamp carries 500 ms.
    h.push_back(1'767'225'600'000, 0.1 + 0.2, 1e-7, 123456.789, 0.30000000000000004, 5e-324);
    h.push_back(1'767'229'200'500, 1.0 / 3, 2.0 / 3, 0.1, 0.2, 0);
    const auto back = history_from_csv(history_to_csv(h));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->index, h.index);
    EXPECT_EQ(back->open, h.open);
    EXPECT_EQ(back->high, h.high);
    EXPECT_EQ(back->low, h.low);
    EXPECT_EQ(back->close, h.close);
    EXPECT_EQ(back->volume, h.volume);
    // 02:00 at +02:00 is 00:00 UTC, a time without a zone is taken as UTC, and Z is UTC, giving
    // three stamps one hour apart.
    const auto zoned = history_from_csv(header + "2026-01-01T02:00:00+02:00,1,1,1,1,1\n" +
                                        "2026-01-01 01:00:00,1,1,1,1,1\n" +
                                        "2026-01-01T02:00:00Z,1,1,1,1,1\n");
    ASSERT_TRUE(zoned.has_value());
    EXPECT_EQ(zoned->index, (std::vector<std::int64_t>{1'767'225'600'000, 1'767'229'200'000,
                                                       1'767'232'800'000}));
}

TEST_F(HistoryTest, NamesThatAreNotPlainGetNoCacheFile) {
    HistoryOptions o;
    // A fetch that always throws forces the fallback, with no request to the fake at all.
    o.fetch = [](const std::string&, const std::string&, int) -> Json {
        throw std::runtime_error("hors ligne");
    };
    const HistoryLoad h = load_binance_history("../../evil", "1h", 6, cache_dir(), o);
    // A symbol with path parts gets no cache file name at all, so nothing can be written outside
    // the cache directory.
    EXPECT_TRUE(h.cache_file.empty());
    EXPECT_EQ(h.source, HistorySource::Synthetic);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "evil_1h_6m.csv"));
}

TEST_F(HistoryTest, ToolRefusesBadParametersNamingThemAndTheirRange) {
    const std::vector<std::pair<Json, std::vector<std::string>>> cases = {
        {Json{{"n_splits", 0}}, {"n_splits", "3 a 20", "recu 0"}},
        {Json{{"n_splits", -1}}, {"n_splits", "3 a 20"}},
        {Json{{"n_splits", 2.5}}, {"n_splits", "recu 2.5"}},
        {Json{{"n_splits", 99999999999LL}}, {"n_splits"}},
        {Json{{"n_splits", "10"}}, {"n_splits"}},
        {Json{{"months_back", -3}}, {"months_back", "1 a 12", "recu -3"}},
        {Json{{"months_back", 1e300}}, {"months_back"}},
        {Json{{"months_back", 18446744073709551615ULL}}, {"months_back"}},
        {Json{{"train_pct", 1}}, {"train_pct", "0.4 a 0.9", "entre 0 et 1"}},
        {Json{{"train_pct", 0}}, {"train_pct"}},
        {Json{{"train_pct", -0.5}}, {"train_pct"}},
        {Json{{"train_pct", true}}, {"train_pct"}},
    };
    for (const auto& [args, words] : cases) {
        // A refused parameter yields an object holding only "error", naming the parameter, its
        // allowed range and, where shown, the value received.
        const Json r = call_tool(args);
        ASSERT_TRUE(r.contains("error")) << args.dump() << r.dump();
        EXPECT_EQ(r.size(), 1u);
        for (const auto& w : words) EXPECT_THAT(r["error"].get<std::string>(), HasSubstr(w)) << args.dump();
    }
    // No candle was requested, so every check runs before history is loaded.
    EXPECT_EQ(klines_requests(), 0u);  // checked before anything is loaded
    // Whole numbers written as floats are whole numbers.
    EXPECT_EQ(walk_forward_tool_params(Json{{"n_splits", 4.0}}).n_splits, 4);
}

TEST_F(HistoryTest, ToolReportsOnRealCandlesAndShowsProgressOutsideTheResult) {
    const Json report = call_tool();
    ASSERT_FALSE(report.contains("error")) << report.dump();
    EXPECT_EQ(report["n_splits"], 10);
    // With 1000 candles cut into 10 windows of 100, the report gives a train size of 59 and a test
    // size of 39.
    EXPECT_EQ(report["train_size"], 59);
    EXPECT_EQ(report["test_size"], 39);
    EXPECT_EQ(report["windows"].size(), 10u);
    EXPECT_TRUE(std::filesystem::exists(cache_file()));
    EXPECT_TRUE(progress_has("Walk-forward: debut (1000 bougies, 10 fenetres de 100)"));
    EXPECT_TRUE(progress_has("Walk-forward: fenetre 3/10 train "));
    EXPECT_TRUE(progress_has("Walk-forward: termine en "));
    // Progress lines go to the echo only and never into the report.
    EXPECT_THAT(report.dump(), Not(HasSubstr("fenetre")));

    EXPECT_EQ(call_tool(Json{{"n_splits", 3}, {"train_pct", 0.5}})["n_splits"], 3);
    EXPECT_EQ(klines_requests(), 1u);  // the second call read the cache

    // Binance down: an old cache still serves; without one, an error rather
    // than a report on invented prices.
    age_cache(72h);
    binance_down();
    // Binance is down but the 72-hour-old cache still serves, so the tool reports as usual.
    EXPECT_EQ(call_tool()["n_splits"], 10);
    std::filesystem::remove(cache_file());
    const Json refused = call_tool();
    // Without a cache the loader falls to invented prices, and the tool answers with an error
    // naming them and the Binance 502 instead of a report.
    EXPECT_THAT(refused.value("error", ""), HasSubstr("prix inventes"));
    EXPECT_THAT(refused.value("error", ""), HasSubstr("502"));
}

TEST_F(HistoryTest, OrvaneToolPrintsTheReportOnStdoutAndProgressOnStderr) {
    auto run = [&](const std::string& params) {
        core::ProcessOptions p;
        // The tool runs as its own process with this agent directory, so it shares the fixture's
        // cache and FakeBinance.
        p.argv = {test::program_path("orvane-tool").string(), "walk_forward_v2", params};
        p.extra_env = {{"ORVANE_AGENT_DIR", dir_.path().string()},
                       {"ORVANE_TRADE_MODE", "paper"},
                       {"BINANCE_API_URL", binance_.base_url()},
                       {"ORVANE_KEYSTORE_BACKEND", "libsodium"},
                       {"ORVANE_KEYSTORE_PASSPHRASE", "test-pass"},
                       {"REDIS_ENABLED", "false"}};
        p.timeout = 60s;
        return core::run_process(p);
    };
    for (const char* bad : {R"({"n_splits":0})", R"({"months_back":-3})"}) {
        const auto r = run(bad);
        // A bad parameter still exits with status 0; the refusal is an error object printed on
        // stdout.
        ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
        EXPECT_THAT(Json::parse(r.stdout_text).value("error", ""), HasSubstr("invalide")) << bad;
    }
    EXPECT_EQ(klines_requests(), 0u);

    const auto ok = run("{}");
    ASSERT_EQ(ok.exit_code, 0) << ok.stderr_text;
    const Json report = Json::parse(ok.stdout_text);  // nothing else on stdout
    EXPECT_EQ(report["n_splits"], 10);
    EXPECT_THAT(ok.stderr_text, HasSubstr("Historique XLMEUR 1h: debut (6 mois)"));
    EXPECT_THAT(ok.stderr_text, HasSubstr("Walk-forward: fenetre 10/10 "));
    EXPECT_EQ(klines_requests(), 1u);
    EXPECT_TRUE(std::filesystem::exists(cache_file()));

    const auto again = run(R"({"n_splits": 5})");
    ASSERT_EQ(again.exit_code, 0) << again.stderr_text;
    EXPECT_EQ(Json::parse(again.stdout_text)["n_splits"], 5);
    EXPECT_EQ(klines_requests(), 1u);  // within the hour: no klines request
}

}  // namespace
}  // namespace orvane::backtest
