// The scan worker process: a scan run in a child process started from this
// same executable, which streams its records back over a pipe, so that a
// reader that hangs, crashes or exhausts memory cannot take down the process
// that asked for the scan.
//
// Start-up. `initialize` runs first in `main`: a process started with
// exactly "--cli" "--quillmere-scan-worker-v1" is a worker and runs
// `run_worker`; any other process records its own executable as the worker
// program of its later scans (`configured` is then true), as its running
// image (/proc/self/exe), so that a replaced file never changes what its
// scans start. An executable in
// an application bundle (.../Contents/MacOS/<name>) records the bundle's
// worker copy, Contents/Helpers/QuillmereScanWorker, instead, or nothing
// when the bundle has none (its scans then run in process); on Linux an
// executable is never inside one.
//
// Wire protocol. The parent writes one `Request` as JSON to the child's
// standard input and closes it. The child answers with frames on standard
// output, one compact JSON object a line, {"kind": ..., "value": ...}, at most
// 16 MiB: "progress" every 25 ms, "record" per finished file record, and one
// final "finished" or "error". The file "Cancel" in the request's scratch
// folder asks a child that may run native Office work to wind down. The
// child's exit code is 0 once its final frame is written, 1 otherwise.
//
// Parent. `scan` admits one worker scan per process, starts the child, reads
// its frames on a reader thread (a channel of two frames), and runs the
// frame loop on a thread of its own: it decodes each record and makes it
// ready through the first step of the caller's sink (a record the sink
// refuses as it stands is made ready in its refused form), mirrors progress
// into the caller's control, watches the memory budget and an activity
// deadline, and queues the prepared records (kSaveQueueRecords,
// kSaveQueueBytes) for the calling thread, which only runs their commits,
// in the order the child sent them. So the child, the decoding and the
// encoding run ahead of the sink's durable commits, and a record counts
// (summary, progress) once its commit has returned; a stop drops the
// records not yet committed. The child is ended cooperatively when native
// Office work may run, else by SIGKILL. A child that is not seen to exit is
// parked and blocks later worker scans until it is.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "control.h"
#include "base/io_error.h"
#include "base/json.h"
#include "base/poison_mutex.h"
#include "platform/process.h"
#include "remote_progress.h"
#include "base/result.h"
#include "scan.h"
#include "base/scratch.h"

namespace quillmere::worker {

// ---------------------------------------------------------------- constants

inline constexpr std::string_view kMarker = "--quillmere-scan-worker-v1";
inline constexpr std::string_view kCliArgument = "--cli";
// A file of this name can only run as a worker.
inline constexpr std::string_view kWorkerName = "QuillmereScanWorker";
// An application bundle: executables in Contents/MacOS, the worker copy at
// Contents/Helpers/QuillmereScanWorker.
inline constexpr std::string_view kBundleExecutables = "MacOS";
inline constexpr std::string_view kBundleHelpers = "Helpers";
inline constexpr std::string_view kBundleWorker = "Helpers/QuillmereScanWorker";
inline constexpr std::string_view kCancelFile = "Cancel";
inline constexpr std::string_view kScratchPrefix = scratch::kWorkerPrefix;

inline constexpr std::size_t kMaxRequestBytes = 1048576;
// The child's limit on a frame's JSON text; the parent's on a line with its
// line feed.
inline constexpr std::size_t kMaxFrameBytes = 16777216;
inline constexpr std::size_t kReadBufferBytes = 8192;
inline constexpr std::size_t kFrameChannelCapacity = 2;
// The parent's records read ahead of their commits: at most this many, and
// this much of what they hold, their frames' text and their prepared
// commits (a record of any size passes alone).
inline constexpr std::size_t kSaveQueueRecords = 4096;
inline constexpr std::size_t kSaveQueueBytes = 8388608;

inline constexpr std::chrono::milliseconds kHeartbeat{25};
inline constexpr std::chrono::milliseconds kReceiveWait{10};
inline constexpr std::chrono::milliseconds kStopGrace{750};
inline constexpr std::chrono::milliseconds kStopPoll{5};
inline constexpr std::chrono::seconds kEndingDeadline{35};
// Added to the per-file deadline for the activity deadline.
inline constexpr std::chrono::seconds kActivitySlack{5};

inline constexpr int kExitMisnamed = 64;

// Messages of the worker, kept together.
namespace msg {
inline constexpr std::string_view kUnavailable = "Scan worker unavailable: ";
inline constexpr std::string_view kParentRequired = "A scan worker requires its Quillmere application parent";
inline constexpr std::string_view kRequestTooLarge = "Worker request exceeds 1 MiB";
inline constexpr std::string_view kInvalidUtf8Path = "path contains invalid UTF-8 characters";
inline constexpr std::string_view kFrameTooLarge = "Worker frame exceeds 16 MiB";
inline constexpr std::string_view kOutputPoisoned = "Worker output poisoned";
inline constexpr std::string_view kAlreadyActive = "A scan worker is already active";
inline constexpr std::string_view kCleanupPoisoned = "Worker cleanup poisoned";
inline constexpr std::string_view kPreviousPending = "Previous scan worker termination is pending";
inline constexpr std::string_view kNotConfigured = "Worker not configured";
inline constexpr std::string_view kExitedEarly = "Scan worker exited before finalization";
inline constexpr std::string_view kClosedEarly = "Scan worker closed without a final result";
inline constexpr std::string_view kBadFrame = "Truncated or oversized worker frame";
inline constexpr std::string_view kUnknownFrame = "Unknown worker frame";
inline constexpr std::string_view kInvalidFinalState = "Invalid worker final state";
inline constexpr std::string_view kMissingCoverage = "Missing worker coverage";
inline constexpr std::string_view kWorkerFailed = "Worker failed";
inline constexpr std::string_view kInvalidRecordType = "Invalid worker record type";
inline constexpr std::string_view kDeadline =
    "Scan worker exceeded the filesystem/document deadline; remaining inventory is unknown";
inline constexpr std::string_view kStopped = "Worker stopped before complete inventory; totals include only committed records";
inline constexpr std::string_view kStillEnding =
    "Stopped scan worker is still ending inside the operating system; new scans wait until it exits";
inline constexpr std::string_view kTerminationPending = "Scan worker termination remains pending; new scans are blocked";
inline constexpr std::string_view kNativeUnconfirmed =
    "Native Office host shutdown is unconfirmed; retain its cleanup evidence";
inline constexpr std::string_view kNativeSuffix = "; native Office cleanup may remain pending after worker termination";
}  // namespace msg

// ---------------------------------------------------------------- records

// The one message a parent sends its child. JSON keys in this order:
// "root", "excluded" (null when absent), "scratch", "scan_id", "options",
// then "password" only when there is one.
struct Request {
    std::filesystem::path root;
    std::optional<std::filesystem::path> excluded;
    std::filesystem::path scratch;
    std::string scan_id;
    scan::ScanOptions options;
    std::optional<scan::ScanPassword> password;

