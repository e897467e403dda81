// A toolkit pointed at FakeBinance, with the cache off (tests of the Redis
// paths switch it to a real server), a private agent directory and store,
// an empty market-state registry and a hand-driven clock for the ages of the
// process copies.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "market/binance_tools.hpp"
#include "cache/cache.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/settings.hpp"
#include "store/db.hpp"
#include "market/binance_rest.hpp"
#include "fakes/fake_binance.hpp"
#include "market/state.hpp"
#include "support/temp_dir.hpp"
#include "support/stepping_clock.hpp"

namespace orvane::market::binance_tools::test {

using core::Json;
using orvane::test::FakeBinance;
using namespace std::chrono_literals;

class ToolkitTest : public ::testing::Test {
  protected:
    ToolkitTest() {
        core::Settings s;
        s.agent_dir = agent_.path();
        s.binance_api_url = fake_.base_url();
        core::install_settings(s);
        store::db::open_default_store(agent_ / "trading.db");
        cache::configure(cache::CacheOptions{.enabled = false});
        market::clear_registry_for_tests();
        fake_.set_clock(&clock_);
        toolkit_ = make(client());
    }
    ~ToolkitTest() override {
        cache::configure(cache::CacheOptions{.enabled = false});
        market::clear_registry_for_tests();
        store::db::reset_default_store();
    }

    std::shared_ptr<market::BinanceRest> client(bool testnet = false,
                                                std::chrono::milliseconds read_timeout = 2s) {
        market::BinanceRestOptions o;
        o.base_url = fake_.base_url();
        o.api_key = FakeBinance::kApiKey;
        o.api_secret = FakeBinance::kSecret;
        o.testnet = testnet;
        o.read_timeout = read_timeout;
        o.order_timeout = 500ms;
        o.lookup_attempts = 1;
        o.clock = &clock_;
        return std::make_shared<market::BinanceRest>(o);
    }
    std::shared_ptr<BinanceToolkit> make(std::shared_ptr<market::BinanceRest> c,
                                         ToolkitOptions options = {}) {
        options.clock = &clock_;
        return std::make_shared<BinanceToolkit>(std::move(c), options);
    }
    BinanceToolkit& toolkit() { return *toolkit_; }

    std::size_t gets(const std::string& path) const { return fake_.request_count("GET", path); }

    static std::vector<std::string> keys(const Json& record) {
        std::vector<std::string> out;
        for (const auto& item : record.items())
            out.push_back(item.key());
        return out;
    }

    orvane::test::TempDir agent_{"orvane-binance"};
    // Shared by the toolkit, its client and the fake: pauses of the client
    // (spaced look-ups) pass at once, and the exchange sees the same time.
    orvane::test::SteppingClock clock_;
    FakeBinance fake_;
    std::shared_ptr<BinanceToolkit> toolkit_;
};

}  // namespace orvane::market::binance_tools::test
