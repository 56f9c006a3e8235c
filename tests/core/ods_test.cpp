// The ODS reader over packages built in code: every failure message, every
// geometry reason, the counts over repeats and the materialised layout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "office.h"
#include "support/ods_writer.h"
#include "xlsx/counting.h"
#include "support/stops.h"
#include "support/temp_dir.h"
#include "xlsx/ods.h"

namespace quillmere::xlsx::ods {
namespace {

using scan::Status;
using testing::OdsParts;

// For tests that have no interest in stopping. A test that stops a read has to keep its
// ScanControl in hand, so it makes its own.
control::WorkControl work() { return testing::without_deadline(control::ScanControl("ods-test")); }

// ---------------------------------------------------------------- building blocks

std::string table(const std::string& name, const std::string& inner, const std::string& attrs = "") {
    // The extra attributes follow the closing quote directly, so a caller must start them with a
    // space. Nothing is escaped: names and contents must already be valid inside XML.
    return "<table:table table:name=\"" + name + "\"" + attrs + ">" + inner + "</table:table>";
}

// A row without a repeat attribute stands for one row. As in the other builders, the attributes
// carry their own leading space.
std::string row(const std::string& cells, const std::string& attrs = "") {
    return "<table:table-row" + attrs + ">" + cells + "</table:table-row>";
}

// The value is both stored in the attribute and shown in the paragraph, as a cell with a plain
// number has it. Attributes such as repeats, spans or a style go in after the value.
std::string number(const std::string& value, const std::string& attrs = "") {
    return "<table:table-cell office:value-type=\"float\" office:value=\"" + value + "\"" + attrs + "><text:p>" +
           value + "</text:p></table:table-cell>";
}

// Adds no type of its own, so with empty arguments it gives a blank cell, and with chosen
// attributes any valid or faulty one.
std::string cell(const std::string& attrs, const std::string& inner = "") {
    return "<table:table-cell" + attrs + ">" + inner + "</table:table-cell>";
}

std::string text(const std::string& t) { return "<text:p>" + t + "</text:p>"; }

// Only writes the element. Whether it acts as an automatic or a common style depends on the
// OdsParts field the caller puts it in.
std::string named_style(const std::string& name, const std::string& family, const std::string& inner,
                        const std::string& attrs = "") {
    return "<style:style style:name=\"" + name + "\" style:family=\"" + family + "\"" + attrs + ">" + inner +
           "</style:style>";
}

// One table named "T" with these rows.
std::string one(const std::string& rows, const std::string& attrs = "") { return table("T", rows, attrs); }

// Builds a real package on disk for each read, so the tests go through the archive, the XML and
// the counting together. The overloads narrow step by step: from all the parts, to a spreadsheet
// body with styles, to the one sheet of a workbook that has to succeed.
class OdsTest : public ::testing::Test {
protected:
    Result<XlsxMetrics> read(const OdsParts& parts, const control::WorkControl& control) {
        // The counter gives each book of a test its own file name, so a loop over cases does not
        // write over an earlier book.
        auto path = dir_.write("book" + std::to_string(++count_) + ".ods", testing::ods(parts));
        // The qualifier is needed, because inside the class a plain read would find the member
        // overloads and hide the function of the namespace.
        return ods::read(path, control);
    }
    Result<XlsxMetrics> read(const OdsParts& parts) { return read(parts, work()); }
    // Enough for a test that varies the tables and automatic styles and leaves the other parts as
    // the builder makes them.
    Result<XlsxMetrics> body(const std::string& b, const std::string& automatic = "") {
        return read({.body = b, .automatic = automatic});
    }
    // The only sheet of a workbook that must read.
    SheetMetrics sheet(const std::string& b, const std::string& automatic = "") {
        // A failure is recorded without ending the test, since a fatal assertion cannot be used in
        // a function that returns a value. The empty metrics returned in that case keep the caller
        // from indexing a sheet that is not there.
        auto r = body(b, automatic);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
        if (!r.ok() || r->sheets.size() != 1) {
            ADD_FAILURE() << "expected one sheet";
            return {};
        }
        return r->sheets[0];
    }

