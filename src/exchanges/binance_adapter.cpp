/*
 * Adapts Binance's toolkit to the ExchangeAdapter interface. Each operation normalizes the symbol,
 * calls the toolkit returned by toolkit(), and then adds the `exchange` key, plus `symbol` on
 * market reads, only where the toolkit left it out. make_testnet builds a separate REST client and
 * toolkit. Before returning, it refuses a base address equal to the live one and checks that the
 * test network answers. The process's default toolkit is never touched.
 */
#include "exchanges/binance_adapter.hpp"

#include <algorithm>
#include <cctype>

#include "market/binance_tools.hpp"
#include "core/settings.hpp"
#include "market/binance_rest.hpp"

namespace orvane::exchanges {

namespace {

// Added only where the toolkit left the key out: its own value wins.
void add_missing(Json& record, const char* key, Json value) {
    // A result that is not an object, such as an array or a string, passes through untagged.
    if (record.is_object() && !record.contains(key)) record[key] = std::move(value);
}

std::string without_trailing_slashes(std::string url) {
    while (url.ends_with('/'))
        url.pop_back();
    return url;
}

}  // namespace

BinanceAdapter::BinanceAdapter(std::shared_ptr<market::binance_tools::BinanceToolkit> toolkit)
    : toolkit_(std::move(toolkit)) {}

std::shared_ptr<BinanceAdapter> BinanceAdapter::make_testnet() {
    market::BinanceRestOptions options;
    try {
        // A configuration failure is rethrown as AdapterError, so the registry reports it as a
        // refused creation.
        options = market::binance_options_from_environment(true);
    } catch (const std::exception& e) {
        throw AdapterError(std::string("Binance testnet mal configure: ") + e.what());
    }
    // A test-network address that is in fact the live one would place real
    // orders under a "testnet" label.
    const std::string url = without_trailing_slashes(options.base_url);
    if (url == without_trailing_slashes(core::settings().binance_api_url) ||
        url == "https://api.binance.com") {
        throw AdapterError("Binance testnet refuse: " + url +
                           " est l'adresse du reseau reel (BINANCE_TESTNET_API_URL)");
    }
    auto client = std::make_shared<market::BinanceRest>(options);
    try {
        (void)client->server_time_ms();
    } catch (const std::exception& e) {
        throw AdapterError("Binance testnet injoignable (" + url + "): " + e.what());
    }
    market::binance_tools::ToolkitOptions toolkit_options;
    toolkit_options.use_live_state = false;  // the streams follow the live exchange
    // The prefix keeps test-network cache entries apart from the live toolkit's entries.
    toolkit_options.cache_prefix = "testnet:";
    return std::make_shared<BinanceAdapter>(
        std::make_shared<market::binance_tools::BinanceToolkit>(std::move(client), toolkit_options));
}

std::shared_ptr<market::binance_tools::BinanceToolkit> BinanceAdapter::toolkit() const {
    return toolkit_ ? toolkit_ : market::binance_tools::default_toolkit();
}

std::string BinanceAdapter::name() const {
    return kName;
}

std::vector<std::string> BinanceAdapter::symbols() const {
    return {"XLMEUR", "XLMUSDT", "XLMUSDC", "XLMFDUSD", "XLMTRY", "XLMJPY", "XLMBTC", "XLMETH"};
}

std::string BinanceAdapter::default_symbol() const {
    return kDefaultSymbol;
}

std::string BinanceAdapter::normalize_symbol(std::string_view symbol) const {
    if (symbol.empty()) return kDefaultSymbol;
    std::string out;
    out.reserve(symbol.size());
    for (const char c : symbol) {
        // Only '-' is dropped: "xlm/eur" becomes "XLM/EUR", not XLMEUR.
        if (c != '-') out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    return out;
}

std::pair<std::string, std::string> BinanceAdapter::split_symbol(std::string_view symbol) const {
    const std::string s = normalize_symbol(symbol);
    // "xlmbtc" gives (XLM, BTC) and "BTCEUR" gives (BTC, EUR); a symbol shorter than three
    // characters becomes (whole, "") because the cut is capped at its size.
    if (s.starts_with("XLM")) return {"XLM", s.substr(3)};
    const std::size_t cut = std::min<std::size_t>(3, s.size());
    return {s.substr(0, cut), s.substr(cut)};
}

Json BinanceAdapter::get_market_data(std::string_view symbol) {
    const std::string s = normalize_symbol(symbol);
    Json r = toolkit()->get_market_data(s);
    add_missing(r, "exchange", kName);
    add_missing(r, "symbol", s);
    // `volume_24h_quote` copies the toolkit's `volume_24h_eur` whatever the quote currency; when
    // that key is absent, the copy is null rather than missing.
    if (r.is_object()) add_missing(r, "volume_24h_quote", r.value("volume_24h_eur", Json()));
    return r;
}

Json BinanceAdapter::get_advanced_data(std::string_view symbol) {
    const std::string s = normalize_symbol(symbol);
    Json r = toolkit()->get_advanced_data(s);
    add_missing(r, "exchange", kName);
    add_missing(r, "symbol", s);
    return r;
}

Json BinanceAdapter::get_candles(std::string_view interval, int limit, std::string_view symbol) {
    const std::string s = normalize_symbol(symbol);
    Json r = toolkit()->get_candles(interval, limit, s);
    add_missing(r, "exchange", kName);
    add_missing(r, "symbol", s);
    return r;
}

Json BinanceAdapter::get_sentiment(std::string_view symbol) {
    const std::string s = normalize_symbol(symbol);
    Json r = toolkit()->get_sentiment(s);
    add_missing(r, "exchange", kName);
    add_missing(r, "symbol", s);
    return r;
}

Json BinanceAdapter::get_portfolio(std::string_view symbol) {
    // Account and order records get only `exchange`; the symbol is whatever the toolkit put there.
    Json r = toolkit()->get_portfolio(normalize_symbol(symbol));
    add_missing(r, "exchange", kName);
    return r;
}

Json BinanceAdapter::get_fee_info(std::string_view symbol) {
    Json r = toolkit()->get_fee_info(normalize_symbol(symbol));
    add_missing(r, "exchange", kName);
    return r;
}

Json BinanceAdapter::buy(double amount_quote, std::optional<double> limit_price,
                         std::string_view symbol) {
    // Refusals from the toolkit come back as its own error records, tagged with the exchange like
    // a success.
    Json r = toolkit()->buy_xlm(amount_quote, limit_price, normalize_symbol(symbol));
    add_missing(r, "exchange", kName);
    return r;
}

Json BinanceAdapter::sell(double percent, std::optional<double> limit_price,
                          std::string_view symbol) {
    Json r = toolkit()->sell_xlm(percent, limit_price, normalize_symbol(symbol));
    add_missing(r, "exchange", kName);
    return r;
}

Json BinanceAdapter::buy_with_oco(double amount_quote, std::optional<double> entry_price,
                                  std::optional<double> take_profit,
                                  std::optional<double> stop_loss, std::string_view symbol) {
    Json r = toolkit()->buy_xlm_with_oco(amount_quote, entry_price, take_profit, stop_loss,
                                         normalize_symbol(symbol));
    add_missing(r, "exchange", kName);
    return r;
}

}  // namespace orvane::exchanges
