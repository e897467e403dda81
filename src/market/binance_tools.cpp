/*
 * Serves Binance prices, candles, 24-hour statistics and balances through layered copies, keeps
 * one process-wide default toolkit, and runs the command line. Each public toolkit method
 * normalises its symbol through Impl::sym and delegates to Impl. Impl stores price and balance
 * copies under copies_mutex, holding that lock only to read or store and never across a REST call,
 * so two threads may both refresh. The default toolkit and its testnet flag live in function-local
 * statics guarded by default_mutex; the flag is read from the environment on first need. The free
 * functions and the command line resolve the default toolkit anew on each call.
 */
#include "market/binance_tools.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include "cache/cache.hpp"
#include "core/settings.hpp"
#include "market/binance_orders.hpp"
#include "market/binance_records.hpp"
#include "market/binance_tools_impl.hpp"
#include "universe/strategy.hpp"

namespace orvane::market::binance_tools {

// =============================================================== helpers

std::string quote_asset_of(std::string_view symbol) {
    // The symbol is upper-cased first: "xlmusdt" gives "USDT", while "XLM" alone (size 3) or
    // "BTCEUR" gives "EUR".
    const std::string s = upper(symbol);
    if (s.size() > 3 && s.compare(0, 3, "XLM") == 0) return s.substr(3);
    return "EUR";
}

std::string default_symbol() {
    // A throwing lookup and an empty symbol both end at the "XLMEUR" fallback.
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
    // Any other interval, "1d" for instance, keeps its entry 30 s.
    return 30;
}

Json live_candle_to_row(const Json& candle) {
    // Prices and volume become plain-decimal texts; an unreadable open_time (NaN) becomes 0 rather
    // than an undefined cast.
    const auto text = [&](const char* key) { return core::plain_decimal(num_field(candle, key)); };
    const double open_ms = num_field(candle, "open_time");
    const auto open_time = static_cast<long long>(std::isfinite(open_ms) ? open_ms : 0);
    // Positions matter: column() reads rows by index, so open time stays at 0, close at 4 and
    // close time at 6.
    return Json::array({open_time, text("open"), text("high"), text("low"), text("close"),
                        text("volume"), open_time, "0", 0, "0", "0", "0"});
}

double BalanceSnapshot::get(std::string_view asset) const {
    // Lookup is upper-cased, so "xlm" finds "XLM"; an asset missing from the free map reads 0.0.
    auto it = free.find(upper(asset));
    return it == free.end() ? 0.0 : it->second;
}

double BalanceSnapshot::total(std::string_view asset) const {
    auto it = locked.find(upper(asset));
    // Free plus locked: 10 free and 5 locked gives 15; an asset listed only as locked gives its
    // locked amount.
    return get(asset) + (it == locked.end() ? 0.0 : it->second);
}

Json BalanceSnapshot::to_json() const {
    Json balances = Json::object();
    // Only free balances are exported; the locked map never reaches the JSON.
    for (const auto& [asset, amount] : free)
        balances[asset] = amount;
    Json j = Json::object();
    j["balances"] = std::move(balances);
    j["age_s"] = py_round(age_s, 1);
    j["stale"] = stale;
    if (stale) j["error"] = error;
    return j;
}

// ================================================================ toolkit

// One order lock per account (network address + API key), shared by every
// toolkit that trades it, so that replacing the default toolkit never gives
// one account two locks.
std::shared_ptr<std::mutex> account_lock(const market::BinanceRestOptions& o) {
    // The registry holds weak pointers, so a mutex lives only while some toolkit owns it; once all
    // release it, the next call creates a fresh one in the same slot.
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

std::string BinanceToolkit::Impl::sym(std::string_view symbol) const {
    return symbol.empty() ? default_symbol() : upper(symbol);
}

std::string BinanceToolkit::Impl::key(std::string_view family, const std::string& symbol) const {
    // Example: prefix "testnet:", family "tick", symbol "XLMEUR" gives "testnet:tick:xlmeur".
    return options.cache_prefix + std::string(family) + ":" + lower(symbol);
}

double BinanceToolkit::Impl::age_s(SteadyPoint at) const {
    return std::chrono::duration<double>(clock.steady_now() - at).count();
}

std::shared_ptr<market::MarketState> BinanceToolkit::Impl::live_state(
    const std::string& symbol) const {
    // Null makes every caller fall through to the copy, Redis and REST.
    if (!options.use_live_state) return nullptr;
    return market::find_state(symbol, "binance");
}

void BinanceToolkit::Impl::invalidate_after_order(const std::string& symbol) {
    {
        std::lock_guard lock(copies_mutex);
        // Dropping the copy makes the next balances_cached read the account; the Redis portfolio
        // record is deleted outside the lock.
        balances.reset();
    }
    cache::cache_delete(key("portfolio", symbol));
}

Json BinanceToolkit::Impl::ticker(const std::string& symbol) {
    // The live tick is used only when the state is safe to trade and its price is numeric; such
    // answers are not stored in any copy.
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
        // The copy counts as fresh while younger than price_copy_age (10 s by default).
        if (it != prices.end() && clock.steady_now() - it->second.at < options.price_copy_age)
            return it->second.ticker;
    }
    Json cached = cache::cache_get(key("tick", symbol));
    if (cached.is_object() && cached.contains("price")) {
        std::lock_guard lock(copies_mutex);
        // A Redis hit is stamped now, so the copy's age counts from this read, not from the
        // original REST fetch.
        prices[symbol] = {cached, clock.steady_now()};
        return cached;
    }
    // The REST call runs without copies_mutex; concurrent misses may each call it and the last
    // store wins.
    Json fresh = client->ticker_price(symbol);
    {
        std::lock_guard lock(copies_mutex);
        prices[symbol] = {fresh, clock.steady_now()};
    }
    cache::cache_set(key("tick", symbol), fresh, 5);
    return fresh;
}

double BinanceToolkit::Impl::price(const std::string& symbol) {
    // NaN when the ticker has no readable price.
    return num_field(ticker(symbol), "price");
}

Json BinanceToolkit::Impl::klines(const std::string& symbol, std::string_view interval, int limit) {
    // 0 becomes 1 and 5000 becomes 1000 before either source is asked.
    limit = std::clamp(limit, 1, 1000);
    if (market::is_timeframe(interval)) {
        if (auto state = live_state(symbol); state && state->is_live()) {
            const Json candles = state->get_klines(interval, static_cast<std::size_t>(limit));
            // A live history shorter than `limit` is skipped in favour of Redis or REST, so the
            // caller never gets fewer rows than asked from this path.
            if (candles.is_array() && candles.size() >= static_cast<std::size_t>(limit)) {
                Json rows = Json::array();
                for (const auto& c : candles)
                    rows.push_back(live_candle_to_row(c));
                return rows;
            }
        }
    }
    // Interval and limit are in the key, so 60 and 100 one-hour candles are separate entries, e.g.
    // "klines:1h:60:xlmeur".
    const std::string k = options.cache_prefix + "klines:" + std::string(interval) + ":" +
                          std::to_string(limit) + ":" + lower(symbol);
    Json cached = cache::cache_get(k);
    // Any cached array is returned as is, without a length check.
    if (cached.is_array()) return cached;
    Json rows = client->klines(symbol, std::string(interval), limit);
    cache::cache_set(k, rows, klines_lifetime_s(interval));
    return rows;
}

Json BinanceToolkit::Impl::ticker_24h(const std::string& symbol) {
    // No process copy here: Redis first, then REST, kept 30 s.
    Json cached = cache::cache_get(key("ticker24h", symbol));
    if (cached.is_object()) return cached;
    Json fresh = client->ticker_24h(symbol);
    cache::cache_set(key("ticker24h", symbol), fresh, 30);
    return fresh;
}

std::map<std::string, double> BinanceToolkit::Impl::positive_free(const Json& account,
                                                                   const char* field) {
    std::map<std::string, double> out;
    if (!account.is_object() || !account.contains("balances")) return out;
    // An amount that is zero, negative or unreadable (NaN > 0 is false) or lacks a text asset is
    // skipped; a repeated asset keeps its last amount.
    for (const auto& b : account["balances"]) {
        const double amount = num_field(b, field);
        if (amount > 0 && b.contains("asset") && b["asset"].is_string())
            out[b["asset"].get<std::string>()] = amount;
    }
    return out;
}

BalanceSnapshot BinanceToolkit::Impl::balances_cached() {
    {
        std::lock_guard lock(copies_mutex);
        // A fresh copy comes back with its age and the locked map read with it.
        if (balances && clock.steady_now() - balances_at < options.balance_copy_age)
            return {*balances, age_s(balances_at), false, {}, balances_locked};
    }
    try {
        // Both maps come from one account read, so free and locked stay consistent.
        const Json account = client->account();
        auto fresh = positive_free(account);
        auto locked = positive_free(account, "locked");
        std::lock_guard lock(copies_mutex);
        balances = fresh;
        balances_locked = locked;
        balances_at = clock.steady_now();
        return {std::move(fresh), 0.0, false, {}, std::move(locked)};
    } catch (const std::exception& e) {
        std::lock_guard lock(copies_mutex);
        // With no earlier map the failure is rethrown, never turned into an empty map.
        if (!balances) throw;
        const double age = age_s(balances_at);
        logger()->warn("Lecture des soldes en echec ({}); derniers soldes connus, vieux de {:.0f}s",
                       e.what(), age);
        // The last map comes back marked stale, with its age and the error text.
        return {*balances, age, true, e.what(), balances_locked};
    }
}

// Read straight from the account: the free balance an order may spend.
double BinanceToolkit::Impl::free_from_account(const std::string& asset) {
    // Bypasses the copy; the asset must match the exchange's spelling, as nothing here upper-cases
    // it.
    auto map = positive_free(client->account());
    auto it = map.find(asset);
    return it == map.end() ? 0.0 : it->second;
}

BinanceToolkit::BinanceToolkit(std::shared_ptr<market::BinanceRest> client,
                               ToolkitOptions options) {
    // Checked before Impl is built, because the Impl constructor reads client->options() for the
    // account lock.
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
    // A stale snapshot throws instead of returning an old amount; the message gives its age
    // rounded to whole seconds.
    const auto snap = impl_->balances_cached();
    if (snap.stale)
        throw std::runtime_error("Soldes indisponibles (" + snap.error +
                                 "); derniere lecture il y a " + core::fixed(snap.age_s, 0) + "s");
    return snap.get(asset);
}

void BinanceToolkit::forget_local_copies() {
    // Only the process copies go; balances_locked and the Redis entries stay.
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
    // Only "true", in any case, selects the test network; "1" or "yes" read as false.
    return lower(core::env_or("BINANCE_TESTNET", "false")) == "true";
}

}  // namespace

