/*
 * Resolves, once per process, which markets the agent trades and the strategy profile it works
 * from, and serves them to the rest of the program. resolve_universe reads ORVANE_ACTIVE_PAIRS
 * through resolve_pairs, split_list and TradingPair::parse, then derives the legacy Binance symbol
 * list and the default symbol from the pairs and from TRADING_SYMBOLS and TRADING_SYMBOL. It fills
 * the two universe fields of the strategy profile. install_universe publishes the result in one
 * mutex-guarded process-wide slot, which every accessor reads through current(). A replaced
 * universe is kept alive, so references handed out earlier stay valid.
 */
#include "universe/strategy.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "core/logging.hpp"
#include "core/settings.hpp"

namespace orvane::universe::strategy {
namespace {

// Written as JSON so that the profile reads as the document later code takes
// maps shaped like; parsing keeps the key order and the int/float split.
// active_symbols and trading_symbol are filled in when the universe is known.
constexpr std::string_view kStrategyProfile = R"json({
  "version": 6,
  "updated_at": "2026-04-03",
  "active_symbols": [],
  "trading_symbol": "",
  "philosophy": "Agent IA libre — objectif +20%/mois — aucune regle imposee",
  "sentiment": {
    "sell_ratio_threshold": 0.55,
    "buy_ratio_threshold": 0.55,
    "orderbook_imbalance": 0.58,
    "weight": 0.238,
    "fear_greed_extreme_low": 20,
    "fear_greed_extreme_high": 80
  },
  "technical": {"rsi_oversold": 30, "rsi_overbought": 70, "weight": 0.286},
  "trend": {"ema_fast": 20, "ema_slow": 50, "weight": 0.076},
  "advanced": {
    "macd_weight": 0.095,
    "bollinger_weight": 0.19,
    "btc_correlation_weight": 0.067,
    "volume_weight": 0.048,
    "multi_tf_confirmation": true,
    "candlestick_patterns": true,
    "whale_detection": true,
    "atr_position_sizing": true
  },
  "market_intel": {
    "fear_greed_index": true,
    "funding_rate": true,
    "multi_pair_triangulation": true,
    "correlation_matrix": true,
    "time_analysis": true,
    "auto_rebalance": true
  },
  "dca": {
    "enabled": true,
    "levels": [
      {"drop_pct": 0, "allocation_pct": 0.3, "label": "entree initiale"},
      {"drop_pct": 2, "allocation_pct": 0.3, "label": "renforcement 1"},
      {"drop_pct": 5, "allocation_pct": 0.4, "label": "renforcement 2 (max)"}
    ]
  },
  "take_profit": {
    "enabled": true,
    "levels": [
      {"gain_pct": 3, "sell_pct": 30, "label": "TP1 - securiser"},
      {"gain_pct": 6, "sell_pct": 30, "label": "TP2 - profit"},
      {"gain_pct": 10, "sell_pct": 40, "label": "TP3 - objectif"}
    ]
  },
  "trailing_stop": {"enabled": true, "activation_pct": 3.0, "trail_pct": 2.0},
  "risk_management": {
    "max_drawdown_pct": 8.0,
    "daily_loss_limit_pct": 3.0,
    "max_position_pct": 95,
    "max_trades_per_day": 10,
    "min_reserve_eur": 2.0
  },
  "capital": {"max_position_pct": 0.95, "reserve_eur": 2.0, "min_trade_eur": 5.0},
  "scoring": {
    "threshold_buy": 4,
    "threshold_sell": -4,
    "ml_optimized": true,
    "ml_weights_file": "ml_weights.json"
  },
  "notes": "v6: Agent libre, 16 modules, 34 MCP tools, projections Opus, apprentissage continu, rapports hebdo/mensuel."
})json";

// The symbol tools fall back to when no Binance pair is active.
constexpr std::string_view kFallbackBinanceSymbol = "XLMEUR";

// Quote suffixes, longest stablecoins first: "XLMUSDC" must not end up "USD".
constexpr std::array<std::string_view, 9> kQuoteSuffixes = {"FDUSD", "USDC", "USDT", "EUR", "USD",
                                                            "TRY",   "JPY",  "BTC",  "ETH"};

// Only ASCII whitespace counts as blank, and text that is all blanks gives an empty view. The
// result points into the argument, so the argument must outlive it.
std::string_view trim(std::string_view s) {
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// ASCII letters only; '-', ':', digits and non-ASCII bytes are left as they are, so "xlm-eur"
// becomes "XLM-EUR".
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Same ASCII-only rule as upper(): "Binance" becomes "binance", so the exchange comparison in
// parse() ignores case.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The trimmed, non-empty entries of a comma-separated list.
std::vector<std::string_view> split_list(std::string_view text) {
    // For the last entry find() gives npos, so comma - begin wraps around and substr() takes the
    // rest of the text. Example: "a, ,b," gives {"a", "b"}, and empty text gives nothing. The
    // views point into `text`.
    std::vector<std::string_view> out;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t comma = text.find(',', begin);
        const std::string_view entry = trim(text.substr(begin, comma - begin));
        if (!entry.empty()) out.push_back(entry);
        if (comma == std::string_view::npos) break;
        begin = comma + 1;
    }
    return out;
}

