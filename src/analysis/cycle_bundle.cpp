/*
 * Builds the parts of a cycle bundle that sit outside the collection steps: the projection block,
 * alerts and scheduled Telegram reports, the inbox, the time context, the score event, the
 * decision context and the scoring inputs. projection_block reuses the stored projection while it
 * is young and the price has barely moved, and a process-wide flag lets only one fresh computation
 * run at a time. send_alerts turns the analysis record into alert keys and compares them with the
 * keys kept in the agent state. It returns only the state keys that changed, so the caller must
 * save them for the next cycle to see them. period_stats feeds the weekly and monthly reports from
 * the memory document.
 */
#include "analysis/cycle_bundle.hpp"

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

// ------------------------------------------------------------ projections

constexpr double kProjectionReuseS = 900.0;
// Returned as the age when no readable stamp exists. It is above the 900 s reuse window, so a
// cache without a readable stamp is always stale.
constexpr double kProjectionUnknownAgeS = 9999.0;
// A fresh-enough projection is still reused while the live price has moved less than this percent
// from the cached projection's price.
constexpr double kProjectionReuseMovePct = 0.3;

// One computation at a time: a timed-out one still runs on its worker, and a
// second would only double the load that made the first late.
std::atomic<bool> g_projection_running{false};

// The price the cached projection was made at: its first timeframe's.
std::optional<double> projection_price(const Json& p) {
    const Json* tfs = field(p, "timeframes");
    if (!tfs || !tfs->is_object() || tfs->empty()) return std::nullopt;
    // The first timeframe is whichever entry the object yields first when iterated. A missing,
    // non-numeric or non-positive price gives nothing, and that blocks reuse whenever a live price
    // check is asked for.
    auto v = number_of(field(tfs->begin().value(), "current_price"));
    if (v && *v > 0) return v;
    return std::nullopt;
}

// ------------------------------------------------------------ alerts

struct AlertCondition {
    std::string key;  // what "the same condition" means across cycles
    std::string type;
    std::string message;
};

// Derives at most one whale condition, up to two risk conditions and at most one pattern condition
// from the analysis record. The keys, not the messages, decide whether an alert is new, so a
// message whose text changes, such as a new spread value, is not sent again while its key stays
// active.
std::vector<AlertCondition> alert_conditions(const Json& analysis) {
    std::vector<AlertCondition> out;
    const std::string whale = text_or(analysis, {"whale_detection", "signal"}, "");
    // Sell pressure is checked first and the loop stops at the first match, so a signal naming
    // both kinds yields only the sell key.
    for (const char* kind : {"WHALE_SELL_PRESSURE", "WHALE_BUY_PRESSURE"}) {
        if (whale.find(kind) != std::string::npos) {
            out.push_back({std::string("WHALE:") + kind, "WHALE", whale});
            break;
        }
    }
    const Json* alerts = field(analysis, {"risk_check", "alerts"});
    // A rule counts when any entry of risk_check.alerts carries it as its rule. A missing or
    // non-array alert list matches nothing.
    auto has_rule = [&](const char* rule) {
        if (!alerts || !alerts->is_array()) return false;
        return std::any_of(alerts->begin(), alerts->end(),
                           [&](const Json& a) { return text_or(a, {"rule"}, "") == rule; });
    };
    if (has_rule("MAX_DRAWDOWN"))
        out.push_back({"RISK:MAX_DRAWDOWN", "RISK", "Max drawdown atteint!"});
    if (has_rule("HIGH_SPREAD")) {
        const Json* spread = field(analysis, {"risk_check", "risk_metrics", "spread_pct"});
        // The spread goes into the message as the record holds it; a missing or null value shows
        // as "?".
        const std::string pct = spread && !spread->is_null() ? core::py_str(*spread) : "?";
        out.push_back({"RISK:HIGH_SPREAD", "RISK", "Spread eleve: " + pct + "%"});
    }
    const Json* patterns = field(analysis, "candlestick_patterns");
    if (patterns) {
        const Json* bull = field(*patterns, "bullish_score");
        const Json* bear = field(*patterns, "bearish_score");
        const double b1 = number_of(bull).value_or(0), b2 = number_of(bear).value_or(0);
        // Strength is the larger of the two scores as stored, and a tie picks the bullish one.
        // Example: bullish 8, bearish 3 with net_signal BULLISH gives "BULLISH (force 8/10)".
        // Bullish 6, bearish 5 gives no alert, because 6 is under 7.
        const Json strength = b1 >= b2 ? (bull ? *bull : Json(0)) : (bear ? *bear : Json(0));
        const std::string signal = text_or(*patterns, {"net_signal"}, "NEUTRAL");
        // A NEUTRAL signal never alerts, however high its score. The key carries the signal, so a
        // flip from BULLISH to BEARISH counts as a new condition.
        if (std::max(b1, b2) >= 7 && signal != "NEUTRAL")
            out.push_back({"PATTERN:" + signal, "PATTERN",
                           signal + " (force " + core::py_str(strength) + "/10)"});
    }
    return out;
}

