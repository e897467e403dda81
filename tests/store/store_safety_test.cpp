// What keeps data from being lost: failed loads never saved back, writers
// that race, nested transactions, per-thread connections, the loop thread.
#include <cstdlib>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "core/time.hpp"
#include "store_fixture.hpp"

namespace orvane::store::db::test {
namespace {

using core::Json;

void seed(TradingStore& store) {
    store.save_memory(Json::parse(R"({
        "positions": {"binance:XLMUSDC": {"qty": 120, "entry_price": 0.25}},
        "baskets": {"binance:XLMUSDC": {"lots": [{"qty": 120}]}},
        "learning_notes": [{"lesson": "attendre la cassure"}]})"));
}

TEST_F(StoreTest, FailedLoadIsNeverSavedOverRealData) {
    seed(store());
    store().save_user_instructions(json(R"([{"text": "prudence", "read": false}])"));
    const std::string stored = raw_text("SELECT group_concat(value, '|') FROM memory_kv");

    // The journal becomes unreadable (as with a lock held past the time-out).
    raw().exec("ALTER TABLE trades RENAME TO trades_away");
    // Readers still get an answer: the empty default...
    EXPECT_EQ(dump(store().load_memory()["positions"]), "{}");
    // ...which no writer may turn into the stored truth.
    const std::vector<std::pair<const char*, std::function<void(Json&)>>> writers = {
        {"positions",
         [](Json& m) {
             m["positions"]["binance:XLMEUR"] = {{"qty", 1}};
         }},
        {"baskets", [](Json& m) { m["baskets"]["binance:XLMEUR"] = Json::object(); }},
        {"learning_notes",
         [](Json& m) {
             m["learning_notes"].push_back({{"lesson", "x"}});
         }},
        {"edge_concepts", [](Json& m) { m["edge_concepts"] = Json::array(); }},
    };
    for (const auto& [key, fn] : writers)
        EXPECT_THROW(store().update_memory({key}, fn), SQLite::Exception) << key;
    raw().exec("ALTER TABLE trades_away RENAME TO trades");
    EXPECT_EQ(raw_text("SELECT group_concat(value, '|') FROM memory_kv"), stored);

    // A stored value that does not decode is not replaced blind either; other
    // keys stay writable.
    raw().exec("UPDATE memory_kv SET value = '{\"binance:XLMUSDC\": ' WHERE key = 'positions'");
    EXPECT_THROW(
        store().update_memory({"positions"}, [](Json& m) { m["positions"] = Json::object(); }),
        std::runtime_error);
    EXPECT_EQ(raw_text("SELECT value FROM memory_kv WHERE key = 'positions'"),
              "{\"binance:XLMUSDC\": ");
    store().update_memory({"learning_notes"}, [](Json& m) { m["learning_notes"].push_back("y"); });
    EXPECT_EQ(store().load_memory()["learning_notes"].size(), 2u);

    raw().exec("UPDATE user_instructions SET data = '[{\"text\": ' WHERE id = 1");
    EXPECT_EQ(dump(store().load_user_instructions()), "[]");
    EXPECT_THROW(store().update_instructions([](Json& v) {
        v.push_back({{"text", "new"}});
    }),
                 std::runtime_error);
    EXPECT_EQ(raw_text("SELECT data FROM user_instructions"), "[{\"text\": ");
}

TEST_F(StoreTest, UnusableFileGivesEveryLoadItsDefaultAndEverySaveAFailure) {
    {
        auto db = raw();
        SQLite::Statement q(db,
                            "SELECT name FROM sqlite_master WHERE type = 'table' "
                            "AND name NOT LIKE 'sqlite_%'");
        std::vector<std::string> tables;
        while (q.executeStep())
            tables.push_back(q.getColumn(0).getString());
        for (const auto& t : tables)
            db.exec("DROP TABLE " + t);
    }
    auto& s = store();
    const std::vector<std::pair<std::string, Json>> loads = {
        {R"({"last_cycle": 0, "total_cycles_all_sessions": 0, "session_cycles": 0})",
         s.load_state()},
        {R"({"capital_initial": 100.0, "trades": [], "positions": {}})", s.load_memory()},
        {R"({"sessions": [], "global_context": {}})", s.load_session_history()},
        {"{}", s.load_ml_weights()},
        {"null", s.load_projections_cache()},
        {R"({"projections": [], "accuracy_stats": {}})", s.load_projections_history()},
        {"[]", s.load_regret_history()},
        {"[]", s.load_user_instructions()},
        {"{}", s.load_distilled_lessons()},
        {"[]", s.load_weekly_postmortems()},
        {"null", s.last_weekly_postmortem_at()},
    };
    for (const auto& [expected, got] : loads)
        EXPECT_EQ(dump(got), expected);
    EXPECT_THROW(s.save_state(json(R"({"a": 1})")), SQLite::Exception);
    EXPECT_THROW(s.record_trade(json(R"({"action": "HOLD"})")), SQLite::Exception);
    EXPECT_THROW(s.save_memory(json(R"({"positions": {}})")), SQLite::Exception);
    EXPECT_THROW(s.save_regret_history(json("[1]")), SQLite::Exception);
}

// A trading.db of random bytes once read as empty history, failed every
// save, and the agent traded on without a word.
TEST_F(StoreTest, CorruptFileIsSetAsideLoudlyAndBlocksOrdersUntilRestart) {
    seed(store());
    ASSERT_TRUE(check_store_file(file()).ok);
    EXPECT_TRUE(check_store_file(dir_ / "absent.db").ok);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "absent.db"));

