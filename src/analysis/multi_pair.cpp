/*
 * Builds the multi-pair analysis served by the multi_pair_analysis tool. It covers XLM signals on
 * three quote markets triangulated into one direction, average hourly and weekday returns of
 * XLMEUR, and Pearson correlations of XLM's hourly returns with four other assets. Fetches go
 * through the default toolkit's cached klines and tickers and run on their own threads through
 * side_by_side, bounded by the timeouts in the process-wide options. time_analysis,
 * correlation_matrix and all_analysis each check the cache under the toolkit's prefix before
 * computing, then store what they compute with their own lifetime. The *_of functions and pearson
 * compute only from data passed in, touching neither toolkit nor cache.
 */
#include "analysis/multi_pair.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "cache/cache.hpp"
#include "core/logging.hpp"
#include "core/numbers.hpp"
#include "core/runtime.hpp"
#include "core/thread_call.hpp"
#include "core/time.hpp"
#include "market/binance_tools.hpp"

namespace orvane::analysis::multi_pair {

using core::py_round;
using price_history::Candle;

namespace {

// The logger is created on first use; a function-local static is initialised only once, even under
// concurrent first calls.
std::shared_ptr<spdlog::logger> log() {
    static const auto logger = core::get_logger("xlm.analysis");
    return logger;
}

// Guards g_options. Readers take a copy under the lock, so a call keeps the options it started
// with even if set_options runs meanwhile.
std::mutex g_options_mutex;
MultiPairOptions g_options;

// Keys get the toolkit's cache prefix before use, and lifetimes are in seconds. The combined
// result lives 60 s while its parts live 300 s, so a new combined result can be assembled from
// parts still cached.
constexpr const char* kTimeKey = "time_analysis:XLMEUR:500h";
constexpr const char* kCorrelationKey = "correlation_matrix:XLM:5assets:168h";
constexpr const char* kAllKey = "multi:all";
constexpr double kTimeLifetimeS = 300;
constexpr double kCorrelationLifetimeS = 300;
constexpr double kAllLifetimeS = 60;
// Requests 168 hourly candles, one week, per asset for the correlations.
constexpr int kPeriodHours = 168;
// Below this many aligned returns, an asset is left out of the correlations.
constexpr std::size_t kMinCommonReturns = 10;

struct Market {
    const char* name;
    const char* symbol;
};
// Each entry pairs the display key used in the result with the exchange symbol fetched.
constexpr Market kMarkets[] = {
    {"XLM/EUR", "XLMEUR"}, {"XLM/USDT", "XLMUSDT"}, {"XLM/BTC", "XLMBTC"}};
// Most assets use EUR quotes; SOL is fetched against USDT.
constexpr Market kAssets[] = {{"XLM", "XLMEUR"},
                              {"BTC", "BTCEUR"},
                              {"ETH", "ETHEUR"},
                              {"SOL", "SOLUSDT"},
                              {"ADA", "ADAEUR"}};
// Indexed by the weekday slot that local_slot returns.
constexpr const char* kWeekdays[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                     "Friday", "Saturday", "Sunday"};

// Each call asks for the current default toolkit. Callers that start threads capture the returned
// pointer, so it stays alive for them.
std::shared_ptr<market::binance_tools::BinanceToolkit> toolkit() {
    return market::binance_tools::default_toolkit();
}

std::string cache_key(const std::string& key) {
    return toolkit()->options().cache_prefix + key;
}

// An injected clock, when set, replaces the real clock, so time_analysis can be run at a fixed
// "now".
core::Clock& clock_of(const MultiPairOptions& o) {
    return o.clock ? *o.clock : core::real_clock();
}

// Accepts numbers and numeric strings. Anything missing, non-object or unparsable becomes NaN,
// which callers test with isfinite.
double number_of(const Json& j, const char* key) {
    if (!j.is_object()) return NAN;
    const auto it = j.find(key);
    if (it == j.end()) return NAN;
    if (it->is_number()) return it->get<double>();
    if (it->is_string()) return core::parse_number(it->get<std::string>()).value_or(NAN);
    return NAN;
}

// Returns the mean over the half-open range [from, to); an empty range gives 0.
double mean_of(const std::vector<double>& xs, std::size_t from, std::size_t to) {
    return to > from ? core::sum_range(xs, from, to) / static_cast<double>(to - from) : 0.0;
}

// Example: 9 gives "09:00".
std::string hour_label(int hour) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d:00", hour);
    return buf;
}


// Truncates to whole seconds; for example 2500 ms reads "2s".
std::string seconds_text(std::chrono::milliseconds d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

// Runs the named calls side by side and gives each one's result, or the
// failure (its message) of those that failed or were not done by the
// deadline.
struct Outcome {
    // Set on success; otherwise error holds the message.
    std::optional<Json> value;
    std::string error;
};
std::vector<Outcome> side_by_side(std::vector<std::function<Json()>> calls,
                                  std::chrono::milliseconds limit) {
    // Every call starts on its own ThreadCall before any result is awaited, so all of them run at
    // once.
    std::vector<std::unique_ptr<core::ThreadCall<Json>>> running;
    running.reserve(calls.size());
    for (auto& c : calls) running.push_back(std::make_unique<core::ThreadCall<Json>>(std::move(c)));
    // One deadline is shared by all calls. The total wait is bounded by limit, not by limit per
    // call, and a call reached late in the loop gets only the time that is left.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<Outcome> out(running.size());
    for (std::size_t i = 0; i < running.size(); ++i) {
        try {
            // An empty result means the deadline passed, and the error then reports the limit in
            // seconds.
            if (auto r = running[i]->get(deadline))
                out[i].value = std::move(*r);
            else
                out[i].error = "sans reponse apres " + seconds_text(limit);
        } catch (const std::exception& e) {
            // A call that failed reaches here through get and records its exception message.
            out[i].error = e.what();
        }
    }
    // Outcomes keep the order of the calls, which is how callers match them back to their names.
    return out;
}

std::vector<Candle> hourly_candles(const std::string& symbol, int limit) {
    return price_history::candles_from_rows(toolkit()->get_klines_cached(symbol, "1h", limit));
}

}  // namespace

// Takes effect for every call that reads the options afterwards.
void set_options(MultiPairOptions options) {
    std::lock_guard lock(g_options_mutex);
    g_options = options;
}

// Returns a copy, so callers use it without holding the lock.
MultiPairOptions current_options() {
    std::lock_guard lock(g_options_mutex);
    return g_options;
}

// ------------------------------------------------------------ pair signals

Json pair_signal_of(const Json& ticker, const std::vector<Candle>& candles) {
    // The price is the one required field. Without it the pair fails with an exception, which
    // side_by_side turns into an omitted pair.
    const double price = number_of(ticker, "lastPrice");
    if (!std::isfinite(price)) throw std::runtime_error("ticker 24h sans lastPrice");
    const double change = number_of(ticker, "priceChangePercent");
    const double quote_volume = number_of(ticker, "quoteVolume");

    const auto closes = price_history::closes_of(candles);
    // Momentum compares the last close with the one four candles earlier. Example: 0.1000 then
    // 0.1020 gives 2%. With fewer than five closes, or a non-positive earlier close, it stays 0.
    double momentum = 0.0;
    if (closes.size() >= 5) {
        const double back = closes[closes.size() - 5];
        if (back > 0) momentum = (closes.back() - back) / back * 100.0;
    }
    std::vector<double> volumes;
    for (const auto& c : candles) volumes.push_back(c.volume);
    const std::size_t n = volumes.size();
    // Compares the mean volume of the last three candles with that of the three before. Example:
    // older 100 and recent 130, which is above 120, reads INCREASING. With fewer than six candles
    // older equals recent and the trend is STABLE; with fewer than three both are 0.
    const double recent = n >= 3 ? mean_of(volumes, n - 3, n) : 0.0;
    const double older = n >= 6 ? mean_of(volumes, n - 6, n - 3) : recent;
    const char* trend = recent > 1.2 * older   ? "INCREASING"
                        : recent < 0.8 * older ? "DECREASING"
                                               : "STABLE";

    Json r = Json::object();
    r["price"] = price;
    // A missing 24h change or quote volume is reported as 0.
    r["change_24h_pct"] = std::isfinite(change) ? change : 0.0;
    r["volume_24h"] = std::isfinite(quote_volume) ? py_round(quote_volume, 2) : 0.0;
    r["momentum_5h_pct"] = py_round(momentum, 3);
    r["volume_trend"] = trend;
    return r;
}

Json triangulate(const Json& pairs) {
    // Only pairs with a finite momentum are counted.
    int up = 0, down = 0, counted = 0;
    for (const auto& [_, p] : pairs.items()) {
        const double m = number_of(p, "momentum_5h_pct");
        if (!std::isfinite(m)) continue;
        ++counted;
        if (m > 0) ++up;
        if (m < 0) ++down;
    }
    std::string triangulation = "MIXED";
    // Requires unanimity among the counted pairs: all positive gives BULLISH, all negative
    // BEARISH. A momentum of exactly 0 blocks both, and with no counted pair the result stays
    // MIXED.
    if (counted > 0 && up == counted) triangulation = "BULLISH";
    if (counted > 0 && down == counted) triangulation = "BEARISH";

    double btc_change = 0.0;
    // Without the XLM/BTC pair the change is taken as 0 and the divergence reads CORRELATED.
    // Beyond ±1% it names the side that did better.
    if (pairs.contains("XLM/BTC")) {
        const double c = number_of(pairs["XLM/BTC"], "change_24h_pct");
        if (std::isfinite(c)) btc_change = c;
    }
    Json r = Json::object();
    r["pairs"] = pairs;
    r["triangulation"] = triangulation;
    r["btc_divergence"] = btc_change > 1    ? "XLM_OUTPERFORMS_BTC"
                          : btc_change < -1 ? "BTC_OUTPERFORMS_XLM"
                                            : "CORRELATED";
    // The boost is 2 only for a unanimous triangulation.
    r["confidence_boost"] = triangulation == "MIXED" ? 0 : 2;
    return r;
}

Json get_pair_signals() {
    const auto options = current_options();
    // The toolkit is fetched once and captured by each call, so all three markets use the same
    // instance.
    const auto kit = toolkit();
    std::vector<std::function<Json()>> calls;
    for (const auto& m : kMarkets) {
        // Each market costs a 24h ticker and 20 hourly candles, fetched on its own thread.
        calls.emplace_back([kit, symbol = std::string(m.symbol)] {
            const Json ticker = kit->get_ticker_24h_cached(symbol);
            return pair_signal_of(ticker, price_history::candles_from_rows(
                                              kit->get_klines_cached(symbol, "1h", 20)));
        });
    }
    const auto outcomes = side_by_side(std::move(calls), options.fetch_timeout);
    Json pairs = Json::object();
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        // A failed or late market is left out and logged at debug level; the triangulation then
        // uses the markets that answered.
        if (outcomes[i].value)
            pairs[kMarkets[i].name] = *outcomes[i].value;
        else
            log()->debug("Multi-paires: {} ignore ({})", kMarkets[i].name, outcomes[i].error);
    }
    return triangulate(pairs);
}

