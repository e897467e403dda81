#include "analysis/run_cycle.hpp"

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

#include "market/binance_tools.hpp"
#include "core/logging.hpp"
#include "core/numbers.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "core/time.hpp"
#include "store/db.hpp"
#include "exchanges/base.hpp"
#include "analysis/scoring_engine.hpp"

namespace orvane::analysis::run_cycle {
namespace {

using namespace std::chrono_literals;
using Duration = core::Clock::Duration;

auto log() {
    return core::get_logger("ZAR_EZIRO");
}

// A module that is not built into this program (yet).
class SourceMissing : public std::runtime_error {
  public:
    SourceMissing() : std::runtime_error("module non disponible") {}
};

template <class F>
const F& need(const F& f) {
    if (!f) throw SourceMissing();
    return f;
}

// ------------------------------------------------------------ JSON reading

Json error_record(const std::string& text) {
    Json r = Json::object();
    r["error"] = text;
    return r;
}

bool is_error(const Json& j) {
    return j.is_object() && j.contains("error");
}

const Json* field(const Json& j, const std::string& key) {
    if (!j.is_object()) return nullptr;
    const auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

const Json* field(const Json& j, std::initializer_list<const char*> path) {
    const Json* cur = &j;
    for (const char* key : path) {
        cur = field(*cur, key);
        if (!cur) return nullptr;
    }
    return cur;
}

std::optional<double> number_of(const Json* v) {
    if (!v || !v->is_number()) return std::nullopt;
    const double d = v->get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

// dict.get(key, default): present numbers count, zero included.
double num_or(const Json& j, std::initializer_list<const char*> path, double fallback) {
    return number_of(field(j, path)).value_or(fallback);
}

// `a or b or default`: an absent value and a zero both fall through.
std::optional<double> nonzero(const Json& j, std::initializer_list<const char*> path) {
    auto v = number_of(field(j, path));
    if (v && *v != 0.0) return v;
    return std::nullopt;
}

std::string text_or(const Json& j, std::initializer_list<const char*> path,
                    const std::string& fallback) {
    const Json* v = field(j, path);
    return v && v->is_string() ? v->get<std::string>() : fallback;
}

bool is_true(const Json& j, const char* key) {
    const Json* v = field(j, key);
    return v && v->is_boolean() && v->get<bool>();
}

// A number, or a text holding one (the intelligence feeds write some values
// as texts); nullopt otherwise.
std::optional<double> loose_number(const Json* v) {
    if (!v) return std::nullopt;
    if (v->is_string()) {
        auto d = core::parse_number(v->get<std::string>());
        if (d && std::isfinite(*d)) return d;
        return std::nullopt;
    }
    return number_of(v);
}

// int(x) as Python truncates it; `fallback` when x is not a finite number.
long long whole(const Json* v, long long fallback) {
    auto d = number_of(v);
    if (!d || std::fabs(*d) > 9e18) return fallback;
    return static_cast<long long>(*d);
}

Json envelope(const Json& record) {
    return core::mcp_result(core::json_safe(record));
}

std::string seconds_text(Duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// ------------------------------------------------------------ shared state

std::mutex g_mutex;
std::shared_ptr<const CycleSources> g_sources;
std::shared_ptr<const CycleOptions> g_options;

core::Clock& clock_of(const CycleOptions& o) {
    return o.clock ? *o.clock : core::real_clock();
}

// Market reads of the default symbol. A live agent reads its Binance toolkit;
// a paper or test-network agent reads through the registry in its mode, so it
// is never shown the real account as its own. Blocking (building a
// test-network adapter asks the network).
std::shared_ptr<exchanges::MarketAccess> primary_access(const CycleSources& s) {
    if (s.primary) return s.primary;
    const auto mode = exchanges::trade_mode_from_environment();
    if (mode == exchanges::TradeMode::Live) return exchanges::binance_toolkit_access();
    return exchanges::market_access(exchanges::get_adapter(universe::strategy::EXCHANGE_BINANCE, mode));
}

// One exchange's access in the agent's trading mode. Blocking.
std::shared_ptr<exchanges::MarketAccess> adapter_for(const CycleSources& s,
                                                       const std::string& exchange) {
    const auto access =
        s.adapter ? s.adapter(exchange)
                  : exchanges::adapter_resolver(exchanges::trade_mode_from_environment())(exchange);
    if (!access) throw std::runtime_error("aucun adaptateur pour " + exchange);
    return access;
}

// Stands in for an access that could not be had: every read fails with why.
class UnavailableAccess final : public exchanges::MarketAccess {
  public:
    explicit UnavailableAccess(std::string why) : why_(std::move(why)) {}
    Json get_portfolio(const std::optional<std::string>&) override { fail(); }
    Json get_market_data(const std::optional<std::string>&) override { fail(); }
    Json get_advanced_data(const std::optional<std::string>&) override { fail(); }
    Json get_sentiment(const std::optional<std::string>&) override { fail(); }
    Json get_fee_info(const std::optional<std::string>&) override { fail(); }
    Json get_candles(const std::string&, int, const std::optional<std::string>&) override {
        fail();
    }
    Json buy(double, std::optional<double>, const std::optional<std::string>&) override { fail(); }
    Json sell(double, std::optional<double>, const std::optional<std::string>&) override { fail(); }
    Json buy_with_oco(double, std::optional<double>, double, double,
                      const std::optional<std::string>&) override {
        fail();
    }

  private:
    [[noreturn]] void fail() const { throw std::runtime_error(why_); }
    std::string why_;
};

// ------------------------------------------------------------ guarded calls

Json guard(const std::string& label, const std::function<Json()>& fn) {
    try {
        return fn();
    } catch (const std::exception& e) {
        return error_record(label + ": " + e.what());
    } catch (...) {
        return error_record(label + ": erreur inconnue");
    }
}

std::string timeout_text(Duration limit) {
    return "delai depasse (" + seconds_text(limit) + "s)";
}

// One guarded source on the worker pool, bounded by `limit`. A time-out
// abandons the call (it ends on its own, within its own time-outs) and gives
// the block's error record.
core::Task<Json> guarded_step(std::string label, std::function<Json()> fn, Duration limit,
                              core::Clock* clock) {
    auto work = core::run_sync([label, fn = std::move(fn)] { return guard(label, fn); });
    auto bounded = core::with_timeout(std::move(work), limit, *clock);
    auto r = co_await std::move(bounded);
    if (!r) co_return error_record(label + ": " + timeout_text(limit));
    co_return std::move(*r);
}

// The default symbol's access, looked up on a worker within `limit`.
core::Task<std::shared_ptr<exchanges::MarketAccess>> resolve_primary(CycleSources src,
                                                                       Duration limit,
                                                                       core::Clock* clock) {
    using Access = std::shared_ptr<exchanges::MarketAccess>;
    auto work = core::run_sync([s = std::move(src)]() -> Access {
        try {
            return primary_access(s);
        } catch (const std::exception& e) {
            return std::make_shared<UnavailableAccess>(e.what());
        }
    });
    auto bounded = core::with_timeout(std::move(work), limit, *clock);
    auto found = co_await std::move(bounded);
    if (!found) co_return std::make_shared<UnavailableAccess>(timeout_text(limit));
    co_return std::move(*found);
}

struct Block {
    std::string label;
    std::function<Json()> fn;
    Duration limit;
};

// The blocks side by side; the results in the blocks' order.
core::Task<std::vector<Json>> run_blocks(std::vector<Block> blocks, core::Clock* clock) {
    std::vector<core::Task<Json>> tasks;
    Duration longest{0};
    for (auto& b : blocks) {
        longest = std::max(longest, b.limit);
        tasks.push_back(guarded_step(b.label, std::move(b.fn), b.limit, clock));
    }
    // Each block keeps its own limit; this is only the net under them.
    auto gathered = core::gather_with_deadline(std::move(tasks), longest + 1s, *clock);
    auto outcomes = co_await std::move(gathered);
    std::vector<Json> out;
    out.reserve(outcomes.size());
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        auto& o = outcomes[i];
        if (o.ok() && o.value) {
            out.push_back(std::move(*o.value));
        } else if (o.status == core::Outcome<Json>::Status::TimedOut) {
            out.push_back(error_record(blocks[i].label + ": " + timeout_text(blocks[i].limit)));
        } else {
            out.push_back(error_record(blocks[i].label + ": " + o.error));
        }
    }
    co_return out;
}

// Work whose failure only costs a log line.
core::Task<void> best_effort(std::string what, std::function<void()> fn, Duration limit,
                             core::Clock* clock) {
    auto step = guarded_step(
        what,
        [fn = std::move(fn)] {
            fn();
            return Json::object();
        },
        limit, clock);
    Json r = co_await std::move(step);
    if (is_error(r)) log()->debug("{}", r["error"].get<std::string>());
}

// ------------------------------------------------------------ counters

struct Started {
    long long cycle = 0;
    Json state;
};

// Both counters go up atomically in the store: a post-trade or another cycle
// running meanwhile can neither lose nor duplicate a cycle number.
Started start_counted_cycle() {
    store::db::increment_state("session_cycles");
    const Json total = store::db::increment_state("total_cycles_all_sessions");
    Started s;
    s.cycle = whole(&total, 0);
    s.state = store::db::load_state();
    return s;
}

core::Task<Started> count_cycle() {
    auto work = core::run_sync([] { return start_counted_cycle(); });
    co_return co_await std::move(work);
}

core::Task<void> save_state_keys(Json changes, bool tolerate_failure) {
    if (changes.empty()) co_return;
    auto work = core::run_sync([changes] { store::db::save_state(changes); });
    if (!tolerate_failure) {
        co_await std::move(work);
        co_return;
    }
    std::string failure;
    try {
        co_await std::move(work);
    } catch (const core::OperationCancelled&) {
        throw;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) log()->warn("Etat du cycle non sauvegarde: {}", failure);
}

// ------------------------------------------------------------ projections

constexpr double kProjectionReuseS = 900.0;
constexpr double kProjectionUnknownAgeS = 9999.0;
constexpr double kProjectionReuseMovePct = 0.3;

// One computation at a time: a timed-out one still runs on its worker, and a
// second would only double the load that made the first late.
std::atomic<bool> g_projection_running{false};

Json without_cache_marks(Json p) {
    if (p.is_object()) {
        p.erase("_from_cache");
        p.erase("_cache_age_s");
    }
    return p;
}

// The price the cached projection was made at: its first timeframe's.
std::optional<double> projection_price(const Json& p) {
    const Json* tfs = field(p, "timeframes");
    if (!tfs || !tfs->is_object() || tfs->empty()) return std::nullopt;
    auto v = number_of(field(tfs->begin().value(), "current_price"));
    if (v && *v > 0) return v;
    return std::nullopt;
}

Json projection_block(const CycleSources& s, core::Clock& clock,
                      const std::function<std::optional<double>()>& live_price) {
    Json cached = store::db::load_projections_cache();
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
            cached = without_cache_marks(std::move(cached));
            cached["_from_cache"] = true;
            cached["_cache_age_s"] = static_cast<long long>(age);
            return cached;
        }
    }
    const auto& run = need(s.run_projections);
    if (g_projection_running.exchange(true))
        throw std::runtime_error("calcul precedent encore en cours");
    struct Release {
        ~Release() { g_projection_running = false; }
    } release;
    return run();
}

// ------------------------------------------------------------ alerts

struct AlertCondition {
    std::string key;  // what "the same condition" means across cycles
    std::string type;
    std::string message;
};

std::vector<AlertCondition> alert_conditions(const Json& analysis) {
    std::vector<AlertCondition> out;
    const std::string whale = text_or(analysis, {"whale_detection", "signal"}, "");
    for (const char* kind : {"WHALE_SELL_PRESSURE", "WHALE_BUY_PRESSURE"}) {
        if (whale.find(kind) != std::string::npos) {
            out.push_back({std::string("WHALE:") + kind, "WHALE", whale});
            break;
        }
    }
    const Json* alerts = field(analysis, {"risk_check", "alerts"});
    auto has_rule = [&](const char* rule) {
        if (!alerts || !alerts->is_array()) return false;
        return std::any_of(alerts->begin(), alerts->end(),
                           [&](const Json& a) { return text_or(a, {"rule"}, "") == rule; });
    };
    if (has_rule("MAX_DRAWDOWN"))
        out.push_back({"RISK:MAX_DRAWDOWN", "RISK", "Max drawdown atteint!"});
    if (has_rule("HIGH_SPREAD")) {
        const Json* spread = field(analysis, {"risk_check", "risk_metrics", "spread_pct"});
        const std::string pct = spread && !spread->is_null() ? core::py_str(*spread) : "?";
        out.push_back({"RISK:HIGH_SPREAD", "RISK", "Spread eleve: " + pct + "%"});
    }
    const Json* patterns = field(analysis, "candlestick_patterns");
    if (patterns) {
        const Json* bull = field(*patterns, "bullish_score");
        const Json* bear = field(*patterns, "bearish_score");
        const double b1 = number_of(bull).value_or(0), b2 = number_of(bear).value_or(0);
        const Json strength = b1 >= b2 ? (bull ? *bull : Json(0)) : (bear ? *bear : Json(0));
        const std::string signal = text_or(*patterns, {"net_signal"}, "NEUTRAL");
        if (std::max(b1, b2) >= 7 && signal != "NEUTRAL")
            out.push_back({"PATTERN:" + signal, "PATTERN",
                           signal + " (force " + core::py_str(strength) + "/10)"});
    }
    return out;
}

std::string today(TimePoint now) {
    return core::format_local(now, "%Y-%m-%d");
}

std::string prefix(const Json& state, const char* key, std::size_t n) {
    const std::string v = text_or(state, {key}, "");
    return v.substr(0, std::min(n, v.size()));
}

struct AlertInput {
    Json analysis;
    Json portfolio;
    Json scoring;
    Json state;
    bool standalone = false;
};

// Alerts and scheduled reports. An alert goes out when its condition starts
// and again only once it has cleared; the conditions in force are kept in the
// agent state so a restart does not repeat them. Gives the state keys to save.
Json send_alerts(const CycleSources& s, const AlertInput& in, TimePoint now) {
    Json changes = Json::object();
    const auto& tg = s.telegram;
    auto attempt = [](const char* what, const std::function<Json()>& send) -> std::optional<Json> {
        try {
            return send();
        } catch (const std::exception& e) {
            log()->debug("Telegram {} erreur: {}", what, e.what());
            return std::nullopt;
        }
    };

    std::set<std::string> before;
    if (const Json* active = field(in.state, "active_alerts"); active && active->is_array())
        for (const Json& k : *active)
            if (k.is_string()) before.insert(k.get<std::string>());
    std::set<std::string> after;
    for (const auto& c : alert_conditions(in.analysis)) {
        if (before.count(c.key)) {
            after.insert(c.key);
            continue;
        }
        if (!tg.notify_alert) continue;
        const auto sent = attempt("alerte", [&] { return tg.notify_alert(c.type, c.message); });
        // A failed send is tried again at the next cycle.
        if (sent && text_or(*sent, {"status"}, "") != "error") after.insert(c.key);
    }
    if (after != before)
        changes["active_alerts"] = Json(std::vector<std::string>(after.begin(), after.end()));

    const bool midnight = core::format_local(now, "%H") == "00";
    const double portfolio = num_or(in.portfolio, {"total_eur"}, 100.0);
    const double pnl = num_or(in.portfolio, {"pnl_pct"}, 0.0);
    if (midnight && prefix(in.state, "last_daily_report", 10) != today(now)) {
        const Json* trades = field(in.analysis, {"risk_check", "risk_metrics", "trades_today"});
        if (tg.notify_daily_report)
            attempt("rapport quotidien", [&] {
                return tg.notify_daily_report(portfolio, pnl, trades ? *trades : Json(0),
                                              num_or(in.scoring, {"final_score"}, 0.0));
            });
        changes["last_daily_report"] = core::iso_local_py(now);
    }
    if (!in.standalone) return changes;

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
    auto stats_over = [&](int days) {
        try {
            return period_stats(store::db::load_memory(), now, days);
        } catch (const std::exception& e) {
            log()->debug("Statistiques {}j indisponibles: {}", days, e.what());
            return period_stats(Json::object(), now, days);
        }
    };
    if (midnight && core::format_local(now, "%u") == "1" &&
        prefix(in.state, "last_weekly_report", 10) != today(now)) {
        const Json w = stats_over(7);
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
    if (midnight && core::format_local(now, "%d") == "01" &&
        prefix(in.state, "last_monthly_report", 7) != core::format_local(now, "%Y-%m")) {
        const Json m = stats_over(30);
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
    if (!s.dashboard) return error_record("dashboard import failed");
    return guard("dashboard", s.dashboard);
}

// The score event for the cloud. The per-component scores go out as
// `components` (name -> score): the result record has no such entry of its
// own, and the scores are what a reader of the event can use.
void send_score_event(const CycleSources& s, const Json& scoring, const Json& advanced,
                      const Json& inputs) {
    if (!s.enqueue_event) return;
    Json e = Json::object();
    e["type"] = "score_computed";
    e["symbol"] = universe::strategy::TRADING_SYMBOL();
    e["final_score"] = num_or(scoring, {"final_score"}, 0.0);
    e["action"] = text_or(scoring, {"action"}, "HOLD");
    const long long confidence = whole(field(scoring, "confidence"), 0);
    e["confidence"] = confidence == 0 ? 5 : confidence;
    e["rsi_1h"] = nonzero(advanced, {"rsi_1h"}).value_or(50.0);
    e["rsi_4h"] = nonzero(advanced, {"rsi_4h"}).value_or(50.0);
    e["fear_greed"] = whole(field(inputs, "fear_greed"), 50);
    Json components = Json::object();
    if (const Json* scores = field(scoring, "scores"); scores && scores->is_object())
        for (const auto& [name, entry] : scores->items())
            if (const Json* score = field(entry, "score")) components[name] = *score;
    e["components"] = std::move(components);
    s.enqueue_event(e);
}

std::string no_price_text() {
    return "prix indisponible (market_data et advanced_data en echec)";
}

Json price_of_inputs_error(const std::string& label) {
    return error_record(label + ": " + no_price_text());
}

// The step-11 context written after a mono-pair cycle. A cycle without a
// price leaves the price and the score of the last priced cycle in place.
Json decision_context(const Json& bundle, double price, const Json& inputs, const std::string& ts) {
    Json st = Json::object();
    st["last_cycle_timestamp"] = ts;
    if (price > 0) st["last_price"] = price;
    const Json& adv = bundle.contains("advanced") ? bundle["advanced"] : Json();
    const Json& market = bundle.contains("market") ? bundle["market"] : Json();
    st["last_rsi"] = nonzero(adv, {"rsi_1h"}).value_or(nonzero(market, {"rsi_14"}).value_or(50.0));
    const Json& scoring = bundle.contains("scoring") ? bundle["scoring"] : Json();
    if (scoring.is_object() && !is_error(scoring)) {
        const Json* fs = field(scoring, "final_score");
        st["last_ml_score"] = fs ? *fs : Json(0);
    }
    st["last_fear_greed"] = inputs.contains("fear_greed") ? inputs["fear_greed"] : Json(50);
    if (scoring.is_object() && !is_error(scoring))
        st["last_action"] = text_or(scoring, {"action"}, "HOLD");
    st["last_dashboard_update"] = ts;
    return st;
}

// ------------------------------------------------------------ full cycle (mono)

core::Task<Json> full_cycle_mono(bool standalone) {
    const CycleSources src = current_sources();
    const CycleOptions opt = current_options();
    core::Clock* clk = &clock_of(opt);

    auto counting = count_cycle();
    const Started started = co_await std::move(counting);
    const std::string ts = core::iso_local_py(clk->now());
    Json bundle = Json::object();
    bundle["cycle"] = started.cycle;
    bundle["timestamp"] = ts;

    {
        auto sync = guarded_step(
            "position_sync", [s = src] { return need(s.sync_position)(); }, opt.step_timeout, clk);
        const Json synced = co_await std::move(sync);
        if (is_true(synced, "synced")) bundle["position_synced"] = true;
    }

    auto resolving = resolve_primary(src, opt.step_timeout, clk);
    const auto access = co_await std::move(resolving);
    const Duration each = standalone ? opt.standalone_block_timeout : opt.blocks_deadline;
    const Duration projections_limit =
        standalone ? opt.standalone_projection_timeout : opt.blocks_deadline;
    std::function<std::optional<double>()> live_price;
    if (standalone) {
        live_price = [access]() -> std::optional<double> {
            try {
                return nonzero(access->get_market_data(std::nullopt), {"prix"});
            } catch (const std::exception&) {
                return std::nullopt;
            }
        };
    }

    std::vector<std::string> keys;
    std::vector<Block> blocks;
    auto add = [&](const char* key, const char* label, Duration limit, std::function<Json()> fn) {
        keys.emplace_back(key);
        blocks.push_back(Block{label, std::move(fn), limit});
    };
    add("portfolio", "portfolio", each, [access] { return access->get_portfolio(std::nullopt); });
    add("market", "market_data", each, [access] { return access->get_market_data(std::nullopt); });
    add("advanced", "advanced_data", each,
        [access] { return access->get_advanced_data(std::nullopt); });
    add("sentiment", "sentiment", each, [access] { return access->get_sentiment(std::nullopt); });
    add("candles_1h", "candles_1h", each,
        [access] { return access->get_candles("1h", 12, std::nullopt); });
    add("candles_4h", "candles_4h", each,
        [access] { return access->get_candles("4h", 6, std::nullopt); });
    add("fees", "fees", each, [access] { return access->get_fee_info(std::nullopt); });
    add("analysis", "full_analysis", each,
        [s = src] { return need(s.full_analysis)(market::binance_tools::default_symbol()); });
    add("intel", "market_intel", each, [s = src] { return need(s.all_intel)(); });
    add("multi_pair", "multi_pair", each, [s = src] { return need(s.multi_pair_analysis)(); });
    add("current_position", "get_position", each, [s = src] { return need(s.get_position)(); });
    add("projections", "projections", projections_limit,
        [s = src, clk, live_price] { return projection_block(s, *clk, live_price); });
    add("momentum_analysis", "momentum_analysis", each,
        [s = src] { return Json(need(s.momentum_text)()); });
    if (!standalone) {
        // Keeps the dashboard's liquidation data warm; nothing is stored.
        add("", "liquidations", each, [s = src] {
            try {
                if (s.prewarm_liquidations) s.prewarm_liquidations();
            } catch (const std::exception& e) {
                log()->debug("Pre-chargement liquidations: {}", e.what());
            }
            return Json::object();
        });
    }
    auto gathering = run_blocks(std::move(blocks), clk);
    std::vector<Json> results = co_await std::move(gathering);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i].empty()) continue;
        if (keys[i] == "momentum_analysis" && !results[i].is_string()) results[i] = "";
        bundle[keys[i]] = std::move(results[i]);
    }

