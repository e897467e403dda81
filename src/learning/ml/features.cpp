/*
 * Builds the classifier's feature columns from a candle history, plus any indicator columns
 * already in the table. Each result is stored as a named column aligned with the candle rows.
 * Series mark missing values as NaN, and the dividing, differencing and rolling helpers pass their
 * output through finite, so infinities never reach the table. rolling fills a value only where its
 * whole window is present; the mean, min, max, slope, autocorrelation, std, skew and kurtosis
 * helpers all build on it. engineer adds columns in a fixed order, some only when named indicators
 * or windows exist; feature_names, row and latest_snapshot then read the feat_ columns back by
 * name.
 */
#include "learning/ml/features.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "core/logging.hpp"
#include "core/numbers.hpp"

namespace orvane::learning::ml {

namespace {

constexpr const char* kLogger = "xlm.indicators.features";

using Series = std::vector<double>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool present(double v) { return std::isfinite(v); }

// Whatever is not a finite number is missing.
Series finite(Series x) {
    for (double& v : x)
        if (!std::isfinite(v)) v = kNaN;
    return x;
}

// A missing value on either side, or a zero divisor, gives NaN for that row.
Series divide(const Series& a, const Series& b) {
    Series out(a.size(), kNaN);
    for (std::size_t i = 0; i < a.size(); ++i)
        if (present(a[i]) && present(b[i]) && b[i] != 0) out[i] = a[i] / b[i];
    return finite(std::move(out));
}

// (x - x k rows earlier) / x k rows earlier.
Series change(const Series& x, int k) {
    Series out(x.size(), kNaN);
    const auto K = static_cast<std::size_t>(k);
    // The first k rows have no earlier value and stay NaN.
    for (std::size_t i = K; i < x.size(); ++i)
        if (present(x[i]) && present(x[i - K]) && x[i - K] != 0)
            out[i] = (x[i] - x[i - K]) / x[i - K];
    return finite(std::move(out));
}

// Gives x[i] - x[i - k], NaN for the first k rows or where either value is missing; engineer
// applies it to log closes to get log returns.
Series difference(const Series& x, int k) {
    Series out(x.size(), kNaN);
    const auto K = static_cast<std::size_t>(k);
    for (std::size_t i = K; i < x.size(); ++i)
        if (present(x[i]) && present(x[i - K])) out[i] = x[i] - x[i - K];
    return finite(std::move(out));
}

// fn(first, last) over every full window [i - w + 1, i] without a missing
// value; NaN elsewhere.
template <class Fn>
Series rolling(const Series& x, int w, Fn fn) {
    Series out(x.size(), kNaN);
    // A window below 1 yields all NaN.
    if (w < 1) return out;
    const auto W = static_cast<std::size_t>(w);
    std::size_t run = 0;  // consecutive present values ending at i
    for (std::size_t i = 0; i < x.size(); ++i) {
        // A missing value resets the run, so no window containing NaN is computed. With w = 3 and
        // NaN only at row 4, rows 0, 1 and 4..6 stay NaN, and row 7 is the first filled again.
        run = present(x[i]) ? run + 1 : 0;
        // fn receives the half-open range [first, last) of exactly W values.
        if (run >= W) out[i] = fn(&x[i + 1 - W], &x[i] + 1);
    }
    return finite(std::move(out));
}

double mean_of(const double* b, const double* e) {
    double s = 0;
    for (const double* p = b; p != e; ++p) s += *p;
    // rolling always passes at least one value, so the division is never by zero there.
    return s / static_cast<double>(e - b);
}

// Central moments of order 2..4 (sums over n, not divided).
struct Moments {
    double n, m2, m3, m4;
};
// Two passes: the mean first, then the sums of squared, cubed and fourth-power deviations.
Moments moments(const double* b, const double* e) {
    const double mu = mean_of(b, e);
    Moments m{static_cast<double>(e - b), 0, 0, 0};
    for (const double* p = b; p != e; ++p) {
        const double d = *p - mu, d2 = d * d;
        m.m2 += d2;
        m.m3 += d2 * d;
        m.m4 += d2 * d2;
    }
    return m;
}

// Variances this small are rounding noise of a flat window.
constexpr double kFlat = 1e-14;

Series rolling_mean(const Series& x, int w) { return rolling(x, w, mean_of); }

Series rolling_min(const Series& x, int w) {
    return rolling(x, w, [](const double* b, const double* e) { return *std::min_element(b, e); });
}
Series rolling_max(const Series& x, int w) {
    return rolling(x, w, [](const double* b, const double* e) { return *std::max_element(b, e); });
}

// Slope of the least-squares line through the window against 0..w-1.
Series rolling_slope(const Series& x, int w) {
    return rolling(x, w, [](const double* b, const double* e) {
        const double n = static_cast<double>(e - b);
        // The positions 0..n-1 have mean (n - 1) / 2. For the window 1, 2, 4: xm = 1, ym = 7/3,
        // sxy = 4/3 + 0 + 5/3 = 3 and sxx = 2, so the slope is 1.5.
        const double xm = (n - 1) / 2.0, ym = mean_of(b, e);
        double sxy = 0, sxx = 0;
        for (const double* p = b; p != e; ++p) {
            const double dx = static_cast<double>(p - b) - xm;
            sxy += dx * (*p - ym);
            sxx += dx * dx;
        }
        // A one-value window has sxx = 0 and yields NaN.
        return sxx == 0 ? kNaN : sxy / sxx;
    });
}

// Correlation of the window without its first `lag` values with the window
// without its last `lag`.
Series rolling_autocorr(const Series& x, int w, int lag) {
    return rolling(x, w, [lag](const double* b, const double* e) {
        const double* a0 = b + lag;  // later part
        const double* b0 = b;        // earlier part
        // Number of aligned pairs: a window of 20 with lag 5 correlates 15 pairs; fewer than 2
        // pairs gives NaN.
        const std::ptrdiff_t n = (e - b) - lag;
        if (n < 2) return kNaN;
        const double ma = mean_of(a0, a0 + n), mb = mean_of(b0, b0 + n);
        double sab = 0, saa = 0, sbb = 0;
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const double da = a0[i] - ma, db = b0[i] - mb;
            sab += da * db;
            saa += da * da;
            sbb += db * db;
        }
        // A constant part has no variance, so the correlation is NaN rather than a division by
        // zero.
        if (saa == 0 || sbb == 0) return kNaN;
        return sab / std::sqrt(saa * sbb);
    });
}

Series zeros_ones(const std::vector<bool>& flags) {
    Series out(flags.size());
    for (std::size_t i = 0; i < flags.size(); ++i) out[i] = flags[i] ? 1.0 : 0.0;
    return out;
}

// 1 where a > b (a comparison with a missing value is false).
Series greater(const Series& a, const Series& b) {
    std::vector<bool> f(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) f[i] = present(a[i]) && present(b[i]) && a[i] > b[i];
    return zeros_ones(f);
}

// The same rule against a fixed threshold: a missing value gives 0.
Series greater(const Series& a, double b) {
    std::vector<bool> f(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) f[i] = present(a[i]) && a[i] > b;
    return zeros_ones(f);
}

}  // namespace

