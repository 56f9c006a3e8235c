#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/owner.h"
#include "base/scratch.h"
#include "base/sha256.h"
#include "bridge/native_office.h"
#include "control.h"
#include "office_render.h"
#include "pages.h"
#include "scan.h"
#include "support/doc_native_writer.h"
#include "support/native_writer.h"
#include "support/office_stand_in.h"
#include "support/pdf_writer.h"
#include "support/owners.h"
#include "support/stops.h"
#include "support/temp_dir.h"

namespace quillmere::scan {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// ReaderOutcome. It tells only whether a page count is present, not its value; the messages are
// quoted so that an empty one still shows in a failure.
void PrintTo(const ReaderOutcome& out, std::ostream* os) {
    *os << status_name(out.status) << (out.page_count ? " with pages" : "");
    for (const auto& m : out.messages) *os << " \"" << m << "\"";
}
}  // namespace quillmere::scan

namespace quillmere::office_render {
namespace {

namespace fs = std::filesystem;
using scan::ReaderOutcome;
using scan::Status;
using testing::StandInAnswer;
using testing::StandInCall;
using testing::StandInLatch;
using testing::StandInScript;

// The policy that run and run_with use when a test names none; workbook tests have to pass
// kVisible or another sheet policy themselves.
const auto kWord = OfficeLayoutPolicy::word();
const auto kVisible = OfficeLayoutPolicy::spreadsheet(SheetSelection::visible(), PrintAreaPolicy::SavedPrintAreasOrNativePrintRange);

// A file that cannot be opened gives an empty string, not an error, so a missing record shows up
// as a failed comparison in the calling test.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Builds the expected value for a refusal: one message and no page count set. Tests compare the
// whole outcome with it, so the message text is checked to the letter.
ReaderOutcome refused(Status status, std::string_view message) {
    ReaderOutcome out;
    out.status = status;
    out.messages.emplace_back(message);
    return out;
}

// The result is compared with the file byte for byte, so the order of the members counts. The
// ownership argument is pasted in as ready JSON, and the reason is not escaped, so it must hold no
// quotes or backslashes. For example, reason "r" alone gives
// {"schema":"quillmere-office-cleanup/1","reason":"r","ownership":null}.
std::string pending_record(std::string_view reason, std::string_view ownership = "null") {
    return R"({"schema":"quillmere-office-cleanup/1","reason":")" + std::string(reason) + R"(","ownership":)" +
           std::string(ownership) + "}";
}

// A provider that throws from its render, after an optional hook.
class ThrowingProvider final : public LocalOfficeLayoutProvider {
public:
    // Runs on the thread that renders, before the throw, so a test can hold the render open until
    // another call has queued. When left empty it is skipped.
    std::function<void()> before;
    OfficeRenderOutcome render(const RenderRequest&, const control::WorkControl&) override {
        if (before) before();
        throw std::runtime_error("render failed");
    }
};

// A provider that refuses its folder.
class RefusingProvider final : public LocalOfficeLayoutProvider {
public:
    // The returned text is the refusal itself; the pipeline passes it on as the message of an
    // Inaccessible outcome.
    std::optional<std::string> prepare_scratch(const fs::path&) override { return "Scratch refused"; }
    OfficeRenderOutcome render(const RenderRequest&, const control::WorkControl&) override {
        // A refused folder must keep the pipeline from getting here. If it did, the Damaged status
        // and this text would fail the comparison in the test.
        return OfficeRenderOutcome::failed(Status::Damaged, "never");
    }
};

// The members depend on the order they are declared in: scratch is built from dir, and work from
// scan. Moving one above the member it uses would read an object not yet constructed.
struct Pipeline : ::testing::Test {
    testing::TempDir dir;
    fs::path scratch = dir.path() / "scratch";
    control::ScanControl scan{"pipeline"};
    control::WorkControl work = testing::without_deadline(scan);
    std::unique_ptr<Registration> registration;

    void SetUp() override {
        // The folder has to exist before fresh() runs, because Registration::make refuses a path
        // that is not there.
        fs::create_directory(scratch);
        fresh();
        testing::set_stand_in({});
    }

    // A new registration of the stand-in (a retained cleanup blocks the old one).
    void fresh(std::shared_ptr<LocalOfficeLayoutProvider> provider = nullptr) {
        if (!provider) provider = std::make_shared<native_office::NativeProvider>(&quillmere_test_office_stand_in);
        auto made = Registration::make(std::move(provider), scratch);
        // A fatal assertion leaves only this helper, not the test that called it. After a failure
        // here registration still holds its earlier value, which is null during SetUp.
        ASSERT_TRUE(made.ok()) << made.error();
        registration = std::move(made).value();
    }

