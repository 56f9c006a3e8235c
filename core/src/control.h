// Shared control of one running scan or long saved-scan operation, and the
// per-document stop test handed to every reader.
//
// A ScanControl is a cheap handle on one shared State (reference counted):
// every copy sees the same stop flags, counters and activity map. From it the
// scan derives one WorkControl per document: the same state plus that
// document's deadline. Readers poll WorkControl::check (or io_check from
// their read adapters) and stop with ResourceLimit, Cancelled or Timeout, in
// that priority.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/io_error.h"
#include "base/result.h"
#include "status.h"

namespace quillmere::scan {
struct ScanSummary;
}  // namespace quillmere::scan

namespace quillmere::worker {
struct RemoteProgress;
}

namespace quillmere::json {
class Value;
class Writer;
}

namespace quillmere::control {

// One monotonic clock (clock::now(), replaceable in tests) for every elapsed
// time and deadline.
using Instant = clock::Instant;

// A non-negative span: whole seconds plus nanoseconds below 1e9. Wider than
// std::chrono::nanoseconds, so that any duration read from options fits.
struct Duration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;

    static constexpr Duration from_secs(std::uint64_t s) { return Duration{s, 0}; }
    static Duration from_std(std::chrono::nanoseconds ns);  // negative -> 0
    // The span in nanoseconds, or none when it does not fit in std::chrono.
    std::optional<std::chrono::nanoseconds> to_std() const;
    // now + this, or none when the instant cannot be represented.
    std::optional<Instant> after(Instant now) const;
    bool operator==(const Duration&) const = default;
    auto operator<=>(const Duration&) const = default;
};

// What a thread is doing. Stored phases; Discovery only for a mirrored child.
enum class Phase : std::uint8_t {
    Parsing,
    Hashing,
    Expanding,
    Recovering,
    ExportSnapshot,
    ExportRecords,
    Discovery,
};
// "parsing", "hashing", "expanding", "recovering", "exportSnapshot",
// "exportRecords", "discovery".
std::string_view phase_text(Phase phase);

struct Activity {
    std::string path;
    Phase phase = Phase::Parsing;
    Instant since{};
};

struct Progress {
    std::optional<std::uint64_t> remote_active_workers;
    std::map<std::thread::id, Activity> activities;
    std::uint64_t completed_records = 0;
    std::uint64_t files_found = 0;
    std::uint64_t file_records = 0;  // completed records of type file
    std::uint64_t files_processed = 0;
    std::uint64_t pending_archives = 0;
    std::uint64_t verified_pdf_pages = 0;
    std::uint64_t verified_populated_cells = 0;
    bool discovery_finished = false;
    bool coverage_failure = false;
};

inline constexpr std::uint64_t kNoCancel = UINT64_MAX;

// What counting one completed record reads of it (scan::FileRecord::counted).
struct CompletedRecord {
    bool file = true;  // a file record, not a discovery issue
    scan::Status status = scan::Status::Unsupported;
    bool coverage_issue = false;
    std::uint64_t pdf_pages = 0;        // its metrics' PDF pages; 0 when absent
    std::uint64_t populated_cells = 0;  // its workbook metrics' populated cells; 0 when absent
};

// A stop decided outside the control's own flags: once attached to a control
// (ScanControl::attach), every stop test of that control (WorkControl::check)
// consults it first and applies its answer as the real stop would be
// applied: Cancelled cancels the control, ResourceLimit resource-stops it
// (without a memory message), Timeout is reported by that test alone; any
// other status cancels. None attached unless a caller attaches one.
class StopProbe {
public:
    virtual ~StopProbe() = default;
    // A stop to apply now, or none. Called from every thread that tests.
    virtual std::optional<scan::Status> consult() = 0;
};

// The shared state behind every handle. Created once, never replaced.
struct State {
    explicit State(std::string id, std::shared_ptr<const State> leader = nullptr);

    const std::string scan_id;
    // A follower's leader: its cancel and resource stop stop the follower
    // too; counters and activities stay apart.
    const std::shared_ptr<const State> leader;
    const Instant started;
    std::atomic<std::uint64_t> cancel_requested_ms{kNoCancel};
    std::atomic<std::uint64_t> peak_resident_bytes{0};
    // The resident budget of the monitor watching this state; 0 while none
    // has started.
    std::atomic<std::uint64_t> memory_budget{0};
    mutable std::mutex memory_mutex;
    std::optional<std::string> memory_message;  // guarded by memory_mutex
    mutable std::mutex progress_mutex;
    Progress progress;  // guarded by progress_mutex
    std::atomic<bool> cancelled{false};
    std::atomic<bool> resource_stopped{false};
    // The probe attached to this state, or null; set at most once, by
    // ScanControl::attach, which also keeps it alive in `probe_owner`.
    std::atomic<StopProbe*> probe{nullptr};
    std::shared_ptr<StopProbe> probe_owner;
};