// Gives the local calendar date in the same shape as the first ten characters of the ISO stamps
// saved by send_alerts, so the two compare directly.
std::string today(TimePoint now) {
    return core::format_local(now, "%Y-%m-%d");
}

// Gives the first n characters of a state text, or the whole text when it is shorter. A missing
// key gives an empty text, which never equals a date, so the report is due.
std::string prefix(const Json& state, const char* key, std::size_t n) {
    const std::string v = text_or(state, {key}, "");
    return v.substr(0, std::min(n, v.size()));
}

// ------------------------------------------------------------ small blocks

std::string no_price_text() {
    return "prix indisponible (market_data et advanced_data en echec)";
}

}  // namespace

namespace detail {

// ------------------------------------------------------------ projections

Json without_cache_marks(Json p) {
    // Non-object values pass through untouched.
    if (p.is_object()) {
        p.erase("_from_cache");
        p.erase("_cache_age_s");
    }
    return p;
}

// Returns the stored projection, marked with _from_cache and its age in whole seconds, when it is
// younger than 900 s and, if a live price function is given, the price has moved less than 0.3 %
// since. Otherwise it runs s.run_projections. Example: cached at 0.2500 and live at 0.2507 is a
// 0.28 % move, so the cache is reused; live at 0.2510 is a 0.4 % move, so it recomputes. Without a
// live price function only the age decides.
Json projection_block(const CycleSources& s, core::Clock& clock,
                      const std::function<std::optional<double>()>& live_price) {
    Json cached = store::db::load_projections_cache();
    // An empty, non-object or error record from the store always leads to a fresh computation.
    if (cached.is_object() && !cached.empty() && !is_error(cached)) {
        const double age = projection_cache_age_s(cached, clock.now());
        bool reuse = projection_cache_fresh(age);
        if (reuse && live_price) {
            const auto then = projection_price(cached);
            const auto now = live_price();
            reuse =
                then && now && std::fabs(*now - *then) / *then * 100.0 < kProjectionReuseMovePct;
        }
        if (reuse) {
            // Old marks are dropped before the new ones are set, so the age reported is the one
            // measured by this call.
            cached = without_cache_marks(std::move(cached));
            cached["_from_cache"] = true;
            cached["_cache_age_s"] = static_cast<long long>(age);
            return cached;
        }
    }
    const auto& run = need(s.run_projections);
    // exchange sets the flag and returns its previous value, so a second caller arriving while a
    // computation runs gets an error instead of starting a parallel one.
    if (g_projection_running.exchange(true))
        throw std::runtime_error("calcul precedent encore en cours");
    // The guard is built only after this call has taken the flag, so only its owner clears it,
    // both on a normal return and when run throws.
    struct Release {
        ~Release() { g_projection_running = false; }
    } release;
    return run();
}

// ------------------------------------------------------------ alerts


// Alerts and scheduled reports. An alert goes out when its condition starts
// and again only once it has cleared; the conditions in force are kept in the
// agent state so a restart does not repeat them. Gives the state keys to save.
Json send_alerts(const CycleSources& s, const AlertInput& in, TimePoint now) {
    // Holds only the state keys whose value must change; an empty object means there is nothing to
    // save.
    Json changes = Json::object();
    const auto& tg = s.telegram;
    // Every send goes through attempt. A throwing notifier is logged at debug level and counts as
    // not sent, so one failed report never stops the others.
    auto attempt = [](const char* what, const std::function<Json()>& send) -> std::optional<Json> {
        try {
            return send();
        } catch (const std::exception& e) {
            log()->debug("Telegram {} erreur: {}", what, e.what());
            return std::nullopt;
        }
    };

    // These are the keys saved by the previous cycle; non-string entries are ignored.
    std::set<std::string> before;
    if (const Json* active = field(in.state, "active_alerts"); active && active->is_array())
        for (const Json& k : *active)
            if (k.is_string()) before.insert(k.get<std::string>());
    std::set<std::string> after;
    for (const auto& c : alert_conditions(in.analysis)) {
        // A condition that is already active is kept without a new send. A condition missing from
        // this cycle's list is not carried over, so when it returns it alerts again.
        if (before.count(c.key)) {
            after.insert(c.key);
            continue;
        }
        // With no alert notifier the condition is not recorded as active either, so it alerts once
        // a notifier exists.
        if (!tg.notify_alert) continue;
        const auto sent = attempt("alerte", [&] { return tg.notify_alert(c.type, c.message); });
        // A failed send is tried again at the next cycle.
        if (sent && text_or(*sent, {"status"}, "") != "error") after.insert(c.key);
    }
    // The list is written only when the set has changed. std::set keeps it sorted, so the same set
    // always saves the same list.
    if (after != before)
        changes["active_alerts"] = Json(std::vector<std::string>(after.begin(), after.end()));

    // Reports are due only during the local hour 00. The saved stamps keep each report to once per
    // day, week or month within that hour.
    const bool midnight = core::format_local(now, "%H") == "00";
    // Falls back to 100 EUR and 0 % when the portfolio record lacks these totals.
    const double portfolio = num_or(in.portfolio, {"total_eur"}, 100.0);
    const double pnl = num_or(in.portfolio, {"pnl_pct"}, 0.0);
    // The first ten characters of last_daily_report are its date, compared with today's. The stamp
    // is saved even when there is no notifier or the send failed, so a failed daily report is not
    // retried.
    if (midnight && prefix(in.state, "last_daily_report", 10) != today(now)) {
        const Json* trades = field(in.analysis, {"risk_check", "risk_metrics", "trades_today"});
        if (tg.notify_daily_report)
            attempt("rapport quotidien", [&] {
                return tg.notify_daily_report(portfolio, pnl, trades ? *trades : Json(0),
                                              num_or(in.scoring, {"final_score"}, 0.0));
            });
        changes["last_daily_report"] = core::iso_local_py(now);
    }
    // Only a standalone run sends the weekly and monthly reports; other callers stop after the
    // daily one.
    if (!in.standalone) return changes;

    // Projection accuracy is fetched only when a report is actually sent. A missing source, a
    // non-object result or a throw gives an empty object.
    auto accuracy = [&]() -> Json {
        try {
            if (s.projection_accuracy) {
                Json a = s.projection_accuracy();
                if (a.is_object()) return a;
            }
        } catch (const std::exception& e) {
            log()->debug("Precision projections indisponible: {}", e.what());
        }
        return Json::object();
    };
    // A memory that cannot be loaded gives the statistics of an empty document (zero trades, N/A,
    // 0 %), so the report still goes out.
    auto stats_over = [&](int days) {
        try {
            return period_stats(store::db::load_memory(), now, days);
        } catch (const std::exception& e) {
            log()->debug("Statistiques {}j indisponibles: {}", days, e.what());
            return period_stats(Json::object(), now, days);
        }
    };
    // %u is the ISO weekday, where 1 is Monday, so the weekly report goes out in Monday's local
    // midnight hour.
    if (midnight && core::format_local(now, "%u") == "1" &&
        prefix(in.state, "last_weekly_report", 10) != today(now)) {
        const Json w = stats_over(7);
        // Without post-mortems in the week, the portfolio's overall P&L stands in for the week's
        // sum.
        const bool none = w["pnl_values"].empty();
        if (tg.notify_weekly_report)
            attempt("rapport hebdomadaire", [&] {
                return tg.notify_weekly_report(
                    portfolio, none ? pnl : w["pnl_sum"].get<double>(),
                    w["trades"].get<long long>(), w["best_trade"].get<std::string>(),
                    w["worst_trade"].get<std::string>(), accuracy(), w["win_rate"].get<double>());
            });
        changes["last_weekly_report"] = core::iso_local_py(now);
    }
    // Runs on the first day of the month. The stamp is compared by its first seven characters,
    // which are the year and month.
    if (midnight && core::format_local(now, "%d") == "01" &&
        prefix(in.state, "last_monthly_report", 7) != core::format_local(now, "%Y-%m")) {
        const Json m = stats_over(30);
        // This is the summed post-mortem P&L percent of the last 30 days. The notifier also
        // receives a flag that is true when this sum reaches 20.
        const double pnl_month = m["pnl_sum"].get<double>();
        if (tg.notify_monthly_report)
            attempt("rapport mensuel", [&] {
                return tg.notify_monthly_report(
                    portfolio, pnl_month, m["trades"].get<long long>(), pnl_month >= 20.0,
                    num_or(in.state, {"total_cost_usd"}, 0.0), accuracy());
            });
        changes["last_monthly_report"] = core::iso_local_py(now);
    }
    return changes;
}

// ------------------------------------------------------------ small blocks

Json read_inbox() {
    // Returns the messages array of agent_dir/inbox.json. It returns null when the file cannot be
    // opened, does not parse, or has no non-empty messages array. The file is only read here, not
    // changed.
    const auto path = core::settings().agent_dir / "inbox.json";
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto doc = core::parse_tolerant(text);
    if (!doc) return nullptr;
    const Json* messages = field(*doc, "messages");
    if (!messages || !messages->is_array() || messages->empty()) return nullptr;
    return *messages;
}

// Always gives an object with the five time keys, each null when multi_pair.time_analysis lacks it
// or is not an object, so readers always see the same shape.
Json time_context_of(const Json& multi_pair) {
    if (!multi_pair.is_object()) return Json::object();
    const Json* ta = field(multi_pair, "time_analysis");
    const Json empty = Json::object();
    const Json& t = ta && ta->is_object() ? *ta : empty;
    Json ctx = Json::object();
    for (const char* key :
         {"current_hour", "current_day", "is_good_time", "best_day", "worst_day"}) {
        const Json* v = field(t, key);
        ctx[key] = v ? *v : Json(nullptr);
    }
    return ctx;
}

Json dashboard_or_absent(const CycleSources& s) {
    // A cycle without a dashboard source records an error block in its place instead of failing.
    if (!s.dashboard) return error_record("dashboard import failed");
    return guard("dashboard", s.dashboard);
}

// The score event for the cloud. The per-component scores go out as
// `components` (name -> score): the result record has no such entry of its
// own, and the scores are what a reader of the event can use.
void send_score_event(const CycleSources& s, const Json& scoring, const Json& advanced,
                      const Json& inputs) {
    // With no event sink, no event is sent and nothing is raised.
    if (!s.enqueue_event) return;
    Json e = Json::object();
    e["type"] = "score_computed";
    e["symbol"] = universe::strategy::PRIMARY_SYMBOL();
    e["final_score"] = num_or(scoring, {"final_score"}, 0.0);
    e["action"] = text_or(scoring, {"action"}, "HOLD");
    // A confidence that reads as 0, including the fallback 0, goes out as 5.
    const long long confidence = whole(field(scoring, "confidence"), 0);
    e["confidence"] = confidence == 0 ? 5 : confidence;
    // RSI values fall back to 50 when the advanced record gives none.
    e["rsi_1h"] = nonzero(advanced, {"rsi_1h"}).value_or(50.0);
    e["rsi_4h"] = nonzero(advanced, {"rsi_4h"}).value_or(50.0);
    e["fear_greed"] = whole(field(inputs, "fear_greed"), 50);
    Json components = Json::object();
    // Example: scores {"rsi": {"score": 7}} becomes components {"rsi": 7}. Entries without a score
    // are left out.
    if (const Json* scores = field(scoring, "scores"); scores && scores->is_object())
        for (const auto& [name, entry] : scores->items())
            if (const Json* score = field(entry, "score")) components[name] = *score;
    e["components"] = std::move(components);
    s.enqueue_event(e);
}

Json price_of_inputs_error(const std::string& label) {
    // The message names the block that lacked a price, followed by the shared explanation.
    return error_record(label + ": " + no_price_text());
}

// The step-11 context written after a mono-pair cycle. A cycle without a
// price leaves the price and the score of the last priced cycle in place.
Json decision_context(const Json& bundle, double price, const Json& inputs, const std::string& ts) {
    Json st = Json::object();
    st["last_cycle_timestamp"] = ts;
    // A price of 0 or less marks a cycle without a price. Leaving last_price out keeps the stored
    // one.
    if (price > 0) st["last_price"] = price;
    const Json& adv = bundle.contains("advanced") ? bundle["advanced"] : Json();
    const Json& market = bundle.contains("market") ? bundle["market"] : Json();
    // RSI prefers the advanced 1 h value, then the market RSI 14, then 50.
    st["last_rsi"] = nonzero(adv, {"rsi_1h"}).value_or(nonzero(market, {"rsi_14"}).value_or(50.0));
    const Json& scoring = bundle.contains("scoring") ? bundle["scoring"] : Json();
    // An absent or error scoring block leaves last_ml_score and last_action unset, which keeps the
    // previous cycle's values.
    if (scoring.is_object() && !is_error(scoring)) {
        const Json* fs = field(scoring, "final_score");
        st["last_ml_score"] = fs ? *fs : Json(0);
    }
    // Fear & Greed is copied as the inputs give it, or 50 when absent.
    st["last_fear_greed"] = inputs.contains("fear_greed") ? inputs["fear_greed"] : Json(50);
    if (scoring.is_object() && !is_error(scoring))
        st["last_action"] = text_or(scoring, {"action"}, "HOLD");
    st["last_dashboard_update"] = ts;
    return st;
}

}  // namespace detail

