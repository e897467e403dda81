#include "market/binance_tools.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "cache/cache.hpp"
#include "core/files.hpp"
#include "core/logging.hpp"
#include "core/numbers.hpp"
#include "core/settings.hpp"
#include "core/time.hpp"
#include "store/db.hpp"
#include "market/binance_rest.hpp"
#include "market/state.hpp"
#include "universe/strategy.hpp"

namespace orvane::market::binance_tools {
namespace {

using core::py_round;
using market::BinanceError;
using market::BinanceRest;
using market::Decimal;
using market::SymbolFilters;
using SteadyPoint = std::chrono::steady_clock::time_point;

std::shared_ptr<spdlog::logger> logger() {
    static auto instance = core::get_logger("xlm.binance");
    return instance;
}

Json error_record(std::string text) {
    Json e = Json::object();
    e["error"] = std::move(text);
    return e;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Binance writes numbers as texts; cached and live values are numbers. NaN
// for anything that is neither.
double num(const Json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return core::parse_number(v.get_ref<const std::string&>()).value_or(NAN);
    return NAN;
}

double num_field(const Json& obj, const char* key) {
    if (!obj.is_object()) return NAN;
    auto it = obj.find(key);
    return it == obj.end() ? NAN : num(*it);
}

double or_zero(double x) {
    return std::isfinite(x) ? x : 0.0;
}

std::vector<double> finite_only(const std::vector<double>& xs) {
    std::vector<double> out;
    out.reserve(xs.size());
    for (double x : xs)
        if (std::isfinite(x)) out.push_back(x);
    return out;
}

// Column `index` of raw candle rows, unreadable values left out.
std::vector<double> column(const Json& rows, std::size_t index) {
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

// Python's sum(): left to right, so the means match digit for digit.
double sum_range(const std::vector<double>& xs, std::size_t from, std::size_t to) {
    double s = 0;
    for (std::size_t i = from; i < to; ++i)
        s += xs[i];
    return s;
}

Json opt_json(const std::optional<double>& v) {
    return v ? Json(*v) : Json(nullptr);
}

std::string iso_now(core::Clock& clock) {
    return core::iso_local_py(clock.now());
}

// A whole count of units as a JSON integer.
Json whole(double units) {
    return Json(static_cast<long long>(units));
}

}  // namespace

// ============================================================= indicators

double calc_rsi(const std::vector<double>& raw, int period) {
    const auto closes = finite_only(raw);
    if (period <= 0 || closes.size() < static_cast<std::size_t>(period) + 1) return 50.0;
    std::vector<double> gains, losses;
    gains.reserve(closes.size());
    losses.reserve(closes.size());
    for (std::size_t i = 1; i < closes.size(); ++i) {
        const double d = closes[i] - closes[i - 1];
        gains.push_back(d > 0 ? d : 0.0);
        losses.push_back(d < 0 ? -d : 0.0);
    }
    const auto p = static_cast<std::size_t>(period);
    double avg_gain = sum_range(gains, 0, p) / period;
    double avg_loss = sum_range(losses, 0, p) / period;
    for (std::size_t i = p; i < gains.size(); ++i) {
        avg_gain = (avg_gain * (period - 1) + gains[i]) / period;
        avg_loss = (avg_loss * (period - 1) + losses[i]) / period;
    }
    if (avg_loss == 0) return 100.0;
    const double rs = avg_gain / avg_loss;
    return py_round(100.0 - 100.0 / (1.0 + rs), 2);
}

namespace {

// The unrounded EMA after each close from index period - 1 on; entry i is the
// EMA of the first period + i closes. Rounding entry i to 6 decimals gives
// exactly calc_ema of that prefix (the same operations in the same order).
std::vector<double> ema_path(const std::vector<double>& closes, int period) {
    std::vector<double> out;
    const auto p = static_cast<std::size_t>(period);
    if (period <= 0 || closes.size() < p) return out;
    const double k = 2.0 / (period + 1);
    double ema = sum_range(closes, 0, p) / period;
    out.reserve(closes.size() - p + 1);
    out.push_back(ema);
    for (std::size_t i = p; i < closes.size(); ++i) {
        ema = closes[i] * k + ema * (1 - k);
        out.push_back(ema);
    }
    return out;
}

}  // namespace

double calc_ema(const std::vector<double>& raw, int period) {
    const auto closes = finite_only(raw);
    if (closes.empty()) return 0.0;
    if (period <= 0 || closes.size() < static_cast<std::size_t>(period)) return closes.back();
    return py_round(ema_path(closes, period).back(), 6);
}

Json Macd::to_json() const {
    Json j = Json::object();
    j["macd"] = macd;
    j["signal"] = signal;
    j["histogram"] = histogram;
    return j;
}

Macd calc_macd(const std::vector<double>& raw, int fast, int slow, int signal) {
    const auto closes = finite_only(raw);
    Macd out;
    const auto first = static_cast<std::size_t>(slow + signal);
    if (fast <= 0 || slow <= 0 || signal <= 0 || closes.size() < first) return out;

    // calc_ema of every prefix, computed in one pass each.
    const auto fast_path = ema_path(closes, fast);
    const auto slow_path = ema_path(closes, slow);
    const auto ema_of_prefix = [](const std::vector<double>& path, int period, std::size_t len) {
        return py_round(path[len - static_cast<std::size_t>(period)], 6);
    };
    const std::size_t n = closes.size();
    const double macd_line =
        py_round(ema_of_prefix(fast_path, fast, n) - ema_of_prefix(slow_path, slow, n), 6);

    std::vector<double> series;
    series.reserve(n - first + 1);
    for (std::size_t len = first; len <= n; ++len)
        series.push_back(ema_of_prefix(fast_path, fast, len) - ema_of_prefix(slow_path, slow, len));

    double signal_line = macd_line;
    const auto s = static_cast<std::size_t>(signal);
    if (series.size() >= s) {
        signal_line = sum_range(series, 0, s) / signal;
        const double k = 2.0 / (signal + 1);
        for (std::size_t i = s; i < series.size(); ++i)
            signal_line = series[i] * k + signal_line * (1 - k);
    }
    out.macd = macd_line;
    out.signal = py_round(signal_line, 6);
    out.histogram = py_round(out.macd - out.signal, 6);
    return out;
}

Json Bollinger::to_json() const {
    Json j = Json::object();
    j["upper"] = upper;
    j["middle"] = middle;
    j["lower"] = lower;
    j["pct_b"] = pct_b;
    return j;
}

Bollinger calc_bollinger(const std::vector<double>& raw, int period, double num_std) {
    const auto closes = finite_only(raw);
    Bollinger out;
    if (closes.empty()) return out;
    const double last = closes.back();
    if (period <= 0 || closes.size() < static_cast<std::size_t>(period)) {
        out.upper = out.middle = out.lower = last;
        return out;
    }
    const std::size_t from = closes.size() - static_cast<std::size_t>(period);
    const auto [lo, hi] =
        std::minmax_element(closes.begin() + static_cast<long>(from), closes.end());
    if (*lo == *hi) {
        // Equal closes: the mean of equal doubles may miss them by an ulp,
        // which would make the bands "differ" by 1e-17 and pct_b arbitrary.
        out.upper = out.middle = out.lower = py_round(last, 6);
        return out;
    }
    const double middle = sum_range(closes, from, closes.size()) / period;
    double var = 0;
    for (std::size_t i = from; i < closes.size(); ++i)
        var += (closes[i] - middle) * (closes[i] - middle);
    const double sd = std::sqrt(var / period);
    const double upper = middle + num_std * sd;
    const double lower = middle - num_std * sd;
    out.upper = py_round(upper, 6);
    out.middle = py_round(middle, 6);
    out.lower = py_round(lower, 6);
    out.pct_b = upper != lower ? py_round((last - lower) / (upper - lower), 3) : 0.5;
    return out;
}

Json SupportResistance::to_json() const {
    Json j = Json::object();
    j["support_1"] = opt_json(support_1);
    j["support_2"] = opt_json(support_2);
    j["resistance_1"] = opt_json(resistance_1);
    j["resistance_2"] = opt_json(resistance_2);
    return j;
}

SupportResistance calc_support_resistance(const std::vector<double>& raw, int window) {
    const auto closes = finite_only(raw);
    SupportResistance out;
    if (closes.empty() || window <= 0) return out;
    const auto w = static_cast<std::size_t>(window);
    std::vector<double> supports, resistances;
    for (std::size_t i = w; i + w < closes.size(); ++i) {
        const double c = closes[i];
        bool low = true, high = true;
        for (std::size_t j = 1; j <= w; ++j) {
            const double before = closes[i - j], after = closes[i + j];
            low = low && c <= before && c <= after;
            high = high && c >= before && c >= after;
        }
        if (low) supports.push_back(c);
        if (high) resistances.push_back(c);
    }
    const double price = closes.back();
    std::vector<double> below, above;
    for (double s : supports)
        if (s < price) below.push_back(s);
    for (double r : resistances)
        if (r > price) above.push_back(r);
    std::stable_sort(below.begin(), below.end(), std::greater<>());
    std::stable_sort(above.begin(), above.end());
    const auto pick = [](const std::vector<double>& xs, std::size_t i) -> std::optional<double> {
        if (i < xs.size()) return py_round(xs[i], 6);
        return std::nullopt;
    };
    out.support_1 = pick(below, 0);
    out.support_2 = pick(below, 1);
    out.resistance_1 = pick(above, 0);
    out.resistance_2 = pick(above, 1);
    return out;
}

// =============================================================== helpers

std::string quote_asset_of(std::string_view symbol) {
    const std::string s = upper(symbol);
    if (s.size() > 3 && s.compare(0, 3, "XLM") == 0) return s.substr(3);
    return "EUR";
}

std::string default_symbol() {
    try {
        const auto& s = universe::strategy::TRADING_SYMBOL();
        if (!s.empty()) return upper(s);
    } catch (const std::exception&) {
    }
    return "XLMEUR";
}

double klines_lifetime_s(std::string_view interval) {
    if (interval == "1m") return 5;
    if (interval == "5m") return 15;
    if (interval == "15m") return 30;
    if (interval == "1h") return 60;
    if (interval == "4h") return 180;
    return 30;
}

Json live_candle_to_row(const Json& candle) {
    const auto text = [&](const char* key) { return core::plain_decimal(num_field(candle, key)); };
    const double open_ms = num_field(candle, "open_time");
    const auto open_time = static_cast<long long>(std::isfinite(open_ms) ? open_ms : 0);
    return Json::array({open_time, text("open"), text("high"), text("low"), text("close"),
                        text("volume"), open_time, "0", 0, "0", "0", "0"});
}

double BalanceSnapshot::get(std::string_view asset) const {
    auto it = free.find(upper(asset));
    return it == free.end() ? 0.0 : it->second;
}

Json BalanceSnapshot::to_json() const {
    Json balances = Json::object();
    for (const auto& [asset, amount] : free)
        balances[asset] = amount;
    Json j = Json::object();
    j["balances"] = std::move(balances);
    j["age_s"] = py_round(age_s, 1);
    j["stale"] = stale;
    if (stale) j["error"] = error;
    return j;
}

// ======================================================= pending brackets
//
// Entries whose bracket is still to be placed. They belong in the memory
// document once the store persists "pending_brackets"; until then they live
// in their own state file in the agent directory (never in the agent state,
// whose loads answer a default on failure that a rewrite would then store
// over the real list).

namespace {

constexpr bool kPendingInMemory = [] {
    for (auto key : store::db::kMemoryKeys)
        if (key == "pending_brackets") return true;
    return false;
}();

std::mutex& pending_file_mutex() {
    static std::mutex m;
    return m;
}

std::filesystem::path pending_file() {
    return core::settings().agent_dir / "pending_brackets.json";
}

// Loads the list strictly, lets fn change it, stores it, in one step under
// the store's (or the file's) lock; throws when any of it fails.
Json update_pending(const std::function<void(Json&)>& fn) {
    if constexpr (kPendingInMemory) {
        Json doc = store::db::update_memory({"pending_brackets"}, [&](Json& memory) {
            Json& list = memory["pending_brackets"];
            if (!list.is_array()) list = Json::array();
            fn(list);
        });
        return doc["pending_brackets"];
    } else {
        std::lock_guard lock(pending_file_mutex());
        const auto path = pending_file();
        auto loaded = core::load_json_state(path, std::chrono::system_clock::now());
        Json list = loaded.status == core::JsonLoad::Ok && loaded.value.is_array()
                        ? std::move(loaded.value)
                        : Json::array();
        if (loaded.status == core::JsonLoad::Corrupt)
            logger()->error("Brackets en attente illisibles, mis de cote: {}",
                            loaded.moved_to.string());
        fn(list);
        core::write_json_atomic(path, list);
        return list;
    }
}

}  // namespace

Json pending_brackets() {
    try {
        if constexpr (kPendingInMemory) {
            const Json memory = store::db::load_memory();
            auto it = memory.find("pending_brackets");
            return it != memory.end() && it->is_array() ? *it : Json::array();
        } else {
            std::lock_guard lock(pending_file_mutex());
            auto text = core::read_text(pending_file());
            auto list = text ? core::parse_tolerant(*text) : std::nullopt;
            return list && list->is_array() ? *list : Json::array();
        }
    } catch (const std::exception& e) {
        logger()->warn("Lecture des brackets en attente impossible: {}", e.what());
        return Json::array();
    }
}

// ================================================================ toolkit

namespace {

// One order lock per account (network address + API key), shared by every
// toolkit that trades it, so that replacing the default toolkit never gives
// one account two locks.
std::shared_ptr<std::mutex> account_lock(const market::BinanceRestOptions& o) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::weak_ptr<std::mutex>> locks;
    std::lock_guard guard(registry_mutex);
    auto& slot = locks[o.base_url + "|" + o.api_key];
    auto lock = slot.lock();
    if (!lock) {
        lock = std::make_shared<std::mutex>();
        slot = lock;
    }
    return lock;
}

// Runs fn on its own thread. The future does not wait for the thread when
// dropped, so a fetch that overruns its time limit is abandoned, not joined.
template <class F>
auto spawn_detached(F fn) -> std::future<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    std::thread([promise, fn = std::move(fn)]() mutable {
        try {
            promise->set_value(fn());
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    }).detach();
    return future;
}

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

bool is_terminal(const std::string& status) {
    return status == "CANCELED" || status == "EXPIRED" || status == "REJECTED" ||
           status == "EXPIRED_IN_MATCH";
}

std::string price_text(double x) {
    return core::py_repr(x);
}

}  // namespace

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

