// The XLSB package reader end to end: packages built in the test, written
// to files and read with `read`.
#include "xlsx/xlsb.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/biff12_writer.h"
#include "support/stops.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"
#include "xlsx/counting.h"

namespace quillmere::xlsx::xlsb {
namespace {

namespace b12 = testing::biff12;
using b12::Body;
using scan::Status;

// Builds a new control on every call, so checks made or stops set in one read cannot carry over
// into the next.
control::WorkControl work() { return testing::without_deadline(control::ScanControl("xlsb-package")); }

// Row r (zero-based) holds the integer r in column 0 and 0.5 in column 1, so `numbers(2)` gives 4
// numeric cells in 2 rows. There is no text and no shared string, which keeps the sheet eligible
// for a geometry estimate and lets a workbook made from it do without a shared-strings part.
b12::SheetSpec numbers(std::uint32_t rows) {
    b12::SheetSpec s;
    for (std::uint32_t r = 0; r < rows; ++r)
        s.rows.push_back({.number = r, .cells = {b12::rk_int(0, static_cast<std::int32_t>(r)), b12::number(1, 0.5)}});
    return s;
}

// Two sheets: two plain rows, and a hidden sheet with a shared string.
b12::Package standard() {
    // One row with two cells: a reference to shared string 0 and a formula with a cached number.
    // This sheet alone supplies the one formula cell, the hidden cells and the one shared-string
    // reference that the tests below count.
    b12::SheetSpec second;
    second.rows = {{.number = 4, .cells = {b12::shared(2, 0), b12::formula_number(3, 3)}}};
    // The tables below edit this package by position and id, so its shape must hold: `rId1` and
    // `rId2` are the sheets, `rId3` the styles, `rId4` the shared strings; `overrides[0]` is the
    // styles type, `overrides[1]` the shared strings type, `overrides[3]` the second sheet's, and
    // the last default is the workbook's.
    return b12::Package::workbook({{{.name = "Data"}, numbers(2)}, {{.name = "Hidden", .visibility = 1}, second}}, {},
                                  std::vector<b12::SharedItem>{{"hello"}});
}

// Turns a built package into a file on disk and reads it back, so that every test goes through the
// same path as a real document, including opening and sizing the file.
class XlsbPackageTest : public ::testing::Test {
protected:
    // Gives every file of a test its own name (`w1.xlsb`, `w2.xlsb` and so on), so a test may
    // write several packages without one replacing another.
    std::filesystem::path write(const std::string& bytes) {
        return dir_.write("w" + std::to_string(++count_) + ".xlsb", bytes);
    }
    // The overload with a control is the one that does the work; the shorter one supplies a fresh
    // control from `work()`.
    Result<XlsxMetrics> read_bytes(const std::string& bytes, const control::WorkControl& w) { return read(write(bytes), w); }
    Result<XlsxMetrics> read_bytes(const std::string& bytes) { return read_bytes(bytes, work()); }
    Result<XlsxMetrics> read_package(const b12::Package& p) { return read_bytes(p.build()); }

