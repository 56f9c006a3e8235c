// The legacy Word reader on files made by an outside application, and the
// text of documents built in the test beside two independent extractors
// (antiword, catdoc).
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "doc.h"
#include "support/doc_writer.h"
#include "support/stops.h"
#include "support/temp_dir.h"
#include "support/tool_output.h"

namespace quillmere::office::doc {
namespace {

namespace fs = std::filesystem;
using scan::Status;

const fs::path kFixtures = fs::path(QUILLMERE_SOURCE_DIR) / "tests/fixtures/office";

control::WorkControl free_work() { return testing::without_deadline(control::ScanControl("files")); }

using testing::ascii_words;
using testing::output_of;

TEST(DocFiles, PinnedOutcomes) {
    // The application frames its FIB as version 0x0101 without the FIB
    // extension and leaves the default paragraph font's slot empty; both
    // are read. The plain document then stops at a paragraph property the
    // reader does not model, the one with a footnote at its second story.
    const std::pair<const char*, xlsx::Error> cases[] = {
        {"legacy.doc", {Status::Unsupported, "DOC property 0x242a remains unavailable"}},
        {"legacy-table-note.doc", {Status::Unsupported, "DOC secondary stories remain unavailable"}},
    };
    for (const auto& [file, expected] : cases) {
        auto body = read_body(kFixtures / file, free_work());
        ASSERT_FALSE(body.ok()) << file;
        EXPECT_EQ(body.error(), expected) << file;
    }
}

TEST(DocFiles, TextAgreesWithIndependentExtractors) {
    std::string paragraphs;
    for (int i = 0; i < 120; ++i) {
        paragraphs += "Box " + std::to_string(i) + " left the records centre\tin \x93spring\x94 and arrived intact.\r";
    }
    std::u16string wide;
    for (int i = 0; i < 120; ++i) wide += u"Caf\u00e9 ledger entry " + std::u16string(1, u'A' + i % 26) + u" reviewed\r";
    testing::TempDir dir;
    for (const testing::DocPiece& piece : {testing::DocPiece::text(paragraphs), testing::DocPiece::utf16(wide)}) {
        testing::DocPlan plan;
        plan.pieces = {piece};
        const auto path = dir.write(piece.compressed ? "compressed.doc" : "wide.doc", testing::build_doc(plan).file());
        auto body = read_body(path, free_work());
        ASSERT_TRUE(body.ok()) << body.error().message;
        EXPECT_EQ(body->paragraphs, 120u);
        const auto words = ascii_words(body->text);
        EXPECT_EQ(words, ascii_words(output_of("antiword '" + path.string() + "'"))) << path;
        EXPECT_EQ(words, ascii_words(output_of("catdoc '" + path.string() + "'"))) << path;
    }
}

}  // namespace
}  // namespace quillmere::office::doc