    // Projection persistence, also when the cache was reused: the history
    // keeps one entry per saved minute.
    const Json projections = bundle["projections"];
    if (projections.is_object() && !is_error(projections)) {
        auto persist = best_effort(
            "Persistance projections",
            [s = src, p = without_cache_marks(projections)] {
                store::db::save_projections_cache(p);
                if (s.save_projection) s.save_projection(p);
            },
            opt.step_timeout, clk);
        co_await std::move(persist);
    }
    if (src.compare_projections) {
        auto compare = guarded_step(
            "projection_comparison", [s = src] { return s.compare_projections(); },
            opt.step_timeout, clk);
        Json comparison = co_await std::move(compare);
        if (text_or(comparison, {"status"}, "") == "ok")
            bundle["projection_comparison"] = std::move(comparison);
    }

    // Copies: adding keys to the bundle moves its entries.
    const Json market = bundle["market"];
    const Json advanced = bundle["advanced"];
    const double price = num_or(market, {"prix"}, 0.0);
    const double volume_relative = num_or(advanced, {"volume_relatif"}, 1.0);
    if (price > 0) {
        auto signals = guarded_step(
            "position_signals",
            [s = src, price, volume_relative] {
                return need(s.check_signals)(price, volume_relative);
            },
            opt.step_timeout, clk);
        bundle["position_signals"] = co_await std::move(signals);
    }

