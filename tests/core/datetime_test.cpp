/*
 * Checks the parsing of date and time text into a form tag and numeric fields. The general parse
 * accepts an RFC 3339 date-time, a plain date or a local date-time, and each form also has a
 * parser that refuses the others. A time of day has a separate parser which the general one does
 * not call upon. Long tables settle what is accepted, and a few exact values settle what the
 * fields hold.
 */
#include "base/datetime.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace quillmere::datetime {
namespace {

TEST(DateTime, ThreeFormsInOrder) {
    struct Case {
        std::string_view text;
        std::optional<Form> form;  // none: refused by every form
    };
    // For second 60 the offset is first taken away. 18:59:60-05:00 is 23:59:60 in UTC and
    // 05:29:60.5+05:30 falls in that same minute of the day before, so both pass; 23:59:60+01:00
    // is 22:59:60 in UTC and is refused. Small t and z are accepted only in the form with an
    // offset, and year 0000 is a valid year.
    const Case cases[] = {
        {"2024-02-29T13:05:09Z", Form::Rfc3339},
        {"2024-02-29T13:05:09.25+05:30", Form::Rfc3339},
        {"1999-12-31T23:59:59.123456789123-23:59", Form::Rfc3339},
        {"2024-02-29", Form::Date},
        {"0000-01-01", Form::Date},
        {"2024-02-29T13:05:09", Form::Local},
        {"2024-02-29T00:00:00.5", Form::Local},
        // Calendar and clock ranges.
        {"2023-02-29", std::nullopt},
        {"2024-02-30", std::nullopt},
        {"2024-04-31", std::nullopt},
        {"2024-13-01", std::nullopt},
        {"2024-00-10", std::nullopt},
        {"2024-01-00", std::nullopt},
        {"2024-01-01T24:00:00", std::nullopt},
        {"2024-01-01T12:60:00", std::nullopt},
        {"2024-01-01T12:00:60", std::nullopt},
        // Field widths and separators.
        {"24-01-01", std::nullopt},
        {"20240-01-01", std::nullopt},
        {"2024-1-01", std::nullopt},
        {"2024-01-01T1:00:00", std::nullopt},
        {"2024-01-01t12:00:00", std::nullopt},
        {"2024-01-01t12:00:00Z", Form::Rfc3339},
        {"2024-01-01 12:00:00", std::nullopt},
        {"2024-01-01T12:00", std::nullopt},
        {"2024-01-01T12:00:00.", std::nullopt},
        {"20240101", std::nullopt},
        {" 2024-01-01", std::nullopt},
        {"2024-01-01 ", std::nullopt},
        // Offsets belong to the RFC 3339 form only, and only Z or +hh:mm.
        {"2024-01-01Z", std::nullopt},
        {"2024-01-01T12:00:00z", Form::Rfc3339},
        {"2024-01-01t12:00:00z", Form::Rfc3339},
        {"2024-02-30t12:00:00z", std::nullopt},
        {"2024-01-01t12:60:00z", std::nullopt},
        {"2024-01-01t12:00:00+05:60", std::nullopt},
        // A leap second: the last minute of a month in UTC, shifted by the offset.
        {"2016-12-31T23:59:60Z", Form::Rfc3339},
        {"2016-06-30t23:59:60z", Form::Rfc3339},
        {"2016-12-31T18:59:60-05:00", Form::Rfc3339},
        {"2017-01-01T05:29:60.5+05:30", Form::Rfc3339},
        {"1969-12-31T23:59:60Z", Form::Rfc3339},
        {"2016-12-31T23:59:60", std::nullopt},
        {"2016-12-31T23:59:61Z", std::nullopt},
        {"2016-12-31T23:58:60Z", std::nullopt},
        {"2016-12-30T23:59:60Z", std::nullopt},
        {"2016-12-31T23:59:60+01:00", std::nullopt},
        {"2024-01-01T12:00:60Z", std::nullopt},
        {"2024-01-01T12:00:00+0530", std::nullopt},
        {"2024-01-01T12:00:00+05", std::nullopt},
        {"2024-01-01T12:00:00+24:00", std::nullopt},
        {"2024-01-01T12:00:00+05:60", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto read = parse(c.text);
        // This must be an ASSERT: it ensures that the expected form exists before it is
        // dereferenced below.
        ASSERT_EQ(read.has_value(), c.form.has_value()) << c.text;
        if (read) {
            EXPECT_EQ(read->form, *c.form) << c.text;
        }
    }
}

TEST(DateTime, FieldsOfEachForm) {
    // The offset is held in signed minutes, so -01:30 becomes -90, and the fraction is scaled to
    // nanoseconds, so .25 becomes 250,000,000.
    EXPECT_EQ(parse_rfc3339("2024-02-29T13:05:09.25-01:30"),
              (DateTime{Form::Rfc3339, 2024, 2, 29, 13, 5, 9, 250'000'000, -90}));
    // The fields keep the time as written, including second 60. The offset stands beside them and
    // is not applied to the hour.
    EXPECT_EQ(parse("2016-12-31t18:59:60.5-05:00"),
              (DateTime{Form::Rfc3339, 2016, 12, 31, 18, 59, 60, 500'000'000, -300}));
    EXPECT_EQ(parse("2024-02-29"), (DateTime{Form::Date, 2024, 2, 29}));
    // The fraction is 1.9 ns. Digits after the ninth are cut off, giving 1, where rounding would
    // give 2.
    EXPECT_EQ(parse_local("2024-02-29T01:02:03.0000000019"),
              (DateTime{Form::Local, 2024, 2, 29, 1, 2, 3, 1}));
    // Each form alone refuses the others.
    EXPECT_FALSE(parse_rfc3339("2024-02-29T01:02:03"));
    EXPECT_FALSE(parse_date("2024-02-29T01:02:03"));
    EXPECT_FALSE(parse_local("2024-02-29T01:02:03Z"));
}

// A time of day alone: the time part of a local date-time, nothing more.
// The three date forms never take it.
TEST(DateTime, TimeOfDayAlone) {
    struct Case {
        std::string_view text;
        bool read;
    };
    // The fraction may be longer than nine digits, as in a local date-time. An offset or a leading
    // T is refused, and so is second 60, since a time alone has no date or offset to place it at
    // the end of a month.
    const Case cases[] = {
        {"10:10:10", true},
        {"00:00:00", true},
        {"23:59:59.999999", true},
        {"12:00:00.1234567891", true},
        {"24:00:00", false},
        {"12:60:00", false},
        {"12:00:60", false},
        {"10:10", false},
        {"1:00:00", false},
        {"10:10:10.", false},
        {"10:10:10Z", false},
        {"10:10:10+01:00", false},
        {"T10:10:10", false},
        {" 10:10:10", false},
        {"10:10:10 ", false},
        {"2024-01-01", false},
        {"2024-01-01T10:10:10", false},
        {"", false},
    };
    for (const Case& c : cases) {
        const auto read = parse_time(c.text);
        ASSERT_EQ(read.has_value(), c.read) << c.text;
        if (read) {
            EXPECT_EQ(read->form, Form::Time) << c.text;
            EXPECT_FALSE(parse(c.text)) << c.text;
        }
    }
    // The date and offset fields are not named here, so the parser has to leave them at their
    // defaults for the values to be equal.
    EXPECT_EQ(parse_time("13:05:09.25"),
              (DateTime{.form = Form::Time, .hour = 13, .minute = 5, .second = 9, .nanos = 250'000'000}));
}

}  // namespace
}  // namespace quillmere::datetime
