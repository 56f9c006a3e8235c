// The saved-scan commands as a user runs them: the real executable on saved
// scans that its own scan or the store's writer made. Every printed document
// is checked against its published schema, and the saved scan named as
// SOURCE is never changed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "cli/cli.h"
#include "cli_runner.h"
#include "saved/export_fixture.h"
#include "saved/query_fixture.h"
#include "saved/saved.h"
#include "support/temp_dir.h"

namespace quillmere::cli {
namespace {

using namespace runner;

// Expected whenever --scan-id or --revision does not match the document named as SOURCE, by
// correct, undo and retry alike.
constexpr std::string_view kDiffers = "Saved scan or revision differs; inspect and query the selected scan again";
// Expected when the document was left by a writer that did not finish; recover has to make a new
// document from it first.
constexpr std::string_view kFinishFirst = "Finish or recover this scan before revising saved results";
// Expected for a well-formed password that does not open the file, for an empty one, and for a
// retry given no password at all.
constexpr std::string_view kStillLocked = "The file is still locked or unreadable; check the password";
// Expected when the line itself is refused. The limit counts bytes without the line end.
constexpr std::string_view kBadPassword = "Use a UTF-8 password of at most 1024 bytes without NUL";

// Every name below a folder, sorted.
std::vector<std::string> tree(const fs::path& folder) {
    std::vector<std::string> names;
    // The order of a directory listing is unspecified, so two listings can be compared only once
    // sorted. They hold names alone; a file changed in place shows up only in the hashes the tests
    // take beside them.
    for (const auto& e : fs::recursive_directory_iterator(folder)) names.push_back(fs::relative(e.path(), folder));
    std::sort(names.begin(), names.end());
    return names;
}

// Base of the suites on saved scans. Tests run commands through its helpers, which gather printed
// lines with the name of their schema, and the lines are validated together when the test ends.
class CliSaved : public CliTest {
protected:
    // One validator run serves the whole test. It writes its own files into the test folder, so it
    // has to come after any comparison of the folder's tree.
    void TearDown() override { EXPECT_EQ(validate(tmp_.path(), printed_), ""); }

    // The one document of a successful run, kept for the schema check.
    json::Value document(const std::string& schema, std::vector<std::string> words, Launch l = {}, int code = 0) {
        const Ran r = cli(std::move(words), std::move(l));
        // The output is kept before it is checked, so the schema check sees it even when the exit
        // code or the number of lines is wrong.
        keep(schema, r.out);
        return only_document(r, code);
    }
    void keep(const std::string& schema, const std::string& out) {
        // Each line is a document of its own, which lets one call take a whole progress stream;
        // empty output adds nothing.
        for (const std::string& line : lines_of(out)) printed_.emplace_back(schema, line);
    }
    // A scan of src by the command line itself.
    fs::path scanned(const std::string& name = "s.quillmere", const std::string& source = "src") {
        // The name is relative to the test folder, where cli() starts the executable. --duplicates
        // is given so that the duplicates command has groups to report.
        const Ran r = cli({"scan", source, "--output", name, "--duplicates"});
        EXPECT_EQ(r.code, 0) << r.err;
        return dir() / name;
    }
    std::string scan_id(const fs::path& doc) { return text_at(only_document(cli({"inspect", doc.string()})), "scanId"); }
    // The progress lines of one operation: numbered from 0 without gaps, each
    // naming the operation; kept for the schema check.
    std::vector<json::Value> progress(const std::string& out, std::string_view operation) {
        keep("progress", out);
        std::vector<json::Value> lines;
        for (const std::string& text : lines_of(out)) {
            lines.push_back(parse_line(text));
            // The line has just been added, so the first one sees a size of 1 and must carry
            // sequence 0.
            EXPECT_EQ(lines.back().get("sequence")->as_u64(), lines.size() - 1);
            EXPECT_EQ(text_at(lines.back(), "operation"), operation);
        }
        return lines;
    }

