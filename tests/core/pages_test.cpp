/*
 * Pins down how page counts, counting profiles and the page ledger are built, validated, written
 * as JSON and read back. Reading and validation are tested as separate steps: a reader accepts
 * well-formed values that validate() then refuses, and validate() answers with an optional message
 * that is empty on success. Error texts are compared whole, with line and column, so a change in
 * wording or in the point of detection shows up. Small builders start from a valid value and
 * change one part, which ties each refusal to that part. The ledger tests then feed file records
 * into running subtotals and check which counters move, also when one overflows.
 */
#include "pages.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/json.h"
#include "policies.h"

namespace quillmere::pages {
namespace {

using json::Value;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A text that does not parse is recorded as a failure and gives a null value, so the test goes on
// instead of taking the value of a failed result.
Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? std::move(v).value() : Value();
}

// Returns the error of a read that should fail. A read that succeeds gives "<read>", which matches
// no expected message, so the comparison fails with a clear text and error() is not called on a
// good result.
template <class T>
std::string read_error(std::string_view text) {
    auto r = T::from_json_text(text);
    if (r.ok()) return "<read>";
    return r.error().to_string();
}

// Names the empty optional that validate() returns for a valid value, so that success and failure
// are compared in the same way.
std::optional<std::string> ok() { return std::nullopt; }

// ---------------------------------------------------------------- page count

TEST(PagesPageCount, PdfFormWritesSortedKeys) {
    const PageCount count = PageCount::pdf(12, "11.3.0");
    EXPECT_EQ(count.to_json_text(),
              R"({"basis":"counted","limitations":[],"method":"pdf-document","methodVersion":"11.3.0","pages":12,)"
              R"("profile":{"kind":"pdf","version":1},"supporting":{}})");
    EXPECT_EQ(count.validate(), ok());
    // Zero pages is a valid count; an empty library version is not.
    EXPECT_EQ(PageCount::pdf(0, "11.3.0").validate(), ok());
    // The same message covers the method, its version and the profile, so an empty version is
    // reported in these general words.
    EXPECT_EQ(PageCount::pdf(0, "").validate(), "Invalid page-count method or profile");
    // A text writer gives the same sorted text as the tree.
    EXPECT_EQ(json::to_text(count), count.to_json_text());
}

// Puts the given profile into a count that is valid otherwise, so the result of validate() depends
// on the profile alone.
PageCount with_profile(std::string_view profile_json) {
    PageCount count = PageCount::pdf(1, "11.3.0");
    count.profile = parse(profile_json);
    return count;
}

TEST(PagesPageCount, ShapeRules) {
    const std::string shape = "Invalid page-count method or profile";
    // The version has to be a positive integer as written: 1.0 is refused for being a
    // floating-point number though its value is whole, and the string "1" is not converted.
    EXPECT_EQ(with_profile(R"({"kind":"pdf","version":1.0})").validate(), shape);
    EXPECT_EQ(with_profile(R"({"kind":"pdf","version":0})").validate(), shape);
    EXPECT_EQ(with_profile(R"({"kind":"pdf","version":-1})").validate(), shape);
    EXPECT_EQ(with_profile(R"({"kind":"pdf","version":"1"})").validate(), shape);
    EXPECT_EQ(with_profile(R"({"kind":"pdf"})").validate(), shape);
    EXPECT_EQ(with_profile(R"([1])").validate(), shape);
    // The version is not bound to 64 bits, as this one is 2^128 - 1, and for this method the
    // profile needs no kind.
    EXPECT_EQ(with_profile(R"({"version":340282366920938463463374607431768211455})").validate(), ok());

    PageCount count = PageCount::pdf(1, "11.3.0");
    // A null supporting value is read without error but is not valid; the method is tested next on
    // a fresh count, so the two faults do not mix.
    count.supporting = Value();
    EXPECT_EQ(count.validate(), shape);
    count = PageCount::pdf(1, "11.3.0");
    count.method.clear();
    EXPECT_EQ(count.validate(), shape);

    // Methods no family claims pass with any kind and version.
    count = with_profile(R"({"kind":"anything","version":2})");
    count.method = "source-text-layout";
    count.method_version = "quillmere-source-text/1";
    count.basis = PageBasis::Estimated;
    EXPECT_EQ(count.validate(), ok());
}

// Starts from a valid one-page assignment and then sets the pages and the rule separately. This
// allows pairs that the factory would not produce, such as 4 pages beside a rule that assigns 3.
PageCount assignment(std::uint64_t pages, policies::ExtensionHandling handling, std::string extension = "pdf") {
    PageCount count = *PageCount::extension_assignment({"pdf", policies::ExtensionHandling::one_page()});
    count.pages = pages;
    count.profile["rule"] = json::to_value(policies::ExtensionRule{std::move(extension), handling});
    return count;
}

TEST(PagesPageCount, ExtensionAssignmentForm) {
    const auto count = PageCount::extension_assignment({"pdf", policies::ExtensionHandling::assigned(3)});
    ASSERT_TRUE(count);
    EXPECT_EQ(count->to_json_text(),
              R"({"basis":"assigned","limitations":["Explicit assignment; the format provider was skipped and )"
              R"(content was not measured"],"method":"extension-assignment","methodVersion":"quillmere-extension/1",)"
              R"("pages":3,"profile":{"kind":"extensionRule","rule":{"extension":"pdf","handling":{"kind":"assigned",)"
              R"("pages":3}},"version":1},"supporting":{"measurementAvailable":false,"measurementReason":)"
              R"("providerSkipped"}})");
    EXPECT_EQ(count->validate(), ok());
    EXPECT_TRUE(count->is_extension_assignment());
    // The one-page handling carries no number of its own and yields a count of 1.
    EXPECT_EQ(PageCount::extension_assignment({"pdf", policies::ExtensionHandling::one_page()})->pages, 1u);
    // Handlings that fix no number of pages give no count at all, so a caller has to test the
    // optional before using it.
    EXPECT_FALSE(PageCount::extension_assignment({"pdf", policies::ExtensionHandling::uncounted()}));
    EXPECT_FALSE(PageCount::extension_assignment({"pdf", policies::ExtensionHandling::source_text()}));
}

