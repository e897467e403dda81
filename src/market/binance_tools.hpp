// Binance market and account access: prices, candles, 24-hour statistics,
// trades, order book, balances and fee rates, LIMIT orders and
// one-cancels-the-other (OCO) sell brackets. The toolkit is split along its
// seams: this header (the toolkit, its cached sources, the default toolkit),
// indicators.hpp (the pure indicator functions), binance_records.hpp (the
// canonical records) and binance_orders.hpp (orders, brackets and the list of
// brackets still owed).
//
// Every record is one of the canonical shapes the rest of the agent passes
// around (the other exchange adapters answer in the same shapes), so keys,
// key order and roundings are part of the contract.
//
// Reads go live market state -> process copy -> Redis -> REST, so a 60-second
// cycle and the tools asking for the same record cost one REST call at most.
//
// Money rules kept here:
// - Each logical order has one client order id; the REST client resolves an
//   unknown outcome by looking that id up and never sends the order twice.
// - "Read the balance, then place the order" runs under one lock per account,
//   so two callers never both spend the same free balance.
// - A bracket covers the quantity actually received (fee taken in XLM
//   subtracted, floored to the step size). An entry left without its bracket
//   is reported as unprotected and kept in a pending list that
//   retry_pending_brackets() works off; it is never forgotten.
// - A failed balance read is never an empty map (which would read as
//   "0 XLM"): it is an error, or the last map with its age.
// - Prices are rounded to the symbol's tick and refused when not > 0.
// - After every order the portfolio record and the balance copy are dropped.
//
// Thread-safe: operations are called from worker threads of the tool server
// and background jobs. The process copies are guarded by a lock held only
// while an entry is read or stored, never across a REST call.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace orvane::market {
class BinanceRest;
}

namespace orvane::market::binance_tools {

using Json = core::Json;

// Capital the portfolio record measures its profit against, and the goal.
inline constexpr double kStartingCapital = 100.0;
inline constexpr double kObjective = 120.0;
// Quote units a buy never spends, and the smallest buy.
inline constexpr double kReserve = 2.0;
inline constexpr double kMinBuyAmount = 5.0;
// A stop-limit leg sells at most this far under its stop price.
inline constexpr double kStopLimitFactor = 0.999;

// --------------------------------------------------------------- helpers

// "XLM" + rest -> rest; any other symbol is taken to be quoted in EUR.
std::string quote_asset_of(std::string_view symbol);
// TRADING_SYMBOL of the trading universe, "XLMEUR" when it cannot be read.
std::string default_symbol();
// Redis lifetime of klines:{interval}:... in seconds.
double klines_lifetime_s(std::string_view interval);
// A live candle record (open_time, close_time, open, high, low, close, volume,
// trades) as a 12-field REST row: open time repeated as close time, "0" for
// the three other volumes and the ignored field, 0 trades.
Json live_candle_to_row(const Json& candle);

// The account's positive free balances as last read, and what open orders
// hold (an XLM position under its take-profit and stop is locked, not gone).
struct BalanceSnapshot {
    std::map<std::string, double> free;
    // Seconds since the map was read from the account.
    double age_s = 0;
    // The refresh failed: this is the last map that was read, `age_s` old.
    bool stale = false;
    std::string error;  // the refresh failure, when stale
    std::map<std::string, double> locked;

    // Free balance of `asset` (upper-cased); 0.0 when the map does not list it.
    double get(std::string_view asset) const;
    // What the account holds of `asset`, free and locked: its value, as
    // opposed to what an order may spend.
    double total(std::string_view asset) const;
    // {"balances": {asset: free}, "age_s", "stale"[, "error"]}
    Json to_json() const;
};

// --------------------------------------------------------------- toolkit

struct ToolkitOptions {
    // Ages of the process copies and the order time stamps. Null: real clock.
    core::Clock* clock = nullptr;
    // Take prices and candles from the live market state when it is healthy.
    // Off for the test network: the streams follow the live exchange.
    bool use_live_state = true;
    // Put before every Redis key, so a test-network toolkit never mixes its
    // records with the live account's ("testnet:").
    std::string cache_prefix;
    // Each of the four parallel fetches of the advanced record.
    std::chrono::milliseconds fetch_timeout{15000};
    // How long the process copies count as fresh.
    std::chrono::milliseconds price_copy_age{10000};
    std::chrono::milliseconds balance_copy_age{15000};
};

// One Binance account on one network: the REST client, the process copies of
// prices and balances, and the account's order lock. Cheap to share; every
// operation may be called from any worker thread (never from the event-loop
// thread: they block on REST).
//
// `symbol` arguments: empty means default_symbol(); upper-cased.
class BinanceToolkit {
  public:
    explicit BinanceToolkit(std::shared_ptr<market::BinanceRest> client,
                            ToolkitOptions options = {});
    ~BinanceToolkit();
    BinanceToolkit(const BinanceToolkit&) = delete;
    BinanceToolkit& operator=(const BinanceToolkit&) = delete;

