/*
 * Checks how plain text becomes rows and pages, and how a source file becomes a page count with
 * its record. The layout tests call the text functions directly on strings, with expected rows
 * worked out for a page of 78 columns by 54 rows. The source-text tests go on to decoding and then
 * to real files in a temporary folder, where a result carries a status, messages, a page count
 * and, on request, words. Stops are provoked through a ScanControl that is cancelled, past its
 * deadline or set to give out after a number of checks.
 */
#include "text.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/display_width.h"
#include "support/stops.h"
#include "support/temp_dir.h"

namespace quillmere {
namespace {

using scan::Status;

// Work that no deadline ends and nobody cancels, so a case using it can fail only through its
// text, file or profile.
control::WorkControl free_work(const char* id = "text") {
    return testing::without_deadline(control::ScanControl(id));
}

// `times` counts pieces, not bytes or cells: 40 copies of a three-byte ideograph are 120 bytes but
// 80 cells.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Every line is ended, the last one too. Since a final line break opens no further row, lines(54)
// fills a page of 54 rows exactly.
std::string lines(std::size_t n) { return repeat("line\n", n); }

struct LayoutCase {
    const char* name;
    std::string text;
    bool wrap;
    std::uint64_t pages;
    std::uint64_t rows;
};

TEST(TextLayout, DefaultPageExamples) {
    // A form feed starts a new page, and a page with nothing on it still counts one row:
    // "a\n\f\fb\n" has the groups "a", nothing and "b", so 3 pages and 3 rows. CR LF is one line
    // break, while LF CR is two. Cells wrap at 78, so 157 = 78 + 78 + 1 takes 3 rows, or 1 when
    // clipped. A form feed right after 54 full rows adds no blank page: the 55th line lands on
    // page 2 with or without it.
    const LayoutCase cases[] = {
        {"empty", "", true, 0, 0},
        {"one space", " ", true, 1, 1},
        {"form feed only", "\f", true, 2, 2},
        {"letters then form feed", "abc\f", true, 2, 2},
        {"two form feeds between lines", "a\n\f\fb\n", true, 3, 3},
        {"letter LF", "a\n", true, 1, 1},
        {"letter LF LF", "a\n\n", true, 1, 2},
        {"CR LF alone", "\r\n", true, 1, 1},
        {"letter CR letter", "a\rb", true, 1, 2},
        {"LF CR", "\n\r", true, 1, 2},
        {"78 cells", std::string(78, 'x'), true, 1, 1},
        {"79 cells", std::string(79, 'x'), true, 1, 2},
        {"156 cells", std::string(156, 'x'), true, 1, 2},
        {"157 cells", std::string(157, 'x'), true, 1, 3},
        {"157 cells clipped", std::string(157, 'x'), false, 1, 1},
        {"54 lines", lines(54), true, 1, 54},
        {"55 lines", lines(55), true, 2, 55},
        {"55 lines split after 54", lines(54) + "\f" + lines(1), true, 2, 55},
        {"wide characters wrap", repeat("\xE4\xB8\xAD", 40), true, 1, 2},  // 80 cells
    };
    for (const auto& c : cases) {
        pages::TextProfile profile;
        profile.wrap = c.wrap;
        auto layout = text::paginate(c.text, profile, free_work());
        // ASSERT leaves the whole test at the first failure, which keeps the dereference below
        // from touching a failed result; later cases then do not run.
        ASSERT_TRUE(layout.ok()) << c.name;
        EXPECT_EQ(*layout, (text::Layout{c.pages, c.rows})) << c.name;
    }
}

// Word-processing bodies let a run of spaces hang past the margin: a wrapped
// row of spaces alone adds no row there, while a printout wraps it.
TEST(TextLayout, SpacesHangInWordProcessingRows) {
    // Long enough to cross many rows: wrapped, "a" + 16000 spaces + "b" is 16002 cells, and 205
    // rows hold only 15990, hence 206.
    const std::string spaces(16000, ' ');
    struct Case {
        const char* name;
        std::string text;
        std::uint64_t hang_rows;
        std::uint64_t wrap_rows;
    };
    // When spaces hang, only the next character that is no plain space opens a new row, so "a",
    // the run and "b" take 2 rows. Tabs and no-break spaces do not hang: 19 tabs reach column 76
    // and a 20th would end at 80, past 78, so 100 tabs need 6 rows under either rule. The last
    // case shows that hanging ends with its line: 2 + 1 + 1 rows against three times 206.
    const Case cases[] = {
        {"a run of spaces between two letters", "a" + spaces + "b", 2, 206},
        {"trailing spaces", "word" + spaces, 1, 206},
        {"a line of spaces only", spaces, 1, 206},
        {"leading spaces then a word", std::string(100, ' ') + "word", 2, 2},
        {"a row of spaces between two of letters", std::string(78, 'x') + std::string(78, ' ') + "y", 2, 3},
        {"a wide character across a row end", std::string(77, ' ') + "\xE4\xB8\xAD", 2, 2},
        {"tabs still wrap", std::string(100, '\t'), 6, 6},
        {"no-break spaces still wrap", repeat("\xC2\xA0", 100), 2, 2},
        {"spaces between tabs", "\t" + spaces + "\tz", 2, 206},
        {"each line on its own", "a" + spaces + "b\n" + spaces + "\n\f" + spaces, 4, 618},
    };
    pages::TextProfile profile;
    for (const auto& c : cases) {
        // Both rules run on the same text, so a change meant for one that leaks into the other
        // shows up here.
        for (auto [spaces_rule, rows] : {std::pair{text::Spaces::Hang, c.hang_rows}, std::pair{text::Spaces::Wrap, c.wrap_rows}}) {
            auto layout = text::paginate_with_capacity(c.text, profile, 78, 54, free_work(), spaces_rule);
            ASSERT_TRUE(layout.ok()) << c.name;
            EXPECT_EQ(layout->rows, rows) << c.name << (spaces_rule == text::Spaces::Hang ? " (hang)" : " (wrap)");
        }
    }
    // The source-text layout keeps wrapping them.
    EXPECT_EQ(text::paginate("a" + spaces + "b", profile, free_work())->rows, 206u);
    // Wrapping off: one row a line either way.
    profile.wrap = false;
    EXPECT_EQ(text::paginate_with_capacity("a" + spaces + "b", profile, 78, 54, free_work(), text::Spaces::Hang)->rows, 1u);
    // A long run of spaces is still polled every 4096 characters.
    control::ScanControl scan("text-hang");
    // Four checks pass: for the group, the line and characters 0 and 4096. The fifth, before
    // character 8192, reports the stop, so hanging spaces must not be skipped in one go.
    testing::stop_after_checks(scan, 4, Status::Timeout);
    profile.wrap = true;
    auto stopped = text::paginate_with_capacity(std::string(10000, ' '), profile, 78, 54,
                                                testing::without_deadline(scan), text::Spaces::Hang);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(), Status::Timeout);
}

TEST(TextLayout, LineWidths) {
    struct Case {
        const char* text;
        std::uint32_t tab_width;
        std::uint64_t width;
    };
    // A tab advances to the next multiple of the tab width, by one cell at least: "abcd\tx" goes
    // from 4 to 8, then x makes 9. With width 3, "ab\tc\td" runs 2, 3, 4, 6, 7. Control characters
    // and combining marks take no cell, wide characters take two, and those of ambiguous width
    // take one.
    const Case cases[] = {
        {"\tx", 4, 5},
        {"abcd\tx", 4, 9},
        {"abc\t", 4, 4},
        {"\t\t", 1, 2},
        {"ab\tc\td", 3, 7},
        {"\xE4\xB8\xAD\xE6\x96\x87", 4, 4},  // two CJK ideographs
        {"e\xCC\x81", 4, 1},                 // combining acute accent
        {"\a", 4, 0},
        {"\xC2\x85", 4, 0},                  // a C1 control
        {"\xF0\x9F\x98\x80", 4, 2},          // emoji
        {"\xEF\xBC\xA1", 4, 2},              // fullwidth A
        {"\xC2\xA1", 4, 1},                  // ambiguous
    };
    for (const auto& c : cases) {
        pages::TextProfile profile;
        profile.tab_width = c.tab_width;
        auto w = text::line_width(c.text, profile, free_work());
        ASSERT_TRUE(w.ok()) << c.text;
        EXPECT_EQ(*w, c.width) << c.text;
    }
}

TEST(TextLayout, StopsAndCapacity) {
    control::ScanControl scan("text-stop");
    scan.cancel();
    auto stopped = testing::without_deadline(scan);
    pages::TextProfile profile;
    // An empty line tests nothing; a text is refused before any counting.
    EXPECT_EQ(*text::line_width("", profile, stopped), 0u);
    auto r = text::paginate("x", profile, stopped);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Status::Cancelled);
    EXPECT_TRUE(text::paginate("", profile, stopped).ok());

