/*
 * Loads candle history and judges a trading strategy on it by rolling walk-forward.
 * load_binance_history tries a fresh cache file, then Binance, then a stale cache, then seeded
 * synthetic prices. walk_forward cuts the bars into equal periods, each split into a train part
 * and a test part separated by purge and embargo gaps, and calls the strategy on train then test.
 * It reduces the per-window Sharpe ratios to averages, a deflated Sharpe and a bootstrapped
 * probability of overfitting. The walk_forward_v2 tool chains parameter parsing, history loading
 * and a walk-forward of reference_strategy, and answers with the report map or an error.
 */
#include "backtest/walk_forward.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>
#include <sstream>

#include <boost/math/distributions/normal.hpp>

#include "core/files.hpp"
#include "core/logging.hpp"
#include "core/numbers.hpp"
#include "core/progress.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "core/time.hpp"
#include "market/binance_rest.hpp"

namespace orvane::backtest {

namespace {

constexpr const char* kLogger = "xlm.backtest.walk_forward";
auto log() { return core::get_logger(kLogger); }

constexpr double kEulerGamma = 0.5772156649015329;
constexpr double kE = 2.718281828459045;
// One seed for both the PBO bootstrap and the synthetic history, so the same inputs always give
// the same PBO and the same invented prices.
constexpr std::uint64_t kSeed = 42;

// Minimum bar counts: the whole history, the test part of a period, and the train and test slices
// a window needs to be kept.
constexpr std::size_t kMinBars = 50;
constexpr long long kMinTestBars = 10;
constexpr std::size_t kMinTrainSlice = 30;
constexpr std::size_t kMinTestSlice = 5;

double infinity() { return std::numeric_limits<double>::infinity(); }

// ------------------------------------------------------------ random draws
//
// Drawn by our own code from the generator's 64-bit outputs, so that one
// seed gives the same indexes and normals with every standard library.

// Uniform in [0, n), without modulo bias.
std::size_t uniform_index(core::Random& rng, std::size_t n) {
    // n must be nonzero, since m divides here; the only caller passes m >= 4.
    const std::uint64_t m = n;
    // Unsigned wrap-around makes 0 - m equal to 2^64 - m, whose remainder by m is 2^64 mod m.
    // Rejecting x below it leaves a multiple of m accepted values, so x % m is uniform. Example m
    // = 3: 2^64 mod 3 = 1, so only x = 0 is drawn again.
    const std::uint64_t threshold = (0 - m) % m;  // 2^64 mod m
    std::uint64_t x;
    do {
        x = rng.next_u64();
    } while (x < threshold);
    return static_cast<std::size_t>(x % m);
}

// Box-Muller on two uniform draws in (0, 1].
class NormalDraws {
  public:
    explicit NormalDraws(core::Random& rng) : rng_(rng) {}
    double next(double mean, double deviation) {
        double z;
        if (spare_) {
            z = *spare_;
            spare_.reset();
        } else {
            const double u1 = unit(), u2 = unit();
            const double r = std::sqrt(-2.0 * std::log(u1));
            z = r * std::cos(2.0 * std::numbers::pi * u2);
            spare_ = r * std::sin(2.0 * std::numbers::pi * u2);
        }
        return mean + deviation * z;
    }

