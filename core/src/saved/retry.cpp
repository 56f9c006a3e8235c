#include "saved/retry.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/paths.h"
#include "saved/location.h"
#include "saved/query.h"
#include "saved/recovery.h"
#include "saved/validation.h"

namespace quillmere::saved::corrections {

namespace fs = std::filesystem;

namespace {

Err<Error> fail(std::string_view message) { return err(invalid(std::string(message))); }

using saved::detail::db;

bool is_text(const json::Value* v, std::string_view text) {
    const std::string* s = v ? v->as_string() : nullptr;
    return s && *s == text;
}

bool is_true(const json::Value* v) { return v && v->as_bool() == true; }

const json::Value& member(const json::Value& record, std::string_view key) {
    static const json::Value kNull;
    const json::Value* v = record.get(key);
    return v ? *v : kNull;
}

// Whether a saved record says that its path shows a file name that is not
// UTF-8 with replacement characters, in its own result or a kept one.
bool lossy_name(const json::Value& record) {
    const auto warned = [](const json::Value* result) {
        const json::Value* warnings = result ? result->get("warnings") : nullptr;
        const json::Value::Array* list = warnings ? warnings->as_array() : nullptr;
        if (!list) return false;
        return std::any_of(list->begin(), list->end(),
                           [](const json::Value& w) { return is_text(&w, scan::msg::kNameNotUtf8); });
    };
    return warned(&record) || warned(record.get("originalResult")) || warned(record.get("correctionResult"));
}

std::string_view text_or_empty(const json::Value* v) {
    const std::string* s = v ? v->as_string() : nullptr;
    return s ? std::string_view(*s) : std::string_view();
}

// A saved path that can only name something below the folder it is joined
// to: no root, drive or share prefix, no "..", no NUL, backslash or colon.
bool safe_relative(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    if (path.find_first_of(std::string_view("\0\\:", 3)) != std::string_view::npos) return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

// The location path without trailing "/" and then without trailing "/.".
std::string scope_of(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    while (path.ends_with("/.")) path.remove_suffix(2);
    return std::string(path);
}

Result<fs::path> real_path(const fs::path& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return err(from_io(io::Error::last_os()));
    fs::path out(real);
    std::free(real);
    return out;
}

// Whether `path` is `folder` or lies below it, compared component by
// component (both canonical).
bool within(const fs::path& path, const fs::path& folder) {
    auto part = path.begin();
    for (auto inside = folder.begin(); inside != folder.end(); ++inside, ++part) {
        if (part == path.end() || *part != *inside) return false;
    }
    return true;
}

Result<struct stat> stat_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return err(from_io(io::Error::last_os()));
    return st;
}

control::Duration timeout(u128 ms) {
    const std::uint64_t t = ms > kMaxTimeoutMs ? kMaxTimeoutMs : std::max<std::uint64_t>(static_cast<std::uint64_t>(ms), kMinTimeoutMs);
    return control::Duration{t / 1000, static_cast<std::uint32_t>((t % 1000) * 1000000)};
}

constexpr const char* kRetryTable =
    "CREATE TEMP TABLE retry_originals(seq INTEGER PRIMARY KEY,path TEXT NOT NULL,entries TEXT NOT NULL,payload TEXT "
    "NOT NULL,used INTEGER NOT NULL DEFAULT 0); CREATE INDEX retry_original_paths ON retry_originals(path,entries,used,seq);";
// The paths, in query form, that saved records of names that are not UTF-8
// show inside a retried folder. They are kept as they are, so a fresh record
// of such a name that shows one of these paths may stand for the same file.
constexpr const char* kAlikeTable = "CREATE TEMP TABLE retry_alike(path TEXT PRIMARY KEY) WITHOUT ROWID;";

// What the retry learns while it walks the saved records and takes the fresh
// ones. `fresh_coverage` counts the coverage issues of every record the scan
// delivered, those left out included: each is an issue a record carries.
struct Observations {
    bool improved = false;
    bool fresh_password = false;
    bool saved_password = false;
    bool saved_coverage = false;
    std::uint64_t fresh_records = 0;
    std::uint64_t fresh_coverage = 0;
    // Fresh records of names that are not UTF-8 left out because a kept
    // saved record shows the same path.
    std::uint64_t kept_alike = 0;
    // The limit the first fresh record stopped at named it, as its record
    // says.
    std::optional<std::string> limit;
};

// What a record that stopped at a limit says about it: its last warning
// other than the name note, else its status.
std::optional<std::string> stopped_at_limit(const json::Value& record) {
    const json::Value* status = record.get("status");
    if (!is_text(status, "resourceLimit") && !is_text(status, "timeout")) return std::nullopt;
    const json::Value* warnings = record.get("warnings");
    if (const json::Value::Array* list = warnings ? warnings->as_array() : nullptr) {
        for (auto w = list->rbegin(); w != list->rend(); ++w) {
            const std::string* text = w->as_string();
            if (text && !text->empty() && *text != scan::msg::kNameNotUtf8) return *text;
        }
    }
    return *status->as_string();
}

// The saved scan's query form of a stored "relativePath", relative to the
// root as the location of the record is: an absolute path below the root
// (as imported journals store them) loses the root, and a member keeps the
// part after its first "!/" as stored.
std::string relative_query_path(std::string_view stored, const location::SavedFileLocation& where,
                                const std::optional<std::string>& style) {
    const std::size_t bang = stored.find("!/");
    std::string path = location::relative_to_root(std::string(stored.substr(0, bang)), where.root, where.style);
    if (bang != std::string_view::npos) path.append(stored.substr(bang));
    return query_path(path, style);
}

// Whether the location path `p` is `folder` or lies below it.
bool below(std::string_view p, std::string_view folder) {
    return p.starts_with(folder) && (p.size() == folder.size() || p[folder.size()] == '/');
}

// One retry from the walk of the saved records to the last fresh record.
class Retry {
public:
    // `single`: the retried item is one file that is not a ZIP, so it stands
    // for the retried record alone.
    Retry(Reader& reader, RevisionInProgress& revision, std::int64_t index, std::string scope, bool folder,
          bool single, std::string root_text, const scan::ScanOptions& options)
        : reader_(reader),
          revision_(revision),
          batches_(revision.writer.connection),
          index_(index),
          scope_(std::move(scope)),
          folder_(folder),
          single_(single),
          root_text_(std::move(root_text)),
          options_(json::to_value(options)) {}

