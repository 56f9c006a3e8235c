// The engine interface's own costs.
//
//   bench_bridge --benchmark_filter=Scan    a 20,000-file tree scanned through a ScanSession
//                                           and, in the same iteration, through
//                                           scan_with_options straight into a saved::Writer
//                                           (the session adds its owner thread, heartbeats
//                                           and observer); session_extra_percent compares
//   bench_bridge --benchmark_filter=Read    one short-lived view per read (create,
//                                           load_snapshot, types(0, 25), close) on a
//                                           100,000-record document, and one
//                                           `sqlite3 -readonly` "select count(*)" on it; the
//                                           view's own part without the query, and the
//                                           store's type query alone, for comparison
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "bridge/saved_results.h"
#include "bridge/scan_session.h"
#include "pages.h"
#include "saved/report.h"
#include "saved/saved.h"
#include "saved/summary.h"
#include "scan.h"
#include "support/saved_finish.h"
#include "support/temp_dir.h"

namespace {

using namespace quillmere;
namespace fs = std::filesystem;

constexpr std::size_t kFiles = 20000;
constexpr std::uint64_t kRecords = 100000;

// 100 small text files per folder, folders two levels deep.
const fs::path& tree() {
    // Built once, by whichever caller comes first, and kept until the process ends. That first
    // call belongs outside timed code, since writing 20,000 files would swamp a measurement.
    static const std::unique_ptr<testing::TempDir> dir = [] {
        auto d = std::make_unique<testing::TempDir>();
        for (std::size_t i = 0; i < kFiles; ++i) {
            // File 12345 becomes src/d12/e123/f12345.txt: 12345 / 1000 is 12 and 12345 / 100 is
            // 123.
            const fs::path folder = d->path() / "src" / ("d" + std::to_string(i / 1000)) / ("e" + std::to_string(i / 100));
            // An ofstream does not create folders, so the first file of each hundred makes the
            // folder that the other 99 then find in place.
            if (i % 100 == 0) fs::create_directories(folder);
            std::ofstream(folder / ("f" + std::to_string(i) + ".txt")) << "file number " << i << " of the tree\n";
        }
        return d;
    }();
    return dir->path();
}

// A new, empty results folder per run.
fs::path fresh_folder() {
    // The counter gives each run its own folder name. The results folder sits beside src, not
    // inside it, so the scanned source stays the same from run to run.
    static std::atomic<int> runs{0};
    const fs::path folder = tree() / "results" / ("Scan-" + std::to_string(runs++));
    fs::create_directories(folder);
    return folder;
}

// Counts the updates of one scan and keeps its outcome. The fields are atomic because the session
// may deliver updates from a thread other than the one that reads them.
class Counting : public apple::ScanObserver {
public:
    void updated(apple::ScanUpdate update) noexcept override {
        ++updates;
        // The outcome is set by a terminal update; an error in an earlier one leaves failed as it
        // was.
        if (update.terminal) failed = update.error.has_value();
    }
    std::atomic<std::uint64_t> updates{0};
    std::atomic<bool> failed{false};
};

// One scan of the tree through a ScanSession; false when it failed.
bool scan_through_session(const fs::path& source, std::uint64_t& updates) {
    const fs::path folder = fresh_folder();
    apple::ScanRequest request;
    request.source = source.string();
    request.document = (folder / "Results.quillmere").string();
    request.output_directory = folder.string();
    // The direct scan uses 4 as well. Change both together, or the ratio would measure parallelism
    // instead of the session's cost.
    request.concurrency = 4;
    request.timeout_ms = 120000;
    request.include_zip = true;
    auto observer = std::make_shared<Counting>();
    auto session = apple::ScanSession::start(request, observer);
    // The order matters: value() is reached after start has succeeded, and failed is read after
    // wait() has returned, not while the scan runs. A failed scan adds nothing to updates.
    if (!session.ok() || !session.value()->wait().ok() || observer->failed) return false;
    updates += observer->updates;
    return true;
}

// The same scan as the session runs it, straight into a writer.
bool scan_into_writer(const fs::path& source) {
    const fs::path folder = fresh_folder();
    auto writer = saved::Writer::create(folder / "Results.quillmere", source);
    if (!writer.ok()) return false;
    scan::ScanOptions options;
    options.concurrency = 4;
    // The control takes the writer's scan id, so the writer must exist before the options are
    // complete and can be stored with it.
    options.control = control::ScanControl(writer->scan_id());
    if (!writer->set_scan_options(options).ok()) return false;
    auto summary = scan::scan_with_options(source, folder, options,
                                           [&](const scan::FileRecord& r) -> Result<void, scan::Error> {
                                               auto stored = writer->append(r);
                                               if (!stored.ok()) return err(scan::Error::other(stored.error().message));
                                               return {};
                                           });
    // Short-circuiting leaves the writer unmoved when the scan failed. On success finish_stated
    // takes it over, and it must not be used afterwards.
    return summary.ok() && saved::fixture::finish_stated(std::move(*writer), json::to_value(*summary), "completed").ok();
}

// Both ways in every iteration, their order alternating, so that the
// figures share the machine's state; the counters give each way's mean and
// the session's extra time in percent.
void BM_ScanSessionAgainstWriter(benchmark::State& state) {
    const fs::path source = fs::canonical(tree() / "src");
    double session_ms = 0;
    double writer_ms = 0;
    std::vector<double> ratios;
    std::uint64_t updates = 0;
    std::int64_t round = 0;
    for (auto _ : state) {
        double pair[2] = {0, 0};
        for (int half = 0; half < 2; ++half) {
            // Round 0 runs the session first and round 1 the writer: with round 1 and half 0 the
            // sum is odd, so session_turn is false.
            const bool session_turn = (round + half) % 2 == 0;
            const auto begin = std::chrono::steady_clock::now();
            const bool ok = session_turn ? scan_through_session(source, updates) : scan_into_writer(source);
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
            if (!ok) return state.SkipWithError("scan failed");
            pair[session_turn ? 0 : 1] = ms;
        }
        session_ms += pair[0];
        writer_ms += pair[1];
        ratios.push_back(pair[0] / pair[1]);
        ++round;
    }
    std::sort(ratios.begin(), ratios.end());
    const double n = static_cast<double>(state.iterations());
    // With the 10 rounds registered below, the count is even and the median is the mean of sorted
    // ratios 4 and 5. One slow round moves it less than it moves the ratio of the totals.
    const double median = ratios.size() % 2 ? ratios[ratios.size() / 2]
                                            : (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]) / 2;
    state.counters["session_ms"] = session_ms / n;
    state.counters["writer_ms"] = writer_ms / n;
    // Totals of 1,100 ms for the session and 1,000 ms for the writer give 1.1, reported as 10
    // percent; a negative figure means the session was faster.
    state.counters["session_extra_percent"] = (session_ms / writer_ms - 1.0) * 100.0;
    state.counters["median_pair_extra_percent"] = (median - 1.0) * 100.0;
    state.counters["updates_per_scan"] = static_cast<double>(updates) / n;
}
// Ten is even, so each way goes first five times. Real time is used because the scans work on
// several threads.
BENCHMARK(BM_ScanSessionAgainstWriter)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------- reads

