// The positions' test bench: a private agent directory with a real
// trading.db, the Binance toolkit on FakeBinance (signed account reads and
// orders), the cache off, a hand-driven clock shared by the position
// manager, the baskets and the cycle, and the time zone pinned.
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "agent/tool_server.hpp"
#include "analysis/run_cycle.hpp"
#include "cache/cache.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "core/time.hpp"
#include "exchanges/base.hpp"
#include "fakes/fake_anthropic.hpp"
#include "fakes/fake_binance.hpp"
#include "market/binance_rest.hpp"
#include "market/binance_tools.hpp"
#include "market/state.hpp"
#include "positions/persistence.hpp"
#include "positions/position_manager.hpp"
#include "store/db.hpp"
#include "support/temp_dir.hpp"
#include "support/toolkit.hpp"
#include "support/universe.hpp"

namespace orvane::positions::test {

using core::Json;
using orvane::test::FakeBinance;
using namespace std::chrono_literals;
namespace pm = position_manager;

// Every setting the constructor installs is process-wide (settings, default store, registries,
// option blocks, toolkit), so each test starts from these values and the destructor puts most of
// them back to defaults before the next test.
class PositionsTest : public ::testing::Test {
  protected:
    // The time zone is forced to UTC and tzset is called first, so local-time conversions such as
    // now_text give the same text on any host.
    PositionsTest() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        // The wall time is set before the clock is handed to the fake, the toolkit and the option
        // blocks, so all of them start from the same instant and move only when a test advances
        // it.
        clock_.set_wall_time(core::parse_iso("2026-03-03T12:00:00").value());
        core::Settings s;
        s.agent_dir = dir_.path();
        s.binance_api_url = binance_.base_url();
        core::install_settings(s);
        // The store lives in the temp directory, so each test gets an empty trading.db of its own.
        store::db::open_default_store(dir_ / "trading.db");
        cache::configure(cache::CacheOptions{.enabled = false});
        // With the cache off and the market registry cleared, no reading left by an earlier test
        // can be served.
        market::clear_registry_for_tests();
        binance_.set_clock(&clock_);
        // The fake market priced this way makes a 30 EUR buy at 0.15 come to 30 / 0.15 = 200 XLM,
        // the figure the session test expects per buy.
        binance_.set_price("XLMEUR", 0.15);
        binance_.set_price("XLMUSDT", 0.16);
        binance_.set_balance("EUR", 500);
        binance_.set_balance("XLM", 0);

        // The toolkit uses the fake's own key and secret, so signed account reads and orders pass
        // the fake's checks; the 2 s timeouts bound a hung request.
        market::BinanceRestOptions o;
        o.base_url = binance_.base_url();
        o.api_key = FakeBinance::kApiKey;
        o.api_secret = FakeBinance::kSecret;
        o.read_timeout = 2s;
        o.order_timeout = 2s;
        orvane::test::install_test_toolkit(o, clock_);
        agent::tool_server::set_adapter_resolver(nullptr);
        exchanges::reset_registry();
        // Only binance:XLMEUR is installed, the same key store_primary writes the record under.
        orvane::test::install_pairs({"binance:XLMEUR"});

        pm::PositionOptions po;
        po.clock = &clock_;
        // The primary portfolio is a fixed figure (400 quote free out of 460), so the position
        // manager does not depend on the fake's 500 EUR balance.
        po.primary_portfolio = [] {
            return Json{{"quote_disponible", 400.0}, {"total_quote", 460.0}};
        };
        pm::set_options(po);
        pm::set_router_call(nullptr);
        BasketOptions bo;
        bo.clock = &clock_;
        set_basket_options(bo);
        // Sources are emptied first, then only the position manager's are plugged in, so a cycle
        // reads nothing else.
        analysis::run_cycle::install_sources({});
        analysis::run_cycle::update_sources(
            [](analysis::run_cycle::CycleSources& src) { pm::plug_sources(src); });
        analysis::run_cycle::CycleOptions co;
        co.clock = &clock_;
        analysis::run_cycle::set_options(co);
    }
    // Teardown clears the cycle before the position options and the store it reads from, and
    // removes the toolkit so no later test reaches this fixture's fake.
    ~PositionsTest() override {
        analysis::run_cycle::install_sources({});
        analysis::run_cycle::set_options({});
        pm::set_options({});
        pm::set_router_call(nullptr);
        set_basket_options({});
        market::binance_tools::install_default_toolkit(nullptr);
        exchanges::reset_registry();
        store::db::reset_default_store();
    }

    // Blocks until the task finishes on a fresh event loop and returns its value; each call gets
    // its own loop.
    template <class T>
    static T run(core::Task<T> task) {
        core::EventLoop loop;
        return loop.run(std::move(task));
    }

    // The record inside a tool's envelope, the tool taken from the server.
    static Json call_tool(const std::string& name, Json args = Json::object()) {
        // Tools are matched by exact name; the envelope's first content part carries the record as
        // JSON text, which is parsed back.
        for (const auto& t : agent::tool_server::all_tools()) {
            if (t.name != name) continue;
            Json envelope = run(t(std::move(args)));
            return Json::parse(envelope["content"][0]["text"].get<std::string>());
        }
        // An unknown tool is a non-fatal failure: the test goes on with a null record.
        ADD_FAILURE() << "no tool " << name;
        return nullptr;
    }

    // A session of the agent on the real tool server, talking to `model`.
    agent::AgentConfig session_config(const orvane::test::FakeAnthropic& model) const {
        agent::AgentConfig c;
        c.agent_dir = dir_.path();
        // The millisecond delays keep a session's cycles and restarts fast, and zero retries make
        // a failed model call show at once.
        c.cycle_interval = 5ms;
        c.restart_delay = 5ms;
        c.snapshot_retry_delay = 1ms;
        c.system_prompt = "prompt de test";
        c.host_options.transport.base_url = model.base_url();
        c.host_options.transport.api_key = orvane::test::FakeAnthropic::kApiKey;
        c.host_options.transport.max_retries = 0;
        // The real tool server is built here, so the session calls the same tools the fixture's
        // options were set for.
        c.tool_server = agent::tool_server::build_tool_server();
        return c;
    }

    static Json memory() { return store::db::load_memory(); }
    static Json primary() { return pm::get_position(); }

    // The primary record as stored, with these fields changed.
    static void store_primary(const Json& fields) {
        // Starting from the default record means a call such as store_primary({{"total_xlm",
        // 200}}) leaves every other field at its default.
        Json rec = pm::default_position();
        for (const auto& [k, v] : fields.items()) rec[k] = v;
        store::db::update_memory({"position", "positions"},
                                 [&](Json& d) { pm::set_position(d, "binance:XLMEUR", rec); });
    }

    static void journal(const std::string& action, double price, double amount,
                        const std::string& when) {
        // Confidence is fixed at 7; `when` is stored as given, so callers pass timestamp text in
        // the journal's own format.
        store::db::append_trade(Json{{"timestamp", when},
                                     {"action", action},
                                     {"price", price},
                                     {"amount_eur", amount},
                                     {"confidence", 7}});
    }

    std::string now_text() const { return core::iso_local_py(clock_.now()); }

    // Members are destroyed in reverse order, so the temp directory outlives the fake and the
    // clock.
    orvane::test::TempDir dir_{"orvane-positions"};
    FakeBinance binance_;
    core::ManualClock clock_;
};

}  // namespace orvane::positions::test
