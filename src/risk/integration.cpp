/*
 * Assembles one risk-advice record: it chooses a stop distance, sizes a position, checks it
 * against the strategy's risk limits and, for an open position, builds and evaluates its exit
 * plan. get_risk_advice drives these numbered steps, calling regime::atr_dynamic_stop, the sizing
 * functions, _risk_limits_from_strategy with check_can_trade, and compute_exits with
 * evaluate_exit_signals. The helpers read the strategy and portfolio JSON, turning missing entries
 * into defaults and malformed ones into RiskLimitsError.
 */
#include "risk/integration.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/logging.hpp"
#include "core/numbers.hpp"
#include "core/settings.hpp"
#include "core/time.hpp"
#include "regime/volatility.hpp"

namespace orvane::risk {
namespace {

auto log() {
    return core::get_logger("xlm.risk");
}

// Share of equity risked per trade, passed to atr_position_size.
constexpr double kRiskPerTrade = 0.01;

// Returns a shared static empty object when the section is missing or not an object, so callers
// always search an object and the reference stays valid.
const Json& section(const Json& strategy, const char* name) {
    static const Json empty = Json::object();
    if (!strategy.is_object()) return empty;
    const auto it = strategy.find(name);
    return it != strategy.end() && it->is_object() ? *it : empty;
}

// A profile number: missing or null -> fallback; a number or a numeric text.
double profile_number(const Json& sec, const char* key, double fallback) {
    const auto it = sec.find(key);
    if (it == sec.end() || it->is_null()) return fallback;
    if (auto v = read_number(*it)) return *v;
    throw RiskLimitsError(std::string("RiskLimits invalide: ") + key + "=" + it->dump() +
                          " (nombre requis)");
}

// Refuses fractional, non-finite and very large values so the int cast stays in range: 30 passes,
// 30.5 fails.
int profile_whole(const Json& sec, const char* key, int fallback) {
    const double v = profile_number(sec, key, fallback);
    if (!std::isfinite(v) || v != std::floor(v) || std::fabs(v) > 1e9)
        throw RiskLimitsError(std::string("RiskLimits invalide: ") + key + "=" + core::py_repr(v) +
                              " (nombre entier requis)");
    return static_cast<int>(v);
}

// Above 1.0 a share is written in percent.
double as_fraction(double v) {
    // 8 becomes 0.08 and 0.5 stays 0.5; exactly 1.0 stays 1.0.
    return v > 1.0 ? v / 100.0 : v;
}

// std::clamp keeps a NaN, which the limits then refuse.
double clamp(double v, double lo, double hi) {
    return std::clamp(v, lo, hi);
}

// Gives no value for a non-object state, a missing key or null; otherwise it passes on
// read_number's result.
std::optional<double> state_number(const Json& state, const char* key) {
    if (!state.is_object()) return std::nullopt;
    const auto it = state.find(key);
    if (it == state.end() || it->is_null()) return std::nullopt;
    return read_number(*it);
}

}  // namespace

bool USE_REGIME_ATR() {
    try {
        // A std::logic_error from reading settings turns the flag off instead of failing the
        // advice.
        return core::settings().use_regime_atr;
    } catch (const std::logic_error&) {
        return false;
    }
}

Json build_portfolio_state(double equity, double cash, double position, double daily_pnl,
                           std::optional<double> ath) {
    Json s = Json::object();
    s["equity_eur"] = equity;
    s["cash_eur"] = cash;
    s["position_eur"] = position;
    s["daily_pnl_eur"] = daily_pnl;
    // Without an all-time high, the larger of equity and position plus cash is used.
    s["all_time_high_eur"] = ath ? *ath : std::max(equity, position + cash);
    return s;
}

RiskLimits _risk_limits_from_strategy(const Json& strategy) {
    const Json& rm = section(strategy, "risk_management");
    const Json& cap = section(strategy, "capital");
    RiskLimits::Fields f;
    // The default 8 becomes 0.08 inside [0.05, 0.5]; a profile value of 60 becomes 0.6 and is
    // clamped to 0.5.
    f.max_drawdown_pct = clamp(as_fraction(profile_number(rm, "max_drawdown_pct", 8.0)), 0.05, 0.5);
    f.daily_loss_limit_pct =
        clamp(as_fraction(profile_number(rm, "daily_loss_limit_pct", 3.0)), 0.01, 0.2);
    const double position_pct = profile_number(rm, "max_position_pct", 95.0);
    // A risk_management value above 1 is read as a percent. Otherwise capital.max_position_pct is
    // used as a fraction unconverted, so a risk_management value of 0.8 is ignored.
    const double exposure =
        position_pct > 1.0 ? position_pct / 100.0 : profile_number(cap, "max_position_pct", 0.95);
    f.max_exposure_pct = clamp(exposure, 0.1, 1.0);
    f.daily_loss_limit_eur = profile_number(rm, "daily_loss_limit_eur", 10.0);
    f.max_position_eur = profile_number(rm, "max_position_eur", 100.0);
    f.max_concurrent_dca_levels = profile_whole(rm, "max_concurrent_dca_levels", 3);
    f.cooldown_after_loss_minutes = profile_whole(rm, "cooldown_after_loss_minutes", 30);
    return RiskLimits(f);
}

Json get_risk_advice(const RiskAdviceParams& p) {
    const double price = p.current_price;
    if (!std::isfinite(price) || !(price > 0))
        throw std::invalid_argument("get_risk_advice: prix courant invalide: " +
                                    core::py_repr(price));
    const bool regime_switch = USE_REGIME_ATR();

    // 1. Stop distance: given, else the regime-adjusted ATR, else 2 %.
    double stop = 0;
    std::string source;
    if (p.atr_stop_distance && std::isfinite(*p.atr_stop_distance) && *p.atr_stop_distance > 0) {
        stop = *p.atr_stop_distance;
        source = "param";
    }
    // Tried only when the setting is on and both a frame and a regime are given. Its exceptions
    // are logged at debug level and the 2 % path follows.
    if (source.empty() && regime_switch && p.ohlcv_df != nullptr && p.regime) {
        try {
            const double d = regime::atr_dynamic_stop(*p.ohlcv_df, *p.regime);
            if (std::isfinite(d) && d > 0) {
                stop = d;
                source = "regime_atr_dynamic";
            }
        } catch (const std::exception& e) {
            log()->debug("atr_dynamic_stop indisponible ({}), fallback 2%",
                         regime::failure_text(e));
        }
    }
    if (source.empty()) {
        // Example: a price of 0.5 gives a stop of 0.01.
        stop = core::py_round(price * 0.02, 8);
        source = "fallback_2pct";
    }

    // 2-5. Sizing.
    const TradeStats stats = compute_trade_stats(p.trades);
    const double kelly = kelly_fractional(stats);
    // A missing equity counts as 0.
    const double equity = state_number(p.portfolio_state, "equity_eur").value_or(0.0);
    const AtrSize atr = atr_position_size(equity, kRiskPerTrade, price, stop);
    // An unreadable confidence counts as the lowest.
    const double confidence =
        std::isnan(p.confidence_score) ? 1.0 : std::clamp(p.confidence_score, 1.0, 10.0);
    // Confidence 1 gives 0.5, 5.5 gives 1.0 and 10 gives 1.5.
    const double multiplier = core::py_round(0.5 + (confidence - 1.0) / 9.0, 4);
    const CombinedSizing combined = combine_sizing(kelly, atr, equity, multiplier);

    // 6-7. Limits.
    const RiskLimits limits = _risk_limits_from_strategy(p.strategy ? *p.strategy : Json::object());
    const double intended =
        p.intended_position_eur ? *p.intended_position_eur : combined.recommended_eur;
    const RiskCheckResult check =
        check_can_trade(limits, p.portfolio_state, intended, p.last_loss_timestamp, p.clock);

    // 8. Exit plan of the open position.
    Json plan_json = nullptr;
    Json triggered = Json::array();
    if (p.position_active) {
        // A missing or non-positive entry falls back to the current price.
        const double entry = p.entry_price && *p.entry_price > 0 ? *p.entry_price : price;
        try {
            const ExitPlan plan = compute_exits(entry, stop, p.regime);
            for (const auto& level : evaluate_exit_signals(plan, price, p.bars_held))
                triggered.push_back(level.to_json());
            plan_json = plan.to_json();
        } catch (const std::exception& e) {
            log()->warn("compute_exits a echoue: {}", e.what());
            plan_json = nullptr;
            triggered = Json::array();
        }
    }

    // 9. The record.
    Json out = Json::object();
    Json kelly_json = Json::object();
    kelly_json["fraction"] = kelly;
    kelly_json["kelly_eur"] = combined.kelly_eur;
    kelly_json["stats"] = stats.to_json();
    out["kelly"] = std::move(kelly_json);
    out["atr_size"] = atr.to_json();
    out["combined"] = combined.to_json();
    Json limits_json = check.to_json();
    limits_json["limits_applied"] = limits.to_json();
    out["limits"] = std::move(limits_json);
    out["exit_plan"] = std::move(plan_json);
    out["exit_triggered"] = std::move(triggered);
    Json meta = Json::object();
    meta["regime_used"] = p.regime ? Json(*p.regime) : Json(nullptr);
    meta["atr_stop_distance_used"] = stop;
    meta["atr_source"] = source;
    meta["use_regime_atr_flag"] = regime_switch;
    meta["confidence_used"] = multiplier;
    // Uses the injected clock when one is given, so the timestamp can be fixed.
    meta["generated_at"] = core::epoch_seconds(p.clock ? p.clock->now() : core::real_clock().now());
    out["meta"] = std::move(meta);
    return out;
}

}  // namespace orvane::risk
