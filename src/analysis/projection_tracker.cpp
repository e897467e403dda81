/*
 * Keeps a store document of past price projections and compares them with the prices that
 * followed. save_projection reduces a projection record to a history entry and appends it under
 * rules that avoid duplicates. compare_projections_with_reality runs in two phases. First it
 * fetches real closes for the horizons that are due but still uncompared, outside the store
 * update. Then, inside update_projections_history on a fresh read, it writes each comparison into
 * its timeframe and recomputes the per-horizon accuracy statistics. The target time is the save
 * time plus the horizon length. The options (clock, max_lookups) are shared behind a mutex.
 */
#include "analysis/projection_tracker.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "analysis/price_history.hpp"
#include "core/logging.hpp"
#include "core/numbers.hpp"
#include "core/runtime.hpp"
#include "core/time.hpp"
#include "market/binance_rest.hpp"
#include "market/binance_tools.hpp"
#include "store/db.hpp"

namespace orvane::analysis::projection_tracker {

using core::py_round;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = core::get_logger("xlm.analysis");
    return logger;
}

constexpr const char* kSymbol = "XLMEUR";
// Changes within ±0.05%, in percent, count as FLAT. A projection is also correct when both changes
// fall inside this band.
constexpr double kFlatBandPct = 0.05;
constexpr std::size_t kRecentComparisons = 20;

struct Horizon {
    const char* label;
    std::chrono::minutes length;
};
// The labels must match the timeframe keys of the saved projections; the lengths are added to
// saved_at to give each target time.
constexpr Horizon kHorizons[] = {
    {"+15 min", 15min}, {"+1 heure", 60min}, {"+4 heures", 240min}, {"+1 jour", 1440min}};

std::mutex g_options_mutex;
TrackerOptions g_options;

core::Clock& clock_of(const TrackerOptions& o) {
    return o.clock ? *o.clock : core::real_clock();
}

