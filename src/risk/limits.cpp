/*
 * Validates risk limits when they are built and decides whether a new position may be opened.
 * check_can_trade first reads each portfolio value through state_value and collects every value it
 * cannot use. Any such input blocks the trade at once and reports NaN metrics. Otherwise it takes
 * the drawdown from update_drawdown_tracker and runs every limit test, so that all breached limits
 * are reported together. Drawdown warnings are added only when nothing blocks. The bounds table
 * from fields() drives both the constructor's checks and the error texts.
 */
#include "risk/limits.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/logging.hpp"
#include "core/numbers.hpp"
#include "core/time.hpp"
#include "risk/sizing.hpp"

namespace orvane::risk {
namespace {

// Marks a field with no upper bound. check_bound compares max against it to choose the ">= min"
// wording over a "[min, max]" range.
constexpr double kInf = std::numeric_limits<double>::infinity();

auto log() {
    return core::get_logger("xlm.risk");
}

// The separator goes only between items, so an empty vector gives an empty string and a single
// item comes back unchanged.
std::string join(const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// `value` within [min, max], written so that NaN is outside.
void check_bound(const RiskLimits::FieldInfo& info, double value) {
    // NaN fails both comparisons on its own. isfinite is still needed to reject +inf for fields
    // whose max is kInf, where value <= max would hold.
    if (std::isfinite(value) && value >= info.min && value <= info.max) return;
    std::string message = "RiskLimits invalide: ";
    message.append(info.name).append("=").append(core::py_repr(value));
    message.append(" (attendu un nombre fini ");
    if (info.max == kInf)
        message.append(">= ").append(core::py_repr(info.min));
    else
        message.append("[")
            .append(core::py_repr(info.min))
            .append(", ")
            .append(core::py_repr(info.max))
            .append("]");
    throw RiskLimitsError(message + ")");
}

// A portfolio value: missing or null -> `fallback`; a number or numeric
// text; anything else, or a value that is not finite, -> nullopt.
std::optional<double> state_value(const Json& state, const char* key, double fallback,
                                  std::string& shown) {
    // A state that is not an object gives the fallback for every key, so check_can_trade treats it
    // like an empty record. With cash at 0, any positive intended amount is then blocked.
    if (!state.is_object()) return fallback;
    const auto it = state.find(key);
    if (it == state.end() || it->is_null()) return fallback;
    const auto v = read_number(*it);
    // `shown` is set only when the key holds a value, and it only feeds the error message. Numbers
    // are rendered through py_repr and any other value as its JSON text.
    shown = it->is_number() ? core::py_repr(it->get<double>()) : it->dump();
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

}  // namespace

// ------------------------------------------------------------- RiskLimits

const std::array<RiskLimits::FieldInfo, 7>& RiskLimits::fields() {
    // The order matters: the constructor checks info[0] to info[6] against the fields in this
    // order. The integer fields have their bounds stored as doubles.
    static const std::array<FieldInfo, 7> info{{
        {"max_drawdown_pct", "Drawdown max tolere avant pause", 0.05, 0.5},
        {"daily_loss_limit_eur", "Perte journaliere maximale absolue", 1.0, kInf},
        {"daily_loss_limit_pct", "Perte journaliere max en % du capital", 0.01, 0.2},
        {"max_exposure_pct", "Exposure max (cash + crypto) en % capital", 0.1, 1.0},
        {"max_position_eur", "Position max absolue", 1.0, kInf},
        {"max_concurrent_dca_levels", "Nombre max d'entrees DCA simultanees", 1, 10},
        {"cooldown_after_loss_minutes", "Cooldown apres stop-loss", 0, 1440},
    }};
    return info;
}

// The defaults also pass through the validating constructor, so a default that is out of bounds
// would throw here.
RiskLimits::RiskLimits() : RiskLimits(Fields{}) {}

RiskLimits::RiskLimits(const Fields& f) : f_(f) {
    const auto& info = fields();
    // The first failing check throws, so the error names only the first out-of-bounds field in
    // table order. The two int fields are converted to double for the check.
    check_bound(info[0], f.max_drawdown_pct);
    check_bound(info[1], f.daily_loss_limit_eur);
    check_bound(info[2], f.daily_loss_limit_pct);
    check_bound(info[3], f.max_exposure_pct);
    check_bound(info[4], f.max_position_eur);
    check_bound(info[5], f.max_concurrent_dca_levels);
    check_bound(info[6], f.cooldown_after_loss_minutes);
}

Json RiskLimits::to_json() const {
    Json j = Json::object();
    j["max_drawdown_pct"] = f_.max_drawdown_pct;
    j["daily_loss_limit_eur"] = f_.daily_loss_limit_eur;
    j["daily_loss_limit_pct"] = f_.daily_loss_limit_pct;
    j["max_exposure_pct"] = f_.max_exposure_pct;
    j["max_position_eur"] = f_.max_position_eur;
    j["max_concurrent_dca_levels"] = f_.max_concurrent_dca_levels;
    j["cooldown_after_loss_minutes"] = f_.cooldown_after_loss_minutes;
    return j;
}

Json RiskCheckResult::to_json() const {
    Json j = Json::object();
    j["allowed"] = allowed;
    j["reasons_blocked"] = reasons_blocked;
    j["warnings"] = warnings;
    j["current_drawdown_pct"] = current_drawdown_pct;
    j["current_daily_loss_eur"] = current_daily_loss_eur;
    j["current_exposure_pct"] = current_exposure_pct;
    return j;
}

// ------------------------------------------------------------- drawdown

std::pair<double, double> update_drawdown_tracker(double equity, double all_time_high) {
    if (!std::isfinite(equity) || !std::isfinite(all_time_high))
        throw std::invalid_argument("update_drawdown_tracker: equity " + core::py_repr(equity) +
                                    " / ATH " + core::py_repr(all_time_high) +
                                    " (nombres finis requis)");
    // Equity above the previous ATH becomes the new ATH with a drawdown of 0. For example, equity
    // 900 with ATH 1000 gives (0.1, 1000.0), and equity 1100 with ATH 1000 gives (0.0, 1100.0).
    const double ath = std::max(equity, all_time_high);
    // Covers a zero or negative high and avoids dividing by zero. In this case equity is returned
    // without rounding.
    if (!(ath > 0)) return {0.0, equity};
    return {core::py_round((ath - equity) / ath, 6), core::py_round(ath, 2)};
}

// ------------------------------------------------------------- the check

RiskCheckResult check_can_trade(const RiskLimits& limits, const Json& state, double intended,
                                std::optional<double> last_loss_timestamp,
                                const core::Clock* clock) {
    using core::fixed;
    const auto& L = limits.values();
    RiskCheckResult r;

    // Inputs first: a value that is not a finite number decides nothing.
    std::vector<std::string> invalid;
    // On an unusable value this records a message and returns 0.0 as a placeholder. No limit test
    // ever sees the placeholder, because a non-empty `invalid` returns before the tests run.
    auto read = [&](const char* key, double fallback) {
        std::string shown;
        auto v = state_value(state, key, fallback, shown);
        if (!v) {
            invalid.push_back(std::string("Etat du portefeuille invalide: ") + key + "=" + shown +
                              " (nombre fini requis)");
            return 0.0;
        }
        return *v;
    };
    const double equity = read("equity_eur", 0.0);
    const double cash = read("cash_eur", 0.0);
    const double position = read("position_eur", 0.0);
    const double daily_pnl = read("daily_pnl_eur", 0.0);
    // A missing ATH falls back to the equity read just above, which gives a drawdown of 0.
    const double ath = read("all_time_high_eur", equity);
    // The `>= 0` test rejects negatives and NaN, and isfinite rejects +inf.
    if (!std::isfinite(intended) || !(intended >= 0))
        invalid.push_back("Montant de position invalide: " + core::py_repr(intended) +
                          " EUR (nombre fini >= 0 requis)");
    if (last_loss_timestamp && !std::isfinite(*last_loss_timestamp))
        invalid.push_back("Horodatage de la derniere perte invalide: " +
                          core::py_repr(*last_loss_timestamp));
    if (!invalid.empty()) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        r.allowed = false;
        r.reasons_blocked = std::move(invalid);
        // NaN metrics keep a blocked bad input from reading as a zero drawdown or zero exposure.
        // The warnings stay empty.
        r.current_drawdown_pct = r.current_daily_loss_eur = r.current_exposure_pct = nan;
        log()->warn("Trade bloque: {}", join(r.reasons_blocked, "; "));
        return r;
    }

    // All inputs are finite at this point, so this call does not throw.
    const double drawdown = update_drawdown_tracker(equity, ath).first;
    std::vector<std::string> blocked;

    // Each test is "not within the limit", so that a NaN blocks.
    if (!(drawdown <= L.max_drawdown_pct))
        blocked.push_back("Drawdown " + fixed(drawdown * 100.0, 1) + "% > limite " +
                          fixed(L.max_drawdown_pct * 100.0, 0) + "%");

    // Only a negative PnL counts as a loss. For example, a PnL of -12 with equity 200 gives a loss
    // of 12, which breaks the default 10 EUR limit, and a share of 0.06, which breaks the default
    // 0.05.
    const double daily_loss = daily_pnl < 0 ? -daily_pnl : 0.0;
    const double loss_share = equity > 0 ? daily_loss / equity : 0.0;
    if (!(daily_loss <= L.daily_loss_limit_eur))
        blocked.push_back("Perte journaliere " + fixed(daily_loss, 2) + " EUR > limite " +
                          fixed(L.daily_loss_limit_eur, 2) + " EUR");
    if (!(loss_share <= L.daily_loss_limit_pct))
        blocked.push_back("Perte journaliere " + fixed(loss_share * 100.0, 1) + "% > limite " +
                          fixed(L.daily_loss_limit_pct * 100.0, 0) + "%");

    // With equity at 0 or below, exposure is taken as 100%, which passes only a limit of exactly
    // 1.0. For example, position 50 plus intended 30 on equity 100 gives 0.8, which passes the 0.8
    // default because the test is `<=`.
    const double new_exposure = equity > 0 ? (position + intended) / equity : 1.0;
    if (!(new_exposure <= L.max_exposure_pct))
        blocked.push_back("Exposure " + fixed(new_exposure * 100.0, 1) + "% > limite " +
                          fixed(L.max_exposure_pct * 100.0, 0) + "%");

    // This test looks at the intended amount alone, not at the position plus the intended amount.
    if (!(intended <= L.max_position_eur))
        blocked.push_back("Position " + fixed(intended, 2) + " EUR > max " +
                          fixed(L.max_position_eur, 2) + " EUR");

    if (!(cash >= intended))
        blocked.push_back("Cash insuffisant: " + fixed(cash, 2) + " EUR pour une position de " +
                          fixed(intended, 2) + " EUR");

    // A cooldown of 0 minutes, or no loss timestamp, skips this test.
    if (last_loss_timestamp && L.cooldown_after_loss_minutes > 0) {
        const double now = core::epoch_seconds(clock ? clock->now() : core::real_clock().now());
        const double elapsed = now - *last_loss_timestamp;
        const double cooldown_s = L.cooldown_after_loss_minutes * 60.0;
        // For example, a 30-minute cooldown with the loss 600 s ago gives an elapsed time below
        // 1800 s and reports 20 minutes remaining. A timestamp in the future gives a negative
        // elapsed time and also blocks.
        if (!(elapsed >= cooldown_s))
            blocked.push_back(
                "Cooldown post stop-loss: " + fixed((cooldown_s - elapsed) / 60.0, 0) +
                " min restantes (total " + std::to_string(L.cooldown_after_loss_minutes) + " min)");
    }

    r.allowed = blocked.empty();
    if (r.allowed) {
        // The warning thresholds of 10% and 5% are fixed and do not depend on max_drawdown_pct.
        if (drawdown > 0.10)
            r.warnings.push_back("Drawdown " + fixed(drawdown * 100.0, 1) +
                                 "% > 10%, prudence recommandee");
        else if (drawdown > 0.05)
            r.warnings.push_back("Drawdown " + fixed(drawdown * 100.0, 1) +
                                 "%, tailles reduites conseillees");
    } else {
        log()->warn("Trade bloque: {}", join(blocked, "; "));
    }
    r.reasons_blocked = std::move(blocked);
    r.current_drawdown_pct = core::py_round(drawdown, 4);
    r.current_daily_loss_eur = core::py_round(daily_loss, 2);
    // The exposure reported here is the current position over equity, without the intended amount.
    r.current_exposure_pct = core::py_round(equity > 0 ? position / equity : 0.0, 4);
    return r;
}

}  // namespace orvane::risk
