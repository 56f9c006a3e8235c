// The saved-scan document: one SQLite file per scan (".quillmere"), its
// metadata record, the writer that creates and fills it, and the reader that
// opens a private, validated copy of it.
//
// A document is written only by a Writer and never again once finished.
// Every read goes through a Reader, which copies the document and its
// write-ahead log into a fresh private folder, proves that the source did not
// change while it was copied, folds the log into the copy, validates the copy
// and opens it read-only. A document may therefore be read while its scan is
// still writing it.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "control.h"
#include "base/io_error.h"
#include "base/json.h"
#include "pages.h"
#include "policies.h"
#include "base/result.h"
#include "saved/sqlite.h"
#include "saved/subject.h"
#include "base/scratch.h"

namespace quillmere::scan {
struct FileRecord;
struct ScanOptions;
class ScanStatus;
}  // namespace quillmere::scan

namespace quillmere::saved {

namespace location {
struct SavedFileLocation;  // saved/location.h
}

// ---------------------------------------------------------------- errors

enum class ErrorKind : std::uint8_t {
    Io,         // a file-system error (code: errno)
    Database,   // an SQLite error (code: extended result code)
    Json,       // a JSON reader's or writer's error
    Cancelled,  // "Export cancelled"
    Invalid,    // invalid data: one of the store's own messages
    TooLarge,   // a record whose payload passes the record bound (msg::kRecordTooLarge)
    Changed,    // the document changed while it was copied (msg::kChanged): its writer still runs
};

// The one error kind of the store and its queries. `subject` says which
// path an operating-system or database error is about (saved/subject.h);
// `path` names that path where the store knows it (the temporary folder of
// a private copy, the folder of an output).
struct Error {
    ErrorKind kind = ErrorKind::Invalid;
    std::string message;
    int code = 0;
    Subject subject = Subject::None;
    std::string path{};

