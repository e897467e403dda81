/*
 * Converts between system_clock instants and the text and number forms declared in time.hpp. Every
 * formatter first splits an instant into whole seconds and a microsecond part, both rounded down,
 * then renders the fields. Local fields come from localtime_r and UTC fields from the <chrono>
 * calendar types. parse_iso works the other way: a small cursor reads the text, the civil
 * date-time becomes seconds as if it were UTC, and then either an explicit offset is subtracted or
 * local_to_utc resolves the local wall time by probing localtime_r. Conversions back to an instant
 * pass through checked_time_point, so values outside the clock's range give nullopt or an
 * exception instead of overflowing.
 */
#include "core/time.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace orvane::core {

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::microseconds;
using std::chrono::seconds;

// Whole seconds and a microsecond part that split keeps in 0..999999.
struct Split {
    std::time_t secs;
    int micros;
};

// Rounds down, so instants before 1970 keep a non-negative sub-second part.
Split split(TimePoint tp) {
    // Example: half a second before the epoch floors to us = -500000 and s = -1, so micros is
    // 500000; truncating would give secs 0 and micros -500000.
    auto us = floor<microseconds>(tp);
    auto s = floor<seconds>(us);
    return {static_cast<std::time_t>(s.time_since_epoch().count()),
            static_cast<int>((us - s).count())};
}

std::tm local_tm(std::time_t t) {
    std::tm tm{};
    // localtime_r fails when the year does not fit in tm; the out_of_range thrown here is caught
    // by parse_iso and turned into nullopt.
    if (localtime_r(&t, &tm) == nullptr) throw std::out_of_range("time outside the calendar");
    return tm;
}

// Seconds since the epoch of a civil date-time read as if it were UTC.
std::int64_t civil_seconds(int year, unsigned month, unsigned day, int hour, int minute,
                           int second) {
    auto date = std::chrono::sys_days(std::chrono::year(year) / std::chrono::month(month) /
                                      std::chrono::day(day));
    return static_cast<std::int64_t>(date.time_since_epoch().count()) * 86400 + hour * 3600 +
           minute * 60 + second;
}

// The local wall clock at instant u, expressed as seconds of a UTC calendar.
std::int64_t local_wall(std::int64_t u) {
    // local_wall(u) - u is the UTC offset in force at instant u, for example +3600 for Paris in
    // winter.
    std::tm tm = local_tm(static_cast<std::time_t>(u));
    return civil_seconds(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                         static_cast<unsigned>(tm.tm_mday), tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Local wall clock -> instant, the way Python's datetime does it for fold=0
// (Lib/datetime.py, _mktime). mktime() is not used because glibc's choice
// in the ambiguous autumn hour depends on hidden state.
std::int64_t local_to_utc(std::int64_t t) {
    constexpr std::int64_t kMaxFoldSeconds = 24 * 3600;
    // First guess: treat t as an instant and take the offset in force there. Paris spring gap,
    // wall 02:30 with the change at 01:00 UTC: a = 7200, u1 = 00:30 UTC, t1 = 01:30 (not t), b =
    // 3600, u2 = 01:30 UTC, t2 = 03:30 (not t), so max gives 03:30 summer time.
    const std::int64_t a = local_wall(t) - t;
    const std::int64_t u1 = t - a;
    const std::int64_t t1 = local_wall(u1);
    std::int64_t b;
    if (t1 == t) {
        // One solution found; with fold=0 an earlier one wins if it exists.
        const std::int64_t u2 = u1 - kMaxFoldSeconds;
        b = local_wall(u2) - u2;
        if (a == b) return u1;
    } else {
        b = t1 - u1;
    }
    // In the autumn fold b is the earlier, larger offset, so u2 is the earlier of the two instants
    // showing wall time t, and it is preferred when it maps back.
    const std::int64_t u2 = t - b;
    const std::int64_t t2 = local_wall(u2);
    if (t2 == t) return u2;
    if (t1 == t) return u1;
    // In the spring-forward gap: neither offset gives t back.
    return std::max(u1, u2);
}

std::string date_time_text(int year, int month, int day, int hour, int minute, int second,
                           char separator) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", year, month, day, separator,
                  hour, minute, second);
    return buf;
}

