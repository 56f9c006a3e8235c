// The command line as a user runs it: the real executable, its standard
// streams, exit codes, the saved document and the reports it leaves.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli.h"
#include "base/files.h"
#include "base/json.h"
#include "base/scratch.h"
#include "cli_runner.h"
#include "failing_writes.h"
#include "saved/export_fixture.h"
#include "saved/refused_writes.h"
#include "saved/saved.h"
#include "support/failing_sync.h"
#include "support/full_disk.h"
#include "support/temp_dir.h"
#include "support/tool_output.h"
#include "support/unprivileged.h"

namespace quillmere::cli {
namespace {

namespace fs = std::filesystem;
using namespace runner;

class CliProcess : public CliTest {};

TEST_F(CliProcess, ArgumentErrorsPrintOneInvalidArgumentLine) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"scan", "src", "--output", "o", "--frobnicate"}, "--frobnicate: Unknown option: --frobnicate"},
        {{"scan", "src", "--output"}, "--output: --output requires a value"},
        {{"scan", "src", "--output", "o", "--concurrency", "four"}, "--concurrency: invalid digit found in string"},
        {{"--progress"}, "Missing command"},
    };
    for (const auto& [words, message] : cases) {
        SCOPED_TRACE(message);
        expect_error_line(cli(words), "invalidArgument", message);
    }
    EXPECT_FALSE(fs::exists(dir() / "o"));
}

TEST_F(CliProcess, VersionsModesAndSavedCommands) {
    Ran plain = cli({"--version"});
    EXPECT_EQ(plain.code, 0);
    EXPECT_EQ(plain.out, "quillmere 0.1.0 (CLI contract 1)\n");
    for (const auto& words : {std::vector<std::string>{"--version", "--json"}, std::vector<std::string>{"version"}}) {
        Ran r = cli(words);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, "{\"cliSchemaVersion\":1,\"engineVersion\":\"0.1.0\"}\n");
        EXPECT_EQ(r.err, "");
    }
    // A saved-scan command reads the document a scan left.
    ASSERT_EQ(cli({"scan", "src", "--output", "done.quillmere"}).code, 0);
    const json::Value info = only_document(cli({"inspect", "done.quillmere"}));
    EXPECT_EQ(text_at(info, "state"), "completed");
    EXPECT_EQ(text_at(info, "coverage"), "complete");
    expect_error_line(cli({"inspect", "missing.quillmere"}), "operationFailed", "");

    Launch qa;
    qa.extra_env = {"QUILLMERE_APPLE_QA_ANYTHING="};
    Ran refused = cli({"version"}, qa);
    EXPECT_EQ(refused.code, 64);
    EXPECT_EQ(refused.out + refused.err, "");

    // Without "--cli" first, the command line does not run.
    const char* windowed[] = {"quillmere", "version", "--cli"};
    EXPECT_EQ(production_cli(1, windowed), kNotCommandLine);
    EXPECT_EQ(production_cli(3, windowed), kNotCommandLine);
}

