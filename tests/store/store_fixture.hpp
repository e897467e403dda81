// A store on a private file, a second raw connection to look at (or damage)
// what the store wrote, and a hand-driven clock for the time stamps.
#pragma once

#include <memory>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "store/db.hpp"
#include "support/temp_dir.hpp"

namespace orvane::store::db::test {

class StoreTest : public ::testing::Test {
  protected:
    StoreTest() { open(); }

    void open() {
        store_.reset();
        store_ = std::make_unique<TradingStore>(file(), StoreOptions{.clock = &clock_});
    }
    std::filesystem::path file() const { return dir_ / "trading.db"; }
    TradingStore& store() { return *store_; }

    // A separate connection, as another tool or process would have.
    SQLite::Database raw() const {
        return SQLite::Database(file().string(), SQLite::OPEN_READWRITE);
    }

    std::string raw_text(const std::string& sql) const {
        auto db = raw();
        SQLite::Statement q(db, sql);
        return q.executeStep() ? q.getColumn(0).getString() : "<no row>";
    }
    long long count(const std::string& table) const {
        auto db = raw();
        return db.execAndGet("SELECT COUNT(*) FROM " + table).getInt64();
    }
    std::string now() const { return core::iso_local_us(clock_.now()); }

    static core::Json json(const char* text) { return core::Json::parse(text); }
    static std::string dump(const core::Json& v) { return core::dumps_py(v, std::nullopt, false); }

    orvane::test::TempDir dir_{"orvane-db"};
    core::ManualClock clock_;
    std::unique_ptr<TradingStore> store_;
};

}  // namespace orvane::store::db::test