// Price example: with advanced prix 0.25 and market prix 0.251, the mono-pair call gives 0.25 and
// the multi-pair call (market_price_first) gives 0.251. If neither record gives a price, the input
// is 0.
Json build_scoring_inputs(const Json& market, const Json& advanced, const Json& sentiment,
                          const Json& analysis, const Json& intel, bool market_price_first) {
    Json in = Json::object();
    const auto adv_price = nonzero(advanced, {"prix"});
    const auto market_price = nonzero(market, {"prix"});
    in["price"] = market_price_first ? market_price.value_or(adv_price.value_or(0.0))
                                     : adv_price.value_or(market_price.value_or(0.0));
    // RSI 1 h falls back to the market record's RSI 14, then to 50. The other inputs take fixed
    // defaults: 0.5 for the ratios and %b, 1.0 for relative volume, and 0 for the changes and
    // EMAs.
    in["rsi_1h"] =
        nonzero(advanced, {"rsi_1h"}).value_or(nonzero(market, {"rsi_14"}).value_or(50.0));
    in["rsi_4h"] = nonzero(advanced, {"rsi_4h"}).value_or(50.0);
    in["macd_histo"] = num_or(advanced, {"macd", "histogram"}, 0.0);
    in["boll_pctb"] = num_or(advanced, {"bollinger", "pct_b"}, 0.5);
    in["buy_ratio"] = num_or(sentiment, {"buy_ratio"}, 0.5);
    in["sell_ratio"] = num_or(sentiment, {"sell_ratio"}, 0.5);
    in["ob_bid_pct"] = num_or(sentiment, {"orderbook_bid_pct"}, 0.5);
    in["vol_relative"] = num_or(advanced, {"volume_relatif"}, 1.0);
    in["btc_change"] = num_or(advanced, {"btc_eur_change_24h"}, 0.0);
    in["xlm_change"] = num_or(advanced, {"xlm_eur_change_24h"}, 0.0);
    in["ema20_1h"] = num_or(advanced, {"ema_20_1h"}, 0.0);
    in["ema50_1h"] = num_or(advanced, {"ema_50_1h"}, 0.0);
    in["ema20_4h"] = num_or(advanced, {"ema_20_4h"}, 0.0);
    in["ema50_4h"] = num_or(advanced, {"ema_50_4h"}, 0.0);
    // Support and resistance distances stay null when absent instead of becoming 0, which keeps a
    // missing level apart from a zero distance.
    for (const char* k : {"dist_support_pct", "dist_resistance_pct"}) {
        auto v = number_of(field(advanced, k));
        in[k] = v ? Json(*v) : Json(nullptr);
    }

    // Finds the first entry of intel.news_sentiment.news whose source text matches exactly, or
    // nothing when the list is missing or not an array.
    auto news_item = [&](const char* source) -> const Json* {
        const Json* news = field(intel, {"news_sentiment", "news"});
        if (!news || !news->is_array()) return nullptr;
        for (const Json& item : *news)
            if (text_or(item, {"source"}, "") == source) return &item;
        return nullptr;
    };
    const Json* fg = news_item("Fear & Greed Index");
    // Defaults to 50 when the Fear & Greed entry or its value is missing.
    in["fear_greed"] =
        (fg ? loose_number(field(*fg, {"data", "value"})) : std::nullopt).value_or(50.0);
    const Json* xlm = news_item("CoinGecko XLM");
    in["xlm_sentiment_up"] =
        (xlm ? loose_number(field(*xlm, {"data", "sentiment_up_pct"})) : std::nullopt)
            .value_or(50.0);
    in["funding_rate"] = loose_number(field(intel, {"funding_rate", "latest_rate"})).value_or(0.0);

    in["pattern_signal"] = text_or(analysis, {"candlestick_patterns", "net_signal"}, "NEUTRAL");
    // Strength is the larger score whatever the direction; the direction comes from
    // pattern_signal.
    in["pattern_strength"] =
        std::max(num_or(analysis, {"candlestick_patterns", "bullish_score"}, 0.0),
                 num_or(analysis, {"candlestick_patterns", "bearish_score"}, 0.0));
    const std::string whale = text_or(analysis, {"whale_detection", "signal"}, "");
    const double boost = num_or(analysis, {"whale_detection", "confidence_boost"}, 0.0);
    double whale_boost = 0.0;
    // The whale signal gives the boost its sign: buy pressure adds it, sell pressure subtracts it,
    // and any other signal gives 0. Example: confidence_boost 1.5 with WHALE_SELL_PRESSURE gives
    // -1.5. Buy pressure is tested first here, the reverse of the order in alert_conditions.
    if (whale.find("WHALE_BUY_PRESSURE") != std::string::npos)
        whale_boost = boost;
    else if (whale.find("WHALE_SELL_PRESSURE") != std::string::npos)
        whale_boost = -boost;
    in["whale_boost"] = whale_boost;
    // MOYENNE is the default regime when the ATR block has none.
    in["atr_regime"] = text_or(analysis, {"atr", "volatility_regime"}, "MOYENNE");
    return in;
}

