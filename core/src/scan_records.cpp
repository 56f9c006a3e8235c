// File records, their metrics and archive sources: JSON, folding and what
// the control counts of them; and the progress event, whose last one may
// carry the scan's summary.
#include <utility>

#include "scan.h"

namespace quillmere::scan {

namespace {

// Gives file records, their metrics, archive sources and progress events their JSON forms, and
// moves a reader's result into a record. fold sets a record's status, counts, metrics and warnings
// from a ReaderResult; counted then reduces the record to the few figures the scan control
// tallies, and the writers and readers carry it as JSON. The name tables tie enum values to their
// JSON text by position, so their order matters as much as their spelling.
constexpr std::string_view kStatusNames[] = {
    "ok",          "provisional", "passwordRequired", "damaged",   "unsupported",      "inaccessible",
    "skippedLink", "cloudOnly",   "resourceLimit",    "timeout",   "cancelled",        "unstarted",
    "changedDuringRead", "archiveExpanded",
};
// Catches a status added without a name, but not two names swapped; the order has to be kept by
// hand.
static_assert(std::size(kStatusNames) == kStatusCount);

// Indexed by the numeric value of RecordType, so the entries follow the order of its enumerators.
constexpr std::string_view kRecordTypes[] = {"file", "discoveryIssue"};

}  // namespace

Error Error::from_io(const io::Error& e) { return Error::other(e.text()); }

std::string io_warning(const io::Error& error) { return error.text(); }

void write_json(json::Writer& w, Status status) { w.string(status_json(status)); }

json::Outcome read_json(json::Reader in, Status& out) { return in.enumeration(kStatusNames, out); }

std::string_view record_type_text(RecordType type) { return kRecordTypes[static_cast<std::size_t>(type)]; }

void write_json(json::Writer& w, RecordType type) { w.string(record_type_text(type)); }

json::Outcome read_json(json::Reader in, RecordType& out) { return in.enumeration(kRecordTypes, out); }

// ---------------------------------------------------------------- Metrics

void Metrics::write_json(json::Writer& w) const {
    // pdfPages is written whether or not it is set; the three keys below are left out entirely
    // when absent.
    w.begin_object().member("pdfPages", pdf_pages);
    if (paper_sizes) w.member("paperSizes", *paper_sizes);
    if (media) w.member("media", *media);
    if (xlsx) w.member("xlsx", *xlsx);
    w.end_object();
}

json::Outcome Metrics::read_json(json::Reader in, Metrics& out) {
    // Unknown keys are skipped here, as for archive sources and file records, so output that has
    // gained keys can still be read.
    return in.record("Metrics")
        .field("pdfPages", out.pdf_pages)
        .field("paperSizes", out.paper_sizes)
        .field("media", out.media)
        .field("xlsx", out.xlsx)
        .ignore_unknown()
        .read();
}

// ---------------------------------------------------------------- ArchiveSource

void ArchiveSource::write_json(json::Writer& w) const {
    w.begin_object()
        .member("path", path)
        .member("sizeBytes", size_bytes)
        .member("modifiedUnixMs", modified_unix_ms)
        .member("entries", entries)
        .end_object();
}

json::Outcome ArchiveSource::read_json(json::Reader in, ArchiveSource& out) {
    return in.record("ArchiveSource")
        .field("path", out.path)
        .field("sizeBytes", out.size_bytes)
        .field("modifiedUnixMs", out.modified_unix_ms)
        .field("entries", out.entries)
        .ignore_unknown()
        .read();
}

// ---------------------------------------------------------------- FileRecord

std::string_view FileRecord::leaf() const {
    // For a file inside an archive this is the innermost entry: with entries "inner.zip" and
    // "a.pdf" it gives "a.pdf". Otherwise it is the whole relative path, directories included. The
    // view points into the record, so it must not outlive it or a change to those strings.
    if (archive && !archive->entries.empty()) return archive->entries.back();
    return relative_path;
}

void FileRecord::write_json(json::Writer& w) const {
    w.begin_object()
        .member("recordType", record_type)
        .member("relativePath", relative_path)
        .member("status", status)
        .member("sizeBytes", size_bytes)
        .member("modifiedUnixMs", modified_unix_ms)
        .member("metrics", metrics);
    // These two keys appear only when there is a count, while metrics, archive and contentSha256
    // are written in every record.
    if (page_count) w.member("pageCount", *page_count);
    if (word_count) w.member("wordCount", *word_count);
    w.member("warnings", warnings)
        .member("archive", archive)
        .member("coverageIssue", coverage_issue)
        .member("contentSha256", content_sha256)
        .end_object();
}

control::CompletedRecord FileRecord::counted() const {
    control::CompletedRecord counted;
    counted.file = is_file();
    counted.status = status;
    counted.coverage_issue = coverage_issue;
    // Figures are copied whatever the status, which travels along in the result. Without metrics
    // both keep their defaults; metrics without PDF pages give 0 pages.
    if (metrics) {
        counted.pdf_pages = metrics->pdf_pages.value_or(0);
        if (metrics->xlsx) counted.populated_cells = metrics->xlsx->populated_cells;
    }
    return counted;
}

json::Value FileRecord::to_json_value() const { return json::to_value(*this); }

// Goes by way of the value tree, so the text and the tree hold the same content.
std::string FileRecord::to_json_text() const { return json::to_string(to_json_value()); }

json::Outcome FileRecord::read_json(json::Reader in, FileRecord& out) {
    return in.record("FileRecord")
        .field("recordType", out.record_type)
        .field("relativePath", out.relative_path)
        .field("status", out.status)
        .field("sizeBytes", out.size_bytes)
        .field("modifiedUnixMs", out.modified_unix_ms)
        .field("metrics", out.metrics)
        .field("pageCount", out.page_count)
        .field("wordCount", out.word_count)
        .field("warnings", out.warnings)
        .field("archive", out.archive)
        .field("coverageIssue", out.coverage_issue)
        .field("contentSha256", out.content_sha256)
        .ignore_unknown()
        .read();
}

// ---------------------------------------------------------------- folding

void fold(FileRecord& record, ReaderResult result) {
    using Family = ReaderResult::Family;
    // Set first, because the PDF case below tests the record's new status.
    record.status = result.outcome.status;

    // The plain, source text and spreadsheet families overwrite the page count even with none.
    // Media leaves the record's count alone, and a PDF replaces it only when it was read Ok: a
    // timed-out PDF reporting 12 pages does not put 12 in page_count.
    switch (result.family) {
        case Family::Plain:
        case Family::SourceText:
        case Family::Spreadsheet:
            record.page_count = std::move(result.outcome.page_count);
            break;
        case Family::Media:
            break;
        case Family::Pdf:
            if (record.status == Status::Ok && result.outcome.page_count) {
                record.page_count = std::move(result.outcome.page_count);
            }
            break;
    }

    // At most one kind of metrics is kept, media before xlsx before PDF. Each emplace starts from
    // empty metrics, so nothing from an earlier fold is mixed in.
    if (result.media) {
        record.metrics.emplace();
        record.metrics->media = std::move(result.media);
    } else if (result.xlsx) {
        record.metrics.emplace();
        record.metrics->xlsx = std::move(result.xlsx);
    } else if (result.family == Family::Pdf && result.pdf_pages) {
        // Does not depend on the status, so a PDF that failed can still carry its pages in the
        // metrics. Paper sizes are taken only along with a page total.
        record.metrics.emplace();
        record.metrics->pdf_pages = result.pdf_pages;
        record.metrics->paper_sizes = std::move(result.pdf_paper_sizes);
    } else {
        // Clears metrics the record already had, so they cannot be mistaken for this result's.
        record.metrics.reset();
    }

    // Other families leave the record's word count as it was.
    if (result.family == Family::SourceText) record.word_count = result.word_count;

    // Replaces the record's earlier warnings instead of adding to them.
    record.warnings = std::move(result.outcome.messages);
}

}  // namespace quillmere::scan

// ---------------------------------------------------------------- progress events

namespace quillmere::control {

void ProgressEvent::write_json(json::Writer& w) const {
    w.begin_object()
        .member("eventType", event_type)
        .member("scanId", scan_id)
        .member("sequence", sequence)
        .member("elapsedMs", elapsed_ms)
        .member("snapshotAgeMs", snapshot_age_ms)
        .member("activeWorkers", active_workers)
        .member("sampledPeakMemoryBytes", sampled_peak_memory_bytes)
        .member("completedRecords", completed_records)
        .member("filesFound", files_found)
        .member("filesProcessed", files_processed)
        .member("discoveryFinished", discovery_finished)
        .member("discoveryCoverage", discovery_coverage)
        .member("verifiedPdfPages", verified_pdf_pages)
        .member("verifiedPopulatedCells", verified_populated_cells)
        .member("activePath", active_path)
        .member("phase", phase);
    // Both keys are omitted when unset, so a reader of the events must not expect them in each
    // one.
    if (cancellation_latency_ms) w.member("cancellationLatencyMs", *cancellation_latency_ms);
    if (summary) w.member("summary", *summary);
    w.end_object();
}

}  // namespace quillmere::control
