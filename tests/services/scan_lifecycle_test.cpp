// The scan road through the command service (start_scan, scan_update, the
// finish with its automatic reports) and the saved-scan commands built on
// it (open_scan, export_saved), over real scans of small trees.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "saved/saved.h"
#include "services/apple_service.h"
#include "services/service_fixture.h"
#include "support/full_disk.h"
#include "support/temp_dir.h"

namespace quillmere::production {
namespace {

namespace fs = std::filesystem;
using fixture::error_of;
using fixture::Fakes;
using fixture::js;
using fixture::parse;
using testing::TempDir;

// TMPDIR names `folder` for as long as the object lives.
class TemporaryFolder {
public:
    // Changes the environment of the whole process, so code on any thread that reads TMPDIR
    // meanwhile sees the new folder. Nested objects must end in reverse order, since each puts
    // back what it found.
    explicit TemporaryFolder(const fs::path& folder) {
        // Copied into a string before the set, because setenv may invalidate the pointer that
        // getenv returned.
        if (const char* old = std::getenv("TMPDIR")) before_ = old;
        ::setenv("TMPDIR", folder.c_str(), 1);
    }
    // Unset and empty are different states: a variable that was missing is removed again, while
    // one that held an empty text gets that text back.
    ~TemporaryFolder() {
        if (before_) ::setenv("TMPDIR", before_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

private:
    // Empty when TMPDIR was not set at construction.
    std::optional<std::string> before_;
};

// Counts direct children only, files and folders alike. A folder that does not exist makes the
// iterator throw, so a count of zero also shows that the folder is there.
std::size_t entries(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// The keys of an object in the order the text writes them.
std::vector<std::string> key_order(const std::string& object_text) {
    // A text that does not parse gives an empty list besides the failed expectation, so a caller's
    // comparison with expected keys fails too. The keys are built as strings of their own because
    // the document ends with this function.
    std::vector<std::string> keys;
    auto doc = json::Document::parse(object_text);
    EXPECT_TRUE(doc.ok()) << object_text;
    if (!doc.ok()) return keys;
    (void)doc->root().read_members([&](const json::Member& m) -> json::Outcome {
        keys.emplace_back(m.key());
        // The empty outcome counts as success and lets the reading go on to the next member.
        return {};
    });
    return keys;
}

// The state each recent scan shows, by scan id.
std::map<std::string, std::string> recent_states(const std::vector<RecentScan>& recents) {
    // With a repeated id the later entry wins. Callers index the result with [], so an id that is
    // missing reads as an empty state and fails the comparison rather than crashing.
    std::map<std::string, std::string> states;
    for (const RecentScan& entry : recents) states[entry.id] = entry.state;
    return states;
}

// Gives each test a two-file source tree, a results folder and a service over fakes. The fakes
// outlive any one service, so make_service doubles as a restart of the program: what was persisted
// stays, what the old service held in memory goes. Tests start a scan with start, then drive its
// finish by polling scan_update through poll_to_end.
class Road : public ::testing::Test {
protected:
    // The results folder is made before any scan, so that entries(results()) can count it even
    // when the start under test is refused.
    Road() {
        dir.write("src/a.txt", "alpha beta gamma\n");
        dir.write("src/sub/b.csv", "x,y\n1,2\n");
        fs::create_directories(results());
        make_service();
    }
    // Runs while all members still exist. The cancel in retire_service is what ends a scan held at
    // the gate; the release afterwards frees anything that still waits there, and the last drain
    // runs what that sets off.
    ~Road() override {
        retire_service();
        if (gate) gate->release();
        fakes.drain();
    }
    // Stops the service's scan and lets its finishing work and pool tasks end
    // before the service goes: they hold the service.
    void retire_service() {
        // There is no service on the first call from the constructor, nor after a test has reset
        // it.
        if (!service) return;
        service->document->cancel();
        (void)fixture::run(fakes, service->document->stopAndWait());
        fakes.drain();
    }
    // A test that needs another engine sets fakes.host.engine first and then calls this. The old
    // service is retired before it is replaced, and the new one starts with no choices but the
    // source.
    void make_service() {
        retire_service();
        service = std::make_unique<AppleService>((dir.path() / "Quillmere").string(), fakes.defaults, fakes.host);
        // Stands for the user's pick of the folder. A start whose source is not exactly this text
        // is refused with the request to use the native picker.
        service->choices["source"] = source();
    }
    std::string source() const { return (dir.path() / "src").string(); }
    // Lies under the folder the service is constructed with, which is why a scan may write here
    // without an entry in choices.
    fs::path results() const { return dir.path() / "Quillmere" / "Results"; }
    Outcome<std::string> cmd(const std::string& name, const std::string& args = "{}") {
        return fixture::call(fakes, *service, name, args);
    }
    // The concurrency is text that goes into the JSON as it stands, so a test can send a wrong
    // type: "\"4\"" becomes a JSON string where a number belongs. The extra text must begin with
    // its own comma, as it follows the last member.
    struct Settings {
        std::string concurrency = "4";
        bool automaticConcurrency = true;
        bool automaticReports = true;
        std::string extra = {};
    };
    // Gives bare members without braces, ready to be placed after the source and destination
    // inside the request object.
    static std::string settings(const Settings& s) {
        return std::string(R"("includeZip":true,"duplicates":false,"automaticConcurrency":)") +
               (s.automaticConcurrency ? "true" : "false") + R"(,"concurrency":)" + s.concurrency +
               R"(,"timeoutSeconds":120,"automaticReports":)" + (s.automaticReports ? "true" : "false") +
               R"(,"pathOrder":false)" + s.extra;
    }
    static std::string settings() { return settings(Settings{}); }
    // The settings go in last, and the two closing braces end the request and the argument object
    // around it.
    std::string start_args(const std::string& settings_text) const {
        return R"({"request":{"source":)" + js(source()) + R"(,"destination":)" + js(results().string()) + "," +
               settings_text + "}}";
    }
    // Starts a scan; its id.
    std::string start(const std::string& settings_text) {
        auto reply = cmd("start_scan", start_args(settings_text));
        // An EXPECT rather than an ASSERT, since gtest's fatal assertions need a function that
        // returns void. A failed start therefore returns an empty id, which callers can check.
        EXPECT_TRUE(reply.ok()) << error_of(reply);
        if (!reply) return {};
        EXPECT_EQ(key_order(*reply), std::vector<std::string>{"scanId"});
        return *parse(*reply).get("scanId")->as_string();
    }
    // Polls until the terminal reply; the replies seen on the way.
    std::vector<std::string> poll_to_end(const std::string& id) {
        // A reply is terminal when it has a document or an error; "null" and progress replies keep
        // the loop going. The first poll after the scan's end also starts the finish, so a test
        // that must act before the finish has to wait by other means. The list is empty if the
        // first poll is refused.
        std::vector<std::string> seen;
        // The bound turns a scan that never ends into a failing test: 100000 rounds of up to 2 ms
        // are about 200 seconds of waiting.
        for (int i = 0; i < 100000; ++i) {
            auto reply = cmd("scan_update", R"({"scanId":)" + js(id) + "}");
            EXPECT_TRUE(reply.ok()) << error_of(reply);
            if (!reply) break;
            seen.push_back(*reply);
            if (parse(*reply).get("document") || parse(*reply).get("error")) break;
            // The condition is never true, so this runs the main queue for the full 2 ms. The
            // finish needs those turns to make progress between polls.
            fakes.main->run_until([] { return false; }, std::chrono::milliseconds(2));
        }
        return seen;
    }

    // Members are destroyed in reverse order: the service goes first, while the fakes it uses and
    // the folder on disk are still there.
    TempDir dir;
    Fakes fakes;
    // Null unless a test holds its engine at a gate; the destructor releases it only when set.
    std::shared_ptr<fixture::Gate> gate;
    std::unique_ptr<AppleService> service;
};

// Each case gets past the checks that refused the ones before it and stops at a later one, so the
// table pins the order of the checks as well as their texts.
TEST_F(Road, StartScanRefusalsInOrder) {
    struct Case {
        std::string args;
        std::string error;
    };
    const std::string admitted_dest = R"(,"destination":)" + js(results().string());
    // The third case has a destination that was never admitted, yet the missing source is what
    // gets reported: the source comes first. In the fourth, one added slash is enough for a
    // refusal, since the picked path is compared as text. The last two separate a value of the
    // wrong type from a number out of range.
    const std::vector<Case> cases = {
        {"{}", "Invalid scan settings"},
        {R"({"request":[1]})", "Invalid scan settings"},
        {R"({"request":{"destination":"/x"}})", "Missing source"},
        {R"({"request":{"source":)" + js(source() + "/") + "}}", "Choose this location with the native picker"},
        {R"({"request":{"source":)" + js(source()) + "}}", "Missing destination"},
        {R"({"request":{"source":)" + js(source()) + R"(,"destination":"/elsewhere"}})",
         "Choose this location with the native picker"},
        {R"({"request":{"source":)" + js(source()) + admitted_dest + "}}", "Missing value at includeZip"},
        {start_args(settings({.concurrency = "\"4\""})), "Expected an integer that fits in 64 bits at concurrency"},
        {start_args(settings({.concurrency = "0", .automaticConcurrency = false})),
         "Check page settings, extension rules, workers and timeout"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(cmd("start_scan", c.args)), c.error) << c.args;
    EXPECT_EQ(entries(results()), 0u) << "no Scan- folder for a refused start";
    EXPECT_FALSE(service->mutating);
    // The path is picked and does exist, so it passes the picker check and the settings are read;
    // only then is it found not to be a folder. That is why the intake already holds the source
    // and the options.
    dir.write("src-file", "x");
    service->choices["source"] = (dir.path() / "src-file").string();
    EXPECT_EQ(error_of(cmd("start_scan", R"({"request":{"source":)" + js((dir.path() / "src-file").string()) +
                                              admitted_dest + "," + settings({.extra = R"(,"includeCloudOnly":"true")"}) + "}}")),
              "Choose an available source folder");
    EXPECT_EQ(service->intake.source(), std::optional<std::string>((dir.path() / "src-file").string()))
        << "the intake keeps what was submitted";
    EXPECT_FALSE(service->intake.options().includeCloudOnly) << "\"true\" as text counts as false";
    EXPECT_EQ(entries(results()), 0u);
}

// Every read of the scan's document copies it into the temporary folder: a
// start without one it can use makes nothing, and says which folder it is,
// as the command line does.
TEST_F(Road, AStartWithoutAUsableTemporaryFolderMakesNothing) {
    dir.write("tmp-file", "a file where the temporary folder goes");
    // Two ways to be unusable, each with its own system error: a path that does not exist (2) and
    // a regular file in the folder's place (20).
    const std::pair<fs::path, std::string> cases[] = {
        {dir.path() / "no-tmp",
         "Temporary folder " + (dir.path() / "no-tmp").string() + ": No such file or directory (os error 2)"},
        {dir.path() / "tmp-file",
         "Temporary folder " + (dir.path() / "tmp-file").string() + ": Not a directory (os error 20)"},
    };
    for (const auto& [folder, error] : cases) {
        SCOPED_TRACE(folder.string());
        // Lives for one round of the loop, so the earlier TMPDIR is back before the next case and
        // before the start after the loop.
        TemporaryFolder tmp(folder);
        EXPECT_EQ(error_of(cmd("start_scan", start_args(settings()))), error);
        EXPECT_EQ(entries(results()), 0u) << "no Scan- folder";
        EXPECT_TRUE(service->intake.recents().empty());
        EXPECT_FALSE(service->mutating);
    }
    // Uses the same service as the refused starts, which shows they left nothing behind that
    // blocks a later one.
    EXPECT_FALSE(start(settings()).empty()) << "with the folder back, the scan starts";
    fakes.drain();
}

// A full temporary folder is not the saved scan's fault: the finish, the
// summary and an open name the folder, and the settle keeps the entry
// running until a later one can read the document.
TEST_F(Road, APrivateCopyThatFailsNamesTheTemporaryFolder) {
    const fs::path tmp = dir.path() / "tmp";
    fs::create_directories(tmp);
    // Stays in force to the end of the test, so the later restart uses this same folder, then with
    // room in it.
    TemporaryFolder own(tmp);
    const std::string id = start(settings({.automaticReports = false}));
    // Waits on the session rather than polling: a poll would start the finish now, while there is
    // still room for the copy.
    ASSERT_TRUE(fakes.main->run_until(
        [&] { return service->document->latest() && service->document->latest()->terminal; }));
    const std::string document = service->document->latest()->document;
    // Error 27 is EFBIG, a write past the allowed file size, and the message passes the system's
    // text on unchanged.
    const std::string full = "Temporary folder " + tmp.string() + ": File too large (os error 27)";
    {
        // Room for the copy's folder and its owner mark, not for the copy.
        testing::FullDisk full_disk(4096);
        // The first poll after the scan's end starts the finish, which has to read the document
        // and cannot copy it. The summary and the open below fail at the same step.
        const std::string terminal = poll_to_end(id).back();
        EXPECT_EQ(*parse(terminal).get("error")->as_string(), full) << terminal;
        EXPECT_EQ(error_of(cmd("recent_scan_summary", R"({"path":)" + js(document) + R"(,"scanId":)" + js(id) + "}")),
                  full);
        EXPECT_EQ(error_of(cmd("open_scan", R"({"path":)" + js(document) + "}")), full);
        EXPECT_EQ(recent_states(service->intake.recents())[id], "running") << "the finish recorded nothing";
        EXPECT_TRUE(fixture::run(fakes, service->close()).ok());
        EXPECT_EQ(recent_states(service->intake.recents())[id], "running") << "the close's settle leaves it";
    }
    // A new intake over the same defaults reads what was persisted, not what the closed service
    // holds in memory.
    EXPECT_EQ(recent_states(ScanIntake(fakes.defaults, fakes.host).recents())[id], "running");
    make_service();
    // The limit ended with the block above, so this listing by a restarted service can read the
    // document and replace "running" with its real end.
    const json::Value intake = parse(cmd("intake_state").value());
    EXPECT_EQ(*intake.get("recents")->at(0)->get("state")->as_string(), "completed")
        << "a start with room settles it";
    EXPECT_EQ(recent_states(ScanIntake(fakes.defaults, fakes.host).recents())[id], "completed");
}

TEST_F(Road, AnEngineRefusalRemovesTheReservation) {
    // Another scan holds the runtime: the engine answers Busy.
    auto blocker = std::make_shared<fixture::Gate>();
    // The gate is local, not the fixture's member, because the test itself releases it before its
    // end.
    fakes.host.engine = std::make_shared<apple::ScanRuntime>(fixture::gated(blocker));
    make_service();
    // The holder scans a tree of its own, so any Scan- folder under results() could only come from
    // the refused start.
    TempDir other;
    other.write("src/x", "x");
    fs::create_directories(other.path() / "Scan-9");
    // Built from the same host as the service and so sharing its engine, which is what makes the
    // service's start collide with this scan.
    auto holder = DocumentSession::create(fakes.host);
    fixture::run(fakes, holder->start((other.path() / "src").string(),
                                      (other.path() / "Scan-9" / "Results.quillmere").string(), ScanDefaults{},
                                      std::nullopt));
    // The start has returned but the gate keeps the scan from ending. Without this the refusal
    // below could pass or fail by timing.
    ASSERT_TRUE(holder->isRunning());
    EXPECT_EQ(error_of(cmd("start_scan", start_args(settings()))), "A scan is already running");
    EXPECT_EQ(entries(results()), 0u) << "the empty Scan- folder is gone";
    EXPECT_TRUE(service->intake.recents().empty());
    blocker->release();
    EXPECT_TRUE(fixture::run(fakes, holder->stopAndWait()));
}

TEST_F(Road, AScanFromStartToItsReports) {
    const std::string id = start(settings());
    ASSERT_FALSE(id.empty());
    // No busy check here: this two-file scan may already have ended when the
    // start returns (the busy rules have their own table in the dispatcher
    // tests).
    ASSERT_EQ(service->intake.recents().size(), 1u);
    // Holds even if the engine has already ended: the entry changes when the finish records the
    // end, and no poll has started the finish yet.
    EXPECT_EQ(service->intake.recents()[0].state, "running");
    EXPECT_EQ(error_of(cmd("scan_update", R"({"scanId":"another"})")), "The active scan changed");
    EXPECT_EQ(error_of(cmd("scan_update")), "Missing scanId");
    const auto seen = poll_to_end(id);
    // At least one progress reply while the reports are made, then the terminal one.
    ASSERT_GE(seen.size(), 2u);
    bool finishing_seen = false;
    // Leaves out the last reply, which is the terminal one and has another shape. Writing i + 1 <
    // size also avoids the wrap-around of size() - 1 on an empty list.
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
        if (seen[i] == "null") continue;
        EXPECT_EQ(key_order(seen[i]), (std::vector<std::string>{"scanId", "progress"}));
        auto progress = *parse(seen[i]).get("progress");
        if (*progress.get("phase")->as_string() == "exporting") {
            finishing_seen = true;
            EXPECT_EQ(progress.size(), progress.get("activePath") ? 10u : 9u) << "only the shared members";
            EXPECT_EQ(progress.get("eventType"), nullptr);
        }
    }
    EXPECT_TRUE(finishing_seen) << "the first poll after the end answers with progress";
    const std::string terminal = seen.back();
    EXPECT_EQ(key_order(terminal), (std::vector<std::string>{"scanId", "document"}));
    // Asking again after the end repeats the stored reply and does not run the finish, and so the
    // reports, a second time.
    EXPECT_EQ(cmd("scan_update", R"({"scanId":)" + js(id) + "}").value(), terminal) << "cached, byte for byte";
    auto doc = *parse(terminal).get("document");
    EXPECT_EQ(*doc.get("info")->get("scanId")->as_string(), id);
    EXPECT_EQ(*doc.get("info")->get("state")->as_string(), "completed");
    EXPECT_EQ(*doc.get("documentToken")->as_string(), service->documentToken);
    const fs::path saved = *doc.get("path")->as_string();
    EXPECT_EQ(saved.filename(), "Results.quillmere");
    // The document lies two levels down: results, then the scan's own folder, then
    // Results.quillmere.
    EXPECT_EQ(saved.parent_path().parent_path(), results());
    auto reports = *doc.get("reports");
    EXPECT_EQ(*reports.get("state")->as_string(), "complete");
    const fs::path folder = *reports.get("path")->as_string();
    EXPECT_EQ(folder.parent_path(), saved.parent_path()) << "inside the scan's own folder";
    EXPECT_EQ(folder.filename().string().substr(0, 7), "Export-");
    // Seven characters of "Export-" and 36 more that tell one export from another.
    EXPECT_EQ(folder.filename().string().size(), 43u);
    EXPECT_TRUE(fs::is_regular_file(folder / "results.csv"));
    // The terminal reply's text: fixed member order, the document JSON inside.
    const std::string document_json = service->documentJSON().value();
    // Compares raw text, as equal parsed values would hide a changed member order or escaping.
    EXPECT_EQ(terminal, "{\"scanId\":" + js(id) + ",\"document\":" + document_json + "}");
    EXPECT_EQ(key_order(document_json), (std::vector<std::string>{"info", "path", "documentToken", "reports"}));
    // The C++ text "\\/" is a backslash and a slash. JSON parsers read that as a plain slash, so
    // only a search in the raw text can see it.
    EXPECT_NE(document_json.find("\\/Results.quillmere\""), std::string::npos) << "paths written with \\/";
    EXPECT_FALSE(service->documentBusy());
    EXPECT_EQ(service->intake.recents()[0].state, "completed");
    EXPECT_EQ(service->intake.recents().size(), 1u);
    EXPECT_EQ(fakes.defaults->persisted().count("scan.defaults"), 1u) << "the settings became the defaults";

    // The next scan never answers with this one's end.
    const std::string next = start(settings({.automaticReports = false}));
    EXPECT_EQ(error_of(cmd("scan_update", R"({"scanId":)" + js(id) + "}")), "The active scan changed");
    // The new start drops the loaded document's info, so the earlier scan's result cannot be taken
    // for this one's.
    EXPECT_EQ(service->infoJSON, std::nullopt);
    const auto second = poll_to_end(next);
    for (std::size_t i = 0; i + 1 < second.size(); ++i) {
        if (second[i] == "null") continue;
        auto phase = *parse(second[i]).get("progress")->get("phase")->as_string();
        EXPECT_NE(phase, "exporting") << "automatic reports are off";
    }
    EXPECT_EQ(parse(second.back()).get("document")->get("reports"), nullptr);
}

TEST_F(Road, CancelledAndFailedScans) {
    // The gate is not released in this part, so the cancel alone must end the scan.
    gate = std::make_shared<fixture::Gate>();
    fakes.host.engine = std::make_shared<apple::ScanRuntime>(fixture::gated(gate));
    make_service();
    const std::string id = start(settings());
    EXPECT_EQ(cmd("cancel_scan").value(), "null");
    auto doc = *parse(poll_to_end(id).back()).get("document");
    EXPECT_EQ(*doc.get("info")->get("state")->as_string(), "cancelled");
    EXPECT_EQ(*doc.get("reports")->get("state")->as_string(), "complete") << "a cancelled scan still gets its reports";

    // An engine that fails at once and writes no records, so the terminal reply must carry both a
    // document and an error.
    fakes.host.engine = std::make_shared<apple::ScanRuntime>(
        [](const fs::path&, const std::optional<fs::path>&, const scan::ScanOptions&,
           const scan::RecordSink&) -> quillmere::Result<scan::ScanSummary, scan::Error> {
            return err(scan::Error::other("Disk on fire"));
        });
    // Whether the failure reaches the session before the start has its
    // engine back (on a busy machine) or after: the scan started, and ends
    // failed.
    for (const bool ended_before_the_start : {false, true}) {
        SCOPED_TRACE(ended_before_the_start ? "ended before the start returned" : "ended after");
        make_service();
        if (ended_before_the_start) {
            std::shared_ptr<apple::ScanRuntime> runtime = fakes.host.engine;
            // Forces the rarer order: this start waits for the session's end before it hands the
            // session back. It must replace the service's document before the scan starts.
            service->document = DocumentSession::create(
                fakes.host, [runtime](apple::ScanRequest request, std::shared_ptr<apple::ScanObserver> observer) {
                    auto session = apple::ScanSession::start(std::move(request), std::move(observer), runtime);
                    // A refused start has no session to wait for, and its error is passed on as it
                    // is.
                    if (session) (void)session.value()->wait();
                    return session;
                });
        }
        const std::string failed = start(settings());
        ASSERT_FALSE(failed.empty());
        const std::vector<std::string> seen = poll_to_end(failed);
        ASSERT_FALSE(seen.empty());
        const std::string& terminal = seen.back();
        // Here the document could still be loaded, so it comes along with the error. When it
        // cannot be loaded the reply has only the error and the scan id.
        EXPECT_EQ(key_order(terminal), (std::vector<std::string>{"scanId", "document", "error"}));
        EXPECT_EQ(*parse(terminal).get("error")->as_string(), "Disk on fire");
        auto failed_doc = *parse(terminal).get("document");
        EXPECT_EQ(*failed_doc.get("info")->get("state")->as_string(), "failed");
        EXPECT_EQ(failed_doc.get("reports"), nullptr) << "no reports for a failed scan";
    }
}

// Closing the window stops the scan; its recent entry then shows how the
// scan ended, in this process and after a restart.
TEST_F(Road, AScanStoppedByTheCloseShowsItsEndInTheRecentScans) {
    gate = std::make_shared<fixture::Gate>();
    fakes.host.engine = std::make_shared<apple::ScanRuntime>(fixture::gated(gate));
    make_service();
    const std::string id = start(settings());
    // Makes sure the engine is inside the scan, so the close has a running scan to stop and not
    // one still on its way.
    ASSERT_TRUE(gate->wait_entered());
    EXPECT_EQ(recent_states(service->intake.recents())[id], "running");
    const Outcome<void> closed = fixture::run(fakes, service->close());
    EXPECT_TRUE(closed.ok()) << (closed ? "" : closed.error().description);
    EXPECT_EQ(recent_states(service->intake.recents())[id], "cancelled");

    // A second service over the same defaults plays the restart, so the state must have been
    // persisted by the close.
    make_service();
    const json::Value intake = parse(cmd("intake_state").value());
    EXPECT_EQ(*intake.get("recents")->at(0)->get("state")->as_string(), "cancelled");
}

// Entries that still say "running" when the service starts come from a
// process that stopped before it recorded them again: the first listing
// shows what their documents hold. A scan of this process stays running.
TEST_F(Road, RunningEntriesOfAnEarlierProcessShowTheirDocumentsState) {
    gate = std::make_shared<fixture::Gate>();
    fakes.host.engine = std::make_shared<apple::ScanRuntime>(fixture::gated(gate));
    make_service();
    const std::string stopped = start(settings());
    ASSERT_TRUE(gate->wait_entered());
    retire_service();  // the engine ends the scan; nothing records it again
    // With the service gone, the make_service below has nothing to retire and acts as a new
    // process.
    service.reset();

    // A document whose writer was killed, and one that is gone.
    const fs::path killed = dir.path() / "killed.quillmere";
    std::string killed_id;
    {
        // The writer is dropped at the end of the block without being finished, which leaves a
        // document that records no end. Its id is copied out first.
        auto writer = saved::Writer::create(killed, dir.path() / "src");
        ASSERT_TRUE(writer.ok()) << writer.error().message;
        killed_id = writer->scan_id();
    }
    {
        ScanIntake earlier(fakes.defaults, fakes.host);
        fixture::run(fakes, earlier.rememberStarted(killed_id, source(), killed.string(), dir.path().string()));
        // No file is ever made at this path, so the entry has no document to take a state from.
        fixture::run(fakes, earlier.rememberStarted("gone-id", source(), (dir.path() / "gone.quillmere").string(),
                                                    std::nullopt));
        // The stopped scan's entry and the two added here.
        ASSERT_EQ(earlier.recents().size(), 3u);
    }

    // A fresh gate is needed: the first scan has already entered the old one, so waiting on that
    // would tell nothing about the new scan.
    gate = std::make_shared<fixture::Gate>();
    fakes.host.engine = std::make_shared<apple::ScanRuntime>(fixture::gated(gate));
    make_service();
    // Started before the first listing, so the settling of old entries meets one that is truly
    // running and must leave it alone.
    const std::string current = start(settings());
    ASSERT_TRUE(gate->wait_entered());
    const json::Value intake = parse(cmd("intake_state").value());
    std::map<std::string, std::string> shown;
    for (const json::Value& entry : *intake.get("recents")->as_array())
        shown[*entry.get("scanId")->as_string()] = *entry.get("state")->as_string();
    // The stopped scan's document holds its own end. The killed writer's has none and the third is
    // missing, and both of those show as interrupted.
    const std::map<std::string, std::string> expected = {
        {stopped, "cancelled"}, {killed_id, "interrupted"}, {"gone-id", "interrupted"}, {current, "running"}};
    EXPECT_EQ(shown, expected);
    ScanIntake stored(fakes.defaults, fakes.host);
    EXPECT_EQ(recent_states(stored.recents()), expected) << "the settled states are saved";
    gate->release();
}

TEST_F(Road, CancelExportBeforeTheAutomaticExportStarts) {
    const std::string id = start(settings());
    // Wait for the terminal update without polling.
    ASSERT_TRUE(fakes.main->run_until(
        [&] { return service->document->latest() && service->document->latest()->terminal; }));
    // The id is taken by value so that it lives in the coroutine's frame across the awaits. The
    // service is a reference and must outlive the run, which the fixture sees to.
    auto both = [](AppleService& s, std::string scan) -> Async<std::string> {
        Args poll;
        poll["scanId"] = scan;
        auto first = co_await s.invoke("scan_update", poll);  // starts the finish, which has not run yet
        auto cancel = co_await s.invoke("cancel_export", Args{});
        co_return *first + "|" + *cancel;
    };
    const std::string replies = fixture::run(fakes, both(*service, id));
    EXPECT_NE(replies.find("\"phase\":\"exporting\""), std::string::npos) << replies;
    const std::string terminal = poll_to_end(id).back();
    auto reports = *parse(terminal).get("document")->get("reports");
    // Cancelled before it began, the export has no folder to name, so the path is empty.
    EXPECT_EQ(json::to_string(reports), R"({"path":"","state":"cancelled"})");
    const fs::path saved = *parse(terminal).get("document")->get("path")->as_string();
    // The one entry is the saved scan itself.
    EXPECT_EQ(entries(saved.parent_path()), 1u) << "no Export- folder";
    // The request to stop must be used up here, or it would cancel the next automatic export as
    // well.
    EXPECT_FALSE(service->stopPendingAutomaticExport);
}

TEST_F(Road, ADocumentThatCannotBeLoadedEndsInTheFailureForm) {
    const std::string id = start(settings());
    ASSERT_TRUE(fakes.main->run_until(
        [&] { return service->document->latest() && service->document->latest()->terminal; }));
    const std::string document = service->document->latest()->document;
    // Removed after the engine is done and before the first poll, so the finish is what finds it
    // missing.
    fs::remove(document);
    const std::string terminal = poll_to_end(id).back();
    EXPECT_EQ(key_order(terminal), (std::vector<std::string>{"error", "scanId"})) << "sorted";
    EXPECT_EQ(*parse(terminal).get("scanId")->as_string(), id);
    EXPECT_EQ(*parse(terminal).get("error")->as_string(), "Saved scan " + document + " is no longer there");
    // The failure is kept like a success: a repeated poll gives the same text and does not try the
    // load again.
    EXPECT_EQ(cmd("scan_update", R"({"scanId":)" + js(id) + "}").value(), terminal);
    EXPECT_FALSE(service->documentBusy());
}

TEST_F(Road, OpeningSavedScans) {
    const std::string id = start(settings());
    const std::string terminal = poll_to_end(id).back();
    const std::string path = *parse(terminal).get("document")->get("path")->as_string();
    const std::string first_token = service->documentToken;
    EXPECT_EQ(error_of(cmd("open_scan")), "Missing path");
    EXPECT_EQ(error_of(cmd("open_scan", R"({"path":"/not/admitted.quillmere"})")),
              "Choose this saved scan with the native picker");
    // The recent scan's exact path opens it.
    auto opened = cmd("open_scan", R"({"path":)" + js(path) + "}");
    ASSERT_TRUE(opened.ok()) << error_of(opened);
    EXPECT_EQ(key_order(*opened), (std::vector<std::string>{"info", "path", "documentToken"})) << "no reports yet";
    EXPECT_NE(service->documentToken, first_token);
    const std::string second_token = service->documentToken;
    ASSERT_TRUE(cmd("open_scan", R"({"path":)" + js(path) + "}").ok());
    EXPECT_NE(service->documentToken, second_token) << "every load has a token of its own";
    EXPECT_FALSE(service->mutating);
    EXPECT_EQ(error_of(cmd("open_scan", R"({"path":)" + js(path + "/") + "}")),
              "Choose this saved scan with the native picker");

    // The picked saved scan, with a recorded folder that is not its parent.
    service->choices["scan"] = path;
    // A recorded folder that does not directly hold the document is ignored: the location has no
    // directory, and access covers the file alone. Once the folder matches the parent, it is
    // returned.
    service->choices["scanDirectory"] = dir.path().string();
    auto location = fixture::run(fakes, service->savedLocation(path));
    ASSERT_TRUE(location.ok());
    EXPECT_FALSE(location->directory.has_value());
    EXPECT_EQ(location->access->urls(), std::vector<std::string>{path});
    service->choices["scanDirectory"] = fs::path(path).parent_path().string();
    location = fixture::run(fakes, service->savedLocation(path));
    EXPECT_EQ(location->directory, std::optional<std::string>(fs::path(path).parent_path().string()));
    // SQLite's own texts on a file that is no sound saved scan, with the
    // role the command line gives them: a text file, and a saved scan whose
    // first page's tree header is overwritten.
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first argument keep this from being read as a function
    // declaration.
    std::string damaged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The change below touches bytes 100 to 103, so the file must reach past them.
    ASSERT_GT(damaged.size(), 104u);
    // An SQLite file starts with a 100-byte header, and the first page's tree header follows at
    // offset 100. With the file header intact the file still counts as a database, and 0xff is no
    // valid page type, so it is reported as malformed rather than as no database.
    damaged.replace(100, 4, std::string(4, '\xff'));
    const std::vector<std::pair<std::string, std::string>> unsound = {
        {"plain text", "Saved scan: file is not a database"},
        {damaged, "Saved scan: database disk image is malformed"},
    };
    const std::string token = service->documentToken;
    for (const auto& [bytes, shown] : unsound) {
        dir.write("unsound.quillmere", bytes);
        // Picked anew for each file, so that the refusal comes from reading it and not from the
        // picker check.
        service->choices["scan"] = (dir.path() / "unsound.quillmere").string();
        EXPECT_EQ(error_of(cmd("open_scan", R"({"path":)" + js(service->choices["scan"]) + "}")), shown);
        EXPECT_EQ(service->documentToken, token) << "the open document stays";
    }
    // The path is one that opened before, so the pending permission alone causes the refusal.
    fakes.permission_pending = true;
    EXPECT_EQ(error_of(cmd("open_scan", R"({"path":)" + js(path) + "}")),
              "Finish the Office permission request before continuing");
}

TEST_F(Road, ExportingTheOpenScan) {
    const std::string id = start(settings({.automaticReports = false}));
    (void)poll_to_end(id);
    const fs::path parent = dir.path() / "reports";
    fs::create_directories(parent);
    auto export_args = [&](const std::string& scan, const std::string& folder) {
        return R"({"scanId":)" + js(scan) + R"(,"parent":)" + js(folder) + R"(,"pathOrder":"true"})";
    };
    // The parent folder has not been picked yet either, so this reply shows that the scan id is
    // checked first.
    EXPECT_EQ(error_of(cmd("export_saved", export_args("other", parent.string()))), "The saved scan changed");
    EXPECT_FALSE(service->mutating);
    EXPECT_EQ(error_of(cmd("export_saved", export_args(id, parent.string()))),
              "Choose this location with the native picker");
    service->choices["export"] = parent.string();
    // Exactly the least capacity that is accepted: 1048576 passes here, and 1048575 is refused
    // further down.
    fakes.resources->capacity = std::optional<std::uint64_t>(1u << 20);
    auto first = parse(cmd("export_saved", export_args(id, parent.string())).value());
    EXPECT_EQ(*first.get("state")->as_string(), "complete");
    auto second = parse(cmd("export_saved", export_args(id, parent.string())).value());
    // Two exports into the same parent get a folder each, and the service remembers the later one.
    EXPECT_NE(*first.get("path")->as_string(), *second.get("path")->as_string());
    ASSERT_TRUE(service->completedReportFolder.has_value());
    EXPECT_EQ(service->completedReportFolder->folder, *second.get("path")->as_string());
    EXPECT_EQ(entries(parent), 2u);

    fakes.resources->capacity = std::optional<std::uint64_t>((1u << 20) - 1);
    const std::string partial = cmd("export_saved", export_args(id, parent.string())).value();
    EXPECT_EQ(key_order(partial), (std::vector<std::string>{"error", "path", "state"}));
    EXPECT_EQ(*parse(partial).get("error")->as_string(), "Not enough disk space for saved results");
    EXPECT_EQ(*parse(partial).get("state")->as_string(), "partial");
    EXPECT_EQ(entries(parent), 2u) << "nothing is written";
    EXPECT_FALSE(service->completedReportFolder.has_value()) << "a failed export forgets the earlier one";
    const std::string document_json = service->documentJSON().value();
    EXPECT_EQ(key_order(document_json).back(), "reports");
    // The reports are the last member, so the document ends with their text and one closing brace.
    // With 500 characters in all and 120 in the reply, the cut starts at 379 and leaves 121, the
    // reply plus "}".
    EXPECT_EQ(document_json.substr(document_json.size() - partial.size() - 1), partial + "}");
    EXPECT_FALSE(service->export_);
    // The engine's failure is shown by its message.
    fakes.resources->capacity = std::optional<std::uint64_t>(1u << 20);
    // Picked but never created, so the request passes the picker check and fails in the engine.
    // The capacity is back at the accepted value, which rules out the disk space error.
    service->choices["export"] = (dir.path() / "gone").string();
    const std::string refused = cmd("export_saved", export_args(id, (dir.path() / "gone").string())).value();
    EXPECT_EQ(*parse(refused).get("state")->as_string(), "partial");
    EXPECT_EQ(parse(refused).get("error")->as_string()->find("QuillmereAppleProduction"), std::string::npos) << refused;
    EXPECT_NE(parse(refused).get("error")->as_string()->find("No such file"), std::string::npos) << refused;
}

}  // namespace
}  // namespace quillmere::production