    std::string sym(std::string_view symbol) const {
        return symbol.empty() ? default_symbol() : upper(symbol);
    }
    std::string key(std::string_view family, const std::string& symbol) const {
        return options.cache_prefix + std::string(family) + ":" + lower(symbol);
    }
    double age_s(SteadyPoint at) const {
        return std::chrono::duration<double>(clock.steady_now() - at).count();
    }
    std::shared_ptr<market::MarketState> live_state(const std::string& symbol) const {
        if (!options.use_live_state) return nullptr;
        return market::find_state(symbol, "binance");
    }

    void invalidate_after_order(const std::string& symbol) {
        {
            std::lock_guard lock(copies_mutex);
            balances.reset();
        }
        cache::cache_delete(key("portfolio", symbol));
    }

    // ---- sources

    Json ticker(const std::string& symbol) {
        if (auto state = live_state(symbol); state && state->is_safe_to_trade()) {
            const Json tick = state->get_tick();
            if (tick.is_object() && tick.contains("price") && tick["price"].is_number()) {
                Json t = Json::object();
                t["symbol"] = symbol;
                t["price"] = core::plain_decimal(tick["price"].get<double>());
                return t;
            }
        }
        {
            std::lock_guard lock(copies_mutex);
            auto it = prices.find(symbol);
            if (it != prices.end() && clock.steady_now() - it->second.at < options.price_copy_age)
                return it->second.ticker;
        }
        Json cached = cache::cache_get(key("tick", symbol));
        if (cached.is_object() && cached.contains("price")) {
            std::lock_guard lock(copies_mutex);
            prices[symbol] = {cached, clock.steady_now()};
            return cached;
        }
        Json fresh = client->ticker_price(symbol);
        {
            std::lock_guard lock(copies_mutex);
            prices[symbol] = {fresh, clock.steady_now()};
        }
        cache::cache_set(key("tick", symbol), fresh, 5);
        return fresh;
    }

