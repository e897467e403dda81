// Volatility of a candle frame: realised volatility three ways (close to
// close, Parkinson, Garman-Klass), forecasts one or more periods ahead (EWMA,
// GARCH(1,1)), and the ATR stop distance adjusted to the regime.
//
// Volatilities are of log returns: per period for the forecasts, annualised
// with the square root of the periods per year for the realised series.
// Pure calculations, safe on any thread.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "regime/detector.hpp"

namespace orvane::regime {

enum class VolModel { CLOSE_TO_CLOSE, PARKINSON, GARMAN_KLASS, EWMA, GARCH };
// "close_to_close", "parkinson", "garman_klass", "ewma", "garch".
const char* to_string(VolModel m);

struct VolatilityForecast {
    VolModel model = VolModel::EWMA;
    double current_vol = 0;  // per period, 6 decimals
    double forecast_vol = 0;
    double confidence_low = 0;
    double confidence_high = 0;
    int forecast_horizon = 1;

    // {"model", "horizon", "current_vol", "forecast_vol", "confidence_low",
    // "confidence_high"}: the form the tool shows.
    Json to_json() const;
};

// One-period log returns of the frame: the "log_return_1" (else
// "LOG_RETURN_1") column when read, else ln(close / previous close); the
// first row is undefined.
std::vector<double> log_returns(const CandleFrame& frame, bool use_precomputed = true);

// Annualised volatility, one value per row (undefined until a full window).
// A frame shorter than `window` fails ("DataFrame trop petit (<n> lignes).
// Minimum <window> requises."); EWMA and GARCH fail ("Modele inconnu pour
// volatilite realisee: <model>").
std::vector<double> realized_vol(const CandleFrame& frame,
                                 VolModel model = VolModel::CLOSE_TO_CLOSE, int window = 20,
                                 double trading_periods = 365, bool use_precomputed = true);

// Forecast from `returns`, else from the frame's log returns. Undefined values
// are dropped; fewer than 30 returns fail ("Au moins 30 observations
// requises, recu <n>."). A GARCH fit that fails or does not converge logs a
// warning and answers the EWMA forecast (lambda 0.94).
VolatilityForecast forecast_vol(const std::optional<std::vector<double>>& returns,
                                VolModel model = VolModel::EWMA, int horizon = 1,
                                double lambda_ewma = 0.94, const CandleFrame* frame = nullptr,
                                bool use_precomputed = true);

// A GARCH(1,1) fit by Gaussian quasi-maximum likelihood on percent returns:
// y_t = mu + e_t, s2_t = omega + alpha e2_{t-1} + beta s2_{t-1}, s2_0 the
// sample variance; omega > 0, alpha, beta >= 0, alpha + beta < 1.
struct GarchFit {
    double mu = 0, omega = 0, alpha = 0, beta = 0;
    double log_likelihood = 0;
    std::vector<double> conditional_variance;  // s2_t, percent units squared
    std::vector<double> residuals;             // e_t, percent units
    int evaluations = 0;
};

class GarchFitError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Fits `returns_pct` (already scaled by 100). Throws GarchFitError when the
// series cannot carry a fit (fewer than 30 values, no variance) or the
// optimiser fails or does not converge.
GarchFit fit_garch(const std::vector<double>& returns_pct);

// Variance forecast `steps` ahead of the fit's last observation.
double garch_forecast_variance(const GarchFit& fit, int steps);

// Stop distance in price units: last defined ATR x base x regime factor
// (trend 0.8, range 1.0, high volatility 1.5, any other label 1.0), 8
// decimals; 0 when the frame has no ATR.
double atr_dynamic_stop(const CandleFrame& frame, std::string_view regime,
                        double base_multiplier = 2.0, int atr_period = 14,
                        bool use_precomputed = true);
double atr_dynamic_stop(const CandleFrame& frame, Regime regime, double base_multiplier = 2.0,
                        int atr_period = 14, bool use_precomputed = true);

}  // namespace orvane::regime
