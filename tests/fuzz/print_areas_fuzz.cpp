// Fuzzes the print-area reader: the input up to its first NUL byte is the
// sheet's name, the rest the print-area text. Every rectangle given back
// must be a plain, ordered range inside the sheet, at most 64 of them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "xlsx/areas.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillmere::xlsx::layout;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = std::min(input.find('\0'), input.size());
    const std::string_view sheet = input.substr(0, cut);
    const std::string_view text = input.substr(std::min(cut + 1, input.size()));
    auto found = areas(text, sheet);
    if (!found) {
        if (found.error().empty()) __builtin_trap();
        return 0;
    }
    if (found->empty() || found->size() > kMaxPrintRanges) __builtin_trap();
    for (const Rect& r : *found) {
        if (r.left_column < 1 || r.left_column > r.right_column || r.right_column > kMaxColumn) __builtin_trap();
        if (r.first_row < 1 || r.first_row > r.last_row || r.last_row > kMaxRow) __builtin_trap();
    }
    return 0;
}
