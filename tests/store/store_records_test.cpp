// The file layout and the record mappings: what goes into trading.db and
// what comes back out.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "store_fixture.hpp"

namespace orvane::store::db::test {
namespace {

using core::Json;

// "name TYPE [NOT NULL] [DEFAULT x] [PK]" per column, "AUTOINCREMENT" and
// "UNIQUE(col)" marks, from what SQLite itself reports about the table.
std::string describe_table(SQLite::Database& db, const std::string& table) {
    // Builds one comparable line per table, so any schema drift shows up as a string difference.
    // Columns appear in the order that table_info reports them.
    std::string out;
    SQLite::Statement cols(db, "PRAGMA table_info(" + table + ")");
    while (cols.executeStep()) {
        if (!out.empty()) out += ", ";
        out += cols.getColumn("name").getString() + " " + cols.getColumn("type").getString();
        if (cols.getColumn("notnull").getInt()) out += " NOT NULL";
        // dflt_value holds the default's SQL text, so the default on trades.override comes back as
        // the literal 0.
        if (!cols.getColumn("dflt_value").isNull())
            out += " DEFAULT " + cols.getColumn("dflt_value").getString();
        // pk is nonzero for each column of the primary key, so a composite key would mark every
        // one of its columns PK.
        if (cols.getColumn("pk").getInt()) out += " PK";
    }
    const std::string sql =
        db.execAndGet("SELECT sql FROM sqlite_master WHERE name = '" + table + "'").getString();
    if (sql.find("AUTOINCREMENT") != std::string::npos) out += " | AUTOINCREMENT";
    // index_list also returns indexes from CREATE INDEX (origin c) and from a primary key (origin
    // pk). Only unique indexes with origin u come from a UNIQUE constraint in the table
    // definition.
    SQLite::Statement idx(db, "PRAGMA index_list(" + table + ")");
    while (idx.executeStep())
        if (idx.getColumn("unique").getInt() && idx.getColumn("origin").getString() == "u") {
            SQLite::Statement info(db,
                                   "PRAGMA index_info(" + idx.getColumn("name").getString() + ")");
            // Only the first row of index_info is read, so a UNIQUE over several columns would be
            // reported by its first column alone.
            info.executeStep();
            out += " | UNIQUE(" + info.getColumn("name").getString() + ")";
        }
    return out;
}

TEST_F(StoreTest, FreshFileGetsTheExactSchemaInWalMode) {
    auto db = raw();
    std::vector<std::string> objects;
    // Ordering by rowid lists objects in creation order, which is why both trades indexes sit
    // right after the trades table. Internal sqlite_ names are left out.
    SQLite::Statement q(db,
                        "SELECT type, name, tbl_name FROM sqlite_master "
                        "WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid");
    while (q.executeStep())
        objects.push_back(q.getColumn(0).getString() + " " + q.getColumn(1).getString());
    EXPECT_EQ(objects, (std::vector<std::string>{
                           "table agent_state", "table trades", "index idx_trades_ts",
                           "index idx_trades_action", "table memory_kv", "table sessions",
                           "table session_context", "table ml_weights", "table projections_cache",
                           "table projections_history", "table projections_accuracy",
                           "table regret_history", "table user_instructions",
                           "table distilled_lessons", "table weekly_postmortems"}));
    // The stored CREATE text is compared exactly, so a change to the index name or its column
    // fails here.
    EXPECT_EQ(
        db.execAndGet("SELECT sql FROM sqlite_master WHERE name = 'idx_trades_ts'").getString(),
        "CREATE INDEX idx_trades_ts ON trades(timestamp)");
    EXPECT_EQ(
        db.execAndGet("SELECT sql FROM sqlite_master WHERE name = 'idx_trades_action'").getString(),
        "CREATE INDEX idx_trades_action ON trades(action)");

    // Each expected line uses describe_table's format. A table missing from this list is still
    // caught by the object list above.
    const std::vector<std::pair<std::string, std::string>> tables = {
        {"agent_state", "key TEXT PK, value TEXT"},
        {"trades",
         "id INTEGER PK, timestamp TEXT NOT NULL, action TEXT NOT NULL, price TEXT, amount_eur "
         "TEXT, confidence TEXT, score REAL, score_action TEXT, override INTEGER DEFAULT 0, "
         "trade_context TEXT, apm_action TEXT, apm_risk TEXT, xlm_bought REAL, reason TEXT, "
         "extra TEXT | AUTOINCREMENT"},
        {"memory_kv", "key TEXT PK, value TEXT"},
        {"sessions",
         "id INTEGER PK, session_id TEXT, cycles TEXT, start_time TEXT, end_time TEXT, summary "
         "TEXT, regime TEXT, current_thesis TEXT, key_decisions TEXT, observations TEXT, "
         "mistakes TEXT, what_to_watch TEXT, what_to_avoid TEXT, notes TEXT, extra TEXT "
         "| AUTOINCREMENT | UNIQUE(session_id)"},
        {"session_context", "key TEXT PK, value TEXT"},
        {"ml_weights", "id INTEGER PK, data TEXT NOT NULL"},
        {"projections_cache", "id INTEGER PK, data TEXT NOT NULL, created_at TEXT"},
        {"projections_history", "id INTEGER PK, saved_at TEXT, data TEXT NOT NULL | AUTOINCREMENT"},
        {"projections_accuracy", "key TEXT PK, value TEXT"},
        {"regret_history", "id INTEGER PK, timestamp TEXT, data TEXT NOT NULL | AUTOINCREMENT"},
        {"user_instructions", "id INTEGER PK, data TEXT NOT NULL"},
        {"distilled_lessons", "id INTEGER PK, data TEXT NOT NULL, updated_at TEXT NOT NULL"},
        {"weekly_postmortems",
         "id INTEGER PK, week_start TEXT NOT NULL, week_end TEXT NOT NULL, stats TEXT NOT NULL, "
         "narrative TEXT NOT NULL, provider TEXT, created_at TEXT NOT NULL | AUTOINCREMENT"},
    };
    for (const auto& [table, expected] : tables)
        EXPECT_EQ(describe_table(db, table), expected) << table;
    // The journal mode is kept in the database file, which is why a separate connection that never
    // set it still reports wal.
    EXPECT_EQ(raw_text("PRAGMA journal_mode"), "wal");

    // With no stored rows, load_state and load_memory return built-in defaults: zero counters, an
    // empty journal and positions, and a capital of 100.0.
    EXPECT_EQ(dump(store().load_state()),
              R"({"last_cycle": 0, "total_cycles_all_sessions": 0, "session_cycles": 0})");
    EXPECT_EQ(dump(store().load_memory()),
              R"({"trades": [], "capital_initial": 100.0, "positions": {}})");
}

TEST_F(StoreTest, ReopeningAnExistingFileChangesNothing) {
    // Rows are written first, so the reopen runs against a file that already holds data, not just
    // empty tables.
    store().save_state(json(R"({"session_cycles": 3})"));
    store().append_trade(json(R"({"action": "BUY", "timestamp": "t1"})"));
    // group_concat of every stored CREATE statement gives one string that changes if the reopen
    // adds, alters or drops any table or index.
    const std::string schema_before = raw_text("SELECT group_concat(sql, ';') FROM sqlite_master");
    // open() resets the old store before building a new one on the same file, so schema setup runs
    // again over existing tables.
    open();
    EXPECT_EQ(raw_text("SELECT group_concat(sql, ';') FROM sqlite_master"), schema_before);
    // Once a state key is stored, load_state returns only the stored keys. The defaults seen on a
    // fresh file do not reappear.
    EXPECT_EQ(dump(store().load_state()), R"({"session_cycles": 3})");
    EXPECT_EQ(store().load_memory()["trades"].size(), 1u);
}

TEST_F(StoreTest, JsonTextsArePythonsWithNonAsciiKeptAndNonFiniteLenientOrRefused) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    Json state = Json::object();
    state["ratio"] = 0.25;
    state["capital"] = 100.0;
    state["note"] = "entrée à 0,25 €";
    state["bad"] = Json::array({nan, inf, -inf, 1e-05});
    // save_state writes one agent_state row per top-level key, each value stored as its own JSON
    // text.
    store().save_state(state);
    EXPECT_EQ(raw_text("SELECT value FROM agent_state WHERE key = 'ratio'"), "0.25");
    // Numbers are written as Python's json.dumps writes them: a whole float keeps its .0, and
    // 1e-05 keeps its exponent form.
    EXPECT_EQ(raw_text("SELECT value FROM agent_state WHERE key = 'capital'"), "100.0");
    EXPECT_EQ(raw_text("SELECT value FROM agent_state WHERE key = 'note'"), "\"entrée à 0,25 €\"");
    // Lenient: what JSON cannot hold is written as its text.
    EXPECT_EQ(raw_text("SELECT value FROM agent_state WHERE key = 'bad'"),
              R"(["nan", "inf", "-inf", 1e-05])");

