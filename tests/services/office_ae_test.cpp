/*
 * Checks the descriptor helpers of OfficeAE with fixed bytes and with tables of accepted and
 * refused input. Specifiers are built, flattened to bytes and read back, so the stored layout and
 * its parser are held to each other. The later tests take descriptors as a reply might carry them
 * and check how they are narrowed to a count, a preference, a calculation setting or text. Type
 * matters as much as value throughout: a right number in the wrong descriptor type is often
 * refused. The tests share no state, and the table-driven ones print the failing row.
 */
#include "services/office_ae.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "base/codec.h"

namespace quillmere::production {
namespace {

// The loop variable must be unsigned: as a signed char, 0xff would be -1, and -1 >> 4 would index
// before kDigits. Unsigned it gives 15 twice, so "ff".
std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// The stored bytes of the safety-preference specifiers are part of the
// journal format: these goldens change only with a journal version.
TEST(OfficeDescriptors, SpecifierFlatteningIsTheStoredFormat) {
    // A null descriptor as the second argument ends the container chain, which makes this the
    // smallest specifier.
    const AEDesc wordAlerts = OfficeAE::property("1179", AEDesc::null());
    EXPECT_EQ(wordAlerts.type, fourCC("obj "));
    EXPECT_EQ(hex(wordAlerts.data),
              "04000000746e61776570797404000000706f72706d726f666d756e6504000000706f7270646c6573657079740400000039"
              "3731316d6f72666c6c756e00000000");
    // The same bytes again in base64, this time through the project's own codec, so a codec change
    // fails here while the hex check above still passes.
    EXPECT_EQ(codec::base64_encode(wordAlerts.data),
              "BAAAAHRuYXdlcHl0BAAAAHBvcnBtcm9mbXVuZQQAAABwb3JwZGxlc2VweXQEAAAAOTcxMW1vcmZsbHVuAAAAAA==");
    // The inner specifier becomes the container of the outer one, so its flattened bytes sit whole
    // inside the outer data.
    const AEDesc nested = OfficeAE::property("3552", OfficeAE::property("wSet", AEDesc::null()));
    EXPECT_EQ(codec::base64_encode(nested.data),
              "BAAAAHRuYXdlcHl0BAAAAHBvcnBtcm9mbXVuZQQAAABwb3JwZGxlc2VweXQEAAAAMjU1M21vcmYgamJvQAAAAAQAAAB0bmF3ZXB5dAQA"
              "AABwb3JwbXJvZm11bmUEAAAAcG9ycGRsZXNlcHl0BAAAAHRlU3dtb3JmbGx1bgAAAAA=");

    // The bytes read back into the same items, nested specifier included.
    auto items = unflatten(nested.data);
    // These two are ASSERTs because the lines below dereference items and read index 3.
    ASSERT_TRUE(items.ok());
    ASSERT_EQ(items->size(), 4u);
    EXPECT_EQ((*items)[3].keyword, fourCC("from"));
    EXPECT_TRUE(OfficeAE::same((*items)[3].value, OfficeAE::property("wSet", AEDesc::null())));
    // Flattening the parsed items must give back every byte, so reading and rewriting a stored
    // specifier doesn't alter it.
    EXPECT_EQ(flatten(*items), nested.data);
    EXPECT_EQ(OfficeAE::code("core"), fourCC("core"));
    // The first character lands in the highest byte: X is 0x58, then 1, 4, 1 are 0x31, 0x34, 0x31.
    EXPECT_EQ(OfficeAE::code("X141"), 0x58313431u);
}

TEST(OfficeDescriptors, UnflattenRefusesMalformedBytes) {
    const std::string good = OfficeAE::property("Xaso", AEDesc::null()).data;
    // Starts from an empty list and wraps it kMaxDescriptorDepth times, which gives one list more
    // than the limit when the innermost is counted. Raising the limit makes this input deeper too,
    // so the row stays a refusal.
    std::string deep = flatten({});
    for (int i = 0; i < ae::kMaxDescriptorDepth; ++i) deep = flatten({{fourCC("from"), AEDesc::scalar(ae::kRecord, deep)}});
    struct Case {
        const char* what;
        // Rows holding zero bytes pass an explicit length, since building from the bare literal
        // would stop at the first zero. In the 16-byte row the count is 1 and the item claims 255
        // bytes of data, with none following.
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"truncated count", std::string("\x01\x00\x00", 3)},
        {"count beyond the bytes", std::string("\xff\xff\xff\x7f", 4)},
        {"truncated item", good.substr(0, good.size() - 1)},
        {"trailing byte", good + "x"},
        {"item longer than the data", std::string("\x01\0\0\0" "abcdlong\xff\0\0\0", 16)},
        {"nesting too deep", deep},
    };
    for (const auto& c : cases) EXPECT_FALSE(unflatten(c.bytes).ok()) << c.what;
    // Whether bytes are accepted depends on the type they are stored under: "junk" fails as a
    // specifier, which has to parse, but passes as a long. A descriptor from fromData is therefore
    // no proof that a scalar has a sensible width.
    EXPECT_FALSE(AEDesc::fromData(ae::kObjectSpecifier, "junk").has_value());
    EXPECT_TRUE(AEDesc::fromData(ae::kObjectSpecifier, good).has_value());
    EXPECT_TRUE(AEDesc::fromData(ae::kLong, "junk").has_value());  // a scalar takes any bytes
}

TEST(OfficeDescriptors, StrictCountTakesOnlyExactTypedCounts) {
    EXPECT_EQ(*OfficeAE::strictCount(AEDesc::int32(3)), 3);
    EXPECT_EQ(*OfficeAE::strictCount(AEDesc::int16(5)), 5);
    EXPECT_EQ(*OfficeAE::strictCount(AEDesc::uint32(7)), 7);
    EXPECT_EQ(*OfficeAE::strictCount(AEDesc::int64(0)), 0);
    // The rows fail for different reasons: a negative number, a long of eight bytes instead of
    // four, two values above the bound, and a one held as a float, as text and as an enumeration.
    // The eight zero bytes would read as 0 if the width were not checked.
    const AEDesc refused[] = {
        AEDesc::int32(-1),
        AEDesc::scalar(ae::kLong, std::string(8, '\0')),
        AEDesc::int64(std::int64_t{1} << 40),
        AEDesc::uint32(4294967295u),
        AEDesc::float64(1.0),
        AEDesc::text("1"),
        AEDesc::enumerated(1),
    };
    for (const auto& reply : refused) {
        auto count = OfficeAE::strictCount(reply);
        ASSERT_FALSE(count.ok()) << codeText(reply.type);
        EXPECT_EQ(count.error().status, "unsupported");
        EXPECT_EQ(count.error().reason, "Excel workbook inventory is not a bounded typed count");
    }
    // This is not a numeric comparison: two ones of different integer types are different
    // descriptors.
    EXPECT_FALSE(OfficeAE::same(AEDesc::int16(1), AEDesc::int32(1)));
    EXPECT_TRUE(OfficeAE::same(AEDesc::int32(1), AEDesc::int32(1)));
}

TEST(OfficeDescriptors, ReplyResult) {
    const AEDesc direct = AEDesc::text("Book1");
    auto reply = [](std::vector<AEItem> items) { return AEDesc::keyed(ae::kAppleEvent, std::move(items)); };
    // An error number of 0 counts as success, so the direct object is returned.
    EXPECT_TRUE(OfficeAE::same(*OfficeAE::result(reply({{ae::kErrorNumber, AEDesc::int32(0)}, {ae::kDirectObject, direct}})),
                               direct));
    // A reply with neither error nor direct object is a success that yields null, not a failure.
    EXPECT_TRUE(OfficeAE::same(*OfficeAE::result(reply({})), AEDesc::null()));
    EXPECT_TRUE(OfficeAE::same(*OfficeAE::result(direct), direct));  // not an event: itself
    // A nonzero error number wins even though a direct object is present, and it is passed on
    // unchanged.
    auto failed = OfficeAE::result(reply({{ae::kErrorNumber, AEDesc::int32(-1708)}, {ae::kDirectObject, direct}}));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), -1708);
    // An error number that can't be read as a number must not pass as "no error"; it is reported
    // as -1700.
    EXPECT_EQ(OfficeAE::result(reply({{ae::kErrorNumber, AEDesc::text("x")}})).error(), -1700);
}

