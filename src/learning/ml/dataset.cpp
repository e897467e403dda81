/*
 * Loads exchange kline pages into a time-indexed price history, then pairs the agent's BUY trades
 * with candle rows to build a labelled training set. load_candles pages backwards from the newest
 * rows, using the oldest open time seen so far as the next end time. It then replays the pages
 * oldest first, skipping repeated times and rows whose open, high, low or close cannot be read.
 * make_labels and build_training_dataset share one labelling rule: a row is 1 when the close
 * `horizon` rows later beats its close by more than min_return. build_training_dataset runs
 * engineer on the candles first, so each kept row's features are read back by the table's feat_
 * names in that order.
 */
#include "learning/ml/dataset.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "core/logging.hpp"
#include "core/numbers.hpp"
#include "core/progress.hpp"
#include "core/time.hpp"
#include "market/binance_rest.hpp"
#include "market/binance_tools.hpp"

namespace orvane::learning::ml {

namespace {

constexpr const char* kLogger = "xlm.ml.dataset";
auto log() { return core::get_logger(kLogger); }

constexpr int kPage = 1000;  // Binance's most klines per request

// Recorded as the volume when a row's volume cannot be read, so the candle is still kept.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Accepts a JSON number or a numeric string, so string-encoded prices are read too; infinities and
// NaN become nullopt, so callers treat them like unreadable values.
std::optional<double> number_of(const Json& v) {
    std::optional<double> x;
    if (v.is_number()) x = v.get<double>();
    else if (v.is_string()) x = core::parse_number(v.get<std::string>());
    if (x && !std::isfinite(*x)) x.reset();
    return x;
}

// The first key present decides. A non-empty string is returned and a null moves on to the next
// key. Anything else, such as a number or an empty string, ends the search with nullopt, so
// {timestamp: 5, time: "..."} yields nullopt.
std::optional<std::string> trade_time_text(const Json& trade) {
    for (const char* key : {"timestamp", "executed_at", "time"}) {
        if (!trade.contains(key)) continue;
        const Json& v = trade[key];
        if (v.is_string() && !v.get<std::string>().empty()) return v.get<std::string>();
        if (!v.is_null()) return std::nullopt;
    }
    return std::nullopt;
}

// Case-insensitive, so "buy" and "Buy" count; a non-object trade, or a missing or non-string
// action, is not a buy.
bool is_buy(const Json& trade) {
    if (!trade.is_object() || !trade.contains("action") || !trade["action"].is_string()) return false;
    std::string a = trade["action"].get<std::string>();
    for (auto& c : a) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return a == "BUY";
}

}  // namespace

backtest::PriceHistory load_candles(const std::string& symbol, const std::string& interval,
                                    int limit) {
    backtest::PriceHistory out;
    if (limit <= 0) return out;
    // Estimated request count, used only as the progress total: limit 2500 gives (2500 + 999) /
    // 1000 = 3.
    const std::size_t pages = (static_cast<std::size_t>(limit) + kPage - 1) / kPage;
    core::Progress progress(kLogger, "Bougies " + symbol + " " + interval,
                            std::to_string(limit) + " demandees");
    auto client = market::binance_tools::get_client();
    // Pages from the newest back, each prepended.
    std::vector<Json> chunks;
    std::size_t held = 0;
    std::optional<std::int64_t> end_ms;
    for (std::size_t page = 1; held < static_cast<std::size_t>(limit); ++page) {
        // A request asks only for what is still missing: with limit 2500 and 2000 held, it asks
        // for 500.
        const int want = static_cast<int>(std::min<std::size_t>(kPage, limit - held));
        // The first request has no end time, so it returns the newest rows; each later one ends
        // just before the oldest row already held.
        Json rows = client->klines(symbol, interval, want, std::nullopt, end_ms);
        if (!rows.is_array() || rows.empty()) break;
        // The page's oldest open time is found by scanning every row rather than assuming the
        // first row is oldest.
        std::optional<std::int64_t> oldest;
        for (const auto& r : rows)
            if (r.is_array() && !r.empty() && r[0].is_number_integer()) {
                const auto t = r[0].get<std::int64_t>();
                if (!oldest || t < *oldest) oldest = t;
            }
        held += rows.size();
        // std::max keeps the shown total from falling below the current page number.
        progress.step("page", page, std::max(page, pages), std::to_string(rows.size()) + " bougies");
        chunks.push_back(std::move(rows));
        // No older page to ask for, or Binance ignored the end time.
        if (!oldest || (end_ms && *oldest > *end_ms)) break;
        // A page shorter than requested means no older rows remain.
        if (static_cast<int>(chunks.back().size()) < want) break;
        // Ending one millisecond before the oldest held row keeps the next page from repeating it.
        end_ms = *oldest - 1;
    }
    std::optional<std::int64_t> last_time;
    // Pages were fetched newest first, so walking them in reverse yields the oldest rows first.
    for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
        for (const auto& r : *it) {
            // Needs at least six fields: open time, then open, high, low, close and volume.
            if (!r.is_array() || r.size() < 6 || !r[0].is_number_integer()) continue;
            const auto t = r[0].get<std::int64_t>();
            const auto o = number_of(r[1]), h = number_of(r[2]), l = number_of(r[3]),
                       c = number_of(r[4]), v = number_of(r[5]);
            // Only the four prices are required; a missing volume keeps the row with NaN volume.
            if (!o || !h || !l || !c) continue;
            // Oldest first, once each, whatever the pages overlapped.
            if (last_time && t <= *last_time) continue;
            last_time = t;
            out.push_back(t, *o, *h, *l, *c, v ? *v : kNaN);
        }
    }
    // When more rows were collected than asked for, keeps only the newest `limit`.
    if (out.size() > static_cast<std::size_t>(limit)) out = out.slice(out.size() - limit, out.size());
    // Marks the history as indexed by open time; build_training_dataset uses this flag to align
    // trades by timestamp instead of by price.
    out.time_indexed = true;
    progress.finish(std::to_string(out.size()) + " bougies");
    return out;
}