    // Strict: the whole write is refused, nothing of it stored.
    Json trade = json(R"({"action": "BUY", "timestamp": "t"})");
    // A single non-finite number nested inside trade_context is enough to refuse the whole trade.
    trade["trade_context"] = {{"expected_target", nan}};
    EXPECT_THROW(store().append_trade(trade), std::invalid_argument);
    EXPECT_EQ(count("trades"), 0);
    Json summary = json(R"({"session_id": "s1"})");
    summary["key_decisions"] = Json::array({inf});
    // save_session_summary writes both sessions and session_context. The refusal leaves both
    // tables empty, as the next two counts check.
    EXPECT_THROW(store().save_session_summary(summary), std::invalid_argument);
    EXPECT_EQ(count("sessions"), 0);
    EXPECT_EQ(count("session_context"), 0);
}

TEST_F(StoreTest, ValuesFromOlderToolsReadTolerantly) {
    {
        auto db = raw();
        // Rows written beside the store through the raw connection, holding NaN and Infinity
        // tokens and text that is not JSON at all.
        db.exec(R"(INSERT INTO agent_state VALUES ('last_price', 'NaN'),
                   ('odd', 'not json'), ('risk', '{"max": Infinity, "min": -Infinity}'))");
        db.exec(R"(INSERT INTO memory_kv VALUES ('positions', '{"binance:XLMUSDC": {"qty": NaN}}'),
                   ('observations', '{broken'))");
    }
    // NaN and ±Infinity tokens are read back as null, and a value that is not JSON comes back as a
    // string of its raw text.
    EXPECT_EQ(dump(store().load_state()),
              R"({"last_price": null, "odd": "not json", "risk": {"max": null, "min": null}})");
    const Json memory = store().load_memory();
    EXPECT_EQ(dump(memory["positions"]), R"({"binance:XLMUSDC": {"qty": null}})");
    // A broken JSON text under a memory key is also returned as a plain string rather than failing
    // the load.
    EXPECT_EQ(memory["observations"], "{broken");
}

// ----------------------------------------------------------------- trades

TEST_F(StoreTest, TradeRecordMapping) {
    // This trade carries symbol, a key with no column of its own, to show where such keys end up.
    store().append_trade(json(R"({
        "timestamp": "2026-01-05T14:03:22.123456", "action": "BUY", "symbol": "XLMUSDC",
        "price": 0.25, "amount_eur": 10, "confidence": 7, "score": 7, "score_action": "BUY",
        "override": false,
        "trade_context": {"reasoning": "rebond sur support à 0,25", "expected_target": 0.27}})"));
    // An empty score_action and a null reason are treated as absent, so neither a column nor extra
    // receives them.
    store().append_trade(json(R"({"action": "HOLD", "score_action": "", "reason": null})"));
    store().append_trade(json(R"({
        "timestamp": "2025-12-01T09:00:00", "action": "SELL", "price": "0.31", "override": 1,
        "apm_action": "TAKE_PROFIT", "apm_risk": "low", "xlm_bought": 40, "reason": "cible"})"));

    // Columns hold the texts the journal has always held.
    EXPECT_EQ(raw_text("SELECT price || '|' || amount_eur || '|' || confidence || '|' || "
                       "typeof(score) || '|' || extra FROM trades WHERE action = 'BUY'"),
              R"(0.25|10|7|real|{"symbol": "XLMUSDC"})");
    EXPECT_EQ(raw_text("SELECT trade_context FROM trades WHERE action = 'BUY'"),
              R"({"reasoning": "rebond sur support à 0,25", "expected_target": 0.27})");
    // quote() prints NULL instead of an empty string, which proves extra and trade_context are
    // really NULL. override defaults to 0.
    EXPECT_EQ(raw_text("SELECT quote(extra) || quote(trade_context) || override "
                       "FROM trades WHERE action = 'HOLD'"),
              "NULLNULL0");

    // Ordered by timestamp (the empty one first), then insertion.
    const Json trades = store().load_memory()["trades"];
    // ASSERT stops the test on a wrong size, since the indexed checks below would read past the
    // array.
    ASSERT_EQ(trades.size(), 3u);
    // A trade without a timestamp loads with an empty one and sorts first. Missing price,
    // amount_eur and confidence come back as empty strings, and override as false.
    EXPECT_EQ(dump(trades[0]),
              R"({"timestamp": "", "action": "HOLD", "price": "", "amount_eur": "", )"
              R"("confidence": "", "override": false})");
    // xlm_bought is a REAL column, so 40 reads back as 40.0. The price given as the string 0.31
    // stays that string, and override 1 loads as true.
    EXPECT_EQ(
        dump(trades[1]),
        R"({"timestamp": "2025-12-01T09:00:00", "action": "SELL", "price": "0.31", )"
        R"("amount_eur": "", "confidence": "", "override": true, "apm_action": "TAKE_PROFIT", )"
        R"("apm_risk": "low", "xlm_bought": 40.0, "reason": "cible"})");
    // Keys kept in extra, here symbol, are appended after the fields that come from columns.
    EXPECT_EQ(dump(trades[2]),
              R"({"timestamp": "2026-01-05T14:03:22.123456", "action": "BUY", "price": "0.25", )"
              R"("amount_eur": "10", "confidence": "7", "score": 7.0, "score_action": "BUY", )"
              R"("override": false, "trade_context": {"reasoning": "rebond sur support à 0,25", )"
              R"("expected_target": 0.27}, "symbol": "XLMUSDC"})");
}

TEST_F(StoreTest, DamagedTradeColumnsStillLoad) {
    {
        auto db = raw();
        // The second row's extra repeats price with a different value, to check which source wins.
        db.exec(R"(INSERT INTO trades (timestamp, action, price, trade_context, extra)
                   VALUES ('t', 'BUY', '0.2', 'libre texte', '{pas du json'),
                          ('u', 'SELL', '0.3', '{"a": 1}', '{"price": 9, "symbol": "XLMEUR"}'))");
    }
    const Json trades = store().load_memory()["trades"];
    ASSERT_EQ(trades.size(), 2u);
    // Undecodable context kept as raw text, undecodable extra ignored.
    EXPECT_EQ(dump(trades[0]),
              R"({"timestamp": "t", "action": "BUY", "price": "0.2", "amount_eur": "", )"
              R"("confidence": "", "override": false, "trade_context": "libre texte"})");
    // extra only adds keys that no column supplies: price keeps the column's value, while symbol
    // is taken from extra.
    EXPECT_EQ(trades[1]["price"], "0.3");  // a fixed column is never shadowed by extra
    EXPECT_EQ(trades[1]["symbol"], "XLMEUR");
}

TEST_F(StoreTest, HoldDecisionsKeepOnlyTheLatestHoldAndEveryBuyAndSell) {
    // record_trade leaves only the latest HOLD, t5, once the loop ends. Every BUY and SELL row
    // stays.
    for (const char* trade :
         {R"({"timestamp": "t1", "action": "BUY"})", R"({"timestamp": "t2", "action": "HOLD"})",
          R"({"timestamp": "t3", "action": "HOLD"})", R"({"timestamp": "t4", "action": "SELL"})",
          R"({"timestamp": "t5", "action": "HOLD"})"})
        store().record_trade(json(trade));
    std::string journal;
    const Json trades = store().load_memory()["trades"];
    for (const auto& t : trades)
        journal += t["timestamp"].get<std::string>() + t["action"].get<std::string>() + " ";
    EXPECT_EQ(journal, "t1BUY t4SELL t5HOLD ");

    store().delete_hold_trades();
    // count appends its argument after FROM, so a WHERE clause can ride along with the table name.
    EXPECT_EQ(count("trades WHERE action = 'HOLD'"), 0);
    EXPECT_EQ(count("trades"), 2);
}

// ----------------------------------------------------------------- memory

TEST_F(StoreTest, LegacyPositionIsSeenUnderTheLegacyMarketKey) {
    struct Case {
        const char* stored;  // memory_kv rows as key -> JSON text
        const char* positions;
    };
    // Each case pairs what memory_kv holds with the positions map the store is expected to report.
    const Case cases[] = {
        {R"({"position": {"qty": 5}})", R"({"binance:XLMEUR": {"qty": 5}})"},
        {R"({"position": {"qty": 5}, "positions": {}})", R"({"binance:XLMEUR": {"qty": 5}})"},
        {R"({"position": {"qty": 5}, "positions": {"binance:XLMUSDC": {"qty": 1}}})",
         R"({"binance:XLMUSDC": {"qty": 1}})"},
        {R"({"position": {}})", "{}"},
        {R"({"position": null})", "{}"},
        {"{}", "{}"},
    };
    for (const auto& c : cases) {
        {
            auto db = raw();
            // The raw connection clears memory_kv between cases and closes at the end of the
            // block, before the store writes.
            db.exec("DELETE FROM memory_kv");
        }
        store().save_memory(json(c.stored));
        const Json memory = store().load_memory();
        EXPECT_EQ(dump(memory["positions"]), c.positions) << c.stored;
        // A writer of `positions` alone derives it the same way.
        Json seen;
        // update_memory_keys hands the callback the same derived positions. Erasing the key
        // afterwards means nothing is written for it.
        store().update_memory_keys({"positions"}, [&](Json& m) {
            seen = m["positions"];
            m.erase("positions");
        });
        EXPECT_EQ(dump(seen), c.positions) << c.stored;
        // Derived, not stored: the row appears only if a writer saves it.
        if (!json(c.stored).contains("positions")) {
            EXPECT_EQ(count("memory_kv WHERE key = 'positions'"), 0) << c.stored;
        }
    }
}

TEST_F(StoreTest, SaveMemoryWritesOnlyPersistedKeysGivenAndNeverTheJournal) {
    // The journal gets one trade before the memory saves, to show that save_memory leaves it
    // alone.
    store().append_trade(json(R"({"timestamp": "t1", "action": "BUY"})"));
    store().save_memory(
        json(R"({"positions": {"binance:XLMUSDC": {"qty": 3}}, "capital_initial": 250})"));
    {
        auto db = raw();
        // A key the store does not know, written by another connection, must survive save_memory
        // and still be loaded.
        db.exec(R"(INSERT INTO memory_kv VALUES ('scratch_from_old_tool', '[1]'))");
    }
    // A partial document with an empty journal and an unknown key.
    store().save_memory(json(R"({"trades": [], "learning_notes": [{"lesson": "patience"}],
                                 "my_cache": {"x": 1}})"));
    const Json memory = store().load_memory();
    // The empty trades list in the partial save did not clear the journal.
    EXPECT_EQ(memory["trades"].size(), 1u);
    EXPECT_EQ(dump(memory["positions"]), R"({"binance:XLMUSDC": {"qty": 3}})");
    // Keys absent from the partial save, positions and capital_initial, keep their earlier values.
    EXPECT_EQ(memory["capital_initial"], 250);
    EXPECT_EQ(dump(memory["learning_notes"]), R"([{"lesson": "patience"}])");
    // my_cache is not a persisted key, so save_memory drops it. The other tool's row, already
    // stored, is still returned.
    EXPECT_FALSE(memory.contains("my_cache"));
    EXPECT_EQ(dump(memory["scratch_from_old_tool"]), "[1]");

    // The journal is replaced only on request.
    store().replace_journal(json(R"([{"timestamp": "t9", "action": "SELL", "symbol": "XLMEUR"}])"));
    // replace_journal swaps the whole journal: the t1 trade is gone, and symbol survives through
    // extra.
    EXPECT_EQ(dump(store().load_memory()["trades"][0]["symbol"]), R"("XLMEUR")");
    EXPECT_EQ(count("trades"), 1);
}

// ----------------------------------------------------------- agent state

TEST_F(StoreTest, StateSavesTouchOnlyTheirKeysAndCountersIncrement) {
    store().save_state(json(R"({"session_cycles": 4, "last_action": "HOLD"})"));
    // save_state merges, so session_cycles, which is not in this document, keeps its stored value.
    store().save_state(json(R"({"last_action": "BUY"})"));
    EXPECT_EQ(dump(store().load_state()), R"({"session_cycles": 4, "last_action": "BUY"})");

    // increment_state adds to the stored number and returns the new value. The default step is 1.
    EXPECT_EQ(store().increment_state("session_cycles"), 5);
    EXPECT_EQ(store().increment_state("total_cycles_all_sessions", 2), 2);  // absent counts as 0
    store().save_state(json(R"({"last_price": 0.25})"));
    // A float counter stays a float: 0.25 + 1 gives 1.25.
    EXPECT_EQ(dump(store().increment_state("last_price")), "1.25");
    // A value that is not a number throws, and the check after it shows the value is left
    // unchanged.
    EXPECT_THROW(store().increment_state("last_action"), std::runtime_error);
    EXPECT_EQ(store().load_state()["last_action"], "BUY");
}

// --------------------------------------------------------------- sessions

TEST_F(StoreTest, SessionRecordsRoundTripAndUpsertKeepsFirstStart) {
    // The summary mixes column fields with summary_concise, which has no column, and a null notes,
    // to test both paths.
    Json summary = json(R"({"session_id": "s-1", "cycles": 12, "summary": "journée calme",
        "regime": "range", "current_thesis": "accumulation", "key_decisions": ["attendre"],
        "mistakes": [], "what_to_watch": "0,30", "what_to_avoid": "", "notes": null,
        "summary_concise": "calme", "start_time": "2026-01-05T08:00:00"})");
    // An explicit empty state is passed, so the store does not read agent_state. The reply echoes
    // the id it stored.
    EXPECT_EQ(dump(store().save_session_summary(summary, json("{}"))),
              R"({"status": "saved", "session_id": "s-1"})");
    // end_time is stamped from the manual clock, so now() taken right after the save matches it
    // exactly.
    const std::string first_end = now();

