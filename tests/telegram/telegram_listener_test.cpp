// The operator chat against FakeTelegram and the fake Anthropic server (or a
// stand-in `claude`): the backlog, the chats and updates it must ignore,
// instructions and their delivery, long and markup-bearing answers, the
// model's failures, order tags in every mode, group chats, and the loop's
// pauses on a manual clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.hpp"
#include "agent/host/client.hpp"
#include "agent/host/one_shot.hpp"
#include "cache/cache.hpp"
#include "cloud/network_config.hpp"
#include "core/clock.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "exchanges/binance_adapter.hpp"
#include "fakes/fake_anthropic.hpp"
#include "fakes/fake_binance.hpp"
#include "fakes/fake_telegram.hpp"
#include "market/binance_rest.hpp"
#include "market/binance_tools.hpp"
#include "market/state.hpp"
#include "store/db.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "telegram/telegram_listener.hpp"

namespace orvane::telegram::telegram_listener {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using test::AnthropicReply;
using test::FakeTelegram;
using test::eventually;
using exchanges::TradeMode;
using namespace std::chrono_literals;

// An account that records what it is asked to do.
class RecordingAdapter final : public exchanges::ExchangeAdapter {
  public:
    // Counted on entry, before the refusal check, so a refused buy still counts as one attempt.
    // The tests read zero here as proof that no order reached the account.
    std::atomic<int> buys{0}, sells{0};
    // Reported by get_portfolio as quote_disponible. The order test expects EXEC_BUY:100 to pass
    // and EXEC_BUY:100.01 to fail against "100.00 EUR", so the chat checks amounts against this
    // value rather than the options' portfolio (80.5).
    double free_quote = 100.0;
    bool refuse = false;  // orders answered with the exchange's refusal

    std::string name() const override { return "binance"; }
    std::vector<std::string> symbols() const override { return {"XLMEUR"}; }
    std::string default_symbol() const override { return "XLMEUR"; }
    // Every input maps to XLMEUR, so whatever symbol the chat passes, the recorded orders land on
    // the one pair.
    std::string normalize_symbol(std::string_view) const override { return "XLMEUR"; }
    std::pair<std::string, std::string> split_symbol(std::string_view) const override {
        return {"XLM", "EUR"};
    }
    Json get_market_data(std::string_view) override { return Json{{"prix", 0.13}}; }
    Json get_advanced_data(std::string_view) override { return Json::object(); }
    Json get_candles(std::string_view, int, std::string_view) override { return Json::array(); }
    Json get_sentiment(std::string_view) override { return Json::object(); }
    Json get_portfolio(std::string_view) override { return Json{{"quote_disponible", free_quote}}; }
    Json get_fee_info(std::string_view) override { return Json::object(); }
    Json buy(double amount, std::optional<double>, std::string_view) override {
        ++buys;
        // Only buy honours refuse; sell always succeeds. The refusal case expects "BUY echoue:
        // Solde insuffisant", so an error key in the reply is what the chat reports as a failure.
        if (refuse) return Json{{"error", "Solde insuffisant"}};
        return Json{{"status", "success"}, {"montant", amount}};
    }
    Json sell(double percent, std::optional<double>, std::string_view) override {
        ++sells;
        return Json{{"status", "success"}, {"pct", percent}};
    }
    Json buy_with_oco(double, std::optional<double>, std::optional<double>, std::optional<double>,
                      std::string_view) override {
        // Throws so that a bracket order from the chat would show up as an exception instead of
        // passing silently.
        throw std::logic_error("no bracket from the chat");
    }
};

// Builds a fresh EventLoop for each call and runs the task to completion, so a test can drive one
// coroutine (a poll, a message) at a time and check the fakes in between.
template <class T>
T run(core::Task<T> task) {
    core::EventLoop loop;
    return loop.run(std::move(task));
}

class ChatTest : public ::testing::Test {
  protected:
    // Settings come first, so the Chat built later sees the fake servers and the chat id. The
    // store lives in the test's temp dir and the cache is off.
    ChatTest() {
        configure(std::to_string(FakeTelegram::kChatId));
        store::db::open_default_store(dir_ / "trading.db");
        cache::configure(cache::CacheOptions{.enabled = false});
    }
    // Undoes the process-wide state the tests touch (default store, exchange registry, default
    // toolkit), so it does not carry over into the next test.
    ~ChatTest() override {
        store::db::reset_default_store();
        exchanges::reset_registry();
        market::binance_tools::install_default_toolkit(nullptr);
    }

    // Rebuilds the whole Settings each time. The group test calls it between polls of one Chat and
    // sees the new allow-list take effect, so settings are read per message. An empty allowed list
    // means no group sender may place orders.
    void configure(const std::string& chat_id, const std::string& allowed = "") {
        core::Settings s;
        s.agent_dir = dir_.path();
        s.telegram_api_url = telegram_.base_url();
        s.telegram_bot_token = FakeTelegram::kToken;
        s.telegram_chat_id = chat_id;
        s.telegram_allowed_user_ids = allowed;
        s.binance_api_url = binance_.base_url();
        s.anthropic_base_url = anthropic_.base_url();
        core::install_settings(s);
    }

