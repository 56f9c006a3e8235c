/*
 * Each worksheet body is wrapped in a small workbook, written to a temporary directory and run
 * through count_controlled, so the worksheet rules are tested through the same entry point as
 * whole files. Table-driven tests compare the outcome with either a single refusal message or the
 * expected counts and layout. A refused body gives a status and a message, while a fault in
 * printing geometry keeps the counts and only records a reason in the layout. The last test calls
 * the field parsers directly, without a workbook.
 */
#include "xlsx/sheet.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "support/stops.h"
#include "support/temp_dir.h"
#include "support/xlsx_writer.h"
#include "xlsx/workbook.h"

namespace quillmere::xlsx::sheet {
namespace {

using scan::Status;
using testing::worksheet;

// Expected counters of one worksheet. The tables fill it by position, so {5, 2, 0, 3} means five
// cells in two rows, no formulas and three hidden cells; reordering the fields would silently
// change every expectation.
struct Counts {
    std::uint64_t cells = 0;
    std::uint64_t rows = 0;
    std::uint64_t formulas = 0;
    std::uint64_t hidden = 0;
    bool operator==(const Counts&) const = default;
};

// GoogleTest finds this operator through the namespace of Counts and uses it to print both sides
// of a failed comparison.
std::ostream& operator<<(std::ostream& out, const Counts& c) {
    return out << "{" << c.cells << ", " << c.rows << ", " << c.formulas << ", " << c.hidden << "}";
}

// One worksheet body in a workbook with shared strings ["x", phonetic only, " "].
class XlsxSheet : public ::testing::Test {
protected:
    // Builds a new book on each call, so no case sees the parts of another. The order of the
    // shared strings matters: cells of type s refer to them by the indexes 0 to 2, which makes 3
    // the first invalid index.
    WorkbookOutcome read(std::string_view body, std::string state = "") {
        testing::XlsxBook book;
        book.sheet("S", worksheet(body), std::move(state));
        book.shared_strings = testing::shared_strings({"<t>x</t>", "<t/><rPh><t>ka</t></rPh>", "<t> </t>"});
        return count_controlled(dir_.write(fmt::format("s{}.xlsx", ++count_), book.build()),
                                testing::without_deadline(control::ScanControl("sheet-test")));
    }
    testing::TempDir dir_;
    // Incremented before use, so the files of one test are s1.xlsx, s2.xlsx and so on, and a later
    // case does not overwrite an earlier one.
    int count_ = 0;
};

// Puts the cells into a single row. Passing attributes replaces the default r="1" altogether, as
// the case with cell C7 in row 6 does to provoke a mismatch.
std::string row(std::string_view cells, std::string_view attributes = R"(r="1")") {
    return fmt::format("<sheetData><row {}>{}</row></sheetData>", attributes, cells);
}

// A refused body must give exactly one message. Comparing the whole vector catches a missing
// message, a different one and an extra one alike.
TEST_F(XlsxSheet, RefusedWorksheets) {
    struct Case {
        std::string body;
        std::string message;
        // Most refusals are Damaged, so only a case that hits a limit names its status.
        Status status = Status::Damaged;
    };
    // One character more than the 65,536 that WhatCountsAsPopulated accepts, so the two tests
    // together fix the limit from both sides.
    const std::string long_value(65537, '1');
    // Some cases depend on derived positions. A row without r after row 1048576 would be row
    // 1048577, past the last one. XFE is column 24*676 + 6*26 + 5 = 16385, one past XFD, and is
    // reported as an ordering fault and not as a bad coordinate.
    const Case cases[] = {
        {"", "Sheet data missing"},
        {"<sheetViews/>", "Sheet data missing"},
        {"<sheetData><row><c><v>1<b/></v></c></row></sheetData>", "Nested markup in scalar text"},
        {"<sheetData><row><c t=\"inlineStr\"><is><t><x:u xmlns:x=\"urn:x\"/></t></is></c></row></sheetData>",
         "Nested markup in scalar text"},
        {"<sheetData/><cols><col min=\"1\" max=\"1\"/></cols>", "Invalid column placement"},
        {"<col min=\"1\" max=\"1\"/><sheetData/>", "Invalid column placement"},
        {"<cols><col min=\"2\" max=\"1\"/></cols><sheetData/>", "Invalid column span"},
        {"<cols><col min=\"1\"/></cols><sheetData/>", "Invalid worksheet coordinate"},
        {"<cols><col min=\"1\" max=\"16385\"/></cols><sheetData/>", "Invalid worksheet coordinate"},
        {"<cols><col min=\"1\" max=\"1\" hidden=\"yes\"/></cols><sheetData/>", "Invalid hidden flag"},
        {"<sheetData/><sheetData/>", "Duplicate or misplaced sheet data"},
        {"<x><sheetData/></x>", "Duplicate or misplaced sheet data"},
        {"<row/><sheetData/>", "Row outside sheet data"},
        {"<sheetData><row r=\"5\"/><row r=\"5\"/></sheetData>", "Duplicate or unordered rows"},
        {"<sheetData><row r=\"5\"/><row r=\"4\"/></sheetData>", "Duplicate or unordered rows"},
        {"<sheetData><row r=\"0\"/></sheetData>", "Invalid worksheet coordinate"},
        {"<sheetData><row r=\"1048576\"/><row/></sheetData>", "Invalid worksheet coordinate"},
        {"<sheetData><row r=\"-1\"/></sheetData>", "invalid digit found in string"},
        {"<sheetData><row r=\"\"/></sheetData>", "cannot parse integer from empty string"},
        {"<sheetData><row r=\"99999999999\"/></sheetData>", "number too large to fit in target type"},
        {"<sheetData><row ht=\"20\" customHeight=\"2\"/></sheetData>", "Invalid hidden flag"},
        {"<sheetData><row hidden=\"x\"/></sheetData>", "Invalid hidden flag"},
        {"<sheetData><c/></sheetData>", "Cell outside row"},
        {row("<c><c/></c>"), "Cell outside row"},
        {row("<c r=\"B1\"/><c r=\"A1\"/>"), "Duplicate or unordered cell coordinate"},
        {row("<c r=\"A1\"/><c r=\"A1\"/>"), "Duplicate or unordered cell coordinate"},
        {row("<c r=\"a1\"/>"), "Invalid cell reference"},
        {row("<c r=\"AAAA1\"/>"), "Invalid cell reference"},
        {row("<c r=\"A\"/>"), "Invalid cell reference"},
        {row("<c r=\"1\"/>"), "Invalid cell reference"},
        {row("<c r=\"XFE1\"/>"), "Duplicate or unordered cell coordinate"},
        {row("<c r=\"C7\"/>", "r=\"6\""), "Cell row mismatch"},
        {row("<c r=\"A0\"/>"), "Invalid worksheet coordinate"},
        {row("<c s=\"x\"/>"), "invalid digit found in string"},
        {row("<c t=\"date\"/>"), "Unknown cell type"},
        {row("<c><x><v>1</v></x></c>"), "Invalid cell value nesting"},
        {row("<c><v>1</v><v>2</v></c>"), "Duplicate cell formula/value/inline string"},
        {row("<c><f>1</f><f>2</f></c>"), "Duplicate cell formula/value/inline string"},
        {row("<c t=\"inlineStr\"><is/><is/></c>"), "Duplicate cell formula/value/inline string"},
        {row("<c><v>" + long_value + "</v></c>"), "Cell scalar length limit", Status::ResourceLimit},
        {row("<c t=\"b\"><v>TRUE</v></c>"), "Invalid boolean cell"},
        {row("<c t=\"b\"><v>2</v></c>"), "Invalid boolean cell"},
        {row("<c t=\"d\"><v>2024-02-30</v></c>"), "Invalid date cell"},
        {row("<c t=\"d\"><v> 2024-02-03</v></c>"), "Invalid date cell"},
        {row("<c t=\"d\"><v>24:00:00</v></c>"), "Invalid date cell"},
        {row("<c t=\"d\"><v>10:10</v></c>"), "Invalid date cell"},
        {row("<c t=\"d\"><v>10:10:10Z</v></c>"), "Invalid date cell"},
        {row("<c t=\"d\"><v>T10:10:10</v></c>"), "Invalid date cell"},
        {row("<c><v>1,5</v></c>"), "invalid float literal"},
        {row("<c><v> </v></c>"), "cannot parse float from empty string"},
        {row("<c t=\"s\"><v>x</v></c>"), "invalid digit found in string"},
        {row("<c t=\"s\"><v>3</v></c>"), "Invalid shared string index"},
    };
    for (const Case& c : cases) {
        WorkbookOutcome o = read(c.body);
        // The body is cut to 200 characters because one case holds a value of 65,537 digits that
        // would flood the log.
        EXPECT_EQ(o.status, c.status) << c.body.substr(0, 200);
        EXPECT_EQ(o.messages, std::vector<std::string>{c.message}) << c.body.substr(0, 200);
    }
    // A root other than worksheet.
    testing::XlsxBook book;
    // The book is built by hand here because read() always goes through worksheet(), which
    // supplies the proper root. The namespace is the right one, so only the element name can cause
    // the refusal.
    book.sheet("S", fmt::format(R"(<sheet xmlns="{}"><sheetData/></sheet>)", testing::kSpreadsheetNs));
    WorkbookOutcome o = count_controlled(dir_.write("root.xlsx", book.build()),
                                         testing::without_deadline(control::ScanControl("root")));
    EXPECT_EQ(o.messages, std::vector<std::string>{"Invalid worksheet root"});
}

// A formula makes a cell populated even when its value is empty, while an empty string, an empty
// value or phonetic text alone does not. A single space does count as text, both inline and as
// shared string 2.
TEST_F(XlsxSheet, WhatCountsAsPopulated) {
    struct Case {
        std::string body;
        Counts counts;
        std::string state = "";
    };
    // The longest value accepted, at 65,536 characters.
    const std::string exactly(65536, '7');
    // In the hidden-column case, columns 2 and 3 hide B1 and C1, hidden="0" leaves D1 visible, and
    // the hidden second row adds one more, which gives 3 hidden out of 5 cells. In a hidden or
    // veryHidden sheet every populated cell counts as hidden.
    const Case cases[] = {
        {row("<c><f>A2</f></c>"), {1, 1, 1, 0}},
        {row("<c t=\"str\"><f>A2</f><v></v></c>"), {1, 1, 1, 0}},
        {row("<c t=\"str\"><v></v></c>"), {0, 0, 0, 0}},
        {row("<c t=\"str\"><v>text</v></c><c t=\"e\"><v>#N/A</v></c>"), {2, 1, 0, 0}},
        {row("<c><v> 12 </v></c><c><v>1e5</v></c><c><v>-.5</v></c>"), {3, 1, 0, 0}},
        {row("<c/><c><v/></c>"), {0, 0, 0, 0}},
        {row("<c t=\"b\"><v>true</v></c><c t=\"b\"><v>0</v></c>"), {2, 1, 0, 0}},
        {row("<c t=\"d\"><v>2024-02-29</v></c><c t=\"d\"><v>2024-02-29T10:00:00.5</v></c>"
             "<c t=\"d\"><v>2024-02-29T10:00:00+01:00</v></c>"),
         {3, 1, 0, 0}},
        // ISO 8601 also allows a time of day alone.
        {row("<c t=\"d\"><v>10:10:10</v></c><c t=\"d\"><v>23:59:59.999999</v></c>"), {2, 1, 0, 0}},
        // RFC 3339 also allows "t", "z" and a leap second.
        {row("<c t=\"d\"><v>2016-12-31t23:59:60z</v></c><c t=\"d\"><v>2016-12-31T18:59:60.5-05:00</v></c>"),
         {2, 1, 0, 0}},
        {row("<c t=\"inlineStr\"><is><t>a</t></is></c><c t=\"inlineStr\"><is><t> </t></is></c>"), {2, 1, 0, 0}},
        {row("<c t=\"inlineStr\"><is><rPh><t>ka</t></rPh></is></c>"), {0, 0, 0, 0}},
        {row("<c t=\"inlineStr\"><v>5</v></c><c t=\"inlineStr\"><is><r><t></t></r></is></c>"), {0, 0, 0, 0}},
        {row("<c t=\"s\"><v>0</v></c><c t=\"s\"><v> +2 </v></c><c t=\"s\"><v>1</v></c>"), {2, 1, 0, 0}},
        {row("<c><v>" + exactly + "</v></c>"), {1, 1, 0, 0}},
        // Rows: r omitted follows the previous row; a row without populated cells does not count.
        {"<sheetData><row r=\"3\"><c><v>1</v></c></row><row><c r=\"A4\"><v>1</v></c></row><row/></sheetData>",
         {2, 2, 0, 0}},
        {"<sheetData><row r=\"1048576\"><c r=\"XFD1048576\"><v>1</v></c></row></sheetData>", {1, 1, 0, 0}},
        // Hidden rows, hidden columns and hidden sheets.
        {"<cols><col min=\"2\" max=\"3\" hidden=\"true\"/><col min=\"4\" max=\"4\" hidden=\"0\"/></cols>"
         "<sheetData><row><c r=\"A1\"><v>1</v></c><c r=\"B1\"><v>1</v></c><c r=\"C1\"><v>1</v></c>"
         "<c r=\"D1\"><v>1</v></c></row><row hidden=\"1\"><c><v>1</v></c></row></sheetData>",
         {5, 2, 0, 3}},
        {row("<c><v>1</v></c><c><f>1</f></c>"), {2, 1, 1, 2}, "hidden"},
        {row("<c><v>1</v></c>"), {1, 1, 0, 1}, "veryHidden"},
        // Markup in other namespaces is passed over.
        {row("<c xmlns:x=\"urn:x\"><x:v>1</x:v><x:f>1</x:f><v>1</v></c>"), {1, 1, 0, 0}},
        {"<x:sheetData xmlns:x=\"urn:x\"/><sheetData/>", {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        WorkbookOutcome o = read(c.body, c.state);
        // This must be a fatal assertion, because the next line dereferences the metrics. The
        // streamed message is evaluated only on failure, when a refusal has left a message to
        // show.
        ASSERT_TRUE(o.metrics) << c.body.substr(0, 200) << ": " << o.messages[0];
        const SheetMetrics& s = o.metrics->sheets[0];
        // The extra parentheses keep the preprocessor from taking the commas inside the braces as
        // separators between macro arguments.
        EXPECT_EQ((Counts{s.populated_cells, s.populated_rows, s.formula_cells, s.hidden_populated_cells}), c.counts)
            << c.body.substr(0, 200);
    }
}

// Faults that concern only printing do not refuse the workbook: the metrics must be present, the
// one cell must still be counted, and the reason goes into the layout.
TEST_F(XlsxSheet, GeometryReasonsKeepTheCounts) {
    struct Case {
        std::string body;
        std::optional<std::string> reason;
    };
    // The third body has a faulty row height before the cells and a scale of 5 after them; only
    // the reason for the scale remains. A drawing gives no reason at all.
    const Case cases[] = {
        {R"(<sheetData><row ht="500"><c><v>1</v></c></row></sheetData>)", "Invalid printable geometry"},
        {R"(<pageSetup orientation="up"/><sheetData><row><c><v>1</v></c></row></sheetData>)", "Invalid print orientation"},
        // A later fault replaces an earlier reason.
        {R"(<sheetData><row ht="500"><c><v>1</v></c></row></sheetData><pageMargins left="11"/><pageSetup scale="5"/>)",
         "Print scale below 10 percent"},
        {R"(<sheetData><row><c><v>1</v></c></row></sheetData><mergeCells><mergeCell ref="A1:"/></mergeCells>)",
         "Invalid merged range"},
        {R"(<sheetData><row><c><v>1</v></c></row></sheetData><drawing r:id="rId1"/>)", std::nullopt},
    };
    for (const Case& c : cases) {
        WorkbookOutcome o = read(c.body);
        ASSERT_TRUE(o.metrics) << c.body;
        EXPECT_EQ(o.metrics->populated_cells, 1u) << c.body;
        EXPECT_EQ(o.metrics->sheets[0].layout.geometry_reason, c.reason) << c.body;
    }
}

// Cell A10 holds an empty string and must not widen the rectangle, or its left edge would be
// column 1. The populated cells are therefore C2 and B10.
TEST_F(XlsxSheet, LayoutFollowsTheCells) {
    WorkbookOutcome o = read(R"(<sheetFormatPr defaultRowHeight="20"/><cols><col min="3" max="3" hidden="1"/></cols>)"
                             R"(<sheetData><row r="2" ht="30" customHeight="1"><c r="C2"><v>1</v></c></row>)"
                             R"(<row r="10"><c r="A10" t="str"><v></v></c><c r="B10"><v>1</v></c></row></sheetData>)");
    ASSERT_TRUE(o.metrics) << o.messages[0];
    const layout::SheetLayout& l = o.metrics->sheets[0].layout;
    // The order is first column, first row, last column, last row. The visible rectangle below
    // shrinks to B10, because C2 lies in the hidden column 3.
    EXPECT_EQ(l.populated, (layout::Rect{2, 2, 3, 10}));
    EXPECT_EQ(l.visible_populated, (layout::Rect{2, 10, 2, 10}));
    // Heights are kept in thousandths, so ht="30" becomes 30'000. Row 10 has no height of its own
    // and takes the default of 20.
    EXPECT_EQ(l.row_height(2), 30'000u);
    EXPECT_EQ(l.row_height(10), 20'000u);
    EXPECT_TRUE(l.column_hidden(3));
}

TEST(XlsxSheetFields, CoordinatesColumnsAndFlags) {
    // Without text the second argument is the result, but it is still held to the maximum in the
    // third: 7 passes against 10, and 11 fails in the next line.
    EXPECT_EQ(*coordinate(std::nullopt, 7, 10), 7u);
    EXPECT_EQ(coordinate(std::nullopt, 11, 10).error().message, kCoordinate);
    EXPECT_EQ(*coordinate("+10", 0, 10), 10u);
    // The value is 2^32, one more than 32 bits can hold, so the parse error comes before the range
    // check against 10.
    EXPECT_EQ(coordinate("4294967296", 0, 10).error().message, "number too large to fit in target type");
    // Without a reference the column follows the previous one, given as the last argument. After
    // 16384 that would be 16385, which is refused as an ordering fault.
    EXPECT_EQ(*column(std::nullopt, 1, 0), 1u);
    EXPECT_EQ(column(std::nullopt, 1, 16384).error().message, kCellOrder);
    EXPECT_EQ(*column("XFD7", 7, 0), 16384u);
    // AA is 1*26 + 1 = 27. It is valid after column 26 but not after 27, since columns must
    // strictly increase.
    EXPECT_EQ(*column("AA7", 7, 26), 27u);
    EXPECT_EQ(column("AA7", 7, 27).error().message, kCellOrder);
    // The row digits are parsed as a number that may carry a plus sign, so A+7 matches row 7; a
    // minus or a dollar sign is an invalid digit.
    EXPECT_EQ(*column("A+7", 7, 0), 1u);
    EXPECT_EQ(column("A-7", 7, 0).error().message, "invalid digit found in string");
    EXPECT_EQ(column("A$7", 7, 0).error().message, "invalid digit found in string");
    EXPECT_EQ(*hidden("true"), true);
    EXPECT_EQ(*hidden("0"), false);
    // The flag words are case-sensitive: "true" is accepted and "True" is not.
    EXPECT_EQ(hidden("True").error().message, kHiddenFlag);
}

}  // namespace
}  // namespace quillmere::xlsx::sheet
