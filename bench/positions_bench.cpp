// check_signals as the cycle calls it, on a store holding 5,000 trades, 200
// learning notes and 10 baskets (goal <= 20 ms a call: one load of the
// document, at most one save). The stored trailing stop moves on half the
// calls, so both the read-only and the saving path are measured.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "core/time.hpp"
#include "positions/persistence.hpp"
#include "positions/position_manager.hpp"
#include "store/db.hpp"

using namespace orvane;
namespace pm = positions::position_manager;

namespace {

// Builds a throwaway store in the system temp directory, fills it with a synthetic journal,
// learning notes, one active position record and ten baskets of lots, then times pm::check_signals
// against it with a price that wobbles upward. setup_store must run before the timed loop: it
// opens the default store, writes every document and installs the position options whose portfolio
// check_signals is given. The benchmark resets the store and deletes the directory once timing
// ends.
std::filesystem::path setup_store() {
    const auto dir = std::filesystem::temp_directory_path() / "orvane-positions-bench";
    // Removing any leftover directory first makes each run start from an empty store rather than
    // one grown by an earlier run.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    store::db::open_default_store(dir / "trading.db");
    core::Json trades = core::Json::array();
    for (int i = 0; i < 5000; ++i) {
        // i % 60 keeps the seconds field in 0..59, so the 5,000 timestamps repeat every 60 trades,
        // while actions alternate BUY and SELL and prices cycle through 50 steps from 0.25 to
        // 0.2549.
        trades.push_back(core::Json{{"timestamp", "2026-01-01T00:00:" + std::to_string(i % 60)},
                                    {"action", i % 2 ? "SELL" : "BUY"},
                                    {"price", 0.25 + (i % 50) * 0.0001},
                                    {"amount_eur", 20.0},
                                    {"confidence", 6},
                                    {"reason", "bench trade " + std::to_string(i)}});
    }
    store::db::replace_journal(trades);
    core::Json notes = core::Json::array();
    for (int i = 0; i < 200; ++i)
        notes.push_back(core::Json{{"lesson", "note " + std::to_string(i)}, {"category", "bench"}});
    positions::BasketMap baskets;
    for (int b = 0; b < 10; ++b) {
        positions::PositionBasket basket;
        basket.pair_key = "binance:XLMB" + std::to_string(b);
        for (int l = 0; l < 10; ++l) {
            // Every lot is built from the same numbers, so the ten baskets differ only in their
            // pair keys, binance:XLMB0 to binance:XLMB9.
            auto lot = positions::PositionLot::make(0.25, 100, 25);
            lot.take_profit_targets = {0.26, 0.27, 0.28};
            lot.stop_loss_price = 0.24;
            basket.add_lot(lot);
        }
        baskets.emplace(basket.pair_key, basket);
    }
    // One update writes the notes, the primary position record and the baskets into the same
    // document, and it lists the four keys it touches.
    store::db::update_memory({"learning_notes", "position", "positions", "baskets"},
                             [&](core::Json& d) {
                                 d["learning_notes"] = notes;
                                 core::Json rec = pm::default_position();
                                 rec["active"] = true;
                                 rec["entry_price"] = 0.25;
                                 rec["avg_price"] = 0.25;
                                 rec["total_xlm"] = 400.0;
                                 rec["total_eur_invested"] = 100.0;
                                 rec["highest_price_since_entry"] = 0.25;
                                 rec["dca_level"] = 1;
                                 rec["created_at"] = "2026-01-01T00:00:00";
                                 pm::set_position(d, "binance:XLMEUR", rec);
                                 positions::save_baskets(baskets, &d);
                             });
    pm::PositionOptions o;
    // The stub portfolio hands every call the same fixed figures, 300 available and 400 total
    // quote.
    o.primary_portfolio = [] { return core::Json{{"quote_disponible", 300.0}, {"total_quote", 400.0}}; };
    pm::set_options(o);
    return dir;
}

void BM_CheckSignals(benchmark::State& state) {
    const auto dir = setup_store();
    double price = 0.26;
    for (auto _ : state) {
        // Every other call sets a new high (a save); the others read only.
        price += (state.iterations() % 2) ? 0.00001 : -0.000005;
        // Starting at 0.26, call 0 subtracts 0.000005 (0.259995), call 1 adds 0.00001 (0.260005,
        // above every earlier price), call 2 falls back to 0.26 and call 3 rises to 0.26001, so
        // each odd call reaches a new high.
        benchmark::DoNotOptimize(pm::check_signals(price, 1.2));
    }
    // Teardown runs in reverse of setup_store: the default store is reset first, then its
    // directory is removed.
    store::db::reset_default_store();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CheckSignals)->Unit(benchmark::kMillisecond);

}  // namespace
