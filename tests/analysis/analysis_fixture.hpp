// The market analyses' test bench: a private agent directory and store, the
// default Binance toolkit on FakeBinance, the cache off (or on the tests'
// redis-server), a hand-driven clock shared by the fake and the analyses,
// and the time zone pinned so local hours and weekdays are the same on every
// machine.
#pragma once

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/momentum_analyzer.hpp"
#include "analysis/multi_pair.hpp"
#include "analysis/price_history.hpp"
#include "analysis/price_projection.hpp"
#include "analysis/projection_tracker.hpp"
#include "analysis/regret_tracker.hpp"
#include "cache/cache.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/numbers.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "core/time.hpp"
#include "fakes/fake_binance.hpp"
#include "market/binance_rest.hpp"
#include "market/binance_tools.hpp"
#include "market/state.hpp"
#include "store/db.hpp"
#include "support/redis_server.hpp"
#include "support/temp_dir.hpp"
#include "support/toolkit.hpp"

namespace orvane::analysis::test {

using core::Json;
using orvane::test::BinanceFault;
using orvane::test::FakeBinance;
using price_history::Candle;
using namespace std::chrono_literals;

// The process's time zone for the life of the object.
class PinnedZone {
  public:
    // Saves any current TZ before overwriting it, then calls tzset so the C library's local-time
    // conversions pick up the new zone immediately.
    explicit PinnedZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Puts back the saved TZ, or removes TZ if there was none, then calls tzset again so later
    // local-time conversions stop using the pinned zone.
    ~PinnedZone() {
        if (previous_)
            ::setenv("TZ", previous_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    // Copying is disabled because each copy's destructor would restore TZ again, undoing whichever
    // pin is still meant to be alive.
    PinnedZone(const PinnedZone&) = delete;
    PinnedZone& operator=(const PinnedZone&) = delete;

  private:
    // Empty when TZ was unset at construction; the destructor relies on this to choose between
    // restoring and unsetting.
    std::optional<std::string> previous_;
};

inline core::TimePoint local(const std::string& iso) {
    // Calls value() with no fallback, so a start time the parser rejects stops the test instead of
    // becoming some default instant.
    return core::parse_iso(iso).value();
}

// n evenly spaced values starting at `start`; for example ramp(3, 0.24, 0.0002) gives 0.24,
// 0.2402, 0.2404. An n of zero or less gives an empty vector.
inline std::vector<double> ramp(int n, double start, double step) {
    std::vector<double> out;
    for (int i = 0; i < n; ++i) out.push_back(start + step * i);
    return out;
}

// A gentle wave: enough movement for every indicator, nothing random.
inline std::vector<double> wave(int n, double base, double amplitude, double period,
                                double drift = 0.0) {
    std::vector<double> out;
    // `period` is counted in samples: with period 24, the sine completes one full cycle every 24
    // values, and `drift` adds a straight-line trend of drift * i on top of it.
    for (int i = 0; i < n; ++i)
        out.push_back(base + amplitude * std::sin(i * 2 * 3.14159265358979 / period) + drift * i);
    return out;
}

inline Candle candle(std::int64_t ts, double close, double spread = 0.001) {
    // Open and close are both `close`, and high and low sit `spread` above and below it; close
    // 0.25 with the default spread gives high 0.25025 and low 0.24975. Volume is fixed at 1000.
    return Candle{ts, close, close * (1 + spread), close * (1 - spread), close, 1000.0};
}

class AnalysisTest : public ::testing::Test {
  protected:
    // Every member is built before this body runs, so the temp directory, the fake exchange's URL
    // and the clock already exist when settings, the store and the toolkit are pointed at them.
    explicit AnalysisTest(const char* zone = "UTC") : zone_(zone) {
        core::Settings s;
        s.agent_dir = dir_.path();
        s.binance_api_url = binance_.base_url();
        core::install_settings(s);
        store::db::open_default_store(dir_ / "trading.db");
        cache::configure(cache::CacheOptions{.enabled = false});
        market::clear_registry_for_tests();
        // The fake and the four analysis modules below all read the same ManualClock, so advancing
        // clock_ moves exchange time and analysis time together.
        binance_.set_clock(&clock_);
        use_exchange(binance_.base_url());

        multi_pair::MultiPairOptions mp;
        mp.clock = &clock_;
        mp.fetch_timeout = 5s;
        mp.part_timeout = 10s;
        multi_pair::set_options(mp);
        price_projection::ProjectionOptions pp;
        pp.clock = &clock_;
        price_projection::set_options(pp);
        projection_tracker::TrackerOptions pt;
        pt.clock = &clock_;
        projection_tracker::set_options(pt);
        regret_tracker::RegretOptions rt;
        rt.clock = &clock_;
        regret_tracker::set_options(rt);
    }
    // Each module goes back to default options, which drops its pointer to clock_ before the
    // fixture's members are destroyed. The cache is switched off here, inside the body, because
    // members such as redis_ are destroyed only after the body finishes.
    ~AnalysisTest() override {
        multi_pair::set_options({});
        price_projection::set_options({});
        projection_tracker::set_options({});
        regret_tracker::set_options({});
        market::binance_tools::install_default_toolkit(nullptr);
        cache::configure(cache::CacheOptions{.enabled = false});
        store::db::reset_default_store();
    }

    // Points the default toolkit at `base_url` (an address where nothing
    // listens is "no network").
    void use_exchange(const std::string& base_url) {
        market::BinanceRestOptions o;
        o.base_url = base_url;
        // Short timeouts mean calls to an unreachable address fail within about a second or two
        // instead of stalling the test.
        o.read_timeout = 2s;
        o.connect_timeout = 1s;
        orvane::test::install_test_toolkit(o, clock_);
    }
    void network_down() {
        use_exchange("http://127.0.0.1:" + std::to_string(orvane::test::free_loopback_port()));
    }
    void use_redis() {
        // The server lives as long as the fixture; the destructor switches the cache off before
        // redis_ is destroyed.
        redis_ = std::make_unique<orvane::test::RedisServer>();
        cache::CacheOptions c;
        c.url = redis_->url();
        cache::configure(c);
    }

    std::int64_t now_ms() const { return core::epoch_ms(clock_.now()); }

    // Writes xlm_history.json with these candles per interval.
    void write_history(const std::vector<std::pair<std::string, std::vector<Candle>>>& intervals) {
        // Builds {"intervals": {"<name>": {"candles": [...]}, ...}}, keeping intervals in the
        // order given; an empty list gives {"intervals": {}}.
        std::string text = "{\"intervals\": {";
        bool first = true;
        for (const auto& [name, candles] : intervals) {
            if (!first) text += ", ";
            first = false;
            text += "\"" + name + "\": {\"candles\": [";
            for (std::size_t i = 0; i < candles.size(); ++i) {
                const auto& c = candles[i];
                if (i) text += ", ";
                // Candle fields are written in the same order as candle() builds them: ts, open,
                // high, low, close, volume.
                text += Json{{"ts", c.ts},       {"open", c.open},   {"high", c.high},
                             {"low", c.low},     {"close", c.close}, {"volume", c.volume}}
                            .dump();
            }
            text += "]}";
        }
        text += "}}";
        dir_.write(price_history::kFileName, text);
    }

    // `closes` as candles of `interval`, the last one opening `last_age` ago.
    std::vector<Candle> candles_ending(const std::string& interval,
                                       const std::vector<double>& closes,
                                       std::chrono::milliseconds last_age = 0ms) {
        const std::int64_t step = price_history::interval_ms(interval);
        // The last open time is floored to a multiple of the interval. For example, with a
        // one-hour step, a clock at 12:00 UTC and a last_age of 90 minutes, 10:30 floors to 10:00,
        // so three closes open at 08:00, 09:00 and 10:00.
        const std::int64_t last = (now_ms() - last_age.count()) / step * step;
        std::vector<Candle> out;
        for (std::size_t i = 0; i < closes.size(); ++i)
            out.push_back(candle(last - static_cast<std::int64_t>(closes.size() - 1 - i) * step,
                                 closes[i]));
        return out;
    }

    // Members initialise in declaration order, so zone_ sets TZ before clock_ parses its local
    // start time.
    PinnedZone zone_;
    orvane::test::TempDir dir_{"orvane-analysis"};
    // Tuesday 3 March 2026, 12:00 in the pinned zone.
    core::ManualClock clock_{local("2026-03-03T12:00:00")};
    FakeBinance binance_;
    std::unique_ptr<orvane::test::RedisServer> redis_;
};

}  // namespace orvane::analysis::test
