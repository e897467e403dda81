/*
 * Trains, applies, saves and reloads a gradient-boosted binary classifier through XGBoost's C API,
 * whose library is opened with dlopen and bound symbol by symbol on first need. Every XGBoost call
 * goes through xgb(), a static table of function pointers built once, and through check(), which
 * turns a nonzero return into XgboostError. Matrix and booster handles are owned by small RAII
 * structs, so each exit path, thrown or not, frees them. fit draws a held-out part with
 * stratified_validation and trains on the rest. It then installs the new booster and names, and
 * scores the held-out rows with predict_proba and the metric functions defined here. save and load
 * pair the model file with a side "<path>.meta.json" file of names and metrics.
 */
#include "learning/ml/classifier.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>

#include <xgboost/c_api.h>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/logging.hpp"
#include "core/numbers.hpp"

namespace orvane::learning::ml {

namespace {

constexpr const char* kLogger = "xlm.ml.classifier";
// Fetches the named logger on every call rather than caching it.
auto log() { return core::get_logger(kLogger); }

// Training shares two cores with the worker pool and the event loop.
constexpr const char* kThreads = "2";

// ---- XGBoost, opened on first use ---------------------------------------
//
// libxgboost and its OpenMP runtime weigh several megabytes resident; most
// processes (orvane-tool for a price, the idle daemon) never train, so the
// library is opened the first time a classifier needs it.
#define ORVANE_XGB_FUNCTIONS(X)       \
    X(XGBGetLastError)                \
    X(XGBSetGlobalConfig)             \
    X(XGDMatrixCreateFromMat)         \
    X(XGDMatrixSetFloatInfo)          \
    X(XGDMatrixFree)                  \
    X(XGBoosterCreate)                \
    X(XGBoosterFree)                  \
    X(XGBoosterSetParam)              \
    X(XGBoosterUpdateOneIter)         \
    X(XGBoosterPredict)               \
    X(XGBoosterLoadModel)             \
    X(XGBoosterSaveModelToBuffer)     \
    X(XGBoosterSetStrFeatureInfo)     \
    X(XGBoosterGetStrFeatureInfo)     \
    X(XGBoosterFeatureScore)

// One slot per function listed in ORVANE_XGB_FUNCTIONS, each typed with decltype of the C API
// declaration so a call through it is checked like a direct call; every slot is null until
// open_xgboost binds it.
struct XgbLib {
#define ORVANE_DECLARE_SLOT(name) decltype(&::name) name = nullptr;
    ORVANE_XGB_FUNCTIONS(ORVANE_DECLARE_SLOT)
#undef ORVANE_DECLARE_SLOT
};

// Set only after every symbol is bound and the global config is applied; read by xgboost_loaded
// without taking any lock.
std::atomic<bool> g_loaded{false};

XgbLib open_xgboost() {
    // Never closed: its OpenMP threads outlive any one model.
    void* handle = nullptr;
    std::string why;
    // The versioned name is tried first; when both fail, `why` holds the error of the last attempt
    // only.
    for (const char* name : {"libxgboost.so.0", "libxgboost.so"}) {
        // RTLD_NOW resolves every symbol at open, so an incomplete library fails here rather than
        // at a later call; RTLD_LOCAL keeps its symbols out of the global namespace.
        handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (handle) break;
        const char* e = ::dlerror();
        why = e ? e : "?";
    }
    if (!handle) throw XgboostError("XGBoost indisponible: libxgboost introuvable (" + why + ")");
    XgbLib lib;
#define ORVANE_BIND_SLOT(name)                                                          \
    {                                                                                   \
        void* symbol = ::dlsym(handle, #name);                                          \
        if (!symbol) throw XgboostError("XGBoost indisponible: symbole " #name " absent"); \
        lib.name = reinterpret_cast<decltype(lib.name)>(symbol);                        \
    }
    // Expands to one dlsym block per listed function; the first missing symbol throws and leaves
    // the table unbuilt.
    ORVANE_XGB_FUNCTIONS(ORVANE_BIND_SLOT)
#undef ORVANE_BIND_SLOT
    lib.XGBSetGlobalConfig("{\"verbosity\": 0}");
    g_loaded = true;
    log()->info("XGBoost charge");
    return lib;
}
#undef ORVANE_XGB_FUNCTIONS

// A failed load throws and is tried again on the next use.
const XgbLib& xgb() {
    // A function-local static is initialised once, and concurrent first callers wait for that one
    // initialisation; when the initialiser throws, the next call runs it again.
    static const XgbLib lib = open_xgboost();
    return lib;
}

// The C API returns 0 on success; any other code becomes XgboostError with text "XGBoost <what>:
// <library message>", or "?" when it gives none.
void check(int rc, const char* what) {
    if (rc == 0) return;
    const char* e = xgb().XGBGetLastError();
    throw XgboostError(std::string("XGBoost ") + what + ": " + (e ? e : "?"));
}

// Owns one DMatrixHandle; copying is deleted so the handle is freed exactly once.
struct DMatrix {
    DMatrixHandle h = nullptr;
    // Flattens the rows in row-major order; a row of the wrong width throws std::invalid_argument
    // before any handle is created.
    DMatrix(const Matrix& X, std::size_t width) {
        std::vector<float> flat;
        flat.reserve(X.size() * width);
        for (const auto& row : X) {
            if (row.size() != width)
                throw std::invalid_argument("ligne de " + std::to_string(row.size()) +
                                            " valeurs pour " + std::to_string(width) + " features");
            // Non-finite values count as missing, and missing is 0.
            for (double v : row) flat.push_back(std::isfinite(v) ? static_cast<float>(v) : 0.0f);
        }
        // NaN is passed as the missing-value marker, but every non-finite value has already become
        // 0, so no cell of `flat` equals it.
        check(xgb().XGDMatrixCreateFromMat(flat.data(), X.size(), width,
                                           std::numeric_limits<float>::quiet_NaN(), &h),
              "matrice");
    }
    ~DMatrix() {
        if (h) xgb().XGDMatrixFree(h);
    }
    DMatrix(const DMatrix&) = delete;
    DMatrix& operator=(const DMatrix&) = delete;
};

// Copies the rows at the given indexes in the order given; each index must be below X.size(), as
// operator[] is unchecked.
Matrix take_rows(const Matrix& X, const std::vector<std::size_t>& idx) {
    Matrix out;
    out.reserve(idx.size());
    for (auto i : idx) out.push_back(X[i]);
    return out;
}

// take_rows for labels: same order, same bound on each index.
std::vector<int> take(const std::vector<int>& y, const std::vector<std::size_t>& idx) {
    std::vector<int> out;
    out.reserve(idx.size());
    for (auto i : idx) out.push_back(y[i]);
    return out;
}

// Uniform in [0, n) without modulo bias, from the generator's 64-bit draws.
std::size_t uniform_index(core::Random& rng, std::size_t n) {
    const std::uint64_t m = n;
    // Unsigned wrap makes this 2^64 mod m; rejecting draws below it leaves a count of accepted
    // values that is a multiple of m. For m = 3, the threshold is 1, so only 0 is redrawn. m must
    // be nonzero; shuffle only passes 2 or more.
    const std::uint64_t threshold = (0 - m) % m;
    std::uint64_t x;
    do {
        x = rng.next_u64();
    } while (x < threshold);
    return static_cast<std::size_t>(x % m);
}

void shuffle(std::vector<std::size_t>& v, core::Random& rng) {
    // Fisher–Yates from the end: slot i-1 swaps with a uniform index in [0, i), so each order of v
    // is equally likely under a uniform generator.
    for (std::size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[uniform_index(rng, i)]);
}

// JSON has no NaN or infinity, so those become null; finite values are rounded to 4 decimals.
Json number_or_null(double v) { return std::isfinite(v) ? Json(core::py_round(v, 4)) : Json(); }

}  // namespace

bool xgboost_loaded() { return g_loaded.load(); }

// ================================================================ metrics

double roc_auc(const std::vector<int>& y, const std::vector<double>& p) {
    // Pairs are taken up to the shorter of the two vectors.
    const std::size_t n = std::min(y.size(), p.size());
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    // Indexes are sorted by ascending score, so a group of equal scores lies in one contiguous
    // run.
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return p[a] < p[b]; });
    // Average ranks (1-based) over ties.
    std::vector<double> rank(n);
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i;
        while (j + 1 < n && p[order[j + 1]] == p[order[i]]) ++j;
        // The run [i, j] gets the mean of the 1-based ranks i+1..j+1; scores tied at sorted
        // positions 2 and 3 both get 3.5.
        const double r = (static_cast<double>(i) + static_cast<double>(j)) / 2.0 + 1.0;
        for (std::size_t k = i; k <= j; ++k) rank[order[k]] = r;
        i = j + 1;
    }
    double pos = 0, neg = 0, rank_sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (y[i] == 1) {
            ++pos;
            rank_sum += rank[i];
        } else {
            ++neg;
        }
    }
    if (pos == 0 || neg == 0) return std::numeric_limits<double>::quiet_NaN();
    // Mann–Whitney form: for y = [0,1,1] and p = [0.1,0.4,0.4], ranks are 1, 2.5, 2.5, so (5 - 3)
    // / (2 x 1) = 1.0. Any label other than 1 counts as negative.
    return (rank_sum - pos * (pos + 1) / 2.0) / (pos * neg);
}

