// Independent counts of ODS workbooks: python3-odf loads each file and
// counts its tables' populated, formula and hidden cells and populated rows
// by its own walk; the ODS reader must give the same figures. The files: the
// two fixtures made once with python3-odf and with LibreOffice from a CSV,
// a workbook of the test builder, and, when LibreOffice is installed, a CSV
// converted while the test runs. python3-odf is always installed
// (scripts/packages.txt), so a missing one fails these tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/office_tree.h"
#include "support/ods_writer.h"
#include "support/stops.h"
#include "support/temp_dir.h"
#include "xlsx/ods.h"

namespace quillmere::xlsx::ods {
namespace {

namespace fs = std::filesystem;

// Makes a new ScanControl for each call, so two reads share no control made here.
control::WorkControl work() { return testing::without_deadline(control::ScanControl("ods-cross")); }

// One line per table: name|visibility|cells|rows|formulas|hidden.
constexpr const char* kCount = R"(import sys
from odf.opendocument import load
from odf.namespaces import TABLENS, OFFICENS, TEXTNS, STYLENS

def attr(e, ns, name):
    return e.attributes.get((ns, name))

def shown(e, in_p=False):
    for c in e.childNodes:
        if c.nodeType == c.TEXT_NODE:
            if in_p and str(c.data) != "":
                return True
        elif c.qname == (OFFICENS, "annotation") or c.qname[0] == "urn:oasis:names:tc:opendocument:xmlns:drawing:1.0":
            continue
        elif in_p and c.qname[0] == TEXTNS and c.qname[1] in ("s", "tab", "line-break"):
            return True
        elif shown(c, in_p or c.qname == (TEXTNS, "p")):
            return True
    return False

def hidden_table(doc, table):
    name = attr(table, TABLENS, "style-name")
    for styles in (doc.automaticstyles, doc.styles):
        for s in styles.childNodes:
            if (name and s.qname == (STYLENS, "style") and attr(s, STYLENS, "name") == name
                    and attr(s, STYLENS, "family") == "table"):
                for p in s.childNodes:
                    if p.qname == (STYLENS, "table-properties") and attr(p, TABLENS, "display") == "false":
                        return True
    return False

GROUPS = ("table-header-rows", "table-rows", "table-row-group",
          "table-header-columns", "table-columns", "table-column-group")

def walk(e, kind, out):
    for c in e.childNodes:
        if c.nodeType != c.ELEMENT_NODE:
            continue
        if c.qname == (TABLENS, kind):
            out.append(c)
        elif c.qname[0] == TABLENS and c.qname[1] in GROUPS:
            walk(c, kind, out)
    return out

for path in sys.argv[1:]:
    doc = load(path)
    for table in doc.spreadsheet.childNodes:
        if table.qname != (TABLENS, "table"):
            continue
        hidden_sheet = hidden_table(doc, table)
        hidden_columns = []
        for col in walk(table, "table-column", []):
            n = int(attr(col, TABLENS, "number-columns-repeated") or 1)
            hidden_columns += [attr(col, TABLENS, "visibility") in ("collapse", "filter")] * n
        cells = rows = formulas = hidden = 0
        for row in walk(table, "table-row", []):
            repeat = int(attr(row, TABLENS, "number-rows-repeated") or 1)
            row_hidden = attr(row, TABLENS, "visibility") in ("collapse", "filter")
            column = 0
            in_row = 0
            for c in row.childNodes:
                if c.qname not in ((TABLENS, "table-cell"), (TABLENS, "covered-table-cell")):
                    continue
                n = int(attr(c, TABLENS, "number-columns-repeated") or 1)
                kind = attr(c, OFFICENS, "value-type")
                formula = attr(c, TABLENS, "formula") is not None
                if kind in ("float", "currency", "percentage", "date", "time", "boolean"):
                    populated = True
                elif kind == "string":
                    stored = attr(c, OFFICENS, "string-value")
                    populated = formula or bool(stored) or (stored is None and shown(c))
                else:
                    populated = formula
                if populated:
                    in_row += n * repeat
                    formulas += n * repeat if formula else 0
                    for k in range(column, column + n):
                        if hidden_sheet or row_hidden or (k < len(hidden_columns) and hidden_columns[k]):
                            hidden += repeat
                column += n
            if in_row:
                cells += in_row
                rows += repeat
        print("%s|%s|%d|%d|%d|%d" % (attr(table, TABLENS, "name"), "hidden" if hidden_sheet else "visible",
                                     cells, rows, formulas, hidden))
)";

// Holds the two ways to count: python_listing runs the script above, our_listing calls the reader
// under test. Both give one text in file order and then table order, so a plain string comparison
// shows a difference in any field.
class OdsCrossCheck : public ::testing::Test {
protected:
    // Writes the script to the temporary directory and runs it once over all the files. Its
    // printed lines are the result.
    std::string python_listing(const std::vector<fs::path>& files) {
        const fs::path script = dir_.write("count.py", kCount);
        // The script prints table names, and Python would otherwise choose its output encoding
        // from the locale. The full path to python3 keeps another interpreter found earlier on
        // PATH, which may lack the odf package, from being run.
        std::string command = "PYTHONIOENCODING=utf-8 /usr/bin/python3 " + testing::shellQuote(script.string());
        for (const auto& f : files) command += " " + testing::shellQuote(f.string());
        // Standard error joins the output so that a Python traceback shows up in the failure
        // message below. It also means that anything the script writes there becomes part of the
        // listing.
        auto run = testing::runCommand(command + " 2>&1");
        // EXPECT and not ASSERT, because a fatal gtest assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(run.status, 0) << "python3-odf failed (is python3-odf from scripts/packages.txt installed?): "
                                 << run.out;
        return run.out;
    }

