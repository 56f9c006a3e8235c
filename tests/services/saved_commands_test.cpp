// The commands on the open saved scan after a real scan of a small tree:
// the reads, the pickers, the revisions with their source grant and the
// retry's chooser, recovery, the report folder and the recent summaries.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "services/apple_service.h"
#include "services/transport.h"
#include "services/service_fixture.h"
#include "support/temp_dir.h"

namespace quillmere::production {

// Defined beside the handlers.
struct RecentTotals {
    // Taken from withEstimatesAssignments under the page count totals: the ledgers below put 9
    // there and expect 9 pages.
    std::uint64_t pages = 0;
    std::uint64_t files = 0;
    // Empty when the ledger lacks the audit count or when the subtraction would fall below zero,
    // so an unknown number is not shown as 0.
    std::optional<std::uint64_t> excluded;
};
// These declarations repeat the definitions by hand. The struct's fields and both signatures must
// stay identical to them, since two differing definitions of one type in a program are undefined
// behaviour.
Outcome<RecentTotals> recentTotals(std::string_view ledger_json);
// Accepts an optional sign and decimal digits, and gives no index for other text or for a value
// outside 0 to 2^63 - 1.
std::optional<std::uint64_t> recordIndexOf(std::string_view text);

namespace {

namespace fs = std::filesystem;
using fixture::error_of;
using fixture::Fakes;
using fixture::js;
using fixture::FakeDesktop;
using fixture::parse;
using testing::TempDir;

// One message covers several refusals: a scan ID that is not the open one, a stale document token,
// an argument that belongs to the other command, and an operation already running.
constexpr const char* kChanged = "The saved scan changed or another operation is running";

// Gives each test a fresh temporary folder, a small source tree and a service running on fakes. A
// test normally calls scan() first, then sends commands by name and looks at both the reply and
// the service's own fields.
class Saved : public ::testing::Test {
protected:
    Saved() {
        dir.write("src/a.txt", "alpha beta gamma\n");
        dir.write("src/sub/b.csv", "x,y\n1,2\n");
        // Each file gets an extension of its own, x0 to x27. With txt and csv that makes 30 files
        // of 30 types, enough to spill over a 25-row page of report_types.
        for (int i = 0; i < 28; ++i) dir.write("src/types/f." + std::string("x") + std::to_string(i), "t");
        fs::create_directories(results());
        service = std::make_unique<AppleService>(root().string(), fakes.defaults, fakes.host);
        // Stands in for a pick of the source folder, so a scan can start without a panel.
        service->choices["source"] = source();
    }
    // The order matters: an engine still held at the gate could not finish, so the gate opens
    // before the session is stopped. The last drain runs what the stop has left queued on the
    // fakes.
    ~Saved() override {
        if (gate) gate->release();
        // Null once Closing has moved the service into its transport; that fixture closes it
        // through the transport instead.
        if (service) {
            service->document->cancel();
            (void)fixture::run(fakes, service->document->stopAndWait());
        }
        fakes.drain();
    }
    fs::path root() const { return dir.path() / "Quillmere"; }
    std::string source() const { return (dir.path() / "src").string(); }
    fs::path results() const { return root() / "Results"; }
    // Returns only with the command's outcome, so it cannot leave a command in flight. Tests that
    // need one waiting use begin and end.
    Outcome<std::string> cmd(const std::string& name, const std::string& args = "{}") {
        return fixture::call(fakes, *service, name, args);
    }
    // Scans the tree to its end and opens the saved scan; its id.
    std::string scan(bool reports = false) {
        // A run of JSON members without braces, to be placed inside the request object after
        // source and destination.
        const std::string settings = std::string(R"("includeZip":true,"duplicates":false,"automaticConcurrency":true,)") +
                                     R"("concurrency":4,"timeoutSeconds":120,"automaticReports":)" +
                                     (reports ? "true" : "false") + R"(,"pathOrder":false)";
        auto started = cmd("start_scan", R"({"request":{"source":)" + js(source()) + R"(,"destination":)" +
                                             js(results().string()) + "," + settings + "}}");
        // ASSERT macros return without a value and so cannot be used in a function that returns a
        // string; the failure is recorded and an empty ID goes back.
        EXPECT_TRUE(started.ok()) << error_of(started);
        if (!started) return {};
        const std::string id = *parse(*started).get("scanId")->as_string();
        // Polls until the update carries a document or an error, or the command itself fails. The
        // bound only stops a scan that hangs: 100000 rounds of 2 ms are about 200 seconds.
        for (int i = 0; i < 100000; ++i) {
            auto reply = cmd("scan_update", R"({"scanId":)" + js(id) + "}");
            if (!reply || parse(*reply).get("document") || parse(*reply).get("error")) break;
            // The predicate never holds, so each call pumps the main thread for its full 2 ms and
            // gives the scan's posted jobs a chance to run.
            fakes.main->run_until([] { return false; }, std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(service->reader) << "the scan's document is open";
        return id;
    }
    // Reads the token at the moment of the call. Each revision replaces the token, so a string
    // built earlier goes stale; callers wanting the current document must call this again. The
    // result has no braces, so that further members can be appended.
    std::string ids(const std::string& id) const {
        return R"("scanId":)" + js(id) + R"(,"documentToken":)" + js(service->documentToken);
    }
    // Starts a command as a task of its own; the test pumps it.
    Task<Outcome<std::string>> begin(const std::string& name, const std::string& args) {
        // The name and arguments are taken by value so that they live in the coroutine's own
        // frame. The lambda captures nothing, because the closure is gone when begin returns while
        // the task may still be suspended. The service is a reference and must outlive the task.
        auto body = [](AppleService& s, std::string n, Args a) -> Async<Outcome<std::string>> {
            co_return co_await s.invoke(n, a);
        };
        return spawn(fakes.host.scheduler, body(*service, name, fixture::args_of(args)));
    }
    // Pumps the main thread until the task is done and only then takes its result; without the
    // pumping, work queued for that thread would not run.
    Outcome<std::string> end(const Task<Outcome<std::string>>& task) {
        EXPECT_TRUE(fakes.main->run_until([&] { return task.done(); }));
        return task.get();
    }

    // Members are destroyed in reverse order, so the service goes first, while the fakes it was
    // built on and the folder it works in still exist.
    TempDir dir;
    Fakes fakes;
    // Set only by tests that put a gated engine in place; the destructor opens it.
    std::shared_ptr<fixture::Gate> gate;
    std::unique_ptr<AppleService> service;
};

// ---------------------------------------------------------------- reads

TEST_F(Saved, ReadsOfTheOpenScan) {
    // Nothing is open yet, so even a well-formed request is refused. After the scan, a missing ID
    // and a wrong ID give different errors.
    EXPECT_EQ(error_of(cmd("scan_report", R"({"scanId":"x"})")), "Open this saved scan first");
    const std::string id = scan();
    EXPECT_EQ(error_of(cmd("scan_report")), "Missing scanId");
    EXPECT_EQ(error_of(cmd("scan_report", R"({"scanId":"other"})")), "Open this saved scan first");
    // Refused requests must not stay registered as running reads, or the service would count as
    // working for good.
    EXPECT_TRUE(service->reads.empty());
    const std::string scan_id = R"("scanId":)" + js(id);
    auto report = cmd("scan_report", "{" + scan_id + "}");
    ASSERT_TRUE(report.ok()) << error_of(report);
    EXPECT_TRUE(parse(*report).get("files"));
    // Arguments may sit in "request".
    EXPECT_EQ(cmd("scan_report", R"({"request":{)" + scan_id + "}}").value(), *report);

    // Pages of 25 types; an offset that is not an unsigned integer is 0.
    struct Page {
        // A JSON member with its leading comma, pasted after the scan ID; the empty text sends no
        // offset at all.
        std::string offset;
        std::size_t records;
    };
    const auto first = parse(cmd("report_types", "{" + scan_id + "}").value());
    const std::size_t total = first.get("total")->as_u64().value();
    ASSERT_GT(total, 25u);
    // With 30 types, offset 25 leaves 5 records. The expected total - 25 holds only while the
    // total is at most 50; a larger tree would fill the second page too.
    for (const Page& page : std::vector<Page>{{"", 25}, {R"(,"offset":25)", total - 25}, {R"(,"offset":-1)", 25},
                                              {R"(,"offset":2.5)", 25}, {R"(,"offset":"25")", 25}}) {
        auto reply = cmd("report_types", "{" + scan_id + page.offset + "}");
        ASSERT_TRUE(reply.ok()) << error_of(reply) << page.offset;
        EXPECT_EQ(parse(*reply).get("records")->size(), page.records) << page.offset;
    }

    EXPECT_TRUE(cmd("saved_duplicate_groups", "{" + scan_id + "}").ok());
    EXPECT_TRUE(cmd("query_saved_files", "{" + scan_id + R"(,"query":{"limit":2}})").ok());

    // The top folder has no parent; a subfolder's parent is a location.
    auto top = cmd("saved_folders", "{" + scan_id + "}");
    ASSERT_TRUE(top.ok()) << error_of(top);
    EXPECT_TRUE(parse(*top).get("parent")->is_null());
    auto sub = cmd("saved_folders", "{" + scan_id + R"(,"query":{"location":{"path":"sub","archives":[]}}})");
    ASSERT_TRUE(sub.ok()) << error_of(sub);
    EXPECT_TRUE(parse(*sub).get("parent")->is_object()) << *sub;
    EXPECT_EQ(error_of(cmd("saved_folders", "{" + scan_id + R"(,"query":[1]})")),
              "invalid type: integer `1`, expected struct FolderLocation at line 1 column 2")
        << "the engine reads the query first, and its text is shown as it is";
    EXPECT_TRUE(service->reads.empty()) << "entries leave after errors too";
    EXPECT_FALSE(service->isWorking());
}

TEST_F(Saved, CancelReadByName) {
    const std::string id = scan();
    const std::string scan_id = "{\"scanId\":" + js(id) + "}";
    // Reads wait inside the open view's fork until the gate opens.
    auto held = std::make_shared<fixture::Gate>();
    // The hook holds the gate by value, so the gate lives as long as a read may still be waiting
    // on it.
    service->reader->set_locked_hook([held] { held->wait_released(); });
    auto one = begin("query_saved_files", scan_id);
    auto two = begin("query_saved_files", scan_id);
    auto report = begin("scan_report", scan_id);
    // Cancelling acts on registered reads, so the test waits for all three entries before it sends
    // the cancel.
    ASSERT_TRUE(fakes.main->run_until([&] { return service->reads.size() == 3; }));
    EXPECT_TRUE(service->isWorking());
    // An empty name and a command that is not a saved read are refused, and the three held reads
    // stay as they are.
    EXPECT_EQ(error_of(cmd("cancel_read", R"({"command":""})")), "Unknown saved read");
    EXPECT_EQ(error_of(cmd("cancel_read", R"({"command":"open_scan"})")), "Unknown saved read");
    EXPECT_EQ(cmd("cancel_read", R"({"command":"query_saved_files"})").value(), "null");
    // Opened only after the cancel, so the two queries meet their cancellation when they go on and
    // cannot finish first.
    held->release();
    EXPECT_NE(error_of(end(one)), "<ok>");
    EXPECT_NE(error_of(end(two)), "<ok>");
    EXPECT_TRUE(end(report).ok()) << "another command's read goes on";
    EXPECT_TRUE(service->reads.empty());
    EXPECT_FALSE(service->isWorking());

    // A number as the command cancels every read.
    auto again = std::make_shared<fixture::Gate>();
    service->reader->set_locked_hook([again] { again->wait_released(); });
    auto three = begin("scan_report", scan_id);
    ASSERT_TRUE(fakes.main->run_until([&] { return service->reads.size() == 1; }));
    // Contrast with the empty text above: that is refused as an unknown read, while a value that
    // is not text counts as no name given.
    EXPECT_EQ(cmd("cancel_read", R"({"command":5})").value(), "null");
    again->release();
    EXPECT_NE(error_of(end(three)), "<ok>");
    service->reader->set_locked_hook(nullptr);
}

// ---------------------------------------------------------------- pickers

TEST_F(Saved, PickersByKind) {
    struct Case {
        std::string kind;
        // True for a panel that picks files; folders must then be off, and the other way round.
        bool files;
        bool createFolders;
        std::string title;
    };
    const std::vector<Case> cases = {
        {"source", false, false, "Choose folder to count"},   {"destination", false, true, "Choose results folder"},
        {"scan", true, false, "Open saved scan"},             {"export", false, true, "Choose results folder"},
        {"recovery", false, true, "Choose results folder"},
    };
    // Both are filled beforehand so that the checks after the loop can see the picks clear them.
    service->openedFolders = {dir.path().string()};
    service->choices["scanDirectory"] = dir.path().string();
    for (const Case& c : cases) {
        const std::string path = (dir.path() / ("picked-" + c.kind)).string();
        // The answer ends in a slash but the reply and the stored choice must not. Each opened
        // panel takes one queued answer.
        fakes.desktop->answers.push_back(FakeDesktop::chosen(path + "/"));
        EXPECT_EQ(cmd("choose", R"({"kind":")" + c.kind + "\"}").value(), js(path)) << c.kind;
        const platform::PanelSettings& shown = fakes.desktop->panels.back();
        EXPECT_EQ(shown.files, c.files) << c.kind;
        EXPECT_EQ(shown.folders, !c.files) << c.kind;
        EXPECT_EQ(shown.createFolders, c.createFolders) << c.kind;
        EXPECT_EQ(shown.title, c.title) << c.kind;
        EXPECT_EQ(service->choices[c.kind], path);
        EXPECT_EQ(service->grants.count(c.kind), 1u);
    }
    EXPECT_TRUE(service->openedFolders.empty()) << "a picked source forgets the opened folders";
    EXPECT_EQ(service->choices.count("scanDirectory"), 0u) << "a picked saved scan has no folder";
    // The source was picked first, and the later picks of other kinds leave the scan form's source
    // alone.
    EXPECT_EQ(service->intake.source(), std::optional<std::string>((dir.path() / "picked-source").string()));

    EXPECT_EQ(error_of(cmd("choose")), "Missing kind");
    // The service uses scanDirectory as a key among its choices, but it is not a kind that a
    // caller may pick.
    EXPECT_EQ(error_of(cmd("choose", R"({"kind":"scanDirectory"})")), "A native picker is unavailable");
    // Set by hand to act as a running revision, which blocks every valid kind as well.
    service->mutating = true;
    EXPECT_EQ(error_of(cmd("choose", R"({"kind":"export"})")), "A native picker is unavailable");
    service->mutating = false;
    fakes.desktop->answers.push_back(platform::PanelResult{platform::PanelResult::Kind::NotLocal, ""});
    EXPECT_EQ(error_of(cmd("choose", R"({"kind":"export"})")), "Choose a local file or folder");
    EXPECT_EQ(service->choices["export"], (dir.path() / "picked-export").string()) << "nothing recorded";

    // One panel at a time; a cancelled panel keeps the earlier choice.
    auto first = begin("choose", R"({"kind":"export"})");
    // No answer is queued here, so the fake panel stays open until it is cancelled below. The
    // second choose must be sent while the service holds this panel.
    ASSERT_TRUE(fakes.main->run_until([&] { return service->panel != nullptr; }));
    EXPECT_EQ(error_of(cmd("choose", R"({"kind":"source"})")), "A native picker is already open");
    fakes.desktop->waiting->cancel();
    EXPECT_EQ(end(first).value(), "null");
    EXPECT_EQ(service->panel, nullptr);
    EXPECT_EQ(service->choices["export"], (dir.path() / "picked-export").string());
}

// ---------------------------------------------------------------- revisions

TEST(RecordIndex, DecimalBelowTwoToTheSixtyThird) {
    // The expected index is empty where the text must be refused.
    struct Case {
        const char* text;
        std::optional<std::uint64_t> index;
    };
    // The upper edge is 2^63 - 1: 9223372036854775807 passes and the next number does not,
    // although it would fit an unsigned 64-bit integer. 18446744073709551616 is 2^64 and fits
    // neither. Signs and leading zeros are accepted, so "-0" is 0, but "-1", a space, a fraction
    // or an exponent is not.
    for (const Case& c : std::vector<Case>{{"42", 42},
                                           {"+42", 42},
                                           {"0042", 42},
                                           {"-0", 0},
                                           {"9223372036854775807", 9223372036854775807u},
                                           {"9223372036854775808", std::nullopt},
                                           {"18446744073709551616", std::nullopt},
                                           {"-1", std::nullopt},
                                           {"4.2", std::nullopt},
                                           {" 42", std::nullopt},
                                           {"", std::nullopt},
                                           {"+", std::nullopt},
                                           {"4e2", std::nullopt}}) {
        EXPECT_EQ(recordIndexOf(c.text), c.index) << c.text;
    }
}

TEST_F(Saved, RevisionRefusalsInOrder) {
    const std::string id = scan();
    const std::string ok = ids(id);
    struct Case {
        const char* command;
        std::string args;
        std::string error;
    };
    // Each row gets past the earlier checks and stops at the next: an argument of the other
    // command, the scan ID, the token, the record index, then the decision or password. A null
    // decision still counts as present, so retry_saved refuses it. The last row shows that a
    // nested request wins over the outer members: its "other" is used, not the valid outer ID.
    const std::vector<Case> cases = {
        {"saved_correction", R"({"password":"x"})", kChanged},
        {"retry_saved", R"({"decision":null})", kChanged},
        {"saved_correction", "{}", "Missing scanId"},
        {"saved_correction", R"({"scanId":"other"})", kChanged},
        {"saved_correction", R"({"scanId":)" + js(id) + "}", "Missing documentToken"},
        {"saved_correction", R"({"scanId":)" + js(id) + R"(,"documentToken":"old"})", kChanged},
        {"saved_correction", "{" + ok + "}", "Choose a saved file"},
        {"saved_correction", "{" + ok + R"(,"recordIndex":"4.2"})", "Choose a saved file"},
        {"saved_correction", "{" + ok + R"(,"recordIndex":9223372036854775808})", "Choose a saved file"},
        {"saved_correction", "{" + ok + R"(,"recordIndex":1})", "Choose a correction"},
        {"retry_saved", "{" + ok + R"(,"recordIndex":1,"password":5})", "Invalid password"},
        {"retry_saved", "{" + ok + R"(,"recordIndex":1,"password":")" + std::string(1025, 'p') + "\"}",
         "Password is too long or contains NUL"},
        {"retry_saved", "{" + ok + R"(,"recordIndex":1,"password":")" + [] {
             // The euro sign takes three bytes in UTF-8, so 342 of them are 1026 bytes. The text
             // is refused although it has far fewer characters than the 1025 of the row before:
             // the length is counted in bytes.
             std::string s;
             for (int i = 0; i < 342; ++i) s += "\xE2\x82\xAC";
             return s;
         }() + "\"}",
         "Password is too long or contains NUL"},
        {"retry_saved", "{" + ok + R"(,"recordIndex":1,"password":"a\u0000b"})", "Password is too long or contains NUL"},
        {"saved_correction", R"({"request":{"scanId":"other"},"scanId":)" + js(id) + "}", kChanged},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(cmd(c.command, c.args)), c.error) << c.command << " " << c.args;
    }
    // The arguments are complete here, so only the running operation can cause the refusal.
    service->mutating = true;
    EXPECT_EQ(error_of(cmd("saved_correction", "{" + ok + R"(,"recordIndex":1,"decision":null})")), kChanged);
    service->mutating = false;
    // The folder is made only by a revision that passes the checks, so its absence shows that each
    // refusal came before any write.
    EXPECT_FALSE(fs::exists(root() / "Revisions")) << "no refusal writes anything";
    EXPECT_TRUE(fakes.desktop->panels.empty());
}

