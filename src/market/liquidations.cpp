/*
 * Builds five read-only views of the futures market for kFuturesSymbol: open interest, its recent
 * history, the long/short account ratio, top-trader positions and funding. Each view is fetched
 * through fetch_json and turned into a small record by sub_record, which maps every failure to an
 * error record instead of throwing. get_all_liquidation_data runs the five on their own threads
 * under one shared deadline, derives signals and a summary from the parts without errors, and
 * caches the result. The options live in a mutex-guarded static that is copied at each call, so
 * set_options affects only calls made after it. The tool and the command line both go through the
 * cached collection.
 */
#include "market/liquidations.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <mutex>
#include <ostream>
#include <utility>
#include <vector>

#include "cache/cache.hpp"
#include "core/logging.hpp"
#include "core/numbers.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "core/thread_call.hpp"
#include "core/time.hpp"
#include "net/http_client.hpp"

namespace orvane::market::liquidations {

namespace {

// Created on first use; a function-local static is initialised only once, even when the first
// calls arrive on several threads at once.
std::shared_ptr<spdlog::logger> log() {
    static auto instance = core::get_logger("xlm.liquidations");
    return instance;
}

std::mutex& options_mutex() {
    static std::mutex m;
    return m;
}
// This slot is only read or written under options_mutex, through set_options and current_options.
LiquidationOptions& options_slot() {
    static LiquidationOptions o;
    return o;
}

// The answer held nothing to read (an empty list, too few points).
struct NothingUsable {};

Json error_record(const char* what) {
    Json e = Json::object();
    e["error"] = what;
    return e;
}

std::string base_url(const LiquidationOptions& o) {
    // An empty base_url falls back to the settings value. Trailing slashes are stripped because
    // every path appended later starts with '/', so a URL ending in "//" loses both slashes.
    std::string url = o.base_url.empty() ? core::settings().binance_futures_url : o.base_url;
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

// Periods are fixed words of the API ("5m", "1h"); anything else would
// change the query.
std::string safe_period(std::string_view period) {
    // Accepts one to four letters or digits; any other value, such as "15m&x=1" or an empty
    // string, is replaced by "5m" rather than rejected.
    const bool plain = !period.empty() && period.size() <= 4 &&
                       std::all_of(period.begin(), period.end(),
                                   [](unsigned char c) { return std::isalnum(c) != 0; });
    return plain ? std::string(period) : "5m";
}

// One futures request read by `build`; every way it can go wrong ends as
// one of the two error records.
template <class Build>
Json sub_record(const char* name, const std::string& path_and_query, Build build) {
    // The options are copied once per request, so a concurrent set_options cannot change the URL
    // or the timeout halfway.
    const auto o = current_options();
    const Fetched f = fetch_json(base_url(o) + path_and_query, o.request_timeout);
    // Unavailable covers a missing or incomplete answer and any status that is not a success; the
    // reason goes only to the debug log.
    if (f.status == Fetched::Status::Unavailable) {
        log()->debug("Futures {}: {}", name, f.error);
        return error_record("unavailable");
    }
    if (f.status == Fetched::Status::ParseError) {
        log()->debug("Futures {}: {}", name, f.error);
        return error_record("parse_error");
    }
    // build reports an empty or too short answer with NothingUsable, which becomes unavailable;
    // BadField and any other std::exception, such as one thrown by a JSON access of the wrong
    // type, become parse_error.
    try {
        return build(f.body);
    } catch (const NothingUsable&) {
        return error_record("unavailable");
    } catch (const std::exception& e) {
        log()->debug("Futures {} illisible: {}", name, e.what());
        return error_record("parse_error");
    }
}

// A value that is not a list is a parse error, and an empty list is unavailable.
const Json& last_of(const Json& list) {
    if (!list.is_array()) throw BadField("liste attendue");
    if (list.empty()) throw NothingUsable{};
    return list.back();
}

const Json& object_of(const Json& body) {
    if (!body.is_object()) throw BadField("objet attendu");
    if (body.empty()) throw NothingUsable{};
    return body;
}

// limit is clamped to 1..500, so 0 becomes 1 and 1000 becomes 500, and the period passes through
// safe_period.
std::string query(std::string_view period, int limit) {
    return "?symbol=" + std::string(kFuturesSymbol) + "&period=" + safe_period(period) +
           "&limit=" + std::to_string(std::clamp(limit, 1, 500));
}

// A part counts as failed when it is not an object or carries an error key; the signals skip such
// parts.
bool has_error(const Json& record) {
    return !record.is_object() || record.contains("error");
}

// A key that is absent or not a number reads as 0.0.
double number_in(const Json& record, const char* key) {
    const auto it = record.find(key);
    return it != record.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

// ===================================================================== pieces

Fetched fetch_json(const std::string& url, std::chrono::milliseconds timeout) {
    net::HttpRequest req = net::get(url);
    req.headers = {{"User-Agent", "Mozilla/5.0"}, {"Accept", "application/json"}};
    req.total_timeout = timeout;
    // The connect timeout is at most 5 s and never above the total timeout. The body is capped at
    // 4 MiB, and a truncated body counts as unavailable rather than being parsed.
    req.connect_timeout = std::min(timeout, std::chrono::milliseconds(5000));
    req.max_body_bytes = 4u << 20;
    const net::HttpResponse r = net::http_client().perform(req);

    Fetched out;
    if (r.outcome != net::HttpResponse::Outcome::Answered || r.truncated) {
        out.error = r.error.empty() ? "pas de reponse complete" : r.error;
        return out;
    }
    // A status that is not a success, such as 429, keeps the Unavailable status with "HTTP 429" as
    // the error.
    if (!r.ok()) {
        out.error = "HTTP " + std::to_string(r.status);
        return out;
    }
    // With exceptions disabled, bad JSON gives a discarded value instead of a throw, which keeps
    // fetch_json from throwing.
    Json body = Json::parse(r.body, nullptr, /*allow_exceptions=*/false);
    if (body.is_discarded()) {
        out.status = Fetched::Status::ParseError;
        out.error = "JSON illisible";
        return out;
    }
    out.status = Fetched::Status::Ok;
    out.body = std::move(body);
    return out;
}

// A numeric string is parsed by core::parse_number. A boolean, array or object leaves v empty and
// throws, as does a NaN or infinite value, so a text that is not a number is a BadField, never 0.
std::optional<double> read_number(const Json& obj, std::string_view key) {
    if (!obj.is_object()) throw BadField("objet attendu pour " + std::string(key));
    const auto it = obj.find(std::string(key));
    if (it == obj.end() || it->is_null()) return std::nullopt;
    std::optional<double> v;
    if (it->is_number()) {
        v = it->get<double>();
    } else if (it->is_string()) {
        v = core::parse_number(it->get_ref<const std::string&>());
    }
    if (!v || !std::isfinite(*v)) throw BadField(std::string(key) + " n'est pas un nombre");
    return v;
}

double need_number(const Json& obj, std::string_view key) {
    const auto v = read_number(obj, key);
    if (!v) throw BadField(std::string(key) + " absent");
    return *v;
}

long long whole_units(double x) {
    // Magnitudes above 9e15 are refused, which keeps them below 2^53 (about 9.007e15), where every
    // whole number is exactly representable and fits in a long long.
    if (!std::isfinite(x) || std::fabs(x) > 9e15) throw BadField("quantite hors limites");
    return core::py_round_int(x);
}

// ================================================================== options

void set_options(LiquidationOptions options) {
    // Both accessors lock the same mutex, so a reader never sees a half-assigned options struct.
    std::lock_guard lock(options_mutex());
    options_slot() = std::move(options);
}

LiquidationOptions current_options() {
    std::lock_guard lock(options_mutex());
    return options_slot();
}

// ============================================================== sub-records

Json get_open_interest() {
    return sub_record("openInterest", std::string("/fapi/v1/openInterest?symbol=") + kFuturesSymbol,
                      [](const Json& body) {
                          const Json& o = object_of(body);
                          Json r = Json::object();
                          // A missing or non-numeric openInterest makes the whole record a parse
                          // error, and time is copied only when it is a number or a string,
                          // otherwise an empty string.
                          r["open_interest_xlm"] = whole_units(need_number(o, "openInterest"));
                          const auto t = o.find("time");
                          r["timestamp"] = t != o.end() && (t->is_number() || t->is_string())
                                               ? *t
                                               : Json("");
                          return r;
                      });
}

Json get_long_short_ratio(std::string_view period, int limit) {
    return sub_record(
        "globalLongShortAccountRatio", "/futures/data/globalLongShortAccountRatio" + query(period, limit),
        [](const Json& list) {
            // Only the newest point feeds the figures; missing fields default to a 1.0 ratio and
            // to 0.5 shares, shown as 50.0%.
            const Json& now = last_of(list);
            const double ratio = read_number(now, "longShortRatio").value_or(1.0);
            const double long_pct = core::py_round(read_number(now, "longAccount").value_or(0.5) * 100, 1);
            const double short_pct =
                core::py_round(read_number(now, "shortAccount").value_or(0.5) * 100, 1);
            const double shown_ratio = core::py_round(ratio, 3);
            std::string trend = "stable";
            // The trend needs at least three points but compares only the last two; an equal ratio
            // counts as hausse_shorts, and fewer than three points leave it stable.
            if (list.size() >= 3) {
                const double previous =
                    read_number(list[list.size() - 2], "longShortRatio").value_or(1.0);
                trend = ratio > previous ? "hausse_longs" : "hausse_shorts";
            }
            std::string reading;
            // The account share takes precedence over the ratio, so long_pct 70 with ratio 2.3
            // gives the danger reading, not the moderate bias; both thresholds test the rounded
            // values.
            if (long_pct > 65)
                reading = "DANGER: trop de longs \u2014 risque de liquidation cascade baissiere";
            else if (long_pct < 35)
                reading = "OPPORTUNITY: trop de shorts \u2014 risque de short squeeze haussier";
            else if (shown_ratio > 1.3)
                reading = "Biais haussier modere";
            else if (shown_ratio < 0.8)
                reading = "Biais baissier modere";
            else
                reading = "Equilibre longs/shorts";
            Json r = Json::object();
            r["long_pct"] = long_pct;
            r["short_pct"] = short_pct;
            r["long_short_ratio"] = shown_ratio;
            r["trend"] = trend;
            r["interpretation"] = reading;
            return r;
        });
}

Json get_top_trader_ratio(std::string_view period, int limit) {
    return sub_record(
        "topLongShortPositionRatio", "/futures/data/topLongShortPositionRatio" + query(period, limit),
        [](const Json& list) {
            const Json& now = last_of(list);
            const double ratio = core::py_round(read_number(now, "longShortRatio").value_or(1.0), 3);
            Json r = Json::object();
            r["top_traders_long_pct"] =
                core::py_round(read_number(now, "longAccount").value_or(0.5) * 100, 1);
            r["top_traders_ls_ratio"] = ratio;
            // The rounded ratio is tested, so 1.5004 rounds to 1.5, is not above 1.5 and stays
            // neutral.
            r["signal"] = ratio > 1.5 ? "bullish" : ratio < 0.7 ? "bearish" : "neutral";
            return r;
        });
}

Json get_funding_rate() {
    return sub_record(
        "premiumIndex", std::string("/fapi/v1/premiumIndex?symbol=") + kFuturesSymbol,
        [](const Json& body) {
            const Json& o = object_of(body);
            // lastFundingRate is a fraction turned into a percentage; 0.0001 becomes 0.01, which
            // is not above 0.01 and so reads as neutral. A missing mark or index price makes the
            // record a parse error.
            const double funding = core::py_round(need_number(o, "lastFundingRate") * 100, 4);
            const double mark = need_number(o, "markPrice");
            const double index = need_number(o, "indexPrice");
            std::string reading;
            if (funding > 0.05)
                reading = "Funding eleve: longs paient beaucoup \u2014 pression vendeuse sur futures";
            else if (funding > 0.01)
                reading = "Funding positif normal: legers longs dominants";
            else if (funding < -0.01)
                reading = "Funding negatif: shorts paient \u2014 biais haussier potentiel";
            else
                reading = "Funding neutre";
            Json r = Json::object();
            r["funding_rate_pct"] = funding;
            r["mark_price"] = core::py_round(mark, 5);
            r["index_price"] = core::py_round(index, 5);
            // Basis in percent: mark 0.101 with index 0.1 gives 1.0; a zero index gives 0 instead
            // of dividing.
            r["basis_pct"] = index != 0 ? core::py_round((mark - index) / index * 100, 4) : 0.0;
            r["interpretation"] = reading;
            return r;
        });
}

Json get_open_interest_history(std::string_view period, int limit) {
    return sub_record(
        "openInterestHist", "/futures/data/openInterestHist" + query(period, limit),
        [](const Json& list) {
            if (!list.is_array()) throw BadField("liste attendue");
            // A change needs at least two points, so a single point is unavailable, and a point
            // without a readable sumOpenInterest makes the whole record a parse error.
            if (list.size() < 2) throw NothingUsable{};
            std::vector<double> points;
            for (const Json& p : list)
                points.push_back(need_number(p, "sumOpenInterest"));
            const double first = points.front(), last = points.back();
            // Only the first and last points are compared; with the default 5m period and limit 12
            // they are 55 minutes apart. First 1000 and last 1030 give 3.0, which is above 1 and
            // so increasing.
            const double change = first != 0 ? core::py_round((last - first) / first * 100, 2) : 0.0;
            Json r = Json::object();
            r["oi_current"] = whole_units(last);
            r["oi_1h_ago"] = whole_units(first);
            r["oi_change_1h_pct"] = change;
            r["trend"] = change > 1 ? "increasing" : change < -1 ? "decreasing" : "stable";
            return r;
        });
}

// =============================================================== collection

Json get_all_liquidation_data() {
    // A cached object is returned as is; a miss or any value that is not an object starts a fresh
    // collection.
    if (Json cached = cache::cache_get(kCacheKey); cached.is_object()) return cached;

    const auto o = current_options();
    // The clock only stamps the record, while the deadline uses steady_clock, so replacing the
    // clock does not change how long the parts are awaited.
    core::Clock& clock = o.clock ? *o.clock : core::real_clock();
    // The five parts share this one absolute deadline, so the collection waits about o.wait in
    // total rather than o.wait for each part.
    const auto deadline = std::chrono::steady_clock::now() + o.wait;
    using Part = core::ThreadCall<Json>;
    Part oi([] { return get_open_interest(); });
    Part history([] { return get_open_interest_history(); });
    Part accounts([] { return get_long_short_ratio(); });
    Part top([] { return get_top_trader_ratio(); });
    Part funding([] { return get_funding_rate(); });
    // A part that misses the deadline or throws becomes the unavailable record with a warning, and
    // the collection goes on with the others.
    const auto wait = [&](Part& part, const char* name) -> Json {
        try {
            if (auto r = part.get(deadline)) return std::move(*r);
            log()->warn("Futures {}: pas de reponse apres {} ms", name, o.wait.count());
        } catch (const std::exception& e) {
            log()->warn("Futures {}: {}", name, e.what());
        }
        return error_record("unavailable");
    };

    Json r = Json::object();
    r["timestamp"] = core::iso_local_py(clock.now());
    r["symbol"] = kFuturesSymbol;
    r["open_interest"] = wait(oi, "openInterest");
    r["oi_history_1h"] = wait(history, "openInterestHist");
    r["long_short_ratio"] = wait(accounts, "globalLongShortAccountRatio");
    r["top_traders"] = wait(top, "topLongShortPositionRatio");
    r["funding"] = wait(funding, "premiumIndex");

    Json signals = Json::array();
    // With long_pct 70 this adds the bearish line, with 30 the bullish one, and nothing in
    // between.
    if (const Json& ls = r["long_short_ratio"]; !has_error(ls)) {
        const double long_pct = number_in(ls, "long_pct");
        if (long_pct > 65)
            signals.push_back("BEARISH: longs surrepresentes (risque cascade)");
        else if (long_pct < 35)
            signals.push_back("BULLISH: shorts surrepresentes (risque squeeze)");
    }
    if (const Json& h = r["oi_history_1h"]; !has_error(h)) {
        const double change = number_in(h, "oi_change_1h_pct");
        // A rise gets its '+' written here, while a fall carries the minus sign of the number
        // itself.
        if (change > 5)
            signals.push_back("OI +" + core::py_repr(change) + "% en 1h: montee de pression");
        else if (change < -5)
            signals.push_back("OI " + core::py_repr(change) + "% en 1h: denoument de positions");
    }
    if (const Json& f = r["funding"]; !has_error(f)) {
        const double funding_pct = number_in(f, "funding_rate_pct");
        // A funding above 0.05% in either direction gives one contrarian signal.
        if (std::fabs(funding_pct) > 0.05)
            signals.push_back("Funding extreme " + core::py_repr(funding_pct) + "%: signal contra");
    }
    if (const Json& t = r["top_traders"]; !has_error(t)) {
        const std::string signal = t.value("signal", "");
        if (signal == "bearish") signals.push_back("Top traders positionnés short");
        if (signal == "bullish") signals.push_back("Top traders positionnés long");
    }
    std::string summary;
    // Signals are joined with " | " in the order they were added; when there are none, the summary
    // is kNoSignalSummary.
    for (const auto& s : signals)
        summary += (summary.empty() ? "" : " | ") + s.get<std::string>();
    r["signals"] = std::move(signals);
    r["summary"] = summary.empty() ? kNoSignalSummary : summary;

    // The record returned and the one stored in the cache for kCacheLifetimeS seconds are both the
    // json_safe result.
    r = core::json_safe(r);
    cache::cache_set(kCacheKey, r, kCacheLifetimeS);
    return r;
}

// ====================================================== tool and command line

namespace {

core::Task<Json> run_liquidations_tool(Json) {
    // The blocking collection is handed to core::run_sync and awaited, and the tool's arguments
    // are ignored.
    auto work = core::run_sync([] { return get_all_liquidation_data(); });
    Json record = co_await std::move(work);
    co_return core::mcp_result(record);
}

}  // namespace

core::SdkTool get_liquidations_tool() {
    return core::tool("get_liquidations",
                      "Donnees futures XLM/USDT: open interest, ratio long/short, funding, "
                      "signaux liquidations",
                      core::NO_PARAMS(),
                      [](Json args) { return run_liquidations_tool(std::move(args)); });
}

// Always returns 0; an exception from the collection is printed as an {"error": ...} object
// instead.
int liquidations_cli(std::ostream& out) {
    Json result;
    try {
        result = get_all_liquidation_data();
    } catch (const std::exception& e) {
        result = Json::object();
        result["error"] = e.what();
    }
    out << core::dumps_py(result, 2, /*ensure_ascii=*/false) << "\n";
    return 0;
}

}  // namespace orvane::market::liquidations
