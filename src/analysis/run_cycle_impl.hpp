// The inside of the cycle orchestrator, shared by the files it is split
// into: run_cycle.cpp (sources, guarded steps, counters, the modes, the order
// ledger), cycle_bundle.cpp (the blocks a bundle is built from) and
// cycle_tools.cpp (the tools and the command line). Only those include it.
#pragma once

#include <chrono>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>

#include "analysis/run_cycle.hpp"
#include "core/logging.hpp"
#include "core/numbers.hpp"
#include "core/tool.hpp"

namespace orvane::analysis::run_cycle::detail {

using Duration = core::Clock::Duration;

inline auto log() {
    return core::get_logger("ZAR_EZIRO");
}

// A module that is not built into this program (yet).
class SourceMissing : public std::runtime_error {
  public:
    SourceMissing() : std::runtime_error("module non disponible") {}
};

template <class F>
const F& need(const F& f) {
    if (!f) throw SourceMissing();
    return f;
}

// ------------------------------------------------------------ JSON reading

inline Json error_record(const std::string& text) {
    Json r = Json::object();
    r["error"] = text;
    return r;
}

inline bool is_error(const Json& j) {
    return j.is_object() && j.contains("error");
}

inline const Json* field(const Json& j, const std::string& key) {
    if (!j.is_object()) return nullptr;
    const auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

inline const Json* field(const Json& j, std::initializer_list<const char*> path) {
    const Json* cur = &j;
    for (const char* key : path) {
        cur = field(*cur, key);
        if (!cur) return nullptr;
    }
    return cur;
}

inline std::optional<double> number_of(const Json* v) {
    if (!v || !v->is_number()) return std::nullopt;
    const double d = v->get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

// dict.get(key, default): present numbers count, zero included.
inline double num_or(const Json& j, std::initializer_list<const char*> path, double fallback) {
    return number_of(field(j, path)).value_or(fallback);
}

// `a or b or default`: an absent value and a zero both fall through.
inline std::optional<double> nonzero(const Json& j, std::initializer_list<const char*> path) {
    auto v = number_of(field(j, path));
    if (v && *v != 0.0) return v;
    return std::nullopt;
}

inline std::string text_or(const Json& j, std::initializer_list<const char*> path,
                           const std::string& fallback) {
    const Json* v = field(j, path);
    return v && v->is_string() ? v->get<std::string>() : fallback;
}

inline bool is_true(const Json& j, const char* key) {
    const Json* v = field(j, key);
    return v && v->is_boolean() && v->get<bool>();
}

// A number, or a text holding one (the intelligence feeds write some values
// as texts); nullopt otherwise.
inline std::optional<double> loose_number(const Json* v) {
    if (!v) return std::nullopt;
    if (v->is_string()) {
        auto d = core::parse_number(v->get<std::string>());
        if (d && std::isfinite(*d)) return d;
        return std::nullopt;
    }
    return number_of(v);
}

// int(x) as Python truncates it; `fallback` when x is not a finite number.
inline long long whole(const Json* v, long long fallback) {
    auto d = number_of(v);
    if (!d || std::fabs(*d) > 9e18) return fallback;
    return static_cast<long long>(*d);
}

inline Json envelope(const Json& record) {
    return core::mcp_result(core::json_safe(record));
}

inline std::string seconds_text(Duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// ------------------------------------------------- defined in run_cycle.cpp

core::Clock& clock_of(const CycleOptions& o);
Json guard(const std::string& label, const std::function<Json()>& fn);
std::string timeout_text(Duration limit);
double number_or_zero(const Json& v);
std::string upper(std::string s);

// ---------------------------------------------- defined in cycle_bundle.cpp

Json without_cache_marks(Json p);
Json projection_block(const CycleSources& s, core::Clock& clock,
                      const std::function<std::optional<double>()>& live_price);
struct AlertInput {
    Json analysis;
    Json portfolio;
    Json scoring;
    Json state;
    bool standalone = false;
};
// Alerts and scheduled reports. An alert goes out when its condition starts
// and again only once it has cleared; the conditions in force are kept in the
// agent state so a restart does not repeat them. Gives the state keys to save.
Json send_alerts(const CycleSources& s, const AlertInput& in, TimePoint now);
Json read_inbox();
Json time_context_of(const Json& multi_pair);
Json dashboard_or_absent(const CycleSources& s);
// The score event for the cloud. The per-component scores go out as
// `components` (name -> score): the result record has no such entry of its
// own, and the scores are what a reader of the event can use.
void send_score_event(const CycleSources& s, const Json& scoring, const Json& advanced,
                      const Json& inputs);
Json price_of_inputs_error(const std::string& label);
// The step-11 context written after a mono-pair cycle. A cycle without a
// price leaves the price and the score of the last priced cycle in place.
Json decision_context(const Json& bundle, double price, const Json& inputs, const std::string& ts);

}  // namespace orvane::analysis::run_cycle::detail
