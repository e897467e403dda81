// The daemon with Telegram configured, against FakeTelegram, FakeBinance and
// the fake Anthropic server: the chat greets the operator, a full cycle's
// notice reaches the chat, an instruction sent meanwhile is stored and
// reaches the model with the next cycle message, SIGTERM ends everything
// cleanly, and the bot token appears in no log line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "fakes/fake_anthropic.hpp"
#include "fakes/fake_binance.hpp"
#include "fakes/fake_telegram.hpp"
#include "support/child_process.hpp"
#include "support/daemon_env.hpp"
#include "support/temp_dir.hpp"

namespace orvane {
namespace {

using core::Json;
using ::testing::HasSubstr;
using ::testing::Not;
using test::AnthropicReply;
using test::FakeTelegram;
using test::FakeToolCall;

// Builds n evenly spaced values start + step·i; series(100, 0.12, 0.0001) runs from 0.12 to
// 0.1299, and these become the candle closes scripted on FakeBinance.
std::vector<double> series(int n, double start, double step) {
    std::vector<double> out;
    for (int i = 0; i < n; ++i) out.push_back(start + step * i);
    return out;
}

// Every user text the model was sent.
std::string user_texts(const test::FakeAnthropic& anthropic) {
    // Gathers the user-turn text of every recorded request, whether the content is a plain string
    // or an array of blocks. Only "text" blocks count, so tool results are left out. Each piece
    // ends with a newline, and the same turn repeats once per request that resent it, so the
    // result is only good for substring searches.
    std::string all;
    for (const auto& r : anthropic.requests())
        for (const auto& m : r["messages"]) {
            if (m.value("role", "") != "user") continue;
            if (m["content"].is_string()) all += m["content"].get<std::string>() + "\n";
            if (m["content"].is_array())
                for (const auto& b : m["content"])
                    if (b.value("type", "") == "text") all += b.value("text", "") + "\n";
        }
    return all;
}

TEST(TelegramRun, TheDaemonChatsAndReportsThroughTelegram) {
    test::TempDir dir{"orvane-e2e-tg"};
    test::FakeBinance binance;
    test::FakeAnthropic anthropic;
    FakeTelegram telegram;

    binance.set_price("XLMEUR", 0.13);
    for (const char* tf : {"1m", "5m", "15m", "1h", "4h"})
        binance.set_klines_from_closes("XLMEUR", tf, series(100, 0.12, 0.0001));
    binance.set_klines_from_closes("XLMEUR", "1d", series(7, 0.11, 0.003));
    binance.set_klines_from_closes("BTCEUR", "1h", series(60, 60000, 10));

    // Two scripted replies (one full-cycle tool call, then HOLD), and HOLD as the default
    // afterwards, so the daemon keeps cycling for as long as the test needs without running out of
    // script.
    anthropic.push(AnthropicReply::tool_use({FakeToolCall{"run_full_cycle", Json::object(), "c1"}},
                                            "Je lis le marche."));
    anthropic.push(AnthropicReply::text("HOLD."));
    anthropic.set_default(AnthropicReply::text("HOLD"));

    // Waiting before the start: never answered.
    telegram.push_message(FakeTelegram::kChatId, "-/ message d'avant le demarrage");

    auto env = test::paper_daemon_env(dir.path(), anthropic, binance, "0.3");
    // Points the daemon at FakeTelegram with the fake's own token and chat id, so the listener
    // polls the fake and replies land in telegram.sent().
    env["TELEGRAM_API_URL"] = telegram.base_url();
    env["TELEGRAM_BOT_TOKEN"] = FakeTelegram::kToken;
    env["TELEGRAM_CHAT_ID"] = std::to_string(FakeTelegram::kChatId);
    env["ORVANE_RESTART_DELAY_S"] = "0.3";
    test::ChildProcess daemon({test::program_path("orvane").string()}, env, dir / "stdout.txt");
    // Empty until agent.log exists, so a failure message can be built before the daemon has
    // written anything.
    auto log_text = [&] {
        return std::filesystem::exists(dir / "agent.log") ? dir.read("agent.log") : std::string();
    };
    auto plains = [&] {
        std::vector<std::string> out;
        for (const auto& s : telegram.sent()) out.push_back(s.plain);
        return out;
    };
    // Substring match over the plain form of every message the daemon sent so far; it is re-read
    // on each poll of test::eventually.
    auto sent_with = [&](const std::string& needle) {
        for (const auto& p : plains())
            if (p.find(needle) != std::string::npos) return true;
        return false;
    };

    // The order matters: the greeting, then a full cycle's notice, and only then the instruction,
    // so the instruction arrives while the daemon is already cycling.
    ASSERT_TRUE(test::eventually([&] { return sent_with("Agent XLM/EUR en ligne. Tu peux me parler."); },
                                 std::chrono::seconds(60)))
        << log_text() << daemon.output();
    // The full cycle's notice.
    ASSERT_TRUE(test::eventually([&] { return sent_with("C#"); }, std::chrono::seconds(90)))
        << log_text() << ::testing::PrintToString(plains());

    // An instruction: quoted back, then in a later cycle message.
    telegram.push_message(FakeTelegram::kChatId, "-/ reste prudent");
    ASSERT_TRUE(test::eventually([&] { return sent_with("Instruction transmise a l'agent: \"reste prudent\""); },
                                 std::chrono::seconds(30)))
        << log_text();
    // The instruction must show up in a later request's user text, not only in the Telegram
    // quote-back.
    ASSERT_TRUE(test::eventually([&] { return user_texts(anthropic).find("reste prudent") != std::string::npos; },
                                 std::chrono::seconds(30)))
        << log_text();

    // SIGTERM must end the process within 30 seconds with exit code 0.
    daemon.signal(SIGTERM);
    const auto status = daemon.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << log_text();

    // The message queued before start-up must be neither echoed to the chat nor passed to the
    // model.
    EXPECT_FALSE(sent_with("message d'avant le demarrage"));
    EXPECT_THAT(user_texts(anthropic), Not(HasSubstr("message d'avant le demarrage")));
    const std::string log = log_text();
    EXPECT_THAT(log, HasSubstr("Telegram listener demarre"));
    EXPECT_THAT(log, HasSubstr("Cleanup en cours..."));
    // The fragment is searched in both agent.log and the child's captured output.
    const std::string token_part = "AAF-fake_Token";
    EXPECT_THAT(log, Not(HasSubstr(token_part)));
    EXPECT_THAT(daemon.output(), Not(HasSubstr(token_part)));
    EXPECT_EQ(binance.order_posts(), 0u);
}

}  // namespace
}  // namespace orvane
