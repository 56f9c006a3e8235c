// The XLSX worksheet counter: one worksheet part read as a stream, giving
// the sheet's populated cells, populated rows, formula cells and hidden
// populated cells, and feeding its print geometry (every event, every row,
// every populated cell) into the sheet's layout.
//
//   QM_TRY(SheetMetrics sheet, xlsx::sheet::read(package, "xl/worksheets/sheet1.xml",
//                                                "Data", "visible", strings, wraps));
//
// The rules are strict: rows ascend, cells ascend within their row, values,
// formulas and inline strings sit directly under their cell; any violation
// fails the workbook as Damaged rather than being guessed around. Geometry
// the layout cannot read leaves only the page estimate unavailable (the
// layout's geometry reason); the counts stay exact.
//
// Also here: the workbook's shared-string table (one bit per item: does it
// hold visible text) and its set of wrapping cell formats, which the
// workbook reader builds once and lends to every worksheet.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx/layout.h"
#include "xlsx/metrics.h"
#include "xlsx/package.h"
#include "xlsx/xlsx.h"
#include "xlsx/xml.h"

namespace quillmere::xlsx {

inline constexpr std::uint64_t kMaxSharedStrings = 16'000'000;
inline constexpr std::string_view kSharedStringLimit = "Shared string limit";
inline constexpr std::string_view kInvalidSharedStringIndex = "Invalid shared string index";

// The number of Unicode scalar values of valid UTF-8 text.
inline std::size_t scalar_count(std::string_view text) {
    std::size_t n = 0, i = 0;
    // Eight ASCII bytes at a time, each a scalar of its own.
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + i, 8);
        if ((w & 0x8080808080808080ULL) != 0) break;
        n += 8;
    }
    for (; i < text.size(); ++i) n += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    return n;
}

// The shared-string table: bit n of word n / 64 is set when item n holds
// visible text.
class Strings {
public:
    // Appends one item; ResourceLimit kSharedStringLimit at 16,000,000 items.
    Result<void> push(bool visible);
    // The item's bit; Damaged kInvalidSharedStringIndex past the last item.
    Result<bool> get(std::uint64_t index) const;
    std::uint64_t size() const { return count_; }

private:
    std::vector<std::uint64_t> words_;
    std::uint64_t count_ = 0;
};

// The cell-format indexes (positions in cellXfs) whose text wraps.
class WrapFormats {
public:
    void set(std::uint64_t index) {
        if (index >= wraps_.size()) wraps_.resize(index + 1, false);
        wraps_[index] = true;
    }
    bool contains(std::uint64_t index) const { return index < wraps_.size() && wraps_[index]; }

private:
    std::vector<bool> wraps_;
};

}  // namespace quillmere::xlsx

