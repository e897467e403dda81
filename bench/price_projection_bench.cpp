// The projection path with three years of history: the long-history file's
// first parse, the four projections once it is in memory (goal: 50 ms), the
// cycle's save and comparison over a full 500-entry history, and the
// momentum text (goal: 1 ms for its formatting).
//
// Runs without network: every interval of the history file is current, so
// no candle is asked of the exchange.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "analysis/momentum_analyzer.hpp"
#include "analysis/price_history.hpp"
#include "analysis/price_projection.hpp"
#include "analysis/projection_tracker.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/numbers.hpp"
#include "core/settings.hpp"
#include "core/time.hpp"
#include "store/db.hpp"

using namespace orvane;
using core::Json;

namespace {

namespace fs = std::filesystem;

// Times the projection path over a synthetic three-year price history that is written once to a
// private directory. The benchmarks cover the raw parse of that file, a projection run after the
// file changes, repeated runs with the history in memory, a save-and-compare over a 500-entry
// projection history, and the momentum text and bounce computations on in-memory candles. Every
// file-based benchmark shares one Setup, created on the first setup() call. Setup installs the
// settings, opens the store, writes the file and points both the projection and tracker modules at
// a ManualClock, so every run sees the same now. kYearsMs is three 365-day years in milliseconds,
// 94,608,000,000.
constexpr std::int64_t kYearsMs = 3LL * 365 * 86'400'000;

struct Setup {
    fs::path dir;
    // The clock starts at a fixed instant and moves only when a benchmark advances it, so the
    // file's newest candle stays current for every run.
    core::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1772539200))};

    // TZ is set and tzset called before anything formats a time, which fixes the process's local
    // zone for the local timestamps made later.
    Setup() {
        ::setenv("TZ", "Europe/Paris", 1);
        ::tzset();
        // The process id in the directory name keeps two simultaneous runs from sharing or
        // deleting each other's files.
        dir = fs::temp_directory_path() / ("orvane-proj-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        core::Settings s;
        s.agent_dir = dir;
        core::install_settings(s);
        store::db::open_default_store(dir / "trading.db");
        write_history();
        // Both modules keep a pointer to clock. The clock is a member of the static Setup, so it
        // lives until program exit.
        analysis::price_projection::set_options({.clock = &clock});
        analysis::projection_tracker::set_options({.clock = &clock});
    }
    ~Setup() {
        store::db::reset_default_store();
        // The error_code overload of remove_all reports failure instead of throwing, which matters
        // inside a destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Three years of each interval, a slow wave with noise, ending now.
    void write_history() {
        const std::int64_t now = core::epoch_ms(clock.now());
        std::string text = "{\"symbol\": \"XLMEUR\", \"intervals\": {";
        bool first_interval = true;
        for (const auto interval : analysis::price_history::kIntervals) {
            const std::int64_t step = analysis::price_history::interval_ms(interval);
            // n is the number of whole steps in three years; for a 900,000 ms step that gives
            // 105,120 candles.
            const std::int64_t n = kYearsMs / step;
            // start is chosen so that the last candle, start + (n - 1) * step, equals now rounded
            // down to a multiple of step, which makes the newest candle the one holding now.
            const std::int64_t start = (now / step - n + 1) * step;
            text += first_interval ? "" : ", ";
            first_interval = false;
            text += "\"" + std::string(interval) + "\": {\"candles\": [";
            double close = 0.25;
            for (std::int64_t i = 0; i < n; ++i) {
                const double open = close;
                // The closes combine a slow sine with a period of about 3,142 candles and a fast
                // ripple. Every close stays between 0.14 and 0.36, so high and low, which sit 0.2%
                // outside open and close, stay positive.
                close = 0.25 + 0.1 * std::sin(i / 500.0) + 0.01 * std::sin(i * 1.7);
                const double high = std::max(open, close) * 1.002;
                const double low = std::min(open, close) * 0.998;
                text += i ? ", " : "";
                // The JSON is built by hand as text, with py_repr formatting each price; volume is
                // the same 1234.5 for every candle.
                text += "{\"ts\": " + std::to_string(start + i * step) +
                        ", \"open\": " + core::py_repr(open) + ", \"high\": " +
                        core::py_repr(high) + ", \"low\": " + core::py_repr(low) +
                        ", \"close\": " + core::py_repr(close) + ", \"volume\": 1234.5}";
            }
            text += "]}";
        }
        text += "}}";
        // The file is written only here, in the constructor, under the name the price_history
        // module defines.
        std::ofstream(dir / analysis::price_history::kFileName) << text;
    }
};

Setup& setup() {
    // The function-local static builds Setup on first use, whichever benchmark runs first, and
    // destroys it at exit, which removes the directory.
    static Setup s;
    return s;
}

void BM_HistoryFirstParse(benchmark::State& state) {
    const auto path = setup().dir / analysis::price_history::kFileName;
    std::ifstream in(path);
    // The file is read into memory before the loop, so only parse_history is timed and not the
    // disk read.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t candles = 0;
    for (auto _ : state) {
        auto h = analysis::price_history::parse_history(text);
        // The 15m candle count from the last iteration, or 0 if parsing returned nothing, feeds
        // the candles_15m counter.
        candles = h ? h->candles("15m").size() : 0;
        benchmark::DoNotOptimize(h);
    }
    state.counters["candles_15m"] = static_cast<double>(candles);
    state.counters["file_mb"] = static_cast<double>(text.size()) / 1e6;
}
// The run is fixed at three iterations, since each one parses the whole multi-year file.
BENCHMARK(BM_HistoryFirstParse)->Unit(benchmark::kMillisecond)->Iterations(3);

// The first projection after a new file: parse plus the long-history
// statistics of the four intervals.
void BM_ProjectionsAfterANewFile(benchmark::State& state) {
    const auto path = setup().dir / analysis::price_history::kFileName;
    for (auto _ : state) {
        // The touch runs with timing paused, so each timed section holds only run_all_projections.
        state.PauseTiming();
        // A new version of the file: touched one second later.
        fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(1));
        state.ResumeTiming();
        benchmark::DoNotOptimize(analysis::price_projection::run_all_projections());
    }
}
BENCHMARK(BM_ProjectionsAfterANewFile)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RunAllProjections(benchmark::State& state) {
    setup();
    // The untimed first call absorbs the file parse, which leaves the loop to measure runs on data
    // already in memory.
    Json p = analysis::price_projection::run_all_projections();  // parse once
    for (auto _ : state) {
        p = analysis::price_projection::run_all_projections();
        benchmark::DoNotOptimize(p);
    }
    // The number of timeframes in the last result is reported as a counter beside the time.
    state.counters["timeframes"] = static_cast<double>(p["timeframes"].size());
}
BENCHMARK(BM_RunAllProjections)->Unit(benchmark::kMillisecond);

