/*
 * Builds small PPTX, ODP, PPT and Keynote decks in memory, writes them to a temporary directory
 * and checks the status, message and slide tally that come back. The large PPTX and ODP tables go
 * through read_file, which reduces a read to an Outcome that one comparison can check. Tests of
 * profiles, stops and stored decks call count_controlled instead, because they look at the whole
 * reader outcome, and the page arithmetic is tested on bare tallies without a file. The last test
 * runs a scan over a folder to show that the same counts reach the file records. Tests share no
 * state: those that write files make their own directory.
 */
#include "presentation.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "presentation_outcome.h"
#include "scan.h"
#include "support/iwa_writer.h"
#include "support/ppt_writer.h"
#include "support/presentation_writer.h"
#include "support/stops.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace quillmere::presentation {
namespace {

namespace fs = std::filesystem;
using scan::Status;


// Reads a file of that name and content; the tally from `supporting`.
Outcome read_file(const std::string& name, const std::string& bytes, const pages::PresentationProfile& profile = {}) {
    // The directory is a local, so the file stays on disk until the read has finished. The
    // extension in the name decides how the bytes are read: the PPTX table passes an OpenDocument
    // package as a.pptx and expects a missing part, not a count.
    testing::TempDir dir;
    auto count = read(dir.write(name, bytes), free_work(), profile);
    if (!count) return {count.error().status, count.error().message, {}};
    return {
        Status::Ok, "", {*count->supporting.get("slides")->as_u64(), *count->supporting.get("hiddenSlides")->as_u64()}};
}

using testing::kOdfNamespaces;
using testing::odp_default_style;
using testing::odp_drawing_style;
using testing::odp_master;
using testing::odp_page;
using testing::OdpDeck;
using testing::PptxDeck;
using testing::relationships_xml;

// ---------------------------------------------------------------- entry

TEST(PresentationReader, SupportedExtensions) {
    // Letter case in the extension does not matter, and a dot in a directory name does not disturb
    // the match.
    for (std::string_view path : {"a.pptx", "a.PPTX", "b.pptm", "c.ppt", "d.Key", "e.ODP", "dir.x/f.odp"})
        EXPECT_TRUE(supports(path)) << path;
    // Only the last extension of the last path component counts. So "a.pptx.bak" fails on .bak,
    // "dir.ppt/x" has its dot in the directory, and ".pptx" is a bare file name without an
    // extension, as std::filesystem also sees it.
    for (std::string_view path : {"a.pps", "a.potx", "pptx", "a.", ".pptx", "a.pptx.bak", "dir.ppt/x"})
        EXPECT_FALSE(supports(path)) << path;
}

TEST(PresentationReader, ProfileIsCheckedBeforeTheFile) {
    // Sets the three checked fields and leaves the others at their defaults, so a rejection can be
    // traced to one of them.
    auto profile = [](std::uint32_t version, std::uint8_t per_page, bool notes) {
        pages::PresentationProfile p;
        p.version = version;
        p.slides_per_page = per_page;
        p.notes_pages = notes;
        return p;
    };
    // Each profile breaks one rule: 5, 0 and 7 are not accepted numbers of slides per page, 2 is
    // not an accepted version, and notes pages cannot be combined with two slides per page. The
    // accepted layouts appear in the slot table below.
    for (const auto& p : {profile(1, 5, false), profile(2, 1, false), profile(1, 2, true), profile(1, 0, false),
                          profile(1, 7, false)}) {
        // The path does not exist. Getting the profile's message here, and not an error about the
        // file, is what proves that the profile is checked first.
        auto outcome = count_controlled("/nonexistent/deck.pptx", free_work(), p);
        EXPECT_EQ(outcome.status, Status::Damaged);
        EXPECT_EQ(outcome.messages, std::vector<std::string>{std::string(pages::kInvalidPresentationProfile)});
    }
    // With an accepted profile the file is opened: the package reader's
    // error for a package, the system's for a PPT file.
    EXPECT_EQ(count_controlled("/nonexistent/deck.pptx", free_work(), {}).status, Status::Damaged);
    EXPECT_EQ(count_controlled("/nonexistent/deck.ppt", free_work(), {}).status, Status::Inaccessible);
}

TEST(PresentationReader, SlotArithmetic) {
    // The first five fields are the input; `included` and `pages` are the expected results.
    struct Case {
        std::uint64_t slides, hidden;
        bool include_hidden;
        std::uint8_t per_page;
        bool notes;
        std::uint64_t included, pages;
    };
    // Hidden slides are subtracted unless the profile includes them, and the rest is divided by
    // the slides per page, rounding up. With 9 slides, 2 hidden and 3 per page, 7 are included and
    // fill 3 pages; including the hidden ones at 4 per page gives 9 slides on 3 pages. Notes pages
    // take one page per slide. A deck with nothing left to print, such as 4 slides all hidden, has
    // 0 pages, not 1.
    const Case cases[] = {
        {9, 2, false, 3, false, 7, 3}, {9, 2, false, 6, false, 7, 2}, {9, 2, false, 9, false, 7, 1},
        {9, 2, false, 1, false, 7, 7}, {9, 2, false, 1, true, 7, 7},  {9, 2, true, 4, false, 9, 3},
        {4, 4, false, 1, false, 0, 0}, {4, 4, true, 2, false, 4, 2},  {0, 0, false, 9, false, 0, 0},
        {6, 0, false, 6, false, 6, 1}, {7, 0, false, 6, false, 7, 2},
    };
    for (const Case& c : cases) {
        pages::PresentationProfile profile;
        profile.include_hidden = c.include_hidden;
        profile.slides_per_page = c.per_page;
        profile.notes_pages = c.notes;
        const pages::PageCount count = slots({c.slides, c.hidden}, profile, {});
        // The cast to int matters for the failure text: a std::uint8_t would be streamed as a
        // character, not as a number.
        EXPECT_EQ(count.pages, c.pages) << c.slides << "/" << c.hidden << " per page " << int(c.per_page);
        EXPECT_EQ(*count.supporting.get("includedSlides")->as_u64(), c.included);
        EXPECT_EQ(count.method, "presentation-slots");
        EXPECT_EQ(count.method_version, "quillmere-presentation/1");
        EXPECT_EQ(count.basis, pages::PageBasis::Counted);
        EXPECT_EQ(*count.profile.get("kind")->as_string(), "presentation");
        EXPECT_EQ(count.limitations, std::vector<std::string>{std::string(kLimitation)});
        EXPECT_EQ(count.supporting.as_object()->size(), 3u);  // no format or parserVersion for PPTX and ODP
        // validate() returns an error if it finds one, so no value means that the finished record
        // passes its own checks, including the rows with zero pages.
        EXPECT_FALSE(count.validate().has_value());
    }
}

// Every stop point of a read, the last test after the branch included,
// reports the stop status and the reader's one stop message.
TEST(PresentationReader, StopAtAnyCheckReportsTheStop) {
    // The Keynote deck is filled in beforehand because its slides are assigned to a named object;
    // the other decks are built inside the table.
    testing::KeynoteDeck key;
    key.slides = {{}, {.hidden = true}};
    // One deck per format, each with a visible and a hidden slide. The last file has an invalid
    // `show` value and ends in Damaged when left alone, which shows that a stop is reported as a
    // stop even in a read that would have failed by itself.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"deck.pptx", PptxDeck{.slides = {"", R"(show="0")"}}.build()},
        {"deck.odp",
         OdpDeck{.automatic = odp_drawing_style("h", "hidden"), .pages = odp_page("h") + odp_page()}.build()},
        {"deck.ppt", testing::PptDeck{.slides = {{}, {.hidden = true}}}.build()},
        {"deck.key", key.build()},
        {"broken.pptx", PptxDeck{.slides = {R"(show="no")"}}.build()},
    };
    testing::TempDir dir;
    for (const auto& [name, bytes] : files) {
        const fs::path path = dir.write(name, bytes);
        // The undisturbed result is the loop's end condition. For broken.pptx it is a failure, so
        // the comparison takes the whole outcome and not just a status of Ok.
        const scan::ReaderOutcome unstopped = count_controlled(path, free_work(), {});
        std::uint64_t after = 0;
        // Moves the stop one check later in each round: after 0 checks, after 1, and so on. Once
        // the stop lies beyond the last check of the read, the outcome equals the undisturbed one
        // and the loop ends. Every earlier round must report the stop.
        for (;; ++after) {
            // A new control is needed in each round, because the stop point is set on the control
            // and must not carry over from the round before.
            control::ScanControl scan("stop");
            testing::stop_after_checks(scan, after, Status::Cancelled);
            auto outcome = count_controlled(path, testing::without_deadline(scan), {});
            if (outcome == unstopped) break;
            // These are ASSERTs and not EXPECTs so that a wrong outcome ends the test at once;
            // otherwise the loop would repeat the failure for each later stop point.
            ASSERT_EQ(outcome.status, Status::Cancelled) << name << " after " << after;
            ASSERT_EQ(outcome.messages, std::vector<std::string>{"Presentation processing stopped: Cancelled"});
            // A stopped read must not hand over a partial count along with the stop status.
            ASSERT_FALSE(outcome.page_count);
            // Bounds the loop, so a reader whose outcome does not settle to the undisturbed one
            // fails here and does not run on.
            ASSERT_LT(after, 100000u) << name;
        }
        // Guards against a test that passes without testing anything. If the reader ignored stops,
        // the first round would equal the undisturbed outcome and `after` would be 0. More than 3
        // means that the stops after 0, 1, 2 and 3 checks were all seen.
        EXPECT_GT(after, 3u) << name;
    }
}

