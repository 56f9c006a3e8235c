// Error forms and unit tests shared by the DOC route's sources (not part of
// the module's interface).
#pragma once

#include <string>
#include <string_view>

#include "doc_native.h"

namespace quillmere::office::doc::native::detail {

inline Err<xlsx::Error> refuse(std::string_view reason) { return err(unavailable(reason)); }
inline Err<xlsx::Error> fail(scan::Status status, std::string_view message) {
    return err(xlsx::Error{status, std::string(message)});
}

constexpr bool high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
constexpr bool low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The first unit that breaks UTF-16 pairing (a high surrogate not followed
// by a low one, or a low one alone), or `units.size()`.
inline std::size_t unpaired(std::u16string_view units) {
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (high_surrogate(units[i])) {
            if (i + 1 >= units.size() || !low_surrogate(units[i + 1])) return i;
            ++i;
        } else if (low_surrogate(units[i])) {
            return i;
        }
    }
    return units.size();
}

}  // namespace quillmere::office::doc::native::detail
