// The child's side of the worker protocol, run in this process: frames on a
// descriptor, the request on standard input, the heartbeat, the final frame
// and the cancel file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/scan_fakes.h"
#include "base/files.h"
#include "base/json.h"
#include "support/temp_dir.h"
#include "worker.h"
#include "worker/worker_support.h"

namespace quillmere::worker {
namespace {

namespace fs = std::filesystem;
using quillmere::worker::testing::slurp;
using quillmere::worker::testing::member_at;
using quillmere::worker::testing::text_at;
using quillmere::testing::FakeReaders;
using quillmere::testing::TempDir;

// The frames of an output file, each line parsed.
std::vector<json::Value> frames_of(const fs::path& path) {
    // A line that is not JSON fails the test but is left out, so the list holds parsed frames
    // alone and indexes count those. An empty file gives an empty list, which is why callers check
    // the size before they use back().
    std::vector<json::Value> frames;
    std::istringstream in(slurp(path));
    for (std::string line; std::getline(in, line);) {
        auto v = json::parse(line);
        EXPECT_TRUE(v.ok()) << line.substr(0, 200);
        if (v) frames.push_back(std::move(v).value());
    }
    return frames;
}

std::string kind_of(const json::Value& frame) { return text_at(frame, {"kind"}); }

// Truncating on open matters because several tests write to one file name more than once: each run
// starts from an empty file, and the frames read back are those of the latest run.
files::Fd open_output(const fs::path& path) {
    return files::Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
}

TEST(WorkerFrames, EachFrameIsOneSortedLineWithinTheLimit) {
    TempDir dir;
    const fs::path file = dir.path() / "frames";
    files::Fd fd = open_output(file);
    FrameOutput output(fd.get());

    json::Value value = json::Value::object();
    // The keys go in out of order, zeta before alpha and b before a, so the expected text below
    // shows the sorting. The line feed in the value must come out escaped, or the one frame would
    // be read as two lines.
    value["zeta"] = "line\nfeed";
    value["alpha"] = json::Value::object();
    value["alpha"]["b"] = 1;
    value["alpha"]["a"] = 2;
    ASSERT_TRUE(output.send("record", value).ok());
    // The JSON text of a frame may be exactly 16 MiB; one byte more is refused.
    const std::string shell = "{\"kind\":\"x\",\"value\":\"\"}";
    // The shell is 23 bytes and the letter a needs no escape, so a value of kMaxFrameBytes - 23
    // letters makes a JSON text of exactly the limit. The line feed after it is not counted here.
    ASSERT_TRUE(output.send("x", json::Value(std::string(kMaxFrameBytes - shell.size(), 'a'))).ok());
    auto over = output.send("x", json::Value(std::string(kMaxFrameBytes - shell.size() + 1, 'a')));
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().text(), msg::kFrameTooLarge);

    const std::string text = slurp(file);
    const std::string first = "{\"kind\":\"record\",\"value\":{\"alpha\":{\"a\":2,\"b\":1},\"zeta\":\"line\\nfeed\"}}\n";
    // The file holds the first frame with its line feed, then the largest frame and one line feed.
    // The refused frame adds nothing, which shows that its size is tested before a byte goes out.
    ASSERT_EQ(text.size(), first.size() + kMaxFrameBytes + 1);
    EXPECT_EQ(text.substr(0, first.size()), first);
    EXPECT_EQ(text.back(), '\n');

