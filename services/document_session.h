// The document session: the one scan of the window, from its start through
// its progress to its end or its stop, as main-thread state the command
// service reads when the page polls.
//
//   auto session = DocumentSession::create(host);              // the engine's own sessions
//   co_await session->start(source, document, settings, folder);
//   if (session->error()) fail(*session->error());              // "A scan is already running"
//   session->latest();                                          // the newest update, on the main thread
//   session->cancel();                                          // the engine stops; its terminal update ends it
//   bool clean = co_await session->stopAndWait();               // cancel, wait off the main thread, idle
//
// Rules it keeps:
// - Every field lives on the main thread. The engine session is created on
//   the pool while start is suspended; a stop in between replaces the
//   generation, so a late result or update of the stopped start is
//   discarded (a session made meanwhile is cancelled at once).
// - Progress is coalesced by MainActorObserver: the engine's owner thread
//   takes a lock, keeps the newest update and schedules at most one
//   main-thread delivery; nothing is accepted after a terminal update, and
//   the session applies only updates newer than its latest.
// - The request carries all eight profiles (the settings' own or their
//   built-in values) and the normalised extension rules; start refuses
//   settings that are not valid before anything changes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bridge/scan_request.h"
#include "bridge/scan_session.h"
#include "services/host.h"
#include "services/observation.h"
#include "services/replies.h"
#include "services/scan_settings.h"
#include "services/security_scope_lease.h"
#include "services/tasks.h"

namespace quillmere::production {

using EngineSession = std::shared_ptr<apple::ScanSession>;
using EngineFactory =
    std::function<apple::Result<EngineSession>(apple::ScanRequest, std::shared_ptr<apple::ScanObserver>)>;

// The engine's progress callback: keeps the newest update and hands it to
// the main thread.
class MainActorObserver final : public apple::ScanObserver,
                                public std::enable_shared_from_this<MainActorObserver> {
public:
    using Receive = std::function<void(apple::ScanUpdate)>;
    MainActorObserver(std::shared_ptr<platform::MainThread> main, Receive receive);
    // Any thread; never waits for the main thread.
    void updated(apple::ScanUpdate update) noexcept override;

private:
    void deliver();

    const std::shared_ptr<platform::MainThread> main_;
    const Receive receive_;
    std::mutex lock_;
    std::optional<apple::ScanUpdate> pending_;
    bool deliveryScheduled_ = false;
    bool terminalReceived_ = false;
};

// The engine's request for one scan: Operation-free, the settings error when
// they are not valid or their extension rules do not normalise.
Outcome<apple::ScanRequest> scanRequest(const std::string& source, const std::string& document,
                                        const ScanDefaults& options,
                                        const std::optional<std::string>& outputDirectory);

class DocumentSession : public Observable, public std::enable_shared_from_this<DocumentSession> {
public:
    // With the engine's own sessions (ScanSession::start on host.engine).
    static std::shared_ptr<DocumentSession> create(const Host& host);
    static std::shared_ptr<DocumentSession> create(const Host& host, EngineFactory makeEngine);

    const std::optional<apple::ScanUpdate>& latest() const { return latest_; }
    const std::optional<std::string>& error() const { return error_; }
    bool isRunning() const { return isRunning_; }
    bool isCancelling() const { return isCancelling_; }
    bool isInterrupted() const { return isInterrupted_; }
    const EngineSession& engine() const { return engine_; }
    bool hasPendingStart() const { return static_cast<bool>(pendingStart_); }
    const std::string& generation() const { return generation_; }
    const Lease& grantLease() const { return grantLease_; }
    // The engine session's scan id; none without one.
    std::optional<std::string> scanID() const;

    // Never fails: a refused or failed start leaves its text in error().
    Async<void> start(std::string source, std::string document, ScanDefaults options,
                      std::optional<std::string> outputDirectory);
    // Applies an update (the delivery's call).
    void receive(apple::ScanUpdate update);
    void cancel();
    // True when the session ended without error.
    Async<bool> stopAndWait();

private:
    DocumentSession(const Host& host, EngineFactory makeEngine);
    // Waits off the main thread for `session` to end; false with error() set
    // when the wait fails.
    Async<bool> waitFor(EngineSession session);

    const Host& host_;
    const EngineFactory makeEngine_;
    std::optional<apple::ScanUpdate> latest_;
    std::optional<std::string> error_;
    bool isRunning_ = false;
    bool isCancelling_ = false;
    bool isInterrupted_ = false;
    EngineSession engine_;
    Task<apple::Result<EngineSession>> pendingStart_;
    std::string generation_;
    Lease grantLease_;
};

}  // namespace quillmere::production
