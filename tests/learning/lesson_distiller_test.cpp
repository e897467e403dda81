// The lesson distiller on the real store in a temporary agent directory:
// themes, grouping, budgets and ranking, the prompt section byte for byte,
// the 24-hour schedule on a hand-driven clock, and the stored rules that an
// unreadable notes row must leave alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "learning/lesson_distiller.hpp"
#include "store/db.hpp"
#include "support/temp_dir.hpp"

namespace orvane::learning {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class DistillerTest : public ::testing::Test {
  protected:
    DistillerTest() { open(dir_ / "trading.db"); }
    ~DistillerTest() override { store::db::reset_default_store(); }

    void open(const std::filesystem::path& file) {
        file_ = file;
        store::db::open_default_store(file, store::db::StoreOptions{.clock = &clock_});
    }
    void save_notes(const Json& notes) { store::db::save_memory(Json{{"learning_notes", notes}}); }
    void raw_sql(const std::string& sql) {
        SQLite::Database db(file_.string(), SQLite::OPEN_READWRITE);
        db.exec(sql);
    }
    // The tool's record, out of its envelope.
    Json call_tool() {
        core::EventLoop loop;
        const Json envelope = loop.run(distilled_lessons_tool(&clock_)(Json::object()));
        return Json::parse(envelope["content"][0]["text"].get<std::string>());
    }