double log_loss(const std::vector<int>& y, const std::vector<double>& p) {
    const std::size_t n = std::min(y.size(), p.size());
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    // Clipping keeps log finite: a score of 0 for a positive costs -log(1e-15), about 34.5,
    // instead of infinity.
    constexpr double eps = 1e-15;
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double q = std::clamp(p[i], eps, 1 - eps);
        s += y[i] == 1 ? -std::log(q) : -std::log(1 - q);
    }
    return s / static_cast<double>(n);
}

std::vector<std::size_t> stratified_validation(const std::vector<int>& y, double val_size,
                                               std::uint64_t seed) {
    const std::size_t n = y.size();
    if (n == 0) return {};
    // floor(n x val_size), held between 1 and n; for n = 10 and 0.2 that is 2.
    const std::size_t val_n =
        std::min(n, std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(
                                                 static_cast<double>(n) * val_size))));
    core::SeededRandom rng(seed);
    std::vector<std::size_t> ones, zeros;
    for (std::size_t i = 0; i < n; ++i) (y[i] == 1 ? ones : zeros).push_back(i);
    std::vector<std::size_t> out;
    // With a single label there is nothing to stratify, so the first val_n of a shuffled 0..n-1
    // are taken.
    if (ones.empty() || zeros.empty()) {
        std::vector<std::size_t> all(n);
        std::iota(all.begin(), all.end(), 0);
        shuffle(all, rng);
        out.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(val_n));
    } else {
        // Each label in proportion, at least one of each when there is room
        // for both, and never a whole label (training needs both).
        auto v1 = static_cast<std::size_t>(std::llround(static_cast<double>(val_n) *
                                                        static_cast<double>(ones.size()) /
                                                        static_cast<double>(n)));
        // For n = 10 with 3 ones and val_n = 2: llround(0.6) = 1, kept in [1, 1], and the zeros
        // then fill the remaining 1.
        if (val_n >= 2) v1 = std::clamp<std::size_t>(v1, 1, val_n - 1);
        v1 = std::min(v1, ones.size() > 1 ? ones.size() - 1 : ones.size());
        // The zeros fill what the ones leave, capped at one short of their label. When the caps
        // leave the total below val_n, the loops below add ones first, then zeros, each up to its
        // label's full size. Since val_n ≤ n, the total always reaches val_n.
        std::size_t v0 = std::min(val_n - std::min(v1, val_n),
                                  zeros.size() > 1 ? zeros.size() - 1 : zeros.size());
        while (v0 + v1 < val_n && v1 < ones.size()) ++v1;
        while (v0 + v1 < val_n && v0 < zeros.size()) ++v0;
        // Both shuffles draw from the one generator in this order, so the split is fixed by y,
        // val_size and seed.
        shuffle(ones, rng);
        shuffle(zeros, rng);
        out.assign(ones.begin(), ones.begin() + static_cast<std::ptrdiff_t>(v1));
        out.insert(out.end(), zeros.begin(), zeros.begin() + static_cast<std::ptrdiff_t>(v0));
    }
    // Returned ascending, so the indexes can mark a mask directly and rows keep their original
    // order.
    std::sort(out.begin(), out.end());
    return out;
}

