/*
 * Complete workbook packages are built in memory, changed in one respect or filled with several
 * parts, written to a temporary directory and read back through count_controlled. The tests
 * compare the status, the messages and the metrics, from the relationships and the sheet list down
 * to shared strings, styles and print ranges. Faults in the package structure leave no metrics,
 * while faults in styles or print names only add a reason to the layout of the worksheets
 * concerned. The last two tests cover the choice of reader by file extension and the behaviour
 * when the scan is stopped at any of its checks.
 */
#include "xlsx/workbook.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "support/stops.h"
#include "support/temp_dir.h"
#include "support/xlsx_writer.h"

namespace quillmere::xlsx {
namespace {

using scan::Status;
using testing::kSpreadsheetNs;
using testing::worksheet;
using testing::XlsxBook;

// The smallest body with something to count: one number in A1, so a sheet built from it adds
// exactly one populated cell.
constexpr std::string_view kOneCell = R"(<sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData>)";

// Gives each call its own control without a deadline, so a slow machine cannot turn a result into
// a timeout.
control::WorkControl fresh() { return testing::without_deadline(control::ScanControl("workbook-test")); }

class XlsxWorkbook : public ::testing::Test {
protected:
    // Without a name the files are book1.xlsx, book2.xlsx and so on, which lets one test write
    // many books without overwriting any.
    std::filesystem::path write(const XlsxBook& book, const std::string& name = "") {
        return dir_.write(name.empty() ? fmt::format("book{}.xlsx", ++count_) : name, book.build());
    }
    // The default argument is evaluated on every call, so each read gets a new control.
    WorkbookOutcome read(const XlsxBook& book, const control::WorkControl& work = fresh()) {
        return count_controlled(write(book), work);
    }
    // Reads a book that must succeed without any message. Fatal assertions work only in functions
    // returning void, so these are non-fatal, and a failed read returns empty metrics instead of
    // dereferencing an empty optional.
    XlsxMetrics must_read(const XlsxBook& book) {
        WorkbookOutcome o = read(book);
        EXPECT_EQ(o.status, Status::Ok) << (o.messages.empty() ? "" : o.messages[0]);
        EXPECT_TRUE(o.messages.empty());
        return o.metrics ? *o.metrics : XlsxMetrics{};
    }

