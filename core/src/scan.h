// One scan: records, options, summary and the pipeline that fills them.
//
// The pipeline walks a source tree on a discovery thread, hands candidates
// over a bounded channel to 1..16 parser threads, measures every file under
// its own work control and folds each record, in completion order, through
// the caller's record sink into the summary.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "control.h"
#include "duplicates.h"
#include "base/json.h"
#include "pages.h"
#include "paper_sizes.h"
#include "platform/file_system.h"
#include "policies.h"
#include "reader_outcome.h"
#include "record_sender.h"
#include "base/result.h"
#include "scan_options.h"
#include "status.h"
#include "unchanged.h"
#include "words.h"
#include "xlsx/metrics.h"

namespace quillmere::scan {

// ---------------------------------------------------------------- errors

// RecordRefused is a sink's refusal of one record that cannot be stored as
// it stands (a saved payload past its bound): the scan keeps the file, with
// status ResourceLimit, that message and no metrics, and goes on.
enum class ErrorKind : std::uint8_t { InvalidInput, InvalidData, Other, RecordRefused };

// An engine error: a kind and a short English message.
struct Error {
    ErrorKind kind = ErrorKind::Other;
    std::string message;

    static Error invalid_input(std::string m) { return Error{ErrorKind::InvalidInput, std::move(m)}; }
    static Error invalid_data(std::string m) { return Error{ErrorKind::InvalidData, std::move(m)}; }
    static Error other(std::string m) { return Error{ErrorKind::Other, std::move(m)}; }
    static Error record_refused(std::string m) { return Error{ErrorKind::RecordRefused, std::move(m)}; }
    static Error from_io(const io::Error& e);
    bool operator==(const Error&) const = default;
};

// ---------------------------------------------------------------- records

// Modification times in whole milliseconds since 1970 (128-bit in JSON).
using UnixMs = json::u128;

// A status in JSON: its lower camelCase name ("ok", "changedDuringRead");
// reading accepts exactly the 14 names (case-sensitive).
void write_json(json::Writer& w, Status status);
json::Outcome read_json(json::Reader in, Status& out);

enum class RecordType : std::uint8_t { File, DiscoveryIssue };
// "file" or "discoveryIssue".
std::string_view record_type_text(RecordType type);
void write_json(json::Writer& w, RecordType type);
json::Outcome read_json(json::Reader in, RecordType& out);

struct Metrics {
    std::optional<std::uint64_t> pdf_pages;                // "pdfPages", always written
    std::optional<paper_sizes::PaperSizes> paper_sizes;    // "paperSizes", left out when absent
    std::optional<json::Value> media;                      // "media": the media reader's record, stored unchanged
    std::optional<xlsx::XlsxMetrics> xlsx;                 // "xlsx", left out when absent

    void write_json(json::Writer& w) const;
    static json::Outcome read_json(json::Reader in, Metrics& out);
    bool operator==(const Metrics&) const = default;
};

struct ArchiveSource {
    std::string path;                          // "path": outermost ZIP's relative path
    std::optional<std::uint64_t> size_bytes;   // "sizeBytes"
    std::optional<UnixMs> modified_unix_ms;    // "modifiedUnixMs"
    std::vector<std::string> entries;          // "entries": member names, outermost first

    void write_json(json::Writer& w) const;
    // "path" and "entries" required; sizes and times may be null or missing;
    // repeated keys refused; unknown keys ignored.
    static json::Outcome read_json(json::Reader in, ArchiveSource& out);
    bool operator==(const ArchiveSource&) const = default;
};

struct FileRecord {
    RecordType record_type = RecordType::File;       // "recordType"
    std::string relative_path;                       // "relativePath"
    Status status = Status::Unsupported;             // "status"
    std::optional<std::uint64_t> size_bytes;         // "sizeBytes"
    std::optional<UnixMs> modified_unix_ms;          // "modifiedUnixMs"
    std::optional<Metrics> metrics;                  // "metrics"
    std::optional<pages::PageCount> page_count;      // "pageCount" (left out when absent)
    std::optional<std::uint64_t> word_count;         // "wordCount" (left out when absent)
    std::vector<std::string> warnings;               // "warnings"
    std::optional<ArchiveSource> archive;            // "archive"
    bool coverage_issue = false;                     // "coverageIssue"
    std::optional<std::string> content_sha256;       // "contentSha256"

    bool is_file() const { return record_type == RecordType::File; }
    // The name words and the ledger judge the record by: the last archive
    // entry when there is one, else the relative path.
    std::string_view leaf() const;
    // What the control counts of the record once the scan hands it on.
    control::CompletedRecord counted() const;