    // Pairs of schema name and printed line, in the form validate() takes them.
    std::vector<std::pair<std::string, std::string>> printed_;
};

TEST_F(CliSaved, ReadCommandsPrintOneDocumentEach) {
    const fs::path doc = scanned();
    // Hash and listing are taken once the scan has been saved and before the first read, so any
    // difference at the end comes from the commands under test.
    const std::string sha = file_sha256(doc);
    const std::vector<std::string> before = tree(dir());

    const json::Value info = document("inspect", {"inspect", "s.quillmere"});
    EXPECT_EQ(text_at(info, "state"), "completed");
    // The parsed document, printed again, must equal the raw output of a second run; substr cuts
    // off that output's line end.
    EXPECT_EQ(json::to_string(info), cli({"inspect", "s.quillmere"}).out.substr(0, json::to_string(info).size()))
        << "keys sorted";

    const json::Value report = document("report", {"report", "s.quillmere"});
    // The three files are those SetUp wrote: a.txt, b.csv and sub/c.txt.
    EXPECT_EQ(report.get("report")->get("files")->as_u64(), 3u);
    EXPECT_EQ(*report.get("scan"), info);

    // Two of three records fit the page, so nextOffset is 2, the offset at which the next query
    // starts.
    const json::Value page = document("query", {"query", "s.quillmere", "--limit", "2", "--sort-path"});
    ASSERT_EQ(page.get("records")->size(), 2u);
    EXPECT_EQ(page.get("total")->as_u64(), 3u);
    EXPECT_EQ(page.get("nextOffset")->as_u64(), 2u);
    EXPECT_EQ(text_at(*page.get("records")->at(0), "relativePath"), "a.txt");
    // Offset 2 passes over a.txt and b.csv and leaves sub/c.txt. On the last page nextOffset is
    // present but null. The option is written with an equals sign here, so that both spellings are
    // covered.
    const json::Value last = document("query", {"query", "s.quillmere", "--offset=2", "--sort-path", "--brief"});
    EXPECT_TRUE(last.get("nextOffset")->is_null());
    EXPECT_EQ(text_at(*last.get("records")->at(0), "relativePath"), "sub/c.txt");
    const json::Value csv = document("query", {"query", "s.quillmere", "--type", "csv", "--scope", "files"});
    EXPECT_EQ(csv.get("total")->as_u64(), 1u);

    const json::Value types = document("types", {"types", "s.quillmere"});
    // The two text files share one type and the CSV file is the other.
    EXPECT_EQ(types.get("total")->as_u64(), 2u);

    // The root without --folder or --location; a folder both ways.
    const json::Value root = document("folders", {"folders", "s.quillmere"});
    ASSERT_EQ(root.get("records")->size(), 1u);
    EXPECT_EQ(text_at(*root.get("records")->at(0), "name"), "sub");
    const json::Value sub = document("folders", {"folders", "s.quillmere", "--folder", "sub"});
    EXPECT_EQ(sub, document("folders", {"folders", "s.quillmere", "--location", R"({"path":"sub","archives":[]})"}));

    const json::Value groups = document("duplicates", {"duplicates", "s.quillmere"});
    // a.txt and sub/c.txt hold the same bytes and make up the one group.
    EXPECT_EQ(groups.get("total")->as_u64(), 1u);
    EXPECT_EQ(text_at(groups, "status"), "complete");

    // A record without worksheets gives an empty page and exit code 0, not an error.
    const json::Value none = document("details", {"details", "s.quillmere", "--record-index", "1"});
    EXPECT_EQ(none.get("total")->as_u64(), 0u);

    // An empty expected message makes expect_error_line skip the comparison of the text; the error
    // code is still checked.
    expect_error_line(cli({"inspect", "nothing.quillmere"}), "operationFailed", "");
    EXPECT_EQ(file_sha256(doc), sha);
    EXPECT_EQ(tree(dir()), before) << "reads leave nothing behind";
}

TEST_F(CliSaved, DetailsPageWorksheetsAndDiagnostics) {
    json::Value warned = saved::fixture::pdf_record("warned.pdf");
    for (int i = 0; i < 3; ++i) warned["warnings"].push_back(json::Value("warning " + std::to_string(i)));
    const fs::path doc = dir() / "d.quillmere";
    // Record indexes count from 1 in the order given here: book.xlsx is record 1 and warned.pdf is
    // record 2.
    saved::fixture::build_scan(doc, {saved::qfix::workbook("book.xlsx", 4, 3, 1), warned});
    const std::string sha = file_sha256(doc);

    const json::Value sheets = document("details", {"details", "d.quillmere", "--record-index", "1", "--limit", "2"});
    EXPECT_EQ(sheets.get("total")->as_u64(), 3u);
    EXPECT_EQ(sheets.get("nextOffset")->as_u64(), 2u);
    EXPECT_TRUE(sheets.get("records")->at(0)->is_object());
    const json::Value charts =
        document("details", {"details", "d.quillmere", "--record-index", "1", "--section", "chartsheets"});
    EXPECT_EQ(charts.get("total")->as_u64(), 1u);
    // Offset 1 passes over "warning 0", so the page holds the other two of the three diagnostics.
    const json::Value notes =
        document("details", {"details", "d.quillmere", "--record-index", "2", "--section", "diagnostics", "--offset", "1"});
    EXPECT_EQ(json::to_string(*notes.get("records")), R"(["warning 1","warning 2"])");
    EXPECT_EQ(text_at(notes, "section"), "diagnostics");
    EXPECT_EQ(file_sha256(doc), sha);
}

TEST_F(CliSaved, CancelledReadsAndExportsExit130) {
    scanned();
    // Each entry is a command followed by the options it cannot do without; the source is put in
    // between, which turns the details entry into "details s.quillmere --record-index 1".
    const std::vector<std::vector<std::string>> reads = {
        {"inspect"}, {"report"}, {"query"}, {"types"}, {"folders"}, {"details", "--record-index", "1"}, {"duplicates"},
    };
    for (std::vector<std::string> words : reads) {
        SCOPED_TRACE(words[0]);
        words.insert(words.begin() + 1, "s.quillmere");
        // The copy is taken before --control-stdin is added below, so each run has a single cause
        // of cancellation.
        std::vector<std::string> timer = words;
        timer.insert(timer.end(), {"--cancel-after-ms", "0"});
        const Ran cancelled = cli(timer);
        EXPECT_EQ(cancelled.code, 130);
        // A cancelled read prints neither a document nor an error line; the exit code alone tells
        // of it.
        EXPECT_EQ(cancelled.out + cancelled.err, "");
        // Standard input at its end cancels too.
        words.push_back("--control-stdin");
        // No input is given, so run_exe closes the pipe before the child starts and the child
        // meets the end at once.
        const Ran ended = cli(words);
        EXPECT_EQ(ended.code, 130);
        EXPECT_EQ(ended.out + ended.err, "");
    }

    const Ran quiet = cli({"export", "s.quillmere", "--output", "quiet", "--cancel-after-ms", "0"});
    EXPECT_EQ(quiet.code, 130);
    EXPECT_EQ(quiet.out + quiet.err, "");

    // Started, cancellation requested, finished as cancelled; a cancelled
    // export that takes its time writing its state file (a loaded disk)
    // goes on giving heartbeats in between, none before the cancellation.
    const Ran watched = cli({"export", "s.quillmere", "--output", "watched", "--cancel-after-ms", "0", "--progress"});
    EXPECT_EQ(watched.code, 130);
    EXPECT_EQ(watched.err, "");
    const std::vector<json::Value> lines = progress(watched.out, "export");
    ASSERT_GE(lines.size(), 3u) << watched.out;
    EXPECT_EQ(text_at(lines.front(), "eventType"), "started");
    EXPECT_EQ(text_at(lines[1], "eventType"), "cancellationRequested");
    for (std::size_t i = 2; i + 1 < lines.size(); ++i) EXPECT_EQ(text_at(lines[i], "eventType"), "heartbeat") << i;
    EXPECT_EQ(text_at(lines.back(), "eventType"), "finished");
    EXPECT_EQ(text_at(lines.back(), "status"), "cancelled");
    // A cancelled export may leave its folder, but no result table that could pass for a whole
    // one.
    EXPECT_FALSE(fs::exists(dir() / "watched/results.csv"));
}

TEST_F(CliSaved, ExportWritesANewReportFolderOnly) {
    const fs::path doc = scanned();
    const std::string sha = file_sha256(doc);
    const Ran done = cli({"export", "s.quillmere", "--output", "reports"});
    EXPECT_EQ(done.code, 0) << done.err;
    // Compared byte for byte, so the order of the keys and the single line end count as well.
    EXPECT_EQ(done.out, "{\"cliSchemaVersion\":1,\"operation\":\"export\",\"status\":\"complete\"}\n");
    keep("export", done.out);
    EXPECT_EQ(saved::fixture::names_in(dir() / "reports"),
              (std::vector<std::string>{"export-state.json", "results.csv", "results.jsonl"}));
    // Kept so that the refused second export can be shown to have left the first one's table
    // alone.
    const std::string csv = read_file(dir() / "reports/results.csv");

    // An existing folder is refused and left as it was.
    expect_error_line(cli({"export", "s.quillmere", "--output", "reports"}), "operationFailed", "");
    EXPECT_EQ(read_file(dir() / "reports/results.csv"), csv);
    // Even an empty folder is refused: the export has to create its output folder itself.
    fs::create_directory(dir() / "empty");
    expect_error_line(cli({"export", "s.quillmere", "--output", "empty"}), "operationFailed", "");
    EXPECT_TRUE(fs::is_empty(dir() / "empty"));

    const Ran watched = cli({"export", "s.quillmere", "--output", "ordered", "--sort-path", "--progress", "--jsonl"});
    EXPECT_EQ(watched.code, 0) << watched.err;
    const std::vector<json::Value> lines = progress(watched.out, "export");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(watched.out.rfind("{\"activePath\":", 0), 0u) << "export lines are sorted values";
    EXPECT_EQ(text_at(lines.back(), "status"), "complete");
    const auto rows = lines_of(read_file(dir() / "ordered/results.jsonl"));
    ASSERT_EQ(rows.size(), 4u);
    // In path order sub/c.txt is the last of the three files, hence the third row.
    EXPECT_EQ(text_at(parse_line(rows[2]), "relativePath"), "sub/c.txt");
    EXPECT_EQ(file_sha256(doc), sha);
}

// The revisions form a chain: s.quillmere is revision 0, the correction makes r1 with revision 1,
// and the undo makes r2 with revision 2. Each is a new document, and the source keeps its bytes.
TEST_F(CliSaved, CorrectAndUndoMakeCheckedRevisions) {
    const fs::path doc = scanned();
    const std::string sha = file_sha256(doc);
    const std::string id = scan_id(doc);
    // The page count is text in a decision but comes back as the number 5 in the record's
    // pageCount.
    const std::string decision = R"({"kind":"assigned","pages":"5"})";
    auto correct = [&](const std::string& from, const std::string& to, const std::string& scan, const std::string& rev) {
        return std::vector<std::string>{"correct", from, "--output", to, "--scan-id", scan, "--revision", rev,
                                        "--record-index", "1", "--decision", decision};
    };
    // First the scan id is wrong, then the revision, each with the other value right, so either
    // mismatch alone has to be enough for the refusal.
    expect_error_line(cli(correct("s.quillmere", "r1.quillmere", "other", "0")), "operationFailed", kDiffers);
    expect_error_line(cli(correct("s.quillmere", "r1.quillmere", id, "1")), "operationFailed", kDiffers);
    EXPECT_FALSE(fs::exists(dir() / "r1.quillmere"));

    const Ran first = cli(correct("s.quillmere", "r1.quillmere", id, "0"));
    keep("correct", first.out);
    const json::Value r1 = only_document(first);
    // The raw text is compared because parsing would lose the order of the keys; sorted keys would
    // put "revision" ahead of "schemaVersion".
    EXPECT_EQ(first.out.rfind("{\"schemaVersion\":1,\"scanId\":\"" + id + "\",\"revision\":1,", 0), 0u)
        << "declared order";
    EXPECT_EQ(text_at(r1, "state"), "completed");
    const json::Value corrected = document("query", {"query", "r1.quillmere", "--limit", "1"});
    EXPECT_EQ(corrected.get("records")->at(0)->get("pageCount")->get("pages")->as_u64(), 5u);

    // The first document is stale now; undo works from the revision.
    auto undo = [&](const std::string& from, const std::string& to, const std::string& rev) {
        return std::vector<std::string>{"undo", from, "--output", to, "--scan-id", id, "--revision", rev,
                                        "--record-index", "1"};
    };
    // r1 is at revision 1, so the number that was right for its source is refused here.
    expect_error_line(cli(undo("r1.quillmere", "r2.quillmere", "0")), "operationFailed", kDiffers);
    // An undo goes forward: it writes revision 2 and does not return to the number 0.
    const json::Value r2 = document("undo", undo("r1.quillmere", "r2.quillmere", "1"));
    EXPECT_EQ(r2.get("revision")->as_u64(), 2u);
    // Scan id and revision both match this time, so the refusal comes from the record, which has
    // no correction in the uncorrected scan.
    expect_error_line(cli(undo("s.quillmere", "r3.quillmere", "0")), "operationFailed", "No saved correction to undo");
    // The same command that succeeded above now finds its destination taken.
    expect_error_line(cli(correct("s.quillmere", "r1.quillmere", id, "0")), "operationFailed",
                      "Revision destination already exists");
    EXPECT_EQ(file_sha256(doc), sha);
}

// A writer child killed in the middle of its scan leaves a document that is
// still "running"; it reads as interrupted, cannot be revised and recovers
// into a new document.
TEST_F(CliSaved, RecoverAfterAKilledWriter) {
    const fs::path doc = dir() / "killed.quillmere";
    // The child reports over this pipe once its three records are appended, so the kill comes
    // neither too early nor after a guessed delay.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto w = saved::Writer::create(doc, dir());
        // The child leaves through _exit, so it does not run the test program's exit handlers or
        // remove the temporary folder it shares with its parent.
        if (!w.ok()) ::_exit(3);
        for (int i = 0; i < 3; ++i) {
            if (!w->append_value(saved::fixture::pdf_record("f" + std::to_string(i) + ".pdf")).ok()) ::_exit(4);
        }
        (void)!::write(ready[1], "x", 1);
        // The child waits with its writer open until it is killed, so the writer gets no chance to
        // finish the scan or clean up.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own write end, so a child that failed early makes this read return
    // 0 instead of blocking forever.
    const bool appended = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    // The child is reaped before the document is read, so the writer process is surely gone. Its
    // status is not looked at; the byte from the pipe tells whether it did its part.
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(appended) << "the writer child failed";
    const std::string sha = file_sha256(doc);

    const json::Value info = document("inspect", {"inspect", "killed.quillmere"});
    EXPECT_EQ(text_at(info, "state"), "interrupted");
    EXPECT_TRUE(info.get("summary")->is_null());
    const std::string id = text_at(info, "scanId");
    const std::vector<std::string> revise = {"undo", "killed.quillmere", "--output", "u.quillmere", "--scan-id", id,
                                             "--revision", "0", "--record-index", "1"};
    expect_error_line(cli(revise), "operationFailed", kFinishFirst);
    std::vector<std::string> stale = revise;
    // Element 7 is the value after --revision. The document is unfinished and the revision wrong,
    // and the answer is about the revision, so that check comes first.
    stale[7] = "4";
    expect_error_line(cli(stale), "operationFailed", kDiffers);

    const Ran recovered = cli({"recover", "killed.quillmere", "--output", "rec.quillmere"});
    // recover prints the same kind of document as inspect and is held to the inspect schema.
    keep("inspect", recovered.out);
    const json::Value rec = only_document(recovered);
    EXPECT_EQ(recovered.out.rfind("{\"schemaVersion\":1,", 0), 0u);
    // Recovering does not turn the scan into a completed one: the state stays "interrupted", but
    // there is now a summary where inspect gave null.
    EXPECT_EQ(text_at(rec, "state"), "interrupted");
    EXPECT_TRUE(rec.get("summary")->is_object());
    // The three records the child had appended before it was killed are all carried over.
    EXPECT_EQ(document("query", {"query", "rec.quillmere"}).get("total")->as_u64(), 3u);
    expect_error_line(cli({"recover", "killed.quillmere", "--output", "rec.quillmere"}), "operationFailed", "");
    EXPECT_EQ(file_sha256(doc), sha);
}

TEST_F(CliSaved, ImportASmallJournal) {
    // A journal holds one JSON object a line, files first and the summary last. Its total of 5
    // verified pages is the sum of the 3 and 2 above it.
    const std::string journal =
        R"({"recordType":"file","relativePath":"a.pdf","status":"ok","warnings":[],"metrics":{"pdfPages":3}})" "\n"
        R"({"recordType":"file","relativePath":"b.pdf","status":"ok","warnings":[],"metrics":{"pdfPages":2}})" "\n"
        R"({"recordType":"summary","schemaVersion":1,"status":"complete","verifiedPdfPages":5})" "\n";
    tmp_.write("legacy.jsonl", journal);
    const json::Value info = document("inspect", {"import", "legacy.jsonl", "--output", "imported.quillmere"});
    EXPECT_EQ(text_at(info, "state"), "completed");
    EXPECT_EQ(info.get("summary")->get("verifiedPdfPages")->as_u64(), 5u);
    // Two files are reported: the summary line of the journal does not count as one.
    EXPECT_EQ(document("report", {"report", "imported.quillmere"}).get("report")->get("files")->as_u64(), 2u);
    expect_error_line(cli({"import", "legacy.jsonl", "--output", "imported.quillmere"}), "operationFailed", "");
    expect_error_line(cli({"import", "missing.jsonl", "--output", "other.quillmere"}), "operationFailed", "");
    EXPECT_EQ(read_file(dir() / "legacy.jsonl"), journal);
}

// What fails leaves no output behind, so the same --output serves again; an
// operating-system error says which path it is about; a record index past
// the end names the record.
TEST_F(CliSaved, FailuresLeaveNoOutputAndNameTheirPath) {
    const fs::path doc = scanned();
    const std::string id = scan_id(doc);
    tmp_.write("not-a-journal", "hello\n");
    // This journal has a file line but no summary, which decides the state it is imported with at
    // the end of the test.
    tmp_.write("legacy.jsonl", R"({"recordType":"file","relativePath":"a.xyz","status":"unsupported","warnings":[]})" "\n");
    fs::create_directory(dir() / "taken");
    const std::string missing = "Saved scan: No such file or directory (os error 2)";
    // Each row is a full command line and the message it must fail with. Several rows share an
    // output name on purpose: a refused run that left something there would spoil the runs after
    // it.
    const struct {
        std::vector<std::string> words;
        std::string message;  // empty: the reader's own text
    } refused[] = {
        {{"inspect", "nothing.quillmere"}, missing},
        {{"export", "nothing.quillmere", "--output", "rep"}, missing},
        {{"export", "s.quillmere", "--output", "taken"}, "Output: File exists (os error 17)"},
        {{"recover", "nothing.quillmere", "--output", "rec.quillmere"}, missing},
        {{"import", "nothing.jsonl", "--output", "imp.quillmere"}, "Source: No such file or directory (os error 2)"},
        {{"import", "not-a-journal", "--output", "imp.quillmere"}, ""},
        {{"import", "legacy.jsonl", "--output", "s.quillmere"}, "Output: File exists (os error 17)"},
        {{"details", "s.quillmere", "--record-index", "99"}, "No saved record 99"},
        {{"undo", "s.quillmere", "--output", "rev.quillmere", "--scan-id", id, "--revision", "0", "--record-index", "9"},
         "No saved record 9"},
        {{"retry", "s.quillmere", "--output", "rev.quillmere", "--scan-id", id, "--revision", "0", "--record-index", "1",
          "--source-folder", "absent"},
         "Source: No such file or directory (os error 2)"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.words[0] + " " + c.words[1]);
        expect_error_line(cli(c.words), "operationFailed", c.message);
    }
    // Looked at after all the refusals, so that what any one of them left behind is found.
    for (const char* name : {"rep", "rec.quillmere", "imp.quillmere", "rev.quillmere"}) {
        EXPECT_FALSE(fs::exists(dir() / name)) << name;
    }
    EXPECT_TRUE(fs::is_empty(dir() / "taken"));

    // The outputs of the refused runs serve now.
    EXPECT_EQ(cli({"export", "s.quillmere", "--output", "rep"}).code, 0);
    // Without a summary line the import succeeds, but the scan counts as interrupted, unlike the
    // complete journal of the test before.
    EXPECT_EQ(text_at(document("inspect", {"import", "legacy.jsonl", "--output", "imp.quillmere"}), "state"),
              "interrupted");
}

// A PDF encrypted once with qpdf (tests/fixtures/pdf/README), retried with
// its password on standard input.
class CliRetry : public CliSaved {
protected:
    void SetUp() override {
        CliSaved::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so the flag is tested
        // here before the executable is used.
        if (HasFatalFailure()) return;
        tmp_.write("locked/locked.pdf",
                   read_file(fs::path(QUILLMERE_SOURCE_DIR) / "tests/fixtures/pdf/encrypted-aes256.pdf"));
        doc_ = scanned("l.quillmere", "locked");
        id_ = scan_id(doc_);
        const json::Value page = only_document(cli({"query", "l.quillmere"}));
        // The tests mean something only if the first scan really stopped at the password.
        ASSERT_EQ(text_at(*page.get("records")->at(0), "status"), "passwordRequired");
        sha_ = file_sha256(doc_);
        pdf_sha_ = file_sha256(dir() / "locked/locked.pdf");
    }
    void TearDown() override {
        // doc_ is empty when SetUp ended before the scan; there is then nothing to compare.
        if (!doc_.empty()) {
            EXPECT_EQ(file_sha256(doc_), sha_);
            EXPECT_EQ(file_sha256(dir() / "locked/locked.pdf"), pdf_sha_);
        }
        // The schema check of the base class still has to run for what these tests printed.
        CliSaved::TearDown();
    }
    std::vector<std::string> retry(const std::string& output, std::vector<std::string> more = {"--password-stdin"}) {
        // The value after --revision is element 7, and a test below changes it by that index; a
        // word added before it would move it.
        std::vector<std::string> words = {"retry", "l.quillmere", "--output", output, "--scan-id", id_, "--revision",
                                          "0", "--record-index", "1", "--source-folder", "locked"};
        words.insert(words.end(), more.begin(), more.end());
        return words;
    }
    static Launch input(std::string text) {
        Launch l;
        // keep_input_open stays false, so the pipe is closed right after the text and the child
        // sees the end of its input.
        l.input = std::move(text);
        return l;
    }

