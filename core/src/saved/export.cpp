#include "saved/export.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "base/clock.h"
#include "base/files.h"
#include "base/paths.h"
#include "saved/walk.h"

namespace quillmere::saved::export_ {

namespace fs = std::filesystem;

const std::string_view kCsvHeader =
    "Record,Scan ID,File ID,Path,Kind,Bytes,Modified UTC,Scanned UTC,Duration ms,Rules,Parser,Status,Warnings,"
    "PDF pages,Worksheets,Populated cells,Populated rows,Formula cells,Hidden cells,Chartsheets,Scan status,"
    "Discovery status,Export status,Source ZIP,ZIP entries,Content SHA256,Duplicate check,Duplicate groups,"
    "Matching files,Additional copies,Page count,Count basis,Count method,Method version,Count profile,"
    "Count limits,Count supporting facts,Media duration ms,Media container,Media method,Media parser,Media limits,"
    "Decision,Original pages,Original basis,Original status,Retry UTC,Words,Files with word counts,"
    "Eligible word-count files,PDF pages by paper size";

namespace {

// ---------------------------------------------------------------- cells

// Code points with the Unicode White_Space property.
bool white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 sequence at `i` and moves past it; an ill-formed
// sequence gives U+FFFD and moves one byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    std::size_t length = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t c = length == 1 ? b0 : length == 2 ? (b0 & 0x1F) : length == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    i += length;
    return c;
}

// The record source of each column (a member or a member path); an empty
// path means the record rows leave the column empty.
struct Source {
    std::array<std::string_view, 3> keys{};
    std::size_t depth = 0;

