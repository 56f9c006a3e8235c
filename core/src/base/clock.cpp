/*
 * Reads monotonic time through one process-wide atomic pointer to a replaceable source, and does
 * arithmetic on those instants that reports or clamps overflow instead of wrapping. Separately, it
 * reads the wall clock and converts it to and from RFC 3339 text. Formatting and parsing meet in
 * the two calendar functions, which are inverses of each other and count days from 1970-01-01.
 * Negative times are floored, so the time within a day or second stays non-negative.
 */
#include "base/clock.h"

#include <time.h>

#include <atomic>
#include <limits>

#include <fmt/format.h>

namespace quillmere::clock {

namespace {

class SystemSource final : public Source {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
};

const SystemSource kSystem;
// Points to the source without owning it. The release on exchange pairs with the acquire in now(),
// so a thread that sees a new source also sees it fully built.
std::atomic<const Source*> g_source{&kSystem};

constexpr std::int64_t kNanosPerSec = 1'000'000'000;

}  // namespace

Instant now() { return g_source.load(std::memory_order_acquire)->now(); }

const Source& install_source(const Source& source) {
    return *g_source.exchange(&source, std::memory_order_acq_rel);
}

std::optional<Instant> checked_add(Instant t, Nanos d) {
    std::int64_t base = std::chrono::duration_cast<Nanos>(t.time_since_epoch()).count();
    std::int64_t out = 0;
    if (__builtin_add_overflow(base, d.count(), &out)) return std::nullopt;
    return Instant(Nanos(out));
}

std::optional<Instant> checked_add(Instant t, std::uint64_t secs, std::uint32_t nanos) {
    std::int64_t ns = 0;
    // Must come before the cast: 2^64 - 1 seconds would become -1 and pass the checks below as one
    // second before t.
    if (secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(secs), kNanosPerSec, &ns)) return std::nullopt;
    if (__builtin_add_overflow(ns, static_cast<std::int64_t>(nanos), &ns)) return std::nullopt;
    return checked_add(t, Nanos(ns));
}

Instant saturating_add(Instant t, Nanos d) {
    if (auto r = checked_add(t, d)) return *r;
    // The addition fails only on overflow, so the sign of d tells which end was passed; a zero d
    // cannot get here.
    return d.count() > 0 ? Instant::max() : Instant::min();
}

Nanos saturating_since(Instant later, Instant earlier) {
    if (later <= earlier) return Nanos(0);
    std::int64_t a = std::chrono::duration_cast<Nanos>(later.time_since_epoch()).count();
    std::int64_t b = std::chrono::duration_cast<Nanos>(earlier.time_since_epoch()).count();
    std::int64_t out = 0;
    // Since later > earlier, this can overflow only upwards, when earlier lies far below the
    // clock's epoch.
    if (__builtin_sub_overflow(a, b, &out)) return Nanos::max();
    return Nanos(out);
}

std::uint64_t elapsed_ms(Instant since, Instant until) {
    // Rounds down, so 1,999,999 ns counts as 1 ms. The count is not negative here, which makes the
    // cast lossless.
    return static_cast<std::uint64_t>(saturating_since(until, since).count() / 1'000'000);
}

std::uint64_t elapsed_ms(Instant since) { return elapsed_ms(since, now()); }

WallTime wall_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return WallTime{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

std::int64_t unix_ms_now() {
    WallTime w = wall_now();
    return w.secs * 1000 + w.nanos / 1'000'000;
}

// Proleptic Gregorian calendar conversions after H. Hinnant's algorithms.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so that a leap day is the last day of its year. January and
    // February belong to the year before.
    y -= m <= 2;
    // Floor division into 400-year eras: y = -1 gives era -1 and year 399 of that era, never a
    // negative yoe.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // Days since 1 March. The fraction 153/5 reproduces the 31 and 30 day months from March on:
    // April gives (153 + 2) / 5 = 31, January (1530 + 2) / 5 = 306.
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 1970-01-01: era 4, yoe 369, doe 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& year, unsigned& month, unsigned& day) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365. The last term matters on an era's final day:
    // 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // Undoes the March start: January and February go back to the following calendar year.
    year = yoe + era * 400 + (month <= 2);
}

namespace {
constexpr std::int64_t kSecsPerDay = 86400;

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Indexes the table with m - 1, so m must be 1 to 12; the caller checks that first.
    return (m == 2 && leap(y)) ? 29 : kDays[m - 1];
}
}  // namespace