    // A record is only ever written through a value tree, so its text has
    // sorted keys: use to_json_value / to_json_text.
    void write_json(json::Writer& w) const;
    json::Value to_json_value() const;
    std::string to_json_text() const;
    // "recordType", "relativePath", "status", "warnings" and "coverageIssue"
    // required; the optional members may be null or missing; repeated keys
    // refused; unknown keys ignored.
    static json::Outcome read_json(json::Reader in, FileRecord& out);
    bool operator==(const FileRecord&) const = default;
};

// ---------------------------------------------------------------- readers

// A reader's result as it is folded into a record; one family per result.
struct ReaderResult {
    enum class Family : std::uint8_t { Plain, SourceText, Spreadsheet, Media, Pdf };
    Family family = Family::Plain;
    // Status and messages always. The page count replaces the record's for
    // Plain, SourceText and Spreadsheet; for Pdf it is the document count,
    // used only with status Ok; Media leaves the record's alone.
    ReaderOutcome outcome;
    std::optional<std::uint64_t> word_count;      // SourceText
    std::optional<xlsx::XlsxMetrics> xlsx;        // Spreadsheet
    std::optional<json::Value> media;             // Media
    std::optional<std::uint64_t> pdf_pages;       // Pdf: counted pages
    paper_sizes::PaperSizes pdf_paper_sizes;      // Pdf: sizes of the counted pages
};

// Folds a result into the record: status, page count, metrics, word count
// (SourceText only) and warnings (replaced by the result's messages).
void fold(FileRecord& record, ReaderResult result);

// ---------------------------------------------------------------- summary

// A scan's final status. Code names it by its value; only a summary's JSON
// (and the worker's final frame) spells it, as "complete", "partial",
// "cancelled" or "failed".
class ScanStatus {
public:
    enum Value : std::uint8_t { Complete, Partial, Cancelled, Failed };

    constexpr ScanStatus(Value value = Complete) noexcept : value_(value) {}  // NOLINT(google-explicit-constructor)
    constexpr Value value() const noexcept { return value_; }
    // Its JSON text.
    std::string_view text() const noexcept;
    // The status one of the four texts names; none for any other text.
    static std::optional<ScanStatus> from_text(std::string_view text) noexcept;


    friend constexpr bool operator==(ScanStatus a, ScanStatus b) noexcept { return a.value_ == b.value_; }
    // Its text as a JSON string.
    void write_json(json::Writer& w) const { w.string(text()); }

private:
    Value value_;
};

struct ScanSummary {
    std::string record_type = "summary";                 // "recordType"
    std::uint32_t schema_version = 1;                    // "schemaVersion"
    std::uint64_t concurrency = 0;                       // "concurrency"
    std::uint64_t memory_budget_bytes = 0;               // "memoryBudgetBytes"
    ScanStatus status = ScanStatus::Complete;            // "status"
    bool discovery_finished = false;                     // "discoveryFinished"
    std::string discovery_coverage = "discovering";      // "discoveryCoverage"
    std::uint64_t files = 0;                             // "files"
    std::uint64_t coverage_issues = 0;                   // "coverageIssues"
    std::uint64_t verified_documents = 0;                // "verifiedDocuments"
    std::uint64_t verified_pdf_pages = 0;                // "verifiedPdfPages"
    paper_sizes::PaperSizes paper_sizes;                 // "paperSizes"
    std::uint64_t verified_populated_cells = 0;          // "verifiedPopulatedCells"
    pages::PageLedger page_counts;                       // "pageCounts"
    words::WordTotals word_counts;                       // "wordCounts"
    std::string xlsx_parser_version = "quillmere-xlsx/1";  // "xlsxParserVersion"
    std::map<std::string, std::uint64_t> outcomes;       // "outcomes"
    std::string qpdf_version;                            // "qpdfVersion"
    duplicates::DuplicateSummary duplicates;             // "duplicates"
    std::uint64_t review_items = 0;                      // "reviewItems"
    std::uint64_t sampled_peak_memory_bytes = 0;         // "sampledPeakMemoryBytes"
    std::vector<std::string> warnings;                   // "warnings"

    // Folds one record in; an overflow of a measure gives its message.
    Result<void, Error> add(const FileRecord& record);