    Json history = store().load_session_history();
    // Loaded records rename start_time and end_time to start and end, return cycles as text, add
    // an empty observations list and drop the null notes.
    EXPECT_EQ(dump(history["sessions"]),
              R"([{"session_id": "s-1", "cycles": "12", "start": "2026-01-05T08:00:00", )"
              R"("end": ")" +
                  first_end +
                  R"(", "summary": "journée calme", "regime": "range", )"
                  R"("current_thesis": "accumulation", "key_decisions": ["attendre"], )"
                  R"("observations": [], "mistakes": [], "what_to_watch": "0,30", )"
                  R"("what_to_avoid": "", "summary_concise": "calme"}])");
    // Only non-empty context entries are written.
    EXPECT_EQ(dump(history["global_context"]),
              R"({"last_updated": ")" + first_end +
                  R"(", "current_thesis": "accumulation", "what_to_watch": "0,30", )"
                  R"("regime": "range"})");

    // Advancing the clock gives the second save an end_time distinct from the first.
    clock_.advance(std::chrono::minutes(5));
    // The second save gives start, not start_time, with a later hour. The check below shows the
    // first start is kept.
    store().save_session_summary(json(R"({"session_id": "s-1", "cycles": 20,
        "start": "2026-01-05T09:00:00", "summary": "suite"})"),
                                 json("{}"));
    // The same id 1 and a row count of 1 show an upsert on session_id: cycles and end_time are
    // updated, but start_time is kept.
    EXPECT_EQ(raw_text("SELECT id || ' ' || start_time || ' ' || cycles || ' ' || end_time "
                       "FROM sessions"),
              "1 2026-01-05T08:00:00 20 " + now());
    EXPECT_EQ(count("sessions"), 1);
}