  private:
    // Keeps the top 53 bits and adds one before scaling by 2^-53, so the result lies in (0, 1].
    // The log in next() therefore never sees 0; a draw of all ones gives exactly 1.0 and r = 0.
    double unit() { return (static_cast<double>(rng_.next_u64() >> 11) + 1.0) * 0x1.0p-53; }
    core::Random& rng_;
    std::optional<double> spare_;
};

// ------------------------------------------------------------ small helpers

double mean_of(const std::vector<double>& xs) {
    // An empty list averages to 0 rather than dividing by zero.
    return xs.empty() ? 0.0 : core::sum_range(xs, 0, xs.size()) / static_cast<double>(xs.size());
}

// numpy's median: the mean of the two middle values for an even count.
double median_of(std::vector<double> xs) {
    if (xs.empty()) return 0.0;
    std::sort(xs.begin(), xs.end());
    const std::size_t m = xs.size();
    // Example {3, 1, 2, 4}: sorted 1, 2, 3, 4, the even count gives (2 + 3) / 2 = 2.5.
    return m % 2 ? xs[m / 2] : (xs[m / 2 - 1] + xs[m / 2]) / 2.0;
}

double normal_cdf(double x) {
    // A NaN ratio reads as probability 0, and infinities are answered directly before the
    // distribution is asked.
    if (std::isnan(x)) return 0.0;
    if (std::isinf(x)) return x > 0 ? 1.0 : 0.0;
    return boost::math::cdf(boost::math::normal_distribution<double>(), x);
}

// p must lie strictly between 0 and 1; expected_max_sharpe passes 1 - 1/n with n >= 2.
double normal_quantile(double p) {
    return boost::math::quantile(boost::math::normal_distribution<double>(), p);
}

// A parameter outside its range, named with the range, before anything is
// computed from it (a zero block length divides).
[[noreturn]] void bad_parameter(const char* name, const std::string& range,
                                const std::string& got) {
    throw std::invalid_argument("Parametre " + std::string(name) + " invalide: " + range +
                                " attendu, recu " + got);
}

// Each test is written as a negated range check, so a NaN fails it as well as an out-of-range
// number.
void check_options(const WalkForwardOptions& o) {
    if (o.n_splits < 1) bad_parameter("n_splits", "entier >= 1", std::to_string(o.n_splits));
    if (!(o.train_pct > 0.0 && o.train_pct < 1.0))
        bad_parameter("train_pct", "nombre strictement entre 0 et 1", core::py_repr(o.train_pct));
    if (!(o.embargo_pct >= 0.0 && o.embargo_pct < 1.0))
        bad_parameter("embargo_pct", "nombre de 0 (inclus) a 1 (exclu)",
                      core::py_repr(o.embargo_pct));
    if (!(o.purge_pct >= 0.0 && o.purge_pct < 1.0))
        bad_parameter("purge_pct", "nombre de 0 (inclus) a 1 (exclu)", core::py_repr(o.purge_pct));
    // Zero, negative, NaN and infinite values are refused: the per-period Sharpe divides by the
    // square root of this value.
    if (!(o.sharpe_periods_per_year > 0.0) || !std::isfinite(o.sharpe_periods_per_year))
        bad_parameter("sharpe_periods_per_year", "nombre > 0",
                      core::py_repr(o.sharpe_periods_per_year));
}

}  // namespace

// ================================================================ records

void PriceHistory::push_back(std::int64_t idx, double o, double h, double l, double c, double v) {
    // The six columns grow together, so every column keeps the same length as index.
    index.push_back(idx);
    open.push_back(o);
    high.push_back(h);
    low.push_back(l);
    close.push_back(c);
    volume.push_back(v);
}

PriceHistory PriceHistory::slice(std::size_t begin, std::size_t end) const {
    // Clamping makes out-of-range bounds give a short or empty slice instead of reading past the
    // end. Example on 10 bars: slice(8, 15) holds bars 8 and 9, slice(12, 15) is empty.
    end = std::min(end, size());
    begin = std::min(begin, end);
    PriceHistory out;
    out.time_indexed = time_indexed;
    // Builds a vector of the column's own type from the clamped iterator range.
    auto part = [&](const auto& v) {
        return std::decay_t<decltype(v)>(v.begin() + static_cast<std::ptrdiff_t>(begin),
                                         v.begin() + static_cast<std::ptrdiff_t>(end));
    };
    out.index = part(index);
    out.open = part(open);
    out.high = part(high);
    out.low = part(low);
    out.close = part(close);
    out.volume = part(volume);
    return out;
}

std::string PriceHistory::index_text(std::size_t i) const {
    // An index past the end gives an empty string.
    if (i >= index.size()) return "";
    if (!time_indexed) return std::to_string(index[i]);
    std::string text = core::iso_utc_offset(core::from_epoch_ms(index[i]));
    // Time-indexed bars print as UTC text with the date and time joined by a space instead of the
    // ISO 'T'.
    if (text.size() > 10 && text[10] == 'T') text[10] = ' ';
    return text;
}

// The map form of a result, keyed by field name; the profit factor may be infinite.
Json BacktestResult::to_dict() const {
    Json d = Json::object();
    d["n_trades"] = n_trades;
    d["total_return_pct"] = total_return_pct;
    d["sharpe_ratio"] = sharpe_ratio;
    d["max_drawdown_pct"] = max_drawdown_pct;
    d["win_rate"] = win_rate;
    d["avg_win_pct"] = avg_win_pct;
    d["avg_loss_pct"] = avg_loss_pct;
    d["profit_factor"] = profit_factor;
    d["equity_curve"] = equity_curve;
    d["trades"] = trades;
    d["metadata"] = metadata;
    return d;
}

Json WalkForwardWindow::to_dict() const {
    Json d = Json::object();
    d["train_start"] = train_start;
    d["train_end"] = train_end;
    d["test_start"] = test_start;
    d["test_end"] = test_end;
    d["in_sample_sharpe"] = in_sample_sharpe;
    d["out_of_sample_sharpe"] = out_of_sample_sharpe;
    d["oos_return_pct"] = oos_return_pct;
    return d;
}

Json WalkForwardReport::to_dict() const {
    Json d = Json::object();
    d["n_splits"] = n_splits;
    d["train_size"] = train_size;
    d["test_size"] = test_size;
    Json w = Json::array();
    for (const auto& window : windows) w.push_back(window.to_dict());
    d["windows"] = std::move(w);
    d["avg_oos_sharpe"] = avg_oos_sharpe;
    d["avg_oos_return_pct"] = avg_oos_return_pct;
    d["dsr"] = dsr;
    d["pbo"] = pbo;
    d["overfit_warning"] = overfit_warning;
    d["rationale"] = rationale;
    return d;
}

// ============================================================ walk-forward

WalkForwardRun walk_forward(const StrategyFn& strategy, const PriceHistory& ohlcv,
                            const WalkForwardOptions& options) {
    // Parameters are checked before any size is derived from them.
    check_options(options);
    const auto n = static_cast<long long>(ohlcv.size());
    if (n < static_cast<long long>(kMinBars))
        throw WalkForwardError("Besoin d'au moins 50 bougies, recu " + std::to_string(n));

    // Worked example with 4380 bars, 10 splits, train_pct 0.6, embargo_pct 0.02 and purge_pct
    // 0.01: P = 438, L = 262, T = 176, E = 8, G = 4. The n - splits * P bars after the last period
    // take part in no window.
    const long long splits = options.n_splits;
    const long long P = n / splits;
    const auto L = static_cast<long long>(std::floor(static_cast<double>(P) * options.train_pct));
    const long long T = P - L;
    const auto E = static_cast<long long>(std::floor(static_cast<double>(P) * options.embargo_pct));
    const auto G = static_cast<long long>(std::floor(static_cast<double>(P) * options.purge_pct));
    // Example: 100 bars in 20 splits gives P = 5, L = 3 and T = 2, so the run stops here.
    if (T < kMinTestBars)
        throw WalkForwardError("Fenetre de test trop petite (" + std::to_string(T) +
                               " bougies). Reduire n_splits ou augmenter train_pct.");

    core::Progress progress(kLogger, "Walk-forward",
                            std::to_string(n) + " bougies, " + std::to_string(splits) +
                                " fenetres de " + std::to_string(P));
    WalkForwardRun run;
    std::vector<double> is_sharpes, oos_sharpes, oos_returns;
    for (long long k = 0; k < splits; ++k) {
        long long start = k * P;
        long long end = start + P;
        if (end > n) {
            end = n;
            start = std::max(0LL, end - P);
        }
        // The train slice ends G bars before the train/test boundary (purge) and the test slice
        // starts E bars after it (embargo). With the numbers above, window 0 trains on bars 0..257
        // and tests on bars 270..437.
        const long long boundary = start + L;
        const long long train_begin = start, train_end = std::max(start, boundary - G);
        const long long test_begin = std::min(end, boundary + E), test_end = end;
        const auto train_len = static_cast<std::size_t>(train_end - train_begin);
        const auto test_len = static_cast<std::size_t>(std::max(0LL, test_end - test_begin));
        // A window whose train slice is under 30 bars or whose test slice is under 5 is logged and
        // left out of every average and of the reported window count.
        if (train_len < kMinTrainSlice || test_len < kMinTestSlice) {
            progress.step("fenetre", static_cast<std::size_t>(k + 1), static_cast<std::size_t>(splits),
                          "ignoree (train " + std::to_string(train_len) + ", test " +
                              std::to_string(test_len) + " bougies)");
            continue;
        }
        const PriceHistory train = ohlcv.slice(train_begin, train_end);
        const PriceHistory test = ohlcv.slice(test_begin, test_end);
        // Strictly train, then test: stateful strategies count on it.
        const BacktestResult in_sample = strategy(train);
        BacktestResult out_of_sample = strategy(test);

        // Index of the last bar, guarded so an empty slice does not wrap to a huge index.
        auto last = [](const PriceHistory& s) { return s.empty() ? 0 : s.size() - 1; };
        WalkForwardWindow w;
        w.train_start = train.index_text(0);
        w.train_end = train.index_text(last(train));
        w.test_start = test.index_text(0);
        w.test_end = test.index_text(last(test));
        // Rounded values go into the report, while the raw Sharpe ratios feed the statistics
        // below; the return list takes the rounded value.
        w.in_sample_sharpe = core::py_round(in_sample.sharpe_ratio, 4);
        w.out_of_sample_sharpe = core::py_round(out_of_sample.sharpe_ratio, 4);
        w.oos_return_pct = core::py_round(out_of_sample.total_return_pct, 2);
        progress.step("fenetre", static_cast<std::size_t>(k + 1), static_cast<std::size_t>(splits),
                      "train " + w.train_start + " -> " + w.train_end + ", test " +
                          w.test_start + " -> " + w.test_end + ": Sharpe IS " +
                          core::fixed(in_sample.sharpe_ratio, 2) + ", OOS " +
                          core::fixed(out_of_sample.sharpe_ratio, 2));

        is_sharpes.push_back(in_sample.sharpe_ratio);
        oos_sharpes.push_back(out_of_sample.sharpe_ratio);
        oos_returns.push_back(w.oos_return_pct);
        run.report.windows.push_back(std::move(w));
        run.out_of_sample.push_back(std::move(out_of_sample));
    }
    // Every window may have been skipped, in which case no statistic can be formed.
    if (run.report.windows.empty())
        throw WalkForwardError("Aucune fenetre valide n'a pu etre creee.");

    const double avg_oos = mean_of(oos_sharpes);
    const double avg_is = mean_of(is_sharpes);
    // The Sharpe ratios are annualised while T counts test bars: deflate the
    // median per period, or any annualised Sharpe near 1 would "pass".
    const double median_per_period =
        median_of(oos_sharpes) / std::sqrt(options.sharpe_periods_per_year);
    // The number of trials is the requested split count, the samples are the T bars of a test
    // period, and skew 0 with kurtosis 3 describe normal returns.
    const double dsr = deflated_sharpe(median_per_period, std::max(1LL, splits), 0, 3, T);
    const double pbo = probability_backtest_overfit(is_sharpes, oos_sharpes);
    // Example: an in-sample average of 2.0 and an out-of-sample average of 0.9 marks degradation,
    // since 0.9 < 1.0.
    const bool degraded = avg_oos < 0.5 * avg_is;

    WalkForwardReport& r = run.report;
    // Counts kept windows only; train_size and test_size are net of purge and embargo, 258 and 168
    // in the example above.
    r.n_splits = static_cast<long long>(r.windows.size());
    r.train_size = L - G;
    r.test_size = T - E;
    r.avg_oos_sharpe = core::py_round(avg_oos, 4);
    r.avg_oos_return_pct = core::py_round(mean_of(oos_returns), 2);
    r.dsr = core::py_round(dsr, 4);
    r.pbo = core::py_round(pbo, 4);
    // The warning is raised by either test: a PBO above 0.5 or the out-of-sample average below
    // half the in-sample one.
    r.overfit_warning = pbo > 0.5 || degraded;
    const std::string is2 = core::fixed(avg_is, 2), oos2 = core::fixed(avg_oos, 2),
                      pbo2 = core::fixed(pbo, 2);
    // Branches go from most to least severe, so a PBO above 0.7 reports that cause even when
    // degradation also holds.
    if (pbo > 0.7) {
        r.rationale = "PBO=" + pbo2 + " (>0.7): risque eleve d'overfitting. Sharpe IS moyen=" + is2 +
                      ", OOS moyen=" + oos2 + ". La performance OOS est significativement degradee.";
    } else if (pbo > 0.5) {
        r.rationale = "PBO=" + pbo2 + " (>0.5): signe modere d'overfitting. Sharpe IS moyen=" + is2 +
                      ", OOS moyen=" + oos2 + ".";
    } else if (degraded) {
        r.rationale = "Sharpe OOS (" + oos2 + ") < 50% du Sharpe IS (" + is2 +
                      "). Degradation OOS significative malgre PBO=" + pbo2 + ".";
    } else {
        r.rationale = "Pas de signe d'overfitting detecte. Sharpe IS moyen=" + is2 +
                      ", OOS moyen=" + oos2 + ", PBO=" + pbo2 + ", DSR=" + core::fixed(dsr, 4) +
                      ".";
    }
    progress.finish(std::to_string(r.n_splits) + " fenetres evaluees, DSR " +
                    core::fixed(r.dsr, 4) + ", PBO " + core::fixed(r.pbo, 4));
    return run;
}

// ============================================================= statistics

double sharpe_ratio(const std::vector<double>& equity) {
    // Returns are simple relative changes between points, so every equity point except the last
    // must be nonzero.
    if (equity.size() < 3) return 0.0;  // fewer than 2 returns
    std::vector<double> returns;
    returns.reserve(equity.size() - 1);
    for (std::size_t i = 1; i < equity.size(); ++i)
        returns.push_back((equity[i] - equity[i - 1]) / equity[i - 1]);
    const double mu = mean_of(returns);
    double ss = 0;
    for (double r : returns) ss += (r - mu) * (r - mu);
    // Sample deviation with n - 1 in the denominator, which is why at least two returns are
    // needed.
    const double s = std::sqrt(ss / static_cast<double>(returns.size() - 1));
    // Constant returns have no deviation: 10 is returned when they gain, 0 otherwise. Example:
    // equity 100, 101, 102.01 gives two returns of 0.01 and the answer 10.0.
    if (s == 0.0) return mu > 0 ? 10.0 : 0.0;
    // Annualised by the square root of kHoursPerYear, treating each point as one period.
    return mu / s * std::sqrt(kHoursPerYear);
}

// Tracks the running peak and the deepest fall below it, in percent. Example 100, 120, 90, 130:
// peak 120, fall (120 - 90) / 120 = 25.
double max_drawdown_pct(const std::vector<double>& equity) {
    if (equity.size() < 2) return 0.0;
    double peak = equity.front(), worst = 0.0;
    for (double v : equity) {
        peak = std::max(peak, v);
        worst = std::max(worst, (peak - v) / peak * 100.0);
    }
    return worst;
}

// Standard error of an estimated Sharpe under skew and kurtosis. Example Sharpe 0.1, skew 0,
// kurtosis 3, 101 samples: (1 + 0.5 x 0.01) / 100 = 0.01005, so about 0.1002. A non-positive or
// non-finite radicand gives NaN, and callers return before passing fewer than 2 samples.
double sharpe_std(double sharpe, double skew, double kurtosis, long long n_samples) {
    const double radicand = (1.0 - skew * sharpe + (kurtosis - 1.0) / 4.0 * sharpe * sharpe) /
                            static_cast<double>(n_samples - 1);
    if (!(radicand > 0.0) || !std::isfinite(radicand))
        return std::numeric_limits<double>::quiet_NaN();
    return std::sqrt(radicand);
}

// Expected largest Sharpe among n_trials unskilled trials: quantiles at 1 - 1/n and 1 - 1/(n e)
// blended by the Euler-Mascheroni constant, in units of scale. Example n = 10: 0.4228 x 1.2816 +
// 0.5772 x 1.79, about 1.575 x scale. One trial or fewer gives 0.
double expected_max_sharpe(long long n_trials, double scale) {
    if (n_trials <= 1) return 0.0;
    const double n = static_cast<double>(n_trials);
    return scale * ((1.0 - kEulerGamma) * normal_quantile(1.0 - 1.0 / n) +
                    kEulerGamma * normal_quantile(1.0 - 1.0 / (n * kE)));
}

// Probability that the true Sharpe exceeds the benchmark, given the estimate and its standard
// error.
double probabilistic_sharpe(double sharpe, double benchmark, double skew, double kurtosis,
                            long long n_samples) {
    if (n_samples < 2) return 0.0;
    const double sigma = sharpe_std(sharpe, skew, kurtosis, n_samples);
    // The test is negated so a NaN deviation also lands here, turning the answer into a plain
    // comparison with the benchmark.
    if (!(sigma > 0.0)) return sharpe > benchmark ? 1.0 : 0.0;
    return normal_cdf((sharpe - benchmark) / sigma);
}

// Uses the expected maximum over n_trials as the benchmark, so more trials demand a higher
// observed Sharpe; with one trial the benchmark is 0.
double deflated_sharpe(double sharpe_observed, long long n_trials, double skew, double kurtosis,
                       long long n_samples) {
    if (n_samples < 2) return 0.0;
    if (n_trials <= 0) n_trials = 1;
    // A radicand <= 0 (a large Sharpe with strong skew) has no deviation:
    // answered like a zero deviation rather than as NaN.
    const double sigma = sharpe_std(sharpe_observed, skew, kurtosis, n_samples);
    if (!(sigma > 0.0)) return sharpe_observed > 0 ? 1.0 : 0.0;
    return probabilistic_sharpe(sharpe_observed, expected_max_sharpe(n_trials, sigma), skew,
                                kurtosis, n_samples);
}

// Bootstrap estimate of the chance that the window best in sample ends below the median out of
// sample.
double probability_backtest_overfit(const std::vector<double>& sharpe_is,
                                    const std::vector<double>& sharpe_oos) {
    const std::size_t m = std::min(sharpe_is.size(), sharpe_oos.size());
    // Fewer than 4 window pairs cannot be resampled meaningfully and give the undecided 0.5.
    if (m < 4) return 0.5;
    // Resample count is 100 per pair, held between 500 and 2000: 4 pairs give 500, 10 give 1000,
    // 25 or more give 2000.
    const std::size_t samples = std::min<std::size_t>(2000, std::max<std::size_t>(500, 100 * m));
    core::SeededRandom rng(kSeed);
    std::vector<std::size_t> drawn(m);
    std::vector<double> oos(m);
    std::size_t overfit = 0;
    for (std::size_t b = 0; b < samples; ++b) {
        // Draws m indexes with replacement. The strict comparison below keeps the first drawn
        // index among equal in-sample values.
        for (auto& i : drawn) i = uniform_index(rng, m);
        std::size_t best = drawn[0];
        for (std::size_t i : drawn)
            if (sharpe_is[i] > sharpe_is[best]) best = i;
        for (std::size_t j = 0; j < m; ++j) oos[j] = sharpe_oos[drawn[j]];
        // The best in-sample pick counts as overfit when its out-of-sample Sharpe falls below the
        // median of the resampled out-of-sample values.
        if (sharpe_oos[best] < median_of(oos)) ++overfit;
    }
    return static_cast<double>(overfit) / static_cast<double>(samples);
}

// ===================================================== reference strategy

namespace {

// RSI, Wilder: plain means of the first `period` gains and losses, then
// (previous x (period-1) + new) / period; 50 before index `period`; 100 when
// the average loss is 0.
std::vector<double> rsi(const std::vector<double>& c, int period) {
    const std::size_t n = c.size(), p = static_cast<std::size_t>(period);
    std::vector<double> out(n, 50.0);
    // Up to `period` closes have no full first average, so every value stays at 50.
    if (n <= p) return out;
    double gain = 0, loss = 0;
    for (std::size_t i = 1; i <= p; ++i) {
        const double d = c[i] - c[i - 1];
        gain += d > 0 ? d : 0;
        loss += d < 0 ? -d : 0;
    }
    gain /= period;
    loss /= period;
    // A zero average loss gives 100, even when the average gain is also zero.
    auto value = [](double g, double l) { return l == 0 ? 100.0 : 100.0 - 100.0 / (1.0 + g / l); };
    out[p] = value(gain, loss);
    for (std::size_t i = p + 1; i < n; ++i) {
        const double d = c[i] - c[i - 1];
        gain = (gain * (period - 1) + (d > 0 ? d : 0)) / period;
        loss = (loss * (period - 1) + (d < 0 ? -d : 0)) / period;
        out[i] = value(gain, loss);
    }
    return out;
}

// EMA seeded at index period-1 with the plain mean of the first `period`
// values; index 0 holds the first value and 1..period-2 hold 0. A series
// shorter than the period holds running means.
std::vector<double> ema(const std::vector<double>& x, int period) {
    const std::size_t n = x.size(), p = static_cast<std::size_t>(period);
    std::vector<double> out(n, 0.0);
    if (n == 0) return out;
    if (n < p) {
        double sum = 0;
        for (std::size_t i = 0; i < n; ++i) {
            sum += x[i];
            out[i] = sum / static_cast<double>(i + 1);
        }
        return out;
    }
    // Smoothing factor 2 / (period + 1), about 0.1538 for period 12.
    const double k = 2.0 / (period + 1.0);
    out[0] = x[0];
    out[p - 1] = core::sum_range(x, 0, p) / period;
    for (std::size_t i = p; i < n; ++i) out[i] = x[i] * k + out[i - 1] * (1.0 - k);
    return out;
}

// Bollinger %B over `period` closes with `width` sample deviations; 0.5
// before index period-1 and where the deviation is 0.
std::vector<double> percent_b(const std::vector<double>& c, int period, double width) {
    const std::size_t n = c.size(), p = static_cast<std::size_t>(period);
    std::vector<double> out(n, 0.5);
    // The loop starts at the first full window, so a series shorter than the period keeps every
    // value at 0.5. The period must be at least 2, since the deviation divides by period - 1.
    for (std::size_t i = p - 1; i < n; ++i) {
        const double m = core::sum_range(c, i + 1 - p, i + 1) / period;
        double ss = 0;
        for (std::size_t j = i + 1 - p; j <= i; ++j) ss += (c[j] - m) * (c[j] - m);
        const double sd = std::sqrt(ss / (period - 1));
        if (sd == 0) continue;
        const double upper = m + width * sd, lower = m - width * sd;
        // 0 at the lower band, 1 at the upper band, 0.5 at the mean; values fall outside 0..1 when
        // the close leaves the bands.
        out[i] = (c[i] - lower) / (upper - lower);
    }
    return out;
}

// ATR: true ranges (the first bar's is its high - low), first value at index
// period-1 the mean of the first `period`, then Wilder smoothing; 0 before.
std::vector<double> atr(const PriceHistory& h, int period) {
    const std::size_t n = h.size(), p = static_cast<std::size_t>(period);
    std::vector<double> tr(n), out(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double range = h.high[i] - h.low[i];
        // True range is the largest of the bar's range and the gaps from the previous close to
        // this high and low.
        tr[i] = i == 0 ? range
                       : std::max({range, std::fabs(h.high[i] - h.close[i - 1]),
                                   std::fabs(h.low[i] - h.close[i - 1])});
    }
    // Fewer bars than the period leave every ATR value at 0.
    if (n < p) return out;
    out[p - 1] = core::sum_range(tr, 0, p) / period;
    // With period 1 this reduces to the bar's own true range.
    for (std::size_t i = p; i < n; ++i) out[i] = (out[i - 1] * (period - 1) + tr[i]) / period;
    return out;
}

}  // namespace

BacktestResult reference_strategy(const PriceHistory& h, const ReferenceStrategyParams& params) {
    // Slippage of 0.2% is charged against the trade on both sides: buys pay more and sells receive
    // less.
    constexpr double kSlippage = 0.002;
    constexpr double kStartCapital = 100.0;
    const std::size_t n = h.size();
    BacktestResult result;
    // Too short a history gives flat equity at the starting capital, no trades and a warning in
    // metadata.
    if (n < kMinBars) {
        result.equity_curve.assign(n, kStartCapital);
        result.metadata = Json{{"warning", "moins de 50 bougies"}};
        return result;
    }
    const auto& c = h.close;
    const auto rsi14 = rsi(c, 14);
    const auto ema12 = ema(c, 12), ema26 = ema(c, 26);
    std::vector<double> line(n);
    for (std::size_t i = 0; i < n; ++i) line[i] = ema12[i] - ema26[i];
    const auto signal = ema(line, 9);
    const auto pb = percent_b(c, 20, 2.0);
    // The ATR period is held at 1 or more before it is used as a vector size and divisor.
    const auto atr_v = atr(h, std::max(1, params.atr_period));
    const auto ema20 = ema(c, 20), ema50 = ema(c, 50);

    // Score per bar from four indicators, clamped to [-10, 10]. Example: RSI 25 (+1.8), histogram
    // +0.002 (+0.5), %B 0.15 (+1.25) and EMA20 above EMA50 (+0.6) sum to 4.15.
    auto score_at = [&](std::size_t i) {
        double s = 0;
        if (rsi14[i] < 30) s += 1.8;
        else if (rsi14[i] < 40) s += 0.9;
        else if (rsi14[i] > 70) s -= 1.8;
        else if (rsi14[i] > 60) s -= 0.9;
        const double hist = line[i] - signal[i];
        // Both branches together add 250 x hist, positive or negative.
        if (hist > 0) s += 250.0 * std::fabs(hist);
        else s -= 250.0 * std::fabs(hist);
        if (pb[i] < 0.2) s += 1.25;
        else if (pb[i] > 0.8) s -= 1.25;
        s += ema20[i] > ema50[i] ? 0.6 : -0.6;
        return std::clamp(s, -10.0, 10.0);
    };

    // capital is cash, position the units held, and entry the slippage-inclusive buy price that
    // stops and trade results are measured from.
    double capital = kStartCapital, position = 0, entry = 0;
    long long entry_index = -1;
    Json trades = Json::array();
    std::vector<double> pnls;
    // Sells the whole position, records its result in percent of the entry price rounded to 2
    // decimals, and leaves the strategy flat.
    auto sell = [&](double price, const char* type, std::size_t index) {
        capital += position * price;
        const double pnl = core::py_round((price - entry) / entry * 100.0, 2);
        pnls.push_back(pnl);
        Json t = Json::object();
        t["action"] = "SELL";
        t["type"] = type;
        t["price"] = price;
        t["pnl_pct"] = pnl;
        t["index"] = index;
        t["entry_price"] = entry;
        t["entry_index"] = entry_index;
        trades.push_back(std::move(t));
        position = 0;
    };
    std::vector<double> equity;
    equity.reserve(n - kMinBars);
    // Trading starts at bar 50, after the longest indicator (EMA50) is seeded, so the equity curve
    // has n - 50 points.
    for (std::size_t i = kMinBars; i < n; ++i) {
        const double close = c[i];
        const double score = score_at(i);
        // When flat, entry is 0 and this stop is never used, since both exit branches need a
        // position.
        const double stop = entry - params.stop_multiple * atr_v[i];
        // The stop is checked before the sell signal. Its fill is clamped into [low, close]: close
        // 1.00, stop 0.97, low 0.95 fills at 0.97; a close of 0.96 below the stop fills at 0.96,
        // each less slippage.
        if (position > 0 && h.low[i] <= stop) {
            sell(std::min(close, std::max(stop, h.low[i])) * (1.0 - kSlippage), "stop_loss", i);
        } else if (position > 0 && score <= params.sell_threshold) {
            sell(close * (1.0 - kSlippage), "signal", i);
        } else if (position <= 0 && capital > 10 && score >= params.buy_threshold) {
            const double price = close * (1.0 + kSlippage);
            const double amount = capital * 0.8;
            position = amount / price;
            capital -= amount;
            entry = price;
            entry_index = static_cast<long long>(i);
            Json t = Json::object();
            t["action"] = "BUY";
            t["price"] = price;
            t["amount"] = amount;
            t["index"] = i;
            t["score"] = score;
            trades.push_back(std::move(t));
        }
        // Equity is marked at the close without exit slippage.
        equity.push_back(capital + position * close);
    }
    // Taken before the forced sale, so total_return_pct leaves out the slippage of the
    // close_forced exit while that trade's pnl_pct includes it.
    const double final_equity = capital + position * c[n - 1];
    if (position > 0) sell(c[n - 1] * (1.0 - kSlippage), "close_forced", n - 1);

    double wins = 0, losses = 0;
    std::size_t n_wins = 0, n_losses = 0;
    // A result of exactly 0 counts as a loss.
    for (double p : pnls) {
        if (p > 0) {
            wins += p;
            ++n_wins;
        } else {
            losses += p;
            ++n_losses;
        }
    }
    // BUY and SELL records both count, so five round trips give 10.
    result.n_trades = static_cast<long long>(trades.size());
    // With a starting capital of 100 the gain in currency equals the return in percent.
    result.total_return_pct = core::py_round(final_equity - kStartCapital, 2);
    result.sharpe_ratio = core::py_round(sharpe_ratio(equity), 4);
    result.max_drawdown_pct = core::py_round(max_drawdown_pct(equity), 2);
    if (!pnls.empty()) {
        result.win_rate = core::py_round(double(n_wins) / double(pnls.size()), 4);
        result.avg_win_pct = n_wins ? core::py_round(wins / double(n_wins), 2) : 0.0;
        result.avg_loss_pct = n_losses ? core::py_round(std::fabs(losses / double(n_losses)), 2) : 0.0;
        // Losses summing to zero, including when every result is 0, give an infinite profit
        // factor.
        result.profit_factor = losses == 0 ? infinity() : core::py_round(wins / std::fabs(losses), 2);
    }
    // The curve is rounded only after the Sharpe and drawdown were computed from unrounded values.
    for (double& v : equity) v = core::py_round(v, 2);
    result.equity_curve = std::move(equity);
    result.trades = std::move(trades);
    return result;
}

// ================================================================ history

namespace {

// Bar length in hours and how long a cache file of that interval stays fresh, in hours.
struct IntervalRule {
    std::string_view name;
    double hours_per_bar;
    double cache_hours;
};

constexpr IntervalRule kIntervals[] = {
    {"1m", 1.0 / 60, 6}, {"5m", 1.0 / 12, 6}, {"15m", 0.25, 6}, {"30m", 0.5, 6},
    {"1h", 1, 1},        {"4h", 4, 4},        {"1d", 24, 24},   {"1w", 168, 168},
};

// An unknown interval gives nullptr, and callers then use 1h bars and a 6-hour cache lifetime.
const IntervalRule* interval_rule(std::string_view interval) {
    for (const auto& r : kIntervals)
        if (r.name == interval) return &r;
    return nullptr;
}

// One to 32 ASCII letters or digits, so a symbol or interval cannot put separators or dots into
// the cache file name.
bool plain_name(std::string_view s) {
    return !s.empty() && s.size() <= 32 &&
           std::all_of(s.begin(), s.end(), [](unsigned char ch) { return std::isalnum(ch); });
}

constexpr std::string_view kCsvHeader = "timestamp,open,high,low,close,volume";

// "YYYY-MM-DD[ T]HH:MM:SS[.f...][Z|+HH:MM|-HH:MM|+HHMM]", taken as UTC when
// it carries no zone; Unix milliseconds.
std::optional<std::int64_t> parse_utc_ms(std::string_view t) {
    auto digits = [&](std::size_t pos, std::size_t len) -> std::optional<int> {
        if (pos + len > t.size()) return std::nullopt;
        int v = 0;
        for (std::size_t i = pos; i < pos + len; ++i) {
            if (t[i] < '0' || t[i] > '9') return std::nullopt;
            v = v * 10 + (t[i] - '0');
        }
        return v;
    };
    if (t.size() < 19 || t[4] != '-' || t[7] != '-' || (t[10] != ' ' && t[10] != 'T') ||
        t[13] != ':' || t[16] != ':')
        return std::nullopt;
    const auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2),
               mi = digits(14, 2), s = digits(17, 2);
    if (!y || !mo || !d || !h || !mi || !s || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 ||
        *h > 23 || *mi > 59 || *s > 59)
        return std::nullopt;
    std::size_t pos = 19;
    std::int64_t micros = 0;
    if (pos < t.size() && t[pos] == '.') {
        ++pos;
        int count = 0;
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
            if (count < 6) micros = micros * 10 + (t[pos] - '0');
            ++count;
            ++pos;
        }
        if (count == 0) return std::nullopt;
        for (; count < 6; ++count) micros *= 10;
    }
    int offset_min = 0;
    if (pos < t.size()) {
        // 'Z' is accepted only as the last character.
        if (t[pos] == 'Z' && pos + 1 == t.size()) {
            ++pos;
        } else if (t[pos] == '+' || t[pos] == '-') {
            const int sign = t[pos] == '-' ? -1 : 1;
            const auto oh = digits(pos + 1, 2);
            std::optional<int> om;
            // "+HH:MM" takes six characters and "+HHMM" five; any other length leaves om empty and
            // fails.
            if (pos + 6 == t.size() && t[pos + 3] == ':') om = digits(pos + 4, 2);
            else if (pos + 5 == t.size()) om = digits(pos + 3, 2);
            if (!oh || !om) return std::nullopt;
            // The offset is subtracted to reach UTC: "+02:00" takes 120 minutes off the local
            // time.
            offset_min = sign * (*oh * 60 + *om);
            pos = t.size();
        } else {
            return std::nullopt;
        }
    }
    if (pos != t.size()) return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(unsigned(*mo)),
                                          std::chrono::day(unsigned(*d))};
    // Rejects a day past the month's end that the 1..31 check let through.
    if (!ymd.ok()) return std::nullopt;
    const auto days = std::chrono::sys_days(ymd).time_since_epoch().count();
    const std::int64_t seconds =
        static_cast<std::int64_t>(days) * 86400 + *h * 3600 + *mi * 60 + *s - offset_min * 60;
    return seconds * 1000 + micros / 1000;
}

