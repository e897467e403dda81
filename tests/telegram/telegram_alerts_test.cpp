// The alert side of Telegram against FakeTelegram: every template as the
// chat receives it, values that Telegram's HTML mode would refuse, the smart
// paths and their thresholds, the failures as records, the cycle's sink and
// the command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/logging.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "core/time.hpp"
#include "fakes/fake_anthropic.hpp"
#include "fakes/fake_deepseek.hpp"
#include "fakes/fake_telegram.hpp"
#include "llm/router.hpp"
#include "support/child_process.hpp"
#include "support/stepping_clock.hpp"
#include "support/temp_dir.hpp"
#include "telegram/telegram_alerts.hpp"

namespace orvane::telegram::telegram_alerts {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test::FakeTelegram;
using namespace std::chrono_literals;

// The line placed under the title of each template.
const std::string kRule = "━━━━━━━━━━━━━━━━━";

// Points the settings at a per-test FakeTelegram with a chat configured, and installs a manual
// clock so that timestamps can be rebuilt exactly. The router call is cleared, so the smart paths
// use their templates unless a test installs one.
class AlertsTest : public ::testing::Test {
  protected:
    AlertsTest() {
        configure(true);
        set_clock(&clock_);
        set_router_call(nullptr);
    }
    // This body runs before the members are destroyed, so the clock is uninstalled while clock_
    // still exists, and no later test sees this fixture's clock or router.
    ~AlertsTest() override {
        set_clock(nullptr);
        set_router_call(nullptr);
    }

    // Passing false leaves the chat id empty, which is_configured() reports as unconfigured.
    void configure(bool with_chat) {
        core::Settings s;
        s.agent_dir = dir_.path();
        s.telegram_api_url = telegram_.base_url();
        s.telegram_bot_token = FakeTelegram::kToken;
        s.telegram_chat_id = with_chat ? std::to_string(FakeTelegram::kChatId) : "";
        core::install_settings(s);
    }

    // The expected strings read the same clock the code under test stamps its messages with, so
    // the times match exactly.
    std::string hms() const { return core::format_local(clock_.now(), "%H:%M:%S"); }
    std::string day_minute() const { return core::format_local(clock_.now(), "%Y-%m-%d %H:%M"); }

    // The record inside a tool's envelope.
    Json call_tool(const std::string& name, Json args) {
        // Looks the tool up by name in tools().
        for (const auto& t : tools()) {
            if (t.name != name) continue;
            // Each call runs the tool's task to completion on a fresh EventLoop.
            core::EventLoop loop;
            auto pending = t(std::move(args));
            const Json envelope = loop.run(std::move(pending));
            // The tool answers with an envelope whose first content item holds the JSON record as
            // text; that text is parsed and returned.
            return Json::parse(envelope["content"][0]["text"].get<std::string>());
        }
        // An unknown tool name throws, so a mistyped name fails the test loudly.
        throw std::logic_error("no tool " + name);
    }

    // Yields an empty string when nothing has been sent, so comparisons stay valid.
    std::string last_text() const {
        const auto sent = telegram_.sent();
        return sent.empty() ? std::string() : sent.back().text;
    }

