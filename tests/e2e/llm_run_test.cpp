// The daemon with both model keys, against FakeDeepSeek, the fake Anthropic
// server, FakeTelegram and FakeBinance: the model's llm_route answers with
// DeepSeek's text, a long telegram_alert reaches the chat in DeepSeek's words
// inside the alert template, llm_cost_summary gives the month's ledger, and
// orvane-tool reads the same ledger afterwards. No key reaches a log line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/process.hpp"
#include "fakes/fake_anthropic.hpp"
#include "fakes/fake_binance.hpp"
#include "fakes/fake_deepseek.hpp"
#include "fakes/fake_telegram.hpp"
#include "support/child_process.hpp"
#include "support/daemon_env.hpp"
#include "support/temp_dir.hpp"

namespace orvane {
namespace {

using core::Json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using test::AnthropicReply;
using test::DeepSeekReply;
using test::FakeTelegram;
using test::FakeToolCall;

// The text of the tool_result the daemon sent back for `id`, once it has.
std::optional<std::string> tool_result(const test::FakeAnthropic& anthropic, const std::string& id) {
    for (const auto& r : anthropic.requests())
        for (const auto& m : r["messages"]) {
            if (!m["content"].is_array()) continue;
            for (const auto& b : m["content"]) {
                if (b.value("type", "") != "tool_result" || b.value("tool_use_id", "") != id)
                    continue;
                if (b["content"].is_string()) return b["content"].get<std::string>();
                std::string text;
                for (const auto& part : b["content"]) text += part.value("text", "");
                return text;
            }
        }
    return std::nullopt;
}

TEST(LlmRun, TheModelRoutesTextsAndReadsItsCostsThroughTheDaemon) {
    test::TempDir dir{"orvane-e2e-llm"};
    test::FakeBinance binance;
    test::FakeAnthropic anthropic;
    test::FakeDeepSeek deepseek;
    FakeTelegram telegram;

    binance.set_price("XLMEUR", 0.13);
    const std::string worded = "Resume DeepSeek: XLM tient 0.13 EUR, volume en hausse";
    deepseek.set_default(DeepSeekReply::text(worded, 300, 40));

    // 150 characters: over the threshold where alerts are reworded.
    const std::string long_alert =
        "Le carnet d'ordres XLM/EUR montre un mur d'achat epais a 0.1290 EUR tandis que le "
        "funding reste neutre; surveiller une cassure de 0.1350 EUR la nuit !";
    ASSERT_EQ(long_alert.size(), 150u);

    anthropic.push(AnthropicReply::tool_use(
        {FakeToolCall{"llm_route",
                      Json{{"task_type", "news_summary"}, {"prompt", "Resume les nouvelles XLM."}},
                      "r1"},
         FakeToolCall{"telegram_alert", Json{{"alert_type", "INFO"}, {"message", long_alert}}, "a1"}},
        "Je resume et je previens."));
    anthropic.push(AnthropicReply::tool_use({FakeToolCall{"llm_cost_summary", Json::object(), "s1"}},
                                            "Et les couts."));
    anthropic.set_default(AnthropicReply::text("HOLD"));

    auto env = test::paper_daemon_env(dir.path(), anthropic, binance, "30");
    env["DEEPSEEK_API_KEY"] = test::FakeDeepSeek::kApiKey;
    env["DEEPSEEK_BASE_URL"] = deepseek.base_url();
    env["TELEGRAM_API_URL"] = telegram.base_url();
    env["TELEGRAM_BOT_TOKEN"] = FakeTelegram::kToken;
    env["TELEGRAM_CHAT_ID"] = std::to_string(FakeTelegram::kChatId);
    env["ORVANE_RESTART_DELAY_S"] = "0.3";
    test::ChildProcess daemon({test::program_path("orvane").string()}, env, dir / "stdout.txt");
    auto log_text = [&] {
        return std::filesystem::exists(dir / "agent.log") ? dir.read("agent.log") : std::string();
    };

    ASSERT_TRUE(test::eventually([&] { return tool_result(anthropic, "s1").has_value(); },
                                 std::chrono::seconds(90)))
        << log_text() << daemon.output();
    daemon.signal(SIGTERM);
    const auto status = daemon.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << log_text();

    // llm_route: DeepSeek's text, as the model reads it.
    const Json routed = Json::parse(*tool_result(anthropic, "r1"));
    EXPECT_EQ(routed["text"], worded) << routed.dump();
    EXPECT_EQ(routed["provider_used"], "deepseek-v4-flash") << routed.dump();

    // telegram_alert: DeepSeek's wording inside the alert template.
    std::optional<FakeTelegram::Sent> alert;
    for (const auto& s : telegram.sent())
        if (s.plain.find("ALERTE — INFO") != std::string::npos) alert = s;
    ASSERT_TRUE(alert.has_value()) << ::testing::PrintToString(telegram.sent().size());
    EXPECT_THAT(alert->plain, HasSubstr(worded));
    EXPECT_THAT(alert->plain, Not(HasSubstr("mur d'achat")));
    // The request DeepSeek got carried the model's alert.
    bool alert_reached_deepseek = false;
    for (const auto& b : deepseek.bodies())
        if (b.dump().find("mur d'achat") != std::string::npos) alert_reached_deepseek = true;
    EXPECT_TRUE(alert_reached_deepseek);

    // llm_cost_summary: both routed calls of this month, and orvane-tool
    // reads the very same ledger afterwards.
    const Json summary = Json::parse(*tool_result(anthropic, "s1"));
    EXPECT_EQ(summary["entries_count"], 2) << summary.dump();
    core::ProcessOptions p;
    p.argv = {test::program_path("orvane-tool").string(), "llm_cost_summary"};
    p.extra_env = {{"ORVANE_AGENT_DIR", dir.path().string()},
                   {"ORVANE_TRADE_MODE", "paper"},
                   {"BINANCE_API_URL", binance.base_url()},
                   {"REDIS_ENABLED", "false"}};
    p.timeout = std::chrono::seconds(60);
    const auto cli = core::run_process(p);
    ASSERT_EQ(cli.exit_code, 0) << cli.stdout_text << cli.stderr_text;
    EXPECT_EQ(Json::parse(cli.stdout_text), summary);

    // No key in any log line or output.
    const std::string log = log_text();
    for (const std::string& key : {std::string(test::FakeDeepSeek::kApiKey),
                                  std::string(test::FakeAnthropic::kApiKey), std::string("AAF-fake_Token")}) {
        EXPECT_THAT(log, Not(HasSubstr(key)));
        EXPECT_THAT(daemon.output(), Not(HasSubstr(key)));
        EXPECT_THAT(cli.stdout_text + cli.stderr_text, Not(HasSubstr(key)));
    }
    EXPECT_EQ(binance.order_posts(), 0u);
}

}  // namespace
}  // namespace orvane