    // Each call hands back a fresh set of options wired to this fixture's fakes. Tests then
    // overwrite single fields (portfolio, ask_model, binance_adapter) for their case.
    ChatOptions options() {
        ChatOptions o;
        o.ask_model = agent::chat_answerer([this]() -> std::shared_ptr<agent::host::OneShot> {
            agent::host::TransportOptions t;
            t.base_url = anthropic_.base_url();
            t.api_key = test::FakeAnthropic::kApiKey;
            // With retries off, each model request reaches the fake server once and takes exactly
            // one queued reply. This is what makes request_count and the order of pushed replies
            // line up.
            t.max_retries = 0;
            return std::make_shared<agent::host::MessagesApiOneShot>(t);
        });
        // These figures show up formatted in the expected prompt, e.g. pnl_pct -3.9 becomes
        // "PnL=-3.90%" and 120.0 stays "XLM=120.0".
        o.portfolio = [] {
            return Json{{"eur_disponible", 80.5}, {"xlm_quantite", 120.0},
                        {"xlm_valeur_eur", 15.6}, {"total_eur", 96.1}, {"pnl_pct", -3.9}};
        };
        o.market = [] { return Json{{"prix", 0.13}, {"variation_24h_pct", 2.5}, {"rsi_14", 41.2}}; };
        o.agent_mode = TradeMode::Paper;
        // Records every mode the chat asks for, so a test can check which mode an order used. It
        // always hands back the same recording adapter.
        o.binance_adapter = [this](TradeMode mode) {
            modes_.push_back(mode);
            return adapter_;
        };
        return o;
    }

    // The prompt of the fake Anthropic server's request `i`.
    std::string prompt(std::size_t i) const {
        // Walks the Messages API body: first message, its first content block, that block's text.
        // at(i) throws if fewer than i+1 requests arrived.
        return anthropic_.requests().at(i)["messages"][0]["content"][0]["text"].get<std::string>();
    }
    // The text of each sent message as the fake reads it after markup parsing, in send order.
    // sent()[i].text holds the escaped form as it was sent.
    std::vector<std::string> plains() const {
        std::vector<std::string> out;
        for (const auto& s : telegram_.sent()) out.push_back(s.plain);
        return out;
    }

