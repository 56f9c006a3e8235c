// DOCX paragraph styles: reading the styles part and resolving paragraphs.
#include "office_styles.h"

#include <string>

#include <gtest/gtest.h>

#include "support/office_writer.h"
#include "support/stops.h"
#include "support/temp_dir.h"

namespace quillmere::office::office_styles {
namespace {

using scan::Status;

// The arguments go into the markup unescaped, so `a&#9;b` reaches the parser as a character
// reference, and `extra` must begin with a space because it follows the closing quote of the
// identity.
std::string style(const std::string& id, const std::string& inner = "", const std::string& extra = "",
                  const std::string& type = "paragraph") {
    return "<w:style w:type=\"" + type + "\" w:styleId=\"" + id + "\"" + extra + ">" + inner + "</w:style>";
}
// The reader takes this element as a direct child of the style; inside `w:pPr` it is refused with
// `kParentLocation`.
std::string based(const std::string& parent) { return "<w:basedOn w:val=\"" + parent + "\"/>"; }

// Each test works on real packages: a helper writes a DOCX to the temporary directory, opens it
// and runs the styles reader on its `word/styles.xml`. The fixture is built anew for each test, so
// no file or control carries over.
class Styles : public ::testing::Test {
protected:
    // `inner` is the content of the styles root, which the writer supplies, in the strict
    // namespace when `strict` is set. The package is closed when this returns, so tests work on
    // the returned set alone.
    xlsx::Result<ParagraphStyles> read(const std::string& inner, bool strict = false) {
        auto path = dir.write("s.docx", testing::docx({.body = "", .styles = inner, .strict = strict}));
        auto package = xlsx::package::Package::open_controlled(path, work, xlsx::package::NameRule::AsciiCaseInsensitive);
        if (!package) return err(package.error());
        return ParagraphStyles::read(*package, "word/styles.xml", work);
    }
    // Unlike `read`, this takes the whole part, so the caller chooses the root element and has to
    // declare the `w` prefix itself.
    xlsx::Result<ParagraphStyles> read_whole(const std::string& xml) {
        auto path = dir.write("w.docx", testing::docx({.body = "", .styles_xml = xml}));
        auto package = xlsx::package::Package::open_controlled(path, work, xlsx::package::NameRule::AsciiCaseInsensitive);
        return ParagraphStyles::read(*package, "word/styles.xml", work);
    }
    // The set is read again on every call, so its step counter starts over each time. A test of
    // the accumulated steps has to hold one set and call its `resolve` directly. A reading error
    // comes back through `QM_TRY` as the error of this call.
    xlsx::Result<Resolved> resolve(const std::string& inner, std::optional<std::string_view> applied,
                                   std::optional<bool> direct = std::nullopt) {
        QM_TRY(ParagraphStyles set, read(inner));
        return set.resolve(applied, direct, work);
    }

