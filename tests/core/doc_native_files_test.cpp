// The DOC route of the native input gate beside files made by an outside
// application and beside two independent readers: python3-olefile for the
// compound directory the walk sees, catdoc for the main text the story
// units hold.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "compound.h"
#include "doc_native.h"
#include "support/doc_native_writer.h"
#include "support/stops.h"
#include "support/temp_dir.h"
#include "support/tool_output.h"
#include "xlsx/native_input.h"

namespace quillmere::office::doc::native {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(QUILLMERE_SOURCE_DIR) / "tests/fixtures/office";

control::WorkControl free_work() { return testing::without_deadline(control::ScanControl("files")); }

// The story units of a built document whose piece table covers the main
// text and `subsidiary` further positions.
xlsx::Result<std::vector<char16_t>> units_of(const testing::NativeDoc& doc, std::uint64_t subsidiary) {
    const testing::DocImage image = doc.image();
    const Bytes main(reinterpret_cast<const std::uint8_t*>(image.main.data()), image.main.size());
    const Bytes table(reinterpret_cast<const std::uint8_t*>(image.table.data()), image.table.size());
    QM_TRY(const Fib fib, Fib::header(main));
    QM_TRY(Bytes clx, fib.table(table, kClxPair));
    QM_TRY(const Pieces all, pieces(clx, fib, fib.ccp_text + subsidiary, free_work()));
    return story_units(main, all.pieces, free_work());
}

TEST(DocNativeFiles, PinnedOutcomes) {
    // The application writes an OLE state stream beside the Word streams.
    for (const char* file : {"legacy.doc", "legacy-table-note.doc"}) {
        auto admitted = xlsx::native_input::check(kFixtures / file, false, free_work());
        ASSERT_FALSE(admitted.ok()) << file;
        EXPECT_EQ(admitted.error(), (xlsx::Error{scan::Status::Unsupported,
                                                 "Native DOC input unavailable: opaque or active compound stream /\x01Ole"}))
            << file;
    }
}

TEST(DocNativeFiles, DirectoryAgreesWithOlefile) {
    testing::TempDir dir;
    testing::NativeDoc doc = testing::native_doc(true);
    doc.extra.push_back(testing::CfbNode::stream("\x05SummaryInformation", std::string(64, '\0')));
    doc.extra.push_back(testing::CfbNode::storage("ObjectPool"));
    const auto path = dir.write("listed.doc", doc.file());
    ASSERT_TRUE(check(path, free_work()).ok());

    // The paths as the walk builds them, from the reader's entries.
    auto opened = files::open_regular(path);
    ASSERT_TRUE(opened.ok());
    auto input = std::make_unique<compound::Input>(std::move(opened->fd), free_work(), kAdmissionLabel,
                                                   compound::kReadBudget, compound::kWorkBudget);
    auto file = cfb::File::open(std::move(input), cfb::Mode::Strict);
    ASSERT_TRUE(file.ok());
    std::vector<std::string> ours;
    for (const cfb::Entry& entry : file->entries()) {
        if (!entry.parent) continue;
        std::string name = entry.name;
        for (auto parent = entry.parent; parent && *parent != 0; parent = file->entries()[*parent].parent) {
            name = file->entries()[*parent].name + "/" + name;
        }
        ours.push_back(name);
    }
    std::sort(ours.begin(), ours.end());
    const std::string listed = testing::output_of(
        "/usr/bin/python3 -c \"import olefile,sys; f=olefile.OleFileIO(sys.argv[1]); "
        "print('\\n'.join(sorted('/'.join(p) for p in f.listdir(streams=True, storages=True))))\" '" +
        path.string() + "'");
    std::vector<std::string> theirs;
    std::size_t at = 0;
    while (at < listed.size()) {
        const std::size_t end = listed.find('\n', at);
        theirs.push_back(listed.substr(at, end - at));
        at = end == std::string::npos ? listed.size() : end + 1;
    }
    EXPECT_EQ(ours, theirs);
}

TEST(DocNativeFiles, StoryUnitsAgreeWithCatdoc) {
    std::string text;
    for (int i = 0; i < 200; ++i) {
        text += "Box " + std::to_string(i) + " left the records centre\tin \x93spring\x94 and arrived intact.\r";
    }
    testing::TempDir dir;
    testing::NativeDoc doc = testing::native_doc(false);
    testing::native_text(doc.plan, text, {}, {});
    doc.has_data = false;
    const auto path = dir.write("text.doc", doc.file());
    ASSERT_TRUE(check(path, free_work()).ok());

    auto units = units_of(doc, 0);
    ASSERT_TRUE(units.ok()) << units.error().message;
    std::string utf8;
    for (char16_t u : *units) encoding::append_utf8(utf8, u == 0x0D ? U'\n' : char32_t{u});
    EXPECT_EQ(testing::ascii_words(utf8), testing::ascii_words(testing::output_of("catdoc '" + path.string() + "'")));
}

// A document with a footnote and a footer, as the writer frames them: the
// gate admits it, catdoc reads the text of every story in the order the
// story units hold it, and antiword finds the footnote through its tables.
TEST(DocNativeFiles, StoriesAgreeWithIndependentReaders) {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "Box " + std::to_string(i) + " left the records centre.\r";
    text += "The last box carried a note\x02.\r";
    testing::TempDir dir;
    testing::NativeDoc doc = testing::native_doc(false);
    testing::native_text(doc.plan, text, {}, {});
    doc.has_data = false;
    testing::native_footnote(doc.plan, "\x02 Counted twice.\r");
    testing::native_footer(doc.plan, "Page \x13 PAGE \x14" "1\x15\r", {0x21});
    const auto path = dir.write("stories.doc", doc.file());
    const auto admitted = check(path, free_work());
    ASSERT_TRUE(admitted.ok()) << admitted.error().message;

    const std::uint64_t subsidiary = doc.plan.fib.stories[0] + doc.plan.fib.stories[1] + 1;
    auto units = units_of(doc, subsidiary);
    ASSERT_TRUE(units.ok()) << units.error().message;
    ASSERT_EQ(units->size(), *doc.plan.fib.ccp_text + subsidiary);
    std::string utf8;
    for (char16_t u : *units) encoding::append_utf8(utf8, u < 0x20 ? U' ' : char32_t{u});
    EXPECT_EQ(testing::ascii_words(utf8), testing::ascii_words(testing::output_of("catdoc '" + path.string() + "'")));
    const std::string shown = testing::output_of("antiword '" + path.string() + "'");
    EXPECT_NE(shown.find("note[1]."), std::string::npos) << shown;
    EXPECT_NE(shown.find("[1] Counted twice."), std::string::npos) << shown;
}

}  // namespace
}  // namespace quillmere::office::doc::native