    testing::TempDir dir_;
    int count_ = 0;
};

// The valid starting point that the refusal cases alter. It sets neither styles nor shared
// strings, so a test that needs them adds them itself.
XlsxBook one_sheet(std::string body = std::string(kOneCell)) {
    XlsxBook book;
    book.sheet("Sheet1", worksheet(body));
    return book;
}

std::string rels(std::string_view body) {
    return fmt::format(
        R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">{}</Relationships>)",
        body);
}

// Joins the relationships namespace and the kind into the full type URI, so it serves only for
// kinds under that namespace.
std::string rel(std::string_view id, std::string_view kind, std::string_view target) {
    return fmt::format(R"(<Relationship Id="{}" Type="{}/{}" Target="{}"/>)", id, testing::kRelationshipNs, kind,
                       target);
}

// Binds the r prefix as well as the default namespace, because a sheet is tied to its part by r:id
// and an undeclared prefix would make the XML itself invalid.
std::string workbook_part(std::string_view sheets) {
    return fmt::format(R"(<workbook xmlns="{}" xmlns:r="{}">{}</workbook>)", kSpreadsheetNs, testing::kRelationshipNs,
                       sheets);
}

// Each case changes a valid one-sheet book in one respect, so the single expected message can be
// put down to that change.
TEST_F(XlsxWorkbook, RefusedWorkbooks) {
    struct Case {
        std::string what;
        // The lambdas all have different types, and one of them captures a local string, so the
        // table stores them as std::function.
        std::function<void(XlsxBook&)> change;
        Status status;
        std::string message;
    };
    // The loop runs from 0 to 1024 inclusive and so writes 1,025 sheets, one over the limit. The
    // names differ, but all share rId1, so the case also shows that the limit is reported ahead of
    // the repeated part.
    const std::string many_sheets = [] {
        std::string s = "<sheets>";
        for (int i = 0; i <= 1024; ++i) s += fmt::format(R"(<sheet name="S{}" r:id="rId1"/>)", i);
        return s + "</sheets>";
    }();
    const Case cases[] = {
        {"no officeDocument",
         [](XlsxBook& b) { b.parts["_rels/.rels"] = rels(rel("rId1", "styles", "xl/workbook.xml")); },
         Status::Damaged, "Workbook relationship missing"},
        {"two officeDocuments, one target",
         [](XlsxBook& b) {
             // Both relationships point to the same part. They are refused all the same, because
             // what counts is the number of relationships of this type and not of targets.
             b.parts["_rels/.rels"] = rels(rel("rId1", "officeDocument", "xl/workbook.xml") +
                                           rel("rId2", "officeDocument", "xl/workbook.xml"));
         },
         Status::Damaged, "Duplicate workbook relationship"},
        {"two styles",
         [](XlsxBook& b) {
             // Setting styles already gives the workbook one styles relationship, so the extra one
             // makes two. The shared strings case below works the same way.
             b.styles = fmt::format(R"(<styleSheet xmlns="{}"/>)", kSpreadsheetNs);
             b.extra_relationships = rel("rIdZ", "styles", "styles.xml");
         },
         Status::Damaged, "Duplicate styles relationship"},
        {"two shared strings",
         [](XlsxBook& b) {
             b.shared_strings = testing::shared_strings({});
             b.extra_relationships = rel("rIdZ", "sharedStrings", "sharedStrings.xml");
         },
         Status::Damaged, "Duplicate shared strings relationship"},
        {"workbook root",
         [](XlsxBook& b) { b.parts["xl/workbook.xml"] = fmt::format(R"(<book xmlns="{}"/>)", kSpreadsheetNs); },
         Status::Damaged, "Invalid workbook root"},
        {"workbook root in another namespace",
         [](XlsxBook& b) { b.parts["xl/workbook.xml"] = R"(<workbook xmlns="urn:x"/>)"; }, Status::Damaged,
         "Invalid workbook root"},
        {"two sheets collections",
         [](XlsxBook& b) {
             b.parts["xl/workbook.xml"] = workbook_part(R"(<sheets><sheet name="A" r:id="rId1"/></sheets><sheets/>)");
         },
         Status::Damaged, "Duplicate sheets collection"},
        {"1,025 sheets", [&](XlsxBook& b) { b.parts["xl/workbook.xml"] = workbook_part(many_sheets); },
         Status::ResourceLimit, "Sheet limit"},
        {"sheet without name",
         [](XlsxBook& b) { b.parts["xl/workbook.xml"] = workbook_part(R"(<sheets><sheet r:id="rId1"/></sheets>)"); },
         Status::Damaged, "Missing attribute name"},
        {"empty sheet name", [](XlsxBook& b) { b.sheets[0].name = ""; }, Status::Damaged,
         "Invalid or duplicate sheet name"},
        {"129-character sheet name", [](XlsxBook& b) { b.sheets[0].name = std::string(128, 'x') + "\xC3\xA9"; },
         Status::Damaged, "Invalid or duplicate sheet name"},
        {"repeated sheet name", [](XlsxBook& b) { b.sheet("Sheet1", worksheet(kOneCell)); }, Status::Damaged,
         "Invalid or duplicate sheet name"},
        {"sheet id without the relationships namespace",
         [](XlsxBook& b) {
             // An attribute without a prefix is in no namespace, so this id is not the
             // relationship id even though its value would match.
             b.parts["xl/workbook.xml"] = workbook_part(R"(<sheets><sheet name="A" id="rId1"/></sheets>)");
         },
         Status::Damaged, "Sheet relationship ID missing"},
        {"bad visibility", [](XlsxBook& b) { b.sheets[0].state = "Hidden"; }, Status::Damaged,
         "Invalid sheet visibility"},
        {"no sheets", [](XlsxBook& b) { b.parts["xl/workbook.xml"] = workbook_part("<sheets/>"); }, Status::Damaged,
         "Workbook has no sheets"},
        {"unknown relationship id",
         [](XlsxBook& b) {
             b.parts["xl/workbook.xml"] = workbook_part(R"(<sheets><sheet name="A" r:id="rId9"/></sheets>)");
         },
         Status::Damaged, "Sheet relationship missing"},
        {"two sheets on one part",
         [](XlsxBook& b) {
             // The names are different, so the duplicate name check passes and the shared part is
             // what gets refused.
             b.parts["xl/workbook.xml"] =
                 workbook_part(R"(<sheets><sheet name="A" r:id="rId1"/><sheet name="B" r:id="rId1"/></sheets>)");
         },
         Status::Damaged, "Repeated sheet part"},
        // Dialog and macro sheets are valid sheets that the reader does not read.
        {"dialog sheet",
         [](XlsxBook& b) { b.entry({"Dialog", worksheet(kOneCell), "", "dialogsheet"}); }, Status::Unsupported,
         "Unsupported sheet relationship type"},
        {"macro sheet",
         [](XlsxBook& b) {
             // The type is given as a full URI, since it does not belong to the namespace that the
             // short kinds use. Dialog and macro sheets give Unsupported, while an image used as a
             // sheet gives the same message with Damaged.
             b.entry({"Macro1", worksheet(kOneCell), "",
                      "http://schemas.microsoft.com/office/2006/relationships/xlMacrosheet"});
         },
         Status::Unsupported, "Unsupported sheet relationship type"},
        {"international macro sheet",
         [](XlsxBook& b) {
             b.entry({"Macro2", worksheet(kOneCell), "",
                      "http://schemas.microsoft.com/office/2006/relationships/xlIntlMacrosheet"});
         },
         Status::Unsupported, "Unsupported sheet relationship type"},
        {"sheet of another relationship kind",
         [](XlsxBook& b) { b.entry({"Image", worksheet(kOneCell), "", "image"}); }, Status::Damaged,
         "Unsupported sheet relationship type"},
        {"chartsheet root",
         [](XlsxBook& b) {
             b.chartsheet("Chart");
             // The relationship still says chartsheet, but the part now has a worksheet root, so
             // the kind and the content disagree.
             b.sheets.back().part = worksheet("");
         },
         Status::Damaged, "Invalid chartsheet root"},
        {"shared strings root", [](XlsxBook& b) { b.shared_strings = fmt::format(R"(<sst2 xmlns="{}"/>)", kSpreadsheetNs); },
         Status::Damaged, "Invalid shared strings root"},
        {"nested shared string",
         [](XlsxBook& b) { b.shared_strings = testing::shared_strings({"<si><t>x</t></si>"}); }, Status::Damaged,
         "Invalid shared string nesting"},
        {"workbook relationships part missing", [](XlsxBook& b) { b.parts["xl/_rels/workbook.xml.rels"] = std::nullopt; },
         Status::Damaged, "specified file not found in archive"},
        {"workbook part over 2 MiB",
         [](XlsxBook& b) {
             // 2 << 20 is 2,097,152 spaces, which is 2 MiB exactly; the markup in front takes the
             // part over the limit. The padding is plain whitespace, so the size is the only
             // fault.
             b.parts["xl/workbook.xml"] = workbook_part(R"(<sheets><sheet name="A" r:id="rId1"/></sheets>)" +
                                                        std::string(2 << 20, ' '));
         },
         Status::ResourceLimit, "Part size limit: xl/workbook.xml"},
        {"worksheet counter error", [](XlsxBook& b) { b.sheets[0].part = worksheet("<sheetData/><sheetData/>"); },
         Status::Damaged, "Duplicate or misplaced sheet data"},
    };
    for (const Case& c : cases) {
        // A new book for each case, because the changes modify it in place and would otherwise
        // pile up.
        XlsxBook book = one_sheet();
        c.change(book);
        WorkbookOutcome o = read(book);
        EXPECT_FALSE(o.metrics) << c.what;
        EXPECT_EQ(o.status, c.status) << c.what;
        EXPECT_EQ(o.messages, std::vector<std::string>{c.message}) << c.what;
    }
}

// Worksheets and chartsheets share one list in the workbook but are reported apart, so the four
// entries give three worksheets and one chartsheet.
TEST_F(XlsxWorkbook, InventoryOfSheetsAndChartsheets) {
    XlsxBook book;
    // B2 counts through its formula although it has no value, C2 refers to the text "x", and D2
    // refers to the item with phonetic text only and does not count. That makes two cells in one
    // row.
    book.sheet("Data", worksheet(R"(<sheetData><row r="2"><c r="B2"><f>1+1</f></c><c r="C2" t="s"><v>0</v></c>)"
                                 R"(<c r="D2" t="s"><v>1</v></c></row></sheetData>)"));
    book.chartsheet("Chart", "hidden");
    // Differs from "Data" only in case and is accepted, so the check for duplicate names is
    // case-sensitive.
    book.sheet("data", worksheet("<sheetData/>"), "veryHidden");
    // 127 letters and one two-byte character are 128 characters in 129 bytes. The name is
    // accepted, so the limit counts characters and not bytes; RefusedWorkbooks has the matching
    // case with 129.
    book.sheet(std::string(127, 'n') + "\xC3\xA9", worksheet(kOneCell));
    // The second item's only text is phonetic.
    book.shared_strings = testing::shared_strings({"<r><t>x</t></r>", "<rPh><t>ka</t></rPh>"});
    book.deflate = true;
    const XlsxMetrics m = must_read(book);
    EXPECT_FALSE(m.format);
    EXPECT_FALSE(m.parser_version);
    EXPECT_EQ(m.worksheet_count, 3u);
    EXPECT_EQ(m.chartsheet_count, 1u);
    ASSERT_EQ(m.sheets.size(), 3u);
    EXPECT_EQ(m.sheets[0], (SheetMetrics{"Data", "visible", 2, 1, 1, 0}));
    EXPECT_EQ(m.sheets[1], (SheetMetrics{"data", "veryHidden", 0, 0, 0, 0}));
    EXPECT_EQ(m.sheets[2].populated_cells, 1u);
    EXPECT_EQ(m.chartsheets, (std::vector<Chartsheet>{{"Chart", "hidden"}}));
    // The totals cover all worksheets: 2 + 0 + 1 cells.
    EXPECT_EQ(m.populated_cells, 3u);
    EXPECT_EQ(m.formula_cells, 1u);
    // The format is unset for this reader, and the JSON then has no entry for it.
    EXPECT_EQ(m.to_json().get("format"), nullptr);
}

// A book without a shared strings part is valid as long as no cell looks one up. A cell of type s
// without a value needs no lookup, while index 0 is already out of range.
TEST_F(XlsxWorkbook, SharedStringsAreOptionalUntilUsed) {
    EXPECT_EQ(must_read(one_sheet(R"(<sheetData><row><c t="s"/></row></sheetData>)")).populated_cells, 0u);
    WorkbookOutcome o = read(one_sheet(R"(<sheetData><row><c t="s"><v>0</v></c></row></sheetData>)"));
    EXPECT_EQ(o.status, Status::Damaged);
    EXPECT_EQ(o.messages, std::vector<std::string>{"Invalid shared string index"});

    Strings strings;
    // The flags repeat with a period of three, so a lookup that is off by one or two can return a
    // different flag. Filling the table to the maximum must succeed; only the push after it fails.
    for (std::uint64_t i = 0; i < kMaxSharedStrings; ++i) ASSERT_TRUE(strings.push(i % 3 == 1));
    auto over = strings.push(true);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), (Error{Status::ResourceLimit, "Shared string limit"}));
    // 15,999,997 leaves a remainder of 1 when divided by 3 and is true; the last index,
    // 15,999,999, leaves 0 and is false.
    EXPECT_TRUE(*strings.get(kMaxSharedStrings - 3));  // 15,999,997
    EXPECT_FALSE(*strings.get(kMaxSharedStrings - 1));
    // The refused push must not have added an item, so this index is still invalid.
    EXPECT_EQ(strings.get(kMaxSharedStrings).error().message, "Invalid shared string index");
}

