/*
 * Tests the trading-universe module: parsing "exchange:symbol" text into TradingPair values,
 * resolving active pairs, active symbols, trading symbol and a strategy profile from three
 * environment variables, and the shared values that init_strategy and install_universe set. Each
 * case sets the variables through a UniverseEnv built for that case, then reads either
 * resolve_universe's returned Universe or the accessor functions. Tests that call init_strategy
 * change state that later tests read, so the test that installs a Coinbase universe ends by
 * reinitialising with defaults. Errors are checked against their exact message text.
 */
#include "universe/strategy.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/logging.hpp"
#include "core/settings.hpp"
#include "support/temp_dir.hpp"

namespace orvane::universe::strategy {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Symbols = std::vector<std::string>;

// The three variables the universe is read from, each set or unset.
struct UniverseEnv {
    test::ScopedEnv pairs;
    test::ScopedEnv symbols;
    test::ScopedEnv symbol;
    // Each optional is passed on unchanged, so std::nullopt and an empty string are distinct
    // cases: the "defaults" and "empty pair list" cases below rely on that.
    UniverseEnv(std::optional<std::string> active_pairs, std::optional<std::string> trading_symbols,
                std::optional<std::string> trading_symbol)
        : pairs("ORVANE_ACTIVE_PAIRS", active_pairs),
          symbols("TRADING_SYMBOLS", trading_symbols),
          symbol("TRADING_SYMBOL", trading_symbol) {}
};

// The expectations show that parse trims spaces, lowercases the exchange and uppercases the
// symbol. The quote is inferred from the symbol's end, and "UNKNOWN" results when no known quote
// matches, as with XLMGBP.
TEST(TradingPair, ParsesAndInfersTheQuote) {
    struct Case {
        std::string raw;
        std::optional<std::string> hint;
        TradingPair want;
    };
    // A non-empty hint overrides inference (XLMEUR with "GBP" gives GBP). An empty hint behaves
    // like no hint and still yields EUR.
    const std::vector<Case> cases = {
        {" Coinbase : xlm-usd ", std::nullopt, {"coinbase", "XLM-USD", "USD"}},
        {"binance:XLMGBP", std::nullopt, {"binance", "XLMGBP", "UNKNOWN"}},
        // The longer stablecoin names must win over "USD".
        {"binance:XLMFDUSD", std::nullopt, {"binance", "XLMFDUSD", "FDUSD"}},
        {"binance:xlmusdc", std::nullopt, {"binance", "XLMUSDC", "USDC"}},
        {"coinbase:XLM-USDT", std::nullopt, {"coinbase", "XLM-USDT", "USDT"}},
        // Only the first ':' separates.
        {"binance:XLM:EUR", std::nullopt, {"binance", "XLM:EUR", "EUR"}},
        {"binance:XLMEUR", std::string("GBP"), {"binance", "XLMEUR", "GBP"}},
        {"binance:XLMEUR", std::string(""), {"binance", "XLMEUR", "EUR"}},
    };
    for (const auto& c : cases) {
        // The presence of a hint chooses between the one- and two-argument overloads, so both are
        // exercised.
        const TradingPair pair =
            c.hint ? TradingPair::parse(c.raw, *c.hint) : TradingPair::parse(c.raw);
        EXPECT_EQ(pair, c.want) << c.raw;
    }
    // key() joins the normalised exchange and symbol with ':' and leaves out the quote.
    EXPECT_EQ(TradingPair::parse(" Coinbase : xlm-usd ").key(), "coinbase:XLM-USD");
}

TEST(TradingPair, RefusesMalformedText) {
    // The order of the checks shows in the messages: a missing ':' is reported first, then an
    // unknown exchange (an empty one included), then a symbol that is blank after trimming.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"XLMEUR", "TradingPair invalide (attendu 'exchange:symbol'): 'XLMEUR'"},
        {"kraken:XLMEUR", "exchange inconnu: 'kraken'"},
        {":XLMEUR", "exchange inconnu: ''"},
        // A market key no venue lists.
        {"binance:", "TradingPair invalide (symbole vide): 'binance:'"},
        {"coinbase:   ", "TradingPair invalide (symbole vide): 'coinbase:   '"},
    };
    for (const auto& [raw, message] : cases) {
        try {
            TradingPair::parse(raw);
            // Reached only if parse returns. An exception of another type escapes the catch and
            // fails the test.
            ADD_FAILURE() << "accepted " << raw;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

// Equality and hashing cover the quote: the two spellings normalise to one pair, but the "USD"
// hint differs from the inferred EUR, so the set grows to 2.
TEST(TradingPair, EqualPairsHashAlike) {
    std::unordered_set<TradingPair> set = {TradingPair::parse("binance:XLMEUR"),
                                           TradingPair::parse(" BINANCE : xlmeur ")};
    EXPECT_EQ(set.size(), 1u);
    set.insert(TradingPair::parse("binance:XLMEUR", "USD"));
    EXPECT_EQ(set.size(), 2u);
}

// The cases show these rules. A non-blank TRADING_SYMBOL is uppercased, put in front of the
// symbols and becomes the trading symbol. TRADING_SYMBOLS replaces the default symbols but not the
// XLMEUR trading symbol. Binance pairs supply the symbols and the first one's symbol. Blank comma
// entries are skipped.
TEST(Universe, ResolvesPairsAndLegacySymbols) {
    // This is the fallback symbol list, used when no active pair is on Binance.
    const Symbols all(ALL_XLM_SYMBOLS.begin(), ALL_XLM_SYMBOLS.end());
    struct Case {
        const char* why;
        std::optional<std::string> active_pairs, trading_symbols, trading_symbol;
        Symbols keys;
        Symbols active_symbols;
        std::string trading;
    };
    const std::vector<Case> cases = {
        {"defaults",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {"binance:XLMEUR", "binance:XLMUSDT", "binance:XLMUSDC"},
         {"XLMEUR", "XLMUSDT", "XLMUSDC"},
         "XLMEUR"},
        {"empty pair list means the defaults",
         "",
         std::nullopt,
         std::nullopt,
         {"binance:XLMEUR", "binance:XLMUSDT", "binance:XLMUSDC"},
         {"XLMEUR", "XLMUSDT", "XLMUSDC"},
         "XLMEUR"},
        {"primary symbol put in front",
         std::nullopt,
         std::nullopt,
         "xlmbtc",
         {"binance:XLMEUR", "binance:XLMUSDT", "binance:XLMUSDC"},
         {"XLMBTC", "XLMEUR", "XLMUSDT", "XLMUSDC"},
         "XLMBTC"},
        // Tools that default to this symbol talk to Binance: a Coinbase
        // symbol there would be rejected.
        {"coinbase only",
         "coinbase:XLM-EUR",
         std::nullopt,
         std::nullopt,
         {"coinbase:XLM-EUR"},
         all,
         "XLMEUR"},
        {"first binance pair gives the primary symbol",
         "coinbase:XLM-EUR, ,binance:xlmusdt,",
         std::nullopt,
         std::nullopt,
         {"coinbase:XLM-EUR", "binance:XLMUSDT"},
         {"XLMUSDT"},
         "XLMUSDT"},
        {"explicit symbol list",
         std::nullopt,
         " xlmtry , ,xlmeur ",
         std::nullopt,
         {"binance:XLMEUR", "binance:XLMUSDT", "binance:XLMUSDC"},
         {"XLMTRY", "XLMEUR"},
         "XLMEUR"},
        {"blank primary symbol counts as unset",
         std::nullopt,
         std::nullopt,
         "  ",
         {"binance:XLMEUR", "binance:XLMUSDT", "binance:XLMUSDC"},
         {"XLMEUR", "XLMUSDT", "XLMUSDC"},
         "XLMEUR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Built inside the loop so that each case's variables are in place before resolve_universe
        // reads them.
        UniverseEnv env(c.active_pairs, c.trading_symbols, c.trading_symbol);
        const Universe u = resolve_universe();
        Symbols keys;
        for (const auto& pair : u.active_pairs)
            keys.push_back(pair.key());
        EXPECT_EQ(keys, c.keys);
        EXPECT_EQ(u.active_symbols, c.active_symbols);
        EXPECT_EQ(u.trading_symbol, c.trading);
        // The strategy JSON must repeat the resolved symbols and trading symbol.
        EXPECT_EQ(u.strategy["active_symbols"], core::Json(c.active_symbols));
        EXPECT_EQ(u.strategy["trading_symbol"], c.trading);
    }
}

TEST(Universe, DefaultPairsCarryTheirQuotes) {
    UniverseEnv env(std::nullopt, std::nullopt, std::nullopt);
    EXPECT_THAT(resolve_universe().active_pairs,
                ElementsAre(TradingPair{"binance", "XLMEUR", "EUR"},
                            TradingPair{"binance", "XLMUSDT", "USDT"},
                            TradingPair{"binance", "XLMUSDC", "USDC"}));
}

// init_strategy reports the parse errors as core::ConfigError with the same text. One bad entry
// fails the whole list even after a valid one. A list of only blanks and commas is its own error,
// quoting the raw value.
TEST(Universe, ConfigurationErrorsStopStartUp) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"binance:XLMEUR,XLMEUR", "TradingPair invalide (attendu 'exchange:symbol'): 'XLMEUR'"},
        {"kraken:XLMEUR", "exchange inconnu: 'kraken'"},
        {"binance:", "TradingPair invalide (symbole vide): 'binance:'"},
        {" , ,",
         "Aucune paire active (ORVANE_ACTIVE_PAIRS=' , ,' ne contient aucune paire "
         "'exchange:symbol')"},
    };
    for (const auto& [raw, message] : cases) {
        UniverseEnv env(raw, std::nullopt, std::nullopt);
        try {
            init_strategy();
            ADD_FAILURE() << "started with " << raw;
        } catch (const core::ConfigError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

// Duplicates are compared after normalisation. All three entries stay in order, one warning names
// the normalised key, and lookup returns the first match.
TEST(Universe, DuplicatePairsAreKeptLoggedAndTheFirstIsFound) {
    core::LogCapture logs;
    UniverseEnv env("binance:XLMEUR,coinbase:XLM-EUR,BINANCE:xlmeur", std::nullopt, std::nullopt);
    init_strategy();

    ASSERT_EQ(ACTIVE_PAIRS().size(), 3u);
    // Comparing addresses checks that both accessors return the same object, not copies.
    EXPECT_EQ(&get_active_pairs(), &ACTIVE_PAIRS());
    EXPECT_EQ(logs.count("Paire en double dans ORVANE_ACTIVE_PAIRS: binance:XLMEUR"), 1u);
    EXPECT_EQ(get_pair_by_key("coinbase:XLM-EUR"), TradingPair::parse("coinbase:XLM-EUR"));
    EXPECT_EQ(get_pair_by_key("binance:XLMBTC"), std::nullopt);
    // Lookup compares the given text with key() as-is; it is not normalised first.
    EXPECT_EQ(get_pair_by_key("binance:xlmeur"), std::nullopt);  // keys are exact text
}

// TRADING_SYMBOL stays a Binance symbol for the toolkit, but what the agent
// reports (events, the journal) is the market it trades.
TEST(Universe, PrimarySymbolIsTheFirstActivePairsOwn) {
    struct Case {
        std::optional<std::string> active_pairs, trading_symbol;
        std::string trading, primary;
    };
    // The trading symbol stays on Binance: the XLMEUR default when no Binance pair exists,
    // otherwise the first Binance pair's symbol. The primary symbol is the first pair's own
    // symbol, and an explicit TRADING_SYMBOL overrides both.
    const std::vector<Case> cases = {
        {"coinbase:XLM-EUR", std::nullopt, "XLMEUR", "XLM-EUR"},
        {"coinbase:XLM-USD,binance:XLMUSDT", std::nullopt, "XLMUSDT", "XLM-USD"},
        {std::nullopt, std::nullopt, "XLMEUR", "XLMEUR"},
        {"coinbase:XLM-EUR", "xlmusdt", "XLMUSDT", "XLMUSDT"},
    };
    for (const auto& c : cases) {
        UniverseEnv env(c.active_pairs, std::nullopt, c.trading_symbol);
        init_strategy();
        EXPECT_EQ(TRADING_SYMBOL(), c.trading) << c.active_pairs.value_or("-");
        EXPECT_EQ(PRIMARY_SYMBOL(), c.primary) << c.active_pairs.value_or("-");
    }
    Universe installed;
    installed.active_pairs = {TradingPair::parse("coinbase:XLM-EUR")};
    installed.trading_symbol = "XLMEUR";
    // install_universe sets the shared values directly, without the environment, and
    // PRIMARY_SYMBOL follows the installed first pair.
    install_universe(installed);
    EXPECT_EQ(PRIMARY_SYMBOL(), "XLM-EUR");
    UniverseEnv defaults(std::nullopt, std::nullopt, std::nullopt);
    // Restores the default universe so later tests do not start from the Coinbase one.
    init_strategy();
}

TEST(Universe, InstalledValuesOutliveAReinitialisation) {
    UniverseEnv first(std::nullopt, std::nullopt, "XLMTRY");
    init_strategy();
    // These references are taken before reinitialising. The later checks require them to stay
    // valid and keep XLMTRY, so init_strategy must not overwrite objects it has already handed
    // out.
    const std::string& before = TRADING_SYMBOL();
    const auto& profile = STRATEGY();
    {
        UniverseEnv second(std::nullopt, std::nullopt, std::nullopt);
        init_strategy();
    }
    EXPECT_EQ(before, "XLMTRY");
    EXPECT_EQ(profile["trading_symbol"], "XLMTRY");
    EXPECT_EQ(TRADING_SYMBOL(), "XLMEUR");
    EXPECT_THAT(ACTIVE_SYMBOLS(), ElementsAre("XLMEUR", "XLMUSDT", "XLMUSDC"));
}

// Later code reads these sections as maps and tells percents from fractions
// by value, so key order and the int/float split matter.
TEST(StrategyProfile, KeepsItsShape) {
    UniverseEnv env(std::nullopt, std::nullopt, std::nullopt);
    const core::Json profile = resolve_universe().strategy;

    Symbols keys;
    // The expected key list is not alphabetical, so the profile object must keep insertion order.
    for (const auto& [key, value] : profile.items())
        keys.push_back(key);
    EXPECT_THAT(keys, ElementsAreArray({"version", "updated_at", "active_symbols", "trading_symbol",
                                        "philosophy", "sentiment", "technical", "trend", "advanced",
                                        "market_intel", "dca", "take_profit", "trailing_stop",
                                        "risk_management", "capital", "scoring", "notes"}));
    EXPECT_EQ(profile["version"], 6);
    EXPECT_EQ(profile["philosophy"], "Agent IA libre — objectif +20%/mois — aucune regle imposee");

    const core::Json& risk = profile["risk_management"];
    // Comparing dumped text pins the number types as well: 8.0 must stay a float and 95 an int.
    // Here max_position_pct is a percent (95), while capital's is a fraction (0.95).
    EXPECT_EQ(risk.dump(),
              R"({"max_drawdown_pct":8.0,"daily_loss_limit_pct":3.0,"max_position_pct":95,)"
              R"("max_trades_per_day":10,"min_reserve_eur":2.0})");
    EXPECT_EQ(profile["capital"].dump(),
              R"({"max_position_pct":0.95,"reserve_eur":2.0,"min_trade_eur":5.0})");
    // A negative integer threshold: sell scoring runs below zero.
    EXPECT_EQ(profile["scoring"]["threshold_sell"], -4);
    EXPECT_EQ(profile["dca"]["levels"][2]["label"], "renforcement 2 (max)");
    EXPECT_EQ(profile["take_profit"]["levels"][0].dump(),
              R"({"gain_pct":3,"sell_pct":30,"label":"TP1 - securiser"})");
}

}  // namespace
}  // namespace orvane::universe::strategy