    // googletest makes a new fixture object for each test, so both the directory and the counter
    // start afresh and tests share no files.
    testing::TempDir dir_;
    int count_ = 0;
};

// Ties the totals to the cells of `standard()`, then checks that the layout and the JSON text
// carry the same facts.
TEST_F(XlsbPackageTest, Metrics) {
    auto r = read_package(standard());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->format, "XLSB");
    EXPECT_EQ(r->parser_version, "quillmere-biff12/1");
    EXPECT_EQ(r->worksheet_count, 2u);
    // 2 rows of 2 cells in the first sheet plus 2 cells in the hidden one. Hidden sheets count
    // towards the totals, and `hidden_populated_cells` tells their share.
    EXPECT_EQ(r->populated_cells, 6u);
    // Rows are summed per sheet: 2 from the first and 1 from the second, even though that one row
    // has number 4.
    EXPECT_EQ(r->populated_rows, 3u);
    EXPECT_EQ(r->formula_cells, 1u);
    EXPECT_EQ(r->hidden_populated_cells, 2u);
    EXPECT_EQ(r->chartsheet_count, 0u);
    EXPECT_TRUE(r->chartsheets.empty());
    ASSERT_EQ(r->sheets.size(), 2u);
    EXPECT_EQ(r->sheets[0].name, "Data");
    EXPECT_EQ(r->sheets[0].visibility, "visible");
    EXPECT_EQ(r->sheets[1].name, "Hidden");
    EXPECT_EQ(r->sheets[1].visibility, "hidden");
    EXPECT_EQ(r->sheets[1].populated_cells, 2u);
    const layout::SheetLayout& first = r->sheets[0].layout;
    EXPECT_FALSE(first.geometry_reason.has_value());
    // The missing print area has a reason of its own. It is set although the geometry itself is
    // available, so the two reasons must not be merged.
    EXPECT_EQ(first.print_area_reason, "Saved XLSB print layout is unavailable");
    // The layout counts rows and columns from 1 while the records count from 0: records 0 and 1
    // become 1 and 2.
    EXPECT_EQ(first.populated, (layout::Rect{1, 1, 2, 2}));
    // `numbers()` declares no columns, so this is the width reported for a column without a record
    // of its own.
    EXPECT_EQ(first.column_width(2), 48000u);
    const std::string text = json::to_text(*r);
    EXPECT_NE(text.find("\"format\":\"XLSB\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"parserVersion\":\"quillmere-biff12/1\""), std::string::npos) << text;
}

// Through the spreadsheet entry: the dispatcher's note, and the estimate
// relabelled as the XLSB Standard pages record.
TEST_F(XlsbPackageTest, StandardPagesThroughTheEntry) {
    // A default print profile and the estimate mode are used for both workbooks below, so the
    // difference in their results comes from the cells alone.
    const pages::SpreadsheetProfile print;
    const auto estimate = pages::SpreadsheetCountingProfile::estimate();
    // This note leads the messages in both outcomes, whether or not the geometry could be used.
    const std::string note =
        "XLSB validation accepts Excel's advisory compatibility version 0/2; content records are checked independently.";

    auto out = counting::count_with_counting_profile(write(standard().build()), work(), print, estimate);
    // The message is read only when the comparison fails, as googletest evaluates the streamed
    // part then; an Ok outcome is never indexed here for its text.
    ASSERT_EQ(out.outcome.status, Status::Ok) << out.outcome.messages.at(0);
    ASSERT_TRUE(out.metrics.has_value());
    EXPECT_EQ(out.metrics->format, "XLSB");
    ASSERT_TRUE(out.outcome.page_count.has_value());
    const pages::PageCount& count = *out.outcome.page_count;
    // Both the method and its version are renamed for XLSB, while the basis stays Estimated:
    // relabelling does not make the number a measured one.
    EXPECT_EQ(count.method, "xlsb-cell-geometry");
    EXPECT_EQ(count.method_version, "quillmere-xlsb-standard/2");
    EXPECT_EQ(count.basis, pages::PageBasis::Estimated);
    EXPECT_EQ(count.pages, 1u);  // the hidden sheet is not printed
    EXPECT_EQ(count.limitations.size(), 5u);
    EXPECT_EQ(out.outcome.messages,
              (std::vector<std::string>{note, "XLSB Standard pages use a bounded numeric Calibri 11 geometry estimate; "
                                              "saved print layout and text overflow are unavailable."}));

    // Geometry left unavailable: the counts stay.
    b12::SheetSpec texts;
    // The cell is text in a row without a set height, so it meets neither way to a geometry: it is
    // not numeric, and it is not wrapped text in a manually sized row.
    texts.rows = {{.number = 0, .cells = {b12::text(0, "plain text")}}};
    out = counting::count_with_counting_profile(write(b12::Package::workbook({{{.name = "T"}, texts}}).build()), work(),
                                                print, estimate);
    ASSERT_EQ(out.outcome.status, Status::Ok);
    ASSERT_TRUE(out.metrics.has_value());
    EXPECT_EQ(out.metrics->populated_cells, 1u);
    // The standard grid stands in, named with the sheet's reason and never relabelled.
    EXPECT_EQ(out.outcome.messages,
              (std::vector<std::string>{note, "Standard grid estimate used: XLSB Standard pages require numeric "
                                              "cells/caches or plain wrapped text in manually sized rows"}));
    ASSERT_TRUE(out.outcome.page_count.has_value());
    // The method name is how a reader of the count tells the fallback grid from the cell geometry
    // checked above.
    EXPECT_EQ(out.outcome.page_count->method, "spreadsheet-standard-grid");
}

// ---------------------------------------------------------------- messages

struct Failure {
    // One broken package: the change made to `standard()`, and the exact status and message that
    // the read must return for it.
    std::string label;
    // Runs before the package is built, so it may edit parts, relationships and content types, or
    // replace a generated XML text outright.
    std::function<void(b12::Package&)> change;
    Status status;
    std::string message;
};

// The key under which the workbook's relationships are kept is the path of the part that owns
// them, not the path of a relationships part. The package's own relationships have the empty key.
const std::string kWorkbookRels = "xl/workbook.bin";

// Returns a reference into the package, so a case can change the id, type or target in place. A
// wrong id is recorded as a test failure, which does not end the function, so it must still return
// some relation.
b12::Relation& relation(b12::Package& p, const std::string& source, const std::string& id) {
    for (b12::Relation& r : p.relations[source])
        if (r.id == id) return r;
    ADD_FAILURE() << "no relation " << id;
    return p.relations[source].front();
}

// Because the full message is compared, a case also fixes which check speaks first. Every change
// must therefore leave the rest of the package valid up to the point being tested.
TEST_F(XlsbPackageTest, Failures) {
    const std::string ct = "http://schemas.openxmlformats.org/package/2006/content-types";
    const std::string rels = "http://schemas.openxmlformats.org/package/2006/relationships";
    // Returns a change that replaces the whole content types part. The inner lambda copies both
    // strings because it runs after this call has returned and `inside` is gone.
    auto types_xml = [&](std::string inside) {
        // The generated defaults and overrides vanish with this text, so a case built this way has
        // to fail inside the content types, before the type of the workbook is looked up.
        return [ct, inside](b12::Package& p) { p.content_types_xml = "<Types xmlns=\"" + ct + "\">" + inside + "</Types>"; };
    };
    // Same scheme for the package's root relationships, replaced as raw text. This allows
    // attributes to be left out and unknown elements to be put in, which the `Relation` list
    // cannot express.
    auto root_rels = [&](std::string inside) {
        return [rels, inside](b12::Package& p) { p.relations_xml[""] = "<Relationships xmlns=\"" + rels + "\">" + inside + "</Relationships>"; };
    };
    const std::string office = "Type=\"" + b12::relationship_type("officeDocument") + "\"";
    // Keeps a valid workbook link in the 513-relationship case, so that nothing but the number of
    // entries is wrong there.
    const std::string workbook_rel = "<Relationship Id=\"rId1\" " + office + " Target=\"xl/workbook.bin\"/>";
    std::string many_types;
    // Extensions run from `e0` to `e512`, which makes 513 different ones; repeated extensions
    // would raise the duplicate error instead of the limit.
    for (int k = 0; k < 513; ++k) many_types += "<Default Extension=\"e" + std::to_string(k) + "\" ContentType=\"t\"/>";
    std::string many_rels = workbook_rel;
    // These 512 and the workbook relationship already in the string make 513, one above the limit.
    // Ids are all different, so the duplicate rule stays quiet.
    for (int k = 0; k < 512; ++k)
        many_rels += "<Relationship Id=\"x" + std::to_string(k) + "\" Type=\"t\" Target=\"a" + std::to_string(k) + "\"/>";
    // Appends after the relations that the builder made. Hence `rId1` at the root gives a repeated
    // id, while `rId9` is free at the root and in the workbook's list.
    auto add_relation = [](std::string source, b12::Relation r) {
        return [source, r](b12::Package& p) { p.relations[source].push_back(r); };
    };
    // The workbook part with its file-version record replaced.
    auto file_version = [](std::string record) {
        // Finds the record by its exact bytes in the built workbook part, so `b12::file_version()`
        // must give the same bytes that the builder wrote. An empty replacement removes the
        // record; a shorter one leaves the records after it intact.
        return [record](b12::Package& p) {
            std::string* part = p.find("xl/workbook.bin");
            part->replace(part->find(b12::file_version()), b12::file_version().size(), record);
        };
    };
    // The cases move from entry names through content types and relationships to the workbook's
    // parts and cells. Names are compared after full upper-casing, where sharp s becomes SS:
    // `xl/straße` and `xl/STRASSE` clash here, though tab selection in the counting tests keeps
    // such a pair apart.
    for (const Failure& c : std::vector<Failure>{
             {"513 entries",
              [](b12::Package& p) {
                  // The standard package holds content types, 2 relationships parts and 5 parts.
                  for (int k = 0; k < 513 - 8; ++k) p.set("xl/media/x" + std::to_string(k), "");
              },
              Status::ResourceLimit, "XLSB package part limit: 512"},
             {"names equal ignoring case", [](b12::Package& p) { p.set("xl/Workbook.bin", ""); }, Status::Damaged,
              "Ambiguous XLSB package names"},
             {"names equal in full upper case", [](b12::Package& p) { p.set("xl/stra\xC3\x9F" "e", "").set("xl/STRASSE", ""); },
              Status::Damaged, "Ambiguous XLSB package names"},
             {"folder entry", [](b12::Package& p) { p.set("xl/", ""); }, Status::Damaged, "Ambiguous XLSB package names"},
             {"percent in a name", [](b12::Package& p) { p.set("xl/a%20b", ""); }, Status::Damaged,
              "Ambiguous XLSB package names"},
             {"dot segment", [](b12::Package& p) { p.set("xl/./a", ""); }, Status::Damaged, "Ambiguous XLSB package names"},
             {"control character", [](b12::Package& p) { p.set("xl/a\x7F", ""); }, Status::Damaged,
              "Ambiguous XLSB package names"},
             {"no content types", [](b12::Package& p) { p.content_types_xml = ""; }, Status::Damaged,
              "Missing or truncated XML root"},
             {"content types root", [](b12::Package& p) { p.content_types_xml = "<Types/>"; }, Status::Damaged,
              "Invalid XLSB content types"},
             {"content types child", types_xml("<Other/>"), Status::Unsupported, "Unsupported XLSB content types"},
             {"content types nesting", types_xml("<Default Extension=\"a\" ContentType=\"b\"><Default/></Default>"),
              Status::Unsupported, "Unsupported XLSB content types"},
             {"513 content types", types_xml(many_types), Status::ResourceLimit, "XLSB content type limit: 512"},
             {"content type missing", types_xml("<Default Extension=\"a\"/>"), Status::Damaged,
              "Missing attribute ContentType"},
             {"extension missing", types_xml("<Default ContentType=\"a\"/>"), Status::Damaged,
              "Missing attribute Extension"},
             {"override without slash", types_xml("<Override PartName=\"xl/a.bin\" ContentType=\"a\"/>"),
              Status::Damaged, "Invalid XLSB part override"},
             {"override with empty segment", types_xml("<Override PartName=\"/xl//a.bin\" ContentType=\"a\"/>"),
              Status::Damaged, "Invalid XLSB part override"},
             {"repeated default", types_xml("<Default Extension=\"a\" ContentType=\"b\"/><Default Extension=\"a\" ContentType=\"c\"/>"),
              Status::Damaged, "Duplicate XLSB content type"},
             {"repeated override",
              types_xml("<Override PartName=\"/a\" ContentType=\"b\"/><Override PartName=\"/a\" ContentType=\"b\"/>"),
              Status::Damaged, "Duplicate XLSB content type"},
             {"relationships root", [](b12::Package& p) { p.relations_xml[""] = "<Relationships/>"; }, Status::Damaged,
              "Invalid XLSB relationships root"},
             {"relationships child", root_rels("<Other/>"), Status::Unsupported, "Unsupported XLSB relationship content"},
             {"relationships nesting", root_rels("<Relationship Id=\"a\" Type=\"t\" Target=\"b\"><Relationship/></Relationship>"),
              Status::Unsupported, "Unsupported XLSB relationship content"},
             {"513 relationships", root_rels(many_rels), Status::ResourceLimit, "XLSB relationship limit: 512"},
             {"external", add_relation("", {"rId9", b12::relationship_type("hyperlink"), "http://x", "External"}),
              Status::Unsupported, "External XLSB relationships are unavailable"},
             {"target mode in lower case", add_relation("", {"rId9", "t", "a", "internal"}), Status::Unsupported,
              "External XLSB relationships are unavailable"},
             {"empty Id", add_relation("", {"", "t", "a"}), Status::Damaged, "Invalid XLSB relationship ID"},
             {"Id of 256 bytes", add_relation("", {std::string(256, 'i'), "t", "a"}), Status::Damaged,
              "Invalid XLSB relationship ID"},
             {"repeated Id", add_relation("", {"rId1", "t", "a"}), Status::Damaged, "Duplicate XLSB relationship ID"},
             {"Id missing", root_rels("<Relationship Type=\"t\" Target=\"a\"/>"), Status::Damaged, "Missing attribute Id"},
             {"Target missing", root_rels("<Relationship Id=\"a\" Type=\"t\"/>"), Status::Damaged,
              "Missing attribute Target"},
             {"Type missing", root_rels("<Relationship Id=\"a\" Target=\"b\"/>"), Status::Damaged, "Missing attribute Type"},
             {"target escaping", add_relation("", {"rId9", "t", "../../a"}), Status::Damaged, "Package target escapes root"},
             {"no workbook", [](b12::Package& p) { p.relations[""].clear(); }, Status::Damaged,
              "Invalid XLSB workbook relationship"},
             {"two workbooks", add_relation("", {"rId2", b12::relationship_type("officeDocument"), "xl/workbook.bin"}),
              Status::Damaged, "Invalid XLSB workbook relationship"},
             {"workbook content type", [](b12::Package& p) { p.defaults.back().second = "application/vnd.ms-excel.main"; },
              Status::Damaged, "Invalid XLSB workbook content type"},
             // Shapes of other writers, which the workbook's rule leaves out.
             {"no file version", file_version(""), Status::Unsupported, "Missing or misplaced XLSB file version"},
             {"file version ending after the application's name", file_version(b12::record(128, Body().zeros(16).wide("xl"))),
              Status::Unsupported, "Truncated XLSB field"},
             {"no workbook relationships", [](b12::Package& p) { p.relations.erase(kWorkbookRels); }, Status::Damaged,
              "specified file not found in archive"},
             {"two styles relationships",
              add_relation(kWorkbookRels, {"rId9", b12::relationship_type("styles"), "styles.bin"}), Status::Damaged,
              "Ambiguous XLSB supporting part"},
             {"no styles", [](b12::Package& p) { std::erase_if(p.relations[kWorkbookRels], [](auto& r) { return r.id == "rId3"; }); },
              Status::Damaged, "Missing XLSB styles"},
             {"styles content type", [](b12::Package& p) { p.overrides[0].second = "application/vnd.ms-excel.style"; },
              Status::Damaged, "Invalid XLSB styles content type"},
             {"two shared-strings relationships",
              add_relation(kWorkbookRels, {"rId9", b12::relationship_type("sharedStrings"), "sharedStrings.bin"}),
              Status::Damaged, "Ambiguous XLSB supporting part"},
             {"shared strings content type", [](b12::Package& p) { p.overrides[1].second = "application/xml"; },
              Status::Damaged, "Invalid XLSB shared strings content type"},
             {"sheet relationship missing", [](b12::Package& p) { relation(p, kWorkbookRels, "rId2").id = "rId7"; },
              Status::Damaged, "Missing XLSB worksheet relationship"},
             {"chart sheet", [](b12::Package& p) { relation(p, kWorkbookRels, "rId2").type = b12::relationship_type("chartsheet"); },
              Status::Unsupported, "XLSB chart, dialog and macro sheets are unavailable"},
             {"macro sheet",
              [](b12::Package& p) {
                  // Macro sheets have a type under another base address, so `relationship_type()`
                  // cannot build it. The first sheet is changed here and the second in the chart
                  // sheet case, so both positions are covered.
                  relation(p, kWorkbookRels, "rId1").type = "http://schemas.microsoft.com/office/2006/relationships/xlMacrosheet";
              },
              Status::Unsupported, "XLSB chart, dialog and macro sheets are unavailable"},
             {"worksheet content type", [](b12::Package& p) { p.overrides[3].second = "application/vnd.ms-excel.chartsheet"; },
              Status::Damaged, "Invalid/duplicate XLSB worksheet part"},
             {"one part for two sheets", [](b12::Package& p) { relation(p, kWorkbookRels, "rId2").target = "worksheets/sheet1.bin"; },
              Status::Damaged, "Invalid/duplicate XLSB worksheet part"},
             {"worksheet part missing", [](b12::Package& p) { p.remove("xl/worksheets/sheet2.bin"); }, Status::Damaged,
              "specified file not found in archive"},
             {"reference total", [](b12::Package& p) { p.set("xl/sharedStrings.bin", b12::strings_part({{"hello"}}, 2)); },
              Status::Damaged, "XLSB shared string reference count mismatch"},
             {"shared-string cell without a table",
              [](b12::Package& p) {
                  // The part and its relationship go together. The workbook then simply has no
                  // table, and the error comes from the cell in the hidden sheet that still refers
                  // to string 0.
                  p.remove("xl/sharedStrings.bin");
                  std::erase_if(p.relations[kWorkbookRels], [](auto& r) { return r.id == "rId4"; });
              },
              Status::Damaged, "Invalid XLSB shared string reference"},
             {"rich run on a missing font",
              [](b12::Package& p) {
                  // The total of 1 matches the single shared cell, so the reference count check
                  // passes and the run, which names font 1, is what fails.
                  p.set("xl/sharedStrings.bin", b12::strings_part({{.text = "hello", .flags = 1, .runs = {{0, 1}}}}, 1));
              },
              Status::Damaged, "Invalid XLSB rich string run"},
         }) {
        // A fresh package for every case, so changes do not add up.
        b12::Package p = standard();
        c.change(p);
        auto r = read_package(p);
        // Ends the test when a broken package is accepted, since there would be no error to
        // compare on the next line.
        ASSERT_FALSE(r.ok()) << c.label;
        EXPECT_EQ(r.error(), (Error{c.status, c.message})) << c.label;
    }
}

// The near side of the limits and rules above: unusual packages that must read with the same cell
// total as the plain one.
TEST_F(XlsbPackageTest, AcceptedVariants) {
    struct Case {
        std::string label;
        std::function<void(b12::Package&)> change;
    };
    // The first case adds 504 empty parts to the 8 entries of `standard()`, which gives exactly
    // 512; the matching failure case has one more.
    for (const Case& c : std::vector<Case>{
             {"512 entries", [](b12::Package& p) { for (int k = 0; k < 512 - 8; ++k) p.set("xl/media/x" + std::to_string(k), ""); }},
             {"workbook by override", [](b12::Package& p) {
                  // The last default is the one that types the workbook. With it gone, the
                  // override has to supply the type, and override names start with a slash.
                  p.defaults.pop_back();
                  p.overrides.emplace_back("/xl/workbook.bin", "application/vnd.ms-excel.sheet.binary.macroEnabled.main");
              }},
             {"Strict relationship types", [](b12::Package& p) {
                  // Rewrites the types at every level, the root as well as the workbook, so each
                  // lookup by type has to accept the Strict form. Cutting off the length of the
                  // usual base keeps just the last part of the name, which works because all types
                  // in `standard()` begin with that base.
                  for (auto& [source, list] : p.relations)
                      for (b12::Relation& r : list)
                          r.type = "http://purl.oclc.org/ooxml/officeDocument/relationships/" + r.type.substr(b12::kRelationshipBase.size());
              }},
             {"internal target mode", [](b12::Package& p) { p.relations[""][0].mode = "Internal"; }},
             {"unrelated parts and relationships", [](b12::Package& p) {
                  // Adds a part and a root relationship that the reader has no use for; they must
                  // be passed over, not refused as a second workbook or an unknown type.
                  p.set("docProps/app.xml", "<x/>");
                  p.relations[""].push_back({"rId2", b12::relationship_type("extended-properties"), "docProps/app.xml"});
              }},
         }) {
        b12::Package p = standard();
        c.change(p);
        auto r = read_package(p);
        ASSERT_TRUE(r.ok()) << c.label << ": " << r.error();
        // 6 is the total from the Metrics test, so none of the variants may lose or add a cell.
        EXPECT_EQ(r->populated_cells, 6u) << c.label;
    }

    // No shared-strings part: accepted while no cell refers to one.
    auto plain = b12::Package::workbook({{{.name = "A"}, numbers(1)}});
    auto r = read_package(plain);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->populated_cells, 2u);
}

