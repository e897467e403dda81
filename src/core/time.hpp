// Time texts in the forms the system has always written (Python's datetime
// and logging), in the process's local time zone (TZ).
//
// All functions are safe to call from several threads: they only use the
// reentrant *_r C functions and <chrono>. A change of TZ at run time is only
// seen after tzset(), as with any C library time function.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::core {

using TimePoint = std::chrono::system_clock::time_point;

// "2026-01-31T14:05:09" (local, seconds; sub-second part dropped).
std::string iso_local(TimePoint tp);
// "2026-01-31T14:05:09.123456" (local, always six digits).
std::string iso_local_us(TimePoint tp);
// datetime.now().isoformat(): the ".ffffff" part only when non-zero.
std::string iso_local_py(TimePoint tp);
// "2026-01-31T13:05:09Z" (UTC, seconds).
std::string iso_utc(TimePoint tp);
// datetime.now(timezone.utc).isoformat(): "2026-01-31T13:05:09.123456+00:00",
// the ".ffffff" part only when non-zero.
std::string iso_utc_offset(TimePoint tp);
// The log-line form "2026-01-31 14:05:09,123" (milliseconds truncated, as
// Python's logging does).
std::string log_time(TimePoint tp);
// strftime on the local time; "%f" is also understood and gives the six
// microsecond digits, as in Python's strftime.
std::string format_local(TimePoint tp, std::string_view strftime_format);

// Milliseconds since the epoch, rounded down (also before 1970).
std::int64_t epoch_ms(TimePoint tp);
// Seconds since the epoch as Python's timestamp(): microseconds / 1e6.
double epoch_seconds(TimePoint tp);
// Both conversions back throw std::out_of_range beyond the clock's range
// (years 1678 to 2262 with libstdc++'s nanosecond system_clock).
TimePoint from_epoch_ms(std::int64_t ms);
// datetime.fromtimestamp(): to the nearest microsecond, ties to even.
// Throws std::domain_error for NaN and infinities.
TimePoint from_epoch_seconds(double seconds);

// "Lundi" .. "Dimanche" for the local date.
std::string_view french_day_name(TimePoint tp);

// What datetime.fromisoformat reads for our texts: "YYYY-MM-DD", then
// optionally "T" or " " and "HH", "HH:MM", "HH:MM:SS" or "HH:MM:SS.f" (one or
// more fraction digits; beyond six they are truncated, as Python 3.11 does),
// then optionally "Z" or an offset "+HH", "+HHMM", "+HH:MM", "+HH:MM:SS".
// Without offset the text is local time, resolved as Python's timestamp()
// does: a wall time repeated when clocks go back is the first one (fold=0);
// one skipped when they go forward reads with the offset in force before the
// change (02:30 in Paris' spring gap is 03:30 summer time).
// Dates the clock cannot hold (see above) give nullopt.
std::optional<TimePoint> parse_iso(std::string_view text);

}  // namespace orvane::core
