// Hint extraction, the edge pipeline's first stage: the free text the model
// wrote with each trade (its reasoning, market context and candle analysis)
// is searched for indicator patterns; trades are grouped by the set of
// conditions found and their direction, and a group whose win rate is
// convincing by the lower bound of the Wilson score interval becomes a hint.
//
// A trade's result is an outcome, never a target: a SELL's own realised
// `pnl_pct`, a BUY's that of the first later SELL of the same symbol. A trade
// whose result is unknown stays out of the grouping.
//
// The patterns run on PCRE2 in UTF mode with Unicode properties, so that
// accented French ("inférieure", "HAUSSIÈRE") matches case-insensitively.
//
// Pure computation; log category "xlm.edge.hint".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace orvane::learning::edge {

using core::Json;

struct Hint {
    std::string hint_id;            // "hint_" + 8 hex digits of SHA-256("{direction}:{condition}")
    std::string trigger_condition;  // conditions sorted and joined by "AND"
    std::string direction;          // "BUY" or "SELL"
    long long sample_size = 0;
    double win_rate = 0;     // 4 decimals
    double avg_pnl_pct = 0;  // 4 decimals
    double confidence = 0;   // Wilson lower bound, 4 decimals

    Json to_dict() const;
};

// Lower bound of the Wilson score interval of a rate p over n trials (z =
// 1.96), held within 0..1; 0 when n is 0.
double wilson_lower_bound(double p, long long n, double z = 1.96);

// "BUY" for BUY/ACHAT, "SELL" for SELL/VENTE (any case); nullopt otherwise.
std::optional<std::string> trade_direction(const Json& trade);

// Each journal trade's realised result in percent, in journal order:
// a SELL's own `pnl_pct`; a BUY's that of the first later SELL of the same
// symbol; nullopt when unknown.
std::vector<std::optional<double>> trade_results(const Json& trades);

// The distinct conditions the patterns find in a text, in the order found.
std::vector<std::string> extract_conditions(const std::string& text);

class HintExtractor {
  public:
    explicit HintExtractor(long long min_sample = 3, double min_confidence = 0.5);

    // Hints ordered by confidence, highest first (ties in group order).
    std::vector<Hint> extract(const Json& trades) const;

  private:
    long long min_sample_;
    double min_confidence_;
};

}  // namespace orvane::learning::edge
