/*
 * Runs the edge pipeline as a coroutine in three steps. First, a blocking extract stage on a
 * worker builds the journal, hints and clusters. Second, the coroutine itself awaits one naming
 * request per cluster. Third, a blocking design stage on a worker builds concepts and strategies,
 * runs the optional walk-forward reviews and post-mortem attributions, and merges the results into
 * memory. A shared RunState carries data between the steps, and namings are read by index against
 * clusters. It also builds the run_edge_pipeline tool, which checks its arguments, optionally
 * loads candles for the review and returns a summary or error record.
 */
#include "learning/edge/pipeline.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/numbers.hpp"
#include "core/progress.hpp"
#include "learning/edge/memory_core.hpp"
#include "learning/edge/postmortem.hpp"
#include "learning/ml/dataset.hpp"
#include "store/db.hpp"

namespace orvane::learning::edge {
namespace {

auto log() { return core::get_logger("xlm.edge"); }

// Only the most recent closed trades, in journal order, get post-mortem attributions.
constexpr std::size_t kAttributedTrades = 50;
// This is the number of 1h candles fetched for the review when no loader is given.
constexpr int kReviewCandles = 2000;

// What the stages hand each other. Shared with the worker calls, so that a
// cancelled run never leaves a worker writing into a gone frame.
struct RunState {
    EdgePipelineOptions options;
    // Not owned. When set, the caller's document is read and edited in place and must outlive the
    // run; when null, the stored document is used.
    Json* mem = nullptr;
    Json trades = Json::array();
    std::vector<std::vector<Hint>> clusters;
    // Holds one entry per cluster, in cluster order; design_stage reads namings[i] for
    // clusters[i].
    std::vector<ConceptNaming> namings;
    EdgePipelineResult result;
    // Created by extract_stage, which every run goes through first; the later steps dereference
    // it.
    std::unique_ptr<core::Progress> progress;
};

// Accepts finite numbers, and strings that core::parse_number reads.
std::optional<double> number_of(const Json& v) {
    if (v.is_number()) {
        const double d = v.get<double>();
        return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
    }
    if (v.is_string()) return core::parse_number(v.get<std::string>());
    return std::nullopt;
}

// Stage 1: the journal, the hints and their clusters.
void extract_stage(RunState& s) {
    // This is a copy, so the stage never edits the caller's document.
    const Json doc = s.mem ? *s.mem : store::db::load_memory();
    if (doc.is_object() && doc.contains("trades") && doc["trades"].is_array())
        s.trades = doc["trades"];
    s.progress = std::make_unique<core::Progress>("xlm.edge", "Edge pipeline",
                                                  fmt::format("{} trades", s.trades.size()));
    if (s.trades.empty()) return;
    const auto results = trade_results(s.trades);
    double known = 0, won = 0;
    for (const auto& r : results) {
        if (!r) continue;
        ++known;
        if (*r > 0) ++won;
    }
    // This is the share of trades with a known result that won: 6 known with 3 above zero gives
    // 0.5. tool_record divides concept win rates by it to get lift.
    s.result.base_win_rate = known > 0 ? won / known : 0.0;
    // The extractor keeps its default minimum confidence of 0.5.
    s.result.hints = HintExtractor(s.options.min_sample).extract(s.trades);
    s.progress->step("etape", 1, 5, fmt::format("hints: {}", s.result.hints.size()));
    // Early returns leave clusters empty, which the coroutine reads as nothing to distil.
    if (s.result.hints.empty()) return;
    s.clusters = ConceptSynthesizer(s.options.jaccard_threshold).cluster(s.result.hints);
}

// Candidates are SELLs with a readable pnl_pct. Only the last kAttributedTrades of them are
// attributed, and a trade that no concept is attributed to is left out.
Json attributions_of(const Json& trades, const std::vector<Concept>& concepts) {
    std::vector<const Json*> closed;
    for (const auto& t : trades)
        if (t.is_object() && trade_direction(t) == "SELL" && t.contains("pnl_pct") &&
            number_of(t["pnl_pct"]))
            closed.push_back(&t);
    // Example: 120 closed trades gives from = 70, so indices 70 to 119 are used.
    const std::size_t from = closed.size() > kAttributedTrades ? closed.size() - kAttributedTrades : 0;
    Json out = Json::array();
    for (std::size_t i = from; i < closed.size(); ++i) {
        const Json& t = *closed[i];
        Json entries = Postmortem::attribute(t, concepts);
        if (entries.empty()) continue;
        const Json stamp = t.contains("timestamp") ? t["timestamp"] : Json("");
        Json a = Json::object();
        // The id falls back from trade_id to id to the timestamp, and finally to empty text.
        a["trade_id"] = t.contains("trade_id") ? t["trade_id"] : t.contains("id") ? t["id"] : stamp;
        a["executed_at"] = stamp;
        // The dereference holds because only trades with a readable pnl_pct were kept.
        a["pnl_pct"] = *number_of(t["pnl_pct"]);
        a["attributions"] = std::move(entries);
        out.push_back(std::move(a));
    }
    return out;
}

// Stage 3: concepts, strategies, reviews, attributions and the save.
void design_stage(RunState& s) {
    auto& r = s.result;
    // Concepts are built in cluster order and then sorted. Strategies follow the sorted order, one
    // per concept, so strategies[i] belongs to concepts[i], which the review progress line relies
    // on.
    for (std::size_t i = 0; i < s.clusters.size(); ++i)
        r.concepts.push_back(build_concept(s.clusters[i], s.namings[i]));
    order_concepts(r.concepts);
    s.progress->step("etape", 2, 5, fmt::format("concepts: {}", r.concepts.size()));

    const StrategyDesigner designer;
    for (const auto& c : r.concepts) r.strategies.push_back(designer.design(c));
    s.progress->step("etape", 3, 5, fmt::format("strategies: {}", r.strategies.size()));

    // Without candles there is no review and the verdict list stays empty.
    if (s.options.candles) {
        const StrategyReviewer reviewer(designer);
        const std::size_t n = r.strategies.size();
        for (std::size_t i = 0; i < n; ++i) {
            const auto& strategy = r.strategies[i];
            Verdict v;
            try {
                v = reviewer.review(strategy, *s.options.candles, s.options.n_splits);
            } catch (const std::exception& e) {
                // One unreviewable strategy (a rule naming something the bar
                // context lacks) must not end every run for good.
                log()->warn("Review {} echec: {}", strategy.strategy_id, e.what());
                v.strategy_id = strategy.strategy_id;
                v.decision = "abandon";
                v.recommendation = e.what();
            }
            s.progress->step("revue", i + 1, n,
                             fmt::format("{} ({}) -> {}", strategy.strategy_id,
                                         core::utf8_prefix(r.concepts[i].name, 40), v.decision));
            r.verdicts.push_back(std::move(v));
        }
    }

    try {
        r.postmortem_attributions = attributions_of(s.trades, r.concepts);
    } catch (const std::exception& e) {
        // A failed attribution leaves the list empty without stopping the save.
        log()->debug("Postmortem hydration skipped: {}", e.what());
    }
    s.progress->step("etape", 4, 5,
                     fmt::format("attributions: {}", r.postmortem_attributions.size()));

    std::vector<Json> concepts, strategies;
    for (const auto& c : r.concepts) concepts.push_back(c.to_dict());
    for (const auto& st : r.strategies) strategies.push_back(st.to_dict());
    // Fresh entries replace stored ones with the same id and the rest are appended, so entries
    // from earlier runs survive. A stored value that is not a list is treated as empty by
    // merge_by_id.
    auto merge = [&](Json& doc) {
        if (!doc.is_object()) doc = Json::object();
        const Json stored_c = doc.contains(kConceptsKey) ? doc[kConceptsKey] : Json::array();
        const Json stored_s = doc.contains(kStrategiesKey) ? doc[kStrategiesKey] : Json::array();
        doc[kConceptsKey] = merge_by_id(stored_c, concepts, "concept_id");
        doc[kStrategiesKey] = merge_by_id(stored_s, strategies, "strategy_id");
    };
    if (s.mem) {
        merge(*s.mem);
    } else {
        store::db::update_memory({kConceptsKey, kStrategiesKey}, merge);
    }
    s.progress->step("etape", 5, 5,
                     fmt::format("sauvegarde: {} concepts, {} strategies", concepts.size(),
                                 strategies.size()));
}

}  // namespace

// The router is looked up when each request is made, not when the call is built.
AsyncNameCall router_async_name_call() {
    return [](llm::RouteRequest request) -> core::Task<std::string> {
        auto router = llm::get_router();
        auto call = router->route_async(std::move(request));
        const auto response = co_await std::move(call);
        co_return response.text;
    };
}

core::Task<EdgePipelineResult> run_edge_pipeline(EdgePipelineOptions options, Json* mem) {
    auto state = std::make_shared<RunState>();
    state->options = std::move(options);
    state->mem = mem;
    auto extract = core::run_sync([state] { extract_stage(*state); });
    co_await std::move(extract);
    // With nothing to name, both the naming calls and the design stage are skipped, so nothing is
    // saved.
    if (state->clusters.empty()) {
        state->progress->finish("rien a distiller");
        co_return std::move(state->result);
    }

    const AsyncNameCall call =
        state->options.name_call ? state->options.name_call : router_async_name_call();
    // Requests go one at a time, each awaited before the next, so namings line up with clusters.
    for (const auto& members : state->clusters) {
        std::optional<std::string> answer;
        std::string failure;
        try {
            auto ask = call(naming_request(members));
            answer = co_await std::move(ask);
        } catch (const core::OperationCancelled&) {
            throw;
        } catch (const std::exception& e) {
            // Any other failure leaves answer empty; resolve_naming then uses the keyword fallback
            // and logs this text.
            failure = e.what();
        }
        state->namings.push_back(resolve_naming(members, answer, failure));
    }

    auto design = core::run_sync([state] { design_stage(*state); });
    co_await std::move(design);
    state->progress->finish(fmt::format("{} hints, {} concepts, {} strategies",
                                        state->result.hints.size(), state->result.concepts.size(),
                                        state->result.strategies.size()));
    co_return std::move(state->result);
}

// ------------------------------------------------------------------ tool
namespace {

struct ToolParams {
    long long min_sample = 3;
    double jaccard_threshold = 0.35;
    long long n_splits = 10;
    bool with_review = true;
    std::string symbol = "XLMEUR";
};

// Missing or null gives the fallback. An integer is accepted, and so is a finite float with no
// fractional part (5.0 reads as 5, while 5.5 is refused). Values under min are refused.
long long integer_param(const Json& args, const char* key, long long fallback, long long min) {
    const auto it = args.find(key);
    if (it == args.end() || it->is_null()) return fallback;
    if (!it->is_number_integer() && !(it->is_number_float() && std::isfinite(it->get<double>()) &&
                                      std::floor(it->get<double>()) == it->get<double>()))
        throw std::invalid_argument(fmt::format("{} doit etre un entier", key));
    const long long v = it->is_number_integer() ? it->get<long long>()
                                                : static_cast<long long>(it->get<double>());
    if (v < min) throw std::invalid_argument(fmt::format("{} doit etre >= {}", key, min));
    return v;
}

ToolParams tool_params(const Json& raw) {
    // Arguments that are not a map are treated as empty, so every parameter takes its default.
    const Json args = raw.is_object() ? raw : Json::object();
    ToolParams p;
    p.min_sample = integer_param(args, "min_sample", 3, 1);
    // The walk-forward refuses fewer than one split: refused before any
    // naming call is paid for.
    p.n_splits = integer_param(args, "n_splits", 10, 1);
    if (auto it = args.find("jaccard_threshold"); it != args.end() && !it->is_null()) {
        if (!it->is_number() || !std::isfinite(it->get<double>()) || it->get<double>() < 0 ||
            it->get<double>() > 1)
            throw std::invalid_argument("jaccard_threshold doit etre un nombre entre 0 et 1");
        p.jaccard_threshold = it->get<double>();
    }
    if (auto it = args.find("with_review"); it != args.end() && !it->is_null()) {
        if (!it->is_boolean()) throw std::invalid_argument("with_review doit etre un booleen");
        p.with_review = it->get<bool>();
    }
    if (auto it = args.find("symbol"); it != args.end() && !it->is_null()) {
        if (!it->is_string()) throw std::invalid_argument("symbol doit etre un texte");
        std::string s = it->get<std::string>();
        // Example: xlmeur becomes XLMEUR, while xlm-eur is refused for the dash, as is an empty
        // symbol or one over 20 characters.
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // It goes into the exchange request and the cache file name.
        const bool plain = !s.empty() && s.size() <= 20 &&
                           std::all_of(s.begin(), s.end(), [](char c) {
                               return std::isalnum(static_cast<unsigned char>(c)) != 0;
                           });
        if (!plain) throw std::invalid_argument("symbol invalide (lettres et chiffres)");
        p.symbol = s;
    }
    return p;
}

// concepts_top5 takes the first five concepts, which are already ordered by avg_confidence. Lift
// is the concept's mean member win rate over the journal's base rate, so 0.75 over 0.5 gives 1.5;
// it is 0 when the base rate is 0.
Json tool_record(const EdgePipelineResult& r) {
    Json out = Json::object();
    out["hints"] = r.hints.size();
    out["concepts"] = r.concepts.size();
    out["strategies"] = r.strategies.size();
    Json verdicts = Json::array();
    for (const auto& v : r.verdicts)
        verdicts.push_back(Json{{"strategy_id", v.strategy_id},
                                {"verdict", v.decision},
                                {"red_flags", v.red_flags},
                                {"metrics", v.scores_dict()}});
    out["verdicts"] = std::move(verdicts);
    Json top = Json::array();
    for (std::size_t i = 0; i < r.concepts.size() && i < 5; ++i) {
        const auto& c = r.concepts[i];
        const double lift = r.base_win_rate > 0 ? c.mean_win_rate / r.base_win_rate : 0.0;
        top.push_back(Json{{"label", c.name},
                           {"support", c.total_sample_size},
                           {"lift", core::py_round(lift, 4)}});
    }
    out["concepts_top5"] = std::move(top);
    return out;
}

// Every failure except cancellation, including an argument refused by tool_params, ends in an
// error record rather than an exception.
core::Task<Json> run_tool(EdgeToolOptions options, Json args) {
    std::string failure;
    Json record;
    try {
        const ToolParams p = tool_params(args);
        EdgePipelineOptions o;
        o.min_sample = p.min_sample;
        o.jaccard_threshold = p.jaccard_threshold;
        o.n_splits = p.n_splits;
        o.name_call = options.name_call;
        if (p.with_review) {
            std::string load_failure;
            try {
                auto loader = options.load_candles;
                // The loader runs on a worker because it blocks; an injected load_candles takes
                // the place of ml::load_candles.
                auto load = core::run_sync([loader, symbol = p.symbol] {
                    return loader ? loader(symbol)
                                  : ml::load_candles(symbol, "1h", kReviewCandles);
                });
                o.candles = co_await std::move(load);
            } catch (const core::OperationCancelled&) {
                throw;
            } catch (const std::exception& e) {
                load_failure = e.what();
            }
            // A failed load leaves o.candles empty, so design_stage skips the review and the run
            // continues.
            if (!load_failure.empty())
                log()->warn("[Edge pipeline] OHLCV fetch echec: {} \u2014 review sera skipee",
                            load_failure);
        }
        auto run = run_edge_pipeline(std::move(o));
        const EdgePipelineResult result = co_await std::move(run);
        record = tool_record(result);
    } catch (const core::OperationCancelled&) {
        throw;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        log()->warn("edge pipeline failed: {}", failure);
        record = Json{{"error", "edge pipeline failed: " + failure}};
    }
    co_return core::mcp_result(record);
}

}  // namespace

// The schema descriptions state the same defaults as ToolParams, so a change to one must be
// matched in the other.
core::SdkTool edge_pipeline_tool(EdgeToolOptions options) {
    Json props = Json::object();
    props["min_sample"] = core::schema_prop("integer", "Min trades par hint (defaut 3)");
    props["jaccard_threshold"] =
        core::schema_prop("number", "Seuil clustering concepts (defaut 0.35)");
    props["n_splits"] = core::schema_prop("integer", "Folds walk-forward review (defaut 10)");
    props["with_review"] = core::schema_prop(
        "boolean",
        "Si true, fait la review walk-forward (lent, qualite max). Si false, juste "
        "extraction+synthese+design rapide.");
    props["symbol"] = core::schema_prop("string", "Symbole OHLCV pour review (defaut XLMEUR)");
    return core::tool(
        "run_edge_pipeline",
        "Pipeline d'apprentissage M5 (Edge Distiller v2). Chaine: HintExtractor (regles "
        "candidates depuis trades) -> ConceptSynthesizer (clustering Jaccard + V4-Pro "
        "reformulation) -> StrategyDesigner (3-5 drafts) -> StrategyReviewer (walk-forward "
        "backtest + red flags) -> EdgeMemoryCore (persist concepts + strategies). Mensuel "
        "typiquement. NON-idempotent. Cout ~$0.02-0.05 (DeepSeek V4-Pro chained).",
        core::object_schema(std::move(props)),
        // Not a coroutine itself: the run's frame owns its copy of the
        // options, whatever becomes of this handler.
        [options](Json args) { return run_tool(options, std::move(args)); });
}

}  // namespace orvane::learning::edge