// Used only when ORVANE_ACTIVE_PAIRS is unset or empty. The quote is written out here rather than
// inferred.
std::vector<TradingPair> default_pairs() {
    return {{"binance", "XLMEUR", "EUR"},
            {"binance", "XLMUSDT", "USDT"},
            {"binance", "XLMUSDC", "USDC"}};
}

std::vector<TradingPair> resolve_pairs() {
    const auto raw = core::env("ORVANE_ACTIVE_PAIRS");
    if (!raw || raw->empty()) return default_pairs();

    std::vector<TradingPair> pairs;
    for (std::string_view entry : split_list(*raw)) {
        // Parsing stops at the first bad entry. Its std::invalid_argument is rethrown as
        // core::ConfigError with the same message, so callers only meet a configuration error.
        try {
            pairs.push_back(TradingPair::parse(entry));
        } catch (const std::invalid_argument& e) {
            throw core::ConfigError(e.what());
        }
    }
    // Every later Part needs at least one market (the default symbol comes
    // from it); a list of blanks is a typo, not a request for the defaults.
    if (pairs.empty()) {
        throw core::ConfigError("Aucune paire active (ORVANE_ACTIVE_PAIRS='" + *raw +
                                "' ne contient aucune paire 'exchange:symbol')");
    }
    // Kept (later code may count on the order given), but almost surely a
    // slip in the list: lookups by key only ever find the first.
    std::vector<std::string> seen;
    // Duplicates are found by key, so "binance:XLMEUR, BINANCE:xlmeur" gives one warning: both
    // normalise to "binance:XLMEUR". Both entries stay in `pairs`.
    for (const TradingPair& pair : pairs) {
        std::string key = pair.key();
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
            core::get_logger("xlm.strategy")
                ->warn("Paire en double dans ORVANE_ACTIVE_PAIRS: {} (la premiere est utilisee)",
                       key);
        } else {
            seen.push_back(std::move(key));
        }
    }
    return pairs;
}

// The mutex guards both fields. `current` is null until the first install_universe.
struct Installed {
    std::mutex mutex;
    std::shared_ptr<const Universe> current;
    // Replaced universes stay alive: references handed out earlier remain valid.
    std::vector<std::shared_ptr<const Universe>> retired;
};

Installed& installed() {
    // The heap object is never deleted, so it is never destroyed at exit and the accessors keep
    // working during static destruction.
    static Installed* state = new Installed();
    return *state;
}

const Universe& current() {
    auto& state = installed();
    std::lock_guard lock(state.mutex);
    // The reference outlives the lock. It stays valid because install_universe moves the old
    // pointer into `retired` instead of dropping it.
    if (!state.current) throw std::logic_error("strategy read before init_strategy()");
    return *state.current;
}

}  // namespace

std::string TradingPair::key() const {
    return exchange + ":" + symbol;
}

TradingPair TradingPair::parse(std::string_view raw, std::optional<std::string_view> quote_hint) {
    // Example: parse(" Binance : xlmeur ") gives exchange "binance", symbol "XLMEUR" and quote
    // "EUR". Only the first ':' splits the text.
    const std::size_t colon = raw.find(':');
    if (colon == std::string_view::npos) {
        throw std::invalid_argument("TradingPair invalide (attendu 'exchange:symbol'): '" +
                                    std::string(raw) + "'");
    }
    TradingPair pair;
    pair.exchange = lower(trim(raw.substr(0, colon)));
    pair.symbol = upper(trim(raw.substr(colon + 1)));
    if (pair.exchange != EXCHANGE_BINANCE && pair.exchange != EXCHANGE_COINBASE) {
        throw std::invalid_argument("exchange inconnu: '" + pair.exchange + "'");
    }
    // "binance:" would key a market that no venue lists.
    if (pair.symbol.empty()) {
        throw std::invalid_argument("TradingPair invalide (symbole vide): '" + std::string(raw) +
                                    "'");
    }
    // An empty hint counts as no hint, so "" never becomes the quote.
    pair.quote =
        quote_hint && !quote_hint->empty() ? std::string(*quote_hint) : infer_quote(pair.symbol);
    return pair;
}

// Dashes are dropped first, so Coinbase's "XLM-EUR" is tested as "XLMEUR" and gives "EUR". The
// first matching suffix in kQuoteSuffixes order wins: "XLMFDUSD" gives "FDUSD", not "USD", and
// "XLMGBP" gives "UNKNOWN".
std::string infer_quote(std::string_view symbol) {
    std::string compact;
    for (char c : symbol) {
        if (c != '-') compact.push_back(c);
    }
    const std::string_view s(compact);
    for (std::string_view suffix : kQuoteSuffixes) {
        if (s.ends_with(suffix)) return std::string(suffix);
    }
    return "UNKNOWN";
}

