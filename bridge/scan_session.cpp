/*
 * Runs one scan on two threads and saves its records into a new document. start() checks the
 * request, claims the runtime's one-scan flag, creates the document and hands everything to an
 * Owner, whose thread sends the updates while a second thread runs the pipeline and saves. The
 * Writer sits in a WriterSlot that both threads can reach; whichever takes it out has the duty of
 * finishing the document. Shared carries the control, the flags and the wake signal between the
 * session object and the threads, and lives on when the session is released early.
 */
#include "bridge/scan_session.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/json.h"
#include "base/paths.h"
#include "bridge/destination.h"
#include "platform/thread_name.h"
#include "saved/saved.h"
#include "saved/scan_sink.h"

namespace quillmere::apple {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- runtime

const std::shared_ptr<ScanRuntime>& ScanRuntime::process() {
    // A function-local static is initialised once even when several threads make the first call
    // together, so they all get the same flag.
    static const std::shared_ptr<ScanRuntime> runtime = std::make_shared<ScanRuntime>();
    return runtime;
}

ScanRuntime::ScanRuntime(ScanFunction scan, Probe probe) : scan_(std::move(scan)), probe_(std::move(probe)) {
    // Calling an empty std::function throws, so the default pipeline is filled in here and later
    // callers need no test.
    if (!scan_) scan_ = scan::scan_with_options;
}

// Holds the one-scan flag from a successful claim until released or dropped.
class ActiveScan {
public:
    static std::optional<ActiveScan> claim(std::shared_ptr<ScanRuntime> runtime) {
        bool expected = false;
        // The exchange succeeds only from false to true, so of two simultaneous claims one gets
        // the flag and the other gets nullopt without waiting.
        if (!runtime->active_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return std::nullopt;
        return ActiveScan(std::move(runtime));
    }
    // Moving leaves the other object's pointer null, so its destructor does not clear a flag that
    // now belongs to this one.
    ActiveScan(ActiveScan&& other) noexcept : runtime_(std::move(other.runtime_)) {}
    ActiveScan& operator=(ActiveScan&&) = delete;
    ~ActiveScan() { release(); }

    // May be called repeatedly: the pointer is dropped after the first store. Without that, the
    // destructor could clear the flag again after another session had claimed it.
    void release() noexcept {
        if (runtime_) runtime_->active_.store(false, std::memory_order_release);
        runtime_.reset();
    }

private:
    explicit ActiveScan(std::shared_ptr<ScanRuntime> runtime) : runtime_(std::move(runtime)) {}
    std::shared_ptr<ScanRuntime> runtime_;
};

// ---------------------------------------------------------------- shared state

struct ScanSession::Shared {
    explicit Shared(control::ScanControl c) : control(std::move(c)) {}

    const control::ScanControl control;
    // Set by interrupt() and read by the save thread when it finishes the document.
    std::atomic<bool> interrupted{false};
    std::atomic<bool> owner_panicked{false};

    // Wakes the owner from its wait between heartbeats.
    void wake() noexcept {
        {
            // The flag changes under the mutex, so a wake cannot fall between the waiter's test of
            // the flag and its going to sleep and be lost.
            std::lock_guard lock(wake_mutex);
            woken = true;
        }
        wake_cv.notify_all();
    }
    // Waits until woken or `limit` has passed; consumes the wake.
    void rest(std::chrono::milliseconds limit) {
        std::unique_lock lock(wake_mutex);
        // The predicate makes a wake sent before this call count: the wait then returns at once
        // instead of sleeping through the limit.
        wake_cv.wait_for(lock, limit, [&] { return woken; });
        woken = false;
    }

private:
    std::mutex wake_mutex;
    std::condition_variable wake_cv;
    bool woken = false;
};

namespace {

constexpr std::chrono::milliseconds kHeartbeat{100};

// The writer of the session's document, used only under its lock.
struct WriterSlot {
    std::mutex mutex;
    std::optional<saved::Writer> writer;

