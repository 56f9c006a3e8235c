// The saved-results view, the report export and the document recovery over
// saved scans built here: every read, the bounds, cancel and close, the
// broken lock, forks, revisions, and what exports and recoveries create.
#include <gtest/gtest.h>

#include <stdexcept>

#include "bridge/bridge_fixture.h"
#include "bridge/destination.h"
#include "bridge/document_recovery.h"
#include "bridge/report_export.h"
#include "bridge/saved_results.h"
#include "saved/corrections.h"
#include "saved/details.h"
#include "saved/duplicate_groups.h"
#include "saved/export.h"
#include "saved/folders.h"
#include "saved/query_fixture.h"
#include "saved/recovery.h"
#include "saved/report.h"
#include "saved/revision_fixture.h"
#include "saved/revisions.h"
#include "scan.h"
#include "support/saved_finish.h"

namespace quillmere::apple {
namespace {

namespace fs = std::filesystem;
namespace qfix = saved::qfix;
using saved::fixture::parse;
using saved::fixture::read_file;

// This is one more than a signed 64-bit integer can hold. It serves both as a page offset and as a
// record index, to show that such values are refused and not wrapped to negative ones.
constexpr std::uint64_t kAboveIndexRange = 9223372036854775808ull;  // 2^63

// The order of the members matters: root is computed from dir, and both document paths from root.
// The folder object comes first, so it is also destroyed last.
struct Saved {
    quillmere::testing::TempDir dir;
    fs::path root = fs::canonical(dir.path());
    fs::path completed = root / "completed.quillmere";
    fs::path cancelled = root / "cancelled.quillmere";

    Saved() {
        // Records are numbered from 1 in this order, and the tests rely on it: 3 is the workbook
        // whose worksheets are read, 4 is the unsupported file that gets corrected.
        const std::vector<json::Value> records = {qfix::pdf("docs/a.pdf", 3, 100), qfix::pdf("docs/b.pdf", 3, 100),
                                                  qfix::workbook("book.xlsx", 7), qfix::file("notes.bin", "unsupported")};
        saved::fixture::build_scan(completed, records);
        // Both documents hold the same four records and differ in their state, because a recovery
        // refuses a completed scan and needs an unfinished one.
        saved::fixture::build(cancelled, records, {.state = "cancelled"});
    }