// One cycle's persistence: a new projection saved and the comparison run,
// over a history of 500 entries already compared.
void BM_SaveAndCompare500(benchmark::State& state) {
    auto& s = setup();
    const Json p = analysis::price_projection::run_all_projections();
    Json doc = Json{{"projections", Json::array()}};
    for (int i = 0; i < 500; ++i) {
        // Entry i is dated 15 * (600 - i) minutes before now. That is 9,000 minutes for i = 0 down
        // to 1,515 minutes for i = 499, so the entries sit 15 minutes apart with the oldest first.
        const auto t = s.clock.now() - std::chrono::minutes(15 * (600 - i));
        Json e = analysis::projection_tracker::history_entry(p, core::iso_local_py(t));
        // Each timeframe gets an actual price, an actual direction and a comparison record, which
        // is the shape an entry has once it has been compared.
        for (auto& [label, tf] : e["timeframes"].items()) {
            tf["actual_price"] = 0.25;
            tf["actual_direction"] = "UP";
            tf["comparison"] = Json{{"projection_time", e["saved_at"]},
                                    {"timeframe", label},
                                    {"error_pct", 0.1 * (i % 7)},
                                    {"direction_correct", i % 3 != 0},
                                    {"source", "stat_ensemble_v1"}};
        }
        doc["projections"].push_back(std::move(e));
    }
    // The 500 entries are stored before timing begins, so the first timed save meets a full
    // history.
    store::db::save_projections_history(doc);
    int n = 0;
    for (auto _ : state) {
        // The clock advances one minute per iteration, so each saved projection carries a later
        // time than the one before it.
        s.clock.advance(std::chrono::minutes(1));
        Json q = p;
        // A distinct timestamp per iteration keeps each copy of p different from the one saved
        // before it.
        q["timestamp"] = "bench-" + std::to_string(++n);
        benchmark::DoNotOptimize(analysis::projection_tracker::save_projection(q));
        benchmark::DoNotOptimize(analysis::projection_tracker::compare_projections_with_reality());
    }
}
BENCHMARK(BM_SaveAndCompare500)->Unit(benchmark::kMillisecond);