    // Reads the files one by one and writes the reader's metrics in the script's line format.
    std::string our_listing(const std::vector<fs::path>& files) {
        std::string out;
        for (const auto& f : files) {
            auto m = read(f, work());
            EXPECT_TRUE(m.ok()) << f << ": " << (m.ok() ? "" : m.error().message);
            // The EXPECT above does not leave the function, so this skips a failed result before
            // its sheets would be reached.
            if (!m.ok()) continue;
            for (const SheetMetrics& s : m->sheets) {
                // The field order must stay that of the script's print call, with cells before
                // rows and formulas before hidden cells. The newline stands for the one print
                // adds.
                out += s.name + "|" + s.visibility + "|" + std::to_string(s.populated_cells) + "|" +
                       std::to_string(s.populated_rows) + "|" + std::to_string(s.formula_cells) + "|" +
                       std::to_string(s.hidden_populated_cells) + "\n";
            }
        }
        return out;
    }

    // Receives the script, the built workbook, and the CSV with its converted copy and LibreOffice
    // profile. Gtest makes a new fixture object for each test, so the tests do not see one
    // another's files.
    testing::TempDir dir_;
};

// Starts from the source directory macro, so the path does not come from the directory the tests
// are run in.
fs::path fixture(const std::string& name) { return fs::path(QUILLMERE_SOURCE_DIR) / "tests/fixtures/office" / name; }

TEST_F(OdsCrossCheck, FixturesCountAsPythonOdfCountsThem) {
    // Both listings follow this order, which also fixes the order of the expected lines below.
    const std::vector<fs::path> files = {fixture("odfpy.ods"), fixture("calc.ods")};
    const std::string ours = our_listing(files);
    EXPECT_EQ(ours, python_listing(files));
    // The figures themselves, so that a common fault cannot pass unseen.
    EXPECT_EQ(ours,
              "Ledger|visible|89|16|12|11\n"
              "Archive|hidden|2|1|0|2\n"
              "calc|visible|120|31|30|0\n");
}

// Mixes the features a counter can get wrong, each at its own period in the row number, so that
// they meet in changing combinations. Row 0 stands for three rows with a number in A, nothing in B
// and a formula in C. Since column C is collapsed, it adds 6 cells, 3 formulas and 3 hidden cells.
TEST_F(OdsCrossCheck, BuilderWorkbooksCountAsPythonOdfCountsThem) {
    std::string rows;
    for (int r = 0; r < 40; ++r) {
        // Rows 4, 13, 22 and 31 of the loop are collapsed, and those divisible by 5 are repeated
        // three times.
        rows += "<table:table-row" + std::string(r % 9 == 4 ? " table:visibility=\"collapse\"" : "") +
                (r % 5 == 0 ? " table:number-rows-repeated=\"3\"" : "") + ">";
        // The number covers one to three columns, which shifts the cells after it. The collapsed
        // third column therefore holds the formula when r % 3 is 0, the text or an empty cell when
        // it is 1, and a number when it is 2.
        rows += "<table:table-cell office:value-type=\"float\" office:value=\"" + std::to_string(r) +
                "\" table:number-columns-repeated=\"" + std::to_string(1 + r % 3) + "\"><text:p>" + std::to_string(r) +
                "</text:p></table:table-cell>";
        // In every fourth row an empty cell takes the place of the text. It adds nothing to the
        // counts but must still move the column position on.
        rows += r % 4 == 0 ? "<table:table-cell/>"
                           : "<table:table-cell office:value-type=\"string\"><text:p>t " + std::to_string(r) +
                                 "</text:p></table:table-cell>";
        rows +=
            "<table:table-cell table:formula=\"of:=[.A1]+1\" office:value-type=\"float\" office:value=\"1\">"
            "<text:p>1</text:p></table:table-cell>";
        // A stored empty string is not populated, although the cell has a type.
        if (r % 6 == 1) rows += "<table:table-cell office:value-type=\"string\" office:string-value=\"\"/>";
        // The date counts because of its type. The note inside the annotation must not add a
        // second cell or change that.
        if (r % 7 == 2) {
            rows +=
                "<table:table-cell office:value-type=\"date\" office:date-value=\"2024-02-29\">"
                "<office:annotation><text:p>n</text:p></office:annotation><text:p>d</text:p></table:table-cell>";
        }
        rows += "</table:table-row>";
    }
    // Eight columns in all, of which the third is collapsed.
    const std::string columns =
        "<table:table-column table:number-columns-repeated=\"2\"/><table:table-column table:visibility=\"collapse\"/>"
        "<table:table-column table:number-columns-repeated=\"5\"/>";
    // Hidden takes its state from the style ta1 and not from its rows. Empty has no rows at all
    // and still gets a line of zeros in both listings.
    const std::string body =
        "<table:table table:name=\"Mixed\">" + columns + rows +
        "</table:table>"
        "<table:table table:name=\"Hidden\" table:style-name=\"ta1\"><table:table-row><table:table-cell "
        "office:value-type=\"boolean\" office:boolean-value=\"true\"><text:p>TRUE</text:p></table:table-cell>"
        "</table:table-row></table:table><table:table table:name=\"Empty\"/>";
    const std::string automatic =
        "<style:style style:name=\"ta1\" style:family=\"table\"><style:table-properties table:display=\"false\"/>"
        "</style:style>";
    const fs::path file = dir_.write(
        "builder.ods", testing::ods({.body = body, .automatic = automatic, .manifest = testing::ods_manifest()}));
    const std::string ours = our_listing({file});
    EXPECT_EQ(ours, python_listing({file}));
    // Guards against two listings that agree because both leave the table out.
    EXPECT_NE(ours.find("Mixed|visible|"), std::string::npos);
}

// Runs only where LibreOffice is installed (it is kept out of CI).
TEST_F(OdsCrossCheck, LibreOfficeConversionOfACsv) {
    // The shell's command -v gives a non-zero status when it finds no such program, and the test
    // is then skipped and not failed.
    if (testing::runCommand("command -v soffice >/dev/null 2>&1").status != 0) {
        GTEST_SKIP() << "LibreOffice (soffice) is not installed";
    }
    std::string csv = "Box,Pages,Weight,Sum\n";
    // Record i lands on sheet row i + 1 because of the heading line, so its formula must name that
    // row: record 1 gets =B2+C2. Records divisible by 8 have no page number and leave B blank.
    for (int i = 1; i <= 60; ++i) {
        csv += "B" + std::to_string(i) + "," + (i % 8 == 0 ? std::string() : std::to_string(i * 7)) + "," +
               std::to_string(i % 3) + ".5,=B" + std::to_string(i + 1) + "+C" + std::to_string(i + 1) + "\n";
    }
    dir_.write("boxes.csv", csv);
    // A profile of its own keeps the conversion apart from the user's settings and from a
    // LibreOffice that is already running.
    const std::string profile = "file://" + (dir_.path() / "profile").string();
    // The change of directory matters because the converted file is written to the current
    // directory when no output directory is given.
    auto run = testing::runCommand("cd " + testing::shellQuote(dir_.path().string()) + " && soffice " +
                                   testing::shellQuote("-env:UserInstallation=" + profile) +
                                   " --headless --infilter=CSV:44,34,76,1 --convert-to ods boxes.csv 2>&1");
    ASSERT_EQ(run.status, 0) << run.out;
    const fs::path file = dir_.path() / "boxes.ods";
    // Checked apart from the exit status, which does not by itself prove that a file was written.
    ASSERT_TRUE(fs::exists(file)) << run.out;
    const std::string ours = our_listing({file});
    EXPECT_EQ(ours, python_listing({file}));
    // 237 cells are 4 headings plus 60 records of 4 cells, less the 7 blank page numbers of
    // records 8, 16 and so on up to 56. The heading makes the 61st row, and each record has one
    // formula.
    EXPECT_EQ(ours, "boxes|visible|237|61|60|0\n");
}

}  // namespace
}  // namespace quillmere::xlsx::ods
