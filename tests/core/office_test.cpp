// The word-processing reader: the entry and its page count, the DOCX and ODT
// body readers and the DOCX word count, on packages built in the test.
#include "office.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/display_width.h"
#include "base/json.h"
#include "office_styles.h"
#include "support/office_writer.h"
#include "support/stops.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"
#include "words.h"

namespace quillmere::office {
namespace {

using scan::Status;
using testing::DocxParts;

// Gives the fixture its control and lets case tables call `words::count` while they are being
// built.
control::WorkControl free_work() { return testing::without_deadline(control::ScanControl("office")); }

// The text is inserted unescaped, so it must already be valid XML content. `xml:space` keeps
// leading and trailing spaces, which the long word list in `BodyWords` ends with.
std::string p(const std::string& text) { return "<w:p><w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r></w:p>"; }

// A paragraph of the given style and direct properties around some runs.
std::string styled(const std::string& style, const std::string& runs, const std::string& properties = "") {
    // Direct properties share the one `w:pPr` with the style reference, because a second `w:pPr`
    // in a paragraph is refused as a duplicate.
    return "<w:p><w:pPr><w:pStyle w:val=\"" + style + "\"/>" + properties + "</w:pPr>" + runs + "</w:p>";
}
// A bare run, to be placed inside a paragraph; the body reader refuses a run anywhere else with
// `kRunLocation`.
std::string run(const std::string& text) { return "<w:r><w:t>" + text + "</w:t></w:r>"; }

// A ruby as Word writes it: the guide text in w:rt and the base in
// w:rubyBase, each in a run of its own, inside the run that holds the ruby.
std::string ruby(const std::string& guide, const std::string& base, const std::string& base_properties = "") {
    // `base_properties` reach just the run inside `w:rubyBase`. A `w:vanish` given here hides the
    // base and leaves the rest of the outer run visible.
    return "<w:ruby><w:rubyPr><w:rubyAlign w:val=\"distributeSpace\"/><w:hps w:val=\"10\"/><w:hpsRaise w:val=\"18\"/>"
           "<w:hpsBaseText w:val=\"21\"/><w:lid w:val=\"ja-JP\"/></w:rubyPr>"
           "<w:rt><w:r><w:rPr><w:rFonts w:hint=\"eastAsia\"/><w:sz w:val=\"10\"/></w:rPr><w:t>" + guide +
           "</w:t></w:r></w:rt><w:rubyBase><w:r><w:rPr><w:rFonts w:hint=\"eastAsia\"/>" + base_properties +
           "</w:rPr><w:t>" + base + "</w:t></w:r></w:rubyBase></w:ruby>";
}
// Here `properties` belong to the outer run that holds the ruby, so a `w:vanish` hides the base
// with it. Together with `ruby` this lets the word tests hide either level.
std::string ruby_run(const std::string& guide, const std::string& base, const std::string& properties = "") {
    return "<w:r><w:rPr><w:rFonts w:hint=\"eastAsia\"/>" + properties + "</w:rPr>" + ruby(guide, base) + "</w:r>";
}
// A tab between runs separates words. Without it the text of neighbouring runs joins into one
// word.
constexpr const char* kTabRun = "<w:r><w:tab/></w:r>";

// Less its margins the page leaves 12240 - 2880 = 9360 twips across and 15840 - 2880 = 12960 down.
// The 78 columns and 54 lines of the section layout follow from these, so changing a number here
// changes the expected counts below.
constexpr const char* kLetterSection =
    "<w:sectPr><w:pgSz w:w=\"12240\" w:h=\"15840\"/>"
    "<w:pgMar w:left=\"1440\" w:right=\"1440\" w:top=\"1440\" w:bottom=\"1440\" w:gutter=\"0\"/></w:sectPr>";

// The tests enter at two depths. `body` and `odt` stop after the body reader, so text, gaps and
// omissions can be checked directly; `measure` goes through the entry function and the layout to a
// finished page count.
class Office : public ::testing::Test {
protected:
    std::filesystem::path file(const std::string& name, const std::string& bytes) { return dir.write(name, bytes); }

    // `parts` gives either the content of the body or a whole document part. Package names are
    // matched without regard to ASCII case here, while `odt` asks for exact names.
    xlsx::Result<Body> body(const DocxParts& parts) {
        auto path = file("b.docx", testing::docx(parts));
        auto package = xlsx::package::Package::open_controlled(path, work, xlsx::package::NameRule::AsciiCaseInsensitive);
        if (!package) return err(package.error());
        return word_body(*package, work);
    }
    // Without `styles` the writer gets no styles content, a form the entry must accept too, as the
    // end of `OdtMessages` checks.
    xlsx::Result<Body> odt(const std::string& text, const std::optional<std::string>& styles = std::nullopt) {
        auto path = file("b.odt", testing::odt(text, styles));
        auto package = xlsx::package::Package::open_controlled(path, work, xlsx::package::NameRule::Exact);
        if (!package) return err(package.error());
        return odt_body(*package, work);
    }
    // The extension in `name` matters: the same DOCX bytes get another format and method version
    // under `.docm`. The layout uses the fixture's `profile`, so a test that needs other margins
    // sets that member first.
    xlsx::Result<text::Measured> measure(const std::string& name, const std::string& bytes) {
        return read(file(name, bytes), work, profile);
    }

