/*
 * Reads and writes the concept and strategy lists of the memory document, either in a document the
 * caller passes or in the stored one through store::db. It also merges fresh entries into stored
 * lists by id. Loading goes through list_of and per-entry checks, while saving replaces the whole
 * list under its key. The pipeline uses merge_by_id to keep stored entries whose ids a run did not
 * produce.
 */
#include "learning/edge/memory_core.hpp"

#include <map>
#include <set>

#include "core/logging.hpp"
#include "store/db.hpp"

namespace orvane::learning::edge {
namespace {

auto log() { return core::get_logger("xlm.edge.memory"); }

// Returns a reference to a function-static empty array for anything unusable, so callers can
// iterate without copying and the reference stays valid.
const Json& list_of(const Json& mem, const char* key) {
    static const Json empty = Json::array();
    if (!mem.is_object()) return empty;
    const auto it = mem.find(key);
    return it != mem.end() && it->is_array() ? *it : empty;
}

// The count is taken before list is moved away. A passed document that is not a map is first reset
// to an empty one, which drops its contents.
void save_list(const char* key, Json list, Json* mem) {
    const std::size_t n = list.size();
    if (mem) {
        if (!mem->is_object()) *mem = Json::object();
        (*mem)[key] = std::move(list);
    } else {
        store::db::update_memory({key}, [&](Json& doc) { doc[key] = list; });
    }
    log()->info("EdgeMemoryCore: {} {} sauvegardes", n, key);
}

}  // namespace

std::vector<Concept> EdgeMemoryCore::load_concepts(const Json* mem) const {
    // The stored document is fetched only when no document was passed. It is held in a local so
    // that the reference list_of returns into it stays valid through the loop.
    const Json loaded = mem ? Json() : store::db::load_memory();
    std::vector<Concept> out;
    for (const auto& e : list_of(mem ? *mem : loaded, kConceptsKey))
        if (auto c = Concept::from_dict(e)) out.push_back(std::move(*c));
    return out;
}

void EdgeMemoryCore::save_concepts(const std::vector<Concept>& concepts, Json* mem) const {
    Json list = Json::array();
    for (const auto& c : concepts) list.push_back(c.to_dict());
    save_list(kConceptsKey, std::move(list), mem);
}

std::vector<Json> EdgeMemoryCore::load_strategies(const Json* mem) const {
    const Json loaded = mem ? Json() : store::db::load_memory();
    std::vector<Json> out;
    for (const auto& e : list_of(mem ? *mem : loaded, kStrategiesKey)) {
        if (!e.is_object() || !e.contains("strategy_id") || !e["strategy_id"].is_string()) continue;
        Json s = Json::object();
        s["strategy_id"] = e["strategy_id"];
        // A stored value is kept only when its JSON type equals the fallback's; otherwise the
        // fallback takes its place, so a text entry_rules becomes []. Keys other than these six
        // are dropped.
        auto field = [&](const char* k, Json fallback) {
            const auto it = e.find(k);
            s[k] = it != e.end() && it->type() == fallback.type() ? *it : fallback;
        };
        field("concept_id", "");
        field("entry_rules", Json::array());
        field("exit_rules", Json::array());
        field("sizing", Json::object());
        field("expected_metrics", Json::object());
        out.push_back(std::move(s));
    }
    return out;
}

void EdgeMemoryCore::save_strategies(const std::vector<Json>& strategies, Json* mem) const {
    Json list = Json::array();
    for (const auto& s : strategies) list.push_back(s);
    save_list(kStrategiesKey, std::move(list), mem);
}

Json merge_by_id(const Json& stored, const std::vector<Json>& fresh, const std::string& id_key) {
    auto id_of = [&](const Json& e) -> std::optional<std::string> {
        if (!e.is_object()) return std::nullopt;
        const auto it = e.find(id_key);
        if (it == e.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    // As a map keyed by id would: a repeated new id keeps its last entry.
    std::map<std::string, const Json*> latest;
    for (const auto& f : fresh)
        if (const auto id = id_of(f)) latest[*id] = &f;
    Json out = Json::array();
    std::set<std::string> placed;
    // A stored value that is not a list contributes nothing.
    if (stored.is_array()) {
        for (const auto& e : stored) {
            const auto id = id_of(e);
            const Json* replacement = nullptr;
            // Example: stored A1, B1, A2 with fresh C, A3, A4 gives A4 (in A1's place), B1, C. A2
            // goes as a duplicate, and A3 loses to the later A4. Stored duplicates of an id with
            // no fresh entry are all kept.
            if (id)
                if (const auto it = latest.find(*id); it != latest.end()) replacement = it->second;
            if (replacement) {
                // A stored duplicate of an id already replaced goes.
                if (placed.insert(*id).second) out.push_back(*replacement);
            } else {
                out.push_back(e);
            }
        }
    }
    // Fresh entries without an id are always appended; a new id lands at its first position in
    // fresh but carries its last entry.
    for (const auto& f : fresh) {
        const auto id = id_of(f);
        if (!id) {
            out.push_back(f);
        } else if (placed.insert(*id).second) {
            out.push_back(*latest[*id]);
        }
    }
    return out;
}

}  // namespace orvane::learning::edge
