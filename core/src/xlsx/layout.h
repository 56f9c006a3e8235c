// The print geometry of one worksheet: saved page setup, row and column
// sizes in milli-points with hidden flags, merged ranges, manual breaks,
// print areas, populated bounds and the reasons that leave printed pages
// unavailable. Every worksheet reader fills one per worksheet; it travels in
// memory inside the sheet's metrics to the page estimates and is never
// written, read back or compared.
//
//   layout::SheetLayout layout;                       // the default sheet
//   QM_TRY_VOID(layout.event(event, stack));          // XLSX: every event
//   QM_TRY_VOID(layout.row(12, row_element));         // XLSX: every row start
//   layout.populated(3, 12, /*hidden=*/false);        // every populated cell
//   layout.column_geometry(2, 6, 72'000, false);      // XLS, XLSB, ODS: setters
//
// Units: lengths are unsigned 64-bit milli-points (1/1000 pt; a 96 dpi pixel
// is 750, an inch 72,000). Decimal inputs are multiplied, rounded half away
// from zero and saturated (negative results 0, too large the largest value).
// Rows and columns are 1-based.
//
// Row and column entries are kept as runs of equal entries: a column range
// costs one update, and the estimates walk runs rather than numbers. The
// last setting for a number wins.
//
// No operation fails a workbook by itself: errors are returned and the
// fields set before the fault stay in place; the reader decides (the XLSX
// counter keeps the message as the geometry reason and goes on counting).
#pragma once

#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx/areas.h"
#include "xlsx/xlsx.h"
#include "xlsx/xml.h"

namespace quillmere::xlsx::layout {

// ---------------------------------------------------------------- texts

inline constexpr std::string_view kInvalidGeometry = "Invalid printable geometry";
inline constexpr std::string_view kInvalidFlag = "Invalid print flag";
inline constexpr std::string_view kInvalidOrientation = "Invalid print orientation";
inline constexpr std::string_view kScaleBelow10 = "Print scale below 10 percent";
inline constexpr std::string_view kInvalidColumnRange = "Invalid print column range";
inline constexpr std::string_view kMergeLimit = "Merged-cell layout limit";
inline constexpr std::string_view kInvalidMerge = "Invalid merged range";

// Texts of `unavailable`.
inline constexpr std::string_view kDrawings = "Drawing and embedded-object print extents are unavailable";
inline constexpr std::string_view kUnsupportedPaper = "Unsupported saved paper size";
inline constexpr std::string_view kCustomPaper = "Custom saved paper units are unavailable";
inline constexpr std::string_view kPrintedComments = "Printed comments are unavailable";
inline constexpr std::string_view kPartialBreaks = "Partial manual page breaks are unavailable";

inline constexpr std::size_t kMaxMerged = 65536;

// ---------------------------------------------------------------- units

inline constexpr std::uint64_t kMilliPerPoint = 1000;
inline constexpr std::uint64_t kMilliPerPixel = 750;
inline constexpr std::uint64_t kMilliPerInch = 72000;

// value × scale rounded half away from zero, saturated to 0..2^64-1.
std::uint64_t milli(double value, double scale);

// A column width in character units as milli-points at the Calibri 11
// digit width of 7 px: floor((256 w + 18) / 256 × 7) px × 750.
std::uint64_t character_width(double characters);

// ---------------------------------------------------------------- runs

// Entries for numbered rows or columns, kept as ordered runs of equal
// entries. `T` needs ==.
template <class T>
class Runs {
public:
    struct Run {
        std::uint32_t last;
        T value;
    };
    using Map = std::map<std::uint32_t, Run>;  // first number -> run

    // Sets `first`..`last` (inclusive, first <= last) to `value`, replacing
    // what was there.
    void set(std::uint32_t first, std::uint32_t last, const T& value);
    void set(std::uint32_t number, const T& value) { set(number, number, value); }

    // The entry of `number`, or null.
    const T* find(std::uint32_t number) const {
        auto it = runs_.upper_bound(number);
        if (it == runs_.begin()) return nullptr;
        --it;
        return number <= it->second.last ? &it->second.value : nullptr;
    }

    bool empty() const { return runs_.empty(); }
    std::size_t run_count() const { return runs_.size(); }
    const Map& runs() const { return runs_; }

    // Lookups of ascending numbers in one pass over the runs.
    class Walker {
    public:
        explicit Walker(const Map& runs) : it_(runs.begin()), end_(runs.end()) {}
        // The entry of `number`; numbers must not decrease between calls.
        const T* at(std::uint32_t number) {
            while (it_ != end_ && it_->second.last < number) ++it_;
            if (it_ == end_ || it_->first > number) return nullptr;
            return &it_->second.value;
        }

    private:
        typename Map::const_iterator it_;
        typename Map::const_iterator end_;
    };
    Walker walker() const { return Walker(runs_); }

