// The XLS reader on 200 workbooks at the model's limits: 16,384 cell slots
// over four sheets (numbers in MULRK runs, shared-string text, SUM
// formulas), against python3-xlrd opening the same files and reading every
// cell value in one process.
//
//   bench_xls --benchmark_min_time=2
//
// Read:  xlsx::biff::read of every file: container, record walk, rebuilt
//        image, cell decoding, comparison and geometry.
// Walk:  the record walk alone over the Workbook streams held in memory.
// Decode: the cell decoder alone over the walk's rebuilt images.
// The Read benchmark runs xlrd once after its timed loop (when
// /usr/bin/python3 has it) and reports xlrd's files per second and the
// speedup per file.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/biff_writer.h"
#include "support/stops.h"
#include "support/temp_dir.h"
#include "xlsx/biff.h"
#include "xlsx/biff_cells.h"

namespace {

using namespace quillmere;
namespace b = quillmere::testing::biff;

constexpr int kFiles = 200;

// Four sheets of 64 rows × 64 columns: 48 numbers, 10 shared strings and 6
// formulas per row (1,536 formulas of 17 token bytes fill most of the
// 32,768-byte formula budget); 512 distinct strings per workbook.
b::Book workbook(int seed) {
    b::Book book;
    for (int i = 0; i < 512; ++i) book.string("text " + std::to_string(seed) + "-" + std::to_string(i));
    for (int sheet = 0; sheet < 4; ++sheet) {
        b::Sheet& s = book.sheet("Sheet" + std::to_string(sheet + 1));
        s.rows = true;
        for (std::uint16_t r = 0; r < 64; ++r) {
            std::vector<std::uint32_t> rks;
            for (int c = 0; c < 48; ++c) rks.push_back(b::rk_int(seed * 1000 + r * 48 + c));
            s.mulrk(r, 0, rks);
            for (std::uint16_t c = 48; c < 58; ++c)
                s.labelsst(r, c, static_cast<std::uint32_t>((r * 10 + c + sheet) % 512));
            for (std::uint16_t c = 58; c < 64; ++c)
                s.formula(r, c, b::ptg::area(r, r, 0, 2) + b::ptg::sum_attr() + b::ptg::int_(1) + b::ptg::add(),
                          3.0 * (seed + r) + 4);
        }
    }
    return book;
}

struct Fixture {
    quillmere::testing::TempDir dir;
    std::vector<std::filesystem::path> paths;
    std::vector<std::string> streams;

    Fixture() {
        for (int i = 0; i < kFiles; ++i) {
            b::Book book = workbook(i);
            streams.push_back(book.stream());
            paths.push_back(dir.write("book" + std::to_string(i) + ".xls", book.file()));
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Seconds xlrd takes to open every file and read every cell value, timed
// inside one python3 process; negative when it cannot run.
double xlrd_seconds(const Fixture& f) {
    std::string script = f.dir.path() / "xlrd_read.py";
    FILE* out = std::fopen(script.c_str(), "w");
    if (out == nullptr) return -1;
    std::fputs(
        "import sys, time, xlrd\n"
        "start = time.perf_counter()\n"
        "cells = 0\n"
        "for path in sys.argv[1:]:\n"
        "    book = xlrd.open_workbook(path)\n"
        "    for s in book.sheets():\n"
        "        for r in range(s.nrows):\n"
        "            for v in s.row_values(r):\n"
        "                cells += 1\n"
        "print(time.perf_counter() - start, cells)\n",
        out);
    std::fclose(out);
    std::string command = "/usr/bin/python3 " + script;
    for (const auto& p : f.paths) command += " " + p.string();
    command += " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    double seconds = -1;
    unsigned long long cells = 0;
    if (std::fscanf(pipe, "%lf %llu", &seconds, &cells) != 2) seconds = -1;
    if (::pclose(pipe) != 0) seconds = -1;
    return seconds;
}

void BM_Read(benchmark::State& state) {
    Fixture& f = fixture();
    const auto work = testing::without_deadline(control::ScanControl("xls-bench"));
    std::uint64_t cells = 0;
    double seconds = 0;
    std::uint64_t files = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (const auto& path : f.paths) {
            auto m = xlsx::biff::read(path, work);
            if (!m.ok()) {
                state.SkipWithError(m.error().message.c_str());
                return;
            }
            cells += m->populated_cells;
            benchmark::DoNotOptimize(m);
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        files += f.paths.size();
    }
    state.counters["files_per_s"] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
    state.counters["cells"] = static_cast<double>(cells / state.iterations());
    double ours = seconds / static_cast<double>(files);
    double theirs = xlrd_seconds(f);
    if (theirs > 0) {
        state.counters["xlrd_files_per_s"] = kFiles / theirs;
        state.counters["speedup"] = (theirs / kFiles) / ours;
    }
}
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond);

void BM_Walk(benchmark::State& state) {
    Fixture& f = fixture();
    const auto work = testing::without_deadline(control::ScanControl("xls-bench"));
    for (auto _ : state) {
        for (const auto& stream : f.streams) {
            auto walked = xlsx::biff::project(stream, work);
            benchmark::DoNotOptimize(walked);
        }
    }
    state.counters["files_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * f.streams.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Walk)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
    Fixture& f = fixture();
    const auto work = testing::without_deadline(control::ScanControl("xls-bench"));
    std::vector<std::string> images;
    for (const auto& s : f.streams) images.push_back(xlsx::biff::project(s, work)->image);
    for (auto _ : state)
        for (const auto& image : images) benchmark::DoNotOptimize(xlsx::cells::builtin().decode(image, work));
    state.counters["files_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * images.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
