// Documents derived from a saved scan: a correction written as a new
// revision, the recovery of an interrupted scan and the import of a legacy
// journal, each one pass over every record.
//
//   bench_revisions --benchmark_filter=Correction   revision of 10k/50k records
//   bench_revisions --benchmark_filter=Recover      recovery of 10k/50k records
//   bench_revisions --benchmark_filter=Import       import of a 10k/50k-line journal
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "pages.h"
#include "saved/import.h"
#include "saved/revisions.h"
#include "support/saved_finish.h"
#include "support/temp_dir.h"

namespace {

using namespace quillmere;
namespace fs = std::filesystem;

// Used for both the saved scans and the journal lines, so all three benchmarks work on records of
// the same shape.
json::Value make_record(std::uint64_t i) {
    json::Value r = json::Value::object();
    r["recordType"] = json::Value("file");
    r["relativePath"] = json::Value("projects/folder-" + std::to_string(i % 97) + "/document-" + std::to_string(i) + ".pdf");
    r["status"] = json::Value("ok");
    r["warnings"] = json::Value::array();
    r["sizeBytes"] = json::Value(std::uint64_t{100000} + i);
    r["coverageIssue"] = json::Value(false);
    // Cycles through 1 to 40; the pageCount below repeats the same number so that the two agree.
    r["metrics"]["pdfPages"] = json::Value(i % 40 + 1);
    r["pageCount"] = pages::PageCount::pdf(i % 40 + 1, "11.3.0").to_json_value();
    return r;
}

// A saved scan of `n` records, closed with `state`.
bool make_scan(const fs::path& doc, std::uint64_t n, std::string_view state, benchmark::State& bench) {
    // On failure the error is reported through bench and false is returned, so a caller must
    // return at once without entering its loop.
    auto w = saved::Writer::create(doc, doc.parent_path());
    if (!w.ok()) {
        bench.SkipWithError(w.error().message.c_str());
        return false;
    }
    (void)w->connection.exec("BEGIN;");
    // Runs inside one transaction, which keeps the setup of 50,000 records short.
    for (std::uint64_t i = 0; i < n; ++i) (void)w->append_value(make_record(i));
    (void)w->connection.exec("COMMIT;");
    // Needs the writer's connection, so it comes before the writer is moved into the finish below.
    auto summary = saved::import::summarize(w->connection, true, false);
    // If summarizing failed, an empty object stands in for the summary and the finish is still
    // attempted.
    auto done = saved::fixture::finish_stated(std::move(*w), summary.ok() ? std::move(summary).value() : json::Value::object(), state);
    if (!done.ok()) bench.SkipWithError(done.error().message.c_str());
    return done.ok();
}

// The source is written and opened once, outside the loop. Each iteration derives a new document
// from that same reader, so revisions don't build on one another.
void BM_Correction(benchmark::State& state) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    testing::TempDir dir;
    if (!make_scan(dir.path() / "source.quillmere", n, "completed", state)) return;
    auto reader = saved::Reader::open(dir.path() / "source.quillmere");
    if (!reader.ok()) return state.SkipWithError(reader.error().message.c_str());
    // Numbers the targets r0, r1 and so on, so no iteration writes to the path of an earlier one.
    int round = 0;
    for (auto _ : state) {
        // Corrects the record in the middle: index 5000 of 10,000.
        auto out = saved::corrections::apply_correction(*reader, dir.path() / ("r" + std::to_string(round++) + ".quillmere"),
                                                        static_cast<std::int64_t>(n / 2),
                                                        saved::corrections::Correction::assigned(3));
        if (!out.ok()) return state.SkipWithError(out.error().message.c_str());
    }
    // One iteration counts as n records, so the rates for the two sizes can be compared directly.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_Correction)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Recover(benchmark::State& state) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    testing::TempDir dir;
    // Differs from the correction's source in the closing state, interrupted instead of completed.
    if (!make_scan(dir.path() / "source.quillmere", n, "interrupted", state)) return;
    int round = 0;
    for (auto _ : state) {
        // Takes paths, not an open reader, so opening the source is part of each timed iteration
        // here, unlike in BM_Correction.
        auto out = saved::import::recover(dir.path() / "source.quillmere", dir.path() / ("r" + std::to_string(round++) + ".quillmere"));
        if (!out.ok()) return state.SkipWithError(out.error().message.c_str());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_Recover)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Import(benchmark::State& state) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    testing::TempDir dir;
    const fs::path journal = dir.path() / "journal.jsonl";
    {
        // The inner scope closes the stream, and so flushes the last buffered lines, before the
        // import reads the file.
        std::ofstream out(journal, std::ios::binary);
        for (std::uint64_t i = 0; i < n; ++i) out << json::to_string(make_record(i)) << '\n';
        // The summary comes last, after all records: n = 10000 gives a journal of 10,001 lines.
        out << R"({"recordType":"summary","schemaVersion":1,"status":"complete"})" << '\n';
    }
    int round = 0;
    for (auto _ : state) {
        auto out = saved::import::import_journal(journal, dir.path() / ("i" + std::to_string(round++) + ".quillmere"));
        if (!out.ok()) return state.SkipWithError(out.error().message.c_str());
    }
    // Counts the records only, leaving out the summary line.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
// Wall-clock time, so waiting on the disk counts as well as processor time.
BENCHMARK(BM_Import)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
