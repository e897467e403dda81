// The position manager: the agent's position per market as records of the
// memory document, and the position signals the model reads each cycle
// (dollar-cost averaging below the average price, a three-step take-profit
// ladder, a trailing stop 2 % under the high once 3 % in profit, volume
// remarks and the risk advice). It never places an order: the model trades
// through the order tools and reports each executed trade back
// (update_position, or the post-trade workflow), and a sync corrects the
// primary record from the account.
//
// Records. `position` is the primary market's ("binance:XLMEUR") legacy
// record; `positions` maps every market key to its record and always holds
// the primary one too. Another market's trade never touches the primary
// record. The signal and DCA logic works on the primary record.
//
// Money rules kept here:
// - Every read-change-write of the memory document is one db::update_memory
//   (one store transaction): concurrent writers lose nothing. No exchange
//   call runs inside it; balances, prices and candles are read before.
// - One executed order changes the record once, whichever of update_position
//   and post_trade reports it first (the cycle's order ledger).
// - The sync values the account as free + locked XLM (coins under an open
//   take-profit/stop are still held) minus the other Binance markets'
//   records, in the agent's trading mode; a stale balance map is a failure.
// - A close (sync, RESET, the closing SELL) stamps `closed_at`; adoption from
//   the journal takes only a later BUY, so a closed position is not revived.
// - A BUY or SELL whose price or amount is not a finite number > 0 is
//   refused, nothing saved.
//
// Blocking; callable from any thread but the event loop (the store refuses
// it). The tools run their work on the worker pool.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/tool.hpp"
#include "market/binance_tools.hpp"

namespace orvane::analysis::run_cycle {
struct CycleSources;
}

namespace orvane::positions::position_manager {

using Json = core::Json;

inline constexpr std::string_view kPrimaryKey = "binance:XLMEUR";
inline constexpr std::size_t kPostMortemsKept = 10;

// The record of an inactive position (every field at its default).
Json default_position();

// With a market key: that market's record from `positions` (a default record
// when absent, not stored). Without: the legacy record when present and not
// empty, else positions["binance:XLMEUR"], else a default record. `mem`
// null: the stored document.
Json get_position(const Json* mem = nullptr, const std::optional<std::string>& pair_key = {});
// The `positions` map (empty when absent).
Json get_positions(const Json* mem = nullptr);
// Puts the record into `positions` and, for "binance:XLMEUR", into
// `position` too. Does not save.
void set_position(Json& mem, const std::string& pair_key, const Json& position);

// The market key of a symbol and exchange: a symbol holding ":" as it
// stands; else exchange (default binance) + ":" + upper-cased symbol; no
// symbol: the primary market.
std::string market_key(const std::optional<std::string>& symbol,
                       const std::optional<std::string>& exchange = {});

// The signals record. Numbers may be given as text. A price that is not a
// finite number > 0 gives an error record. `may_save` false evaluates
// without storing anything (high, trailing stop, adoption).
Json check_signals(const Json& current_price, const Json& volume_relative = 1.0,
                   bool may_save = true);

// "BUY", "SELL" or "RESET" (any case) applied to the record of `pair_key`
// (the primary market when null); the updated record, or an error record
// when a BUY or SELL has a price or amount that is not a finite number > 0.
// A BUY or SELL is mirrored into the traded market's shadow basket (best
// effort).
Json update_position(const std::string& action, const Json& price, const Json& amount_eur,
                     const std::optional<std::string>& pair_key = {});
Json reset_position();
// The sync result, or {"error": "Binance API: <message>"}.
Json sync_with_binance();
Json write_post_mortem(double exit_price, const std::string& exit_reason = "");

struct PositionOptions {
    core::Clock* clock = nullptr;  // null: the real clock
    // The account of the agent's trading mode. Empty: the live toolkit's
    // 15-second copy.
    std::function<market::binance_tools::BalanceSnapshot()> balances;
    // A symbol's last price (cached ticker); throws when unreadable. Empty:
    // the live toolkit's cached ticker.
    std::function<double(const std::string& symbol)> ticker_price;
    // The primary market's portfolio record in the agent's mode (cash
    // `quote_disponible`, equity `total_quote`) for the risk advice. Empty:
    // the advice is unavailable.
    std::function<Json()> primary_portfolio;
    // Raw kline rows (symbol, interval, limit). Empty: the live toolkit's
    // cached klines.
    std::function<Json(const std::string&, const std::string&, int)> klines;
    // The model's tool check_position_signals stores the high and trailing
    // stop only when its price is this close to the live one.
    double model_price_tolerance = 0.01;
};
void set_options(PositionOptions options);
PositionOptions current_options();

// The cheap-model call that enriches a long post-mortem reason: (task type,
// message, max tokens, temperature) -> reply. Absent: the reason stays.
using RouterCall = std::function<std::string(const std::string& task_type,
                                             const std::string& message, int max_tokens,
                                             double temperature)>;
void set_router_call(RouterCall call);

// get_position, check_position_signals, update_position, write_post_mortem,
// sync_position.
std::vector<core::SdkTool> tools();

// The cycle's position sources (sync, records, signals, update, post-mortem).
void plug_sources(analysis::run_cycle::CycleSources& sources);

}  // namespace orvane::positions::position_manager
