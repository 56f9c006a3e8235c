// Recovery of a saved scan that did not complete (still "running" because its
// process stopped, or "interrupted", "cancelled" or "failed"): every record
// it holds is copied into a new saved-scan file, whose summary is rebuilt from
// the copied records, keeps what the old summary knew about discovery, and
// which is closed as "interrupted". The source is only read, through a
// private snapshot; the destination must not exist.
//
// The destination appears only once it is a saved scan (Writer::create). A
// recovery that fails or is stopped after that leaves it behind as a saved
// scan in state "running" holding every committed batch of 1,000 records: it
// can be recovered in turn. Once its terminal state is committed the recovery
// succeeds, even when the log cannot yet be folded into the file
// (Writer::Fold::MayWait).
#pragma once

#include <cstdint>
#include <filesystem>

#include "control.h"
#include "base/json.h"
#include "saved/saved.h"
#include "saved/sqlite.h"

namespace quillmere::saved::import {

inline constexpr std::string_view kCompletedScan = "Completed scan: export or open it instead of recovery";
inline constexpr std::string_view kInvalidDiscoveryCompletion = "Invalid discovery completion";
inline constexpr std::string_view kInvalidDiscoveryCoverage = "Invalid discovery coverage";
inline constexpr std::string_view kInvalidCoverageCount = "Invalid summary coverage count";

// The control's activity while records are copied.
inline constexpr std::string_view kRecoveringPath = "Saved records";

// Records per transaction when a derived document is filled.
inline constexpr std::uint64_t kBatchRecords = 1000;

// Recovers `source` into the new file `destination` under a fresh control.
Result<ScanInfo> recover(const std::filesystem::path& source, const std::filesystem::path& destination);
// The same under `control` (cancelled: usually "Export cancelled").
Result<ScanInfo> recover_controlled(const std::filesystem::path& source, const std::filesystem::path& destination,
                                    const control::ScanControl& control);
// The same from an open snapshot; works on a fork, `reader` stays as it was.
Result<ScanInfo> recover_reader_controlled(const Reader& reader, const std::filesystem::path& destination,
                                           const control::ScanControl& control);

// Carries the source summary's "discoveryFinished", "discoveryCoverage" and
// "coverageIssues" over into a rebuilt summary; the coverage count never goes
// down, and raising it makes the summary (and its duplicate check) partial.
Result<void> retain_summary_coverage(json::Value& rebuilt, const json::Value& source);

// Appends grouped into transactions of at most kBatchRecords records on one
// connection. A batch still open when the connection closes is rolled back.
class Batches {
public:
    explicit Batches(sqlite::Connection& connection) : connection_(connection) {}
    // "BEGIN;"
    Result<void> begin();
    // Counts one appended record; every kBatchRecords, "COMMIT; BEGIN;".
    Result<void> appended();
    // "COMMIT;"
    Result<void> commit();

private:
    sqlite::Connection& connection_;
    std::uint64_t count_ = 0;
};

}  // namespace quillmere::saved::import
