// The XLSB worksheet part and its sheet geometry, over parts built in the
// test: counts, refusals, formulas, geometry reasons and the layout written.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/biff12_writer.h"
#include "support/stops.h"
#include "xlsx/xlsb.h"

namespace quillmere::xlsx::xlsb {
namespace {

namespace b12 = testing::biff12;
using b12::Body;
using scan::Status;

control::WorkControl work() { return testing::without_deadline(control::ScanControl("xlsb-sheet")); }

// Cell formats: 0 plain, 1 plain and wrapping, 2 centred (blank-safe only), 3 unmodelled.
StyleSummary summary(bool proven_normal = true) {
    StyleSummary s;
    s.cell_geometry = {{true, false, true}, {true, true, true}, {false, false, true}, {false, false, false}};
    s.fonts = 1;
    s.cell_formats = 4;
    s.proven_normal = proven_normal;
    return s;
}

// Items: 0 "abc" plain, 1 empty, 2 "rich" with runs.
Strings table() {
    Strings s;
    s.lengths = {3, 0, 4};
    s.plain = {true, true, false};
    s.total = 3;
    return s;
}

struct Measured {
    Result<SheetMetrics> metrics;
    std::uint64_t references = 0;
    Allowance allowance{};
};

Measured measure(const std::string& part, const StyleSummary& styles = summary(), Sheet entry = {.relationship = "rId1", .name = "Sheet1"}) {
    Measured out{err(damaged("unset"))};
    out.metrics = sheet(part, entry, styles, table(), out.references, out.allowance, work());
    return out;
}

b12::Row row(std::uint32_t number, std::vector<b12::Cell> cells) { return b12::Row{.number = number, .cells = std::move(cells)}; }

b12::SheetSpec one_row(std::vector<b12::Cell> cells) {
    b12::SheetSpec s;
    s.rows.push_back(row(0, std::move(cells)));
    return s;
}

// The one-cell sheet, changed.
std::string changed(const std::function<void(b12::SheetSpec&)>& change) {
    b12::SheetSpec s = one_row({b12::rk_int(0, 1)});
    change(s);
    return b12::sheet_part(s);
}

// A sheet of one cell (A1) with raw records before the sheet data, after
// its row and after the merges.
std::string sheet_with(const std::string& before, const std::string& in_data, const std::string& after) {
    b12::SheetSpec s = one_row({b12::rk_int(0, 1)});
    s.before_data = {before};
    s.after_data = {after};
    std::string part = b12::sheet_part(s);
    part.insert(part.find(b12::record(146)), in_data);
    return part;
}

// A sheet whose data is `rows` (raw row and cell records), dimension A1:Z100.
std::string with_rows(const std::string& rows) {
    b12::SheetSpec s;
    s.dimension = b12::Range{0, 99, 0, 25};
    std::string part = b12::sheet_part(s);
    part.insert(part.find(b12::record(146)), rows);
    return part;
}

std::string cell(const b12::Cell& c) { return b12::record(static_cast<std::uint32_t>(c.kind), b12::cell_body(c)); }
std::string row_header(std::uint32_t number, std::vector<std::pair<std::uint32_t, std::uint32_t>> spans = {{0, 25}}) {
    return b12::record(0, b12::row_body(b12::Row{.number = number, .spans = std::move(spans)}));
}
std::string cell_body(std::uint32_t column, std::uint32_t style = 0) { return Body().u32(column).u32(style); }

// ---------------------------------------------------------------- counts

TEST(XlsbSheet, CountsAndBounds) {
    b12::SheetSpec s;
    s.columns = {{.first = 3, .last = 4, .flags = 0x01}};
    s.rows = {
        row(0, {b12::rk_int(0, 7), b12::number(1, 1.5), b12::blank(2), b12::shared(3, 0), b12::shared(4, 1)}),
        row(2, {b12::formula_number(0, 3), b12::blank(1)}),
        b12::Row{.number = 3, .hidden = true, .cells = {b12::rk_int(1, -1)}},
        row(4, {b12::blank(0)}),
    };
    Measured m = measure(b12::sheet_part(s));
    ASSERT_TRUE(m.metrics.ok()) << m.metrics.error();
    const SheetMetrics& r = *m.metrics;
    EXPECT_EQ(r.name, "Sheet1");
    EXPECT_EQ(r.visibility, "visible");
    EXPECT_EQ(r.populated_cells, 5u);  // blanks and the empty shared string are not populated
    EXPECT_EQ(r.populated_rows, 3u);
    EXPECT_EQ(r.formula_cells, 1u);
    EXPECT_EQ(r.hidden_populated_cells, 2u);  // in hidden column 3 and hidden row 3
    EXPECT_EQ(m.references, 2u);              // the empty item is still a reference
    EXPECT_EQ(m.allowance.cells, 16384u - 9);
    EXPECT_EQ(m.allowance.rows, 32768u - 4);
    EXPECT_EQ(m.allowance.text_bytes, 4194304u - 12);
    EXPECT_EQ(m.allowance.formula_bytes, 32768u - 7);
    const auto& l = r.layout;
    EXPECT_EQ(l.populated, (layout::Rect{1, 1, 4, 4}));
    EXPECT_EQ(l.visible_populated, (layout::Rect{1, 1, 2, 3}));
    EXPECT_EQ(l.print_area_reason, "Saved XLSB print layout is unavailable");
    // The plain shared string in a non-wrapping format.
    EXPECT_EQ(l.geometry_reason,
              "XLSB Standard pages require numeric cells/caches or plain wrapped text in manually sized rows");
}

TEST(XlsbSheet, HiddenSheets) {
    for (std::uint32_t visibility : {1u, 2u}) {
        Measured m = measure(b12::sheet_part(one_row({b12::rk_int(0, 1), b12::rk_int(1, 2)})), summary(),
                             {.relationship = "r", .name = "S", .visibility = visibility, .tab = 1});
        ASSERT_TRUE(m.metrics.ok());
        EXPECT_EQ(m.metrics->visibility, visibility == 1 ? "hidden" : "veryHidden");
        EXPECT_EQ(m.metrics->hidden_populated_cells, 2u);
        EXPECT_TRUE(m.metrics->layout.populated.has_value());
        EXPECT_FALSE(m.metrics->layout.visible_populated.has_value());
    }
}

TEST(XlsbSheet, AcceptedRecords) {
    const std::string view = b12::record(133) + b12::record(137, std::string(30, '\0')) +
                             b12::record(152, std::string(36, '\0')) + b12::record(138) + b12::record(134);
    const std::string alternate = b12::record(37, Body().u16(1).u32(0));
    Measured m = measure(sheet_with(
        b12::record(147, Body().zeros(19).wide("Sheet1")) + view + alternate + b12::record(1045, std::string(2, '\0')) +
            b12::record(38),
        alternate + b12::record(1024, std::string(2, '\0')) + b12::record(38),
        b12::record(535, std::string(66, '\0')) + b12::record(476, std::string(48, '\0')) +
            b12::record(477, std::string("\x01\0", 2)) + b12::record(478, Body().zeros(34).null_wide()) + alternate +
            b12::record(3072, std::string(16, 'u')) + b12::record(38)));
    ASSERT_TRUE(m.metrics.ok()) << m.metrics.error();
    EXPECT_FALSE(m.metrics->layout.geometry_reason.has_value()) << *m.metrics->layout.geometry_reason;
}

// ---------------------------------------------------------------- refusals

struct Failure {
    std::string label;
    std::string part;
    Status status;
    std::string message;
};

void expect_failures(const std::vector<Failure>& cases) {
    for (const Failure& c : cases) {
        Measured m = measure(c.part);
        ASSERT_FALSE(m.metrics.ok()) << c.label;
        EXPECT_EQ(m.metrics.error(), (Error{c.status, c.message})) << c.label;
    }
}

TEST(XlsbSheet, RecordFailures) {
    const std::string plain = changed([](b12::SheetSpec&) {});
    const std::string end = b12::record(130);
    const std::string view = b12::record(133) + b12::record(137, std::string(30, '\0'));
    auto format = [](b12::SheetFormat f) { return changed([f](b12::SheetSpec& s) { s.format = f; }); };
    auto band = [](b12::ColumnBand c) { return changed([c](b12::SheetSpec& s) { s.columns = {c}; }); };
    std::string bands = b12::record(390);
    for (std::uint32_t k = 0; k <= 16384; ++k) bands += b12::record(60, Body().u32(k).u32(k).u32(2340).u32(0).u16(0));
    auto merges = [](std::uint32_t declared, std::vector<b12::Range> ranges) {
        std::string out = b12::record(177, Body().u32(declared));
        for (const auto& r : ranges) out += b12::record(176, b12::range_body(r));
        return out + b12::record(178);
    };
    expect_failures({
        {"empty", "", Status::Damaged, "Incomplete XLSB worksheet"},
        {"no end", plain.substr(0, plain.size() - end.size()), Status::Damaged, "Incomplete XLSB worksheet"},
        {"after the end", plain + b12::record(129), Status::Damaged, "Trailing XLSB worksheet records"},
        {"second dimension", sheet_with(b12::record(148, b12::range_body({})), "", ""), Status::Damaged,
         "Duplicate XLSB worksheet metadata"},
        {"second merges block", sheet_with("", "", merges(0, {}) + b12::record(177, Body().u32(0))), Status::Damaged,
         "Duplicate XLSB worksheet metadata"},
        {"frozen panes", sheet_with(view + b12::record(151, std::string(29, '\0')), "", ""), Status::Unsupported,
         "Unsupported XLSB worksheet record: 151"},
        {"hyperlink", sheet_with("", "", b12::record(494, "x")), Status::Unsupported,
         "Unsupported XLSB worksheet record: 494"},
        {"sheet properties after the data", sheet_with("", "", b12::record(147, Body().zeros(19).wide(""))),
         Status::Unsupported, "Unsupported XLSB worksheet record: 147"},
        {"margins before the data", sheet_with(b12::record(476, std::string(48, '\0')), "", ""), Status::Unsupported,
         "Unsupported XLSB worksheet record: 476"},
        {"cell without a row", with_rows(cell(b12::rk_int(0, 1))), Status::Unsupported,
         "Unsupported XLSB worksheet record: 2"},
        {"cell after the data", sheet_with("", "", cell(b12::rk_int(0, 1))), Status::Unsupported,
         "Unsupported XLSB worksheet record: 2"},
        {"data without dimension", b12::record(129) + b12::record(145) + b12::record(146) + end, Status::Unsupported,
         "Unsupported XLSB worksheet record: 145"},
        {"end without data", b12::record(129) + b12::record(148, b12::range_body({})) + end, Status::Unsupported,
         "Unsupported XLSB worksheet record: 130"},
        {"dimension column 16,384", changed([](b12::SheetSpec& s) { s.dimension = b12::Range{0, 0, 0, 16384}; }),
         Status::Damaged, "Invalid XLSB worksheet bounds"},
        {"dimension rows reversed", changed([](b12::SheetSpec& s) { s.dimension = b12::Range{5, 4, 0, 0}; }),
         Status::Damaged, "Invalid XLSB worksheet bounds"},
        {"dimension row 1,048,576", changed([](b12::SheetSpec& s) { s.dimension = b12::Range{0, 1048576, 0, 0}; }),
         Status::Damaged, "Invalid XLSB worksheet bounds"},
        {"dimension columns reversed", changed([](b12::SheetSpec& s) { s.dimension = b12::Range{0, 0, 3, 2}; }),
         Status::Damaged, "Invalid XLSB worksheet bounds"},
        {"selection of 19 bytes", sheet_with(view + b12::record(152, std::string(19, '\0')), "", ""), Status::Damaged,
         "Truncated XLSB selection"},
        {"view length", sheet_with(b12::record(133) + b12::record(137, std::string(29, '\0')), "", ""),
         Status::Damaged, "Invalid XLSB record length"},
        {"default width 65,536", format({.width = 65536}), Status::Damaged, "Invalid XLSB outline defaults"},
        {"default of 256 characters", format({.width = 0xFFFFFFFF, .characters = 256}), Status::Damaged,
         "Invalid XLSB outline defaults"},
        {"row outline 8", format({.row_outline = 8}), Status::Damaged, "Invalid XLSB outline defaults"},
        {"column outline 8", format({.column_outline = 8}), Status::Damaged, "Invalid XLSB outline defaults"},
        {"band reversed", band({.first = 2, .last = 1}), Status::Damaged, "Invalid/overlapping XLSB columns"},
        {"band to 16,384", band({.first = 2, .last = 16384}), Status::Damaged, "Invalid/overlapping XLSB columns"},
        {"band width 65,536", band({.width = 65536}), Status::Damaged, "Invalid/overlapping XLSB columns"},
        {"band format", band({.format = 4}), Status::Damaged, "Invalid/overlapping XLSB columns"},
        {"bands overlapping", changed([](b12::SheetSpec& s) { s.columns = {{.first = 0, .last = 3}, {.first = 3, .last = 4}}; }),
         Status::Damaged, "Invalid/overlapping XLSB columns"},
        {"16,385 bands", sheet_with(bands + b12::record(391), "", ""), Status::ResourceLimit, "XLSB column band limit"},
        {"row 1,048,576", with_rows(row_header(1048576)), Status::Damaged, "Invalid/duplicate XLSB row"},
        {"row repeated", with_rows(row_header(3) + row_header(3)), Status::Damaged, "Invalid/duplicate XLSB row"},
        {"rows descending", with_rows(row_header(3) + row_header(2)), Status::Damaged, "Invalid/duplicate XLSB row"},
        {"row height 8,193", with_rows(b12::record(0, b12::row_body({.number = 0, .height = 8193}))), Status::Damaged,
         "Invalid/duplicate XLSB row"},
        {"row format", with_rows(b12::record(0, b12::row_body({.number = 0, .flags = 0x4000, .format = 4}))),
         Status::Damaged, "Invalid/duplicate XLSB row"},
        {"row of 11 bytes", with_rows(b12::record(0, std::string(11, '\0'))), Status::Damaged, "Truncated XLSB field"},
        {"row of 16 bytes", with_rows(b12::record(0, std::string(16, '\0'))), Status::Damaged, "Truncated XLSB field"},
        {"17 spans", with_rows(row_header(0, std::vector<std::pair<std::uint32_t, std::uint32_t>>(17, {0, 0}))),
         Status::Damaged, "Invalid XLSB row span count"},
        {"span bytes short", with_rows(b12::record(0, b12::row_body({.number = 0, .spans = {{{0, 1}}}}).substr(0, 24))),
         Status::Damaged, "Invalid XLSB record length"},
        {"span reversed", with_rows(row_header(0, {{2, 1}})), Status::Damaged, "Invalid XLSB row span"},
        {"span to 16,384", with_rows(row_header(0, {{0, 16384}})), Status::Damaged, "Invalid XLSB row span"},
        {"spans overlapping", with_rows(row_header(0, {{0, 3}, {3, 4}})), Status::Damaged, "Invalid XLSB row span"},
        {"cell outside the spans", with_rows(row_header(0, {{0, 1}, {4, 5}}) + cell(b12::rk_int(2, 1))),
         Status::Damaged, "Invalid/duplicate XLSB cell identity"},
        {"cell in a row without spans", with_rows(row_header(0, {}) + cell(b12::rk_int(0, 1))), Status::Damaged,
         "Invalid/duplicate XLSB cell identity"},
        {"cell left of the previous", with_rows(row_header(0) + cell(b12::rk_int(3, 1)) + cell(b12::blank(2))),
         Status::Damaged, "Invalid/duplicate XLSB cell identity"},
        {"cell repeated", with_rows(row_header(0) + cell(b12::blank(3)) + cell(b12::rk_int(3, 1))), Status::Damaged,
         "Invalid/duplicate XLSB cell identity"},
        {"cell right of the dimension", with_rows(row_header(0, {{0, 30}}) + cell(b12::rk_int(26, 1))),
         Status::Damaged, "Invalid/duplicate XLSB cell identity"},
        {"cell below the dimension", with_rows(row_header(100) + cell(b12::rk_int(0, 1))), Status::Damaged,
         "Invalid/duplicate XLSB cell identity"},
        {"cell style 4", with_rows(row_header(0) + b12::record(1, cell_body(0, 4))), Status::Damaged,
         "Invalid/duplicate XLSB cell identity"},
        {"cell of 7 bytes", with_rows(row_header(0) + b12::record(1, "1234567")), Status::Damaged,
         "Truncated XLSB field"},
        {"blank of 9 bytes", with_rows(row_header(0) + b12::record(1, cell_body(0) + "x")), Status::Damaged,
         "Invalid XLSB record length"},
        {"RK of 11 bytes", with_rows(row_header(0) + b12::record(2, cell_body(0) + "xyz")), Status::Damaged,
         "Truncated XLSB field"},
        {"RK of 13 bytes", with_rows(row_header(0) + b12::record(2, cell_body(0) + "wxyz!")), Status::Damaged,
         "Invalid XLSB record length"},
        {"RK infinity", with_rows(row_header(0) + b12::record(2, Body().raw(cell_body(0)).u32(0x7FF00000))),
         Status::Damaged, "Non-finite XLSB RK number"},
        {"boolean of 8 bytes", with_rows(row_header(0) + b12::record(4, cell_body(0))), Status::Damaged,
         "Truncated XLSB scalar"},
        {"error of 8 bytes", with_rows(row_header(0) + b12::record(3, cell_body(0))), Status::Damaged,
         "Truncated XLSB scalar"},
        {"boolean 2", with_rows(row_header(0) + cell(b12::Cell{.kind = b12::CellKind::Boolean, .scalar = 2})),
         Status::Damaged, "Invalid XLSB boolean"},
        {"error 1", with_rows(row_header(0) + cell(b12::error(0, 1))), Status::Damaged, "Invalid XLSB error value"},
        {"boolean of 10 bytes", with_rows(row_header(0) + b12::record(4, cell_body(0) + std::string("\x01\x00", 2))), Status::Damaged,
         "Invalid XLSB record length"},
        {"number of 12 bytes", with_rows(row_header(0) + b12::record(5, cell_body(0) + "1234")), Status::Damaged,
         "Truncated XLSB number"},
        {"number NaN", with_rows(row_header(0) + cell(b12::number(0, std::nan("")))), Status::Damaged,
         "Non-finite XLSB number"},
        {"string of 32,768 units", with_rows(row_header(0) + cell(b12::text(0, std::string(32768, 'a')))),
         Status::ResourceLimit, "XLSB string length limit"},
        {"string trailing byte", with_rows(row_header(0) + b12::record(6, Body().raw(cell_body(0)).wide("a").u8(0))),
         Status::Damaged, "Invalid XLSB record length"},
        {"shared index 3", with_rows(row_header(0) + cell(b12::shared(0, 3))), Status::Damaged,
         "Invalid XLSB shared string reference"},
        {"16,385 merges", sheet_with("", "", b12::record(177, Body().u32(16385))), Status::ResourceLimit,
         "XLSB merge record limit: 16,384"},
        {"merge rows reversed", sheet_with("", "", merges(1, {{2, 1, 0, 0}})), Status::Damaged,
         "Invalid XLSB merged range"},
        {"merge row 1,048,576", sheet_with("", "", merges(1, {{0, 1048576, 0, 0}})), Status::Damaged,
         "Invalid XLSB merged range"},
        {"merge columns reversed", sheet_with("", "", merges(1, {{0, 0, 2, 1}})), Status::Damaged,
         "Invalid XLSB merged range"},
        {"merge column 16,384", sheet_with("", "", merges(1, {{0, 0, 0, 16384}})), Status::Damaged,
         "Invalid XLSB merged range"},
        {"merge not declared", sheet_with("", "", merges(1, {{0, 0, 0, 1}, {1, 1, 0, 1}})), Status::Unsupported,
         "Unsupported XLSB worksheet record: 176"},
        {"merges end early", sheet_with("", "", merges(2, {{0, 0, 0, 1}})), Status::Unsupported,
         "Unsupported XLSB worksheet record: 178"},
        {"empty drawing", sheet_with("", "", b12::record(550, Body().wide(""))), Status::Damaged,
         "Empty XLSB drawing relationship"},
        {"page setup of 37 bytes", sheet_with("", "", b12::record(478, std::string(37, '\0'))), Status::Damaged,
         "Truncated XLSB field"},
        {"page setup trailing", sheet_with("", "", b12::record(478, Body().zeros(34).null_wide().u8(0))),
         Status::Damaged, "Invalid XLSB record length"},
        {"printer settings id of 261 units", sheet_with("", "", b12::record(478, Body().zeros(34).wide(std::string(261, 'r')))),
         Status::ResourceLimit, "XLSB string length limit"},
        {"print options length", sheet_with("", "", b12::record(477, "\0")), Status::Damaged,
         "Invalid XLSB record length"},
        {"header and footer not closed", sheet_with("", "", b12::record(479, "any")), Status::Unsupported,
         "Unsupported XLSB worksheet record: 130"},
    });
}

TEST(XlsbSheet, CellAllowances) {
    const std::string part = b12::sheet_part(one_row({b12::rk_int(0, 1), b12::text(1, "abc")}));
    struct Case {
        std::uint64_t Allowance::*counter;
        std::uint64_t value;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {&Allowance::cells, 1, "XLSB cell slot limit: 16,384"},
             {&Allowance::rows, 0, "XLSB row record limit: 32,768"},
             {&Allowance::source_units, 2, "XLSB source string limit: 262,144 units"},
             {&Allowance::text_bytes, 11, "XLSB referenced text limit: 4 MiB"},
             {&Allowance::records, 5, "XLSB record limit: 65,536"},
         }) {
        Allowance a;
        a.*c.counter = c.value;
        std::uint64_t references = 0;
        auto r = sheet(part, {.relationship = "r", .name = "S", .tab = 1}, summary(), table(), references, a, work());
        ASSERT_FALSE(r.ok()) << c.message;
        EXPECT_EQ(r.error(), (Error{Status::ResourceLimit, c.message}));
    }
}

// ---------------------------------------------------------------- formulas

TEST(XlsbSheet, Formulas) {
    using namespace b12::ptg;
    struct Case {
        std::string label;
        std::string tokens;
        std::optional<Error> failure;
    };
    const std::string value = integer(1);
    std::string deep;
    for (int k = 0; k < 65; ++k) deep += integer(1);
    std::string deepest;
    for (int k = 0; k < 64; ++k) deepest += integer(1);
    for (int k = 0; k < 63; ++k) deepest += op(0x03);
    auto damaged_with = [](std::string m) { return Error{Status::Damaged, std::move(m)}; };
    auto unsupported_with = [](std::string m) { return Error{Status::Unsupported, std::move(m)}; };
    for (const Case& c : std::vector<Case>{
             {"1+2", integer(1) + integer(2) + op(0x03), std::nullopt},
             {"SUM of an area", area(0, 9, 0, 2) + sum(1), std::nullopt},
             {"SUM by attribute", area(0, 9, 0, 2) + attribute_sum(), std::nullopt},
             {"value reference", reference(5, 1, true), std::nullopt},
             {"-(2.5%) * TRUE", number(2.5) + op(0x14) + op(0x15) + op(0x13) + b12::ptg::boolean(true) + op(0x05), std::nullopt},
             {"comparison", reference(0, 0) + integer(3) + op(0x0E) + op(0x12), std::nullopt},
             {"64 deep", deepest, std::nullopt},
             {"lone reference", reference(0, 0), damaged_with("Invalid XLSB formula result stack")},
             {"two values", integer(1) + integer(2), damaged_with("Invalid XLSB formula result stack")},
             {"65 deep", deep, Error{Status::ResourceLimit, "XLSB formula stack limit: 64"}},
             {"add of one", integer(1) + op(0x03), damaged_with("XLSB formula stack underflow")},
             {"minus of none", op(0x13), damaged_with("XLSB formula stack underflow")},
             {"parentheses of none", op(0x15), damaged_with("XLSB formula stack underflow")},
             {"attribute of none", attribute_sum(), damaged_with("XLSB formula stack underflow")},
             {"SUM of two over one", integer(1) + sum(2), damaged_with("XLSB formula stack underflow")},
             {"SUM of none", integer(1) + sum(0), unsupported_with("Unsupported XLSB formula function")},
             {"AVERAGE", integer(1) + Body().u8(0x42).u8(1).u16(5).str(), unsupported_with("Unsupported XLSB formula function")},
             {"IF attribute", integer(1) + Body().u8(0x19).u8(0x02).u16(0).str(),
              unsupported_with("Unsupported XLSB formula attribute")},
             {"string token", "\x17", unsupported_with("Unsupported XLSB formula token: 23")},
             {"range operator", reference(0, 0) + reference(1, 1) + op(0x11),
              unsupported_with("Unsupported XLSB formula token: 17")},
             {"integer cut", "\x1E\x01", damaged_with("Truncated XLSB formula token")},
             {"area cut", area(0, 1, 0, 1).substr(0, 12), damaged_with("Truncated XLSB formula token")},
             {"number cut", number(1).substr(0, 8), damaged_with("Truncated XLSB number")},
             {"number infinity", number(1.0 / 0.0), damaged_with("Non-finite XLSB number")},
             {"boolean 2", "\x1D\x02", damaged_with("Invalid XLSB boolean")},
             {"reference row 1,048,576", reference(1048576, 0, true), damaged_with("Invalid XLSB formula row")},
             {"area rows reversed", area(5, 4, 0, 0, true) , damaged_with("Invalid XLSB formula area")},
             {"area row 1,048,576", area(0, 1048576, 0, 0, true), damaged_with("Invalid XLSB formula area")},
             {"area columns reversed", area(0, 0, 3, 2, true), damaged_with("Invalid XLSB formula area")},
             {"257 bytes", std::string(255, '\x15') + integer(1).substr(0, 2), Error{Status::ResourceLimit, "XLSB formula size limit: 256 bytes"}},
             {"no tokens", "", Error{Status::ResourceLimit, "XLSB formula size limit: 256 bytes"}},
         }) {
        for (b12::CellKind kind : {b12::CellKind::FormulaNumber, b12::CellKind::FormulaString, b12::CellKind::FormulaBoolean,
                                   b12::CellKind::FormulaError}) {
            b12::Cell f{.kind = kind, .column = 0, .text = "t"};
            f.body = b12::cell_body(b12::Cell{.kind = kind, .column = 0, .text = "t", .tokens = "\x15"});
            const std::string head = f.body->substr(0, f.body->size() - b12::formula("\x15").size());
            f.body = head + b12::formula(c.tokens);
            Measured m = measure(b12::sheet_part(one_row({f})));
            if (!c.failure) {
                ASSERT_TRUE(m.metrics.ok()) << c.label << ": " << m.metrics.error();
                EXPECT_EQ(m.metrics->formula_cells, 1u);
                EXPECT_EQ(m.metrics->populated_cells, 1u);
            } else {
                ASSERT_FALSE(m.metrics.ok()) << c.label;
                EXPECT_EQ(m.metrics.error(), *c.failure) << c.label;
            }
        }
    }

    // The frame around the tokens.
    const std::string head = Body().u32(0).u32(0).f64(3);
    const std::string tokens = integer(1);
    for (const Failure& c : std::vector<Failure>{
             {"flags cut", head + Body().u16(0).u16(3).str(), Status::Damaged, "Truncated XLSB field"},
             {"tokens cut", head + Body().u16(0).u32(3).u8(0x1E).str(), Status::Damaged, "Truncated XLSB formula"},
             {"extra length cut", head + Body().u16(0).u32(3).raw(tokens).u16(0).str(), Status::Damaged,
              "Truncated XLSB field"},
             {"extra data", head + b12::formula(tokens, 4), Status::Unsupported,
              "XLSB ancillary/shared/array formulas are unavailable"},
             {"trailing byte", head + b12::formula(tokens) + "x", Status::Damaged, "Invalid XLSB record length"},
             {"boolean result of 8 bytes", "", Status::Damaged, "Truncated XLSB scalar"},
         }) {
        const std::uint32_t type = c.part.empty() ? 10 : 9;
        Measured m = measure(with_rows(row_header(0) + b12::record(type, c.part.empty() ? cell_body(0) : c.part)));
        ASSERT_FALSE(m.metrics.ok()) << c.label;
        EXPECT_EQ(m.metrics.error(), (Error{c.status, c.message})) << c.label;
    }

    Allowance a;
    a.formula_bytes = 6;
    std::uint64_t references = 0;
    auto r = sheet(b12::sheet_part(one_row({b12::formula_number(0, 3), b12::formula_number(1, 3)})), {.relationship = "r", .name = "S", .tab = 1},
                   summary(), table(), references, a, work());
    EXPECT_EQ(r.error(), (Error{Status::ResourceLimit, "XLSB formula byte limit: 32,768"}));
}

// ---------------------------------------------------------------- geometry reasons

TEST(XlsbSheet, GeometryReasons) {
    struct Case {
        std::string label;
        std::string part;
        std::optional<std::string> reason;
        StyleSummary styles = summary();
    };
    auto cells = [](std::vector<b12::Cell> c) { return b12::sheet_part(one_row(std::move(c))); };
    auto styled = [](b12::Cell c, std::uint32_t style) {
        c.style = style;
        return c;
    };
    auto first_row = [](b12::Row r) { return changed([r](b12::SheetSpec& s) { s.rows = {r}; }); };
    auto format = [](b12::SheetFormat f) { return changed([f](b12::SheetSpec& s) { s.format = f; }); };
    const std::string props = b12::record(147, Body().u8(0x20).zeros(18).wide(""));
    for (const Case& c : std::vector<Case>{
             {"plain numbers", cells({b12::rk_int(0, 1), b12::number(1, 2), b12::formula_number(2, 3)}), std::nullopt},
             {"Normal style unproven", cells({b12::rk_int(0, 1)}),
              "XLSB Standard pages require proven simple Calibri 11 Normal styles", summary(false)},
             {"automatic outline styles", sheet_with(props, "", ""), "XLSB automatic outline styles leave pages unavailable"},
             {"default height 0", format({.height = 0}), "XLSB manual default row height is unavailable"},
             {"default height 8,193", format({.height = 8193}), "XLSB manual default row height is unavailable"},
             {"default row padding", format({.flags = 0x0005}), "XLSB default row border padding is unavailable"},
             {"row padding", first_row({.number = 0, .flags = 0x0002, .cells = {b12::rk_int(0, 1)}}),
              "XLSB row padding, phonetic display or unmodeled row styles are unavailable"},
             {"row phonetic", first_row({.number = 0, .phonetic = 1, .cells = {b12::rk_int(0, 1)}}),
              "XLSB row padding, phonetic display or unmodeled row styles are unavailable"},
             {"row style", first_row({.number = 0, .flags = 0x4000, .format = 3, .cells = {b12::rk_int(0, 1)}}),
              "XLSB row padding, phonetic display or unmodeled row styles are unavailable"},
             {"plain row style", first_row({.number = 0, .flags = 0x4000, .format = 1, .cells = {b12::rk_int(0, 1)}}),
              std::nullopt},
             {"unmodelled cell style", cells({styled(b12::rk_int(0, 1), 3)}),
              "XLSB Standard pages require simple General numeric Calibri 11 cell styles"},
             {"centred number", cells({styled(b12::rk_int(0, 1), 2)}),
              "XLSB Standard pages require simple General numeric Calibri 11 cell styles"},
             {"centred blank", cells({b12::rk_int(0, 1), b12::blank(1, 2)}), std::nullopt},
             {"unmodelled blank", cells({b12::rk_int(0, 1), b12::blank(1, 3)}),
              "XLSB Standard pages require simple General numeric Calibri 11 cell styles"},
             {"boolean", cells({b12::boolean(0, true)}),
              "XLSB Standard pages require numeric cells/caches or plain wrapped text in manually sized rows"},
             {"error", cells({b12::error(0, 0x07)}),
              "XLSB Standard pages require numeric cells/caches or plain wrapped text in manually sized rows"},
             {"text", cells({b12::text(0, "a")}),
              "XLSB Standard pages require numeric cells/caches or plain wrapped text in manually sized rows"},
             {"wrapped text", cells({styled(b12::text(0, "a"), 1), styled(b12::formula_string(1, "b"), 1)}), std::nullopt},
             {"empty text", cells({b12::text(0, ""), b12::rk_int(1, 1)}), std::nullopt},
             {"wrapped shared", cells({styled(b12::shared(0, 0), 1)}), std::nullopt},
             {"wrapped rich shared", cells({styled(b12::shared(0, 2), 1)}),
              "XLSB Standard pages require numeric cells/caches or plain wrapped text in manually sized rows"},
             {"boolean formula", cells({b12::Cell{.kind = b12::CellKind::FormulaBoolean, .scalar = 1}}),
              "XLSB Standard pages require numeric cells/caches or plain wrapped text in manually sized rows"},
             {"row without height", first_row({.number = 0, .height = std::nullopt, .cells = {b12::rk_int(0, 1)}}),
              "XLSB populated rows require original manually specified heights"},
             {"blank row without height",
              changed([](b12::SheetSpec& s) { s.rows.push_back({.number = 1, .height = std::nullopt, .cells = {b12::blank(0)}}); }),
              std::nullopt},
             {"printed headings", sheet_with("", "", b12::record(477, std::string("\x04\0", 2))),
              "XLSB printed headings or gridlines leave pages unavailable"},
             {"printed gridlines", sheet_with("", "", b12::record(477, std::string("\x08\0", 2))),
              "XLSB printed headings or gridlines leave pages unavailable"},
             {"printer settings", sheet_with("", "", b12::record(478, Body().zeros(34).wide("rId1"))),
              "XLSB printer-specific settings leave pages unavailable"},
             {"empty printer settings", sheet_with("", "", b12::record(478, Body().zeros(34).wide(""))), std::nullopt},
             {"header and footer", sheet_with("", "", b12::record(479, "&CPage") + b12::record(480)),
              "XLSB header/footer pages are unavailable"},
             {"drawing", sheet_with("", "", b12::record(550, Body().wide("rId1"))), "XLSB drawing pages are unavailable"},
             {"the first reason stays",
              sheet_with(props, "", b12::record(477, std::string("\x04\0", 2)) + b12::record(550, Body().wide("rId1"))),
              "XLSB automatic outline styles leave pages unavailable"},
         }) {
        Measured m = measure(c.part, c.styles);
        ASSERT_TRUE(m.metrics.ok()) << c.label << ": " << m.metrics.error();
        EXPECT_EQ(m.metrics->layout.geometry_reason, c.reason) << c.label;
        if (c.reason) {
            EXPECT_TRUE(m.metrics->layout.rows.empty()) << c.label << ": no geometry after a reading reason";
            EXPECT_GE(m.metrics->populated_cells, 1u) << c.label;
        }
    }
}

// ---------------------------------------------------------------- geometry

const layout::SheetLayout& layout_of(const Measured& m) {
    EXPECT_TRUE(m.metrics.ok()) << m.metrics.error();
    return m.metrics->layout;
}

TEST(XlsbGeometry, WidthsAndHeights) {
    // One cell in row 0 with a height of 300 twentieths, no band, default width 2,340.
    Measured m = measure(b12::sheet_part(one_row({b12::rk_int(0, 5)})));
    const layout::SheetLayout& l = layout_of(m);
    EXPECT_FALSE(l.geometry_reason.has_value());
    EXPECT_EQ(l.row_height(1), 15000u);
    EXPECT_EQ(l.rows.run_count(), 1u);
    EXPECT_EQ(l.column_width(1), 48000u);
    EXPECT_EQ(l.columns.run_count(), 1u);
    ASSERT_TRUE(l.reference_columns.has_value());
    EXPECT_EQ(l.reference_columns->label, "XLSB");
    EXPECT_EQ(*l.reference_columns->widths.find(1), 54750u);
    EXPECT_EQ(m.allowance.geometry_axes, 262144u - 3);

    // Default width in characters; a hidden band with its width; rows without
    // headers take the default height, hidden when rows are hidden by default.
    for (bool rows_hidden : {false, true}) {
        b12::SheetSpec s;
        s.format = b12::SheetFormat{.width = 0xFFFFFFFF, .characters = 8, .height = 400,
                                    .flags = static_cast<std::uint16_t>(rows_hidden ? 0x0003 : 0x0001)};
        s.columns = {{.first = 1, .last = 1, .width = 4000, .flags = 0x0001}};
        s.rows = {row(0, {b12::rk_int(0, 1)}), b12::Row{.number = 3, .height = 600, .cells = {b12::rk_int(2, 1)}}};
        Measured g = measure(b12::sheet_part(s));
        const layout::SheetLayout& gl = layout_of(g);
        ASSERT_FALSE(gl.geometry_reason.has_value()) << *gl.geometry_reason;
        EXPECT_EQ(gl.row_height(1), 15000u);
        EXPECT_EQ(gl.row_height(2), 20000u);
        EXPECT_EQ(gl.row_height(3), 20000u);
        EXPECT_EQ(gl.row_height(4), 30000u);
        EXPECT_EQ(gl.row_hidden(2), rows_hidden);
        EXPECT_FALSE(gl.row_hidden(4));
        EXPECT_EQ(gl.column_width(1), 56u * 750);  // floor((2048 + 18) / 256 × 7)
        EXPECT_EQ(*gl.reference_columns->widths.find(1), 64u * 750);
        EXPECT_EQ(gl.column_width(2), 109u * 750);  // floor((4000 + 18) / 256 × 7)
        EXPECT_TRUE(gl.column_hidden(2));
        EXPECT_EQ(*gl.reference_columns->widths.find(2), 125u * 750);
        EXPECT_FALSE(gl.column_hidden(3));
        EXPECT_EQ(g.allowance.geometry_axes, 262144u - (2 * 3 + 4));
    }
}

TEST(XlsbGeometry, Reasons) {
    struct Case {
        std::string label;
        b12::SheetSpec spec;
        std::string reason;
    };
    auto spec = [](auto&& change) {
        b12::SheetSpec s = one_row({b12::rk_int(0, 1)});
        change(s);
        return s;
    };
    for (const Case& c : std::vector<Case>{
             {"band of width 0", spec([](b12::SheetSpec& s) { s.columns = {{.width = 0}}; }),
              "XLSB best-fit, phonetic or unmodeled column geometry is unavailable"},
             {"best-fit band", spec([](b12::SheetSpec& s) { s.columns = {{.flags = 0x0004}}; }),
              "XLSB best-fit, phonetic or unmodeled column geometry is unavailable"},
             {"phonetic band", spec([](b12::SheetSpec& s) { s.columns = {{.flags = 0x0008}}; }),
              "XLSB best-fit, phonetic or unmodeled column geometry is unavailable"},
             {"band format", spec([](b12::SheetSpec& s) { s.columns = {{.format = 2}}; }),
              "XLSB best-fit, phonetic or unmodeled column geometry is unavailable"},
             {"default width 0", spec([](b12::SheetSpec& s) { s.format->width = 0; }),
              "XLSB best-fit, phonetic or unmodeled column geometry is unavailable"},
             {"column right of every band, no sheet format",
              spec([](b12::SheetSpec& s) {
                  s.format.reset();
                  s.columns = {{.first = 0, .last = 0}};
                  s.rows[0].cells.push_back(b12::rk_int(1, 2));
              }),
              "XLSB original widths are incomplete inside populated bounds"},
             {"width rounding to 0 px", spec([](b12::SheetSpec& s) { s.columns = {{.width = 1}}; }),
              "XLSB zero-width reference geometry"},
             {"interior row without any height",
              spec([](b12::SheetSpec& s) {
                  s.format->flags = 0;
                  s.rows.push_back(row(2, {b12::rk_int(0, 1)}));
              }),
              "XLSB original manual heights are incomplete inside populated bounds"},
             {"interior row header without height",
              spec([](b12::SheetSpec& s) {
                  s.format->flags = 0;
                  s.rows.push_back(b12::Row{.number = 1, .height = std::nullopt});
                  s.rows.push_back(row(2, {b12::rk_int(0, 1)}));
              }),
              "XLSB original manual heights are incomplete inside populated bounds"},
         }) {
        Measured m = measure(b12::sheet_part(c.spec));
        EXPECT_EQ(layout_of(m).geometry_reason, c.reason) << c.label;
    }

    // The rows already written stay.
    b12::SheetSpec s = one_row({b12::rk_int(0, 1)});
    s.columns = {{.width = 0}};
    Measured m = measure(b12::sheet_part(s));
    EXPECT_EQ(layout_of(m).row_height(1), 15000u);
    EXPECT_EQ(layout_of(m).rows.run_count(), 1u);
    EXPECT_TRUE(layout_of(m).columns.empty());
}

TEST(XlsbGeometry, Merges) {
    auto with_merges = [](std::vector<b12::Range> merges) {
        b12::SheetSpec s;
        s.rows = {row(0, {b12::rk_int(0, 1), b12::blank(1), b12::blank(2), b12::blank(3), b12::rk_int(4, 1)}),
                  row(1, {b12::rk_int(0, 1), b12::rk_int(4, 1)})};
        s.merges = std::move(merges);
        return b12::sheet_part(s);
    };
    const std::optional<std::string> rules =
        "XLSB merges require blank, nonoverlapping single-row ranges inside populated bounds";
    struct Case {
        std::string label;
        std::vector<b12::Range> merges;
        std::optional<std::string> reason;
    };
    for (const Case& c : std::vector<Case>{
             {"three blank cells", {{0, 0, 1, 3}}, std::nullopt},
             {"two merges in reverse order", {{1, 1, 2, 3}, {0, 0, 1, 3}, {1, 1, 1, 1}}, std::nullopt},
             {"first cell populated", {{0, 0, 0, 2}}, rules},
             {"last cell populated", {{0, 0, 3, 4}}, rules},
             {"sharing a column", {{0, 0, 1, 2}, {0, 0, 2, 3}}, rules},
             {"sharing a column, reversed", {{0, 0, 2, 3}, {0, 0, 1, 2}}, rules},
             {"two rows", {{0, 1, 1, 3}}, rules},
             {"below the bounds", {{2, 2, 1, 3}}, rules},
             {"right of the bounds", {{0, 0, 5, 6}}, rules},
         }) {
        Measured m = measure(with_merges(c.merges));
        const layout::SheetLayout& l = layout_of(m);
        EXPECT_EQ(l.geometry_reason, c.reason) << c.label;
        EXPECT_TRUE(l.merged.empty()) << c.label;
        EXPECT_EQ(l.rows.empty(), c.reason.has_value()) << c.label;
    }

    // Merges on a sheet without populated cells leave its geometry unavailable,
    // behind any reason recorded while reading.
    b12::SheetSpec empty;
    empty.rows = {row(0, {b12::blank(0), b12::blank(1)})};
    empty.merges = {{0, 0, 0, 1}};
    EXPECT_EQ(layout_of(measure(b12::sheet_part(empty))).geometry_reason, "XLSB merges have no populated bounds");
    empty.after_data = {b12::record(550, Body().wide("rId1"))};
    EXPECT_EQ(layout_of(measure(b12::sheet_part(empty))).geometry_reason, "XLSB drawing pages are unavailable");
    empty.after_data.clear();
    empty.merges.clear();
    EXPECT_FALSE(layout_of(measure(b12::sheet_part(empty))).geometry_reason.has_value());
}

TEST(XlsbGeometry, AxesAcrossSheets) {
    // Bounds of 100,000 rows by 20 columns: 100,040 axes each; the third
    // sheet of the file finds the allowance exhausted.
    b12::SheetSpec s;
    s.rows = {row(0, {b12::rk_int(0, 1)}), row(99999, {b12::rk_int(19, 1)})};
    const std::string part = b12::sheet_part(s);
    Allowance a;
    std::uint64_t references = 0;
    for (int k = 0; k < 3; ++k) {
        auto r = sheet(part, {.relationship = "r", .name = "S", .tab = 1}, summary(), table(), references, a, work());
        ASSERT_TRUE(r.ok()) << r.error();
        if (k < 2) {
            EXPECT_FALSE(r->layout.geometry_reason.has_value());
            EXPECT_EQ(r->layout.row_height(100000), 15000u);
            EXPECT_EQ(a.geometry_axes, 262144u - 100040u * (k + 1));
        } else {
            EXPECT_EQ(r->layout.geometry_reason, "XLSB print geometry limit: 262144 materialized axes");
            EXPECT_TRUE(r->layout.rows.empty());
            EXPECT_EQ(a.geometry_axes, 262144u - 200080u);
        }
    }
}

TEST(XlsbGeometry, StopsWhileMaterializing) {
    b12::SheetSpec s;
    s.rows = {row(0, {b12::rk_int(0, 1)}), row(2000, {b12::rk_int(5, 1)})};
    const std::string part = b12::sheet_part(s);
    control::ScanControl scan("xlsb-geometry-stop");
    auto w = testing::without_deadline(scan);
    // Past every record test: the stop lands in the row walk.
    testing::stop_after_checks(scan, 100, Status::Cancelled);
    Allowance a;
    std::uint64_t references = 0;
    auto r = sheet(part, {.relationship = "r", .name = "S", .tab = 1}, summary(), table(), references, a, w);
    EXPECT_EQ(r.error(), (Error{Status::Damaged, "Document work stopped: Cancelled"}));
}

}  // namespace
}  // namespace quillmere::xlsx::xlsb