void BM_MomentumText(benchmark::State& state) {
    std::vector<analysis::price_history::Candle> candles;
    for (int i = 0; i < 500; ++i) {
        // The closes follow a sine with a period of about 38 candles, plus a 0.03 drop on every
        // 97th candle (i = 0, 97, ..., 485), which gives six sharp dips.
        const double c = 0.25 + 0.01 * std::sin(i / 6.0) + (i % 97 == 0 ? -0.03 : 0.0);
        candles.push_back({1772539200000LL + i * 3'600'000LL, c, c * 1.001, c * 0.999, c, 10});
    }
    std::vector<double> closes;
    for (const auto& c : candles) closes.push_back(c.close);
    Json timeframes = Json::object();
    // One 15min summary built from the last 50 closes is reused as 1h and 4h, so momentum_of sees
    // three identical timeframes.
    timeframes["15min"] = analysis::momentum_analyzer::timeframe_of_closes(
        std::vector<double>(closes.end() - 50, closes.end()));
    timeframes["1h"] = timeframes["15min"];
    timeframes["4h"] = timeframes["15min"];
    // The analysis document is built once outside the loop, so only format_text is timed.
    const Json analysis = {
        {"momentum", analysis::momentum_analyzer::momentum_of(timeframes)},
        {"bollinger_bounces_1h", analysis::momentum_analyzer::bounces_of(candles, "1h")},
        {"bollinger_bounces_4h",
         analysis::momentum_analyzer::bounces_of(
             std::vector<analysis::price_history::Candle>(candles.end() - 200, candles.end()),
             "4h")}};
    std::string text;
    for (auto _ : state) {
        text = analysis::momentum_analyzer::format_text(analysis);
        benchmark::DoNotOptimize(text);
    }
    // The length of the last text is reported as chars.
    state.counters["chars"] = static_cast<double>(text.size());
}
BENCHMARK(BM_MomentumText)->Unit(benchmark::kMicrosecond);

// The analyser's computation from candles already read (what a warm cache
// leaves to do).
void BM_MomentumFromCandles(benchmark::State& state) {
    std::vector<analysis::price_history::Candle> candles;
    for (int i = 0; i < 500; ++i) {
        const double c = 0.25 + 0.01 * std::sin(i / 6.0);
        candles.push_back({1772539200000LL + i * 3'600'000LL, c, c * 1.001, c * 0.999, c, 10});
    }
    for (auto _ : state) {
        // Without the dips the closes form a smooth sine. The 4h call also copies the last 200
        // candles into a new vector inside the timed loop, so that copy is part of the measured
        // time.
        benchmark::DoNotOptimize(analysis::momentum_analyzer::bounces_of(candles, "1h"));
        benchmark::DoNotOptimize(analysis::momentum_analyzer::bounces_of(
            std::vector<analysis::price_history::Candle>(candles.end() - 200, candles.end()),
            "4h"));
    }
}
BENCHMARK(BM_MomentumFromCandles)->Unit(benchmark::kMicrosecond);

}  // namespace
