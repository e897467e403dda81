// Strategy review: a designed strategy is backtested with the walk-forward
// (train share 0.6) and its out-of-sample trades judged by the backtest
// expert review into "deploy", "refine" or "abandon". When the walk-forward
// fails or yields no window, the strategy run on the whole candle table is
// judged instead.
//
// Log category "xlm.edge.review".
#pragma once

#include <string>
#include <vector>

#include "backtest/walk_forward.hpp"
#include "core/json.hpp"
#include "learning/edge/strategy_designer.hpp"

namespace orvane::learning::edge {

struct Verdict {
    std::string strategy_id;
    std::string decision;  // "deploy", "refine" or "abandon"
    std::vector<std::pair<std::string, double>> scores;
    std::vector<std::string> red_flags;
    std::string recommendation;

    Json scores_dict() const;
    Json to_dict() const;  // {strategy_id, decision, scores, red_flags, recommendation}
};

// The out-of-sample trades of every window as one result: count, total
// return = sum of pnls x 100, Sharpe = mean / sample deviation of the pnls x
// sqrt(252), the drawdown of the compounded pnls, win rate, mean win and
// mean loss in percent (the loss negative), profit factor; 4 decimals.
backtest::BacktestResult aggregate_out_of_sample(const std::vector<backtest::BacktestResult>& windows);

// The expert review's verdict on one result (at least `min_trades` trades,
// `min_sharpe`, a drawdown of at most 40 %, no walk-forward report). The
// review reads the mean loss as a positive size; the strategy's results
// carry it negative, so it is handed over as its size.
Verdict judge_result(const std::string& strategy_id, const backtest::BacktestResult& result,
                     long long min_trades = 30, double min_sharpe = 0.5);

class StrategyReviewer {
  public:
    explicit StrategyReviewer(StrategyDesigner designer = StrategyDesigner());

    // Throws what the strategy throws when even the whole-table run fails
    // (a rule naming something outside the bar context).
    Verdict review(const Strategy& strategy, const backtest::PriceHistory& candles,
                   long long n_splits = 10, long long min_trades = 30,
                   double min_sharpe = 0.5) const;

  private:
    StrategyDesigner designer_;
};

}  // namespace orvane::learning::edge