// Relationships of a worksheet are judged more mildly than those of the package. An external link
// at the root fails the read, but on a sheet it merely sets `geometry_reason`, and the counts
// survive.
TEST_F(XlsbPackageTest, WorksheetRelationships) {
    const std::string sheet = "xl/worksheets/sheet1.bin";
    const std::string lost = "XLSB drawing, comment, object or unmodeled worksheet relationships leave pages unavailable";
    struct Case {
        std::string label;
        std::function<void(b12::Package&)> change;
        // What `geometry_reason` must hold; no value means that the geometry stays available.
        std::optional<std::string> reason;
    };
    for (const Case& c : std::vector<Case>{
             {"index only", [&](b12::Package& p) {
                  // The binary index is the one relationship type in this table that leaves the
                  // geometry untouched.
                  p.relations[sheet] = {{"rId1", "http://schemas.microsoft.com/office/2006/relationships/xlBinaryIndex", "../binaryIndex1.bin"}};
              }, std::nullopt},
             {"no relationships", [&](b12::Package& p) { p.relations[sheet] = {}; }, std::nullopt},
             {"drawing", [&](b12::Package& p) {
                  p.relations[sheet] = {{"rId1", b12::relationship_type("drawing"), "../drawings/drawing1.xml"}};
              }, lost},
             {"external hyperlink", [&](b12::Package& p) {
                  // The same external mode that ends the read in the Failures test when it stands
                  // at the root.
                  p.relations[sheet] = {{"rId1", b12::relationship_type("hyperlink"), "http://example.com", "External"}};
              }, lost},
             {"unreadable", [&](b12::Package& p) { p.relations_xml[sheet] = "<Relationships"; }, lost},
         }) {
        b12::Package p = standard();
        c.change(p);
        auto r = read_package(p);
        ASSERT_TRUE(r.ok()) << c.label << ": " << r.error();
        EXPECT_EQ(r->sheets[0].layout.geometry_reason, c.reason) << c.label;
        EXPECT_EQ(r->sheets[0].populated_cells, 4u) << c.label;
        // The reason is added to a layout already filled from the sheet's records, so the row data
        // stay in place beside it.
        EXPECT_EQ(r->sheets[0].layout.rows.empty(), false) << c.label << ": the rows were written before";
    }
}

