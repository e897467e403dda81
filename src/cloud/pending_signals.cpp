/*
 * Keeps received trading signals in a SQLite table shared by the process-wide Store, whose handle
 * opens lazily under one mutex. Reads and status changes first mark overdue pending rows expired.
 * A signal moves from pending to executing through claim_pending and then to a final status
 * through finish_claimed, or straight from pending to a status through resolve_signal. Each move
 * is a conditional UPDATE whose row count tells whether this caller made the change. open_store
 * points later calls at another file or clock by dropping the current handle.
 */
#include "cloud/pending_signals.hpp"

#include <memory>
#include <mutex>

#include <SQLiteCpp/SQLiteCpp.h>

#include "core/settings.hpp"
#include "core/time.hpp"

namespace orvane::cloud::pending_signals {

namespace {

// Runs each time the handle opens and is idempotent. The index serves the status filter ordered by
// newest received_at.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS pending_signals (
    signal_id TEXT PRIMARY KEY,
    symbol TEXT NOT NULL,
    action TEXT NOT NULL,
    confidence INTEGER,
    allocation_pct INTEGER,
    target_price REAL,
    stop_loss REAL,
    take_profit REAL,
    rationale TEXT,
    received_at REAL NOT NULL,
    valid_until REAL,
    status TEXT NOT NULL DEFAULT 'pending',
    resolved_at REAL,
    execution_result TEXT
);
CREATE INDEX IF NOT EXISTS idx_pending_status ON pending_signals (status, received_at DESC);
)sql";

// Column order of the row maps returned by list_pending and get_pending.
constexpr const char* kColumns =
    "signal_id, symbol, action, confidence, allocation_pct, target_price, stop_loss, "
    "take_profit, rationale, received_at, valid_until, status, resolved_at, execution_result";

struct Store {
    std::mutex mutex;
    std::filesystem::path file;  // empty: default_path()
    // Null means the real clock.
    core::Clock* clock = nullptr;
    // Null until first use and reset by open_store, so the next call reopens.
    std::unique_ptr<SQLite::Database> db;
};

Store& store() {
    static Store s;
    return s;
}

// Unix seconds as a double, on the same scale as received_at and valid_until.
double now_s(const Store& s) {
    const core::Clock& clock = s.clock ? *s.clock : core::real_clock();
    return core::epoch_seconds(clock.now());
}

// The handle, opened on first use; the caller holds the mutex.
SQLite::Database& handle(Store& s) {
    if (!s.db) {
        const auto file = s.file.empty() ? default_path() : s.file;
        // Parent directories are created so the first call works in a fresh agent directory.
        std::filesystem::create_directories(file.parent_path());
        auto db = std::make_unique<SQLite::Database>(
            file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX);
        // Two processes (the daemon and orvane-api) share the file.
        db->setBusyTimeout(10000);
        // WAL lets readers continue while the other process writes.
        db->exec("PRAGMA journal_mode=WAL");
        db->exec(kSchema);
        s.db = std::move(db);
    }
    return *s.db;
}

// Anything that is not a number, null included, binds SQL NULL. Integer columns truncate toward
// zero: 72.9 is stored as 72.
void bind_number(SQLite::Statement& q, int i, const Json& v, bool integer) {
    if (!v.is_number()) {
        q.bind(i);
        return;
    }
    if (integer) q.bind(i, static_cast<int64_t>(v.get<double>()));
    else q.bind(i, v.get<double>());
}

// Maps SQLite storage types back to JSON. execution_result therefore comes back as its JSON text
// string, not as a parsed value.
Json column_value(const SQLite::Column& c) {
    if (c.isNull()) return nullptr;
    if (c.isInteger()) return static_cast<std::int64_t>(c.getInt64());
    if (c.isFloat()) return c.getDouble();
    return c.getString();
}

Json row_of(const SQLite::Statement& q) {
    Json row = Json::object();
    for (int i = 0; i < q.getColumnCount(); ++i) row[q.getColumnName(i)] = column_value(q.getColumn(i));
    return row;
}

// Pending rows whose valid_until is earlier than now become expired, stamped with the same now. A
// row with no valid_until never expires.
void expire(Store& s, SQLite::Database& db) {
    SQLite::Statement q(db,
                        "UPDATE pending_signals SET status = 'expired', resolved_at = ? "
                        "WHERE status = 'pending' AND valid_until IS NOT NULL AND valid_until < ?");
    const double now = now_s(s);
    q.bind(1, now);
    q.bind(2, now);
    q.exec();
}

