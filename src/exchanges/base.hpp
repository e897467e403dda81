// One interface for every exchange, so that market reads and orders look the
// same on Binance, on Coinbase and in simulation, and the process-wide
// registry that hands out one adapter per exchange and trading mode.
//
// A market is the pair (exchange, native symbol); each adapter keeps its
// exchange's own symbol form ("XLMEUR" on Binance, "XLM-USD" on Coinbase)
// and answers with the canonical records of binance_tools, plus an
// `exchange` key.
//
// Money rules kept here:
// - Only "live", "paper" and "testnet" are trading modes. Any other text is
//   refused rather than read as live, and "testnet" for an exchange without a
//   test network is refused rather than trading real money.
// - An exchange the registry cannot supply is an error, never another
//   exchange: callers decide whether a read may fall back, orders never do.
// - Each adapter owns its client, base address and keys. The test network is
//   chosen per adapter; asking for it never moves the agent's own live tools
//   (nor the live keys) to another network.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace orvane::exchanges {

using Json = core::Json;

// The registry refused: unknown exchange or mode, an exchange without the
// requested network, an adapter that could not be created.
class AdapterError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class TradeMode { Live, Paper, Testnet };

// Trimmed and lower-cased; an empty text is live. Anything but the three
// modes throws AdapterError.
TradeMode parse_trade_mode(std::string_view text);
std::string_view trade_mode_name(TradeMode mode);  // "live", "paper", "testnet"

// ORVANE_TRADE_MODE of the live environment (default live). Throws
// AdapterError for any other value: a typo must not start a live agent.
TradeMode trade_mode_from_environment();

// Every member takes a symbol in any case and form; empty means the
// adapter's default symbol. Exchange failures are thrown and refused orders
// come back as an error record ({"error": text}), exactly as the exchange
// functions give them. Adapters are shared between worker threads.
class ExchangeAdapter {
  public:
    virtual ~ExchangeAdapter() = default;

    // Exchange name, lower case.
    virtual std::string name() const = 0;
    // Native symbols of the XLM pairs tradable there, in the exchange's order.
    virtual std::vector<std::string> symbols() const = 0;
    virtual std::string default_symbol() const = 0;
    // The native symbol (default when empty, case and separator fixed).
    virtual std::string normalize_symbol(std::string_view symbol) const = 0;
    // (base asset, quote asset) of a symbol.
    virtual std::pair<std::string, std::string> split_symbol(std::string_view symbol) const = 0;

    // Market data record with `exchange`, `symbol` and `volume_24h_quote`.
    virtual Json get_market_data(std::string_view symbol = {}) = 0;
    virtual Json get_advanced_data(std::string_view symbol = {}) = 0;
    virtual Json get_candles(std::string_view interval = "1h", int limit = 12,
                             std::string_view symbol = {}) = 0;
    virtual Json get_sentiment(std::string_view symbol = {}) = 0;
    // Portfolio record with `exchange` and at least the generic keys symbol,
    // base_asset, quote_asset, base_quantity, quote_disponible,
    // base_value_quote, total_quote, price, pnl_quote, pnl_pct.
    virtual Json get_portfolio(std::string_view symbol = {}) = 0;
    virtual Json get_fee_info(std::string_view symbol = {}) = 0;

    // Amounts in the quote currency; `percent` of the free base balance.
    virtual Json buy(double amount_quote, std::optional<double> limit_price = std::nullopt,
                     std::string_view symbol = {}) = 0;
    virtual Json sell(double percent, std::optional<double> limit_price = std::nullopt,
                      std::string_view symbol = {}) = 0;
    virtual Json buy_with_oco(double amount_quote, std::optional<double> entry_price,
                              std::optional<double> take_profit, std::optional<double> stop_loss,
                              std::string_view symbol = {}) = 0;
};

// ------------------------------------------------------------- registry

// How one exchange's adapters are made. `make(testnet)` builds a live or a
// test-network adapter and throws when it cannot; `has_testnet` false makes
// the registry refuse "testnet" before anything is built.
struct ExchangeFactory {
    std::function<std::shared_ptr<ExchangeAdapter>(bool testnet)> make;
    bool has_testnet = false;
};

// The exchanges the registry knows, in this order: "binance", "coinbase".
std::vector<std::string> list_exchanges();

// "binance" for live, "binance:paper", "binance:testnet" otherwise.
std::string registry_key(std::string_view exchange, TradeMode mode);