std::optional<double> number(const Json& j, const char* key) {
    if (!j.is_object()) return std::nullopt;
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return std::nullopt;
    const double d = it->get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

// Returns the fallback for a non-object, a missing key or a non-string value.
std::string text(const Json& j, const char* key, const std::string& fallback = "") {
    if (!j.is_object()) return fallback;
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// A missing key and a stored null both give null, so history entries always carry every field.
Json value_or_null(const Json& j, const char* key) {
    if (!j.is_object()) return nullptr;
    const auto it = j.find(key);
    return it == j.end() ? Json(nullptr) : *it;
}

// The bounds are exclusive: a change of exactly +0.05% is FLAT.
const char* band(double change_pct) {
    if (change_pct > kFlatBandPct) return "UP";
    if (change_pct < -kFlatBandPct) return "DOWN";
    return "FLAT";
}

std::int64_t target_ms(TimePoint t) {
    return core::epoch_ms(t);
}

// The candle nearest `target`; nullopt when the exchange has none there.
// Throws when the exchange cannot be asked.
std::optional<Json> fetch_actual(TimePoint target) {
    // Asks for up to three 15m klines between a quarter hour before and after the target. It keeps
    // the one whose open time is nearest: for target 10:05, the candle of 10:00 beats that of
    // 10:15. Ties keep the earlier candle.
    const std::int64_t t = target_ms(target);
    const std::int64_t quarter = 15 * 60 * 1000;
    const Json rows = market::binance_tools::get_client()->klines(kSymbol, "15m", 3, t - quarter,
                                                                  t + quarter);
    const auto candles = price_history::candles_from_rows(rows);
    if (candles.empty()) return std::nullopt;
    const auto nearest = std::min_element(
        candles.begin(), candles.end(), [t](const price_history::Candle& a,
                                            const price_history::Candle& b) {
            return std::llabs(a.ts - t) < std::llabs(b.ts - t);
        });
    Json r = Json::object();
    r["close"] = nearest->close;
    r["high"] = nearest->high;
    r["low"] = nearest->low;
    r["open"] = nearest->open;
    r["volume"] = nearest->volume;
    r["timestamp"] = core::iso_local_py(core::from_epoch_ms(nearest->ts));
    return r;
}

// The horizon's target time of an entry, when it has passed and the entry
// can still be compared for it.
std::optional<TimePoint> due_target(const Json& entry, const Horizon& h, TimePoint now) {
    // Guards every step, because stored entries may have any shape.
    const Json* tfs = entry.is_object() && entry.contains("timeframes") ? &entry["timeframes"]
                                                                         : nullptr;
    if (!tfs || !tfs->is_object() || !tfs->contains(h.label)) return std::nullopt;
    const Json& tf = (*tfs)[h.label];
    // An existing comparison makes the timeframe not due, so each is compared only once.
    if (!tf.is_object() || tf.contains("comparison")) return std::nullopt;
    const auto current = number(tf, "current_price"), projected = number(tf, "projected_price");
    if (!current || !projected || !(*current > 0) || !(*projected > 0)) return std::nullopt;
    const auto saved = core::parse_iso(text(entry, "saved_at"));
    if (!saved) return std::nullopt;
    // Measured from the save time, not the projection's own timestamp. A target equal to `now`
    // already counts as due.
    const TimePoint target = *saved + h.length;
    if (target > now) return std::nullopt;
    return target;
}

Json comparison_of(const Json& entry, const Json& tf, const std::string& label, TimePoint target,
                   double actual) {
    // Only called after due_target has accepted the timeframe, so both prices exist and are
    // positive.
    const double current = *number(tf, "current_price");
    const double projected = *number(tf, "projected_price");
    const double projected_change = (projected - current) / current * 100.0;
    const double actual_change = (actual - current) / current * 100.0;
    // Correct when both changes share a sign or both are flat. Projected +0.03% against actual
    // -0.02% is correct, and projected 0 against actual +0.1% is not.
    const bool correct = (projected_change > 0 && actual_change > 0) ||
                         (projected_change < 0 && actual_change < 0) ||
                         (std::fabs(projected_change) < kFlatBandPct &&
                          std::fabs(actual_change) < kFlatBandPct);
    Json c = Json::object();
    c["projection_time"] = text(entry, "saved_at");
    c["target_time"] = core::iso_local_py(target);
    c["timeframe"] = label;
    c["current_price_at_projection"] = current;
    c["projected_price"] = projected;
    c["actual_price"] = py_round(actual, 6);
    c["projected_change_pct"] = py_round(projected_change, 4);
    c["actual_change_pct"] = py_round(actual_change, 4);
    // The absolute gap between the two percent changes: projected +0.5% and actual -0.2% give 0.7.
    c["error_pct"] = py_round(std::fabs(projected_change - actual_change), 4);
    const std::string direction = text(tf, "direction");
    // The stored direction comes from the projection's vote; only when it is missing is it derived
    // from the projected change.
    c["direction_projected"] = direction.empty() ? std::string(band(projected_change)) : direction;
    c["direction_actual"] = band(actual_change);
    c["direction_correct"] = correct;
    c["source"] = text(entry, "source", "unknown");
    return c;
}

// Every stored comparison, in history order.
std::vector<Json> comparisons_of(const Json& entries) {
    std::vector<Json> out;
    if (!entries.is_array()) return out;
    // Entries in stored order, and within each the horizons in kHorizons order.
    for (const Json& e : entries) {
        if (!e.is_object() || !e.contains("timeframes") || !e["timeframes"].is_object()) continue;
        for (const auto& h : kHorizons) {
            const Json& tfs = e["timeframes"];
            if (!tfs.contains(h.label)) continue;
            const Json& tf = tfs[h.label];
            if (tf.is_object() && tf.contains("comparison") && tf["comparison"].is_object())
                out.push_back(tf["comparison"]);
        }
    }
    return out;
}

Json accuracy_of(const std::vector<Json>& comparisons) {
    Json stats = Json::object();
    for (const auto& h : kHorizons) {
        std::vector<double> errors;
        std::size_t correct = 0;
        Json sources = Json::object();
        for (const Json& c : comparisons) {
            if (text(c, "timeframe") != h.label) continue;
            const auto err = number(c, "error_pct");
            // Comparisons without a numeric error are left out of every count, including the
            // direction accuracy.
            if (!err) continue;
            errors.push_back(*err);
            if (c.value("direction_correct", false)) ++correct;
            const std::string src = text(c, "source", "unknown");
            sources[src] = sources.value(src, 0) + 1;
        }
        // Horizons without samples get no key.
        if (errors.empty()) continue;
        std::vector<double> sorted = errors;
        std::sort(sorted.begin(), sorted.end());
        const double n = static_cast<double>(errors.size());
        Json s = Json::object();
        s["samples"] = errors.size();
        s["avg_error_pct"] = py_round(core::sum_range(errors, 0, errors.size()) / n, 4);
        s["direction_accuracy_pct"] = py_round(static_cast<double>(correct) / n * 100.0, 1);
        // With an even count this is the upper middle value: errors 1, 2, 3, 4 give 3.
        s["median_error_pct"] = py_round(sorted[sorted.size() / 2], 4);
        s["max_error_pct"] = py_round(sorted.back(), 4);
        s["sources"] = std::move(sources);
        stats[h.label] = std::move(s);
    }
    return stats;
}

core::Task<Json> accuracy_handler(Json) {
    // The comparison, with its exchange requests, runs through core::run_sync and is awaited here.
    auto work = core::run_sync([] { return compare_projections_with_reality(); });
    Json r = co_await std::move(work);
    co_return core::mcp_result(core::json_safe(r));
}

}  // namespace

void set_options(TrackerOptions options) {
    std::lock_guard lock(g_options_mutex);
    g_options = options;
}

TrackerOptions current_options() {
    std::lock_guard lock(g_options_mutex);
    return g_options;
}

// Keeps six fields per timeframe, null when absent, and drops the method details.
Json history_entry(const Json& projection, const std::string& saved_at) {
    Json timeframes = Json::object();
    if (projection.is_object() && projection.contains("timeframes") &&
        projection["timeframes"].is_object()) {
        for (const auto& [label, tf] : projection["timeframes"].items()) {
            Json t = Json::object();
            t["projected_price"] = value_or_null(tf, "projected_price");
            t["current_price"] = value_or_null(tf, "current_price");
            t["direction"] = value_or_null(tf, "direction");
            t["confidence"] = value_or_null(tf, "confidence");
            t["change_pct"] = value_or_null(tf, "change_pct");
            t["candle"] = value_or_null(tf, "projected_candle");
            timeframes[label] = std::move(t);
        }
    }
    Json e = Json::object();
    e["saved_at"] = saved_at;
    e["projection_timestamp"] = value_or_null(projection, "timestamp");
    e["source"] = text(projection, "source", "unknown");
    e["global_direction"] = text(projection, "global_direction", "?");
    e["timeframes"] = std::move(timeframes);
    return e;
}

Json save_projection(const Json& projection) {
    Json p = projection;
    if (p.is_null()) {
        // A null argument falls back to the cached last projection.
        p = store::db::load_projections_cache();
        if (!p.is_object()) return Json{{"status", "no_cache"}};
    }
    if (!p.is_object() || !p.contains("timeframes") || !p["timeframes"].is_object() ||
        p["timeframes"].empty())
        return Json{{"status", "no_projection"}};

    const auto options = current_options();
    const std::string saved_at = core::iso_local_py(clock_of(options).now());
    const std::string made_at = text(p, "timestamp");
    Json entry = history_entry(p, saved_at);
    Json result;
    // The callback runs inside the store update and reports through `result`; only the newest
    // entry is checked for duplicates.
    store::db::update_projections_history([&](Json& doc) {
        if (!doc.contains("projections") || !doc["projections"].is_array())
            doc["projections"] = Json::array();
        Json& list = doc["projections"];
        if (!list.empty()) {
            const Json& newest = list.back();
            // A projection reused by later cycles is stored once, against its
            // first save: a later save time would move its targets.
            if (!made_at.empty() && text(newest, "projection_timestamp") == made_at) {
                // Nothing is written in this case; the status reports the first save's time.
                result = Json{{"status", "updated"}, {"timestamp", text(newest, "saved_at")}};
                return;
            }
            // The first 16 characters of the two save times, the minute in an ISO text. A second
            // save within the same minute replaces the newest entry instead of adding one.
            if (text(newest, "saved_at").substr(0, 16) == saved_at.substr(0, 16)) {
                list.back() = entry;
                result = Json{{"status", "updated"}, {"timestamp", saved_at}};
                return;
            }
        }
        list.push_back(entry);
        result = Json{{"status", "saved"}, {"total_projections", list.size()}};
    });
    return result;
}

Json get_actual_price(TimePoint target) {
    try {
        if (auto a = fetch_actual(target)) return *a;
    } catch (const std::exception& e) {
        log()->debug("Prix reel indisponible: {}", e.what());
    }
    return nullptr;
}

Json compare_projections_with_reality() {
    const auto options = current_options();
    const TimePoint now = clock_of(options).now();
    const Json doc = store::db::load_projections_history();
    const Json& entries = doc["projections"];
    if (!entries.is_array() || entries.empty())
        return Json{{"status", "no_projections"}, {"comparisons", Json::array()}};

    // Real prices of the passed horizons, fetched outside the store
    // transaction; oldest first, at most max_lookups, none after a failure.
    std::map<std::int64_t, double> prices;
    // Target times already requested. Entries whose horizons end at the same moment share one
    // request, as the +1 heure of a 10:00 save and the +15 min of a 10:45 save both do at 11:00.
    std::set<std::int64_t> asked;
    bool stopped = false;
    for (const Json& entry : entries) {
        for (const auto& h : kHorizons) {
            if (stopped) break;
            const auto target = due_target(entry, h, now);
            if (!target) continue;
            const std::int64_t key = target_ms(*target);
            if (asked.count(key)) continue;
            // max_lookups bounds the distinct requests per run; the remaining targets wait for a
            // later call.
            if (asked.size() >= options.max_lookups) {
                stopped = true;
                break;
            }
            asked.insert(key);
            try {
                const auto actual = fetch_actual(*target);
                // The target stays in `asked`, so this run does not request it again.
                if (!actual) continue;  // no candle there: only this horizon waits
                const auto close = number(*actual, "close");
                if (close && *close > 0) prices[key] = *close;
            } catch (const std::exception& e) {
                log()->info("Comparaison des projections interrompue ({}): reprise au prochain "
                            "cycle",
                            e.what());
                // Prices fetched before the failure are still applied below.
                stopped = true;
            }
        }
        if (stopped) break;
    }

    // Merged into a fresh read: projections saved meanwhile stay.
    std::vector<Json> comparisons;
    Json accuracy;
    store::db::update_projections_history([&](Json& fresh) {
        if (!fresh.contains("projections") || !fresh["projections"].is_array()) return;
        for (Json& entry : fresh["projections"]) {
            for (const auto& h : kHorizons) {
                // due_target is checked again on the fresh read, so a timeframe compared meanwhile
                // is not overwritten.
                const auto target = due_target(entry, h, now);
                if (!target) continue;
                const auto it = prices.find(target_ms(*target));
                if (it == prices.end()) continue;
                // The actual price and direction are also copied next to the comparison on the
                // timeframe itself.
                Json& tf = entry["timeframes"][h.label];
                Json c = comparison_of(entry, tf, h.label, *target, it->second);
                tf["actual_price"] = c["actual_price"];
                tf["actual_direction"] = c["direction_actual"];
                tf["comparison"] = std::move(c);
            }
        }
        // The statistics cover every stored comparison, not only those added in this run.
        comparisons = comparisons_of(fresh["projections"]);
        accuracy = accuracy_of(comparisons);
        if (!fresh.contains("accuracy_stats") || !fresh["accuracy_stats"].is_object())
            fresh["accuracy_stats"] = Json::object();
        // Merged label by label, so a horizon without samples keeps its earlier statistics.
        for (const auto& [label, stats] : accuracy.items()) fresh["accuracy_stats"][label] = stats;
    });

    // Compares the ISO texts as strings; the stable sort keeps the history order among equal
    // projection times.
    std::stable_sort(comparisons.begin(), comparisons.end(), [](const Json& a, const Json& b) {
        return text(a, "projection_time") < text(b, "projection_time");
    });
    Json recent = Json::array();
    for (std::size_t i = comparisons.size() > kRecentComparisons
                             ? comparisons.size() - kRecentComparisons
                             : 0;
         i < comparisons.size(); ++i)
        recent.push_back(comparisons[i]);
    Json r = Json::object();
    r["status"] = "ok";
    r["total_compared"] = comparisons.size();
    r["recent_comparisons"] = std::move(recent);
    // Accuracy stays null when the fresh document had no projection list and the callback returned
    // early.
    r["accuracy_stats"] = accuracy.is_null() ? Json::object() : accuracy;
    return r;
}

Json get_accuracy_summary() {
    // Reads the stored statistics only; nothing is fetched or recomputed.
    const Json doc = store::db::load_projections_history();
    return doc.contains("accuracy_stats") && doc["accuracy_stats"].is_object()
               ? doc["accuracy_stats"]
               : Json::object();
}

// Registers a tool without parameters; its handler runs the full comparison, so each call may
// query the exchange and write the store.
core::SdkTool projection_accuracy_tool() {
    return core::tool(
        "get_projection_accuracy",
        "Compare les projections de prix passees (projections_history.json) avec la realite "
        "observee : MAE, accuracy directionnelle, calibration de l'incertitude. Permet "
        "d'evaluer si le modele de projection a tendance a sur/sous-estimer.",
        core::NO_PARAMS(), [](Json args) { return accuracy_handler(std::move(args)); });
}

}  // namespace orvane::analysis::projection_tracker
