// Lesson distiller: condenses the model's free-text learning notes (the
// memory document's `learning_notes`) into at most 25 ranked rules, without
// any model. Notes are sorted into fixed themes by keyword, near-duplicates
// grouped by word overlap (Jaccard index against each group's first note),
// each theme given rules in proportion to its share of the notes, and the
// rules ranked by how often they were repeated. The rules live in the trading
// store (distilled lessons) and reach the model as a French section appended
// to its system prompt at start-up and through the tool
// `get_distilled_lessons`; a thread of the agent distils again every day.
//
// Texts are measured and cut in code points, and case changes handle
// accented letters, as the notes are French.
//
// A failed read of the notes is never taken for "no notes": distilling then
// fails, the stored rules and their time stay as they are, and nothing is
// saved.
//
// Blocking (the store): call from worker threads or the distiller's thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/tool.hpp"

namespace orvane::learning {

using core::Json;

struct LessonTheme {
    std::string_view name;
    std::vector<std::string_view> keywords;
};

// The themes in the order they are tested; a note matching none is "OTHER".
const std::vector<LessonTheme>& lesson_themes();

inline constexpr int kMaxStoredRules = 25;
inline constexpr int kPromptRules = 20;
// Stored lessons older than this are distilled again.
inline constexpr std::chrono::hours kDistillationAge{24};

// The theme of a note's text (first theme with a keyword anywhere in the
// lower-cased text, plain substring test), or "OTHER".
std::string_view theme_of(std::string_view text);

// Rules a theme may give: its notes / usable notes x max_rules x 1.5, rounded
// to the nearest whole number (halves to even), held between 1 and 6.
long long theme_budget(std::size_t theme_notes, std::size_t usable_notes, int max_rules);

// The rules of a `learning_notes` value (a list of notes: maps whose text is
// `lesson`, else `text`, or plain texts). Pure. A value that is not a list
// throws std::invalid_argument: the document is damaged, not empty.
Json distill_notes(const Json& notes, int max_rules = kMaxStoredRules);

// The rules of the stored notes, read strictly (throws when the store cannot
// be read or `learning_notes` holds something that is not a JSON list).
// Writes nothing.
Json distill_lessons(int max_rules = kMaxStoredRules);

// Distils with 25 rules and replaces the stored ones; gives {status "ok",
// rules_extracted, updated_at, top_themes (distinct themes of the first 10
// rules)}. Throws, saving nothing, when the notes cannot be read or the save
// fails.
Json run_distillation();

// True when nothing is stored, the stored time is missing or unreadable, or
// it is more than 24 hours before `now` (the clock's time when null).
bool should_run_distillation(const core::Clock* clock = nullptr);

// The prompt section of stored lessons ({rules, updated_at}) with at most
// `max_rules` rules; empty text when there are none. Pure.
std::string format_lessons(const Json& stored, int max_rules = kPromptRules);
// The same for the lessons in the store.
std::string format_lessons_for_prompt(int max_rules = kPromptRules);

// The system prompt's lessons section at start-up: a due distillation first
// (logging "Distillation des lecons..." and "Distillation: {n} regles
// extraites"), then the section with 20 rules. Throws on failure; the caller
// logs it and leaves the section out.
std::string startup_lessons_section(const core::Clock* clock = nullptr);

// The daily job: distils, saves and logs "[Distillation 24h] {n} regles mises
// a jour". Throws on failure (the thread logs it).
void daily_distillation();

// Tool `get_distilled_lessons`: {lessons: the section with 20 rules}, after a
// distillation when the stored lessons are due; {error} when that fails.
core::SdkTool distilled_lessons_tool(const core::Clock* clock = nullptr);

}  // namespace orvane::learning
