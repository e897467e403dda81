// The cloud codec: every kind survives a round trip through MessagePack, and
// frames that are not valid events are refused (the caller drops them).
#include "cloud/proto.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/time.hpp"

using namespace orvane::cloud;

namespace {

// The signal has two profiles, one filled in and one left default, and an expiry with
// microseconds, so the round trip covers nested maps, nulls and sub-second time.
SignalEvent sample_signal() {
    SignalEvent s;
    s.signal_id = "sig-42";
    s.cycle_id = 1234;
    s.symbol = "XLMUSDT";
    ProfileDecision moderate;
    moderate.action = "BUY";
    moderate.confidence = 7;
    moderate.allocation_pct = 25;
    moderate.target_price = 0.52;
    moderate.stop_loss = 0.47;
    moderate.reason = "breakout";
    s.profiles["moderate"] = moderate;
    s.profiles["conservative"] = ProfileDecision{};  // HOLD with nulls
    s.score = 6.5;
    s.rationale = "Cassure confirmée";
    // The expiry text is a well-formed literal, so dereferencing the result of parse_iso is fine
    // here.
    s.valid_until = *orvane::core::parse_iso("2026-01-31T14:05:09.250000+00:00");
    s.network_exposure_pct = 0.35;
    return s;
}

}  // namespace

TEST(ProtoCodec, EveryKindRoundTripsWithItsHeader) {
    AgentHeartbeat hb;
    hb.agent_version = "6.2.0";
    hb.ws_state = "CONNECTED";
    hb.cycles_total = 17;
    hb.last_tick_age_s = 1.5;
    hb.llm = Json{{"status", "auth_error"}};
    TradeExecuted te;
    te.symbol = "XLMEUR";
    te.side = "BUY";
    te.quantity = 400.0;
    te.price = 0.25;
    te.fees_eur = 0.075;
    te.confidence = 8;
    te.reasoning = "RSI bas, rebond sur support";
    PositionUpdate pu;
    pu.symbol = "XLMEUR";
    pu.active = true;
    pu.avg_price = 0.2512;
    pu.total_xlm = 398.7;
    pu.total_eur_invested = 100.0;
    pu.dca_level = 1;
    pu.tp_level = 0;
    pu.trailing_stop_active = true;
    pu.trailing_stop_price = 0.26;
    CycleSummary cs;
    cs.cycle_num = 9;
    cs.duration_ms = 5321;
    cs.decision = "HOLD";
    cs.cost_usd = 0.25;
    cs.cache_hit_rate = 0.93;
    cs.summary = "in=10 out=200 cache_r=90000";
    ScoreComputed sc;
    sc.symbol = "XLMEUR";
    sc.final_score = -3.25;
    sc.action = "SELL";
    sc.confidence = 6;
    sc.rsi_1h = 71.2;
    sc.rsi_4h = 65.0;
    sc.fear_greed = 22;
    sc.components = Json{{"rsi", -2.0}, {"macd", 1.0}};

    // Each struct becomes one AnyEvent; every kind of event is represented once.
    std::vector<AnyEvent> events{hb, te, pu, cs, sc, sample_signal()};
    std::set<std::string> ids;
    for (const auto& e : events) {
        std::string bytes = encode_event(e);
        AnyEvent back = decode_event(bytes);
        // Each event is encoded to MessagePack and decoded back; type, id and the full JSON map
        // must all match the original.
        EXPECT_EQ(event_type(back), event_type(e));
        EXPECT_EQ(event_id(back), event_id(e));
        // Same map once more: every field, optional nulls and nested maps
        // included, survived.
        EXPECT_EQ(to_json(back), to_json(e)) << to_json(e).dump();
        ids.insert(event_id(e));
    }
    // The set would be smaller if any two events shared an id.
    EXPECT_EQ(ids.size(), events.size());  // ids are unique per event
    std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    // The id has the version 4 UUID layout: a 4 at the start of the third group, and 8, 9, a or b
    // at the start of the fourth.
    EXPECT_TRUE(std::regex_match(event_id(events[0]), uuid));
}