std::optional<double> field_number(const Json& v) {
    // Accepts prices given as numbers or as numeric strings.
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return core::parse_number(v.get<std::string>());
    return std::nullopt;
}

// Binance's rows; throws when one does not read, so that a bad answer is a
// failed request rather than a short history.
PriceHistory history_from_klines(const Json& rows) {
    if (!rows.is_array()) throw std::runtime_error("reponse klines inattendue");
    PriceHistory h;
    for (const auto& row : rows) {
        // Each row needs an integer open time in milliseconds followed by open, high, low, close
        // and volume; any further fields are ignored.
        if (!row.is_array() || row.size() < 6 || !row[0].is_number_integer())
            throw std::runtime_error("bougie illisible: " + core::dump_safe(row));
        double v[5];
        for (int k = 0; k < 5; ++k) {
            const auto x = field_number(row[k + 1]);
            if (!x || !std::isfinite(*x))
                throw std::runtime_error("bougie illisible: " + core::dump_safe(row));
            v[k] = *x;
        }
        h.push_back(row[0].get<std::int64_t>(), v[0], v[1], v[2], v[3], v[4]);
    }
    // An empty answer is a failure too, so the caller falls back instead of using zero bars.
    if (h.empty()) throw std::runtime_error("aucune bougie recue");
    return h;
}

