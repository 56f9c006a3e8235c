// The cell and tab inventory of one workbook, stored under "xlsx" in a file
// record's metrics. Every workbook reader fills one; the scan reads its
// populated_cells; the store, the queries and the worker protocol read it back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "xlsx/layout.h"

namespace quillmere::xlsx {

// Tab visibilities as the records spell them.
inline constexpr std::string_view kVisible = "visible";
inline constexpr std::string_view kHidden = "hidden";
inline constexpr std::string_view kVeryHidden = "veryHidden";

// The parser version that XLSX and XLSM records leave out.
inline constexpr std::string_view kXlsxParserVersion = "quillmere-xlsx/1";

// One worksheet. Keys in declaration order: "name", "visibility",
// "populatedCells", "populatedRows", "formulaCells", "hiddenPopulatedCells".
struct SheetMetrics {
    std::string name;
    std::string visibility;
    std::uint64_t populated_cells = 0;
    std::uint64_t populated_rows = 0;
    std::uint64_t formula_cells = 0;
    std::uint64_t hidden_populated_cells = 0;
    // The sheet's print geometry, in memory only: never written, read back
    // or compared.
    layout::SheetLayout layout{};

    void write_json(json::Writer& w) const;
    // Every member required, other members ignored; the array form is read too.
    static json::Outcome read_json(json::Reader in, SheetMetrics& out);
    // The name, visibility and counts; the layout is left out.
    bool operator==(const SheetMetrics& other) const {
        return name == other.name && visibility == other.visibility && populated_cells == other.populated_cells &&
               populated_rows == other.populated_rows && formula_cells == other.formula_cells &&
               hidden_populated_cells == other.hidden_populated_cells;
    }
};

// One chart sheet: "name", "visibility".
struct Chartsheet {
    std::string name;
    std::string visibility;

    void write_json(json::Writer& w) const;
    static json::Outcome read_json(json::Reader in, Chartsheet& out);
    bool operator==(const Chartsheet&) const = default;
};

struct XlsxMetrics {
    std::optional<std::string> format;          // "format": "XLSB", "XLS", "ODS"; none for XLSX/XLSM
    std::optional<std::string> parser_version;  // "parserVersion"; none for XLSX/XLSM
    std::uint64_t worksheet_count = 0;          // "worksheetCount"
    std::uint64_t populated_cells = 0;          // "populatedCells"
    std::uint64_t populated_rows = 0;           // "populatedRows"
    std::uint64_t formula_cells = 0;            // "formulaCells"
    std::uint64_t hidden_populated_cells = 0;   // "hiddenPopulatedCells"
    std::uint64_t chartsheet_count = 0;         // "chartsheetCount"
    std::vector<SheetMetrics> sheets;           // "sheets", workbook order
    std::vector<Chartsheet> chartsheets;        // "chartsheets", workbook order

    // A record whose counts are the lengths of the lists and the sums over
    // the worksheets; "Workbook metric overflow" when a sum passes 2^64-1.
    static quillmere::Result<XlsxMetrics, std::string> from_sheets(std::optional<std::string> format,
                                                        std::optional<std::string> parser_version,
                                                        std::vector<SheetMetrics> sheets,
                                                        std::vector<Chartsheet> chartsheets);

    // The record as a JSON value (objects sorted by key); absent format and
    // parserVersion are left out. Cannot fail. write_json writes the members
    // in declaration order (json::to_value / json::Writer use it).
    json::Value to_json() const;
    void write_json(json::Writer& w) const;

    // Reads a stored record as the worker protocol does: format and
    // parserVersion text, null or missing; the six counts required unsigned
    // 64-bit integers; "sheets" and "chartsheets" lists ("Missing worksheets",
    // "Missing chartsheets"), their entries' members required, other members
    // ignored. Counts are not compared with the lists. Errors are the JSON
    // reader's texts or the two above. A value that is not an object reads
    // like an object without members.
    static json::ReadResult<XlsxMetrics> from_json(const json::Value& value);
    static json::Outcome read_json(json::Reader in, XlsxMetrics& out);

    bool operator==(const XlsxMetrics&) const = default;
};

inline constexpr std::string_view kWorkbookMetricOverflow = "Workbook metric overflow";
inline constexpr std::string_view kMissingWorksheets = "Missing worksheets";
inline constexpr std::string_view kMissingChartsheets = "Missing chartsheets";

}  // namespace quillmere::xlsx