    // A failed load is reported but the view is returned all the same, since a function with a
    // return value cannot use ASSERT. Each call opens a view of its own.
    std::shared_ptr<SavedResults> view(const fs::path& document) const {
        auto v = SavedResults::create();
        auto loaded = v->load(document.string());
        EXPECT_TRUE(loaded.ok()) << loaded.error().message;
        return v;
    }
};

// A failed result is reported as a test failure and becomes an empty JSON value, so the missing
// text is never read.
json::Value json_of(const Result<std::string>& text) {
    EXPECT_TRUE(text.ok()) << text.error().message;
    return text.ok() ? parse(text.value()) : json::Value();
}

// ---------------------------------------------------------------- reads

TEST(SavedResultsView, AnswersEveryReadAsTheQueriesWriteIt) {
    Saved saved;
    auto view = saved.view(saved.completed);
    // A reader opened directly on the same file supplies the expected text for every read below.
    // The comparison is exact, so the view may not reorder, reformat or wrap an answer.
    auto reader = saved::Reader::open(saved.completed);
    ASSERT_TRUE(reader.ok());

    EXPECT_EQ(view->info().value(), reader->info.to_json_text());
    EXPECT_EQ(view->report().value(), reader->report()->to_json_text());
    EXPECT_EQ(view->query(R"({"sort":"path"})").value(), reader->query(qfix::query_of(R"({"sort":"path"})"))->to_json_text());
    EXPECT_EQ(view->types(0, 25).value(), reader->types(0, 25)->to_json_text());
    EXPECT_EQ(view->duplicate_groups(0, 25).value(), reader->duplicate_groups(0, 25)->to_json_text());
    EXPECT_EQ(view->folders("{}").value(),
              reader->folders(*saved::folders::FolderQuery::from_json_text("{}"))->to_json_text());
    const std::string detail = R"({"recordIndex":3,"section":"worksheets"})";
    EXPECT_EQ(view->details(detail).value(),
              reader->details(*saved::details::DetailQuery::from_json_text(detail))->to_json_text());
    // The comparisons above would also hold if both sides were wrong in the same way, so the total
    // is checked against the four records written.
    EXPECT_EQ(json_of(view->query("{}")).get("total")->as_u64(), std::optional<std::uint64_t>(4));

    // The queries' own limits and messages reach the caller unchanged.
    EXPECT_EQ(view->types(0, 0).error(), EngineError::operation("Invalid type page"));
    // The offset is above the signed 64-bit range; it has to come back as an invalid page and not
    // as an empty one.
    EXPECT_EQ(view->duplicate_groups(kAboveIndexRange, 10).error(), EngineError::operation("Invalid duplicate page"));
    EXPECT_EQ(view->query(R"({"limit":0})").error().message, "Page limit must be 1..1000 and offset must fit i64");

    // Fixed: the snapshot answers after the saved file is gone.
    fs::remove(saved.completed);
    EXPECT_EQ(json_of(view->report()).get("files")->as_u64(), std::optional<std::uint64_t>(4));
}

TEST(SavedResultsView, BoundsAndParsesTextsBeforeLookingAtTheView) {
    const auto empty = SavedResults::create();
    // The view is never loaded, so this error means that a text got past both the size check and
    // the parser. That is how the table below tells the order of the checks.
    const EngineError open_first = EngineError::operation(msg::kOpenFirst);
    using Read = std::function<Result<std::string>(SavedResults&, std::string_view)>;
    struct Case {
        const char* name;
        Read read;
        std::string too_large;
        std::string exact;  // 65,536 bytes that parse
    };
    // The letters fill the search value until the whole text is exactly kMaxQueryBytes long, which
    // keeps it valid JSON at the limit.
    auto padded = [](std::string head, std::string tail) {
        return head + std::string(kMaxQueryBytes - head.size() - tail.size(), 'a') + tail;
    };
    // The detail query has no free text to fill, so spaces after the closing brace pad it: 17
    // bytes of JSON and 65,519 spaces.
    const Case cases[] = {
        {"query", [](SavedResults& v, std::string_view t) { return v.query(t); }, std::string(msg::kQueryTooLarge),
         padded(R"({"search":")", R"("})")},
        {"details", [](SavedResults& v, std::string_view t) { return v.details(t); },
         std::string(msg::kDetailQueryTooLarge), R"({"recordIndex":1})" + std::string(kMaxQueryBytes - 17, ' ')},
        {"folders", [](SavedResults& v, std::string_view t) { return v.folders(t); },
         std::string(msg::kFolderQueryTooLarge), padded(R"({"search":")", R"("})")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.exact.size(), 65536u);
        // Three steps show the order: at the limit the text parses and the empty view is reported,
        // one byte more gives the size error, and a lone brace gives the parser's error although
        // the view is still empty.
        EXPECT_EQ(c.read(*empty, c.exact).error(), open_first);
        EXPECT_EQ(c.read(*empty, c.exact + " ").error(), EngineError::operation(c.too_large));
        auto malformed = c.read(*empty, "{");
        EXPECT_NE(malformed.error().message.find("EOF while parsing"), std::string::npos) << malformed.error().message;
    }
    EXPECT_EQ(empty->info().error(), open_first);
    EXPECT_EQ(empty->report().error(), open_first);
    EXPECT_EQ(empty->types(0, 1).error(), open_first);
    EXPECT_EQ(empty->duplicate_groups(0, 1).error(), open_first);
    // Loading is what fills an empty view, so it answers with the error of the file and not with
    // the request to open one first.
    EXPECT_EQ(empty->load("/no/such/scan.quillmere").error().message, "No such file or directory (os error 2)");
}

// ---------------------------------------------------------------- cancel, close, lock

TEST(SavedResultsView, CancelAndCloseStopOnlyThisView) {
    Saved saved;
    auto source = saved.view(saved.completed);
    auto view = SavedResults::create();
    // The view shares the snapshot of the source but has its own cancellation, which the last
    // check on the source relies on.
    ASSERT_TRUE(view->load_snapshot(source).ok());
    view->cancel();

    EXPECT_TRUE(view->info().ok()) << "info answers from memory";
    EXPECT_EQ(view->report().error(), EngineError::operation("Export cancelled"));
    // Cancellation is lasting: a cancelled view cannot be revived by loading into it again,
    // neither from a file nor from another view.
    EXPECT_EQ(view->load(saved.completed.string()).error(), EngineError::operation("Export cancelled"));
    EXPECT_EQ(view->load_snapshot(source).error(), EngineError::operation("Export cancelled"));
    const fs::path revision = saved.root / "revision.quillmere";
    // A correction has its own wording for a cancelled view, while the retry below gives the same
    // text as the reads.
    EXPECT_EQ(view->apply_correction(revision.string(), 1, R"({"kind":"reviewed"})").error(),
              EngineError::operation(msg::kCorrectionCancelled));
    EXPECT_EQ(view->retry_record(revision.string(), 1, saved.root.string(), std::nullopt).error(),
              EngineError::operation("Export cancelled"));
    // Both refused writes name this path, so it must not exist after either of them.
    EXPECT_FALSE(fs::exists(revision));
    EXPECT_TRUE(source->report().ok()) << "the source view goes on";

    // Closing twice and cancelling after closing must both be harmless. From then on the view
    // reports that nothing is open, not that it was cancelled, and info no longer answers either.
    view->close();
    view->close();
    view->cancel();
    EXPECT_EQ(view->info().error(), EngineError::operation(msg::kOpenFirst));
    EXPECT_EQ(view->query("{}").error(), EngineError::operation(msg::kOpenFirst));
}

TEST(SavedResultsView, AFailureUnderTheLockBreaksItForGood) {
    Saved saved;
    auto view = saved.view(saved.completed);
    bool thrown = false;
    // The hook throws once only. Every later error must therefore come from the remembered failure
    // and not from a second exception.
    view->set_locked_hook([&] {
        if (!thrown) {
            thrown = true;
            throw std::runtime_error("invariant broken");
        }
    });
    // The exception does not leave the call; its text becomes the message of the error. The calls
    // after it get the fixed message of a broken lock, even info, which a cancelled view still
    // answers.
    EXPECT_EQ(view->report().error(), EngineError::operation("invariant broken"));
    const EngineError poisoned = EngineError::operation(msg::kPoisonedLock);
    EXPECT_EQ(view->info().error(), poisoned);
    EXPECT_EQ(view->query("{}").error(), poisoned);
    EXPECT_EQ(view->load(saved.completed.string()).error(), poisoned);
    auto other = SavedResults::create();
    // Whoever takes a snapshot from the broken view gets the same error, here a second view and
    // then an export, and the export creates no folder.
    EXPECT_EQ(other->load_snapshot(view).error(), poisoned);
    EXPECT_EQ(ReportExport::create()->run_snapshot(view, (saved.root / "Export-1").string(), false).error(), poisoned);
    EXPECT_FALSE(fs::exists(saved.root / "Export-1"));
    // Closing does not repair the view: the broken lock is still reported, not an empty view.
    view->close();
    EXPECT_EQ(view->info().error(), poisoned);
}

TEST(SavedResultsView, ForksShareTheCopyAndAViewMayBeItsOwnSource) {
    Saved saved;
    auto source = saved.view(saved.completed);
    // Source and target are the same object here. A load that kept its own lock while taking the
    // source's would wait for itself and never return.
    ASSERT_TRUE(source->load_snapshot(source).ok());
    EXPECT_TRUE(source->report().ok());

    auto fork = SavedResults::create();
    ASSERT_TRUE(fork->load_snapshot(source).ok());
    // The fork must hold the snapshot in its own right, so it goes on answering after its source
    // is closed, while a new fork of the closed source finds nothing to share.
    source->close();
    EXPECT_EQ(fork->info().value(), saved.view(saved.completed)->info().value());
    EXPECT_TRUE(fork->types(0, 10).ok());
    EXPECT_EQ(SavedResults::create()->load_snapshot(source).error(), EngineError::operation(msg::kOpenFirst));

    // A failed load keeps the snapshot installed, also one cancelled while
    // its new snapshot was being opened.
    EXPECT_FALSE(fork->load((saved.root / "absent.quillmere").string()).ok());
    EXPECT_TRUE(fork->report().ok());
    // The hook cancels from inside the load, so cancel must be able to return while that load is
    // still under way. The load then gives up with its own message, not the one for a view
    // cancelled beforehand.
    fork->set_locked_hook([&] { fork->cancel(); });
    EXPECT_EQ(fork->load(saved.completed.string()).error(), EngineError::operation(msg::kResultsCancelled));
    fork->set_locked_hook({});
    // The view stays cancelled, so info is the read to test with; a report would be refused even
    // though the old snapshot is still there.
    EXPECT_TRUE(fork->info().ok());
}

// ---------------------------------------------------------------- revisions

TEST(SavedResultsRevisions, CorrectionsAreBoundedAndWrittenAsNewRevisions) {
    Saved saved;
    auto view = saved.view(saved.completed);
    // The bytes of the original are kept to show that a correction goes into a new document and
    // leaves the one it started from untouched.
    const std::string before = read_file(saved.completed);
    const fs::path first = saved.root / "r1.quillmere";

    std::string decision = R"({"kind":"assigned","pages":"12"})";
    // Spaces after the JSON value bring the decision to exactly the limit and do not change its
    // meaning. One more space, further down, makes it too large.
    decision.resize(kMaxCorrectionBytes, ' ');
    const json::Value info = json_of(view->apply_correction(first.string(), 4, decision));
    EXPECT_EQ(info.get("revision")->as_u64(), std::optional<std::uint64_t>(1));
    fixture::expect_intact(first);
    EXPECT_EQ(read_file(saved.completed), before);

    EXPECT_EQ(view->apply_correction((saved.root / "r2.quillmere").string(), 4, decision + " ").error(),
              EngineError::operation(msg::kCorrectionTooLarge));
    // The text "null" asks for an undo. The view still shows the original scan and not r1, where
    // the correction was written, so there is nothing to undo.
    EXPECT_EQ(view->apply_correction((saved.root / "r2.quillmere").string(), 4, "null").error(),
              EngineError::operation(saved::corrections::kNothingToUndo));
    // The largest 64-bit value would turn into -1 if converted to a signed number; like 2^63, it
    // must be refused as an index.
    for (const std::uint64_t index : {kAboveIndexRange, ~std::uint64_t{0}}) {
        EXPECT_EQ(view->apply_correction((saved.root / "r2.quillmere").string(), index, "null").error(),
                  EngineError::operation(saved::corrections::kInvalidRecordIndex));
    }
    EXPECT_EQ(view->apply_correction("/", 4, "null").error(), EngineError::operation(msg::kNewReportDestination));
    EXPECT_EQ(view->apply_correction(first.string(), 4, R"({"kind":"reviewed"})").error(),
              EngineError::operation(saved::corrections::kDestinationExists));
    // All the refusals aimed at r2 must leave no file behind, not even a partial one.
    EXPECT_FALSE(fs::exists(saved.root / "r2.quillmere"));

    // Undo on the new revision.
    auto revised = saved.view(first);
    // An undo is written as a further revision and does not go back to the old one: r1 is revision
    // 1, so this is revision 2.
    const json::Value undone = json_of(revised->apply_correction((saved.root / "r3.quillmere").string(), 4, "null"));
    EXPECT_EQ(undone.get("revision")->as_u64(), std::optional<std::uint64_t>(2));
}

TEST(SavedResultsRevisions, RetryChecksThePasswordFirstAndRecountsTheFile) {
    quillmere::testing::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    dir.write("src/a.txt", "one two three\n");
    fs::create_directories(root / "out");
    // The document lies beside the scanned folder and not in it, so the scan does not find its own
    // output.
    const fs::path doc = root / "out" / "scan.quillmere";
    {
        // The writer lives in this block and is handed over to the finishing step, so the document
        // is complete and let go before the view loads it.
        auto w = saved::Writer::create(doc, root / "src");
        ASSERT_TRUE(w.ok());
        const scan::ScanOptions options;
        ASSERT_TRUE(w->set_scan_options(options).ok());
        auto summary = scan::scan_with_options(root / "src", root / "out", options,
                                               [&](const scan::FileRecord& r) -> quillmere::Result<void, scan::Error> {
                                                   // A record that cannot be stored ends the scan with
                                                   // an error, so the check of the summary below also
                                                   // covers every append.
                                                   if (!w->append(r).ok()) return err(scan::Error::other("append"));
                                                   return {};
                                               });
        ASSERT_TRUE(summary.ok());
        ASSERT_TRUE(saved::fixture::finish_stated(std::move(*w), json::to_value(*summary), "completed").ok());
    }
    auto view = SavedResults::create();
    ASSERT_TRUE(view->load(doc.string()).ok());
    const json::Value page = json_of(view->query("{}"));
    // The index is read from the query, so the retries do not depend on how the writer numbers
    // records.
    const std::uint64_t index = *page.get("records")->at(0)->get("recordIndex")->as_u64();

    const EngineError refused = EngineError::operation(msg::kPasswordRefused);
    // The empty destination would be refused too, so getting the password message shows that the
    // password is checked first. 1,025 bytes is one over the limit.
    EXPECT_EQ(view->retry_record("", index, (root / "src").string(), std::string(1025, 'p')).error(), refused);
    // The explicit length keeps the zero byte in the password. Built from the literal alone, the
    // view would end after "a" and be accepted.
    EXPECT_EQ(view->retry_record("", index, (root / "src").string(), std::string_view("a\0b", 3)).error(), refused);
    // At 1,024 bytes the password passes, and the next obstacle, the empty destination, is
    // reported.
    EXPECT_EQ(view->retry_record("", index, (root / "src").string(), std::string(1024, 'p')).error(),
              EngineError::operation(msg::kNewReportDestination));
    EXPECT_EQ(view->retry_record((root / "out" / "r.quillmere").string(), kAboveIndexRange, (root / "src").string(), "")
                  .error(),
              EngineError::operation(saved::corrections::kInvalidRecordIndex));

    // No password and an empty one are both accepted. Both retries start from the same loaded
    // scan, which a retry does not replace, so each result is revision 1 and not 1 and then 2.
    for (const std::optional<std::string_view> password : {std::optional<std::string_view>(), std::optional<std::string_view>("")}) {
        // The condition asks whether a password is present, not whether it has text, so the empty
        // one goes to the "with" file.
        const fs::path revision = root / "out" / (password ? "with.quillmere" : "without.quillmere");
        const json::Value info = json_of(view->retry_record(revision.string(), index, (root / "src").string(), password));
        EXPECT_EQ(info.get("revision")->as_u64(), std::optional<std::uint64_t>(1));
        fixture::expect_intact(revision);
    }
}

// ---------------------------------------------------------------- export

TEST(ReportExportRun, WritesTheThreeFilesIntoANewFolder) {
    Saved saved;
    auto view = saved.view(saved.completed);
    const fs::path folder = saved.root / "Export-1";
    ASSERT_TRUE(ReportExport::create()->run_snapshot(view, folder.string(), true).ok());
    EXPECT_EQ(saved::fixture::names_in(folder),
              (std::vector<std::string>{"export-state.json", "results.csv", "results.jsonl"}));
    // The files alone do not prove that the export ended well; the state file has to say that it
    // is complete.
    EXPECT_NE(read_file(folder / "export-state.json").find("\"complete\""), std::string::npos);
    EXPECT_TRUE(view->report().ok());
}

TEST(ReportExportRun, RefusalsCreateNothingAndTouchNothing) {
    Saved saved;
    auto view = saved.view(saved.completed);
    // A folder with content and a plain file stand in the way of two cases; their contents are
    // compared after the loop.
    saved.dir.write("taken/keep.txt", "kept");
    saved.dir.write("file-there", "mine");

    auto cancelled = ReportExport::create();
    cancelled->cancel();
    struct Case {
        const char* name;
        std::shared_ptr<ReportExport> exporter;
        std::shared_ptr<SavedResults> source;
        fs::path destination;
        EngineError error;
    };
    // The row with the missing parent uses an empty view on purpose: if the source were checked
    // first, the error would be the request to open one.
    const std::vector<Case> cases = {
        {"cancelled before the run", cancelled, view, saved.root / "Export-2", EngineError::operation("Export cancelled")},
        {"empty view", ReportExport::create(), SavedResults::create(), saved.root / "Export-3",
         EngineError::operation(msg::kOpenFirst)},
        {"parent missing, checked before the source", ReportExport::create(), SavedResults::create(),
         saved.root / "absent" / "Export-4", EngineError::operation("No such file or directory (os error 2)")},
        {"existing folder", ReportExport::create(), view, saved.root / "taken", EngineError::operation("File exists (os error 17)")},
        {"existing file", ReportExport::create(), view, saved.root / "file-there", EngineError::operation("File exists (os error 17)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two of the destinations exist beforehand, so the test compares the state before and
        // after instead of expecting that nothing is there.
        const bool existed = fs::exists(c.destination);
        EXPECT_EQ(c.exporter->run_snapshot(c.source, c.destination.string(), false).error(), c.error);
        EXPECT_EQ(fs::exists(c.destination), existed);
    }
    EXPECT_EQ(read_file(saved.root / "taken" / "keep.txt"), "kept");
    EXPECT_EQ(saved::fixture::names_in(saved.root / "taken"), (std::vector<std::string>{"keep.txt"}));
    EXPECT_EQ(read_file(saved.root / "file-there"), "mine");
    // The exporter has already been refused once, and a new destination changes nothing: its
    // cancellation lasts for every later run.
    EXPECT_EQ(cancelled->run_snapshot(view, (saved.root / "Export-5").string(), false).error(),
              EngineError::operation("Export cancelled"));
    EXPECT_TRUE(view->report().ok()) << "cancelling an export leaves its source readable";
}

// ---------------------------------------------------------------- recovery

TEST(DocumentRecoveryRun, RecoversAnUnfinishedScanIntoANewDocument) {
    Saved saved;
    auto view = saved.view(saved.cancelled);
    const fs::path target = saved.root / "Recovered-1.quillmere";
    const json::Value info = json_of(DocumentRecovery::create()->run_snapshot(view, target.string()));
    // The recovered document does not keep the state "cancelled" of its source; it is marked as
    // interrupted, with all four records carried over.
    EXPECT_EQ(*info.get("state")->as_string(), "interrupted");
    EXPECT_EQ(saved::fixture::records_of(target).size(), 4u);
    fixture::expect_intact(target);
    EXPECT_TRUE(view->report().ok());
}

TEST(DocumentRecoveryRun, RefusalsLeaveTheFileSystemAlone) {
    Saved saved;
    auto cancelled_view = saved.view(saved.cancelled);
    auto completed_view = saved.view(saved.completed);
    // This is a separate view of the same document, so closing it does not affect cancelled_view,
    // which other cases use.
    auto closed = saved.view(saved.cancelled);
    closed->close();
    saved.dir.write("existing.quillmere", "mine");
    auto cancelled = DocumentRecovery::create();
    cancelled->cancel();

    struct Case {
        const char* name;
        std::shared_ptr<DocumentRecovery> recovery;
        std::shared_ptr<SavedResults> source;
        std::string destination;
        EngineError error;
    };
    // Several rows share one destination. That works only because every refusal leaves it absent,
    // which the loop checks after each case.
    const std::vector<Case> cases = {
        {"the root", DocumentRecovery::create(), cancelled_view, "/", EngineError::operation(msg::kNewReportDestination)},
        {"never loaded", DocumentRecovery::create(), SavedResults::create(), (saved.root / "n.quillmere").string(),
         EngineError::operation(msg::kOpenFirst)},
        {"closed", DocumentRecovery::create(), closed, (saved.root / "n.quillmere").string(),
         EngineError::operation(msg::kOpenFirst)},
        {"completed scan", DocumentRecovery::create(), completed_view, (saved.root / "n.quillmere").string(),
         EngineError::operation(saved::import::kCompletedScan)},
        {"cancelled before", cancelled, cancelled_view, (saved.root / "n.quillmere").string(),
         EngineError::operation("Export cancelled")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.recovery->run_snapshot(c.source, c.destination).error(), c.error);
        EXPECT_FALSE(fs::exists(saved.root / "n.quillmere"));
    }
    // An existing file is never overwritten. The test fixes no message for this refusal, just the
    // failure and the unchanged content.
    auto existing = DocumentRecovery::create()->run_snapshot(cancelled_view, (saved.root / "existing.quillmere").string());
    EXPECT_FALSE(existing.ok());
    EXPECT_EQ(read_file(saved.root / "existing.quillmere"), "mine");
    // A cancelled recovery stays cancelled, also for a destination it has not been given before.
    EXPECT_EQ(cancelled->run_snapshot(cancelled_view, (saved.root / "m.quillmere").string()).error(),
              EngineError::operation("Export cancelled"));
}

}  // namespace
}  // namespace quillmere::apple
