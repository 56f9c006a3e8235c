// Fuzzes the XLS reader with whole files: any input must give metrics or one
// error with a non-empty message; the counts must add up.
#include <cstddef>
#include <cstdint>

#include "support/fuzz_input.h"
#include "xlsx/biff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillmere;
    const auto path = testing::fuzz::write_input("in.xls", data, size);
    const control::WorkControl work = testing::fuzz::work();
    auto metrics = xlsx::biff::read(path, work);
    if (!metrics.ok()) {
        // A stop here can only be the fuzzing deadline: a slow input is a finding.
        if (metrics.error().message.empty() || metrics.error().status == scan::Status::Ok ||
            metrics.error().message.rfind("Document work stopped", 0) == 0)
            __builtin_trap();
        return 0;
    }
    std::uint64_t cells = 0;
    for (const auto& sheet : metrics->sheets) {
        cells += sheet.populated_cells;
        if (sheet.hidden_populated_cells > sheet.populated_cells || sheet.formula_cells > sheet.populated_cells)
            __builtin_trap();
    }
    if (cells != metrics->populated_cells || metrics->worksheet_count != metrics->sheets.size()) __builtin_trap();
    return 0;
}