    testing::TempDir dir;
    control::WorkControl work = free_work();
    // Starts as the default text profile. `MethodVersions` changes it and has to put it back
    // before its later checks.
    pages::TextProfile profile;
};

// ---------------------------------------------------------------- helpers

TEST_F(Office, SupportsTheFiveExtensions) {
    // Case is ignored and just the part after the last dot of the file name counts, so a dot in a
    // directory name does no harm.
    for (const char* yes : {"a.docx", "b.DOCM", "c.Doc", "d.rtf", "e.odt", "dir.x/f.ODT"}) EXPECT_TRUE(supports(yes)) << yes;
    // `.docx` is a name without an extension, and a byte that is not valid UTF-8 must give a plain
    // no.
    for (const char* no : {"a", "a.docxx", "a.txt", ".docx", "a.do\xff", "docx"}) EXPECT_FALSE(supports(no)) << no;
}

// The on/off reader decides whether text is hidden and whether a page break applies, so an unknown
// value is an error and not a guess.
TEST_F(Office, OnOffValuesAndDecimals) {
    // The element is in one Word namespace and its attribute in the other, so the attribute has to
    // be found under the strict name as well.
    auto element = [](std::optional<std::string> val) {
        xlsx::xml::Element e{std::string(kWordMain), "vanish", {}};
        if (val) e.attributes = {{std::string(kWordMainStrict), "val", *val}};
        return e;
    };
    // An element without `val` means on, which is how `<w:vanish/>` hides a run.
    for (auto [val, on] : std::vector<std::pair<std::optional<std::string>, bool>>{
             {std::nullopt, true}, {"on", true}, {"true", true}, {"1", true}, {"off", false}, {"false", false}, {"0", false}}) {
        EXPECT_EQ(*enabled(element(val)), on) << val.value_or("(absent)");
    }
    // An empty value is not the same as an absent one, and the accepted words are matched with
    // their case.
    for (const char* bad : {"", "yes", "TRUE", "2"}) EXPECT_EQ(enabled(element(bad)).error().message, kInvalidOnOff);

    // One leading plus sign is allowed and a second is not. The second argument is the largest
    // accepted value: 4294967296 is one above it and reports an overflow instead of wrapping to 0.
    EXPECT_EQ(*decimal("+42", 100), 42u);
    EXPECT_EQ(decimal("", 10).error().message, "cannot parse integer from empty string");
    EXPECT_EQ(decimal("-1", 10).error().message, "invalid digit found in string");
    EXPECT_EQ(decimal("++1", 10).error().message, "invalid digit found in string");
    EXPECT_EQ(decimal("4294967296", 4294967295u).error().message, "number too large to fit in target type");
}

TEST_F(Office, AppendKeepsTheBufferWithinTheCap) {
    // The buffer starts one byte short, so `y` fills it exactly and is accepted.
    std::string buffer(kBodyLimit - 1, 'x');
    EXPECT_TRUE(append(buffer, "y").ok());
    auto over = append(buffer, "z");
    EXPECT_EQ(over.error(), (xlsx::Error{Status::ResourceLimit, std::string(kBodyLimitMessage)}));
    // The refused append leaves nothing behind; the buffer is still at the cap and not above it.
    EXPECT_EQ(buffer.size(), kBodyLimit);
}

// ---------------------------------------------------------------- DOCX body

TEST_F(Office, WordBodyMessages) {
    struct Case {
        const char* name;
        DocxParts parts;
        Status status;
        std::string_view message;
    };
    // Cases that replace the whole document part must declare the prefix themselves. Those that
    // give just a body get it from the writer.
    const std::string w = " xmlns:w=\"" + testing::word_namespace(false) + "\"";
    // A section in a run and a tracked section change share the message `kSectionLocation`, but
    // the first is `Damaged` and the second `Unsupported`. A ruby holds runs inside a run and has
    // its own refusal, while `w:rt` outside a ruby falls under the ordinary rule against nested
    // runs. An empty `.styles` still creates a styles part, so one more styles relationship makes
    // two. The last case checks that an error of the styles reader passes through unchanged.
    const Case cases[] = {
        {"root", {.document = "<w:body" + w + "/>"}, Status::Damaged, kWordRoot},
        {"no body", {.document = "<w:document" + w + "><w:background/></w:document>"}, Status::Damaged, kNoBody},
        {"two bodies", {.document = "<w:document" + w + "><w:body/><w:body/></w:document>"}, Status::Damaged, kDuplicateBody},
        {"section in run", {.body = "<w:p><w:r><w:sectPr/></w:r></w:p>"}, Status::Damaged, kSectionLocation},
        {"section in paragraph", {.body = "<w:p><w:pPr><w:sectPr/></w:pPr></w:p>"}, Status::Unsupported, kSectionBreak},
        {"nested paragraph", {.body = "<w:p><w:p/></w:p>"}, Status::Damaged, kNestedParagraph},
        {"run outside paragraph", {.body = "<w:r/>"}, Status::Damaged, kRunLocation},
        {"run in run", {.body = "<w:p><w:r><w:r/></w:r></w:p>"}, Status::Damaged, kRunLocation},
        {"ruby", {.body = "<w:p>" + run("a") + ruby_run("guide", "base") + "</w:p>"}, Status::Unsupported, kRuby},
        {"run in a guide outside a ruby", {.body = "<w:p><w:r><w:rt><w:r/></w:rt></w:r></w:p>"}, Status::Damaged,
         kRunLocation},
        {"tracked section change",
         {.body = p("x") + "<w:sectPr><w:pgSz w:w=\"12240\" w:h=\"15840\"/><w:sectPrChange w:id=\"1\" w:author=\"A\" "
                           "w:date=\"2024-05-01T10:00:00Z\"><w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/></w:sectPr>"
                           "</w:sectPrChange></w:sectPr>"},
         Status::Unsupported, kSectionLocation},
        {"two pPr", {.body = "<w:p><w:pPr/><w:pPr/></w:p>"}, Status::Damaged, kDuplicateProperties},
        {"two pStyle", {.body = "<w:p><w:pPr><w:pStyle w:val=\"a\"/><w:pStyle w:val=\"a\"/></w:pPr></w:p>"},
         Status::Damaged, kDuplicateStyle},
        {"pStyle in run", {.body = "<w:p><w:r><w:rPr><w:pStyle w:val=\"a\"/></w:rPr></w:r></w:p>"}, Status::Damaged,
         kStyleLocation},
        {"page break in run", {.body = "<w:p><w:r><w:pageBreakBefore/></w:r></w:p>"}, Status::Unsupported, kBreakLocation},
        {"two page breaks", {.body = "<w:p><w:pPr><w:pageBreakBefore/><w:pageBreakBefore w:val=\"0\"/></w:pPr></w:p>"},
         Status::Damaged, kDuplicateBreak},
        {"tracked pPr", {.body = "<w:p><w:pPr><w:pPrChange/></w:pPr></w:p>"}, Status::Unsupported, kTracked},
        {"tracked elsewhere", {.body = "<w:p><w:r><w:pPrChange/></w:r></w:p>"}, Status::Unsupported, kTracked},
        {"numbering", {.body = "<w:p><w:pPr><w:numPr/></w:pPr></w:p>"}, Status::Unsupported, kNumbering},
        {"conditional", {.body = "<w:p><w:pPr><w:cnfStyle/></w:pPr></w:p>"}, Status::Unsupported, kNumbering},
        {"column break", {.body = "<w:p><w:r><w:br w:type=\"column\"/></w:r></w:p>"}, Status::Unsupported, kColumnBreak},
        {"break type", {.body = "<w:p><w:r><w:br w:type=\"line\"/></w:r></w:p>"}, Status::Damaged, kBreakType},
        {"vanish value", {.body = "<w:p><w:r><w:rPr><w:vanish w:val=\"maybe\"/></w:rPr></w:r></w:p>"}, Status::Damaged,
         kInvalidOnOff},
        {"two styles parts", {.body = "", .styles = "", .relationships = {{"styles", "other.xml"}}}, Status::Damaged,
         kDuplicateStyles},
        {"style reader error", {.body = "", .styles = "<w:style w:styleId=\"a\"/>"}, Status::Unsupported,
         office_styles::kStyleType},
    };
    for (const auto& c : cases) {
        auto got = body(c.parts);
        ASSERT_FALSE(got.ok()) << c.name;
        EXPECT_EQ(got.error(), (xlsx::Error{c.status, std::string(c.message)})) << c.name;
    }
}

TEST_F(Office, WordDocumentRelationship) {
    // Neither package holds anything but its relationships, so the fault must be found there,
    // before a target is opened.
    testing::ZipWriter none;
    none.add("_rels/.rels", "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"/>");
    testing::ZipWriter two;
    // One relationship uses the transitional type and the other the strict type. Both name a main
    // document, so they count as two of the same kind.
    two.add("_rels/.rels",
            "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
            "<Relationship Id=\"a\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
            "officeDocument\" Target=\"a.xml\"/><Relationship Id=\"b\" Type=\"http://purl.oclc.org/ooxml/"
            "officeDocument/relationships/officeDocument\" Target=\"b.xml\"/></Relationships>");
    for (auto [zip, message] : {std::pair{&none, kNoDocument}, std::pair{&two, kDuplicateDocument}}) {
        auto path = file("r.docx", zip->build());
        auto package = xlsx::package::Package::open_controlled(path, work, xlsx::package::NameRule::AsciiCaseInsensitive);
        EXPECT_EQ(word_document(*package).error(), (xlsx::Error{Status::Damaged, std::string(message)}));
        // The word count finds the main document by the same rule, so it reports the same message.
        EXPECT_EQ(body_words(path, work).error().message, message);
    }
}

TEST_F(Office, WordBodyTextInBothNamespaces) {
    // Each paragraph mixes text that stays with text that goes. Insertions, hyperlinks and content
    // controls keep their text; deletions, moved-away text, drawings, formulas and alternate
    // content lose it. `w:cr` and `w:br` both become a line feed.
    const std::string content =
        p("one") +
        "<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:cr/><w:t>c</w:t><w:br/><w:t>d</w:t></w:r></w:p>"
        "<w:p><w:ins><w:r><w:t>inserted</w:t></w:r></w:ins><w:del><w:r><w:t>deleted</w:t></w:r></w:del>"
        "<w:moveFrom><w:r><w:t>moved</w:t></w:r></w:moveFrom><w:hyperlink><w:r><w:t>-link</w:t></w:r></w:hyperlink>"
        "<w:sdt><w:sdtContent><w:r><w:t>-control</w:t></w:r></w:sdtContent></w:sdt>"
        "<w:r><w:drawing><w:txbxContent><w:p><w:r><w:t>box</w:t></w:r></w:p></w:txbxContent></w:drawing></w:r>"
        "<m:oMath><m:r><m:t>x</m:t></m:r></m:oMath>"
        "<mc:AlternateContent><mc:Choice><w:r><w:t>alt</w:t></w:r></mc:Choice></mc:AlternateContent></w:p>"
        "<w:p><w:r><w:rPr><w:vanish/></w:rPr><w:t>hidden</w:t></w:r><w:r><w:rPr><w:vanish w:val=\"false\"/></w:rPr>"
        "<w:t>shown</w:t></w:r><w:r><w:rPr><w:vanish/></w:rPr><w:t>again</w:t></w:r>"
        "<w:r><w:sym w:char=\"F0E0\"/></w:r></w:p>"
        "<w:tbl><w:tr><w:tc>" + p("cell") + "</w:tc></w:tr></w:tbl>";
    // One expectation serves both namespaces, so a name recognised in one of them alone fails the
    // other round.
    for (bool strict : {false, true}) {
        auto got = body({.body = content, .strict = strict});
        ASSERT_TRUE(got.ok()) << got.error().message;
        EXPECT_EQ(got->text, "one\na\tb\nc\nd\ninserted-link-control\nshown\ncell\n");
        // The five are `one`, the line with the tab, the inserted text, `shown` and the table
        // cell. The paragraph in the text box goes with its drawing and is not counted.
        EXPECT_EQ(got->paragraphs, 5u);
        // Omissions are a set of kinds, so the two hidden runs give a single entry. Tables are
        // listed although the text of their cells is kept, because their layout is not reproduced.
        EXPECT_EQ(got->omissions, (std::set<std::string, std::less<>>{
                                      std::string(kOmitWordContent), std::string(kOmitHidden),
                                      std::string(kOmitSymbols), std::string(kOmitTables)}));
        // This document has no styles part, and the flag says so; the method version depends on it
        // later.
        EXPECT_FALSE(got->styles);
    }
}

// Between two paragraphs the gap is the larger of the first one's space after and the second one's
// space before, not their sum. It is stored with the position in the text where the second
// paragraph starts.
TEST_F(Office, WordPageBreaksAndGaps) {
    // `A` has 100 before, 240 after and contextual spacing, `B` has 120 before and 50 after, and
    // `Brk` starts a new page. The expected gaps are worked out from these.
    const std::string styles =
        "<w:style w:type=\"paragraph\" w:styleId=\"A\"><w:pPr><w:spacing w:before=\"100\" w:after=\"240\"/>"
        "<w:contextualSpacing/></w:pPr></w:style>"
        "<w:style w:type=\"paragraph\" w:styleId=\"B\"><w:pPr><w:spacing w:before=\"120\" w:after=\"50\"/></w:pPr></w:style>"
        "<w:style w:type=\"paragraph\" w:styleId=\"Brk\"><w:pPr><w:pageBreakBefore/></w:pPr></w:style>";
    struct Case {
        const char* name;
        std::string body;
        std::string text;
        std::vector<Gap> gaps;
        std::uint64_t breaks;
    };
    // `x` and its line feed take two places, so a gap before `y` is at 2. Two `A` paragraphs
    // suppress each other's spacing. When the second switches contextual spacing off, its own 100
    // before comes back while the first one's 240 after stays suppressed, which gives 100. In the
    // first case two `B` paragraphs would have a gap of 120, but the page break between them
    // removes it.
    const Case cases[] = {
        {"page break ends a paragraph: no LF, no gap after it",
         styled("B", run("x") + "<w:r><w:br w:type=\"page\"/></w:r>") + styled("B", run("y")), "x\fy\n", {}, 1},
        {"page-break-before on the first paragraph adds nothing", styled("Brk", run("x")) + styled("Brk", run("y")),
         "x\n\fy\n", {}, 1},
        {"direct page break overrides the style", styled("Brk", run("x")) + styled("Brk", run("y"), "<w:pageBreakBefore w:val=\"0\"/>"),
         "x\ny\n", {}, 0},
        {"contextual on both of one style: no gap", styled("A", run("x")) + styled("A", run("y")), "x\ny\n", {}, 0},
        {"contextual only on the first: the second's before",
         styled("A", run("x")) + styled("A", run("y"), "<w:contextualSpacing w:val=\"0\"/>"), "x\ny\n", {{2, 100}}, 0},
        {"after 240 and before 120 give 240", styled("A", run("x")) + styled("B", run("y")), "x\ny\n", {{2, 240}}, 0},
        {"direct spacing over the style", styled("B", run("x"), "<w:spacing w:after=\"0\"/>") +
                                              styled("B", run("y"), "<w:spacing w:before=\"300\"/>"),
         "x\ny\n", {{2, 300}}, 0},
        {"a break inside a paragraph counts", styled("B", run("a") + "<w:r><w:br w:type=\"page\"/><w:t>b</w:t></w:r>"),
         "a\fb\n", {}, 1},
    };
    for (const auto& c : cases) {
        auto got = body({.body = c.body, .styles = styles});
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
        EXPECT_EQ(got->text, c.text) << c.name;
        EXPECT_EQ(got->gaps, c.gaps) << c.name;
        // A form feed written into the text is counted here, whether it comes from a break in a
        // run or from a paragraph property. A page break before the first paragraph writes none.
        EXPECT_EQ(got->explicit_page_breaks, c.breaks) << c.name;
        EXPECT_TRUE(got->styles);
    }
}

// Geometry the layout cannot use sets a flag and is not an error: the text is still read, and the
// page count can fall back to the profile.
TEST_F(Office, SectionGeometry) {
    struct Case {
        const char* name;
        std::string section;
        bool unsupported;
    };
    // A gutter of `0` passes but `00` does not, although both are zero as numbers. `+100` is a
    // valid size, a missing bottom margin is not filled in, and a second page size or a second
    // body section sets the flag even when it repeats the first.
    const Case cases[] = {
        {"letter, gutter 0", kLetterSection, false},
        {"gutter 00", "<w:sectPr><w:pgSz w:w=\"100\" w:h=\"100\"/><w:pgMar w:left=\"1\" w:right=\"1\" w:top=\"1\" "
                      "w:bottom=\"1\" w:gutter=\"00\"/></w:sectPr>", true},
        {"gutter 360", "<w:sectPr><w:pgMar w:left=\"1\" w:right=\"1\" w:top=\"1\" w:bottom=\"1\" w:gutter=\"360\"/></w:sectPr>", true},
        {"missing margin", "<w:sectPr><w:pgMar w:left=\"1\" w:right=\"1\" w:top=\"1\"/></w:sectPr>", true},
        {"negative width", "<w:sectPr><w:pgSz w:w=\"-1\" w:h=\"100\"/></w:sectPr>", true},
        {"plus sign", "<w:sectPr><w:pgSz w:w=\"+100\" w:h=\"100\"/></w:sectPr>", false},
        {"two page sizes", "<w:sectPr><w:pgSz w:w=\"1\" w:h=\"1\"/><w:pgSz w:w=\"1\" w:h=\"1\"/></w:sectPr>", true},
        {"two columns", "<w:sectPr><w:cols w:num=\"2\"/></w:sectPr>", true},
        {"one column of equal width", "<w:sectPr><w:cols w:num=\"1\" w:equalWidth=\"1\"/></w:sectPr>", false},
        {"unequal widths", "<w:sectPr><w:cols w:equalWidth=\"off\"/></w:sectPr>", true},
        {"two body sections", std::string(kLetterSection) + kLetterSection, true},
    };
    for (const auto& c : cases) {
        auto got = body({.body = p("x") + c.section});
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
        EXPECT_EQ(got->geometry.unsupported, c.unsupported) << c.name;
        EXPECT_EQ(got->text, "x\n") << c.name;
    }
    auto letter = body({.body = kLetterSection});
    EXPECT_EQ(letter->geometry.page_size, std::make_pair(12240u, 15840u));
    // Margins are held as left, right, top and bottom, the order in which the profile later
    // records them.
    EXPECT_EQ(letter->geometry.margins, (std::array<std::uint32_t, 4>{1440, 1440, 1440, 1440}));
}

TEST_F(Office, WordOmissionsFromRelationships) {
    // The comments relationship leaves no entry, while the header and the macro project each leave
    // one.
    auto got = body({.body = p("x"),
                     .relationships = {{"header", "header1.xml"},
                                       {"comments", "comments.xml"},
                                       {std::string(kVbaProject), "vbaProject.bin"}}});
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->omissions, (std::set<std::string, std::less<>>{std::string(kOmitHeaders), std::string(kMacros)}));
}

// ---------------------------------------------------------------- entry and page count

TEST_F(Office, EmptyDocumentHasOnePageWithTheWholeRecord) {
    auto got = measure("e.docx", testing::docx({.body = ""}));
    ASSERT_TRUE(got.ok()) << got.error().message;
    const pages::PageCount& c = got->count;
    // No paragraph was read, yet the result is one page with one row: an empty document is not
    // zero pages.
    EXPECT_EQ(c.pages, 1u);
    EXPECT_EQ(c.basis, pages::PageBasis::Estimated);
    EXPECT_EQ(c.method, "office-text-layout");
    EXPECT_EQ(c.method_version, "quillmere-office-text/1");
    EXPECT_EQ(c.limitations, (std::vector<std::string>{std::string(kLimitProfile), std::string(kLimitParagraphs),
                                                       std::string(kLimitWrap)}));
    // The text area is 612 - 144 = 468 points across and 792 - 144 = 648 down. At 0.6 × 10 = 6
    // points a cell and 10 × 1.2 = 12 points a line this gives the 78 columns and 54 lines
    // expected in `supporting`.
    EXPECT_EQ(json::to_text(c.profile),
              "{\"cellAdvanceEm\":0.6,\"countWords\":true,\"font\":\"Courier\",\"fontSizePoints\":10,\"format\":"
              "\"DOCX\",\"kind\":\"officeText\",\"lineSpacingPercent\":120,\"marginPoints\":72,\"paperHeightPoints\":"
              "792,\"paperWidthPoints\":612,\"tabWidth\":4,\"version\":1,\"widthMethod\":\"" +
                  std::string(display_width::kLabel) + "\",\"wrap\":true}");
    EXPECT_EQ(json::to_text(c.supporting),
              "{\"encoding\":\"XML UTF-8\",\"explicitPageBreaks\":0,\"linesPerPage\":54,\"omissions\":[],"
              "\"paragraphs\":0,\"printableColumns\":78,\"printableRows\":1}");
    EXPECT_TRUE(got->warnings.empty());
    EXPECT_FALSE(c.validate());
}

// The method version tells a reader of the record which layout produced the count, so each change
// of layout must show in it.
TEST_F(Office, MethodVersions) {
    const std::string styles = "<w:style w:type=\"paragraph\" w:styleId=\"S\"><w:pPr><w:spacing w:after=\"200\"/></w:pPr></w:style>";
    const std::string spaced = styled("S", run("a")) + styled("S", run("b"));
    pages::TextProfile narrow;
    // A margin of 54 instead of the default 72 means the caller asked for a particular layout, so
    // the page size in the file is not used.
    narrow.margin_points = 54;
    struct Case {
        const char* name;
        std::string file;
        std::string bytes;
        pages::TextProfile profile;
        std::string_view version;
        bool page_size;
    };
    // The gap layout needs a DOCX with styles, a usable section, the default profile and no table.
    // With a table or a `.docm` name the section still applies but the gaps don't. With another
    // margin the profile decides the page, and the version then depends on whether the file has
    // styles.
    const Case cases[] = {
        {"gap layout", "g.docx", testing::docx({.body = spaced + kLetterSection, .styles = styles}), {}, kVersionGaps, true},
        {"styles, other margin", "m.docx", testing::docx({.body = spaced + kLetterSection, .styles = styles}), narrow,
         kVersionStyledProfile, false},
        {"no styles, other margin", "n.docx", testing::docx({.body = p("a") + kLetterSection}), narrow, kVersionProfile, false},
        {"table with a section", "t.docx",
         testing::docx({.body = "<w:tbl><w:tr><w:tc>" + spaced + "</w:tc></w:tr></w:tbl>" + kLetterSection, .styles = styles}),
         {}, kVersionSection, true},
        {"docm never uses gaps", "d.docm", testing::docx({.body = spaced + kLetterSection, .styles = styles}), {},
         kVersionSection, true},
        {"strict gap layout", "s.docx",
         testing::docx({.body = spaced + kLetterSection, .styles = styles, .strict = true}), {}, kVersionGaps, true},
    };
    for (const auto& c : cases) {
        // `measure` takes the profile from the fixture, so it has to be set before the call.
        profile = c.profile;
        auto got = measure(c.file, c.bytes);
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
        EXPECT_EQ(got->count.method_version, c.version) << c.name;
        // The page size is recorded when the section of the file was used, and left out when the
        // profile decided.
        EXPECT_EQ(got->count.profile.get("pageSizeTwips") != nullptr, c.page_size) << c.name;
        EXPECT_EQ(got->count.profile.get("paragraphSpacing") != nullptr, c.version == kVersionGaps) << c.name;
    }
    // Brings back the default profile, so the checks below do not depend on which case comes last
    // in the table.
    profile = {};
    auto docm = measure("x.docm", testing::docx({.body = p("a")}));
    EXPECT_EQ(*docm->count.profile.get("format")->as_string(), "DOCM");
    // The warning follows from the format: this package was built without asking for a macro
    // project. The same text must also close the list of limitations.
    EXPECT_EQ(docm->warnings, std::vector<std::string>{std::string(kMacros)});
    EXPECT_EQ(docm->count.limitations.back(), kMacros);
}

TEST_F(Office, SectionAndGapLayoutRecord) {
    const std::string styles =
        "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"N\"><w:pPr><w:spacing w:after=\"200\" w:line=\"240\"/>"
        "</w:pPr><w:rPr><w:sz w:val=\"24\"/></w:rPr></w:style>";
    auto got = measure("g.docx", testing::docx({.body = p("a") + p("b") + kLetterSection, .styles = styles}));
    ASSERT_TRUE(got.ok()) << got.error().message;
    const pages::PageCount& c = got->count;
    EXPECT_EQ(c.method_version, kVersionGaps);
    EXPECT_EQ(json::to_text(*c.profile.get("pageSizeTwips")), "[12240,15840]");
    EXPECT_EQ(json::to_text(*c.profile.get("marginsTwipsLeftRightTopBottom")), "[1440,1440,1440,1440]");
    EXPECT_EQ(c.profile.get("estimatedBodyLineHeightTwips")->as_u64(), 240u);
    EXPECT_EQ(*c.profile.get("bodyReader")->as_string(), kStylesBodyReader);
    // 9360 twips across at 120 twips a cell; 5 x 12960 fifths of a twip a page, 1200 per line.
    EXPECT_EQ(c.supporting.get("printableColumns")->as_u64(), 78u);
    EXPECT_EQ(c.supporting.get("linesPerPage")->as_u64(), 54u);
    // Two rows for two paragraphs: the gap takes room on the page but is not counted as a row.
    EXPECT_EQ(c.supporting.get("printableRows")->as_u64(), 2u);
    // `kLimitSection` stands where the empty document has `kLimitProfile`, because the page now
    // comes from the file. The line height and the styles add limits of their own.
    EXPECT_EQ(c.limitations, (std::vector<std::string>{std::string(kLimitSection), std::string(kLimitParagraphs),
                                                       std::string(kLimitWrap), std::string(kLimitLineHeight),
                                                       std::string(kLimitStyles)}));
}

// Report generators write a style with only a name, a parent and run
// properties: without an identity nothing can apply it, so it changes
// nothing. An identity that is there but empty is still a fault.
TEST_F(Office, StyleWithoutAnIdentity) {
    const std::string normal =
        "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/><w:pPr>"
        "<w:spacing w:after=\"200\" w:line=\"240\"/></w:pPr><w:rPr><w:sz w:val=\"24\"/></w:rPr></w:style>";
    // If this style had any effect, its size of 32 half-points would show in the line height,
    // which must stay at 240.
    const std::string unnamed = "<w:style><w:name w:val=\"Report Heading\"/><w:basedOn w:val=\"Normal\"/><w:rPr><w:b/>"
                                "<w:sz w:val=\"32\"/></w:rPr></w:style>";
    const std::string body = p("a") + p("b") + kLetterSection;
    // The same body with `normal` alone is the baseline for the comparison below.
    auto plain = measure("n.docx", testing::docx({.body = body, .styles = normal}));
    ASSERT_TRUE(plain.ok()) << plain.error().message;
    auto got = measure("r.docx", testing::docx({.body = body, .styles = normal + unnamed}));
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->count.method_version, kVersionGaps);
    EXPECT_EQ(got->count.profile.get("estimatedBodyLineHeightTwips")->as_u64(), 240u);
    // Comparing the complete records catches an effect on any field, not just on the page count.
    EXPECT_EQ(json::to_text(got->count.to_json_value()), json::to_text(plain->count.to_json_value()));

