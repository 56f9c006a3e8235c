// Builds BIFF8 workbook streams and XLS files in memory for tests.
//
//   biff::Book book;                                  // Calibri 11, one style and one cell XF
//   biff::Sheet& s = book.sheet("Data");
//   s.rows = true;                                    // a ROW record for every populated row
//   s.number(0, 0, 1.5);
//   s.formula(1, 0, biff::ptg::ref(0, 0) + biff::ptg::int_(1) + biff::ptg::add(), 2.5);
//   std::string xls = book.file();                    // a compound file with "Workbook"
//
// The globals are BOF, `before` (CODEPAGE, FONT, XF by default), the
// BoundSheet records (offsets computed), `after` (the SST when strings were
// added), EOF. Each worksheet is BOF, WSBOOL, DIMENSIONS (from its cells
// unless set), ROW records (when `rows`), its records, EOF. Every field can
// be overridden to build broken files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/cfb_writer.h"

namespace quillmere::testing::biff {

// Little-endian payload packing.
struct Pack {
    std::string s;
    Pack& u8(std::uint32_t v);
    Pack& u16(std::uint32_t v);
    Pack& u32(std::uint32_t v);
    Pack& f64(double v);
    Pack& raw(std::string_view bytes);
    Pack& zeros(std::size_t n);
    operator std::string() const { return s; }
    operator std::string_view() const { return s; }
};

// A whole record: type, length, payload.
std::string record(std::uint16_t type, std::string_view payload);

// Strings: XLUnicodeString (16-bit count) and ShortXLUnicodeString (8-bit
// count). `text` is UTF-8; compressed strings store each code point below
// 256 as one byte, wide ones UTF-16LE.
std::string xl_string(std::string_view text, bool wide = false);
std::string short_string(std::string_view text, bool wide = false);

// Record payloads.
std::string bof(std::uint16_t dt, std::uint16_t version = 0x0600);
std::string font(std::string_view name = "Calibri", std::uint16_t height = 220, std::uint16_t weight = 400,
                 std::uint8_t grbit = 0);
struct Xf {
    std::uint16_t font = 0;
    std::uint16_t format = 0;
    bool style = false;
    std::uint16_t parent = 0;  // 0xFFF for a style XF
    std::uint8_t alignment = 0;
    std::uint8_t rotation = 0;
    std::uint8_t indent = 0;   // byte 8
    bool ext = false;          // fHasXFExt
    std::string payload() const;
};
std::string format(std::uint16_t index, std::string_view text, bool wide = false);
std::string bound_sheet(std::uint32_t offset, std::uint8_t hidden, std::string_view name, std::uint8_t dt = 0,
                        bool wide = false);
std::string sst(const std::vector<std::string>& strings, std::uint32_t total);
// The shared-string table as Excel frames it once it passes one record's
// 8,224 bytes: whole records, the SST and then CONTINUE records. A string
// header never straddles two records; characters that do not fit go on in
// the next CONTINUE after a repeated flags byte. Compressed strings only.
std::vector<std::string> continued_sst(const std::vector<std::string>& strings, std::uint32_t total);
std::string dimensions(std::uint32_t first_row, std::uint32_t row_limit, std::uint16_t first_column,
                       std::uint16_t column_limit);
std::string row(std::uint16_t rw, std::uint16_t first_column, std::uint16_t column_limit, std::uint16_t height,
                std::uint32_t options = 0x100);
std::string colinfo(std::uint16_t first, std::uint16_t last, std::uint16_t width, std::uint16_t xf = 1,
                    std::uint16_t options = 0);
std::string default_row_height(std::uint16_t flags, std::uint16_t height);

// An RK value holding an integer.
std::uint32_t rk_int(std::int32_t v);

// Formula tokens.
namespace ptg {
std::string ref(std::uint16_t row, std::uint16_t column);
std::string area(std::uint16_t first_row, std::uint16_t last_row, std::uint16_t first_column, std::uint16_t last_column);
std::string int_(std::uint16_t v);
std::string num(double v);
std::string str(std::string_view text);
std::string boolean(bool v);
std::string add();
std::string mul();
std::string paren();
std::string sum_attr();
std::string funcvar(std::uint8_t arguments, std::uint16_t function);
std::string func(std::uint16_t function);
}  // namespace ptg

// OfficeArt scaffolds: the empty drawing-group summary for the drawing ids,
// and one sheet's empty drawing with its group-root shape id.
std::string drawing_group(const std::vector<std::uint32_t>& drawing_ids);
std::string sheet_drawing(std::uint16_t drawing_id, std::uint32_t shape_id);
// Extended formatting: an FrtHeader record with properties (type, data).
std::string xfext(std::uint16_t xf, const std::vector<std::pair<std::uint16_t, std::string>>& properties);
std::string styleext(std::string_view name, const std::vector<std::pair<std::uint16_t, std::string>>& properties);
std::string xfcrc(std::uint16_t count);

struct Sheet {
    std::string name;
    std::uint8_t hidden = 0;
    bool wsbool = true;
    bool has_dimensions = true;
    std::uint16_t substream_type = 0x0010;  // the sheet BOF's dt
    std::uint8_t sheet_type = 0;            // the BoundSheet's dt
    bool wide_name = false;
    bool rows = false;                  // ROW records for populated rows (height 300 twips)
    std::optional<std::string> dimensions_payload;  // else from the cells
    std::optional<std::uint32_t> offset;            // BoundSheet offset override
    std::vector<std::string> records;   // whole records after the ROWs

