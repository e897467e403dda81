// The projection history and its comparisons with reality: one entry per
// projection, horizons counted from the first save, prices fetched outside
// the store transaction and merged into a fresh read, a broken history never
// written back, a bounded number of look-ups per run.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/numbers.hpp"
#include "analysis_fixture.hpp"
#include "core/numbers.hpp"

namespace orvane::analysis::test {
namespace {

using namespace projection_tracker;

// One horizon of a projection as the helpers build it. Its label becomes the key under
// "timeframes", and the direction string is stored as given, not derived from the two prices.
struct Horizon {
    const char* label;
    double current;
    double projected;
    const char* direction;
};

// Builds a projection document whose change_pct comes from the two prices, rounded to four places:
// 0.25 to 0.251 gives 0.001 / 0.25 × 100 = 0.4. The candle sits under "projected_candle" here,
// while the stored history entry keeps it as "candle".
Json projection(const std::string& made_at, const std::vector<Horizon>& horizons) {
    Json tfs = Json::object();
    for (const auto& h : horizons)
        tfs[h.label] = Json{{"current_price", h.current},
                            {"projected_price", h.projected},
                            {"change_pct",
                             core::py_round((h.projected - h.current) / h.current * 100, 4)},
                            {"direction", h.direction},
                            {"confidence", 5.0},
                            {"projected_candle", {{"open", h.current}, {"close", h.projected}}}};
    // history_entry drops alignment and fully_aligned, as the key-order check in the first test
    // shows. A document without source or global_direction gets "unknown" and "?" instead.
    return Json{{"timestamp", made_at},
                {"source", "stat_ensemble_v1"},
                {"timeframes", tfs},
                {"global_direction", "UP"},
                {"alignment", "1/1 timeframes alignes"},
                {"fully_aligned", true}};
}

// Four horizons from the same 0.25 price, one of them DOWN so the stored directions differ. Twenty
// minutes after a save, only "+15 min" has reached its target.
const std::vector<Horizon> kAll = {{"+15 min", 0.25, 0.2505, "UP"},
                                   {"+1 heure", 0.25, 0.251, "UP"},
                                   {"+4 heures", 0.25, 0.249, "DOWN"},
                                   {"+1 jour", 0.25, 0.26, "UP"}};

// Fixture for the tracker tests. clock_, binance_, local() and dir_ come from AnalysisTest, and
// every local time is read in the zone passed to the constructor.
class TrackerTest : public AnalysisTest {
  protected:
    // The zone is forwarded so ParisTrackerTest can reuse every helper, with local times read as
    // Paris wall time.
    explicit TrackerTest(const char* zone = "UTC") : AnalysisTest(zone) {}

