/*
 * Runs the agent's cycles and keeps the order ledger. Each cycle copies the installed sources and
 * options once, takes its number from the store and resolves market access on a worker within a
 * time limit. It then runs its reads as guarded blocks side by side, runs the dependent steps
 * (signals, scoring, alerts, persistence) one after another, and saves its state keys.
 * guarded_step turns failures and time-outs into error records and lets only one call per label
 * run at a time. The ledger under the state key applied_orders lets a trade reported by both
 * update_position and post_trade reach the position once.
 */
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

#include "analysis/cycle_bundle.hpp"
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

// ------------------------------------------------------------ shared state

std::mutex g_mutex;
// Immutable snapshots: setters replace the whole pointer under g_mutex and readers copy the
// pointee, so a running cycle never sees a half-edited set.
std::shared_ptr<const CycleSources> g_sources;
std::shared_ptr<const CycleOptions> g_options;

// Market reads of the default symbol. A live agent reads its Binance toolkit;
// a paper or test-network agent reads through the registry in its mode, so it
// is never shown the real account as its own. Blocking (building a
// test-network adapter asks the network).
std::shared_ptr<exchanges::MarketAccess> primary_access(const CycleSources& s) {
    // Sources that carry an explicit primary access always win over the mode read from the
    // environment.
    if (s.primary) return s.primary;
    const auto mode = exchanges::trade_mode_from_environment();
    if (mode == exchanges::TradeMode::Live) return exchanges::binance_toolkit_access();
    return exchanges::market_access(
        exchanges::get_adapter(universe::strategy::EXCHANGE_BINANCE, mode));
}

// One exchange's access in the agent's trading mode. Blocking.
std::shared_ptr<exchanges::MarketAccess> adapter_for(const CycleSources& s,
                                                     const std::string& exchange) {
    // The sources' own resolver comes first; otherwise the resolver of the environment's trading
    // mode is used. An exchange that resolves to null throws, so callers never receive a null
    // access.
    const auto access =
        s.adapter ? s.adapter(exchange)
                  : exchanges::adapter_resolver(exchanges::trade_mode_from_environment())(exchange);
    if (!access) throw std::runtime_error("aucun adaptateur pour " + exchange);
    return access;
}

// Stands in for an access that could not be had: every read fails with why.
class UnavailableAccess final : public exchanges::MarketAccess {
  public:
    // Put in place of an access that could not be resolved or timed out, so each block later fails
    // on its own with the reason and the cycle still completes.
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
    // [[noreturn]] is what lets the overrides above end without a return statement.
    [[noreturn]] void fail() const { throw std::runtime_error(why_); }
    std::string why_;
};

// ------------------------------------------------------------ guarded calls

// Sources still running on a worker, by label. A source that hangs past its
// time limit keeps its worker; calling it again each cycle would take the
// pool over within a few cycles, so it is not called again until the
// abandoned call has ended.
std::mutex g_running_mutex;
// Guarded by g_running_mutex. Labels are added by guarded_step and erased either by the worker
// when its call ends or by the coroutine when the call never started.
std::set<std::string> g_running;

