// The trading store: the agent's one persistent memory, the SQLite file
// `trading.db` in the agent directory. Trade journal, memory document, agent
// state, sessions, scoring weights, projections, regret history, operator
// instructions, distilled lessons and weekly post-mortems all live here, and
// nothing else in the program issues SQL against this file.
//
// Threading. Every operation is a plain blocking call, usable from any thread
// except the event-loop thread: a coroutine on the loop goes through the
// worker pool,
//     auto work = core::run_sync([] { return store::db::load_memory(); });
//     auto memory = co_await std::move(work);
// (see core/runtime.hpp for why the awaitable is named first). A thread that
// the program declares as its event loop (set_event_loop_thread) gets a
// std::logic_error from every operation, so such a call is caught at once
// rather than stalling every coroutine for up to the 30 s busy time-out.
//
// Each thread uses its own connection, opened on its first operation and
// closed when the thread ends (or when the store is destroyed). One
// re-entrant lock per store serialises every write transaction; writes are
// `BEGIN IMMEDIATE` transactions, and a write started inside another one on
// the same thread (an update callback that records a trade, the import) is a
// savepoint of the outer transaction: it commits or rolls back with it.
// Reads take no lock and see the last committed state as one snapshot (WAL).
//
// Failures. Loads never fail: any failure (locked past the time-out, missing
// table, corrupt row) is logged on "xlm.db" and answered by the documented
// default. That default must never be written back: a writer that changes
// part of the memory document, the instructions or a counter uses the
// update_* / increment_* operations, which load strictly inside their own
// transaction and throw instead of defaulting. Saves throw on failure and
// leave nothing of themselves stored.
//
// JSON text forms. Stored values are Python json.dumps text with non-ASCII
// kept (UTF-8): ", " and ": " separators, floats as Python's repr (0.25 ->
// "0.25", 100.0 -> "100.0"). "Lenient" columns write a NaN or infinity as
// its text ("nan", "inf", "-inf"); "strict" columns refuse it
// (std::invalid_argument, nothing stored). Reads accept the bare NaN and
// Infinity tokens older tools wrote (they read as null).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace orvane::store::db {

using core::Json;

// ----------------------------------------------------------------- records
//
// Records are JSON maps (Json objects); their shapes and invariants:
//
// Trade record. Thirteen keys have columns: timestamp, action ("BUY", "SELL"
// or "HOLD"), price, amount_eur, confidence, score, score_action, override,
// trade_context, apm_action, apm_risk, xlm_bought, reason; every other key
// (for example `symbol`) is kept in one JSON map and comes back at top level.
// Read back: timestamp, action, price, amount_eur and confidence are always
// present and always text (price 0.25 reads back as "0.25"; absent reads
// back as ""); override is always present, a boolean; score and xlm_bought
// are numbers present only when stored; score_action, trade_context (decoded,
// or its raw text), apm_action, apm_risk and reason are present only when
// non-empty. trade_context and the other keys are strict JSON.
//
// Memory document. Assembled on every load: `trades` (the journal, ordered by
// timestamp then insertion), every stored key-value row (decoded, or its raw
// text when it does not decode), `capital_initial` (100.0 when not stored)
// and `positions` (see kLegacyPairKey). Only the eleven kMemoryKeys are ever
// written; rows are never deleted.
//
// Agent state record. A flat map, one row per key (lenient JSON). With no
// rows it is {last_cycle: 0, total_cycles_all_sessions: 0, session_cycles: 0}.
//
// Session record. session_id, cycles, start, end, summary, regime,
// current_thesis, key_decisions, observations, mistakes (sequences of texts),
// what_to_watch, what_to_avoid, notes; any other key is kept in a strict JSON
// map and comes back at top level. Null-valued keys are not returned.
//
// Weekly post-mortem record. id, week_start, week_end, stats (map), narrative,
// provider ("" when not given), created_at.