TEST_F(StoreTest, SessionWithoutIdIsNamedFromTheStateAndHistoryKeepsTheNewest20) {
    const Json state =
        json(R"({"session_start": "2026-01-05T08:00:00.5", "total_cycles_all_sessions": 42})");
    // An empty session_id counts as missing. The id is then built from the date part of
    // session_start and the total cycle count, 42 here.
    EXPECT_EQ(store().save_session_summary(json(R"({"session_id": ""})"), state)["session_id"],
              "session_2026-01-05_42");
    // session_start is copied into start_time unchanged, fraction included.
    EXPECT_EQ(raw_text("SELECT start_time FROM sessions"), "2026-01-05T08:00:00.5");
    // With no session_start and no counter, the two parts fall back to unknown and 0.
    EXPECT_EQ(store().save_session_summary(json("{}"), json("{}"))["session_id"],
              "session_unknown_0");
    // Without a state argument the stored one is used.
    store().save_state(
        json(R"({"session_start": "2026-02-01T00:00:00", "total_cycles_all_sessions": 7})"));
    // Leaving out the state argument makes the store read the stored agent_state instead.
    EXPECT_EQ(store().save_session_summary(json("{}"))["session_id"], "session_2026-02-01_7");

    // With the three sessions above, 24 are saved. Only the newest 20 stay, n1 to n20, so the rest
    // are pruned from the table, not just from the load.
    for (int i = 0; i < 21; ++i)
        store().save_session_summary(Json{{"session_id", "n" + std::to_string(i)}}, json("{}"));
    const Json sessions = store().load_session_history()["sessions"];
    ASSERT_EQ(sessions.size(), 20u);
    EXPECT_EQ(sessions.front()["session_id"], "n1");
    EXPECT_EQ(sessions.back()["session_id"], "n20");
    EXPECT_EQ(count("sessions"), 20);
}