// ------------------------------------------------------------ time analysis

Json time_analysis_of(const std::vector<Candle>& candles, std::chrono::system_clock::time_point now) {
    struct Group {
        std::vector<double> returns, volumes;
    };
    std::map<int, Group> hours;
    std::array<Group, 7> days;
    for (const auto& c : candles) {
        // A non-positive open has no defined return, so the whole candle is skipped, volume
        // included.
        if (!(c.open > 0)) continue;
        const double ret = (c.close - c.open) / c.open * 100.0;
        // Hour and weekday are taken in local time.
        const auto [hour, day] = price_history::local_slot(core::from_epoch_ms(c.ts));
        hours[hour].returns.push_back(ret);
        hours[hour].volumes.push_back(c.volume);
        days[static_cast<std::size_t>(day)].returns.push_back(ret);
        days[static_cast<std::size_t>(day)].volumes.push_back(c.volume);
    }

    Json hour_stats = Json::object();
    Json buy = Json::array(), sell = Json::array();
    // The map yields hours in ascending order, so the buy and sell lists come out sorted by hour.
    // Only hours that had candles appear.
    for (const auto& [hour, g] : hours) {
        // The average is rounded to 4 decimals before the ±0.05 thresholds apply. Example: an hour
        // averaging 0.06% joins the buy list, while one at -0.03% joins neither list.
        const double avg = py_round(mean_of(g.returns, 0, g.returns.size()), 4);
        const auto wins = std::count_if(g.returns.begin(), g.returns.end(),
                                        [](double r) { return r > 0; });
        Json h = Json::object();
        h["avg_return_pct"] = avg;
        h["avg_volume"] = py_round(mean_of(g.volumes, 0, g.volumes.size()), 2);
        // A group exists only once a return was pushed into it, so the divisor is at least 1.
        h["win_rate_pct"] =
            py_round(static_cast<double>(wins) / static_cast<double>(g.returns.size()) * 100.0, 1);
        h["samples"] = g.returns.size();
        const std::string label = hour_label(hour);
        hour_stats[label] = std::move(h);
        if (avg > 0.05) buy.push_back(label);
        if (avg < -0.05) sell.push_back(label);
    }

    Json day_stats = Json::object();
    Json best = nullptr, worst = nullptr;
    double best_avg = 0, worst_avg = 0;
    for (std::size_t d = 0; d < days.size(); ++d) {
        const auto& g = days[d];
        // Days without candles are absent from day_stats and cannot be the best or worst day.
        if (g.returns.empty()) continue;
        const double avg = py_round(mean_of(g.returns, 0, g.returns.size()), 4);
        Json s = Json::object();
        s["avg_return_pct"] = avg;
        s["avg_volume"] = py_round(mean_of(g.volumes, 0, g.volumes.size()), 2);
        s["samples"] = g.returns.size();
        day_stats[kWeekdays[d]] = std::move(s);
        // Strict comparisons: on a tie the earlier day of the week stays.
        if (best.is_null() || avg > best_avg) best = kWeekdays[d], best_avg = avg;
        if (worst.is_null() || avg < worst_avg) worst = kWeekdays[d], worst_avg = avg;
    }

    // now goes through the same local_slot rule as the candles, so the current hour matches the
    // labels in hour_stats.
    const auto [hour_now, day_now] = price_history::local_slot(now);
    const std::string label_now = hour_label(hour_now);
    Json r = Json::object();
    r["hours"] = std::move(hour_stats);
    r["days"] = std::move(day_stats);
    r["best_hours_to_buy"] = buy;
    r["best_hours_to_sell"] = std::move(sell);
    r["best_day"] = std::move(best);
    r["worst_day"] = std::move(worst);
    r["current_hour"] = hour_now;
    r["current_day"] = kWeekdays[day_now];
    // True when the current hour's label is among the buy hours.
    r["is_good_time"] = std::find(buy.begin(), buy.end(), Json(label_now)) != buy.end();
    return r;
}