TEST_F(CliProcess, ScanIntoAFolderLeavesDocumentLinesAndReports) {
    Ran r = cli({"scan", "src", "--output", "out", "--duplicates"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto printed = lines_of(r.out);
    ASSERT_EQ(printed.size(), 1u);
    const json::Value summary = parse_line(printed[0]);
    EXPECT_EQ(text_at(summary, "status"), "complete");
    EXPECT_EQ(summary.get("files")->as_u64(), 3u);
    const json::Value* automatic = summary.get("automaticExport");
    ASSERT_NE(automatic, nullptr);
    EXPECT_EQ(text_at(*automatic, "path"), "out/reports");
    EXPECT_EQ(text_at(*automatic, "status"), "complete");

    // One line per stored record, then the stored summary.
    std::ifstream jsonl(dir() / "out/results.jsonl");
    std::stringstream lines_text;
    lines_text << jsonl.rdbuf();
    const auto lines = lines_of(lines_text.str());
    ASSERT_EQ(lines.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(text_at(parse_line(lines[i]), "kind"), "file");
    json::Value last = parse_line(lines[3]);
    EXPECT_EQ(text_at(last, "recordType"), "summary");
    EXPECT_EQ(last.get("automaticExport"), nullptr);
    json::Value without = summary;
    without.as_object()->erase("automaticExport");
    EXPECT_EQ(last, without);

    auto reader = saved::Reader::open(dir() / "out/scan.quillmere");
    ASSERT_TRUE(reader.ok()) << reader.error().message;
    EXPECT_EQ(reader->info.state, "completed");
    EXPECT_EQ(reader->info.source, (dir() / "src").string());
    EXPECT_EQ(reader->connection.query_int64("SELECT count(*) FROM records").value_or(-1), 3);
    for (const char* name : {"results.csv", "results.jsonl", "export-state.json"}) {
        EXPECT_TRUE(fs::is_regular_file(dir() / "out/reports" / name)) << name;
    }
}

TEST_F(CliProcess, ScanIntoADocumentWithProgressLines) {
    fs::create_directories(dir() / "src/deep");
    tmp_.write("src/skipped.zip", "not read");
    Ran r = cli({"scan", "src", "--output", "out.QuillMere", "--progress", "--skip-zip", "--concurrency=1"});
    EXPECT_EQ(r.code, 2) << r.err;  // a skipped ZIP leaves coverage partial
    EXPECT_EQ(r.err, "");
    const auto lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 2u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const json::Value line = parse_line(lines[i]);
        EXPECT_EQ(line.get("sequence")->as_u64(), i);
        const std::string type = text_at(line, "eventType");
        if (i == 0) {
            EXPECT_EQ(type, "started");
        } else if (i + 1 < lines.size()) {
            EXPECT_TRUE(type == "heartbeat" || type == "fileCompleted") << type;
        }
    }
    EXPECT_EQ(lines.front().rfind("{\"eventType\":\"started\",", 0), 0u);  // declared member order
    const json::Value finished = parse_line(lines.back());
    EXPECT_EQ(text_at(finished, "eventType"), "finished");
    EXPECT_EQ(text_at(finished, "phase"), "finished");
    const json::Value& summary = *finished.get("summary");
    EXPECT_EQ(text_at(summary, "status"), "partial");
    EXPECT_EQ(text_at(*summary.get("automaticExport"), "path"), "out.QuillMere.reports");
    EXPECT_EQ(text_at(*summary.get("automaticExport"), "status"), "complete");
    EXPECT_TRUE(fs::is_regular_file(dir() / "out.QuillMere"));
    EXPECT_TRUE(fs::is_regular_file(dir() / "out.QuillMere.reports/results.csv"));
    EXPECT_FALSE(fs::exists(dir() / "results.jsonl"));
}

TEST_F(CliProcess, CancelledScansExit130WithACancelledDocument) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        Launch launch;
    };
    Launch cancel_line;
    cancel_line.input = "status\ncancel\r\n";
    cancel_line.keep_input_open = true;  // the line, not the end of input, cancels
    std::vector<Case> cases = {
        {"line", {"--control-stdin", "--progress"}, cancel_line},
        {"end-of-input", {"--control-stdin", "--progress"}, Launch{}},
        {"timer", {"--cancel-after-ms", "0"}, Launch{}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = std::string("out-") + c.name;
        std::vector<std::string> words = {"scan", "src", "--output", out};
        words.insert(words.end(), c.options.begin(), c.options.end());
        Ran r = cli(words, c.launch);
        EXPECT_EQ(r.code, 130) << r.err;
        EXPECT_EQ(r.err, "");
        const auto lines = lines_of(r.out);
        ASSERT_FALSE(lines.empty());
        const json::Value last = parse_line(lines.back());
        const json::Value& summary = last.get("summary") ? *last.get("summary") : last;
        EXPECT_EQ(text_at(*summary.get("automaticExport"), "status"), "notStarted");
        EXPECT_FALSE(fs::exists(dir() / out / "reports"));
        if (c.options.back() == "--progress") {
            std::size_t requested = 0;
            for (const auto& line : lines) requested += text_at(parse_line(line), "eventType") == "cancellationRequested";
            EXPECT_EQ(requested, 1u);
        }
        auto reader = saved::Reader::open(dir() / out / "scan.quillmere");
        ASSERT_TRUE(reader.ok()) << reader.error().message;
        const std::string status = text_at(*reader->info.summary, "status");
        // Cancelled while scanning, or (rarely) after the scan finished.
        EXPECT_EQ(reader->info.state, status == "cancelled" ? "cancelled" : "completed");
    }
}

TEST_F(CliProcess, DestinationsAreCheckedBeforeAnythingIsCreated) {
    fs::create_symlink(dir() / "nowhere", dir() / "taken.quillmere.reports");
    expect_error_line(cli({"scan", "src", "--output", "taken.quillmere"}), "operationFailed",
                      "Automatic report destination already exists");
    EXPECT_FALSE(fs::exists(dir() / "taken.quillmere"));

    fs::create_directory(dir() / "existing");
    expect_error_line(cli({"scan", "src", "--output", "existing"}), "operationFailed",
                      "Output: File exists (os error 17)");
    EXPECT_TRUE(fs::is_empty(dir() / "existing"));
    tmp_.write("there.quillmere", "");
    expect_error_line(cli({"scan", "src", "--output", "there.quillmere"}), "operationFailed",
                      "Output: File exists (os error 17)");
    // A folder destination that is a file is named as such, not by what
    // looking inside it for its report folder met.
    tmp_.write("plain", "a file\n");
    fs::create_symlink("plain", dir() / "linked");
    for (const std::string dest : {"plain", "linked"}) {
        expect_error_line(cli({"scan", "src", "--output", dest}), "operationFailed",
                          "Scan destination exists and is not a folder: " + dest);
    }
    EXPECT_EQ(read_file(dir() / "plain"), "a file\n");

    // A source that is not there is refused before anything is made, and the
    // same destination serves once it is.
    for (const std::string dest : {"later", "later.quillmere"}) {
        expect_error_line(cli({"scan", "missing", "--output", dest}), "operationFailed",
                          "Scan source does not exist: missing");
        expect_error_line(cli({"scan", "src/a.txt/inner", "--output", dest}), "operationFailed",
                          "Scan source does not exist: src/a.txt/inner");
        EXPECT_FALSE(fs::exists(dir() / dest));
        EXPECT_FALSE(fs::exists(dir() / (dest + (dest.ends_with(".quillmere") ? ".reports" : "/reports"))));
        const Ran r = cli({"scan", "src", "--output", dest});
        EXPECT_EQ(r.code, 0) << r.err;
    }

    // A destination inside the source is never scanned as input.
    for (const std::string dest : {"self/out", "self/out.quillmere"}) {
        fs::remove_all(dir() / "self");
        tmp_.write("self/only.txt", "one file\n");
        Ran r = cli({"scan", "self", "--output", dest});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(parse_line(r.out).get("files")->as_u64(), 1u) << dest;
    }

    // A name whose only dot leads is a folder destination.
    Ran dotted = cli({"scan", "src", "--output", ".quillmere"});
    EXPECT_EQ(dotted.code, 0) << dotted.err;
    EXPECT_TRUE(fs::is_regular_file(dir() / ".quillmere/scan.quillmere"));
    EXPECT_TRUE(fs::is_regular_file(dir() / ".quillmere/results.jsonl"));
}

// The automatic export after a scan shares the scan's stop, not its
// counters: the scan's progress counts the scan's records only.
TEST_F(CliProcess, TheAutomaticExportKeepsOutOfTheScansCounts) {
    for (int i = 0; i < 3; ++i) tmp_.write("src/more/m" + std::to_string(i) + ".txt", "alpha\n");
    Ran r = cli({"scan", "src", "--output", "six", "--progress"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) EXPECT_LE(parse_line(line).get("completedRecords")->as_u64(), 6u) << line;
    const json::Value finished = parse_line(lines.back());
    EXPECT_EQ(text_at(finished, "eventType"), "finished");
    EXPECT_EQ(finished.get("completedRecords")->as_u64(), 6u);
    EXPECT_EQ(text_at(*finished.get("summary")->get("automaticExport"), "status"), "complete");
}

// Texts that name no file on their own get the role of the path: SQLite's
// own text on a saved scan that is not one, and a results file that cannot
// be written.
TEST_F(CliProcess, ErrorTextsNameTheirRole) {
    tmp_.write("text.quillmere", std::string(4096, 'x'));
    const std::vector<std::string> revision = {"--scan-id", "x", "--revision", "0", "--record-index", "1"};
    for (std::vector<std::string> words : {
             std::vector<std::string>{"inspect", "text.quillmere"},
             std::vector<std::string>{"export", "text.quillmere", "--output", "e"},
             std::vector<std::string>{"recover", "text.quillmere", "--output", "r.quillmere"},
             std::vector<std::string>{"undo", "text.quillmere", "--output", "u.quillmere"},
         }) {
        if (words.front() == "undo") words.insert(words.end(), revision.begin(), revision.end());
        SCOPED_TRACE(words.front());
        expect_error_line(cli(words), "operationFailed", "Saved scan: file is not a database");
    }
    // The same for SQLite's other text on a damaged saved scan; SQLite's
    // other texts and what is already about a path stay as they are.
    struct Case {
        saved::Error error;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {{saved::ErrorKind::Database, "database disk image is malformed", SQLITE_CORRUPT_INDEX,
          saved::Subject::None},
         "Saved scan: database disk image is malformed"},
        {{saved::ErrorKind::Database, "database or disk is full", SQLITE_FULL, saved::Subject::None},
         "database or disk is full"},
        {{saved::ErrorKind::Io, "No space left on device (os error 28)", 28, saved::Subject::Output},
         "Output: No space left on device (os error 28)"},
        {{saved::ErrorKind::Invalid, "Revision destination already exists", 0, saved::Subject::None},
         "Revision destination already exists"},
    };
    for (const Case& c : cases) EXPECT_EQ(described(c.error), c.shown);

    auto writer = saved::Writer::create(dir() / "full.quillmere", dir() / "src");
    ASSERT_TRUE(writer.ok()) << writer.error().message;
    files::Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full);
    ScanTargets targets;
    targets.source = dir() / "src";
    targets.document = dir() / "full.quillmere";
    targets.excluded = targets.document;
    targets.reports = dir() / "full.quillmere.reports";
    auto outcome = scan_and_save(std::move(writer).value(), scan::ScanOptions{}, targets, &full);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "Output: No space left on device (os error 28)");

    // The saved scan itself on a disk that fills: once the document is made,
    // no file may grow past one page (RLIMIT_FSIZE, SIGXFSZ ignored); the
    // scan's own small scratch files still fit.
    auto filling = saved::Writer::create(dir() / "filling.quillmere", dir() / "src");
    ASSERT_TRUE(filling.ok()) << filling.error().message;
    targets.document = targets.excluded = dir() / "filling.quillmere";
    const auto stored = [&] {
        testing::FullDisk full_disk(4096);
        return scan_and_save(std::move(filling).value(), scan::ScanOptions{}, targets, nullptr);
    }();
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error().rfind("Output: ", 0), 0u) << stored.error();

    // A saved scan whose settings cannot be stored: the disk fails the first
    // commit into the new document.
    const fs::path settings = fs::canonical(dir()) / "settings.quillmere";
    std::string line;
    {
        testing::FailingWrites failing(settings.string() + "-wal");
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(run({"scan", (dir() / "src").string(), "--output", settings.string()}), kExitFailed);
        line = ::testing::internal::GetCapturedStderr();
    }
    expect_error_line(Ran{kExitFailed, "", line}, "operationFailed", "Output: Input/output error (os error 5)");
}