    const json::Value* read(const json::Value& object) const {
        const json::Value* v = &object;
        for (std::size_t i = 0; i < depth && v; ++i) v = v->get(keys[i]);
        return depth == 0 ? nullptr : v;
    }
};

constexpr Source key(std::string_view a) { return Source{{a, {}, {}}, 1}; }
constexpr Source key(std::string_view a, std::string_view b) { return Source{{a, b, {}}, 2}; }
constexpr Source key(std::string_view a, std::string_view b, std::string_view c) { return Source{{a, b, c}, 3}; }
constexpr Source kNone{};

constexpr std::array<Source, kColumns> kSources = {
    key("recordType"),                          // 1 Record
    key("scanId"),                              // 2 Scan ID
    key("fileId"),                              // 3 File ID
    key("relativePath"),                        // 4 Path
    key("kind"),                                // 5 Kind
    key("sizeBytes"),                           // 6 Bytes ("size" when absent)
    key("modifiedUtc"),                         // 7 Modified UTC (derived when absent)
    key("scanTimeUtc"),                         // 8 Scanned UTC
    key("durationMs"),                          // 9 Duration ms
    key("ruleVersion"),                         // 10 Rules
    key("parserVersion"),                       // 11 Parser
    key("status"),                              // 12 Status
    key("warnings"),                            // 13 Warnings
    key("metrics", "pdfPages"),                 // 14 PDF pages
    key("metrics", "xlsx", "worksheetCount"),   // 15 Worksheets
    key("metrics", "xlsx", "populatedCells"),   // 16 Populated cells
    key("metrics", "xlsx", "populatedRows"),    // 17 Populated rows
    key("metrics", "xlsx", "formulaCells"),     // 18 Formula cells
    key("metrics", "xlsx", "hiddenPopulatedCells"),  // 19 Hidden cells
    key("metrics", "xlsx", "chartsheetCount"),  // 20 Chartsheets
    kNone,                                      // 21 Scan status
    kNone,                                      // 22 Discovery status
    kNone,                                      // 23 Export status
    key("archive", "path"),                     // 24 Source ZIP
    key("archive", "entries"),                  // 25 ZIP entries
    key("contentSha256"),                       // 26 Content SHA256
    kNone,                                      // 27 Duplicate check
    kNone,                                      // 28 Duplicate groups
    kNone,                                      // 29 Matching files
    kNone,                                      // 30 Additional copies
    key("pageCount", "pages"),                  // 31 Page count
    key("pageCount", "basis"),                  // 32 Count basis
    key("pageCount", "method"),                 // 33 Count method
    key("pageCount", "methodVersion"),          // 34 Method version
    key("pageCount", "profile"),                // 35 Count profile
    key("pageCount", "limitations"),            // 36 Count limits
    key("pageCount", "supporting"),             // 37 Count supporting facts
    key("metrics", "media", "durationMs"),      // 38 Media duration ms
    key("metrics", "media", "container"),       // 39 Media container
    key("metrics", "media", "method"),          // 40 Media method
    key("metrics", "media", "parserVersion"),   // 41 Media parser
    key("metrics", "media", "limitations"),     // 42 Media limits
    key("correction", "kind"),                  // 43 Decision
    key("originalResult", "pageCount", "pages"),  // 44 Original pages
    key("originalResult", "pageCount", "basis"),  // 45 Original basis
    key("originalResult", "status"),            // 46 Original status
    key("retryUtc"),                            // 47 Retry UTC
    key("wordCount"),                           // 48 Words
    kNone,                                      // 49 Files with word counts
    kNone,                                      // 50 Eligible word-count files
    key("metrics", "paperSizes"),               // 51 PDF pages by paper size
};

// Zero-based column numbers used by the special rules.
enum Column : std::size_t {
    kBytes = 5,
    kModified = 6,
    kScanStatus = 20,
    kDiscoveryStatus = 21,
    kExportStatus = 22,
    kDuplicateCheck = 26,
    kDuplicateGroups = 27,
    kMatchingFiles = 28,
    kAdditionalCopies = 29,
    kWords = 47,
    kCountedFiles = 48,
    kEligibleFiles = 49,
    kPaperSizes = 50,
};

bool positive_integer(const json::Value* v) {
    if (!v || !v->is_integer() || v->is_negative_integer()) return false;
    auto small = v->as_u64();
    return !small || *small > 0;
}

// The guarded cell text of a string.
Cell text_cell(std::string_view text) {
    if (!needs_apostrophe(text)) return Cell::borrowed(text);
    std::string guarded;
    guarded.reserve(text.size() + 1);
    guarded.push_back('\'');
    guarded.append(text);
    return Cell::owned(std::move(guarded));
}

// "Modified UTC" from "modifiedUnixMs" (milliseconds since 1970).
Cell derived_modified(const json::Value& object) {
    const json::Value* ms = object.get("modifiedUnixMs");
    if (!ms || !ms->is_integer()) return Cell();
    auto signed_ms = ms->as_i64();
    if (!signed_ms) return Cell();
    auto text = clock::rfc3339_from_unix_ms(*signed_ms);
    if (!text) return Cell();
    if (needs_apostrophe(*text)) return Cell::owned("'" + *text);
    return Cell::owned(std::move(*text));
}

// ---------------------------------------------------------------- CSV

void append_csv_field(std::string& out, std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        out.append(text);
        return;
    }
    out.push_back('"');
    for (char c : text) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

void append_csv_row(std::string& out, const Row& row) {
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_csv_field(out, row[i].text());
    }
    out.append("\r\n");
}

// ---------------------------------------------------------------- files

Error io_error(const io::Error& e) { return from_io(e); }

Result<void> require_absent(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return err(io_error(io::Error::os(EEXIST)));
    if (errno != ENOENT) return err(io_error(io::Error::last_os()));
    return {};
}

// Reports are the user's documents: created with the permission bits the
// process's umask leaves of 0666 (the saved scan and private scratch stay
// 0600).
constexpr mode_t kReportMode = 0666;

// One results file: written under a private temporary name in the export's
// staging folder through a buffered, controlled writer, and moved into the
// report folder by commit. Dropping it uncommitted removes the temporary
// file (the writer goes first), and the staging folder takes what is left.
struct ResultsFile {
    files::Publisher publisher;
    BufferedWriter writer;
    fs::path staged;       // staging / name, once committed there
    fs::path destination;  // report folder / name