PriceHistory synthetic_history(long long months_back, std::chrono::system_clock::time_point now) {
    // Hourly bars, 720 per month for at most 7 months and capped at 4380: 6 months give 4320, 12
    // give 4380.
    const long long bars = std::min<long long>(std::min<long long>(months_back, 7) * 720, 4380);
    core::SeededRandom rng(kSeed);
    NormalDraws normal(rng);
    const std::int64_t hour = 3'600'000;
    const std::int64_t last = core::epoch_ms(now) - hour;
    PriceHistory h;
    double close = 0.12;
    for (long long i = 0; i < bars; ++i) {
        // Each close moves by a small drift, a pull toward 0.12 and a normal shock; the first bar
        // keeps 0.12. Draws follow a fixed order per bar, so only the timestamps depend on now.
        if (i > 0) close = close * (1 + 0.00002 + 0.001 * (0.12 - close) + normal.next(0, 0.008));
        const double high = close * (1 + std::fabs(normal.next(0, 0.008)));
        const double low = close * (1 - std::fabs(normal.next(0, 0.008)));
        const double open = close * (1 + normal.next(0, 0.004));
        const double volume = std::fabs(normal.next(40000, 15000));
        // Bars are hourly and oldest first, the last one an hour before now.
        h.push_back(last - (bars - 1 - i) * hour, open, high, low, close, volume);
    }
    return h;
}

