/*
 * Retrains the win-probability classifier and validates it walk-forward. retrain checks its
 * arguments, takes a cross-process lock, loads the agent's trades and candles and builds a
 * training dataset. It then either fits once (quick) or runs run_walk_forward_ml, and saves the
 * model under the model's lock file. run_walk_forward_ml wraps the classifier in a strategy
 * closure handed to backtest::walk_forward; the closure shares the classifier, fold metrics and
 * call counter, trains on even calls and trades every slice through trade_on_probabilities.
 * ml_retrain_tool exposes retrain as an asynchronous tool.
 */
#include "learning/ml/walk_forward_ml.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <memory>

#include "core/file_lock.hpp"
#include "core/logging.hpp"
#include "core/numbers.hpp"
#include "core/progress.hpp"
#include "core/runtime.hpp"
#include "learning/ml/dataset.hpp"
#include "learning/ml/explainer.hpp"
#include "store/db.hpp"

namespace orvane::learning::ml {

namespace {

constexpr const char* kLogger = "xlm.ml.walk_forward";
auto log() { return core::get_logger(kLogger); }

// Slices shorter than kMinSlice are neither trained nor traded. A training slice needs kMinFitRows
// labelled rows before fit is called; otherwise the previous fit stays in use.
constexpr std::size_t kMinSlice = 10;
constexpr std::size_t kMinFitRows = 5;

// Result for a slice too short to use: no trades, and an equity curve holding only the starting
// value 1.0.
backtest::BacktestResult empty_result() {
    backtest::BacktestResult r;
    r.equity_curve = {1.0};
    return r;
}

// Every refusal returned by retrain has this shape, a single error field, which a successful
// record never carries.
Json error(std::string text) {
    Json out = Json::object();
    out["error"] = std::move(text);
    return out;
}

// Prepares metrics and report values for output. Booleans become 1.0 or 0.0, finite numbers are
// rounded to 4 decimals (0.123456 gives 0.1235), and NaN and infinities become null. Objects are
// handled key by key, and anything else, arrays included, passes through unchanged.
Json rounded(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) {
        const double x = v.get<double>();
        return std::isfinite(x) ? Json(core::py_round(x, 4)) : Json();
    }
    if (v.is_object()) {
        Json out = Json::object();
        for (const auto& [k, x] : v.items()) out[k] = rounded(x);
        return out;
    }
    return v;
}

// ---- parameters, checked before any work

[[noreturn]] void bad(const char* name, const std::string& range, const Json& got) {
    // Throws the std::invalid_argument that retrain turns into an error record; the message names
    // the parameter, the expected range and the received value dumped as JSON.
    throw std::invalid_argument(std::string("Parametre ") + name + " invalide: " + range +
                                " attendu, recu " + core::dump_safe(got));
}

// Reads an optional whole-number parameter, where absent or null gives the fallback. Booleans,
// non-numbers, NaN, values below 1 or above INT_MAX and fractions are refused, so 3.0 yields 3
// while 2.5, 0 and true throw.
long long whole(const Json& args, const char* name, long long fallback) {
    if (!args.contains(name) || args[name].is_null()) return fallback;
    const Json& v = args[name];
    const char* range = "entier >= 1";
    if (!v.is_number() || v.is_boolean()) bad(name, range, v);
    const double x = v.get<double>();
    if (!(x >= 1) || x > std::numeric_limits<int>::max() || std::floor(x) != x) bad(name, range, v);
    return static_cast<long long>(x);
}

// Defaults used for any parameter that is left out or null.
struct RetrainParams {
    std::string symbol = "XLMEUR";
    std::string interval = "1h";
    long long limit = 2000;
    long long horizon = 1;
    bool quick = true;
    long long n_splits = 10;
    double train_pct = 0.6;
};

RetrainParams retrain_params(const Json& args) {
    RetrainParams p;
    if (!args.is_object()) return p;
    // symbol and interval share one check: when given, they must be non-empty strings.
    for (auto [key, slot] : {std::pair{"symbol", &p.symbol}, std::pair{"interval", &p.interval}}) {
        if (!args.contains(key) || args[key].is_null()) continue;
        if (!args[key].is_string() || args[key].get<std::string>().empty())
            bad(key, "texte non vide", args[key]);
        *slot = args[key].get<std::string>();
    }
    p.limit = whole(args, "limit", p.limit);
    p.horizon = whole(args, "horizon", p.horizon);
    p.n_splits = whole(args, "n_splits", p.n_splits);
    // quick must be a real boolean; values such as 0 or "false" are refused, not converted.
    if (args.contains("quick") && !args["quick"].is_null()) {
        if (!args["quick"].is_boolean()) bad("quick", "booleen", args["quick"]);
        p.quick = args["quick"].get<bool>();
    }
    if (args.contains("train_pct") && !args["train_pct"].is_null()) {
        const Json& v = args["train_pct"];
        if (!v.is_number() || v.is_boolean()) bad("train_pct", "nombre strictement entre 0 et 1", v);
        const double x = v.get<double>();
        // The negated range test also refuses NaN, and 0 and 1 themselves are excluded.
        if (!(x > 0 && x < 1)) bad("train_pct", "nombre strictement entre 0 et 1", v);
        p.train_pct = x;
    }
    return p;
}

// Saves the pair under the lock ml_score reads it under.
void save_model(const WinProbClassifier& model, const std::filesystem::path& path) {
    // The lock file lives beside the model, so its directory must exist before the lock is taken.
    // The lock is held until save returns, so a reader taking the same lock never sees
    // half-written files.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    core::FileLock lock(model_lock_path(path));
    model.save(path);
}

}  // namespace

