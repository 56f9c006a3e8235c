// The word-processing reader on files made by an outside application, their
// text beside independent extractors (docx2txt, odt2txt, unrtf), and whole
// scans with every format.
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "office.h"
#include "rtf.h"
#include "scan.h"
#include "support/doc_writer.h"
#include "support/office_writer.h"
#include "support/stops.h"
#include "support/temp_dir.h"
#include "support/tool_output.h"

namespace quillmere::office {
namespace {

namespace fs = std::filesystem;
using scan::Status;

const fs::path kFixtures = fs::path(QUILLMERE_SOURCE_DIR) / "tests/fixtures/office";

control::WorkControl free_work() { return testing::without_deadline(control::ScanControl("files")); }

using testing::ascii_words;
using testing::output_of;

// Single quotes keep the shell from splitting or expanding the path. The path itself must not
// contain a single quote, which would end the quoting early.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Calls the body readers directly, without the page estimate, so a test can compare the extracted
// text itself.
xlsx::Result<Body> body_of(const fs::path& path, bool odt) {
    auto work = free_work();
    // Part names in an ODT package are matched exactly, those in a DOCX package without regard to
    // ASCII case. A package that fails to open returns its error from here.
    QM_TRY(auto package, xlsx::package::Package::open_controlled(path, work, odt ? xlsx::package::NameRule::Exact : xlsx::package::NameRule::AsciiCaseInsensitive));
    return odt ? odt_body(package, work) : word_body(package, work);
}

TEST(OfficeFiles, PinnedOutcomes) {
    struct Case {
        const char* file;
        Status status;
        std::string_view version;  // or the message
        std::uint64_t pages;
        std::uint64_t paragraphs;
    };
    // For the refused file the two zeros are placeholders: the loop moves on before it compares
    // pages or paragraphs.
    const Case cases[] = {
        {"words.docx", Status::Ok, kVersionSection, 1, 5},
        {"words.odt", Status::Ok, kVersionProfile, 1, 5},
        // Its font table lists Symbol unused, which passes; its document settings (\deftab first)
        // are controls outside the reader's lists.
        {"words.rtf", Status::Unsupported, rtf::kWord, 0, 0},
        {"smoke.docx", Status::Ok, kVersionSection, 1, 4},
    };
    for (const auto& c : cases) {
        auto outcome = count_controlled(kFixtures / c.file, free_work(), pages::TextProfile{});
        ASSERT_EQ(outcome.status, c.status) << c.file;
        if (c.status != Status::Ok) {
            // Compares the whole list, so an additional message fails the case as well as a
            // different one.
            EXPECT_EQ(outcome.messages, std::vector<std::string>{std::string(c.version)}) << c.file;
            continue;
        }
        // Has to be an ASSERT, because the next lines dereference the page count.
        ASSERT_TRUE(outcome.page_count) << c.file;
        EXPECT_EQ(outcome.page_count->method_version, c.version) << c.file;
        EXPECT_EQ(outcome.page_count->pages, c.pages) << c.file;
        EXPECT_EQ(outcome.page_count->supporting.get("paragraphs")->as_u64(), c.paragraphs) << c.file;
        EXPECT_TRUE(outcome.messages.empty()) << c.file;
    }
    // The word count comes from a call of its own, not from the outcomes checked above.
    EXPECT_EQ(*body_words(kFixtures / "words.docx", free_work()), 27u);
}

TEST(OfficeFiles, TextAgreesWithIndependentExtractors) {
    auto docx = body_of(kFixtures / "words.docx", false);
    ASSERT_TRUE(docx.ok()) << docx.error().message;
    // Word lists are compared instead of raw text, since extractors lay out line breaks and spaces
    // in their own ways. The trailing dash makes docx2txt write to standard output instead of a
    // file.
    EXPECT_EQ(ascii_words(docx->text), ascii_words(output_of("docx2txt " + quoted(kFixtures / "words.docx") + " -")));
    auto odt = body_of(kFixtures / "words.odt", true);
    ASSERT_TRUE(odt.ok()) << odt.error().message;
    EXPECT_EQ(ascii_words(odt->text), ascii_words(output_of("odt2txt " + quoted(kFixtures / "words.odt"))));

    testing::TempDir dir;
    // Three \par controls end three paragraphs, which the last check of this test counts. The
    // escape \'e9 is an accented e in code page 1252, so the sample also has a character outside
    // ASCII.
    const std::string source =
        "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss\\fcharset0 Helvetica;}}\n"
        "{\\colortbl;\\red0\\green0\\blue0;}\\pard\\f0\\fs24 Quillmere RTF sample\\par\n"
        "Second paragraph with {\\b bold} words and caf\\'e9 prices.\\par\n"
        "Third line\\tab after a tab.\\par}\n";
    auto path = dir.write("sample.rtf", source);
    // The reader takes the source from memory while unrtf needs the file; both see the same text.
    auto rtf_body = rtf::extract(source, free_work());
    ASSERT_TRUE(rtf_body.ok()) << rtf_body.error().message;
    std::string unrtf = output_of("unrtf --text " + quoted(path) + " 2>/dev/null");
    // Its own banner lines start with "###".
    unrtf = std::regex_replace(unrtf, std::regex("(^|\n)###[^\n]*"), "\n");
    EXPECT_EQ(ascii_words(rtf_body->text), ascii_words(unrtf));
    EXPECT_EQ(rtf_body->paragraphs, 3u);
}

// Tests write their inputs below dir/tree, and that folder alone is scanned. The scratch directory
// is separate, so working files cannot turn up as records.
class OfficeScan : public ::testing::Test {
protected:
    // Collects the records as the scan reports them. The callback returns success each time, so it
    // never ends the scan itself.
    std::vector<scan::FileRecord> run(const scan::ScanOptions& options) {
        std::vector<scan::FileRecord> records;
        auto result = scan::scan_in_process(dir.path() / "tree", std::nullopt, scratch.path(), options,
                                            [&](const scan::FileRecord& r) -> Result<void, scan::Error> {
                                                records.push_back(r);
                                                return {};
                                            });
        // Holds for the cancelled scan below too: there the stop shows in the status of the file's
        // record, not as an error of the whole scan.
        EXPECT_TRUE(result.ok());
        return records;
    }
    // Returns a reference into the given vector, so the caller must keep the records alive while
    // using it; passing the result of run directly would leave it dangling.
    static const scan::FileRecord& at(const std::vector<scan::FileRecord>& records, std::string_view path) {
        for (const auto& r : records) {
            if (r.relative_path == path) return r;
        }
        ADD_FAILURE() << "no record " << path;
        // A missing path has already failed the test. The static empty record gives the reference
        // something that outlives the call, so the caller's further checks can still run.
        static const scan::FileRecord none;
        return none;
    }