    test::TempDir dir_{"orvane-lessons"};
    std::filesystem::path file_;
    core::ManualClock clock_;
};

// Notes that share no word but the theme's keyword.
Json distinct_notes(const std::string& keyword, int count) {
    Json notes = Json::array();
    for (int i = 0; i < count; ++i) {
        const std::string w = "n" + std::to_string(i);
        notes.push_back(Json{{"lesson", keyword + " " + w + "a " + w + "b " + w + "c " + w + "d"}});
    }
    return notes;
}

TEST_F(DistillerTest, NoUsableNotesGiveEmptyRulesSectionAndToolText) {
    const std::vector<Json> cases = {
        Json::object(),  // no learning_notes at all
        Json{{"learning_notes", Json::array()}},
        // Ten code points or fewer, accented ones counted once.
        Json{{"learning_notes",
              Json::array({"court", Json{{"lesson", "  dix carac  "}}, Json{{"text", "éééééééééé"}},
                           Json{{"lesson", ""}, {"text", ""}}, nullptr})}},
    };
    for (const Json& memory : cases) {
        if (memory.contains("learning_notes")) store::db::save_memory(memory);
        EXPECT_EQ(distill_lessons(), Json::array()) << memory.dump();
        const Json summary = run_distillation();
        EXPECT_EQ(summary["status"], "ok");
        EXPECT_EQ(summary["rules_extracted"], 0);
        EXPECT_EQ(summary["top_themes"], Json::array());
        EXPECT_EQ(store::db::load_distilled_lessons()["rules"], Json::array());
        EXPECT_EQ(format_lessons_for_prompt(), "");
        EXPECT_EQ(call_tool(), Json({{"lessons", ""}}));
    }
    // Eleven accented code points are a usable note.
    save_notes(Json::array({"ééééééééééé"}));
    EXPECT_EQ(distill_lessons().size(), 1u);
}

TEST_F(DistillerTest, BudgetsFollowEachThemesShareOfTheNotes) {
    struct Case {
        std::size_t theme, usable;
        long long budget;
    };
    for (const Case c : {Case{10, 10, 6},    // round(37.5) held to 6
                         Case{1, 15, 2},     // round(2.5): halves go to the even neighbour
                         Case{1, 100, 1},    // round(0.375) = 0, raised to 1
                         Case{3, 20, 6},     // round(5.625)
                         Case{1, 12, 3}})    // round(3.125)
        EXPECT_EQ(theme_budget(c.theme, c.usable, 25), c.budget) << c.theme << "/" << c.usable;

    // Ten distinct volume notes: six rules at most, all VOLUME.
    const Json rules = distill_notes(distinct_notes("volume", 10));
    ASSERT_EQ(rules.size(), 6u);
    for (const auto& r : rules) {
        EXPECT_EQ(r["theme"], "VOLUME");
        EXPECT_EQ(r["frequency"], 1);
        EXPECT_EQ(r["pct_of_notes"], 10.0);
    }
    // The overall cut applies after the ranking.
    EXPECT_EQ(distill_notes(distinct_notes("volume", 10), 4).size(), 4u);
    EXPECT_EQ(distill_notes(distinct_notes("volume", 10), 0), Json::array());
}

TEST_F(DistillerTest, NearDuplicatesGroupAgainstTheFirstNoteOfEachGroupOnly) {
    // 6 of 7 distinct words: one rule of frequency 2, the shorter note as
    // written (trimmed, then "." and a capital).
    const Json six_of_seven = distill_notes(Json::array(
        {"volume faible attendre la cassure confirmee demain",
         "  volume   faible attendre la cassure confirmee  "}));
    ASSERT_EQ(six_of_seven.size(), 1u);
    EXPECT_EQ(six_of_seven[0]["frequency"], 2);
    EXPECT_EQ(six_of_seven[0]["rule"], "Volume   faible attendre la cassure confirmee.");
    EXPECT_EQ(six_of_seven[0]["pct_of_notes"], 100.0);

    // 2 of 6 distinct words (0.33): two rules.
    EXPECT_EQ(distill_notes(Json::array({"volume bas eviter achat", "volume bas acheter rebond"}))
                  .size(),
              2u);

    // C is close to B (3 of 7 words) but not to A, B's group key (2 of 8):
    // C opens its own group.
    const Json chained = distill_notes(Json::array(
        {"volume aa bb cc dd", "volume aa bb cc ee", "volume aa ee ff gg"}));
    ASSERT_EQ(chained.size(), 2u);
    EXPECT_EQ(chained[0]["frequency"], 2);
    EXPECT_EQ(chained[0]["rule"], "Volume aa bb cc dd.");
    EXPECT_EQ(chained[1]["frequency"], 1);
    EXPECT_EQ(chained[1]["pct_of_notes"], 33.3);

    // Ranking: by frequency, ties in theme order (largest theme first).
    const Json ranked = distill_notes(Json::array(
        {"rsi bas achat rapide ici", "volume seul un deux", "rsi bas achat rapide la",
         "volume seul un trois", "volume seul un quatre", "whale en vue ce matin"}));
    ASSERT_EQ(ranked.size(), 3u);
    EXPECT_EQ(ranked[0]["theme"], "VOLUME");
    EXPECT_EQ(ranked[0]["frequency"], 3);
    EXPECT_EQ(ranked[1]["theme"], "RSI");
    EXPECT_EQ(ranked[2]["theme"], "WHALE");
}

TEST_F(DistillerTest, ThemesAreTestedInTableOrderByPlainSubstring) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"le volume baisse le dimanche", "VOLUME"},  // VOLUME before WEEKEND
        {"stop loss touche avec le RSI a 25", "TRAILING_STOP"},
        {"le slippage a l'ouverture coute cher", "TRAILING_STOP"},  // "sl" inside a word
        {"ÉNORME BALEINE VENDEUSE AU CARNET", "WHALE"},              // lower-cased first
        {"MOYENNE À LA BAISSE", "DCA"},
        {"Rien à voir ici du tout", "OTHER"},
        {"Être patient, attendre la confirmation", "PATIENCE"},
    };
    for (const auto& [text, theme] : cases) EXPECT_EQ(theme_of(text), theme) << text;
}