    test::TempDir dir_{"orvane-telegram"};
    FakeTelegram telegram_;
    core::ManualClock clock_;
};

// ---- the templates -------------------------------------------------------------------

TEST_F(AlertsTest, EveryTemplateReachesTheChatExactly) {
    // The expected lines show the mark is chosen on the unrounded rate. 60 gets ✅ while 59.9,
    // printed as 60%, gets ⚠️, and 39 gets ❌. An absent avg_error_pct prints 0.000%, and 0.1234
    // prints 0.123%.
    const Json accuracy = Json::parse(
        R"({"1h": {"direction_accuracy_pct": 60, "avg_error_pct": 0.1234},
            "4h": {"direction_accuracy_pct": 59.9, "avg_error_pct": 1},
            "24h": {"direction_accuracy_pct": 39}})");
    // An empty horizon prints as direction 0% with n=0.
    const Json monthly_accuracy = Json::parse(
        R"({"1h": {"direction_accuracy_pct": 71.4, "samples": 42}, "4h": {}})");
    struct Case {
        const char* name;
        std::function<Json()> send;
        std::string expected;
    };
    // The expected strings fix the formatting rules. A 160-character reasoning is cut to 150
    // characters, a PnL of -1.234 prints -1.23% and 0.5 prints +0.50%, and a null PnL prints "—".
    // 98.123 EUR prints 98.12 and a $12.346 cost prints $12.35. Unknown actions get ❓ and unknown
    // alert types get 🔔.
    const std::vector<Case> cases = {
        {"trade BUY with a reason",
         [] { return notify_trade("BUY", 0.1305, 50, 7, "RSI survendu + support"); },
         "🟢 <b>XLM/EUR — BUY</b>\n" + kRule +
             "\n💰 Prix: 0.1305 EUR\n📊 Montant: 50 EUR\n🎯 Confiance: 7/10\n"
             "📝 Raison: RSI survendu + support\n🕐 " + hms()},
        {"trade SELL", [] { return notify_trade("SELL", 0.14, 25.5, 8, "TP1"); },
         "🔴 <b>XLM/EUR — SELL</b>\n" + kRule +
             "\n💰 Prix: 0.14 EUR\n📊 Montant: 25.5 EUR\n🎯 Confiance: 8/10\n📝 Raison: TP1\n🕐 " +
             hms()},
        {"trade HOLD without a reason", [] { return notify_trade("HOLD", 0.13, 0, 5); },
         "🟡 <b>XLM/EUR — HOLD</b>\n" + kRule +
             "\n💰 Prix: 0.13 EUR\n📊 Montant: 0 EUR\n🎯 Confiance: 5/10\n🕐 " + hms()},
        {"alert WHALE", [] { return notify_alert("WHALE", "2M XLM sortis de Binance"); },
         "🐋 <b>ALERTE — WHALE</b>\n" + kRule + "\n2M XLM sortis de Binance\n🕐 " + hms()},
        {"alert RISK", [] { return notify_alert("RISK", "Drawdown 8%"); },
         "⚠️ <b>ALERTE — RISK</b>\n" + kRule + "\nDrawdown 8%\n🕐 " + hms()},
        {"alert of an unknown type", [] { return notify_alert("FOO", "x"); },
         "🔔 <b>ALERTE — FOO</b>\n" + kRule + "\nx\n🕐 " + hms()},
        {"cycle HOLD without PnL",
         [] { return notify_cycle(12, "HOLD", 0.13, 55.5, 48.2, Json(), 6); },
         "⏸️ <b>C#12 HOLD</b> | 0.13 EUR\nScore: 55.5 | RSI: 48.2 | Conf: 6/10\nPnL: —"},
        {"cycle BUY with PnL and reasoning",
         [] { return notify_cycle(3, "BUY", 0.1299, 71, 28.4, -1.234, 8, std::string(160, 'r')); },
         "🟢 <b>C#3 BUY</b> | 0.1299 EUR\nScore: 71 | RSI: 28.4 | Conf: 8/10\nPnL: -1.23%\n" +
             std::string(150, 'r')},
        {"cycle of an unknown action", [] { return notify_cycle(4, "WAIT", 1, 2, 3, 0.5, 4); },
         "❓ <b>C#4 WAIT</b> | 1 EUR\nScore: 2 | RSI: 3 | Conf: 4/10\nPnL: +0.50%"},
        {"daily report", [] { return notify_daily_report(105.5, 2.5, 3, 61); },
         "📋 <b>RAPPORT QUOTIDIEN XLM/EUR</b>\n" + kRule +
             "\n📈 PnL: +2.50%\n💰 Portfolio: 105.50 EUR\n📊 Trades aujourd'hui: 3\n"
             "🎯 Score actuel: 61\n🕐 " + day_minute()},
        {"weekly report with its marks",
         [&] {
             // This lambda captures by reference because it reads the local accuracy table; the
             // others capture nothing.
             return notify_weekly_report(98.123, -1.5, 4, "+3.2% (BUY 0.12)", "-2.1%", accuracy,
                                         62.5);
         },
         "📊 <b>RAPPORT HEBDOMADAIRE XLM/EUR</b>\n" + kRule +
             "\n📉 PnL semaine: <b>-1.50%</b>\n💰 Portfolio: 98.12 EUR\n"
             "📊 Trades cette semaine: 4\n🏆 Meilleur trade: +3.2% (BUY 0.12)\n"
             "💀 Pire trade: -2.1%\n🎯 Win rate: 62%\n\n📐 <b>Precision projections:</b>\n"
             "  ✅ 1h: direction 60% | err moy 0.123%\n"
             "  ⚠️ 4h: direction 60% | err moy 1.000%\n"
             "  ❌ 24h: direction 39% | err moy 0.000%\n\n🕐 Semaine du " +
             core::format_local(clock_.now(), "%Y-%m-%d")},
        {"weekly report without projections",
         [] { return notify_weekly_report(100, 0, 0, "-", "-", Json::object(), 0); },
         "📊 <b>RAPPORT HEBDOMADAIRE XLM/EUR</b>\n" + kRule +
             "\n📉 PnL semaine: <b>+0.00%</b>\n💰 Portfolio: 100.00 EUR\n"
             "📊 Trades cette semaine: 0\n🏆 Meilleur trade: -\n💀 Pire trade: -\n"
             "🎯 Win rate: 0%\n\n🕐 Semaine du " + core::format_local(clock_.now(), "%Y-%m-%d")},
        {"monthly report",
         [&] { return notify_monthly_report(121, 21, 17, true, 12.346, monthly_accuracy); },
         "📋 <b>RAPPORT MENSUEL XLM/EUR</b>\n" + kRule +
             "\n📈 PnL mois: <b>+21.00%</b>\n🎯✅ Objectif +20%: ATTEINT\n"
             "💰 Portfolio: 121.00 EUR\n📊 Trades ce mois: 17\n💸 Cout API Claude: $12.35\n\n"
             "📐 <b>Precision projections du mois:</b>\n  1h: direction 71% correct | n=42\n"
             "  4h: direction 0% correct | n=0\n\n🕐 " + day_minute()},
        {"monthly report short of the goal",
         [] { return notify_monthly_report(90, -10, 2, false, 3, Json::object()); },
         "📋 <b>RAPPORT MENSUEL XLM/EUR</b>\n" + kRule +
             "\n📉 PnL mois: <b>-10.00%</b>\n🎯❌ Objectif +20%: NON ATTEINT\n"
             "💰 Portfolio: 90.00 EUR\n📊 Trades ce mois: 2\n💸 Cout API Claude: $3.00\n\n🕐 " +
             day_minute()},
    };
    for (const auto& c : cases) {
        // Each case must add exactly one message.
        const std::size_t before = telegram_.sent_count();
        const Json r = c.send();
        EXPECT_EQ(r["status"], "sent") << c.name << ": " << r.dump();
        ASSERT_EQ(telegram_.sent_count(), before + 1) << c.name << " " << telegram_.refusals().back();
        const auto sent = telegram_.sent().back();
        EXPECT_EQ(sent.text, c.expected) << c.name;
        EXPECT_EQ(sent.parse_mode, "HTML") << c.name;
        EXPECT_EQ(sent.chat_id, std::to_string(FakeTelegram::kChatId)) << c.name;
        // The record's message_id is the one the fake assigned to the message it stored.
        EXPECT_EQ(r["message_id"], sent.message_id) << c.name;
    }
}