TEST(PresentationReader, CancelWhileALargePptxIsRead) {
    std::string shapes;
    // The many small shapes make the one slide part long, so that most of the work lies in reading
    // that part and not in opening the package.
    for (int i = 0; i < 200000; ++i) shapes += fmt::format(R"(<p:sp><p:nvSpPr id="{}"/></p:sp>)", i);
    PptxDeck deck{.slides = {""}};
    // Replaces the generated slide part with the long one; the deck's slide list and relationships
    // stay as they were.
    deck.parts["ppt/slides/slide1.xml"] = fmt::format(
        R"(<p:sld xmlns:p="{}"><p:cSld><p:spTree>{}</p:spTree></p:cSld></p:sld>)", kPresentationMain, shapes);
    testing::TempDir dir;
    const fs::path path = dir.write("large.pptx", deck.build());
    // The file must count without a stop first. Otherwise a damaged deck could be mistaken for a
    // problem with cancelling.
    ASSERT_EQ(count_controlled(path, free_work(), {}).status, Status::Ok);
    control::ScanControl scan("large");
    // The read has to make more than 200 checks for this stop to take effect. If the checks inside
    // the long part were dropped, the read could finish first and return Ok.
    testing::stop_after_checks(scan, 200, Status::Cancelled);
    auto outcome = count_controlled(path, testing::without_deadline(scan), {});
    EXPECT_EQ(outcome.status, Status::Cancelled);
    EXPECT_EQ(outcome.messages, std::vector<std::string>{"Presentation processing stopped: Cancelled"});
}

