// Printed-page estimates of a workbook from its sheets' layouts, without
// rendering: the printable-page estimate (populated bounds, saved row and
// column geometry, and under the saved print layout each sheet's paper,
// margins, scale, print areas, manual breaks and fit to page) and the rough
// standard grid (populated bounds on nominal 48 pt × 15 pt cells).
//
//   auto count = xlsx::layout::workbook(metrics, profile, work);
//   if (!count) count = xlsx::layout::standard_grid(metrics, profile, work, count.error());
//
// Both are pure functions of the metrics and the profile; they fail with a
// text and never return a partial count. Whatever the estimate cannot model
// (charts, drawings, comments, custom paper, partial breaks, printed
// headings, unreadable geometry) fails it with the sheet's reason. The work
// control is tested every 4,096 rows or columns.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "control.h"
#include "pages.h"
#include "xlsx/layout.h"
#include "xlsx/metrics.h"

namespace quillmere::xlsx::layout {

template <class T>
using TextResult = quillmere::Result<T, std::string>;

inline constexpr std::string_view kCellLayoutMethod = "spreadsheet-cell-layout";
inline constexpr std::string_view kCellLayoutVersion = "quillmere-spreadsheet/1";
inline constexpr std::string_view kCellLayoutFitVersion = "quillmere-spreadsheet/2";
inline constexpr std::string_view kColumnFont = "Calibri 11, maximum digit 7px at 96dpi";
inline constexpr std::string_view kCellLayoutLimitation1 =
    "Uses populated-cell bounds and saved row/column geometry without rendering. Leading blank rows/columns are "
    "excluded unless selected by print area. Calibri 11 digit geometry is fixed; font substitution, automatic row "
    "heights and text overflow can change rendered pages. Formulas are not recalculated.";
inline constexpr std::string_view kCellLayoutLimitation2 =
    "Charts, drawings, embedded objects, repeated print titles and unsupported saved print settings leave "
    "printable pages unavailable; cell metrics remain readable.";

inline constexpr std::string_view kChartsheetPages = "Chartsheet printable pages are unavailable";
inline constexpr std::string_view kPrintedHeadings = "Printed row and column headings are unavailable";
inline constexpr std::string_view kNoWidth = "No printable spreadsheet width";
inline constexpr std::string_view kNoHeight = "No printable spreadsheet height";
inline constexpr std::string_view kFitBelow10 = "Fit-to-page requires a scale below 10 percent";
inline constexpr std::string_view kPageOverflow = "Spreadsheet page total overflow";
inline constexpr std::string_view kInvalidSheetEstimate = "Invalid sheet page estimate";

inline constexpr std::string_view kGridMethod = "spreadsheet-standard-grid";
inline constexpr std::string_view kGridVersion = "quillmere-standard-grid/1";
inline constexpr std::string_view kGridLimitation1 =
    "Rough fallback when detailed layout is unavailable: use already-read populated bounds, nominal 48pt columns "
    "and 15pt rows with the selected paper, margins and scale. Round each axis up to whole pages, multiply per "
    "sheet, then add the sheets. Actual printed pages may differ substantially.";
inline constexpr std::string_view kGridLimitation2 =
    "Hidden content affects the outer bounds according to the saved include-hidden setting. Leading and trailing "
    "blank space is excluded; all interior gaps, including hidden row and column slots, remain. Saved dimensions, "
    "wrapping, merged extents, objects, print areas and page breaks are ignored. No rendering, additional file "
    "reads or formula recalculation.";
inline constexpr std::string_view kGridNeedsStandard = "Standard grid fallback requires Standard pages";
inline constexpr std::string_view kGridChartsheets = "Chart sheets have no populated grid bounds";
inline constexpr std::string_view kGridCellTooLarge =
    "Selected paper, margins and scale cannot fit one standard grid cell";
inline constexpr std::string_view kGridPageOverflow = "Standard grid page overflow";
inline constexpr std::string_view kGridTotalOverflow = "Standard grid total overflow";

// How a band count scales sizes: sizes × factor against the extent, or
// sizes × percent against the extent × 100.
struct BandScale {
    enum class Kind : std::uint8_t { Factor, Percent };
    Kind kind = Kind::Percent;
    double factor = 1.0;
    std::uint32_t percent = 100;

    static BandScale by_factor(double f) { return BandScale{Kind::Factor, f, 0}; }
    static BandScale by_percent(std::uint32_t p) { return BandScale{Kind::Percent, 0, p}; }
};

// Pages along one axis: the sizes of a region's rows or columns in order
// (the first numbered `first`) packed against the printable extent; a manual
// break after number n starts a new page before the next non-zero item.
TextResult<std::uint64_t> bands(std::span<const std::uint64_t> sizes, std::uint32_t first, std::uint64_t extent,
                                BandScale scale, const std::set<std::uint32_t>* breaks,
                                const control::WorkControl& work);

// Fails when one size at `percent` exceeds the extent: "{label} oversized
// {axis} exceeds the selected printable page at {percent}%: ...".
TextResult<void> whole_axes(std::span<const std::uint64_t> sizes, std::uint64_t extent, std::uint32_t percent,
                            std::string_view label, std::string_view axis, const control::WorkControl& work);

// One sheet's part of the estimate: its object without the name, its pages
// under "pages".
TextResult<json::Value> estimate(const SheetLayout& layout, const pages::SpreadsheetProfile& profile,
                                 const control::WorkControl& work);

// The printable-page estimate ("spreadsheet-cell-layout").
TextResult<pages::PageCount> workbook(const XlsxMetrics& metrics, const pages::SpreadsheetProfile& profile,
                                      const control::WorkControl& work);

// The standard grid ("spreadsheet-standard-grid"), with the reason the
// printable-page estimate failed.
TextResult<pages::PageCount> standard_grid(const XlsxMetrics& metrics, const pages::SpreadsheetProfile& profile,
                                           const control::WorkControl& work, std::string_view fallback_reason);

}  // namespace quillmere::xlsx::layout