TEST_F(DistillerTest, GoldenSectionForAccentedNotes) {
    const Json notes = Json::array({
        Json{{"lesson", "  Éviter la taille pleine ici  "}},
        Json{{"lesson", "éviter taille pleine"}},  // 3 of 5 words, once É is lower-cased
        Json{{"lesson", "Le RSI sous 30 à Noël: rebond rapide"}},
        Json{{"lesson", "ÉNORME volume vendeur: ne pas acheter"}},
        Json{{"lesson", "énorme volume vendeur, ne pas acheter"}},
        "court",
        Json{{"lesson", "ééééééééé!"}},
        Json{{"text", "Stop loss serré après une bougie géante"}},
        "ça baisse le dimanche soir, patience",
    });
    Json stored = Json::object();
    stored["rules"] = distill_notes(notes);
    stored["updated_at"] = "2026-01-31T14:05:09.000001";
    const std::string expected =
        "\n"
        "MES REGLES APPRISES (distillees de 5 regles, maj 2026-01-31):\n"
        "Ces regles viennent de mes propres erreurs reelles sur ce marche. Je les applique sans "
        "exception.\n"
        "\n"
        "  [POSITION_SIZE]\n"
        "  - Éviter taille pleine.  (repete 2x, 28.6% de mes notes)\n"
        "  [VOLUME]\n"
        "  - ÉNORME volume vendeur: ne pas acheter.  (repete 2x, 28.6% de mes notes)\n"
        "  [RSI]\n"
        "  - Le RSI sous 30 à Noël: rebond rapide.  (repete 1x, 14.3% de mes notes)\n"
        "  [TRAILING_STOP]\n"
        "  - Stop loss serré après une bougie géante.  (repete 1x, 14.3% de mes notes)\n"
        "  [WEEKEND]\n"
        "  - Ça baisse le dimanche soir, patience.  (repete 1x, 14.3% de mes notes)\n";
    EXPECT_EQ(format_lessons(stored), expected);

    // Rules are cut at 250 code points, not bytes.
    std::string accented = "Volume ";
    for (int i = 0; i < 300; ++i) accented += "é";
    const Json cut = distill_notes(Json::array({accented}));
    std::string want = "Volume ";
    for (int i = 0; i < 243; ++i) want += "é";
    EXPECT_EQ(cut[0]["rule"], want + ".");
}

TEST_F(DistillerTest, SectionRepeatsThemeHeadersAndWritesOneDecimal) {
    const Json stored = Json::parse(R"({"rules": [
        {"theme": "VOLUME", "rule": "A.", "frequency": 3, "pct_of_notes": 30.0},
        {"theme": "RSI", "rule": "B.", "frequency": 2, "pct_of_notes": 20.0},
        {"theme": "VOLUME", "rule": "C.", "frequency": 1, "pct_of_notes": 10},
        {"theme": "VOLUME", "rule": "D.", "frequency": 1, "pct_of_notes": 10.0}]})");
    const std::string text = format_lessons(stored, 3);
    EXPECT_EQ(text,
              "\nMES REGLES APPRISES (distillees de 3 regles, maj ?):\n"
              "Ces regles viennent de mes propres erreurs reelles sur ce marche. Je les applique "
              "sans exception.\n\n"
              "  [VOLUME]\n  - A.  (repete 3x, 30.0% de mes notes)\n"
              "  [RSI]\n  - B.  (repete 2x, 20.0% de mes notes)\n"
              "  [VOLUME]\n  - C.  (repete 1x, 10.0% de mes notes)\n");
    EXPECT_EQ(format_lessons(Json::parse(R"({"rules": [], "updated_at": "x"})")), "");
    EXPECT_EQ(format_lessons(Json::object()), "");
}

