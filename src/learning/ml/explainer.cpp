/*
 * Serves the ml_score tool. It checks that a trained model file exists, loads recent candles,
 * builds their features and asks the persisted classifier for the win probability of the latest
 * candle. The model is loaded while holding the lock beside its file. Its input row is assembled
 * in the model's own feature order, not the table's. feature_importance ranks and rescales the
 * model's importances, signal_for maps the rounded probability to a label, and the tool wrapper
 * runs score through core::run_sync.
 */
#include "learning/ml/explainer.hpp"

#include <algorithm>
#include <cmath>

#include "core/file_lock.hpp"
#include "core/logging.hpp"
#include "core/numbers.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "learning/ml/dataset.hpp"
#include "learning/ml/features.hpp"

namespace orvane::learning::ml {

namespace {

constexpr const char* kLogger = "xlm.ml.classifier";
auto log() { return core::get_logger(kLogger); }

// A missing or null key gives the fallback; any other non-string value, or an empty string, throws
// instead of falling back.
std::string text_arg(const Json& args, const char* key, const char* fallback) {
    if (!args.is_object() || !args.contains(key) || args[key].is_null()) return fallback;
    if (!args[key].is_string() || args[key].get<std::string>().empty())
        throw std::invalid_argument(std::string("Parametre ") + key + " invalide: texte attendu");
    return args[key].get<std::string>();
}

Json error(std::string text) {
    Json out = Json::object();
    out["error"] = std::move(text);
    return out;
}

}  // namespace

std::vector<std::pair<std::string, double>> feature_importance(const WinProbClassifier& model,
                                                               int top_n) {
    const auto all = model.feature_importances();
    std::vector<std::pair<std::string, double>> ranked(all.begin(), all.end());
    // stable_sort keeps the model's order among equal importances. Sorting comes before
    // truncation, so the kept entries are the largest.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    // A negative top_n keeps every feature.
    if (top_n >= 0 && ranked.size() > static_cast<std::size_t>(top_n)) ranked.resize(top_n);
    double total = 0;
    for (const auto& [_, v] : ranked) total += v;
    // A zero, negative or NaN total, for example when all importances are 0, returns empty instead
    // of dividing.
    if (!(total > 0)) return {};
    // Shares are relative to the kept features only: importances 4, 3 and 1 with top_n 2 become
    // 4/7 and 3/7, rounded to 0.571429 and 0.428571.
    for (auto& [_, v] : ranked) v = core::py_round(v / total, 6);
    return ranked;
}

std::string signal_for(double win_prob) {
    if (win_prob >= 0.6) return "BUY";
    if (win_prob <= 0.4) return "AVOID";
    return "NEUTRAL";
}

std::filesystem::path model_path() { return core::settings().agent_dir / "ml_model.json"; }

std::filesystem::path model_lock_path(const std::filesystem::path& model) {
    return core::FileLock::beside(model);
}

Json score(const Json& args) {
    const std::string symbol = text_arg(args, "symbol", "XLMEUR");
    const std::string interval = text_arg(args, "interval", "1h");
    // Made absolute so both the error reply and the result report a full path.
    const std::filesystem::path path = std::filesystem::absolute(model_path());
    {
        std::error_code ec;
        // The error_code overload does not throw; a failed check counts as a missing model.
        if (!std::filesystem::exists(path, ec)) {
            Json out = error("Modele ML non entraine. Lance ml_retrain d'abord.");
            out["model_path"] = path.string();
            return out;
        }
    }
    const auto candles = load_candles(symbol, interval, 300);
    if (candles.size() < 60)
        return error("Pas assez de donnees (" + std::to_string(candles.size()) +
                     " bougies, min 60)");
    const FeatureTable table = engineer(candles);
    const Json snapshot = latest_snapshot(table);
    // latest_snapshot throws when there are no feat_ columns. An empty snapshot here therefore
    // means the last row has no finite feature.
    if (snapshot.empty()) return error("Aucune feature feat_* generee");

    WinProbClassifier model;
    {
        // The lock covers only the load; prediction then runs on the in-memory model after the
        // lock is released.
        core::FileLock lock(model_lock_path(path));
        model.load(path);
    }
    // The row as the model was trained: its own names, in its order.
    const double p = model.predict_proba(table.row(table.rows() - 1, model.feature_names()));
    const double win_prob = core::py_round(p, 4);
    Json top = Json::object();
    // A failure to read importances only empties top_features; the probability is still returned.
    try {
        for (const auto& [name, share] : feature_importance(model, 5)) top[name] = share;
    } catch (const std::exception& e) {
        log()->warn("Importances indisponibles: {}", e.what());
        top = Json::object();
    }
    Json out = Json::object();
    out["symbol"] = symbol;
    out["interval"] = interval;
    out["win_prob"] = win_prob;
    // The signal uses the 4-decimal rounded probability, so a raw 0.59996 rounds to 0.6 and gives
    // BUY.
    out["signal"] = signal_for(win_prob);
    out["top_features"] = std::move(top);
    out["snapshot_size"] = snapshot.size();
    out["model_path"] = path.string();
    return out;
}

core::SdkTool ml_score_tool() {
    Json props = Json::object();
    props["symbol"] = core::schema_prop("string", "Symbole (defaut XLMEUR)");
    props["interval"] = core::schema_prop("string", "Timeframe (defaut 1h)");
    return core::tool(
        "ml_score",
        "Probabilite win/loss XGBoost (M6) pour le contexte marche actuel. Lit le modele persiste "
        "ml_model.json entraine par ml_retrain sur les trades passes et les features des bougies "
        "horaires. Complementaire au compute_score legacy. Retourne {win_prob 0-1, top_features, "
        "model_metrics}. Read-only. Si modele absent : retourne error 'lance ml_retrain'.",
        core::object_schema(std::move(props)),
        [](Json args) -> core::Task<Json> {
            // score does blocking network and file work, so it runs through run_sync while the
            // coroutine awaits its record.
            auto work = core::run_sync([args = std::move(args)]() { return score(args); });
            Json record = co_await std::move(work);
            co_return core::mcp_result(record);
        });
}

}  // namespace orvane::learning::ml