    bool operator==(const Error&) const = default;
};

template <class T>
using Result = quillmere::Result<T, Error>;

// `error`, marked as being about `subject` when it is an operating-system
// error not yet marked; any other error unchanged.
Error about(Subject subject, Error error);
// True when the error's text is the system's (a file-system or an SQLite
// error, "database or disk is full"), which names no file: a caller that
// shows it says which file it is about. The store's own messages name
// their subject already.
bool system_text(const Error& error);
template <class T>
Result<T> about(Subject subject, Result<T> result) {
    if (result.ok()) return result;
    return err(about(subject, std::move(result).error()));
}
// SQLite's own text on a file that is not a sound saved scan ("file is not
// a database", "database disk image is malformed"), about no subject: it
// names no file, and the only SQLite files a front end opens that it did not
// make itself are the saved scans it reads, so it is about the saved scan.
bool unsound_scan_text(const Error& error);
// The error's text as a front end that names the paths of the system's
// texts its own way shows it: one of the store's own messages about a
// subject (a damaged record of the saved scan) after its role text
// ("Saved scan: record 3: ..."), and so SQLite's text on a saved scan that
// is not sound (unsound_scan_text: "Saved scan: file is not a database");
// every other error's message as it is.
std::string shown_text(const Error& error);

// The store's invalid-data error carrying exactly `message`.
Error invalid(std::string message);

// Conversions that keep the source's text.
Error from_db(sqlite::Error e);
Error from_json(json::Error e);
Error from_io(const io::Error& e);
Error cancelled();
// msg::kChanged, of kind Changed.
Error changed();
// Steps `statement`, a query of saved record `index`, to its row:
// msg::kNoSavedRecord when it finds none, a database error as from_db.
Result<void> record_row(sqlite::Statement& statement, std::int64_t index);

// A stored record's payload as JSON (at most kMaxRecordBytes). A payload
// that does not parse (one cut short) is damage of the saved scan, named
// with its record: msg::kDamagedRecord with `seq` and the parser's text,
// about Subject::SavedScan.
Result<json::Value> parse_record(std::string_view payload, std::int64_t seq);
// A statement over the records that failed in SQLite (its JSON functions on
// a payload that is not JSON: "malformed JSON") named in the same way with
// the first record of `connection` whose payload is not JSON; any other
// error, or one where every payload is JSON, unchanged.
Error damaged_record(sqlite::Connection& connection, Error error);
template <class T>
Result<T> named_damage(sqlite::Connection& connection, Result<T> result) {
    if (result.ok()) return result;
    return err(damaged_record(connection, std::move(result).error()));
}

// Messages of the store, kept together.
namespace msg {
inline constexpr std::string_view kCancelled = "Export cancelled";
inline constexpr std::string_view kNoSavedRecord = "No saved record {}";
inline constexpr std::string_view kArtifacts = "Destination has existing SQLite recovery artifacts";
inline constexpr std::string_view kEmptyPath = "cannot make an empty path absolute";
inline constexpr std::string_view kRecordTooLarge = "Saved record exceeds 4 MiB";
inline constexpr std::string_view kRecordOutOfOrder = "Saved record committed out of order";
inline constexpr std::string_view kMetadataTooLarge = "Saved metadata exceeds 64 MiB";
inline constexpr std::string_view kTerminalState = "Invalid terminal scan state";
inline constexpr std::string_view kNotAFile = "Saved scan is not a file";
inline constexpr std::string_view kChanged = "Saved scan changed while opening; retry after scanning stops";
inline constexpr std::string_view kNotSupported = "Not a supported Quillmere scan";
inline constexpr std::string_view kIntegrity = "Saved scan integrity: ";
inline constexpr std::string_view kSchema = "Unsupported scan schema";
inline constexpr std::string_view kMetadata = "Invalid saved scan metadata";
inline constexpr std::string_view kLogNotFolded = "Saved scan log could not be folded into the file";
inline constexpr std::string_view kSummaryNotObject = "Saved scan summary must be a JSON object";
// These two are about the saved scan (Subject::SavedScan): shown after its
// role text.
inline constexpr std::string_view kShadowedFunction = "a table or view takes the name of the SQL function {}";
inline constexpr std::string_view kDamagedRecord = "record {}: {}";
}  // namespace msg

// ---------------------------------------------------------------- file format

// "QLMR" read as a big-endian 32-bit number.
inline constexpr std::int32_t kApplicationId = 0x514C4D52;
inline constexpr std::int32_t kUserVersion = 1;
inline constexpr std::int64_t kMaxRecordBytes = 4194304;
inline constexpr std::int64_t kMaxMetadataBytes = 67108864;
// The document's name inside a destination folder and a private snapshot.
inline constexpr std::string_view kDocumentName = "scan.quillmere";
// The statements that make a new document, in order (867 bytes).
extern const std::string_view kCreationBatch;

// ---------------------------------------------------------------- metadata

// The state of a saved scan (ScanInfo::state): "running" from its creation
// to its one finish, then one of the four terminal states. Every saved scan
// stores the text of its state, and every open reads it back: the texts
// never change.
enum class State : std::uint8_t { Running, Completed, Cancelled, Failed, Interrupted };
// "running", "completed", "cancelled", "failed" or "interrupted".
std::string_view state_text(State state);
// The state a stored text names; none for any other text.
std::optional<State> state_named(std::string_view text);
// The state a scan's end leaves its saved scan in, by the scan's status:
// failed and cancelled ones their own, a cancelled one that the closing of
// its front end stopped (`interrupted`) "interrupted", the rest "completed".
State terminal_state(scan::ScanStatus status, bool interrupted = false);

// Unsigned integers that may pass 64 bits (elapsed and timeout milliseconds).
using u128 = json::u128;

struct SavedSettings {
    std::string rule_version;                     // "ruleVersion"
    std::string qpdf_version;                     // "qpdfVersion"
    std::string xlsx_parser_version;              // "xlsxParserVersion"
    std::uint64_t concurrency = 0;                // "concurrency"
    std::uint64_t memory_budget_bytes = 0;        // "memoryBudgetBytes"
    bool include_zip = true;                      // "includeZip"
    std::optional<bool> include_cloud_only;       // "includeCloudOnly"
    bool duplicates = false;                      // "duplicates"
    u128 file_timeout_ms = 0;                     // "fileTimeoutMs"
    u128 zip_timeout_ms = 0;                      // "zipTimeoutMs"
    u128 hash_timeout_ms = 0;                     // "hashTimeoutMs"
    std::optional<pages::PresentationProfile> presentation_profile;              // "presentationProfile"
    std::optional<pages::TextProfile> text_profile;                              // "textProfile"
    std::optional<pages::WordProfile> word_profile;                              // "wordProfile"
    std::optional<pages::DelimitedProfile> delimited_profile;                    // "delimitedProfile"
    std::optional<pages::SpreadsheetProfile> spreadsheet_profile;                // "spreadsheetProfile"
    std::optional<pages::SpreadsheetCountingProfile> spreadsheet_counting_profile;  // "spreadsheetCountingProfile"
    std::optional<pages::ImageProfile> image_profile;                            // "imageProfile"
    std::optional<policies::ExtensionProfile> extension_profile;                 // "extensionProfile"