    const std::string empty = "<w:style w:type=\"paragraph\" w:styleId=\"\"><w:name w:val=\"Report Heading\"/></w:style>";
    // The error of the styles reader reaches the caller of the entry function with its status and
    // message intact.
    auto refused = measure("e.docx", testing::docx({.body = body, .styles = normal + empty}));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), (xlsx::Error{Status::Damaged, std::string(office_styles::kInvalidIdentity)}));
}

TEST_F(Office, GapLayoutArithmetic) {
    // Page of 10 lines (P = 100, U = 10), 78 columns.
    auto layout = [&](std::string text, std::vector<Gap> gaps) {
        // Heights are counted in fifths of a twip while gaps are given in twips, so a gap of 2
        // costs 10 units, the height of one line in these cases.
        Body b;
        b.text = std::move(text);
        b.gaps = std::move(gaps);
        return paginate_with_gaps(b, profile, 78, 10, 10, 100, work);
    };
    // Each line feed is an empty line and takes one row.
    auto lines = [](int n) { return std::string(static_cast<std::size_t>(n), '\n'); };
    struct Case {
        const char* name;
        std::string text;
        std::vector<Gap> gaps;
        std::uint64_t pages;
        std::uint64_t rows;
    };
    // In the first overflow case 90 used, 10 of gap and 10 of line make 110, above 100, so the
    // line moves to a new page and leaves the gap behind. 25 lines fill two pages and half of a
    // third. In the last case the gap of 50 would need 250 units; it follows a form feed and is
    // dropped, so the ten lines fill page two exactly. A gap does not add to the rows in any case.
    const Case cases[] = {
        {"no gaps", lines(10), {}, 1, 10},
        {"gap fits", lines(4) + lines(4), {{4, 2}}, 1, 8},  // 40 + 10 + 40
        {"gap and line overflow: new page, gap dropped", lines(9) + lines(1), {{9, 2}}, 2, 10},
        {"gap exactly fills", lines(8) + lines(1), {{8, 2}}, 1, 9},  // 80 + 10 + 10 = 100
        {"overflow inside a slice", lines(25), {}, 3, 25},
        {"trailing page break adds an empty page", lines(1) + "\f", {}, 2, 2},
        {"gap at the first line of a segment is dropped", lines(1) + "\f" + lines(10), {{2, 50}}, 2, 11},
    };
    for (const auto& c : cases) {
        auto got = layout(c.text, c.gaps);
        ASSERT_TRUE(got.ok()) << c.name;
        EXPECT_EQ(got->pages, c.pages) << c.name;
        EXPECT_EQ(got->rows, c.rows) << c.name;
    }
}

