// The cycle orchestrator's test bench: a private agent directory and store,
// the Binance toolkit on FakeBinance, a hand-driven clock, and small
// in-memory stand-ins for the modules the cycle calls (market access, position
// manager, Telegram, cloud hook).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "market/binance_tools.hpp"
#include "cache/cache.hpp"
#include "cloud/proto.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "core/time.hpp"
#include "store/db.hpp"
#include "exchanges/base.hpp"
#include "market/binance_rest.hpp"
#include "fakes/fake_binance.hpp"
#include "market/state.hpp"
#include "analysis/run_cycle.hpp"
#include "universe/strategy.hpp"
#include "support/temp_dir.hpp"
#include "support/universe.hpp"
#include "agent/tool_server.hpp"

namespace orvane::analysis::run_cycle::test {

using core::Json;
using orvane::test::FakeBinance;
using namespace std::chrono_literals;

inline std::vector<double> ramp(int n, double start, double step) {
    std::vector<double> out;
    for (int i = 0; i < n; ++i)
        out.push_back(start + step * i);
    return out;
}

// A local wall time, whatever the test machine's zone.
inline core::TimePoint local(const std::string& iso) {
    return core::parse_iso(iso).value();
}

// Collects the record's keys in the order the Json type iterates them.
inline std::vector<std::string> keys_of(const Json& record) {
    std::vector<std::string> out;
    for (const auto& item : record.items())
        out.push_back(item.key());
    return out;
}

// Returns an empty string when the record is not an object, has no "error" key, or its "error"
// value is not a string.
inline std::string error_of(const Json& record) {
    return record.is_object() && record.contains("error") && record["error"].is_string()
               ? record["error"].get<std::string>()
               : "";
}

// Thread-safe list of what a fake received.
class Recorder {
  public:
    void add(Json j) {
        std::lock_guard lock(m_);
        items_.push_back(std::move(j));
    }
    // Returns a copy so the caller can inspect it without holding the lock while new items are
    // still being added.
    std::vector<Json> all() const {
        std::lock_guard lock(m_);
        return items_;
    }
    std::size_t size() const {
        std::lock_guard lock(m_);
        return items_.size();
    }

  private:
    mutable std::mutex m_;
    std::vector<Json> items_;
};

// Market access with canned records; methods named in `failing` throw.
class StubAccess final : public exchanges::MarketAccess {
  public:
    // These canned records are public so a test can change them before running a cycle; answer()
    // works on copies, so a call never changes them.
    Json market = Json{{"prix", 0.25}, {"rsi_14", 55.0}};
    Json advanced = Json{{"prix", 0.25},
                         {"rsi_1h", 40.0},
                         {"rsi_4h", 45.0},
                         {"macd", {{"histogram", 0.0001}}},
                         {"bollinger", {{"pct_b", 0.3}}},
                         {"volume_relatif", 1.2},
                         {"btc_eur_change_24h", 0.5},
                         {"xlm_eur_change_24h", 0.7},
                         {"ema_20_1h", 0.249},
                         {"ema_50_1h", 0.248},
                         {"ema_20_4h", 0.247},
                         {"ema_50_4h", 0.246}};
    Json portfolio = Json{{"total_eur", 123.4}, {"pnl_pct", 23.4}};
    // Holds answer() keys: "portfolio", "market", "advanced", "sentiment", "fees", or "candles_"
    // followed by an interval, for example "candles_1h".
    std::set<std::string> failing;
    // Counts every call, failing ones included, because it is incremented before the failure
    // check.
    std::atomic<int> calls{0};

    Json get_portfolio(const std::optional<std::string>& s) override {
        return answer("portfolio", portfolio, s);
    }
    Json get_market_data(const std::optional<std::string>& s) override {
        return answer("market", market, s);
    }
    Json get_advanced_data(const std::optional<std::string>& s) override {
        return answer("advanced", advanced, s);
    }
    Json get_sentiment(const std::optional<std::string>& s) override {
        return answer("sentiment", Json{{"buy_ratio", 0.6}, {"sell_ratio", 0.4}}, s);
    }
    Json get_fee_info(const std::optional<std::string>& s) override {
        return answer("fees", Json{{"maker_rate_pct", 0.1}}, s);
    }
    Json get_candles(const std::string& interval, int limit,
                     const std::optional<std::string>& s) override {
        return answer("candles_" + interval, Json{{"interval", interval}, {"count", limit}}, s);
    }
    // Any attempt to place an order throws, so a cycle that tries to trade shows up as an
    // exception.
    Json buy(double, std::optional<double>, const std::optional<std::string>&) override {
        throw std::logic_error("no orders in a cycle");
    }
    Json sell(double, std::optional<double>, const std::optional<std::string>&) override {
        throw std::logic_error("no orders in a cycle");
    }
    Json buy_with_oco(double, std::optional<double>, double, double,
                      const std::optional<std::string>&) override {
        throw std::logic_error("no orders in a cycle");
    }

