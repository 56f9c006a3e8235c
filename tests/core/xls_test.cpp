/*
 * Builds small BIFF8 workbooks in memory, changes one thing at a time and checks which of three
 * answers the XLS reader gives: metrics with a page geometry, metrics with a reason why the
 * geometry is withheld, or an error for the whole file. Many tests start from plain(), which is
 * accepted as it stands, so a different answer comes from the edit. The fixture wraps the bytes in
 * a compound file, writes them to its temporary directory and reads them back through read().
 * Later tests swap in another cell decoder, to show that its result must agree with the reader's
 * own record walk, or call the string and number helpers directly.
 */
#include "xlsx/biff.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "cfb.h"
#include "support/biff_writer.h"
#include "support/cfb_writer.h"
#include "support/stops.h"
#include "support/temp_dir.h"
#include "xlsx/biff_cells.h"

namespace quillmere::xlsx::biff {
namespace {

namespace b = quillmere::testing::biff;
using quillmere::testing::CfbNode;
using quillmere::testing::CfbWriter;
using scan::Status;

// No deadline, so that the cases with tens of thousands of records give the same answer on a slow
// machine.
control::WorkControl work() { return testing::without_deadline(control::ScanControl("xls-test")); }

class XlsTest : public ::testing::Test {
protected:
    // The counter is raised before use, so the files are w1.xls, w2.xls and so on. A table test
    // can therefore read many workbooks through one fixture without one overwriting another.
    Result<XlsxMetrics> read_bytes(const std::string& bytes) {
        return read(dir_.write("w" + std::to_string(++count_) + ".xls", bytes), work());
    }
    Result<XlsxMetrics> read_book(const b::Book& book) { return read_bytes(book.file()); }
    // Takes a bare record stream and puts it under the root as "Workbook". Cut, empty or badly
    // framed streams go through here, since Book::file() would start from a whole workbook.
    Result<XlsxMetrics> read_stream(const std::string& stream) {
        CfbNode root = CfbNode::root();
        root.add_stream("Workbook", stream);
        return read_bytes(CfbWriter(root).build());
    }
    // GoogleTest builds a new fixture object for each test, so the directory and the counter below
    // start afresh and tests cannot see each other's files.
    quillmere::testing::TempDir dir_;
    int count_ = 0;
};

// A workbook that passes every test: one numeric sheet with ROW records.
b::Book plain() {
    // Other tests count on this shape: six cells in rows 0 to 2 and columns 0 to 2, one of them a
    // formula, which comes last. Adding or moving a cell here changes totals, free coordinates and
    // the meaning of cells.back() further down.
    b::Book book;
    b::Sheet& s = book.sheet("Data");
    s.rows = true;
    s.number(0, 0, 1.5);
    s.rk(0, 1, b::rk_int(7));
    s.mulrk(1, 0, {b::rk_int(1), b::rk_int(2), b::rk_int(3)});
    // The tokens are in postfix order. The area pushes one value, the sum replaces it with one,
    // the integer makes two and the addition leaves one, so the formula ends with the single
    // result that the reader demands.
    s.formula(2, 0, b::ptg::area(0, 1, 0, 1) + b::ptg::sum_attr() + b::ptg::int_(1) + b::ptg::add(), 15);
    return book;
}

TEST_F(XlsTest, NumericWorkbookGivesMetricsAndGeometry) {
    b::Book book = plain();
    // The second argument is the stored visibility state; 1 is read back as "hidden", and the cell
    // on this sheet then counts as hidden although its own row and column are not.
    b::Sheet& hidden = book.sheet("Archive", 1);
    hidden.number(3, 2, 4);
    b::Sheet& rows = book.sheet("Rows");
    rows.add(0x0225, b::default_row_height(0x2, 0));  // rows hidden by default (no ROW: still visible cells)
    rows.add(0x0208, b::row(0, 0, 3, 300, 0x120));     // hidden by its ROW record
    rows.add(0x007D, b::colinfo(2, 2, 2340, 1, 0x1));  // hidden column
    // Of these four cells, (0,0) falls in the hidden row and (1,2) in the hidden column. That
    // leaves (1,1) and (2,0) as the visible ones.
    rows.number(0, 0, 1).number(1, 1, 2).number(1, 2, 3).number(2, 0, 4);

    auto m = read_book(book);
    ASSERT_TRUE(m.ok()) << m.error().message;
    EXPECT_EQ(m->format, "XLS");
    EXPECT_EQ(m->parser_version, "quillmere-biff8/1+quillmere-cells-1");
    EXPECT_EQ(m->worksheet_count, 3u);
    EXPECT_EQ(m->chartsheet_count, 0u);
    // The sums are written sheet by sheet, in the order Data, Archive, Rows, here and in the next
    // totals, so a wrong total can be traced to its sheet.
    EXPECT_EQ(m->populated_cells, 6u + 1 + 4);
    EXPECT_EQ(m->populated_rows, 3u + 1 + 3);
    EXPECT_EQ(m->formula_cells, 1u);
    // The hidden sheet's cell, the cell in the hidden row and the one in the hidden column.
    EXPECT_EQ(m->hidden_populated_cells, 1u + 1 + 1);
    ASSERT_EQ(m->sheets.size(), 3u);
    EXPECT_EQ(m->sheets[1].visibility, "hidden");
    EXPECT_EQ(m->sheets[2].hidden_populated_cells, 2u);

    const layout::SheetLayout& l = m->sheets[0].layout;
    EXPECT_FALSE(l.geometry_reason) << *l.geometry_reason;
    // The print area has a reason of its own. It is set even though the geometry above is
    // complete, so the two must be tested apart.
    EXPECT_EQ(l.print_area_reason, std::string(kSavedPrintLayout));
    ASSERT_TRUE(l.populated);
    EXPECT_EQ(*l.populated, (layout::Rect{1, 1, 3, 3}));
    // Lengths are in thousandths of a point. A row of 300 twips is 300 / 20 = 15 pt, stored as
    // 15,000, and the column of 48,000 is 48 pt, or 64 pixels at 96 dpi.
    EXPECT_EQ(l.column_width(1), 48'000u);
    EXPECT_EQ(l.row_height(1), 15'000u);
    ASSERT_TRUE(l.reference_columns);
    EXPECT_EQ(l.reference_columns->label, "XLS");
    // Rows 0 and 1 have ROW records in "Rows"; row 2 takes the hidden default.
    const layout::SheetLayout& r = m->sheets[2].layout;
    // Rect holds first column, first row, last column, last row, counted from one. The visible
    // cells (1,1) and (2,0) become column 2 of row 2 and column 1 of row 3, hence columns 1 to 2
    // and rows 2 to 3.
    EXPECT_EQ(*r.visible_populated, (layout::Rect{1, 2, 2, 3}));
}

// A sheet without cells is a valid layout, not a failed one: there is no populated rectangle, but
// no geometry reason either.
TEST_F(XlsTest, EmptySheetKeepsTheDefaultLayout) {
    b::Book book;
    book.sheet("Empty");
    auto m = read_book(book);
    ASSERT_TRUE(m.ok()) << m.error().message;
    EXPECT_EQ(m->populated_cells, 0u);
    const layout::SheetLayout& l = m->sheets[0].layout;
    EXPECT_FALSE(l.populated);
    EXPECT_FALSE(l.geometry_reason);
    EXPECT_TRUE(l.rows.empty());
    EXPECT_TRUE(l.columns.empty());
}

// ---------------------------------------------------------------- failures

struct Failure {
    const char* name;
    // A function and not a ready string, so the bytes are built when the case runs. Some cases
    // make hundreds of thousands of bytes, which then need not all be held at once.
    std::function<std::string()> stream;
    Status status;
    // Compared in full with the error text, so it also tells apart checks that share a status.
    std::string message;
};

// Edits a fresh plain() and returns the bare record stream. Edits by position rely on the default
// globals in Book::before: the codepage record comes first, one font second, then two XF records.
// Hence before[0] replaces the codepage, resize(2) removes the XFs, and an XF pushed to the back
// gets index 2.
std::string with(const std::function<void(b::Book&)>& change) {
    b::Book book = plain();
    change(book);
    return book.stream();
}

// Just the opening record of the globals. Callers append a few bytes to it, so the stream breaks
// off at a known place.
std::string globals_bof() { return b::record(0x0809, b::bof(0x0005)); }

// Three strings whose table passes one record.
std::vector<std::string> long_strings() { return {std::string(5000, 'a'), std::string(5000, 'b'), "c"}; }

// These are the faults that end the read with an error and no metrics. The status carries meaning:
// Unsupported is for content the reader declines, Damaged for content that breaks the format or
// contradicts itself, ResourceLimit for a passed bound and PasswordRequired for encryption.
TEST_F(XlsTest, RecordWalkFailuresTable) {
    const std::string inf = b::Pack{}.f64(std::numeric_limits<double>::infinity());
    std::vector<Failure> cases = {
        {"FILEPASS", [] { return with([](b::Book& k) { k.before.push_back(b::record(0x002F, "\1\0")); }); },
         Status::PasswordRequired, "Encrypted XLS workbook"},
        {"CONTINUE", [] { return with([](b::Book& k) { k.after.push_back(b::record(0x003C, "")); }); },
         Status::Unsupported, "XLS continued records are unavailable in this provider"},
        {"globals scope", [] { return with([](b::Book& k) { k.after.push_back(b::record(0x1234, "")); }); },
         Status::Unsupported, "XLS record 0x1234 has unsupported scope"},
        {"sheet subset", [] { return with([](b::Book& k) { k.sheets[0].add(0x0088, ""); }); }, Status::Unsupported,
         "XLS record 0x0088 is outside the bounded cell subset"},
        {"globals record in a sheet", [] { return with([](b::Book& k) { k.sheets[0].add(0x0042, "\xB0\x04"); }); },
         Status::Unsupported, "XLS record 0x0042 is outside the bounded cell subset"},
        {"nested", [] { return with([](b::Book& k) { k.sheets[0].add(0x0809, b::bof(0x10)); }); },
         Status::Unsupported, "Nested XLS substreams are unavailable"},
        {"BIFF5", [] { auto s = plain().stream(); s[5] = 0x05; return s; }, Status::Unsupported,
         "Only XLS BIFF8 is available"},
        {"chart substream", [] { return with([](b::Book& k) { k.sheets[0].substream_type = 0x0020; }); },
         Status::Unsupported, "XLS chartsheets, macrosheets and dialogs are unavailable"},
        {"codepage", [] { return with([](b::Book& k) { k.before[0] = b::record(0x0042, "\xE4\x04"); }); },
         Status::Unsupported, "XLS BIFF8 requires Unicode codepage 1200 in this provider"},
        {"macro sheet entry", [] { return with([](b::Book& k) { k.sheets[0].sheet_type = 1; }); },
         Status::Unsupported, "XLS non-worksheet sheet types are unavailable"},
        {"dialog", [] { return with([](b::Book& k) { k.sheets[0].wsbool = false; k.sheets[0].add(0x0081, b::Pack{}.u16(0x10)); }); },
         Status::Unsupported, "XLS dialog sheets are unavailable"},
        {"row twice", [] { return with([](b::Book& k) { k.sheets[0].add(0x0208, b::row(0, 0, 2, 300)); }); },
         Status::Unsupported, "Duplicate XLS row visibility is ambiguous"},
        {"columns overlap",
         [] { return with([](b::Book& k) {
              // The first span ends at column 256, one past the last cell column, and is accepted
              // as such. The error comes from the second record, whose column 10 lies inside that
              // span.
              k.sheets[0].add(0x007D, b::colinfo(0, 256, 2340)).add(0x007D, b::colinfo(10, 10, 2340)); }); },
         Status::Unsupported, "Overlapping XLS column visibility is ambiguous"},
        {"cell twice", [] { return with([](b::Book& k) { k.sheets[0].number(0, 0, 2); }); }, Status::Unsupported,
         "Duplicate XLS cell coordinates are ambiguous"},
        {"shared formula", [] { return with([](b::Book& k) { k.sheets[0].formula(5, 0, b::ptg::int_(1), 1, 1, 0x8); }); },
         Status::Unsupported, "XLS shared formula flag is unavailable"},
        {"token class", [] { return with([](b::Book& k) { k.sheets[0].formula(5, 0, "\x80", 1); }); },
         Status::Unsupported, "Invalid XLS formula token class"},
        {"3-D reference",
         [] { return with([](b::Book& k) { k.sheets[0].formula(5, 0, b::Pack{}.u8(0x3A).u16(0).u16(0).u16(0), 1); }); },
         Status::Unsupported, "XLS formula token is outside the bounded local formula subset"},
        {"AVERAGE", [] { return with([](b::Book& k) { k.sheets[0].formula(5, 0, b::ptg::area(0, 1, 0, 1) + b::ptg::funcvar(1, 5), 1); }); },
         Status::Unsupported, "XLS formula token is outside the bounded local formula subset"},
        {"rich label",
         [] { return with([](b::Book& k) { k.sheets[0].add(0x0204, b::Pack{}.u16(5).u16(0).u16(1).u16(1).u8(8).u16(0).raw("a")); }); },
         Status::Unsupported, "XLS rich or phonetic strings are unavailable"},
        {"sheets", [] { return with([](b::Book& k) { for (int i = 0; i < 256; ++i) k.sheet("S" + std::to_string(i)); }); },
         Status::ResourceLimit, "XLS sheet limit: 256"},
        {"XFs", [] { return with([](b::Book& k) { for (int i = 0; i < 255; ++i) k.before.push_back(b::record(0x00E0, b::Xf{}.payload())); }); },
         Status::ResourceLimit, "XLS XF limit: 256"},
        {"SST total", [] { return with([](b::Book& k) { k.sheets[0].labelsst(9, 0, k.string("a")); k.sst_total = 16385; }); },
         Status::ResourceLimit, "XLS SST count limit"},
        {"text budget", [] { return with([](b::Book& k) {
              // One label of 8,000 characters fits in a record, which may hold 8,224 bytes, so no
              // single label is at fault. The budget is used up by the running total, 33 × 8,000 =
              // 264,000 characters.
              for (std::uint16_t i = 0; i < 33; ++i) k.sheets[0].label(10 + i, 0, std::string(8000, 'x')); }); },
         Status::ResourceLimit, "XLS string, formula or visibility work limit"},
        {"visibility budget", [] { return with([](b::Book& k) {
              // The row numbers run from 10 to 32,777 without a repeat and miss the rows of
              // plain(), so the duplicate check stays quiet. 32,768 records are also well under
              // the record limit of 65,536, which leaves the work budget as the bound that is hit.
              for (std::uint32_t i = 10; i < 10 + 32768; ++i) k.sheets[0].add(0x0208, b::row(static_cast<std::uint16_t>(i), 0, 1, 300)); }); },
         Status::ResourceLimit, "XLS string, formula or visibility work limit"},
        {"no tokens", [] { return with([](b::Book& k) { k.sheets[0].formula(5, 0, "", 1); }); },
         Status::ResourceLimit, "XLS formula token limit: 1..256 bytes"},
        {"257 token bytes", [] { return with([](b::Book& k) {
              std::string t = b::ptg::num(1);
              for (int i = 0; i < 31; ++i) t += b::ptg::num(1) + b::ptg::add();
              t += b::ptg::int_(1) + b::ptg::add() + b::ptg::paren() + b::ptg::paren();  // 9 + 310 ... trimmed below
              // The tokens are longer than 257 bytes already, since 9 + 310 = 319, so this cuts
              // and never fills. The cut falls inside a number token: 9 + 24 × 10 = 249 leaves 8
              // of its 9 bytes. The length error expected here thus shows that the size is checked
              // before the tokens are read.
              t.resize(257, '\x15');
              k.sheets[0].formula(5, 0, t, 1); }); },
         Status::ResourceLimit, "XLS formula token limit: 1..256 bytes"},
        {"stack depth", [] { return with([](b::Book& k) {
              std::string t;
              // 65 pushes of two bytes and 64 additions of one byte make 194 bytes, which is
              // within the 256 allowed, and they would reduce to a single result. Depth 65 is
              // therefore the one bound that is passed.
              for (int i = 0; i < 65; ++i) t += b::ptg::boolean(true);
              for (int i = 0; i < 64; ++i) t += b::ptg::add();
              k.sheets[0].formula(5, 0, t, 1); }); },
         Status::ResourceLimit, "XLS formula stack limit"},
        {"truncated header", [] { return globals_bof() + std::string("\x42\x00", 2); }, Status::Damaged, "Truncated XLS field"},
        {"payload limit", [] { return with([](b::Book& k) { k.sheets[0].add(0x0012, std::string(8225, '\0')); }); },
         Status::Damaged, "XLS record exceeds BIFF8 8224-byte limit"},
        {"truncated record", [] { return globals_bof() + std::string("\x42\x00\x02\x00\xB0", 5); }, Status::Damaged,
         "Truncated XLS record"},
        {"STRING missing", [] { return with([](b::Book& k) { k.sheets[0].formula_special(5, 0, b::ptg::str("s"), 0).number(6, 0, 1); }); },
         Status::Damaged, "XLS formula STRING must immediately follow FORMULA"},
        {"STRING alone", [] { return with([](b::Book& k) { k.sheets[0].string_result("s"); }); },
         Status::Unsupported, "XLS record 0x0207 is outside the bounded cell subset"},
        {"STRING length", [] { return with([](b::Book& k) {
              // The STRING record follows its formula as required and its text is whole; the one
              // byte left over after the text makes the length wrong.
              k.sheets[0].formula_special(5, 0, b::ptg::str("s"), 0).add(0x0207, b::xl_string("s") + "z"); }); },
         Status::Damaged, "Invalid XLS record length"},
        {"codepage length", [] { return with([](b::Book& k) { k.before[0] = b::record(0x0042, b::Pack{}.u16(1200).u8(0)); }); },
         Status::Damaged, "Invalid XLS record length"},
        {"sheet first", [] { return b::record(0x0809, b::bof(0x0010)); }, Status::Damaged, "XLS workbook globals missing"},
        {"8-byte BOF", [] { return b::record(0x0809, b::bof(0x0005).substr(0, 8)) + plain().stream().substr(20); },
         Status::Unsupported, "Invalid XLS record length"},
        {"12-byte BOF", [] { return b::record(0x0809, b::bof(0x0005).substr(0, 12)) + plain().stream().substr(20); },
         Status::Damaged, "Invalid XLS record length"},
        {"unlisted", [] { return with([](b::Book& k) { k.trailing = b::record(0x0809, b::bof(0x0010)); }); },
         Status::Damaged, "Unlisted XLS worksheet"},
        {"no XF", [] { return with([](b::Book& k) { k.before.resize(2); }); }, Status::Damaged,
         "XLS sheet or XF table missing"},
        {"stray EOF", [] { return with([](b::Book& k) { k.trailing = b::record(0x000A, ""); }); }, Status::Damaged,
         "Unexpected XLS EOF"},
        {"stray record", [] { return with([](b::Book& k) { k.trailing = b::record(0x0203, ""); }); },
         Status::Unsupported, "XLS record 0x0203 has unsupported scope"},
        {"visibility 3", [] { return with([](b::Book& k) { k.sheets[0].hidden = 3; }); }, Status::Damaged,
         "Invalid XLS sheet visibility"},
        {"name of 32", [] { return with([](b::Book& k) { k.sheets[0].name = std::string(32, 'n'); }); },
         Status::Damaged, "Invalid XLS sheet name length"},
        {"name with slash", [] { return with([](b::Book& k) { k.sheets[0].name = "a/b"; }); }, Status::Damaged,
         "Invalid or duplicate XLS sheet name"},
        {"name apostrophe", [] { return with([](b::Book& k) { k.sheets[0].name = "'a"; }); }, Status::Damaged,
         "Invalid or duplicate XLS sheet name"},
        {"names by case", [] { return with([](b::Book& k) { k.sheet("DATA"); }); }, Status::Damaged,
         "Invalid or duplicate XLS sheet name"},
        {"SST twice", [] { return with([](b::Book& k) { k.after.push_back(b::record(0x00FC, b::sst({}, 0))); k.after.push_back(b::record(0x00FC, b::sst({}, 0))); }); },
         Status::Damaged, "Duplicate XLS shared string table"},
        // Excel continues a table of more than 8,224 bytes in CONTINUE records.
        {"SST continued within a string", [] { return with([](b::Book& k) {
              // The strings of 5,000 characters pass 8,224 bytes in the second one, so the first
              // record ends in the middle of a string.
              for (const std::string& r : b::continued_sst(long_strings(), 3)) k.after.push_back(r); }); },
         Status::Unsupported, "XLS continued records are unavailable in this provider"},
        {"SST continued between strings", [] { return with([](b::Book& k) {
              // 8 bytes of counts, 3 of string header and 8,211 characters make 8,222 of the 8,224
              // bytes. The second string does not fit in the last two, so the break falls between
              // strings.
              for (const std::string& r : b::continued_sst({std::string(8211, 'a'), "b"}, 2)) k.after.push_back(r); }); },
         Status::Unsupported, "XLS continued records are unavailable in this provider"},
        {"SST cut within a string", [] { return with([](b::Book& k) {
              // Keeps the first record and drops its CONTINUE records. The same bytes followed by
              // CONTINUE give Unsupported above, so the reader has to look for a continuation
              // before it judges the strings; otherwise both cases would end as Damaged.
              k.after.push_back(b::continued_sst(long_strings(), 3).front()); }); },
         Status::Damaged, "Truncated XLS string characters"},
        {"SST cut between strings", [] { return with([](b::Book& k) {
              // The record stops where the second string should start, so it is the read of that
              // string's header that fails, not the read of its characters.
              k.after.push_back(b::continued_sst({std::string(8211, 'a'), "b"}, 2).front()); }); },
         Status::Damaged, "Truncated XLS field"},
        {"SST counts", [] { return with([](b::Book& k) { k.string("a"); k.sst_total = 0; }); }, Status::Damaged,
         "Invalid XLS SST counts"},
        {"dimensions", [] { return with([](b::Book& k) { k.sheets[0].dimensions_payload = b::dimensions(0, 5, 0, 257); }); },
         Status::Damaged, "Invalid or duplicate XLS dimensions"},
        {"row height", [] { return with([](b::Book& k) { k.sheets[0].add(0x0208, b::row(9, 0, 1, 0x8000)); }); },
         Status::Damaged, "Invalid XLS row column bounds"},
        {"column span", [] { return with([](b::Book& k) { k.sheets[0].add(0x007D, b::colinfo(3, 2, 2340)); }); },
         Status::Damaged, "Invalid XLS column span or XF"},
        {"default row", [] { return with([](b::Book& k) { k.sheets[0].add(0x0225, b::default_row_height(0, 8180)); }); },
         Status::Damaged, "Invalid or duplicate XLS default row visibility"},
        {"WSBOOL twice", [] { return with([](b::Book& k) { k.sheets[0].add(0x0081, "\xC1\x04"); }); }, Status::Damaged,
         "Duplicate XLS WsBool sheet identity"},
        {"infinite NUMBER", [] { return with([](b::Book& k) { k.sheets[0].number(5, 0, std::numeric_limits<double>::infinity()); }); },
         Status::Damaged, "Non-finite XLS number"},
        {"NaN cache", [] { return with([](b::Book& k) { k.sheets[0].formula(5, 0, b::ptg::int_(1), std::nan("")); }); },
         Status::Damaged, "Non-finite XLS number"},
        {"infinite RK", [] { return with([](b::Book& k) { k.sheets[0].rk(5, 0, 0x7FF00000); }); }, Status::Damaged,
         "Non-finite XLS RK number"},
        {"Boolean 2", [] { return with([](b::Book& k) { k.sheets[0].boolerr(5, 0, 2, false); }); }, Status::Damaged,
         "Invalid XLS Boolean/error value"},
        {"error 3", [] { return with([](b::Book& k) { k.sheets[0].boolerr(5, 0, 3, true); }); }, Status::Damaged,
         "Invalid XLS Boolean/error value"},
        {"no SST", [] { return with([](b::Book& k) { k.sheets[0].labelsst(5, 0, 0); }); }, Status::Damaged,
         "Invalid XLS shared string reference"},
        {"short MULRK", [] { return with([](b::Book& k) { k.sheets[0].add(0x00BD, "\5\0\0\0"); }); }, Status::Damaged,
         "Truncated XLS multi-cell record"},
        {"MULRK span", [] { return with([](b::Book& k) { k.sheets[0].add(0x00BD, b::Pack{}.u16(5).u16(3).u16(2)); }); },
         Status::Damaged, "Invalid XLS multi-cell span"},
        {"MULBLANK length", [] { return with([](b::Book& k) { k.sheets[0].add(0x00BE, b::Pack{}.u16(5).u16(0).u16(1).u16(1)); }); },
         Status::Damaged, "Invalid XLS record length"},
        {"column 256", [] { return with([](b::Book& k) { k.sheets[0].add(0x0203, b::Pack{}.u16(5).u16(256).u16(1).f64(1)); }); },
         Status::Damaged, "Invalid XLS cell column or XF index"},
        {"XF index", [] { return with([](b::Book& k) { k.sheets[0].number(5, 0, 1, 2); }); }, Status::Damaged,
         "Invalid XLS cell column or XF index"},
        {"cached type 4", [] { return with([](b::Book& k) { k.sheets[0].formula_special(5, 0, b::ptg::int_(1), 4); }); },
         Status::Damaged, "Invalid XLS formula cached result type"},
        {"short FORMULA", [] { return with([](b::Book& k) { k.sheets[0].add(0x0006, std::string(21, '\0')); }); },
         Status::Damaged, "Truncated XLS field"},
        {"FORMULA extra", [] { return with([](b::Book& k) {
              b::Sheet& s = k.sheets[0];
              s.formula(5, 0, b::ptg::int_(1), 1);
              // Byte 2 is the low byte of the record length. Raising it together with the appended
              // byte keeps the record framing right, so the walk reaches the formula check and
              // finds one byte more than the tokens need.
              s.records.back()[2] += 1;
              s.records.back() += "x"; }); },
         Status::Unsupported, "Invalid XLS record length"},
        {"FORMULA short of its tokens", [] { return with([](b::Book& k) {
              b::Sheet& s = k.sheets[0];
              s.formula(5, 0, b::ptg::int_(1), 1);
              // Past the 4-byte record header, payload offset 20 holds the size of the token area.
              // The formula now claims one token byte more than the record has. Here the result is
              // Damaged, while a surplus byte is Unsupported.
              s.records.back()[4 + 20] += 1; }); },
         Status::Damaged, "Invalid XLS record length"},
        {"lone operator", [] { return with([](b::Book& k) { k.sheets[0].formula(5, 0, b::ptg::add(), 1); }); },
         Status::Damaged, "Truncated or invalid XLS formula stack"},
        {"cut token", [] { return with([](b::Book& k) { k.sheets[0].formula(5, 0, "\x1E\x01", 1); }); },
         Status::Damaged, "Truncated or invalid XLS formula stack"},
        {"Boolean token", [] { return with([](b::Book& k) { k.sheets[0].formula(5, 0, "\x1D\x02", 1); }); },
         Status::Damaged, "Invalid XLS formula Boolean token"},
        {"SUM()", [] { return with([](b::Book& k) { k.sheets[0].formula(5, 0, b::ptg::funcvar(0, 4), 1); }); },
         Status::Damaged, "Invalid XLS SUM argument count"},
        {"short SUM", [] { return with([](b::Book& k) { k.sheets[0].formula(5, 0, b::ptg::int_(1) + "\x42\x01\x04", 1); }); },
         Status::Damaged, "Truncated XLS field"},
        {"reference column", [] { return with([](b::Book& k) { k.sheets[0].formula(5, 0, b::Pack{}.u8(0x24).u16(0).u16(0xC100), 1); }); },
         Status::Damaged, "Invalid XLS formula cell reference"},
        {"reversed area", [] { return with([](b::Book& k) { k.sheets[0].formula(5, 0, b::ptg::area(2, 1, 0, 0), 1); }); },
         Status::Damaged, "Invalid XLS formula area reference"},
        {"two results", [] { return with([](b::Book& k) { k.sheets[0].formula(5, 0, b::ptg::int_(1) + b::ptg::int_(2), 1); }); },
         Status::Damaged, "Invalid XLS formula result stack"},
        {"string token cut", [] { return with([](b::Book& k) { k.sheets[0].formula(5, 0, "\x17", 1); }); },
         Status::Damaged, "Truncated XLS string"},
        {"string token flags", [] { return with([](b::Book& k) { k.sheets[0].formula(5, 0, "\x17\x01", 1); }); },
         Status::Damaged, "Truncated XLS string flags"},
        {"label characters", [] { return with([](b::Book& k) { k.sheets[0].add(0x0204, b::Pack{}.u16(5).u16(0).u16(1).u16(10).u8(0).raw("ab")); }); },
         Status::Damaged, "Truncated XLS string characters"},
        {"lone surrogate", [] { return with([](b::Book& k) { k.sheets[0].add(0x0204, b::Pack{}.u16(5).u16(0).u16(1).u16(1).u8(1).u16(0xD800)); }); },
         Status::Damaged, "unpaired surrogate found: d800"},
        {"empty stream", [] { return std::string(); }, Status::Damaged, "Missing or unbalanced XLS substreams"},
        {"no sheets", [] { b::Book k; return k.stream(); }, Status::Damaged, "XLS sheet or XF table missing"},
        {"sheet never closed", [] { auto s = plain().stream(); s.resize(s.size() - 4); return s; }, Status::Damaged,
         "Missing or unbalanced XLS substreams"},
        {"SST references", [] { return with([](b::Book& k) { k.sheets[0].labelsst(5, 0, k.string("a")); k.sst_total = 2; }); },
         Status::Unsupported, "XLS SST reference count mismatch"},
        {"no WSBOOL", [] { return with([](b::Book& k) { k.sheets[0].wsbool = false; }); }, Status::Damaged,
         "XLS WsBool sheet identity missing"},
        {"no DIMENSIONS", [] { return with([](b::Book& k) { k.sheets[0].has_dimensions = false; }); }, Status::Damaged,
         "XLS dimensions missing"},
        {"outside dimensions", [] { return with([](b::Book& k) { k.sheets[0].dimensions_payload = b::dimensions(0, 2, 0, 3); }); },
         Status::Damaged, "XLS cell lies outside declared dimensions"},
        {"outside the ROW span", [] { return with([](b::Book& k) {
              // The end row and end column are exclusive. Widening the sheet to rows 0 to 9 keeps
              // the sheet bounds from rejecting row 7.
              k.sheets[0].dimensions_payload = b::dimensions(0, 10, 0, 3);
              // The ROW record covers column 0 only, as its end column 1 is exclusive. The blank
              // in column 1 is inside the sheet bounds but outside its row's span, and it is
              // reported with the same message.
              k.sheets[0].add(0x0208, b::row(7, 0, 1, 300)).add(0x0201, b::Pack{}.u16(7).u16(1).u16(1)); }); },
         Status::Damaged, "XLS cell lies outside declared dimensions"},
        {"empty LABELSST outside", [] { return with([](b::Book& k) {
              // An empty shared string counts as a blank elsewhere, yet its position is still held
              // to the declared bounds, here rows and columns 0 to 2.
              k.sheets[0].labelsst(9, 9, k.string(""));
              k.sheets[0].dimensions_payload = b::dimensions(0, 3, 0, 3); }); },
         Status::Damaged, "XLS cell lies outside declared dimensions"},
        {"physical order", [] { return with([](b::Book& k) { k.sheet("Two").number(0, 0, 1); k.physical_order = {1, 0}; }); },
         Status::Unsupported, "XLS physical sheet order differs from BoundSheet offsets"},
    };
    for (const Failure& c : cases) {
        auto got = read_stream(c.stream());
        // This has to be an ASSERT, because error() is read next. The two checks below are
        // EXPECTs, so a wrong status does not hide a wrong message or the remaining cases.
        ASSERT_FALSE(got.ok()) << c.name;
        EXPECT_EQ(got.error().status, c.status) << c.name;
        EXPECT_EQ(got.error().message, c.message) << c.name;
    }
}

TEST_F(XlsTest, RecordCountAndSlotLimits) {
    // 65,536 records pass, one more fails: 11 records of framing besides the filler.
    for (std::size_t filler : {65525u, 65526u}) {
        // The sheet has no cells, so neither the cell slots nor the text budget can interfere with
        // the record count.
        b::Book book;
        b::Sheet& s = book.sheet("S");
        // The same small record is repeated because the reader accepts it any number of times
        // within a sheet.
        for (std::size_t i = 0; i < filler; ++i) s.add(0x0012, b::Pack{}.u16(0));
        auto got = read_book(book);
        if (filler == 65525u) {
            EXPECT_TRUE(got.ok()) << got.error().message;
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error(), (Error{Status::ResourceLimit, "XLS record limit: 65536"}));
        }
    }
    // 16,384 slots across two sheets (styled blanks count), then one more.
    for (bool extra : {false, true}) {
        b::Book book;
        for (int sheet = 0; sheet < 2; ++sheet) {
            b::Sheet& s = book.sheet("S" + std::to_string(sheet));
            // 32 rows of 256 blanks are 8,192 slots a sheet, or 16,384 over both sheets. The
            // blanks hold no value and still take up a slot each.
            for (std::uint16_t r = 0; r < 32; ++r) s.mulblank(r, 0, 256);
        }
        // The added cell is in the second sheet, which on its own has 8,193 slots. The failure
        // shows that the limit covers the workbook as a whole.
        if (extra) book.sheets[1].number(40, 0, 1);
        auto got = read_book(book);
        if (!extra) {
            EXPECT_TRUE(got.ok()) << got.error().message;
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error(), (Error{Status::ResourceLimit, "XLS cell slot limit: 16384 including styled blanks"}));
        }
    }
}

TEST_F(XlsTest, ZeroBytesAfterTheLastSubstreamAreAccepted) {
    b::Book book = plain();
    // Other records after the last substream are errors, as the table above shows, but a run of
    // zeros is taken as padding.
    book.trailing = std::string(700, '\0');
    EXPECT_TRUE(read_book(book).ok());
}

TEST_F(XlsTest, StringResultKeepsMetricsAndSetsTheReason) {
    b::Book book = plain();
    // Cached type 0 says that the result is a string, and the text must then come in the very next
    // record. string_result has to stay chained directly to the formula; a cell between them makes
    // the file Damaged.
    book.sheets[0].formula_special(3, 0, b::ptg::str("ab"), 0).string_result("ab");
    auto m = read_book(book);
    ASSERT_TRUE(m.ok()) << m.error().message;
    EXPECT_EQ(m->formula_cells, 2u);
    // A formula with a text result counts as a formula cell, but the geometry accepts numeric
    // caches only.
    EXPECT_EQ(m->sheets[0].layout.geometry_reason, std::string(kNumericCaches));
}

TEST_F(XlsTest, EmptyStringsAreBlanks) {
    b::Book book = plain();
    b::Sheet& s = book.sheets[0];
    // The empty label and the empty shared string below are not counted, while "x" is: six cells
    // of plain() plus one make seven. "x" is text, which is why the geometry is refused.
    s.label(4, 0, "");
    s.labelsst(4, 1, book.string(""));
    s.labelsst(4, 2, book.string("x"));
    auto m = read_book(book);
    ASSERT_TRUE(m.ok()) << m.error().message;
    EXPECT_EQ(m->populated_cells, 7u);
    EXPECT_EQ(m->sheets[0].layout.geometry_reason, std::string(kNumericCells));
}

// ---------------------------------------------------------------- layout reasons

struct Reason {
    // Named in the failure output, since the loop runs all the cases inside one test.
    const char* name;
    std::function<void(b::Book&)> change;
    // Expected on the first sheet, the one the edits are made to.
    std::string reason;
};

// The milder outcome, in contrast to the failure table: the file is read and its cells are
// counted, and what is lost is the page geometry, with one reason given for it.
TEST_F(XlsTest, LayoutReasonsKeepTheMetrics) {
    std::vector<Reason> cases = {
        {"merge", [](b::Book& k) { k.sheets[0].add(0x00E5, b::Pack{}.u16(0)); }, std::string(kObjects)},
        {"object", [](b::Book& k) { k.sheets[0].add(0x005D, ""); }, std::string(kObjects)},
        {"DEFCOLWIDTH twice", [](b::Book& k) { k.sheets[0].add(0x0055, b::Pack{}.u16(8)).add(0x0055, b::Pack{}.u16(8)); },
         std::string(kDefaultColumns)},
        {"thick default rows", [](b::Book& k) { k.sheets[0].add(0x0225, b::default_row_height(0x4, 300)); },
         std::string(kThickDefaultRows)},
        {"thick row", [](b::Book& k) { k.sheets[0].add(0x0208, b::row(9, 0, 1, 300, 0x10000100)); }, std::string(kThickRows)},
        {"text", [](b::Book& k) { k.sheets[0].label(4, 0, "t"); }, std::string(kNumericCells)},
        {"Boolean", [](b::Book& k) { k.sheets[0].boolerr(4, 0, 1, false); }, std::string(kNumericCells)},
        {"Boolean cache", [](b::Book& k) { k.sheets[0].formula_special(4, 0, b::ptg::boolean(true), 1, 1); },
         std::string(kNumericCaches)},
        {"257 fonts", [](b::Book& k) { for (int i = 0; i < 256; ++i) k.before.push_back(b::record(0x0031, b::font())); },
         std::string(kFontLimit)},
        {"format index", [](b::Book& k) { k.before.push_back(b::record(0x041E, b::format(100, "0"))); },
         std::string(kFormatMetadata)},
        {"format twice", [](b::Book& k) {
             // Both records give index 164 the same text. The repeated index is enough for the
             // reason; the texts do not have to differ.
             k.before.push_back(b::record(0x041E, b::format(164, "General")));
             k.before.push_back(b::record(0x041E, b::format(164, "General"))); },
         std::string(kDuplicateFormat)},
        {"custom format", [](b::Book& k) {
             // Three linked edits are needed to bring the format into use: the format itself, an
             // XF that names it, and a cell with that XF, which has index 2 because plain() has
             // two.
             k.before.push_back(b::record(0x041E, b::format(164, "0.00")));
             k.before.push_back(b::record(0x00E0, b::Xf{0, 164}.payload()));
             k.sheets[0].number(4, 0, 1, 2); },
         std::string(kSimpleStyles)},
        {"bold font", [](b::Book& k) {
             // Position 2 puts the font straight after the first one and before the XF records. It
             // becomes font 1, which the new XF then names. Weight 700 is bold.
             k.before.insert(k.before.begin() + 2, b::record(0x0031, b::font("Calibri", 220, 700)));
             k.before.push_back(b::record(0x00E0, b::Xf{1}.payload()));
             k.sheets[0].number(4, 0, 1, 2); },
         std::string(kSimpleStyles)},
        {"wrapped", [](b::Book& k) {
             // The alignment byte 0x08 sets the wrap bit. Wrapped text does not count as a simple
             // style, even on a numeric cell.
             k.before.push_back(b::record(0x00E0, b::Xf{0, 0, false, 0, 0x08}.payload()));
             k.sheets[0].number(4, 0, 1, 2); },
         std::string(kSimpleStyles)},
        {"parent not a style", [](b::Book& k) {
             // The fourth value is the parent. It points to XF 1, which is a cell format, while
             // the parent of a cell format has to be a style XF.
             k.before.push_back(b::record(0x00E0, b::Xf{0, 0, false, 1}.payload()));
             k.sheets[0].number(4, 0, 1, 2); },
         std::string(kSimpleStyles)},
        {"row without ROW", [](b::Book& k) { k.sheets[0].rows = false; }, std::string(kMissingRowHeights)},
        {"zero-height default", [](b::Book& k) {
             // A cell in row 5 leaves rows 3 and 4 inside the used range with no ROW record. They
             // take the default height, which is zero here, and so the geometry cannot be trusted
             // to place them.
             k.sheets[0].add(0x0225, b::default_row_height(0x2, 0));
             k.sheets[0].number(5, 0, 1); },
         std::string(kZeroHeightRows)},
        {"best fit column", [](b::Book& k) { k.sheets[0].add(0x007D, b::colinfo(0, 0, 2340, 1, 0x4)); }, std::string(kColumnSizing)},
        {"DEFCOLWIDTH 0", [](b::Book& k) { k.sheets[0].add(0x0055, b::Pack{}.u16(0)); }, std::string(kColumnSizing)},
        {"zero width hidden", [](b::Book& k) { k.sheets[0].add(0x007D, b::colinfo(1, 1, 0)); }, std::string(kColumnSizing)},
        {"valid XFEXT", [](b::Book& k) { k.after.push_back(b::record(0x087D, b::xfext(1, {{4, std::string(4, '\0')}}))); },
         std::string(kExtendedFormatting)},
        {"valid STYLEEXT", [](b::Book& k) { k.after.push_back(b::record(0x0892, b::styleext("Normal", {{0, "\0\0"}}))); },
         std::string(kExtendedFormatting)},
        {"XFEXT reference", [](b::Book& k) { k.after.push_back(b::record(0x087D, b::xfext(9, {}))); },
         std::string(kExtXfReference)},
        {"XFEXT framing", [](b::Book& k) { k.after.push_back(b::record(0x087D, b::xfext(1, {{12, ""}}))); },
         std::string(kExtFraming)},
        {"XFCRC count", [](b::Book& k) { k.after.push_back(b::record(0x087C, b::xfcrc(2))); }, std::string(kExtXfCount)},
        {"STYLEEXT name", [](b::Book& k) {
             std::string p = b::styleext("N", {});
             // Bytes 18 and 19 are the first character of the style name, low byte first. 00 DC
             // becomes U+DC00, half a surrogate pair. The conversion error turns into the reason
             // and does not fail the file, although a bad label in a cell does.
             p[18] = 0;
             p[19] = static_cast<char>(0xDC);
             k.after.push_back(b::record(0x0892, p)); },
         "unpaired surrogate found: dc00"},
        {"drawing group alone", [](b::Book& k) { k.after.push_back(b::record(0x00EB, b::drawing_group({1}))); },
         std::string(kDrawingIdentities)},
        {"drawing with shapes", [](b::Book& k) {
             std::string d = b::sheet_drawing(1, 1024);
             // The unchanged drawing is an empty scaffold; this byte makes it claim content. There
             // is no drawing group either, but the shapes are the reason that gets reported.
             d[16] = 2;
             k.sheets[0].add(0x00EC, d); },
         std::string(kDrawingShapes)},
        {"drawing group twice", [](b::Book& k) {
             k.after.push_back(b::record(0x00EB, b::drawing_group({1})));
             k.after.push_back(b::record(0x00EB, b::drawing_group({1})));
             // The sheet drawing matches the group, so the doubled group record is the one thing
             // left to object to.
             k.sheets[0].add(0x00EC, b::sheet_drawing(1, 1024)); },
         std::string(kDuplicateSummary)},
        {"two drawings in a sheet", [](b::Book& k) {
             k.sheets[0].add(0x00EC, b::sheet_drawing(1, 1024)).add(0x00EC, b::sheet_drawing(1, 1024)); },
         std::string(kDuplicateDrawing)},
    };
    for (const Reason& c : cases) {
        // Each case starts from a fresh workbook, because the edits add up and some change records
        // by position.
        b::Book book = plain();
        c.change(book);
        auto m = read_book(book);
        ASSERT_TRUE(m.ok()) << c.name << ": " << m.error().message;
        EXPECT_EQ(m->sheets[0].layout.geometry_reason, c.reason) << c.name;
        // Guards against a reason that comes with empty metrics.
        EXPECT_GT(m->populated_cells, 0u) << c.name;
    }
}

TEST_F(XlsTest, EmbeddedStorageLeavesEveryPageUnavailable) {
    CfbNode root = plain().root();
    // The storage sits beside an untouched Workbook stream, so the reason can come only from a
    // look at the root's other entries. The record walk alone would find nothing wrong.
    root.add_storage("_VBA_PROJECT_CUR").add_stream("dir", "x");
    auto m = read_bytes(CfbWriter(root).build());
    ASSERT_TRUE(m.ok()) << m.error().message;
    EXPECT_EQ(m->sheets[0].layout.geometry_reason, std::string(kEmbeddedStorage));
}

TEST_F(XlsTest, DrawingScaffoldsMatchOnlyAtTheClusterBases) {
    // With offset 0 the shape ids match; with offset 1 they are one off, and nothing else in the
    // workbook differs.
    for (std::uint32_t offset : {0u, 1u}) {
        b::Book book = plain();
        book.after.push_back(b::record(0x00EB, b::drawing_group({1, 2})));
        // The expected base is the drawing number × 1,024: 1,024 for drawing 1 here and 2,048 for
        // drawing 2 below. Both drawing numbers must also be listed in the group record.
        book.sheets[0].add(0x00EC, b::sheet_drawing(1, 1024 + offset));
        b::Sheet& two = book.sheet("Two");
        two.rows = true;
        two.number(0, 0, 1).add(0x00EC, b::sheet_drawing(2, 2048 + offset));
        auto m = read_book(book);
        ASSERT_TRUE(m.ok()) << m.error().message;
        if (offset == 0) {
            EXPECT_FALSE(m->sheets[0].layout.geometry_reason) << *m->sheets[0].layout.geometry_reason;
            EXPECT_FALSE(m->sheets[1].layout.geometry_reason);
        } else {
            // The sheets are judged against the shared group record, so ids that are one off leave
            // the second sheet without geometry.
            EXPECT_EQ(m->sheets[1].layout.geometry_reason, std::string(kDrawingIdentities));
        }
    }
}

// ---------------------------------------------------------------- geometry

TEST_F(XlsTest, ColumnWidthConversions) {
    // Widths come in 1/256 of a character. At 7 pixels a character, 2,340 / 256 × 7 = 63.98 rounds
    // to 64 pixels, and at 0.75 pt a pixel that is 48 pt. Eight characters give 56 pixels, or 42
    // pt.
    EXPECT_EQ(primary_width(2340), 48'000u);
    // The comparison width fits 8 pixels a character: 2,340 / 256 × 8 = 73.1 rounds to 73 pixels,
    // or 54.75 pt. Eight characters give 64 pixels, or 48 pt.
    EXPECT_EQ(comparison_width(2340), 54'750u);
    EXPECT_EQ(primary_width(8 * 256), 42'000u);
    EXPECT_EQ(comparison_width(8 * 256), 48'000u);
    struct Case {
        std::uint16_t width;
        bool accepted;
    };
    // The accepted ends agree with the rounding. At the bottom, 19 / 256 × 7 = 0.52 rounds to one
    // pixel, while 18 gives 0.49 and would leave a column of no width. At the top, 65,296 / 256 ×
    // 8 = 2,040.5 rounds past the 2,040 pixels of 255 characters, and 65,295 stays just below.
    for (Case c : {Case{2340, true}, Case{65295, true}, Case{65296, false}, Case{19, true}, Case{18, false}}) {
        b::Book book = plain();
        book.sheets[0].add(0x007D, b::colinfo(1, 1, c.width));
        auto m = read_book(book);
        ASSERT_TRUE(m.ok());
        const layout::SheetLayout& l = m->sheets[0].layout;
        EXPECT_EQ(!l.geometry_reason, c.accepted) << c.width;
        if (c.accepted) {
            // The record counts columns from zero and the layout from one, so record column 1 is
            // read back as column 2.
            EXPECT_EQ(l.column_width(2), primary_width(c.width));
            EXPECT_EQ(*l.reference_columns->widths.find(2), comparison_width(c.width));
        }
    }
}

TEST_F(XlsTest, DefaultColumnWidthAndRowHeight) {
    b::Book book = plain();
    book.sheets[0].add(0x0055, b::Pack{}.u16(8)).add(0x0225, b::default_row_height(0, 400));
    // Leaves rows 3 to 5 empty inside the used range. They have no ROW record, so the default
    // height set above applies to them.
    book.sheets[0].number(6, 0, 1);
    auto m = read_book(book);
    ASSERT_TRUE(m.ok());
    const layout::SheetLayout& l = m->sheets[0].layout;
    EXPECT_FALSE(l.geometry_reason);
    // With no COLINFO record the width comes from the default of 8 characters, converted in the
    // same two ways as an explicit width: 42 pt for the layout and 48 pt for the reference.
    EXPECT_EQ(l.column_width(1), 42'000u);
    EXPECT_EQ(*l.reference_columns->widths.find(1), 48'000u);
    EXPECT_EQ(l.row_height(5), 20'000u);   // empty interior row: DEFAULTROWHEIGHT 400 twips
    EXPECT_EQ(l.row_height(1), 15'000u);   // ROW record 300 twips
}

TEST_F(XlsTest, AxisBudgetIsSharedByTheWorkbook) {
    b::Book book;
    for (int i = 0; i < 5; ++i) {
        b::Sheet& s = book.sheet("S" + std::to_string(i));
        s.rows = true;
        // Two cells are enough to stretch the used range over all 65,536 rows, because the empty
        // rows between them need a height as well.
        if (i < 4) s.number(0, 0, 1).number(65535, 1, 2);
        else s.number(0, 0, 1);
    }
    auto m = read_book(book);
    ASSERT_TRUE(m.ok()) << m.error().message;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(m->sheets[i].layout.geometry_reason) << i;
    // The first three sheets take 3 × 65,536 = 196,608 rows and fit. The fourth has the same shape
    // and fails, so the budget must be shared and not counted anew for a sheet.
    EXPECT_EQ(m->sheets[3].layout.geometry_reason, std::string(kAxisLimit));
    // The refused sheet does not spoil the ones after it: a small sheet still finds room.
    EXPECT_FALSE(m->sheets[4].layout.geometry_reason);
    // Row 40,000 has neither cell nor ROW record, so this is the default height, found without an
    // entry of its own.
    EXPECT_EQ(m->sheets[0].layout.row_height(40000), 15'000u);
}

TEST(XlsDescribe, RelabelsTheEstimate) {
    pages::PageCount count;
    count.pages = 3;
    count.basis = pages::PageBasis::Estimated;
    // A method name from the general estimate, so that the check below can see it replaced.
    count.method = "spreadsheet-cell-layout";
    count.profile["kind"] = "spreadsheet";
    count.profile["format"] = "other";
    count.limitations = {"old"};
    describe(count);
    // The page count and its basis pass through untouched. describe() edits the object in place
    // and changes how the estimate is presented: method, version, profile, limitations and parser
    // version.
    EXPECT_EQ(count.pages, 3u);
    EXPECT_EQ(count.basis, pages::PageBasis::Estimated);
    EXPECT_EQ(count.method, "xls-cell-geometry");
    EXPECT_EQ(count.method_version, "quillmere-xls-standard/1");
    EXPECT_EQ(*count.profile.get("format")->as_string(), "XLS");
    // Entries that describe() does not own stay in the profile, while "format" is overwritten.
    EXPECT_EQ(*count.profile.get("kind")->as_string(), "spreadsheet");
    EXPECT_EQ(count.profile.get("referenceDpi")->as_u64(), 96u);
    ASSERT_EQ(count.limitations.size(), 5u);
    // rfind with position 0 tests for a prefix, so the rest of the sentence may change without
    // breaking this.
    EXPECT_EQ(count.limitations[1].rfind("This is a geometry estimate", 0), 0u);
    EXPECT_EQ(*count.supporting.get("parserVersion")->as_string(), "quillmere-biff8/1+quillmere-cells-1");
}

// ---------------------------------------------------------------- container

TEST_F(XlsTest, ContainerFailures) {
    // An ASSERT inside the lambda returns from the lambda only, so the later containers are still
    // tried after a failure. The message serves as the label as well.
    auto expect = [&](const std::string& bytes, Status status, std::string_view message) {
        auto got = read_bytes(bytes);
        ASSERT_FALSE(got.ok()) << message;
        EXPECT_EQ(got.error().status, status) << message;
        EXPECT_EQ(got.error().message, message);
    };
    std::string good = plain().file();
    // Filled with zeros to exactly the largest accepted size. This reads well, and one more byte
    // fails, which pins the limit as inclusive. The zeros lie after the container's own sectors
    // and do not disturb it.
    std::string padded = good + std::string(kMaxFileSize - good.size(), '\0');
    EXPECT_TRUE(read_bytes(padded).ok());
    expect(padded + '\0', Status::ResourceLimit, kFileSizeLimit);
    expect("not a compound file", Status::Damaged, cfb::kNotCompound);

    CfbNode encrypted = plain().root();
    // The Workbook stream is still there and readable. The mere presence of this entry decides the
    // answer.
    encrypted.add_stream("EncryptionInfo", "x");
    expect(CfbWriter(encrypted).build(), Status::PasswordRequired, kEncryptedPackage);
    CfbNode book = plain().root();
    // Here too a good Workbook stream stands beside the added one, so the reader refuses the pair
    // and does not pick one of them.
    book.add_stream("Book", "x");
    expect(CfbWriter(book).build(), Status::Unsupported, kBookStream);
    CfbNode storage = CfbNode::root();
    // The name is right but the entry is a storage, which gives a different error from a missing
    // entry, tested next.
    storage.add_storage("Workbook");
    expect(CfbWriter(storage).build(), Status::Damaged, kWorkbookNotStream);
    CfbNode missing = CfbNode::root();
    missing.add_stream("Other", "x");
    expect(CfbWriter(missing).build(), Status::Damaged, cfb::kMissingEntry);
    CfbNode twins = plain().root();
    // The two names differ byte by byte but are equal once case is folded, since ß folds to ss.
    // Root names are therefore compared by their folded form.
    twins.add_stream("Straße", "x");
    twins.add_stream("STRASSE", "y");
    expect(CfbWriter(twins).build(), Status::Damaged, kDuplicateRootNames);

    auto image = CfbWriter(plain().root()).layout();
    // Only the size in the directory entry is changed; the data is not made longer. The size error
    // shows that the declared size is checked before the stream is taken at its word.
    for (auto& e : image.directory)
        if (e.name == quillmere::testing::cfb_name("Workbook")) e.size = kMaxFileSize + 1;
    expect(image.serialize(), Status::ResourceLimit, kWorkbookSizeLimit);

    auto gone = read(dir_.path() / "absent.xls", work());
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().status, Status::Inaccessible);
    // Looks for the system's own words inside the message, so that the text around them may vary.
    EXPECT_NE(gone.error().message.find("No such file"), std::string::npos);
}

TEST_F(XlsTest, RootChildLimit) {
    for (int others : {1023, 1024}) {
        CfbNode root = plain().root();
        // Together with the Workbook stream, 1,023 others make 1,024 children, which pass; one
        // more fails. Empty streams are enough, since the entries are counted and not their bytes.
        for (int i = 0; i < others; ++i) root.add_stream("s" + std::to_string(i), "");
        auto got = read_bytes(CfbWriter(root).build());
        if (others == 1023) {
            EXPECT_TRUE(got.ok()) << got.error().message;
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error(), (Error{Status::ResourceLimit, std::string(kRootLimit)}));
        }
    }
}

TEST_F(XlsTest, StopsAreDamagedWithTheStopText) {
    control::ScanControl scan("xls-stop");
    auto path = dir_.write("stop.xls", plain().file());
    // Stops at the first check, shortly after the start and further into the work, so that several
    // stages have to hand the stop on.
    for (std::uint64_t after : {0u, 3u, 40u}) {
        // Each pass has its own control, so a stop from an earlier pass cannot carry over.
        control::ScanControl stopping("xls-stop-" + std::to_string(after));
        testing::stop_after_checks(stopping, after, Status::Cancelled);
        auto got = read(path, testing::without_deadline(stopping));
        ASSERT_FALSE(got.ok()) << after;
        // The status is Damaged even though the stop was Cancelled; the cause survives only in the
        // message. Callers that want to tell a stop from a bad file have to know this.
        EXPECT_EQ(got.error(), (Error{Status::Damaged, "Document work stopped: Cancelled"})) << after;
    }
}

// ---------------------------------------------------------------- scripted decoder

// Decodes with the built-in decoder, then applies a change.
class Scripted final : public cells::Decoder {
public:
    // The change gets a finished and correct decoding, so a case alters one detail and leaves the
    // rest in agreement with the record walk.
    explicit Scripted(std::function<void(cells::Workbook&)> change) : change_(std::move(change)) {}
    std::string_view name() const override { return "scripted"; }
    std::string_view version() const override { return "2"; }
    quillmere::Result<cells::Workbook, std::string> decode(std::string_view image,
                                                           const control::WorkControl& w) const override {
        // A failed decoding is handed back as it is, because there is no workbook for the change
        // to work on.
        auto book = cells::builtin().decode(image, w);
        if (!book.ok()) return book;
        change_(*book);
        return book;
    }

private:
    std::function<void(cells::Workbook&)> change_;
};

class Refusing final : public cells::Decoder {
public:
    // The name and version of the decoder are joined into the parser version of a successful read,
    // as the scripted decoder's test shows. This one never gets that far.
    std::string_view name() const override { return "refusing"; }
    std::string_view version() const override { return "0"; }
    quillmere::Result<cells::Workbook, std::string> decode(std::string_view, const control::WorkControl&) const override {
        // A plain text with no status: the reader supplies the status and has to pass the text on
        // unchanged.
        return err(std::string("decoder refused the image"));
    }
};

// The reader walks the records itself and also has them decoded, then compares the two. A
// difference in sheets, values or cells is treated as damage to the file, and no partial metrics
// are returned.
TEST_F(XlsTest, EveryDisagreementWithTheDecoderFailsTheFile) {
    using W = cells::Workbook;
    struct Case {
        const char* name;
        std::function<void(W&)> change;
        std::string message;
    };
    // The cases follow the comparison from the workbook as a whole to sheet identity, values and
    // the cell inventory. Names must match exactly, so "data" is not "Data". The inventory is
    // checked both ways: "absent" gives a cell the records do not have, "omitted" lacks one they
    // do have, and "repeated" keeps the number of cells right while one stands in for another.
    std::vector<Case> cases = {
        {"partial", [](W& w) { w.partial = true; }, std::string(kIncompleteDecoding)},
        {"recovered", [](W& w) { w.provenance.push_back("repaired"); }, std::string(kIncompleteDecoding)},
        {"extra sheet", [](W& w) { w.sheets.push_back(w.sheets[0]); }, std::string(kIncompleteDecoding)},
        {"name", [](W& w) { w.sheets[0].name = "data"; }, std::string(kSheetIdentityMismatch)},
        {"kind", [](W& w) { w.sheets[0].kind = cells::SheetKind::Macro; }, std::string(kSheetIdentityMismatch)},
        {"visibility", [](W& w) { w.sheets[0].visibility = cells::Visibility::VeryHidden; }, std::string(kSheetIdentityMismatch)},
        {"infinite", [](W& w) { w.sheets[0].cells[0].value.number = INFINITY; }, std::string(kInvalidDecodedValue)},
        {"empty formula", [](W& w) { w.sheets[0].cells.back().value.text.clear(); }, std::string(kInvalidDecodedValue)},
        {"untranslated", [](W& w) { w.sheets[0].cells.back().value.text = std::string(cells::kUntranslated) + "(0x3a)"; },
         std::string(kInvalidDecodedValue)},
        {"row", [](W& w) { w.sheets[0].cells[0].row = 65536; }, std::string(kDecodedRowTooLarge)},
        {"absent", [](W& w) { w.sheets[0].cells[0].column = 9; }, std::string(kInventoryMismatch)},
        {"value kind", [](W& w) { w.sheets[0].cells[0].value.kind = cells::ValueKind::Text; }, std::string(kInventoryMismatch)},
        {"repeated", [](W& w) { w.sheets[0].cells[1] = w.sheets[0].cells[0]; }, std::string(kInventoryMismatch)},
        {"omitted", [](W& w) { w.sheets[0].cells.pop_back(); }, std::string(kDecoderOmittedCells)},
        {"all omitted", [](W& w) { w.sheets[0].cells.clear(); }, std::string(kDecoderOmittedCells)},
    };
    auto path = dir_.write("scripted.xls", plain().file());
    // The control case: with a change that does nothing the read succeeds, so the failures below
    // come from the changes and not from the scripted decoder as such.
    EXPECT_TRUE(read(path, work(), Scripted([](W&) {})).ok());
    EXPECT_EQ(read(path, work(), Scripted([](W&) {}))->parser_version, "quillmere-biff8/1+scripted-2");
    for (const Case& c : cases) {
        // One file serves all the cases, since only the decoder's answer varies.
        auto got = read(path, work(), Scripted(c.change));
        ASSERT_FALSE(got.ok()) << c.name;
        EXPECT_EQ(got.error(), (Error{Status::Damaged, c.message})) << c.name;
    }
    auto refused = read(path, work(), Refusing());
    ASSERT_FALSE(refused.ok());
    // The decoder's own words become the message, and the reader adds the Damaged status.
    EXPECT_EQ(refused.error(), (Error{Status::Damaged, "decoder refused the image"}));
}

// ---------------------------------------------------------------- pieces

TEST(XlsPieces, StringHeaders) {
    struct Case {
        std::string bytes;
        // True means a character count of one byte, as in sheet names; false means two bytes. The
        // single byte 01 shows the difference: with a short count the flags are missing, with a
        // long one the count itself is cut.
        bool short_count;
        std::string message;  // empty: success
    };
    // Strings with zero bytes are built with an explicit length, because a bare literal would end
    // at the first zero. The "a" stands in a literal of its own, since \x04a would be read as one
    // hexadecimal escape.
    std::vector<Case> cases = {
        {"", true, std::string(kTruncatedString)},
        {"\x01", true, std::string(kTruncatedFlags)},
        {"\x01", false, std::string(kTruncatedField)},
        {std::string("\x01\x00", 2), false, std::string(kTruncatedFlags)},
        {std::string("\x01\x04" "a", 3), true, std::string(kRichString)},
        {std::string("\x02\x00" "a", 3), true, std::string(kTruncatedCharacters)},
        {std::string("\x01\x01\x00\xDC", 4), true, "unpaired surrogate found: dc00"},
        {std::string("\x02\x01\x3D\xD8\x00\xDE", 6), true, ""},
        {std::string("\x02\x00\x00" "ab", 5), false, ""},
    };
    for (const Case& c : cases) {
        auto got = unicode(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size(), 0, c.short_count);
        if (c.message.empty()) {
            ASSERT_TRUE(got.ok()) << got.error().message;
            // The end must fall just after the last byte, as callers go on reading from there or
            // check it against the record length.
            EXPECT_EQ(got->end, c.bytes.size());
            // Characters are UTF-16 units. The wide case holds the pair D83D DE00, a single symbol
            // that still counts as two, like the two letters "ab".
            EXPECT_EQ(got->characters, 2u);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().message, c.message);
        }
    }
    // A cell's number comes after 6 bytes of row, column and XF and takes 8 bytes, so 14 are
    // needed and 13 are one short.
    std::string short_formula(13, '\0');
    EXPECT_EQ(finite(reinterpret_cast<const std::uint8_t*>(short_formula.data()), 13).error().message,
              kTruncatedNumber);
}

}  // namespace
}  // namespace quillmere::xlsx::biff
