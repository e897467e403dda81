/*
 * Turns a trade journal into hints. trade_results gives each trade an outcome by pairing BUYs with
 * the next SELL of their symbol, and extract_conditions runs the compiled PCRE2 patterns over the
 * free text of a trade's context. HintExtractor::extract then groups trades by direction plus
 * sorted condition set, scores each group by the Wilson lower bound of its win rate and keeps
 * those passing both thresholds. The patterns are compiled once, on first use, into a process-wide
 * list that every extraction reuses; a pattern that fails to compile is logged and left out.
 * trade_direction and trade_results are also called by the pipeline.
 */
#include "learning/edge/hint_extractor.hpp"

// Must come before the include, because pcre2.h picks its 8-bit API (byte pointers as PCRE2_SPTR)
// from this macro.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>

#include "core/crypto.hpp"
#include "core/logging.hpp"
#include "core/numbers.hpp"

namespace orvane::learning::edge {
namespace {

auto log() { return core::get_logger("xlm.edge.hint"); }

// label only names the pattern in compile-failure warnings; condition_template is what
// condition_of fills with the captured text.
struct PatternSpec {
    const char* label;
    const char* regex;
    const char* condition_template;
};

// Tried in this order; each match gives one condition.
constexpr PatternSpec kPatterns[] = {
    {"rsi", R"(\bRSI\s*\(?\d+\)?\s*[:=]?\s*(\d+(?:\.\d+)?))", "rsi_{tf} {op} {val}"},
    {"rsi_oversold", R"(\bRSI\s+(?:sous|below|oversold|<)\s*30\b)", "rsi_{tf} < 30"},
    {"rsi_overbought", R"(\bRSI\s+(?:sur|above|overbought|>)\s*70\b)", "rsi_{tf} > 70"},
    {"macd_cross", R"(\bMACD\s+(?:cross\s+)?(bullish|bearish|au-dessus|en-dessous))",
     "macd_cross_{direction}"},
    {"macd_histogram", R"(\bMACD\s+(?:histogram|histo)\s+(bullish|bearish|positif|negatif))",
     "macd_histogram_{direction}"},
    {"bollinger_lower", R"(\b(?:Bollinger|bande)\b.*?(inf[eé]rieure|lower)\b)",
     "bollinger_lower_touch"},
    {"bollinger_upper", R"(\b(?:Bollinger|bande)\b.*?(sup[eé]rieure|upper)\b)",
     "bollinger_upper_touch"},
    {"bollinger_pct_b", R"(\b(?:%[bB]|pct.?[bB])\s*[:=]?\s*(\d+(?:\.\d+)?))",
     "bollinger_%b_{op}_{val}"},
    {"ema_short", R"(\bEMA\s*(\d+)\b)", "ema{tf}"},
    {"ema_cross", R"(\bEMA(\d+)\s+(?:>|<|cross(?:e|es)?\s+(?:au-dessus|en-dessous))\s+EMA(\d+))",
     "ema{tf1}_cross_ema{tf2}"},
    {"volume_spike",
     R"(\bvolume\s+(?:rel\w*|spike|surge|au-dessus\s+de\s+(?:la\s+)?moyenne|above\s+average)\b)",
     "volume_spike"},
    {"trend", R"(\b(?:tendance|trend)\s+(bullish|bearish|haussi[eè]re|baissi[eè]re)\b)",
     "trend_{direction}"},
};

// These let unique_ptr release PCRE2's C objects with PCRE2's own free functions.
struct CodeDeleter {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataDeleter {
    void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

// groups is the capture count, and extract_conditions uses it to decide whether the condition is
// filled from group 1 or from the whole match.
struct Compiled {
    std::string condition_template;
    std::unique_ptr<pcre2_code, CodeDeleter> code;
    std::uint32_t groups = 0;
};

std::vector<Compiled> compile_patterns() {
    std::vector<Compiled> out;
    for (const auto& p : kPatterns) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        // PCRE2_UCP extends \b and \w to Unicode letters, which the word-bounded French
        // alternatives need.
        pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.regex), PCRE2_ZERO_TERMINATED,
                                         PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS, &error, &offset,
                                         nullptr);
        if (!code) {
            PCRE2_UCHAR message[256];
            pcre2_get_error_message(error, message, sizeof message);
            log()->warn("Pattern invalide '{}': {}", p.label, reinterpret_cast<char*>(message));
            continue;
        }
        // JIT is an optimisation only: without it the interpreter matches the same.
        pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
        Compiled c;
        c.condition_template = p.condition_template;
        c.code.reset(code);
        // Captures are numbered from 1, so a count of 0 means the whole match is the only text to
        // read.
        pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &c.groups);
        out.push_back(std::move(c));
    }
    return out;
}