    testing::TempDir dir_;
    int count_ = 0;
};

// ---------------------------------------------------------------- a plain workbook

TEST_F(OdsTest, WorkbookMetricsAndLayout) {
    // These defaults apply where a row or column names no style: 1in wide and 20pt high. The
    // automatic styles below override them for column 1 and row 1.
    const std::string styles =
        "<style:default-style style:family=\"table-column\"><style:table-column-properties "
        "style:column-width=\"1in\"/></style:default-style>"
        "<style:default-style style:family=\"table-row\"><style:table-row-properties style:row-height=\"20pt\"/>"
        "</style:default-style>";
    // ro1 turns the optimal height off in so many words, which makes its 30pt a fixed height. ta2
    // hides the table that names it.
    const std::string automatic =
        named_style("co1", "table-column", "<style:table-column-properties style:column-width=\"2in\"/>") +
        named_style("ro1", "table-row",
                    "<style:table-row-properties style:row-height=\"30pt\" "
                    "style:use-optimal-row-height=\"false\"/>") +
        named_style("ta2", "table", "<style:table-properties table:display=\"false\"/>");
    // The columns add up to 1 + 1 + 16382 = 16384 and the rows to 3 + 1048573 = 1048576, so the
    // sheet is filled exactly to its limits. The filler is blank and must not widen the populated
    // area. The values stand in A1, B1, C1 and B3, with column 2 and row 3 collapsed.
    const std::string first =
        one("<table:table-column table:style-name=\"co1\"/>"
            "<table:table-column table:visibility=\"collapse\"/>"
            "<table:table-column table:number-columns-repeated=\"16382\"/>" +
            row(number("1") + cell(" office:value-type=\"string\"", text("a")) +
                    cell(" table:formula=\"of:=A1*2\" office:value-type=\"float\" office:value=\"2\"", text("2")),
                " table:style-name=\"ro1\"") +
            row(cell(" table:number-columns-repeated=\"3\"")) +
            row(cell("") + number("5"), " table:visibility=\"collapse\"") +
            "<table:table-row table:number-rows-repeated=\"1048573\"><table:table-cell "
            "table:number-columns-repeated=\"16384\"/></table:table-row>");
    // Three kinds of table stand side by side: one with mixed content, one hidden by its style and
    // one without any rows.
    auto r = read({.body = first + table("Archive", row(number("9")), " table:style-name=\"ta2\"") + table("Empty", ""),
                   .automatic = automatic,
                   .styles = styles,
                   .manifest = testing::ods_manifest()});
    ASSERT_TRUE(r.ok()) << r.error().message;
    const XlsxMetrics& m = *r;
    EXPECT_EQ(m.format, "ODS");
    EXPECT_EQ(m.parser_version, "quillmere-ods/1");
    EXPECT_EQ(m.worksheet_count, 3u);
    EXPECT_EQ(m.chartsheet_count, 0u);
    EXPECT_TRUE(m.chartsheets.empty());
    // Four cells in T and one in Archive. The three populated rows are rows 1 and 3 of T and row 1
    // of Archive.
    EXPECT_EQ(m.populated_cells, 5u);
    EXPECT_EQ(m.populated_rows, 3u);
    EXPECT_EQ(m.formula_cells, 1u);
    EXPECT_EQ(m.hidden_populated_cells, 3u);  // B1 (hidden column), B3 (hidden row), Archive!A1

    const SheetMetrics& t = m.sheets[0];
    EXPECT_EQ(t.name, "T");
    EXPECT_EQ(t.visibility, "visible");
    EXPECT_EQ(t.populated_cells, 4u);
    EXPECT_EQ(t.populated_rows, 2u);
    EXPECT_EQ(t.hidden_populated_cells, 2u);
    const layout::SheetLayout& l = t.layout;
    EXPECT_EQ(l.print_area_reason, std::string(kPrintLayoutReason));
    EXPECT_EQ(l.geometry_reason, std::nullopt);
    // Sizes are in thousandths of a point: 1in is 72pt and gives 72000, and 20pt gives 20000.
    EXPECT_EQ(l.default_column_width, 72000u);
    EXPECT_EQ(l.default_row_height, 20000u);
    // The third figure is the last column and the fourth the last row. C1 and B3 set them to 3 and
    // 3.
    EXPECT_EQ(l.populated, (layout::Rect{1, 1, 3, 3}));
    // B3 drops out with its hidden row, which leaves row 1. A1 and C1 remain, so the area still
    // reaches column 3, across the hidden column 2 between them.
    EXPECT_EQ(l.visible_populated, (layout::Rect{1, 1, 3, 1}));
    EXPECT_EQ(l.row_height(1), 30000u);
    // Row 2 has no style and takes the default, although it holds no value. It lies between
    // populated rows, so its height matters.
    EXPECT_EQ(l.row_height(2), 20000u);
    EXPECT_TRUE(l.row_hidden(3));
    EXPECT_EQ(l.column_width(1), 144000u);
    // A hidden column keeps its width. Being hidden is a separate property and does not turn the
    // size to zero.
    EXPECT_EQ(l.column_width(2), 72000u);
    EXPECT_TRUE(l.column_hidden(2));
    EXPECT_FALSE(l.column_hidden(3));
    EXPECT_EQ(l.rows.runs().size(), 3u);     // rows 1, 2, 3 only
    EXPECT_EQ(l.columns.runs().size(), 3u);  // columns 1, 2, 3 only
    // Column 4 was declared in the file but lies outside the populated area, so the layout has no
    // entry for it.
    EXPECT_EQ(l.columns.find(4), nullptr);

    EXPECT_EQ(m.sheets[1].visibility, "hidden");
    // The cell counts as hidden because its table is, though neither its row nor its column is
    // collapsed.
    EXPECT_EQ(m.sheets[1].hidden_populated_cells, 1u);
    EXPECT_EQ(m.sheets[1].layout.visible_populated, std::nullopt);
    // A table without rows is still a sheet of the workbook, with zero counts and no populated
    // area.
    EXPECT_EQ(m.sheets[2].populated_cells, 0u);
    EXPECT_EQ(m.sheets[2].layout.populated, std::nullopt);
    EXPECT_TRUE(m.sheets[2].layout.rows.empty());
    EXPECT_TRUE(m.sheets[2].layout.columns.empty());
}

// ---------------------------------------------------------------- failures

struct Failure {
    // Names the case in a failed assertion and plays no part in the read.
    std::string what;
    OdsParts parts;
    Status status;
    std::string message;
};

// Writes a whole content.xml, for cases that need a faulty root, a second body or elements after
// the body. The namespaces are declared on the root, so the fragments can use the usual prefixes.
// A caller changes the version by passing the complete attribute.
std::string content_with(const std::string& inside_root, const std::string& version = " office:version=\"1.2\"") {
    return "<office:document-content" + testing::ods_namespaces() + version + ">" + inside_root +
           "</office:document-content>";
}

// Short form for a case that differs only in its tables and automatic styles.
OdsParts body_parts(const std::string& b, const std::string& automatic = "") {
    return OdsParts{.body = b, .automatic = automatic};
}

// Each case puts a fault in one place and expects both the status and the exact text. The status
// tells the kinds apart: Damaged for broken content, Unsupported for content the reader does not
// model, ResourceLimit for sizes, and PasswordRequired for encryption. One encrypted entry is
// enough for the last, even when it is just a thumbnail.
TEST_F(OdsTest, EveryFailureMessage) {
    const std::string media(kMediaType);
    // Binds the prefix x to a foreign namespace. An element such as x:table-row then has a
    // familiar local name in the wrong namespace, which must be refused and not read as a row.
    const std::string other_ns = " xmlns:x=\"urn:example:other\"";
    // Puts one cell in the only row of a table, for faults that lie in the cell itself.
    const auto in_row = [](const std::string& c) { return one(row(c)); };
    // Sets attributes alone, with no text in the cell, so that no other rule about shown text can
    // come first.
    const auto typed = [&](const std::string& attrs) { return body_parts(in_row(cell(attrs))); };
    // Limits are met by adding positions, not by the size of one repeat: 16383 + 1 + 1 columns
    // pass 16384, and one more row after 1048576 is too many. The logical cell case has one cell
    // element that stands for 16384 x 977 = 16,007,168 cells. Repeat, span and space counts give
    // the integer parser's own texts, and numeric values the float parser's. In the style cycle, a
    // names b as its parent and b names a, so a search for a root would not end.
    const std::vector<Failure> cases = {
        // Package.
        {"mimetype line end", OdsParts{.body = "", .mimetype = media + "\n"}, Status::Damaged,
         std::string(kMediaTypeRequired)},
        {"mimetype other", OdsParts{.body = "", .mimetype = "application/vnd.oasis.opendocument.text"}, Status::Damaged,
         std::string(kMediaTypeRequired)},
        {"mimetype size", OdsParts{.body = "", .mimetype = std::string(257, 'a')}, Status::ResourceLimit,
         "Part size limit: mimetype"},
        {"mimetype missing", OdsParts{.body = "", .mimetype = std::nullopt}, Status::Damaged,
         "specified file not found in archive"},
        {"content missing", OdsParts{.body = "", .content_part = false}, Status::Damaged,
         "specified file not found in archive"},
        {"manifest root", OdsParts{.body = "", .manifest = "<manifest:file-entry" + testing::ods_namespaces() + "/>"},
         Status::Damaged, std::string(kInvalidManifest)},
        {"encrypted entry",
         OdsParts{.body = "",
                  .manifest = testing::ods_manifest("<manifest:file-entry manifest:full-path=\"Thumbnails/a.png\" "
                                                    "manifest:media-type=\"image/png\"><manifest:encryption-data/>"
                                                    "</manifest:file-entry>")},
         Status::PasswordRequired, std::string(kEncrypted)},
        {"styles root", OdsParts{.body = "", .styles_xml = content_with("")}, Status::Damaged,
         std::string(kInvalidRoot)},
        {"styles version",
         OdsParts{.body = "", .styles_xml = "<office:document-styles" + testing::ods_namespaces() + "/>"},
         Status::Unsupported, std::string(kUnsupportedVersion)},
        {"content version", OdsParts{.content = content_with("", " office:version=\"1.5\"")}, Status::Unsupported,
         std::string(kUnsupportedVersion)},
        {"content root",
         OdsParts{.content = "<office:document-styles" + testing::ods_namespaces() + " office:version=\"1.2\"/>"},
         Status::Damaged, std::string(kInvalidRoot)},
        {"second body",
         OdsParts{.content = content_with("<office:body><office:spreadsheet/></office:body><office:body/>")},
         Status::Damaged, std::string(kDuplicateBody)},
        {"second spreadsheet",
         OdsParts{.content = content_with("<office:body><office:spreadsheet/><office:spreadsheet/>"
                                          "</office:body>")},
         Status::Damaged, std::string(kDuplicateSpreadsheet)},
        {"no body", OdsParts{.content = content_with("<office:automatic-styles/>")}, Status::Damaged,
         std::string(kBodyMissing)},
        {"text body",
         OdsParts{.content = content_with("<office:body><office:text><text:p>a</text:p></office:text></office:body>")},
         Status::Damaged, std::string(kBodyMissing)},
        {"table in text body",
         OdsParts{.content = content_with("<office:body><office:text><table:table table:name=\"A\"/></office:text>"
                                          "</office:body>")},
         Status::Damaged, std::string(kTableBoundary)},
        // Content handler.
        {"table namespace", body_parts("<x:table" + other_ns + "/>"), Status::Damaged, std::string(kTableNamespace)},
        {"nested table", body_parts(in_row(cell("", table("In", "")))), Status::Unsupported,
         std::string(kNestedTables)},
        {"table below depth 3", body_parts("<table:named-expressions>" + table("N", "") + "</table:named-expressions>"),
         Status::Unsupported, std::string(kNestedTables)},
        {"duplicate name", body_parts(table("A", "") + table("A", "")), Status::Damaged,
         std::string(kDuplicateSheetName)},
        {"grid namespace", body_parts(one("<x:table-row" + other_ns + "/>")), Status::Damaged,
         std::string(kGridNamespace)},
        {"collapsed group",
         body_parts(one("<table:table-row-group table:display=\"false\">" + row("") + "</table:table-row-group>")),
         Status::Unsupported, std::string(kCollapsedGroup)},
        {"group display not boolean", body_parts(one("<table:table-column-group table:display=\"no\"/>")),
         Status::Damaged, std::string(kInvalidBoolean)},
        {"group in other family",
         body_parts(one("<table:table-column-group><table:table-row-group/>"
                        "</table:table-column-group>")),
         Status::Unsupported, std::string(kGroupPath)},
        {"group in a row", body_parts(one(row("<table:table-rows/>"))), Status::Unsupported, std::string(kGroupPath)},
        {"column in rows", body_parts(one("<table:table-rows><table:table-column/></table:table-rows>")),
         Status::Unsupported, std::string(kColumnPath)},
        {"row in columns", body_parts(one("<table:table-column-group>" + row("") + "</table:table-column-group>")),
         Status::Unsupported, std::string(kRowPath)},
        {"row in foreign group", body_parts(one("<x:group" + other_ns + ">" + row("") + "</x:group>")),
         Status::Unsupported, std::string(kRowPath)},
        {"cell in header rows",
         body_parts(one("<table:table-header-rows>" + number("1") + "</table:table-header-rows>")), Status::Damaged,
         std::string(kCellOutsideTableRow)},
        {"cell in cell", body_parts(in_row(cell("", cell("")))), Status::Damaged, std::string(kCellOutsideTableRow)},
        {"text space count", body_parts(in_row(cell(" office:value-type=\"string\"", text("a<text:s text:c=\"x\"/>")))),
         Status::Damaged, "invalid digit found in string"},
        {"text space zero", body_parts(in_row(cell(" office:value-type=\"string\"", text("<text:s text:c=\"0\"/>")))),
         Status::Damaged, std::string(kZeroTextSpace)},
        // Tables.
        {"table name missing", body_parts("<table:table/>"), Status::Damaged, std::string(kTableNameMissing)},
        {"table name empty", body_parts(table("", "")), Status::ResourceLimit, std::string(kNameLimit)},
        {"table name long", body_parts(table(std::string(1025, 'n'), "")), Status::ResourceLimit,
         std::string(kNameLimit)},
        {"column after rows", body_parts(one(row("") + "<table:table-column/>")), Status::Damaged,
         std::string(kColumnAfterRows)},
        {"columns past 16384",
         body_parts(one("<table:table-column table:number-columns-repeated=\"16384\"/><table:table-column/>")),
         Status::ResourceLimit, std::string(kPositionLimit)},
        {"column repeat above maximum",
         body_parts(one("<table:table-column table:number-columns-repeated=\"16385\"/>")), Status::ResourceLimit,
         std::string(kPositionLimit)},
        {"rows past 1048576", body_parts(one(row("", " table:number-rows-repeated=\"1048576\"") + row(""))),
         Status::ResourceLimit, std::string(kPositionLimit)},
        {"cells past 16384", body_parts(in_row(cell(" table:number-columns-repeated=\"16383\"") + cell("") + cell(""))),
         Status::ResourceLimit, std::string(kPositionLimit)},
        {"zero repeat", body_parts(one(row("", " table:number-rows-repeated=\"0\""))), Status::Damaged,
         std::string(kZeroRepeat)},
        {"repeat not a number", body_parts(in_row(cell(" table:number-columns-repeated=\"2x\""))), Status::Damaged,
         "invalid digit found in string"},
        {"row visibility", body_parts(one(row("", " table:visibility=\"hidden\""))), Status::Damaged,
         std::string(kInvalidVisibility)},
        {"column visibility", body_parts(one("<table:table-column table:visibility=\"none\"/>")), Status::Damaged,
         std::string(kInvalidVisibility)},
        {"row default cell style", body_parts(one(row("", " table:default-cell-style-name=\"\""))),
         Status::ResourceLimit, std::string(kNameLimit)},
        {"empty formula", typed(" table:formula=\"\""), Status::Damaged, std::string(kEmptyFormula)},
        {"cached value without type", typed(" office:value=\"1\""), Status::Damaged, std::string(kCachedValueType)},
        {"cached string without type", typed(" office:string-value=\"\""), Status::Damaged,
         std::string(kCachedValueType)},
        {"numeric missing", typed(" office:value-type=\"currency\""), Status::Damaged, std::string(kNumericMissing)},
        {"numeric invalid", typed(" office:value-type=\"float\" office:value=\"1,5\""), Status::Damaged,
         "invalid float literal"},
        {"numeric empty", typed(" office:value-type=\"percentage\" office:value=\"\""), Status::Damaged,
         "cannot parse float from empty string"},
        {"date missing", typed(" office:value-type=\"date\""), Status::Damaged, std::string(kDateMissing)},
        {"date invalid", typed(" office:value-type=\"date\" office:date-value=\"2024-02-30\""), Status::Damaged,
         std::string(kInvalidDate)},
        {"duration missing", typed(" office:value-type=\"time\""), Status::Damaged, std::string(kDurationMissing)},
        {"duration invalid", typed(" office:value-type=\"time\" office:time-value=\"12:00:00\""), Status::Damaged,
         std::string(kInvalidDuration)},
        {"boolean missing", typed(" office:value-type=\"boolean\""), Status::Damaged, std::string(kBooleanMissing)},
        {"boolean invalid", typed(" office:value-type=\"boolean\" office:boolean-value=\"TRUE\""), Status::Damaged,
         std::string(kInvalidBoolean)},
        {"unknown value type", typed(" office:value-type=\"text\""), Status::Damaged, std::string(kUnknownValueType)},
        {"span not a number", typed(" office:value-type=\"void\" table:number-rows-spanned=\"\""), Status::Damaged,
         "cannot parse integer from empty string"},
        // Writers leave the type out when their caller gives none, and
        // office suites show the text: a valid file outside the model.
        {"text without type", body_parts(in_row(cell("", text("shown")))), Status::Unsupported,
         std::string(kTextNeedsType)},
        {"logical cells",
         body_parts(
             one(row(number("1", " table:number-columns-repeated=\"16384\""), " table:number-rows-repeated=\"977\""))),
         Status::ResourceLimit, std::string(kLogicalCellLimit)},
        // Styles.
        {"style family", body_parts(one(""), "<style:style style:name=\"a\"/>"), Status::Damaged,
         std::string(kFamilyMissing)},
        {"style name", body_parts(one(""), "<style:style style:family=\"table\"/>"), Status::Damaged,
         std::string(kStyleNameMissing)},
        {"styles in both parts",
         OdsParts{.body = one(""),
                  .automatic = named_style("a", "table-cell", ""),
                  .styles = named_style("a", "table-cell", "")},
         Status::Damaged, std::string(kDuplicateStyle)},
        {"table style missing", body_parts(one("", " table:style-name=\"ta9\"")), Status::Damaged,
         std::string(kStyleMissing)},
        {"table style cycle",
         body_parts(one("", " table:style-name=\"a\""),
                    named_style("a", "table", "", " style:parent-style-name=\"b\"") +
                        named_style("b", "table", "", " style:parent-style-name=\"a\"")),
         Status::Damaged, std::string(kCyclicStyle)},
    };
    for (const Failure& c : cases) {
        auto r = read(c.parts);
        // A book that reads by mistake has no error to compare, so the test ends here and names
        // the case.
        ASSERT_FALSE(r.ok()) << c.what;
        // Status and text are compared as one Error, so the right words under the wrong status
        // also fail.
        EXPECT_EQ(r.error(), (Error{c.status, c.message})) << c.what;
    }
}

// The tables are read in the same pass as the automatic styles of
// content.xml; the outcome stays that of two passes in order.
TEST_F(OdsTest, ContentPassesKeepTheirOrder) {
    // The type rational is unknown, so this table fails by itself with kUnknownValueType. The
    // cases below put other faults after it in the part.
    const std::string bad_table = one(row(cell(" office:value-type=\"rational\"")));
    // Here the style block is written by hand, because its place in the part, after the body, is
    // what the test is about.
    const std::string hidden_style =
        "<office:automatic-styles>" + named_style("ta1", "table", "<style:table-properties table:display=\"false\"/>") +
        "</office:automatic-styles>";
    // Styles declared after the body still apply to its tables.
    auto late = read(OdsParts{.content = content_with("<office:body><office:spreadsheet>" +
                                                      one(row(number("1")), " table:style-name=\"ta1\"") +
                                                      "</office:spreadsheet></office:body>" + hidden_style)});
    ASSERT_TRUE(late.ok()) << late.error().message;
    // The table came before the style that hides it, so its state can be settled only once the
    // whole part has been read.
    EXPECT_EQ(late->sheets[0].visibility, "hidden");
    EXPECT_EQ(late->hidden_populated_cells, 1u);
    // A style failure or an XML fault later in the part comes before a table's failure.
    struct Case {
        // Goes between the end of the body and the end of the root, and so stands later in the
        // file than the faulty table.
        std::string after_body;
        Error expected;
    };
    // With nothing after the body, the table's own failure is reported. A style without a family
    // or a mismatched end tag takes its place, although both come later. A table failure must
    // therefore be held back until the part has been read to its end, and not returned at once.
    const Case cases[] = {
        {"", damaged(kUnknownValueType)},
        {"<office:automatic-styles><style:style style:name=\"x\"/></office:automatic-styles>",
         damaged(kFamilyMissing)},
        {"<office:automatic-styles></office:styles>",
         damaged("Mismatched XML end tag: expected </office:automatic-styles>, found </office:styles>")},
    };
    for (const Case& c : cases) {
        auto r = read(OdsParts{.content = content_with("<office:body><office:spreadsheet>" + bad_table +
                                                       "</office:spreadsheet></office:body>" + c.after_body)});
        ASSERT_FALSE(r.ok()) << c.after_body;
        EXPECT_EQ(r.error(), c.expected) << c.after_body;
    }
}

TEST_F(OdsTest, WorksheetLimit) {
    // The names S0 to S255 must differ, or the duplicate name check would fail before the limit is
    // reached.
    std::string tables;
    for (int i = 0; i < 256; ++i) tables += table("S" + std::to_string(i), "");
    auto accepted = body(tables);
    ASSERT_TRUE(accepted.ok()) << accepted.error().message;
    EXPECT_EQ(accepted->worksheet_count, 256u);
    // The 257th table is empty like the others, so it is the number of tables that is refused and
    // not their content.
    auto refused = body(tables + table("S256", ""));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), limit(kSheetLimit));
}