TEST_F(AlertsTest, ValuesTelegramWouldReadAsMarkupAreEscapedAndAccepted) {
    struct Case {
        std::string raw;   // the reason given
        std::string seen;  // what the operator reads
    };
    // The invalid byte reaches the operator as U+FFFD, the replacement character.
    const std::vector<Case> cases = {
        {"<b>&", "<b>&"},
        {"RSI < 30 & MACD > 0", "RSI < 30 & MACD > 0"},
        {"bad \xff byte", "bad \uFFFD byte"},
    };
    for (const auto& c : cases) {
        // Sent as it stands, the text is refused whole.
        const std::string unescaped = "📝 Raison: " + c.raw;
        // parse_html gives no plain text for the unescaped line, meaning Telegram would refuse it.
        // The \xff case is let through this check.
        EXPECT_TRUE(!FakeTelegram::parse_html(unescaped).plain ||
                    c.raw.find('\xff') != std::string::npos)
            << c.raw;
        const Json r = notify_trade("BUY", 0.13, 10, 7, c.raw);
        ASSERT_EQ(r["status"], "sent") << c.raw << " " << r.dump();
        // The plain text, after Telegram's entity decoding, shows the reason exactly as given, so
        // escaping round-trips.
        EXPECT_THAT(telegram_.sent().back().plain, HasSubstr("📝 Raison: " + c.seen + "\n"));
    }
    // The alert type is escaped as well as the message.
    ASSERT_EQ(notify_alert("<PATTERN>", "prix < support & volume > moyenne")["status"], "sent");
    EXPECT_THAT(telegram_.sent().back().plain,
                HasSubstr("ALERTE — <PATTERN>\n" + kRule + "\nprix < support & volume > moyenne"));
    // No request was refused, so nothing depended on a second attempt.
    EXPECT_TRUE(telegram_.refusals().empty());
}

TEST_F(AlertsTest, ACutNeverSplitsACharacterOrAnEntity) {
    // 199 letters, then "&é": the cut at 200 characters keeps "&" whole.
    const std::string reason = std::string(199, 'a') + "&é<";
    // 199 letters plus "&" make the 200 characters kept. The "&" goes out whole as an entity, and
    // the two bytes of "é" are dropped together rather than split.
    ASSERT_EQ(notify_trade("BUY", 1, 1, 1, reason)["status"], "sent");
    EXPECT_THAT(telegram_.sent().back().plain, HasSubstr("📝 Raison: " + std::string(199, 'a') + "&\n"));
}

// ---- failures -------------------------------------------------------------------------

TEST_F(AlertsTest, WithoutAChatNothingIsSentAndTheToolsSayNotConfigured) {
    configure(false);
    EXPECT_FALSE(is_configured());
    const Json skipped = notify_alert("RISK", "x");
    // The direct notify functions return a "skipped" record naming the missing settings.
    EXPECT_EQ(skipped, (Json{{"status", "skipped"},
                             {"reason", "Telegram not configured. Add TELEGRAM_BOT_TOKEN and "
                                        "TELEGRAM_CHAT_ID to .env"}}));
    EXPECT_EQ(send_message("x")["status"], "skipped");
    EXPECT_EQ(notify_trade("BUY", 1, 1, 1)["status"], "skipped");
    // The tools answer not_configured instead of the skipped record.
    EXPECT_EQ(call_tool("telegram_alert", {{"alert_type", "RISK"}, {"message", "x"}}),
              (Json{{"status", "not_configured"}}));
    EXPECT_EQ(call_tool("telegram_trade",
                        {{"action", "BUY"}, {"price", 1}, {"amount_eur", 1}, {"confidence", 1}}),
              (Json{{"status", "not_configured"}}));
    // No HTTP request reached the fake at all.
    EXPECT_TRUE(telegram_.server().requests().empty());
    EXPECT_FALSE(cycle_sink().configured());
}

