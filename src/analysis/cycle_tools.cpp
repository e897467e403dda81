/*
 * Exposes the cycle flows as model tools and as a command line. Each tool handler awaits its flow
 * and wraps the result with envelope. post_trade_tool first checks and converts its arguments into
 * a PostTrade and runs the post-trade flow. For a new BUY or SELL it then queues a trade event on
 * a worker, bounded by the step timeout, and logs any failure without changing the returned
 * result. cycle_cli runs one flow on a fresh event loop, turns every exception into an error
 * record, prints JSON and always returns 0.
 */
#include "analysis/cycle_tools.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "analysis/run_cycle_impl.hpp"
#include "analysis/scoring_engine.hpp"
#include "core/logging.hpp"
#include "core/numbers.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "core/time.hpp"
#include "exchanges/base.hpp"
#include "market/binance_tools.hpp"
#include "store/db.hpp"

namespace orvane::analysis::run_cycle {

using namespace detail;
using namespace std::chrono_literals;

namespace {

// ------------------------------------------------------------ tools

Json no_params() {
    return core::NO_PARAMS();
}

Json prop(const char* type, const char* description) {
    return core::schema_prop(type, description);
}

// Only action, price, amount_eur and confidence are required; the 1 to 10 bounds for confidence
// are declared in the schema.
Json post_trade_schema() {
    Json props = Json::object();
    Json action = prop("string", "Action realisee");
    action["enum"] = Json::array({"BUY", "SELL", "HOLD"});
    props["action"] = std::move(action);
    props["price"] = prop("number", "Prix d'execution effectif");
    props["amount_eur"] =
        prop("number", "Montant en quote currency (EUR/USD/...) de la transaction");
    Json confidence = prop("integer", "Niveau de confiance de la decision (1-10)");
    confidence["minimum"] = 1;
    confidence["maximum"] = 10;
    props["confidence"] = std::move(confidence);
    props["reason"] = prop("string", "Rationale courte de la decision (max 500 caracteres)");
    props["order_id"] = prop("string",
                             "order_id de l'ordre execute (resultat de buy_xlm/sell_xlm). La "
                             "position n'est mise a jour qu'une fois par ordre, meme si "
                             "update_position a deja ete appele.");
    props["symbol"] = prop("string", core::kSymbolDescription);
    props["exchange"] = prop("string", core::kExchangeDescription);
    Json s = Json::object();
    s["type"] = "object";
    s["properties"] = std::move(props);
    s["required"] = Json::array({"action", "price", "amount_eur", "confidence"});
    return s;
}

const Json& required_arg(const Json& args, const char* key) {
    // A key that is present with a null value counts as missing.
    if (const Json* v = field(args, key); v && !v->is_null()) return *v;
    throw std::invalid_argument(std::string("parametre requis manquant: ") + key);
}

Json number_arg(const Json& args, const char* key) {
    const Json& v = required_arg(args, key);
    // Numbers pass as they are, and a string is accepted when it parses as a number: "0.25" gives
    // 0.25, while "abc" throws.
    if (v.is_number()) return v;
    if (v.is_string())
        if (auto d = core::parse_number(v.get<std::string>())) return *d;
    throw std::invalid_argument(std::string("parametre '") + key + "' non numerique");
}

std::optional<std::string> text_arg(const Json& args, const char* key) {
    const Json* v = field(args, key);
    if (!v || v->is_null()) return std::nullopt;
    // Absent or null gives nothing; a non-string value is turned into its text form instead of
    // being rejected.
    return v->is_string() ? v->get<std::string>() : core::py_str(*v);
}

// The three cycle tools take no arguments. Each awaits its flow and wraps the record with
// envelope.
core::Task<Json> run_full_cycle_tool(Json) {
    auto t = run_full_cycle_dispatch();
    Json r = co_await std::move(t);
    co_return envelope(r);
}

core::Task<Json> run_quick_cycle_tool(Json) {
    auto t = run_quick_cycle();
    Json r = co_await std::move(t);
    co_return envelope(r);
}

core::Task<Json> run_startup_tool(Json) {
    auto t = run_startup_cycle();
    Json r = co_await std::move(t);
    co_return envelope(r);
}

void send_trade_event(const CycleSources& s, const Json& args, const PostTrade& t) {
    if (!s.enqueue_event) throw std::runtime_error("cloud sync non demarre");
    Json e = Json::object();
    e["type"] = "trade_executed";
    e["symbol"] = text_arg(args, "symbol").value_or(universe::strategy::PRIMARY_SYMBOL());
    e["side"] = upper(t.action);
    // Example: 50 EUR at price 0.25 gives quantity 200 and fees 0.0375 (0.075 % of the amount). A
    // price of 0 or less gives quantity 0 instead of dividing by it.
    const double price = number_or_zero(t.price), amount = number_or_zero(t.amount_eur);
    e["quantity"] = price > 0 ? amount / price : 0.0;
    e["price"] = price;
    e["fees_eur"] = amount * 0.00075;
    std::optional<double> conf = loose_number(&t.confidence);
    // The magnitude check keeps the cast to long long in range. An unreadable or huge confidence
    // goes out as 5, and a fractional one is truncated, so 7.9 becomes 7.
    e["confidence"] = conf && std::fabs(*conf) < 9e18 ? static_cast<long long>(*conf) : 5;
    e["reasoning"] = core::utf8_prefix(t.reason, 500);
    s.enqueue_event(e);
}

core::Task<Json> post_trade_tool(Json args) {
    PostTrade t;
    t.action = upper(text_arg(args, "action").value_or(""));
    // A missing or empty action fails before anything runs; HOLD passes and reaches the flow.
    if (t.action.empty()) throw std::invalid_argument("parametre requis manquant: action");
    t.price = number_arg(args, "price");
    t.amount_eur = number_arg(args, "amount_eur");
    t.confidence = required_arg(args, "confidence");
    t.reason = text_arg(args, "reason").value_or("");
    t.order_id = text_arg(args, "order_id");
    // An empty order_id counts as none.
    if (t.order_id && t.order_id->empty()) t.order_id.reset();
    t.symbol = text_arg(args, "symbol");
    t.exchange = text_arg(args, "exchange");
    auto flow = run_post_trade(t);
    Json r = co_await std::move(flow);
    // HOLD and a result flagged duplicate send no event, so one order gives at most one event.
    if ((t.action == "BUY" || t.action == "SELL") && !is_true(r, "duplicate")) {
        const CycleOptions opt = current_options();
        // The lambda captures the sources, arguments and trade by copy, so it owns everything it
        // reads on the worker. An exception becomes its text, and an empty text means the event
        // was queued.
        auto event = core::run_sync([s = current_sources(), args, t]() -> std::string {
            try {
                send_trade_event(s, args, t);
                return {};
            } catch (const std::exception& e) {
                return e.what();
            }
        });
        auto bounded = core::with_timeout(std::move(event), opt.step_timeout, clock_of(opt));
        auto failure = co_await std::move(bounded);
        // No value means the timeout elapsed, and its text then stands for the failure. Either way
        // only a debug line is written, and the trade result is returned unchanged.
        const std::string text = failure ? *failure : timeout_text(opt.step_timeout);
        if (!text.empty()) log()->debug("Cloud enqueue trade erreur: {}", text);
    }
    co_return envelope(r);
}

// ------------------------------------------------------------ command line

template <class T>
T run_on_loop(core::Task<T> task) {
    // Each command line call gets its own event loop, which runs the task to completion and
    // returns its result.
    core::EventLoop loop;
    return loop.run(std::move(task));
}

double cli_number(const std::vector<std::string>& args, std::size_t i, const char* what) {
    // Throws when the argument is missing or does not parse as a number; cycle_cli turns both
    // cases into an error record.
    if (args.size() <= i) throw std::invalid_argument(std::string("argument manquant: ") + what);
    auto v = core::parse_number(args[i]);
    if (!v)
        throw std::invalid_argument(std::string("nombre invalide pour ") + what + ": " + args[i]);
    return *v;
}

}  // namespace

// ------------------------------------------------------------ tools

std::vector<core::SdkTool> cycle_tools() {
    // The run_full_cycle tool goes through run_full_cycle_dispatch, while the command line "full"
    // calls run_standalone_full_cycle.
    std::vector<core::SdkTool> tools;
    tools.push_back(core::tool(
        "run_full_cycle",
        "Lance un cycle de collecte complet en un seul appel. Dispatch automatique (V7-A5) : "
        "mono-paire (run_full_cycle_async, 14 blocs, retro-compat) si une seule paire active OU "
        "multi-paire (run_full_cycle_multipair_async, resultats par exchange:symbol) si "
        "ORVANE_ACTIVE_PAIRS contient plusieurs paires. Read-only, idempotent (cache Redis 30s). "
        "A utiliser au debut de chaque cycle de decision Claude.",
        no_params(), [](Json args) { return run_full_cycle_tool(std::move(args)); }));
    tools.push_back(core::tool(
        "run_startup", "Startup: walk-forward + backtest + ML optimize + session_history",
        no_params(), [](Json args) { return run_startup_tool(std::move(args)); }));
    tools.push_back(core::tool(
        "run_quick_cycle",
        "V7-A7 \u2014 Cycle l\u00e9ger (portfolio + market + advanced + sentiment) pour Opus en "
        "HOLD. Skip les blocs lourds (candles 4h, full_analysis, market_intel, multi_pair). "
        "Economise tokens quand pas de d\u00e9cision active \u00e0 prendre. Read-only, idempotent.",
        no_params(), [](Json args) { return run_quick_cycle_tool(std::move(args)); }));
    tools.push_back(core::tool(
        "post_trade",
        "Workflow post-trade : met a jour la position interne, declenche le post-mortem si SELL, "
        "regenere le dashboard, et notifie Telegram. A appeler immediatement apres un BUY/SELL "
        "execute via buy_xlm/sell_xlm/buy_xlm_oco. NON-idempotent : chaque appel ajoute une "
        "entree historique.",
        post_trade_schema(), [](Json args) { return post_trade_tool(std::move(args)); }));
    return tools;
}

// ------------------------------------------------------------ command line

int cycle_cli(const std::vector<std::string>& args, std::ostream& out) {
    // With no arguments the command is the full cycle.
    const std::string command = args.empty() ? "full" : args[0];
    Json result;
    try {
        if (command == "full") {
            result = run_on_loop(run_standalone_full_cycle());
        } else if (command == "startup") {
            result = run_on_loop(run_startup_cycle());
        } else if (command == "quick") {
            result = run_on_loop(run_quick_cycle());
        } else if (command == "post_trade") {
            // post_trade takes action, price, amount and confidence, then an optional reason. The
            // confidence is truncated to an integer, and no order_id, symbol or exchange can be
            // given on this path.
            if (args.size() < 2) throw std::invalid_argument("argument manquant: action");
            PostTrade t;
            t.action = upper(args[1]);
            t.price = cli_number(args, 2, "price");
            t.amount_eur = cli_number(args, 3, "amount");
            const double conf = cli_number(args, 4, "confidence");
            t.confidence = static_cast<long long>(conf);
            t.reason = args.size() > 5 ? args[5] : "";
            result = run_on_loop(run_post_trade(std::move(t)));
        } else if (command == "save_session") {
            if (args.size() < 2) throw std::invalid_argument("argument manquant: resume JSON");
            // The summary must parse to an object; any other JSON is refused before anything is
            // saved.
            const auto summary = core::parse_tolerant(args[1]);
            if (!summary || !summary->is_object())
                throw std::invalid_argument("resume JSON invalide (un objet est attendu)");
            result = store::db::save_session_summary(*summary);
        } else if (command == "get_session_history") {
            result = store::db::load_session_history();
        } else {
            // An unknown command is reported in the printed record, not through the exit code.
            result = error_record("Unknown command: " + command);
        }
    } catch (const std::exception& e) {
        result = error_record(e.what());
    }
    // The output is the record made JSON-safe and printed with an indent of 2. The return value is
    // 0 in every case, errors included.
    out << core::dumps_py(core::json_safe(result), 2) << "\n";
    return 0;
}

}  // namespace orvane::analysis::run_cycle
