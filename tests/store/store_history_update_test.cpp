// The projection and regret histories changed in place: a strict load, the
// change and the save in one transaction, so concurrent writers keep each
// other's entries and a failed load is never stored as an empty history.
#include <string>
#include <thread>
#include <vector>

#include "store_fixture.hpp"

namespace orvane::store::db::test {
namespace {

using core::Json;

TEST_F(StoreTest, HistoryUpdatesLoseNoConcurrentEntry) {
    constexpr int kEach = 20;
    auto& s = store();
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&s, t] {
            for (int i = 0; i < kEach; ++i) {
                s.update_projections_history([&](Json& doc) {
                    doc["projections"].push_back(
                        {{"saved_at", "t" + std::to_string(t)}, {"n", i}});
                });
                s.update_regret_history([&](Json& entries) {
                    entries.push_back({{"timestamp", "t"}, {"n", t * 100 + i}});
                });
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(count("projections_history"), 3 * kEach);
    // The regret history keeps the last 50 of the 60.
    EXPECT_EQ(count("regret_history"), 50);
    EXPECT_EQ(store().load_regret_history().size(), 50u);

    // An update that changes nothing writes nothing.
    const auto before = raw_text("SELECT group_concat(id) FROM projections_history");
    store().update_projections_history([](Json&) {});
    EXPECT_EQ(raw_text("SELECT group_concat(id) FROM projections_history"), before);
    // Accuracy keys are upserted with the rows.
    store().update_projections_history(
        [](Json& doc) { doc["accuracy_stats"]["+15 min"] = {{"samples", 1}}; });
    EXPECT_EQ(dump(store().load_projections_history()["accuracy_stats"]),
              R"({"+15 min": {"samples": 1}})");
}

TEST_F(StoreTest, FailedHistoryLoadIsNeverSavedBack) {
    store().save_projections_history(json(R"({"projections": [{"n": 1}, {"n": 2}]})"));
    store().save_regret_history(json(R"([{"n": 1}, {"n": 2}])"));
    raw().exec("ALTER TABLE projections_accuracy RENAME TO away");
    raw().exec("ALTER TABLE regret_history RENAME TO regret_away");
    EXPECT_EQ(dump(store().load_projections_history()["projections"]), "[]");
    EXPECT_THROW(store().update_projections_history(
                     [](Json& doc) { doc["projections"].push_back({{"n", 3}}); }),
                 SQLite::Exception);
    EXPECT_THROW(store().update_regret_history([](Json& e) { e.push_back({{"n", 3}}); }),
                 SQLite::Exception);
    raw().exec("ALTER TABLE away RENAME TO projections_accuracy");
    raw().exec("ALTER TABLE regret_away RENAME TO regret_history");
    EXPECT_EQ(count("projections_history"), 2);
    EXPECT_EQ(count("regret_history"), 2);
    // fn throwing stores nothing either.
    EXPECT_THROW(store().update_projections_history([](Json& doc) {
        doc["projections"] = Json::array();
        throw std::runtime_error("interrompu");
    }),
                 std::runtime_error);
    EXPECT_EQ(count("projections_history"), 2);
}

}  // namespace
}  // namespace orvane::store::db::test
