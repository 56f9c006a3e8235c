/*
 * Keeps the shared state of a running scan and answers two questions about it: must work stop, and
 * how far has it got. Copies of a ScanControl share one State, whose stop flags, peak memory and
 * budget are atomics, while the progress counters sit behind progress_mutex. Workers report
 * through calls such as active(), completed() and idle(), and snapshot() or observe() turn the
 * counters into events. WorkControl adds a deadline for one piece of work, and its check()
 * combines the attached probe, the stop flags and that deadline into one status.
 */
#include "control.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.h"
#include "base/uuid.h"
#include "remote_progress.h"

namespace quillmere::control {

// ---------------------------------------------------------------- Duration

Duration Duration::from_std(std::chrono::nanoseconds ns) {
    // A negative count cast to unsigned would become a huge duration, so anything at or below zero
    // is cut to zero first.
    if (ns.count() <= 0) return Duration{};
    auto count = static_cast<std::uint64_t>(ns.count());
    return Duration{count / 1000000000u, static_cast<std::uint32_t>(count % 1000000000u)};
}

std::optional<std::chrono::nanoseconds> Duration::to_std() const {
    constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(INT64_MAX) / 1000000000u;
    if (secs > kMaxSecs) return std::nullopt;
    std::int64_t whole = static_cast<std::int64_t>(secs) * 1000000000;
    // The seconds limit above is 9223372036, and at exactly that value only 854775807 nanoseconds
    // still fit in the signed 64-bit range. One more gives no value instead of overflowing.
    if (whole > INT64_MAX - static_cast<std::int64_t>(nanos)) return std::nullopt;
    return std::chrono::nanoseconds(whole + static_cast<std::int64_t>(nanos));
}

// May return no instant at all, which WorkControl stores as having no deadline.
std::optional<Instant> Duration::after(Instant now) const { return clock::checked_add(now, secs, nanos); }

std::string_view phase_text(Phase phase) {
    switch (phase) {
        case Phase::Parsing: return "parsing";
        case Phase::Hashing: return "hashing";
        case Phase::Expanding: return "expanding";
        case Phase::Recovering: return "recovering";
        case Phase::ExportSnapshot: return "exportSnapshot";
        case Phase::ExportRecords: return "exportRecords";
        case Phase::Discovery: return "discovery";
    }
    return "discovery";
}

std::string stopped_message(scan::Status status) {
    return fmt::format("Document work stopped: {}", scan::status_name(status));
}

// ---------------------------------------------------------------- ScanControl

State::State(std::string id, std::shared_ptr<const State> leader_)
    : scan_id(std::move(id)), leader(std::move(leader_)), started(clock::now()) {}

namespace {

// The stop flags of a state and of the leaders it follows.
bool cancelled_flag(const State& s) {
    // Walks from the state up through its leaders. A stop set on a leader therefore reaches its
    // followers, while one set on a follower leaves the leader running.
    for (const State* at = &s; at != nullptr; at = at->leader.get()) {
        if (at->cancelled.load(std::memory_order_acquire)) return true;
    }
    return false;
}

bool resource_flag(const State& s) {
    for (const State* at = &s; at != nullptr; at = at->leader.get()) {
        if (at->resource_stopped.load(std::memory_order_acquire)) return true;
    }
    return false;
}

}  // namespace

ScanControl::ScanControl() : ScanControl(uuid::v4()) {}

ScanControl::ScanControl(std::string scan_id) : state_(std::make_shared<State>(std::move(scan_id))) {}

// Gives the copy a new State under the same scan id, with this one as leader. Progress, start
// time, peak memory and probe are the follower's own; stop flags and the memory budget are also
// looked up in the leader, which the shared pointer keeps alive.
ScanControl ScanControl::follower() const {
    ScanControl out = *this;
    out.state_ = std::make_shared<State>(state_->scan_id, state_);
    return out;
}

void ScanControl::cancel() const {
    std::uint64_t elapsed = clock::elapsed_ms(state_->started, clock::now());
    std::uint64_t expected = kNoCancel;
    // The exchange succeeds only while no time is stored, so repeated calls keep the time of the
    // first request. It comes before the flag is released, so a thread that sees this state's flag
    // also finds the time.
    state_->cancel_requested_ms.compare_exchange_strong(expected, elapsed, std::memory_order_acq_rel);
    state_->cancelled.store(true, std::memory_order_release);
}

bool ScanControl::is_cancelled() const { return cancelled_flag(*state_); }

bool ScanControl::is_stopped() const { return cancelled_flag(*state_) || resource_flag(*state_); }

std::optional<scan::Status> ScanControl::stop_reason() const {
    // A resource stop outranks a cancel when both are set, the same order as in
    // WorkControl::check().
    if (resource_flag(*state_)) return scan::Status::ResourceLimit;
    if (cancelled_flag(*state_)) return scan::Status::Cancelled;
    return std::nullopt;
}

std::uint64_t ScanControl::peak_memory() const { return state_->peak_resident_bytes.load(std::memory_order_acquire); }

// Looks at this state only, so a follower stopped through its leader has no request time of its
// own.
std::optional<std::uint64_t> ScanControl::cancel_requested_ms() const {
    std::uint64_t value = state_->cancel_requested_ms.load(std::memory_order_acquire);
    if (value == kNoCancel) return std::nullopt;
    return value;
}

namespace {

void add_saturating(std::uint64_t& total, std::uint64_t value) {
    // Testing the room left avoids the wrap: a total two below the maximum plus 5 stays at the
    // maximum.
    total = value > UINT64_MAX - total ? UINT64_MAX : total + value;
}

}  // namespace

void ScanControl::discovered() const {
    std::lock_guard lock(state_->progress_mutex);
    add_saturating(state_->progress.files_found, 1);
}

// An archive counts as a found file and also holds discovery open until archive_finished() is
// called for it; events report discovery as finished only when no archive is pending.
void ScanControl::archive_discovered() const {
    std::lock_guard lock(state_->progress_mutex);
    add_saturating(state_->progress.files_found, 1);
    add_saturating(state_->progress.pending_archives, 1);
}

void ScanControl::archive_finished() const {
    std::lock_guard lock(state_->progress_mutex);
    // The counter is unsigned, so a finish without a matching start must not take it below zero.
    if (state_->progress.pending_archives > 0) --state_->progress.pending_archives;
}

void ScanControl::finish_discovery() const {
    std::lock_guard lock(state_->progress_mutex);
    state_->progress.discovery_finished = true;
}

void ScanControl::coverage_failed() const {
    std::lock_guard lock(state_->progress_mutex);
    state_->progress.coverage_failure = true;
}

void ScanControl::completed(const CompletedRecord& record) const {
    // Only an Ok record adds to the verified totals: a failed one with 12 pages still counts as
    // completed, but adds 0 pages.
    const bool verified = record.status == scan::Status::Ok;
    const std::uint64_t pdf_pages = verified ? record.pdf_pages : 0;
    const std::uint64_t cells = verified ? record.populated_cells : 0;
    // Cancelled and unstarted files are recorded without counting as processed. Files that ended
    // in another status, a timeout for instance, do count.
    bool processed = record.file && record.status != scan::Status::Cancelled &&
                     record.status != scan::Status::Unstarted;
    std::lock_guard lock(state_->progress_mutex);
    Progress& p = state_->progress;
    add_saturating(p.completed_records, 1);
    // A worker child's mirrored count of files found may lag behind the
    // records already handed on; it never reads below them.
    if (record.file) {
        add_saturating(p.file_records, 1);
        p.files_found = std::max(p.files_found, p.file_records);
    }
    if (record.coverage_issue) p.coverage_failure = true;
    if (processed) add_saturating(p.files_processed, 1);
    add_saturating(p.verified_pdf_pages, pdf_pages);
    add_saturating(p.verified_populated_cells, cells);
}

void ScanControl::exported() const {
    std::lock_guard lock(state_->progress_mutex);
    add_saturating(state_->progress.completed_records, 1);
}

void ScanControl::active(std::string_view path, Phase phase) const {
    Instant now = clock::now();
    std::lock_guard lock(state_->progress_mutex);
    // There is one activity per thread, and its start time is set only when the entry is new. A
    // thread going from hashing to parsing without idle() in between keeps its first start time,
    // which progress_event() uses to find the longest-running activity.
    auto [it, inserted] = state_->progress.activities.try_emplace(std::this_thread::get_id());
    if (inserted) it->second.since = now;
    it->second.path.assign(path);
    it->second.phase = phase;
}

void ScanControl::idle() const {
    std::lock_guard lock(state_->progress_mutex);
    state_->progress.activities.erase(std::this_thread::get_id());
}

void ScanControl::memory_sample(std::uint64_t resident, std::uint64_t budget) const {
    std::uint64_t peak = state_->peak_resident_bytes.load(std::memory_order_acquire);
    // A failed exchange reloads peak, so the loop ends either when this sample is stored or when
    // another thread has stored one at least as large. The peak never falls.
    while (resident > peak &&
           !state_->peak_resident_bytes.compare_exchange_weak(peak, resident, std::memory_order_acq_rel)) {
    }
    // Resident memory equal to the budget is still allowed.
    if (resident > budget) {
        memory_failure(fmt::format("Resident memory budget exceeded: {} bytes > {} bytes", resident, budget));
    }
}

std::optional<std::uint64_t> ScanControl::memory_budget() const {
    // The nearest state with a nonzero budget decides, and 0 means unset. A follower can replace
    // its leader's budget, but setting 0 only falls back to the leader's.
    for (const State* s = state_.get(); s != nullptr; s = s->leader.get()) {
        if (const std::uint64_t budget = s->memory_budget.load(std::memory_order_acquire)) return budget;
    }
    return std::nullopt;
}

void ScanControl::set_memory_budget(std::uint64_t budget) const {
    state_->memory_budget.store(budget, std::memory_order_release);
}

void ScanControl::memory_failure(std::string message) const {
    std::lock_guard lock(state_->memory_mutex);
    // The first message is kept, so later failures do not hide the cause of the stop. It is stored
    // before the flag is raised, so whoever sees the flag set here can read the message.
    if (!state_->memory_message) state_->memory_message = std::move(message);
    state_->resource_stopped.store(true, std::memory_order_release);
}

// An empty result does not prove that there was no resource stop: check() can raise the flag from
// a probe without a message, and a leader's message is not looked up.
std::optional<std::string> ScanControl::memory_warning() const {
    std::lock_guard lock(state_->memory_mutex);
    return state_->memory_message;
}

Progress ScanControl::progress() const {
    std::lock_guard lock(state_->progress_mutex);
    return state_->progress;
}

bool ScanControl::attach(std::shared_ptr<StopProbe> probe) const {
    if (!probe) return false;
    StopProbe* expected = nullptr;
    // Only the first probe is accepted; later ones are refused and the caller gets false. The raw
    // pointer is what check() loads, and probe_owner keeps the object alive for it, so neither may
    // be changed without the other.
    if (!state_->probe.compare_exchange_strong(expected, probe.get(), std::memory_order_acq_rel)) return false;
    state_->probe_owner = std::move(probe);
    return true;
}

// ---------------------------------------------------------------- progress events

namespace {

std::uint64_t latency(std::uint64_t elapsed, std::uint64_t cancel_ms) { return elapsed >= cancel_ms ? elapsed - cancel_ms : 0; }

}  // namespace

// Takes no lock itself: snapshot() and observe() call it with progress_mutex held, because it
// walks the activities and reads the counters together.
ProgressEvent ScanControl::progress_event(const Progress& p, std::string_view event_type, std::uint64_t sequence) const {
    const Activity* oldest = nullptr;
    for (const auto& [id, activity] : p.activities) {
        if (oldest == nullptr || activity.since < oldest->since) oldest = &activity;
    }
    ProgressEvent e;
    e.event_type.assign(event_type);
    e.scan_id = state_->scan_id;
    e.sequence = sequence;
    e.elapsed_ms = clock::elapsed_ms(state_->started, clock::now());
    e.snapshot_age_ms = 0;
    // The count sent by a remote worker goes first, since apply_remote() files at most one
    // activity however many workers are busy there.
    e.active_workers = p.remote_active_workers ? *p.remote_active_workers : p.activities.size();
    e.sampled_peak_memory_bytes = peak_memory();
    e.completed_records = p.completed_records;
    e.files_found = p.files_found;
    e.files_processed = p.files_processed;
    e.discovery_finished = p.discovery_finished && p.pending_archives == 0;
    // The order matters. A coverage failure makes the result partial even if discovery ended, and
    // a stop makes it partial only if discovery had not ended; a scan cancelled after full
    // discovery still reports complete.
    if (p.coverage_failure) {
        e.discovery_coverage = "partial";
    } else if (e.discovery_finished) {
        e.discovery_coverage = "complete";
    } else if (is_stopped()) {
        e.discovery_coverage = "partial";
    } else {
        e.discovery_coverage = "discovering";
    }
    e.verified_pdf_pages = p.verified_pdf_pages;
    e.verified_populated_cells = p.verified_populated_cells;
    if (oldest != nullptr) e.active_path = oldest->path;
    if (event_type == "finished") {
        e.phase = "finished";
    } else if (oldest != nullptr) {
        e.phase = phase_text(oldest->phase);
    } else {
        e.phase = "discovery";
    }
    if (auto cancel_ms = cancel_requested_ms()) e.cancellation_latency_ms = latency(e.elapsed_ms, *cancel_ms);
    return e;
}

ProgressEvent ScanControl::snapshot(std::string_view event_type, std::uint64_t sequence) const {
    std::lock_guard lock(state_->progress_mutex);
    return progress_event(state_->progress, event_type, sequence);
}

Result<void, std::string> ScanControl::observe(std::string_view event_type, std::uint64_t sequence,
                                               ProgressEvent& cache) const {
    // The cache has to hold an event of this scan already, for example from snapshot(), because
    // the fallback below updates it in place.
    if (cache.scan_id != state_->scan_id) return err(std::string(kProgressCacheMismatch));
    // Only tries the lock, so the caller is not held up by a thread updating the counters. When
    // the lock is taken elsewhere, the old counters stay and just the values that need no mutex
    // are refreshed.
    std::unique_lock lock(state_->progress_mutex, std::try_to_lock);
    if (lock.owns_lock()) {
        cache = progress_event(state_->progress, event_type, sequence);
        return {};
    }
    // Recovers the time of the last full snapshot before elapsed_ms is overwritten. With elapsed
    // 5000 and age 200 the base is 4800; at 5300 the new age is 500, so the age keeps growing over
    // several missed locks.
    std::uint64_t base = cache.elapsed_ms >= cache.snapshot_age_ms ? cache.elapsed_ms - cache.snapshot_age_ms : 0;
    cache.event_type.assign(event_type);
    cache.sequence = sequence;
    cache.elapsed_ms = clock::elapsed_ms(state_->started, clock::now());
    cache.snapshot_age_ms = cache.elapsed_ms >= base ? cache.elapsed_ms - base : 0;
    cache.sampled_peak_memory_bytes = peak_memory();
    if (auto cancel_ms = cancel_requested_ms()) {
        cache.cancellation_latency_ms = latency(cache.elapsed_ms, *cancel_ms);
    } else {
        cache.cancellation_latency_ms.reset();
    }
    if (is_stopped() && !cache.discovery_finished) cache.discovery_coverage = "partial";
    return {};
}

// Mirrors a worker's report into the local progress. The found count only rises and a coverage
// failure sticks, but the discovery flag follows the latest report. The worker's peak memory is
// not merged here.
void ScanControl::apply_remote(const worker::RemoteProgress& remote) const {
    Instant now = clock::now();
    std::lock_guard lock(state_->progress_mutex);
    Progress& p = state_->progress;
    p.files_found = std::max(p.files_found, remote.files_found);
    p.discovery_finished = remote.discovery_finished;
    if (remote.discovery_coverage == "partial") p.coverage_failure = true;
    p.remote_active_workers = remote.active_workers;
    p.activities.clear();
    if (remote.active_path) {
        // Only three phase names are told apart; any other, such as "recovering", is shown as
        // discovery.
        Phase phase = Phase::Discovery;
        if (remote.phase == "parsing") {
            phase = Phase::Parsing;
        } else if (remote.phase == "expanding") {
            phase = Phase::Expanding;
        } else if (remote.phase == "hashing") {
            phase = Phase::Hashing;
        }
        // The entry is filed under the calling thread, and its start time is that of this report,
        // not of the remote work.
        p.activities.emplace(std::this_thread::get_id(), Activity{*remote.active_path, phase, now});
    }
}

void ScanControl::clear_remote(bool discovery_finished, bool coverage_failed) const {
    std::lock_guard lock(state_->progress_mutex);
    Progress& p = state_->progress;
    p.activities.clear();
    // Without this reset, events would go on showing the worker's last count instead of the number
    // of local activities.
    p.remote_active_workers.reset();
    p.discovery_finished = discovery_finished;
    // False leaves an earlier failure in place; this call can't clear it.
    if (coverage_failed) p.coverage_failure = true;
}

// ---------------------------------------------------------------- WorkControl

WorkControl::WorkControl(ScanControl control, Duration timeout)
    : control_(std::move(control)), deadline_(timeout.after(clock::now())) {}

WorkControl::WorkControl(ScanControl control, std::optional<Instant> deadline)
    : control_(std::move(control)), deadline_(deadline) {}

WorkControl WorkControl::with_deadline(ScanControl control, std::optional<Instant> deadline) {
    return WorkControl(std::move(control), deadline);
}

std::optional<scan::Status> WorkControl::check() const {
    State& s = *control_.state_;
    bool timed_out = false;
    // The probe is consulted before the flags are read, so its verdict already counts in this
    // call. A resource limit or cancel is written to the shared state and stops the other holders
    // too.
    if (StopProbe* probe = s.probe.load(std::memory_order_acquire)) {
        if (const std::optional<scan::Status> stop = probe->consult()) {
            switch (*stop) {
                case scan::Status::ResourceLimit:
                    s.resource_stopped.store(true, std::memory_order_release);
                    break;
                case scan::Status::Timeout:
                    // Kept in a local only: a probe's timeout ends this check but leaves no mark
                    // in the scan state.
                    timed_out = true;
                    break;
                // Any status other than the two above is treated as a cancel, which also records
                // the request time.
                default:
                    control_.cancel();
                    break;
            }
        }
    }
    if (resource_flag(s)) return scan::Status::ResourceLimit;
    if (cancelled_flag(s)) return scan::Status::Cancelled;
    if (timed_out) return scan::Status::Timeout;
    if (!deadline_) return std::nullopt;
    // Reaching the deadline exactly already counts as a timeout.
    if (clock::now() >= *deadline_) return scan::Status::Timeout;
    return std::nullopt;
}

io::Result<void> WorkControl::io_check() const {
    if (auto status = check()) return io::fail(io::Error::other(stopped_message(*status)));
    return {};
}

// Three outcomes: an error when work must stop, an empty optional when there is no deadline, and
// otherwise the time left.
Result<std::optional<Duration>, scan::Status> WorkControl::remaining() const {
    if (auto status = check()) return err(*status);
    if (!deadline_) return std::optional<Duration>{};
    Instant now = clock::now();
    // Time passes between check() and this second clock reading, so the deadline is tested again;
    // otherwise the caller could get a duration of zero instead of a timeout.
    if (now >= *deadline_) return err(scan::Status::Timeout);
    return std::optional<Duration>(Duration::from_std(*deadline_ - now));
}

void WorkControl::defer(std::chrono::nanoseconds waited) const {
    if (!deadline_ || waited <= std::chrono::nanoseconds::zero()) return;
    // Moves the deadline later by the time waited, so 2 seconds of waiting do not use up the
    // work's allowance. If the sum can't be represented, the deadline is dropped altogether.
    deadline_ = Duration::from_std(waited).after(*deadline_);
}

}  // namespace quillmere::control

// ---------------------------------------------------------------- worker progress

namespace quillmere::worker {

json::Outcome RemoteProgress::read_json(json::Reader in, RemoteProgress& out) {
    return in.record("RemoteProgress")
        .field("filesFound", out.files_found)
        .field("discoveryFinished", out.discovery_finished)
        .field("discoveryCoverage", out.discovery_coverage)
        .field("activePath", out.active_path)
        .field("phase", out.phase)
        .field("activeWorkers", out.active_workers)
        .field("sampledPeakMemoryBytes", out.sampled_peak_memory_bytes)
        .ignore_unknown()
        .read();
}

}  // namespace quillmere::worker