TEST(OfficeDescriptors, PreferenceForms) {
    // Only the type of the target steers the result: 0x00A30001 is accepted against a target of
    // 0x00A30003 and comes back as itself. Comparing the outcome with the wanted value is left to
    // the caller.
    const AEDesc enumTarget = AEDesc::enumerated(0x00A30003);
    const AEDesc falseTarget = AEDesc::boolean(false);
    struct Case {
        const char* what;
        AEDesc read;
        AEDesc target;
        // Holds the normalised descriptor, or nullopt where the read value must be refused. For an
        // enumerated target the integer 2 becomes 0x00A30002, while 4 is refused just as
        // 0x00A30004 is. For a boolean target only the integers 0 and 1 pass.
        std::optional<AEDesc> form;
    } cases[] = {
        {"enum as is", AEDesc::enumerated(0x00A30001), enumTarget, AEDesc::enumerated(0x00A30001)},
        {"short 2 is the second level", AEDesc::int16(2), enumTarget, AEDesc::enumerated(0x00A30002)},
        {"comp 3", AEDesc::int64(3), enumTarget, AEDesc::enumerated(0x00A30003)},
        {"integer 4", AEDesc::int32(4), enumTarget, std::nullopt},
        {"enum out of range", AEDesc::enumerated(0x00A30004), enumTarget, std::nullopt},
        {"boolean for an enum", AEDesc::boolean(true), enumTarget, std::nullopt},
        {"long 1 is true", AEDesc::int32(1), falseTarget, AEDesc::boolean(true)},
        {"magn 0 is false", AEDesc::uint32(0), falseTarget, AEDesc::boolean(false)},
        {"true without data", AEDesc::scalar(ae::kTrue, ""), falseTarget, AEDesc::boolean(true)},
        {"fals without data", AEDesc::scalar(ae::kFalse, ""), falseTarget, AEDesc::boolean(false)},
        {"bool of two bytes", AEDesc::scalar(ae::kBoolean, std::string(2, '\1')), falseTarget, std::nullopt},
        {"integer 2 for a boolean", AEDesc::int32(2), falseTarget, std::nullopt},
        {"text", AEDesc::text("1"), falseTarget, std::nullopt},
    };
    for (const auto& c : cases) {
        auto form = OfficeAE::preference(c.read, c.target);
        // Has to stop the test on a mismatch, because the branches below read the value or the
        // error according to c.form.
        ASSERT_EQ(form.ok(), c.form.has_value()) << c.what;
        if (c.form) {
            EXPECT_TRUE(OfficeAE::same(*form, *c.form)) << c.what;
        } else {
            EXPECT_EQ(form.error().reason, "Office safety preferences could not be confirmed") << c.what;
        }
    }
}

