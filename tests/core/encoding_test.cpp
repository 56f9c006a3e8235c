/*
 * Checks text encoding helpers against fixed inputs: label lookup, decoding to UTF-8, byte order
 * marks, UTF-8 and UTF-16 conversion, and control and white space tests. The two large tests are
 * tables in which a null pointer stands for an expected refusal, so bad input is a row like the
 * others. Expected text is spelled as UTF-8 bytes, and the tests share no state.
 */
#include "base/encoding.h"

#include <string>

#include <gtest/gtest.h>

namespace quillmere {
namespace {

TEST(Encoding, Labels) {
    struct Case {
        const char* label;
        const char* name;  // nullptr: not a label
    };
    // Matching ignores case and a space or tab around the label, but a trailing vertical tab or an
    // extra letter makes it unknown. Several labels lead to a wider encoding: us-ascii and latin1
    // give windows-1252, gb2312 gives GBK.
    const Case cases[] = {
        {"ISO-8859-1", "windows-1252"},   {" latin1\t", "windows-1252"}, {"us-ascii", "windows-1252"},
        {"UTF8", "UTF-8"},                {"unicode20utf8", "UTF-8"},    {"utf-16", "UTF-16LE"},
        {"unicodefffe", "UTF-16BE"},      {"x-sjis", "Shift_JIS"},       {"gb2312", "GBK"},
        {"GB18030", "gb18030"},           {"big5-hkscs", "Big5"},        {"ks_c_5601-1987", "EUC-KR"},
        {"csiso2022jp", "ISO-2022-JP"},   {"iso-2022-kr", "replacement"}, {"iso-8859-8-i", "ISO-8859-8-I"},
        {"x-user-defined", "x-user-defined"}, {"koi8-ru", "KOI8-U"},     {"tis-620", "windows-874"},
        {"utf-7", nullptr},               {"", nullptr},                 {"utf-8\v", nullptr},
        {"windows-1252x", nullptr},
    };
    for (const auto& c : cases) {
        const encoding::Encoding* e = encoding::for_label(c.label);
        if (c.name == nullptr) {
            EXPECT_EQ(e, nullptr) << c.label;
        } else {
            ASSERT_NE(e, nullptr) << c.label;
            EXPECT_EQ(e->name, c.name) << c.label;
        }
    }
}

TEST(Encoding, DecodersOnKnownBytes) {
    struct Case {
        const char* encoding;
        // A std::string, so that a row can hold zero bytes. Such rows pass a length too, since a
        // bare literal would end at its first zero; "a\0b" with length 3 is an odd count, which
        // UTF-16 can't fill.
        std::string bytes;
        const char* text;  // nullptr: malformed
    };
    // The gb18030 rows test the edges of the four-byte form: 84 31 A4 39 is U+FFFF, the very next
    // sequence 84 31 A5 30 is refused, and 90 30 81 30 starts at U+10000. One Big5 pair can yield
    // two code points: 88 62 gives U+00CA U+0304. A literal is split where a hex digit follows an
    // escape, or "\x82a" would be read as a single escape.
    const Case cases[] = {
        {"windows-1252", "\x80\xE9", "\xE2\x82\xAC\xC3\xA9"},
        {"windows-1252", "\x81", "\xC2\x81"},
        {"windows-1253", "\xE1\xAA", nullptr},  // 0xAA has no mapping
        {"windows-1250", "\x8A", "\xC5\xA0"},
        {"ISO-8859-2", "\xA1", "\xC4\x84"},
        {"KOI8-R", "\xC1", "\xD0\xB0"},
        {"Shift_JIS", "\x82\xA0\xB1", "\xE3\x81\x82\xEF\xBD\xB1"},
        {"Shift_JIS", "\x82", nullptr},
        {"Shift_JIS", "\xA0", nullptr},
        {"Shift_JIS", "\xF0\x40", "\xEE\x80\x80"},  // user-defined area
        {"EUC-JP", "\xA4\xA2\x8E\xB1", "\xE3\x81\x82\xEF\xBD\xB1"},
        {"EUC-JP", "\x8F\xA2\xAF", "\xCB\x98"},
        {"EUC-JP", "\xA4", nullptr},
        {"ISO-2022-JP", "\x1B$B\x24\x22\x1B(Ba", "\xE3\x81\x82" "a"},
        {"ISO-2022-JP", "\x1B(Jb\\~", "b\xC2\xA5\xE2\x80\xBE"},
        {"ISO-2022-JP", "\x1B(I\x31", "\xEF\xBD\xB1"},
        {"ISO-2022-JP", "\x1B(B\x1B(Bx", nullptr},  // two escapes with nothing between
        {"ISO-2022-JP", "\x1B", nullptr},
        {"ISO-2022-JP", "\x1B$B\x24", nullptr},
        {"ISO-2022-JP", "\x0E", nullptr},
        {"EUC-KR", "\xB0\xA1", "\xEA\xB0\x80"},
        {"EUC-KR", "\xB0\x20", nullptr},
        {"GBK", "\xC4\xE3\x80", "\xE4\xBD\xA0\xE2\x82\xAC"},
        {"gb18030", "\x81\x30\x81\x30", "\xC2\x80"},
        {"gb18030", "\x84\x31\xA4\x39", "\xEF\xBF\xBF"},
        {"gb18030", "\x90\x30\x81\x30", "\xF0\x90\x80\x80"},
        {"gb18030", "\xE3\x32\x9A\x35", "\xF4\x8F\xBF\xBF"},
        {"gb18030", "\x84\x31\xA5\x30", nullptr},  // beyond the BMP ranges
        {"gb18030", "\xFF", nullptr},
        {"gb18030", "\x81\x30", nullptr},
        {"Big5", "\xA4\x40", "\xE4\xB8\x80"},
        {"Big5", "\x88\x62", "\xC3\x8A\xCC\x84"},
        {"Big5", "\x87\x45", "\xF0\xA7\x89\xA7"},
        {"Big5", "\xA4", nullptr},
        {"Big5", "\x80", nullptr},
        {"UTF-16BE", std::string("\xD8\x3D\xDE\x00", 4), "\xF0\x9F\x98\x80"},
        {"UTF-16LE", std::string("a\0b", 3), nullptr},
        {"UTF-16LE", std::string("\0\xDC", 2), nullptr},
        {"replacement", "", ""},
        {"replacement", "x", nullptr},
        {"x-user-defined", "a\x80", "a\xEF\x9E\x80"},
        {"UTF-8", "\xC0\x80", nullptr},
        {"UTF-8", "\xED\xA0\x80", nullptr},
        {"UTF-8", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},  // no mark handling here
    };
    for (const auto& c : cases) {
        auto text = encoding::decode(encoding::by_name(c.encoding), c.bytes);
        // Decoding is strict: one bad sequence fails the whole input, with no U+FFFD put in its
        // place.
        if (c.text == nullptr) {
            EXPECT_FALSE(text.ok()) << c.encoding << " " << ::testing::PrintToString(c.bytes);
        } else {
            ASSERT_TRUE(text.ok()) << c.encoding << " " << ::testing::PrintToString(c.bytes);
            EXPECT_EQ(*text, c.text) << c.encoding;
        }
    }
}

TEST(Encoding, ByteOrderMarks) {
    EXPECT_EQ(encoding::bom_override("\xEF\xBB\xBFx")->encoding->name, "UTF-8");
    EXPECT_EQ(encoding::bom_override("\xEF\xBB\xBF")->length, 3u);
    EXPECT_EQ(encoding::bom_override("\xFF\xFE")->encoding->name, "UTF-16LE");
    EXPECT_EQ(encoding::bom_override("\xFE\xFF")->encoding->name, "UTF-16BE");
    EXPECT_FALSE(encoding::bom_override("\xEF\xBB").has_value());
    EXPECT_FALSE(encoding::bom_override("\xFF").has_value());
}

TEST(Encoding, Utf8AndUtf16) {
    // F4 8F BF BF is U+10FFFF, the last code point. The final string puts sixteen ASCII bytes
    // before a three-byte character, so a scan that skips ASCII in blocks must still read on.
    for (const char* ok : {"", "plain ascii text!", "\xC2\xA0", "\xE2\x82\xAC", "\xF4\x8F\xBF\xBF",
                           "0123456789abcdef\xE4\xB8\xAD"})
        EXPECT_TRUE(encoding::valid_utf8(ok)) << ok;
    // Among these are overlong forms (C1 BF, E0 80 80), the surrogate U+DC00, U+110000 just past
    // the end, and sequences cut short.
    for (const char* bad : {"\x80", "\xC1\xBF", "\xE0\x80\x80", "\xED\xB0\x80", "\xF4\x90\x80\x80", "\xF5",
                            "01234567\xE2\x82", "\xC2"})
        EXPECT_FALSE(encoding::valid_utf8(bad)) << ::testing::PrintToString(std::string(bad));

    // The units are 0041, D800 and 0042, so the high surrogate has no low one after it. The
    // reported position counts bytes, not units: unit 1 starts at byte 2.
    auto fault = encoding::utf16_to_utf8(std::string("A\0\0\xD8" "B\0", 6), encoding::Endian::Little);
    ASSERT_FALSE(fault.ok());
    EXPECT_EQ(fault.error().unit, 0xD800);
    EXPECT_EQ(fault.error().text(), "Unpaired UTF-16 surrogate 0xD800 at byte 2");
    EXPECT_EQ(*encoding::utf16_to_utf8(std::string("\0h\0i", 4), encoding::Endian::Big), "hi");

    std::string out;
    for (char32_t c : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}) encoding::append_utf8(out, c);
    EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    // next_scalar moves i itself, and does so even for a malformed byte, so a loop over such text
    // makes progress.
    std::size_t i = 0;
    EXPECT_EQ(encoding::next_scalar("\xE2\x82", i), 0xFFFDu);  // truncated: one byte at a time
    EXPECT_EQ(i, 1u);
}

TEST(Encoding, ControlsAndWhiteSpace) {
    using encoding::Controls;
    EXPECT_FALSE(encoding::has_forbidden_control("a\tb\r\n", Controls::TabLineEnds));
    EXPECT_TRUE(encoding::has_forbidden_control("a\fb", Controls::TabLineEnds));
    EXPECT_FALSE(encoding::has_forbidden_control("a\fb", Controls::TabLineEndsFormFeed));
    for (const char* bad : {"\x7F", "\xC2\x80", "\xC2\x9F", "\x1B", "\v"})
        EXPECT_TRUE(encoding::has_forbidden_control(bad, Controls::TabLineEndsFormFeed)) << bad;
    // U+00A0 comes right after the last C1 control, U+009F. The second byte of U+00C2 is 82, which
    // must not be taken for a control when its lead byte is C3.
    EXPECT_FALSE(encoding::has_forbidden_control("\xC2\xA0\xC3\x82", Controls::TabLineEnds));
    EXPECT_EQ(encoding::trim_white_space("\xE2\x80\x83 a b\r\n\xC2\x85"), "a b");
    EXPECT_EQ(encoding::trim_white_space("\xE3\x80\x80"), "");
    EXPECT_TRUE(encoding::is_white_space(0x205F));
    EXPECT_FALSE(encoding::is_white_space(0x200B));
}

}  // namespace
}  // namespace quillmere
