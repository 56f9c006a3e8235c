/*
 * Pins down the arithmetic that turns sheet geometry into page counts. The tests start with bands,
 * which packs column widths or row heights into pages, go on to workbook, which multiplies the
 * pages across and down for each printed area, and end with standard_grid, the coarser fallback
 * with fixed cell sizes. Small builders make metrics in memory, so no file is read. Lengths in the
 * layout are whole thousandths of a point, while the profile uses points. Refusals and stops come
 * back as error text, which is compared in full.
 */
#include "xlsx/estimate.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "support/stops.h"

namespace quillmere::xlsx::layout {
namespace {

using scan::Status;

// Gives each call its own control with no deadline, so only the tests that set a stop themselves
// can be interrupted.
control::WorkControl fresh() { return testing::without_deadline(control::ScanControl("estimate-test")); }

// A worksheet whose populated cells span `bounds` (all visible).
SheetMetrics sheet(std::string name, std::optional<Rect> bounds, std::string visibility = "visible") {
    // A Rect runs left column, first row, right column, last row, so Rect{1, 1, 10, 100} is ten
    // columns by a hundred rows.
    SheetMetrics s{std::move(name), std::move(visibility)};
    // Both bounds are set alike, so including hidden content does not by itself change the range
    // of a sheet built here.
    s.layout.populated = s.layout.visible_populated = bounds;
    s.populated_cells = bounds ? 1 : 0;
    return s;
}

// Format and parser version stay unset, which the grid record writes as null.
XlsxMetrics book(std::vector<SheetMetrics> sheets, std::vector<Chartsheet> charts = {}) {
    return *XlsxMetrics::from_sheets(std::nullopt, std::nullopt, std::move(sheets), std::move(charts));
}

// Switches from Standard pages to the layout stored in the sheet: its paper, margins, scale, print
// areas, breaks and fit to page.
pages::SpreadsheetProfile saved() {
    pages::SpreadsheetProfile p;
    p.saved_print_layout = true;
    return p;
}

// Returns a reference into the count's own JSON, so the count must outlive it. The first sheet
// must have at least one area, because the lookups are dereferenced unchecked.
const json::Value& first_area(const pages::PageCount& count) {
    return *count.supporting.get("sheets")->at(0)->get("areas")->at(0);
}

std::uint64_t u64(const json::Value& v, std::string_view key) { return *v.get(key)->as_u64(); }

// ---------------------------------------------------------------- bands

TEST(XlsxBands, WorkedNumbers) {
    // Extents are thousandths of a point: 48,000 is a 48 pt column, and 468,000 is 612 pt of paper
    // less two margins of 72 pt.
    const auto work = fresh();
    const BandScale full = BandScale::by_percent(100);
    // Letter, 72 pt margins: 468,000 printable; ten 48,000 columns take two pages.
    const std::vector<std::uint64_t> ten(10, 48'000);
    EXPECT_EQ(*bands(ten, 1, 468'000, full, nullptr, work), 2u);
    // Nine columns make 432,000 and fit. The tenth brings the sum to 480,000, over the limit, and
    // opens the second page above.
    EXPECT_EQ(*bands(std::vector<std::uint64_t>(9, 48'000), 1, 468'000, full, nullptr, work), 1u);
    // An oversized column spans three pages and leaves 64,000 used on the third.
    EXPECT_EQ(*bands(std::vector<std::uint64_t>{1'000'000}, 1, 468'000, full, nullptr, work), 3u);
    // 1,000,000 is two full pages of 468,000 plus 64,000, and the next column continues on that
    // third page.
    EXPECT_EQ(*bands(std::vector<std::uint64_t>{1'000'000, 48'000}, 1, 468'000, full, nullptr, work), 3u);
    // 64,000 + 404,000 is exactly 468,000, and a page filled to the limit still fits. One unit
    // more, in the next line, opens a fourth page.
    EXPECT_EQ(*bands(std::vector<std::uint64_t>{1'000'000, 404'000}, 1, 468'000, full, nullptr, work), 3u);
    EXPECT_EQ(*bands(std::vector<std::uint64_t>{1'000'000, 404'001}, 1, 468'000, full, nullptr, work), 4u);
    // Scaling: percent against the extent × 100, factor against the extent.
    EXPECT_EQ(*bands(ten, 1, 240'000, BandScale::by_percent(50), nullptr, work), 1u);
    // 480,000 × 50 is 24,000,000, the same as 240,000 × 100, so the line above fits exactly. With
    // 239,999 the limit is 23,999,900 and a second page is needed. Multiplying both sides keeps
    // the percent comparison in whole numbers.
    EXPECT_EQ(*bands(ten, 1, 239'999, BandScale::by_percent(50), nullptr, work), 2u);
    EXPECT_EQ(*bands(ten, 1, 240'000, BandScale::by_factor(0.5), nullptr, work), 1u);
    EXPECT_EQ(*bands(ten, 1, 239'999, BandScale::by_factor(0.5), nullptr, work), 2u);
    // Zero is how a hidden row or column appears here. A range that is entirely hidden takes no
    // page, just like an empty one.
    EXPECT_EQ(*bands(std::vector<std::uint64_t>(3, 0), 1, 468'000, full, nullptr, work), 0u);
    EXPECT_EQ(*bands({}, 1, 468'000, full, nullptr, work), 0u);
}

TEST(XlsxBands, ManualBreaks) {
    const auto work = fresh();
    const BandScale full = BandScale::by_percent(100);
    // Forty rows of 15 pt make 600,000, within the 648,000 of one page, so a second page can come
    // only from a break.
    const std::vector<std::uint64_t> forty(40, 15'000);
    // A break names the row it follows: 20 ends the page after row 20, and row 21 starts the next.
    const std::set<std::uint32_t> after20{20};
    EXPECT_EQ(*bands(forty, 1, 648'000, full, nullptr, work), 1u);
    EXPECT_EQ(*bands(forty, 1, 648'000, full, &after20, work), 2u);
    // A break before the region's first row adds nothing.
    const std::set<std::uint32_t> before{4};
    // The second argument is the number of the first row, so this region covers rows 5 to 44 and
    // the break after row 4 lies outside it.
    EXPECT_EQ(*bands(forty, 5, 648'000, full, &before, work), 1u);
    // A break followed by a hidden row is never tested.
    std::vector<std::uint64_t> gap(10, 15'000);
    gap[5] = 0;  // row 6
    const std::set<std::uint32_t> after5{5};
    // The break after row 5 is looked at when row 6 is placed. Row 6 has no height and is skipped,
    // and the break goes with it. It is not carried over to row 7.
    EXPECT_EQ(*bands(gap, 1, 648'000, full, &after5, work), 1u);
    gap[5] = 15'000;
    EXPECT_EQ(*bands(gap, 1, 648'000, full, &after5, work), 2u);
}

TEST(XlsxBands, OversizedAxesAndStops) {
    const auto work = fresh();
    // whole_axes refuses any single row or column larger than a page, where bands would split it.
    // An extent equal to the page passes.
    EXPECT_TRUE(whole_axes(std::vector<std::uint64_t>{468'000}, 468'000, 100, "XLSB", "row", work));
    // The oversized entry comes second, so the test also shows that the search goes beyond the
    // first one.
    auto over = whole_axes(std::vector<std::uint64_t>{1, 468'001}, 468'000, 100, "XLSB", "row", work);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(),
              "XLSB oversized row exceeds the selected printable page at 100%: clipping or splitting within one row is "
              "unavailable");
    // At 50 percent, 936,000 shrinks to exactly 468,000 and fits.
    EXPECT_TRUE(whole_axes(std::vector<std::uint64_t>{936'000}, 468'000, 50, "XLS", "column", work));

    control::ScanControl scan("bands-stop");
    // One check is allowed and the next one fails, so the error proves that a long list is checked
    // again while it is being packed.
    testing::stop_after_checks(scan, 1, Status::Cancelled);
    const auto stopping = testing::without_deadline(scan);
    auto stopped = bands(std::vector<std::uint64_t>(8193, 1), 1, 10, BandScale::by_percent(100), nullptr, stopping);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "Spreadsheet pagination stopped: Cancelled");
}

// ---------------------------------------------------------------- printable pages

TEST(XlsxPrintablePages, RecordOfStandardPages) {
    // Data alone yields pages. Empty is visible but has no cells, Hidden is out of scope, and a
    // chart sheet that is not visible does not block the count.
    XlsxMetrics m = book({sheet("Data", Rect{1, 1, 10, 100}), sheet("Empty", std::nullopt),
                          sheet("Hidden", Rect{1, 1, 1, 1}, "hidden")},
                         {{"Chart", "veryHidden"}});
    auto count = workbook(m, pages::SpreadsheetProfile{}, fresh());
    ASSERT_TRUE(count) << count.error();
    // 10 columns: H 2; 100 rows of 15 pt in 648 pt: V 3.
    EXPECT_EQ(count->pages, 6u);
    EXPECT_EQ(count->basis, pages::PageBasis::Estimated);
    EXPECT_EQ(count->method, "spreadsheet-cell-layout");
    EXPECT_EQ(count->method_version, "quillmere-spreadsheet/1");
    // The text is compared whole, so a new, renamed or missing profile key fails here.
    EXPECT_EQ(json::to_text(count->profile),
              R"({"columnFont":"Calibri 11, maximum digit 7px at 96dpi","includeHidden":false,"kind":"spreadsheet",)"
              R"("marginPoints":72,"paperHeightPoints":792,"paperWidthPoints":612,"savedPrintLayout":false,)"
              R"("scalePercent":100,"version":1})");
    EXPECT_EQ(count->limitations, (std::vector<std::string>{std::string(kCellLayoutLimitation1),
                                                            std::string(kCellLayoutLimitation2)}));
    // Empty stays in the record with no areas and 0 pages, while Hidden is left out altogether.
    // Rows fit 43 to a page (645 of 648 pt), so 100 rows need three pages down.
    EXPECT_EQ(json::to_text(count->supporting),
              R"({"sheets":[{"areas":[{"firstRow":1,"horizontalPages":2,"lastRow":100,"leftColumn":1,"pages":6,)"
              R"("rightColumn":10,"scalePercent":100.0,"verticalPages":3}],"marginsPoints":[72.0,72.0,72.0,72.0],)"
              R"("name":"Data","pages":6,"paperHeightPoints":792.0,"paperWidthPoints":612.0},)"
              R"({"areas":[],"marginsPoints":[72.0,72.0,72.0,72.0],"name":"Empty","pages":0,)"
              R"("paperHeightPoints":792.0,"paperWidthPoints":612.0}]})");

    // Nothing in scope: no pages.
    auto none = workbook(book({sheet("H", Rect{1, 1, 1, 1}, "hidden")}), pages::SpreadsheetProfile{}, fresh());
    ASSERT_TRUE(none);
    // Having nothing to print is a valid result of 0 pages, not an error.
    EXPECT_EQ(none->pages, 0u);
    EXPECT_EQ(json::to_text(none->supporting), R"({"sheets":[]})");
}

// Each case takes a workbook that would be accepted, makes the change that spoils it, and expects
// one exact message and no count.
TEST(XlsxPrintablePages, RefusedWorkbooks) {
    struct Case {
        std::string what;
        // Receives both the workbook and the profile, because some refusals apply only under a
        // certain profile.
        std::function<void(XlsxMetrics&, pages::SpreadsheetProfile&)> change;
        std::string error;
    };
    const Case cases[] = {
        {"profile", [](XlsxMetrics&, pages::SpreadsheetProfile& p) { p.scale_percent = 9; },
         "Choose valid spreadsheet paper, margins and scale"},
        {"visible chartsheet", [](XlsxMetrics& m, pages::SpreadsheetProfile&) { m.chartsheets.push_back({"C", "visible"}); },
         "Chartsheet printable pages are unavailable"},
        {"hidden chartsheet with hidden content",
         [](XlsxMetrics& m, pages::SpreadsheetProfile& p) {
             // The hidden chart sheet is harmless until hidden content is asked for. The two
             // changes are needed together.
             m.chartsheets.push_back({"C", "hidden"});
             p.include_hidden = true;
         },
         "Chartsheet printable pages are unavailable"},
        {"geometry", [](XlsxMetrics& m, pages::SpreadsheetProfile&) { m.sheets[0].layout.geometry_reason = "Bad rows"; },
         "Bad rows"},
        {"unavailable, sorted",
         [](XlsxMetrics& m, pages::SpreadsheetProfile&) {
             // The reasons are given in reverse order and must come out sorted, joined by a
             // semicolon.
             m.sheets[0].layout.unavailable = {std::string(kUnsupportedPaper), std::string(kDrawings)};
         },
         "Drawing and embedded-object print extents are unavailable; Unsupported saved paper size"},
        {"print area reason under saved layout",
         [](XlsxMetrics& m, pages::SpreadsheetProfile& p) {
             // Without saved() this reason would be ignored, as the check after the loop shows.
             m.sheets[0].layout.print_area_reason = "Print range lacks a valid local sheet";
             p = saved();
         },
         "Print range lacks a valid local sheet"},
        {"printed headings",
         [](XlsxMetrics& m, pages::SpreadsheetProfile& p) {
             m.sheets[0].layout.print_headings = true;
             p = saved();
         },
         "Printed row and column headings are unavailable"},
        {"margins consume the width",
         [](XlsxMetrics& m, pages::SpreadsheetProfile& p) {
             m.sheets[0] = sheet("Empty", std::nullopt);
             // 562,000 + 50,000 is the full 612,000 of the paper width. The sheet is empty on
             // purpose: margins are checked even when there is nothing to place.
             m.sheets[0].layout.margin_left = 562'000;
             m.sheets[0].layout.margin_right = 50'000;
             p = saved();
         },
         "No printable spreadsheet width"},
        {"margins consume the landscape height",
         [](XlsxMetrics& m, pages::SpreadsheetProfile& p) {
             // Landscape turns the paper, so its height is 612 pt and the top margin alone uses it
             // up. In portrait, 180 pt would remain below that margin.
             m.sheets[0].layout.landscape = true;
             m.sheets[0].layout.margin_top = 612'000;
             p = saved();
         },
         "No printable spreadsheet height"},
        {"fit to page below 10 percent",
         [](XlsxMetrics& m, pages::SpreadsheetProfile& p) {
             // 200 columns of 48 pt are 9,600 pt wide. Even at 10 percent they need 960 pt, more
             // than the whole 612 pt sheet.
             m.sheets[0] = sheet("Wide", Rect{1, 1, 200, 1});
             m.sheets[0].layout.fit_to_page = true;
             p = saved();
         },
         "Fit-to-page requires a scale below 10 percent"},
    };
    for (const Case& c : cases) {
        // Workbook and profile are rebuilt for each case, so one change cannot leak into the next.
        XlsxMetrics m = book({sheet("Data", Rect{1, 1, 2, 2})});
        pages::SpreadsheetProfile p;
        c.change(m, p);
        auto count = workbook(m, p, fresh());
        ASSERT_FALSE(count) << c.what;
        EXPECT_EQ(count.error(), c.error) << c.what;
    }
    // Standard pages ignore the saved print-area reason and headings.
    XlsxMetrics m = book({sheet("Data", Rect{1, 1, 2, 2})});
    m.sheets[0].layout.print_area_reason = "Print range lacks a valid local sheet";
    m.sheets[0].layout.print_headings = true;
    EXPECT_TRUE(workbook(m, pages::SpreadsheetProfile{}, fresh()));
}

TEST(XlsxPrintablePages, SavedLayoutGeometry) {
    // Landscape A4, saved margins and scale, hidden rows and columns.
    SheetMetrics s = sheet("S", Rect{1, 1, 12, 60});
    // A reference, so later edits through `l` change `s`. Each book({s}) copies `s` as it is then,
    // and a count already made is not affected.
    SheetLayout& l = s.layout;
    l.paper_width = 595'000;
    l.paper_height = 842'000;
    // Paper is stored upright and swapped when used: the page becomes 842 pt wide and 595 pt high,
    // leaving 770 by 523 pt inside the 36 pt margins.
    l.landscape = true;
    l.margin_left = l.margin_right = l.margin_top = l.margin_bottom = 36'000;
    l.scale = 50;
    // Columns 3 to 4 are hidden but keep a stored width of 100 pt. It plays no part at first and
    // matters once hidden content is included.
    l.column_geometry(3, 4, 100'000, true);
    l.row_geometry(10, 19, 15'000, true);
    auto count = workbook(book({s}), saved(), fresh());
    ASSERT_TRUE(count) << count.error();
    const json::Value& sheet_object = *count->supporting.get("sheets")->at(0);
    EXPECT_EQ(*sheet_object.get("paperWidthPoints")->as_f64(), 842.0);
    EXPECT_EQ(*sheet_object.get("paperHeightPoints")->as_f64(), 595.0);
    EXPECT_EQ(json::to_text(*sheet_object.get("marginsPoints")), "[36.0,36.0,36.0,36.0]");
    // 10 visible columns × 24 pt in 770 pt: 1 page; 50 visible rows × 7.5 pt in 523 pt: 1 page.
    EXPECT_EQ(count->pages, 1u);
    EXPECT_EQ(*first_area(*count).get("scalePercent")->as_f64(), 50.0);

    // With hidden content the columns count at their stored width.
    pages::SpreadsheetProfile all = saved();
    all.include_hidden = true;
    l.scale = 100;
    // The width for columns with no geometry of their own. Columns 3 and 4 keep their 100 pt.
    l.default_column_width = 96'000;
    count = workbook(book({s}), all, fresh());
    ASSERT_TRUE(count) << count.error();
    // 10 × 96 pt + 2 × 100 pt = 1,160 pt in 770 pt: 2 pages across; 60 rows × 15 pt in 523 pt: 2 down.
    EXPECT_EQ(u64(first_area(*count), "horizontalPages"), 2u);
    EXPECT_EQ(u64(first_area(*count), "verticalPages"), 2u);

    // A fractional saved scale counts by factor.
    l.scale = 33.3;
    count = workbook(book({s}), saved(), fresh());
    ASSERT_TRUE(count) << count.error();
    EXPECT_DOUBLE_EQ(*first_area(*count).get("scalePercent")->as_f64(), 33.3);
}

TEST(XlsxPrintablePages, PrintAreasMergesAndBreaks) {
    SheetMetrics s = sheet("S", Rect{1, 1, 2, 2});
    // Starting from columns 1 to 2 and rows 1 to 2, the first range touches the bounds and widens
    // them to 4 by 4. The second starts at 5,5, does not touch them and is passed over. The third
    // widens them to column 8 and row 5. The second would touch now, but is not tried again, so
    // the last row stays 5 and not 6.
    s.layout.merged = {Rect{2, 2, 4, 4}, Rect{5, 5, 6, 6}, Rect{4, 4, 8, 5}};
    // Standard pages widen the populated bounds (each range once, in order).
    auto standard = workbook(book({s}), pages::SpreadsheetProfile{}, fresh());
    ASSERT_TRUE(standard);
    EXPECT_EQ(u64(first_area(*standard), "rightColumn"), 8u);
    EXPECT_EQ(u64(first_area(*standard), "lastRow"), 5u);
    // Saved print areas are used as they are.
    s.layout.print_areas = {Rect{1, 1, 2, 2}, Rect{1, 1, 12, 1}};
    auto areas = workbook(book({s}), saved(), fresh());
    ASSERT_TRUE(areas);
    EXPECT_EQ(u64(first_area(*areas), "rightColumn"), 2u);
    // The first area fits on one page. The second has twelve columns, 576 pt, against the 511.2 pt
    // that the default saved margins leave, so it takes two.
    EXPECT_EQ(areas->pages, 1u + 2u);

    // A manual row break at 20 in rows 1..40: two pages down; ignored under fit to page.
    SheetMetrics b = sheet("B", Rect{1, 1, 1, 40});
    b.layout.row_breaks = {20};
    // A break after column 0 lies before the first column and must add nothing.
    b.layout.column_breaks = {0};
    auto broken = workbook(book({b}), saved(), fresh());
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->pages, 2u);
    EXPECT_EQ(broken->method_version, "quillmere-spreadsheet/1");
    // Standard pages ignore saved breaks: 600 pt of rows fit into 648 pt.
    EXPECT_EQ(workbook(book({b}), pages::SpreadsheetProfile{}, fresh())->pages, 1u);
    b.layout.fit_to_page = true;
    // Zero means no limit in that direction. With both at zero there is nothing to fit to, and the
    // saved scale applies.
    b.layout.fit_to_width = b.layout.fit_to_height = 0;
    b.layout.scale = 200;
    auto unconstrained = workbook(book({b}), saved(), fresh());
    ASSERT_TRUE(unconstrained);
    // Scaled by the saved 200 percent, breaks ignored: 40 × 30 pt in 684 pt.
    EXPECT_EQ(unconstrained->pages, 2u);
    // The method version follows the fit-to-page setting, even when no fitting takes place. The
    // saved layout with plain breaks above stays at version 1.
    EXPECT_EQ(unconstrained->method_version, "quillmere-spreadsheet/2");
}

TEST(XlsxPrintablePages, FitToPageBisects) {
    // 20 columns of 48 pt at 0.7 in margins (511.2 pt printable): two pages wide.
    SheetMetrics s = sheet("S", Rect{1, 1, 20, 3});
    s.layout.fit_to_page = true;
    // Removes the limit on height, so only the width, left at its default of one page, decides the
    // scale.
    s.layout.fit_to_height = 0;
    auto count = workbook(book({s}), saved(), fresh());
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(count->pages, 1u);
    EXPECT_EQ(count->method_version, "quillmere-spreadsheet/2");
    // The exact limit is 511.2 / 960 = 0.5325, so the result should lie just at or below 53.25
    // percent.
    const double percent = *first_area(*count).get("scalePercent")->as_f64();
    EXPECT_LT(percent, 100.0);
    EXPECT_GE(percent, 10.0);
    // The factor is the largest tested one that fits: 960 pt × f ≤ 511.2 pt.
    EXPECT_LE(percent / 100 * 960'000, 511'200 + 0.001);
    // The lower bound keeps the search honest: a scale that fits but is more than a hundredth of a
    // percent too small would fail.
    EXPECT_GT(percent / 100 * 960'000, 511'200 * 0.9999);
    // Fitting at full size keeps 100 percent.
    SheetMetrics small = sheet("T", Rect{1, 1, 2, 2});
    small.layout.fit_to_page = true;
    auto full = workbook(book({small}), saved(), fresh());
    // Fitting only shrinks. A small sheet is not enlarged to fill the page.
    EXPECT_EQ(*first_area(*full).get("scalePercent")->as_f64(), 100.0);
    // Standard pages never fit.
    EXPECT_EQ(workbook(book({s}), pages::SpreadsheetProfile{}, fresh())->pages, 3u);
}

TEST(XlsxPrintablePages, EightPixelComparison) {
    // Ten columns: 7 px widths fill one page at 468 pt; 8 px widths do not.
    SheetMetrics s = sheet("S", Rect{1, 1, 10, 1});
    // Ten widths of 46,800 make exactly 468,000, one full page. The reference widths add up to
    // 468,001, and that single unit opens a second page.
    for (std::uint32_t c = 1; c <= 10; ++c) {
        s.layout.column_geometry(c, 46'800, false);
        s.layout.reference_column("XLSB", c, c == 10 ? 46'801 : 46'800);
    }
    auto differs = workbook(book({s}), pages::SpreadsheetProfile{}, fresh());
    // When the two font widths lead to different page counts, neither is chosen and the count is
    // refused.
    ASSERT_FALSE(differs);
    EXPECT_EQ(differs.error(),
              "XLSB font geometry changes page bands: 7px reference gives 1, 8px reference gives 2 under the selected "
              "profile; native print geometry is unavailable");
    // Replaces the width of column 10, so both sums are 468,000 again and the results agree.
    s.layout.reference_column("XLS", 10, 46'800);
    EXPECT_EQ(workbook(book({s}), pages::SpreadsheetProfile{}, fresh())->pages, 1u);
    // A hidden column compares as 0, a missing one fails.
    s.layout.column_geometry(10, 46'800, true);
    // At 900 pt this reference would change the bands if it were used. The count succeeds because
    // column 10 is hidden and compares as 0.
    s.layout.reference_column("XLSB", 10, 900'000);
    EXPECT_TRUE(workbook(book({s}), pages::SpreadsheetProfile{}, fresh()));
    // Empties the reference widths. Only column 1 is put back below, so columns 2 to 9 are visible
    // but have no reference.
    s.layout.reference_columns->widths = {};
    s.layout.reference_column("XLSB", 1, 46'800);
    EXPECT_EQ(workbook(book({s}), pages::SpreadsheetProfile{}, fresh()).error(),
              "XLSB reference column geometry is incomplete");
    // Oversized rows fail before any band is counted.
    SheetMetrics tall = sheet("T", Rect{1, 1, 1, 1});
    // The reference column gives the sheet its XLS label, which the message repeats. The row is
    // 700 pt high against 648 pt of page.
    tall.layout.reference_column("XLS", 1, 48'000);
    tall.layout.row_geometry(1, 700'000, false);
    EXPECT_EQ(workbook(book({tall}), pages::SpreadsheetProfile{}, fresh()).error(),
              "XLS oversized row exceeds the selected printable page at 100%: clipping or splitting within one row is "
              "unavailable");
}

TEST(XlsxPrintablePages, Stops) {
    // Each allowance ends the count at a later check, and the error text must be the same wherever
    // it stops.
    for (std::uint64_t allowed : {0, 1, 2}) {
        control::ScanControl scan("estimate-stop");
        testing::stop_after_checks(scan, allowed, Status::Timeout);
        auto count = workbook(book({sheet("S", Rect{1, 1, 3, 8192})}), pages::SpreadsheetProfile{},
                              testing::without_deadline(scan));
        ASSERT_FALSE(count) << allowed;
        EXPECT_EQ(count.error(), "Spreadsheet pagination stopped: Timeout");
    }
}

// ---------------------------------------------------------------- standard grid

TEST(XlsxStandardGrid, Record) {
    XlsxMetrics m = book({sheet("Data", Rect{1, 1, 10, 100}), sheet("Empty", std::nullopt),
                          sheet("Hidden", Rect{1, 1, 100, 100}, "hidden")});
    // The last argument is the caller's reason for falling back. It is copied into the record as
    // fallbackReason and has no influence on the count.
    auto count = standard_grid(m, pages::SpreadsheetProfile{}, fresh(), "Bad rows");
    ASSERT_TRUE(count) << count.error();
    // A page holds 9 columns (468 / 48 = 9.75) and 43 rows (648 / 15 = 43.2), both rounded down.
    // Ten columns by a hundred rows need 2 × 3 pages.
    EXPECT_EQ(count->pages, 6u);
    EXPECT_EQ(count->method, "spreadsheet-standard-grid");
    EXPECT_EQ(count->method_version, "quillmere-standard-grid/1");
    EXPECT_EQ(count->limitations,
              (std::vector<std::string>{std::string(kGridLimitation1), std::string(kGridLimitation2)}));
    EXPECT_EQ(json::to_text(count->profile),
              R"({"columnWidthPoints":48,"columnsPerPage":9,"includeHidden":false,"kind":"spreadsheet",)"
              R"("marginPoints":72,"paperHeightPoints":792,"paperWidthPoints":612,"rowHeightPoints":15,)"
              R"("rowsPerPage":43,"savedPrintLayout":false,"scalePercent":100,"version":1})");
    // Bounds are listed as left, first row, right, last row, and are null for a sheet without
    // cells.
    EXPECT_EQ(json::to_text(count->supporting),
              R"({"fallbackReason":"Bad rows","format":null,"parserVersion":null,"sheets":[)"
              R"({"bounds":[1,1,10,100],"columns":10,"horizontalPages":2,"name":"Data","pages":6,"rows":100,)"
              R"("verticalPages":3},{"bounds":null,"columns":0,"horizontalPages":0,"name":"Empty","pages":0,)"
              R"("rows":0,"verticalPages":0}]})");

    m.format = "ODS";
    m.parser_version = "quillmere-ods/1";
    pages::SpreadsheetProfile all;
    all.include_hidden = true;
    count = standard_grid(m, all, fresh(), "x");
    ASSERT_TRUE(count);
    // The hidden sheet now counts as well: 100 columns at 9 to a page need 12 pages across and 100
    // rows need 3 down, so 36 are added to the 6.
    EXPECT_EQ(count->pages, 6u + 12u * 3u);
    EXPECT_EQ(*count->supporting.get("format")->as_string(), "ODS");
    EXPECT_EQ(*count->supporting.get("parserVersion")->as_string(), "quillmere-ods/1");
}

TEST(XlsxStandardGrid, Refusals) {
    pages::SpreadsheetProfile tiny;
    // At 400 percent a 48 pt column grows to 192 pt and no longer fits the 144 pt of paper, so not
    // one column can be placed.
    tiny.paper_width_points = tiny.paper_height_points = 144;
    tiny.margin_points = 0;
    tiny.scale_percent = 400;
    pages::SpreadsheetProfile bad;
    // Two margins of 306 pt use the whole 612 pt width, so the profile itself is rejected before
    // any grid is worked out.
    bad.margin_points = 306;
    const XlsxMetrics plain = book({sheet("S", Rect{1, 1, 1, 1})});
    EXPECT_EQ(standard_grid(plain, tiny, fresh(), "r").error(),
              "Selected paper, margins and scale cannot fit one standard grid cell");
    EXPECT_EQ(standard_grid(plain, bad, fresh(), "r").error(), "Choose valid spreadsheet paper, margins and scale");
    EXPECT_EQ(standard_grid(plain, saved(), fresh(), "r").error(), "Standard grid fallback requires Standard pages");
    EXPECT_EQ(standard_grid(book({sheet("S", Rect{1, 1, 1, 1})}, {{"C", "visible"}}), pages::SpreadsheetProfile{},
                            fresh(), "r")
                  .error(),
              "Chart sheets have no populated grid bounds");
    // A hidden chart sheet does not block the grid, in line with the cell layout.
    EXPECT_TRUE(standard_grid(book({sheet("S", Rect{1, 1, 1, 1})}, {{"C", "hidden"}}), pages::SpreadsheetProfile{},
                              fresh(), "r"));

    // An empty-looking workbook whose boundless sheet had unreadable geometry.
    SheetMetrics broken = sheet("Broken", std::nullopt);
    // A sheet without bounds normally counts as empty. Once something about it could not be read,
    // that is no longer certain, and the grid refuses instead of reporting 0 pages.
    broken.layout.unavailable.emplace(kDrawings);
    EXPECT_EQ(standard_grid(book({broken}), pages::SpreadsheetProfile{}, fresh(), "r").error(),
              "No populated grid bounds for Broken");
    broken.layout.unavailable.clear();
    // With the reason cleared, the same sheet is simply empty and gives 0 pages.
    EXPECT_EQ(standard_grid(book({broken}), pages::SpreadsheetProfile{}, fresh(), "r")->pages, 0u);
    broken.layout.geometry_reason = "Bad rows";
    EXPECT_EQ(standard_grid(book({broken}), pages::SpreadsheetProfile{}, fresh(), "r").error(),
              "No populated grid bounds for Broken");
    // The refusal holds only while no sheet has bounds. As soon as another sheet has some, the
    // broken one counts as 0 and the total is 1.
    EXPECT_EQ(standard_grid(book({broken, sheet("S", Rect{1, 1, 1, 1})}), pages::SpreadsheetProfile{}, fresh(), "r")
                  ->pages,
              1u);

    control::ScanControl scan("grid-stop");
    // One check passes and the next one stops the grid, which reports it in its own words and not
    // in those of the pagination.
    testing::stop_after_checks(scan, 1, Status::ResourceLimit);
    EXPECT_EQ(standard_grid(plain, pages::SpreadsheetProfile{}, testing::without_deadline(scan), "r").error(),
              "Standard grid stopped: ResourceLimit");
}

}  // namespace
}  // namespace quillmere::xlsx::layout