// ---------------------------------------------------------------- limits

TEST_F(XlsbPackageTest, FileSizeFromTheOpenFile) {
    // A stored filler part brings the file to exactly 16 MiB; one byte more
    // fails before the package is opened.
    auto sized = [](std::size_t total) {
        // Builds a package of exactly `total` bytes. The filler is stored uncompressed, so one
        // byte of it adds one byte to the file.
        b12::Package p = standard();
        p.stored.insert("xl/media/pad.bin");
        p.set("xl/media/pad.bin", "");
        // The empty entry is already in the package when its size is taken, so the headers for the
        // filler are counted. The data then make up the difference: a package of 5,000 bytes would
        // get 16,777,216 - 5,000 = 16,772,216 bytes.
        p.set("xl/media/pad.bin", std::string(total - p.build().size(), 'p'));
        return p.build();
    };
    const std::string exact = sized(16777216);
    // Guards the arithmetic above; with a wrong size the two checks below would not sit on either
    // side of the limit.
    ASSERT_EQ(exact.size(), 16777216u);
    auto r = read_bytes(exact);
    EXPECT_TRUE(r.ok()) << r.error();
    std::string over = exact;
    over.push_back('\0');  // after the end record: the size test comes first
    EXPECT_EQ(read_bytes(over).error(), (Error{Status::ResourceLimit, "XLSB file size limit: 16 MiB"}));
}