  private:
    Json answer(const std::string& what, Json record, const std::optional<std::string>& s) {
        ++calls;
        if (failing.count(what)) throw std::runtime_error("panne " + what);
        // "symbol" is added only when a symbol was passed, so a test can tell a call made with a
        // symbol from one made without.
        if (s) record["symbol"] = *s;
        return record;
    }
};

// The position manager's record and operations, in memory.
class FakePositions {
  public:
    Json record = Json{{"active", false}, {"total_xlm", 0.0}, {"tp_level", 0}};
    std::atomic<int> updates{0};
    Recorder post_mortems;

    // The installed callbacks capture `this`, so this object must outlive any use of the sources
    // it was plugged into.
    void plug(CycleSources& s) {
        s.get_position = [this] {
            std::lock_guard lock(m_);
            return record;
        };
        s.update_position = [this](const std::string& action, double price, double amount,
                                   const std::string&) {
            std::lock_guard lock(m_);
            ++updates;
            // Converts the EUR amount into units: price 0.25 and amount 10 give 40 units. A price
            // of zero or less adds or removes nothing, but the update is still counted.
            const double units = price > 0 ? amount / price : 0.0;
            double held = record["total_xlm"].get<double>();
            if (action == "BUY") {
                record["active"] = true;
                record["total_xlm"] = held + units;
            } else if (action == "SELL" && record["active"].get<bool>()) {
                held = std::max(0.0, held - units);
                record["total_xlm"] = held;
                record["tp_level"] = std::min(record["tp_level"].get<int>() + 1, 3);
                if (held <= 1.0) record["active"] = false;
            }
            return record;
        };
        // Takes no lock on m_, because Recorder has its own lock.
        s.write_post_mortem = [this](double price, const std::string& reason) {
            Json pm{{"exit_price", price}, {"exit_reason", reason}};
            post_mortems.add(pm);
            return pm;
        };
    }

  private:
    std::mutex m_;
};

// Telegram that is configured and records every send.
struct FakeTelegram {
    // One recorder for each kind of message, each holding the arguments as they were received.
    Recorder alerts, trades, cycles, daily, weekly, monthly;
    std::atomic<bool> fail_alerts{false};