    // Only the "projections" array; accuracy_stats is stored beside it in the same document.
    Json history() { return store::db::load_projections_history()["projections"]; }
    void at(const std::string& iso) { clock_.set_wall_time(local(iso)); }
    // 15-minute XLMEUR candles from `first` (local), one per close.
    void quarter_candles(const std::string& first, const std::vector<double>& closes) {
        // Rows open at `first` and step 15 minutes, one per close. From 11:00 with five closes,
        // the candles open at 11:00, 11:15, 11:30, 11:45 and 12:00.
        binance_.set_klines("XLMEUR", "15m",
                            FakeBinance::kline_rows(closes, "15m", core::epoch_ms(local(first))));
    }
    // History entries saved every `minutes` from `first`.
    void seed(const std::string& first, int count, int minutes = 1) {
        // Entries are built with history_entry and stored in one write, bypassing save_projection,
        // so its one-entry-per-minute merge never applies. saved_at and projection_timestamp are
        // both t.
        Json doc = Json{{"projections", Json::array()}};
        for (int i = 0; i < count; ++i) {
            const auto t = local(first) + std::chrono::minutes(i * minutes);
            doc["projections"].push_back(
                history_entry(projection(core::iso_local_py(t), kAll), core::iso_local_py(t)));
        }
        // Replaces whatever history was stored before.
        store::db::save_projections_history(doc);
    }
    // Counts the kline requests the fake exchange has received. The concurrent test also polls it
    // to know that a comparison has started its look-up.
    std::size_t lookups() const { return binance_.request_count("GET", "/api/v3/klines"); }
};

TEST_F(TrackerTest, TwoSavesInOneMinuteLeaveOneEntry) {
    at("2026-03-03T12:00:05");
    EXPECT_EQ(save_projection(projection("2026-03-03T12:00:00", kAll)),
              (Json{{"status", "saved"}, {"total_projections", 1}}));
    // The second save falls in the same minute, so it replaces the entry's projection instead of
    // appending one, and the reply carries the current wall time.
    at("2026-03-03T12:00:40");
    EXPECT_EQ(save_projection(projection("2026-03-03T12:00:39", kAll)),
              (Json{{"status", "updated"}, {"timestamp", "2026-03-03T12:00:40"}}));
    ASSERT_EQ(history().size(), 1u);
    EXPECT_EQ(history()[0]["projection_timestamp"], "2026-03-03T12:00:39");
    // A new minute, so the save appends and the count becomes 2.
    at("2026-03-03T12:01:10");
    EXPECT_EQ(save_projection(projection("2026-03-03T12:01:09", kAll))["total_projections"], 2);

    const Json e = history()[1];
    // Key order is part of the stored record: alignment and fully_aligned from projection() do not
    // survive.
    std::vector<std::string> keys;
    for (const auto& item : e.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"saved_at", "projection_timestamp", "source",
                                              "global_direction", "timeframes"}));
    // The stored fields come in a different order than projection() wrote them, projected_candle
    // is renamed "candle", and confidence dumps as 5.0.
    EXPECT_EQ(e["timeframes"]["+1 heure"].dump(),
              R"({"projected_price":0.251,"current_price":0.25,"direction":"UP",)"
              R"("confidence":5.0,"change_pct":0.4,)"
              R"("candle":{"open":0.25,"close":0.251}})");

    // A projection without any timeframe is refused and nothing is stored.
    EXPECT_EQ(save_projection(Json{{"timeframes", Json::object()}}),
              (Json{{"status", "no_projection"}}));
    // Without an argument the cache is read; with none stored the status is no_cache. Once one is
    // stored, the same call saves it.
    EXPECT_EQ(save_projection(), (Json{{"status", "no_cache"}}));
    store::db::save_projections_cache(projection("2026-03-03T12:05:00", kAll));
    at("2026-03-03T12:06:00");
    EXPECT_EQ(save_projection()["status"], "saved");
    // history_entry fills defaults for a projection that lacks source and global_direction.
    const Json bare = history_entry(Json{{"timeframes", Json::object()}}, "t");
    EXPECT_EQ(bare["source"], "unknown");
    EXPECT_EQ(bare["global_direction"], "?");
}

// The cycle reuses a projection for 15 minutes and saves it every minute.
TEST_F(TrackerTest, AReusedProjectionIsStoredOnceAgainstItsFirstSave) {
    const Json p = projection("2026-03-03T12:00:00", kAll);
    for (int minute = 0; minute < 15; ++minute) {
        // Builds 12:00:30 through 12:14:30, zero-padding the minutes below ten.
        at("2026-03-03T12:" + std::string(minute < 10 ? "0" : "") + std::to_string(minute) +
           ":30");
        // The same document every minute. Each save after the first reports the first save's time,
        // 12:00:30, so the horizons keep counting from it.
        const Json r = save_projection(p);
        if (minute == 0) {
            EXPECT_EQ(r["status"], "saved");
        } else {
            EXPECT_EQ(r, (Json{{"status", "updated"}, {"timestamp", "2026-03-03T12:00:30"}}))
                << minute;
        }
    }
    ASSERT_EQ(history().size(), 1u);
    EXPECT_EQ(history()[0]["saved_at"], "2026-03-03T12:00:30");
    at("2026-03-03T12:15:30");
    // A new projection timestamp makes a new entry, even though the prices are identical.
    EXPECT_EQ(save_projection(projection("2026-03-03T12:15:01", kAll))["status"], "saved");
    EXPECT_EQ(history().size(), 2u);
}