// ================================================================== table

const std::vector<double>* FeatureTable::column(const std::string& name) const {
    // Linear search by name. The returned pointer points into columns, and set may move that
    // storage when it appends, which is why engineer copies indicator columns.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return &columns[i];
    return nullptr;
}

void FeatureTable::set(const std::string& name, std::vector<double> values) {
    // Each column must hold exactly one value per row.
    if (values.size() != rows())
        throw std::invalid_argument("colonne " + name + " de " + std::to_string(values.size()) +
                                    " valeurs pour " + std::to_string(rows()) + " lignes");
    // An existing name is replaced in place and keeps its position; a new name is appended, so
    // column order is the order of first set.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
            columns[i] = std::move(values);
            return;
        }
    }
    names.push_back(name);
    columns.push_back(std::move(values));
}

std::vector<std::string> FeatureTable::feature_names() const {
    std::vector<std::string> out;
    // Keeps column order and only names starting with feat_.
    for (const auto& n : names)
        if (n.starts_with("feat_")) out.push_back(n);
    return out;
}

std::vector<double> FeatureTable::row(std::size_t i, const std::vector<std::string>& wanted) const {
    // Missing columns, out-of-range rows and non-finite values all become 0.0, so the row always
    // has one entry per wanted name.
    std::vector<double> out(wanted.size(), 0.0);
    for (std::size_t k = 0; k < wanted.size(); ++k) {
        const auto* c = column(wanted[k]);
        if (c && i < c->size() && present((*c)[i])) out[k] = (*c)[i];
    }
    return out;
}

// ============================================================= statistics

std::vector<double> rolling_std(const std::vector<double>& x, int w) {
    // Sample standard deviation, dividing by n - 1; a window of 1 gives NaN.
    return rolling(x, w, [](const double* b, const double* e) {
        const auto n = e - b;
        if (n < 2) return kNaN;
        return std::sqrt(moments(b, e).m2 / static_cast<double>(n - 1));
    });
}

