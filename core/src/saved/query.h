// The file table of a saved-scan report: the request record, its scopes and
// sort orders, the derived read table that filtering and sorting run on, its
// text functions, and the page of records it answers.
//
// Everything that comes from a request reaches SQL as a bound parameter;
// only the fixed texts below (clauses, column names, order texts) are
// spliced into statements.
//
// Every derived object (the read table, the duplicates table, the per-type
// totals and their indexes) lives in the TEMP schema of the reader's own
// connection, which SQLite keeps in files of the temporary folder ($TMPDIR
// when set, as for the private copy): the document can hold nothing of that
// schema, so an object of the same name in it is never read or touched, and
// the copy itself is never written. Each connection (a reader and each of
// its forks) builds its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "saved/duplicate_groups.h"
#include "saved/folders.h"
#include "saved/saved.h"
#include "saved/sqlite.h"

namespace quillmere::saved {

// Messages of the file query, kept together.
namespace msg {
inline constexpr std::string_view kPageBounds = "Page limit must be 1..1000 and offset must fit i64";
inline constexpr std::string_view kTooManyCriteria = "At most 1000 types and outcomes can be selected";
inline constexpr std::string_view kCriteriaOverflow = "Saved query criteria are too large";
inline constexpr std::string_view kCriteriaTooLarge = "Saved query criteria exceed 8 MiB";
inline constexpr std::string_view kRecordIndex = "Invalid record index";
inline constexpr std::string_view kBeforeBeyond = "Previous page boundary exceeds matching records";
}  // namespace msg

// Bounds shared by the paged reads.
inline constexpr std::uint32_t kMaxPageLimit = 1000;
inline constexpr std::uint64_t kMaxOffset = 9223372036854775807ull;
inline constexpr std::size_t kPageBytes = 8388608;
inline constexpr std::size_t kMaxCriteriaBytes = 8388608;
inline constexpr std::size_t kMaxListEntries = 1000;

// Which records a file query considers at all.
enum class RecordScope : std::uint8_t { All, Files, Review, NotCounted, Coverage, UnscannedFolders };
inline constexpr std::string_view kScopeNames[] = {"all", "files", "review", "notCounted", "coverage", "unscannedFolders"};
json::Outcome read_json(json::Reader in, RecordScope& out);
void write_json(json::Writer& w, RecordScope scope);

// A sort order of the file table: one column of the derived read table.
class Sort {
public:
    enum Value : std::uint8_t {
        Completion,
        Path,
        Name,
        Type,
        Size,
        Outcome,
        PdfPages,
        Pages,
        CountMethod,
        PopulatedCells,
        Modified,
    };
    constexpr Sort(Value v = Completion) : value_(v) {}
    constexpr operator Value() const { return value_; }

    std::string_view json_name() const;
    // The capitalised name used in the names of the derived sort indexes.
    std::string_view display_name() const;
    // The column of quillmere_read_records it sorts by.
    std::string_view column() const;
    bool nullable() const;

    // The ORDER BY text for a sort, its direction and the paging direction
    // (`before`: the page is read backwards from a boundary). Forwards it is
    // also the column list of the sort's derived index.
    static std::string order_by(Sort sort, bool descending, bool before);

    static json::Outcome read_json(json::Reader in, Sort& out);
    void write_json(json::Writer& w) const;

private:
    Value value_;
};
inline constexpr std::string_view kSortNames[] = {"completion", "path", "name", "type", "size", "outcome",
                                                  "pdfPages", "pages", "countMethod", "populatedCells", "modified"};

// One page request of the file table. Every key optional; others refused.
struct Query {
    RecordScope scope = RecordScope::All;                        // "scope"
    std::uint32_t limit = 100;                                   // "limit": 1..1000
    std::uint64_t offset = 0;                                    // "offset": at most 2^63-1
    std::optional<std::string> folder;                           // "folder": path prefix
    std::optional<folders::FolderLocation> location;             // "location"
    std::optional<std::string> search;                           // "search": folded substring
    std::optional<std::string> kind;                             // "kind": merged into kinds
    std::optional<std::string> outcome;                          // "outcome": merged into outcomes
    std::optional<duplicates::DuplicateIdentity> duplicate;      // "duplicate"
    std::vector<std::string> kinds;                              // "kinds": at most 1000
    std::vector<std::string> outcomes;                           // "outcomes": at most 1000
    Sort sort = Sort::Completion;                                // "sort"
    bool descending = false;                                     // "descending"
    std::optional<std::uint64_t> before;                         // "before": page backwards
    bool include_details = true;                                 // "includeDetails"
    bool direct_children = false;                                // "directChildren"
    std::optional<std::uint64_t> record_index;                   // "recordIndex"