json::Value make_record(std::uint64_t i) {
    json::Value r = json::Value::object();
    r["recordType"] = json::Value("file");
    r["relativePath"] = json::Value("projects/folder-" + std::to_string(i % 97) + "/document-" + std::to_string(i) +
                                    (i % 3 == 0 ? ".pdf" : i % 3 == 1 ? ".docx" : ".txt"));
    r["status"] = json::Value("ok");
    r["warnings"] = json::Value::array();
    r["sizeBytes"] = json::Value(std::uint64_t{100000} + i);
    r["coverageIssue"] = json::Value(false);
    // Page counts cycle through 1 to 40, and the same value goes into both fields so that they
    // agree: record 79 has 40 in each.
    r["metrics"]["pdfPages"] = json::Value(i % 40 + 1);
    r["pageCount"] = pages::PageCount::pdf(i % 40 + 1, "11.3.0").to_json_value();
    return r;
}

// A finished document and a view loaded on it. dir must stay declared before path, whose
// initializer reads it. A constructor cannot return a failure, so error holds the message of a
// failed step, and the benchmarks check it before they use view.
struct Document {
    testing::TempDir dir;
    fs::path path = dir.path() / "large.quillmere";
    std::shared_ptr<apple::SavedResults> view = apple::SavedResults::create();
    std::string error;

