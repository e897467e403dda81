// The XGBoost classifier: loaded on first use only, the fit's split and
// metrics (49 vs 50 rows, a one-class validation part), our AUC with ties,
// a model file that another reader of XGBoost's JSON format scores the same
// way, names carried by the model, and rows shaped to the model's own
// features.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "learning/ml/classifier.hpp"
#include "learning/ml/explainer.hpp"
#include "learning/ml/features.hpp"
#include "support/temp_dir.hpp"

namespace orvane::learning::ml {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Rows whose label follows the first two columns, with some noise.
struct Data {
    Matrix X;
    std::vector<int> y;
};
Data separable(std::size_t n, std::size_t width = 4, std::uint64_t seed = 3) {
    core::SeededRandom rng(seed);
    Data d;
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<double> row;
        for (std::size_t k = 0; k < width; ++k) row.push_back(rng.uniform(-1, 1));
        d.y.push_back(row[0] + 0.5 * row[1] + rng.uniform(-0.3, 0.3) > 0 ? 1 : 0);
        d.X.push_back(std::move(row));
    }
    return d;
}

TEST(Classifier, XgboostIsNotLoadedBeforeItsFirstUse) {
    // Nothing in this test binary has trained, scored or loaded a model yet
    // when this test runs first; later tests load it.
    if (xgboost_loaded()) GTEST_SKIP() << "another test of this run used XGBoost first";
    WinProbClassifier idle;
    EXPECT_FALSE(idle.trained());
    EXPECT_FALSE(xgboost_loaded());
    const auto d = separable(30);
    idle.fit(d.X, d.y, 0.2);
    EXPECT_TRUE(xgboost_loaded());
}

TEST(Classifier, SmallSetsTrainWithoutValidation) {
    struct Case {
        std::size_t n;
        double val_size;
        Json metrics_keys;
        long long train_n, val_n;
    };
    for (const auto& [n, val_size, keys, train_n, val_n] :
         {Case{49, 0.0, Json::array({"train_n", "val_n"}), 49, 0},
          Case{4, 0.5, Json::array({"train_n", "val_n"}), 4, 0},
          Case{50, 0.2,
               Json::array({"roc_auc", "accuracy", "precision", "recall", "f1", "logloss",
                            "train_n", "val_n"}),
               40, 10}}) {
        const auto d = separable(n);
        WinProbClassifier c;
        const Json m = c.fit(d.X, d.y, val_size);
        Json got = Json::array();
        for (const auto& [k, _] : m.items()) got.push_back(k);
        EXPECT_EQ(got, keys) << n;
        EXPECT_EQ(m["train_n"], train_n) << n;
        EXPECT_EQ(m["val_n"], val_n) << n;
        EXPECT_THAT(c.feature_names(), ElementsAre("feat_0", "feat_1", "feat_2", "feat_3"));
    }
}

TEST(Classifier, OneClassValidationGivesNullAucNeverNan) {
    Data d = separable(40);
    // Two positives only: stratification keeps one in training, so the
    // validation part may hold one class.
    for (auto& label : d.y) label = 0;
    d.y[0] = 1;
    d.y[1] = 1;
    WinProbClassifier c;
    const Json m = c.fit(d.X, d.y, 0.2);
    EXPECT_TRUE(m["roc_auc"].is_null() || m["roc_auc"].is_number());
    for (const auto& [k, v] : m.items()) {
        if (v.is_number()) {
            EXPECT_TRUE(std::isfinite(v.get<double>())) << k;
        }
    }

    // All one label: no split, no importances, a metadata file without NaN.
    for (auto& label : d.y) label = 1;
    WinProbClassifier flat;
    const Json fm = flat.fit(d.X, d.y, 0.2);
    EXPECT_TRUE(fm["roc_auc"].is_null());
    EXPECT_TRUE(flat.feature_importances().empty());
    EXPECT_TRUE(feature_importance(flat, 5).empty());
    test::TempDir dir("orvane-ml-flat");
    flat.save(dir / "m.json");
    const std::string meta = dir.read("m.json.meta.json");
    EXPECT_THAT(meta, ::testing::Not(HasSubstr("NaN")));
    EXPECT_TRUE(Json::parse(meta)["metrics"]["roc_auc"].is_null());
}

