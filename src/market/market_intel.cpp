/*
 * Gathers market context for the model and the cycle's score: a funding-rate trend from the
 * futures API, three news items (global market, Stellar coin, Fear & Greed), and rebalancing
 * advice built from the account's balances and the XLMEUR price. Each collection starts its reads
 * at once on ThreadCall threads and waits for all of them against one deadline built from the
 * options' wait, so the slowest part bounds the whole call. Options live in one process-wide slot
 * behind a mutex, and every public operation copies them through current_options before it starts.
 * Funding and news failures become neutral records that carry the error text, while a rebalancing
 * failure propagates. all_intel caches its combined record per account prefix, and the funding
 * record has its own cache.
 */
#include "market/market_intel.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <utility>

#include "cache/cache.hpp"
#include "core/logging.hpp"
#include "core/numbers.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "core/thread_call.hpp"
#include "market/liquidations.hpp"
#include "store/db.hpp"

namespace orvane::market::market_intel {

using liquidations::BadField;
using liquidations::Fetched;
using liquidations::need_number;
using liquidations::read_number;

namespace {

// The function-local static means the logger is looked up once, on first use, and C++ makes that
// initialisation thread-safe.
std::shared_ptr<spdlog::logger> log() {
    static auto instance = core::get_logger("xlm.intel");
    return instance;
}

// Function-local statics exist before any caller needs them, whatever the static initialisation
// order; the slot below may only be read or written while this mutex is held.
std::mutex& options_mutex() {
    static std::mutex m;
    return m;
}
IntelOptions& options_slot() {
    static IntelOptions o;
    return o;
}

// Drops every trailing slash, so appending paths that start with '/' never yields a double slash:
// "host/api//" becomes "host/api".
std::string trimmed(std::string url) {
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}
// An empty option falls back to the matching settings value, and both are trimmed the same way.
std::string futures_url(const IntelOptions& o) {
    return trimmed(o.futures_url.empty() ? core::settings().binance_futures_url : o.futures_url);
}
std::string coingecko_url(const IntelOptions& o) {
    return trimmed(o.coingecko_url.empty() ? core::settings().coingecko_url : o.coingecko_url);
}
std::string fear_greed_url(const IntelOptions& o) {
    return trimmed(o.fear_greed_url.empty() ? core::settings().fear_greed_url : o.fear_greed_url);
}

// A null toolkit in the options means the process default.
std::shared_ptr<binance_tools::BinanceToolkit> toolkit_of(const IntelOptions& o) {
    return o.toolkit ? o.toolkit : binance_tools::default_toolkit();
}

// Throws BadField when obj is not an object or lacks key, so the builders below stop on a
// malformed body instead of reading null; inside news_item that exception becomes the source's
// fallback item.
const Json& member(const Json& obj, const char* key) {
    if (!obj.is_object()) throw BadField(std::string("objet attendu pour ") + key);
    const auto it = obj.find(key);
    if (it == obj.end()) throw BadField(std::string(key) + " absent");
    return *it;
}

// The body of a successful answer, or the reason there is none.
const Json& answered(const Fetched& f) {
    // The fetch's error text becomes the exception message, which callers log and copy into the
    // record's error field.
    if (!f.ok()) throw std::runtime_error(f.error);
    return f.body;
}

// Expresses the wait in seconds via core::py_repr, so a 1500 ms wait is reported as 1.5 followed
// by "s".
std::string no_answer_text(std::chrono::milliseconds wait) {
    return "pas de reponse apres " + core::py_repr(static_cast<double>(wait.count()) / 1000) + "s";
}

// ---------------------------------------------------------------- funding

Json funding_failure(const std::string& why) {
    // Uses the same latest_rate, signal and funding_score keys as a successful trend, set to zero,
    // so a reader of the score gets a neutral 0 rather than a missing field.
    Json r = Json::object();
    r["latest_rate"] = 0;
    r["signal"] = "UNAVAILABLE";
    r["funding_score"] = 0;
    r["error"] = why;
    return r;
}

// Fetches the last 10 funding rates and the open interest in parallel, and both must answer before
// the deadline. Any missing answer, failed fetch or unreadable field throws, and get_funding_rate
// turns the exception into funding_failure.
Json funding_trend(const IntelOptions& o) {
    const std::string base = futures_url(o);
    const auto timeout = o.request_timeout;
    // The lambdas capture the URL and timeout by value, so the threads depend on nothing in this
    // stack frame.
    core::ThreadCall<Fetched> rates([base, timeout] {
        return liquidations::fetch_json(
            base + "/fapi/v1/fundingRate?symbol=" + liquidations::kFuturesSymbol + "&limit=10",
            timeout);
    });
    core::ThreadCall<Fetched> interest([base, timeout] {
        return liquidations::fetch_json(
            base + "/fapi/v1/openInterest?symbol=" + liquidations::kFuturesSymbol, timeout);
    });
    // Both gets share one deadline, so the second get only has what the first left over, and the
    // total wait stays within o.wait.
    const auto deadline = std::chrono::steady_clock::now() + o.wait;
    const auto rates_answer = rates.get(deadline);
    const auto interest_answer = interest.get(deadline);
    if (!rates_answer || !interest_answer) throw std::runtime_error(no_answer_text(o.wait));

    const Json& list = answered(*rates_answer);
    if (!list.is_array() || list.empty()) throw BadField("aucun taux de funding");
    std::vector<double> values;
    for (const Json& entry : list)
        values.push_back(need_number(entry, "fundingRate"));
    const long long open_interest =
        liquidations::whole_units(need_number(answered(*interest_answer), "openInterest"));

    // The list is read oldest first: back() is the latest rate, and front() is the oldest one,
    // which the trend compares against.
    const double latest = values.back();
    std::string signal;
    int score = 0;
    // Example: a latest rate of 0.0007 is not above 0.001 but is above 0.0005, so it gives
    // SLIGHTLY_BULLISH with score 1. Any rate from -0.0005 to 0.0005 inclusive falls to NEUTRAL
    // with score 0.
    if (latest > 0.001) {
        signal = "STRONG_BUY \u2014 Funding tres positif, longs dominants";
        score = 3;
    } else if (latest > 0.0005) {
        signal = "SLIGHTLY_BULLISH \u2014 Funding positif, longs dominants";
        score = 1;
    } else if (latest < -0.001) {
        signal = "STRONG_SELL \u2014 Funding tres negatif, shorts dominants";
        score = -3;
    } else if (latest < -0.0005) {
        signal = "SLIGHTLY_BEARISH \u2014 Funding negatif, shorts dominants";
        score = -1;
    } else {
        signal = "NEUTRAL \u2014 Funding equilibre";
    }
    Json r = Json::object();
    r["latest_rate"] = latest;
    r["avg_rate_10"] =
        core::py_round(core::sum_range(values, 0, values.size()) / static_cast<double>(values.size()), 6);
    // The comparison is strict, so a rate equal to the oldest one reads as DECREASING.
    r["trend"] = latest > values.front() ? "INCREASING" : "DECREASING";
    r["open_interest_xlm"] = open_interest;
    r["signal"] = signal;
    r["funding_score"] = score;
    return r;
}

// ------------------------------------------------------------------- news

Json item(const char* source, std::string headline, const char* sentiment, Json data) {
    // Common shape of every news item; the Fear & Greed builder adds funding_score afterwards.
    Json r = Json::object();
    r["source"] = source;
    r["headline"] = std::move(headline);
    r["sentiment"] = sentiment;
    r["data"] = std::move(data);
    return r;
}

// Each name is both the item's source field and the value fallback_item dispatches on.
constexpr const char* kGlobal = "CoinGecko Global";
constexpr const char* kStellar = "CoinGecko XLM";
constexpr const char* kFearGreed = "Fear & Greed Index";

// Builds a NEUTRAL item with neutral numbers in its data, marked with "source": "fallback",
// "fallback": true and the error text.
Json fallback_item(const char* source, const std::string& why) {
    Json data = Json::object();
    std::string headline;
    if (std::string_view(source) == kGlobal) {
        headline = "Crypto market data unavailable [fallback]";
        data["market_cap_change_pct"] = 0;
        data["total_market_cap_eur"] = 0;
        data["btc_dominance_pct"] = 0;
    } else if (std::string_view(source) == kStellar) {
        headline = "Stellar data unavailable [fallback]";
        data["sentiment_up_pct"] = 50;
        data["sentiment_down_pct"] = 50;
        data["market_cap_rank"] = 0;
    } else {
        headline = "Fear & Greed: 50 (Neutral) [fallback]";
        data["value"] = 50;
        data["label"] = "Neutral";
    }
    data["source"] = "fallback";
    Json r = item(source, std::move(headline), "NEUTRAL", std::move(data));
    // Only the Fear & Greed item carries funding_score, as its successful form does.
    if (std::string_view(source) == kFearGreed) r["funding_score"] = 0;
    r["fallback"] = true;
    r["error"] = why;
    return r;
}

// Builds one news item from its answer; any failure gives its fallback.
template <class Build>
Json news_item(const char* source, const std::string& url, std::chrono::milliseconds timeout,
               Build build) {
    // Catching std::exception covers the fetch, a failed answer raised by answered, and BadField
    // from the builder, so one failing source leaves the other items untouched.
    try {
        const Fetched f = liquidations::fetch_json(url, timeout);
        return build(answered(f));
    } catch (const std::exception& e) {
        log()->warn("{} indisponible: {}", source, e.what());
        return fallback_item(source, e.what());
    }
}

// Needs data.market_cap_change_percentage_24h_usd, data.total_market_cap.eur and
// data.market_cap_percentage.btc. A change above +1 is BULLISH and below -1 is BEARISH. Example: a
// change of 1.5 gives "Crypto market up 1.5% 24h" and BULLISH; a change of exactly 0 reads "down"
// but stays NEUTRAL.
Json global_item(const IntelOptions& o) {
    return news_item(kGlobal, coingecko_url(o) + "/api/v3/global", o.request_timeout,
                     [](const Json& body) {
                         const Json& data = member(body, "data");
                         const double change =
                             need_number(data, "market_cap_change_percentage_24h_usd");
                         const double eur = need_number(member(data, "total_market_cap"), "eur");
                         const double btc = need_number(member(data, "market_cap_percentage"), "btc");
                         Json d = Json::object();
                         d["market_cap_change_pct"] = core::py_round(change, 2);
                         // The market cap is reported in billions: 2.5e12 EUR becomes 2500.0.
                         d["total_market_cap_eur"] = core::py_round(eur / 1e9, 1);
                         d["btc_dominance_pct"] = core::py_round(btc, 1);
                         return item(kGlobal,
                                     std::string("Crypto market ") + (change > 0 ? "up" : "down") +
                                         " " + core::fixed(std::fabs(change), 1) + "% 24h",
                                     change > 1 ? "BULLISH" : change < -1 ? "BEARISH" : "NEUTRAL",
                                     std::move(d));
                     });
}

// An absent vote percentage defaults to 50 and an absent rank to 0, which then reads "Stellar rank
// #0". Up votes above 60 give BULLISH and below 40 give BEARISH.
Json stellar_item(const IntelOptions& o) {
    return news_item(
        kStellar,
        coingecko_url(o) +
            "/api/v3/coins/stellar?localization=false&tickers=false&community_data=true"
            "&developer_data=false",
        o.request_timeout, [](const Json& body) {
            const double up = read_number(body, "sentiment_votes_up_percentage").value_or(50);
            const double down = read_number(body, "sentiment_votes_down_percentage").value_or(50);
            const long long rank =
                liquidations::whole_units(read_number(body, "market_cap_rank").value_or(0));
            Json d = Json::object();
            d["sentiment_up_pct"] = up;
            d["sentiment_down_pct"] = down;
            d["market_cap_rank"] = rank;
            return item(kStellar,
                        "Stellar rank #" + std::to_string(rank) + ", community sentiment " +
                            core::fixed(up, 0) + "% positive",
                        up > 60 ? "BULLISH" : up < 40 ? "BEARISH" : "NEUTRAL", std::move(d));
        });
}

// Reads the first entry of data. The thresholds are 80 and above for STRONG_BUY with score 4, 65
// to 79 for BUY with 2, 20 and below for STRONG_SELL with -4, 21 to 35 for SELL with -2, and
// NEUTRAL with 0 otherwise. Example: 72 gives "BUY — Greed" and score 2.
Json fear_greed_item(const IntelOptions& o) {
    return news_item(kFearGreed, fear_greed_url(o) + "/fng/?limit=1", o.request_timeout,
                     [](const Json& body) {
                         const Json& list = member(body, "data");
                         if (!list.is_array() || list.empty()) throw BadField("data vide");
                         const Json& first = list.front();
                         const double raw = need_number(first, "value");
                         // A fractional or out-of-range value is rejected before the cast, so the
                         // conversion to long long is exact.
                         if (raw != std::floor(raw) || raw < 0 || raw > 100)
                             throw BadField("valeur hors de 0..100");
                         const auto value = static_cast<long long>(raw);
                         const Json& label = member(first, "value_classification");
                         if (!label.is_string()) throw BadField("classification illisible");
                         // Outside text read by the model: valid UTF-8, short.
                         const std::string classification = core::utf8_prefix(
                             core::utf8_valid_or_replace(label.get<std::string>()), 40);
                         std::string sentiment;
                         int score = 0;
                         if (value >= 80) {
                             sentiment = "STRONG_BUY \u2014 Extreme Greed";
                             score = 4;
                         } else if (value >= 65) {
                             sentiment = "BUY \u2014 Greed";
                             score = 2;
                         } else if (value <= 20) {
                             sentiment = "STRONG_SELL \u2014 Extreme Fear";
                             score = -4;
                         } else if (value <= 35) {
                             sentiment = "SELL \u2014 Fear";
                             score = -2;
                         } else {
                             sentiment = "NEUTRAL";
                         }
                         Json d = Json::object();
                         d["value"] = value;
                         d["classification"] = classification;
                         // item takes a C string, so the built std::string sentiment is written
                         // over the empty one just after.
                         Json r = item(kFearGreed,
                                       "Fear & Greed: " + std::to_string(value) + " (" +
                                           classification + ")",
                                       "", std::move(d));
                         r["sentiment"] = sentiment;
                         r["funding_score"] = score;
                         return r;
                     });
}

// Used both for live items and for all_intel's timed-out path, so both records have the same keys.
Json news_record(Json items) {
    const Json overall = overall_sentiment(items);
    Json r = Json::object();
    r["news"] = std::move(items);
    r["overall_sentiment"] = overall["overall_sentiment"];
    r["market_signal"] = overall["market_signal"];
    return r;
}

// --------------------------------------------------------------- rebalance

double target_xlm_pct() {
    const Json memory = store::db::load_memory();
    const auto it = memory.find("position");
    if (it == memory.end() || !it->is_object()) return 50;
    const auto active = it->find("active");
    if (active == it->end() || !active->is_boolean() || !active->get<bool>()) return 50;
    double level = 1;
    if (const auto dca = it->find("dca_level"); dca != it->end() && dca->is_number())
        level = dca->get<double>();
    if (!std::isfinite(level)) level = 1;
    return std::min(30 + 20 * level, 80.0);
}

// Reads the ticker on a worker thread while the balances are read on this one. Any failure of
// either throws, so no split is computed from unread numbers.
Json rebalance(const IntelOptions& o) {
    const auto toolkit = toolkit_of(o);
    // The price is read while the account is: one round trip, not two.
    core::ThreadCall<Json> ticker([toolkit] { return toolkit->get_ticker_cached("XLMEUR"); });
    const auto deadline = std::chrono::steady_clock::now() + o.wait;
    // When set, o.balances replaces the toolkit's balance read.
    const binance_tools::BalanceSnapshot snap =
        o.balances ? o.balances() : toolkit->get_balances_cached();
    // The ticker only gets what is left of o.wait after the balance read.
    const auto answer = ticker.get(deadline);
    if (!answer) throw std::runtime_error("Prix XLMEUR: " + no_answer_text(o.wait));
    const double price = need_number(*answer, "price");
    // The negated test also rejects NaN, which would otherwise turn every percentage into NaN.
    if (!(price > 0)) throw std::runtime_error("Prix XLMEUR illisible");

    const double eur = snap.total("EUR");
    const double xlm = snap.total("XLM");
    const double xlm_value = xlm * price;
    const double total = eur + xlm_value;
    // An empty account (total 0) reads as a 50/50 split. Example: 100 EUR and 400 XLM at 0.25 make
    // a total of 200, with eur_pct 50 and xlm_pct 50.
    const double eur_pct = total > 0 ? eur / total * 100 : 50.0;
    const double xlm_pct = 100 - eur_pct;
    const double target = target_xlm_pct();
    const double deviation = xlm_pct - target;

    std::string action = "NONE";
    double amount = 0;
    // Only a deviation beyond ±10 points triggers an action. Example: xlm_pct 75 against a target
    // of 50 gives a deviation of 25, so SELL 0.25 × 200 = 50 EUR.
    if (deviation > 10) {
        action = "SELL";
        amount = deviation / 100 * total;
    } else if (deviation < -10) {
        // Example: a deviation of -30 on a total of 200 asks for 60, but 30 EUR free caps the
        // amount at 28. With 1.5 EUR free, the max lifts the negative cap back to 0.
        action = "BUY";
        // A buy spends free EUR only, and keeps the 2 EUR reserve.
        amount = std::max(0.0, std::min(std::fabs(deviation) / 100 * total, snap.get("EUR") - 2));
    }

    Json current = Json::object();
    current["eur_pct"] = core::py_round(eur_pct, 1);
    current["xlm_pct"] = core::py_round(xlm_pct, 1);
    Json wanted = Json::object();
    // Target shares are reported unrounded, while current shares are rounded to one decimal.
    wanted["eur_pct"] = 100 - target;
    wanted["xlm_pct"] = target;
    Json portfolio = Json::object();
    portfolio["eur"] = core::py_round(eur, 2);
    portfolio["xlm"] = core::py_round(xlm, 2);
    portfolio["xlm_value_eur"] = core::py_round(xlm_value, 2);
    portfolio["total"] = core::py_round(total, 2);

    Json r = Json::object();
    r["current_allocation"] = std::move(current);
    r["target_allocation"] = std::move(wanted);
    r["deviation_pct"] = core::py_round(deviation, 1);
    // This is the same ±10 test as the action, so it is true exactly when the action is not NONE.
    r["needs_rebalance"] = std::fabs(deviation) > 10;
    r["recommended_action"] = action;
    r["recommended_amount_eur"] = core::py_round(amount, 2);
    r["portfolio"] = std::move(portfolio);
    return r;
}

}  // namespace

// ================================================================== options

void set_options(IntelOptions options) {
    // Replaces the whole slot; calls already running keep the copy they took.
    std::lock_guard lock(options_mutex());
    options_slot() = std::move(options);
}

// edit runs with the mutex held, so it must not call set_options, update_options or
// current_options, which would lock the same non-recursive std::mutex again.
void update_options(const std::function<void(IntelOptions&)>& edit) {
    std::lock_guard lock(options_mutex());
    edit(options_slot());
}

// Returns a copy, so callers use consistent options without holding the lock.
IntelOptions current_options() {
    std::lock_guard lock(options_mutex());
    return options_slot();
}

// ============================================================== operations

Json get_funding_rate() {
    // Only an object found under the key counts as a cache hit.
    if (Json cached = cache::cache_get(kFundingCacheKey); cached.is_object()) return cached;
    Json r;
    try {
        r = funding_trend(current_options());
    } catch (const std::exception& e) {
        log()->warn("Tendance du funding indisponible: {}", e.what());
        // A failure is returned without being cached, so the next call fetches again.
        return funding_failure(e.what());
    }
    cache::cache_set(kFundingCacheKey, r, kFundingCacheLifetimeS);
    return r;
}

// Counts BULLISH, STRONG_BUY and BUY as bullish and BEARISH, STRONG_SELL and SELL as bearish. A
// tie, including no items or a non-array, gives NEUTRAL and HOLD. Example: BULLISH, NEUTRAL and
// "SELL — Fear" give one of each side, so NEUTRAL and HOLD.
Json overall_sentiment(const Json& items) {
    int bullish = 0, bearish = 0;
    if (items.is_array()) {
        for (const Json& i : items) {
            const std::string sentiment =
                i.is_object() && i.contains("sentiment") && i["sentiment"].is_string()
                    ? i["sentiment"].get<std::string>()
                    : "";
            // With no separator, find returns npos and substr keeps the whole string, so a plain
            // word such as BULLISH is matched as it is.
            const std::string word = sentiment.substr(0, sentiment.find(" \u2014 "));
            if (word == "BULLISH" || word == "STRONG_BUY" || word == "BUY") ++bullish;
            if (word == "BEARISH" || word == "STRONG_SELL" || word == "SELL") ++bearish;
        }
    }
    Json r = Json::object();
    r["overall_sentiment"] = bullish > bearish ? "BULLISH" : bearish > bullish ? "BEARISH" : "NEUTRAL";
    r["market_signal"] = bullish > bearish ? "BUY" : bearish > bullish ? "SELL" : "HOLD";
    return r;
}

Json get_crypto_news() {
    const IntelOptions o = current_options();
    // Each thread captures its own copy of the options.
    core::ThreadCall<Json> global([o] { return global_item(o); });
    core::ThreadCall<Json> stellar([o] { return stellar_item(o); });
    core::ThreadCall<Json> fear_greed([o] { return fear_greed_item(o); });
    const auto deadline = std::chrono::steady_clock::now() + o.wait;
    // Waits on the shared deadline. A timeout or an exception from a part becomes that source's
    // fallback, so the record holds three items in fixed order.
    const auto take = [&](core::ThreadCall<Json>& part, const char* source) {
        try {
            if (auto r = part.get(deadline)) return std::move(*r);
            log()->warn("{}: {}", source, no_answer_text(o.wait));
            return fallback_item(source, no_answer_text(o.wait));
        } catch (const std::exception& e) {
            return fallback_item(source, e.what());
        }
    };
    Json items = Json::array();
    items.push_back(take(global, kGlobal));
    items.push_back(take(stellar, kStellar));
    items.push_back(take(fear_greed, kFearGreed));
    return news_record(std::move(items));
}

Json auto_rebalance() {
    return core::json_safe(rebalance(current_options()));
}

// The parts call the public operations, so funding still goes through its own cache beneath this
// one, and each part copies the options again on its own thread.
Json all_intel() {
    const IntelOptions o = current_options();
    const std::string key = o.account_prefix + kAllCacheKey;
    if (Json cached = cache::cache_get(key); cached.is_object()) return cached;

    core::ThreadCall<Json> funding([] { return get_funding_rate(); });
    core::ThreadCall<Json> news([] { return get_crypto_news(); });
    core::ThreadCall<Json> split([] { return auto_rebalance(); });
    const auto deadline = std::chrono::steady_clock::now() + o.wait;

    Json r = Json::object();
    auto funding_record = funding.get(deadline);
    // A funding or news timeout degrades to the same neutral records those operations produce when
    // they fail.
    r["funding_rate"] = funding_record ? std::move(*funding_record) : funding_failure(no_answer_text(o.wait));
    auto news_sentiment = news.get(deadline);
    r["news_sentiment"] =
        news_sentiment ? std::move(*news_sentiment)
                       : news_record(Json::array({fallback_item(kGlobal, no_answer_text(o.wait)),
                                                  fallback_item(kStellar, no_answer_text(o.wait)),
                                                  fallback_item(kFearGreed, no_answer_text(o.wait))}));
    // Unlike the other two parts, a rebalancing timeout throws, and that call caches nothing.
    auto split_record = split.get(deadline);  // its failure is the call's
    if (!split_record) throw std::runtime_error("Rebalancing: " + no_answer_text(o.wait));
    r["rebalance"] = std::move(*split_record);

    // The record passes through json_safe before it is cached, so a cache hit returns the same
    // form as a fresh call.
    r = core::json_safe(r);
    cache::cache_set(key, r, kAllCacheLifetimeS);
    return r;
}

// ====================================================== tool and command line

namespace {

// all_intel blocks, so it runs through core::run_sync while the coroutine awaits the result.
core::Task<Json> run_market_intel_tool(Json) {
    auto work = core::run_sync([] { return all_intel(); });
    Json record = co_await std::move(work);
    co_return core::mcp_result(record);
}

}  // namespace

core::SdkTool market_intel_tool() {
    return core::tool("market_intel", "Intelligence: funding rate, Fear&Greed, news CoinGecko",
                      core::NO_PARAMS(),
                      [](Json args) { return run_market_intel_tool(std::move(args)); });
}

// With no argument the command is "all". An unknown command or a caught exception is printed as an
// {"error": ...} object, and the function returns 0 in every case.
int intel_cli(const std::vector<std::string>& args, std::ostream& out) {
    const std::string command = args.empty() ? "all" : args[0];
    Json result;
    try {
        if (command == "funding") {
            result = get_funding_rate();
        } else if (command == "news") {
            result = get_crypto_news();
        } else if (command == "rebalance") {
            result = auto_rebalance();
        } else if (command == "all") {
            result = all_intel();
        } else {
            result = Json::object();
            result["error"] = "Unknown: " + command;
        }
    } catch (const std::exception& e) {
        result = Json::object();
        result["error"] = e.what();
    }
    // Without ASCII escaping, the " — " dashes and other UTF-8 text print as written.
    out << core::dumps_py(result, 2, /*ensure_ascii=*/false) << "\n";
    return 0;
}

}  // namespace orvane::market::market_intel