    // The extension in the name matters as well as the content: the same package written as
    // "macro.docm" is refused for having no route.
    fs::path docx(const std::string& name = "report.docx", std::string_view body = "<w:p><w:r><w:t>Hi</w:t></w:r></w:p>") {
        return testing::native::docx(body).write(dir.path() / name);
    }
    fs::path xlsx(const std::string& name = "book.xlsx") { return testing::native::xlsx().write(dir.path() / name); }

    // Every run in a test shares the fixture's scan, so once a test cancels scan, later calls
    // through run are stopped too. Use run_with where a call needs a control of its own.
    ReaderOutcome run(const fs::path& path, const OfficeLayoutPolicy& policy = kWord) {
        return count_with(registration.get(), path, work, policy);
    }
    ReaderOutcome run_with(const fs::path& path, const control::WorkControl& w, const OfficeLayoutPolicy& policy = kWord) {
        return count_with(registration.get(), path, w, policy);
    }

    // Takes a snapshot of the entries directly under scratch. Directory iteration gives no fixed
    // order, so whole lists are compared only where a single entry is expected.
    std::vector<fs::path> folders() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(scratch)) out.push_back(entry.path());
        return out;
    }
    // The render in progress keeps its ticket, so one running and one waiting call count as 2. The
    // lock is taken because calls on other threads add and remove tickets meanwhile.
    std::size_t tickets() {
        auto guard = registration->queue_lock.lock();
        return registration->queue.tickets.size();
    }
    // Spins until the count is exactly n and has no time limit: if the queue never holds n
    // tickets, the test hangs instead of failing.
    void wait_for_tickets(std::size_t n) {
        while (tickets() != n) std::this_thread::yield();
    }
    // The one folder left behind, with its record; no owner mark is left
    // in it for a sweep to go by.
    std::string retained_record() {
        const auto left = folders();
        EXPECT_EQ(left.size(), 1u);
        // The expectation above records a failure but does not stop the helper, so this return is
        // what keeps left[0] from being read on an empty list.
        if (left.size() != 1) return {};
        EXPECT_EQ(pending_cleanup(registration.get()), left[0]);
        // A retained cleanup counts as pending work even though no render is running any more.
        EXPECT_TRUE(worker_state(registration.get(), scan).active_or_pending);
        EXPECT_FALSE(fs::exists(left[0] / std::string(scratch::kOwnerMark)));
        return read_file(left[0] / "Pending cleanup.json");
    }
};

TEST_F(Pipeline, RendersWordDocuments) {
    const fs::path source = docx();
    StandInScript script;
    script.pdf_pages = 3;
    script.limitations = {"Stand-in note"};
    bool active = false;
    // The hook is called while run() is still on the stack, so capturing the local flag by
    // reference is sound. It samples the state in mid-render; the same query after run() must give
    // false.
    script.during = [&](const StandInCall&, void*) { active = worker_state(registration.get(), scan).active_or_pending; };
    testing::set_stand_in(script);

    ReaderOutcome out = run(source);
    // The condition guards messages[0], since a successful outcome has no messages to index.
    ASSERT_EQ(out.status, Status::Ok) << (out.messages.empty() ? "" : out.messages[0]);
    EXPECT_TRUE(out.messages.empty());
    ASSERT_TRUE(out.page_count);
    EXPECT_EQ(out.page_count->pages, 3u);
    EXPECT_EQ(out.page_count->method, "word-rendered-pdf");
    EXPECT_EQ(out.page_count->limitations,
              (std::vector<std::string>{std::string(kLayoutLimitation), "Stand-in note"}));
    EXPECT_EQ(out.page_count->validate(), std::nullopt);
    EXPECT_TRUE(folders().empty());
    EXPECT_TRUE(active);
    EXPECT_FALSE(worker_state(registration.get(), scan).active_or_pending);

    const auto calls = testing::stand_in_calls();
    ASSERT_EQ(calls.size(), 1u);
    // The digest is worked out here from the user's own file, which ties the request to the
    // original content and not merely to whatever copy was made.
    const std::string digest = sha256::to_hex_lower(sha256::digest(read_file(source)));
    EXPECT_EQ(*calls[0].parsed.get("source_sha256")->as_string(), digest);
    EXPECT_EQ(calls[0].output_pdf, calls[0].scratch / "Rendered.pdf");
    // Compared in canonical form because registration resolves links above the scratch folder, and
    // the system's temporary directory may itself be reached through one.
    EXPECT_EQ(calls[0].scratch.parent_path(), fs::canonical(scratch));
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // name begins with this prefix; the rest of the name is left open.
    EXPECT_EQ(calls[0].scratch.filename().native().rfind("quillmere-office-layout-", 0), 0u);
    EXPECT_EQ(calls[0].control_state, 0);
    // A control without a deadline reaches the service as the largest 64-bit value, not as zero,
    // which would read as no time left.
    EXPECT_EQ(calls[0].remaining_ms, UINT64_MAX);
}

