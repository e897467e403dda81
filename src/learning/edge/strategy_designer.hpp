// Strategy design: each concept's rule ("Si <conditions> alors <action>")
// becomes an executable long-only strategy: entry conditions in a small rule
// language, fixed exit conditions, an ATR stop and target, and the expected
// metrics from the concept's confidence. The strategy function computes its
// own indicator variants (RSI 14, EMA 12/26, MACD 9, Bollinger 20/2 on an EMA
// middle, ATR 14) and trades from bar 50 on.
//
// The rule language is an expression over numbers, the bar context's names,
// + - * /, the comparisons < <= > >= == != (chained: a < b < c), "and",
// "or", "not", a leading minus and parentheses; a value is true when it is
// not 0. It has its own parser and evaluator: nothing else (calls,
// attributes, indexing, text) can be written, every rule is parsed once,
// nesting is capped, and a name outside the bar context or a division by
// zero fails the evaluation.
//
// Pure computation. Log category "xlm.edge.design".
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "backtest/walk_forward.hpp"
#include "core/json.hpp"
#include "learning/edge/concept_synthesizer.hpp"

namespace orvane::learning::edge {

// ------------------------------------------------------------ rule language

// A rule that does not parse, or whose evaluation fails.
class RuleError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The bar context's names, in this order.
inline constexpr std::array<std::string_view, 16> kBarNames = {
    "rsi",      "rsi_1h", "macd_line", "macd_signal", "macd_cross_bullish", "macd_cross_bearish",
    "ema12",    "ema26",  "bb_lower",  "bb_upper",    "bb_pct_b",           "atr",
    "close",    "high",   "low",       "volume"};
using BarContext = std::array<double, kBarNames.size()>;

inline constexpr std::size_t kMaxRuleDepth = 32;
inline constexpr std::size_t kMaxRuleLength = 1000;

class RuleExpression {
  public:
    // Throws RuleError on a syntax fault, text longer than kMaxRuleLength or
    // nesting deeper than kMaxRuleDepth. Names are not checked here.
    static RuleExpression parse(std::string_view text);
    static bool is_valid(std::string_view text);

    // The value at one bar (comparisons give 1 or 0; "and"/"or" give the
    // deciding operand). Throws RuleError for a name outside the bar context
    // or a division by zero; "and"/"or" skip what they need not evaluate.
    double evaluate(const BarContext& bar) const;
    bool holds(const BarContext& bar) const { return evaluate(bar) != 0.0; }
    const std::string& text() const { return text_; }

    struct Node;

  private:
    std::string text_;
    std::shared_ptr<const std::vector<Node>> nodes_;
    std::size_t root_ = 0;
};

// ------------------------------------------------------------ design

struct StrategySizing {
    double kelly_fraction = 0.25;
    double max_position_pct = 0.2;
    double stop_loss_atr_mult = 2.0;
    double take_profit_rr = 2.0;
};

struct Strategy {
    std::string strategy_id;  // "strat_" + 8 hex digits of SHA-256(concept id)
    std::string concept_id;
    std::vector<std::string> entry_rules;
    std::vector<std::string> exit_rules;
    StrategySizing sizing;
    double expected_sharpe = 0, expected_win_rate = 0, expected_max_dd = 0;

    // {strategy_id, concept_id, entry_rules, exit_rules, sizing,
    // expected_metrics: {sharpe, win_rate, max_dd}}.
    Json to_dict() const;
};

// A rule text's conditions and direction: lower-cased and trimmed; only with
// "si " is it split at the first "alors" (else "then"), the first part
// without its leading "si " cut on " et ", the direction "BUY" when the rest
// says buy/achat/achete. Otherwise no condition and "BUY".
struct ParsedRule {
    std::vector<std::string> conditions;
    std::string direction = "BUY";
};
ParsedRule parse_rule_text(const std::string& rule_text);

// A condition in the rule language's words: "rsi_{tf} < 30" -> "rsi < 30",
// "macd_cross_bullishANDvolume_spike" -> "macd_cross_bullish and
// volume_spike"; an empty result is "rsi < 40".
std::string rewrite_condition(const std::string& condition);

// The indicator columns of the strategy function, one value per candle.
struct BarIndicators {
    std::vector<double> rsi, ema12, ema26, macd_line, macd_signal, bb_lower, bb_upper, bb_pct_b,
        atr;
};
BarIndicators compute_bar_indicators(const backtest::PriceHistory& candles);
BarContext bar_context(const backtest::PriceHistory& candles, const BarIndicators& ind,
                       std::size_t i);

// The figures of a list of trade results (fractions): n_trades, Sharpe =
// mean / sample deviation x sqrt(252) (0 under 2 trades or without spread),
// drawdown of the compounded results in percent, win rate, mean win and mean
// loss in percent (the loss negative), profit factor; 4 decimals. The
// return and the equity curve are the caller's.
void fill_trade_figures(backtest::BacktestResult& r, const std::vector<double>& pnls);

// The strategy run on one slice (see the header comment); a rule's failure
// passes through.
backtest::BacktestResult run_rule_strategy(const backtest::PriceHistory& candles,
                                           const std::vector<RuleExpression>& entry,
                                           const std::vector<RuleExpression>& exit,
                                           const StrategySizing& sizing);

class StrategyDesigner {
  public:
    explicit StrategyDesigner(StrategySizing sizing = {});

    Strategy design(const Concept& concept_) const;
    // Parses the strategy's rules once (throws RuleError for one that does
    // not parse) and gives the function over a slice of candles.
    backtest::StrategyFn build_strategy_fn(const Strategy& strategy) const;

  private:
    StrategySizing sizing_;
};

}  // namespace orvane::learning::edge