TEST_F(Saved, CorrectionsAndRetriesOpenTheirRevision) {
    const std::string id = scan();
    // Kept to show below that the token from before the correction no longer works.
    const std::string old_token = service->documentToken;
    // A record index as a JSON number or a text with a sign reaches the engine.
    auto corrected = cmd("saved_correction", "{" + ids(id) + R"(,"recordIndex":"+1","decision":{"kind":"reviewed"}})");
    ASSERT_TRUE(corrected.ok()) << error_of(corrected);
    const json::Value doc = parse(*corrected);
    EXPECT_EQ(doc.get("reports"), nullptr);
    EXPECT_NE(*doc.get("documentToken")->as_string(), old_token);
    const fs::path revision = *doc.get("path")->as_string();
    EXPECT_EQ(revision.parent_path(), root() / "Revisions");
    EXPECT_EQ(revision.extension(), ".quillmere");
    EXPECT_EQ(revision.stem().string().size(), 36u);
    EXPECT_EQ(service->intake.recents().front().path, revision.string()) << "the newest recent scan";
    // All three must be cleared once the reply is there, or the next revision would be refused as
    // a running operation.
    EXPECT_FALSE(service->mutating || service->revision || service->revisionTask);
    // A revision keeps the scan ID but changes the token, so only the token tells an old view from
    // the current one.
    EXPECT_EQ(error_of(cmd("saved_correction", R"({"scanId":)" + js(id) + R"(,"documentToken":)" + js(old_token) +
                                                   R"(,"recordIndex":1,"decision":null})")),
              kChanged);
    // The same scan ID with the fresh token works, and a null decision is a valid value here,
    // unlike a missing one.
    auto undone = cmd("saved_correction", "{" + ids(id) + R"(,"recordIndex":1,"decision":null})");
    EXPECT_TRUE(undone.ok()) << error_of(undone);

    // The scan form's source is the recorded one: no picker.
    ASSERT_EQ(service->intake.source(), std::optional<std::string>(source()));
    auto retried = cmd("retry_saved", "{" + ids(id) + R"(,"recordIndex":1,"password":null})");
    ASSERT_TRUE(retried.ok()) << error_of(retried);
    EXPECT_TRUE(fakes.desktop->panels.empty());
    // The retry leaves its source folder behind in retrySource, which the next retries rely on.
    ASSERT_TRUE(service->retrySource.has_value());
    EXPECT_EQ(service->retrySource->url, source());

    // Another form source: the remembered grant serves; once it is gone the
    // picker opens, and dismissing it answers null and changes nothing.
    service->intake.chooseSource(dir.path().string());
    EXPECT_TRUE(cmd("retry_saved", "{" + ids(id) + R"(,"recordIndex":1,"password":""})").ok());
    EXPECT_TRUE(fakes.desktop->panels.empty());
    // Now neither the form nor a remembered folder matches, which leaves the picker as the only
    // way.
    service->retrySource.reset();
    const std::string token = service->documentToken;
    // A default panel result is a dismissed panel. The command answers null, not an error, and the
    // token stays because no revision was made.
    fakes.desktop->answers.push_back(platform::PanelResult{});
    EXPECT_EQ(cmd("retry_saved", "{" + ids(id) + R"(,"recordIndex":1})").value(), "null");
    EXPECT_EQ(fakes.desktop->panels.size(), 1u);
    EXPECT_EQ(service->documentToken, token);
    EXPECT_FALSE(service->mutating);
    fakes.desktop->answers.push_back(FakeDesktop::chosen(source()));
    EXPECT_TRUE(cmd("retry_saved", "{" + ids(id) + R"(,"recordIndex":1})").ok());
    EXPECT_EQ(fakes.desktop->panels.size(), 2u);
    // This correction opens a new revision between two retries, to check that the picked folder
    // outlives a change of document.
    EXPECT_TRUE(cmd("saved_correction", "{" + ids(id) + R"(,"recordIndex":1,"decision":{"kind":"uncounted"}})").ok());
    EXPECT_TRUE(cmd("retry_saved", "{" + ids(id) + R"(,"recordIndex":1})").ok());
    EXPECT_EQ(fakes.desktop->panels.size(), 2u) << "the picked folder is remembered for the new revision";
    // The tree has only 30 files, so 42 is a well-formed index with no record. It passes the
    // command's own check, and the error must therefore be a different one.
    EXPECT_NE(error_of(cmd("saved_correction", "{" + ids(id) + R"(,"recordIndex":42,"decision":null})")),
              "Choose a saved file") << "the engine refuses a record that does not exist";
}