// The market a lone legacy `position` belongs to: a loaded document with a
// non-empty `position` and no non-empty `positions` gets `positions` =
// {kLegacyPairKey: position}; with neither, `positions` is an empty map. The
// derived value is stored only if a writer saves `positions`.
inline constexpr std::string_view kLegacyPairKey = "binance:XLMEUR";
inline constexpr double kDefaultCapital = 100.0;

// The memory keys that are persisted; any other key of a document is dropped
// on save.
inline constexpr std::array<std::string_view, 11> kMemoryKeys = {
    "baskets",        "position",        "positions",      "apm_history",
    "observations",   "post_mortems",    "edge_concepts",  "global_context",
    "learning_notes", "capital_initial", "edge_strategies"};

inline constexpr std::size_t kSessionsKept = 20;
inline constexpr std::size_t kRegretKept = 50;
inline constexpr std::size_t kProjectionsRead = 500;
inline constexpr int kWeeklyPostmortemsDefaultLimit = 12;

// The import found data it would overwrite and was not forced.
class MigrationRefused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct StoreOptions {
    std::chrono::milliseconds busy_timeout{30000};
    // Source of the time stamps the store writes; the real clock when null.
    core::Clock* clock = nullptr;
};

namespace detail {
struct StoreCore;
}

// One database file. Cheap to share between threads; must outlive the
// operations running on it.
class TradingStore {
  public:
    using Update = std::function<void(Json&)>;

    // Creates every missing table and index (an existing file is left as it
    // is). A file that cannot be opened yet is retried on each operation:
    // loads give their defaults and saves throw meanwhile.
    explicit TradingStore(std::filesystem::path file, StoreOptions options = {});
    ~TradingStore();
    TradingStore(const TradingStore&) = delete;
    TradingStore& operator=(const TradingStore&) = delete;

    const std::filesystem::path& path() const;

    // ---- agent state
    Json load_state() const;
    // Upserts only the keys given; write just the keys you changed, since a
    // key passed with a stale value overwrites a concurrent writer's update.
    void save_state(const Json& state);
    // Adds `delta` to a numeric key (absent or null counts as 0) in one
    // transaction and returns the new value. Throws if the stored value is
    // not a number.
    Json increment_state(std::string_view key, long long delta = 1);
    // Loads one key (null when absent) inside a write transaction, lets fn
    // change it and stores the result, so a read-modify-write of one key
    // loses nothing to a concurrent writer. Returns the value stored; fn
    // throwing stores nothing. fn runs under the store lock.
    Json update_state(std::string_view key, const Update& fn);

    // ---- memory document and journal
    Json load_memory() const;
    // Loads the document as update_memory does, writing nothing: throws when
    // the read fails or when one of `keys` holds a stored value that is not
    // JSON, where load_memory answers its default or the raw text. For
    // readers that replace something from what they read (the lesson
    // distiller's rules), to which "unreadable" must not look like "empty".
    Json load_memory_strict(const std::vector<std::string>& keys) const;
    // Loads the document strictly, lets `fn` change it and saves exactly
    // `keys` (each one of kMemoryKeys; a key fn erased is left as stored), all
    // in one transaction under the lock: concurrent writers of other keys,
    // and of the same key, lose nothing. Throws, saving nothing, when the load
    // fails, when one of `keys` holds a stored value that is not JSON (it is
    // never overwritten blind), or when fn throws. `trades` in the document
    // is read-only here. Returns the document as saved. fn runs under the
    // store lock: it must not wait for another thread's store write.
    Json update_memory(const std::vector<std::string>& keys, const Update& fn);
    // update_memory for a writer that reads nothing but the keys it saves:
    // the document fn sees holds only `keys` (with `position` beside
    // `positions`, both as update_memory derives them), no journal and no other
    // key, which spares decoding them inside the write transaction. Same
    // atomicity and failure rules as update_memory.
    Json update_memory_keys(const std::vector<std::string>& keys, const Update& fn);
    // The journal as a load of the memory document gives it under `trades`,
    // read as one snapshot outside any write transaction. Throws when the
    // read fails (an unreadable journal is not an empty one).
    Json load_journal() const;
    // Writes the kMemoryKeys present in `memory` and nothing else; the
    // journal is never touched, whatever `memory["trades"]` holds. For
    // callers that own the whole value of each key they pass; a writer that
    // derives its keys from a load must use update_memory.
    void save_memory(const Json& memory);
    // Replaces the whole journal by `trades` (row ids renumbered). Drops any
    // trade recorded since the caller's copy was read: only the import uses
    // it.
    void replace_journal(const Json& trades);
    void append_trade(const Json& trade);
    void delete_hold_trades();
    // How decisions are journaled: appends the trade, and when it is a HOLD,
    // first removes every earlier HOLD, in one transaction. The journal thus
    // keeps one HOLD, the latest, while BUY and SELL rows accumulate.
    void record_trade(const Json& trade);