TEST(PagesPageCount, ExtensionAssignmentRules) {
    using H = policies::ExtensionHandling;
    const std::string inconsistent = "Inconsistent extension assignment provenance";
    EXPECT_EQ(assignment(3, H::assigned(3)).validate(), ok());
    // The pages of the count have to equal the pages of its rule: 4 against 3 is refused, while 3
    // against 3 passes above.
    EXPECT_EQ(assignment(4, H::assigned(3)).validate(), inconsistent);
    EXPECT_EQ(assignment(1, H::uncounted()).validate(), "Extension assignment lacks assigned pages");
    EXPECT_EQ(assignment(1, H::source_text()).validate(), "Extension assignment lacks assigned pages");
    // Both sides say 0 here and so agree, yet the range of the rule is checked as well and gives
    // its own message.
    EXPECT_EQ(assignment(0, H::assigned(0)).validate(), "Assigned pages must be a positive signed 64-bit integer");
    // A rule that normalization would change is not canonical.
    EXPECT_EQ(assignment(1, H::one_page(), "PDF").validate(), inconsistent);
    EXPECT_EQ(assignment(1, H::one_page(), ".pdf").validate(), inconsistent);
    // A leading dot can be normalized away, an inner one cannot: "tar.gz" is no valid extension,
    // so the message of the extension check comes through instead of the general one.
    EXPECT_EQ(assignment(1, H::one_page(), "tar.gz").validate(),
              "Use an extension of 1–32 letters, digits, underscores or hyphens");

    PageCount count = assignment(1, H::one_page());
    // A rule that is absent and a rule of the wrong JSON type end in the same message.
    count.profile.as_object()->erase("rule");
    EXPECT_EQ(count.validate(), "Invalid extension assignment rule");
    count = assignment(1, H::one_page());
    count.profile["rule"] = "pdf";
    EXPECT_EQ(count.validate(), "Invalid extension assignment rule");

    // Each fact of the form is checked.
    const auto mutate = [&](auto change) {
        // A fresh valid count for each call, so one change cannot hide or cause the result of
        // another.
        PageCount c = assignment(1, H::one_page());
        change(c);
        return c.validate();
    };
    EXPECT_EQ(mutate([](PageCount& c) { c.basis = PageBasis::Counted; }), inconsistent);
    EXPECT_EQ(mutate([](PageCount& c) { c.method_version = "quillmere-extension/2"; }), inconsistent);
    EXPECT_EQ(mutate([](PageCount& c) { c.profile["version"] = 2; }), inconsistent);
    EXPECT_EQ(mutate([](PageCount& c) { c.supporting["measurementAvailable"] = true; }), inconsistent);
    EXPECT_EQ(mutate([](PageCount& c) { c.supporting.as_object()->erase("measurementAvailable"); }), inconsistent);
    // The reason is compared exactly, letter case included.
    EXPECT_EQ(mutate([](PageCount& c) { c.supporting["measurementReason"] = "ProviderSkipped"; }), inconsistent);
    EXPECT_EQ(mutate([](PageCount& c) { c.limitations.clear(); }), ok());  // not checked
    // Either sign puts a count into the family.
    EXPECT_EQ(mutate([](PageCount& c) { c.method = "pdf-document"; }), inconsistent);
    // The method still says extension-assignment, so changing the kind does not take the count out
    // of the family; it is judged by the family's rules and found inconsistent.
    EXPECT_EQ(mutate([](PageCount& c) { c.profile["kind"] = "pdf"; }), inconsistent);
}

TEST(PagesPageCount, FamilyTests) {
    PageCount count = PageCount::pdf(1, "11.3.0");
    EXPECT_FALSE(count.is_extension_assignment());
    // The method is still that of a PDF count; the profile's kind is enough to place it in the
    // family.
    count.profile["kind"] = "extensionRule";
    EXPECT_TRUE(count.is_extension_assignment());
    // Office-rendered and tab-assignment counts go to their own validators.
    count = PageCount::pdf(1, "11.3.0");
    // The profile remains the PDF one, which this family refuses. The message shows which
    // validator was chosen from the method name.
    count.method = "word-rendered-pdf";
    EXPECT_EQ(count.validate(), "Invalid Office-rendered profile");
    count = PageCount::pdf(1, "11.3.0");
    count.method = "spreadsheet-tab-assignment";
    EXPECT_EQ(count.validate(), "Invalid tab assignment profile");
}

TEST(PagesPageCount, Reading) {
    // Each position below is where the reader noticed the error: the closing brace for a missing
    // field, the end of the key for a duplicate, the end of the value for a bad value.
    const std::string text = PageCount::pdf(7, "11.3.0").to_json_text();
    auto back = PageCount::from_json_text(text);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, PageCount::pdf(7, "11.3.0"));

    // The text has 11 characters, and a missing field is known only at the closing brace, hence
    // column 11. The first absent field in declaration order, basis, is the one named.
    EXPECT_EQ(read_error<PageCount>(R"({"pages":1})"), "missing field `basis` at line 1 column 11");
    EXPECT_EQ(read_error<PageCount>(
                  R"({"pages":1,"basis":"Counted","method":"m","methodVersion":"v","profile":{},"limitations":[],"supporting":{}})"),
              "unknown variant `Counted`, expected one of `counted`, `rendered`, `estimated`, `assigned` at line 1 column 28");
    // The second key ends at column 18, so the duplicate is refused before its value is read.
    EXPECT_EQ(read_error<PageCount>(R"({"pages":1,"pages":2})"), "duplicate field `pages` at line 1 column 18");
    EXPECT_EQ(read_error<PageCount>(R"("x")"), "invalid type: string \"x\", expected struct PageCount at line 1 column 3");
    EXPECT_EQ(read_error<PageCount>(
                  R"({"pages":-1,"basis":"counted","method":"m","methodVersion":"v","profile":{},"limitations":[],"supporting":{}})"),
              "invalid value: integer `-1`, expected u64 at line 1 column 11");

    // Unknown keys are ignored; profile and supporting may be null; the
    // array form is read in declaration order.
    auto loose = PageCount::from_json_text(
        R"({"extra":[1],"pages":18446744073709551615,"basis":"rendered","method":"m","methodVersion":"v",)"
        R"("profile":null,"limitations":["a"],"supporting":null})");
    ASSERT_TRUE(loose.ok()) << loose.error().to_string();
    // The largest unsigned 64-bit number is read without loss.
    EXPECT_EQ(loose->pages, kMax);
    EXPECT_TRUE(loose->profile.is_null());
    // The null profile passed the reader and is refused here.
    EXPECT_EQ(loose->validate(), "Invalid page-count method or profile");
    auto array = PageCount::from_json_text(R"([2,"estimated","m","v",{"version":1},["x"],{}])");
    ASSERT_TRUE(array.ok()) << array.error().to_string();
    EXPECT_EQ(array->basis, PageBasis::Estimated);
    EXPECT_EQ(array->limitations, std::vector<std::string>{"x"});

    // Optional page count: null reads as none.
    auto none = json::from_text<std::optional<PageCount>>("null");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
}

// ---------------------------------------------------------------- text page

TextProfile text_profile(std::uint32_t w, std::uint32_t h, std::uint32_t margin, std::uint32_t font, std::uint32_t spacing) {
    TextProfile p;
    p.paper_width_points = w;
    p.paper_height_points = h;
    p.margin_points = margin;
    p.font_size_points = font;
    p.line_spacing_percent = spacing;
    return p;
}