    // Without capacity the layout refuses instead of dividing by zero.
    EXPECT_EQ(text::paginate_with_capacity("x", profile, 0, 54, free_work()).error(), Status::Damaged);
    EXPECT_EQ(text::paginate_with_capacity("x", profile, 78, 0, free_work()).error(), Status::Damaged);
    profile.wrap = false;
    // With wrapping off the column count is not needed, so zero columns are accepted and the line
    // stays one row.
    EXPECT_EQ(*text::paginate_with_capacity("x", profile, 0, 54, free_work()), (text::Layout{1, 1}));
    // A tab stop is a multiple of the tab width, so a width of zero must be refused as well.
    profile.tab_width = 0;
    EXPECT_EQ(text::line_width("a\tb", profile, free_work()).error(), Status::Damaged);
}

TEST(TextLayout, PollsWithinOneLongLine) {
    // One 10,000-character line: a test per group, per line and before
    // characters 0, 4096 and 8192 of the segment: five in all.
    const std::string line(10000, 'x');
    pages::TextProfile profile;
    // The two limits pin the number of checks from both sides: four are too few and five are
    // enough. Adding or dropping a poll in the layout breaks one of the two branches.
    for (std::uint64_t allowed : {4u, 5u}) {
        control::ScanControl scan("text-seam");
        testing::stop_after_checks(scan, allowed, Status::Timeout);
        auto r = text::paginate(line, profile, testing::without_deadline(scan));
        if (allowed == 4) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), Status::Timeout);
        } else {
            ASSERT_TRUE(r.ok());
            // 128 full rows hold 9984 characters, and the remaining 16 take one more.
            EXPECT_EQ(r->rows, 129u);
        }
    }
}