// Automatic wrapping makes only the page geometry unavailable. The read still succeeds without
// messages, and both cells are counted in every case.
TEST_F(XlsxWorkbook, WrappingStylesLeaveOnlyPagesUnavailable) {
    const std::string wrap_reason(sheet::kAutomaticWrap);
    // The cell's s selects an entry of the second list, and the xfId of that entry selects one of
    // the first, from which wrapping can be inherited.
    auto styles = [](std::string_view style_xfs, std::string_view cell_xfs) {
        return fmt::format(R"(<styleSheet xmlns="{}"><cellStyleXfs>{}</cellStyleXfs><cellXfs>{}</cellXfs></styleSheet>)",
                           kSpreadsheetNs, style_xfs, cell_xfs);
    };
    struct Case {
        std::string styles;
        std::string cell_style;  // the cell's s
        std::optional<std::string> reason;
    };
    const std::string wraps = R"(<xf><alignment wrapText="1"/></xf>)";
    // With s="1" the second entry applies and wraps; with s="0" the same styles give no reason. An
    // xfId that is not a number still inherits from the first style, while xfId="1", past the only
    // style, inherits nothing. The value "yes" does not switch wrapping on.
    const Case cases[] = {
        {styles("<xf/>", wraps), "0", wrap_reason},
        {styles("<xf/>", R"(<xf/><xf><alignment wrapText="true"/></xf>)"), "1", wrap_reason},
        {styles("<xf/>", R"(<xf/><xf><alignment wrapText="true"/></xf>)"), "0", std::nullopt},
        // Inherited from the cell style; an alignment without wrapText stops it.
        {styles(wraps, R"(<xf xfId="0"/>)"), "0", wrap_reason},
        {styles(wraps, R"(<xf xfId="0"><alignment horizontal="left"/></xf>)"), "0", std::nullopt},
        {styles(wraps, R"(<xf xfId="bad"/>)"), "0", wrap_reason},
        {styles(wraps, R"(<xf xfId="1"/>)"), "0", std::nullopt},
        {styles("<xf/>", R"(<xf><alignment wrapText="yes"/></xf>)"), "0", std::nullopt},
        {fmt::format(R"(<styles xmlns="{}"/>)", kSpreadsheetNs), "0", std::string("Invalid styles root")},
        {"<styleSheet/>", "0", std::string("Invalid styles root")},
    };
    for (const Case& c : cases) {
        XlsxBook book = one_sheet(fmt::format(
            R"(<sheetData><row r="1"><c r="A1" s="{}"><v>1</v></c></row><row r="2" ht="30" customHeight="1"><c s="{}"><v>1</v></c></row></sheetData>)",
            c.cell_style, c.cell_style));
        // This sheet has no cells that could use a style, so a reason found on it can only come
        // from the styles part as a whole.
        book.sheet("Second", worksheet("<sheetData/>"));
        book.styles = c.styles;
        const XlsxMetrics m = must_read(book);
        ASSERT_EQ(m.sheets.size(), 2u);
        EXPECT_EQ(m.sheets[0].populated_cells, 2u) << c.styles;
        EXPECT_EQ(m.sheets[0].layout.geometry_reason, c.reason) << c.styles;
        // A broken styles part marks every worksheet.
        if (c.reason && *c.reason == "Invalid styles root") {
            EXPECT_EQ(m.sheets[1].layout.geometry_reason, c.reason);
        }
    }
}