    static Result<ResultsFile> begin(const fs::path& staging, const fs::path& folder, std::string_view name,
                                     const control::ScanControl& control) {
        QM_TRY_VOID(require_absent(folder / name));
        auto publisher = files::Publisher::begin(staging, name, files::Replace::Never, kReportMode);
        if (!publisher.ok()) return err(io_error(publisher.error()));
        const int copy = ::fcntl(publisher->fd(), F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return err(io_error(io::Error::last_os()));
        return ResultsFile{std::move(publisher).value(), BufferedWriter(ControlledWriter(control, files::Fd(copy))),
                           staging / name, folder / name};
    }
    // Hands over the rest, forces the file to disk and moves it into place
    // (never over another file), on disk with the report folder.
    Result<void> commit() {
        QM_TRY_VOID(writer.flush());
        auto committed = publisher.commit();
        if (!committed.ok()) return err(io_error(committed.error()));
        auto moved = files::rename_noreplace(AT_FDCWD, staged.c_str(), AT_FDCWD, destination.c_str());
        if (!moved.ok()) return err(io_error(moved.error()));
        auto synced = files::sync_folder(destination.parent_path());
        if (!synced.ok()) return err(io_error(synced.error()));
        return {};
    }
};

// The folder holding `path`, "." for a bare name.
fs::path folder_of(const fs::path& path) {
    fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// The destination without trailing separators ("out/" is "out").
fs::path without_trailing_separators(const fs::path& path) {
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(text);
}

// Creates the report folder (one level).
Result<void> create_report_folder(const fs::path& destination) {
    if (::mkdir(destination.c_str(), 0777) != 0) return err(io_error(io::Error::last_os()));
    return {};
}

// The new folder's entry reaches the disk with its parent. A parent that
// may be written but not listed cannot be opened to sync, and a file system
// that does not sync folders refuses to: the report is written either way
// (files::sync_folder). Any other failure fails the export.
Result<void> sync_parent(const fs::path& destination) {
    auto synced = files::sync_folder(folder_of(without_trailing_separators(destination)));
    if (!synced.ok()) return err(io_error(synced.error()));
    return {};
}

// An export under way: its staging folder beside the report folder, where
// every file it writes is made before it is moved into the report folder,
// and the state file's path.
struct Report {
    scratch::Folder staging;
    fs::path state;

    Result<void> write(std::string_view status, const std::optional<std::string>& error,
                       const std::optional<std::string>& scan_id) const {
        return write_state(staging.path(), state, status, error, scan_id);
    }
};

// Every failure once the state file exists.
Result<void> failed_export(Error error, const Report& report, const std::optional<std::string>& scan_id,
                           const control::ScanControl& control) {
    return end_state(report.staging.path(), report.state, err(std::move(error)), scan_id, control);
}

// Steps from an opened (or failed) snapshot to the final state file.
Result<void> finish_export(Result<Reader> opened, const fs::path& destination, const Report& report,
                           bool path_order, const control::ScanControl& control) {
    std::optional<std::string> scan_id;
    Result<void> work = [&]() -> Result<void> {
        if (!opened.ok()) return err(std::move(opened).error());
        // The snapshot closes when this scope ends, whatever the result.
        Reader reader = std::move(opened).value();
        scan_id = reader.info.scan_id;
        QM_TRY_VOID(report.write("running", std::nullopt, scan_id));
        return export_records(reader, report.staging.path(), destination, path_order, control);
    }();
    control.idle();
    // What the file system refuses now is the report folder's.
    return about(Subject::Output, end_state(report.staging.path(), report.state, std::move(work), scan_id, control));
}

// Steps 1 and 2 of every export: the staging folder beside the report folder
// (one that a killed export left there goes first: saved::stage), the new
// folder and its first state, whose entry then reaches the disk with the
// folder's own. A failure of that sync is recorded in the state file.
Result<Report> begin_report(const fs::path& destination, const control::ScanControl& control) {
    return about(Subject::Output, [&]() -> Result<Report> {
        QM_TRY(scratch::Folder staging, stage(folder_of(without_trailing_separators(destination)), kExportStaging));
        QM_TRY_VOID(create_report_folder(destination));
        Report report{std::move(staging), destination / kStateFile};
        QM_TRY_VOID(report.write("running", std::nullopt, std::nullopt));
        if (auto synced = sync_parent(destination); !synced.ok()) {
            auto failed = failed_export(std::move(synced).error(), report, std::nullopt, control);
            return err(std::move(failed).error());
        }
        return report;
    }());
}

}  // namespace

// ---------------------------------------------------------------- cells

bool needs_apostrophe(std::string_view text) {
    if (text.empty()) return false;
    if (text[0] == '\t' || text[0] == '\n' || text[0] == '\r') return true;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t c = next_code_point(text, i);
        if (white_space(c)) continue;
        const char first = text[start];
        return first == '=' || first == '+' || first == '-' || first == '@';
    }
    return false;
}

