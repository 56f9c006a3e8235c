/*
 * Turns plain spec structs into the bytes of an XLSB package, from the bottom up. Body collects
 * the fields of one record, record() puts the type and size in front, and Stream joins records
 * into a part. The *_part functions emit those records in a fixed order, with begin and end
 * records around each block. Package::workbook() builds the parts and keeps relationship ids, part
 * names and content types in step, and build() zips the result. Callers can alter the package's
 * public fields in between, because the XML parts are generated only when build() runs.
 */
#include "support/biff12_writer.h"

#include <algorithm>
#include <cstring>

#include "support/byte_order.h"
#include "support/cfb_writer.h"
#include "support/zip_writer.h"

namespace quillmere::testing::biff12 {

// ---------------------------------------------------------------- records

std::string type_field(std::uint32_t type) {
    // The type goes out low seven bits first, with bit 7 of the first byte announcing a second
    // one. Type 128 becomes 80 01, and 5135 (0x140F) becomes 8F 28. Two bytes hold 14 bits, so a
    // type must stay below 16384.
    std::string out;
    if (type < 0x80) {
        out.push_back(static_cast<char>(type));
    } else {
        out.push_back(static_cast<char>((type & 0x7F) | 0x80));
        out.push_back(static_cast<char>((type >> 7) & 0x7F));
    }
    return out;
}

std::string size_field(std::uint32_t size) {
    std::string out;
    // Seven bits go out per round, lowest first, and the loop stops once nothing is left. 300
    // gives AC 02. Zero still passes through once and gives a single 00, so a record without a
    // body keeps its size byte.
    for (int k = 0; k < 4; ++k) {
        std::uint8_t b = size & 0x7F;
        size >>= 7;
        // The fourth byte never carries the continuation bit, which caps the field at 28 bits; a
        // body must therefore be shorter than 268,435,456 bytes.
        if (size != 0 && k < 3) b |= 0x80;
        out.push_back(static_cast<char>(b));
        if (size == 0) break;
    }
    return out;
}

// The size is taken from the finished body, so callers never state a length. With an empty body
// only the header remains: type 129 gives 81 01 00.
std::string record(std::uint32_t type, std::string_view body) {
    return type_field(type) + size_field(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

std::u16string utf16(std::string_view utf8) { return cfb_name(utf8); }

Body& Body::u8(std::uint8_t v) {
    append_le(bytes_, v, 1);
    return *this;
}
Body& Body::u16(std::uint16_t v) {
    append_le(bytes_, v, 2);
    return *this;
}
Body& Body::u32(std::uint32_t v) {
    append_le(bytes_, v, 4);
    return *this;
}
Body& Body::f64(double v) {
    std::uint64_t bits = 0;
    // Copies the bit pattern of the double; a cast to an integer would convert the value and lose
    // the fraction.
    std::memcpy(&bits, &v, sizeof bits);
    append_le(bytes_, bits, 8);
    return *this;
}
Body& Body::wide(std::string_view utf8) { return units(utf16(utf8)); }
Body& Body::units(std::u16string_view units) {
    // The prefix counts UTF-16 units, not bytes or characters, so a character outside the basic
    // plane adds two. "xl" takes 4 + 2 × 2 = 8 bytes.
    u32(static_cast<std::uint32_t>(units.size()));
    for (char16_t u : units) u16(static_cast<std::uint16_t>(u));
    return *this;
}
// Writes only the count and no units after it, which keeps a null string distinct from an empty
// one, whose count is 0.
Body& Body::null_wide() { return u32(0xFFFFFFFF); }
Body& Body::raw(std::string_view bytes) {
    bytes_.append(bytes);
    return *this;
}
Body& Body::zeros(std::size_t count) {
    bytes_.append(count, '\0');
    return *this;
}

Stream& Stream::add(std::uint32_t type, std::string_view body) {
    bytes_ += record(type, body);
    return *this;
}
// Appends without a header, so the bytes must already be whole records, such as the result of
// record() or another Stream.
Stream& Stream::raw(std::string_view bytes) {
    bytes_.append(bytes);
    return *this;
}

// ---------------------------------------------------------------- workbook part

std::string file_version() {
    return record(128, Body().zeros(16).wide("xl").wide("7").wide("7").wide("27328"));
}

std::string sheet_entry(const SheetEntry& entry, std::size_t position) {
    // The fallback id counts from 1, so position 0 gives rId1. Package::workbook() uses the same
    // formula for the relationship it points to, and the two must stay equal.
    const std::string id = entry.relationship.empty() ? "rId" + std::to_string(position + 1) : entry.relationship;
    // Zero stands for "not set", so a literal tab id of 0 cannot be written through this field.
    const std::uint32_t tab = entry.tab ? entry.tab : static_cast<std::uint32_t>(position + 1);
    return record(156, Body().u32(entry.visibility).u32(tab).wide(id).wide(entry.name));
}

// Record 35 opens the block and 36 closes it. The returned string is copied out of the temporary
// Stream before that is destroyed.
std::string compatibility_version(std::uint32_t first, std::uint32_t second) {
    return Stream()
        .add(35, Body().u32(0))
        .add(5135, Body().u32(0).u32(first).u32(second))
        .add(36)
        .str();
}

std::string workbook_part(const WorkbookSpec& spec) {
    Stream s;
    s.add(131).raw(file_version());
    for (const auto& r : spec.before_bundle) s.raw(r);
    s.add(143);
    // The index is passed on because sheet_entry() derives the default relationship and tab id
    // from it; reordering the sheets changes both.
    for (std::size_t k = 0; k < spec.sheets.size(); ++k) s.raw(sheet_entry(spec.sheets[k], k));
    s.add(144);
    for (const auto& r : spec.after_bundle) s.raw(r);
    s.add(132);
    return s;
}

// ---------------------------------------------------------------- styles part

std::string font_body(const Font& font) {
    return Body()
        .u16(font.height)
        .u16(font.flags)
        .u16(font.weight)
        .u16(font.script)
        .u8(font.underline)
        .u8(2)  // family: swiss
        .u8(font.charset)
        .u8(0)
        .u8(0x07).u8(1).u16(0).u32(0)  // colour: theme 1
        .u8(font.scheme)
        .wide(font.name);
}

// The field widths add up to 4 + 8 + 8 + 4 + 5 × 8 + 4 = 68 bytes. The gradient fields are written
// as zeros even though there is no gradient, because the layout is fixed up to the stop count.
std::string fill_body(std::uint32_t pattern) {
    Body b;
    b.u32(pattern);
    b.u8(0x03).u8(0x40).u16(0).u32(0);  // foreground: indexed 64
    b.u8(0x03).u8(0x41).u16(0).u32(0);  // background: indexed 65
    b.u32(0);                           // no gradient
    for (int k = 0; k < 5; ++k) b.f64(0);
    b.u32(0);  // no stops
    return b;
}

std::string border_body(std::uint8_t line) {
    Body b;
    b.u8(0);
    // Each round writes one line of 10 bytes: the style, a zero byte and an 8-byte colour. With
    // the leading flag byte that makes 1 + 5 × 10 = 51.
    for (int k = 0; k < 5; ++k) b.u8(line).u8(0).u8(0x01).u8(0x40).u16(0).u32(0);
    return b;
}

// Always 16 bytes. Cell formats and cell-style formats share this layout, and only the enclosing
// collection in styles_part() tells them apart.
std::string xf_body(const Xf& xf) {
    return Body()
        .u16(xf.parent)
        .u16(xf.number_format)
        .u16(xf.font)
        .u16(xf.fill)
        .u16(xf.border)
        .u8(xf.rotation)
        .u8(xf.indent)
        .u16(xf.flags)
        .u8(xf.attributes)
        .u8(0);
}

std::string cell_style_body(const CellStyle& style) {
    return Body().u32(style.format).u16(style.flags).u8(style.builtin).u8(style.level).wide(style.name);
}

std::string styles_part(const StylesSpec& spec) {
    Stream s;
    s.add(278);
    // Each collection opens with its element count, taken from the vector that is then written, so
    // count and contents agree. The caller still has to add the matching end record.
    auto collection = [&](std::uint32_t begin, std::size_t count) { s.add(begin, Body().u32(static_cast<std::uint32_t>(count))); };
    // This is the one collection left out when empty; the others are written even with a count of
    // 0.
    if (!spec.number_formats.empty()) {
        collection(615, spec.number_formats.size());
        for (const auto& [id, code] : spec.number_formats) s.add(44, Body().u16(id).wide(code));
        s.add(616);
    }
    collection(611, spec.fonts.size());
    for (const Font& f : spec.fonts) s.add(43, font_body(f));
    s.add(612);
    collection(603, spec.fills.size());
    // Fills and borders arrive as finished bodies, so a test can supply malformed or unusual ones;
    // here they only gain a header.
    for (const auto& f : spec.fills) s.add(45, f);
    s.add(604);
    collection(613, spec.borders.size());
    for (const auto& b : spec.borders) s.add(46, b);
    s.add(614);
    collection(626, spec.style_formats.size());
    for (const Xf& xf : spec.style_formats) s.add(47, xf_body(xf));
    s.add(627);
    collection(617, spec.cell_formats.size());
    for (const Xf& xf : spec.cell_formats) s.add(47, xf_body(xf));
    s.add(618);
    collection(619, spec.cell_styles.size());
    for (const CellStyle& cs : spec.cell_styles) s.add(48, cell_style_body(cs));
    s.add(620);
    // Extra records land after the last collection but still inside the style sheet, before its
    // end record.
    for (const auto& r : spec.extra) s.raw(r);
    s.add(279);
    return s;
}

// ---------------------------------------------------------------- shared strings part

std::string strings_part(const std::vector<SharedItem>& items, std::optional<std::uint32_t> total) {
    Stream s;
    const auto count = static_cast<std::uint32_t>(items.size());
    // The first number is the count of references from cells, the second the count of items in the
    // table. They differ as soon as an item is used twice or not at all.
    s.add(159, Body().u32(total.value_or(count)).u32(count));
    for (const SharedItem& item : items) {
        Body b;
        b.u8(item.flags).wide(item.text);
        // Runs are written only when bit 0 is set; without it they are dropped silently. With the
        // bit set and no runs, a count of 0 is still written.
        if (item.flags & 0x01) {
            b.u32(static_cast<std::uint32_t>(item.runs.size()));
            for (const auto& [start, font] : item.runs) b.u16(start).u16(font);
        }
        s.add(19, b);
    }
    s.add(160);
    return s;
}

// ---------------------------------------------------------------- formulas

namespace ptg {
std::string integer(std::uint16_t v) { return Body().u8(0x1E).u16(v); }
std::string number(double v) { return Body().u8(0x1F).f64(v); }
std::string boolean(bool v) { return Body().u8(0x1D).u8(v ? 1 : 0); }
// The top two bits of the column word mark row and column as relative, so column 2 is stored as
// 0xC002. The column itself must fit in the lower 14 bits.
std::string reference(std::uint32_t row, std::uint16_t column, bool value) {
    return Body().u8(value ? 0x44 : 0x24).u32(row).u16(static_cast<std::uint16_t>(column | 0xC000));
}
std::string area(std::uint32_t first_row, std::uint32_t last_row, std::uint16_t first_column,
                 std::uint16_t last_column, bool value) {
    return Body()
        .u8(value ? 0x45 : 0x25)
        .u32(first_row)
        .u32(last_row)
        .u16(static_cast<std::uint16_t>(first_column | 0xC000))
        .u16(static_cast<std::uint16_t>(last_column | 0xC000));
}
// Takes its operands from the tokens before it, so exactly that many arguments must precede it in
// the stream.
std::string sum(std::uint8_t arguments) { return Body().u8(0x42).u8(arguments).u16(4); }
std::string attribute_sum() { return Body().u8(0x19).u8(0x10).u16(0); }
std::string op(std::uint8_t token) { return std::string(1, static_cast<char>(token)); }
}  // namespace ptg

// The extra-data length comes after the tokens and is followed by that many zero bytes, so the
// declared and actual lengths match. Seven bytes of tokens and no extra data give 2 + 4 + 7 + 4 =
// 17 bytes.
std::string formula(std::string_view tokens, std::uint32_t extra) {
    Body b;
    b.u16(0).u32(static_cast<std::uint32_t>(tokens.size())).raw(tokens).u32(extra);
    if (extra) b.zeros(extra);
    return b;
}

// ---------------------------------------------------------------- worksheet part

namespace {

// Tokens are in postfix order: both operands, then the add operator. This makes 3 + 3 + 1 = 7
// bytes.
std::string default_tokens() { return ptg::integer(1) + ptg::integer(2) + ptg::op(0x03); }

}  // namespace

Cell blank(std::uint32_t column, std::uint32_t style) { return Cell{.kind = CellKind::Blank, .column = column, .style = style}; }
Cell rk_int(std::uint32_t column, std::int32_t value) {
    // The shift binds tighter than the OR, so 42 becomes 42 × 4 + 2 = 170. Converting to unsigned
    // first lets negative values keep their two's-complement bits: -1 gives 0xFFFFFFFE. The shift
    // drops the top two bits, so values must lie within -2^29 to 2^29 - 1.
    return Cell{.kind = CellKind::Rk, .column = column, .rk = static_cast<std::uint32_t>(value) << 2 | 0x02};
}
Cell number(std::uint32_t column, double value) { return Cell{.kind = CellKind::Number, .column = column, .number = value}; }
Cell text(std::uint32_t column, std::string value) {
    return Cell{.kind = CellKind::Inline, .column = column, .text = std::move(value)};
}
Cell shared(std::uint32_t column, std::uint32_t index) {
    return Cell{.kind = CellKind::Shared, .column = column, .shared = index};
}
Cell boolean(std::uint32_t column, bool value) {
    return Cell{.kind = CellKind::Boolean, .column = column, .scalar = static_cast<std::uint8_t>(value)};
}
Cell error(std::uint32_t column, std::uint8_t code) { return Cell{.kind = CellKind::Error, .column = column, .scalar = code}; }
Cell formula_number(std::uint32_t column, double cached, std::string tokens) {
    return Cell{.kind = CellKind::FormulaNumber, .column = column, .number = cached, .tokens = std::move(tokens)};
}
Cell formula_string(std::uint32_t column, std::string cached, std::string tokens) {
    return Cell{.kind = CellKind::FormulaString, .column = column, .text = std::move(cached), .tokens = std::move(tokens)};
}

std::string cell_body(const Cell& cell) {
    // The replacement stands for everything, including the column and style fields, so the other
    // members of the cell except its kind no longer affect the record.
    if (cell.body) return *cell.body;
    Body b;
    // The style index occupies the low 24 bits of its word; the mask keeps a larger value from
    // spilling into the flag byte above it.
    b.u32(cell.column).u32(cell.style & 0xFFFFFF);
    // Empty tokens mean the default formula, so a formula cell with a truly empty token list needs
    // the body override.
    const std::string tokens = cell.tokens.empty() ? default_tokens() : cell.tokens;
    switch (cell.kind) {
        case CellKind::Blank: break;
        case CellKind::Rk: b.u32(cell.rk); break;
        case CellKind::Error: case CellKind::Boolean: b.u8(cell.scalar); break;
        case CellKind::Number: b.f64(cell.number); break;
        case CellKind::Inline: b.wide(cell.text); break;
        case CellKind::Shared: b.u32(cell.shared); break;
        // In the formula kinds the cached result comes first and the formula after it, so the
        // start of the body matches that of the plain cell with the same value.
        case CellKind::FormulaString: b.wide(cell.text).raw(formula(tokens)); break;
        case CellKind::FormulaNumber: b.f64(cell.number).raw(formula(tokens)); break;
        case CellKind::FormulaBoolean: case CellKind::FormulaError: b.u8(cell.scalar).raw(formula(tokens)); break;
    }
    return b;
}

std::string row_body(const Row& row) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
    // Given spans win even when the list is empty, which yields a row with cells and a span count
    // of 0.
    if (row.spans) {
        spans = *row.spans;
    } else if (!row.cells.empty()) {
        // Cells may come in any order, so both bounds are searched for. Columns 5, 2 and 9 give
        // one span from 2 to 9, gaps included.
        std::uint32_t lo = row.cells.front().column, hi = lo;
        for (const Cell& c : row.cells) {
            lo = std::min(lo, c.column);
            hi = std::max(hi, c.column);
        }
        spans.emplace_back(lo, hi);
    }
    // The two derived bits are only ever added. Clearing height or hidden does not remove a bit
    // that the caller put into flags.
    std::uint16_t flags = row.flags;
    if (row.height) flags |= 0x2000;
    if (row.hidden) flags |= 0x1000;
    Body b;
    // The height field has a fixed place, so 300 is written even without a custom height; flag
    // 0x2000 is what tells the two cases apart.
    b.u32(row.number).u32(row.format).u16(row.height.value_or(300)).u16(flags).u8(row.phonetic);
    b.u32(static_cast<std::uint32_t>(spans.size()));
    for (const auto& [first, last] : spans) b.u32(first).u32(last);
    return b;
}

std::string sheet_format_body(const SheetFormat& f) {
    return Body().u32(f.width).u16(f.characters).u16(f.height).u16(f.flags).u8(f.row_outline).u8(f.column_outline);
}

std::string range_body(const Range& r) { return Body().u32(r.first_row).u32(r.last_row).u32(r.first_column).u32(r.last_column); }

std::string sheet_part(const SheetSpec& spec) {
    Range dimension{};
    if (spec.dimension) {
        dimension = *spec.dimension;
    } else {
        bool first = true;
        for (const Row& row : spec.rows) {
            for (const Cell& c : row.cells) {
                // The first cell sets all four bounds. Starting from the zeroed range instead
                // would pin both minimums to 0. Cells at (row 2, column 1) and (row 4, column 3)
                // give rows 2 to 4 and columns 1 to 3. Rows without cells do not count.
                if (first) {
                    dimension = Range{row.number, row.number, c.column, c.column};
                    first = false;
                }
                dimension.first_row = std::min(dimension.first_row, row.number);
                dimension.last_row = std::max(dimension.last_row, row.number);
                dimension.first_column = std::min(dimension.first_column, c.column);
                dimension.last_column = std::max(dimension.last_column, c.column);
            }
        }
    }
    Stream s;
    s.add(129).add(148, range_body(dimension));
    if (spec.format) s.add(485, sheet_format_body(*spec.format));
    if (!spec.columns.empty()) {
        s.add(390);
        for (const ColumnBand& c : spec.columns)
            s.add(60, Body().u32(c.first).u32(c.last).u32(c.width).u32(c.format).u16(c.flags));
        s.add(391);
    }
    for (const auto& r : spec.before_data) s.raw(r);
    s.add(145);
    // Cells carry no row number, so they belong to the last row record before them. Rows and cells
    // are written in the order given, without sorting.
    for (const Row& row : spec.rows) {
        s.add(0, row_body(row));
        // The numeric value of CellKind is the record type itself, so renumbering the enum changes
        // the file format.
        for (const Cell& c : row.cells) s.add(static_cast<std::uint32_t>(c.kind), cell_body(c));
    }
    s.add(146);
    if (!spec.merges.empty()) {
        s.add(177, Body().u32(static_cast<std::uint32_t>(spec.merges.size())));
        for (const Range& m : spec.merges) s.add(176, range_body(m));
        s.add(178);
    }
    for (const auto& r : spec.after_data) s.raw(r);
    s.add(130);
    return s;
}

// ---------------------------------------------------------------- package

std::string relationship_type(std::string_view kind) { return std::string(kRelationshipBase) + std::string(kind); }

// The relationships part sits in a _rels folder beside its source: "xl/workbook.bin" gives
// "xl/_rels/workbook.bin.rels", and "a.bin" gives "_rels/a.bin.rels". The empty source is the
// package itself.
std::string relationships_name(std::string_view source) {
    if (source.empty()) return "_rels/.rels";
    const std::size_t slash = source.rfind('/');
    if (slash == std::string_view::npos) return "_rels/" + std::string(source) + ".rels";
    return std::string(source.substr(0, slash)) + "/_rels/" + std::string(source.substr(slash + 1)) + ".rels";
}

Package Package::workbook(std::vector<SheetPart> sheets, const StylesSpec& styles,
                          std::optional<std::vector<SharedItem>> strings) {
    Package p;
    // The default for "bin" is the workbook's own type, so every other binary part needs an
    // override below.
    p.defaults = {{"rels", "application/vnd.openxmlformats-package.relationships+xml"},
                  {"xml", "application/xml"},
                  {"bin", "application/vnd.ms-excel.sheet.binary.macroEnabled.main"}};
    p.relations[""] = {{"rId1", relationship_type("officeDocument"), "xl/workbook.bin", std::nullopt}};
    WorkbookSpec wb;
    // A reference into a std::map stays valid while other entries are added, so it can be filled
    // throughout this function.
    std::vector<Relation>& rels = p.relations["xl/workbook.bin"];
    for (std::size_t k = 0; k < sheets.size(); ++k) {
        SheetEntry entry = sheets[k].entry;
        // The id is settled here once and then goes into both the workbook record and the
        // relation, so the sheet can be resolved.
        if (entry.relationship.empty()) entry.relationship = "rId" + std::to_string(k + 1);
        wb.sheets.push_back(entry);
        // Targets are relative to the folder of the workbook part, hence no "xl/" in front, while
        // override names are absolute and begin with a slash.
        rels.push_back({entry.relationship, relationship_type("worksheet"), "worksheets/sheet" + std::to_string(k + 1) + ".bin",
                        std::nullopt});
    }
    p.set("xl/workbook.bin", workbook_part(wb));
    // Styles and shared strings take the ids after the sheets: with two sheets, rId3 and rId4. A
    // sheet that brings its own relationship id must avoid these.
    rels.push_back({"rId" + std::to_string(sheets.size() + 1), relationship_type("styles"), "styles.bin", std::nullopt});
    p.overrides.emplace_back("/xl/styles.bin", "application/vnd.ms-excel.styles");
    p.set("xl/styles.bin", styles_part(styles));
    if (strings) {
        rels.push_back({"rId" + std::to_string(sheets.size() + 2), relationship_type("sharedStrings"),
                        "sharedStrings.bin", std::nullopt});
        p.overrides.emplace_back("/xl/sharedStrings.bin", "application/vnd.ms-excel.sharedStrings");
        // Counts cells in the specs, each comparison adding 0 or 1. For a sheet whose bytes are
        // replaced, the spec is still what counts.
        std::uint32_t references = 0;
        for (const SheetPart& sheet : sheets)
            for (const Row& row : sheet.spec.rows)
                for (const Cell& c : row.cells) references += c.kind == CellKind::Shared;
        p.set("xl/sharedStrings.bin", strings_part(*strings, references));
    }
    for (std::size_t k = 0; k < sheets.size(); ++k) {
        const std::string name = "xl/worksheets/sheet" + std::to_string(k + 1) + ".bin";
        p.overrides.emplace_back("/" + name, "application/vnd.ms-excel.worksheet");
        p.set(name, sheets[k].bytes ? *sheets[k].bytes : sheet_part(sheets[k].spec));
    }
    return p;
}

Package& Package::set(std::string name, std::string bytes) {
    // Replacing in place keeps the part's position, and with it the order of entries in the ZIP.
    if (std::string* existing = find(name)) {
        *existing = std::move(bytes);
    } else {
        parts.emplace_back(std::move(name), std::move(bytes));
    }
    return *this;
}

Package& Package::remove(std::string_view name) {
    // Removes only the part itself. Its override and relations stay, which gives a package that
    // refers to an absent part unless the caller drops them too.
    std::erase_if(parts, [&](const auto& p) { return p.first == name; });
    return *this;
}

// The pointer allows editing a part in place. It is valid only until parts is next added to or
// removed from; null means no such name.
std::string* Package::find(std::string_view name) {
    for (auto& [n, bytes] : parts)
        if (n == name) return &bytes;
    return nullptr;
}

std::string Package::content_types() const {
    if (content_types_xml) return *content_types_xml;
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">";
    for (const auto& [ext, type] : defaults)
        xml += "<Default Extension=\"" + ext + "\" ContentType=\"" + type + "\"/>";
    for (const auto& [name, type] : overrides)
        xml += "<Override PartName=\"" + name + "\" ContentType=\"" + type + "\"/>";
    return xml + "</Types>";
}

std::string Package::relationships(const std::string& source) const {
    // A handwritten part wins over the relation list. A source found in neither gives a
    // well-formed element with no relations.
    if (auto it = relations_xml.find(source); it != relations_xml.end()) return it->second;
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    if (auto it = relations.find(source); it != relations.end()) {
        for (const Relation& r : it->second) {
            xml += "<Relationship Id=\"" + r.id + "\" Type=\"" + r.type + "\" Target=\"" +
                   r.target + "\"";
            if (r.mode) xml += " TargetMode=\"" + *r.mode + "\"";
            xml += "/>";
        }
    }
    return xml + "</Relationships>";
}

std::string Package::build() const {
    ZipWriter zip;
    auto add = [&](std::string name, std::string data) {
        // The method is chosen before the name is moved into the entry. The lookup uses the final
        // entry name, so the generated XML parts can be stored uncompressed as well.
        const ZipMethod method = stored.count(name) ? ZipMethod::Store : ZipMethod::Deflate;
        zip.add(ZipEntry{.name = std::move(name), .data = std::move(data), .method = method, .utf8 = true});
    };
    add("[Content_Types].xml", content_types());
    std::vector<std::string> sources;
    for (const auto& [source, list] : relations) sources.push_back(source);
    // Adds only sources that exist solely as handwritten XML, so no relationships part is written
    // twice. The map is sorted, which puts the package's own source "" first among the generated
    // ones.
    for (const auto& [source, xml] : relations_xml)
        if (!relations.count(source)) sources.push_back(source);
    for (const std::string& source : sources) add(relationships_name(source), relationships(source));
    for (const auto& [name, bytes] : parts) add(name, bytes);
    return zip.build();
}

}  // namespace quillmere::testing::biff12