std::shared_ptr<BinanceToolkit> make_toolkit(bool testnet) {
    auto client = std::make_shared<BinanceRest>(market::binance_options_from_environment(testnet));
    ToolkitOptions options;
    // Test network: no live streams, and a "testnet:" prefix keeps its Redis keys apart.
    options.use_live_state = !testnet;
    options.cache_prefix = testnet ? "testnet:" : "";
    return std::make_shared<BinanceToolkit>(std::move(client), std::move(options));
}

std::shared_ptr<BinanceToolkit> default_toolkit() {
    std::lock_guard lock(default_mutex());
    auto& slot = default_slot();
    // Built lazily under default_mutex, so concurrent first calls get one toolkit.
    if (!slot) {
        auto& flag = testnet_flag();
        if (!flag) flag = testnet_from_environment();
        slot = make_toolkit(*flag);
    }
    return slot;
}

void install_default_toolkit(std::shared_ptr<BinanceToolkit> toolkit) {
    std::lock_guard lock(default_mutex());
    // The flag follows the installed client's network; installing null empties the slot but keeps
    // the flag, so the next default_toolkit() rebuilds for that network.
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
    // Unchanged network: the current toolkit stays.
    if (*flag == testnet) return;
    flag = testnet;
    // Holders of the old shared pointer keep using the old toolkit until they release it.
    default_slot().reset();
}