// ============================================================ classifier

struct WinProbClassifier::Booster {
    // Owns one BoosterHandle, freed in the destructor; null only when creation failed.
    BoosterHandle h = nullptr;
    explicit Booster(DMatrixHandle cache = nullptr) {
        // The training matrix, when given, is handed to XGBoost as the booster's cached matrix;
        // with none the count is 0.
        DMatrixHandle caches[] = {cache};
        check(xgb().XGBoosterCreate(caches, cache ? 1 : 0, &h), "creation");
    }
    ~Booster() {
        if (h) xgb().XGBoosterFree(h);
    }
    void param(const char* name, const char* value) {
        check(xgb().XGBoosterSetParam(h, name, value), name);
    }
};

// Defined here rather than in the header because std::unique_ptr<Booster> needs Booster complete
// wherever it is destroyed or moved.
WinProbClassifier::WinProbClassifier() = default;
WinProbClassifier::~WinProbClassifier() = default;
WinProbClassifier::WinProbClassifier(WinProbClassifier&&) noexcept = default;
WinProbClassifier& WinProbClassifier::operator=(WinProbClassifier&&) noexcept = default;

// True only after a fit or load that got past its last throwing call.
bool WinProbClassifier::trained() const { return booster_ != nullptr; }

Json WinProbClassifier::fit(const Matrix& X, const std::vector<int>& y, double val_size,
                            std::vector<std::string> names) {
    if (X.size() != y.size())
        throw std::invalid_argument("X et y de tailles differentes (" + std::to_string(X.size()) +
                                    " / " + std::to_string(y.size()) + ")");
    if (X.empty()) throw std::invalid_argument("Dataset vide");
    // The first row sets the width; DMatrix rejects any other row of a different width.
    const std::size_t width = X.front().size();
    if (names.empty())
        for (std::size_t i = 0; i < width; ++i) names.push_back("feat_" + std::to_string(i));
    if (names.size() != width)
        throw std::invalid_argument(std::to_string(names.size()) + " noms pour " +
                                    std::to_string(width) + " features");
    for (int label : y)
        if (label != 0 && label != 1) throw std::invalid_argument("label hors de {0, 1}");

    const std::size_t n = X.size();
    const auto val_n = std::max<std::size_t>(
        1, static_cast<std::size_t>(std::floor(static_cast<double>(n) * val_size)));
    std::vector<std::size_t> train_idx, val_idx;
    // Validation needs at least 5 rows and a held-out part of 2; with 0.2, n = 9 gives floor(1.8)
    // = 1 and trains on everything, while n = 10 gives 2 and validates.
    const bool validate = !(n < 5 || val_n < 2);
    if (!validate) {
        log()->warn("Dataset trop petit (n={}, val_n={}), metrics indisponibles", n, val_n);
        train_idx.resize(n);
        std::iota(train_idx.begin(), train_idx.end(), 0);
    } else {
        // Fixed seed 42: refitting the same data holds out the same rows.
        val_idx = stratified_validation(y, val_size, 42);
        std::vector<bool> in_val(n, false);
        for (auto i : val_idx) in_val[i] = true;
        // Training rows are the complement of the validation mask, in ascending order.
        for (std::size_t i = 0; i < n; ++i)
            if (!in_val[i]) train_idx.push_back(i);
    }
    const Matrix X_train = take_rows(X, train_idx);
    std::vector<float> labels;
    // Labels go to XGBoost as floats through its float info field.
    for (auto i : train_idx) labels.push_back(static_cast<float>(y[i]));

    DMatrix dtrain(X_train, width);
    check(xgb().XGDMatrixSetFloatInfo(dtrain.h, "label", labels.data(), labels.size()), "labels");
    // Names are still unmoved here, so the `cnames` pointers built below stay valid throughout
    // training.
    auto booster = std::make_unique<Booster>(dtrain.h);
    booster->param("objective", "binary:logistic");
    booster->param("max_depth", "4");
    booster->param("eta", "0.05");
    booster->param("subsample", "0.8");
    booster->param("colsample_bytree", "0.8");
    booster->param("eval_metric", "logloss");
    booster->param("seed", "42");
    booster->param("verbosity", "0");
    booster->param("nthread", kThreads);
    std::vector<const char*> cnames;
    for (const auto& s : names) cnames.push_back(s.c_str());
    check(xgb().XGBoosterSetStrFeatureInfo(booster->h, "feature_name", cnames.data(), cnames.size()),
          "noms de features");
    // Each call adds one boosting round; 100 rounds, each numbered by its iteration index.
    for (int iter = 0; iter < 100; ++iter)
        check(xgb().XGBoosterUpdateOneIter(booster->h, iter, dtrain.h), "entrainement");

    // Members change only after all rounds succeed, so a failure above leaves the previous model,
    // names and metrics in place. The booster and names must be installed before predict_proba
    // scores the validation rows.
    booster_ = std::move(booster);
    feature_names_ = std::move(names);

    Json m = Json::object();
    if (!validate) {
        m["train_n"] = n;
        m["val_n"] = 0;
    } else {
        const std::vector<int> yv = take(y, val_idx);
        const std::vector<double> p = predict_proba(take_rows(X, val_idx));
        double tp = 0, fp = 0, fn = 0, correct = 0;
        for (std::size_t i = 0; i < yv.size(); ++i) {
            // A score of exactly 0.5 counts as a prediction of 1.
            const int pred = p[i] >= 0.5 ? 1 : 0;
            if (pred == yv[i]) ++correct;
            if (pred == 1 && yv[i] == 1) ++tp;
            if (pred == 1 && yv[i] == 0) ++fp;
            if (pred == 0 && yv[i] == 1) ++fn;
        }
        // Any ratio with a zero denominator is reported as 0.
        const double precision = tp + fp > 0 ? tp / (tp + fp) : 0.0;
        const double recall = tp + fn > 0 ? tp / (tp + fn) : 0.0;
        // For tp = 3, fp = 1 and fn = 2: precision 0.75, recall 0.6, F1 = 0.9 / 1.35 ≈ 0.6667.
        const double f1 = precision + recall > 0 ? 2 * precision * recall / (precision + recall) : 0.0;
        const double auc = roc_auc(yv, p);
        // Null when the validation part holds a single class, since roc_auc then gives NaN.
        m["roc_auc"] = number_or_null(auc);
        m["accuracy"] = core::py_round(correct / static_cast<double>(yv.size()), 4);
        m["precision"] = core::py_round(precision, 4);
        m["recall"] = core::py_round(recall, 4);
        m["f1"] = core::py_round(f1, 4);
        m["logloss"] = number_or_null(log_loss(yv, p));
        m["train_n"] = train_idx.size();
        m["val_n"] = val_idx.size();
        log()->info("Fit termine: roc_auc={}, accuracy={}",
                    std::isfinite(auc) ? core::fixed(auc, 4) : std::string("nan"),
                    core::fixed(m["accuracy"].get<double>(), 4));
    }
    metrics_ = m;
    return m;
}

