// The basket reconcile as the daemon runs it: the job load_agent wires, on
// the session's clock, every 60 s, against FakeBinance's market data. A
// take-profit and a stop reached on the exchange are applied to the stored
// lots once, however many passes follow.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/logging.hpp"
#include "positions/positions_fixture.hpp"

namespace orvane::positions::test {
namespace {

using orvane::test::AnthropicReply;
using orvane::test::FakeAnthropic;

TEST_F(PositionsTest, TheDaemonsReconcileJobAppliesExchangeExitsOnce) {
    core::LogCapture logs;
    orvane::test::install_pairs({"binance:XLMEUR", "binance:XLMUSDT"});
    // XLMEUR reached two of its lot's take-profits; XLMUSDT fell through its stop.
    std::vector<double> eur(60, 0.15), usdt(60, 0.16);
    eur.back() = 0.158;
    usdt.back() = 0.145;
    binance_.set_klines_from_closes("XLMEUR", "1h", eur);
    binance_.set_klines_from_closes("XLMUSDT", "1h", usdt);
    binance_.set_price("XLMEUR", 0.158);
    binance_.set_price("XLMUSDT", 0.145);
    const std::string eur_lot =
        call_tool("basket_open_lot",
                  Json{{"symbol", "XLMEUR"}, {"entry_price", 0.15}, {"amount_base", 1000}})["lot_id"];
    const std::string usdt_lot =
        call_tool("basket_open_lot",
                  Json{{"symbol", "XLMUSDT"}, {"entry_price", 0.16}, {"amount_base", 100}})["lot_id"];
    // The price reads of a pass are bounded on the real clock: the session's
    // clock jumps a minute at a time.
    set_basket_options({});

    FakeAnthropic anthropic;
    anthropic.set_default(AnthropicReply::text("HOLD"));
    core::StopEvent stop;
    // The job exactly as the daemon's start-up wires it.
    agent::AgentConfig c = session_config(anthropic);
    c.jobs.basket_reconcile = agent::load_agent(dir_.path()).jobs.basket_reconcile;
    ASSERT_TRUE(c.jobs.basket_reconcile);
    c.hooks.market = [] { return Json{{"prix", 0.158}}; };
    // The clock's pending sleeps hold timers of the loop: it goes first.
    core::EventLoop loop;
    core::ManualClock session_clock;
    c.clock = &session_clock;

    // Three passes: each reads both markets' candles once.
    const auto candle_reads = [&] { return binance_.request_count("GET", "/api/v3/klines"); };
    std::atomic<bool> done{false};
    std::thread ticker([&] {
        while (!done) {
            if (candle_reads() >= 6) stop.set();
            session_clock.advance(61s);
            std::this_thread::sleep_for(20ms);
        }
    });
    loop.run(agent::run_session(std::move(c), stop));
    done = true;
    ticker.join();

    EXPECT_TRUE(logs.contains("Thread basket reconcile 60s demarre (V7-A1: evaluate_basket cable)"));
    EXPECT_EQ(logs.count("[Basket reconcile] binance:XLMEUR lot " + eur_lot + " TP hit "), 2u);
    EXPECT_EQ(logs.count("[Basket reconcile] binance:XLMUSDT lot " + usdt_lot +
                         " CLOSED (stop_loss)"),
              1u);
    BasketMap all = load_baskets();
    PositionLot* e = all.at("binance:XLMEUR").find_lot(eur_lot);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->status, LotStatus::PARTIAL);
    EXPECT_EQ(e->tp_levels_hit, (std::vector<double>{0.153, 0.1575}));
    EXPECT_NEAR(e->amount_base, 1000.0 / 3, 1e-9);
    PositionLot* u = all.at("binance:XLMUSDT").find_lot(usdt_lot);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->status, LotStatus::CLOSED);
}

}  // namespace
}  // namespace orvane::positions::test