    std::string noise(16384, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919) % 251);
    store_.reset();
    dir_.write("trading.db", noise);
    dir_.write("trading.db-wal", "wal bytes");
    const StoreCheck bad = check_store_file(file());
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(bad.corrupt);
    EXPECT_EQ(dir_.read("trading.db"), noise);  // a check changes nothing

    // As in the daemon: the default store comes from the settings, and the
    // check runs before anything opens it.
    core::Settings settings;
    settings.agent_dir = dir_.path();
    core::install_settings(settings);
    reset_default_store();
    core::LogCapture logs;
    const StoreCheck at_start = check_store_at_start(file(), clock_.now());
    EXPECT_FALSE(at_start.ok);
    const auto moved = dir_ / ("trading.db.corrupt-" + core::format_local(clock_.now(), "%Y%m%d-%H%M%S"));
    EXPECT_EQ(at_start.moved_to, moved);
    EXPECT_EQ(dir_.read(moved.filename().string()), noise);
    EXPECT_EQ(dir_.read(moved.filename().string() + "-wal"), "wal bytes");
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "trading.db-wal"));
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].level, spdlog::level::err);
    EXPECT_EQ(logs.records()[0].logger, "xlm.db");
    EXPECT_NE(logs.records()[0].message.find("BASE CORROMPUE"), std::string::npos);
    EXPECT_NE(logs.records()[0].message.find("AUCUN ORDRE"), std::string::npos);

    // The fresh store that now appears is readable, but knows nothing of what
    // the lost one held: orders wait for a restart.
    std::string why;
    default_store()->save_state(json(R"({"a": 1})"));
    EXPECT_TRUE(check_store_file(file()).ok);
    EXPECT_FALSE(orders_allowed(&why));
    EXPECT_NE(why.find("trading.db illisible"), std::string::npos) << why;
    // And so do the programs it starts (orvane-tool through run_command).
    const char* inherited = std::getenv("ORVANE_STORE_SET_ASIDE");
    ASSERT_NE(inherited, nullptr);
    EXPECT_EQ(std::string(inherited), why);

    // A store that was readable when the process started lets orders go.
    open_default_store(file());
    EXPECT_TRUE(orders_allowed());
    EXPECT_EQ(std::getenv("ORVANE_STORE_SET_ASIDE"), nullptr);
    // One unreadable without being corrupt (another file here) is checked
    // again at each order.
    dir_.write("other.db", noise);
    open_default_store(dir_ / "other.db");
    EXPECT_FALSE(orders_allowed(&why));
    std::filesystem::remove(dir_ / "other.db");
    EXPECT_TRUE(orders_allowed());
    reset_default_store();
}

