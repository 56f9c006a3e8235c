// The parent's side of the worker protocol against scripted children: shell
// scripts that save the request they are sent, print prepared frames and then
// exit or hang.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "memory.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "worker.h"
#include "worker/worker_support.h"

namespace quillmere::worker {
namespace {

namespace fs = std::filesystem;
using quillmere::worker::testing::slurp;
using quillmere::worker::testing::member_at;
using quillmere::worker::testing::text_at;
using quillmere::worker::testing::eventually;
using quillmere::testing::TempDir;
using namespace std::chrono_literals;

// One worker is reported active, which is what mirrored() later sees in the parent's control. The
// text has no line feed and no single quote: Scripted::frames adds the first, and several tests
// paste the frame between single quotes in a shell script, where a quote would end the string.
std::string progress(std::uint64_t files_found, std::uint64_t peak = 0, bool ack = false, bool office = false) {
    json::Value v = json::Value::object();
    v["filesFound"] = files_found;
    v["discoveryFinished"] = false;
    v["discoveryCoverage"] = "discovering";
    v["activePath"] = nullptr;
    v["phase"] = "discovery";
    v["activeWorkers"] = std::uint64_t{1};
    v["sampledPeakMemoryBytes"] = peak;
    v["cancelAcknowledged"] = ack;
    v["officeActiveOrPending"] = office;
    json::Value frame = json::Value::object();
    frame["kind"] = "progress";
    frame["value"] = std::move(v);
    return json::to_string(frame);
}

// A progress frame of a child busy on one file: the parent's activity test
// sees no change in it, whatever the files found.
std::string busy(std::uint64_t files_found) {
    auto v = json::parse(progress(files_found));
    json::Value& value = (*v)["value"];
    value["activePath"] = "slow.pdf";
    value["phase"] = "parsing";
    return json::to_string(*v);
}

// The value comes from the record's own conversion to JSON, so the frame keeps the shape the
// parent decodes when fields are added to a record.
std::string record(const std::string& path, scan::Status status = scan::Status::Ok) {
    scan::FileRecord r;
    r.relative_path = path;
    r.status = status;
    r.size_bytes = 3;
    json::Value frame = json::Value::object();
    frame["kind"] = "record";
    frame["value"] = r.to_json_value();
    return json::to_string(frame);
}

// The status is passed on unchecked, which lets a test send one that is not a valid end, such as
// "discovering". Discovery is reported as finished in each case.
std::string finished(const std::string& status, const std::string& coverage = "complete",
                     std::vector<std::string> warnings = {}) {
    json::Value v = json::Value::object();
    v["status"] = status;
    v["discoveryFinished"] = true;
    v["discoveryCoverage"] = coverage;
    v["warnings"] = json::Value::array();
    for (auto& w : warnings) v["warnings"].push_back(w);
    json::Value frame = json::Value::object();
    frame["kind"] = "finished";
    frame["value"] = std::move(v);
    return json::to_string(frame);
}

// With exec the sleep takes the shell's place and its process id, so a kill reaches it. As a child
// of the shell it would survive the kill and hold the output pipe open. The 30 seconds bound what
// a failed test can leave running.
constexpr const char* kHang = "exec sleep 30";

// A worker program that is a shell script: it saves its request, prints the
// prepared frames and ends with `tail`. (The shell clears its signal mask, so
// the interrupt mask of children is tested on direct children elsewhere.)
class Scripted {
public:
    // The spawner can be replaced so that a test can wrap the processes it starts, as Unkillable
    // does below.
    explicit Scripted(std::string tail = "exit 0", Registry::Spawner spawner = &platform::spawn)
        : registry_(std::move(spawner)) {
        const std::string d = dir_.path().string();
        // The first cat ends when the parent closes the child's input, so the whole request is on
        // disk before the first frame goes out, and a test that has seen a frame can read the
        // request. The frames file is opened when the child runs, so a test may change it between
        // two scans.
        script_ = "cat > '" + d + "/request'; cat '" + d + "/frames'; " + tail;
        // An empty frames file is made at once, so that the second cat finds one even if a test
        // sets no frames.
        frames({});
        (void)registry_.record(Program{"/bin/sh", {"-c", script_}});
    }

    void frames(const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        raw(text);
    }
    // Replaces the content as it is, without adding a line feed. Tests of broken output need this
    // to send a line that is cut off.
    void raw(const std::string& bytes) { dir_.write("frames", bytes); }

    Registry& registry() { return registry_; }
    const TempDir& dir() const { return dir_; }
    // Gives a null value when no child has saved a request yet or the text is not JSON, so
    // scratch() below returns an empty path in that case.
    json::Value request() const {
        auto v = json::parse(slurp(dir_.path() / "request"));
        return v ? std::move(v).value() : json::Value();
    }
    fs::path scratch() const {
        const json::Value r = request();
        return r.get("scratch") ? fs::path(*r.get("scratch")->as_string()) : fs::path();
    }

private:
    // The order of the members matters: the folder is made before the script that names it, and
    // the registry, declared last, is destroyed first, while the folder still exists.
    TempDir dir_;
    std::string script_;
    Registry registry_;
};

struct ScanRun {
    std::optional<Result<scan::ScanSummary, scan::Error>> result;
    std::vector<scan::FileRecord> records;
    // Counts the records for a test that watches from another thread. The vector itself is not
    // guarded, so it may be read only after the scanning thread has been joined.
    std::atomic<std::size_t> committed{0};

