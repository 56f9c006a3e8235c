// Small Unicode text helpers shared by the record checks and the readers.
#pragma once

#include <string>
#include <string_view>

namespace quillmere::unicode {

// The full Unicode lower-case mapping of a UTF-8 text (root locale, no
// further folding). Invalid bytes map to U+FFFD.
std::string full_lower(std::string_view utf8);

// The full Unicode upper-case mapping of a UTF-8 text (root locale: "ß"
// becomes "SS", "i" becomes "I"). Invalid bytes map to U+FFFD.
std::string full_upper(std::string_view utf8);

// True when the text holds a C0 control, DEL or a C1 control
// (U+0000..U+001F, U+007F..U+009F).
bool has_control(std::string_view utf8);

}  // namespace quillmere::unicode

namespace quillmere::unicode {

// The text in Unicode Normalization Form C (ICU). Invalid bytes map to
// U+FFFD.
std::string nfc(std::string_view utf8);

// True when the two texts are canonically equivalent: equal bytes, or equal
// in Normalization Form C ("e" + U+0301 equals U+00E9).
bool canonically_equal(std::string_view a, std::string_view b);

}  // namespace quillmere::unicode