    // ---- sessions
    // {sessions: the kSessionsKept newest, oldest first; global_context: map}.
    Json load_session_history() const;
    // Upserts the session (an existing session_id keeps its row and start),
    // updates the cross-session context and prunes to kSessionsKept. The
    // state (loaded when not given) names a session without session_id.
    // Returns {status: "saved", session_id}.
    Json save_session_summary(const Json& summary, const std::optional<Json>& state = std::nullopt);

    // ---- single-row documents and histories
    Json load_ml_weights() const;  // {} when none
    void save_ml_weights(const Json& weights);
    Json load_projections_cache() const;  // null when none
    void save_projections_cache(const Json& projection);
    // {projections: the kProjectionsRead newest, oldest first, undecodable
    // ones skipped; accuracy_stats: map}.
    Json load_projections_history() const;
    // Replaces every projection row by `projections` when that key is given
    // (without it the rows are left alone) and upserts the accuracy keys
    // given.
    void save_projections_history(const Json& history);
    // Loads the document strictly (a failed read throws instead of handing
    // fn the empty default), lets fn change it and saves it, in one
    // transaction: entries another writer saved meanwhile are never dropped,
    // and a failed load is never written back as an empty history. Entries
    // that do not decode are left out, as the load leaves them out; nothing
    // is written when fn leaves the document as it was. Returns the document
    // as saved.
    Json update_projections_history(const Update& fn);
    Json load_regret_history() const;  // oldest first, undecodable skipped
    // Keeps the last kRegretKept entries and replaces every row.
    void save_regret_history(const Json& entries);
    // The same strict load-change-save for the regret sequence; returns the
    // entries kept.
    Json update_regret_history(const Update& fn);
    Json load_user_instructions() const;  // [] when none
    void save_user_instructions(const Json& instructions);
    // Loads strictly (throws rather than handing fn an empty list over a
    // stored one that does not decode), lets fn change the value and saves it,
    // in one transaction. Returns the saved value.
    Json update_instructions(const Update& fn);
    // {} when none; else {rules, updated_at}.
    Json load_distilled_lessons() const;
    void save_distilled_lessons(const Json& rules);
    // Needs week_start, week_end, stats and narrative; provider is optional.
    // Returns the new row id (0 when the database gives none).
    std::int64_t save_weekly_postmortem(const Json& postmortem);
    Json load_weekly_postmortems(int limit = kWeeklyPostmortemsDefaultLimit) const;  // newest first
    Json last_weekly_postmortem_at() const;  // created_at of the newest, or null

    // ---- one-time import of the older JSON files found in `dir`
    // Returns the summary {step: "ok" | "error: <text>", counts...}. Throws
    // MigrationRefused, touching nothing, when the journal or the memory rows
    // are not empty and `force` is false. A forced second run gives the same
    // content as the first.
    Json migrate_from_json(const std::filesystem::path& dir, bool force = false);