TEST_F(OdsTest, PhysicalCellLimitCountsCoveredCells) {
    // 256 rows of 1024 cell start tags, the last of each row a covered cell.
    std::string rows;
    // 1023 plain cells and 1 covered cell make 1024 in a row, and 256 such rows make 262,144 cell
    // elements.
    std::string cells;
    for (int i = 0; i < 1023; ++i) cells += "<table:table-cell/>";
    cells += "<table:covered-table-cell/>";
    for (int i = 0; i < 256; ++i) rows += row(cells);
    auto accepted = body(one(rows));
    ASSERT_TRUE(accepted.ok()) << accepted.error().message;
    // The limit is about elements in the file: blank cells use it up although none of them is
    // populated.
    EXPECT_EQ(accepted->populated_cells, 0u);
    // The covered cells do not make the book fail. They leave a geometry reason and the counts
    // stay valid.
    EXPECT_EQ(accepted->sheets[0].layout.geometry_reason, std::string(kCoveredCells));
    // One more covered cell, the 262,145th element, is refused, which proves that covered cells
    // count towards the limit.
    auto refused = body(one(rows + row("<table:covered-table-cell/>")));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), limit(kPhysicalCellLimit));
}

TEST_F(OdsTest, RowGroupLimit) {
    std::string rows;
    // The limit is on row elements, here 65,536 of them, and not on the rows they stand for.
    // WorkbookMetricsAndLayout reads a single element repeated 1048573 times without trouble.
    for (int i = 0; i < 65536; ++i) rows += "<table:table-row/>";
    ASSERT_TRUE(body(one(rows)).ok());
    auto refused = body(one(rows + "<table:table-row/>"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), limit(kRowGroupLimit));
}

