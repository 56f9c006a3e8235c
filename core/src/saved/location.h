// Where a saved record's file lives: its path relative to the scan's root
// (the archive's path for a ZIP member), the root and its path style, and a
// key for a member's entry chain, so that a retry can find the file again on
// disk and match fresh records with the saved ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "saved/saved.h"

namespace quillmere::saved::location {

inline constexpr std::string_view kInvalidLocationRecord = "Invalid saved location record";
inline constexpr std::string_view kInvalidArchiveLocation = "Invalid saved archive location";
inline constexpr std::string_view kInvalidProvenance = "Invalid archive provenance";
inline constexpr std::string_view kInvalidEntry = "Invalid archive entry";

// Entries of a member chain that a location accepts.
inline constexpr std::size_t kMaxEntries = 64;

// A record's "archive" as the reads take it: {"path", "entries"} (both
// required, other members ignored) or [path, entries]; "path" is the saved
// path of the outermost ZIP file, "entries" the member path at each level,
// outermost first.
struct LocationArchive {
    std::string path;
    std::vector<std::string> entries;

    static json::Outcome read_json(json::Reader in, LocationArchive& out);
    bool operator==(const LocationArchive&) const = default;
};

// The record's "archive" as a location reads it, from its JSON text (as the
// location's statement extracts it) or its value: decoded as
// LocationArchive (the JSON reader's error), with 1 to kMaxEntries entries
// (kInvalidArchiveLocation).
Result<LocationArchive> read_archive_text(std::string_view text);
Result<LocationArchive> read_archive(const json::Value& archive);

// The record rules for the members the location read takes beyond those
// every record meets ("recordType" "file" or "discoveryIssue" and
// "relativePath" text, which validate_record checks first); the record rules
// run it, so that every stored record has a location: "kind" and
// "retrySourceRoot" absent, null or text (kInvalidLocationRecord); an
// "archive" other than absent or null as read_archive takes it, in its
// object form (kInvalidArchiveLocation for the array form).
Result<void> check_place(const json::Value& record);

struct SavedFileLocation {
    std::string record_type;           // "file" or "discoveryIssue"
    std::string relative_path;         // as stored
    std::string path;                  // relative to the root; the archive's path for a member
    std::optional<std::string> kind;   // the record's "kind"
    std::optional<std::string> root;   // the folder `path` is relative to
    std::optional<std::string> style;  // "posix", "windows" or none
    std::optional<LocationArchive> archive;
    std::int64_t seq = 0;
    bool operator==(const SavedFileLocation&) const = default;
};

// "\\" + anything, or a letter, ":" and "/" or "\".
bool windows_root(std::string_view text);

// The location path `path` made relative to `root` under `style` (backslashes
// turned into slashes for "windows"; a root that is not absolute leaves it
// alone).
std::string relative_to_root(std::string path, const std::optional<std::string>& root,
                             const std::optional<std::string>& style);

}  // namespace quillmere::saved::location

namespace quillmere::saved::corrections {

// The text key of a record's member chain: "null" without
// "/archive/entries", else the compact JSON array of the entries with every
// backslash turned into a slash. kInvalidProvenance when "entries" is not an
// array, kInvalidEntry when an entry is not text.
Result<std::string> entries_key(const json::Value& record);

}  // namespace quillmere::saved::corrections