    double price(const std::string& symbol) { return num_field(ticker(symbol), "price"); }

    Json klines(const std::string& symbol, std::string_view interval, int limit) {
        limit = std::clamp(limit, 1, 1000);
        if (market::is_timeframe(interval)) {
            if (auto state = live_state(symbol); state && state->is_live()) {
                const Json candles = state->get_klines(interval, static_cast<std::size_t>(limit));
                if (candles.is_array() && candles.size() >= static_cast<std::size_t>(limit)) {
                    Json rows = Json::array();
                    for (const auto& c : candles)
                        rows.push_back(live_candle_to_row(c));
                    return rows;
                }
            }
        }
        const std::string k = options.cache_prefix + "klines:" + std::string(interval) + ":" +
                              std::to_string(limit) + ":" + lower(symbol);
        Json cached = cache::cache_get(k);
        if (cached.is_array()) return cached;
        Json rows = client->klines(symbol, std::string(interval), limit);
        cache::cache_set(k, rows, klines_lifetime_s(interval));
        return rows;
    }

    Json ticker_24h(const std::string& symbol) {
        Json cached = cache::cache_get(key("ticker24h", symbol));
        if (cached.is_object()) return cached;
        Json fresh = client->ticker_24h(symbol);
        cache::cache_set(key("ticker24h", symbol), fresh, 30);
        return fresh;
    }

    static std::map<std::string, double> positive_free(const Json& account) {
        std::map<std::string, double> out;
        if (!account.is_object() || !account.contains("balances")) return out;
        for (const auto& b : account["balances"]) {
            const double free = num_field(b, "free");
            if (free > 0 && b.contains("asset") && b["asset"].is_string())
                out[b["asset"].get<std::string>()] = free;
        }
        return out;
    }

    BalanceSnapshot balances_cached() {
        {
            std::lock_guard lock(copies_mutex);
            if (balances && clock.steady_now() - balances_at < options.balance_copy_age)
                return {*balances, age_s(balances_at), false, {}};
        }
        try {
            auto fresh = positive_free(client->account());
            std::lock_guard lock(copies_mutex);
            balances = fresh;
            balances_at = clock.steady_now();
            return {std::move(fresh), 0.0, false, {}};
        } catch (const std::exception& e) {
            std::lock_guard lock(copies_mutex);
            if (!balances) throw;
            const double age = age_s(balances_at);
            logger()->warn(
                "Lecture des soldes en echec ({}); derniers soldes connus, vieux de {:.0f}s",
                e.what(), age);
            return {*balances, age, true, e.what()};
        }
    }

    // Read straight from the account: the free balance an order may spend.
    double free_from_account(const std::string& asset) {
        auto map = positive_free(client->account());
        auto it = map.find(asset);
        return it == map.end() ? 0.0 : it->second;
    }

    // ---- records

    // Indicators of no candle at all would read as a flat, neutral market.
    static void require_candles(const std::vector<double>& closes, const std::string& symbol,
                                const char* interval) {
        if (closes.empty())
            throw std::runtime_error(std::string("Aucune bougie ") + interval + " pour " + symbol);
    }

    Json market_data(const std::string& symbol) {
        const std::string ck = key("market:data", symbol);
        if (Json cached = cache::cache_get(ck); cached.is_object()) return cached;

        const double prix = price(symbol);
        const Json t24 = ticker_24h(symbol);
        const Json rows = klines(symbol, "1h", 60);
        const auto closes = column(rows, 4);
        const auto volumes = column(rows, 5);
        require_candles(closes, symbol, "1h");

        const double ema20 = calc_ema(closes, 20);
        const double ema50 = calc_ema(closes, 50);
        Json closes_5h = Json::array(), volumes_5h = Json::array();
        for (std::size_t i = closes.size() > 5 ? closes.size() - 5 : 0; i < closes.size(); ++i)
            closes_5h.push_back(py_round(closes[i], 6));
        for (std::size_t i = volumes.size() > 5 ? volumes.size() - 5 : 0; i < volumes.size(); ++i)
            volumes_5h.push_back(py_round(volumes[i], 2));
        const bool rising =
            closes.size() >= 3 && closes[closes.size() - 1] > closes[closes.size() - 3];

        Json r = Json::object();
        r["prix"] = prix;
        r["variation_24h_pct"] = num_field(t24, "priceChangePercent");
        r["high_24h"] = num_field(t24, "highPrice");
        r["low_24h"] = num_field(t24, "lowPrice");
        r["volume_24h_eur"] = py_round(num_field(t24, "quoteVolume"), 2);
        r["rsi_14"] = calc_rsi(closes);
        r["ema_20"] = ema20;
        r["ema_50"] = ema50;
        r["tendance"] = ema20 > ema50 ? "HAUSSIERE" : "BAISSIERE";
        r["momentum_3h"] = rising ? "HAUSSE" : "BAISSE";
        r["closes_5h"] = std::move(closes_5h);
        r["volumes_5h"] = std::move(volumes_5h);
        r = core::json_safe(r);
        cache::cache_set(ck, r, 30);
        return r;
    }

    Json advanced_data(const std::string& symbol) {
        const std::string ck = key("market:advanced", symbol);
        if (Json cached = cache::cache_get(ck); cached.is_object()) return cached;

        const double prix = price(symbol);
        const std::string btc_pair = "BTC" + quote_asset_of(symbol);
        auto self = shared_from_this();
        // Own threads, not the worker pool: a caller on a pool worker must
        // never wait for work queued behind it on the same pool.
        auto k1h = spawn_detached([self, symbol] { return self->klines(symbol, "1h", 60); });
        auto k4h = spawn_detached([self, symbol] { return self->klines(symbol, "4h", 60); });
        auto btc = spawn_detached([self, btc_pair] { return self->ticker_24h(btc_pair); });
        auto pair = spawn_detached([self, symbol] { return self->ticker_24h(symbol); });

        const auto deadline = std::chrono::steady_clock::now() + options.fetch_timeout;
        const auto candles = [&](std::future<Json>& f, const char* what) {
            if (f.wait_until(deadline) != std::future_status::ready)
                throw std::runtime_error(
                    std::string("Bougies ") + what + " " + symbol + " sans reponse apres " +
                    std::to_string(options.fetch_timeout.count() / 1000) + "s");
            return f.get();
        };
        const auto stats = [&](std::future<Json>& f, const std::string& of) -> Json {
            if (f.wait_until(deadline) != std::future_status::ready) {
                logger()->warn("Stats 24h {} sans reponse: variation comptee 0", of);
                return Json::object();
            }
            try {
                return f.get();
            } catch (const std::exception& e) {
                logger()->warn("Stats 24h {} en echec ({}): variation comptee 0", of, e.what());
                return Json::object();
            }
        };
        const Json rows_1h = candles(k1h, "1h");
        const Json rows_4h = candles(k4h, "4h");
        const Json btc24 = stats(btc, btc_pair);
        const Json pair24 = stats(pair, symbol);

        const auto closes = column(rows_1h, 4);
        const auto volumes = column(rows_1h, 5);
        const auto closes_4h = column(rows_4h, 4);
        require_candles(closes, symbol, "1h");
        require_candles(closes_4h, symbol, "4h");
        const auto sr = calc_support_resistance(closes);

        const double vol_last = volumes.empty() ? 0.0 : volumes.back();
        const std::size_t from = volumes.size() > 20 ? volumes.size() - 20 : 0;
        const double vol_avg =
            volumes.empty() ? 0.0
                            : sum_range(volumes, from, volumes.size()) / (volumes.size() - from);
        const auto distance = [&](const std::optional<double>& level, bool support) -> Json {
            if (!level || !(prix > 0)) return nullptr;
            return py_round((support ? prix - *level : *level - prix) / prix * 100, 2);
        };

        Json r = Json::object();
        r["prix"] = prix;
        r["rsi_1h"] = calc_rsi(closes);
        r["rsi_4h"] = calc_rsi(closes_4h);
        r["macd"] = calc_macd(closes).to_json();
        r["bollinger"] = calc_bollinger(closes).to_json();
        r["support_resistance"] = sr.to_json();
        r["dist_support_pct"] = distance(sr.support_1, true);
        r["dist_resistance_pct"] = distance(sr.resistance_1, false);
        r["volume_relatif"] = vol_avg > 0 ? py_round(vol_last / vol_avg, 2) : 1.0;
        r["volume_last"] = py_round(vol_last, 2);
        r["volume_avg_20"] = py_round(vol_avg, 2);
        r["btc_eur_change_24h"] = or_zero(num_field(btc24, "priceChangePercent"));
        r["xlm_eur_change_24h"] = or_zero(num_field(pair24, "priceChangePercent"));
        r["btc_eur_price"] = or_zero(num_field(btc24, "lastPrice"));
        r["ema_20_1h"] = calc_ema(closes, 20);
        r["ema_50_1h"] = calc_ema(closes, 50);
        r["ema_20_4h"] = calc_ema(closes_4h, 20);
        r["ema_50_4h"] = calc_ema(closes_4h, 50);
        r = core::json_safe(r);
        cache::cache_set(ck, r, 30);
        return r;
    }

