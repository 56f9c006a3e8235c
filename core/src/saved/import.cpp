/*
 * Turns a journal into a saved scan in one forward pass, then works on the stored rows. LineReader
 * cuts the bytes into lines, next_line parses and checks each one, and import_journal_controlled
 * appends the records in batches until next_line reports the end. After the last batch is
 * committed, the summary is rebuilt from the rows, compared with the journal's claims and merged
 * with it. The merged summary supplies the path style, source folder, settings, revision and
 * times, so those steps must follow the merge, and finish comes last because it consumes the
 * writer.
 */
#include "saved/import.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/files.h"
#include "saved/query.h"
#include "saved/validation.h"
#include "saved/walk.h"
#include "scan.h"

namespace quillmere::saved::import {

namespace {

using saved::detail::db;

Err<Error> fail(std::string_view message) { return err(invalid(std::string(message))); }

// A missing member arrives as a null pointer and a member of another type yields no string; both
// count as unequal, so callers can pass the result of get unchecked.
bool is_text(const json::Value* v, std::string_view text) {
    const std::string* s = v ? v->as_string() : nullptr;
    return s && *s == text;
}

// The journal, line by line through an 8 KiB buffer.
class LineReader {
public:
    // The descriptor is borrowed and not closed here, so the opened file must outlive the reader.
    explicit LineReader(int fd) : fd_(fd) {}