// One guarded source on the worker pool, bounded by `limit`, one call per
// label at a time. A time-out abandons the call (it ends on its own, within
// its own time-outs) and gives the block's error record.
core::Task<Json> guarded_step(std::string label, std::function<Json()> fn, Duration limit,
                              core::Clock* clock) {
    {
        std::lock_guard lock(g_running_mutex);
        // A label still in the set means an earlier call has not ended, so this one returns an
        // error record at once and does not occupy a worker.
        if (!g_running.insert(label).second)
            co_return error_record(label + ": appel precedent toujours en cours");
    }
    // The label is freed by the call when it ends, or here when the call
    // never started (this coroutine cancelled first).
    auto started = std::make_shared<std::atomic<bool>>(false);
    struct FreeIfNotStarted {
        const std::string& label;
        std::shared_ptr<std::atomic<bool>> started;
        ~FreeIfNotStarted() {
            if (started->exchange(true)) return;
            std::lock_guard lock(g_running_mutex);
            g_running.erase(label);
        }
    } unclaimed{label, started};
    // The lambda holds its own copy of label, so Done can refer to it after this coroutine has
    // been abandoned.
    auto work = core::run_sync([label, started, fn = std::move(fn)] {
        if (started->exchange(true)) return error_record(label + ": abandonne");
        struct Done {
            const std::string& label;
            ~Done() {
                std::lock_guard lock(g_running_mutex);
                g_running.erase(label);
            }
        } done{label};
        return guard(label, fn);
    });
    // An empty result means the limit passed. The worker keeps running and frees the label itself
    // when it ends, which is what blocks the next call with this label until then.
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
    // Runs on a worker because resolving can touch the network. Any exception becomes an
    // UnavailableAccess carrying its message instead of ending the cycle.
    auto work = core::run_sync([s = std::move(src)]() -> Access {
        try {
            return primary_access(s);
        } catch (const std::exception& e) {
            return std::make_shared<UnavailableAccess>(e.what());
        }
    });
    auto bounded = core::with_timeout(std::move(work), limit, *clock);
    auto found = co_await std::move(bounded);
    // A time-out also yields an UnavailableAccess, holding the time-out text, so every block built
    // on it reports that.
    if (!found) co_return std::make_shared<UnavailableAccess>(timeout_text(limit));
    co_return std::move(*found);
}

// One parallel read: label keys both the error texts and guarded_step's one-call-per-label rule.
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
        // The longest block limit, plus one second, becomes the gather deadline, so a single block
        // can hold the gather no longer than its own limit allows.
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
        // Results stay index-aligned with blocks. A gather time-out reports the block's own limit,
        // and any other failure reports the gather's error text.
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
    // Reuses guarded_step, so its label is also limited to one running call. Success yields an
    // empty object, and an error record is only logged at debug level.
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
    // session_cycles is incremented first and its value is not used; the cycle number comes from
    // the all-sessions counter. A non-whole counter gives 0 through whole.
    store::db::increment_state("session_cycles");
    const Json total = store::db::increment_state("total_cycles_all_sessions");
    Started s;
    s.cycle = whole(&total, 0);
    // Loaded after both increments, so the state handed to alerts already includes this cycle's
    // counts.
    s.state = store::db::load_state();
    return s;
}

core::Task<Started> count_cycle() {
    auto work = core::run_sync([] { return start_counted_cycle(); });
    co_return co_await std::move(work);
}