// Calls `part()` directly, with an allowance held by the test, to see what is charged for each
// part and what is left after a refusal.
TEST_F(XlsbPackageTest, PartLimits) {
    b12::Package p = standard();
    testing::ZipWriter zip;
    zip.add("[Content_Types].xml", p.content_types());
    zip.add("_rels/.rels", p.relationships(""));
    testing::ZipEntry big{.name = "xl/big.bin", .data = "x"};
    // The entry declares 16 MiB plus one byte but holds a single byte, so the refusal must come
    // from the declared size, before anything is expanded.
    big.size = 16777217;
    zip.add(big);
    zip.add("xl/a.bin", std::string(100, 'a'));
    auto opened = package::Package::open_controlled(write(zip.build()), work(), package::NameRule::AsciiCaseInsensitive);
    ASSERT_TRUE(opened.ok()) << opened.error();
    Allowance a;
    EXPECT_EQ(part(*opened, "xl/big.bin", a).error(), (Error{Status::ResourceLimit, "XLSB part size limit: xl/big.bin"}));
    // A refused part costs nothing: the allowance still has its starting 32 MiB (32 × 1,048,576).
    EXPECT_EQ(a.expanded_bytes, 33554432u);
    a.expanded_bytes = 150;
    ASSERT_TRUE(part(*opened, "xl/a.bin", a).ok());
    // 150 - 100 = 50. The second request for the same 100-byte part is charged again and no longer
    // fits, so reading a part twice costs twice.
    EXPECT_EQ(a.expanded_bytes, 50u);
    EXPECT_EQ(part(*opened, "xl/a.bin", a).error(), (Error{Status::ResourceLimit, "XLSB expanded input limit: 32 MiB"}));
    // An absent part gives the archive's error, not the limit, though little of the allowance is
    // left.
    EXPECT_EQ(part(*opened, "xl/none.bin", a).error(), (Error{Status::Damaged, "specified file not found in archive"}));
}

