/*
 * Maps exchange names and trading modes to shared adapters, cached in one process-wide registry,
 * and bridges them to the agent's MarketAccess interface. get_adapter normalises the name, checks
 * it against the known list and calls obtain. obtain reuses a cached adapter or builds one from
 * the exchange's factory; paper adapters wrap the live adapter of the same exchange.
 * set_exchange_factory swaps factories and reset_registry restores the built-in state. Trade
 * modes, "exchange:symbol" market keys and the snapshot reads, with their Binance toolkit
 * fallbacks, are parsed and built here too.
 */
#include "exchanges/base.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "market/binance_tools.hpp"
#include "market/binance_orders.hpp"
#include "market/binance_records.hpp"
#include "core/settings.hpp"
#include "exchanges/binance_adapter.hpp"
#include "exchanges/paper_adapter.hpp"
#include "universe/strategy.hpp"

namespace orvane::exchanges {

namespace {

// Trims ASCII whitespace at both ends and lowercases, so " Binance\n" gives "binance".
// All-whitespace input gives "".
std::string lower_trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    std::string out(text.substr(first, last - first + 1));
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Only these names pass get_adapter and set_exchange_factory. Their order is the default order of
// list_markets.
const std::vector<std::string>& known_exchanges() {
    static const std::vector<std::string> names = {"binance", "coinbase"};
    return names;
}

bool is_known(const std::string& exchange) {
    const auto& names = known_exchanges();
    return std::find(names.begin(), names.end(), exchange) != names.end();
}

// The Binance factory builds either the testnet or the live adapter and declares a test network.
// Coinbase has no builder and no test network, so every mode of it throws in obtain.
std::map<std::string, ExchangeFactory> builtin_factories() {
    std::map<std::string, ExchangeFactory> f;
    f["binance"] = ExchangeFactory{[](bool testnet) -> std::shared_ptr<ExchangeAdapter> {
                                       if (testnet) return BinanceAdapter::make_testnet();
                                       return std::make_shared<BinanceAdapter>();
                                   },
                                   true};
    // Coinbase answers an error until its adapter is plugged in.
    f["coinbase"] = ExchangeFactory{nullptr, false};
    return f;
}

// One mutex guards both maps. Factories are keyed by exchange name, and adapters by registry_key,
// so each name and mode pair gets its own entry.
struct Registry {
    std::mutex mutex;
    std::map<std::string, ExchangeFactory> factories = builtin_factories();
    std::map<std::string, std::shared_ptr<ExchangeAdapter>> adapters;
};

// A function-local static, built on first use; C++ makes its initialisation thread-safe.
Registry& registry() {
    static Registry r;
    return r;
}

// The registered adapter, or a new one. Building one may ask the network
// (the test network is probed), so it happens outside the registry lock:
// a slow network must not hold every other exchange's lookup. When two
// threads build the same adapter at once, the first one stored is handed to
// both.
std::shared_ptr<ExchangeAdapter> obtain(Registry& r, const std::string& exchange, TradeMode mode) {
    // For example, Binance in paper mode is cached under "binance:paper".
    const std::string key = registry_key(exchange, mode);
    ExchangeFactory factory;
    {
        std::lock_guard lock(r.mutex);
        if (auto it = r.adapters.find(key); it != r.adapters.end()) return it->second;
        // The factory is copied under the lock and used after it is released, so a concurrent
        // set_exchange_factory cannot change it midway.
        factory = r.factories[exchange];
    }
    // This check runs before the missing-builder check, so Coinbase in testnet mode reports the
    // missing test network rather than the missing adapter.
    if (mode == TradeMode::Testnet && !factory.has_testnet) {
        throw AdapterError("Pas de réseau de test pour l'exchange '" + exchange +
                           "' (mode testnet refusé)");
    }
    if (!factory.make) {
        throw AdapterError("Exchange '" + exchange + "' non disponible (adaptateur absent)");
    }
    std::shared_ptr<ExchangeAdapter> adapter;
    // The recursive call obtains and caches the live adapter under the plain name, such as
    // "binance". Paper and live therefore share one market-data source, and paper still needs a
    // factory with a builder.
    if (mode == TradeMode::Paper) {
        // Real market reads through the exchange's own live adapter.
        adapter = std::make_shared<PaperAdapter>(obtain(r, exchange, TradeMode::Live));
    } else {
        adapter = factory.make(mode == TradeMode::Testnet);
        if (!adapter) {
            throw AdapterError("Exchange '" + exchange + "' non disponible (adaptateur absent)");
        }
    }
    std::lock_guard lock(r.mutex);
    // emplace never overwrites. If another thread stored this key first, its adapter is returned
    // and the one built here is dropped.
    return r.adapters.emplace(key, adapter).first->second;
}

// ------------------------------------------------------------ tool bridge

class AdapterAccess final : public MarketAccess {
  public:
    explicit AdapterAccess(std::shared_ptr<ExchangeAdapter> adapter)
        : adapter_(std::move(adapter)) {}