TEST_F(Pipeline, RendersLegacyWordDocumentsThatPassTheGate) {
    const fs::path source = dir.write("legacy.doc", testing::native_doc(true).file());
    ReaderOutcome out = run(source);
    ASSERT_EQ(out.status, Status::Ok) << (out.messages.empty() ? "" : out.messages[0]);
    EXPECT_EQ(out.page_count->method, "word-rendered-pdf");
    ASSERT_EQ(testing::stand_in_calls().size(), 1u);

    testing::NativeDoc macro = testing::native_doc(false);
    // A single character in the macro story is enough for the gate to refuse the file; the rest of
    // the document is the ordinary one.
    macro.plan.fib.stories[2] = 1;  // ccpMcr
    EXPECT_EQ(run(dir.write("macro.doc", macro.file())),
              refused(Status::Unsupported, "Native DOC input unavailable: macro story ccpMcr"));
    // Still the one call from the first document: the macro file was refused before the service
    // was asked.
    EXPECT_EQ(testing::stand_in_calls().size(), 1u);
    EXPECT_TRUE(folders().empty());
}

TEST_F(Pipeline, RendersWorkbooks) {
    const fs::path source = xlsx();
    ReaderOutcome out = run(source, kVisible);
    ASSERT_EQ(out.status, Status::Ok) << (out.messages.empty() ? "" : out.messages[0]);
    EXPECT_EQ(out.page_count->method, "spreadsheet-rendered-pdf");
    EXPECT_EQ(out.page_count->validate(), std::nullopt);
    // Excel's side serves one named sheet, not two.
    const auto two = OfficeLayoutPolicy::spreadsheet(SheetSelection::named({"Sheet1", "Sheet2"}),
                                                     PrintAreaPolicy::SavedPrintAreasOrNativePrintRange);
    // A single file and registration serve both runs, so the policy alone makes the difference
    // between a count and a refusal.
    EXPECT_EQ(run(source, two),
              refused(Status::Unsupported,
                      "Excel supports visible worksheets or one physical named worksheet with saved print areas"));
    EXPECT_TRUE(folders().empty());
}

TEST_F(Pipeline, RefusalsBeforeAnyFolder) {
    const fs::path source = docx();
    const fs::path docm = docx("macro.docm");
    // With no registration the caller gets a refusal, never a guessed page count.
    EXPECT_EQ(count_with(nullptr, source, work, kWord),
              refused(Status::Unsupported, "A local Office layout provider is unavailable; no estimate was substituted"));
    EXPECT_EQ(run(docm), refused(Status::Unsupported, "This Office format has no local-layout provider route"));
    // The route depends on the file type and the policy together: a workbook under the Word policy
    // and, next, a Word file under a sheet policy both find none.
    EXPECT_EQ(run(xlsx()), refused(Status::Unsupported, "This Office format has no local-layout provider route"));
    EXPECT_EQ(run(source, kVisible), refused(Status::Unsupported, "This Office format has no local-layout provider route"));
    // The policy is judged before the route.
    EXPECT_EQ(run(source, OfficeLayoutPolicy::spreadsheet(SheetSelection::named({}), PrintAreaPolicy::NativePrintRange)),
              refused(Status::Unsupported, "Select 1–256 named sheets"));
    control::ScanControl cancelled("cancelled");
    cancelled.cancel();
    EXPECT_EQ(run_with(source, testing::without_deadline(cancelled)),
              refused(Status::Cancelled, "Office layout work stopped: Cancelled"));
    // Both a stop and a missing provider apply here; the stop wins, so the status is Cancelled and
    // not Unsupported.
    EXPECT_EQ(count_with(nullptr, source, testing::without_deadline(cancelled), kWord).status,
              Status::Cancelled);
    // One check at the end covers all the refusals above, since a call or a folder from any of
    // them would still be seen here.
    EXPECT_TRUE(testing::stand_in_calls().empty());
    EXPECT_TRUE(folders().empty());
}

TEST_F(Pipeline, RefusalsThatRemoveTheFolder) {
    // The gate refuses a package that is no package.
    const fs::path broken = dir.write("broken.docx", "not a zip");
    ReaderOutcome gate = run(broken);
    // The gate's wording is not fixed by this test, only that there is one message, no page count
    // and a status other than Ok.
    EXPECT_FALSE(gate.page_count);
    EXPECT_EQ(gate.messages.size(), 1u);
    EXPECT_NE(gate.status, Status::Ok);
    const fs::path linked = dir.path() / "linked.docx";
    // The link leads to a valid document, so the refusal comes from the link itself and not from
    // what it points to.
    fs::create_symlink(docx(), linked);
    EXPECT_EQ(run(linked), refused(Status::Unsupported, "Office layout requires a regular file"));
    // Replaces the registration, so every run from here on meets the provider that refuses its
    // folder.
    fresh(std::make_shared<RefusingProvider>());
    EXPECT_EQ(run(docx("r.docx")), refused(Status::Inaccessible, "Scratch refused"));
    EXPECT_TRUE(testing::stand_in_calls().empty());
    EXPECT_TRUE(folders().empty());
}

