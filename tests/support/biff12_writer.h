// Builds XLSB workbooks in memory for tests, fuzz seeds and benchmarks: the
// BIFF12 record header (type and size varints), record bodies, the
// workbook, styles, shared-strings and worksheet parts, and the package
// around them (content types, relationships, ZIP).
//
//   biff12::SheetSpec sheet;
//   sheet.rows.push_back({.number = 0, .cells = {biff12::rk_int(0, 42), biff12::number(1, 2.5)}});
//   biff12::Package pkg = biff12::Package::workbook({{"Data", sheet}});
//   std::string bytes = pkg.build();
//
// The defaults make a workbook whose geometry the reader can model: one
// plain Calibri 11 font, a plain General cell format on a plain cell-style
// format, one Normal style, a sheet format record with a custom default
// height of 15 pt and a default width of 2,340/256 characters, and rows with
// custom heights of 15 pt. Every default can be replaced, every part
// rewritten, and any record added raw.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere::testing::biff12 {

// ---------------------------------------------------------------- records

// The record type: one byte below 128, else two of seven bits each.
std::string type_field(std::uint32_t type);
// The record size: one to four bytes of seven bits each.
std::string size_field(std::uint32_t size);
std::string record(std::uint32_t type, std::string_view body = {});

// UTF-16 code units of a UTF-8 text.
std::u16string utf16(std::string_view utf8);

// A record body, field by field (little-endian).
class Body {
public:
    Body& u8(std::uint8_t v);
    Body& u16(std::uint16_t v);
    Body& u32(std::uint32_t v);
    Body& f64(double v);
    Body& wide(std::string_view utf8);        // u32 unit count, then the units
    Body& units(std::u16string_view units);   // the same from raw units
    Body& null_wide();                        // count 0xFFFFFFFF
    Body& raw(std::string_view bytes);
    Body& zeros(std::size_t count);
    const std::string& str() const { return bytes_; }
    operator std::string() const { return bytes_; }
    operator std::string_view() const { return bytes_; }

private:
    std::string bytes_{};
};

// A sequence of records.
class Stream {
public:
    Stream& add(std::uint32_t type, std::string_view body = {});
    Stream& raw(std::string_view bytes);
    const std::string& str() const { return bytes_; }
    operator std::string() const { return bytes_; }
    operator std::string_view() const { return bytes_; }

private:
    std::string bytes_{};
};

// ---------------------------------------------------------------- workbook part

struct SheetEntry {
    std::string name{};
    std::string relationship{};     // empty: "rId{n}" by position
    std::uint32_t visibility = 0;
    std::uint32_t tab = 0;         // 0: position + 1
};

// A file-version record (128) with the given strings.
std::string file_version();
std::string sheet_entry(const SheetEntry& entry, std::size_t position);
// A compatibility-version record (5135) inside a future-record block.
std::string compatibility_version(std::uint32_t first, std::uint32_t second);

struct WorkbookSpec {
    std::vector<SheetEntry> sheets{};
    std::vector<std::string> before_bundle{};  // raw records after the file version
    std::vector<std::string> after_bundle{};   // raw records after the sheet bundle
};
std::string workbook_part(const WorkbookSpec& spec);

// ---------------------------------------------------------------- styles part

struct Font {
    std::uint16_t height = 220;  // twentieths of a point
    std::uint16_t flags = 0;
    std::uint16_t weight = 400;
    std::uint16_t script = 0;
    std::uint8_t underline = 0;
    std::uint8_t charset = 0;
    std::uint8_t scheme = 0;
    std::string name = "Calibri";
};
std::string font_body(const Font& font);
// A fill with the given pattern and no gradient stops (68 bytes).
std::string fill_body(std::uint32_t pattern = 0);
// A border: five line styles, no diagonals (51 bytes).
std::string border_body(std::uint8_t line = 0);

// Alignment flags: vertical bottom (2 << 3) and locked, as Excel writes them.
inline constexpr std::uint16_t kDefaultXfFlags = 0x1010;
inline constexpr std::uint16_t kWrap = 0x0040;