    Json candles(std::string_view interval, int limit, const std::string& symbol) {
        const std::string mapped =
            interval == "4h" || interval == "1d" ? std::string(interval) : std::string("1h");
        const Json rows = klines(symbol, mapped, limit);
        Json list = Json::array();
        for (const auto& row : rows) {
            if (!row.is_array() || row.size() < 6) continue;
            const double o = num(row[1]), h = num(row[2]), l = num(row[3]), c = num(row[4]);
            const double v = num(row[5]);
            const double open_ms = num(row[0]);
            Json e = Json::object();
            e["time"] =
                std::isfinite(open_ms)
                    ? core::format_local(core::from_epoch_ms(static_cast<std::int64_t>(open_ms)),
                                         "%Y-%m-%d %H:%M")
                    : std::string();
            e["open"] = py_round(o, 4);
            e["high"] = py_round(h, 4);
            e["low"] = py_round(l, 4);
            e["close"] = py_round(c, 4);
            e["volume"] = py_round(v, 1);
            e["body_pct"] = o != 0 ? py_round((c - o) / o * 100, 3) : 0.0;
            e["wick_up"] = py_round(h - std::max(o, c), 6);
            e["wick_down"] = py_round(std::min(o, c) - l, 6);
            list.push_back(core::json_safe(e));
        }

        Json week = Json::object();
        week["high_7d"] = 0.0;
        week["low_7d"] = 0.0;
        week["current_position_pct"] = 50.0;
        try {
            const Json daily = client->klines(symbol, "1d", 7);
            const auto highs = column(daily, 2);
            const auto lows = column(daily, 3);
            if (highs.empty() || lows.empty()) throw std::runtime_error("no daily candles");
            const double hi = *std::max_element(highs.begin(), highs.end());
            const double lo = *std::min_element(lows.begin(), lows.end());
            const double current = price(symbol);
            if (!std::isfinite(current)) throw std::runtime_error("no price");
            week["high_7d"] = py_round(hi, 4);
            week["low_7d"] = py_round(lo, 4);
            week["current_position_pct"] =
                hi > lo ? py_round((current - lo) / (hi - lo) * 100, 1) : 50.0;
        } catch (const std::exception& e) {
            logger()->debug("Range 7 jours {} indisponible: {}", symbol, e.what());
            week["high_7d"] = 0.0;
            week["low_7d"] = 0.0;
            week["current_position_pct"] = 50.0;
        }

        Json r = Json::object();
        r["candles"] = std::move(list);
        r["interval"] = std::string(interval);
        r["count"] = r["candles"].size();
        r["week_range"] = std::move(week);
        return r;
    }

    Json sentiment(const std::string& symbol) {
        const std::string ck = key("market:sentiment", symbol);
        if (Json cached = cache::cache_get(ck); cached.is_object()) return cached;

        const Json trades = client->trades(symbol, 500);
        double buy = 0, sell = 0;
        for (const auto& t : trades) {
            const double q = or_zero(num_field(t, "qty"));
            const bool buyer_maker = t.is_object() && t.value("isBuyerMaker", false);
            (buyer_maker ? sell : buy) += q;
        }
        const double buy_ratio = buy + sell > 0 ? buy / (buy + sell) : 0.5;
        const double sell_ratio = 1 - buy_ratio;

        const Json book = client->depth(symbol, 20);
        const auto side_value = [&](const char* side) {
            double total = 0;
            if (book.is_object() && book.contains(side))
                for (const auto& level : book[side])
                    if (level.is_array() && level.size() >= 2)
                        total += or_zero(num(level[0]) * num(level[1]));
            return total;
        };
        const double bids = side_value("bids"), asks = side_value("asks");
        const double bid_pct = bids + asks > 0 ? bids / (bids + asks) : 0.5;
        const double ask_pct = 1 - bid_pct;

        std::string signal = "NEUTRE";
        if (buy_ratio >= 0.58 && bid_pct >= 0.55)
            signal = "FOULE ACHETE + BIDS DOMINENT";
        else if (sell_ratio >= 0.58 && ask_pct >= 0.55)
            signal = "FOULE VEND + ASKS DOMINENT";
        else if (buy_ratio >= 0.58)
            signal = "MAJORITE ACHETE";
        else if (sell_ratio >= 0.58)
            signal = "MAJORITE VEND";

        Json r = Json::object();
        r["buy_ratio"] = py_round(buy_ratio, 3);
        r["sell_ratio"] = py_round(sell_ratio, 3);
        r["orderbook_bid_pct"] = py_round(bid_pct, 3);
        r["orderbook_ask_pct"] = py_round(ask_pct, 3);
        r["signal_sentiment"] = signal;
        cache::cache_set(ck, r, 30);
        return r;
    }

    Json portfolio(const std::string& symbol) {
        const std::string ck = key("portfolio", symbol);
        if (Json cached = cache::cache_get(ck); cached.is_object()) return cached;

        const std::string quote = quote_asset_of(symbol);
        const BalanceSnapshot snap = balances_cached();
        const double xlm = snap.get("XLM");
        const double quote_free = snap.get(quote);
        const double prix = price(symbol);
        const double value = xlm * prix;
        const double total = quote_free + value;

        Json r = Json::object();
        r["symbol"] = symbol;
        r["base_asset"] = "XLM";
        r["quote_asset"] = quote;
        r["base_quantity"] = py_round(xlm, 4);
        r["base_value_quote"] = py_round(value, 2);
        r["quote_disponible"] = py_round(quote_free, 2);
        r["total_quote"] = py_round(total, 2);
        r["price"] = prix;
        r["pnl_quote"] = py_round(total - kStartingCapital, 2);
        r["pnl_pct"] = py_round((total - kStartingCapital) / kStartingCapital * 100, 2);
        r["objectif_atteint"] = total >= kObjective;
        if (quote == "EUR") {
            r["eur_disponible"] = r["quote_disponible"];
            r["xlm_quantite"] = r["base_quantity"];
            r["xlm_prix"] = prix;
            r["xlm_valeur_eur"] = r["base_value_quote"];
            r["total_eur"] = r["total_quote"];
            r["pnl_eur"] = r["pnl_quote"];
            r["capital_utilisable_eur"] = py_round(std::max(0.0, quote_free - kReserve), 2);
        }
        r = core::json_safe(r);
        // A record built on a stale balance map is answered but not shared.
        if (!snap.stale) cache::cache_set(ck, r, 30);
        return r;
    }