TEST_F(TrackerTest, ATwentyMinuteOldProjectionIsComparedForFifteenMinutesOnly) {
    at("2026-03-03T11:40:00");
    // Saved at 11:40:00 from a projection made at 11:39:58. Horizons count from the save, so the
    // +15 min target is 11:55.
    save_projection(projection("2026-03-03T11:39:58", kAll));
    // Candles open from 11:00 through 12:00. At 12:00 the later targets (12:40, 15:40 and the next
    // day) are still ahead.
    quarter_candles("2026-03-03T11:00:00", {0.249, 0.25, 0.251, 0.252, 0.2512});
    at("2026-03-03T12:00:00");

    const Json r = compare_projections_with_reality();
    EXPECT_EQ(r["status"], "ok");
    EXPECT_EQ(r["total_compared"], 1);
    // Worked numbers: the actual change is (0.2512 − 0.25) / 0.25 × 100 = 0.48 against 0.2
    // projected, so error_pct is 0.28 and both directions are UP.
    ASSERT_EQ(r["recent_comparisons"].size(), 1u);
    const Json& c = r["recent_comparisons"][0];
    // The candle opening at 12:00 is nearest the 11:55 target.
    EXPECT_EQ(c.dump(),
              R"({"projection_time":"2026-03-03T11:40:00","target_time":"2026-03-03T11:55:00",)"
              R"("timeframe":"+15 min","current_price_at_projection":0.25,)"
              R"("projected_price":0.2505,"actual_price":0.2512,"projected_change_pct":0.2,)"
              R"("actual_change_pct":0.48,"error_pct":0.28,"direction_projected":"UP",)"
              R"("direction_actual":"UP","direction_correct":true,"source":"stat_ensemble_v1"})");
    // One look-up for the one due horizon. Its window runs 15 minutes either side of the 11:55
    // target, 11:40 to 12:10, and limit=3 asks for the three quarter candles in it.
    const auto requests = binance_.requests("/api/v3/klines");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].target.find("startTime=" +
                                      std::to_string(core::epoch_ms(local("2026-03-03T11:40:00")))),
              std::string::npos);
    EXPECT_NE(requests[0].target.find("endTime=" +
                                      std::to_string(core::epoch_ms(local("2026-03-03T12:10:00")))),
              std::string::npos);
    EXPECT_NE(requests[0].target.find("limit=3"), std::string::npos);

    // The comparison is written back into the stored entry, on the due horizon only.
    const Json stored = history()[0]["timeframes"];
    EXPECT_EQ(stored["+15 min"]["actual_price"], 0.2512);
    EXPECT_EQ(stored["+15 min"]["actual_direction"], "UP");
    for (const char* waiting : {"+1 heure", "+4 heures", "+1 jour"})
        EXPECT_FALSE(stored[waiting].contains("comparison")) << waiting;
    // The accuracy summary reads the stored comparison.
    EXPECT_EQ(get_accuracy_summary()["+15 min"]["samples"], 1);

    // Compared once: a later run reuses the stored comparison.
    at("2026-03-03T12:45:00");
    // By 12:45 the "+1 heure" target, 12:40, has passed too; the candles now run up to 12:30.
    quarter_candles("2026-03-03T11:00:00", {0.249, 0.25, 0.251, 0.252, 0.2512, 0.25, 0.2495});
    const Json later = compare_projections_with_reality();
    // Two horizons are compared but only one more request is made. The "+15 min" result comes from
    // the history, the "+1 heure" one from the new look-up.
    EXPECT_EQ(later["total_compared"], 2);
    EXPECT_EQ(binance_.requests("/api/v3/klines").size(), 2u);
    EXPECT_EQ(later["recent_comparisons"][0]["actual_price"], 0.2512);
}

