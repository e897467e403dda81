/*
 * Tracks the primary market's position record in the memory document, evaluates its DCA,
 * take-profit and trailing-stop signals, applies trades, reconciles with Binance balances and
 * writes post-mortems. Records live under `positions` by market key, and the primary one is also
 * written to the legacy `position` key. Any exchange or store read that needs the network
 * (portfolio, klines, ticker, balances, journal) happens before a store update. Inside
 * update_memory_keys the record is read with get_position, changed by evaluate or applied, and
 * written with set_position. update_position then mirrors each trade into the market's shadow
 * basket through update_baskets, after its own transaction has closed. Options and the LLM router
 * share one mutex and are copied per call.
 */
#include "positions/position_manager.hpp"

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
#include "core/time.hpp"
#include "positions/basket.hpp"
#include "positions/persistence.hpp"
#include "regime/detector.hpp"
#include "risk/integration.hpp"
#include "risk/limits.hpp"
#include "store/db.hpp"
#include "universe/strategy.hpp"

namespace orvane::positions::position_manager {

using core::py_round;

namespace {

// Built once on first use and shared by every later call.
std::shared_ptr<spdlog::logger> log() {
    static const auto logger = core::get_logger("ZAR_EZIRO");
    return logger;
}

const std::string kPrimary(kPrimaryKey);
// The keys the signal and update transactions may touch. Callbacks erase any key they did not
// change, so the key stays as stored.
const std::vector<std::string> kRecordKeys = {"position", "positions"};
// sync_with_binance also adds a post-mortem when it closes the position, so its transaction
// includes that key.
const std::vector<std::string> kRecordAndPmKeys = {"position", "positions", "post_mortems"};

// Guards g_options and g_router. The router is held through a shared_ptr, so a caller keeps a
// working copy even if set_router_call replaces it meanwhile.
std::mutex g_mutex;
PositionOptions g_options;
std::shared_ptr<const RouterCall> g_router;

core::Clock& clock() {
    const auto o = current_options();
    return o.clock ? *o.clock : core::real_clock();
}

std::string now_text() {
    return core::iso_local_py(clock().now());
}

// ------------------------------------------------------------ readers

std::optional<double> number_of(const Json* v) {
    return detail::loose_number(v);
}

// Null for a non-object or a missing key, so the readers below never throw on odd records.
const Json* field(const Json& j, const char* key) {
    if (!j.is_object()) return nullptr;
    const auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

// A missing, unreadable, infinite or NaN value gives the fallback. check code that needs to tell
// "absent" from zero passes NAN as the fallback.
double num(const Json& j, const char* key, double fallback = 0.0) {
    const auto n = number_of(field(j, key));
    return n && std::isfinite(*n) ? *n : fallback;
}

// Truncates toward zero, so a stored 2.9 reads as level 2.
long long whole(const Json& j, const char* key) {
    return static_cast<long long>(num(j, key, 0.0));
}

// Only a real JSON true counts; the string "true" or the number 1 read as false.
bool flag(const Json& j, const char* key) {
    const Json* v = field(j, key);
    return v && v->is_boolean() && v->get<bool>();
}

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

bool empty_record(const Json& j) {
    return !j.is_object() || j.empty();
}

// Only string values are parsed; any other type, or text that parse_iso rejects, gives nullopt.
std::optional<core::TimePoint> time_of(const Json& j, const char* key) {
    const Json* v = field(j, key);
    if (!v || !v->is_string()) return std::nullopt;
    return core::parse_iso(v->get<std::string>());
}

// Whole hours (or fractional, for the post-mortem) since a record's time.
double hours_since(const Json& j, const char* key) {
    // A missing time gives 0, and a time in the future gives a negative count.
    const auto t = time_of(j, key);
    if (!t) return 0.0;
    return std::chrono::duration<double>(clock().now() - *t).count() / 3600.0;
}

// Maps the exception's dynamic type to a short type name, used in the risk-advice log and error
// text. Order matters only if a type derives from several of these.
std::string failure_type(const std::exception& e) {
    if (dynamic_cast<const risk::RiskLimitsError*>(&e)) return "RiskLimitsError";
    if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
    if (dynamic_cast<const std::out_of_range*>(&e)) return "KeyError";
    return "Exception";
}

// A record whose numbers are readable: fields of older or hand-edited
// records may be texts or missing.
Json normalised(const Json& stored) {
    // The defaults are written first and every stored field then overwrites them. Missing fields
    // get defaults, while present fields keep their stored value and type.
    Json r = default_position();
    if (!stored.is_object()) return r;
    for (const auto& [key, value] : stored.items()) r[key] = value;
    return r;
}

// ------------------------------------------------------------ post-mortems

void trim_post_mortems(Json& doc) {
    // Replaces a non-array with an empty one, then drops the oldest entries from the front. With
    // kPostMortemsKept + 3 entries, the first 3 are erased.
    Json& pms = doc["post_mortems"];
    if (!pms.is_array()) pms = Json::array();
    if (pms.size() > kPostMortemsKept)
        pms.erase(pms.begin(), pms.begin() + static_cast<long>(pms.size() - kPostMortemsKept));
}

Json post_mortem_record(const Json& rec, double exit_price, double pnl_pct, double duration_h,
                        const std::string& reason) {
    Json pm = Json::object();
    pm["timestamp"] = now_text();
    pm["entry_price"] = num(rec, "entry_price");
    // A record with no average price falls back to its entry price.
    const double avg = num(rec, "avg_price") > 0 ? num(rec, "avg_price") : num(rec, "entry_price");
    pm["avg_price"] = avg;
    pm["exit_price"] = exit_price;
    pm["pnl_pct"] = pnl_pct;
    pm["duration_hours"] = duration_h;
    pm["dca_levels_used"] = whole(rec, "dca_level");
    pm["tp_levels_hit"] = whole(rec, "tp_level");
    pm["exit_reason"] = reason;
    pm["total_eur_invested"] = num(rec, "total_eur_invested");
    // The four reflection texts start empty for later completion.
    pm["what_worked"] = "";
    pm["what_failed"] = "";
    pm["lesson"] = "";
    pm["next_time"] = "";
    return pm;
}

// ------------------------------------------------------------ adoption

bool primary_trade(const Json& trade) {
    // A trade without a symbol counts as the primary market. A non-string symbol does not, and the
    // comparison ignores case.
    const Json* s = field(trade, "symbol");
    if (!s || s->is_null()) return true;
    if (!s->is_string()) return false;
    const std::string sym = upper(s->get<std::string>());
    return sym.empty() || sym == "XLMEUR" || sym == "BINANCE:XLMEUR";
}

// The last BUY of the primary market's journal when no SELL follows it and
// it is later than the record's last close.
std::optional<Json> adoptable_buy(const Json& trades, const Json& rec) {
    if (!trades.is_array()) return std::nullopt;
    const Json* last_buy = nullptr;
    bool sold_after = false;
    // Trace: BUY, SELL, BUY keeps the second BUY with sold_after false, so it is adoptable. BUY,
    // SELL ends with sold_after true, so nothing is adopted. A SELL before any BUY is ignored.
    for (const auto& t : trades) {
        if (!primary_trade(t)) continue;
        const Json* a = field(t, "action");
        if (!a || !a->is_string()) continue;
        if (a->get<std::string>() == "BUY") {
            last_buy = &t;
            sold_after = false;
        } else if (a->get<std::string>() == "SELL" && last_buy) {
            sold_after = true;
        }
    }
    if (!last_buy || sold_after) return std::nullopt;
    if (const auto closed = time_of(rec, "closed_at")) {
        const auto bought = time_of(*last_buy, "timestamp");
        // With a recorded close, a BUY without a readable timestamp is never adopted.
        if (!bought || *bought <= *closed) return std::nullopt;
    }
    // Copied out of the journal array, so the result does not point into trades.
    return *last_buy;
}

Json adopted_record(const Json& buy) {
    const double price = num(buy, "price");
    const double amount = num(buy, "amount_eur");
    Json r = default_position();
    r["active"] = true;
    r["entry_price"] = price;
    r["avg_price"] = price;
    r["highest_price_since_entry"] = price;
    // For example, 100 EUR bought at 0.25 gives 400 units. A zero price gives 0 units rather than
    // a division by zero.
    r["total_xlm"] = price > 0 ? py_round(amount / price, 2) : 0.0;
    r["total_eur_invested"] = amount;
    // Level 1 stands for the first buy, so the DCA ladder starts at its second step.
    r["dca_level"] = 1;
    r["tp_level"] = 0;
    const Json* ts = field(buy, "timestamp");
    // The position starts at the journaled BUY's time, so hours held count from the trade.
    r["created_at"] = ts && ts->is_string() ? *ts : Json(nullptr);
    r["updated_at"] = now_text();
    return r;
}

// ------------------------------------------------------------ signals

struct SignalInputs {
    double price = 0;
    // 1.0 is the neutral relative volume used when the caller gives none.
    double volume = 1.0;
    // Empty whenever portfolio_error explains why the portfolio could not be read.
    std::optional<Json> portfolio;  // nullopt: unreadable
    std::string portfolio_error;
    std::optional<std::string> regime;
    // Only filled when regime ATR is enabled and the klines parse. It is dropped again if
    // classification fails.
    std::optional<regime::CandleFrame> frame;
};

// found is only ever set to true, so the caller must start it false. The return is null when no
// step fires.
Json action_dca(const Json& rec, double price, double volume, bool& found) {
    struct Step {
        double drop;
        int target;
        int allocation;
        const char* label;
    };
    static const Step steps[] = {{2.0, 2, 30, "DCA renforcement 1"},
                                 {5.0, 3, 40, "DCA renforcement 2 (max)"}};
    const double avg = num(rec, "avg_price");
    const long long level = whole(rec, "dca_level");
    for (const auto& s : steps) {
        // Steps already reached are skipped. The break below means only the first step still ahead
        // is compared with the price.
        if (s.target <= level) continue;
        const double trigger = avg * (1.0 - s.drop / 100.0);
        // For example, avg 0.25 at level 1 tests step 1 with a trigger of 0.245. A price of 0.244
        // gives a DCA_BUY with allocation 30, while at level 2 the trigger is 0.2375.
        if (price <= trigger) {
            found = true;
            Json a = Json::object();
            a["type"] = "DCA_BUY";
            a["allocation_pct"] = s.allocation;
            const bool strong = volume >= 1.5;
            a["label"] = std::string(s.label) + (strong ? " + volume eleve confirme" : "");
            a["trigger_price"] = py_round(trigger, 6);
            a["confidence_boost"] = strong ? 2 : 0;
            return a;
        }
        break;  // only the first step still ahead is tested
    }
    return Json();
}

// Never throws. Any failure, including a missing or unreadable portfolio, gives available false
// with a reason or error text.
Json risk_advice(const Json& rec, Json trades, const SignalInputs& in) {
    Json out = Json::object();
    try {
        if (!in.portfolio) {
            out["available"] = false;
            out["reason"] = "Portefeuille illisible: " + in.portfolio_error;
            return out;
        }
        const double units = num(rec, "total_xlm");
        const double value = py_round(units * in.price, 2);
        // Cash and equity are the account's: with cash 0 every cycle would
        // read "Cash insuffisant".
        const double cash = num(*in.portfolio, "quote_disponible", NAN);
        const double equity = num(*in.portfolio, "total_quote", NAN);
        if (!std::isfinite(cash) || !std::isfinite(equity)) {
            out["available"] = false;
            out["reason"] = "Portefeuille illisible: quote_disponible/total_quote absents";
            return out;
        }
        risk::RiskAdviceParams p;
        p.current_price = in.price;
        p.portfolio_state = risk::build_portfolio_state(equity, cash, value, 0.0, equity);
        // trades arrives by value, so it is moved into the parameters without copying the journal
        // again.
        p.trades = trades.is_array() ? std::move(trades) : Json::array();
        p.strategy = universe::strategy::STRATEGY();
        p.regime = in.regime;
        p.ohlcv_df = in.frame ? &*in.frame : nullptr;
        p.confidence_score = 5.0;
        p.position_active = flag(rec, "active");
        // Counts whole hours since created_at, clamped at zero. For example, 5.7 hours gives 5
        // bars, and a missing time gives 0.
        p.bars_held = static_cast<int>(std::max(0.0, std::floor(hours_since(rec, "created_at"))));
        p.entry_price = num(rec, "avg_price");
        p.clock = &clock();
        out = risk::get_risk_advice(p);
        out["available"] = true;
    } catch (const std::exception& e) {
        const std::string kind = failure_type(e);
        log()->warn("get_risk_advice a echoue: {}: {}", kind, e.what());
        // The partial result is discarded, so a failure record never mixes with advice fields.
        out = Json::object();
        out["available"] = false;
        out["error"] = kind + ": " + e.what();
    }
    return out;
}

// Reads done before the store transaction: no exchange call inside it.
SignalInputs signal_inputs(double price, double volume) {
    SignalInputs in;
    in.price = price;
    in.volume = volume;
    const auto opt = current_options();
    if (!opt.primary_portfolio) {
        in.portfolio_error = "portefeuille du mode non branche";
    } else {
        try {
            in.portfolio = opt.primary_portfolio();
            // A reply that is not an object, or that carries "error", is treated as unreadable,
            // and its error text is kept for the advice reason.
            if (!in.portfolio->is_object() || in.portfolio->contains("error")) {
                in.portfolio_error = in.portfolio->is_object() && in.portfolio->contains("error")
                                         ? core::py_str((*in.portfolio)["error"])
                                         : "reponse illisible";
                in.portfolio.reset();
            }
        } catch (const std::exception& e) {
            in.portfolio_error = e.what();
            in.portfolio.reset();
        }
    }
    if (risk::USE_REGIME_ATR()) {
        try {
            // The klines hook takes precedence over the cached Binance fetch, so a caller can feed
            // candles without the exchange.
            const Json rows = opt.klines ? opt.klines("XLMEUR", "1h", 100)
                                         : market::binance_tools::get_klines_cached("XLMEUR", "1h", 100);
            in.frame = regime::frame_from_rows(rows);
        } catch (const std::exception& e) {
            log()->debug("OHLCV fetch pour atr_dynamic indisponible: {}", e.what());
            in.frame.reset();
        }
        if (in.frame) {
            try {
                in.regime = regime::to_string(regime::classify(*in.frame).regime);
            } catch (const std::exception& e) {
                log()->debug("regime.classify indisponible: {}", e.what());
                // Frame and regime are dropped together, so risk advice never receives candles
                // without their regime.
                in.regime.reset();
                in.frame.reset();
            }
        }
    }
    return in;
}

// The signal evaluation on the primary record (changed in place: adoption,
// high, trailing stop). `changed` tells whether it must be stored.
Json evaluate(Json& rec, const Json& trades, double price, double volume, bool& changed) {
    Json result = Json::object();
    Json actions = Json::array();
    if (!flag(rec, "active")) {
        // Adoption happens only on an inactive record, and rec is replaced by the adopted record
        // before anything else is evaluated.
        if (auto buy = adoptable_buy(trades, rec)) {
            rec = adopted_record(*buy);
            changed = true;
        }
    }
    if (!flag(rec, "active")) {
        result["position_active"] = false;
        Json info = Json::object();
        info["type"] = "INFO";
        info["message"] = "Aucune position active. Attendre signal d'entree.";
        actions.push_back(std::move(info));
        result["actions"] = std::move(actions);
        result["position_details"] = Json::object();
        return result;
    }

    const double avg = num(rec, "avg_price");
    const bool has_basis = avg > 0;
    // For example, avg 0.25 and price 0.26 give pnl 4.0 %.
    const double pnl = has_basis ? py_round((price - avg) / avg * 100.0, 2) : 0.0;
    double high = num(rec, "highest_price_since_entry");
    // The high only ratchets up. A new high is stored through `changed`, which check_signals saves
    // only when may_save allows.
    if (price > high) {
        high = price;
        rec["highest_price_since_entry"] = price;
        changed = true;
    }
    // For example, high 0.27 and price 0.26 give a drawdown of 3.7 %.
    const double drawdown = high > 0 ? py_round((high - price) / high * 100.0, 2) : 0.0;
    Json details = Json::object();
    details["entry_price"] = avg;
    details["current_price"] = price;
    details["pnl_pct"] = pnl;
    details["highest_since_entry"] = high;
    details["drawdown_from_high_pct"] = drawdown;
    details["dca_level"] = whole(rec, "dca_level");
    details["tp_level"] = whole(rec, "tp_level");
    details["trailing_active"] = flag(rec, "trailing_stop_active");
    details["volume_relative"] = volume;

    if (!has_basis) {
        // Adopted from the balance without a known cost: no ladder can be
        // measured until a trade or the model gives a price.
        Json info = Json::object();
        info["type"] = "INFO";
        info["message"] =
            "Position sans prix moyen connu (avg_price 0): DCA, take-profit et trailing stop non "
            "evalues. Renseigner le prix d'achat via update_position.";
        actions.push_back(std::move(info));
    } else {
        // At level 3 or more the DCA ladder is finished, so no DCA check is made.
        if (whole(rec, "dca_level") < 3) {
            bool found = false;
            Json a = action_dca(rec, price, volume, found);
            if (found) actions.push_back(std::move(a));
        }
        struct Tp {
            int level;
            double gain;
            int sell;
            const char* label;
        };
        static const Tp ladder[] = {{1, 3.0, 30, "TP1 - securiser 30%"},
                                    {2, 6.0, 30, "TP2 - profit 30%"},
                                    {3, 10.0, 40, "TP3 - objectif 40%"}};
        const long long tp_level = whole(rec, "tp_level");
        for (const auto& step : ladder) {
            // At most one take-profit is reported per call: the first level above tp_level whose
            // gain is reached. With tp_level 0 and pnl 7, TP1 fires and TP2 waits for the next
            // level.
            if (step.level <= tp_level || pnl < step.gain) continue;
            Json a = Json::object();
            a["type"] = "TAKE_PROFIT";
            a["sell_pct"] = step.sell;
            a["label"] =
                std::string(step.label) + (volume >= 1.5 ? " (volume eleve = momentum fort)" : "");
            a["pnl_at_trigger"] = pnl;
            actions.push_back(std::move(a));
            break;
        }
        // First activation puts the stop 2 % under the high. For example, high 0.26 gives a stop
        // of 0.2548.
        if (pnl >= 3.0 && !flag(rec, "trailing_stop_active")) {
            const double stop = py_round(high * 0.98, 6);
            rec["trailing_stop_active"] = true;
            rec["trailing_stop_price"] = stop;
            changed = true;
            Json a = Json::object();
            a["type"] = "TRAILING_ACTIVATED";
            a["message"] = "Trailing stop active a " + core::fixed(stop, 6) +
                           " (2% sous le plus haut " + core::fixed(high, 6) + ")";
            actions.push_back(std::move(a));
        }
        if (flag(rec, "trailing_stop_active")) {
            const double candidate = py_round(high * 0.98, 6);
            double stop = num(rec, "trailing_stop_price");
            // The stop only moves up, following new highs. A lower candidate leaves the stored
            // stop in place.
            if (candidate > stop) {
                stop = candidate;
                rec["trailing_stop_price"] = stop;
                changed = true;
            }
            // Checked against the ratcheted stop in the same call, so activation and a hit can be
            // reported together.
            if (price <= stop) {
                Json a = Json::object();
                a["type"] = "TRAILING_STOP_HIT";
                a["sell_pct"] = 100;
                a["label"] = "TRAILING STOP TOUCHE! Prix " + core::py_repr(price) +
                             " <= stop " + core::py_repr(stop) + ". Vendre tout.";
                a["stop_price"] = stop;
                actions.push_back(std::move(a));
            }
        }
    }
    // Volume signals are added even for records without a cost basis. There avg is 0, so the
    // direction reads "HAUSSE" for any positive price.
    if (volume >= 3.0) {
        Json a = Json::object();
        a["type"] = "VOLUME_SPIKE";
        a["message"] = "PIC DE VOLUME " + core::py_repr(volume) +
                       "x! Direction: " + (price > avg ? "HAUSSE" : "BAISSE") +
                       ". Confirme le mouvement en cours.";
        a["volume_relative"] = volume;
        actions.push_back(std::move(a));
    } else if (volume <= 0.3) {
        Json a = Json::object();
        a["type"] = "VOLUME_DRY";
        a["message"] = "Volume tres faible (" + core::py_repr(volume) +
                       "x). Marche en attente. Prudence sur les signaux.";
        a["volume_relative"] = volume;
        actions.push_back(std::move(a));
    }
    result["position_active"] = true;
    result["actions"] = std::move(actions);
    result["position_details"] = std::move(details);
    return result;
}

// ------------------------------------------------------------ update

bool finite_positive(const std::optional<double>& v) {
    // Rejects a missing value, NaN, infinity, zero and negatives.
    return v && std::isfinite(*v) && *v > 0;
}

Json applied(const Json& stored, const std::string& action, double price, double amount,
             const std::string& now) {
    // Works on a normalised copy; the caller stores the returned record.
    Json rec = normalised(stored);
    if (action == "BUY") {
        const double bought = price > 0 ? amount / price : 0.0;
        // A BUY on an inactive record starts a fresh one from defaults, so no older field is
        // carried into the new position.
        if (!flag(rec, "active")) {
            Json r = default_position();
            r["active"] = true;
            r["entry_price"] = price;
            r["avg_price"] = price;
            r["highest_price_since_entry"] = price;
            r["total_xlm"] = py_round(bought, 2);
            r["total_eur_invested"] = amount;
            r["dca_level"] = 1;
            r["tp_level"] = 0;
            r["trailing_stop_active"] = false;
            r["trailing_stop_price"] = 0.0;
            r["created_at"] = now;
            r["updated_at"] = now;
            return r;
        }
        const double units = num(rec, "total_xlm");
        const double invested = num(rec, "total_eur_invested") + amount;
        const double sum = units + bought;
        // Weighted by money invested. For example, 400 units for 100 EUR plus 50 EUR at 0.20 gives
        // 650 units and 150 EUR, so avg is about 0.230769.
        rec["avg_price"] = sum > 0 ? py_round(invested / sum, 6) : price;
        rec["total_xlm"] = py_round(sum, 2);
        rec["total_eur_invested"] = invested;
        // Capped at 3, so more buys never push the level past the last DCA step.
        rec["dca_level"] = std::min<long long>(whole(rec, "dca_level") + 1, 3);
        if (price > num(rec, "highest_price_since_entry")) rec["highest_price_since_entry"] = price;
        rec["updated_at"] = now;
        return rec;
    }
    if (action == "SELL") {
        // A SELL on an inactive record returns it unchanged; the caller still writes it back.
        if (!flag(rec, "active")) return rec;
        const double sold = price > 0 ? amount / price : 0.0;
        const double before = num(rec, "total_xlm");
        double invested = num(rec, "total_eur_invested");
        if (before > 0 && sold > 0) {
            // Cost is removed in proportion to units sold, capped at all of it. For example, 40
            // EUR at 0.26 is about 153.85 of 650 units, so invested 150 drops to 114.50.
            const double ratio = std::min(1.0, sold / before);
            invested = py_round(std::max(0.0, invested - invested * ratio), 2);
            rec["total_eur_invested"] = invested;
        }
        const double left = py_round(std::max(0.0, before - sold), 2);
        rec["total_xlm"] = left;
        rec["tp_level"] = std::min<long long>(whole(rec, "tp_level") + 1, 3);
        rec["updated_at"] = now;
        if (left > 0 && invested > 0) rec["avg_price"] = py_round(invested / left, 6);
        // At one unit or less left, the position is closed with a closed_at stamp, so adoption
        // later needs a newer BUY.
        if (left <= 1.0) {
            rec["active"] = false;
            rec["trailing_stop_active"] = false;
            rec["closed_at"] = now;
        }
        return rec;
    }
    if (action == "RESET") {
        // RESET returns defaults plus timestamps, and closed_at marks the end of the previous
        // position.
        Json r = default_position();
        r["updated_at"] = now;
        r["closed_at"] = now;
        return r;
    }
    // Any other action returns the record unchanged (normalised), and update_position stores that.
    return rec;
}

// The trade mirrored into the traded market's shadow basket.
void mirror(const std::string& key, const std::string& action, double price, double amount) {
    // Only BUY and SELL with a positive price are mirrored; RESET and anything else leave the
    // baskets as they are.
    if (!(price > 0) || (action != "BUY" && action != "SELL")) return;
    const double units = py_round(amount / price, 8);
    const auto when = clock().now();
    update_baskets([&](BasketMap& all) {
        auto it = all.find(key);
        if (it == all.end()) {
            // A SELL for a market without a basket writes nothing.
            if (action != "BUY") return Json();
            PositionBasket b;
            b.pair_key = key;
            b.created_at = when;
            it = all.emplace(key, std::move(b)).first;
        }
        PositionBasket& basket = it->second;
        if (action == "BUY") {
            PositionLot lot = PositionLot::make(price, units, amount);
            lot.opened_at = when;
            // The mirrored lot uses a fixed 3 % stop and 2, 5 and 10 % targets.
            lot.stop_loss_price = price * 0.97;
            lot.take_profit_targets = {py_round(price * 1.02, 8), py_round(price * 1.05, 8),
                                       py_round(price * 1.10, 8)};
            lot.metadata = Json{{"source", "position_manager.update_position"}, {"shadow", true}};
            basket.add_lot(std::move(lot));
            return Json();
        }
        double remainder = units;
        // Sold units are taken from open lots in stored order. Whole lots that fit in the
        // remainder (with 1e-9 slack) are closed, and the next lot is cut. For example, lots of
        // 400 and 200 units with 500 sold close the first and halve the second.
        for (auto& lot : basket.lots) {
            if (!lot.is_open() || remainder <= 0) continue;
            if (lot.amount_base <= remainder + 1e-9) {
                remainder -= lot.amount_base;
                lot.mark_closed();
                continue;
            }
            // The part sold leaves the lot's cost with it.
            const double share = lot.amount_base > 0 ? remainder / lot.amount_base : 0.0;
            lot.amount_quote = py_round(lot.amount_quote * (1.0 - share), 8);
            lot.amount_base = py_round(lot.amount_base - remainder, 8);
            remainder = 0;
        }
        // Units sold beyond what the open lots hold are not recorded anywhere.
        return Json();
    });
}

double ticker_price(const std::string& symbol) {
    const auto opt = current_options();
    // A ticker hook's value is returned without the checks below; only the cached ticker path
    // throws on an unreadable or non-positive price.
    if (opt.ticker_price) return opt.ticker_price(symbol);
    const Json t = market::binance_tools::get_ticker_cached(symbol);
    const auto p = number_of(field(t, "price"));
    if (!p || !std::isfinite(*p) || !(*p > 0))
        throw std::runtime_error("prix " + symbol + " illisible");
    return *p;
}

using detail::is_binance_key;

}  // namespace

// ================================================================ public

Json default_position() {
    // The full field set of a position record; the time fields start null.
    Json r = Json::object();
    r["active"] = false;
    r["entry_price"] = 0.0;
    r["avg_price"] = 0.0;
    r["total_xlm"] = 0.0;
    r["total_eur_invested"] = 0.0;
    r["highest_price_since_entry"] = 0.0;
    r["dca_level"] = 0;
    r["tp_level"] = 0;
    r["trailing_stop_active"] = false;
    r["trailing_stop_price"] = 0.0;
    r["created_at"] = nullptr;
    r["updated_at"] = nullptr;
    return r;
}

Json get_position(const Json* mem, const std::optional<std::string>& pair_key) {
    Json loaded;
    if (!mem) {
        loaded = store::db::load_memory();
        mem = &loaded;
    }
    const Json* positions = field(*mem, "positions");
    // A keyed read looks only in `positions`. A missing or empty record gives defaults.
    if (pair_key) {
        if (const Json* r = positions ? field(*positions, pair_key->c_str()) : nullptr;
            r && !empty_record(*r))
            return normalised(*r);
        return default_position();
    }
    // An unkeyed read prefers the legacy `position` record, then the primary entry of `positions`.
    if (const Json* legacy = field(*mem, "position"); legacy && !empty_record(*legacy))
        return normalised(*legacy);
    if (const Json* r = positions ? field(*positions, kPrimary.c_str()) : nullptr;
        r && !empty_record(*r))
        return normalised(*r);
    return default_position();
}

Json get_positions(const Json* mem) {
    Json loaded;
    if (!mem) {
        loaded = store::db::load_memory();
        mem = &loaded;
    }
    const Json* positions = field(*mem, "positions");
    // A copy, or an empty object when the map is missing or not an object.
    return positions && positions->is_object() ? *positions : Json::object();
}

void set_position(Json& mem, const std::string& pair_key, const Json& position) {
    if (!mem.contains("positions") || !mem["positions"].is_object())
        mem["positions"] = Json::object();
    mem["positions"][pair_key] = position;
    // The primary record is written under both keys, so the legacy reader and the map always agree
    // after a write.
    if (pair_key == kPrimary) mem["position"] = position;
}

std::string market_key(const std::optional<std::string>& symbol,
                       const std::optional<std::string>& exchange) {
    return analysis::run_cycle::trade_market_key(symbol, exchange);
}

Json check_signals(const Json& current_price, const Json& volume_relative, bool may_save) {
    const auto price = number_of(&current_price);
    // The price must be finite and positive. A non-finite or unreadable volume keeps 1.0.
    if (!finite_positive(price))
        return error_record("Prix invalide pour check_signals: " + core::dump_safe(current_price));
    double volume = 1.0;
    if (const auto v = number_of(&volume_relative); v && std::isfinite(*v)) volume = *v;

    // Portfolio, candles and regime are read before the store update, since they may call the
    // exchange.
    const SignalInputs in = signal_inputs(*price, volume);
    // The journal is read before the transaction, which then decodes only
    // the records: a trade journaled in between is adopted by the next call,
    // and a close stamped in between is seen (adoption wants a later BUY).
    Json trades = store::db::load_journal();
    Json result;
    Json rec;
    store::db::update_memory_keys(kRecordKeys, [&](Json& d) {
        // The primary record is read from the transaction's own document, so adoption and the stop
        // update act on the stored state.
        rec = get_position(&d);
        bool changed = false;
        result = evaluate(rec, trades, *price, volume, changed);
        if (changed && may_save) {
            set_position(d, kPrimary, rec);
        } else {
            // Nothing to store: both keys are left as they are.
            d.erase("position");
            d.erase("positions");
        }
    });
    // Computed after the transaction on the record as evaluated, including an adoption that was
    // not saved.
    result["risk_advice"] = risk_advice(rec, std::move(trades), in);
    return result;
}

Json update_position(const std::string& action_in, const Json& price_in, const Json& amount_in,
                     const std::optional<std::string>& pair_key) {
    const std::string action = upper(action_in);
    const auto price = number_of(&price_in);
    const auto amount = number_of(&amount_in);
    // Only trades are validated. RESET and unknown actions pass with whatever numbers they carry.
    if (action == "BUY" || action == "SELL") {
        // A zero, negative or non-numeric trade would turn the record into
        // nonsense (infinite units, a close that never happened).
        if (!finite_positive(price))
            return error_record("update_position refuse: prix invalide (" +
                                core::dump_safe(price_in) + "), un nombre > 0 est requis");
        if (!finite_positive(amount))
            return error_record("update_position refuse: montant invalide (" +
                                core::dump_safe(amount_in) + "), un nombre > 0 est requis");
    }
    // An empty or missing key means the primary market.
    const std::string key = pair_key && !pair_key->empty() ? *pair_key : kPrimary;
    const std::string now = now_text();
    Json updated;
    store::db::update_memory_keys(kRecordKeys, [&](Json& d) {
        // The primary market reads through the unkeyed path, so a legacy `position` record takes
        // precedence there.
        const Json current = key == kPrimary ? get_position(&d) : get_position(&d, key);
        updated = applied(current, action, price.value_or(0.0), amount.value_or(0.0), now);
        set_position(d, key, updated);
    });
    // The record is saved; the shadow basket is best effort.
    try {
        // Runs after the position transaction has closed, in its own basket update. A failure here
        // leaves the saved position as it is.
        mirror(key, action, price.value_or(0.0), amount.value_or(0.0));
    } catch (const std::exception& e) {
        log()->debug("Basket shadow erreur: {}", e.what());
    }
    return updated;
}

Json reset_position() {
    // The mirror ignores RESET, so resetting the position leaves the shadow baskets untouched.
    return update_position("RESET", 0.0, 0.0);
}

Json sync_with_binance() {
    market::binance_tools::BalanceSnapshot snap;
    double price = 0;
    try {
        // The balances hook, when set, replaces the cached Binance snapshot.
        const auto opt = current_options();
        snap = opt.balances ? opt.balances() : market::binance_tools::get_balances_cached();
        // An old map would close or resize the position on a stale view.
        if (snap.stale)
            throw std::runtime_error("soldes perimes (" + core::fixed(snap.age_s, 0) + "s): " +
                                     snap.error);
        price = ticker_price("XLMEUR");
    } catch (const std::exception& e) {
        return error_record(std::string("Binance API: ") + e.what());
    }
    // Reads the account's whole XLM holding; the records of other Binance markets are subtracted
    // inside the transaction.
    const double account_xlm = snap.total("XLM");
    Json result = Json::object();
    const std::string now = now_text();
    store::db::update_memory_keys(kRecordAndPmKeys, [&](Json& d) {
        // Cleared at the start of the callback, so the reply describes only the run whose document
        // is kept.
        result = Json::object();
        // The other Binance markets' records hold part of the account's XLM.
        double others = 0;
        const Json positions = get_positions(&d);
        for (const auto& [k, r] : positions.items())
            if (k != kPrimary && is_binance_key(k) && flag(r, "active"))
                others += num(r, "total_xlm");
        // For example, 1000 XLM on the account with 300 held by other active Binance records gives
        // real 700 for the primary market.
        const double real = std::max(0.0, account_xlm - others);
        Json rec = get_position(&d);
        const double tracked = num(rec, "total_xlm");
        const double diff = std::fabs(real - tracked);
        result["real_xlm"] = real;
        result["tracked_xlm"] = tracked;
        result["diff_xlm"] = py_round(diff, 4);
        result["real_eur_value"] = py_round(real * price, 2);
        result["current_price"] = price;
        result["synced"] = false;
        // A gap of one unit or less, or a NaN gap, leaves every touched key as stored and returns
        // synced false.
        if (!(diff > 1.0)) {
            d.erase("position");
            d.erase("positions");
            d.erase("post_mortems");
            return;
        }
        if (real < 1.0) {
            const bool was_active = flag(rec, "active");
            const double avg = num(rec, "avg_price");
            // A post-mortem is written only for a position that was active with a known average.
            // Its pnl is measured from that average at the live price.
            if (was_active && avg > 0) {
                if (!d["post_mortems"].is_array()) d["post_mortems"] = Json::array();
                d["post_mortems"].push_back(post_mortem_record(
                    rec, price, py_round((price - avg) / avg * 100.0, 2), 0.0,
                    "Position fermee (sync Binance — sells partiels cumules)"));
                trim_post_mortems(d);
            } else {
                d.erase("post_mortems");
            }
            rec["active"] = false;
            rec["total_xlm"] = 0.0;
            rec["trailing_stop_active"] = false;
            rec["updated_at"] = now;
            if (was_active) rec["closed_at"] = now;
        } else {
            d.erase("post_mortems");
            rec["total_xlm"] = py_round(real, 4);
            // A remaining balance reactivates the record even if it was inactive. With no average
            // price, evaluate then reports it as lacking a cost basis.
            rec["active"] = true;
            rec["updated_at"] = now;
            const double avg = num(rec, "avg_price");
            // A known average sets the cost to real * avg; for example, 700 units at 0.23 gives
            // 161. Without one, the cost is scaled by real / tracked.
            if (avg > 0)
                rec["total_eur_invested"] = py_round(real * avg, 2);
            else if (tracked > 0)
                rec["total_eur_invested"] =
                    py_round(num(rec, "total_eur_invested") * real / tracked, 2);
        }
        set_position(d, kPrimary, rec);
        result["synced"] = true;
        result["new_position"] = rec;
    });
    return result;
}

Json write_post_mortem(double exit_price, const std::string& exit_reason) {
    Json pm;
    store::db::update_memory({"post_mortems"}, [&](Json& d) {
        // Always the primary record. The position itself is not closed or changed here.
        const Json rec = get_position(&d);
        const double avg =
            num(rec, "avg_price") > 0 ? num(rec, "avg_price") : num(rec, "entry_price");
        const double pnl = avg > 0 ? py_round((exit_price - avg) / avg * 100.0, 2) : 0.0;
        // Hours are rounded to one decimal only when created_at parses; otherwise 0.
        const double hours = time_of(rec, "created_at") ? py_round(hours_since(rec, "created_at"), 1)
                                                        : 0.0;
        pm = post_mortem_record(rec, exit_price, pnl, hours, exit_reason);
        if (!d["post_mortems"].is_array()) d["post_mortems"] = Json::array();
        d["post_mortems"].push_back(pm);
        trim_post_mortems(d);
    });
    return pm;
}

void set_options(PositionOptions options) {
    std::lock_guard lock(g_mutex);
    g_options = std::move(options);
}

PositionOptions current_options() {
    std::lock_guard lock(g_mutex);
    return g_options;
}

void set_router_call(RouterCall call) {
    std::lock_guard lock(g_mutex);
    // An empty callable stores null, so router() reports no router rather than holding one that
    // cannot be called.
    g_router = call ? std::make_shared<const RouterCall>(std::move(call)) : nullptr;
}

// ================================================================ tools

namespace {

// Copies the shared_ptr under the lock, so the call itself runs without holding g_mutex.
std::shared_ptr<const RouterCall> router() {
    std::lock_guard lock(g_mutex);
    return g_router;
}

const Json* arg(const Json& args, const char* key) {
    return detail::present_arg(args, key);
}

// nullopt only when the argument is absent. Non-string values come back as text through py_str.
std::optional<std::string> text_arg(const Json& args, const char* key) {
    const Json* v = arg(args, key);
    if (!v) return std::nullopt;
    if (v->is_string()) return core::utf8_valid_or_replace(v->get<std::string>());
    return core::py_str(*v);
}

// Throws invalid_argument naming the missing parameter.
const Json& required(const Json& args, const char* key) {
    if (const Json* v = arg(args, key)) return *v;
    throw std::invalid_argument(std::string("parametre requis manquant: ") + key);
}

core::Task<Json> on_worker(std::function<Json()> body) {
    return detail::tool_on_worker(std::move(body));
}

void send_position_event(const std::string& symbol, const Json& rec) {
    try {
        const auto sources = analysis::run_cycle::current_sources();
        // A missing enqueue hook is thrown into the local catch, so this function only logs at
        // debug level and never throws.
        if (!sources.enqueue_event) throw std::runtime_error("cloud sync non configure");
        Json e = Json::object();
        e["type"] = "position_update";
        e["symbol"] = symbol;
        e["active"] = flag(rec, "active");
        e["avg_price"] = num(rec, "avg_price");
        e["total_xlm"] = num(rec, "total_xlm");
        e["total_eur_invested"] = num(rec, "total_eur_invested");
        e["dca_level"] = whole(rec, "dca_level");
        e["tp_level"] = whole(rec, "tp_level");
        e["trailing_stop_active"] = flag(rec, "trailing_stop_active");
        e["trailing_stop_price"] = num(rec, "trailing_stop_price");
        sources.enqueue_event(e);
    } catch (const std::exception& e) {
        log()->debug("Cloud enqueue position erreur: {}", e.what());
    }
}

Json update_tool_body(const Json& args) {
    const std::string action = upper(text_arg(args, "action").value_or(""));
    const Json& price = required(args, "price");
    const Json& amount = required(args, "amount_eur");
    const auto symbol = text_arg(args, "symbol");
    const std::string key = market_key(symbol, text_arg(args, "exchange"));
    const auto order_id = text_arg(args, "order_id");
    const bool trade = action == "BUY" || action == "SELL";
    std::string claimed;
    if (trade) {
        // Refused before any claim: a refused call must not hold the order.
        const auto p = number_of(&price), a = number_of(&amount);
        // An invalid trade goes straight to update_position for its error record, without claiming
        // the order, so the order stays free for a later valid call.
        if (!finite_positive(p) || !finite_positive(a)) return update_position(action, price, amount, key);
        const auto claim = analysis::run_cycle::claim_trade(
            order_id.value_or(""), "update_position", action, *p, *a, key);
        // A claim that is refused means the order was already applied. The current record is
        // returned with duplicate set, and nothing is written.
        if (!claim.first) {
            log()->info("update_position: ordre {} deja applique ({}), position inchangee",
                        claim.order_id, claim.how);
            Json r = get_position(nullptr, key == kPrimary ? std::nullopt
                                                           : std::optional<std::string>(key));
            r["duplicate"] = true;
            r["message"] = "Ordre " + claim.order_id + " deja applique a la position (" +
                           claim.how + "): rien n'est refait";
            return r;
        }
        claimed = claim.order_id;
    }
    // The record before the change is kept so the order registry can store both states.
    const Json before =
        get_position(nullptr, key == kPrimary ? std::nullopt : std::optional<std::string>(key));
    Json r = update_position(action, price, amount, key);
    if (!claimed.empty()) {
        try {
            // A failed update releases the claim so the order can be applied later. A success
            // records the before and after states.
            if (r.contains("error"))
                analysis::run_cycle::release_order(claimed);
            else
                analysis::run_cycle::record_order_positions(claimed, before, r);
        } catch (const std::exception& e) {
            log()->debug("Registre des ordres: {}", e.what());
        }
    }
    if (!r.contains("error"))
        send_position_event(symbol && !symbol->empty() ? *symbol
                                                        : universe::strategy::TRADING_SYMBOL(),
                            r);
    return r;
}

Json check_tool_body(const Json& args) {
    const Json& price = required(args, "price");
    const Json volume = arg(args, "volume_relative") ? *arg(args, "volume_relative") : Json(1.0);
    const auto given = number_of(&price);
    std::optional<double> live;
    std::string live_error;
    try {
        live = ticker_price("XLMEUR");
    } catch (const std::exception& e) {
        live_error = e.what();
    }
    // The tolerance is a fraction of the live price. For example, 0.05 with live 0.25 lets 0.26
    // save (a 4 % gap) but not 2.6.
    const double tol = current_options().model_price_tolerance;
    // A typo in the model's price must not raise the stop for good: only a
    // price close to the market's may move the stored high and stop.
    const bool near = given && live && *live > 0 && std::isfinite(*given) &&
                      std::fabs(*given - *live) / *live <= tol;
    Json r = check_signals(price, volume, near);
    if (!near && !r.contains("error")) {
        r["saved"] = false;
        r["note"] = live ? "Prix " + core::dump_safe(price) + " a plus de " +
                               core::fixed(tol * 100.0, 0) + "% du prix live " +
                               core::py_repr(*live) +
                               ": signaux evalues, rien n'est enregistre (plus haut et trailing "
                               "stop inchanges)"
                         : "Prix live illisible (" + live_error +
                               "): signaux evalues, rien n'est enregistre";
    }
    return r;
}

Json post_mortem_tool_body(const Json& args) {
    const auto exit = number_of(&required(args, "exit_price"));
    // Only finiteness is checked, so zero or negative exit prices are accepted.
    if (!exit || !std::isfinite(*exit)) return error_record("exit_price invalide");
    std::string reason = text_arg(args, "exit_reason").value_or("");
    // Reasons longer than 40 UTF-8 characters are sent to the router for a short post-mortem.
    // Shorter ones are stored as given.
    if (core::utf8_length(reason) > 40) {
        try {
            const auto call = router();
            if (!call) throw std::runtime_error("routeur LLM non disponible");
            Json tpl = Json::object();
            for (const char* k : {"what_worked", "what_failed", "lesson", "next_time"}) tpl[k] = "...";
            const std::string message =
                "Génère un post-mortem court (max 250 tokens, français) pour une position fermée. "
                "Format JSON strict : " +
                core::dumps_py(tpl, std::nullopt, false) + ". Prix de sortie : " +
                core::py_repr(*exit) + ". Raison Claude : " + reason;
            const std::string reply = core::utf8_strip((*call)("POSTMORTEM_LONG", message, 300, 0.3));
            // The reply is appended only when it is longer than 20 characters. Any failure keeps
            // the reason as the caller wrote it.
            if (core::utf8_length(reply) > 20)
                reason += "\n\n[Post-mortem auto V4-Pro]\n" + core::utf8_valid_or_replace(reply);
        } catch (const std::exception& e) {
            log()->debug("post_mortem enrichment fallback: {}", e.what());
        }
    }
    return write_post_mortem(*exit, reason);
}

}  // namespace

std::vector<core::SdkTool> tools() {
    using core::object_schema;
    using core::schema_prop;
    // Five tools in this order; each body runs on a worker through on_worker.
    std::vector<core::SdkTool> out;
    out.push_back(core::tool(
        "get_position",
        "Lit l'etat de la position courante: prix d'entree initial, prix d'entree moyen pondere "
        "(apres DCA), montant total invest, niveau DCA atteint (0-3, dollar-cost-averaging), "
        "niveau Take-Profit atteint (0-3), trailing stop actif et son prix de declenchement. "
        "Read-only, idempotent.",
        core::NO_PARAMS(), [](Json) { return on_worker([] { return get_position(); }); }));
    {
        Json volume = schema_prop("number",
                                  "Volume relatif vs moyenne 20 (defaut 1.0). Utilise pour valider "
                                  "la qualite d'un signal DCA.");
        // The schema default matches the 1.0 that check_tool_body uses when the argument is
        // absent.
        volume["default"] = 1.0;
        out.push_back(core::tool(
            "check_position_signals",
            "Evalue si la position courante declenche un signal d'action: Take-Profit atteint "
            "(TP1/2/3), DCA opportun (prix < entry_price * threshold), trailing stop active. "
            "Retourne une liste de signaux + recommandations. Read-only, idempotent.",
            object_schema(Json{{"price", schema_prop("number", "Prix actuel pour evaluer les seuils")},
                               {"volume_relative", volume}},
                          {"price"}),
            [](Json args) { return on_worker([args] { return check_tool_body(args); }); }));
    }
    {
        Json action = schema_prop("string", "Action executee");
        // The schema offers only BUY and SELL, although update_tool_body itself accepts any action
        // text.
        action["enum"] = Json::array({"BUY", "SELL"});
        out.push_back(core::tool(
            "update_position",
            "Met a jour le tracking de position apres un trade execute (BUY ajoute des unites "
            "avec recalcul du prix moyen pondere, SELL retire des unites et calcule PnL realise). "
            "A appeler apres chaque buy_xlm/sell_xlm/buy_xlm_oco. NON-idempotent. Synchronise "
            "aussi l'event PositionUpdate vers le cloud si configure.",
            object_schema(
                Json{{"action", action},
                     {"price", schema_prop("number", "Prix d'execution effectif")},
                     {"amount_eur", schema_prop("number", "Montant en quote currency")},
                     {"order_id",
                      schema_prop("string", "order_id de l'ordre execute (resultat de "
                                            "buy_xlm/sell_xlm): la position n'est mise a jour "
                                            "qu'une fois par ordre, meme si post_trade l'a deja "
                                            "applique.")},
                     {"symbol", schema_prop("string", core::kSymbolDescription)},
                     {"exchange", schema_prop("string", core::kExchangeDescription)}},
                {"action", "price", "amount_eur"}),
            [](Json args) { return on_worker([args] { return update_tool_body(args); }); }));
    }
    out.push_back(core::tool(
        "write_post_mortem",
        "Genere un post-mortem ecrit dans memory.json apres fermeture totale d'une position: PnL "
        "realise, duree de holding, qualite de l'exit, lecons. A appeler systematiquement quand "
        "sell_xlm 100%.",
        object_schema(Json{{"exit_price", schema_prop("number")},
                           {"exit_reason", schema_prop("string")}},
                      {"exit_price"}),
        [](Json args) { return on_worker([args] { return post_mortem_tool_body(args); }); }));
    out.push_back(core::tool(
        "sync_position",
        "Synchronise le tracking de position interne avec le solde reel de l'exchange (Binance). "
        "A appeler en cas de divergence detectee entre get_position et get_portfolio (ex: ordres "
        "manuels passes hors agent).",
        core::NO_PARAMS(), [](Json) { return on_worker([] { return sync_with_binance(); }); }));
    return out;
}

void plug_sources(analysis::run_cycle::CycleSources& s) {
    s.sync_position = [] { return sync_with_binance(); };
    s.get_position = [] { return get_position(); };
    // The primary key goes through the unkeyed read, so the legacy `position` record is seen, as
    // in update_position.
    s.get_pair_position = [](const std::string& key) {
        return key == kPrimary ? get_position() : get_position(nullptr, key);
    };
    s.check_signals = [](double price, double volume) { return check_signals(price, volume); };
    s.update_position = [](const std::string& action, double price, double amount,
                           const std::string& key) {
        // An empty key becomes nullopt, which update_position maps to the primary market.
        return update_position(action, price, amount,
                               key.empty() ? std::nullopt : std::optional<std::string>(key));
    };
    s.write_post_mortem = [](double price, const std::string& reason) {
        return write_post_mortem(price, reason);
    };
}

}  // namespace orvane::positions::position_manager