TEST(PagesTextProfile, CapacityExamples) {
    struct Case {
        std::uint32_t w, h, margin, font, spacing;
        std::uint64_t columns, rows;
    };
    // The figures follow from the printable area, with a column 0.6 of the font size wide and a
    // row the font size times the spacing high, both rounded down. For the first case 612 - 2*72 =
    // 468 points at 6 per column give 78, and 792 - 144 = 648 points at 12 per row give 54. In the
    // second, 451 / 6 = 75.2 gives 75 and 698 / 12 = 58.2 gives 58.
    const Case cases[] = {
        {612, 792, 72, 10, 120, 78, 54},   {595, 842, 72, 10, 120, 75, 58},   {144, 144, 0, 6, 80, 40, 30},
        {2000, 2000, 0, 6, 80, 555, 416},  {612, 792, 72, 72, 300, 10, 3},    {144, 144, 0, 10, 120, 24, 12},
        {2000, 2000, 500, 10, 120, 166, 83}, {156, 792, 72, 10, 120, 2, 54},  {612, 156, 72, 10, 120, 78, 1},
    };
    for (const auto& c : cases) {
        const auto cap = text_profile(c.w, c.h, c.margin, c.font, c.spacing).capacity();
        EXPECT_EQ(cap, (TextCapacity{c.columns, c.rows})) << c.w << "x" << c.h << " m" << c.margin << " f" << c.font;
    }
    // Evaluated at compile time, so capacity() has to stay constexpr and the defaults have to keep
    // this result.
    static_assert(TextProfile{}.capacity() == TextCapacity{78, 54});
    // An unvalidated profile never divides by zero.
    EXPECT_EQ(text_profile(612, 792, 72, 0, 0).capacity(), (TextCapacity{0, 0}));
    // Two margins of 72 take 144 points from a paper of 100. The sizes are unsigned, so a plain
    // subtraction would wrap to a huge number; the answer has to be zero.
    EXPECT_EQ(text_profile(100, 100, 72, 10, 120).capacity(), (TextCapacity{0, 0}));
}

TEST(PagesTextProfile, Validation) {
    // Two messages are told apart: shape for a field out of range or margins that use up the
    // paper, area for a page too small to hold the least amount of text.
    const std::string shape(kInvalidTextProfile), area(kNoPrintableArea);
    EXPECT_EQ(TextProfile{}.validate(), ok());
    // Changes one field of the valid default profile, so the refusal belongs to that field.
    const auto with = [](auto change) {
        TextProfile p;
        change(p);
        return p.validate();
    };
    EXPECT_EQ(with([](TextProfile& p) { p.version = 0; }), shape);
    EXPECT_EQ(with([](TextProfile& p) { p.version = 2; }), shape);
    // 143 and 2001 lie just outside the paper range; 144 and 2000 are accepted further down, so
    // both ends are inclusive.
    EXPECT_EQ(with([](TextProfile& p) { p.paper_width_points = 143; }), shape);
    EXPECT_EQ(with([](TextProfile& p) { p.paper_width_points = 2001; }), shape);
    EXPECT_EQ(with([](TextProfile& p) { p.paper_height_points = 143; }), shape);
    EXPECT_EQ(with([](TextProfile& p) { p.paper_height_points = 2001; }), shape);
    EXPECT_EQ(with([](TextProfile& p) { p.margin_points = 501; }), shape);
    // Together with the accepted profiles below, these pin the font size to 6 through 72 and the
    // line spacing to 80 through 300.
    EXPECT_EQ(with([](TextProfile& p) { p.font_size_points = 5; }), shape);
    EXPECT_EQ(with([](TextProfile& p) { p.font_size_points = 73; }), shape);
    EXPECT_EQ(with([](TextProfile& p) { p.line_spacing_percent = 79; }), shape);
    EXPECT_EQ(with([](TextProfile& p) { p.line_spacing_percent = 301; }), shape);
    EXPECT_EQ(with([](TextProfile& p) { p.tab_width = 0; }), shape);
    EXPECT_EQ(with([](TextProfile& p) { p.tab_width = 17; }), shape);
    EXPECT_EQ(with([](TextProfile& p) { p.tab_width = 16; }), ok());
    EXPECT_EQ(text_profile(144, 144, 0, 10, 120).validate(), ok());
    EXPECT_EQ(text_profile(2000, 2000, 500, 10, 120).validate(), ok());
    EXPECT_EQ(text_profile(144, 144, 0, 6, 80).validate(), ok());
    EXPECT_EQ(text_profile(612, 792, 72, 72, 300).validate(), ok());
    // Margins of 500 leave 1000 - 2*500 = 0 points, which counts as an invalid shape. With 1001
    // one point is left: the shape is now valid, but no column or row fits, so the other message
    // comes.
    EXPECT_EQ(text_profile(1000, 1000, 500, 10, 120).validate(), shape);
    EXPECT_EQ(text_profile(1001, 1001, 500, 10, 120).validate(), area);
    // A page needs at least two columns: 156 - 144 = 12 points hold two columns of 6, while 155
    // leaves 11 points and so only one.
    EXPECT_EQ(text_profile(156, 792, 72, 10, 120).validate(), ok());
    EXPECT_EQ(text_profile(155, 792, 72, 10, 120).validate(), area);
    // One row is enough in height: 156 leaves 12 points for one row of 12, and 155 leaves 11
    // points and no row.
    EXPECT_EQ(text_profile(612, 156, 72, 10, 120).validate(), ok());
    EXPECT_EQ(text_profile(612, 155, 72, 10, 120).validate(), area);
}