    testing::TempDir dir;
    control::WorkControl work = testing::without_deadline(control::ScanControl("styles"));
};

// Each fragment is refused while the part is read, before any paragraph asks for a style. A style
// that nothing uses is therefore enough to lose the file. Status and message are both compared, so
// rewording a message or moving a fault to another status breaks the case.
TEST_F(Styles, ReadingMessages) {
    struct Case {
        const char* name;
        std::string inner;
        Status status;
        std::string_view message;
    };
    // One byte more than the longest accepted identity, which `AcceptedShapes` covers with 1024
    // bytes.
    const std::string long_id(1025, 'a');
    // Contradictory markup gives `Damaged`, valid markup the reader does not model gives
    // `Unsupported`, and a cap gives `ResourceLimit`. In the ambiguous case the strict namespace
    // is bound to `s`, so one element has `styleId` in both Word namespaces. The duplicate
    // identity case pairs a paragraph style with a character style: identities are unique across
    // types. A missing type counts as a fault when the style has an identity; a style with neither
    // is skipped.
    const Case cases[] = {
        {"hidden", style("a", "<w:rPr><w:vanish/></w:rPr>"), Status::Unsupported, kHidden},
        {"section", "<w:docDefaults><w:sectPr/></w:docDefaults>", Status::Unsupported, kSections},
        {"columns", style("a", "<w:pPr><w:cols/></w:pPr>"), Status::Unsupported, kSections},
        {"two docDefaults", "<w:docDefaults/><w:docDefaults/>", Status::Damaged, kDocDefaults},
        {"nested docDefaults", style("a", "<w:docDefaults/>"), Status::Damaged, kDocDefaults},
        {"two pPrDefault", "<w:docDefaults><w:pPrDefault/><w:pPrDefault/></w:docDefaults>", Status::Damaged,
         kParagraphDefaults},
        {"nested style", style("a", style("b")), Status::Damaged, kStyleLocation},
        {"ambiguous attribute",
         "<w:style w:type=\"paragraph\" w:styleId=\"a\" xmlns:s=\"http://purl.oclc.org/ooxml/wordprocessingml/main\" "
         "s:styleId=\"b\"/>", Status::Damaged, kAmbiguous},
        {"missing parent identity", style("a", "<w:basedOn/>"), Status::Damaged, kMissingIdentity},
        {"empty identity", style(""), Status::Damaged, kInvalidIdentity},
        // A style without an identity is skipped, its content read all the same.
        {"hidden text in a style without identity", "<w:style><w:rPr><w:vanish/></w:rPr></w:style>",
         Status::Unsupported, kHidden},
        {"two parents in a style without identity", "<w:style>" + based("b") + based("c") + "</w:style>",
         Status::Damaged, kDuplicateParent},
        {"blank parent in a style without identity", "<w:style>" + based(" ") + "</w:style>", Status::Damaged,
         kInvalidIdentity},
        {"style nested in a style without identity", "<w:style>" + style("a") + "</w:style>", Status::Damaged,
         kStyleLocation},
        {"identity of 1025 bytes", style(long_id), Status::ResourceLimit, kIdentityLength},
        {"blank identity", style("   "), Status::Damaged, kInvalidIdentity},
        {"control in identity", style("a&#9;b"), Status::Damaged, kInvalidIdentity},
        {"duplicate identity", style("a") + style("a", "", "", "character"), Status::Damaged, kDuplicateIdentity},
        {"no type", "<w:style w:styleId=\"a\"/>", Status::Unsupported, kStyleType},
        {"other type", style("a", "", "", "list"), Status::Unsupported, kStyleType},
        {"default flag", style("a", "", " w:default=\"yes\""), Status::Damaged, kDefaultFlag},
        {"two defaults", style("a", "", " w:default=\"1\"") + style("b", "", " w:default=\"on\""), Status::Unsupported,
         kMultipleDefaults},
        {"parent location", style("a", "<w:pPr>" + based("b") + "</w:pPr>"), Status::Damaged, kParentLocation},
        {"two parents", style("a", based("b") + based("c")), Status::Damaged, kDuplicateParent},
        {"two style pPr", style("a", "<w:pPr/><w:pPr/>"), Status::Damaged, kDuplicateProperties},
        {"two default pPr", "<w:docDefaults><w:pPrDefault><w:pPr/><w:pPr/></w:pPrDefault></w:docDefaults>",
         Status::Damaged, kDuplicateDefaultProperties},
        {"two default breaks",
         "<w:docDefaults><w:pPrDefault><w:pPr><w:pageBreakBefore/><w:pageBreakBefore/></w:pPr></w:pPrDefault>"
         "</w:docDefaults>", Status::Damaged, kDuplicateDefaultBreak},
        {"character style break", style("a", "<w:pPr><w:pageBreakBefore/></w:pPr>", "", "character"),
         Status::Unsupported, kNonParagraphBreak},
        {"two style breaks", style("a", "<w:pPr><w:pageBreakBefore/><w:pageBreakBefore/></w:pPr>"), Status::Damaged,
         kDuplicateStyleBreak},
        {"table-style conditional break",
         style("t", "<w:tblStylePr><w:pPr><w:pageBreakBefore/></w:pPr></w:tblStylePr>", "", "table"),
         Status::Unsupported, kUnmodeledBreak},
        {"break value", style("a", "<w:pPr><w:pageBreakBefore w:val=\"x\"/></w:pPr>"), Status::Damaged,
         office::kInvalidOnOff},
        {"numbering in defaults", "<w:docDefaults><w:pPrDefault><w:pPr><w:numPr/></w:pPr></w:pPrDefault></w:docDefaults>",
         Status::Unsupported, kUnmodeledDefaults},
    };
    for (const auto& c : cases) {
        auto got = read(c.inner);
        // ASSERT ends the test at the first fragment that is accepted, so `error()` is not called
        // on a success here.
        ASSERT_FALSE(got.ok()) << c.name;
        EXPECT_EQ(got.error(), (xlsx::Error{c.status, std::string(c.message)})) << c.name;
    }
    const std::string w = " xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";
    EXPECT_EQ(read_whole("<w:document" + w + "/>").error(), (xlsx::Error{Status::Damaged, std::string(kRoot)}));
    // A page break directly under the root belongs to no style, so it is refused. An element the
    // reader has no interest in, such as `w:other` in the next test, passes in the same place.
    EXPECT_EQ(read_whole("<w:styles" + w + "><w:pageBreakBefore/></w:styles>").error(),
              (xlsx::Error{Status::Unsupported, std::string(kUnmodeledBreak)}));
}

// The accepted neighbours of the refusals above: the longest identity, a `w:vanish` switched off,
// numbering in a style nobody applies, and an unknown element.
TEST_F(Styles, AcceptedShapes) {
    const std::string id1024(1024, 'i');
    // `w:vanish` with the value 0 hides nothing, so the reader must look at the value and not just
    // at the presence of the element.
    auto got = read(style(id1024) + style("a", "<w:rPr><w:vanish w:val=\"0\"/></w:rPr>") +
                    style("c", "", " w:default=\"1\"", "character") + style("n", "<w:pPr><w:numPr/></w:pPr>") +
                    style(" lead") + "<w:other/>");
    ASSERT_TRUE(got.ok()) << got.error().message;
    // The five are the 1024-byte identity, `a`, `c`, `n` and ` lead`. The character style counts
    // too, since styles of other types are kept and can be refused when applied.
    EXPECT_EQ(got->styles.size(), 5u);
    EXPECT_FALSE(got->default_style);  // a character style is never the default paragraph style
    // Numbering is recorded as a flag at reading time and becomes an error when a paragraph
    // resolves to the style, as `ResolutionMessages` shows.
    EXPECT_TRUE(got->styles.at("n").unmodeled);
    // The leading space is part of the identity. Trimming it here would let a paragraph that names
    // `lead` find this style.
    EXPECT_EQ(got->styles.count(" lead"), 1u);
    // Styles without an identity, as report generators and Word write them,
    // are left out: nothing can apply them.
    auto skipped = read(style("N", "", " w:default=\"1\"") +
                        "<w:style><w:name w:val=\"Report Heading\"/><w:basedOn w:val=\"N\"/><w:rPr><w:b/></w:rPr>"
                        "</w:style><w:style w:type=\"paragraph\"><w:pPr><w:pageBreakBefore/></w:pPr></w:style>" +
                        style("M"));
    ASSERT_TRUE(skipped.ok()) << skipped.error().message;
    // Of the four style elements `N` and `M` remain. The third has a type and a page break but no
    // identity, so its break reaches no paragraph.
    EXPECT_EQ(skipped->styles.size(), 2u);
    EXPECT_EQ(*skipped->default_style, "N");
    // The same reader has to recognise the strict namespace. `true` is a third accepted spelling
    // of the default flag, beside the `1` and `on` used in the case with two defaults.
    auto strict = read(style("s", "<w:pPr><w:pageBreakBefore/></w:pPr>", " w:default=\"true\""), true);
    ASSERT_TRUE(strict.ok()) << strict.error().message;
    EXPECT_EQ(*strict->default_style, "s");
}

// These parts read without error; the fault appears when a paragraph's style and its parents are
// followed.
TEST_F(Styles, ResolutionMessages) {
    std::string chain64, chain65;
    // Each style names the next one as its parent and `s64` has none, so `chain65` runs from `s0`
    // through 65 styles. `chain64` takes `s0` to `s62` from the same loop.
    for (int i = 0; i < 65; ++i) {
        const std::string s = style("s" + std::to_string(i), i + 1 < 65 ? based("s" + std::to_string(i + 1)) : "");
        chain65 += s;
        if (i < 63) chain64 += s;
    }
    // `s63` is added without a parent. The `s63` of the loop is based on `s64`, which this set
    // lacks, so reusing it would end in `kMissingStyle`.
    chain64 += style("s63");
    struct Case {
        const char* name;
        std::string inner;
        std::string applied;
        Status status;
        std::string_view message;
    };
    // A missing parent gives the same message as a missing applied style. In the cycle case the
    // walk goes from A to B and back to A, which is `Damaged`, while a long chain without a cycle
    // is a `ResourceLimit`.
    const Case cases[] = {
        {"missing", "", "x", Status::Unsupported, kMissingStyle},
        {"missing parent", style("a", based("b")), "a", Status::Unsupported, kMissingStyle},
        {"cycle A, B, A", style("A", based("B")) + style("B", based("A")), "A", Status::Damaged, kCycle},
        {"65 styles", chain65, "s0", Status::ResourceLimit, kChain},
        {"numbering applied", style("n", "<w:pPr><w:numPr/></w:pPr>"), "n", Status::Unsupported, kAppliedProperties},
        {"character applied", style("c", "", "", "character"), "c", Status::Unsupported, kAppliedProperties},
        {"leading space not trimmed", style(" lead"), "lead", Status::Unsupported, kMissingStyle},
    };
    for (const auto& c : cases) {
        auto got = resolve(c.inner, c.applied);
        ASSERT_FALSE(got.ok()) << c.name;
        EXPECT_EQ(got.error(), (xlsx::Error{c.status, std::string(c.message)})) << c.name;
    }
    // The limit is inclusive: 64 styles resolve and the 65 of the case above do not.
    auto ok64 = resolve(chain64, "s0");
    EXPECT_TRUE(ok64.ok());

    // The document's steps accumulate over paragraphs up to the limit.
    auto set = read(chain64);
    ASSERT_TRUE(set.ok());
    // Starting from a successful value lets the loop below make its first call.
    xlsx::Result<Resolved> last = Resolved{};
    int paragraphs = 0;
    // The bound of 5000 ends the loop if the limit is never reported; the count check below then
    // fails instead of the test hanging.
    while (last.ok() && paragraphs < 5000) {
        last = set->resolve("s0", std::nullopt, work);
        ++paragraphs;
    }
    // Every call walks 64 styles, so 262144 / 64 = 4096 calls use up the budget exactly. The
    // 4097th is the first to fail, and it is counted because the increment follows the call.
    EXPECT_EQ(paragraphs, 262144 / 64 + 1);
    EXPECT_EQ(last.error(), (xlsx::Error{Status::ResourceLimit, std::string(kSteps)}));
}

// A value comes from the nearest place that sets it: the paragraph itself, its style, the style's
// parents, then the document defaults. Spacing before and spacing after are looked up separately,
// so they may come from different levels.
TEST_F(Styles, PageBreaksAndSpacing) {
    const std::string defaults =
        "<w:docDefaults><w:pPrDefault><w:pPr><w:spacing w:before=\"400\" w:after=\"300\"/></w:pPr></w:pPrDefault>"
        "</w:docDefaults>";
    const std::string styles =
        defaults + style("P", "<w:pPr><w:pageBreakBefore/><w:spacing w:after=\"90\"/></w:pPr>") +
        style("C", based("P") + "<w:pPr><w:pageBreakBefore w:val=\"false\"/><w:contextualSpacing/></w:pPr>") +
        style("Z", "<w:pPr><w:spacing w:before=\"0\"/></w:pPr>") +
        style("Neg", "<w:pPr><w:spacing w:before=\"-20\"/></w:pPr>") +
        style("L", "<w:pPr><w:spacing w:beforeLines=\"100\" w:before=\"240\"/></w:pPr>") +
        style("AutoOff", "<w:pPr><w:spacing w:beforeAutospacing=\"false\" w:before=\"120\"/></w:pPr>") +
        style("AutoOn", "<w:pPr><w:spacing w:beforeAutospacing=\"1\" w:before=\"120\"/></w:pPr>");
    struct Case {
        const char* name;
        std::optional<std::string_view> applied;
        std::optional<bool> direct;
        bool page_break;
        // The values are the space before, the space after and the contextual flag. An unset flag
        // is distinct from `false`, so `nullopt` means that no level mentions it.
        Spacing spacing;
    };
    // For `C` the 400 comes from the defaults, the 90 from its parent `P` and the flag from `C`
    // itself. A negative value becomes 0 but still counts as set, so `Neg` gives 0 and not the
    // default 400. `L` gives 0 although it also has `w:before` of 240, because the value in lines
    // takes precedence; automatic spacing does the same in `AutoOn`, but not when it is switched
    // off.
    const Case cases[] = {
        {"inherited break", "P", std::nullopt, true, {400, 90, std::nullopt}},
        {"false overrides the parent's true", "C", std::nullopt, false, {400, 90, true}},
        {"direct overrides both", "C", true, true, {400, 90, true}},
        {"nothing anywhere", std::nullopt, std::nullopt, false, {400, 300, std::nullopt}},
        {"zero overrides the default", "Z", std::nullopt, false, {0, 300, std::nullopt}},
        {"negative counts as zero", "Neg", std::nullopt, false, {0, 300, std::nullopt}},
        {"lines win", "L", std::nullopt, false, {0, 300, std::nullopt}},
        {"autospacing off falls through", "AutoOff", std::nullopt, false, {120, 300, std::nullopt}},
        {"autospacing on", "AutoOn", std::nullopt, false, {0, 300, std::nullopt}},
    };
    for (const auto& c : cases) {
        auto got = resolve(styles, c.applied, c.direct);
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
        EXPECT_EQ(got->page_break_before, c.page_break) << c.name;
        EXPECT_EQ(got->spacing, c.spacing) << c.name;
    }
    auto set = read(defaults);
    ASSERT_TRUE(set.ok());
    ASSERT_TRUE(set->resolve(std::nullopt, std::nullopt, work).ok());
    // Steps are charged for styles walked. Falling back to the document defaults walks none, so
    // unstyled paragraphs don't use up the budget.
    EXPECT_EQ(set->steps, 0u);
}

// Size is in half-points and `w:line` in 240ths of a line, so the height in twips is size × 10 ×
// line / 240: 24 and 240 give 240, 20 and 360 give 300.
TEST_F(Styles, DefaultLineHeight) {
    struct Case {
        const char* name;
        std::string inner;
        std::optional<std::uint32_t> twips;
    };
    // The `w:default` flag matters: the last case has the same properties without it and yields no
    // height.
    auto def = [](const std::string& size, const std::string& spacing) {
        return style("N", "<w:pPr><w:spacing " + spacing + "/></w:pPr><w:rPr><w:sz w:val=\"" + size + "\"/></w:rPr>",
                     " w:default=\"1\"");
    };
    const Case cases[] = {
        {"sz 24, line 240", def("24", "w:line=\"240\""), 240},
        {"sz 20, line 360", def("20", "w:line=\"360\" w:lineRule=\"auto\""), 300},
        {"exact rule", def("24", "w:line=\"240\" w:lineRule=\"exact\""), std::nullopt},
        {"below 12", def("1", "w:line=\"11\""), std::nullopt},
        {"not the default", style("N", "<w:pPr><w:spacing w:line=\"240\"/></w:pPr><w:rPr><w:sz w:val=\"24\"/></w:rPr>"),
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = read(c.inner);
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
        EXPECT_EQ(got->default_line_twips(), c.twips) << c.name;
    }
}

TEST_F(Styles, Bounds) {
    // Root start and end plus two events per empty element: 262,144 in all, then one more.
    std::string exact;
    // (262144 - 2) / 2 is 131071 elements, and their 262142 events plus the two of the root reach
    // the limit exactly.
    for (int i = 0; i < (262144 - 2) / 2; ++i) exact += "<w:x/>";
    EXPECT_TRUE(read(exact).ok());
    auto over = read(exact + "<w:x/>");
    EXPECT_EQ(over.error(), (xlsx::Error{Status::ResourceLimit, std::string(kEvents)}));

    std::string many;
    // The loop includes 4096, so it makes 4097 styles. Their identities differ, since a repeated
    // one would be reported as a duplicate instead.
    for (int i = 0; i <= 4096; ++i) many += style("s" + std::to_string(i));
    EXPECT_EQ(read(many).error(), (xlsx::Error{Status::ResourceLimit, std::string(kStyleCount)}));

    std::string retained;
    // The number in front keeps the identities distinct, and at 1001 to 1004 bytes each stays
    // below the length limit. Together they hold 1,103,290 bytes, above the 1,048,576 that
    // `charge` allows, while 1100 styles stay well below the style count.
    for (int i = 0; i < 1100; ++i) retained += style(std::to_string(i) + std::string(1000, 'r'));
    EXPECT_EQ(read(retained).error(), (xlsx::Error{Status::ResourceLimit, std::string(kRetained)}));

    // 1048570 + 6 = 1048576 is just accepted, and a single unit more is refused.
    std::uint64_t counter = 1048570;
    EXPECT_TRUE(charge(counter, 6).ok());
    EXPECT_FALSE(charge(counter, 1).ok());
    // In plain 64-bit arithmetic 1 + `UINT64_MAX` wraps to 0 and would look like an unused budget.
    // The counter has to stay at its maximum so that later charges fail too.
    counter = 1;
    EXPECT_FALSE(charge(counter, UINT64_MAX).ok());
    EXPECT_EQ(counter, UINT64_MAX);

    control::ScanControl scan("stop");
    auto stopping = testing::without_deadline(scan);
    // The cancel comes after the control was made from `scan`, so the check passes only if the two
    // share their stop state.
    scan.cancel();
    EXPECT_EQ(check(stopping).error(), (xlsx::Error{Status::Cancelled, std::string(kStopped)}));
}

}  // namespace
}  // namespace quillmere::office::office_styles