// ------------------------------------------------- documents and histories

TEST_F(StoreTest, SingleRowDocuments) {
    // Before any save, each single-row document has its own empty value: an empty object, null, an
    // empty list and an empty object.
    EXPECT_EQ(dump(store().load_ml_weights()), "{}");
    EXPECT_TRUE(store().load_projections_cache().is_null());
    EXPECT_EQ(dump(store().load_user_instructions()), "[]");
    EXPECT_EQ(dump(store().load_distilled_lessons()), "{}");

    store().save_ml_weights(json(R"({"rsi": 0.25})"));
    // A second save replaces the first document entirely, with no merging of keys.
    store().save_ml_weights(json(R"({"rsi": 0.3, "macd": 0.7})"));
    EXPECT_EQ(dump(store().load_ml_weights()), R"({"rsi": 0.3, "macd": 0.7})");

    store().save_projections_cache(json(R"({"target_1h": 0.26})"));
    EXPECT_EQ(dump(store().load_projections_cache()), R"({"target_1h": 0.26})");
    EXPECT_EQ(raw_text("SELECT created_at FROM projections_cache"), now());

    // save_user_instructions accepts an object as well as a list, and the load returns the type
    // that was given.
    store().save_user_instructions(json(R"({"mode": "prudent"})"));  // a map is accepted
    EXPECT_EQ(dump(store().load_user_instructions()), R"({"mode": "prudent"})");

    // A bare list of lessons is wrapped into an object holding rules and an updated_at taken from
    // the clock.
    store().save_distilled_lessons(json(R"(["ne pas acheter en haut de range"])"));
    EXPECT_EQ(dump(store().load_distilled_lessons()),
              R"({"rules": ["ne pas acheter en haut de range"], "updated_at": ")" + now() + "\"}");
    // Each document table still holds exactly one row after the repeated saves.
    EXPECT_EQ(count("ml_weights") + count("user_instructions") + count("distilled_lessons"), 3);
}