// A missing file is quietly nullopt; an unparsable file or a thrown error is logged and also gives
// nullopt, so the caller moves on.
std::optional<PriceHistory> read_cache(const std::filesystem::path& file) {
    try {
        const auto text = core::read_text(file);
        if (!text) return std::nullopt;
        auto bars = history_from_csv(*text);
        if (!bars) log()->warn("Cache illisible ignore: {}", file.string());
        return bars;
    } catch (const std::exception& e) {
        log()->warn("Cache illisible ignore: {} ({})", file.string(), e.what());
        return std::nullopt;
    }
}

// Age of the file on the clock's time; nullopt when it cannot be read.
std::optional<std::chrono::system_clock::duration> file_age(
    const std::filesystem::path& file, std::chrono::system_clock::time_point now) {
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(file, ec);
    if (ec) return std::nullopt;
    return now - std::chrono::file_clock::to_sys(written);
}

Json fetch_public_klines(const std::string& symbol, const std::string& interval, int limit) {
    market::BinanceRestOptions o;
    o.base_url = core::settings().binance_api_url;
    while (o.base_url.ends_with('/')) o.base_url.pop_back();
    core::check_base_url("BINANCE_API_URL", o.base_url);
    // Candles are public: no key goes out with them.
    market::BinanceRest client(o);
    // Errors propagate to load_binance_history, which records them and falls back.
    return client.klines(symbol, interval, limit);
}

}  // namespace