    Result<void> set_aside_saved_records() {
        QM_TRY_VOID(db(revision_.writer.connection.exec(kRetryTable)));
        QM_TRY_VOID(db(revision_.writer.connection.exec(kAlikeTable)));
        QM_TRY_VOID(batches_.begin());
        return reader_.each(false, [&](json::Value& record, std::int64_t seq) -> Result<void> {
            QM_TRY(location::SavedFileLocation where, reader_.file_location(seq));
            if (!in_scope(where.path, seq, record)) {
                if (folder_ && covers(where.path) && lossy_name(record)) {
                    QM_TRY(sqlite::Statement st, db(revision_.writer.connection.cached(
                                                     "INSERT OR IGNORE INTO retry_alike(path) VALUES(?1)")));
                    QM_TRY_VOID(db(st.bind_text(1, saved_query_path(record, where))));
                    QM_TRY_VOID(db(st.run()));
                }
                if (json::Value::Object* object = record.as_object()) object->erase("recordIndex");
                QM_TRY_VOID(revision_.writer.append_value(std::move(record)));
                return batches_.appended();
            }
            seen_.saved_password |= is_text(record.get("status"), "passwordRequired");
            seen_.saved_coverage |= is_true(record.get("coverageIssue")) || is_text(record.get("recordType"), "discoveryIssue");
            QM_TRY(std::string entries, entries_key(record));
            QM_TRY(sqlite::Statement st, db(revision_.writer.connection.cached(
                                             "INSERT INTO retry_originals(seq,path,entries,payload) VALUES(?1,?2,?3,?4)")));
            QM_TRY_VOID(db(st.bind_int64(1, seq)));
            QM_TRY_VOID(db(st.bind_text(2, saved_query_path(record, where))));
            QM_TRY_VOID(db(st.bind_text(3, entries)));
            QM_TRY_VOID(db(st.bind_text(4, json::to_string(record))));
            return db(st.run());
        });
    }

    // The record sink of the retry scan. The first error is kept with its
    // kind; the scan gets its text.
    scan::RecordSink sink() {
        return [this](const scan::FileRecord& record) -> quillmere::Result<void, scan::Error> {
            auto taken = take(record);
            if (taken.ok()) return {};
            scan::Error e = scan::Error::other(taken.error().message);
            if (!sink_error_) sink_error_ = std::move(taken).error();
            return err(std::move(e));
        };
    }

