// The operator chat: the operator talks to the agent from the Telegram chat
// that receives the alerts. Messages starting with "-/" are instructions for
// the trading model, stored and delivered with the next cycle message; any
// other message is a question answered at once by a one-shot model call that
// sees the portfolio, market, position and the recent conversation. The
// answer may carry order tags (EXEC_BUY:<amount>, EXEC_SELL:<percent>) that
// the chat executes on the Binance adapter.
//
// Safety kept here:
// - Only the configured chat is obeyed; in a group chat (a negative chat id)
//   only the senders listed in TELEGRAM_ALLOWED_USER_IDS may place orders or
//   leave instructions for the trading model (which places orders too).
// - Operator texts are untrusted input to the model and are made valid
//   UTF-8 before they enter the prompt or the instruction store.
// - Messages waiting when the chat starts are never answered nor executed,
//   however many there are.
// - Order tags are checked before anything is placed: a buy must be a
//   finite amount above 0 within the free quote balance, a sell 1 to 100 %.
//   Orders run in the more cautious of the agent's mode and the network
//   configuration's (paper when either says paper): never live behind a
//   paper agent.
// - The instruction sequence is shared with the session loop and changed
//   only through the store's update_instructions, so no instruction is lost
//   between a store and a "mark read".
//
// Threading. The chat is a coroutine on the event loop: its HTTP calls use
// the cancellable client, its blocking reads, store work and orders run on
// the worker pool, its pauses sleep on the injectable clock. It watches the
// daemon's stop event and never holds the exit.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "exchanges/base.hpp"

namespace orvane::telegram::telegram_listener {

using Json = core::Json;

// Entries of the history shown to the model; twice as many are kept.
inline constexpr std::size_t kMaxHistory = 10;
// Answers are sent in pieces of this many characters (code points).
inline constexpr std::size_t kPieceLength = 4000;
// Telegram's limit on a message, in UTF-16 units once its entities are read.
inline constexpr std::size_t kTelegramMaxUnits = 4096;
inline constexpr const char* kGreeting = "Agent XLM/EUR en ligne. Tu peux me parler.";

// Both TELEGRAM_BOT_TOKEN and TELEGRAM_CHAT_ID set.
bool is_configured();

// ------------------------------------------------------------- the model

// What the one-shot answerer gave: an answer (its standard output), only
// error text, nothing at all, no answer within its time limit, or another
// failure (text for the operator).
struct ModelReply {
    enum class Kind { Answer, ErrorOutput, NoOutput, TimedOut, Failed };
    Kind kind = Kind::Failed;
    std::string text;
};
// The agent hands its one-shot answerer over as this.
using AskModel = std::function<core::Task<ModelReply>(std::string prompt)>;

// The chat's text for a reply: the answer itself, "Erreur Claude: {error
// text cut to 200}", "Pas de reponse.", "Timeout — Claude n'a pas repondu en
// 60s." or "Erreur: {failure cut to 200}".
std::string reply_text(const ModelReply& reply);

// ------------------------------------------------------------- pieces

// The text cut into pieces of at most `piece` code points, none over
// Telegram's 4096 UTF-16 units.
std::vector<std::string> split_message(std::string_view text, std::size_t piece = kPieceLength);

// Sends the text to the configured chat in pieces of 4000 characters, each
// escaped for Telegram's HTML mode after the split. A failed piece is logged
// and lost.
core::Task<void> send_message(std::string text);

// getUpdates from `offset` with a 2 s long poll (10 s limit): the update
// sequence, empty on any failure.
core::Task<Json> get_updates(long long offset);

// ------------------------------------------------------------- instructions

// Stores the message without its leading run of '-' and '/' and the spaces
// around it, unread; gives the stored text. Blocking; throws when the store
// cannot be changed.
std::string save_instruction(const std::string& message);
// The unread instruction entries ({text, time, read}), now marked read; no
// write when there are none. Never throws (a failure gives none). Blocking.
Json get_pending_instructions();
// Their texts, for the session loop's cycle message.
std::vector<std::string> pending_instruction_texts();

// ------------------------------------------------------------- the chat

// Order tags found in an answer.
struct OrderTags {
    std::optional<std::string> buy;   // the first EXEC_BUY's argument as written
    std::optional<std::string> sell;  // the first EXEC_SELL's argument as written
    std::string text;                 // the answer without any tag, trimmed
};
OrderTags parse_order_tags(std::string_view answer);

// The trading mode of the chat's orders: the more cautious of the agent's
// and the network configuration's (`trade_mode`, empty when absent); paper
// over testnet over live. nullopt when the network's text is no mode and the
// agent's is not paper.
std::optional<exchanges::TradeMode> chat_trade_mode(exchanges::TradeMode agent_mode,
                                                    std::string_view network_mode);

struct ChatOptions {
    core::Clock* clock = nullptr;  // null: the real clock
    AskModel ask_model;            // empty: every question gets "Erreur: ..."
    // The session snapshot's reads in the agent's mode (blocking; may throw).
    std::function<Json()> portfolio;
    std::function<Json()> market;
    // The position entry (blocking); empty: the memory document's.
    std::function<Json()> position;
    exchanges::TradeMode agent_mode = exchanges::TradeMode::Live;
    // The network configuration's trade_mode text, "" when absent (blocking).
    std::function<std::string()> network_trade_mode;
    // The Binance adapter for a mode (blocking; may throw). Empty: the
    // adapter registry's.
    std::function<std::shared_ptr<exchanges::ExchangeAdapter>(exchanges::TradeMode)>
        binance_adapter;
    core::Clock::Duration poll_pause = std::chrono::seconds(2);
    core::Clock::Duration failure_pause = std::chrono::seconds(5);
};

struct HistoryEntry {
    std::string role;  // "user" or "assistant"
    std::string text;
    std::string time;  // local ISO 8601
};

// One chat: its update offset and conversation history.
class Chat {
  public:
    explicit Chat(ChatOptions options);

