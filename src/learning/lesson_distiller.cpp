/*
 * Condenses the agent's free-text learning notes into ranked rules. `distill_notes` keeps notes
 * longer than ten code points and sorts them into keyword themes. Each theme gets a budget of
 * groups, its texts are grouped by word overlap, and each kept group's shortest text becomes a
 * rule with its frequency and share of notes; the rules are then ranked by frequency and cut to
 * `max_rules`. `run_distillation` saves those rules, `should_run_distillation` judges them stale
 * from the stored `updated_at`, and `format_lessons` renders stored rules as a prompt section. The
 * start-up section and the tool distill only when stale, while the daily job always distills.
 */
#include "learning/lesson_distiller.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "core/logging.hpp"
#include "core/numbers.hpp"
#include "core/runtime.hpp"
#include "core/time.hpp"
#include "store/db.hpp"

namespace orvane::learning {

namespace {

// Start-up and daily lines belong to the session loop's log.
auto agent_log() { return core::get_logger("ZAR_EZIRO"); }

// A note of exactly ten code points after stripping is dropped; eleven is kept.
constexpr std::size_t kMinNoteLength = 10;  // code points; longer notes count
constexpr std::size_t kNormalFormLength = 200;
constexpr std::size_t kRuleLength = 250;
// Jaccard ratio of distinct words: 2 shared words out of a union of 5 gives 0.4, which is enough
// to join.
constexpr double kJaccardThreshold = 0.4;
constexpr double kBudgetFactor = 1.5;
constexpr long long kMinBudget = 1;
constexpr long long kMaxBudget = 6;
constexpr std::size_t kTopThemeRules = 10;

// A note's own text: a map's `lesson`, else its `text`, else nothing; a
// plain text as it is.
std::string note_text(const Json& note) {
    if (note.is_object()) {
        // "lesson" is tried first; a null or empty lesson falls through to "text", and a
        // non-string value is rendered with `py_str`.
        for (const char* key : {"lesson", "text"}) {
            const auto it = note.find(key);
            if (it == note.end() || it->is_null()) continue;
            std::string text = it->is_string() ? it->get<std::string>() : core::py_str(*it);
            if (!text.empty()) return text;
        }
        return {};
    }
    if (note.is_string()) return note.get<std::string>();
    if (note.is_null()) return {};
    return core::py_str(note);
}

// Words interned as numbers, so that word sets are sorted integer vectors.
class Vocabulary {
  public:
    // Splits on single spaces, which suffices because the normal form has collapsed its
    // whitespace; empty pieces are skipped. An unseen word gets the next id, so ids run from 0 up
    // to `size() - 1` and can index `groups_of_word` directly.
    std::vector<int> word_set(const std::string& normal_form) {
        std::vector<int> ids;
        std::size_t start = 0;
        while (start <= normal_form.size()) {
            std::size_t end = normal_form.find(' ', start);
            if (end == std::string::npos) end = normal_form.size();
            if (end > start) {
                auto [it, added] =
                    ids_.try_emplace(normal_form.substr(start, end - start), int(ids_.size()));
                ids.push_back(it->second);
            }
            start = end + 1;
        }
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        return ids;
    }
    std::size_t size() const { return ids_.size(); }

  private:
    std::unordered_map<std::string, int> ids_;
};

// Collapse spaces, cut to 200 code points, then lower-case: only a text's opening 200 code points
// count for grouping.
std::string normal_form(std::string_view text) {
    return core::utf8_lower(core::utf8_prefix(core::utf8_collapse_spaces(text), kNormalFormLength));
}

struct Group {
    std::vector<int> key_words;  // word set of its first text's normal form
    std::vector<std::size_t> members;  // indexes into the theme's texts
};

// Groups of one theme's texts, in creation order. A text joins the first
// group whose key shares at least 40 % of their distinct words with it; keys
// are never widened by later members. An inverted index (word -> groups whose
// key holds it) keeps this linear in practice: only groups that share a word
// can reach the threshold.
std::vector<Group> group_texts(const std::vector<std::string>& texts) {
    Vocabulary vocabulary;
    std::vector<Group> groups;
    std::vector<std::vector<std::size_t>> groups_of_word;
    std::vector<int> shared;  // per group, for the current text
    std::vector<std::size_t> touched;
    for (std::size_t t = 0; t < texts.size(); ++t) {
        const std::vector<int> words = vocabulary.word_set(normal_form(texts[t]));
        // `groups_of_word` is indexed by word id, so it grows whenever this text brought new words
        // into the vocabulary.
        if (groups_of_word.size() < vocabulary.size()) groups_of_word.resize(vocabulary.size());
        touched.clear();
        for (int w : words)
            for (std::size_t g : groups_of_word[w]) {
                // `shared` counts, per group, how many of this text's words its key holds;
                // `touched` lists each such group once so only those are checked and reset.
                if (shared[g]++ == 0) touched.push_back(g);
            }
        std::size_t chosen = groups.size();
        for (std::size_t g : touched) {
            const auto inter = static_cast<std::size_t>(shared[g]);
            // Union from the two set sizes minus the intersection: 3 words against a 4-word key
            // sharing 2 gives 2 / 5 = 0.4, which joins.
            const std::size_t uni = words.size() + groups[g].key_words.size() - inter;
            // Among qualifying groups the lowest index wins, which is the earliest created.
            if (g < chosen && static_cast<double>(inter) / static_cast<double>(uni) >= kJaccardThreshold)
                chosen = g;
            // Reset here so `shared` is all zeros again for the next text.
            shared[g] = 0;
        }
        // No group qualified: the text founds a group keyed by its own word set, indexed under
        // each of its words.
        if (chosen == groups.size()) {
            for (int w : words) groups_of_word[w].push_back(chosen);
            groups.push_back(Group{words, {}});
            shared.push_back(0);
        }
        groups[chosen].members.push_back(t);
    }
    // Largest groups first; equal sizes keep creation order, so earlier groups win ties for the
    // budget.
    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
        return a.members.size() > b.members.size();
    });
    return groups;
}