TEST_F(AlertsTest, FailuresAreRecordsThatNeverShowTheToken) {
    // Collects log records so the end of the test can check what was written.
    core::LogCapture logs;
    telegram_.rate_limit_next("sendMessage", 7);
    EXPECT_EQ(notify_alert("RISK", "x"),
              (Json{{"status", "error"}, {"error", "HTTP 429: Too Many Requests: retry after 7"}}));
    telegram_.set_token("987:other");
    const Json refused = send_message("x");
    EXPECT_EQ(refused, (Json{{"status", "error"}, {"error", "HTTP 401: Unauthorized"}}));
    telegram_.set_token(FakeTelegram::kToken);
    // send_message passes its text unescaped, so a stray "<" is refused by the HTML parser.
    EXPECT_THAT(send_message("a < b")["error"].get<std::string>(),
                HasSubstr("Bad Request: can't parse entities"));
    // Nobody listens there any more.
    core::Settings s = core::settings();
    // Nothing listens on port 1 of the loopback address.
    s.telegram_api_url = "http://127.0.0.1:1";
    core::install_settings(s);
    const Json unreachable = send_message("x");
    EXPECT_EQ(unreachable["status"], "error");
    // A token that would change the request's path is never sent.
    s.telegram_bot_token = "123:abc/../../x?y";
    core::install_settings(s);
    EXPECT_EQ(send_message("x"), (Json{{"status", "error"}, {"error", "TELEGRAM_BOT_TOKEN invalide"}}));

    // Neither the captured log messages nor the two error records contain the checked token
    // fragment.
    for (const auto& r : logs.records()) EXPECT_THAT(r.message, Not(HasSubstr("AAF-fake_Token")));
    for (const Json& r : {refused, unreachable}) EXPECT_THAT(r.dump(), Not(HasSubstr("AAF-fake")));
    // The failure itself is still logged, without the token.
    EXPECT_TRUE(logs.contains("Envoi Telegram echoue: HTTP 429"));
}

// ---- smart paths ----------------------------------------------------------------------

TEST_F(AlertsTest, TheSmartPathsTakeTheRouterOnlyPastTheirThresholds) {
    // State shared between the test and the installed router call. It is held by shared_ptr
    // because the call keeps its own copy.
    struct Router {
        std::atomic<int> calls{0};
        std::string answer = "Reformule par le routeur";
        bool fail = false;
        std::string last_message;
        int last_tokens = 0;
    };
    auto router = std::make_shared<Router>();
    // The fake router checks the task name and the temperature, records the prompt and the token
    // budget, and pads its answer with whitespace. The cases show that the answer is trimmed
    // before use.
    set_router_call([router](const std::string& task, const std::string& message, int tokens,
                             double temperature) -> std::string {
        ++router->calls;
        EXPECT_EQ(task, "telegram_format");
        EXPECT_DOUBLE_EQ(temperature, 0.3);
        router->last_message = message;
        router->last_tokens = tokens;
        // Throwing stands for a router failure, after which the template must go out.
        if (router->fail) throw std::runtime_error("DeepSeek KO");
        return "  " + router->answer + "\n";
    });
    // Each pair straddles a threshold: alerts go to the router above 100 characters and trade
    // reasons above 30.
    const std::string m100(100, 'm'), m101(101, 'm'), r30(30, 'r'), r31(31, 'r');
    auto alert = [&](const std::string& message, Json extra = Json::object()) {
        Json args = {{"alert_type", "PRICE"}, {"message", message}};
        // update() merges the extra arguments, such as force_template, into the tool's arguments.
        args.update(extra);
        return call_tool("telegram_alert", args);
    };
    auto trade = [&](const std::string& reason) {
        return call_tool("telegram_trade", {{"action", "BUY"}, {"price", 0.1305},
                                            {"amount_eur", 50}, {"confidence", 7},
                                            {"reason", reason}});
    };
    struct Case {
        const char* name;
        std::function<Json()> run;
        bool fail;
        int router_calls;
        std::string expected;
    };
    // A routed alert keeps its template frame and replaces only the body, while a routed trade is
    // sent exactly as worded. A failing router still counts one call before the template goes out.
    const std::vector<Case> cases = {
        {"alert of 100 characters: template", [&] { return alert(m100); }, false, 0,
         "🔔 <b>ALERTE — PRICE</b>\n" + kRule + "\n" + m100 + "\n🕐 " + hms()},
        {"alert of 101 characters: router", [&] { return alert(m101); }, false, 1,
         "🔔 <b>ALERTE — PRICE</b>\n" + kRule + "\nReformule par le routeur\n🕐 " + hms()},
        {"forced template", [&] { return alert(m101, {{"force_template", true}}); }, false, 0,
         "🔔 <b>ALERTE — PRICE</b>\n" + kRule + "\n" + m101 + "\n🕐 " + hms()},
        {"alert, router failing: template", [&] { return alert(m101); }, true, 1,
         "🔔 <b>ALERTE — PRICE</b>\n" + kRule + "\n" + m101 + "\n🕐 " + hms()},
        {"trade reason of 30 characters: template", [&] { return trade(r30); }, false, 0,
         "🟢 <b>XLM/EUR — BUY</b>\n" + kRule +
             "\n💰 Prix: 0.1305 EUR\n📊 Montant: 50 EUR\n🎯 Confiance: 7/10\n📝 Raison: " + r30 +
             "\n🕐 " + hms()},
        {"trade reason of 31 characters: router, sent as worded", [&] { return trade(r31); },
         false, 1, "Reformule par le routeur"},
        {"trade, router failing: template", [&] { return trade(r31); }, true, 1,
         "🟢 <b>XLM/EUR — BUY</b>\n" + kRule +
             "\n💰 Prix: 0.1305 EUR\n📊 Montant: 50 EUR\n🎯 Confiance: 7/10\n📝 Raison: " + r31 +
             "\n🕐 " + hms()},
    };
    for (const auto& c : cases) {
        // The call count and the failure switch are reset for each case.
        router->calls = 0;
        router->fail = c.fail;
        const Json r = c.run();
        EXPECT_EQ(r["status"], "sent") << c.name;
        EXPECT_EQ(router->calls, c.router_calls) << c.name;
        EXPECT_EQ(last_text(), c.expected) << c.name;
    }
    router->fail = false;
    trade(r31);
    // Trade wordings get a budget of 200 tokens and alert wordings 180.
    EXPECT_EQ(router->last_tokens, 200);
    EXPECT_EQ(router->last_message,
              "Reformule cette notification de trade en un message Telegram pro et concis (max 5 "
              "lignes, français, emoji autorisés, monospace pour les chiffres). Action=BUY "
              "prix=0.1305 montant=50€ confidence=7/10. Raison Claude : " + r31);
    alert(m101);
    EXPECT_EQ(router->last_tokens, 180);
    EXPECT_EQ(router->last_message,
              "Reformule cette donnee de trading en une alerte Telegram concise (max 4 lignes, "
              "francais, ton direct, emoji autorise). Type: PRICE. Contexte: " + m101);

    // Without any router the smart paths send their templates.
    set_router_call(nullptr);
    // The 101-character alert still reports "sent" and goes out as its template.
    EXPECT_EQ(alert(m101)["status"], "sent");
    EXPECT_EQ(last_text(), "🔔 <b>ALERTE — PRICE</b>\n" + kRule + "\n" + m101 + "\n🕐 " + hms());
}