TEST_F(TrackerTest, DirectionBandAndMedianOfTheErrors) {
    // Each case is one entry with a single "+15 min" horizon projected from 1.0. The direction
    // given to projection() follows only the sign, while the comparison classifies both changes
    // against a flat band whose edge, by cases one and four, lies above 0.04 % and below 0.06 %.
    struct Case {
        double projected;
        double actual;
        bool correct;
        const char* actual_direction;
    };
    // Changes in percent from 1.0.
    const std::vector<Case> cases = {
        {1.0003, 0.9998, true, "FLAT"},  // +0.03 vs -0.02: both within the band
        {1.002, 1.001, true, "UP"},
        {1.002, 0.999, false, "DOWN"},
        {0.9996, 1.0006, false, "UP"},  // -0.04 vs +0.06
        {0.997, 0.995, true, "DOWN"},
        {1.001, 1.005, true, "UP"},
    };
    Json doc = Json{{"projections", Json::array()}};
    std::vector<double> closes;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Entries are 15 minutes apart from 08:00, so entry i targets 08:15 + 15·i. Candle i,
        // counted from 08:15, opens exactly on that target.
        const auto saved = local("2026-03-03T08:00:00") + std::chrono::minutes(15 * i);
        // The projection timestamp "x" plays no part in timing, since horizons count from
        // saved_at.
        doc["projections"].push_back(history_entry(
            projection("x", {{"+15 min", 1.0, cases[i].projected,
                              cases[i].projected > 1 ? "UP" : "DOWN"}}),
            core::iso_local_py(saved)));
        closes.push_back(cases[i].actual);  // the candle opening at the target
    }
    store::db::save_projections_history(doc);
    quarter_candles("2026-03-03T08:15:00", closes);

    const Json r = compare_projections_with_reality();
    ASSERT_EQ(r["total_compared"], 6);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Json& c = r["recent_comparisons"][i];
        EXPECT_EQ(c["direction_correct"], cases[i].correct) << i;
        EXPECT_EQ(c["direction_actual"], cases[i].actual_direction) << i;
    }
    // Errors 0.05, 0.1, 0.3, 0.1, 0.2, 0.4: the median is the element at
    // count div 2 of the sorted errors, 0.2 (not the mean of the middle two).
    const Json& a = r["accuracy_stats"]["+15 min"];
    // The average is (0.05 + 0.1 + 0.3 + 0.1 + 0.2 + 0.4) / 6 = 1.15 / 6 ≈ 0.1917, and four of six
    // directions right gives 66.7.
    EXPECT_EQ(a.dump(), R"({"samples":6,"avg_error_pct":0.1917,"direction_accuracy_pct":66.7,)"
                        R"("median_error_pct":0.2,"max_error_pct":0.4,)"
                        R"("sources":{"stat_ensemble_v1":6}})");
    // The same stats are also stored in the history document.
    EXPECT_EQ(store::db::load_projections_history()["accuracy_stats"]["+15 min"], a);
}

TEST_F(TrackerTest, NoHistoryIsNoProjections) {
    // An empty store gives this fixed reply.
    EXPECT_EQ(compare_projections_with_reality(),
              (Json{{"status", "no_projections"}, {"comparisons", Json::array()}}));
}