std::string_view history_source_name(HistorySource source) {
    switch (source) {
        case HistorySource::Cache: return "cache";
        case HistorySource::Binance: return "binance";
        case HistorySource::StaleCache: return "cache_perime";
        case HistorySource::Synthetic: return "synthetique";
    }
    // Reached only for a value outside the enumerators.
    return "synthetique";
}

// One header line, then one line per bar with its time text and the five values in header order.
std::string history_to_csv(const PriceHistory& bars) {
    std::string out(kCsvHeader);
    out += '\n';
    for (std::size_t i = 0; i < bars.size(); ++i) {
        out += bars.index_text(i);
        for (double v : {bars.open[i], bars.high[i], bars.low[i], bars.close[i], bars.volume[i]}) {
            out += ',';
            out += core::py_repr(v);
        }
        out += '\n';
    }
    return out;
}

// Any deviation from the written form gives nullopt rather than a partial history: wrong header,
// wrong field count, bad time or number, rows after a blank line, or times not strictly
// increasing.
std::optional<PriceHistory> history_from_csv(std::string_view text) {
    std::istringstream in{std::string(text)};
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // Carriage returns are stripped so files with Windows line endings still read.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line != kCsvHeader) return std::nullopt;
    PriceHistory h;
    bool ended = false;  // a written file ends with its last row's line break
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
            ended = true;
            continue;
        }
        if (ended) return std::nullopt;  // rows after a blank line
        std::vector<std::string_view> fields;
        std::string_view rest(line);
        while (true) {
            // Splits on every comma, keeping empty fields: a trailing comma adds a seventh, empty
            // field and the row fails.
            const auto comma = rest.find(',');
            fields.push_back(rest.substr(0, comma));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        if (fields.size() != 6) return std::nullopt;
        const auto ms = parse_utc_ms(fields[0]);
        if (!ms) return std::nullopt;
        double v[5];
        for (int k = 0; k < 5; ++k) {
            const auto x = core::parse_number(fields[k + 1]);
            if (!x || !std::isfinite(*x)) return std::nullopt;
            v[k] = *x;
        }
        if (!h.empty() && *ms <= h.index.back()) return std::nullopt;  // oldest first
        h.push_back(*ms, v[0], v[1], v[2], v[3], v[4]);
    }
    if (h.empty()) return std::nullopt;
    return h;
}

