/*
 * Implements the lot and basket types. Readers that accept numbers or numeric text turn stored
 * JSON records into PositionLot and PositionBasket values, and to_json writes them back with times
 * as zone-less UTC text, so a basket survives a round trip through storage. A lot tracks its
 * take-profit hits and high-water mark, and moves from OPEN to PARTIAL to CLOSED through
 * mark_tp_hit or mark_closed. The basket sums and averages over its lots, by default only those
 * that are not CLOSED. The detail helpers are shared readers and the hop that runs a tool body on
 * the worker pool.
 */
#include "positions/basket.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>
#include <stdexcept>

#include "core/clock.hpp"
#include "core/numbers.hpp"
#include "core/runtime.hpp"
#include "core/tool.hpp"
#include "core/time.hpp"

namespace orvane::positions {

namespace {

std::optional<double> number_of(const Json& v) {
    return detail::loose_number(&v);
}

// A missing key and a present but unreadable value (null, boolean, non-numeric text) both throw;
// there is no default.
double required_number(const Json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end()) throw std::invalid_argument(std::string("champ manquant: ") + key);
    const auto n = number_of(*it);
    if (!n) throw std::invalid_argument(std::string("champ non numerique: ") + key);
    return *n;
}

// Unlike required_number, a null value counts as absent, which is how to_json writes an unset
// optional, so a round trip restores nullopt; any other non-number still throws.
std::optional<double> optional_number(const Json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || it->is_null()) return std::nullopt;
    const auto n = number_of(*it);
    if (!n) throw std::invalid_argument(std::string("champ non numerique: ") + key);
    return n;
}