// A private copy of a saved scan that the temporary folder cannot take
// (here a file-size limit that the copy exceeds, SIGXFSZ ignored) is the
// temporary folder's fault for every command that reads a saved scan, which
// then leaves nothing behind; so is a scan's own read of its finished
// document for its reports.
TEST_F(CliProcess, EveryReadNamesTheTemporaryFolderForAPrivateCopyThatDoesNotFit) {
    constexpr std::uint64_t kLimit = 16384;
    const fs::path temp = dir() / "tmp";
    fs::create_directory(temp);
    fs::create_directory(dir() / "o");
    ASSERT_EQ(cli({"scan", "src", "--output", "s.quillmere"}).code, 0);
    ASSERT_GT(fs::file_size(dir() / "s.quillmere"), kLimit);
    const std::string id = text_at(only_document(cli({"inspect", "s.quillmere"})), "scanId");
    const std::vector<std::string> revision = {"--scan-id", id, "--revision", "0", "--record-index", "1"};
    const auto with = [&](std::vector<std::string> words) {
        words.insert(words.end(), revision.begin(), revision.end());
        return words;
    };
    const std::vector<std::vector<std::string>> commands = {
        {"inspect", "s.quillmere"},
        {"report", "s.quillmere"},
        {"query", "s.quillmere"},
        {"types", "s.quillmere"},
        {"folders", "s.quillmere"},
        {"details", "s.quillmere", "--record-index", "1"},
        {"duplicates", "s.quillmere"},
        {"export", "s.quillmere", "--output", "o/e"},
        {"recover", "s.quillmere", "--output", "o/r.quillmere"},
        with({"correct", "s.quillmere", "--output", "o/c.quillmere", "--decision", R"({"kind":"reviewed"})"}),
        with({"undo", "s.quillmere", "--output", "o/u.quillmere"}),
        with({"retry", "s.quillmere", "--output", "o/t.quillmere", "--source-folder", "src"}),
    };
    for (const std::vector<std::string>& words : commands) {
        SCOPED_TRACE(words.front());
        Launch l;
        l.extra_env = {"TMPDIR=" + temp.string()};
        l.file_size_limit = kLimit;
        l.ignored_signals = {SIGXFSZ};
        expect_error_line(cli(words, l), "operationFailed",
                          "Temporary folder " + temp.string() + ": File too large (os error 27)");
        EXPECT_EQ(names_in(dir() / "o"), std::vector<std::string>{});
        EXPECT_EQ(names_in(temp), std::vector<std::string>{});
    }

    // The scan's reports read its finished document through a private copy
    // too: a temporary folder gone by then is named, not the saved scan,
    // which stands complete; the error says where it is and how its reports
    // are made.
    fs::create_directory(dir() / "f");
    ScanTargets targets;
    targets.source = dir() / "src";
    targets.excluded = dir() / "f";
    targets.document = dir() / "f/scan.quillmere";
    targets.reports = dir() / "f/reports";
    auto writer = saved::Writer::create(targets.document, targets.source);
    ASSERT_TRUE(writer.ok()) << writer.error().message;
    const char* before = std::getenv("TMPDIR");
    const std::string kept = before != nullptr ? before : "";
    ASSERT_EQ(::setenv("TMPDIR", (dir() / "gone").c_str(), 1), 0);
    auto outcome = scan_and_save(std::move(writer).value(), scan::ScanOptions{}, targets, nullptr);
    if (before != nullptr) {
        ::setenv("TMPDIR", kept.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "Temporary folder " + (dir() / "gone").string() +
                                   ": No such file or directory (os error 2). The scan is saved at " +
                                   targets.document.string() + " (status complete); the export command makes its reports");
    const json::Value info = only_document(cli({"inspect", targets.document.string()}));
    EXPECT_EQ(text_at(info, "state"), "completed");
    EXPECT_EQ(text_at(info, "coverage"), "complete");
}

// An automatic export that fails once its scan is saved (here the disk fails
// the sync of the folder that receives the report folder): exit 1 with the
// export's error, which says where the complete scan is and how its reports
// are made. The report folder it began stays, saying so, and refuses the
// next scan into the same destination; the saved scan reads complete and
// `export` makes its reports.
TEST_F(CliProcess, AnExportThatFailsOnceTheScanIsSavedSaysWhereTheScanIs) {
    const fs::path here = fs::canonical(dir());
    // A scan of `source` saved as d.quillmere in `folder`.
    const auto targets_in = [](const fs::path& folder, const fs::path& source) {
        fs::create_directories(folder);
        ScanTargets t;
        t.source = source;
        t.document = t.excluded = folder / "d.quillmere";
        t.reports = folder / "d.quillmere.reports";
        return t;
    };
    const ScanTargets targets = targets_in(here / "o", here / "src");
    auto writer = saved::Writer::create(targets.document, targets.source);
    ASSERT_TRUE(writer.ok()) << writer.error().message;
    const auto outcome = [&] {
        testing::FailingFolderSync failing(here / "o");
        return scan_and_save(std::move(writer).value(), scan::ScanOptions{}, targets, nullptr);
    }();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "Output: Input/output error (os error 5). The scan is saved at " +
                                   targets.document.string() +
                                   " (status complete); the export command makes its reports");
    const json::Value state = parse_line(read_file(targets.reports / "export-state.json"));
    EXPECT_EQ(text_at(state, "status"), "failed");

    const json::Value info = only_document(cli({"inspect", targets.document.string()}));
    EXPECT_EQ(text_at(info, "state"), "completed");
    EXPECT_EQ(text_at(info, "coverage"), "complete");
    expect_error_line(cli({"scan", "src", "--output", "o/d.quillmere"}), "operationFailed",
                      "Automatic report destination already exists");
    const Ran exported = cli({"export", targets.document.string(), "--output", "reports"});
    EXPECT_EQ(exported.code, 0) << exported.err;
    EXPECT_TRUE(fs::is_regular_file(here / "reports/results.csv"));

    // The same where the disk fills before the export begins: a scan of an
    // empty folder whose results file takes no summary line.
    fs::create_directories(here / "none" / "src");
    const ScanTargets lined = targets_in(here / "none", here / "none/src");
    auto second = saved::Writer::create(lined.document, lined.source);
    ASSERT_TRUE(second.ok()) << second.error().message;
    files::Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full);
    const auto unlined = scan_and_save(std::move(second).value(), scan::ScanOptions{}, lined, &full);
    ASSERT_FALSE(unlined.ok());
    EXPECT_EQ(unlined.error(), "Output: No space left on device (os error 28). The scan is saved at " +
                                   lined.document.string() + " (status complete); the export command makes its reports");
    EXPECT_FALSE(fs::exists(lined.reports));
    EXPECT_EQ(text_at(only_document(cli({"inspect", lined.document.string()})), "state"), "completed");
}

