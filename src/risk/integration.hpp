// The risk advice the position manager adds to its position signals: a
// recommended size (Kelly and ATR), the verdict of the risk limits and the
// exit plan with the exits the current price triggers. Informational only:
// nothing here places or cancels an order.
//
// Also the conversion of a strategy profile into risk limits, which the
// network pre-trade guard uses as it is.
#pragma once

#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "regime/detector.hpp"
#include "risk/exits.hpp"
#include "risk/limits.hpp"
#include "risk/sizing.hpp"

namespace orvane::risk {

using Json = core::Json;

// The regime switch (ORVANE_USE_REGIME_ATR of the settings snapshot): the
// position manager then fetches candles so the advice can take the
// regime-adjusted stop. Off until the settings are read.
bool USE_REGIME_ATR();

// The portfolio-state record of the limit check; a null ATH becomes
// max(equity, position + cash).
Json build_portfolio_state(double equity_eur, double cash_eur, double position_eur = 0.0,
                           double daily_pnl_eur = 0.0,
                           std::optional<double> all_time_high_eur = std::nullopt);

// The `risk_management` and `capital` sections of a profile shaped like
// STRATEGY turned into limits: drawdown and daily-loss shares in percent or
// fraction form (a value above 1.0 is a percent), clamped; the exposure from
// risk_management.max_position_pct when it is a percent, else from
// capital.max_position_pct; the other four fields as they are. Throws
// RiskLimitsError when a field is out of bounds or not a number.
RiskLimits _risk_limits_from_strategy(const Json& strategy);

// The arguments of get_risk_advice, which go by name.
struct RiskAdviceParams {
    double current_price = 0;
    Json portfolio_state = Json::object();
    Json trades = Json::array();  // the memory document's trade sequence
    std::optional<Json> strategy;
    std::optional<double> atr_stop_distance;
    std::optional<std::string> regime;  // a regime label
    const regime::CandleFrame* ohlcv_df = nullptr;
    double confidence_score = 5.0;
    std::optional<double> intended_position_eur;
    std::optional<double> last_loss_timestamp;  // Unix seconds
    bool position_active = false;
    int bars_held = 0;
    std::optional<double> entry_price;   // the open position's average entry
    const core::Clock* clock = nullptr;  // null: the real clock
};

// The risk-advice record: kelly, atr_size, combined, limits, exit_plan,
// exit_triggered, meta. Throws std::invalid_argument for a current price that
// is not a finite number > 0, and RiskLimitsError for a profile whose limits
// are out of bounds (the caller catches).
Json get_risk_advice(const RiskAdviceParams& p);

}  // namespace orvane::risk