    static Result<Query> from_json_text(std::string_view text);
    static json::Outcome read_json(json::Reader in, Query& out);
};

// One page of saved records.
struct Page {
    std::uint64_t offset = 0;
    std::uint64_t total = 0;
    std::optional<std::uint64_t> next_offset;
    // Stored records with "recordIndex" (and a missing "fileId") set to seq.
    std::vector<json::Value> records;

    std::string to_json_text() const;
    json::Value to_json_value() const;
    void write_json(json::Writer& w) const;
};

namespace detail {
// A database result as the store's result.
template <class T>
Result<T> db(sqlite::Result<T> r) {
    if (!r.ok()) return err(from_db(std::move(r).error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(r).value();
    }
}

// A request record read from JSON text, a reader's error as the store's.
template <class T>
Result<T> read_text(std::string_view text) {
    auto v = json::from_text<T>(text);
    if (!v.ok()) return err(from_json(std::move(v).error()));
    return std::move(v).value();
}

// A count column that must not be negative, and a sum column holding the
// decimal text of an unsigned 64-bit number; anything else is a conversion
// error.
Result<std::uint64_t> count_column(const sqlite::Statement& st, int column);
Result<std::uint64_t> sum_column(const sqlite::Statement& st, int column);

// Whether the TEMP schema of `connection` holds an object of `type`
// ("table", "index") named `name`.
Result<bool> temp_has(sqlite::Connection& connection, std::string_view type, std::string_view name);
// Runs `sql`, statements that write only the TEMP schema, on a reader's
// read-only connection: query_only is lifted for them alone. A failure that
// the temporary folder's disk caused is marked as its own by the connection.
// The statements derive their tables from the stored payloads with SQLite's
// JSON functions: a failure on a payload that is not JSON names the first
// damaged record (saved::damaged_record).
Result<void> temp_exec(sqlite::Connection& connection, const std::string& sql);

// An enumeration name (or its one-key object form); any other JSON type is
// refused as an invalid type expecting `expected` ("enum Sort").
json::Outcome read_name(json::Reader in, std::span<const std::string_view> names, std::string_view expected,
                        std::size_t& index);
}  // namespace detail

// Registers the text functions quillmere_fold (full Unicode lower case) and
// quillmere_name (the part after the last "/") on a connection.
Result<void> query_functions(sqlite::Connection& connection);

// The record predicates of the derived read table, as fixed SQL texts over
// `records` (other statements over `records` use them too).
namespace predicate {
// A file, not a folder record.
extern const std::string_view kFile;
// An expanded archive, or a ZIP file without a count not uncounted by rule.
extern const std::string_view kContainer;
// A file with warnings or a problem outcome, not marked reviewed.
extern const std::string_view kReview;
// A file that was not counted.
extern const std::string_view kNotCounted;
// A coverage item.
extern const std::string_view kCoverage;
// A file that still needs a decision, in a scan whose image profile leaves
// still images uncounted (`images_uncounted`: such an image is then settled
// by the user's choice, as saved::still_images_uncounted and
// saved::uncounted_still_image tell) or counts them.
std::string unresolved(bool images_uncounted);
// The payload with the sheet inventories removed, unless its page count is
// one of the spreadsheet routes whose check needs them.
extern const std::string_view kPayloadWithoutSheets;
}  // namespace predicate

}  // namespace quillmere::saved