TEST_F(StoreTest, ProjectionHistoryIsReplacedAndReadBackNewest500) {
    Json history = Json::object();
    history["projections"] = Json::array();
    // 510 entries become rows with ids 1 to 510, holding n from 0 to 509.
    for (int i = 0; i < 510; ++i)
        history["projections"].push_back(Json{{"n", i}});
    // Only the last entry has its own saved_at. The others are stamped with the clock's now().
    history["projections"][509]["saved_at"] = "2026-01-05T10:00:00";
    history["accuracy_stats"] = json(R"({"hits": 3, "total": 4})");
    store().save_projections_history(history);
    {
        auto db = raw();
        // Row 511 gets data that cannot be decoded, and the accuracy table gets a value that is
        // not JSON.
        db.exec("INSERT INTO projections_history (saved_at, data) VALUES ('x', 'corrompu')");
        db.exec("INSERT INTO projections_accuracy VALUES ('note', 'texte brut')");
    }
    Json loaded = store().load_projections_history();
    // The 500 newest rows, less the undecodable one among them.
    ASSERT_EQ(loaded["projections"].size(), 499u);
    EXPECT_EQ(loaded["projections"].front()["n"], 11);
    EXPECT_EQ(loaded["projections"].back()["n"], 509);
    // accuracy_stats is assembled from one projections_accuracy row per key, and a value that is
    // not JSON is kept as its text.
    EXPECT_EQ(dump(loaded["accuracy_stats"]), R"({"hits": 3, "total": 4, "note": "texte brut"})");
    EXPECT_EQ(raw_text("SELECT saved_at FROM projections_history WHERE data = '{\"n\": 0}'"),
              now());
    EXPECT_EQ(raw_text("SELECT saved_at FROM projections_history WHERE data LIKE '{\"n\": 509%'"),
              "2026-01-05T10:00:00");

    // Statistics alone leave the rows; given rows replace them all.
    store().save_projections_history(json(R"({"accuracy_stats": {"hits": 4}})"));
    EXPECT_EQ(count("projections_history"), 511);
    EXPECT_EQ(store().load_projections_history()["accuracy_stats"]["hits"], 4);
    // A document with projections replaces every row, the corrupt one included.
    store().save_projections_history(json(R"({"projections": [{"n": "seul"}]})"));
    EXPECT_EQ(dump(store().load_projections_history()["projections"]), R"([{"n": "seul"}])");
}