// As a function-local static, the list is compiled on the first call, and C++ guarantees a single
// initialisation even when threads race to it; the code objects then live until program exit.
const std::vector<Compiled>& patterns() {
    static const std::vector<Compiled> compiled = compile_patterns();
    return compiled;
}

void replace_first(std::string& s, const std::string& what, const std::string& with) {
    const auto at = s.find(what);
    if (at != std::string::npos) s.replace(at, what.size(), with);
}

// Fills the first {val} and the first {direction} with the captured text, trims underscores from
// both ends and removes any remaining _{direction}. Example: macd_cross_{direction} with found
// bullish gives macd_cross_bullish, and volume_spike has no placeholder so it comes back
// unchanged. A result that is all underscores comes back empty, and extract_conditions drops it.
std::string condition_of(const std::string& tmpl, const std::string& found) {
    std::string c = tmpl;
    replace_first(c, "{val}", found);
    replace_first(c, "{direction}", found);
    const auto first = c.find_first_not_of('_');
    if (first == std::string::npos) return {};
    const auto last = c.find_last_not_of('_');
    c = c.substr(first, last - first + 1);
    for (auto at = c.find("_{direction}"); at != std::string::npos; at = c.find("_{direction}"))
        c.erase(at, 12);
    return c;
}

// Null reads as empty text and strings as themselves, while anything else goes through
// core::py_str, so a non-text context field still adds text to search.
std::string text_of(const Json& v) {
    if (v.is_null()) return {};
    return v.is_string() ? v.get<std::string>() : core::py_str(v);
}

// Accepts finite numbers and strings that core::parse_number reads as finite; NaN and infinities
// count as no result, so they never enter a win rate or an average.
std::optional<double> number_of(const Json& v) {
    if (v.is_number()) {
        const double d = v.get<double>();
        return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
    }
    if (v.is_string()) {
        const auto d = core::parse_number(v.get<std::string>());
        if (d && std::isfinite(*d)) return d;
    }
    return std::nullopt;
}

// A missing or null symbol gives empty text, so all such trades share one symbol key when BUYs are
// paired with SELLs.
std::string symbol_of(const Json& trade) {
    const auto it = trade.find("symbol");
    return it == trade.end() || it->is_null() ? std::string() : text_of(*it);
}

}  // namespace

Json Hint::to_dict() const {
    Json d = Json::object();
    d["hint_id"] = hint_id;
    d["trigger_condition"] = trigger_condition;
    d["direction"] = direction;
    d["sample_size"] = sample_size;
    d["win_rate"] = win_rate;
    d["avg_pnl_pct"] = avg_pnl_pct;
    d["confidence"] = confidence;
    return d;
}

// Example with 4 wins out of 4 (p = 1, n = 4): z² = 3.8416, d = 1.9604, centre = 1.4802 / 1.9604 ≈
// 0.7551, margin ≈ 0.2450, bound ≈ 0.5101. By contrast, 3 out of 3 gives ≈ 0.4385 and 8 out of 10
// gives ≈ 0.4902, so at the default 0.5 threshold neither of those is kept.
double wilson_lower_bound(double p, long long n, double z) {
    if (n <= 0) return 0.0;
    const double nn = static_cast<double>(n);
    const double z2 = z * z;
    const double d = 1 + z2 / nn;
    const double centre = (p + z2 / (2 * nn)) / d;
    const double margin = z * std::sqrt((p * (1 - p) + z2 / (4 * nn)) / nn) / d;
    return std::clamp(centre - margin, 0.0, 1.0);
}