TEST_F(Office, HostileSectionTwipsDoNotOverflow) {
    // Left plus right is 8589934590. Added in 32 bits it would wrap to 4294967294, just below the
    // width, and the section would seem to leave one twip for text.
    const std::string huge =
        "<w:sectPr><w:pgSz w:w=\"4294967295\" w:h=\"4294967295\"/><w:pgMar w:left=\"4294967295\" w:right=\"4294967295\" "
        "w:top=\"0\" w:bottom=\"0\" w:gutter=\"0\"/></w:sectPr>";
    auto wide = measure("h.docx", testing::docx({.body = p("a") + huge}));
    ASSERT_TRUE(wide.ok());
    EXPECT_EQ(wide->count.method_version, kVersionProfile);  // left + right above the width
    // With no margins the height stays at the largest 32-bit value. Multiplying it by 5 for the
    // layout's units needs 64 bits.
    const std::string tall =
        "<w:sectPr><w:pgSz w:w=\"12240\" w:h=\"4294967295\"/><w:pgMar w:left=\"0\" w:right=\"0\" "
        "w:top=\"0\" w:bottom=\"0\"/></w:sectPr>";
    const std::string styles = "<w:style w:type=\"paragraph\" w:styleId=\"S\"><w:pPr><w:spacing w:before=\"4294967295\"/></w:pPr></w:style>";
    // Five times the space before `b` equals the whole page height in the layout's units. With the
    // line of `a` already on the page it cannot fit, so `b` starts page two.
    auto got = measure("t.docx", testing::docx({.body = styled("S", run("a")) + styled("S", run("b")) + tall, .styles = styles}));
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->count.method_version, kVersionGaps);
    // 1200 is a line of 240 twips in fifths of a twip, so the page holds 21474836475 / 1200 =
    // 17895697 lines, rounded down.
    EXPECT_EQ(got->count.supporting.get("linesPerPage")->as_u64(), 4294967295ull * 5 / 1200);
    EXPECT_EQ(got->count.pages, 2u);  // the gap alone is taller than the page
}