std::string local_text(const Split& s) {
    std::tm tm = local_tm(s.secs);
    return date_time_text(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                          tm.tm_sec, 'T');
}

std::string utc_text(const Split& s) {
    const auto secs = std::chrono::sys_seconds(seconds(s.secs));
    const auto day = floor<days>(secs);
    const std::chrono::year_month_day ymd(day);
    const std::chrono::hh_mm_ss hms(secs - day);
    return date_time_text(
        static_cast<int>(ymd.year()), static_cast<int>(unsigned(ymd.month())),
        static_cast<int>(unsigned(ymd.day())), static_cast<int>(hms.hours().count()),
        static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()), 'T');
}

// Microseconds since the epoch -> TimePoint, refusing what the clock's
// duration (nanoseconds on this platform: years 1678 to 2262) cannot hold.
std::optional<TimePoint> checked_time_point(std::int64_t us) {
    // The +1 matters because flooring the minimum to microseconds rounds below it, and that value
    // would overflow when converted back to nanoseconds; flooring the maximum rounds down and
    // stays in range.
    constexpr auto kMin = floor<microseconds>(TimePoint::min()).time_since_epoch().count() + 1;
    constexpr auto kMax = floor<microseconds>(TimePoint::max()).time_since_epoch().count();
    if (us < kMin || us > kMax) return std::nullopt;
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(microseconds(us)));
}

std::string micros_text(int micros) {
    char buf[16];
    // Always a dot and six zero-padded digits: 5 gives ".000005".
    std::snprintf(buf, sizeof buf, ".%06d", micros);
    return buf;
}

// A small cursor over the ISO text.
struct Reader {
    std::string_view text;
    std::size_t pos = 0;

    bool done() const { return pos >= text.size(); }
    bool peek(char c) const { return pos < text.size() && text[pos] == c; }
    bool eat(char c) {
        if (!peek(c)) return false;
        ++pos;
        return true;
    }
    bool digit_at(std::size_t i) const {
        return i < text.size() && text[i] >= '0' && text[i] <= '9';
    }
    // Exactly n digits.
    std::optional<int> number(std::size_t n) {
        int value = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (!digit_at(pos + i)) return std::nullopt;
            value = value * 10 + (text[pos + i] - '0');
        }
        pos += n;
        return value;
    }
};

// "HH[:MM[:SS[.f+]]]" -> seconds of the day and microseconds.
bool read_time(Reader& r, int& day_seconds, int& micros, bool allow_fraction) {
    auto hour = r.number(2);
    if (!hour || *hour > 23) return false;
    int minute = 0, second = 0;
    micros = 0;
    if (r.eat(':')) {
        auto m = r.number(2);
        if (!m || *m > 59) return false;
        minute = *m;
        if (r.eat(':')) {
            auto s = r.number(2);
            if (!s || *s > 59) return false;
            second = *s;
            // Both '.' and ',' start the fraction. Up to six digits are kept and the rest are
            // skipped, then the value is padded: ".5" gives 500000 and ".1234567" gives 123456. A
            // separator with no digit after it fails.
            if (allow_fraction && (r.peek('.') || r.peek(','))) {
                ++r.pos;
                if (!r.digit_at(r.pos)) return false;
                int digits = 0;
                while (r.digit_at(r.pos)) {
                    if (digits < 6) {
                        micros = micros * 10 + (r.text[r.pos] - '0');
                        ++digits;
                    }
                    ++r.pos;
                }
                for (; digits < 6; ++digits)
                    micros *= 10;
            }
        }
    }
    day_seconds = *hour * 3600 + minute * 60 + second;
    return true;
}

