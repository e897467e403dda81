// Position sizing: a fractional Kelly criterion estimated from the agent's
// own closed trades, fixed-risk ATR sizing (a share of equity between entry
// and stop), and their combination scaled by the model's confidence.
//
// Money in the market's quote currency ("eur" in the names), ratios as
// fractions (0.10 = 10 %). Pure calculations, safe on any thread. An input
// that is not a finite number never produces a position: every test is
// written so that NaN falls on the "nothing" side.
#pragma once

#include <optional>
#include <string>

#include "core/json.hpp"

namespace orvane::risk {

using Json = core::Json;

// A JSON number, or a text Python's float() reads ("0.13", "nan"); nothing
// for any other value. Journals and portfolio records hold both forms.
std::optional<double> read_number(const Json& v);

struct TradeStats {
    int n_trades = 0;
    double win_rate = 0.5;       // 4 decimals
    double avg_win_pct = 0.02;   // mean winning return, fraction, 6 decimals
    double avg_loss_pct = 0.02;  // mean absolute losing return, fraction, 6 decimals
    double sharpe = 0.0;         // mean / sample deviation x sqrt(252), 4 decimals

    // {"n_trades", "win_rate", "avg_win_pct", "avg_loss_pct", "sharpe"}
    Json to_json() const;
};

// Closed-trade statistics of the memory document's trade sequence (fields
// read: action, symbol, price, amount_eur). BUYs and SELLs pair first-in
// first-out per upper-cased symbol; trades without a symbol share one key of
// their own. Prices and amounts may be texts; a pair with one unreadable or
// non-finite value is dropped (its BUY stays consumed). Fewer than 10 returns
// give the default statistics with `n_trades` the number of returns.
TradeStats compute_trade_stats(const Json& trades, int lookback = 100);

// Half-Kelly (by default) capped at `max_fraction`; 0.0 with fewer than 10
// trades, no payoff or no edge. 6 decimals.
double kelly_fractional(const TradeStats& stats, double max_fraction = 0.25,
                        double kelly_multiplier = 0.5);

struct AtrSize {
    double position_eur = 0;        // 2 decimals
    double quantity_base = 0;       // 2 decimals
    double effective_risk_eur = 0;  // 2 decimals
    double effective_risk_pct = 0;  // 6 decimals
    double leverage = 1.0;

    Json to_json() const;
};

// Risk equity x risk_per_trade_pct between entry and entry - stop_distance.
// All zero when equity, entry or distance is not > 0. Not capped at the
// equity: the limit check does that.
AtrSize atr_position_size(double equity_eur, double risk_per_trade_pct, double entry,
                          double stop_distance);

struct CombinedSizing {
    double recommended_eur = 0;  // 2 decimals
    double kelly_eur = 0;
    double atr_eur = 0;
    // "atr_only", "kelly_only", "none", "kelly", "atr" or "confidence".
    std::string limiting_factor = "none";

    Json to_json() const;
};

// The smaller of the Kelly and ATR amounts, both scaled by the confidence
// multiplier; an amount that is not a finite number counts as 0.
CombinedSizing combine_sizing(double kelly, const AtrSize& atr_size, double equity_eur,
                              double confidence_multiplier = 1.0);

}  // namespace orvane::risk