// Print names refer to sheets by their position in the workbook, chartsheets included, while the
// metrics list worksheets only. With the chartsheet first, local sheet 1 is Data and appears as
// sheets[0].
TEST_F(XlsxWorkbook, PrintRanges) {
    // An empty local leaves the localSheetId attribute out altogether instead of writing an empty
    // one.
    auto name = [](std::string_view n, std::string_view local, std::string_view text) {
        return fmt::format(R"(<definedName name="{}"{}>{}</definedName>)", n,
                           local.empty() ? "" : fmt::format(R"( localSheetId="{}")", local), text);
    };
    XlsxBook book;
    book.chartsheet("Chart");
    book.sheet("Data", worksheet(kOneCell));
    book.sheet("Other", worksheet(kOneCell));
    // The sheet number may carry a plus sign. The id 7 names no sheet in this book, and it leaves
    // Data without a reason, unlike an id that is not a number.
    book.defined_names = name("_xlnm.Print_Area", "+1", "Data!$A$1:$B$2,Data!D4") +
                         name("_xlnm.print_area", "2", "nonsense") + name("Total", "2", "Other!A1") +
                         name("_xlnm.Print_Titles", "2", "Other!$1:$1") + name("_xlnm.Print_Area", "7", "x");
    XlsxMetrics m = must_read(book);
    ASSERT_EQ(m.sheets.size(), 2u);
    // Dollar signs make no difference, and the single cell D4 becomes a rectangle with equal
    // corners.
    EXPECT_EQ(m.sheets[0].layout.print_areas, (std::vector<layout::Rect>{{1, 1, 2, 2}, {4, 4, 4, 4}}));
    EXPECT_EQ(m.sheets[0].layout.print_area_reason, std::nullopt);
    EXPECT_TRUE(m.sheets[1].layout.print_areas.empty());
    EXPECT_EQ(m.sheets[1].layout.print_area_reason, "Repeated print titles are unavailable");

    struct Case {
        std::string names;
        std::optional<std::string> data_reason;
        std::size_t data_areas;
    };
    // One reference and 59 more from the loop, 60 in all.
    std::string sixty = "Data!A1";
    for (int i = 1; i < 60; ++i) sixty += ",Data!A1";
    // In the last two cases 60 + 4 = 64 rectangles just fit, while 60 + 60 = 120 do not. The
    // second name is then dropped as a whole, which leaves the 60 rectangles of the first.
    const Case cases[] = {
        {name("_xlnm.Print_Area", "", "Data!A1"), "Print range lacks a valid local sheet", 0},
        {name("_xlnm.Print_Area", "x", "Data!A1"), "Print range lacks a valid local sheet", 0},
        {name("_xlnm.Print_Area", "1", "Other!A1"), "Print area refers to another sheet", 0},
        {name("_xlnm.Print_Area", "1", "Data!A:A"), "Unsupported print-area reference", 0},
        // A later name replaces the reason; its rectangles are kept.
        {name("_xlnm.Print_Area", "1", "Data!A:A") + name("_xlnm.Print_Area", "1", "Data!A1"),
         "Unsupported print-area reference", 1},
        // Repeated print-area names are held to 64 rectangles in all.
        {name("_xlnm.Print_Area", "1", sixty) + name("_xlnm.Print_Area", "1", "Data!A1,Data!B2,Data!C3,Data!D4"),
         std::nullopt, 64},
        {name("_xlnm.Print_Area", "1", sixty) + name("_xlnm.Print_Area", "1", sixty), "Print-area limit: 64 ranges",
         60},
    };
    for (const Case& c : cases) {
        // Only the names change between cases. The sheets stay the same, and must_read writes each
        // variant to a new file.
        book.defined_names = c.names;
        m = must_read(book);
        EXPECT_EQ(m.sheets[0].layout.print_area_reason, c.data_reason) << c.names;
        EXPECT_EQ(m.sheets[0].layout.print_areas.size(), c.data_areas) << c.names;
        // A name without a usable local sheet cannot be tied to one worksheet, so its reason must
        // appear on the second one too. The condition picks out the two cases of that kind, the
        // missing id and the id "x".
        if (c.names.find("localSheetId") == std::string::npos || c.names.find("\"x\"") != std::string::npos) {
            EXPECT_EQ(m.sheets[1].layout.print_area_reason, c.data_reason) << c.names;
        }
    }
}

