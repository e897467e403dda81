/*
 * Builds the model's toolkit and the handlers behind this module's own tools. Read and order tools
 * share one path. run_read or run_order moves the arguments to a worker with run_sync and picks an
 * exchange access through the resolver set by set_adapter_resolver. It then calls the tool's
 * operation and wraps the record in an MCP envelope. The resolver, the reads' fall-back flag and
 * the router call are process-wide hooks under one mutex, handed out as shared_ptr copies so a
 * concurrent set never destroys a function in use. all_tools adds the other modules' tools and
 * orders them all by master_tool_order.
 */
#include "agent/tool_server.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "agent/host/command_policy.hpp"
#include "positions/persistence.hpp"
#include "positions/position_manager.hpp"
#include "market/binance_tools.hpp"
#include "core/logging.hpp"
#include "core/numbers.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "core/time.hpp"
#include "core/url.hpp"
#include "store/db.hpp"
#include "net/http_client.hpp"
#include "analysis/run_cycle.hpp"
#include "analysis/cycle_tools.hpp"
#include "analysis/multi_pair.hpp"
#include "analysis/projection_tracker.hpp"
#include "llm/cost_tracker.hpp"
#include "llm/router.hpp"
#include "analysis/scoring_engine.hpp"
#include "regime/detector.hpp"
#include "analysis/advanced_analysis.hpp"
#include "market/liquidations.hpp"
#include "market/market_intel.hpp"
#include "telegram/telegram_alerts.hpp"
#include "backtest/expert_review.hpp"
#include "backtest/walk_forward.hpp"
#include "learning/edge/pipeline.hpp"
#include "learning/lesson_distiller.hpp"
#include "learning/ml/explainer.hpp"
#include "learning/ml/walk_forward_ml.hpp"
#include "universe/strategy.hpp"

