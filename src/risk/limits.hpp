// Portfolio-level circuit breakers checked before a new position: drawdown
// from the all-time high, daily loss in money and in percent of equity,
// exposure, maximum position size, available cash and a cooldown after a
// loss. The network pre-trade guard runs this check before it spends money,
// so it never fails open: a portfolio value or an intended amount that is not
// a finite number (or an intended amount below 0) blocks the trade, and each
// check is written so that NaN fails it.
//
// Money in the market's quote currency, ratios as fractions. Pure apart from
// reading the clock for the cooldown; safe on any thread.
#pragma once

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace orvane::risk {

using Json = core::Json;

// A RiskLimits value out of its bounds, not a finite number, or not whole
// where a whole number is required.
class RiskLimitsError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

struct RiskLimitFields {
    double max_drawdown_pct = 0.2;         // 0.05-0.5
    double daily_loss_limit_eur = 10.0;    // >= 1.0
    double daily_loss_limit_pct = 0.05;    // 0.01-0.2
    double max_exposure_pct = 0.8;         // 0.1-1.0
    double max_position_eur = 100.0;       // >= 1.0
    int max_concurrent_dca_levels = 3;     // 1-10 (carried, not checked here)
    int cooldown_after_loss_minutes = 30;  // 0-1440
};

// The validated limits: building one with a value out of bounds (NaN and
// infinities included) throws RiskLimitsError naming the field.
class RiskLimits {
  public:
    using Fields = RiskLimitFields;

    RiskLimits();
    explicit RiskLimits(const Fields& fields);

    const Fields& values() const { return f_; }

    // The seven fields as a plain map, in field order.
    Json to_json() const;

    struct FieldInfo {
        const char* name;
        const char* description;
        double min;
        double max;  // +inf when unbounded above
    };
    static const std::array<FieldInfo, 7>& fields();

  private:
    Fields f_;
};

struct RiskCheckResult {
    bool allowed = false;
    std::vector<std::string> reasons_blocked;
    std::vector<std::string> warnings;
    double current_drawdown_pct = 0;    // 4 decimals
    double current_daily_loss_eur = 0;  // 2 decimals
    double current_exposure_pct = 0;    // 4 decimals, before the intended trade

    Json to_json() const;
};

// (drawdown fraction, new all-time high): ATH = max(equity, previous ATH);
// (0.0, equity) when it is not > 0; else the drawdown to 6 decimals and the
// ATH to 2. Throws std::invalid_argument for a value that is not finite: a
// NaN must neither read as "no drawdown" nor be stored as the new high.
std::pair<double, double> update_drawdown_tracker(double equity_eur, double all_time_high_eur);

// The portfolio state is a record with equity_eur, cash_eur, position_eur,
// daily_pnl_eur and all_time_high_eur (numbers or numeric texts; missing or
// null keys count as 0, the ATH as equity). `last_loss_timestamp` is a Unix
// time in seconds; `clock` null means the real clock. A blocked trade is
// logged as a warning "Trade bloque: ...".
RiskCheckResult check_can_trade(const RiskLimits& limits, const Json& portfolio_state,
                                double intended_position_eur,
                                std::optional<double> last_loss_timestamp = std::nullopt,
                                const core::Clock* clock = nullptr);

}  // namespace orvane::risk