    const Json inputs = build_scoring_inputs(market, advanced, bundle["sentiment"],
                                             bundle["analysis"], bundle["intel"]);
    if (num_or(inputs, {"price"}, 0.0) > 0) {
        auto scoring = guarded_step(
            "scoring", [inputs] { return analysis::scoring_engine::compute_score(inputs); }, opt.step_timeout,
            clk);
        bundle["scoring"] = co_await std::move(scoring);
    } else {
        // A cycle without a price is not a score.
        bundle["scoring"] = price_of_inputs_error("scoring");
    }
    const Json scoring = bundle["scoring"];

    if (!standalone && scoring.is_object() && !is_error(scoring)) {
        auto event = best_effort(
            "Cloud score event",
            [s = src, scoring, adv = advanced, inputs] {
                send_score_event(s, scoring, adv, inputs);
            },
            opt.step_timeout, clk);
        co_await std::move(event);
    }

    Json state_changes = Json::object();
    if (src.telegram.configured()) {
        AlertInput in{bundle["analysis"], bundle["portfolio"], scoring, started.state, standalone};
        auto alerts = guarded_step(
            "alerts", [s = src, in, clk] { return send_alerts(s, in, clk->now()); },
            opt.step_timeout, clk);
        Json changes = co_await std::move(alerts);
        if (is_error(changes))
            log()->debug("Alertes Telegram: {}", changes["error"].get<std::string>());
        else
            state_changes.update(changes);
    }