    Json fee_info(const std::string& symbol) {
        const std::string ck = key("fees", symbol);
        if (Json cached = cache::cache_get(ck); cached.is_object()) return cached;

        double maker = NAN, taker = NAN;
        try {
            const Json fees = client->trade_fee(symbol);
            if (fees.is_array() && !fees.empty()) {
                maker = num_field(fees[0], "makerCommission") * 100;
                taker = num_field(fees[0], "takerCommission") * 100;
            }
        } catch (const std::exception& e) {
            logger()->debug("tradeFee {} indisponible: {}", symbol, e.what());
        }
        if (!std::isfinite(maker) || !std::isfinite(taker)) {
            try {
                const Json account = client->account();
                maker = num_field(account, "makerCommission") / 100;
                taker = num_field(account, "takerCommission") / 100;
            } catch (const std::exception& e) {
                logger()->debug("Commissions du compte indisponibles: {}", e.what());
            }
        }
        if (!std::isfinite(maker) || !std::isfinite(taker)) maker = taker = 0.1;

        // Free BNB only decides whether the discount is shown; an unknown
        // balance counts as none, and such a record is not kept.
        double bnb = 0;
        bool bnb_known = true;
        try {
            bnb = balances_cached().get("BNB");
        } catch (const std::exception& e) {
            bnb_known = false;
            logger()->debug("Solde BNB indisponible: {}", e.what());
        }

        Json r = Json::object();
        r["bnb_balance"] = py_round(bnb, 8);
        r["bnb_discount_active"] = bnb > 0.0001;
        r["maker_rate_pct"] = py_round(maker, 4);
        r["taker_rate_pct"] = py_round(taker, 4);
        r["fee_rate_pct"] = py_round(maker, 4);
        r["account_type"] = "SPOT";
        r["fee_note"] = "Maker " + core::fixed(maker, 4) + "% / Taker " + core::fixed(taker, 4) +
                        "% (frais reels Binance)";
        if (bnb_known) cache::cache_set(ck, r, 300);
        return r;
    }

    // ---- orders

    std::optional<Decimal> to_tick(const SymbolFilters& f, std::optional<double> p) const {
        if (!p || !std::isfinite(*p) || *p <= 0) return std::nullopt;
        return f.price_to_tick(*p);
    }

    // Steps 1 to 6 of a buy, the balance read and the placement under the
    // account's lock.
    Entry place_buy(double amount, std::optional<double> limit_price, const std::string& symbol,
                    const std::string& client_order_id) {
        Entry e;
        e.symbol = symbol;
        e.quote = quote_asset_of(symbol);
        if (std::isnan(amount)) {
            e.refusal = error_record("Montant invalide: nan");
            return e;
        }
        if (limit_price && !(std::isfinite(*limit_price) && *limit_price > 0)) {
            e.refusal = error_record("Prix limite invalide: " + price_text(*limit_price));
            return e;
        }
        e.filters = client->filters(symbol);
        std::optional<Decimal> limit;
        if (limit_price) {
            limit = e.filters.price_to_tick(*limit_price);
            if (!limit) {
                e.refusal = error_record("Prix limite invalide: " + price_text(*limit_price));
                return e;
            }
        }
        e.market_price = price(symbol);

        std::lock_guard account(*order_lock);
        const double free = free_from_account(e.quote);
        const double spendable = std::min(amount, std::max(free - kReserve, 0.0));
        if (spendable < kMinBuyAmount) {
            e.refusal = error_record("Solde insuffisant: " + core::fixed(free, 2) + " " + e.quote);
            return e;
        }
        if (limit) {
            e.price = *limit;
        } else if (auto p = to_tick(e.filters, e.market_price)) {
            e.price = *p;
        } else {
            e.refusal = error_record("Prix invalide: " + price_text(e.market_price));
            return e;
        }
        const auto qty = e.filters.floor_to_step(std::floor(spendable / e.price.to_double()));
        if (!qty || qty->to_double() < 1 || qty->to_double() < e.filters.min_qty.to_double()) {
            e.refusal = error_record("Quantite trop faible");
            return e;
        }
        e.quantity = *qty;

        struct Invalidate {
            Impl* self;
            const std::string& symbol;
            ~Invalidate() { self->invalidate_after_order(symbol); }
        } invalidate{this, symbol};
        e.answer = client->new_limit_order({symbol, "BUY", e.quantity, e.price, client_order_id});
        return e;
    }

    Json buy(double amount, std::optional<double> limit_price, const std::string& symbol) {
        Entry e = place_buy(amount, limit_price, symbol, BinanceRest::new_client_order_id());
        if (!e.refusal.is_null()) return e.refusal;
        const Json fees = fee_info(symbol);
        const double rate = num_field(fees, "fee_rate_pct");
        const double units = e.quantity.to_double();
        const double p = e.price.to_double();
        const double montant = units * p;
        const double fee = montant * rate / 100;

        Json r = Json::object();
        r["status"] = "success";
        r["action"] = "BUY";
        r["type"] = "LIMIT";
        r["symbol"] = symbol;
        r["quote_asset"] = e.quote;
        r["xlm_achete"] = whole(units);
        r["xlm_after_fee"] = py_round(units * (1 - rate / 100), 4);
        r["prix_limite"] = p;
        r["prix_marche"] = e.market_price;
        r["montant_eur"] = py_round(montant, 2);
        r["montant_quote"] = py_round(montant, 2);
        r["fee_eur"] = py_round(fee, 4);
        r["fee_quote"] = py_round(fee, 4);
        r["fee_pct"] = fees.value("fee_rate_pct", Json(rate));
        r["bnb_discount"] = fees.value("bnb_discount_active", false);
        r["order_id"] = e.answer.value("orderId", Json(nullptr));
        r["status_order"] = e.answer.value("status", Json(nullptr));
        r["timestamp"] = iso_now(clock);
        return core::json_safe(r);
    }

    // The warning of a sale under the tracked average price, or none. The
    // memory is the legacy single position; it failing to load only costs the
    // warning.
    std::optional<std::string> loss_warning(double order_price) {
        try {
            const Json memory = store::db::load_memory();
            const Json* position = memory.contains("position") ? &memory["position"] : nullptr;
            if (!position || !position->is_object()) return std::nullopt;
            const Json avg = position->value("avg_price", Json(0));
            const double a = num(avg);
            if (!(a > 0) || !(order_price < a)) return std::nullopt;
            const double loss = py_round((order_price - a) / a * 100, 2);
            const std::string avg_text = avg.is_number_integer()
                                             ? std::to_string(avg.get<long long>())
                                         : avg.is_number() ? core::py_repr(a)
                                                           : avg.get<std::string>();
            return "VENTE A PERTE: " + core::py_repr(loss) +
                   "% (prix=" + core::py_repr(order_price) + " < avg=" + avg_text + ")";
        } catch (const std::exception& e) {
            logger()->debug("Memoire illisible pour l'alerte de vente a perte: {}", e.what());
            return std::nullopt;
        }
    }

    Json sell(double percent, std::optional<double> limit_price, const std::string& symbol) {
        if (std::isnan(percent)) return error_record("Pourcentage invalide: nan");
        const int pct = static_cast<int>(std::clamp(std::trunc(percent), 1.0, 100.0));
        if (limit_price && !(std::isfinite(*limit_price) && *limit_price > 0))
            return error_record("Prix limite invalide: " + price_text(*limit_price));
        const std::string quote = quote_asset_of(symbol);
        const SymbolFilters f = client->filters(symbol);
        std::optional<Decimal> limit;
        if (limit_price) {
            limit = f.price_to_tick(*limit_price);
            if (!limit) return error_record("Prix limite invalide: " + price_text(*limit_price));
        }
        const double market_price = price(symbol);
        const std::string base = f.base_asset.empty() ? "XLM" : f.base_asset;

        Decimal quantity, order_price;
        Json answer;
        {
            std::lock_guard account(*order_lock);
            const double free = free_from_account(base);
            if (free < 1) return error_record("Aucun " + base + " disponible");
            const auto qty = f.floor_to_step(std::floor(free * pct / 100));
            if (!qty || qty->to_double() < 1 || qty->to_double() < f.min_qty.to_double())
                return error_record("Quantite trop faible");
            quantity = *qty;
            if (limit) {
                order_price = *limit;
            } else if (auto p = to_tick(f, market_price)) {
                order_price = *p;
            } else {
                return error_record("Prix invalide: " + price_text(market_price));
            }
            struct Invalidate {
                Impl* self;
                const std::string& symbol;
                ~Invalidate() { self->invalidate_after_order(symbol); }
            } invalidate{this, symbol};
            answer = client->new_limit_order(
                {symbol, "SELL", quantity, order_price, BinanceRest::new_client_order_id()});
        }

        const double p = order_price.to_double();
        const auto warning = loss_warning(p);
        const Json fees = fee_info(symbol);
        const double rate = num_field(fees, "fee_rate_pct");
        const double units = quantity.to_double();
        const double gross = units * p;
        const double fee = gross * rate / 100;

        Json r = Json::object();
        r["status"] = "success";
        r["action"] = "SELL";
        r["type"] = "LIMIT";
        r["symbol"] = symbol;
        r["quote_asset"] = quote;
        r["xlm_vendu"] = whole(units);
        r["pourcentage"] = pct;
        r["prix_limite"] = p;
        r["prix_marche"] = market_price;
        r["montant_eur_brut"] = py_round(gross, 2);
        r["montant_quote_brut"] = py_round(gross, 2);
        r["fee_eur"] = py_round(fee, 4);
        r["fee_quote"] = py_round(fee, 4);
        r["montant_eur_net"] = py_round(gross - fee, 2);
        r["montant_quote_net"] = py_round(gross - fee, 2);
        r["fee_pct"] = fees.value("fee_rate_pct", Json(rate));
        r["bnb_discount"] = fees.value("bnb_discount_active", false);
        r["order_id"] = answer.value("orderId", Json(nullptr));
        r["status_order"] = answer.value("status", Json(nullptr));
        r["timestamp"] = iso_now(clock);
        if (warning) r["warning"] = *warning;
        return core::json_safe(r);
    }

