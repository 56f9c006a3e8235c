// The real executable as parent and worker: a command-line scan runs in a
// worker child started from the same file, gives what a scan in this process
// gives, and stops on an interrupt sent to the whole process group.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "cli/cli_runner.h"
#include "platform/process.h"
#include "scan.h"
#include "support/pdf_writer.h"
#include "support/temp_dir.h"
#include "support/xlsx_writer.h"
#include "support/zip_writer.h"
#include "worker.h"
#include "worker/worker_support.h"

extern char** environ;

namespace quillmere::worker {
namespace {

namespace fs = std::filesystem;
using quillmere::worker::testing::slurp;
using quillmere::worker::testing::member_at;
using quillmere::worker::testing::text_at;
using quillmere::worker::testing::lines_of;
using quillmere::testing::TempDir;

// The shipping executable, as the build made it.
const char* exe() { return QUILLMERE_TEST_EXE; }

// The executable started in its own process group, its outputs collected.
class Launched {
public:
    Launched(std::vector<std::string> args, const fs::path& cwd, const std::string& input = "") {
        int in[2], out[2], errp[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(errp, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, errp[1], 2);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        args.insert(args.begin(), exe());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid_, exe(), &actions, &attributes, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(in[0]);
        ::close(out[1]);
        ::close(errp[1]);
        if (!input.empty()) {
            // A worker that refuses its parent may have gone before reading.
            (void)platform::write_pipe(in[1], input);
        }
        ::close(in[1]);
        out_reader_ = std::thread([this, fd = out[0]] { collect(fd, out_); });
        err_reader_ = std::thread([this, fd = errp[0]] { collect(fd, err_); });
    }
    ~Launched() {
        if (out_reader_.joinable()) wait();
    }

    pid_t pid() const { return pid_; }

    // The exit code (128 + signal for a signal).
    int wait() {
        out_reader_.join();
        err_reader_.join();
        int status = 0;
        ::waitpid(pid_, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    static void collect(int fd, std::string& sink) { cli::runner::collect(fd, sink); }

    pid_t pid_ = -1;
    std::string out_;
    std::string err_;
    std::thread out_reader_;
    std::thread err_reader_;
};

// The children of every thread of `pid`.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::istringstream in(slurp(task.path() / "children"));
        for (pid_t child; in >> child;) found.push_back(child);
    }
    return found;
}

class WorkerProcess : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::is_regular_file(exe())) << exe() << " is missing: build quillmere-apple-shared-qa";
    }
    TempDir tmp_;
};

TEST_F(WorkerProcess, ACommandLineScanThroughItsWorkerMatchesAnInProcessScan) {
    const fs::path samples = fs::path(QUILLMERE_SOURCE_DIR) / "samples";
    Launched cli({"--cli", "scan", samples.string(), "--output", "out", "--duplicates"}, tmp_.path());
    ASSERT_EQ(cli.wait(), 0) << cli.err();
    EXPECT_EQ(cli.err(), "");

    scan::ScanOptions options;
    options.duplicates = true;
    std::vector<scan::FileRecord> expected;
    fs::create_directory(tmp_.path() / "scratch");
    auto local = scan::scan_in_process(samples, std::nullopt, tmp_.path() / "scratch", options,
                                       [&](const scan::FileRecord& r) -> Result<void, scan::Error> {
                                           expected.push_back(r);
                                           return {};
                                       });
    ASSERT_TRUE(local.ok()) << local.error().message;

    // Stored records carry the store's own members too; the reader skips them.
    std::vector<scan::FileRecord> stored;
    for (const auto& line : lines_of(slurp(tmp_.path() / "out/results.jsonl"))) {
        auto value = json::parse(line);
        ASSERT_TRUE(value.ok()) << line;
        if (value->get("recordType") && *value->get("recordType")->as_string() == "summary") continue;
        auto record = json::from_value<scan::FileRecord>(value.value());
        ASSERT_TRUE(record.ok()) << record.error().to_string();
        stored.push_back(std::move(record).value());
    }
    const auto order = [](const scan::FileRecord& a, const scan::FileRecord& b) {
        return a.to_json_text() < b.to_json_text();
    };
    std::sort(stored.begin(), stored.end(), order);
    std::sort(expected.begin(), expected.end(), order);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(stored, expected);

    auto printed = json::parse(lines_of(cli.out()).back());
    ASSERT_TRUE(printed.ok());
    const json::Value mine = json::to_value(local.value());
    for (const auto& [key, value] : *mine.as_object()) {
        if (key == "sampledPeakMemoryBytes") continue;
        const json::Value* theirs = printed->get(key);
        ASSERT_NE(theirs, nullptr) << key;
        EXPECT_EQ(*theirs, value) << key;
    }
}