core::Task<void> save_state_keys(Json changes, bool tolerate_failure) {
    // An empty change set never touches the store.
    if (changes.empty()) co_return;
    auto work = core::run_sync([changes] { store::db::save_state(changes); });
    // Without tolerance, a store failure propagates to the caller of the cycle.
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

// ------------------------------------------------------------ full cycle (mono)

core::Task<Json> full_cycle_mono(bool standalone) {
    // Sources and options are copied once, so an install_sources call during the cycle only
    // affects later cycles.
    const CycleSources src = current_sources();
    const CycleOptions opt = current_options();
    core::Clock* clk = &clock_of(opt);

    // Counting comes first, so even a cycle whose reads all fail gets a number and bumps the
    // counters.
    auto counting = count_cycle();
    const Started started = co_await std::move(counting);
    const std::string ts = core::iso_local_py(clk->now());
    Json bundle = Json::object();
    bundle["cycle"] = started.cycle;
    bundle["timestamp"] = ts;

    {
        // The sync is awaited before any block starts. Only an explicit synced true marks the
        // bundle, and a failure leaves the bundle unchanged.
        auto sync = guarded_step(
            "position_sync", [s = src] { return need(s.sync_position)(); }, opt.step_timeout, clk);
        const Json synced = co_await std::move(sync);
        if (is_true(synced, "synced")) bundle["position_synced"] = true;
    }

    auto resolving = resolve_primary(src, opt.step_timeout, clk);
    const auto access = co_await std::move(resolving);
    // A standalone cycle gives each block its own standalone limit; otherwise every block gets
    // blocks_deadline, and so does the projection block.
    const Duration each = standalone ? opt.standalone_block_timeout : opt.blocks_deadline;
    const Duration projections_limit =
        standalone ? opt.standalone_projection_timeout : opt.blocks_deadline;
    std::function<std::optional<double>()> live_price;
    // Only a standalone cycle gives the projection block a live price, read through the same
    // primary access. A read that throws gives no price.
    if (standalone) {
        live_price = [access]() -> std::optional<double> {
            try {
                return nonzero(access->get_market_data(std::nullopt), {"prix"});
            } catch (const std::exception&) {
                return std::nullopt;
            }
        };
    }

    // keys runs parallel to blocks. An empty key marks a block whose result is thrown away.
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
    // The only block whose limit differs from the others, and the only one that receives the clock
    // and the live price.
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
    // Results come back in the order the blocks were added, so keys[i] names results[i].
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i].empty()) continue;
        // An error record or any other non-text result becomes an empty text, so momentum_analysis
        // is always a string in the bundle.
        if (keys[i] == "momentum_analysis" && !results[i].is_string()) results[i] = "";
        bundle[keys[i]] = std::move(results[i]);
    }

    // Projection persistence, also when the cache was reused: the history
    // keeps one entry per saved minute.
    const Json projections = bundle["projections"];
    // Only a real projection object is persisted. Saving the cache and appending to the history
    // share one best-effort step, so a failure in either is only logged.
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
    // Comparison is optional in the sources. Only a result with status ok reaches the bundle, so
    // no_projections and error records are dropped.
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
    // With no market price, 0 skips the position signals below. A missing volume_relatif counts as
    // 1.0.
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

    // Scoring runs only when the built inputs carry a positive price; otherwise the bundle gets an
    // error record from price_of_inputs_error.
    const Json inputs = build_scoring_inputs(market, advanced, bundle["sentiment"],
                                             bundle["analysis"], bundle["intel"]);
    if (num_or(inputs, {"price"}, 0.0) > 0) {
        auto scoring = guarded_step(
            "scoring", [inputs] { return analysis::scoring_engine::compute_score(inputs); },
            opt.step_timeout, clk);
        bundle["scoring"] = co_await std::move(scoring);
    } else {
        // A cycle without a price is not a score.
        bundle["scoring"] = price_of_inputs_error("scoring");
    }
    const Json scoring = bundle["scoring"];

    // The score event is sent only by non-standalone cycles and only for a real scoring object.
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
    // Alert state changes are kept aside and saved together with the decision context at the end.
    // An alerts error is only logged and saves nothing.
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
        // A failed inbox read is an error record, not an array, and is left out of the bundle.
        if (inbox.is_array()) bundle["inbox"] = std::move(inbox);
    }
    bundle["time_context"] = time_context_of(bundle["multi_pair"]);
    {
        auto dash = guarded_step(
            "dashboard", [s = src] { return dashboard_or_absent(s); }, opt.step_timeout, clk);
        bundle["dashboard"] = co_await std::move(dash);
    }
    // Missing fields fall back to the defaults below: action HOLD, score 0, rsi_1h 50, pnl 0 and
    // confidence 5.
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

    // The decision context and the alert changes go out in one save. A failure is logged as a
    // warning and the bundle is still returned.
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
    // An empty pair list returns before counting, so no cycle number is used.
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
    // Exchanges are deduplicated in first-seen order, so the worker's results line up with this
    // vector index for index.
    for (const auto& p : pairs)
        if (std::find(exchanges.begin(), exchanges.end(), p.exchange) == exchanges.end())
            exchanges.push_back(p.exchange);
    std::map<std::string, std::shared_ptr<exchanges::MarketAccess>> access;
    std::map<std::string, std::string> access_error;
    {
        // One worker resolves every exchange under a single step_timeout. A failing exchange
        // records its message without stopping the others.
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
            // On an overall time-out every exchange gets the time-out text; otherwise each keeps
            // its own outcome.
            if (found && (*found)[i].first)
                access[exchanges[i]] = (*found)[i].first;
            else
                access_error[exchanges[i]] =
                    found ? (*found)[i].second : timeout_text(opt.step_timeout);
        }
    }

    // Every pair's reads and the global blocks side by side.
    struct Slot {
        // Index into pairs and records; unused for a global block.
        std::size_t pair;
        std::string key;  // block key in the per-pair record; "" for a global block
        // Key in the globals object; empty for a per-pair block.
        std::string global;
    };
    std::vector<Slot> slots;
    std::vector<Block> blocks;
    const Duration each = opt.blocks_deadline;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto& pair = pairs[i];
        const auto it = access.find(pair.exchange);
        // A pair whose exchange has no access gets no blocks; its record carries the adapter error
        // instead.
        if (it == access.end()) continue;
        const auto a = it->second;
        const std::string key = pair.key();
        const std::string sym = pair.symbol;
        // Labels are prefixed with the pair key, so the one-call-per-label rule applies to each
        // pair separately.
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
        // Only Binance pairs get a full_analysis block; other pairs keep the note set in their
        // record below.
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
    // Unlike the standalone mono cycle, the multi cycle gives the projection block no live price.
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
        // Records of resolved pairs are filled with nulls first, so every key exists even before
        // results are placed.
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
    // slots is index-aligned with blocks and so with results.
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (!slots[i].global.empty())
            globals[slots[i].global] = std::move(results[i]);
        else
            records[slots[i].pair][slots[i].key] = std::move(results[i]);
    }
    // The same normalisation as the mono cycle: momentum_analysis is always a string.
    if (!globals["momentum_analysis"].is_string()) globals["momentum_analysis"] = "";

    // Signals of the legacy position record's market, then every pair's score.
    const auto pair_price = [](const Json& r) {
        // The market price comes first; the advanced data's price is the fallback, and 0 means no
        // signals.
        if (auto m = nonzero(r["market"], {"prix"})) return *m;
        if (auto a = nonzero(r["advanced"], {"prix"})) return *a;
        return 0.0;
    };
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        Json& r = records[i];
        const std::string key = pairs[i].key();
        // check_signals takes no pair, so it runs only for the legacy pair key's record and only
        // when that pair resolved.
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
        // A pair without a positive input price gets an error record and no scoring block.
        if (num_or(inputs, {"price"}, 0.0) <= 0) {
            r["scoring"] = price_of_inputs_error(label);
            continue;
        }
        // scored maps each scoring result back to its record; scorings run side by side like the
        // reads.
        scored.push_back(i);
        scorings.push_back(
            Block{label, [inputs] { return analysis::scoring_engine::compute_score(inputs); },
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
    // The first pair is the primary one. pairs is non-empty here, and its blocks are copied to the
    // top level under the mono cycle's keys, with position becoming current_position.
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
    // Projections served from the cache are not saved again. Unlike the mono cycle, no history
    // entry is written here.
    if (projections.is_object() && !is_error(projections) && !is_true(projections, "_from_cache")) {
        auto persist = best_effort(
            "Persistance projections",
            [p = without_cache_marks(projections)] { store::db::save_projections_cache(p); },
            opt.step_timeout, clk);
        co_await std::move(persist);
    }

    Json changes = Json::object();
    // The multi cycle saves only its time stamp, tolerating failure.
    changes["last_cycle_timestamp"] = ts;
    auto save = save_state_keys(std::move(changes), true);
    co_await std::move(save);
    co_return result;
}

// ------------------------------------------------------------ post-trade helpers

constexpr std::string_view kLedgerKey = "applied_orders";
// Only the newest 200 entries are kept; a push that makes 201 erases the oldest one.
constexpr std::size_t kLedgerKept = 200;

// Linear search; the first entry with this order_id wins.
Json* ledger_entry(Json& ledger, const std::string& order_id) {
    if (!ledger.is_array()) return nullptr;
    for (Json& e : ledger)
        if (text_or(e, {"order_id"}, "") == order_id) return &e;
    return nullptr;
}

// Counted like a full cycle but saves no state: four primary reads side by side, results taken by
// index in the order pushed.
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
        // Every step is awaited right after it is created, so the references captured by this
        // lambda outlive each step, and the steps run one after another.
        auto t = guarded_step(label, std::move(fn), limit, clk);
        Json r = co_await std::move(t);
        // The time stamp is read after the step ends, not when it began.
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
    // session_cycles is reset to 0 here; the next counted cycle makes it 1.
    changes["session_start"] = core::iso_local_py(clk->now());
    changes["session_cycles"] = 0;
    // Not tolerant: a failure to save the startup state reaches the caller.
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
    // A missing or non-numeric price or amount becomes 0, which disqualifies the report as a trade
    // below.
    const double price = number_or_zero(t.price);
    const double amount = number_or_zero(t.amount_eur);
    Json result = Json::object();
    result["type"] = "POST_TRADE";
    result["timestamp"] = core::iso_local_py(clk->now());

    const std::string pair_key = trade_market_key(t.symbol, t.exchange);
    std::string order_id = t.order_id.value_or("");
    OrderClaim claim;
    // Only a BUY or SELL with a positive price and amount goes through claim_trade, which can pair
    // reports that carry no id.
    const bool trade = (action == "BUY" || action == "SELL") && price > 0 && amount > 0;
    if (trade) {
        // With or without an id, a trade update_position already applied is
        // not applied again.
        auto claiming = core::run_sync([order_id, action, price, amount, pair_key] {
            // Runs on a worker since it is a store transaction.
            return claim_trade(order_id, "post_trade", action, price, amount, pair_key);
        });
        const TradeClaim tc = co_await std::move(claiming);
        claim.first = tc.first;
        claim.post_trade_before = tc.post_trade_before;
        claim.entry = tc.entry;
        // The result shows the caller's id, while order_id becomes the ledger's: the paired
        // entry's id or a generated sans-id one.
        if (!order_id.empty()) result["order_id"] = order_id;
        order_id = tc.order_id;
        // A second post_trade for the same trade returns at once without touching the position,
        // the post-mortem or the summary.
        if (!claim.first && claim.post_trade_before) {
            result["duplicate"] = true;
            result["message"] = "post_trade deja traite pour l'ordre " + order_id +
                                ": position, post-mortem et resume non refaits";
            co_return result;
        }
    } else if (!order_id.empty()) {
        // A report that is not a trade but carries an id is deduplicated by id alone.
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
    // The legacy market is read and updated through the unscoped position sources; every other
    // market through its pair key.
    const bool primary = pair_key == "binance:XLMEUR";
    // The traded market's record (the primary one through get_position).
    auto read_position = [src, primary, pair_key] {
        return primary ? need(src.get_position)() : need(src.get_pair_position)(pair_key);
    };

    Json before, after;
    // claim.first means this call applies the trade; otherwise it was already applied and is only
    // read back.
    if (claim.first) {
        auto b = guarded_step("get_position_before", read_position, limit, clk);
        before = co_await std::move(b);
        // The order's claim is settled by the work itself, whenever it ends:
        // a step abandoned at its time limit still applies the trade, so its
        // claim must stay (a later update_position would apply it twice);
        // only a real failure releases it.
        auto apply = core::run_sync([s = src, action, price, amount, order_id, before, primary,
                                     pair_key] {
            // An empty pair key asks update_position for the primary record.
            Json update = guard("position_update", [&] {
                return need(s.update_position)(action, price, amount,
                                               primary ? std::string() : pair_key);
            });
            // The ledger is settled on the worker, so it happens even after the wait below times
            // out. An error releases the claim, and success stores the before and after positions.
            if (!order_id.empty()) {
                try {
                    if (is_error(update))
                        release_order(order_id);  // a later update_position may apply it
                    else
                        record_order_positions(order_id, before, update);
                } catch (const std::exception& e) {
                    log()->debug("Registre des ordres: {}", e.what());
                }
            }
            return update;
        });
        auto bounded = core::with_timeout(std::move(apply), limit, *clk);
        auto applied = co_await std::move(bounded);
        // On time-out the update may still finish; mark_order_pending flags the entry unless the
        // worker has already recorded its after.
        if (applied) {
            result["position_update"] = std::move(*applied);
        } else {
            result["position_update"] = error_record(
                "position_update: " + timeout_text(limit) +
                (order_id.empty() ? std::string()
                                  : " (mise a jour en cours, l'ordre " + order_id +
                                        " reste reserve: elle ne sera pas refaite)"));
            if (!order_id.empty()) {
                auto mark = best_effort(
                    "Registre des ordres", [order_id] { mark_order_pending(order_id); }, limit,
                    clk);
                co_await std::move(mark);
            }
        }
    } else {
        // update_position already applied this order: the record is not
        // touched again; the post-mortem decision uses what it recorded.
        before = claim.entry.contains("before") ? claim.entry["before"] : Json();
        // The after recorded by whoever applied the order spares the post-mortem a second read
        // below.
        if (claim.entry.contains("after")) after = claim.entry["after"];
        auto cur = guarded_step("position_update", read_position, limit, clk);
        result["position_update"] = co_await std::move(cur);
        result["already_applied"] = true;
    }

    // The post-mortem needs a SELL on the primary market whose position was active before the
    // trade.
    const bool was_active = is_true(before, "active");
    // The post-mortem describes the primary market's record.
    if (action == "SELL" && was_active && primary) {
        // An after that is missing, not an object or an error record is read again.
        if (!after.is_object() || is_error(after)) {
            auto a = guarded_step("get_position_after", read_position, limit, clk);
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
                // Share of units sold: 1000 before and 150 after give 85 %, which together with a
                // take-profit level of at least 3 writes a partial-sells post-mortem.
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
                // With an id, claim_post_mortem lets only the first flow for that order write it;
                // without an id it is always written.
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
    // Runs outside guarded_step: any exception from these store writes ends the flow and reaches
    // the caller.
    auto finish = core::run_sync([action, t, price, now_text] {
        const std::string what =
            action + " " + core::py_str(t.amount_eur) + " EUR @ " + core::py_str(t.price);
        if (action == "BUY" || action == "SELL") {
            const Json state = store::db::load_state();
            Json summary = Json::object();
            // The reason is cut to 100 characters here and to 200 for the thesis.
            summary["summary"] = what + ". Raison: " + core::utf8_prefix(t.reason, 100);
            summary["key_decisions"] = Json::array({what + " conf " + core::py_str(t.confidence)});
            summary["current_thesis"] = core::utf8_prefix(t.reason, 200);
            const Json* regime = field(state, "regime");
            // A missing or null regime is stored as "?".
            summary["regime"] = regime && !regime->is_null() ? *regime : Json("?");
            store::db::save_session_summary(summary, state);
        }
        Json changes = Json::object();
        changes["last_action"] = action;
        changes["last_price"] = price;
        changes["last_dashboard_update"] = now_text;
        // HOLD increments the counter in the store, while any other action resets it to 0 in the
        // same save as the other keys.
        if (action == "HOLD")
            store::db::increment_state("consecutive_holds");
        else
            changes["consecutive_holds"] = 0;
        store::db::save_state(changes);
    });
    co_await std::move(finish);
    co_return result;
}

}  // namespace

namespace detail {

// ------------------------------------------------------------ shared state

core::Clock& clock_of(const CycleOptions& o) {
    return o.clock ? *o.clock : core::real_clock();
}

// ------------------------------------------------------------ guarded calls

Json guard(const std::string& label, const std::function<Json()>& fn) {
    // Every exception, including non-standard ones, becomes an error record prefixed with the
    // label, so no block can end the cycle.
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

// ------------------------------------------------------------ post-trade helpers

double number_or_zero(const Json& v) {
    return number_of(&v).value_or(0.0);
}

std::string upper(std::string s) {
    // Byte-wise through unsigned char, so bytes outside ASCII never reach toupper as negative
    // values.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

}  // namespace detail

// ================================================================= public

bool TelegramSink::configured() const {
    // No callback, or a callback that throws, counts as not configured, so Telegram steps are
    // skipped.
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
    // The edit runs on a copy while g_mutex is held, so concurrent edits are serialised. The
    // callback must not call current_sources or another setter, since std::mutex is not recursive.
    CycleSources next = g_sources ? *g_sources : CycleSources{};
    edit(next);
    g_sources = std::make_shared<const CycleSources>(std::move(next));
}

CycleSources current_sources() {
    std::lock_guard lock(g_mutex);
    // Before any install, cycles get a default-constructed set of sources.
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
    // More than one active pair uses the multi cycle; otherwise a non-standalone mono cycle.
    if (universe::strategy::ACTIVE_PAIRS().size() > 1)
        return full_cycle_multi(universe::strategy::ACTIVE_PAIRS());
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

// ------------------------------------------------------------ order ledger

OrderClaim claim_order(const std::string& order_id, std::string_view by) {
    OrderClaim claim;
    const std::string now = core::iso_local_py(clock_of(current_options()).now());
    // Looking up and appending happen in one store update, so two reports of the same id cannot
    // both create an entry.
    store::db::update_state(kLedgerKey, [&](Json& ledger) {
        if (!ledger.is_array()) ledger = Json::array();
        if (Json* e = ledger_entry(ledger, order_id)) {
            claim.first = false;
            claim.entry = *e;
            claim.post_trade_before = is_true(*e, "post_trade");
            // The post_trade mark is set only after post_trade_before has been read, so a first
            // post_trade on an entry made by update_position is not treated as a duplicate.
            if (by == "post_trade") (*e)["post_trade"] = true;
            return;
        }
        Json e = Json::object();
        e["order_id"] = order_id;
        e["applied_by"] = std::string(by);
        e["applied_at"] = now;
        e["post_trade"] = by == "post_trade";
        ledger.push_back(std::move(e));
        // The entry just pushed is the newest, so trimming removes only older ones.
        if (ledger.size() > kLedgerKept)
            ledger.erase(ledger.begin(),
                         ledger.begin() + static_cast<long>(ledger.size() - kLedgerKept));
    });
    return claim;
}

std::string trade_market_key(const std::optional<std::string>& symbol,
                             const std::optional<std::string>& exchange) {
    // No symbol means the legacy market. A symbol that already contains a colon is used as given,
    // without changing its case.
    if (!symbol || symbol->empty()) return "binance:XLMEUR";
    if (symbol->find(':') != std::string::npos) return *symbol;
    std::string ex = exchange && !exchange->empty() ? *exchange : std::string("binance");
    std::transform(ex.begin(), ex.end(), ex.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The exchange is lower-cased (default binance) and the symbol upper-cased: symbol xlmeur with
    // no exchange gives binance:XLMEUR.
    return ex + ":" + upper(*symbol);
}

namespace {

bool same_amount(const Json& e, const char* key, double v) {
    const double x = num_or(e, {key}, std::nan(""));
    // A relative tolerance of 1e-9, scaled by the value once it exceeds 1. A missing field reads
    // as NaN and never matches.
    return std::isfinite(x) && std::fabs(x - v) <= 1e-9 * std::max(1.0, std::fabs(v));
}

// The latest report of the other tool, unpaired, of the same trade, inside
// the window; an id-less report only pairs with the other tool's, and a
// report with an id only with an id-less one (two different ids are two
// orders).
Json* pairable(Json& ledger, std::string_view by, bool with_id, const std::string& action,
               double price, double amount, const std::string& pair_key, double now_s) {
    if (!ledger.is_array()) return nullptr;
    for (auto it = ledger.rbegin(); it != ledger.rend(); ++it) {
        Json& e = *it;
        // Newest first. Entries logged by the same tool and entries already paired are never
        // candidates.
        if (text_or(e, {"applied_by"}, "") == by || is_true(e, "paired")) continue;
        if (with_id && !is_true(e, "anonymous")) continue;
        if (text_or(e, {"action"}, "") != action || text_or(e, {"pair_key"}, "") != pair_key)
            continue;
        if (!same_amount(e, "price", price) || !same_amount(e, "amount", amount)) continue;
        const double at = num_or(e, {"at_s"}, 0.0);
        // Entries older than kPairingWindow, or stamped after now, do not pair.
        if (now_s - at > std::chrono::duration<double>(kPairingWindow).count() || now_s < at)
            continue;
        return &e;
    }
    return nullptr;
}

}  // namespace

TradeClaim claim_trade(const std::string& order_id, std::string_view by, const std::string& action,
                       double price, double amount, const std::string& pair_key) {
    TradeClaim claim;
    // One instant gives both the stored text and the seconds used for the pairing window.
    const auto now_tp = clock_of(current_options()).now();
    const std::string now = core::iso_local_py(now_tp);
    const double now_s = core::epoch_seconds(now_tp);
    // Distinguishes generated ids created within the same millisecond.
    static std::atomic<unsigned> counter{0};
    store::db::update_state(kLedgerKey, [&](Json& ledger) {
        // The claim is reset at the start so it reflects only this run of the callback over the
        // ledger.
        claim = TradeClaim{};
        if (!ledger.is_array()) ledger = Json::array();
        Json* found = nullptr;
        if (!order_id.empty()) {
            // An id already in the ledger is a repeat report of that order, by either tool.
            if ((found = ledger_entry(ledger, order_id))) {
                claim.how = "ordre " + order_id + " deja vu (" +
                            text_or(*found, {"applied_by"}, "?") + ")";
            } else if ((found = pairable(ledger, by, true, action, price, amount, pair_key,
                                         now_s))) {
                claim.how = "appaire avec " + text_or(*found, {"applied_by"}, "?") +
                            " sans order_id du meme trade";
                (*found)["order_id"] = order_id;  // later reports by id find it
                (*found)["anonymous"] = false;
            }
        } else if ((found = pairable(ledger, by, false, action, price, amount, pair_key, now_s))) {
            claim.how = "appaire avec " + text_or(*found, {"applied_by"}, "?") + " (ordre " +
                        text_or(*found, {"order_id"}, "?") + ") du meme trade";
        }
        // A match is marked paired so a third report cannot pair with it. The caller takes over
        // the entry's id, and its recorded before and after.
        if (found) {
            claim.first = false;
            claim.entry = *found;
            claim.order_id = text_or(*found, {"order_id"}, order_id);
            claim.post_trade_before = is_true(*found, "post_trade");
            (*found)["paired"] = true;
            // As in claim_order, the post_trade mark is set after post_trade_before has been read.
            if (by == "post_trade") (*found)["post_trade"] = true;
            return;
        }
        Json e = Json::object();
        // An id-less report gets a generated id built from the epoch milliseconds and the counter,
        // so later steps and the ledger can still refer to it.
        claim.order_id = !order_id.empty()
                             ? order_id
                             : "sans-id-" + std::to_string(core::epoch_ms(now_tp)) + "-" +
                                   std::to_string(counter.fetch_add(1));
        e["order_id"] = claim.order_id;
        e["applied_by"] = std::string(by);
        e["applied_at"] = now;
        e["post_trade"] = by == "post_trade";
        e["anonymous"] = order_id.empty();
        e["action"] = action;
        e["price"] = price;
        e["amount"] = amount;
        e["pair_key"] = pair_key;
        e["at_s"] = now_s;
        ledger.push_back(std::move(e));
        if (ledger.size() > kLedgerKept)
            ledger.erase(ledger.begin(),
                         ledger.begin() + static_cast<long>(ledger.size() - kLedgerKept));
    });
    // Logged only when the trade was found already applied.
    if (!claim.first) log()->info("Trade deja applique a la position: {}", claim.how);
    return claim;
}

void record_order_positions(const std::string& order_id, const Json& before, const Json& after) {
    store::db::update_state(kLedgerKey, [&](Json& ledger) {
        // A no-op when the entry is no longer in the ledger. Clearing pending marks the update as
        // settled.
        if (Json* e = ledger_entry(ledger, order_id)) {
            (*e)["before"] = before;
            (*e)["after"] = after;
            e->erase("pending");
        }
    });
}

void mark_order_pending(const std::string& order_id) {
    // The check and the mark happen in one update, so a worker that settled first is never marked
    // pending afterwards.
    store::db::update_state(kLedgerKey, [&](Json& ledger) {
        // Already settled by the work itself: nothing is pending any more.
        if (Json* e = ledger_entry(ledger, order_id); e && !e->contains("after"))
            (*e)["pending"] = true;
    });
}

void release_order(const std::string& order_id) {
    store::db::update_state(kLedgerKey, [&](Json& ledger) {
        if (!ledger.is_array()) return;
        // Erases only the first entry with this id, so a later claim for the order starts as a
        // first application.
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
            // true only the first time; an order that is no longer in the ledger also yields true.
            first = !is_true(*e, "post_mortem");
            (*e)["post_mortem"] = true;
        }
    });
    return first;
}

}  // namespace orvane::analysis::run_cycle
