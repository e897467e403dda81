// The agent's reports to its operator through one Telegram chat: executed
// trades, alerts, per-cycle summaries and the daily, weekly and monthly
// reports, as fixed templates in Telegram's HTML markup; a "smart" alert and
// trade notice worded by a cheap model through the router hook; the tools
// telegram_trade and telegram_alert; the command line orvane-telegram.
//
// Safety kept here:
// - The bot token travels only in the request path. No URL is ever logged
//   and no error text holds one.
// - Every value put into a template is valid UTF-8 and HTML-escaped (the
//   template's own tags kept): a reason such as "RSI < 30" must not make
//   Telegram refuse the whole alert. A model-worded text is sent as it
//   stands and, when Telegram refuses its markup, once more escaped.
// - Nothing raises to the caller: a failed send is an "error" record, a
//   missing configuration a "skipped" one. No retry: a failed alert is lost.
//
// Threading. send_message and the notify_* functions block for up to 10 s;
// call them from worker threads (the cycle does) or through the
// coroutines, which send on the worker pool or through the cancellable
// client. No shared state besides the settings and the two hooks.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/run_cycle.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/tool.hpp"
#include "net/http_client.hpp"

namespace orvane::telegram::telegram_alerts {

using Json = core::Json;

inline constexpr const char* kNotConfiguredReason =
    "Telegram not configured. Add TELEGRAM_BOT_TOKEN and TELEGRAM_CHAT_ID to .env";
inline constexpr std::chrono::seconds kRequestTimeout{10};
// Smart paths: a message longer than this goes through the router.
inline constexpr std::size_t kSmartAlertThreshold = 100;
inline constexpr std::size_t kSmartTradeThreshold = 30;

// Both TELEGRAM_BOT_TOKEN and TELEGRAM_CHAT_ID set (false before the
// settings exist).
bool is_configured();

// The cheap-model call (task type, user message, max tokens, temperature)
// -> reply text; blocking, run on a worker. Empty until the router exists:
// the smart paths then take their templates.
using RouterCall = std::function<std::string(const std::string& task_type,
                                             const std::string& message, int max_tokens,
                                             double temperature)>;
void set_router_call(RouterCall call);

// Time source of the templates' clock lines (null: the real clock).
void set_clock(core::Clock* clock);

// ------------------------------------------------------------- sending

// One sendMessage to the configured chat: {"status": "skipped", "reason":
// ...} without any request when not configured; {"status": "sent",
// "message_id": id or null}; {"status": "error", "error": text} for any
// failure (network, time-out, HTTP status with Telegram's description,
// unreadable answer). The text is sent whole. Blocking, at most about 10 s.
Json send_message(const std::string& text, const std::string& parse_mode = "HTML");
// The same through the cancellable client (the operator chat): a cancelled
// await drops the transfer within about a second.
core::Task<Json> send_message_async(std::string text, std::string parse_mode = "HTML");

// Pieces the operator chat shares.
// The request for a Bot API method ("sendMessage", "getUpdates") with the
// token in the path; nullopt when the token cannot be put in a path.
std::optional<net::HttpRequest> api_request(std::string_view method);
// The send result record of an answer.
Json send_result(const net::HttpResponse& response);
// Telegram refused the text's markup (400 "can't parse entities").
bool markup_refused(const Json& send_result);

// ------------------------------------------------------------- templates

// Valid UTF-8 with &, < and > written as entities.
std::string escape_html(std::string_view text);
// WHALE "🐋", RISK "⚠️", PATTERN "📊", TP "🎯", DCA "📈", TRAILING "🛑",
// VOLUME "📉", ML "🤖"; anything else "🔔".
std::string alert_emoji(std::string_view alert_type);
// 17 × U+2501.
const std::string& rule_line();

// The texts, as sent (now: the templates' clock). Values are written as
// Python's str() writes them (a number keeps its form, a text stays bare).
std::string format_trade(const std::string& action, const Json& price, const Json& amount_eur,
                         const Json& confidence, const std::string& reason,
                         std::chrono::system_clock::time_point now);
// `raw_message`: the message is inserted as it stands (a model-worded body);
// otherwise escaped.
std::string format_alert(const std::string& alert_type, const std::string& message,
                         std::chrono::system_clock::time_point now, bool raw_message = false);
std::string format_cycle(const Json& cycle, const std::string& action, const Json& price,
                         const Json& score, const Json& rsi, const Json& pnl_pct,
                         const Json& confidence, const std::string& reasoning = "");
std::string format_daily_report(double portfolio, double pnl_pct, const Json& trades_today,
                                const Json& score, std::chrono::system_clock::time_point now);
std::string format_weekly_report(double portfolio, double pnl_week, const Json& trades_week,
                                 const std::string& best_trade, const std::string& worst_trade,
                                 const Json& projection_accuracy, double win_rate,
                                 std::chrono::system_clock::time_point now);
std::string format_monthly_report(double portfolio, double pnl_month, const Json& trades_month,
                                  bool objective_reached, double total_cost_usd,
                                  const Json& projection_accuracy,
                                  std::chrono::system_clock::time_point now);

// ------------------------------------------------------------- notifications
// Each sends its template and gives the send result record. Blocking.

Json notify_trade(const std::string& action, const Json& price, const Json& amount_eur,
                  const Json& confidence, const std::string& reason = "");
Json notify_alert(const std::string& alert_type, const std::string& message);
Json notify_cycle(const Json& cycle, const std::string& action, const Json& price,
                  const Json& score, const Json& rsi, const Json& pnl_pct, const Json& confidence,
                  const std::string& reasoning = "");
Json notify_daily_report(double portfolio, double pnl_pct, const Json& trades_today,
                         const Json& score);
Json notify_weekly_report(double portfolio, double pnl_week, const Json& trades_week,
                          const std::string& best_trade, const std::string& worst_trade,
                          const Json& projection_accuracy, double win_rate);
Json notify_monthly_report(double portfolio, double pnl_month, const Json& trades_month,
                           bool objective_reached, double total_cost_usd,
                           const Json& projection_accuracy);

// The alert with its body worded by the router ("telegram_format",
// temperature 0.3); the raw context (a map or a text) is the body when the
// router fails or answers nothing. The router and the send run on the
// worker pool.
core::Task<Json> notify_alert_smart(std::string alert_type, Json raw_context,
                                    int max_tokens = 180);

// ------------------------------------------------------------- plug-ins

// telegram_trade and telegram_alert, in registration order.
std::vector<core::SdkTool> tools();

// The cycle's Telegram notifications.
analysis::run_cycle::TelegramSink cycle_sink();

// orvane-telegram: test | trade [action] [price] [amount] | alert [message]
// | status. Results printed as JSON indented by 2. Gives the exit status: 1
// with the usage line when no command is given, 0 otherwise.
int cli(const std::vector<std::string>& args, std::ostream& out);

}  // namespace orvane::telegram::telegram_alerts