    // An absent symbol is passed on as an empty string_view.
    static std::string_view sym(const std::optional<std::string>& s) {
        return s ? std::string_view(*s) : std::string_view{};
    }
    Json get_portfolio(const std::optional<std::string>& s) override {
        return adapter_->get_portfolio(sym(s));
    }
    Json get_market_data(const std::optional<std::string>& s) override {
        return adapter_->get_market_data(sym(s));
    }
    Json get_advanced_data(const std::optional<std::string>& s) override {
        return adapter_->get_advanced_data(sym(s));
    }
    Json get_sentiment(const std::optional<std::string>& s) override {
        return adapter_->get_sentiment(sym(s));
    }
    Json get_fee_info(const std::optional<std::string>& s) override {
        return adapter_->get_fee_info(sym(s));
    }
    Json get_candles(const std::string& interval, int limit,
                     const std::optional<std::string>& s) override {
        return adapter_->get_candles(interval, limit, sym(s));
    }
    Json buy(double amount, std::optional<double> limit_price,
             const std::optional<std::string>& s) override {
        return adapter_->buy(amount, limit_price, sym(s));
    }
    Json sell(double percentage, std::optional<double> limit_price,
              const std::optional<std::string>& s) override {
        return adapter_->sell(percentage, limit_price, sym(s));
    }
    Json buy_with_oco(double amount, std::optional<double> entry_price, double take_profit,
                      double stop_loss, const std::optional<std::string>& s) override {
        return adapter_->buy_with_oco(amount, entry_price, take_profit, stop_loss, sym(s));
    }

