// Attribution of closed trades to concepts: how much of a trade's realised
// result each concept explains, by a match score of direction, word overlap
// between the trade's written reasons and the concept's rule, and how much
// of the rule the trade's context satisfies.
//
// Pure computation when concepts are handed in. Log category
// "xlm.edge.postmortem".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "learning/edge/concept_synthesizer.hpp"

namespace orvane::learning::edge {

// Lower-cased words of a text split on blanks and , ; : ! ? ( ) [ ] { } < >
// = - _ and quote marks, those longer than 2 characters.
std::vector<std::string> attribution_words(const std::string& text);

// 0.3 x direction + 0.4 x overlap + 0.3 x satisfaction, 4 decimals.
double match_score(const Json& trade, const Concept& concept_);

class Postmortem {
  public:
    // Entries {concept_id, concept_name, match_score, match_reason,
    // attribution_pct, attributed_pnl_pct} of the concepts with a positive
    // score; the stored concepts when none are given.
    static Json attribute(const Json& closed_trade,
                          const std::optional<std::vector<Concept>>& concepts = std::nullopt);
};

}  // namespace orvane::learning::edge