// The records of a saved scan's results.jsonl, by path.
std::map<std::string, scan::FileRecord> results_of(const fs::path& jsonl) {
    std::map<std::string, scan::FileRecord> out;
    for (const auto& line : lines_of(slurp(jsonl))) {
        auto value = json::parse(line);
        EXPECT_TRUE(value.ok()) << line.substr(0, 200);
        if (!value || (value->get("recordType") && *value->get("recordType")->as_string() == "summary")) continue;
        auto record = json::from_value<scan::FileRecord>(value.value());
        EXPECT_TRUE(record.ok()) << record.error().to_string();
        if (record) out[record.value().relative_path] = std::move(record).value();
    }
    return out;
}

// A small file whose saved record would pass the 4 MiB bound: a workbook
// of 500 sheets each printing a 64-range area under a profile that uses the
// saved print layout. It stays as a resource limit that says so, and the
// scan counts the file beside it.
TEST_F(WorkerProcess, RecordsPastTheSavedBoundEndNoScan) {
    quillmere::testing::XlsxBook book;
    book.deflate = true;
    for (int sheet = 0; sheet < 500; ++sheet) {
        const std::string name = "Sheet" + std::to_string(sheet + 1);
        book.sheet(name, quillmere::testing::worksheet(quillmere::testing::numeric_rows(1, 1)));
        std::string areas;
        for (int range = 0; range < 64; ++range) {
            const std::string column = std::string(1, static_cast<char>('A' + range % 26)) +
                                       (range >= 26 ? std::string(1, static_cast<char>('A' + range / 26 - 1)) : "");
            areas += (range ? "," : "") + name + "!$" + column + "$1:$" + column + "$" + std::to_string(range + 2);
        }
        book.defined_names += "<definedName name=\"_xlnm.Print_Area\" localSheetId=\"" + std::to_string(sheet) +
                              "\">" + areas + "</definedName>";
    }
    tmp_.write("src/areas.xlsx", book.build());
    tmp_.write("src/note.txt", "counted beside them\n");

    // Room beyond the default memory budget for the sanitizer build's own.
    Launched cli({"--cli", "scan", "src", "--output", "out", "--memory-mib", "4096", "--spreadsheet-profile",
                  R"({"version":1,"savedPrintLayout":true,"paperWidthPoints":612,"paperHeightPoints":792,)"
                  R"("marginPoints":72,"scalePercent":100,"includeHidden":false})"},
                 tmp_.path());
    EXPECT_EQ(cli.wait(), 2) << cli.err() << cli.out().substr(0, 2000);
    EXPECT_EQ(cli.err(), "");
    auto records = results_of(tmp_.path() / "out/results.jsonl");
    ASSERT_TRUE(records.count("areas.xlsx"));
    const scan::FileRecord& r = records["areas.xlsx"];
    EXPECT_EQ(r.status, scan::Status::ResourceLimit);
    EXPECT_EQ(r.warnings, std::vector<std::string>{"Saved record exceeds 4 MiB"});
    EXPECT_TRUE(r.coverage_issue);
    EXPECT_FALSE(r.metrics);
    EXPECT_FALSE(r.page_count);
    EXPECT_TRUE(r.size_bytes);
    ASSERT_TRUE(records.count("note.txt"));
    EXPECT_EQ(records["note.txt"].status, scan::Status::Ok);
    auto summary = json::parse(lines_of(cli.out()).back());
    ASSERT_TRUE(summary.ok());
    EXPECT_EQ(*summary->get("status"), json::Value("partial"));
    EXPECT_EQ(*summary->get("files"), json::Value(2));
    EXPECT_EQ(*summary->get("outcomes"), *json::parse(R"({"ok":1,"resourceLimit":1})"));
}