    // Every fake is a fixture member, so each test gets its own servers, temp dir and adapter.
    test::TempDir dir_{"orvane-chat"};
    FakeTelegram telegram_;
    test::FakeAnthropic anthropic_;
    test::FakeBinance binance_;
    std::shared_ptr<RecordingAdapter> adapter_ = std::make_shared<RecordingAdapter>();
    std::vector<TradeMode> modes_;
};

// ---- what the chat reads, and what it leaves alone ------------------------------------

TEST_F(ChatTest, MessagesWaitingAtStartAreNeverAnsweredHoweverMany) {
    // All 150 carry a buy tag, so an answered backlog message would also show up as a buy on the
    // adapter.
    for (int i = 0; i < 150; ++i) telegram_.push_message(FakeTelegram::kChatId, "achete EXEC_BUY:30");
    // Asked from offset 0, Telegram hands them over 100 at a time.
    EXPECT_EQ(run(get_updates(0)).size(), 100u);

    Chat chat(options());
    run(chat.skip_backlog());
    // The second request uses offset -1, which under Telegram's getUpdates rules returns only the
    // newest update and confirms all earlier ones. That clears more than one 100-update page in
    // two calls, as pending_updates() == 0 confirms below.
    EXPECT_THAT(telegram_.offsets_asked(), ElementsAre(0, -1));
    // Two polls, to show the skipped messages do not come back on a later call either.
    run(chat.poll_once());
    run(chat.poll_once());
    EXPECT_EQ(telegram_.sent_count(), 0u);
    EXPECT_EQ(anthropic_.request_count(), 0u);
    EXPECT_EQ(adapter_->buys, 0);
    EXPECT_EQ(telegram_.pending_updates(), 0u);

    // What arrives afterwards is answered.
    anthropic_.push(AnthropicReply::text("XLM vaut 0.13 EUR."));
    const auto id = telegram_.push_message(FakeTelegram::kChatId, "Quel prix ?");
    run(chat.poll_once());
    // The offset moves to the last seen update id plus one, which confirms that update to
    // Telegram.
    EXPECT_EQ(chat.offset(), id + 1);
    EXPECT_THAT(plains(), ElementsAre("XLM vaut 0.13 EUR."));
}

TEST_F(ChatTest, OnlyTextMessagesOfTheConfiguredChatAreAnswered) {
    Chat chat(options());
    run(chat.skip_backlog());
    anthropic_.push(AnthropicReply::text("pong"));
    // Four updates that must be passed over: another chat (whose sell tag must not trade), an
    // edited message, and a photo without text. Only the final text message is answered, but the
    // offset moves past all of them.
    telegram_.push_message(999, "EXEC_SELL:100 vends tout");
    telegram_.push_update(Json{{"edited_message",
                                {{"message_id", 1},
                                 {"chat", {{"id", FakeTelegram::kChatId}, {"type", "private"}}},
                                 {"text", "modifie"}}}});
    telegram_.push_update(Json{{"message",
                                {{"message_id", 2},
                                 {"chat", {{"id", FakeTelegram::kChatId}, {"type", "private"}}},
                                 {"photo", Json::array()}}}});
    const auto last = telegram_.push_message(FakeTelegram::kChatId, "ping");
    run(chat.poll_once());
    EXPECT_EQ(chat.offset(), last + 1);
    EXPECT_THAT(plains(), ElementsAre("pong"));
    ASSERT_EQ(anthropic_.request_count(), 1u);
    // The operator text is placed after this label and followed by a newline; the full layout is
    // checked in the next test.
    EXPECT_THAT(prompt(0), HasSubstr("MESSAGE DE L'OPERATEUR: ping\n"));
    EXPECT_EQ(adapter_->sells, 0);
}

TEST_F(ChatTest, ThePromptHoldsTheContextTheHistoryAndTheRules) {
    // The notes mix objects with a bare string and a 120-character lesson. The expected prompt
    // lists only the last two lessons, with the long one cut to 100 characters.
    store::db::update_memory({"position", "learning_notes"}, [](Json& m) {
        m["position"] = Json{{"active", true}, {"avg_price", 0.125}, {"total_xlm", 400.0},
                             {"dca_level", 1}, {"tp_level", 0}};
        m["learning_notes"] = Json::array({Json{{"lesson", "un"}}, "pas une note",
                                           Json{{"lesson", std::string(120, 'L')}},
                                           Json{{"lesson", "trois"}}});
    });
    // A HOLD is recorded after the BUY, yet the expected "DERNIER TRADE" line shows the BUY, with
    // its timestamp cut to the minute.
    store::db::record_trade(Json{{"timestamp", "2026-01-02T10:11:12.345"}, {"action", "BUY"},
                                 {"price", 0.125}, {"amount_eur", 50}, {"confidence", 7}});
    store::db::record_trade(Json{{"timestamp", "2026-01-03T09:00:00"}, {"action", "HOLD"},
                                 {"price", 0.126}, {"amount_eur", 0}, {"confidence", 5}});
    // No score is stored, so the expected cycle line shows "Score: ?".
    store::db::save_state(Json{{"total_cycles_all_sessions", 42}, {"regime", "range"}});

    Chat chat(options());
    anthropic_.push(AnthropicReply::text("pong"));
    anthropic_.push(AnthropicReply::text("re"));
    EXPECT_EQ(run(chat.handle_message("ping")), "pong");
    // The lone 0xFF byte is not valid UTF-8. The expected prompt carries U+FFFD in its place, both
    // in the history and in the operator message.
    EXPECT_EQ(run(chat.handle_message("et \xff maintenant ?")), "re");

    // The history already ends with the current operator message, so the message is appended
    // before the prompt is built. It therefore shows twice: once in the history, once after its
    // label.
    const std::string expected =
        "Tu es l'assistant de trading XLM/EUR. Tu reponds sur Telegram a ton operateur.\n"
        "\n"
        "CONTEXTE ACTUEL:\n"
        "PORTFOLIO: EUR=80.5 | XLM=120.0 (15.6 EUR) | Total=96.1 EUR | PnL=-3.90%\n"
        "PRIX: 0.13 EUR | Var 24h: +2.50% | RSI: 41.2\n"
        "POSITION: avg=0.125 | XLM=400.0 | DCA=1/3 | TP=0/3\n"
        "DERNIER TRADE: BUY @ 0.125 EUR (2026-01-02T10:11)\n"
        "NOTES RECENTES:\n"
        "  - " + std::string(100, 'L') + "\n"
        "  - trois\n"
        "CYCLE: #42 | Score: ? | Regime: range\n"
        "\n"
        "HISTORIQUE CONVERSATION:\n"
        "Utilisateur: ping\n"
        "Toi: pong\n"
        "Utilisateur: et \uFFFD maintenant ?\n"
        "\n"
        "MESSAGE DE L'OPERATEUR: et \uFFFD maintenant ?\n"
        "\n"
        "REGLES:\n"
        "- Reponds en francais, de facon concise (max 500 caracteres sauf si on te demande des "
        "details)\n"
        "- Si on te demande d'acheter, reponds \"EXEC_BUY:montant\" (ex: EXEC_BUY:30) en PLUS de "
        "ta reponse\n"
        "- Si on te demande de vendre, reponds \"EXEC_SELL:pourcentage\" (ex: EXEC_SELL:50) en "
        "PLUS de ta reponse\n"
        "- Si on te demande des chiffres, utilise le contexte ci-dessus\n"
        "- Si on te pose une question sur le marche, analyse avec les donnees disponibles\n"
        "- Pas de markdown complexe, juste du texte simple (Telegram)\n"
        "- Sois direct et utile\n"
        "\n"
        "Ta reponse:";
    // Request 1 is the second message. The first request's prompt would have only "ping" in its
    // history.
    EXPECT_EQ(prompt(1), expected);

    // A failing read costs its line only.
    ChatOptions broken = options();
    // Only the portfolio read throws here; the context must still be built and start with the
    // unavailable line.
    broken.portfolio = []() -> Json { throw std::runtime_error("binance KO"); };
    EXPECT_THAT(Chat(broken).build_context(),
                StartsWith("PORTFOLIO: indisponible\nPOSITION: avg=0.125"));

    // The history keeps 20 entries; the prompt shows the last 10.
    for (int i = 0; i < 12; ++i) anthropic_.push(AnthropicReply::text("r" + std::to_string(i)));
    // Worked count: 4 earlier entries plus 24 new ones make 28. Keeping 20 drops the first 8
    // (ping, pong, the 0xFF message, re, q0, r0, q1, r1), which leaves q2 at the front.
    for (int i = 0; i < 12; ++i) run(chat.handle_message("q" + std::to_string(i)));
    EXPECT_EQ(chat.history().size(), 20u);
    EXPECT_EQ(chat.history().front().text, "q2");
    const std::string last = prompt(anthropic_.request_count() - 1);
    // For q11 the history ends r6, q7 … r10, q11. The last ten entries start at "Toi: r6", so q6
    // is already out of the prompt.
    EXPECT_THAT(last, HasSubstr("HISTORIQUE CONVERSATION:\nToi: r6\nUtilisateur: q7\n"));
    EXPECT_THAT(last, Not(HasSubstr("Utilisateur: q6\n")));
}

// ---- instructions ----------------------------------------------------------------------

TEST_F(ChatTest, AnInstructionIsStoredQuotedBackAndDeliveredWithTheNextCycleOnce) {
    Chat chat(options());
    run(chat.skip_backlog());
    // The "-/" prefix marks an instruction. The spaces after it are trimmed from the stored text,
    // and no model request is made.
    telegram_.push_message(FakeTelegram::kChatId, "-/   vends tout");
    run(chat.poll_once());
    EXPECT_THAT(plains(), ElementsAre("Instruction transmise a l'agent: \"vends tout\"\n"
                                      "Opus la verra au prochain cycle."));
    EXPECT_EQ(anthropic_.request_count(), 0u);
    const Json stored = store::db::load_user_instructions();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["text"], "vends tout");
    EXPECT_EQ(stored[0]["read"], false);

