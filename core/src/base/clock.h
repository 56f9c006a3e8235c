// Time: the one monotonic clock for elapsed times and deadlines, and
// wall-clock helpers for records (Unix milliseconds, RFC 3339 UTC text).
//
// The monotonic clock is CLOCK_MONOTONIC (std::chrono::steady_clock), which
// does not advance while the machine sleeps. `now()` reads a process-wide
// source: that clock, unless another source is installed in its place.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::clock {

// A monotonic instant with nanosecond resolution.
using Instant = std::chrono::steady_clock::time_point;
using Nanos = std::chrono::nanoseconds;

// A source of monotonic time.
class Source {
public:
    virtual ~Source() = default;
    virtual Instant now() const = 0;
};

// The current monotonic instant from the installed source.
Instant now();
// Makes `source` the one `now()` reads and returns the one it replaces (at
// first the system clock), so that the caller can put that back. `source`
// must stay alive while installed.
const Source& install_source(const Source& source);

// t + d, or none when the result cannot be represented (a caller takes that
// as "no deadline"). Negative d is allowed and checked the same way.
std::optional<Instant> checked_add(Instant t, Nanos d);
// t + secs + nanos, for durations wider than Nanos (option records).
std::optional<Instant> checked_add(Instant t, std::uint64_t secs, std::uint32_t nanos);
// t + d clamped to the representable range.
Instant saturating_add(Instant t, Nanos d);

// later - earlier, or zero when earlier is after later.
Nanos saturating_since(Instant later, Instant earlier);
// Whole milliseconds from `since` to `until` (zero when negative).
std::uint64_t elapsed_ms(Instant since, Instant until);
// Whole milliseconds from `since` to now().
std::uint64_t elapsed_ms(Instant since);

// Wall-clock time (CLOCK_REALTIME).
struct WallTime {
    std::int64_t secs = 0;      // seconds since 1970-01-01T00:00:00 UTC
    std::uint32_t nanos = 0;    // 0 to 999,999,999
    bool operator==(const WallTime&) const = default;
};
WallTime wall_now();
// Milliseconds since 1970 of the current wall-clock time.
std::int64_t unix_ms_now();

// Largest year the calendar helpers handle (and its negative).
inline constexpr std::int64_t kMaxYear = 262143;

// RFC 3339 in UTC: "YYYY-MM-DDTHH:MM:SS", then "." and 3, 6 or 9 fraction
// digits only when the sub-second part is not zero (3 for whole
// milliseconds, else 6 for whole microseconds, else 9), then "+00:00".
// Years outside 0 to 9999 get an explicit sign and at least four digits.
// None when the year lies beyond +/-kMaxYear or nanos >= 1e9.
std::optional<std::string> rfc3339_utc(std::int64_t secs, std::uint32_t nanos);
std::optional<std::string> rfc3339_from_unix_ms(std::int64_t ms);
// The current UTC time in that form.
std::string rfc3339_now();

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" ("t" and " " are
// accepted for "T", "z" for "Z"; 1 to 9 fraction digits) as an instant.
std::optional<WallTime> parse_rfc3339(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian date (no range check), and
// back.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day);

}  // namespace quillmere::clock