// The same XLSX bytes are stored under different names, so the message shows which reader was
// chosen. Case does not matter, and only the last extension counts: archive.tar.Ods goes to the
// ODS reader, and an unknown or missing extension falls back to XLSX.
TEST_F(XlsxWorkbook, DispatchByExtension) {
    const std::string bytes = one_sheet().build();
    struct Case {
        std::string name;
        Status status;
        std::string message;  // empty: read as XLSX
    };
    const Case cases[] = {
        {"a.XLSB", Status::Damaged, "Invalid XLSB workbook content type"},  // an XLSX package
        {"a.xls", Status::Damaged, "Not a compound file"},  // the XLS reader: a ZIP is no compound file
        {"archive.tar.Ods", Status::Damaged, "specified file not found in archive"},  // no "mimetype"
        {"a.xlsm", Status::Ok, ""},
        {"a.xlsx.bak", Status::Ok, ""},
        {"noextension", Status::Ok, ""},
    };
    for (const Case& c : cases) {
        WorkbookOutcome o = count_controlled(dir_.write(c.name, bytes), fresh());
        EXPECT_EQ(o.status, c.status) << c.name;
        EXPECT_EQ(o.metrics.has_value(), c.message.empty()) << c.name;
        if (!c.message.empty()) {
            EXPECT_EQ(o.messages, std::vector<std::string>{c.message}) << c.name;
        }
    }
}