    // After the scan: when fresh records were left out for names that show
    // like kept saved ones, the retried folder gets a coverage issue that
    // says so, in place of the saved record of the folder itself.
    Result<void> report_kept_alike() {
        if (seen_.kept_alike == 0) return {};
        scan::FileRecord issue;
        issue.record_type = scan::RecordType::DiscoveryIssue;
        issue.status = scan::Status::Unsupported;
        issue.coverage_issue = true;
        issue.warnings.emplace_back(kAlikeNotRetried);
        json::Value fresh = issue.to_json_value();
        fresh["kind"] = json::Value("file");
        fresh["relativePath"] = json::Value(scope_);
        QM_TRY(std::string entries, entries_key(fresh));
        QM_TRY(auto saved, counterpart(query_path(scope_, reader_.info.source_path_style), entries));
        return place(std::move(fresh), saved);
    }

    Result<void> commit() { return batches_.commit(); }
    const Observations& seen() const { return seen_; }
    std::optional<Error>& sink_error() { return sink_error_; }

    // The retry time, taken just before the scan starts.
    void started() { retry_utc_ = saved::now(); }

private:
    using Saved = std::optional<std::pair<std::int64_t, json::Value>>;

    // Whether the location path `path` lies in the retried item.
    bool covers(std::string_view path) const { return (folder_ && scope_ == ".") || below(path, scope_); }

    bool in_scope(std::string_view path, std::int64_t seq, const json::Value& record) const {
        if (single_) return seq == index_;
        // A name that only shows like one of the retried item: the record
        // may stand for another entry, so it stays as it is.
        if (lossy_name(record)) return false;
        return covers(path);
    }

    std::string saved_query_path(const json::Value& record, const location::SavedFileLocation& where) const {
        return relative_query_path(text_or_empty(record.get("relativePath")), where, reader_.info.source_path_style);
    }

    // Whether a kept saved record of a name that is not UTF-8 shows `path`.
    Result<bool> shown_alike(const std::string& path) {
        QM_TRY(sqlite::Statement st, db(revision_.writer.connection.cached("SELECT 1 FROM retry_alike WHERE path=?1")));
        QM_TRY_VOID(db(st.bind_text(1, path)));
        QM_TRY(sqlite::Step step, db(st.step()));
        return step != sqlite::Step::Done;
    }

    // The saved scan's name for a path of a fresh record (relative to the
    // retried item).
    std::string mapped(std::string_view p) const {
        if (folder_) {
            if (scope_ == ".") return std::string(p);
            if (p.empty() || p == ".") return scope_;
            return scope_ + "/" + std::string(p);
        }
        const std::size_t bang = p.find("!/");
        if (bang == std::string_view::npos) return scope_;
        return scope_ + "!/" + std::string(p.substr(bang + 2));
    }

    // The first unused saved record with the same query path and entry key.
    Result<Saved> counterpart(const std::string& path, const std::string& entries) {
        sqlite::Connection& c = revision_.writer.connection;
        std::int64_t seq = 0;
        std::string payload;
        {
            QM_TRY(sqlite::Statement st, db(c.cached("SELECT seq,payload FROM retry_originals WHERE path=?1 AND "
                                                     "entries=?2 AND used=0 ORDER BY seq LIMIT 1")));
            QM_TRY_VOID(db(st.bind_text(1, path)));
            QM_TRY_VOID(db(st.bind_text(2, entries)));
            QM_TRY(sqlite::Step step, db(st.step()));
            if (step == sqlite::Step::Done) return Saved{};
            seq = st.column_int64(0);
            payload = std::string(st.column_text(1));
        }
        QM_TRY(sqlite::Statement mark, db(c.cached("UPDATE retry_originals SET used=1 WHERE seq=?1")));
        QM_TRY_VOID(db(mark.bind_int64(1, seq)));
        QM_TRY_VOID(db(mark.run()));
        QM_TRY(json::Value parsed, parse_record(payload, seq));
        return Saved{std::in_place, seq, std::move(parsed)};
    }