TEST_F(Pipeline, FailedReplies) {
    const fs::path source = docx();
    struct Case {
        std::string status;
        Status expected;
    };
    // Of these, only "timeout" and "damaged" keep their own status. The others become Unsupported,
    // "ok" included, so a failed reply cannot report success through its status. The reason text
    // is passed on unchanged in each case.
    for (const Case& c : std::vector<Case>{{"timeout", Status::Timeout},
                                           {"damaged", Status::Damaged},
                                           {"ok", Status::Unsupported},
                                           {"provisional", Status::Unsupported},
                                           {"unstarted", Status::Unsupported},
                                           {"archiveExpanded", Status::Unsupported}}) {
        StandInScript script;
        script.answer = StandInAnswer::Failed;
        script.status = c.status;
        script.reason = "Word said no";
        testing::set_stand_in(script);
        EXPECT_EQ(run(source), refused(c.expected, "Word said no")) << c.status;
    }
    // A cancel seen by the service is answered as a failed render; the
    // file carries the scan's own stop
    StandInScript script;
    // Cancels from inside the render, after the checks made before it have passed, so the stop has
    // to be noticed on the way out.
    script.during = [&](const StandInCall&, void*) { scan.cancel(); };
    testing::set_stand_in(script);
    // (the stop after removing the folder then names the stop).
    EXPECT_EQ(run(source), refused(Status::Cancelled, "Office layout work stopped: Cancelled"));
    EXPECT_TRUE(folders().empty());
}

TEST_F(Pipeline, UnusableRepliesRetainTheFolder) {
    const fs::path source = docx();
    // A reply that fills the whole buffer is read.
    std::string full = R"({"reason":")";
    const std::string tail = R"(","state":"failed","status":"damaged"})";
    // Pads the reason so that head, padding and tail add up to exactly kReplyCapacity bytes, the
    // largest reply that may still be read.
    full += std::string(kReplyCapacity - full.size() - tail.size(), 'r') + tail;
    ASSERT_EQ(full.size(), kReplyCapacity);
    StandInScript whole;
    whole.answer = StandInAnswer::Raw;
    whole.raw = full;
    testing::set_stand_in(whole);
    ReaderOutcome read = run(source);
    EXPECT_EQ(read.status, Status::Damaged);
    EXPECT_TRUE(folders().empty());

    const std::string failed = R"({"reason":"r","state":"failed","status":"damaged"})";
    struct Case {
        std::string label;
        std::string raw;
        std::optional<std::int64_t> length;
    };
    for (const Case& c : std::vector<Case>{
             {"minus one", failed, -1},
             {"zero", failed, 0},
             {"past the buffer", std::string(kReplyCapacity, ' '), std::int64_t(kReplyCapacity) + 1},
             {"zero byte counted", failed, std::int64_t(failed.size()) + 1},
             {"extra member", R"({"appliedPolicy":{"kind":"wordCurrentPrintSettings"},"context":)" +
                                  json::to_string(testing::stand_in_context()) + R"(,"limitations":[],"pages":1,"state":"complete"})",
              std::nullopt},
         }) {
        fresh();
        // The folder kept by the previous case must go first, because retained_record expects to
        // find exactly one.
        for (const auto& f : folders()) fs::remove_all(f);
        StandInScript script;
        script.answer = StandInAnswer::Raw;
        script.raw = c.raw;
        script.length = c.length;
        testing::set_stand_in(script);
        // Whatever is wrong with the reply, the outcome and the record are the same: without a
        // readable answer the pipeline cannot tell whether the service has finished with the
        // folder, so it keeps it.
        EXPECT_EQ(run(source), refused(Status::Unsupported, "Local Office cleanup is unconfirmed; no pages were counted"))
            << c.label;
        EXPECT_EQ(retained_record(), pending_record("Local Office returned an invalid ownership result")) << c.label;
        // Every later render of the process is refused.
        EXPECT_EQ(run(source), refused(Status::Unsupported, "Local Office cleanup is pending; no render was started"));
    }
}