// An absent or null list gives an empty one, and a single non-numeric entry rejects the whole
// record. The sort keeps take_profit_targets and tp_levels_hit ascending whatever order the record
// holds them in.
std::vector<double> number_list(const Json& record, const char* key) {
    std::vector<double> out;
    const auto it = record.find(key);
    if (it == record.end() || it->is_null()) return out;
    if (!it->is_array()) throw std::invalid_argument(std::string("liste attendue: ") + key);
    for (const auto& v : *it) {
        const auto n = number_of(v);
        if (!n) throw std::invalid_argument(std::string("liste non numerique: ") + key);
        out.push_back(*n);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// An unreadable time becomes now, as stored baskets always read.
TimePoint time_or_now(const Json& record, const char* key) {
    const auto it = record.find(key);
    if (it != record.end() && it->is_string())
        if (auto t = parse_utc_text(it->get<std::string>())) return *t;
    return std::chrono::system_clock::now();
}

// Pairs with optional_number: nullopt is stored as JSON null, not as a missing key.
Json optional_json(const std::optional<double>& v) {
    return v ? Json(*v) : Json(nullptr);
}

}  // namespace

namespace detail {

// Booleans, objects, arrays and a null pointer give nullopt; text goes through core::parse_number,
// so "1.5" and 1.5 read alike.
std::optional<double> loose_number(const Json* v) {
    if (!v) return std::nullopt;
    if (v->is_number()) return v->get<double>();
    if (v->is_string()) return core::parse_number(v->get<std::string>());
    return std::nullopt;
}

// The pointer points into args and stays valid only while args lives unchanged; an args that is
// not an object yields nullptr rather than throwing.
const Json* present_arg(const Json& args, const char* key) {
    if (!args.is_object()) return nullptr;
    const auto it = args.find(key);
    return it == args.end() || it->is_null() ? nullptr : &*it;
}

// Splits at the first colon only and lower-cases just the exchange part, so "BINANCE:BTCUSDT"
// gives true with symbol "BTCUSDT". The symbol is written whenever a colon exists, even when the
// exchange is not binance; without a colon nothing is written.
bool is_binance_key(const std::string& key, std::string* symbol) {
    const auto colon = key.find(':');
    if (colon == std::string::npos) return false;
    std::string exchange = key.substr(0, colon);
    std::transform(exchange.begin(), exchange.end(), exchange.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (symbol) *symbol = key.substr(colon + 1);
    return exchange == "binance";
}

// The body runs off the loop, and a std::exception it throws is caught on the worker, so the
// awaiting coroutine receives an {"error": ...} record instead of an exception. Exceptions of
// other types are not caught here.
core::Task<Json> tool_on_worker(std::function<Json()> body) {
    auto work = core::run_sync([body = std::move(body)] {
        try {
            return body();
        } catch (const std::exception& e) {
            Json r = Json::object();
            r["error"] = e.what();
            return r;
        }
    });
    Json r = co_await std::move(work);
    // Success and error records alike go through json_safe and mcp_result.
    co_return core::mcp_result(core::json_safe(r));
}

}  // namespace detail

const char* to_string(LotStatus s) {
    switch (s) {
        case LotStatus::OPEN: return "open";
        case LotStatus::PARTIAL: return "partial";
        case LotStatus::CLOSED: return "closed";
    }
    // Reached only for a value outside the three enumerators, which falls back to "open".
    return "open";
}

LotStatus lot_status_from(std::string_view text) {
    if (text == "open") return LotStatus::OPEN;
    if (text == "partial") return LotStatus::PARTIAL;
    if (text == "closed") return LotStatus::CLOSED;
    throw std::invalid_argument("statut de lot inconnu: " + std::string(text));
}

std::string utc_text(TimePoint tp) {
    std::string s = core::iso_utc_offset(tp);
    // Strips a trailing "+00:00" so the stored text carries no zone; any other suffix is left as
    // it is.
    if (s.size() > 6 && s.compare(s.size() - 6, 6, "+00:00") == 0) s.resize(s.size() - 6);
    return s;
}

std::optional<TimePoint> parse_utc_text(std::string_view text) {
    std::string t(text);
    // Only one trailing Z or z is dropped; a text that was just "Z" becomes empty and counts as
    // unreadable.
    if (!t.empty() && (t.back() == 'Z' || t.back() == 'z')) t.pop_back();
    if (t.empty()) return std::nullopt;
    // A text that already carries an offset is read with it.
    const auto tpos = t.find('T');
    // The search starts at the T so the dashes of the date are not taken for an offset.
    // "...T12:00:00+02:00" keeps its offset, while "...T12:00:00", or a text with no T at all,
    // gets "Z" appended and is read as UTC.
    const bool has_offset =
        tpos != std::string::npos && t.find_first_of("+-", tpos) != std::string::npos;
    return core::parse_iso(has_offset ? t : t + "Z");
}

std::string new_lot_id() {
    // Each thread has its own engine, seeded from random_device mixed with the current time, so
    // threads share no generator state and need no lock.
    thread_local std::mt19937_64 engine{std::random_device{}() ^
                                        static_cast<std::uint64_t>(std::time(nullptr))};
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(engine()));
    // snprintf writes the 64-bit draw as 16 zero-padded hex digits, and only the first 12 are
    // kept. Nothing checks a new id against the ids already in a basket.
    return std::string(buf, 12);
}

// ------------------------------------------------------------------ lot

PositionLot PositionLot::make(double entry_price, double amount_base, double amount_quote) {
    // lot_id and opened_at come from the member initialisers, so each call draws a fresh id and
    // stamps the current time; from_json overwrites them when the record has its own.
    PositionLot lot;
    lot.entry_price = entry_price;
    lot.amount_base = amount_base;
    lot.amount_quote = amount_quote;
    lot.highest_price_since_entry = entry_price;
    return lot;
}

std::vector<double> PositionLot::remaining_targets() const {
    std::vector<double> out;
    // Membership uses exact double equality, so a hit recorded as 110.0000001 does not cancel a
    // target of 110.
    for (double t : take_profit_targets)
        if (std::find(tp_levels_hit.begin(), tp_levels_hit.end(), t) == tp_levels_hit.end())
            out.push_back(t);
    std::sort(out.begin(), out.end());
    return out;
}

void PositionLot::update_high_water(double price) {
    if (price > highest_price_since_entry) highest_price_since_entry = price;
}

// With targets {110, 120}, marking 110 leaves {120}, so the lot becomes PARTIAL; marking 120 next
// leaves none, so it becomes CLOSED. With no targets at all, any call closes the lot. A repeated
// price is not added twice, but the status is still recomputed.
void PositionLot::mark_tp_hit(double tp_price) {
    if (std::find(tp_levels_hit.begin(), tp_levels_hit.end(), tp_price) == tp_levels_hit.end()) {
        tp_levels_hit.push_back(tp_price);
        std::sort(tp_levels_hit.begin(), tp_levels_hit.end());
    }
    status = remaining_targets().empty() ? LotStatus::CLOSED : LotStatus::PARTIAL;
}

Json PositionLot::to_json() const {
    Json j = Json::object();
    j["entry_price"] = entry_price;
    j["amount_base"] = amount_base;
    j["amount_quote"] = amount_quote;
    j["lot_id"] = lot_id;
    j["opened_at"] = utc_text(opened_at);
    j["stop_loss_price"] = optional_json(stop_loss_price);
    j["take_profit_targets"] = take_profit_targets;
    j["tp_levels_hit"] = tp_levels_hit;
    j["trailing_stop_active"] = trailing_stop_active;
    j["trailing_stop_price"] = optional_json(trailing_stop_price);
    j["highest_price_since_entry"] = highest_price_since_entry;
    j["status"] = to_string(status);
    // A metadata value that is not an object is written as an empty object, so the stored record
    // always has one.
    j["metadata"] = metadata.is_object() ? metadata : Json::object();
    return j;
}

PositionLot PositionLot::from_json(const Json& record) {
    if (!record.is_object()) throw std::invalid_argument("lot: objet attendu");
    // The three required numbers go through make, so a record without highest_price_since_entry
    // gets the entry price as its high-water mark.
    PositionLot lot = make(required_number(record, "entry_price"),
                           required_number(record, "amount_base"),
                           required_number(record, "amount_quote"));
    // An absent, non-string or empty lot_id keeps the random id that make drew, so such a record
    // reads to a different id each time it is loaded.
    if (const auto it = record.find("lot_id"); it != record.end() && it->is_string() &&
                                               !it->get<std::string>().empty())
        lot.lot_id = it->get<std::string>();
    lot.opened_at = time_or_now(record, "opened_at");
    lot.stop_loss_price = optional_number(record, "stop_loss_price");
    lot.take_profit_targets = number_list(record, "take_profit_targets");
    lot.tp_levels_hit = number_list(record, "tp_levels_hit");
    // A missing or non-boolean value leaves the default false rather than throwing.
    if (const auto it = record.find("trailing_stop_active"); it != record.end() && it->is_boolean())
        lot.trailing_stop_active = it->get<bool>();
    lot.trailing_stop_price = optional_number(record, "trailing_stop_price");
    if (const auto h = optional_number(record, "highest_price_since_entry"))
        lot.highest_price_since_entry = *h;
    // A missing status means OPEN; a present one that is not one of the three texts throws.
    if (const auto it = record.find("status"); it != record.end()) {
        if (!it->is_string()) throw std::invalid_argument("lot: statut illisible");
        lot.status = lot_status_from(it->get<std::string>());
    }
    if (const auto it = record.find("metadata"); it != record.end() && it->is_object())
        lot.metadata = *it;
    return lot;
}

// ------------------------------------------------------------------ basket

std::string PositionBasket::add_lot(PositionLot lot) {
    // The id is copied before the move, and the lot is appended without checking for an existing
    // lot with the same id.
    std::string id = lot.lot_id;
    lots.push_back(std::move(lot));
    return id;
}

// Removes only the first lot with this id. The erase shifts the later lots, so pointers taken
// earlier from find_lot, open_lots or closed_lots may no longer point at the same lot.
std::optional<PositionLot> PositionBasket::remove_lot(const std::string& lot_id) {
    for (auto it = lots.begin(); it != lots.end(); ++it) {
        if (it->lot_id == lot_id) {
            PositionLot out = std::move(*it);
            lots.erase(it);
            return out;
        }
    }
    return std::nullopt;
}

// The pointer stays valid only until lots next changes, since add_lot or remove_lot may move the
// vector's elements.
PositionLot* PositionBasket::find_lot(const std::string& lot_id) {
    for (auto& lot : lots)
        if (lot.lot_id == lot_id) return &lot;
    return nullptr;
}

// Open here means not CLOSED, so PARTIAL lots are included.
std::vector<const PositionLot*> PositionBasket::open_lots() const {
    std::vector<const PositionLot*> out;
    for (const auto& lot : lots)
        if (lot.is_open()) out.push_back(&lot);
    return out;
}

std::vector<const PositionLot*> PositionBasket::closed_lots() const {
    std::vector<const PositionLot*> out;
    for (const auto& lot : lots)
        if (!lot.is_open()) out.push_back(&lot);
    return out;
}

double PositionBasket::total_amount_base(bool open_only) const {
    double sum = 0;
    for (const auto& lot : lots)
        if (!open_only || lot.is_open()) sum += lot.amount_base;
    return sum;
}

double PositionBasket::total_amount_quote(bool open_only) const {
    double sum = 0;
    for (const auto& lot : lots)
        if (!open_only || lot.is_open()) sum += lot.amount_quote;
    return sum;
}

// Lots of 1 base at 100 and 3 base at 200 give (100 + 600) / 4 = 175. A total base of zero or less
// returns 0.0 instead of dividing.
double PositionBasket::average_entry_price(bool open_only) const {
    double weighted = 0, base = 0;
    for (const auto& lot : lots) {
        if (open_only && !lot.is_open()) continue;
        weighted += lot.entry_price * lot.amount_base;
        base += lot.amount_base;
    }
    return base > 0 ? weighted / base : 0.0;
}

// Values the open lots at one price against what was paid for them. With 2 base held for 200 quote
// at a price of 120, pnl_quote is 240 - 200 = 40 and pnl_pct is 20.
Json PositionBasket::unrealized_pnl(double price) const {
    Json r = Json::object();
    const auto open = open_lots();
    if (open.empty()) {
        r["pnl_quote"] = 0.0;
        r["pnl_pct"] = 0.0;
        r["open_lots"] = 0;
        return r;
    }
    const double base = total_amount_base(true);
    const double quote = total_amount_quote(true);
    const double pnl = base * price - quote;
    r["pnl_quote"] = pnl;
    // A quote cost of zero or less gives 0 percent instead of a division by it.
    r["pnl_pct"] = quote > 0 ? pnl / quote * 100.0 : 0.0;
    r["open_lots"] = open.size();
    r["total_amount_base"] = base;
    r["total_amount_quote"] = quote;
    r["average_entry_price"] = average_entry_price(true);
    return r;
}

Json PositionBasket::to_json() const {
    Json j = Json::object();
    j["pair_key"] = pair_key;
    j["created_at"] = utc_text(created_at);
    Json arr = Json::array();
    for (const auto& lot : lots) arr.push_back(lot.to_json());
    j["lots"] = std::move(arr);
    return j;
}

PositionBasket PositionBasket::from_json(const Json& record) {
    if (!record.is_object()) throw std::invalid_argument("basket: objet attendu");
    PositionBasket b;
    const auto key = record.find("pair_key");
    // pair_key is the only field whose absence or emptiness is fatal; created_at falls back to
    // now.
    if (key == record.end() || !key->is_string() || key->get<std::string>().empty())
        throw std::invalid_argument("basket: pair_key manquant");
    b.pair_key = key->get<std::string>();
    b.created_at = time_or_now(record, "created_at");
    // Missing or null lots give an empty basket, while one unreadable lot throws and rejects the
    // whole record.
    if (const auto it = record.find("lots"); it != record.end() && !it->is_null()) {
        if (!it->is_array()) throw std::invalid_argument("basket: lots illisibles");
        for (const auto& lot : *it) b.lots.push_back(PositionLot::from_json(lot));
    }
    return b;
}

}  // namespace orvane::positions
