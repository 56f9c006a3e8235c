// Revisions of a saved scan. A correction, an undo or a retry never changes
// the saved-scan file it reads: each writes a complete new file, the next
// revision of the same scan, at a destination the caller chose.
//
// The new file is built in a private staging folder next to the destination
// (".quillmere-revision-" + 6 random characters), closed as a finished scan
// with the source's terminal state and times, and only then published by a
// hard link at the destination, which never replaces anything. The last stop
// test of the work's control comes just before the link: a stop seen up to
// there leaves nothing at the destination, and a revision once linked
// stands, unless the sync of the folder that receives its name fails: it
// is then taken back (saved::settle_published). The staging folder goes, with everything in it, on every way out;
// one that a process killed outright left goes at the next staging in the
// same folder (saved::stage).
//
// Calling order: revision_writer; the caller's appends to `writer`, in the
// order the new file is to hold its records; finish_revision; then drop the
// revision in progress, whatever finish_revision returned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "saved/corrections.h"
#include "saved/saved.h"
#include "base/scratch.h"

namespace quillmere::saved::corrections {

inline constexpr std::string_view kInvalidDestination = "Invalid revision destination";
inline constexpr std::string_view kDestinationExists = "Revision destination already exists";
inline constexpr std::string_view kRevisionOverflow = "Revision overflow";
inline constexpr std::string_view kCoverageOverflow = "Coverage overflow";
inline constexpr std::string_view kNothingToUndo = "No saved correction to undo";

inline constexpr std::string_view kStagingPrefix = kRevisionStaging;
inline constexpr std::string_view kRevisionFile = "revision.quillmere";

// What a retry hands to the revision's finish: the retry scan's warnings,
// its coverage issues that no record carries, and whether it was partial.
struct RetryFacts {
    std::vector<std::string> warnings;
    std::uint64_t issues = 0;
    bool partial = false;
    bool operator==(const RetryFacts&) const = default;
};

// A revision being written. Members are dropped bottom up: the writer's
// connection closes before the staging folder is removed.
struct RevisionInProgress {
    scratch::Folder staging;
    std::filesystem::path file;  // staging / "revision.quillmere"
    Writer writer;
};

// The path made absolute against the working folder without touching the
// file system: "." components and repeated separators drop out, ".." stays.
Result<std::filesystem::path> absolute_destination(const std::filesystem::path& destination);

// Checks the destination (it and its "-wal", "-shm" and "-journal" siblings
// must not exist), stages the revision file and opens its writer with the
// source's scan information, revision raised by one and state "running".
Result<RevisionInProgress> revision_writer(const ScanInfo& source, const std::filesystem::path& destination);

// Rebuilds the revision's summary and coverage, finishes the file with the
// source's state and times and links it at `destination` (the caller's path,
// as given to revision_writer). Consumes the writer. A stop of `publishing`,
// the control of the work the revision comes from, seen before the link
// (publication_checkpoint) fails with "Export cancelled" and publishes
// nothing.
Result<ScanInfo> finish_revision(Reader& source, const std::filesystem::path& destination,
                                 const std::filesystem::path& revision_file, Writer writer,
                                 const std::optional<RetryFacts>& retry, const control::ScanControl& publishing);

// Applies `correction` to the record with seq `record_index` (none: undoes
// the correction it carries) and writes the result as a new revision at
// `destination`. Every other record is copied unchanged, in order.
// Cancellation through the reader's control reports "Export cancelled".
Result<ScanInfo> apply_correction(Reader& reader, const std::filesystem::path& destination, std::int64_t record_index,
                                  const std::optional<Correction>& correction);

namespace detail {
// The count of the source's records that are coverage issues (the report
// ledger's "coverageRecords").
Result<std::uint64_t> coverage_records(Reader& source);
}  // namespace detail

}  // namespace quillmere::saved::corrections