    {
        auto read = guarded_step(
            "inbox", [] { return read_inbox(); }, opt.step_timeout, clk);
        Json inbox = co_await std::move(read);
        if (inbox.is_array()) bundle["inbox"] = std::move(inbox);
    }
    bundle["time_context"] = time_context_of(bundle["multi_pair"]);
    {
        auto dash = guarded_step(
            "dashboard", [s = src] { return dashboard_or_absent(s); }, opt.step_timeout, clk);
        bundle["dashboard"] = co_await std::move(dash);
    }
    if (src.telegram.configured() && src.telegram.notify_cycle) {
        auto notify = best_effort(
            "Telegram cycle",
            [s = src, cycle = started.cycle, scoring, price, adv = advanced,
             pnl =
                 field(bundle["portfolio"], "pnl_pct") ? bundle["portfolio"]["pnl_pct"] : Json(0)] {
                const Json* conf = field(scoring, "confidence");
                s.telegram.notify_cycle(cycle, text_or(scoring, {"action"}, "HOLD"), price,
                                        num_or(scoring, {"final_score"}, 0.0),
                                        num_or(adv, {"rsi_1h"}, 50.0), pnl, conf ? *conf : Json(5));
            },
            opt.step_timeout, clk);
        co_await std::move(notify);
    }