    // Compact JSON text, the 19 keys in the order above, absent values null.
    std::string to_json_text() const;
    // The same as a general value (its keys then come out sorted).
    json::Value to_json_value() const;
    // Reads the record itself (object, or array of 19 values in key order);
    // unknown keys ignored.
    static Result<SavedSettings> from_json_value(const json::Value& value);

    static json::Outcome read_json(json::Reader in, SavedSettings& out);
    void write_json(json::Writer& w) const;
};

struct ScanInfo {
    std::uint32_t schema_version = 1;                  // "schemaVersion"
    std::string scan_id;                               // "scanId"
    std::uint64_t revision = 0;                        // "revision"
    std::optional<std::string> source;                 // "source"
    std::optional<std::string> started_utc;            // "startedUtc"
    std::optional<std::string> finished_utc;           // "finishedUtc"
    std::optional<u128> elapsed_ms;                    // "elapsedMs"
    std::string state;                                 // "state"
    std::string coverage;                              // "coverage"
    std::optional<json::Value> summary;                // "summary" (a JSON object)
    std::optional<bool> duplicate_check_requested;     // "duplicateCheckRequested"
    std::optional<std::string> source_path_style;      // "sourcePathStyle"
    std::optional<SavedSettings> settings;             // "settings"

    // Compact JSON text, the 13 keys in the order above, absent values null
    // (the summary object with its keys sorted).
    std::string to_json_text() const;
    // The same as a general value (its keys then come out sorted).
    json::Value to_json_value() const;
    // Reads a metadata record (object, or array of 13 values in key order).
    static Result<ScanInfo> from_json_text(std::string_view text);
    static Result<ScanInfo> from_json_value(const json::Value& value);

    static json::Outcome read_json(json::Reader in, ScanInfo& out);
    void write_json(json::Writer& w) const;
};

// The `settings` of a metadata record, allowing for files written before the
// Word and spreadsheet-counting profiles were saved. Null gives none.
Result<std::optional<SavedSettings>> saved_settings(const json::Value& value);

// The current UTC time as RFC 3339 text with the offset +00:00 and a
// fraction of 3, 6 or 9 digits only when the sub-second part is not zero.
std::string now();

// ---------------------------------------------------------------- reader

// A private copy of one saved document, shared by a reader and its forks.
// The folder goes, with everything in it, when the last holder lets go.
struct Snapshot {
    Snapshot(scratch::Folder folder, std::filesystem::path source)
        : folder(std::move(folder)), source(std::move(source)) {}
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

    // The private folder ("quillmere-read-" + 6 random characters in the
    // system temporary folder); removal errors are ignored.
    scratch::Folder folder;
    // The saved document the copy was made from, links resolved.
    std::filesystem::path source;

    // The copy: folder / "scan.quillmere".
    std::filesystem::path document() const { return folder.path() / kDocumentName; }
};

class Reader;
struct OutputFolder;
// The report queries' records (saved/query.h, report.h, details.h,
// duplicate_groups.h, folders.h).
struct Query;
struct Page;
namespace report { struct ReportLedger; struct TypePage; }
namespace details { struct DetailQuery; struct DetailPage; }
namespace duplicates { struct DuplicatePage; }
namespace folders { struct FolderQuery; struct FolderPage; }
namespace detail {
// open_controlled with a hook run after the document and its log were
// copied and before their metadata is read again (tests change the source
// there).
Result<Reader> open_controlled(const std::filesystem::path& path, const control::ScanControl& control,
                               const std::function<void()>& after_copy);
}  // namespace detail

// The private read snapshot of one saved scan. Serves one call at a time;
// may be moved between threads.
class Reader {
public:
    // A plain open: as open_controlled with a fresh control.
    static Result<Reader> open(const std::filesystem::path& path);
    // Copies, checks and opens the document at `path` under `control`.
    static Result<Reader> open_controlled(const std::filesystem::path& path, const control::ScanControl& control);
    // A second reader on the same private copy with its own connection and
    // `control`; nothing is copied or validated again.
    static Result<Reader> fork_controlled(const Reader& reader, const control::ScanControl& control);

