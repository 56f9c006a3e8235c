/*
 * Turns scan settings into an engine request, starts the engine on the pool and keeps the state of
 * the one scan a session runs. The engine hands updates to the observer, which keeps the newest
 * and posts it to the main thread, where receive() records it. start() and stopAndWait() each
 * replace the generation string, and a start or an update that finds a value other than its own
 * leaves the session's state alone. isRunning_ and the file access lease last until the terminal
 * update, a failed start or the end of stopAndWait().
 */
#include "services/document_session.h"

#include "base/uuid.h"
#include "services/engine_error.h"
#include "services/locations.h"
#include "services/scan_intake.h"

namespace quillmere::production {

// ---------------------------------------------------------------- observer

MainActorObserver::MainActorObserver(std::shared_ptr<platform::MainThread> main, Receive receive)
    : main_(std::move(main)), receive_(std::move(receive)) {}

// Merges bursts: if update 7 is waiting, a late 6 is dropped and a 9 replaces it, so a single
// delivery carries 9. After a terminal update nothing more is accepted, so it cannot be
// overwritten before it is delivered.
void MainActorObserver::updated(apple::ScanUpdate update) noexcept {
    {
        std::lock_guard lock(lock_);
        if (terminalReceived_) return;
        if (pending_ && pending_->sequence >= update.sequence) return;
        terminalReceived_ = update.terminal;
        pending_ = std::move(update);
        if (deliveryScheduled_) return;
        deliveryScheduled_ = true;
    }
    // Posted after the lock is released. The captured shared pointer keeps the observer alive
    // until the main thread has run the delivery.
    main_->post([self = shared_from_this()] { self->deliver(); });
}

void MainActorObserver::deliver() {
    std::optional<apple::ScanUpdate> taken;
    {
        // Taking the update and clearing the flag under one lock means that an update arriving
        // afterwards schedules its own delivery and is not stranded.
        std::lock_guard lock(lock_);
        taken.swap(pending_);
        deliveryScheduled_ = false;
    }
    if (taken) receive_(std::move(*taken));
}

// ---------------------------------------------------------------- request

namespace {

template <class Record>
Outcome<std::optional<std::string>> profile_text(const std::optional<Record>& held) {
    // An absent profile is encoded as a default-constructed record, so the request carries
    // explicit JSON for each profile.
    QM_TRY(std::string text, encode(held.value_or(Record{})));
    return std::optional<std::string>(std::move(text));
}

}  // namespace

Outcome<apple::ScanRequest> scanRequest(const std::string& source, const std::string& document,
                                        const ScanDefaults& options,
                                        const std::optional<std::string>& outputDirectory) {
    if (!options.isValid()) return err(failure(IntakeError::settings));
    auto rules = options.extensionProfile.value_or(ExtensionProfile{}).normalized();
    if (!rules) return err(failure(IntakeError::settings));
    apple::ScanRequest request;
    request.source = source;
    request.document = document;
    request.concurrency = options.automaticConcurrency ? 4u : static_cast<std::uint32_t>(options.concurrency);
    // The cast comes before the multiplication so that it runs in 64 bits: 5,000,000 seconds give
    // 5,000,000,000 ms, more than 32 bits can hold.
    request.timeout_ms = static_cast<std::uint64_t>(options.timeoutSeconds) * 1000u;
    request.include_zip = options.includeZip;
    request.include_cloud_only = options.includeCloudOnly;
    request.duplicates = options.duplicates;
    request.output_directory = outputDirectory;
    QM_TRY(request.image_profile_json, profile_text(options.imageProfile));
    QM_TRY(request.presentation_profile_json, profile_text(options.presentationProfile));
    QM_TRY(request.text_profile_json, profile_text(options.textProfile));
    QM_TRY(request.word_profile_json, profile_text(options.wordProfile));
    QM_TRY(request.delimited_profile_json, profile_text(options.delimitedProfile));
    QM_TRY(request.spreadsheet_profile_json, profile_text(options.spreadsheetProfile));
    QM_TRY(request.spreadsheet_counting_profile_json, profile_text(options.spreadsheetCountingProfile));
    QM_TRY(request.extension_profile_json, profile_text(rules));
    return request;
}

// ---------------------------------------------------------------- session

std::shared_ptr<DocumentSession> DocumentSession::create(const Host& host) {
    std::shared_ptr<apple::ScanRuntime> runtime = host.engine;
    return create(host, [runtime](apple::ScanRequest request, std::shared_ptr<apple::ScanObserver> observer) {
        return apple::ScanSession::start(std::move(request), std::move(observer), runtime);
    });
}

// Sessions have to be owned by a shared pointer, because start() takes weak_from_this() for its
// observer.
std::shared_ptr<DocumentSession> DocumentSession::create(const Host& host, EngineFactory makeEngine) {
    return std::shared_ptr<DocumentSession>(new DocumentSession(host, std::move(makeEngine)));
}

DocumentSession::DocumentSession(const Host& host, EngineFactory makeEngine)
    : host_(host), makeEngine_(std::move(makeEngine)), generation_(uuid::v4_upper()) {}

std::optional<std::string> DocumentSession::scanID() const {
    if (!engine_) return std::nullopt;
    return engine_->scan_id();
}

// Refusals before the commit leave the previous scan's engine and last update in place and change
// at most error_. After the commit, each wait is followed by a generation check before the
// session's state is touched, because stopAndWait() may have run meanwhile.
Async<void> DocumentSession::start(std::string source, std::string document, ScanDefaults options,
                                   std::optional<std::string> outputDirectory) {
    if (isRunning_) co_return;
    if (co_await is_cancelled()) {
        assign(error_, std::optional<std::string>(cancellation().description));
        co_return;
    }
    auto request = scanRequest(source, document, options, outputDirectory);
    if (!request) {
        assign(error_, std::optional<std::string>(request.error().description));
        co_return;
    }
    // Commit.
    assign_always(engine_, EngineSession());
    // Set before the engine is made on the pool, so a second start() returns at once and cancel()
    // already has an effect.
    assign(isRunning_, true);
    assign(isCancelling_, false);
    assign(isInterrupted_, false);
    assign(latest_, std::optional<apple::ScanUpdate>());
    assign(error_, std::optional<std::string>());
    const std::string generation = uuid::v4_upper();
    assign(generation_, generation);
    Lease lease = SecurityScopeLease::make(host_.scope, {source, parent_location(document)});
    assign_always(grantLease_, lease);
    std::weak_ptr<DocumentSession> weak = weak_from_this();
    // The callback holds the session weakly, so the engine's observer does not keep it alive, but
    // holds the lease strongly, so file access lasts as long as the observer may be in use.
    auto observer = std::make_shared<MainActorObserver>(
        host_.scheduler.main, [lease, weak, generation](apple::ScanUpdate update) {
            auto session = weak.lock();
            if (!session || session->generation_ != generation) return;
            session->receive(std::move(update));
        });
    Task<apple::Result<EngineSession>> task =
        spawn_blocking(host_.scheduler, [make = makeEngine_, request = std::move(request).value(), observer]() mutable {
            return make(std::move(request), std::move(observer));
        });
    // Otherwise this coroutine's frame would keep the observer, and the lease inside it, until
    // start() returns.
    observer.reset();
    assign(pendingStart_, task);
    apple::Result<EngineSession> made = co_await task;
    if (made) {
        EngineSession session = std::move(made).value();
        // stopAndWait() took over this start and waits for the same engine through its own copy of
        // the task, so only a cancel signal is sent here.
        if (generation_ != generation) {
            session->cancel();
            co_return;
        }
        assign(pendingStart_, Task<apple::Result<EngineSession>>());
        assign_always(engine_, session);
        if (co_await is_cancelled()) {
            assign(isInterrupted_, true);
            assign(isCancelling_, true);
        }
        // A cancel() made while the engine was being created found no engine_ and could only set
        // isCancelling_; it is passed on here. A cancelled caller takes precedence and interrupts
        // instead.
        if (isInterrupted_) {
            session->interrupt();
        } else if (isCancelling_) {
            session->cancel();
        }
        co_return;
    }
    if (generation_ != generation) co_return;
    assign(pendingStart_, Task<apple::Result<EngineSession>>());
    assign(error_, std::optional<std::string>(describe(made.error())));
    assign(isRunning_, false);
    assign_always(grantLease_, Lease());
}

void DocumentSession::receive(apple::ScanUpdate update) {
    // The observer compares only with an update still waiting, so an older one that arrives after
    // a delivery is dropped here.
    if (latest_ && (latest_->terminal || latest_->sequence >= update.sequence)) return;
    const bool terminal = update.terminal;
    std::optional<std::string> failed = update.error;
    assign(latest_, std::optional<apple::ScanUpdate>(std::move(update)));
    if (!terminal) return;
    assign(error_, std::move(failed));
    assign(isRunning_, false);
    assign(isCancelling_, false);
    // engine_ is kept, so scanID() still answers after the scan has ended.
    assign_always(grantLease_, Lease());
}

void DocumentSession::cancel() {
    if (!isRunning_ || isCancelling_) return;
    assign(isCancelling_, true);
    if (engine_) engine_->cancel();
}

Async<bool> DocumentSession::waitFor(EngineSession session) {
    // Needed even after cancel(), since an engine that came out of a pending start may not have
    // been signalled yet.
    session->cancel();
    apple::Result<void> waited = co_await blocking([&] { return session->wait(); });
    assign_always(engine_, EngineSession());
    if (waited) co_return true;
    assign(error_, std::optional<std::string>(describe(waited.error())));
    co_return false;
}

Async<bool> DocumentSession::stopAndWait() {
    cancel();
    // Updates already posted to the main thread now carry an outdated generation and are ignored.
    // No terminal update will therefore reset the state, which is why the lines at the end do it.
    assign(generation_, uuid::v4_upper());
    Task<apple::Result<EngineSession>> pending = pendingStart_;
    if (pending) assign(pendingStart_, Task<apple::Result<EngineSession>>());
    EngineSession engine = engine_;
    bool clean = true;
    if (pending) {
        apple::Result<EngineSession> made = co_await pending;
        // A start that failed left no engine to wait for, so it counts as a clean stop.
        if (made) clean = co_await waitFor(made.value());
    } else if (engine) {
        clean = co_await waitFor(engine);
    }
    assign(isRunning_, false);
    assign(isCancelling_, false);
    // Released after the wait, because the engine may use the files until it has ended.
    assign_always(grantLease_, Lease());
    co_return clean;
}

}  // namespace quillmere::production
