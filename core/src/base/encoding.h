// Text encodings: UTF-8 helpers, UTF-16, and the decoders of the WHATWG
// Encoding Standard behind its labels (tables in encoding_tables.h,
// generated from the standard's index data).
//
//   const encoding::Encoding* e = encoding::for_label("ISO-8859-1");   // windows-1252
//   auto text = encoding::decode(*e, bytes);     // fatal: malformed input is an error
//
// Decoding is always fatal (no replacement characters) and never looks at a
// byte-order mark: callers that honour one strip it first (bom_override).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quillmere::encoding {

// ---------------------------------------------------------------- UTF-8

// True when the bytes are UTF-8 as a whole (no surrogates, no overlongs,
// nothing above U+10FFFF).
bool valid_utf8(std::string_view bytes) noexcept;

// The scalar value at bytes[i], advancing i. Never reads past the end: an
// invalid or truncated sequence yields U+FFFD and advances one byte.
inline char32_t next_scalar(std::string_view bytes, std::size_t& i) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    const unsigned char b0 = p[i];
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    auto cont = [&](std::size_t k) { return i + k < n && (p[i + k] & 0xC0) == 0x80; };
    if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
        char32_t c = (char32_t(b0 & 0x1F) << 6) | (p[i + 1] & 0x3F);
        i += 2;
        return c;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
        char32_t c = (char32_t(b0 & 0x0F) << 12) | (char32_t(p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
        if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
            i += 3;
            return c;
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
        char32_t c = (char32_t(b0 & 0x07) << 18) | (char32_t(p[i + 1] & 0x3F) << 12) |
                     (char32_t(p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
        if (c >= 0x10000 && c <= 0x10FFFF) {
            i += 4;
            return c;
        }
    }
    ++i;
    return 0xFFFD;
}

void append_utf8(std::string& out, char32_t c);

// Characters a text may hold besides U+0020 and above (less U+007F..U+009F).
enum class Controls : std::uint8_t {
    TabLineEnds,           // TAB, LF, CR
    TabLineEndsFormFeed,   // TAB, LF, FF, CR
};

// True when a valid UTF-8 text holds a control character the rule does not
// allow: U+0000..U+001F other than the allowed ones, or U+007F..U+009F.
bool has_forbidden_control(std::string_view utf8, Controls allowed) noexcept;

// True for the White_Space characters (U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c) noexcept;

// The text without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view utf8) noexcept;

// ---------------------------------------------------------------- UTF-16

enum class Endian : std::uint8_t { Little, Big };

struct Utf16Fault {
    std::size_t offset = 0;      // byte offset of the offending code unit
    std::uint16_t unit = 0;      // the unpaired surrogate
    // "Unpaired UTF-16 surrogate 0xD800 at byte 4"
    std::string text() const;
};

// Strict UTF-16 (an even number of bytes expected; a trailing odd byte is
// ignored by this call, callers test the length). Unpaired surrogates fail.
Result<std::string, Utf16Fault> utf16_to_utf8(std::string_view bytes, Endian endian);

// ---------------------------------------------------------------- WHATWG encodings

enum class Kind : std::uint8_t {
    Utf8,
    SingleByte,
    Gbk,
    Gb18030,
    Big5,
    EucJp,
    Iso2022Jp,
    ShiftJis,
    EucKr,
    Replacement,
    Utf16Be,
    Utf16Le,
    XUserDefined,
};

struct Encoding {
    std::string_view name;             // the standard's name ("windows-1252")
    Kind kind = Kind::SingleByte;
    const char16_t* single_byte = nullptr;  // bytes 0x80..0xFF for SingleByte (0: unmapped)
};

// The encoding of a label: ASCII white space around it is ignored and ASCII
// case folded, as the standard's "get an encoding". Null for unknown labels.
const Encoding* for_label(std::string_view label) noexcept;

// The encoding of a standard name ("UTF-8", "windows-1250").
const Encoding& by_name(std::string_view name);

// A leading byte-order mark overrides the label: EF BB BF gives UTF-8 (tested
// when there are at least 3 bytes), FF FE UTF-16LE and FE FF UTF-16BE (at
// least 2 bytes). Returns the encoding and the number of mark bytes, or
// nothing when there is no mark.
struct Bom {
    const Encoding* encoding;
    std::size_t length;
};
std::optional<Bom> bom_override(std::string_view bytes) noexcept;

// Decodes with the encoding's decoder in fatal mode; no byte-order-mark
// handling. Fails on the first malformed or unmapped sequence.
struct DecodeFault {
    std::size_t offset = 0;  // where the malformed sequence was found
};
Result<std::string, DecodeFault> decode(const Encoding& encoding, std::string_view bytes);

}  // namespace quillmere::encoding