  private:
    std::shared_ptr<ExchangeAdapter> adapter_;
};

// The same MarketAccess calls, routed to the binance_tools functions instead of an adapter; buy,
// sell and buy_with_oco map to the *_xlm variants.
class ToolkitAccess final : public MarketAccess {
  public:
    static std::string_view sym(const std::optional<std::string>& s) {
        return s ? std::string_view(*s) : std::string_view{};
    }
    Json get_portfolio(const std::optional<std::string>& s) override {
        return market::binance_tools::get_portfolio(sym(s));
    }
    Json get_market_data(const std::optional<std::string>& s) override {
        return market::binance_tools::get_market_data(sym(s));
    }
    Json get_advanced_data(const std::optional<std::string>& s) override {
        return market::binance_tools::get_advanced_data(sym(s));
    }
    Json get_sentiment(const std::optional<std::string>& s) override {
        return market::binance_tools::get_sentiment(sym(s));
    }
    Json get_fee_info(const std::optional<std::string>& s) override {
        return market::binance_tools::get_fee_info(sym(s));
    }
    Json get_candles(const std::string& interval, int limit,
                     const std::optional<std::string>& s) override {
        return market::binance_tools::get_candles(interval, limit, sym(s));
    }
    Json buy(double amount, std::optional<double> price,
             const std::optional<std::string>& s) override {
        return market::binance_tools::buy_xlm(amount, price, sym(s));
    }
    Json sell(double pct, std::optional<double> price,
              const std::optional<std::string>& s) override {
        return market::binance_tools::sell_xlm(pct, price, sym(s));
    }
    Json buy_with_oco(double amount, std::optional<double> entry, double tp, double sl,
                      const std::optional<std::string>& s) override {
        return market::binance_tools::buy_xlm_with_oco(amount, entry, tp, sl, sym(s));
    }
};

}  // namespace

// ------------------------------------------------------------ modes

TradeMode parse_trade_mode(std::string_view text) {
    // Matching is case-insensitive and an empty text means live, so " PAPER " gives Paper and ""
    // gives Live.
    const std::string mode = lower_trimmed(text);
    if (mode.empty() || mode == "live") return TradeMode::Live;
    if (mode == "paper") return TradeMode::Paper;
    if (mode == "testnet") return TradeMode::Testnet;
    // The message quotes the text as given, before trimming.
    throw AdapterError("Mode de trading inconnu: '" + std::string(text) +
                       "' (live, paper ou testnet)");
}

std::string_view trade_mode_name(TradeMode mode) {
    switch (mode) {
        case TradeMode::Live:
            return "live";
        case TradeMode::Paper:
            return "paper";
        case TradeMode::Testnet:
            return "testnet";
    }
    // Reached only for a value outside the three enumerators.
    return "live";
}

TradeMode trade_mode_from_environment() {
    // An unset variable means live. A bad value rethrows with "ORVANE_TRADE_MODE: " before the
    // parse message.
    const std::string text = core::env_or("ORVANE_TRADE_MODE", "live");
    try {
        return parse_trade_mode(text);
    } catch (const AdapterError& e) {
        throw AdapterError(std::string("ORVANE_TRADE_MODE: ") + e.what());
    }
}

// ------------------------------------------------------------ registry

std::vector<std::string> list_exchanges() {
    return known_exchanges();
}

std::string registry_key(std::string_view exchange, TradeMode mode) {
    std::string key = lower_trimmed(exchange);
    // Live keys carry no suffix: "Binance" live gives "binance", and testnet gives
    // "binance:testnet".
    if (mode != TradeMode::Live) key += ":" + std::string(trade_mode_name(mode));
    return key;
}

std::shared_ptr<ExchangeAdapter> get_adapter(std::string_view exchange, TradeMode mode) {
    const std::string name = lower_trimmed(exchange);
    // Unknown names are rejected before the registry is touched, so a misspelt exchange never
    // reaches the factory map.
    if (!is_known(name)) {
        throw AdapterError("Exchange inconnu: '" + name + "' (supportés: binance, coinbase)");
    }
    return obtain(registry(), name, mode);
}

std::shared_ptr<ExchangeAdapter> get_adapter(std::string_view exchange,
                                             std::string_view trade_mode) {
    // The mode text is parsed first, so an invalid mode throws before the exchange name is
    // checked.
    return get_adapter(exchange, parse_trade_mode(trade_mode));
}

void set_exchange_factory(std::string_view exchange, ExchangeFactory factory) {
    const std::string name = lower_trimmed(exchange);
    if (!is_known(name)) {
        throw AdapterError("Exchange inconnu: '" + name + "' (supportés: binance, coinbase)");
    }
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Adapters already cached are kept; the new factory applies only to keys not yet built, until
    // reset_registry clears them.
    r.factories[name] = std::move(factory);
}

void reset_registry() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Callers still holding a shared_ptr keep their old adapter; only the registry forgets it.
    r.adapters.clear();
    r.factories = builtin_factories();
}

std::vector<std::string> list_markets(const std::vector<std::string>& exchanges) {
    std::vector<std::string> out;
    // An empty list means every known exchange. An exchange whose adapter cannot be obtained, such
    // as Coinbase without a builder, is skipped without error.
    for (const auto& exchange : exchanges.empty() ? known_exchanges() : exchanges) {
        std::shared_ptr<ExchangeAdapter> adapter;
        try {
            adapter = get_adapter(exchange, TradeMode::Live);
        } catch (const std::exception&) {
            continue;
        }
        // Keys use the adapter's own name(), not the name that was requested.
        for (const auto& symbol : adapter->symbols())
            out.push_back(make_market_key(adapter->name(), symbol));
    }
    return out;
}