    Reader(Reader&&) noexcept = default;
    Reader& operator=(Reader&& other) noexcept;
    // Closes the connection before letting go of the snapshot.
    ~Reader();

    // The metadata as read and validated; a stored "running" state reads
    // as "interrupted" with "partial" coverage.
    ScanInfo info;
    // The read-only connection on the private copy.
    sqlite::Connection connection;
    control::ScanControl control;
    std::shared_ptr<Snapshot> snapshot;

    // Puts the reader under `control` from now on: its stop tests and the
    // interruption of its running statements answer to it.
    Result<void> follow(const control::ScanControl& control);

    // The scan's saved settings, when it has them.
    const SavedSettings* settings() const { return info.settings ? &*info.settings : nullptr; }
    // The spreadsheet counting profile the scan selected, when it saved one.
    const pages::SpreadsheetCountingProfile* spreadsheet_counting_profile() const;

    // Where the record with seq `index` lives, relative to the scan's root
    // (saved/location.cpp). Tests the reader's control.
    Result<location::SavedFileLocation> file_location(std::int64_t index);

    // The record walk (saved/walk.cpp): every stored record in path order
    // (stored path, then seq) or in seq order, parsed and validated, handed
    // to `action` with its seq; the reader's control is tested before each
    // record. The first error of a step or of the action ends the walk.
    using RecordAction = std::function<Result<void>(json::Value& record, std::int64_t seq)>;
    Result<void> each(bool path_order, const RecordAction& action);

