/*
 * Keeps the position baskets of the memory document, runs the reconcile that applies exit triggers
 * to open lots, and gives the model the basket tools. Each change loads the `baskets` map, edits
 * it and merges it back inside one store update. merged_record keeps stored records that cannot be
 * read, so nothing one build cannot parse is lost. Tool bodies check their arguments before any
 * transaction and run on a worker through basket_tool. reconcile_pass collects market prices
 * first, each read bounded by the option timeout. Only then does reconcile_with_prices change lots
 * in a single update, and a Telegram alert follows when any trigger was applied.
 */
#include "positions/persistence.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "analysis/run_cycle.hpp"
#include "core/logging.hpp"
#include "core/numbers.hpp"
#include "core/runtime.hpp"
#include "market/binance_records.hpp"
#include "store/db.hpp"

namespace orvane::positions {

namespace {

// Built once on first use, on the first call from any thread, and shared by every later call.
std::shared_ptr<spdlog::logger> log() {
    static const auto logger = core::get_logger("xlm.positions");
    return logger;
}

// Guards g_options; basket_options hands out a copy under the lock, so a concurrent
// set_basket_options never changes a copy already taken.
std::mutex g_options_mutex;
BasketOptions g_options;

using detail::is_binance_key;
using detail::loose_number;

std::optional<double> number_of(const Json* v) {
    return loose_number(v);
}

const Json* arg(const Json& args, const char* key) {
    return detail::present_arg(args, key);
}

// A value that arg finds is never replaced by the fallback. Strings are made valid UTF-8, and any
// other JSON value (a number, an array) comes back as its dumped text, so a numeric symbol still
// yields a key.
std::string text_arg(const Json& args, const char* key, const std::string& fallback = "") {
    const Json* v = arg(args, key);
    if (!v) return fallback;
    if (v->is_string()) return core::utf8_valid_or_replace(v->get<std::string>());
    return core::dump_safe(*v);
}

// Each byte goes through unsigned char before std::toupper, which is undefined for negative char
// values. Non-ASCII bytes are left as they are in the default C locale.
std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

Json error_record(const std::string& message) {
    Json r = Json::object();
    r["error"] = message;
    return r;
}

// The stored map with every readable basket replaced by `baskets`; records
// that could not be read stay as they were (their keys are not in
// `baskets`), so a lot the program cannot read today is not lost by the next
// unrelated save.
Json merged_record(const Json& stored, const BasketMap& baskets) {
    Json out = Json::object();
    if (stored.is_object()) {
        for (const auto& [key, value] : stored.items()) {
            // Keys in `baskets` are written from the map below, so their stored version is not
            // consulted. A readable stored record whose key is no longer in the map is dropped,
            // which is how removing a basket from the map deletes it.
            if (baskets.count(key)) continue;
            try {
                (void)PositionBasket::from_json(value);
            } catch (const std::exception&) {
                out[key] = value;  // unreadable: kept
            }
        }
    }
    // Written last, so the in-memory basket always wins over any stored record under the same key.
    for (const auto& [key, basket] : baskets) out[key] = basket.to_json();
    return out;
}

// Reads the "prix" field of the market data record. A missing object, a missing field or a
// non-numeric value all give 0.0, which the reconcile treats as no price and skips.
double default_market_price(const std::string& symbol) {
    const Json data = market::binance_tools::get_market_data(symbol);
    const auto p = number_of(data.is_object() && data.contains("prix") ? &data["prix"] : nullptr);
    return p.value_or(0.0);
}

// The options are copied per call, so a test or caller can swap the price source with
// set_basket_options between reads.
double market_price_of(const std::string& symbol) {
    const auto opt = basket_options();
    return opt.market_price ? opt.market_price(symbol) : default_market_price(symbol);
}

double round_to(double x, int digits) {
    return core::py_round(x, digits);
}

// Returns at most the last keep_last lots in their stored order. For example, 8 closed lots with
// keep_last 5 give from = 3 and lots 3 to 7. When keep_last is at least the size, every lot is
// listed.
Json lot_list(const std::vector<const PositionLot*>& lots, std::size_t keep_last) {
    Json out = Json::array();
    const std::size_t from = lots.size() > keep_last ? lots.size() - keep_last : 0;
    for (std::size_t i = from; i < lots.size(); ++i) out.push_back(lots[i]->to_json());
    return out;
}

// ------------------------------------------------------------- tool bodies

Json status_body() {
    // Read-only: the baskets are loaded without a store update and nothing is written back.
    Json r = Json::object();
    BasketMap all;
    try {
        const Json mem = store::db::load_memory();
        all = load_baskets(&mem);
    } catch (const std::exception& e) {
        // A failed load still returns a `baskets` object (empty), so a caller reading that key
        // needs no special case.
        r["error"] = std::string("load_baskets failed: ") + e.what();
        r["baskets"] = Json::object();
        return r;
    }
    Json baskets = Json::object();
    for (const auto& [key, basket] : all) {
        try {
            Json b = Json::object();
            b["pair_key"] = basket.pair_key;
            const auto open = basket.open_lots();
            const auto closed = basket.closed_lots();
            b["open_count"] = open.size();
            b["closed_count"] = closed.size();
            b["lots_open"] = lot_list(open, open.size());
            b["lots_closed_last5"] = lot_list(closed, 5);
            baskets[key] = std::move(b);
        } catch (const std::exception& e) {
            // A basket whose lots cannot be listed becomes an error entry under its own key, and
            // the other baskets are still reported.
            baskets[key] = error_record(e.what());
        }
    }
    r["baskets"] = std::move(baskets);
    // Counts readable baskets only; unreadable stored records never reach `all`.
    r["pair_count"] = all.size();
    return r;
}

// Every argument is checked before the store update, so a rejected call writes nothing.
Json open_lot_body(const Json& args) {
    const std::string symbol = text_arg(args, "symbol");
    if (symbol.empty()) return error_record("symbol obligatoire");
    // The exchange defaults to "binance" only when the argument is absent. For example, symbol
    // "xlmeur" gives key "binance:XLMEUR".
    const std::string key = basket_key(symbol, text_arg(args, "exchange", "binance"));
    const auto entry = number_of(arg(args, "entry_price"));
    const auto base = number_of(arg(args, "amount_base"));
    // A lot without a price or a size would stop or never exit, and one
    // bad lot must not spoil the whole reconcile.
    if (!entry || !std::isfinite(*entry) || !(*entry > 0))
        return error_record("entry_price invalide: un nombre > 0 est requis");
    if (!base || !std::isfinite(*base) || !(*base > 0))
        return error_record("amount_base invalide: un nombre > 0 est requis");
    // A quote of 0, given or left out, is replaced by entry * base. For example, entry 0.25 and
    // base 400 give a quote of 100.
    double quote = 0;
    if (const Json* q = arg(args, "amount_quote")) {
        const auto n = number_of(q);
        if (!n || !std::isfinite(*n) || *n < 0)
            return error_record("amount_quote invalide: un nombre >= 0 est requis");
        quote = *n;
    }
    if (quote == 0) quote = *entry * *base;
    // With the default 3 % and entry 0.25, the stop is 0.25 * 0.97 = 0.2425, rounded to 8 digits.
    double stop_pct = 3.0;
    if (const Json* s = arg(args, "stop_pct")) {
        const auto n = number_of(s);
        if (!n || !std::isfinite(*n) || !(*n > 0) || !(*n < 100))
            return error_record("stop_pct invalide: doit etre entre 0 et 100 (exclus)");
        stop_pct = *n;
    }
    std::vector<double> tp_pcts;
    if (const Json* t = arg(args, "tp_pcts")) {
        if (!t->is_array()) return error_record("tp_pcts invalide: liste de nombres attendue");
        for (const auto& v : *t) {
            const auto n = number_of(&v);
            if (!n || !std::isfinite(*n) || !(*n > 0))
                return error_record("tp_pcts invalide: chaque pourcentage doit etre > 0");
            // Duplicate percentages are kept, each giving its own target.
            tp_pcts.push_back(*n);
        }
    }
    // An empty list, given or left out, gets the defaults. At entry 0.25 they give targets 0.255,
    // 0.2625 and 0.275.
    if (tp_pcts.empty()) tp_pcts = {2.0, 5.0, 10.0};

    PositionLot lot = PositionLot::make(*entry, *base, quote);
    lot.stop_loss_price = round_to(*entry * (1.0 - stop_pct / 100.0), 8);
    for (double p : tp_pcts) lot.take_profit_targets.push_back(round_to(*entry * (1.0 + p / 100.0), 8));
    // Sorted ascending, so the targets are in price order whatever order the caller listed the
    // percentages in.
    std::sort(lot.take_profit_targets.begin(), lot.take_profit_targets.end());
    const auto opt = basket_options();
    // Without a clock option, opened_at stays as PositionLot::make left it.
    if (opt.clock) lot.opened_at = opt.clock->now();

    // The basket is created inside the same update that adds the lot, so two concurrent opens for
    // a new market both land in one basket.
    return update_baskets([&](BasketMap& all) {
        auto it = all.find(key);
        if (it == all.end()) {
            PositionBasket b;
            b.pair_key = key;
            if (opt.clock) b.created_at = opt.clock->now();
            it = all.emplace(key, std::move(b)).first;
        }
        const std::string id = it->second.add_lot(lot);
        Json r = Json::object();
        r["lot_id"] = id;
        r["pair_key"] = key;
        r["entry_price"] = lot.entry_price;
        r["amount_base"] = lot.amount_base;
        r["amount_quote"] = lot.amount_quote;
        r["stop_loss_price"] = *lot.stop_loss_price;
        r["take_profit_targets"] = lot.take_profit_targets;
        r["total_lots_in_basket"] = it->second.lots.size();
        return r;
    });
}

// The symbol is not checked for emptiness here. An empty symbol gives the key "binance:", which
// finds no basket and returns the "Aucun basket" error.
Json close_lot_body(const Json& args) {
    const std::string key =
        basket_key(text_arg(args, "symbol"), text_arg(args, "exchange", "binance"));
    const std::string lot_id = text_arg(args, "lot_id");
    const auto exit = number_of(arg(args, "exit_price"));
    // Checked before the store update, so a bad exit price never opens a transaction.
    if (!exit || !std::isfinite(*exit) || !(*exit > 0))
        return error_record("exit_price invalide: un nombre > 0 est requis");
    return update_baskets([&](BasketMap& all) -> Json {
        auto it = all.find(key);
        if (it == all.end()) return error_record("Aucun basket pour " + key);
        PositionLot* lot = it->second.find_lot(lot_id);
        if (!lot) return error_record("Lot " + lot_id + " introuvable dans basket " + key);
        // Only the lot's status changes in the store; the exit price and PnL appear only in the
        // returned record.
        lot->mark_closed();
        const double entry = lot->entry_price;
        Json r = Json::object();
        r["lot_id"] = lot_id;
        r["pair_key"] = key;
        r["exit_price"] = *exit;
        r["entry_price"] = entry;
        r["amount_base"] = lot->amount_base;
        // For example, exit 0.26, entry 0.25 and base 400 give pnl_eur (0.01 * 400) = 4.0 and
        // pnl_pct 4.0.
        r["pnl_eur"] = round_to((*exit - entry) * lot->amount_base, 4);
        r["pnl_pct"] = entry != 0 ? round_to((*exit - entry) / entry * 100.0, 4) : 0.0;
        return r;
    });
}

// Read-only: the baskets are loaded outside any store update, and evaluate_basket's triggers are
// returned, not applied.
Json evaluate_body(const Json& args) {
    const std::string key =
        basket_key(text_arg(args, "symbol"), text_arg(args, "exchange", "binance"));
    const Json mem = store::db::load_memory();
    BasketMap all = load_baskets(&mem);
    auto it = all.find(key);
    if (it == all.end()) {
        Json r = error_record("Aucun basket pour " + key);
        r["pair_key"] = key;
        return r;
    }
    double price = 0;
    // A given current_price is used as it stands. Without one, only a Binance key can fetch a
    // market price.
    if (const auto given = number_of(arg(args, "current_price"))) {
        price = *given;
    } else {
        std::string symbol;
        if (!is_binance_key(key, &symbol))
            return error_record("current_price obligatoire pour exchange non binance");
        price = market_price_of(symbol);
    }
    double trailing = 2.0;
    // A missing or non-finite trailing_pct keeps the 2.0 default.
    if (const auto t = number_of(arg(args, "trailing_pct")); t && std::isfinite(*t)) trailing = *t;
    return evaluate_basket(it->second, price, trailing);
}

Json remove_body(const Json& args) {
    const std::string key =
        basket_key(text_arg(args, "symbol"), text_arg(args, "exchange", "binance"));
    Json r = Json::object();
    r["pair_key"] = key;
    r["removed"] = remove_basket(key);
    return r;
}

// args is captured by value, so the body runs on the worker with its own copy after the tool call
// returns control.
core::SdkTool basket_tool(const char* name, const char* description, Json schema,
                          std::function<Json(const Json&)> body) {
    return core::tool(name, description, std::move(schema),
                      [body](Json args) {
                          return detail::tool_on_worker([body, args] { return body(args); });
                      });
}

}  // namespace

// ------------------------------------------------------------- persistence

BasketMap load_baskets(const Json* mem) {
    // With a null mem, the stored document is loaded once here and read in place of the argument.
    Json loaded;
    if (!mem) {
        loaded = store::db::load_memory();
        mem = &loaded;
    }
    BasketMap out;
    // A document that is not an object, or has no object under `baskets`, gives an empty map
    // rather than an error.
    if (!mem->is_object()) return out;
    const auto it = mem->find("baskets");
    if (it == mem->end() || !it->is_object()) return out;
    for (const auto& [key, value] : it->items()) {
        try {
            PositionBasket b = PositionBasket::from_json(value);
            // The map key overrides any pair_key stored inside the record, so a basket's key and
            // its pair_key always agree after a load.
            b.pair_key = key;
            out.emplace(key, std::move(b));
        } catch (const std::exception& e) {
            log()->debug("Basket {} illisible, ignore: {}", key, e.what());
        }
    }
    return out;
}

void save_baskets(const BasketMap& baskets, Json* mem) {
    // With a document, only that document is changed; the caller's store update is what saves it.
    if (mem) {
        const Json stored = mem->contains("baskets") ? (*mem)["baskets"] : Json::object();
        (*mem)["baskets"] = merged_record(stored, baskets);
        return;
    }
    // Without a document, this recurses with the transaction's document, so the merge and the save
    // happen in one store update.
    store::db::update_memory({"baskets"}, [&](Json& doc) { save_baskets(baskets, &doc); });
}

// The load, fn and the save share one update of `baskets`, so fn sees the stored map as it is at
// that moment. fn's Json is handed back to the caller.
Json update_baskets(const std::function<Json(BasketMap&)>& fn) {
    Json result;
    store::db::update_memory({"baskets"}, [&](Json& doc) {
        BasketMap all = load_baskets(&doc);
        result = fn(all);
        save_baskets(all, &doc);
    });
    return result;
}

// The fallback basket is built in memory only. Nothing is stored until put_basket or another
// update writes it.
PositionBasket get_basket(const std::string& pair_key) {
    BasketMap all = load_baskets();
    if (auto it = all.find(pair_key); it != all.end()) return it->second;
    PositionBasket b;
    b.pair_key = pair_key;
    return b;
}

void put_basket(const PositionBasket& basket) {
    update_baskets([&](BasketMap& all) {
        // Replaces the whole basket at its pair_key, lots included, rather than merging lots.
        all[basket.pair_key] = basket;
        return Json();
    });
}

bool remove_basket(const std::string& pair_key) {
    bool existed = false;
    // Works on the raw JSON instead of load_baskets, so an unreadable record can be removed as
    // well.
    store::db::update_memory({"baskets"}, [&](Json& doc) {
        if (!doc.contains("baskets") || !doc["baskets"].is_object()) {
            doc.erase("baskets");  // nothing to change: left as stored
            return;
        }
        existed = doc["baskets"].erase(pair_key) > 0;
        // Erasing the key signals "unchanged" to the store, as in the branch above, so a missing
        // pair writes nothing.
        if (!existed) doc.erase("baskets");
    });
    return existed;
}

// A symbol holding ":" is returned untouched, without upper-casing. For example, "kraken:xlmeur"
// stays as it is, while "xlmeur" with exchange "" becomes "binance:XLMEUR".
std::string basket_key(const std::string& symbol, const std::string& exchange) {
    if (symbol.find(':') != std::string::npos) return symbol;
    return (exchange.empty() ? std::string("binance") : exchange) + ":" + upper(symbol);
}

std::vector<std::string> apply_triggers(const std::string& pair_key, PositionLot& lot,
                                        const std::vector<ExitTrigger>& triggers) {
    std::vector<std::string> lines;
    // The amounts are captured before any trigger, so each take-profit share is measured on the
    // lot as evaluated. For example, base 400 and quote 100 with two triggers selling 120 each
    // give share 0.3 twice: base 280 then 160, quote 70 then 40.
    const double base_at_eval = lot.amount_base;
    const double quote_at_eval = lot.amount_quote;
    for (const auto& t : triggers) {
        // Once a trigger leaves the lot not open, the remaining triggers are ignored.
        if (!lot.is_open()) break;
        if (t.trigger_type == ExitTriggerType::STOP_LOSS ||
            t.trigger_type == ExitTriggerType::TRAILING_STOP) {
            lot.mark_closed();
            lines.push_back("[Basket reconcile] " + pair_key + " lot " + lot.lot_id + " CLOSED (" +
                            to_string(t.trigger_type) + ") @ " + core::fixed(t.current_price, 6) +
                            " pnl=" + core::fixed(t.pnl_pct, 2) + "%");
            // A stop ends the loop even when later triggers follow it in the list.
            break;
        }
        // A lot with no base at evaluation time gets share 0, so its amounts stay as they are
        // while its target is still marked hit.
        const double share = base_at_eval > 0 ? t.amount_base_to_sell / base_at_eval : 0.0;
        // Clamped at zero, so rounding or oversized triggers never leave a negative amount.
        lot.amount_base = std::max(0.0, lot.amount_base - base_at_eval * share);
        lot.amount_quote = std::max(0.0, lot.amount_quote - quote_at_eval * share);
        lot.mark_tp_hit(t.trigger_price);
        lines.push_back("[Basket reconcile] " + pair_key + " lot " + lot.lot_id + " TP hit " +
                        core::fixed(t.trigger_price, 6) + " (status=" + to_string(lot.status) +
                        ")");
    }
    return lines;
}

void set_basket_options(BasketOptions options) {
    // Replaces all options at once. Callers that took a copy earlier keep their old copy.
    std::lock_guard lock(g_options_mutex);
    g_options = std::move(options);
}

BasketOptions basket_options() {
    std::lock_guard lock(g_options_mutex);
    return g_options;
}

// ------------------------------------------------------------- reconcile

Json reconcile_with_prices(const std::map<std::string, double>& prices) {
    // Any exception escaping the callback stops the pass. Per-lot and per-basket failures are
    // caught inside, so they only skip their own lot or basket.
    std::vector<std::string> lines;
    std::size_t applied = 0;
    store::db::update_memory({"baskets"}, [&](Json& doc) {
        // Cleared at the start of the callback, so the counts and lines describe only the run
        // whose document is kept.
        lines.clear();
        applied = 0;
        BasketMap all = load_baskets(&doc);
        bool changed = false;
        for (auto& [key, basket] : all) {
            try {
                std::string symbol;
                // Baskets without an open lot, or whose key is not a Binance key, are left
                // untouched.
                if (basket.open_lots().empty() || !is_binance_key(key, &symbol)) continue;
                const auto p = prices.find(symbol);
                // The check is written as !(p > 0) so that a NaN price is also rejected, alongside
                // zero and negative prices.
                if (p == prices.end() || !(p->second > 0) || !std::isfinite(p->second)) continue;
                for (auto& lot : basket.lots) {
                    // One lot that cannot be evaluated must not stop the others.
                    try {
                        // Closed lots are skipped; only open lots are passed to
                        // evaluate_lot_exits.
                        if (!lot.is_open()) continue;
                        const auto triggers = evaluate_lot_exits(lot, p->second);
                        if (triggers.empty()) continue;
                        for (auto& line : apply_triggers(key, lot, triggers)) {
                            lines.push_back(std::move(line));
                            ++applied;
                        }
                        // Set only after apply_triggers returns, so a lot that threw partway does
                        // not mark the document changed by itself.
                        changed = true;
                    } catch (const std::exception& e) {
                        log()->warn("[Basket reconcile] {} lot {} erreur: {}", key, lot.lot_id,
                                    e.what());
                    }
                }
            } catch (const std::exception& e) {
                log()->warn("[Basket reconcile] {} erreur: {}", key, e.what());
            }
        }
        // The document is written only when some lot changed. An unchanged pass leaves `baskets`
        // as stored.
        if (changed)
            save_baskets(all, &doc);
        else
            doc.erase("baskets");  // nothing to write
    });
    // Logged after the store update, so the log is not written while the transaction is open.
    for (const auto& line : lines) log()->info(line);
    Json r = Json::object();
    r["changed"] = applied > 0;
    r["applied"] = applied;
    return r;
}

core::Task<void> reconcile_pass() {
    // One copy of the options for the whole pass, so the clock and timeout stay fixed even if they
    // are replaced mid-pass.
    const BasketOptions opt = basket_options();
    core::Clock& clock = opt.clock ? *opt.clock : core::real_clock();
    try {
        // Which markets have open lots: a short read on a worker.
        auto listing = core::run_sync([] {
            std::vector<std::pair<std::string, std::string>> wanted;  // key, symbol
            for (const auto& [key, basket] : load_baskets()) {
                if (basket.open_lots().empty()) continue;
                std::string symbol;
                if (!is_binance_key(key, &symbol)) {
                    log()->debug("[Basket reconcile] skip {} (exchange non binance)", key);
                    continue;
                }
                wanted.emplace_back(key, symbol);
            }
            return wanted;
        });
        const auto wanted = co_await std::move(listing);
        if (wanted.empty()) co_return;

        std::map<std::string, double> prices;
        for (const auto& [key, symbol] : wanted) {
            // Each symbol's price is fetched once per pass, even when several keys share it.
            if (prices.count(symbol)) continue;
            std::string failure;
            try {
                auto read = core::run_sync([symbol = symbol] { return market_price_of(symbol); });
                // An empty result means the read outlived price_timeout. That symbol gets no
                // price, and its baskets are skipped by reconcile_with_prices.
                auto bounded = core::with_timeout(std::move(read), opt.price_timeout, clock);
                auto got = co_await std::move(bounded);
                if (got)
                    prices[symbol] = *got;
                else
                    failure = "delai depasse";
            } catch (const std::exception& e) {
                failure = e.what();
            }
            if (!failure.empty())
                log()->warn("[Basket reconcile] fetch price {} échec: {}", key, failure);
        }
        // No readable price at all means no store update this pass.
        if (prices.empty()) co_return;

        // prices is copied into the worker's lambda, since the coroutine's locals are not used
        // from that thread.
        auto apply = core::run_sync([prices] { return reconcile_with_prices(prices); });
        const Json outcome = co_await std::move(apply);
        if (outcome.value("changed", false)) {
            const auto telegram = analysis::run_cycle::current_sources().telegram;
            // Only a configured Telegram source with an alert callback is called. A failure inside
            // the callback is swallowed, so the alert never fails the pass.
            if (telegram.configured() && telegram.notify_alert) {
                auto alert = core::run_sync([telegram] {
                    try {
                        telegram.notify_alert("BASKET", "Reconcile : exits déclenchés (voir logs)");
                    } catch (const std::exception&) {
                    }
                });
                co_await std::move(alert);
            }
        }
    } catch (const std::exception& e) {
        // The whole pass catches every std::exception here, so a failure ends up in the log and is
        // not thrown to the scheduler.
        log()->warn("[Basket reconcile] erreur: {}", e.what());
    }
}

// ------------------------------------------------------------- tools

std::vector<core::SdkTool> basket_tools() {
    using core::object_schema;
    using core::schema_prop;
    // Shared property schemas; symbol_ex carries the example text and is used by basket_evaluate
    // only.
    const Json symbol_ex = schema_prop("string", "Symbole, ex XLMEUR");
    const Json exchange = schema_prop("string", "Exchange (defaut binance)");
    std::vector<core::SdkTool> tools;
    tools.push_back(basket_tool(
        "basket_status",
        "Etat du PositionBasket multi-paire (V2#10). Retourne tous les lots ouverts/fermes par "
        "pair_key (exchange:symbol) avec entry, amount, status, stop_loss, take_profit_targets. "
        "Read-only. Utile pour evaluer le risque agrege sur plusieurs paires actives.",
        core::NO_PARAMS(), [](const Json&) { return status_body(); }));
    {
        // The array schema gets number items, so the model is told each take-profit is a
        // percentage number.
        Json tp = schema_prop("array", "Liste TP en % du prix (defaut [2,5,10])");
        tp["items"] = Json{{"type", "number"}};
        tools.push_back(basket_tool(
            "basket_open_lot",
            "Ouvre un nouveau lot dans le PositionBasket d'une paire (V2#10 shadow mode). NE "
            "DECLENCHE PAS un ordre exchange — c'est uniquement le tracking interne du basket en "
            "parallele de position_manager. Pour un vrai BUY: utiliser buy_xlm + update_position "
            "puis appeler basket_open_lot pour le tracking parallele.",
            object_schema(
                Json{{"symbol", schema_prop("string", "Symbole, ex XLMEUR. Compose en pair_key "
                                                      "'binance:XLMEUR'")},
                     {"exchange", exchange},
                     {"entry_price", schema_prop("number")},
                     {"amount_base", schema_prop("number", "Quantite de l'asset achete (ex XLM)")},
                     {"amount_quote",
                      schema_prop("number", "Montant en quote currency (ex EUR). Si omis, calcule "
                                            "= entry_price * amount_base")},
                     {"stop_pct", schema_prop("number", "Stop-loss en % du prix d'entree (defaut "
                                                        "3.0)")},
                     {"tp_pcts", tp}},
                {"symbol", "entry_price", "amount_base"}),
            open_lot_body));
    }
    tools.push_back(basket_tool(
        "basket_close_lot",
        "Ferme un lot du PositionBasket (V2#10 shadow mode). Marque status=CLOSED et calcule PnL "
        "realise. NE DECLENCHE PAS d'ordre exchange.",
        object_schema(Json{{"symbol", schema_prop("string")},
                           {"exchange", schema_prop("string")},
                           {"lot_id", schema_prop("string", "lot_id depuis basket_status")},
                           {"exit_price", schema_prop("number")}},
                      {"symbol", "lot_id", "exit_price"}),
        close_lot_body));
    tools.push_back(basket_tool(
        "basket_evaluate",
        "V7-A1 — Évalue un basket au prix actuel et retourne les ExitTrigger (TP/SL/trailing) "
        "prêts à déclencher. READ-ONLY (n'applique pas les triggers, c'est le job du thread "
        "reconcile 60s). Utile pour debug ou exécution manuelle d'un exit.",
        object_schema(
            Json{{"symbol", symbol_ex},
                 {"exchange", schema_prop("string")},
                 {"current_price",
                  schema_prop("number", "Prix courant. Si omis, fetch via get_market_data.")},
                 {"trailing_pct", schema_prop("number", "% trailing stop (defaut 2.0)")}},
            {"symbol"}),
        evaluate_body));
    tools.push_back(basket_tool(
        "basket_remove",
        "V7-A10 — Supprime entierement le basket d'une paire (utile pour reset un tracking "
        "corrompu). Utilise positions.persistence.remove_basket (atomique single-pair vs "
        "save_baskets full).",
        object_schema(Json{{"symbol", schema_prop("string")}, {"exchange", schema_prop("string")}},
                      {"symbol"}),
        remove_body));
    // Five tools, in the order status, open, close, evaluate, remove; each body runs on a worker
    // through basket_tool.
    return tools;
}

}  // namespace orvane::positions