TEST_F(XlsbPackageTest, RecordLimitAcrossParts) {
    // Records of the workbook, styles, shared strings and both sheets count
    // against one allowance; fill the first sheet with rows so that the file
    // holds exactly 65,536 records, then one more.
    auto build = [](std::uint32_t rows) {
        b12::SheetSpec big;
        // Rows without cells serve as the filler: one more row must add one record, which the
        // later assertion on the exact total confirms.
        for (std::uint32_t r = 0; r < rows; ++r) big.rows.push_back({.number = r});
        big.rows[0].cells = {b12::rk_int(0, 1)};
        // Adds 16,384 columns and as many merges, so a large share of the total does not come from
        // rows.
        for (std::uint32_t k = 0; k < 16384; ++k) {
            big.columns.push_back({.first = k, .last = k});
            big.merges.push_back({k, k, 0, 0});
        }
        b12::SheetSpec small;
        // The reference makes the shared strings and the second sheet part of the valid read, so
        // their records count as well.
        small.rows = {{.number = 0, .cells = {b12::shared(0, 0)}}};
        return b12::Package::workbook({{{.name = "Big"}, big}, {{.name = "Small"}, small}}, {},
                                      std::vector<b12::SharedItem>{{"s"}});
    };
    auto count = [](const b12::Package& p) {
        std::size_t records = 0;
        for (const auto& [name, bytes] : p.parts) {
            // Each part gets a new allowance, so counting adds up the parts itself and does not
            // run into the shared limit under test.
            Records rs(bytes);
            Allowance a;
            while (true) {
                auto next = rs.next(a, work());
                if (!next.ok() || !next->has_value()) break;
                ++records;
            }
        }
        return records;
    };
    const std::size_t base = count(build(1));
    ASSERT_LT(base, 65536u);
    // `build(1)` already contains one filler row, hence the + 1. With a base of 32,800 records
    // this gives 32,737 rows, and 32,800 + 32,736 = 65,536.
    const auto rows = static_cast<std::uint32_t>(65536 - base + 1);
    b12::Package exact = build(rows);
    ASSERT_EQ(count(exact), 65536u);
    auto r = read_package(exact);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->populated_cells, 2u);
    // One row more makes 65,537 records. No single part needs to exceed the limit for this to
    // fail, as the parts share one allowance.
    EXPECT_EQ(read_package(build(rows + 1)).error(), (Error{Status::ResourceLimit, "XLSB record limit: 65,536"}));
}