    Json context = decision_context(bundle, price, inputs, ts);
    context.update(state_changes);
    auto save = save_state_keys(std::move(context), true);
    co_await std::move(save);
    co_return bundle;
}

// ------------------------------------------------------------ full cycle (multi)

const char* const kPairBlockKeys[] = {"market",     "advanced",   "sentiment", "portfolio",
                                      "candles_1h", "candles_4h", "fees"};

core::Task<Json> full_cycle_multi(std::vector<universe::strategy::TradingPair> pairs) {
    if (pairs.empty()) co_return error_record("Aucune paire active (ACTIVE_PAIRS vide)");
    const CycleSources src = current_sources();
    const CycleOptions opt = current_options();
    core::Clock* clk = &clock_of(opt);

    auto counting = count_cycle();
    const Started started = co_await std::move(counting);
    const std::string ts = core::iso_local_py(clk->now());
    Json result = Json::object();
    result["cycle"] = started.cycle;
    result["timestamp"] = ts;
    result["pairs"] = Json::object();
    result["active_pairs_count"] = pairs.size();

    // One adapter per exchange, looked up once.
    std::vector<std::string> exchanges;
    for (const auto& p : pairs)
        if (std::find(exchanges.begin(), exchanges.end(), p.exchange) == exchanges.end())
            exchanges.push_back(p.exchange);
    std::map<std::string, std::shared_ptr<exchanges::MarketAccess>> access;
    std::map<std::string, std::string> access_error;
    {
        auto resolve = core::run_sync([s = src, exchanges] {
            std::vector<std::pair<std::shared_ptr<exchanges::MarketAccess>, std::string>> out;
            for (const auto& ex : exchanges) {
                try {
                    out.emplace_back(adapter_for(s, ex), "");
                } catch (const std::exception& e) {
                    out.emplace_back(nullptr, e.what());
                }
            }
            return out;
        });
        auto bounded = core::with_timeout(std::move(resolve), opt.step_timeout, *clk);
        auto found = co_await std::move(bounded);
        for (std::size_t i = 0; i < exchanges.size(); ++i) {
            if (found && (*found)[i].first)
                access[exchanges[i]] = (*found)[i].first;
            else
                access_error[exchanges[i]] =
                    found ? (*found)[i].second : timeout_text(opt.step_timeout);
        }
    }

    // Every pair's reads and the global blocks side by side.
    struct Slot {
        std::size_t pair;
        std::string key;  // block key in the per-pair record; "" for a global block
        std::string global;
    };
    std::vector<Slot> slots;
    std::vector<Block> blocks;
    const Duration each = opt.blocks_deadline;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto& pair = pairs[i];
        const auto it = access.find(pair.exchange);
        if (it == access.end()) continue;
        const auto a = it->second;
        const std::string key = pair.key();
        const std::string sym = pair.symbol;
        auto add = [&](const char* field_key, const std::string& label, std::function<Json()> fn) {
            slots.push_back(Slot{i, field_key, ""});
            blocks.push_back(Block{key + "." + label, std::move(fn), each});
        };
        add("market", "market", [a, sym] { return a->get_market_data(sym); });
        add("advanced", "advanced", [a, sym] { return a->get_advanced_data(sym); });
        add("sentiment", "sentiment", [a, sym] { return a->get_sentiment(sym); });
        add("portfolio", "portfolio", [a, sym] { return a->get_portfolio(sym); });
        add("candles_1h", "candles_1h", [a, sym] { return a->get_candles("1h", 12, sym); });
        add("candles_4h", "candles_4h", [a, sym] { return a->get_candles("4h", 6, sym); });
        add("fees", "fees", [a, sym] { return a->get_fee_info(sym); });
        if (pair.exchange == universe::strategy::EXCHANGE_BINANCE)
            add("analysis", "full_analysis", [s = src, sym] { return need(s.full_analysis)(sym); });
        add("position", "position", [s = src, key] { return need(s.get_pair_position)(key); });
    }
    auto add_global = [&](const char* name, const char* label, std::function<Json()> fn) {
        slots.push_back(Slot{0, "", name});
        blocks.push_back(Block{label, std::move(fn), each});
    };
    add_global("intel", "market_intel", [s = src] { return need(s.all_intel)(); });
    add_global("multi_pair", "multi_pair", [s = src] { return need(s.multi_pair_analysis)(); });
    add_global("projections", "projections",
               [s = src, clk] { return projection_block(s, *clk, nullptr); });
    add_global("momentum_analysis", "momentum_analysis",
               [s = src] { return Json(need(s.momentum_text)()); });

    auto gathering = run_blocks(std::move(blocks), clk);
    std::vector<Json> results = co_await std::move(gathering);

    std::vector<Json> records(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto& pair = pairs[i];
        Json r = Json::object();
        if (auto e = access_error.find(pair.exchange); e != access_error.end()) {
            r["error"] = "adapter introuvable: " + e->second;
            r["exchange"] = pair.exchange;
            r["symbol"] = pair.symbol;
        } else {
            r["exchange"] = pair.exchange;
            r["symbol"] = pair.symbol;
            r["quote"] = pair.quote;
            for (const char* k : kPairBlockKeys)
                r[k] = nullptr;
            r["analysis"] = nullptr;
            if (pair.exchange != universe::strategy::EXCHANGE_BINANCE)
                r["analysis"] =
                    Json{{"_note", "full_analysis non disponible pour " + pair.exchange}};
            r["position"] = nullptr;
            r["position_signals"] = nullptr;
            r["scoring"] = nullptr;
        }
        records[i] = std::move(r);
    }
    Json globals = Json::object();
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (!slots[i].global.empty())
            globals[slots[i].global] = std::move(results[i]);
        else
            records[slots[i].pair][slots[i].key] = std::move(results[i]);
    }
    if (!globals["momentum_analysis"].is_string()) globals["momentum_analysis"] = "";

    // Signals of the legacy position record's market, then every pair's score.
    const auto pair_price = [](const Json& r) {
        if (auto m = nonzero(r["market"], {"prix"})) return *m;
        if (auto a = nonzero(r["advanced"], {"prix"})) return *a;
        return 0.0;
    };
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        Json& r = records[i];
        const std::string key = pairs[i].key();
        if (key != store::db::kLegacyPairKey || r.contains("error")) continue;
        const double price = pair_price(r);
        if (price <= 0) continue;
        const double vol = num_or(r["advanced"], {"volume_relatif"}, 1.0);
        auto signals = guarded_step(
            key + ".signals", [s = src, price, vol] { return need(s.check_signals)(price, vol); },
            opt.step_timeout, clk);
        r["position_signals"] = co_await std::move(signals);
    }
    std::vector<Block> scorings;
    std::vector<std::size_t> scored;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        Json& r = records[i];
        if (r.contains("error")) continue;
        const std::string label = pairs[i].key() + ".scoring";
        const Json inputs = build_scoring_inputs(r["market"], r["advanced"], r["sentiment"],
                                                 r["analysis"], globals["intel"], true);
        if (num_or(inputs, {"price"}, 0.0) <= 0) {
            r["scoring"] = price_of_inputs_error(label);
            continue;
        }
        scored.push_back(i);
        scorings.push_back(Block{label, [inputs] { return analysis::scoring_engine::compute_score(inputs); },
                                 opt.step_timeout});
    }
    auto scoring_all = run_blocks(std::move(scorings), clk);
    std::vector<Json> scores = co_await std::move(scoring_all);
    for (std::size_t j = 0; j < scored.size(); ++j)
        records[scored[j]]["scoring"] = std::move(scores[j]);

    for (std::size_t i = 0; i < pairs.size(); ++i)
        result["pairs"][pairs[i].key()] = records[i];
    for (const char* g : {"intel", "multi_pair", "projections", "momentum_analysis"})
        result[g] = globals[g];
    const Json& first = records.front();
    result["primary_pair"] = pairs.front().key();
    for (const char* k : {"market", "advanced", "sentiment", "portfolio", "candles_1h",
                          "candles_4h", "fees", "analysis", "scoring"})
        if (first.contains(k)) result[k] = first[k];
    if (first.contains("position")) result["current_position"] = first["position"];
    if (first.contains("position_signals")) result["position_signals"] = first["position_signals"];

    // The projection cache is saved here too, or the 15-minute reuse would
    // never apply with several active pairs.
    const Json& projections = result["projections"];
    if (projections.is_object() && !is_error(projections) && !is_true(projections, "_from_cache")) {
        auto persist = best_effort(
            "Persistance projections",
            [p = without_cache_marks(projections)] { store::db::save_projections_cache(p); },
            opt.step_timeout, clk);
        co_await std::move(persist);
    }

    Json changes = Json::object();
    changes["last_cycle_timestamp"] = ts;
    auto save = save_state_keys(std::move(changes), true);
    co_await std::move(save);
    co_return result;
}

// ------------------------------------------------------------ post-trade helpers

double number_or_zero(const Json& v) {
    return number_of(&v).value_or(0.0);
}

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

constexpr std::string_view kLedgerKey = "applied_orders";
constexpr std::size_t kLedgerKept = 200;

Json* ledger_entry(Json& ledger, const std::string& order_id) {
    if (!ledger.is_array()) return nullptr;
    for (Json& e : ledger)
        if (text_or(e, {"order_id"}, "") == order_id) return &e;
    return nullptr;
}