// Null and empty objects, arrays and strings are stored as NULL. Anything else is stored as
// compact JSON text with invalid UTF-8 replaced, so the string "done" is kept as "\"done\"".
void bind_result(SQLite::Statement& q, int i, const Json& result) {
    const bool empty = result.is_null() || ((result.is_object() || result.is_array() ||
                                             result.is_string()) && result.empty());
    if (empty) q.bind(i);
    else q.bind(i, result.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Compare-and-set on status: only a row still in `from` changes. When two processes race, exactly
// one UPDATE matches and returns true. Expiry runs first, so a signal past its deadline can no
// longer move from pending.
bool change_status(const std::string& signal_id, const char* from, const std::string& to,
                   const Json& result) {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    auto& db = handle(s);
    expire(s, db);
    SQLite::Statement q(db,
                        "UPDATE pending_signals SET status = ?, resolved_at = ?, "
                        "execution_result = ? WHERE signal_id = ? AND status = ?");
    q.bind(1, to);
    q.bind(2, now_s(s));
    bind_result(q, 3, result);
    q.bind(4, signal_id);
    q.bind(5, from);
    return q.exec() == 1;
}

}  // namespace

std::filesystem::path default_path() {
    return core::settings().agent_dir / "cloud" / "pending_signals.db";
}

// The store opens lazily on the next call. An empty path falls back to default_path(), and a null
// clock means the real clock.
void open_store(const std::filesystem::path& file, core::Clock* clock) {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    s.db.reset();
    s.file = file;
    s.clock = clock;
}

// INSERT OR IGNORE leaves an existing row with the same signal_id untouched and returns false.
// received_at is the store clock's current time.
bool add_pending_signal(const std::string& signal_id, const std::string& symbol,
                        const std::string& action, const Json& confidence,
                        const Json& allocation_pct, const Json& target_price,
                        const Json& stop_loss, const Json& take_profit,
                        const std::string& rationale, const Json& valid_until) {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    auto& db = handle(s);
    SQLite::Statement q(db,
                        "INSERT OR IGNORE INTO pending_signals (signal_id, symbol, action, "
                        "confidence, allocation_pct, target_price, stop_loss, take_profit, "
                        "rationale, received_at, valid_until, status) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending')");
    q.bind(1, signal_id);
    q.bind(2, symbol);
    q.bind(3, action);
    bind_number(q, 4, confidence, true);
    bind_number(q, 5, allocation_pct, true);
    bind_number(q, 6, target_price, false);
    bind_number(q, 7, stop_loss, false);
    bind_number(q, 8, take_profit, false);
    q.bind(9, rationale);
    q.bind(10, now_s(s));
    bind_number(q, 11, valid_until, false);
    return q.exec() == 1;
}

Json list_pending(bool include_resolved, int limit) {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    auto& db = handle(s);
    expire(s, db);
    SQLite::Statement q(db, std::string("SELECT ") + kColumns + " FROM pending_signals" +
                                (include_resolved ? "" : " WHERE status = 'pending'") +
                                " ORDER BY received_at DESC LIMIT ?");
    // Newest first. Without include_resolved only pending rows are listed. In SQLite a negative
    // LIMIT means no limit.
    q.bind(1, limit);
    Json rows = Json::array();
    while (q.executeStep()) rows.push_back(row_of(q));
    return rows;
}

Json get_pending(const std::string& signal_id) {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    auto& db = handle(s);
    expire(s, db);
    SQLite::Statement q(db, std::string("SELECT ") + kColumns +
                                " FROM pending_signals WHERE signal_id = ?");
    q.bind(1, signal_id);
    // Null for an unknown id. Expired signals are still returned, with status "expired".
    if (!q.executeStep()) return nullptr;
    return row_of(q);
}

bool resolve_signal(const std::string& signal_id, const std::string& status,
                    const Json& execution_result) {
    // Works only from pending. A claimed (executing) signal must be closed with finish_claimed.
    return change_status(signal_id, "pending", status, execution_result);
}

std::size_t count_pending() {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    auto& db = handle(s);
    expire(s, db);
    SQLite::Statement q(db, "SELECT COUNT(*) FROM pending_signals WHERE status = 'pending'");
    q.executeStep();
    return static_cast<std::size_t>(q.getColumn(0).getInt64());
}

// True only for the caller whose UPDATE moved the row to executing. A second claim finds it no
// longer pending.
bool claim_pending(const std::string& signal_id) {
    // The expiry runs first, so an expired signal is never claimed.
    return change_status(signal_id, "pending", "executing", nullptr);
}

bool finish_claimed(const std::string& signal_id, const std::string& status,
                    const Json& execution_result) {
    // False when the signal was never claimed or has already been finished.
    return change_status(signal_id, "executing", status, execution_result);
}

}  // namespace orvane::cloud::pending_signals
