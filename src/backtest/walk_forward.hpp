// Walk-forward validation: is a strategy's backtest performance real or the
// product of over-fitting? An hourly price history is cut into consecutive
// blocks; in each, the first part trains (in-sample) and the rest tests
// (out-of-sample), with a purge before the boundary and an embargo after it so
// that no bar near the boundary leaks across. The report combines the
// out-of-sample Sharpe ratios with two corrections for multiple testing: the
// Deflated Sharpe Ratio (Bailey and Lopez de Prado, 2014) and the Probability
// of Backtest Overfitting, by a bootstrap over the (in-sample,
// out-of-sample) pairs (after Bailey, Borwein, Lopez de Prado and Zhu, 2016).
//
// Also here: the hourly history loader (Binance, with a CSV cache beside the
// agent's files), a simple reference strategy and the tool `walk_forward_v2`.
//
// A strategy is any function from a slice of the history to a BacktestResult.
// Windows run one after the other, never in parallel, and each window calls
// the strategy on its training slice then on its test slice, nothing else in
// between: stateful strategies (the win-probability classifier trains on the
// first call and predicts on the second) rely on that order.
//
// Log category "xlm.backtest.walk_forward"; long work shows progress lines
// (core/progress).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/tool.hpp"

namespace orvane::backtest {

using core::Json;

// Candles, oldest first. `index` holds each bar's open time in Unix
// milliseconds (UTC) when `time_indexed`; otherwise each bar's position in
// the table it was built from. Slices keep the index of their source.
struct PriceHistory {
    std::vector<std::int64_t> index;
    std::vector<double> open, high, low, close, volume;
    bool time_indexed = true;

    std::size_t size() const { return close.size(); }
    bool empty() const { return close.empty(); }
    void push_back(std::int64_t idx, double o, double h, double l, double c, double v);
    // Bars [begin, end) with their index.
    PriceHistory slice(std::size_t begin, std::size_t end) const;
    // How bar i is named in reports: "2026-01-31 13:00:00+00:00" (UTC; the
    // fraction ".ffffff" only when not whole seconds), or its position as a
    // plain integer ("137") for a position-indexed table.
    std::string index_text(std::size_t i) const;
};

// One strategy run on one slice.
struct BacktestResult {
    long long n_trades = 0;  // BUY and SELL counted separately
    double total_return_pct = 0;
    double sharpe_ratio = 0;  // annualised
    double max_drawdown_pct = 0;
    double win_rate = 0;  // 0..1, closed trades
    double avg_win_pct = 0;
    double avg_loss_pct = 0;  // positive
    double profit_factor = 0;  // may be infinite
    std::vector<double> equity_curve;
    Json trades = Json::array();
    Json metadata = Json::object();

    // {n_trades, total_return_pct, sharpe_ratio, max_drawdown_pct, win_rate,
    // avg_win_pct, avg_loss_pct, profit_factor, equity_curve, trades,
    // metadata}, in this order.
    Json to_dict() const;
};

struct WalkForwardWindow {
    std::string train_start, train_end, test_start, test_end;
    double in_sample_sharpe = 0;      // 4 decimals
    double out_of_sample_sharpe = 0;  // 4 decimals
    double oos_return_pct = 0;        // 2 decimals

    Json to_dict() const;
};

struct WalkForwardReport {
    long long n_splits = 0;    // windows evaluated
    long long train_size = 0;  // bars per training slice, after the purge
    long long test_size = 0;   // bars per test slice, after the embargo
    std::vector<WalkForwardWindow> windows;
    double avg_oos_sharpe = 0;      // 4 decimals
    double avg_oos_return_pct = 0;  // 2 decimals
    double dsr = 0;                 // 4 decimals
    double pbo = 0;                 // 4 decimals
    bool overfit_warning = false;
    std::string rationale;