TEST_F(DistillerTest, DistilsAgainOnlyAfterTwentyFourHours) {
    EXPECT_TRUE(should_run_distillation(&clock_));  // nothing stored
    save_notes(distinct_notes("volume", 2));
    const Json first = run_distillation();
    EXPECT_EQ(first["rules_extracted"], 2);
    EXPECT_EQ(first["top_themes"], Json::array({"VOLUME"}));
    const Json stored = store::db::load_distilled_lessons();
    EXPECT_EQ(first["updated_at"], stored["updated_at"]);

    // 23 hours later the tool serves the stored rules as they are.
    save_notes(distinct_notes("rsi", 5));
    clock_.advance(23h);
    EXPECT_FALSE(should_run_distillation(&clock_));
    EXPECT_THAT(call_tool()["lessons"].get<std::string>(), HasSubstr("[VOLUME]"));
    EXPECT_EQ(store::db::load_distilled_lessons(), stored);

    // 25 hours: distilled again from the notes of now.
    clock_.advance(2h);
    EXPECT_TRUE(should_run_distillation(&clock_));
    const std::string lessons = call_tool()["lessons"].get<std::string>();
    EXPECT_THAT(lessons, HasSubstr("[RSI]"));
    EXPECT_THAT(lessons, ::testing::Not(HasSubstr("[VOLUME]")));
    EXPECT_NE(store::db::load_distilled_lessons()["updated_at"], stored["updated_at"]);
    EXPECT_FALSE(should_run_distillation(&clock_));

    // A time that does not read is due.
    raw_sql("UPDATE distilled_lessons SET updated_at = 'hier soir'");
    EXPECT_TRUE(should_run_distillation(&clock_));
}

TEST_F(DistillerTest, StartupSectionDistilsWhenDueAndLogsBothLines) {
    core::LogCapture logs;
    save_notes(distinct_notes("volume", 3));
    const std::string section = startup_lessons_section(&clock_);
    EXPECT_TRUE(logs.contains("Distillation des lecons...", "ZAR_EZIRO"));
    EXPECT_TRUE(logs.contains("Distillation: 3 regles extraites", "ZAR_EZIRO"));
    EXPECT_EQ(section, format_lessons_for_prompt(20));
    EXPECT_THAT(section, HasSubstr("distillees de 3 regles"));

    logs.clear();
    EXPECT_EQ(startup_lessons_section(&clock_), section);
    EXPECT_FALSE(logs.contains("Distillation des lecons..."));

    daily_distillation();
    EXPECT_TRUE(logs.contains("[Distillation 24h] 3 regles mises a jour", "ZAR_EZIRO"));
}

// A notes row that cannot be read is not "no notes": nothing is saved and
// the rules distilled before, with their time, stay for the prompt.
TEST_F(DistillerTest, AnUnreadableNotesRowLeavesTheStoredRulesAlone) {
    const std::vector<std::pair<std::string, std::string>> damages = {
        {"row that is not JSON",
         "UPDATE memory_kv SET value = '[{\"lesson\": \"volume coupe' WHERE key = "
         "'learning_notes'"},
        {"notes table gone", "ALTER TABLE memory_kv RENAME TO memory_kv_away"},
        {"notes that are not a list", "UPDATE memory_kv SET value = '\"volume texte\"' WHERE key = "
                                      "'learning_notes'"},
    };
    int n = 0;
    for (const auto& [name, sql] : damages) {
        open(dir_ / ("trading-" + std::to_string(++n) + ".db"));
        save_notes(distinct_notes("volume", 4));
        run_distillation();
        const Json before = store::db::load_distilled_lessons();
        ASSERT_EQ(before["rules"].size(), 4u);
        raw_sql(sql);
        clock_.advance(25h);

        EXPECT_ANY_THROW(run_distillation()) << name;
        EXPECT_ANY_THROW(startup_lessons_section(&clock_)) << name;
        EXPECT_ANY_THROW(daily_distillation()) << name;
        const Json answer = call_tool();
        EXPECT_THAT(answer.value("error", ""), HasSubstr("Distillation impossible")) << name;
        EXPECT_EQ(store::db::load_distilled_lessons(), before) << name;
        EXPECT_THAT(format_lessons_for_prompt(), HasSubstr("distillees de 4 regles")) << name;
    }
}

}  // namespace
}  // namespace orvane::learning
