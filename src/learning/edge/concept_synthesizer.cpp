/*
 * Groups learning hints whose trigger conditions share enough words into named concepts.
 * synthesize clusters the hints greedily by Jaccard similarity of their condition token sets. For
 * each cluster it asks an optional NameCall, by default the LLM router, for a JSON name and rule,
 * and falls back to a keyword name when the call throws or the answer is not a JSON object. It
 * then sums the members' statistics into a Concept and sorts the concepts by average confidence.
 * condition_tokens feeds clustering, condition_similarity and the fallback name, so changing it
 * changes all three.
 */
#include "learning/edge/concept_synthesizer.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/logging.hpp"
#include "core/numbers.hpp"

namespace orvane::learning::edge {
namespace {

auto log() { return core::get_logger("xlm.edge.concept"); }

// Model-written texts are stored and shown: valid UTF-8 and bounded.
constexpr std::size_t kMaxNameChars = 120;
constexpr std::size_t kMaxRuleChars = 400;

// Compared after lowercasing and bracket stripping, so "AND", "(and" and "ET" are all dropped as
// connectors or comparison signs.
bool is_stop_token(const std::string& t) {
    static const std::set<std::string> stop{"and", "or", "et", "ou", "<",  ">",  "=",
                                            "!",   "==", "!=", "=>", "<=", ">="};
    return stop.contains(t);
}

// Only leading and trailing characters are stripped: "rsi(14)" keeps its inner parenthesis and
// becomes "rsi(14".
bool strip_char(char c) {
    return c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}' || c == '\'' ||
           c == '"';
}

std::set<std::string> token_set(const std::string& condition) {
    const auto v = condition_tokens(condition);
    return {v.begin(), v.end()};
}

// Invalid UTF-8 is replaced before cutting, so utf8_prefix never splits a broken sequence; the
// bound keeps stored and shown texts short.
std::string clean_text(const std::string& s, std::size_t max_chars) {
    return core::utf8_prefix(core::utf8_valid_or_replace(s), max_chars);
}

}  // namespace

Json Concept::to_dict() const {
    Json d = Json::object();
    d["concept_id"] = concept_id;
    d["name"] = name;
    d["hints"] = hints;
    d["rule_text"] = rule_text;
    Json meta = Json::object();
    meta["total_sample_size"] = total_sample_size;
    meta["avg_confidence"] = avg_confidence;
    meta["directions"] = directions;
    d["metadata"] = std::move(meta);
    return d;
}

// Only a string concept_id is required; any other field with the wrong type keeps its default.
// mean_win_rate is not part of the record and is never restored.
std::optional<Concept> Concept::from_dict(const Json& d) {
    if (!d.is_object()) return std::nullopt;
    const auto id = d.find("concept_id");
    if (id == d.end() || !id->is_string()) return std::nullopt;
    Concept c;
    c.concept_id = id->get<std::string>();
    if (auto it = d.find("name"); it != d.end() && it->is_string()) c.name = it->get<std::string>();
    if (auto it = d.find("rule_text"); it != d.end() && it->is_string())
        c.rule_text = it->get<std::string>();
    if (auto it = d.find("hints"); it != d.end() && it->is_array())
        for (const auto& h : *it)
            if (h.is_string()) c.hints.push_back(h.get<std::string>());
    if (auto m = d.find("metadata"); m != d.end() && m->is_object()) {
        // Read as a double and truncated toward zero, so 12.9 becomes 12.
        if (auto it = m->find("total_sample_size"); it != m->end() && it->is_number())
            c.total_sample_size = static_cast<long long>(it->get<double>());
        if (auto it = m->find("avg_confidence"); it != m->end() && it->is_number())
            c.avg_confidence = it->get<double>();
        if (auto it = m->find("directions"); it != m->end() && it->is_array())
            for (const auto& x : *it)
                if (x.is_string()) c.directions.push_back(x.get<std::string>());
    }
    return c;
}

// Example: "(RSI < 30), and Volume_Up" splits into "(rsi", "<", "30)", "and", "volume_up".
// Stripping gives rsi, <, 30, and, volume_up, and the stop list leaves rsi, 30, volume_up.
// Duplicates stay in the result; token_set removes them.
std::vector<std::string> condition_tokens(const std::string& condition) {
    const std::string lower = core::utf8_lower(condition);
    std::vector<std::string> out;
    std::string piece;
    auto flush = [&] {
        std::size_t b = 0, e = piece.size();
        while (b < e && strip_char(piece[b])) ++b;
        while (e > b && strip_char(piece[e - 1])) --e;
        std::string t = piece.substr(b, e - b);
        piece.clear();
        if (!t.empty() && !is_stop_token(t)) out.push_back(std::move(t));
    };
    for (char ch : lower) {
        if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v' ||
            ch == ',' || ch == ';')
            flush();
        else
            piece += ch;
    }
    // Flushes the last piece, which has no separator after it.
    flush();
    return out;
}