core::Task<Json> quick_cycle() {
    const CycleSources src = current_sources();
    const CycleOptions opt = current_options();
    core::Clock* clk = &clock_of(opt);
    auto counting = count_cycle();
    const Started started = co_await std::move(counting);
    Json result = Json::object();
    result["cycle"] = started.cycle;
    result["timestamp"] = core::iso_local_py(clk->now());
    result["type"] = "QUICK";
    auto resolving = resolve_primary(src, opt.step_timeout, clk);
    const auto a = co_await std::move(resolving);
    std::vector<Block> blocks;
    blocks.push_back(
        {"portfolio", [a] { return a->get_portfolio(std::nullopt); }, opt.blocks_deadline});
    blocks.push_back(
        {"market_data", [a] { return a->get_market_data(std::nullopt); }, opt.blocks_deadline});
    blocks.push_back(
        {"advanced_data", [a] { return a->get_advanced_data(std::nullopt); }, opt.blocks_deadline});
    blocks.push_back(
        {"sentiment", [a] { return a->get_sentiment(std::nullopt); }, opt.blocks_deadline});
    auto gathering = run_blocks(std::move(blocks), clk);
    std::vector<Json> r = co_await std::move(gathering);
    result["portfolio"] = std::move(r[0]);
    result["market"] = std::move(r[1]);
    result["advanced"] = std::move(r[2]);
    result["sentiment"] = std::move(r[3]);
    co_return result;
}

core::Task<Json> startup_cycle() {
    const CycleSources src = current_sources();
    const CycleOptions opt = current_options();
    core::Clock* clk = &clock_of(opt);
    const Duration limit = opt.startup_step_timeout;
    Json result = Json::object();
    result["type"] = "STARTUP";
    result["timestamp"] = core::iso_local_py(clk->now());
    Json changes = Json::object();
    // A job's time stamp moves only when the job really ran.
    auto step = [&](const char* key, const char* label, std::function<Json()> fn,
                    const char* stamp) -> core::Task<void> {
        auto t = guarded_step(label, std::move(fn), limit, clk);
        Json r = co_await std::move(t);
        if (stamp && !is_error(r)) changes[stamp] = core::iso_local_py(clk->now());
        result[key] = std::move(r);
    };
    {
        auto t = step(
            "position_sync", "position_sync", [s = src] { return need(s.sync_position)(); },
            nullptr);
        co_await std::move(t);
    }
    {
        auto t = step(
            "session_history", "session_history", [] { return store::db::load_session_history(); },
            nullptr);
        co_await std::move(t);
    }
    {
        auto t = step(
            "trade_analysis", "analyze_trades", [s = src] { return need(s.analyze_trades)(); },
            nullptr);
        co_await std::move(t);
    }
    {
        auto t = step(
            "walk_forward", "walk_forward", [s = src] { return need(s.walk_forward)(); },
            "last_walk_forward");
        co_await std::move(t);
    }
    {
        auto t = step(
            "backtest_7d", "backtest", [s = src] { return need(s.backtest)(168); },
            "last_backtest");
        co_await std::move(t);
    }
    {
        auto t = step(
            "ml_backtest", "ml_backtest", [s = src] { return need(s.ml_backtest)(); }, nullptr);
        co_await std::move(t);
    }
    {
        auto t = step(
            "ml_optimize", "ml_optimize", [s = src] { return need(s.optimize_weights)(); },
            "last_ml_optimize");
        co_await std::move(t);
    }
    {
        auto t = step(
            "dashboard", "dashboard", [s = src] { return dashboard_or_absent(s); },
            "last_dashboard_update");
        co_await std::move(t);
    }
    changes["session_start"] = core::iso_local_py(clk->now());
    changes["session_cycles"] = 0;
    auto save = save_state_keys(std::move(changes), false);
    co_await std::move(save);
    co_return result;
}

core::Task<Json> post_trade_flow(PostTrade t) {
    const CycleSources src = current_sources();
    const CycleOptions opt = current_options();
    core::Clock* clk = &clock_of(opt);
    const Duration limit = opt.step_timeout;
    const std::string action = upper(t.action);
    const double price = number_or_zero(t.price);
    const double amount = number_or_zero(t.amount_eur);
    Json result = Json::object();
    result["type"] = "POST_TRADE";
    result["timestamp"] = core::iso_local_py(clk->now());

    const std::string order_id = t.order_id.value_or("");
    OrderClaim claim;
    if (!order_id.empty()) {
        auto claiming = core::run_sync([order_id] { return claim_order(order_id, "post_trade"); });
        claim = co_await std::move(claiming);
        result["order_id"] = order_id;
        if (!claim.first && claim.post_trade_before) {
            result["duplicate"] = true;
            result["message"] = "post_trade deja traite pour l'ordre " + order_id +
                                ": position, post-mortem et resume non refaits";
            co_return result;
        }
    }

    Json before, after;
    if (claim.first) {
        auto b = guarded_step(
            "get_position_before", [s = src] { return need(s.get_position)(); }, limit, clk);
        before = co_await std::move(b);
        auto u = guarded_step(
            "position_update",
            [s = src, action, price, amount] {
                return need(s.update_position)(action, price, amount);
            },
            limit, clk);
        result["position_update"] = co_await std::move(u);
        if (!order_id.empty()) {
            const Json update = result["position_update"];
            auto note = best_effort(
                "Registre des ordres",
                [order_id, before, update] {
                    if (is_error(update))
                        release_order(order_id);  // a later update_position may apply it
                    else
                        record_order_positions(order_id, before, update);
                },
                limit, clk);
            co_await std::move(note);
        }
    } else {
        // update_position already applied this order: the record is not
        // touched again; the post-mortem decision uses what it recorded.
        before = claim.entry.contains("before") ? claim.entry["before"] : Json();
        if (claim.entry.contains("after")) after = claim.entry["after"];
        auto cur = guarded_step(
            "position_update", [s = src] { return need(s.get_position)(); }, limit, clk);
        result["position_update"] = co_await std::move(cur);
        result["already_applied"] = true;
    }

    const bool was_active = is_true(before, "active");
    if (action == "SELL" && was_active) {
        if (!after.is_object() || is_error(after)) {
            auto a = guarded_step(
                "get_position_after", [s = src] { return need(s.get_position)(); }, limit, clk);
            after = co_await std::move(a);
        }
        // A position that cannot be read counts as still open: no post-mortem
        // for a close that may not have happened.
        const bool still_active = !after.is_object() || is_error(after) || is_true(after, "active");
        std::optional<std::string> pm_reason;
        if (!still_active) {
            pm_reason = t.reason;
        } else {
            const double units_before = num_or(before, {"total_xlm"}, 0.0);
            if (units_before > 0) {
                const double share =
                    (1.0 - num_or(after, {"total_xlm"}, 0.0) / units_before) * 100.0;
                if (share > 80.0 && num_or(after, {"tp_level"}, 0.0) >= 3)
                    pm_reason = "Sells partiels cumules (" + core::fixed(share, 0) + "% vendu). " +
                                t.reason;
            }
        }
        if (pm_reason) {
            bool write = true;
            if (!order_id.empty()) {
                auto once = core::run_sync([order_id] { return claim_post_mortem(order_id); });
                write = co_await std::move(once);
            }
            if (write) {
                auto pm = guarded_step(
                    "post_mortem",
                    [s = src, price, r = *pm_reason] {
                        return need(s.write_post_mortem)(price, r);
                    },
                    limit, clk);
                Json written = co_await std::move(pm);
                // The partial-sells post-mortem is optional: its failure is not reported.
                if (!still_active || !is_error(written)) result["post_mortem"] = std::move(written);
            }
        }
    }

    {
        auto dash = guarded_step(
            "dashboard", [s = src] { return dashboard_or_absent(s); }, limit, clk);
        result["dashboard"] = co_await std::move(dash);
    }
    if (src.telegram.configured()) {
        auto tg = guarded_step(
            "telegram",
            [s = src, action, price, amount, conf = t.confidence, reason = t.reason] {
                return need(s.telegram.notify_trade)(action, price, amount, conf, reason);
            },
            limit, clk);
        result["telegram"] = co_await std::move(tg);
    }

    // Saving the summary and the state is not guarded: the caller must learn
    // that the trade's context was not recorded.
    const std::string now_text = core::iso_local_py(clk->now());
    auto finish = core::run_sync([action, t, price, now_text] {
        const std::string what =
            action + " " + core::py_str(t.amount_eur) + " EUR @ " + core::py_str(t.price);
        if (action == "BUY" || action == "SELL") {
            const Json state = store::db::load_state();
            Json summary = Json::object();
            summary["summary"] = what + ". Raison: " + core::utf8_prefix(t.reason, 100);
            summary["key_decisions"] = Json::array({what + " conf " + core::py_str(t.confidence)});
            summary["current_thesis"] = core::utf8_prefix(t.reason, 200);
            const Json* regime = field(state, "regime");
            summary["regime"] = regime && !regime->is_null() ? *regime : Json("?");
            store::db::save_session_summary(summary, state);
        }
        Json changes = Json::object();
        changes["last_action"] = action;
        changes["last_price"] = price;
        changes["last_dashboard_update"] = now_text;
        if (action == "HOLD")
            store::db::increment_state("consecutive_holds");
        else
            changes["consecutive_holds"] = 0;
        store::db::save_state(changes);
    });
    co_await std::move(finish);
    co_return result;
}

