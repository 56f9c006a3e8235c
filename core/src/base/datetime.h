// Date-time texts as workbooks store them in date cells and date values:
// three strict forms, tried by `parse` in this order, and a time of day
// alone, which only `parse_time` reads.
//
//   1. an RFC 3339 date-time with offset  2024-02-29T13:05:09.25Z, ...+05:30
//   2. a calendar date                    2024-02-29
//   3. a local date-time without offset   2024-02-29T13:05:09 or ...09.125
//   4. a time of day                      13:05:09 or 13:05:09.125
//
//   if (auto when = datetime::parse(text)) use(when->year, when->form);
//
// Rules of every form: a four-digit year, two-digit month, day, hour, minute
// and second, "-" and ":" as separators and "T" between date and time. The
// date must exist in the proleptic Gregorian calendar (2024-02-29 yes,
// 2023-02-29 and 2024-02-30 no); hours 00-23, minutes and seconds 00-59.
// A fraction of a second is "." and one or more digits (digits past the ninth
// are read but add nothing). The offset, "Z" or "+hh:mm" / "-hh:mm" with hours
// 00-23 and minutes 00-59, belongs to form 1 only. Form 1 also takes what
// RFC 3339 allows beyond that: "t" and "z" in lower case, and a leap second,
// second 60, in the last minute of a month in UTC (2016-12-31T23:59:60Z,
// 2016-12-31T18:59:60-05:00). Form 4 is the time part of form 3 on its own,
// with the same bounds and no offset; its date fields keep their defaults.
// Nothing else is accepted: no spaces, no lower-case "t" in form 3, no week
// or ordinal dates.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmere::datetime {

enum class Form : std::uint8_t { Rfc3339, Date, Local, Time };

struct DateTime {
    Form form = Form::Date;
    std::uint16_t year = 0;    // 0 to 9999
    std::uint8_t month = 1;    // 1 to 12
    std::uint8_t day = 1;      // 1 to the month's length
    std::uint8_t hour = 0;     // 0 for a calendar date
    std::uint8_t minute = 0;
    std::uint8_t second = 0;
    std::uint32_t nanos = 0;   // the fraction, truncated to nanoseconds
    std::int16_t offset_minutes = 0;  // east of UTC; form 1 only

    bool operator==(const DateTime&) const = default;
};

// Form 1 only.
std::optional<DateTime> parse_rfc3339(std::string_view text);
// Form 2 only.
std::optional<DateTime> parse_date(std::string_view text);
// Form 3 only.
std::optional<DateTime> parse_local(std::string_view text);
// Form 4 only.
std::optional<DateTime> parse_time(std::string_view text);
// The three forms in order; the first that reads the whole text.
std::optional<DateTime> parse(std::string_view text);

}  // namespace quillmere::datetime
