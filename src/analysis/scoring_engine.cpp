/*
 * Turns a map of market indicators into a weighted score, an action (BUY, SELL or HOLD) and a
 * confidence from 0 to 10, and serves it as the compute_score tool. Each indicator goes through a
 * fixed band table that gives a small whole score. compute_score checks the inputs, then reads the
 * weights and the buy/sell thresholds from the ml_weights document, falling back to defaults. It
 * sums the weighted scores and applies the volume multiplier and the pattern, whale and ATR
 * adjustments. It then chooses the action from the thresholds and finally nudges the result near
 * support or resistance. The tool wrapper runs all of this on the worker pool and turns range
 * errors into an error record.
 */
#include "analysis/scoring_engine.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include "core/logging.hpp"
#include "core/numbers.hpp"
#include "core/runtime.hpp"
#include "store/db.hpp"

namespace orvane::analysis::scoring_engine {
namespace {

auto log() { return core::get_logger("xlm.scoring"); }

// A finite number under `key`, or nothing (absent, null, text, NaN, inf).
std::optional<double> finite_number(const Json& params, std::string_view key) {
    // A params value that is not an object yields nothing, so required reports each indicator as
    // missing rather than as non-numeric.
    if (!params.is_object()) return std::nullopt;
    const auto it = params.find(key);
    if (it == params.end() || !it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

// An input of the model: finite_number, and refused beyond
// kMaxInputMagnitude (whale_boost 1e308 once made the score infinite and the
// confidence INT_MIN).
std::optional<double> input_number(const Json& params, std::string_view key) {
    // Out-of-range values throw ScoreRangeError, the only error the tool converts into an
    // {"error": ...} record. Absent or non-finite values just give nothing here.
    const auto v = finite_number(params, key);
    if (v && std::fabs(*v) > kMaxInputMagnitude)
        throw ScoreRangeError("indicateur hors limites: " + std::string(key) + " = " +
                              core::py_repr(*v) + " (|valeur| <= 1e9 attendu)");
    return v;
}

double input_or(const Json& params, std::string_view key, double fallback) {
    return input_number(params, key).value_or(fallback);
}

// Separates a key that is present but unusable (for example "rsi_1h": "42") from one that is
// absent, so the message can name the cause. Oversized values have already thrown ScoreRangeError
// inside input_number.
double required(const Json& params, std::string_view key) {
    if (auto v = input_number(params, key)) return *v;
    const bool present = params.is_object() && params.contains(key);
    throw ScoreInputError(present ? "indicateur non numerique ou non fini: " + std::string(key)
                                  : "indicateur manquant: " + std::string(key));
}

// Applies no magnitude limit; only the stored thresholds use it, and thresholds_in_use vets them
// afterwards.
double optional_or(const Json& params, std::string_view key, double fallback) {
    return finite_number(params, key).value_or(fallback);
}

template <class T>
T clamp10(T v) {
    return std::clamp<T>(v, T(-10), T(10));
}

// A weight of the stored map: a number, or nothing.
std::optional<double> weight_of(const Json& weights, std::string_view key) {
    // Accepts any JSON number without a finiteness check. weights always comes from
    // weights_in_use, so it is always an object.
    const auto it = weights.find(key);
    if (it == weights.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

double required_weight(const Json& weights, std::string_view key) {
    if (auto w = weight_of(weights, key)) return *w;
    throw ScoreInputError("poids manquant dans ml_weights: " + std::string(key));
}

Json score_entry(const Json& score, double weight) {
    Json e = Json::object();
    e["score"] = score;
    e["weight"] = weight;
    return e;
}

Json read_weights_document() {
    // Every store failure becomes an empty document, which leads weights_in_use and
    // thresholds_in_use to their defaults.
    try {
        return store::db::load_ml_weights();
    } catch (const std::exception& e) {
        // Store reads give defaults; a failure here only means "no document".
        log()->debug("ml_weights illisible: {}", e.what());
        return Json::object();
    }
}

}  // namespace

// Always 0, so the sentiment weight never changes the score, whatever its value.
int score_sentiment(double, double, double) {
    // The ratios go to the model as they are; it weighs order flow itself.
    return 0;
}

// The 1h RSI counts 60 % and the 4h RSI 40 %. Example: rsi_1h 28 gives 6 and rsi_4h 40 gives 0, so
// the result is 0.6*6 = 3.6. The extremes are ±9.2, so clamp10 never actually cuts.
double score_rsi(double rsi_1h, double rsi_4h) {
    int s1;
    if (rsi_1h < 20) s1 = 10;
    else if (rsi_1h < 25) s1 = 8;
    else if (rsi_1h < 30) s1 = 6;
    else if (rsi_1h < 35) s1 = 4;
    else if (rsi_1h < 45) s1 = 1;
    else if (rsi_1h < 55) s1 = 0;
    else if (rsi_1h < 60) s1 = -1;
    else if (rsi_1h < 65) s1 = -3;
    else if (rsi_1h < 70) s1 = -5;
    else if (rsi_1h < 75) s1 = -7;
    else s1 = -10;
    int s4;
    if (rsi_4h < 25) s4 = 8;
    else if (rsi_4h < 35) s4 = 4;
    else if (rsi_4h < 55) s4 = 0;
    else if (rsi_4h < 65) s4 = -3;
    else if (rsi_4h < 75) s4 = -6;
    else s4 = -8;
    return core::py_round(clamp10(0.6 * s1 + 0.4 * s4), 1);
}

// Comparisons are strict, so h = 0 falls into the -1 band and h = 0.0005 scores 5.
int score_macd(double h) {
    // Absolute price units, sized for a price near 0.15.
    if (h > 0.0005) return 8;
    if (h > 0.0002) return 5;
    if (h > 0) return 2;
    if (h > -0.0001) return -1;
    if (h > -0.0003) return -4;
    return -7;
}

// Each band is half-open on the right: %B 0.5 gives 0, and anything at or above 0.95, including
// values above 1, gives -10.
int score_bollinger(double b) {
    if (b < 0.05) return 10;
    if (b < 0.15) return 7;
    if (b < 0.25) return 4;
    if (b < 0.35) return 2;
    if (b < 0.65) return 0;
    if (b < 0.75) return -2;
    if (b < 0.85) return -5;
    if (b < 0.95) return -7;
    return -10;
}

// The three terms add up to a value between -7 and +7, so the clamp never binds. A price above a
// rising 1h EMA20 with both crosses bullish scores 7.
int score_trend(double ema20_1h, double ema50_1h, double ema20_4h, double ema50_4h, double price) {
    int s = 0;
    s += ema20_1h > ema50_1h ? 2 : -2;
    s += price > ema20_1h ? 2 : -2;
    s += ema20_4h > ema50_4h ? 3 : -3;
    return clamp10(s);
}

// The BTC band sets the base, and the XLM lead over BTC adds or removes 2. Example: btc 4 and xlm
// 8 give 4, then d = 4 adds 2, for 6. The range is ±8.
int score_btc_correlation(double btc_change, double xlm_change) {
    int s = 0;
    if (btc_change > 5) s = 6;
    else if (btc_change > 3) s = 4;
    else if (btc_change > 1) s = 1;
    else if (btc_change < -5) s = -6;
    else if (btc_change < -3) s = -4;
    else if (btc_change < -1) s = -1;
    const double d = xlm_change - btc_change;
    if (d > 3) s += 2;
    else if (d < -3) s -= 2;
    return clamp10(s);
}

// v is volume relative to its average, so 1.0 is normal. Values from 0.7 up to but not including
// 1.3 score 0.
int score_volume(double v) {
    if (v >= 3.0) return 3;
    if (v >= 2.0) return 2;
    if (v >= 1.3) return 1;
    if (v >= 0.7) return 0;
    if (v >= 0.3) return -1;
    return -2;
}

// Example: an index of 55 scores 0, and 85 scores 7.
int score_fear_greed(double fg) {
    // Follows the crowd: greed scores positive.
    if (fg >= 90) return 10;
    if (fg >= 80) return 7;
    if (fg >= 70) return 4;
    if (fg >= 60) return 2;
    if (fg >= 40) return 0;
    if (fg >= 30) return -2;
    if (fg >= 20) return -4;
    if (fg >= 10) return -7;
    return -10;
}

// Rates from -0.0005 to 0.0005 inclusive score 0. A positive funding rate scores positive.
int score_funding_rate(double r) {
    if (r > 0.002) return 8;
    if (r > 0.001) return 5;
    if (r > 0.0005) return 2;
    if (r < -0.002) return -8;
    if (r < -0.001) return -5;
    if (r < -0.0005) return -2;
    return 0;
}

// Percent of the community voting up. The neutral band runs from 40 to 60, and 60 itself scores 0.
int score_community_sentiment(double up) {
    if (up > 90) return 3;
    if (up > 80) return 2;
    if (up > 60) return 1;
    if (up < 20) return -3;
    if (up < 30) return -2;
    if (up < 40) return -1;
    return 0;
}

// Applied to the weighted sum. Example: v = 0.3 gives 0.7, v = 2.0 gives 1.1, and v = 1.0 leaves
// the sum unchanged.
double volume_multiplier(double v) {
    if (v >= 2.5) return 1.3;
    if (v >= 1.5) return 1.1;
    if (v <= 0.3) return 0.7;
    return 1.0;
}

// There is no fear_greed key here, so compute_score uses its built-in market-intelligence weights
// and the 0.85 scale with this map. The technical weights sum to 0.6.
Json default_weights() {
    Json w = Json::object();
    w["sentiment"] = 0.0;
    w["rsi"] = 0.2;
    w["macd"] = 0.1;
    w["bollinger"] = 0.1;
    w["trend"] = 0.08;
    w["btc_correlation"] = 0.07;
    w["volume"] = 0.05;
    return w;
}

// A "weights" member that is not an object gives the defaults. An object that lacks a technical
// key makes compute_score throw ScoreInputError.
Json weights_in_use(const Json& document) {
    if (document.is_object()) {
        const auto it = document.find("weights");
        if (it != document.end() && it->is_object()) return *it;
    }
    return default_weights();
}

Json load_weights() { return weights_in_use(read_weights_document()); }

// A missing key takes its default field by field. The pair is used only when buy > 0 and sell < 0;
// otherwise both values revert to the defaults.
Thresholds thresholds_in_use(const Json& document) {
    Thresholds defaults;
    if (!document.is_object()) return defaults;
    const auto it = document.find("thresholds");
    if (it == document.end() || !it->is_object()) return defaults;
    Thresholds t;
    t.buy = optional_or(*it, "score_threshold_buy", defaults.buy);
    t.sell = optional_or(*it, "score_threshold_sell", defaults.sell);
    // A buy threshold at or below zero would call every flat market a BUY
    // (and the 0.6 x band would flip); such a document is set aside.
    if (!(t.buy > 0 && t.sell < 0)) {
        log()->warn("Seuils de score incoherents (buy={}, sell={}): seuils par defaut 4.0/-4.0",
                       core::py_repr(t.buy), core::py_repr(t.sell));
        return defaults;
    }
    return t;
}

// Every required indicator is checked before any weight is read, so a missing indicator is
// reported before a missing weight.
Json compute_score(const Json& params, const Json& weights_document) {
    const double price = required(params, "price");
    const double rsi_1h = required(params, "rsi_1h");
    const double rsi_4h = required(params, "rsi_4h");
    const double macd_histo = required(params, "macd_histo");
    const double boll_pctb = required(params, "boll_pctb");
    const double buy_ratio = required(params, "buy_ratio");
    const double sell_ratio = required(params, "sell_ratio");
    const double ob_bid_pct = required(params, "ob_bid_pct");
    const double vol_relative = required(params, "vol_relative");
    const double btc_change = required(params, "btc_change");
    const double xlm_change = required(params, "xlm_change");
    const double ema20_1h = required(params, "ema20_1h");
    const double ema50_1h = required(params, "ema50_1h");
    const double ema20_4h = required(params, "ema20_4h");
    const double ema50_4h = required(params, "ema50_4h");
    // Optional inputs still go through the magnitude check, so an out-of-range fear_greed throws
    // instead of taking the default.
    const double fear_greed = input_or(params, "fear_greed", 50);
    const double funding_rate = input_or(params, "funding_rate", 0);
    const double sentiment_up = input_or(params, "xlm_sentiment_up", 50);

    const int s_sent = score_sentiment(buy_ratio, sell_ratio, ob_bid_pct);
    const double s_rsi = score_rsi(rsi_1h, rsi_4h);
    const int s_macd = score_macd(macd_histo);
    const int s_boll = score_bollinger(boll_pctb);
    const int s_trend = score_trend(ema20_1h, ema50_1h, ema20_4h, ema50_4h, price);
    const int s_btc = score_btc_correlation(btc_change, xlm_change);
    const int s_vol = score_volume(vol_relative);
    const int s_fg = score_fear_greed(fear_greed);
    const int s_fund = score_funding_rate(funding_rate);
    const int s_comm = score_community_sentiment(sentiment_up);

    const Json weights = weights_in_use(weights_document);
    const double w_rsi = required_weight(weights, "rsi");
    const double w_macd = required_weight(weights, "macd");
    const double w_boll = required_weight(weights, "bollinger");
    const double w_trend = required_weight(weights, "trend");
    const double w_btc = required_weight(weights, "btc_correlation");
    const double w_vol = required_weight(weights, "volume");
    // Tries "sentiment", then "contrarian", then 0.4. The value only appears in the output because
    // s_sent is always 0.
    const double w_sent =
        weight_of(weights, "sentiment").value_or(weight_of(weights, "contrarian").value_or(0.4));

    // A map without fear_greed keeps 85 % of its technical weights and adds fixed intelligence
    // weights of 0.08, 0.04 and 0.03, which total 0.15. A map with fear_greed supplies its own
    // weights at scale 1, and a non-numeric fear_greed weight counts as 0.
    double w_fg = 0.08, w_fund = 0.04, w_comm = 0.03, scale = 1.0 - 0.15;
    if (weights.contains("fear_greed")) {
        // An optimised map carries the market-intelligence weights itself.
        w_fg = weight_of(weights, "fear_greed").value_or(0.0);
        w_fund = weight_of(weights, "funding_rate")
                     .value_or(weight_of(weights, "funding").value_or(0.04));
        w_comm = weight_of(weights, "community").value_or(0.03);
        scale = 1.0;
    }

    // Worked example with the default map: rsi 3.6, macd 5, bollinger 4, trend 7, btc 1 and volume
    // 0 give 0.72 + 0.5 + 0.4 + 0.56 + 0.07 = 2.25. Times 0.85 this is 1.9125; with neutral
    // intelligence scores the raw value is 1.9125, which becomes 1.91 at multiplier 1.0.
    const double raw = scale * (s_sent * w_sent + s_rsi * w_rsi + s_macd * w_macd +
                                s_boll * w_boll + s_trend * w_trend + s_btc * w_btc +
                                s_vol * w_vol) +
                       s_fg * w_fg + s_fund * w_fund + s_comm * w_comm;
    const double multiplier = volume_multiplier(vol_relative);
    // Rounded once here and again after the adjustments, as each step works from two-decimal
    // values.
    double final_score = core::py_round(raw * multiplier, 2);

    if (params.is_object()) {
        const auto pattern = params.find("pattern_signal");
        if (pattern != params.end() && pattern->is_string()) {
            // pattern_strength defaults to 1, which gives ±0.15. Any other pattern text adds
            // nothing.
            const double strength = input_or(params, "pattern_strength", 1);
            if (*pattern == "BULLISH") final_score += 0.15 * strength;
            else if (*pattern == "BEARISH") final_score -= 0.15 * strength;
        }
        if (auto whale = input_number(params, "whale_boost")) final_score += *whale;
        const auto atr = params.find("atr_regime");
        if (atr != params.end() && atr->is_string()) {
            // The ATR factor comes last, so it also scales the pattern and whale adjustments.
            if (*atr == "TRES_BASSE") final_score *= 1.1;
            else if (*atr == "TRES_HAUTE") final_score *= 0.8;
        }
    }
    final_score = core::py_round(final_score, 2);

    const Thresholds th = thresholds_in_use(weights_document);
    const double a = std::fabs(final_score);
    // Checked before the action ladder, because a non-finite score would match no band
    // consistently and the confidence cast would be undefined.
    if (!std::isfinite(final_score))
        throw ScoreRangeError("score non fini: entrees hors limites");
    // Only the range min/max below can use, so the cast is always defined.
    auto trunc_int = [](double x) { return static_cast<int>(std::trunc(std::clamp(x, -1e6, 1e6))); };
    std::string action;
    int confidence;
    // Ladder with thresholds 4 and -4: 1.91 is below 0.6*4 = 2.4 and above -2.4, and since |1.91|
    // >= 1.5 the result is HOLD with confidence min(10, trunc(4.91)) = 4. Scores between 0.6 times
    // a threshold and the threshold are a weaker BUY or SELL, with a base of 3 instead of 4.
    if (final_score >= th.buy) {
        action = "BUY";
        confidence = std::min(10, trunc_int(4 + a));
    } else if (final_score >= 0.6 * th.buy) {
        action = "BUY";
        confidence = std::min(10, trunc_int(3 + a));
    } else if (final_score <= th.sell) {
        action = "SELL";
        confidence = std::min(10, trunc_int(4 + a));
    } else if (final_score <= 0.6 * th.sell) {
        action = "SELL";
        confidence = std::min(10, trunc_int(3 + a));
    } else if (a >= 1.5) {
        action = "HOLD";
        confidence = std::min(10, trunc_int(3 + a));
    } else if (a >= 0.8) {
        action = "HOLD";
        // In a near-flat HOLD, confidence rises as the score nears 0. Example: |score| 1.0 gives
        // 4, 0.2 gives trunc(4.6) = 4, and 0 gives 5.
        confidence = std::max(3, trunc_int(5 - a));
    } else {
        action = "HOLD";
        confidence = std::max(2, trunc_int(5 - 2 * a));
    }

    // Nudges come after the action is fixed and never re-decide it.
    if (auto d = input_number(params, "dist_support_pct");
        d && *d < 0.5 && (action == "BUY" || action == "HOLD")) {
        confidence = std::min(10, confidence + 1);
        final_score += 0.5;
    }
    if (auto d = input_number(params, "dist_resistance_pct");
        d && *d < 0.5 && (action == "SELL" || action == "HOLD")) {
        confidence = std::min(10, confidence + 1);
        final_score -= 0.5;
    }

    Json scores = Json::object();
    // Reports the technical weights as actually applied, after the scale. The three intelligence
    // weights sit outside the scale and are shown unchanged.
    auto effective = [scale](double w) { return core::py_round(w * scale, 4); };
    scores["sentiment"] = score_entry(s_sent, effective(w_sent));
    scores["rsi"] = score_entry(s_rsi, effective(w_rsi));
    scores["macd"] = score_entry(s_macd, effective(w_macd));
    scores["bollinger"] = score_entry(s_boll, effective(w_boll));
    scores["trend"] = score_entry(s_trend, effective(w_trend));
    scores["btc_correlation"] = score_entry(s_btc, effective(w_btc));
    scores["volume"] = score_entry(s_vol, effective(w_vol));
    scores["fear_greed"] = score_entry(s_fg, w_fg);
    scores["funding_rate"] = score_entry(s_fund, w_fund);
    scores["community_xlm"] = score_entry(s_comm, w_comm);

    Json result = Json::object();
    result["scores"] = std::move(scores);
    // raw_score is taken before the volume multiplier and the adjustments, so it differs from
    // final_score whenever either of them applies.
    result["raw_score"] = core::py_round(raw, 2);
    result["vol_multiplier"] = multiplier;
    result["final_score"] = final_score;
    result["action"] = action;
    result["confidence"] = confidence;
    result["weights_source"] = "ml_adjusted";
    return result;
}

Json compute_score(const Json& params) { return compute_score(params, read_weights_document()); }

namespace {

Json number_property(const char* description) {
    Json p = Json::object();
    p["type"] = "number";
    if (description) p["description"] = description;
    return p;
}

// Lists as required exactly the fifteen indicators that compute_score reads through required. The
// three optional ones carry their defaults in the descriptions.
Json compute_score_schema() {
    Json props = Json::object();
    props["price"] = number_property("Prix actuel");
    props["rsi_1h"] = number_property("RSI 14 sur 1h (0-100)");
    props["rsi_4h"] = number_property("RSI 14 sur 4h (0-100)");
    props["macd_histo"] = number_property("MACD histogram (1h)");
    props["boll_pctb"] = number_property("Bollinger %B (1h, 0-1+)");
    props["buy_ratio"] = number_property("Ratio volume acheteur (0-1)");
    props["sell_ratio"] = number_property("Ratio volume vendeur (0-1)");
    props["ob_bid_pct"] = number_property("Pourcentage bid dans l'orderbook (0-100)");
    props["vol_relative"] = number_property("Volume relatif vs moyenne 20 (1.0 = normal)");
    props["btc_change"] = number_property("Variation BTC 24h (%)");
    props["xlm_change"] = number_property("Variation XLM 24h (%)");
    props["ema20_1h"] = number_property(nullptr);
    props["ema50_1h"] = number_property(nullptr);
    props["ema20_4h"] = number_property(nullptr);
    props["ema50_4h"] = number_property(nullptr);
    props["fear_greed"] = number_property("Optionnel, defaut 50. Index Fear & Greed (0-100)");
    props["funding_rate"] = number_property("Optionnel, defaut 0. Funding rate futures");
    props["xlm_sentiment_up"] =
        number_property("Optionnel, defaut 50. Sentiment XLM communautaire (0-100)");

    Json params = Json::object();
    params["type"] = "object";
    params["description"] = "Dictionnaire des indicateurs marche.";
    params["properties"] = std::move(props);
    params["required"] = Json::array({"price", "rsi_1h", "rsi_4h", "macd_histo", "boll_pctb",
                                      "buy_ratio", "sell_ratio", "ob_bid_pct", "vol_relative",
                                      "btc_change", "xlm_change", "ema20_1h", "ema50_1h",
                                      "ema20_4h", "ema50_4h"});
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = Json::object({{"params", std::move(params)}});
    schema["required"] = Json::array({"params"});
    return schema;
}

// A missing or non-object params becomes {}, so compute_score reports the first indicator, price,
// as missing.
core::Task<Json> run_compute_score_tool(Json args) {
    Json params = Json::object();
    if (args.is_object()) {
        const auto it = args.find("params");
        if (it != args.end() && it->is_object()) params = *it;
    }
    // The store read and the computation run on the worker pool. ScoreRangeError becomes an error
    // record, while ScoreInputError is not caught here and leaves the task.
    auto work = core::run_sync([params = std::move(params)] {
        try {
            return compute_score(params);
        } catch (const ScoreRangeError& e) {
            return Json{{"error", std::string(e.what())}};
        }
    });
    Json result = co_await std::move(work);
    co_return core::mcp_result(result);
}

}  // namespace

core::SdkTool compute_score_tool() {
    return core::tool(
        "compute_score",
        "Calcule le score ML pondere (-10 a +10) a partir de 14 indicateurs marche. Retourne "
        "{score, confidence, action \u2208 BUY|SELL|HOLD, details}. Read-only, idempotent. Les "
        "poids sont charges depuis ml_weights.json (ajustes par ml_optimize_weights).",
        compute_score_schema(), [](Json args) { return run_compute_score_tool(std::move(args)); });
}

}  // namespace orvane::analysis::scoring_engine