// The disk takes no more of the saved scan's file once the scan's end is
// committed (its log cannot be folded into it): the scan stands as the
// complete scan it is, with its summary, its automatic reports and exit 0,
// and its log stays beside the file, where every command reads it.
TEST_F(CliProcess, AScanWhoseLastFoldFailsStandsWithItsLogBesideIt) {
    const fs::path here = fs::canonical(dir());
    for (const std::string destination : {"done.quillmere", "done"}) {
        SCOPED_TRACE(destination);
        const bool document_destination = destination == "done.quillmere";
        const fs::path document = document_destination ? here / destination : here / destination / "scan.quillmere";
        const fs::path reports = document_destination ? here / "done.quillmere.reports" : here / destination / "reports";
        int code = -1;
        std::string out;
        {
            testing::RefusedWrites refused(document.string());
            ::testing::internal::CaptureStdout();
            code = run({"scan", (here / "src").string(), "--output", (here / destination).string()});
            out = ::testing::internal::GetCapturedStdout();
        }
        EXPECT_EQ(code, kExitComplete) << out;
        const auto lines = lines_of(out);
        ASSERT_EQ(lines.size(), 1u) << out;
        const json::Value summary = parse_line(lines[0]);
        EXPECT_EQ(text_at(summary, "status"), "complete");
        ASSERT_NE(summary.get("automaticExport"), nullptr) << out;
        EXPECT_EQ(text_at(*summary.get("automaticExport"), "status"), "complete");
        EXPECT_TRUE(fs::is_regular_file(reports / "results.csv"));
        std::error_code ec;
        EXPECT_GT(fs::file_size(document.string() + "-wal", ec), 0u) << "the log stays beside the file";

        const json::Value info = only_document(cli({"inspect", document.string()}));
        EXPECT_EQ(text_at(info, "state"), "completed");
        EXPECT_EQ(text_at(info, "coverage"), "complete");
        const json::Value* files = info.get("summary") != nullptr ? info.get("summary")->get("files") : nullptr;
        ASSERT_NE(files, nullptr);
        EXPECT_EQ(*files, json::Value(3));
    }
}

TEST_F(CliProcess, AFailedScanSummaryExits1WithoutAnErrorLine) {
    Ran r = cli({"scan", "src", "--output", "tight", "--memory-mib", "1"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(text_at(parse_line(r.out), "status"), "failed");
    auto reader = saved::Reader::open(dir() / "tight/scan.quillmere");
    ASSERT_TRUE(reader.ok()) << reader.error().message;
    EXPECT_EQ(reader->info.state, "failed");
}

TEST_F(CliProcess, AClosedOutputFailsTheCommand) {
    Launch l;
    l.close_output = true;
    Ran r = cli({"scan", "src", "--output", "piped", "--progress"}, l);
    expect_error_line(r, "operationFailed", "Standard output: Broken pipe (os error 32)");
}

// A result that cannot be written names standard output; the saved scan and
// its reports, already complete, stay as they are.
TEST_F(CliProcess, AFullStandardOutputIsNamedAndTheSavedFilesStay) {
    Launch l;
    l.output_file = "/dev/full";
    expect_error_line(cli({"scan", "src", "--output", "full"}, l), "operationFailed",
                      "Standard output: No space left on device (os error 28)");
    auto reader = saved::Reader::open(dir() / "full/scan.quillmere");
    ASSERT_TRUE(reader.ok()) << reader.error().message;
    EXPECT_EQ(reader->info.state, "completed");
    EXPECT_TRUE(fs::is_regular_file(dir() / "full/reports/results.csv"));
    expect_error_line(cli({"inspect", "full/scan.quillmere"}, l), "operationFailed",
                      "Standard output: No space left on device (os error 28)");
}

// Paths that the worker's request cannot carry as text, and a temporary
// folder that cannot hold scratch or a private copy, are refused before
// anything is made; each refusal names the path's role.
TEST_F(CliProcess, PathsAndTheTemporaryFolderAreCheckedFirst) {
    const std::string latin1 = "caf\xe9";  // a folder name in a legacy 8-bit encoding
    tmp_.write(latin1 + "/a.txt", "alpha\n");
    tmp_.write(latin1 + "/src/a.txt", "alpha\n");
    fs::create_directory(dir() / "tmp");
    fs::create_directory(dir() / ("tmp-" + latin1));
    ASSERT_EQ(cli({"scan", "src", "--output", "s.quillmere"}).code, 0);
    const std::string id = text_at(only_document(cli({"inspect", "s.quillmere"})), "scanId");
    const std::vector<std::string> retry = {"retry", "s.quillmere", "--output", "r.quillmere", "--scan-id", id,
                                            "--revision", "0", "--record-index", "1", "--source-folder"};
    const auto with = [](std::vector<std::string> words, std::string last) {
        words.push_back(std::move(last));
        return words;
    };
    const std::string temp = "TMPDIR=" + (dir() / "tmp").string();
    const std::string missing = "TMPDIR=" + (dir() / "missing").string();
    const std::string gone = "Temporary folder " + (dir() / "missing").string() + ": No such file or directory (os error 2)";
    const std::string not_utf8 = "TMPDIR=" + (dir() / ("tmp-" + latin1)).string();
    struct Case {
        std::vector<std::string> words;
        std::string cwd;  // below the test folder
        std::string env;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"scan", latin1, "--output", "o"}, "", temp, "Scan source path is not valid UTF-8"},
        {{"scan", "src", "--output", "o"}, latin1, temp, "Scan source path is not valid UTF-8"},
        {{"scan", "src", "--output", "o-" + latin1}, "", temp, "Output path is not valid UTF-8"},
        {{"scan", "src", "--output", "o.quillmere"}, "", not_utf8, "Temporary folder path is not valid UTF-8"},
        {with(retry, latin1), "", temp, "Scan source path is not valid UTF-8"},
        {{"scan", "src", "--output", "o"}, "", missing, gone},
        {{"inspect", "s.quillmere"}, "", missing, gone},
        {with(retry, "src"), "", missing, gone},
    };
    const auto everything = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(dir())) names.push_back(e.path().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> before = everything();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message + " for " + c.words.front());
        Launch l;
        l.cwd = dir() / c.cwd;
        l.extra_env = {c.env};
        expect_error_line(cli(c.words, l), "operationFailed", c.message);
        EXPECT_EQ(everything(), before);
    }

    // A temporary folder this user may not write in, for a user without
    // root's privileges, in a folder that user can reach.
    const std::unique_ptr<quillmere::testing::TempDir> shared = quillmere::testing::reachable_temp_dir();
    if (!shared) GTEST_SKIP() << quillmere::testing::kUnreachable;
    const fs::path here = shared->path();
    fs::copy(dir() / "src", here / "src", fs::copy_options::recursive);
    fs::copy_file(dir() / "s.quillmere", here / "s.quillmere");
    fs::permissions(here, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::create_directory(here / "readonly");
    fs::create_directory(here / "open");
    fs::permissions(here / "open", fs::perms::all);
    const int code = quillmere::testing::as_nobody([&] {
        for (const std::vector<std::string>& words : {std::vector<std::string>{"scan", "src", "--output", "open/o"},
                                                      std::vector<std::string>{"inspect", "s.quillmere"}}) {
            Launch l;
            l.args = {"--cli"};
            l.args.insert(l.args.end(), words.begin(), words.end());
            l.cwd = here;
            l.extra_env = {"TMPDIR=" + (here / "readonly").string()};
            const Ran r = run_exe(l);
            const bool refused =
                r.code == 1 && r.err.find("\"Temporary folder " + (here / "readonly").string() +
                                          ": Permission denied (os error 13)\"") != std::string::npos;
            if (!refused) {
                std::fprintf(stderr, "%s: %d %s\n", words.front().c_str(), r.code, r.err.c_str());
                return 1;
            }
        }
        return fs::is_empty(here / "open") && fs::is_empty(here / "readonly") ? 0 : 2;
    });
    EXPECT_EQ(code, 0);
}

