// PDF measurement over 500 generated files.
//
//   bench_pdf --benchmark_filter=PerFile   per-file cost of pdf::measure, of
//                                          qpdf's own count in this process,
//                                          of `qpdf --show-npages` and of the
//                                          process start (`qpdf --version`)
//   bench_pdf --benchmark_filter=Folder    the whole folder with 4 parser
//                                          threads through the one-PDF gate,
//                                          with 1 thread, and with 4 processes
//                                          (each with its own gate)
//   bench_pdf --benchmark_filter=Walk      one plain page tree of 100,000
//                                          pages: processor time per page of
//                                          the count alone, of the count with
//                                          the paper-size walk, and of the walk
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include <qpdf/qpdf-c.h>

#include "control.h"
#include "pdf/pdf.h"
#include "support/pdf_writer.h"
#include "support/stops.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using quillmere::testing::PdfBuildOptions;
using quillmere::testing::PdfNode;
using quillmere::testing::PdfXref;

constexpr std::size_t kFiles = 500;

// 500 files of 1 to 60 pages: Letter or A4, flat or in groups of ten below
// intermediate nodes, every third with a cross-reference stream, every
// eleventh with a table that needs recovery.
struct Folder {
    quillmere::testing::TempDir dir;
    std::vector<std::filesystem::path> files;

    Folder() {
        for (std::size_t i = 0; i < kFiles; ++i) {
            const std::size_t pages = 1 + (i * 7) % 60;
            const std::string box = i % 2 == 0 ? "/MediaBox [0 0 612 792]" : "/MediaBox [0 0 595 842]";
            PdfBuildOptions options;
            if (i % 3 == 0) options.xref = PdfXref::Stream;
            if (i % 11 == 0) options.xref = PdfXref::WrongOffsets;
            PdfNode root = quillmere::testing::pdf_pages({});
            if (i % 5 == 0) {
                PdfNode group = quillmere::testing::pdf_pages({}, box);
                for (std::size_t p = 0; p < pages; ++p) {
                    group.kids.push_back(quillmere::testing::pdf_page(""));
                    if (group.kids.size() == 10 || p + 1 == pages) {
                        root.kids.push_back(group);
                        group.kids.clear();
                    }
                }
            } else {
                for (std::size_t p = 0; p < pages; ++p) root.kids.push_back(quillmere::testing::pdf_page(box));
            }
            files.push_back(dir.write("f" + std::to_string(i) + ".pdf", quillmere::testing::pdf_document(root, options)));
        }
    }
};

const Folder& folder() {
    static const Folder instance;
    return instance;
}

std::uint64_t measure_range(std::size_t begin, std::size_t end, std::size_t step) {
    std::uint64_t pages = 0;
    const auto work = quillmere::testing::without_deadline(quillmere::control::ScanControl());
    for (std::size_t i = begin; i < end; i += step) {
        quillmere::pdf::Measurement m = quillmere::pdf::measure(folder().files[i], work, std::nullopt);
        if (!m.counted) std::abort();
        pages += m.counted->first;
    }
    return pages;
}

// Runs a program with its output discarded, waits for it and returns the
// processor time (user + system, seconds) it used.
double run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Seconds per file, shown as a time per file.
benchmark::Counter per_file(double seconds, benchmark::IterationCount iterations) {
    return benchmark::Counter(seconds / (static_cast<double>(kFiles) * static_cast<double>(iterations)));
}

const char* const kQpdf = "/usr/bin/qpdf";

// Processor time per file is the figure to compare: `qpdf --show-npages`
// minus `qpdf --version` is what qpdf spends on one file after its process
// has started.
void PerFile_Measure(benchmark::State& state) {
    folder();
    for (auto _ : state) benchmark::DoNotOptimize(measure_range(0, kFiles, 1));
    state.counters["per_file_s"] = benchmark::Counter(static_cast<double>(kFiles) * state.iterations(),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void PerFile_QpdfShowNpages(benchmark::State& state) {
    if (!std::filesystem::exists(kQpdf)) return state.SkipWithError("qpdf is not installed");
    folder();
    double cpu = 0;
    for (auto _ : state) {
        for (const auto& file : folder().files) cpu += run({kQpdf, "--show-npages", file.string()});
    }
    state.counters["child_cpu_per_file_s"] = per_file(cpu, state.iterations());
}

void PerFile_QpdfProcessStart(benchmark::State& state) {
    if (!std::filesystem::exists(kQpdf)) return state.SkipWithError("qpdf is not installed");
    double cpu = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kFiles; ++i) cpu += run({kQpdf, "--version"});
    }
    state.counters["child_cpu_per_file_s"] = per_file(cpu, state.iterations());
}