    const scan::ScanSummary& summary() const { return result->value(); }
    // Empty for a scan that succeeded, so comparing it with an expected message also fails when
    // there was no error at all. summary() has no such fallback and needs a result that is ok.
    std::string error() const { return result->ok() ? std::string() : result->error().message; }
};

void run_scan(Scripted& w, const scan::ScanOptions& options, ScanRun& run,
              const fs::path& root = "rel/src", const std::optional<fs::path>& excluded = std::nullopt) {
    // The result is set once scan has returned. With the scan on its own thread, a test has to
    // join that thread before it looks at the result. The default root need not exist: the child
    // is a script and does not open it.
    run.result.emplace(scan(w.registry(), root, excluded, options, [&](const scan::FileRecord& r) -> Result<void, scan::Error> {
        run.records.push_back(r);
        ++run.committed;
        return {};
    }));
}

// A scan with a budget no test reaches by accident.
scan::ScanOptions roomy() {
    scan::ScanOptions options;
    // 1 << 50 bytes is 1 PiB, far more than the parent and a shell script hold together.
    options.memory_budget_bytes = std::uint64_t{1} << 50;
    return options;
}

// The value appears when a progress frame of the child has been applied and is gone again after
// the scan. Tests wait for it before they cancel or move the clock, so that they act on a child
// that is surely running.
bool mirrored(const control::ScanControl& control) { return control.progress().remote_active_workers.has_value(); }

void expect_idle(Scripted& w) {
    EXPECT_FALSE(w.registry().active());
    EXPECT_FALSE(w.registry().has_pending());
    // The path has to be checked for being empty first: an empty path does not exist either, so
    // the next line would pass without having looked at a folder. This also means the function
    // suits only scans whose child has received its request.
    EXPECT_FALSE(w.scratch().empty());
    EXPECT_FALSE(fs::exists(w.scratch()));
}

TEST(WorkerParent, CommitsRecordsAndTakesTheChildsFinalState) {
    struct Case {
        const char* name;
        std::string coverage;
        const char* tail;
    };
    // The child that keeps sleeping shows that the final frame settles the result and not the exit
    // of the process. With "Complete" the scan still succeeds, but the coverage text has to match
    // exactly and is otherwise taken down to partial.
    const std::vector<Case> cases = {
        {"exits after its final frame", "complete", "exit 0"},
        {"still running after it: killed", "complete", kHang},
        {"coverage in other letter case", "Complete", "exit 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted w(c.tail);
        // The two records have different statuses, so the counts by outcome below cannot pass by
        // counting all files under one name.
        w.frames({progress(1), record("a.txt"), record("b.bin", scan::Status::Unsupported),
                  finished("complete", c.coverage, {"w"})});
        scan::ScanOptions options = roomy();
        ScanRun run;
        run_scan(w, options, run);
        ASSERT_TRUE(run.result->ok()) << run.error();
        const scan::ScanSummary& s = run.summary();
        EXPECT_EQ(s.status, scan::ScanStatus::Complete);
        EXPECT_TRUE(s.discovery_finished);
        EXPECT_EQ(s.discovery_coverage, c.coverage == "complete" ? "complete" : "partial");
        EXPECT_EQ(s.warnings, std::vector<std::string>{"w"});
        EXPECT_EQ(s.files, 2u);
        EXPECT_EQ(s.outcomes.at("ok"), 1u);
        EXPECT_EQ(s.outcomes.at("unsupported"), 1u);
        ASSERT_EQ(run.records.size(), 2u);
        EXPECT_EQ(run.records[0].relative_path, "a.txt");
        EXPECT_EQ(run.records[1].relative_path, "b.bin");
        // What the scan has done stays readable in the control afterwards, while what described
        // the running child, its workers and activities, is cleared.
        const control::Progress p = options.control.progress();
        EXPECT_EQ(p.completed_records, 2u);
        EXPECT_FALSE(p.remote_active_workers);
        EXPECT_TRUE(p.activities.empty());
        expect_idle(w);

        const json::Value request = w.request();
        // The root was given as a relative path. The parent makes it absolute against its own
        // working folder before sending it.
        EXPECT_EQ(text_at(request, {"root"}), (fs::current_path() / "rel/src").string());
        // A missing exclusion is sent as an explicit null, while a missing password leaves out its
        // key altogether, as the last check of this loop shows.
        EXPECT_TRUE(request.get("excluded")->is_null());
        // rfind with position 0 can match at the start alone, so a result of 0 means that the name
        // begins with the prefix.
        EXPECT_EQ(w.scratch().filename().string().rfind(kScratchPrefix, 0), 0u);
        EXPECT_EQ(text_at(request, {"scan_id"}), options.control.scan_id());
        EXPECT_EQ(request.get("password"), nullptr);
    }
}

TEST(WorkerParent, SendsThePasswordAndAbsolutePathsInTheRequest) {
    Scripted w;
    w.frames({finished("complete")});
    scan::ScanOptions options = roomy();
    ASSERT_TRUE(options.set_password("s3cret").ok());
    ScanRun run;
    run_scan(w, options, run, "rel/src", fs::path("out"));
    ASSERT_TRUE(run.result->ok()) << run.error();
    const std::string text = slurp(w.dir().path() / "request");
    // The expected ending is 21 bytes long: the comma, 10 for the key with its quotes, the colon,
    // 8 for the quoted password and the brace. The check therefore also fixes the password as the
    // last member of the request.
    EXPECT_EQ(text.substr(text.size() - 21), ",\"password\":\"s3cret\"}");
    EXPECT_EQ(*w.request().get("excluded")->as_string(), (fs::current_path() / "out").string());

    // Requests that cannot be sent start no child.
    fs::remove(w.dir().path() / "request");
    // The request file of the first scan has just been removed, so the check after these scans can
    // tell whether a child was started since then: each one would save its request there.
    ScanRun empty;
    run_scan(w, options, empty, "");
    EXPECT_EQ(empty.error(), scan::msg::kEmptyRoot);
    EXPECT_EQ(empty.result->error().kind, scan::ErrorKind::InvalidInput);
    ScanRun empty_excluded;
    // An exclusion that is given but empty differs from none at all: none is sent as null, an
    // empty path is refused like an empty root.
    run_scan(w, options, empty_excluded, "src", fs::path());
    EXPECT_EQ(empty_excluded.error(), scan::msg::kEmptyRoot);
    ScanRun large;
    // The path alone is one byte longer than a request may be, so the request is too large
    // whatever else is in it.
    run_scan(w, options, large, "/" + std::string(kMaxRequestBytes, 'a'));
    EXPECT_EQ(large.error(), msg::kRequestTooLarge);
    ScanRun not_utf8;
    // The byte 0xff does not occur in valid UTF-8, so a path with it has no form in the JSON text
    // of the request.
    run_scan(w, options, not_utf8, "/data/\xff");
    EXPECT_EQ(not_utf8.error(), msg::kInvalidUtf8Path);
    EXPECT_FALSE(fs::exists(w.dir().path() / "request"));
    // A scan that fails before its child starts must give its place in the registry back, or the
    // next one would be refused as a second active scan.
    EXPECT_FALSE(w.registry().active());
}

TEST(WorkerParent, ChildrenThatBreakTheProtocolFailTheScan) {
    const std::string ok_progress = progress(1);
    struct Case {
        const char* name;
        std::string output;     // the child's whole standard output
        std::string error;      // the scan's error, or a part of it
        bool exact = true;
    };
    // The cases go through raw() because some end without a line feed. A last line that is cut off
    // counts as a bad frame, while whole frames without a final one count as an early exit. The
    // frame without a phase lacks activePath too, and the expected error is still the one that
    // names phase. Where exact is false, the expected text is just a part of the message.
    const std::vector<Case> cases = {
        {"exits without a final frame", ok_progress + "\n" + record("a.txt") + "\n", std::string(msg::kExitedEarly)},
        {"output cut inside a frame", ok_progress + "\n{\"kind\":\"finished\"", std::string(msg::kBadFrame)},
        {"not JSON", "kind=finished\n", "expected", false},
        {"kind missing", "{\"value\":1}\n", std::string(msg::kUnknownFrame)},
        {"kind not text", "{\"kind\":1,\"value\":1}\n", std::string(msg::kUnknownFrame)},
        {"kind in other case", "{\"kind\":\"Record\",\"value\":1}\n", std::string(msg::kUnknownFrame)},
        {"kind with a letter more", "{\"kind\":\"progresss\",\"value\":1}\n", std::string(msg::kUnknownFrame)},
        {"not an object", "[1,2]\n", std::string(msg::kUnknownFrame)},
        {"record without value", "{\"kind\":\"record\"}\n", "invalid type: null", false},
        {"record of another type", "{\"kind\":\"record\",\"value\":{\"recordType\":\"dir\",\"relativePath\":\"a\","
                                   "\"status\":\"ok\",\"warnings\":[],\"coverageIssue\":false}}\n",
         std::string(msg::kInvalidRecordType)},
        {"progress without phase",
         "{\"kind\":\"progress\",\"value\":{\"filesFound\":1,\"discoveryFinished\":false,\"discoveryCoverage\":\"x\","
         "\"activeWorkers\":0,\"sampledPeakMemoryBytes\":0}}\n",
         "phase", false},
        {"final state discovering", finished("discovering") + "\n", std::string(msg::kInvalidFinalState)},
        {"final state missing coverage flag",
         "{\"kind\":\"finished\",\"value\":{\"status\":\"complete\",\"warnings\":[]}}\n",
         std::string(msg::kMissingCoverage)},
        {"final state without warnings",
         "{\"kind\":\"finished\",\"value\":{\"status\":\"complete\",\"discoveryFinished\":true}}\n", "null", false},
        {"error frame", "{\"kind\":\"error\",\"value\":\"Disk on fire\"}\n", "Disk on fire"},
        {"error frame without text", "{\"kind\":\"error\",\"value\":{}}\n", std::string(msg::kWorkerFailed)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted w;
        w.raw(c.output);
        scan::ScanOptions options = roomy();
        ScanRun run;
        run_scan(w, options, run);
        ASSERT_FALSE(run.result->ok());
        if (c.exact) {
            EXPECT_EQ(run.error(), c.error);
        } else {
            EXPECT_NE(run.error().find(c.error), std::string::npos) << run.error();
        }
        // Whatever the violation was, the control has to show that the coverage cannot be relied
        // on, and the state mirrored from the child has to be gone.
        EXPECT_TRUE(options.control.progress().coverage_failure);
        EXPECT_FALSE(options.control.progress().remote_active_workers);
        // The scan's failure must still clean up after the child: no active scan, nothing parked
        // and no scratch folder left.
        expect_idle(w);
    }
}

TEST(WorkerParent, LinesAreLimitedToSixteenMebibytesWithTheirLineFeed) {
    const std::string head = "{\"kind\":\"x\",\"value\":\"";
    const std::string tail = "\"}\n";
    for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
        SCOPED_TRACE(extra);
        Scripted w(kHang);
        // With extra 0 the head, the letters and the tail with its line feed add up to exactly
        // kMaxFrameBytes. With extra 1 the line is one byte longer.
        w.raw(head + std::string(kMaxFrameBytes - head.size() - tail.size() + extra, 'a') + tail);
        ScanRun run;
        run_scan(w, roomy(), run);
        // The kind x is not known to the parent, so this error proves that the longest line was
        // read whole and parsed. The longer one fails earlier, for its length, and its kind is not
        // looked at.
        EXPECT_EQ(run.error(), extra == 0 ? msg::kUnknownFrame : msg::kBadFrame);
        expect_idle(w);
    }
}

TEST(WorkerParent, CancellingStopsTheChildAndKeepsCommittedRecords) {
    Scripted w(kHang);
    w.frames({progress(1), record("a.txt")});
    scan::ScanOptions options = roomy();
    ScanRun run;
    std::thread scanning([&] { run_scan(w, options, run); });
    // Both conditions are needed: the record must be committed for the test to find it kept, and
    // the progress must be applied so that the child's state is mirrored when the cancel comes.
    ASSERT_TRUE(eventually([&] { return run.committed == 1 && mirrored(options.control); }));

    // One worker scan at a time: a second one fails at once.
    scan::ScanOptions second = roomy();
    ScanRun refused;
    // The second scan uses the same registry while the first runs on its thread. Its refusal must
    // leave both its own control and the running scan alone, which the rest of the test relies on.
    run_scan(w, second, refused);
    EXPECT_EQ(refused.error(), msg::kAlreadyActive);
    EXPECT_FALSE(second.control.is_cancelled());

    options.control.cancel();
    // Joining comes before any look at run, because the scanning thread writes the result and the
    // records.
    scanning.join();
    ASSERT_TRUE(run.result->ok()) << run.error();
    const scan::ScanSummary& s = run.summary();
    EXPECT_EQ(s.status, scan::ScanStatus::Cancelled);
    EXPECT_FALSE(s.discovery_finished);
    EXPECT_EQ(s.discovery_coverage, "partial");
    // A cancelled scan is a result with a warning and not an error, and the caller keeps the
    // summary of what was committed before the stop.
    EXPECT_EQ(s.warnings, std::vector<std::string>{std::string(msg::kStopped)});
    EXPECT_EQ(s.files, 1u);
    EXPECT_EQ(run.records.size(), 1u);
    expect_idle(w);
}

TEST(WorkerParent, TheMemoryBudgetCoversParentAndChildTogether) {
    auto resident = memory::resident_bytes();
    ASSERT_TRUE(resident.ok());
    scan::ScanOptions options;
    // With the parent at 100 MiB, the budget is 200 MiB and the child reports 200 - 50 = 150 MiB.
    // That is within the budget alone, but 250 MiB together with the parent. The 50 MiB of excess
    // leave room for the parent's size to shrink a little before it is measured again.
    options.memory_budget_bytes = resident.value() * 2;
    // Below the budget on its own, above it with the parent's resident size.
    Scripted w(kHang);
    w.frames({progress(1, options.memory_budget_bytes - resident.value() / 2)});
    ScanRun run;
    run_scan(w, options, run);
    ASSERT_TRUE(run.result->ok()) << run.error();
    const scan::ScanSummary& s = run.summary();
    // Going over the budget ends the scan as failed in its summary, while the call itself still
    // succeeds. The caller gets the reason as a second warning after the one for the stop.
    EXPECT_EQ(s.status, scan::ScanStatus::Failed);
    ASSERT_EQ(s.warnings.size(), 2u);
    EXPECT_EQ(s.warnings[0], msg::kStopped);
    // The start of the text alone is compared, since the figures after it differ from run to run.
    EXPECT_EQ(s.warnings[1].rfind("Resident memory budget exceeded: ", 0), 0u) << s.warnings[1];
    expect_idle(w);
}

TEST(WorkerParent, AChildWithoutProgressIsAbandonedAfterTheActivityDeadline) {
    // The deadline is reached by moving this clock and not by waiting, so the test takes no real
    // seconds and a slow machine cannot bring the deadline on early.
    quillmere::testing::ScopedFakeClock fake;
    // Identical progress values over and over.
    {
        // The child keeps writing for as long as it lives, so the output is never silent. It is
        // the unchanged content that has to count as no progress.
        Scripted w("while :; do printf '%s\\n' '" + progress(1) + "'; sleep 0.01; done");
        scan::ScanOptions options = roomy();
        options.file_timeout = control::Duration::from_secs(1);
        ScanRun run;
        std::thread scanning([&] { run_scan(w, options, run); });
        ASSERT_TRUE(eventually([&] { return mirrored(options.control); }));
        // The file timeout is 1 s and the activity deadline lies beyond the 4 s steps used further
        // down, so a single step of 6 s goes past it.
        fake.advance(6s);
        scanning.join();
        ASSERT_TRUE(run.result->ok()) << run.error();
        EXPECT_EQ(run.summary().status, scan::ScanStatus::Partial);
        EXPECT_EQ(run.summary().warnings,
                  (std::vector<std::string>{std::string(msg::kDeadline), std::string(msg::kStopped)}));
        expect_idle(w);
    }
    // Changing values: each one is activity, so 4 s gaps never reach 6 s.
    {
        TempDir gates;
        const std::string g = gates.path().string();
        std::string script;
        for (int i = 1; i <= 3; ++i) {
            // Each step prints one frame and then waits for its own gate file, so the child cannot
            // run ahead of the clock the test is moving.
            script += "printf '%s\\n' '" + progress(static_cast<std::uint64_t>(i)) + "'; while [ ! -e '" + g + "/go" +
                      std::to_string(i) + "' ]; do sleep 0.005; done; ";
        }
        script += "printf '%s\\n' '" + finished("complete") + "'";
        Scripted w(script);
        scan::ScanOptions options = roomy();
        options.file_timeout = control::Duration::from_secs(1);
        ScanRun run;
        std::thread scanning([&] { run_scan(w, options, run); });
        for (int i = 1; i <= 3; ++i) {
            // The clock may move only after frame i has been applied. Moved earlier, two steps of
            // 4 s could fall between two activities and make 8 s, which is past the deadline. In
            // all the clock moves 12 s, so a deadline that was not renewed would end the scan.
            ASSERT_TRUE(eventually([&] { return options.control.progress().files_found == std::uint64_t(i); }));
            fake.advance(4s);
            gates.write("go" + std::to_string(i), "");
        }
        scanning.join();
        ASSERT_TRUE(run.result->ok()) << run.error();
        EXPECT_EQ(run.summary().status, scan::ScanStatus::Complete);
        expect_idle(w);
    }
    // A commit that outlasts the deadline is the parent at work, not a child
    // without progress: the frames read meanwhile never end the scan.
    {
        TempDir gates;
        const std::string g = gates.path().string();
        // Builds the part of the script that prints one frame once its gate file exists. The final
        // frame waits for the same gate as busy(3), so it follows that frame at once.
        const auto after = [&](const std::string& gate, const std::string& frame) {
            return "while [ ! -e '" + g + "/" + gate + "' ]; do sleep 0.005; done; printf '%s\\n' '" + frame + "'; ";
        };
        // The busy frames change the number of files found and nothing that counts as activity.
        // What keeps this scan alive past the deadline is therefore the waiting commit alone.
        Scripted w("printf '%s\\n' '" + record("a.txt") + "' '" + busy(1) + "'; " + after("go2", busy(2)) +
                   after("go3", busy(3)) + after("go3", finished("complete")));
        scan::ScanOptions options = roomy();
        options.file_timeout = control::Duration::from_secs(1);
        bool read_on = false;
        const auto found = [&](std::uint64_t n) {
            return eventually([&] { return options.control.progress().files_found == n; });
        };
        // scan is called directly and not through run_scan, because here the commit itself moves
        // the clock and opens the gates. All of it happens inside the one commit of a.txt.
        auto result = scan(w.registry(), "src", std::nullopt, options, [&](const scan::FileRecord&) -> Result<void, scan::Error> {
            read_on = found(1);
            fake.advance(6s);
            // Each frame read after the advance passed a test of the deadline first.
            gates.write("go2", "");
            // Once a step has failed, the && keeps the result false and skips the further waits.
            // The gates are still opened, so the child can go on to its end.
            read_on = read_on && found(2);
            gates.write("go3", "");
            read_on = read_on && found(3);
            return {};
        });
        ASSERT_TRUE(result.ok()) << result.error().message;
        EXPECT_TRUE(read_on);
        EXPECT_EQ(result.value().status, scan::ScanStatus::Complete);
        EXPECT_EQ(result.value().files, 1u);
        expect_idle(w);
    }
}

// The parent reads on while a commit waits: a child whose records fill its
// pipe many times over writes them all before the first commit returns, and
// they are committed in the order it sent them.
TEST(WorkerParent, TheChildWritesAheadOfTheCommits) {
    TempDir gates;
    const fs::path written = gates.path() / "written";
    // The tail runs after cat has written out all the frames, so the mark says that the whole
    // output has left the child. If the parent did not read on, cat would block on the full pipe
    // and the mark would be missing.
    Scripted w("touch '" + written.string() + "'; printf '%s\\n' '" + finished("complete") + "'");
    // At 100 bytes or more for a record line, 2000 of them come to over 200,000 bytes, while a
    // Linux pipe holds 64 KiB by default. They cannot all wait in the pipe.
    constexpr int kRecords = 2000;
    std::vector<std::string> frames;
    std::vector<std::string> expected;
    for (int i = 0; i < kRecords; ++i) {
        expected.push_back("folder/record-" + std::to_string(10000 + i) + ".txt");
        frames.push_back(record(expected.back()));
    }
    w.frames(frames);
    scan::ScanOptions options = roomy();
    std::vector<std::string> committed;
    bool ahead = false;
    auto result = scan(w.registry(), "src", std::nullopt, options, [&](const scan::FileRecord& r) -> Result<void, scan::Error> {
        // The first commit alone waits, and a parent that reads only between commits would make it
        // wait in vain. The outcome is kept in a flag and checked after the scan, when the result
        // is known as well.
        if (committed.empty()) ahead = eventually([&] { return fs::exists(written); });
        committed.push_back(r.relative_path);
        return {};
    });
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_TRUE(ahead) << "the child was held up by the first commit";
    EXPECT_EQ(committed, expected);
    EXPECT_EQ(result.value().files, std::uint64_t(kRecords));
    EXPECT_EQ(result.value().status, scan::ScanStatus::Complete);
    EXPECT_EQ(options.control.progress().completed_records, std::uint64_t(kRecords));
    expect_idle(w);
}

// The records read ahead of their commits are bounded, in number and in what
// they hold (the frame as read, and what a sink of two steps made of it for
// its commit): a child that writes more than the save queue takes is held up
// while the first commit waits (the progress it writes after each record
// stops at the last record the queue took, and the mark it leaves once all
// are written is absent), and once the commit returns every record is
// committed in the order sent.
TEST(WorkerParent, TheSaveQueueHoldsTheChildUpWhileTheCommitsLag) {
    struct Case {
        const char* name;
        std::size_t records;
        std::size_t warning_bytes;  // each record's one warning
        std::size_t commit_bytes;   // what each prepared commit holds (a sink of two steps)
        std::size_t taken;          // records the queue takes behind the first
    };
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    // The number taken is rounded down to whole records by the division. If the byte bound were 8
    // MiB, for example, it would be 8388608 / 1048832 = 7. The third case has small frames and
    // large commits, so it reaches the bound only if the queue also counts what the prepared
    // commits hold.
    const std::vector<Case> cases = {
        {"in number", kSaveQueueRecords + 5000, 0, 0, kSaveQueueRecords},
        {"in bytes", 16, kMiB, 0, kSaveQueueBytes / (kMiB + 256)},
        // Small frames: enough of them to fill the pipe behind the queue.
        {"in the bytes its commits hold", 2000, 0, kMiB, kSaveQueueBytes / (kMiB + 256)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir gates;
        const fs::path mark = gates.path() / "written";
        Scripted w("touch '" + mark.string() + "'; printf '%s\\n' '" + finished("complete") + "'");
        std::vector<std::string> frames;
        for (std::size_t i = 1; i <= c.records; ++i) {
            scan::FileRecord r;
            // Adding 100000 keeps the numbers six digits wide, and record i is named 100000 + i.
            // The commit below checks the order with these names.
            r.relative_path = "record-" + std::to_string(100000 + i) + ".txt";
            r.status = scan::Status::Unsupported;
            if (c.warning_bytes > 0) r.warnings = {std::string(c.warning_bytes, 'w')};
            json::Value frame = json::Value::object();
            frame["kind"] = "record";
            frame["value"] = r.to_json_value();
            frames.push_back(json::to_string(frame));
            // The frame after record i reports i files found, so the count in the control tells
            // how far the parent has read while no commit has returned.
            frames.push_back(progress(i));
        }
        w.frames(frames);
        scan::ScanOptions options = roomy();
        const auto found = [&] { return options.control.progress().files_found; };
        std::size_t committed = 0;
        bool reached = false;
        bool held = false;
        const auto commit = [&](const scan::FileRecord& r) -> Result<void, scan::Error> {
            if (committed == 0) {
                // Record 1 is in its commit and c.taken more wait behind it, so the last progress
                // applied is that of record c.taken + 1. The wait accepts a higher count too: a
                // queue that takes too much then fails the exact test below instead of running
                // into the time limit here.
                reached = eventually([&] { return found() >= c.taken + 1; });
                // A queue without its bound takes everything at once.
                held = true;
                // Looks up to 300 times, 1 ms apart, and gives up at the first sign that the child
                // wrote on. Any count other than the exact one, or the mark of a finished output,
                // clears held.
                for (int i = 0; i < 300 && held; ++i) {
                    std::this_thread::sleep_for(1ms);
                    held = found() == c.taken + 1 && !fs::exists(mark);
                }
            }
            // With nothing committed yet this expects 100001, the first record. Each commit moves
            // it on by one, so a record that is lost, doubled or out of order fails here.
            EXPECT_EQ(r.relative_path, "record-" + std::to_string(100001 + committed) + ".txt");
            ++committed;
            return {};
        };
        const scan::RecordSink one = commit;
        // The prepared commit is handed over together with the number of bytes it holds. The queue
        // is told this size and cannot measure it. The commit is the same function the sink of one
        // step uses, so both kinds run the same checks.
        const scan::RecordSink two =
            scan::RecordSink::in_two_steps([&](const scan::FileRecord&) -> Result<scan::RecordCommit, scan::Error> {
                return scan::RecordCommit{commit, c.commit_bytes};
            });
        auto result = scan(w.registry(), "src", std::nullopt, options, c.commit_bytes > 0 ? two : one);
        ASSERT_TRUE(result.ok()) << result.error().message;
        EXPECT_TRUE(reached) << "the queue took " << found() << " records";
        EXPECT_TRUE(held) << "the child wrote on: " << found() << " records read";
        EXPECT_EQ(committed, c.records);
        // The mark was absent while the first commit waited. Its presence now shows that the child
        // was merely held up and could write the rest.
        EXPECT_TRUE(fs::exists(mark));
        EXPECT_EQ(result.value().files, c.records);
        expect_idle(w);
    }
}

// A worker scan's final status follows the rule of every scan: the child's
// own end where it reports one short of complete, and partial for what the
// committed records show (a file that timed out) in a scan the child calls
// complete.
TEST(WorkerParent, TheFinalStatusFollowsTheRuleOfEveryScan) {
    struct Case {
        const char* name;
        std::string record;
        std::string reported;
        scan::ScanStatus status;
    };
    // The control is not cancelled in any of these cases, so the cancelled status can come from
    // the child's final frame alone. The first case is the counterpart of the last: the same
    // report of a complete scan, with a record that gives no reason to lower it.
    const std::vector<Case> cases = {
        {"complete", record("a.txt"), "complete", scan::ScanStatus::Complete},
        {"reported partial", record("a.txt"), "partial", scan::ScanStatus::Partial},
        {"reported failed", record("a.txt"), "failed", scan::ScanStatus::Failed},
        {"reported cancelled", record("a.txt"), "cancelled", scan::ScanStatus::Cancelled},
        {"a file that timed out", record("slow.pdf", scan::Status::Timeout), "complete", scan::ScanStatus::Partial},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted w;
        w.frames({c.record, finished(c.reported)});
        scan::ScanOptions options = roomy();
        ScanRun run;
        run_scan(w, options, run);
        ASSERT_TRUE(run.result->ok()) << run.error();
        EXPECT_EQ(run.summary().status, c.status);
        EXPECT_EQ(run.summary().files, 1u);
        expect_idle(w);
    }
}

// Records read ahead of their commits count only once committed: a stop
// while one commit waits keeps that record and drops the ones queued
// behind it, as if they had never left the child.
TEST(WorkerParent, AStopDropsTheRecordsNotYetCommitted) {
    Scripted w(kHang);
    // The number 7 marks the last frame and has nothing to do with the three records. No earlier
    // frame reports a count, so seeing it means that all the records before it have been read.
    w.frames({record("a.txt"), record("b.txt"), record("c.txt"), progress(7)});
    scan::ScanOptions options = roomy();
    std::vector<std::string> committed;
    bool queued = false;
    auto result = scan(w.registry(), "src", std::nullopt, options, [&](const scan::FileRecord& r) -> Result<void, scan::Error> {
        if (committed.empty()) {
            // The progress after b and c has been applied: both wait behind this commit.
            queued = eventually([&] { return options.control.progress().files_found == 7; });
            // The cancel comes from inside the commit, which then still returns success. That is
            // why a.txt has to be kept and counted although the scan was already stopped at that
            // moment.
            options.control.cancel();
        }
        committed.push_back(r.relative_path);
        return {};
    });
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_TRUE(queued);
    EXPECT_EQ(committed, std::vector<std::string>{"a.txt"});
    const scan::ScanSummary& s = result.value();
    EXPECT_EQ(s.status, scan::ScanStatus::Cancelled);
    EXPECT_EQ(s.files, 1u);
    EXPECT_EQ(s.warnings, std::vector<std::string>{std::string(msg::kStopped)});
    // The control's count must agree with the summary: records that were read but dropped are in
    // neither of them.
    EXPECT_EQ(options.control.progress().completed_records, 1u);
    expect_idle(w);
}

// A record the caller's sink refuses as it stands (a saved payload past its
// bound) is committed in its refused form, counted so, and the scan goes on;
// the child, which never saw the refusal, called its scan complete. A sink of
// two steps prepares each record on the frame loop's thread, its refusal
// answered there, and only commits on the calling thread; one of one step
// refuses at its commit.
TEST(WorkerParent, ARefusedRecordIsCommittedAsAResourceLimit) {
    scan::FileRecord big;
    big.relative_path = "big.pdf";
    big.status = scan::Status::Ok;
    // Size, metrics and hash are all filled in so that the checks can tell them apart: the refused
    // form keeps the path and the size, and drops the metrics and the hash.
    big.size_bytes = 1700000;
    big.metrics = scan::Metrics{};
    big.metrics->pdf_pages = 152000;
    big.content_sha256 = std::string(64, 'A');
    json::Value frame = json::Value::object();
    frame["kind"] = "record";
    frame["value"] = big.to_json_value();
    for (const bool two_steps : {false, true}) {
        SCOPED_TRACE(two_steps ? "two steps" : "one step");
        Scripted w;
        w.frames({json::to_string(frame), record("a.txt"), finished("complete")});
        scan::ScanOptions options = roomy();
        const std::thread::id caller = std::this_thread::get_id();
        std::vector<scan::FileRecord> committed;
        std::vector<std::thread::id> preparers;
        std::vector<std::thread::id> committers;
        // The status is part of the test on purpose. The refused form of big.pdf has the same path
        // but is a resource limit, so it is accepted at the second try.
        const auto refused = [](const scan::FileRecord& r) {
            return r.relative_path == "big.pdf" && r.status == scan::Status::Ok;
        };
        const scan::RecordSink one = [&](const scan::FileRecord& r) -> Result<void, scan::Error> {
            if (refused(r)) return err(scan::Error::record_refused("Saved record exceeds 4 MiB"));
            committers.push_back(std::this_thread::get_id());
            committed.push_back(r);
            return {};
        };
        const scan::RecordSink two = scan::RecordSink::in_two_steps(
            [&](const scan::FileRecord& r) -> Result<scan::RecordCommit, scan::Error> {
                preparers.push_back(std::this_thread::get_id());
                if (refused(r)) return err(scan::Error::record_refused("Saved record exceeds 4 MiB"));
                // The commit gets the record again as its argument and does not use r, since it
                // runs later and on another thread than the preparation. The vectors it refers to
                // outlive the call to scan.
                return scan::RecordCommit{[&](const scan::FileRecord& stored) -> Result<void, scan::Error> {
                    committers.push_back(std::this_thread::get_id());
                    committed.push_back(stored);
                    return {};
                }};
            });
        auto result = scan(w.registry(), "src", std::nullopt, options, two_steps ? two : one);
        ASSERT_TRUE(result.ok()) << result.error().message;
        ASSERT_EQ(committed.size(), 2u);
        const scan::FileRecord& kept = committed[0];
        EXPECT_EQ(kept.relative_path, "big.pdf");
        EXPECT_EQ(kept.status, scan::Status::ResourceLimit);
        EXPECT_EQ(kept.warnings, std::vector<std::string>{"Saved record exceeds 4 MiB"});
        EXPECT_EQ(kept.size_bytes, 1700000u);
        EXPECT_TRUE(kept.coverage_issue);
        EXPECT_FALSE(kept.metrics);
        EXPECT_FALSE(kept.content_sha256);
        const scan::ScanSummary& s = result.value();
        EXPECT_EQ(s.files, 2u);
        // The record is counted by the form that was committed, so it adds to resourceLimit and
        // not to ok, and its 152000 pages are not among the verified ones. The status is partial
        // although the child reported complete.
        EXPECT_EQ(s.outcomes, (std::map<std::string, std::uint64_t>{{"ok", 1}, {"resourceLimit", 1}}));
        EXPECT_EQ(s.verified_pdf_pages, 0u);
        EXPECT_EQ(s.coverage_issues, 1u);
        EXPECT_EQ(s.status, scan::ScanStatus::Partial);
        EXPECT_EQ(options.control.progress().completed_records, 2u);
        // Expects exactly two commits, both on the thread that called scan, with either kind of
        // sink. A refused attempt is not in the list, because it returns before it is noted.
        EXPECT_EQ(committers, std::vector<std::thread::id>(2, caller));
        EXPECT_EQ(preparers.size(), two_steps ? 3u : 0u) << "the big record, its refused form, a.txt";
        for (const std::thread::id& id : preparers) EXPECT_NE(id, caller);
        expect_idle(w);
    }
}

// Spawns real children whose handles can be made to ignore the kill and
// report them still running, as a child that the kernel does not reap.
class Unkillable {
public:
    // Passes each call on to the real process unless the shared flag is set. The flag is shared
    // because the handle moves into the code under test, where the test can no longer reach it.
    struct Handle final : platform::Process {
        Handle(std::unique_ptr<platform::Process> real, std::shared_ptr<std::atomic<bool>> stuck)
            : real(std::move(real)), stuck(std::move(stuck)) {}
        io::Result<std::optional<platform::ExitStatus>> try_wait() override {
            // An empty value inside a successful result means still running, which is different
            // from a failed wait.
            if (*stuck) return std::optional<platform::ExitStatus>{};
            return real->try_wait();
        }
        // Reports success without sending the signal, as if the kill had been delivered but the
        // child did not go.
        io::Result<void> kill() override { return *stuck ? io::Result<void>() : real->kill(); }
        pid_t id() const override { return real->id(); }
        std::unique_ptr<platform::Process> real;
        std::shared_ptr<std::atomic<bool>> stuck;
    };

    ~Unkillable() {
        // While a handle was stuck its kill did not reach the process, so the real children may
        // still be asleep. They are killed here directly so that none outlives the test.
        for (auto& p : pids_) ::kill(p, SIGKILL);
    }

    Registry::Spawner spawner() {
        // The function keeps a pointer to this object, so the object has to outlive the registry
        // that uses it. The test declares it before its Scripted for that reason.
        return [this](const platform::SpawnRequest& request) -> io::Result<platform::Spawned> {
            QM_TRY(platform::Spawned spawned, platform::spawn(request));
            // The flag is copied from next_stuck when the child starts. A later change of
            // next_stuck applies to later children, and one already running is changed through
            // release().
            auto stuck = std::make_shared<std::atomic<bool>>(next_stuck);
            flags_.push_back(stuck);
            pids_.push_back(spawned.process->id());
            // The id had to be read before this line, because the real process moves into the
            // handle here and spawned.process is replaced by the wrapper.
            spawned.process = std::make_unique<Handle>(std::move(spawned.process), stuck);
            return spawned;
        };
    }
    // Children are numbered from 0 in the order they were started, and a scan that is refused
    // before its start takes no number. Releasing does not end the child: it lets the handle's
    // calls reach the process again.
    void release(std::size_t child) { *flags_.at(child) = false; }

    bool next_stuck = true;

private:
    std::vector<std::shared_ptr<std::atomic<bool>>> flags_;
    std::vector<pid_t> pids_;
};

TEST(WorkerParent, AChildNotSeenToExitIsParkedAndBlocksLaterScans) {
    Unkillable children;
    Scripted w(kHang, children.spawner());
    // Runs a scan until its child is mirrored in the control, cancels it and waits for its end.
    // The child is surely started by then, so the stop has a process to deal with.
    const auto cancelled_scan = [&](ScanRun& run) {
        scan::ScanOptions options = roomy();
        std::thread scanning([&] { run_scan(w, options, run); });
        ASSERT_TRUE(eventually([&] { return mirrored(options.control); }));
        options.control.cancel();
        scanning.join();
    };

    // A cancelled scan whose child outlives the stop: parked, with a warning.
    w.frames({progress(1)});
    ScanRun first;
    cancelled_scan(first);
    ASSERT_TRUE(first.result->ok()) << first.error();
    EXPECT_EQ(first.summary().status, scan::ScanStatus::Cancelled);
    EXPECT_EQ(first.summary().warnings,
              (std::vector<std::string>{std::string(msg::kStillEnding), std::string(msg::kStopped)}));
    EXPECT_TRUE(w.registry().has_pending());
    // The path is kept now because the next child writes its own request over this one, and
    // scratch() would then give another folder.
    const fs::path parked_scratch = w.scratch();
    // The folder stays as long as the child is parked, since a process that has not been seen to
    // exit may still use it.
    EXPECT_TRUE(fs::exists(parked_scratch));

    ScanRun blocked;
    // The refused scan starts no child and leaves the parked one where it is. For that reason the
    // next child to start is number 1.
    run_scan(w, roomy(), blocked);
    EXPECT_EQ(blocked.error(), msg::kPreviousPending);
    EXPECT_TRUE(w.registry().has_pending());

    // Once the parked child has gone, the next scan drops it and runs; a
    // finished child that outlives its stop fails that scan and is parked.
    children.release(0);
    w.frames({finished("complete")});
    ScanRun finished_run;
    // This child is stuck as well, as next_stuck is still true. A scan that was to complete fails
    // when its child cannot be ended, whereas the cancelled scan above kept its result and got a
    // warning.
    run_scan(w, roomy(), finished_run);
    EXPECT_EQ(finished_run.error(), msg::kTerminationPending);
    EXPECT_FALSE(fs::exists(parked_scratch));
    EXPECT_TRUE(w.registry().has_pending());

    children.release(1);
    children.next_stuck = false;
    // This third child can be killed, so the scan shows that the registry has fully recovered: the
    // earlier parked child is dropped and no warning about a child still ending appears.
    w.frames({progress(1)});
    ScanRun last;
    cancelled_scan(last);
    ASSERT_TRUE(last.result->ok()) << last.error();
    EXPECT_EQ(last.summary().warnings, std::vector<std::string>{std::string(msg::kStopped)});
    expect_idle(w);
}

// The three ways to end a child, on children started directly.
class WorkerChildProcess : public ::testing::Test {
protected:
    // The started child; none when it could not start.
    std::unique_ptr<ChildProcess> start(const std::string& script) {
        auto folder = worker_scratch();
        EXPECT_TRUE(folder.ok());
        if (!folder) return nullptr;
        // The path is noted before the folder object moves into the child, which owns it from then
        // on. scratch_ names the folder of the latest child only, so a test with two children has
        // to copy the first path. A null return means the start failed and was already reported,
        // so callers check for it first.
        scratch_ = folder.value().path();
        auto child = ChildProcess::start(&platform::spawn, Program{"/bin/sh", {"-c", script}},
                                         std::move(folder).value(), true);
        EXPECT_TRUE(child.ok()) << child.error().text();
        if (!child) return nullptr;
        return std::move(child).value();
    }
    static std::string frames(const std::vector<std::string>& lines) {
        std::string s;
        // Unlike Scripted, these children do not wait for a request: they print their frames as
        // soon as they start.
        for (const auto& l : lines) s += "printf '%s\\n' '" + l + "'; ";
        return s;
    }
    fs::path cancel_file() const { return scratch_ / kCancelFile; }
    fs::path scratch_;
};

TEST_F(WorkerChildProcess, CancelAndDrainWaitsForAnAcknowledgementWithNoOfficeWorkLeft) {
    std::string text_ack = progress(1, 0, true, false);
    // The 25 characters replaced are the key with its quotes, 20, the colon and the word true. The
    // new value is the text "true" and not a boolean, so it must not pass for an acknowledgement.
    text_ack.replace(text_ack.find("\"cancelAcknowledged\":true"), 25, "\"cancelAcknowledged\":\"true\"");
    // Four frames that look more or less like the answer: the first acknowledges with Office work
    // left, the second is a record, the third has the text value, and the last alone meets both
    // conditions. The child then sleeps, so its exit cannot be what ended the drain.
    auto child = start(frames({progress(1, 0, true, true), record("a.txt"), text_ack, progress(1, 0, true, false)}) +
                       kHang);
    ASSERT_TRUE(child);
    auto drained = child->cancel_and_drain(10s);
    ASSERT_TRUE(drained.ok()) << drained.error().text();
    EXPECT_EQ(drained.value(), CancelDrain::Acknowledged);
    struct stat st {};
    // lstat does not follow links, so the check sees the entry itself: a regular, empty file that
    // its owner alone can read and write.
    ASSERT_EQ(::lstat(cancel_file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    // The cancel file is made once: a second drain cannot create it.
    auto again = child->cancel_and_drain(10s);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().os_code(), EEXIST);

    auto stopped = child->stop();
    ASSERT_TRUE(stopped.ok());
    // The value says whether the child was seen to exit, separately from whether the call itself
    // worked. The folder is still owned by the child object and goes when that is destroyed, on
    // the next line.
    EXPECT_TRUE(stopped.value());
    child.reset();
    EXPECT_FALSE(fs::exists(scratch_));
}

TEST_F(WorkerChildProcess, CancelAndDrainEndsWithTheChildOrTheDeadline) {
    {
        auto child = start("exit 0");
        ASSERT_TRUE(child);
        // Waits until the exit can be observed, so that the drain meets a child that is already
        // gone. It must then report that and leave no cancel file behind.
        ASSERT_TRUE(eventually([&] { return child->process().try_wait().value().has_value(); }));
        EXPECT_EQ(child->cancel_and_drain(10s).value(), CancelDrain::Exited);
        EXPECT_FALSE(fs::exists(cancel_file()));
    }
    // Even with no time to wait, the cancel file is made before the drain gives up. The two frames
    // are no full answer: one does not acknowledge, the other still has Office work.
    for (const auto timeout : {0ms, 30ms}) {
        SCOPED_TRACE(timeout.count());
        auto child = start(frames({progress(1, 0, false, false), progress(1, 0, true, true)}) + kHang);
        ASSERT_TRUE(child);
        EXPECT_EQ(child->cancel_and_drain(timeout).value(), CancelDrain::TimedOut);
        EXPECT_TRUE(fs::exists(cancel_file()));
        EXPECT_TRUE(child->stop().value());
    }
    {
        // After its frame this child reads its input until that ends, and then exits. It can
        // therefore end in time only if sending the request also closes the input.
        auto child = start(frames({progress(1)}) + "cat >/dev/null; exit 0");
        ASSERT_TRUE(child);
        // Its input ends, so the child ends after its frames.
        EXPECT_TRUE(child->send_request("{}").ok());
        EXPECT_EQ(child->cancel_and_drain(10s).value(), CancelDrain::Exited);
    }
}

TEST_F(WorkerChildProcess, WaitForNativeExitGivesTheStatusOrNothing) {
    {
        auto child = start(frames({progress(1), record("a.txt")}) + "exit 3");
        ASSERT_TRUE(child);
        // The frames printed before the exit were not read by the test, and they must not keep the
        // wait from giving the exit status.
        auto status = child->wait_for_native_exit(10s);
        ASSERT_TRUE(status.ok());
        ASSERT_TRUE(status.value());
        // The child ended by itself with code 3, and the signal is 0 because none was involved.
        EXPECT_EQ(*status.value(), (platform::ExitStatus{true, 3, 0}));
        EXPECT_TRUE(child->stop().value());
    }
    {
        auto child = start(kHang);
        ASSERT_TRUE(child);
        // Running out of time is a successful call without a status, so a caller can tell it from
        // a wait that failed. The child is left running and has to be stopped apart.
        auto status = child->wait_for_native_exit(20ms);
        ASSERT_TRUE(status.ok());
        EXPECT_FALSE(status.value());
        EXPECT_TRUE(child->stop().value());
        // The status can still be asked for after stop() has collected it, and it shows that a
        // sleeping child is ended by SIGKILL.
        EXPECT_EQ(child->process().try_wait().value()->signal, SIGKILL);
    }
}

TEST_F(WorkerChildProcess, ParkingReplacesAnEarlierPendingChild) {
    Registry registry;
    auto first = start(kHang);
    // Copied here because the next start() overwrites scratch_ with the second child's folder.
    const fs::path first_scratch = scratch_;
    // Both ids are read before the children move into the registry. They are needed at the end,
    // where the test kills the two processes itself: sleeping, they could outlast it by up to 30
    // seconds.
    const pid_t first_pid = first->process().id();
    auto second = start(kHang);
    const pid_t second_pid = second->process().id();
    park(registry, std::move(first));
    park(registry, std::move(second));
    EXPECT_TRUE(registry.has_pending());
    // The earlier one was dropped without waiting; its folder is gone.
    EXPECT_FALSE(fs::exists(first_scratch));
    // The second child is the one still parked, so its folder has to stay.
    EXPECT_TRUE(fs::exists(scratch_));
    ::kill(first_pid, SIGKILL);
    ::kill(second_pid, SIGKILL);
}

}  // namespace
}  // namespace quillmere::worker