// "+HH", "+HHMM", "+HH:MM", "+HH:MM:SS" -> signed seconds east of UTC.
bool read_offset(Reader& r, int& offset) {
    // Precondition: the caller has already seen '+' or '-' at pos, so the sign is read and skipped
    // without checking.
    const bool negative = r.text[r.pos] == '-';
    ++r.pos;
    auto hour = r.number(2);
    if (!hour || *hour > 23) return false;
    int minute = 0, second = 0;
    if (r.eat(':')) {
        auto m = r.number(2);
        if (!m || *m > 59) return false;
        minute = *m;
        if (r.eat(':')) {
            auto s = r.number(2);
            if (!s || *s > 59) return false;
            second = *s;
        }
    } else if (r.digit_at(r.pos)) {
        auto m = r.number(2);
        if (!m || *m > 59) return false;
        minute = *m;
    }
    offset = (*hour * 3600 + minute * 60 + second) * (negative ? -1 : 1);
    return true;
}

}  // namespace

std::string iso_local(TimePoint tp) {
    return local_text(split(tp));
}

std::string iso_local_us(TimePoint tp) {
    Split s = split(tp);
    return local_text(s) + micros_text(s.micros);
}

std::string iso_local_py(TimePoint tp) {
    Split s = split(tp);
    return local_text(s) + (s.micros != 0 ? micros_text(s.micros) : "");
}

std::string iso_utc(TimePoint tp) {
    return utc_text(split(tp)) + "Z";
}

std::string iso_utc_offset(TimePoint tp) {
    Split s = split(tp);
    return utc_text(s) + (s.micros != 0 ? micros_text(s.micros) : "") + "+00:00";
}

std::string log_time(TimePoint tp) {
    Split s = split(tp);
    std::tm tm = local_tm(s.secs);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d,%03d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, s.micros / 1000);
    return buf;
}

std::string format_local(TimePoint tp, std::string_view strftime_format) {
    Split s = split(tp);
    std::tm tm = local_tm(s.secs);
    // strftime knows no %f; expand it here, leaving "%%f" alone. The trailing
    // space makes an empty result distinguishable from a too-small buffer.
    std::string format;
    for (std::size_t i = 0; i < strftime_format.size(); ++i) {
        if (strftime_format[i] == '%' && i + 1 < strftime_format.size()) {
            // "%%" is copied as a pair, so "%%f" reaches strftime untouched and prints a literal
            // "%f". substr(1) drops micros_text's dot.
            if (strftime_format[i + 1] == 'f') {
                format += micros_text(s.micros).substr(1);
            } else {
                format += strftime_format.substr(i, 2);
            }
            ++i;
        } else {
            format += strftime_format[i];
        }
    }
    // strftime returns 0 both for an empty result and for a buffer that is too small. The added
    // space makes every real result at least one character, so 0 can only mean "grow the buffer".
    // resize(n - 1) then drops the space.
    format += ' ';
    std::string out(format.size() * 4 + 64, '\0');
    for (;;) {
        std::size_t n = std::strftime(out.data(), out.size(), format.c_str(), &tm);
        if (n > 0) {
            out.resize(n - 1);
            return out;
        }
        out.resize(out.size() * 2);
    }
}

std::int64_t epoch_ms(TimePoint tp) {
    // Flooring keeps pre-1970 instants consistent: one nanosecond before the epoch gives -1, not
    // 0.
    return floor<std::chrono::milliseconds>(tp).time_since_epoch().count();
}

double epoch_seconds(TimePoint tp) {
    // One correctly rounded division, as Python's timedelta / timedelta.
    return static_cast<double>(floor<microseconds>(tp).time_since_epoch().count()) / 1e6;
}

TimePoint from_epoch_ms(std::int64_t ms) {
    std::int64_t us = 0;
    std::optional<TimePoint> tp;
    // ms * 1000 is checked for int64 overflow first, so a huge input ends in out_of_range instead
    // of wrapping.
    if (!__builtin_mul_overflow(ms, std::int64_t{1000}, &us)) tp = checked_time_point(us);
    if (!tp) throw std::out_of_range("epoch milliseconds outside the clock's range");
    return *tp;
}

