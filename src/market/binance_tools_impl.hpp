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

// An entry whose bracket keeps failing is given up after this many passes
// or this age, with an alert: an old take-profit and stop must never land
// on coins bought for another position.
inline constexpr long long kPendingMaxAttempts = 30;
inline constexpr std::chrono::hours kPendingMaxAge{24};
// Highest taker fee a bracket must leave room for when the fee is taken in
// the bought asset.
inline constexpr double kWorstFeeRate = 0.001;

// quantity x price under the symbol's minimum notional, computed exactly on
// the decimal units (a double product could sit a hair either side).
inline bool below_min_notional(const SymbolFilters& f, const Decimal& quantity,
                               const Decimal& price) {
    if (f.min_notional.units <= 0) return false;
    __int128 value = static_cast<__int128>(quantity.units) * price.units;
    int scale = quantity.scale + price.scale;
    __int128 minimum = f.min_notional.units;
    int min_scale = f.min_notional.scale;
    for (; scale < min_scale; ++scale) value *= 10;
    for (; min_scale < scale; ++min_scale) minimum *= 10;
    return value < minimum;
}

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
    std::map<std::string, double> balances_locked;  // read with `balances`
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
    // The positive amounts of one field of the account's balances.
    static std::map<std::string, double> positive_free(const Json& account,
                                                       const char* field = "free");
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
    struct BracketPrices {
        Decimal take_profit, stop, stop_limit;
    };
    // `bracket`: the levels of the bracket to follow, so that an entry whose
    // bracket could never meet the exchange's minimum is refused.
    Entry place_buy(double amount, std::optional<double> limit_price, const std::string& symbol,
                    const std::string& client_order_id, const BracketPrices* bracket = nullptr);
    Json buy(double amount, std::optional<double> limit_price, const std::string& symbol);
    std::optional<std::string> loss_warning(double order_price);
    Json sell(double percent, std::optional<double> limit_price, const std::string& symbol);
    double received_base(const Json& order, const std::string& symbol, const std::string& base);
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
    bool sold_since(const std::string& symbol, std::chrono::system_clock::time_point since);
    Json retry_pending();
};

}  // namespace orvane::market::binance_tools