TEST_F(StoreTest, ConcurrentWritersLoseNoUpdate) {
    seed(store());
    store().append_trade(json(R"({"timestamp": "t0", "action": "BUY"})"));
    constexpr int kRounds = 25;
    auto& s = store();
    const auto n = [](int thread, int i) {
        return std::to_string(thread) + "-" + std::to_string(i);
    };
    const std::vector<std::function<void(int)>> writers = {
        // Two writers of the same key: neither may overwrite the other's entry.
        [&](int i) {
            s.update_memory({"positions"}, [&](Json& m) { m["positions"][n(0, i)] = i; });
        },
        [&](int i) {
            s.update_memory({"positions"}, [&](Json& m) { m["positions"][n(1, i)] = i; });
        },
        // A writer that reads only its own keys races the whole-document ones.
        [&](int i) {
            s.update_memory_keys({"positions"}, [&](Json& m) { m["positions"][n(7, i)] = i; });
        },
        [&](int i) { s.update_memory({"baskets"}, [&](Json& m) { m["baskets"][n(2, i)] = i; }); },
        [&](int i) {
            s.update_memory({"learning_notes"}, [&](Json& m) { m["learning_notes"].push_back(i); });
        },
        [&](int i) { s.update_instructions([&](Json& v) {
                         v.push_back({{"text", n(4, i)}});
                     }); },
        [&](int i) {
            s.increment_state("total_cycles_all_sessions");
            s.save_state({{"last_price", i}});
        },
        // The journal grows while whole-key saves run beside it.
        [&](int i) {
            s.record_trade({{"timestamp", "t" + n(6, i)}, {"action", i % 2 ? "SELL" : "HOLD"}});
            s.save_memory({{"capital_initial", 100 + i}, {"trades", Json::array()}});
        },
    };
    std::latch start(static_cast<std::ptrdiff_t>(writers.size()));
    std::vector<std::thread> threads;
    for (const auto& w : writers)
        threads.emplace_back([&, w] {
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i)
                w(i);
        });
    for (auto& t : threads)
        t.join();

    const Json memory = s.load_memory();
    EXPECT_EQ(memory["positions"].size(), 1u + 3 * kRounds);
    EXPECT_EQ(memory["baskets"].size(), 1u + kRounds);
    EXPECT_EQ(memory["learning_notes"].size(), 1u + kRounds);
    EXPECT_EQ(s.load_user_instructions().size(), static_cast<std::size_t>(kRounds));
    EXPECT_EQ(s.load_state()["total_cycles_all_sessions"], kRounds);
    // The first BUY, every SELL and the last HOLD.
    EXPECT_EQ(memory["trades"].size(), 1u + kRounds / 2 + 1);
    EXPECT_EQ(count("trades WHERE action = 'HOLD'"), 1);
}

TEST_F(StoreTest, KeyedUpdateReadsOnlyItsKeysUnderTheSameRules) {
    seed(store());
    store().append_trade(json(R"({"timestamp": "t0", "action": "BUY"})"));

    // Neither the journal nor another key is decoded; the keys saved are.
    const Json saved = store().update_memory_keys({"positions"}, [](Json& m) {
        EXPECT_FALSE(m.contains("trades"));
        EXPECT_FALSE(m.contains("learning_notes"));
        EXPECT_FALSE(m.contains("baskets"));
        m["positions"]["binance:XLMUSDT"] = {{"qty", 3}};
        m["learning_notes"] = Json::array();  // not among the keys: dropped
    });
    EXPECT_EQ(saved["positions"].size(), 2u);
    const Json memory = store().load_memory();
    EXPECT_EQ(memory["positions"].size(), 2u);
    EXPECT_EQ(memory["learning_notes"].size(), 1u);
    EXPECT_EQ(store().load_journal().size(), 1u);

    // A stored value that does not decode is refused, never replaced blind.
    raw().exec("UPDATE memory_kv SET value = '{\"binance:XLMUSDC\": ' WHERE key = 'positions'");
    EXPECT_THROW(store().update_memory_keys({"positions"},
                                            [](Json& m) { m["positions"] = Json::object(); }),
                 std::runtime_error);
    EXPECT_EQ(raw_text("SELECT value FROM memory_kv WHERE key = 'positions'"),
              "{\"binance:XLMUSDC\": ");
    EXPECT_THROW(store().update_memory_keys({"trades"}, [](Json&) {}), std::invalid_argument);

    // An unreadable journal fails its read instead of answering "no trades".
    raw().exec("ALTER TABLE trades RENAME TO trades_away");
    EXPECT_THROW(store().load_journal(), SQLite::Exception);
    raw().exec("ALTER TABLE trades_away RENAME TO trades");
}

