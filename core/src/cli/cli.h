// The command-line mode: one command per process, its JSON result on
// standard output, one JSON error line on standard error, JSONL progress
// lines, and the exit codes 0 (complete), 1 (failed), 2 (partial) and 130
// (cancelled).
//
// The saved-scan commands (cli/saved_commands.cpp) read a private snapshot
// of SOURCE and never write it; new documents, revisions and report folders
// appear only at --output, made by the saved-scan operations.
//
// Long operations run on an operation worker thread while the calling thread
// polls it, prints progress and watches the controls that cancel it: the
// interrupt signal (routed through a self-pipe to a handler thread), a
// "cancel" line or the end of standard input, and the --cancel-after-ms
// timer. Cancellation reaches the work only through its ScanControl.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"
#include "control.h"
#include "base/files.h"
#include "base/json.h"
#include "base/result.h"
#include "saved/saved.h"
#include "scan.h"

namespace quillmere::cli {

inline constexpr int kExitComplete = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitPartial = 2;
inline constexpr int kExitCancelled = 130;
// The process entry's answers besides the command's exit code.
inline constexpr int kNotCommandLine = -1;
inline constexpr int kQaRefused = 64;

inline constexpr std::uint64_t kCliSchemaVersion = 1;

// ---------------------------------------------------------------- errors

enum class ErrorCode : std::uint8_t { InvalidArgument, OperationFailed };
// "invalidArgument" or "operationFailed".
std::string_view code_text(ErrorCode code);

// What ends a command with the error line.
struct Error {
    ErrorCode code = ErrorCode::OperationFailed;
    std::string message;