TEST_F(Office, EntryFailures) {
    pages::TextProfile tiny;
    // The text area is 144 - 60 = 84 points across and a cell is 0.6 × 72 = 43.2 wide. That is
    // less than two cells, and the profile is refused as having no printable area.
    tiny.paper_width_points = 144;
    tiny.margin_points = 30;
    tiny.font_size_points = 72;
    pages::TextProfile bad;
    // A tab width of zero makes the profile itself invalid, which is a different message from a
    // valid profile that leaves no room.
    bad.tab_width = 0;
    auto docx = file("a.docx", testing::docx({.body = p("a")}));
    // The file is a good one, so both errors come from the profile and not from the document.
    EXPECT_EQ(read(docx, work, tiny).error(), (xlsx::Error{Status::Damaged, std::string(pages::kNoPrintableArea)}));
    EXPECT_EQ(read(docx, work, bad).error(), (xlsx::Error{Status::Damaged, std::string(pages::kInvalidTextProfile)}));
    EXPECT_EQ(read(file("a.doc", "x"), work, profile).error(), (xlsx::Error{Status::Damaged, "Not a compound file"}));
    EXPECT_EQ(read(file("a.odt", "not a zip"), work, profile).error().status, Status::Damaged);
    // `count_controlled` turns an error into an outcome: no page count, the status of the error
    // and its text as the single message.
    auto outcome = count_controlled(file("b.docx", testing::docx({.body = "<w:p><w:p/></w:p>"})), work, profile);
    EXPECT_EQ(outcome, (scan::ReaderOutcome{std::nullopt, Status::Damaged, {std::string(kNestedParagraph)}}));
}

