#include "base/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quillmere {
namespace {

struct CaseRow {
    std::string_view input;
    std::string_view upper;
    std::string_view lower;
};

TEST(Unicode, FullCaseMappingsUseTheRootLocale) {
    const CaseRow rows[] = {
        {"Root Entry", "ROOT ENTRY", "root entry"},
        {"stra\xc3\x9f" "e", "STRASSE", "stra\xc3\x9f" "e"},                 // ß expands
        {"\xef\xac\x81le", "FILE", "\xef\xac\x81le"},                        // ligature ﬁ
        {"i\xc4\xb1", "II", "i\xc4\xb1"},                                    // i and dotless ı, no Turkish rules
        {"\xc4\xb0", "\xc4\xb0", "i\xcc\x87"},                               // İ lowers to i + combining dot
        {"\xce\xa3\xce\x91", "\xce\xa3\xce\x91", "\xcf\x83\xce\xb1"},        // ΣΑ
        {"a\xff" "b", "A\xef\xbf\xbd" "B", "a\xef\xbf\xbd" "b"},             // invalid byte -> U+FFFD
        {"", "", ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(unicode::full_upper(row.input), row.upper) << row.input;
        EXPECT_EQ(unicode::full_lower(row.input), row.lower) << row.input;
    }
}

}  // namespace
}  // namespace quillmere