// A saved scan big enough that copying and reading it takes a while: one
// verified PDF record written by the store, then `extra` copies of it under
// names of their own.
void large_scan(const fs::path& path, int extra, std::string_view state = "completed") {
    saved::fixture::build_scan(path, {saved::fixture::pdf_record("f0.pdf")}, std::nullopt, state);
    const std::string sql =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(extra) +
        ") INSERT INTO records(path,kind,outcome,size,modified,pages,cells,payload) SELECT 'f'||i||'.pdf',kind,"
        "outcome,size,modified,pages,cells,json_set(payload,'$.relativePath','f'||i||'.pdf') FROM n,records "
        "WHERE seq=1;";
    saved::fixture::exec_sql(path, sql.c_str());
}

// A source folder of `folders` times 100 small text files ("many"), each
// saved in a durable commit of its own: long enough to scan that a signal
// sent once the scan has begun comes while it runs.
void many_files(const testing::TempDir& dir, int folders = 20) {
    for (int d = 0; d < folders; ++d) {
        for (int f = 0; f < 100; ++f) dir.write("many/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt", "a\n");
    }
}

// Freezes the process, sends it `signal` and lets it go on: the signal is
// surely there before the process can take another step.
void stop_with(pid_t pid, int signal) {
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    ASSERT_EQ(::kill(pid, signal), 0);
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
}