TEST_F(XlsbPackageTest, StopsAtEveryCheck) {
    // Every stop test of a read, stopped in turn: each gives the stop error,
    // until the read finishes before the stop.
    const std::string bytes = standard().build();
    const auto path = write(bytes);
    // Has no end condition of its own; the loop ends when the stop comes too late to touch the
    // read. The bound below catches a read that never gets there.
    for (std::uint64_t checks = 0;; ++checks) {
        ASSERT_LT(checks, 10000u);
        // A stopped control is of no use for another read, so each round makes its own and moves
        // the stop one check later.
        control::ScanControl scan("xlsb-stop");
        auto w = testing::without_deadline(scan);
        testing::stop_after_checks(scan, checks, Status::Timeout);
        auto r = read(path, w);
        if (r.ok()) {
            // A read that hardly tested for stops would finish in an early round and fail here.
            EXPECT_GT(checks, 20u);
            break;
        }
        // Inside an XML part the reader's own wording leads the stop text.
        ASSERT_EQ(r.error().status, Status::Damaged) << checks;
        // The stop was set as Timeout, yet the read reports Damaged, so the stop can be recognised
        // from the text alone.
        ASSERT_TRUE(r.error().message == "Document work stopped: Timeout" ||
                    r.error().message == "I/O error: Document work stopped: Timeout")
            << checks << ": " << r.error().message;
    }
}

TEST_F(XlsbPackageTest, NotAFile) {
    // A directory instead of a file must give an error, not an empty workbook.
    auto r = read(dir_.path(), work());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, Status::Damaged);
    // Just the four signature bytes of a ZIP end record, with the rest of the record cut off.
    EXPECT_EQ(read_bytes("PK\x05\x06").error().status, Status::Damaged);
}

}  // namespace
}  // namespace quillmere::xlsx::xlsb