TEST(OfficeDescriptors, CalculationCanonicalForms) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        // The property code selects the rule for the value. The first two "1208" rows carry
        // identical data and differ only in type, and "pnam" has no rule, so it is refused.
        const char* property;
        AEDesc value;
        bool accepted;
    } cases[] = {
        {"1208", AEDesc::enumerated(0x023DEFF7), true},
        {"1208", AEDesc::scalar(ae::kLong, AEDesc::enumerated(0x023DEFF7).data), false},
        {"1208", AEDesc::enumerated(0x023DEFF8), false},
        {"1267", AEDesc::scalar(ae::kTrue, ""), true},
        {"1267", AEDesc::scalar(ae::kBoolean, std::string(1, '\2')), false},
        {"1272", AEDesc::int32(100), true},
        {"1272", AEDesc::int32(0), false},
        {"1272", AEDesc::int16(100), false},
        {"1271", AEDesc::float64(0.001), true},
        {"1271", AEDesc::float64(-0.5), false},
        {"1271", AEDesc::float64(inf), false},
        {"1271", AEDesc::float64(nan), false},
        {"Xaso", AEDesc::enumerated(0x00A30002), true},
        {"1331", AEDesc::boolean(true), true},
        {"pnam", AEDesc::text("x"), false},
    };
    for (const auto& c : cases) {
        auto canonical = OfficeAE::calculationCanonical(c.value, c.property);
        EXPECT_EQ(canonical.ok(), c.accepted) << c.property << " " << codeText(c.value.type);
        if (!canonical.ok()) {
            EXPECT_EQ(canonical.error().reason, "Unsupported calculation descriptor");
        }
    }
    // Boolean forms become a one-byte boolean; the others stay as they are.
    EXPECT_TRUE(OfficeAE::same(*OfficeAE::calculationCanonical(AEDesc::scalar(ae::kFalse, ""), "1267"),
                               AEDesc::boolean(false)));

    CalculationTuple tuple{{"1208", AEDesc::enumerated(0x023DEFF7)},
                           {"1267", AEDesc::boolean(true)},
                           {"1272", AEDesc::int32(100)},
                           {"1271", AEDesc::float64(0.001)}};
    // A full tuple of the four properties matches itself; the variants below each change one
    // thing.
    EXPECT_TRUE(OfficeAE::calculationMatches(tuple, tuple));
    CalculationTuple changed = tuple;
    changed["1272"] = AEDesc::int32(101);
    EXPECT_FALSE(OfficeAE::calculationMatches(tuple, changed));
    // Compared with itself and still refused: the set of properties has to be exactly the four,
    // although "Xaso" alone is accepted by calculationCanonical.
    CalculationTuple fifth = tuple;
    fifth["Xaso"] = AEDesc::enumerated(0x00A30001);
    EXPECT_FALSE(OfficeAE::calculationMatches(fifth, fifth));
    // Both forms mean true, but matching does not normalise. Values have to go through
    // calculationCanonical before they are compared.
    CalculationTuple retyped = tuple;
    retyped["1267"] = AEDesc::scalar(ae::kTrue, "");
    EXPECT_FALSE(OfficeAE::calculationMatches(tuple, retyped));
}

