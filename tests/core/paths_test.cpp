#include "base/paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillmere::paths {
namespace {

TEST(Paths, ExtensionRule) {
    struct Case {
        std::string path;
        std::optional<std::string> ext;
    };
    const Case cases[] = {
        {"report.pdf", "pdf"},
        {"a/b/Scan.PDF", "PDF"},
        {"archive.tar.gz", "gz"},
        {".profile", std::nullopt},  // the only dot is the first character
        {"dir/.hidden", std::nullopt},
        {".a.b", "b"},
        {"..foo", "foo"},
        {"name.", ""},
        {"noext", std::nullopt},
        {"dir.d/file", std::nullopt},  // dots of folders do not count
        {"a.b/", "b"},                 // trailing slashes are ignored
        {"x.pdf/.", "pdf"},
        {"a/..", std::nullopt},
        {"", std::nullopt},
        {"/", std::nullopt},
        {"caf\xc3\xa9.\xff\xfe", "\xff\xfe"},  // bytes, not text
    };
    for (const Case& c : cases) {
        auto got = extension(c.path);
        EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.ext) << c.path;
    }
}

TEST(Paths, CaseInsensitiveMatchIsAsciiOnly) {
    EXPECT_TRUE(has_extension("X.PdF", "pdf"));
    EXPECT_TRUE(has_extension("dir/x.pdf", "PDF"));
    EXPECT_FALSE(has_extension(".pdf", "pdf"));
    EXPECT_FALSE(has_extension("x.pdfx", "pdf"));
    EXPECT_FALSE(has_extension("x", ""));
    EXPECT_TRUE(has_extension("x.", ""));
    // U+00C9 and U+00E9 are not folded: only ASCII letters are.
    EXPECT_FALSE(has_extension("x.\xc3\x89", "\xc3\xa9"));
    EXPECT_EQ(lower_extension("A.DOCX"), std::optional<std::string>("docx"));
    EXPECT_EQ(lower_extension("A.\xc3\x89X"), std::optional<std::string>("\xc3\x89x"));
    EXPECT_EQ(lower_extension(".bashrc"), std::nullopt);
    EXPECT_EQ(file_name("a/b/c.txt//"), std::optional<std::string_view>("c.txt"));
}

TEST(Paths, LossyUtf8ReplacesEachMaximalInvalidSubpart) {
    const std::string R = "\xef\xbf\xbd";
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain/\xc3\xa9t\xc3\xa9", "plain/\xc3\xa9t\xc3\xa9"},
        {"a\xff" "b", "a" + R + "b"},
        {"\xe2\x82", R},                       // incomplete at the end: one
        {"\xe2\x82x", R + "x"},                // truncated sequence: one
        {"\xf0\x9f\x98", R},                   // truncated 4-byte: one
        {"\xed\xa0\x80", R + R + R},           // surrogate: lead refused, then two strays
        {"\xc0\x80", R + R},                   // overlong lead
        {"\xf4\x90\x80\x80", R + R + R + R},   // above U+10FFFF
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    };
    for (const Case& c : cases) EXPECT_EQ(to_utf8_lossy(c.in), c.out) << c.in;
}

TEST(Paths, Utf8ValidatorTexts) {
    EXPECT_FALSE(validate_utf8("ok \xc3\xa9").has_value());
    auto bad = validate_utf8("ab\xff");
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->text(), "invalid utf-8 sequence of 1 bytes from index 2");
    EXPECT_EQ(validate_utf8("\xe2\x82x")->text(), "invalid utf-8 sequence of 2 bytes from index 0");
    EXPECT_EQ(validate_utf8("a\xe2\x82")->text(), "incomplete utf-8 byte sequence from index 1");
    // Byte 0x81 alone (CP437 "u with diaeresis") is invalid UTF-8.
    EXPECT_EQ(validate_utf8("\x81")->text(), "invalid utf-8 sequence of 1 bytes from index 0");
}

}  // namespace
}  // namespace quillmere::paths