TEST_F(Saved, RevisionsFolderMustBeAppStorage) {
    const std::string id = scan();
    fs::create_directories(dir.path() / "elsewhere");
    // A link that leads out of app storage takes the folder's place before the first revision. It
    // must be refused even though its target is a real, writable folder, and the target must stay
    // empty.
    fs::create_directory_symlink(dir.path() / "elsewhere", root() / "Revisions");
    EXPECT_EQ(error_of(cmd("saved_correction", "{" + ids(id) + R"(,"recordIndex":1,"decision":null})")),
              "The revision folder must stay inside app storage");
    EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
    // Removes the link itself, not its target, so the next attempt gets past the folder check and
    // reaches the disk space check.
    fs::remove(root() / "Revisions");
    // One below the minimum is refused; the recovery test shows that exactly the minimum is
    // enough.
    fakes.resources->capacity = std::optional<std::uint64_t>(kMinimumCapacity - 1);
    EXPECT_EQ(error_of(cmd("saved_correction", "{" + ids(id) + R"(,"recordIndex":1,"decision":null})")),
              "Not enough disk space for saved results");
    EXPECT_FALSE(service->mutating);
}

// The retry's own chooser names the scan's source folder (the new scan's
// chooser keeps its title); a folder without the record's file names the
// file the retry looked for instead of the system's bare "No such file".
TEST_F(Saved, RetryChooserNamesTheSourceAndAMissingFileIsNamed) {
    const std::string id = scan();
    // Looks up a record's index through the service, since the order in which the scan numbers its
    // files is not fixed here. If there is no match, it records a failure and returns "0" so that
    // the caller still has a number to send.
    auto index_of = [&](const std::string& path) -> std::string {
        auto page = cmd("query_saved_files", R"({"request":{"scanId":)" + js(id) + R"(,"query":{"search":)" + js(path) + "}}}");
        EXPECT_TRUE(page.ok()) << error_of(page);
        if (!page) return "0";
        const json::Value reply = parse(*page);
        const json::Value* records = reply.get("records");
        if (records != nullptr && records->as_array() != nullptr) {
            for (const json::Value& record : *records->as_array()) {
                const json::Value* at = record.get("relativePath");
                const json::Value* index = record.get("recordIndex");
                // The search may return other records too, so only an exact relative path counts.
                if (at != nullptr && index != nullptr && at->as_string() != nullptr && *at->as_string() == path) {
                    // Left as JSON text, ready to be pasted into the next request's arguments.
                    return json::to_text(*index);
                }
            }
        }
        ADD_FAILURE() << "no record " << path << " in " << *page;
        return "0";
    };
    // Builds the arguments anew on each call, so it keeps working after a successful retry has
    // changed the token.
    auto retry = [&](const std::string& index) {
        return cmd("retry_saved", "{" + ids(id) + R"(,"recordIndex":)" + index + "}");
    };
    // Neither a remembered grant nor the scan form's folder: the chooser opens.
    service->intake.chooseSource(dir.path().string());
    service->retrySource.reset();
    fakes.desktop->answers.push_back(platform::PanelResult{});
    EXPECT_EQ(retry(index_of("a.txt")).value(), "null");
    ASSERT_EQ(fakes.desktop->panels.size(), 1u);
    EXPECT_EQ(fakes.desktop->panels[0].title, "Choose the source folder " + source());
    EXPECT_TRUE(fakes.desktop->panels[0].folders);
    EXPECT_FALSE(fakes.desktop->panels[0].files);
    // The plain source picker is opened for comparison: its title must not take over the folder
    // name from the retry's panel.
    fakes.desktop->answers.push_back(platform::PanelResult{});
    EXPECT_EQ(cmd("choose", R"({"kind":"source"})").value(), "null");
    ASSERT_EQ(fakes.desktop->panels.size(), 2u);
    EXPECT_EQ(fakes.desktop->panels[1].title, "Choose folder to count");

    // A chosen folder that lacks the file; the scan's own folder once the
    // file, then its folder, is gone from it.
    const std::string index = index_of("sub/b.csv");
    fs::create_directories(dir.path() / "elsewhere" / "sub");
    const std::string elsewhere = (dir.path() / "elsewhere").string();
    fakes.desktop->answers.push_back(FakeDesktop::chosen(elsewhere));
    EXPECT_EQ(error_of(retry(index)), "sub/b.csv is not in " + elsewhere);
    fs::remove(dir.path() / "src" / "sub" / "b.csv");
    fakes.desktop->answers.push_back(FakeDesktop::chosen(source()));
    EXPECT_EQ(error_of(retry(index)), "sub/b.csv is not in " + source());
    // With the parent folder gone as well, the lookup fails one level earlier but must still name
    // the file in the same words.
    fs::remove_all(dir.path() / "src" / "sub");
    EXPECT_EQ(error_of(retry(index)), "sub/b.csv is not in " + source()) << "the chosen folder serves again";
    // The four are the dismissed retry panel, the plain source picker, and one each for the two
    // chosen folders. The last failed retry added none.
    EXPECT_EQ(fakes.desktop->panels.size(), 4u);
    EXPECT_FALSE(service->mutating);
    EXPECT_TRUE(retry(index_of("a.txt")).ok()) << "a file that is there";
}