double projection_cache_age_s(const Json& cached, TimePoint now) {
    const Json* stamp = field(cached, "timestamp");
    // `timestamp` is preferred; when it is missing or not a string, `_cached_at` is used instead.
    if (!stamp || !stamp->is_string()) stamp = field(cached, "_cached_at");
    if (!stamp || !stamp->is_string()) return kProjectionUnknownAgeS;
    const auto then = core::parse_iso(stamp->get<std::string>());
    if (!then) return kProjectionUnknownAgeS;
    // The age is taken in microseconds and then divided, so fractions of a second are kept. A
    // stamp in the future gives a negative age.
    return std::chrono::duration_cast<std::chrono::microseconds>(now - *then).count() / 1e6;
}

bool projection_cache_fresh(double age_s) {
    // Example: 899.9 s is fresh; 900 s, the unknown 9999 and -5 are not.
    return age_s >= 0.0 && age_s < kProjectionReuseS;
}

Json period_stats(const Json& memory, TimePoint now, int days) {
    // The cutoff is an ISO local stamp, and timestamps are compared with it as text, which orders
    // correctly only while they share its format. Each day counts as 24 h, so 7 days covers the
    // last 168 hours.
    const std::string cutoff = core::iso_local_py(now - std::chrono::hours(24) * days);
    long long trades = 0;
    if (const Json* list = field(memory, "trades"); list && list->is_array()) {
        for (const Json& t : *list) {
            const std::string action = text_or(t, {"action"}, "");
            // Only BUY and SELL entries count. A missing timestamp is the empty text, which never
            // passes the cutoff.
            if ((action == "BUY" || action == "SELL") && text_or(t, {"timestamp"}, "") > cutoff)
                ++trades;
        }
    }
    std::vector<double> pnls;
    if (const Json* pms = field(memory, "post_mortems"); pms && pms->is_array()) {
        for (const Json& pm : *pms) {
            const Json* ts = field(pm, "timestamp");
            // A missing or empty timestamp falls back to exit_time. Entries with neither, or dated
            // at or before the cutoff, are skipped, and those without a numeric pnl_pct add
            // nothing.
            if (!ts || !ts->is_string() || ts->get<std::string>().empty())
                ts = field(pm, "exit_time");
            if (!ts || !ts->is_string() || ts->get<std::string>() <= cutoff) continue;
            if (auto v = number_of(field(pm, "pnl_pct"))) pnls.push_back(*v);
        }
    }
    Json out = Json::object();
    out["trades"] = trades;
    out["pnl_values"] = pnls;
    // With no results the record gets fixed placeholders, so callers can read every key without
    // checks.
    if (pnls.empty()) {
        out["best_trade"] = "N/A";
        out["worst_trade"] = "N/A";
        out["win_rate"] = 0.0;
        out["pnl_sum"] = 0.0;
        return out;
    }
    // Example: P&L values 2, -1, 0.5 and 0 give best 2 and worst -1, each with two decimals and
    // "%". The win rate is 2 of 4, which is 50, because a zero result is not a win. The sum is
    // 1.5.
    const auto [lo, hi] = std::minmax_element(pnls.begin(), pnls.end());
    out["best_trade"] = core::signed_fixed(*hi, 2) + "%";
    out["worst_trade"] = core::signed_fixed(*lo, 2) + "%";
    const auto wins = std::count_if(pnls.begin(), pnls.end(), [](double p) { return p > 0; });
    out["win_rate"] = static_cast<double>(wins) / static_cast<double>(pnls.size()) * 100.0;
    double sum = 0;
    for (double p : pnls)
        sum += p;
    out["pnl_sum"] = sum;
    return out;
}

}  // namespace orvane::analysis::run_cycle