    // The session loop's cycle message takes it once.
    agent::Hooks hooks;
    // pending_instruction_texts() both returns the unread texts and marks them read. That is why
    // the second snapshot below no longer shows the instruction.
    hooks.fetch_instructions = [] { return pending_instruction_texts(); };
    const auto now = std::chrono::system_clock::now();
    const std::string first = agent::format_snapshot(Json::object(), hooks, now);
    EXPECT_THAT(first, HasSubstr("--- MESSAGE DE L'OPERATEUR ---\n  \"vends tout\""));
    EXPECT_THAT(agent::format_snapshot(Json::object(), hooks, now), Not(HasSubstr("vends tout")));
    EXPECT_EQ(store::db::load_user_instructions()[0]["read"], true);
    EXPECT_TRUE(get_pending_instructions().empty());
}

// Two writers interleave saves while one reader drains. The check is that each of the 60 texts is
// delivered exactly once, none lost and none twice.
TEST_F(ChatTest, NoInstructionIsLostWhileTheLoopMarksThemRead) {
    constexpr int kCount = 60;
    std::atomic<bool> done{false};
    std::vector<std::string> delivered;
    std::thread reader([&] {
        while (!done) {
            // Only this thread touches delivered, so the vector needs no lock.
            for (auto& t : pending_instruction_texts()) delivered.push_back(std::move(t));
        }
        // One last drain after the writers have joined picks up saves that landed after the loop's
        // final pass.
        for (auto& t : pending_instruction_texts()) delivered.push_back(std::move(t));
    });
    std::thread writer_a([] {
        for (int i = 0; i < kCount; i += 2) save_instruction("-/ ordre " + std::to_string(i));
    });
    std::thread writer_b([] {
        for (int i = 1; i < kCount; i += 2) save_instruction("-/ ordre " + std::to_string(i));
    });
    writer_a.join();
    writer_b.join();
    done = true;
    reader.join();
    std::multiset<std::string> seen(delivered.begin(), delivered.end());
    EXPECT_EQ(delivered.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i)
        EXPECT_EQ(seen.count("ordre " + std::to_string(i)), 1u) << i;
}

// ---- answers -----------------------------------------------------------------------------

TEST_F(ChatTest, LongAnswersArriveInPiecesAndMarkupIsEscapedAfterTheSplit) {
    Chat chat(options());
    run(chat.skip_backlog());
    std::string long_answer;
    // 9000 single-unit characters (each é takes one UTF-16 unit but two UTF-8 bytes) arrive as
    // pieces of 4000, 4000 and 1000 units. The & signs are escaped only after the split, so each
    // piece is cut on the raw text.
    for (int i = 0; i < 9000; ++i) long_answer += i % 2 ? "é" : "&";
    anthropic_.push(AnthropicReply::text(long_answer));
    anthropic_.push(AnthropicReply::text("Oui: a < b et c > d & e"));
    telegram_.push_message(FakeTelegram::kChatId, "detaille");
    telegram_.push_message(FakeTelegram::kChatId, "compare");
    run(chat.poll_once());
    // On failure, the fake's refusals are printed to show why a piece was rejected.
    ASSERT_EQ(telegram_.sent_count(), 4u) << ::testing::PrintToString(telegram_.refusals());
    const auto sent = telegram_.sent();
    EXPECT_EQ(FakeTelegram::utf16_length(sent[0].plain), 4000u);
    EXPECT_EQ(FakeTelegram::utf16_length(sent[1].plain), 4000u);
    EXPECT_EQ(FakeTelegram::utf16_length(sent[2].plain), 1000u);
    EXPECT_EQ(sent[0].plain + sent[1].plain + sent[2].plain, long_answer);
    // text is what went over the wire, escaped for markup; plain is what the fake parsed back from
    // it.
    EXPECT_EQ(sent[3].text, "Oui: a &lt; b et c &gt; d &amp; e");
    EXPECT_EQ(sent[3].plain, "Oui: a < b et c > d & e");
    EXPECT_TRUE(telegram_.refusals().empty());

    // Emoji count twice for Telegram: 3000 of them still arrive whole.
    std::string emoji;
    // Each emoji takes two UTF-16 units, so 3000 of them make 6000 units. They arrive as a
    // 4096-unit piece (2048 emoji) and a 1904-unit piece, and no piece splits an emoji.
    for (int i = 0; i < 3000; ++i) emoji += "📈";
    anthropic_.push(AnthropicReply::text(emoji));
    telegram_.push_message(FakeTelegram::kChatId, "graphique");
    run(chat.poll_once());
    EXPECT_TRUE(telegram_.refusals().empty()) << ::testing::PrintToString(telegram_.refusals());
    ASSERT_EQ(telegram_.sent_count(), 6u);
    EXPECT_EQ(FakeTelegram::utf16_length(telegram_.sent()[4].plain), 4096u);
    EXPECT_EQ(telegram_.sent()[4].plain + telegram_.sent()[5].plain, emoji);
}

