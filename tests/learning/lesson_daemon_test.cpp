// The real daemon on a store that holds learning notes: the distilled rules
// close the system prompt the model receives; walk-forward parameters that
// would divide by zero are answered as errors while the daemon goes on; and
// SIGTERM ends the process in its shutdown limit with the distiller's thread
// joined.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "fakes/fake_anthropic.hpp"
#include "fakes/fake_binance.hpp"
#include "learning/lesson_distiller.hpp"
#include "store/db.hpp"
#include "support/child_process.hpp"
#include "support/daemon_env.hpp"
#include "support/temp_dir.hpp"

namespace orvane::learning {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

std::string system_text(const Json& request) {
    const Json& system = request["system"];
    if (system.is_string()) return system.get<std::string>();
    std::string text;
    for (const auto& block : system) text += block.value("text", "");
    return text;
}

TEST(LessonsInTheDaemon, SystemPromptEndsWithTheSectionAndSigtermJoinsTheThread) {
    test::TempDir dir{"orvane-lessons-daemon"};
    {
        store::db::TradingStore store(dir / "trading.db");
        store.save_memory(Json{{"learning_notes",
                                Json::array({Json{{"lesson", "Éviter d'acheter sur volume faible"}},
                                             Json{{"lesson", "éviter d'acheter sur volume faible."}},
                                             Json{{"lesson", "RSI sous 25: attendre le rebond"}}})}});
    }
    test::FakeBinance binance;
    test::FakeAnthropic anthropic;
    binance.set_price("XLMEUR", 0.13);
    anthropic.push(test::AnthropicReply::tool_use(
        {test::FakeToolCall{"walk_forward_v2", Json{{"n_splits", 0}}, "w1"},
         test::FakeToolCall{"walk_forward_v2", Json{{"months_back", -3}}, "w2"}},
        "Je valide la strategie."));
    anthropic.set_default(test::AnthropicReply::text("HOLD"));

    auto env = test::paper_daemon_env(dir.path(), anthropic, binance, "0.2");
    test::ChildProcess daemon({test::program_path("orvane").string()}, env, dir / "stdout.txt");
    auto log_text = [&] {
        return std::filesystem::exists(dir / "agent.log") ? dir.read("agent.log") : std::string();
    };
    ASSERT_TRUE(test::eventually([&] { return anthropic.request_count() >= 3; },
                                 std::chrono::seconds(60)))
        << log_text() << daemon.output();

    // The rules as distilled at start-up, read from the store the daemon wrote.
    const Json stored = store::db::TradingStore(dir / "trading.db").load_distilled_lessons();
    const std::string section = format_lessons(stored);
    ASSERT_THAT(section, HasSubstr("  - Éviter d'acheter sur volume faible.  (repete 2x, 66.7%"));
    EXPECT_THAT(system_text(anthropic.requests()[0]), EndsWith(section));

    // Both calls answered with their parameter error; the session went on.
    std::vector<std::string> results;
    const auto requests = anthropic.requests();  // the loop must not outlive it
    for (const auto& block : requests[1]["messages"].back()["content"]) {
        if (block.value("type", "") != "tool_result") continue;
        std::string text;
        if (block["content"].is_string()) text = block["content"].get<std::string>();
        for (const auto& part : block["content"])
            if (part.is_object()) text += part.value("text", "");
        results.push_back(text);
    }
    ASSERT_EQ(results.size(), 2u);
    EXPECT_THAT(results[0], HasSubstr("Parametre n_splits invalide"));
    EXPECT_THAT(results[1], HasSubstr("Parametre months_back invalide"));

    daemon.signal(SIGTERM);
    const auto status = daemon.wait(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value()) << "no exit within the shutdown limit\n" << log_text();
    EXPECT_EQ(*status, 0) << log_text();
    const std::string log = log_text();
    EXPECT_THAT(log, HasSubstr("Distillation des lecons..."));
    EXPECT_THAT(log, HasSubstr("Distillation: 2 regles extraites"));
    EXPECT_THAT(log, HasSubstr("Thread distillation 24h demarre"));
    EXPECT_THAT(log, HasSubstr("Cleanup en cours..."));
}

}  // namespace
}  // namespace orvane::learning