backtest::WalkForwardOptions walk_forward_ml_options(long long n_splits, double train_pct) {
    backtest::WalkForwardOptions o;
    o.n_splits = n_splits;
    o.train_pct = train_pct;
    // Per-trade Sharpe ratios are annualised over 252 days.
    o.sharpe_periods_per_year = backtest::kTradingDaysPerYear;
    return o;
}

backtest::BacktestResult trade_on_probabilities(const backtest::PriceHistory& slice,
                                                const std::vector<double>& probs,
                                                double prob_threshold) {
    backtest::BacktestResult r;
    // Only rows that have both a candle and a probability are traded; a shorter probs vector
    // truncates the slice.
    const std::size_t n = std::min(slice.size(), probs.size());
    std::vector<double> pnls;
    Json trades = Json::array();
    // Each trade enters at bar i's close, exits at the next close, and then skips the exit bar so
    // trades never overlap. With probs 0.6, 0.6, 0.4, 0.7 and threshold 0.55, one trade runs from
    // bar 0 to bar 1. Bar 2 is below the threshold, and bar 3 has no next bar, so it is not
    // traded.
    for (std::size_t i = 0; i + 1 < n;) {
        if (probs[i] >= prob_threshold) {
            const double entry = slice.close[i], exit = slice.close[i + 1];
            const double pnl = (exit - entry) / entry;
            pnls.push_back(pnl);
            Json t = Json::object();
            t["entry_bar"] = i;
            t["exit_bar"] = i + 1;
            t["entry_price"] = entry;
            t["exit_price"] = exit;
            t["pnl"] = pnl;
            t["prob"] = probs[i];
            t["side"] = "LONG";
            trades.push_back(std::move(t));
            i += 2;
        } else {
            i += 1;
        }
    }
    // Equity compounds the trade returns in order, starting at 1.0. A return of exactly 0 counts
    // as neither a win nor a loss.
    std::vector<double> equity{1.0};
    double growth = 1.0, wins = 0, losses = 0;
    std::size_t n_wins = 0, n_losses = 0;
    for (double p : pnls) {
        growth *= 1 + p;
        equity.push_back(growth);
        if (p > 0) {
            wins += p;
            ++n_wins;
        } else if (p < 0) {
            losses += p;
            ++n_losses;
        }
    }
    r.n_trades = static_cast<long long>(pnls.size());
    r.total_return_pct = core::py_round((growth - 1) * 100, 4);
    // With fewer than two trades no sample standard deviation exists, so sharpe_ratio keeps the
    // value BacktestResult starts with; zero spread gives 0.
    if (pnls.size() >= 2) {
        double mean = 0;
        for (double p : pnls) mean += p;
        mean /= static_cast<double>(pnls.size());
        double ss = 0;
        for (double p : pnls) ss += (p - mean) * (p - mean);
        // Sample standard deviation (n − 1); the per-trade ratio is scaled by sqrt(252), as
        // walk_forward_ml_options declares.
        const double sd = std::sqrt(ss / static_cast<double>(pnls.size() - 1));
        r.sharpe_ratio = sd > 0 ? mean / sd * std::sqrt(backtest::kTradingDaysPerYear) : 0.0;
    }
    r.max_drawdown_pct = backtest::max_drawdown_pct(equity);
    // Dividing by at least 1 makes zero trades give a win rate of 0 instead of NaN.
    r.win_rate = static_cast<double>(n_wins) / static_cast<double>(std::max<std::size_t>(1, pnls.size()));
    r.avg_win_pct = n_wins ? wins / static_cast<double>(n_wins) * 100 : 0.0;
    r.avg_loss_pct = n_losses ? losses / static_cast<double>(n_losses) * 100 : 0.0;
    // With no losing trade the denominator is 1e-8, so any total gain gives a very large factor
    // and no gain gives 0.
    r.profit_factor = wins / std::max(1e-8, std::fabs(losses));
    // Equity is rounded only after the drawdown has been computed from the exact values.
    for (double& v : equity) v = core::py_round(v, 6);
    r.equity_curve = std::move(equity);
    r.trades = std::move(trades);
    return r;
}