    // A writer that ended abnormally inside the lock poisons it for good.
    EXPECT_THROW(output.with_lock([] { throw std::runtime_error("writer failed"); }), std::runtime_error);
    // This frame is tiny and well formed, so the lock's state is the one reason left to refuse it.
    auto poisoned = output.send("progress", json::Value::object());
    ASSERT_FALSE(poisoned.ok());
    EXPECT_EQ(poisoned.error().text(), msg::kOutputPoisoned);
    // An unchanged size shows that the refused send left no part of a frame behind, which a reader
    // would take for a broken line.
    EXPECT_EQ(slurp(file).size(), text.size());
}

struct Served {
    // The start value is neither 0 nor 1, the two codes the tests expect, so a code that was not
    // set cannot pass for a result.
    int code = -1;
    std::vector<json::Value> frames;
};

// Serves a request for `root` into a file and reads the frames back.
Served serve_into(const TempDir& dir, Request request, const ServeOptions& options = {}) {
    const fs::path file = dir.path() / "served";
    files::Fd fd = open_output(file);
    FrameOutput output(fd.get());
    Served s;
    s.code = serve(std::move(request), output, options);
    // The frames are read after serve has returned, so the final frame is already in the file.
    s.frames = frames_of(file);
    return s;
}

Request request_for(const fs::path& root, const fs::path& scratch) {
    Request r;
    r.root = root;
    r.scratch = scratch;
    // A fixed id that the tests can look for: the progress frames must carry the id from the
    // request and not one made for the scan in the child.
    r.scan_id = "parent-scan-id";
    return r;
}

TEST(WorkerServe, StreamsTheRecordsOfAnInProcessScanThenFinished) {
    TempDir dir;
    fs::create_directory(dir.path() / "scratch");
    const fs::path root = fs::path(QUILLMERE_SOURCE_DIR) / "samples";
    scan::ScanOptions options;
    options.duplicates = true;

    std::vector<scan::FileRecord> expected;
    // The same folder is first scanned without the worker, and its records are the reference. Both
    // scans must get the same options, or the lists would differ for a reason other than the
    // protocol.
    auto local = scan::scan_in_process(root, std::nullopt, dir.path() / "scratch", options,
                                       [&](const scan::FileRecord& r) -> Result<void, scan::Error> {
                                           expected.push_back(r);
                                           return {};
                                       });
    ASSERT_TRUE(local.ok()) << local.error().message;

    Request request = request_for(root, dir.path() / "scratch");
    request.options = options;
    Served s = serve_into(dir, std::move(request));
    ASSERT_EQ(s.code, 0);
    ASSERT_GE(s.frames.size(), 2u);

    std::vector<scan::FileRecord> records;
    // The loop stops before the last frame, which is checked apart below. Writing i + 1 < size
    // instead of i < size - 1 keeps the bound right for an empty list too, where the subtraction
    // would wrap.
    for (std::size_t i = 0; i + 1 < s.frames.size(); ++i) {
        const json::Value& f = s.frames[i];
        ASSERT_EQ(f.size(), 2u);
        if (kind_of(f) == "progress") {
            // Heartbeats never run ahead of the scan's counts.
            EXPECT_EQ(text_at(f, {"value", "scanId"}), "parent-scan-id");
            EXPECT_EQ(member_at(f, {"value"}).get("cancelAcknowledged"), nullptr);
            // A count that is missing or not a number becomes UINT64_MAX and fails the comparison,
            // where a default of 0 would let it pass.
            EXPECT_LE(member_at(f, {"value", "filesFound"}).as_u64().value_or(UINT64_MAX), local->files);
            continue;
        }
        ASSERT_EQ(kind_of(f), "record");
        auto decoded = decode_record(member_at(f, {"value"}));
        ASSERT_TRUE(decoded.ok()) << decoded.error().text();
        records.push_back(std::move(decoded).value());
    }
    // The path alone does not order records that share one, so the entries inside the archive
    // break the tie, with an empty list for a plain file. std::tie holds references, and the entry
    // lists made here are temporaries that live to the end of the whole return expression: moving
    // either tie into a variable of its own would leave it dangling.
    const auto by_path = [](const scan::FileRecord& a, const scan::FileRecord& b) {
        return std::tie(a.relative_path, a.archive ? a.archive->entries : std::vector<std::string>{}) <
               std::tie(b.relative_path, b.archive ? b.archive->entries : std::vector<std::string>{});
    };
    ASSERT_EQ(records.size(), expected.size());
    ASSERT_FALSE(expected.empty());
    // Both lists are sorted because the comparison is about the content of the records and not
    // about the order in which the two scans delivered them.
    std::sort(records.begin(), records.end(), by_path);
    std::sort(expected.begin(), expected.end(), by_path);
    EXPECT_EQ(records, expected);

    const json::Value& final = s.frames.back();
    // The whole text is compared, so a key added to the final frame fails here. The status is
    // taken from the local scan, and the test does not depend on how the samples turn out.
    EXPECT_EQ(json::to_string(final),
              "{\"kind\":\"finished\",\"value\":{\"discoveryCoverage\":\"complete\",\"discoveryFinished\":true,"
              "\"status\":\"" +
                  std::string(local->status.text()) + "\",\"warnings\":[]}}");
}

// A scan over before the second heartbeat: the frame before the final one
// still carries what the child found, so the parent's last progress does.
TEST(WorkerServe, TheLastHeartbeatCarriesTheFinalCounts) {
    TempDir dir;
    fs::create_directory(dir.path() / "scratch");
    for (int i = 0; i < 8; ++i) dir.write("src/f" + std::to_string(i) + ".txt", "alpha beta\n");
    Served s = serve_into(dir, request_for(dir.path() / "src", dir.path() / "scratch"));
    ASSERT_EQ(s.code, 0);
    ASSERT_GE(s.frames.size(), 2u);
    EXPECT_EQ(kind_of(s.frames.back()), "finished");
    // The size check above makes this index valid: with two frames it is frame 0, the one right
    // before the final frame.
    const json::Value& last = s.frames[s.frames.size() - 2];
    ASSERT_EQ(kind_of(last), "progress");
    const json::Value& value = *last.get("value");
    for (std::string_view count : {"filesFound", "completedRecords", "filesProcessed"})
        EXPECT_EQ(*value.get(count), json::Value(8)) << count;
    EXPECT_EQ(*value.get("discoveryFinished"), json::Value(true));
}

// A scan that fails ends with an error frame; a record too large for one
// frame is not such a failure: the file is sent in its refused form, a
// resource limit with the frame limit's text, and the scan goes on.
TEST(WorkerServe, ScanErrorsEndWithAnErrorFrame) {
    TempDir dir;
    dir.write("src/a.txt", "alpha\n");
    dir.write("src/b.txt", "beta\n");
    FakeReaders readers;
    // The message for a.txt is by itself one byte longer than a whole frame may be, so its record
    // cannot fit however short its other fields are. The record of b.txt is ordinary and shows
    // that the scan went on.
    readers.table().text = [](const readers::Path& p, const readers::Work&, const pages::TextProfile&, bool) {
        readers::TextCounts counts;
        counts.outcome.status = scan::Status::Ok;
        if (p.filename() == "a.txt") counts.outcome.messages = {std::string(kMaxFrameBytes + 1, 'w')};
        return counts;
    };
    ServeOptions with_fakes;
    with_fakes.environment = readers.env();

    Request invalid = request_for(dir.path() / "src", dir.path());
    invalid.options.concurrency = 0;
    Served refused = serve_into(dir, std::move(invalid), with_fakes);
    // The exit code is 0 although the scan was refused: the error frame was delivered, and it is
    // the final frame, not the code, that tells the parent how the scan ended.
    EXPECT_EQ(refused.code, 0);
    ASSERT_FALSE(refused.frames.empty());
    EXPECT_EQ(kind_of(refused.frames.back()), "error");
    EXPECT_EQ(text_at(refused.frames.back(), {"value"}), scan::msg::kConcurrency);
    for (const auto& f : refused.frames) EXPECT_NE(kind_of(f), "record");

    Served s = serve_into(dir, request_for(dir.path() / "src", dir.path()), with_fakes);
    EXPECT_EQ(s.code, 0);
    ASSERT_FALSE(s.frames.empty());
    EXPECT_EQ(kind_of(s.frames.back()), "finished");
    EXPECT_EQ(text_at(s.frames.back(), {"value", "status"}), "partial");
    std::map<std::string, scan::FileRecord> records;
    for (const auto& f : s.frames) {
        if (kind_of(f) != "record") continue;
        auto r = decode_record(*f.get("value"));
        ASSERT_TRUE(r.ok()) << r.error().text();
        // Keyed by path because the two records may come in either order. The size check below
        // then shows that both files were reported.
        records[r.value().relative_path] = r.value();
    }
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records["a.txt"].status, scan::Status::ResourceLimit);
    EXPECT_EQ(records["a.txt"].warnings, std::vector<std::string>{std::string(msg::kFrameTooLarge)});
    EXPECT_TRUE(records["a.txt"].coverage_issue);
    EXPECT_EQ(records["b.txt"].status, scan::Status::Ok);
}