// Only ASCII letters are upper-cased, byte by byte, so achat and Vente both match. A non-object
// trade, a missing or non-text action, or any other word gives nullopt, and that trade takes no
// part in pairing or grouping.
std::optional<std::string> trade_direction(const Json& trade) {
    if (!trade.is_object()) return std::nullopt;
    const auto it = trade.find("action");
    if (it == trade.end() || !it->is_string()) return std::nullopt;
    std::string a = it->get<std::string>();
    for (auto& ch : a) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (a == "BUY" || a == "ACHAT") return "BUY";
    if (a == "SELL" || a == "VENTE") return "SELL";
    return std::nullopt;
}

// Returns one slot per journal entry (none for a non-array), so indices line up with the journal.
std::vector<std::optional<double>> trade_results(const Json& trades) {
    std::vector<std::optional<double>> out;
    if (!trades.is_array()) return out;
    const std::size_t n = trades.size();
    out.assign(n, std::nullopt);
    std::vector<std::optional<std::string>> dirs(n);
    std::vector<std::string> symbols(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Json& t = trades[i];
        if (!t.is_object()) continue;
        dirs[i] = trade_direction(t);
        symbols[i] = symbol_of(t);
        // Only a SELL carries its own result; a SELL without a readable pnl_pct stays nullopt.
        if (dirs[i] == "SELL" && t.contains("pnl_pct")) out[i] = number_of(t["pnl_pct"]);
    }
    // Walking back, the next SELL seen per symbol is the first later one.
    std::map<std::string, std::optional<double>> next_sell;
    // Example for one symbol: BUY, SELL +2, BUY, SELL -1 gives 2, 2, -1, -1. The map stores a
    // SELL's result even when it is nullopt, so a BUY before a SELL of unknown result stays
    // unknown instead of reaching a later SELL. A BUY with no later SELL of its symbol also stays
    // nullopt.
    for (std::size_t k = n; k-- > 0;) {
        if (dirs[k] == "SELL") {
            next_sell[symbols[k]] = out[k];
        } else if (dirs[k] == "BUY") {
            const auto it = next_sell.find(symbols[k]);
            if (it != next_sell.end()) out[k] = it->second;
        }
    }
    return out;
}

// Each pattern in turn scans the whole text from offset 0 through all its non-overlapping matches;
// a condition already produced by an earlier match or pattern is not repeated.
std::vector<std::string> extract_conditions(const std::string& raw) {
    // PCRE2 in UTF mode refuses invalid UTF-8 subjects outright.
    const std::string text = core::utf8_valid_or_replace(raw);
    std::vector<std::string> out;
    std::set<std::string> seen;
    const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    for (const auto& p : patterns()) {
        // The match data is sized for this pattern's capture count and released when this
        // pattern's scan ends.
        std::unique_ptr<pcre2_match_data, MatchDataDeleter> md(
            pcre2_match_data_create_from_pattern(p.code.get(), nullptr));
        PCRE2_SIZE start = 0;
        // The <= lets a pattern that can match empty text try once at the very end.
        while (start <= text.size()) {
            // The length is in bytes; PCRE2_NO_UTF_CHECK skips a check that the conversion above
            // already guarantees to pass.
            const int rc = pcre2_match(p.code.get(), subject, text.size(), start,
                                       PCRE2_NO_UTF_CHECK, md.get(), nullptr);
            // Any negative code, whether no match or a matching error, ends this pattern's scan.
            if (rc < 0) break;
            const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
            std::string found;
            // A pattern with groups reads group 1 (ovector slots 2 and 3); when that group took no
            // part in the match, found stays empty.
            if (p.groups >= 1 && ov[2] != PCRE2_UNSET)
                found = text.substr(ov[2], ov[3] - ov[2]);
            else if (p.groups == 0)
                found = text.substr(ov[0], ov[1] - ov[0]);
            std::string cond = condition_of(p.condition_template, found);
            if (!cond.empty() && seen.insert(cond).second) out.push_back(std::move(cond));
            // Resuming at the end of the match keeps matches from overlapping.
            if (ov[1] > ov[0]) {
                start = ov[1];
            } else {
                // An empty match: step over one whole code point.
                start = ov[1] + 1;
                // UTF-8 continuation bytes have the form 10xxxxxx, so skipping them keeps start on
                // a character boundary, which PCRE2 requires in UTF mode.
                while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
                    ++start;
            }
        }
    }
    return out;
}