TEST_F(Office, StopsWinOverTheResult) {
    std::string big;
    // The length gives the reader and the layout enough work for stops to fall at many different
    // points.
    for (int i = 0; i < 3000; ++i) big += p("line " + std::to_string(i));
    auto path = file("long.docx", testing::docx({.body = big}));
    // Whenever the stop comes (package, XML, layout), the stop status is the outcome.
    for (Status status : {Status::Cancelled, Status::Timeout, Status::ResourceLimit}) {
        // Steps of 7 up to 399 try 58 stopping points for each status, a sample of the run without
        // trying each check.
        for (std::uint64_t checks = 0; checks < 400; checks += 7) {
            control::ScanControl scan("stop");
            auto stopping = testing::without_deadline(scan);
            testing::stop_after_checks(scan, checks, status);
            auto outcome = count_controlled(path, stopping, profile);
            // A stop must not be reported as a damaged file, even when it interrupts the reading
            // of the package. The message names the status and is the same wherever the stop came.
            ASSERT_EQ(outcome.status, status) << checks;
            EXPECT_FALSE(outcome.page_count);
            EXPECT_EQ(outcome.messages,
                      std::vector<std::string>{"Office text processing stopped: " + std::string(scan::status_name(status))});
        }
    }
    // The same file with the fixture's own control, which is not stopped, shows that the failures
    // above came from the stops.
    auto whole = count_controlled(path, work, profile);
    ASSERT_EQ(whole.status, Status::Ok);
    EXPECT_EQ(whole.page_count->pages, 56u);  // 3000 lines at 54 a page
}

// ---------------------------------------------------------------- ODT

TEST_F(Office, OdtText) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // A space followed by `text:s` with a count of 3 gives 1 + 3 = 4 spaces. An empty paragraph
    // still writes its line feed, so it takes a row. The paragraphs in the note, the annotation
    // and the text box stand inside another paragraph but raise no nesting error, because those
    // subtrees are left out as a whole.
    const Case cases[] = {
        {"white space collapses", "<text:p>  a   b  </text:p>", "a b\n"},
        {"spaces element", "<text:p>a<text:s text:c=\"3\"/>b</text:p>", "a   b\n"},
        {"space then spaces element", "<text:p>a <text:s text:c=\"3\"/>b</text:p>", "a    b\n"},
        {"one space by default", "<text:p>a<text:s/>b</text:p>", "a b\n"},
        {"empty paragraph", "<text:p/>", "\n"},
        {"heading, tab and line break", "<text:h>T<text:tab/>x<text:line-break/>y</text:h>", "T\tx\ny\n"},
        {"spans keep their text", "<text:p>a <text:span>b</text:span> c</text:p>", "a b c\n"},
        {"table cells in order", "<table:table><table:table-row><table:table-cell><text:p>1</text:p></table:table-cell>"
                                 "<table:table-cell><text:p>2</text:p></table:table-cell></table:table-row></table:table>",
         "1\n2\n"},
        {"excluded content", "<text:p>a<text:note><text:note-body><text:p>n</text:p></text:note-body></text:note>"
                             "<office:annotation><text:p>c</text:p></office:annotation>"
                             "<draw:frame><draw:text-box><text:p>f</text:p></draw:text-box></draw:frame>b</text:p>"
                             "<text:tracked-changes><text:changed-region><text:p>t</text:p></text:changed-region></text:tracked-changes>",
         "ab\n"},
    };
    for (const auto& c : cases) {
        auto got = odt(c.text);
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
        EXPECT_EQ(got->text, c.expected) << c.name;
    }
    // The second table is empty and adds neither a paragraph nor another entry, since omissions
    // are a set.
    auto table = odt("<table:table><table:table-row><table:table-cell><text:p>1</text:p></table:table-cell></table:table-row>"
                     "</table:table><table:table/>");
    EXPECT_EQ(table->omissions, (std::set<std::string, std::less<>>{std::string(kOmitTables)}));
    EXPECT_EQ(table->paragraphs, 1u);
    // The header has no text, yet the omission is reported: the element in the styles part is
    // enough.
    auto styles = odt("<text:p>x</text:p>", "<office:master-styles><style:master-page style:name=\"S\"><style:header/>"
                                            "</style:master-page></office:master-styles>");
    EXPECT_EQ(styles->omissions, (std::set<std::string, std::less<>>{std::string(kOmitOdtHeaders)}));
}