    // Hands the writer to the caller and leaves the slot empty, so a second caller gets nullopt
    // and cannot finish the document again. The swap matters: an optional that is merely moved
    // from still holds a value.
    std::optional<saved::Writer> take() noexcept {
        std::lock_guard lock(mutex);
        std::optional<saved::Writer> out;
        out.swap(writer);
        return out;
    }
};

using Outcome = quillmere::Result<scan::ScanSummary, std::string>;

Outcome failure(std::string_view text) { return err(std::string(text)); }

// The writer's failure as the scan's error. The system's texts (a full
// disk: "database or disk is full") name the results folder they are about:
// the one the user chose, which holds the scan's own folder when there is
// one, else the document.
std::string writer_text(const saved::Error& error, const ScanRequest& request, const fs::path& document) {
    if (!saved::system_text(error)) return saved::shown_text(error);
    // With output folder /Users/me/Results/Scan-1 the text names /Users/me/Results; without one, a
    // document /Users/me/Results/a.quillmere gives the same folder.
    const fs::path results =
        request.output_directory ? fs::path(*request.output_directory).parent_path() : document.parent_path();
    return fmt::format("{} {}: {}", msg::kResultsFolderRole, paths::to_utf8_lossy(results.native()), error.message);
}

// Ends a document whose scan failed, from the records already written; its
// own failure is ignored.
void finish_failed(std::optional<saved::Writer> writer, bool duplicates) noexcept {
    if (writer) saved::finish_failed(std::move(*writer), duplicates);
}

// The save thread's work: the pipeline into the writer, then the document's
// finish. Never throws.
Outcome scan_and_save(const ScanRuntime::ScanFunction& scan_fn, const ScanRequest& request, const fs::path& document,
                      const scan::ScanOptions& options, WriterSlot& slot, const ScanSession::Shared& shared) noexcept {
    // Declared outside the try block so that the handler can still finish a writer that was
    // already taken when the exception came.
    std::optional<saved::Writer> taken;
    try {
        (void)platform::set_current_thread_name(kSaveThreadName);
        // Passed to the pipeline as the path to leave out: the scan's own folder when there is
        // one, else just the document.
        const fs::path excluded = request.output_directory ? fs::path(*request.output_directory) : document;
        std::optional<saved::RecordPreparer> preparer;
        {
            std::lock_guard lock(slot.mutex);
            if (slot.writer) preparer = slot.writer->preparer();
        }
        if (!preparer) return failure(msg::kWriterUnavailable);
        // The commit stores under the slot's lock.
        const scan::RecordSink sink = saved::record_sink(
            *preparer, [&](const saved::Error& error) { return writer_text(error, request, document); },
            [&slot](const saved::PreparedRecord& record) -> saved::Result<void> {
                // The lock is held for one commit at a time, and the slot is tested again for each
                // record because the writer may have been taken since the preparer was made.
                std::lock_guard lock(slot.mutex);
                if (!slot.writer) return err(saved::invalid(std::string(msg::kWriterUnavailable)));
                return slot.writer->commit(record);
            });
        auto scanned = scan_fn(fs::path(request.source), excluded, options, sink);
        // The writer is taken only after the pipeline has returned, since its sink commits through
        // the slot until then.
        taken = slot.take();
        if (!taken) return failure(msg::kWriterUnavailable);
        if (!scanned) {
            // The exchange empties `taken` before the document is finished, so the handler below
            // has nothing left to finish a second time.
            finish_failed(std::exchange(taken, std::nullopt), options.duplicates);
            return failure(scanned.error().message);
        }
        // The writer leaves `taken` before finish_scan runs; if that throws, the handler calls
        // finish_failed with no writer, which does nothing.
        saved::Writer writer = std::move(*taken);
        taken.reset();
        auto finished = saved::finish_scan(std::move(writer), scanned.value(), shared.interrupted.load());
        if (!finished) return failure(writer_text(finished.error(), request, document));
        return std::move(scanned).value();
    } catch (...) {
        finish_failed(std::move(taken), options.duplicates);
        return failure(msg::kWorkerPanicked);
    }
}

// Everything the owner thread touches; it owns its share of each.
struct Owner {
    std::shared_ptr<ScanSession::Shared> shared;
    std::shared_ptr<WriterSlot> slot;
    std::shared_ptr<ScanObserver> observer;
    std::shared_ptr<ScanRuntime> runtime;
    // Holds the one-scan flag for the owner's lifetime at most; run_scan gives it up earlier, just
    // before the terminal update.
    std::optional<ActiveScan> active;
    ScanRequest request;  // source and output folder canonical
    fs::path document;
    std::string document_text;
    std::uint64_t sequence = 0;
    // Set once "cancellationRequested" has been chosen, so that it goes out at most once, either
    // from the loop or after it.
    bool announced = false;