    // Base units the entry put in the account: executed minus the commission
    // taken in the base asset (no BNB to pay it). Exact from the fills of the
    // FULL answer or from the order's trades; otherwise estimated at the
    // taker rate, erring low so the bracket never asks for units not there.
    double received_base(const Json& order, const std::string& symbol, const std::string& base) {
        const double executed = num_field(order, "executedQty");
        if (!(executed > 0)) return 0;
        const auto base_fee = [&](const Json& fills) {
            double fee = 0;
            for (const auto& fill : fills)
                if (fill.is_object() && fill.value("commissionAsset", std::string()) == base)
                    fee += or_zero(num_field(fill, "commission"));
            return fee;
        };
        if (order.contains("fills") && order["fills"].is_array() && !order["fills"].empty())
            return executed - base_fee(order["fills"]);
        try {
            const Json trades = client->send_signed(
                "GET", "/api/v3/myTrades",
                {{"symbol", symbol}, {"orderId", order.value("orderId", Json(0)).dump()}});
            if (trades.is_array() && !trades.empty()) return executed - base_fee(trades);
        } catch (const std::exception& e) {
            logger()->debug("Trades de l'ordre {} illisibles: {}",
                            order.value("orderId", Json(0)).dump(), e.what());
        }
        const double taker = num_field(fee_info(symbol), "taker_rate_pct");
        return executed * (1 - (std::isfinite(taker) ? taker : 0.1) / 100);
    }

    struct BracketPrices {
        Decimal take_profit, stop, stop_limit;
    };

    std::optional<BracketPrices> bracket_prices(const SymbolFilters& f, double tp,
                                                double sl) const {
        auto t = to_tick(f, tp);
        auto s = to_tick(f, sl);
        auto sll = to_tick(f, sl * kStopLimitFactor);
        if (!t || !s || !sll) return std::nullopt;
        return BracketPrices{*t, *s, *sll};
    }

    Json place_bracket(const std::string& symbol, const Decimal& quantity, const BracketPrices& p,
                       const std::string& list_client_id) {
        struct Invalidate {
            Impl* self;
            const std::string& symbol;
            ~Invalidate() { self->invalidate_after_order(symbol); }
        } invalidate{this, symbol};
        return client->new_oco_sell(
            {symbol, quantity, p.take_profit, p.stop, p.stop_limit, list_client_id});
    }

    void record_pending(const Json& entry) {
        update_pending([&](Json& list) { list.push_back(entry); });
    }

    Json pending_entry(const std::string& symbol, const std::string& client_id,
                       const Json& order_id, double tp, double sl, const std::string& why) {
        Json p = Json::object();
        p["symbol"] = symbol;
        p["testnet"] = client->options().testnet;
        p["entry_client_order_id"] = client_id;
        p["entry_order_id"] = order_id;
        p["take_profit"] = tp;
        p["stop_loss"] = sl;
        p["created_at"] = iso_now(clock);
        p["attempts"] = 0;
        p["last_error"] = why;
        p["oco_client_id"] = nullptr;
        p["oco_outcome_unknown"] = false;
        return p;
    }

    Json buy_with_oco(double amount, std::optional<double> entry_price, std::optional<double> tp,
                      std::optional<double> sl, const std::string& symbol) {
        const bool bracket = tp.has_value() && sl.has_value();
        // Levels are checked before the entry: an entry whose bracket cannot
        // exist must not be placed.
        if (tp && !(std::isfinite(*tp) && *tp > 0))
            return error_record("Take-profit invalide: " + price_text(*tp));
        if (sl && !(std::isfinite(*sl) && *sl > 0))
            return error_record("Stop-loss invalide: " + price_text(*sl));
        std::optional<BracketPrices> prices;
        SymbolFilters f;
        if (bracket) {
            f = client->filters(symbol);
            prices = bracket_prices(f, *tp, *sl);
            if (!prices) return error_record("Niveaux TP/SL invalides pour " + symbol);
        }

        const std::string client_id = BinanceRest::new_client_order_id();
        Entry e;
        try {
            e = place_buy(amount, entry_price, symbol, client_id);
        } catch (const BinanceError& err) {
            // The entry may exist without anyone knowing: keep it for the
            // retry, which looks it up by its client id.
            if (bracket && err.kind() == BinanceError::Kind::Unknown) {
                try {
                    record_pending(pending_entry(symbol, client_id, nullptr, *tp, *sl, err.what()));
                } catch (const std::exception& store_err) {
                    logger()->error("Entree {} au sort inconnu NON enregistree pour reprise: {}",
                                    client_id, store_err.what());
                }
            }
            throw;
        }
        if (!e.refusal.is_null()) return e.refusal;
        const Json fees = fee_info(symbol);
        const double units = e.quantity.to_double();
        const double p = e.price.to_double();

        bool placed = false;
        Json list_id = nullptr;
        std::optional<std::string> failure;
        if (bracket) {
            const std::string status = e.answer.value("status", std::string());
            const std::string base = e.filters.base_asset.empty() ? "XLM" : e.filters.base_asset;
            if (status == "FILLED" ||
                (is_terminal(status) && num_field(e.answer, "executedQty") > 0)) {
                const double received = received_base(e.answer, symbol, base);
                const auto qty = e.filters.floor_to_step(received);
                if (!qty || qty->to_double() < e.filters.min_qty.to_double() ||
                    qty->to_double() <= 0) {
                    failure = "quantite recue trop faible pour un bracket (" +
                              core::plain_decimal(received) + " " + base + ")";
                } else {
                    try {
                        const Json oco = place_bracket(symbol, *qty, *prices,
                                                       BinanceRest::new_client_order_id());
                        placed = true;
                        list_id = oco.value("orderListId", Json(nullptr));
                    } catch (const std::exception& err) {
                        failure = err.what();
                    }
                }
            } else if (is_terminal(status)) {
                failure = "entree " + status + " sans execution: rien a proteger";
            } else {
                failure = "entree non executee (statut " + (status.empty() ? "?" : status) +
                          "): bracket a poser apres execution";
            }
        }
        const bool pending = bracket && !placed;
        const bool nothing_to_protect = pending &&
                                        is_terminal(e.answer.value("status", std::string())) &&
                                        !(num_field(e.answer, "executedQty") > 0);

        std::optional<std::string> warning;
        if (pending && !nothing_to_protect) {
            std::string note = "reprise automatique enregistree";
            try {
                record_pending(pending_entry(symbol, client_id,
                                             e.answer.value("orderId", Json(nullptr)), *tp, *sl,
                                             *failure));
            } catch (const std::exception& store_err) {
                note = "ATTENTION reprise NON enregistree (" + std::string(store_err.what()) +
                       "), poser le bracket a la main";
                logger()->error("Bracket en attente {} non enregistre: {}", client_id,
                                store_err.what());
            }
            warning = "ENTREE NON PROTEGEE: bracket TP/SL non place (" + *failure + "); " + note;
            logger()->warn("{} {}", symbol, *warning);
        }

        Json r = Json::object();
        r["status"] = "success";
        r["action"] = "BUY_OCO";
        r["type"] = "LIMIT+OCO";
        r["symbol"] = symbol;
        r["quote_asset"] = e.quote;
        r["xlm_achete"] = whole(units);
        r["prix_limite"] = p;
        r["prix_marche"] = e.market_price;
        r["montant_quote"] = py_round(units * p, 2);
        r["montant_eur"] = py_round(units * p, 2);
        r["fee_pct"] = fees.value("fee_rate_pct", Json(nullptr));
        r["entry_order_id"] = e.answer.value("orderId", Json(nullptr));
        r["entry_status"] = e.answer.value("status", Json(nullptr));
        r["take_profit"] = prices ? Json(prices->take_profit.to_double())
                           : tp   ? Json(py_round(*tp, 5))
                                  : Json(nullptr);
        r["stop_loss"] = prices ? Json(prices->stop.to_double())
                         : sl   ? Json(py_round(*sl, 5))
                                : Json(nullptr);
        r["oco_placed"] = placed;
        r["oco_pending"] = pending && !nothing_to_protect;
        r["oco_error"] = failure ? Json(*failure) : Json(nullptr);
        r["oco_order_list_id"] = list_id;
        r["timestamp"] = iso_now(clock);
        if (warning) r["warning"] = *warning;
        return core::json_safe(r);
    }

