/*
 * Turns text into integers and doubles without depending on the locale, and reports failure as one
 * of the fixed message strings. Both integer parsers deal with the sign themselves and hand the
 * remaining digits to one bounded accumulator, whose result they map to a message. The float side
 * checks the whole grammar first and only then converts, so the conversion step sees nothing but
 * accepted spellings. No state is kept between calls.
 */
#include "base/number.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>

namespace quillmere::number {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// Only `text` is folded, so `lower` must already be lower-case.
bool equals_ignore_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// The digits after the sign as a magnitude of at most `limit`; the first
// fault left to right decides.
enum class Digits : std::uint8_t { Ok, Invalid, Overflow };

// No digits at all gives Ok with 0, so callers turn away empty text and a lone sign beforehand.
// `value` is meaningful only on Ok; otherwise it holds the prefix read so far.
Digits accumulate(std::string_view digits, std::uint64_t limit, std::uint64_t& value) {
    value = 0;
    for (char c : digits) {
        if (!digit(c)) return Digits::Invalid;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so the product is never formed when it would pass the limit.
        // With limit 4294967295 and value 429496729, a 5 passes (4294967290 / 10 = 429496729),
        // while a 6 overflows (4294967289 / 10 = 429496728).
        if (value > (limit - d) / 10) return Digits::Overflow;
        value = value * 10 + d;
    }
    return Digits::Ok;
}

// The decimal exponent of the literal's first non-zero digit (saturated);
// the literal already matches the grammar and holds a non-zero digit.
std::int64_t leading_exponent(std::string_view literal) {
    constexpr std::int64_t kCap = 1'000'000'000;
    std::size_t i = 0;
    std::int64_t integer_digits = 0;
    std::optional<std::int64_t> first_nonzero;  // index among the integer digits
    for (; i < literal.size() && digit(literal[i]); ++i, ++integer_digits) {
        if (!first_nonzero && literal[i] != '0') first_nonzero = integer_digits;
    }
    std::int64_t leading = 0;
    if (first_nonzero) {
        // "00123.4" has five integer digits and its first non-zero one at index 2, giving 5 - 2 -
        // 1 = 2, as in 1.234e2.
        leading = integer_digits - *first_nonzero - 1;
    } else if (i < literal.size() && literal[i] == '.') {
        leading = -1;  // ".5" is 5e-1; each zero after the point lowers it
        for (++i; i < literal.size() && literal[i] == '0'; ++i) --leading;
    }
    while (i < literal.size() && literal[i] != 'e' && literal[i] != 'E') ++i;
    std::int64_t exponent = 0;
    if (i < literal.size()) {
        ++i;
        bool negative = false;
        // Reading past the 'e' without a bounds check relies on the grammar, which demands an
        // exponent digit.
        if (literal[i] == '+' || literal[i] == '-') negative = literal[i++] == '-';
        for (; i < literal.size(); ++i) {
            // Once the cap is reached further digits are dropped, so the exponent stays below
            // 10^10 however long the literal is.
            if (exponent < kCap) exponent = exponent * 10 + (literal[i] - '0');
        }
        if (negative) exponent = -exponent;
    }
    return leading + exponent;
}

// Expects the sign to be gone already. Digits on both sides of the point share one count, so "5."
// and ".5" pass while "." and "e5" fail.
bool float_literal(std::string_view s) {
    std::size_t i = 0;
    std::size_t mantissa = 0;
    while (i < s.size() && digit(s[i])) ++i, ++mantissa;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && digit(s[i])) ++i, ++mantissa;
    }
    if (mantissa == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exponent = 0;
        while (i < s.size() && digit(s[i])) ++i, ++exponent;
        if (exponent == 0) return false;
    }
    return i == s.size();
}

}  // namespace

Result<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (text.empty()) return err(std::string(kEmptyInteger));
    std::string_view digits = text;
    if (text[0] == '+' || text[0] == '-') {
        // Without this check a lone "+" would leave no digits and be read as 0.
        if (text.size() == 1) return err(std::string(kInvalidDigit));
        if (text[0] == '+') digits = text.substr(1);  // a "-" stays and is an invalid digit
    }
    std::uint64_t value = 0;
    switch (accumulate(digits, max, value)) {
        case Digits::Ok: return value;
        case Digits::Invalid: return err(std::string(kInvalidDigit));
        case Digits::Overflow: break;
    }
    return err(std::string(kTooLarge));
}

Result<std::uint32_t, std::string> parse_u32(std::string_view text) {
    QM_TRY(std::uint64_t value, parse_unsigned(text, std::numeric_limits<std::uint32_t>::max()));
    return static_cast<std::uint32_t>(value);
}

Result<std::int64_t, std::string> parse_signed(std::string_view text) {
    if (text.empty()) return err(std::string(kEmptyInteger));
    bool negative = false;
    std::string_view digits = text;
    if (text[0] == '+' || text[0] == '-') {
        if (text.size() == 1) return err(std::string(kInvalidDigit));
        negative = text[0] == '-';
        digits = text.substr(1);
    }
    // The magnitude; the negative side reaches one further.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t value = 0;
    switch (accumulate(digits, limit, value)) {
        case Digits::Ok: break;
        case Digits::Invalid: return err(std::string(kInvalidDigit));
        case Digits::Overflow: return err(std::string(negative ? kTooSmall : kTooLarge));
    }
    if (!negative) return static_cast<std::int64_t>(value);
    // A magnitude of 2^63 has no positive int64 counterpart to negate, so the minimum is returned
    // directly.
    return value == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                             : -static_cast<std::int64_t>(value);
}

std::optional<std::string_view> float_fault(std::string_view text) {
    if (text.empty()) return kEmptyFloat;
    // Only one sign is removed: "+-1" still starts with '-' and fails, and a lone sign becomes
    // empty text, reported as an invalid literal rather than an empty one.
    if (text[0] == '+' || text[0] == '-') text.remove_prefix(1);
    if (float_literal(text) || equals_ignore_case(text, "inf") || equals_ignore_case(text, "infinity") ||
        equals_ignore_case(text, "nan")) {
        return std::nullopt;
    }
    return kInvalidFloat;
}

Result<double, std::string> parse_float(std::string_view text) {
    // Must come first: it guarantees that rest[0] exists, and it refuses forms std::from_chars
    // would take by itself, such as "nan(1)".
    if (auto fault = float_fault(text)) return err(std::string(*fault));
    bool negative = false;
    std::string_view rest = text;
    if (rest[0] == '+' || rest[0] == '-') {
        negative = rest[0] == '-';
        rest.remove_prefix(1);
    }
    const double sign = negative ? -1.0 : 1.0;
    if (equals_ignore_case(rest, "inf") || equals_ignore_case(rest, "infinity")) {
        return sign * std::numeric_limits<double>::infinity();
    }
    if (equals_ignore_case(rest, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
    double value = 0;
    const char* end = rest.data() + rest.size();
    const auto [ptr, ec] = std::from_chars(rest.data(), end, value, std::chars_format::general);
    // std::from_chars gives this same code for too large and too small and leaves `value`
    // untouched, so the size of the literal decides. "1e400" has leading exponent 400 and becomes
    // infinity; "0.001e-400" has -403 and becomes zero.
    if (ec == std::errc::result_out_of_range) {
        // Beyond the double range in one direction or the other.
        value = leading_exponent(rest) >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc() || ptr != end) {
        return err(std::string(kInvalidFloat));
    }
    // Multiplying keeps the sign of zero, so "-0" and "-1e-400" both give -0.0.
    return sign * value;
}

}  // namespace quillmere::number