TEST(OfficeDescriptors, LaunchBitsAndBlankNames) {
    // Writes the bit pattern of a double as 16 lower-case hex digits, padded with zeros; the 17th
    // char is the terminator. For 1.7e9 this is 41d954fc40000000.
    auto bits = [](double d) {
        char buf[17];
        std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(d)));
        return std::string(buf);
    };
    EXPECT_TRUE(OfficeAE::validLaunchBits(bits(1.7e9)));
    // The smallest positive double, 0000000000000001: any leading zeros are legal, and only an
    // all-zero pattern means 0.0.
    EXPECT_TRUE(OfficeAE::validLaunchBits(bits(5e-324)));
    // Refused in turn: 15 digits, upper case, a negative value, zero, infinity, NaN, and a string
    // of the right length with one character that is not a hex digit.
    for (const std::string& bad : {bits(1.7e9).substr(1), [&] {
                                       std::string up = bits(1.7e9);
                                       for (char& c : up) c = static_cast<char>(std::toupper(c));
                                       return up;
                                   }(),
                                   bits(-1.0), bits(0.0), bits(std::numeric_limits<double>::infinity()),
                                   bits(std::numeric_limits<double>::quiet_NaN()), std::string("0041d954fc40000g")}) {
        EXPECT_FALSE(OfficeAE::validLaunchBits(bad)) << bad;
    }
    // The number has one to six digits and no leading zero, so Book999999 passes while Book1234567
    // and Book01 do not.
    for (const char* good : {"Book1", "Book999999", "Book10"}) EXPECT_TRUE(OfficeAE::validBlankName(good)) << good;
    for (const char* bad : {"Book0", "Book1234567", "Book", "book1", "Book01", "Book1 ", "Sheet1"}) {
        EXPECT_FALSE(OfficeAE::validBlankName(bad)) << bad;
    }
}

TEST(OfficeDescriptors, TextRoundTripsThroughUtf16) {
    const std::string text = "Book1 \xC3\xA9\xF0\x9F\x93\x84";  // é and a non-BMP character
    const AEDesc d = AEDesc::text(text);
    // Six units for "Book1 ", one for é and a surrogate pair for the last character make 9 units
    // of two bytes, 18 in all.
    EXPECT_EQ(d.data.size(), 2u * 9);
    EXPECT_EQ(OfficeAE::textValue(d), text);
    EXPECT_EQ(OfficeAE::textValue(AEDesc::scalar(ae::kUtf8Text, text)), text);
    EXPECT_FALSE(OfficeAE::textValue(AEDesc::scalar(ae::kUnicodeText, std::string("\x00\xD8", 2))));  // lone surrogate
    EXPECT_FALSE(OfficeAE::textValue(AEDesc::int32(1)));
}

}  // namespace
}  // namespace quillmere::production
