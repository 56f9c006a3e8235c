// Fuzzes the spreadsheet entry on its standard route: a workbook file read,
// its printable pages estimated (Standard pages, then the saved print
// layout) with the standard grid as the fallback. With the first byte even
// the rest is the file; with it odd the rest lists parts separated by NUL
// bytes, each "name\1content", built into a well-formed ZIP (deflated when
// bit 1 is set), so that the fuzzer works on the workbook's XML.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/fuzz_input.h"
#include "xlsx/counting.h"

namespace {

using namespace quillmere;

// The entry's contract: metrics exactly with Ok; a failure has one message
// and nothing else; a count always comes with metrics.
void check(const readers::SheetCounts& out) {
    if (out.outcome.status == scan::Status::Timeout) __builtin_trap();
    if ((out.outcome.status == scan::Status::Ok) != out.metrics.has_value()) __builtin_trap();
    if (!out.metrics && (out.outcome.page_count || out.outcome.messages.size() != 1)) __builtin_trap();
    if (out.metrics) {
        std::uint64_t cells = 0;
        for (const auto& s : out.metrics->sheets) cells += s.populated_cells;
        if (cells != out.metrics->populated_cells) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t choice = size > 0 ? data[0] : 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + (size > 0), size > 0 ? size - 1 : 0);
    const std::string bytes = choice & 1 ? testing::fuzz::package_from_parts(rest, choice & 2, 64) : std::string(rest);
    const auto path = testing::fuzz::write_input("in.xlsx", reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                 bytes.size());
    pages::SpreadsheetProfile print;
    check(xlsx::counting::count_with_counting_profile(path, testing::fuzz::work(), print,
                                                      pages::SpreadsheetCountingProfile::estimate()));
    print.saved_print_layout = true;
    print.include_hidden = true;
    check(xlsx::counting::count_with_counting_profile(path, testing::fuzz::work(), print,
                                                      pages::SpreadsheetCountingProfile::estimate()));
    return 0;
}