// A save made while a comparison waits for prices is kept.
TEST_F(TrackerTest, ConcurrentSaveAndCompareLoseNothing) {
    at("2026-03-03T11:40:00");
    // Saved at 11:40, so at 12:00 only the "+15 min" horizon is due and exactly one look-up is
    // made.
    save_projection(projection("2026-03-03T11:40:00", kAll));
    quarter_candles("2026-03-03T11:00:00", {0.25, 0.25, 0.25, 0.25, 0.251});
    at("2026-03-03T12:00:00");
    // The delay keeps the comparison inside its look-up long enough for the save below to run
    // during it.
    binance_.set_latency("GET", "/api/v3/klines", 300ms);

    Json result;
    // result is captured by reference; the join below happens before it is read.
    std::thread comparing([&] { result = compare_projections_with_reality(); });
    while (lookups() == 0) std::this_thread::yield();
    // The save must complete while the look-up is pending, without waiting for the comparison.
    EXPECT_EQ(save_projection(projection("2026-03-03T12:00:00", kAll))["status"], "saved");
    comparing.join();

    EXPECT_EQ(result["total_compared"], 1);
    const Json h = history();
    // Both entries are present because the comparison merges its result into a fresh read. Writing
    // back the single-entry copy it started from would drop the 12:00 save.
    ASSERT_EQ(h.size(), 2u);
    EXPECT_TRUE(h[0]["timeframes"]["+15 min"].contains("comparison"));
    EXPECT_EQ(h[1]["saved_at"], "2026-03-03T12:00:00");
}

TEST_F(TrackerTest, AFailedHistoryLoadIsNeverWrittenBack) {
    // Three entries one minute apart.
    seed("2026-03-03T09:00:00", 3);
    // A second connection to the store's own file, used to hide the table the history load needs.
    SQLite::Database raw((dir_ / "trading.db").string(), SQLite::OPEN_READWRITE);
    raw.exec("ALTER TABLE projections_accuracy RENAME TO accuracy_away");
    // Readers get the empty default...
    EXPECT_TRUE(history().empty());
    // ...which no writer may store over the three entries.
    at("2026-03-03T12:00:00");
    // The save throws rather than storing a one-entry history over the three entries.
    EXPECT_ANY_THROW(save_projection(projection("2026-03-03T12:00:00", kAll)));
    // The comparison finds nothing to compare and writes nothing.
    EXPECT_EQ(compare_projections_with_reality()["status"], "no_projections");
    raw.exec("ALTER TABLE accuracy_away RENAME TO projections_accuracy");
    // With the table back, all three entries are intact, and the next save appends a fourth.
    EXPECT_EQ(history().size(), 3u);
    EXPECT_EQ(save_projection(projection("2026-03-03T12:00:00", kAll))["total_projections"], 4);
}

TEST_F(TrackerTest, OfflineARunStopsAtItsFirstFailedLookUp) {
    // Seven minutes apart no two horizons share a target time (one look-up
    // serves every horizon due at the same time).
    seed("2026-03-01T00:00:00", 500, 7);  // 2,000 horizons, all passed
    // Four days after the first entry, every horizon is due: the last entry, 3,493 minutes in, has
    // its "+1 jour" target at 4,933 minutes. The horizon lengths differ by 45, 180, 225, 1,200,
    // 1,380 or 1,425 minutes, and none of these is a multiple of 7.
    at("2026-03-05T00:00:00");
    // Every kline request is closed without an answer.
    binance_.fail_always("GET", "/api/v3/klines",
                         BinanceFault::transport(orvane::test::Fault::CloseWithoutAnswer));
    const Json r = compare_projections_with_reality();
    EXPECT_EQ(r["status"], "ok");
    EXPECT_EQ(r["total_compared"], 0);
    // The first failure ends the run: one request, nothing compared, and the 500 entries left as
    // they were.
    EXPECT_EQ(lookups(), 1u);
    EXPECT_EQ(history().size(), 500u);

    // Back online: twenty look-ups a run, oldest first; the rest wait.
    binance_.clear_faults();
    std::vector<double> closes(400, 0.25);
    // 400 quarter candles from 23:45 on the eve of the first entry cover 100 hours.
    quarter_candles("2026-02-28T23:45:00", closes);
    // Twenty look-ups, twenty new comparisons.
    EXPECT_EQ(compare_projections_with_reality()["total_compared"], 20);
    EXPECT_EQ(lookups(), 21u);
    // The twenty stored comparisons count again, plus twenty new ones, at a cost of twenty more
    // requests.
    EXPECT_EQ(compare_projections_with_reality()["total_compared"], 40);
    EXPECT_EQ(lookups(), 41u);

    // An answer without a candle skips only its horizon.
    binance_.set_klines("XLMEUR", "15m", Json::array());
    // Each of the next twenty look-ups returns no candle. Those horizons are skipped, but the run
    // still makes all twenty requests and the total stays at 40.
    EXPECT_EQ(compare_projections_with_reality()["total_compared"], 40);
    EXPECT_EQ(lookups(), 61u);
}

