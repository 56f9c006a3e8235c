/*
 * Checks how print references, run-length axis data and worksheet XML become sheet geometry.
 * Table-driven tests hand text to the parsers and compare either the parsed rectangles or the
 * exact error text. The run container is compared with a plain array that receives the same
 * updates. For worksheet events, a helper wraps a fragment in a root element, parses it and passes
 * the events to a SheetLayout, which the tests then inspect for errors and for the state left
 * behind. Element order matters there, since columns and rows take the defaults in force when they
 * are read.
 */
#include "xlsx/layout.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/number.h"
#include "support/stops.h"

namespace quillmere::xlsx::layout {
namespace {

using scan::Status;

// ---------------------------------------------------------------- references

TEST(XlsxAreas, PrintAreaTexts) {
    struct Case {
        std::string_view text;
        std::string_view sheet;
        std::vector<Rect> rects;   // expected on success
        std::string_view error;    // expected on failure
    };
    // The grid has 16384 columns and 1048576 rows. XFD is 24 × 676 + 6 × 26 + 4 = 16384 and
    // passes, while XFE is 16385 and fails. A comma inside quotes does not split the list and a
    // doubled apostrophe stands for one. Spaces around the whole text are dropped, but a space
    // before the exclamation mark belongs to the name and makes it another sheet.
    const Case cases[] = {
        {"Sheet1!$A$1:$C$10", "Sheet1", {{1, 1, 3, 10}}, {}},
        {"'My Sheet'!A1:B2,'My Sheet'!D4", "My Sheet", {{1, 1, 2, 2}, {4, 4, 4, 4}}, {}},
        {"'a,b'!A1", "a,b", {{1, 1, 1, 1}}, {}},
        {"'O''Brien'!A1", "O'Brien", {{1, 1, 1, 1}}, {}},
        {" Sheet1!XFD1048576 ", "Sheet1", {{16384, 1048576, 16384, 1048576}}, {}},
        {"Sheet1!a1", "Sheet1", {{1, 1, 1, 1}}, {}},
        {"Sheet1!A1:A1,Sheet1!B2:C3", "Sheet1", {{1, 1, 1, 1}, {2, 2, 3, 3}}, {}},
        {"sheet1!A1", "Sheet1", {}, kOtherSheet},
        {"Sheet1 !A1", "Sheet1", {}, kOtherSheet},
        {"Sheet1!$A:$C", "Sheet1", {}, kUnsupportedReference},
        {"Sheet1!$1:$5", "Sheet1", {}, kUnsupportedReference},
        {"Sheet1!B2:A1", "Sheet1", {}, kUnsupportedReference},
        {"Sheet1!XFE1", "Sheet1", {}, kUnsupportedReference},
        {"Sheet1!A1048577", "Sheet1", {}, kUnsupportedReference},
        {"Sheet1!A1:B2:C3", "Sheet1", {}, kUnsupportedReference},
        {"Sheet1!R1C1", "Sheet1", {}, kUnsupportedReference},
        {"'Sheet1!A1", "Sheet1", {}, kUnclosedSheetName},
        {"A1:B2", "Sheet1", {}, kNeedsSheetName},
        {"", "Sheet1", {}, kNeedsSheetName},
        {"Sheet1!A1,", "Sheet1", {}, kNeedsSheetName},
        // The first faulty piece decides; the limit is checked before any piece.
        {"Sheet1!A1,Other!A1,Sheet1!ZZZZ1", "Sheet1", {}, kOtherSheet},
    };
    for (const Case& c : cases) {
        auto r = areas(c.text, c.sheet);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.text << ": " << r.error();
            EXPECT_EQ(*r, c.rects) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
        }
    }

