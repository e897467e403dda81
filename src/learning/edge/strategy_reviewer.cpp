/*
 * Turns a designed strategy into a verdict. `review` builds the strategy function once and runs
 * the walk-forward over the candles. It pools every out-of-sample window's trades into one result
 * with `aggregate_out_of_sample` and hands that to `judge_result`, which maps the backtest expert
 * review onto "deploy", "refine" or "abandon". When the walk-forward throws or yields no window,
 * the function's own run on the whole table is judged instead, and a failure there reaches the
 * caller.
 */
#include "learning/edge/strategy_reviewer.hpp"

#include <algorithm>
#include <cmath>

#include "backtest/expert_review.hpp"
#include "core/logging.hpp"
#include "core/numbers.hpp"

namespace orvane::learning::edge {
namespace {

auto log() { return core::get_logger("xlm.edge.review"); }

}  // namespace

Json Verdict::scores_dict() const {
    Json s = Json::object();
    for (const auto& [k, v] : scores) s[k] = v;
    return s;
}

Json Verdict::to_dict() const {
    Json d = Json::object();
    d["strategy_id"] = strategy_id;
    d["decision"] = decision;
    d["scores"] = scores_dict();
    d["red_flags"] = red_flags;
    d["recommendation"] = recommendation;
    return d;
}

backtest::BacktestResult aggregate_out_of_sample(
    const std::vector<backtest::BacktestResult>& windows) {
    backtest::BacktestResult r;
    std::vector<double> pnls;
    for (const auto& w : windows) {
        for (const auto& t : w.trades) {
            // A trade without a numeric pnl is left out of both the pnl list and the pooled
            // trades, so the count and the figures describe the same trades.
            if (!t.is_object() || !t.contains("pnl") || !t["pnl"].is_number()) continue;
            pnls.push_back(t["pnl"].get<double>());
            r.trades.push_back(t);
        }
    }
    double sum = 0;
    for (double p : pnls) sum += p;
    // Judged on its real Sharpe and drawdown: zeros would flag every
    // strategy with trades as "sharpe_insuffisant".
    fill_trade_figures(r, pnls);
    // The total return is the plain sum of trade fractions, not compounded: pnls 0.02 and -0.01
    // give 1.0.
    r.total_return_pct = core::py_round(sum * 100, 4);
    return r;
}

Verdict judge_result(const std::string& strategy_id, const backtest::BacktestResult& result,
                     long long min_trades, double min_sharpe) {
    backtest::BacktestResult as_reviewed = result;
    as_reviewed.avg_loss_pct = std::abs(as_reviewed.avg_loss_pct);
    backtest::ReviewOptions ro;
    ro.min_trades = min_trades;
    ro.min_expectancy = 0.0;
    ro.max_drawdown_allowed = 0.4;
    ro.min_sharpe = min_sharpe;
    const auto report = backtest::review_backtest(as_reviewed, std::nullopt, ro);
    Verdict v;
    v.strategy_id = strategy_id;
    const std::string name = backtest::verdict_name(report.verdict);
    // Any other verdict name from the review becomes "refine", so the decision is always one of
    // the three words.
    v.decision = name == "deploy" || name == "abandon" ? name : "refine";
    v.scores = report.scores;
    for (const auto& f : report.red_flags) v.red_flags.push_back(f.name);
    v.recommendation = report.rationale;
    return v;
}

StrategyReviewer::StrategyReviewer(StrategyDesigner designer) : designer_(std::move(designer)) {}

Verdict StrategyReviewer::review(const Strategy& strategy, const backtest::PriceHistory& candles,
                                 long long n_splits, long long min_trades,
                                 double min_sharpe) const {
    // Built outside the try: a rule that does not parse throws RuleError straight to the caller,
    // with no fallback run.
    const auto fn = designer_.build_strategy_fn(strategy);
    std::optional<backtest::BacktestResult> judged;
    try {
        backtest::WalkForwardOptions o;
        o.n_splits = n_splits;
        o.train_pct = 0.6;
        // The strategy's Sharpe ratios are per trade, annualised over 252.
        o.sharpe_periods_per_year = backtest::kTradingDaysPerYear;
        const auto run = backtest::walk_forward(fn, candles, o);
        // An empty out-of-sample list leaves `judged` unset, which sends the review to the
        // whole-table run below.
        if (!run.out_of_sample.empty()) judged = aggregate_out_of_sample(run.out_of_sample);
    } catch (const std::exception& e) {
        log()->warn("walk_forward a echoue: {}, fallback backtest simple", e.what());
    }
    // The same function on all candles, so the fallback judges one in-sample run rather than
    // pooled windows.
    if (!judged) judged = fn(candles);

    Verdict v = judge_result(strategy.strategy_id, *judged, min_trades, min_sharpe);
    log()->info("Review {}: {} ({} trades)", strategy.strategy_id, v.decision, judged->n_trades);
    return v;
}

}  // namespace orvane::learning::edge
