// What the win-probability model says now and why: the tool `ml_score`
// (probability that a BUY at the latest candle wins, its signal and the
// model's most important features) and the importance ranking it shows.
//
// The model file and its metadata are read under the model's lock, the one
// a retraining saves under, so a score never loads a half-replaced pair.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/tool.hpp"
#include "learning/ml/classifier.hpp"

namespace orvane::learning::ml {

// The model's top_n features by importance, re-scaled to sum to 1 (6
// decimals), most important first; empty when the model has none.
std::vector<std::pair<std::string, double>> feature_importance(const WinProbClassifier& model,
                                                               int top_n = 20);

// "BUY" at p >= 0.6, "AVOID" at p <= 0.4, else "NEUTRAL".
std::string signal_for(double win_prob);

// <agent directory>/ml_model.json, and the lock its pair of files is read
// and replaced under.
std::filesystem::path model_path();
std::filesystem::path model_lock_path(const std::filesystem::path& model);

// The tool's work, on the calling (worker) thread: {symbol, interval,
// win_prob, signal, top_features, snapshot_size, model_path}, or {error}.
Json score(const Json& args);

core::SdkTool ml_score_tool();

}  // namespace orvane::learning::ml