    // is_configured always says yes, so the cycle reaches every notify path. Every notify returns
    // a "sent" status, except notify_alert while fail_alerts is set.
    void plug(CycleSources& s) {
        auto sent = [] { return Json{{"status", "sent"}, {"message_id", 1}}; };
        s.telegram.is_configured = [] { return true; };
        s.telegram.notify_alert = [this, sent](const std::string& type, const std::string& msg) {
            // The alert is recorded before the failure check, so failed alerts still appear in
            // `alerts`.
            alerts.add(Json{{"type", type}, {"message", msg}});
            if (fail_alerts) return Json{{"status", "error"}, {"error", "HTTP 502"}};
            return sent();
        };
        s.telegram.notify_trade = [this, sent](const std::string& action, double price,
                                               double amount, const Json& confidence,
                                               const std::string& reason) {
            trades.add(Json{{"action", action},
                            {"price", price},
                            {"amount", amount},
                            {"confidence", confidence},
                            {"reason", reason}});
            return sent();
        };
        s.telegram.notify_cycle = [this, sent](long long cycle, const std::string& action,
                                               double price, double score, double rsi,
                                               const Json& pnl, const Json& confidence) {
            cycles.add(Json{{"cycle", cycle},
                            {"action", action},
                            {"price", price},
                            {"score", score},
                            {"rsi", rsi},
                            {"pnl", pnl},
                            {"confidence", confidence}});
            return sent();
        };
        s.telegram.notify_daily_report = [this, sent](double portfolio, double pnl,
                                                      const Json& trades_today, double score) {
            daily.add(Json{{"portfolio", portfolio},
                           {"pnl", pnl},
                           {"trades", trades_today},
                           {"score", score}});
            return sent();
        };
        s.telegram.notify_weekly_report =
            [this, sent](double portfolio, double pnl, long long n, const std::string& best,
                         const std::string& worst, const Json& accuracy, double win_rate) {
                weekly.add(Json{{"portfolio", portfolio},
                                {"pnl", pnl},
                                {"trades", n},
                                {"best", best},
                                {"worst", worst},
                                {"accuracy", accuracy},
                                {"win_rate", win_rate}});
                return sent();
            };
        s.telegram.notify_monthly_report = [this, sent](double portfolio, double pnl, long long n,
                                                        bool objective, double cost,
                                                        const Json& accuracy) {
            monthly.add(Json{{"portfolio", portfolio},
                             {"pnl", pnl},
                             {"trades", n},
                             {"objective", objective},
                             {"cost", cost},
                             {"accuracy", accuracy}});
            return sent();
        };
    }
};

class CycleTest : public ::testing::Test {
  protected:
    CycleTest() {
        core::Settings s;
        s.agent_dir = dir_.path();
        s.binance_api_url = binance_.base_url();
        core::install_settings(s);
        store::db::open_default_store(dir_ / "trading.db");
        cache::configure(cache::CacheOptions{.enabled = false});
        market::clear_registry_for_tests();

        // Each quote currency gets the same rising series: 60 hourly closes from 0.24 to 0.2518,
        // 60 four-hour closes from 0.22 to 0.2495, and 7 daily closes from 0.20 to 0.23.
        for (const char* sym : {"XLMEUR", "XLMUSDT", "XLMUSDC"}) {
            binance_.set_klines_from_closes(sym, "1h", ramp(60, 0.24, 0.0002));
            binance_.set_klines_from_closes(sym, "4h", ramp(60, 0.22, 0.0005));
            binance_.set_klines_from_closes(sym, "1d", ramp(7, 0.20, 0.005));
        }
        binance_.set_balance("EUR", 50);
        binance_.set_balance("USDT", 20);
        binance_.set_balance("XLM", 100);

        market::BinanceRestOptions o;
        o.base_url = binance_.base_url();
        // The fake's own key and secret are passed so that signed requests, such as balance reads,
        // are accepted.
        o.api_key = FakeBinance::kApiKey;
        o.api_secret = FakeBinance::kSecret;
        o.read_timeout = 2s;
        o.order_timeout = 1s;
        market::binance_tools::install_default_toolkit(std::make_shared<market::binance_tools::BinanceToolkit>(
            std::make_shared<market::BinanceRest>(o), market::binance_tools::ToolkitOptions{}));
        // Clearing the adapter resolver and the exchange registry stops a previous test's adapters
        // from leaking into this one.
        agent::tool_server::set_adapter_resolver(nullptr);
        exchanges::reset_registry();

        orvane::test::install_pairs({"binance:XLMEUR"});
        // Starts from empty sources; a test installs its own, for example stubbed() with
        // FakePositions or FakeTelegram plugged in.
        install_sources({});
        CycleOptions opt;
        opt.clock = &clock_;
        set_options(opt);
    }
    ~CycleTest() override {
        // Sources are cleared first so that callbacks capturing a test's fakes are not left
        // installed after those fakes are gone.
        install_sources({});
        set_options({});
        market::binance_tools::install_default_toolkit(nullptr);
        store::db::reset_default_store();
    }

    // Sources where the market reads come from a stub instead of FakeBinance.
    CycleSources stubbed() {
        // Only the market-access source is set; tests add the position and Telegram callbacks with
        // the fakes' plug().
        CycleSources s;
        s.primary = stub_;
        return s;
    }

    template <class T>
    static T run(core::Task<T> task) {
        // A fresh loop each time runs the task to completion on the calling thread and returns its
        // value.
        core::EventLoop loop;
        return loop.run(std::move(task));
    }

    // The record inside a tool's envelope (the tool as the server holds it).
    static Json call_tool(const std::string& name, Json args = Json::object()) {
        for (const auto& t : agent::tool_server::all_tools()) {
            if (t.name != name) continue;
            Json envelope = run(t(std::move(args)));
            // The envelope carries the tool's record as JSON text in content[0].text; it is parsed
            // back into a record here, and text that is not JSON throws.
            return Json::parse(envelope["content"][0]["text"].get<std::string>());
        }
        // An unknown tool name fails the test but lets it continue, and null is returned.
        ADD_FAILURE() << "no tool " << name;
        return nullptr;
    }

    Json projection_made_at(core::TimePoint t, double price = 0.25) const {
        // Builds a minimal projection record stamped at `t` in local time, with one "+15 min"
        // timeframe.
        return Json{{"timestamp", core::iso_local_py(t)},
                    {"source", "test"},
                    {"timeframes", {{"+15 min", {{"current_price", price}}}}},
                    {"global_direction", "UP"}};
    }

    orvane::test::TempDir dir_{"orvane-cycle"};
    FakeBinance binance_;
    core::ManualClock clock_{local("2026-03-03T12:00:00")};
    // Shared with the sources that stubbed() returns, so changes a test makes to stub_ after
    // building them still reach the cycle.
    std::shared_ptr<StubAccess> stub_ = std::make_shared<StubAccess>();
};

}  // namespace orvane::analysis::run_cycle::test