    Result<void> take(const scan::FileRecord& record) {
        json::Value fresh = record.to_json_value();
        if (is_true(fresh.get("coverageIssue"))) ++seen_.fresh_coverage;
        if (!fresh.get("kind")) fresh["kind"] = json::Value("file");
        const std::string relative = mapped(record.relative_path);
        fresh["relativePath"] = json::Value(relative);
        if (record.archive) fresh["archive"]["path"] = json::Value(mapped(record.archive->path));

        // In a retried folder a name that is not UTF-8 names no saved record
        // exactly: it is added as a new file, unless a kept saved record of
        // such a name shows the same path (or, for a member, its ZIP's path)
        // and may stand for this very file.
        const std::string path = query_path(relative, reader_.info.source_path_style);
        const bool lossy = folder_ && lossy_name(fresh);
        if (lossy) {
            QM_TRY(bool alike, shown_alike(path));
            if (!alike && record.archive) {
                const std::string zip = query_path(mapped(record.archive->path), reader_.info.source_path_style);
                QM_TRY(bool zip_alike, shown_alike(zip));
                alike = zip_alike;
            }
            if (alike) {
                ++seen_.kept_alike;
                return {};
            }
        }
        QM_TRY(std::string entries, entries_key(fresh));
        Saved saved;
        if (!lossy) {
            QM_TRY(Saved found, counterpart(path, entries));
            saved = std::move(found);
        }
        const json::Value* replaced = saved ? &saved->second : nullptr;

        const bool locked = is_text(fresh.get("status"), "passwordRequired");
        const json::Value* archive = fresh.get("archive");
        if (archive && archive->is_object() && locked && replaced && measured(measurement_base(*replaced)))
            return fail(kZipPasswords);
        seen_.improved |= improved(fresh, replaced);
        seen_.fresh_password |= locked;
        if (!seen_.limit) seen_.limit = stopped_at_limit(fresh);
        ++seen_.fresh_records;
        return place(std::move(fresh), saved);
    }

    // Writes a fresh record with the retry's annotations and, where it takes
    // the place of a saved record, the result it replaces and the saved
    // correction applied again.
    Result<void> place(json::Value fresh, const Saved& saved) {
        fresh["retrySourceRoot"] = json::Value(root_text_);
        fresh["retryUtc"] = json::Value(retry_utc_);
        fresh["retryOptions"] = options_;
        if (saved) {
            const json::Value& replaced = saved->second;
            const json::Value* stored_original = replaced.get("originalResult");
            json::Value original = stored_original ? *stored_original : raw(replaced);
            const json::Value* stored = replaced.get("correction");
            if (saved->first != index_ && stored) {
                QM_TRY(Correction correction, correction_from_value(*stored));
                QM_TRY(json::Value corrected, changed(fresh, correction));
                if (!(fresh == original)) corrected["correctionResult"] = std::move(fresh);
                corrected["correction"] = correction.to_json_value();
                fresh = std::move(corrected);
            }
            fresh["originalResult"] = std::move(original);
        }
        QM_TRY_VOID(revision_.writer.append_value(std::move(fresh)));
        return batches_.appended();
    }

