// Expert review of one backtest: the sceptical reader's audit. Five
// dimensions scored from 0 to 1 (sample size, expectancy, risk, robustness,
// execution realism), ten automatic red flags of three severities, and a
// verdict "deploy", "refine" or "abandon" with its French rationale,
// recommendations and a Markdown report.
//
// The edge pipeline's strategy reviewer calls review_backtest; the model
// calls the tool `backtest_review` with the result (and optionally the
// walk-forward report) as maps of their records' fields.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backtest/walk_forward.hpp"
#include "core/json.hpp"
#include "core/tool.hpp"

namespace orvane::backtest {

enum class Verdict { Deploy, Refine, Abandon };
enum class RedFlagSeverity { Critical, Warning, Info };

std::string verdict_name(Verdict v);             // "deploy", "refine", "abandon"
std::string severity_name(RedFlagSeverity s);    // "critical", "warning", "info"

struct RedFlag {
    std::string name;
    RedFlagSeverity severity = RedFlagSeverity::Info;
    std::string description;
    bool detected = false;

    Json to_dict() const;  // {name, severity, description, detected}
};

struct ExpertReviewReport {
    Verdict verdict = Verdict::Abandon;
    std::string rationale;
    // sample_size, expectancy, risk, robustness, execution, in this order,
    // each rounded to 4 decimals.
    std::vector<std::pair<std::string, double>> scores;
    std::vector<RedFlag> red_flags;  // the detected ones, in flag order
    std::vector<std::string> recommendations;

    Json to_dict() const;  // {verdict, rationale, scores, red_flags, recommendations}
};

struct ReviewOptions {
    long long min_trades = 100;
    double min_expectancy = 0.0;
    double max_drawdown_allowed = 0.3;  // a fraction; the result's drawdown is in percent
    double min_sharpe = 0.5;
    double expected_slippage_bps = 10.0;
};

ExpertReviewReport review_backtest(const BacktestResult& result,
                                   const std::optional<WalkForwardReport>& wf_report = std::nullopt,
                                   const ReviewOptions& options = {});

std::string format_report_markdown(const ExpertReviewReport& report);

// The records read back from their map forms, strictly: every field present
// (the result's `trades` and `metadata` may be left out), no other key, each
// of its type. A profit factor given as null, "inf" or "Infinity" is
// infinite (the tool envelope writes a non-finite number as null). Throws
// std::invalid_argument naming the offending field.
BacktestResult backtest_result_from_dict(const Json& d);
WalkForwardReport walk_forward_report_from_dict(const Json& d);

// Tool `backtest_review`: the review with the defaults, on the worker pool.
core::SdkTool backtest_review_tool();

}  // namespace orvane::backtest