    const control::ScanControl& control() const { return shared->control; }

    void send(const control::ProgressEvent& event, bool terminal, std::optional<std::string> error) {
        ScanUpdate update{sequence, json::to_text(event), terminal, std::move(error), document_text};
        // `sequence` is the number of the next update, and callers build their event with it
        // before calling send, so event and update carry the same number. It advances here and
        // nowhere else.
        if (!terminal) ++sequence;
        observer->updated(std::move(update));
    }

    void probe(OwnerStage stage, const std::atomic<bool>& save_ended) {
        if (runtime->probe()) runtime->probe()(OwnerProbe{stage, control(), save_ended});
    }

    // The observe loop: the save thread, a heartbeat per pass while it runs.
    Outcome observe(const scan::ScanOptions& options, control::ProgressEvent& cache) {
        std::atomic<bool> save_ended{false};
        std::optional<Outcome> outcome;
        // Joined on every way out; an abnormal way out cancels the scan first.
        struct SaveScope {
            const control::ScanControl& control;
            std::thread thread;
            // The save thread uses locals of observe() by reference, so it must end before they
            // go. The scope is declared after them and is therefore destroyed first. After the
            // normal join below the thread is no longer joinable and nothing is cancelled.
            ~SaveScope() {
                if (!thread.joinable()) return;
                control.cancel();
                thread.join();
            }
        } scope{control(), {}};
        try {
            scope.thread = std::thread([&, shared = shared, slot = slot, scan_fn = runtime->scan_function()] {
                // The order counts: the outcome is stored first, then the flag is set with
                // release, then the owner is woken. An owner that sees the flag therefore also
                // sees the outcome.
                outcome.emplace(scan_and_save(scan_fn, request, document, options, *slot, *shared));
                save_ended.store(true, std::memory_order_release);
                shared->wake();
            });
        } catch (const std::system_error& e) {
            // No thread was started, so the writer is still in the slot; run_scan finds it there
            // and finishes the document as failed.
            control().cancel();
            return err(operation(e.code()).text());
        }
        probe(OwnerStage::LoopStart, save_ended);
        while (!save_ended.load(std::memory_order_acquire)) {
            std::string_view type = "heartbeat";
            if (control().is_cancelled() && !announced) {
                type = "cancellationRequested";
                announced = true;
            }
            // When observe() returns false, a complete snapshot replaces the cached event, so the
            // update sent next always has the current type and sequence.
            if (!control().observe(type, sequence, cache)) cache = control().snapshot(type, sequence);
            send(cache, false, std::nullopt);
            // Sleeps at most 100 ms; the end of the save thread or a cancel cuts the wait short.
            shared->rest(kHeartbeat);
        }
        scope.thread.join();
        probe(OwnerStage::BeforeAcknowledge, save_ended);
        if (!outcome) return failure(msg::kWorkerPanicked);
        return std::move(*outcome);
    }