TEST_F(StoreTest, NestedWritesCommitOrRollBackWithTheOuterOne) {
    seed(store());
    store().append_trade(json(R"({"timestamp": "t0", "action": "BUY"})"));

    // The callback fails after a nested write: none of it stays.
    EXPECT_THROW(store().update_memory({"positions"},
                                       [&](Json& m) {
                                           m["positions"] = Json::object();
                                           store().record_trade(json(R"({"action": "SELL"})"));
                                           // Nested reads see the uncommitted write.
                                           EXPECT_EQ(store().load_memory()["trades"].size(), 2u);
                                           throw std::runtime_error("exchange refused");
                                       }),
                 std::runtime_error);
    EXPECT_EQ(count("trades"), 1);
    EXPECT_EQ(store().load_memory()["positions"].size(), 1u);

    // A nested write that fails half way is undone alone; the outer one goes on.
    store().update_memory({"learning_notes"}, [&](Json& m) {
        EXPECT_THROW(store().replace_journal(json(R"([{"action": "SELL"}, "not a trade"])")),
                     std::invalid_argument);
        store().record_trade(json(R"({"timestamp": "t1", "action": "HOLD"})"));
        m["learning_notes"].push_back("kept");
    });
    std::string journal;
    const Json trades = store().load_memory()["trades"];
    for (const auto& t : trades)
        journal += t["action"].get<std::string>() + " ";
    EXPECT_EQ(journal, "BUY HOLD ");
    EXPECT_EQ(store().load_memory()["learning_notes"].back(), "kept");

    // Keys outside the persisted set are refused up front.
    EXPECT_THROW(store().update_memory({"my_cache"}, [](Json&) {}), std::invalid_argument);
}

TEST_F(StoreTest, ConnectionsCloseWhenTheirThreadEnds) {
    EXPECT_EQ(store().open_connections(), 1u);  // the opening thread's
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&, i] {
            store().record_trade({{"timestamp", std::to_string(i)}, {"action", "BUY"}});
            store().load_memory();
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(store().open_connections(), 1u);
    EXPECT_EQ(count("trades"), 3);
}

// Clears the loop-thread declaration even when a test fails.
struct LoopThreadDeclared {
    LoopThreadDeclared() { set_event_loop_thread(std::this_thread::get_id()); }
    ~LoopThreadDeclared() { set_event_loop_thread({}); }
};

TEST_F(StoreTest, DefaultStoreServesTheLoopThroughRunSyncOnly) {
    open_default_store(dir_ / "default.db");
    LoopThreadDeclared loop_thread;
    EXPECT_THROW(store::db::load_memory(), std::logic_error);
    EXPECT_THROW(store::db::record_trade(json(R"({"action": "BUY"})")), std::logic_error);

    core::EventLoop loop;
    const Json trades = loop.run([]() -> core::Task<Json> {
        auto write = core::run_sync([] { store::db::record_trade({{"action", "BUY"}, {"price", 0.25}}); });
        co_await std::move(write);
        auto read = core::run_sync([] { return store::db::load_memory()["trades"]; });
        co_return co_await std::move(read);
    }());
    EXPECT_EQ(dump(trades), R"([{"timestamp": "", "action": "BUY", "price": "0.25", )"
                            R"("amount_eur": "", "confidence": "", "override": false}])");
    EXPECT_TRUE(std::filesystem::exists(dir_ / "default.db"));
    reset_default_store();
}

}  // namespace
}  // namespace orvane::store::db::test
