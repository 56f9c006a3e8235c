// The spreadsheet entry and the tab-assignment records and checks.
//
// A counting profile in mode onePagePerTab assigns one page to every
// selected worksheet or chart tab. This module holds the tab model, the
// selection over a workbook's tabs, the page count such an assignment writes
// (method "spreadsheet-tab-assignment") and the checks that the page-count
// validation and the saved-scan store run on stored counts. All checks are
// pure functions; their error texts are the fixed texts below.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control.h"
#include "base/json.h"
#include "office_render.h"
#include "pages.h"
#include "readers.h"
#include "base/result.h"
#include "xlsx/metrics.h"
#include "xlsx/workbook.h"

namespace quillmere::xlsx {

// True for the extensions xlsx, xlsm, xlsb, xls and ods, ASCII case ignored
// (the extension follows the last dot of the last "/" component; a name whose
// only dot is its first character has none). Reads nothing from the disk.
bool supports(std::string_view path);

// The standard route: the workbook read once, its printable pages estimated
// (the standard grid as the fallback). Called by the entry.
readers::SheetCounts count_with_profile(const std::filesystem::path& path, const control::WorkControl& work,
                                        const pages::SpreadsheetProfile& profile);

}  // namespace quillmere::xlsx

namespace quillmere::xlsx::counting {

// ---------------------------------------------------------------- texts

inline constexpr std::string_view kTabMethod = "spreadsheet-tab-assignment";
inline constexpr std::string_view kTabMethodVersion = "quillmere-spreadsheet-tabs/1";
inline constexpr std::string_view kTabProfileKind = "spreadsheetTabAssignment";
inline constexpr std::string_view kTabMeasurementReason = "tabRule";
inline constexpr std::string_view kTabLimitation =
    "One assigned page per selected worksheet or chart tab, including blank tabs; this is not a print-page "
    "measurement.";
inline constexpr std::string_view kWorksheet = "worksheet";
inline constexpr std::string_view kChartsheet = "chartsheet";

inline constexpr std::string_view kInventoryInvalid = "Workbook tab inventory is invalid or ambiguous";
inline constexpr std::string_view kSelectedTabAbsent = "A selected tab is absent from the workbook";
inline constexpr std::string_view kLacksInventory = "Spreadsheet selection lacks saved tab inventory";
inline constexpr std::string_view kInventoryCountDiffers = "Tab inventory count differs";
inline constexpr std::string_view kTabNameMissing = "Tab name missing";
inline constexpr std::string_view kTabVisibilityMissing = "Tab visibility missing";
inline constexpr std::string_view kInvalidTabProfile = "Invalid tab assignment profile";
inline constexpr std::string_view kInvalidTabFacts = "Invalid tab assignment facts";
inline constexpr std::string_view kTabRouteDiffers = "Tab assignment profile route differs";
inline constexpr std::string_view kInconsistentProvenance = "Inconsistent tab assignment provenance";
inline constexpr std::string_view kInventoryMismatch = "Tab assignment does not match its workbook inventory";

// Messages of the spreadsheet entry.
inline constexpr std::string_view kMethodUnavailable =
    "Selected spreadsheet method is unavailable for this format; cell and tab inventory retained; no estimate "
    "substituted.";
// "Tab assignment unavailable: {}" with a selection error.
std::string tab_assignment_unavailable(std::string_view reason);
// Messages of the standard and native routes.
std::string grid_used(std::string_view reason);
std::string pages_unavailable(std::string_view estimate_reason, std::string_view grid_reason);
std::string native_selection_unavailable(std::string_view reason);
std::string native_pages_unavailable(scan::Status status);
inline constexpr std::string_view kXlsPagesUnavailable =
    "XLS cell metrics are available; printable pages are unavailable for this layout.";
inline constexpr std::string_view kXlsbPagesUnavailable =
    "XLSB cell metrics are available; printable pages are unavailable for this layout.";
inline constexpr std::string_view kXlsStandardNote =
    "XLS Standard pages use a bounded numeric Calibri 11 geometry estimate; saved print layout and text overflow are "
    "unavailable.";
inline constexpr std::string_view kXlsbStandardNote =
    "XLSB Standard pages use a bounded numeric Calibri 11 geometry estimate; saved print layout and text overflow "
    "are unavailable.";

// ---------------------------------------------------------------- records

// One tab of a workbook: "name", "kind" ("worksheet" or "chartsheet"),
// "visibility" ("visible", "hidden" or "veryHidden").
struct Tab {
    std::string name;
    std::string kind;
    std::string visibility;

    static json::Outcome read_json(json::Reader in, Tab& out);
    void write_json(json::Writer& w) const;
    bool operator==(const Tab&) const = default;
};

// The profile of a tab-assignment count: "kind", "version",
// "countingProfile" (a copy of the onePagePerTab counting profile).
struct TabProfile {
    std::string kind{kTabProfileKind};
    std::uint32_t version = 1;
    pages::SpreadsheetCountingProfile counting_profile;

