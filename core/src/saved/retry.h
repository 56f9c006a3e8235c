// Single-file retry: one saved record recounted from a folder the user hands
// over for the purpose, written as a new revision of the saved scan.
//
// The retry scans only the retried item: the file itself (the whole ZIP for a
// ZIP container or one of its members) or the folder a folder record stands
// for. Every other saved record is copied unchanged; the saved records of the
// retried item are replaced by the fresh ones, each carrying where and when
// it was recounted ("retrySourceRoot", "retryUtc", "retryOptions") and the
// result it replaces ("originalResult"). A user's correction on a replaced
// file is applied again to its fresh result, except on the retried record.
//
// A record whose path shows a file name that is not UTF-8 (it carries
// scan::msg::kNameNotUtf8) names no entry exactly: it is never retried, and
// no retry replaces or removes it. A folder retry adds the fresh record of
// such a name as a new file, except where a kept saved record of such a name
// shows the same path (it may stand for the very same file): that fresh
// record stays out, and the retried folder gets a coverage issue that says
// so (kAlikeNotRetried), so the revision never reads as complete. A file that
// is not a ZIP stands for the retried record only, so no other record with
// the same path is touched.
//
// A retry that a password request would refuse, where nothing asks for a
// password any more but a file stopped at a limit, names that limit with the
// text the scan's record gives (kStoppedAtLimit).
//
// Saved and fresh records are matched on their paths relative to the root:
// a saved path stored as an absolute path below the root (as imported
// journals hold them) is matched without the root. A folder retry leaves the
// program's own output out of the recount: the document being revised with
// its log and shared-memory files, and its report folder beside it
// ("X.quillmere.reports").
//
// The retry counts the way the saved scan did: its options are rebuilt from
// the settings stored with the scan. A document password given for the retry
// reaches only the scan; it is never stored or shown.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "control.h"
#include "base/json.h"
#include "saved/revisions.h"
#include "saved/saved.h"
#include "scan.h"

namespace quillmere::saved::corrections {

inline constexpr std::string_view kUnsafePath = "Saved source path is not a safe relative path";
inline constexpr std::string_view kChooseFolder = "Choose a source folder";
inline constexpr std::string_view kSymbolicLink = "Retry source contains a symbolic link";
inline constexpr std::string_view kOutsideFolder = "Retry source is outside the selected folder";
inline constexpr std::string_view kSeparateFolder = "Choose a revision folder separate from the retry source";
inline constexpr std::string_view kNowAFolder = "Saved file is now a folder";
inline constexpr std::string_view kZipPasswords = "This ZIP needs different passwords. Unlock copies and scan again.";
inline constexpr std::string_view kDidNotFinish = "Retry did not finish; the saved result is unchanged";
inline constexpr std::string_view kStillLocked = "The file is still locked or unreadable; check the password";
inline constexpr std::string_view kCannotReopen = "Saved path cannot be reopened exactly";
inline constexpr std::string_view kStoppedAtLimit = "The file stopped at a limit: {}";
// The retried item, or a folder on its way, is not in the folder handed
// over: the item's path relative to that folder (a ZIP member's archive), and
// the folder as given.
inline constexpr std::string_view kNotInFolder = "{} is not in {}";
inline constexpr std::string_view kAlikeNotRetried =
    "Files whose names are not valid UTF-8 and show like saved ones were not retried; their saved records are kept";

// The range a retry brings the saved numbers back into.
inline constexpr std::uint64_t kMinMemoryBudget = 67108864;
inline constexpr std::uint64_t kMaxMemoryBudget = 536870912;
inline constexpr std::uint64_t kMinTimeoutMs = 1000;
inline constexpr std::uint64_t kMaxTimeoutMs = 86400000;

// The options of a retry scan rebuilt from the scan's saved settings (the
// defaults for a scan saved without them), numbers clamped into the range a
// scan accepts, profiles checked with the messages a user sees when
// starting a scan. The control is `control`; no password.
Result<scan::ScanOptions> options(const Reader& reader, const control::ScanControl& control);

// The retried item below `root` (canonical): every component is examined
// without following links; the canonical result must lie inside `root`.
Result<std::filesystem::path> resolve(const std::filesystem::path& root, std::string_view location_path);

// The error of a retry whose item `location_path` is missing from `folder`:
// kNotInFolder, of the store's own kind (shown as it is, with no role), its
// `path` the item's path.
Error not_in_folder(std::string_view location_path, const std::filesystem::path& folder);

// Whether a fresh record improves on the saved record it replaces (none: it
// replaces nothing).
bool improved(const json::Value& fresh, const json::Value* saved);

// The facts of a finished retry scan; kDidNotFinish when it was stopped or
// did not finish its discovery.
Result<RetryFacts> retry_facts(const scan::ScanSummary& summary, std::uint64_t fresh_coverage_records,
                               const control::ScanControl& control);

// Recounts the record with seq `record_index` from `authorised_folder` and
// writes the new revision at `destination`. Runs on the calling thread; the
// retry scan works under `control`.
Result<ScanInfo> retry_record(Reader& reader, const std::filesystem::path& destination, std::int64_t record_index,
                              const std::filesystem::path& authorised_folder,
                              const std::optional<scan::ScanPassword>& password, const control::ScanControl& control);

}  // namespace quillmere::saved::corrections