TEST(TextHelpers, JoinTrimmedLines) {
    EXPECT_EQ(text::join_trimmed_lines(" Re: one\r\n   two \n"), "Re: one two");
    // An empty line in the middle keeps its separator, hence two spaces; a final line break, as
    // above, leaves none behind.
    EXPECT_EQ(text::join_trimmed_lines("a\n\nb"), "a  b");
    EXPECT_EQ(text::join_trimmed_lines(" \t "), "");
    EXPECT_EQ(text::join_trimmed_lines("\xE3\x80\x80x\xC2\xA0"), "x");  // ideographic space, no-break space
}

// ---------------------------------------------------------------- source text

TEST(SourceText, Supports) {
    // Letter case does not matter, only the last extension decides, and folders before the name
    // are ignored. A few well-known names are accepted without an extension.
    for (const char* yes : {"notes.TXT", "Index.HTML", "README", "Makefile", "LICENSE", "archive.tar.txt", "a/b/x.rs",
                            "data.csv", "data.tsv", "dir/Dockerfile", "x.PhP"})
        EXPECT_TRUE(text::supports(yes)) << yes;
    // The bare names count only as the whole name, so "makefile.am" and "README.rst" are judged by
    // their extensions. A leading dot starts no extension, and a stray byte after a known one
    // makes it unknown.
    for (const char* no : {"file.", ".txt", "makefile.am", "README.rst", "photo.png", "x.txt\xFF", "noext"})
        EXPECT_FALSE(text::supports(no)) << no;
}