TEST_F(OdsTest, StopDuringTheContentPass) {
    // The scan is kept as a named object because the stop is set on it after the control has been
    // made from it. The control passed to the reader must see that later change.
    const control::ScanControl scan("ods-stop");
    const auto control = testing::without_deadline(scan);
    testing::stop_after_checks(scan, 300, Status::Cancelled);
    // 400 cells give the reader enough work to pass 300 checks. With a much smaller table the read
    // could finish before the stop took effect.
    std::string rows;
    for (int i = 0; i < 200; ++i) rows += row(number("1") + number("2"));
    auto r = read(body_parts(one(rows)), control);
    ASSERT_FALSE(r.ok());
    // The error has the status Damaged although the stop was Cancelled, and only its text keeps
    // the reason.
    EXPECT_EQ(r.error(), damaged("Document work stopped: Cancelled"));  // the content handler's own test
}

// Operations the content handler never reaches in well-formed XML.
TEST(OdsSheet, BoundariesOutsideTheHandler) {
    // Drives Sheet directly, without a package or the content handler, so that its calls can be
    // made in an order no valid file leads to.
    const auto control = work();
    const Styles styles;
    // Builds an element by namespace and local name, as the handler would pass it on. Most calls
    // need no attributes, hence the empty default.
    auto e = [](std::string_view ns, std::string_view local, xml::Attributes a = {}) {
        return xml::Element{std::string(ns), std::string(local), std::move(a)};
    };
    // Opens a table named S and moves the Sheet out of the result. The name is required, since a
    // table without one is refused.
    auto open = [&] {
        return std::move(Sheet::open(e(office::kOdfTable, "table", {{std::string(office::kOdfTable), "name", "S"}}),
                                     styles, control))
            .value();
    };
    const auto cell = e(office::kOdfTable, "table-cell");
    const auto row = e(office::kOdfTable, "table-row");
    std::uint64_t logical = 0;
    {
        Sheet s = open();
        // No row is open yet, so ending a row, starting a cell and finishing a cell all fail, each
        // with its own message. These refusals leave the sheet usable, as the row started next
        // shows.
        EXPECT_EQ(s.end_row().error(), damaged(kRowBoundary));
        EXPECT_EQ(s.start_cell(cell, styles, control).error(), damaged(kCellOutsideRow));
        EXPECT_EQ(s.finish_cell(control, logical).error(), damaged(kCellBoundary));
        ASSERT_TRUE(s.row(row, styles, control).ok());
        // A second row is refused while the first is still open. The open row stays as it was, so
        // the cell below can start in it.
        EXPECT_EQ(s.row(row, styles, control).error(), damaged(kNestedRows));
        ASSERT_TRUE(s.start_cell(cell, styles, control).ok());
        // The same rule holds for cells: one must be finished before the next can start.
        EXPECT_EQ(s.start_cell(cell, styles, control).error(), damaged(kNestedCells));
        std::uint64_t axes = 0;
        // A row and a cell are both still open here, so the sheet cannot be finished. The call is
        // made on an rvalue and uses up the sheet, so it has to come last.
        EXPECT_EQ(std::move(s).finish(control, axes).error(), damaged(kUnclosed));
    }
}