// ---------------------------------------------------------------- PPTX

TEST(PptxSlides, SlideListAndVisibility) {
    // Both spellings of an XML boolean are covered for each value, and a slide without the
    // attribute is visible.
    const std::string_view show_cases[][2] = {
        {R"(show="0")", "hidden"},
        {R"(show="false")", "hidden"},
        {R"(show="1")", "visible"},
        {R"(show="true")", "visible"},
        {"", "visible"},
    };
    for (const auto& [attribute, expected] : show_cases) {
        EXPECT_EQ(read_file("a.pptx", PptxDeck{.slides = {std::string(attribute)}}.build()),
                  ok(1, expected == "hidden" ? 1 : 0))
            << attribute;
    }
    // The base deck for the table: three slides, the second hidden, hence ok(3, 1). Its
    // relationships rId1 to rId3 lead to the slides in that order.
    PptxDeck base{.slides = {"", R"(show="0")", R"(show="1")"}};
    EXPECT_EQ(read_file("a.PPTM", base.build()), ok(3, 1));
    auto with = [&](const std::function<void(PptxDeck&)>& change) {
        // Works on a copy, so a row's change does not leak into the rows after it.
        PptxDeck p = base;
        change(p);
        return p.build();
    };
    // Replaces only the presentation part. The relationships of the base deck remain, which is why
    // a row can name rId1 or rId2 without defining them.
    auto list = [&](std::string_view entries) {
        return with([&](PptxDeck& p) { p.parts["ppt/presentation.xml"] = p.presentation(entries); });
    };
    // The default rId1 leads to the first, visible slide, so a row with one accepted entry expects
    // ok(1). A row that also names rId2 gets the hidden slide and expects one hidden.
    auto entry = [](std::string_view id, std::string_view rid = "rId1") {
        return fmt::format(R"(<p:sldId id="{}" r:id="{}"/>)", id, rid);
    };
    // 4,097 entries whose relationships all resolve (the parts are never
    // opened: the list is refused first).
    const std::string big_list = [&] {
        std::string out = "<p:sldIdLst>";
        // Slide ids start at 256, the lowest accepted one, so none of them is refused for its
        // range. The relationship ids r0 to r4096 must match those made by big_rels.
        for (int i = 0; i < 4097; ++i) out += entry(std::to_string(256 + i), "r" + std::to_string(i));
        return out + "</p:sldIdLst>";
    }();
    // Belongs with big_list: it supplies a relationship of the slide type for each entry there. If
    // one were missing, the row could fail for that reason and not for the limit.
    const auto big_rels = [&](PptxDeck& p) {
        std::vector<std::tuple<std::string, std::string, std::string, bool>> rels;
        for (int i = 0; i < 4097; ++i)
            rels.emplace_back("r" + std::to_string(i), p.type("slide"), fmt::format("slides/s{}.xml", i), false);
        p.parts["ppt/_rels/presentation.xml.rels"] = relationships_xml(rels);
    };
    // `file` holds the bytes of the finished package, so each row is built completely before the
    // first one is read.
    struct Case {
        const char* name;
        std::string file;
        Outcome expected;
    };
    // Two different checks guard a slide id. 255 and 2147483648 parse as numbers but lie outside
    // 256 to 2147483647 and give the slide id message. 4294967296 is 2 to the power of 32, one
    // more than 32 bits hold, so it already fails to parse and gives the number parser's message,
    // as do "2x" and an empty id. A leading plus is accepted. A missing or empty slide list is a
    // deck of 0 slides, not damage.
    const Case cases[] = {
        {"three slides", base.build(), ok(3, 1)},
        {"strict namespaces", with([](PptxDeck& p) { p.strict = true; }), ok(3, 1)},
        {"no slide list", list(""), ok(0)},
        {"empty slide list", list("<p:sldIdLst/>"), ok(0)},
        {"ids 256 and 2147483647",
         list("<p:sldIdLst>" + entry("256", "rId1") + entry("2147483647", "rId2") + "</p:sldIdLst>"), ok(2, 1)},
        {"id 255", list("<p:sldIdLst>" + entry("255") + "</p:sldIdLst>"), damaged(kInvalidSlideId)},
        {"id 2147483648", list("<p:sldIdLst>" + entry("2147483648") + "</p:sldIdLst>"), damaged(kInvalidSlideId)},
        {"id 4294967296", list("<p:sldIdLst>" + entry("4294967296") + "</p:sldIdLst>"),
         damaged("number too large to fit in target type")},
        {"id 2x", list("<p:sldIdLst>" + entry("2x") + "</p:sldIdLst>"), damaged("invalid digit found in string")},
        {"empty id", list("<p:sldIdLst>" + entry("") + "</p:sldIdLst>"),
         damaged("cannot parse integer from empty string")},
        {"id with a plus", list("<p:sldIdLst>" + entry("+300") + "</p:sldIdLst>"), ok(1)},
        {"no id", list(R"(<p:sldIdLst><p:sldId r:id="rId1"/></p:sldIdLst>)"), damaged("Missing attribute id")},
        {"repeated id", list("<p:sldIdLst>" + entry("300", "rId1") + entry("300", "rId2") + "</p:sldIdLst>"),
         damaged(kInvalidSlideId)},
        {"no relationship id", list(R"(<p:sldIdLst><p:sldId id="300"/></p:sldIdLst>)"),
         damaged(kSlideRelationshipMissing)},
        {"relationship id without namespace", list(R"(<p:sldIdLst><p:sldId id="300" id2="rId1"/></p:sldIdLst>)"),
         damaged(kSlideRelationshipMissing)},
        {"unknown relationship", list("<p:sldIdLst>" + entry("300", "rId9") + "</p:sldIdLst>"), damaged(kSlideMissing)},
        {"external slide", with([](PptxDeck& p) {
             // The relationship has the right type, but its target lies outside the package. It is
             // therefore reported like a relationship that is not there.
             p.parts["ppt/_rels/presentation.xml.rels"] =
                 relationships_xml({{"rId1", p.type("slide"), "http://example.com/s.xml", true}});
             p.parts["ppt/presentation.xml"] =
                 p.presentation(R"(<p:sldIdLst><p:sldId id="300" r:id="rId1"/></p:sldIdLst>)");
         }),
         damaged(kSlideMissing)},
        {"not a slide relationship", with([](PptxDeck& p) {
             // The target is an ordinary slide part; only the relationship's type is wrong. The
             // type decides, not the path.
             p.parts["ppt/_rels/presentation.xml.rels"] =
                 relationships_xml({{"rId1", p.type("notesSlide"), "slides/slide1.xml", false}});
         }),
         damaged(kSlideMissing)},
        {"two entries, one part", with([&](PptxDeck& p) {
             // Slide ids and relationship ids all differ here, and only the target part is the
             // same. Duplicates must therefore be found by the part, or one slide would be counted
             // twice.
             p.parts["ppt/_rels/presentation.xml.rels"] =
                 relationships_xml({{"rId1", p.type("slide"), "slides/slide1.xml", false},
                                    {"rId2", p.type("slide"), "slides/slide1.xml", false}});
             p.parts["ppt/presentation.xml"] =
                 p.presentation("<p:sldIdLst>" + entry("300", "rId1") + entry("301", "rId2") + "</p:sldIdLst>");
         }),
         damaged(kDuplicateSlide)},
        {"two slide lists", list("<p:sldIdLst/><p:sldIdLst/>"), damaged(kDuplicateSlideList)},
        // One flipped byte in a slide entry ("sldId" to "sld:d") is damage,
        // not a slide fewer.
        {"a second colon in a slide entry",
         list("<p:sldIdLst>" + entry("256", "rId1") + R"(<p:sld:d id="257" r:id="rId2"/>)" + "</p:sldIdLst>"),
         damaged("Invalid XML start tag")},
        {"slide ids outside a list", list(R"(<p:extLst><p:sldId id="1"/></p:extLst>)"), ok(0)},
        {"4,097 entries", with([&](PptxDeck& p) {
             big_rels(p);
             p.parts["ppt/presentation.xml"] = p.presentation(big_list);
         }),
         limited(kSlideLimitText)},
        {"unnamed relationship never opened", with([](PptxDeck& p) {
             // No entry of the slide list names rId4, so its absent target does no harm: slides
             // come from the list, not from the relationships.
             p.parts["ppt/_rels/presentation.xml.rels"] =
                 relationships_xml({{"rId1", p.type("slide"), "slides/slide1.xml", false},
                                    {"rId2", p.type("slide"), "slides/slide2.xml", false},
                                    {"rId3", p.type("slide"), "slides/slide3.xml", false},
                                    {"rId4", p.type("slide"), "slides/absent.xml", false}});
         }),
         ok(3, 1)},
        {"wrong presentation root", with([](PptxDeck& p) {
             // The namespace is right and only the element name is wrong; the next row leaves out
             // the namespace. Both must match for the root to be accepted.
             p.parts["ppt/presentation.xml"] = fmt::format(R"(<p:pres xmlns:p="{}"/>)", kPresentationMain);
         }),
         damaged(kInvalidPresentationRoot)},
        {"presentation root without namespace",
         with([](PptxDeck& p) { p.parts["ppt/presentation.xml"] = "<presentation/>"; }),
         damaged(kInvalidPresentationRoot)},
        {"wrong slide root", with([](PptxDeck& p) {
             // The slide is reached through a proper slide relationship, yet the root of the part
             // is still checked.
             p.parts["ppt/slides/slide2.xml"] = fmt::format(R"(<p:notes xmlns:p="{}"/>)", kPresentationMain);
         }),
         damaged(kInvalidSlideRoot)},
        {"show=no", with([](PptxDeck& p) { p.slides[2] = R"(show="no")"; }), damaged(kInvalidSlideVisibility)},
        {"show in another namespace", with([](PptxDeck& p) { p.slides[1] = R"(xmlns:x="urn:x" x:show="no")"; }),
         ok(3, 0)},
        {"slide part missing", with([](PptxDeck& p) {
             // Unlike rId4 above, rId2 is named by the slide list, so its part has to be opened
             // and the missing part is an error.
             p.parts["ppt/_rels/presentation.xml.rels"] =
                 relationships_xml({{"rId1", p.type("slide"), "slides/slide1.xml", false},
                                    {"rId2", p.type("slide"), "slides/gone.xml", false},
                                    {"rId3", p.type("slide"), "slides/slide3.xml", false}});
         }),
         damaged(xlsx::package::kPartNotFound)},
        {"malformed slide XML",
         with([](PptxDeck& p) {
             // The elements are left open. The text of this error is not pinned, so the expected
             // message is empty, which the loop below treats as "any message".
             p.parts["ppt/slides/slide3.xml"] = fmt::format(R"(<p:sld xmlns:p="{}"><p:cSld>)", kPresentationMain);
         }),
         {Status::Damaged, "", {}}},
        {"no presentation relationship", with([](PptxDeck& p) {
             // The package has a relationship, but not of the type that leads to the main
             // document.
             p.parts["_rels/.rels"] =
                 relationships_xml({{"rId1", p.type("extended-properties"), "docProps/app.xml", false}});
         }),
         damaged(kPresentationMissing)},
        {"two presentation relationships", with([](PptxDeck& p) {
             // One of the two targets is the usual presentation part, but the reader must not
             // choose between them. The second relationship alone makes the package damaged.
             p.parts["_rels/.rels"] =
                 relationships_xml({{"rId1", p.type("officeDocument"), "ppt/presentation.xml", false},
                                    {"rId2", p.type("officeDocument"), "ppt/other.xml", false}});
         }),
         damaged(kDuplicatePresentation)},
        {"presentation part named elsewhere", with([](PptxDeck& p) {
             // The presentation part is found through the package relationships and not by a fixed
             // path. Its own relationships are then looked up beside it, in
             // deck/_rels/main.xml.rels, and their targets are resolved from deck/, so
             // "../ppt/slides/slide1.xml" becomes ppt/slides/slide1.xml.
             p.parts["_rels/.rels"] = relationships_xml({{"rId1", p.type("officeDocument"), "deck/main.xml", false}});
             p.parts["deck/main.xml"] = p.presentation(p.entries());
             p.parts["deck/_rels/main.xml.rels"] =
                 relationships_xml({{"rId1", p.type("slide"), "../ppt/slides/slide1.xml", false},
                                    {"rId2", p.type("slide"), "../ppt/slides/slide2.xml", false},
                                    {"rId3", p.type("slide"), "../ppt/slides/slide3.xml", false}});
         }),
         ok(3, 1)},
        {"presentation part over 2 MiB", with([](PptxDeck& p) {
             // The padding alone is 2 MiB, and the markup around it takes the part over the limit.
             // It sits in an XML comment, so the part stays well formed and size is the only
             // reason to refuse it.
             p.parts["ppt/presentation.xml"] = p.presentation(p.entries() + "<!--" + std::string(2097152, ' ') + "-->");
         }),
         limited("Part size limit: ppt/presentation.xml")},
        {"slide part over 64 MiB",
         with([](PptxDeck& p) { p.parts["ppt/slides/slide1.xml"] = p.slide("") + std::string(67108864, ' '); }),
         limited("Part size limit: ppt/slides/slide1.xml")},
        {"an OpenDocument package", OdpDeck{.pages = odp_page()}.build(), damaged(xlsx::package::kPartNotFound)},
    };
    for (const Case& c : cases) {
        const Outcome got = read_file("a.pptx", c.file);
        // Damaged with an empty expected message means that the text comes from elsewhere and is
        // not fixed here. The row then needs only the status and some message; all other rows
        // compare exactly.
        if (c.expected.status == Status::Damaged && c.expected.message.empty()) {
            EXPECT_EQ(got.status, Status::Damaged) << c.name;
            EXPECT_FALSE(got.message.empty()) << c.name;
        } else {
            EXPECT_EQ(got, c.expected) << c.name;
        }
    }
}