// Jaccard index of the two token sets. Example: {rsi,30,volume_up} and {rsi,30} share 2 of 3
// distinct tokens, giving 0.667. A condition with no tokens scores 0 against everything, even
// another empty one.
double condition_similarity(const std::string& a, const std::string& b) {
    const auto ta = token_set(a), tb = token_set(b);
    if (ta.empty() || tb.empty()) return 0.0;
    std::size_t shared = 0;
    for (const auto& t : ta) shared += tb.count(t);
    const std::size_t all = ta.size() + tb.size() - shared;
    return static_cast<double>(shared) / static_cast<double>(all);
}

NameCall router_name_call() {
    return [](const llm::RouteRequest& request) {
        return llm::get_router()->route(request).text;
    };
}

std::string naming_prompt(const std::vector<Hint>& members) {
    std::string m = fmt::format("Voici {} signaux de trading similaires:\n", members.size());
    // At most five examples are listed, but the header counts every member. Win rates print as
    // whole percentages: 0.634 gives 63%.
    for (std::size_t i = 0; i < members.size() && i < 5; ++i) {
        const auto& h = members[i];
        m += fmt::format("- {} (win={:.0f}%, n={})\n", h.trigger_condition, h.win_rate * 100,
                         h.sample_size);
    }
    m += "\nDonne un NOM court (3-6 mots max, francais) pour ce concept de trading.\n";
    m += "Puis une REGLE imperative en 25 mots max au format: \"Si <conditions> alors <action>\".\n";
    m += "Reponds au format JSON: {\"name\": \"...\", \"rule\": \"...\"}";
    return m;
}

llm::RouteRequest naming_request(const std::vector<Hint>& members) {
    llm::RouteRequest r;
    r.task = llm::TaskType::LEARNING_NOTE;
    r.messages = Json::array({Json{{"role", "user"}, {"content", naming_prompt(members)}}});
    r.max_tokens = 120;
    r.temperature = 0.2;
    r.json_mode = true;
    return r;
}

// A name that is missing, null or empty after cleaning becomes "Concept sans nom". Non-string
// values are turned into text by py_str. A missing or null rule leaves rule as built.
std::optional<ConceptNaming> parse_naming(const std::string& answer) {
    const auto parsed = core::parse_tolerant(answer);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    ConceptNaming n;
    const auto name = parsed->find("name");
    if (name == parsed->end() || name->is_null())
        n.name = "Concept sans nom";
    else
        n.name = clean_text(name->is_string() ? name->get<std::string>() : core::py_str(*name),
                            kMaxNameChars);
    if (n.name.empty()) n.name = "Concept sans nom";
    const auto rule = parsed->find("rule");
    if (rule != parsed->end() && !rule->is_null())
        n.rule = clean_text(rule->is_string() ? rule->get<std::string>() : core::py_str(*rule),
                            kMaxRuleChars);
    return n;
}

ConceptNaming fallback_naming(const std::vector<Hint>& members) {
    bool buy = false, sell = false;
    for (const auto& h : members) {
        buy = buy || h.direction == "BUY";
        sell = sell || h.direction == "SELL";
    }
    // Any BUY member makes the word Achat, even when SELL members are present. The rule below
    // instead follows only the first member, so a mixed cluster can read "Achat" with "alors
    // VENDRE".
    const std::string word = buy ? "Achat" : sell ? "Vente" : "Signal";
    const std::string first = members.empty() ? std::string() : members.front().trigger_condition;
    std::set<std::string> long_tokens;
    // Keeps tokens longer than two characters. The std::set orders them alphabetically, so the
    // three keywords are the first three alphabetically, not the first three written. Example:
    // "rsi < 30 and macd_cross" yields "macd_cross + rsi".
    for (const auto& t : condition_tokens(first))
        if (core::utf8_length(t) > 2) long_tokens.insert(t);
    std::string keywords;
    int taken = 0;
    for (const auto& t : long_tokens) {
        if (taken == 3) break;
        keywords += (taken++ ? " + " : "") + t;
    }
    ConceptNaming n;
    n.name = keywords.empty() ? word + " pattern" : word + " sur " + keywords;
    const bool first_buy = !members.empty() && members.front().direction == "BUY";
    // Any direction other than BUY, including an empty one, gives VENDRE.
    n.rule = "Si " + first + " alors " + (first_buy ? "BUY" : "VENDRE");
    return n;
}