// The shortest member as written, the earliest among equally short ones.
const std::string& representative(const Group& g, const std::vector<std::string>& texts,
                                  const std::vector<std::size_t>& lengths) {
    // Lengths are code-point counts, precomputed once per theme text.
    std::size_t best = g.members.front();
    for (std::size_t m : g.members)
        if (lengths[m] < lengths[best]) best = m;
    return texts[best];
}

std::string rule_text(const std::string& representative) {
    std::string rule = core::utf8_strip(core::utf8_prefix(representative, kRuleLength));
    // Strip after cutting to 250 code points, then add a full stop unless one already ends the
    // text.
    if (rule.empty() || rule.back() != '.') rule += '.';
    return core::utf8_upper_first(rule);
}

Json stored_lessons_or_empty() { return store::db::load_distilled_lessons(); }

}  // namespace

const std::vector<LessonTheme>& lesson_themes() {
    static const std::vector<LessonTheme> themes = {
        {"VOLUME", {"volume", "liquidity", "liquide", "0.5x", "volume rel"}},
        {"WEEKEND", {"weekend", "samedi", "dimanche", "saturday", "sunday"}},
        {"DCA", {"dca", "average down", "moyenne", "downtrend", "tendance baissiere"}},
        {"TRAILING_STOP", {"trailing stop", "stop loss", "stoploss", "sl"}},
        {"OVERTRADING",
         {"overtrade", "over-trade", "trop de trades", "trade excessif", "surtrader"}},
        {"SCORE", {"score", "seuil", "threshold", "signal"}},
        {"EMA", {"ema", "ema20", "ema50", "tendance", "trend"}},
        {"BOLLINGER", {"bollinger", "bande", "band", "%b"}},
        {"RSI", {"rsi", "survente", "surachat", "overbought", "oversold"}},
        {"NEWS", {"news", "actualite", "fundamental"}},
        {"PATIENCE", {"patience", "attendre", "wait", "hold"}},
        {"PERTE", {"perte", "loss", "losing", "perdre"}},
        {"WHALE", {"whale", "baleine", "large order", "gros ordre"}},
        {"POSITION_SIZE", {"position size", "taille", "allocation", "montant"}},
    };
    return themes;
}

std::string_view theme_of(std::string_view text) {
    const std::string lower = core::utf8_lower(text);
    // Themes are tried in table order and the first keyword found as a substring wins, so a note
    // naming both volume and RSI is VOLUME, and a short keyword such as "sl" also matches inside
    // longer words.
    for (const auto& theme : lesson_themes())
        for (const auto keyword : theme.keywords)
            if (lower.find(keyword) != std::string::npos) return theme.name;
    return "OTHER";
}

long long theme_budget(std::size_t theme_notes, std::size_t usable_notes, int max_rules) {
    // With no usable notes the budget is the minimum of one group.
    if (usable_notes == 0) return kMinBudget;
    // Same operations, in the same order, as the figures of the rule.
    const double share = static_cast<double>(theme_notes) / static_cast<double>(usable_notes) *
                         static_cast<double>(max_rules) * kBudgetFactor;
    return std::clamp(core::py_round_int(share), kMinBudget, kMaxBudget);
}

