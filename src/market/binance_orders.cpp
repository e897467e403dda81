/*
 * Places spot limit buys and sells, buys with a take-profit/stop-loss OCO bracket, and standalone
 * OCO sells, each answering a JSON record for the tools. Every placement reads the free balance
 * and sends the order under the account's order_lock, and each send invalidates the symbol's
 * cached data through a scope guard, even when the send throws. Brackets that could not go on with
 * their entry are appended to a state file shared with orvane-tool, changed only through
 * update_pending, which loads, edits and writes under a cross-process file lock. retry_pending
 * works each entry of its own network through work_off outside that lock, then merges the verdicts
 * into a fresh read so entries added meanwhile survive. The free functions forward to
 * default_toolkit(), and retry_all_pending_brackets also drives a testnet toolkit built on first
 * need.
 */
#include "market/binance_orders.hpp"

#include <exception>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <utility>

#include "cache/cache.hpp"
#include "core/file_lock.hpp"
#include "core/files.hpp"
#include "core/time.hpp"
#include "core/settings.hpp"
#include "market/binance_tools_impl.hpp"
#include "store/db.hpp"

namespace orvane::market::binance_tools {

// ======================================================= pending brackets
//
// Entries whose bracket is still to be placed, in their own state file in the
// agent directory (never in the agent state, whose loads answer a default on
// failure that a rewrite would then store over the real list).
//
// orvane-tool, which the model can start, writes the same file: every
// read-change-write runs under a lock on the file shared with other
// processes. An unreadable file is never written over: when it can be moved
// aside a fresh list starts, otherwise (or when it holds something other
// than a list) every change fails loudly until a person looks at it.

namespace {

// Every reader and writer here, and the file lock beside the list, derive the path from this call
// under the configured agent directory.
std::filesystem::path pending_file() {
    return core::settings().agent_dir / "pending_brackets.json";
}

// Entries that cannot be identified (no symbol or no entry id) are taken out
// of the list and kept here, so one bad entry never stops the others.
std::filesystem::path unreadable_file() {
    return core::settings().agent_dir / "pending_brackets.unreadable.json";
}

// The stored list, strictly: a missing file is an empty list; a file that
// does not parse is moved aside (then an empty list) or, when it cannot be,
// thrown; a document that is not a list is thrown. Call under the lock.
Json load_pending_locked(const std::filesystem::path& path) {
    auto loaded = core::load_json_state(path, std::chrono::system_clock::now());
    switch (loaded.status) {
        case core::JsonLoad::Missing:
            return Json::array();
        case core::JsonLoad::Corrupt:
            // Corrupt with an empty moved_to means the file could not be moved aside: it stays in
            // place and this throw keeps any write from covering it.
            if (loaded.moved_to.empty())
                throw std::runtime_error(
                    "Brackets en attente illisibles et impossibles a mettre de cote (" +
                    path.string() + "): fichier laisse tel quel, reprise suspendue");
            logger()->error("Brackets en attente illisibles, mis de cote: {}",
                            loaded.moved_to.string());
            return Json::array();
        case core::JsonLoad::Ok:
            break;
    }
    // An object or scalar on disk is left untouched, because update_pending writes nothing once
    // this throws.
    if (!loaded.value.is_array())
        throw std::runtime_error("Brackets en attente: " + path.string() +
                                 " ne contient pas une liste; fichier laisse tel quel, "
                                 "reprise suspendue");
    return std::move(loaded.value);
}

// Loads the list strictly, lets fn change it, stores it, in one step under
// the file lock; throws when any of it fails (nothing is written then).
Json update_pending(const std::function<void(Json&)>& fn) {
    const auto path = pending_file();
    // The lock is held across load, fn and write together, so a change made by another process
    // between the read and the write cannot be lost.
    const core::FileLock lock(core::FileLock::beside(path));
    Json list = load_pending_locked(path);
    // If fn throws, the exception leaves before the write, so the stored list stays as it was.
    fn(list);
    core::write_json_atomic(path, list);
    // The list as written is returned, so callers act on exactly what is stored.
    return list;
}

// Appends entries to the unreadable-entries file under its own lock; unlike the strict pending
// list, an existing file that is missing, corrupt or not a list is replaced by a list holding only
// the new entries.
void keep_aside(const Json& entries) {
    const auto path = unreadable_file();
    const core::FileLock lock(core::FileLock::beside(path));
    Json kept = Json::array();
    auto loaded = core::load_json_state(path, std::chrono::system_clock::now());
    if (loaded.status == core::JsonLoad::Ok && loaded.value.is_array()) kept = loaded.value;
    for (const auto& e : entries)
        kept.push_back(e);
    core::write_json_atomic(path, kept);
}

// Tolerant readers of one entry: a field of the wrong type reads as absent.
std::string text_of(const Json& p, const char* key) {
    const auto it = p.find(key);
    return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Reads counters such as attempts: a non-finite, negative or at-least-1e9 value reads as 0, so a
// damaged counter restarts instead of overflowing the cast; e.g. 3.7 reads as 3.
long long count_of(const Json& p, const char* key) {
    const auto it = p.find(key);
    if (it == p.end()) return 0;
    const double v = num(*it);
    return std::isfinite(v) && v >= 0 && v < 1e9 ? static_cast<long long>(v) : 0;
}

// Only a real JSON true counts; the string "true" or the number 1 read as false.
bool flag_of(const Json& p, const char* key) {
    const auto it = p.find(key);
    return it != p.end() && it->is_boolean() && it->get<bool>();
}

// Millisecond timestamps: non-numbers, zero, negatives and values above 9e15 give nullopt, so
// callers fall back to created_at.
std::optional<std::int64_t> ms_of(const Json& p, const char* key) {
    const auto it = p.find(key);
    if (it == p.end() || !it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    if (!std::isfinite(v) || v <= 0 || v > 9e15) return std::nullopt;
    return static_cast<std::int64_t>(v);
}

// Both fields are needed, since the retry looks the entry up on the exchange by symbol and client
// id and merges its verdict back by that id.
bool identifiable(const Json& p) {
    return p.is_object() && !text_of(p, "symbol").empty() &&
           !text_of(p, "entry_client_order_id").empty();
}

}  // namespace

// Lock-free snapshot for callers that only inspect the list: a missing file, an unparsable file, a
// non-list or any exception all give an empty array (the last two with a log line), and nothing is
// moved or written.
Json pending_brackets() {
    try {
        const auto path = pending_file();
        auto text = core::read_text(path);
        auto list = text ? core::parse_tolerant(*text) : std::nullopt;
        if (text && !(list && list->is_array()))
            logger()->error("Brackets en attente illisibles: {}", path.string());
        return list && list->is_array() ? *list : Json::array();
    } catch (const std::exception& e) {
        logger()->warn("Lecture des brackets en attente impossible: {}", e.what());
        return Json::array();
    }
}

// ================================================================ orders

std::optional<Decimal> BinanceToolkit::Impl::to_tick(const SymbolFilters& f,
                                                     std::optional<double> p) const {
    // Absent, non-finite or non-positive prices are rejected before rounding to the tick;
    // price_to_tick itself may still answer nullopt.
    if (!p || !std::isfinite(*p) || *p <= 0) return std::nullopt;
    return f.price_to_tick(*p);
}

// Steps 1 to 6 of a buy, the balance read and the placement under the
// account's lock.
Entry BinanceToolkit::Impl::place_buy(double amount, std::optional<double> limit_price,
                                      const std::string& symbol,
                                      const std::string& client_order_id,
                                      const BracketPrices* bracket) {
    Entry e;
    e.symbol = symbol;
    e.quote = quote_asset_of(symbol);
    // Only NaN is refused here: a negative amount later falls below kMinBuyAmount, and an infinite
    // one is capped by the free balance.
    if (std::isnan(amount)) {
        e.refusal = error_record("Montant invalide: nan");
        return e;
    }
    if (limit_price && !(std::isfinite(*limit_price) && *limit_price > 0)) {
        e.refusal = error_record("Prix limite invalide: " + price_text(*limit_price));
        return e;
    }
    // Filters and the market price are fetched before the account lock, so the lock covers only
    // the balance read, the sizing and the send.
    e.filters = client->filters(symbol);
    std::optional<Decimal> limit;
    if (limit_price) {
        limit = e.filters.price_to_tick(*limit_price);
        if (!limit) {
            e.refusal = error_record("Prix limite invalide: " + price_text(*limit_price));
            return e;
        }
    }
    e.market_price = price(symbol);

    // Held until the function returns, so two concurrent buys cannot both size their order from
    // the same free balance.
    std::lock_guard account(*order_lock);
    const double free = free_from_account(e.quote);
    // Spends at most the requested amount and never dips into kReserve; e.g. amount 500 with free
    // 100 spends min(500, 100 - kReserve), floored at 0.
    const double spendable = std::min(amount, std::max(free - kReserve, 0.0));
    if (spendable < kMinBuyAmount) {
        e.refusal = error_record("Solde insuffisant: " + core::fixed(free, 2) + " " + e.quote);
        return e;
    }
    // An explicit limit wins; otherwise the market price rounded to the tick becomes the limit
    // price.
    if (limit) {
        e.price = *limit;
    } else if (auto p = to_tick(e.filters, e.market_price)) {
        e.price = *p;
    } else {
        e.refusal = error_record("Prix invalide: " + price_text(e.market_price));
        return e;
    }
    // Whole units only: spendable / price is floored to an integer, then to the lot step; e.g. 50
    // spendable at 0.3 gives floor(166.67) = 166 before step rounding.
    const auto qty = e.filters.floor_to_step(std::floor(spendable / e.price.to_double()));
    if (!qty || qty->to_double() < 1 || qty->to_double() < e.filters.min_qty.to_double()) {
        e.refusal = error_record("Quantite trop faible");
        return e;
    }
    if (below_min_notional(e.filters, *qty, e.price)) {
        e.refusal = error_record("Quantite trop faible");
        return e;
    }
    // The bracket is placed on what the entry brings in, fee taken: when
    // that can never meet the exchange's minimum, the entry is refused
    // rather than left unprotected.
    if (bracket) {
        // With a bracket, the quantity left after the worst fee rate, floored to the step, must
        // clear min notional at both the stop-limit and take-profit prices, or the entry is
        // refused before anything is sent.
        const auto received = e.filters.floor_to_step(qty->to_double() * (1 - kWorstFeeRate));
        if (!received || below_min_notional(e.filters, *received, bracket->stop_limit) ||
            below_min_notional(e.filters, *received, bracket->take_profit)) {
            e.refusal = error_record("Quantite trop faible");
            return e;
        }
    }
    e.quantity = *qty;

    // Scope guard: invalidate_after_order runs on every exit after this point, including when
    // new_limit_order throws, so the symbol's cached data is dropped even after a failed or
    // unknown send.
    struct Invalidate {
        Impl* self;
        const std::string& symbol;
        ~Invalidate() { self->invalidate_after_order(symbol); }
    } invalidate{this, symbol};
    // Send errors propagate as exceptions with the lock released on unwinding; buy_with_oco
    // catches them to record an entry whose outcome is unknown.
    e.answer = client->new_limit_order({symbol, "BUY", e.quantity, e.price, client_order_id});
    return e;
}

Json BinanceToolkit::Impl::buy(double amount, std::optional<double> limit_price,
                               const std::string& symbol) {
    // Plain buys are never recorded for retry, so their fresh client id is not kept.
    Entry e = place_buy(amount, limit_price, symbol, BinanceRest::new_client_order_id());
    if (!e.refusal.is_null()) return e.refusal;
    // Fee figures are estimates from fee_rate_pct, read after the order and outside the lock, not
    // from the fills; e.g. 100 units at 0.3 with rate 0.1 give montant 30 and fee 0.03.
    const Json fees = fee_info(symbol);
    const double rate = num_field(fees, "fee_rate_pct");
    const double units = e.quantity.to_double();
    const double p = e.price.to_double();
    const double montant = units * p;
    const double fee = montant * rate / 100;

    Json r = Json::object();
    r["status"] = "success";
    r["action"] = "BUY";
    r["type"] = "LIMIT";
    r["symbol"] = symbol;
    r["quote_asset"] = e.quote;
    // The _eur and _quote keys carry the same numbers under both names.
    r["xlm_achete"] = whole(units);
    r["xlm_after_fee"] = py_round(units * (1 - rate / 100), 4);
    r["prix_limite"] = p;
    r["prix_marche"] = e.market_price;
    r["montant_eur"] = py_round(montant, 2);
    r["montant_quote"] = py_round(montant, 2);
    r["fee_eur"] = py_round(fee, 4);
    r["fee_quote"] = py_round(fee, 4);
    // fee_pct keeps the JSON value as reported when present, falling back to the number read.
    r["fee_pct"] = fees.value("fee_rate_pct", Json(rate));
    r["bnb_discount"] = fees.value("bnb_discount_active", false);
    r["order_id"] = e.answer.value("orderId", Json(nullptr));
    r["status_order"] = e.answer.value("status", Json(nullptr));
    r["timestamp"] = iso_now(clock);
    return core::json_safe(r);
}

// The warning of a sale under the tracked average price, or none. The
// memory is the legacy single position; it failing to load only costs the
// warning.
std::optional<std::string> BinanceToolkit::Impl::loss_warning(double order_price) {
    try {
        const Json memory = store::db::load_memory();
        const Json* position = memory.contains("position") ? &memory["position"] : nullptr;
        if (!position || !position->is_object()) return std::nullopt;
        const Json avg = position->value("avg_price", Json(0));
        const double a = num(avg);
        // No warning when the average is missing, zero, negative or non-numeric, or when the sale
        // price is at or above it; e.g. a sale at 0.27 against an average of 0.30 gives -10.0%.
        if (!(a > 0) || !(order_price < a)) return std::nullopt;
        const double loss = py_round((order_price - a) / a * 100, 2);
        // The average is echoed in its stored form: integers without decimals, other numbers
        // through py_repr, strings as they are.
        const std::string avg_text = avg.is_number_integer() ? std::to_string(avg.get<long long>())
                                     : avg.is_number()       ? core::py_repr(a)
                                                             : avg.get<std::string>();
        return "VENTE A PERTE: " + core::py_repr(loss) + "% (prix=" + core::py_repr(order_price) +
               " < avg=" + avg_text + ")";
    } catch (const std::exception& e) {
        logger()->debug("Memoire illisible pour l'alerte de vente a perte: {}", e.what());
        return std::nullopt;
    }
}

Json BinanceToolkit::Impl::sell(double percent, std::optional<double> limit_price,
                                const std::string& symbol) {
    if (std::isnan(percent)) return error_record("Pourcentage invalide: nan");
    // The percentage is truncated, then clamped to 1..100, so 0.5 sells 1% and 250 sells 100%.
    const int pct = static_cast<int>(std::clamp(std::trunc(percent), 1.0, 100.0));
    if (limit_price && !(std::isfinite(*limit_price) && *limit_price > 0))
        return error_record("Prix limite invalide: " + price_text(*limit_price));
    const std::string quote = quote_asset_of(symbol);
    const SymbolFilters f = client->filters(symbol);
    std::optional<Decimal> limit;
    if (limit_price) {
        limit = f.price_to_tick(*limit_price);
        if (!limit) return error_record("Prix limite invalide: " + price_text(*limit_price));
    }
    const double market_price = price(symbol);
    // An empty base asset in the filters falls back to XLM.
    const std::string base = f.base_asset.empty() ? "XLM" : f.base_asset;

    Decimal quantity, order_price;
    Json answer;
    {
        // The block limits the account lock to the balance read, sizing and send; the loss warning
        // and fee lookup run after it is released.
        std::lock_guard account(*order_lock);
        const double free = free_from_account(base);
        if (free < 1) return error_record("Aucun " + base + " disponible");
        // free * pct / 100 is floored to whole units, then to the step; e.g. 250.8 free at 50%
        // gives floor(125.4) = 125.
        const auto qty = f.floor_to_step(std::floor(free * pct / 100));
        if (!qty || qty->to_double() < 1 || qty->to_double() < f.min_qty.to_double())
            return error_record("Quantite trop faible");
        quantity = *qty;
        if (limit) {
            order_price = *limit;
        } else if (auto p = to_tick(f, market_price)) {
            order_price = *p;
        } else {
            return error_record("Prix invalide: " + price_text(market_price));
        }
        if (below_min_notional(f, quantity, order_price)) return error_record("Quantite trop faible");
        // Declared after the lock inside this block, so the cache invalidation runs before the
        // lock is released, whether or not the send throws.
        struct Invalidate {
            Impl* self;
            const std::string& symbol;
            ~Invalidate() { self->invalidate_after_order(symbol); }
        } invalidate{this, symbol};
        answer = client->new_limit_order(
            {symbol, "SELL", quantity, order_price, BinanceRest::new_client_order_id()});
    }

    const double p = order_price.to_double();
    // The warning compares the order price, not the market price, with the tracked average.
    const auto warning = loss_warning(p);
    const Json fees = fee_info(symbol);
    const double rate = num_field(fees, "fee_rate_pct");
    const double units = quantity.to_double();
    const double gross = units * p;
    const double fee = gross * rate / 100;

    Json r = Json::object();
    r["status"] = "success";
    r["action"] = "SELL";
    r["type"] = "LIMIT";
    r["symbol"] = symbol;
    r["quote_asset"] = quote;
    r["xlm_vendu"] = whole(units);
    r["pourcentage"] = pct;
    r["prix_limite"] = p;
    r["prix_marche"] = market_price;
    r["montant_eur_brut"] = py_round(gross, 2);
    r["montant_quote_brut"] = py_round(gross, 2);
    r["fee_eur"] = py_round(fee, 4);
    r["fee_quote"] = py_round(fee, 4);
    r["montant_eur_net"] = py_round(gross - fee, 2);
    r["montant_quote_net"] = py_round(gross - fee, 2);
    r["fee_pct"] = fees.value("fee_rate_pct", Json(rate));
    r["bnb_discount"] = fees.value("bnb_discount_active", false);
    r["order_id"] = answer.value("orderId", Json(nullptr));
    r["status_order"] = answer.value("status", Json(nullptr));
    r["timestamp"] = iso_now(clock);
    if (warning) r["warning"] = *warning;
    return core::json_safe(r);
}

// Base units the entry put in the account: executed minus the commission
// taken in the base asset (no BNB to pay it). Exact from the fills of the
// FULL answer or from the order's trades; otherwise estimated at the
// taker rate, erring low so the bracket never asks for units not there.
double BinanceToolkit::Impl::received_base(const Json& order, const std::string& symbol,
                                           const std::string& base) {
    const double executed = num_field(order, "executedQty");
    // Nothing executed means nothing received, and so no bracket.
    if (!(executed > 0)) return 0;
    // Only commissions charged in the base asset are subtracted; those paid in other assets leave
    // the base received unchanged.
    const auto base_fee = [&](const Json& fills) {
        double fee = 0;
        for (const auto& fill : fills)
            if (fill.is_object() && fill.value("commissionAsset", std::string()) == base)
                fee += or_zero(num_field(fill, "commission"));
        return fee;
    };
    // A non-empty fills array in the order answer is used first, saving a trade query.
    if (order.contains("fills") && order["fills"].is_array() && !order["fills"].empty())
        return executed - base_fee(order["fills"]);
    try {
        // Otherwise the order's trades are fetched; any error only falls through to the estimate
        // below.
        const Json trades = client->send_signed(
            "GET", "/api/v3/myTrades",
            {{"symbol", symbol}, {"orderId", order.value("orderId", Json(0)).dump()}});
        if (trades.is_array() && !trades.empty()) return executed - base_fee(trades);
    } catch (const std::exception& e) {
        logger()->debug("Trades de l'ordre {} illisibles: {}",
                        order.value("orderId", Json(0)).dump(), e.what());
    }
    const double taker = num_field(fee_info(symbol), "taker_rate_pct");
    // Estimate: executed less the taker rate, or 0.1% when that rate is not finite; e.g. 1000
    // executed at 0.1 gives 999.
    return executed * (1 - (std::isfinite(taker) ? taker : 0.1) / 100);
}

std::optional<BinanceToolkit::Impl::BracketPrices> BinanceToolkit::Impl::bracket_prices(
    const SymbolFilters& f, double tp, double sl) const {
    // All three levels must round to a tick: take-profit, stop trigger, and stop-limit at sl *
    // kStopLimitFactor; any failure means no bracket at all.
    auto t = to_tick(f, tp);
    auto s = to_tick(f, sl);
    auto sll = to_tick(f, sl * kStopLimitFactor);
    if (!t || !s || !sll) return std::nullopt;
    return BracketPrices{*t, *s, *sll};
}

Json BinanceToolkit::Impl::place_bracket(const std::string& symbol, const Decimal& quantity,
                                         const BracketPrices& p,
                                         const std::string& list_client_id) {
    // The symbol's cached data is invalidated when this returns or when new_oco_sell throws.
    struct Invalidate {
        Impl* self;
        const std::string& symbol;
        ~Invalidate() { self->invalidate_after_order(symbol); }
    } invalidate{this, symbol};
    return client->new_oco_sell(
        {symbol, quantity, p.take_profit, p.stop, p.stop_limit, list_client_id});
}

void BinanceToolkit::Impl::record_pending(const Json& entry) {
    // Throws when the list cannot be loaded or written; each caller catches that and turns it into
    // a log line or warning.
    update_pending([&](Json& list) { list.push_back(entry); });
}

Json BinanceToolkit::Impl::pending_entry(const std::string& symbol, const std::string& client_id,
                                         const Json& order_id, double tp, double sl,
                                         const std::string& why) {
    // The record retry_pending works from: attempts start at 0, oco_client_id stays null until a
    // bracket is sent, and testnet ties the entry to the network of the client that placed it.
    Json p = Json::object();
    p["symbol"] = symbol;
    p["testnet"] = client->options().testnet;
    p["entry_client_order_id"] = client_id;
    p["entry_order_id"] = order_id;
    p["take_profit"] = tp;
    p["stop_loss"] = sl;
    p["created_at"] = iso_now(clock);
    p["attempts"] = 0;
    p["last_error"] = why;
    p["oco_client_id"] = nullptr;
    p["oco_outcome_unknown"] = false;
    // Server time when the entry was recorded, never earlier than its
    // request: "does not exist" is believed only once it has settled.
    p["entry_sent_ms"] = client->server_now_ms();
    return p;
}

Json BinanceToolkit::Impl::buy_with_oco(double amount, std::optional<double> entry_price,
                                        std::optional<double> tp, std::optional<double> sl,
                                        const std::string& symbol) {
    // A bracket is wanted only with both levels; with just one, the call places a plain entry with
    // no protection, though that level is still validated.
    const bool bracket = tp.has_value() && sl.has_value();
    // Levels are checked before the entry: an entry whose bracket cannot
    // exist must not be placed.
    if (tp && !(std::isfinite(*tp) && *tp > 0))
        return error_record("Take-profit invalide: " + price_text(*tp));
    if (sl && !(std::isfinite(*sl) && *sl > 0))
        return error_record("Stop-loss invalide: " + price_text(*sl));
    std::optional<BracketPrices> prices;
    SymbolFilters f;
    // Filters are fetched here only to build the bracket prices; place_buy fetches them again for
    // the entry.
    if (bracket) {
        f = client->filters(symbol);
        prices = bracket_prices(f, *tp, *sl);
        if (!prices) return error_record("Niveaux TP/SL invalides pour " + symbol);
    }

    // Fixed before sending, so an entry whose answer is lost can later be found by query_order.
    const std::string client_id = BinanceRest::new_client_order_id();
    Entry e;
    try {
        e = place_buy(amount, entry_price, symbol, client_id, prices ? &*prices : nullptr);
    } catch (const BinanceError& err) {
        // The entry may exist without anyone knowing: keep it for the
        // retry, which looks it up by its client id.
        if (bracket && err.kind() == BinanceError::Kind::Unknown) {
            try {
                record_pending(pending_entry(symbol, client_id, nullptr, *tp, *sl, err.what()));
            } catch (const std::exception& store_err) {
                logger()->error("Entree {} au sort inconnu NON enregistree pour reprise: {}",
                                client_id, store_err.what());
            }
        }
        throw;
    }
    // A refusal from place_buy sent nothing, so there is nothing to bracket.
    if (!e.refusal.is_null()) return e.refusal;
    const Json fees = fee_info(symbol);
    const double units = e.quantity.to_double();
    const double p = e.price.to_double();

    bool placed = false;
    bool oco_unknown = false;
    bool cannot_bracket = false;
    Json list_id = nullptr;
    // Made before sending: a bracket whose answer is lost is looked up by it,
    // never placed a second time.
    const std::string oco_client_id = BinanceRest::new_client_order_id();
    std::int64_t oco_sent_ms = 0;
    std::optional<std::string> failure;
    if (bracket) {
        const std::string status = e.answer.value("status", std::string());
        const std::string base = e.filters.base_asset.empty() ? "XLM" : e.filters.base_asset;
        // A bracket goes on only when something executed: FILLED, or a terminal status with
        // executedQty above zero.
        if (status == "FILLED" || (is_terminal(status) && num_field(e.answer, "executedQty") > 0)) {
            // The received quantity now comes from the real fills, replacing the worst-fee
            // estimate used before the entry.
            const double received = received_base(e.answer, symbol, base);
            const auto qty = e.filters.floor_to_step(received);
            // Too small for the exchange can never change, so cannot_bracket keeps it out of the
            // retry list and asks for manual protection.
            if (!qty || qty->to_double() < e.filters.min_qty.to_double() || qty->to_double() <= 0 ||
                below_min_notional(e.filters, *qty, prices->stop_limit)) {
                failure = "quantite recue trop faible pour un bracket (" +
                          core::plain_decimal(received) + " " + base + ")";
                cannot_bracket = true;
            } else {
                try {
                    // Taken before the send, so the later existence check waits from a time no
                    // later than the request.
                    oco_sent_ms = client->server_now_ms();
                    const Json oco = place_bracket(symbol, *qty, *prices, oco_client_id);
                    placed = true;
                    list_id = oco.value("orderListId", Json(nullptr));
                } catch (const BinanceError& err) {
                    failure = err.what();
                    // An Unknown failure means the bracket may stand on the book; the pending
                    // entry then carries oco_client_id so the retry looks it up before placing
                    // another.
                    oco_unknown = err.kind() == BinanceError::Kind::Unknown;
                } catch (const std::exception& err) {
                    failure = err.what();
                }
            }
        } else if (is_terminal(status)) {
            failure = "entree " + status + " sans execution: rien a proteger";
        } else {
            failure = "entree non executee (statut " + (status.empty() ? "?" : status) +
                      "): bracket a poser apres execution";
        }
    }
    // Pending covers an open entry and a failed or unknown bracket send; it excludes a placed
    // bracket, a terminal entry with nothing executed, and a quantity too small to bracket.
    const bool nothing_to_protect = bracket && !placed &&
                                    is_terminal(e.answer.value("status", std::string())) &&
                                    !(num_field(e.answer, "executedQty") > 0);
    const bool pending = bracket && !placed && !nothing_to_protect && !cannot_bracket;

    std::optional<std::string> warning;
    if (pending) {
        std::string note = oco_unknown
                               ? "NE PAS le renvoyer: reprise automatique enregistree (cherche "
                                 "d'abord le bracket " +
                                     oco_client_id + ")"
                               : "reprise automatique enregistree";
        try {
            Json entry = pending_entry(symbol, client_id, e.answer.value("orderId", Json(nullptr)),
                                       *tp, *sl, *failure);
            if (oco_unknown) {
                entry["oco_client_id"] = oco_client_id;
                entry["oco_outcome_unknown"] = true;
                entry["oco_sent_ms"] = oco_sent_ms;
            }
            record_pending(entry);
        } catch (const std::exception& store_err) {
            note = "ATTENTION reprise NON enregistree (" + std::string(store_err.what()) +
                   "), poser le bracket a la main" +
                   (oco_unknown ? " apres avoir verifie qu'il n'existe pas (" + oco_client_id + ")"
                                : std::string());
            logger()->error("Bracket en attente {} non enregistre: {}", client_id,
                            store_err.what());
        }
        warning = std::string("ENTREE NON PROTEGEE: bracket TP/SL ") +
                  (oco_unknown ? "au sort inconnu" : "non place") + " (" + *failure + "); " + note;
        logger()->warn("{} {}", symbol, *warning);
    } else if (cannot_bracket) {
        warning = "ENTREE NON PROTEGEE: bracket TP/SL impossible (" + *failure +
                  "); a proteger a la main";
        logger()->error("{} {}", symbol, *warning);
    }

    Json r = Json::object();
    r["status"] = "success";
    r["action"] = "BUY_OCO";
    r["type"] = "LIMIT+OCO";
    r["symbol"] = symbol;
    r["quote_asset"] = e.quote;
    r["xlm_achete"] = whole(units);
    r["prix_limite"] = p;
    r["prix_marche"] = e.market_price;
    r["montant_quote"] = py_round(units * p, 2);
    r["montant_eur"] = py_round(units * p, 2);
    r["fee_pct"] = fees.value("fee_rate_pct", Json(nullptr));
    r["entry_order_id"] = e.answer.value("orderId", Json(nullptr));
    r["entry_status"] = e.answer.value("status", Json(nullptr));
    // The tick-rounded levels are shown when a bracket was built, otherwise the raw values rounded
    // to 5 decimals.
    r["take_profit"] = prices ? Json(prices->take_profit.to_double())
                       : tp   ? Json(py_round(*tp, 5))
                              : Json(nullptr);
    r["stop_loss"] = prices ? Json(prices->stop.to_double())
                     : sl   ? Json(py_round(*sl, 5))
                            : Json(nullptr);
    r["oco_placed"] = placed;
    // oco_pending says a retry was wanted even if storing it failed; the warning text tells the
    // two apart.
    r["oco_pending"] = pending;
    r["oco_error"] = failure ? Json(*failure) : Json(nullptr);
    if (oco_unknown) r["oco_outcome_unknown"] = true;
    r["oco_order_list_id"] = list_id;
    r["timestamp"] = iso_now(clock);
    if (warning) r["warning"] = *warning;
    return core::json_safe(r);
}

Json BinanceToolkit::Impl::oco_sell(double quantity, double tp, double sl,
                                    const std::string& symbol) {
    // Made before the try so that an Unknown failure can name the list id that may already be on
    // the book.
    const std::string list_id = BinanceRest::new_client_order_id();
    try {
        // The quantity is truncated to whole units; e.g. 0.9 is refused and 12.7 becomes 12 before
        // step rounding.
        if (!std::isfinite(quantity) || std::trunc(quantity) < 1)
            return error_record("Quantite trop faible");
        const SymbolFilters f = client->filters(symbol);
        const auto qty = f.floor_to_step(std::trunc(quantity));
        if (!qty || qty->to_double() < 1 || qty->to_double() < f.min_qty.to_double())
            return error_record("Quantite trop faible");
        if (!(std::isfinite(tp) && tp > 0))
            return error_record("Take-profit invalide: " + price_text(tp));
        if (!(std::isfinite(sl) && sl > 0))
            return error_record("Stop-loss invalide: " + price_text(sl));
        const auto prices = bracket_prices(f, tp, sl);
        if (!prices) return error_record("Niveaux TP/SL invalides pour " + symbol);
        // Both exit legs must meet min notional at their own prices.
        if (below_min_notional(f, *qty, prices->stop_limit) ||
            below_min_notional(f, *qty, prices->take_profit))
            return error_record("Quantite trop faible");
        Json oco;
        {
            // Only the send runs under the account lock; no balance is read first, unlike the buys
            // and sells.
            std::lock_guard account(*order_lock);
            oco = place_bracket(symbol, *qty, *prices, list_id);
        }
        Json r = Json::object();
        r["status"] = "success";
        r["symbol"] = symbol;
        r["quantity"] = whole(qty->to_double());
        r["take_profit"] = prices->take_profit.to_double();
        r["stop_loss"] = prices->stop.to_double();
        r["order_list_id"] = oco.value("orderListId", Json(nullptr));
        r["timestamp"] = iso_now(clock);
        return r;
    } catch (const BinanceError& e) {
        // Rejections and other known errors give a plain error record; only Unknown gets the
        // do-not-resend notice.
        if (e.kind() != BinanceError::Kind::Unknown) return error_record(e.what());
        // It may stand on the book: another one would sell the same coins
        // twice over.
        logger()->error("Bracket {} {} au sort inconnu: {}", symbol, list_id, e.what());
        return error_record("Bracket au sort inconnu (listClientOrderId " + list_id +
                            "): il est peut-etre place. NE PAS RENVOYER: verifier d'abord les "
                            "ordres ouverts. " + e.what());
    } catch (const std::exception& e) {
        return error_record(e.what());
    }
}

// Whether a SELL of `symbol` was journaled after `since` (a journaled sale
// without a symbol is one of the default market). The coins of an old entry
// may be gone: its bracket would then sell coins bought for another
// position.
bool BinanceToolkit::Impl::sold_since(const std::string& symbol,
                                      std::chrono::system_clock::time_point since) {
    // A failure to load the memory propagates; work_off's outer catch turns it into a failed
    // attempt.
    const Json memory = store::db::load_memory();
    const auto it = memory.find("trades");
    if (it == memory.end() || !it->is_array()) return false;
    const std::string fallback = default_symbol();
    for (const auto& t : *it) {
        if (!t.is_object() || text_of(t, "action") != "SELL") continue;
        const std::string traded = upper(text_of(t, "symbol"));
        // Compared uppercased; a sale journaled without a symbol counts as one of
        // default_symbol().
        if ((traded.empty() ? fallback : traded) != symbol) continue;
        const auto at = core::parse_iso(text_of(t, "timestamp"));
        // Only sales at or after the entry's creation count; a sale whose timestamp does not parse
        // is ignored.
        if (at && *at >= since) return true;
    }
    return false;
}

// Decides one pending entry: Placed when a bracket now exists, Removed when there is nothing left
// to protect or the entry is given up, Keep to try again later; p is updated in place and errors
// collects the messages.
BinanceToolkit::Impl::Verdict BinanceToolkit::Impl::work_off(Json& p, Json& errors) {
    const std::string symbol = upper(text_of(p, "symbol"));
    const std::string entry_id = text_of(p, "entry_client_order_id");
    // Keep with one more attempt counted; once attempts reach kPendingMaxAttempts the next pass
    // drops the entry.
    const auto fail = [&](const std::string& why) {
        p["attempts"] = count_of(p, "attempts") + 1;
        p["last_error"] = why;
        errors.push_back(symbol + " " + entry_id + ": " + why);
        return Verdict::Keep;
    };
    // Removed without a bracket: logged as an alert asking for manual protection and reported in
    // errors.
    const auto drop = [&](const std::string& why) {
        logger()->warn("Bracket en attente {} {} abandonne: {}", symbol, entry_id, why);
        logger()->error("ALERTE: entree {} {} laissee SANS bracket TP/SL ({}); a verifier a la "
                        "main",
                        symbol, entry_id, why);
        errors.push_back(symbol + " " + entry_id + ": abandonne (" + why + ")");
        return Verdict::Removed;
    };
    // "Does not exist" right after the request proves nothing yet.
    const auto settled = [&](const char* sent_key) {
        if (auto sent = ms_of(p, sent_key)) return client->placement_settled(*sent);
        if (auto created = core::parse_iso(text_of(p, "created_at")))
            return client->placement_settled(core::epoch_ms(*created));
        return true;
    };

    const auto created = core::parse_iso(text_of(p, "created_at"));
    // These limits are checked before any exchange call: too many attempts or an entry older than
    // kPendingMaxAge is dropped.
    if (count_of(p, "attempts") >= kPendingMaxAttempts)
        return drop(std::to_string(count_of(p, "attempts")) + " tentatives echouees");
    if (created && clock.now() - *created > kPendingMaxAge) return drop("entree de plus de 24 h");

    try {
        // A bracket whose answer was lost may exist: look before placing
        // another one.
        if (flag_of(p, "oco_outcome_unknown") && !text_of(p, "oco_client_id").empty()) {
            try {
                client->query_order_list(text_of(p, "oco_client_id"));
                return Verdict::Placed;
            } catch (const BinanceError& err) {
                // Only a Rejected error with code -2013 is taken as not found; any other error
                // counts as a failed attempt.
                if (err.kind() != BinanceError::Kind::Rejected || err.code() != -2013)
                    return fail(err.what());
                if (!settled("oco_sent_ms")) {
                    p["last_error"] = "bracket pas encore visible";
                    return Verdict::Keep;
                }
                // Confirmed absent after settling: the flag is cleared so a new bracket may be
                // placed below.
                p["oco_outcome_unknown"] = false;
            }
        }
        Json order;
        try {
            order = client->query_order(symbol, entry_id);
        } catch (const BinanceError& err) {
            if (err.kind() == BinanceError::Kind::Rejected && err.code() == -2013) {
                // An entry not found before it settles is kept without counting an attempt; once
                // settled, not found means it never existed and is removed.
                if (!settled("entry_sent_ms")) {
                    p["last_error"] = "entree pas encore visible";
                    return Verdict::Keep;
                }
                logger()->info("Entree {} {} inexistante: rien a proteger", symbol, entry_id);
                return Verdict::Removed;
            }
            return fail(err.what());
        }
        const std::string status = order.value("status", std::string());
        const double executed = num_field(order, "executedQty");
        // Entries neither FILLED nor terminal wait; last_error records the status but attempts do
        // not grow.
        if (status != "FILLED" && !is_terminal(status)) {
            p["last_error"] = "entree " + status;
            return Verdict::Keep;
        }
        // Terminal with nothing executed: nothing to protect.
        if (!(executed > 0)) return Verdict::Removed;

        const SymbolFilters f = client->filters(symbol);
        const std::string base = f.base_asset.empty() ? "XLM" : f.base_asset;
        // The received quantity is recomputed from the exchange on each pass.
        const auto qty = f.floor_to_step(received_base(order, symbol, base));
        const auto prices = bracket_prices(f, num_field(p, "take_profit"), num_field(p, "stop_loss"));
        if (!prices) {
            logger()->error("Bracket {} {}: niveaux invalides, entree laissee sans protection",
                            symbol, entry_id);
            return fail("niveaux TP/SL invalides");
        }
        // Below the exchange minimum can never succeed, so the entry is dropped rather than
        // retried.
        if (!qty || qty->to_double() <= 0 || qty->to_double() < f.min_qty.to_double() ||
            below_min_notional(f, *qty, prices->stop_limit))
            return drop("quantite recue sous le minimum de l'exchange");

        // The balance check, the journaled-sale check and the send run under the account lock, so
        // a sale from this process cannot spend the coins between them.
        std::lock_guard account(*order_lock);
        const double free = free_from_account(base);
        // Fewer free coins than the bracket needs means they are spent or held elsewhere; e.g. 80
        // free against a bracket of 100 is dropped.
        if (free < qty->to_double())
            return drop("solde " + base + " libre (" + core::plain_decimal(free) +
                        ") inferieur a la quantite du bracket (" + qty->text() + ")");
        if (created && sold_since(symbol, *created))
            return drop("une vente de " + symbol + " a ete enregistree depuis l'entree");
        // A new client id and sent time are stored before the send, so after an Unknown failure p
        // names the bracket to look up on the next pass.
        p["oco_client_id"] = BinanceRest::new_client_order_id();
        p["oco_sent_ms"] = client->server_now_ms();
        try {
            place_bracket(symbol, *qty, *prices, text_of(p, "oco_client_id"));
            return Verdict::Placed;
        } catch (const BinanceError& err) {
            // Marks the bracket as possibly existing, so the next pass queries before sending
            // again.
            if (err.kind() == BinanceError::Kind::Unknown) p["oco_outcome_unknown"] = true;
            return fail(err.what());
        }
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

Json BinanceToolkit::Impl::retry_pending() {
    // One pass at a time: two passes could both find the same entry
    // filled and both bracket it.
    static std::mutex pass_mutex;
    std::lock_guard pass(pass_mutex);
    const bool testnet = client->options().testnet;

    // Entries that cannot be identified leave the list once, kept aside, so
    // they never stop the others.
    Json unreadable = Json::array();
    // First step under the file lock: unidentifiable entries leave the list, and all is the list
    // as written.
    Json all = update_pending([&](Json& list) {
        Json kept = Json::array();
        for (auto& p : list)
            (identifiable(p) ? kept : unreadable).push_back(p);
        // Replaced only when something was set aside; otherwise the list is written back as read.
        if (!unreadable.empty()) list = std::move(kept);
    });
    if (!unreadable.empty()) {
        for (const auto& p : unreadable)
            logger()->error("Bracket en attente illisible, mis de cote dans {}: {}",
                            unreadable_file().filename().string(), core::dump_safe(p));
        // The unreadable entries are already out of the pending list and logged above; failing to
        // keep them aside leaves them only in the log.
        try {
            keep_aside(unreadable);
        } catch (const std::exception& e) {
            logger()->error("Brackets illisibles non conserves: {}", e.what());
        }
    }

    Json mine = Json::array();
    // Only entries of this client's network are worked; the others stay for a toolkit on their own
    // network.
    for (const auto& p : all)
        if (flag_of(p, "testnet") == testnet) mine.push_back(p);

    Json errors = Json::array();
    Json placed = Json::array();
    std::vector<std::string> done;  // entry ids to drop
    std::map<std::string, Json> changed;
    // Exchange calls run on copies without the file lock, so orvane-tool can add entries
    // meanwhile.
    for (auto& p : mine) {
        const std::string id = text_of(p, "entry_client_order_id");
        Verdict verdict = Verdict::Keep;
        try {
            verdict = work_off(p, errors);
        } catch (const std::exception& e) {
            errors.push_back(id + ": " + e.what());
        }
        switch (verdict) {
            case Verdict::Placed:
                placed.push_back(text_of(p, "symbol") + " " + id);
                done.push_back(id);
                break;
            case Verdict::Removed:
                done.push_back(id);
                break;
            case Verdict::Keep:
                // Kept entries carry their updated attempts, last_error and bracket fields into
                // the rewrite.
                changed[id] = p;
                break;
        }
    }
    // Rewritten from a fresh read so that entries added meanwhile stay.
    Json left = update_pending([&](Json& list) {
        Json kept = Json::array();
        for (auto& p : list) {
            // Merge by entry id: done ids leave, changed ids replace the freshly read copy, and
            // entries added during the pass stay as read; entries sharing an id are treated alike.
            const std::string id = p.is_object() ? text_of(p, "entry_client_order_id") : "";
            if (std::find(done.begin(), done.end(), id) != done.end()) continue;
            auto it = changed.find(id);
            kept.push_back(it != changed.end() ? it->second : p);
        }
        list = std::move(kept);
    });
    // Counts entries of this network still listed, including ones added during the pass.
    std::size_t pending_here = 0;
    for (const auto& p : left)
        if (p.is_object() && flag_of(p, "testnet") == testnet) ++pending_here;

    Json r = Json::object();
    r["checked"] = mine.size();
    r["placed"] = std::move(placed);
    // Removed is done minus placed; e.g. 5 done with 2 placed gives 3 removed.
    r["removed"] = done.size() - r["placed"].size();
    r["pending"] = pending_here;
    r["errors"] = std::move(errors);
    return r;
}

// Each toolkit method maps the caller's symbol through sym() before the Impl does any work.
Json BinanceToolkit::buy_xlm(double amount, std::optional<double> limit_price,
                             std::string_view symbol) {
    return impl_->buy(amount, limit_price, impl_->sym(symbol));
}

Json BinanceToolkit::sell_xlm(double percent, std::optional<double> limit_price,
                              std::string_view symbol) {
    return impl_->sell(percent, limit_price, impl_->sym(symbol));
}

Json BinanceToolkit::buy_xlm_with_oco(double amount, std::optional<double> entry_price,
                                      std::optional<double> take_profit,
                                      std::optional<double> stop_loss, std::string_view symbol) {
    return impl_->buy_with_oco(amount, entry_price, take_profit, stop_loss, impl_->sym(symbol));
}

Json BinanceToolkit::place_oco_sell(double quantity, double take_profit, double stop_loss,
                                    std::string_view symbol) {
    return impl_->oco_sell(quantity, take_profit, stop_loss, impl_->sym(symbol));
}

Json BinanceToolkit::retry_pending_brackets() {
    return impl_->retry_pending();
}

// The free functions run the same operations on the process-wide default toolkit.
Json buy_xlm(double amount, std::optional<double> limit_price, std::string_view symbol) {
    return default_toolkit()->buy_xlm(amount, limit_price, symbol);
}
Json sell_xlm(double percent, std::optional<double> limit_price, std::string_view symbol) {
    return default_toolkit()->sell_xlm(percent, limit_price, symbol);
}
Json buy_xlm_with_oco(double amount, std::optional<double> entry_price,
                      std::optional<double> take_profit, std::optional<double> stop_loss,
                      std::string_view symbol) {
    return default_toolkit()->buy_xlm_with_oco(amount, entry_price, take_profit, stop_loss, symbol);
}
Json place_oco_sell(double quantity, double take_profit, double stop_loss,
                    std::string_view symbol) {
    return default_toolkit()->place_oco_sell(quantity, take_profit, stop_loss, symbol);
}
Json retry_pending_brackets() {
    return default_toolkit()->retry_pending_brackets();
}

Json retry_all_pending_brackets() {
    const auto main = default_toolkit();
    const bool main_testnet = main->client()->options().testnet;
    bool other_network = false;
    // Only identifiable entries of the other network count, read from the lock-free snapshot.
    for (const auto& p : pending_brackets())
        if (identifiable(p) && flag_of(p, "testnet") != main_testnet) other_network = true;

    Json out = Json::object();
    // The main pass is keyed by its network; its exceptions propagate, unlike the testnet pass
    // below.
    out[main_testnet ? "testnet" : "live"] = main->retry_pending_brackets();
    if (!other_network) return out;
    if (main_testnet) {
        // A test-network agent holds no live keys: live entries wait for a
        // live agent rather than being sent with the wrong key pair.
        logger()->warn("Brackets en attente du reseau reel ignores: agent sur le reseau de test");
        return out;
    }
    // A live agent also works off testnet entries, through one testnet toolkit built on first need
    // and shared by later calls under this mutex.
    static std::mutex mutex;
    static std::shared_ptr<BinanceToolkit> testnet;
    std::shared_ptr<BinanceToolkit> toolkit;
    {
        std::lock_guard lock(mutex);
        if (!testnet) testnet = make_toolkit(true);
        toolkit = testnet;
    }
    try {
        out["testnet"] = toolkit->retry_pending_brackets();
    } catch (const std::exception& e) {
        logger()->error("Brackets en attente du reseau de test: {}", e.what());
        out["testnet"] = error_record(e.what());
    }
    return out;
}

}  // namespace orvane::market::binance_tools