    // The next line with its line feed, at most `max` bytes of it; empty at
    // the end of the journal.
    Result<void> next(std::string& line, std::size_t max) {
        line.clear();
        // Each turn refills a used-up buffer, then takes bytes up to a line feed, the buffer's end
        // or the room left below `max`. With "ab\ncd" buffered, the first call takes three bytes
        // and leaves pos_ at 3; the next takes "cd" and reads on. A blank line still returns its
        // line feed, so an empty result means the end.
        while (line.size() < max) {
            if (pos_ == len_) {
                // A signal can interrupt the read before any byte arrives; that is no failure, so
                // the call is repeated.
                ssize_t n;
                do {
                    n = ::read(fd_, buffer_, sizeof buffer_);
                } while (n < 0 && errno == EINTR);
                if (n < 0) return err(from_io(io::Error::last_os()));
                // Bytes already gathered stay in `line`, so a last line without a line feed is
                // returned as it stands.
                if (n == 0) return {};
                pos_ = 0;
                len_ = static_cast<std::size_t>(n);
            }
            const char* start = buffer_ + pos_;
            std::size_t take = std::min(len_ - pos_, max - line.size());
            const void* lf = std::memchr(start, '\n', take);
            if (lf) take = static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1;
            line.append(start, take);
            pos_ += take;
            if (lf) return {};
        }
        return {};
    }

private:
    int fd_;
    char buffer_[8192];
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
};

// The parser's error for a text that ended inside a value.
bool ended_inside_value(const json::Error& e) { return e.message.starts_with("EOF while parsing"); }

struct Terminal {
    State state;
    bool partial;
};

// The state of the new file and the rebuild's partial flag, from the
// journal's status ("interrupted" without a summary line).
Terminal terminal(const json::Value* summary) {
    // The pointers are followed unchecked because next_line lets a summary through only when its
    // status is one of five known texts.
    const std::optional<scan::ScanStatus> status =
        summary ? scan::ScanStatus::from_text(*summary->get("status")->as_string()) : std::nullopt;
    if (!status) return {State::Interrupted, true};
    // Only "complete" clears the partial flag; "cancelled", for one, keeps it set.
    return {terminal_state(*status), *status != scan::ScanStatus::Complete};
}

// Rewrites the stored path and kind of every record by the Windows path
// rules, 1,000 rows at a time (no row is changed under a running read).
Result<void> rewrite_windows_paths(sqlite::Connection& c) {
    const std::optional<std::string> windows = std::string("windows");
    // One transaction spans all pages, so the new paths take effect together at COMMIT.
    QM_TRY_VOID(db(c.exec("BEGIN;")));
    std::int64_t after = 0;
    for (;;) {
        std::vector<std::pair<std::int64_t, std::string>> rows;
        {
            // Each page starts after the last seq handled, and the updates leave seq alone, so no
            // row is skipped or met twice. With seq 1 to 2,500 the pages hold 1,000, 1,000 and 500
            // rows, and a fourth, empty one ends the loop.
            QM_TRY(sqlite::Statement st, db(c.prepare("SELECT seq,path FROM records WHERE seq>?1 ORDER BY seq LIMIT 1000")));
            QM_TRY_VOID(db(st.bind_int64(1, after)));
            for (;;) {
                QM_TRY(sqlite::Step step, db(st.step()));
                if (step == sqlite::Step::Done) break;
                rows.emplace_back(st.column_int64(0), std::string(st.column_text(1)));
            }
        }
        if (rows.empty()) break;
        for (const auto& [seq, path] : rows) {
            // The kind is computed from the rewritten path, so both columns have to change in the
            // same update.
            const std::string query = query_path(path, windows);
            QM_TRY(sqlite::Statement st, db(c.cached("UPDATE records SET path=?1,kind=?2 WHERE seq=?3")));
            QM_TRY_VOID(db(st.bind_text(1, query)));
            QM_TRY_VOID(db(st.bind_text(2, query_kind(query))));
            QM_TRY_VOID(db(st.bind_int64(3, seq)));
            QM_TRY_VOID(db(st.run()));
        }
        after = rows.back().first;
    }
    return db(c.exec("COMMIT;"));
}

// The path style of the final summary: its "sourcePathStyle" when text, else
// derived from its "root".
Result<std::optional<std::string>> path_style(const json::Value& summary) {
    const json::Value* style = summary.get("sourcePathStyle");
    // A style that is not text is passed over and the root decides, but text other than the two
    // known words fails the import.
    if (style && style->is_string()) {
        if (!is_text(style, "posix") && !is_text(style, "windows")) return fail(kInvalidPathStyle);
        return std::optional<std::string>{*style->as_string()};
    }
    const json::Value* root = summary.get("root");
    const std::string* text = root ? root->as_string() : nullptr;
    if (!text) return std::optional<std::string>{};
    const std::string& r = *text;
    // "C:\Scans" and "c:/Scans" count as drive roots, while "C:" alone is too short. A relative
    // root such as "data/in" matches no test and leaves the style unset.
    const bool letter = r.size() >= 3 && ((r[0] >= 'A' && r[0] <= 'Z') || (r[0] >= 'a' && r[0] <= 'z')) &&
                        r[1] == ':' && (r[2] == '/' || r[2] == '\\');
    if (r.starts_with("\\\\") || letter) return std::optional<std::string>{"windows"};
    if (r.starts_with('/')) return std::optional<std::string>{"posix"};
    return std::optional<std::string>{};
}

// One line of the journal, checked on its own and against the scan-id mode
// of the lines before it (none yet for the first).
struct JournalLine {
    json::Value value;
    std::optional<std::string> id;       // its "scanId"
    bool summary = false;                // the terminal summary
    std::optional<std::int64_t> file_id;  // a record's "fileId"
};

// The next line, none at the end of the journal (or at a last line cut off
// inside a value). `after_summary`: the summary has been read.
Result<std::optional<JournalLine>> next_line(LineReader& lines, std::string& line, bool after_summary,
                                             const std::optional<std::optional<std::string>>& mode) {
    // Asking for one byte more than the limit tells the cases apart: a line of exactly 4,194,304
    // bytes passes, while a longer one comes back as 4,194,305 bytes and is refused without
    // reading the rest.
    QM_TRY_VOID(lines.next(line, kMaxLineBytes + 1));
    if (line.empty()) return std::optional<JournalLine>();
    if (line.size() > kMaxLineBytes) return fail(kLineTooLong);
    // This precedes parsing, so even a blank or cut-off line after the summary is refused.
    if (after_summary) return fail(kAfterSummary);
    auto parsed = json::parse(line, json::Limits{.max_bytes = kMaxLineBytes});
    if (!parsed.ok()) {
        // Overlong lines were refused above, so a missing line feed means the journal ends here. A
        // value cut off by that end is dropped and the lines before it stand; the same parse error
        // in a line that has its line feed fails the import.
        if (line.back() != '\n' && ended_inside_value(parsed.error())) return std::optional<JournalLine>();
        return err(from_json(std::move(parsed).error()));
    }
    JournalLine out;
    out.value = std::move(parsed).value();
    const json::Value& value = out.value;

    const json::Value* id = value.get("scanId");
    if (id && !id->is_string()) return fail(kInvalidScanId);
    out.id = id ? std::optional<std::string>(*id->as_string()) : std::nullopt;
    // `mode` has two levels: the outer is empty until a line has been read, the inner is empty
    // when that line had no scanId. Every later line must then carry the same ID, or likewise
    // none.
    if (mode && *mode != out.id) return fail(kMixedScanIds);

    if (is_text(value.get("recordType"), "summary")) {
        const json::Value* schema = value.get("schemaVersion");
        if (!(schema && schema->is_integer() && schema->as_u64() == 1u)) return fail(kSummarySchema);
        const json::Value* status = value.get("status");
        if (!(is_text(status, "complete") || is_text(status, "partial") || is_text(status, "failed") ||
              is_text(status, "cancelled") || is_text(status, "interrupted")))
            return fail(kInvalidStatus);
        out.summary = true;
        return std::optional<JournalLine>(std::move(out));
    }

    QM_TRY_VOID(validate_record(value));
    const json::Value* file_id = value.get("fileId");
    // Records with a scan ID must have a file ID; without a scan ID it may be left out, but one
    // that is present is still checked.
    if (out.id && !file_id) return fail(kMissingFileId);
    if (file_id) {
        // The ID is later bound as a signed 64-bit SQLite key, so a value without that form is
        // refused just like a negative one.
        out.file_id = file_id->is_integer() ? file_id->as_i64() : std::nullopt;
        if (!out.file_id || *out.file_id < 0) return fail(kInvalidFileId);
    }
    return std::optional<JournalLine>(std::move(out));
}

}  // namespace

Result<ScanInfo> import_journal(const std::filesystem::path& journal, const std::filesystem::path& destination) {
    return import_journal_controlled(journal, destination, control::ScanControl());
}

Result<ScanInfo> import_journal_controlled(const std::filesystem::path& journal,
                                           const std::filesystem::path& destination,
                                           const control::ScanControl& control) {
    // The journal named may be a link to it; what is read must be a file.
    std::error_code ec;
    const std::filesystem::path resolved = std::filesystem::canonical(journal, ec);
    if (ec) return err(about(Subject::Source, from_io(io::Error::os(ec.value()))));
    auto opened = files::open_regular(resolved);
    if (!opened.ok()) return err(about(Subject::Source, from_io(opened.error())));
    LineReader lines(opened->fd.get());

    // The first line is read and checked before the destination exists, so
    // a file that is not a journal leaves nothing behind.
    std::string buffer;
    std::optional<std::optional<std::string>> mode;
    QM_TRY(std::optional<JournalLine> next, about(Subject::Source, next_line(lines, buffer, false, mode)));

    QM_TRY(Writer writer, about(Subject::Output, Writer::create(destination, std::nullopt, control)));
    QM_TRY_VOID(export_::sqlite_control(writer.connection, control));
    // The primary key makes the insert of a repeated fileId fail, which ends the import. As a
    // temporary table it stays out of the destination file and goes with the connection.
    QM_TRY_VOID(db(writer.connection.exec("CREATE TEMP TABLE imported_ids(id INTEGER PRIMARY KEY);")));
    Batches batches(writer.connection);
    QM_TRY_VOID(batches.begin());

    std::optional<json::Value> summary;
    while (next) {
        QM_TRY_VOID(export_::checkpoint(control));
        if (!mode) mode = next->id;
        // The summary does not end the loop: one more call to next_line has to find the end of the
        // journal.
        if (next->summary) {
            summary = std::move(next->value);
        } else {
            if (next->file_id) {
                QM_TRY(sqlite::Statement st, db(writer.connection.cached("INSERT INTO imported_ids VALUES(?1)")));
                QM_TRY_VOID(db(st.bind_int64(1, *next->file_id)));
                QM_TRY_VOID(db(st.run()));
            }
            QM_TRY_VOID(writer.append_value(std::move(next->value)));
            QM_TRY_VOID(batches.appended());
        }
        QM_TRY(next, about(Subject::Source, next_line(lines, buffer, summary.has_value(), mode)));
    }
    // The open batch must be closed by now, because rewrite_windows_paths issues its own BEGIN and
    // SQLite does not nest them.
    QM_TRY_VOID(batches.commit());
    QM_TRY_VOID(export_::checkpoint(control));

    const json::Value* journal_summary = summary ? &*summary : nullptr;
    const Terminal end = terminal(journal_summary);
    // Without a summary the duplicate check counts as requested. With one, it does so only if
    // duplicates.status is text other than "notRequested"; a missing status counts as not
    // requested.
    bool duplicates = true;
    if (journal_summary) {
        const json::Value* check = journal_summary->get("duplicates");
        check = check ? check->get("status") : nullptr;
        duplicates = check && check->is_string() && *check->as_string() != "notRequested";
    }
    QM_TRY(json::Value rebuilt, summarize(writer.connection, end.partial, duplicates));

    json::Value final_summary;
    if (journal_summary) {
        QM_TRY_VOID(retain_summary_coverage(rebuilt, *journal_summary));
        static const json::Value kNull;
        for (std::string_view key : {"verifiedPdfPages", "verifiedPopulatedCells"}) {
            // A total the journal leaves out is not compared, and a claimed null matches a total
            // the rebuild does not have.
            const json::Value* claimed = journal_summary->get(key);
            const json::Value* counted = rebuilt.get(key);
            if (claimed && !(*claimed == (counted ? *counted : kNull))) return fail(kTotalsMismatch);
        }
        final_summary = *journal_summary;
        // Rebuilt members replace the journal's under the same key, and keys only the journal has
        // survive. The values are moved out of `rebuilt`, so the comparisons above have to come
        // first.
        for (auto& [key, member] : *rebuilt.as_object()) final_summary[key] = std::move(member);
    } else {
        final_summary = std::move(rebuilt);
    }

    QM_TRY(writer.info.source_path_style, path_style(final_summary));
    // The records were stored before the style was known, since it can depend on the summary,
    // which is the last line; hence this second pass over the rows.
    if (writer.info.source_path_style == "windows") QM_TRY_VOID(rewrite_windows_paths(writer.connection));

    // An absent or null root leaves the source as it was, while an empty text, a text with a NUL
    // or another type fails.
    if (const json::Value* root = final_summary.get("root"); root && !root->is_null()) {
        const std::string* text = root->as_string();
        if (!text || text->empty() || text->find('\0') != std::string::npos) return fail(kInvalidSourceFolder);
        writer.info.source = *text;
    }
    const json::Value* settings = final_summary.get("settings");
    QM_TRY(writer.info.settings, saved_settings(settings ? *settings : json::Value()));
    writer.info.duplicate_check_requested = duplicates;
    const json::Value* revision = final_summary.get("revision");
    // A revision that is missing, not an integer or outside the unsigned 64-bit range becomes 0.
    writer.info.revision = revision && revision->is_integer() ? revision->as_u64().value_or(0) : 0;

    const auto text_of = [&](std::string_view key) -> std::optional<std::string> {
        const json::Value* v = final_summary.get(key);
        return v && v->is_string() ? std::optional<std::string>(*v->as_string()) : std::nullopt;
    };
    const std::optional<std::string> started = text_of("startedUtc");
    const std::optional<std::string> finished = text_of("finishedUtc");
    const json::Value* elapsed_value = final_summary.get("elapsedMs");
    const std::optional<u128> elapsed =
        elapsed_value && elapsed_value->is_integer() ? elapsed_value->as_u128() : std::nullopt;

    // The journal's own times stand for the scan. Once its terminal state is
    // committed the import stands, its log folded now or at the next open.
    writer.kept_times = Writer::Times{started, finished, elapsed};
    // The status is taken here because the next statement moves final_summary away.
    const scan::ScanStatus status = stated_status(final_summary);
    return std::move(writer).finish(std::move(final_summary), status, end.state, Writer::Fold::MayWait);
}

}  // namespace quillmere::saved::import