HintExtractor::HintExtractor(long long min_sample, double min_confidence)
    : min_sample_(min_sample), min_confidence_(min_confidence) {}

// A trade is skipped when it is not an object, has no known result, no trade_context, no direction
// or no condition found.
std::vector<Hint> HintExtractor::extract(const Json& trades) const {
    if (!trades.is_array()) return {};
    const auto results = trade_results(trades);
    struct Group {
        std::string key;
        std::string direction;
        std::vector<double> results;
    };
    std::vector<Group> groups;
    std::map<std::string, std::size_t> by_key;
    for (std::size_t i = 0; i < trades.size(); ++i) {
        const Json& t = trades[i];
        if (!t.is_object() || !results[i]) continue;
        const auto ctx = t.find("trade_context");
        if (ctx == t.end() || ctx->is_null()) continue;
        const auto dir = trade_direction(t);
        if (!dir) continue;
        std::string text;
        if (ctx->is_object()) {
            // A single space goes before each field after reasoning, even when a field is missing,
            // so words from two fields never fuse into one token.
            for (const char* key : {"reasoning", "market_context", "candle_analysis"}) {
                if (key != std::string_view("reasoning")) text += ' ';
                const auto v = ctx->find(key);
                if (v != ctx->end()) text += text_of(*v);
            }
        }
        auto conds = extract_conditions(text);
        if (conds.empty()) continue;
        // Sorting makes the key independent of the order in which the patterns found the
        // conditions.
        std::sort(conds.begin(), conds.end());
        std::string key = *dir + ":";
        // Example: a BUY with volume_spike and macd_cross_bullish gets the key
        // BUY:macd_cross_bullishANDvolume_spike.
        for (std::size_t c = 0; c < conds.size(); ++c) key += (c ? "AND" : "") + conds[c];
        // by_key maps a key to its index in groups, so groups keep first-seen order, which is the
        // tie order the final sort preserves.
        auto [it, fresh] = by_key.emplace(key, groups.size());
        if (fresh) groups.push_back(Group{key, *dir, {}});
        groups[it->second].results.push_back(*results[i]);
    }

    std::vector<Hint> hints;
    for (const auto& g : groups) {
        const auto n = static_cast<long long>(g.results.size());
        if (n < min_sample_ || n == 0) continue;
        double wins = 0, sum = 0;
        for (double r : g.results) {
            // A result of exactly 0 counts as a loss.
            if (r > 0) ++wins;
            sum += r;
        }
        const double win_rate = wins / static_cast<double>(n);
        const double confidence = wilson_lower_bound(win_rate, n);
        // The threshold is checked on the unrounded bound; the stored confidence is rounded only
        // afterwards.
        if (confidence < min_confidence_) continue;
        Hint h;
        // Directions contain no colon, so the first ':' is always the separator.
        h.trigger_condition = g.key.substr(g.key.find(':') + 1);
        h.direction = g.direction;
        // The id depends only on direction and conditions, so the same group gets the same id in
        // every run.
        h.hint_id = "hint_" + core::sha256_hex(g.direction + ":" + h.trigger_condition).substr(0, 8);
        h.sample_size = n;
        h.win_rate = core::py_round(win_rate, 4);
        h.avg_pnl_pct = core::py_round(sum / static_cast<double>(n), 4);
        h.confidence = core::py_round(confidence, 4);
        hints.push_back(std::move(h));
    }
    // Ties are compared on the rounded confidence, so bounds that differ only past the fourth
    // decimal tie.
    std::stable_sort(hints.begin(), hints.end(),
                     [](const Hint& a, const Hint& b) { return a.confidence > b.confidence; });
    log()->info("HintExtractor: {} hints depuis {} trades", hints.size(), trades.size());
    return hints;
}

}  // namespace orvane::learning::edge
