/*
 * Keeps the agent's persistent data in one SQLite file: agent state keys, the memory document and
 * its trade journal, sessions, projections, regret history, user instructions, distilled lessons
 * and weekly post-mortems. Each TradingStore shares a StoreCore holding one connection per thread,
 * a recursive write lock and a schema that is created once. Every write runs in a WriteTx (BEGIN
 * IMMEDIATE, or a savepoint when nested on the same thread) and every read in read_snapshot; plain
 * loads fall back to defaults, while strict loads and writes throw. Values are stored as JSON or
 * Python-style text, with keys that have no column kept in an `extra` column and merged back on
 * reading. A process-wide store behind default_store backs the free functions, and an order gate
 * checks the file at start, sets a corrupt file aside and refuses orders until a readable store is
 * opened.
 */
#include "store/db.hpp"

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cmath>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "core/files.hpp"
#include "core/logging.hpp"
#include "core/numbers.hpp"
#include "core/settings.hpp"
#include "core/time.hpp"

namespace orvane::store::db {

namespace fs = std::filesystem;

namespace {

// Creation order matters to nobody but a reader of the file; it is kept
// stable so two stores created by different versions look alike.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS agent_state (
    key TEXT PRIMARY KEY,
    value TEXT
);
CREATE TABLE IF NOT EXISTS trades (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp TEXT NOT NULL,
    action TEXT NOT NULL,
    price TEXT,
    amount_eur TEXT,
    confidence TEXT,
    score REAL,
    score_action TEXT,
    override INTEGER DEFAULT 0,
    trade_context TEXT,
    apm_action TEXT,
    apm_risk TEXT,
    xlm_bought REAL,
    reason TEXT,
    extra TEXT
);
CREATE INDEX IF NOT EXISTS idx_trades_ts ON trades(timestamp);
CREATE INDEX IF NOT EXISTS idx_trades_action ON trades(action);
CREATE TABLE IF NOT EXISTS memory_kv (
    key TEXT PRIMARY KEY,
    value TEXT
);
CREATE TABLE IF NOT EXISTS sessions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT UNIQUE,
    cycles TEXT,
    start_time TEXT,
    end_time TEXT,
    summary TEXT,
    regime TEXT,
    current_thesis TEXT,
    key_decisions TEXT,
    observations TEXT,
    mistakes TEXT,
    what_to_watch TEXT,
    what_to_avoid TEXT,
    notes TEXT,
    extra TEXT
);
CREATE TABLE IF NOT EXISTS session_context (
    key TEXT PRIMARY KEY,
    value TEXT
);
CREATE TABLE IF NOT EXISTS ml_weights (
    id INTEGER PRIMARY KEY,
    data TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS projections_cache (
    id INTEGER PRIMARY KEY,
    data TEXT NOT NULL,
    created_at TEXT
);
CREATE TABLE IF NOT EXISTS projections_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    saved_at TEXT,
    data TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS projections_accuracy (
    key TEXT PRIMARY KEY,
    value TEXT
);
CREATE TABLE IF NOT EXISTS regret_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp TEXT,
    data TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS user_instructions (
    id INTEGER PRIMARY KEY,
    data TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS distilled_lessons (
    id INTEGER PRIMARY KEY,
    data TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS weekly_postmortems (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    week_start TEXT NOT NULL,
    week_end TEXT NOT NULL,
    stats TEXT NOT NULL,
    narrative TEXT NOT NULL,
    provider TEXT,
    created_at TEXT NOT NULL
);
)sql";

// One logger for the whole file, fetched once on first use and shared by every store.
std::shared_ptr<spdlog::logger> store_log() {
    static const auto logger = core::get_logger("xlm.db");
    return logger;
}

// Holds the default (empty) id until set_event_loop_thread registers a thread; while empty,
// check_thread lets every thread through.
std::atomic<std::thread::id> g_loop_thread{};

// Called first by every load and write: these calls block on SQLite locks and busy timeouts, so
// they are refused on the registered event-loop thread and must reach the store through another
// thread.
void check_thread() {
    const auto loop = g_loop_thread.load(std::memory_order_relaxed);
    if (loop != std::thread::id{} && loop == std::this_thread::get_id())
        throw std::logic_error("trading store called on the event-loop thread (use run_sync)");
}

// ------------------------------------------------------------ JSON texts

// Python truthiness, which the older journal and memory files were written
// against: null, false, 0, "" and empty containers are false.
bool truthy(const Json* v) {
    if (v == nullptr) return false;
    switch (v->type()) {
        case Json::value_t::null:
            return false;
        case Json::value_t::boolean:
            return v->get<bool>();
        case Json::value_t::number_integer:
            return v->get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return v->get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            return v->get<double>() != 0.0;
        case Json::value_t::string:  // a string counts as one element for empty()
            return !v->get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return !v->empty();
        // Any other type (such as binary) counts as true.
        default:
            return true;
    }
}

// The key's value, or null when the map lacks it or holds null there.
const Json* field(const Json& map, std::string_view key) {
    if (!map.is_object()) return nullptr;
    const auto it = map.find(std::string(key));
    if (it == map.end() || it->is_null()) return nullptr;
    return &*it;
}

// Python's str() of a scalar: what the older tools stored in text columns.
std::string text_form(const Json& v) {
    // Examples: true gives "True", 42 gives "42", null gives "None", and floats go through
    // core::py_repr; arrays and maps fall to the default branch and become one line of JSON text
    // from dumps_py.
    switch (v.type()) {
        case Json::value_t::string:
            return v.get<std::string>();
        case Json::value_t::boolean:
            return v.get<bool>() ? "True" : "False";
        case Json::value_t::number_integer:
            return std::to_string(v.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return std::to_string(v.get<std::uint64_t>());
        case Json::value_t::number_float:
            return core::py_repr(v.get<double>());
        case Json::value_t::null:
            return "None";
        default:
            return core::dumps_py(v, std::nullopt, false);
    }
}

// True when any float, at any depth of arrays and maps, is NaN or an infinity; integers can never
// be non-finite.
bool has_non_finite(const Json& v) {
    switch (v.type()) {
        case Json::value_t::number_float:
            return !std::isfinite(v.get<double>());
        case Json::value_t::array:
        case Json::value_t::object:
            return std::any_of(v.begin(), v.end(),
                               [](const Json& item) { return has_non_finite(item); });
        default:
            return false;
    }
}

// Rebuilds the value with each NaN or infinite float replaced by its py_repr text, recursing
// through arrays and maps; finite floats and every other type come back unchanged.
Json non_finite_as_text(const Json& v) {
    switch (v.type()) {
        case Json::value_t::number_float:
            return std::isfinite(v.get<double>()) ? v : Json(core::py_repr(v.get<double>()));
        case Json::value_t::array: {
            Json out = Json::array();
            for (const auto& item : v)
                out.push_back(non_finite_as_text(item));
            return out;
        }
        case Json::value_t::object: {
            Json out = Json::object();
            for (const auto& [key, item] : v.items())
                out[key] = non_finite_as_text(item);
            return out;
        }
        default:
            return v;
    }
}

// Used where a stored value must always be writable: a non-finite float is saved as text instead
// of failing; the rebuilding copy is made only when has_non_finite finds one.
std::string lenient_json(const Json& v) {
    return core::dumps_py(has_non_finite(v) ? non_finite_as_text(v) : v, std::nullopt, false);
}

// Used for columns that must stay valid JSON (trade context, extra, session sequences, context
// values): a non-finite float throws invalid_argument naming `what`, which aborts the caller's
// write transaction.
std::string strict_json(const Json& v, std::string_view what) {
    if (has_non_finite(v))
        throw std::invalid_argument(std::string(what) + ": NaN or infinity is not valid JSON");
    return core::dumps_py(v, std::nullopt, false);
}

// ------------------------------------------------------- column helpers

std::optional<Json> decode(const SQLite::Column& c) {
    // A SQL NULL decodes to JSON null, which is a value; nullopt comes only from parse_tolerant,
    // when stored text does not parse.
    if (c.isNull()) return Json(nullptr);
    return core::parse_tolerant(c.getString());
}

// Unparsable text is handed back as a JSON string, so a load never loses a value it cannot read.
Json decoded_or_raw(const SQLite::Column& c) {
    auto v = decode(c);
    return v ? std::move(*v) : Json(c.getString());
}

// A NULL column reads as "", so callers test emptiness once for both NULL and empty text.
std::string text_or_empty(const SQLite::Column& c) {
    return c.isNull() ? std::string() : c.getString();
}

Json text_or_null(const SQLite::Column& c) {
    return c.isNull() ? Json(nullptr) : Json(c.getString());
}

// A REAL column: a number, or the text SQLite kept when it was not numeric.
Json real_value(const SQLite::Column& c) {
    // Integers come back as doubles; callers check isNull first, so a NULL never reaches here.
    if (c.isInteger() || c.isFloat()) return c.getDouble();
    return c.getString();
}

void bind_text(SQLite::Statement& s, int i, const std::string& text) {
    s.bind(i, text);
}

// A missing key or a JSON null binds SQL NULL; anything else binds its Python-style text.
void bind_text_or_null(SQLite::Statement& s, int i, const Json* v) {
    if (v == nullptr) {
        s.bind(i);
    } else {
        s.bind(i, text_form(*v));
    }
}

void bind_optional(SQLite::Statement& s, int i, const std::optional<std::string>& text) {
    if (text) {
        s.bind(i, *text);
    } else {
        s.bind(i);
    }
}

// Binds a value to a REAL column as Python's sqlite3 would: numbers as
// numbers (the column's affinity makes them REAL), anything else as text.
void bind_real(SQLite::Statement& s, int i, const Json* v) {
    // Same null rule as bind_text_or_null: an absent or null value leaves the column NULL.
    if (v == nullptr) {
        s.bind(i);
        return;
    }
    switch (v->type()) {
        case Json::value_t::boolean:
            s.bind(i, static_cast<std::int64_t>(v->get<bool>() ? 1 : 0));
            return;
        case Json::value_t::number_integer:
            s.bind(i, static_cast<std::int64_t>(v->get<std::int64_t>()));
            return;
        case Json::value_t::number_unsigned:
        // Unsigned integers and floats both bind as doubles; a NaN binds NULL, so it reads back as
        // absent.
        case Json::value_t::number_float: {
            const double d = v->get<double>();
            if (std::isnan(d)) {
                s.bind(i);
            } else {
                s.bind(i, d);
            }
            return;
        }
        // Strings, arrays and maps bind their text; the REAL affinity keeps such text as text,
        // which real_value later returns as a string.
        default:
            s.bind(i, text_form(*v));
    }
}

// ------------------------------------------------------------ trade rows

constexpr std::array<std::string_view, 13> kTradeColumns = {
    "timestamp", "action",        "price",      "amount_eur", "confidence", "score", "score_action",
    "override",  "trade_context", "apm_action", "apm_risk",   "xlm_bought", "reason"};

// Keys outside this list have no column of their own and are gathered into the `extra` JSON of the
// row.
bool is_trade_column(std::string_view key) {
    return std::find(kTradeColumns.begin(), kTradeColumns.end(), key) != kTradeColumns.end();
}

// Fourteen placeholders in column order; insert_trade binds them by position 1 to 14.
constexpr const char* kInsertTrade =
    "INSERT INTO trades (timestamp, action, price, amount_eur, confidence, score, score_action, "
    "override, trade_context, apm_action, apm_risk, xlm_bought, reason, extra) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Maps one trade to one row; throws invalid_argument for a non-map or a non-finite float in
// trade_context or extra, before the row is executed. Example: {"action":"BUY","price":5,"fee":2}
// binds action "BUY", price "5", empty text for the other leading columns, override 0 and extra
// {"fee":2}.
void insert_trade(SQLite::Statement& s, const Json& trade) {
    if (!trade.is_object()) throw std::invalid_argument("a trade record must be a map");
    const auto text_or_empty_of = [&](std::string_view key) {
        const Json* v = field(trade, key);
        return v ? text_form(*v) : std::string();
    };
    // Collected before binding so that an empty extra can be stored as NULL instead of "{}".
    Json extra = Json::object();
    for (const auto& [key, value] : trade.items())
        if (!is_trade_column(key)) extra[key] = value;

    // The statement may be reused for many trades (replace_journal_in): reset and clearBindings
    // drop the previous trade's state so no value carries over.
    s.reset();
    s.clearBindings();
    bind_text(s, 1, text_or_empty_of("timestamp"));
    bind_text(s, 2, text_or_empty_of("action"));
    bind_text(s, 3, text_or_empty_of("price"));
    bind_text(s, 4, text_or_empty_of("amount_eur"));
    bind_text(s, 5, text_or_empty_of("confidence"));
    bind_real(s, 6, field(trade, "score"));
    bind_text_or_null(s, 7, field(trade, "score_action"));
    // Override is stored as 1 or 0 from Python truthiness, so "yes", 1 and true all give 1, and ""
    // or 0 give 0.
    s.bind(8, static_cast<std::int64_t>(truthy(field(trade, "override")) ? 1 : 0));
    // The context is stored as strict JSON text, or NULL when absent or null.
    if (const Json* ctx = field(trade, "trade_context")) {
        s.bind(9, strict_json(*ctx, "trade_context"));
    } else {
        s.bind(9);
    }
    bind_text_or_null(s, 10, field(trade, "apm_action"));
    bind_text_or_null(s, 11, field(trade, "apm_risk"));
    bind_real(s, 12, field(trade, "xlm_bought"));
    bind_text_or_null(s, 13, field(trade, "reason"));
    // An empty extra map becomes NULL, which trade_from_row skips.
    if (extra.empty()) {
        s.bind(14);
    } else {
        s.bind(14, strict_json(extra, "trade"));
    }
    s.exec();
}

// Rebuilds a trade map from a row of `SELECT *`. The five leading text fields are always present
// (NULL reads as ""); score and xlm_bought appear only when not NULL; other text fields appear
// only when non-empty; override is always a boolean.
Json trade_from_row(const SQLite::Statement& q) {
    Json t = Json::object();
    t["timestamp"] = text_or_empty(q.getColumn("timestamp"));
    t["action"] = text_or_empty(q.getColumn("action"));
    t["price"] = text_or_empty(q.getColumn("price"));
    t["amount_eur"] = text_or_empty(q.getColumn("amount_eur"));
    t["confidence"] = text_or_empty(q.getColumn("confidence"));
    const auto put_real = [&](const char* name) {
        const auto c = q.getColumn(name);
        if (!c.isNull()) t[name] = real_value(c);
    };
    const auto put_text = [&](const char* name) {
        const std::string text = text_or_empty(q.getColumn(name));
        if (!text.empty()) t[name] = text;
    };
    put_real("score");
    put_text("score_action");
    {
        // A NULL override reads as false, matching the 0 that insert_trade writes for a missing
        // one.
        const auto c = q.getColumn("override");
        t["override"] = !c.isNull() && c.getInt64() != 0;
    }
    {
        // The context comes back decoded, or as its raw text when it does not parse.
        const auto c = q.getColumn("trade_context");
        if (!text_or_empty(c).empty()) t["trade_context"] = decoded_or_raw(c);
    }
    put_text("apm_action");
    put_text("apm_risk");
    put_real("xlm_bought");
    put_text("reason");
    const auto extra_col = q.getColumn("extra");
    if (!text_or_empty(extra_col).empty()) {
        // A fixed column always wins, so price stays text even if some older
        // tool also put a number under that name in the map.
        if (auto extra = decode(extra_col); extra && extra->is_object())
            for (const auto& [key, value] : extra->items())
                if (!t.contains(key)) t[key] = value;
    }
    return t;
}

// ---------------------------------------------------------- memory helpers

bool is_memory_key(std::string_view key) {
    return std::find(kMemoryKeys.begin(), kMemoryKeys.end(), key) != kMemoryKeys.end();
}

// Brings older documents with a single `position` into the `positions` map, filed under
// kLegacyPairKey. Example: {"position":{"qty":3}} with no truthy `positions` gains positions
// {kLegacyPairKey: {"qty":3}}; a truthy `positions` is left as it is, and a document with neither
// gets an empty map.
void apply_legacy_pair_key(Json& doc) {
    const bool has_position = truthy(field(doc, "position"));
    const bool has_positions = truthy(field(doc, "positions"));
    // Truthiness rules: an empty `positions` map still lets a truthy `position` replace it.
    if (has_position && !has_positions) {
        Json positions = Json::object();
        positions[std::string(kLegacyPairKey)] = doc["position"];
        doc["positions"] = std::move(positions);
    } else if (!has_positions) {
        doc["positions"] = Json::object();
    }
}

// `strict_keys`: keys a writer is about to save; a stored value of one of
// them that is not JSON fails the load instead of reading as raw text.
Json load_journal_in(SQLite::Database& db) {
    Json trades = Json::array();
    // Timestamps are text, so the order is by their text; the id breaks ties in insertion order.
    SQLite::Statement q(db, "SELECT * FROM trades ORDER BY timestamp, id");
    while (q.executeStep())
        trades.push_back(trade_from_row(q));
    return trades;
}

// `only_keys`: read just these rows and no journal (a writer of a few keys
// needs neither the journal nor the other keys, and decoding them is most of
// the cost of a load).
Json load_memory_in(SQLite::Database& db, const std::vector<std::string>* strict_keys,
                    const std::vector<std::string>* only_keys = nullptr) {
    // Builds the memory document: the journal under "trades" (unless `only_keys` is given), then
    // each memory_kv row in first-insertion order, then the defaults. Unparsable values read as
    // raw text unless their key is in `strict_keys`.
    Json doc = Json::object();
    if (!only_keys) doc["trades"] = load_journal_in(db);
    SQLite::Statement kv(db, "SELECT key, value FROM memory_kv ORDER BY rowid");
    while (kv.executeStep()) {
        std::string key = kv.getColumn("key").getString();
        // A stray "trades" row in memory_kv is never read, so it can never shadow the journal.
        if (key == "trades") continue;  // the journal is the only source of trades
        if (only_keys &&
            std::find(only_keys->begin(), only_keys->end(), key) == only_keys->end())
            continue;
        const auto c = kv.getColumn("value");
        auto value = decode(c);
        // Checked before the value is stored: a writer about to save this key would otherwise save
        // the raw text back as a JSON string and lose the original.
        if (!value && strict_keys &&
            std::find(strict_keys->begin(), strict_keys->end(), key) != strict_keys->end())
            throw std::runtime_error("stored memory key '" + key +
                                     "' is not valid JSON; refusing to overwrite it");
        doc[key] = value ? std::move(*value) : Json(c.getString());
    }
    const auto wanted = [only_keys](const char* key) {
        return !only_keys || std::find(only_keys->begin(), only_keys->end(), key) != only_keys->end();
    };
    // A missing capital defaults to kDefaultCapital; when `only_keys` leaves it out it is not
    // added.
    if (wanted("capital_initial") && !doc.contains("capital_initial"))
        doc["capital_initial"] = kDefaultCapital;
    if (wanted("positions")) apply_legacy_pair_key(doc);
    return doc;
}

// The table name is pasted into the SQL, so only the fixed table names in this file are passed. ON
// CONFLICT updates the existing row in place, so its rowid, and with it the ORDER BY rowid of
// loads, stays that of the first save.
void upsert_kv(SQLite::Database& db, const char* table, const std::string& key,
               const std::string& value) {
    SQLite::Statement s(db, std::string("INSERT INTO ") + table +
                                " (key, value) VALUES (?, ?) "
                                "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    s.bind(1, key);
    s.bind(2, value);
    s.exec();
}

// Saves only the names in kMemoryKeys that the document holds; other keys of the document,
// "trades" among them, are ignored, and stored keys missing from the document are left untouched.
void save_memory_keys(SQLite::Database& db, const Json& doc) {
    for (const auto key : kMemoryKeys) {
        const std::string k(key);
        if (doc.contains(k)) upsert_kv(db, "memory_kv", k, lenient_json(doc[k]));
    }
}

// Replaces the whole journal inside the caller's transaction: if any trade throws, the delete and
// the inserts before it are rolled back together.
void replace_journal_in(SQLite::Database& db, const Json& trades) {
    if (!trades.is_array()) throw std::invalid_argument("the journal must be a sequence of trades");
    // With AUTOINCREMENT the new rows get ids above every earlier one, so ordering by id still
    // follows insertion across replacements.
    db.exec("DELETE FROM trades");
    SQLite::Statement s(db, kInsertTrade);
    for (const auto& trade : trades)
        insert_trade(s, trade);
}

// ---------------------------------------------------------- session rows

constexpr std::array<std::string_view, 15> kSessionKeys = {
    "session_id",    "cycles",        "start",          "end",           "start_time",   "end_time",
    "summary",       "regime",        "current_thesis", "key_decisions", "observations", "mistakes",
    "what_to_watch", "what_to_avoid", "notes"};

// One sessions row ready for binding: an empty optional binds NULL.
struct SessionRow {
    std::string session_id;
    std::optional<std::string> cycles, start_time, end_time, summary, regime, current_thesis,
        key_decisions, observations, mistakes, what_to_watch, what_to_avoid, notes, extra;
};

// Turns a session map into a row: scalars as Python-style text, the three sequences as strict JSON
// (an absent one as "[]"), and unknown keys as strict JSON in extra. Throws invalid_argument on a
// non-finite float in a sequence or in extra.
SessionRow session_row(const Json& rec) {
    const auto text = [&](std::string_view key) -> std::optional<std::string> {
        const Json* v = field(rec, key);
        return v ? std::optional(text_form(*v)) : std::nullopt;
    };
    // The first key wins when truthy, else the second is used. Example: {"start":"",
    // "start_time":"t0"} stores start_time "t0".
    const auto either = [&](std::string_view a, std::string_view b) {
        return truthy(field(rec, a)) ? text(a) : text(b);
    };
    const auto sequence = [&](std::string_view key) {
        const Json* v = field(rec, key);
        return std::optional(strict_json(v ? *v : Json::array(), key));
    };
    SessionRow row;
    // A missing id is stored as ""; the callers set a non-empty id before this.
    row.session_id = text("session_id").value_or("");
    row.cycles = text("cycles");
    row.start_time = either("start", "start_time");
    row.end_time = either("end", "end_time");
    row.summary = text("summary");
    row.regime = text("regime");
    row.current_thesis = text("current_thesis");
    row.key_decisions = sequence("key_decisions");
    row.observations = sequence("observations");
    row.mistakes = sequence("mistakes");
    row.what_to_watch = text("what_to_watch");
    row.what_to_avoid = text("what_to_avoid");
    row.notes = text("notes");
    Json extra = Json::object();
    for (const auto& [key, value] : rec.items())
        if (std::find(kSessionKeys.begin(), kSessionKeys.end(), key) == kSessionKeys.end())
            extra[key] = value;
    if (!extra.empty()) row.extra = strict_json(extra, "session");
    return row;
}

// Used to choose between insert_session and update_session for one id inside the same write
// transaction.
bool session_exists(SQLite::Database& db, const std::string& session_id) {
    SQLite::Statement q(db, "SELECT 1 FROM sessions WHERE session_id = ?");
    q.bind(1, session_id);
    return q.executeStep();
}

void insert_session(SQLite::Database& db, const SessionRow& r) {
    SQLite::Statement s(db,
                        "INSERT INTO sessions (session_id, cycles, start_time, end_time, summary, "
                        "regime, current_thesis, key_decisions, observations, mistakes, "
                        "what_to_watch, what_to_avoid, notes, extra) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    s.bind(1, r.session_id);
    // Placeholders 2 to 14 follow the column list in the same order as this initializer list.
    int i = 2;
    for (const auto* col : {&r.cycles, &r.start_time, &r.end_time, &r.summary, &r.regime,
                            &r.current_thesis, &r.key_decisions, &r.observations, &r.mistakes,
                            &r.what_to_watch, &r.what_to_avoid, &r.notes, &r.extra})
        bind_optional(s, i++, *col);
    s.exec();
}

// The row keeps its id and its first start time.
void update_session(SQLite::Database& db, const SessionRow& r) {
    SQLite::Statement s(db,
                        "UPDATE sessions SET cycles = ?, end_time = ?, summary = ?, regime = ?, "
                        "current_thesis = ?, key_decisions = ?, observations = ?, mistakes = ?, "
                        "what_to_watch = ?, what_to_avoid = ?, notes = ?, extra = ? "
                        "WHERE session_id = ?");
    // Twelve SET placeholders, then the id at position 13 for the WHERE clause; start_time is not
    // among them.
    int i = 1;
    for (const auto* col :
         {&r.cycles, &r.end_time, &r.summary, &r.regime, &r.current_thesis, &r.key_decisions,
          &r.observations, &r.mistakes, &r.what_to_watch, &r.what_to_avoid, &r.notes, &r.extra})
        bind_optional(s, i++, *col);
    s.bind(i, r.session_id);
    s.exec();
}

// Rebuilds a session map: start_time and end_time come back as "start" and "end", empty sequences
// as [], and every null field is dropped at the end. An extra key is merged only when no fixed
// field has that name, even if that field is null and later dropped.
Json session_from_row(const SQLite::Statement& q) {
    const auto sequence = [&](const char* name) {
        const auto c = q.getColumn(name);
        return text_or_empty(c).empty() ? Json::array() : decoded_or_raw(c);
    };
    Json rec = Json::object();
    rec["session_id"] = text_or_null(q.getColumn("session_id"));
    rec["cycles"] = text_or_null(q.getColumn("cycles"));
    rec["start"] = text_or_null(q.getColumn("start_time"));
    rec["end"] = text_or_null(q.getColumn("end_time"));
    rec["summary"] = text_or_null(q.getColumn("summary"));
    rec["regime"] = text_or_null(q.getColumn("regime"));
    rec["current_thesis"] = text_or_null(q.getColumn("current_thesis"));
    rec["key_decisions"] = sequence("key_decisions");
    rec["observations"] = sequence("observations");
    rec["mistakes"] = sequence("mistakes");
    rec["what_to_watch"] = text_or_null(q.getColumn("what_to_watch"));
    rec["what_to_avoid"] = text_or_null(q.getColumn("what_to_avoid"));
    rec["notes"] = text_or_null(q.getColumn("notes"));
    const auto extra_col = q.getColumn("extra");
    if (!text_or_empty(extra_col).empty())
        if (auto extra = decode(extra_col); extra && extra->is_object())
            for (const auto& [key, value] : extra->items())
                if (!rec.contains(key)) rec[key] = value;
    Json out = Json::object();
    for (const auto& [key, value] : rec.items())
        if (!value.is_null()) out[key] = value;
    return out;
}

// Throws runtime_error naming the file when no text is read or the text does not parse;
// migrate_from_json turns either into an "error: ..." entry for that file.
Json read_json_file(const fs::path& p) {
    auto text = core::read_text(p);
    if (!text) throw std::runtime_error(p.filename().string() + " disappeared");
    auto value = core::parse_tolerant(*text);
    if (!value) throw std::runtime_error(p.filename().string() + " is not valid JSON");
    return std::move(*value);
}

void require_map(const Json& v, std::string_view what) {
    if (!v.is_object()) throw std::invalid_argument(std::string(what) + " must be a map");
}

}  // namespace

// =========================================================== connections

namespace detail {

struct Connection {
    // Each thread opens its own connection, read-write and created on demand, waiting up to
    // busy_timeout on a locked database before failing.
    Connection(const fs::path& file, std::chrono::milliseconds busy_timeout)
        : db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX,
             static_cast<int>(busy_timeout.count())) {
        // WAL lets snapshot readers on other connections run while one writer commits;
        // synchronous=NORMAL is the usual pairing with WAL.
        db.exec("PRAGMA journal_mode=WAL");
        db.exec("PRAGMA synchronous=NORMAL");
        db.exec("PRAGMA foreign_keys=ON");
    }
    SQLite::Database db;
    // Open write transactions on this connection: 1 is the BEGIN IMMEDIATE,
    // deeper levels are savepoints. Only its own thread touches it.
    int depth = 0;
};

// The state every copy of a store shares. Owned through shared_ptr so that per-thread bookkeeping
// can hold weak references to it.
struct StoreCore : std::enable_shared_from_this<StoreCore> {
    StoreCore(fs::path f, StoreOptions o) : file(std::move(f)), options(o) {}

    fs::path file;
    StoreOptions options;
    // Recursive, so a thread that already holds it (an outer WriteTx) can open a nested WriteTx
    // without deadlocking.
    std::recursive_mutex write_lock;
    std::mutex conns_mutex;
    // Keyed by thread id; each thread only adds its own entry, and entries leave through drop at
    // thread end.
    std::unordered_map<std::thread::id, std::unique_ptr<Connection>> conns;
    // Set once the schema has been executed; a failed attempt leaves it false so the next
    // ready_connection tries again.
    std::atomic<bool> schema_ready{false};

    Connection& connection();
    // This thread's connection, with the schema in place.
    Connection& ready_connection();
    void drop(std::thread::id id);
    std::size_t open_count() {
        std::lock_guard g(conns_mutex);
        return conns.size();
    }
    std::string now() const {
        return core::iso_local_us(options.clock ? options.clock->now()
                                                : std::chrono::system_clock::now());
    }
};

}  // namespace detail

namespace {

using detail::Connection;
using detail::StoreCore;

// Closes, at thread end, the connections this thread opened on stores that
// still exist. Worker threads come and go; their connections must not pile up.
struct ThreadConnections {
    // Weak, so a thread never keeps a destroyed store alive; its connection closes with the store
    // instead.
    std::vector<std::weak_ptr<StoreCore>> stores;

    // Expired entries are pruned on each add, so a long-lived thread touching many short-lived
    // stores does not grow the list without end.
    void add(std::weak_ptr<StoreCore> store) {
        std::erase_if(stores, [](const auto& w) { return w.expired(); });
        stores.push_back(std::move(store));
    }
    // Runs as each thread ends and closes its connection on each store that still exists.
    ~ThreadConnections() {
        const auto id = std::this_thread::get_id();
        for (auto& w : stores)
            if (auto store = w.lock()) store->drop(id);
    }
};

ThreadConnections& thread_connections() {
    thread_local ThreadConnections connections;
    return connections;
}

}  // namespace

// Returns this thread's connection, opening it on first use. The file is opened outside
// conns_mutex so other threads are not held up; no other thread can insert this thread's id in
// between, so the second lock only publishes it.
detail::Connection& detail::StoreCore::connection() {
    const auto id = std::this_thread::get_id();
    {
        std::lock_guard g(conns_mutex);
        if (auto it = conns.find(id); it != conns.end()) return *it->second;
    }
    auto fresh = std::make_unique<Connection>(file, options.busy_timeout);
    Connection& ref = *fresh;
    {
        std::lock_guard g(conns_mutex);
        conns.emplace(id, std::move(fresh));
    }
    // Registered only when the connection is new, so a thread lists each store once per connection
    // it opened.
    thread_connections().add(weak_from_this());
    return ref;
}

// Double-checked: the atomic flag skips the lock once the schema exists; otherwise the write lock
// serialises threads and the second check stops a second run of the schema.
detail::Connection& detail::StoreCore::ready_connection() {
    Connection& c = connection();
    if (!schema_ready.load()) {
        std::lock_guard g(write_lock);
        if (!schema_ready.load()) {
            // IMMEDIATE takes the database write lock at once, so two processes creating the same
            // file do not both half-create it.
            SQLite::Transaction tx(c.db, SQLite::TransactionBehavior::IMMEDIATE);
            c.db.exec(kSchema);
            tx.commit();
            schema_ready = true;
        }
    }
    return c;
}

// The connection is moved out under the mutex and closed when `closing` goes out of scope, after
// the lock is released.
void detail::StoreCore::drop(std::thread::id id) {
    std::unique_ptr<Connection> closing;
    {
        std::lock_guard g(conns_mutex);
        if (auto it = conns.find(id); it != conns.end()) {
            closing = std::move(it->second);
            conns.erase(it);
        }
    }
}

namespace {

// One write transaction under the store lock: BEGIN IMMEDIATE at the outer
// level (the write lock is taken up front, so a load-change-save never meets
// a concurrent writer half way), a savepoint when nested on the same thread.
// Rolls back unless committed.
class WriteTx {
  public:
    // Members initialise in declaration order: the store lock is held before the connection is
    // fetched and the level read, so depth is never read while another transaction of this thread
    // changes it.
    explicit WriteTx(StoreCore& core)
        : lock_(core.write_lock), conn_(core.ready_connection()), level_(conn_.depth + 1) {
        // Level 1 opens the real transaction; deeper levels open a savepoint named after the
        // level, so nested_2 and nested_3 never clash.
        conn_.db.exec(level_ == 1 ? std::string("BEGIN IMMEDIATE") : "SAVEPOINT " + savepoint());
        conn_.depth = level_;
    }
    // Runs when commit was not reached, including when an exception unwinds: the whole transaction
    // or only this savepoint is undone. Errors are logged, not thrown, since throwing from a
    // destructor during unwinding would terminate the program.
    ~WriteTx() {
        if (done_) return;
        try {
            if (level_ == 1) {
                conn_.db.exec("ROLLBACK");
            } else {
                // ROLLBACK TO undoes the savepoint's work but keeps the savepoint open; RELEASE
                // then removes it so the outer level goes on.
                conn_.db.exec("ROLLBACK TO " + savepoint());
                conn_.db.exec("RELEASE " + savepoint());
            }
        } catch (const std::exception& e) {
            store_log()->warn("rollback failed: {}", e.what());
        }
        conn_.depth = level_ - 1;
    }
    WriteTx(const WriteTx&) = delete;
    WriteTx& operator=(const WriteTx&) = delete;

    SQLite::Database& db() { return conn_.db; }

    // At a nested level RELEASE merges the changes into the outer transaction; they reach the file
    // only when level 1 commits.
    void commit() {
        conn_.db.exec(level_ == 1 ? std::string("COMMIT") : "RELEASE " + savepoint());
        done_ = true;
        conn_.depth = level_ - 1;
    }

  private:
    std::string savepoint() const { return "nested_" + std::to_string(level_); }

    std::unique_lock<std::recursive_mutex> lock_;
    Connection& conn_;
    int level_;
    bool done_ = false;
};

// Runs a read as one snapshot (a deferred transaction), or inside the
// thread's open write transaction when there is one.
template <class F>
auto read_snapshot(StoreCore& core, F&& f) {
    // Reads do not take the write lock: with WAL a deferred transaction sees one consistent
    // snapshot while other connections write.
    Connection& c = core.ready_connection();
    // Inside this thread's own write transaction a read sees that transaction's uncommitted
    // changes, which a load-change-save needs.
    if (c.depth > 0) return f(c.db);
    // Marks depth 1 while the snapshot is open, so a nested read or write on this thread reuses it
    // instead of issuing a second BEGIN.
    struct Snapshot {
        explicit Snapshot(Connection& conn) : c(conn) {
            c.db.exec("BEGIN");
            c.depth = 1;
        }
        // Runs on success and on exception alike; a read has nothing to keep, so a failed COMMIT
        // is followed by a ROLLBACK and any error is swallowed.
        ~Snapshot() {
            try {
                c.db.exec("COMMIT");
            } catch (...) {
                try {
                    c.db.exec("ROLLBACK");
                } catch (...) {
                }
            }
            c.depth = 0;
        }
        Connection& c;
    } snapshot(c);
    return f(c.db);
}

// A load: never fails, answers `fallback` (and says why in the log).
template <class F>
Json load_or(StoreCore& core, const char* what, Json fallback, F&& f) {
    // The event-loop check sits outside the try, so a call on the loop thread throws instead of
    // returning the fallback.
    check_thread();
    try {
        return read_snapshot(core, std::forward<F>(f));
    } catch (const std::exception& e) {
        store_log()->warn("{}: read failed, using the default: {}", what, e.what());
        return fallback;
    }
}

// What load_state returns when the agent_state table is empty or cannot be read.
Json default_state() {
    Json s = Json::object();
    s["last_cycle"] = 0;
    s["total_cycles_all_sessions"] = 0;
    s["session_cycles"] = 0;
    return s;
}

// What load_memory returns when the store cannot be read.
Json default_memory() {
    Json m = Json::object();
    m["capital_initial"] = kDefaultCapital;
    m["trades"] = Json::array();
    m["positions"] = Json::object();
    return m;
}

// Reads the single row with id 1: nullopt when there is none, runtime_error when its text is not
// JSON.
std::optional<Json> single_row(SQLite::Database& db, const char* table) {
    SQLite::Statement q(db, std::string("SELECT data FROM ") + table + " WHERE id = 1");
    if (!q.executeStep()) return std::nullopt;
    const auto c = q.getColumn("data");
    auto v = decode(c);
    if (!v) throw std::runtime_error(std::string(table) + " holds a value that is not JSON");
    return v;
}

// INSERT OR REPLACE with the fixed id 1 keeps at most one row in the table.
void replace_single_row(SQLite::Database& db, const char* table, const std::string& data) {
    SQLite::Statement s(
        db, std::string("INSERT OR REPLACE INTO ") + table + " (id, data) VALUES (1, ?)");
    s.bind(1, data);
    s.exec();
}

}  // namespace

// ============================================================ TradingStore

TradingStore::TradingStore(fs::path file, StoreOptions options)
    : core_(std::make_shared<detail::StoreCore>(std::move(file), options)) {
    // Preparing the file early surfaces problems at construction, but a failure is only logged:
    // the schema flag stays unset and the first load or write tries again.
    try {
        core_->ready_connection();
    } catch (const std::exception& e) {
        store_log()->warn("cannot prepare {} yet: {}", core_->file.string(), e.what());
    }
}

TradingStore::~TradingStore() = default;

const fs::path& TradingStore::path() const {
    return core_->file;
}

// The number of threads that currently hold a connection to this store.
std::size_t TradingStore::open_connections() const {
    return core_->open_count();
}

// ---------------------------------------------------------- agent state

Json TradingStore::load_state() const {
    // Values come back decoded, or as raw text when they do not parse; any read error yields
    // default_state.
    return load_or(*core_, "load_state", default_state(), [](SQLite::Database& db) {
        Json state = Json::object();
        SQLite::Statement q(db, "SELECT key, value FROM agent_state ORDER BY rowid");
        while (q.executeStep())
            state[q.getColumn("key").getString()] = decoded_or_raw(q.getColumn("value"));
        // An empty table means a new store, so the defaults stand in for it.
        return state.empty() ? default_state() : state;
    });
}

// Upserts each key of the map; stored keys the map lacks are left untouched. Throws
// invalid_argument for a non-map before any transaction opens.
void TradingStore::save_state(const Json& state) {
    check_thread();
    require_map(state, "the agent state");
    WriteTx tx(*core_);
    for (const auto& [key, value] : state.items())
        upsert_kv(tx.db(), "agent_state", key, lenient_json(value));
    tx.commit();
}

// Adds `delta` inside one write transaction so concurrent increments never lose a step. Examples:
// stored 41 and delta 1 give 42; stored 2.5 and delta 1 give 3.5; an absent key gives delta
// itself; a stored text throws runtime_error and nothing is written.
Json TradingStore::increment_state(std::string_view key, long long delta) {
    check_thread();
    WriteTx tx(*core_);
    Json current = nullptr;
    {
        SQLite::Statement q(tx.db(), "SELECT value FROM agent_state WHERE key = ?");
        q.bind(1, std::string(key));
        if (q.executeStep()) current = decoded_or_raw(q.getColumn("value"));
    }
    Json next;
    if (current.is_null()) {
        next = static_cast<std::int64_t>(delta);
    } else if (current.is_number_integer()) {
        next = current.get<std::int64_t>() + static_cast<std::int64_t>(delta);
    } else if (current.is_number()) {
        next = current.get<double>() + static_cast<double>(delta);
    } else {
        throw std::runtime_error("agent state '" + std::string(key) + "' is not a number");
    }
    upsert_kv(tx.db(), "agent_state", std::string(key), lenient_json(next));
    tx.commit();
    return next;
}

// Hands `fn` the stored value (null when absent or stored as null) and writes back whatever it
// leaves, null included, all in one write transaction; an exception from fn rolls the transaction
// back.
Json TradingStore::update_state(std::string_view key, const Update& fn) {
    check_thread();
    WriteTx tx(*core_);
    Json value = nullptr;
    {
        SQLite::Statement q(tx.db(), "SELECT value FROM agent_state WHERE key = ?");
        q.bind(1, std::string(key));
        if (q.executeStep()) value = decoded_or_raw(q.getColumn("value"));
    }
    fn(value);
    upsert_kv(tx.db(), "agent_state", std::string(key), lenient_json(value));
    tx.commit();
    return value;
}

// ------------------------------------------------------- memory document

Json TradingStore::load_memory() const {
    // The whole document with the journal; any read error yields default_memory.
    return load_or(*core_, "load_memory", default_memory(),
                   [](SQLite::Database& db) { return load_memory_in(db, nullptr); });
}

// Unlike load_memory, errors reach the caller, and a stored value of one of `keys` that is not
// JSON throws instead of reading as text.
Json TradingStore::load_memory_strict(const std::vector<std::string>& keys) const {
    check_thread();
    return read_snapshot(*core_, [&keys](SQLite::Database& db) { return load_memory_in(db, &keys); });
}

namespace {

// The one read-change-write of the memory document: a strict load of the
// rows asked (`only` null: the whole document with the journal), fn, and
// the save of `keys`, in one write transaction.
Json update_memory_in(StoreCore& core, const std::vector<std::string>& keys,
                      const std::vector<std::string>* only, const TradingStore::Update& fn) {
    // Rejected before the write lock is taken, so a wrong name costs no transaction.
    for (const auto& key : keys)
        if (!is_memory_key(key))
            throw std::invalid_argument("'" + key + "' is not a persisted memory key");
    WriteTx tx(core);
    // `keys` serve as the strict list: a value that would be overwritten must parse, else the call
    // throws and nothing is saved.
    Json doc = load_memory_in(tx.db(), &keys, only);
    fn(doc);
    // Checked after fn, since fn may replace the whole document with something that is not a map.
    require_map(doc, "the memory document");
    // Only the listed keys are written back; a key fn removed from the document keeps its stored
    // value.
    for (const auto& key : keys)
        if (doc.contains(key)) upsert_kv(tx.db(), "memory_kv", key, lenient_json(doc[key]));
    tx.commit();
    return doc;
}

}  // namespace

// Loads the whole document, journal included, before fn; only `keys` are saved.
Json TradingStore::update_memory(const std::vector<std::string>& keys, const Update& fn) {
    check_thread();
    return update_memory_in(*core_, keys, nullptr, fn);
}

Json TradingStore::update_memory_keys(const std::vector<std::string>& keys, const Update& fn) {
    check_thread();
    // `positions` may be derived from a lone legacy `position`: read both.
    std::vector<std::string> rows = keys;
    if (std::find(rows.begin(), rows.end(), "positions") != rows.end() &&
        std::find(rows.begin(), rows.end(), "position") == rows.end())
        rows.emplace_back("position");
    // Example: keys {"positions"} read rows {"positions","position"} with no journal, and save
    // only "positions".
    return update_memory_in(*core_, keys, &rows, fn);
}

// Errors reach the caller; no fallback.
Json TradingStore::load_journal() const {
    check_thread();
    return read_snapshot(*core_, [](SQLite::Database& db) { return load_journal_in(db); });
}

// Saves the memory keys of the document; the journal is neither read nor written.
void TradingStore::save_memory(const Json& memory) {
    check_thread();
    require_map(memory, "the memory document");
    WriteTx tx(*core_);
    save_memory_keys(tx.db(), memory);
    tx.commit();
}

// Throws invalid_argument when `trades` is not an array; the delete is undone with everything
// else.
void TradingStore::replace_journal(const Json& trades) {
    check_thread();
    WriteTx tx(*core_);
    replace_journal_in(tx.db(), trades);
    tx.commit();
}

void TradingStore::append_trade(const Json& trade) {
    check_thread();
    WriteTx tx(*core_);
    SQLite::Statement s(tx.db(), kInsertTrade);
    insert_trade(s, trade);
    tx.commit();
}

// Removes every row whose action is exactly "HOLD".
void TradingStore::delete_hold_trades() {
    check_thread();
    WriteTx tx(*core_);
    tx.db().exec("DELETE FROM trades WHERE action = 'HOLD'");
    tx.commit();
}

// A HOLD replaces all earlier HOLD rows, so after it the journal holds that one HOLD; other
// actions are appended beside them. The match is on the exact string "HOLD", so "hold" does not
// clear anything.
void TradingStore::record_trade(const Json& trade) {
    check_thread();
    WriteTx tx(*core_);
    const Json* action = field(trade, "action");
    if (action && action->is_string() && action->get<std::string>() == "HOLD")
        tx.db().exec("DELETE FROM trades WHERE action = 'HOLD'");
    SQLite::Statement s(tx.db(), kInsertTrade);
    insert_trade(s, trade);
    tx.commit();
}

// --------------------------------------------------------------- sessions

Json TradingStore::load_session_history() const {
    // Returned when the read fails.
    Json fallback = Json::object();
    fallback["sessions"] = Json::array();
    fallback["global_context"] = Json::object();
    return load_or(*core_, "load_session_history", fallback, [](SQLite::Database& db) {
        Json doc = Json::object();
        doc["sessions"] = Json::array();
        // The inner query keeps the kSessionsKept newest rows; the outer one puts them back in
        // ascending id order.
        SQLite::Statement q(db, "SELECT * FROM (SELECT * FROM sessions ORDER BY id DESC LIMIT " +
                                    std::to_string(kSessionsKept) + ") ORDER BY id");
        while (q.executeStep())
            doc["sessions"].push_back(session_from_row(q));
        doc["global_context"] = Json::object();
        SQLite::Statement c(db, "SELECT key, value FROM session_context ORDER BY rowid");
        while (c.executeStep())
            doc["global_context"][c.getColumn("key").getString()] =
                decoded_or_raw(c.getColumn("value"));
        return doc;
    });
}

// Writes or updates one session and the shared context. Everything that can throw on the input
// (the map check, state load, id and row building) runs before the write lock is taken; the
// context upsert, the insert or update and the pruning then commit together.
Json TradingStore::save_session_summary(const Json& summary, const std::optional<Json>& state) {
    check_thread();
    require_map(summary, "the session summary");
    // Without a given state the stored one is loaded in its own snapshot, before the write
    // transaction.
    const Json st = state ? *state : load_state();
    const std::string now = core_->now();

    std::string session_id;
    // A falsy id ("" or 0) counts as none. Example without one: session_start "abcdefghijklmn" and
    // 12 total cycles give "session_abcdefghij_12"; with neither value the id is
    // "session_unknown_0".
    if (const Json* given = field(summary, "session_id"); truthy(given)) {
        session_id = text_form(*given);
    } else {
        const Json* start = field(st, "session_start");
        const Json* cycles = field(st, "total_cycles_all_sessions");
        session_id = "session_" + core::utf8_prefix(start ? text_form(*start) : "unknown", 10) +
                     "_" + (cycles ? text_form(*cycles) : "0");
    }

    Json context = Json::object();
    context["last_updated"] = now;
    // Only truthy values reach the global context, so an empty thesis never clears the stored one;
    // last_updated is always written.
    for (const char* key : {"current_thesis", "what_to_watch", "what_to_avoid", "regime"})
        if (const Json* v = field(summary, key); truthy(v)) context[key] = *v;

    Json rec = summary;
    rec["session_id"] = session_id;
    // A summary without a start takes the state's session_start, else now; on an existing row
    // update_session keeps the first start time anyway.
    if (!truthy(field(rec, "start")) && !truthy(field(rec, "start_time"))) {
        const Json* start = field(st, "session_start");
        rec["start"] = start ? *start : Json(now);
    }
    // The end is always the save time, overwriting any end the caller passed.
    rec["end"] = now;
    const SessionRow row = session_row(rec);

    WriteTx tx(*core_);
    for (const auto& [key, value] : context.items())
        upsert_kv(tx.db(), "session_context", key, strict_json(value, key));
    if (session_exists(tx.db(), session_id)) {
        update_session(tx.db(), row);
    } else {
        insert_session(tx.db(), row);
    }
    // Prunes everything but the kSessionsKept newest ids, which may remove the oldest row right
    // after an insert.
    tx.db().exec(
        "DELETE FROM sessions WHERE id NOT IN "
        "(SELECT id FROM sessions ORDER BY id DESC LIMIT " +
        std::to_string(kSessionsKept) + ")");
    tx.commit();

    Json result = Json::object();
    result["status"] = "saved";
    result["session_id"] = session_id;
    return result;
}

// ------------------------------------------- single-row documents, histories

Json TradingStore::load_ml_weights() const {
    // An absent row gives an empty map; a row that is not JSON logs and also gives an empty map
    // through load_or.
    return load_or(*core_, "load_ml_weights", Json::object(), [](SQLite::Database& db) {
        return single_row(db, "ml_weights").value_or(Json::object());
    });
}

void TradingStore::save_ml_weights(const Json& weights) {
    check_thread();
    WriteTx tx(*core_);
    replace_single_row(tx.db(), "ml_weights", lenient_json(weights));
    tx.commit();
}

// Null when nothing has been cached or the read fails.
Json TradingStore::load_projections_cache() const {
    return load_or(*core_, "load_projections_cache", nullptr, [](SQLite::Database& db) {
        return single_row(db, "projections_cache").value_or(Json(nullptr));
    });
}

void TradingStore::save_projections_cache(const Json& projection) {
    check_thread();
    // Serialised before the write lock, so the lock is held only for the insert.
    const std::string data = lenient_json(projection);
    WriteTx tx(*core_);
    SQLite::Statement s(tx.db(),
                        "INSERT OR REPLACE INTO projections_cache (id, data, created_at) "
                        "VALUES (1, ?, ?)");
    s.bind(1, data);
    s.bind(2, core_->now());
    s.exec();
    tx.commit();
}

namespace {

// The projection history document as load_projections_history gives it;
// throws what the database throws.
Json projections_history_in(SQLite::Database& db) {
    // Reads the kProjectionsRead newest entries in ascending id order; rows that do not parse or
    // decode to null are skipped rather than failing the load.
    Json doc = Json::object();
    doc["projections"] = Json::array();
    SQLite::Statement q(db,
                        "SELECT data FROM (SELECT id, data FROM projections_history "
                        "ORDER BY id DESC LIMIT " +
                            std::to_string(kProjectionsRead) + ") ORDER BY id");
    while (q.executeStep())
        if (auto v = decode(q.getColumn("data")); v && !v->is_null())
            doc["projections"].push_back(std::move(*v));
    doc["accuracy_stats"] = Json::object();
    SQLite::Statement a(db, "SELECT key, value FROM projections_accuracy ORDER BY rowid");
    while (a.executeStep())
        doc["accuracy_stats"][a.getColumn("key").getString()] =
            decoded_or_raw(a.getColumn("value"));
    return doc;
}

void write_projections_history(SQLite::Database& db, const Json& history, const std::string& now) {
    require_map(history, "the projection history");
    // Without `projections` the caller only updates statistics: the rows stay.
    if (history.contains("projections")) {
        const Json& entries = history["projections"];
        if (!entries.is_array()) throw std::invalid_argument("projections must be a sequence");
        // The entries replace all stored rows, so the table holds exactly the given sequence.
        db.exec("DELETE FROM projections_history");
        SQLite::Statement s(db, "INSERT INTO projections_history (saved_at, data) VALUES (?, ?)");
        for (const auto& entry : entries) {
            const Json* saved_at = field(entry, "saved_at");
            s.reset();
            // Each row's saved_at is the entry's own, else the save time, so re-saving an old
            // entry keeps its time.
            s.bind(1, saved_at ? text_form(*saved_at) : now);
            s.bind(2, lenient_json(entry));
            s.exec();
        }
    }
    // Stats are upserted key by key as strict JSON: stored stats the map lacks stay, and a
    // non-finite value throws and undoes the whole save.
    if (const Json* stats = field(history, "accuracy_stats")) {
        require_map(*stats, "accuracy_stats");
        for (const auto& [key, value] : stats->items())
            upsert_kv(db, "projections_accuracy", key, strict_json(value, key));
    }
}

// Every stored entry in insertion order; unparsable or null rows are skipped.
Json regret_history_in(SQLite::Database& db) {
    Json entries = Json::array();
    SQLite::Statement q(db, "SELECT data FROM regret_history ORDER BY id");
    while (q.executeStep())
        if (auto v = decode(q.getColumn("data")); v && !v->is_null())
            entries.push_back(std::move(*v));
    return entries;
}

void write_regret_history(SQLite::Database& db, const Json& entries, const std::string& now) {
    if (!entries.is_array()) throw std::invalid_argument("the regret history must be a sequence");
    // Only the last kRegretKept entries are stored. Example: with kRegretKept + 3 entries, `first`
    // is 3 and the three oldest are dropped.
    const std::size_t first = entries.size() > kRegretKept ? entries.size() - kRegretKept : 0;
    db.exec("DELETE FROM regret_history");
    SQLite::Statement s(db, "INSERT INTO regret_history (timestamp, data) VALUES (?, ?)");
    for (std::size_t i = first; i < entries.size(); ++i) {
        const Json* ts = field(entries[i], "timestamp");
        s.reset();
        s.bind(1, ts ? text_form(*ts) : now);
        s.bind(2, lenient_json(entries[i]));
        s.exec();
    }
}

}  // namespace

// Returned when the read fails.
Json TradingStore::load_projections_history() const {
    Json fallback = Json::object();
    fallback["projections"] = Json::array();
    fallback["accuracy_stats"] = Json::object();
    return load_or(*core_, "load_projections_history", fallback,
                   [](SQLite::Database& db) { return projections_history_in(db); });
}

void TradingStore::save_projections_history(const Json& history) {
    check_thread();
    // Checked again before the transaction so a non-map fails without taking the write lock.
    require_map(history, "the projection history");
    WriteTx tx(*core_);
    write_projections_history(tx.db(), history, core_->now());
    tx.commit();
}

Json TradingStore::update_projections_history(const Update& fn) {
    check_thread();
    WriteTx tx(*core_);
    Json doc = projections_history_in(tx.db());
    // The copy lets an unchanged document skip the delete and rewrite of every row.
    const Json before = doc;
    fn(doc);
    // Unchanged: the rows stay as they are (a comparison with nothing new
    // runs every cycle).
    if (doc != before) write_projections_history(tx.db(), doc, core_->now());
    tx.commit();
    return doc;
}

Json TradingStore::load_regret_history() const {
    return load_or(*core_, "load_regret_history", Json::array(),
                   [](SQLite::Database& db) { return regret_history_in(db); });
}

// Throws invalid_argument for a non-sequence before the write lock is taken.
void TradingStore::save_regret_history(const Json& entries) {
    check_thread();
    if (!entries.is_array()) throw std::invalid_argument("the regret history must be a sequence");
    const std::string now = core_->now();
    WriteTx tx(*core_);
    write_regret_history(tx.db(), entries, now);
    tx.commit();
}

// Hands fn every stored entry, writes back the last kRegretKept, and returns the same trimmed tail
// that was stored.
Json TradingStore::update_regret_history(const Update& fn) {
    check_thread();
    WriteTx tx(*core_);
    Json entries = regret_history_in(tx.db());
    fn(entries);
    write_regret_history(tx.db(), entries, core_->now());
    tx.commit();
    const std::size_t first = entries.size() > kRegretKept ? entries.size() - kRegretKept : 0;
    return Json(entries.begin() + static_cast<std::ptrdiff_t>(first), entries.end());
}

// An empty sequence when nothing is stored or the read fails.
Json TradingStore::load_user_instructions() const {
    return load_or(*core_, "load_user_instructions", Json::array(), [](SQLite::Database& db) {
        return single_row(db, "user_instructions").value_or(Json::array());
    });
}

void TradingStore::save_user_instructions(const Json& instructions) {
    check_thread();
    WriteTx tx(*core_);
    replace_single_row(tx.db(), "user_instructions", lenient_json(instructions));
    tx.commit();
}

// An absent row gives fn an empty sequence; a stored value that is not JSON throws and nothing is
// written.
Json TradingStore::update_instructions(const Update& fn) {
    check_thread();
    WriteTx tx(*core_);
    Json value = single_row(tx.db(), "user_instructions").value_or(Json::array());
    fn(value);
    replace_single_row(tx.db(), "user_instructions", lenient_json(value));
    tx.commit();
    return value;
}

// Gives {"rules": ..., "updated_at": ...} from the single row, or an empty map when there is none
// or the read fails.
Json TradingStore::load_distilled_lessons() const {
    return load_or(*core_, "load_distilled_lessons", Json::object(), [](SQLite::Database& db) {
        SQLite::Statement q(db, "SELECT data, updated_at FROM distilled_lessons WHERE id = 1");
        Json doc = Json::object();
        if (!q.executeStep()) return doc;
        auto rules = decode(q.getColumn("data"));
        if (!rules) throw std::runtime_error("distilled_lessons holds a value that is not JSON");
        doc["rules"] = std::move(*rules);
        doc["updated_at"] = text_or_empty(q.getColumn("updated_at"));
        return doc;
    });
}

// Overwrites the single row; updated_at is always the save time.
void TradingStore::save_distilled_lessons(const Json& rules) {
    check_thread();
    const std::string data = lenient_json(rules);
    WriteTx tx(*core_);
    SQLite::Statement s(tx.db(),
                        "INSERT OR REPLACE INTO distilled_lessons (id, data, updated_at) "
                        "VALUES (1, ?, ?)");
    s.bind(1, data);
    s.bind(2, core_->now());
    s.exec();
    tx.commit();
}

// Inserts one post-mortem and returns its row id. The four required fields are checked before the
// write lock, so a missing one throws invalid_argument with nothing started.
std::int64_t TradingStore::save_weekly_postmortem(const Json& postmortem) {
    check_thread();
    require_map(postmortem, "the weekly post-mortem");
    // A key holding null counts as missing.
    const auto required = [&](const char* key) -> const Json& {
        const Json* v = field(postmortem, key);
        if (!v) throw std::invalid_argument(std::string("weekly post-mortem without ") + key);
        return *v;
    };
    const std::string week_start = text_form(required("week_start"));
    const std::string week_end = text_form(required("week_end"));
    const std::string stats = lenient_json(required("stats"));
    const std::string narrative = text_form(required("narrative"));
    const Json* provider = field(postmortem, "provider");

    WriteTx tx(*core_);
    SQLite::Statement s(tx.db(),
                        "INSERT INTO weekly_postmortems (week_start, week_end, stats, narrative, "
                        "provider, created_at) VALUES (?, ?, ?, ?, ?, ?)");
    s.bind(1, week_start);
    s.bind(2, week_end);
    s.bind(3, stats);
    s.bind(4, narrative);
    // A missing provider is stored as "".
    s.bind(5, provider ? text_form(*provider) : std::string());
    s.bind(6, core_->now());
    s.exec();
    // Read on the transaction's own connection before commit, so it is this insert's id even when
    // other threads insert too.
    const std::int64_t id = tx.db().getLastInsertRowid();
    tx.commit();
    return id;
}

// Newest first, at most `limit` rows; SQLite treats a negative limit as no limit.
Json TradingStore::load_weekly_postmortems(int limit) const {
    return load_or(*core_, "load_weekly_postmortems", Json::array(), [limit](SQLite::Database& db) {
        Json out = Json::array();
        SQLite::Statement q(db, "SELECT * FROM weekly_postmortems ORDER BY id DESC LIMIT ?");
        q.bind(1, limit);
        while (q.executeStep()) {
            Json pm = Json::object();
            pm["id"] = q.getColumn("id").getInt64();
            pm["week_start"] = text_or_empty(q.getColumn("week_start"));
            pm["week_end"] = text_or_empty(q.getColumn("week_end"));
            auto stats = decode(q.getColumn("stats"));
            // A stats column that is null or does not parse reads as an empty map.
            pm["stats"] = stats && !stats->is_null() ? std::move(*stats) : Json::object();
            pm["narrative"] = text_or_empty(q.getColumn("narrative"));
            pm["provider"] = text_or_empty(q.getColumn("provider"));
            pm["created_at"] = text_or_empty(q.getColumn("created_at"));
            out.push_back(std::move(pm));
        }
        return out;
    });
}

// The created_at of the newest post-mortem, or null when there is none or the read fails.
Json TradingStore::last_weekly_postmortem_at() const {
    return load_or(*core_, "last_weekly_postmortem_at", nullptr, [](SQLite::Database& db) {
        SQLite::Statement q(db,
                            "SELECT created_at FROM weekly_postmortems ORDER BY id DESC LIMIT 1");
        return q.executeStep() ? text_or_null(q.getColumn("created_at")) : Json(nullptr);
    });
}

// ------------------------------------------------------------------ import

Json TradingStore::migrate_from_json(const fs::path& dir, bool force) {
    // Imports the older JSON files of `dir` into the store and reports per file. Without `force` a
    // store already holding trades or memory keys is refused with MigrationRefused, before
    // anything is read.
    check_thread();
    if (!force) {
        // Both counts come from one snapshot so they describe the same moment.
        const auto [trades, keys] = read_snapshot(*core_, [](SQLite::Database& db) {
            SQLite::Statement q(db,
                                "SELECT (SELECT COUNT(*) FROM trades) AS trades, "
                                "(SELECT COUNT(*) FROM memory_kv) AS keys");
            q.executeStep();
            return std::pair(q.getColumn("trades").getInt64(), q.getColumn("keys").getInt64());
        });
        if (trades > 0 || keys > 0)
            throw MigrationRefused("the store already holds " + std::to_string(trades) +
                                   " trades and " + std::to_string(keys) +
                                   " memory keys; force the import to replace them");
    }

    Json summary = Json::object();
    // Each step is independent: a broken file is reported and the next one
    // still runs. Counts are reported only for steps that went through.
    const auto step = [&](const char* file, const char* name, const auto& body) {
        const fs::path p = dir / file;
        std::error_code ec;
        // A missing file leaves no entry in the summary at all.
        if (!fs::exists(p, ec)) return;
        try {
            const Json data = read_json_file(p);
            const Json counts = body(data);
            summary[name] = "ok";
            for (const auto& [key, value] : counts.items())
                summary[key] = value;
        } catch (const std::exception& e) {
            summary[name] = std::string("error: ") + e.what();
        }
    };
    // The length of doc[key] when it is an array, else 0.
    const auto count_of = [](const Json& doc, const char* key) -> Json {
        const Json* v = field(doc, key);
        return v && v->is_array() ? v->size() : 0;
    };

    // save_state rejects a non-map, which lands here as "error: the agent state must be a map".
    step("agent_state.json", "agent_state", [&](const Json& data) {
        save_state(data);
        return Json::object();
    });
    step("memory.json", "memory", [&](const Json& data) {
        require_map(data, "memory.json");
        WriteTx tx(*core_);
        // Journal and memory keys are replaced in one transaction, so a bad trade leaves both as
        // they were.
        replace_journal_in(tx.db(), data.contains("trades") ? data["trades"] : Json::array());
        save_memory_keys(tx.db(), data);
        tx.commit();
        return Json{{"memory_trades", count_of(data, "trades")}};
    });
    step("session_history.json", "sessions", [&](const Json& data) {
        require_map(data, "session_history.json");
        const Json* sessions = field(data, "sessions");
        if (sessions && !sessions->is_array())
            throw std::invalid_argument("sessions must be a sequence");
        const Json* context = field(data, "global_context");
        if (context) require_map(*context, "global_context");
        WriteTx tx(*core_);
        if (sessions) {
            for (std::size_t i = 0; i < sessions->size(); ++i) {
                Json rec = (*sessions)[i];
                require_map(rec, "a session");
                // A session without a truthy id gets one from its position in the file, such as
                // "migrated_0".
                if (!truthy(field(rec, "session_id")))
                    rec["session_id"] = "migrated_" + std::to_string(i);
                const SessionRow row = session_row(rec);
                // Existing session ids are skipped, not overwritten, so a forced import repeated
                // over the same file adds nothing twice.
                if (!session_exists(tx.db(), row.session_id)) insert_session(tx.db(), row);
            }
        }
        if (context)
            for (const auto& [key, value] : context->items())
                upsert_kv(tx.db(), "session_context", key, strict_json(value, key));
        tx.commit();
        return Json{{"sessions_count", count_of(data, "sessions")}};
    });
    step("ml_weights.json", "ml_weights", [&](const Json& data) {
        save_ml_weights(data);
        return Json::object();
    });
    step("projections_cache.json", "projections_cache", [&](const Json& data) {
        save_projections_cache(data);
        return Json::object();
    });
    step("projections_history.json", "projections_history", [&](const Json& data) {
        save_projections_history(data);
        return Json{{"proj_history_count", count_of(data, "projections")}};
    });
    // Regret entries past kRegretKept are trimmed by save_regret_history, while the count reported
    // is the file's full length.
    step("regret_history.json", "regret_history", [&](const Json& data) {
        save_regret_history(data);
        return Json{{"regret_count", data.is_array() ? data.size() : 0}};
    });
    step("user_instructions.json", "user_instructions", [&](const Json& data) {
        save_user_instructions(data);
        return Json::object();
    });
    return summary;
}

// ==================================================== process-wide store

namespace {

// Guarded by its own mutex; handing out shared_ptr copies lets callers keep using a store that has
// been replaced meanwhile.
struct DefaultStore {
    std::mutex mutex;
    std::shared_ptr<TradingStore> store;
};

DefaultStore& default_slot() {
    static DefaultStore slot;
    return slot;
}

}  // namespace

// Created lazily under the mutex, so concurrent first calls share one store; later calls return
// the same one until open_default_store or reset_default_store.
std::shared_ptr<TradingStore> default_store() {
    auto& slot = default_slot();
    std::lock_guard g(slot.mutex);
    if (!slot.store)
        slot.store = std::make_shared<TradingStore>(core::settings().agent_dir / "trading.db");
    return slot.store;
}

namespace {

// Unknown: not yet checked in this process. Yes: readable. SetAside: corrupt and moved away at
// start, refused until the gate is reset. No: unreadable for another reason, checked again on each
// orders_allowed.
enum class Readable { Unknown, Yes, SetAside, No };

// Shared by check_store_at_start, orders_allowed and the resets; every access holds its mutex.
struct OrderGate {
    std::mutex mutex;
    Readable state = Readable::Unknown;
    std::string why;
};

OrderGate& order_gate() {
    static OrderGate gate;
    return gate;
}

// A store set aside at start blocks orders in the programs the daemon
// starts too (orvane-tool through run_command): they inherit this variable,
// and would otherwise trade on the fresh, empty store that follows. A
// process started with it refuses orders with its text until
// open_default_store or reset_default_store.
constexpr const char* kSetAsideVariable = "ORVANE_STORE_SET_ASIDE";

// Also removes the variable, so programs started after this no longer inherit a refusal.
void reset_order_gate() {
    auto& gate = order_gate();
    std::lock_guard g(gate.mutex);
    gate.state = Readable::Unknown;
    gate.why.clear();
    ::unsetenv(kSetAsideVariable);
}

// The refusal text kept in the gate, handed out by orders_allowed and written in the log.
std::string unreadable_text(const fs::path& file, const std::string& problem) {
    return file.filename().string() + " illisible (" + problem + ")";
}

}  // namespace

// The new store is built before the slot is locked, so opening a file never blocks default_store
// callers; the previous store lives on as long as someone still holds it.
void open_default_store(const fs::path& file, StoreOptions options) {
    auto fresh = std::make_shared<TradingStore>(file, options);
    {
        auto& slot = default_slot();
        std::lock_guard g(slot.mutex);
        slot.store = std::move(fresh);
    }
    // A fresh store starts with an unchecked gate and no inherited refusal.
    reset_order_gate();
}

// Drops the default store; the next default_store call creates a new one at the settings path.
void reset_default_store() {
    std::shared_ptr<TradingStore> old;
    {
        auto& slot = default_slot();
        std::lock_guard g(slot.mutex);
        // The old store is swapped out under the lock and released when `old` goes out of scope,
        // after the lock is gone.
        old.swap(slot.store);
    }
    reset_order_gate();
}

// Inspects the file without changing it: `ok` false with `corrupt` marks a damaged file, `ok`
// false alone marks one that could not be read for another reason.
StoreCheck check_store_file(const fs::path& file) {
    StoreCheck check;
    std::error_code ec;
    // A file that does not exist returns the check with its default values: there is nothing to
    // inspect yet.
    if (!fs::exists(file, ec)) return check;
    try {
        // Read-only: a read-write connection that fails deletes the -wal
        // file on close, and with it whatever it held.
        SQLite::Database db(file.string(), SQLite::OPEN_READONLY, 5000);
        // Stops at the first problem: one is enough to refuse the file.
        SQLite::Statement q(db, "PRAGMA integrity_check(1)");
        const std::string first = q.executeStep() ? q.getColumn(0).getString() : "";
        if (first != "ok") {
            check.ok = false;
            check.corrupt = true;
            check.problem = "integrity_check: " + (first.empty() ? std::string("?") : first);
        }
    } catch (const SQLite::Exception& e) {
        check.ok = false;
        // The mask keeps the primary result code of an extended one; only CORRUPT and NOTADB count
        // as damage, while errors such as a busy or unopenable file leave `corrupt` false.
        const int code = e.getErrorCode() & 0xFF;
        check.corrupt = code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
        check.problem = e.what();
    }
    return check;
}

// Checks the store file once at start and sets the gate. A corrupt file is moved aside with its
// -wal and -shm files and orders stay refused; a file unreadable for another reason stays in place
// and is checked again on each orders_allowed call.
StoreCheck check_store_at_start(const fs::path& file, std::chrono::system_clock::time_point now) {
    StoreCheck check = check_store_file(file);
    auto& gate = order_gate();
    // The gate lock is held through the move, so orders_allowed cannot run its own check on a
    // half-moved file.
    std::lock_guard g(gate.mutex);
    if (check.ok) {
        gate.state = Readable::Yes;
        gate.why.clear();
        return check;
    }
    auto log = core::get_logger("xlm.db");
    const std::string what = unreadable_text(file, check.problem);
    // Not damage: the file is left where it is and the state No lets a later check find it
    // readable again.
    if (!check.corrupt) {
        gate.state = Readable::No;
        gate.why = what;
        log->error("{}: aucun ordre tant que la base ne peut pas etre lue", what);
        return check;
    }
    int err = 0;
    std::error_code ec;
    // An empty path means the move failed; `err` then carries the errno logged below.
    check.moved_to = core::move_aside(file, now, &err);
    if (!check.moved_to.empty()) {
        // The journal and shared index belong to the damaged file: they go
        // with it, so it can still be opened for a rescue.
        for (const char* suffix : {"-wal", "-shm"}) {
            const fs::path companion = file.string() + suffix;
            if (fs::exists(companion, ec))
                core::rename_beside(companion, check.moved_to.string() + suffix);
        }
    }
    // Set aside even when the move failed: the file is known to be corrupt either way. The
    // variable then carries the same text to every program this process starts.
    gate.state = Readable::SetAside;
    gate.why = what + ", base mise de cote";
    ::setenv(kSetAsideVariable, gate.why.c_str(), 1);
    if (!check.moved_to.empty()) {
        log->error("BASE CORROMPUE: {}: mise de cote sous {}. AUCUN ORDRE ne sera passe avant un "
                   "redemarrage de l'agent sur une base lisible: restaurez trading.db (copie mise "
                   "de cote reparee, ou sauvegarde), ou redemarrez pour repartir d'une base vide "
                   "(positions et journal perdus).",
                   what, check.moved_to.string());
    } else {
        log->error("BASE CORROMPUE: {}: impossible de la mettre de cote ({}). AUCUN ORDRE ne sera "
                   "passe avant un redemarrage de l'agent sur une base lisible.",
                   what, std::generic_category().message(err));
    }
    return check;
}

// True only while the gate says Yes; otherwise writes the refusal text to `why` when given.
// SetAside, set here or at start, stays until open_default_store or reset_default_store.
bool orders_allowed(std::string* why) {
    auto& gate = order_gate();
    std::lock_guard g(gate.mutex);
    if (gate.state == Readable::Unknown) {
        // Started by a daemon whose store was set aside.
        if (const char* inherited = std::getenv(kSetAsideVariable); inherited && *inherited) {
            // An inherited non-empty variable makes this process refuse orders too, without
            // checking the file again.
            gate.state = Readable::SetAside;
            gate.why = inherited;
        }
    }
    // Unknown and No are checked again on the default store's file, so a store that was briefly
    // unreadable allows orders once it reads.
    if (gate.state == Readable::Unknown || gate.state == Readable::No) {
        const StoreCheck check = check_store_file(default_store()->path());
        gate.state = check.ok ? Readable::Yes : Readable::No;
        gate.why = check.ok ? "" : unreadable_text(default_store()->path(), check.problem);
    }
    if (gate.state == Readable::Yes) return true;
    if (why) *why = gate.why;
    return false;
}

// Registering std::thread::id{} turns the check off again.
void set_event_loop_thread(std::thread::id id) {
    g_loop_thread.store(id);
}

// These free functions forward to the process-wide store, creating it on first use.
Json load_state() {
    return default_store()->load_state();
}
void save_state(const Json& state) {
    default_store()->save_state(state);
}
Json increment_state(std::string_view key, long long delta) {
    return default_store()->increment_state(key, delta);
}
Json update_state(std::string_view key, const TradingStore::Update& fn) {
    return default_store()->update_state(key, fn);
}
Json load_memory() {
    return default_store()->load_memory();
}
Json load_memory_strict(const std::vector<std::string>& keys) {
    return default_store()->load_memory_strict(keys);
}
Json update_memory(const std::vector<std::string>& keys, const TradingStore::Update& fn) {
    return default_store()->update_memory(keys, fn);
}
Json update_memory_keys(const std::vector<std::string>& keys, const TradingStore::Update& fn) {
    return default_store()->update_memory_keys(keys, fn);
}
Json load_journal() {
    return default_store()->load_journal();
}
void save_memory(const Json& memory) {
    default_store()->save_memory(memory);
}
void replace_journal(const Json& trades) {
    default_store()->replace_journal(trades);
}
void append_trade(const Json& trade) {
    default_store()->append_trade(trade);
}
void delete_hold_trades() {
    default_store()->delete_hold_trades();
}
void record_trade(const Json& trade) {
    default_store()->record_trade(trade);
}
Json load_session_history() {
    return default_store()->load_session_history();
}
Json save_session_summary(const Json& summary, const std::optional<Json>& state) {
    return default_store()->save_session_summary(summary, state);
}
Json load_ml_weights() {
    return default_store()->load_ml_weights();
}
void save_ml_weights(const Json& weights) {
    default_store()->save_ml_weights(weights);
}
Json load_projections_cache() {
    return default_store()->load_projections_cache();
}
void save_projections_cache(const Json& projection) {
    default_store()->save_projections_cache(projection);
}
Json load_projections_history() {
    return default_store()->load_projections_history();
}
void save_projections_history(const Json& history) {
    default_store()->save_projections_history(history);
}
Json update_projections_history(const TradingStore::Update& fn) {
    return default_store()->update_projections_history(fn);
}
Json load_regret_history() {
    return default_store()->load_regret_history();
}
void save_regret_history(const Json& entries) {
    default_store()->save_regret_history(entries);
}
Json update_regret_history(const TradingStore::Update& fn) {
    return default_store()->update_regret_history(fn);
}
Json load_user_instructions() {
    return default_store()->load_user_instructions();
}
void save_user_instructions(const Json& instructions) {
    default_store()->save_user_instructions(instructions);
}
Json update_instructions(const TradingStore::Update& fn) {
    return default_store()->update_instructions(fn);
}
Json load_distilled_lessons() {
    return default_store()->load_distilled_lessons();
}
void save_distilled_lessons(const Json& rules) {
    default_store()->save_distilled_lessons(rules);
}
std::int64_t save_weekly_postmortem(const Json& postmortem) {
    return default_store()->save_weekly_postmortem(postmortem);
}
Json load_weekly_postmortems(int limit) {
    return default_store()->load_weekly_postmortems(limit);
}
Json last_weekly_postmortem_at() {
    return default_store()->last_weekly_postmortem_at();
}
// Imports from the agent directory of the settings, the directory beside which trading.db lives.
Json migrate_from_json(bool force) {
    return default_store()->migrate_from_json(core::settings().agent_dir, force);
}

}  // namespace orvane::store::db
