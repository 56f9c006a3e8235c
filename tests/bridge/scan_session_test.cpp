// The scan session: start refusals, the updates and their order, the final
// state of the document for every way a scan ends, cancel, wait, release,
// and real scans of temporary trees.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include "bridge/bridge_fixture.h"
#include "bridge/scan_session.h"
#include "cli/failing_writes.h"
#include "core/scan_fakes.h"
#include "saved/refused_writes.h"
#include "saved/saved.h"
#include "platform/thread_name.h"
#include "support/full_disk.h"
#include "support/temp_dir.h"

namespace quillmere::apple {
namespace {

namespace fs = std::filesystem;
using fixture::Log;
using fixture::Recorder;
using ScanFn = ScanRuntime::ScanFunction;
using quillmere::testing::TempDir;

// ---------------------------------------------------------------- seams

scan::FileRecord unsupported(std::string path) {
    // An unsupported record carries no metrics and the store still takes it, which makes it the
    // cheapest record to send. Contrast refused_record(), where the status Ok without metrics is
    // refused.
    scan::FileRecord r;
    r.relative_path = std::move(path);
    r.status = scan::Status::Unsupported;
    return r;
}

// Hands `records` to the sink, then ends with a summary of `status`.
ScanFn records_then(scan::ScanStatus status, std::size_t records = 2) {
    // The captures are copies, because the returned function runs on the session's save thread
    // after this call has returned.
    return [=](const fs::path&, const std::optional<fs::path>&, const scan::ScanOptions& options,
               const scan::RecordSink& sink) -> quillmere::Result<scan::ScanSummary, scan::Error> {
        scan::ScanSummary summary = scan::new_summary(options);
        for (std::size_t i = 0; i < records; ++i) {
            const scan::FileRecord r = unsupported("f" + std::to_string(i) + ".bin");
            if (auto sent = sink(r); !sent) {
                // A failed sink ends the scan the way the pipeline does: cancel the shared control
                // first, then return the sink's own error so that the session can report it.
                options.control.cancel();
                return err(sent.error());
            }
            (void)summary.add(r);
        }
        // The status is set apart from the records added, so a summary that counts stored records
        // can still say Cancelled or Failed without a cancel having been asked for.
        summary.status = status;
        return summary;
    };
}

// One record, then waits for the cancel and ends cancelled.
ScanFn until_cancelled() {
    // This function has no other way out than the cancel. A test that uses it must cancel,
    // interrupt or release the session, or make the owner fail, before it waits; otherwise the
    // wait would not return. The record sent first gives the document something to keep.
    return [](const fs::path&, const std::optional<fs::path>&, const scan::ScanOptions& options,
              const scan::RecordSink& sink) -> quillmere::Result<scan::ScanSummary, scan::Error> {
        (void)sink(unsupported("first.bin"));
        while (!options.control.is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        scan::ScanSummary summary = scan::new_summary(options);
        summary.status = scan::ScanStatus::Cancelled;
        return summary;
    };
}

// One record goes out before the error, so the tests can check that what was stored before a
// failure stays in the document.
ScanFn failing(std::string text) {
    return [=](const fs::path&, const std::optional<fs::path>&, const scan::ScanOptions&,
               const scan::RecordSink& sink) -> quillmere::Result<scan::ScanSummary, scan::Error> {
        (void)sink(unsupported("before.bin"));
        return err(scan::Error::other(text));
    };
}

// The exception leaves the scan function itself, so the session has to turn it into a failed
// ending. The text thrown here is not what the observer gets: the endings test expects
// kWorkerPanicked.
ScanFn throwing() {
    return [](const fs::path&, const std::optional<fs::path>&, const scan::ScanOptions&,
              const scan::RecordSink& sink) -> quillmere::Result<scan::ScanSummary, scan::Error> {
        (void)sink(unsupported("before.bin"));
        throw std::runtime_error("reader blew up");
    };
}

// A record the store refuses ("Verified record lacks metrics"): the sink
// fails, and the pipeline cancels and fails with the sink's error.
ScanFn refused_record() {
    return [](const fs::path&, const std::optional<fs::path>&, const scan::ScanOptions& options,
              const scan::RecordSink& sink) -> quillmere::Result<scan::ScanSummary, scan::Error> {
        (void)sink(unsupported("kept.bin"));
        scan::FileRecord bad = unsupported("bad.pdf");
        // The status Ok claims a verified result, but no metrics are set, and that is what the
        // store refuses.
        bad.status = scan::Status::Ok;
        auto sent = sink(bad);
        // If the store took the bad record after all, the scan ends with an ordinary summary, and
        // the test that expects an error fails on that.
        if (sent) return scan::new_summary(options);
        options.control.cancel();
        return err(sent.error());
    };
}

// Records while the results disk is full: no file may grow (RLIMIT_FSIZE 0,
// SIGXFSZ ignored) until the store has failed, as it does when the disk
// fills mid-scan.
ScanFn disk_fills() {
    return [](const fs::path&, const std::optional<fs::path>&, const scan::ScanOptions& options,
              const scan::RecordSink& sink) -> quillmere::Result<scan::ScanSummary, scan::Error> {
        quillmere::Result<void, scan::Error> sent;
        {
            // The size limit holds for the whole process, so it is confined to this block. It must
            // be lifted before the function returns, because the session still has to write the
            // document's final state.
            testing::FullDisk full_disk(0);
            // The loop goes on until a send fails, since a single record need not reach the disk
            // at once. The bound of 10000 keeps it finite should no send fail.
            for (int i = 0; i < 10000 && sent; ++i) sent = sink(unsupported("f" + std::to_string(i) + ".bin"));
        }
        options.control.cancel();
        if (sent) return scan::new_summary(options);
        return err(sent.error());
    };
}

// ---------------------------------------------------------------- fixture

struct Tree {
    // The order of these members matters: each path is built from the ones declared above it. The
    // directory comes first, so it is also destroyed last.
    TempDir dir;
    fs::path source = dir.path() / "source";
    fs::path folder = dir.path() / "results" / "Scan-1";
    fs::path document = folder / "Results.quillmere";

    Tree() {
        dir.write("source/a.txt", "alpha beta\n");
        dir.write("source/sub/b.txt", "gamma\n");
        // The results folder is created but left empty, because a start that names an output
        // folder with something in it is refused.
        fs::create_directories(folder);
    }

    // The request passes the start's checks as it stands, so a test need only spoil the one thing
    // it is about. The output directory is the document's own parent folder, as the start
    // requires. The paths are read from the members at the time of the call, so change the tree
    // first.
    ScanRequest request() const {
        ScanRequest r;
        r.source = source.string();
        r.document = document.string();
        r.concurrency = 2;
        r.timeout_ms = 5000;
        r.include_zip = true;
        r.output_directory = folder.string();
        return r;
    }
};

// Starts a session and keeps its result together with the log its observer writes to. The log is
// shared with the Recorder, so it can still be read after the session has been refused or
// released.
struct Started {
    std::shared_ptr<Log> log = std::make_shared<Log>();
    Result<std::shared_ptr<ScanSession>> started = err(EngineError::operation("not started"));

    Started(ScanRequest request, const std::shared_ptr<ScanRuntime>& runtime,
        std::function<void(const ScanUpdate&)> on_update = {}) {
        // The callback has to be in place before the start: updates come from the session's owner
        // thread and may arrive before start() has returned.
        log->on_update = std::move(on_update);
        started = ScanSession::start(std::move(request), std::make_shared<Recorder>(log), runtime);
    }
    // Valid only while `started` holds a session. Check started.ok() first, and do not call it
    // after the result has been replaced by an error.
    ScanSession& session() { return *started.value(); }
};

// The document as it was finished: its state, or "running" when it never was.
std::string stored_state(const fs::path& document) {
    auto reader = saved::Reader::open(document);
    if (!reader.ok()) return "unreadable: " + reader.error().message;
    // A document without a finishing time was never closed by its scan, so the stored state is not
    // consulted and "running" is returned instead.
    if (!reader->info.finished_utc) return "running";
    return reader->info.state;
}

std::size_t stored_records(const fs::path& document) {
    auto reader = saved::Reader::open(document);
    // An unreadable document counts as 0 records, the same as an empty one. Tests therefore check
    // stored_state() as well, which tells the two apart.
    if (!reader.ok()) return 0;
    std::size_t n = 0;
    (void)reader->each(false, [&](json::Value&, std::int64_t) -> saved::Result<void> {
        ++n;
        return {};
    });
    return n;
}

// ---------------------------------------------------------------- start

TEST(ScanSessionStart, RefusalsComeInOrderAndLeaveNothing) {
    struct Case {
        const char* name;
        // The change may touch the tree as well as the request, since some refusals depend on what
        // lies on the disk.
        std::function<void(Tree&, ScanRequest&)> change;
        EngineError::Kind kind;
        std::string message;  // empty: any text
    };
    const std::vector<Case> cases = {
        {"bad profile before the concurrency",
         [](Tree&, ScanRequest& r) {
             // Two faults at once: the profile's error must win, which shows that the profiles are
             // read before the numbers are checked.
             r.concurrency = 0;
             r.text_profile_json = "";
         },
         EngineError::Kind::Operation, "EOF while parsing a value at line 1 column 0"},
        {"concurrency 0", [](Tree&, ScanRequest& r) { r.concurrency = 0; }, EngineError::Kind::InvalidInput,
         std::string(msg::kConcurrencyTimeout)},
        {"concurrency 17", [](Tree&, ScanRequest& r) { r.concurrency = 17; }, EngineError::Kind::InvalidInput,
         std::string(msg::kConcurrencyTimeout)},
        {"timeout 0", [](Tree&, ScanRequest& r) { r.timeout_ms = 0; }, EngineError::Kind::InvalidInput,
         std::string(msg::kConcurrencyTimeout)},
        {"missing source", [](Tree& t, ScanRequest& r) { r.source = (t.dir.path() / "gone").string(); },
         EngineError::Kind::Operation, "No such file or directory (os error 2)"},
        {"source is a file", [](Tree& t, ScanRequest& r) { r.source = (t.source / "a.txt").string(); },
         EngineError::Kind::InvalidInput, std::string(msg::kChooseFolder)},
        {"relative document", [](Tree&, ScanRequest& r) { r.document = "Results.quillmere"; },
         EngineError::Kind::InvalidInput, std::string(msg::kAbsoluteDestination)},
        {"upper-case extension",
         [](Tree& t, ScanRequest& r) { r.document = (t.folder / "Results.QUILLMERE").string(); },
         EngineError::Kind::InvalidInput, std::string(msg::kAbsoluteDestination)},
        {"document folder missing",
         [](Tree& t, ScanRequest& r) {
             r.document = (t.dir.path() / "nowhere" / "Results.quillmere").string();
             // The output folder is dropped so that the document's missing parent is the only
             // thing left to refuse.
             r.output_directory.reset();
         },
         EngineError::Kind::Operation, "No such file or directory (os error 2)"},
        {"results in the source through a link",
         [](Tree& t, ScanRequest& r) {
             // The document's path does not start with the source's path, but it leads there
             // through the link. Only a comparison of the resolved paths can find this.
             fs::create_directory_symlink(t.source, t.dir.path() / "link");
             r.document = (t.dir.path() / "link" / "Results.quillmere").string();
             r.output_directory.reset();
         },
         EngineError::Kind::InvalidInput, std::string(msg::kSeparateFolder)},
        {"output folder holds a hidden file",
         [](Tree& t, ScanRequest&) { t.dir.write("results/Scan-1/.hidden", ""); }, EngineError::Kind::InvalidInput,
         std::string(msg::kEmptyScanFolder)},
        {"output folder is a sibling",
         [](Tree& t, ScanRequest& r) {
             // The folder exists and is empty, so emptiness alone is not enough: the output folder
             // must be the one that holds the document.
             fs::create_directories(t.dir.path() / "results" / "Scan-2");
             r.output_directory = (t.dir.path() / "results" / "Scan-2").string();
         },
         EngineError::Kind::InvalidInput, std::string(msg::kEmptyScanFolder)},
        {"empty output folder text", [](Tree&, ScanRequest& r) { r.output_directory = ""; },
         EngineError::Kind::Operation, "No such file or directory (os error 2)"},
        {"document exists",
         [](Tree& t, ScanRequest& r) {
             t.dir.write("results/Scan-1/Results.quillmere", "");
             // With the output folder still named, the existing file would also make that folder
             // non-empty. Without it, the existing document is the one fault.
             r.output_directory.reset();
         },
         EngineError::Kind::InvalidInput, std::string(msg::kNewDestination)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree;
        ScanRequest request = tree.request();
        c.change(tree, request);
        // The entries are counted after the change, because a case may itself put a file in the
        // folder (.hidden, for example). The same count at the end then shows that the refused
        // start left nothing of its own.
        const std::size_t before = std::distance(fs::directory_iterator(tree.folder), fs::directory_iterator());
        auto runtime = std::make_shared<ScanRuntime>(records_then(scan::ScanStatus::Complete));
        Started run(request, runtime);
        ASSERT_FALSE(run.started.ok());
        EXPECT_EQ(run.started.error().kind, c.kind);
        if (!c.message.empty()) {
            EXPECT_EQ(run.started.error().message, c.message);
        }
        EXPECT_TRUE(run.log->released) << "the observer is given back before start returns";
        EXPECT_TRUE(run.log->updates.empty());
        // A refused start must not keep the runtime's flag, or later scans on the same runtime
        // would be turned away as busy.
        EXPECT_FALSE(runtime->active());
        EXPECT_EQ(std::distance(fs::directory_iterator(tree.folder), fs::directory_iterator()), before);
    }
}

TEST(ScanSessionStart, BusyOnlyForARequestThatPassesEveryCheck) {
    Tree first;
    Tree second;
    auto runtime = std::make_shared<ScanRuntime>(until_cancelled());
    Started running(first.request(), runtime);
    ASSERT_TRUE(running.started.ok());
    EXPECT_TRUE(runtime->active());

    // The runtime is busy at this point, yet the invalid request must get its own error. That
    // fixes the order: the checks come first and the busy flag last.
    ScanRequest invalid = second.request();
    invalid.concurrency = 0;
    Started refused(invalid, runtime);
    EXPECT_EQ(refused.started.error(), EngineError::invalid_input(msg::kConcurrencyTimeout));

    Started busy(second.request(), runtime);
    EXPECT_EQ(busy.started.error(), EngineError::busy());
    EXPECT_EQ(busy.started.error().text(), "A scan is already running");
    // The busy refusal comes before the document is created, so the same request can be used again
    // below with another runtime.
    EXPECT_FALSE(fs::exists(second.document));

    // Another runtime has a flag of its own.
    Started elsewhere(second.request(), std::make_shared<ScanRuntime>(records_then(scan::ScanStatus::Complete)));
    ASSERT_TRUE(elsewhere.started.ok());
    ASSERT_TRUE(elsewhere.session().wait().ok());

    // The first scan ends only on a cancel, so without this call the wait below would block.
    running.session().cancel();
    ASSERT_TRUE(running.session().wait().ok());
    EXPECT_FALSE(runtime->active());
}

// ---------------------------------------------------------------- endings

TEST(ScanSessionEnd, FinalStateOfTheDocumentAndTheTerminalUpdate) {
    struct Case {
        const char* name;
        ScanFn scan;
        // Asks the session to interrupt the scan. The stored state must then be "interrupted",
        // although the scan function's own summary says Cancelled.
        bool interrupt;
        std::string state;
        std::optional<std::string> error;  // none: a summary
        std::size_t records;
        // Whether the updates must show a cancellation. It follows the control and not the
        // summary: a summary of Cancelled with the control untouched gives false, while a refused
        // record, whose scan function cancels the control, gives true.
        bool cancelled;
    };
    // A partial scan is stored as "completed", the same as a complete one. The failures keep the
    // record sent before them, hence the count of 1.
    const std::vector<Case> cases = {
        {"complete", records_then(scan::ScanStatus::Complete), false, "completed", std::nullopt, 2, false},
        {"partial", records_then(scan::ScanStatus::Partial), false, "completed", std::nullopt, 2, false},
        {"cancelled summary", records_then(scan::ScanStatus::Cancelled, 1), false, "cancelled", std::nullopt, 1, false},
        {"failed summary", records_then(scan::ScanStatus::Failed, 1), false, "failed", std::nullopt, 1, false},
        {"pipeline failed", failing("Disk on fire"), false, "failed", "Disk on fire", 1, false},
        {"store refused a record", refused_record(), false, "failed", "Verified record lacks metrics", 1, true},
        {"pipeline threw", throwing(), false, "failed", std::string(msg::kWorkerPanicked), 1, false},
        {"interrupted", until_cancelled(), true, "interrupted", std::nullopt, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree;
        auto runtime = std::make_shared<ScanRuntime>(c.scan);
        Started run(tree.request(), runtime);
        ASSERT_TRUE(run.started.ok()) << run.started.error().message;
        ScanSession& session = run.session();
        if (c.interrupt) session.interrupt();
        ASSERT_TRUE(session.wait().ok());

        // By the time wait() returns, the observer has been given back and the flag is clear, so
        // these checks need no waiting of their own.
        EXPECT_TRUE(run.log->released);
        EXPECT_FALSE(runtime->active());
        const auto updates = run.log->seen();
        fixture::expect_well_formed(updates, tree.document.string(), c.cancelled);
        const ScanUpdate& last = updates.back();
        EXPECT_EQ(last.error, c.error);
        auto finished = json::parse(last.progress_json);
        ASSERT_TRUE(finished.ok());
        // The terminal update carries either a summary or an error: a case with an error must have
        // no summary, and one without an error must have it.
        EXPECT_EQ(finished->get("summary") != nullptr, !c.error.has_value());
        EXPECT_EQ(finished->get("scanId")->as_string() ? *finished->get("scanId")->as_string() : "", session.scan_id());

        EXPECT_EQ(stored_state(tree.document), c.state);
        EXPECT_EQ(stored_records(tree.document), c.records);
        fixture::expect_intact(tree.document);
    }
}

// The system's text on a failing results disk names the results folder the
// user chose, not the scan's own folder inside it: while the scan stores its
// records, and when the start stores the scan's settings.
TEST(ScanSessionEnd, AFullResultsDiskNamesTheResultsFolder) {
    Tree tree;
    auto runtime = std::make_shared<ScanRuntime>(disk_fills());
    Started run(tree.request(), runtime);
    ASSERT_TRUE(run.started.ok()) << run.started.error().message;
    ASSERT_TRUE(run.session().wait().ok());
    const auto updates = run.log->seen();
    ASSERT_FALSE(updates.empty());
    ASSERT_TRUE(updates.back().error.has_value());
    // The scan's folder is results/Scan-1, so its parent, results, is the name expected in the
    // text.
    const std::string prefix = "Results folder " + tree.folder.parent_path().string() + ": ";
    // A search that may only match at position 0 is a test for "starts with". The system's words
    // after the prefix are left open, but the size check below demands that there are some.
    EXPECT_EQ(updates.back().error->rfind(prefix, 0), 0u) << *updates.back().error;
    EXPECT_GT(updates.back().error->size(), prefix.size());

    Tree settings;
    // Here the writes fail on the log beside the document, before a scan is running, so the error
    // comes from start() itself and not through the observer.
    testing::FailingWrites failing(settings.document.string() + "-wal");
    Started refused(settings.request(), std::make_shared<ScanRuntime>(records_then(scan::ScanStatus::Complete)));
    ASSERT_FALSE(refused.started.ok());
    EXPECT_EQ(refused.started.error().message,
              "Results folder " + settings.folder.parent_path().string() + ": Input/output error (os error 5)");
}

// The observer may open the finished document and start the next scan from
// inside the terminal update.
TEST(ScanSessionEnd, TerminalUpdateComesAfterTheDocumentAndTheFlag) {
    Tree tree;
    Tree next;
    auto runtime = std::make_shared<ScanRuntime>(records_then(scan::ScanStatus::Complete));
    std::string state_seen;
    // This starts as true, so the test fails if the terminal update never sets it.
    bool active_seen = true;
    // The second start happens inside the callback, so there is no result until then. An empty
    // value afterwards means that the terminal update never came.
    std::optional<Result<std::shared_ptr<ScanSession>>> second;
    auto second_log = std::make_shared<Log>();
    // The callback writes to the test's variables from the owner thread. They are read only after
    // wait() has returned, which is after the terminal update, so no lock is needed.
    Started run(tree.request(), runtime, [&](const ScanUpdate& u) {
        if (!u.terminal) return;
        state_seen = stored_state(tree.document);
        active_seen = runtime->active();
        // This start uses the same runtime, so it would be refused as busy if the flag were still
        // held during the terminal update.
        second.emplace(ScanSession::start(next.request(), std::make_shared<Recorder>(second_log), runtime));
    });
    ASSERT_TRUE(run.started.ok());
    ASSERT_TRUE(run.session().wait().ok());
    EXPECT_EQ(state_seen, "completed");
    EXPECT_FALSE(active_seen);
    ASSERT_TRUE(second.has_value());
    ASSERT_TRUE(second->ok()) << second->error().message;
    ASSERT_TRUE(second->value()->wait().ok());
    EXPECT_EQ(stored_state(next.document), "completed");
}

// The owner and save threads run under names the platform keeps whole and
// tells apart.
TEST(ScanSessionEnd, OwnerAndSaveThreadsHaveDistinctNames) {
    // Gives the calling thread's name as the system has it, or an empty text if the name cannot be
    // read, which then fails the comparisons below.
    const auto current = [] {
        char name[64] = {};
        return ::pthread_getname_np(::pthread_self(), name, sizeof name) == 0 ? std::string(name) : std::string();
    };
    std::string save_name;
    std::string owner_name;
    // The scan function runs on the save thread and the observer's callback on the owner thread,
    // so each can record the name of the thread it is on. The ready-made scan is captured as
    // `inner` and does the actual work.
    const ScanFn scan = [&, inner = records_then(scan::ScanStatus::Complete)](const fs::path& root, const std::optional<fs::path>& excluded,
                                                              const scan::ScanOptions& options,
                                                              const scan::RecordSink& sink) {
        save_name = current();
        return inner(root, excluded, options, sink);
    };
    Tree tree;
    Started run(tree.request(), std::make_shared<ScanRuntime>(scan), [&](const ScanUpdate& u) {
        if (u.terminal) owner_name = current();
    });
    ASSERT_TRUE(run.started.ok());
    ASSERT_TRUE(run.session().wait().ok());
    EXPECT_EQ(owner_name, platform::thread_name_for(kOwnerThreadName));
    EXPECT_EQ(save_name, platform::thread_name_for(kSaveThreadName));
    EXPECT_NE(owner_name, save_name);
    // The literal names guard the lengths: 14 and 13 characters, within the 15 that Linux keeps of
    // a thread name. A longer pair with a common beginning could be cut to the same text.
    EXPECT_EQ(owner_name, "qm-apple-owner");
    EXPECT_EQ(save_name, "qm-apple-save");
}

// The owner thread's probe points make the three cancellation timings exact.
TEST(ScanSessionEnd, CancellationTimings) {
    struct Case {
        const char* name;
        ScanFn scan;
        bool save_ends_first;                 // the loop starts after the save thread ended
        std::optional<OwnerStage> cancel_at;  // where the control is cancelled
        std::size_t updates;                  // 0: any number
        std::string state;
    };
    // The counts show what a late cancel does: it adds one update, 3 instead of 2, but the save
    // thread has already ended with a complete summary, so the document stays "completed".
    const std::vector<Case> cases = {
        {"ends before the first pass", records_then(scan::ScanStatus::Complete), true, std::nullopt, 2, "completed"},
        {"cancel before the first pass", until_cancelled(), false, OwnerStage::LoopStart, 0, "cancelled"},
        {"cancel after the save thread", records_then(scan::ScanStatus::Complete), true, OwnerStage::BeforeAcknowledge, 3,
         "completed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree;
        auto runtime = std::make_shared<ScanRuntime>(c.scan, [&](const OwnerProbe& probe) {
            // An empty cancel_at compares unequal to every stage, so the case without one never
            // cancels.
            if (probe.stage == c.cancel_at) probe.control.cancel();
            // The owner thread is held here until the save thread has ended. Its first pass then
            // finds the scan already over, which makes the number of updates exact.
            if (probe.stage == OwnerStage::LoopStart && c.save_ends_first) {
                while (!probe.save_ended.load()) std::this_thread::yield();
            }
        });
        Started run(tree.request(), runtime);
        ASSERT_TRUE(run.started.ok());
        ASSERT_TRUE(run.session().wait().ok());
        const auto updates = run.log->seen();
        fixture::expect_well_formed(updates, tree.document.string(), c.cancel_at.has_value());
        if (c.updates != 0) {
            EXPECT_EQ(updates.size(), c.updates);
        }
        if (c.cancel_at == OwnerStage::LoopStart) {
            // With the cancel made before the first pass, the request for it must come directly
            // after the first update, ahead of further progress. The total is left open because it
            // depends on timing.
            EXPECT_EQ(fixture::event_type(updates[1]), "cancellationRequested");
        }
        EXPECT_EQ(stored_state(tree.document), c.state);
    }
}

TEST(ScanSessionEnd, CancelFromAnotherThreadReachesTheScan) {
    Tree tree;
    auto runtime = std::make_shared<ScanRuntime>(until_cancelled());
    Started run(tree.request(), runtime);
    ASSERT_TRUE(run.started.ok());
    // Two updates show that the session is under way, so the cancel really comes from outside
    // during a running scan and not before it.
    ASSERT_TRUE(run.log->wait_for([&] { return run.log->updates.size() >= 2; }));
    run.session().cancel();
    // The second call is deliberate: cancelling again must be accepted and must not change how the
    // scan ends.
    run.session().cancel();
    ASSERT_TRUE(run.log->wait_terminal());
    ASSERT_TRUE(run.session().wait().ok());
    fixture::expect_well_formed(run.log->seen(), tree.document.string(), true);
    EXPECT_EQ(stored_state(tree.document), "cancelled");
}

TEST(ScanSessionEnd, OwnerFailureCancelsJoinsAndFailsTheFirstWait) {
    Tree tree;
    auto runtime = std::make_shared<ScanRuntime>(until_cancelled(), [](const OwnerProbe& probe) {
        // The owner fails before its loop, while the scan waits for a cancel that the test never
        // sends. If the failure did not itself cancel the scan, the wait below would never return.
        if (probe.stage == OwnerStage::LoopStart) throw std::runtime_error("observer vanished");
    });
    Started run(tree.request(), runtime);
    ASSERT_TRUE(run.started.ok());
    // The failure is reported once, to the first wait. With the owner gone the observer gets no
    // terminal update, yet the document is still finished, as "cancelled", because the save thread
    // ends in the ordinary way.
    EXPECT_EQ(run.session().wait().error(), EngineError::operation(msg::kOwnerPanicked));
    EXPECT_TRUE(run.session().wait().ok()) << "later waits return at once";
    EXPECT_TRUE(run.log->released);
    EXPECT_FALSE(runtime->active());
    for (const ScanUpdate& u : run.log->seen()) EXPECT_FALSE(u.terminal);
    EXPECT_EQ(stored_state(tree.document), "cancelled");
}

TEST(ScanSessionEnd, TwoWaitsAtOnceBothReturnAfterTheTerminalUpdate) {
    Tree tree;
    Started run(tree.request(), std::make_shared<ScanRuntime>(until_cancelled()));
    ASSERT_TRUE(run.started.ok());
    std::shared_ptr<ScanSession> session = run.started.value();
    // Both waiting threads add to these counters, so they are atomic.
    std::atomic<int> ok{0};
    std::atomic<int> saw_terminal{0};
    auto waiter = [&] {
        if (session->wait().ok()) ++ok;
        // This looks at the log only after wait() has returned. If either thread were let go
        // before the terminal update, its count would be missing and the total would not reach 2.
        if (!run.log->seen().empty() && run.log->seen().back().terminal) ++saw_terminal;
    };
    std::thread a(waiter);
    std::thread b(waiter);
    // Either thread may or may not have reached wait() by now. Both must return in either order of
    // events.
    session->cancel();
    a.join();
    b.join();
    EXPECT_EQ(ok.load(), 2);
    EXPECT_EQ(saw_terminal.load(), 2);
}

TEST(ScanSessionEnd, ReleasingARunningSessionCancelsItAndTheOwnerFinishes) {
    Tree tree;
    auto runtime = std::make_shared<ScanRuntime>(until_cancelled());
    Started run(tree.request(), runtime);
    ASSERT_TRUE(run.started.ok());
    // The id is copied now, because the session can no longer be asked once it is released.
    const std::string id = run.session().scan_id();
    run.started = err(EngineError::operation("released"));  // the last reference goes
    // There is no session left to wait on, so the test waits for the observer to be given back,
    // which the owner thread does at its end.
    ASSERT_TRUE(run.log->wait_released());
    const auto updates = run.log->seen();
    fixture::expect_well_formed(updates, tree.document.string(), true);
    EXPECT_EQ(stored_state(tree.document), "cancelled");
    EXPECT_FALSE(runtime->active());
    auto reader = saved::Reader::open(tree.document);
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(reader->info.scan_id, id);
}

// ---------------------------------------------------------------- real scans

TEST(ScanSessionScan, ScansATreeIntoTheDocumentLeavingItsOwnFolderOut) {
    struct Case {
        const char* name;
        bool results_inside_source;
        bool output_folder;
    };
    for (const Case c : {Case{"results beside the source", false, true}, Case{"results inside the source", true, true},
                         Case{"no output folder named", false, false}}) {
        SCOPED_TRACE(c.name);
        Tree tree;
        if (c.results_inside_source) {
            // This moves the results under the source. It has to happen before tree.request() is
            // called, which takes its paths from these members.
            tree.folder = tree.source / "Results" / "Scan-1";
            tree.document = tree.folder / "Results.quillmere";
            fs::create_directories(tree.folder);
        }
        ScanRequest request = tree.request();
        // Without an output folder the start has only the document's path to go by. The scan must
        // work the same way.
        if (!c.output_folder) request.output_directory.reset();
        request.duplicates = true;
        Started run(request, std::make_shared<ScanRuntime>());
        ASSERT_TRUE(run.started.ok()) << run.started.error().message;
        ASSERT_TRUE(run.session().wait().ok());
        fixture::expect_well_formed(run.log->seen(), tree.document.string(), false);
        EXPECT_EQ(run.log->seen().back().error, std::nullopt);

        auto reader = saved::Reader::open(tree.document);
        ASSERT_TRUE(reader.ok());
        EXPECT_EQ(reader->info.state, "completed");
        // The stored source is the resolved path. Temporary folders may lie behind a link, as on
        // macOS, so the expected path is resolved too.
        EXPECT_EQ(reader->info.source, std::optional<std::string>(fs::canonical(tree.source).string()));
        ASSERT_TRUE(reader->settings());
        EXPECT_EQ(reader->settings()->concurrency, 2u);
        EXPECT_TRUE(reader->settings()->duplicates);
        std::vector<std::string> paths;
        ASSERT_TRUE(reader->each(true, [&](json::Value& r, std::int64_t) -> saved::Result<void> {
            // The scan also looks for duplicates, so records of other types may be handed over.
            // Only file records have their paths collected.
            if (r.get("recordType") && *r.get("recordType")->as_string() == "file")
                paths.push_back(*r.get("relativePath")->as_string());
            return {};
        }).ok());
        // In the case with the results inside the source, the document lies within the scanned
        // tree. Its absence from this list shows that the scan left its own folder out.
        EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "sub/b.txt"}));
        fixture::expect_intact(tree.document);
    }
}

// The disk takes no more of the document's file once the scan's end is
// committed (its log cannot be folded into it): the scan ends with its
// summary and no error, and the document is the completed scan it is, its
// log beside it, read with it.
TEST(ScanSessionScan, AScanWhoseLastFoldFailsEndsWithItsSummary) {
    Tree tree;
    // The folder is resolved rather than the document, which does not exist yet and so cannot be
    // resolved itself. The refusal below is set for this one path, so it has to be the real one.
    const fs::path document = fs::canonical(tree.folder) / tree.document.filename();
    // The session is created inside the block below but examined after it, so it is held in an
    // optional that outlives the block.
    std::optional<Started> run;
    {
        // The refusal is in force from before the start until the session has ended. It is lifted
        // at the end of the block, before the document is opened again for reading.
        quillmere::testing::RefusedWrites refused(document.string());
        run.emplace(tree.request(), std::make_shared<ScanRuntime>());
        ASSERT_TRUE(run->started.ok()) << run->started.error().message;
        ASSERT_TRUE(run->session().wait().ok());
    }
    const auto updates = run->log->seen();
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates.back().error, std::nullopt);
    auto finished = json::parse(updates.back().progress_json);
    ASSERT_TRUE(finished.ok());
    const json::Value* summary = finished->get("summary");
    ASSERT_NE(summary, nullptr) << updates.back().progress_json;
    ASSERT_NE(summary->get("status"), nullptr);
    EXPECT_EQ(*summary->get("status"), json::Value("complete"));
    std::error_code ec;
    EXPECT_GT(fs::file_size(document.string() + "-wal", ec), 0u) << "the log stays beside the file";
    EXPECT_EQ(stored_state(document), "completed");
    EXPECT_EQ(stored_records(document), 2u);
}

// A record the document cannot hold (its payload past 4 MiB) is kept in its
// refused form, and the session's scan goes on to the end.
TEST(ScanSessionScan, ARecordPastTheSavedBoundIsKeptAsAResourceLimit) {
    Tree tree;
    // The scan function below refers to these readers from the save thread, so they are declared
    // before the session and outlive it.
    quillmere::testing::FakeReaders readers;
    readers.table().text = [](const readers::Path& p, const readers::Work&, const pages::TextProfile&, bool) {
        readers::TextCounts counts{scan::ReaderOutcome{quillmere::testing::estimated_pages(1), scan::Status::Ok, {}},
                                   std::nullopt};
        // The message alone is 4194304 bytes, which is 4 * 1024 * 1024 or exactly 4 MiB. The rest
        // of the record's JSON takes the payload past the bound. The other file stays small, to
        // show that the scan goes on.
        if (p.filename() == "a.txt") counts.outcome.messages = {std::string(4194304, 'w')};
        return counts;
    };
    // The real pipeline runs in this process with the fake readers in place of the real ones, so
    // the oversized record takes the same way to the store as a real one.
    const ScanFn with_fakes = [&](const fs::path& root, const std::optional<fs::path>& excluded,
                                  const scan::ScanOptions& options, const scan::RecordSink& sink) {
        return scan::scan_in_process(root, excluded, std::nullopt, options, sink, readers.env());
    };
    Started run(tree.request(), std::make_shared<ScanRuntime>(with_fakes));
    ASSERT_TRUE(run.started.ok()) << run.started.error().message;
    ASSERT_TRUE(run.session().wait().ok());
    EXPECT_EQ(run.log->seen().back().error, std::nullopt);

    auto reader = saved::Reader::open(tree.document);
    ASSERT_TRUE(reader.ok()) << reader.error().message;
    EXPECT_EQ(reader->info.state, "completed");
    std::map<std::string, json::Value> stored;
    ASSERT_TRUE(reader->each(true, [&](json::Value& r, std::int64_t) -> saved::Result<void> {
        stored[*r.get("relativePath")->as_string()] = r;
        return {};
    }).ok());
    // Two entries mean that the oversized record was replaced and not dropped.
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(*stored["a.txt"].get("status"), json::Value("resourceLimit"));
    EXPECT_EQ(*stored["a.txt"].get("warnings"), *json::parse(R"(["Saved record exceeds 4 MiB"])"));
    // The reader had counted one page, but the refused form keeps no page count; only the path,
    // the new status and the warning are checked as kept.
    EXPECT_EQ(stored["a.txt"].get("pageCount"), nullptr);
    EXPECT_EQ(*stored["sub/b.txt"].get("status"), json::Value("ok"));
}

}  // namespace
}  // namespace quillmere::apple