TEST(ProtoCodec, SignalFieldsDecodeWithTheirDefaults) {
    auto s = std::get<SignalEvent>(decode_event(encode_event(sample_signal())));
    // The exchange was never set on the sample, so this value comes from the default.
    EXPECT_EQ(s.exchange, "binance");
    ASSERT_EQ(s.profiles.count("moderate"), 1u);
    EXPECT_EQ(s.profiles["moderate"].target_price, 0.52);
    EXPECT_FALSE(s.profiles["conservative"].take_profit);
    // The expiry comes back with its microseconds and a +00:00 offset.
    EXPECT_EQ(orvane::core::iso_utc_offset(s.valid_until), "2026-01-31T14:05:09.250000+00:00");

    // A legacy signal without profiles carries its decision itself; the
    // exchange defaults to binance; date-times may come as Unix seconds.
    Json legacy = {{"type", "signal"},          {"event_id", "e-1"},
                   {"signal_id", "s-1"},        {"symbol", "XLMEUR"},
                   {"action", "BUY"},           {"confidence", 8.0},
                   {"target_price", 0.3},       {"stop_loss", nullptr},
                   {"valid_until", 1769868309}, {"a_field_from_the_future", 1}};
    // The legacy map is packed directly, without encode_event, the way a peer would send it. The
    // unknown field must not stop the decode.
    auto bytes = Json::to_msgpack(legacy);
    auto l = std::get<SignalEvent>(decode_event(std::string(bytes.begin(), bytes.end())));
    EXPECT_EQ(l.exchange, "binance");
    EXPECT_TRUE(l.profiles.empty());
    EXPECT_EQ(l.action, "BUY");
    // The whole-number float 8.0 is accepted as the integer 8, unlike the 1.5 refused below.
    EXPECT_EQ(l.confidence, 8);
    EXPECT_FALSE(l.stop_loss);
    // A date-time given as an integer is read as Unix seconds, so the millisecond value is that
    // number times 1000.
    EXPECT_EQ(orvane::core::epoch_ms(l.valid_until), 1769868309000);
}

TEST(ProtoCodec, InvalidFramesAreRefused) {
    auto pack = [](const Json& j) {
        auto b = Json::to_msgpack(j);
        return std::string(b.begin(), b.end());
    };
    const std::pair<const char*, std::string> cases[] = {
        {"not msgpack", std::string("\xc1\xff\x00", 3)},
        {"empty", std::string()},
        {"truncated", encode_event(CycleSummary{}).substr(0, 10)},
        {"not a map", pack(Json::array({1, 2}))},
        {"no type", pack(Json{{"event_id", "x"}})},
        {"unknown type", pack(Json{{"type", "launch_rockets"}, {"event_id", "x"}})},
        {"no event id", pack(Json{{"type", "cycle_summary"}})},
        {"wrong field type",
         pack(Json{{"type", "cycle_summary"}, {"event_id", "x"}, {"cycle_num", "nine"}})},
        {"fractional integer",
         pack(Json{{"type", "cycle_summary"}, {"event_id", "x"}, {"cycle_num", 1.5}})},
        {"bad date",
         pack(Json{{"type", "signal"}, {"event_id", "x"}, {"valid_until", "tomorrow"}})},
        {"bad profile",
         pack(Json{{"type", "signal"}, {"event_id", "x"}, {"profiles", {{"p", 3}}}})},
    };
    // Each frame must raise ProtoError specifically; any other exception type fails the check.
    for (const auto& [why, bytes] : cases)
        EXPECT_THROW(decode_event(bytes), ProtoError) << why;
}

TEST(ProtoCodec, KindsHaveStableTextValues) {
    // These texts are what the cloud sees: changing one breaks the peer.
    const std::pair<EventType, const char*> names[] = {
        {EventType::AgentHeartbeat, "agent_heartbeat"},
        {EventType::TradeExecuted, "trade_executed"},
        {EventType::PositionUpdate, "position_update"},
        {EventType::CycleSummary, "cycle_summary"},
        {EventType::ScoreComputed, "score_computed"},
        {EventType::SignalEvent, "signal"},
    };
    for (const auto& [type, text] : names) {
        // The mapping is checked in both directions, so the text and the enum value have to
        // round-trip.
        EXPECT_EQ(to_string(type), text);
        EXPECT_EQ(event_type_from_string(text), type);
    }
}

// Modules below the cloud hand over plain fields; each event still gets a
// header of its own, and fields of the wrong type are refused as on the wire.
TEST(ProtoCodec, EventsFromFieldsGetAFreshHeaderAndTheirTypesChecked) {
    const Json fields{{"type", "trade_executed"}, {"symbol", "XLMEUR"}, {"side", "BUY"},
                      {"quantity", 400}, {"price", 0.25}, {"confidence", 8}};
    // Two calls with identical fields must still give two events with different ids.
    const AnyEvent a = event_from_fields(fields);
    const AnyEvent b = event_from_fields(fields);
    ASSERT_EQ(event_type(a), EventType::TradeExecuted);
    // The integer 400 is accepted for a floating-point field.
    EXPECT_EQ(std::get<TradeExecuted>(a).quantity, 400.0);
    EXPECT_FALSE(event_id(a).empty());
    EXPECT_NE(event_id(a), event_id(b));
    // The header gets a real timestamp, not the default-constructed zero time.
    EXPECT_NE(event_header(a).ts, TimePoint{});

    // A text price is refused with the same ProtoError as a bad field on the wire.
    EXPECT_THROW(event_from_fields(Json{{"type", "trade_executed"}, {"price", "cher"}}),
                 ProtoError);
    EXPECT_THROW(event_from_fields(Json{{"type", "inconnu"}}), ProtoError);
    // Input that is not a map is refused as well.
    EXPECT_THROW(event_from_fields(Json::array()), ProtoError);
}
