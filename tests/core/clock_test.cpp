/*
 * Checks time arithmetic at the limits of its range, the replaceable source behind now(), and the
 * writing and parsing of RFC 3339 texts. Sources form a chain: installing one returns the one
 * before it, which has to be put back, and the scoped fake clock does this when it goes out of
 * scope.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/fake_clock.h"

namespace quillmere::clock {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Clock, ArithmeticNeverOverflows) {
    Instant t = Instant{} + seconds(100);
    EXPECT_EQ(checked_add(t, seconds(5)), t + seconds(5));
    EXPECT_FALSE(checked_add(t, Nanos::max()).has_value());
    EXPECT_FALSE(checked_add(Instant::min(), Nanos(-1)).has_value());
    // Option durations are wider than nanoseconds: u64 seconds.
    EXPECT_FALSE(checked_add(t, std::numeric_limits<std::uint64_t>::max(), 0).has_value());
    // Ten billion seconds are 10^19 nanoseconds, more than the 9.22 * 10^18 a signed 64-bit count
    // can hold, so the conversion must be checked as well as the addition.
    EXPECT_FALSE(checked_add(t, 10'000'000'000ull, 0).has_value());
    EXPECT_EQ(checked_add(t, 2, 500'000'000), t + milliseconds(2500));
    EXPECT_EQ(saturating_add(t, Nanos::max()), Instant::max());
    EXPECT_EQ(saturating_add(Instant::min() + seconds(1), -seconds(2)), Instant::min());
    // The first argument is the later instant, and a negative distance becomes 0. elapsed_ms below
    // takes its arguments the other way round, start first.
    EXPECT_EQ(saturating_since(t, t + seconds(1)), Nanos(0));
    EXPECT_EQ(saturating_since(Instant::max(), Instant::min()), Nanos::max());
    // Part milliseconds are dropped, not rounded: 2.999999 ms count as 2.
    EXPECT_EQ(elapsed_ms(t, t + Nanos(2'999'999)), 2u);
}

// The source now() reads, put back at once.
const Source& installed() {
    struct Still final : Source {
        Instant now() const override { return Instant{}; }
    } still;
    const Source& current = install_source(still);
    EXPECT_EQ(&install_source(current), &still);
    return current;
}

TEST(Clock, FakeClockReplacesNowAndRestores) {
    const Source* before = &installed();
    {
        testing::ScopedFakeClock fake(Instant{} + seconds(1000));
        EXPECT_EQ(&installed(), &fake);
        EXPECT_EQ(now(), Instant{} + seconds(1000));
        Instant start = now();
        fake.advance(milliseconds(120'000));
        EXPECT_EQ(elapsed_ms(start), 120'000u);
        {
            // Fake clocks nest. When the inner one ends, the outer one is back with the 120
            // seconds it had already advanced.
            testing::ScopedFakeClock inner(Instant{} + seconds(5));
            EXPECT_EQ(now(), Instant{} + seconds(5));
        }
        EXPECT_EQ(now(), start + seconds(120));
        fake.advance(Nanos::max());
        EXPECT_EQ(now(), Instant::max());
    }
    EXPECT_EQ(&installed(), before);
    // What was there before is the system's monotonic clock.
    const Instant low = std::chrono::steady_clock::now();
    const Instant read = installed().now();
    EXPECT_LE(low, read);
    EXPECT_LE(read, std::chrono::steady_clock::now());
    Instant a = now(), b = now();
    EXPECT_LE(a, b);
}

TEST(Clock, Rfc3339Texts) {
    // FILETIME 133,000,000,000,000,000 is 1,655,526,400 s after 1970.
    constexpr std::int64_t kT = 1'655'526'400;
    // The fraction is written with 3, 6 or 9 digits, whichever is the first to hold the value
    // exactly: 1,000,000 ns give .001 and 100 ns give .000000100.
    struct Case {
        std::int64_t secs;
        std::uint32_t nanos;
        const char* text;
    };
    const Case cases[] = {
        {0, 0, "1970-01-01T00:00:00+00:00"},
        {kT, 0, "2022-06-18T04:26:40+00:00"},
        {kT, 1'000'000, "2022-06-18T04:26:40.001+00:00"},
        {kT, 1'000, "2022-06-18T04:26:40.000001+00:00"},
        {kT, 100, "2022-06-18T04:26:40.000000100+00:00"},
        {kT, 120'000'000, "2022-06-18T04:26:40.120+00:00"},
        {-1, 0, "1969-12-31T23:59:59+00:00"},
        {-11'644'473'600, 0, "1601-01-01T00:00:00+00:00"},
        {253'402'300'800, 0, "+10000-01-01T00:00:00+00:00"},
        {days_from_civil(-1, 1, 1) * 86400, 0, "-0001-01-01T00:00:00+00:00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rfc3339_utc(c.secs, c.nanos), std::optional<std::string>(c.text)) << c.secs;
        // Only times from 1970 to the end of year 9999 are parsed back; the signed years and the
        // times before 1970 are checked in one direction.
        if (c.secs >= 0 && c.secs < 253'402'300'800) {
            auto back = parse_rfc3339(c.text);
            ASSERT_TRUE(back.has_value()) << c.text;
            EXPECT_EQ(*back, (WallTime{c.secs, c.nanos}));
        }
    }
    EXPECT_FALSE(rfc3339_utc(std::numeric_limits<std::int64_t>::max(), 0).has_value());
    EXPECT_FALSE(rfc3339_utc(0, 1'000'000'000).has_value());
    // One millisecond before 1970 is second -1 plus 999 ms, so the division must round down and
    // not towards zero.
    EXPECT_EQ(rfc3339_from_unix_ms(-1), std::optional<std::string>("1969-12-31T23:59:59.999+00:00"));
}

TEST(Clock, Rfc3339Parsing) {
    EXPECT_EQ(parse_rfc3339("2025-03-01T12:00:00Z"), (WallTime{1'740'830'400, 0}));
    // 13:30 at an offset of +01:30 is 12:00 UTC, the same second as in the line above. The
    // lower-case t is accepted, and so is a space in the next line.
    EXPECT_EQ(parse_rfc3339("2025-03-01t13:30:00.5+01:30"), (WallTime{1'740'830'400, 500'000'000}));
    EXPECT_EQ(parse_rfc3339("2025-03-01 11:00:00-01:00"), (WallTime{1'740'830'400, 0}));
    // The tenth digit of the fraction is dropped, and February 29 is valid because 2024 is a leap
    // year.
    EXPECT_EQ(parse_rfc3339("2024-02-29T00:00:00.1234567891Z"), (WallTime{1'709'164'800, 123'456'789}));
    for (const char* bad : {"2025-03-01T12:00:00", "2025-02-29T00:00:00Z", "2025-13-01T00:00:00Z",
                            "2025-03-01T24:00:00Z", "2025-03-01T12:00:00.Z", "2025-3-01T12:00:00Z",
                            "2025-03-01T12:00:00+0100", "2025-03-01T12:00:00Zjunk", ""}) {
        EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
    }
    std::string now_text = rfc3339_now();
    EXPECT_TRUE(parse_rfc3339(now_text).has_value()) << now_text;
    // A lower bound in milliseconds; a result given in seconds by mistake would be a thousand
    // times too small and fail.
    EXPECT_GT(unix_ms_now(), 1'700'000'000'000);
}

}  // namespace
}  // namespace quillmere::clock