Json distill_notes(const Json& notes, int max_rules) {
    // Missing notes give no rules; any other non-list value is an error rather than an empty
    // result.
    if (notes.is_null()) return Json::array();
    if (!notes.is_array())
        throw std::invalid_argument("learning_notes n'est pas une liste de notes");
    // A negative `max_rules` keeps no rule at all.
    const std::size_t keep = static_cast<std::size_t>(std::max(0, max_rules));

    std::vector<std::string> texts;
    for (const auto& note : notes) {
        std::string text = core::utf8_strip(note_text(note));
        if (core::utf8_length(text) > kMinNoteLength) texts.push_back(std::move(text));
    }
    const std::size_t n = texts.size();
    if (n == 0) return Json::array();

    // Themes in order of first occurrence, then by size (stable).
    std::vector<std::pair<std::string_view, std::vector<std::string>>> themes;
    // A linear search is enough: there are at most 15 themes, the table's 14 plus OTHER.
    for (auto& text : texts) {
        const std::string_view theme = theme_of(text);
        auto it = std::find_if(themes.begin(), themes.end(),
                               [&](const auto& t) { return t.first == theme; });
        if (it == themes.end()) {
            themes.emplace_back(theme, std::vector<std::string>{});
            it = std::prev(themes.end());
        }
        // The text is moved out, since `texts` is not read again; the theme view points at the
        // theme table or the "OTHER" literal, so it outlives this function.
        it->second.push_back(std::move(text));
    }
    std::stable_sort(themes.begin(), themes.end(), [](const auto& a, const auto& b) {
        return a.second.size() > b.second.size();
    });

    struct Rule {
        std::string_view theme;
        std::string text;
        std::size_t frequency;
    };
    std::vector<Rule> rules;
    for (const auto& [theme, theme_texts] : themes) {
        // The budget is measured against all usable notes, not just this theme's.
        const long long budget = theme_budget(theme_texts.size(), n, max_rules);
        std::vector<std::size_t> lengths;
        lengths.reserve(theme_texts.size());
        for (const auto& t : theme_texts) lengths.push_back(core::utf8_length(t));
        const auto groups = group_texts(theme_texts);
        // At most `budget` groups per theme become rules, the largest first.
        for (std::size_t g = 0; g < groups.size() && g < static_cast<std::size_t>(budget); ++g)
            rules.push_back(Rule{theme, rule_text(representative(groups[g], theme_texts, lengths)),
                                 groups[g].members.size()});
    }
    // Stable, so equal frequencies keep theme order and then group order.
    std::stable_sort(rules.begin(), rules.end(),
                     [](const Rule& a, const Rule& b) { return a.frequency > b.frequency; });
    if (rules.size() > keep) rules.resize(keep);

    Json out = Json::array();
    for (const auto& r : rules) {
        Json rule = Json::object();
        rule["theme"] = std::string(r.theme);
        rule["rule"] = r.text;
        rule["frequency"] = r.frequency;
        // Share of all usable notes with one decimal: a frequency of 3 among 40 notes gives 7.5.
        rule["pct_of_notes"] = core::py_round(
            static_cast<double>(r.frequency) / static_cast<double>(n) * 100.0, 1);
        out.push_back(std::move(rule));
    }
    return out;
}

Json distill_lessons(int max_rules) {
    const Json memory = store::db::load_memory_strict({"learning_notes"});
    const auto it = memory.find("learning_notes");
    // A missing "learning_notes" key is handed on as null and so yields an empty list.
    return distill_notes(it == memory.end() ? Json() : *it, max_rules);
}

Json run_distillation() {
    // Distills and saves first, then reads the stored record back for its date.
    const Json rules = distill_lessons(kMaxStoredRules);
    store::db::save_distilled_lessons(rules);
    const Json stored = stored_lessons_or_empty();
    Json summary = Json::object();
    summary["status"] = "ok";
    summary["rules_extracted"] = rules.size();
    // `updated_at` comes from the record as the store keeps it, falling back to the current local
    // time when it has none.
    summary["updated_at"] = stored.is_object() && stored.contains("updated_at")
                                ? stored["updated_at"]
                                : Json(core::iso_local_us(std::chrono::system_clock::now()));
    // Distinct themes of the first rules, in rank order.
    std::vector<std::string> top;
    // Only the first ten rules are scanned, and each theme appears once, at its best rank.
    for (std::size_t i = 0; i < rules.size() && i < kTopThemeRules; ++i) {
        const std::string theme = rules[i]["theme"].get<std::string>();
        if (std::find(top.begin(), top.end(), theme) == top.end()) top.push_back(theme);
    }
    summary["top_themes"] = top;
    return summary;
}