// Runs the book once to count the checks of the scan control, then once per check with the stop
// placed there. Wherever the stop falls, there must be no partial metrics and just one message
// naming the status.
TEST_F(XlsxWorkbook, StopsAtEveryCheck) {
    XlsxBook book;
    book.sheet("A", worksheet(kOneCell));
    book.chartsheet("C");
    book.sheet("B", worksheet(testing::numeric_rows(3, 3)));
    // Styles and shared strings are included so that the checks made while reading those parts are
    // among the ones stopped at.
    book.styles = fmt::format(R"(<styleSheet xmlns="{}"><cellXfs><xf/></cellXfs></styleSheet>)", kSpreadsheetNs);
    book.shared_strings = testing::shared_strings({"<t>a</t>"});
    const auto path = write(book);

    control::ScanControl counting("checks");
    // The budget is far larger than the run needs, so this pass completes, and what is left of it
    // tells how many checks were made.
    const auto countdown = testing::stop_after_checks(counting, 1000000, Status::Cancelled);
    ASSERT_EQ(count_controlled(path, testing::without_deadline(counting)).status, Status::Ok);
    const auto checks = static_cast<std::uint64_t>(1000000 - countdown->checks_left());
    // Guards the loop below, which would pass without testing anything if no checks had been
    // counted.
    ASSERT_GT(checks, 10u);
    const Status stops[] = {Status::Cancelled, Status::ResourceLimit, Status::Timeout};
    // Starts at 0, which stops at the very first check, and ends at checks - 1, which stops at the
    // last one. A budget equal to checks would let the run finish.
    for (std::uint64_t allowed = 0; allowed < checks; ++allowed) {
        // Rotates through the three statuses, so allowances 0, 1 and 2 give Cancelled,
        // ResourceLimit and Timeout, and 3 starts again. Each is tested at many points without
        // tripling the runs.
        const Status stop = stops[allowed % 3];
        control::ScanControl scan("stop");
        testing::stop_after_checks(scan, allowed, stop);
        WorkbookOutcome o = count_controlled(path, testing::without_deadline(scan));
        EXPECT_FALSE(o.metrics) << allowed;
        EXPECT_EQ(o.status, stop) << allowed;
        EXPECT_EQ(o.messages,
                  std::vector<std::string>{fmt::format("Workbook processing stopped: {}", scan::status_name(stop))})
            << allowed;
    }
}

}  // namespace
}  // namespace quillmere::xlsx