// Every command, stopped by each stop signal once it has made the first
// thing of its own (its private copy, staging folder, worker scratch or
// output), exits 130 and leaves nothing but what its own cancel path keeps.
TEST_F(CliProcess, AStopSignalTakesEachCommandsCancelPath) {
    const fs::path temp = dir() / "tmp";
    fs::create_directory(temp);
    large_scan(dir() / "big.quillmere", 60000);
    large_scan(dir() / "cancelled.quillmere", 60000, "cancelled");
    {
        std::ofstream journal(dir() / "big.jsonl");
        for (int i = 0; i < 60000; ++i)
            journal << json::to_string(saved::fixture::pdf_record("f" + std::to_string(i) + ".pdf")) << "\n";
    }
    many_files(tmp_);
    const std::string id = text_at(only_document(cli({"inspect", "big.quillmere"})), "scanId");
    const std::vector<std::string> revision = {"--scan-id", id, "--revision", "0", "--record-index", "1"};
    const auto with = [&](std::vector<std::string> words, const std::vector<std::string>& more) {
        words.insert(words.end(), more.begin(), more.end());
        return words;
    };
    ASSERT_EQ(cli(with({"correct", "big.quillmere", "--output", "corrected.quillmere", "--decision",
                        R"({"kind":"assigned","pages":"5"})"}, revision)).code, 0);
    std::vector<std::string> corrected = revision;
    corrected[3] = "1";

    struct Case {
        std::vector<std::string> words;  // --output names a path inside "o"
        std::string watched;             // "tmp" or "o": where the first thing appears
        std::string prefix;
        int signal;
        std::vector<std::string> kept;   // what the cancel path may leave in "o"
        bool input = false;              // standard input stays open (a password is awaited)
    };
    const std::vector<Case> cases = {
        {{"inspect", "big.quillmere"}, "tmp", "quillmere-read-", SIGTERM, {}},
        {{"report", "big.quillmere"}, "tmp", "quillmere-read-", SIGHUP, {}},
        {{"query", "big.quillmere"}, "tmp", "quillmere-read-", SIGINT, {}},
        {{"types", "big.quillmere"}, "tmp", "quillmere-read-", SIGTERM, {}},
        {{"folders", "big.quillmere"}, "tmp", "quillmere-read-", SIGHUP, {}},
        {{"details", "big.quillmere", "--record-index", "1"}, "tmp", "quillmere-read-", SIGINT, {}},
        {{"duplicates", "big.quillmere"}, "tmp", "quillmere-read-", SIGTERM, {}},
        {{"export", "big.quillmere", "--output", "o/e"}, "tmp", "quillmere-read-", SIGHUP, {"e"}},
        {with({"correct", "big.quillmere", "--output", "o/c.quillmere", "--decision", R"({"kind":"assigned","pages":"2"})"},
              revision), "o", ".quillmere-revision-", SIGINT, {}},
        {with({"undo", "corrected.quillmere", "--output", "o/u.quillmere"}, corrected), "o", ".quillmere-revision-",
         SIGTERM, {}},
        {{"recover", "cancelled.quillmere", "--output", "o/r.quillmere"}, "tmp", "quillmere-read-", SIGHUP,
         {"r.quillmere"}},
        {{"import", "big.jsonl", "--output", "o/i.quillmere"}, "o", "i.quillmere", SIGINT,
         {"i.quillmere", "i.quillmere-journal", "i.quillmere-shm", "i.quillmere-wal"}},
        {with({"retry", "big.quillmere", "--output", "o/t.quillmere", "--source-folder", "src", "--password-stdin"},
              revision), "tmp", "quillmere-read-", SIGTERM, {}, true},
        {{"scan", "many", "--output", "o/s"}, "tmp", "quillmere-worker-", SIGHUP, {"s"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.front() + " stopped by signal " + std::to_string(c.signal));
        fs::remove_all(dir() / "o");
        fs::create_directory(dir() / "o");
        Launch l;
        l.args = c.words;
        l.args.insert(l.args.begin(), "--cli");
        l.cwd = dir();
        l.extra_env = {"TMPDIR=" + temp.string()};
        Running run(l);
        if (!c.input) run.close_input();
        const fs::path made = await_entry(dir() / c.watched, c.prefix, run.pid());
        ASSERT_FALSE(made.empty()) << "the command ended before it made anything";
        stop_with(run.pid(), c.signal);
        // A command that awaits its input ends on the signal alone.
        const Ran& r = run.wait(c.input);
        EXPECT_EQ(r.code, 130) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(names_in(temp), std::vector<std::string>{});
        for (const std::string& name : names_in(dir() / "o")) {
            EXPECT_NE(std::find(c.kept.begin(), c.kept.end(), name), c.kept.end()) << name << " was left";
        }
    }
}

// A stop signal that was ignored when the command line started (nohup, a
// shell's background job) stays ignored: the scan it is sent to completes.
// One at its default disposition stops the scan, as ever.
TEST_F(CliProcess, AStopSignalIgnoredAtTheStartStaysIgnored) {
    const fs::path temp = dir() / "tmp";
    fs::create_directory(temp);
    many_files(tmp_, 2);
    struct Case {
        std::vector<int> ignored;
        int signal;
        int code;
    };
    const std::vector<Case> cases = {
        {{}, SIGHUP, 130},
        {{SIGHUP}, SIGHUP, 0},
        {{SIGINT}, SIGINT, 0},
        {{SIGHUP}, SIGTERM, 130},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE("signal " + std::to_string(c.signal) + (c.ignored.empty() ? " at its default" : " with some ignored"));
        Launch l;
        l.args = {"--cli", "scan", "many", "--output", "out-" + std::to_string(i)};
        l.cwd = dir();
        l.extra_env = {"TMPDIR=" + temp.string()};
        l.ignored_signals = c.ignored;
        Running run(l);
        run.close_input();
        ASSERT_FALSE(await_entry(temp, "quillmere-worker-", run.pid()).empty()) << "the scan ended before it began";
        stop_with(run.pid(), c.signal);
        const Ran& r = run.wait();
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(text_at(parse_line(r.out), "status"), c.code == 0 ? "complete" : "cancelled");
    }
}

// Whatever write of a command that makes a saved scan fails (here its first
// write past a file-size limit, SIGXFSZ at its default, for one limit after
// the other up to one it fits in), the command ends with one error line and
// its destination is either absent or a saved scan, which `recover` finishes
// unless it is complete already. Nothing else is left beside it or in the
// temporary folder.
TEST_F(CliProcess, ACommandStoppedAtAnyWriteLeavesItsDestinationAbsentOrASavedScan) {
    const fs::path temp = dir() / "tmp";
    fs::create_directory(temp);
    std::vector<json::Value> records;
    {
        std::ofstream journal(dir() / "j.jsonl");
        for (int i = 0; i < 300; ++i) {
            records.push_back(saved::fixture::pdf_record("f" + std::to_string(i) + ".pdf"));
            journal << json::to_string(records.back()) << "\n";
        }
    }
    saved::fixture::build_scan(dir() / "stopped.quillmere", records, std::nullopt, "cancelled");
    struct Case {
        std::vector<std::string> words;
        std::string destination;  // below the test folder
        std::string document;
    };
    const std::vector<Case> cases = {
        {{"import", "j.jsonl", "--output", "o/d.quillmere"}, "o/d.quillmere", "o/d.quillmere"},
        {{"recover", "stopped.quillmere", "--output", "o/d.quillmere"}, "o/d.quillmere", "o/d.quillmere"},
        {{"scan", "src", "--output", "o/d.quillmere"}, "o/d.quillmere", "o/d.quillmere"},
        {{"scan", "src", "--output", "o/d"}, "o/d", "o/d/scan.quillmere"},
    };
    Launch roomy;
    roomy.cwd = dir();
    roomy.extra_env = {"TMPDIR=" + temp.string()};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.front() + " into " + c.document);
        fs::remove_all(dir() / "o");
        fs::create_directory(dir() / "o");
        int code = 1;
        for (std::uint64_t limit = 4096; code != 0; limit += std::max<std::uint64_t>(4096, limit / 8 / 512 * 512)) {
            ASSERT_LT(limit, 64u << 20) << "never finished";
            // Each run starts with no destination.
            fs::remove_all(dir() / "o");
            fs::create_directory(dir() / "o");
            Launch l = roomy;
            l.args = {"--cli"};
            l.args.insert(l.args.end(), c.words.begin(), c.words.end());
            l.file_size_limit = limit;
            const Ran r = run_exe(l);
            code = r.code;
            SCOPED_TRACE("stopped past " + std::to_string(limit) + " bytes");
            // The limit fails a write; it never kills the command.
            ASSERT_TRUE(code == 0 || code == 1 || code == 2) << code;
            if (code == 1) {
                EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
            }
            for (const std::string& name : names_in(dir() / "o")) EXPECT_TRUE(name.starts_with("d")) << name << " was left";
            EXPECT_EQ(names_in(temp), std::vector<std::string>{});
            if (code == 0 || !fs::exists(dir() / c.destination)) continue;
            ASSERT_TRUE(fs::exists(dir() / c.document)) << c.destination << " holds no saved scan";
            const Ran inspected = cli({"inspect", c.document}, roomy);
            ASSERT_EQ(inspected.code, 0) << inspected.err;
            if (text_at(parse_line(inspected.out), "state") == "completed") continue;
            const Ran recovered = cli({"recover", c.document, "--output", "check.quillmere"}, roomy);
            EXPECT_EQ(recovered.code, 0) << recovered.err;
            fs::remove(dir() / "check.quillmere");
        }
        EXPECT_EQ(code, 0);
    }
}