// SIGPIPE has to be ignored first: with the read end closed, the first write to the pipe would
// otherwise end the whole test process instead of failing with EPIPE.
TEST(WorkerServe, AHeartbeatThatCannotBeSentAbandonsTheRun) {
    ::signal(SIGPIPE, SIG_IGN);
    TempDir dir;
    dir.write("src/a.txt", "alpha\n");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    files::Fd write_end(fds[1]);
    FrameOutput output(write_end.get());
    bool abandoned = false;
    ServeOptions options;
    // With this hook set, serve comes back with its code and the test can check it. The test of
    // the orphaned child below sets no hook, and there serve ends the process.
    options.abandon = [&] { abandoned = true; };
    EXPECT_EQ(serve(request_for(dir.path() / "src", dir.path()), output, options), 1);
    EXPECT_TRUE(abandoned);
}

// A child whose parent has gone (the reader's end of its output closed, as
// the kernel closes it when the parent dies) learns of it at once, while its
// scan still waits in a reader: the scan stops, the scratch folder the parent
// made goes with the member copies in it, and the process exits 1.
TEST(WorkerServe, AChildWhoseParentIsGoneRemovesItsScratch) {
    TempDir dir;
    dir.write("src/a.txt", "alpha\n");
    const fs::path scratch = dir.path() / "scratch";
    // A file two levels down makes the removal prove itself: deleting just an empty scratch folder
    // would fail on it.
    dir.write("scratch/quillmere-zip-x/member-a.txt", "decrypted member\n");
    // Two pipes with separate jobs: frames is the child's output, whose closed reader stands for
    // the dead parent, and entered carries one byte that says the scan has reached its reader.
    int frames[2];
    int entered[2];
    ASSERT_EQ(::pipe2(frames, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(entered, O_CLOEXEC), 0);
    // Text still buffered at the fork would be in both processes and could be printed twice, so it
    // is flushed before.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGPIPE, SIG_IGN);  // as the worker run does
        ::close(frames[0]);
        ::close(entered[0]);
        FakeReaders readers;
        // The text reader holds the scan until it is stopped.
        readers.table().text = [&](const readers::Path&, const readers::Work& work, const pages::TextProfile&, bool) {
            (void)!::write(entered[1], "x", 1);
            while (!work.check()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            readers::TextCounts counts;
            counts.outcome.status = *work.check();
            return counts;
        };
        ServeOptions options;
        options.environment.readers = &readers.table();
        FrameOutput output(frames[1]);
        // If serve returns at all, the child exits with 3 or 4, and neither is the 1 the parent
        // looks for. So the test passes only when serve itself ended the process. Leaving through
        // _exit also keeps the child from running the test program's own cleanup.
        const int code = serve(request_for(dir.path() / "src", scratch), output, options);
        ::_exit(code == 1 ? 3 : 4);  // serve itself ends an orphaned child with 1
    }
    ::close(frames[1]);
    ::close(entered[1]);
    // The read blocks until the child's reader has written its byte, so the frames pipe is closed
    // while the scan is surely waiting. Both processes closed the ends they do not use: should the
    // child die early, no writer is left, the read returns 0 and the test fails instead of
    // hanging.
    char byte = 0;
    ASSERT_EQ(::read(entered[0], &byte, 1), 1) << "the scan never reached its reader";
    ::close(frames[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WIFEXITED is tested first because the exit code has a meaning only for a child that ended by
    // itself. One killed by a signal fails here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    EXPECT_FALSE(fs::exists(scratch));
    ::close(entered[0]);
}

TEST(WorkerServe, TheCancelFileIsWatchedOnlyWhenNativeOfficeMayRun) {
    TempDir dir;
    dir.write("src/a.txt", "alpha\n");
    // A reader that works until its scan is stopped.
    FakeReaders blocking;
    // Nothing but a stop ends this reader, so the scan can finish only because the cancel entry
    // was noticed.
    blocking.table().text = [](const readers::Path&, const readers::Work& work, const pages::TextProfile&, bool) {
        while (!work.check()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        readers::TextCounts counts;
        counts.outcome.status = *work.check();
        return counts;
    };
    // The entry's presence is what counts, not its type or content. The dangling link is the sharp
    // case: a test that follows links would find nothing there and the scan would hang.
    const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> entries = {
        {"empty file", [](const fs::path& p) { std::ofstream(p).put('\0'); }},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }},
        {"dangling link", [](const fs::path& p) { fs::create_symlink("/nonexistent/target", p); }},
    };
    for (const auto& [name, make] : entries) {
        SCOPED_TRACE(name);
        const fs::path scratch = dir.path() / (std::string("scratch-") + name);
        fs::create_directory(scratch);
        make(scratch / kCancelFile);
        ServeOptions native;
        native.native = true;
        native.environment = blocking.env();
        Served s = serve_into(dir, request_for(dir.path() / "src", scratch), native);
        EXPECT_EQ(s.code, 0);
        ASSERT_GE(s.frames.size(), 2u);
        EXPECT_EQ(text_at(s.frames.back(), {"value", "status"}), "cancelled");
        // The acknowledgement is expected in the last heartbeat, the frame before the final one.
        // The folder holds one text file, so no Office work is active or pending by then.
        const json::Value& beat = member_at(s.frames[s.frames.size() - 2], {"value"});
        EXPECT_EQ(member_at(beat, {"cancelAcknowledged"}).as_bool(), true);
        EXPECT_EQ(member_at(beat, {"officeActiveOrPending"}).as_bool(), false);
    }

    // Without native Office the file is never looked for.
    FakeReaders quick;
    const fs::path scratch = dir.path() / "scratch-plain";
    fs::create_directory(scratch);
    std::ofstream(scratch / kCancelFile).put('\0');
    ServeOptions plain;
    plain.environment = quick.env();
    // The same entry lies in the scratch folder, but native is left at its default, so the scan
    // has to run to its end and report complete.
    Served s = serve_into(dir, request_for(dir.path() / "src", scratch), plain);
    EXPECT_EQ(s.code, 0);
    ASSERT_FALSE(s.frames.empty());
    EXPECT_EQ(text_at(s.frames.back(), {"value", "status"}), "complete");
    for (const auto& f : s.frames) {
        if (kind_of(f) == "progress") {
            // The key must be absent, not false: a child that does not watch the file makes no
            // statement about it.
            EXPECT_EQ(member_at(f, {"value"}).get("cancelAcknowledged"), nullptr);
        }
    }
}

// The run over a request on standard input, with its size limit.
TEST(WorkerRun, ReadsAtMostOneMebibyteOfRequest) {
    TempDir dir;
    fs::create_directory(dir.path() / "src");
    Request request = request_for(dir.path() / "src", dir.path());
    auto written = write_request(request);
    ASSERT_TRUE(written.ok());
    const std::string body = written->text();
    ASSERT_LT(body.size(), kMaxRequestBytes);

    struct Case {
        const char* name;
        std::string input;
        int code;
    };
    // Spaces after a JSON value are allowed, so the two padded requests differ in size alone: one
    // is accepted, the other is a byte too long. The last two cases cut the closing brace off the
    // valid body, add one member and close it again, so the added member is the one reason to
    // refuse them.
    const std::vector<Case> cases = {
        {"exactly the limit", body + std::string(kMaxRequestBytes - body.size(), ' '), 0},
        {"one byte over", body + std::string(kMaxRequestBytes - body.size() + 1, ' '), 1},
        {"not JSON", "{\"root\":", 1},
        {"unknown key", body.substr(0, body.size() - 1) + ",\"extra\":1}", 1},
        {"bad password", body.substr(0, body.size() - 1) + ",\"password\":\"" + std::string(1025, 'p') + "\"}", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path in = dir.write("request", c.input);
        const fs::path out = dir.path() / "out";
        files::Fd input(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
        files::Fd output = open_output(out);
        EXPECT_EQ(run_with(input.get(), output.get()), c.code);
        const std::vector<json::Value> frames = frames_of(out);
        if (c.code == 0) {
            ASSERT_FALSE(frames.empty());
            EXPECT_EQ(kind_of(frames.back()), "finished");
        } else {
            // A request that cannot be read is answered by exit code 1 and no frame, unlike a
            // request that was read but whose scan is refused: that gives an error frame and code
            // 0.
            EXPECT_TRUE(frames.empty());
        }
    }
}

}  // namespace
}  // namespace quillmere::worker