    bool operator==(const Runs&) const = default;

private:
    Map runs_;
};

template <class T>
void Runs<T>::set(std::uint32_t first, std::uint32_t last, const T& value) {
    // Cut the run that starts before `first` and reaches into the range.
    auto it = runs_.upper_bound(first);
    if (it != runs_.begin()) {
        auto before = std::prev(it);
        if (before->second.last >= first) {
            const Run old = before->second;
            before->second.last = first - 1;  // before->first < first here, or it is removed below
            if (before->first == first) runs_.erase(before);
            if (old.last > last) runs_.emplace(last + 1, Run{old.last, old.value});
        }
    }
    // Drop the runs that start inside the range; keep the tail of the last.
    it = runs_.lower_bound(first);
    while (it != runs_.end() && it->first <= last) {
        const Run old = it->second;
        it = runs_.erase(it);
        if (old.last > last) {
            it = runs_.emplace_hint(it, last + 1, Run{old.last, old.value});
            break;
        }
    }
    // Join equal neighbours.
    std::uint32_t start = first;
    std::uint32_t end = last;
    it = runs_.lower_bound(first);
    if (it != runs_.begin()) {
        auto before = std::prev(it);
        if (before->second.last + 1 == first && before->second.value == value) {
            start = before->first;
            runs_.erase(before);
        }
    }
    if (it != runs_.end() && last != std::numeric_limits<std::uint32_t>::max() && it->first == last + 1 &&
        it->second.value == value) {
        end = it->second.last;
        it = runs_.erase(it);
    }
    runs_.emplace_hint(it, start, Run{end, value});
}

// ---------------------------------------------------------------- records

// One explicitly described row or column.
struct AxisGeometry {
    std::uint64_t size = 0;  // row height or column width
    bool hidden = false;
    bool operator==(const AxisGeometry&) const = default;
};

// Column widths at the 8 px comparison digit width (XLS and XLSB readers);
// `label` ("XLS", "XLSB") opens the estimate's messages.
struct ReferenceColumns {
    std::string_view label;
    Runs<std::uint64_t> widths;
};

struct SheetLayout {
    std::vector<Rect> merged;                        // at most 65,536
    std::vector<Rect> print_areas;                   // file order
    std::optional<std::string> print_area_reason;
    std::optional<std::string> geometry_reason;
    Runs<AxisGeometry> columns;
    std::optional<ReferenceColumns> reference_columns;
    Runs<AxisGeometry> rows;
    std::uint64_t default_column_width = 48'000;     // 64 px
    std::uint64_t default_row_height = 15'000;       // 15 pt
    std::set<std::uint32_t> row_breaks;              // last row before each break
    std::set<std::uint32_t> column_breaks;           // last column before each break
    std::uint64_t paper_width = 612'000;             // portrait sense
    std::uint64_t paper_height = 792'000;
    std::uint64_t margin_left = 50'400;
    std::uint64_t margin_right = 50'400;
    std::uint64_t margin_top = 54'000;
    std::uint64_t margin_bottom = 54'000;
    double scale = 100.0;                            // percent
    std::set<std::string, std::less<>> unavailable;  // sorted, each text once
    std::optional<Rect> populated;
    std::optional<Rect> visible_populated;
    std::uint32_t fit_to_width = 1;                  // 0: not constrained
    std::uint32_t fit_to_height = 1;
    bool rows_hidden_by_default = false;
    bool landscape = false;
    bool fit_to_page = false;
    bool print_headings = false;

    // One event of the worksheet part with the stack of its open ancestors
    // (the root first). Only starts of SpreadsheetML elements act.
    Result<void> event(const xml::Event& event, xml::Stack stack);
    // The same for an element start whose namespace test (`main`: the
    // element is in the SpreadsheetML main namespace) the caller has made.
    Result<void> start(const xml::Element& element, xml::Stack stack, bool main);
    // A row start: records the row's height and hidden flag when the row
    // says either (or rows are hidden by default).
    Result<void> row(std::uint32_t number, const xml::Element& element);
    // Widens the populated bounds (and the visible ones unless hidden).
    void populated_cell(std::uint32_t column, std::uint32_t row, bool hidden);

    // Setters for readers that do not go through XML events.
    void row_geometry(std::uint32_t row, std::uint64_t height, bool hidden);
    void row_geometry(std::uint32_t first, std::uint32_t last, std::uint64_t height, bool hidden);
    void column_geometry(std::uint32_t column, std::uint64_t width, bool hidden);
    void column_geometry(std::uint32_t first, std::uint32_t last, std::uint64_t width, bool hidden);
    // The first call fixes the label; every call sets the column's width.
    void reference_column(std::string_view label, std::uint32_t column, std::uint64_t width);
    void xls_comparison_column(std::uint32_t column, std::uint64_t width) { reference_column("XLS", column, width); }

    // Effective geometry, as the estimates read it.
    std::uint64_t column_width(std::uint32_t column) const;
    bool column_hidden(std::uint32_t column) const;
    std::uint64_t row_height(std::uint32_t row) const;
    bool row_hidden(std::uint32_t row) const;

private:
    Result<void> page_setup(const xml::Element& e);
    Result<void> page_margins(const xml::Element& e);
    Result<void> sheet_format(const xml::Element& e);
    Result<void> column(const xml::Element& e);
    Result<void> page_break(const xml::Element& e, bool row_break);
    Result<void> merge_cell(const xml::Element& e);
};

// A decimal number of at most `max`: the float parser's text when it does
// not read, kInvalidGeometry when it is not finite, below zero (negative zero
// passes) or above `max`.
Result<double> number(std::string_view text, double max);

// Absent: false; exactly "1" or "true": true; exactly "0" or "false": false;
// anything else kInvalidFlag.
Result<bool> boolean(std::optional<std::string_view> text);

}  // namespace quillmere::xlsx::layout
