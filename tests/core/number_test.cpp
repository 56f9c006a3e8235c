/*
 * Checks the text-to-number parsers by comparing their outcome with an expected value or an exact
 * error text. The integer tests fold success and failure into one string, so a single table can
 * hold both kinds of case. The float test keeps accepted and refused texts in separate loops and
 * asks float_fault about the same texts, so that the check and the parser must agree. The tests
 * share no state and can run in any order.
 */
#include "base/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace quillmere::number {
namespace {

// A value, or the error text, as one comparable string.
template <class R>
std::string shown(const R& r) {
    // The prefix keeps an error apart from a value, and the early return means the result is read
    // below only when it holds one.
    if (!r) return "error: " + r.error();
    return std::to_string(*r);
}

TEST(Number, UnsignedIntegers) {
    struct Case {
        std::string_view text;
        // The bound is an argument, so one parser serves several widths: 4294967296 fits in 64
        // bits but is refused against UINT32_MAX.
        std::uint64_t max;
        std::string expected;
    };
    const std::string empty = "error: cannot parse integer from empty string";
    const std::string digit = "error: invalid digit found in string";
    const std::string large = "error: number too large to fit in target type";
    // A plus sign and leading zeros are accepted, while a minus is refused even in -0. In
    // 99999999999x the tenth digit already passes 4294967295, so the overflow is met before the x.
    const Case cases[] = {
        {"0", UINT64_MAX, "0"},
        {"+42", UINT64_MAX, "42"},
        {"007", UINT64_MAX, "7"},
        {"18446744073709551615", UINT64_MAX, "18446744073709551615"},
        {"18446744073709551616", UINT64_MAX, large},
        {"4294967295", UINT32_MAX, "4294967295"},
        {"4294967296", UINT32_MAX, large},
        {"", UINT64_MAX, empty},
        {"+", UINT64_MAX, digit},
        {"-", UINT64_MAX, digit},
        {"-0", UINT64_MAX, digit},
        {"-5", UINT64_MAX, digit},
        {" 5", UINT64_MAX, digit},
        {"5 ", UINT64_MAX, digit},
        {"1_000", UINT64_MAX, digit},
        {"++1", UINT64_MAX, digit},
        // The first fault left to right decides.
        {"99999999999x", UINT32_MAX, large},
        {"9x9999999999", UINT32_MAX, digit},
    };
    for (const Case& c : cases) EXPECT_EQ(shown(parse_unsigned(c.text, c.max)), c.expected) << c.text;
    EXPECT_EQ(*parse_u32("+16384"), 16384u);
    EXPECT_EQ(parse_u32("4294967296").error(), kTooLarge);
}

TEST(Number, SignedIntegers) {
    struct Case {
        std::string_view text;
        std::string expected;
    };
    // The range is not symmetric: 9223372036854775808 is too large, yet the same digits after a
    // minus are the smallest value. Code that built a positive 64-bit number first and negated it
    // would lose that case.
    const Case cases[] = {
        {"-9223372036854775808", "-9223372036854775808"},
        {"9223372036854775807", "9223372036854775807"},
        {"+12", "12"},
        {"-0", "0"},
        {"9223372036854775808", "error: number too large to fit in target type"},
        {"-9223372036854775809", "error: number too small to fit in target type"},
        {"", "error: cannot parse integer from empty string"},
        {"-", "error: invalid digit found in string"},
        {"--1", "error: invalid digit found in string"},
    };
    for (const Case& c : cases) EXPECT_EQ(shown(parse_signed(c.text)), c.expected) << c.text;
}

TEST(Number, FloatGrammarAndValues) {
    struct Case {
        std::string_view text;
        double value;
    };
    // A float out of range is not a fault: 1e400 becomes infinity and 1e-400 becomes zero.
    const double inf = std::numeric_limits<double>::infinity();
    const Case accepted[] = {
        {"12", 12},           {"12.", 12},
        {".5", 0.5},          {"-.5", -0.5},
        {"+1.25", 1.25},      {"1e3", 1000},
        {"1E+3", 1000},       {"2.5e-1", 0.25},
        {"0.1", 0.1},         {"8.43", 8.43},
        {"00012.500", 12.5},  {"1e400", inf},
        {"-1e400", -inf},     {"1.7976931348623159e308", inf},
        {"1e-400", 0},        {"4.9e-324", 4.9406564584124654e-324},
        {"inf", inf},         {"-Infinity", -inf},
        {"INF", inf},         {"123456789012345678901234567890e-20", 1234567890.1234567890},
    };
    for (const Case& c : accepted) {
        auto r = parse_float(c.text);
        // ASSERT ends the test here on an error, before the value is read.
        ASSERT_TRUE(r) << c.text << ": " << r.error();
        // Exact equality, with no tolerance, demands the correctly rounded double.
        EXPECT_EQ(*r, c.value) << c.text;
        EXPECT_EQ(float_fault(c.text), std::nullopt) << c.text;
    }
    // -0 equals 0 and NaN equals nothing, so the table above could not tell these results apart.
    EXPECT_TRUE(std::signbit(*parse_float("-0")));
    EXPECT_TRUE(std::signbit(*parse_float("-1e-400")));
    EXPECT_TRUE(std::isnan(*parse_float("NaN")));

    EXPECT_EQ(parse_float("").error(), kEmptyFloat);
    EXPECT_EQ(float_fault(""), kEmptyFloat);
    // The C function strtod would take 0x10, nan(1) and a leading blank; this grammar refuses
    // them. The last literal is split because a hex escape would otherwise take the 1 as another
    // of its digits.
    for (std::string_view text : {"+", "-", ".", "e5", "1e", "1e+", "1.2.3", " 1", "1 ", "0x10", "1,5", "infin",
                                  "nan(1)", "1d", "--1", "\xC2\xA0" "1"}) {
        auto r = parse_float(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), kInvalidFloat) << text;
        EXPECT_EQ(float_fault(text), kInvalidFloat) << text;
    }
}

}  // namespace
}  // namespace quillmere::number