// A scan shorter than the worker's heartbeat period: its last progress line
// counts every file it found, as many as it processed.
TEST_F(WorkerProcess, ASmallScanEndsWithTheFilesItFound) {
    for (int i = 0; i < 8; ++i) tmp_.write("src/f" + std::to_string(i) + ".txt", "alpha beta\n");
    Launched cli({"--cli", "scan", "src", "--output", "out", "--progress"}, tmp_.path());
    ASSERT_EQ(cli.wait(), 0) << cli.err();
    const auto lines = lines_of(cli.out());
    ASSERT_FALSE(lines.empty());
    auto last = json::parse(lines.back());
    ASSERT_TRUE(last.ok()) << lines.back();
    EXPECT_EQ(*last->get("eventType"), json::Value("finished"));
    for (std::string_view count : {"filesFound", "filesProcessed"})
        EXPECT_EQ(*last->get(count), json::Value(8)) << count << ": " << lines.back();
}

// A one-page PDF whose cross-reference stream lists `listed` more objects,
// all at the page's offset, which nothing reads: a few kilobytes that take
// tens of megabytes to open.
std::string pdf_listing(std::size_t listed) {
    const char* const bodies[] = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"};
    std::string out = "%PDF-1.7\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < std::size(bodies); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
    }
    const std::size_t xref_at = out.size();
    // Rows of /W [1 4 2]: type, offset, generation.
    std::string rows;
    const auto row = [&](unsigned type, std::size_t offset, unsigned generation) {
        rows.push_back(static_cast<char>(type));
        for (int shift = 24; shift >= 0; shift -= 8) rows.push_back(static_cast<char>((offset >> shift) & 0xff));
        rows.push_back(static_cast<char>(generation >> 8));
        rows.push_back(static_cast<char>(generation & 0xff));
    };
    row(0, 0, 65535);
    for (std::size_t offset : offsets) row(1, offset, 0);
    row(1, xref_at, 0);
    for (std::size_t i = 0; i < listed; ++i) row(1, offsets.back(), 0);
    uLongf packed_size = compressBound(static_cast<uLong>(rows.size()));
    std::string packed(packed_size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                        reinterpret_cast<const Bytef*>(rows.data()), static_cast<uLong>(rows.size()), 9),
              Z_OK);
    packed.resize(packed_size);
    out += "4 0 obj\n" +
           quillmere::testing::PdfWriter::stream("/Type /XRef /Size " + std::to_string(listed + 5) +
                                                     " /W [1 4 2] /Root 1 0 R /Filter /FlateDecode",
                                                 packed) +
           "\nendobj\nstartxref\n" + std::to_string(xref_at) + "\n%%EOF\n";
    return out;
}