    // The answer to one message from the configured chat; `sender_id` is the
    // Telegram user id of its author (checked for orders in a group chat).
    core::Task<std::string> handle_message(std::string text, std::string sender_id = {});

    // The context lines the model sees. Blocking.
    std::string build_context() const;
    // The prompt for `message` with the current history.
    std::string build_prompt(const std::string& context, const std::string& message) const;

    // Moves the offset past every waiting update without answering any: asks
    // for the last one only (Telegram then forgets the earlier ones), again
    // every 5 s until Telegram answers.
    core::Task<void> skip_backlog();
    // One fetch from the offset; each update from the configured chat with
    // a text is answered. Failures inside are thrown.
    core::Task<void> poll_once();
    // The greeting, the backlog skip, then polling for ever: a 2 s pause
    // after each batch, 5 s after a failure. Ends only by cancellation.
    core::Task<void> run();

    long long offset() const { return offset_; }
    const std::deque<HistoryEntry>& history() const { return history_; }

  private:
    core::Clock& clock() const;
    void remember(std::string role, std::string text);

    // Shared with the workers running the chat's blocking steps.
    std::shared_ptr<const ChatOptions> options_;
    long long offset_ = 0;
    std::deque<HistoryEntry> history_;
};

// ------------------------------------------------------------- the service

// Starts the chat on `executor` until `stop` is set (or stop_listener): the
// greeting, the backlog skip, the polling. False, with nothing started, when
// Telegram is not configured. One chat per process: a second start while
// one runs changes nothing and gives true.
bool start_listener(core::Executor executor, core::StopEvent& stop, ChatOptions options);
// Ends the chat started here (at once; a send under way is dropped).
core::Task<void> stop_listener();

}  // namespace orvane::telegram::telegram_listener
