// Fuzzes the source-text reader (encodings, words, layout) and the delimited
// reader in table mode (encodings, CSV parser). The first byte picks the
// reader and the wrap setting; the rest is the file.
#include <cstddef>
#include <cstdint>

#include "delimited.h"
#include "support/fuzz_input.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillmere;
    const std::uint8_t choice = size > 0 ? data[0] : 0;
    const std::uint8_t* body = size > 0 ? data + 1 : data;
    const std::size_t length = size > 0 ? size - 1 : 0;
    pages::TextProfile profile;
    profile.wrap = (choice & 4) == 0;
    profile.tab_width = (choice & 8) ? 8 : 4;
    switch (choice % 3) {
        case 0: {
            const auto path = testing::fuzz::write_input("in.txt", body, length);
            const readers::TextCounts counts = text::source_counts(path, testing::fuzz::work(), profile, true);
            testing::fuzz::check_outcome(counts.outcome);
            if ((counts.outcome.status == scan::Status::Ok) != counts.words.has_value()) __builtin_trap();
            break;
        }
        default: {
            pages::DelimitedProfile table;
            table.mode = pages::DelimitedMode::Table;
            table.column_width_cells = 1 + (choice >> 4) * 13;
            const auto path = testing::fuzz::write_input(choice % 3 == 1 ? "in.csv" : "in.tsv", body, length);
            testing::fuzz::check_outcome(delimited::count_controlled(path, testing::fuzz::work(), table, profile));
            break;
        }
    }
    return 0;
}