Json time_analysis() {
    const std::string key = cache_key(kTimeKey);
    // A cached value is used only when it is an object; anything else is recomputed.
    if (Json cached = cache::cache_get(key); cached.is_object()) return cached;
    const auto options = current_options();
    // When all 500 hourly candles come back, each hour slot holds about 20 samples and each
    // weekday slot about 3 hours per day-of-week... that is, about 3 days' worth of candles per
    // weekday.
    Json r = time_analysis_of(hourly_candles("XLMEUR", 500), clock_of(options).now());
    cache::cache_set(key, r, kTimeLifetimeS);
    return r;
}

// ------------------------------------------------------------ correlations

std::optional<double> pearson(const std::vector<double>& a, const std::vector<double>& b) {
    // When the sizes differ, only the first n elements of each are used; fewer than two give no
    // result.
    const std::size_t n = std::min(a.size(), b.size());
    if (n < 2) return std::nullopt;
    const double ma = mean_of(a, 0, n), mb = mean_of(b, 0, n);
    double sab = 0, saa = 0, sbb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double da = a[i] - ma, db = b[i] - mb;
        sab += da * db;
        saa += da * da;
        sbb += db * db;
    }
    // A series that does not move has no correlation with anything: 0/0
    // would be NaN, which no ordering can handle.
    if (!(saa > 0) || !(sbb > 0)) return std::nullopt;
    const double r = sab / std::sqrt(saa * sbb);
    if (!std::isfinite(r)) return std::nullopt;
    // Clamped to [-1, 1] because rounding can push the ratio just past those bounds.
    return std::clamp(r, -1.0, 1.0);
}

