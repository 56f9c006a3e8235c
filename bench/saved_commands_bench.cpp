// The command service's saved-scan commands on a large document, the main
// thread pumped by the benchmark thread.
//
//   bench_saved_commands --benchmark_filter=ReadsWhilePolling
//       eight query_saved_files reads kept in flight for two seconds on a
//       100,000-record document while scan_update is sent every millisecond;
//       reads_per_second and the polls' p99_poll_ms (each poll timed from its
//       start to its reply)
//   bench_saved_commands --benchmark_filter=CorrectionEndToEnd
//       saved_correction through the service on a 100,000-record document,
//       against the engine's own apply_correction on a fork of the open view
//       plus one Reader::open of the result, alternating in the same run;
//       service_over_engine (the ratio of the medians)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bridge/saved_results.h"
#include "pages.h"
#include "platform/main_thread.h"
#include "platform/user_defaults.h"
#include "saved/import.h"
#include "services/apple_service.h"
#include "support/saved_finish.h"
#include "support/temp_dir.h"

namespace {

using namespace quillmere;
using namespace quillmere::production;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Also fixes the corrected record: kRecords / 2 is index 50000 for both the engine and the
// service.
constexpr std::uint64_t kRecords = 100000;

// Allocated once and never deleted, so the folder object stays valid for anything that still uses
// its path at exit.
testing::TempDir& home() {
    static testing::TempDir* const dir = new testing::TempDir();
    return *dir;
}

// A completed saved scan of kRecords PDF records (made once).
fs::path document() {
    const fs::path doc = home().path() / "large" / "Results.quillmere";
    // The file itself marks the work as done. A failed creation or finish aborts the process, so
    // no later call in this run finds what it left behind.
    if (fs::exists(doc)) return doc;
    fs::create_directories(doc.parent_path());
    auto w = saved::Writer::create(doc, doc.parent_path());
    // There is no benchmark state here to report to, so failure ends the process.
    if (!w.ok()) std::abort();
    (void)w->connection.exec("BEGIN;");
    // For example, i = 100 becomes folder-11/doc-100.pdf with 11 pages.
    for (std::uint64_t i = 0; i < kRecords; ++i) {
        json::Value r = json::Value::object();
        r["recordType"] = "file";
        r["relativePath"] = "folder-" + std::to_string(i % 89) + "/doc-" + std::to_string(i) + ".pdf";
        r["status"] = "ok";
        r["warnings"] = json::Value::array();
        r["sizeBytes"] = std::uint64_t{5000} + i;
        r["coverageIssue"] = false;
        r["metrics"]["pdfPages"] = i % 30 + 1;
        r["pageCount"] = pages::PageCount::pdf(i % 30 + 1, "11.3.0").to_json_value();
        (void)w->append_value(std::move(r));
    }
    (void)w->connection.exec("COMMIT;");
    auto summary = saved::import::summarize(w->connection, true, false);
    if (!saved::fixture::finish_stated(std::move(*w), summary.ok() ? std::move(summary).value() : json::Value::object(), "completed").ok()) {
        std::abort();
    }
    return doc;
}

// A service over a pumped main thread with the large document open.
struct Bench {
    // Work queued for the main thread runs only while run_until pumps this executor. It and the
    // pool are declared before service, so they are destroyed after it.
    std::shared_ptr<platform::ManualExecutor> main = std::make_shared<platform::ManualExecutor>();
    std::shared_ptr<platform::BlockingPool> pool = platform::BlockingPool::create();
    Host host = Host::production();
    std::unique_ptr<AppleService> service;

    Bench() {
        // Must be set before the service is constructed, since the host is handed over there.
        host.scheduler = Scheduler{main, pool};
        fs::create_directories(home().path() / "Quillmere" / "Results");
        service = std::make_unique<AppleService>((home().path() / "Quillmere").string(),
                                                 std::make_shared<platform::MemoryDefaults>(), host);
        // Loading goes through wait because the benchmark thread is also the one that has to pump
        // the main executor.
        if (!wait(spawn(host.scheduler, service->load(document().string(), Lease())))) std::abort();
    }
    template <class T>
    T wait(Task<T> task) {
        // Pumps on the calling thread until the task is done; only then is the result taken.
        main->run_until([&] { return task.done(); });
        return task.get();
    }
    // Starts a command without pumping for its result, so several can be in flight. The caller
    // must wait or pump until the task is done, while this Bench is still alive.
    Task<Outcome<std::string>> begin(std::string command, std::string args) {
        // The lambda captures nothing, and takes the name and members by value, so they live in
        // the coroutine's own frame after begin returns. The service is held by reference.
        auto body = [](AppleService& s, std::string name, Args members) -> Async<Outcome<std::string>> {
            co_return co_await s.invoke(name, members);
        };
        // args must be the text of a JSON object, since both the parse result and the object are
        // dereferenced directly.
        return spawn(host.scheduler, body(*service, std::move(command), *json::parse(args)->as_object()));
    }
    // Gives two members without braces, to be spliced into a larger object. They are read at each
    // call, so a command names the scan and token the service holds at that moment.
    std::string ids() const {
        return R"("scanId":")" + service->savedInfo->scanId + R"(","documentToken":")" + service->documentToken + "\"";
    }
};