std::vector<double> WinProbClassifier::predict_proba(const Matrix& X) const {
    if (!booster_) throw XgboostError("Modele non entraine");
    if (X.empty()) return {};
    // The trained width comes from the stored names; a row of another width throws through
    // DMatrix.
    const std::size_t width =
        feature_names_.empty() ? X.front().size() : feature_names_.size();
    DMatrix d(X, width);
    bst_ulong len = 0;
    const float* out = nullptr;
    // Option mask 0, tree limit 0 and training flag 0 request a plain prediction over all trees;
    // with the logistic objective each output is a probability.
    check(xgb().XGBoosterPredict(booster_->h, d.h, 0, 0, 0, &len, &out), "prediction");
    // The library's output buffer is copied into a vector right away.
    std::vector<double> p(out, out + len);
    return p;
}

double WinProbClassifier::predict_proba(const std::vector<double>& row) const {
    // The row is wrapped as a one-row matrix; at(0) throws std::out_of_range if no prediction
    // comes back.
    return predict_proba(Matrix{row}).at(0);
}

std::vector<int> WinProbClassifier::predict(const Matrix& X, double threshold) const {
    std::vector<int> out;
    // Inclusive threshold: a probability equal to it yields 1.
    for (double p : predict_proba(X)) out.push_back(p >= threshold ? 1 : 0);
    return out;
}

