// One running scan of a source folder into a new saved-scan document, as the
// native services see it: start, progress updates, cancel, scan id, wait.
//
//   class Observer : public ScanObserver {
//       void updated(ScanUpdate update) noexcept override { keep_newest(std::move(update)); }
//   };
//   auto session = ScanSession::start(request, std::make_shared<Observer>());   // off the main thread
//   if (!session) show(production::describe(session.error()));
//   std::shared_ptr<ScanSession> s = *session;   // copy the pointer for each call
//   s->cancel();                                   // any thread, never blocks
//   QM_TRY_VOID(s->wait());                        // off the main thread; after the terminal update
//
// Rules it keeps:
// - start checks the request in a fixed order (profiles, concurrency and
//   timeout, source, document, protected volume, separate folders, the
//   output folder, a new document) and only then claims the one-scan flag:
//   Busy comes only for a request that passes every check. It then creates
//   the document (state "running") and starts the owner thread.
// - The owner thread ("quillmere-apple-owner") makes every update, one at a
//   time: "started" (sequence 0), a "heartbeat" about every 100 ms (the
//   first one after a cancel is "cancellationRequested"), one owed
//   "cancellationRequested" when the cancel came late, and the terminal
//   "finished" update carrying the summary. Sequences have no gaps. The save
//   thread ("quillmere-apple-save") runs the pipeline and writes every record
//   under the writer slot's lock; nothing in the engine throws under it.
// - The document reaches its final state ("completed", "cancelled",
//   "failed", "interrupted") and the one-scan flag is cleared before the
//   terminal update is sent, so the observer may open the document or start
//   the next scan from inside that update. A failed scan whose writer was
//   never taken is finished "failed" from the records already written.
// - An exception never leaves a thread: the save thread's ends as "Scan
//   worker panicked", the owner's makes wait() fail with "Scan owner
//   panicked" (no terminal update; the control is cancelled and the save
//   thread joined first).
// - Releasing the last reference cancels the scan and lets the owner thread
//   run to its end unjoined; that thread shares everything it touches.
// - The one-scan flag and the pipeline entry live in a ScanRuntime: the
//   process has one (ScanRuntime::process()); tests make their own with a
//   scan function of their choice in place of scan::scan_with_options.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "bridge/engine_error.h"
#include "bridge/scan_request.h"
#include "control.h"
#include "scan.h"

namespace quillmere::apple {

namespace msg {
inline constexpr std::string_view kConcurrencyTimeout = "Use concurrency 1–16 and a positive file timeout";
inline constexpr std::string_view kChooseFolder = "Choose a folder to scan";
inline constexpr std::string_view kAbsoluteDestination = "Choose an absolute .quillmere destination";
inline constexpr std::string_view kSeparateFolder = "Choose a results folder separate from the source";
inline constexpr std::string_view kEmptyScanFolder = "Choose a new empty scan folder";
inline constexpr std::string_view kNewDestination = "Choose a new destination";
inline constexpr std::string_view kWriterUnavailable = "Saved writer unavailable";
inline constexpr std::string_view kWorkerPanicked = "Scan worker panicked";
inline constexpr std::string_view kOwnerPanicked = "Scan owner panicked";
// Before the system's text on the scan's document: "Results folder <folder>: ",
// the folder the user chose (the parent of the scan's own output folder).
inline constexpr std::string_view kResultsFolderRole = "Results folder";
}  // namespace msg

// The two threads' names; on Linux they run under the short forms that
// platform::thread_name_for gives them.
inline constexpr std::string_view kOwnerThreadName = "quillmere-apple-owner";
inline constexpr std::string_view kSaveThreadName = "quillmere-apple-save";
// The document's extension, compared byte for byte.
inline constexpr std::string_view kDocumentExtension = "quillmere";

// One progress update of a session.
struct ScanUpdate {
    std::uint64_t sequence = 0;        // 0 for the first update, one more for each later one
    std::string progress_json;         // a control::ProgressEvent with this sequence
    bool terminal = false;             // the last update ("finished")
    std::optional<std::string> error;  // terminal only: the failure that ended the scan
    std::string document;              // the session's document path (the same in every update)

    bool operator==(const ScanUpdate&) const = default;
};

// The services' progress callback. Called on the session's owner thread,
// never on two threads at once for one session; each call returns before
// the next update is made. It cannot fail.
class ScanObserver {
public:
    virtual ~ScanObserver() = default;
    virtual void updated(ScanUpdate update) noexcept = 0;
};

// Where the owner thread lets a test in.
enum class OwnerStage : std::uint8_t {
    LoopStart,           // the save thread runs; no heartbeat has been made
    BeforeAcknowledge,   // the save thread has ended; the owed cancellation update comes next
};
struct OwnerProbe {
    OwnerStage stage;
    const control::ScanControl& control;
    const std::atomic<bool>& save_ended;
};

// The process-wide side of scan sessions: the one-active-scan flag and the
// pipeline entry they run.
class ScanRuntime {
public:
    using ScanFunction = std::function<quillmere::Result<scan::ScanSummary, scan::Error>(
        const std::filesystem::path& source, const std::optional<std::filesystem::path>& excluded,
        const scan::ScanOptions& options, const scan::RecordSink& sink)>;
    using Probe = std::function<void(const OwnerProbe&)>;

    // The process's runtime, running scan::scan_with_options.
    static const std::shared_ptr<ScanRuntime>& process();

    // A fresh flag with `scan` (empty: scan::scan_with_options) and, for
    // tests, a probe the owner thread calls at each OwnerStage.
    explicit ScanRuntime(ScanFunction scan = {}, Probe probe = {});
    ScanRuntime(const ScanRuntime&) = delete;
    ScanRuntime& operator=(const ScanRuntime&) = delete;

    // True while a session's owner thread has a scan to run.
    bool active() const { return active_.load(std::memory_order_acquire); }
    const ScanFunction& scan_function() const { return scan_; }
    const Probe& probe() const { return probe_; }

private:
    friend class ScanSession;
    friend class ActiveScan;
    std::atomic<bool> active_{false};
    ScanFunction scan_;
    Probe probe_;
};

class ScanSession {
public:
    // Checks the request, creates the document and starts the owner thread.
    // On failure the observer is released before this returns.
    static Result<std::shared_ptr<ScanSession>> start(ScanRequest request, std::shared_ptr<ScanObserver> observer,
                                                      std::shared_ptr<ScanRuntime> runtime = ScanRuntime::process());

    ScanSession(const ScanSession&) = delete;
    ScanSession& operator=(const ScanSession&) = delete;
    // Cancels the scan; a running owner thread goes on unjoined.
    ~ScanSession();

    // Cancels the scan and wakes the owner thread. Any thread; never blocks.
    void cancel() const noexcept;
    // As cancel, but a scan that then ends cancelled is saved "interrupted";
    // a scan that has already completed stays complete.
    void interrupt() const noexcept;
    // The scan id (the saved document's). Touches no file.
    const std::string& scan_id() const noexcept;
    // The document path as every update carries it.
    const std::string& document() const noexcept { return document_; }
    // Joins the owner thread (the first caller only; later calls return at
    // once). Operation kOwnerPanicked when that thread ended abnormally.
    Result<void> wait();

    struct Shared;

private:
    ScanSession(std::string document, std::shared_ptr<Shared> shared);

    const std::string document_;
    const std::shared_ptr<Shared> shared_;
    std::mutex join_mutex_;
    std::thread owner_;  // guarded by join_mutex_
};

}  // namespace quillmere::apple
