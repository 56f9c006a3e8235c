// Saved-scan store: durable appends (one commit each) and snapshot opens.
//
//   bench_saved --benchmark_filter=Append    100,000 appends, records per second
//                                            (durable commits, and one transaction)
//   bench_saved --benchmark_filter=Open      snapshot open of 25k/50k/100k records
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>

#include "pages.h"
#include "saved/saved.h"
#include "support/saved_finish.h"
#include "support/temp_dir.h"

namespace {

using namespace quillmere;
namespace fs = std::filesystem;

// Depends on i alone, so both append modes and every document size store identical records for the
// same i.
json::Value make_record(std::uint64_t i) {
    json::Value r = json::Value::object();
    r["recordType"] = json::Value("file");
    r["relativePath"] = json::Value("projects/2024/folder-" + std::to_string(i % 97) + "/document-" + std::to_string(i) + ".pdf");
    r["status"] = json::Value("ok");
    r["warnings"] = json::Value::array();
    r["sizeBytes"] = json::Value(std::uint64_t{100000} + i);
    r["modifiedUnixMs"] = json::Value(std::uint64_t{1700000000000} + i);
    r["coverageIssue"] = json::Value(false);
    // A full 64 characters, but only 16 different values: i = 1 and i = 17 share one.
    r["contentSha256"] = json::Value(std::string(64, "0123456789abcdef"[i % 16]));
    r["metrics"]["pdfPages"] = json::Value(i % 40 + 1);
    r["metrics"]["paperSizes"]["Letter"] = json::Value(i % 40 + 1);
    r["metrics"]["media"] = json::Value();
    r["pageCount"] = pages::PageCount::pdf(i % 40 + 1, "11.3.0").to_json_value();
    return r;
}

// 100,000 records, each its own durable commit (second argument 0), or all
// in one transaction (1: the cost of an append beyond its commit).
void BM_Append(benchmark::State& state) {
    const std::uint64_t n = static_cast<std::uint64_t>(state.range(0));
    const bool one_transaction = state.range(1) != 0;
    for (auto _ : state) {
        // Creating the folder and the store is kept off the clock.
        state.PauseTiming();
        auto dir = std::make_unique<testing::TempDir>();
        auto w = saved::Writer::create(dir->path() / "bench.quillmere", dir->path());
        if (!w.ok()) {
            state.SkipWithError(w.error().message.c_str());
            return;
        }
        // Records are built ahead so that the timed loop holds appends, not JSON building. They
        // are moved out below, so every iteration needs a fresh set.
        std::vector<json::Value> records;
        records.reserve(n);
        for (std::uint64_t i = 0; i < n; ++i) records.push_back(make_record(i));
        state.ResumeTiming();
        if (one_transaction) (void)w->connection.exec("BEGIN;");
        for (auto& r : records) {
            auto stored = w->append_value(std::move(r));
            if (!stored.ok()) {
                state.SkipWithError(stored.error().message.c_str());
                return;
            }
        }
        // Still inside the timed part, so the single-transaction mode pays for its one commit.
        if (one_transaction) (void)w->connection.exec("COMMIT;");
        state.PauseTiming();
        // Releases the folder while the timer is paused.
        dir.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
    // The library multiplies n by the iterations and divides by the elapsed time: 100,000 records
    // in 20 seconds show as 5000.
    state.counters["records_per_second"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}
// The pairs are record count and mode. One iteration already covers 100,000 appends.
BENCHMARK(BM_Append)->Args({100000, 0})->Args({100000, 1})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A finished document of `n` records, written once per size (one
// transaction, so that building it is quick).
const fs::path& document(std::uint64_t n) {
    // Static, so the documents remain for later calls and repeated runs of BM_Open.
    static testing::TempDir dir;
    static std::map<std::uint64_t, fs::path> made;
    // A size that was already written is returned as it is; nothing is rebuilt.
    auto it = made.find(n);
    if (it != made.end()) return it->second;
    fs::path path = dir.path() / ("open-" + std::to_string(n) + ".quillmere");
    auto w = saved::Writer::create(path, dir.path());
    (void)w->connection.exec("BEGIN;");
    for (std::uint64_t i = 0; i < n; ++i) (void)w->append_value(make_record(i));
    (void)w->connection.exec("COMMIT;");
    (void)saved::fixture::finish_stated(std::move(w).value(), json::parse(R"({"status":"complete"})").value(), "completed");
    // The returned reference stays valid when other sizes are added later, because std::map
    // doesn't move its elements.
    return made.emplace(n, path).first->second;
}

void BM_Open(benchmark::State& state) {
    // Writes the document on first use, before the loop, so only opening is timed.
    const fs::path& doc = document(static_cast<std::uint64_t>(state.range(0)));
    const auto bytes = static_cast<std::int64_t>(fs::file_size(doc));
    for (auto _ : state) {
        // The reader goes out of scope at the end of each iteration, so closing it is part of the
        // measured time.
        auto r = saved::Reader::open(doc);
        if (!r.ok()) {
            state.SkipWithError(r.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(r->info.scan_id);
    }
    // The rate is based on the whole file size, whatever share of the file an open reads.
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters["file_MiB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_Open)->Arg(25000)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