std::vector<double> rolling_skew(const std::vector<double>& x, int w) {
    // Skewness g1 scaled by sqrt(n(n-1)) / (n-2); it needs at least 3 values and a variance above
    // kFlat.
    return rolling(x, w, [](const double* b, const double* e) {
        const Moments m = moments(b, e);
        if (m.n < 3) return kNaN;
        const double v = m.m2 / m.n;
        if (v <= kFlat) return kNaN;
        const double g1 = (m.m3 / m.n) / std::pow(v, 1.5);
        return std::sqrt(m.n * (m.n - 1)) / (m.n - 2) * g1;
    });
}

std::vector<double> rolling_kurt(const std::vector<double>& x, int w) {
    // Bias-corrected kurtosis built from g2. The final subtraction of 3(n - 1) makes the result an
    // excess measure, near 0 for normally distributed data. It needs at least 4 values and a
    // non-flat window.
    return rolling(x, w, [](const double* b, const double* e) {
        const Moments m = moments(b, e);
        const double n = m.n;
        if (n < 4) return kNaN;
        const double v = m.m2 / n;
        if (v <= kFlat) return kNaN;
        const double g2 = (m.m4 / n) / (v * v);  // not in excess
        return (n - 1) / ((n - 2) * (n - 3)) * ((n + 1) * g2 - 3 * (n - 1));
    });
}

// ================================================================ engineer

FeatureTable engineer(const backtest::PriceHistory& candles, const std::vector<int>& windows) {
    FeatureTable t;
    t.candles = candles;
    return engineer(std::move(t), windows);
}

