#include "base/display_width.h"

#include <algorithm>

namespace quillmere::display_width {
namespace {

struct WidthRange {
    char32_t first;
    char32_t last;
    unsigned char width;
};

#include "base/display_width_table.inc"

static_assert(kTableLabel == kLabel, "regenerate the width table together with its label");
static_assert(kTableUnicodeVersion == kUnicodeVersion);

}  // namespace

unsigned of(char32_t c) noexcept {
    if (c < 0x20) return 0;
    if (c < 0x7F) return 1;
    if (c < 0xA0) return 0;
    if (c < kRanges[0].first) return 1;
    const auto* end = std::end(kRanges);
    const auto* it = std::upper_bound(std::begin(kRanges), end, c,
                                      [](char32_t v, const WidthRange& r) { return v < r.first; });
    // `it` is the first range starting after c; the one before may hold it.
    --it;
    return c <= it->last ? it->width : 1;
}

}  // namespace quillmere::display_width