TEST_F(StoreTest, RegretHistoryKeepsTheLast50OldestFirst) {
    Json entries = Json::array();
    for (int i = 0; i < 60; ++i)
        entries.push_back(Json{{"i", i}, {"timestamp", "t" + std::to_string(i)}});
    // Entry 59 has no timestamp, so its row is stamped with now().
    entries[59].erase("timestamp");
    // Of the 60 entries, only the last 50 are stored: i from 10 to 59, oldest first by id.
    store().save_regret_history(entries);
    const Json loaded = store().load_regret_history();
    ASSERT_EQ(loaded.size(), 50u);
    EXPECT_EQ(loaded.front()["i"], 10);
    EXPECT_EQ(loaded.back()["i"], 59);
    EXPECT_EQ(raw_text("SELECT timestamp FROM regret_history ORDER BY id LIMIT 1"), "t10");
    EXPECT_EQ(raw_text("SELECT timestamp FROM regret_history ORDER BY id DESC LIMIT 1"), now());
}

TEST_F(StoreTest, WeeklyPostmortemsNewestFirst) {
    // With no postmortem saved, the latest time is null.
    EXPECT_TRUE(store().last_weekly_postmortem_at().is_null());
    for (int i = 0; i < 14; ++i) {
        Json pm = {{"week_start", "w" + std::to_string(i)},
                   {"week_end", "e"},
                   {"stats", {{"trades", i}}},
                   {"narrative", "semaine " + std::to_string(i)}};
        if (i == 13) pm["provider"] = "deepseek";
        // save_weekly_postmortem returns the new row id, 1 to 14 here.
        EXPECT_EQ(store().save_weekly_postmortem(pm), i + 1);
        // A week passes between saves, so each row gets a distinct created_at.
        clock_.advance(std::chrono::hours(24 * 7));
    }
    {
        auto db = raw();
        // Id 12 is the third newest, so its damaged stats surface at recent[2].
        db.exec("UPDATE weekly_postmortems SET stats = 'abîmé' WHERE id = 12");
    }
    // The default load returns the 12 newest rows, ids 14 down to 3, newest first.
    const Json recent = store().load_weekly_postmortems();
    ASSERT_EQ(recent.size(), 12u);
    EXPECT_EQ(recent[0]["id"], 14);
    EXPECT_EQ(recent[0]["provider"], "deepseek");
    // A missing provider loads as an empty string, and stats that are not JSON load as an empty
    // object.
    EXPECT_EQ(recent[1]["provider"], "");
    EXPECT_EQ(dump(recent[2]["stats"]), "{}");
    EXPECT_EQ(recent[11]["week_start"], "w2");
    EXPECT_EQ(store().load_weekly_postmortems(2).size(), 2u);
    EXPECT_EQ(store().last_weekly_postmortem_at(), recent[0]["created_at"]);
    // narrative is missing and its column is NOT NULL, so the save is refused with
    // invalid_argument.
    EXPECT_THROW(store().save_weekly_postmortem(json(R"({"week_start": "w", "week_end": "e",
                                                          "stats": {}})")),
                 std::invalid_argument);
}

// ------------------------------------------------------------------ import