// A file-size limit (a quota some batch systems set) that a command's
// destination passes while the private copy of its saved scan still fits,
// with SIGXFSZ at its default: the write past it fails, and the command ends
// with one error line that names the output and exit 1, leaving nothing
// hidden behind.
TEST_F(CliProcess, AFileSizeLimitFailsTheCommandWithOneErrorLine) {
    const fs::path temp = dir() / "tmp";
    fs::create_directory(temp);
    // A warning of quotes only: each is escaped in the saved record and
    // doubled again in its CSV cell, so the report outgrows the saved scan.
    // The revisions change the small record only, and so come out as large
    // as their source, which their log then passes.
    json::Value quoted = saved::fixture::pdf_record("q.pdf");
    quoted["warnings"].push_back(json::Value(std::string(200000, '"')));
    const std::vector<json::Value> records = {saved::fixture::pdf_record("a.txt"), quoted};
    const std::string id = saved::fixture::build_scan(dir() / "s.quillmere", records);
    saved::fixture::build_scan(dir() / "c.quillmere", records, std::nullopt, "cancelled");
    const std::vector<std::string> revision = {"--scan-id", id, "--revision", "0", "--record-index", "1"};
    const auto with = [](std::vector<std::string> words, const std::vector<std::string>& more) {
        words.insert(words.end(), more.begin(), more.end());
        return words;
    };
    ASSERT_EQ(cli(with({"correct", "s.quillmere", "--output", "r.quillmere", "--decision", R"({"kind":"reviewed"})"},
                       revision)).code, 0);
    std::vector<std::string> corrected = revision;
    corrected[3] = "1";
    {
        std::ofstream journal(dir() / "j.jsonl");
        for (int i = 0; i < 300; ++i) journal << json::to_string(saved::fixture::pdf_record("f" + std::to_string(i) + ".pdf")) << "\n";
    }
    // The size of a saved scan in whole 512-byte blocks: its copy fits.
    const auto fits = [&](const char* name) { return (fs::file_size(dir() / name) + 511) / 512 * 512; };
    struct Case {
        std::vector<std::string> words;  // --output names a path inside "o"
        std::uint64_t limit;
    };
    const std::vector<Case> cases = {
        {{"scan", "src", "--output", "o/d"}, 16384},
        {{"scan", "src", "--output", "o/d.quillmere"}, 16384},
        {{"import", "j.jsonl", "--output", "o/i.quillmere"}, 16384},
        {{"recover", "c.quillmere", "--output", "o/v.quillmere"}, fits("c.quillmere")},
        {with({"correct", "s.quillmere", "--output", "o/c.quillmere", "--decision", R"({"kind":"reviewed"})"}, revision),
         fits("s.quillmere")},
        {with({"undo", "r.quillmere", "--output", "o/u.quillmere"}, corrected), fits("r.quillmere")},
        {with({"retry", "s.quillmere", "--output", "o/t.quillmere", "--source-folder", "src"}, revision),
         fits("s.quillmere")},
        {{"export", "s.quillmere", "--output", "o/e"}, fits("s.quillmere")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.front() + " " + c.words[1] + " under " + std::to_string(c.limit) + " bytes");
        fs::remove_all(dir() / "o");
        fs::create_directory(dir() / "o");
        Launch l;
        l.extra_env = {"TMPDIR=" + temp.string()};
        l.file_size_limit = c.limit;
        const Ran r = cli(c.words, l);
        expect_error_line(r, "operationFailed", "");
        const std::string message = text_at(*parse_line(r.err).get("error"), "message");
        EXPECT_EQ(message.rfind("Output: ", 0), 0u) << message;
        for (const std::string& name : names_in(dir() / "o")) EXPECT_NE(name.front(), '.') << name << " was left";
        EXPECT_EQ(names_in(temp), std::vector<std::string>{});
    }
}

// A scan into a folder killed outright while it stages that folder leaves
// the folder absent or holding a saved scan that `recover` finishes; its
// staging folder goes with the next scan into the same parent.
TEST_F(CliProcess, AScanKilledWhileItStagesItsFolderLeavesItAbsentOrASavedScan) {
    const fs::path temp = dir() / "tmp";
    fs::create_directory(temp);
    fs::create_directory(dir() / "o");
    Launch l;
    l.args = {"--cli", "scan", "src", "--output", "o/d"};
    l.cwd = dir();
    l.extra_env = {"TMPDIR=" + temp.string()};
    Running killed(l);
    killed.close_input();
    const fs::path staging = await_entry(dir() / "o", ".quillmere-new-", killed.pid());
    ASSERT_FALSE(staging.empty()) << "the scan ended before it staged anything";
    ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
    EXPECT_EQ(killed.wait().code, 128 + SIGKILL);
    if (fs::exists(dir() / "o/d")) {
        ASSERT_TRUE(fs::exists(dir() / "o/d/scan.quillmere"));
        const Ran recovered = cli({"recover", "o/d/scan.quillmere", "--output", "check.quillmere"});
        EXPECT_TRUE(recovered.code == 0 || recovered.err.find("Completed scan") != std::string::npos) << recovered.err;
    }
    Launch next = l;
    next.args = {"--cli", "scan", "src", "--output", "o/e"};
    const Ran again = run_exe(next);
    EXPECT_EQ(again.code, 0) << again.err;
    for (const std::string& name : names_in(dir() / "o")) EXPECT_TRUE(name == "d" || name == "e") << name << " was left";
}

// An export killed outright leaves its temporary files (of the state file,
// of the records) in a staging folder beside its report folder, never in
// it; the next export into the same folder removes that folder. (The state
// file is written once more as the export ends: a kill sent then may come
// after the staging folder has gone, or after the end.)
TEST_F(CliProcess, AKilledExportsCopiesGoWithTheNextExportBesideIt) {
    fs::create_directory(dir() / "o");
    large_scan(dir() / "big.quillmere", 60000);
    const std::string copies[] = {".export-state.json.", ".results.jsonl."};
    for (std::size_t i = 0; i < std::size(copies); ++i) {
        SCOPED_TRACE("killed once " + copies[i] + "* is there");
        const std::string report = "e" + std::to_string(i);
        Launch l;
        l.args = {"--cli", "export", "big.quillmere", "--output", "o/" + report};
        l.cwd = dir();
        Running killed(l);
        killed.close_input();
        const fs::path staging = await_entry(dir() / "o", ".quillmere-export-", killed.pid());
        ASSERT_FALSE(staging.empty()) << "the export ended before it staged anything";
        ASSERT_FALSE(await_entry(staging, copies[i], killed.pid()).empty()) << "not made in the staging folder";
        ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
        const int code = killed.wait().code;
        EXPECT_TRUE(code == 128 + SIGKILL || code == 0) << code;
        for (const std::string& name : names_in(dir() / "o" / report)) EXPECT_NE(name.front(), '.') << name << " was left";

        const Ran next = cli({"export", "big.quillmere", "--output", "o/next" + std::to_string(i)});
        EXPECT_EQ(next.code, 0) << next.err;
        EXPECT_FALSE(fs::exists(staging));
        EXPECT_EQ(names_in(dir() / ("o/next" + std::to_string(i))),
                  (std::vector<std::string>{"export-state.json", "results.csv", "results.jsonl"}));
    }
    for (const std::string& name : names_in(dir() / "o")) EXPECT_NE(name.front(), '.') << name << " was left";
}