TEST_F(Office, OdtMessages) {
    struct Case {
        const char* name;
        std::string content;
        std::optional<std::string> styles;
        Status status;
        std::string message;
    };
    // The whole parts are written by hand here, because the wrong root elements could not be made
    // with the helper that wraps a body.
    const std::string ns = " xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\"";
    // Wraps `inner` in a valid content part, so that a case with a fault in its styles part has no
    // other fault to report.
    auto text = [&](const std::string& inner) {
        return "<office:document-content" + ns + " xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
               "xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\" "
               "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\"><office:body><office:text>" + inner +
               "</office:text></office:body></office:document-content>";
    };
    const std::string styles_ns = ns + " xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
                                       "xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\"";
    // A space count of 16777217 is refused with the message of the body limit, so a few bytes of
    // markup cannot ask for a huge text. The style with a page break is not used by any paragraph
    // and is refused all the same. Text that is not a number passes on the error of `decimal`,
    // while 0 parses and has its own message.
    const Case cases[] = {
        {"styles root", text(""), "<office:document-content" + ns + "/>", Status::Damaged, std::string(kOdtStylesRoot)},
        {"content root", "<office:document-styles" + ns + "/>", std::nullopt, Status::Damaged, std::string(kOdtContentRoot)},
        {"two text bodies", "<office:document-content" + ns + "><office:body><office:text/><office:text/></office:body>"
                            "</office:document-content>", std::nullopt, Status::Damaged, std::string(kOdtDuplicateBody)},
        {"no text body", "<office:document-content" + ns + "><office:body/></office:document-content>", std::nullopt,
         Status::Damaged, std::string(kOdtNoBody)},
        {"nested paragraph", text("<text:p><text:h/></text:p>"), std::nullopt, Status::Damaged, std::string(kOdtNested)},
        {"space count 0", text("<text:p><text:s text:c=\"0\"/></text:p>"), std::nullopt, Status::Damaged,
         std::string(kOdtSpaceCount)},
        {"space count text", text("<text:p><text:s text:c=\"x\"/></text:p>"), std::nullopt, Status::Damaged,
         "invalid digit found in string"},
        {"space count over the cap", text("<text:p><text:s text:c=\"16777217\"/></text:p>"), std::nullopt,
         Status::ResourceLimit, std::string(kBodyLimitMessage)},
        {"unused style with a page break",
         text(""), "<office:document-styles" + styles_ns + "><office:automatic-styles><style:style><style:paragraph-properties "
                   "fo:break-before=\"page\"/></style:style></office:automatic-styles></office:document-styles>",
         Status::Unsupported, std::string(kOdtBreaks)},
        {"break after in content", text("<text:p fo:break-after=\"column\"/>"), std::nullopt, Status::Unsupported,
         std::string(kOdtBreaks)},
        {"master page", text("<style:style style:master-page-name=\"Left\"/>"), std::nullopt, Status::Unsupported,
         std::string(kOdtMasterPage)},
        {"section display", text("<text:section text:display=\"condition\"/>"), std::nullopt, Status::Unsupported,
         std::string(kOdtSection)},
    };
    for (const auto& c : cases) {
        auto path = file("m.odt", testing::odt_parts(c.content, c.styles));
        auto got = read(path, work, profile);
        ASSERT_FALSE(got.ok()) << c.name;
        EXPECT_EQ(got.error(), (xlsx::Error{c.status, c.message})) << c.name;
    }
    // The harmless forms of three refused attributes: an automatic break, an empty master page
    // name and a section that is displayed. The reader must test the values, not the presence of
    // the attributes.
    auto accepted = odt("<text:p fo:break-before=\"auto\" style:master-page-name=\"\">x</text:p>"
                        "<text:section text:display=\"true\"><text:p>y</text:p></text:section>");
    ASSERT_TRUE(accepted.ok()) << accepted.error().message;
    EXPECT_EQ(accepted->text, "x\ny\n");
    // A package without a styles part is still a valid document and falls to the profile layout.
    auto without_styles = measure("w.odt", testing::odt("<text:p>x</text:p>"));
    ASSERT_TRUE(without_styles.ok());
    EXPECT_EQ(without_styles->count.method_version, kVersionProfile);
    EXPECT_EQ(*without_styles->count.profile.get("format")->as_string(), "ODT");
}

// Character formatting that hides text, as LibreOffice writes it for a span
// or a paragraph style, leaves the file without a page count, used or not.
TEST_F(Office, OdtHiddenStylesAreRefused) {
    const std::string hidden = "<style:text-properties text:display=\"none\"/>";
    // The styles differ in where the hiding takes effect: on a span, on a paragraph through an
    // automatic style, or through a common style that goes into `styles.xml`.
    const std::string span_style = "<style:style style:name=\"T1\" style:family=\"text\">" + hidden + "</style:style>";
    const std::string paragraph_style = "<style:style style:name=\"P1\" style:family=\"paragraph\" "
                                        "style:parent-style-name=\"Standard\">" + hidden + "</style:style>";
    const std::string common_style = "<style:style style:name=\"Hidden_20_Paragraph\" style:display-name=\"Hidden "
                                     "Paragraph\" style:family=\"paragraph\" style:parent-style-name=\"Standard\">" +
                                     hidden + "</style:style>";
    // Each body has one visible paragraph and 200 hidden ones. Counted as text they would fill
    // four pages at 54 lines a page instead of one, and that wrong count is what the refusal
    // prevents.
    std::string spans, automatic_paragraphs, common_paragraphs;
    for (int i = 0; i < 200; ++i) {
        spans += "<text:p text:style-name=\"Standard\"><text:span text:style-name=\"T1\">hidden " + std::to_string(i) +
                 "</text:span></text:p>";
        automatic_paragraphs += "<text:p text:style-name=\"P1\">hidden " + std::to_string(i) + "</text:p>";
        common_paragraphs += "<text:p text:style-name=\"Hidden_20_Paragraph\">hidden " + std::to_string(i) + "</text:p>";
    }
    const std::string visible = "<text:p text:style-name=\"Standard\">shown</text:p>";
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The second argument carries automatic styles and the third the common ones. A conditional
    // display is refused like `none`, since the condition is not evaluated, and in the last case
    // nothing refers to the style.
    const Case cases[] = {
        {"span style", testing::libreoffice_odt(visible + spans, span_style)},
        {"automatic paragraph style", testing::libreoffice_odt(visible + automatic_paragraphs, paragraph_style)},
        {"paragraph style in styles.xml", testing::libreoffice_odt(visible + common_paragraphs, "", common_style)},
        {"conditional display", testing::libreoffice_odt(
                                    visible, "<style:style style:name=\"T1\" style:family=\"text\"><style:text-properties "
                                             "text:display=\"condition\" text:condition=\"ooow:Hide\"/></style:style>")},
        {"unused", testing::libreoffice_odt(visible, span_style)},
    };
    for (const auto& c : cases) {
        auto got = measure("h.odt", c.bytes);
        // If a file is accepted by mistake, the failure prints the page count it was given.
        ASSERT_FALSE(got.ok()) << c.name << ": " << got->count.pages << " pages";
        EXPECT_EQ(got.error(), (xlsx::Error{Status::Unsupported, std::string(kOdtHidden)})) << c.name;
    }
    // Shown text, and files without such styles, keep their count.
    const std::string shown = "<style:style style:name=\"T1\" style:family=\"text\"><style:text-properties "
                              "text:display=\"true\"/></style:style>";
    // 3000 lines at 54 a page need 55.6 pages, so 56. The text uses style `T1` throughout, which
    // shows that the style was read and accepted.
    std::string many;
    for (int i = 0; i < 3000; ++i) many += "<text:p text:style-name=\"Standard\"><text:span text:style-name=\"T1\">line " +
                                           std::to_string(i) + "</text:span></text:p>";
    // Both styles have a `style:text-properties` element like the hidden ones. One displays its
    // text explicitly and the other just makes it bold, so the element alone must not cause a
    // refusal.
    for (const std::string& automatic : {shown, std::string("<style:style style:name=\"T1\" style:family=\"text\">"
                                                            "<style:text-properties fo:font-weight=\"bold\"/></style:style>")}) {
        auto got = measure("s.odt", testing::libreoffice_odt(many, automatic));
        ASSERT_TRUE(got.ok()) << got.error().message;
        EXPECT_EQ(got->count.pages, 56u);
        EXPECT_EQ(got->count.supporting.get("paragraphs")->as_u64(), 3000u);
    }
}