    Sheet& add(std::uint16_t type, std::string_view payload);
    // Cells; `xf` 1 is the default cell XF.
    Sheet& number(std::uint16_t r, std::uint16_t c, double v, std::uint16_t xf = 1);
    Sheet& rk(std::uint16_t r, std::uint16_t c, std::uint32_t rk, std::uint16_t xf = 1);
    Sheet& mulrk(std::uint16_t r, std::uint16_t first, const std::vector<std::uint32_t>& rks, std::uint16_t xf = 1);
    Sheet& label(std::uint16_t r, std::uint16_t c, std::string_view text, std::uint16_t xf = 1, bool wide = false);
    Sheet& labelsst(std::uint16_t r, std::uint16_t c, std::uint32_t index, std::uint16_t xf = 1);
    Sheet& boolerr(std::uint16_t r, std::uint16_t c, std::uint8_t value, bool error, std::uint16_t xf = 1);
    Sheet& blank(std::uint16_t r, std::uint16_t c, std::uint16_t xf = 1);
    Sheet& mulblank(std::uint16_t r, std::uint16_t first, std::uint16_t count, std::uint16_t xf = 1);
    Sheet& formula(std::uint16_t r, std::uint16_t c, std::string_view tokens, double cached, std::uint16_t xf = 1,
                   std::uint16_t grbit = 0);
    // A formula with a special cached result (0 string, 1 Boolean, 2 error, 3 empty).
    Sheet& formula_special(std::uint16_t r, std::uint16_t c, std::string_view tokens, std::uint8_t type,
                           std::uint8_t value = 0, std::uint16_t xf = 1);
    Sheet& string_result(std::string_view text);

    // Bounds of the cells added through the helpers.
    std::optional<std::uint16_t> min_row, max_row, min_column, max_column;
    std::vector<std::uint16_t> cell_rows;

private:
    void touch(std::uint16_t r, std::uint16_t c);
};

struct Book {
    std::vector<std::string> before;    // globals records before the BoundSheets
    std::vector<std::string> after;     // globals records after them
    std::vector<Sheet> sheets;
    std::vector<std::string> strings;   // SST strings (written into `after` when non-empty)
    std::optional<std::uint32_t> sst_total;  // default: the LABELSST cells added
    std::vector<std::size_t> physical_order;  // order of the substreams (default: listed order)
    std::string trailing;               // bytes after the last substream

    Book();  // CODEPAGE 1200, FONT Calibri 11, style XF 0, cell XF 1
    Sheet& sheet(std::string_view name, std::uint8_t hidden = 0);
    // Adds a shared string and gives its index.
    std::uint32_t string(std::string_view text);

    std::string stream() const;
    // The stream in a compound file (with any further root children).
    CfbNode root() const;
    std::string file() const;
};

}  // namespace quillmere::testing::biff