    std::shared_ptr<market::BinanceRest> client() const;
    const ToolkitOptions& options() const;

    // ---- cached sources
    // {"symbol", "price" (text)}.
    Json get_ticker_cached(std::string_view symbol = {});
    // Raw 12-field candle rows, oldest first.
    Json get_klines_cached(std::string_view symbol, std::string_view interval, int limit = 60);
    // Binance's 24-hour statistics object (ticker24h:{sym}, 30 s).
    Json get_ticker_24h_cached(std::string_view symbol);
    // The 15-second copy, refreshed from the account when older. When the
    // refresh fails the last map comes back marked stale with its age; when
    // there never was one, the failure is thrown.
    BalanceSnapshot get_balances_cached();
    // Free balance of one asset from a fresh or just-refreshed map; 0.0 only
    // when the account really lists nothing. Throws when the refresh fails.
    double get_balance_cached(std::string_view asset);

    // ---- records (exchange failures reach the caller)
    Json get_market_data(std::string_view symbol = {});
    Json get_advanced_data(std::string_view symbol = {});
    // interval "1h", "4h" or "1d"; anything else reads one-hour candles but is
    // echoed as requested.
    Json get_candles(std::string_view interval = "1h", int limit = 10,
                     std::string_view symbol = {});
    Json get_sentiment(std::string_view symbol = {});
    Json get_portfolio(std::string_view symbol = {});
    // Never fails: trade-fee rates, else the account's, else 0.1 %.
    Json get_fee_info(std::string_view symbol = {});

    // ---- orders: a result record, or {"error": text} when refused;
    // a failure reading the balance or placing the order is thrown.
    Json buy_xlm(double amount, std::optional<double> limit_price = std::nullopt,
                 std::string_view symbol = {});
    Json sell_xlm(double percent, std::optional<double> limit_price = std::nullopt,
                  std::string_view symbol = {});
    // Entry, then (both levels given) the OCO sell on what the entry
    // received. An entry not filled yet, or whose bracket the exchange
    // refused, is answered with oco_placed false, oco_pending true and a
    // "warning" starting "ENTREE NON PROTEGEE", and is kept for
    // retry_pending_brackets().
    Json buy_xlm_with_oco(double amount, std::optional<double> entry_price,
                          std::optional<double> take_profit, std::optional<double> stop_loss,
                          std::string_view symbol = {});
    // Failures come back as an error record.
    Json place_oco_sell(double quantity, double take_profit, double stop_loss,
                        std::string_view symbol = {});

    // Works off this network's pending brackets: an entry filled since is
    // bracketed and removed, an entry that ended without a fill is removed,
    // one still open stays. {"checked", "placed", "removed", "pending",
    // "errors"}. Meant for a periodic job and for start-up.
    Json retry_pending_brackets();
    
    // Drops the process copies (prices and balances).
    void forget_local_copies();

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;  // shared with fetches that outlive a time-out
};

// ------------------------------------------- the process-wide default toolkit

// Built on first use from the environment (BINANCE_TESTNET, the key pair of
// the keystore or environment).
std::shared_ptr<BinanceToolkit> default_toolkit();
// Replaces the default toolkit (tests, adapters).
void install_default_toolkit(std::shared_ptr<BinanceToolkit> toolkit);
// The shared client of the default toolkit.
std::shared_ptr<market::BinanceRest> get_client();
// Switches the default toolkit to the live or the test network; nothing
// happens when it is already there. The next use builds the new client.
void set_testnet(bool testnet);
bool is_testnet();
// A toolkit for one network, built from the environment, with the options
// that network needs (no live state and "testnet:" keys on the test network).
std::shared_ptr<BinanceToolkit> make_toolkit(bool testnet);

// The default toolkit's records are in binance_records.hpp, its orders in
// binance_orders.hpp; its cached sources:
Json get_ticker_cached(std::string_view symbol = {});
Json get_klines_cached(std::string_view symbol, std::string_view interval, int limit = 60);
BalanceSnapshot get_balances_cached();
double get_balance_cached(std::string_view asset);

// The command line (orvane-binance-tools): get_market_data,
// get_advanced_data, get_sentiment, get_portfolio, get_candles [interval]
// [limit], buy_xlm <amount>, sell_xlm <percent>, get_fees. Prints the result
// as JSON indented by 2. No command: usage line, status 1.
int binance_tools_cli(const std::vector<std::string>& args, std::ostream& out);

}  // namespace orvane::market::binance_tools
