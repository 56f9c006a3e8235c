// Report export of a saved scan: time and memory for 10,000 and 100,000
// records (results.csv, results.jsonl and the state file, each export into a
// new report folder).
//
//   bench_export --benchmark_filter=Export
//
// Counters: records/s, MB/s of results written, and peak resident growth
// during one export (flat in the record count when the export streams).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "pages.h"
#include "saved/export.h"
#include "saved/saved.h"
#include "saved/summary.h"
#include "support/saved_finish.h"
#include "support/temp_dir.h"

namespace {

using namespace quillmere;
namespace fs = std::filesystem;

// A mix of the records a scan stores: PDFs, workbooks, text with words,
// archive members and the odd discovery issue.
json::Value make_record(std::uint64_t i) {
    json::Value r = json::Value::object();
    r["recordType"] = json::Value("file");
    r["status"] = json::Value("ok");
    r["warnings"] = json::Value::array();
    r["sizeBytes"] = json::Value(std::uint64_t{100000} + i);
    r["modifiedUnixMs"] = json::Value(std::uint64_t{1700000000000} + i * 1000 + i % 1000);
    r["coverageIssue"] = json::Value(false);
    const std::string folder = "projects/2024/folder " + std::to_string(i % 97) + ", shared/";
    switch (i % 5) {
        case 0:
        case 1:
            r["relativePath"] = json::Value(folder + "document-" + std::to_string(i) + ".pdf");
            r["contentSha256"] = json::Value(std::string(64, "0123456789ABCDEF"[i % 16]));
            r["metrics"]["pdfPages"] = json::Value(i % 40 + 1);
            r["metrics"]["paperSizes"]["Letter"] = json::Value(i % 40 + 1);
            r["pageCount"] = pages::PageCount::pdf(i % 40 + 1, "11.3.0").to_json_value();
            break;
        case 2:
            r["relativePath"] = json::Value(folder + "=budget-" + std::to_string(i) + ".xlsx");
            r["metrics"]["xlsx"] = json::Value::object();
            for (const char* key : {"worksheetCount", "populatedCells", "populatedRows", "formulaCells",
                                    "hiddenPopulatedCells", "chartsheetCount"})
                r["metrics"]["xlsx"][key] = json::Value(i % 300);
            break;
        case 3:
            r["relativePath"] = json::Value(folder + "notes \"" + std::to_string(i) + "\".txt");
            r["status"] = json::Value("unsupported");
            r["wordCount"] = json::Value(i % 5000);
            r["warnings"].push_back(json::Value("Text layout is an estimate"));
            break;
        default:
            r["relativePath"] = json::Value(folder + "bundle.zip!/inner/part-" + std::to_string(i) + ".pdf");
            r["archive"]["path"] = json::Value(folder + "bundle.zip");
            r["archive"]["entries"].push_back(json::Value("inner/part-" + std::to_string(i) + ".pdf"));
            r["metrics"]["pdfPages"] = json::Value(std::uint64_t{1});
            break;
    }
    return r;
}

void write_scan(const fs::path& doc, std::uint64_t n) {
    auto w = saved::Writer::create(doc, doc.parent_path());
    if (!w.ok()) return;
    (void)w->connection.exec("BEGIN;");
    for (std::uint64_t i = 0; i < n; ++i) (void)w->append_value(make_record(i));
    (void)w->connection.exec("COMMIT;");
    auto summary = saved::import::summarize(w->connection, false, false);
    if (summary.ok()) (void)saved::fixture::finish_stated(std::move(*w), std::move(summary).value(), "completed");
}

// One saved scan per record count, built once (one transaction) in a child
// process, so that building it leaves this process's heap as it was and the
// resident growth of an export can be seen.
const fs::path& saved_scan(std::uint64_t n) {
    static std::map<std::uint64_t, std::unique_ptr<testing::TempDir>> dirs;
    static std::map<std::uint64_t, fs::path> paths;
    auto found = paths.find(n);
    if (found != paths.end()) return found->second;
    auto dir = std::make_unique<testing::TempDir>();
    const fs::path doc = dir->path() / "scan.quillmere";
    const pid_t child = ::fork();
    if (child == 0) {
        write_scan(doc, n);
        ::_exit(0);
    }
    int status = 0;
    if (child > 0) ::waitpid(child, &status, 0);
    dirs[n] = std::move(dir);
    return paths[n] = doc;
}

// Resident bytes now and the peak since the last reset, from /proc.
std::uint64_t status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size()));
    return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_Export(benchmark::State& state) {
    const std::uint64_t n = static_cast<std::uint64_t>(state.range(0));
    const fs::path& doc = saved_scan(n);
    testing::TempDir out;
    std::uint64_t run = 0, bytes = 0, growth_kib = 0;
    for (auto _ : state) {
        const fs::path report = out.path() / ("report-" + std::to_string(run++));
        reset_peak();
        const std::uint64_t before = status_kib("VmRSS");
        auto exported = saved::export_::export_controlled(doc, report, false, control::ScanControl());
        growth_kib = std::max(growth_kib, status_kib("VmHWM") - before);
        if (!exported.ok()) {
            state.SkipWithError(exported.error().message.c_str());
            return;
        }
        state.PauseTiming();
        bytes = fs::file_size(report / "results.csv") + fs::file_size(report / "results.jsonl");
        fs::remove_all(report);
        state.ResumeTiming();
    }
    state.counters["records/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["results_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["peak_rss_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
}
BENCHMARK(BM_Export)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same export in path order (the walk then follows the path index).
void BM_ExportPathOrder(benchmark::State& state) {
    const std::uint64_t n = static_cast<std::uint64_t>(state.range(0));
    const fs::path& doc = saved_scan(n);
    testing::TempDir out;
    std::uint64_t run = 0;
    for (auto _ : state) {
        const fs::path report = out.path() / ("report-" + std::to_string(run++));
        auto exported = saved::export_::export_controlled(doc, report, true, control::ScanControl());
        if (!exported.ok()) {
            state.SkipWithError(exported.error().message.c_str());
            return;
        }
        state.PauseTiming();
        fs::remove_all(report);
        state.ResumeTiming();
    }
    state.counters["records/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ExportPathOrder)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