TEST_F(TrackerTest, ActualPriceIsTheNearestQuarterCandle) {
    // Candles open at 10:00, 10:15, 10:30 and 10:45.
    quarter_candles("2026-03-03T10:00:00", {0.20, 0.21, 0.22, 0.23});
    // 10:20 is 5 minutes from the 10:15 open and 10 minutes from 10:30, so the 10:15 candle is
    // chosen.
    const Json a = get_actual_price(local("2026-03-03T10:20:00"));
    EXPECT_EQ(a["close"], 0.21);
    EXPECT_EQ(a["timestamp"], "2026-03-03T10:15:00");
    for (const char* key : {"close", "high", "low", "open", "volume", "timestamp"})
        EXPECT_TRUE(a.contains(key)) << key;
    // No candle is found for 18:00, so the result is null rather than an exception.
    EXPECT_TRUE(get_actual_price(local("2026-03-03T18:00:00")).is_null());
    // A network failure also yields null.
    network_down();
    EXPECT_TRUE(get_actual_price(local("2026-03-03T10:20:00")).is_null());
}

TEST_F(TrackerTest, ToolComparesForTheModel) {
    const auto tool = projection_accuracy_tool();
    EXPECT_EQ(tool.name, "get_projection_accuracy");
    EXPECT_EQ(tool.description.rfind("Compare les projections de prix passees", 0), 0u);
    core::EventLoop loop;
    // Run on an event loop with empty arguments. The reply is an envelope whose first content item
    // holds the result as JSON text.
    const Json envelope = loop.run(tool(Json::object()));
    EXPECT_EQ(Json::parse(envelope["content"][0]["text"].get<std::string>())["status"],
              "no_projections");
}

class ParisTrackerTest : public TrackerTest {
  protected:
    // The same fixture, with local times read as Paris wall time.
    ParisTrackerTest() : TrackerTest("Europe/Paris") {}
};

// Clocks go forward at 02:00 on 29 March 2026 in Paris: an hour after
// 01:50 is 03:50 on the wall.
TEST_F(ParisTrackerTest, HorizonsAreAddedInEpochTime) {
    at("2026-03-29T01:50:00");
    save_projection(projection("2026-03-29T01:50:00", kAll));
    // Ten candles 15 minutes apart in epoch time, from 01:00.
    quarter_candles("2026-03-29T01:00:00", std::vector<double>(10, 0.25));
    at("2026-03-29T04:00:00");
    const Json r = compare_projections_with_reality();
    // At 04:00 two horizons have passed. "+15 min" added in epoch time lands at 03:05 on the wall
    // clock, since 02:05 does not exist that night, and "+1 heure" lands at 03:50.
    ASSERT_EQ(r["total_compared"], 2);
    EXPECT_EQ(r["recent_comparisons"][0]["target_time"], "2026-03-29T03:05:00");
    EXPECT_EQ(r["recent_comparisons"][1]["target_time"], "2026-03-29T03:50:00");
}

}  // namespace
}  // namespace orvane::analysis::test
