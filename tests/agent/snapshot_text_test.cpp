// The cycle message's snapshot block and the per-turn accounting: the model
// and the local API read these texts and files, so their exact forms matter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "agent/agent.hpp"
#include "core/json.hpp"
#include "support/temp_dir.hpp"

namespace orvane::agent {
namespace {

using core::Json;

// Forces TZ to UTC for the lifetime of the object, so local-time formatting of kMonday gives the
// UTC wall clock 14:03:22 whatever zone the machine uses. The destructor puts back the earlier
// value, or removes TZ when there was none; tzset is called after each change because the C
// library reads TZ only then.
class UtcZone {
  public:
    UtcZone() {
        // getenv's pointer may not stay valid after setenv, so the old value is copied into a
        // string before TZ is overwritten.
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    ~UtcZone() {
        if (previous_) ::setenv("TZ", previous_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

  private:
    // An empty optional means TZ was unset at construction, so the destructor unsets it instead of
    // setting it to an empty string.
    std::optional<std::string> previous_;
};

// Monday 2026-01-05 14:03:22 UTC.
const auto kMonday = std::chrono::system_clock::time_point(std::chrono::seconds(1767621802));

// Returns the n-th line of text, counted from zero, without its newline. For "a\nb\nc" and n = 1,
// the loop moves start to 2 and the substring runs up to the newline at 3, giving "b". On the last
// line find gives npos, so substr takes the rest of the text.
std::string line(const std::string& text, int n) {
    std::size_t start = 0;
    for (int i = 0; i < n; ++i) start = text.find('\n', start) + 1;
    return text.substr(start, text.find('\n', start) - start);
}

// Every field is present here, so each rounding can be traced. pnl_pct -1.234 prints as -1.23%.
// Positive values get an explicit sign, so 2.5 prints as +2.50%. Ratios are shown as percentages
// with one decimal, so 0.6123 becomes 61.2%. The position PnL is (0.1305 - 0.125) / 0.125 = 4.4%,
// shown as +4.40%. The em dash in the header is kept by format_snapshot_text.
TEST(SnapshotText, FullSnapshotReadsAsTheModelExpects) {
    UtcZone utc;
    Json snapshot = Json::parse(R"({
        "portfolio": {"total_eur": 1523.4, "pnl_pct": -1.234, "eur_disponible": 800, "xlm_quantite": 5500.5},
        "market": {"prix": 0.1305, "variation_24h_pct": 2.5, "rsi_14": 41.2, "ema_20": 0.1299, "tendance_ema": "HAUSSIERE"},
        "sentiment": {"buy_ratio": 0.6123, "sell_ratio": 0.3877},
        "position": {"active": true, "avg_price": 0.125, "total_xlm": 5500.5}
    })");
    const std::string text = format_snapshot_text(snapshot, kMonday, {});
    const std::string expected =
        "\n==================================================\n"
        "  DONNEES LIVE — Lundi 05/01/2026 14:03:22\n"
        "==================================================\n"
        "  Prix: 0.1305 EUR | Var 24h: +2.50%\n"
        "  RSI: 41.2 | EMA20: 0.1299 | Tendance: HAUSSIERE\n"
        "  Portfolio: 1523.4 EUR | PnL: -1.23%\n"
        "  EUR libre: 800 | XLM: 5500.5\n"
        "  Sentiment: buy=61.2% sell=38.8%\n"
        "  Position: avg=0.125 | PnL position: +4.40% | XLM: 5500.5\n"
        "==================================================\n"
        "  Analyse et decide. Tu as tous les outils disponibles.\n"
        "  Si tu veux plus de details, utilise run_full_cycle ou les outils individuels.\n"
        "==================================================";
    EXPECT_EQ(text, expected);
}

TEST(SnapshotText, EmptySnapshotStillReadsWithPlaceholders) {
    UtcZone utc;
    // format_snapshot runs the same layout with the given Hooks and turns the em dash into "-".
    // With no data, prices print "?", percentages print +0.00%, and the sentiment ratios fall back
    // to 50.0% each.
    const std::string text = format_snapshot(Json::object(), Hooks{}, kMonday);
    EXPECT_EQ(line(text, 2), "  DONNEES LIVE - Lundi 05/01/2026 14:03:22");  // dash sanitised
    EXPECT_EQ(line(text, 4), "  Prix: ? EUR | Var 24h: +0.00%");
    EXPECT_EQ(line(text, 6), "  Portfolio: ? EUR | PnL: +0.00%");
    EXPECT_EQ(line(text, 8), "  Sentiment: buy=50.0% sell=50.0%");
    // With no "position" member, no Position line is written at all.
    EXPECT_EQ(text.find("Position:"), std::string::npos);
}

TEST(SnapshotText, OddValuesNeverBreakTheMessage) {
    struct Case {
        const char* snapshot;
        int line_no;
        const char* expected;
    };
    // Each case checks one line by index. Index 0 is the empty line before the first rule, 4 is
    // Prix, 8 is Sentiment, and 9 is Position when a position is active; otherwise index 9 is the
    // closing rule.
    const Case cases[] = {
        // An open position at price 0 shows no PnL rather than dividing by 0.
        {R"({"market": {"prix": 0.13}, "position": {"active": true, "avg_price": 0, "total_xlm": 10}})",
         9, "  Position: avg=0 | PnL position: +0.00% | XLM: 10"},
        // A value that is there but not a number prints "?".
        {R"({"market": {"prix": "n/a", "variation_24h_pct": "x"}})", 4,
         "  Prix: n/a EUR | Var 24h: ?%"},
        // A member that is not a map counts as empty.
        {R"({"market": [1, 2], "sentiment": {"buy_ratio": 1}})", 8,
         "  Sentiment: buy=100.0% sell=50.0%"},
        // An inactive position adds no line.
        {R"({"position": {"active": false, "avg_price": 0.1}})", 9,
         "=================================================="},
    };
    UtcZone utc;
    for (const auto& c : cases) {
        // Adds the snapshot JSON to any failure message, so a failing row of the table can be
        // identified.
        SCOPED_TRACE(c.snapshot);
        EXPECT_EQ(line(format_snapshot_text(Json::parse(c.snapshot), kMonday, {}), c.line_no),
                  c.expected);
    }
}

// The instructions hook must be called exactly once per format. Its text is quoted under the
// operator header. The two-byte "ç" becomes a single "?", so non-ASCII is replaced per character
// and not per byte. The em dash becomes "-".
TEST(SnapshotText, OperatorInstructionsAreFetchedOnceAndSanitised) {
    UtcZone utc;
    int fetches = 0;
    Hooks hooks;
    hooks.fetch_instructions = [&]() -> std::vector<std::string> {
        ++fetches;
        return {"Vends tout si ça baisse — vite"};
    };
    const std::string text = format_snapshot(Json::object(), hooks, kMonday);
    EXPECT_EQ(fetches, 1);
    EXPECT_NE(text.find("\n\n  --- MESSAGE DE L'OPERATEUR ---\n  \"Vends tout si ?a baisse - vite\"\n"),
              std::string::npos)
        << text;
}

// update_cache_stats reads cache_stats.json in the directory, adds this turn and writes the file
// back. dumps_py prints whole floats as "0.0". The hit rate of 96.8 after one empty turn and one
// full turn, rather than 48.4, shows that the empty turn does not pull the average down.
TEST(CacheStats, AccumulatesTurnsWithPythonRoundings) {
    test::TempDir dir;
    const auto now = kMonday;
    // A reply without usage still counts a turn.
    Json first = update_cache_stats(dir.path(), TurnUsage{}, now);
    EXPECT_EQ(first["turns"], 1);
    EXPECT_EQ(core::dumps_py(first["avg_hit_rate"]), "0.0");
    EXPECT_EQ(core::dumps_py(first["usd_saved"]), "0.0");

    Json second = update_cache_stats(dir.path(), TurnUsage{1200, 300, 2000, 96800}, now);
    EXPECT_EQ(second["turns"], 2);
    EXPECT_EQ(second["cache_read_tokens"], 96800);
    EXPECT_EQ(second["uncached_input_tokens"], 1200);
    // 96800 * 13.5 / 1e6 = 1.3068; hit = 96800 / 100000 = 96.8 %.
    EXPECT_EQ(core::dumps_py(second["usd_saved"]), "1.3068");
    EXPECT_EQ(core::dumps_py(second["avg_hit_rate"]), "96.8");

    // Each key must appear after the one before it. The file therefore keeps this fixed order, not
    // alphabetical order, which would put avg_hit_rate first.
    const std::string file = dir.read("cache_stats.json");
    const std::string keys[] = {"turns", "cache_read_tokens", "cache_write_tokens",
                                "uncached_input_tokens", "output_tokens", "usd_saved",
                                "avg_hit_rate", "last_update"};
    std::size_t at = 0;
    for (const auto& k : keys) {
        const auto pos = file.find("\"" + k + "\"");
        ASSERT_NE(pos, std::string::npos) << k;
        EXPECT_GT(pos, at) << k << " out of order";
        at = pos;
    }
}

// The truncated JSON cannot be parsed, so the 41 earlier turns are dropped and the totals hold
// this turn only. The hit rate is 90 / (10 + 0 + 90) = 90.0.
TEST(CacheStats, UnreadableFileRestartsFromThisTurn) {
    test::TempDir dir;
    dir.write("cache_stats.json", "{\"turns\": 41, \"cache_read");
    Json stats = update_cache_stats(dir.path(), TurnUsage{10, 5, 0, 90}, kMonday);
    EXPECT_EQ(stats["turns"], 1);
    EXPECT_EQ(stats["cache_read_tokens"], 90);
    EXPECT_EQ(core::dumps_py(stats["avg_hit_rate"]), "90.0");
}

// Authentication, rate-limit, credit and quota texts count as auth-like. A connection reset and an
// overload do not.
TEST(SessionFailure, AuthLikeTextsAreRecognised) {
    const std::pair<const char*, bool> cases[] = {
        {"Anthropic API error 401 authentication_error: invalid x-api-key", true},
        {"Error 401 Unauthorized", true},
        {"Anthropic API error 429 rate_limit_error: slow down", true},
        {"Your credit balance is too low", true},
        {"Usage quota exhausted", true},
        {"Anthropic API connection error: Connection reset by peer", false},
        {"Anthropic API error 529 overloaded_error: Overloaded", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(is_auth_like_failure(text), expected) << text;
}

// The restart message embeds the cycle number and the directory, and its text must match exactly.
// For the initial message, rfind(..., 0) == 0 is a starts-with test; the start time is given to
// the minute.
TEST(Messages, RestartAndInitialMessagesNameTheAgentDirectory) {
    UtcZone utc;
    const std::string restart = restart_message(12, "/srv/agent");
    EXPECT_EQ(restart,
              "Session redemarree apres crash (cycle #12).\nRelis memory.json et agent_state.json "
              "pour reprendre le contexte.\nDOSSIER: /srv/agent\nAnalyse le marche et continue.");
    const std::string initial = initial_message("/srv/agent", kMonday);
    EXPECT_EQ(initial.rfind("Tu viens de demarrer (2026-01-05 14:03).\n\nDOSSIER DE TRAVAIL: /srv/agent\n", 0),
              0u);
    EXPECT_NE(initial.find("Analyse et decide: BUY / SELL / HOLD.\nTu restes vivant apres"),
              std::string::npos);
}

}  // namespace
}  // namespace orvane::agent