    // Strict reader: the six keys only (object or array form), "root",
    // "scratch", "scan_id" and "options" required.
    static json::Outcome read_json(json::Reader in, Request& out);
};

// Text that is overwritten with zero bytes, over its whole capacity, when
// it is released.
class WipedText {
public:
    WipedText() = default;
    ~WipedText() { wipe(); }
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    WipedText(WipedText&& other) noexcept;
    WipedText& operator=(WipedText&& other) noexcept;

    std::string& text() { return text_; }
    const std::string& text() const { return text_; }
    // Zeroes every byte of the capacity and empties the text.
    void wipe() noexcept;

private:
    std::string text_;
};

// The compact JSON of a request, or kInvalidUtf8Path. The password, written
// last, goes into a buffer reserved in advance, so no copy of it is left
// behind by growth.
io::Result<WipedText> write_request(const Request& request);
// The whole of a child's standard input; only white space may follow the
// value.
json::ReadResult<Request> read_request(std::string_view text);


// A record frame's value back as a file record: the twelve keys only (object
// or array form), the two record types, and the metrics rebuilt member by
// member with their own checks. Content rules are the store's to judge.
io::Result<scan::FileRecord> decode_record(const json::Value& value);

// True when native Office work may run in a worker with these options: a
// provider is available and the Word profile renders natively (version 1) or
// the spreadsheet counting profile is a valid native layout of version 1.
bool native_cancellation(const scan::ScanOptions& options, bool provider_available);

// ---------------------------------------------------------------- locks

// The lock of shared state that an exception may have interrupted.
using locks::PoisonMutex;

// ---------------------------------------------------------------- child side

// The child's standard output (or any descriptor) behind the one output lock.
class FrameOutput {
public:
    explicit FrameOutput(int fd) : fd_(fd) {}
    // The text of one frame, {"kind":kind,"value":value} and a line feed;
    // none when the JSON passes 16 MiB.
    static std::optional<std::string> line(std::string_view kind, const json::Value& value);
    // One frame, written whole. kFrameTooLarge over 16 MiB and
    // kOutputPoisoned write nothing.
    io::Result<void> send(std::string_view kind, const json::Value& value);
    // A line made by line(), written whole; kOutputPoisoned writes nothing.
    io::Result<void> write(std::string_view frame);
    // Runs `body` while holding the output lock (tests: poisoning).
    void with_lock(const std::function<void()>& body);
    int fd() const { return fd_; }

private:
    int fd_;
    PoisonMutex lock_;
};

// What a child reports of its native Office work with each heartbeat.
struct OfficeState {
    bool cancel_acknowledged = false;  // "cancelAcknowledged"
    bool active_or_pending = false;    // "officeActiveOrPending"
};

// The child's run once its request is read.
struct ServeOptions {
    // Native Office may run in this worker: the cancel file is watched and
    // heartbeats carry the Office state.
    bool native = false;
    // The Office state of a heartbeat; by default the control's cancel flag
    // and no Office work (run_with reports the render client's state).
    std::function<OfficeState(const control::ScanControl&)> office_state;
    // The parent gone (a heartbeat or the final frame that cannot be sent,
    // or the reader's end of the output closed) ends the process (exit 1)
    // once the scan has had a short grace to stop and the request's scratch
    // folder is removed. A test replaces this, and the run then cancels and
    // joins its scan and returns 1, leaving the folder.
    std::function<void()> abandon;
    scan::Environment environment;
};

// Runs the request's scan on a thread while this thread sends heartbeats
// and watches the output for its reader's end, then sends the final frame.
// 0 when the final frame was written, else 1.
int serve(Request request, FrameOutput& output, const ServeOptions& serve_options);

// Reads a request from `input` (at most 1 MiB) and serves it to `output`:
// the worker run after its parent check. 1 for a request that cannot be
// read, is too large or is invalid (nothing is written then).
int run_with(int input, int output);

// The worker run of this process: parent check, standard input, standard
// output. Its exit code.
int run_worker();

// ---------------------------------------------------------------- the switch

struct Program {
    std::filesystem::path program;
    std::vector<std::string> arguments;  // after the program name
    bool operator==(const Program&) const = default;
};

// What the switch makes of one process start.
struct Decision {
    // InProcess: a bundle without its worker copy records no program.
    enum class Action : std::uint8_t { RunWorker, Exit, Record, InProcess };
    Action action = Action::Record;
    int exit_code = 0;    // Exit
    std::string message;  // Exit: the line for standard error, or empty
    Program program;      // Record
};

// `arguments` after the program name; the worker form is exactly `prefix`
// followed by kMarker. The worker program is the running executable, or,
// when that lies in a folder named exactly "MacOS", the bundle's worker copy
// beside it (Contents/Helpers/QuillmereScanWorker) if that is a regular file
// (links followed), else none. The path is never resolved; only the worker
// copy's type is looked up.
Decision decide(std::span<const std::string> arguments, std::span<const std::string> prefix,
                const io::Result<std::filesystem::path>& executable);

namespace parent {
// Accepts a parent whose executable is, canonically, the same file as this
// process's, or, when this process is a bundle's worker copy
// (.../Contents/Helpers/QuillmereScanWorker, canonically), any executable
// directly inside that bundle's Contents/MacOS; otherwise the error
// kParentRequired. Paths that cannot be canonicalised fail with the system
// error.
io::Result<void> accepts(const std::filesystem::path& parent_executable,
                         const std::filesystem::path& own_executable);
// The check of the running process against its parent: accepted when both
// run the same image (device and inode of the running files, which stay
// valid after the file was replaced), else as `accepts` judges their paths.
io::Result<void> validate_parent();
}  // namespace parent

class ChildProcess;

// The process-wide cells of the worker: the program recorded at start (set
// once), the one-worker-scan-at-a-time flag and the slot of a stopped child
// that was not seen to exit. Tests make their own.
class Registry {
public:
    using Spawner = std::function<io::Result<platform::Spawned>(const platform::SpawnRequest&)>;