TEST_F(ChatTest, AFailedSendIsLoggedAndTheChatGoesOn) {
    core::LogCapture logs;
    Chat chat(options());
    run(chat.skip_backlog());
    // The next three sendMessage calls are answered with HTTP 429 and retry-after 3, so "perdu" is
    // lost while "recu", sent in the same poll, gets through.
    telegram_.rate_limit_next("sendMessage", 3);
    anthropic_.push(AnthropicReply::text("perdu"));
    anthropic_.push(AnthropicReply::text("recu"));
    telegram_.push_message(FakeTelegram::kChatId, "un");
    telegram_.push_message(FakeTelegram::kChatId, "deux");
    run(chat.poll_once());
    EXPECT_THAT(plains(), ElementsAre("recu"));
    EXPECT_TRUE(logs.contains("Envoi Telegram echoue: HTTP 429: Too Many Requests: retry after 3"));
    // No log record may contain the token fragment, although the failure text is logged.
    for (const auto& r : logs.records()) EXPECT_THAT(r.message, Not(HasSubstr("AAF-fake_Token")));
}

// The stand-in `claude` of each case, and the chat's text for it.
TEST_F(ChatTest, TheModelsFailuresReachTheOperatorAsTheirTexts) {
    test::TempDir bin{"orvane-bin"};
    auto claude_with = [&](const std::string& body, std::chrono::milliseconds limit) {
        // Each case rewrites the script in place and makes it owner-executable. The script stands
        // in for the command-line model, with its own time limit.
        bin.write("claude", "#!/bin/sh\n" + body);
        fs::permissions(bin / "claude", fs::perms::owner_all);
        ChatOptions o = options();
        o.ask_model = agent::chat_answerer([&bin, limit, this]() -> std::shared_ptr<agent::host::OneShot> {
            return std::make_shared<agent::host::ClaudeCliOneShot>(bin / "claude", dir_.path(), limit);
        });
        return o;
    };
    struct Case {
        const char* name;
        std::string script;
        std::string expected;
    };
    // Worked cases: 300 e's on stderr with exit 1 come back cut to 200. A tag on stderr comes back
    // as text and is not traded (buys stays 0). Exit 3 with no output gives the no-answer text.
    // The sleeper is cut off at the 500 ms limit.
    const std::vector<Case> cases = {
        {"answer", "cat > /dev/null\necho '  Tout va bien.  '\n", "Tout va bien."},
        {"error text only", "cat > /dev/null\nprintf '%0300d' 0 | tr 0 e >&2\nexit 1\n",
         "Erreur Claude: " + std::string(200, 'e')},
        {"error text quoting a tag", "cat > /dev/null\necho 'EXEC_BUY:30' >&2\n",
         "Erreur Claude: EXEC_BUY:30"},
        {"nothing at all", "cat > /dev/null\nexit 3\n", "Pas de reponse."},
        {"too slow", "exec sleep 5\n", "Timeout — Claude n'a pas repondu en 60s."},
    };
    for (const auto& c : cases) {
        Chat chat(claude_with(c.script, 500ms));
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(run(chat.handle_message("ca va ?")), c.expected) << c.name;
        // The sleeper would run 5 s, so finishing under 4 s shows the child is stopped at its
        // limit rather than waited out. exec puts sleep in the shell's place, so that is the
        // process that gets stopped.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << c.name;
    }
    ChatOptions missing = options();
    missing.ask_model = agent::chat_answerer([&bin, this]() -> std::shared_ptr<agent::host::OneShot> {
        // The path names no file, so starting the child fails, and that failure text is what the
        // operator gets.
        return std::make_shared<agent::host::ClaudeCliOneShot>(bin / "absent", dir_.path());
    });
    EXPECT_THAT(run(Chat(missing).handle_message("x")), StartsWith("Erreur: claude: lancement impossible"));
    EXPECT_EQ(adapter_->buys, 0);
}

// ---- orders --------------------------------------------------------------------------------