Universe resolve_universe() {
    Universe u;
    // Resolved first, so a malformed pair list throws before any other variable is read.
    u.active_pairs = resolve_pairs();

    std::vector<std::string> binance_symbols;
    for (const TradingPair& pair : u.active_pairs) {
        if (pair.exchange == EXCHANGE_BINANCE) binance_symbols.push_back(pair.symbol);
    }

    // TRADING_SYMBOLS replaces the list taken from the Binance pairs. Its entries are upper-cased
    // but never checked against the active pairs.
    if (auto raw = core::env("TRADING_SYMBOLS"); raw && !raw->empty()) {
        for (std::string_view entry : split_list(*raw))
            u.active_symbols.push_back(upper(entry));
    } else {
        u.active_symbols = binance_symbols;
    }
    // Reached when no Binance pair is active and TRADING_SYMBOLS is unset or holds only commas and
    // blanks; the eight legacy symbols are used then.
    if (u.active_symbols.empty()) {
        u.active_symbols.assign(ALL_XLM_SYMBOLS.begin(), ALL_XLM_SYMBOLS.end());
    }

    // The legacy symbol is the default of Binance-only tools, so a Coinbase
    // symbol ("XLM-EUR") must never become it by default.
    if (auto raw = core::env("TRADING_SYMBOL"); raw && !trim(*raw).empty()) {
        // primary_symbol is set only on this path. Otherwise it stays empty and PRIMARY_SYMBOL()
        // derives it when read.
        u.trading_symbol = upper(trim(*raw));
        u.primary_symbol = u.trading_symbol;
    } else if (!binance_symbols.empty()) {
        u.trading_symbol = binance_symbols.front();
    } else {
        // Example: ORVANE_ACTIVE_PAIRS="coinbase:XLM-EUR" with no TRADING_* set gives the eight
        // legacy symbols and "XLMEUR" here, while PRIMARY_SYMBOL() later gives "XLM-EUR".
        u.trading_symbol = kFallbackBinanceSymbol;
    }

    auto& symbols = u.active_symbols;
    // The default symbol is always in the list, put first when it was missing. Example:
    // TRADING_SYMBOLS="XLMUSDT" with TRADING_SYMBOL="xlmeur" gives ["XLMEUR", "XLMUSDT"].
    if (std::find(symbols.begin(), symbols.end(), u.trading_symbol) == symbols.end()) {
        symbols.insert(symbols.begin(), u.trading_symbol);
    }

    // The profile is parsed fresh on each call, and its two placeholder fields are then
    // overwritten with this universe's values.
    u.strategy = core::Json::parse(kStrategyProfile);
    u.strategy["active_symbols"] = u.active_symbols;
    u.strategy["trading_symbol"] = u.trading_symbol;
    return u;
}

const Universe& init_strategy() {
    // resolve_universe() throws before anything is installed, so a failed resolve leaves the
    // previous universe, or none, in place.
    install_universe(resolve_universe());
    return current();
}

void install_universe(Universe universe) {
    auto& state = installed();
    std::lock_guard lock(state.mutex);
    // `retired` grows by one on each replacement and is never emptied.
    if (state.current) state.retired.push_back(state.current);
    state.current = std::make_shared<const Universe>(std::move(universe));
}

const std::vector<TradingPair>& ACTIVE_PAIRS() {
    return current().active_pairs;
}

const std::vector<std::string>& ACTIVE_SYMBOLS() {
    return current().active_symbols;
}

const std::string& TRADING_SYMBOL() {
    return current().trading_symbol;
}

const std::string& PRIMARY_SYMBOL() {
    const Universe& u = current();
    // Falls back in order: an explicit TRADING_SYMBOL, then the first active pair's own symbol,
    // then the legacy default.
    if (!u.primary_symbol.empty()) return u.primary_symbol;
    if (!u.active_pairs.empty()) return u.active_pairs.front().symbol;
    // Reached only for a universe without pairs. resolve_universe() never builds one, so only
    // install_universe() can.
    return u.trading_symbol;
}

const core::Json& STRATEGY() {
    return current().strategy;
}

const std::vector<TradingPair>& get_active_pairs() {
    return ACTIVE_PAIRS();
}

std::optional<TradingPair> get_pair_by_key(std::string_view key) {
    // Gives a copy of the first match, so with duplicate pairs the later ones are never found.
    // Keys compare exactly: "binance:xlmeur" finds nothing.
    for (const TradingPair& pair : ACTIVE_PAIRS()) {
        if (pair.key() == key) return pair;
    }
    return std::nullopt;
}

}  // namespace orvane::universe::strategy

std::size_t std::hash<orvane::universe::strategy::TradingPair>::operator()(
    const orvane::universe::strategy::TradingPair& pair) const noexcept {
    // All three fields are hashed, the same fields the defaulted operator== compares, so equal
    // pairs get equal hashes.
    const std::size_t h1 = std::hash<std::string>{}(pair.exchange);
    const std::size_t h2 = std::hash<std::string>{}(pair.symbol);
    const std::size_t h3 = std::hash<std::string>{}(pair.quote);
    // The multiplications by 31 make the order matter, so swapped field values usually hash
    // differently.
    return (h1 * 31 + h2) * 31 + h3;
}