TEST(Classifier, AucWithTiesAndLogLoss) {
    EXPECT_DOUBLE_EQ(roc_auc({0, 0, 1, 1}, {0.1, 0.4, 0.35, 0.8}), 0.75);
    EXPECT_DOUBLE_EQ(roc_auc({0, 1, 0, 1}, {0.5, 0.5, 0.5, 0.5}), 0.5);
    EXPECT_DOUBLE_EQ(roc_auc({0, 1, 1}, {0.2, 0.2, 0.9}), 0.75);
    EXPECT_TRUE(std::isnan(roc_auc({1, 1}, {0.2, 0.3})));
    EXPECT_NEAR(log_loss({1, 0}, {0.8, 0.1}), (-std::log(0.8) - std::log(0.9)) / 2, 1e-12);
    EXPECT_TRUE(std::isfinite(log_loss({1}, {0.0})));  // clipped
}

TEST(Classifier, StratifiedSplitIsSeededAndProportional) {
    std::vector<int> y(50, 0);
    for (int i = 0; i < 20; ++i) y[i * 2] = 1;
    const auto a = stratified_validation(y, 0.2, 42);
    EXPECT_EQ(a, stratified_validation(y, 0.2, 42));
    EXPECT_NE(a, stratified_validation(y, 0.2, 43));
    ASSERT_EQ(a.size(), 10u);
    int ones = 0;
    for (auto i : a) ones += y[i];
    EXPECT_EQ(ones, 4);
}

TEST(Classifier, SaveLoadKeepsProbabilitiesNamesAndMetrics) {
    const auto d = separable(200, 5);
    const std::vector<std::string> names{"feat_a", "feat_b", "feat_c", "feat_d", "feat_e"};
    WinProbClassifier c;
    c.fit(d.X, d.y, 0.2, names);
    test::TempDir dir("orvane-ml-save");
    const auto path = dir / "sub" / "ml_model.json";
    c.save(path);
    ASSERT_TRUE(std::filesystem::exists(path));
    const Json meta = Json::parse(dir.read("sub/ml_model.json.meta.json"));
    EXPECT_EQ(meta["feature_names"], Json(names));
    EXPECT_EQ(meta["metrics"], c.metrics());

    WinProbClassifier back;
    back.load(path);
    EXPECT_EQ(back.feature_names(), names);
    EXPECT_EQ(back.metrics(), c.metrics());
    EXPECT_EQ(back.predict_proba(d.X), c.predict_proba(d.X));
    // Without the metadata, the model's own names.
    std::filesystem::remove(dir / "sub" / "ml_model.json.meta.json");
    WinProbClassifier bare;
    bare.load(path);
    EXPECT_EQ(bare.feature_names(), names);

    const auto imp = c.feature_importances();
    ASSERT_FALSE(imp.empty());
    double total = 0;
    for (const auto& [k, v] : imp) {
        EXPECT_TRUE(std::find(names.begin(), names.end(), k) != names.end()) << k;
        total += v;
    }
    EXPECT_NEAR(total, 1.0, 1e-6);
    const auto top = feature_importance(c, 2);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0].first, "feat_a");  // the label follows a first
    EXPECT_NEAR(top[0].second + top[1].second, 1.0, 1e-6);

    EXPECT_THROW(WinProbClassifier().load(dir / "model.bin"), XgboostError);
}

// Our own reading of XGBoost's JSON model format, in plain Python: walks each
// tree and sums the leaves, so the file is checked by something other than
// the library that wrote it.
constexpr const char* kTreeWalker = R"PY(
import json, math, sys
model = json.load(open(sys.argv[1]))
rows = json.load(open(sys.argv[2]))
learner = model["learner"]
names = learner.get("feature_names", [])
base = float(learner["learner_model_param"]["base_score"])
margin0 = math.log(base / (1 - base))
trees = learner["gradient_booster"]["model"]["trees"]
out = []
for row in rows:
    s = margin0
    for t in trees:
        node = 0
        left, right = t["left_children"], t["right_children"]
        while left[node] != -1:
            x = row[t["split_indices"][node]]
            node = left[node] if x < t["split_conditions"][node] else right[node]
        s += t["split_conditions"][node]  # a leaf's value
    out.append(1 / (1 + math.exp(-s)))