TEST_F(ChatTest, OrderTagsAreReadStrictly) {
    struct Case {
        std::string answer;
        std::optional<std::string> buy, sell;
        std::string text;
    };
    // Worked cases: the value runs to the next space but drops a trailing period ("12.5." gives
    // "12.5"). Only the first tag of a kind counts, but every tag is removed. Values are kept raw
    // ("abc", "30EUR") and checked later. A space after the colon leaves an empty value and the
    // number in the text. What remains is trimmed.
    const std::vector<Case> cases = {
        {"Ok. EXEC_BUY:30", "30", std::nullopt, "Ok."},
        {"EXEC_SELL:50 puis EXEC_BUY:12.5.", "12.5", "50", "puis ."},
        {"EXEC_BUY:30 EXEC_BUY:40", "30", std::nullopt, ""},
        {"EXEC_BUY:abc", "abc", std::nullopt, ""},
        {"EXEC_BUY:30EUR", "30EUR", std::nullopt, ""},
        {"Rien a faire.", std::nullopt, std::nullopt, "Rien a faire."},
        {"EXEC_BUY: 30", "", std::nullopt, "30"},
    };
    for (const auto& c : cases) {
        const auto tags = parse_order_tags(c.answer);
        EXPECT_EQ(tags.buy, c.buy) << c.answer;
        EXPECT_EQ(tags.sell, c.sell) << c.answer;
        EXPECT_EQ(tags.text, c.text) << c.answer;
    }
}