// ---------------------------------------------------------------- counting

TEST_F(OdsTest, CountsOverRepeatsAndValues) {
    struct Case {
        std::string what;
        std::string rows;
        // The expected figures stand in the order populated cells, populated rows, formula cells,
        // hidden cells.
        std::uint64_t cells, rows_counted, formulas, hidden;
    };
    const auto c = [](const std::string& attrs, const std::string& inner = "") { return cell(attrs, inner); };
    // The paragraph of a note belongs to the note. It neither fills an untyped cell nor makes it
    // fail for having text without a type.
    const std::string annotation = "<office:annotation><text:p>note</text:p></office:annotation>";
    // Inside a drawing, a text space counts as shown content but plain text does not. The two
    // frames differ in just that, and give 1 cell and 0 cells.
    const std::string frame = "<draw:frame><draw:text-box>" + text("<text:s/>") + "</draw:text-box></draw:frame>";
    const std::string frame_text = "<draw:frame><draw:text-box>" + text("x") + "</draw:text-box></draw:frame>";
    // Repeats multiply: 2 columns by 3 rows give 6 cells in 3 rows. For a string, a stored value
    // decides before the shown text, so an empty one gives 0 even when the paragraph shows a
    // letter. A formula fills a cell of any type, also a void one, and lets a float go without its
    // value. The visibility filter hides as collapse does: 2 x 2 cells, all hidden. The last case
    // ends on row 1048575 + 1 = 1048576, the last one allowed.
    const std::vector<Case> cases = {
        {"2 x 3 repeats", row(number("3", " table:number-columns-repeated=\"2\""), " table:number-rows-repeated=\"3\""),
         6, 3, 0, 0},
        {"second cell of a row", row(number("1") + c("") + number("2")), 2, 1, 0, 0},
        {"string shown, no stored value", row(c(" office:value-type=\"string\"", text("a"))), 1, 1, 0, 0},
        {"string stored value", row(c(" office:value-type=\"string\" office:string-value=\"a\"")), 1, 1, 0, 0},
        {"string empty stored value, shown",
         row(c(" office:value-type=\"string\" office:string-value=\"\"", text("a"))), 0, 0, 0, 0},
        {"string no text", row(c(" office:value-type=\"string\"", text(""))), 0, 0, 0, 0},
        {"white space shows", row(c(" office:value-type=\"string\"", text(" "))), 1, 1, 0, 0},
        {"void formula", row(c(" office:value-type=\"void\" table:formula=\"of:=1\"")), 1, 1, 1, 0},
        {"void", row(c(" office:value-type=\"void\"")), 0, 0, 0, 0},
        {"untyped formula", row(c(" table:formula=\"of:=1\"")), 1, 1, 1, 0},
        {"float by formula", row(c(" office:value-type=\"float\" table:formula=\"of:=1\"")), 1, 1, 1, 0},
        {"currency, percentage, boolean, time",
         row(c(" office:value-type=\"currency\" office:value=\"1.5\"") +
             c(" office:value-type=\"percentage\" office:value=\"0.5\"") +
             c(" office:value-type=\"boolean\" office:boolean-value=\"true\"") +
             c(" office:value-type=\"time\" office:time-value=\"PT12H00M00S\"")),
         4, 1, 0, 0},
        {"dates",
         row(c(" office:value-type=\"date\" office:date-value=\"2024-02-29\"") +
             c(" office:value-type=\"date\" office:date-value=\"2024-02-29T10:00:00.5\"") +
             c(" office:value-type=\"date\" office:date-value=\"2024-02-29T10:00:00+01:00\"")),
         3, 1, 0, 0},
        {"dates in RFC 3339's lower case, a leap second",
         row(c(" office:value-type=\"date\" office:date-value=\"2016-12-31t23:59:60z\"") +
             c(" office:value-type=\"date\" office:date-value=\"2016-06-30T23:59:60Z\"")),
         2, 1, 0, 0},
        {"annotation text in an untyped cell", row(c("", annotation)), 0, 0, 0, 0},
        {"annotation in a counted cell", row(c(" office:value-type=\"float\" office:value=\"1\"", annotation)), 1, 1, 0,
         0},
        {"text space in a drawing paragraph", row(c(" office:value-type=\"string\"", frame)), 1, 1, 0, 0},
        {"text in a drawing paragraph", row(c(" office:value-type=\"string\"", frame_text)), 0, 0, 0, 0},
        {"text space outside a paragraph", row(c(" office:value-type=\"string\"", "<text:s text:c=\"0\"/>")), 0, 0, 0,
         0},
        {"covered cell with a value",
         row(number("1") + "<table:covered-table-cell office:value-type=\"float\" "
                           "office:value=\"1\"/>"),
         2, 1, 0, 0},
        {"hidden rows",
         row(number("1", " table:number-columns-repeated=\"2\""),
             " table:number-rows-repeated=\"2\" table:visibility=\"filter\""),
         4, 2, 0, 4},
        {"row ending at 1048576", row("", " table:number-rows-repeated=\"1048575\"") + row(number("1")), 1, 1, 0, 0},
    };
    for (const Case& k : cases) {
        auto r = body(one(k.rows));
        // The metrics are read from the result below, so a failed read must end the test here.
        ASSERT_TRUE(r.ok()) << k.what << ": " << r.error().message;
        EXPECT_EQ(r->populated_cells, k.cells) << k.what;
        EXPECT_EQ(r->populated_rows, k.rows_counted) << k.what;
        EXPECT_EQ(r->formula_cells, k.formulas) << k.what;
        EXPECT_EQ(r->hidden_populated_cells, k.hidden) << k.what;
    }
}