// What `qpdf --show-npages` does after its start, in this process: open the
// file and count the pages of its page tree (through qpdf's C interface).
void PerFile_QpdfLibrary(benchmark::State& state) {
    folder();
    for (auto _ : state) {
        for (const auto& file : folder().files) {
            qpdf_data q = qpdf_init();
            qpdf_set_suppress_warnings(q, QPDF_TRUE);
            if ((qpdf_read(q, file.c_str(), nullptr) & QPDF_ERRORS) != 0 || qpdf_get_num_pages(q) <= 0) std::abort();
            qpdf_cleanup(&q);
        }
    }
    state.counters["per_file_s"] = benchmark::Counter(static_cast<double>(kFiles) * state.iterations(),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The folder split over `threads` threads of this process; every call goes
// through the process-wide gate.
void Folder_Threads(benchmark::State& state) {
    folder();
    const auto threads = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        std::vector<std::thread> pool;
        for (std::size_t t = 0; t < threads; ++t) pool.emplace_back([t, threads] { measure_range(t, kFiles, threads); });
        for (auto& thread : pool) thread.join();
    }
}

// The folder split over 4 child processes: the same work without sharing a
// gate, which is what the gate costs a folder of PDFs.
void Folder_FourProcesses(benchmark::State& state) {
    folder();
    constexpr std::size_t kProcesses = 4;
    for (auto _ : state) {
        std::vector<pid_t> children;
        for (std::size_t p = 0; p < kProcesses; ++p) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                measure_range(p, kFiles, kProcesses);
                ::_exit(0);
            }
            children.push_back(pid);
        }
        for (pid_t pid : children) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
        }
    }
}

double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// 100,000 pages below one /Pages node, each with its own /MediaBox: the
// shape of the large files that used to exhaust a scan's memory.
void Walk_PlainTree(benchmark::State& state) {
    constexpr std::size_t kPages = 100000;
    static const quillmere::testing::TempDir dir;
    static const std::filesystem::path path = [] {
        const auto p = dir.path() / "plain.pdf";
        if (!quillmere::testing::write_pdf_flat(p, kPages)) std::abort();
        return p;
    }();
    const auto work = quillmere::control::WorkControl(quillmere::control::ScanControl(),
                                                      quillmere::control::Duration::from_secs(600));
    double count = 0;
    double measure = 0;
    for (auto _ : state) {
        const double start = thread_cpu_seconds();
        quillmere::pdf::NativeCount counted = quillmere::pdf::read_pdf(path, work, std::nullopt, nullptr);
        const double middle = thread_cpu_seconds();
        quillmere::pdf::Measurement measured = quillmere::pdf::measure(path, work, std::nullopt);
        const double end = thread_cpu_seconds();
        if (counted.pages != kPages || !measured.counted || measured.counted->second.count("Letter") != kPages) {
            std::abort();
        }
        count += middle - start;
        measure += end - middle;
    }
    const double pages = static_cast<double>(kPages) * static_cast<double>(state.iterations());
    state.counters["count_per_page_s"] = benchmark::Counter(count / pages);
    state.counters["measure_per_page_s"] = benchmark::Counter(measure / pages);
    state.counters["walk_per_page_s"] = benchmark::Counter((measure - count) / pages);
}

BENCHMARK(PerFile_Measure)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(PerFile_QpdfLibrary)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(PerFile_QpdfShowNpages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(PerFile_QpdfProcessStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Folder_Threads)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(Folder_FourProcesses)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(Walk_PlainTree)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