WalkForwardMlResult run_walk_forward_ml(const backtest::PriceHistory& candles,
                                        const std::vector<std::optional<int>>& labels,
                                        WinProbClassifier classifier, long long n_splits,
                                        double train_pct, double prob_threshold,
                                        const std::vector<int>& windows) {
    // The result is built in place, and the strategy closure captures it by reference along with
    // the counters below.
    auto state = std::make_shared<WalkForwardMlResult>();
    state->classifier = std::move(classifier);
    // Label of each open time (time-indexed tables) or position.
    std::map<std::int64_t, std::optional<int>> by_index;
    // Labels beyond the last candle are ignored; when open times repeat, the later row's label
    // overwrites the earlier one.
    for (std::size_t i = 0; i < candles.size() && i < labels.size(); ++i)
        by_index[candles.time_indexed ? candles.index[i] : static_cast<std::int64_t>(i)] = labels[i];

    core::Progress progress(kLogger, "Walk-forward ML",
                            std::to_string(candles.size()) + " bougies, " +
                                std::to_string(n_splits) + " plis");
    long long calls = 0, fold = 0;
    auto strategy = [&](const backtest::PriceHistory& slice) -> backtest::BacktestResult {
        // Parity decides the slice's role: even calls are training slices and odd calls are test
        // slices. The counter advances before the size check, so a short slice still keeps the
        // pairing aligned.
        const bool training = (calls++ % 2) == 0;
        if (slice.size() < kMinSlice) return empty_result();
        std::vector<std::optional<int>> y(slice.size());
        for (std::size_t i = 0; i < slice.size(); ++i) {
            // Rows whose key is absent from the map, or whose label is empty, stay unlabelled;
            // they are left out of training but still traded.
            const auto it = by_index.find(slice.index[i]);
            if (it != by_index.end()) y[i] = it->second;
        }
        // Features come from the slice alone, so rolling windows restart in each slice and early
        // rows hold missing values, which row() reads as 0.
        const FeatureTable table = engineer(slice, windows);
        if (training) {
            // fold counts training slices of at least kMinSlice rows and serves as the progress
            // step number.
            ++fold;
            const auto names = table.feature_names();
            Matrix X;
            std::vector<int> yl;
            for (std::size_t i = 0; i < slice.size(); ++i) {
                if (!y[i]) continue;
                X.push_back(table.row(i, names));
                yl.push_back(*y[i]);
            }
            // fit replaces the shared classifier, and its metrics, roc_auc included when present,
            // are appended for this fold.
            if (yl.size() >= kMinFitRows) {
                Json m = state->classifier.fit(X, yl, 0.2, names);
                state->fold_metrics.push_back(m);
                const Json auc = m.value("roc_auc", Json());
                progress.step("pli", static_cast<std::size_t>(fold), static_cast<std::size_t>(n_splits),
                              "AUC " + (auc.is_number() ? core::fixed(auc.get<double>(), 4)
                                                        : std::string("n/a")) +
                                  " (" + std::to_string(yl.size()) + " lignes)");
            } else {
                // Too few labelled rows: an entry holding the counts keeps one metrics record per
                // training slice, and any classifier from an earlier fold is still used below.
                Json m = Json::object();
                m["train_n"] = yl.size();
                m["val_n"] = 0;
                state->fold_metrics.push_back(m);
                progress.step("pli", static_cast<std::size_t>(fold), static_cast<std::size_t>(n_splits),
                              "trop peu de lignes etiquetees (" + std::to_string(yl.size()) + ")");
            }
        }
        // Probability 0.5 remains when prediction throws or returns the wrong length. This trades
        // nothing while the threshold is above 0.5, as with the 0.55 that retrain uses.
        std::vector<double> probs(slice.size(), 0.5);
        try {
            Matrix X;
            // Rows use the classifier's own feature names, not this slice's, so a column the slice
            // lacks becomes 0 and each row keeps the width the model was fitted on.
            const auto& names = state->classifier.feature_names();
            for (std::size_t i = 0; i < slice.size(); ++i) X.push_back(table.row(i, names));
            auto p = state->classifier.predict_proba(X);
            if (p.size() == probs.size()) probs = std::move(p);
        } catch (const std::exception& e) {
            log()->debug("Prediction impossible sur la tranche: {}", e.what());
        }
        // Training slices are traded as well, on the model just fitted to them.
        return trade_on_probabilities(slice, probs, prob_threshold);
    };

    // The parity rule above relies on walk_forward calling the strategy with each window's
    // training slice and then its test slice, in that order.
    auto run = backtest::walk_forward(strategy, candles, walk_forward_ml_options(n_splits, train_pct));
    state->report = std::move(run.report);
    progress.finish(std::to_string(state->fold_metrics.size()) + " plis");
    // The classifier returned is the last one successfully fitted, or the classifier passed in if
    // no fold had enough labelled rows.
    return std::move(*state);
}