// ---------------------------------------------------------------- ODP

TEST(OdpSlides, VisibilityThroughDrawingStyles) {
    // Master "M" refers to the drawing style "mdp", which each row defines, or leaves out, for
    // itself. "Plain" refers to no style and so leaves visibility to the default.
    const std::string masters = odp_master("M", "mdp") + odp_master("Plain");
    // Builds styles c0, c1 and so on, each naming the next as its parent, with only the last one
    // hidden. chain(3) is c0 to c1 to c2, so a page with style c0 is hidden only if the whole
    // chain is followed. 64 styles are accepted and 65 are refused.
    auto chain = [](int length) {
        std::string out;
        for (int i = 0; i < length; ++i)
            out += odp_drawing_style("c" + std::to_string(i), i + 1 == length ? "hidden" : "",
                                     i + 1 == length ? "" : "c" + std::to_string(i + 1));
        return out;
    };
    // Each of these lists has 4,097 items, enough to be refused. The masters and styles get
    // distinct names, because a repeated name would be reported as a duplicate and hide the limit.
    std::string many_pages;
    for (int i = 0; i < 4097; ++i) many_pages += odp_page();
    std::string many_masters, many_styles;
    for (int i = 0; i < 4097; ++i) many_masters += odp_master("m" + std::to_string(i));
    for (int i = 0; i < 4097; ++i) many_styles += odp_drawing_style("s" + std::to_string(i));
    // Several rows put the fault in a style or master that no page refers to, such as a repeated
    // name or a visibility of "none", and still expect damage. An ambiguous name is different: it
    // is an error only when a page refers to it.
    struct Case {
        const char* name;
        OdpDeck doc;
        Outcome expected;
    };
    // Visibility is taken from the first place that sets it: the page's own style and its parents,
    // then, in version 1.4 only, the style of its master, then the default drawing style. If none
    // sets it, the page is visible. In "default hides the unstyled", page "v" is visible by its
    // own style, while "n" sets nothing and the third page has no style, so the default hides two
    // of three. Before 1.4 a hidden master has no effect, but a master or master style that cannot
    // be found is still damage.
    const Case cases[] = {
        // Resolution.
        {"own hidden style beats master and default",
         {.automatic = odp_drawing_style("a", "hidden"),
          .pages = odp_page("a", "M"),
          .common = odp_default_style("visible"),
          .styles_automatic = odp_drawing_style("mdp", "visible"),
          .masters = masters},
         ok(1, 1)},
        {"hidden parent",
         {.automatic = odp_drawing_style("a", "", "base"),
          .pages = odp_page("a") + odp_page(),
          .common = odp_drawing_style("base", "hidden")},
         ok(2, 1)},
        {"master hidden, 1.2",
         {.pages = odp_page("", "M"), .styles_automatic = odp_drawing_style("mdp", "hidden"), .masters = masters},
         ok(1, 0)},
        {"master hidden, 1.3",
         {.version = "1.3",
          .pages = odp_page("", "M"),
          .styles_automatic = odp_drawing_style("mdp", "hidden"),
          .masters = masters},
         ok(1, 0)},
        {"master hidden, no version",
         {.version = std::nullopt,
          .pages = odp_page("", "M"),
          .styles_automatic = odp_drawing_style("mdp", "hidden"),
          .masters = masters},
         ok(1, 0)},
        {"master hidden, 1.4",
         {.version = "1.4",
          .pages = odp_page("", "M") + odp_page("", "Plain"),
          .styles_automatic = odp_drawing_style("mdp", "hidden"),
          .masters = masters},
         ok(2, 1)},
        {"master style from the common styles",
         {.version = "1.4",
          .pages = odp_page("", "M"),
          .common = odp_drawing_style("mdp", "hidden"),
          .masters = masters},
         ok(1, 1)},
        {"default hides the unstyled",
         {.automatic = odp_drawing_style("v", "visible") + odp_drawing_style("n"),
          .pages = odp_page("v") + odp_page("n") + odp_page(),
          .common = odp_default_style("hidden")},
         ok(3, 2)},
        {"default after an unset 1.4 master",
         {.version = "1.4", .pages = odp_page("", "Plain"), .common = odp_default_style("hidden"), .masters = masters},
         ok(1, 1)},
        {"1.4 master visible beats the default",
         {.version = "1.4",
          .pages = odp_page("", "M"),
          .common = odp_default_style("hidden"),
          .styles_automatic = odp_drawing_style("mdp", "visible"),
          .masters = masters},
         ok(1, 0)},
        {"ambiguous name referenced",
         {.automatic = odp_drawing_style("x", "hidden"), .pages = odp_page("x"), .common = odp_drawing_style("x")},
         unsupported(kAmbiguousStyle)},
        {"ambiguous name unreferenced",
         {.automatic = odp_drawing_style("x", "hidden"), .pages = odp_page(), .common = odp_drawing_style("x")},
         ok(1)},
        {"content automatic and styles automatic are apart",
         {.automatic = odp_drawing_style("x", "hidden"),
          .pages = odp_page("x"),
          .styles_automatic = odp_drawing_style("x", "visible")},
         ok(1, 1)},
        {"cycle",
         {.automatic = odp_drawing_style("a", "", "B"),
          .pages = odp_page("a"),
          .common = odp_drawing_style("B", "", "C") + odp_drawing_style("C", "", "B")},
         damaged(kCyclicStyle)},
        {"chain of 64", {.pages = odp_page("c0"), .common = chain(64)}, ok(1, 1)},
        {"chain of 65", {.pages = odp_page("c0"), .common = chain(65)}, limited(kChainLimit)},
        {"no styles part, no master",
         {.automatic = odp_drawing_style("h", "hidden"), .pages = odp_page("h") + odp_page(), .styles_part = false},
         ok(2, 1)},
        {"no styles part, a master", {.pages = odp_page("", "M"), .styles_part = false}, damaged(kMasterMissing)},
        {"unknown master", {.pages = odp_page("", "Other"), .masters = masters}, damaged(kMasterMissing)},
        {"master's style missing, 1.2", {.pages = odp_page("", "M"), .masters = masters}, damaged(kStyleMissing)},
        {"slide style missing", {.pages = odp_page("zz")}, damaged(kStyleMissing)},
        {"parent missing",
         {.automatic = odp_drawing_style("a", "", "gone"), .pages = odp_page("a")},
         damaged(kStyleMissing)},
        {"no pages", {.pages = ""}, ok(0)},
        {"other families passed over",
         {.automatic = R"(<style:style style:name="a" style:family="paragraph">)"
                       R"(<style:drawing-page-properties presentation:visibility="bad"/>)"
                       "</style:style>",
          .pages = odp_page()},
         ok(1)},
        // The content part.
        {"version 1.5", {.version = "1.5", .pages = odp_page()}, unsupported(kUnsupportedVersion)},
        {"version 2", {.version = "2", .pages = odp_page()}, unsupported(kUnsupportedVersion)},
        {"two bodies",
         {.content_override =
              fmt::format("<office:document-content {}><office:body><office:presentation/></office:body>"
                          "<office:body/></office:document-content>",
                          kOdfNamespaces)},
         damaged(kDuplicateBody)},
        {"two presentations",
         {.content_override = fmt::format("<office:document-content {}><office:body><office:presentation/>"
                                          "<office:presentation/></office:body></office:document-content>",
                                          kOdfNamespaces)},
         damaged(kDuplicateOdpPresentation)},
        {"no presentation",
         {.content_override = fmt::format("<office:document-content {}><office:body><office:text/></office:body>"
                                          "</office:document-content>",
                                          kOdfNamespaces)},
         damaged(kBodyMissing)},
        {"content root",
         {.content_override = fmt::format("<office:document-styles {}/>", kOdfNamespaces)},
         damaged(kInvalidContentRoot)},
        {"styles root",
         {.pages = odp_page(), .styles_override = fmt::format("<office:document-content {}/>", kOdfNamespaces)},
         damaged(kInvalidStylesRoot)},
        {"page in another namespace", {.pages = R"(<x:page xmlns:x="urn:x"/>)"}, damaged(kInvalidSlideNamespace)},
        {"4,097 pages", {.pages = many_pages}, limited(kSlideLimitText)},
        {"empty style name", {.pages = odp_page() + R"(<draw:page draw:style-name=""/>)"}, damaged(kInvalidStyleName)},
        {"style name of 1025 bytes", {.pages = odp_page(std::string(1025, 'n'))}, damaged(kInvalidStyleName)},
        {"style name of 1024 bytes",
         {.automatic = odp_drawing_style(std::string(1024, 'n')), .pages = odp_page(std::string(1024, 'n'))},
         ok(1)},
        // Styles and masters.
        {"master without a name",
         {.pages = odp_page(), .masters = "<style:master-page/>"},
         damaged(kMasterNameMissing)},
        {"two masters of one name",
         {.pages = odp_page(), .masters = odp_master("M") + odp_master("M")},
         damaged(kDuplicateMaster)},
        {"4,097 masters", {.pages = odp_page(), .masters = many_masters}, limited(kMasterLimit)},
        {"4,097 styles", {.pages = odp_page(), .common = many_styles}, limited(kStyleLimit)},
        {"style without a name",
         {.automatic = R"(<style:style style:family="drawing-page"/>)", .pages = odp_page()},
         damaged(kStyleNameMissing)},
        {"style name repeated",
         {.automatic = odp_drawing_style("a") + odp_drawing_style("a"), .pages = odp_page()},
         damaged(kDuplicateStyle)},
        {"two default styles",
         {.pages = odp_page(), .common = odp_default_style("visible") + odp_default_style("hidden")},
         damaged(kDuplicateDefault)},
        {"automatic default passed over", {.automatic = odp_default_style("hidden"), .pages = odp_page()}, ok(1)},
        {"two property sets",
         {.automatic = R"(<style:style style:name="a" style:family="drawing-page">)"
                       "<style:drawing-page-properties/><style:drawing-page-properties/>"
                       "</style:style>",
          .pages = odp_page()},
         damaged(kDuplicateProperties)},
        {"visibility other",
         {.automatic = odp_drawing_style("a", "none"), .pages = odp_page()},
         damaged(kInvalidVisibility)},
    };
    // Messages are compared exactly in this table, so a row fails if the right status comes with
    // the wrong reason.
    for (const Case& c : cases) EXPECT_EQ(read_file("a.odp", c.doc.build()), c.expected) << c.name;
    // A package that has a styles part but no content part. Only the status is compared.
    EXPECT_EQ(read_file("a.odp", testing::ZipWriter().add("styles.xml", "<x/>").build()).status, Status::Damaged);
}

