// Scan throughput: a generated tree of small files scanned with readers
// that do no work, so the figures show discovery, dispatch, the per-file
// checks (metadata, safe open, change check) and the collector alone.
//
//   bench_scan                      20,000 files, 1 / 4 / 16 parser threads
//   bench_scan --benchmark_filter=Files/5000   the same tree shape, fewer files
//
// Counters: files_per_second, peak_rss_mib (the process's peak resident set
// during the scan; the tree is generated before it is reset) and
// sampled_peak_mib (what the scan's own memory monitor saw).
#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <string>

#include "readers.h"
#include "scan.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace quillmere;

// 100 files per folder, folders two levels deep.
const fs::path& tree(std::size_t files) {
    static std::map<std::size_t, std::unique_ptr<testing::TempDir>> trees;
    auto& slot = trees[files];
    if (!slot) {
        slot = std::make_unique<testing::TempDir>();
        for (std::size_t i = 0; i < files; ++i) {
            fs::path folder = slot->path() / ("d" + std::to_string(i / 1000)) / ("e" + std::to_string(i / 100));
            if (i % 100 == 0) fs::create_directories(folder);
            std::ofstream(folder / ("f" + std::to_string(i) + ".txt")) << "file " << i << "\n";
        }
    }
    return slot->path();
}

const readers::Table& trivial_readers() {
    static const readers::Table table = [] {
        readers::Table t = readers::installed();
        t.text = [](const readers::Path&, const readers::Work& work, const pages::TextProfile&, bool) {
            readers::TextCounts counts;
            counts.outcome.status = work.check() ? scan::Status::Cancelled : scan::Status::Ok;
            return counts;
        };
        return t;
    }();
    return table;
}

std::uint64_t peak_rss_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_Scan(benchmark::State& state) {
    const std::size_t files = static_cast<std::size_t>(state.range(0));
    const fs::path& root = tree(files);
    scan::Environment env{&trivial_readers(), nullptr};
    std::uint64_t peak = 0;
    std::uint64_t sampled = 0;
    reset_peak_rss();
    for (auto _ : state) {
        scan::ScanOptions options;
        options.concurrency = static_cast<std::uint64_t>(state.range(1));
        std::uint64_t seen = 0;
        auto result = scan::scan_in_process(
            root, std::nullopt, std::nullopt, options,
            [&](const scan::FileRecord&) -> Result<void, scan::Error> {
                ++seen;
                return {};
            },
            env);
        if (!result.ok() || seen != files || result.value().outcomes["ok"] != files) {
            state.SkipWithError("scan did not count every file");
            return;
        }
        sampled = std::max(sampled, result.value().sampled_peak_memory_bytes);
    }
    peak = peak_rss_bytes();
    state.counters["files_per_second"] =
        benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_rss_mib"] = static_cast<double>(peak) / (1024.0 * 1024.0);
    state.counters["sampled_peak_mib"] = static_cast<double>(sampled) / (1024.0 * 1024.0);
}

BENCHMARK(BM_Scan)
    ->ArgNames({"Files", "threads"})
    ->Args({20000, 1})
    ->Args({20000, 4})
    ->Args({20000, 16})
    ->Args({5000, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