// Small PDFs whose cross-reference streams list half a million objects:
// each takes tens of megabytes to open and gives them all back when it is
// done. Sixteen parser threads taking them in turn stay within the default
// memory budget, which counts what is in use, not what the allocator keeps
// of what the readers freed.
TEST_F(WorkerProcess, ParserThreadsGiveBackWhatALargeFileFreed) {
#if defined(__SANITIZE_ADDRESS__)
    // Here the allocator is the sanitizer's: what the readers free waits in
    // its quarantine, so the resident size never shows what is in use, and
    // its slower reads put the later files past their deadline. The
    // optimised build runs this.
    GTEST_SKIP() << "resident memory under AddressSanitizer does not measure what the allocator gives back";
#endif
    constexpr int kFiles = 64;
    const std::string pdf = pdf_listing(500000);
    ASSERT_LT(pdf.size(), 8192u);
    for (int i = 0; i < kFiles; ++i) tmp_.write("src/f" + std::to_string(i) + ".pdf", pdf);
    // A per-file deadline of a day, which no loaded machine reaches.
    Launched cli({"--cli", "scan", "src", "--output", "out", "--concurrency", "16", "--timeout-ms", "86400000"},
                 tmp_.path());
    ASSERT_EQ(cli.wait(), 0) << cli.out() << cli.err();
    const auto lines = lines_of(cli.out());
    ASSERT_FALSE(lines.empty());
    auto summary = json::parse(lines.back());
    ASSERT_TRUE(summary.ok()) << cli.out();
    const auto member = [&](std::string_view key) {
        const json::Value* m = summary->get(key);
        return m != nullptr ? *m : json::Value();
    };
    EXPECT_EQ(member("status"), json::Value("complete"));
    EXPECT_EQ(member("files"), json::Value(kFiles));
    EXPECT_EQ(member("verifiedPdfPages"), json::Value(kFiles));
    EXPECT_EQ(member("warnings"), json::Value::array());
}

TEST_F(WorkerProcess, AWorkerStartedByAnotherProgramRefusesItsParent) {
    for (const std::string input : {"", "{\"root\":\"/\"}"}) {
        Launched worker({"--cli", std::string(kMarker)}, tmp_.path(), input);
        EXPECT_EQ(worker.wait(), 1);
        EXPECT_EQ(worker.out(), "");
        EXPECT_EQ(worker.err(), "");
    }
}

TEST_F(WorkerProcess, AnInterruptToTheProcessGroupCancelsTheScan) {
    for (int d = 0; d < 20; ++d) {
        for (int f = 0; f < 100; ++f) {
            tmp_.write("src/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt", "alpha beta\n");
        }
    }
    Launched cli({"--cli", "scan", "src", "--output", "out", "--progress"}, tmp_.path());
    // The worker child, as soon as it runs.
    pid_t worker = -1;
    for (int i = 0; i < 2000000 && worker < 0; ++i) {
        for (pid_t child : children_of(cli.pid())) {
            const std::string cmdline = slurp("/proc/" + std::to_string(child) + "/cmdline");
            if (cmdline.find(kMarker) != std::string::npos) worker = child;
        }
    }
    ASSERT_GT(worker, 0) << "the scan ended before its worker was seen";
    const std::string status = slurp("/proc/" + std::to_string(worker) + "/status");
    const auto at = status.find("SigBlk:");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ((std::stoull(status.substr(at + 7), nullptr, 16) >> (SIGINT - 1)) & 1, 1u);

    // As a Ctrl-C at a terminal: the parent and its worker both receive it.
    ASSERT_EQ(::killpg(cli.pid(), SIGINT), 0);
    EXPECT_EQ(cli.wait(), 130) << cli.err();
    EXPECT_EQ(cli.err(), "");
    const auto lines = lines_of(cli.out());
    ASSERT_FALSE(lines.empty());
    auto last = json::parse(lines.back());
    ASSERT_TRUE(last.ok());
    const json::Value& summary = last->get("summary") ? *last->get("summary") : last.value();
    EXPECT_EQ(text_at(summary, {"status"}), "cancelled");
    // The files found are never fewer than the file records handed on.
    EXPECT_GE(member_at(*last, {"filesFound"}).as_u64(), member_at(summary, {"files"}).as_u64()) << lines.back();
}

