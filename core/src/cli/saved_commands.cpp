// The saved-scan commands of the command line: the seven reads, export, the
// revision checks, correct and undo, and retry with its password line.
//
// SOURCE is only ever read, through a private snapshot; new files appear
// only at --output, made by the saved-scan operations.
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string.h>

#include "base/encoding.h"
#include "cli/cli.h"
#include "saved/details.h"
#include "saved/duplicate_groups.h"
#include "saved/export.h"
#include "saved/folders.h"
#include "saved/query.h"
#include "saved/report.h"
#include "saved/retry.h"
#include "saved/revisions.h"

namespace quillmere::cli {

namespace fs = std::filesystem;

namespace {

// The names read_saved accepts. Each needs a matching branch in read_document; a name added here
// alone would pass the first check, have its snapshot made and then end with kUnknownSavedCommand.
constexpr std::string_view kReadCommands[] = {"inspect", "report",  "query",     "types",
                                              "folders", "details", "duplicates"};

// Exact, case-sensitive comparison against the table.
bool read_command(std::string_view name) {
    for (std::string_view c : kReadCommands) {
        if (c == name) return true;
    }
    return false;
}

// Turns any typed result of the reader into the worker's common form: JSON, or the error already
// worded by described. The error becomes plain text here, and read_saved wraps it as a failed
// operation.
template <class T>
Result<json::Value, std::string> as_value(saved::Result<T> read) {
    if (!read) return err(described(read.error()));
    return read.value().to_json_value();
}

// The body of a read command on the operation worker.
Result<json::Value, std::string> read_document(const args::Invocation& inv, const control::ScanControl& control) {
    // The source is dereferenced without a test, so the caller must have checked it. A
    // cancellation while the snapshot is made may come back as an error; read_saved looks at the
    // control before it looks at that error.
    auto opened =
        saved::about(saved::Subject::SavedScan, saved::Reader::open_controlled(fs::path(*inv.source), control));
    if (!opened) return err(described(opened.error()));
    saved::Reader reader = std::move(opened).value();
    const std::string& name = inv.command;
    const saved::Query& query = inv.query;
    // The information was loaded when the snapshot was opened, so inspect needs no further read.
    if (name == "inspect") return reader.info.to_json_value();
    // The report is the one read that wraps its result: the ledger and the scan information stand
    // side by side under a schema version.
    if (name == "report") {
        auto ledger = reader.report();
        if (!ledger) return err(described(ledger.error()));
        json::Value out = json::Value::object();
        out["cliSchemaVersion"] = kCliSchemaVersion;
        out["report"] = ledger.value().to_json_value();
        out["scan"] = reader.info.to_json_value();
        return out;
    }
    if (name == "query") return as_value(reader.query(query));
    if (name == "types") return as_value(reader.types(query.offset, query.limit));
    if (name == "folders") {
        saved::folders::FolderQuery folders;
        // A structured location takes precedence over a plain folder path. With neither, the
        // default-constructed location is used.
        if (query.location) {
            folders.location = *query.location;
        } else if (query.folder) {
            folders.location.path = *query.folder;
        }
        folders.search = query.search;
        folders.offset = query.offset;
        folders.limit = query.limit;
        return as_value(reader.folders(folders));
    }
    // Details takes its selection from inv.detail, not from the query that serves the other paged
    // reads.
    if (name == "details") return as_value(reader.details(inv.detail));
    if (name == "duplicates") return as_value(reader.duplicate_groups(query.offset, query.limit));
    // Reached when a name passes read_command but has no branch above.
    return err(std::string(msg::kUnknownSavedCommand));
}

// A private copy of SOURCE needs the temporary folder: refused before
// anything is made when it cannot hold one.
Result<void, Error> private_copy_possible() {
    // The argument is false here, whereas retry_saved makes the same check itself with true,
    // because its paths must also be UTF-8.
    if (auto refused = temp_folder_refused(false)) return err(std::move(*refused));
    return {};
}

// A line buffer that is wiped however it is left.
class WipedLine {
public:
    // One byte more than a password may hold, for the carriage return.
    static constexpr std::size_t kCapacity = scan::ScanPassword::kMaxBytes + 1;
    WipedLine() = default;
    // Deleting the copies also suppresses moves, so the typed bytes are not duplicated into a
    // second buffer by accident.
    WipedLine(const WipedLine&) = delete;
    WipedLine& operator=(const WipedLine&) = delete;
    // Clears the whole array, not just the used part. explicit_bzero is used because a compiler
    // may drop a plain memset on an object that is about to end.
    ~WipedLine() { ::explicit_bzero(bytes_.data(), bytes_.size()); }