    Registry();
    explicit Registry(Spawner spawner);
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // The first recording wins; false (and nothing changes) afterwards.
    bool record(Program program);
    // The recorded program, or nullptr.
    const Program* program() const { return program_.load(std::memory_order_acquire); }

    const Spawner& spawner() const { return spawner_; }

    // Admission of one worker scan: false when one is already running.
    bool admit() {
        bool expected = false;
        return active_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
    }
    void release() { active_.store(false, std::memory_order_release); }
    bool active() const { return active_.load(std::memory_order_acquire); }

    // The pending slot: a stopped child not yet seen to exit, guarded by
    // pending_mutex(). While it holds a child no worker scan starts.
    PoisonMutex& pending_mutex() { return pending_mutex_; }
    std::unique_ptr<ChildProcess>& pending_slot() { return pending_; }
    bool has_pending();

private:
    std::atomic<const Program*> program_{nullptr};
    std::unique_ptr<Program> program_storage_;
    std::mutex record_mutex_;
    Spawner spawner_;
    std::atomic<bool> active_{false};
    PoisonMutex pending_mutex_;
    std::unique_ptr<ChildProcess> pending_;  // under pending_mutex_
};

// The registry of this process.
Registry& process_registry();

struct Initialized {
    bool handled = false;  // the caller ends the process with exit_code
    int exit_code = 0;
};

// The switch of this process's start (arguments from the kernel).
Initialized initialize(std::span<const std::string> prefix);

// True when this process recorded a worker program at start.
bool configured();

// ---------------------------------------------------------------- parent side

// One item from the child's standard output: a parsed frame with the length
// of its line, the end of output, or a read error.
struct Frame {
    json::Value value;
    std::size_t bytes = 0;
};
struct EndOfOutput {};
using FrameItem = std::variant<Frame, EndOfOutput, io::Error>;

// What a cooperative cancel came to.
enum class CancelDrain : std::uint8_t { Exited, Acknowledged, TimedOut };

// One running worker child: its process, the receiving end of the frame
// channel, its scratch folder (removed when this is dropped), the frame
// reader thread and the native Office flag.
class ChildProcess {
public:
    // Starts `program` with pipes and the frame reader. Standard error is
    // inherited when `native`, the null device otherwise.
    static io::Result<std::unique_ptr<ChildProcess>> start(const Registry::Spawner& spawner, const Program& program,
                                                           scratch::Folder scratch, bool native);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Writes the request to the child's standard input and closes it.
    io::Result<void> send_request(std::string_view bytes);

