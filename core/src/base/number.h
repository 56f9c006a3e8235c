// Decimal numbers read from text, with the fixed messages that every caller
// reports (command-line options, worksheet attributes, cell values).
//
//   QM_TRY(std::uint64_t n, number::parse_unsigned(text, UINT32_MAX));
//   auto v = number::parse_float(text);   // v.error() is the message
//
// Integers: an optional sign, then one or more ASCII digits, nothing else
// (no spaces, no separators). The first fault found left to right gives the
// message: "" is kEmptyInteger; a sign alone, any other character, and for
// unsigned numbers a "-" are kInvalidDigit; a value beyond the target range is
// kTooLarge (kTooSmall below the signed range).
//
// Floats: an optional sign, then "inf", "infinity" or "nan" (ASCII case
// ignored), or digits with an optional point and an optional exponent:
// "12", "12.", ".5", "1.5e-3", "1E+9" (at least one digit before or after the
// point; the exponent needs a digit). No surrounding spaces, no hexadecimal.
// The value is the nearest double (ties to even); a value beyond the double
// range becomes infinity and one below the smallest subnormal becomes zero,
// each with the literal's sign. "" is kEmptyFloat, anything else kInvalidFloat.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quillmere::number {

inline constexpr std::string_view kEmptyInteger = "cannot parse integer from empty string";
inline constexpr std::string_view kInvalidDigit = "invalid digit found in string";
inline constexpr std::string_view kTooLarge = "number too large to fit in target type";
inline constexpr std::string_view kTooSmall = "number too small to fit in target type";
inline constexpr std::string_view kEmptyFloat = "cannot parse float from empty string";
inline constexpr std::string_view kInvalidFloat = "invalid float literal";

// An unsigned decimal integer of at most `max` ("+" allowed, "-" refused).
Result<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max = UINT64_MAX);
// The same within the unsigned 32-bit range.
Result<std::uint32_t, std::string> parse_u32(std::string_view text);
// A signed 64-bit decimal integer.
Result<std::int64_t, std::string> parse_signed(std::string_view text);
// A decimal floating-point number.
Result<double, std::string> parse_float(std::string_view text);
// Whether parse_float reads the text, without computing the value: none, or
// the message it would give.
std::optional<std::string_view> float_fault(std::string_view text);

}  // namespace quillmere::number