TEST(SourceText, Decode) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string_view refusal;  // empty: accepted
        std::string text;
        std::string_view label;
    };
    // Texts holding NUL bytes are given with their length, since a plain literal would end at the
    // first NUL; literals are split after "\xFE" or "\xD8" where a following "A" would be read as
    // another hex digit. The UTF-32 mark begins with the UTF-16LE mark, so it has to be recognised
    // first, or the text would be refused for its NULs instead. In the UTF-16LE case the units
    // D83D DE00 form one character, U+1F600. Only a leading mark is dropped; a later one stays in
    // the text.
    const Case cases[] = {
        {"empty", "", "", "", "UTF-8"},
        {"UTF-8 mark only", "\xEF\xBB\xBF", "", "", "UTF-8"},
        {"UTF-16LE mark only", "\xFF\xFE", "", "", "UTF-16LE BOM"},
        {"UTF-16LE", std::string("\xFF\xFE" "A\0\x3D\xD8\x00\xDE", 8), "", "A\xF0\x9F\x98\x80", "UTF-16LE BOM"},
        {"UTF-16BE", std::string("\xFE\xFF\0h\0i", 6), "", "hi", "UTF-16BE BOM"},
        {"UTF-32", std::string("\xFF\xFE\0\0A\0\0\0", 8), text::kUtf32, "", ""},
        {"truncated UTF-16", std::string("\xFF\xFE" "A\0B", 5), text::kTruncatedUtf16, "", ""},
        {"lone surrogate", std::string("\xFF\xFE\0\xD8" "A\0", 6), text::kInvalidUtf16, "", ""},
        {"Latin-1", "caf\xE9", text::kNeedsUtf8, "", ""},
        {"NUL", std::string("a\0b", 3), text::kControls, "", ""},
        {"vertical tab", "a\vb", text::kControls, "", ""},
        {"escape", "a\x1b[0m", text::kControls, "", ""},
        {"NEL", "a\xC2\x85", text::kControls, "", ""},
        {"controls allowed", "a\tb\fc\r\nd", "", "a\tb\fc\r\nd", "UTF-8"},
        {"inner BOM kept", "a\xEF\xBB\xBF", "", "a\xEF\xBB\xBF", "UTF-8"},
        {"UTF-16 control", std::string("\xFF\xFE\x07\0", 4), text::kControls, "", ""},
    };
    for (const auto& c : cases) {
        auto d = text::decode(c.bytes);
        if (!c.refusal.empty()) {
            ASSERT_FALSE(d.ok()) << c.name;
            EXPECT_EQ(d.error(), c.refusal) << c.name;
        } else {
            ASSERT_TRUE(d.ok()) << c.name;
            EXPECT_EQ(d->text, c.text) << c.name;
            EXPECT_EQ(d->encoding, c.label) << c.name;
        }
    }
}