// The executable replaced (a package upgrade, a rebuild) while a command
// waits: the worker it starts afterwards is still its own running image.
TEST_F(WorkerProcess, AReplacedExecutableStillScans) {
    const fs::path program = tmp_.path() / "bin" / "quillmere";
    fs::create_directory(tmp_.path() / "bin");
    fs::copy_file(exe(), program);
    tmp_.write("src/a.txt", "alpha beta\n");
    cli::runner::Launch l;
    l.program = program.string();
    l.cwd = tmp_.path();
    l.args = {"--cli", "scan", "src", "--output", "s.quillmere"};
    ASSERT_EQ(cli::runner::run_exe(l).code, 0);
    l.args = {"--cli", "inspect", "s.quillmere"};
    const auto info = json::parse(lines_of(cli::runner::run_exe(l).out).at(0));
    ASSERT_TRUE(info.ok());
    const std::string id = text_at(*info, {"scanId"});

    // The retry waits for its password before it starts its worker.
    l.args = {"--cli", "retry", "s.quillmere", "--output", "r.quillmere", "--scan-id", id, "--revision", "0",
              "--record-index", "1", "--source-folder", "src", "--password-stdin"};
    const fs::path temp = tmp_.path() / "tmp";
    fs::create_directory(temp);
    l.extra_env = {"TMPDIR=" + temp.string()};
    cli::runner::Running retry(l);
    // Its private copy is there: it has started and is on its way to the wait.
    ASSERT_FALSE(cli::runner::await_entry(temp, "quillmere-read-", retry.pid()).empty());
    fs::remove(program);
    fs::copy_file(exe(), program);
    retry.write_input("\n");
    const cli::runner::Ran& r = retry.wait();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::is_regular_file(tmp_.path() / "r.quillmere"));
}

// A command killed outright (SIGKILL: nothing of it runs again) while its
// worker scans: the worker learns of it at once, removes the scratch folder
// with whatever it holds, and ends.
TEST_F(WorkerProcess, AWorkerWhoseParentIsKilledRemovesItsScratch) {
    // The orphaned worker becomes a child of this process, to be waited for.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const fs::path temp = tmp_.path() / "tmp";
    fs::create_directory(temp);
    for (int d = 0; d < 20; ++d) {
        for (int f = 0; f < 100; ++f) {
            tmp_.write("src/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt", "alpha beta\n");
        }
    }
    const char* old_temp = std::getenv("TMPDIR");
    const std::string kept = old_temp != nullptr ? old_temp : "";
    ::setenv("TMPDIR", temp.c_str(), 1);
    Launched cli({"--cli", "scan", "src", "--output", "out"}, tmp_.path());
    if (old_temp != nullptr) {
        ::setenv("TMPDIR", kept.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    // The worker has accepted its parent and scans once its own scan scratch
    // is inside the worker scratch folder.
    const fs::path scratch = cli::runner::await_entry(temp, std::string(kScratchPrefix), cli.pid());
    ASSERT_FALSE(scratch.empty());
    ASSERT_FALSE(cli::runner::await_entry(scratch, std::string(scratch::kScanPrefix), cli.pid()).empty());
    pid_t worker = -1;
    for (pid_t child : children_of(cli.pid())) {
        const std::string cmdline = slurp("/proc/" + std::to_string(child) + "/cmdline");
        if (cmdline.find(kMarker) != std::string::npos) worker = child;
    }
    ASSERT_GT(worker, 0) << "the scan ended before its worker was seen";
    // Held still while its parent dies, so that it is surely mid-scan then.
    ASSERT_EQ(::kill(worker, SIGSTOP), 0);
    ASSERT_EQ(::kill(cli.pid(), SIGKILL), 0);
    EXPECT_EQ(cli.wait(), 128 + SIGKILL);
    ASSERT_EQ(::kill(worker, SIGCONT), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(worker, &status, 0), worker);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(temp)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{});
}

}  // namespace
}  // namespace quillmere::worker
