// The XLSB reader over the largest workbook its allowance admits: 16,384
// cells (shared strings in a wrapping format, so that the sheet's geometry
// is materialized), 32,768 row records and 4,096 shared strings of 64 units
// (262,144 string units, every cell referring to 256 bytes of text). The
// figure asked of it: under 20 ms per file on one core.
#include <benchmark/benchmark.h>

#include <string>

#include "control.h"
#include "support/biff12_writer.h"
#include "support/temp_dir.h"
#include "xlsx/xlsb.h"

namespace {

using namespace quillmere;
namespace b12 = testing::biff12;

constexpr std::uint32_t kRows = 32768;
// Must equal half of kRows, since the constructor puts a cell only in even rows; the whole-file
// benchmark fails its run on a different count.
constexpr std::uint32_t kCells = 16384;
constexpr std::uint32_t kItems = 4096;
constexpr std::size_t kUnits = 64;

// Each call makes a new control with a limit of 3600 seconds, far above what one read is expected
// to take.
control::WorkControl work() {
    control::ScanControl scan("bench");
    return control::WorkControl(scan, control::Duration::from_secs(3600));
}

struct Workbook {
    testing::TempDir dir;
    std::filesystem::path path;
    b12::Package package;

    Workbook() {
        std::vector<b12::SharedItem> items;
        for (std::uint32_t k = 0; k < kItems; ++k) {
            std::string text = "Item " + std::to_string(k) + " ";
            // The longest prefix, "Item 4095 ", has 10 characters, so this only pads, and the
            // number keeps each string distinct.
            text.resize(kUnits, 'x');
            items.push_back({text});
        }
        b12::SheetSpec sheet;
        sheet.rows.reserve(kRows);
        for (std::uint32_t r = 0; r < kRows; ++r) {
            b12::Row row{.number = r};
            // One cell in every second row, over eight columns.
            if (r % 2 == 0) {
                // Row 10 gets string 5 in column 2. String 4095 falls in row 8190 and row 8192
                // starts again at string 0, so each string is used by four cells.
                b12::Cell c = b12::shared(r % 8, (r / 2) % kItems);
                // Has to match the position of the wrapping format in styles.cell_formats, which
                // is appended below.
                c.style = 1;
                row.cells.push_back(c);
            }
            sheet.rows.push_back(std::move(row));
        }
        b12::StylesSpec styles;
        styles.cell_formats.push_back(b12::Xf{.flags = b12::kDefaultXfFlags | b12::kWrap});
        package = b12::Package::workbook({{{.name = "Data"}, sheet}}, styles, items);
        path = dir.write("maximal.xlsb", package.build());
    }
};

const Workbook& workbook() {
    // Built on the first call and shared by both benchmarks, which ask for it before their timed
    // loops so that generation is not measured.
    static const Workbook w;
    return w;
}

void BM_MaximalWorkbook(benchmark::State& state) {
    const Workbook& w = workbook();
    for (auto _ : state) {
        auto metrics = xlsx::xlsb::read(w.path, work());
        // The order matters: metrics is dereferenced only once ok() holds. A geometry_reason also
        // ends the run, since the figure is meant to include the sheet's geometry.
        if (!metrics.ok() || metrics->populated_cells != kCells || metrics->sheets[0].layout.geometry_reason) {
            state.SkipWithError(metrics.ok() ? "unexpected metrics" : metrics.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(metrics);
    }
    // One item is one whole file, so the reported rate is files per second.
    state.SetItemsProcessed(state.iterations());
    state.counters["cells"] = kCells;
    state.counters["rows"] = kRows;
}
BENCHMARK(BM_MaximalWorkbook)->Unit(benchmark::kMillisecond);

// The worksheet part alone, already in memory.
void BM_MaximalWorksheetPart(benchmark::State& state) {
    const Workbook& w = workbook();
    b12::Package copy = w.package;
    const std::string part = *copy.find("xl/worksheets/sheet1.bin");
    const std::string styles_part = *copy.find("xl/styles.bin");
    const std::string strings_part = *copy.find("xl/sharedStrings.bin");
    xlsx::xlsb::Allowance setup;
    // Styles come first because reading the strings needs their fonts; both stay outside the timed
    // loop.
    auto styles = xlsx::xlsb::styles(styles_part, setup, work());
    auto strings = xlsx::xlsb::strings(strings_part, styles->fonts, setup, work());
    const xlsx::xlsb::Sheet entry{.relationship = "rId1", .name = "Data", .tab = 1};
    for (auto _ : state) {
        // Fresh for each pass, so that no pass starts from what an earlier one used up.
        xlsx::xlsb::Allowance allowance;
        std::uint64_t references = 0;
        auto sheet = xlsx::xlsb::sheet(part, entry, *styles, *strings, references, allowance, work());
        if (!sheet.ok()) {
            state.SkipWithError(sheet.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(sheet);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * part.size()));
}
BENCHMARK(BM_MaximalWorksheetPart)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