    testing::TempDir dir;
    testing::TempDir scratch;
};

TEST_F(OfficeScan, EachFormat) {
    const std::string two_words = "<w:p><w:r><w:t>two words</w:t></w:r></w:p>";
    dir.write("tree/a.docx", testing::docx({.body = two_words}));
    // The same body as a.docx, so the missing word count and the macro warning checked below come
    // from the file being a DOCM.
    dir.write("tree/b.docm", testing::docx({.body = two_words}));
    dir.write("tree/c.odt", testing::odt("<text:p>odt text</text:p>"));
    dir.write("tree/d.rtf", "{\\rtf1\\ansi rtf text\\par}");
    testing::DocPlan doc;
    // A carriage return ends a paragraph in the binary Word format.
    doc.pieces = {testing::DocPiece::text("doc text\r")};
    dir.write("tree/e.doc", testing::build_doc(doc).file());
    // A sectPr inside paragraph properties ends a section there. That paragraph has no text, so
    // the word count stays at 2.
    dir.write("tree/f.docx", testing::docx({.body = "<w:p><w:pPr><w:sectPr/></w:pPr></w:p>" + two_words}));

    scan::ScanOptions options;
    auto records = run(options);
    // The sixth file, f.docx, is left out because it gets no page count.
    for (const char* name : {"a.docx", "b.docm", "c.odt", "d.rtf", "e.doc"}) {
        const auto& r = at(records, name);
        EXPECT_EQ(r.status, Status::Ok) << name;
        ASSERT_TRUE(r.page_count) << name;
        EXPECT_EQ(r.page_count->method, kMethod) << name;
        EXPECT_EQ(r.page_count->pages, 1u) << name;
    }
    EXPECT_EQ(at(records, "a.docx").word_count, 2u);
    EXPECT_FALSE(at(records, "b.docm").word_count);
    EXPECT_EQ(at(records, "b.docm").warnings, std::vector<std::string>{std::string(kMacros)});
    EXPECT_FALSE(at(records, "e.doc").word_count);
    // No page estimate for a section break, but the words are still counted.
    const auto& broken = at(records, "f.docx");
    EXPECT_EQ(broken.status, Status::Unsupported);
    EXPECT_FALSE(broken.page_count);
    EXPECT_EQ(broken.word_count, 2u);

    // The same tree and options are scanned again with only this mode changed. The DOCX loses its
    // estimate but keeps its word count.
    options.word_profile.mode = pages::WordMode::LocalLayoutRender;
    auto native = run(options);
    const auto& rendered = at(native, "a.docx");
    EXPECT_EQ(rendered.status, Status::Unsupported);
    EXPECT_FALSE(rendered.page_count);
    EXPECT_EQ(rendered.word_count, 2u);
    EXPECT_EQ(at(native, "c.odt").status, Status::Ok);  // ODT and RTF keep the estimate
}

TEST_F(OfficeScan, CancelledWhileLayingOut) {
    std::string body;
    // Makes the layout long enough that the stop set below falls before it ends.
    for (int i = 0; i < 20000; ++i) body += "<w:p><w:r><w:t>line</w:t></w:r></w:p>";
    dir.write("tree/long.docx", testing::docx({.body = body}));
    scan::ScanOptions options;
    // Leaves word counting out of the run, so that the stop concerns the page estimate.
    options.text_profile.count_words = false;
    // Enough checks to pass the walk, the open and the XML read of this file.
    testing::stop_after_checks(options.control, 400, Status::Cancelled);
    // The stop must be set in options.control before the scan starts. The 400 depends on how often
    // the code checks for a stop, so a change to those checks can move the point where this run
    // ends.
    auto records = run(options);
    const auto& r = at(records, "long.docx");
    EXPECT_EQ(r.status, Status::Cancelled);
    // A layout that was cut short must not leave a partial page count in the record.
    EXPECT_FALSE(r.page_count);
}

}  // namespace
}  // namespace quillmere::office