TEST(PagesTextProfile, Json) {
    // The direct text keeps the declaration order of the fields, unlike the JSON tree below, whose
    // keys come out sorted.
    const std::string defaults =
        R"({"version":1,"paperWidthPoints":612,"paperHeightPoints":792,"marginPoints":72,"fontSizePoints":10,)"
        R"("lineSpacingPercent":120,"tabWidth":4,"wrap":true,"countWords":true})";
    EXPECT_EQ(TextProfile{}.to_json_text(), defaults);
    EXPECT_EQ(json::to_string(TextProfile{}.to_json_value()),
              R"({"countWords":true,"fontSizePoints":10,"lineSpacingPercent":120,"marginPoints":72,)"
              R"("paperHeightPoints":792,"paperWidthPoints":612,"tabWidth":4,"version":1,"wrap":true})");

    // The values differ from the defaults in each field but the version, so a field dropped in
    // writing or reading would come back as its default and break the comparison.
    TextProfile odd = text_profile(2000, 144, 0, 6, 300);
    odd.wrap = false;
    odd.count_words = false;
    odd.tab_width = 16;
    EXPECT_EQ(*TextProfile::from_json_text(odd.to_json_text()), odd);
    EXPECT_EQ(*TextProfile::from_json_value(odd.to_json_value()), odd);

    // countWords is missing here and reads as true, whereas a missing wrap is an error, as the
    // next block shows.
    auto no_words = TextProfile::from_json_text(
        R"({"version":1,"paperWidthPoints":612,"paperHeightPoints":792,"marginPoints":72,"fontSizePoints":10,)"
        R"("lineSpacingPercent":120,"tabWidth":4,"wrap":false})");
    ASSERT_TRUE(no_words.ok()) << no_words.error().to_string();
    EXPECT_TRUE(no_words->count_words);
    EXPECT_FALSE(no_words->wrap);

    // Edits one place in the default text and returns the error of reading it. The searched part
    // has to occur in the defaults, because replace throws when find has returned npos.
    const auto replace = [&](std::string_view from, std::string_view to) {
        std::string t = defaults;
        t.replace(t.find(from), from.size(), to);
        return read_error<TextProfile>(t);
    };
    // The default text has 166 characters; without these 12 the closing brace is at column 154,
    // where the missing field is noticed.
    EXPECT_EQ(replace(R"(,"wrap":true)", ""), "missing field `wrap` at line 1 column 154");
    EXPECT_EQ(read_error<TextProfile>("{}"), "missing field `version` at line 1 column 2");
    // A whole number written as 4.0 is still a floating-point number and is not turned into an
    // integer.
    EXPECT_EQ(replace(R"("tabWidth":4)", R"("tabWidth":4.0)"),
              "invalid type: floating point `4.0`, expected u32 at line 1 column 137");
    EXPECT_EQ(replace(R"("tabWidth":4)", R"("tabWidth":"4")"),
              "invalid type: string \"4\", expected u32 at line 1 column 137");
    EXPECT_EQ(replace(R"("tabWidth":4)", R"("tabWidth":null)"), "invalid type: null, expected u32 at line 1 column 138");
    EXPECT_EQ(replace(R"("marginPoints":72)", R"("marginPoints":-1)"),
              "invalid value: integer `-1`, expected u32 at line 1 column 77");
    // 4294967296 is 2^32, one more than the field's 32 bits can hold, and is refused rather than
    // cut down to 0.
    EXPECT_EQ(replace(R"("marginPoints":72)", R"("marginPoints":4294967296)"),
              "invalid value: integer `4294967296`, expected u32 at line 1 column 85");
    EXPECT_EQ(replace(R"("wrap":true)", R"("wrap":1)"), "invalid type: integer `1`, expected a boolean at line 1 column 144");
    EXPECT_EQ(replace(R"("version":1,)", R"("version":1,"version":1,)"), "duplicate field `version` at line 1 column 22");
    // Unlike a page count, a profile refuses keys it does not know. The error stands at the end of
    // the key, before the value is read.
    EXPECT_EQ(replace(R"("countWords":true)", R"("countWords":true,"extra":0)"),
              "unknown field `extra`, expected one of `version`, `paperWidthPoints`, `paperHeightPoints`, "
              "`marginPoints`, `fontSizePoints`, `lineSpacingPercent`, `tabWidth`, `wrap`, `countWords` "
              "at line 1 column 173");
    EXPECT_EQ(read_error<TextProfile>("true"), "invalid type: boolean `true`, expected struct TextProfile at line 1 column 4");
    // Reading does not validate.
    auto wide = TextProfile::from_json_text(R"([1,5000,792,72,10,120,4,true])");
    ASSERT_TRUE(wide.ok()) << wide.error().to_string();
    EXPECT_EQ(wide->paper_width_points, 5000u);
    // The array ends after eight of the nine fields; the last one takes its default, just as it
    // does when its key is absent in the object form.
    EXPECT_TRUE(wide->count_words);
    EXPECT_EQ(wide->validate(), std::string(kInvalidTextProfile));
}

// ---------------------------------------------------------------- word, image, presentation, delimited

TEST(PagesSmallProfiles, DefaultsAndRoundTrips) {
    EXPECT_EQ(WordProfile{}.to_json_text(), R"({"version":1,"mode":"legacyBodyEstimate"})");
    EXPECT_EQ(ImageProfile{}.to_json_text(), R"({"version":1,"stillImages":"fitOnePage"})");
    EXPECT_EQ(PresentationProfile{}.to_json_text(),
              R"({"version":1,"includeHidden":false,"slidesPerPage":1,"notesPages":false})");
    EXPECT_EQ(DelimitedProfile{}.to_json_text(), R"({"version":1,"mode":"sourceText","columnWidthCells":20})");
    EXPECT_EQ(PresentationProfile{}.validate(), ok());
    EXPECT_EQ(DelimitedProfile{}.validate(), ok());

    // Version 2 is read and written unchanged, as is version 0 of the image profile: reading these
    // two types puts no limit on the number.
    const WordProfile word{2, WordMode::LocalLayoutRender};
    EXPECT_EQ(*WordProfile::from_json_text(word.to_json_text()), word);
    const ImageProfile image{0, StillImagePolicy::Uncounted};
    EXPECT_EQ(*ImageProfile::from_json_text(image.to_json_text()), image);
    // 255 is the largest value of the 8-bit field. It survives the round trip although validate()
    // refuses it as a number of slides per page.
    const PresentationProfile presentation{1, true, 255, true};
    EXPECT_EQ(*PresentationProfile::from_json_text(presentation.to_json_text()), presentation);
    const DelimitedProfile delimited{1, DelimitedMode::Table, 200};
    EXPECT_EQ(*DelimitedProfile::from_json_text(delimited.to_json_text()), delimited);
    EXPECT_EQ(*DelimitedProfile::from_json_value(delimited.to_json_value()), delimited);
    EXPECT_EQ(json::to_string(presentation.to_json_value()),
              R"({"includeHidden":true,"notesPages":true,"slidesPerPage":255,"version":1})");

    // The one-key object form of an enumeration value.
    auto table = DelimitedProfile::from_json_text(R"({"version":1,"mode":{"table":null},"columnWidthCells":3})");
    ASSERT_TRUE(table.ok()) << table.error().to_string();
    EXPECT_EQ(table->mode, DelimitedMode::Table);
}

TEST(PagesSmallProfiles, Validation) {
    // The accepted numbers are a fixed set and not a range: 5, 7 and 8 lie between valid ones and
    // are refused below.
    for (std::uint8_t slots : {1, 2, 3, 4, 6, 9}) EXPECT_EQ((PresentationProfile{1, false, slots, false}.validate()), ok());
    for (std::uint8_t slots : {0, 5, 7, 8, 10, 255})
        EXPECT_EQ((PresentationProfile{1, false, slots, false}.validate()), std::string(kInvalidPresentationProfile));
    EXPECT_EQ((PresentationProfile{1, true, 1, true}.validate()), ok());
    // Notes pages go only with one slide per page: the same flag passes with 1 and fails with 2,
    // though 2 is valid without notes.
    EXPECT_EQ((PresentationProfile{1, false, 2, true}.validate()), std::string(kInvalidPresentationProfile));
    EXPECT_EQ((PresentationProfile{2, false, 1, false}.validate()), std::string(kInvalidPresentationProfile));

    // Both ends of the column width, 1 and 200, are allowed; 0 and 201 are refused below.
    EXPECT_EQ((DelimitedProfile{1, DelimitedMode::Table, 1}.validate()), ok());
    EXPECT_EQ((DelimitedProfile{1, DelimitedMode::Table, 200}.validate()), ok());
    EXPECT_EQ((DelimitedProfile{1, DelimitedMode::Table, 0}.validate()), std::string(kInvalidDelimitedProfile));
    EXPECT_EQ((DelimitedProfile{1, DelimitedMode::Table, 201}.validate()), std::string(kInvalidDelimitedProfile));
    EXPECT_EQ((DelimitedProfile{2, DelimitedMode::Table, 20}.validate()), std::string(kInvalidDelimitedProfile));
    // The width is checked in source-text mode too, so a bad width cannot wait unnoticed until the
    // mode is changed.
    EXPECT_EQ((DelimitedProfile{1, DelimitedMode::SourceText, 0}.validate()), std::string(kInvalidDelimitedProfile));
}

