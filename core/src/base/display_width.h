// Display widths of Unicode scalar values in fixed-pitch cells, one scalar
// value at a time (no grapheme clustering), in the non-CJK context.
//
//   U+0000..U+001F and U+007F..U+009F: 0 cells; U+0020..U+007E: 1 cell;
//   from U+00A0 on: the generated table (display_width_table.inc): 0 for
//   combining marks and zero-width format characters, 2 for East Asian Wide
//   and Fullwidth characters, 1 otherwise (Ambiguous characters count 1).
#pragma once

#include <cstdint>
#include <string_view>

namespace quillmere::display_width {

// Names the table, its Unicode version and the rule. Stored in page-count
// records ("widthMethod"): it changes only with a new table.
inline constexpr std::string_view kLabel = "quillmere-width/15.0.0 scalar non-CJK";
inline constexpr std::string_view kUnicodeVersion = "15.0.0";

// Cells of one scalar value (values above U+10FFFF and surrogates count 1).
unsigned of(char32_t c) noexcept;

}  // namespace quillmere::display_width
