/*
 * Stores the results of a scan in one SQLite document and reads them back. A writer builds the
 * document in a staging folder, moves it to its final name, adds records through commit and ends
 * with finish, which stores the terminal state and folds the write-ahead log into the file. A
 * reader works on a private copy: document and log are copied, the source is compared with its
 * earlier stamps, and the copy is folded, checked and opened read-only. Both sides pass the
 * metadata through read_metadata, so what is stored can be opened again. Failures of SQLite, JSON
 * and the system become one Error type, whose subject says which place was at fault.
 */
#include "saved/saved.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/owner.h"
#include "base/paths.h"
#include "pdf/pdf.h"
#include "saved/folders.h"
#include "saved/query.h"
#include "saved/validation.h"
#include "saved/walk.h"
#include "scan.h"
#include "base/uuid.h"

namespace quillmere::saved {

// ---------------------------------------------------------------- errors

Error invalid(std::string message) { return Error{ErrorKind::Invalid, std::move(message), 0}; }

// Carries the whole SQLite code along, extended bits included, which is why the tests further down
// mask it with 0xff. Subject and path come from the disk the connection was opened with or stay as
// SQLite's error had them.
Error from_db(sqlite::Error e) {
    return Error{ErrorKind::Database, std::move(e.message), e.code, e.subject, std::move(e.path)};
}

Error from_json(json::Error e) { return Error{ErrorKind::Json, e.to_string(), 0}; }

// The system's error number goes into `code`; open_copy depends on it to tell a vanished log
// (ENOENT) from other failures.
Error from_io(const io::Error& e) { return Error{ErrorKind::Io, e.text(), e.os_code()}; }

Error cancelled() { return Error{ErrorKind::Cancelled, std::string(msg::kCancelled), 0}; }

Error changed() { return Error{ErrorKind::Changed, std::string(msg::kChanged), 0}; }

// Steps once and leaves the statement on its row, so the caller can read the columns straight
// after success. Running out of rows is an error here: it means there is no record at `index`.
Result<void> record_row(sqlite::Statement& statement, std::int64_t index) {
    auto step = statement.step();
    if (!step.ok()) return err(from_db(std::move(step).error()));
    if (*step == sqlite::Step::Done) return err(invalid(fmt::format(fmt::runtime(msg::kNoSavedRecord), index)));
    return {};
}

// `seq` serves the message alone, to tell which record is damaged. The size bound is the one
// prepare_stored holds new records to.
Result<json::Value> parse_record(std::string_view payload, std::int64_t seq) {
    auto parsed = json::parse(payload, json::Limits{.max_bytes = static_cast<std::size_t>(kMaxRecordBytes)});
    if (!parsed.ok())
        return err(Error{ErrorKind::Json, fmt::format(fmt::runtime(msg::kDamagedRecord), seq, parsed.error().to_string()),
                         0, Subject::SavedScan});
    return std::move(parsed).value();
}

// Replaces a general SQL error by one that names the damaged record, if there is one. The JSON
// functions of SQLite report malformed text as SQLITE_ERROR without saying which row held it, so
// the first row that fails json_valid is looked up. The mask keeps the primary code: 257, an
// extended form, gives 1, which is SQLITE_ERROR. When the lookup fails or finds no such row, the
// error comes back as it was.
Error damaged_record(sqlite::Connection& connection, Error error) {
    if (error.kind != ErrorKind::Database || (error.code & 0xff) != SQLITE_ERROR) return error;
    auto st = connection.prepare("SELECT seq FROM records WHERE json_valid(payload)=0 ORDER BY seq LIMIT 1");
    if (!st.ok()) return error;
    auto step = st->step();
    if (!step.ok() || *step != sqlite::Step::Row) return error;
    return Error{ErrorKind::Json, fmt::format(fmt::runtime(msg::kDamagedRecord), st->column_int64(0), error.message), 0,
                 Subject::SavedScan};
}

// Adds a subject to system errors that have a number and no subject yet. The innermost caller
// therefore wins, and errors such as "not a file", which carry no system number, pass through
// unchanged.
Error about(Subject subject, Error error) {
    if (error.kind == ErrorKind::Io && error.code != 0 && error.subject == Subject::None) error.subject = subject;
    return error;
}

bool system_text(const Error& error) { return error.kind == ErrorKind::Io || error.kind == ErrorKind::Database; }

// Tells whether SQLite found the file itself unreadable as a database. Extended codes count as
// well: SQLITE_CORRUPT_INDEX is 779, and 779 & 0xff is 11, SQLITE_CORRUPT. An error that already
// has a subject belongs to another place, such as the temporary folder, and is left out.
bool unsound_scan_text(const Error& error) {
    const int primary = error.code & 0xff;
    return error.kind == ErrorKind::Database && (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) &&
           error.subject == Subject::None;
}

// The order of the tests matters: an unsound database is also a Database error, so after
// system_text it would lose its prefix. Other system and database texts are shown bare, and the
// rest are led by the text of their subject.
std::string shown_text(const Error& error) {
    if (unsound_scan_text(error)) return std::string(role::kSavedScan) + error.message;
    if (system_text(error)) return error.message;
    return std::string(role_text(error.subject)) + error.message;
}

namespace {

Error os_error(int code) { return from_io(io::Error::os(code)); }

// Lets QM_TRY be used on SQLite results inside functions that return this module's Result. The
// void case needs its own branch, since there is no value to move out.
template <class T>
Result<T> db(sqlite::Result<T> r) {
    if (!r.ok()) return err(from_db(std::move(r).error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(r).value();
    }
}

// The counterpart of db() for file operations. It sets no subject, so callers wrap it in about()
// where the fault lies with a place other than the saved scan.
template <class T>
Result<T> io_result(io::Result<T> r) {
    if (!r.ok()) return err(from_io(r.error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(r).value();
    }
}

}  // namespace

// ---------------------------------------------------------------- file format

// Statements on lines of their own; the blanks carry no meaning.
const std::string_view kCreationBatch =
    "\n"
    "          PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA trusted_schema=OFF; PRAGMA cache_size=-8192; "
    "PRAGMA temp_store=FILE;\n"
    "          CREATE TABLE scan_info (id INTEGER PRIMARY KEY CHECK(id=1), payload TEXT NOT NULL);\n"
    "          CREATE TABLE records (seq INTEGER PRIMARY KEY, path TEXT NOT NULL, kind TEXT NOT NULL, outcome TEXT NOT "
    "NULL, size INTEGER, modified INTEGER, pages INTEGER, cells INTEGER, payload TEXT NOT NULL);\n"
    "          CREATE INDEX records_path ON records(path,seq);\n"
    "          CREATE INDEX records_kind ON records(kind,seq);\n"
    "          CREATE INDEX records_outcome ON records(outcome,seq);\n"
    "          CREATE INDEX records_size ON records(size,seq);\n"
    "          CREATE INDEX records_pages ON records(pages,seq);\n"
    "          CREATE INDEX records_cells ON records(cells,seq);\n"
    "          CREATE INDEX records_modified ON records(modified,seq);\n"
    "      ";

namespace {

// These two values mark the file as a saved scan. open_copy reads both back and refuses a document
// in which they differ from kApplicationId and kUserVersion, so the numbers here and those
// constants have to change together.
constexpr const char* kHeaderValues = "PRAGMA application_id=1363955026; PRAGMA user_version=1;";
// The settings of the creation batch that hold for one connection only, for
// a writer's connection opened again.
constexpr const char* kWriterPragmas =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA trusted_schema=OFF; PRAGMA cache_size=-8192; "
    "PRAGMA temp_store=FILE;";
// The table admits id 1 alone, so this runs once for a document, in Writer::make; later changes of
// the metadata go through kUpdateInfo.
constexpr std::string_view kInsertInfo = "INSERT INTO scan_info VALUES(1,?1)";
constexpr std::string_view kUpdateInfo = "UPDATE scan_info SET payload=?1 WHERE id=1";
// `seq` is left out, so SQLite assigns one more than the largest present, starting at 1. As long
// as rows are added through commit alone, seq and the record's fileId therefore run together. The
// order of the parameters is the one bind_all follows.
constexpr std::string_view kInsertRecord =
    "INSERT INTO records(path,kind,outcome,size,modified,pages,cells,payload) VALUES(?1,?2,?3,?4,?5,?6,?7,?8)";
// Run on the private copy before anything is read from it. trusted_schema goes off first, because
// the schema comes from a file that may have been made elsewhere.
constexpr const char* kFoldBatch = "PRAGMA trusted_schema=OFF; PRAGMA wal_checkpoint(TRUNCATE);";
// query_only refuses writes through the connection even where a query would attempt one. A
// negative cache_size counts KiB, so -8192 allows 8 MiB of pages, and larger sorts spill into
// temporary files rather than memory.
constexpr const char* kSnapshotPragmas =
    "PRAGMA query_only=ON; PRAGMA trusted_schema=OFF; PRAGMA cache_size=-8192; PRAGMA temp_store=FILE; "
    "PRAGMA mmap_size=0;";
// Returns one row that tells whether the checkpoint was blocked and how many frames the log holds;
// truncate_log reads both.
constexpr std::string_view kTruncate = "PRAGMA wal_checkpoint(TRUNCATE);";
// The table-valued functions the reads use, which an object of the same
// name in the document would replace.
constexpr std::string_view kShadowingObject =
    "SELECT lower(name) FROM main.sqlite_schema WHERE type IN ('table','view') AND lower(name) IN ('json_each') "
    "ORDER BY name LIMIT 1";

constexpr std::string_view kRuleVersion = "quillmere-content/1";
constexpr std::string_view kXlsxParserVersion = "quillmere-xlsx/1";

// The disk of a document being made at `path`: what fails there for want of
// space or of a sound disk is the output's fault, not the saved scan's.
sqlite::Disk output_disk(const std::filesystem::path& path) {
    return sqlite::Disk{Subject::Output, path.parent_path().native()};
}

// The companion files SQLite keeps next to a database.
std::string companion(const std::filesystem::path& path, std::string_view suffix) {
    // The suffix goes after the full name, extension included: "scan.db" with "-wal" gives
    // "scan.db-wal". Replacing the extension would point at a file SQLite does not use.
    std::string s = path.string();
    s.append(suffix);
    return s;
}

}  // namespace

// ---------------------------------------------------------------- metadata

std::string now() { return clock::rfc3339_now(); }

// The member names are part of the stored format. They have to match those in read_json below, or
// a document just written would lose the setting when it is read again.
void SavedSettings::write_json(json::Writer& w) const {
    w.begin_object()
        .member("ruleVersion", rule_version)
        .member("qpdfVersion", qpdf_version)
        .member("xlsxParserVersion", xlsx_parser_version)
        .member("concurrency", concurrency)
        .member("memoryBudgetBytes", memory_budget_bytes)
        .member("includeZip", include_zip)
        .member("includeCloudOnly", include_cloud_only)
        .member("duplicates", duplicates)
        .member("fileTimeoutMs", file_timeout_ms)
        .member("zipTimeoutMs", zip_timeout_ms)
        .member("hashTimeoutMs", hash_timeout_ms)
        .member("presentationProfile", presentation_profile)
        .member("textProfile", text_profile)
        .member("wordProfile", word_profile)
        .member("delimitedProfile", delimited_profile)
        .member("spreadsheetProfile", spreadsheet_profile)
        .member("spreadsheetCountingProfile", spreadsheet_counting_profile)
        .member("imageProfile", image_profile)
        .member("extensionProfile", extension_profile)
        .end_object();
}

// Unknown keys are passed over, so settings that carry more than this list can still be read.
// Whether a failure here counts as an error is decided in read_settings.
json::Outcome SavedSettings::read_json(json::Reader in, SavedSettings& out) {
    return in.record("SavedSettings")
        .field("ruleVersion", out.rule_version)
        .field("qpdfVersion", out.qpdf_version)
        .field("xlsxParserVersion", out.xlsx_parser_version)
        .field("concurrency", out.concurrency)
        .field("memoryBudgetBytes", out.memory_budget_bytes)
        .field("includeZip", out.include_zip)
        .field("includeCloudOnly", out.include_cloud_only)
        .field("duplicates", out.duplicates)
        .field("fileTimeoutMs", out.file_timeout_ms)
        .field("zipTimeoutMs", out.zip_timeout_ms)
        .field("hashTimeoutMs", out.hash_timeout_ms)
        .field("presentationProfile", out.presentation_profile)
        .field("textProfile", out.text_profile)
        .field("wordProfile", out.word_profile)
        .field("delimitedProfile", out.delimited_profile)
        .field("spreadsheetProfile", out.spreadsheet_profile)
        .field("spreadsheetCountingProfile", out.spreadsheet_counting_profile)
        .field("imageProfile", out.image_profile)
        .field("extensionProfile", out.extension_profile)
        .ignore_unknown()
        .read();
}

std::string SavedSettings::to_json_text() const { return json::to_text(*this); }
json::Value SavedSettings::to_json_value() const { return json::to_value(*this); }

Result<SavedSettings> SavedSettings::from_json_value(const json::Value& value) {
    auto r = json::from_value<SavedSettings>(value);
    if (!r.ok()) return err(from_json(std::move(r).error()));
    return std::move(r).value();
}

namespace {

// The legacy-aware reading of `settings` at a reader position (so that errors
// read from text carry the position of the settings).
json::ReadResult<std::optional<SavedSettings>> read_settings(json::Reader in) {
    // Absent settings are a valid state, kept apart from settings that do not read.
    if (in.is_null()) return std::optional<SavedSettings>{};
    json::Value tree;
    // The value is read twice from the same position: first as a tree, to look at two profiles on
    // their own, and later as the full record.
    QM_TRY_VOID(in.read_value(tree));
    // An explicit null counts like a missing key, so a record with "wordProfile": null can still
    // be taken for a legacy one.
    auto named = [&](std::string_view key) -> const json::Value* {
        const json::Value* v = tree.get(key);
        return v && !v->is_null() ? v : nullptr;
    };
    const json::Value* word = named("wordProfile");
    const json::Value* counting = named("spreadsheetCountingProfile");
    // Both profiles are checked ahead of the record as a whole, so that an unknown version gets
    // its own message. Without this step a bad profile would surface as a general failure to read
    // the settings.
    if (word) {
        auto profile = json::from_value<pages::WordProfile>(*word);
        if (!profile.ok()) return err(in.error(profile.error().message));
        if (profile->version != 1) return err(in.error(std::string(pages::kUseWordProfile1)));
    }
    if (counting) {
        auto profile = json::from_value<pages::SpreadsheetCountingProfile>(*counting);
        if (!profile.ok()) return err(in.error(profile.error().message));
        if (auto problem = profile->validate()) return err(in.error(std::string(*problem)));
    }
    SavedSettings settings;
    auto read = json::read(in, settings);
    // The two profiles decide what a failed read means. If neither is named, the settings are
    // dropped and the scan opens without them; if either is, the record claims the newer form and
    // the error is passed on.
    if (!read.ok()) {
        if (!word && !counting) return std::optional<SavedSettings>{};  // a legacy record that does not read
        return err(std::move(read).error());
    }
    return std::optional<SavedSettings>{std::move(settings)};
}

// Binds `settings` of a metadata record to the legacy-aware reading.
struct SettingsSlot {
    // Points into the ScanInfo being read, so a slot must not outlive it. ScanInfo::read_json
    // keeps its slots on the stack for the length of one read.
    std::optional<SavedSettings>* out;
    static json::Outcome read_json(json::Reader in, SettingsSlot& slot) {
        QM_TRY(*slot.out, read_settings(in));
        return {};
    }
};

// `summary`: a JSON object or null.
struct SummarySlot {
    std::optional<json::Value>* out;
    static json::Outcome read_json(json::Reader in, SummarySlot& slot) {
        // Null clears whatever the target held before, rather than leaving an old summary in
        // place.
        if (in.is_null()) {
            slot.out->reset();
            return {};
        }
        if (in.kind() != json::Value::Kind::Object) return err(in.invalid_type("a map"));
        // Read into a local value first, so the target changes only once the whole object has been
        // read.
        json::Value v;
        QM_TRY_VOID(in.read_value(v));
        *slot.out = std::move(v);
        return {};
    }
};

}  // namespace

// Applies the legacy rules to a value already parsed. An empty optional on success means either
// null or a legacy record that does not read; an error means settings that name one of the two
// newer profiles and are wrong.
Result<std::optional<SavedSettings>> saved_settings(const json::Value& value) {
    auto r = read_settings(json::Reader(value));
    if (!r.ok()) return err(from_json(std::move(r).error()));
    return std::move(r).value();
}

void ScanInfo::write_json(json::Writer& w) const {
    w.begin_object()
        .member("schemaVersion", schema_version)
        .member("scanId", scan_id)
        .member("revision", revision)
        .member("source", source)
        .member("startedUtc", started_utc)
        .member("finishedUtc", finished_utc)
        .member("elapsedMs", elapsed_ms)
        .member("state", state)
        .member("coverage", coverage)
        .member("summary", summary)
        .member("duplicateCheckRequested", duplicate_check_requested)
        .member("sourcePathStyle", source_path_style)
        .member("settings", settings)
        .end_object();
}

// The slots put their own reading in place of the plain one for `summary` and `settings` and write
// straight into `out`. revision, summary and settings are the fields marked as defaulted; a new
// field that older documents lack needs the same mark.
json::Outcome ScanInfo::read_json(json::Reader in, ScanInfo& out) {
    SummarySlot summary{&out.summary};
    SettingsSlot settings{&out.settings};
    return in.record("ScanInfo")
        .field("schemaVersion", out.schema_version)
        .field("scanId", out.scan_id)
        .field("revision", out.revision, json::defaulted)
        .field("source", out.source)
        .field("startedUtc", out.started_utc)
        .field("finishedUtc", out.finished_utc)
        .field("elapsedMs", out.elapsed_ms)
        .field("state", out.state)
        .field("coverage", out.coverage)
        .field("summary", summary, json::defaulted)
        .field("duplicateCheckRequested", out.duplicate_check_requested)
        .field("sourcePathStyle", out.source_path_style)
        .field("settings", settings, json::defaulted)
        .ignore_unknown()
        .read();
}

std::string ScanInfo::to_json_text() const { return json::to_text(*this); }
json::Value ScanInfo::to_json_value() const { return json::to_value(*this); }

// Bounds the text by kMaxMetadataBytes, whereas from_json_value below takes a tree that is already
// in memory and sets no bound.
Result<ScanInfo> ScanInfo::from_json_text(std::string_view text) {
    auto r = json::from_text<ScanInfo>(text, json::Limits{.max_bytes = static_cast<std::size_t>(kMaxMetadataBytes)});
    if (!r.ok()) return err(from_json(std::move(r).error()));
    return std::move(r).value();
}

Result<ScanInfo> ScanInfo::from_json_value(const json::Value& value) {
    auto r = json::from_value<ScanInfo>(value);
    if (!r.ok()) return err(from_json(std::move(r).error()));
    return std::move(r).value();
}

namespace {

// The position of a text is the number of its State, since both functions below cast between the
// two: "cancelled" is at index 2 and so has to be the third enumerator. The texts are stored in
// documents, and read_metadata refuses a state that is not listed, so rewording one would shut out
// existing files.
constexpr std::string_view kStateTexts[] = {"running", "completed", "cancelled", "failed", "interrupted"};

}  // namespace

// There is no range check: a new State needs its text in the table before it is passed here.
std::string_view state_text(State state) { return kStateTexts[static_cast<std::size_t>(state)]; }

// The match is exact, case included. An unknown text gives no state, which read_metadata turns
// into an error.
std::optional<State> state_named(std::string_view text) {
    for (std::size_t i = 0; i < std::size(kStateTexts); ++i) {
        if (kStateTexts[i] == text) return static_cast<State>(i);
    }
    return std::nullopt;
}

// `interrupted` matters for a cancelled scan alone. A failed scan stays Failed, and a partial one
// becomes Completed even with `interrupted` set; that it was partial is kept in the coverage,
// which finish_and_close derives from the status.
State terminal_state(scan::ScanStatus status, bool interrupted) {
    if (status == scan::ScanStatus::Failed) return State::Failed;
    if (status == scan::ScanStatus::Cancelled) return interrupted ? State::Interrupted : State::Cancelled;
    return State::Completed;
}

// A missing status, one that is not a string and an unknown text all come out as Partial. That is
// the cautious reading, as finish_and_close grants complete coverage to Complete alone.
scan::ScanStatus stated_status(const json::Value& summary) {
    const json::Value* status = summary.get("status");
    const std::string* text = status ? status->as_string() : nullptr;
    const std::optional<scan::ScanStatus> named = text ? scan::ScanStatus::from_text(*text) : std::nullopt;
    return named.value_or(scan::ScanStatus::Partial);
}

namespace {

// The stored metadata as every open reads it: at most kMaxMetadataBytes of
// text that reads as a record of schema 1, with a scan id, one of the known
// states and a known coverage. The writer holds what it stores to the same
// rules, so that no document exists that every read refuses.
Result<ScanInfo> read_metadata(std::string_view text) {
    // Checked before parsing, so that oversized text gets the message about metadata size and not
    // a JSON error from the parser's own limit.
    if (static_cast<std::int64_t>(text.size()) > kMaxMetadataBytes)
        return err(invalid(std::string(msg::kMetadataTooLarge)));
    QM_TRY(ScanInfo info, ScanInfo::from_json_text(text));
    // The version is judged before the other fields, so a document of another schema is reported
    // as such and not as damaged metadata.
    if (info.schema_version != 1) return err(invalid(std::string(msg::kSchema)));
    if (info.scan_id.empty() || !state_named(info.state) || (info.coverage != "partial" && info.coverage != "complete"))
        return err(invalid(std::string(msg::kMetadata)));
    return info;
}

// The text of `info` as it is stored, once the reads would take it back.
Result<std::string> storable_metadata(const ScanInfo& info) {
    // Encodes the metadata and runs the text through the readers' own check. The parsed result is
    // thrown away; what counts is that it passed. Going through the text also catches a record
    // that grew past the size bound.
    std::string text = info.to_json_text();
    QM_TRY_VOID(read_metadata(text));
    return text;
}

}  // namespace

// ---------------------------------------------------------------- files

namespace {

// Size and modification time of a path, links followed.
struct Stamp {
    // Compared as a whole by open_copy to notice writes during a copy. The nanoseconds are needed
    // because a file can be rewritten at the same size within one second.
    std::int64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(const struct stat& st) { return Stamp{st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec}; }

// The stamp of a companion file, or none when there is no such file. Any
// other failure to read its metadata is an error: a log that exists but
// cannot be examined must never be mistaken for no log.
Result<std::optional<Stamp>> log_stamp(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<Stamp>{};
        return err(os_error(errno));
    }
    return std::optional<Stamp>{stamp_of(st)};
}

// Opens a source for copying: links followed, never blocking on a FIFO or
// device, regular files only.
Result<files::Fd> open_source(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return err(os_error(errno));
    // From here the descriptor closes by itself on each early return.
    files::Fd owned(fd);
    struct stat st {};
    // Asks about the open descriptor and not the path, so the file that was checked is the one
    // that gets read, even if the path is replaced in between.
    if (::fstat(fd, &st) != 0) return err(os_error(errno));
    if (!S_ISREG(st.st_mode)) return err(invalid(std::string(msg::kNotAFile)));
    // Non-blocking mode was wanted for the open alone. It is cleared so that the copy loop gets
    // ordinary blocking reads and need not deal with EAGAIN.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return err(os_error(errno));
    return owned;
}

// Creates a new file exclusively with mode 0600; an existing entry, a link
// included, fails.
Result<files::Fd> create_exclusive(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return err(os_error(errno));
    return files::Fd(fd);
}

}  // namespace

// Copies in pieces of up to 64 KiB and asks the control before each read and again before each
// write, so a cancel is noticed within one piece. With full reads, 150000 bytes go over as 65536,
// 65536 and 18928, and a read of 0 ends the loop. The destination must not exist yet. On failure a
// partial file stays there, which open_copy leaves to the removal of its private folder.
Result<void> copy_data_controlled(const std::filesystem::path& source, const std::filesystem::path& destination,
                                  const control::ScanControl& control) {
    QM_TRY(files::Fd in, open_source(source));
    // The source is opened first, so a missing one leaves no empty destination. Failures on this
    // side name the temporary folder, while those of the source keep no subject.
    QM_TRY(files::Fd out, about(Subject::TempFolder, create_exclusive(destination)));
    std::string buffer(65536, '\0');
    for (;;) {
        QM_TRY_VOID(export_::checkpoint(control));
        ssize_t n;
        do {
            n = ::read(in.get(), buffer.data(), buffer.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) return err(os_error(errno));
        if (n == 0) {
            QM_TRY_VOID(export_::checkpoint(control));
            break;
        }
        QM_TRY_VOID(export_::checkpoint(control));
        QM_TRY_VOID(about(Subject::TempFolder, io_result(files::write_all(
                                                   out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))))));
    }
    // Closed by hand because a late write error can show up at close, and a destructor could not
    // report it. EINTR counts as closed: on Linux the descriptor is already gone, and a second
    // close could hit one opened since by another thread.
    int fd = out.release();
    if (::close(fd) != 0 && errno != EINTR) return err(about(Subject::TempFolder, os_error(errno)));
    return {};
}

// ---------------------------------------------------------------- reader

namespace {

// Runs "PRAGMA wal_checkpoint(TRUNCATE);" and requires that it completed:
// nothing blocked it and no frame is left in the log.
Result<void> truncate_log(sqlite::Connection& connection) {
    // A checkpoint that was blocked is not an SQL error but a row, so the columns have to be read.
    // A row of 0, 0 passes; 1, 12 means something held the log and 12 frames remain. The test is
    // `log > 0` because SQLite gives -1 for a database that has no write-ahead log.
    QM_TRY(sqlite::Statement st, db(connection.prepare(kTruncate)));
    QM_TRY_VOID(db(st.step_row()));
    std::int64_t busy = st.column_int64(0);
    std::int64_t log = st.column_int64(1);
    if (busy != 0 || log > 0) return err(invalid(std::string(msg::kLogNotFolded)));
    return {};
}

// The disk of a private copy: the temporary folder holding its private
// folder. Whatever fails there for want of space or of a sound disk is that
// folder's fault, not the saved scan's.
sqlite::Disk copy_disk(const std::filesystem::path& copy) {
    // The copy lies at temp folder, private folder, document name, hence two steps up. If the copy
    // were placed deeper, the message would name the wrong folder.
    return sqlite::Disk{Subject::TempFolder, copy.parent_path().parent_path().native()};
}

// Folds a copied log into the private copy.
Result<void> fold_log(const std::filesystem::path& copy, const control::ScanControl& control) {
    // Opened for writing, since a checkpoint moves frames from the log into the database file. The
    // connection is closed by hand to catch a failure there, before snapshot_connection opens the
    // same file read-only.
    QM_TRY(sqlite::Connection c,
           db(sqlite::Connection::open(copy.string(), sqlite::OpenMode::ReadWrite, true, copy_disk(copy))));
    QM_TRY_VOID(export_::sqlite_control(c, control));
    QM_TRY_VOID(db(c.exec(kFoldBatch)));
    return db(c.close());
}

// Reads one pragma value as a signed 32-bit integer.
Result<std::int32_t> pragma_int32(sqlite::Connection& c, std::string_view sql) {
    QM_TRY(std::int64_t v, db(c.query_int64(sql)));
    return static_cast<std::int32_t>(v);
}

}  // namespace

// Takes a connection that is already set up for queries. The snapshot holds the private folder and
// is shared with forks, so the copy lasts until the last reader of it is gone.
Reader::Reader(ScanInfo info_, sqlite::Connection connection_, control::ScanControl control_,
               std::shared_ptr<Snapshot> snapshot_)
    : info(std::move(info_)),
      connection(std::move(connection_)),
      control(std::move(control_)),
      snapshot(std::move(snapshot_)) {}

// Closing is done here by assignment, which makes the order independent of how the members are
// declared.
Reader::~Reader() {
    // The connection goes before this reader's share of the private folder.
    connection = sqlite::Connection();
}

// The old connection is closed before the old snapshot is let go: this may be the last share, and
// the folder would then be removed under an open database. Without the self-test, a reader
// assigned to itself would lose its connection.
Reader& Reader::operator=(Reader&& other) noexcept {
    if (this != &other) {
        connection = sqlite::Connection();
        info = std::move(other.info);
        connection = std::move(other.connection);
        control = std::move(other.control);
        snapshot = std::move(other.snapshot);
    }
    return *this;
}

// Null if the scan has no settings or its settings name no such profile. The pointer leads into
// `info` and is good until that is changed or the reader goes away.
const pages::SpreadsheetCountingProfile* Reader::spreadsheet_counting_profile() const {
    if (info.settings && info.settings->spreadsheet_counting_profile) return &*info.settings->spreadsheet_counting_profile;
    return nullptr;
}

// Opens one query connection on a private copy whose log is already folded. Both callers add
// folders::register_ afterwards, which takes the path style from the metadata and so cannot be
// done here for a first open.
Result<sqlite::Connection> snapshot_connection(const std::filesystem::path& path, const control::ScanControl& control) {
    QM_TRY_VOID(export_::checkpoint(control));
    QM_TRY(sqlite::Connection c,
           db(sqlite::Connection::open(path.string(), sqlite::OpenMode::ReadOnly, true, copy_disk(path))));
    QM_TRY_VOID(export_::sqlite_control(c, control));
    QM_TRY_VOID(query_functions(c));
    QM_TRY_VOID(db(c.exec(kSnapshotPragmas)));
    QM_TRY_VOID(export_::checkpoint(control));
    return c;
}

Result<Reader> Reader::open(const std::filesystem::path& path) { return open_controlled(path, control::ScanControl()); }

Result<Reader> Reader::open_controlled(const std::filesystem::path& path, const control::ScanControl& control) {
    return detail::open_controlled(path, control, {});
}

namespace {

// A private copy made, checked and opened, for a reader to hold. Members go
// bottom up: the connection closes before the folder is removed.
struct OpenedCopy {
    ScanInfo info;
    scratch::Folder folder;
    std::filesystem::path source;
    sqlite::Connection connection;
};

// The body of open_controlled: copies the document at `given` into a new
// private folder in `temp`, proves the source did not change meanwhile,
// folds the copied log into the copy, checks it and opens it.
Result<OpenedCopy> open_copy(const std::filesystem::path& given, const control::ScanControl& control,
                             const std::function<void()>& after_copy, const std::filesystem::path& temp) {
    QM_TRY_VOID(export_::checkpoint(control));
    // Made before the source is touched, so that everything copied later has a place that goes
    // away with `folder`.
    QM_TRY(scratch::Folder folder,
           about(Subject::TempFolder, io_result(scratch::Folder::create_owned(temp, scratch::kReadPrefix))));
    // Every early return below drops `folder`, which removes the copy.
    const std::filesystem::path copy = folder.path() / kDocumentName;

    // SQLite keeps a document's log next to the file a link points to, so
    // the log is looked for next to the resolved document.
    std::filesystem::path path;
    {
        // realpath allocates the result, which is freed once `path` holds its own copy. A missing
        // file or a dangling link fails here, before anything has been copied.
        char* real = ::realpath(given.c_str(), nullptr);
        if (!real) return err(os_error(errno));
        path = real;
        std::free(real);
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return err(os_error(errno));
    if (!S_ISREG(st.st_mode)) return err(invalid(std::string(msg::kNotAFile)));
    // What commands killed outright left beside the saved scan goes with
    // the next read of it: the staging folder of its report folder among
    // them, which lies inside the output folder of a folder scan, where no
    // command that makes something beside the output folder looks.
    sweep_staging(path.parent_path());
    // Taken before the first byte is copied, so a write at any point of the copy shows up as a
    // difference below.
    const Stamp before = stamp_of(st);
    QM_TRY_VOID(copy_data_controlled(path, copy, control));

    const std::string log = companion(path, "-wal");
    // Frames added to the log while the document was copied come along with the log's own copy. A
    // checkpoint in that time writes to the document instead and shows in its stamp.
    QM_TRY(std::optional<Stamp> log_before, log_stamp(log));
    if (log_before) {
        auto copied = copy_data_controlled(log, companion(copy, "-wal"), control);
        if (!copied.ok()) {
            // A log that vanished between its metadata and its copy: the
            // writer finished meanwhile.
            if (copied.error().kind == ErrorKind::Io && copied.error().code == ENOENT)
                return err(changed());
            return err(std::move(copied).error());
        }
    }
    // The hook runs between the copy and the second look, so a change made inside it is seen just
    // like one made by another process. Reader::open_controlled passes an empty function, which is
    // skipped.
    if (after_copy) after_copy();

    // A document that has disappeared since the first look counts as changed, not as a missing
    // file.
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return err(changed());
        return err(os_error(errno));
    }
    const Stamp after = stamp_of(st);
    QM_TRY(std::optional<Stamp> log_after, log_stamp(log));
    // A log that appeared or went away counts too: no log before and a log of 0 bytes after are
    // unequal. The caller gets the "changed" error and no reader, since document and log might
    // come from different moments.
    if (before != after || log_before != log_after) return err(changed());

    // Done only once the stamps agree. The read-only connection opened next then finds all rows in
    // the document itself.
    QM_TRY_VOID(fold_log(copy, control));
    QM_TRY(sqlite::Connection c, snapshot_connection(copy, control));

    // The cheapest test comes first, before any query that expects this format's tables to exist.
    QM_TRY(std::int32_t application_id, pragma_int32(c, "PRAGMA application_id"));
    QM_TRY(std::int32_t user_version, pragma_int32(c, "PRAGMA user_version"));
    if (application_id != kApplicationId || user_version != kUserVersion)
        return err(invalid(std::string(msg::kNotSupported)));

    {
        // The argument 1 stops the check at the first problem found. A sound database answers with
        // the single row "ok"; any other text is the problem itself and goes into the message.
        QM_TRY(sqlite::Statement check, db(c.prepare("PRAGMA quick_check(1)")));
        QM_TRY_VOID(db(check.step_row()));
        std::string_view verdict = check.column_text(0);
        if (verdict != "ok") return err(invalid(std::string(msg::kIntegrity) + std::string(verdict)));
    }
    {
        // A table or view of the document named like a table-valued
        // function of the reads would stand in its place in every query.
        QM_TRY(sqlite::Statement shadow, db(c.prepare(kShadowingObject)));
        // SQLite ignores the case of names, so both sides are compared in lower case: a view
        // called JSON_EACH is found as well. No row is the normal result.
        QM_TRY(sqlite::Step found, db(shadow.step()));
        if (found == sqlite::Step::Row) {
            std::string text = fmt::format(fmt::runtime(msg::kShadowedFunction), shadow.column_text(0));
            return err(Error{ErrorKind::Invalid, std::move(text), 0, Subject::SavedScan});
        }
    }
    // The cast makes length count bytes; on text it would count characters, and "é" is one
    // character but two bytes in UTF-8. coalesce covers a document with no records, for which max
    // gives NULL. Measuring in SQL means an oversized payload is refused before it is loaded here.
    QM_TRY(std::int64_t largest,
           db(c.query_int64("SELECT coalesce(max(length(CAST(payload AS BLOB))),0) FROM records")));
    if (largest > kMaxRecordBytes) return err(invalid(std::string(msg::kRecordTooLarge)));
    QM_TRY(std::int64_t meta_bytes,
           db(c.query_int64("SELECT length(CAST(payload AS BLOB)) FROM scan_info WHERE id=1")));
    if (meta_bytes > kMaxMetadataBytes) return err(invalid(std::string(msg::kMetadataTooLarge)));

    ScanInfo info;
    {
        QM_TRY(sqlite::Statement row, db(c.prepare("SELECT payload FROM scan_info WHERE id=1")));
        QM_TRY_VOID(db(row.step_row()));
        QM_TRY(info, read_metadata(row.column_text(0)));
    }
    // A stored "running" means the writer had not finished when the copy was made, and this copy
    // will not grow any further. So the reader shows the scan as interrupted and partial. That is
    // changed in `info` alone; the stored metadata stays as it is.
    if (state_named(info.state) == State::Running) {
        info.state = std::string(state_text(State::Interrupted));
        info.coverage = "partial";
    }

    // Runs over the stored records with the settings just read, so it has to follow read_metadata.
    // Null stands for a scan without settings.
    QM_TRY_VOID(named_damage(c, validate_spreadsheet_routes(c, info.settings ? &*info.settings : nullptr, control)));
    QM_TRY_VOID(folders::register_(c, info.source_path_style));

    return OpenedCopy{std::move(info), std::move(folder), std::move(path), std::move(c)};
}

// The faults of the temporary folder name the folder the copy is made in.
template <class T>
Result<T> named_temp_folder(const std::filesystem::path& temp, Result<T> result) {
    // Steps in only for faults of the temporary folder that do not name a path yet. An error from
    // SQLite may already carry one, which is kept.
    if (result.ok() || result.error().subject != Subject::TempFolder || !result.error().path.empty()) return result;
    Error error = std::move(result).error();
    error.path = temp.native();
    return err(std::move(error));
}

}  // namespace

Result<Reader> detail::open_controlled(const std::filesystem::path& given, const control::ScanControl& control,
                                       const std::function<void()>& after_copy) {
    // Looked up once and used both for the copy and for the error text, so the message names the
    // folder that was really used.
    const std::filesystem::path temp = scratch::temp_folder();
    QM_TRY(OpenedCopy opened, named_temp_folder(temp, open_copy(given, control, after_copy, temp)));
    return Reader(std::move(opened.info), std::move(opened.connection), control,
                  std::make_shared<Snapshot>(std::move(opened.folder), std::move(opened.source)));
}

// Hands the reader over to another control. The connection is switched first, so if that fails the
// reader keeps its old control. The final check can still report that `next` is already cancelled;
// by then the switch has been made.
Result<void> Reader::follow(const control::ScanControl& next) {
    QM_TRY_VOID(export_::sqlite_control(connection, next));
    control = next;
    return export_::checkpoint(control);
}

// Opens a second connection on the same private copy and shares its folder, without copying or
// checking again. The fork gets the reader's current `info`, including changes made since it was
// opened. `reader` must not have been moved from, as its snapshot would then be null.
Result<Reader> Reader::fork_controlled(const Reader& reader, const control::ScanControl& control) {
    QM_TRY(sqlite::Connection c, snapshot_connection(reader.snapshot->document(), control));
    QM_TRY_VOID(folders::register_(c, reader.info.source_path_style));
    QM_TRY_VOID(export_::checkpoint(control));
    return Reader(reader.info, std::move(c), control, reader.snapshot);
}

// ---------------------------------------------------------------- writer

namespace {

// The integer rule of the stored columns: a number written without fraction
// or exponent within the signed 64-bit range.
std::optional<std::int64_t> column_integer(const json::Value* v) {
    // No value means a NULL column and not a refused record: 5 is stored, while 5.0 is left out.
    // The payload still holds the number as it was written.
    if (!v || !v->is_integer()) return std::nullopt;
    return v->as_i64();
}

// Follows the keys down from `root` and gives null at the first one missing. The result points
// into `root` and does not survive changes to that part of it.
const json::Value* pointer(const json::Value& root, std::initializer_list<std::string_view> keys) {
    const json::Value* v = &root;
    for (auto k : keys) {
        v = v->get(k);
        if (!v) return nullptr;
    }
    return v;
}

// Turns a UTC text into milliseconds since the epoch, or no value if it does not parse or fit.
// With secs 1 and nanos 500000000 the result is 1500; with secs -1 and nanos 250000000 it is -1000
// + 250 = -750.
std::optional<std::int64_t> utc_column(const json::Value* v) {
    if (!v || !v->is_string()) return std::nullopt;
    auto t = clock::parse_rfc3339(*v->as_string());
    if (!t) return std::nullopt;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    // Guards the multiplication, and the test further down guards the addition. The largest secs
    // allowed, 9223372036854775, leaves room for 807 more milliseconds, so a fraction of 808 is
    // refused there.
    if (t->secs > kMax / 1000 || t->secs < kMin / 1000) return std::nullopt;
    std::int64_t ms = t->secs * 1000;
    std::int64_t frac = t->nanos / 1000000;
    if (ms > kMax - frac) return std::nullopt;
    return ms + frac;
}

// Part milliseconds are cut off: 1 s and 999999 ns give 1000. The product is formed in 128 bits,
// because a large number of seconds times 1000 can exceed 64.
u128 whole_ms(const control::Duration& d) { return static_cast<u128>(d.secs) * 1000 + d.nanos / 1000000; }

// The source root stored in the metadata.
std::string source_root(const std::filesystem::path& source) {
    // For a single file the root is the folder that holds it: /data/a.pdf is recorded as /data.
    // Anything else is recorded as given, a relative path included. lstat does not follow links,
    // so a link to a file counts as "anything else".
    struct stat st {};
    if (::lstat(source.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        std::error_code ec;
        std::filesystem::path absolute = std::filesystem::absolute(source, ec);
        if (!ec) return paths::to_utf8_lossy(absolute.parent_path());
    }
    return paths::to_utf8_lossy(source);
}

// The numbers 1 to 8 follow the columns of kInsertRecord, and a change to one needs the same
// change in the other. Optional values without content are bound as NULL, so an unknown page count
// stays distinct from 0.
Result<void> bind_all(sqlite::Statement& st, const std::string& path, const std::string& kind,
                      std::string_view outcome, std::optional<std::int64_t> size, std::optional<std::int64_t> modified,
                      std::optional<std::int64_t> pages, std::optional<std::int64_t> cells, std::string_view payload) {
    QM_TRY_VOID(db(st.bind_text(1, path)));
    QM_TRY_VOID(db(st.bind_text(2, kind)));
    QM_TRY_VOID(db(st.bind_text(3, outcome)));
    QM_TRY_VOID(db(st.bind_optional_int64(4, size)));
    QM_TRY_VOID(db(st.bind_optional_int64(5, modified)));
    QM_TRY_VOID(db(st.bind_optional_int64(6, pages)));
    QM_TRY_VOID(db(st.bind_optional_int64(7, cells)));
    return db(st.bind_text(8, payload));
}

// Checks one record against the document's rules and bounds, gives it the
// scan id and `file_id`, and encodes it with its stored columns.
Result<PreparedRecord> prepare_stored(const SavedSettings* settings, const std::string& scan_id,
                                      const std::optional<std::string>& path_style, std::uint64_t file_id,
                                      json::Value record) {
    // Comes first, since the steps below dereference parts of the record without asking again
    // whether they are there.
    QM_TRY_VOID(validate_record(record));
    if (settings) {
        QM_TRY_VOID(validate_selected_spreadsheet_route(record, settings));
        // Only a scan that leaves still images uncounted stores one without a
        // page count.
        const std::optional<pages::ImageProfile>& images = settings->image_profile;
        if (images && images->still_images != pages::StillImagePolicy::Uncounted && uncounted_still_image(record))
            return err(invalid(std::string(saved::msg::kVerifiedLacksMetrics)));
    }

    // Only the record itself gets its kind: the results it carries from
    // before a correction are stored as they came (the correction check
    // reads a missing kind as "file").
    json::Value::Object& object = *record.as_object();  // validate_record passes objects only
    // A version the record brings along is kept. Otherwise it is 2 if metrics.media is present and
    // not null, and 1 if not.
    if (!object.count("schemaVersion")) {
        const json::Value* media = pointer(record, {"metrics", "media"});
        object["schemaVersion"] = json::Value(std::uint64_t{media && !media->is_null() ? 2u : 1u});
    }
    if (!object.count("kind")) object["kind"] = json::Value("file");
    // Ids that come with the record belong to the scan it was taken from, so they move to the
    // source keys before new ones are set. A record with fileId 7 stored as file 3 gets fileId 3
    // and sourceFileId 7. If it is later carried into a third scan, sourceFileId stays 7 and the 3
    // is dropped, so the first origin is kept.
    for (auto [key, source_key] : {std::pair<const char*, const char*>{"scanId", "sourceScanId"},
                                   std::pair<const char*, const char*>{"fileId", "sourceFileId"}}) {
        auto it = object.find(key);
        if (it == object.end()) continue;
        json::Value carried = std::move(it->second);
        object.erase(it);
        if (!object.count(source_key)) object[source_key] = std::move(carried);
    }
    object["scanId"] = json::Value(scan_id);
    object["fileId"] = json::Value(file_id);

    PreparedRecord out;
    out.file_id = file_id;
    // relativePath and status have to be strings by now; validate_record at the top is the check
    // these dereferences count on.
    const std::string* relative = record.get("relativePath")->as_string();
    // The column holds the path in its query form, and the kind is derived from that form. The
    // payload keeps relativePath as it came.
    out.path = query_path(*relative, path_style);
    out.kind = query_kind(out.path);
    out.outcome = *record.get("status")->as_string();
    // Size and modification time each have a second key to fall back on. It is used when the first
    // is missing and also when its value is not a fitting integer.
    out.size = column_integer(record.get("sizeBytes"));
    if (!out.size) out.size = column_integer(record.get("size"));
    out.modified = column_integer(record.get("modifiedUnixMs"));
    if (!out.modified) out.modified = utc_column(record.get("modifiedUtc"));
    out.pages = column_integer(pointer(record, {"metrics", "pdfPages"}));
    out.cells = column_integer(pointer(record, {"metrics", "xlsx", "populatedCells"}));

    // Encoded after the ids, version and kind were added, so the bound covers what is really
    // stored. It has to hold here, because open_copy refuses the whole document over a single
    // larger record. TooLarge is an error kind of its own, which lets a caller tell this case from
    // an invalid record.
    out.payload = json::to_string(record);
    if (static_cast<std::int64_t>(out.payload.size()) > kMaxRecordBytes)
        return err(Error{ErrorKind::TooLarge, std::string(msg::kRecordTooLarge), 0});
    out.record = std::move(record);
    return out;
}

}  // namespace

// Makes a rename lasting: until the parent folder is synced, a power loss could undo the new name.
// If the sync fails, the entry is sent back to its staged path, with `identity` taken before the
// rename to recognise it. The outcome of that attempt is ignored, and the sync error is what the
// caller sees.
Result<void> settle_published(const std::filesystem::path& published, const std::filesystem::path& staged,
                              const struct stat& identity) {
    auto synced = files::sync_folder(published.parent_path());
    if (synced.ok()) return {};
    (void)files::take_back(published, staged, identity);
    return err(about(Subject::Output, from_io(synced.error())));
}

// Sweeps a folder once in the life of the process, so repeated opens do not scan it again. The
// result is dropped, as leftovers that cannot be removed are no reason to fail the actual work.
void sweep_staging(const std::filesystem::path& folder) {
    if (!scratch::SweptFolders::process().first_time(folder)) return;
    (void)scratch::sweep(folder, {kDocumentStaging, kRevisionStaging, kExportStaging});
}

// The staging folder is made inside the target's own folder, which keeps the later rename within
// one file system; across two it would fail. Old leftovers are swept before the new folder exists.
Result<scratch::Folder> stage(const std::filesystem::path& folder, std::string_view prefix) {
    sweep_staging(folder);
    return io_result(scratch::Folder::create_owned(folder, prefix));
}

// Called right before the rename that makes a new document visible. create and create_folder do
// not consult the control after it, so this is the last point at which a cancel prevents the
// document.
Result<void> publication_checkpoint(const control::ScanControl& control) {
    if (control::WorkControl::with_deadline(control, std::nullopt).check()) return err(cancelled());
    return export_::checkpoint(control);
}

// Makes a complete document with its first metadata row and leaves the connection open. The row
// says "running" and "partial" from the start, so if the process dies at any later point before
// finish, the document opens as interrupted.
Result<Writer> Writer::make(const std::filesystem::path& absolute, const std::optional<std::string>& root) {
    {
        // The empty file is made here and not by SQLite, to get an exclusive create and mode 0600;
        // SQLite gives the log and shared-memory files the mode of the database. It is closed
        // before the database is opened, because closing any descriptor of a file drops the POSIX
        // locks the process holds on it.
        QM_TRY(files::Fd fd, create_exclusive(absolute));
        if (::close(fd.release()) != 0 && errno != EINTR) return err(os_error(errno));
    }
    Writer w;
    w.destination = absolute;
    QM_TRY(w.connection, db(sqlite::Connection::open(absolute.string(), sqlite::OpenMode::ReadWrite, false,
                                                     output_disk(absolute))));
    QM_TRY_VOID(db(w.connection.exec(std::string(kCreationBatch).c_str())));
    QM_TRY_VOID(db(w.connection.exec(kHeaderValues)));

    w.info.schema_version = 1;
    w.info.scan_id = uuid::v4();
    w.info.revision = 0;
    w.info.source = root;
    w.info.started_utc = now();
    w.info.state = std::string(state_text(State::Running));
    w.info.coverage = "partial";
    {
        QM_TRY(const std::string text, storable_metadata(w.info));
        QM_TRY(sqlite::Statement st, db(w.connection.prepare(kInsertInfo)));
        QM_TRY_VOID(db(st.bind_text(1, text)));
        QM_TRY_VOID(db(st.run()));
    }
    w.started = clock::now();
    // Matches the first seq SQLite assigns in the empty table.
    w.next_file_id = 1;
    return w;
}

Result<Writer> Writer::create(const std::filesystem::path& destination,
                              const std::optional<std::filesystem::path>& source) {
    return create(destination, source, control::ScanControl());
}

namespace {

// Where a new document goes, made absolute, and the source root it records.
struct NewDocument {
    std::filesystem::path absolute;
    std::optional<std::string> root;
};

// Nothing is at `path` (a link included): EEXIST otherwise.
Result<void> absent(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return err(os_error(EEXIST));
    if (errno != ENOENT) return err(os_error(errno));
    return {};
}

// The path is made absolute once, so reopening the document later does not depend on the working
// directory. An empty path is reported by itself, since it names no place for a document.
Result<NewDocument> new_document(const std::filesystem::path& path, const std::optional<std::filesystem::path>& source) {
    if (path.empty()) return err(Error{ErrorKind::Io, std::string(msg::kEmptyPath), 0});
    std::error_code ec;
    NewDocument out{std::filesystem::absolute(path, ec), std::nullopt};
    if (ec) return err(os_error(ec.value()));
    if (source) out.root = source_root(*source);
    return out;
}

}  // namespace

// Builds the document out of sight and publishes it with one rename, so the final name shows
// either nothing or a complete, valid document. The staging folder goes away when this returns,
// and the writer handed back holds a connection opened at the final path.
Result<Writer> Writer::create(const std::filesystem::path& destination,
                              const std::optional<std::filesystem::path>& source, const control::ScanControl& control) {
    QM_TRY(const NewDocument target, new_document(destination, source));
    const std::filesystem::path& absolute = target.absolute;
    // SQLite would take a leftover log or journal of that name for part of the new document and
    // try to replay it, so the call refuses to go on if one is there.
    for (std::string_view suffix : {"-wal", "-shm", "-journal"}) {
        struct stat st {};
        std::string side = companion(absolute, suffix);
        if (::lstat(side.c_str(), &st) == 0) return err(invalid(std::string(msg::kArtifacts)));
        if (errno != ENOENT) return err(os_error(errno));
    }
    // Gives an early answer before any work is done. What decides is the rename below, which does
    // not replace a file that turned up in the meantime.
    QM_TRY_VOID(absent(absolute));

    const std::filesystem::path folder = absolute.parent_path();
    QM_TRY(scratch::Folder staging, stage(folder, kDocumentStaging));
    QM_TRY(Writer w, staged(staging, target.root));

    QM_TRY_VOID(publication_checkpoint(control));
    const std::filesystem::path made = staging.path() / kDocumentName;
    // Recorded before the rename, so settle_published can tell this file from another one that has
    // taken its name.
    QM_TRY(const struct stat identity, io_result(files::lstat_path(made)));
    QM_TRY_VOID(io_result(files::rename_noreplace(AT_FDCWD, made.c_str(), AT_FDCWD, absolute.c_str())));
    QM_TRY_VOID(settle_published(absolute, made, identity));
    // Comes after the folder has been synced: until then the file may have to move back, which it
    // must not do with a connection open on it.
    QM_TRY_VOID(w.reopen(absolute));
    return w;
}

// The writer comes back with its connection closed and its destination still in the staging
// folder. It has to go through reopen before it can store anything.
Result<Writer> Writer::staged(const scratch::Folder& staging, const std::optional<std::string>& root) {
    // Made and closed in the staging folder: SQLite names the log and the
    // shared-memory file after the path it opened, so the file moves only
    // while no connection holds it, with its log folded into it.
    QM_TRY(Writer w, make(staging.path() / kDocumentName, root));
    QM_TRY_VOID(truncate_log(w.connection));
    QM_TRY_VOID(db(w.connection.close()));
    return w;
}

// `destination` changes along with the connection, because checkpoint copies from that path and
// fold_and_close looks for the log beside it.
Result<void> Writer::reopen(const std::filesystem::path& path) {
    destination = path;
    QM_TRY(connection,
           db(sqlite::Connection::open(path.string(), sqlite::OpenMode::ReadWrite, false, output_disk(path))));
    return db(connection.exec(kWriterPragmas));
}

namespace {

// The permission bits a folder made with 0777 gets under this process's
// umask (read without changing it); none when it cannot be read.
std::optional<mode_t> folder_mode() {
    const auto status = owner::status_of_self();
    if (!status || !status->umask) return std::nullopt;
    // A umask of 022 gives 0755, and one of 077 gives 0700.
    return static_cast<mode_t>(0777 & ~*status->umask);
}

}  // namespace

// Publishes a whole folder, with the document and an empty file named `lines` in it, so that both
// appear at once. There is no search for leftover logs as in create, because the folder must not
// exist beforehand.
Result<OutputFolder> Writer::create_folder(const std::filesystem::path& destination,
                                           const std::optional<std::filesystem::path>& source,
                                           std::string_view lines, const control::ScanControl& control) {
    QM_TRY(const NewDocument target, new_document(destination, source));
    const std::filesystem::path& absolute = target.absolute;
    QM_TRY_VOID(absent(absolute));
    const std::filesystem::path parent = absolute.parent_path();
    QM_TRY(scratch::Folder staging, stage(parent, kDocumentStaging));
    QM_TRY(Writer w, staged(staging, target.root));
    // The descriptor belongs to the file and not to its name, so it goes on working after the
    // folder is renamed.
    QM_TRY(files::Fd lines_file, create_exclusive(staging.path() / std::string(lines)));

    QM_TRY_VOID(publication_checkpoint(control));
    // Gives the staging folder the rights an ordinary new folder would have, before it becomes
    // visible. If the umask cannot be read, the folder keeps the mode it was made with.
    if (const std::optional<mode_t> mode = folder_mode()) {
        if (::chmod(staging.path().c_str(), *mode) != 0) return err(os_error(errno));
    }
    QM_TRY(const struct stat identity, io_result(files::lstat_path(staging.path())));
    QM_TRY_VOID(io_result(files::rename_noreplace(AT_FDCWD, staging.path().c_str(), AT_FDCWD, absolute.c_str())));
    QM_TRY_VOID(settle_published(absolute, staging.path(), identity));
    (void)staging.release();
    // The owner mark stays behind only if this process is killed right here.
    (void)::unlink((absolute / std::string(scratch::kOwnerMark)).c_str());

    std::error_code ec;
    // Resolves links in the parent path, so the writer and the caller get the real location. The
    // folder is published by now: a failure from here on returns an error but leaves it in place.
    std::filesystem::path folder = std::filesystem::canonical(absolute, ec);
    if (ec) return err(os_error(ec.value()));
    QM_TRY_VOID(w.reopen(folder / kDocumentName));
    return OutputFolder{std::move(w), std::move(folder), std::move(lines_file)};
}

// Makes the document directly at `path`, without staging, rename or control. An existing file
// fails in create_exclusive; a failure after that point leaves the new file for the caller to
// remove.
Result<Writer> Writer::create_private(const std::filesystem::path& path,
                                      const std::optional<std::filesystem::path>& source) {
    QM_TRY(const NewDocument target, new_document(path, source));
    return make(target.absolute, target.root);
}

// All checks run before `info` is touched, so refused options leave the writer as it was. The
// tests of the word and counting profiles are the ones read_settings applies when the document is
// opened. Call this before preparer(), which copies the settings as they stand.
Result<void> Writer::set_scan_options(const scan::ScanOptions& options) {
    auto extensions = options.extension_profile.normalized();
    if (!extensions.ok()) return err(invalid(std::string(extensions.error())));
    if (auto problem = options.delimited_profile.validate()) return err(invalid(std::move(*problem)));
    if (options.word_profile.version != 1) return err(invalid(std::string(pages::kUseWordProfile1)));
    if (auto problem = options.spreadsheet_counting_profile.validate()) return err(invalid(std::string(*problem)));

    info.duplicate_check_requested = options.duplicates;
    SavedSettings s;
    s.rule_version = std::string(kRuleVersion);
    s.qpdf_version = pdf::version();
    s.xlsx_parser_version = std::string(kXlsxParserVersion);
    s.concurrency = options.concurrency;
    s.memory_budget_bytes = options.memory_budget_bytes;
    // The stored setting says what was included, the option what to skip, hence the negation.
    s.include_zip = !options.skip_zip;
    s.include_cloud_only = options.include_cloud_only;
    s.duplicates = options.duplicates;
    s.file_timeout_ms = whole_ms(options.file_timeout);
    s.zip_timeout_ms = whole_ms(options.zip_timeout);
    s.hash_timeout_ms = whole_ms(options.hash_timeout);
    s.presentation_profile = options.presentation_profile;
    s.text_profile = options.text_profile;
    s.word_profile = options.word_profile;
    s.delimited_profile = options.delimited_profile;
    s.spreadsheet_profile = options.spreadsheet_profile;
    s.spreadsheet_counting_profile = options.spreadsheet_counting_profile;
    s.image_profile = options.image_profile;
    s.extension_profile = std::move(extensions).value();
    info.settings = std::move(s);
    return persist();
}

Result<void> Writer::set_duplicates_requested(bool requested) {
    info.duplicate_check_requested = requested;
    return persist();
}

Result<void> Writer::persist() {
    // Metadata that no read would take back is refused, and the document
    // keeps what it held.
    QM_TRY(const std::string text, storable_metadata(info));
    QM_TRY(sqlite::Statement st, db(connection.cached(kUpdateInfo)));
    QM_TRY_VOID(db(st.bind_text(1, text)));
    return db(st.run());
}

Result<void> Writer::append(const scan::FileRecord& record) {
    QM_TRY_VOID(append_record(record));
    return {};
}

Result<json::Value> Writer::append_record(const scan::FileRecord& record) { return append_value(record.to_json_value()); }

// Prepares and stores in one go and returns the record as stored, with its new ids. If either step
// fails, the number is not used up and the next record gets it.
Result<json::Value> Writer::append_value(json::Value record) {
    QM_TRY(PreparedRecord prepared, prepare_stored(info.settings ? &*info.settings : nullptr, info.scan_id,
                                                   info.source_path_style, next_file_id, std::move(record)));
    QM_TRY_VOID(commit(prepared));
    return std::move(prepared.record);
}

// Hands out a copy of everything preparation needs, so records can be prepared without touching
// the writer and then stored through commit. The copy counts on its own from the current number.
// Appending directly while prepared records wait would take a number they already carry.
RecordPreparer Writer::preparer() const {
    RecordPreparer out;
    out.settings_ = info.settings;
    out.scan_id_ = info.scan_id;
    out.source_path_style_ = info.source_path_style;
    out.next_file_id_ = next_file_id;
    return out;
}

Result<void> Writer::commit(const PreparedRecord& record) {
    // The number is already written inside the payload, so it has to be this writer's next one.
    // With next_file_id at 5, records 5, 6 and 7 must come in that order; offering 7 after 5 is
    // refused.
    if (record.file_id != next_file_id) return err(invalid(std::string(msg::kRecordOutOfOrder)));
    QM_TRY(sqlite::Statement st, db(connection.cached(kInsertRecord)));
    QM_TRY_VOID(bind_all(st, record.path, record.kind, record.outcome, record.size, record.modified, record.pages,
                         record.cells, record.payload));
    QM_TRY_VOID(db(st.run()));
    // Counted only after the insert succeeded, so the same prepared record can be offered again
    // after a failure.
    ++next_file_id;
    return {};
}

Result<PreparedRecord> RecordPreparer::prepare(const scan::FileRecord& record) {
    return prepare_value(record.to_json_value());
}

Result<PreparedRecord> RecordPreparer::prepare_value(json::Value record) {
    QM_TRY(PreparedRecord prepared, prepare_stored(settings_ ? &*settings_ : nullptr, scan_id_, source_path_style_,
                                                   next_file_id_, std::move(record)));
    // A record that was refused does not use up a number; a gap would make commit turn down the
    // ones after it.
    ++next_file_id_;
    return prepared;
}

// Gives a reader on the scan so far while the writer goes on. It copies the document like any
// other open, so a write during the copy ends in the "changed" error. The summary is worked out
// from the copy and set on the reader alone; the document stays untouched.
Result<Reader> Writer::checkpoint(const control::ScanControl& control) {
    QM_TRY(Reader reader, Reader::open_controlled(destination, control));
    // The open has turned "running" into "interrupted". The writer knows better, so its own
    // metadata takes over.
    reader.info = info;
    QM_TRY(json::Value summary,
           import::summarize(reader.connection, true, info.duplicate_check_requested.value_or(false)));
    summary["scanId"] = json::Value(info.scan_id);
    summary["coverage"] = json::Value("partial");
    reader.info.summary = std::move(summary);
    return reader;
}

// Runs on an rvalue because the writer is used up by it. finish_and_close can return early with
// the connection still open, which is closed here.
Result<ScanInfo> Writer::finish(json::Value summary, scan::ScanStatus status, State state, Fold fold) && {
    auto result = finish_and_close(std::move(summary), status, state, fold);
    // The writer is consumed whatever happened.
    if (connection.is_open()) (void)connection.close();
    return result;
}

// Ends a scan that has no summary of its own by computing one from the stored records. With the
// status Partial, the coverage stays "partial" whatever `state` is. The connection is closed here
// on failure, as finish is then not reached.
Result<ScanInfo> Writer::finish_incomplete(State state, bool duplicates_requested) && {
    auto summary = import::summarize(connection, true, duplicates_requested);
    if (!summary.ok()) {
        (void)connection.close();
        return err(std::move(summary).error());
    }
    return std::move(*this).finish(std::move(summary).value(), scan::ScanStatus::Partial, state);
}

Result<ScanInfo> Writer::finish_and_close(json::Value summary, scan::ScanStatus status, State state, Fold fold) {
    // These checks come before any change to `info`, so a refused call leaves the metadata as it
    // was. "running" is not an end state: the readers would take it for an interrupted scan.
    if (state == State::Running) return err(invalid(std::string(msg::kTerminalState)));
    if (!summary.is_object()) return err(invalid(std::string(msg::kSummaryNotObject)));
    QM_TRY_VOID(validate_spreadsheet_routes(connection, info.settings ? &*info.settings : nullptr, control::ScanControl()));

    info.state = std::string(state_text(state));
    // Both conditions are needed: a completed scan with status Partial is "partial", and so is a
    // cancelled one with status Complete.
    info.coverage = state == State::Completed && status == scan::ScanStatus::Complete ? "complete" : "partial";
    info.finished_utc = now();
    info.elapsed_ms = static_cast<u128>(clock::elapsed_ms(started));
    // If set, these times replace the ones just taken, all three together, so that start, end and
    // duration belong to the same run.
    if (kept_times) {
        info.started_utc = kept_times->started_utc;
        info.finished_utc = kept_times->finished_utc;
        info.elapsed_ms = kept_times->elapsed_ms;
    }

    // The summary repeats fields of the metadata and is overwritten from `info`, so the two cannot
    // disagree. The root is the exception: one that is already present stays.
    if (info.settings) summary["settings"] = info.settings->to_json_value();
    summary["scanId"] = json::Value(info.scan_id);
    summary["revision"] = json::Value(info.revision);
    summary["coverage"] = json::Value(info.coverage);
    if (!summary.get("root")) summary["root"] = info.source ? json::Value(*info.source) : json::Value();
    // A completed scan keeps its own status in the summary. For the other states the state's text
    // takes its place, so a cancelled scan does not show the status of its counting.
    if (state != State::Completed) summary["status"] = json::Value(std::string(state_text(state)));
    summary["sourcePathStyle"] = info.source_path_style ? json::Value(*info.source_path_style) : json::Value();
    info.summary = std::move(summary);
    // The summary is part of the text now and counts towards the size bound. If this fails, the
    // stored state is still "running" and the document opens as interrupted.
    QM_TRY_VOID(persist());

    // The terminal state is committed from here on.
    auto folded = fold_and_close();
    // By now the result is stored, and a log left behind still belongs to the document: open_copy
    // copies it and folds it. So a failed fold is an error only where the caller needs a single
    // file.
    if (!folded.ok() && fold == Fold::Required) return err(std::move(folded).error());
    return info;
}

// Folds first and closes second, since the checkpoint needs the connection. If the fold fails, the
// connection is still open on return and finish closes it.
Result<void> Writer::fold_and_close() {
    QM_TRY_VOID(truncate_log(connection));
    QM_TRY_VOID(db(connection.close()));
    // A finished document stands on its own: its log is empty or gone.
    QM_TRY(std::optional<Stamp> log, log_stamp(companion(destination, "-wal")));
    // SQLite normally deletes the log when the last connection closes, but an empty one left in
    // place holds no rows and is accepted. A size above 0 means data outside the document, written
    // or held by another connection.
    if (log && log->size != 0) return err(invalid(std::string(msg::kLogNotFolded)));
    return {};
}

}  // namespace quillmere::saved