namespace orvane::agent::tool_server {
namespace {

auto log() { return core::get_logger("ZAR_EZIRO"); }

// ------------------------------------------------------------ shared state

std::mutex g_hooks_mutex;
// Held as a shared_ptr to const so resolver() can return a copy under the lock. Callers then
// invoke it without the lock, and a replacement never frees a function being called.
std::shared_ptr<const AdapterResolver> g_resolver;
// Reads fall back to the live Binance toolkit only for a live agent: a paper
// or test-network agent must never be shown the real account as its own.
bool g_reads_fall_back = true;
std::shared_ptr<const RouterCall> g_router;

std::shared_ptr<const AdapterResolver> resolver() {
    std::lock_guard lock(g_hooks_mutex);
    return g_resolver;
}

std::shared_ptr<const RouterCall> router() {
    std::lock_guard lock(g_hooks_mutex);
    return g_router;
}

// ------------------------------------------------------------ parameters

std::optional<std::string> opt_string(const Json& args, const char* key) {
    // A non-string value comes back as its JSON text, e.g. 5 as "5". A key that is absent or null
    // gives nullopt.
    if (!args.is_object()) return std::nullopt;
    const auto it = args.find(key);
    if (it == args.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

// Numbers from the model are finite, whatever the text it sent ("nan",
// "1e400"): nothing downstream has to guess what an infinity means.
std::optional<double> opt_number(const Json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    const auto it = args.find(key);
    if (it == args.end() || it->is_null()) return std::nullopt;
    std::optional<double> v;
    // A boolean, array or object leaves v empty and is refused as non-numeric.
    if (it->is_number()) v = it->get<double>();
    else if (it->is_string()) v = core::parse_number(it->get<std::string>());
    if (!v) throw std::invalid_argument("parametre '" + std::string(key) + "' non numerique");
    if (!std::isfinite(*v))
        throw std::invalid_argument("parametre '" + std::string(key) + "' non fini");
    return v;
}

// A count from the model within [lo, hi] (the fraction dropped), checked
// before any cast; nullopt with `why` set for anything else.
std::optional<int> opt_count(const Json& args, const char* key, int fallback, int lo, int hi,
                             std::string& why) {
    std::optional<double> v;
    try {
        v = opt_number(args, key);
    } catch (const std::invalid_argument& e) {
        why = e.what();
    }
    // An absent or null key returns the fallback without any range check. Example with lo 1 and hi
    // 1000: 12.9 passes and becomes 12, and 1000.5 passes as 1000 because it is below 1001. 0.5
    // and 1001 are refused.
    if (why.empty() && !v) return fallback;
    // The range is compared as doubles before the cast, so a value such as 1e300 never reaches
    // static_cast<int>.
    if (why.empty() && *v >= lo && *v < double(hi) + 1) return static_cast<int>(std::trunc(*v));
    // Both a range failure and a parse failure end here, and the parse text in why is replaced by
    // this range message.
    why = "parametre '" + std::string(key) + "' hors limites: entier de " + std::to_string(lo) +
          " a " + std::to_string(hi) + " attendu";
    return std::nullopt;
}

// A present value goes through all of opt_number's checks. Absent or null is reported as a missing
// required parameter.
double required_number(const Json& args, const char* key) {
    if (auto v = opt_number(args, key)) return *v;
    throw std::invalid_argument("parametre requis manquant: " + std::string(key));
}

// Unlike the opt_ helpers, a key present with null counts as given and comes back as null.
const Json& required(const Json& args, const char* key) {
    if (args.is_object()) {
        const auto it = args.find(key);
        if (it != args.end()) return *it;
    }
    throw std::invalid_argument("parametre requis manquant: " + std::string(key));
}

std::string exchange_of(const Json& args) {
    // Lowercased; an empty "exchange" also means binance.
    std::string e = opt_string(args, "exchange").value_or("binance");
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
    return e.empty() ? "binance" : e;
}

std::string trimmed(std::string s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    // Example: "  ab \n" gives "ab". Text made only of whitespace gives "".
    return s.substr(first, last - first + 1);
}

// Every handler's record goes through core::json_safe before mcp_result wraps it.
Json envelope(const Json& record) { return agent::host::mcp_result(core::json_safe(record)); }

// ------------------------------------------------------------ exchanges

// A live agent's reads may fall back to the Binance toolkit whatever the
// reason; another mode's get null and the reason.
std::shared_ptr<exchanges::MarketAccess> access_for_read(const std::string& exchange,
                                                         std::string& why) {
    // The flag is copied under the lock, so the rest of the choice runs unlocked.
    bool fall_back;
    {
        std::lock_guard lock(g_hooks_mutex);
        fall_back = g_reads_fall_back;
    }
    // With a resolver, a null access or a throw sets why. A live agent then falls through to the
    // Binance toolkit, and any other mode returns null. With no resolver installed, every mode
    // reads from the toolkit.
    if (auto r = resolver(); r && *r) {
        try {
            if (auto access = (*r)(exchange)) return access;
            why = "adaptateur indisponible";
        } catch (const std::exception& e) {
            why = e.what();
            log()->debug("Adaptateur {} indisponible: {}", exchange, e.what());
        }
        if (!fall_back) return nullptr;
    }
    return exchanges::binance_toolkit_access();
}

// Orders never change exchange (or trading mode) behind the model's back.
std::shared_ptr<exchanges::MarketAccess> access_for_order(const std::string& exchange, std::string& why) {
    // Unlike reads, a resolver failure is final in every mode. With no resolver, only "binance"
    // maps to the toolkit, and any other name is refused.
    if (auto r = resolver(); r && *r) {
        try {
            if (auto access = (*r)(exchange)) return access;
            why = "adaptateur indisponible";
        } catch (const std::exception& e) {
            why = e.what();
        }
        return nullptr;
    }
    if (exchange == "binance") return exchanges::binance_toolkit_access();
    why = "exchange non supporte";
    return nullptr;
}

Json order_refused(const std::string& exchange, const std::string& why) {
    return Json{{"error", "Ordre refuse: exchange '" + exchange + "' indisponible (" + why +
                              "). Aucun ordre passe."}};
}

// ------------------------------------------------------------ handlers

using ReadFn = Json (*)(exchanges::MarketAccess&, const Json& args);

core::Task<Json> run_read(Json args, ReadFn fn) {
    // The arguments and the operation are moved into the worker lambda. The blocking exchange call
    // runs there, and the coroutine only awaits its record.
    auto work = core::run_sync([args = std::move(args), fn] {
        const std::string exchange = exchange_of(args);
        std::string why;
        auto access = access_for_read(exchange, why);
        if (!access)
            return Json{{"error", "Exchange '" + exchange + "' indisponible (" + why + ")"}};
        return fn(*access, args);
    });
    Json record = co_await std::move(work);
    co_return envelope(record);
}

// The operation of each read tool on the chosen exchange.
Json read_portfolio(exchanges::MarketAccess& a, const Json& p) {
    return a.get_portfolio(opt_string(p, "symbol"));
}
Json read_market_data(exchanges::MarketAccess& a, const Json& p) {
    return a.get_market_data(opt_string(p, "symbol"));
}
Json read_advanced_data(exchanges::MarketAccess& a, const Json& p) {
    return a.get_advanced_data(opt_string(p, "symbol"));
}
Json read_sentiment(exchanges::MarketAccess& a, const Json& p) {
    return a.get_sentiment(opt_string(p, "symbol"));
}
Json read_fees(exchanges::MarketAccess& a, const Json& p) { return a.get_fee_info(opt_string(p, "symbol")); }
Json read_candles(exchanges::MarketAccess& a, const Json& p) {
    const std::string interval = opt_string(p, "interval").value_or("1h");
    std::string why;
    // Binance serves at most 1000 candles a request.
    const auto limit = opt_count(p, "limit", 12, 1, 1000, why);
    if (!limit) return Json{{"error", why}};
    return a.get_candles(interval, *limit, opt_string(p, "symbol"));
}

using OrderFn = Json (*)(exchanges::MarketAccess&, const Json& args);

core::Task<Json> run_order(Json args, OrderFn fn) {
    auto work = core::run_sync([args = std::move(args), fn] {
        const std::string exchange = exchange_of(args);
        std::string why;
        // An order the journal and positions cannot record is an order the
        // agent will not remember.
        if (!store::db::orders_allowed(&why)) {
            log()->error("Ordre refuse: {}", why);
            return Json{{"error", "Ordre refuse: " + why + ". Aucun ordre passe."}};
        }
        auto access = access_for_order(exchange, why);
        // Refusals come back as records, not exceptions, so the model reads them as a normal tool
        // result.
        if (!access) {
            log()->warn("Ordre refuse: exchange {} indisponible ({})", exchange, why);
            return order_refused(exchange, why);
        }
        return fn(*access, args);
    });
    Json record = co_await std::move(work);
    co_return envelope(record);
}

// The operation of each order tool on the chosen exchange.
Json place_buy(exchanges::MarketAccess& a, const Json& p) {
    // A missing or non-numeric amount_eur throws invalid_argument before buy() is reached.
    return a.buy(required_number(p, "amount_eur"), opt_number(p, "limit_price"),
                 opt_string(p, "symbol"));
}
Json place_sell(exchanges::MarketAccess& a, const Json& p) {
    return a.sell(required_number(p, "percentage"), opt_number(p, "limit_price"),
                  opt_string(p, "symbol"));
}
// take_profit and stop_loss are required numbers; entry_price may be absent.
Json place_buy_with_oco(exchanges::MarketAccess& a, const Json& p) {
    return a.buy_with_oco(required_number(p, "amount_eur"), opt_number(p, "entry_price"),
                          required_number(p, "take_profit"), required_number(p, "stop_loss"),
                          opt_string(p, "symbol"));
}

// The router call on a worker; nullopt when there is no router or it failed
// (the failure logged at debug level under `fallback_log`).
std::optional<std::string> ask_router(const char* task_type, const std::string& message,
                                      int max_tokens, const char* fallback_log) {
    // The hook is copied under the lock and then called unlocked on the caller's worker, with
    // temperature 0.2. The answer is trimmed.
    auto call = router();
    if (!call || !*call) {
        log()->debug("{}: routeur LLM indisponible", fallback_log);
        return std::nullopt;
    }
    try {
        return trimmed((*call)(task_type, message, max_tokens, 0.2));
    } catch (const std::exception& e) {
        log()->debug("{}: {}", fallback_log, e.what());
        return std::nullopt;
    }
}

core::Task<Json> save_session_tool(Json args) {
    auto work = core::run_sync([args = std::move(args)] {
        Json params = args.is_object() ? args : Json::object();
        const auto summary = opt_string(params, "summary");
        // Only summaries over 200 characters, counted as UTF-8 characters and not bytes, are
        // condensed. The condensed text is kept only when it is longer than 20 characters. The
        // original summary stays in params either way.
        if (summary && core::utf8_length(*summary) > 200) {
            const std::string prompt =
                "Condense ce résumé de session de trading en 3-4 phrases factuelles (français, "
                "ton direct, max 400 caractères) : " +
                *summary;
            if (auto reply = ask_router("trade_summary", prompt, 200, "save_session condense fallback");
                reply && core::utf8_length(*reply) > 20)
                params["summary_concise"] = *reply;
        }
        return store::db::save_session_summary(params);
    });
    Json record = co_await std::move(work);
    co_return envelope(record);
}

// The tool takes no parameters and ignores any it is sent.
core::Task<Json> get_session_history_tool(Json) {
    auto work = core::run_sync([] { return store::db::load_session_history(); });
    Json record = co_await std::move(work);
    co_return envelope(record);
}

// A SELL's realised result against the average entry of its market's
// position record (a closing update keeps avg_price): the journal then holds
// outcomes that the edge pipeline and the post-mortems learn from. Nothing
// without a known average price.
std::optional<std::pair<double, Json>> sell_outcome(const Json& action, const Json& price,
                                                    const Json& symbol, const Json& reasoning) {
    // The action is matched case-insensitively. Example: "sell" at "0.40" against avg_price 0.32
    // gives (0.40 - 0.32) / 0.32 * 100 = 25.0 percent, rounded to 2 places. The reasoning becomes
    // the exit reason.
    if (!action.is_string()) return std::nullopt;
    std::string a = action.get<std::string>();
    for (auto& c : a) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (a != "SELL") return std::nullopt;
    const std::optional<double> exit =
        price.is_number() ? std::optional<double>(price.get<double>())
        : price.is_string() ? core::parse_number(price.get<std::string>())
                            : std::nullopt;
    // An exit price that is unparsable, non-finite or not positive gives no outcome. The same
    // check on the average below keeps the division away from zero.
    if (!exit || !std::isfinite(*exit) || *exit <= 0) return std::nullopt;
    // A symbol that is not a string is passed to market_key as nullopt.
    const std::string key = positions::position_manager::market_key(
        symbol.is_string() ? std::optional<std::string>(symbol.get<std::string>()) : std::nullopt);
    const Json position = positions::position_manager::get_position(nullptr, key);
    const auto avg_it = position.find("avg_price");
    if (avg_it == position.end() || !avg_it->is_number()) return std::nullopt;
    const double avg = avg_it->get<double>();
    if (!std::isfinite(avg) || avg <= 0) return std::nullopt;
    return std::make_pair(core::py_round((*exit - avg) / avg * 100, 2),
                          reasoning.is_null() ? Json("") : reasoning);
}

core::Task<Json> save_trade_tool(Json args) {
    auto work = core::run_sync([args = std::move(args)] {
        // A missing required field throws here, before any record is built or written.
        const Json& action = required(args, "action");
        const Json& price = required(args, "price");
        const Json& confidence = required(args, "confidence");
        const Json& reasoning = required(args, "reasoning");
        const std::string ts = core::iso_local_py(std::chrono::system_clock::now());
        // text_or stores the value through core::py_str, while value_or stores it unchanged. Both
        // treat null as absent.
        auto text_or = [&](const char* key, const char* fallback) -> Json {
            const auto it = args.find(key);
            return it == args.end() || it->is_null() ? Json(fallback) : Json(core::py_str(*it));
        };
        auto value_or = [&](const char* key, Json fallback) -> Json {
            const auto it = args.find(key);
            return it == args.end() || it->is_null() ? fallback : *it;
        };
        Json symbol = value_or("symbol", nullptr);
        // With no symbol, the strategy's primary symbol is used, and XLMEUR when that lookup
        // throws.
        if (symbol.is_null()) {
            try {
                symbol = universe::strategy::PRIMARY_SYMBOL();
            } catch (const std::exception&) {
                symbol = "XLMEUR";
            }
        }
        Json record = Json::object();
        record["timestamp"] = ts;
        record["action"] = action;
        record["symbol"] = core::py_str(symbol);
        record["price"] = core::py_str(price);
        record["amount_eur"] = text_or("amount_eur", "0");
        record["confidence"] = core::py_str(confidence);
        record["score"] = value_or("score", 0);
        record["score_action"] = value_or("score_action", "HOLD");
        // Trades saved through this tool are always recorded with override false.
        record["override"] = false;
        Json context = Json::object();
        context["reasoning"] = reasoning.is_null() ? Json("") : reasoning;
        context["market_context"] = value_or("market_context", "");
        context["candle_analysis"] = value_or("candle_analysis", "");
        context["expected_target"] = value_or("expected_target", 0);
        context["what_to_watch"] = value_or("what_to_watch", "");
        record["trade_context"] = std::move(context);
        // Only a SELL with a known, positive average entry gets pnl_pct and exit_reason. BUY and
        // HOLD records never carry them.
        if (const auto outcome = sell_outcome(action, price, record["symbol"], reasoning)) {
            record["pnl_pct"] = outcome->first;
            record["exit_reason"] = outcome->second;
        }
        // A HOLD replaces the previous HOLD in the same transaction.
        store::db::record_trade(record);
        return Json{{"status", "saved"}, {"trade", action}, {"timestamp", ts}};
    });
    Json record = co_await std::move(work);
    co_return envelope(record);
}

core::Task<Json> save_learning_note_tool(Json args) {
    auto work = core::run_sync([args = std::move(args)] {
        const Json& lesson_value = required(args, "lesson");
        // A non-string lesson is kept as its JSON text.
        const std::string raw =
            lesson_value.is_string() ? lesson_value.get<std::string>() : lesson_value.dump();
        const std::string applies_to = opt_string(args, "applies_to").value_or("General");
        std::string lesson = raw;
        // Lessons of up to 60 characters are stored as given. Longer ones are reworded only when
        // the router answers with more than 10 characters.
        if (core::utf8_length(raw) > 60) {
            const std::string prompt =
                "Reformule cette leçon de trading en une consigne impérative claire et concise "
                "(une seule phrase, max 200 caractères, français, ton direct, format \"Si X alors "
                "Y\"). Leçon brute : " +
                raw;
            if (auto reply = ask_router("learning_note", prompt, 150,
                                        "learning_note reformulation fallback to raw");
                reply && core::utf8_length(*reply) > 10)
                lesson = *reply;
        }
        // reworded is false when the router returns the same text, and lesson_raw is then null.
        const bool reworded = lesson != raw;
        Json note = Json::object();
        note["timestamp"] = core::iso_local_py(std::chrono::system_clock::now());
        note["lesson"] = lesson;
        note["lesson_raw"] = reworded ? Json(raw) : Json(nullptr);
        note["applies_to"] = applies_to;

        // Read-change-write in one store transaction, so positions and
        // baskets written meanwhile are never overwritten by an older copy.
        bool duplicate = false;
        std::size_t total = 0;
        store::db::update_memory({"learning_notes"}, [&](Json& memory) {
            Json& notes = memory["learning_notes"];
            // The notes array is created on first use. Any other value stored under learning_notes
            // is replaced by an empty array.
            if (!notes.is_array()) notes = Json::array();
            for (const Json& n : notes) {
                std::string existing;
                if (n.is_object()) {
                    const auto it = n.find("lesson");
                    existing = it != n.end() && it->is_string() ? it->get<std::string>() : "";
                } else {
                    existing = n.is_string() ? n.get<std::string>() : n.dump();
                }
                // A note matches when its lesson equals either the new wording or the raw text, so
                // a reworded and a plain save of the same lesson are both duplicates. Notes that
                // are strings or other values are compared by their text.
                if (existing == lesson || existing == raw) {
                    duplicate = true;
                    return;
                }
            }
            notes.push_back(note);
            // total is set only on an actual append. It stays 0 for a duplicate, which returns
            // before using it.
            total = notes.size();
        });
        if (duplicate) return Json{{"status", "duplicate"}};
        return Json{{"status", "saved"}, {"total_notes", total}, {"reformulated", reworded}};
    });
    Json record = co_await std::move(work);
    co_return envelope(record);
}

// Only http and https pass, and a URL that core::parse_url rejects is refused as well.
bool http_scheme(const std::string& url) {
    const auto parsed = core::parse_url(url);
    return parsed && (parsed->scheme == "http" || parsed->scheme == "https");
}

// Blocking GET of a public page; the text or an error text.
struct PageResult {
    std::optional<std::string> text;
    std::string error;
};

// `chosen_by_model`: the address comes from the model (which reads web
// pages), so only public addresses are reached, on every hop.
PageResult fetch_page(const std::string& url, std::vector<std::pair<std::string, std::string>> headers,
                      std::size_t max_bytes, bool chosen_by_model) {
    if (!http_scheme(url)) return {std::nullopt, "URL refusee: seules les adresses http et https sont permises"};
    net::HttpRequest req = net::get(url);
    // The public-address rule and the loopback setting apply only to model-chosen addresses. The
    // search fetch, whose base address comes from the settings, leaves both off.
    req.public_addresses_only = chosen_by_model;
    req.allow_loopback = chosen_by_model && core::settings().web_fetch_allow_loopback;
    req.headers = std::move(headers);
    req.total_timeout = std::chrono::seconds(15);
    req.connect_timeout = std::chrono::seconds(10);
    // Plain http is allowed and redirects are followed, with 10 s to connect and 15 s in total.
    req.allow_plain_http = true;
    req.follow_redirects = true;
    req.max_body_bytes = max_bytes;
    const net::HttpResponse res = net::http_client().perform(req);
    // A body cut at max_body_bytes still counts as a page. Such a response is kept when it was
    // truncated with a "body larger than" error, whatever its outcome.
    const bool capped = res.truncated && res.error.rfind("body larger than", 0) == 0;
    if (res.outcome != net::HttpResponse::Outcome::Answered && !capped)
        return {std::nullopt, res.error.empty() ? "requete echouee" : res.error};
    // Any status outside 2xx is an error. For example, 404 becomes "404 Client Error for url:
    // ...", with the URL passed through redact_url.
    if (res.status < 200 || res.status >= 300)
        return {std::nullopt, std::to_string(res.status) +
                                  (res.status >= 500 ? " Server Error" : " Client Error") +
                                  " for url: " + core::redact_url(url)};
    // Invalid UTF-8 bytes are replaced so the text can go into JSON.
    return {core::utf8_valid_or_replace(res.body), {}};
}

constexpr std::size_t kFetchChars = 10000;

core::Task<Json> web_fetch_tool(Json args) {
    auto work = core::run_sync([args = std::move(args)] {
        // A missing url becomes "", which http_scheme refuses, so the error record carries an
        // empty url.
        const std::string url = opt_string(args, "url").value_or("");
        std::vector<std::pair<std::string, std::string>> headers;
        bool has_agent = false;
        if (const auto it = args.find("headers"); it != args.end() && it->is_object()) {
            for (const auto& [k, v] : it->items()) {
                // A header given under exactly the name User-Agent takes the place of the default
                // one.
                if (k == "User-Agent") has_agent = true;
                // Non-string header values are sent as their JSON text.
                headers.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
            }
        }
        if (!has_agent) headers.emplace_back("User-Agent", "Mozilla/5.0 ZAR-Eziro/1.0");
        // A character is at most 4 bytes: reading stops once the part shown is
        // certainly complete (a few bytes more tell that it was cut).
        PageResult page = fetch_page(url, std::move(headers), kFetchChars * 4 + 4, true);
        if (!page.text) return Json{{"error", page.error}, {"url", url}};
        std::string content = std::move(*page.text);
        // Example: a 12000-character page is cut to its first 10000 characters plus the truncation
        // mark. A 9000-character page is returned whole.
        if (core::utf8_length(content) > kFetchChars)
            content = core::utf8_prefix(content, kFetchChars) + "\n... (tronque)";
        return Json{{"status", "ok"}, {"url", url}, {"content", content}};
    });
    Json record = co_await std::move(work);
    co_return envelope(record);
}

// Drops everything between < and >, and also a stray > outside a tag. Entities such as &amp; stay
// as they are.
std::string strip_tags(std::string_view html) {
    std::string out;
    bool in_tag = false;
    for (char c : html) {
        if (c == '<') in_tag = true;
        else if (c == '>') in_tag = false;
        else if (!in_tag) out += c;
    }
    // Only leading and trailing whitespace is removed; whitespace inside the text stays.
    return trimmed(out);
}

// Inner HTML of every anchor whose opening tag starts with `prefix`, with
// the text right after the prefix (the href value for result links).
std::vector<std::pair<std::string, std::string>> anchors(const std::string& html,
                                                         std::string_view prefix) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t pos = 0;
    // Each match runs to the next '>' and then to the next "</a>". The search resumes at that
    // closing tag, so anchors never overlap. An unclosed tag or anchor ends the scan.
    while ((pos = html.find(prefix, pos)) != std::string::npos) {
        const std::size_t after = pos + prefix.size();
        const std::size_t tag_end = html.find('>', after);
        if (tag_end == std::string::npos) break;
        const std::size_t close = html.find("</a>", tag_end);
        if (close == std::string::npos) break;
        // Example: with the prefix `<a x href="`, the anchor `<a x href="u">T</a>` gives the pair
        // (`u"`, `T`). The first part runs to the end of the opening tag.
        out.emplace_back(html.substr(after, tag_end - after),
                         html.substr(tag_end + 1, close - tag_end - 1));
        pos = close;
    }
    return out;
}

core::Task<Json> web_search_tool(Json args) {
    auto work = core::run_sync([args = std::move(args)] {
        try {
            const std::string query = opt_string(args, "query").value_or("");
            std::string why;
            // max_results runs from 0 to 100 and defaults to 5. 0 returns an empty result list.
            const auto max_results = opt_count(args, "max_results", 5, 0, 100, why);
            if (!max_results) return Json{{"error", why}};
            // The query is percent-encoded into the q parameter of the configured search base,
            // with /html/ joined onto that base.
            const std::string url = core::join_url(core::settings().web_search_url, "/html/") +
                                    "?q=" + core::percent_encode(query);
            // The page is read up to 4 MiB (4 << 20 bytes).
            PageResult page = fetch_page(url, {{"User-Agent", "Mozilla/5.0"}}, 4u << 20, false);
            if (!page.text) return Json{{"error", page.error}};
            return Json{{"query", query}, {"results", parse_search_results(*page.text, *max_results)}};
        } catch (const std::exception& e) {
            return Json{{"error", std::string(e.what())}};
        }
    });
    Json record = co_await std::move(work);
    co_return envelope(record);
}

core::Task<Json> run_command_tool(Json args) {
    auto work = core::run_sync([args = std::move(args)] {
        // Arguments that are not an object, or a command that is missing or not a string, become
        // an empty command. run_restricted_command then answers that.
        const auto it = args.is_object() ? args.find("command") : args.end();
        const std::string command =
            args.is_object() && it != args.end() && it->is_string() ? it->get<std::string>() : "";
        return agent::host::run_restricted_command(command, core::settings().agent_dir);
    });
    Json record = co_await std::move(work);
    co_return envelope(record);
}

// ------------------------------------------------------------ schemas

using core::object_schema;

Json prop(const char* type, const char* description = nullptr) {
    return core::schema_prop(type, description);
}

using core::kExchangeDescription;
using core::kSymbolDescription;
constexpr const char* kLimitPriceDescription = "Prix limite. Defaut=prix actuel.";

// Wraps a plain handler function pointer as a tool; the lambda only forwards the arguments.
agent::host::SdkTool make(const char* name, std::string description, Json schema,
                        core::Task<Json> (*handler)(Json)) {
    return agent::host::tool(name, std::move(description), std::move(schema),
                           [handler](Json args) { return handler(std::move(args)); });
}

// read_tool and order_tool differ only in their runner. Orders go through run_order, which adds
// the store check and never falls back to another exchange.
agent::host::SdkTool read_tool(const char* name, std::string description, Json schema, ReadFn fn) {
    return agent::host::tool(name, std::move(description), std::move(schema),
                           [fn](Json args) { return run_read(std::move(args), fn); });
}

agent::host::SdkTool order_tool(const char* name, std::string description, Json schema, OrderFn fn) {
    return agent::host::tool(name, std::move(description), std::move(schema),
                           [fn](Json args) { return run_order(std::move(args), fn); });
}

}  // namespace

void set_adapter_resolver(AdapterResolver r, exchanges::TradeMode mode) {
    std::lock_guard lock(g_hooks_mutex);
    // The flag and the resolver change together under one lock. An empty function clears the
    // resolver, and reads and binance orders then use the toolkit directly.
    g_reads_fall_back = mode == exchanges::TradeMode::Live;
    g_resolver = r ? std::make_shared<const AdapterResolver>(std::move(r)) : nullptr;
}

void set_router_call(RouterCall call) {
    std::lock_guard lock(g_hooks_mutex);
    // An empty call clears the router, and save_session and save_learning_note then keep their
    // text as given.
    g_router = call ? std::make_shared<const RouterCall>(std::move(call)) : nullptr;
}

Json parse_search_results(const std::string& html, int max_results) {
    Json results = Json::array();
    for (const auto& [href_and_rest, inner] :
         anchors(html, R"(<a rel="nofollow" class="result__a" href=")")) {
        if (static_cast<int>(results.size()) >= max_results) break;
        // href_and_rest runs from after the prefix to the end of the opening tag, so cutting it at
        // the first quote leaves the bare href.
        const std::string url = href_and_rest.substr(0, href_and_rest.find('"'));
        const std::string title = strip_tags(inner);
        if (url.empty() || title.empty()) continue;
        results.push_back(Json{{"title", title}, {"url", url}});
    }
    std::size_t i = 0;
    // Snippets are paired with results by position: the i-th snippet goes to the i-th kept result.
    // Snippets beyond the last result are ignored.
    for (const auto& [rest, inner] : anchors(html, R"(<a class="result__snippet")")) {
        if (i < results.size()) results[i]["snippet"] = strip_tags(inner);
        ++i;
    }
    return results;
}

// This module's own tools, in a fixed order that all_tools later reorders.
std::vector<agent::host::SdkTool> core_tools() {
    std::vector<agent::host::SdkTool> tools;

    tools.push_back(read_tool("get_portfolio",
                         "Lit l'etat du portefeuille pour une paire (montant en asset de base et en "
                         "quote, valeur totale en quote, PnL non-realise vs prix entree moyen). "
                         "Read-only, idempotent. Par defaut binance + XLMEUR si exchange/symbol omis.",
                         EXCHANGE_PARAMS(), read_portfolio));
    tools.push_back(read_tool("get_market_data",
                         "Donnees marche: prix, RSI 14, EMA 20/50, tendance, momentum. "
                         "exchange+symbol optionnels.",
                         EXCHANGE_PARAMS(), read_market_data));
    tools.push_back(read_tool(
        "get_advanced_data",
        "Indicateurs multi-timeframe: RSI 14 sur 1h et 4h, MACD (12/26/9), bandes de Bollinger "
        "20/2, supports et resistances avec la distance du prix, volume relatif, correlation "
        "BTC/XLM, EMA 20/50 sur 1h et 4h. Read-only, idempotent (cache Redis 30s). Source "
        "principale pour compute_score.",
        EXCHANGE_PARAMS(), read_advanced_data));
    tools.push_back(read_tool("get_sentiment",
                         "Sentiment: buy/sell ratio, orderbook bid/ask. exchange+symbol optionnels.",
                         EXCHANGE_PARAMS(), read_sentiment));
    {
        Json props = Json::object();
        props["interval"] = prop("string", "Intervalle: 1h, 4h, 1d");
        props["limit"] = prop("integer", "Nombre de bougies (defaut 12)");
        props["exchange"] = prop("string", kExchangeDescription);
        props["symbol"] = prop("string");
        tools.push_back(read_tool("get_candles",
                             "Lit N bougies OHLCV brutes pour une paire (open, high, low, close, "
                             "volume, timestamp). Pour analyse directe par Claude des "
                             "micro-structures. Read-only, idempotent (cache Redis 30s).",
                             object_schema(std::move(props)), read_candles));
    }
    tools.push_back(read_tool("get_fees",
                         "Info frais de l'exchange (maker/taker). exchange+symbol optionnels.",
                         EXCHANGE_PARAMS(), read_fees));
    {
        Json props = Json::object();
        props["amount_eur"] =
            prop("number", "Montant en quote currency (clé nommée amount_eur pour rétrocompat)");
        props["limit_price"] = prop("number", kLimitPriceDescription);
        props["exchange"] = prop("string", kExchangeDescription);
        props["symbol"] = prop("string", kSymbolDescription);
        tools.push_back(order_tool(
            "buy_xlm",
            "Place un ordre LIMIT d'achat sur l'asset de base. Le montant est en quote currency "
            "(EUR/USD/USDT... selon la paire). Sans limit_price, le prix actuel est utilise. "
            "DESTRUCTIF : engage des fonds reels sur l'exchange. NON-idempotent : chaque appel "
            "cree un nouvel ordre. Apres execution : appeler update_position, post_trade puis "
            "save_trade.",
            object_schema(std::move(props), {"amount_eur"}), place_buy));
    }
    {
        Json props = Json::object();
        props["percentage"] = prop("number", "Pourcentage de XLM a vendre (1-100)");
        props["limit_price"] = prop("number", kLimitPriceDescription);
        props["exchange"] = prop("string", kExchangeDescription);
        props["symbol"] = prop("string", kSymbolDescription);
        tools.push_back(order_tool(
            "sell_xlm",
            "Place un ordre LIMIT de vente sur un pourcentage du holding de l'asset de base. "
            "percentage de 1 a 100 (25 = vend un quart des XLM detenus). Sans limit_price, le prix "
            "actuel est utilise. DESTRUCTIF : engage des fonds reels sur l'exchange. "
            "NON-idempotent : chaque appel cree un nouvel ordre. Apres execution : appeler "
            "update_position, post_trade, et write_post_mortem si la position est cloturee.",
            object_schema(std::move(props), {"percentage"}), place_sell));
    }
    {
        Json props = Json::object();
        props["amount_eur"] =
            prop("number", "Montant en quote currency (clé nommée amount_eur pour rétrocompat)");
        props["entry_price"] = prop("number", "Prix d'entrée limite");
        props["take_profit"] = prop("number");
        props["stop_loss"] = prop("number");
        props["exchange"] = prop("string");
        props["symbol"] = prop("string");
        tools.push_back(order_tool(
            "buy_xlm_oco",
            "Achat LIMIT avec une paire OCO attachee (take-profit et stop-loss en meme temps), "
            "declenchee sur l'exchange des que l'achat est rempli. DESTRUCTIF, NON-idempotent. "
            "take_profit > prix entree, stop_loss < prix entree obligatoire.",
            object_schema(std::move(props), {"amount_eur", "take_profit", "stop_loss"}),
            place_buy_with_oco));
    }
    {
        Json props = Json::object();
        props["summary"] = prop("string");
        props["cycles"] = prop("string");
        // The three list fields are arrays of strings; the remaining text fields are plain
        // strings.
        for (const char* k : {"key_decisions", "observations", "mistakes"}) {
            Json p = prop("array");
            p["items"] = prop("string");
            props[k] = std::move(p);
        }
        for (const char* k : {"current_thesis", "what_to_watch", "what_to_avoid", "regime"})
            props[k] = prop("string");
        tools.push_back(make("save_session", "Sauvegarder le resume de la session pour continuite",
                             object_schema(std::move(props)), save_session_tool));
    }
    tools.push_back(make("get_session_history",
                         "Lit l'historique des sessions agent precedentes (session_history.json) : "
                         "decisions cles, observations, theses, mistakes, what to watch. Utile au "
                         "demarrage pour reprendre le contexte. Read-only, idempotent.",
                         NO_PARAMS(), get_session_history_tool));
    {
        Json props = Json::object();
        Json action = prop("string");
        action["enum"] = Json::array({"BUY", "SELL", "HOLD"});
        props["action"] = action;
        props["symbol"] = prop("string",
                               "Paire tradee (defaut: symbole par defaut). Necessaire pour apparier "
                               "BUY et SELL par paire (Kelly multi-paires).");
        props["price"] = prop("number");
        props["amount_eur"] = prop("number", "Montant en quote (0 pour HOLD)");
        Json confidence = prop("integer");
        // The 1 to 10 range is stated in the schema the model sees; save_trade_tool stores
        // whatever value is sent.
        confidence["minimum"] = 1;
        confidence["maximum"] = 10;
        props["confidence"] = confidence;
        props["score"] = prop("number", "Score de compute_score (-10 a +10)");
        Json score_action = prop("string");
        score_action["enum"] = Json::array({"BUY", "SELL", "HOLD"});
        props["score_action"] = score_action;
        props["reasoning"] = prop("string");
        props["market_context"] = prop("string");
        props["candle_analysis"] = prop("string");
        props["what_to_watch"] = prop("string");
        props["expected_target"] = prop("number", "Objectif de prix (BUY uniquement)");
        tools.push_back(make(
            "save_trade",
            "Enregistre une decision BUY, SELL ou HOLD avec son contexte de decision. A appeler "
            "systematiquement apres chaque cycle de decision, meme pour HOLD (les HOLDs sont "
            "dedupliques). NON-idempotent : chaque appel non-HOLD ajoute une entree. Le "
            "raisonnement et le contexte marche sont gardes pour le post-mortem et le "
            "reentrainement ML.",
            object_schema(std::move(props), {"action", "price", "confidence", "reasoning"}),
            save_trade_tool));
    }
    {
        Json props = Json::object();
        props["lesson"] = prop("string");
        props["applies_to"] = prop("string");
        tools.push_back(make(
            "save_learning_note",
            "Sauvegarde une lecon apprise dans memory.json (learning_notes). A appeler quand une "
            "observation merite d'etre retenue pour les cycles futurs. Deduplication automatique : "
            "si lesson identique existe deja, retourne status='duplicate' sans rien ajouter.",
            object_schema(std::move(props), {"lesson"}), save_learning_note_tool));
    }
    {
        Json props = Json::object();
        props["url"] = prop("string");
        props["headers"] = prop("object");
        tools.push_back(make("web_fetch",
                             "Telecharger le contenu d'une URL (page web, API JSON, etc.)",
                             object_schema(std::move(props), {"url"}), web_fetch_tool));
    }
    {
        Json props = Json::object();
        props["query"] = prop("string");
        props["max_results"] = prop("integer");
        tools.push_back(make(
            "web_search",
            "Recherche web via la page HTML de DuckDuckGo (sans cle API). Retourne max_results "
            "resultats (titre, url, extrait; defaut 5). Le scraping peut casser si la page change. "
            "Utile pour les news crypto importantes, en complement de market_intel.",
            object_schema(std::move(props), {"query"}), web_search_tool));
    }
    {
        Json props = Json::object();
        props["command"] = prop("string");
        tools.push_back(make(
            "run_command",
            "Execute une commande shell dans le repertoire agent. ATTENTION: surface d'attaque "
            "importante; en service multi-tenant la liste des binaires autorises doit etre "
            "restreinte. Binaires autorises: " +
                agent::host::allowed_programs_text() +
                ". Timeout 30s, output tronque a 5000 chars stdout + 2000 chars stderr.",
            object_schema(std::move(props), {"command"}), run_command_tool));
    }
    return tools;
}

// Adds WebFetch and WebSearch only when their names are in allowed. They reuse the web_fetch and
// web_search handlers, which do not read WebFetch's prompt parameter.
std::vector<agent::host::SdkTool> web_builtins(const std::vector<std::string>& allowed) {
    auto wanted = [&allowed](const char* name) {
        return std::find(allowed.begin(), allowed.end(), name) != allowed.end();
    };
    std::vector<agent::host::SdkTool> tools;
    if (wanted("WebFetch")) {
        Json props = Json::object();
        props["url"] = prop("string", "Adresse http(s) a telecharger");
        props["prompt"] = prop("string", "Ce que tu cherches dans la page (ignore: la page est "
                                         "renvoyee telle quelle, tronquee a 10000 caracteres)");
        tools.push_back(make("WebFetch",
                             "Telecharger le contenu d'une URL (page web, API JSON, etc.)",
                             object_schema(std::move(props), {"url"}), web_fetch_tool));
    }
    if (wanted("WebSearch")) {
        Json props = Json::object();
        props["query"] = prop("string");
        props["max_results"] = prop("integer");
        tools.push_back(make("WebSearch",
                             "Recherche web (DuckDuckGo HTML, sans cle API): titres, adresses et "
                             "extraits des premiers resultats.",
                             object_schema(std::move(props), {"query"}), web_search_tool));
    }
    return tools;
}

// A function-local static, built on the first call and initialised thread-safely by the language.
const std::vector<std::string>& master_tool_order() {
    static const std::vector<std::string> order{
        "get_portfolio",        "get_market_data",      "get_advanced_data",
        "get_sentiment",        "get_candles",          "get_fees",
        "buy_xlm",              "sell_xlm",             "buy_xlm_oco",
        "run_full_cycle",       "run_startup",          "run_quick_cycle",
        "post_trade",           "save_session",         "get_session_history",
        "compute_score",        "full_analysis",        "market_intel",
        "multi_pair_analysis",  "get_position",         "check_position_signals",
        "update_position",      "write_post_mortem",    "sync_position",
        "run_backtest",         "walk_forward",         "ml_analyze_trades",
        "ml_optimize_weights",  "generate_dashboard",   "telegram_trade",
        "telegram_alert",       "save_trade",           "save_learning_note",
        "get_projection_accuracy", "web_fetch",         "web_search",
        "run_command",          "get_liquidations",     "get_distilled_lessons",
        "get_market_regime",    "ml_score",             "ml_retrain",
        "run_edge_pipeline",    "basket_status",        "basket_open_lot",
        "basket_close_lot",     "basket_evaluate",      "basket_remove",
        "walk_forward_v2",      "backtest_review",      "llm_route",
        "llm_cost_summary",     "run_weekly_postmortem"};
    return order;
}

// Each module adds its tools here; the cycle, Telegram, position and basket modules may add
// several.
std::vector<agent::host::SdkTool> all_tools() {
    std::vector<agent::host::SdkTool> tools = core_tools();
    tools.push_back(analysis::scoring_engine::compute_score_tool());
    for (auto& t : analysis::run_cycle::cycle_tools()) tools.push_back(t);
    tools.push_back(regime::get_market_regime_tool());
    tools.push_back(analysis::advanced_analysis::full_analysis_tool());
    tools.push_back(market::market_intel::market_intel_tool());
    tools.push_back(market::liquidations::get_liquidations_tool());
    tools.push_back(analysis::multi_pair::multi_pair_tool());
    tools.push_back(analysis::projection_tracker::projection_accuracy_tool());
    for (auto& t : telegram::telegram_alerts::tools()) tools.push_back(t);
    tools.push_back(learning::distilled_lessons_tool());
    tools.push_back(learning::ml::ml_score_tool());
    tools.push_back(learning::ml::ml_retrain_tool());
    tools.push_back(learning::edge::edge_pipeline_tool());
    tools.push_back(backtest::walk_forward_v2_tool());
    tools.push_back(backtest::backtest_review_tool());
    tools.push_back(llm::route_tool());
    tools.push_back(llm::cost_summary_tool());
    for (auto& t : positions::position_manager::tools()) tools.push_back(t);
    for (auto& t : positions::basket_tools()) tools.push_back(t);

    const auto& order = master_tool_order();
    auto rank = [&order](const std::string& name) {
        const auto it = std::find(order.begin(), order.end(), name);
        // A name not in the list ranks as order.size(), after every listed name.
        return static_cast<std::size_t>(it - order.begin());  // unknown names last
    };
    // stable_sort keeps unlisted tools in the order they were added. A name added twice is refused
    // by create_sdk_mcp_server.
    std::stable_sort(tools.begin(), tools.end(),
                     [&](const agent::host::SdkTool& a, const agent::host::SdkTool& b) {
                         return rank(a.name) < rank(b.name);
                     });
    return tools;
}

std::shared_ptr<const agent::host::McpServer> build_tool_server() {
    // Throws invalid_argument if any module added a tool with an empty name, no handler, or a name
    // already used.
    return agent::host::create_sdk_mcp_server("xlm-trading-tools", all_tools());
}

}  // namespace orvane::agent::tool_server
