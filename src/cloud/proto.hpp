// Events exchanged with the cloud, and their binary codec.
//
// Wire layout (the same at both ends): one MessagePack map per event with
//   "type"      the kind's text value (EventType below),
//   "event_id"  a UUIDv4 text made when the event is built: the outbox key and
//               what the cloud acknowledges,
//   "ts"        creation time, ISO 8601 UTC with offset,
// then the kind's own fields under their names. Absent optionals are written
// as nil. Date-times are ISO 8601 texts; readers also take Unix seconds.
// Unknown keys are ignored on decoding, so either end may add fields.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::cloud {

using Json = nlohmann::ordered_json;
using TimePoint = std::chrono::system_clock::time_point;

class ProtoError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class EventType {
    AgentHeartbeat,
    TradeExecuted,
    PositionUpdate,
    CycleSummary,
    ScoreComputed,
    SignalEvent,
};

std::string_view to_string(EventType t);
std::optional<EventType> event_type_from_string(std::string_view s);

// Fields every event carries.
struct EventHeader {
    std::string event_id;  // UUIDv4, made by make_header()
    TimePoint ts{};
};

EventHeader make_header();

struct AgentHeartbeat {
    static constexpr EventType type = EventType::AgentHeartbeat;
    EventHeader header = make_header();
    std::string agent_version;
    std::string ws_state;
    long long cycles_total = 0;
    std::optional<double> last_tick_age_s;
    std::optional<Json> llm;  // a map
};

struct TradeExecuted {
    static constexpr EventType type = EventType::TradeExecuted;
    EventHeader header = make_header();
    std::string symbol;
    std::string side;  // "BUY" or "SELL"
    double quantity = 0;
    double price = 0;
    double fees_eur = 0;
    long long confidence = 5;
    std::string reasoning;  // at most 500 characters (cut by the maker)
};

struct PositionUpdate {
    static constexpr EventType type = EventType::PositionUpdate;
    EventHeader header = make_header();
    std::string symbol;
    bool active = false;
    double avg_price = 0;
    double total_xlm = 0;
    double total_eur_invested = 0;
    long long dca_level = 0;
    long long tp_level = 0;
    bool trailing_stop_active = false;
    double trailing_stop_price = 0;
};

struct CycleSummary {
    static constexpr EventType type = EventType::CycleSummary;
    EventHeader header = make_header();
    long long cycle_num = 0;
    long long duration_ms = 0;
    std::string decision = "HOLD";  // "BUY", "SELL" or "HOLD"
    std::optional<double> score;
    double cost_usd = 0;
    double cache_hit_rate = 0;  // fraction 0..1
    std::string summary;
};

struct ScoreComputed {
    static constexpr EventType type = EventType::ScoreComputed;
    EventHeader header = make_header();
    std::string symbol;
    double final_score = 0;
    std::string action;
    long long confidence = 0;
    double rsi_1h = 0;
    double rsi_4h = 0;
    long long fear_greed = 0;
    Json components = Json::object();
};

struct ProfileDecision {
    std::string action = "HOLD";   // "BUY", "SELL" or "HOLD"
    long long confidence = 0;      // out of 10
    long long allocation_pct = 0;  // whole percent
    std::optional<double> target_price;
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    std::optional<std::string> reason;
};

struct SignalEvent {
    static constexpr EventType type = EventType::SignalEvent;
    EventHeader header = make_header();
    std::string signal_id;
    long long cycle_id = 0;
    std::string exchange = "binance";
    std::string symbol;
    std::map<std::string, ProfileDecision> profiles;  // by risk profile name
    std::optional<double> score;
    std::string rationale;
    TimePoint valid_until{};
    std::optional<double> network_exposure_pct;  // fraction
    // Stand in the signal itself when it has no profiles.
    std::optional<std::string> action;
    std::optional<long long> confidence;
    std::optional<double> target_price;
    std::optional<double> stop_loss;
};

using AnyEvent = std::variant<AgentHeartbeat, TradeExecuted, PositionUpdate, CycleSummary,
                              ScoreComputed, SignalEvent>;

EventType event_type(const AnyEvent& e);
const EventHeader& event_header(const AnyEvent& e);
const std::string& event_id(const AnyEvent& e);

// The event as a map (the layout above); for logs, the outbox and tests.
Json to_json(const AnyEvent& e);
// Throws ProtoError on a missing type, an unknown kind, or a field of the
// wrong type.
AnyEvent from_json(const Json& j);

// An event handed over by a module below the cloud, which cannot name these
// types: the kind's wire name under "type" ("score_computed", ...) and its
// fields. A fresh header (event_id, ts) is made. Throws ProtoError as
// from_json does.
AnyEvent event_from_fields(const Json& fields);

// MessagePack bytes of the event. Throws ProtoError on failure (the caller
// logs and drops the event).
std::string encode_event(const AnyEvent& e);
// Throws ProtoError when the bytes are not a valid event (the caller drops
// the frame).
AnyEvent decode_event(std::string_view bytes);

// The codec is part of this program, so it is always present; tests can
// switch it off to exercise the paths that must tolerate its absence.
bool proto_available();
void set_proto_available_for_tests(bool available);

}  // namespace orvane::cloud