// The adapter of an exchange in a trading mode, created on first request and
// kept for the process (names trimmed and lower-cased; an empty mode is
// live). Paper wraps the exchange's live adapter in a PaperAdapter on
// paper_ledger.json of the agent directory. Throws AdapterError:
//   "Exchange inconnu: 'kraken' (supportés: binance, coinbase)",
//   "Mode de trading inconnu: 'demo' (live, paper ou testnet)",
//   "Pas de réseau de test pour l'exchange 'coinbase' (mode testnet refusé)",
//   "Exchange 'coinbase' non disponible (adaptateur absent)", or the reason a
//   creation failed. A failed creation is not remembered: the next request
//   tries again. Two threads asking at once receive the same adapter.
std::shared_ptr<ExchangeAdapter> get_adapter(std::string_view exchange,
                                             std::string_view trade_mode = "live");
std::shared_ptr<ExchangeAdapter> get_adapter(std::string_view exchange, TradeMode mode);

// Replaces how an exchange of list_exchanges() is built (the Coinbase
// adapter plugs in here; tests install stand-ins). A null `make` makes the
// exchange unavailable again. Adapters already handed out are kept.
void set_exchange_factory(std::string_view exchange, ExchangeFactory factory);
// Forgets every registered adapter and restores the built-in factories
// (tests). Adapters handed out earlier stay valid.
void reset_registry();

// Market keys "exchange:symbol" of the given exchanges (all known ones when
// empty), in exchange order, then in each adapter's symbol order. An
// exchange whose live adapter cannot be created is skipped.
std::vector<std::string> list_markets(const std::vector<std::string>& exchanges = {});

// Lower-cased exchange, ":", the symbol as given.
std::string make_market_key(std::string_view exchange, std::string_view symbol);

struct MarketKey {
    std::string exchange;
    std::string symbol;
    bool operator==(const MarketKey&) const = default;
};
// "Coinbase:XLM-USD" -> (coinbase, XLM-USD): the exchange before the first
// ':' lower-cased, the rest as written. Without ':' the exchange is binance.
MarketKey parse_market_key(std::string_view key);

// ------------------------------------------------ the agent's own tools

// The market, account and order operations the tools call on one exchange.
// Results are the canonical records; failures throw.
class MarketAccess {
  public:
    virtual ~MarketAccess() = default;
    virtual Json get_portfolio(const std::optional<std::string>& symbol) = 0;
    virtual Json get_market_data(const std::optional<std::string>& symbol) = 0;
    virtual Json get_advanced_data(const std::optional<std::string>& symbol) = 0;
    virtual Json get_sentiment(const std::optional<std::string>& symbol) = 0;
    virtual Json get_fee_info(const std::optional<std::string>& symbol) = 0;
    virtual Json get_candles(const std::string& interval, int limit,
                             const std::optional<std::string>& symbol) = 0;
    virtual Json buy(double amount, std::optional<double> limit_price,
                     const std::optional<std::string>& symbol) = 0;
    virtual Json sell(double percentage, std::optional<double> limit_price,
                      const std::optional<std::string>& symbol) = 0;
    virtual Json buy_with_oco(double amount, std::optional<double> entry_price,
                              double take_profit, double stop_loss,
                              const std::optional<std::string>& symbol) = 0;
};

// The agent's own Binance toolkit as MarketAccess.
std::shared_ptr<MarketAccess> binance_toolkit_access();

// An adapter as the operations the tool server calls.
std::shared_ptr<MarketAccess> market_access(std::shared_ptr<ExchangeAdapter> adapter);

// exchange -> market_access(get_adapter(exchange, mode)). Throws what
// get_adapter throws, which the tool server turns into a Binance read or a
// refused order. For agent::tool_server::set_adapter_resolver.
std::function<std::shared_ptr<MarketAccess>(const std::string&)> adapter_resolver(
    TradeMode mode);

// The cycle snapshot's reads of the agent's first active market, through the
// registry in `mode`. When that exchange cannot be supplied, market data and
// sentiment come from the Binance toolkit's default symbol; the portfolio
// does so only in live mode (a paper agent must never be shown the real
// account as its own), otherwise the failure is thrown. Blocking.
struct SnapshotReads {
    std::function<Json()> portfolio;
    std::function<Json()> market;
    std::function<Json()> sentiment;
};
SnapshotReads snapshot_reads(TradeMode mode);

}  // namespace orvane::exchanges