TEST(SourceText, RecordOfAThreeLineFile) {
    testing::TempDir dir;
    auto path = dir.write("three.txt", "one two\nthree\nfour\n");
    // The last argument asks for the word count, which comes back beside the outcome rather than
    // inside it.
    auto counts = text::source_counts(path, free_work(), pages::TextProfile{}, true);
    ASSERT_EQ(counts.outcome.status, Status::Ok);
    EXPECT_TRUE(counts.outcome.messages.empty());
    ASSERT_TRUE(counts.words.has_value());
    EXPECT_EQ(*counts.words, 4u);
    ASSERT_TRUE(counts.outcome.page_count.has_value());
    const pages::PageCount& pc = *counts.outcome.page_count;
    EXPECT_EQ(pc.pages, 1u);
    EXPECT_EQ(pc.basis, pages::PageBasis::Estimated);
    EXPECT_EQ(pc.method, "source-text-layout");
    EXPECT_EQ(pc.method_version, "quillmere-source-text/1");
    // Compared as whole JSON text, so the order of keys counts too. The capacity follows from the
    // profile below: 612 - 2 x 72 = 468 points of width over cells of 0.6 x 10 = 6 gives 78
    // columns, and 792 - 144 = 648 points over lines of 12 gives 54 rows.
    EXPECT_EQ(json::to_string(pc.supporting),
              R"({"encoding":"UTF-8","linesPerPage":54,"printableColumns":78,"printableRows":3})");
    // The width method is taken from its constant, so a new label there needs no edit here, while
    // any other change to the profile does.
    EXPECT_EQ(json::to_string(pc.profile),
              std::string(R"({"cellAdvanceEm":0.6,"countWords":true,"font":"Courier","fontSizePoints":10,)"
                          R"("kind":"sourceText","lineSpacingPercent":120,"marginPoints":72,)"
                          R"("paperHeightPoints":792,"paperWidthPoints":612,"tabWidth":4,"version":1,)"
                          R"("widthMethod":")") +
                  std::string(display_width::kLabel) + R"(","wrap":true})");
    ASSERT_EQ(pc.limitations.size(), 2u);
    EXPECT_EQ(pc.limitations[0], text::kLimitationText);
    EXPECT_EQ(pc.limitations[1], text::kLimitationWrap);
    // validate returns a value only when it has something to object to.
    EXPECT_FALSE(pc.validate().has_value());

    pages::TextProfile clip;
    // Clipping changes the second limitation, because the record must say how long lines were
    // treated.
    clip.wrap = false;
    auto clipped = text::count_controlled(path, free_work(), clip);
    ASSERT_EQ(clipped.status, Status::Ok);
    EXPECT_EQ(clipped.page_count->limitations[1], text::kLimitationClip);
}

TEST(SourceText, EmptyAndMarkOnlyFiles) {
    testing::TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        std::string_view label;
    };
    // A file with nothing but a mark is a success with zero pages, not a failure, and its label
    // still tells which mark was found. The word count is a present 0, distinct from the absent
    // one of a failed or unasked count.
    for (const Case& c : {Case{"empty.txt", "", "UTF-8"}, Case{"bom.txt", "\xEF\xBB\xBF", "UTF-8"},
                          Case{"le.txt", "\xFF\xFE", "UTF-16LE BOM"}}) {
        auto counts = text::source_counts(dir.write(c.name, c.bytes), free_work(), pages::TextProfile{}, true);
        ASSERT_EQ(counts.outcome.status, Status::Ok) << c.name;
        EXPECT_EQ(counts.outcome.page_count->pages, 0u);
        EXPECT_EQ(*counts.outcome.page_count->supporting.get("printableRows"), json::Value(0));
        EXPECT_EQ(*counts.outcome.page_count->supporting.get("encoding")->as_string(), c.label);
        EXPECT_EQ(counts.words, std::optional<std::uint64_t>(0));
    }
}

TEST(SourceText, Failures) {
    testing::TempDir dir;
    const auto good = dir.write("good.txt", "hello\n");
    const auto latin = dir.write("latin.txt", "caf\xE9\n");
    pages::TextProfile bad_tab;
    bad_tab.tab_width = 0;
    pages::TextProfile small_font;
    small_font.font_size_points = 5;
    pages::TextProfile no_area;
    no_area.paper_width_points = 144;
    no_area.paper_height_points = 144;
    no_area.margin_points = 71;
    no_area.font_size_points = 72;
    struct Case {
        const char* name;
        std::filesystem::path path;
        pages::TextProfile profile;
        Status status;
        std::string_view message;
    };
    const Case cases[] = {
        {"tab width 0", good, bad_tab, Status::Damaged, pages::kInvalidTextProfile},
        {"font 5", good, small_font, Status::Damaged, pages::kInvalidTextProfile},
        {"no printable area", good, no_area, Status::Damaged, pages::kNoPrintableArea},
        {"not UTF-8", latin, {}, Status::Unsupported, text::kNeedsUtf8},
        {"a folder", dir.path(), {}, Status::Inaccessible, files::kNotRegular},
    };
    // Words are asked for in each case, so their absence shows that a failure hands back no
    // partial counts.
    for (const auto& c : cases) {
        auto counts = text::source_counts(c.path, free_work(), c.profile, true);
        EXPECT_EQ(counts.outcome.status, c.status) << c.name;
        EXPECT_EQ(counts.outcome.messages, std::vector<std::string>{std::string(c.message)}) << c.name;
        EXPECT_FALSE(counts.outcome.page_count.has_value()) << c.name;
        EXPECT_FALSE(counts.words.has_value()) << c.name;
    }
    // The system's own error text is passed on, with the error number in the form expected here.
    auto missing = text::source_counts(dir.path() / "missing.txt", free_work(), {}, false);
    EXPECT_EQ(missing.outcome.status, Status::Inaccessible);
    EXPECT_EQ(missing.outcome.messages, std::vector<std::string>{"No such file or directory (os error 2)"});
}