// ------------------------------------------------------------ tools

Json no_params() { return core::NO_PARAMS(); }

Json prop(const char* type, const char* description) { return core::schema_prop(type, description); }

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
    Json s = Json::object();
    s["type"] = "object";
    s["properties"] = std::move(props);
    s["required"] = Json::array({"action", "price", "amount_eur", "confidence"});
    return s;
}

const Json& required_arg(const Json& args, const char* key) {
    if (const Json* v = field(args, key); v && !v->is_null()) return *v;
    throw std::invalid_argument(std::string("parametre requis manquant: ") + key);
}

Json number_arg(const Json& args, const char* key) {
    const Json& v = required_arg(args, key);
    if (v.is_number()) return v;
    if (v.is_string())
        if (auto d = core::parse_number(v.get<std::string>())) return *d;
    throw std::invalid_argument(std::string("parametre '") + key + "' non numerique");
}

std::optional<std::string> text_arg(const Json& args, const char* key) {
    const Json* v = field(args, key);
    if (!v || v->is_null()) return std::nullopt;
    return v->is_string() ? v->get<std::string>() : core::py_str(*v);
}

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
    e["symbol"] = text_arg(args, "symbol").value_or(universe::strategy::TRADING_SYMBOL());
    e["side"] = upper(t.action);
    const double price = number_or_zero(t.price), amount = number_or_zero(t.amount_eur);
    e["quantity"] = price > 0 ? amount / price : 0.0;
    e["price"] = price;
    e["fees_eur"] = amount * 0.00075;
    std::optional<double> conf = loose_number(&t.confidence);
    e["confidence"] = conf && std::fabs(*conf) < 9e18 ? static_cast<long long>(*conf) : 5;
    e["reasoning"] = core::utf8_prefix(t.reason, 500);
    s.enqueue_event(e);
}

core::Task<Json> post_trade_tool(Json args) {
    PostTrade t;
    t.action = upper(text_arg(args, "action").value_or(""));
    if (t.action.empty()) throw std::invalid_argument("parametre requis manquant: action");
    t.price = number_arg(args, "price");
    t.amount_eur = number_arg(args, "amount_eur");
    t.confidence = required_arg(args, "confidence");
    t.reason = text_arg(args, "reason").value_or("");
    t.order_id = text_arg(args, "order_id");
    if (t.order_id && t.order_id->empty()) t.order_id.reset();
    auto flow = run_post_trade(t);
    Json r = co_await std::move(flow);
    if ((t.action == "BUY" || t.action == "SELL") && !is_true(r, "duplicate")) {
        const CycleOptions opt = current_options();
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
        const std::string text = failure ? *failure : timeout_text(opt.step_timeout);
        if (!text.empty()) log()->debug("Cloud enqueue trade erreur: {}", text);
    }
    co_return envelope(r);
}

// ------------------------------------------------------------ command line

template <class T>
T run_on_loop(core::Task<T> task) {
    core::EventLoop loop;
    return loop.run(std::move(task));
}

double cli_number(const std::vector<std::string>& args, std::size_t i, const char* what) {
    if (args.size() <= i) throw std::invalid_argument(std::string("argument manquant: ") + what);
    auto v = core::parse_number(args[i]);
    if (!v)
        throw std::invalid_argument(std::string("nombre invalide pour ") + what + ": " + args[i]);
    return *v;
}

}  // namespace

// ================================================================= public

bool TelegramSink::configured() const {
    if (!is_configured) return false;
    try {
        return is_configured();
    } catch (const std::exception&) {
        return false;
    }
}

void install_sources(CycleSources sources) {
    std::lock_guard lock(g_mutex);
    g_sources = std::make_shared<const CycleSources>(std::move(sources));
}

void update_sources(const std::function<void(CycleSources&)>& edit) {
    std::lock_guard lock(g_mutex);
    CycleSources next = g_sources ? *g_sources : CycleSources{};
    edit(next);
    g_sources = std::make_shared<const CycleSources>(std::move(next));
}

CycleSources current_sources() {
    std::lock_guard lock(g_mutex);
    return g_sources ? *g_sources : CycleSources{};
}

void set_options(CycleOptions options) {
    std::lock_guard lock(g_mutex);
    g_options = std::make_shared<const CycleOptions>(options);
}

CycleOptions current_options() {
    std::lock_guard lock(g_mutex);
    return g_options ? *g_options : CycleOptions{};
}

core::Task<Json> run_full_cycle_async() {
    return full_cycle_mono(false);
}

core::Task<Json> run_standalone_full_cycle() {
    return full_cycle_mono(true);
}

core::Task<Json> run_full_cycle_multipair_async(
    std::optional<std::vector<universe::strategy::TradingPair>> pairs) {
    return full_cycle_multi(pairs ? std::move(*pairs) : universe::strategy::ACTIVE_PAIRS());
}

core::Task<Json> run_full_cycle_dispatch() {
    if (universe::strategy::ACTIVE_PAIRS().size() > 1) return full_cycle_multi(universe::strategy::ACTIVE_PAIRS());
    return full_cycle_mono(false);
}

core::Task<Json> run_quick_cycle() {
    return quick_cycle();
}

