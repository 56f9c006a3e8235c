// The summary block of a saved-scan report (the ledger), the totals by file
// type, and the checked unsigned sum aggregate that both of them and the
// folder view use, because SQLite's own integer sums are signed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "pages.h"
#include "paper_sizes.h"
#include "saved/saved.h"
#include "saved/sqlite.h"
#include "words.h"

namespace quillmere::saved::report {

inline constexpr std::string_view kInvalidPageCount = "Invalid page count";
inline constexpr std::string_view kInvalidPageBasis = "Invalid page basis";
inline constexpr std::string_view kTotalOverflow = "Report total overflow";
inline constexpr std::string_view kInvalidTypePage = "Invalid type page";
inline constexpr std::string_view kSumArgument = "quillmere_u64_sum takes decimal unsigned 64-bit text";

inline constexpr std::string_view kConversion = "Saved total is not an unsigned 64-bit number";

// A decimal unsigned 64-bit number: an optional "+", then ASCII digits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

// Adds `value` to `total`; "Report total overflow" (total unchanged) past
// 2^64-1.
Result<void> add(std::uint64_t& total, std::uint64_t value);

// Registers quillmere_u64_sum on a connection (again: replaces it).
Result<void> register_aggregates(sqlite::Connection& connection);

// Registers, for building the stored per-type table, quillmere_u64_kept (the
// same sum, stopping where quillmere_u64_sum would raise an error) and
// quillmere_u64_fault(a, b, c, d, e, f) (those six sums, in argument order
// row by row: 1 when the first error would be the argument's, 2 when it
// would be the overflow, NULL when none).
Result<void> register_kept_aggregates(sqlite::Connection& connection);
// The error quillmere_u64_sum raises for a quillmere_u64_fault value, as a
// statement step reports it.
Error sum_fault_error(std::int64_t fault);

// The running state of one quillmere_u64_sum group.
struct UnsignedSum {
    bool present = false;
    std::uint64_t total = 0;
};

// ---------------------------------------------------------------- ledger

struct PdfLedger {
    std::uint64_t files = 0;
    std::uint64_t pages = 0;
    void write_json(json::Writer& w) const;
};

struct WorkbookLedger {
    std::uint64_t files = 0;
    std::uint64_t populated_cells = 0;
    std::uint64_t populated_rows = 0;
    std::uint64_t formula_cells = 0;
    std::uint64_t hidden_populated_cells = 0;
    std::uint64_t worksheets = 0;
    std::uint64_t chartsheets = 0;
    void write_json(json::Writer& w) const;
};

struct BasisPages {
    std::uint64_t counted = 0;
    std::uint64_t rendered = 0;
    std::uint64_t estimated = 0;
    std::uint64_t assigned = 0;
    void write_json(json::Writer& w) const;
};

struct AuditLedger {
    std::uint64_t unresolved_files = 0;
    BasisPages spreadsheet_pages;
    std::uint64_t spreadsheets_without_pages = 0;
    std::uint64_t standard_grid_files = 0;
    std::uint64_t standard_grid_pages = 0;
    // Distinct {"methodVersion","profile"} objects of standard-grid counts,
    // in byte order of their compact text.
    std::vector<json::Value> standard_grid_profiles;
    std::uint64_t containers_without_pages = 0;
    std::uint64_t extra_coverage = 0;
    std::uint64_t extra_review = 0;
    void write_json(json::Writer& w) const;
};

struct ReportLedger {
    std::uint64_t files = 0;
    std::uint64_t physical_files = 0;
    std::uint64_t archive_members = 0;
    std::uint64_t zip_containers = 0;
    std::uint64_t folder_issues = 0;
    std::uint64_t coverage_records = 0;
    std::uint64_t review_files = 0;
    std::uint64_t not_counted_files = 0;
    std::uint64_t provisional_files = 0;
    PdfLedger pdf;
    WorkbookLedger xlsx;
    words::WordTotals word_counts;
    paper_sizes::PaperSizes paper_sizes;
    pages::PageLedger page_counts;
    AuditLedger audit;
    std::optional<bool> discovery_finished;
    std::optional<std::string> discovery_coverage;

    // Compact text, keys in declaration order.
    std::string to_json_text() const;
    // As a general value (keys then sorted).
    json::Value to_json_value() const;
    void write_json(json::Writer& w) const;
};

// ---------------------------------------------------------------- types

struct TypeRollup {
    std::uint64_t unresolved_files = 0;
    std::uint64_t pages = 0;
    std::uint64_t counted = 0;
    std::uint64_t rendered = 0;
    std::uint64_t estimated = 0;
    std::uint64_t assigned = 0;
    std::uint64_t measured = 0;
    std::uint64_t cells = 0;
    std::uint64_t spreadsheets = 0;
    std::uint64_t excluded = 0;
    std::uint64_t containers = 0;
    void write_json(json::Writer& w) const;
};

struct TypeCount {
    std::string extension;
    std::uint64_t files = 0;
    std::uint64_t page_counted_files = 0;
    std::uint64_t page_uncounted_files = 0;
    std::uint64_t page_profile_unknown_files = 0;
    TypeRollup rollup;
    void write_json(json::Writer& w) const;
};

struct TypePage {
    std::uint64_t total = 0;
    std::optional<std::uint64_t> next_offset;
    std::vector<TypeCount> records;

    std::string to_json_text() const;
    json::Value to_json_value() const;
    void write_json(json::Writer& w) const;
};

namespace detail {
// Whether a validated record is a file that still needs a decision, as the
// ledger counts it: the C++ form of predicate::unresolved (saved/query.h),
// which the type totals and the folder view use; the two agree on every
// record. `images_uncounted`: the scan's image profile leaves still images
// uncounted.
bool needs_decision(const json::Value& record, const std::optional<std::string>& style, bool images_uncounted);
}  // namespace detail

}  // namespace quillmere::saved::report