    std::string ranges = "Sheet1!A1";
    for (int i = 1; i < 64; ++i) ranges += ",Sheet1!A1";
    EXPECT_EQ(areas(ranges, "Sheet1")->size(), 64u);
    EXPECT_EQ(areas(ranges + ",Sheet1!A1", "Sheet1").error(), kPrintAreaLimit);
    // The last piece has no sheet name, which alone would give kNeedsSheetName, yet the count is
    // reported first.
    EXPECT_EQ(areas(ranges + ",bad", "Sheet1").error(), kPrintAreaLimit);
    // An unclosed quote outranks the count: commas inside quotes do not split, so the quotes must
    // be settled before pieces can be counted.
    EXPECT_EQ(areas(ranges + ",'open", "Sheet1").error(), kUnclosedSheetName);
}

TEST(XlsxAreas, CellsAndRanges) {
    using Cell = std::pair<std::uint32_t, std::uint32_t>;
    EXPECT_EQ(cell("A1"), (Cell{1, 1}));
    EXPECT_EQ(cell("$$A1"), (Cell{1, 1}));
    EXPECT_EQ(cell("A$1"), (Cell{1, 1}));
    // Letters count in base 26 without a zero, in either case: AZ is 1 × 26 + 26 = 52. The row may
    // carry a plus sign but, as the list below shows, no minus.
    EXPECT_EQ(cell("az+52"), (Cell{52, 52}));
    EXPECT_EQ(cell("BA7"), (Cell{53, 7}));
    EXPECT_EQ(cell("XFD1048576"), (Cell{16384, 1048576}));
    // The last literal is written in two pieces because the hex escape would otherwise take the
    // following 1 as one more digit.
    for (std::string_view bad : {"", "1", "A", "A0", "A-1", "A+", "A 1", "ABCD1", "XFE1", "A1048577", "A1x",
                                 "A99999999999", "\xC3\x84" "1"}) {
        EXPECT_FALSE(cell(bad)) << bad;
    }
    EXPECT_EQ(rect("B2"), (Rect{2, 2, 2, 2}));
    EXPECT_EQ(rect("A1:C10"), (Rect{1, 1, 3, 10}));
    EXPECT_EQ(rect("A10:C10"), (Rect{1, 10, 3, 10}));
    // Each axis must run forward by itself: here the columns go from 3 to 1 though the rows
    // ascend, and in the next line the rows go from 10 to 1.
    EXPECT_FALSE(rect("C1:A10"));
    EXPECT_FALSE(rect("A10:C1"));
    EXPECT_FALSE(rect("A1:"));
    EXPECT_FALSE(rect(":A1"));
}

// ---------------------------------------------------------------- runs

TEST(XlsxLayoutRuns, MatchesOneEntryPerNumber) {
    // Random range updates against a plain array of entries, numbers 1..40.
    std::mt19937 random(16);
    Runs<int> runs;
    // Slots 0 and 41 lie outside the updated numbers and must stay empty, which catches a run that
    // spills over either end.
    std::vector<int> plain(42, 0);  // 0: no entry
    for (int step = 0; step < 4000; ++step) {
        const std::uint32_t a = 1 + random() % 40;
        const std::uint32_t b = 1 + random() % 40;
        const std::uint32_t first = std::min(a, b);
        const std::uint32_t last = random() % 3 == 0 ? first : std::max(a, b);
        // Values run from 1 to 3: 0 stays free to mean no entry, and so few values make equal
        // neighbours, and therefore merges, frequent.
        const int value = 1 + static_cast<int>(random() % 3);
        runs.set(first, last, value);
        for (std::uint32_t n = first; n <= last; ++n) plain[n] = value;

        // The walker is taken after the update and asked in ascending order; it must agree with
        // the separate lookup by find at each number, gaps included.
        auto walker = runs.walker();
        for (std::uint32_t n = 0; n <= 41; ++n) {
            const int* found = runs.find(n);
            ASSERT_EQ(found ? *found : 0, plain[n]) << "step " << step << " number " << n;
            const int* walked = walker.at(n);
            ASSERT_EQ(walked ? *walked : 0, plain[n]) << "step " << step << " number " << n;
        }
        // Runs never touch an equal neighbour.
        std::uint32_t previous_last = 0;
        const int* previous_value = nullptr;
        for (const auto& [start, run] : runs.runs()) {
            ASSERT_LE(start, run.last);
            if (previous_value != nullptr) {
                ASSERT_GT(start, previous_last);
                // Adjacent runs need different values: 3..5 and 6..8 both holding 2 must be stored
                // as 3..8.
                ASSERT_FALSE(start == previous_last + 1 && *previous_value == run.value);
            }
            previous_last = run.last;
            previous_value = &run.value;
        }
    }
}

TEST(XlsxLayoutRuns, WholeRangeIsOneRun) {
    Runs<int> runs;
    runs.set(1, 16384, 7);
    EXPECT_EQ(runs.run_count(), 1u);
    // Rows 20001 to 21000 arrive one at a time and each extends the run before it, so a thousand
    // calls add one run.
    for (std::uint32_t row = 1; row <= 1000; ++row) runs.set(row + 20000, 5);
    EXPECT_EQ(runs.run_count(), 2u);
    // The largest 32-bit number has no successor: adding 1 gives 0, so the search for a right
    // neighbour must not wrap around to the start.
    runs.set(UINT32_MAX, 1);
    runs.set(0, UINT32_MAX, 2);
    EXPECT_EQ(runs.run_count(), 1u);
    EXPECT_EQ(*runs.find(UINT32_MAX), 2);
}

// ---------------------------------------------------------------- worksheet events

constexpr std::string_view kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// Feeds a worksheet's events to the layout as the XLSX counter does: every
// event, and `row` at each row start (its `r`). The errors in order.
std::vector<std::string> feed(SheetLayout& layout, std::string_view body,
                              std::string_view ns = kMain) {
    const std::string text = fmt::format("<worksheet xmlns=\"{}\">{}</worksheet>", ns, body);
    std::vector<std::string> errors;
    // Errors are recorded and the handler still reports success, so the parse goes on and one body
    // can show several errors as well as the state kept after them.
    auto handler = [&](const xml::Event& event, xml::Stack stack) -> Result<void> {
        if (auto r = layout.event(event, stack); !r) errors.push_back(r.error().message);
        // At a start event the stack holds the ancestors without the element itself, so a size of
        // 2 means a row below worksheet and sheetData. The layout sees the event first and the row
        // call second, which fixes the order of the errors.
        if (event.kind == xml::Event::Start && event.element->local == "row" && stack.size() == 2) {
            // A row without r is taken as row 1. The parsed number is used directly, so a test
            // body must give digits that fit 32 bits.
            const auto number = number::parse_u32(event.element->attr("r").value_or("1"));
            if (auto r = layout.row(*number, *event.element); !r) errors.push_back(r.error().message);
        }
        return {};
    };
    const auto control = testing::without_deadline(control::ScanControl("layout-test"));
    auto read = xml::parse_controlled(std::string_view(text), handler, control);
    EXPECT_TRUE(read) << read.error();
    return errors;
}

using Errors = std::vector<std::string>;

// Lengths are whole thousandths of a point. The paper is 8.5 by 11 inches, 8.5 × 72 × 1000 =
// 612'000; the left margin is 0.7 inch, 50'400, and the top one 0.75 inch, 54'000. A column of
// 48'000 is 64 pixels at 750 each.
TEST(XlsxLayout, DefaultSheet) {
    const SheetLayout layout;
    EXPECT_EQ(layout.default_column_width, 48'000u);
    EXPECT_EQ(layout.default_row_height, 15'000u);
    EXPECT_EQ(layout.paper_width, 612'000u);
    EXPECT_EQ(layout.paper_height, 792'000u);
    EXPECT_EQ(layout.margin_left, 50'400u);
    EXPECT_EQ(layout.margin_top, 54'000u);
    EXPECT_EQ(layout.scale, 100.0);
    EXPECT_EQ(layout.fit_to_width, 1u);
    EXPECT_EQ(layout.fit_to_height, 1u);
    EXPECT_FALSE(layout.fit_to_page || layout.landscape || layout.print_headings || layout.rows_hidden_by_default);
}

TEST(XlsxLayout, PageSetupMarginsAndOptions) {
    struct Case {
        std::string_view body;
        Errors errors;
        std::function<void(const SheetLayout&)> check;
    };
    // Failing rows with a check pin down what survives. A scale of 5 is reported and still stored
    // as 5.0, and paper size 8 sets the width to 842'000 before the bad fitToHeight of the same
    // element is met. NaN parses as a number, so the range check has to catch it, and it gives the
    // geometry message.
    const Case cases[] = {
        {R"(<pageSetup paperSize="9" orientation="landscape"/>)", {},
         [](const SheetLayout& l) {
             EXPECT_EQ(l.paper_width, 595'000u);
             EXPECT_EQ(l.paper_height, 842'000u);
             EXPECT_TRUE(l.landscape);
         }},
        {R"(<pageSetup paperSize="3"/><pageSetup paperSize="12"/><pageSetup paperSize="09"/>)", {},
         [](const SheetLayout& l) {
             // The codes 12 and 09 leave the width that code 3 set. The leading zero keeps 09 from
             // counting as the 9 of the row above, and both refusals have one text, so the set
             // holds one entry.
             EXPECT_EQ(l.paper_width, 792'000u);
             EXPECT_EQ(l.unavailable, (std::set<std::string, std::less<>>{"Unsupported saved paper size"}));
         }},
        {R"(<pageSetup paperWidth="210mm" cellComments="atEnd" orientation="default"/>)", {},
         [](const SheetLayout& l) {
             EXPECT_EQ(l.unavailable, (std::set<std::string, std::less<>>{"Custom saved paper units are unavailable",
                                                                          "Printed comments are unavailable"}));
         }},
        {R"(<pageSetup cellComments="none" scale="55.5" fitToWidth="2" fitToHeight="0"/>)", {},
         [](const SheetLayout& l) {
             EXPECT_TRUE(l.unavailable.empty());
             EXPECT_EQ(l.scale, 55.5);
             EXPECT_EQ(l.fit_to_width, 2u);
             EXPECT_EQ(l.fit_to_height, 0u);
         }},
        {R"(<pageSetup orientation="sideways"/>)", {"Invalid print orientation"}, nullptr},
        {R"(<pageSetup scale="5"/>)", {"Print scale below 10 percent"},
         [](const SheetLayout& l) { EXPECT_EQ(l.scale, 5.0); }},
        {R"(<pageSetup scale="401"/>)", {"Invalid printable geometry"}, nullptr},
        {R"(<pageSetup scale=""/>)", {"cannot parse float from empty string"}, nullptr},
        {R"(<pageSetup scale="NaN"/>)", {"Invalid printable geometry"}, nullptr},
        {R"(<pageSetup fitToWidth="-1"/>)", {"invalid digit found in string"}, nullptr},
        {R"(<pageSetup paperSize="8" fitToHeight="x"/>)", {"invalid digit found in string"},
         [](const SheetLayout& l) { EXPECT_EQ(l.paper_width, 842'000u); }},
        {R"(<pageMargins left="0.7" right="-0" top="1" bottom="0.25" header="99"/>)", {},
         [](const SheetLayout& l) {
             EXPECT_EQ(l.margin_left, 50'400u);
             EXPECT_EQ(l.margin_right, 0u);
             EXPECT_EQ(l.margin_top, 72'000u);
             EXPECT_EQ(l.margin_bottom, 18'000u);
         }},
        {R"(<pageMargins left="0.1" right="10.5" top="2"/>)", {"Invalid printable geometry"},
         [](const SheetLayout& l) {
             // Left was stored, 0.1 × 72'000 = 7'200, before right failed; top was not reached, or
             // it would be 144'000.
             EXPECT_EQ(l.margin_left, 7'200u);
             EXPECT_EQ(l.margin_top, 54'000u);
         }},
        {R"(<pageMargins left="1x"/>)", {"invalid float literal"}, nullptr},
        {R"(<printOptions headings="true"/><sheetPr><pageSetUpPr fitToPage="1"/></sheetPr>)", {},
         [](const SheetLayout& l) { EXPECT_TRUE(l.print_headings && l.fit_to_page); }},
        {R"(<printOptions headings="yes"/>)", {"Invalid print flag"}, nullptr},
        {R"(<drawing/><legacyDrawingHF/><oleObjects/>)", {},
         [](const SheetLayout& l) {
             EXPECT_EQ(l.unavailable,
                       (std::set<std::string, std::less<>>{"Drawing and embedded-object print extents are unavailable"}));
         }},
        // Grandchildren and misplaced elements: a drawing below the root's
        // children and a page setup inside another element change nothing.
        {R"(<extLst><drawing/><pageSetup paperSize="12"/></extLst>)", {},
         [](const SheetLayout& l) { EXPECT_TRUE(l.unavailable.empty()); }},
    };
    for (const Case& c : cases) {
        SheetLayout layout;
        EXPECT_EQ(feed(layout, c.body), c.errors) << c.body;
        // Calling an empty std::function throws, so rows without a check are skipped.
        if (c.check) c.check(layout);
    }

    // Elements outside the SpreadsheetML namespace change nothing; the
    // Strict namespace acts.
    SheetLayout other;
    EXPECT_EQ(feed(other, R"(<pageSetup orientation="sideways"/><drawing/>)", "urn:other"), Errors{});
    EXPECT_TRUE(other.unavailable.empty());
    SheetLayout strict;
    EXPECT_EQ(feed(strict, R"(<pageSetup orientation="landscape"/>)", "http://purl.oclc.org/ooxml/spreadsheetml/main"),
              Errors{});
    EXPECT_TRUE(strict.landscape);
}

TEST(XlsxLayout, ColumnsAndDefaults) {
    SheetLayout layout;
    EXPECT_EQ(feed(layout, R"(<sheetFormatPr defaultColWidth="8.43" defaultRowHeight="12.75"/>)"
                           R"(<cols><col min="2" max="3" width="0"/><col min="5" max="5" hidden="1"/>)"
                           R"(<col min="1" max="16384" width="10" customWidth="1" style="3"/><col min="4" max="4"/></cols>)"
                           R"(<sheetFormatPr defaultColWidth="20"/>)"),
              Errors{});
    // 8.43 characters: floor((2,158.08 + 18) / 256 × 7) = 59 px.
    EXPECT_EQ(character_width(8.43), 44'250u);
    // (0 + 18) / 256 × 7 is about 0.49 and floors to 0 pixels. A pixel is 750 thousandths of a
    // point, so the 59 above give 44'250.
    EXPECT_EQ(character_width(0), 0u);
    EXPECT_EQ(layout.default_row_height, 12'750u);
    // The later col covering 1..16384 replaced the earlier ones; col 4 took
    // the default in force when it was read, not the later one.
    EXPECT_EQ(layout.column_width(2), character_width(10));
    // A later col replaces the whole entry, so the hidden flag of column 5 is gone along with its
    // old width.
    EXPECT_FALSE(layout.column_hidden(5));
    EXPECT_EQ(layout.column_width(4), 44'250u);
    EXPECT_EQ(layout.column_width(16384), character_width(10));
    // The runs are 1 to 3 and 5 to 16384 at 52'500, with column 4 between them at 44'250.
    EXPECT_EQ(layout.columns.run_count(), 3u);
    EXPECT_EQ(layout.default_column_width, character_width(20));

    struct Case {
        std::string_view body;
        Errors errors;
    };
    // A column range needs 1 ≤ min ≤ max ≤ 16384, and each of the first three rows breaks one part
    // of that. Neither attribute has a default, so leaving one out is an error too.
    const Case cases[] = {
        {R"(<cols><col min="3" max="1"/></cols>)", {"Invalid print column range"}},
        {R"(<cols><col min="0" max="1"/></cols>)", {"Invalid print column range"}},
        {R"(<cols><col min="1" max="16385"/></cols>)", {"Invalid print column range"}},
        {R"(<cols><col max="1"/></cols>)", {"Missing attribute min"}},
        {R"(<cols><col min="1"/></cols>)", {"Missing attribute max"}},
        {R"(<cols><col min="a" max="1"/></cols>)", {"invalid digit found in string"}},
        {R"(<cols><col min="1" max="1" width="256"/></cols>)", {"Invalid printable geometry"}},
        {R"(<cols><col min="1" max="1" hidden="2"/></cols>)", {"Invalid print flag"}},
        {R"(<sheetFormatPr defaultRowHeight="409.5"/>)", {"Invalid printable geometry"}},
        {R"(<sheetFormatPr zeroHeight="maybe"/>)", {"Invalid print flag"}},
        // Columns outside `cols` are not column geometry.
        {R"(<col min="3" max="1"/>)", {}},
    };
    for (const Case& c : cases) {
        SheetLayout l;
        EXPECT_EQ(feed(l, c.body), c.errors) << c.body;
    }

    SheetLayout wide;
    EXPECT_EQ(feed(wide, R"(<cols><col min="1" max="16384" hidden="true"/></cols>)"), Errors{});
    EXPECT_EQ(wide.columns.run_count(), 1u);
    EXPECT_TRUE(wide.column_hidden(1) && wide.column_hidden(16384));
}

TEST(XlsxLayout, BreaksAndMerges) {
    SheetLayout layout;
    // A break is kept if man is true: 9 has no flag and 7 has 0, so both drop out. The max values
    // are zero-based ends of the crossing axis, 16384 − 1 for a row break and 1048576 − 1 for a
    // column break, so these breaks span the sheet.
    EXPECT_EQ(feed(layout, R"(<rowBreaks><brk id="5" max="16383" man="1"/><brk id="9"/><brk id="7" man="0"/></rowBreaks>)"
                           R"(<colBreaks><brk id="3" man="true" max="1048575" min="0"/></colBreaks>)"
                           R"(<mergeCells><mergeCell ref="B2:D4"/><mergeCell ref="$F$1"/></mergeCells>)"),
              Errors{});
    EXPECT_EQ(layout.row_breaks, (std::set<std::uint32_t>{5}));
    EXPECT_EQ(layout.column_breaks, (std::set<std::uint32_t>{3}));
    EXPECT_TRUE(layout.unavailable.empty());
    EXPECT_EQ(layout.merged, (std::vector<Rect>{{2, 2, 4, 4}, {6, 1, 6, 1}}));

    struct Case {
        std::string_view body;
        Errors errors;
        bool partial;
    };
    // Full extent is judged by the written text, so 016383 counts as partial although its value is
    // 16383. Each axis has its own end, so a row break with 1048575 is partial too. The row with
    // both a bad id and a bad flag reports the flag, hence man is checked before id.
    const Case cases[] = {
        {R"(<rowBreaks><brk id="5" min="1" max="16383" man="1"/></rowBreaks>)", {}, true},
        {R"(<rowBreaks><brk id="5" max="016383" man="1"/></rowBreaks>)", {}, true},
        {R"(<rowBreaks><brk id="5" max="1048575" man="1"/></rowBreaks>)", {}, true},
        {R"(<colBreaks><brk id="5" max="16383" man="1"/></colBreaks>)", {}, true},
        {R"(<rowBreaks><brk id="5" min="0" man="1"/></rowBreaks>)", {}, false},
        {R"(<rowBreaks><brk man="1"/></rowBreaks>)", {"Missing attribute id"}, false},
        {R"(<rowBreaks><brk id="x" man="1"/></rowBreaks>)", {"invalid digit found in string"}, false},
        {R"(<rowBreaks><brk id="x" man="on"/></rowBreaks>)", {"Invalid print flag"}, false},
        {R"(<mergeCells><mergeCell ref="A:B"/></mergeCells>)", {"Invalid merged range"}, false},
        {R"(<mergeCells><mergeCell ref="B2:A1"/></mergeCells>)", {"Invalid merged range"}, false},
        {R"(<mergeCells><mergeCell/></mergeCells>)", {"Missing attribute ref"}, false},
    };
    for (const Case& c : cases) {
        SheetLayout l;
        EXPECT_EQ(feed(l, c.body), c.errors) << c.body;
        EXPECT_EQ(l.unavailable.contains(kPartialBreaks), c.partial) << c.body;
    }

    std::string merges = "<mergeCells>";
    for (std::size_t i = 0; i < kMaxMerged; ++i) merges += "<mergeCell ref=\"A1\"/>";
    merges += "<mergeCell ref=\"A1\"/></mergeCells>";
    SheetLayout capped;
    // A separate parse instead of feed, because feed keeps the messages and drops the status,
    // which has to be ResourceLimit here.
    const std::vector<std::string> errors = [&] {
        std::vector<std::string> seen;
        auto handler = [&](const xml::Event& event, xml::Stack stack) -> Result<void> {
            if (auto r = capped.event(event, stack); !r) {
                EXPECT_EQ(r.error().status, Status::ResourceLimit);
                seen.push_back(r.error().message);
            }
            return {};
        };
        const std::string text = fmt::format("<worksheet xmlns=\"{}\">{}</worksheet>", kMain, merges);
        const auto control = testing::without_deadline(control::ScanControl("layout-test"));
        EXPECT_TRUE(xml::parse_controlled(std::string_view(text), handler, control));
        return seen;
    }();
    EXPECT_EQ(errors, Errors{"Merged-cell layout limit"});
    EXPECT_EQ(capped.merged.size(), kMaxMerged);
}

TEST(XlsxLayout, RowsAndPopulatedBounds) {
    SheetLayout layout;
    EXPECT_EQ(feed(layout, R"(<sheetData><row r="1" customHeight="1"/><row r="2" ht="409"/><row r="3" hidden="1"/>)"
                           R"(<row r="4" ht="409.5"/><row r="5" hidden="no"/><row r="6" ht="-1"/></sheetData>)"),
              (Errors{"Invalid printable geometry", "Invalid print flag", "Invalid printable geometry"}));
    // customHeight alone changes nothing, so row 1 gets no entry and keeps following the default
    // height.
    EXPECT_EQ(layout.rows.find(1), nullptr);
    EXPECT_EQ(*layout.rows.find(2), (AxisGeometry{409'000, false}));
    EXPECT_EQ(*layout.rows.find(3), (AxisGeometry{15'000, true}));
    EXPECT_EQ(layout.rows.find(4), nullptr);
    EXPECT_EQ(layout.row_height(4), 15'000u);
    EXPECT_TRUE(layout.row_hidden(3));
    EXPECT_FALSE(layout.row_hidden(7));

    // Rows hidden by default: a row element records a visible row unless it
    // says hidden; rows without one stay hidden.
    SheetLayout zero;
    EXPECT_EQ(feed(zero, R"(<sheetFormatPr zeroHeight="1"/><sheetData><row r="2" customHeight="1"/></sheetData>)"),
              Errors{});
    // The height equals the default, yet the entry is needed: without it row 2 would be hidden
    // like row 1.
    EXPECT_EQ(*zero.rows.find(2), (AxisGeometry{15'000, false}));
    EXPECT_TRUE(zero.row_hidden(1));
    EXPECT_FALSE(zero.row_hidden(2));

    SheetLayout bounds;
    // The arguments are column, row and whether the cell is hidden. The first cell widens the
    // populated bounds to column 3 and row 10 but stays out of the visible ones, which hold the
    // single cell at column 1, row 2.
    bounds.populated_cell(3, 10, true);
    bounds.populated_cell(1, 2, false);
    EXPECT_EQ(bounds.populated, (Rect{1, 2, 3, 10}));
    EXPECT_EQ(bounds.visible_populated, (Rect{1, 2, 1, 2}));
}

TEST(XlsxLayout, SettersAndNumbers) {
    SheetLayout layout;
    layout.column_geometry(2, 72'000, false);
    layout.column_geometry(2, 36'000, true);
    // Row 7 splits the run 5 to 9 into 5 to 6, 7 and 8 to 9, as the three heights below confirm.
    layout.row_geometry(5, 9, 1'000, false);
    layout.row_geometry(7, 30'000, true);
    // Both calls write to the same reference columns: the second changes the width of column 1
    // from 10 to 20 and leaves the label.
    layout.reference_column("XLSB", 1, 10);
    layout.xls_comparison_column(1, 20);
    EXPECT_EQ(*layout.columns.find(2), (AxisGeometry{36'000, true}));
    EXPECT_EQ(layout.row_height(6), 1'000u);
    EXPECT_EQ(layout.row_height(7), 30'000u);
    EXPECT_EQ(layout.row_height(8), 1'000u);
    ASSERT_TRUE(layout.reference_columns);
    EXPECT_EQ(layout.reference_columns->label, "XLSB");
    EXPECT_EQ(*layout.reference_columns->widths.find(1), 20u);

    // 0.0005 × 1000 is 0.5, which becomes 1; truncation would give 0.
    EXPECT_EQ(milli(0.0005, 1000), 1u);      // half away from zero
    EXPECT_EQ(milli(-0.7, 72000), 0u);       // negative saturates at 0
    EXPECT_EQ(milli(1e300, 1000), UINT64_MAX);
    // The second argument is an inclusive upper bound, and 0 is the lower one. Negative zero
    // equals 0 and passes, while −1e-9 does not.
    EXPECT_EQ(*number("-0", 10), 0.0);
    EXPECT_EQ(*number("10", 10), 10.0);
    EXPECT_EQ(number("10.000001", 10).error().message, kInvalidGeometry);
    EXPECT_EQ(number("-1e-9", 10).error().message, kInvalidGeometry);
    EXPECT_EQ(number("inf", 10).error().message, kInvalidGeometry);
    EXPECT_EQ(number(" 1", 10).error().message, "invalid float literal");
    EXPECT_EQ(*boolean(std::nullopt), false);
    EXPECT_EQ(*boolean("true"), true);
    EXPECT_EQ(*boolean("0"), false);
    EXPECT_EQ(boolean("TRUE").error().message, kInvalidFlag);
}

}  // namespace
}  // namespace quillmere::xlsx::layout