struct Xf {
    std::uint16_t parent = 0;  // 0xFFFF for cell-style formats
    std::uint16_t number_format = 0;
    std::uint16_t font = 0;
    std::uint16_t fill = 0;
    std::uint16_t border = 0;
    std::uint8_t rotation = 0;
    std::uint8_t indent = 0;
    std::uint16_t flags = kDefaultXfFlags;
    std::uint8_t attributes = 0;
};
std::string xf_body(const Xf& xf);

struct CellStyle {
    std::uint32_t format = 0;
    std::uint16_t flags = 1;    // built in
    std::uint8_t builtin = 0;   // Normal
    std::uint8_t level = 0xFF;
    std::string name = "Normal";
};
std::string cell_style_body(const CellStyle& style);

struct StylesSpec {
    std::vector<std::pair<std::uint16_t, std::string>> number_formats{};  // empty: no collection
    std::vector<Font> fonts{Font{}};
    std::vector<std::string> fills{fill_body(0), fill_body(17)};
    std::vector<std::string> borders{border_body()};
    std::vector<Xf> style_formats{Xf{.parent = 0xFFFF}};
    std::vector<Xf> cell_formats{Xf{}};
    std::vector<CellStyle> cell_styles{CellStyle{}};
    std::vector<std::string> extra{};  // raw records before the end of the style sheet
};
std::string styles_part(const StylesSpec& spec);

// ---------------------------------------------------------------- shared strings part

struct SharedItem {
    std::string text{};
    std::uint8_t flags = 0;                                      // bit 0: rich text
    std::vector<std::pair<std::uint16_t, std::uint16_t>> runs{};   // (start, font), with bit 0
};
// The table; `total` defaults to the number of items.
std::string strings_part(const std::vector<SharedItem>& items, std::optional<std::uint32_t> total = std::nullopt);

// ---------------------------------------------------------------- formulas

namespace ptg {
std::string integer(std::uint16_t v);                   // 0x1E
std::string number(double v);                           // 0x1F
std::string boolean(bool v);                            // 0x1D
std::string reference(std::uint32_t row, std::uint16_t column, bool value = false);  // 0x24 / 0x44
std::string area(std::uint32_t first_row, std::uint32_t last_row, std::uint16_t first_column,
                 std::uint16_t last_column, bool value = false);                     // 0x25 / 0x45
std::string sum(std::uint8_t arguments = 1);            // 0x42, function 4
std::string attribute_sum();                            // 0x19 0x10
std::string op(std::uint8_t token);                     // one-byte operators (0x03 add, 0x05 multiply, ...)
}  // namespace ptg

// Formula flags, token length, tokens, extra-data length.
std::string formula(std::string_view tokens, std::uint32_t extra = 0);

// ---------------------------------------------------------------- worksheet part

enum class CellKind : std::uint8_t {
    Blank = 1,
    Rk = 2,
    Error = 3,
    Boolean = 4,
    Number = 5,
    Inline = 6,
    Shared = 7,
    FormulaString = 8,
    FormulaNumber = 9,
    FormulaBoolean = 10,
    FormulaError = 11,
};

struct Cell {
    CellKind kind = CellKind::Blank;
    std::uint32_t column = 0;
    std::uint32_t style = 0;
    std::uint32_t rk = 0;       // Rk: the raw value
    double number = 0;          // Number, FormulaNumber
    std::uint8_t scalar = 0;    // Error, Boolean and their formulas
    std::string text{};           // Inline, FormulaString
    std::uint32_t shared = 0;   // Shared: the item index
    std::string tokens{};         // formulas: default 1+2
    std::optional<std::string> body{};  // replaces the whole body
};
Cell blank(std::uint32_t column, std::uint32_t style = 0);
// An RK integer (value × 4 + 2).
Cell rk_int(std::uint32_t column, std::int32_t value);
Cell number(std::uint32_t column, double value);
Cell text(std::uint32_t column, std::string value);
Cell shared(std::uint32_t column, std::uint32_t index);
Cell boolean(std::uint32_t column, bool value);
Cell error(std::uint32_t column, std::uint8_t code);
Cell formula_number(std::uint32_t column, double cached, std::string tokens = {});
Cell formula_string(std::uint32_t column, std::string cached, std::string tokens = {});
std::string cell_body(const Cell& cell);