Json retrain(const Json& args) {
    RetrainParams p;
    // All parameters are checked before the lock or any file is touched, so a bad call returns at
    // once.
    try {
        p = retrain_params(args);
    } catch (const std::invalid_argument& e) {
        return error(e.what());
    }
    // One retraining at a time, whichever process runs it.
    const std::filesystem::path path = std::filesystem::absolute(model_path());
    std::filesystem::create_directories(path.parent_path());
    // Held for the rest of the call, early error returns included; a second retrain, in this
    // process or another, blocks here.
    core::FileLock one_at_a_time(path.string() + ".retrain.lock");

    core::Progress progress(kLogger, "Re-entrainement ML",
                            std::string(p.quick ? "quick" : "walk_forward") + ", " +
                                std::to_string(p.limit) + " bougies " + p.symbol + " " + p.interval);
    const Json memory = store::db::load_memory();
    // A memory document without a trades array counts as having no trades.
    const Json trades = memory.is_object() && memory.contains("trades") && memory["trades"].is_array()
                            ? memory["trades"]
                            : Json::array();
    if (trades.empty()) return error("Aucun trade dans memory.json — impossible d'entrainer");
    const auto candles = load_candles(p.symbol, p.interval, static_cast<int>(p.limit));
    if (candles.size() < 100) return error("Pas assez de bougies (" + std::to_string(candles.size()) + ")");
    // Trades are aligned with the candles to form labelled rows; horizon is the same value later
    // given to make_labels.
    const TrainingDataset ds =
        build_training_dataset(trades, candles, static_cast<int>(p.horizon), 0.0);
    progress.step("dataset", 1, 1,
                  std::to_string(ds.size()) + " trades alignes, " +
                      std::to_string(ds.feature_names.size()) + " features");
    // Both modes require 20 aligned trades, walk-forward included, even though it trains on candle
    // labels; trades_total shows how many trades were loaded.
    if (ds.size() < 20) {
        Json out = error("Pas assez de trades alignes (" + std::to_string(ds.size()) + ", min 20)");
        out["trades_total"] = trades.size();
        return out;
    }

    Json out = Json::object();
    if (p.quick) {
        WinProbClassifier model;
        // Only datasets of 50 or more samples pass 0.2 to fit; smaller ones pass 0.0.
        const Json metrics = model.fit(ds.X, ds.y, ds.size() >= 50 ? 0.2 : 0.0, ds.feature_names);
        save_model(model, path);
        progress.step("sauvegarde", 1, 1, path.string());
        // positive_rate is the share of label 1: 12 positives among 40 samples gives 0.3.
        double positives = 0;
        for (int v : ds.y) positives += v;
        out["trained"] = true;
        out["mode"] = "quick";
        out["model_path"] = path.string();
        out["samples"] = ds.size();
        out["positive_rate"] = core::py_round(positives / static_cast<double>(ds.size()), 4);
        out["features"] = ds.feature_names.size();
        out["metrics"] = rounded(metrics);
    } else {
        // Walk-forward labels every candle, not only the trades, then runs with threshold 0.55 and
        // windows of 5, 20 and 60.
        const auto labels = make_labels(candles, static_cast<int>(p.horizon), 0.0);
        auto result = run_walk_forward_ml(candles, labels, WinProbClassifier(), p.n_splits,
                                          p.train_pct, 0.55, {5, 20, 60});
        // When no fold fitted, nothing is saved and the existing model file stays as it was.
        if (!result.classifier.trained())
            return error("Aucun pli n'a pu entrainer le modele (trop peu de bougies etiquetees)");
        save_model(result.classifier, path);
        progress.step("sauvegarde", 1, 1, path.string());
        Json report = Json::object();
        const Json fields = result.report.to_dict();
        // Each report field goes through rounded(), so arrays in the report pass unchanged.
        for (const auto& [k, v] : fields.items()) report[k] = rounded(v);
        out["trained"] = true;
        out["mode"] = "walk_forward";
        out["model_path"] = path.string();
        // samples is the number of aligned trades, not the number of candle rows that walk-forward
        // trained on.
        out["samples"] = ds.size();
        out["n_bars"] = candles.size();
        out["n_splits"] = p.n_splits;
        out["train_pct"] = p.train_pct;
        out["report"] = std::move(report);
        out["fold_count"] = result.fold_metrics.size();
    }
    progress.finish(std::string(p.quick ? "quick" : "walk_forward") + ", " +
                    std::to_string(ds.size()) + " echantillons");
    return out;
}

