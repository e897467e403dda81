/*
 * Turns the cloud event variants into ordered JSON maps and MessagePack bytes, and back. Encoding
 * goes through to_json, which writes the shared header keys and then lets overload resolution on
 * the visited kind pick one fields_to_json. Decoding reads the "type" text, builds the header, and
 * then read_kind fills the matching struct through fields_from_json. Every field is read with the
 * get_* helpers, which treat missing and null alike, fall back to defaults and throw ProtoError on
 * a wrong JSON type. The public codec entry points fold every other std::exception into
 * ProtoError, so callers catch a single type.
 */
#include "cloud/proto.hpp"

#include <atomic>
#include <cmath>

#include "core/crypto.hpp"
#include "core/time.hpp"

namespace orvane::cloud {

namespace {

// Flag read by proto_available() and flipped only by set_proto_available_for_tests(); it starts
// true.
std::atomic<bool> g_available{true};

// The single table behind both to_string and event_type_from_string. A lookup missing here yields
// "unknown" or nullopt.
constexpr std::pair<EventType, std::string_view> kTypeNames[] = {
    {EventType::AgentHeartbeat, "agent_heartbeat"}, {EventType::TradeExecuted, "trade_executed"},
    {EventType::PositionUpdate, "position_update"}, {EventType::CycleSummary, "cycle_summary"},
    {EventType::ScoreComputed, "score_computed"},   {EventType::SignalEvent, "signal"},
};

// -------------------------------------------------------------- field access

[[noreturn]] void bad_field(std::string_view key, std::string_view want) {
    throw ProtoError("champ '" + std::string(key) + "' invalide (attendu: " + std::string(want) +
                     ")");
}

// A null value counts as absent, so the nil the encoder writes for an empty optional reads back as
// nullopt or as the caller's fallback.
const Json* find(const Json& j, std::string_view key) {
    auto it = j.find(std::string(key));
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string get_string(const Json& j, std::string_view key, std::string fallback = {}) {
    const Json* v = find(j, key);
    if (!v) return fallback;
    if (!v->is_string()) bad_field(key, "texte");
    return v->get<std::string>();
}

std::optional<std::string> get_opt_string(const Json& j, std::string_view key) {
    const Json* v = find(j, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) bad_field(key, "texte");
    return v->get<std::string>();
}

std::optional<double> get_opt_double(const Json& j, std::string_view key) {
    const Json* v = find(j, key);
    if (!v) return std::nullopt;
    if (!v->is_number()) bad_field(key, "nombre");
    return v->get<double>();
}

double get_double(const Json& j, std::string_view key, double fallback = 0) {
    return get_opt_double(j, key).value_or(fallback);
}

std::optional<long long> get_opt_int(const Json& j, std::string_view key) {
    const Json* v = find(j, key);
    if (!v) return std::nullopt;
    // Native integers pass straight through. A float is accepted only when it is finite, has no
    // fraction and is below 9.0e15 in magnitude, which keeps it inside the range where a double
    // holds integers exactly: 3.0 gives 3, while 2.5 or 1e16 falls through to bad_field.
    if (v->is_number_integer()) return v->get<long long>();
    // An integral float (written by a peer that keeps no int/float split).
    if (v->is_number_float()) {
        double d = v->get<double>();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15)
            return static_cast<long long>(d);
    }
    bad_field(key, "entier");
}

long long get_int(const Json& j, std::string_view key, long long fallback = 0) {
    return get_opt_int(j, key).value_or(fallback);
}

bool get_bool(const Json& j, std::string_view key, bool fallback = false) {
    const Json* v = find(j, key);
    if (!v) return fallback;
    if (!v->is_boolean()) bad_field(key, "booleen");
    return v->get<bool>();
}

std::optional<TimePoint> get_opt_time(const Json& j, std::string_view key) {
    const Json* v = find(j, key);
    if (!v) return std::nullopt;
    // Strings must parse as ISO 8601, and any other text throws. Numbers are Unix seconds and may
    // carry a fraction, so 1.5 is 1.5 s past the epoch. NaN, infinity and every other JSON type
    // throw.
    if (v->is_string()) {
        auto tp = core::parse_iso(v->get<std::string>());
        if (!tp) bad_field(key, "date ISO 8601");
        return tp;
    }
    if (v->is_number()) {
        double s = v->get<double>();
        if (!std::isfinite(s)) bad_field(key, "date");
        return core::from_epoch_seconds(s);
    }
    bad_field(key, "date");
}

template <class T>
Json opt(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

Json time_text(TimePoint tp) {
    return core::iso_utc_offset(tp);
}

// ------------------------------------------------------------------ kinds

Json profile_to_json(const ProfileDecision& p) {
    Json j = Json::object();
    j["action"] = p.action;
    j["confidence"] = p.confidence;
    j["allocation_pct"] = p.allocation_pct;
    j["target_price"] = opt(p.target_price);
    j["stop_loss"] = opt(p.stop_loss);
    j["take_profit"] = opt(p.take_profit);
    j["reason"] = opt(p.reason);
    return j;
}

// Used for each entry of a signal's "profiles" map. A missing action becomes "HOLD", and missing
// counts become 0.
ProfileDecision profile_from_json(const Json& j) {
    if (!j.is_object()) throw ProtoError("profil de signal invalide (attendu: map)");
    ProfileDecision p;
    p.action = get_string(j, "action", "HOLD");
    p.confidence = get_int(j, "confidence");
    p.allocation_pct = get_int(j, "allocation_pct");
    p.target_price = get_opt_double(j, "target_price");
    p.stop_loss = get_opt_double(j, "stop_loss");
    p.take_profit = get_opt_double(j, "take_profit");
    p.reason = get_opt_string(j, "reason");
    return p;
}

void fields_to_json(const AgentHeartbeat& e, Json& j) {
    j["agent_version"] = e.agent_version;
    j["ws_state"] = e.ws_state;
    j["cycles_total"] = e.cycles_total;
    j["last_tick_age_s"] = opt(e.last_tick_age_s);
    // The llm map is copied as-is, or written as null when absent.
    j["llm"] = e.llm ? *e.llm : Json(nullptr);
}

void fields_to_json(const TradeExecuted& e, Json& j) {
    j["symbol"] = e.symbol;
    j["side"] = e.side;
    j["quantity"] = e.quantity;
    j["price"] = e.price;
    j["fees_eur"] = e.fees_eur;
    j["confidence"] = e.confidence;
    j["reasoning"] = e.reasoning;
}

void fields_to_json(const PositionUpdate& e, Json& j) {
    j["symbol"] = e.symbol;
    j["active"] = e.active;
    j["avg_price"] = e.avg_price;
    j["total_xlm"] = e.total_xlm;
    j["total_eur_invested"] = e.total_eur_invested;
    j["dca_level"] = e.dca_level;
    j["tp_level"] = e.tp_level;
    j["trailing_stop_active"] = e.trailing_stop_active;
    j["trailing_stop_price"] = e.trailing_stop_price;
}

void fields_to_json(const CycleSummary& e, Json& j) {
    j["cycle_num"] = e.cycle_num;
    j["duration_ms"] = e.duration_ms;
    j["decision"] = e.decision;
    j["score"] = opt(e.score);
    j["cost_usd"] = e.cost_usd;
    j["cache_hit_rate"] = e.cache_hit_rate;
    j["summary"] = e.summary;
}

void fields_to_json(const ScoreComputed& e, Json& j) {
    j["symbol"] = e.symbol;
    j["final_score"] = e.final_score;
    j["action"] = e.action;
    j["confidence"] = e.confidence;
    j["rsi_1h"] = e.rsi_1h;
    j["rsi_4h"] = e.rsi_4h;
    j["fear_greed"] = e.fear_greed;
    j["components"] = e.components;
}

void fields_to_json(const SignalEvent& e, Json& j) {
    j["signal_id"] = e.signal_id;
    j["cycle_id"] = e.cycle_id;
    j["exchange"] = e.exchange;
    j["symbol"] = e.symbol;
    Json profiles = Json::object();
    for (const auto& [name, p] : e.profiles)
        profiles[name] = profile_to_json(p);
    j["profiles"] = std::move(profiles);
    j["score"] = opt(e.score);
    j["rationale"] = e.rationale;
    // valid_until is always written as ISO text, so an unset value goes out as the system-clock
    // epoch.
    j["valid_until"] = time_text(e.valid_until);
    j["network_exposure_pct"] = opt(e.network_exposure_pct);
    j["action"] = opt(e.action);
    j["confidence"] = opt(e.confidence);
    j["target_price"] = opt(e.target_price);
    j["stop_loss"] = opt(e.stop_loss);
}

void fields_from_json(const Json& j, AgentHeartbeat& e) {
    e.agent_version = get_string(j, "agent_version");
    e.ws_state = get_string(j, "ws_state");
    e.cycles_total = get_int(j, "cycles_total");
    e.last_tick_age_s = get_opt_double(j, "last_tick_age_s");
    if (const Json* v = find(j, "llm")) {
        if (!v->is_object()) bad_field("llm", "map");
        // Only a map is kept for "llm"; null or missing leaves the optional empty.
        e.llm = *v;
    }
}

void fields_from_json(const Json& j, TradeExecuted& e) {
    e.symbol = get_string(j, "symbol");
    e.side = get_string(j, "side");
    e.quantity = get_double(j, "quantity");
    e.price = get_double(j, "price");
    e.fees_eur = get_double(j, "fees_eur");
    // A missing confidence defaults to 5, the same default as the struct's own.
    e.confidence = get_int(j, "confidence", 5);
    e.reasoning = get_string(j, "reasoning");
}

void fields_from_json(const Json& j, PositionUpdate& e) {
    e.symbol = get_string(j, "symbol");
    e.active = get_bool(j, "active");
    e.avg_price = get_double(j, "avg_price");
    e.total_xlm = get_double(j, "total_xlm");
    e.total_eur_invested = get_double(j, "total_eur_invested");
    e.dca_level = get_int(j, "dca_level");
    e.tp_level = get_int(j, "tp_level");
    e.trailing_stop_active = get_bool(j, "trailing_stop_active");
    e.trailing_stop_price = get_double(j, "trailing_stop_price");
}

void fields_from_json(const Json& j, CycleSummary& e) {
    e.cycle_num = get_int(j, "cycle_num");
    e.duration_ms = get_int(j, "duration_ms");
    e.decision = get_string(j, "decision", "HOLD");
    e.score = get_opt_double(j, "score");
    e.cost_usd = get_double(j, "cost_usd");
    e.cache_hit_rate = get_double(j, "cache_hit_rate");
    e.summary = get_string(j, "summary");
}

void fields_from_json(const Json& j, ScoreComputed& e) {
    e.symbol = get_string(j, "symbol");
    e.final_score = get_double(j, "final_score");
    e.action = get_string(j, "action");
    e.confidence = get_int(j, "confidence");
    e.rsi_1h = get_double(j, "rsi_1h");
    e.rsi_4h = get_double(j, "rsi_4h");
    e.fear_greed = get_int(j, "fear_greed");
    if (const Json* v = find(j, "components")) {
        if (!v->is_object()) bad_field("components", "map");
        e.components = *v;
    }
}

void fields_from_json(const Json& j, SignalEvent& e) {
    e.signal_id = get_string(j, "signal_id");
    e.cycle_id = get_int(j, "cycle_id");
    e.exchange = get_string(j, "exchange", "binance");
    e.symbol = get_string(j, "symbol");
    if (const Json* v = find(j, "profiles")) {
        if (!v->is_object()) bad_field("profiles", "map");
        // Each profile goes through profile_from_json, so a non-map entry throws. Keys land in a
        // std::map, so the wire order of profiles is not kept.
        for (const auto& [name, p] : v->items())
            e.profiles[name] = profile_from_json(p);
    }
    e.score = get_opt_double(j, "score");
    e.rationale = get_string(j, "rationale");
    // A missing or null valid_until becomes the epoch TimePoint{} rather than an empty value.
    e.valid_until = get_opt_time(j, "valid_until").value_or(TimePoint{});
    e.network_exposure_pct = get_opt_double(j, "network_exposure_pct");
    e.action = get_opt_string(j, "action");
    e.confidence = get_opt_int(j, "confidence");
    e.target_price = get_opt_double(j, "target_price");
    e.stop_loss = get_opt_double(j, "stop_loss");
}

template <class E>
AnyEvent read_kind(const Json& j, EventHeader header) {
    // The E default-constructed here gets a fresh header from make_header(); the header read from
    // the wire then replaces it.
    E e;
    e.header = std::move(header);
    fields_from_json(j, e);
    return e;
}

}  // namespace

std::string_view to_string(EventType t) {
    for (const auto& [type, name] : kTypeNames)
        if (type == t) return name;
    return "unknown";
}

std::optional<EventType> event_type_from_string(std::string_view s) {
    for (const auto& [type, name] : kTypeNames)
        if (name == s) return type;
    return std::nullopt;
}

EventHeader make_header() {
    return EventHeader{core::uuid4(), std::chrono::system_clock::now()};
}

EventType event_type(const AnyEvent& e) {
    // Each struct's static `type` member names its kind, so the visitor needs no per-kind code.
    return std::visit([](const auto& ev) { return std::decay_t<decltype(ev)>::type; }, e);
}

const EventHeader& event_header(const AnyEvent& e) {
    return std::visit([](const auto& ev) -> const EventHeader& { return ev.header; }, e);
}

const std::string& event_id(const AnyEvent& e) {
    return event_header(e).event_id;
}

// Header keys are inserted first, and ordered_json keeps insertion order, so every encoded map
// starts with type, event_id and ts.
Json to_json(const AnyEvent& e) {
    Json j = Json::object();
    j["type"] = std::string(to_string(event_type(e)));
    j["event_id"] = event_header(e).event_id;
    j["ts"] = time_text(event_header(e).ts);
    std::visit([&](const auto& ev) { fields_to_json(ev, j); }, e);
    return j;
}

AnyEvent from_json(const Json& j) {
    if (!j.is_object()) throw ProtoError("evenement invalide (attendu: map)");
    // The checks run in order: not a map, no type, unknown type, then an empty or missing
    // event_id. Each one throws before any kind field is read.
    auto type_text = get_opt_string(j, "type");
    if (!type_text) throw ProtoError("evenement sans type");
    auto type = event_type_from_string(*type_text);
    if (!type) throw ProtoError("type d'evenement inconnu: " + *type_text);
    EventHeader h;
    h.event_id = get_string(j, "event_id");
    if (h.event_id.empty()) throw ProtoError("evenement sans event_id");
    // A missing ts decodes as the epoch rather than failing.
    h.ts = get_opt_time(j, "ts").value_or(TimePoint{});
    switch (*type) {
        case EventType::AgentHeartbeat:
            return read_kind<AgentHeartbeat>(j, std::move(h));
        case EventType::TradeExecuted:
            return read_kind<TradeExecuted>(j, std::move(h));
        case EventType::PositionUpdate:
            return read_kind<PositionUpdate>(j, std::move(h));
        case EventType::CycleSummary:
            return read_kind<CycleSummary>(j, std::move(h));
        case EventType::ScoreComputed:
            return read_kind<ScoreComputed>(j, std::move(h));
        case EventType::SignalEvent:
            return read_kind<SignalEvent>(j, std::move(h));
    }
    // Reached only when *type holds a value outside the listed enumerators.
    throw ProtoError("type d'evenement inconnu");
}

// Works on a copy, so the caller's map is left unchanged. Any event_id or ts in the fields is
// overwritten by the fresh header. from_json then checks the type and the fields exactly as for an
// incoming frame.
AnyEvent event_from_fields(const Json& fields) {
    if (!fields.is_object()) throw ProtoError("evenement invalide (attendu: map)");
    const EventHeader h = make_header();
    Json j = fields;
    j["event_id"] = h.event_id;
    j["ts"] = time_text(h.ts);
    return from_json(j);
}

std::string encode_event(const AnyEvent& e) {
    try {
        // ProtoError is rethrown unchanged, and any other exception raised while building or
        // packing the map is wrapped, so encode_event throws only ProtoError.
        auto bytes = Json::to_msgpack(to_json(e));
        return std::string(bytes.begin(), bytes.end());
    } catch (const ProtoError&) {
        throw;
    } catch (const std::exception& ex) {
        throw ProtoError(std::string("encodage impossible: ") + ex.what());
    }
}

AnyEvent decode_event(std::string_view bytes) {
    Json j;
    // Parsing and interpreting sit in separate try blocks, so the message tells a malformed frame
    // apart from a well-formed map that is not a valid event.
    try {
        j = Json::from_msgpack(bytes.begin(), bytes.end());
    } catch (const std::exception& ex) {
        throw ProtoError(std::string("trame MessagePack invalide: ") + ex.what());
    }
    try {
        return from_json(j);
    } catch (const ProtoError&) {
        throw;
    } catch (const std::exception& ex) {
        // Catches the library's own exceptions raised during field reads and rewraps them as
        // ProtoError.
        throw ProtoError(std::string("evenement invalide: ") + ex.what());
    }
}

bool proto_available() {
    return g_available.load();
}

void set_proto_available_for_tests(bool available) {
    g_available.store(available);
}

}  // namespace orvane::cloud
