/*
 * Builds the agent's Telegram messages and sends them to one configured chat through the Bot API's
 * sendMessage, turning every outcome into a status record instead of an exception. The format_*
 * functions assemble HTML texts from escaped values. The notify_* functions check the
 * configuration, stamp the time from the injectable clock and hand the text to send_message, which
 * builds the request with api_request and reads the answer with send_result. The router and clock
 * hooks are the only mutable state here. The smart paths ask the router for a wording and fall
 * back to the templates, while the tool handlers and cycle_sink adapt these functions to tool
 * arguments and the cycle's typed callbacks.
 */
#include "telegram/telegram_alerts.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "core/logging.hpp"
#include "core/numbers.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "core/time.hpp"
#include "core/url.hpp"

namespace orvane::telegram::telegram_alerts {

namespace {

auto log() { return core::get_logger("xlm.telegram"); }

// Guards g_router only; the clock pointer is atomic and needs no lock.
std::mutex g_hooks_mutex;
// Held as a shared_ptr to const so router() can copy it under the lock and the caller can invoke
// it after the lock is released; a slow model call then never blocks set_router_call, and a
// replaced router stays alive for the call already using it.
std::shared_ptr<const RouterCall> g_router;
// A borrowed pointer, never owned or deleted here: whoever calls set_clock must keep that clock
// alive while templates are being stamped.
std::atomic<core::Clock*> g_clock{nullptr};

// Returns a copy taken under the lock; null when no router was set or an empty one was.
std::shared_ptr<const RouterCall> router() {
    std::lock_guard lock(g_hooks_mutex);
    return g_router;
}

// With no clock set, the templates read the real clock.
std::chrono::system_clock::time_point now() {
    core::Clock* c = g_clock.load();
    return c ? c->now() : core::real_clock().now();
}

// Strips the six ASCII whitespace characters from both ends; an empty or all-blank input gives an
// empty string. For " hi\n", b is 1, the last kept index is 2, so the length is 2 - 1 + 1 = 2 and
// the result is "hi".
std::string trimmed(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto b = s.find_first_not_of(kSpace);
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

// A value as Python's str() writes it, escaped for the HTML templates.
std::string value_text(const Json& v) { return escape_html(core::py_str(v)); }

// Escapes a caller-supplied string for the templates, as value_text does for JSON values.
std::string text(const std::string& s) { return escape_html(s); }

// A token is letters, digits, ':', '_' and '-': anything else could change
// the request path it is put in.
bool usable_token(std::string_view token) {
    // An empty token is refused so the path can never become "bot/sendMessage".
    if (token.empty()) return false;
    // The unsigned char parameter keeps std::isalnum defined for bytes above 0x7F, which a plain
    // char would pass as negative values.
    return std::all_of(token.begin(), token.end(), [](unsigned char c) {
        return std::isalnum(c) || c == ':' || c == '_' || c == '-';
    });
}

// Reads Telegram's "description" text from an answer; gives nullopt for anything not an object or
// whose description is missing or not a string.
std::optional<std::string> description_of(const Json& answer) {
    if (!answer.is_object()) return std::nullopt;
    const auto it = answer.find("description");
    if (it == answer.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The failure record shape shared by every send path and read by log_failure and markup_refused.
Json error_record(const std::string& what) {
    Json r = Json::object();
    r["status"] = "error";
    r["error"] = what;
    return r;
}

// Carries the configuration hint; the tools use not_configured_record instead, which has no reason
// field.
Json skipped_record() {
    Json r = Json::object();
    r["status"] = "skipped";
    r["reason"] = kNotConfiguredReason;
    return r;
}

Json not_configured_record() {
    Json r = Json::object();
    r["status"] = "not_configured";
    return r;
}

// Builds the form-encoded sendMessage POST. It gives nullopt only when api_request refuses the
// token. The text is first forced to valid UTF-8, so the body never carries broken byte sequences.
std::optional<net::HttpRequest> send_request(const std::string& text,
                                             const std::string& parse_mode) {
    auto request = api_request("sendMessage");
    if (!request) return std::nullopt;
    request->method = "POST";
    request->headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    std::vector<std::pair<std::string, std::string>> form = {
        {"chat_id", core::settings().telegram_chat_id},
        {"text", core::utf8_valid_or_replace(text)}};
    // An empty parse_mode leaves the field out, so Telegram reads the text as plain, without
    // markup.
    if (!parse_mode.empty()) form.emplace_back("parse_mode", parse_mode);
    request->body = core::encode_query(form);
    return request;
}

// Only "error" records are logged; "sent" and "skipped" pass silently.
void log_failure(const Json& r) {
    if (r.value("status", "") == "error")
        log()->warn("Envoi Telegram echoue: {}", r.value("error", ""));
}

// A model-worded text goes out as it stands; when Telegram refuses its
// markup it goes out once more, escaped, rather than being lost.
Json send_worded(const std::function<std::string(bool raw)>& build) {
    // First attempt with the model's markup kept.
    Json r = send_message(build(true));
    // Only a markup refusal triggers the second, escaped send. Every other error is returned as it
    // is, so one text costs at most two sends.
    if (markup_refused(r)) {
        log()->info("Texte reformule refuse par Telegram (balises): renvoi echappe");
        r = send_message(build(false));
    }
    return r;
}

// Local time of day, as on every template's clock line.
std::string hms(std::chrono::system_clock::time_point t) { return core::format_local(t, "%H:%M:%S"); }

// A zero PnL counts as a fall and gets the downward chart.
std::string trend(double pnl) { return pnl > 0 ? "📈" : "📉"; }

// Falls back when stats is not an object or the key is missing or not a JSON number. A numeric
// text such as "55" is not read and also gives the fallback.
double number_or(const Json& stats, const char* key, double fallback) {
    if (!stats.is_object()) return fallback;
    const auto it = stats.find(key);
    if (it == stats.end() || !it->is_number()) return fallback;
    return it->get<double>();
}

// Unlike number_or, this accepts a value of any type; only a missing key or a null gives the
// fallback.
Json value_or(const Json& stats, const char* key, Json fallback) {
    if (!stats.is_object()) return fallback;
    const auto it = stats.find(key);
    if (it == stats.end() || it->is_null()) return fallback;
    return *it;
}

// A text context is used as it is. Any other value is dumped in Python style with non-ASCII kept,
// so a map reads the same in the router prompt and in the fallback alert.
std::string context_text(const Json& raw) {
    if (raw.is_string()) return raw.get<std::string>();
    return core::dumps_py(raw, std::nullopt, /*ensure_ascii=*/false);
}

}  // namespace

// ------------------------------------------------------------------ hooks

bool is_configured() {
    // settings() throws logic_error before the settings exist; that case reads as not configured
    // instead of reaching the caller.
    try {
        const auto& s = core::settings();
        return !s.telegram_bot_token.empty() && !s.telegram_chat_id.empty();
    } catch (const std::logic_error&) {
        return false;
    }
}

void set_router_call(RouterCall call) {
    std::lock_guard lock(g_hooks_mutex);
    // An empty std::function is stored as null, so callers see "no router" rather than invoking an
    // empty function.
    g_router = call ? std::make_shared<const RouterCall>(std::move(call)) : nullptr;
}

void set_clock(core::Clock* clock) { g_clock = clock; }

// ------------------------------------------------------------------ sending

std::optional<net::HttpRequest> api_request(std::string_view method) {
    const auto& s = core::settings();
    // The token is checked before it is put into the URL path; an unusable one gives nullopt and
    // no request.
    if (!usable_token(s.telegram_bot_token)) return std::nullopt;
    net::HttpRequest request;
    request.url = core::join_url(s.telegram_api_url,
                                 "bot" + s.telegram_bot_token + "/" + std::string(method));
    // At most 5 s to connect, inside the 10 s total budget of kRequestTimeout.
    request.connect_timeout = std::chrono::milliseconds(5000);
    request.total_timeout = kRequestTimeout;
    return request;
}

// The checks run in a fixed order: no HTTP answer at all, then a failed HTTP status, then an
// unreadable body, then an explicit "ok": false. The first one that matches names the error.
Json send_result(const net::HttpResponse& response) {
    // A transport failure keeps the client's own error text; an empty one becomes a generic
    // "unreachable" text.
    if (response.outcome != net::HttpResponse::Outcome::Answered)
        return error_record(response.error.empty() ? "Telegram injoignable" : response.error);
    const auto answer = core::parse_tolerant(response.body);
    if (!response.ok()) {
        // A 400 whose description is "Bad Request: can't parse entities ..." becomes "HTTP 400:
        // Bad Request: can't parse entities ...", which is the text markup_refused looks for.
        const auto description = answer ? description_of(*answer) : std::nullopt;
        return error_record("HTTP " + std::to_string(response.status) +
                            (description ? ": " + *description : std::string()));
    }
    if (!answer || !answer->is_object()) return error_record("reponse Telegram illisible");
    // Only an explicit false fails; an object answer with no "ok" key counts as sent.
    if (answer->contains("ok") && (*answer)["ok"] == false)
        return error_record(description_of(*answer).value_or("reponse Telegram en echec"));
    Json r = Json::object();
    r["status"] = "sent";
    // message_id stays null unless the answer's "result" object carries one.
    r["message_id"] = nullptr;
    const auto result = answer->find("result");
    if (result != answer->end() && result->is_object()) {
        const auto id = result->find("message_id");
        if (id != result->end()) r["message_id"] = *id;
    }
    return r;
}

// Matches the phrase anywhere in the error text send_result wrote, so the "HTTP 400: " prefix does
// not hide it.
bool markup_refused(const Json& r) {
    return r.is_object() && r.value("status", "") == "error" &&
           r.value("error", "").find("can't parse entities") != std::string::npos;
}

Json send_message(const std::string& text, const std::string& parse_mode) {
    // An unconfigured bot returns before any request is built or sent.
    if (!is_configured()) return skipped_record();
    // Any exception, from the settings, the encoding or the client, becomes an error record, so
    // nothing is thrown to the caller.
    try {
        const auto request = send_request(text, parse_mode);
        if (!request) {
            Json r = error_record("TELEGRAM_BOT_TOKEN invalide");
            log_failure(r);
            return r;
        }
        Json r = send_result(net::http_client().perform(*request));
        log_failure(r);
        return r;
    } catch (const std::exception& e) {
        Json r = error_record(e.what());
        log_failure(r);
        return r;
    }
}

// The parameters are taken by value so they stay alive across the suspension; the records have the
// same shapes as send_message's.
core::Task<Json> send_message_async(std::string text, std::string parse_mode) {
    if (!is_configured()) co_return skipped_record();
    std::optional<net::HttpRequest> request;
    // Only building the request is guarded here; whatever the awaited transfer throws reaches the
    // awaiting caller.
    try {
        request = send_request(text, parse_mode);
    } catch (const std::exception& e) {
        co_return error_record(e.what());
    }
    if (!request) co_return error_record("TELEGRAM_BOT_TOKEN invalide");
    auto call = net::http_client().request(std::move(*request));
    // The pending call is moved into the await; the response is then read exactly as in the
    // blocking path.
    const net::HttpResponse response = co_await std::move(call);
    Json r = send_result(response);
    log_failure(r);
    co_return r;
}

// ------------------------------------------------------------------ templates

std::string escape_html(std::string_view raw) {
    // Invalid bytes are replaced before escaping, so the output is valid UTF-8 whatever the input.
    // Quotes are kept as they are, since the templates put values only into text, never into tag
    // attributes.
    const std::string valid = core::utf8_valid_or_replace(raw);
    std::string out;
    // Reserving the input size covers the common case; the output grows past it only when entities
    // are written.
    out.reserve(valid.size());
    for (char c : valid) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string alert_emoji(std::string_view type) {
    // A linear, case-sensitive scan of eight entries: "whale" misses and gets the bell.
    static const std::pair<std::string_view, std::string_view> table[] = {
        {"WHALE", "🐋"}, {"RISK", "⚠️"},     {"PATTERN", "📊"}, {"TP", "🎯"},
        {"DCA", "📈"},   {"TRAILING", "🛑"}, {"VOLUME", "📉"},  {"ML", "🤖"},
    };
    for (const auto& [name, emoji] : table)
        if (name == type) return std::string(emoji);
    return "🔔";
}

const std::string& rule_line() {
    // Built once; static initialisation of a local is thread-safe. U+2501 is three bytes in UTF-8,
    // so the rule is 51 bytes long.
    static const std::string rule = [] {
        std::string r;
        for (int i = 0; i < 17; ++i) r += "━";
        return r;
    }();
    return rule;
}

std::string format_trade(const std::string& action, const Json& price, const Json& amount_eur,
                         const Json& confidence, const std::string& reason,
                         std::chrono::system_clock::time_point t) {
    // Any action other than BUY or SELL gets the yellow circle.
    const std::string emoji = action == "BUY" ? "🟢" : action == "SELL" ? "🔴" : "🟡";
    std::string m = emoji + " <b>XLM/EUR — " + text(action) + "</b>\n";
    m += rule_line() + "\n";
    m += "💰 Prix: " + value_text(price) + " EUR\n";
    m += "📊 Montant: " + value_text(amount_eur) + " EUR\n";
    m += "🎯 Confiance: " + value_text(confidence) + "/10\n";
    // The reason is cut with utf8_prefix first and escaped afterwards, so the cut can never split
    // an entity such as "&lt;".
    if (!reason.empty()) m += "📝 Raison: " + text(core::utf8_prefix(reason, 200)) + "\n";
    m += "🕐 " + hms(t);
    return m;
}

std::string format_alert(const std::string& alert_type, const std::string& message,
                         std::chrono::system_clock::time_point t, bool raw_message) {
    std::string m = alert_emoji(alert_type) + " <b>ALERTE — " + text(alert_type) + "</b>\n";
    m += rule_line() + "\n";
    // The raw path still forces valid UTF-8 but keeps the model's tags; the escaped path turns
    // them into text.
    m += (raw_message ? core::utf8_valid_or_replace(message) : text(message)) + "\n";
    m += "🕐 " + hms(t);
    return m;
}

std::string format_cycle(const Json& cycle, const std::string& action, const Json& price,
                         const Json& score, const Json& rsi, const Json& pnl_pct,
                         const Json& confidence, const std::string& reasoning) {
    const std::string emoji = action == "BUY"    ? "🟢"
                              : action == "SELL" ? "🔴"
                              : action == "HOLD" ? "⏸️"
                                                 : "❓";
    // A PnL that is not a JSON number, such as null or a text, is shown as a dash.
    const std::string pnl =
        pnl_pct.is_number() ? core::signed_fixed(pnl_pct.get<double>(), 2) + "%" : "—";
    std::string m = emoji + " <b>C#" + value_text(cycle) + " " + text(action) + "</b> | " +
                    value_text(price) + " EUR\n";
    m += "Score: " + value_text(score) + " | RSI: " + value_text(rsi) +
         " | Conf: " + value_text(confidence) + "/10\n";
    m += "PnL: " + pnl;
    // The reasoning is cut with utf8_prefix (limit 150) and then escaped, as in format_trade.
    if (!reasoning.empty()) m += "\n" + text(core::utf8_prefix(reasoning, 150));
    return m;
}

std::string format_daily_report(double portfolio, double pnl_pct, const Json& trades_today,
                                const Json& score, std::chrono::system_clock::time_point t) {
    std::string m = "📋 <b>RAPPORT QUOTIDIEN XLM/EUR</b>\n";
    m += rule_line() + "\n";
    m += trend(pnl_pct) + " PnL: " + core::signed_fixed(pnl_pct, 2) + "%\n";
    m += "💰 Portfolio: " + core::fixed(portfolio, 2) + " EUR\n";
    m += "📊 Trades aujourd'hui: " + value_text(trades_today) + "\n";
    m += "🎯 Score actuel: " + value_text(score) + "\n";
    m += "🕐 " + core::format_local(t, "%Y-%m-%d %H:%M");
    return m;
}

std::string format_weekly_report(double portfolio, double pnl_week, const Json& trades_week,
                                 const std::string& best_trade, const std::string& worst_trade,
                                 const Json& projection_accuracy, double win_rate,
                                 std::chrono::system_clock::time_point t) {
    std::string m = "📊 <b>RAPPORT HEBDOMADAIRE XLM/EUR</b>\n";
    m += rule_line() + "\n";
    m += trend(pnl_week) + " PnL semaine: <b>" + core::signed_fixed(pnl_week, 2) + "%</b>\n";
    m += "💰 Portfolio: " + core::fixed(portfolio, 2) + " EUR\n";
    m += "📊 Trades cette semaine: " + value_text(trades_week) + "\n";
    m += "🏆 Meilleur trade: " + text(best_trade) + "\n";
    m += "💀 Pire trade: " + text(worst_trade) + "\n";
    m += "🎯 Win rate: " + core::fixed(win_rate, 0) + "%\n";
    // The accuracy section appears only for a non-empty object; an array or null adds nothing.
    if (projection_accuracy.is_object() && !projection_accuracy.empty()) {
        m += "\n📐 <b>Precision projections:</b>\n";
        for (const auto& [timeframe, stats] : projection_accuracy.items()) {
            const double d = number_or(stats, "direction_accuracy_pct", 0);
            const double e = number_or(stats, "avg_error_pct", 0);
            // A direction accuracy of 60 or more gets a check mark, 40 up to below 60 a warning,
            // and anything lower a cross. A timeframe with no numeric accuracy reads 0 and gets
            // the cross; 55, for example, gets the warning.
            const std::string mark = d >= 60 ? "✅" : d >= 40 ? "⚠️" : "❌";
            m += "  " + mark + " " + text(timeframe) + ": direction " + core::fixed(d, 0) +
                 "% | err moy " + core::fixed(e, 3) + "%\n";
        }
    }
    m += "\n🕐 Semaine du " + core::format_local(t, "%Y-%m-%d");
    return m;
}

std::string format_monthly_report(double portfolio, double pnl_month, const Json& trades_month,
                                  bool objective_reached, double total_cost_usd,
                                  const Json& projection_accuracy,
                                  std::chrono::system_clock::time_point t) {
    std::string m = "📋 <b>RAPPORT MENSUEL XLM/EUR</b>\n";
    m += rule_line() + "\n";
    m += trend(pnl_month) + " PnL mois: <b>" + core::signed_fixed(pnl_month, 2) + "%</b>\n";
    // Wrapping the first literal in std::string makes the following + concatenate text; two bare
    // literals cannot be added together.
    m += std::string(objective_reached ? "🎯✅" : "🎯❌") + " Objectif +20%: " +
         (objective_reached ? "ATTEINT" : "NON ATTEINT") + "\n";
    m += "💰 Portfolio: " + core::fixed(portfolio, 2) + " EUR\n";
    m += "📊 Trades ce mois: " + value_text(trades_month) + "\n";
    m += "💸 Cout API Claude: $" + core::fixed(total_cost_usd, 2) + "\n";
    if (projection_accuracy.is_object() && !projection_accuracy.empty()) {
        m += "\n📐 <b>Precision projections du mois:</b>\n";
        for (const auto& [timeframe, stats] : projection_accuracy.items()) {
            const double d = number_or(stats, "direction_accuracy_pct", 0);
            m += "  " + text(timeframe) + ": direction " + core::fixed(d, 0) +
                 "% correct | n=" + value_text(value_or(stats, "samples", Json(0))) + "\n";
        }
    }
    m += "\n🕐 " + core::format_local(t, "%Y-%m-%d %H:%M");
    return m;
}

// ------------------------------------------------------------------ notifications

Json notify_trade(const std::string& action, const Json& price, const Json& amount_eur,
                  const Json& confidence, const std::string& reason) {
    // Checked before formatting, so an unconfigured bot neither formats nor reads the clock;
    // send_message checks again for direct callers.
    if (!is_configured()) return skipped_record();
    return send_message(format_trade(action, price, amount_eur, confidence, reason, now()));
}

Json notify_alert(const std::string& alert_type, const std::string& message) {
    if (!is_configured()) return skipped_record();
    return send_message(format_alert(alert_type, message, now()));
}

Json notify_cycle(const Json& cycle, const std::string& action, const Json& price,
                  const Json& score, const Json& rsi, const Json& pnl_pct, const Json& confidence,
                  const std::string& reasoning) {
    if (!is_configured()) return skipped_record();
    return send_message(
        format_cycle(cycle, action, price, score, rsi, pnl_pct, confidence, reasoning));
}

Json notify_daily_report(double portfolio, double pnl_pct, const Json& trades_today,
                         const Json& score) {
    if (!is_configured()) return skipped_record();
    return send_message(format_daily_report(portfolio, pnl_pct, trades_today, score, now()));
}

Json notify_weekly_report(double portfolio, double pnl_week, const Json& trades_week,
                          const std::string& best_trade, const std::string& worst_trade,
                          const Json& projection_accuracy, double win_rate) {
    if (!is_configured()) return skipped_record();
    return send_message(format_weekly_report(portfolio, pnl_week, trades_week, best_trade,
                                             worst_trade, projection_accuracy, win_rate, now()));
}

Json notify_monthly_report(double portfolio, double pnl_month, const Json& trades_month,
                           bool objective_reached, double total_cost_usd,
                           const Json& projection_accuracy) {
    if (!is_configured()) return skipped_record();
    return send_message(format_monthly_report(portfolio, pnl_month, trades_month,
                                              objective_reached, total_cost_usd,
                                              projection_accuracy, now()));
}

namespace {

// The router's wording, trimmed; empty when there is no router or it
// answered nothing. Its failures are thrown. Blocking.
std::string ask_router(const std::string& message, int max_tokens) {
    // Takes the router copy; the call itself runs without the hook lock held.
    const auto call = router();
    if (!call) throw std::runtime_error("LLM router non disponible");
    // The reply is made valid UTF-8 and then trimmed, so a whitespace-only answer comes back empty
    // and sends the caller to its template.
    return trimmed(core::utf8_valid_or_replace((*call)("telegram_format", message, max_tokens, 0.3)));
}

// The blocking body of notify_alert_smart.
Json smart_alert(const std::string& alert_type, const Json& raw_context, int max_tokens) {
    // The context is turned into text once, so the prompt and the fallback alert carry the same
    // wording.
    const std::string raw = context_text(raw_context);
    std::string body;
    try {
        body = ask_router(
            "Reformule cette donnee de trading en une alerte Telegram concise (max 4 lignes, "
            "francais, ton direct, emoji autorise). Type: " +
                alert_type + ". Contexte: " + raw,
            max_tokens);
    } catch (const std::exception& e) {
        log()->debug("notify_alert_smart: router indisponible ({}), contexte brut", e.what());
        body.clear();
    }
    // With no wording, the raw context goes out through the escaped alert template.
    if (body.empty()) return notify_alert(alert_type, raw);
    if (!is_configured()) return skipped_record();
    // The time is fixed once, so the raw attempt and the escaped retry carry the same clock line.
    const auto t = now();
    return send_worded(
        [&](bool raw_body) { return format_alert(alert_type, body, t, raw_body); });
}

}  // namespace

core::Task<Json> notify_alert_smart(std::string alert_type, Json raw_context, int max_tokens) {
    // run_sync runs the blocking router call and send on the worker pool; the arguments are moved
    // into it rather than referenced from this frame.
    auto work = core::run_sync(
        [](const std::string& type, const Json& context, int tokens) {
            return smart_alert(type, context, tokens);
        },
        std::move(alert_type), std::move(raw_context), max_tokens);
    co_return co_await std::move(work);
}

// ------------------------------------------------------------------ tools

namespace {

// A null counts as absent. Any other non-text value is written as its JSON dump, so 5 becomes "5"
// and true becomes "true". Only a required key throws when absent.
std::string string_arg(const Json& args, const char* key, bool required) {
    if (args.is_object()) {
        const auto it = args.find(key);
        if (it != args.end() && !it->is_null())
            return it->is_string() ? it->get<std::string>() : it->dump();
    }
    if (required) throw std::invalid_argument(std::string("parametre requis manquant: ") + key);
    return {};
}

// A number as the model sent it (an integer stays one, for the texts); a
// numeric text is read as its number.
Json number_arg(const Json& args, const char* key) {
    // A JSON number is kept as sent. A text such as "0.146" is parsed to its number. A text like
    // "abc", or a boolean, throws, and so does a missing key.
    if (args.is_object()) {
        const auto it = args.find(key);
        if (it != args.end() && !it->is_null()) {
            if (it->is_number()) return *it;
            if (it->is_string())
                if (auto v = core::parse_number(it->get<std::string>())) return *v;
            throw std::invalid_argument(std::string("parametre '") + key + "' non numerique");
        }
    }
    throw std::invalid_argument(std::string("parametre requis manquant: ") + key);
}

// true, any letter case of "true", "1" or "yes", and any non-zero number count as set. Everything
// else, including "no" and a missing key, gives false.
bool bool_arg(const Json& args, const char* key) {
    if (!args.is_object()) return false;
    const auto it = args.find(key);
    if (it == args.end() || it->is_null()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_string()) {
        std::string v = it->get<std::string>();
        std::transform(v.begin(), v.end(), v.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return v == "true" || v == "1" || v == "yes";
    }
    if (it->is_number()) return it->get<double>() != 0;
    return false;
}

core::Task<Json> telegram_trade_tool(Json args) {
    // The configuration is checked before the arguments, so an unconfigured bot answers
    // not_configured even when required arguments are missing or invalid.
    if (!is_configured()) co_return core::mcp_result(not_configured_record());
    // Argument errors are thrown out of the coroutine to the tool layer; no record is built for
    // them.
    const std::string action = string_arg(args, "action", true);
    const Json price = number_arg(args, "price");
    const Json amount = number_arg(args, "amount_eur");
    const Json confidence = number_arg(args, "confidence");
    const std::string reason = string_arg(args, "reason", false);

    // The captures are by value because the lambda runs on a worker thread while this coroutine is
    // suspended.
    auto work = core::run_sync([action, price, amount, confidence, reason]() -> Json {
        // Counted in code points: a reason of 31 or more takes the smart path, and one of exactly
        // 30 uses the template.
        if (core::utf8_length(reason) > kSmartTradeThreshold) {
            try {
                const std::string worded = ask_router(
                    "Reformule cette notification de trade en un message Telegram pro et concis "
                    "(max 5 lignes, français, emoji autorisés, monospace pour les chiffres). "
                    "Action=" +
                        action + " prix=" + core::py_str(price) +
                        " montant=" + core::py_str(amount) +
                        "€ confidence=" + core::py_str(confidence) +
                        "/10. Raison Claude : " + reason,
                    200);
                // An empty wording falls through to the fixed trade template below.
                if (!worded.empty())
                    return send_worded([&](bool raw) {
                        // The first attempt sends the model's text with its markup; after a
                        // refusal, the whole text is sent again escaped.
                        return raw ? worded : escape_html(worded);
                    });
            } catch (const std::exception& e) {
                // A failing router, or an exception from the send, ends in the fixed template, so
                // the trade notice still goes out.
                log()->debug("telegram_trade smart fallback to template: {}", e.what());
            }
        }
        return notify_trade(action, price, amount, confidence, reason);
    });
    const Json result = co_await std::move(work);
    co_return core::mcp_result(result);
}

core::Task<Json> telegram_alert_tool(Json args) {
    if (!is_configured()) co_return core::mcp_result(not_configured_record());
    const std::string alert_type = string_arg(args, "alert_type", true);
    const std::string message = string_arg(args, "message", true);
    const bool force_template = bool_arg(args, "force_template");

    // Counted in code points: a message of 101 or more goes to the router unless force_template is
    // set.
    if (!force_template && core::utf8_length(message) > kSmartAlertThreshold) {
        std::optional<Json> smart;
        try {
            auto pending = notify_alert_smart(alert_type, Json(message));
            smart = co_await std::move(pending);
        } catch (const core::OperationCancelled&) {
            throw;
        } catch (const std::exception& e) {
            log()->debug("notify_alert_smart fallback to template: {}", e.what());
        }
        // smart stays empty only after a non-cancellation exception; that case falls through to
        // the template send.
        if (smart) co_return core::mcp_result(*smart);
    }
    // The template send blocks, so it also runs on the worker pool.
    auto work = core::run_sync(
        [](const std::string& type, const std::string& text) { return notify_alert(type, text); },
        alert_type, message);
    const Json result = co_await std::move(work);
    co_return core::mcp_result(result);
}

}  // namespace

// Each tool pairs a JSON schema, whose second argument lists the required keys, with its coroutine
// handler.
std::vector<core::SdkTool> tools() {
    std::vector<core::SdkTool> out;
    {
        Json props = Json::object();
        props["action"] = core::schema_prop("string");
        props["price"] = core::schema_prop("number");
        props["amount_eur"] = core::schema_prop("number");
        props["confidence"] = core::schema_prop("integer");
        Json reason = core::schema_prop("string");
        // The advertised default matches the handler, which reads a missing reason as empty.
        reason["default"] = "";
        props["reason"] = std::move(reason);
        out.push_back(core::tool(
            "telegram_trade",
            "Envoie une notification Telegram structuree pour un trade execute: action, prix, "
            "montant, confidence, reason. Different de telegram_alert : format dedie aux trades. "
            "Si Telegram non configure, retourne status='not_configured'.",
            core::object_schema(std::move(props), {"action", "price", "amount_eur", "confidence"}),
            telegram_trade_tool));
    }
    {
        Json props = Json::object();
        props["alert_type"] = core::schema_prop("string");
        props["message"] = core::schema_prop("string");
        Json force = core::schema_prop(
            "boolean", "Force le template fixe (skip DeepSeek smart formatting). Défaut: False.");
        force["default"] = false;
        props["force_template"] = std::move(force);
        out.push_back(core::tool(
            "telegram_alert",
            "Envoie une alerte Telegram (channel configure dans .env). Pour notifications hors "
            "trade: alerte technique, news importante, signal fort detecte. Si Telegram non "
            "configure, retourne status='not_configured' sans erreur. AUTO-ROUTING (V5-E1): "
            "les messages de plus de 100 caracteres sont mis en forme par DeepSeek V4-Flash "
            "(~95% moins cher qu'Opus); les plus courts passent par le template fixe, sans "
            "latence.",
            core::object_schema(std::move(props), {"alert_type", "message"}),
            telegram_alert_tool));
    }
    return out;
}

// ------------------------------------------------------------------ plug-ins

analysis::run_cycle::TelegramSink cycle_sink() {
    // Adapts the cycle's typed callbacks. Plain numbers are wrapped in Json so the templates print
    // them the way py_str writes numbers.
    analysis::run_cycle::TelegramSink s;
    s.is_configured = [] { return is_configured(); };
    s.notify_alert = [](const std::string& type, const std::string& message) {
        return notify_alert(type, message);
    };
    s.notify_trade = [](const std::string& action, double price, double amount_eur,
                        const Json& confidence, const std::string& reason) {
        return notify_trade(action, Json(price), Json(amount_eur), confidence, reason);
    };
    // No reasoning is passed, so the cycle notices carry no reasoning line.
    s.notify_cycle = [](long long cycle, const std::string& action, double price, double score,
                        double rsi, const Json& pnl_pct, const Json& confidence) {
        return notify_cycle(Json(cycle), action, Json(price), Json(score), Json(rsi), pnl_pct,
                            confidence);
    };
    s.notify_daily_report = [](double portfolio, double pnl_pct, const Json& trades_today,
                               double score) {
        return notify_daily_report(portfolio, pnl_pct, trades_today, Json(score));
    };
    s.notify_weekly_report = [](double portfolio, double pnl_week, long long trades_week,
                                const std::string& best, const std::string& worst,
                                const Json& accuracy, double win_rate) {
        return notify_weekly_report(portfolio, pnl_week, Json(trades_week), best, worst, accuracy,
                                    win_rate);
    };
    s.notify_monthly_report = [](double portfolio, double pnl_month, long long trades_month,
                                 bool objective_reached, double total_cost_usd,
                                 const Json& accuracy) {
        return notify_monthly_report(portfolio, pnl_month, Json(trades_month), objective_reached,
                                     total_cost_usd, accuracy);
    };
    return s;
}

int cli(const std::vector<std::string>& args, std::ostream& out) {
    if (args.empty()) {
        out << "Usage: orvane-telegram [test|trade [action] [price] [amount]|alert [message]|"
               "status]\n";
        return 1;
    }
    // A missing positional argument takes the given default.
    auto arg = [&args](std::size_t i, const char* fallback) {
        return i < args.size() ? args[i] : std::string(fallback);
    };
    const std::string& command = args[0];
    Json result;
    if (command == "test") {
        result = send_message("🤖 <b>Agent XLM/EUR v3</b>\nTest de connexion Telegram reussi!");
    } else if (command == "trade") {
        // Price and amount are passed as JSON texts, so the template prints them exactly as typed,
        // such as 0.146.
        result = notify_trade(arg(1, "BUY"), Json(arg(2, "0.146")), Json(arg(3, "50")), Json(7),
                              "Test trade notification");
    } else if (command == "alert") {
        result = notify_alert("ML", arg(1, "Test alert"));
    } else if (command == "status") {
        // Reads the settings directly so each missing half can be reported. A logic_error, thrown
        // before the settings exist, leaves both flags false.
        bool token = false, chat = false;
        try {
            token = !core::settings().telegram_bot_token.empty();
            chat = !core::settings().telegram_chat_id.empty();
        } catch (const std::logic_error&) {
        }
        result = Json::object();
        result["configured"] = token && chat;
        result["bot_token_set"] = token;
        result["chat_id_set"] = chat;
    } else {
        // An unknown command prints nothing and still exits with 0.
        return 0;
    }
    // Every known command prints its record as Python-style JSON indented by 2.
    out << core::dumps_py(result, 2) << "\n";
    return 0;
}

}  // namespace orvane::telegram::telegram_alerts
