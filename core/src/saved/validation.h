// The record rules of a saved scan: one checker that every record entering or
// leaving a saved document passes, the stored path and file type of a
// record, and the check that every spreadsheet count was made by the route
// its scan's saved settings select.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "control.h"
#include "base/json.h"
#include "saved/saved.h"
#include "saved/sqlite.h"

namespace quillmere::saved {

// Nothing when the record meets every rule, else the first failing rule's
// error (the store's invalid-data error, a JSON reader's error, or a
// neighbouring check's message). Every member a read decodes is checked as
// that read decodes it (the record's place and archive with
// location::check_place, its sheet inventories with validate_sheet), so a
// record that passes is one every read answers on. Pure; any thread.
Result<void> validate_record(const json::Value& record);

// One item of a record's sheet inventories: a worksheet of its
// "/metrics/xlsx/sheets" (`worksheet`) or a chart sheet of its
// "/metrics/xlsx/chartsheets". "name" text and "visibility" "visible",
// "hidden" or "veryHidden" (msg::kInvalidSheet); a worksheet's
// "populatedCells", "populatedRows", "formulaCells" and
// "hiddenPopulatedCells" unsigned integers (msg::kInvalidWorksheet). The
// record rules check every item of both lists; the details read checks the
// items it pages with the same rules.
Result<void> validate_sheet(const json::Value& item, bool worksheet);

// The file types of still images: the image files apart from TIFF, whose
// pages are counted under every image profile.
inline constexpr std::string_view kStillImageKinds[] = {"bmp", "gif", "jpeg", "jpg", "png", "webp"};

// Whether the record is an "ok" still image (PNG, JPEG, GIF, BMP or WebP)
// stored with neither a page count nor metrics: what a scan whose image
// profile leaves still images uncounted writes for a readable image. The
// record rules admit it; the writer admits it only into a scan saved with
// that profile.
bool uncounted_still_image(const json::Value& record);
// Whether the saved settings hold an image profile that leaves still images
// uncounted: such an image then has no page count by the user's choice, and
// needs no decision.
bool still_images_uncounted(const SavedSettings* settings);

// The record's path as the `path` column stores it: unchanged, except that
// with the style "windows" every "\" before the first "!/" becomes "/".
std::string query_path(std::string_view relative_path, const std::optional<std::string>& style);

// The lower-case (ASCII) extension of the path's last "/" component, or the
// empty text when it has no "." or its last "." is its first character.
std::string query_kind(std::string_view path);

// Checks one record (and the results nested in its correction annotations)
// against the spreadsheet counting route of `settings` (the default estimate
// route when there are none or they name no counting profile).
Result<void> validate_selected_spreadsheet_route(const json::Value& record, const SavedSettings* settings);

// Runs validate_record and the route check over every record of a document
// that holds a spreadsheet count of a non-estimate route (or an estimate
// while a non-estimate route is selected).
Result<void> validate_spreadsheet_routes(sqlite::Connection& connection, const SavedSettings* settings,
                                         const control::ScanControl& control);

// Messages of the record rules, kept together.
namespace msg {
inline constexpr std::string_view kInvalidFileRecord = "Invalid file record";
inline constexpr std::string_view kRecordSchema = "Unsupported record schema version";
inline constexpr std::string_view kUnknownOutcome = "Unknown counting outcome";
inline constexpr std::string_view kFailedMetrics = "Failed record has non-null metrics";
inline constexpr std::string_view kVerifiedLacksMetrics = "Verified record lacks metrics";
inline constexpr std::string_view kInvalidWordCount = "Invalid word count";
inline constexpr std::string_view kUnverifiedQualified = "Unverified record has a qualified page count";
inline constexpr std::string_view kFolderPageCount = "Folder record has a page count";
inline constexpr std::string_view kOfficeSource = "Office-rendered count does not match its source record";
inline constexpr std::string_view kAssignmentMetrics = "Extension assignment cannot contain measured metrics";
inline constexpr std::string_view kRuleMismatch = "Extension rule does not match its record";
inline constexpr std::string_view kZipRule = "ZIP container lacks an explicit extension rule";
inline constexpr std::string_view kWarningsStrings = "Warnings must be strings";
inline constexpr std::string_view kUnsignedMetadata = "Invalid unsigned file metadata";
inline constexpr std::string_view kMediaMetric = "Invalid or incompatible media metric";
inline constexpr std::string_view kPdfPages = "Invalid PDF page count";
inline constexpr std::string_view kMixedMetrics = "File mixes distinct metric families";
inline constexpr std::string_view kSpreadsheetMetric = "Invalid spreadsheet metric";
inline constexpr std::string_view kEmptyMetrics = "Empty successful metrics";
inline constexpr std::string_view kSheetList = "Saved detail list must be an array";
inline constexpr std::string_view kInvalidSheet = "Invalid saved sheet identity";
inline constexpr std::string_view kInvalidWorksheet = "Invalid saved worksheet metrics";

inline constexpr std::string_view kTabRoute = "Tab assignment differs from the saved spreadsheet counting route";
inline constexpr std::string_view kNativeRoute = "Native spreadsheet count lacks its selected saved route";
inline constexpr std::string_view kNativePolicy = "Native spreadsheet count differs from the selected saved policy";
inline constexpr std::string_view kEstimateRoute = "Spreadsheet estimate substituted for a different saved route";
}  // namespace msg

}  // namespace quillmere::saved

// The corrections annotations check (saved::corrections::validate_annotations),
// the summary rebuild (saved::import::summarize) and the cancellation points
// (saved::export_::checkpoint, sqlite_control) have modules of their own.
#include "saved/corrections.h"
#include "saved/summary.h"
#include "saved/walk.h"