// ---------------------------------------------------------------- made by an office suite

// Five slides, two hidden: the office suite's own PDF export has 3 pages.
TEST(PresentationReader, OfficeSuiteFilesCountTheirVisibleSlides) {
    // These decks are read from the source tree, whose path the build passes in as a macro, and
    // not generated like the others.
    const fs::path folder = fs::path(QUILLMERE_SOURCE_DIR) / "tests/fixtures/presentation";
    for (const char* name : {"deck.pptx", "deck.odp", "deck.ppt"}) {
        auto outcome = count_controlled(folder / name, free_work(), {});
        // An ASSERT, because the lines below dereference the page count, which a failed read does
        // not have.
        ASSERT_EQ(outcome.status, Status::Ok) << name << ::testing::PrintToString(outcome.messages);
        // The default profile puts one slide on a page and leaves hidden slides out, so 5 slides
        // with 2 hidden give 3 pages.
        EXPECT_EQ(outcome.page_count->pages, 3u) << name;
        EXPECT_EQ(*outcome.page_count->supporting.get("slides")->as_u64(), 5u) << name;
        EXPECT_EQ(*outcome.page_count->supporting.get("hiddenSlides")->as_u64(), 2u) << name;
    }
}

// ---------------------------------------------------------------- a scan

TEST(PresentationReader, ScanCountsEachFormat) {
    testing::TempDir dir;
    // The scan starts at src, so the records carry paths such as "a.pptx" without the folder, and
    // the lookups below use those names.
    const fs::path root = dir.path() / "src";
    testing::KeynoteDeck key;
    key.slides = {{}, {.hidden = true}, {}};
    dir.write("src/a.pptx", PptxDeck{.slides = {"", R"(show="0")"}}.build());
    dir.write("src/b.pptm", PptxDeck{.slides = {"", "", ""}}.build());
    dir.write("src/c.odp",
              OdpDeck{.automatic = odp_drawing_style("h", "hidden"), .pages = odp_page("h") + odp_page() + odp_page()}
                  .build());
    dir.write("src/d.ppt", testing::PptDeck{.slides = {{}, {.hidden = true}, {}, {}}}.build());
    dir.write("src/e.key", key.build());
    // An unset `hidden` differs from false: the slide carries no statement about its visibility.
    // The reader must refuse such a file and not take the slide for visible.
    dir.write("src/f.ppt", testing::PptDeck{.slides = {{.hidden = std::nullopt}}}.build());
    scan::ScanOptions options;
    // Two slides per page differs from the default, so the expected pages also prove that the scan
    // passes its presentation profile on to the reader.
    options.presentation_profile.slides_per_page = 2;
    // Keyed by path, so the test does not depend on the order in which the scan delivers its
    // records.
    std::map<std::string, scan::FileRecord> records;
    auto summary = scan::scan_in_process(root, std::nullopt, std::nullopt, options,
                                         [&](const scan::FileRecord& r) -> Result<void, scan::Error> {
                                             // Stores a copy of the record; the empty result
                                             // returned after it reports success to the scan.
                                             records[r.relative_path] = r;
                                             return {};
                                         });
    ASSERT_TRUE(summary) << summary.error().message;
    // Visible slides, two to a page, rounded up: a.pptx has 1 and needs 1 page, b.pptm has 3 and
    // needs 2, c.odp has 2 and needs 1, d.ppt has 3 of 4 and needs 2, and e.key has 2 of 3 and
    // needs 1.
    const std::map<std::string, std::uint64_t> pages = {
        {"a.pptx", 1}, {"b.pptm", 2}, {"c.odp", 1}, {"d.ppt", 2}, {"e.key", 1}};
    for (const auto& [name, expected] : pages) {
        // Checked before the lookup below, because operator[] on a map would insert an empty
        // record for a missing name.
        ASSERT_TRUE(records.contains(name)) << name;
        const scan::FileRecord& r = records[name];
        EXPECT_EQ(r.status, Status::Ok) << name << ::testing::PrintToString(r.warnings);
        ASSERT_TRUE(r.page_count) << name;
        EXPECT_EQ(r.page_count->pages, expected) << name;
        EXPECT_EQ(r.page_count->method, "presentation-slots") << name;
    }
    // A file that cannot be counted gets its own status and warning, while the scan as a whole
    // succeeds and the other files keep their counts.
    EXPECT_EQ(records["f.ppt"].status, Status::Unsupported);
    EXPECT_FALSE(records["f.ppt"].page_count);
    EXPECT_EQ(records["f.ppt"].warnings,
              std::vector<std::string>{"PPT slide visibility metadata is absent; no count assigned"});
}

}  // namespace
}  // namespace quillmere::presentation