namespace quillmere::xlsx::sheet {

inline constexpr std::uint64_t kMaxPart = 2147483648ULL;  // 2 GiB
inline constexpr std::size_t kMaxScalar = 65536;          // characters of one cell value

inline constexpr std::string_view kInvalidRoot = "Invalid worksheet root";
inline constexpr std::string_view kNestedScalar = "Nested markup in scalar text";
inline constexpr std::string_view kColumnPlacement = "Invalid column placement";
inline constexpr std::string_view kColumnSpan = "Invalid column span";
inline constexpr std::string_view kHiddenFlag = "Invalid hidden flag";
inline constexpr std::string_view kSheetDataPlacement = "Duplicate or misplaced sheet data";
inline constexpr std::string_view kRowOutside = "Row outside sheet data";
inline constexpr std::string_view kRowOrder = "Duplicate or unordered rows";
inline constexpr std::string_view kCoordinate = "Invalid worksheet coordinate";
inline constexpr std::string_view kCellOutside = "Cell outside row";
inline constexpr std::string_view kCellReference = "Invalid cell reference";
inline constexpr std::string_view kCellRow = "Cell row mismatch";
inline constexpr std::string_view kCellOrder = "Duplicate or unordered cell coordinate";
inline constexpr std::string_view kCellType = "Unknown cell type";
inline constexpr std::string_view kValueNesting = "Invalid cell value nesting";
inline constexpr std::string_view kDuplicateValue = "Duplicate cell formula/value/inline string";
inline constexpr std::string_view kScalarLimit = "Cell scalar length limit";
inline constexpr std::string_view kMissingCell = "Missing cell state";
inline constexpr std::string_view kBooleanCell = "Invalid boolean cell";
inline constexpr std::string_view kDateCell = "Invalid date cell";
inline constexpr std::string_view kSheetDataMissing = "Sheet data missing";
inline constexpr std::string_view kAutomaticWrap =
    "Automatic wrapped-row heights are unavailable; set explicit row heights for a geometry estimate";

// Reads one worksheet part (at most 2 GiB) and returns its metrics with the
// layout filled in.
Result<SheetMetrics> read(const package::Package& package, std::string_view part, std::string_view name,
                          std::string_view visibility, const Strings& strings, const WrapFormats& wraps);

// An optional number in 1..max: absent gives `fallback`; present text is an
// unsigned 32-bit decimal ("+" allowed). Out of range: kCoordinate.
Result<std::uint32_t> coordinate(std::optional<std::string_view> text, std::uint32_t fallback, std::uint32_t max);

// The column of a cell: the row's last column + 1 without a reference; with
// one, its capital letters (1 to 3) and a row equal to `row`. It must lie
// right of `last_column` and within XFD.
Result<std::uint32_t> column(std::optional<std::string_view> reference, std::uint32_t row,
                             std::uint32_t last_column);

// Absent, "0" and "false": false; "1" and "true": true; else kHiddenFlag.
Result<bool> hidden(std::optional<std::string_view> text);

// The state of one worksheet read; the XML reader's handler.
class Counter {
public:
    Counter(std::string_view name, std::string_view visibility, const Strings& strings, const WrapFormats& wraps);

    Result<void> operator()(const xml::Event& event, xml::Stack stack) { return this->event(event, stack); }
    Result<void> event(const xml::Event& event, xml::Stack stack);

    bool sheet_data_seen() const { return sheet_data_seen_; }
    SheetMetrics take() { return std::move(metrics_); }

private:
    enum class Type : std::uint8_t { Number, Shared, Boolean, Date, Error, String, Inline };
    // The open cell; its value's storage is reused from cell to cell.
    struct Cell {
        Type type = Type::Number;
        std::string value;
        std::size_t length = 0;  // of value, in Unicode scalar values
        std::uint32_t column = 0;
        bool formula = false;
        bool has_value = false;
        bool inline_string = false;
        bool inline_text = false;
    };

    // Out of line: the per-event path stays small.
    [[gnu::noinline]] void layout_start(const xml::Element& e, xml::Stack stack, bool main);
    Result<void> start(const xml::Element& e, xml::Stack stack);
    Result<void> text(std::string_view text, xml::Stack stack);
    Result<void> end(const xml::Element& e, xml::Stack stack);
    Result<void> start_row(const xml::Element& e, xml::Stack stack);
    Result<void> start_cell(const xml::Element& e, xml::Stack stack);
    // Open element `depth` (0: the root) is `local` in the SpreadsheetML
    // main namespace.
    bool is(std::size_t depth, xml::Stack stack, std::string_view local) const {
        return main_[depth] && stack[depth].local == local;
    }
    Result<void> end_cell();
    Result<bool> populated(const Cell& cell) const;

    SheetMetrics metrics_;
    layout::Runs<bool> hidden_columns_;
    Cell cell_;
    bool cell_open_ = false;
    // Whether each open element is in the SpreadsheetML main namespace,
    // tested once at its start.
    std::array<bool, xml::kMaxDepth + 1> main_{};
    const Strings& strings_;
    const WrapFormats& wraps_;
    std::uint32_t last_row_ = 0;
    std::uint32_t last_column_ = 0;
    bool explicit_height_ = false;
    bool row_hidden_ = false;
    bool row_populated_ = false;
    bool sheet_data_seen_ = false;
    bool sheet_visible_ = true;
};

}  // namespace quillmere::xlsx::sheet