    // The 22 keys in declaration order (json::to_text), or a tree.
    void write_json(json::Writer& w) const;
};

// How a scan ended, besides the records its summary counts.
struct ScanEnd {
    // The memory budget (or its guard) stopped the scan.
    bool memory_exceeded = false;
    // A cancel stopped the scan.
    bool cancelled = false;
    // A worker child showed no sign of life past its activity deadline.
    bool deadline = false;
    // What a worker child called its own scan in its final frame.
    std::optional<ScanStatus> reported;
};

// The one rule of a scan's final status, for scans in this process and in a
// worker alike: failed when the memory budget stopped it; partial past a
// worker's activity deadline; cancelled when a cancel stopped it; failed or
// cancelled when its worker child reported so; partial when a record is a
// coverage issue, a file timed out or the child reported its scan partial;
// else complete.
ScanStatus final_status(const ScanSummary& summary, const ScanEnd& end);

// ---------------------------------------------------------------- pipeline

// The discovery-to-parser work item.
struct Job {
    FileRecord record;
    Metadata metadata;
    std::filesystem::path path;
    // The relative path shows bytes of the name that are not UTF-8 as
    // U+FFFD: every record made from the job carries msg::kNameNotUtf8.
    bool lossy_name = false;
};

// The sending end of the bounded job channel (discovery to parsers).
class JobSender {
public:
    virtual ~JobSender() = default;
    [[nodiscard]] virtual bool send(Job&& job) = 0;
};

// The second step of storing one record: `store` stores what the first step
// made of `record` (the record that step was given); `bytes` is about what
// it holds meanwhile (its encoded text), for a collector that queues it.
struct RecordCommit {
    std::function<Result<void, Error>(const FileRecord& record)> store;
    std::size_t bytes = 0;

    Result<void, Error> operator()(const FileRecord& record) const { return store(record); }
};

// Where a scan's records go, in completion order; its first error cancels
// and fails the scan, except a refusal of one record
// (ErrorKind::RecordRefused), which store_record answers.
//
// A sink stores a record in two steps: prepare (encode and check it) and
// commit (store it). A collector may run the two on different threads, each
// on one thread in record order, so that the encoding of later records goes
// on while an earlier one commits, and may drop prepared commits it never
// runs (a stop): the in-process collector runs both in turn, a worker
// scan's parent prepares on its frame loop and commits on the calling
// thread. A sink made from one function does all of its work at the commit.
//
//     scan::RecordSink sink = [&](const scan::FileRecord& r) -> Result<void, scan::Error> { ... };
//     scan::RecordSink two = scan::RecordSink::in_two_steps(
//         [&](const scan::FileRecord& r) -> Result<scan::RecordCommit, scan::Error> {
//             QM_TRY(Encoded e, encode(r));  // refuses a record too large to keep
//             const std::size_t held = e.size();
//             return scan::RecordCommit{[&, e = std::move(e)](const scan::FileRecord&) { return store(e); }, held};
//         });
class RecordSink {
public:
    using Store = std::function<Result<void, Error>(const FileRecord&)>;
    using Prepare = std::function<Result<RecordCommit, Error>(const FileRecord&)>;

    // A sink of one step, run at the commit.
    RecordSink(Store store);  // NOLINT(google-explicit-constructor): any store function is a sink
    template <class F, class = std::enable_if_t<std::is_invocable_r_v<Result<void, Error>, F&, const FileRecord&> &&
                                                !std::is_same_v<std::decay_t<F>, RecordSink>>>
    RecordSink(F store) : RecordSink(Store(std::move(store))) {}  // NOLINT(google-explicit-constructor)

    // A sink of two steps: `prepare` makes the commit of each record.
    static RecordSink in_two_steps(Prepare prepare);