TEST_F(OdsTest, HiddenColumnsAndHiddenTables) {
    const std::string columns =
        "<table:table-column/><table:table-column table:visibility=\"collapse\"/><table:table-column/>";
    // One cell element covers columns A and B, and just B is collapsed. The repeat has to be
    // split: one hidden cell, and a visible area one column wide beside a populated area of two.
    SheetMetrics s = sheet(one(columns + row(number("1", " table:number-columns-repeated=\"2\""))));
    EXPECT_EQ(s.hidden_populated_cells, 1u);
    EXPECT_EQ(s.layout.populated, (layout::Rect{1, 1, 2, 1}));
    EXPECT_EQ(s.layout.visible_populated, (layout::Rect{1, 1, 1, 1}));

    // The only value now lies in the collapsed column, so there is a populated area but no visible
    // one.
    s = sheet(one(columns + row(cell("") + number("1"))));
    EXPECT_EQ(s.hidden_populated_cells, 1u);
    EXPECT_EQ(s.layout.visible_populated, std::nullopt);

    // No row or column is collapsed here. The table style alone hides both cells and removes the
    // visible area.
    s = sheet(one(row(number("1") + number("2")), " table:style-name=\"ta1\""),
              named_style("ta1", "table", "<style:table-properties table:display=\"false\"/>"));
    EXPECT_EQ(s.visibility, "hidden");
    EXPECT_EQ(s.hidden_populated_cells, 2u);
    EXPECT_EQ(s.layout.visible_populated, std::nullopt);
}

// ---------------------------------------------------------------- geometry reasons

