// The edge pipeline's store: concepts and strategies as the memory
// document's `edge_concepts` and `edge_strategies` lists (trading store).
//
// Reading is tolerant: a value that is not a list counts as no entries, an
// entry without its id is skipped, other missing fields read as empty.
// Saving without a document goes through the store's update_memory, which
// writes only the key given and refuses to overwrite a stored value that is
// not JSON.
//
// Blocking when it touches the store. Log category "xlm.edge.memory".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "learning/edge/concept_synthesizer.hpp"

namespace orvane::learning::edge {

inline constexpr const char* kConceptsKey = "edge_concepts";
inline constexpr const char* kStrategiesKey = "edge_strategies";

// Stored strategy entries are maps; the designer reads them into its record.
class EdgeMemoryCore {
  public:
    // With `mem`: that document only. Without: the stored document.
    std::vector<Concept> load_concepts(const Json* mem = nullptr) const;
    void save_concepts(const std::vector<Concept>& concepts, Json* mem = nullptr) const;
    // Strategy entries as maps with their six fields (those with a text
    // `strategy_id`).
    std::vector<Json> load_strategies(const Json* mem = nullptr) const;
    void save_strategies(const std::vector<Json>& strategies, Json* mem = nullptr) const;
};

// The stored list of `key` (an empty list when it is not one) with each
// entry whose `id_key` equals a new entry's replaced by it, then the new
// entries not yet present, in their order. Stored entries without an id are
// kept as they are.
Json merge_by_id(const Json& stored, const std::vector<Json>& fresh, const std::string& id_key);

}  // namespace orvane::learning::edge