    Document() {
        auto w = saved::Writer::create(path, dir.path());
        if (!w.ok()) {
            error = w.error().message;
            return;
        }
        (void)w->connection.exec("BEGIN;");
        for (std::uint64_t i = 0; i < kRecords; ++i) (void)w->append_value(make_record(i));
        (void)w->connection.exec("COMMIT;");
        // No scan ran to supply a summary, so it is computed from the stored rows. That has to
        // follow the appends and come before finish_stated, which takes the writer over.
        auto summary = saved::import::summarize(w->connection, false, false);
        if (!summary.ok() || !saved::fixture::finish_stated(std::move(*w), std::move(summary).value(), "completed").ok()) {
            error = "could not finish the document";
            return;
        }
        if (auto loaded = view->load(path.string()); !loaded.ok()) error = loaded.error().message;
        // The snapshot's derived tables are built once, by its first read.
        if (error.empty() && !view->types(0, 25).ok()) error = "the first read failed";
    }
};

// Shared by the four read benchmarks. A failed build is not tried again: the error stays, and each
// of them skips with the same message.
Document& document() {
    static Document doc;
    return doc;
}

void BM_ReadShortLivedView(benchmark::State& state) {
    Document& doc = document();
    if (!doc.error.empty()) return state.SkipWithError(doc.error.c_str());
    for (auto _ : state) {
        // The new view starts from the snapshot that doc.view holds, whose derived tables were
        // built in the constructor, so their one-off cost is not in this figure.
        auto read = apple::SavedResults::create();
        if (!read->load_snapshot(doc.view).ok()) return state.SkipWithError("load_snapshot");
        auto page = read->types(0, 25);
        if (!page.ok()) return state.SkipWithError(page.error().message.c_str());
        benchmark::DoNotOptimize(page.value());
        read->close();
    }
}
BENCHMARK(BM_ReadShortLivedView)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The view's own part of that read: create, load_snapshot, close.
void BM_ReadViewWithoutQuery(benchmark::State& state) {
    Document& doc = document();
    if (!doc.error.empty()) return state.SkipWithError(doc.error.c_str());
    for (auto _ : state) {
        auto read = apple::SavedResults::create();
        if (!read->load_snapshot(doc.view).ok()) return state.SkipWithError("load_snapshot");
        read->close();
    }
}
BENCHMARK(BM_ReadViewWithoutQuery)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The store's own type query on a reader of the same snapshot.
void BM_ReadStoreTypes(benchmark::State& state) {
    Document& doc = document();
    if (!doc.error.empty()) return state.SkipWithError(doc.error.c_str());
    // Forked once before the loop, so the figure holds the query alone. The arguments below match
    // those of BM_ReadShortLivedView to keep the two comparable.
    auto reader = doc.view->fork(control::ScanControl());
    if (!reader.ok()) return state.SkipWithError(reader.error().message.c_str());
    for (auto _ : state) {
        auto page = reader->types(0, 25);
        if (!page.ok()) return state.SkipWithError(page.error().message.c_str());
        benchmark::DoNotOptimize(page.value());
    }
}
BENCHMARK(BM_ReadStoreTypes)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ReadSqliteCount(benchmark::State& state) {
    Document& doc = document();
    if (!doc.error.empty()) return state.SkipWithError(doc.error.c_str());
    const std::string command = "/usr/bin/sqlite3 -readonly '" + doc.path.string() + "' 'select count(*) from records;'";
    for (auto _ : state) {
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) return state.SkipWithError("sqlite3 did not start");
        char buf[64] = {};
        const bool read = std::fgets(buf, sizeof buf, pipe) != nullptr;
        // pclose comes first in the condition so that the child is reaped even when nothing was
        // read. The output must be exactly "100000" and a newline, so a wrong count cannot pass as
        // a fast read.
        if (::pclose(pipe) != 0 || !read || std::string(buf) != std::to_string(kRecords) + "\n")
            return state.SkipWithError("sqlite3 count failed");
    }
}
// The work happens in a child process, which this process's CPU time leaves out, so real time is
// measured.
BENCHMARK(BM_ReadSqliteCount)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
