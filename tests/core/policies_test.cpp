/*
 * Checks the page-counting profile, a versioned list of rules that tie a file extension to a way
 * of counting pages. Normalizing folds spellings, sorts the rules and refuses bad ones, and path
 * lookup runs on the folded spellings. The JSON reader and writer carry a profile as it stands, so
 * whoever reads one must normalize it separately. The helpers build profiles in memory and turn
 * results into strings, so a failed expectation prints the error text or a marker.
 */
#include "policies.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/json.h"

namespace quillmere::policies {
namespace {

using H = ExtensionHandling;

// Each rule gets the same handling and keeps the position of its extension in the list, which
// matters because normalizing judges rules in order. The version stays at its default, and
// duplicates or bad spellings pass through for the tests to provoke errors with.
ExtensionProfile profile_of(std::vector<std::string> extensions, H handling = H::one_page()) {
    ExtensionProfile p;
    for (auto& e : extensions) p.rules.push_back(ExtensionRule{std::move(e), handling});
    return p;
}

std::string normalize_error(const ExtensionProfile& p) {
    auto r = p.normalized();
    return r.ok() ? "<ok>" : r.error();
}

std::vector<std::string> extensions_of(const ExtensionProfile& p) {
    std::vector<std::string> out;
    for (const auto& r : p.rules) out.push_back(r.extension);
    return out;
}

TEST(PoliciesNormalize, VersionAndCount) {
    // A default profile is already in normalized form, and with no rules a lookup gives a null
    // pointer.
    const ExtensionProfile empty;
    auto n = empty.normalized();
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, empty);
    EXPECT_EQ(empty.rule("a/b.pdf"), nullptr);

    std::vector<std::string> many;
    // The names e0 to e63 are distinct and valid, so the count alone is under test: 64 rules pass,
    // and e64 makes 65.
    for (int i = 0; i < 64; ++i) many.push_back("e" + std::to_string(i));
    EXPECT_TRUE(profile_of(many).normalized().ok());
    many.push_back("e64");
    EXPECT_EQ(normalize_error(profile_of(many)), kInvalidExtensionProfile);
    // The version is judged even without rules. The default version, written as 1 in the JSON
    // tests, lies between these two refused values.
    EXPECT_EQ(normalize_error(ExtensionProfile{0, {}}), kInvalidExtensionProfile);
    EXPECT_EQ(normalize_error(ExtensionProfile{2, {}}), kInvalidExtensionProfile);
}

TEST(PoliciesNormalize, Extensions) {
    for (const char* spelling : {"pdf", ".pdf", "PDF", ".Pdf"}) {
        auto n = profile_of({spelling}).normalized();
        ASSERT_TRUE(n.ok()) << spelling;
        EXPECT_EQ(n->rules.front().extension, "pdf");
    }
    // Duplicates are found after folding: both spellings become pdf.
    EXPECT_EQ(normalize_error(profile_of({"pdf", ".PDF"})), kDuplicateExtension);

    // The limit of 32 bytes applies after the leading dot is dropped, so a dot plus 32 letters, 33
    // bytes in all, still passes.
    const std::string thirty_two(32, 'x');
    EXPECT_TRUE(profile_of({thirty_two}).normalized().ok());
    EXPECT_TRUE(profile_of({"." + thirty_two}).normalized().ok());
    // Only one leading dot is dropped, so two dots leave a dot behind, which is refused like the
    // inner dot of tar.gz.
    for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string("tar.gz"),
                            std::string("a b"), std::string("\u00E9"), std::string(33, 'x'), std::string("a/b")})
        EXPECT_EQ(normalize_error(profile_of({bad})), kInvalidExtension) << bad;

    // Byte order: hyphen, digits, underscore, lower-case letters; prefixes first.
    auto sorted = profile_of({"pdf", "7z", "a_b", "a-b", "ab", "a"}).normalized();
    ASSERT_TRUE(sorted.ok());
    // A hyphen is 0x2D, an underscore 0x5F and b is 0x62, which puts a-b before a_b before ab.
    EXPECT_EQ(extensions_of(*sorted), (std::vector<std::string>{"7z", "a", "a-b", "a_b", "ab", "pdf"}));
    // Normalizing again changes nothing; the input is untouched.
    EXPECT_EQ(*sorted->normalized(), *sorted);
    const ExtensionProfile input = profile_of({"PDF"});
    (void)input.normalized();
    EXPECT_EQ(input.rules.front().extension, "PDF");
}