class ImportTest : public StoreTest {
  protected:
    void write_old_files() {
        // The old state file uses the NaN token, which is read as null as in the other tolerant
        // loads.
        dir_.write("agent_state.json", R"({"total_cycles_all_sessions": 90, "last_price": NaN})");
        // memory.json holds a legacy position, a non-ASCII note and a key the store does not
        // persist.
        dir_.write("memory.json", R"({"trades": [
                {"timestamp": "t1", "action": "BUY", "price": 0.25, "symbol": "XLMEUR"},
                {"timestamp": "t2", "action": "SELL", "price": 0.3}],
            "position": {"qty": 10}, "learning_notes": [{"lesson": "é"}], "unknown": 1})");
        // The second session has no session_id, and the import names it from its index in the
        // list.
        dir_.write("session_history.json", R"({"sessions": [
                {"session_id": "a", "summary": "un"}, {"summary": "sans id"}],
            "global_context": {"regime": "range", "custom": [1]}})");
        dir_.write("ml_weights.json", R"({"rsi": 0.2})");
        dir_.write("projections_cache.json", R"({"p": 1})");
        dir_.write("projections_history.json",
                   R"({"projections": [{"n": 1}, {"n": 2}], "accuracy_stats": {"hits": 1}})");
        std::string regret = "[";
        // 55 regret entries, more than the 50 the history keeps.
        for (int i = 0; i < 55; ++i)
            regret += (i ? ", " : "") + std::string(R"({"i": )") + std::to_string(i) + "}";
        dir_.write("regret_history.json", regret + "]");
        // Invalid JSON in one file makes that step report an error without stopping the others.
        dir_.write("user_instructions.json", "{ not json");
    }
    // Row counts in a fixed table order, so two imports can be compared as one string.
    std::string row_counts() {
        std::string out;
        for (const char* t : {"agent_state", "trades", "memory_kv", "sessions", "session_context",
                              "ml_weights", "projections_cache", "projections_history",
                              "projections_accuracy", "regret_history", "user_instructions"})
            out += std::to_string(count(t)) + " ";
        return out;
    }
};

TEST_F(ImportTest, ImportsEachFileReportsEachStepAndRefusesToOverwriteUnlessForced) {
    write_old_files();
    // The summary holds one status per file in a fixed order, plus counts of what each file held.
    const Json summary = store().migrate_from_json(dir_.path());
    EXPECT_EQ(dump(summary),
              R"({"agent_state": "ok", "memory": "ok", "memory_trades": 2, "sessions": "ok", )"
              R"("sessions_count": 2, "ml_weights": "ok", "projections_cache": "ok", )"
              R"("projections_history": "ok", "proj_history_count": 2, "regret_history": "ok", )"
              R"("regret_count": 55, "user_instructions": "error: user_instructions.json is not )"
              R"(valid JSON"})");
    const Json memory = store().load_memory();
    // Imported trades go through the trade mapping: the price 0.25 becomes text, and symbol goes
    // to extra.
    EXPECT_EQ(memory["trades"][0]["price"], "0.25");
    EXPECT_EQ(memory["trades"][0]["symbol"], "XLMEUR");
    EXPECT_EQ(dump(memory["positions"]), R"({"binance:XLMEUR": {"qty": 10}})");
    EXPECT_FALSE(memory.contains("unknown"));
    EXPECT_EQ(dump(store().load_state()),
              R"({"total_cycles_all_sessions": 90, "last_price": null})");
    const Json sessions = store().load_session_history();
    EXPECT_EQ(sessions["sessions"][1]["session_id"], "migrated_1");
    EXPECT_EQ(dump(sessions["global_context"]), R"({"regime": "range", "custom": [1]})");
    // regret_count reports the 55 entries read, but only 50 are kept.
    EXPECT_EQ(store().load_regret_history().size(), 50u);
    const std::string once = row_counts();
    // user_instructions stays at 0 because its file failed to parse.
    EXPECT_EQ(once, "2 2 2 2 2 1 1 2 1 50 0 ");

    // A second run would replace live data: refused, nothing touched.
    store().record_trade(json(R"({"timestamp": "t3", "action": "HOLD"})"));
    // Once the store holds data, an unforced import throws MigrationRefused, and the HOLD trade
    // just recorded is still there.
    EXPECT_THROW(store().migrate_from_json(dir_.path()), MigrationRefused);
    EXPECT_EQ(count("trades"), 3);
    // Forced, it rebuilds to the same content.
    store().migrate_from_json(dir_.path(), true);
    // Forced, the import rebuilds the imported tables, which drops the extra HOLD trade and gives
    // the same counts as the first run.
    EXPECT_EQ(row_counts(), once);
}

TEST_F(ImportTest, RefusesOverMemoryAloneAndSkipsMissingFiles) {
    // A memory row alone, with no trades, is enough to make an unforced import refuse.
    store().update_memory({"learning_notes"}, [](Json& m) { m["learning_notes"] = Json::array(); });
    EXPECT_THROW(store().migrate_from_json(dir_.path()), MigrationRefused);
    // With no old files in the directory, a forced import has nothing to report and returns an
    // empty object.
    EXPECT_EQ(dump(store().migrate_from_json(dir_.path(), true)), "{}");
}

}  // namespace
}  // namespace orvane::store::db::test