struct Row {
    std::uint32_t number = 0;
    std::optional<std::uint16_t> height = 300;  // twentieths of a point; none: no custom height
    bool hidden = false;
    std::uint16_t flags = 0;   // further flag bits
    std::uint32_t format = 0;
    std::uint8_t phonetic = 0;
    // Column spans; none: one span over the cells (none without cells).
    std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> spans{};
    std::vector<Cell> cells{};
};
std::string row_body(const Row& row);

struct ColumnBand {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::uint32_t width = 2340;  // 1/256 of a character
    std::uint32_t format = 0;
    std::uint16_t flags = 0;     // bit 0 hidden, bit 2 best fit, bit 3 phonetic
};

struct SheetFormat {
    std::uint32_t width = 2340;     // 0xFFFFFFFF: `characters` applies
    std::uint16_t characters = 0;
    std::uint16_t height = 300;
    std::uint16_t flags = 0x0001;   // bit 0 custom height, bit 1 rows hidden, bits 2-3 padding
    std::uint8_t row_outline = 0;
    std::uint8_t column_outline = 0;
};
std::string sheet_format_body(const SheetFormat& format);

// 0-based, inclusive.
struct Range {
    std::uint32_t first_row = 0;
    std::uint32_t last_row = 0;
    std::uint32_t first_column = 0;
    std::uint32_t last_column = 0;
};
std::string range_body(const Range& range);

struct SheetSpec {
    std::optional<Range> dimension{};          // none: the bounds of the cells (A1 without cells)
    std::optional<SheetFormat> format = SheetFormat{};
    std::vector<ColumnBand> columns{};         // a column-information block when not empty
    std::vector<Row> rows{};
    std::vector<Range> merges{};               // a merged-cells block when not empty
    std::vector<std::string> before_data{};    // raw records after the sheet format and columns
    std::vector<std::string> after_data{};     // raw records after the merges
};
std::string sheet_part(const SheetSpec& spec);

// ---------------------------------------------------------------- package

inline constexpr std::string_view kRelationshipBase = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
std::string relationship_type(std::string_view kind);

struct Relation {
    std::string id{};
    std::string type{};  // full URI
    std::string target{};
    std::optional<std::string> mode{};  // TargetMode
};

struct SheetPart {
    SheetEntry entry;
    SheetSpec spec{};
    std::optional<std::string> bytes{};  // replaces the built part
};

class Package {
public:
    // The standard workbook: workbook, styles, optional shared strings (the
    // reference total being the shared-string cells of the sheets) and one
    // worksheet part per sheet (xl/worksheets/sheet{n}.bin).
    static Package workbook(std::vector<SheetPart> sheets, const StylesSpec& styles = {},
                            std::optional<std::vector<SharedItem>> strings = std::nullopt);

    // Parts in order (replaced in place when the name exists).
    Package& set(std::string name, std::string bytes);
    Package& remove(std::string_view name);
    std::string* find(std::string_view name);

    std::vector<std::pair<std::string, std::string>> parts{};
    std::vector<std::pair<std::string, std::string>> defaults{};   // extension -> type
    std::vector<std::pair<std::string, std::string>> overrides{};  // "/part" -> type
    std::map<std::string, std::vector<Relation>> relations{};      // source ("" for the package) -> relations
    std::optional<std::string> content_types_xml{};                // replaces the generated part
    std::map<std::string, std::string> relations_xml{};            // source -> the whole part
    std::set<std::string, std::less<>> stored{};                   // parts written without compression

    // The XML parts; names, types and targets are written as given, unescaped.
    std::string content_types() const;
    std::string relationships(const std::string& source) const;
    // Content types first, then the relationships parts, then the parts.
    std::string build() const;
};

// The relationships part name of a source part.
std::string relationships_name(std::string_view source);

}  // namespace quillmere::testing::biff12