// ---------------------------------------------------------------- recovery and report folder

TEST_F(Saved, RecoveringAScanThatDidNotComplete) {
    std::string id = scan();
    // The parent sent with a recovery must be a location picked for this kind; this entry stands
    // in for that pick.
    service->choices["recovery"] = dir.path().string();
    EXPECT_EQ(error_of(cmd("recover_saved", "{" + ids(id) + R"(,"parent":)" + js(dir.path().string()) + "}")),
              "Completed scans do not need recovery");
    // A scan that is cancelled.
    gate = std::make_shared<fixture::Gate>();
    // The new engine goes into the host before the session is created from it, so the second scan
    // runs on an engine that ends as cancelled.
    fakes.host.engine = std::make_shared<apple::ScanRuntime>(fixture::gated(gate, scan::ScanStatus::Cancelled, 3));
    service->document = DocumentSession::create(fakes.host);
    // Opened before the scan starts, because scan() polls to the end and would otherwise wait on a
    // gate that nothing opens.
    gate->release();
    id = scan();
    ASSERT_NE(service->savedInfo->state, "completed");
    const std::string parent = R"(,"parent":)" + js(dir.path().string());
    // The ID is right and only the token is stale. The next check has valid IDs but a parent that
    // was not picked.
    EXPECT_EQ(error_of(cmd("recover_saved", R"({"scanId":)" + js(id) + R"(,"documentToken":"old")" + parent + "}")),
              "The saved snapshot changed or another operation is running");
    EXPECT_EQ(error_of(cmd("recover_saved", "{" + ids(id) + R"(,"parent":"/elsewhere"})")),
              "Choose this location with the native picker");

    // Capacity below the edge: a failed recovery, as a reply.
    fakes.resources->capacity = std::optional<std::uint64_t>(kMinimumCapacity - 1);
    // The command itself succeeds here: a recovery that started and failed reports its state and
    // error inside the reply, unlike the refusals above.
    const json::Value full = parse(cmd("recover_saved", "{" + ids(id) + parent + "}").value());
    EXPECT_EQ(*full.get("state")->as_string(), "failed");
    EXPECT_EQ(*full.get("error")->as_string(), "Not enough disk space for saved results");
    EXPECT_FALSE(service->mutating || service->recovery || service->recoveryTask);

    // Cancelled while the engine forks the open view.
    fakes.resources->capacity = std::optional<std::uint64_t>(kMinimumCapacity);
    auto held = std::make_shared<fixture::Gate>();
    // Atomic because the hook runs on an engine thread while the main thread reads the flag.
    auto entered = std::make_shared<std::atomic<bool>>(false);
    // The hand-pumped main thread tests its predicate after each job: an
    // empty one wakes it as soon as the fork is entered.
    service->reader->set_locked_hook([held, entered, main = fakes.main] {
        // The flag is set before the empty job is posted; in the other order the pump could test
        // its predicate too early and then sleep until its time runs out.
        entered->store(true);
        main->post([] {});
        held->wait_released();
    });
    auto running = begin("recover_saved", "{" + ids(id) + parent + "}");
    ASSERT_TRUE(fakes.main->run_until([&] { return entered->load(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(service->documentBusy());
    // Answers at once although the recovery is still held in the hook. It only sets the flag,
    // which the recovery acts on after the gate opens.
    EXPECT_EQ(cmd("cancel_recovery").value(), "null");
    EXPECT_TRUE(service->recoveryCancelled);
    held->release();
    const json::Value cancelled = parse(end(running).value());
    EXPECT_EQ(*cancelled.get("state")->as_string(), "cancelled");
    service->reader->set_locked_hook(nullptr);

    // A recovery that succeeds: its document opens without a picker.
    const json::Value recovered = parse(cmd("recover_saved", "{" + ids(id) + parent + "}").value());
    // The source scan was cancelled, so a recovery that works ends as partial, not completed.
    ASSERT_EQ(*recovered.get("state")->as_string(), "partial") << json::to_string(recovered);
    const fs::path path = *recovered.get("path")->as_string();
    EXPECT_EQ(path.parent_path(), dir.path());
    EXPECT_EQ(path.filename().string().substr(0, 10), "Recovered-");
    EXPECT_TRUE(fs::exists(path));
    // No panel answer is queued, so the recovered file has to open on the strength of the recovery
    // alone.
    auto opened = cmd("open_scan", R"({"path":)" + js(path.string()) + "}");
    EXPECT_TRUE(opened.ok()) << error_of(opened);
}

TEST_F(Saved, OpeningTheReportFolder) {
    // Automatic reports are on for this scan, which is what gives the service a completed report
    // folder.
    const std::string id = scan(true);
    ASSERT_TRUE(service->completedReportFolder.has_value());
    const std::string folder = service->completedReportFolder->folder;
    const std::string unavailable = "The report folder is unavailable for this scan";
    // The path must match the recorded folder as text: one added slash is enough for a refusal,
    // even with valid IDs.
    EXPECT_EQ(error_of(cmd("open_report_folder", "{" + ids(id) + R"(,"path":)" + js(folder + "/") + "}")), unavailable);
    EXPECT_EQ(error_of(cmd("open_report_folder", R"({"scanId":"x","documentToken":"y","path":"/"})")), unavailable);
    EXPECT_EQ(cmd("open_report_folder", "{" + ids(id) + R"(,"path":)" + js(folder) + "}").value(), "null");
    EXPECT_EQ(fakes.desktop->opened, std::vector<std::string>{folder});
    // From here on the fake desktop fails to open folders, and the setting stays for the last
    // check too.
    fakes.desktop->open_works = false;
    EXPECT_EQ(error_of(cmd("open_report_folder", "{" + ids(id) + R"(,"path":)" + js(folder) + "}")),
              "Finder could not open the report folder");
    const fs::path jsonl = fs::path(folder) / "results.jsonl";
    ASSERT_TRUE(fs::is_regular_file(jsonl));
    fs::rename(jsonl, dir.path() / "moved.jsonl");
    // The link leads to the same content, yet the report must be a regular file in its place. The
    // desktop would still fail here, so the different error shows that the files are checked
    // before it is asked.
    fs::create_symlink(dir.path() / "moved.jsonl", jsonl);
    EXPECT_EQ(error_of(cmd("open_report_folder", "{" + ids(id) + R"(,"path":)" + js(folder) + "}")),
              "The report files are unavailable");
}

// ---------------------------------------------------------------- recent summaries

TEST(RecentTotalsOf, ExcludedOnlyWithoutWrapping) {
    // The audit text brings its own leading comma, so an empty one leaves the member out and keeps
    // the JSON valid.
    auto ledger = [](const std::string& files, const std::string& classes, const std::string& audit) {
        return R"({"files":)" + files + R"(,"pageCounts":{)" + classes +
               R"(,"totals":{"withEstimatesAssignments":9}})" + audit + "}";
    };
    // Only two of the four page classes vary; the other two stay at 0, so the sum is a + b.
    auto classes = [](const std::string& a, const std::string& b) {
        return R"("counted":{"files":)" + a + R"(},"rendered":{"files":)" + b +
               R"(},"estimated":{"files":0},"assigned":{"files":0})";
    };
    const std::string audit3 = R"(,"audit":{"containersWithoutPages":3})";
    struct Case {
        std::string ledger;
        std::optional<std::uint64_t> excluded;
    };
    // Excluded is the files less the four classes less the containers without pages: 10 - 7 - 3 =
    // 0 and 12 - 7 - 3 = 2. With 6 files the first step would go below zero, with 9 the second. In
    // the last row the sum 2^64 - 1 + 2 would wrap to 1 and leave a huge but believable number.
    const std::vector<Case> cases = {
        {ledger("10", classes("4", "3"), audit3), 0},
        {ledger("12", classes("4", "3"), audit3), 2},
        {ledger("10", classes("4", "3"), ""), std::nullopt},
        {ledger("6", classes("4", "3"), audit3), std::nullopt},
        {ledger("9", classes("4", "3"), audit3), std::nullopt},
        {ledger("18446744073709551615", classes("18446744073709551615", "2"), audit3), std::nullopt},
    };
    for (const Case& c : cases) {
        auto totals = recentTotals(c.ledger);
        // A missing or impossible excluded count is no error: the page total must still come
        // through.
        ASSERT_TRUE(totals.ok()) << c.ledger;
        EXPECT_EQ(totals->excluded, c.excluded) << c.ledger;
        EXPECT_EQ(totals->pages, 9u);
    }
    EXPECT_EQ(error_of(recentTotals(R"({"files":1})")), "Saved page totals are unavailable");
    EXPECT_NE(error_of(recentTotals(R"({"files":-1})")), "<ok>");
}

TEST_F(Saved, RecentScanSummary) {
    const std::string id = scan();
    const std::string path = service->intake.recents().front().path;
    // Only a path among the recent scans is accepted; after that the scan ID is required and must
    // match that entry.
    EXPECT_EQ(error_of(cmd("recent_scan_summary", R"({"path":"/x.quillmere","scanId":"x"})")),
              "Choose this saved scan with the native picker");
    EXPECT_EQ(error_of(cmd("recent_scan_summary", R"({"path":)" + js(path) + "}")), "Missing scanId");
    EXPECT_EQ(error_of(cmd("recent_scan_summary", R"({"path":)" + js(path) + R"(,"scanId":"other"})")),
              "The recent scan changed");
    // The summary must work during a running operation, unlike the pickers and revisions. The flag
    // is reset before the ASSERT, which could leave the test early with it still set.
    service->mutating = true;
    auto summary = cmd("recent_scan_summary", R"({"path":)" + js(path) + R"(,"scanId":)" + js(id) + "}");
    service->mutating = false;
    ASSERT_TRUE(summary.ok()) << error_of(summary);
    const json::Value totals = parse(*summary);
    EXPECT_EQ(*totals.get("state")->as_string(), "completed");
    EXPECT_TRUE(totals.get("pages")->as_u64().has_value());
    // The fixture's tree has 2 + 28 = 30 files.
    EXPECT_EQ(totals.get("files")->as_u64(), service->savedInfo ? std::optional<std::uint64_t>(30) : std::nullopt);
    EXPECT_TRUE(totals.get("coverage")->is_string());
}

// ---------------------------------------------------------------- closing

// The replies of requests sent to a transport.
struct Replies {
    std::vector<std::string> texts;
    // A plain function with a context pointer, as the reply callback needs. The text is copied
    // into a string at once, so the pointer is not kept after the call.
    static void completed(void* context, const char* text) { static_cast<Replies*>(context)->texts.emplace_back(text); }
};

// Runs the same service behind a transport, with requests and replies as text. A test first does
// its work through Saved's helpers, then calls make_transport and from there uses send, reply and
// live.
class Closing : public Saved {
protected:
    // Moves the service away, so cmd, scan and ids must not be used afterwards: they go through
    // the now empty pointer. The raw pointer is taken before the move and is valid as long as the
    // transport owns the service.
    void make_transport() {
        AppleService* raw = service.get();
        transport = std::make_unique<ProductionTransport>(std::move(service), signal, OpenQueue{});
        live = raw;
    }
    // Runs before Saved's destructor. The members declared after the transport, the reply slots
    // among them, are destroyed before it, so the close has to finish here while the slots can
    // still take replies.
    ~Closing() override {
        if (transport) {
            send("close_workspace");
            fakes.main->run_until([&] { return transport->closed(); }, std::chrono::seconds(20));
        }
        fakes.drain();
    }
    // Sends a request; its reply's index among the replies.
    std::size_t send(const std::string& command, const std::string& args = "{}") {
        const std::size_t index = sent++;
        slots.push_back(std::make_unique<Replies>());
        transport->receive(R"({"command":")" + command + R"(","args":)" + args + "}",
                           Reply(slots.back().get(), &Replies::completed));
        return index;
    }
    // The reply of request `index` once it has come.
    std::string reply(std::size_t index) {
        // After a timeout the failure is recorded and an empty text is returned, so that front()
        // is not called on an empty vector.
        EXPECT_TRUE(fakes.main->run_until([&] { return !slots[index]->texts.empty(); }));
        return slots[index]->texts.empty() ? std::string() : slots[index]->texts.front();
    }
    bool answered(std::size_t index) const { return !slots[index]->texts.empty(); }

    std::shared_ptr<NativeOpenSignal> signal = std::make_shared<NativeOpenSignal>();
    std::unique_ptr<ProductionTransport> transport;
    AppleService* live = nullptr;
    // The transport holds raw pointers to the collectors. Owning each through a pointer keeps its
    // address fixed when the vector grows.
    std::vector<std::unique_ptr<Replies>> slots;
    std::size_t sent = 0;
};

TEST_F(Closing, PrepareCloseAndOneSharedCleanup) {
    const std::string id = scan();
    make_transport();
    EXPECT_EQ(reply(send("prepare_close")), R"({"value":false})") << "idle";
    // A picker open when the close is prepared answers null first.
    const std::size_t choose = send("choose", R"({"kind":"export"})");
    ASSERT_TRUE(fakes.main->run_until([&] { return live->panel != nullptr; }));
    // Preparing the close cancels the open panel, so nothing is left to wait for and the value is
    // false.
    EXPECT_EQ(reply(send("prepare_close")), R"({"value":false})");
    EXPECT_EQ(reply(choose), R"({"value":null})");
    EXPECT_EQ(live->panel, nullptr);

    // A read in flight keeps the close waiting.
    auto held = std::make_shared<fixture::Gate>();
    live->reader->set_locked_hook([held] { held->wait_released(); });
    const std::size_t read = send("scan_report", R"({"scanId":)" + js(id) + "}");
    ASSERT_TRUE(fakes.main->run_until([&] { return live->reads.size() == 1; }));
    EXPECT_EQ(reply(send("prepare_close")), R"({"value":true})");
    const OpenBatch batch{{dir.path().string()}, Lease()};
    // Preparing does not yet refuse opens: the batch is accepted and raises the signal, which the
    // close then has to lower.
    ASSERT_TRUE(transport->enqueueOpen(batch).ok());
    EXPECT_TRUE(signal->value());

    const std::size_t first = send("close_workspace");
    const std::size_t second = send("close_workspace");
    // Nothing has been pumped since the two sends, so the waiting opens are dropped while the
    // request is received, not later in the cleanup.
    EXPECT_TRUE(transport->pendingOpens().empty()) << "waiting opens are dropped";
    EXPECT_FALSE(signal->value());
    EXPECT_EQ(reply(send("prepare_close")), R"({"value":true})") << "during the cleanup";
    // Once the cleanup has begun, ordinary commands are answered with a cancellation error.
    EXPECT_EQ(reply(send("intake_state")), R"({"error":")" + std::string(description(FoundationCode::userCancelled)) + R"("})");
    // The held read keeps the cleanup from finishing, so neither close may answer yet. Once the
    // gate opens, both get the same null reply.
    EXPECT_FALSE(answered(first));
    held->release();
    EXPECT_EQ(reply(first), R"({"value":null})");
    EXPECT_EQ(reply(second), R"({"value":null})");
    EXPECT_NE(reply(read).find("error"), std::string::npos) << "the read was cancelled";
    EXPECT_TRUE(transport->closed());
    EXPECT_EQ(fakes.closed_permissions.size(), 2u) << "one cleanup: the close and the service's close cancel";
    EXPECT_EQ(live->reader, nullptr);
    EXPECT_TRUE(live->grants.empty() && live->choices.empty());
    EXPECT_EQ(reply(send("prepare_close")), R"({"value":false})") << "after the cleanup";
    EXPECT_EQ(reply(send("close_workspace")), R"({"value":null})") << "closed: at once";
    EXPECT_EQ(fakes.closed_permissions.size(), 2u) << "without touching the service";
}

TEST_F(Closing, FromTheScanRoadToTheClose) {
    const std::string id = scan();
    make_transport();
    // Builds the IDs from live, because Saved's own helper would go through the moved service. The
    // token is read on each call, as the correction below changes it.
    auto ids_now = [&] {
        return R"("scanId":)" + js(id) + R"(,"documentToken":)" + js(live->documentToken);
    };
    const std::string corrected =
        reply(send("saved_correction", "{" + ids_now() + R"(,"recordIndex":1,"decision":{"kind":"reviewed"}})"));
    EXPECT_NE(corrected.find("documentToken"), std::string::npos) << corrected;
    const std::string retried = reply(send("retry_saved", R"({"request":{)" + ids_now() + R"(,"recordIndex":"1"}})"));
    EXPECT_NE(retried.find("Revisions"), std::string::npos) << retried;
    EXPECT_TRUE(fakes.desktop->panels.empty()) << "the form's source is the recorded one";
    EXPECT_EQ(reply(send("close_workspace")), R"({"value":null})");
    EXPECT_TRUE(transport->closed());
    // The close also drops the folder remembered by the retry, so no source grant outlives the
    // workspace.
    EXPECT_FALSE(live->retrySource.has_value());
    EXPECT_EQ(live->reader, nullptr);
}

TEST_F(Closing, AFailedStopIsRetriedAndAPickerClosesEmpty) {
    make_transport();
    const std::size_t choose = send("choose", R"({"kind":"recovery"})");
    ASSERT_TRUE(fakes.main->run_until([&] { return live->panel != nullptr; }));
    // An owner thread that fails makes the session's stop unclean once.
    gate = std::make_shared<fixture::Gate>();
    // The probe throws when the owner's loop starts, which makes the first stop of this session
    // fail.
    fakes.host.engine = std::make_shared<apple::ScanRuntime>(fixture::gated(gate), [](const apple::OwnerProbe& probe) {
        if (probe.stage == apple::OwnerStage::LoopStart) throw std::runtime_error("owner failure");
    });
    // Created after the engine is replaced, as the session takes its engine from the host.
    live->document = DocumentSession::create(fakes.host);
    fs::create_directories(results() / "Scan-1");
    // Starts the session directly, not through the command, with a results path in the folder made
    // just above.
    fixture::run(fakes, live->document->start(source(), (results() / "Scan-1" / "Results.quillmere").string(),
                                              ScanDefaults{}, std::nullopt));
    ASSERT_TRUE(live->document->engine());
    const std::size_t failed = send("close_workspace");
    EXPECT_EQ(reply(choose), R"({"value":null})") << "the close cancels the panel";
    EXPECT_EQ(live->choices.count("recovery"), 0u);
    const std::string error = reply(failed);
    EXPECT_NE(error.find("\"error\""), std::string::npos) << error;
    EXPECT_FALSE(transport->closed());
    // Closing stays true although the attempt failed: the transport remains on its way to closed,
    // and only a further close_workspace completes it.
    EXPECT_TRUE(transport->closing());
    EXPECT_TRUE(live->grants.empty()) << "released even when the stop failed";
    EXPECT_EQ(reply(send("prepare_close")), R"({"value":false})") << "after a failed cleanup";
    EXPECT_EQ(reply(send("close_workspace")), R"({"value":null})") << "the next close tries again";
    EXPECT_TRUE(transport->closed());
}

}  // namespace
}  // namespace quillmere::production
