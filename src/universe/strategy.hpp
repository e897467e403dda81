// The trading universe (which markets the agent trades) and the static
// strategy profile, fixed once per process.
//
// init_strategy() reads the environment, so it runs after `.env` is loaded
// and before any thread starts; the accessors afterwards are read-only and
// safe from any thread. Changing the environment takes effect at the next
// start.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace orvane::universe::strategy {

inline constexpr std::string_view EXCHANGE_BINANCE = "binance";
inline constexpr std::string_view EXCHANGE_COINBASE = "coinbase";

// The legacy Binance symbols the agent knows, in their customary order.
inline constexpr std::array<std::string_view, 8> ALL_XLM_SYMBOLS = {
    "XLMEUR", "XLMUSDT", "XLMUSDC", "XLMFDUSD", "XLMTRY", "XLMJPY", "XLMBTC", "XLMETH"};

// One market: an exchange ("binance" or "coinbase", lower case) and that
// exchange's own symbol (upper case; "XLMEUR" on Binance, "XLM-EUR" on
// Coinbase). Everywhere else a market is named by its key "exchange:symbol".
struct TradingPair {
    std::string exchange;
    std::string symbol;
    std::string quote;  // "EUR", "USDT", ... or "UNKNOWN"

    std::string key() const;

    // Builds a pair from "exchange:symbol" text (split at the first ':', both
    // sides trimmed, exchange lower-cased, symbol upper-cased). The quote is
    // `quote_hint` when given and non-empty, else inferred from the symbol.
    // Throws std::invalid_argument for text without ':', an empty symbol or
    // an exchange other than binance and coinbase.
    static TradingPair parse(std::string_view raw,
                             std::optional<std::string_view> quote_hint = std::nullopt);

    bool operator==(const TradingPair&) const = default;
};

// The quote currency a symbol ends with ("-" ignored), the longest
// stablecoin names tested first so that "XLMUSDC" never reads as "USD";
// "UNKNOWN" when none matches.
std::string infer_quote(std::string_view symbol);

// Everything init_strategy() fixes.
struct Universe {
    std::vector<TradingPair> active_pairs;
    std::vector<std::string> active_symbols;  // legacy Binance symbol list
    std::string trading_symbol;               // legacy default Binance symbol
    // The market the agent reports by default: TRADING_SYMBOL from the
    // environment when set, else the first active pair's own symbol
    // ("XLM-EUR" for a Coinbase-only agent). Empty: derived the same way
    // from the fields above when read.
    std::string primary_symbol;
    core::Json strategy;  // the strategy profile
};

// Resolves the universe from ORVANE_ACTIVE_PAIRS, TRADING_SYMBOLS and
// TRADING_SYMBOL in the live environment. Throws core::ConfigError for a
// malformed pair entry or a pair list that names no pair at all. Duplicate
// pairs are kept (the first wins in lookups) and logged.
Universe resolve_universe();

// Resolves and installs the process-wide universe. A later call replaces it
// (tests); references handed out earlier stay valid.
const Universe& init_strategy();
// Installs a universe directly (tests).
void install_universe(Universe universe);

// Read-only views of the installed universe. Each throws std::logic_error
// before init_strategy()/install_universe().
const std::vector<TradingPair>& ACTIVE_PAIRS();
const std::vector<std::string>& ACTIVE_SYMBOLS();
const std::string& TRADING_SYMBOL();
// The symbol events and the journal name when no market is given: unlike
// TRADING_SYMBOL (the Binance toolkit's default), never a Binance market
// the agent does not trade.
const std::string& PRIMARY_SYMBOL();
const core::Json& STRATEGY();

// The preferred accessor for multi-pair code: ACTIVE_PAIRS().
const std::vector<TradingPair>& get_active_pairs();
// The first active pair whose key() is `key`.
std::optional<TradingPair> get_pair_by_key(std::string_view key);

}  // namespace orvane::universe::strategy

template <>
struct std::hash<orvane::universe::strategy::TradingPair> {
    std::size_t operator()(const orvane::universe::strategy::TradingPair& pair) const noexcept;
};
