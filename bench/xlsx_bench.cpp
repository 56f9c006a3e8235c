// The spreadsheet reader's figures:
//  - one worksheet of 1,000,000 numeric cells through the whole entry
//    (package, workbook, worksheet counter, layout, printable-page estimate)
//    on the calling thread, as MB/s of uncompressed worksheet XML, beside
//    python3-openpyxl's read-only iteration of the same file in the same run
//    ("openpyxl_s" and "speedup" = openpyxl's time / ours);
//  - the fit-to-page estimate of one 1,048,576 × 16,384 region (27 band
//    counts of each axis).
//
//   build/release/bench/bench_xlsx --benchmark_counters_tabular=true --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "support/stops.h"
#include "support/temp_dir.h"
#include "support/xlsx_writer.h"
#include "xlsx/counting.h"
#include "xlsx/estimate.h"

namespace {

using namespace quillmere;

constexpr unsigned kRows = 100'000;
constexpr unsigned kColumns = 10;

std::string column_name(unsigned c) {
    std::string s;
    for (++c; c > 0; c = (c - 1) / 26) s.insert(s.begin(), static_cast<char>('A' + (c - 1) % 26));
    return s;
}

// The workbook file, written once: 100,000 rows of 10 numeric cells with
// references, as spreadsheet programs write them; deflated.
struct NumericBook {
    testing::TempDir dir;
    std::filesystem::path path;
    std::size_t sheet_bytes = 0;

    NumericBook() {
        std::string body = "<sheetData>";
        body.reserve(40u * kRows * kColumns);
        for (unsigned r = 1; r <= kRows; ++r) {
            body += fmt::format(R"(<row r="{}" spans="1:{}">)", r, kColumns);
            for (unsigned c = 0; c < kColumns; ++c) {
                body += fmt::format(R"(<c r="{}{}"><v>{}.{}</v></c>)", column_name(c), r, r * 7 + c, c);
            }
            body += "</row>";
        }
        body += "</sheetData>";
        testing::XlsxBook book;
        book.sheet("Numbers", testing::worksheet(body));
        book.deflate = true;
        sheet_bytes = book.all_parts().at("xl/worksheets/sheet1.xml").size();
        path = dir.write("numbers.xlsx", book.build());
    }
};

const NumericBook& numeric_book() {
    static const NumericBook book;
    return book;
}

// Seconds openpyxl takes to iterate every cell of the book read-only; 0 when
// it cannot run.
double openpyxl_seconds() {
    static const double seconds = [] {
        const std::string command = fmt::format(
            "/usr/bin/python3 -c 'import sys, openpyxl\n"
            "wb = openpyxl.load_workbook(sys.argv[1], read_only=True)\n"
            "n = sum(1 for ws in wb.worksheets for row in ws.iter_rows() for c in row if c.value is not None)\n"
            "print(n)' '{}'",
            numeric_book().path.string());
        const auto start = std::chrono::steady_clock::now();
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) return 0.0;
        char buffer[64] = {};
        const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
        if (::pclose(pipe) != 0 || std::string(buffer, n) != fmt::format("{}\n", kRows * kColumns)) return 0.0;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }();
    return seconds;
}

void BM_EntryNumericSheet(benchmark::State& state) {
    const NumericBook& book = numeric_book();
    const double python = openpyxl_seconds();
    const pages::SpreadsheetProfile print;
    const auto counting = pages::SpreadsheetCountingProfile::estimate();
    const control::ScanControl scan("bench");
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto out = xlsx::counting::count_with_counting_profile(book.path, testing::without_deadline(scan),
                                                               print, counting);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!out.metrics || out.metrics->populated_cells != kRows * kColumns || !out.outcome.page_count) {
            state.SkipWithError("the workbook was not counted");
            return;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * book.sheet_bytes));
    state.counters["sheet_MB"] = static_cast<double>(book.sheet_bytes) / 1e6;
    const double ours = seconds / static_cast<double>(state.iterations());
    state.counters["MB_per_s"] = static_cast<double>(book.sheet_bytes) / 1e6 / ours;
    state.counters["openpyxl_s"] = python;
    state.counters["speedup"] = python > 0 ? python / ours : 0;
}
// Repeated: the machine is shared with other work, so the median is the figure.
BENCHMARK(BM_EntryNumericSheet)->Unit(benchmark::kMillisecond)->MinTime(2)->Repetitions(5);

void BM_FitToPageWholeSheet(benchmark::State& state) {
    // Sizes chosen so that the whole sheet fits at 10 percent but not at
    // full size: the estimate bisects all 24 steps over both axes.
    xlsx::SheetMetrics sheet{"All", "visible", 1};
    xlsx::layout::SheetLayout& layout = sheet.layout;
    layout.populated = layout.visible_populated =
        xlsx::layout::Rect{1, 1, xlsx::layout::kMaxColumn, xlsx::layout::kMaxRow};
    layout.default_column_width = 100;
    layout.default_row_height = 5;
    layout.fit_to_page = true;
    auto metrics = *xlsx::XlsxMetrics::from_sheets(std::nullopt, std::nullopt, {sheet}, {});
    pages::SpreadsheetProfile print;
    print.saved_print_layout = true;
    const auto work = testing::without_deadline(control::ScanControl("bench"));
    for (auto _ : state) {
        auto count = xlsx::layout::workbook(metrics, print, work);
        if (!count || count->method_version != "quillmere-spreadsheet/2") {
            state.SkipWithError("the estimate failed");
            return;
        }
        benchmark::DoNotOptimize(count);
    }
}
BENCHMARK(BM_FitToPageWholeSheet)->Unit(benchmark::kMillisecond)->MinTime(1)->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