ConceptNaming resolve_naming(const std::vector<Hint>& members,
                             const std::optional<std::string>& answer,
                             const std::string& failure) {
    // With no answer and no failure text, meaning no call was made, the fallback is silent.
    if (answer) {
        if (auto n = parse_naming(*answer)) return *n;
        log()->debug("LLM naming failed, fallback keyword: {}", "reponse non JSON");
    } else if (!failure.empty()) {
        log()->debug("LLM naming failed, fallback keyword: {}", failure);
    }
    return fallback_naming(members);
}

Concept build_concept(const std::vector<Hint>& members, const ConceptNaming& naming) {
    Concept c;
    c.name = naming.name;
    c.rule_text = naming.rule;
    // The id comes only from the name's hash, so two clusters named alike get the same concept_id.
    c.concept_id = "concept_" + core::sha256_hex(c.name).substr(0, 8);
    double conf = 0, win = 0;
    for (const auto& h : members) {
        c.hints.push_back(h.hint_id);
        c.total_sample_size += h.sample_size;
        conf += h.confidence;
        win += h.win_rate;
        if (std::find(c.directions.begin(), c.directions.end(), h.direction) == c.directions.end())
            c.directions.push_back(h.direction);
    }
    // For an empty member list the statistics stay at their defaults, which avoids a division by
    // zero. Only avg_confidence is rounded, to 4 decimals.
    if (!members.empty()) {
        c.avg_confidence = core::py_round(conf / static_cast<double>(members.size()), 4);
        c.mean_win_rate = win / static_cast<double>(members.size());
    }
    return c;
}

void order_concepts(std::vector<Concept>& concepts) {
    // Highest confidence first; the stable sort keeps cluster order among equal confidences.
    std::stable_sort(concepts.begin(), concepts.end(), [](const Concept& a, const Concept& b) {
        return a.avg_confidence > b.avg_confidence;
    });
}

ConceptSynthesizer::ConceptSynthesizer(double jaccard_threshold) : threshold_(jaccard_threshold) {}

// Each unclaimed hint in turn seeds a cluster and takes every later unclaimed hint within
// threshold of the seed alone, not of the other members. The result therefore depends on input
// order, and members may be less similar to each other than to the seed. Example: with threshold
// 0.5, A~B 0.6, A~C 0.5 and B~C 0.2 give one cluster {A,B,C}.
std::vector<std::vector<Hint>> ConceptSynthesizer::cluster(const std::vector<Hint>& hints) const {
    std::vector<std::set<std::string>> tokens;
    tokens.reserve(hints.size());
    for (const auto& h : hints) tokens.push_back(token_set(h.trigger_condition));
    auto similarity = [&](std::size_t a, std::size_t b) {
        if (tokens[a].empty() || tokens[b].empty()) return 0.0;
        std::size_t shared = 0;
        for (const auto& t : tokens[a]) shared += tokens[b].count(t);
        return static_cast<double>(shared) /
               static_cast<double>(tokens[a].size() + tokens[b].size() - shared);
    };
    std::vector<bool> assigned(hints.size(), false);
    std::vector<std::vector<Hint>> clusters;
    for (std::size_t i = 0; i < hints.size(); ++i) {
        if (assigned[i]) continue;
        assigned[i] = true;
        std::vector<Hint> members{hints[i]};
        for (std::size_t j = i + 1; j < hints.size(); ++j) {
            if (assigned[j] || similarity(i, j) < threshold_) continue;
            assigned[j] = true;
            members.push_back(hints[j]);
        }
        clusters.push_back(std::move(members));
    }
    return clusters;
}

std::vector<Concept> ConceptSynthesizer::synthesize(const std::vector<Hint>& hints,
                                                    const NameCall& call) const {
    std::vector<Concept> concepts;
    for (const auto& members : cluster(hints)) {
        std::optional<std::string> answer;
        std::string failure;
        // Only std::exception is caught; its message becomes the logged failure. Any other
        // exception thrown by the call leaves synthesize.
        if (call) {
            try {
                answer = call(naming_request(members));
            } catch (const std::exception& e) {
                failure = e.what();
            }
        }
        concepts.push_back(build_concept(members, resolve_naming(members, answer, failure)));
    }
    order_concepts(concepts);
    log()->info("ConceptSynthesizer: {} concepts depuis {} hints", concepts.size(), hints.size());
    return concepts;
}

}  // namespace orvane::learning::edge