// Takes a copy because it sorts. For an even count it returns the upper middle value, so 1, 2, 3,
// 4 gives 3; an empty list gives 0.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void BM_ReadsWhilePolling(benchmark::State& state) {
    Bench bench;
    const std::string read = R"({"scanId":")" + bench.service->savedInfo->scanId +
                             R"(","query":{"limit":100,"sort":"path"}})";
    for (auto _ : state) {
        std::vector<Task<Outcome<std::string>>> reads;
        // Fills the eight slots before the clock starts; the loop below refills each slot when its
        // read finishes.
        for (int i = 0; i < 8; ++i) reads.push_back(bench.begin("query_saved_files", read));
        std::vector<double> polls;
        std::uint64_t done = 0;
        const auto start = Clock::now();
        const auto end = start + std::chrono::seconds(2);
        while (Clock::now() < end) {
            // Finished reads are noticed once per poll round, so a slot can stand idle until the
            // next pass.
            for (auto& task : reads) {
                if (!task.done()) continue;
                if (!task.get().ok()) return state.SkipWithError(task.get().error().description.c_str());
                ++done;
                task = bench.begin("query_saved_files", read);
            }
            const auto sent = Clock::now();
            // The reply's content isn't examined; only the time until it arrives counts. Pumping
            // for it also runs main-thread work of the reads, so the poll shows any delay they
            // cause.
            auto poll = bench.begin("scan_update", R"({"scanId":"none"})");
            bench.main->run_until([&] { return poll.done(); });
            polls.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            // The predicate is never true, so this pumps for the full millisecond. It spaces out
            // the polls while the reads continue to progress.
            bench.main->run_until([] { return false; }, std::chrono::milliseconds(1));
        }
        // Uses the real elapsed time, since the last round can run past the two seconds.
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // Drains the reads still in flight, because they refer to the service that bench owns.
        // They aren't added to done.
        for (auto& task : reads) (void)bench.wait(task);
        std::sort(polls.begin(), polls.end());
        // Supplies the time that UseManualTime below reports, which leaves out the draining.
        state.SetIterationTime(seconds);
        state.counters["reads_per_second"] = static_cast<double>(done) / seconds;
        // With 1500 sorted polls this picks index 1485. The index stays below the size for any
        // non-empty list.
        state.counters["p99_poll_ms"] = polls[polls.size() * 99 / 100];
        state.counters["polls"] = static_cast<double>(polls.size());
    }
}
BENCHMARK(BM_ReadsWhilePolling)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CorrectionEndToEnd(benchmark::State& state) {
    Bench bench;
    std::vector<double> service_ms;
    std::vector<double> engine_ms;
    int round = 0;
    for (auto _ : state) {
        // The engine alone, on a fork of the open view.
        const fs::path target = home().path() / ("engine-" + std::to_string(round++) + ".quillmere");
        auto start = Clock::now();
        auto view = apple::SavedResults::create();
        // Loads from the reader the service holds in this round, so both sides start from the same
        // view.
        if (!view->load_snapshot(bench.service->reader).ok()) return state.SkipWithError("fork");
        if (!view->apply_correction(target.string(), kRecords / 2, R"({"kind":"reviewed"})").ok()) {
            return state.SkipWithError("apply_correction");
        }
        view->close();
        // The reopening belongs to the engine's time; the reader is dropped immediately.
        if (!saved::Reader::open(target).ok()) return state.SkipWithError("open");
        engine_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());

        start = Clock::now();
        // Corrects the same record with the same decision as the engine half. The spliced text
        // ends in "recordIndex":50000 and the decision object.
        auto revised = bench.wait(bench.begin(
            "saved_correction", "{" + bench.ids() + R"(,"recordIndex":)" + std::to_string(kRecords / 2) +
                                    R"(,"decision":{"kind":"reviewed"}})"));
        if (!revised.ok()) return state.SkipWithError(revised.error().description.c_str());
        service_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    state.counters["engine_ms"] = median(engine_ms);
    state.counters["service_ms"] = median(service_ms);
    // Medians keep one slow round from dominating: engine 200 ms and service 300 ms give 1.5.
    state.counters["service_over_engine"] = median(service_ms) / median(engine_ms);
}
// With five rounds the median is the third smallest time.
BENCHMARK(BM_CorrectionEndToEnd)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