    // {n_splits, train_size, test_size, windows, avg_oos_sharpe,
    // avg_oos_return_pct, dsr, pbo, overfit_warning, rationale}, in this order.
    Json to_dict() const;
};

// The report and, beside it (not in to_dict), each evaluated window's
// out-of-sample result, in window order.
struct WalkForwardRun {
    WalkForwardReport report;
    std::vector<BacktestResult> out_of_sample;
};

using StrategyFn = std::function<BacktestResult(const PriceHistory&)>;

inline constexpr double kHoursPerYear = 8760;
// Per-trade Sharpe ratios annualised over trading days.
inline constexpr double kTradingDaysPerYear = 252;

struct WalkForwardOptions {
    long long n_splits = 10;
    double train_pct = 0.6;
    double embargo_pct = 0.01;
    double purge_pct = 0.01;
    // What the strategy's Sharpe ratios are annualised over (periods per
    // year). The Deflated Sharpe Ratio counts test bars, so the median
    // out-of-sample Sharpe is brought back to one period (divided by the
    // square root of this) before deflation.
    double sharpe_periods_per_year = kHoursPerYear;
};

// Too little data for the blocks asked for (the message says which).
class WalkForwardError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Throws std::invalid_argument, before any arithmetic, for n_splits < 1,
// train_pct outside (0, 1), embargo_pct or purge_pct outside [0, 1), or a
// periods-per-year that is not a positive number; WalkForwardError for too
// little data. A strategy's own failure passes through.
WalkForwardRun walk_forward(const StrategyFn& strategy, const PriceHistory& ohlcv,
                            const WalkForwardOptions& options = {});

// ------------------------------------------------------------- statistics

// Annualised Sharpe ratio of an hourly equity curve: mean over sample
// standard deviation of the successive relative changes, times sqrt(8760);
// 0 with fewer than 2 returns; a curve without spread gives 10 when it rises,
// else 0.
double sharpe_ratio(const std::vector<double>& equity);
// Largest fall from a running peak, in percent; 0 for fewer than 2 points.
double max_drawdown_pct(const std::vector<double>& equity);

// Standard deviation of the Sharpe ratio estimator over `n_samples` returns
// with that skew and (non-excess) kurtosis; NaN when the radicand is not
// positive.
double sharpe_std(double sharpe, double skew, double kurtosis, long long n_samples);
// Expected maximum of `n_trials` Sharpe ratios drawn with standard deviation
// `scale` (0 for one trial or fewer).
double expected_max_sharpe(long long n_trials, double scale);
// Probability that the true Sharpe ratio exceeds `benchmark`, given the
// observed one (0 for fewer than 2 samples; 1 or 0 by the sign of
// sharpe - benchmark when the estimator's deviation is not positive).
double probabilistic_sharpe(double sharpe, double benchmark, double skew, double kurtosis,
                            long long n_samples);
// probabilistic_sharpe against expected_max_sharpe(n_trials, sharpe_std):
// close to 1 is significant, below 0.95 suggests over-fitting. 0 for fewer
// than 2 samples; n_trials <= 0 counts as 1; when the deviation is not
// positive, 1 if the Sharpe ratio is positive, else 0.
double deflated_sharpe(double sharpe_observed, long long n_trials, double skew = 0,
                       double kurtosis = 3, long long n_samples = 252);
// Share of 500 to 2000 bootstrap samples (seed 42) whose best in-sample pair
// falls below the sample's out-of-sample median; 0.5 for fewer than 4 pairs.
double probability_backtest_overfit(const std::vector<double>& sharpe_is,
                                    const std::vector<double>& sharpe_oos);

// ------------------------------------------------------ reference strategy

struct ReferenceStrategyParams {
    double buy_threshold = 6;
    double sell_threshold = -6;
    double stop_multiple = 2;
    int atr_period = 14;
};

// A score of RSI 14, MACD 12/26/9, Bollinger %B 20 and EMA 20/50 from bar 50
// on; buys 80 % of the capital at a score of 6, sells at -6 or at a stop of
// entry - 2 ATR, slippage 0.2 % each way. Its indicator variants are its own.
BacktestResult reference_strategy(const PriceHistory& ohlcv,
                                  const ReferenceStrategyParams& params = {});

// ----------------------------------------------------------------- history

enum class HistorySource {
    Cache,       // a fresh cache file
    Binance,     // downloaded now
    StaleCache,  // Binance failed; an older cache file
    Synthetic,   // invented prices: never to be taken for the market's
};
// "cache", "binance", "cache_perime", "synthetique".
std::string_view history_source_name(HistorySource source);

struct HistoryLoad {
    PriceHistory bars;
    HistorySource source = HistorySource::Synthetic;
    std::filesystem::path cache_file;  // empty without a cache directory
    std::string error;                 // why Binance was not used, when it was not
};

// The latest candles as Binance's 12-field rows, oldest first.
using KlinesFetch =
    std::function<Json(const std::string& symbol, const std::string& interval, int limit)>;

struct HistoryOptions {
    const core::Clock* clock = nullptr;  // cache ages and synthetic times
    // Empty: Binance's public klines at BINANCE_API_URL.
    KlinesFetch fetch;
};

// Hourly (or other interval) candles of `symbol`: a cache file younger than
// the interval allows, else Binance (at most 1000 candles, saved to the
// cache), else an older cache file, else synthetic prices (seed 42). Never
// fails on a load problem; throws std::invalid_argument for months_back < 1.
// The cache file is "{symbol}_{interval}_{months_back}m.csv" in `cache_dir`
// (created if needed); a symbol or interval that is not plain letters and
// digits gets no cache.
HistoryLoad load_binance_history(const std::string& symbol = "XLMEUR",
                                 const std::string& interval = "1h", long long months_back = 6,
                                 const std::optional<std::filesystem::path>& cache_dir = std::nullopt,
                                 const HistoryOptions& options = {});

// The cache file's text, and back (nullopt when it does not read as a whole:
// a damaged cache is absent, never a short history).
std::string history_to_csv(const PriceHistory& bars);
std::optional<PriceHistory> history_from_csv(std::string_view text);

// ------------------------------------------------------------------- tool

struct WalkForwardToolParams {
    long long months_back = 6;
    long long n_splits = 10;
    double train_pct = 0.6;
};
// Checks the tool's parameters (absent ones take their defaults); throws
// std::invalid_argument naming the parameter and its declared range.
WalkForwardToolParams walk_forward_tool_params(const Json& args);

// Tool `walk_forward_v2`: on the worker pool, the XLMEUR hourly history
// (cache `cache/backtest_data` in the agent directory) through walk_forward
// with the reference strategy; {error} when only synthetic bars are left or
// anything fails.
core::SdkTool walk_forward_v2_tool(HistoryOptions options = {});

}  // namespace orvane::backtest
