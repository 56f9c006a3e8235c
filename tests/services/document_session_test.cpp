// The document session: the scan request it builds, its starts and their
// interleavings with cancel and stop, and the delivery of progress to the
// main thread.
#include "services/document_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "bridge/saved_results.h"
#include "services/engine_error.h"
#include "services/service_fixture.h"
#include "support/temp_dir.h"

namespace quillmere::production {
namespace {

namespace fs = std::filesystem;
using fixture::Fakes;
using fixture::Gate;
using fixture::run;
using testing::TempDir;

// ---------------------------------------------------------------- request

TEST(ScanRequestFromSettings, CarriesEveryProfileAndTheRulesNormalised) {
    ScanDefaults settings;
    settings.automaticConcurrency = false;
    settings.concurrency = 9;
    settings.timeoutSeconds = 86400;
    settings.includeCloudOnly = true;
    // The rules are given out of order and in mixed form. The request drops the dot, lowers the
    // case and sorts by extension, so ".PDF" comes out as "pdf" after "docx", and the empty
    // handling becomes onePage.
    settings.extensionProfile = ExtensionProfile{
        1, {ExtensionRule{".PDF", {ExtensionHandling::Kind::assigned, 3}}, ExtensionRule{"docx", {}}}};
    auto request = scanRequest("/src", "/out/Scan-1/Results.quillmere", settings, std::nullopt).value();
    EXPECT_EQ(request.concurrency, 9u);
    // Settings hold seconds and the request milliseconds: 86400 * 1000 = 86400000.
    EXPECT_EQ(request.timeout_ms, 86400000u);
    EXPECT_TRUE(request.include_cloud_only);
    EXPECT_TRUE(request.include_zip);
    EXPECT_FALSE(request.output_directory.has_value());
    // The test sets neither the word profile nor the spreadsheet counting profile, yet the request
    // must carry both.
    EXPECT_EQ(request.word_profile_json, std::optional<std::string>(R"({"version":1,"mode":"legacyBodyEstimate"})"));
    EXPECT_EQ(request.spreadsheet_counting_profile_json, std::optional<std::string>(R"({"version":1,"mode":"estimate"})"));
    EXPECT_EQ(request.extension_profile_json,
              std::optional<std::string>(R"({"version":1,"rules":[{"extension":"docx","handling":{"kind":"onePage"}},)"
                                         R"({"extension":"pdf","handling":{"kind":"assigned","pages":3}}]})"));
    for (const auto* text : {&request.presentation_profile_json, &request.text_profile_json, &request.delimited_profile_json,
                             &request.spreadsheet_profile_json, &request.image_profile_json}) {
        EXPECT_TRUE(text->has_value());
    }
    // The engine reads every text as its own record.
    EXPECT_TRUE(apple::scan_options(request, control::ScanControl()).ok());

    settings.automaticConcurrency = true;
    settings.timeoutSeconds = 120;
    auto automatic = scanRequest("/src", "/d.quillmere", settings, std::string("/out")).value();
    // The setting still says 9 workers; with automatic concurrency on it is not used and the
    // request gets 4.
    EXPECT_EQ(automatic.concurrency, 4u);
    EXPECT_EQ(automatic.timeout_ms, 120000u);
    EXPECT_EQ(automatic.output_directory, std::optional<std::string>("/out"));
    // Automatic concurrency is still on here, so the worker count is checked even when it would
    // not be used.
    settings.concurrency = 0;
    EXPECT_EQ(fixture::error_of(scanRequest("/src", "/d.quillmere", settings, std::nullopt)),
              "Check page settings, extension rules, workers and timeout");
}

// ---------------------------------------------------------------- starts

class Session : public ::testing::Test {
protected:
    // Only the folders and the gated runtime are made here. Each test picks its own session
    // through engine(), held_engine() or a factory of its own, so that it decides whether creation
    // is held back.
    Session() {
        dir.write("src/a.txt", "a");
        fs::create_directories(folder());
        runtime = std::make_shared<apple::ScanRuntime>(fixture::gated(scan_gate));
    }
    ~Session() override {
        scan_gate->release();
        // Must come before the stop below: stopAndWait waits for a pending start, and a factory
        // still blocked on this gate would keep it from ending.
        creation->release();
        if (session) (void)run(fakes, session->stopAndWait());
        fakes.drain();
    }
    fs::path folder() const { return dir.path() / "out" / "Scan-1"; }
    std::string document() const { return (folder() / "Results.quillmere").string(); }
    // Engine sessions made only once `creation` is released.
    void held_engine() {
        session = DocumentSession::create(fakes.host, [this](apple::ScanRequest request,
                                                             std::shared_ptr<apple::ScanObserver> observer) {
            // Blocks the thread that runs the factory. That cannot be the test's thread, which
            // goes on pumping the main queue and releases the gate later.
            creation->wait_released();
            return apple::ScanSession::start(std::move(request), std::move(observer), runtime);
        });
    }
    void engine() { session = DocumentSession::create(fakes.host, factory()); }
    // Sessions made with this factory share the fixture's runtime, which lets
    // RefusedAndFailedStarts set two of them against each other.
    EngineFactory factory() {
        return [this](apple::ScanRequest request, std::shared_ptr<apple::ScanObserver> observer) {
            return apple::ScanSession::start(std::move(request), std::move(observer), runtime);
        };
    }
    // The caller chooses how to drive it: run() pumps until the start is over, while spawn()
    // leaves it pending so that a cancel or stop can come in between.
    Async<void> start() {
        return session->start((dir.path() / "src").string(), document(), ScanDefaults{}, folder().string());
    }
    // Pumps until the session has seen its terminal update.
    void until_finished() {
        ASSERT_TRUE(fakes.main->run_until([&] { return session->latest() && session->latest()->terminal; }));
    }
    // Reads the state from the saved document through a separate view, not from the session. It
    // therefore shows how the scan ended even when the session dropped the final update.
    std::string saved_state() {
        auto view = apple::SavedResults::create();
        EXPECT_TRUE(view->load(document()).ok());
        auto info = fixture::parse(view->info().value());
        view->close();
        return *info.get("state")->as_string();
    }