TEST_F(ChatTest, OrdersTradeInTheMoreCautiousMode) {
    struct Case {
        TradeMode agent;
        const char* network;
        std::optional<TradeMode> expected;
    };
    // The network value is trimmed and case-folded. Empty keeps the agent's mode, and the more
    // cautious of the two wins: Testnet agent with "live" gives Testnet, Live agent with "paper"
    // gives Paper. An unknown value such as "demo" leaves a Paper agent on Paper but gives a Live
    // agent no mode at all.
    const Case cases[] = {
        {TradeMode::Live, "", TradeMode::Live},
        {TradeMode::Live, " Paper ", TradeMode::Paper},
        {TradeMode::Paper, "live", TradeMode::Paper},
        {TradeMode::Paper, "demo", TradeMode::Paper},
        {TradeMode::Testnet, "live", TradeMode::Testnet},
        {TradeMode::Live, "testnet", TradeMode::Testnet},
        {TradeMode::Testnet, "paper", TradeMode::Paper},
        {TradeMode::Live, "demo", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chat_trade_mode(c.agent, c.network), c.expected) << c.network;
}

TEST_F(ChatTest, APaperAgentTradesOnItsLedgerWhateverTheNetworkSays) {
    // The market through FakeBinance; the account is the paper ledger.
    binance_.set_price("XLMEUR", 0.13);
    // FakeBinance serves price and candles at 0.13 for 1h, 4h and 1d, so market reads succeed
    // while orders must not reach it (order_posts() == 0).
    for (const char* tf : {"1h", "4h"})
        binance_.set_klines_from_closes("XLMEUR", tf, std::vector<double>(60, 0.13));
    binance_.set_klines_from_closes("XLMEUR", "1d", std::vector<double>(7, 0.13));
    market::clear_registry_for_tests();
    market::BinanceRestOptions rest;
    rest.base_url = binance_.base_url();
    rest.api_key = test::FakeBinance::kApiKey;
    rest.api_secret = test::FakeBinance::kSecret;
    rest.read_timeout = 2s;
    rest.order_timeout = 1s;
    // The toolkit and registry are reinstalled so that, with binance_adapter cleared below, the
    // chat builds its adapter from the registry against the fake exchange.
    market::binance_tools::install_default_toolkit(std::make_shared<market::binance_tools::BinanceToolkit>(
        std::make_shared<market::BinanceRest>(rest), market::binance_tools::ToolkitOptions{}));
    exchanges::reset_registry();
    fs::create_directories(dir_ / "cloud");
    // The network asks for live, but the agent mode from options() is Paper. The expected outcome
    // is paper trades written to the ledger file in the agent dir.
    dir_.write("cloud/network_config.json", R"({"enabled": true, "trade_mode": "live"})");

    ChatOptions o = options();
    o.binance_adapter = nullptr;  // the registry's
    o.network_trade_mode = [] {
        return cloud::load_network_config().value("trade_mode", std::string());
    };
    Chat chat(o);
    anthropic_.push(AnthropicReply::text("J'achete puis j'allege. EXEC_BUY:30 EXEC_SELL:50"));
    const std::string answer = run(chat.handle_message("achete 30 et vends la moitie"));
    // Splits on '\n' and keeps empty pieces, so the blank separator line between the text and the
    // order results counts.
    const auto lines = [&] {
        std::vector<std::string> out;
        std::size_t start = 0;
        while (start <= answer.size()) {
            const auto nl = answer.find('\n', start);
            out.push_back(answer.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
        return out;
    }();
    // The answer's text loses its tags and is followed by a blank line and one result line per
    // order, buy before sell.
    ASSERT_EQ(lines.size(), 4u) << answer;
    EXPECT_EQ(lines[0], "J'achete puis j'allege.");
    EXPECT_EQ(lines[1], "");
    EXPECT_THAT(lines[2], StartsWith("BUY execute (paper): 30.0 EUR -> {\"status\": \"success\""));
    EXPECT_THAT(lines[3], StartsWith("SELL execute (paper): 50.0% -> {\"status\": \"success\""));
    EXPECT_EQ(binance_.order_posts(), 0u);
    const Json ledger = Json::parse(dir_.read("paper_ledger.json"));
    ASSERT_EQ(ledger["trades"].size(), 2u);
    EXPECT_EQ(ledger["trades"][0]["side"], "BUY");
    EXPECT_EQ(ledger["trades"][1]["side"], "SELL");
    // The history stores the answer as sent, with the order results included.
    EXPECT_EQ(chat.history().back().text, answer);
}

TEST_F(ChatTest, TagsThatAreNoSoundOrderPlaceNothingAndSayWhy) {
    struct Case {
        std::string answer;
        std::string line;
    };
    // Worked checks: "-5" fails as not a number before the positive test, while "0" fails that
    // test. 100.01 exceeds the adapter's free 100 and is reported with two decimals. Sells must
    // lie between 1 and 100, so 150 and 0.5 fail.
    const std::vector<Case> cases = {
        {"EXEC_BUY:abc", "BUY echoue: montant invalide 'abc' (un nombre est attendu, ex: EXEC_BUY:30)"},
        {"EXEC_BUY:0", "BUY echoue: montant invalide '0' (doit etre superieur a 0)"},
        {"EXEC_BUY:-5", "BUY echoue: montant invalide '-5' (un nombre est attendu, ex: EXEC_BUY:30)"},
        {"EXEC_BUY:100.01",
         "BUY echoue: montant 100.01 EUR superieur au solde libre (100.00 EUR)"},
        {"EXEC_SELL:150", "SELL echoue: pourcentage invalide '150' (de 1 a 100 attendu, ex: EXEC_SELL:50)"},
        {"EXEC_SELL:0.5", "SELL echoue: pourcentage invalide '0.5' (de 1 a 100 attendu, ex: EXEC_SELL:50)"},
    };
    for (const auto& c : cases) {
        Chat chat(options());
        anthropic_.push(AnthropicReply::text("Voila. " + c.answer));
        // A fresh Chat per case keeps the history of one case out of the next.
        EXPECT_EQ(run(chat.handle_message("ordre")), "Voila.\n\n" + c.line) << c.answer;
    }
    // All rejections happen before any adapter call.
    EXPECT_EQ(adapter_->buys, 0);
    EXPECT_EQ(adapter_->sells, 0);

    // The limits themselves are orders.
    Chat chat(options());
    // 100 EUR equals the free balance and 100% is the top of the range, so both limits count as
    // valid orders.
    anthropic_.push(AnthropicReply::text("EXEC_BUY:100 EXEC_SELL:100"));
    EXPECT_THAT(run(chat.handle_message("tout")),
                HasSubstr("BUY execute (paper): 100.0 EUR -> {\"status\": \"success\""));
    EXPECT_EQ(adapter_->buys, 1);
    EXPECT_EQ(adapter_->sells, 1);
    EXPECT_THAT(modes_, ::testing::Each(TradeMode::Paper));

    // An order the account refuses is a failure, not an execution.
    adapter_->refuse = true;
    anthropic_.push(AnthropicReply::text("EXEC_BUY:10"));
    // The answer has no text besides the tag, so the result starts with the blank separator.
    EXPECT_EQ(run(Chat(options()).handle_message("achete")), "\n\nBUY echoue: Solde insuffisant");

    // Without an account nothing is tried.
    ChatOptions refusing = options();
    // Throwing here stands for a missing account. The sell is reported as failed without any call
    // being tried.
    refusing.binance_adapter = [](TradeMode) -> std::shared_ptr<exchanges::ExchangeAdapter> {
        throw exchanges::AdapterError("Exchange 'binance' non disponible");
    };
    anthropic_.push(AnthropicReply::text("EXEC_SELL:10"));
    EXPECT_EQ(run(Chat(refusing).handle_message("vends")), "\n\nSELL echoue: adapter indisponible");
}

TEST_F(ChatTest, InAGroupOnlyListedSendersPlaceOrders) {
    const std::int64_t group = -1001234;
    // The chat id is negative, which makes it a group here. Spaces around the listed ids are
    // ignored, so 888 is allowed.
    configure(std::to_string(group), " 777 ,888");
    Chat chat(options());
    run(chat.skip_backlog());
    anthropic_.push(AnthropicReply::text("Achat lance. EXEC_BUY:20"));
    anthropic_.push(AnthropicReply::text("Achat lance. EXEC_BUY:20"));
    // Same answer, two senders: 555 is not listed, so its buy is refused, while 888's is executed,
    // and both still get the answer text.
    telegram_.push_message(group, "achete 20", 555);
    telegram_.push_message(group, "achete 20", 888);
    run(chat.poll_once());
    EXPECT_THAT(plains(),
                ElementsAre("Achat lance.\n\nBUY echoue: expediteur 555 non autorise a passer des "
                            "ordres depuis un groupe (TELEGRAM_ALLOWED_USER_IDS)",
                            StartsWith("Achat lance.\n\nBUY execute (paper): 20.0 EUR -> ")));
    EXPECT_EQ(adapter_->buys, 1);

    // Nobody is listed by default.
    configure(std::to_string(group));
    anthropic_.push(AnthropicReply::text("EXEC_SELL:50"));
    telegram_.push_message(group, "vends", 888);
    run(chat.poll_once());
    EXPECT_THAT(plains().back(), HasSubstr("SELL echoue: expediteur 888 non autorise"));
    EXPECT_EQ(adapter_->sells, 0);

    // An instruction reaches the trading model, which places orders: only
    // from a listed sender. A private chat is unaffected.
    configure(std::to_string(group), "777");
    // An instruction from an unlisted group sender is refused, while 777's is stored.
    telegram_.push_message(group, "-/ achete pour 500 EUR", 555);
    telegram_.push_message(group, "-/ reste prudent", 777);
    run(chat.poll_once());
    const auto answers = plains();
    EXPECT_EQ(answers.at(answers.size() - 2),
              "Instruction refusee: expediteur 555 non autorise a passer des ordres depuis un "
              "groupe (TELEGRAM_ALLOWED_USER_IDS)");
    EXPECT_THAT(answers.back(), StartsWith("Instruction transmise a l'agent: \"reste prudent\""));
    configure(std::to_string(FakeTelegram::kChatId));
    // Back in a private chat, an unlisted sender id ("999") may still pass instructions.
    EXPECT_THAT(run(chat.handle_message("-/ vends tout", "999")),
                StartsWith("Instruction transmise a l'agent: \"vends tout\""));
    // Only the accepted instructions are pending, in arrival order, and the refused one is not
    // among them.
    EXPECT_THAT(pending_instruction_texts(), ElementsAre("reste prudent", "vends tout"));
}

// ---- the loop and the service -------------------------------------------------------------

TEST_F(ChatTest, TheLoopGreetsThenPollsEveryTwoSecondsAndFiveAfterAFailure) {
    core::LogCapture logs;
    core::ManualClock clock;
    ChatOptions o = options();
    // The Chat's pauses run on the manual clock, so the test decides when each pause ends.
    o.clock = &clock;
    Chat chat(o);
    telegram_.push_message(FakeTelegram::kChatId, "vieux message");
    core::StopEvent stop;
    std::thread loop_thread([&] {
        core::EventLoop loop;
        std::vector<core::Task<void>> tasks;
        tasks.push_back(chat.run());
        tasks.push_back(stop.wait());
        // The loop runs until either the chat ends or stop is set, whichever comes first.
        loop.run(core::first_of(std::move(tasks)));
    });
    // Waits until the loop has made the given number of getUpdates calls and is parked in exactly
    // one clock sleep. Only then does advancing the clock act on a known pause.
    auto settled = [&](std::size_t calls) {
        return eventually([&] {
            return telegram_.get_updates_calls() == calls && clock.sleepers() == 1;
        });
    };
    // Greeting, backlog skip, first poll, then the pause.
    ASSERT_TRUE(settled(2));
    EXPECT_THAT(plains(), ElementsAre(kGreeting));
    // One millisecond short of the pause. The real 100 ms sleep gives the loop time to poll if it
    // woke early, and the call count must not move.
    clock.advance(1999ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(telegram_.get_updates_calls(), 2u);
    clock.advance(1ms);
    ASSERT_TRUE(settled(3));

    // An instruction the store cannot take fails the iteration: 5 s pause.
    store::db::open_default_store(dir_ / "missing" / "trading.db");
    telegram_.push_message(FakeTelegram::kChatId, "-/ stop");
    clock.advance(2s);
    ASSERT_TRUE(settled(4));
    EXPECT_TRUE(eventually([&] { return logs.contains("Telegram listener erreur"); }));
    // Same check as before, now for the 5 s pause: 4999 ms keeps it asleep and 1 ms more wakes it.
    clock.advance(4999ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(telegram_.get_updates_calls(), 4u);
    clock.advance(1ms);
    ASSERT_TRUE(settled(5));

    stop.set();
    loop_thread.join();
    // Only the greeting was sent. The old message and the failed instruction got no reply.
    EXPECT_EQ(telegram_.sent_count(), 1u);
}

TEST_F(ChatTest, TheServiceStartsOnlyWhenConfiguredAndStopsWithTheDaemon) {
    core::EventLoop loop;
    core::StopEvent stop;
    configure("");
    // An empty chat id means the listener is not started.
    EXPECT_FALSE(start_listener(loop.executor(), stop, options()));

    configure(std::to_string(FakeTelegram::kChatId));
    auto service = [&]() -> core::Task<void> {
        EXPECT_TRUE(start_listener(co_await boost::asio::this_coro::executor, stop, options()));
        // Waits in real 10 ms steps until the listener has sent its greeting, which shows it is
        // running.
        while (telegram_.sent_count() == 0) {
            auto pause = core::real_clock().sleep_for(10ms);
            co_await std::move(pause);
        }
        // The listener hangs in a send; the daemon's stop still ends it.
        telegram_.hang("getUpdates");
        auto pause = core::real_clock().sleep_for(100ms);
        co_await std::move(pause);
        stop.set();
        auto end = stop_listener();
        co_await std::move(end);
    };
    const auto started = std::chrono::steady_clock::now();
    loop.run(service());
    // Finishing under 5 s shows that the stop does not wait for the held request to end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_THAT(plains(), ElementsAre(kGreeting));
}

}  // namespace
}  // namespace orvane::telegram::telegram_listener