Json correlations_of(const std::map<std::string, std::vector<double>>& closes,
                     const std::vector<std::string>& order) {
    // Returns are simple returns, c[i] / c[i-1] - 1. A zero or non-finite close anywhere discards
    // the whole series, not just that step, and the negated test also catches a NaN earlier close.
    const auto returns_of = [](const std::vector<double>& c) -> std::optional<std::vector<double>> {
        std::vector<double> r;
        for (std::size_t i = 1; i < c.size(); ++i) {
            if (!(c[i - 1] != 0) || !std::isfinite(c[i]) || !std::isfinite(c[i - 1]))
                return std::nullopt;
            r.push_back(c[i] / c[i - 1] - 1.0);
        }
        return r;
    };
    struct Row {
        std::string asset;
        double correlation;
    };
    std::vector<Row> rows;
    const auto xlm_it = closes.find("XLM");
    // Without usable XLM returns no row is built, and the result reports N/A with null extremes.
    const auto xlm = xlm_it == closes.end() ? std::nullopt : returns_of(xlm_it->second);
    if (xlm) {
        for (const auto& asset : order) {
            if (asset == "XLM") continue;
            const auto it = closes.find(asset);
            if (it == closes.end()) continue;
            const auto other = returns_of(it->second);
            if (!other) continue;
            // Example: 167 XLM returns against 150 for another asset keep the last 150 of each.
            const std::size_t m = std::min(xlm->size(), other->size());
            if (m < kMinCommonReturns) continue;
            // Aligned on the most recent returns of both.
            const std::vector<double> a(xlm->end() - static_cast<std::ptrdiff_t>(m), xlm->end());
            const std::vector<double> b(other->end() - static_cast<std::ptrdiff_t>(m), other->end());
            const auto r = pearson(a, b);
            if (!r) {
                log()->debug("Correlation XLM/{} ignoree: serie constante", asset);
                continue;
            }
            // Rounded to 3 decimals before sorting and labelling.
            rows.push_back({asset, py_round(*r, 3)});
        }
    }
    // A stable sort by absolute correlation, strongest first, so equal strengths keep the order
    // given by `order`.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) {
        return std::fabs(x.correlation) > std::fabs(y.correlation);
    });

    Json map = Json::object();
    for (const auto& row : rows) {
        const double a = std::fabs(row.correlation);
        Json c = Json::object();
        c["correlation"] = row.correlation;
        // Both thresholds are exclusive. Example: -0.55 has size 0.55, so it reads MODEREE and
        // NEGATIVE.
        c["strength"] = a > 0.7 ? "FORTE" : a > 0.4 ? "MODEREE" : "FAIBLE";
        c["direction"] = row.correlation > 0 ? "POSITIVE" : "NEGATIVE";
        map[row.asset] = std::move(c);
    }
    Json r = Json::object();
    r["correlations"] = std::move(map);
    // Most and least correlated are the first and last rows after sorting by absolute value, so a
    // strong negative correlation can be the most correlated.
    r["most_correlated"] = rows.empty() ? Json(nullptr) : Json(rows.front().asset);
    r["least_correlated"] = rows.empty() ? Json(nullptr) : Json(rows.back().asset);
    r["period_hours"] = kPeriodHours;
    r["insight"] = rows.empty() ? std::string("N/A")
                                : "XLM est le plus correle avec " + rows.front().asset + " (" +
                                      core::py_repr(rows.front().correlation) + ")";
    return r;
}

