// The scan summary: totals and final state of one scan.
#include "office_render.h"
#include "base/paths.h"
#include "readers.h"
#include "scan.h"

namespace quillmere::scan {

// Builds a scan's totals: new_summary fills in the settings and the PDF reader's version, add
// folds in one record at a time, and write_json emits the result. Adding a record twice counts it
// twice. An overflow reported by the paper size, word or page totals comes back from add as an
// invalid-data error.
ScanSummary new_summary(const ScanOptions& options, const Environment& env) {
    ScanSummary s;
    s.concurrency = options.concurrency;
    s.memory_budget_bytes = options.memory_budget_bytes;
    s.qpdf_version = env.reader_table().pdf_version();
    s.duplicates = duplicates::Index().summary(options.duplicates, false);
    return s;
}

namespace {

bool verified(const FileRecord& record) {
    // Tested before the page count, since a media record without one would otherwise pass on the
    // next line.
    if (record.metrics && record.metrics->media) return false;
    // With no page count there is nothing to doubt; a count that is present must be counted or
    // rendered, and not one that office_render recognises as its own.
    if (!record.page_count) return true;
    const pages::PageCount& count = *record.page_count;
    return (count.basis == pages::PageBasis::Counted || count.basis == pages::PageBasis::Rendered) &&
           !office_render::is_count(count);
}

}  // namespace

Result<void, Error> ScanSummary::add(const FileRecord& record) {
    const bool file = record.is_file();
    if (file) {
        // A file adds at most one review item. Ok with a warning counts, Damaged counts with or
        // without one, and Unsupported without warnings does not.
        if (!record.warnings.empty() || (record.status != Status::Ok && record.status != Status::Unsupported &&
                                         record.status != Status::ArchiveExpanded)) {
            review_items += 1;
        }
        files += 1;
    }
    // Outside the file test, so discovery issues are included.
    if (record.coverage_issue) coverage_issues += 1;

    // Pages and cells of records with another status stay out of the verified totals.
    if (record.status == Status::Ok) {
        if (verified(record)) verified_documents += 1;
        if (record.metrics) {
            if (record.metrics->paper_sizes) {
                if (auto overflow = paper_sizes.merge(*record.metrics->paper_sizes)) {
                    return err(Error::invalid_data(std::move(*overflow)));
                }
                paper_sizes.warn(warnings);
            }
            if (record.metrics->pdf_pages) verified_pdf_pages += *record.metrics->pdf_pages;
            if (record.metrics->xlsx) verified_populated_cells += record.metrics->xlsx->populated_cells;
        }
    }

    const std::string_view status_name = status_json(record.status);
    if (file) {
        const std::string_view leaf = record.leaf();
        if (auto overflow = word_counts.observe(leaf, record.word_count)) {
            return err(Error::invalid_data(std::move(*overflow)));
        }
        // Judged by the innermost name: "b.pdf" inside "a.zip" is not a zip container.
        const bool zip_container = paths::has_extension(leaf, "zip");
        // Passed on whatever the status, unlike the verified total above.
        std::optional<std::uint64_t> pdf_pages = record.metrics ? record.metrics->pdf_pages : std::nullopt;
        if (auto overflow = page_counts.observe(status_name, zip_container, record.page_count, pdf_pages)) {
            return err(Error::invalid_data(std::move(*overflow)));
        }
    }
    // Counts discovery issues as well as files; a status seen for the first time starts at 0 and
    // becomes 1.
    ++outcomes[std::string(status_name)];
    return {};
}

void ScanSummary::write_json(json::Writer& w) const {
    w.begin_object()
        .member("recordType", record_type)
        .member("schemaVersion", schema_version)
        .member("concurrency", concurrency)
        .member("memoryBudgetBytes", memory_budget_bytes)
        .member("status", status)
        .member("discoveryFinished", discovery_finished)
        .member("discoveryCoverage", discovery_coverage)
        .member("files", files)
        .member("coverageIssues", coverage_issues)
        .member("verifiedDocuments", verified_documents)
        .member("verifiedPdfPages", verified_pdf_pages)
        .member("paperSizes", paper_sizes)
        .member("verifiedPopulatedCells", verified_populated_cells)
        .member("pageCounts", page_counts)
        .member("wordCounts", word_counts)
        .member("xlsxParserVersion", xlsx_parser_version)
        .member("outcomes", outcomes)
        .member("qpdfVersion", qpdf_version)
        .member("duplicates", duplicates)
        .member("reviewItems", review_items)
        .member("sampledPeakMemoryBytes", sampled_peak_memory_bytes)
        .member("warnings", warnings)
        .end_object();
}

}  // namespace quillmere::scan