Cell field(const json::Value& value) {
    switch (value.kind()) {
        case json::Value::Kind::Null: return Cell();
        case json::Value::Kind::String: return text_cell(*value.as_string());
        case json::Value::Kind::Bool: return Cell::borrowed(*value.as_bool() ? "true" : "false");
        default: return Cell::owned(json::to_string(value));
    }
}

Row csv_row(const json::Value& object) {
    std::array<const json::Value*, kColumns> sources{};
    for (std::size_t i = 0; i < kColumns; ++i) sources[i] = kSources[i].read(object);
    if (!object.get("sizeBytes")) sources[kBytes] = object.get("size");

    const json::Value* type = object.get("recordType");
    if (type && type->is_string() && *type->as_string() == "summary") {
        sources[kPaperSizes] = object.get("paperSizes");
        if (const json::Value* words = object.get("wordCounts")) {
            if (positive_integer(words->get("countedFiles"))) sources[kWords] = words->get("words");
            sources[kCountedFiles] = words->get("countedFiles");
            sources[kEligibleFiles] = words->get("eligibleFiles");
        }
        sources[kScanStatus] = object.get("status");
        sources[kDiscoveryStatus] = object.get("discoveryStatus");
        sources[kExportStatus] = object.get("exportStatus");
        if (const json::Value* duplicates = object.get("duplicates")) {
            sources[kDuplicateCheck] = duplicates->get("status");
            sources[kDuplicateGroups] = duplicates->get("groups");
            sources[kMatchingFiles] = duplicates->get("files");
            sources[kAdditionalCopies] = duplicates->get("additionalCopies");
        }
    }

    Row row;
    for (std::size_t i = 0; i < kColumns; ++i) {
        if (sources[i]) row[i] = field(*sources[i]);
    }
    if (!object.get("modifiedUtc")) row[kModified] = derived_modified(object);
    return row;
}

Result<json::Value> export_summary(const ScanInfo& info) {
    if (!info.summary) return err(invalid(std::string(msg::kNoTerminalSummary)));
    if (!info.summary->is_object()) return err(invalid(std::string(saved::msg::kSummaryNotObject)));
    const auto text_or_null = [](const std::optional<std::string>& text) {
        return text ? json::Value(*text) : json::Value();
    };
    json::Value summary = *info.summary;
    summary["scanId"] = json::Value(info.scan_id);
    summary["revision"] = json::Value(info.revision);
    summary["exportStatus"] = json::Value("complete");
    summary["coverage"] = json::Value(info.coverage);
    summary["sourcePathStyle"] = text_or_null(info.source_path_style);
    summary["startedUtc"] = text_or_null(info.started_utc);
    summary["finishedUtc"] = text_or_null(info.finished_utc);
    summary["elapsedMs"] = info.elapsed_ms ? json::Value(*info.elapsed_ms) : json::Value();
    if (info.state != "completed") summary["status"] = json::Value(info.state);
    return summary;
}

// ---------------------------------------------------------------- files

Result<void> write_state(const fs::path& staging, const fs::path& path, std::string_view status,
                         const std::optional<std::string>& error, const std::optional<std::string>& scan_id) {
    std::string text;
    json::Writer w(text);
    w.begin_object().member("error", error).member("scanId", scan_id).key("status").string(status).end_object();
    // Written and made durable in the staging folder, then moved over the
    // last state as a whole: a reader sees the previous state or this one,
    // and the report folder never holds a temporary file.
    const std::string name = path.filename().string();
    auto published = files::publish(staging, name, text, files::Replace::Allowed, kReportMode);
    if (!published.ok()) return err(io_error(published.error()));
    const fs::path staged = staging / name;
    if (::rename(staged.c_str(), path.c_str()) != 0) return err(io_error(io::Error::last_os()));
    auto synced = files::sync_folder(folder_of(path));
    if (!synced.ok()) return err(io_error(synced.error()));
    return {};
}