core::SdkTool ml_retrain_tool() {
    Json props = Json::object();
    props["symbol"] = core::schema_prop("string", "Symbole pour OHLCV (defaut XLMEUR)");
    props["interval"] = core::schema_prop("string", "Timeframe (defaut 1h)");
    props["limit"] = core::schema_prop("integer", "Nombre de bougies historique (defaut 2000)");
    props["horizon"] = core::schema_prop("integer", "Horizon forward return en bougies (defaut 1)");
    props["quick"] = core::schema_prop(
        "boolean", "Mode legacy fit direct (defaut true). False = walk-forward validation (V7-A2).");
    props["n_splits"] = core::schema_prop("integer", "Folds walk-forward si quick=false (defaut 10)");
    props["train_pct"] = core::schema_prop("number", "% train par fenetre walk-forward (defaut 0.6)");
    return core::tool(
        "ml_retrain",
        "Re-entraine le classifier XGBoost (M6) sur les trades historiques + OHLCV recent. Deux "
        "modes : quick=true (defaut, fit direct sur dataset trades, rapide) ; quick=false (V7-A2, "
        "walk-forward validation rigoureuse avec n_splits folds + PBO, ~10x plus lent mais detecte "
        "overfitting). NON-idempotent (ecrase modele existant). A lancer hebdo via thread async "
        "automatique ou manuellement quand >=20 nouveaux trades.",
        core::object_schema(std::move(props)),
        [](Json args) -> core::Task<Json> {
            // retrain runs through core::run_sync with the arguments moved into the job, and the
            // coroutine awaits its record before wrapping it as the tool result.
            auto work = core::run_sync([args = std::move(args)]() { return retrain(args); });
            Json record = co_await std::move(work);
            co_return core::mcp_result(record);
        });
}

}  // namespace orvane::learning::ml
