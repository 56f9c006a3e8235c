// The services' record of a saved scan's information, decoded from the
// scan-information JSON that SavedResults::info, apply_correction,
// retry_record and DocumentRecovery::run_snapshot return.
//
//   auto info = SavedScanInfo::from_json_text(view->info().value());
//   if (!info) return fail(info.error().text());   // the document does not open
//   if (info->state == "completed") ...;            // texts compared exactly
//
// Read-only values, never written back: keep the decoded text beside the
// record where the text itself is needed. The records name a subset of what
// the engine writes; every other key is ignored, "declaredSourcePathStyle"
// included (the field reads "sourcePathStyle"). Decoding follows
// services/records.h: a required key missing or null fails, an optional one
// missing or null is absent, a value of the wrong type fails (counts are
// JSON integers from 0 to 2^64 - 1), and a failure anywhere fails the whole
// record. Keys are taken in a fixed order, which decides the failure
// reported first. No value is validated beyond its type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "services/records.h"
#include "services/scan_settings.h"

namespace quillmere::production {

// The largest scan-information text read (the store's metadata bound).
inline constexpr std::size_t kMaxScanInfoBytes = 64u << 20;

// One subtotal of the page ledger.
struct ReportPDF {
    std::uint64_t files = 0;
    std::uint64_t pages = 0;
    static constexpr std::string_view kKeys[] = {"files", "pages"};
    static auto tie(auto& r) { return std::tie(r.files, r.pages); }
};

struct SavedPageTotals {
    std::uint64_t countedRendered = 0;
    std::uint64_t withEstimates = 0;
    std::uint64_t withAssignments = 0;
    std::uint64_t withEstimatesAssignments = 0;
    static constexpr std::string_view kKeys[] = {"countedRendered", "withEstimates", "withAssignments",
                                                 "withEstimatesAssignments"};
    static auto tie(auto& t) {
        return std::tie(t.countedRendered, t.withEstimates, t.withAssignments, t.withEstimatesAssignments);
    }
};

// Every field required.
struct SavedPageLedger {
    ReportPDF counted;
    ReportPDF rendered;
    ReportPDF estimated;
    ReportPDF assigned;
    std::uint64_t filesWithoutCount = 0;
    std::uint64_t filesWithoutProfile = 0;
    SavedPageTotals totals;
    static constexpr std::string_view kKeys[] = {"counted",           "rendered",            "estimated", "assigned",
                                                 "filesWithoutCount", "filesWithoutProfile", "totals"};
    static auto tie(auto& l) {
        return std::tie(l.counted, l.rendered, l.estimated, l.assigned, l.filesWithoutCount, l.filesWithoutProfile,
                        l.totals);
    }
};

// The duplicate summary; "knownGroups" is not read.
struct SavedDuplicates {
    std::string status;  // "notRequested", "complete" or "partial"
    std::optional<std::uint64_t> checked;
    std::optional<std::uint64_t> groups;  // the number of groups
    std::optional<std::uint64_t> files;
    std::optional<std::uint64_t> additionalCopies;
    static constexpr std::string_view kKeys[] = {"status", "checked", "groups", "files", "additionalCopies"};
    static auto tie(auto& d) { return std::tie(d.status, d.checked, d.groups, d.files, d.additionalCopies); }
};

// The scan summary; every field optional.
struct SavedSummary {
    std::optional<SavedPageLedger> pageCounts;
    std::optional<bool> discoveryFinished;
    std::optional<std::string> discoveryCoverage;
    std::optional<std::uint64_t> files;
    std::optional<std::uint64_t> verifiedDocuments;
    std::optional<std::uint64_t> verifiedPdfPages;
    std::optional<std::uint64_t> verifiedPopulatedCells;
    std::optional<std::uint64_t> reviewItems;
    std::optional<std::vector<std::string>> warnings;
    std::optional<std::string> qpdfVersion;
    std::optional<std::string> xlsxParserVersion;
    std::optional<std::string> ruleVersion;  // absent in the engine's summaries
    std::optional<std::uint64_t> concurrency;
    std::optional<std::uint64_t> memoryBudgetBytes;
    std::optional<std::uint64_t> sampledPeakMemoryBytes;
    std::optional<SavedDuplicates> duplicates;
    static constexpr std::string_view kKeys[] = {
        "pageCounts",  "discoveryFinished", "discoveryCoverage", "files",      "verifiedDocuments",
        "verifiedPdfPages", "verifiedPopulatedCells", "reviewItems", "warnings", "qpdfVersion",
        "xlsxParserVersion", "ruleVersion", "concurrency", "memoryBudgetBytes", "sampledPeakMemoryBytes",
        "duplicates"};
    static auto tie(auto& s) {
        return std::tie(s.pageCounts, s.discoveryFinished, s.discoveryCoverage, s.files, s.verifiedDocuments,
                        s.verifiedPdfPages, s.verifiedPopulatedCells, s.reviewItems, s.warnings, s.qpdfVersion,
                        s.xlsxParserVersion, s.ruleVersion, s.concurrency, s.memoryBudgetBytes,
                        s.sampledPeakMemoryBytes, s.duplicates);
    }
};

// The settings the scan ran with; the profiles decode as the scan
// defaults' records do.
struct SavedScanSettings {
    std::optional<WordProfile> wordProfile;
    std::optional<SpreadsheetCountingProfile> spreadsheetCountingProfile;
    std::optional<PresentationProfile> presentationProfile;
    std::optional<TextProfile> textProfile;
    std::optional<DelimitedProfile> delimitedProfile;
    std::optional<SpreadsheetProfile> spreadsheetProfile;
    std::optional<ImageProfile> imageProfile;
    std::optional<ExtensionProfile> extensionProfile;
    std::string ruleVersion;
    std::string qpdfVersion;
    std::string xlsxParserVersion;
    std::uint64_t concurrency = 0;
    std::uint64_t memoryBudgetBytes = 0;
    bool includeZip = false;
    std::optional<bool> includeCloudOnly;
    bool duplicates = false;
    std::uint64_t fileTimeoutMs = 0;
    std::uint64_t zipTimeoutMs = 0;
    std::uint64_t hashTimeoutMs = 0;
    static constexpr std::string_view kKeys[] = {
        "wordProfile",  "spreadsheetCountingProfile", "presentationProfile", "textProfile", "delimitedProfile",
        "spreadsheetProfile", "imageProfile", "extensionProfile", "ruleVersion", "qpdfVersion",
        "xlsxParserVersion", "concurrency", "memoryBudgetBytes", "includeZip", "includeCloudOnly",
        "duplicates", "fileTimeoutMs", "zipTimeoutMs", "hashTimeoutMs"};
    static auto tie(auto& s) {
        return std::tie(s.wordProfile, s.spreadsheetCountingProfile, s.presentationProfile, s.textProfile,
                        s.delimitedProfile, s.spreadsheetProfile, s.imageProfile, s.extensionProfile, s.ruleVersion,
                        s.qpdfVersion, s.xlsxParserVersion, s.concurrency, s.memoryBudgetBytes, s.includeZip,
                        s.includeCloudOnly, s.duplicates, s.fileTimeoutMs, s.zipTimeoutMs, s.hashTimeoutMs);
    }
};

struct SavedScanInfo {
    std::string scanId;
    std::optional<std::string> source;
    std::optional<std::string> startedUtc;
    std::optional<std::string> finishedUtc;
    std::optional<std::uint64_t> elapsedMs;
    std::string state;     // "running", "completed", "cancelled", "failed" or "interrupted"
    std::string coverage;  // "complete" or "partial"
    std::optional<SavedSummary> summary;
    std::optional<bool> duplicateCheckRequested;
    std::optional<std::string> declaredSourcePathStyle;  // JSON key "sourcePathStyle"
    std::optional<SavedScanSettings> settings;

    // Keys in decoding order: "settings" before "sourcePathStyle".
    static constexpr std::string_view kKeys[] = {
        "scanId", "source",  "startedUtc",              "finishedUtc", "elapsedMs",      "state",
        "coverage", "summary", "duplicateCheckRequested", "settings",    "sourcePathStyle"};
    static auto tie(auto& i) {
        return std::tie(i.scanId, i.source, i.startedUtc, i.finishedUtc, i.elapsedMs, i.state, i.coverage, i.summary,
                        i.duplicateCheckRequested, i.settings, i.declaredSourcePathStyle);
    }
    // Parsed under kMaxScanInfoBytes and the parser's nesting limit.
    static Decoded<SavedScanInfo> from_json_text(std::string_view text);
};

}  // namespace quillmere::production