    // Connections currently open on this store (one per thread that used it).
    std::size_t open_connections() const;

  private:
    std::shared_ptr<detail::StoreCore> core_;
};

// ------------------------------------------------- the process-wide store
//
// The operations below work on the default store, opened on first use at
// settings().agent_dir / "trading.db".

std::shared_ptr<TradingStore> default_store();
// Points the default store at another file (tests, tools). Operations already
// running finish on the previous store.
void open_default_store(const std::filesystem::path& file, StoreOptions options = {});
// Forgets the default store; the next use opens it from the settings again.
void reset_default_store();

// ------------------------------------------------- a readable store
//
// A damaged trading.db once went unnoticed: history read empty, saves failed
// and the agent traded on. A fresh, empty store knows no position, journal or
// pending bracket either, so orders wait until the agent runs on a store that
// was readable when it started.

struct StoreCheck {
    bool ok = true;  // readable, or absent (created on first use)
    // SQLite cannot read it as a database, or its integrity check failed
    // (as opposed to a file that is only locked or not permitted).
    bool corrupt = false;
    std::string problem;
    // Where a corrupt file was set aside; empty when it was not moved.
    std::filesystem::path moved_to;
};

// Opens the file (never creating it) and runs SQLite's integrity check.
StoreCheck check_store_file(const std::filesystem::path& file);

// At start-up, before anything uses the store. A corrupt file is moved aside
// with its -wal and -shm ("trading.db.corrupt-<time>", "...-wal", "...-shm",
// never over another file), an error says so on "xlm.db", and orders stay
// refused for the life of the process. A file unreadable for another reason
// stays in place and is checked again at the next order.
StoreCheck check_store_at_start(const std::filesystem::path& file,
                                std::chrono::system_clock::time_point now);

// Whether orders may go out as far as the store is concerned; `why` gets a
// French reason when not. Until the start-up check or a first call found
// the default store readable, its file is checked (once it passes, never
// again). open_default_store and reset_default_store start this over.
bool orders_allowed(std::string* why = nullptr);

// Declares the event-loop thread: store calls from it throw std::logic_error.
// A default-constructed id clears the declaration.
void set_event_loop_thread(std::thread::id id);

Json load_state();
void save_state(const Json& state);
Json increment_state(std::string_view key, long long delta = 1);
Json update_state(std::string_view key, const TradingStore::Update& fn);
Json load_memory();
Json load_memory_strict(const std::vector<std::string>& keys);
Json update_memory(const std::vector<std::string>& keys, const TradingStore::Update& fn);
Json update_memory_keys(const std::vector<std::string>& keys, const TradingStore::Update& fn);
Json load_journal();
void save_memory(const Json& memory);
void replace_journal(const Json& trades);
void append_trade(const Json& trade);
void delete_hold_trades();
void record_trade(const Json& trade);
Json load_session_history();
Json save_session_summary(const Json& summary, const std::optional<Json>& state = std::nullopt);
Json load_ml_weights();
void save_ml_weights(const Json& weights);
Json load_projections_cache();
void save_projections_cache(const Json& projection);
Json load_projections_history();
void save_projections_history(const Json& history);
Json update_projections_history(const TradingStore::Update& fn);
Json load_regret_history();
void save_regret_history(const Json& entries);
Json update_regret_history(const TradingStore::Update& fn);
Json load_user_instructions();
void save_user_instructions(const Json& instructions);
Json update_instructions(const TradingStore::Update& fn);
Json load_distilled_lessons();
void save_distilled_lessons(const Json& rules);
std::int64_t save_weekly_postmortem(const Json& postmortem);
Json load_weekly_postmortems(int limit = kWeeklyPostmortemsDefaultLimit);
Json last_weekly_postmortem_at();
// Imports from the agent directory.
Json migrate_from_json(bool force = false);

}  // namespace orvane::store::db