print(json.dumps({"names": names, "p": out}))
)PY";

TEST(Classifier, ModelFileScoresTheSameInAnotherReader) {
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 absent";
    const auto d = separable(150, 3, 9);
    WinProbClassifier c;
    c.fit(d.X, d.y, 0.2, {"feat_x", "feat_y", "feat_z"});
    test::TempDir dir("orvane-ml-reader");
    c.save(dir / "ml_model.json");
    // Rows as float32, which is what the model compares against.
    Json rows = Json::array();
    for (std::size_t i = 0; i < 20; ++i) {
        Json r = Json::array();
        for (double v : d.X[i]) r.push_back(static_cast<double>(static_cast<float>(v)));
        rows.push_back(r);
    }
    core::atomic_write(dir / "rows.json", rows.dump());
    core::ProcessOptions p;
    p.argv = {"/usr/bin/python3", "-c", kTreeWalker, (dir / "ml_model.json").string(),
              (dir / "rows.json").string()};
    p.timeout = 60s;
    const auto r = core::run_process(p);
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    const Json out = Json::parse(r.stdout_text);
    EXPECT_EQ(out["names"], Json::array({"feat_x", "feat_y", "feat_z"}));
    const auto ours = c.predict_proba(Matrix(d.X.begin(), d.X.begin() + 20));
    for (std::size_t i = 0; i < 20; ++i)
        EXPECT_NEAR(out["p"][i].get<double>(), ours[i], 1e-5) << i;
}

// A model trained on a short slice (37 columns) scores a 39-column table
// through its own names; a row of the wrong width is refused, never misread.
TEST(Classifier, RowsAreShapedToTheModelsFeatures) {
    core::SeededRandom rng(5);
    backtest::PriceHistory h;
    double close = 0.12;
    for (int i = 0; i < 300; ++i) {
        const double open = close;
        close *= 1 + rng.uniform(-0.01, 0.0101);
        h.push_back(1'767'225'600'000 + i * 3'600'000LL, open, std::max(open, close) * 1.002,
                    std::min(open, close) * 0.998, close, rng.uniform(1000, 5000));
    }
    const auto short_table = engineer(h.slice(0, 55));
    const auto names = short_table.feature_names();
    ASSERT_EQ(names.size(), 37u);
    Matrix X;
    std::vector<int> y;
    for (std::size_t i = 0; i + 1 < 55; ++i) {
        X.push_back(short_table.row(i, names));
        y.push_back(h.close[i + 1] > h.close[i] ? 1 : 0);
    }
    WinProbClassifier c;
    c.fit(X, y, 0.2, names);

    const auto full = engineer(h);
    ASSERT_EQ(full.feature_names().size(), 39u);
    const double p = c.predict_proba(full.row(299, c.feature_names()));
    EXPECT_GE(p, 0.0);
    EXPECT_LE(p, 1.0);
    EXPECT_THROW(c.predict_proba(full.row(299, full.feature_names())), std::invalid_argument);
    // Infinite and missing values count as missing (0).
    std::vector<double> odd = full.row(299, c.feature_names());
    odd[0] = std::numeric_limits<double>::infinity();
    odd[1] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(std::isfinite(c.predict_proba(odd)));
}

TEST(Classifier, SignalThresholds) {
    EXPECT_EQ(signal_for(0.6), "BUY");
    EXPECT_EQ(signal_for(0.4), "AVOID");
    EXPECT_EQ(signal_for(0.41), "NEUTRAL");
    EXPECT_EQ(signal_for(0.5999), "NEUTRAL");
}

}  // namespace
}  // namespace orvane::learning::ml
