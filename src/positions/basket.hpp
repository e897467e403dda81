// Position baskets: several independent entries ("lots") in one market, each
// with its own entry price, stop-loss and take-profit targets, so that each
// lot can exit on its own. Baskets run in shadow beside the single position
// record of the position manager: nothing here places an order.
//
// Pure types and arithmetic, safe on any thread as long as one basket is not
// changed from two threads at once (persistence.hpp serialises the stored
// form through the store).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace orvane::positions {

using Json = core::Json;
using TimePoint = std::chrono::system_clock::time_point;

enum class LotStatus { OPEN, PARTIAL, CLOSED };
// "open", "partial", "closed".
const char* to_string(LotStatus s);
// Throws std::invalid_argument for any other text.
LotStatus lot_status_from(std::string_view text);

// UTC time without zone, as the stored form writes it
// ("2026-03-03T12:00:00.250000", the fraction only when not zero).
std::string utc_text(TimePoint tp);
// Reads such a text (a trailing "Z" ignored); nullopt when unreadable.
std::optional<TimePoint> parse_utc_text(std::string_view text);

// 12 lower-case hexadecimal characters, random.
std::string new_lot_id();

struct PositionLot {
    double entry_price = 0;
    double amount_base = 0;   // base-asset units still held by the lot
    double amount_quote = 0;  // quote amount paid for them
    std::string lot_id = new_lot_id();
    TimePoint opened_at = std::chrono::system_clock::now();
    std::optional<double> stop_loss_price;
    std::vector<double> take_profit_targets;  // ascending
    std::vector<double> tp_levels_hit;        // ascending
    bool trailing_stop_active = false;
    std::optional<double> trailing_stop_price;
    double highest_price_since_entry = 0;  // set to the entry by make()
    LotStatus status = LotStatus::OPEN;
    Json metadata = Json::object();

    // A lot as constructed: targets sorted, the high-water mark at the entry.
    static PositionLot make(double entry_price, double amount_base, double amount_quote);

    // The targets not hit yet (exact equality), ascending.
    std::vector<double> remaining_targets() const;
    bool is_open() const { return status != LotStatus::CLOSED; }

    void update_high_water(double price);
    // Adds the target to the hits (once, sorted); CLOSED when no target
    // remains, else PARTIAL.
    void mark_tp_hit(double tp_price);
    void mark_closed() { status = LotStatus::CLOSED; }

    // The stored record (every field; opened_at as text, status as its text).
    Json to_json() const;
    // Numbers may be texts; lists are sorted; a missing lot_id gets a new
    // one. Throws std::invalid_argument when the record cannot be read.
    static PositionLot from_json(const Json& record);
};

struct PositionBasket {
    std::string pair_key;
    std::vector<PositionLot> lots;  // insertion order
    TimePoint created_at = std::chrono::system_clock::now();

    std::string add_lot(PositionLot lot);
    std::optional<PositionLot> remove_lot(const std::string& lot_id);
    PositionLot* find_lot(const std::string& lot_id);
    std::vector<const PositionLot*> open_lots() const;
    std::vector<const PositionLot*> closed_lots() const;

    double total_amount_base(bool open_only = true) const;
    double total_amount_quote(bool open_only = true) const;
    // sum(entry x base) / sum(base); 0.0 when sum(base) <= 0.
    double average_entry_price(bool open_only = true) const;
    // {pnl_quote, pnl_pct, open_lots[, total_amount_base, total_amount_quote,
    // average_entry_price]} over the open lots.
    Json unrealized_pnl(double price) const;

    Json to_json() const;
    // Throws std::invalid_argument when the record cannot be read.
    static PositionBasket from_json(const Json& record);
};

// Readers and the worker hop shared by the folder's tools.
namespace detail {
// A number, or a number written as text; nullopt otherwise (also for null).
std::optional<double> loose_number(const Json* v);
// The argument when present and not null.
const Json* present_arg(const Json& args, const char* key);
// "binance:<symbol>" in any case of the exchange; the symbol goes to `symbol`.
bool is_binance_key(const std::string& key, std::string* symbol = nullptr);
// Runs body on the worker pool (a failure becomes {"error": text}) and
// wraps the record as the tool result.
core::Task<Json> tool_on_worker(std::function<Json()> body);
}  // namespace detail

}  // namespace orvane::positions