TEST(PoliciesNormalize, AssignedPagesAndPrecedence) {
    // The largest page count is 2^63 - 1. The type is unsigned, so max + 1 is 2^63 and does not
    // wrap; the refusal below comes from the range check.
    const std::uint64_t max = std::numeric_limits<std::int64_t>::max();
    EXPECT_TRUE(profile_of({"a"}, H::assigned(1)).normalized().ok());
    EXPECT_TRUE(profile_of({"a"}, H::assigned(max)).normalized().ok());
    EXPECT_EQ(normalize_error(profile_of({"a"}, H::assigned(0))), kInvalidAssignedPages);
    EXPECT_EQ(normalize_error(profile_of({"a"}, H::assigned(max + 1))), kInvalidAssignedPages);

    // Rules are judged in order; within one rule, extension, duplicate, pages.
    ExtensionProfile p = profile_of({"pdf", "PDF", "bad ext"});
    // The second rule repeats the first after folding, and its error is reported before the third
    // rule's bad spelling is reached.
    EXPECT_EQ(normalize_error(p), kDuplicateExtension);
    EXPECT_EQ(normalize_error(profile_of({"bad ext"}, H::assigned(0))), kInvalidExtension);
    p = profile_of({"pdf"});
    // This rule is both a duplicate and assigned zero pages; the duplicate is reported.
    p.rules.push_back({"PDF", H::assigned(0)});
    EXPECT_EQ(normalize_error(p), kDuplicateExtension);
}

TEST(PoliciesLookup, ByPath) {
    auto p = profile_of({"pdf", "gz", "x-y"}, H::uncounted()).normalized();
    ASSERT_TRUE(p.ok());
    // Turns the null pointer of a failed lookup into a marker, so hits and misses compare as
    // strings.
    const auto found = [&](std::string_view path) {
        const ExtensionRule* r = p->rule(path);
        return r ? r->extension : std::string("<none>");
    };
    EXPECT_EQ(found("Report.PDF"), "pdf");
    // Only the last dot of the last path segment counts: neither the directory's pdf nor the inner
    // tar is looked up.
    EXPECT_EQ(found("dir.pdf/archive.tar.gz"), "gz");
    EXPECT_EQ(found("a/b.X-Y"), "x-y");
    EXPECT_EQ(found("archive.tar"), "<none>");
    // A name that is nothing but a dot and an extension has no extension, while a trailing slash,
    // as in a.pdf/ below, is ignored.
    EXPECT_EQ(found(".pdf"), "<none>");
    EXPECT_EQ(found("notes."), "<none>");
    EXPECT_EQ(found("a/.."), "<none>");
    EXPECT_EQ(found("a.pdf/"), "pdf");
    EXPECT_EQ(found("name.p\xFF"), "<none>");
    // The whole extension must match; neither a longer nor a shorter one finds the pdf rule.
    EXPECT_EQ(found("name.pdfx"), "<none>");
    EXPECT_EQ(found("x.pd"), "<none>");
}

TEST(PoliciesCanonical, StoredRules) {
    EXPECT_TRUE(canonical({"pdf", H::one_page()}));
    EXPECT_FALSE(canonical({"PDF", H::one_page()}));
    EXPECT_FALSE(canonical({".pdf", H::one_page()}));
    EXPECT_FALSE(canonical({"pdf", H::assigned(0)}));
    // The inner parentheses are needed because the preprocessor would take the commas inside the
    // braces as separators of macro arguments.
    EXPECT_TRUE((ExtensionRule{"a", H::assigned(2)} == ExtensionRule{"a", H::assigned(2)}));
    EXPECT_FALSE((ExtensionRule{"a", H::assigned(2)} == ExtensionRule{"a", H::assigned(3)}));
    EXPECT_FALSE((ExtensionRule{"a", H::one_page()} == ExtensionRule{"a", H::uncounted()}));
    // Pages matter only for assigned rules.
    EXPECT_TRUE((H{H::Kind::OnePage, 4} == H::one_page()));
}

TEST(PoliciesJson, WriteAndRead) {
    ExtensionProfile p;
    // The page count 2^64 - 1 is above what normalizing accepts, yet it must be written and read
    // back without loss.
    p.rules = {{"a", H::one_page()}, {"b", H::assigned(18446744073709551615u)}, {"c", H::uncounted()}, {"d", H::source_text()}};
    EXPECT_EQ(p.to_json_text(),
              R"({"version":1,"rules":[{"extension":"a","handling":{"kind":"onePage"}},)"
              R"({"extension":"b","handling":{"kind":"assigned","pages":18446744073709551615}},)"
              R"({"extension":"c","handling":{"kind":"uncounted"}},{"extension":"d","handling":{"kind":"sourceText"}}]})");
    EXPECT_EQ(*ExtensionProfile::from_json_text(p.to_json_text()), p);
    EXPECT_EQ(*ExtensionProfile::from_json_value(p.to_json_value()), p);
    EXPECT_EQ(json::to_string(json::to_value(ExtensionRule{"b", H::assigned(3)})),
              R"({"extension":"b","handling":{"kind":"assigned","pages":3}})");

    // The kind may come after the fields that depend on it, so the reader cannot rely on key
    // order.
    auto reversed = json::from_text<ExtensionHandling>(R"({"pages":3,"kind":"assigned"})");
    ASSERT_TRUE(reversed.ok()) << reversed.error().to_string();
    EXPECT_EQ(*reversed, H::assigned(3));
}