TEST_F(AlertsTest, AWordingTelegramRefusesGoesOutAgainEscaped) {
    // The router's answer has a bare "<" and "&", which Telegram's HTML parser refuses.
    set_router_call([](const std::string&, const std::string&, int, double) {
        return std::string("Achat <30 EUR & plus");
    });
    const Json trade = call_tool("telegram_trade", {{"action", "BUY"}, {"price", 0.13},
                                                    {"amount_eur", 30}, {"confidence", 7},
                                                    {"reason", std::string(40, 'x')}});
    EXPECT_EQ(trade["status"], "sent");
    EXPECT_EQ(telegram_.sent().back().plain, "Achat <30 EUR & plus");
    // One refusal: the worded trade was refused once, then sent again escaped, and the operator
    // reads the text unchanged.
    EXPECT_EQ(telegram_.refusals().size(), 1u);

    core::EventLoop loop;
    // The smart alert is a task run on an event loop. Its wording is refused in the same way and
    // resent escaped.
    auto smart = notify_alert_smart("WHALE", Json{{"montant", 2000000}});
    const Json alert = loop.run(std::move(smart));
    EXPECT_EQ(alert["status"], "sent");
    // The plain text shows the template's bold title parsed away, so only the wording was escaped
    // while the template markup was kept.
    EXPECT_EQ(telegram_.sent().back().plain,
              "🐋 ALERTE — WHALE\n" + kRule + "\nAchat <30 EUR & plus\n🕐 " + hms());
    EXPECT_EQ(telegram_.refusals().size(), 2u);

    // A wording with markup Telegram accepts keeps it.
    set_router_call([](const std::string&, const std::string&, int, double) {
        return std::string("<b>Baleine</b> en vue");
    });
    auto bold = notify_alert_smart("WHALE", Json("2M XLM"));
    EXPECT_EQ(loop.run(std::move(bold))["status"], "sent");
    EXPECT_THAT(telegram_.sent().back().text, HasSubstr("\n<b>Baleine</b> en vue\n"));
    // A wording with valid markup goes out on the first try, and the refusal count stays at 2.
    EXPECT_EQ(telegram_.refusals().size(), 2u);
}

// The smart paths through the real router: DeepSeek's wording when it gives
// one, Opus's when DeepSeek is down, and the template whenever the router
// fails or every model answers blank.
class RoutedAlertsTest : public AlertsTest {
  protected:
    // Points the settings at fake DeepSeek and Anthropic servers and builds both clients on a
    // SteppingClock, so their retry pauses pass without real waiting. The cost file lives in the
    // test directory, and route_text becomes the router call.
    RoutedAlertsTest() {
        core::Settings s = core::settings();
        s.deepseek_base_url = deepseek_.base_url();
        s.anthropic_base_url = anthropic_.base_url();
        core::install_settings(s);
        llm::DeepSeekOptions d;
        d.api_key = test::FakeDeepSeek::kApiKey;
        d.clock = &model_clock_;
        d.timeout = 2s;
        llm::OpusOptions o;
        o.api_key = test::FakeAnthropic::kApiKey;
        o.clock = &model_clock_;
        o.timeout = 2s;
        llm::install_router(std::make_shared<llm::Router>(
            std::make_shared<llm::DeepSeekClient>(d), std::make_shared<llm::OpusClient>(o),
            std::make_shared<llm::CostTracker>(dir_ / "llm_cost.json", &model_clock_)));
        set_router_call(llm::route_text);
    }
    // Uninstalled so that no later test routes through fakes that no longer exist.
    ~RoutedAlertsTest() override { llm::install_router(nullptr); }