// Tries in order a cache file younger than its interval's lifetime, Binance, the cache at any age,
// and synthetic prices; the source says which one was used.
HistoryLoad load_binance_history(const std::string& symbol, const std::string& interval,
                                 long long months_back,
                                 const std::optional<std::filesystem::path>& cache_dir,
                                 const HistoryOptions& options) {
    if (months_back < 1)
        bad_parameter("months_back", "entier >= 1", std::to_string(months_back));
    // An injected clock overrides the real one, for both the cache age and the synthetic
    // timestamps.
    const core::Clock& clock = options.clock ? *options.clock : core::real_clock();
    const auto now = clock.now();
    core::Progress progress(kLogger, "Historique " + symbol + " " + interval,
                            std::to_string(months_back) + " mois");
    HistoryLoad load;
    // Stores the bars and source, closes the progress report, and returns the finished load.
    auto done = [&](PriceHistory bars, HistorySource source) {
        load.bars = std::move(bars);
        load.source = source;
        progress.finish("source " + std::string(history_source_name(source)) + ", " +
                        std::to_string(load.bars.size()) + " bougies");
        return std::move(load);
    };

    const IntervalRule* rule = interval_rule(interval);
    if (cache_dir) {
        // An unexpected symbol or interval disables caching entirely rather than building a path
        // from it.
        if (!plain_name(symbol) || !plain_name(interval)) {
            log()->warn("Pas de cache pour {} {}: nom inattendu", symbol, interval);
        } else {
            std::error_code ec;
            std::filesystem::create_directories(*cache_dir, ec);
            if (ec) log()->warn("Dossier de cache indisponible {}: {}", cache_dir->string(), ec.message());
            // Path "<symbol>_<interval>_<months>m.csv". It is set even when the directory could
            // not be created; reading then fails and the fetch goes ahead.
            load.cache_file = *cache_dir / (symbol + "_" + interval + "_" +
                                            std::to_string(months_back) + "m.csv");
        }
    }
    if (!load.cache_file.empty()) {
        // Example: 1h data stays fresh for one hour, 4h for four, any minute interval or an
        // unknown one for six.
        const double limit_h = rule ? rule->cache_hours : 6;
        const auto age = file_age(load.cache_file, now);
        if (age && *age < std::chrono::duration_cast<std::chrono::system_clock::duration>(
                              std::chrono::duration<double, std::ratio<3600>>(limit_h))) {
            if (auto bars = read_cache(load.cache_file)) {
                log()->info("Chargement depuis cache: {}", load.cache_file.string());
                return done(std::move(*bars), HistorySource::Cache);
            }
        }
    }

    const std::string asked = rule ? std::string(rule->name) : "1h";
    const double hours_per_bar = rule ? rule->hours_per_bar : 1;
    // Bars wanted are months x 720 hours divided by the bar length, at most 1000: 6 months of 1h
    // ask for 4320 and get 1000, 6 months of 1d ask for 180.
    const double wanted = std::floor(static_cast<double>(months_back) * 720 / hours_per_bar);
    const int count = static_cast<int>(std::min(1000.0, wanted));

    // An injected fetch replaces the public Binance request.
    KlinesFetch fetch = options.fetch ? options.fetch : KlinesFetch(fetch_public_klines);
    try {
        PriceHistory bars = history_from_klines(fetch(symbol, asked, count));
        if (!load.cache_file.empty()) {
            // A failed cache write is only logged; the fetched bars are still returned.
            try {
                core::atomic_write(load.cache_file, history_to_csv(bars));
                log()->info("Cache sauvegarde: {}", load.cache_file.string());
            } catch (const std::exception& e) {
                log()->warn("Cache non sauvegarde {}: {}", load.cache_file.string(), e.what());
            }
        }
        return done(std::move(bars), HistorySource::Binance);
    } catch (const std::exception& e) {
        // The error text is kept in the load so the caller can report why real data was missing.
        load.error = e.what();
    }
    // An unusable BINANCE_API_URL counts as a failed request: an old cache
    // of real candles is worth more than invented ones.
    log()->error("Erreur chargement Binance: {}", load.error);
    if (!load.cache_file.empty()) {
        // A stale cache is used whatever its age.
        if (auto bars = read_cache(load.cache_file)) {
            log()->info("Fallback sur cache perime: {}", load.cache_file.string());
            return done(std::move(*bars), HistorySource::StaleCache);
        }
    }
    log()->warn("Historique {} {}: donnees synthetiques (aucune donnee reelle)", symbol, interval);
    return done(synthetic_history(months_back, now), HistorySource::Synthetic);
}

