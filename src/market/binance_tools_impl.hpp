// The inside of the Binance toolkit, shared by the files it is split into:
// binance_tools.cpp (cached sources, balances, the default toolkit, the
// command line), binance_records.cpp (the canonical records) and
// binance_orders.cpp (orders, brackets and their pending list). Only those
// three include it.
#pragma once

#include <cctype>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging.hpp"
#include "core/numbers.hpp"
#include "core/time.hpp"
#include "market/binance_rest.hpp"
#include "market/binance_tools.hpp"
#include "market/state.hpp"

namespace orvane::market::binance_tools {

using core::py_round;
using core::sum_range;
using market::BinanceError;
using market::BinanceRest;
using market::Decimal;
using market::SymbolFilters;
using SteadyPoint = std::chrono::steady_clock::time_point;

inline std::shared_ptr<spdlog::logger> logger() {
    static auto instance = core::get_logger("xlm.binance");
    return instance;
}

inline Json error_record(std::string text) {
    Json e = Json::object();
    e["error"] = std::move(text);
    return e;
}

inline std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

inline std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Binance writes numbers as texts; cached and live values are numbers. NaN
// for anything that is neither.
inline double num(const Json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return core::parse_number(v.get_ref<const std::string&>()).value_or(NAN);
    return NAN;
}

inline double num_field(const Json& obj, const char* key) {
    if (!obj.is_object()) return NAN;
    auto it = obj.find(key);
    return it == obj.end() ? NAN : num(*it);
}

inline double or_zero(double x) {
    return std::isfinite(x) ? x : 0.0;
}

// Column `index` of raw candle rows, unreadable values left out.
inline std::vector<double> column(const Json& rows, std::size_t index) {
    std::vector<double> out;
    if (!rows.is_array()) return out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        if (!row.is_array() || row.size() <= index) continue;
        double v = num(row[index]);
        if (std::isfinite(v)) out.push_back(v);
    }
    return out;
}

inline std::string iso_now(core::Clock& clock) {
    return core::iso_local_py(clock.now());
}

// A whole count of units as a JSON integer.
inline Json whole(double units) {
    return Json(static_cast<long long>(units));
}

// One order lock per account (network address + API key), shared by every
// toolkit that trades it, so that replacing the default toolkit never gives
// one account two locks.
std::shared_ptr<std::mutex> account_lock(const market::BinanceRestOptions& o);

struct Entry {
    Json refusal;  // set when the entry was refused before any order
    std::string symbol;
    std::string quote;
    SymbolFilters filters;
    Decimal quantity;
    Decimal price;
    double market_price = 0;
    Json answer;
};

inline bool is_terminal(const std::string& status) {
    return status == "CANCELED" || status == "EXPIRED" || status == "REJECTED" ||
           status == "EXPIRED_IN_MATCH";
}

inline std::string price_text(double x) {
    return core::py_repr(x);
}

struct BinanceToolkit::Impl : std::enable_shared_from_this<Impl> {
    struct PriceCopy {
        Json ticker;
        SteadyPoint at;
    };
    Impl(std::shared_ptr<BinanceRest> c, ToolkitOptions o)
        : client(std::move(c)),
          options(std::move(o)),
          clock(options.clock ? *options.clock : core::real_clock()),
          order_lock(account_lock(client->options())) {}

    std::shared_ptr<BinanceRest> client;
    ToolkitOptions options;
    core::Clock& clock;
    std::shared_ptr<std::mutex> order_lock;
    std::mutex copies_mutex;
    std::map<std::string, PriceCopy> prices;
    std::optional<std::map<std::string, double>> balances;
    SteadyPoint balances_at{};

    // ---- small helpers

    std::string sym(std::string_view symbol) const;
    std::string key(std::string_view family, const std::string& symbol) const;
    double age_s(SteadyPoint at) const;
    std::shared_ptr<market::MarketState> live_state(const std::string& symbol) const;
    void invalidate_after_order(const std::string& symbol);

    // ---- sources

    Json ticker(const std::string& symbol);
    double price(const std::string& symbol);
    Json klines(const std::string& symbol, std::string_view interval, int limit);
    Json ticker_24h(const std::string& symbol);
    static std::map<std::string, double> positive_free(const Json& account);
    BalanceSnapshot balances_cached();
    double free_from_account(const std::string& asset);

    // ---- records

    static void require_candles(const std::vector<double>& closes, const std::string& symbol,
                                const char* interval);
    Json market_data(const std::string& symbol);
    Json advanced_data(const std::string& symbol);
    Json candles(std::string_view interval, int limit, const std::string& symbol);
    Json sentiment(const std::string& symbol);
    Json portfolio(const std::string& symbol);
    Json fee_info(const std::string& symbol);

    // ---- orders

    std::optional<Decimal> to_tick(const SymbolFilters& f, std::optional<double> p) const;
    Entry place_buy(double amount, std::optional<double> limit_price, const std::string& symbol,
                    const std::string& client_order_id);
    Json buy(double amount, std::optional<double> limit_price, const std::string& symbol);
    std::optional<std::string> loss_warning(double order_price);
    Json sell(double percent, std::optional<double> limit_price, const std::string& symbol);
    double received_base(const Json& order, const std::string& symbol, const std::string& base);
    struct BracketPrices {
        Decimal take_profit, stop, stop_limit;
    };
    std::optional<BracketPrices> bracket_prices(const SymbolFilters& f, double tp, double sl) const;
    Json place_bracket(const std::string& symbol, const Decimal& quantity, const BracketPrices& p,
                       const std::string& list_client_id);
    void record_pending(const Json& entry);
    Json pending_entry(const std::string& symbol, const std::string& client_id,
                       const Json& order_id, double tp, double sl, const std::string& why);
    Json buy_with_oco(double amount, std::optional<double> entry_price, std::optional<double> tp,
                      std::optional<double> sl, const std::string& symbol);
    Json oco_sell(double quantity, double tp, double sl, const std::string& symbol);

    // ---- pending brackets

    // The outcome of one pending entry: keep it (changed) or drop it.
    enum class Verdict { Keep, Placed, Removed };
    Verdict work_off(Json& p, Json& errors);
    Json retry_pending();
};

}  // namespace orvane::market::binance_tools