    // The report queries (bodies in saved/query.cpp, report.cpp, details.cpp,
    // duplicate_groups.cpp, folders.cpp). Each tests the reader's control.
    Result<Page> query(const Query& query);
    Result<::quillmere::saved::report::ReportLedger> report();
    Result<::quillmere::saved::report::TypePage> types(std::uint64_t offset, std::uint32_t limit);
    Result<::quillmere::saved::details::DetailPage> details(const ::quillmere::saved::details::DetailQuery& query);
    Result<::quillmere::saved::duplicates::DuplicatePage> duplicate_groups(std::uint64_t offset, std::uint32_t limit);
    Result<::quillmere::saved::folders::FolderPage> folders(const ::quillmere::saved::folders::FolderQuery& query);
    // The derived tables, each built once per connection in its TEMP schema
    // (saved/query.h): the read table with the indexes the query's scope,
    // sort and direction need; the duplicates table; the per-type totals.
    Result<void> index_query(const Query& query);
    Result<void> index_duplicates();
    Result<void> index_types();

private:
    Reader(ScanInfo info, sqlite::Connection connection, control::ScanControl control,
           std::shared_ptr<Snapshot> snapshot);
    friend Result<Reader> detail::open_controlled(const std::filesystem::path&, const control::ScanControl&,
                                                  const std::function<void()>&);
};

// Opens a read-only, defensive connection on a private copy and prepares it
// for queries (cancellation handler, pragmas).
Result<sqlite::Connection> snapshot_connection(const std::filesystem::path& path, const control::ScanControl& control);

// Copies one file into a new file (created exclusively, mode 0600) in
// 64 KiB chunks, testing `control` before every read and write.
Result<void> copy_data_controlled(const std::filesystem::path& source, const std::filesystem::path& destination,
                                  const control::ScanControl& control);

// ---------------------------------------------------------------- staging

// What is being made for a destination (a new document, a revision, the
// files of a report folder) is first built in a staging folder beside it:
// prefix + 6 random characters, mode 0700, holding its maker's owner mark
// (scratch::Folder::create_owned), and removed with everything in it on
// every way out. What a process killed outright left there goes when the
// next process stages something in the same folder or opens a saved scan
// there, once that owner has ended.
inline constexpr std::string_view kDocumentStaging = ".quillmere-new-";
inline constexpr std::string_view kRevisionStaging = ".quillmere-revision-";
inline constexpr std::string_view kExportStaging = ".quillmere-export-";

// Removes the staging folders of the three kinds above in `folder` that
// processes of this user, now ended, left behind. Every open of a saved
// scan does so in the folder that holds it (the output folder of a folder
// scan holds its report folder's staging). Each folder is swept once per
// process (scratch::SweptFolders::process()).
void sweep_staging(const std::filesystem::path& folder);
// sweep_staging, then a new staging folder in `folder` with `prefix`.
Result<scratch::Folder> stage(const std::filesystem::path& folder, std::string_view prefix);

// Makes the name just published at `published` (moved or linked there from
// its staging folder) reach the disk with its folder (files::sync_folder).
// When the folder's sync fails, the entry `identity` describes is taken
// back to `staged`, inside the staging folder that then removes it, so
// that nothing stands at the destination that a crash may lose; the
// failure is returned, about Subject::Output.
Result<void> settle_published(const std::filesystem::path& published, const std::filesystem::path& staged,
                              const struct stat& identity);

// The stop test made just before something staged is published at its
// destination: "Export cancelled" once `control` is stopped, a stop that a
// probe attached to it answers (a Timeout among them) included. A stop seen
// here leaves nothing at the destination; once published, the result stands.
Result<void> publication_checkpoint(const control::ScanControl& control);

// ---------------------------------------------------------------- writer

// One record made ready for Writer::commit: checked against the document's
// rules and bounds, numbered, and encoded as it is stored.
struct PreparedRecord {
    json::Value record;   // the record as stored
    std::string payload;  // its compact JSON text, as stored
    std::uint64_t file_id = 0;
    std::string path;
    std::string kind;
    std::string outcome;
    std::optional<std::int64_t> size;
    std::optional<std::int64_t> modified;
    std::optional<std::int64_t> pages;
    std::optional<std::int64_t> cells;
};

// Prepares the records of one writer (Writer::preparer), on one thread at a
// time, in the order they are committed: the checks and the encoding of
// Writer::append_value, a record past kMaxRecordBytes refused as
// ErrorKind::TooLarge.
class RecordPreparer {
public:
    Result<PreparedRecord> prepare(const scan::FileRecord& record);
    Result<PreparedRecord> prepare_value(json::Value record);

private:
    friend class Writer;
    std::optional<SavedSettings> settings_;
    std::string scan_id_;
    std::optional<std::string> source_path_style_;
    std::uint64_t next_file_id_ = 1;
};

// Creates and fills one new saved document. One owner, one thread at a time.
class Writer {
public:
    // A new document at `destination` (never overwritten), mode 0600, with a
    // fresh scan id and state "running". `source` is the scan's source root.
    // The document appears at the destination only once it is a saved scan:
    // it is made in a staging folder beside it (kDocumentStaging), its schema
    // and metadata committed, its log folded and its connection closed, and
    // only then moved into place (never replacing anything) and opened there
    // again. An existing destination (EEXIST) and SQLite companion files
    // beside it are refused before anything is made. A stop of `control`
    // seen before the move leaves nothing at the destination, and so does a
    // failed sync of the folder that receives the name (settle_published).
    static Result<Writer> create(const std::filesystem::path& destination,
                                 const std::optional<std::filesystem::path>& source);
    static Result<Writer> create(const std::filesystem::path& destination,
                                 const std::optional<std::filesystem::path>& source,
                                 const control::ScanControl& control);
    // A new document made in place at `path`, inside a private folder of the
    // caller's own that nobody else looks into (a revision's staging folder).
    static Result<Writer> create_private(const std::filesystem::path& path,
                                         const std::optional<std::filesystem::path>& source);
    // A new output folder at `destination` holding a new document
    // (kDocumentName, as create makes one) and the new, empty file `lines`,
    // handed back open for writing. The whole folder is built in a staging
    // folder beside the destination (kDocumentStaging) and moved into place
    // without replacing anything, an empty folder included, only once it
    // holds both; it then gets the permission bits the umask leaves of 0777.
    // The destination is thus either absent or a folder holding a saved
    // scan. An existing destination (EEXIST) is refused before anything is
    // made; a stop of `control` seen before the move, and a failed sync of
    // the folder that receives the name, leave nothing.
    static Result<OutputFolder> create_folder(const std::filesystem::path& destination,
                                              const std::optional<std::filesystem::path>& source,
                                              std::string_view lines, const control::ScanControl& control);

