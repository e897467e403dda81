/*
 * Runs a Telegram chat between the operator and a trading model, polling the bot API for messages
 * and replying in the configured chat. A message starting with "-/" is stored as an operator
 * instruction that a later call to get_pending_instructions hands out and marks read. Any other
 * message is answered by a model prompt built from blocking portfolio, market and store reads, and
 * the answer's EXEC_BUY/EXEC_SELL tags place orders through an exchange adapter. A Chat keeps the
 * update offset and a bounded history, and its run() greets, skips the backlog, then polls until
 * cancelled. One process-wide listener task, guarded by a mutex, is started and stopped by the
 * service functions at the end.
 */
#include "telegram/telegram_listener.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "core/logging.hpp"
#include "core/numbers.hpp"
#include "core/settings.hpp"
#include "core/time.hpp"
#include "net/http_client.hpp"
#include "store/db.hpp"
#include "telegram/telegram_alerts.hpp"

namespace orvane::telegram::telegram_listener {

namespace {

// A logger is fetched on each call rather than kept in a static.
auto log() { return core::get_logger("xlm.telegram"); }

// Strips the C whitespace set from both ends; an all-whitespace or empty view gives an empty
// string, e.g. "  ab \n" gives "ab".
std::string trimmed(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto b = s.find_first_not_of(kSpace);
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

bool starts_with(std::string_view s, std::string_view prefix) {
    // substr clamps to the view's size, so a prefix longer than s compares unequal instead of
    // throwing.
    return s.substr(0, prefix.size()) == prefix;
}

// A null member counts as absent, and a non-object record has no members. The pointer aims into
// record and is valid only while record is alive and unchanged.
const Json* member(const Json& record, const char* key) {
    if (!record.is_object()) return nullptr;
    const auto it = record.find(key);
    return it == record.end() || it->is_null() ? nullptr : &*it;
}

// A value as Python's str() writes it; the first key present wins; "?" when
// none is.
std::string show(const Json& record, std::initializer_list<const char*> keys) {
    for (const char* key : keys)
        if (const Json* v = member(record, key)) return core::py_str(*v);
    return "?";
}

// Signed with 2 decimals; `missing` when absent; "?" when not a number.
std::string signed2(const Json& record, const char* key) {
    const Json* v = member(record, key);
    // An absent or null member yields zero in the same signed two-decimal form.
    if (!v) return core::signed_fixed(0, 2);
    if (!v->is_number()) return "?";
    return core::signed_fixed(v->get<double>(), 2);
}

bool is_error_record(const Json& r) { return r.is_object() && r.contains("error"); }

std::string configured_chat_id() { return core::settings().telegram_chat_id; }

// A group (or supergroup) chat: Telegram gives them negative ids.
bool is_group_chat(const std::string& chat_id) { return starts_with(trimmed(chat_id), "-"); }

// Reads the setting as a comma-separated list whose entries are trimmed and compared as exact
// strings; empty entries never match. For example " 12, 34 ,," holds "34", and an empty sender id
// is never allowed.
bool sender_allowed(const std::string& sender_id) {
    if (sender_id.empty()) return false;
    const std::string list = core::settings().telegram_allowed_user_ids;
    std::size_t start = 0;
    // Using <= lets the text after a final comma be read as one more (empty) entry; the break on
    // npos is what ends the loop.
    while (start <= list.size()) {
        const auto comma = list.find(',', start);
        const std::string id =
            trimmed(std::string_view(list).substr(start, comma == std::string::npos
                                                             ? std::string::npos
                                                             : comma - start));
        if (!id.empty() && id == sender_id) return true;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return false;
}

// In a group every member could order trades, directly or through the
// trading model: only listed senders may. Empty when the sender may act.
std::string group_refusal(const std::string& sender_id) {
    // A private chat (an id without a leading minus) is never refused, so the allowed list matters
    // only in groups.
    if (!is_group_chat(configured_chat_id()) || sender_allowed(sender_id)) return {};
    return "expediteur " + (sender_id.empty() ? std::string("inconnu") : sender_id) +
           " non autorise a passer des ordres depuis un groupe (TELEGRAM_ALLOWED_USER_IDS)";
}

// "digits with an optional decimal part", as an order tag writes its number.
std::optional<double> tag_number(std::string_view text) {
    // Accepts "30" or "30.5" only: "30.", ".5", "-3", "+3", "1e3" and "30,5" are rejected before
    // parsing. No sign is ever accepted, so a returned value is never negative.
    if (text.empty()) return std::nullopt;
    std::size_t i = 0, digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
    if (digits == 0) return std::nullopt;
    if (i < text.size() && text[i] == '.') {
        ++i;
        std::size_t decimals = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
            ++i, ++decimals;
        if (decimals == 0) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    const auto value = core::parse_number(text);
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return value;
}

// The characters an order tag's argument may be written with; a run of them
// after the tag is its argument (sentence punctuation at its end excluded).
bool argument_char(char c) {
    // Signs and commas are taken in so that "-3" or "30,5" become the whole argument and are
    // reported as invalid, instead of leaving part of the number in the visible text.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == ',' || c == '_' ||
           c == '+' || c == '-';
}

// fetch with the failure told apart from an empty batch.
core::Task<std::optional<Json>> fetch_updates(long long offset) {
    // Returns nullopt on every failure (no request, transport or HTTP error, unparsable body, no
    // "result" array) and the array itself on success, which may be empty.
    std::optional<net::HttpRequest> request;
    try {
        request = telegram_alerts::api_request("getUpdates");
    } catch (const std::exception& e) {
        log()->debug("getUpdates: {}", e.what());
        co_return std::nullopt;
    }
    if (!request) co_return std::nullopt;
    // Telegram's getUpdates treats timeout as seconds of long polling, and an offset confirms
    // every update below it; a negative offset asks for the latest updates only.
    request->url += "?timeout=2&offset=" + std::to_string(offset);
    auto call = net::http_client().request(std::move(*request));
    const net::HttpResponse response = co_await std::move(call);
    if (!response.ok()) {
        // The error text never holds the address (the token is in its path).
        log()->debug("getUpdates: {}",
                     response.error.empty() ? "HTTP " + std::to_string(response.status)
                                            : response.error);
        co_return std::nullopt;
    }
    const auto answer = core::parse_tolerant(response.body);
    if (!answer || !answer->is_object()) co_return std::nullopt;
    const auto result = answer->find("result");
    if (result == answer->end() || !result->is_array()) co_return std::nullopt;
    co_return *result;
}

std::optional<long long> update_id(const Json& update) {
    const Json* id = member(update, "update_id");
    // Only an integer id is used; an update without one is skipped by the callers and does not
    // move the offset.
    if (!id || !id->is_number_integer()) return std::nullopt;
    return id->get<long long>();
}

// Amounts echoed back use the py_repr form, while the free balance in the refusal is written with
// core::fixed.
std::string money(double x) { return core::py_repr(x); }

}  // namespace

bool is_configured() { return telegram_alerts::is_configured(); }

// A real answer is only trimmed; error texts are cut with utf8_prefix to 200 and given a prefix
// the operator can recognise.
std::string reply_text(const ModelReply& reply) {
    switch (reply.kind) {
        case ModelReply::Kind::Answer: return trimmed(reply.text);
        case ModelReply::Kind::ErrorOutput:
            return "Erreur Claude: " + core::utf8_prefix(reply.text, 200);
        case ModelReply::Kind::NoOutput: return "Pas de reponse.";
        case ModelReply::Kind::TimedOut: return "Timeout — Claude n'a pas repondu en 60s.";
        case ModelReply::Kind::Failed: break;
    }
    // Reached for Failed and for any value outside the listed kinds.
    return "Erreur: " + core::utf8_prefix(reply.text, 200);
}

// ------------------------------------------------------------------ pieces

std::vector<std::string> split_message(std::string_view raw, std::size_t piece) {
    // Counts code points, cutting before one when the piece already holds `piece` of them or its
    // UTF-16 units would pass kTelegramMaxUnits. Cuts fall only on lead bytes, so no character is
    // split. Example with piece 3: "abcd" gives "abc" and "d". Empty text gives no pieces.
    const std::string text = core::utf8_valid_or_replace(raw);
    std::vector<std::string> out;
    // Zero means the default piece length.
    if (piece == 0) piece = kPieceLength;
    // Telegram counts UTF-16 units (an emoji outside the BMP is two) and
    // refuses a message over 4096 whole: a piece of 4000 emoji would be lost.
    std::size_t start = 0, count = 0, units = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Continuation bytes belong to the code point already counted.
        if ((byte & 0xC0) == 0x80) continue;
        // A lead byte of 0xF0 or above starts a four-byte sequence, which UTF-16 writes as a
        // surrogate pair.
        const std::size_t width = byte >= 0xF0 ? 2 : 1;
        // The check runs before the current code point is counted, and count starts at zero, so no
        // empty piece is ever pushed.
        if (count == piece || units + width > kTelegramMaxUnits) {
            out.push_back(text.substr(start, i - start));
            start = i;
            count = 0;
            units = 0;
        }
        ++count;
        units += width;
    }
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

// Pieces go out one at a time, each send awaited before the next, so they arrive in order; an
// empty text sends nothing.
core::Task<void> send_message(std::string text) {
    // Escaped after the split: an entity is never cut in two, and each piece
    // stays within Telegram's limit once its entities are read.
    for (const auto& piece : split_message(text)) {
        auto send = telegram_alerts::send_message_async(telegram_alerts::escape_html(piece), "HTML");
        co_await std::move(send);
    }
}

// A failed fetch becomes an empty array here, so poll_once sees no updates and leaves its offset
// where it was.
core::Task<Json> get_updates(long long offset) {
    auto fetch = fetch_updates(offset);
    auto updates = co_await std::move(fetch);
    co_return updates ? std::move(*updates) : Json::array();
}

// ------------------------------------------------------------------ instructions

std::string save_instruction(const std::string& message) {
    // Drops the whole leading run of '-' and '/' in any mix, then trims: "-/ vends tout" stores
    // "vends tout". A message made only of those characters stores an empty instruction.
    const std::string valid = core::utf8_valid_or_replace(message);
    const auto body = valid.find_first_not_of("-/");
    const std::string instruction =
        trimmed(body == std::string::npos ? std::string_view() : std::string_view(valid).substr(body));
    Json entry = Json::object();
    entry["text"] = instruction;
    // Stamped with the real clock, not the chat's injected one.
    entry["time"] = core::iso_local_py(core::real_clock().now());
    entry["read"] = false;
    store::db::update_instructions([&](Json& all) {
        // A store value that is not an array is replaced by a new array holding only this entry.
        if (!all.is_array()) all = Json::array();
        all.push_back(entry);
    });
    // The cleaned text is returned so the reply can echo what was stored.
    return instruction;
}

Json get_pending_instructions() {
    // Unread means an object whose "read" is not exactly true; non-object entries are never
    // returned and are left as they are.
    auto unread = [](const Json& e) {
        return e.is_object() && !(e.contains("read") && e["read"] == true);
    };
    try {
        const Json all = store::db::load_user_instructions();
        // The plain read first avoids an update of the store when nothing is unread.
        if (!all.is_array() || std::none_of(all.begin(), all.end(), unread))
            return Json::array();
        // Marked inside the store's transaction: an instruction stored
        // meanwhile is either taken here or left unread, never overwritten.
        Json pending = Json::array();
        store::db::update_instructions([&](Json& current) {
            // Cleared at the callback's start, so pending holds only what that run of it marked.
            pending = Json::array();
            if (!current.is_array()) return;
            for (auto& e : current) {
                if (!unread(e)) continue;
                e["read"] = true;
                pending.push_back(e);
            }
        });
        return pending;
    } catch (const std::exception& e) {
        // Any read or update failure is logged and treated as no pending instruction.
        log()->debug("Instructions operateur illisibles: {}", e.what());
        return Json::array();
    }
}

// Consumes instructions, since get_pending_instructions marks them read; entries whose text is not
// a string are dropped.
std::vector<std::string> pending_instruction_texts() {
    std::vector<std::string> out;
    for (const auto& e : get_pending_instructions()) {
        const Json* text = member(e, "text");
        if (text && text->is_string())
            out.push_back(core::utf8_valid_or_replace(text->get<std::string>()));
    }
    return out;
}

// ------------------------------------------------------------------ order tags

OrderTags parse_order_tags(std::string_view answer) {
    // Copies the answer into rest character by character, leaving out each tag with its argument.
    // Only the first buy and first sell tag are kept, later repeats are removed but ignored, and
    // matching is case-sensitive. Example: "Ok EXEC_BUY:30. Fait" gives buy "30" and text "Ok .
    // Fait".
    static constexpr std::string_view kBuy = "EXEC_BUY:";
    static constexpr std::string_view kSell = "EXEC_SELL:";
    OrderTags tags;
    std::string rest;
    std::size_t i = 0;
    while (i < answer.size()) {
        const bool buy = answer.substr(i, kBuy.size()) == kBuy;
        // The two prefixes differ at their fifth character, so at most one can match at a
        // position.
        const bool sell = !buy && answer.substr(i, kSell.size()) == kSell;
        if (!buy && !sell) {
            rest += answer[i++];
            continue;
        }
        const std::size_t start = i + (buy ? kBuy.size() : kSell.size());
        std::size_t end = start;
        while (end < answer.size() && argument_char(answer[end])) ++end;
        // "EXEC_BUY:30." ends a sentence: the full stop is not the number's.
        while (end > start && (answer[end - 1] == '.' || answer[end - 1] == ',')) --end;
        const std::string argument(answer.substr(start, end - start));
        auto& slot = buy ? tags.buy : tags.sell;
        // The first tag wins even when its argument is empty, e.g. "EXEC_SELL: 50" keeps "" (the
        // space ends the run) and its order is later reported invalid.
        if (!slot) slot = argument;
        // Resuming at end puts any stripped trailing full stop or comma back into the visible
        // text.
        i = end;
    }
    tags.text = trimmed(rest);
    return tags;
}

// Paper agents always stay on paper. An empty network mode keeps the agent's mode, an unparsable
// one yields nullopt (no adapter, mode shown as "?"), and otherwise the more cautious of the two
// wins: agent Live with network Testnet gives Testnet, agent Testnet with network Live stays
// Testnet.
std::optional<exchanges::TradeMode> chat_trade_mode(exchanges::TradeMode agent_mode,
                                                    std::string_view network_mode) {
    using exchanges::TradeMode;
    if (agent_mode == TradeMode::Paper) return TradeMode::Paper;
    std::string text = trimmed(network_mode);
    if (text.empty()) return agent_mode;
    TradeMode network = TradeMode::Live;
    try {
        network = exchanges::parse_trade_mode(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    auto caution = [](TradeMode m) {
        // Caution ranks Paper 2, Testnet 1, and any other mode 0.
        return m == TradeMode::Paper ? 2 : m == TradeMode::Testnet ? 1 : 0;
    };
    return caution(network) > caution(agent_mode) ? network : agent_mode;
}

// ------------------------------------------------------------------ the chat

Chat::Chat(ChatOptions options)
    : options_(std::make_shared<const ChatOptions>(std::move(options))) {}

core::Clock& Chat::clock() const {
    // An injected clock lets tests control timestamps and pauses; otherwise the real clock is
    // used.
    return options_->clock ? *options_->clock : core::real_clock();
}

void Chat::remember(std::string role, std::string text) {
    // History keeps twice kMaxHistory entries, while build_prompt shows only the last kMaxHistory
    // of them.
    history_.push_back(HistoryEntry{std::move(role), std::move(text),
                                    core::iso_local_py(clock().now())});
    while (history_.size() > 2 * kMaxHistory) history_.pop_front();
}

namespace {

// The context lines (blocking).
std::string context_of(const ChatOptions& options) {
    // Each section has its own try, so a failure loses only that section. The portfolio and price
    // lines share one, and a failure in either writes "PORTFOLIO: indisponible" with no price
    // line. Every read blocks, which is why handle_message runs this on a worker.
    std::vector<std::string> lines;
    try {
        // A missing reader is handled like a failed read.
        if (!options.portfolio || !options.market)
            throw std::runtime_error("lectures non disponibles");
        const Json p = options.portfolio();
        const Json m = options.market();
        if (!p.is_object() || is_error_record(p) || !m.is_object() || is_error_record(m))
            throw std::runtime_error("lecture en erreur");
        std::string pnl = signed2(p, "pnl_pct");
        // Each field lists the French key first and a generic key second; the first one present is
        // shown.
        lines.push_back("PORTFOLIO: EUR=" + show(p, {"eur_disponible", "quote_disponible"}) +
                        " | XLM=" + show(p, {"xlm_quantite", "base_quantity"}) + " (" +
                        show(p, {"xlm_valeur_eur", "base_value_quote"}) +
                        " EUR) | Total=" + show(p, {"total_eur", "total_quote"}) +
                        " EUR | PnL=" + pnl + "%");
        lines.push_back("PRIX: " + show(m, {"prix", "price"}) +
                        " EUR | Var 24h: " + signed2(m, "variation_24h_pct") +
                        "% | RSI: " + show(m, {"rsi_14"}));
    } catch (const std::exception& e) {
        log()->debug("Contexte chat, portefeuille: {}", e.what());
        lines.push_back("PORTFOLIO: indisponible");
    }

    Json memory = Json::object();
    // If memory cannot be loaded it stays an empty object, so the memory sections below add
    // nothing and a position taken from memory shows "aucune".
    try {
        memory = store::db::load_memory();
    } catch (const std::exception& e) {
        log()->debug("Contexte chat, memoire: {}", e.what());
    }
    try {
        // The position reader, when given, replaces the memory's "position" entirely, even when it
        // returns nothing useful.
        Json position = options.position ? options.position() : Json();
        if (!options.position) {
            if (const Json* p = member(memory, "position")) position = *p;
        }
        const Json* active = member(position, "active");
        // Only a boolean true counts as active; anything else gives "POSITION: aucune".
        if (active && active->is_boolean() && active->get<bool>())
            lines.push_back("POSITION: avg=" + show(position, {"avg_price"}) +
                            " | XLM=" + show(position, {"total_xlm"}) +
                            " | DCA=" + show(position, {"dca_level"}) +
                            "/3 | TP=" + show(position, {"tp_level"}) + "/3");
        else
            lines.push_back("POSITION: aucune");
    } catch (const std::exception& e) {
        log()->debug("Contexte chat, position: {}", e.what());
    }
    try {
        if (const Json* trades = member(memory, "trades"); trades && trades->is_array()) {
            // Walks the journal newest first and reports the first BUY or SELL, skipping other
            // actions; a missing timestamp leaves empty parentheses.
            for (auto it = trades->rbegin(); it != trades->rend(); ++it) {
                const Json* action = member(*it, "action");
                if (!action || !action->is_string()) continue;
                const std::string a = action->get<std::string>();
                if (a != "BUY" && a != "SELL") continue;
                const Json* ts = member(*it, "timestamp");
                lines.push_back("DERNIER TRADE: " + a + " @ " + show(*it, {"price"}) + " EUR (" +
                                core::utf8_prefix(ts ? core::py_str(*ts) : std::string(), 16) +
                                ")");
                break;
            }
        }
    } catch (const std::exception& e) {
        log()->debug("Contexte chat, journal: {}", e.what());
    }
    try {
        if (const Json* notes = member(memory, "learning_notes");
            notes && notes->is_array() && !notes->empty()) {
            lines.push_back("NOTES RECENTES:");
            // Shows at most the last three notes; non-object notes add no line, and a note without
            // a lesson adds a bare "  - ".
            const std::size_t from = notes->size() > 3 ? notes->size() - 3 : 0;
            for (std::size_t i = from; i < notes->size(); ++i) {
                const Json& note = (*notes)[i];
                if (!note.is_object()) continue;
                const Json* lesson = member(note, "lesson");
                lines.push_back("  - " + core::utf8_prefix(lesson ? core::py_str(*lesson) : "", 100));
            }
        }
    } catch (const std::exception& e) {
        log()->debug("Contexte chat, notes: {}", e.what());
    }
    try {
        const Json state = store::db::load_state();
        lines.push_back("CYCLE: #" + show(state, {"total_cycles_all_sessions"}) +
                        " | Score: " + show(state, {"last_ml_score"}) +
                        " | Regime: " + show(state, {"regime"}));
    } catch (const std::exception& e) {
        log()->debug("Contexte chat, etat: {}", e.what());
    }

    std::string out;
    // Lines are joined with newlines, with none after the last.
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return core::utf8_valid_or_replace(out);
}

}  // namespace

// Runs the blocking reads on the caller's thread.
std::string Chat::build_context() const { return context_of(*options_); }

// Sections go in a fixed order: role, context, history, the message, then rules. The rules ask the
// model for the EXEC_BUY/EXEC_SELL tags that parse_order_tags reads. History lines are cut to 200
// by utf8_prefix while the message itself is not cut.
std::string Chat::build_prompt(const std::string& context, const std::string& message) const {
    std::string p = "Tu es l'assistant de trading XLM/EUR. Tu reponds sur Telegram a ton operateur.\n";
    p += "\nCONTEXTE ACTUEL:\n" + context + "\n\n";
    if (!history_.empty()) {
        p += "HISTORIQUE CONVERSATION:\n";
        const std::size_t from = history_.size() > kMaxHistory ? history_.size() - kMaxHistory : 0;
        for (std::size_t i = from; i < history_.size(); ++i) {
            const auto& e = history_[i];
            // Any role other than "user" is shown as the assistant.
            p += (e.role == "user" ? "Utilisateur: " : "Toi: ") + core::utf8_prefix(e.text, 200) +
                 "\n";
        }
        p += "\n";
    }
    p += "MESSAGE DE L'OPERATEUR: " + message + "\n\n";
    p += "REGLES:\n";
    p += "- Reponds en francais, de facon concise (max 500 caracteres sauf si on te demande des "
         "details)\n";
    p += "- Si on te demande d'acheter, reponds \"EXEC_BUY:montant\" (ex: EXEC_BUY:30) en PLUS de "
         "ta reponse\n";
    p += "- Si on te demande de vendre, reponds \"EXEC_SELL:pourcentage\" (ex: EXEC_SELL:50) en "
         "PLUS de ta reponse\n";
    p += "- Si on te demande des chiffres, utilise le contexte ci-dessus\n";
    p += "- Si on te pose une question sur le marche, analyse avec les donnees disponibles\n";
    p += "- Pas de markdown complexe, juste du texte simple (Telegram)\n";
    p += "- Sois direct et utile\n";
    p += "\nTa reponse:";
    return core::utf8_valid_or_replace(p);
}

namespace {

// The result lines of the answer's order tags (blocking).
std::vector<std::string> orders_of(const ChatOptions& options, const OrderTags& tags,
                                   const std::string& sender_id) {
    // A group refusal ends everything before any adapter is built. Otherwise it resolves the mode,
    // builds one adapter for both orders, and runs buy before sell. Each order adds exactly one
    // result line, whether it ran, failed or was invalid.
    std::vector<std::string> lines;
    if (!tags.buy && !tags.sell) return lines;

    if (const std::string why = group_refusal(sender_id); !why.empty()) {
        if (tags.buy) lines.push_back("BUY echoue: " + why);
        if (tags.sell) lines.push_back("SELL echoue: " + why);
        return lines;
    }

    std::string network;
    try {
        if (options.network_trade_mode) network = options.network_trade_mode();
    } catch (const std::exception& e) {
        log()->debug("Mode reseau illisible: {}", e.what());
        // A failed read of the network mode counts as no network mode, so the agent's mode is
        // used.
        network.clear();
    }
    const auto mode = chat_trade_mode(options.agent_mode, network);
    std::shared_ptr<exchanges::ExchangeAdapter> adapter;
    if (mode) {
        try {
            // An injected factory replaces the default "binance" adapter lookup.
            adapter = options.binance_adapter ? options.binance_adapter(*mode)
                                               : exchanges::get_adapter("binance", *mode);
        } catch (const std::exception& e) {
            log()->warn("Chat Telegram: adapter indisponible: {}", e.what());
            adapter.reset();
        }
    }
    const std::string mode_name = mode ? std::string(exchanges::trade_mode_name(*mode)) : "?";
    // EUR is named when there is no adapter or the symbol cannot be split.
    std::string quote = "EUR";
    if (adapter) {
        try {
            quote = adapter->split_symbol(adapter->default_symbol()).second;
        } catch (const std::exception&) {
        }
    }

    if (tags.buy) {
        // The amount is in the quote currency and is checked against the free quote balance before
        // buying: 30 with 25.5 free is refused and places nothing.
        const auto amount = tag_number(*tags.buy);
        if (!amount) {
            lines.push_back("BUY echoue: montant invalide '" + *tags.buy +
                            "' (un nombre est attendu, ex: EXEC_BUY:30)");
        } else if (!(*amount > 0)) {
            lines.push_back("BUY echoue: montant invalide '" + *tags.buy +
                            "' (doit etre superieur a 0)");
        } else if (!adapter) {
            lines.push_back("BUY echoue: adapter indisponible");
        } else {
            try {
                const Json portfolio = adapter->get_portfolio();
                // Thrown errors here land in the catch below, so each still gives one "BUY echoue"
                // line.
                if (is_error_record(portfolio))
                    throw std::runtime_error("solde indisponible: " +
                                             core::py_str(portfolio["error"]));
                const Json* free = member(portfolio, "quote_disponible");
                if (!free || !free->is_number())
                    throw std::runtime_error("solde libre illisible");
                // An amount equal to the free balance is allowed.
                if (*amount > free->get<double>()) {
                    lines.push_back("BUY echoue: montant " + money(*amount) + " " + quote +
                                    " superieur au solde libre (" +
                                    core::fixed(free->get<double>(), 2) + " " + quote + ")");
                } else {
                    const Json r = adapter->buy(*amount);
                    if (is_error_record(r))
                        lines.push_back("BUY echoue: " + core::py_str(r["error"]));
                    else
                        lines.push_back("BUY execute (" + mode_name + "): " + money(*amount) +
                                        " " + quote + " -> " +
                                        core::dumps_py(r, std::nullopt, false));
                }
            } catch (const std::exception& e) {
                lines.push_back(std::string("BUY echoue: ") + e.what());
            }
        }
    }
    if (tags.sell) {
        const auto percent = tag_number(*tags.sell);
        // Whole range 1 to 100 inclusive; "0.5" or "150" is refused before any adapter call.
        if (!percent || *percent < 1 || *percent > 100) {
            lines.push_back("SELL echoue: pourcentage invalide '" + *tags.sell +
                            "' (de 1 a 100 attendu, ex: EXEC_SELL:50)");
        } else if (!adapter) {
            lines.push_back("SELL echoue: adapter indisponible");
        } else {
            try {
                const Json r = adapter->sell(*percent);
                if (is_error_record(r))
                    lines.push_back("SELL echoue: " + core::py_str(r["error"]));
                else
                    lines.push_back("SELL execute (" + mode_name + "): " + money(*percent) +
                                    "% -> " + core::dumps_py(r, std::nullopt, false));
            } catch (const std::exception& e) {
                lines.push_back(std::string("SELL echoue: ") + e.what());
            }
        }
    }
    return lines;
}

// A missing model and any exception other than cancellation become a Failed reply; cancellation is
// rethrown so stopping the listener is not turned into a chat reply.
core::Task<ModelReply> ask(AskModel ask_model, std::string prompt) {
    ModelReply reply;
    if (!ask_model) {
        reply.kind = ModelReply::Kind::Failed;
        reply.text = "aucun modele disponible";
        co_return reply;
    }
    try {
        auto pending = ask_model(std::move(prompt));
        reply = co_await std::move(pending);
    } catch (const core::OperationCancelled&) {
        throw;
    } catch (const std::exception& e) {
        reply.kind = ModelReply::Kind::Failed;
        reply.text = e.what();
    }
    co_return reply;
}

}  // namespace

// A "-/" message is stored as an instruction and acknowledged, never sent to the model nor kept in
// history. Any other message goes to the model with fresh context, and only a real answer's tags
// place orders, whose results are appended to the reply.
core::Task<std::string> Chat::handle_message(std::string raw, std::string sender_id) {
    const std::string text = core::utf8_valid_or_replace(raw);
    // The prefix is tested on the untrimmed text, so " -/x" goes to the model.
    if (starts_with(text, "-/")) {
        // An instruction reaches the trading model, which places orders: in
        // a group it is taken only from the senders allowed to order.
        if (const std::string why = group_refusal(sender_id); !why.empty()) {
            log()->warn("Chat Telegram: instruction refusee ({})", why);
            co_return "Instruction refusee: " + why;
        }
        // The store write blocks, so it runs on a worker.
        auto store = core::run_sync([](const std::string& m) { return save_instruction(m); }, text);
        const std::string instruction = co_await std::move(store);
        co_return "Instruction transmise a l'agent: \"" + instruction +
            "\"\nOpus la verra au prochain cycle.";
    }

    // Recorded before the prompt is built, so the current message shows both as the last history
    // line and as the operator's message.
    remember("user", text);
    // The workers hold the options themselves: a chat cancelled meanwhile
    // may be gone before they end.
    auto read = core::run_sync([](const std::shared_ptr<const ChatOptions>& o) { return context_of(*o); },
                               options_);
    const std::string context = co_await std::move(read);
    const std::string prompt = build_prompt(context, text);

    auto call = ask(options_->ask_model, prompt);
    const ModelReply reply = co_await std::move(call);
    // For a non-Answer reply this is the error text shown to the operator.
    std::string answer = reply_text(reply);

    std::vector<std::string> results;
    // Only a real answer is read for orders: an error text quoting a tag
    // must place nothing.
    if (reply.kind == ModelReply::Kind::Answer) {
        OrderTags tags = parse_order_tags(answer);
        // Tags are removed from what the operator reads.
        answer = tags.text;
        if (tags.buy || tags.sell) {
            auto orders = core::run_sync(
                [](const std::shared_ptr<const ChatOptions>& o, const OrderTags& t,
                   const std::string& sender) { return orders_of(*o, t, sender); },
                options_, tags, sender_id);
            results = co_await std::move(orders);
            for (const auto& line : results) log()->info("Chat Telegram ordre: {}", line);
        }
    }
    // Results follow the answer after a blank line, one per line.
    if (!results.empty()) {
        answer += "\n";
        for (const auto& line : results) answer += "\n" + line;
    }
    // The remembered answer includes the order results, so the model sees them in later prompts.
    remember("assistant", answer);
    co_return answer;
}

// Retries after failure_pause until one fetch succeeds. An empty array leaves offset_ unchanged,
// and std::max keeps it from going back.
core::Task<void> Chat::skip_backlog() {
    // Asking for the last update only makes Telegram forget the earlier
    // ones, however many wait: none of them is ever answered.
    while (true) {
        auto fetch = fetch_updates(-1);
        const auto updates = co_await std::move(fetch);
        if (updates) {
            for (const auto& u : *updates)
                if (auto id = update_id(u)) offset_ = std::max(offset_, *id + 1);
            co_return;
        }
        auto pause = clock().sleep_for(options_->failure_pause);
        co_await std::move(pause);
    }
}

// Handles updates one after another, each reply sent before the next message is read.
core::Task<void> Chat::poll_once() {
    auto fetch = get_updates(offset_);
    const Json updates = co_await std::move(fetch);
    const std::string chat_id = configured_chat_id();
    for (const auto& update : updates) {
        const auto id = update_id(update);
        if (!id) continue;
        // The offset moves past every update with an id before it is handled, including ignored
        // ones, so an update whose handling throws is not fetched again.
        offset_ = *id + 1;
        const Json* message = member(update, "message");
        if (!message || !message->is_object()) continue;
        const Json* chat = member(*message, "chat");
        const Json* from = member(*message, "from");
        const Json* chat_number = chat ? member(*chat, "id") : nullptr;
        const Json* sender = from ? member(*from, "id") : nullptr;
        const Json* text = member(*message, "text");
        // Chat ids are compared as strings, the configured one verbatim; messages from any other
        // chat are dropped unanswered.
        if (!chat_number || core::py_str(*chat_number) != chat_id) continue;
        if (!text || !text->is_string() || text->get<std::string>().empty()) continue;
        auto handle =
            handle_message(text->get<std::string>(), sender ? core::py_str(*sender) : std::string());
        const std::string answer = co_await std::move(handle);
        auto send = send_message(answer);
        co_await std::move(send);
    }
}

// Cancellation ends the loop; any other error is logged and the next poll waits failure_pause
// instead of poll_pause.
core::Task<void> Chat::run() {
    {
        auto greet = send_message(kGreeting);
        co_await std::move(greet);
    }
    {
        auto skip = skip_backlog();
        co_await std::move(skip);
    }
    while (true) {
        std::string failure;
        try {
            auto poll = poll_once();
            co_await std::move(poll);
        } catch (const core::OperationCancelled&) {
            throw;
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (!failure.empty()) log()->warn("Telegram listener erreur: {}", failure);
        auto pause = clock().sleep_for(failure.empty() ? options_->poll_pause
                                                       : options_->failure_pause);
        co_await std::move(pause);
    }
}

// ------------------------------------------------------------------ the service

namespace {

// Guards g_listener, the single listener task of the process.
std::mutex g_listener_mutex;
core::TaskHandle g_listener;

// The coroutine frame holds the chat for as long as it runs; first_of ends the race when either
// the chat or the stop wait finishes.
core::Task<void> run_until_stop(std::shared_ptr<Chat> chat, core::StopEvent& stop) {
    std::vector<core::Task<void>> tasks;
    tasks.push_back(chat->run());
    tasks.push_back(stop.wait());
    auto race = core::first_of(std::move(tasks));
    co_await std::move(race);
}

}  // namespace

// Returns false only when Telegram is not configured. A listener still running is kept and the new
// options are discarded. stop is held by reference inside the task, so it must outlive the
// listener.
bool start_listener(core::Executor executor, core::StopEvent& stop, ChatOptions options) {
    if (!is_configured()) return false;
    std::lock_guard lock(g_listener_mutex);
    if (g_listener.valid() && !g_listener.done()) return true;
    auto chat = std::make_shared<Chat>(std::move(options));
    g_listener = core::spawn(std::move(executor), run_until_stop(std::move(chat), stop),
                             "telegram-listener", "xlm.telegram");
    return true;
}

// The handle is taken and the global cleared under the lock, so a later start can spawn a new
// listener; cancel and join happen outside it so the join never holds the mutex. Without a
// listener it returns at once.
core::Task<void> stop_listener() {
    core::TaskHandle handle;
    {
        std::lock_guard lock(g_listener_mutex);
        handle = g_listener;
        g_listener = core::TaskHandle();
    }
    if (!handle.valid()) co_return;
    handle.cancel();
    auto join = handle.join();
    co_await std::move(join);
}

}  // namespace orvane::telegram::telegram_listener