    static json::Outcome read_json(json::Reader in, TabProfile& out);
    void write_json(json::Writer& w) const;
};

// The supporting facts of a tab-assignment count: "sourceFormat",
// "parserVersion", "measurementAvailable" (false), "measurementReason"
// ("tabRule"), "tabs" (the selected tabs in tab-list order).
struct TabSupporting {
    std::string source_format;
    std::string parser_version;
    bool measurement_available = false;
    std::string measurement_reason{kTabMeasurementReason};
    std::vector<Tab> tabs;

    static json::Outcome read_json(json::Reader in, TabSupporting& out);
    void write_json(json::Writer& w) const;
};
// The three records are read strictly: every member required, unknown and
// repeated members refused, the array form accepted.

// ---------------------------------------------------------------- operations

// "xlsx" or "xlsm" (the extension with ASCII capitals lowered), else none.
std::optional<std::string> source_format(std::string_view path);

// Worksheets in order, then chart sheets in order.
std::vector<Tab> tabs(const XlsxMetrics& metrics);

// The tab list of stored metrics (the JSON value of a record's metrics.xlsx);
// names and visibilities are judged by select, not here.
quillmere::Result<std::vector<Tab>, std::string> inventory_tabs(const json::Value& metrics);

// The tabs the selection admits, in tab order; the inventory must be valid
// (at most 1024 tabs, names of 1 to 1024 bytes without control characters and
// distinct by full lower-case mapping, known visibility and kind) and every
// named tab must exist.
quillmere::Result<std::vector<Tab>, std::string> select(const std::vector<Tab>& tabs,
                                             const office_render::SheetSelection& selection);

// The tab-assignment count of already selected tabs under a onePagePerTab
// profile.
pages::PageCount tab_count(std::vector<Tab> selected, const pages::SpreadsheetCountingProfile& profile,
                           std::string source_format, std::string parser_version);

// The tab route over a workbook that was read: the count, or none with the
// reason appended to `messages`.
std::optional<pages::PageCount> assign(std::string_view path, const XlsxMetrics& metrics,
                                       const pages::SpreadsheetCountingProfile& profile,
                                       std::vector<std::string>& messages);

// Method "spreadsheet-tab-assignment", or a profile whose "kind" is the text
// "spreadsheetTabAssignment".
bool is_tab_count(const pages::PageCount& count);

// None when the count is a consistent tab assignment, else one of the texts
// above (or the counting profile's own validation text).
std::optional<std::string> validate_count(const pages::PageCount& count);

// validate_count, then the count against the record it is stored in (status,
// metric families, path, parser version, format and saved tab inventory).
std::optional<std::string> validate_record(const json::Value& record, const pages::PageCount& count,
                                           std::string_view relative_path);

// None when the inventory saved in stored metrics satisfies the selection.
std::optional<std::string> validate_selection(const json::Value& metrics,
                                              const office_render::SheetSelection& selection);

// ---------------------------------------------------------------- the entry

// The native render as the entry reaches it (office_render::count_controlled
// in production; tests script its answers).
using Render = std::function<scan::ReaderOutcome(const std::filesystem::path&, const control::WorkControl&,
                                                 const office_render::OfficeLayoutPolicy&)>;

// The spreadsheet entry. Validates the counting profile (an invalid one:
// status Unsupported with its message, the file is not opened), then takes
// the profile's route: "estimate" (the standard route), "localOfficeLayout"
// (native pagination, .xlsx only) or "onePagePerTab" (.xlsx and .xlsm). The
// workbook inventory is returned whenever the workbook was read and the
// work was not stopped; a route that cannot produce pages says why and never
// substitutes another estimate. A stop discards everything and reports the
// stop status with "Workbook processing stopped: {status}".
readers::SheetCounts count_with_counting_profile(const std::filesystem::path& path, const control::WorkControl& work,
                                                 const pages::SpreadsheetProfile& profile,
                                                 const pages::SpreadsheetCountingProfile& counting);
// The same with the native render given.
readers::SheetCounts count_with_render(const std::filesystem::path& path, const control::WorkControl& work,
                                       const pages::SpreadsheetProfile& profile,
                                       const pages::SpreadsheetCountingProfile& counting, const Render& render);

// The standard route after its workbook read: the printable-page estimate,
// else the standard grid, the format's relabelling and notes, the stop test.
readers::SheetCounts standard_route(WorkbookOutcome read, const pages::SpreadsheetProfile& profile,
                                    const control::WorkControl& work);

// The Standard pages records of XLSB and ODS workbooks, rewritten from a
// printable-page estimate (pages and basis kept).
void relabel_xlsb(pages::PageCount& count);
void relabel_ods(pages::PageCount& count);

}  // namespace quillmere::xlsx::counting
