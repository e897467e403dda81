// The win-probability classifier: gradient-boosted trees (XGBoost, binary
// logistic, depth 4, 100 trees, learning rate 0.05, row and column
// subsampling 0.8, seed 42) that estimate the probability that a BUY at a
// candle wins over the next.
//
// XGBoost is loaded the first time a classifier trains, predicts or loads
// (its shared library is opened then, never at start-up): the idle daemon
// does not carry it. Its threads are bounded, so training next to the worker
// pool never takes the machine over.
//
// Metrics are computed by our own code: AUC with ties, accuracy, precision,
// recall, F1 (0 where undefined), log loss, on the validation part of a
// split stratified by label and seeded with 42.
//
// Log category "xlm.ml.classifier".
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace orvane::learning::ml {

using core::Json;
using Matrix = std::vector<std::vector<double>>;

// XGBoost missing or refusing a call; the text carries its own message.
class XgboostError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Whether the XGBoost library is loaded in this process (it only is after a
// first use).
bool xgboost_loaded();

class WinProbClassifier {
  public:
    WinProbClassifier();
    ~WinProbClassifier();
    WinProbClassifier(WinProbClassifier&&) noexcept;
    WinProbClassifier& operator=(WinProbClassifier&&) noexcept;

    // Trains a new model on X (rows of equal width; non-finite values count
    // as 0) and y (0 or 1). Names default to "feat_0", "feat_1"... Below 5
    // rows, or a validation part under 2, trains on everything and the
    // metrics are only train_n and val_n = 0; otherwise metrics on the
    // validation part (roc_auc null when it holds one class only).
    Json fit(const Matrix& X, const std::vector<int>& y, double val_size = 0.2,
             std::vector<std::string> feature_names = {});
    // Probability of class 1 per row; throws without a model.
    std::vector<double> predict_proba(const Matrix& X) const;
    double predict_proba(const std::vector<double>& row) const;
    std::vector<int> predict(const Matrix& X, double threshold = 0.5) const;

    // The model in XGBoost's JSON format, then "<path>.meta.json" with
    // {feature_names, metrics}; each file replaced whole (a metadata failure
    // is logged and the model kept). The directory is created.
    void save(const std::filesystem::path& path) const;
    // Reads the model (a path ending in ".json" or ".ubj") and the metadata
    // when present. Throws XgboostError when the model does not load.
    void load(const std::filesystem::path& path);

    bool trained() const;
    const Json& metrics() const { return metrics_; }
    const std::vector<std::string>& feature_names() const { return feature_names_; }
    // Feature name -> share of the total gain (normalised to sum 1), every
    // named feature listed; empty without names or without a split.
    std::map<std::string, double> feature_importances() const;

  private:
    struct Booster;
    std::unique_ptr<Booster> booster_;
    std::vector<std::string> feature_names_;
    Json metrics_ = Json::object();
};

// ------------------------------------------------------------- metrics

// AUC of the scores against 0/1 labels, ties counted half; NaN when one
// class is absent.
double roc_auc(const std::vector<int>& y, const std::vector<double>& p);
// Mean binary cross-entropy, probabilities clipped to [1e-15, 1 - 1e-15].
double log_loss(const std::vector<int>& y, const std::vector<double>& p);

// Indexes of the validation part: n x val_size rounded down (at least 1),
// drawn per label in proportion when both labels occur, seeded with `seed`.
// Sorted.
std::vector<std::size_t> stratified_validation(const std::vector<int>& y, double val_size,
                                               std::uint64_t seed = 42);

}  // namespace orvane::learning::ml