Result<void> end_state(const fs::path& staging, const fs::path& path, Result<void> work,
                       const std::optional<std::string>& scan_id, const control::ScanControl& control) {
    if (work.ok()) {
        auto complete = write_state(staging, path, "complete", std::nullopt, scan_id);
        if (complete.ok()) return {};
        // The state may say "complete" now (its move was made, the sync of
        // its folder failed) or still "running": neither is true.
        work = err(std::move(complete).error());
    }
    const bool cancelled_now = control.is_cancelled();
    (void)write_state(staging, path, cancelled_now ? "cancelled" : "failed", shown_text(work.error()), scan_id);
    if (cancelled_now) return err(cancelled());
    return work;
}

Result<void> export_records(Reader& reader, const fs::path& staging, const fs::path& folder, bool path_order,
                            const control::ScanControl& control) {
    QM_TRY_VOID(checkpoint(control));
    QM_TRY(json::Value summary, export_summary(reader.info));
    control.active("", control::Phase::ExportRecords);

    QM_TRY(ResultsFile csv, ResultsFile::begin(staging, folder, kCsvFile, control));
    QM_TRY(ResultsFile jsonl, ResultsFile::begin(staging, folder, kJsonlFile, control));

    csv.writer.pending().append(kCsvHeader).append("\r\n");
    QM_TRY_VOID(csv.writer.settle());

    QM_TRY_VOID(reader.each(path_order, [&](json::Value& record, std::int64_t seq) -> Result<void> {
        QM_TRY_VOID(checkpoint(control));
        if (!record.get("fileId")) record["fileId"] = json::Value(seq);
        append_csv_row(csv.writer.pending(), csv_row(record));
        QM_TRY_VOID(csv.writer.settle());
        json::append(jsonl.writer.pending(), record);
        jsonl.writer.pending().push_back('\n');
        QM_TRY_VOID(jsonl.writer.settle());
        control.exported();
        return {};
    }));

    QM_TRY_VOID(checkpoint(control));
    append_csv_row(csv.writer.pending(), csv_row(summary));
    json::append(jsonl.writer.pending(), summary);
    jsonl.writer.pending().push_back('\n');

    // Both files are complete before either appears under its name.
    QM_TRY_VOID(csv.writer.flush());
    QM_TRY_VOID(jsonl.writer.flush());
    QM_TRY_VOID(jsonl.commit());
    return csv.commit();
}

Result<void> export_controlled(const fs::path& source, const fs::path& destination, bool path_order,
                               const control::ScanControl& control) {
    // The saved scan is opened and checked before the report folder is made,
    // so that one that does not open leaves nothing behind and the same
    // destination serves again. A cancellation still leaves its state file.
    QM_TRY_VOID(about(Subject::Output, require_absent(destination)));
    Result<Reader> opened = [&]() -> Result<Reader> {
        QM_TRY_VOID(checkpoint(control));
        control.active(paths::to_utf8_lossy(source), control::Phase::ExportSnapshot);
        return Reader::open_controlled(source, control);
    }();
    if (!opened.ok() && !control.is_cancelled()) {
        control.idle();
        return err(about(Subject::SavedScan, std::move(opened).error()));
    }
    auto report = begin_report(destination, control);
    if (!report.ok()) {
        control.idle();
        return err(std::move(report).error());
    }
    return finish_export(std::move(opened), destination, *report, path_order, control);
}

Result<void> export_reader_controlled(const Reader& reader, const fs::path& destination, bool path_order,
                                      const control::ScanControl& control) {
    QM_TRY(const Report report, begin_report(destination, control));
    return finish_export(Reader::fork_controlled(reader, control), destination, report, path_order, control);
}

Result<void> export_(const fs::path& source, const fs::path& destination, bool path_order) {
    return export_controlled(source, destination, path_order, control::ScanControl());
}

}  // namespace quillmere::saved::export_