TEST(PagesSmallProfiles, ReadingErrors) {
    EXPECT_TRUE(WordProfile::from_json_text(R"({"version":2,"mode":"localLayoutRender"})").ok());
    EXPECT_TRUE(ImageProfile::from_json_text(R"({"version":0,"stillImages":"uncounted"})").ok());
    // Variant names are matched with their letter case. With two choices the message joins them by
    // "or"; with more it lists them after "one of".
    EXPECT_EQ(read_error<WordProfile>(R"({"version":1,"mode":"LegacyBodyEstimate"})"),
              "unknown variant `LegacyBodyEstimate`, expected `legacyBodyEstimate` or `localLayoutRender` "
              "at line 1 column 40");
    EXPECT_EQ(read_error<WordProfile>(R"({"version":1})"), "missing field `mode` at line 1 column 13");
    EXPECT_EQ(read_error<ImageProfile>(R"({"version":1,"stillImages":"fitOnePage","x":1})"),
              "unknown field `x`, expected `version` or `stillImages` at line 1 column 43");
    EXPECT_EQ(read_error<ImageProfile>(R"({"version":1,"stillImages":"fitonepage"})"),
              "unknown variant `fitonepage`, expected `fitOnePage` or `uncounted` at line 1 column 39");
    // 256 is one more than an unsigned 8-bit number holds; the message names that type.
    EXPECT_EQ(read_error<PresentationProfile>(
                  R"({"version":1,"includeHidden":false,"slidesPerPage":256,"notesPages":false})"),
              "invalid value: integer `256`, expected u8 at line 1 column 54");
    // slidesPerPage is missing too, but the unknown key is met while the object is still being
    // read, and a missing field is noticed only at its end, so the unknown key is reported.
    EXPECT_EQ(read_error<PresentationProfile>(R"({"version":1,"includeHidden":false,"notesPages":false,"x":1})"),
              "unknown field `x`, expected one of `version`, `includeHidden`, `slidesPerPage`, `notesPages` "
              "at line 1 column 57");
    EXPECT_EQ(read_error<DelimitedProfile>(R"({"version":1,"mode":"Table","columnWidthCells":20})"),
              "unknown variant `Table`, expected `sourceText` or `table` at line 1 column 27");
    EXPECT_EQ(read_error<DelimitedProfile>(R"({"version":1,"mode":"table","columnWidthCells":20.5})"),
              "invalid type: floating point `20.5`, expected u32 at line 1 column 51");
    // A top-level value that is no object or array is refused with the name of the type. That
    // includes null, which reads as none only through an optional.
    EXPECT_EQ(read_error<WordProfile>("null"), "invalid type: null, expected struct WordProfile at line 1 column 4");
    EXPECT_EQ(read_error<ImageProfile>("1"), "invalid type: integer `1`, expected struct ImageProfile at line 1 column 1");
    EXPECT_EQ(read_error<PresentationProfile>(R"("p")"),
              "invalid type: string \"p\", expected struct PresentationProfile at line 1 column 3");
    EXPECT_EQ(read_error<DelimitedProfile>("false"),
              "invalid type: boolean `false`, expected struct DelimitedProfile at line 1 column 5");
}

// ---------------------------------------------------------------- spreadsheets

SpreadsheetProfile sheet_profile(std::uint32_t w, std::uint32_t h, std::uint32_t margin, std::uint32_t scale) {
    SpreadsheetProfile p;
    p.paper_width_points = w;
    p.paper_height_points = h;
    p.margin_points = margin;
    p.scale_percent = scale;
    return p;
}

TEST(PagesSpreadsheetProfile, Validation) {
    const std::string bad(kInvalidSpreadsheetProfile);
    EXPECT_EQ(SpreadsheetProfile{}.validate(), ok());
    // The paper range is the same as for text, 144 through 2000 for width and height, with both
    // ends allowed.
    EXPECT_EQ(sheet_profile(143, 792, 0, 100).validate(), bad);
    EXPECT_EQ(sheet_profile(144, 792, 0, 100).validate(), ok());
    EXPECT_EQ(sheet_profile(2000, 2000, 0, 100).validate(), ok());
    EXPECT_EQ(sheet_profile(612, 2001, 0, 100).validate(), bad);
    EXPECT_EQ(sheet_profile(612, 143, 0, 100).validate(), bad);
    // One point left between the margins is enough here, since 1001 - 2*500 = 1; the text profile
    // refuses the same sizes because no character fits.
    EXPECT_EQ(sheet_profile(1001, 1001, 500, 100).validate(), ok());
    // The width alone is used up by the margins, 1000 - 1000 = 0, and that refuses the profile
    // although the height still has a point left.
    EXPECT_EQ(sheet_profile(1000, 1001, 500, 100).validate(), bad);
    // A margin of 501 would leave 998 points on this paper; it is refused for passing the margin's
    // own limit of 500.
    EXPECT_EQ(sheet_profile(2000, 2000, 501, 100).validate(), bad);
    // The scale runs from 10 through 400 percent, with 9 and 401 as the nearest refused values.
    EXPECT_EQ(sheet_profile(612, 792, 72, 9).validate(), bad);
    EXPECT_EQ(sheet_profile(612, 792, 72, 10).validate(), ok());
    EXPECT_EQ(sheet_profile(612, 792, 72, 400).validate(), ok());
    EXPECT_EQ(sheet_profile(612, 792, 72, 401).validate(), bad);
    SpreadsheetProfile v2;
    v2.version = 2;
    EXPECT_EQ(v2.validate(), bad);
}

TEST(PagesSpreadsheetProfile, Json) {
    EXPECT_EQ(SpreadsheetProfile{}.to_json_text(),
              R"({"version":1,"savedPrintLayout":false,"paperWidthPoints":612,"paperHeightPoints":792,)"
              R"("marginPoints":72,"scalePercent":100,"includeHidden":false})");
    // These values differ from the defaults in each field but the version, so the object and the
    // array form below both have to carry them over.
    SpreadsheetProfile p = sheet_profile(2000, 144, 0, 10);
    p.saved_print_layout = true;
    p.include_hidden = true;
    EXPECT_EQ(*SpreadsheetProfile::from_json_text(p.to_json_text()), p);
    auto array = SpreadsheetProfile::from_json_text("[1,true,2000,144,0,10,true]");
    ASSERT_TRUE(array.ok()) << array.error().to_string();
    EXPECT_EQ(*array, p);
    // No field of this profile has a default, so a short array is refused with the number of
    // elements found. One element too many fails as well.
    EXPECT_EQ(read_error<SpreadsheetProfile>("[1,true,2000]"),
              "invalid length 3, expected struct SpreadsheetProfile with 7 elements at line 1 column 13");
    EXPECT_FALSE(SpreadsheetProfile::from_json_text("[1,true,2000,144,0,10,true,1]").ok());
    std::string text = SpreadsheetProfile{}.to_json_text();
    // find returns the first 612, which is the paper width, so the error is expected at the end of
    // that value in column 62.
    text.replace(text.find("612"), 3, "612.0");
    EXPECT_EQ(read_error<SpreadsheetProfile>(text), "invalid type: floating point `612.0`, expected u32 at line 1 column 62");
    EXPECT_EQ(read_error<SpreadsheetProfile>(R"({"version":1,"scale":1})"),
              "unknown field `scale`, expected one of `version`, `savedPrintLayout`, `paperWidthPoints`, "
              "`paperHeightPoints`, `marginPoints`, `scalePercent`, `includeHidden` at line 1 column 20");
    EXPECT_EQ(read_error<SpreadsheetProfile>(R"({"version":1})"), "missing field `savedPrintLayout` at line 1 column 13");
    EXPECT_EQ(read_error<SpreadsheetProfile>("null"),
              "invalid type: null, expected struct SpreadsheetProfile at line 1 column 4");
    // Optional profiles in containing records: null is none.
    EXPECT_EQ(json::to_text(std::optional<SpreadsheetProfile>()), "null");
    auto none = json::from_text<std::optional<SpreadsheetProfile>>("null");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
}