// =================================================================== tool

namespace {

// A whole number >= 1 that fits the arithmetic downstream (months x 720
// bars, a block count).
long long whole_parameter(const Json& args, const char* name, long long fallback,
                          const char* declared) {
    // A missing or null argument takes the fallback. Only 1 to the int maximum is enforced; the
    // declared range appears just in the error message.
    const auto it = args.find(name);
    if (it == args.end() || it->is_null()) return fallback;
    const std::string range = std::string("entier >= 1 (declare: ") + declared + ")";
    // Strings and booleans are refused here, since neither counts as a number.
    if (!it->is_number()) bad_parameter(name, range, core::dump_safe(*it));
    if (it->is_number_integer()) {
        if (it->is_number_unsigned()) {
            const auto v = it->get<std::uint64_t>();
            if (v < 1 || v > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
                bad_parameter(name, range, std::to_string(v));
            return static_cast<long long>(v);
        }
        const auto v = it->get<std::int64_t>();
        if (v < 1 || v > std::numeric_limits<int>::max()) bad_parameter(name, range, std::to_string(v));
        return v;
    }
    // A float must be whole: 3.0 passes as 3, 3.5 and NaN are refused.
    const double v = it->get<double>();
    if (!(v >= 1) || v > std::numeric_limits<int>::max() || std::floor(v) != v)
        bad_parameter(name, range, core::py_repr(v));
    return static_cast<long long>(v);
}

}  // namespace

WalkForwardToolParams walk_forward_tool_params(const Json& args) {
    WalkForwardToolParams p;
    // Arguments that are not an object leave every default in place.
    if (!args.is_object()) return p;
    p.months_back = whole_parameter(args, "months_back", p.months_back, "1 a 12");
    p.n_splits = whole_parameter(args, "n_splits", p.n_splits, "3 a 20");
    if (const auto it = args.find("train_pct"); it != args.end() && !it->is_null()) {
        const std::string range = "nombre strictement entre 0 et 1 (declare: 0.4 a 0.9)";
        if (!it->is_number()) bad_parameter("train_pct", range, core::dump_safe(*it));
        const double v = it->get<double>();
        if (!(v > 0.0 && v < 1.0)) bad_parameter("train_pct", range, core::py_repr(v));
        p.train_pct = v;
    }
    return p;
}

// The schema advertises minimum and maximum bounds, while the handler checks the wider ranges in
// walk_forward_tool_params.
core::SdkTool walk_forward_v2_tool(HistoryOptions options) {
    Json props = Json::object();
    auto prop = [](const char* type, const char* description, double lo, double hi) {
        Json p = core::schema_prop(type, description);
        p["minimum"] = lo;
        p["maximum"] = hi;
        return p;
    };
    props["months_back"] = prop("integer", "Mois d'historique a charger (defaut 6)", 1, 12);
    props["n_splits"] = prop("integer", "Nombre de fenetres rolling (defaut 10)", 3, 20);
    props["train_pct"] =
        prop("number", "Fraction de chaque fenetre allouee au training (defaut 0.6)", 0.4, 0.9);
    return core::tool(
        "walk_forward_v2",
        "Walk-forward V2 anti-overfit (Lopez de Prado) : rolling windows avec purging+embargo, "
        "Deflated Sharpe Ratio (DSR), Probability of Backtest Overfitting (PBO via bootstrap). "
        "Plus rigoureux que walk_forward legacy. Charge automatiquement N mois d'historique "
        "Binance (cache local).",
        core::object_schema(std::move(props)),
        [options](Json args) -> core::Task<Json> {
            // The load and the walk-forward run on the worker pool; any exception becomes an
            // {"error": ...} record instead of failing the tool call.
            auto work = core::run_sync([options, args = std::move(args)]() -> Json {
                try {
                    const WalkForwardToolParams p = walk_forward_tool_params(args);
                    // Cache files live under the agent directory, in cache/backtest_data.
                    const auto cache = core::settings().agent_dir / "cache" / "backtest_data";
                    HistoryLoad history =
                        load_binance_history("XLMEUR", "1h", p.months_back, cache, options);
                    // A synthetic history is refused here, so the tool never reports results
                    // computed on invented prices.
                    if (history.source == HistorySource::Synthetic)
                        return Json{{"error", "Historique XLMEUR indisponible (Binance: " +
                                                  history.error +
                                                  ", aucun cache): pas de backtest sur des prix "
                                                  "inventes."}};
                    WalkForwardOptions o;
                    o.n_splits = p.n_splits;
                    o.train_pct = p.train_pct;
                    // The strategy is reference_strategy with its default parameters.
                    const auto run = walk_forward(
                        [](const PriceHistory& s) { return reference_strategy(s); },
                        history.bars, o);
                    return run.report.to_dict();
                } catch (const std::exception& e) {
                    return Json{{"error", std::string(e.what())}};
                }
            });
            // The record, report or error, is wrapped as the tool result only after the worker
            // finishes.
            Json record = co_await std::move(work);
            co_return core::mcp_result(record);
        });
}

}  // namespace orvane::backtest