    Json oco_sell(double quantity, double tp, double sl, const std::string& symbol) {
        try {
            if (!std::isfinite(quantity) || std::trunc(quantity) < 1)
                return error_record("Quantite trop faible");
            const SymbolFilters f = client->filters(symbol);
            const auto qty = f.floor_to_step(std::trunc(quantity));
            if (!qty || qty->to_double() < 1 || qty->to_double() < f.min_qty.to_double())
                return error_record("Quantite trop faible");
            if (!(std::isfinite(tp) && tp > 0))
                return error_record("Take-profit invalide: " + price_text(tp));
            if (!(std::isfinite(sl) && sl > 0))
                return error_record("Stop-loss invalide: " + price_text(sl));
            const auto prices = bracket_prices(f, tp, sl);
            if (!prices) return error_record("Niveaux TP/SL invalides pour " + symbol);
            Json oco;
            {
                std::lock_guard account(*order_lock);
                oco = place_bracket(symbol, *qty, *prices, BinanceRest::new_client_order_id());
            }
            Json r = Json::object();
            r["status"] = "success";
            r["symbol"] = symbol;
            r["quantity"] = whole(qty->to_double());
            r["take_profit"] = prices->take_profit.to_double();
            r["stop_loss"] = prices->stop.to_double();
            r["order_list_id"] = oco.value("orderListId", Json(nullptr));
            r["timestamp"] = iso_now(clock);
            return r;
        } catch (const std::exception& e) {
            return error_record(e.what());
        }
    }

    // ---- pending brackets

    // The outcome of one pending entry: keep it (changed) or drop it.
    enum class Verdict { Keep, Placed, Removed };

    Verdict work_off(Json& p, Json& errors) {
        const std::string symbol = p.value("symbol", std::string());
        const std::string entry_id = p.value("entry_client_order_id", std::string());
        const auto fail = [&](const std::string& why) {
            p["attempts"] = p.value("attempts", 0) + 1;
            p["last_error"] = why;
            errors.push_back(symbol + " " + entry_id + ": " + why);
            return Verdict::Keep;
        };
        try {
            // A bracket whose answer was lost may exist: look before placing
            // another one.
            if (p.value("oco_outcome_unknown", false) && p["oco_client_id"].is_string()) {
                try {
                    client->query_order_list(p["oco_client_id"].get<std::string>());
                    return Verdict::Placed;
                } catch (const BinanceError& err) {
                    if (err.kind() != BinanceError::Kind::Rejected || err.code() != -2013)
                        return fail(err.what());
                    p["oco_outcome_unknown"] = false;
                }
            }
            Json order;
            try {
                order = client->query_order(symbol, entry_id);
            } catch (const BinanceError& err) {
                if (err.kind() == BinanceError::Kind::Rejected && err.code() == -2013) {
                    logger()->info("Entree {} {} inexistante: rien a proteger", symbol, entry_id);
                    return Verdict::Removed;
                }
                return fail(err.what());
            }
            const std::string status = order.value("status", std::string());
            const double executed = num_field(order, "executedQty");
            if (status != "FILLED" && !is_terminal(status)) {
                p["last_error"] = "entree " + status;
                return Verdict::Keep;
            }
            if (!(executed > 0)) return Verdict::Removed;

            const SymbolFilters f = client->filters(symbol);
            const std::string base = f.base_asset.empty() ? "XLM" : f.base_asset;
            const auto qty = f.floor_to_step(received_base(order, symbol, base));
            const auto prices =
                bracket_prices(f, num_field(p, "take_profit"), num_field(p, "stop_loss"));
            if (!prices) {
                logger()->error("Bracket {} {}: niveaux invalides, entree laissee sans protection",
                                symbol, entry_id);
                return fail("niveaux TP/SL invalides");
            }
            if (!qty || qty->to_double() <= 0 || qty->to_double() < f.min_qty.to_double()) {
                logger()->warn("Bracket {} {}: quantite recue trop faible, abandon", symbol,
                               entry_id);
                return Verdict::Removed;
            }
            const std::string list_id = BinanceRest::new_client_order_id();
            p["oco_client_id"] = list_id;
            try {
                place_bracket(symbol, *qty, *prices, list_id);
                return Verdict::Placed;
            } catch (const BinanceError& err) {
                if (err.kind() == BinanceError::Kind::Unknown) p["oco_outcome_unknown"] = true;
                return fail(err.what());
            }
        } catch (const std::exception& e) {
            return fail(e.what());
        }
    }