using office_render::PrintAreaPolicy;
using office_render::SheetSelection;

TEST(PagesCountingProfile, Validation) {
    using P = SpreadsheetCountingProfile;
    const std::string version(kUseCountingProfile1), names(kInvalidSheetNames);
    EXPECT_EQ(P{}.validate(), ok());
    EXPECT_EQ(P::estimate(0).validate(), version);
    // Version and names are both wrong here; the message about the version shows that it is
    // checked first.
    EXPECT_EQ(P::one_page_per_tab(2, SheetSelection::named({})).validate(), version);
    // A selection by name needs at least one name.
    EXPECT_EQ(P::one_page_per_tab(1, SheetSelection::named({})).validate(), names);
    EXPECT_EQ(P::one_page_per_tab(1, SheetSelection::visible()).validate(), ok());
    EXPECT_EQ(P::local_office_layout(1, SheetSelection::all(), PrintAreaPolicy::NativePrintRange).validate(), ok());

    std::vector<std::string> many;
    // The names differ by number, so the refusal after one more is due to the limit of 256 names
    // and not to a repeated one.
    for (int i = 0; i < 256; ++i) many.push_back("Sheet " + std::to_string(i));
    EXPECT_EQ(P::one_page_per_tab(1, SheetSelection::named(many)).validate(), ok());
    many.push_back("Sheet 256");
    EXPECT_EQ(P::one_page_per_tab(1, SheetSelection::named(many)).validate(), names);

    // Wraps a list of names in a profile that is valid otherwise, so the answer depends on the
    // names.
    const auto named = [](std::vector<std::string> list) {
        return P::one_page_per_tab(1, SheetSelection::named(std::move(list))).validate();
    };
    // Names are compared without regard to letter case, so these two are duplicates. The next pair
    // differs by a leading space, which is kept, and passes.
    EXPECT_EQ(named({"Sheet", "SHEET"}), names);
    EXPECT_EQ(named({"Sheet", " Sheet"}), ok());
    EXPECT_EQ(named({"   "}), names);
    // Control characters are refused inside a name, also those beyond ASCII such as U+0085 in the
    // next line.
    EXPECT_EQ(named({"a\tb"}), names);
    EXPECT_EQ(named({"a\u0085b"}), names);
    // The limit for one name is 1024, and the cases after this show that it counts bytes.
    EXPECT_EQ(named({std::string(1024, 'x')}), ok());
    EXPECT_EQ(named({std::string(1025, 'x')}), names);
    std::string wide;
    for (int i = 0; i < 512; ++i) wide += "\u00E9";  // 1024 bytes, 512 characters
    EXPECT_EQ(named({wide}), ok());
    // One more letter makes 1025 bytes but just 513 characters, so the refusal proves that the
    // length is measured in bytes.
    EXPECT_EQ(named({wide + "e"}), names);
    // Full lower-case mapping, not only ASCII.
    EXPECT_EQ(named({"\u00C9T\u00C9", "\u00E9t\u00E9"}), names);

    // native() asks for more than the mode: the two local layouts that follow, one with version 2
    // and one with names that clash, would fail validation and are not native.
    EXPECT_TRUE(P::local_office_layout(1, SheetSelection::all(), PrintAreaPolicy::NativePrintRange).native());
    EXPECT_FALSE(P::local_office_layout(2, SheetSelection::all(), PrintAreaPolicy::NativePrintRange).native());
    EXPECT_FALSE(P::local_office_layout(1, SheetSelection::named({"a", "A"}), PrintAreaPolicy::NativePrintRange).native());
    EXPECT_FALSE(P::one_page_per_tab(1, SheetSelection::all()).native());
    EXPECT_FALSE(P{}.native());
}

TEST(PagesCountingProfile, Json) {
    using P = SpreadsheetCountingProfile;
    EXPECT_EQ(P{}.to_json_text(), R"({"mode":"estimate","version":1})");
    // The names are out of sorted order and differ in case, so the texts below show that a list of
    // names is written as it was given.
    const P local = P::local_office_layout(1, SheetSelection::named({"B", "a"}), PrintAreaPolicy::NativePrintRange);
    EXPECT_EQ(local.to_json_text(),
              R"({"mode":"localOfficeLayout","version":1,"sheets":{"kind":"named","names":["B","a"]},)"
              R"("printAreas":"nativePrintRange"})");
    // In the tree the keys are sorted at each level, but the names in the array keep their order.
    EXPECT_EQ(json::to_string(local.to_json_value()),
              R"({"mode":"localOfficeLayout","printAreas":"nativePrintRange","sheets":{"kind":"named",)"
              R"("names":["B","a"]},"version":1})");
    const P tabs = P::one_page_per_tab(3, SheetSelection::visible());
    for (const P& p : {P{}, local, tabs}) {
        EXPECT_EQ(*P::from_json_text(p.to_json_text()), p);
        EXPECT_EQ(*P::from_json_value(p.to_json_value()), p);
    }
    // The mode may come last, so the fields before it have to be kept until it is known which
    // variant they belong to.
    EXPECT_EQ(*P::from_json_text(R"({"version":3,"sheets":{"kind":"visible"},"mode":"onePagePerTab"})"), tabs);
    // In the array form the mode comes first and the fields of its variant follow in declaration
    // order.
    EXPECT_EQ(*P::from_json_text(R"(["onePagePerTab",3,{"kind":"visible"}])"), tabs);

    EXPECT_EQ(read_error<P>(R"({"mode":"estimate"})"), "missing field `version` at line 1 column 19");
    EXPECT_EQ(read_error<P>(R"({"version":1})"), "missing field `mode` at line 1 column 13");
    // The unknown key is reported at the closing brace, column 55, and not at the key itself:
    // which fields are known depends on the mode, so they are judged after the object has been
    // read.
    EXPECT_EQ(read_error<P>(R"({"mode":"estimate","version":1,"sheets":{"kind":"all"}})"),
              "unknown field `sheets`, expected `version` at line 1 column 55");
    EXPECT_EQ(read_error<P>(R"({"mode":"native","version":1})"),
              "unknown variant `native`, expected one of `estimate`, `localOfficeLayout`, `onePagePerTab` "
              "at line 1 column 16");
    EXPECT_EQ(read_error<P>(R"({"mode":1,"version":1})"),
              "invalid type: integer `1`, expected variant identifier at line 1 column 9");
    // A repeated mode is noticed at its key, column 25, whereas a repeated version in the next
    // case is reported at the closing brace, column 48.
    EXPECT_EQ(read_error<P>(R"({"mode":"estimate","mode":"estimate"})"), "duplicate field `mode` at line 1 column 25");
    EXPECT_EQ(read_error<P>(R"({"mode":"onePagePerTab","version":1,"version":1})"),
              "duplicate field `version` at line 1 column 48");
    EXPECT_EQ(read_error<P>(R"({"mode":"localOfficeLayout","version":1,"sheets":{"kind":"all"}})"),
              "missing field `printAreas` at line 1 column 64");
    // The bad value ends at column 80 and the error stands at 81, since the fields of the variant
    // are read from the kept values once the object is complete.
    EXPECT_EQ(read_error<P>(R"({"mode":"localOfficeLayout","version":1,"sheets":{"kind":"all"},"printAreas":"x"})"),
              "unknown variant `x`, expected `savedPrintAreasOrNativePrintRange` or `nativePrintRange` "
              "at line 1 column 81");
    EXPECT_EQ(read_error<P>("[]"), "missing field `mode` at line 1 column 2");
    // The mode is not part of the length: one element follows it here, where the variant needs its
    // version, sheets and print areas.
    EXPECT_EQ(read_error<P>(R"(["localOfficeLayout",1])"),
              "invalid length 1, expected struct variant SpreadsheetCountingProfile::LocalOfficeLayout with 3 elements "
              "at line 1 column 23");
    EXPECT_EQ(read_error<P>(R"(["estimate"])"),
              "invalid length 0, expected struct variant SpreadsheetCountingProfile::Estimate with 1 elements "
              "at line 1 column 12");
    // Two elements after the mode are one too many for a variant that has just a version.
    EXPECT_FALSE(P::from_json_text(R"(["estimate",1,2])").ok());
    EXPECT_EQ(read_error<P>("7"),
              "invalid type: integer `7`, expected internally tagged enum SpreadsheetCountingProfile at line 1 column 1");
}