    test::SteppingClock model_clock_;
    test::FakeDeepSeek deepseek_;
    test::FakeAnthropic anthropic_;
};

TEST_F(RoutedAlertsTest, ARouterFailureOrABlankAnswerStillSendsTheTemplate) {
    using test::AnthropicReply;
    using test::DeepSeekReply;
    const std::string message(101, 'm'), reason(31, 'r');
    const std::string alert_template =
        "🔔 <b>ALERTE — PRICE</b>\n" + kRule + "\n" + message + "\n🕐 " + hms();
    const std::string trade_template =
        "🟢 <b>XLM/EUR — BUY</b>\n" + kRule +
        "\n💰 Prix: 0.1305 EUR\n📊 Montant: 50 EUR\n🎯 Confiance: 7/10\n📝 Raison: " + reason +
        "\n🕐 " + hms();
    auto alert = [&] {
        return call_tool("telegram_alert", {{"alert_type", "PRICE"}, {"message", message}});
    };
    auto trade = [&] {
        return call_tool("telegram_trade", {{"action", "BUY"}, {"price", 0.1305},
                                            {"amount_eur", 50}, {"confidence", 7},
                                            {"reason", reason}});
    };
    struct Case {
        const char* name;
        std::vector<DeepSeekReply> deepseek;
        std::vector<AnthropicReply> opus;
        std::function<Json()> run;
        std::string expected;
    };
    // The queued replies show the router's behaviour. Three 503 answers from DeepSeek precede any
    // fallback to Opus. A 401 from DeepSeek gets no retry and no fallback. A blank answer from
    // each model leads to the template.
    const std::vector<Case> cases = {
        {"alert worded by DeepSeek", {DeepSeekReply::text("  XLM franchit 0.14 EUR  ")}, {},
         alert, "🔔 <b>ALERTE — PRICE</b>\n" + kRule + "\nXLM franchit 0.14 EUR\n🕐 " + hms()},
        {"alert worded by Opus when DeepSeek is down",
         {DeepSeekReply::error(503), DeepSeekReply::error(503), DeepSeekReply::error(503)},
         {AnthropicReply::text("Opus: XLM a 0.14")}, alert,
         "🔔 <b>ALERTE — PRICE</b>\n" + kRule + "\nOpus: XLM a 0.14\n🕐 " + hms()},
        {"alert, DeepSeek refusing the key", {DeepSeekReply::error(401, "Authentication Fails")},
         {}, alert, alert_template},
        {"alert, both providers down",
         {DeepSeekReply::error(503), DeepSeekReply::error(503), DeepSeekReply::error(503)},
         {AnthropicReply::error(500, "api_error", "KO"), AnthropicReply::error(500, "api_error", "KO"),
          AnthropicReply::error(500, "api_error", "KO")},
         alert, alert_template},
        {"alert, both models blank", {DeepSeekReply::reasoning_only()},
         {AnthropicReply::text("   ")}, alert, alert_template},
        {"trade worded by DeepSeek", {DeepSeekReply::text("Achat 50 EUR a 0.1305")}, {}, trade,
         "Achat 50 EUR a 0.1305"},
        {"trade, DeepSeek refusing the key", {DeepSeekReply::error(401, "Authentication Fails")},
         {}, trade, trade_template},
        {"trade, both models blank", {DeepSeekReply::reasoning_only()},
         {AnthropicReply::text("")}, trade, trade_template},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The replies are queued before the call, and each fake serves them in order.
        for (const auto& r : c.deepseek) deepseek_.push(r);
        for (const auto& r : c.opus) anthropic_.push(r);
        const std::size_t asked = deepseek_.requests();
        const std::size_t opus_asked = anthropic_.request_count();
        const Json r = c.run();
        EXPECT_EQ(r["status"], "sent") << r.dump();
        // The number of new requests must equal the number of replies queued, so every reply was
        // used and no extra request was made.
        EXPECT_EQ(deepseek_.requests() - asked, c.deepseek.size());
        EXPECT_EQ(anthropic_.request_count() - opus_asked, c.opus.size());
        EXPECT_EQ(last_text(), c.expected);
    }
    // The cheap model got the wording task as it stands.
    const Json body = deepseek_.bodies().front();
    EXPECT_EQ(body["model"], "deepseek-v4-flash");
    EXPECT_EQ(body["temperature"], 0.3);
    EXPECT_EQ(body["messages"][0]["content"],
              "Reformule cette donnee de trading en une alerte Telegram concise (max 4 lignes, "
              "francais, ton direct, emoji autorise). Type: PRICE. Contexte: " + message);
    EXPECT_TRUE(telegram_.refusals().empty());

    // A map context whose wording fails is sent as its text form.
    deepseek_.push(DeepSeekReply::error(401, "Authentication Fails"));
    core::EventLoop loop;
    auto smart = notify_alert_smart("WHALE", Json{{"montant", 2000000}, {"sens", "sortie"}});
    EXPECT_EQ(loop.run(std::move(smart))["status"], "sent");
    EXPECT_EQ(last_text(), "🐋 <b>ALERTE — WHALE</b>\n" + kRule +
                               "\n{\"montant\": 2000000, \"sens\": \"sortie\"}\n🕐 " +
                               hms());
}

