// XLS workbooks through the spreadsheet entry: the dispatcher's XLS reader,
// the printable-page estimate relabelled as Standard pages, and the notes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/biff_writer.h"
#include "support/stops.h"
#include "support/temp_dir.h"
#include "xlsx/biff.h"
#include "xlsx/counting.h"
#include "xlsx/workbook.h"

namespace quillmere::xlsx {
namespace {

namespace b = quillmere::testing::biff;

// Counts with the estimate profile and without a deadline, so that a slow machine cannot turn an
// expected count into a stop.
readers::SheetCounts count(const std::filesystem::path& path, pages::SpreadsheetProfile profile = {}) {
    auto work = testing::without_deadline(control::ScanControl("xls-route"));
    return counting::count_with_counting_profile(path, work, profile, pages::SpreadsheetCountingProfile::estimate());
}

b::Book numbers() {
    b::Book book;
    b::Sheet& s = book.sheet("Data");
    // ROW records give the reader exact row heights; without them it would report a reason instead
    // of a geometry. The loop below then makes 60 × 2 = 120 numeric cells.
    s.rows = true;
    for (std::uint16_t r = 0; r < 60; ++r) s.number(r, 0, r).number(r, 1, r * 2.0);
    return book;
}

TEST(XlsRoute, NumericWorkbookGetsStandardPages) {
    quillmere::testing::TempDir dir;
    auto got = count(dir.write("book.xls", numbers().file()));
    ASSERT_EQ(got.outcome.status, scan::Status::Ok) << (got.outcome.messages.empty() ? "" : got.outcome.messages[0]);
    ASSERT_TRUE(got.metrics);
    EXPECT_EQ(got.metrics->format, "XLS");
    EXPECT_EQ(got.metrics->populated_cells, 120u);
    ASSERT_TRUE(got.outcome.page_count);
    const pages::PageCount& c = *got.outcome.page_count;
    EXPECT_EQ(c.method, "xls-cell-geometry");
    EXPECT_EQ(c.method_version, "quillmere-xls-standard/1");
    EXPECT_EQ(c.basis, pages::PageBasis::Estimated);
    // The usable height is 11 - 2 = 9 inches, or 648 pt, and 648 / 15 = 43.2 leaves 43 whole rows,
    // so 60 rows need a second page.
    EXPECT_EQ(c.pages, 2u);  // 60 rows of 15 pt on Letter with 1 inch margins: 43 rows a page
    EXPECT_EQ(*c.profile.get("format")->as_string(), "XLS");
    EXPECT_EQ(*c.supporting.get("parserVersion")->as_string(), *got.metrics->parser_version);
    // The whole vector is compared, so a changed order or an additional note fails too.
    EXPECT_EQ(got.outcome.messages, (std::vector<std::string>{std::string(kXlsNote), std::string(counting::kXlsStandardNote)}));
}

TEST(XlsRoute, SavedPrintLayoutAndFailuresLeaveNoXlsPages) {
    quillmere::testing::TempDir dir;
    pages::SpreadsheetProfile saved;
    // Asking for the saved print layout rules out the estimate: the status stays Ok, but there are
    // no pages and the last message says so.
    saved.saved_print_layout = true;
    auto got = count(dir.write("book.xls", numbers().file()), saved);
    ASSERT_EQ(got.outcome.status, scan::Status::Ok);
    EXPECT_FALSE(got.outcome.page_count);
    ASSERT_FALSE(got.outcome.messages.empty());
    EXPECT_EQ(got.outcome.messages.back(), counting::kXlsPagesUnavailable);

    b::Book text = numbers();
    // One text cell takes away the XLS cell geometry, so the count falls back to the standard grid
    // and keeps that method's name.
    text.sheets[0].label(70, 0, "note");
    auto grid = count(dir.write("text.xls", text.file()));
    ASSERT_TRUE(grid.outcome.page_count);
    EXPECT_EQ(grid.outcome.page_count->method, "spreadsheet-standard-grid");

    // Two bytes cannot hold a compound file header, so the read fails and leaves no metrics.
    auto broken = count(dir.write("broken.xls", "PK"));
    EXPECT_EQ(broken.outcome.status, scan::Status::Damaged);
    EXPECT_FALSE(broken.metrics);
}

}  // namespace
}  // namespace quillmere::xlsx