    // Returns false and discards the byte when the buffer is full. With a limit of 1024 password
    // bytes the capacity is 1025, so the 1026th byte is the first one refused.
    bool push(char byte) {
        if (size_ == kCapacity) return false;
        bytes_[size_++] = byte;
        return true;
    }
    // Removes a single carriage return and clears its slot: "ab\r" becomes "ab", but "ab\r\r"
    // keeps one. An empty line is left as it is.
    void drop_carriage_return() {
        if (size_ > 0 && bytes_[size_ - 1] == '\r') bytes_[--size_] = 0;
    }
    // The view points into this buffer, so it must not outlive the object.
    std::string_view view() const { return std::string_view(bytes_.data(), size_); }

private:
    std::array<char, kCapacity> bytes_{};
    std::size_t size_ = 0;
};

// How a revision command ends, and the "status" its closing progress line
// gives it.
enum class RevisionEnd : std::uint8_t { Complete, Partial, Cancelled, Failed };

// Failed leaves the switch and shares the final return, so a value outside the enumerators also
// reads as "failed".
std::string_view status_text(RevisionEnd end) {
    switch (end) {
        case RevisionEnd::Complete: return "complete";
        case RevisionEnd::Partial: return "partial";
        case RevisionEnd::Cancelled: return "cancelled";
        case RevisionEnd::Failed: break;
    }
    return "failed";
}

}  // namespace

// ---------------------------------------------------------------- reads

Result<int, Error> read_saved(const args::Invocation& inv) {
    // Checked before any control or snapshot is made. read_document relies on the source being
    // present.
    if (!read_command(inv.command) || !inv.source) return err(Error::operation(std::string(msg::kUnknownSavedCommand)));
    QM_TRY_VOID(private_copy_possible());
    const control::ScanControl control;
    // A copy, so that progress can be turned off while the other controls, such as the timer,
    // still apply.
    RunControls controls = inv.controls;
    controls.progress = false;  // a read prints its result only
    QM_TRY(Started started, begin_operation(control, controls, {}));
    // Filled by the worker through a reference. It stays empty if the work ended without storing a
    // result, which the check below reports as a worker failure.
    std::optional<Result<json::Value, std::string>> result;
    QM_TRY_VOID(observe_operation(control, controls, std::move(started),
                                  [&] { result.emplace(read_document(inv, control)); }));
    // Tested before the result, so a cancelled read prints nothing even if its document was ready,
    // and an error caused by the stop is not reported as a failure. Export and the revision
    // commands differ: what they have finished stands.
    if (control.is_cancelled()) return kExitCancelled;
    if (!result) return err(Error::operation(std::string(msg::kWorkerPanicked)));
    if (!*result) return err(Error::operation(std::move(*result).error()));
    QM_TRY_VOID(print(result->value()));
    return kExitComplete;
}

// ---------------------------------------------------------------- export

Result<int, Error> export_(const std::string& source, const std::string& destination, bool path_order,
                           const RunControls& controls) {
    constexpr std::string_view kOperation = "export";
    QM_TRY_VOID(private_copy_possible());
    const control::ScanControl control;
    QM_TRY(Started started, begin_operation(control, controls, kOperation));
    // Stays empty until the worker stores the outcome, which keeps "no result" distinct from a
    // failed export.
    std::optional<saved::Result<void>> result;
    auto work = [&] {
        result.emplace(saved::export_::export_controlled(fs::path(source), fs::path(destination), path_order, control));
    };
    QM_TRY(Observed observed, observe_operation(control, controls, std::move(started), work, kOperation));
    if (!result) return err(Error::operation(std::string(msg::kWorkerPanicked)));
    // A finished export stands, even when a cancellation came after it.
    const std::string_view status = result->ok() ? "complete" : control.is_cancelled() ? "cancelled" : "failed";
    // The closing line goes out before the returns below, so the progress stream ends with
    // "finished" for a cancelled or failed export too.
    if (controls.progress) QM_TRY_VOID(finish_progress(control, observed, kOperation, {{"status", status}}));
    if (status == "cancelled") return kExitCancelled;
    if (status == "failed") return err(Error::operation(described(result->error())));
    // With progress, the "finished" line has already carried the status. Without it, this is the
    // command's one result: {"cliSchemaVersion":1,"operation":"export","status":"complete"}.
    if (!controls.progress) {
        json::Value out = json::Value::object();
        out["cliSchemaVersion"] = kCliSchemaVersion;
        out["operation"] = kOperation;
        out["status"] = status;
        QM_TRY_VOID(print(out));
    }
    return kExitComplete;
}

// ---------------------------------------------------------------- revisions

Result<saved::Reader, Error> revision_reader(const args::Invocation& inv, const control::ScanControl& control) {
    // The source must be present. A stop while the snapshot is made surfaces as an ordinary error,
    // so callers test their control before reporting it.
    auto opened =
        saved::about(saved::Subject::SavedScan, saved::Reader::open_controlled(fs::path(*inv.source), control));
    if (!opened) return err(Error::operation(described(opened.error())));
    saved::Reader reader = std::move(opened).value();
    // A missing expectation is refused just like a wrong one, so neither check can be skipped by
    // leaving an option out. Both must match: the right scan at a different revision is still
    // refused.
    if (!inv.expected_scan_id || !inv.expected_revision || reader.info.scan_id != *inv.expected_scan_id ||
        reader.info.revision != *inv.expected_revision) {
        return err(Error::operation(std::string(msg::kRevisionDiffers)));
    }
    // A saved scan without a summary has not been finished, and no revision may be built on it.
    // This comes after the identity check, so a wrong scan is reported as such first.
    if (!reader.info.summary) return err(Error::operation(std::string(msg::kFinishFirst)));
    return reader;
}

Result<int, Error> end_revision(const saved::Result<saved::ScanInfo>& result, const control::ScanControl& control,
                                std::string_view operation, PartialRevision partial, const RunControls& controls,
                                const Observed& observed) {
    // Success is tested before cancellation, so a late stop cannot turn a published revision into
    // a cancelled one. For example, a published result with coverage "partial" under a cancelled
    // control is Partial: retry exits 2, correct and undo exit 0. Any coverage text other than
    // "complete" counts as partial.
    const RevisionEnd end = !result.ok()                         ? (control.is_cancelled() ? RevisionEnd::Cancelled
                                                                                           : RevisionEnd::Failed)
                            : result.value().coverage == "complete" ? RevisionEnd::Complete
                                                                    : RevisionEnd::Partial;
    if (controls.progress) {
        json::Value::Object members{{"status", status_text(end)}};
        // A failed or stopped operation has no revision to describe, so its closing line carries
        // the status alone.
        if (result.ok()) members["scan"] = result.value().to_json_value();
        // Must come before the switch, whose cancelled and failed cases return, or those endings
        // would leave the progress stream without its last line.
        QM_TRY_VOID(finish_progress(control, observed, operation, std::move(members)));
    }
    switch (end) {
        case RevisionEnd::Cancelled: return kExitCancelled;
        case RevisionEnd::Failed: return err(Error::operation(described(result.error())));
        case RevisionEnd::Complete:
        case RevisionEnd::Partial: break;
    }
    // With progress the information was already sent as "scan", so printing it again would give a
    // second result.
    if (!controls.progress) QM_TRY_VOID(print(result.value()));
    return end == RevisionEnd::Partial && partial == PartialRevision::ExitsPartial ? kExitPartial : kExitComplete;
}

// Works on the calling thread, without the operation worker or its polling loop. The controls are
// installed without the standard-input reader, so stop signals are what cancels it. The source and
// the output must both be present in the invocation.
Result<int, Error> correct_saved(const args::Invocation& inv) {
    QM_TRY_VOID(private_copy_possible());
    const control::ScanControl control;
    QM_TRY_VOID(install_controls(control, false));
    auto opened = revision_reader(inv, control);
    // The control is asked first, because a stopped snapshot also arrives as an error and should
    // exit with 130 rather than print an error line.
    if (!opened && control.is_cancelled()) return kExitCancelled;
    if (!opened) return err(std::move(opened).error());
    // Undo passes no correction, even if the invocation holds one; the empty optional is what sets
    // it apart from correct.
    const std::optional<saved::corrections::Correction> correction =
        inv.command == "correct" ? inv.correction : std::nullopt;
    // This call is given no control of its own; the reader it works through was opened under the
    // one above.
    const saved::Result<saved::ScanInfo> done =
        saved::corrections::apply_correction(*opened, fs::path(*inv.output), inv.record_index, correction);
    // No "started" line was printed, so end_revision must not print a "finished" one. With
    // progress off it prints the revision's information instead, and the empty Observed passed
    // below is not used.
    RunControls quiet = inv.controls;
    quiet.progress = false;
    return end_revision(done, control, inv.command, PartialRevision::ExitsComplete, quiet, Observed{});
}

Result<scan::ScanPassword, Error> read_password(int fd) {
    // One message serves each broken password rule, so the caller does not learn which rule
    // failed.
    auto refused = [] { return err(Error::operation(std::string(msg::kPasswordInvalid))); };
    WipedLine line;
    // This may be -1 when no signal handler is installed. poll skips a negative descriptor and
    // reports no events for it, so the loop then simply waits for the input.
    const int notice = interrupt_notice();
    for (;;) {
        // The line is awaited together with the stop signals.
        pollfd waits[2] = {{fd, POLLIN, 0}, {notice, POLLIN, 0}};
        // There is no timeout: the wait lasts until input, end of input or a stop. An interrupted
        // poll is repeated, since a stop is recognized by its descriptor and not by EINTR.
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return err(Error::operation(std::string(msg::kPasswordUnreadable)));
        }
        // Looked at before the input, so a stop wins when both are ready and no further byte is
        // consumed.
        if (waits[1].revents != 0) return err(Error::operation(std::string(msg::kPasswordUnreadable)));
        char byte = 0;
        // Reading one byte at a time leaves whatever follows the line feed unread in the
        // descriptor. A closed pipe also wakes poll, and read then returns 0.
        const ssize_t n = ::read(fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err(Error::operation(std::string(msg::kPasswordUnreadable)));
        if (n == 0 || byte == '\n') break;
        // The outcome is kept in a variable so that the local copy of the byte is wiped before a
        // refusal can return.
        const bool kept = line.push(byte);
        ::explicit_bzero(&byte, 1);
        if (!kept) return refused();
    }
    line.drop_carriage_return();
    const std::string_view text = line.view();
    // The buffer holds one byte more than a password may, so the length is checked again here.
    // 1024 bytes and a carriage return shrink to 1024 and pass, while 1025 bytes without one fit
    // the buffer but are refused.
    if (text.size() > scan::ScanPassword::kMaxBytes || text.find('\0') != std::string_view::npos ||
        !encoding::valid_utf8(text)) {
        return refused();
    }
    auto password = scan::ScanPassword::create(text);
    if (!password) return refused();
    return std::move(password).value();
}

// Runs in two stages, each with its own control: first the snapshot, the revision check and the
// password, then the recount on the worker. The source folder and the output must be present in
// the invocation.
Result<int, Error> retry_saved(const args::Invocation& inv) {
    constexpr std::string_view kOperation = "retry";
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    // Paths travel to the scan worker as JSON text.
    if (!scan::utf8_path(fs::path(*inv.source_folder)))
        return err(Error::operation(std::string(scan::msg::kSourcePathUtf8)));
    if (!scan::utf8_path(fs::path(*inv.output))) return err(Error::operation(std::string(scan::msg::kOutputPathUtf8)));
    if (auto refused = temp_folder_refused(true)) return err(std::move(*refused));
    // The snapshot and the password wait are stopped through their own
    // control; the retry's control follows them.
    const control::ScanControl opening;
    // Standard input is not watched for "cancel" lines at this stage, because such a reader would
    // compete with read_password for the password line.
    QM_TRY_VOID(install_controls(opening, false));
    auto opened = revision_reader(inv, opening);
    if (!opened && opening.is_cancelled()) return kExitCancelled;
    if (!opened) return err(std::move(opened).error());
    saved::Reader reader = std::move(opened).value();
    // Empty means no password was requested. An empty input line with --password-stdin gives a
    // password that is present but has no characters.
    std::optional<scan::ScanPassword> password;
    if (inv.password_stdin) {
        if (terminal) return err(Error::operation(std::string(msg::kPasswordTerminal)));
        auto read = read_password(STDIN_FILENO);
        // Comes before the error check because a stop ends read_password with an error of its own.
        // The signal flag is asked as well as the control, so either sign of a stop is enough.
        if (opening.is_cancelled() || interrupted()) return kExitCancelled;
        if (!read) return err(std::move(read).error());
        password = std::move(read).value();
    }

    // From here on the retry's own control stops the reads of the snapshot
    // too, as it stops the retry and its publication.
    const control::ScanControl control(reader.info.scan_id);
    // Until this succeeds the reader still answers to the opening control, which stop signals no
    // longer reach once begin_operation installs the new one.
    if (auto followed = reader.follow(control); !followed) return err(Error::operation(described(followed.error())));
    // Re-targets the signals to the new control. A stop that came between the two stages is not
    // lost, since installing cancels the new control at once.
    QM_TRY(Started started, begin_operation(control, inv.controls, kOperation));
    std::optional<saved::Result<saved::ScanInfo>> result;
    // Captures by reference, so the reader, the password and the result must live until
    // observe_operation has returned.
    auto work = [&] {
        result.emplace(saved::corrections::retry_record(reader, fs::path(*inv.output), inv.record_index,
                                                        fs::path(*inv.source_folder), password, control));
    };
    QM_TRY(Observed observed, observe_operation(control, inv.controls, std::move(started), work, kOperation));
    // Released as soon as the work has ended, before anything is printed. On an earlier error
    // return the end of the scope does the same.
    password.reset();
    if (!result) return err(Error::operation(std::string(msg::kWorkerPanicked)));
    return end_revision(*result, control, kOperation, PartialRevision::ExitsPartial, inv.controls, observed);
}

}  // namespace quillmere::cli
