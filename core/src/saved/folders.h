// The folder tree of a saved scan: locations (a folder of the source tree, a
// ZIP archive in it, or a folder inside nested archives), how one saved
// record is placed below a location, the SQL functions that apply those
// rules inside statements, and the paged folder view with per-node totals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "pages.h"
#include "paper_sizes.h"
#include "saved/location.h"
#include "saved/saved.h"
#include "saved/sqlite.h"
#include "words.h"

namespace quillmere::saved::folders {

inline constexpr std::string_view kLocationTooLarge = "Saved folder location is too large";
inline constexpr std::string_view kInvalidPage = "Invalid saved folder page";
inline constexpr std::string_view kFolderTooLarge = "Saved folder exceeds 8 MiB";

inline constexpr std::size_t kMaxArchiveLevels = 64;
inline constexpr std::size_t kMaxLocationBytes = 8388608;
inline constexpr std::size_t kMaxSearchBytes = 8388608;

// One node of the folder tree. Without archive levels `path` is a folder's
// saved path ("" is the root); with them it is the saved path of the
// outermost ZIP file, and archive element i is a folder path inside level i
// ("" for that archive's root), every element but the last naming the member
// that forms the next level.
struct FolderLocation {
    std::string path;                   // "path"
    std::vector<std::string> archives;  // "archives"

    // "Saved folder location is too large" past 64 levels or 8 MiB of JSON.
    Result<void> validate() const;
    // The enclosing node, or none for the root.
    std::optional<FolderLocation> parent() const;

    std::string to_json_text() const;
    static Result<FolderLocation> from_json_text(std::string_view text);
    // Both keys may be missing; any other key is refused.
    static json::Outcome read_json(json::Reader in, FolderLocation& out);
    void write_json(json::Writer& w) const;
    bool operator==(const FolderLocation&) const = default;
};

// The archive provenance of a saved record (its "archive"), decoded as
// every read decodes it.
using Archive = location::LocationArchive;

// One child node of a location.
struct Child {
    FolderLocation location;  // "location"
    std::string name;         // "name"
    bool is_archive = false;  // "isArchive"

    std::string to_json_text() const;
    static json::Outcome read_json(json::Reader in, Child& out);
    void write_json(json::Writer& w) const;
    bool operator==(const Child&) const = default;
};

// One saved record decoded for comparison with locations.
struct Item {
    std::string path;                  // saved path, or the outermost ZIP file's
    std::vector<std::string> entries;  // archive member paths, "\" read as "/"

    // The rest of the item's path strictly below `location`, or none.
    std::optional<std::string> remainder(const FolderLocation& location) const;
    // The child node of `location` that holds the item, or none (also for a
    // file lying directly in it). `container`: the record is an expanded
    // archive or a ZIP file without a count.
    std::optional<Child> child(const FolderLocation& location, bool container) const;
};

// One argument of a folder SQL function as that function sees it.
struct SqlArg {
    enum class Type : std::uint8_t { Null, Text, Other };
    Type type = Type::Null;
    std::string_view text;
};

// The item and location of one folder-function call: argument 0 the
// record's saved path, 1 its "archive" JSON or NULL, 2 the location JSON.
struct Decoded {
    Item item;
    FolderLocation location;
};
Result<Decoded> decode(SqlArg path, SqlArg archive, SqlArg location, const std::optional<std::string>& style);

// The folder view's request. Every key optional; others refused.
struct FolderQuery {
    FolderLocation location;            // "location": the root by default
    std::optional<std::string> search;  // "search"
    std::uint64_t offset = 0;           // "offset"
    std::uint32_t limit = 100;          // "limit"

    static Result<FolderQuery> from_json_text(std::string_view text);
    static json::Outcome read_json(json::Reader in, FolderQuery& out);
};

// One child node with its totals over the scanned files below it.
struct FolderNode {
    FolderLocation location;
    std::string name;
    bool is_archive = false;
    std::uint64_t files = 0;
    std::uint64_t physical_files = 0;
    std::uint64_t archive_members = 0;
    std::uint64_t pdf_pages = 0;
    std::uint64_t populated_cells = 0;
    words::WordTotals word_counts;
    paper_sizes::PaperSizes paper_sizes;
    pages::PageLedger page_counts;
    std::uint64_t review_files = 0;
    std::uint64_t flagged_files = 0;
    std::uint64_t blocked_files = 0;
    std::uint64_t coverage_issues = 0;
    std::optional<std::uint64_t> record_index;  // an archive node's own ZIP record

    void write_json(json::Writer& w) const;
};

struct FolderPage {
    std::uint64_t total = 0;
    std::optional<std::uint64_t> next_offset;
    std::vector<FolderNode> records;

    std::string to_json_text() const;
    json::Value to_json_value() const;
    void write_json(json::Writer& w) const;
};

// Registers quillmere_child, quillmere_direct_child, quillmere_mixed_pages,
// quillmere_u64_sum and quillmere_in_folder on a snapshot connection, each
// function with its own copy of the scan's source path style. ("register" is
// a keyword, hence the trailing underscore.)
Result<void> register_(sqlite::Connection& connection, const std::optional<std::string>& style);

}  // namespace quillmere::saved::folders
