/*
 * Maps case, normalises and screens UTF-8 text, using ICU for everything but the control-character
 * scan. The ICU functions convert to UTF-16, transform there and convert back; no state is kept
 * between calls.
 */
#include "base/unicode.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace quillmere::unicode {

namespace {

enum class Case : bool { Lower, Upper };

std::string mapped(std::string_view utf8, Case to) {
    icu::UnicodeString s =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    // The root locale makes the result independent of the machine's settings; a Turkish locale
    // would lower-case "I" to a dotless i.
    if (to == Case::Lower) {
        s.toLower(icu::Locale::getRoot());
    } else {
        s.toUpper(icu::Locale::getRoot());
    }
    std::string out;
    s.toUTF8String(out);
    return out;
}

}  // namespace

std::string full_lower(std::string_view utf8) { return mapped(utf8, Case::Lower); }

std::string full_upper(std::string_view utf8) { return mapped(utf8, Case::Upper); }

bool has_control(std::string_view utf8) {
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        // Bytes of multi-byte sequences are 0x80 or higher, so this test matches only real
        // one-byte controls.
        if (b < 0x20 || b == 0x7f) return true;
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (b == 0xc2 && i + 1 < utf8.size()) {
            const auto next = static_cast<unsigned char>(utf8[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;
        }
    }
    return false;
}

}  // namespace quillmere::unicode

// ---------------------------------------------------------------- normalisation

#include <unicode/normalizer2.h>

namespace quillmere::unicode {

std::string nfc(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    icu::UnicodeString s =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    std::string out;
    // If ICU cannot supply its NFC normalizer, the text comes back unnormalised rather than as an
    // error.
    if (U_FAILURE(status)) {
        s.toUTF8String(out);
        return out;
    }
    icu::UnicodeString normal = normalizer->normalize(s, status);
    if (U_FAILURE(status)) normal = s;
    normal.toUTF8String(out);
    return out;
}

bool canonically_equal(std::string_view a, std::string_view b) {
    // Identical bytes settle the answer without two ICU normalisations.
    if (a == b) return true;
    return nfc(a) == nfc(b);
}

}  // namespace quillmere::unicode