// Only the exchange is lowercased; the symbol keeps its case: ("Binance", "XLMEUR") gives
// "binance:XLMEUR".
std::string make_market_key(std::string_view exchange, std::string_view symbol) {
    std::string key(exchange);
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return key + ":" + std::string(symbol);
}

MarketKey parse_market_key(std::string_view key) {
    const auto colon = key.find(':');
    // A key without a colon is taken as a Binance symbol. Otherwise the split is at the first
    // colon, so "coinbase:XLM-USD" gives ("coinbase", "XLM-USD").
    if (colon == std::string_view::npos) return {"binance", std::string(key)};
    std::string exchange(key.substr(0, colon));
    std::transform(exchange.begin(), exchange.end(), exchange.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return {exchange, std::string(key.substr(colon + 1))};
}

// ------------------------------------------------------------ the agent

std::shared_ptr<MarketAccess> binance_toolkit_access() {
    // Built once and shared by every caller.
    static const auto access = std::make_shared<ToolkitAccess>();
    return access;
}

std::shared_ptr<MarketAccess> market_access(std::shared_ptr<ExchangeAdapter> adapter) {
    // A null adapter gives a null access rather than a wrapper around nothing.
    if (!adapter) return nullptr;
    return std::make_shared<AdapterAccess>(std::move(adapter));
}

std::function<std::shared_ptr<MarketAccess>(const std::string&)> adapter_resolver(
    TradeMode mode) {
    // The mode is captured by value, and each call throws whatever get_adapter throws for that
    // exchange.
    return
        [mode](const std::string& exchange) { return market_access(get_adapter(exchange, mode)); };
}

SnapshotReads snapshot_reads(TradeMode mode) {
    // The first active market, or the Binance default before a universe exists.
    auto first_market = [] {
        // A std::logic_error from ACTIVE_PAIRS is treated like an empty universe, giving the
        // Binance default with an empty symbol.
        try {
            const auto& pairs = universe::strategy::ACTIVE_PAIRS();
            if (!pairs.empty()) return MarketKey{pairs.front().exchange, pairs.front().symbol};
        } catch (const std::logic_error&) {
        }
        return MarketKey{"binance", ""};
    };
    // Any failure to obtain an adapter becomes null, which sends the caller to the binance_tools
    // fallback.
    auto adapter_of = [mode](const MarketKey& market) -> std::shared_ptr<ExchangeAdapter> {
        try {
            return get_adapter(market.exchange, mode);
        } catch (const std::exception&) {
            return nullptr;
        }
    };

    SnapshotReads reads;
    reads.portfolio = [=]() -> Json {
        const MarketKey market = first_market();
        // Outside live mode the portfolio never falls back: a get_adapter failure propagates to
        // the caller instead of reading binance_tools.
        if (mode != TradeMode::Live)
            return get_adapter(market.exchange, mode)->get_portfolio(market.symbol);
        if (auto adapter = adapter_of(market)) return adapter->get_portfolio(market.symbol);
        return market::binance_tools::get_portfolio();
    };
    reads.market = [=]() -> Json {
        const MarketKey market = first_market();
        // Market data and sentiment fall back to binance_tools in every mode when no adapter can
        // be obtained.
        if (auto adapter = adapter_of(market)) return adapter->get_market_data(market.symbol);
        return market::binance_tools::get_market_data();
    };
    reads.sentiment = [=]() -> Json {
        const MarketKey market = first_market();
        if (auto adapter = adapter_of(market)) return adapter->get_sentiment(market.symbol);
        return market::binance_tools::get_sentiment();
    };
    return reads;
}

}  // namespace orvane::exchanges
