#include "base/datetime.h"

#include "base/clock.h"

namespace quillmere::datetime {
namespace {

// Reads fixed-width fields from the front of a text.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool done() const { return pos_ == text_.size(); }
    bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
    bool take(char c) {
        if (!peek(c)) return false;
        ++pos_;
        return true;
    }
    // Exactly `width` ASCII digits as a number.
    std::optional<unsigned> field(std::size_t width) {
        if (text_.size() - pos_ < width) return std::nullopt;
        unsigned value = 0;
        for (std::size_t k = 0; k < width; ++k) {
            const char c = text_[pos_ + k];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        pos_ += width;
        return value;
    }
    // One or more digits as nanoseconds (beyond the ninth digit ignored).
    std::optional<std::uint32_t> fraction() {
        const std::size_t start = pos_;
        std::uint32_t nanos = 0;
        std::uint32_t weight = 100'000'000;
        for (; pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; ++pos_) {
            nanos += static_cast<std::uint32_t>(text_[pos_] - '0') * weight;
            weight /= 10;
        }
        if (pos_ == start) return std::nullopt;
        return nanos;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// The date at the front: YYYY-MM-DD, a day that exists.
bool read_date(Cursor& in, DateTime& out) {
    const auto year = in.field(4);
    if (!year || !in.take('-')) return false;
    const auto month = in.field(2);
    if (!month || !in.take('-')) return false;
    const auto day = in.field(2);
    if (!day || *month < 1 || *month > 12 || *day < 1 || *day > 31) return false;
    // A day past the month's end comes back from the day count as another date.
    std::int64_t y = 0;
    unsigned m = 0;
    unsigned d = 0;
    clock::civil_from_days(clock::days_from_civil(*year, *month, *day), y, m, d);
    if (y != static_cast<std::int64_t>(*year) || m != *month || d != *day) return false;
    out.year = static_cast<std::uint16_t>(*year);
    out.month = static_cast<std::uint8_t>(*month);
    out.day = static_cast<std::uint8_t>(*day);
    return true;
}

// HH:MM:SS and an optional fraction; a second of 60 only with `leap`.
bool read_clock(Cursor& in, DateTime& out, bool leap) {
    const auto hour = in.field(2);
    if (!hour || *hour > 23 || !in.take(':')) return false;
    const auto minute = in.field(2);
    if (!minute || *minute > 59 || !in.take(':')) return false;
    const auto second = in.field(2);
    if (!second || *second > (leap ? 60u : 59u)) return false;
    out.hour = static_cast<std::uint8_t>(*hour);
    out.minute = static_cast<std::uint8_t>(*minute);
    out.second = static_cast<std::uint8_t>(*second);
    if (in.take('.')) {
        const auto nanos = in.fraction();
        if (!nanos) return false;
        out.nanos = *nanos;
    }
    return true;
}

// "T", then the clock. The form with an offset also takes "t" and a second
// of 60 (placed by `leap_second`).
bool read_time(Cursor& in, DateTime& out, bool with_offset) {
    if (!in.take('T') && !(with_offset && in.take('t'))) return false;
    return read_clock(in, out, with_offset);
}

// "Z" (or "z"), or a sign and hh:mm.
bool read_offset(Cursor& in, DateTime& out) {
    if (in.take('Z') || in.take('z')) {
        out.offset_minutes = 0;
        return true;
    }
    int sign = 1;
    if (in.take('-')) {
        sign = -1;
    } else if (!in.take('+')) {
        return false;
    }
    const auto hours = in.field(2);
    if (!hours || *hours > 23 || !in.take(':')) return false;
    const auto minutes = in.field(2);
    if (!minutes || *minutes > 59) return false;
    out.offset_minutes = static_cast<std::int16_t>(sign * static_cast<int>(*hours * 60 + *minutes));
    return true;
}

// A second of 60 only where a leap second can fall: the last minute of a
// month in UTC, which the offset shifts to its local time.
bool leap_second(const DateTime& t) {
    if (t.second != 60) return true;
    constexpr std::int64_t kDay = 1440;
    const std::int64_t minutes = clock::days_from_civil(t.year, t.month, t.day) * kDay + t.hour * 60 + t.minute -
                                 t.offset_minutes;
    const std::int64_t days = minutes >= 0 ? minutes / kDay : -((-minutes + kDay - 1) / kDay);
    if (minutes - days * kDay != kDay - 1) return false;
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    clock::civil_from_days(days + 1, year, month, day);
    return day == 1;
}

}  // namespace

std::optional<DateTime> parse_rfc3339(std::string_view text) {
    Cursor in(text);
    DateTime out;
    out.form = Form::Rfc3339;
    if (!read_date(in, out) || !read_time(in, out, true) || !read_offset(in, out) || !in.done() ||
        !leap_second(out))
        return std::nullopt;
    return out;
}

std::optional<DateTime> parse_date(std::string_view text) {
    Cursor in(text);
    DateTime out;
    out.form = Form::Date;
    if (!read_date(in, out) || !in.done()) return std::nullopt;
    return out;
}

std::optional<DateTime> parse_local(std::string_view text) {
    Cursor in(text);
    DateTime out;
    out.form = Form::Local;
    if (!read_date(in, out) || !read_time(in, out, false) || !in.done()) return std::nullopt;
    return out;
}

std::optional<DateTime> parse_time(std::string_view text) {
    Cursor in(text);
    DateTime out;
    out.form = Form::Time;
    if (!read_clock(in, out, false) || !in.done()) return std::nullopt;
    return out;
}

std::optional<DateTime> parse(std::string_view text) {
    if (auto v = parse_rfc3339(text)) return v;
    if (auto v = parse_date(text)) return v;
    return parse_local(text);
}

}  // namespace quillmere::datetime