core::Task<Json> run_startup_cycle() {
    return startup_cycle();
}

core::Task<Json> run_post_trade(PostTrade trade) {
    return post_trade_flow(std::move(trade));
}

Json build_scoring_inputs(const Json& market, const Json& advanced, const Json& sentiment,
                          const Json& analysis, const Json& intel, bool market_price_first) {
    Json in = Json::object();
    const auto adv_price = nonzero(advanced, {"prix"});
    const auto market_price = nonzero(market, {"prix"});
    in["price"] = market_price_first ? market_price.value_or(adv_price.value_or(0.0))
                                     : adv_price.value_or(market_price.value_or(0.0));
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
    for (const char* k : {"dist_support_pct", "dist_resistance_pct"}) {
        auto v = number_of(field(advanced, k));
        in[k] = v ? Json(*v) : Json(nullptr);
    }

    auto news_item = [&](const char* source) -> const Json* {
        const Json* news = field(intel, {"news_sentiment", "news"});
        if (!news || !news->is_array()) return nullptr;
        for (const Json& item : *news)
            if (text_or(item, {"source"}, "") == source) return &item;
        return nullptr;
    };
    const Json* fg = news_item("Fear & Greed Index");
    in["fear_greed"] =
        (fg ? loose_number(field(*fg, {"data", "value"})) : std::nullopt).value_or(50.0);
    const Json* xlm = news_item("CoinGecko XLM");
    in["xlm_sentiment_up"] =
        (xlm ? loose_number(field(*xlm, {"data", "sentiment_up_pct"})) : std::nullopt)
            .value_or(50.0);
    in["funding_rate"] = loose_number(field(intel, {"funding_rate", "latest_rate"})).value_or(0.0);

    in["pattern_signal"] = text_or(analysis, {"candlestick_patterns", "net_signal"}, "NEUTRAL");
    in["pattern_strength"] =
        std::max(num_or(analysis, {"candlestick_patterns", "bullish_score"}, 0.0),
                 num_or(analysis, {"candlestick_patterns", "bearish_score"}, 0.0));
    const std::string whale = text_or(analysis, {"whale_detection", "signal"}, "");
    const double boost = num_or(analysis, {"whale_detection", "confidence_boost"}, 0.0);
    double whale_boost = 0.0;
    if (whale.find("WHALE_BUY_PRESSURE") != std::string::npos)
        whale_boost = boost;
    else if (whale.find("WHALE_SELL_PRESSURE") != std::string::npos)
        whale_boost = -boost;
    in["whale_boost"] = whale_boost;
    in["atr_regime"] = text_or(analysis, {"atr", "volatility_regime"}, "MOYENNE");
    return in;
}

double projection_cache_age_s(const Json& cached, TimePoint now) {
    const Json* stamp = field(cached, "timestamp");
    if (!stamp || !stamp->is_string()) stamp = field(cached, "_cached_at");
    if (!stamp || !stamp->is_string()) return kProjectionUnknownAgeS;
    const auto then = core::parse_iso(stamp->get<std::string>());
    if (!then) return kProjectionUnknownAgeS;
    return std::chrono::duration_cast<std::chrono::microseconds>(now - *then).count() / 1e6;
}

bool projection_cache_fresh(double age_s) {
    return age_s >= 0.0 && age_s < kProjectionReuseS;
}

Json period_stats(const Json& memory, TimePoint now, int days) {
    const std::string cutoff = core::iso_local_py(now - std::chrono::hours(24) * days);
    long long trades = 0;
    if (const Json* list = field(memory, "trades"); list && list->is_array()) {
        for (const Json& t : *list) {
            const std::string action = text_or(t, {"action"}, "");
            if ((action == "BUY" || action == "SELL") && text_or(t, {"timestamp"}, "") > cutoff)
                ++trades;
        }
    }
    std::vector<double> pnls;
    if (const Json* pms = field(memory, "post_mortems"); pms && pms->is_array()) {
        for (const Json& pm : *pms) {
            const Json* ts = field(pm, "timestamp");
            if (!ts || !ts->is_string() || ts->get<std::string>().empty())
                ts = field(pm, "exit_time");
            if (!ts || !ts->is_string() || ts->get<std::string>() <= cutoff) continue;
            if (auto v = number_of(field(pm, "pnl_pct"))) pnls.push_back(*v);
        }
    }
    Json out = Json::object();
    out["trades"] = trades;
    out["pnl_values"] = pnls;
    if (pnls.empty()) {
        out["best_trade"] = "N/A";
        out["worst_trade"] = "N/A";
        out["win_rate"] = 0.0;
        out["pnl_sum"] = 0.0;
        return out;
    }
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

// ------------------------------------------------------------ order ledger

OrderClaim claim_order(const std::string& order_id, std::string_view by) {
    OrderClaim claim;
    const std::string now = core::iso_local_py(clock_of(current_options()).now());
    store::db::update_state(kLedgerKey, [&](Json& ledger) {
        if (!ledger.is_array()) ledger = Json::array();
        if (Json* e = ledger_entry(ledger, order_id)) {
            claim.first = false;
            claim.entry = *e;
            claim.post_trade_before = is_true(*e, "post_trade");
            if (by == "post_trade") (*e)["post_trade"] = true;
            return;
        }
        Json e = Json::object();
        e["order_id"] = order_id;
        e["applied_by"] = std::string(by);
        e["applied_at"] = now;
        e["post_trade"] = by == "post_trade";
        ledger.push_back(std::move(e));
        if (ledger.size() > kLedgerKept)
            ledger.erase(ledger.begin(),
                         ledger.begin() + static_cast<long>(ledger.size() - kLedgerKept));
    });
    return claim;
}

void record_order_positions(const std::string& order_id, const Json& before, const Json& after) {
    store::db::update_state(kLedgerKey, [&](Json& ledger) {
        if (Json* e = ledger_entry(ledger, order_id)) {
            (*e)["before"] = before;
            (*e)["after"] = after;
        }
    });
}

void release_order(const std::string& order_id) {
    store::db::update_state(kLedgerKey, [&](Json& ledger) {
        if (!ledger.is_array()) return;
        for (auto it = ledger.begin(); it != ledger.end(); ++it) {
            if (text_or(*it, {"order_id"}, "") == order_id) {
                ledger.erase(it);
                return;
            }
        }
    });
}

bool claim_post_mortem(const std::string& order_id) {
    bool first = true;
    store::db::update_state(kLedgerKey, [&](Json& ledger) {
        if (Json* e = ledger_entry(ledger, order_id)) {
            first = !is_true(*e, "post_mortem");
            (*e)["post_mortem"] = true;
        }
    });
    return first;
}

// ------------------------------------------------------------ tools

std::vector<core::SdkTool> cycle_tools() {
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
            const auto summary = core::parse_tolerant(args[1]);
            if (!summary || !summary->is_object())
                throw std::invalid_argument("resume JSON invalide (un objet est attendu)");
            result = store::db::save_session_summary(*summary);
        } else if (command == "get_session_history") {
            result = store::db::load_session_history();
        } else {
            result = error_record("Unknown command: " + command);
        }
    } catch (const std::exception& e) {
        result = error_record(e.what());
    }
    out << core::dumps_py(core::json_safe(result), 2) << "\n";
    return 0;
}

}  // namespace orvane::analysis::run_cycle