    TempDir dir;
    Fakes fakes;
    std::shared_ptr<Gate> scan_gate = std::make_shared<Gate>();
    std::shared_ptr<Gate> creation = std::make_shared<Gate>();
    // Holds one scan at a time; a second start on it fails with "A scan is already running".
    std::shared_ptr<apple::ScanRuntime> runtime;
    std::shared_ptr<DocumentSession> session;
};

TEST_F(Session, StartRunsTheScanToItsTerminalUpdate) {
    engine();
    const std::string generation = session->generation();
    run(fakes, start());
    EXPECT_EQ(session->error(), std::nullopt);
    ASSERT_TRUE(session->engine());
    EXPECT_TRUE(session->isRunning());
    // An accepted start gives the session a new generation. A start refused for its settings, or
    // made while a scan runs, leaves it alone.
    EXPECT_NE(session->generation(), generation);
    // The lease covers the source and the output folder for as long as the scan runs; the terminal
    // update drops it.
    EXPECT_EQ(session->grantLease()->urls(), (std::vector<std::string>{(dir.path() / "src").string(), folder().string()}));
    EXPECT_EQ(session->scanID(), session->engine()->scan_id());
    const std::string running = session->generation();
    const EngineSession engine = session->engine();
    run(fakes, start());
    EXPECT_EQ(session->generation(), running) << "a start while running changes nothing";
    EXPECT_EQ(session->engine(), engine);
    EXPECT_EQ(session->error(), std::nullopt);
    scan_gate->release();
    until_finished();
    EXPECT_FALSE(session->isRunning());
    EXPECT_EQ(session->grantLease(), nullptr);
    EXPECT_TRUE(session->engine()) << "the finished session stays";
    EXPECT_EQ(session->error(), std::nullopt);
}

TEST_F(Session, RefusedAndFailedStarts) {
    engine();
    ScanDefaults zero;
    zero.automaticConcurrency = false;
    zero.concurrency = 0;
    const std::string generation = session->generation();
    run(fakes, session->start((dir.path() / "src").string(), document(), zero, std::nullopt));
    EXPECT_EQ(session->error(), std::optional<std::string>("Check page settings, extension rules, workers and timeout"));
    EXPECT_FALSE(session->isRunning());
    // The settings are refused before the session changes at all. The engine's refusals below come
    // later, so there the checks are that no engine, lease or update is left behind.
    EXPECT_EQ(session->generation(), generation);
    // The engine refuses: another scan holds the runtime.
    TempDir other;
    other.write("src/x.txt", "x");
    fs::create_directories(other.path() / "Scan-2");
    auto holder = DocumentSession::create(fakes.host, factory());
    run(fakes, holder->start((other.path() / "src").string(), (other.path() / "Scan-2" / "Results.quillmere").string(),
                             ScanDefaults{}, std::nullopt));
    ASSERT_TRUE(holder->isRunning());
    run(fakes, start());
    EXPECT_EQ(session->error(), std::optional<std::string>("A scan is already running"));
    EXPECT_FALSE(session->isRunning());
    EXPECT_FALSE(session->engine());
    EXPECT_EQ(session->grantLease(), nullptr);
    EXPECT_FALSE(session->latest().has_value());
    // Frees the runtime. Otherwise the next start would fail as busy again and say nothing about
    // its source.
    EXPECT_TRUE(run(fakes, holder->stopAndWait()));
    // A source that is not a folder is the engine's InvalidInput.
    run(fakes, session->start((dir.path() / "src" / "a.txt").string(), (dir.path() / "x.quillmere").string(),
                              ScanDefaults{}, std::nullopt));
    EXPECT_EQ(session->error(),
              std::optional<std::string>("Choose a folder to scan"));
}

TEST_F(Session, CancelDuringAPendingStartCancelsTheNewSession) {
    held_engine();
    Task<void> starting = spawn(fakes.host.scheduler, start());
    // Carries the start as far as the factory, which then waits on the creation gate. From here on
    // the start is pending.
    fakes.main->run_pending();
    ASSERT_TRUE(session->hasPendingStart());
    EXPECT_TRUE(session->isRunning());
    // There is no engine session to cancel yet, so the request has to be kept and applied once
    // creation ends. The second call must change nothing.
    session->cancel();
    session->cancel();
    EXPECT_TRUE(session->isCancelling());
    creation->release();
    ASSERT_TRUE(fakes.main->run_until([&] { return starting.done(); }));
    EXPECT_TRUE(session->engine());
    EXPECT_FALSE(session->hasPendingStart());
    // The scan gate stays closed in this test, so the scan ends through the cancel and not by
    // finishing its work.
    until_finished();
    EXPECT_FALSE(session->isCancelling());
    EXPECT_EQ(saved_state(), "cancelled");
}

TEST_F(Session, ACancelledCallerInterruptsTheNewSession) {
    held_engine();
    Task<void> starting = spawn(fakes.host.scheduler, start());
    fakes.main->run_pending();
    // This cancels the task that called start, not the session. The new scan is stopped as well,
    // but its document is saved as "interrupted" instead of "cancelled".
    starting.cancel();
    creation->release();
    ASSERT_TRUE(fakes.main->run_until([&] { return starting.done(); }));
    EXPECT_TRUE(session->isInterrupted());
    EXPECT_TRUE(session->isCancelling());
    until_finished();
    EXPECT_EQ(saved_state(), "interrupted");
}

TEST_F(Session, StopDuringAPendingStartWaitsForItAndLeavesTheStateAlone) {
    held_engine();
    Task<void> starting = spawn(fakes.host.scheduler, start());
    fakes.main->run_pending();
    // Spawned, not run: the stop waits for the creation that only this test releases, so running
    // it here would never return.
    Task<bool> stopping = spawn(fakes.host.scheduler, session->stopAndWait());
    fakes.main->run_pending();
    // The stop gives up the pending start at once, before the factory has returned.
    EXPECT_FALSE(session->hasPendingStart());
    creation->release();
    ASSERT_TRUE(fakes.main->run_until([&] { return starting.done() && stopping.done(); }));
    EXPECT_TRUE(stopping.get());
    EXPECT_FALSE(session->engine());
    EXPECT_FALSE(session->isRunning());
    EXPECT_FALSE(session->latest().has_value() && session->latest()->terminal) << "the stopped scan's end is dropped";
    // The factory still made a scan after the stop began. It was cancelled, not abandoned, so its
    // document has a proper final state.
    EXPECT_EQ(saved_state(), "cancelled");
}

TEST_F(Session, StopSwallowsAFailedPendingCreation) {
    session = DocumentSession::create(fakes.host, [this](apple::ScanRequest, std::shared_ptr<apple::ScanObserver>)
                                                      -> apple::Result<EngineSession> {
        creation->wait_released();
        // The same kind of failure in an ordinary start becomes the session's error. Once a stop
        // has taken over the pending start, it is dropped and the stop still reports success.
        return err(apple::EngineError::operation("Disk on fire"));
    });
    Task<void> starting = spawn(fakes.host.scheduler, start());
    fakes.main->run_pending();
    Task<bool> stopping = spawn(fakes.host.scheduler, session->stopAndWait());
    fakes.main->run_pending();
    creation->release();
    ASSERT_TRUE(fakes.main->run_until([&] { return starting.done() && stopping.done(); }));
    EXPECT_TRUE(stopping.get());
    EXPECT_EQ(session->error(), std::nullopt);
    EXPECT_FALSE(session->isRunning());
}

TEST_F(Session, StopOfRunningIdleAndFinishedSessions) {
    engine();
    const std::string generation = session->generation();
    EXPECT_TRUE(run(fakes, session->stopAndWait()));
    // Even a stop with nothing to do renews the generation.
    EXPECT_NE(session->generation(), generation);
    EXPECT_FALSE(session->isRunning() || session->engine() || session->latest() || session->error());
    session->cancel();
    EXPECT_FALSE(session->isCancelling()) << "cancel on an idle session";

    run(fakes, start());
    // Waits for a first update, so that there is one for the stop to keep.
    ASSERT_TRUE(fakes.main->run_until([&] { return session->latest().has_value(); }));
    const apple::ScanUpdate before = *session->latest();
    EXPECT_TRUE(run(fakes, session->stopAndWait()));
    EXPECT_FALSE(session->engine());
    EXPECT_FALSE(session->isRunning());
    EXPECT_FALSE(session->isCancelling());
    ASSERT_TRUE(session->latest().has_value());
    EXPECT_FALSE(session->latest()->terminal) << "the stop keeps the last update before it";
    // Not an equality: more updates may be delivered between the copy above and the stop.
    EXPECT_LE(before.sequence, session->latest()->sequence);
    // Runs whatever was still queued, including a possible terminal update of the stopped scan,
    // which must not reach the session's state.
    fakes.drain();
    EXPECT_FALSE(session->latest()->terminal) << "deliveries after the stop change nothing";
}

// ---------------------------------------------------------------- delivery

apple::ScanUpdate update(std::uint64_t sequence, bool terminal = false,
                         std::optional<std::string> error = std::nullopt) {
    return apple::ScanUpdate{sequence, "{\"sequence\":" + std::to_string(sequence) + "}", terminal, std::move(error),
                             "/d.quillmere"};
}

TEST(Delivery, TheObserverKeepsOnlyTheNewestAndNothingAfterTheEnd) {
    Fakes fakes;
    std::vector<std::uint64_t> delivered;
    auto observer = std::make_shared<MainActorObserver>(
        fakes.host.scheduler.main, [&](apple::ScanUpdate u) { delivered.push_back(u.sequence); });
    // Updates come from another thread, as an engine would send them. The join makes sure all
    // three are in before the main queue is looked at, and the vector is filled only when that
    // queue is pumped.
    std::thread([&] {
        observer->updated(update(1));
        observer->updated(update(2));
        observer->updated(update(3));
    }).join();
    EXPECT_EQ(fakes.main->queued(), 1u) << "one delivery for three updates";
    fakes.main->run_pending();
    EXPECT_EQ(delivered, std::vector<std::uint64_t>{3});
    std::thread([&] {
        observer->updated(update(7));
        observer->updated(update(5));  // older than the pending one
    }).join();
    fakes.main->run_pending();
    std::thread([&] {
        // The observer compares only with an update still waiting, and 7 has been delivered, so 5
        // is taken. The terminal 9 then replaces it before delivery and 10 comes after the end,
        // which leaves 3, 7, 9.
        observer->updated(update(5));  // accepted: nothing pending
        observer->updated(update(9, true));
        observer->updated(update(10));
    }).join();
    fakes.main->run_pending();
    EXPECT_EQ(delivered, (std::vector<std::uint64_t>{3, 7, 9}));
}

TEST(Delivery, TheSessionAppliesOnlyNewerUpdates) {
    Fakes fakes;
    // The factory is only there to build the session. No start is made; the updates go straight
    // into receive().
    auto session = DocumentSession::create(fakes.host, [](apple::ScanRequest, std::shared_ptr<apple::ScanObserver>) {
        return apple::Result<EngineSession>(err(apple::EngineError::busy()));
    });
    // Here the session compares with the last update it applied: after 7, both 5 and a second 7
    // are ignored. This catches the older updates that the observer lets through.
    session->receive(update(7));
    session->receive(update(5));
    session->receive(update(7));
    EXPECT_EQ(session->latest()->sequence, 7u);
    session->receive(update(9, true, "Disk on fire"));
    EXPECT_EQ(session->error(), std::optional<std::string>("Disk on fire"));
    // 10 is newer than 9, but 9 was terminal, and that outweighs the sequence.
    session->receive(update(10));
    EXPECT_EQ(session->latest()->sequence, 9u) << "nothing after a terminal update";
}

}  // namespace
}  // namespace quillmere::production