Json correlation_matrix() {
    const std::string key = cache_key(kCorrelationKey);
    if (Json cached = cache::cache_get(key); cached.is_object()) return cached;
    const auto options = current_options();
    const auto kit = toolkit();
    std::vector<std::function<Json()>> calls;
    for (const auto& a : kAssets) {
        calls.emplace_back([kit, symbol = std::string(a.symbol)] {
            // Closes travel through the outcome as a JSON array and are converted back to numbers
            // below.
            return Json(price_history::closes_of(price_history::candles_from_rows(
                kit->get_klines_cached(symbol, "1h", kPeriodHours))));
        });
    }
    const auto outcomes = side_by_side(std::move(calls), options.fetch_timeout);
    std::map<std::string, std::vector<double>> closes;
    std::vector<std::string> order;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        // order lists every asset, even failed ones. Only successful fetches enter closes, and
        // correlations_of skips the absent ones.
        order.emplace_back(kAssets[i].name);
        if (outcomes[i].value)
            closes[kAssets[i].name] = outcomes[i].value->get<std::vector<double>>();
        else
            log()->debug("Correlations: {} ignore ({})", kAssets[i].name, outcomes[i].error);
    }
    Json r = correlations_of(closes, order);
    cache::cache_set(key, r, kCorrelationLifetimeS);
    return r;
}

