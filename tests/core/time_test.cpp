// Expected texts and instants were produced by CPython 3.11's datetime with
// the same TZ.
#include "core/time.hpp"

#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include <gtest/gtest.h>

namespace orvane::core {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

// The C library reads TZ only on tzset(), so the zone is switched and
// restored around each test.
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (previous_) {
            ::setenv("TZ", previous_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

  private:
    std::optional<std::string> previous_;
};

TimePoint at_us(std::int64_t us) {
    return TimePoint(microseconds(us));
}

// 2026-01-31T13:05:09.123456Z, a Saturday; Paris is at +01:00 then.
const TimePoint kWinter = at_us(1769864709123456);
// 2026-07-14T21:00:00Z; Paris is at +02:00, so locally the 14th at 23:00.
const TimePoint kSummer = at_us(1784062800000000);

TEST(TimeFormat, PythonTextsInParis) {
    ScopedTimeZone zone("Europe/Paris");

    EXPECT_EQ(iso_local(kWinter), "2026-01-31T14:05:09");
    EXPECT_EQ(iso_local_us(kWinter), "2026-01-31T14:05:09.123456");
    EXPECT_EQ(iso_local_py(kWinter), "2026-01-31T14:05:09.123456");
    EXPECT_EQ(iso_utc(kWinter), "2026-01-31T13:05:09Z");
    EXPECT_EQ(iso_utc_offset(kWinter), "2026-01-31T13:05:09.123456+00:00");
    EXPECT_EQ(log_time(kWinter), "2026-01-31 14:05:09,123");

    // Python leaves out a zero microsecond part; the _us form never does.
    EXPECT_EQ(iso_local_py(kSummer), "2026-07-14T23:00:00");
    EXPECT_EQ(iso_local_us(kSummer), "2026-07-14T23:00:00.000000");
    EXPECT_EQ(iso_utc_offset(kSummer), "2026-07-14T21:00:00+00:00");
    EXPECT_EQ(log_time(kSummer), "2026-07-14 23:00:00,000");

    // Sub-microsecond digits are cut, never rounded up into the next second;
    // logging cuts milliseconds the same way.
    const TimePoint late = at_us(1769864709999999) + nanoseconds(999);
    EXPECT_EQ(iso_local_us(late), "2026-01-31T14:05:09.999999");
    EXPECT_EQ(log_time(late), "2026-01-31 14:05:09,999");

    // Before 1970 the fraction still counts forward from the earlier second.
    const TimePoint before_epoch = at_us(-500000);
    EXPECT_EQ(iso_utc_offset(before_epoch), "1969-12-31T23:59:59.500000+00:00");
    EXPECT_EQ(iso_local_py(before_epoch), "1970-01-01T00:59:59.500000");
    EXPECT_EQ(epoch_ms(before_epoch), -500);
}

TEST(TimeFormat, UtcZoneMakesLocalEqualUtc) {
    ScopedTimeZone zone("UTC");
    EXPECT_EQ(iso_local(kWinter), "2026-01-31T13:05:09");
    EXPECT_EQ(iso_utc(kWinter), "2026-01-31T13:05:09Z");
    EXPECT_EQ(log_time(kSummer), "2026-07-14 21:00:00,000");
}

TEST(TimeFormat, StrftimeWithMicroseconds) {
    ScopedTimeZone zone("Europe/Paris");
    EXPECT_EQ(format_local(kWinter, "%d/%m/%Y %H:%M:%S"), "31/01/2026 14:05:09");
    EXPECT_EQ(format_local(kWinter, "%Y%m%d-%H%M%S"), "20260131-140509");
    EXPECT_EQ(format_local(kWinter, "%H:%M:%S.%f"), "14:05:09.123456");
    EXPECT_EQ(format_local(kWinter, "100%%f %z"), "100%f +0100");
    EXPECT_EQ(format_local(kSummer, "%z"), "+0200");
    EXPECT_EQ(format_local(kWinter, ""), "");
}

TEST(TimeFormat, FrenchDayNameFollowsLocalDate) {
    ScopedTimeZone zone("Europe/Paris");
    const char* names[] = {"Lundi", "Mardi", "Mercredi", "Jeudi", "Vendredi", "Samedi", "Dimanche"};
    // 00:30 in Paris on Monday 2026-01-26 is still Sunday in UTC.
    const TimePoint monday_0030 = at_us(1769383800000000);
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(french_day_name(monday_0030 + std::chrono::days(i)), names[i]) << i;
    }
}

TEST(TimeEpoch, ConversionsMatchPython) {
    EXPECT_EQ(epoch_ms(kWinter), 1769864709123);
    EXPECT_EQ(epoch_seconds(kWinter), 1769864709.123456);
    EXPECT_EQ(from_epoch_ms(1769864709123), at_us(1769864709123000));
    EXPECT_THROW(from_epoch_ms(std::numeric_limits<std::int64_t>::max()), std::out_of_range);

    // datetime.fromtimestamp: nearest microsecond, ties to even.
    const struct {
        double seconds;
        std::int64_t us;
    } cases[] = {
        {1769864709.123456, 1769864709123456},
        {5e-07, 0},
        {1.5e-06, 2},
        {2.5e-06, 2},
        {-5e-07, 0},
        // The double is 1769864709.0000014305...: not a tie at all.
        {1769864709.0000014, 1769864709000001},
        {-0.5, -500000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(from_epoch_seconds(c.seconds), at_us(c.us)) << c.seconds;
    }
    EXPECT_THROW(from_epoch_seconds(std::numeric_limits<double>::quiet_NaN()), std::domain_error);
    EXPECT_THROW(from_epoch_seconds(1e12), std::out_of_range);
}

TEST(TimeParseIso, ReadsPythonIsoTextsInParis) {
    ScopedTimeZone zone("Europe/Paris");
    const struct {
        const char* text;
        std::int64_t utc_us;
    } cases[] = {
        {"2026-01-31", 1769814000000000},
        {"2026-01-31T14", 1769864400000000},
        {"2026-01-31T14:05", 1769864700000000},
        {"2026-01-31T14:05:09", 1769864709000000},
        {"2026-01-31 14:05:09.123456", 1769864709123456},
        {"2026-01-31T14:05:09.5", 1769864709500000},
        {"2026-01-31T14:05:09,25", 1769864709250000},
        // A seventh fraction digit is dropped, not rounded.
        {"2026-01-31T14:05:09.1234567", 1769864709123456},
        {"2026-01-31T13:05:09Z", 1769864709000000},
        {"2026-01-31T13:05:09+00:00", 1769864709000000},
        {"2026-01-31T14:05:09+01:00", 1769864709000000},
        {"2026-01-31T14:05:09+0100", 1769864709000000},
        {"2026-01-31T14:05:09+01", 1769864709000000},
        {"2026-01-31T08:35:09-05:30", 1769868309000000},
        {"1969-12-31T23:59:59.5Z", -500000},
        {"2024-02-29T12:00:00", 1709204400000000},
        {"2026-07-14T23:00:00", 1784062800000000},
        // Around the spring change (02:00 CET -> 03:00 CEST): 02:30 does not
        // exist and reads with the winter offset, as 03:30 summer time.
        {"2026-03-29T01:59:59", 1774745999000000},
        {"2026-03-29T02:30:00", 1774747800000000},
        {"2026-03-29T03:00:00", 1774746000000000},
        // In autumn 02:30 happens twice; the first (summer time) wins.
        {"2026-10-25T01:59:59", 1792886399000000},
        {"2026-10-25T02:30:00", 1792888200000000},
        {"2026-10-25T03:00:00", 1792893600000000},
    };
    for (const auto& c : cases) {
        auto parsed = parse_iso(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(*parsed, at_us(c.utc_us)) << c.text;
    }

    // Python's fromisoformat rejects each of these.
    const char* rejected[] = {"",
                              "2026-02-29",
                              "2026-13-01",
                              "2026-01-32",
                              "2026-1-31",
                              "26-01-31",
                              "0000-01-01",
                              "2026-01-31T",
                              "2026-01-31Z",
                              "2026-01-31T24:00",
                              "2026-01-31T14:60",
                              "2026-01-31T14:05:60",
                              "2026-01-31T14:5",
                              "2026-01-31T14:05:09.",
                              "2026-01-31T14:05:09Zjunk",
                              "2026-01-31 14:05:09 ",
                              "2026-01-31T14:05:09+24:00",
                              "2026-01-31T14:05:09+01:0"};
    for (const char* text : rejected)
        EXPECT_FALSE(parse_iso(text).has_value()) << text;
    // Valid for Python, but outside what the clock can hold.
    EXPECT_FALSE(parse_iso("9999-12-31T23:59:59Z").has_value());
}

TEST(TimeParseIso, RoundTripsOwnTexts) {
    for (const char* tz : {"Europe/Paris", "America/New_York", "UTC"}) {
        ScopedTimeZone zone(tz);
        for (TimePoint tp : {kWinter, kSummer, at_us(-500000)}) {
            EXPECT_EQ(parse_iso(iso_local_us(tp)), tp) << tz << " " << iso_local_us(tp);
            EXPECT_EQ(parse_iso(iso_local_py(tp)), tp) << tz;
            EXPECT_EQ(parse_iso(iso_utc_offset(tp)), tp) << tz;
        }
    }
}

}  // namespace
}  // namespace orvane::core