// The engine's progress record. Written as JSON only (to_json_text /
// to_json_value); never read back as a whole. Its writer is the pipeline's,
// beside the summary that the last event of a scan may carry.
struct ProgressEvent {
    std::string event_type;                              // "eventType"
    std::string scan_id;                                 // "scanId"
    std::uint64_t sequence = 0;                          // "sequence"
    std::uint64_t elapsed_ms = 0;                        // "elapsedMs"
    std::uint64_t snapshot_age_ms = 0;                   // "snapshotAgeMs"
    std::uint64_t active_workers = 0;                    // "activeWorkers"
    std::uint64_t sampled_peak_memory_bytes = 0;         // "sampledPeakMemoryBytes"
    std::uint64_t completed_records = 0;                 // "completedRecords"
    std::uint64_t files_found = 0;                       // "filesFound"
    std::uint64_t files_processed = 0;                   // "filesProcessed"
    bool discovery_finished = false;                     // "discoveryFinished"
    std::string discovery_coverage;                      // "discoveryCoverage"
    std::uint64_t verified_pdf_pages = 0;                // "verifiedPdfPages"
    std::uint64_t verified_populated_cells = 0;          // "verifiedPopulatedCells"
    std::optional<std::string> active_path;              // "activePath" (null when absent)
    std::string phase;                                   // "phase"
    std::optional<std::uint64_t> cancellation_latency_ms;  // left out when absent
    std::shared_ptr<const scan::ScanSummary> summary;    // left out when null

    // Keys in the order above: compact text through json::to_text(event), a
    // tree through json::to_value(event) (its object keys then sort).
    void write_json(json::Writer& w) const;
};

inline constexpr std::string_view kProgressCacheMismatch = "Progress cache scan mismatch";

class ScanControl {
public:
    // `default`: a fresh control with a new random (v4) UUID as its id.
    ScanControl();
    // `new`: a fresh control with the given identity.
    explicit ScanControl(std::string scan_id);
    // A control of its own (counters, activities, memory) for work done
    // under this one, stopped whenever this one is: the same identity.
    ScanControl follower() const;

    const std::string& scan_id() const { return state_->scan_id; }
    Instant started() const { return state_->started; }
    // The monotonic clock every control reads (clock::now()).
    Instant now() const { return clock::now(); }
    const State& state() const { return *state_; }
    // True when both handles share one state.
    bool same(const ScanControl& other) const { return state_ == other.state_; }

    void cancel() const;
    bool is_cancelled() const;
    bool is_stopped() const;
    // ResourceLimit when resource-stopped, else Cancelled when cancelled.
    std::optional<scan::Status> stop_reason() const;
    std::uint64_t peak_memory() const;
    // Milliseconds from start to the first cancel, or none.
    std::optional<std::uint64_t> cancel_requested_ms() const;

    void discovered() const;
    void archive_discovered() const;
    void archive_finished() const;
    void finish_discovery() const;
    void coverage_failed() const;
    void completed(const CompletedRecord& record) const;
    void exported() const;
    // Marks the calling thread as working on `path`; keeps an earlier `since`.
    void active(std::string_view path, Phase phase) const;
    void idle() const;

    // Memory budget (resident bytes).
    void memory_sample(std::uint64_t resident, std::uint64_t budget) const;
    // The budget a memory monitor set on this control, else on its leader;
    // none when no monitor watches either.
    std::optional<std::uint64_t> memory_budget() const;
    void set_memory_budget(std::uint64_t budget) const;
    void memory_failure(std::string message) const;
    std::optional<std::string> memory_warning() const;

    // A fresh event; waits for the progress lock.
    ProgressEvent snapshot(std::string_view event_type, std::uint64_t sequence) const;
    // Refreshes `cache` without waiting. A cache built by another control is
    // refused with kProgressCacheMismatch and left unchanged.
    [[nodiscard]] Result<void, std::string> observe(std::string_view event_type, std::uint64_t sequence,
                                                    ProgressEvent& cache) const;
    // Mirrors a worker child's progress into this control.
    void apply_remote(const worker::RemoteProgress& remote) const;
    void clear_remote(bool discovery_finished, bool coverage_failed) const;

    // A copy of the counters (tests and diagnostics).
    Progress progress() const;

    // Attaches `probe` to this control's state (its followers have their
    // own). At most one per state: false, and nothing attached, when one
    // already is or `probe` is null.
    bool attach(std::shared_ptr<StopProbe> probe) const;

private:
    ProgressEvent progress_event(const Progress& progress, std::string_view event_type, std::uint64_t sequence) const;
    friend class WorkControl;
    std::shared_ptr<State> state_;
};

// The stop test of one document: the scan's flags plus the document's deadline.
class WorkControl {
public:
    // Deadline now + timeout; no deadline when that cannot be represented.
    WorkControl(ScanControl control, Duration timeout);
    // An explicit deadline (or none).
    static WorkControl with_deadline(ScanControl control, std::optional<Instant> deadline);

    const ScanControl& scan_control() const { return control_; }
    std::optional<Instant> deadline() const { return deadline_; }

    // ResourceLimit, Cancelled, Timeout in that priority, or none. An
    // attached probe is consulted first.
    std::optional<scan::Status> check() const;
    // Success, or the error "Document work stopped: {}" (kind other).
    io::Result<void> io_check() const;
    // Time left: an error status when stopped or past the deadline; success
    // without a value when there is no deadline.
    Result<std::optional<Duration>, scan::Status> remaining() const;
    // Moves this control's deadline later by `waited`: time the document
    // spent waiting for a turn that none of its own work used. No deadline
    // stays none; a deadline past what can be represented becomes none. Only
    // the thread working on the document calls it, and only on the control
    // that thread tests.
    void defer(std::chrono::nanoseconds waited) const;

private:
    WorkControl(ScanControl control, std::optional<Instant> deadline);
    ScanControl control_;
    mutable std::optional<Instant> deadline_;
};

// "Document work stopped: {}" with the status's enumerator name.
std::string stopped_message(scan::Status status);

}  // namespace quillmere::control