// A retry with the password of a `zip -P` archive, stopped by SIGTERM while
// the decrypted member is being written out, leaves no copy of it and no
// staging folder.
TEST_F(CliProcess, AStoppedRetryOfAnEncryptedZipLeavesNoPlaintext) {
    const fs::path temp = dir() / "tmp";
    fs::create_directory(temp);
    std::string text;
    for (int i = 0; text.size() < 12u * 1024 * 1024; ++i) {
        const std::uint64_t word = static_cast<std::uint64_t>(i) * 7919 % 100003;
        text += "line " + std::to_string(i) + " word " + std::to_string(word) + "\n";
    }
    tmp_.write("zsrc/big.txt", text);
    (void)testing::output_of("cd '" + (dir() / "zsrc").string() +
                             "' && zip -q -P secret archive.zip big.txt && rm big.txt");
    const Ran scanned = cli({"scan", "zsrc", "--output", "z.quillmere"});
    ASSERT_TRUE(scanned.code == 0 || scanned.code == 2) << scanned.err;
    const std::string id = text_at(only_document(cli({"inspect", "z.quillmere"})), "scanId");
    const json::Value page = only_document(cli({"query", "z.quillmere"}));
    std::string index;
    for (const json::Value& record : *page.get("records")->as_array()) {
        if (text_at(record, "status") == "passwordRequired") index = std::to_string(*record.get("recordIndex")->as_u64());
    }
    ASSERT_FALSE(index.empty()) << "the member is not locked";
    fs::create_directory(dir() / "o");

    Launch l;
    l.args = {"--cli", "retry", "z.quillmere", "--output", "o/t.quillmere", "--scan-id", id, "--revision", "0",
              "--record-index", index, "--source-folder", "zsrc", "--password-stdin"};
    l.cwd = dir();
    l.extra_env = {"TMPDIR=" + temp.string()};
    Running run(l);
    run.write_input("secret\n");
    run.close_input();
    // The member's copy lies in the ZIP scratch inside the scan scratch of
    // the worker's scratch folder.
    fs::path folder = temp;
    for (std::string_view prefix : {scratch::kWorkerPrefix, scratch::kScanPrefix,
                                    scratch::kZipPrefix, scratch::kMemberPrefix}) {
        folder = await_entry(folder, prefix, run.pid());
        ASSERT_FALSE(folder.empty()) << "the retry ended before " << prefix << " was made";
    }
    stop_with(run.pid(), SIGTERM);
    const Ran& r = run.wait();
    EXPECT_EQ(r.code, 130) << r.err;
    EXPECT_EQ(names_in(temp), std::vector<std::string>{});
    EXPECT_EQ(names_in(dir() / "o"), std::vector<std::string>{});
}

// What a command killed outright left (its private copy, a revision's
// staging folder) is swept by the next command's start; what a live command
// holds is not.
TEST_F(CliProcess, TheNextStartSweepsWhatKilledCommandsLeft) {
    const fs::path temp = dir() / "tmp";
    fs::create_directory(temp);
    fs::create_directory(dir() / "o");
    large_scan(dir() / "big.quillmere", 60000);
    const std::string id = text_at(only_document(cli({"inspect", "big.quillmere"})), "scanId");
    const auto launch = [&](std::vector<std::string> words) {
        Launch l;
        l.args = {"--cli"};
        l.args.insert(l.args.end(), words.begin(), words.end());
        l.cwd = dir();
        l.extra_env = {"TMPDIR=" + temp.string()};
        return l;
    };
    const auto retry = launch({"retry", "big.quillmere", "--output", "o/t.quillmere", "--scan-id", id, "--revision",
                               "0", "--record-index", "1", "--source-folder", "src", "--password-stdin"});
    const auto correct = [&](const std::string& output) {
        return launch({"correct", "big.quillmere", "--output", output, "--scan-id", id, "--revision", "0",
                       "--record-index", "1", "--decision", R"({"kind":"assigned","pages":"2"})"});
    };

    // Two retries wait for their passwords, each holding its private copy.
    Running killed(retry);
    const fs::path killed_copy = await_entry(temp, "quillmere-read-", killed.pid());
    Running live(retry);
    const fs::path live_copy = await_entry(temp, "quillmere-read-", live.pid(), {killed_copy});
    ASSERT_FALSE(killed_copy.empty() || live_copy.empty());
    // Killed once its copy names its owner.
    ASSERT_FALSE(await_entry(killed_copy, ".quillmere-owner", killed.pid()).empty());
    ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
    EXPECT_EQ(killed.wait().code, 128 + SIGKILL);
    EXPECT_TRUE(fs::exists(killed_copy));
    EXPECT_EQ(run_exe(launch({"version"})).code, 0);
    EXPECT_FALSE(fs::exists(killed_copy));
    EXPECT_TRUE(fs::exists(live_copy));

    // A correction killed once its staging folder is there.
    Running first(correct("o/c1.quillmere"));
    const fs::path stale = await_entry(dir() / "o", ".quillmere-revision-", first.pid());
    ASSERT_FALSE(stale.empty());
    ASSERT_FALSE(await_entry(stale, ".quillmere-owner", first.pid()).empty());
    ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
    EXPECT_EQ(first.wait().code, 128 + SIGKILL);
    // The next one into the same folder sweeps it, then is held still with
    // its own staging folder, which a third leaves alone.
    Running held(correct("o/c2.quillmere"));
    const fs::path holding = await_entry(dir() / "o", ".quillmere-revision-", held.pid(), {stale});
    ASSERT_FALSE(holding.empty());
    ASSERT_EQ(::kill(held.pid(), SIGSTOP), 0);
    const Ran third = run_exe(correct("o/c3.quillmere"));
    EXPECT_EQ(third.code, 0) << third.err;
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(holding));

    ASSERT_EQ(::kill(held.pid(), SIGKILL), 0);
    EXPECT_EQ(held.wait().code, 128 + SIGKILL);
    ASSERT_EQ(::kill(live.pid(), SIGTERM), 0);
    EXPECT_EQ(live.wait(true).code, 130);
    EXPECT_FALSE(fs::exists(live_copy));
}

// The interrupt handler in this process: a SIGINT cancels the control that
// was installed last; the process itself goes on.
TEST(CliInterrupt, SignalCancelsTheCurrentControl) {
    begin_command();
    const control::ScanControl first;
    const control::ScanControl second;
    ASSERT_TRUE(install_controls(first, false).ok());
    ASSERT_TRUE(install_controls(second, false).ok());
    ASSERT_EQ(::raise(SIGINT), 0);
    ASSERT_EQ(::raise(SIGINT), 0);
    for (int i = 0; i < 10000 && !second.is_cancelled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(second.is_cancelled());
    EXPECT_FALSE(first.is_cancelled());
}

// A stop is seen from the moment it is sent, before the handler thread has
// taken it: a wait that ends at the same time (standard input closed with
// the terminal) still ends as a stop.
TEST(CliInterrupt, AStopIsSeenFromTheMomentItIsSent) {
    begin_command();
    const control::ScanControl control;
    ASSERT_TRUE(install_controls(control, false).ok());
    EXPECT_FALSE(interrupted());
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGHUP);
    sigset_t before;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &held, &before), 0);
    ASSERT_EQ(::raise(SIGHUP), 0);
    EXPECT_TRUE(interrupted()) << "a pending stop";
    // Let go, the handler runs in this thread before the mask call returns.
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
    EXPECT_TRUE(interrupted()) << "a stop the handler thread has not yet taken";
    for (int i = 0; i < 10000 && !control.is_cancelled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(control.is_cancelled());
}

}  // namespace
}  // namespace quillmere::cli
