// Concept synthesis, the edge pipeline's second stage: similar hints are
// clustered by word overlap of their conditions (Jaccard index against the
// cluster's opening hint), and each cluster gets a short French name and an
// imperative rule "Si <conditions> alors <action>", asked of a cheap model
// through the router (task "learning_note", 120 tokens, temperature 0.2,
// JSON mode) or built from keywords when the model is absent, fails or
// answers anything but a JSON object.
//
// The naming is split from the clustering so that a coroutine can await the
// router between computing stages; synthesize() does all of it blocking.
//
// Log category "xlm.edge.concept".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "learning/edge/hint_extractor.hpp"
#include "llm/router.hpp"

namespace orvane::learning::edge {

struct Concept {
    std::string concept_id;  // "concept_" + 8 hex digits of SHA-256(name)
    std::string name;
    std::vector<std::string> hints;  // member hint ids
    std::string rule_text;
    long long total_sample_size = 0;
    double avg_confidence = 0;  // 4 decimals
    std::vector<std::string> directions;
    // Member win rates, for the pipeline's lift (not stored).
    double mean_win_rate = 0;

    // {concept_id, name, hints, rule_text, metadata: {total_sample_size,
    // avg_confidence, directions}}.
    Json to_dict() const;
    // Tolerant read of a stored entry: nullopt when it is not a map or has no
    // text `concept_id`; missing fields take empty values.
    static std::optional<Concept> from_dict(const Json& d);
};

// Lower-cased condition split on blanks, commas and semicolons, brackets and
// quote marks stripped from both ends of each piece, connectives and
// comparison signs dropped.
std::vector<std::string> condition_tokens(const std::string& condition);
// Shared tokens / all distinct tokens (0 when either side has none).
double condition_similarity(const std::string& a, const std::string& b);

struct ConceptNaming {
    std::string name;
    std::string rule;
};

// The naming call: a route request in, the model's text out (throws on
// failure).
using NameCall = std::function<std::string(const llm::RouteRequest&)>;
// The process-wide router's blocking route().
NameCall router_name_call();

class ConceptSynthesizer {
  public:
    explicit ConceptSynthesizer(double jaccard_threshold = 0.35);

    // Greedy clusters in hint order.
    std::vector<std::vector<Hint>> cluster(const std::vector<Hint>& hints) const;

    // Concepts ordered by avg_confidence, highest first. An empty call names
    // every cluster by keywords.
    std::vector<Concept> synthesize(const std::vector<Hint>& hints,
                                    const NameCall& call = router_name_call()) const;

  private:
    double threshold_;
};

// The user message asking the model to name a cluster.
std::string naming_prompt(const std::vector<Hint>& members);
llm::RouteRequest naming_request(const std::vector<Hint>& members);
// The name and rule of a model answer; nullopt when it is not a JSON object.
std::optional<ConceptNaming> parse_naming(const std::string& answer);
// Keyword name and rule of a cluster.
ConceptNaming fallback_naming(const std::vector<Hint>& members);
// The naming of a cluster from the model's answer, or the fallback (logged
// at debug level) when there is none or it does not read.
ConceptNaming resolve_naming(const std::vector<Hint>& members,
                             const std::optional<std::string>& answer,
                             const std::string& failure = "");
Concept build_concept(const std::vector<Hint>& members, const ConceptNaming& naming);
// Stable sort by avg_confidence, highest first.
void order_concepts(std::vector<Concept>& concepts);

}  // namespace orvane::learning::edge