TEST_F(OdsTest, EveryGeometryReason) {
    struct Case {
        std::string what;
        std::string table;
        std::string automatic;
        // Without a value, the sheet's geometry is complete and the layout can be used. A reason
        // is not a failure: the book still reads and keeps its counts.
        std::optional<std::string> reason;
    };
    // Wrapped text needs a known row height, so this style is tried without a height, with an
    // optimal one and with a fixed one. Only the last is accepted.
    const std::string wrap = named_style("wr", "table-cell", "<style:table-cell-properties fo:wrap-option=\"wrap\"/>");
    // A height with no word about optimal height counts as fixed. The next style has the same 20pt
    // but is marked optimal, and so counts as automatic.
    const std::string fixed = named_style("fx", "table-row", "<style:table-row-properties style:row-height=\"20pt\"/>");
    const std::string optimal =
        named_style("op", "table-row",
                    "<style:table-row-properties style:row-height=\"20pt\" style:use-optimal-row-height=\"true\"/>");
    // A width in px is not accepted as a length. This gives a geometry reason and not an error,
    // and only when the column matters to the populated area.
    const std::string bad_width =
        named_style("bw", "table-column", "<style:table-column-properties style:column-width=\"10px\"/>");
    // The attributes of a valid float cell without its paragraph, so that a case can put its own
    // content inside.
    const std::string float1 = " office:value-type=\"float\" office:value=\"1\"";
    // A reason counts only where it can affect populated cells: a style on a blank cell or a bad
    // column outside the area gives none, but a bad column between A1 and C1 does. A cell's own
    // style comes before the column's default, so no-wrap wins over wrap. A span of 1 is no merge,
    // while 0 and 2 both are. With 1 + 65534 + 1 = 65536 rows the span is accepted, with 70000 it
    // is not. A later cell reason replaces an earlier one, but reasons within one style are
    // joined, and not in the order of its elements.
    const std::vector<Case> cases = {
        {"plain", one(row(number("1"))), "", std::nullopt},
        {"annotation", one(row(cell(float1, "<office:annotation><text:p>n</text:p></office:annotation>"))), "",
         std::string(kNativeContent)},
        {"drawing", one(row(number("1")) + "<table:shapes><draw:frame/></table:shapes>"), "",
         std::string(kNativeContent)},
        {"form", one("<office:forms/>" + row(number("1"))), "", std::string(kNativeContent)},
        {"automatic row height", one(row(number("1"), " table:style-name=\"op\"")), optimal,
         std::string(kAutomaticHeights)},
        {"automatic default row height", one(row(number("1"))),
         "<style:default-style style:family=\"table-row\"><style:table-row-properties "
         "style:use-optimal-row-height=\"true\"/></style:default-style>",
         std::string(kAutomaticHeights)},
        {"covered cell", one(row(number("1") + "<table:covered-table-cell/>")), "", std::string(kCoveredCells)},
        {"span 1", one(row(number("1", " table:number-columns-spanned=\"1\" table:number-rows-spanned=\"1\""))), "",
         std::nullopt},
        {"span 2", one(row(number("1", " table:number-columns-spanned=\"2\""))), "", std::string(kMergedCells)},
        {"span 0", one(row(number("1", " table:number-matrix-rows-spanned=\"0\""))), "", std::string(kMergedCells)},
        {"blank stored, text shown",
         one(row(cell(" office:value-type=\"string\" office:string-value=\"\"", text("x")))), "",
         std::string(kBlankDisplay)},
        {"cell style with a reason", one(row(number("1", " table:style-name=\"cs\""))),
         named_style("cs", "table-cell", "<style:table-cell-properties style:rotation-angle=\"90\"/>"),
         std::string(kStyleGeometry)},
        {"cell style missing", one(row(number("1", " table:style-name=\"nowhere\""))), "", std::string(kStyleGeometry)},
        {"unused cell style with a reason", one(row(cell(" table:style-name=\"cs\""))),
         named_style("cs", "table-cell", "<style:map/>"), std::nullopt},
        {"row default cell style", one(row(number("1"), " table:default-cell-style-name=\"cs\"")),
         named_style("cs", "table-cell", "<style:map/>"), std::string(kStyleGeometry)},
        {"wrap without fixed height", one(row(number("1", " table:style-name=\"wr\""))), wrap,
         std::string(kWrapNeedsHeight)},
        {"wrap with optimal height", one(row(number("1", " table:style-name=\"wr\""), " table:style-name=\"op\"")),
         wrap + optimal, std::string(kWrapNeedsHeight)},
        {"wrap with fixed height", one(row(number("1", " table:style-name=\"wr\""), " table:style-name=\"fx\"")),
         wrap + fixed, std::nullopt},
        {"wrapping column", one("<table:table-column table:default-cell-style-name=\"wr\"/>" + row(number("1"))), wrap,
         std::string(kWrapNeedsHeight)},
        {"no-wrap cell in a wrapping column",
         one("<table:table-column table:default-cell-style-name=\"wr\"/>" +
             row(number("1", " table:style-name=\"nw\""))),
         wrap + named_style("nw", "table-cell", "<style:table-cell-properties fo:wrap-option=\"no-wrap\"/>"),
         std::nullopt},
        {"column geometry inside bounds",
         one("<table:table-column/><table:table-column table:style-name=\"bw\"/>" +
             row(number("1") + cell("") + number("3"))),
         bad_width, std::string(kColumnGeometry)},
        {"column geometry outside bounds",
         one("<table:table-column/><table:table-column table:style-name=\"bw\"/>" + row(number("1"))), bad_width,
         std::nullopt},
        {"counted cell in a bad column", one("<table:table-column table:style-name=\"bw\"/>" + row(number("1"))),
         bad_width, std::string(kColumnGeometry)},
        {"counted cell in a bad column's default cell style",
         one("<table:table-column table:default-cell-style-name=\"cs\"/>" + row(number("1"))),
         named_style("cs", "table-cell", "<style:map/>"), std::string(kColumnGeometry)},
        {"span limit", one(row(number("1")) + row("", " table:number-rows-repeated=\"69998\"") + row(number("2"))), "",
         std::string(kSpanLimit)},
        {"span of 65536 rows",
         one(row(number("1")) + row("", " table:number-rows-repeated=\"65534\"") + row(number("2"))), "", std::nullopt},
        {"row style reason", one(row(number("1"), " table:style-name=\"rs\"")),
         named_style("rs", "table-row", "<style:table-row-properties style:row-height=\"1e5pt\"/>"),
         std::string(kInvalidGeometry)},
        {"table style reasons joined", one(row(number("1")), " table:style-name=\"ta\""),
         named_style("ta", "table", "<style:table-cell-properties fo:wrap-option=\"x\"/><style:map/>"),
         "Conditional ODS cell styles require native layout; Unknown ODS wrapping"},
        {"last reason stands",
         one(row(number("1") + "<table:covered-table-cell/>" + number("1", " table:number-columns-spanned=\"3\""))), "",
         std::string(kMergedCells)},
    };
    for (const Case& c : cases) {
        SheetMetrics s = sheet(c.table, c.automatic);
        EXPECT_EQ(s.layout.geometry_reason, c.reason) << c.what;
        // The print area reason is present in all these cases, whether or not the geometry is
        // complete.
        EXPECT_EQ(s.layout.print_area_reason, std::string(kPrintLayoutReason)) << c.what;
        // None of these reasons leaves rows or columns in the layout. The workbook's axis limit
        // behaves differently and can leave part of the rows, as AxisWorkLimitAcrossTheWorkbook
        // shows.
        if (c.reason) {
            EXPECT_TRUE(s.layout.rows.empty()) << c.what;
            EXPECT_TRUE(s.layout.columns.empty()) << c.what;
        }
    }
}

TEST_F(OdsTest, SpanLimitKeepsTheCounts) {
    // The two values stand in rows 1 and 1 + 69998 + 1 = 70000.
    SheetMetrics s = sheet(one(row(number("1")) + row("", " table:number-rows-repeated=\"69998\"") + row(number("2"))));
    EXPECT_EQ(s.populated_cells, 2u);
    EXPECT_EQ(s.populated_rows, 2u);
    // The populated area is known in full even though no row was made for it, since it follows
    // from the counted positions alone.
    EXPECT_EQ(s.layout.populated, (layout::Rect{1, 1, 1, 70000}));
    EXPECT_EQ(s.layout.geometry_reason, std::string(kSpanLimit));
    EXPECT_TRUE(s.layout.rows.empty());
}

