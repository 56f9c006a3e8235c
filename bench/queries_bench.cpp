// Saved-scan report queries over one saved scan of 100,000 records.
//
//   bench_queries --benchmark_filter=FirstQuery   a fresh snapshot's first file page
//                                                 (builds the derived read table)
//   bench_queries --benchmark_filter=Page         file pages on a built snapshot
//   bench_queries --benchmark_filter=Ledger       the report ledger (every record)
//   bench_queries --benchmark_filter=Types        the file-type totals
//   bench_queries --benchmark_filter=Folders      the root folder page
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "pages.h"
#include "saved/folders.h"
#include "saved/query.h"
#include "saved/report.h"
#include "saved/saved.h"
#include "saved/summary.h"
#include "support/saved_finish.h"
#include "support/temp_dir.h"

namespace {

using namespace quillmere;
namespace fs = std::filesystem;

// Sets the size of the fixture and the item count of BM_Ledger. The positions 50000 and 90000 in
// kQueries lie below it, so lowering it changes what those pages measure.
constexpr std::uint64_t kRecords = 100000;

// The same i gives the same record, so runs are comparable. The last digit of i picks the kind: 7
// a workbook, 3 a damaged PDF, 5 a PDF inside an archive, and the other seven digits a plain PDF.
// Of 100,000 records that makes 10,000, 10,000, 10,000 and 70,000.
json::Value make_record(std::uint64_t i) {
    json::Value r = json::Value::object();
    r["recordType"] = json::Value("file");
    r["warnings"] = json::Value::array();
    // Scatters sizes so that size order differs from insertion order: i = 126 gives 1097794 and i
    // = 127 wraps to 105710. The modulus is prime and larger than kRecords, so no two records tie
    // on size.
    r["sizeBytes"] = json::Value(std::uint64_t{100000} + (i * 7919) % 1000003);
    r["modifiedUnixMs"] = json::Value(std::uint64_t{1700000000000} + i);
    // Sixty repeated hex digits and a number from 1000 to 5999 make 64 characters. The pair
    // repeats after 10,000 records, so ten records share each value, for example i = 0 and i =
    // 10000.
    r["contentSha256"] = json::Value(std::string(60, "0123456789abcdef"[i % 16]) + std::to_string(1000 + i % 5000));
    // 97 has no factor in common with 10, so every folder receives every kind of record.
    const std::string folder = "projects/2024/folder-" + std::to_string(i % 97) + "/";
    if (i % 10 == 7) {
        r["relativePath"] = json::Value(folder + "book-" + std::to_string(i) + ".xlsx");
        r["status"] = json::Value("ok");
        // All six counters get the same number. Here i ends in 7, so i % 50 is 7, 17, 27, 37 or 47
        // and never zero.
        json::Value& x = r["metrics"]["xlsx"];
        for (const char* k : {"worksheetCount", "populatedCells", "populatedRows", "formulaCells",
                              "hiddenPopulatedCells", "chartsheetCount"})
            x[k] = json::Value(i % 50);
        x["sheets"] = json::Value::array();
        x["chartsheets"] = json::Value::array();
    } else if (i % 10 == 3) {
        // A damaged record carries a warning but neither metrics nor a pageCount.
        r["relativePath"] = json::Value(folder + "broken-" + std::to_string(i) + ".pdf");
        r["status"] = json::Value("damaged");
        r["warnings"].push_back(json::Value("PDF structure is damaged"));
    } else if (i % 10 == 5) {
        // Folder and bundle number both come from i, so an archive recurs every 12,610 records of
        // this kind: i = 5 and i = 12615 both land in folder-5/bundle-5.zip.
        const std::string zip = folder + "bundle-" + std::to_string(i % 13) + ".zip";
        const std::string entry = "inner/doc-" + std::to_string(i) + ".pdf";
        r["relativePath"] = json::Value(zip + "!/" + entry);
        r["archive"]["path"] = json::Value(zip);
        r["archive"]["entries"].push_back(json::Value(entry));
        r["status"] = json::Value("ok");
        // The + 1 keeps counts in 1 to 40, and the pageCount below must be built from the same
        // number.
        r["metrics"]["pdfPages"] = json::Value(i % 40 + 1);
        r["pageCount"] = pages::PageCount::pdf(i % 40 + 1, "11.3.0").to_json_value();
    } else {
        // The capital D matters to the search text folder-13/doc in BM_Page: as a plain substring
        // it meets these paths only if case is ignored.
        r["relativePath"] = json::Value(folder + "Document-" + std::to_string(i) + ".pdf");
        r["status"] = json::Value("ok");
        r["metrics"]["pdfPages"] = json::Value(i % 40 + 1);
        r["metrics"]["paperSizes"]["Letter"] = json::Value(i % 40 + 1);
        r["pageCount"] = pages::PageCount::pdf(i % 40 + 1, "11.3.0").to_json_value();
    }
    return r;
}

// One saved scan for the whole run.
struct Fixture {
    // A failed step leaves its message in error and returns early, and each benchmark tests that
    // before it touches the document.
    Fixture() {
        dir = std::make_unique<testing::TempDir>();
        path = dir->path() / "bench.quillmere";
        auto w = saved::Writer::create(path, dir->path());
        if (!w.ok()) {
            error = w.error().message;
            return;
        }
        (void)w->connection.exec("BEGIN;");
        // All appends share the transaction opened above, so the setup doesn't pay for a commit
        // per record.
        for (std::uint64_t i = 0; i < kRecords; ++i) {
            auto stored = w->append_value(make_record(i));
            if (!stored.ok()) {
                error = stored.error().message;
                return;
            }
        }
        (void)w->connection.exec("COMMIT;");
        // Runs after the commit and before the finish, which takes the summary as an argument.
        auto summary = saved::import::summarize(w->connection, false, true);
        if (!summary.ok()) {
            error = summary.error().message;
            return;
        }
        // Both the writer and the summary are moved from here and must not be used afterwards.
        auto done = saved::fixture::finish_stated(std::move(w).value(), std::move(summary).value(), "completed");
        if (!done.ok()) error = done.error().message;
    }
    std::unique_ptr<testing::TempDir> dir;
    fs::path path;
    // Empty means that the document was finished and can be opened.
    std::string error;
};

Fixture& fixture() {
    // Built on the first call and then shared. Every benchmark calls it ahead of its loop, so the
    // build isn't timed.
    static Fixture f;
    return f;
}

// A reader whose derived table for the benchmark's queries is built.
saved::Reader& warm_reader() {
    // Opened once and kept for the whole run, so work a query leaves in this reader serves later
    // benchmarks too. The lambda itself only opens the document; BM_Page runs its own warming
    // query.
    static std::optional<saved::Reader> reader = [] {
        auto r = saved::Reader::open(fixture().path);
        return r.ok() ? std::optional<saved::Reader>(std::move(r).value()) : std::nullopt;
    }();
    return *reader;
}

// Text that fails to parse yields a default-built Query and no error.
saved::Query parse_query(const char* text) {
    auto q = saved::Query::from_json_text(text);
    return q.ok() ? std::move(q).value() : saved::Query{};
}

void BM_FirstQuery(benchmark::State& state) {
    if (!fixture().error.empty()) return state.SkipWithError(fixture().error.c_str());
    // The same text as entry 1 of kQueries, so this time can be set beside BM_Page/1.
    const saved::Query q = parse_query(R"({"scope":"files","sort":"size","descending":true})");
    for (auto _ : state) {
        state.PauseTiming();
        // A new reader per iteration makes each query a first one; with a shared reader only the
        // first iteration would build the table. Opening is kept off the clock.
        auto reader = saved::Reader::open(fixture().path);
        if (!reader.ok()) return state.SkipWithError(reader.error().message.c_str());
        state.ResumeTiming();
        auto page = reader->query(q);
        if (!page.ok()) return state.SkipWithError(page.error().message.c_str());
        benchmark::DoNotOptimize(page->total);
        state.PauseTiming();
        // Assigning an error destroys the open Reader while the timer is paused, so its teardown
        // isn't counted.
        reader = err(saved::invalid("closed"));
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FirstQuery)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Page(benchmark::State& state) {
    if (!fixture().error.empty()) return state.SkipWithError(fixture().error.c_str());
    // The benchmark argument is an index into this array, so reordering entries changes what a
    // given BM_Page/N means.
    static const char* kQueries[] = {
        R"({})",
        R"({"scope":"files","sort":"size","descending":true})",
        R"({"scope":"files","sort":"size","descending":true,"offset":50000})",
        R"({"scope":"review","sort":"name"})",
        R"({"search":"folder-13/doc"})",
        R"({"scope":"files","sort":"pages","before":90000})",
    };
    const char* text = kQueries[state.range(0)];
    state.SetLabel(text);
    const saved::Query q = parse_query(text);
    saved::Reader& reader = warm_reader();
    // Untimed first run: it pays for anything this query has to build and reports a failing query
    // before the loop starts.
    if (auto warm = reader.query(q); !warm.ok()) return state.SkipWithError(warm.error().message.c_str());
    for (auto _ : state) {
        auto page = reader.query(q);
        if (!page.ok()) return state.SkipWithError(page.error().message.c_str());
        benchmark::DoNotOptimize(page->records.size());
    }
}
// DenseRange includes both ends, giving six runs for six queries. A new entry needs a higher upper
// bound.
BENCHMARK(BM_Page)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

void BM_Ledger(benchmark::State& state) {
    if (!fixture().error.empty()) return state.SkipWithError(fixture().error.c_str());
    saved::Reader& reader = warm_reader();
    for (auto _ : state) {
        auto ledger = reader.report();
        if (!ledger.ok()) return state.SkipWithError(ledger.error().message.c_str());
        benchmark::DoNotOptimize(ledger->files);
    }
    // Counts records, not reports: 10 iterations give 1,000,000 items.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
}
BENCHMARK(BM_Ledger)->Unit(benchmark::kMillisecond);

void BM_Types(benchmark::State& state) {
    if (!fixture().error.empty()) return state.SkipWithError(fixture().error.c_str());
    saved::Reader& reader = warm_reader();
    for (auto _ : state) {
        // The fixture's paths end only in .pdf or .xlsx, so the result stays small however many
        // records are read.
        auto page = reader.types(0, 100);
        if (!page.ok()) return state.SkipWithError(page.error().message.c_str());
        benchmark::DoNotOptimize(page->total);
    }
}
BENCHMARK(BM_Types)->Unit(benchmark::kMillisecond);

void BM_Folders(benchmark::State& state) {
    if (!fixture().error.empty()) return state.SkipWithError(fixture().error.c_str());
    saved::Reader& reader = warm_reader();
    saved::folders::FolderQuery q;
    // The folder directly above the 97 folder-N directories; no record lies in it directly.
    q.location.path = "projects/2024";
    for (auto _ : state) {
        auto page = reader.folders(q);
        if (!page.ok()) return state.SkipWithError(page.error().message.c_str());
        benchmark::DoNotOptimize(page->total);
    }
}
BENCHMARK(BM_Folders)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
