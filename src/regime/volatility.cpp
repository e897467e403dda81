/*
 * Computes per-row realised volatility from a candle frame, forecasts per-period volatility with
 * EWMA or a GARCH(1,1) fit, and derives a regime-scaled ATR stop distance. realized_vol turns each
 * bar into a per-bar variance or a log return, then folds that over trailing windows. forecast_vol
 * gathers the defined returns from a series or a frame and routes them either to ewma_forecast or
 * to fit_garch followed by garch_forecast_variance. Both paths end in make_forecast, which turns
 * variances into volatilities with a rounded band. fit_garch minimises garch_objective with nlopt
 * COBYLA under persistence_constraint; the objective reads the series and counts its calls through
 * a GarchData. A GarchFitError from that path is caught in forecast_vol and answered with EWMA,
 * and no state survives between calls.
 */
#include "regime/volatility.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <nlopt.hpp>

#include "core/logging.hpp"
#include "core/numbers.hpp"

namespace orvane::regime {
namespace {

// Marks undefined rows in every output series; defined() treats it as absent.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Both fit_garch and forecast_vol refuse series shorter than this.
constexpr std::size_t kMinReturns = 30;
// Width of the forecast band, kept as the published figure.
constexpr double kBandZ = 1.96;

auto log() {
    return core::get_logger("xlm.regime");
}

// Rejects NaN and ±inf alike, so the log of a zero or negative price ratio counts as undefined.
bool defined(double v) {
    return std::isfinite(v);
}

// Population standard deviation of the last `count` values (0 with fewer).
double pstdev_tail(const std::vector<double>& xs, std::size_t count) {
    if (xs.size() < count || count == 0) return 0.0;
    const std::size_t from = xs.size() - count;
    double mean = 0;
    for (std::size_t i = from; i < xs.size(); ++i)
        mean += xs[i];
    mean /= static_cast<double>(count);
    double sq = 0;
    for (std::size_t i = from; i < xs.size(); ++i)
        sq += (xs[i] - mean) * (xs[i] - mean);
    // Divides by count, not count - 1: for the values 1 and 3, the mean is 2, the variance 1 and
    // the result 1.
    return std::sqrt(sq / static_cast<double>(count));
}

// Takes variances and returns volatilities as square roots, all four rounded to 6 decimals; the
// lower band is floored at 0 so it never goes negative.
VolatilityForecast make_forecast(VolModel model, double current_var, double forecast_var, double se,
                                 int horizon) {
    VolatilityForecast f;
    f.model = model;
    f.forecast_horizon = horizon;
    const double current = std::sqrt(current_var);
    const double forecast = std::sqrt(forecast_var);
    // For se = 0.0004, sqrt gives 0.02 and the half band is 1.96 × 0.02 = 0.0392.
    const double half_band = kBandZ * std::sqrt(se);
    f.current_vol = core::py_round(current, 6);
    f.forecast_vol = core::py_round(forecast, 6);
    f.confidence_low = core::py_round(std::max(0.0, forecast - half_band), 6);
    f.confidence_high = core::py_round(forecast + half_band, 6);
    return f;
}

// Requires a non-empty r because v[0] reads r[0]; forecast_vol guarantees at least 30 values. The
// variance is seeded with the first squared return.
VolatilityForecast ewma_forecast(const std::vector<double>& r, int horizon, double lambda) {
    const std::size_t n = r.size();
    std::vector<double> v(n);
    v[0] = r[0] * r[0];
    // The last return does not enter: v_i uses r_{i-1}.
    for (std::size_t i = 1; i < n; ++i)
        v[i] = lambda * v[i - 1] + (1.0 - lambda) * r[i - 1] * r[i - 1];
    const double current = v[n - 1];
    // The forecast variance grows linearly with the horizon, so the volatility grows with its
    // square root: a current variance of 0.0004 at horizon 4 gives 0.02 now and 0.04 ahead. The
    // spread is the population deviation of the last 30 variances.
    return make_forecast(VolModel::EWMA, current, current * horizon, pstdev_tail(v, 30), horizon);
}

// Gaussian negative log-likelihood per observation (without the constant) of
// the GARCH(1,1) recursion; +inf outside the admissible region.
struct GarchData {
    // The series being fitted; it must outlive the optimisation that reads it.
    const std::vector<double>* y;
    // s2_0 of the recursion, the sample variance set by fit_garch.
    double start_variance;
    // Incremented on every objective call and copied into GarchFit::evaluations.
    int evaluations = 0;
};

// Has the shape of nlopt's C objective; the gradient pointer is ignored because COBYLA is
// derivative-free. Inadmissible points return the largest double rather than inf, and fit_garch
// spots that sentinel through best < 1e300.
double garch_objective(unsigned, const double* x, double*, void* data) {
    auto* d = static_cast<GarchData*>(data);
    ++d->evaluations;
    const double mu = x[0], omega = x[1], alpha = x[2], beta = x[3];
    const double huge = std::numeric_limits<double>::max();
    // The negated tests also reject NaN parameters.
    if (!(omega > 0) || !(alpha >= 0) || !(beta >= 0)) return huge;
    const auto& y = *d->y;
    double s2 = d->start_variance, sum = 0, prev_e2 = 0;
    for (std::size_t t = 0; t < y.size(); ++t) {
        // From t = 1 on, the variance uses the previous squared residual and the previous
        // variance; t = 0 keeps the start variance.
        if (t > 0) s2 = omega + alpha * prev_e2 + beta * s2;
        if (!(s2 > 0) || !defined(s2)) return huge;
        const double e = y[t] - mu;
        prev_e2 = e * e;
        sum += std::log(s2) + prev_e2 / s2;
    }
    const double value = 0.5 * sum / static_cast<double>(y.size());
    return defined(value) ? value : huge;
}

// Keeps alpha + beta just below 1, so the strict check in fit_garch can pass.
constexpr double kPersistenceCap = 1.0 - 1e-6;

// nlopt counts the constraint as met when this is ≤ 0, that is alpha + beta ≤ kPersistenceCap;
// x[2] and x[3] are alpha and beta in fit_garch's parameter order.
double persistence_constraint(unsigned, const double* x, double*, void*) {
    return x[2] + x[3] - kPersistenceCap;
}

}  // namespace

const char* to_string(VolModel m) {
    switch (m) {
        case VolModel::CLOSE_TO_CLOSE:
            return "close_to_close";
        case VolModel::PARKINSON:
            return "parkinson";
        case VolModel::GARMAN_KLASS:
            return "garman_klass";
        case VolModel::EWMA:
            return "ewma";
        case VolModel::GARCH:
            return "garch";
    }
    // Reached only for a value outside the listed enumerators.
    return "ewma";
}

Json VolatilityForecast::to_json() const {
    Json j = Json::object();
    j["model"] = to_string(model);
    j["horizon"] = forecast_horizon;
    j["current_vol"] = current_vol;
    j["forecast_vol"] = forecast_vol;
    j["confidence_low"] = confidence_low;
    j["confidence_high"] = confidence_high;
    return j;
}

// The precomputed column is returned unchanged, with its own undefined rows. The computed path
// leaves row 0, and any row whose ratio is not finite, as NaN.
std::vector<double> log_returns(const CandleFrame& frame, bool use_precomputed) {
    if (use_precomputed)
        if (const auto* c = frame.column("log_return_1", "LOG_RETURN_1")) return *c;
    std::vector<double> r(frame.size(), kNaN);
    for (std::size_t i = 1; i < frame.size(); ++i) {
        const double v = std::log(frame.close[i] / frame.close[i - 1]);
        if (defined(v)) r[i] = v;
    }
    return r;
}

std::vector<double> realized_vol(const CandleFrame& frame, VolModel model, int window,
                                 double trading_periods, bool use_precomputed) {
    frame.check_shape();
    const std::size_t n = frame.size();
    // window < 1 is tested before the cast, so a negative window cannot wrap into a huge size.
    if (window < 1 || n < static_cast<std::size_t>(window))
        throw std::invalid_argument("DataFrame trop petit (" + std::to_string(n) +
                                    " lignes). Minimum " + std::to_string(window) + " requises.");
    const auto w = static_cast<std::size_t>(window);
    // Annualising factor: with 365 periods, sqrt(365) ≈ 19.105.
    const double annual = std::sqrt(trading_periods);
    std::vector<double> per_bar(n, kNaN);
    // Parkinson and Garman-Klass give per-bar variances, which are averaged and then
    // square-rooted. Close to close gives returns, whose sample deviation is taken instead.
    bool root_of_mean = true;
    switch (model) {
        case VolModel::CLOSE_TO_CLOSE:
            per_bar = log_returns(frame, use_precomputed);
            root_of_mean = false;
            break;
        case VolModel::PARKINSON:
            for (std::size_t i = 0; i < n; ++i) {
                const double hl = std::log(frame.high[i] / frame.low[i]);
                per_bar[i] = hl * hl / (4.0 * std::numbers::ln2);
            }
            break;
        case VolModel::GARMAN_KLASS:
            for (std::size_t i = 0; i < n; ++i) {
                const double hl = std::log(frame.high[i] / frame.low[i]);
                const double co = std::log(frame.close[i] / frame.open[i]);
                const double v = 0.5 * hl * hl - (2.0 * std::numbers::ln2 - 1.0) * co * co;
                // The close-open term can outweigh the range term; a negative estimate is clipped
                // to 0. A non-finite input, such as a zero low, leaves NaN and so empties every
                // window that holds it.
                per_bar[i] = defined(v) ? std::max(0.0, v) : kNaN;
            }
            break;
        default:
            throw std::invalid_argument(std::string("Modele inconnu pour volatilite realisee: ") +
                                        to_string(model));
    }
    std::vector<double> out(n, kNaN);
    // end is one past the window's last row and the value lands at end - 1, so the first w - 1
    // rows stay NaN. With computed returns, row 0 is NaN, so a close-to-close series starts at row
    // w.
    for (std::size_t end = w; end <= n; ++end) {
        // A window holding an undefined value has no value.
        double sum = 0;
        bool complete = true;
        for (std::size_t i = end - w; i < end; ++i) {
            if (!defined(per_bar[i])) {
                complete = false;
                break;
            }
            sum += per_bar[i];
        }
        if (!complete) continue;
        const double mean = sum / static_cast<double>(w);
        if (root_of_mean) {
            out[end - 1] = std::sqrt(mean) * annual;
        } else {
            // A one-row window has no sample deviation.
            if (w < 2) continue;
            double sq = 0;
            for (std::size_t i = end - w; i < end; ++i)
                sq += (per_bar[i] - mean) * (per_bar[i] - mean);
            // Divides by w - 1 (sample deviation), unlike pstdev_tail.
            out[end - 1] = std::sqrt(sq / static_cast<double>(w - 1)) * annual;
        }
    }
    return out;
}

GarchFit fit_garch(const std::vector<double>& y) {
    const std::size_t n = y.size();
    if (n < kMinReturns)
        throw GarchFitError("GARCH: au moins 30 observations requises, recu " + std::to_string(n));
    double mean = 0;
    for (double v : y) {
        if (!defined(v)) throw GarchFitError("GARCH: rendement non fini");
        mean += v;
    }
    mean /= static_cast<double>(n);
    double var = 0;
    for (double v : y)
        var += (v - mean) * (v - mean);
    var /= static_cast<double>(n);
    // A constant series has zero variance, and a non-finite variance can come from overflow.
    if (!(var > 0) || !defined(var)) throw GarchFitError("GARCH: variance nulle, rien a estimer");

    GarchData data{&y, var};
    nlopt::opt opt(nlopt::LN_COBYLA, 4);
    const double sd = std::sqrt(var);
    // mu stays within 10 sample deviations of the mean; omega lies between 1e-8 and 10 times the
    // sample variance; alpha and beta lie in [0, 1].
    opt.set_lower_bounds({mean - 10 * sd, var * 1e-8, 0.0, 0.0});
    opt.set_upper_bounds({mean + 10 * sd, var * 10, 1.0, 1.0});
    opt.set_min_objective(garch_objective, &data);
    opt.add_inequality_constraint(persistence_constraint, nullptr, 0.0);
    // With a sample variance of 4, omega starts at 0.2 and its initial step is 0.1.
    std::vector<double> x{mean, var * 0.05, 0.05, 0.90};
    // COBYLA moves in absolute units: omega lives on the variance's scale,
    // the mean on the deviation's.
    opt.set_initial_step({0.1 * sd, 0.5 * x[1], 0.05, 0.05});
    opt.set_xtol_rel(1e-8);
    opt.set_ftol_rel(1e-12);
    opt.set_maxeval(20000);
    double best = 0;
    nlopt::result result;
    // Exceptions thrown by nlopt become GarchFitError, so forecast_vol's catch covers them too.
    try {
        result = opt.optimize(x, best);
    } catch (const std::exception& e) {
        throw GarchFitError(std::string("GARCH: echec de l'optimiseur (") + e.what() + ")");
    }
    // Negative nlopt codes are failures; hitting the evaluation or time limit is also refused, and
    // the remaining positive codes count as converged.
    if (result == nlopt::MAXEVAL_REACHED || result == nlopt::MAXTIME_REACHED || result < 0)
        throw GarchFitError("GARCH: l'optimiseur n'a pas converge (code " +
                            std::to_string(static_cast<int>(result)) + ")");
    GarchFit fit;
    fit.mu = x[0];
    fit.omega = x[1];
    fit.alpha = x[2];
    fit.beta = x[3];
    fit.evaluations = data.evaluations;
    // COBYLA may end slightly outside its constraint, so admissibility is checked again. best ≥
    // 1e300 means only sentinel values were seen.
    if (!(fit.omega > 0) || !(fit.alpha >= 0) || !(fit.beta >= 0) ||
        !(fit.alpha + fit.beta < 1.0) || !defined(fit.mu) || !(best < 1e300))
        throw GarchFitError("GARCH: estimation hors du domaine admissible");

    fit.conditional_variance.resize(n);
    fit.residuals.resize(n);
    // Replays the recursion with the fitted parameters and the same start variance as the
    // objective. The log-likelihood here keeps the log(2π) constant and is summed, not averaged.
    double s2 = var, prev_e2 = 0, ll = 0;
    for (std::size_t t = 0; t < n; ++t) {
        if (t > 0) s2 = fit.omega + fit.alpha * prev_e2 + fit.beta * s2;
        const double e = y[t] - fit.mu;
        fit.conditional_variance[t] = s2;
        fit.residuals[t] = e;
        prev_e2 = e * e;
        ll += -0.5 * (std::log(2 * std::numbers::pi) + std::log(s2) + prev_e2 / s2);
    }
    fit.log_likelihood = ll;
    return fit;
}

// Example with omega 0.1, alpha 0.1, beta 0.8, last residual 2 and last variance 1: step 1 gives
// 0.1 + 0.4 + 0.8 = 1.3, and step 2 gives 0.1 + 0.9 × 1.3 = 1.27.
double garch_forecast_variance(const GarchFit& fit, int steps) {
    if (fit.residuals.empty()) throw GarchFitError("GARCH: modele vide");
    const double last_e = fit.residuals.back();
    double v = fit.omega + fit.alpha * last_e * last_e + fit.beta * fit.conditional_variance.back();
    // steps ≤ 1 returns the one-step value.
    for (int h = 2; h <= steps; ++h)
        v = fit.omega + (fit.alpha + fit.beta) * v;
    return v;
}

VolatilityForecast forecast_vol(const std::optional<std::vector<double>>& returns, VolModel model,
                                int horizon, double lambda_ewma, const CandleFrame* frame,
                                bool use_precomputed) {
    std::vector<double> r;
    if (returns) {
        r = defined_values(*returns);
    } else if (frame != nullptr) {
        frame->check_shape();
        r = defined_values(log_returns(*frame, use_precomputed));
    } else {
        throw std::invalid_argument(
            "forecast_vol: fournir une serie de rendements (returns) ou un DataFrame (df)");
    }
    if (r.size() < kMinReturns)
        throw std::invalid_argument("Au moins 30 observations requises, recu " +
                                    std::to_string(r.size()) + ".");
    if (horizon < 1)
        throw std::invalid_argument("Horizon de prevision invalide: " + std::to_string(horizon));

    // EWMA uses lambda_ewma as given; everything else except GARCH is refused.
    if (model == VolModel::EWMA) return ewma_forecast(r, horizon, lambda_ewma);
    if (model != VolModel::GARCH)
        throw std::invalid_argument(std::string("Modele inconnu pour prevision: ") +
                                    to_string(model) + ". Utiliser EWMA ou GARCH.");
    try {
        // fit_garch works on percent returns. Variances come back in percent squared, hence the /
        // 10000, and residuals in percent, hence the / 100: a variance of 4 becomes 0.0004, a
        // volatility of 0.02.
        std::vector<double> pct(r.size());
        for (std::size_t i = 0; i < r.size(); ++i)
            pct[i] = r[i] * 100.0;
        const GarchFit fit = fit_garch(pct);
        const double current = fit.conditional_variance.back() / 10000.0;
        const double forecast = garch_forecast_variance(fit, horizon) / 10000.0;
        const double se = pstdev_tail(fit.residuals, 30) / 100.0;
        return make_forecast(VolModel::GARCH, current, forecast, se, horizon);
    } catch (const GarchFitError& e) {
        log()->warn("GARCH indisponible ({}), fallback EWMA", e.what());
        // The EWMA answer uses 0.94 whatever lambda_ewma was.
        return ewma_forecast(r, horizon, 0.94);
    }
}

double atr_dynamic_stop(const CandleFrame& frame, std::string_view regime, double base_multiplier,
                        int atr_period, bool use_precomputed) {
    frame.check_shape();
    const std::vector<double>* column =
        use_precomputed ? frame.column("ATRr_14", "atr_14") : nullptr;
    // With no precomputed column, the ATR is computed over atr_period. No defined ATR value gives
    // 0.
    const double last =
        last_defined(column ? *column : compute_atr(frame, atr_period)).value_or(0.0);
    double factor = 1.0;
    // Example: ATR 0.05, base 2 and trend_up give 0.05 × 2 × 0.8 = 0.08.
    if (regime == "trend_up" || regime == "trend_down")
        factor = 0.8;
    else if (regime == "high_vol")
        factor = 1.5;
    return core::py_round(last * base_multiplier * factor, 8);
}

double atr_dynamic_stop(const CandleFrame& frame, Regime regime, double base_multiplier,
                        int atr_period, bool use_precomputed) {
    // Converts the regime to its label so both overloads share one path.
    return atr_dynamic_stop(frame, to_string(regime), base_multiplier, atr_period, use_precomputed);
}

}  // namespace orvane::regime