// A run of spaces hangs past the margin as word processors show it: it
// adds no rows, whichever body reader produced it and whichever layout
// applies.
TEST_F(Office, RunsOfSpacesAddNoRows) {
    // Wrapped at 78 columns, a million spaces would take about 12,821 rows and more than 200
    // pages.
    const std::string spaces(1000000, ' ');
    const std::string gap_styles =
        "<w:style w:type=\"paragraph\" w:styleId=\"S\"><w:pPr><w:spacing w:after=\"200\"/></w:pPr></w:style>";
    // `xml:space` asks for the spaces to be kept, so the long run reaches the layout.
    const std::string word_run = "<w:r><w:t xml:space=\"preserve\">a" + spaces + "b</w:t></w:r>";
    struct Case {
        const char* name;
        std::string file;
        std::string bytes;
        std::string_view version;
        std::uint64_t rows;
    };
    // `a` and the hanging spaces take the first row and `b` the second, which makes two. The gap
    // case has one more paragraph, `c`, so three; its spacing and its section are there to select
    // the other layout.
    const Case cases[] = {
        {"ODT spaces element", "s.odt", testing::odt("<text:p>a<text:s text:c=\"1000000\"/>b</text:p>"), kVersionProfile, 2},
        {"DOCX preserved spaces", "s.docx", testing::docx({.body = "<w:p>" + word_run + "</w:p>"}), kVersionProfile, 2},
        {"DOCX gap layout", "g.docx",
         testing::docx({.body = styled("S", word_run) + styled("S", run("c")) + kLetterSection, .styles = gap_styles}),
         kVersionGaps, 3},
        {"RTF text", "s.rtf", "{\\rtf1\\ansi a" + spaces + "b\\par}", kVersionProfile, 2},
    };
    for (const auto& c : cases) {
        auto got = measure(c.file, c.bytes);
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
        EXPECT_EQ(got->count.method_version, c.version) << c.name;
        EXPECT_EQ(got->count.pages, 1u) << c.name;
        EXPECT_EQ(got->count.supporting.get("printableRows")->as_u64(), c.rows) << c.name;
    }
}

// ---------------------------------------------------------------- DOCX words

TEST_F(Office, BodyWords) {
    struct Case {
        const char* name;
        std::string body;
        std::uint64_t words;
    };
    // The expected values for the hyphen and the Japanese base come from `words::count`, so these
    // cases check which text is passed on and not how words are divided. The word count accepts
    // section breaks, numbering and rubies, which the page reader refuses. With a hidden base,
    // `pre` and `post` remain with two tabs between them, so two words; the base inside a run
    // joins its neighbours as `prefixes`, one word.
    const Case cases[] = {
        {"empty", "", 0},
        {"tab separates", "<w:p><w:r><w:t>one</w:t><w:tab/><w:t>two</w:t></w:r></w:p>", 2},
        {"paragraphs separate", p("one") + p("two"), 2},
        {"runs join", "<w:p>" + run("wo") + run("rd") + "</w:p>", 1},
        // U+2011 is a word boundary for the Unicode rules words::count applies.
        {"non-breaking hyphen", "<w:p><w:r><w:t>foo</w:t><w:noBreakHyphen/><w:t>bar</w:t></w:r></w:p>",
         *words::count("foo\u2011bar", free_work())},
        {"deleted, drawing and note references left out",
         "<w:p><w:del><w:r><w:t>gone</w:t></w:r></w:del><w:ins><w:r><w:t>kept</w:t></w:r></w:ins>"
         "<w:r><w:drawing><w:t>pic</w:t></w:drawing></w:r><w:r><w:footnoteReference/></w:r></w:p>", 1},
        {"hidden runs", "<w:p><w:r><w:rPr><w:vanish/></w:rPr><w:t>a</w:t></w:r><w:r><w:rPr><w:vanish w:val=\"false\"/>"
                        "</w:rPr><w:t>b</w:t></w:r></w:p>", 1},
        {"a section break still counts", "<w:p><w:pPr><w:sectPr/><w:numPr/></w:pPr>" + run("x y") + "</w:p>", 2},
        {"ruby: the base once, the guide left out", "<w:p>" + run("one") + kTabRun + ruby_run("guide words", "base") + "</w:p>",
         2},
        {"ruby in Japanese", "<w:p>" + ruby_run("\u304B\u3093\u3058", "\u6F22\u5B57") + "</w:p>",
         *words::count("\u6F22\u5B57", free_work())},
        {"ruby base joins the text of its run", "<w:p><w:r><w:t>pre</w:t>" + ruby("two words", "fix") + "<w:t>es</w:t></w:r></w:p>",
         1},
        {"a hidden base hides only itself",
         "<w:p><w:r><w:t>pre</w:t><w:tab/>" + ruby("g", "base", "<w:vanish/>") + "<w:tab/><w:t>post</w:t></w:r></w:p>", 2},
        {"a hidden ruby run hides its base", "<w:p>" + run("one") + kTabRun + ruby_run("guide", "base", "<w:vanish/>") + "</w:p>",
         1},
    };
    // Fixes the number that the hyphen case takes from the same function; otherwise both sides
    // could change together unnoticed.
    EXPECT_EQ(*words::count("foo\u2011bar", free_work()), 2u);
    for (const auto& c : cases) {
        auto got = body_words(file("w.docx", testing::docx({.body = c.body})), work);
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
        EXPECT_EQ(*got, c.words) << c.name;
    }
    // The character typed in the text and the element `w:noBreakHyphen` must lead to the same
    // count.
    auto literal = body_words(file("l.docx", testing::docx({.body = p("foo\u2011bar")})), work);
    EXPECT_EQ(*literal, 2u);
    // The run has no text to hide, but its invalid value is still reported.
    auto bad = body_words(file("b.docx", testing::docx({.body = "<w:p><w:r><w:rPr><w:vanish w:val=\"x\"/></w:rPr></w:r></w:p>"})), work);
    EXPECT_EQ(bad.error(), (xlsx::Error{Status::Damaged, std::string(kInvalidOnOff)}));

    std::string many;
    // 9000 words give the counting itself enough checks for a stop to fall inside it and not just
    // in the reading of the package.
    for (int i = 0; i < 9000; ++i) many += "w ";
    auto path = file("s.docx", testing::docx({.body = p(many)}));
    bool counting_stopped = false;
    // The stop moves one check later each round, through the reading and then into the counting.
    for (std::uint64_t checks = 0; checks < 200; ++checks) {
        control::ScanControl scan("words");
        auto stopping = testing::without_deadline(scan);
        testing::stop_after_checks(scan, checks, Status::Cancelled);
        auto got = body_words(path, stopping);
        // The first complete count means that the stop would have come after the end, so later
        // rounds have nothing more to show.
        if (got.ok()) break;
        // The two phases report a stop differently: the counting returns `Cancelled` with its own
        // message, while the package reading returns `Damaged` with the stop named inside the
        // text.
        if (got.error() == xlsx::Error{Status::Cancelled, "Word counting stopped"}) {
            counting_stopped = true;
        } else {
            // A stop inside a governed read.
            EXPECT_EQ(got.error().status, Status::Damaged) << checks;
            EXPECT_NE(got.error().message.find("Document work stopped: Cancelled"), std::string::npos) << checks;
        }
    }
    // Without this check the loop could pass with stops in the reading alone, and the branch for
    // the counting would go untested.
    EXPECT_TRUE(counting_stopped);
}

}  // namespace
}  // namespace quillmere::office