// ------------------------------------------------------------ together

Json all_analysis() {
    const std::string key = cache_key(kAllKey);
    if (Json cached = cache::cache_get(key); cached.is_object()) return cached;
    const auto options = current_options();
    const char* names[] = {"multi_pair", "time_analysis", "correlations"};
    // The three parts run at once under part_timeout, while their own fetches use fetch_timeout.
    const auto outcomes = side_by_side({get_pair_signals, time_analysis, correlation_matrix},
                                       options.part_timeout);
    Json r = Json::object();
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        // Any part that failed or timed out aborts the whole result with an exception naming that
        // part, so nothing is cached.
        if (!outcomes[i].value)
            throw std::runtime_error(std::string(names[i]) + ": " + outcomes[i].error);
        r[names[i]] = *outcomes[i].value;
    }
    // The combined record is cached for 60 s, and only when all three parts succeeded.
    cache::cache_set(key, r, kAllLifetimeS);
    return r;
}

namespace {

core::Task<Json> multi_pair_handler(Json) {
    // Arguments are ignored. The blocking all_analysis goes through run_sync and is awaited, and
    // its result passes through json_safe before mcp_result wraps it.
    auto work = core::run_sync([] { return all_analysis(); });
    Json r = co_await std::move(work);
    co_return core::mcp_result(core::json_safe(r));
}

}  // namespace

core::SdkTool multi_pair_tool() {
    // Registered without parameters; each invocation goes to multi_pair_handler.
    return core::tool("multi_pair_analysis",
                      "Multi-paires: triangulation, time analysis, correlations", core::NO_PARAMS(),
                      [](Json args) { return multi_pair_handler(std::move(args)); });
}

}  // namespace orvane::analysis::multi_pair