TEST(SourceText, SizeLimitOnSparseFiles) {
    testing::TempDir dir;
    // Sparse files of spaces would be NULs: fill the limit with a real text
    // of the right size only where it is read.
    const auto at_limit = dir.path() / "limit.txt";
    {
        // Each 64-byte stretch is 63 letters and a line break, short enough for one row, so a
        // block holds 1024 rows. The 262144 rows expected below are 256 such blocks, or 16 MiB.
        std::string block(65536, 'a');
        for (std::size_t i = 63; i < block.size(); i += 64) block[i] = '\n';
        std::string bytes;
        for (std::uint64_t n = 0; n < text::kSizeLimit / block.size(); ++n) bytes += block;
        dir.write("limit.txt", bytes);
    }
    ASSERT_EQ(std::filesystem::file_size(at_limit), text::kSizeLimit);
    auto counts = text::source_counts(at_limit, free_work(), pages::TextProfile{}, false);
    ASSERT_EQ(counts.outcome.status, Status::Ok);
    EXPECT_EQ(*counts.outcome.page_count->supporting.get("printableRows"), json::Value(262144));

    // One byte more is refused by its size, without reading (a sparse file of NULs).
    const auto over = dir.write("over.txt", "");
    std::filesystem::resize_file(over, text::kSizeLimit + 1);
    auto refused = text::source_counts(over, free_work(), pages::TextProfile{}, true);
    // Had the NULs been decoded, the answer would be Unsupported or some other refusal of the
    // content, not a limit.
    EXPECT_EQ(refused.outcome.status, Status::ResourceLimit);
    EXPECT_EQ(refused.outcome.messages, std::vector<std::string>{std::string(text::kSizeLimitMessage)});
}

TEST(SourceText, Stops) {
    testing::TempDir dir;
    const auto path = dir.write("a.txt", "some words here\n");
    {
        // Stopped before the call: the stop message whatever the profile.
        control::ScanControl scan("text-stopped");
        scan.cancel();
        pages::TextProfile bad;
        // Unsuitable on purpose: the stop has to be reported ahead of any complaint about the
        // profile.
        bad.version = 2;
        auto counts = text::source_counts(path, testing::without_deadline(scan), bad, true);
        EXPECT_EQ(counts.outcome.status, Status::Cancelled);
        EXPECT_EQ(counts.outcome.messages, std::vector<std::string>{std::string(text::kStopped)});
        EXPECT_FALSE(counts.words.has_value());
    }
    {
        // A deadline already passed.
        control::ScanControl scan("text-deadline");
        // The deadline is the moment the scan started, so it has passed by the first check without
        // any waiting.
        auto counts = text::source_counts(path, control::WorkControl::with_deadline(scan, scan.started()),
                                          pages::TextProfile{}, false);
        EXPECT_EQ(counts.outcome.status, Status::Timeout);
    }
    {
        // A stop during the read, then found again by the final test.
        control::ScanControl scan("text-resource");
        testing::stop_after_checks(scan, 1, Status::ResourceLimit);
        auto counts = text::source_counts(path, testing::without_deadline(scan), pages::TextProfile{},
                                          true);
        EXPECT_EQ(counts.outcome.status, Status::ResourceLimit);
        // The status is the one an oversized file gets, but the message is that of a stop: the
        // message, not the status, tells the two apart.
        EXPECT_EQ(counts.outcome.messages, std::vector<std::string>{std::string(text::kStopped)});
    }
}

}  // namespace
}  // namespace quillmere