std::optional<std::string> rfc3339_utc(std::int64_t secs, std::uint32_t nanos) {
    if (nanos >= 1'000'000'000u) return std::nullopt;
    // Floor division, so times before 1970 land on the right day.
    std::int64_t days = secs / kSecsPerDay;
    std::int64_t rem = secs % kSecsPerDay;
    // For secs = -1 the division gives day 0 and rem -1, which becomes day -1 and 86399, or
    // 1969-12-31T23:59:59.
    if (rem < 0) {
        rem += kSecsPerDay;
        --days;
    }
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    civil_from_days(days, year, month, day);
    if (year > kMaxYear || year < -kMaxYear) return std::nullopt;
    // The width of 5 includes the sign: year -5 prints as "-0005" and 10000 as "+10000".
    std::string out = (year >= 0 && year <= 9999) ? fmt::format("{:04}", year) : fmt::format("{:+05}", year);
    out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", month, day, rem / 3600, rem / 60 % 60, rem % 60);
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0) {
            out += fmt::format(".{:03}", nanos / 1'000'000);
        } else if (nanos % 1'000 == 0) {
            out += fmt::format(".{:06}", nanos / 1'000);
        } else {
            out += fmt::format(".{:09}", nanos);
        }
    }
    out += "+00:00";
    return out;
}

std::optional<std::string> rfc3339_from_unix_ms(std::int64_t ms) {
    std::int64_t secs = ms / 1000, rem = ms % 1000;
    // Same flooring as for days: -1 ms becomes second -1 plus 999 ms, as the nanoseconds cannot be
    // negative.
    if (rem < 0) {
        rem += 1000;
        --secs;
    }
    return rfc3339_utc(secs, static_cast<std::uint32_t>(rem) * 1'000'000u);
}

std::string rfc3339_now() {
    WallTime w = wall_now();
    // Gives an empty string if the clock's year is beyond what rfc3339_utc accepts.
    return rfc3339_utc(w.secs, w.nanos).value_or(std::string());
}

std::optional<WallTime> parse_rfc3339(std::string_view t) {
    std::size_t i = 0;
    // Moves i past the field only when all n digits are there; a failed read leaves the position
    // alone.
    auto digits = [&](std::size_t n, std::int64_t& out) {
        if (i + n > t.size()) return false;
        out = 0;
        for (std::size_t k = 0; k < n; ++k) {
            char c = t[i + k];
            if (c < '0' || c > '9') return false;
            out = out * 10 + (c - '0');
        }
        i += n;
        return true;
    };
    auto expect = [&](char c) {
        if (i >= t.size() || t[i] != c) return false;
        ++i;
        return true;
    };
    std::int64_t year, month, day, hour, minute, second;
    if (!digits(4, year) || !expect('-') || !digits(2, month) || !expect('-') || !digits(2, day)) return std::nullopt;
    if (i >= t.size() || (t[i] != 'T' && t[i] != 't' && t[i] != ' ')) return std::nullopt;
    ++i;
    if (!digits(2, hour) || !expect(':') || !digits(2, minute) || !expect(':') || !digits(2, second)) {
        return std::nullopt;
    }
    std::uint32_t nanos = 0;
    if (i < t.size() && t[i] == '.') {
        ++i;
        std::size_t start = i;
        std::uint32_t scale = 100'000'000;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
            nanos += static_cast<std::uint32_t>(t[i] - '0') * scale;
            scale /= 10;  // digits past the ninth add nothing
            ++i;
        }
        if (i == start) return std::nullopt;
    }
    std::int64_t offset = 0;
    if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
        ++i;
    } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        int sign = t[i] == '-' ? -1 : 1;
        ++i;
        std::int64_t oh, om;
        if (!digits(2, oh) || !expect(':') || !digits(2, om) || oh > 23 || om > 59) return std::nullopt;
        offset = sign * (oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    if (i != t.size()) return std::nullopt;
    // The month is tested first because days_in_month uses it as a table index.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, static_cast<unsigned>(month))) {
        return std::nullopt;
    }
    // A second of 60 is refused here, while datetime::parse_rfc3339 takes it where a leap second
    // can fall.
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // The text holds local time, so the offset is subtracted to get UTC: 12:00:00+02:00 is
    // 10:00:00 UTC.
    return WallTime{days * kSecsPerDay + hour * 3600 + minute * 60 + second - offset, nanos};
}

}  // namespace quillmere::clock