void WinProbClassifier::save(const std::filesystem::path& path) const {
    if (!booster_) throw XgboostError("Modele non entraine");
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    bst_ulong len = 0;
    const char* bytes = nullptr;
    check(xgb().XGBoosterSaveModelToBuffer(booster_->h, "{\"format\": \"json\"}", &len, &bytes),
          "sauvegarde");
    // Written whole under the final name's temporary, then renamed: a
    // reader never sees half a model.
    core::atomic_write(path, std::string_view(bytes, len));
    // The suffix is appended to the full name: "model.json" gives "model.json.meta.json".
    const std::filesystem::path meta = path.string() + ".meta.json";
    // A metadata failure is only logged; the model file is already in place.
    try {
        Json m = Json::object();
        m["feature_names"] = feature_names_;
        m["metrics"] = metrics_;
        core::atomic_write(meta, core::dump_safe(m, 2));
    } catch (const std::exception& e) {
        log()->warn("Metadonnees ML non sauvegardees ({}): {}", meta.string(), e.what());
    }
}

void WinProbClassifier::load(const std::filesystem::path& path) {
    const std::string p = path.string();
    if (!(p.ends_with(".json") || p.ends_with(".ubj")))
        throw XgboostError("Format de modele inconnu (.json ou .ubj attendu): " + p);
    // A fresh booster with no cached matrix; the thread limit is set before the model loads.
    auto booster = std::make_unique<Booster>();
    booster->param("nthread", kThreads);
    check(xgb().XGBoosterLoadModel(booster->h, p.c_str()), "chargement");
    std::vector<std::string> names;
    Json metrics = Json::object();
    const std::filesystem::path meta = p + ".meta.json";
    try {
        // No metadata keeps both defaults: no names yet and an empty metrics object.
        if (auto text = core::read_text(meta)) {
            const Json m = Json::parse(*text);
            if (m.contains("feature_names"))
                for (const auto& n : m.at("feature_names")) names.push_back(n.get<std::string>());
            if (m.contains("metrics") && m["metrics"].is_object()) metrics = m["metrics"];
        }
    } catch (const std::exception& e) {
        log()->warn("Metadonnees ML non rechargees ({}): {}", meta.string(), e.what());
        // On a parse error or a name that is not a string, partial names are discarded so the
        // model's own names are used below.
        names.clear();
    }
    // The names stored in the model are copied into strings.
    if (names.empty()) {
        // The model carries its names too.
        bst_ulong len = 0;
        const char** out = nullptr;
        check(xgb().XGBoosterGetStrFeatureInfo(booster->h, "feature_name", &len, &out),
              "noms de features");
        for (bst_ulong i = 0; i < len; ++i) names.emplace_back(out[i]);
    }
    // State is replaced only after every throwing call, so a failed load keeps the previous
    // classifier.
    booster_ = std::move(booster);
    feature_names_ = std::move(names);
    metrics_ = std::move(metrics);
}

std::map<std::string, double> WinProbClassifier::feature_importances() const {
    std::map<std::string, double> out;
    // Without names there is nothing to key the result on.
    if (!booster_ || feature_names_.empty()) return out;
    bst_ulong n_features = 0, dim = 0;
    const char** features = nullptr;
    const bst_ulong* shape = nullptr;
    const float* scores = nullptr;
    // Gain importance reports only features used in at least one split.
    check(xgb().XGBoosterFeatureScore(booster_->h, "{\"importance_type\": \"gain\"}", &n_features,
                                      &features, &dim, &shape, &scores),
          "importances");
    double total = 0;
    for (bst_ulong i = 0; i < n_features; ++i)
        if (std::isfinite(scores[i])) total += scores[i];
    // A model without a split has no gain to share.
    if (!(total > 0)) return out;
    // Every named feature is listed first at 0, so unsplit features still appear.
    for (const auto& name : feature_names_) out[name] = 0.0;
    for (bst_ulong i = 0; i < n_features; ++i)
        if (std::isfinite(scores[i])) out[features[i]] = scores[i] / total;
    return out;
}

}  // namespace orvane::learning::ml