std::vector<std::optional<int>> make_labels(const backtest::PriceHistory& candles, int horizon,
                                            double min_return) {
    const std::size_t n = candles.size();
    std::vector<std::optional<int>> out(n);
    // A horizon below 1 leaves every label nullopt.
    if (horizon < 1) return out;
    const auto h = static_cast<std::size_t>(horizon);
    // Rows without h later rows stay nullopt: with n = 10 and h = 3, only rows 0..6 are labelled.
    for (std::size_t i = 0; i + h < n; ++i) {
        const double c = candles.close[i];
        const double r = (candles.close[i + h] - c) / c;
        // The comparison is strict, so closes 2.00 then 2.02 with min_return 0.01 give r = 0.01
        // and label 0. A zero close makes r infinite or NaN: +inf labels 1, while NaN and -inf
        // label 0.
        out[i] = r > min_return ? 1 : 0;
    }
    return out;
}

TrainingDataset build_training_dataset(const Json& trades, const backtest::PriceHistory& candles,
                                       int horizon, double min_return,
                                       const std::vector<int>& windows) {
    TrainingDataset ds;
    ds.horizon = horizon;
    ds.min_return = min_return;
    // Features are computed before the early return, so even an empty dataset carries
    // feature_names.
    const FeatureTable table = engineer(candles, windows);
    ds.feature_names = table.feature_names();
    const std::size_t n = candles.size();
    if (!trades.is_array() || n == 0 || horizon < 1) return ds;
    const auto h = static_cast<std::size_t>(horizon);
    auto has_future = [&](std::size_t i) { return i + h < n; };

    std::vector<std::size_t> kept;
    for (const auto& trade : trades) {
        // Only BUY trades with a non-null price are used; on the time-indexed path the price is
        // checked for presence but never read.
        if (!is_buy(trade) || !trade.contains("price") || trade["price"].is_null()) continue;
        if (candles.time_indexed) {
            const auto text = trade_time_text(trade);
            if (!text) continue;
            const auto when = core::parse_iso(*text);
            // A trade whose date text does not parse is skipped.
            if (!when) continue;
            const std::int64_t ms = core::epoch_ms(*when);
            // The last candle opened at or before the trade.
            const auto it = std::upper_bound(candles.index.begin(), candles.index.end(), ms);
            // A trade earlier than the first candle has no candle and is skipped.
            if (it == candles.index.begin()) continue;
            const auto i = static_cast<std::size_t>(it - candles.index.begin()) - 1;
            // Trades lacking h later candles are dropped, because their outcome is unknown.
            if (has_future(i)) kept.push_back(i);
        } else {
            // A table without times: the candle of the nearest close.
            const auto price = number_of(trade["price"]);
            // A non-positive or unreadable price cannot be matched and is skipped.
            if (!price || *price <= 0) continue;
            std::size_t best = 0;
            // Linear scan; on ties the earliest row is kept, because only a strictly smaller
            // distance replaces best.
            for (std::size_t i = 1; i < n; ++i)
                if (std::fabs(candles.close[i] - *price) < std::fabs(candles.close[best] - *price))
                    best = i;
            // Tries the predecessor, then the nearest row, then the successor, and keeps the first
            // with h later candles; at best = 0 the -1 step is skipped.
            for (long long d : {-1LL, 0LL, 1LL}) {
                const long long i = static_cast<long long>(best) + d;
                if (i < 0 || i >= static_cast<long long>(n)) continue;
                if (has_future(static_cast<std::size_t>(i))) {
                    kept.push_back(static_cast<std::size_t>(i));
                    break;
                }
            }
        }
    }
    // Several trades can map to the same candle; each becomes its own sample.
    for (auto i : kept) {
        const double c = candles.close[i];
        // Uses the same return and threshold as make_labels, so labels match for the same row.
        const double r = (candles.close[i + h] - c) / c;
        // Missing feature values arrive as 0 through FeatureTable::row.
        ds.X.push_back(table.row(i, ds.feature_names));
        ds.y.push_back(r > min_return ? 1 : 0);
        ds.indices.push_back(i);
        ds.timestamps.push_back(candles.index_text(i));
        ds.forward_returns.push_back(r);
    }
    log()->info("Dataset: {} trades alignes sur {} bougies ({} features)", ds.size(), n,
                ds.feature_names.size());
    return ds;
}

}  // namespace orvane::learning::ml