TimePoint from_epoch_seconds(double secs) {
    if (!std::isfinite(secs)) throw std::domain_error("timestamp is not a finite number");
    // This coarse bound keeps the later int64 arithmetic from overflowing; checked_time_point does
    // the exact range check.
    if (std::fabs(secs) > 9.0e9) throw std::out_of_range("timestamp outside the clock's range");
    // CPython's _PyTime_ObjectToTimeval with ROUND_HALF_EVEN.
    double int_part = 0.0;
    // modf keeps the sign on both parts. For -1.25, int_part is -1 and frac is -250000; the
    // negative branch turns this into -2 seconds plus 750000 microseconds.
    double frac = std::modf(secs, &int_part) * 1e6;
    double rounded = std::round(frac);
    // Exact ties go to even: 2.5 microseconds rounds to 2, not 3.
    if (std::fabs(frac - rounded) == 0.5) rounded = 2.0 * std::round(frac / 2.0);
    // A fraction that rounds up to a full second, for example .9999996, carries into the seconds.
    if (rounded >= 1e6) {
        rounded -= 1e6;
        int_part += 1.0;
    } else if (rounded < 0) {
        rounded += 1e6;
        int_part -= 1.0;
    }
    auto tp = checked_time_point(static_cast<std::int64_t>(int_part) * 1'000'000 +
                                 static_cast<std::int64_t>(rounded));
    if (!tp) throw std::out_of_range("timestamp outside the clock's range");
    return *tp;
}

std::string_view french_day_name(TimePoint tp) {
    static constexpr std::array<std::string_view, 7> kNames = {
        "Dimanche", "Lundi", "Mardi", "Mercredi", "Jeudi", "Vendredi", "Samedi"};
    // tm_wday counts from 0 for Sunday, which is why the table starts with Dimanche.
    return kNames[static_cast<std::size_t>(local_tm(split(tp).secs).tm_wday)];
}

std::optional<TimePoint> parse_iso(std::string_view text) {
    Reader r{text};
    auto year = r.number(4);
    // Year 0000 is refused, since Python's datetime starts at year 1.
    if (!year || *year < 1 || !r.eat('-')) return std::nullopt;
    auto month = r.number(2);
    if (!month || !r.eat('-')) return std::nullopt;
    auto day = r.number(2);
    if (!day) return std::nullopt;
    const std::chrono::year_month_day ymd(std::chrono::year(*year),
                                          std::chrono::month(static_cast<unsigned>(*month)),
                                          std::chrono::day(static_cast<unsigned>(*day)));
    // Impossible dates such as 02-30, or month 13, fail here instead of normalising into the next
    // month.
    if (!ymd.ok()) return std::nullopt;

    int day_seconds = 0;
    int micros = 0;
    std::optional<int> offset;
    if (!r.done()) {
        // A bare date stays at day_seconds 0, local midnight, with no offset.
        if (!r.eat('T') && !r.eat(' ')) return std::nullopt;
        if (!read_time(r, day_seconds, micros, true)) return std::nullopt;
        if (r.eat('Z')) {
            offset = 0;
        } else if (r.peek('+') || r.peek('-')) {
            int off = 0;
            if (!read_offset(r, off)) return std::nullopt;
            offset = off;
        }
        // Any characters left after the time or offset make the whole text invalid.
        if (!r.done()) return std::nullopt;
    }

    const std::int64_t wall =
        civil_seconds(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day), 0, 0, 0) +
        day_seconds;
    std::int64_t utc = 0;
    try {
        // Without an offset the wall time is local; a date localtime_r cannot represent gives
        // nullopt.
        utc = offset ? wall - *offset : local_to_utc(wall);
    } catch (const std::out_of_range&) {
        return std::nullopt;
    }
    return checked_time_point(utc * 1'000'000 + micros);
}

}  // namespace orvane::core
