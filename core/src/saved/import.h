// Import of a legacy journal: a JSON-lines file of record objects, with a
// terminal summary object on the last line when its scan ended, turned into
// a new saved-scan file. Every line is checked, the records are copied in
// journal order, the summary is rebuilt from them and checked against the
// journal's own totals, and the journal's scan metadata is carried over.
//
// The journal is only read. The destination must not exist, and appears
// only once it is a saved scan (Writer::create); an import that fails or is
// stopped after that leaves it behind as a saved scan in state "running"
// holding every committed batch of 1,000 records (it can be recovered or
// deleted). Once its terminal state is committed the import succeeds, even
// when the log cannot yet be folded into the file (Writer::Fold::MayWait).
//
// The recovery of interrupted scans (saved/recovery.h) and the summary
// rebuild (saved/summary.h) share this namespace.
#pragma once

#include <filesystem>
#include <string_view>

#include "saved/recovery.h"
#include "saved/saved.h"
#include "saved/summary.h"

namespace quillmere::saved::import {

inline constexpr std::string_view kLineTooLong = "Legacy journal record exceeds 4 MiB";
inline constexpr std::string_view kAfterSummary = "Records after terminal summary";
inline constexpr std::string_view kInvalidScanId = "Invalid legacy scan ID";
inline constexpr std::string_view kMixedScanIds = "Mixed or missing scan IDs";
inline constexpr std::string_view kSummarySchema = "Unsupported summary schema";
inline constexpr std::string_view kInvalidStatus = "Invalid legacy scan status";
inline constexpr std::string_view kMissingFileId = "Missing legacy file ID";
inline constexpr std::string_view kInvalidFileId = "Invalid legacy file ID";
inline constexpr std::string_view kTotalsMismatch = "Journal summary totals do not match completed records";
inline constexpr std::string_view kInvalidPathStyle = "Invalid source path style";
inline constexpr std::string_view kInvalidSourceFolder = "Invalid original source folder";

// The longest journal line, its line feed included.
inline constexpr std::size_t kMaxLineBytes = 4194304;

// Imports the journal at `journal` into the new file `destination`. Runs to
// the end; it cannot be cancelled. The first line is checked before the
// destination is created: a file that is not a journal leaves nothing; a
// later failure leaves the destination "running" with its committed records.
Result<ScanInfo> import_journal(const std::filesystem::path& journal, const std::filesystem::path& destination);
// The same, stopped by `control` ("Export cancelled"): before the
// destination appears, which then leaves nothing, or at the next journal
// line, which leaves it "running" as a failure does.
Result<ScanInfo> import_journal_controlled(const std::filesystem::path& journal,
                                           const std::filesystem::path& destination,
                                           const control::ScanControl& control);

}  // namespace quillmere::saved::import
