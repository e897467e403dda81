// Statistical projection of the XLM/EUR price one step ahead on four
// horizons (+15 minutes, +1 hour, +4 hours, +1 day): five methods (linear
// regression, EMA momentum, RSI reversion, Bollinger target, seasonality)
// weighted by their own confidence, plus support and resistance levels from
// long history.
//
// Candles. The last 500 of the long-history file (price_history) when its
// newest candle for the interval is at most two intervals old; otherwise
// (no file, or a file nobody keeps current) 200 recent candles from the
// exchange give the current price and the recent-candle methods, while the
// seasonality and the support and resistance levels keep the file's long
// history but start from the current close. What the long history yields
// for those two methods is computed once per version of the file.
//
// Missing data removes methods or timeframes; nothing here fails a caller.
// Thread-safe: called from worker threads (cycle, tools, dashboard).
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/price_history.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"

namespace orvane::analysis::price_projection {

using Json = core::Json;
using price_history::Candle;
using TimePoint = std::chrono::system_clock::time_point;

// Marks a projection made by these methods; stored with every projection
// and its comparisons, so it never changes.
inline constexpr const char* kSource = "stat_ensemble_v1";
inline constexpr const char* kSymbol = "XLMEUR";

struct ProjectionOptions {
    core::Clock* clock = nullptr;  // null: the real clock
    // The long-history file; empty: xlm_history.json of the agent directory.
    std::filesystem::path history_file;
};
void set_options(ProjectionOptions options);
ProjectionOptions current_options();

// ------------------------------------------------------------ methods
// Each gives its method record, or null when it cannot be computed.

Json linear_regression(const std::vector<double>& closes, int steps);
Json ema_momentum(const std::vector<double>& closes, int steps);
Json rsi_reversion(const std::vector<double>& closes, int steps);
Json bollinger_target(const std::vector<double>& closes, int steps);

// Close-to-close returns of a long history grouped by local hour and
// weekday (0 = Monday).
struct Seasonality {
    std::size_t candles = 0;
    std::array<double, 24> hour_sum{};
    std::array<std::size_t, 24> hour_count{};
    std::array<std::size_t, 24> hour_wins{};
    std::array<double, 7> day_sum{};
    std::array<std::size_t, 7> day_count{};
};
Seasonality seasonality_of(const std::vector<Candle>& history);
// From `current` at local time `now`, `steps` intervals ahead.
Json seasonality(const Seasonality& s, double current, TimePoint now, std::string_view interval,
                 int steps);

struct Level {
    double price = 0;
    std::size_t strength = 0;
};
// Pivot clusters of a long history, strongest first (ties in price order).
struct Levels {
    std::size_t candles = 0;
    std::vector<Level> supports;
    std::vector<Level> resistances;
};
Levels levels_of(const std::vector<Candle>& history);
Json support_resistance(const Levels& levels, double current);

// ------------------------------------------------------------ projections

// The timeframe projection of `recent` candles (the current price is the
// last close) with the long history's seasonality and levels.
Json project_candles(const std::vector<Candle>& recent, const Seasonality& seasonal,
                     const Levels& levels, const std::string& interval, int steps,
                     const std::string& label, TimePoint now);
// Reads the candles as described above; null when there are none.
Json project_timeframe(const std::string& interval, int steps_ahead, const std::string& label);
// The four horizons one step ahead.
Json run_all_projections();
// The dashboard's view of a projection record (computed when null).
Json get_dashboard_data(const Json& projections = nullptr);

}  // namespace orvane::analysis::price_projection