    // The first step for `record`.
    Result<RecordCommit, Error> prepare(const FileRecord& record) const { return prepare_(record); }
    // Both steps in turn, as one call (a refusal is returned, not answered).
    Result<void, Error> operator()(const FileRecord& record) const;
    // Made from one function: its refusals come at the commit.
    bool one_step() const { return one_step_; }

private:
    // Tags the constructor of a sink of two steps.
    struct TwoSteps {};
    RecordSink(Prepare prepare, TwoSteps) : prepare_(std::move(prepare)) {}
    Prepare prepare_;
    bool one_step_ = false;
};

// Hands one record to the sink. When the sink refuses the record as it
// stands, `record` becomes its refused form (status ResourceLimit, the
// refusal's message as its warning, a coverage issue; its path, size, time
// and archive source kept and every measure dropped), which the sink is
// then given instead; a refusal of that form too is the scan's error. Every
// collector goes through here, so the record it counts is the one stored.
// prepare_record and commit_record are its two steps, for a collector that
// runs them apart: a refusal at the commit is answered there the same way.
Result<void, Error> store_record(const RecordSink& sink, FileRecord& record);
Result<RecordCommit, Error> prepare_record(const RecordSink& sink, FileRecord& record);
Result<void, Error> commit_record(const RecordSink& sink, FileRecord& record, const RecordCommit& commit);

// A fresh summary of a scan with `options` run against `env` (the PDF
// library's version text comes from its readers).
ScanSummary new_summary(const ScanOptions& options, const Environment& env = {});

// The entry of every caller: hands the scan to a worker when one is
// configured, else runs it in this process.
Result<ScanSummary, Error> scan_with_options(const std::filesystem::path& root,
                                             const std::optional<std::filesystem::path>& excluded,
                                             const ScanOptions& options, const RecordSink& sink);

// The in-process pipeline (also run by the worker child).
Result<ScanSummary, Error> scan_in_process(const std::filesystem::path& root,
                                           const std::optional<std::filesystem::path>& excluded,
                                           const std::optional<std::filesystem::path>& scratch_parent,
                                           const ScanOptions& options, const RecordSink& sink,
                                           const Environment& env = {});

// Walks the source tree on the calling thread: one job per candidate, its
// own records (discovery issues, links, skipped entries) to `records`.
// Returns when the walk is complete or the scan stops; fails only when a
// channel has closed ("Parser queue closed", "Result consumer closed") or the
// cloud-only policy cannot be set.
Result<void, Error> discover(const std::filesystem::path& root, const std::optional<std::filesystem::path>& excluded,
                             const std::filesystem::path& scratch, const ScanOptions& options, JobSender& jobs,
                             RecordSender& records, const Environment& env = {});

// Measures one local file and completes its record; never fails.
void parse_document(const std::filesystem::path& path, const Metadata& before, FileRecord& record,
                    const ScanOptions& options, const Environment& env = {});

// Marks the record CloudOnly and returns true when the entry is a dataless
// item and cloud-only files are excluded.
bool skip_cloud(const Metadata& metadata, const ScanOptions& options, FileRecord& record);

// The warning text of an I/O error ("{} (os error {})" for system errors).
std::string io_warning(const io::Error& error);

// Checks made before a scan (or a command that makes a private copy) makes
// anything. A scan's request to its worker carries its paths as JSON text,
// so a source, destination or temporary folder whose path is not UTF-8 is
// refused with msg::kSourcePathUtf8, kOutputPathUtf8 or kTempPathUtf8; the
// window's intake refuses with the same texts.
//
// True when `path`, made absolute against the working folder, and its
// existing part with links resolved, are UTF-8.
bool utf8_path(const std::filesystem::path& path);
// Why the temporary folder cannot serve scratch and private copies: its
// path is not UTF-8, or the system's error on it.
struct TempFolderRefusal {
    enum class Kind : std::uint8_t { PathNotUtf8, Unusable };
    Kind kind = Kind::Unusable;
    int os_error = 0;              // Unusable: the errno
    std::filesystem::path folder;  // the temporary folder

    // The text both front ends show: msg::kTempPathUtf8, or the folder and
    // the system's text ("Temporary folder /tmp/x: No such file or directory
    // (os error 2)", roles::temp_folder_text).
    std::string text() const;
    bool operator==(const TempFolderRefusal&) const = default;
};
// The temporary folder (scratch::temp_folder) as scratch and private copies
// need it: none when it is a folder this process may create entries in;
// with `utf8`, first refused when its path is not UTF-8.
std::optional<TempFolderRefusal> temp_folder_refusal(bool utf8);

// Messages of the pipeline, kept together.
namespace msg {
inline constexpr std::string_view kEmptyRoot = "cannot make an empty path absolute";
inline constexpr std::string_view kConcurrency = "Concurrency must be 1..16";
inline constexpr std::string_view kWordProfile = "Use Word profile 1";
inline constexpr std::string_view kImageProfile = "Use image profile 1";
inline constexpr std::string_view kParserPanicked = "Parser worker panicked";
inline constexpr std::string_view kDiscoveryPanicked = "Discovery worker panicked";
inline constexpr std::string_view kParserQueueClosed = "Parser queue closed";
inline constexpr std::string_view kResultConsumerClosed = "Result consumer closed";
inline constexpr std::string_view kUnstarted = "Document work did not start before the scan stopped";
inline constexpr std::string_view kZipSkipped = "ZIP contents skipped by request";
inline constexpr std::string_view kSpecialEntry = "Special filesystem entry skipped";
inline constexpr std::string_view kDepthLimit = "Directory depth exceeds 128";
inline constexpr std::string_view kChanged = "Source metadata changed during parsing";
inline constexpr std::string_view kCloudDuplicate = "Cloud-only file not downloaded for duplicate check";
inline constexpr std::string_view kBodyWords = "Body words unavailable: {}";
inline constexpr std::string_view kRuleAssigned = "Extension .{}: {} assigned pages; content not measured";
inline constexpr std::string_view kRuleUncounted = "Extension .{}: pages uncounted by rule";
inline constexpr std::string_view kRuleSourceText = "Extension .{}: source-text rule";
inline constexpr std::string_view kNameNotUtf8 = "File name is not valid UTF-8; shown with replacement characters";
inline constexpr std::string_view kSourcePathUtf8 = "Scan source path is not valid UTF-8";
inline constexpr std::string_view kOutputPathUtf8 = "Output path is not valid UTF-8";
inline constexpr std::string_view kTempPathUtf8 = "Temporary folder path is not valid UTF-8";
}  // namespace msg

}  // namespace quillmere::scan