    static Error argument(std::string message) { return Error{ErrorCode::InvalidArgument, std::move(message)}; }
    static Error operation(std::string message) { return Error{ErrorCode::OperationFailed, std::move(message)}; }
    bool operator==(const Error&) const = default;
};

// Messages of the command line, kept together.
namespace msg {
inline constexpr std::string_view kReportExists = "Automatic report destination already exists";
inline constexpr std::string_view kSummaryUnavailable = "Saved summary unavailable";
inline constexpr std::string_view kWorkerPanicked = "Operation worker panicked";
inline constexpr std::string_view kSchemaUtf8 = "Schema name must be UTF-8";
inline constexpr std::string_view kUnknownSavedCommand = "Unknown saved command";
inline constexpr std::string_view kRevisionDiffers =
    "Saved scan or revision differs; inspect and query the selected scan again";
inline constexpr std::string_view kFinishFirst = "Finish or recover this scan before revising saved results";
inline constexpr std::string_view kPasswordTerminal =
    "--password-stdin requires redirected input; terminal echo is not safe";
inline constexpr std::string_view kPasswordUnreadable = "Could not read the retry password";
inline constexpr std::string_view kPasswordInvalid = "Use a UTF-8 password of at most 1024 bytes without NUL";
inline constexpr std::string_view kSourceMissing = "Scan source does not exist: {}";
inline constexpr std::string_view kDestinationNotFolder = "Scan destination exists and is not a folder: {}";
// An automatic export that failed, or was never reached, after its scan was
// saved: the error, the saved scan and its status.
inline constexpr std::string_view kReportsNotMade =
    "{}. The scan is saved at {} (status {}); the export command makes its reports";
// What an operating-system error that names no path is about.
inline constexpr std::string_view kStdoutRole = "Standard output: ";
}  // namespace msg

// The error line's text of a saved-scan operation's error: its message,
// after the role of the path an operating-system error is about (for the
// temporary folder, with its path: saved::temp_folder_text), or "Saved
// scan: " before SQLite's "file is not a database" and "database disk image
// is malformed".
std::string described(const saved::Error& error);
// The error of a command that needs the temporary folder, when it cannot
// have it (scan::temp_folder_refusal, its text).
std::optional<Error> temp_folder_refused(bool utf8);

// ---------------------------------------------------------------- entry

// The whole command-line mode: the words after "--cli" in, the exit code out.
// Never fails: every failure becomes the error line and exit code 1. Ignores
// SIGXFSZ first: a write past a file-size limit fails as on a full disk.
int run(const std::vector<std::string>& arguments);

// The executable's command-line switch. Ignores SIGPIPE (in every mode),
// then answers -1 unless argv[1] is exactly "--cli", 64 when an environment
// variable's name begins with "QUILLMERE_APPLE_QA_", else the exit code of
// run() on argv[2..].
int production_cli(int argc, const char* const* argv);

// ---------------------------------------------------------------- output

// One compact JSON line on standard output, written under the output lock.
// A write failure (closed pipe, full disk) is returned.
Result<void, Error> print(const json::Value& value);           // sorted keys
Result<void, Error> print(const saved::ScanInfo& info);        // declared order
Result<void, Error> print(const control::ProgressEvent& event);  // declared order
// One plain text line (the text and "\n").
Result<void, Error> print_line(std::string_view text);
// Text as it is (help), under the output lock.
Result<void, Error> print_text(std::string_view text);

// {"cliSchemaVersion":1,"error":{"code":..,"message":..}} on standard error;
// failures to write it are ignored.
void write_error_line(const Error& error);

// ---------------------------------------------------------------- scan

// The scan command: SOURCE into the destination DEST (a ".quillmere" file, or
// a new folder holding "scan.quillmere" and "results.jsonl"), then the
// automatic reports. Returns the exit code.
Result<int, Error> scan(const std::string& source, const std::string& destination, scan::ScanOptions options,
                        const RunControls& controls);

// The finished document and the command's exit code.
struct ScanOutcome {
    saved::ScanInfo info;
    int exit_code = kExitComplete;
};

// Where a scan writes, as cli::scan derives it.
struct ScanTargets {
    std::filesystem::path source;     // as typed
    std::filesystem::path excluded;   // the canonical folder or the absolute document
    std::filesystem::path document;   // the saved-scan file
    std::filesystem::path reports;    // the report destination (as derived from DEST)
};

// The body of the scan's operation worker: scans into the writer (and the
// JSONL file when given), finishes the document and exports the reports.
// The options carry the operation control. Once the document is finished,
// a results line that cannot be written and an export that fails, not
// stopped, fail the call with their error, completed by where the saved scan
// is (msg::kReportsNotMade).
Result<ScanOutcome, std::string> scan_and_save(saved::Writer writer, const scan::ScanOptions& options,
                                               const ScanTargets& targets, files::Fd* jsonl);

// ---------------------------------------------------------------- controls

// The stop signals SIGINT, SIGTERM and SIGHUP: once per process, a handler
// thread fed by a self-pipe. `run` installs them before a command makes
// anything, and each command starts with no signal seen. A stop signal that
// is ignored when they are installed (nohup, a shell's background job) stays
// ignored: only a signal at its default disposition takes the cancel path.
//
// A new command: the stop signals sent before it are forgotten, no control
// is targeted, and a signal takes the cancel path. `run` calls it first, as
// does every test that drives the controls in its own process.
void begin_command();
// True when a stop signal came during this command.
bool interrupted();
// From now on a stop signal ends the process with 130 at once (commands
// with nothing of their own to remove, or no way to stop midway).
void exit_on_signal();
// A descriptor that is readable once a stop signal came during this command
// (-1 before install_signals), for waits outside any control.
int interrupt_notice();

// Routes the stop signals to `control` (later calls re-target them; a
// signal that came earlier in the command cancels it at once) and, when
// asked, starts the standard-input control reader for it.
Result<void, Error> install_controls(const control::ScanControl& control, bool control_stdin);

// Wakes the polling calling thread early.
void wake();

// The line rule of the standard-input control: true when a line is exactly
// "cancel" or "cancel" followed by a carriage return. Bytes of a line beyond
// the first 4096 are dropped.
class ControlLine {
public:
    static constexpr std::size_t kMaxLine = 4096;
    // Takes one byte; true when it ends a cancelling line.
    bool feed(char byte);

private:
    std::string line_;
};

// Cancels the control when dropped unless released (the polling loop was
// left before the worker finished).
class CancelOnDrop {
public:
    explicit CancelOnDrop(control::ScanControl control) : control_(std::move(control)) {}
    ~CancelOnDrop() {
        if (armed_) control_.cancel();
    }
    CancelOnDrop(const CancelOnDrop&) = delete;
    CancelOnDrop& operator=(const CancelOnDrop&) = delete;
    void release() { armed_ = false; }

private:
    control::ScanControl control_;
    bool armed_ = true;
};

// What the polling loop hands back besides the work's own result.
struct Observed {
    bool cancellation_printed = false;
    std::uint64_t next_sequence = 1;
};

// One operation's progress lines. A scan (no operation name) prints its
// lines in declared member order; export and retry print theirs as values
// carrying "operation".
Result<void, Error> print_progress(const control::ProgressEvent& event, std::string_view operation);

// An operation before its work starts: controls installed, a zero
// --cancel-after-ms applied, the "started" event taken (and printed with
// --progress).
struct Started {
    control::Instant start;
    control::ProgressEvent event;
};
Result<Started, Error> begin_operation(const control::ScanControl& control, const RunControls& controls,
                                       std::string_view operation);

// Runs `work` on the operation worker and polls it every 10 ms (earlier when
// woken): the cancel-after timer and, with progress, the heartbeat,
// "fileCompleted" and "cancellationRequested" lines. Fails with a print
// error (the work is cancelled and joined first) or kWorkerPanicked. Serves
// the scan, export, retry and the read commands (which never print).
Result<Observed, Error> observe_operation(const control::ScanControl& control, const RunControls& controls,
                                          Started started, const std::function<void()>& work,
                                          std::string_view operation = {});

// The closing lines: a "cancellationRequested" line when one is still owed,
// then "finished" carrying `members` (the scan's "summary"; export's and
// retry's "status", and retry's "scan").
Result<void, Error> finish_progress(const control::ScanControl& control, const Observed& observed,
                                    std::string_view operation, json::Value::Object members);

// ---------------------------------------------------------------- saved-scan commands

// inspect, report, query, types, folders, details and duplicates: one JSON
// document of a private snapshot of SOURCE; 130 and nothing printed when
// cancelled.
Result<int, Error> read_saved(const args::Invocation& inv);

// The export command: SOURCE's report files written into the new folder
// `destination`.
Result<int, Error> export_(const std::string& source, const std::string& destination, bool path_order,
                           const RunControls& controls);

// A private snapshot of SOURCE, made under `control`, that matches
// --scan-id and --revision and holds a summary.
Result<saved::Reader, Error> revision_reader(const args::Invocation& inv, const control::ScanControl& control);

// correct (with --decision) and undo: the new revision at --output, its
// information printed; 130 when stopped before the revision was published
// (end_revision).
Result<int, Error> correct_saved(const args::Invocation& inv);

// What a published revision whose coverage is not complete exits with:
// correct and undo 0 (a decision changes no coverage), retry 2.
enum class PartialRevision : std::uint8_t { ExitsComplete, ExitsPartial };

// How correct, undo and retry (`operation`, as progress lines name it) end
// once their work under `control` has returned. A revision that was
// published stands, even when a stop came after it: its information is
// printed (with progress lines, in the "finished" line as "scan"), and the
// code is 0, or as `partial` says when its coverage is not complete. An error
// under a cancelled control is a stop seen before publication, which left
// nothing at --output: 130 and nothing printed but the closing progress
// lines. Any other error fails the command.
Result<int, Error> end_revision(const saved::Result<saved::ScanInfo>& result, const control::ScanControl& control,
                                std::string_view operation, PartialRevision partial, const RunControls& controls,
                                const Observed& observed);

// retry: the record recounted from --source-folder into a new revision,
// ended as end_revision says; with --password-stdin the document password is
// one line of standard input, which must not be a terminal.
Result<int, Error> retry_saved(const args::Invocation& inv);

// The retry password from `fd`: one line read byte by byte (the line feed
// ends it, one carriage return before it is dropped); at most 1024 bytes,
// no NUL, UTF-8. End of input at once gives the empty password. A stop
// signal ends the wait with kPasswordUnreadable.
Result<scan::ScanPassword, Error> read_password(int fd);

// The capabilities command's document.
json::Value capabilities();

}  // namespace quillmere::cli