    // Waits at most `wait` for one item. None on a timeout or when the
    // channel is closed (or already dropped); `closed` tells which.
    std::optional<FrameItem> receive(std::chrono::nanoseconds wait, bool& closed);

    // Creates the cancel file and drains frames until the child exits or a
    // progress frame acknowledges the cancel with no Office work left.
    io::Result<CancelDrain> cancel_and_drain(std::chrono::nanoseconds timeout);
    // Drains frames until the child exits (its status) or the time is up (none).
    io::Result<std::optional<platform::ExitStatus>> wait_for_native_exit(std::chrono::nanoseconds timeout);
    // Drops the frames, kills the child and waits up to 750 ms for its reaping:
    // true once reaped (the reader joined), false when still running.
    io::Result<bool> stop();

    const std::filesystem::path& scratch() const { return scratch_.path(); }
    bool native() const { return native_; }
    platform::Process& process() { return *process_; }

private:
    struct Frames;
    ChildProcess(std::unique_ptr<platform::Process> process, files::Fd input, std::shared_ptr<Frames> frames,
                 scratch::Folder scratch, bool native);
    void drop_frames();

    std::unique_ptr<platform::Process> process_;
    files::Fd input_;
    std::shared_ptr<Frames> frames_;  // null once dropped
    scratch::Folder scratch_;
    std::thread reader_;
    bool native_ = false;
};

// Ends a child that a scan leaves while still holding it: a cooperative
// drain when native, then a stop; a child not seen to exit is parked in the
// registry's pending slot.
class OwnedChild {
public:
    OwnedChild(Registry& registry, std::unique_ptr<ChildProcess> child)
        : registry_(registry), child_(std::move(child)) {}
    ~OwnedChild();
    OwnedChild(const OwnedChild&) = delete;
    OwnedChild& operator=(const OwnedChild&) = delete;

    ChildProcess& get() { return *child_; }
    std::unique_ptr<ChildProcess> take() { return std::move(child_); }

private:
    Registry& registry_;
    std::unique_ptr<ChildProcess> child_;
};

// Puts a child that was not seen to exit into the pending slot (also when
// that lock is poisoned); a child held there before is dropped.
void park(Registry& registry, std::unique_ptr<ChildProcess> child);

// A private folder "quillmere-worker-XXXXXX" (0700) in the temporary folder.
io::Result<scratch::Folder> worker_scratch();

// One scan in a worker child of `registry`'s program: the same result as a
// scan in this process, every record prepared through `sink` on the frame
// loop's thread and committed on the calling thread, in the order the child
// sent them.
Result<scan::ScanSummary, scan::Error> scan(Registry& registry, const std::filesystem::path& root,
                                            const std::optional<std::filesystem::path>& excluded,
                                            const scan::ScanOptions& options, const scan::RecordSink& sink);
// The same with this process's registry (scan::scan_with_options).
Result<scan::ScanSummary, scan::Error> scan(const std::filesystem::path& root,
                                            const std::optional<std::filesystem::path>& excluded,
                                            const scan::ScanOptions& options, const scan::RecordSink& sink);

}  // namespace quillmere::worker

// The executable's start-up switch: the worker's exit code when this process
// was started as a worker (or refused as one), else -1 once the worker
// program is recorded.
extern "C" int quillmere_scan_worker_initialize() noexcept;