bool should_run_distillation(const core::Clock* clock) {
    const Json stored = stored_lessons_or_empty();
    // A missing, empty, undated or unparsable stored record all mean the rules must be rebuilt.
    if (!stored.is_object() || stored.empty()) return true;
    const auto it = stored.find("updated_at");
    if (it == stored.end() || !it->is_string()) return true;
    const auto updated = core::parse_iso(it->get<std::string>());
    if (!updated) return true;
    const auto now = clock ? clock->now() : std::chrono::system_clock::now();
    // Stale once older than `kDistillationAge`, measured on the supplied clock when there is one.
    return now - *updated > kDistillationAge;
}

std::string format_lessons(const Json& stored, int max_rules) {
    if (!stored.is_object()) return {};
    const auto all = stored.find("rules");
    if (all == stored.end() || !all->is_array() || all->empty()) return {};
    std::vector<const Json*> shown;
    for (const auto& rule : *all) {
        // `max_rules` caps how many rules are shown; non-object entries are skipped and do not
        // count toward it.
        if (shown.size() >= static_cast<std::size_t>(std::max(0, max_rules))) break;
        if (rule.is_object()) shown.push_back(&rule);
    }
    if (shown.empty()) return {};

    std::string date = "?";
    if (const auto u = stored.find("updated_at"); u != stored.end() && !u->is_null())
        date = core::utf8_prefix(u->is_string() ? u->get<std::string>() : core::py_str(*u), 10);

    auto text_of = [](const Json& rule, const char* key) -> std::string {
        const auto it = rule.find(key);
        if (it == rule.end() || it->is_null()) return "";
        return it->is_string() ? it->get<std::string>() : core::py_str(*it);
    };
    std::vector<std::string> lines;
    lines.push_back("");
    lines.push_back("MES REGLES APPRISES (distillees de " + std::to_string(shown.size()) +
                    " regles, maj " + date + "):");
    lines.push_back(
        "Ces regles viennent de mes propres erreurs reelles sur ce marche. Je les applique sans "
        "exception.");
    lines.push_back("");
    std::optional<std::string> previous_theme;
    for (const Json* rule : shown) {
        const std::string theme = text_of(*rule, "theme");
        // A theme header is written only when the theme changes; `previous_theme` starts empty, so
        // the first rule always gets one.
        if (theme != previous_theme) lines.push_back("  [" + theme + "]");
        previous_theme = theme;
        const auto pct = rule->find("pct_of_notes");
        // A numeric share is printed with one decimal; anything else is shown as its text.
        const std::string pct_text = pct != rule->end() && pct->is_number()
                                         ? core::fixed(pct->get<double>(), 1)
                                         : text_of(*rule, "pct_of_notes");
        lines.push_back("  - " + text_of(*rule, "rule") + "  (repete " +
                        text_of(*rule, "frequency") + "x, " + pct_text + "% de mes notes)");
    }
    lines.push_back("");

    // Joined with newlines only, so the empty first and last lines become a blank line before and
    // after the section.
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

std::string format_lessons_for_prompt(int max_rules) {
    return format_lessons(stored_lessons_or_empty(), max_rules);
}

std::string startup_lessons_section(const core::Clock* clock) {
    // Distills only when stale; the section is always read back from the store.
    if (should_run_distillation(clock)) {
        agent_log()->info("Distillation des lecons...");
        const Json summary = run_distillation();
        agent_log()->info("Distillation: {} regles extraites",
                          summary["rules_extracted"].get<std::size_t>());
    }
    return format_lessons_for_prompt(kPromptRules);
}

void daily_distillation() {
    // Unconditional, unlike the start-up path, which first checks staleness.
    const Json summary = run_distillation();
    agent_log()->info("[Distillation 24h] {} regles mises a jour",
                      summary["rules_extracted"].get<std::size_t>());
}

core::SdkTool distilled_lessons_tool(const core::Clock* clock) {
    return core::tool(
        "get_distilled_lessons",
        "Regles apprises distillees depuis les learning notes (top 25 regles par frequence)",
        core::NO_PARAMS(), [clock](Json) -> core::Task<Json> {
            // The staleness check, distillation and store reads all run through `core::run_sync`,
            // and the tool awaits their result.
            auto work = core::run_sync([clock]() -> Json {
                try {
                    if (should_run_distillation(clock)) run_distillation();
                } catch (const std::exception& e) {
                    // The stored rules stay; the model is told why none are new.
                    agent_log()->warn("Distillation failed: {}", e.what());
                    return Json{{"error", std::string("Distillation impossible: ") + e.what()}};
                }
                Json result = Json::object();
                result["lessons"] = format_lessons_for_prompt(kPromptRules);
                return result;
            });
            Json record = co_await std::move(work);
            // The record is either {"lessons": text} or {"error": message}, and is wrapped with
            // `mcp_result`.
            co_return core::mcp_result(record);
        });
}

}  // namespace orvane::learning