    Writer(Writer&&) noexcept = default;
    Writer& operator=(Writer&&) noexcept = default;

    // Stores how the scan is configured (settings and duplicate flag).
    Result<void> set_scan_options(const scan::ScanOptions& options);
    Result<void> set_duplicates_requested(bool requested);

    // Validate and store one record, each in its own durable commit (unless
    // the caller holds an explicit transaction on `connection`).
    Result<void> append(const scan::FileRecord& record);
    Result<json::Value> append_record(const scan::FileRecord& record);
    Result<json::Value> append_value(json::Value record);

    // The same in two steps, for a caller that checks and encodes records on
    // another thread while this one commits: a preparer numbering from the
    // next record (it holds copies of what it needs; the settings must not
    // change while it is used), and the commit of what it made, which must
    // be the next record in number (msg::kRecordOutOfOrder).
    RecordPreparer preparer() const;
    Result<void> commit(const PreparedRecord& record);

    // A private read snapshot of everything appended so far, with the
    // writer's metadata and a summary rebuilt from the stored records.
    Result<Reader> checkpoint(const control::ScanControl& control);

    // Writes `info` into the document. Metadata that every open of the
    // document would refuse is never stored: past kMaxMetadataBytes
    // (msg::kMetadataTooLarge) or otherwise not read back (msg::kMetadata,
    // msg::kSchema, the JSON reader's errors) it fails, and the document
    // keeps what it held.
    Result<void> persist();

    // What finish makes of a log that cannot be folded into the file once
    // the terminal state is committed. Required: the call fails. MayWait:
    // the finished scan is durable in its log, which stays beside the file
    // (every reader folds it into its private copy, a writer at its next
    // open), and the call succeeds. A document that is moved or linked
    // away from its log afterwards (a revision) requires the fold.
    enum class Fold : std::uint8_t { Required, MayWait };

    // The times a derived document keeps from the scan it stands for; when
    // set, finish stores these instead of this writer's own start, end and
    // length.
    struct Times {
        std::optional<std::string> started_utc;
        std::optional<std::string> finished_utc;
        std::optional<u128> elapsed_ms;
    };
    std::optional<Times> kept_times;

    // Ends the document with a terminal `state` (State::Running fails with
    // msg::kTerminalState) and `summary` (a JSON object) in one last commit;
    // folds and empties the log and closes the file. `status` is the scan's
    // status that the summary states: the coverage is "complete" only for a
    // completed scan of status complete; the stored summary's `status`
    // becomes the state's text for a scan that did not complete. Consumes
    // the writer, also on failure. A summary that makes
    // metadata no open would read (persist) fails the call: the document
    // then stays as last persisted, a running scan with every record stored,
    // which reads as interrupted and which recovery finishes.
    Result<ScanInfo> finish(json::Value summary, scan::ScanStatus status, State state, Fold fold = Fold::Required) &&;
    // The same with a summary rebuilt from the stored records (of status
    // partial).
    Result<ScanInfo> finish_incomplete(State state, bool duplicates_requested) &&;

    const std::string& scan_id() const { return info.scan_id; }

    // The metadata that the next persist writes.
    ScanInfo info;
    std::chrono::steady_clock::time_point started;
    sqlite::Connection connection;
    std::filesystem::path destination;
    std::uint64_t next_file_id = 1;

private:
    Writer() = default;
    static Result<Writer> make(const std::filesystem::path& absolute, const std::optional<std::string>& root);
    // make in `staging`, its log folded and its connection closed, ready to
    // be moved.
    static Result<Writer> staged(const scratch::Folder& staging, const std::optional<std::string>& root);
    // Opens the moved document again at `path`.
    Result<void> reopen(const std::filesystem::path& path);
    Result<ScanInfo> finish_and_close(json::Value summary, scan::ScanStatus status, State state, Fold fold);
    // Folds and empties the log and closes the file.
    Result<void> fold_and_close();
};

// The status a summary made as JSON (a rebuilt or an imported one) states:
// the one its `status` text names, partial for any other text or none.
scan::ScanStatus stated_status(const json::Value& summary);

// What Writer::create_folder makes: the document's writer, the output
// folder (its canonical path) and the extra file, open for writing.
struct OutputFolder {
    Writer writer;
    std::filesystem::path folder;
    files::Fd lines;
};

}  // namespace quillmere::saved