bool is_testnet() {
    std::lock_guard lock(default_mutex());
    auto& flag = testnet_flag();
    if (!flag) flag = testnet_from_environment();
    return *flag;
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

// ========================================================== command line

int binance_tools_cli(const std::vector<std::string>& args, std::ostream& out) {
    // No command prints the usage line and returns 1.
    if (args.empty()) {
        out << "Usage: orvane-binance-tools <get_market_data|get_advanced_data|get_sentiment|"
               "get_portfolio|get_candles [interval] [limit]|buy_xlm <montant>|"
               "sell_xlm <pourcentage>|get_fees>\n";
        return 1;
    }
    const std::string& command = args[0];
    // A missing or unparseable argument throws; the catch below turns it into an error record.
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
            // The parsed number is truncated toward zero: "12.7" asks for 12 candles.
            const int limit = args.size() > 2 ? static_cast<int>(number(2)) : 10;
            result = get_candles(interval, limit);
        } else if (command == "buy_xlm") {
            result = buy_xlm(number(1));
        } else if (command == "sell_xlm") {
            result = sell_xlm(number(1));
        } else if (command == "get_fees") {
            result = get_fee_info();
        } else {
            // An unknown command still exits with status 0, the error being in the printed record.
            result = error_record("Commande inconnue: " + command);
        }
    } catch (const std::exception& e) {
        // Every exception, exchange failures included, is printed as {"error": text} with status
        // 0.
        result = error_record(e.what());
    }
    out << core::dumps_py(result, 2) << "\n";
    return 0;
}

}  // namespace orvane::market::binance_tools