FeatureTable engineer(FeatureTable t, const std::vector<int>& windows) {
    // Every window is checked before any column is computed.
    for (int w : windows)
        if (w < 1) throw std::invalid_argument("fenetre de features invalide: " + std::to_string(w));
    const std::size_t n = t.rows();
    const auto& c = t.candles.close;
    const auto& h = t.candles.high;
    const auto& l = t.candles.low;
    const auto& v = t.candles.volume;
    auto has_window = [&](int w) { return std::find(windows.begin(), windows.end(), w) != windows.end(); };
    // Indicator columns under either of their names, copied: adding a
    // feature column may move the table's columns.
    auto indicator = [&](const char* name, const char* alt) -> std::optional<Series> {
        if (const auto s = t.column(name)) return *s;
        if (const auto s = t.column(alt)) return *s;
        return std::nullopt;
    };

    Series ln_c(n);
    // A non-positive close gets a NaN log, so every return touching it is missing.
    for (std::size_t i = 0; i < n; ++i) ln_c[i] = c[i] > 0 ? std::log(c[i]) : kNaN;
    // Kept as a named series because the return-volatility columns below are computed from it.
    const Series log_ret = difference(ln_c, 1);
    t.set("feat_log_return_1", log_ret);
    for (int w : windows) {
        t.set("feat_log_return_" + std::to_string(w), difference(ln_c, w));
        t.set("feat_return_" + std::to_string(w), change(c, w));
        t.set("feat_momentum_" + std::to_string(w), change(c, w));
    }
    std::vector<std::pair<int, Series>> return_vols;
    for (int w : windows) {
        // A window longer than the history gets no return-volatility or vol-of-vol column at all,
        // while the other windowed features are still set, as all-NaN columns.
        if (static_cast<std::size_t>(w) > n) continue;
        Series vol = rolling_std(log_ret, w);
        t.set("feat_return_vol_" + std::to_string(w), vol);
        return_vols.emplace_back(w, std::move(vol));
    }
    {
        // Gives the close's position in the 20-row low-to-high range: 0 at the range low and 1 at
        // its high. A flat range divides by zero and gives NaN.
        const Series lo = rolling_min(l, 20), hi = rolling_max(h, 20);
        Series num(n), den(n);
        for (std::size_t i = 0; i < n; ++i) {
            num[i] = c[i] - lo[i];
            den[i] = hi[i] - lo[i];
        }
        t.set("feat_price_position_20", divide(num, den));
    }
    t.set("feat_hl_ratio", divide(h, l));
    {
        Series num(n), den(n);
        for (std::size_t i = 0; i < n; ++i) {
            num[i] = c[i] - l[i];
            den[i] = h[i] - l[i];
        }
        // Gives the close's position within its own candle's range: 0 at the low, 1 at the high.
        t.set("feat_close_position", divide(num, den));
    }
    // Volume over its w-row mean; the first w - 1 rows are NaN.
    for (int w : windows) t.set("feat_vol_ratio_" + std::to_string(w), divide(v, rolling_mean(v, w)));
    t.set("feat_vol_trend_10", rolling_slope(v, 10));
    {
        // Volume z-score over 20 rows, using the sample standard deviation.
        const Series m = rolling_mean(v, 20), s = rolling_std(v, 20);
        Series num(n);
        for (std::size_t i = 0; i < n; ++i) num[i] = v[i] - m[i];
        t.set("feat_vol_zscore_20", divide(num, s));
    }
    {
        // Running VWAP from the first row, weighting the typical price (h + l + c) / 3 by volume.
        // Rows (h, l, c, v) = (3, 1, 2, 10) and (6, 4, 5, 30) give pv = 20 + 150 = 170 and vv =
        // 40, so the VWAP is 4.25 and row 1's distance is (5 - 4.25) / 4.25, about 0.176. A
        // missing volume makes the sums NaN from that row on.
        Series dist(n, kNaN);
        double pv = 0, vv = 0;
        for (std::size_t i = 0; i < n; ++i) {
            pv += (h[i] + l[i] + c[i]) / 3.0 * v[i];
            vv += v[i];
            const double vwap = vv != 0 ? pv / vv : kNaN;
            if (present(vwap) && vwap != 0) dist[i] = (c[i] - vwap) / vwap;
        }
        t.set("feat_vwap_dist", finite(std::move(dist)));
    }
    // Indicator-based features are added only when the table already holds the indicator under
    // either name.
    if (const auto obv = indicator("obv", "OBV")) t.set("feat_obv_slope_5", change(*obv, 5));
    if (const auto rsi = indicator("rsi_14", "RSI_14")) t.set("feat_rsi_delta_5", difference(*rsi, 5));
    if (const auto macd = indicator("macd", "MACD_12_26_9"))
        t.set("feat_macd_velocity", difference(*macd, 5));
    // roc5 and roc10 are named because feat_roc_accel needs both.
    const Series roc5 = change(c, 5), roc10 = change(c, 10);
    t.set("feat_roc_5", roc5);
    t.set("feat_roc_10", roc10);
    t.set("feat_roc_20", change(c, 20));
    {
        Series accel(n, kNaN);
        // NaN in either input gives NaN.
        for (std::size_t i = 0; i < n; ++i) accel[i] = roc10[i] - roc5[i];
        t.set("feat_roc_accel", finite(std::move(accel)));
    }
    // Adds the 0/1 column only when both indicators exist. Rows where either is missing compare
    // false and give 0, not NaN.
    auto pair_cross = [&](const char* feature, const char* a, const char* a_alt, const char* b,
                          const char* b_alt) {
        const auto x = indicator(a, a_alt);
        const auto y = indicator(b, b_alt);
        if (x && y) t.set(feature, greater(*x, *y));
    };
    pair_cross("feat_stoch_cross", "stoch_k", "STOCHk_14_3_3", "stoch_d", "STOCHd_14_3_3");
    // Gives 1 where the absolute CCI exceeds 100; a missing CCI gives 0.
    if (const auto cci = indicator("cci", "CCI_20_0.015")) {
        Series a(n, kNaN);
        for (std::size_t i = 0; i < n; ++i)
            if (present((*cci)[i])) a[i] = std::fabs((*cci)[i]);
        t.set("feat_cci_extreme", greater(a, 100.0));
    }
    pair_cross("feat_ppo_cross", "ppo", "PPO_12_26_9", "ppo_signal", "PPOs_12_26_9");
    pair_cross("feat_stochrsi_cross", "stochrsi_k", "STOCHRSIk_14_14_3_3", "stochrsi_d",
               "STOCHRSId_14_14_3_3");
    pair_cross("feat_ema_cross_20_50", "ema_20", "EMA_20", "ema_50", "EMA_50");
    if (const auto ema20 = indicator("ema_20", "EMA_20")) {
        const Series d = difference(*ema20, 5);
        Series five_c(n);
        for (std::size_t i = 0; i < n; ++i) five_c[i] = 5 * c[i];
        // The EMA's 5-row change, spread over 5 rows and scaled by the close.
        t.set("feat_ema_slope_20", divide(d, five_c));
        Series num(n);
        for (std::size_t i = 0; i < n; ++i) num[i] = c[i] - (*ema20)[i];
        t.set("feat_price_vs_ema20_pct", divide(num, *ema20));
    }
    if (const auto ema50 = indicator("ema_50", "EMA_50")) {
        Series num(n);
        for (std::size_t i = 0; i < n; ++i) num[i] = c[i] - (*ema50)[i];
        t.set("feat_price_vs_ema50_pct", divide(num, *ema50));
    }
    if (const auto adx = indicator("adx", "ADX_14")) t.set("feat_adx_strength", greater(*adx, 25.0));
    pair_cross("feat_di_cross", "dmp", "DMP_14", "dmn", "DMN_14");
    if (const auto st = indicator("supertrend_dir", "SUPERTd_10_3.0"))
        t.set("feat_supertrend_dir", finite(*st));
    // The squeeze is 1 where the bandwidth sits at its 20-row minimum, ties included. Rows without
    // a full window give 0.
    if (const auto bb = indicator("bb_bandwidth", "BBB_20_2.0")) {
        const Series width = finite(*bb);
        const Series low = rolling_min(width, 20);
        std::vector<bool> squeeze(n);
        for (std::size_t i = 0; i < n; ++i)
            squeeze[i] = present(width[i]) && present(low[i]) && width[i] <= low[i];
        t.set("feat_bb_width", width);
        t.set("feat_bb_squeeze", zeros_ones(squeeze));
    }
    if (const auto pctb = indicator("bb_pctb", "BBP_20_2.0")) {
        Series centred(n, kNaN);
        // A missing value stays NaN, since NaN - 0.5 is NaN.
        for (std::size_t i = 0; i < n; ++i) centred[i] = (*pctb)[i] - 0.5;
        t.set("feat_bb_position_centered", finite(std::move(centred)));
    }
    if (const auto atr = indicator("atr_14", "ATRr_14")) t.set("feat_atr_pct", divide(*atr, c));
    {
        const auto up = indicator("kc_upper", "KCUe_20_2.0");
        const auto lo = indicator("kc_lower", "KCLe_20_2.0");
        if (up && lo) {
            Series width(n);
            for (std::size_t i = 0; i < n; ++i) width[i] = (*up)[i] - (*lo)[i];
            t.set("feat_kc_width", finite(std::move(width)));
        }
    }
    {
        const auto up = indicator("dc_upper", "DCU_20_20");
        const auto lo = indicator("dc_lower", "DCL_20_20");
        if (up && lo) {
            Series width(n);
            for (std::size_t i = 0; i < n; ++i) width[i] = (*up)[i] - (*lo)[i];
            t.set("feat_donchian_width_pct", divide(width, c));
        }
    }
    // For each window: skewness, kurtosis and z-score of the close.
    for (int w : windows) {
        const std::string s = std::to_string(w);
        t.set("feat_skew_" + s, rolling_skew(c, w));
        t.set("feat_kurt_" + s, rolling_kurt(c, w));
        const Series m = rolling_mean(c, w), sd = rolling_std(c, w);
        Series num(n);
        for (std::size_t i = 0; i < n; ++i) num[i] = c[i] - m[i];
        t.set("feat_zscore_" + s, divide(num, sd));
    }
    // The std of the return-volatility series over the same window. Its first value lands at row
    // 2w - 1: with w = 5, row 9 is the first filled.
    for (const auto& [w, vol] : return_vols)
        t.set("feat_vol_of_vol_" + std::to_string(w), rolling_std(vol, w));
    // Added only when 5 is among the windows; it uses a fixed 20-row window with lag 5 on closes.
    if (has_window(5)) t.set("feat_autocorr_5", rolling_autocorr(c, 20, 5));

    core::get_logger(kLogger)->debug("{} features sur {} lignes", t.feature_names().size(), n);
    return t;
}

Json latest_snapshot(const FeatureTable& table) {
    const auto names = table.feature_names();
    // Throws when the table has no feat_ column, so a table engineer never touched is caught.
    if (names.empty())
        throw std::invalid_argument(
            "Aucune colonne feat_* trouvee. Avez-vous appele engineer() avant latest_snapshot()?");
    Json out = Json::object();
    // An empty table yields an empty object.
    if (table.rows() == 0) return out;
    const std::size_t last = table.rows() - 1;
    for (const auto& name : names) {
        // column cannot be null here, because every name comes from the table itself.
        const double v = (*table.column(name))[last];
        // Missing values are left out, so the snapshot can have fewer keys than feature_names.
        if (present(v)) out[name] = core::py_round(v, 6);
    }
    return out;
}

}  // namespace orvane::learning::ml
