// The workbook dispatcher and the XLSX/XLSM workbook reader: one spreadsheet
// file turned into its workbook metrics, each worksheet with its layout.
//
//   xlsx::WorkbookOutcome read = xlsx::count_controlled(path, work);
//   if (read.metrics) estimate(*read.metrics); else report(read.status, read.messages);
//
// The dispatcher picks the reader by extension (ASCII case ignored): "ods",
// "xls" and "xlsb" go to their own readers, everything else to the XLSX
// reader. After the reader it tests the work control again: a stop discards
// whatever was read and reports the stop status with "Workbook processing
// stopped: {status}".
//
// The XLSX reader finds the workbook part through the package relationships,
// reads the sheet list, print-range names, wrapping cell formats and the
// shared strings (one bit per item), checks chartsheet roots and counts every
// worksheet with the worksheet counter. A broken styles part and print-range
// problems only leave the page estimate unavailable (as the sheets' geometry
// and print-area reasons); everything else that is wrong fails the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control.h"
#include "status.h"
#include "xlsx/metrics.h"
#include "xlsx/package.h"
#include "xlsx/sheet.h"
#include "xlsx/xlsx.h"

namespace quillmere::xlsx {

inline constexpr std::uint64_t kMaxWorkbookPart = 2097152;  // 2 MiB
inline constexpr std::uint64_t kMaxStylesPart = 2097152;    // 2 MiB
inline constexpr std::uint64_t kMaxLargePart = 2147483648ULL;  // 2 GiB: shared strings, chartsheets
inline constexpr std::size_t kMaxSheets = 1024;
inline constexpr std::size_t kMaxSheetNameScalars = 128;

inline constexpr std::string_view kWorkbookRelationshipMissing = "Workbook relationship missing";
inline constexpr std::string_view kDuplicateWorkbookRelationship = "Duplicate workbook relationship";
inline constexpr std::string_view kDuplicateStyles = "Duplicate styles relationship";
inline constexpr std::string_view kDuplicateSharedStrings = "Duplicate shared strings relationship";
inline constexpr std::string_view kInvalidWorkbookRoot = "Invalid workbook root";
inline constexpr std::string_view kDuplicateSheets = "Duplicate sheets collection";
inline constexpr std::string_view kSheetLimit = "Sheet limit";
inline constexpr std::string_view kInvalidSheetName = "Invalid or duplicate sheet name";
inline constexpr std::string_view kSheetIdMissing = "Sheet relationship ID missing";
inline constexpr std::string_view kInvalidVisibility = "Invalid sheet visibility";
inline constexpr std::string_view kNoSheets = "Workbook has no sheets";
inline constexpr std::string_view kSheetRelationshipMissing = "Sheet relationship missing";
inline constexpr std::string_view kRepeatedSheetPart = "Repeated sheet part";
inline constexpr std::string_view kUnsupportedSheetType = "Unsupported sheet relationship type";
inline constexpr std::string_view kInvalidChartsheetRoot = "Invalid chartsheet root";
inline constexpr std::string_view kInvalidStylesRoot = "Invalid styles root";
inline constexpr std::string_view kInvalidSharedStringsRoot = "Invalid shared strings root";
inline constexpr std::string_view kSharedStringNesting = "Invalid shared string nesting";
inline constexpr std::string_view kPrintRangeSheet = "Print range lacks a valid local sheet";
inline constexpr std::string_view kPrintTitles = "Repeated print titles are unavailable";

inline constexpr std::string_view kXlsNote =
    "XLS container validation accepts advisory metadata irregularities for compatibility; workbook records are "
    "checked independently.";
inline constexpr std::string_view kXlsbNote =
    "XLSB validation accepts Excel's advisory compatibility version 0/2; content records are checked "
    "independently.";

// The dispatcher's result: metrics exactly when the reader succeeded and the
// work was not stopped (status Ok, the format's notes), else the status and
// one message.
struct WorkbookOutcome {
    std::optional<XlsxMetrics> metrics;
    scan::Status status = scan::Status::Ok;
    std::vector<std::string> messages;
};

WorkbookOutcome count_controlled(const std::filesystem::path& path, const control::WorkControl& work);

// The XLSX/XLSM reader on its own.
Result<XlsxMetrics> read_controlled(const std::filesystem::path& path, const control::WorkControl& work);

// The shared-string table of a workbook (part at most 2 GiB).
Result<Strings> shared_strings(const package::Package& package, std::string_view part);

// The wrapping cell formats of a styles part (at most 2 MiB).
Result<WrapFormats> wrapping_styles(const package::Package& package, std::string_view part);

}  // namespace quillmere::xlsx