TEST_F(Pipeline, CleanupPendingReplies) {
    const fs::path source = docx();
    StandInScript script;
    script.answer = StandInAnswer::CleanupPending;
    script.reason = "Native Office completion or restoration is unconfirmed; recovery is required";
    script.ownership = json::Value::object();
    // Whatever the reply gives as ownership goes into the record as JSON, so a recovery can find
    // the journal from the kept folder alone.
    script.ownership["journal"] = "/var/journal";
    testing::set_stand_in(script);
    EXPECT_EQ(run(source), refused(Status::Unsupported, "Local Office cleanup is unconfirmed; no pages were counted"));
    EXPECT_EQ(retained_record(), pending_record(script.reason, R"({"journal":"/var/journal"})"));

    // A record the provider already left stays as it was.
    fresh();
    for (const auto& f : folders()) fs::remove_all(f);
    // Writes the record from inside the render, so it is already there when the pipeline comes to
    // write its own.
    script.during = [](const StandInCall& call, void*) {
        std::ofstream(call.scratch / "Pending cleanup.json") << "theirs";
    };
    testing::set_stand_in(script);
    EXPECT_EQ(run(source).messages[0], "Local Office cleanup is unconfirmed; no pages were counted");
    EXPECT_EQ(retained_record(), "theirs");

    // A record that would pass 8192 bytes is not written; the cleanup is retained all the same.
    fresh();
    for (const auto& f : folders()) fs::remove_all(f);
    script.during = nullptr;
    // The ownership string alone has 9000 characters, so the record is over the limit whatever the
    // length of the reason.
    script.ownership = json::Value(std::string(9000, 'o'));
    testing::set_stand_in(script);
    EXPECT_EQ(run(source).status, Status::Unsupported);
    ASSERT_EQ(folders().size(), 1u);
    const fs::path kept = folders()[0];
    EXPECT_FALSE(fs::exists(kept / "Pending cleanup.json"));
    // The block on later renders does not depend on the record: it holds even though no file could
    // be written.
    EXPECT_EQ(run(source).messages[0], "Local Office cleanup is pending; no render was started");

    // Nor does a render after its process has ended take that folder, which
    // holds only the sealed copy the recovery needs: it has no owner mark.
    const fs::path mark = kept / std::string(scratch::kOwnerMark);
    EXPECT_FALSE(fs::exists(mark));
    if (fs::exists(mark)) std::ofstream(mark) << owner::to_text(testing::ended_owner());
    fresh();
    testing::set_stand_in({});
    // A fresh registration renders normally beside the kept folder; only the registration that
    // retained the cleanup is blocked.
    EXPECT_EQ(run(source).status, Status::Ok);
    ASSERT_EQ(folders(), std::vector<fs::path>{kept});
    EXPECT_EQ(std::distance(fs::directory_iterator(kept), fs::directory_iterator()), 1) << "the input copy stays";
}

// Render folders that renders of ended processes left go at the next render,
// unless they hold evidence a recovery needs; a live render's stay.
TEST_F(Pipeline, TheNextRenderSweepsFoldersOfEndedRenders) {
    const std::string gone = testing::mark_of(testing::ended_owner());
    const std::string mine = testing::mark_of(owner::self());
    struct Case {
        std::string name;
        std::string owner;
        std::string extra;  // a file besides the owner mark and the input copy
        bool swept;
    };
    // A folder goes only if its owner has ended and it holds nothing beyond the mark, the input
    // copy and Rendered.pdf. An unknown file such as notes.txt is enough to keep it, so the rule
    // errs towards keeping.
    const std::vector<Case> cases = {
        {"quillmere-office-layout-copied", gone, "", true},
        {"quillmere-office-layout-render", gone, "Rendered.pdf", true},
        {"quillmere-office-layout-journal", gone, "NativeOffice-recovery.json", false},
        {"quillmere-office-layout-pending", gone, "Pending cleanup.json", false},
        {"quillmere-office-layout-unknown", gone, "notes.txt", false},
        {"quillmere-office-layout-running", mine, "", false},
    };
    for (const Case& c : cases) {
        const fs::path folder = scratch / c.name;
        fs::create_directory(folder);
        std::ofstream(folder / ".quillmere-owner") << c.owner;
        const fs::path copy = folder / "Quillmere-0b6a5a49-54f4-4c4b-9d5c-3c5c2a1c9e3e.docx";
        std::ofstream(copy) << "user's document";
        // The copy is made read-only; the sweep must still remove it, which works because deleting
        // a file needs write permission on its folder, not on the file.
        fs::permissions(copy, fs::perms::owner_read);
        if (!c.extra.empty()) std::ofstream(folder / c.extra) << "{}";
    }
    // One successful render is the trigger; nothing else in the test asks for a sweep.
    ASSERT_EQ(run(docx()).status, Status::Ok);
    for (const Case& c : cases) EXPECT_EQ(fs::exists(scratch / c.name), !c.swept) << c.name;
    // Six folders less the two swept leaves four, which also shows that the render removed its
    // own.
    EXPECT_EQ(folders().size(), 4u);
}