    Reader& reader_;
    RevisionInProgress& revision_;
    import::Batches batches_;
    std::int64_t index_;
    std::string scope_;
    bool folder_;
    bool single_;
    std::string root_text_;
    json::Value options_;
    std::string retry_utc_;
    Observations seen_;
    std::optional<Error> sink_error_;
};

}  // namespace

Result<scan::ScanOptions> options(const Reader& reader, const control::ScanControl& control) {
    scan::ScanOptions o;
    o.control = control;
    if (const SavedSettings* s = reader.settings()) {
        o.concurrency = std::clamp<std::uint64_t>(s->concurrency, 1, 16);
        o.memory_budget_bytes = std::clamp(s->memory_budget_bytes, kMinMemoryBudget, kMaxMemoryBudget);
        o.skip_zip = !s->include_zip;
        o.include_cloud_only = s->include_cloud_only.value_or(false);
        o.duplicates = s->duplicates;
        o.file_timeout = timeout(s->file_timeout_ms);
        o.zip_timeout = timeout(s->zip_timeout_ms);
        o.hash_timeout = timeout(s->hash_timeout_ms);
        o.presentation_profile = s->presentation_profile.value_or(pages::PresentationProfile{});
        o.text_profile = s->text_profile.value_or(pages::TextProfile{});
        o.word_profile = s->word_profile.value_or(pages::WordProfile{});
        o.delimited_profile = s->delimited_profile.value_or(pages::DelimitedProfile{});
        o.spreadsheet_profile = s->spreadsheet_profile.value_or(pages::SpreadsheetProfile{});
        o.spreadsheet_counting_profile = s->spreadsheet_counting_profile.value_or(pages::SpreadsheetCountingProfile{});
        o.image_profile = s->image_profile.value_or(pages::ImageProfile{});
        o.extension_profile = s->extension_profile.value_or(policies::ExtensionProfile{});
    }
    auto normalized = o.extension_profile.normalized();
    if (!normalized.ok()) return err(invalid(std::move(normalized).error()));
    o.extension_profile = std::move(normalized).value();

    if (auto m = o.presentation_profile.validate()) return err(invalid(std::move(*m)));
    if (auto m = o.text_profile.validate()) return err(invalid(std::move(*m)));
    if (o.word_profile.version != 1) return fail(pages::kUseWordProfile1);
    if (auto m = o.delimited_profile.validate()) return err(invalid(std::move(*m)));
    if (auto m = o.spreadsheet_profile.validate()) return err(invalid(std::move(*m)));
    if (auto m = o.spreadsheet_counting_profile.validate()) return err(invalid(std::string(*m)));
    if (o.image_profile.version != 1) return fail(pages::kUseImageProfile1);
    return o;
}

Result<fs::path> resolve(const fs::path& root, std::string_view location_path) {
    fs::path joined = root;
    std::size_t start = 0;
    while (start <= location_path.size()) {
        std::size_t end = location_path.find('/', start);
        if (end == std::string_view::npos) end = location_path.size();
        const std::string_view part = location_path.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        joined /= std::string(part);
        struct stat st {};
        if (::lstat(joined.c_str(), &st) != 0) return err(from_io(io::Error::last_os()));
        if (S_ISLNK(st.st_mode)) return fail(kSymbolicLink);
    }
    QM_TRY(fs::path source, real_path(joined));
    if (!within(source, root)) return fail(kOutsideFolder);
    return source;
}

Error not_in_folder(std::string_view location_path, const fs::path& folder) {
    Error e = invalid(fmt::format(fmt::runtime(kNotInFolder), location_path, paths::to_utf8_lossy(folder)));
    e.path = std::string(location_path);
    return e;
}

bool improved(const json::Value& fresh, const json::Value* saved) {
    const bool fresh_measured = measured(fresh);
    if (!saved) {
        const json::Value* archive = fresh.get("archive");
        return fresh_measured || is_text(fresh.get("status"), "archiveExpanded") || (archive && archive->is_object());
    }
    const json::Value& base = measurement_base(*saved);
    const bool base_measured = measured(base);
    const json::Value* words = fresh.get("wordCount");
    if (words && words->is_integer() && !words->is_negative_integer() && !(*words == member(base, "wordCount")) &&
        (!base_measured || fresh_measured))
        return true;
    if (fresh_measured) {
        if (!base_measured) return true;
        for (std::string_view key : {"pageCount", "metrics", "sizeBytes", "modifiedUnixMs", "contentSha256"})
            if (!(member(fresh, key) == member(base, key))) return true;
        return false;
    }
    if (!is_text(fresh.get("status"), "archiveExpanded")) return false;
    if (!is_text(base.get("status"), "archiveExpanded")) return true;
    return is_true(base.get("coverageIssue")) && !is_true(fresh.get("coverageIssue"));
}

Result<RetryFacts> retry_facts(const scan::ScanSummary& summary, std::uint64_t fresh_coverage_records,
                               const control::ScanControl& control) {
    const bool ended = summary.status == scan::ScanStatus::Partial || summary.status == scan::ScanStatus::Complete;
    const bool covered = summary.discovery_coverage == "partial" || summary.discovery_coverage == "complete";
    if (control.is_stopped() || !ended || !summary.discovery_finished || !covered) return fail(kDidNotFinish);
    RetryFacts facts;
    facts.warnings = summary.warnings;
    facts.issues = summary.coverage_issues > fresh_coverage_records ? summary.coverage_issues - fresh_coverage_records : 0;
    facts.partial = summary.status == scan::ScanStatus::Partial || summary.discovery_coverage == "partial";
    return facts;
}

Result<ScanInfo> retry_record(Reader& reader, const fs::path& destination, std::int64_t record_index,
                              const fs::path& authorised_folder, const std::optional<scan::ScanPassword>& password,
                              const control::ScanControl& control) {
    QM_TRY_VOID(export_::checkpoint(control));
    QM_TRY(json::Value stored, record(reader, record_index));
    if (lossy_name(stored)) return fail(kCannotReopen);
    QM_TRY(location::SavedFileLocation where, reader.file_location(record_index));
    if (!safe_relative(where.path)) return fail(kUnsafePath);

    QM_TRY(fs::path root, about(Subject::Source, real_path(authorised_folder)));
    QM_TRY(struct stat root_st, about(Subject::Source, stat_of(root)));
    if (!S_ISDIR(root_st.st_mode)) return fail(kChooseFolder);
    // Below the folder, a missing name is the item missing from it.
    const auto looked_for = [&]<class T>(Result<T> found) -> Result<T> {
        if (!found.ok() && found.error().kind == ErrorKind::Io && found.error().code == ENOENT)
            return err(not_in_folder(where.path, authorised_folder));
        return about(Subject::Source, std::move(found));
    };
    QM_TRY(fs::path source, looked_for(resolve(root, where.path)));
    QM_TRY(struct stat source_st, looked_for(stat_of(source)));
    const bool folder = S_ISDIR(source_st.st_mode);

    // The revision's folder, which the scan leaves out and keeps its
    // temporary files in. Inside a retried folder it would hide saved files
    // from the recount.
    QM_TRY(fs::path absolute, about(Subject::Output, absolute_destination(destination)));
    const fs::path revision_folder = absolute.parent_path();
    std::optional<fs::path> excluded = revision_folder;
    if (folder) {
        if (auto parent = real_path(revision_folder); parent.ok() && within(*parent, source))
            return fail(kSeparateFolder);
        // The document being revised is the program's own output, never a
        // file to count (its log and shared-memory files with it), and so is
        // its report folder beside it.
        if (reader.snapshot && within(reader.snapshot->source, source)) excluded = reader.snapshot->source;
        const json::Value* kind = stored.get("kind");
        if (!is_text(stored.get("recordType"), "discoveryIssue") && !is_text(kind, "entry") &&
            !is_text(kind, "directory"))
            return fail(kNowAFolder);
    }
    std::string scope = scope_of(where.path);

    QM_TRY(scan::ScanOptions retry_options, options(reader, control));
    const bool zip = !folder && paths::has_extension(source.native(), "zip");
    if (zip) retry_options.skip_zip = false;
    auto set = retry_options.set_password(password ? std::optional<std::string_view>(password->bytes()) : std::nullopt);
    if (!set.ok()) return err(invalid(std::move(set).error()));

    QM_TRY(RevisionInProgress revision, revision_writer(reader.info, destination));
    Retry retry(reader, revision, record_index, std::move(scope), folder, !folder && !zip, paths::to_utf8_lossy(root),
                retry_options);
    QM_TRY_VOID(retry.set_aside_saved_records());

    retry.started();
    auto scanned = scan::scan_with_options(source, excluded, retry_options, retry.sink());
    if (!scanned.ok()) {
        if (retry.sink_error()) return err(std::move(*retry.sink_error()));
        return err(invalid(std::move(scanned).error().message));
    }
    const Observations& seen = retry.seen();
    QM_TRY(RetryFacts facts, retry_facts(*scanned, seen.fresh_coverage, control));
    const bool accepted = seen.improved || (folder && seen.saved_coverage && seen.fresh_records == 0 &&
                                            scanned->discovery_coverage == "complete");
    if ((seen.fresh_password || seen.saved_password) && !accepted) {
        // Nothing asks for a password any more, but a limit stopped the
        // file before it could be counted: that is what the user needs.
        if (!seen.fresh_password && seen.limit) return fail(fmt::format(fmt::runtime(kStoppedAtLimit), *seen.limit));
        return fail(kStillLocked);
    }
    QM_TRY_VOID(retry.report_kept_alike());
    QM_TRY_VOID(retry.commit());

    QM_TRY_VOID(export_::checkpoint(control));
    QM_TRY_VOID(looked_for(resolve(root, where.path)));
    return finish_revision(reader, destination, revision.file, std::move(revision.writer), facts, control);
}

}  // namespace quillmere::saved::corrections