// ---------------------------------------------------------------- ledger

PageCount count_of(PageBasis basis, std::uint64_t pages) {
    PageCount c = PageCount::pdf(pages, "11.3.0");
    c.basis = basis;
    return c;
}

// Builds the JSON record of one file as the ledger reads it. An absent page count or PDF page
// number is written as null, so the keys are present in each record.
Value file_record(std::string_view status, std::optional<PageCount> count, std::optional<std::uint64_t> pdf_pages,
                  std::string path = "a/b.pdf") {
    Value v = Value::object();
    v["recordType"] = "file";
    v["relativePath"] = path;
    v["status"] = status;
    v["pageCount"] = count ? count->to_json_value() : Value();
    v["metrics"] = Value::object();
    v["metrics"]["pdfPages"] = pdf_pages ? Value(*pdf_pages) : Value();
    return v;
}

TEST(PagesLedger, ObserveRules) {
    PageLedger l;
    // Without a page count, the PDF pages of an "ok" file are taken as counted, and the file is
    // also noted as one without a profile.
    ASSERT_TRUE(l.record(file_record("ok", std::nullopt, 12)).ok());
    EXPECT_EQ(l.counted, (PageSubtotal{1, 12}));
    EXPECT_EQ(l.files_without_profile, 1u);
    // The four totals are, in order, counted and rendered pages, those with estimates, those with
    // assignments, and those with both.
    EXPECT_EQ(l.totals, (PageTotals{12, 12, 12, 12}));

    l = PageLedger{};
    // An estimate for a file that failed is dropped: the file goes to those without a count, and
    // neither the subtotal nor the totals move.
    ASSERT_TRUE(l.record(file_record("damaged", count_of(PageBasis::Estimated, 9), std::nullopt)).ok());
    EXPECT_EQ(l.files_without_count, 1u);
    EXPECT_EQ(l.estimated, PageSubtotal{});
    EXPECT_EQ(l.totals, PageTotals{});

    l = PageLedger{};
    // An assigned count does not depend on measuring, so it is kept even after a timeout. The file
    // is still listed as without a count, and its 5 pages reach just the two totals that include
    // assignments.
    ASSERT_TRUE(l.record(file_record("timeout", count_of(PageBasis::Assigned, 5), std::nullopt)).ok());
    EXPECT_EQ(l.files_without_count, 1u);
    EXPECT_EQ(l.assigned, (PageSubtotal{1, 5}));
    EXPECT_EQ(l.totals, (PageTotals{0, 0, 5, 5}));

    l = PageLedger{};
    // An assignment alone leaves the file among those without a count even when its status is
    // "ok"; with PDF pages beside it, as in the next record, the number stays at 1.
    ASSERT_TRUE(l.record(file_record("ok", count_of(PageBasis::Assigned, 2), std::nullopt)).ok());
    EXPECT_EQ(l.files_without_count, 1u);
    ASSERT_TRUE(l.record(file_record("ok", count_of(PageBasis::Assigned, 2), 2)).ok());
    EXPECT_EQ(l.files_without_count, 1u);
    // Both assignments are added, 2 + 2 pages, and the PDF pages of the second are not added on
    // top.
    EXPECT_EQ(l.assigned, (PageSubtotal{2, 4}));

    l = PageLedger{};
    ASSERT_TRUE(l.record(file_record("ok", count_of(PageBasis::Counted, 3), 3)).ok());
    ASSERT_TRUE(l.record(file_record("ok", count_of(PageBasis::Rendered, 4), std::nullopt)).ok());
    ASSERT_TRUE(l.record(file_record("ok", count_of(PageBasis::Estimated, 5), std::nullopt)).ok());
    ASSERT_TRUE(l.record(file_record("ok", count_of(PageBasis::Assigned, 6), 1)).ok());
    // Counted 3 and rendered 4 make 7; with the estimate of 5 that is 12, with the assignment of 6
    // it is 13, and with both it is 18. The PDF pages beside a count add nothing.
    EXPECT_EQ(l.totals, (PageTotals{7, 12, 13, 18}));
    // "Ok" is not "ok"; no count, no PDF pages.
    ASSERT_TRUE(l.record(file_record("Ok", std::nullopt, 4)).ok());
    ASSERT_TRUE(l.record(file_record("ok", std::nullopt, std::nullopt)).ok());
    EXPECT_EQ(l.files_without_count, 2u);
    EXPECT_EQ(l.files_without_profile, 0u);
}