// ---- the cycle's sink and the command line ----------------------------------------------

TEST_F(AlertsTest, TheCycleSinkSendsThroughTheTemplates) {
    // The cycle sink takes loosely typed JSON values and renders them through the same templates.
    const auto sink = cycle_sink();
    ASSERT_TRUE(sink.configured());
    EXPECT_EQ(sink.notify_alert("VOLUME", "Volume x3")["status"], "sent");
    // The VOLUME alert type gets 📉.
    EXPECT_EQ(last_text(), "📉 <b>ALERTE — VOLUME</b>\n" + kRule + "\nVolume x3\n🕐 " + hms());
    EXPECT_EQ(sink.notify_cycle(7, "SELL", 0.15, 40.5, 71.25, Json("n/a"), Json(6))["status"],
              "sent");
    // A non-numeric PnL such as "n/a" prints as "—".
    EXPECT_EQ(last_text(), "🔴 <b>C#7 SELL</b> | 0.15 EUR\nScore: 40.5 | RSI: 71.25 | Conf: 6/10\n"
                           "PnL: —");
    EXPECT_EQ(sink.notify_trade("BUY", 0.13, 20, Json(7), "")["status"], "sent");
    // Through the sink, the amount 20 prints as "20.0", unlike the direct notify_trade's "50".
    EXPECT_THAT(last_text(), HasSubstr("📊 Montant: 20.0 EUR\n🎯 Confiance: 7/10\n🕐 "));
}

// The exit code defaults to -1 until a run fills it in.
struct CliRun {
    int status = -1;
    std::string out;
};

// Runs the built orvane-telegram program with the inherited environment plus settings that point
// it at the fake. Passing configured false gives it an empty chat id.
CliRun run_cli(const test::TempDir& dir, const FakeTelegram& telegram,
               std::vector<std::string> args, bool configured = true) {
    core::ProcessOptions o;
    o.argv = {test::program_path("orvane-telegram").string()};
    for (auto& a : args) o.argv.push_back(std::move(a));
    o.env = core::EnvMode::InheritAll;
    o.extra_env = {{"ORVANE_AGENT_DIR", dir.path().string()},
                   {"TELEGRAM_API_URL", telegram.base_url()},
                   {"TELEGRAM_BOT_TOKEN", FakeTelegram::kToken},
                   {"TELEGRAM_CHAT_ID", configured ? std::to_string(FakeTelegram::kChatId) : ""}};
    o.timeout = 30s;
    const auto r = core::run_process(o);
    return {r.exit_code, r.stdout_text};
}

TEST_F(AlertsTest, TheCommandLineSendsAndReports) {
    const CliRun status = run_cli(dir_, telegram_, {"status"});
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(Json::parse(status.out),
              (Json{{"configured", true}, {"bot_token_set", true}, {"chat_id_set", true}}));
    // With only the token set, status reports configured false.
    const CliRun half = run_cli(dir_, telegram_, {"status"}, false);
    EXPECT_EQ(Json::parse(half.out),
              (Json{{"configured", false}, {"bot_token_set", true}, {"chat_id_set", false}}));

    const CliRun test = run_cli(dir_, telegram_, {"test"});
    EXPECT_EQ(test.status, 0);
    EXPECT_EQ(Json::parse(test.out)["status"], "sent");
    EXPECT_EQ(telegram_.sent().back().text,
              "🤖 <b>Agent XLM/EUR v3</b>\nTest de connexion Telegram reussi!");

    // Given only the action and the price, the trade command fills in a 50 EUR amount, confidence
    // 7 and a fixed test reason.
    EXPECT_EQ(run_cli(dir_, telegram_, {"trade", "SELL", "0.15"}).status, 0);
    EXPECT_THAT(telegram_.sent().back().text,
                HasSubstr("🔴 <b>XLM/EUR — SELL</b>\n" + kRule +
                          "\n💰 Prix: 0.15 EUR\n📊 Montant: 50 EUR\n🎯 Confiance: 7/10\n"
                          "📝 Raison: Test trade notification\n🕐 "));
    EXPECT_EQ(run_cli(dir_, telegram_, {"alert"}).status, 0);
    EXPECT_THAT(telegram_.sent().back().text, HasSubstr("🤖 <b>ALERTE — ML</b>\n" + kRule + "\nTest alert\n"));

    const std::size_t sent = telegram_.sent_count();
    // With no arguments the program prints a usage text naming its commands and exits 1.
    const CliRun usage = run_cli(dir_, telegram_, {});
    EXPECT_EQ(usage.status, 1);
    EXPECT_THAT(usage.out, HasSubstr("test"));
    EXPECT_THAT(usage.out, HasSubstr("trade"));
    EXPECT_THAT(usage.out, HasSubstr("alert"));
    // An unknown command exits 0 with no output.
    const CliRun other = run_cli(dir_, telegram_, {"bogus"});
    EXPECT_EQ(other.status, 0);
    EXPECT_EQ(other.out, "");
    // Neither the usage run nor the unknown command sent a message.
    EXPECT_EQ(telegram_.sent_count(), sent);
    // The log is checked only if the program wrote one.
    if (std::filesystem::exists(dir_ / "agent.log")) {
        EXPECT_THAT(dir_.read("agent.log"), Not(HasSubstr("AAF-fake_Token")));
    }
}