    void run_scan() {
        // A failure here does not return early: it becomes the result below, so the observer still
        // gets "started" and a terminal update with the error.
        auto options = scan_options(request, control());
        control::ProgressEvent cache = control().snapshot("started", sequence);
        send(cache, false, std::nullopt);

        Outcome result = options ? observe(options.value(), cache) : failure(options.error().text());
        // Covers failures that came before the save thread took the writer. If it did take it,
        // take() gives nullopt here and nothing is finished twice.
        if (!result.ok()) finish_failed(slot->take(), request.duplicates);

        // A cancel that arrived after the last heartbeat has not been reported yet; it is sent
        // now, ahead of "finished".
        if (control().is_cancelled() && !announced) {
            announced = true;
            send(control().snapshot("cancellationRequested", sequence), false, std::nullopt);
        }
        control::ProgressEvent finished = control().snapshot("finished", sequence);
        std::optional<std::string> error;
        if (result.ok()) {
            finished.summary = std::make_shared<const scan::ScanSummary>(std::move(result).value());
        } else {
            error = std::move(result).error();
        }
        active.reset();
        send(finished, true, std::move(error));
        observer.reset();
    }

    void run() noexcept {
        (void)platform::set_current_thread_name(kOwnerThreadName);
        try {
            run_scan();
        } catch (...) {
            shared->owner_panicked.store(true, std::memory_order_release);
            // By the time this runs, unwinding has joined any save thread through SaveScope, so
            // nobody else is using the writer.
            finish_failed(slot->take(), request.duplicates);
        }
        // These two do nothing after a normal run_scan; after an exception they free the flag and
        // the observer.
        active.reset();
        observer.reset();
    }
};

// stat follows symbolic links, so a link to a folder counts as one; a path that cannot be examined
// does not.
bool is_folder(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Opens the folder for listing; with `entries`, whether it holds anything.
Result<bool> list_folder(const fs::path& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return err(last_os_operation());
    bool any = false;
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before the loop.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            any = true;
            break;
        }
    }
    // Saved before closedir, which may change errno.
    const int read_error = errno;
    ::closedir(dir);
    if (!any && read_error != 0) return err(EngineError::operation(io::os_text(read_error)));
    return any;
}

}  // namespace

// ---------------------------------------------------------------- session

ScanSession::ScanSession(std::string document, std::shared_ptr<Shared> shared)
    : document_(std::move(document)), shared_(std::move(shared)) {}

ScanSession::~ScanSession() {
    cancel();
    std::lock_guard lock(join_mutex_);
    // Detached rather than joined, so that releasing a session does not wait for the scan. The
    // last reference may also be dropped on the owner thread itself, which cannot join itself. A
    // joinable std::thread that is destroyed would end the process.
    if (owner_.joinable()) owner_.detach();
}

void ScanSession::cancel() const noexcept {
    shared_->control.cancel();
    // Without the wake, the owner would report the cancel only when its current rest ran out.
    shared_->wake();
}

void ScanSession::interrupt() const noexcept {
    // Set before the cancel, so a scan that stops because of this call finds the flag when its
    // document is finished.
    shared_->interrupted.store(true);
    cancel();
}

const std::string& ScanSession::scan_id() const noexcept { return shared_->control.scan_id(); }

Result<void> ScanSession::wait() {
    // Held through the join: a caller arriving meanwhile waits here, then finds owner_ empty and
    // returns success. A panic is reported to the caller that did the join.
    std::lock_guard lock(join_mutex_);
    if (!owner_.joinable()) return {};
    // A call from inside updated() runs on the owner thread, where joining would wait for itself;
    // it gets an error instead.
    if (owner_.get_id() == std::this_thread::get_id())
        return err(operation(std::make_error_code(std::errc::resource_deadlock_would_occur)));
    std::thread owner = std::move(owner_);
    owner.join();
    if (shared_->owner_panicked.load(std::memory_order_acquire)) return err(EngineError::operation(msg::kOwnerPanicked));
    return {};
}

Result<std::shared_ptr<ScanSession>> ScanSession::start(ScanRequest request, std::shared_ptr<ScanObserver> observer,
                                                        std::shared_ptr<ScanRuntime> runtime) {
    // 1-2: the request itself, before anything is touched.
    QM_TRY_VOID(scan_options(request, control::ScanControl()));
    if (request.concurrency < 1 || request.concurrency > 16 || request.timeout_ms == 0)
        return err(EngineError::invalid_input(msg::kConcurrencyTimeout));

    // 3-4: the source.
    QM_TRY(const fs::path source, canonical_path(fs::path(request.source)));
    if (!is_folder(source)) return err(EngineError::invalid_input(msg::kChooseFolder));

    // 5-7: the document.
    const Lexical lexical(request.document);
    const std::optional<std::string_view> name = lexical.file_name();
    if (!lexical.absolute || !name || paths::extension(*name) != std::optional<std::string_view>(kDocumentExtension))
        return err(EngineError::invalid_input(msg::kAbsoluteDestination));
    // Only the parent is made canonical, because the document must not exist yet; its name is then
    // appended unchanged.
    QM_TRY(const fs::path folder, canonical_path(fs::path(lexical.parent().value_or("/"))));
    const fs::path document = folder / fs::path(std::string(*name));
    QM_TRY_VOID(reject_protected_destination(document.native()));

    // 8-9: separate and readable.
    if (source == folder) return err(EngineError::invalid_input(msg::kSeparateFolder));
    // Called for its error alone: a source that cannot be listed is refused before a document is
    // created.
    QM_TRY_VOID(list_folder(source));

    // 10: the scan's own new, empty folder.
    if (request.output_directory) {
        QM_TRY(const fs::path output, canonical_path(fs::path(*request.output_directory)));
        // Both sides are canonical, so two spellings of the same folder compare equal.
        if (output != folder) return err(EngineError::invalid_input(msg::kEmptyScanFolder));
        QM_TRY(const bool occupied, list_folder(output));
        if (occupied) return err(EngineError::invalid_input(msg::kEmptyScanFolder));
        // The canonical form is kept because the save thread passes this path to the pipeline as
        // the one to leave out.
        request.output_directory = output.native();
    }

    // 11: a new document.
    struct stat st {};
    // lstat does not follow links, so a dangling link at this path also counts as taken. Below,
    // only ENOENT proves the name free; other errors are returned.
    if (::lstat(document.c_str(), &st) == 0) return err(EngineError::invalid_input(msg::kNewDestination));
    if (errno != ENOENT) return err(last_os_operation());

    // 12: one scan at a time.
    std::optional<ActiveScan> active = ActiveScan::claim(runtime);
    if (!active) return err(EngineError::busy());

    // 13-16: the document and the scan's own control.
    auto created = saved::Writer::create(document, source);
    if (!created) return err(operation(created.error()));
    saved::Writer writer = std::move(created).value();
    // The control gets the id the writer chose, so scan_id() and the saved document agree.
    auto shared = std::make_shared<Shared>(control::ScanControl(writer.scan_id()));
    QM_TRY(const scan::ScanOptions options, scan_options(request, shared->control));
    if (auto stored = writer.set_scan_options(options); !stored)
        return err(EngineError::operation(writer_text(stored.error(), request, document)));
    request.source = source.native();
    auto slot = std::make_shared<WriterSlot>();
    slot->writer.emplace(std::move(writer));

    // 17-18: the owner thread.
    std::string document_text = paths::to_utf8_lossy(document);
    std::shared_ptr<ScanSession> session(new ScanSession(document_text, shared));
    auto owner = std::make_shared<Owner>(Owner{shared, slot, std::move(observer), runtime, std::move(active),
                                               std::move(request), document, std::move(document_text)});
    try {
        // The lambda holds its own reference to the Owner, which keeps the writer, flag and
        // observer alive after start() returns and after the session is gone.
        session->owner_ = std::thread([owner] { owner->run(); });
    } catch (const std::system_error& e) {
        // The local Owner goes with this return, which drops the observer and clears the one-scan
        // flag.
        return err(operation(e.code()));
    }
    return session;
}

}  // namespace quillmere::apple