TEST(PagesLedger, RecordSelection) {
    PageLedger l;
    // ZIP containers without a count change nothing; judged by the leaf.
    ASSERT_TRUE(l.record(file_record("archiveExpanded", std::nullopt, std::nullopt, "a/B.ZIP")).ok());
    EXPECT_EQ(l, PageLedger{});
    // A ZIP file that does have a count is added like other files; only one without a count is
    // passed over, and the extension is matched without regard to letter case.
    ASSERT_TRUE(l.record(file_record("ok", count_of(PageBasis::Estimated, 2), std::nullopt, "a/B.Zip")).ok());
    EXPECT_EQ(l.estimated, (PageSubtotal{1, 2}));

    // For an archive member the last entry decides, not the path: this path ends in .zip, yet with
    // doc.txt as the last entry the file is noted as without a count. Once x/y.zip is added, it is
    // passed over.
    Value member = file_record("ok", std::nullopt, std::nullopt, "outer.pdf!/inner.zip");
    member["archive"] = Value::object();
    member["archive"]["entries"] = Value::array();
    member["archive"]["entries"].push_back("inner.zip");
    member["archive"]["entries"].push_back("doc.txt");
    l = PageLedger{};
    ASSERT_TRUE(l.record(member).ok());
    EXPECT_EQ(l.files_without_count, 1u);  // doc.txt is not a container
    member["archive"]["entries"].push_back("x/y.zip");
    l = PageLedger{};
    ASSERT_TRUE(l.record(member).ok());
    EXPECT_EQ(l, PageLedger{});

    // This record has PDF pages that would be counted, so the unchanged ledger shows that its
    // record type kept it out. The two kinds below are kept out in the same way.
    Value issue = file_record("ok", std::nullopt, 3);
    issue["recordType"] = "discoveryIssue";
    ASSERT_TRUE(l.record(issue).ok());
    Value directory = file_record("ok", std::nullopt, 3);
    directory["kind"] = "directory";
    ASSERT_TRUE(l.record(directory).ok());
    directory["kind"] = "entry";
    ASSERT_TRUE(l.record(directory).ok());
    EXPECT_EQ(l, PageLedger{});

    // A "pdfPages" that is not a non-negative integer counts as absent.
    Value fraction = file_record("ok", std::nullopt, std::nullopt);
    // 3.0 is a floating-point number, so it is not taken as 3 pages, and the file is left without
    // a count.
    fraction["metrics"]["pdfPages"] = 3.0;
    ASSERT_TRUE(l.record(fraction).ok());
    EXPECT_EQ(l.files_without_count, 1u);

    // A malformed page count fails before anything changes.
    Value bad = file_record("ok", std::nullopt, 3);
    // The record also carries 3 PDF pages; a count that cannot be read has to stop the record
    // instead of falling back to them.
    bad["pageCount"] = Value::object();
    bad["pageCount"]["pages"] = 1;
    const PageLedger before = l;
    auto r = l.record(bad);
    ASSERT_FALSE(r.ok());
    // The count is read from a JSON tree and not from text, so the message has no line or column.
    EXPECT_EQ(r.error(), "missing field `basis`");
    EXPECT_EQ(l, before);
}

TEST(PagesLedger, Overflow) {
    PageLedger l;
    l.counted.pages = kMax;
    // The number of files is raised before the pages are added, so after the failure the subtotal
    // has one more file and its old pages. A caller that needs the former state has to copy the
    // ledger beforehand.
    EXPECT_EQ(l.observe("ok", false, count_of(PageBasis::Counted, 1), std::nullopt), std::string(kPageTotalOverflow));
    EXPECT_EQ(l.counted.files, 1u);  // earlier increments stay
    EXPECT_EQ(l.counted.pages, kMax);

    l = PageLedger{};
    l.counted.pages = kMax;
    // The subtotal fits but a cumulative total does not; no total is stored.
    EXPECT_EQ(l.observe("ok", false, count_of(PageBasis::Rendered, 1), std::nullopt), std::string(kPageTotalOverflow));
    // The rendered subtotal takes the page, 0 + 1, but counted plus rendered would pass the 64-bit
    // limit. The totals stay at zero, not partly updated.
    EXPECT_EQ(l.rendered, (PageSubtotal{1, 1}));
    EXPECT_EQ(l.totals, PageTotals{});

    l = PageLedger{};
    // Numbers of files have an overflow message of their own, apart from the one for pages.
    l.files_without_count = kMax;
    EXPECT_EQ(l.observe("damaged", false, std::nullopt, std::nullopt), std::string(kPageCoverageOverflow));
    l = PageLedger{};
    l.estimated.files = kMax;
    EXPECT_EQ(l.observe("ok", false, count_of(PageBasis::Estimated, 1), std::nullopt), std::string(kPageCoverageOverflow));
    // The file number fails first, so the page of this count is not added.
    EXPECT_EQ(l.estimated.pages, 0u);
    l = PageLedger{};
    l.files_without_profile = kMax;
    // record() passes the overflow on as an error of its result, where observe() returns it as an
    // optional text.
    auto r = l.record(file_record("ok", std::nullopt, 1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kPageCoverageOverflow);
}

TEST(PagesLedger, Json) {
    PageLedger l;
    // observe() returns a message on failure, so an empty optional, false here, means that the
    // file was taken in.
    ASSERT_FALSE(l.observe("ok", false, count_of(PageBasis::Counted, 3), 3));
    ASSERT_FALSE(l.observe("ok", false, std::nullopt, std::nullopt));
    EXPECT_EQ(l.to_json_text(),
              R"({"totals":{"countedRendered":3,"withEstimates":3,"withAssignments":3,"withEstimatesAssignments":3},)"
              R"("counted":{"files":1,"pages":3},"rendered":{"files":0,"pages":0},"estimated":{"files":0,"pages":0},)"
              R"("assigned":{"files":0,"pages":0},"filesWithoutCount":1,"filesWithoutProfile":0})");
    // The text above follows the declaration order; this tree form sorts the keys, so
    // withAssignments comes before withEstimates.
    EXPECT_EQ(json::to_string(l.to_json_value()),
              R"({"assigned":{"files":0,"pages":0},"counted":{"files":1,"pages":3},"estimated":{"files":0,"pages":0},)"
              R"("filesWithoutCount":1,"filesWithoutProfile":0,"rendered":{"files":0,"pages":0},)"
              R"("totals":{"countedRendered":3,"withAssignments":3,"withEstimates":3,"withEstimatesAssignments":3}})");
    EXPECT_EQ(*PageLedger::from_json_text(l.to_json_text()), l);
    EXPECT_EQ(*PageLedger::from_json_value(l.to_json_value()), l);

    // Stored totals are taken as read; unknown keys are ignored; arrays work.
    auto loose = PageLedger::from_json_text(
        R"({"x":1,"totals":[9,9,9,9],"counted":[0,0],"rendered":{"files":0,"pages":0,"y":2},)"
        R"("estimated":[0,0],"assigned":[0,0],"filesWithoutCount":0,"filesWithoutProfile":0})");
    ASSERT_TRUE(loose.ok()) << loose.error().to_string();
    EXPECT_EQ(loose->totals, (PageTotals{9, 9, 9, 9}));

    std::string text = l.to_json_text();
    // 24 is the length of the removed part, comma included, so what remains is valid JSON that
    // lacks one field.
    text.erase(text.find(R"(,"filesWithoutProfile":0)"), 24);
    EXPECT_EQ(read_error<PageLedger>(text), "missing field `filesWithoutProfile` at line 1 column 253");
    EXPECT_EQ(read_error<PageLedger>(R"({"totals":[0,0,0,0],"totals":[0,0,0,0]})"), "duplicate field `totals` at line 1 column 28");
}

}  // namespace
}  // namespace quillmere::pages
