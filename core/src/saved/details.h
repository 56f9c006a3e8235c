// The per-file inspector's long lists (worksheets, chart sheets, warnings)
// of one saved record, paged inside SQLite so that a huge list is never
// loaded whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "saved/saved.h"
#include "saved/validation.h"

namespace quillmere::saved::details {

inline constexpr std::string_view kInvalidBounds = "Invalid saved-detail identity or page bounds";
inline constexpr std::string_view kInvalidCount = "Invalid saved detail count";
inline constexpr std::string_view kInvalidDiagnostics = "Invalid saved diagnostics";
inline constexpr std::string_view kInvalidDiagnostic = "Invalid saved diagnostic";
// The record rules' texts for the sheet lists (saved::validate_sheet).
inline constexpr std::string_view kNotAnArray = msg::kSheetList;
inline constexpr std::string_view kInvalidSheet = msg::kInvalidSheet;
inline constexpr std::string_view kInvalidWorksheet = msg::kInvalidWorksheet;

enum class DetailSection : std::uint8_t { Worksheets, Chartsheets, Diagnostics };
inline constexpr std::string_view kSectionNames[] = {"worksheets", "chartsheets", "diagnostics"};
json::Outcome read_json(json::Reader in, DetailSection& out);
void write_json(json::Writer& w, DetailSection section);

struct DetailQuery {
    std::int64_t record_index = 0;                         // "recordIndex" (required)
    DetailSection section = DetailSection::Worksheets;     // "section"
    std::uint64_t offset = 0;                              // "offset"
    std::uint32_t limit = 100;                             // "limit"

    static Result<DetailQuery> from_json_text(std::string_view text);
    static json::Outcome read_json(json::Reader in, DetailQuery& out);
};

struct DetailPage {
    std::int64_t record_index = 0;
    DetailSection section = DetailSection::Worksheets;
    std::uint64_t total = 0;
    std::optional<std::uint64_t> reported_total;
    std::optional<std::uint64_t> next_offset;
    std::vector<json::Value> records;

    std::string to_json_text() const;
    json::Value to_json_value() const;
    void write_json(json::Writer& w) const;
};

}  // namespace quillmere::saved::details