TEST_F(OdsTest, AxisWorkLimitAcrossTheWorkbook) {
    // Each table spans 65,536 rows and 1 column: 65,537 axes; the fourth
    // would pass 262,144.
    const std::string tall = row(number("1")) + row("", " table:number-rows-repeated=\"65534\"") + row(number("2"));
    // The order of the tables matters, because they draw on one total: A, B and C use it first, D
    // meets the limit part of the way through, and E comes when nothing is left.
    auto r =
        body(table("A", tall) + table("B", tall) + table("C", tall) + table("D", tall) + table("E", row(number("1"))));
    ASSERT_TRUE(r.ok()) << r.error().message;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(r->sheets[i].layout.geometry_reason, std::nullopt) << i;
        // No style sets a height, so the last row of the span has the built-in default. The find
        // below shows that the row really is in the layout.
        EXPECT_EQ(r->sheets[i].layout.row_height(65536), kDefaultRowHeight);
        EXPECT_NE(r->sheets[i].layout.rows.find(65536), nullptr);
        EXPECT_NE(r->sheets[i].layout.columns.find(1), nullptr);
    }
    // 196,611 axes used: 65,533 rows fit, the 65,534th does not.
    EXPECT_EQ(r->sheets[3].layout.geometry_reason, std::string(kAxisLimit));
    // What is left for D is 262,144 less 196,611, which is 65,533. Its rows up to there are kept
    // and not thrown away.
    EXPECT_NE(r->sheets[3].layout.rows.find(65533), nullptr);
    EXPECT_EQ(r->sheets[3].layout.rows.find(65534), nullptr);
    // Rows are made before columns, so D used up the total before its one column had a turn.
    EXPECT_TRUE(r->sheets[3].layout.columns.empty());
    // E would need just one row and one column, but it gets the same reason because the total is
    // for the whole workbook.
    EXPECT_EQ(r->sheets[4].layout.geometry_reason, std::string(kAxisLimit));
    // Two values in each of the four tall tables and one in E. The limit holds back layout and
    // does not touch the counts.
    EXPECT_EQ(r->populated_cells, 9u);
}

TEST_F(OdsTest, OptionalPartsAndNames) {
    // No manifest and no styles.xml; a stored (not deflated) package.
    auto plain = read({.body = table("a", row(number("1"))) + table("A", ""), .deflate = false});
    ASSERT_TRUE(plain.ok()) << plain.error().message;
    // a and A are two different names, so the duplicate check must compare letters exactly.
    EXPECT_EQ(plain->sheets[0].name, "a");
    EXPECT_EQ(plain->sheets[1].name, "A");
    // An empty spreadsheet body.
    auto empty = body("");
    ASSERT_TRUE(empty.ok());
    // A workbook without tables is valid and gives an empty list of sheets, not an error.
    EXPECT_EQ(empty->worksheet_count, 0u);
    EXPECT_TRUE(empty->sheets.empty());
    // Rows inside grouping elements of their family, content outside the
    // tables and other bodies' content are accepted.
    auto grouped = body("<table:named-expressions><table:named-range table:name=\"r\"/></table:named-expressions>" +
                        one("<table:table-columns><table:table-column-group><table:table-column/>"
                            "</table:table-column-group></table:table-columns><table:table-header-rows>"
                            "<table:table-row-group table:display=\"true\">" +
                            row(number("1")) + "</table:table-row-group></table:table-header-rows>"));
    ASSERT_TRUE(grouped.ok()) << grouped.error().message;
    EXPECT_EQ(grouped->populated_cells, 1u);
}

// ---------------------------------------------------------------- the spreadsheet entry

TEST_F(OdsTest, EntryGivesTheOdsStandardPagesRecord) {
    // The profile and the print settings are the same for the three files below, so the
    // differences in outcome come from the files alone.
    const auto estimate = pages::SpreadsheetCountingProfile::estimate();
    const pages::SpreadsheetProfile print;
    // The extension is in capitals here and in small letters further down. Both must lead to the
    // ODS reader.
    auto path = dir_.write("book.ODS", testing::ods({.body = one(row(number("1") + number("2")) + row(number("3")))}));
    readers::SheetCounts counted = counting::count_with_counting_profile(path, work(), print, estimate);
    ASSERT_EQ(counted.outcome.status, Status::Ok) << ::testing::PrintToString(counted.outcome.messages);
    ASSERT_TRUE(counted.metrics);
    EXPECT_EQ(counted.metrics->format, "ODS");
    EXPECT_EQ(counted.metrics->populated_cells, 3u);
    ASSERT_TRUE(counted.outcome.page_count);
    // Three small cells fit on one page. The method name shows that the page was worked out from
    // the sheet's own geometry, which is possible because the sheet has no geometry reason.
    EXPECT_EQ(counted.outcome.page_count->pages, 1u);
    EXPECT_EQ(counted.outcome.page_count->method, "ods-cell-geometry");
    EXPECT_EQ(counted.outcome.page_count->method_version, "quillmere-ods-standard/1");
    // With complete geometry there is nothing to explain, so the list of messages is empty.
    EXPECT_TRUE(counted.outcome.messages.empty());

    // A geometry reason keeps the metrics; the estimate falls back on the
    // standard grid with the reason in its message.
    path = dir_.write("auto.ods", testing::ods({.body = one(row(number("1"), " table:style-name=\"ro1\"")),
                                                .automatic = named_style("ro1", "table-row",
                                                                         "<style:table-row-properties "
                                                                         "style:use-optimal-row-height=\"true\"/>")}));
    counted = counting::count_with_counting_profile(path, work(), print, estimate);
    // Missing geometry leaves the status at Ok. The caller learns about it from the message alone.
    ASSERT_EQ(counted.outcome.status, Status::Ok);
    ASSERT_TRUE(counted.metrics);
    EXPECT_EQ(counted.metrics->populated_cells, 1u);
    // The first message is read below, so an empty list must end the test here.
    ASSERT_FALSE(counted.outcome.messages.empty());
    EXPECT_NE(counted.outcome.messages[0].find(kAutomaticHeights), std::string::npos) << counted.outcome.messages[0];
    // A page count may be present or absent, and both are accepted. If there is one, it must not
    // claim the geometry method, since an automatic row height leaves the true heights unknown.
    if (counted.outcome.page_count) {
        EXPECT_NE(counted.outcome.page_count->method, "ods-cell-geometry");
    }

    // A damaged file: no metrics, the reader's status and message.
    path = dir_.write("bad.ods", testing::ods({.body = one(row(cell(" office:value-type=\"rational\"")))}));
    // The same fault as in ContentPassesKeepTheirOrder, this time through the counting entry, to
    // show that a reader error passes through it.
    counted = counting::count_with_counting_profile(path, work(), print, estimate);
    EXPECT_EQ(counted.outcome.status, Status::Damaged);
    EXPECT_FALSE(counted.metrics);
    // The reader's text is the only message and comes through unchanged, with no words added
    // around it.
    EXPECT_EQ(counted.outcome.messages, std::vector<std::string>{std::string(kUnknownValueType)});
}

}  // namespace
}  // namespace quillmere::xlsx::ods