    Json retry_pending() {
        // One pass at a time: two passes could both find the same entry
        // filled and both bracket it.
        static std::mutex pass_mutex;
        std::lock_guard pass(pass_mutex);
        const bool testnet = client->options().testnet;
        Json mine = Json::array();
        for (const auto& p : pending_brackets())
            if (p.is_object() && p.value("testnet", false) == testnet) mine.push_back(p);

        Json errors = Json::array();
        Json placed = Json::array();
        std::vector<std::string> done;  // entry ids to drop
        std::map<std::string, Json> changed;
        for (auto& p : mine) {
            const std::string id = p.value("entry_client_order_id", std::string());
            switch (work_off(p, errors)) {
                case Verdict::Placed:
                    placed.push_back(p.value("symbol", std::string()) + " " + id);
                    done.push_back(id);
                    break;
                case Verdict::Removed:
                    done.push_back(id);
                    break;
                case Verdict::Keep:
                    changed[id] = p;
                    break;
            }
        }
        // Rewritten from a fresh read so that entries added meanwhile stay.
        Json left = update_pending([&](Json& list) {
            Json kept = Json::array();
            for (auto& p : list) {
                const std::string id =
                    p.is_object() ? p.value("entry_client_order_id", std::string()) : std::string();
                if (std::find(done.begin(), done.end(), id) != done.end()) continue;
                auto it = changed.find(id);
                kept.push_back(it != changed.end() ? it->second : p);
            }
            list = std::move(kept);
        });
        std::size_t pending_here = 0;
        for (const auto& p : left)
            if (p.is_object() && p.value("testnet", false) == testnet) ++pending_here;

        Json r = Json::object();
        r["checked"] = mine.size();
        r["placed"] = std::move(placed);
        r["removed"] = done.size() - r["placed"].size();
        r["pending"] = pending_here;
        r["errors"] = std::move(errors);
        return r;
    }
};

BinanceToolkit::BinanceToolkit(std::shared_ptr<market::BinanceRest> client,
                               ToolkitOptions options) {
    if (!client) throw std::invalid_argument("BinanceToolkit needs a client");
    impl_ = std::make_shared<Impl>(std::move(client), std::move(options));
}

BinanceToolkit::~BinanceToolkit() = default;

std::shared_ptr<market::BinanceRest> BinanceToolkit::client() const {
    return impl_->client;
}
const ToolkitOptions& BinanceToolkit::options() const {
    return impl_->options;
}

Json BinanceToolkit::get_ticker_cached(std::string_view symbol) {
    return impl_->ticker(impl_->sym(symbol));
}
Json BinanceToolkit::get_klines_cached(std::string_view symbol, std::string_view interval,
                                       int limit) {
    return impl_->klines(impl_->sym(symbol), interval, limit);
}
Json BinanceToolkit::get_ticker_24h_cached(std::string_view symbol) {
    return impl_->ticker_24h(impl_->sym(symbol));
}
BalanceSnapshot BinanceToolkit::get_balances_cached() {
    return impl_->balances_cached();
}

double BinanceToolkit::get_balance_cached(std::string_view asset) {
    const auto snap = impl_->balances_cached();
    if (snap.stale)
        throw std::runtime_error("Soldes indisponibles (" + snap.error +
                                 "); derniere lecture il y a " + core::fixed(snap.age_s, 0) + "s");
    return snap.get(asset);
}

Json BinanceToolkit::get_market_data(std::string_view symbol) {
    return impl_->market_data(impl_->sym(symbol));
}
Json BinanceToolkit::get_advanced_data(std::string_view symbol) {
    return impl_->advanced_data(impl_->sym(symbol));
}
Json BinanceToolkit::get_candles(std::string_view interval, int limit, std::string_view symbol) {
    return impl_->candles(interval, limit, impl_->sym(symbol));
}
Json BinanceToolkit::get_sentiment(std::string_view symbol) {
    return impl_->sentiment(impl_->sym(symbol));
}
Json BinanceToolkit::get_portfolio(std::string_view symbol) {
    return impl_->portfolio(impl_->sym(symbol));
}
Json BinanceToolkit::get_fee_info(std::string_view symbol) {
    return impl_->fee_info(impl_->sym(symbol));
}
Json BinanceToolkit::buy_xlm(double amount, std::optional<double> limit_price,
                             std::string_view symbol) {
    return impl_->buy(amount, limit_price, impl_->sym(symbol));
}
Json BinanceToolkit::sell_xlm(double percent, std::optional<double> limit_price,
                              std::string_view symbol) {
    return impl_->sell(percent, limit_price, impl_->sym(symbol));
}
Json BinanceToolkit::buy_xlm_with_oco(double amount, std::optional<double> entry_price,
                                      std::optional<double> take_profit,
                                      std::optional<double> stop_loss, std::string_view symbol) {
    return impl_->buy_with_oco(amount, entry_price, take_profit, stop_loss, impl_->sym(symbol));
}
Json BinanceToolkit::place_oco_sell(double quantity, double take_profit, double stop_loss,
                                    std::string_view symbol) {
    return impl_->oco_sell(quantity, take_profit, stop_loss, impl_->sym(symbol));
}
Json BinanceToolkit::retry_pending_brackets() {
    return impl_->retry_pending();
}

void BinanceToolkit::forget_local_copies() {
    std::lock_guard lock(impl_->copies_mutex);
    impl_->prices.clear();
    impl_->balances.reset();
}

// ================================================= the default toolkit

namespace {

std::mutex& default_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<BinanceToolkit>& default_slot() {
    static std::shared_ptr<BinanceToolkit> toolkit;
    return toolkit;
}
std::optional<bool>& testnet_flag() {
    static std::optional<bool> flag;
    return flag;
}

bool testnet_from_environment() {
    return lower(core::env_or("BINANCE_TESTNET", "false")) == "true";
}

}  // namespace

std::shared_ptr<BinanceToolkit> make_toolkit(bool testnet) {
    auto client =
        std::make_shared<BinanceRest>(market::binance_options_from_environment(testnet));
    ToolkitOptions options;
    options.use_live_state = !testnet;
    options.cache_prefix = testnet ? "testnet:" : "";
    return std::make_shared<BinanceToolkit>(std::move(client), std::move(options));
}

std::shared_ptr<BinanceToolkit> default_toolkit() {
    std::lock_guard lock(default_mutex());
    auto& slot = default_slot();
    if (!slot) {
        auto& flag = testnet_flag();
        if (!flag) flag = testnet_from_environment();
        slot = make_toolkit(*flag);
    }
    return slot;
}

void install_default_toolkit(std::shared_ptr<BinanceToolkit> toolkit) {
    std::lock_guard lock(default_mutex());
    if (toolkit) testnet_flag() = toolkit->client()->options().testnet;
    default_slot() = std::move(toolkit);
}

std::shared_ptr<market::BinanceRest> get_client() {
    return default_toolkit()->client();
}

void set_testnet(bool testnet) {
    std::lock_guard lock(default_mutex());
    auto& flag = testnet_flag();
    if (!flag) flag = testnet_from_environment();
    if (*flag == testnet) return;
    flag = testnet;
    default_slot().reset();
}

bool is_testnet() {
    std::lock_guard lock(default_mutex());
    auto& flag = testnet_flag();
    if (!flag) flag = testnet_from_environment();
    return *flag;
}

Json get_market_data(std::string_view symbol) {
    return default_toolkit()->get_market_data(symbol);
}
Json get_advanced_data(std::string_view symbol) {
    return default_toolkit()->get_advanced_data(symbol);
}
Json get_candles(std::string_view interval, int limit, std::string_view symbol) {
    return default_toolkit()->get_candles(interval, limit, symbol);
}
Json get_sentiment(std::string_view symbol) {
    return default_toolkit()->get_sentiment(symbol);
}
Json get_portfolio(std::string_view symbol) {
    return default_toolkit()->get_portfolio(symbol);
}
Json get_fee_info(std::string_view symbol) {
    return default_toolkit()->get_fee_info(symbol);
}
Json buy_xlm(double amount, std::optional<double> limit_price, std::string_view symbol) {
    return default_toolkit()->buy_xlm(amount, limit_price, symbol);
}
Json sell_xlm(double percent, std::optional<double> limit_price, std::string_view symbol) {
    return default_toolkit()->sell_xlm(percent, limit_price, symbol);
}
Json buy_xlm_with_oco(double amount, std::optional<double> entry_price,
                      std::optional<double> take_profit, std::optional<double> stop_loss,
                      std::string_view symbol) {
    return default_toolkit()->buy_xlm_with_oco(amount, entry_price, take_profit, stop_loss, symbol);
}
Json place_oco_sell(double quantity, double take_profit, double stop_loss,
                    std::string_view symbol) {
    return default_toolkit()->place_oco_sell(quantity, take_profit, stop_loss, symbol);
}
Json get_ticker_cached(std::string_view symbol) {
    return default_toolkit()->get_ticker_cached(symbol);
}
Json get_klines_cached(std::string_view symbol, std::string_view interval, int limit) {
    return default_toolkit()->get_klines_cached(symbol, interval, limit);
}
BalanceSnapshot get_balances_cached() {
    return default_toolkit()->get_balances_cached();
}
double get_balance_cached(std::string_view asset) {
    return default_toolkit()->get_balance_cached(asset);
}
Json retry_pending_brackets() {
    return default_toolkit()->retry_pending_brackets();
}

// ========================================================== command line

int binance_tools_cli(const std::vector<std::string>& args, std::ostream& out) {
    if (args.empty()) {
        out << "Usage: orvane-binance-tools <get_market_data|get_advanced_data|get_sentiment|"
               "get_portfolio|get_candles [interval] [limit]|buy_xlm <montant>|"
               "sell_xlm <pourcentage>|get_fees>\n";
        return 1;
    }
    const std::string& command = args[0];
    const auto number = [&](std::size_t i) {
        if (args.size() <= i) throw std::invalid_argument("argument manquant pour " + command);
        auto v = core::parse_number(args[i]);
        if (!v) throw std::invalid_argument("nombre invalide: " + args[i]);
        return *v;
    };
    Json result;
    try {
        if (command == "get_market_data") {
            result = get_market_data();
        } else if (command == "get_advanced_data") {
            result = get_advanced_data();
        } else if (command == "get_sentiment") {
            result = get_sentiment();
        } else if (command == "get_portfolio") {
            result = get_portfolio();
        } else if (command == "get_candles") {
            const std::string interval = args.size() > 1 ? args[1] : "1h";
            const int limit = args.size() > 2 ? static_cast<int>(number(2)) : 10;
            result = get_candles(interval, limit);
        } else if (command == "buy_xlm") {
            result = buy_xlm(number(1));
        } else if (command == "sell_xlm") {
            result = sell_xlm(number(1));
        } else if (command == "get_fees") {
            result = get_fee_info();
        } else {
            result = error_record("Commande inconnue: " + command);
        }
    } catch (const std::exception& e) {
        result = error_record(e.what());
    }
    out << core::dumps_py(result, 2) << "\n";
    return 0;
}

}  // namespace orvane::market::binance_tools
