/*
 * Scores how well each concept fits a closed trade and splits the trade's realised pnl among the
 * concepts that score above zero. attribution_words turns text into lower-cased words. match_score
 * mixes three parts: the trade's action against the concept's directions, the Jaccard overlap of
 * the trade's reason words with the rule's words, and the share of rule words found anywhere in
 * the trade context. attribute scores every concept and turns the positive scores into shares of
 * the total.
 */
#include "learning/edge/postmortem.hpp"

#include <cmath>
#include <set>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/numbers.hpp"
#include "learning/edge/memory_core.hpp"

namespace orvane::learning::edge {
namespace {

// Only ASCII bytes split words; non-ASCII bytes never do, so accented letters stay inside their
// word.
bool separator(char c) {
    switch (c) {
        case ' ': case '\t': case '\n': case '\r': case '\f': case '\v':
        case ',': case ';': case ':': case '!': case '?': case '(': case ')':
        case '[': case ']': case '{': case '}': case '<': case '>': case '=':
        case '-': case '_': case '\'': case '"':
            return true;
        default:
            return false;
    }
}

std::set<std::string> word_set(const std::string& text) {
    const auto v = attribution_words(text);
    return {v.begin(), v.end()};
}

// Non-string values are rendered through py_str, so numbers and nested objects still contribute
// words; null contributes nothing.
std::string text_of(const Json& v) {
    if (v.is_null()) return {};
    return v.is_string() ? v.get<std::string>() : core::py_str(v);
}

// A numeric string counts as a number; anything else gives no number, which attribute treats as 0.
std::optional<double> number_of(const Json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return core::parse_number(v.get<std::string>());
    return std::nullopt;
}

}  // namespace

std::vector<std::string> attribution_words(const std::string& text) {
    const std::string lower = core::utf8_lower(text);
    std::vector<std::string> out;
    std::string piece;
    auto flush = [&] {
        // Length is counted in UTF-8 characters, not bytes: "rsi" (3) is kept, "de" (2) is
        // dropped. Repeated words stay repeated in the vector.
        if (core::utf8_length(piece) > 2) out.push_back(piece);
        piece.clear();
    };
    for (char c : lower) {
        if (separator(c))
            flush();
        else
            piece += c;
    }
    flush();
    return out;
}

double match_score(const Json& trade, const Concept& concept_) {
    std::string action;
    if (trade.is_object() && trade.contains("action") && trade["action"].is_string())
        action = trade["action"].get<std::string>();
    for (auto& c : action) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A concept without directions matches any action; otherwise the upper-cased action must equal
    // one of them exactly, so a missing action scores 0 here.
    double direction = concept_.directions.empty() ? 1.0 : 0.0;
    for (const auto& d : concept_.directions)
        if (d == action) direction = 1.0;

    const Json ctx = trade.is_object() && trade.contains("trade_context") &&
                             trade["trade_context"].is_object()
                         ? trade["trade_context"]
                         : Json::object();
    std::string signal;
    // The three fields are joined with one blank between them, so a word never fuses across
    // fields.
    for (const char* key : {"reasoning", "market_context", "candle_analysis"}) {
        if (key != std::string_view("reasoning")) signal += ' ';
        if (ctx.contains(key)) signal += text_of(ctx[key]);
    }
    const auto trade_words = word_set(signal);
    const auto rule_words = word_set(concept_.rule_text);
    std::size_t shared = 0;
    for (const auto& w : trade_words) shared += rule_words.count(w);
    // Size of the union of the two sets; it is zero only when both are empty, and then overlap is
    // 0.
    const std::size_t all = trade_words.size() + rule_words.size() - shared;
    const double overlap = all ? static_cast<double>(shared) / static_cast<double>(all) : 0.0;

    std::string values;
    for (const auto& [k, v] : ctx.items()) values += text_of(v) + " ";
    std::size_t found = 0;
    // Satisfaction reads every context value, not only the three fields above.
    for (const auto& w : word_set(values)) found += rule_words.count(w);
    const double satisfaction =
        static_cast<double>(found) / std::max<double>(1.0, static_cast<double>(rule_words.size()));
    // E.g. direction 1, 2 shared words in a union of 10 (0.2) and 3 of 6 rule words found (0.5):
    // 0.3 + 0.08 + 0.15 = 0.53.
    return core::py_round(0.3 * direction + 0.4 * overlap + 0.3 * satisfaction, 4);
}

Json Postmortem::attribute(const Json& closed_trade,
                           const std::optional<std::vector<Concept>>& concepts) {
    const std::vector<Concept> list = concepts ? *concepts : EdgeMemoryCore().load_concepts();
    std::string action = "?";
    if (closed_trade.is_object() && closed_trade.contains("action") &&
        !closed_trade["action"].is_null())
        action = text_of(closed_trade["action"]);
    const double pnl = closed_trade.is_object() && closed_trade.contains("pnl_pct")
                           ? number_of(closed_trade["pnl_pct"]).value_or(0.0)
                           : 0.0;
    Json entries = Json::array();
    double total = 0;
    std::vector<double> scores;
    for (const auto& c : list) {
        const double s = match_score(closed_trade, c);
        // Zero and NaN scores are skipped, so total is positive whenever an entry exists.
        if (!(s > 0)) continue;
        total += s;
        scores.push_back(s);
        Json e = Json::object();
        e["concept_id"] = c.concept_id;
        e["concept_name"] = c.name;
        e["match_score"] = s;
        e["match_reason"] = fmt::format("Trade {} match concept '{}' (rule: {}...) score={:.2f}",
                                        action, c.name, core::utf8_prefix(c.rule_text, 60), s);
        entries.push_back(std::move(e));
    }
    // E.g. scores 0.6 and 0.2 (total 0.8) on a pnl of 4: shares 0.75 and 0.25, attributed 3 and 1.
    // With no positive score the array is empty.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const double share = scores[i] / total;
        entries[i]["attribution_pct"] = core::py_round(share, 4);
        entries[i]["attributed_pnl_pct"] = core::py_round(share * pnl, 6);
    }
    return entries;
}

}  // namespace orvane::learning::edge