TEST_F(Pipeline, SwappedFolderIsLeftAlone) {
    const fs::path source = docx();
    StandInScript script;
    script.during = [&](const StandInCall& call, void*) {
        // After the rename the old path names a different directory. Removing by path would delete
        // a folder the pipeline did not make, so it has to notice the change and leave both.
        fs::rename(call.scratch, scratch / "moved");
        fs::create_directory(call.scratch);
    };
    testing::set_stand_in(script);
    EXPECT_EQ(run(source), refused(Status::Unsupported, "Local Office cleanup is unconfirmed; no pages were counted"));
    const auto left = folders();
    ASSERT_EQ(left.size(), 2u);
    // The record is withheld as well, since neither folder can be taken for the render's own by
    // its path.
    for (const auto& f : left) EXPECT_FALSE(fs::exists(f / "Pending cleanup.json")) << f;
    EXPECT_TRUE(fs::exists(scratch / "moved"));
}

TEST_F(Pipeline, ProviderExceptionClosesTheQueue) {
    auto provider = std::make_shared<ThrowingProvider>();
    std::atomic<bool> rendering{false};
    provider->before = [&] {
        rendering = true;
        // Holds the throw back until the second call has its ticket, so that call is certain to be
        // waiting when the queue closes and does not arrive afterwards.
        wait_for_tickets(2);  // a second call waits behind this one
    };
    fresh(provider);
    const fs::path first = docx("first.docx"), second = docx("second.docx");
    ReaderOutcome waiting;
    std::thread waiter;
    std::thread runner([&] {
        ReaderOutcome out = run(first);
        EXPECT_EQ(out, refused(Status::Unsupported, "Local Office cleanup is unconfirmed; no pages were counted"));
    });
    while (!rendering) std::this_thread::yield();
    // Started only once the first render is under way; otherwise the second document could reach
    // the provider first.
    waiter = std::thread([&] { waiting = run(second); });
    runner.join();
    waiter.join();
    // The waiter is released with a refusal instead of being given its turn, so a throwing
    // provider is not called again.
    EXPECT_EQ(waiting, refused(Status::Unsupported, "Local Office ownership state is unconfirmed; no render was started"));
    EXPECT_EQ(retained_record(), pending_record("Office provider panicked; native cleanup is unconfirmed"));
    // A thrown exception goes further than an unusable reply: later calls hear that ownership is
    // unconfirmed, where a retained reply says that cleanup is pending.
    EXPECT_EQ(run(second), refused(Status::Unsupported, "Local Office ownership state is unconfirmed; no render was started"));
    auto guard = registration->queue_lock.lock();
    EXPECT_TRUE(registration->queue.closed);
    // Closing the queue must not strand tickets: both calls have returned and neither left one
    // behind.
    EXPECT_TRUE(registration->queue.tickets.empty());
}

