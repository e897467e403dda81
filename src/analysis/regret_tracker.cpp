/*
 * Measures regret over the journal's trailing run of HOLD decisions: for each held price it works
 * out the percent a buy there would show at the current price, then picks the best and worst
 * entries and flags a missed opportunity. regret_of only reads its arguments. track_regret stamps
 * the record with the clock from the shared options and appends it to the store's regret history
 * inside an update callback. get_regret_summary totals that history. Options are copied in and out
 * under one mutex.
 */
#include "analysis/regret_tracker.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <vector>

#include "core/json.hpp"
#include "core/numbers.hpp"
#include "core/time.hpp"
#include "store/db.hpp"

namespace orvane::analysis::regret_tracker {

using core::py_round;

namespace {

std::mutex g_options_mutex;
RegretOptions g_options;

// A strict threshold in percent: a best entry of exactly 2.00 is not a missed opportunity.
constexpr double kMissedAbovePct = 2.0;

// The journal keeps prices as texts; older records as numbers.
std::optional<double> price_of(const Json& trade) {
    if (!trade.is_object() || !trade.contains("price")) return std::nullopt;
    const Json& p = trade["price"];
    std::optional<double> v;
    if (p.is_number()) v = p.get<double>();
    if (p.is_string()) v = core::parse_number(p.get<std::string>());
    // Missing, unparsable, infinite, NaN, zero and negative prices all yield nothing, so every
    // later division by a held price has a positive divisor.
    if (!v || !std::isfinite(*v) || !(*v > 0)) return std::nullopt;
    return v;
}

std::string time16(const Json& trade) {
    if (!trade.is_object() || !trade.contains("timestamp")) return "";
    const Json& t = trade["timestamp"];
    // Keeps the first 16 characters, which for an ISO text ends at the minute. Non-text timestamps
    // are turned into text first, and a trade without one gives an empty text.
    return core::utf8_prefix(t.is_string() ? t.get<std::string>() : core::py_str(t), 16);
}

}  // namespace

void set_options(RegretOptions options) {
    std::lock_guard lock(g_options_mutex);
    g_options = options;
}

RegretOptions current_options() {
    std::lock_guard lock(g_options_mutex);
    return g_options;
}

Json regret_of(const Json& trades, double current, const std::string& timestamp) {
    if (!trades.is_array() || !std::isfinite(current) || !(current > 0)) return nullptr;
    std::size_t first = trades.size();
    // Walks back from the newest trade while entries are HOLD objects. For the actions BUY, HOLD,
    // HOLD this stops with first at 1, so holds is 2.
    while (first > 0) {
        const Json& t = trades[first - 1];
        if (!t.is_object() || t.value("action", Json("")) != "HOLD") break;
        --first;
    }
    const std::size_t holds = trades.size() - first;
    if (holds == 0) return nullptr;

    struct Held {
        const Json* trade;
        double price;
        double pnl;
    };
    std::vector<Held> held;
    for (std::size_t i = first; i < trades.size(); ++i) {
        // Simulated profit in percent, rounded to two places: held at 0.25 with the current price
        // at 0.26 gives 4.0. HOLDs without a usable price are skipped here but still count in
        // consecutive_holds.
        if (const auto p = price_of(trades[i]))
            held.push_back({&trades[i], *p, py_round((current - *p) / *p * 100.0, 2)});
    }
    if (held.empty()) return nullptr;

    // The first one wins a tie.
    const auto best = std::max_element(held.begin(), held.end(),
                                       [](const Held& a, const Held& b) { return a.pnl < b.pnl; });
    const auto worst = std::min_element(
        held.begin(), held.end(), [](const Held& a, const Held& b) { return a.pnl < b.pnl; });
    // lo is the first lowest price and hi the last highest, which is how minmax_element breaks
    // ties.
    const auto [lo, hi] = std::minmax_element(
        held.begin(), held.end(), [](const Held& a, const Held& b) { return a.price < b.price; });
    // Moves count from the first HOLD that has a price: a HOLD logged
    // without one must not become a division by zero.
    const double first_price = held.front().price;
    const auto entry = [](const Held& h) {
        Json e = Json::object();
        e["time"] = time16(*h.trade);
        e["price"] = h.price;
        e["simulated_pnl"] = h.pnl;
        return e;
    };

    Json r = Json::object();
    r["timestamp"] = timestamp;
    r["consecutive_holds"] = holds;
    // This is the first trailing HOLD's time, even when that HOLD had no usable price and so is in
    // neither best nor worst.
    r["first_hold_time"] = time16(trades[first]);
    r["best_entry"] = entry(*best);
    r["worst_entry"] = entry(*worst);
    r["current_price"] = current;
    // The spread of the held prices relative to the lowest: held prices 0.20 and 0.25 give 25.0.
    r["max_move_during_holds_pct"] = py_round((hi->price - lo->price) / lo->price * 100.0, 2);
    r["move_since_first_hold_pct"] = py_round((current - first_price) / first_price * 100.0, 2);
    r["missed_opportunity"] = best->pnl > kMissedAbovePct;
    // Clamped at zero, and reported even when the best gain does not pass the missed-opportunity
    // threshold.
    r["missed_amount_pct"] = best->pnl > 0 ? best->pnl : 0.0;
    return r;
}

Json track_regret(double current_price, const Json& trades) {
    const auto options = current_options();
    const core::Clock& clock = options.clock ? *options.clock : core::real_clock();
    Json record = regret_of(trades, current_price, core::iso_local_py(clock.now()));
    if (record.is_null()) return record;
    // The append runs inside the store's update callback. A history that is not an array is
    // replaced by an empty one before the push.
    store::db::update_regret_history([&](Json& entries) {
        if (!entries.is_array()) entries = Json::array();
        entries.push_back(record);
    });
    return record;
}

Json track_regret(double current_price) {
    const Json memory = store::db::load_memory();
    // Without a trades key the journal counts as empty, so nothing is recorded and the result is
    // null.
    return track_regret(current_price,
                        memory.contains("trades") ? memory["trades"] : Json::array());
}

Json get_regret_summary() {
    const Json history = store::db::load_regret_history();
    if (!history.is_array() || history.empty()) return nullptr;
    long long missed = 0;
    double missed_pct = 0;
    for (const Json& r : history) {
        // Only records whose missed_opportunity is exactly true are counted, and their amount is
        // added only when it is a number.
        if (!r.is_object() || r.value("missed_opportunity", Json(false)) != true) continue;
        ++missed;
        if (r.contains("missed_amount_pct") && r["missed_amount_pct"].is_number())
            missed_pct += r["missed_amount_pct"].get<double>();
    }
    Json s = Json::object();
    s["latest"] = history.back();
    s["total_missed_opportunities"] = missed;
    s["total_missed_pct"] = py_round(missed_pct, 2);
    s["history_size"] = history.size();
    return s;
}

}  // namespace orvane::analysis::regret_tracker
