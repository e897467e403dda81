// XLM/EUR candles for the analyses: exchange kline rows read into plain
// candles, and the long-history file `xlm_history.json` of the agent
// directory, which the price projection reads for its seasonality and its
// support and resistance levels.
//
// The file is {"intervals": {"15m" | "1h" | "4h" | "1d": {"candles": [{ts,
// open, high, low, close, volume}, ...]}}}, candles in time order, `ts` the
// open time in Unix milliseconds. Three years of 15-minute candles make it
// tens of megabytes: it is parsed once per version of the file (modification
// time and size) and the parsed copy is replaced whole when the file
// changes, so readers on other threads keep the copy they hold. A file that
// does not parse counts as no history; it is logged once per version and
// left where it is (it belongs to whoever supplies it).
//
// orvane-history builds or extends the file from Binance klines
// (build_history_file).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace orvane::market {
class BinanceRest;
}

namespace orvane::analysis::price_history {

using Json = core::Json;

struct Candle {
    std::int64_t ts = 0;  // open time, Unix ms
    double open = 0;
    double high = 0;
    double low = 0;
    double close = 0;
    double volume = 0;
};

// The file's name in the agent directory, and its four intervals.
inline constexpr const char* kFileName = "xlm_history.json";
inline constexpr std::array<std::string_view, 4> kIntervals = {"15m", "1h", "4h", "1d"};

// Milliseconds of a kline interval ("15m", "1h", "4h", "1d", and the other
// Binance texts); 0 when unknown.
std::int64_t interval_ms(std::string_view interval);

// Exchange kline rows (open time, open, high, low, close, volume, ...; the
// numbers as texts or numbers) as candles; a row that cannot be read is left
// out.
std::vector<Candle> candles_from_rows(const Json& rows);
std::vector<double> closes_of(const std::vector<Candle>& candles);

// The local hour (0-23) and weekday (0 = Monday ... 6 = Sunday) of a time,
// how the analyses group candles.
struct LocalSlot {
    int hour = 0;
    int weekday = 0;
};
LocalSlot local_slot(std::chrono::system_clock::time_point tp);

struct History {
    // Interval -> candles, oldest first. Only intervals with candles.
    std::map<std::string, std::vector<Candle>, std::less<>> intervals;

    // The candles of one interval; empty when the file has none.
    const std::vector<Candle>& candles(std::string_view interval) const;
};

// The parsed file at `path`, or null when it is missing or does not parse.
// Cheap when the file has not changed since the last call. Thread-safe.
std::shared_ptr<const History> load_history(const std::filesystem::path& path);
// The agent directory's file.
std::shared_ptr<const History> load_history();

// Parses the file's text (simdjson); nullopt when it is not a history.
std::optional<History> parse_history(std::string_view text);

// ---------------------------------------------------------------- builder

struct BuildOptions {
    std::string symbol = "XLMEUR";
    // How far back a new interval starts.
    int days = 1095;
    // Candles per request (Binance's maximum is 1000).
    int page = 1000;
    core::Clock* clock = nullptr;  // null: the real clock
    // Called after each page: interval, candles held for it, newest open time.
    std::function<void(const std::string& interval, std::size_t candles, std::int64_t newest_ms)>
        progress;
};

// Builds the file at `path`, or extends the one there: each interval gets
// the candles that closed after its newest one (from `days` back when it has
// none); the candle still open is not written. The file is replaced in one
// step (a reader never sees half of it). Returns {interval: {added, total}}.
// Throws on an exchange failure (the file is left as it was).
Json build_history_file(const std::filesystem::path& path, market::BinanceRest& client,
                        const BuildOptions& options = {});

// The command line (orvane-history [--days N] [--file PATH]): prints the
// progress to `err` and the summary as JSON to `out`. 0 on success, 1 on
// failure, 2 on bad arguments.
int history_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace orvane::analysis::price_history