TEST_F(Pipeline, OneRenderAtATimeInArrivalOrder) {
    std::vector<fs::path> sources;
    // Each document holds its own letter, so the digests differ and the order of service can be
    // read from the requests.
    for (const char* name : {"a", "b", "c"}) sources.push_back(docx(std::string(name) + ".docx", std::string("<w:p><w:r><w:t>") + name + "</w:t></w:r></w:p>"));
    StandInLatch first;
    std::atomic<int> calls{0};
    std::atomic<std::size_t> folders_while_rendering{0};
    StandInScript script;
    script.during = [&](const StandInCall&, void* control) {
        folders_while_rendering = std::max<std::size_t>(folders_while_rendering, folders().size());
        // The counter is 0 only for the first call, so that render alone stops at the latch and
        // the later ones run straight through.
        if (calls++ == 0) first.wait(control);
    };
    testing::set_stand_in(script);

    // Sized beforehand so that each thread writes its own element and the vector never moves under
    // them.
    std::vector<ReaderOutcome> outs(3);
    std::vector<std::thread> threads;
    threads.emplace_back([&] { outs[0] = run(sources[0]); });
    while (!first.reached()) std::this_thread::yield();
    threads.emplace_back([&] { outs[1] = run(sources[1]); });
    // The third thread starts only when the second holds its ticket; without this wait the arrival
    // order would be left to the scheduler.
    wait_for_tickets(2);
    threads.emplace_back([&] { outs[2] = run(sources[2]); });
    wait_for_tickets(3);
    first.open();
    for (auto& t : threads) t.join();

    for (const auto& out : outs) EXPECT_EQ(out.status, Status::Ok);
    const auto seen = testing::stand_in_calls();
    ASSERT_EQ(seen.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(*seen[i].parsed.get("source_sha256")->as_string(),
                  sha256::to_hex_lower(sha256::digest(read_file(sources[i]))))
            << i;
    // Two calls were waiting during the first render, yet only one folder existed: a call makes
    // its folder when its turn comes, not when it queues.
    EXPECT_EQ(folders_while_rendering.load(), 1u);
    EXPECT_EQ(tickets(), 0u);
}

TEST_F(Pipeline, CancelledWaiterLeavesTheQueue) {
    StandInLatch first;
    StandInScript script;
    script.during = [&](const StandInCall&, void* control) { first.wait(control); };
    testing::set_stand_in(script);
    const fs::path a = docx("a.docx"), b = docx("b.docx");
    ReaderOutcome running;
    std::thread runner([&] { running = run(a); });
    while (!first.reached()) std::this_thread::yield();

    // The waiter has its own control, so cancelling it does not touch the render that holds the
    // queue.
    control::ScanControl other("waiter");
    ReaderOutcome waited;
    std::thread waiter([&] { waited = run_with(b, testing::without_deadline(other)); });
    wait_for_tickets(2);
    other.cancel();
    waiter.join();
    EXPECT_EQ(waited, refused(Status::Cancelled, "Office layout work stopped: Cancelled"));
    // Checked while the first render is still held at the latch: the ticket left is the running
    // one, so the cancelled call gave its own up without waiting for its turn.
    EXPECT_EQ(tickets(), 1u);
    first.open();
    runner.join();
    EXPECT_EQ(running.status, Status::Ok);
    EXPECT_EQ(testing::stand_in_calls().size(), 1u);
}

TEST_F(Pipeline, RenderedPdfRefusals) {
    const fs::path source = docx();
    // A valid two-page PDF, so the refusal in the link case is due to the link and not to its
    // target.
    const fs::path elsewhere = dir.write("elsewhere.pdf", testing::pdf_simple(2));
    struct Case {
        std::string label;
        std::function<void(const fs::path&)> write;
        ReaderOutcome expected;
    };
    for (const Case& c : std::vector<Case>{
             {"link", [&](const fs::path& out) { fs::create_symlink(elsewhere, out); },
              refused(Status::Unsupported, "Office layout requires a regular file")},
             {"over 256 MiB",
              [](const fs::path& out) {
                  std::ofstream(out) << testing::pdf_simple(1);
                  // Makes the file one byte too long, 268435457 against a limit of 268435456,
                  // without writing that much data.
                  fs::resize_file(out, kMaxPdfBytes + 1);
              },
              refused(Status::ResourceLimit, "Office layout file limit: 268435456 bytes")},
             {"no pages", [](const fs::path& out) { std::ofstream(out) << testing::pdf_simple(0); },
              refused(Status::Damaged, "Office renderer produced no printable PDF pages")},
             {"missing", [](const fs::path&) {}, refused(Status::Inaccessible, "No such file or directory (os error 2)")},
         }) {
        StandInScript script;
        script.write_output = c.write;
        testing::set_stand_in(script);
        EXPECT_EQ(run(source), c.expected) << c.label;
    }
    // The source touched while it renders.
    StandInScript script;
    script.during = [&](const StandInCall&, void*) {
        // Sets the access time to now and the modification time to one second after the epoch. The
        // bytes stay the same, so a change of timestamps alone must void the count.
        struct timespec later[2] = {{0, UTIME_NOW}, {1, 0}};
        ::utimensat(AT_FDCWD, source.c_str(), later, 0);
    };
    testing::set_stand_in(script);
    EXPECT_EQ(run(source),
              refused(Status::ChangedDuringRead, "Office source, copy or rendered PDF changed during counting"));
    // Covers every case above as well: a bad PDF is an ordinary failure and, unlike an unconfirmed
    // cleanup, does not keep the folder.
    EXPECT_TRUE(folders().empty());
}

TEST_F(Pipeline, NativePageStatistics) {
    const fs::path word = docx();
    struct Case {
        std::uint64_t pages;
        bool pdf_present;
        Status expected;
        std::string message;
    };
    // The accepted range ends at 1000000 inclusive: that value passes, while 0 and 1000001 are
    // refused. In the last case the number 5 is fine, but a PDF beside a native count is not, even
    // an empty file.
    for (const Case& c : std::vector<Case>{{1000000, false, Status::Ok, ""},
                                           {0, false, Status::Unsupported, std::string(msg::kNativeBounds)},
                                           {1000001, false, Status::Unsupported, std::string(msg::kNativeBounds)},
                                           {5, true, Status::Unsupported, std::string(msg::kNativeNoPdf)}}) {
        StandInScript script;
        script.answer = StandInAnswer::NativePages;
        script.native_pages = c.pages;
        if (c.pdf_present)
            script.during = [](const StandInCall& call, void*) { std::ofstream(call.output_pdf) << ""; };
        testing::set_stand_in(script);
        ReaderOutcome out = run(word);
        EXPECT_EQ(out.status, c.expected) << c.pages;
        if (c.expected == Status::Ok) {
            ASSERT_TRUE(out.page_count);
            EXPECT_EQ(out.page_count->pages, c.pages);
            EXPECT_EQ(out.page_count->method, "word-native-pagination");
            // A native count carries a second limitation beside the usual one, so the reader can
            // tell it from pages counted in a PDF.
            EXPECT_EQ(out.page_count->limitations,
                      (std::vector<std::string>{std::string(kLayoutLimitation), std::string(kStatisticLimitation)}));
            EXPECT_EQ(out.page_count->validate(), std::nullopt);
        } else {
            EXPECT_EQ(out.messages, std::vector<std::string>{c.message}) << c.pages;
        }
    }
    StandInScript script;
    script.answer = StandInAnswer::NativePages;
    testing::set_stand_in(script);
    EXPECT_EQ(run(xlsx(), kVisible), refused(Status::Unsupported, msg::kNativeBounds));
    EXPECT_TRUE(folders().empty());
}

TEST_F(Pipeline, RequestTooLongForTheService) {
    std::vector<std::string> names;
    // Names run from 187 to 189 characters, so 200 of them come to 37690, past the 32768 bytes a
    // request may take, while 200 is still within the 256 names a policy allows.
    for (int i = 0; i < 200; ++i) names.push_back("Sheet " + std::to_string(i) + std::string(180, 'n'));
    const auto many = OfficeLayoutPolicy::spreadsheet(SheetSelection::named(names), PrintAreaPolicy::SavedPrintAreasOrNativePrintRange);
    const fs::path source = xlsx();
    // A policy with several named sheets would be refused anyway; this message shows that the
    // length is what stops it here.
    EXPECT_EQ(run(source, many), refused(Status::Unsupported, "Local Office request exceeds 32768 bytes"));
    EXPECT_TRUE(testing::stand_in_calls().empty());
    EXPECT_TRUE(folders().empty());
    EXPECT_EQ(run(source, kVisible).status, Status::Ok);  // nothing was retained
}

TEST_F(Pipeline, CreationMaskWithoutOwnerWrite) {
    // Written before the fork, under the normal mask, so only files made during the render are
    // affected.
    const fs::path source = docx();
    // The creation mask belongs to the whole process, so it is changed in a child and the other
    // tests keep theirs.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::umask(0277);
        const ReaderOutcome out = run(source);
        // Expectations that fail in the child would not reach the parent's results, so the checks
        // are folded into one exit code. The mask 0277 takes away the owner's write bit: a file
        // asked for with 0600 gets 0400. Leaving through _exit also skips destructors, so the
        // child does not remove the parent's temporary directory.
        const bool ok = out == refused(Status::Inaccessible, "Office input-copy creation mode differs") &&
                        folders().empty() && testing::stand_in_calls().empty();
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code to read, so a normal exit is required first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(OfficeRenderRegistration, ScratchFolders) {
    testing::TempDir dir;
    const auto provider = std::make_shared<native_office::NativeProvider>(&quillmere_test_office_stand_in);
    // Returns a marker when registration succeeds, so a path accepted by mistake appears in the
    // failure text instead of an empty error.
    const auto refusal = [&](const fs::path& p) {
        auto made = Registration::make(provider, p);
        return made.ok() ? std::string("<registered>") : made.error();
    };
    fs::create_directory(dir.path() / "real");
    fs::create_symlink(dir.path() / "real", dir.path() / "link");
    dir.write("file", "x");
    fs::create_directory(dir.path() / "open");
    fs::permissions(dir.path() / "open", fs::perms::all);
    EXPECT_EQ(refusal("relative/scratch"), "Use an explicit absolute private scratch directory");
    EXPECT_EQ(refusal(dir.path() / "file"), "Use an existing private local scratch directory");
    // A link as the last part of the path is refused even though it leads to a real directory;
    // compare the last case below, where the link is higher up.
    EXPECT_EQ(refusal(dir.path() / "link"), "Use an existing private local scratch directory");
    EXPECT_EQ(refusal(dir.path() / "gone"), "No such file or directory (os error 2)");
    // The folder is open to everyone, and that alone is the ground for refusal, since it exists
    // and can be written.
    EXPECT_EQ(refusal(dir.path() / "open"), "Office scratch must be writable private local storage");
    // Links above the folder are resolved.
    fs::create_directory(dir.path() / "real" / "inner");
    auto made = Registration::make(provider, dir.path() / "link" / "inner");
    ASSERT_TRUE(made.ok()) << made.error();
    // The registration keeps the resolved path, so it goes on naming the same folder whatever
    // later becomes of the link.
    EXPECT_EQ((*made)->scratch(), fs::canonical(dir.path() / "real" / "inner"));
}

}  // namespace
}  // namespace quillmere::office_render