// The model runs the two tools from a shell with orvane-tool: the program
// wires the router in, so a long alert is worded by the cheap model, and a
// refused or blank wording still sends the template.
TEST_F(AlertsTest, TheToolsWorkFromTheShellWithTheRouterWiredIn) {
    using test::DeepSeekReply;
    // Only DeepSeek is faked here. No Anthropic key is given, so Opus has nothing to fall back on.
    test::FakeDeepSeek deepseek;
    auto run_tool = [&](const std::string& name, const Json& args) {
        core::ProcessOptions o;
        // orvane-tool takes the tool name and its arguments as one JSON string and prints the
        // tool's record.
        o.argv = {test::program_path("orvane-tool").string(), name, args.dump()};
        o.extra_env = {{"ORVANE_AGENT_DIR", dir_.path().string()},
                       {"TELEGRAM_API_URL", telegram_.base_url()},
                       {"TELEGRAM_BOT_TOKEN", FakeTelegram::kToken},
                       {"TELEGRAM_CHAT_ID", std::to_string(FakeTelegram::kChatId)},
                       {"DEEPSEEK_BASE_URL", deepseek.base_url()},
                       {"DEEPSEEK_API_KEY", test::FakeDeepSeek::kApiKey},
                       {"ORVANE_TRADE_MODE", "paper"},
                       {"ORVANE_KEYSTORE_BACKEND", "libsodium"},
                       {"ORVANE_KEYSTORE_PASSPHRASE", "test-pass"},
                       {"REDIS_ENABLED", "false"}};
        o.timeout = 60s;
        const auto r = core::run_process(o);
        EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
        return Json::parse(r.stdout_text);
    };
    // 120 characters and 40 characters are both past their thresholds, so both tools ask the
    // model.
    const Json long_alert = {{"alert_type", "PRICE"}, {"message", std::string(120, 'p')}};
    const Json long_trade = {{"action", "SELL"},       {"price", 0.15},
                             {"amount_eur", 20},       {"confidence", 8},
                             {"reason", std::string(40, 'r')}};

    deepseek.push(DeepSeekReply::text("XLM +5% depuis la derniere alerte"));
    EXPECT_EQ(run_tool("telegram_alert", long_alert)["status"], "sent");
    EXPECT_THAT(last_text(), HasSubstr("\nXLM +5% depuis la derniere alerte\n"));
    // The worded alert took exactly one request.
    ASSERT_EQ(deepseek.bodies().size(), 1u);
    EXPECT_THAT(deepseek.bodies()[0]["messages"][0]["content"].get<std::string>(),
                HasSubstr("Type: PRICE. Contexte: " + std::string(120, 'p')));

    // Refused: no fallback to another model, the template goes out.
    deepseek.push(DeepSeekReply::error(401, "Authentication Fails"));
    EXPECT_EQ(run_tool("telegram_alert", long_alert)["status"], "sent");
    EXPECT_THAT(last_text(), HasSubstr("\n" + std::string(120, 'p') + "\n"));
    // Blank, and no Opus key to fall back on: the template.
    deepseek.push(DeepSeekReply::reasoning_only());
    EXPECT_EQ(run_tool("telegram_trade", long_trade)["status"], "sent");
    EXPECT_THAT(last_text(), HasSubstr("🔴 <b>XLM/EUR — SELL</b>\n"));
    EXPECT_THAT(last_text(), HasSubstr("📝 Raison: " + std::string(40, 'r') + "\n"));
    deepseek.push(DeepSeekReply::text("Vente 20 EUR a 0.15"));
    EXPECT_EQ(run_tool("telegram_trade", long_trade)["status"], "sent");
    // An accepted trade wording replaces the whole message.
    EXPECT_EQ(last_text(), "Vente 20 EUR a 0.15");
    // The short forms take the templates without asking any model.
    const std::size_t asked = deepseek.requests();
    EXPECT_EQ(run_tool("telegram_alert", {{"alert_type", "PRICE"}, {"message", "XLM +5%"}})["status"],
              "sent");
    // "XLM +5%" is under the alert threshold, so the request count is unchanged.
    EXPECT_EQ(deepseek.requests(), asked);
    if (std::filesystem::exists(dir_ / "agent.log")) {
        EXPECT_THAT(dir_.read("agent.log"), Not(HasSubstr("AAF-fake_Token")));
    }
}

}  // namespace
}  // namespace orvane::telegram::telegram_alerts