TEST(PoliciesJson, ReadingErrors) {
    const auto handling_error = [](std::string_view text) {
        auto r = json::from_text<ExtensionHandling>(text);
        return r.ok() ? std::string("<read>") : r.error().to_string();
    };
    // Column 28 is the closing brace: a wrong set of fields in a handling is reported at the end
    // of its object, whereas an unknown kind below is reported at its value, column 17 of 18.
    EXPECT_EQ(handling_error(R"({"kind":"onePage","pages":1})"),
              "unknown field `pages`, there are no fields at line 1 column 28");
    EXPECT_EQ(handling_error(R"({"kind":"assigned"})"), "missing field `pages` at line 1 column 19");
    EXPECT_EQ(handling_error(R"({"kind":"OnePage"})"),
              "unknown variant `OnePage`, expected one of `onePage`, `assigned`, `uncounted`, `sourceText` "
              "at line 1 column 17");
    EXPECT_EQ(handling_error(R"({"kind":"assigned","pages":3,"extra":1})"),
              "unknown field `extra`, expected `pages` at line 1 column 39");
    EXPECT_EQ(handling_error(R"({"pages":1})"), "missing field `kind` at line 1 column 11");
    EXPECT_EQ(handling_error(R"({"kind":"assigned","pages":-3})"),
              "invalid value: integer `-3`, expected u64 at line 1 column 30");
    EXPECT_EQ(handling_error(R"({"kind":"assigned","pages":1.5})"),
              "invalid type: floating point `1.5`, expected u64 at line 1 column 31");
    EXPECT_EQ(handling_error(R"({"kind":"assigned","pages":"3"})"),
              "invalid type: string \"3\", expected u64 at line 1 column 31");
    EXPECT_EQ(handling_error(R"({"kind":"assigned","pages":null})"),
              "invalid type: null, expected u64 at line 1 column 32");
    EXPECT_EQ(handling_error(R"("onePage")"),
              "invalid type: string \"onePage\", expected internally tagged enum ExtensionHandling at line 1 column 9");

    const auto profile_error = [](std::string_view text) {
        auto r = ExtensionProfile::from_json_text(text);
        return r.ok() ? std::string("<read>") : r.error().to_string();
    };
    // In a profile an unknown or repeated key is reported where the key ends, here column 27.
    EXPECT_EQ(profile_error(R"({"version":1,"rules":[],"x":0})"),
              "unknown field `x`, expected `version` or `rules` at line 1 column 27");
    EXPECT_EQ(profile_error(R"({"rules":[]})"), "missing field `version` at line 1 column 12");
    EXPECT_EQ(profile_error(R"({"version":1,"version":1,"rules":[]})"), "duplicate field `version` at line 1 column 22");
    // 4294967296 is 2^32, one more than the version's 32 bits can hold.
    EXPECT_EQ(profile_error(R"({"version":4294967296,"rules":[]})"),
              "invalid value: integer `4294967296`, expected u32 at line 1 column 21");
    EXPECT_EQ(profile_error(R"({"version":1,"rules":[{"extension":"a"}]})"),
              "missing field `handling` at line 1 column 39");
    EXPECT_EQ(profile_error(R"({"version":1,"rules":[{"extension":"a","handling":{"kind":"onePage"},"h":1}]})"),
              "unknown field `h`, expected `extension` or `handling` at line 1 column 72");
    // Column 21 is the colon: the position is the last character consumed before the unexpected
    // brace.
    EXPECT_EQ(profile_error(R"({"version":1,"rules":{}})"), "invalid type: map, expected a sequence at line 1 column 21");
    // Reading does not normalize.
    auto raw = ExtensionProfile::from_json_text(R"({"version":7,"rules":[{"extension":".PDF","handling":{"kind":"assigned","pages":0}}]})");
    ASSERT_TRUE(raw.ok()) << raw.error().to_string();
    // Version 7, the dotted upper-case spelling and zero pages would each be refused or changed by
    // normalizing.
    EXPECT_EQ(raw->version, 7u);
    EXPECT_EQ(raw->rules.front().extension, ".PDF");

    EXPECT_EQ(json::to_text(std::optional<ExtensionProfile>()), "null");
}

}  // namespace
}  // namespace quillmere::policies