    fs::path doc_;
    std::string id_, sha_, pdf_sha_;
};

TEST_F(CliRetry, PasswordLineFromAPipe) {
    const std::string a1024(1024, 'a');
    // The line end, LF or CR LF, is not part of the password: 1024 bytes plus CR LF are still
    // within the limit and merely wrong, while 1025 are refused. Only one CR is taken off, so with
    // two the password keeps one and does not match. The NUL case gives its length, 12, because
    // the string would otherwise end at the NUL.
    const struct {
        const char* name;
        std::string input;
        std::string_view error;  // empty: the retry succeeds
    } cases[] = {
        {"crlf", "user-secret\r\n", ""},
        {"end of input ends the line", "user-secret", ""},
        {"only the first line", "user-secret\nnoise\n", ""},
        {"empty line", "\n", kStillLocked},
        {"nothing at all", "", kStillLocked},
        {"1024 bytes", a1024 + "\n", kStillLocked},
        {"1024 bytes and a carriage return", a1024 + "\r\n", kStillLocked},
        {"1025 bytes", a1024 + "a\n", kBadPassword},
        {"1025 bytes, no line end", a1024 + "a", kBadPassword},
        {"two carriage returns", "user-secret\r\r\n", kStillLocked},
        {"NUL", std::string("user\0secret\n", 12), kBadPassword},
        {"not UTF-8", "user-secret\xff\n", kBadPassword},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own output, r1.quillmere, r2.quillmere and so on, since an existing
        // destination would itself be a reason for refusal.
        const std::string output = "r" + std::to_string(++n) + ".quillmere";
        const Ran r = cli(retry(output), input(c.input));
        if (!c.error.empty()) {
            expect_error_line(r, "operationFailed", c.error);
            EXPECT_FALSE(fs::exists(dir() / output));
            continue;
        }
        keep("retry", r.out);
        const json::Value info = only_document(r);
        EXPECT_EQ(info.get("revision")->as_u64(), 1u);
        EXPECT_EQ(text_at(info, "coverage"), "complete");
        const json::Value page = only_document(cli({"query", output}));
        // The record that was "passwordRequired" in the source scan is "ok" in the revision.
        EXPECT_EQ(text_at(*page.get("records")->at(0), "status"), "ok");
        // The raw bytes of the new document are searched, so the password must not appear as typed
        // in any part of it.
        EXPECT_EQ(read_file(dir() / output).find("user-secret"), std::string::npos);
    }
}

TEST_F(CliRetry, RefusalsComeBeforeTheWork) {
    // The revision checks run before standard input is read.
    std::vector<std::string> stale = retry("stale.quillmere");
    stale[7] = "1";
    // The password sent is the right one, so nothing but the stale revision can be behind the
    // refusal.
    expect_error_line(cli(stale, input("user-secret\n")), "operationFailed", kDiffers);

    Launch terminal;
    terminal.terminal_input = true;
    expect_error_line(cli(retry("tty.quillmere"), terminal), "operationFailed",
                      "--password-stdin requires redirected input; terminal echo is not safe");

    // Without --password-stdin the cancelled retry waits for no input; it ends with 130 and prints
    // nothing.
    const Ran cancelled = cli(retry("cancelled.quillmere", {"--cancel-after-ms", "0"}));
    EXPECT_EQ(cancelled.code, 130);
    EXPECT_EQ(cancelled.out + cancelled.err, "");
    for (const char* name : {"stale.quillmere", "tty.quillmere", "cancelled.quillmere"}) {
        EXPECT_FALSE(fs::exists(dir() / name)) << name;
    }
}

TEST_F(CliRetry, ProgressLinesCarryTheRevision) {
    const Ran r = cli(retry("p.quillmere", {"--password-stdin", "--progress"}), input("user-secret\n"));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<json::Value> lines = progress(r.out, "retry");
    ASSERT_GE(lines.size(), 2u);
    // The id is that of the source scan and must be on each line, from the first to "finished".
    for (const json::Value& line : lines) EXPECT_EQ(text_at(line, "scanId"), id_) << "the saved scan's control";
    const json::Value& finished = lines.back();
    EXPECT_EQ(text_at(finished, "eventType"), "finished");
    EXPECT_EQ(text_at(finished, "status"), "complete");
    ASSERT_NE(finished.get("scan"), nullptr);
    EXPECT_EQ(finished.get("scan")->get("revision")->as_u64(), 1u);
    // The revision's information sits inside the "finished" line, so it is taken out and checked
    // against the retry schema separately from the progress schema.
    keep("retry", json::to_string(*finished.get("scan")));

    // Without the password the locked file fails the retry after the "finished" line.
    const Ran locked = cli(retry("q.quillmere", {"--progress"}));
    EXPECT_EQ(locked.code, 1);
    EXPECT_EQ(text_at(progress(locked.out, "retry").back(), "status"), "failed");
    // expect_error_line does not serve here, as it demands an empty standard output and this run
    // has printed its progress lines there.
    EXPECT_NE(locked.err.find(kStillLocked), std::string::npos);
}

// A read error is not the end of the line: it fails the retry.
TEST(CliPassword, AnUnreadableInputFails) {
    testing::TempDir tmp;
    // A folder can be opened for reading but not read, which gives a read error without any
    // special device or permission.
    const int fd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto password = read_password(fd);  // reading a folder fails with EISDIR
    ::close(fd);
    // The end of input is a valid end of the password line; if an error were taken for it, the
    // retry would go on with an empty or shortened password.
    ASSERT_FALSE(password.ok());
    EXPECT_EQ(password.error().message, "Could not read the retry password");
}

}  // namespace
}  // namespace quillmere::cli
