/*
 * Turns bytes in a labelled encoding into UTF-8, failing with a byte offset at the first sequence
 * that has no mapping. A label is resolved to a row of the generated encoding table, and the row's
 * kind then picks the decoder in `decode`. The legacy decoders are small state machines that
 * compute an index, here called a pointer, into a generated table and pass the result to
 * `append_utf8`; a table value of 0 means unmapped. No state outlives a call, and a failed decode
 * returns only the fault, not the partial text. The UTF-8 helpers at the top also serve callers
 * that already hold UTF-8 text.
 */
#include "base/encoding.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/encoding_tables.h"

namespace quillmere::encoding {

// ---------------------------------------------------------------- UTF-8

bool valid_utf8(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // Eight ASCII bytes at a time.
        if (i + 8 <= n) {
            // The copy through memcpy avoids unaligned access. The mask tests the top bit of each
            // of the eight bytes, so byte order does not matter. If one is set, the code below
            // handles a single character and the next round tries a whole word again.
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned char b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2. A
        // stray continuation byte (80..BF) or F5..FF matches no branch and fails.
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            // Only the second byte needs a narrowed range. E0 80..9F would be an overlong form of
            // a value below U+0800, and ED A0..BF would encode the surrogates U+D800..U+DFFF.
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            // F0 80..8F would be overlong for values below U+10000, and F4 90..BF would exceed
            // U+10FFFF.
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // This must precede the reads of p[i + 1] and beyond; a sequence cut off by the end of the
        // text is invalid.
        if (i + len > n) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

// Encodes without checking: c must be a scalar value, since surrogates and values above U+10FFFF
// are not filtered here. For example U+20AC takes the three-byte branch: E0|2, 80|02, 80|2C gives
// E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool has_forbidden_control(std::string_view utf8, Controls allowed) noexcept {
    const bool form_feed = allowed == Controls::TabLineEndsFormFeed;
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const std::size_t n = utf8.size();
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char b = p[i];
        // In valid UTF-8, bytes from 80 up belong to multi-byte characters, and the only controls
        // among those start with C2. All other bytes above 7F can therefore pass without decoding.
        if (b >= 0x20 && b != 0x7F && b != 0xC2) continue;
        if (b == 0xC2) {
            // U+0080..U+009F are C2 80..C2 9F.
            if (i + 1 < n && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F) return true;
            // C2 followed by A0..BF is a printable or space character from U+00A0 on. Its second
            // byte passes the first test of the next round.
            continue;
        }
        if (b == '\t' || b == '\n' || b == '\r' || (form_feed && b == '\f')) continue;
        return true;
    }
    return false;
}

bool is_white_space(char32_t c) noexcept {
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    switch (c) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_white_space(std::string_view utf8) noexcept {
    // Scans forward over the whole text, since characters vary in length. `begin` is fixed at the
    // first character that is not white space, and `end` moves past each later one. For " a b "
    // they finish at 1 and 4, giving "a b". The result is a view into the input, so it lives no
    // longer than the input's storage.
    std::size_t begin = utf8.size();
    std::size_t end = utf8.size();
    std::size_t i = 0;
    bool found = false;
    while (i < utf8.size()) {
        const std::size_t at = i;
        // `next_scalar` advances i, so `at` keeps where the character began and i is where it
        // ends. A malformed byte reads as U+FFFD, which is not white space, and so is kept.
        if (!is_white_space(next_scalar(utf8, i))) {
            if (!found) begin = at;
            found = true;
            end = i;
        }
    }
    return found ? utf8.substr(begin, end - begin) : utf8.substr(0, 0);
}

// ---------------------------------------------------------------- UTF-16

std::string Utf16Fault::text() const { return fmt::format("Unpaired UTF-16 surrogate 0x{:04X} at byte {}", unit, offset); }

Result<std::string, Utf16Fault> utf16_to_utf8(std::string_view bytes, Endian endian) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t units = bytes.size() / 2;
    // Assembles code unit k from its two bytes, so neither the host's byte order nor the alignment
    // of the data matters.
    auto unit = [&](std::size_t k) -> std::uint16_t {
        return endian == Endian::Little ? std::uint16_t(p[2 * k] | (p[2 * k + 1] << 8))
                                        : std::uint16_t((p[2 * k] << 8) | p[2 * k + 1]);
    };
    std::string out;
    // A starting size only: ASCII needs half of it, while units from U+0800 up take three bytes
    // for two and may make the string grow.
    out.reserve(bytes.size());
    for (std::size_t k = 0; k < units; ++k) {
        const std::uint16_t u = unit(k);
        if (u < 0xD800 || u > 0xDFFF) {
            append_utf8(out, u);
            continue;
        }
        if (u <= 0xDBFF && k + 1 < units) {
            const std::uint16_t low = unit(k + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Each surrogate carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
                // = U+1F600.
                append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (low - 0xDC00));
                ++k;
                continue;
            }
        }
        // Reached by a low surrogate with no high one before it, and by a high one followed by
        // something else or by the end. Units are two bytes wide, hence the offset 2 * k.
        return err(Utf16Fault{2 * k, u});
    }
    return out;
}

// ---------------------------------------------------------------- labels

const Encoding* for_label(std::string_view label) noexcept {
    auto ascii_space = [](char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; };
    while (!label.empty() && ascii_space(label.front())) label.remove_prefix(1);
    while (!label.empty() && ascii_space(label.back())) label.remove_suffix(1);
    // The folded copy lives on the stack, so the lookup allocates nothing. A trimmed label longer
    // than 64 bytes is reported as unknown.
    char lower[64];
    if (label.empty() || label.size() > sizeof lower) return nullptr;
    for (std::size_t i = 0; i < label.size(); ++i) {
        const char c = label[i];
        lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    const std::string_view key(lower, label.size());
    const auto* begin = std::begin(tables::kLabels);
    const auto* end = std::end(tables::kLabels);
    // The binary search relies on `kLabels` being sorted by label in lower case. `lower_bound`
    // finds the first row not less than the key, which may be a different label, so equality is
    // tested afterwards.
    const auto* it = std::lower_bound(begin, end, key,
                                      [](const tables::LabelRow& row, std::string_view k) { return row.label < k; });
    if (it == end || it->label != key) return nullptr;
    return &tables::kEncodings[it->encoding];
}

// An unknown name does not fail: it yields the first row of the table. Callers must pass names
// exactly as the table spells them, since case is not folded here.
const Encoding& by_name(std::string_view name) {
    for (const Encoding& e : tables::kEncodings)
        if (e.name == name) return e;
    return tables::kEncodings[0];
}

std::optional<Bom> bom_override(std::string_view bytes) noexcept {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    if (bytes.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return Bom{&by_name("UTF-8"), 3};
    if (bytes.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) return Bom{&by_name("UTF-16LE"), 2};
    if (bytes.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) return Bom{&by_name("UTF-16BE"), 2};
    return std::nullopt;
}

// ---------------------------------------------------------------- decoders

namespace {

using Decoded = Result<std::string, DecodeFault>;

// Shortens the failure returns of the decoders; the offset counts bytes from the start of the
// input.
Err<DecodeFault> fault(std::size_t offset) { return err(DecodeFault{offset}); }

// Both bounds are inclusive.
bool in(unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; }

// `table` must hold 128 entries, for bytes 80..FF; bytes below 80 are ASCII and never reach it.
Decoded single_byte(const char16_t* table, std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            continue;
        }
        const char16_t c = table[b - 0x80];
        if (c == 0) return fault(i);
        append_utf8(out, c);
    }
    return out;
}

// Maps the pointer of a four-byte sequence to a code point, or 0 when there is none. The table
// lists only the start of each range, so the last range starting at or below the pointer supplies
// the base and the distance into it is added. The gap and the upper limit are rejected first
// because the search alone would extend a range across them.
char32_t gb18030_ranges(std::uint32_t pointer) {
    if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
    if (pointer == 7457) return 0xE7C7;
    const auto* begin = std::begin(tables::kGb18030Ranges);
    const auto* end = std::end(tables::kGb18030Ranges);
    const auto* it = std::upper_bound(begin, end, pointer,
                                      [](std::uint32_t p, const tables::Gb18030Range& r) { return p < r.pointer; });
    if (it == begin) return 0;
    --it;
    return it->code_point + (pointer - it->pointer);
}

Decoded gb18030(std::string_view bytes) {
    std::string out;
    // These hold the bytes of an unfinished sequence, and 0 means not yet seen. That works because
    // accepted values are never 0: the first and third are at least 81 and the second at least 30.
    unsigned first = 0, second = 0, third = 0;
    std::size_t start = 0;  // where the current sequence began
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (third != 0) {
            if (!in(b, 0x30, 0x39)) return fault(start);
            // The bytes act as digits of a mixed-radix number with 126, 10, 126 and 10 values. 81
            // 35 F4 37 gives 0 + 5 * 1260 + 115 * 10 + 7 = 7457, the pointer `gb18030_ranges`
            // treats specially; 90 30 81 30 gives 15 * 12600 = 189000, the first one after the
            // gap.
            const std::uint32_t pointer = (first - 0x81) * (10 * 126 * 10) + (second - 0x30) * (10 * 126) +
                                          (third - 0x81) * 10 + (b - 0x30);
            const char32_t c = gb18030_ranges(pointer);
            if (c == 0) return fault(start);
            first = second = third = 0;
            append_utf8(out, c);
            continue;
        }
        if (second != 0) {
            if (!in(b, 0x81, 0xFE)) return fault(start);
            third = b;
            continue;
        }
        if (first != 0) {
            // A digit as second byte marks a four-byte sequence; two-byte trails start at 40, so
            // the two forms cannot be confused.
            if (in(b, 0x30, 0x39)) {
                second = b;
                continue;
            }
            const unsigned lead = first;
            first = 0;
            // Trails run 40..7E and 80..FE, 63 + 127 = 190 per lead. Subtracting one more from 80
            // on closes the hole at 7F: 7E gives 62 and 80 gives 63.
            const unsigned offset = b < 0x7F ? 0x40 : 0x41;
            char32_t c = 0;
            if (in(b, 0x40, 0x7E) || in(b, 0x80, 0xFE)) c = tables::kGb18030[(lead - 0x81) * 190 + (b - offset)];
            if (c == 0) return fault(start);
            append_utf8(out, c);
            continue;
        }
        start = i;
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
        } else if (b == 0x80) {
            append_utf8(out, 0x20AC);
        } else if (b != 0xFF) {
            first = b;
        } else {
            return fault(i);
        }
    }
    // Input that ends inside a sequence is malformed, and the fault points at its first byte.
    if (first != 0 || second != 0 || third != 0) return fault(start);
    return out;
}

// What a double-byte decoder's `single` gives for a byte outside a pair.
constexpr char32_t kLead = 0xFFFFFFFE;  // the byte starts a pair
// Both markers lie above U+10FFFF, so they cannot collide with a character returned by `single`.
constexpr char32_t kBad = 0xFFFFFFFF;   // the byte is malformed

// The skeleton of the Big5, Shift_JIS and EUC-KR decoders: `single` maps a
// byte outside a pair, `pair` appends the text of a lead and a trail byte
// (false when they have none).
template <class Single, class Pair>
Decoded double_byte(std::string_view bytes, Single single, Pair pair) {
    std::string out;
    unsigned lead = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (lead != 0) {
            const unsigned l = lead;
            lead = 0;
            // The lead is always the byte just before, so i - 1 is the start of the pair. The same
            // holds for a lead left over at the end.
            if (!pair(l, b, out)) return fault(i - 1);
            continue;
        }
        const char32_t c = single(b);
        if (c == kLead) lead = b;
        else if (c == kBad) return fault(i);
        else append_utf8(out, c);
    }
    if (lead != 0) return fault(bytes.size() - 1);
    return out;
}

Decoded big5(std::string_view bytes) {
    auto single = [](unsigned b) { return b < 0x80 ? char32_t(b) : in(b, 0x81, 0xFE) ? kLead : kBad; };
    auto pair = [](unsigned l, unsigned b, std::string& out) {
        if (!in(b, 0x40, 0x7E) && !in(b, 0xA1, 0xFE)) return false;
        // Trails 40..7E give columns 0..62 and A1..FE give 63..156, so a lead has 157 columns. 88
        // 62 gives 7 * 157 + 34 = 1133, the first special case below.
        const unsigned pointer = (l - 0x81) * 157 + (b - (b < 0x7F ? 0x40 : 0x62));
        // Four pointers stand for a letter and a combining mark.
        switch (pointer) {
            case 1133: append_utf8(out, 0xCA), append_utf8(out, 0x304); return true;
            case 1135: append_utf8(out, 0xCA), append_utf8(out, 0x30C); return true;
            case 1164: append_utf8(out, 0xEA), append_utf8(out, 0x304); return true;
            case 1166: append_utf8(out, 0xEA), append_utf8(out, 0x30C); return true;
            default: break;
        }
        const char32_t c = pointer < std::size(tables::kBig5) ? tables::kBig5[pointer] : 0;
        if (c == 0) return false;
        append_utf8(out, c);
        return true;
    };
    return double_byte(bytes, single, pair);
}

Decoded euc_jp(std::string_view bytes) {
    std::string out;
    unsigned lead = 0;
    bool jis0212 = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        // 8E introduces one half-width katakana: 8E B1 gives U+FF61 + 10 hex = U+FF71. Any other
        // byte after 8E falls through to the general case, where it finds no character and fails.
        if (lead == 0x8E && in(b, 0xA1, 0xDF)) {
            lead = 0;
            append_utf8(out, 0xFF61 - 0xA1 + b);
            continue;
        }
        // 8F announces a three-byte sequence. The second byte becomes the lead and the flag
        // selects the other table for the third, while `start` stays on the 8F so that a fault
        // points there.
        if (lead == 0x8F && in(b, 0xA1, 0xFE)) {
            jis0212 = true;
            lead = b;
            continue;
        }
        if (lead != 0) {
            const unsigned l = lead;
            lead = 0;
            char32_t c = 0;
            if (in(l, 0xA1, 0xFE) && in(b, 0xA1, 0xFE)) {
                // A 94 by 94 grid: A4 A2 gives 3 * 94 + 1 = 283. The largest pointer is 8835, so
                // `kJis0208`, read without a bound test, must have at least 8836 entries.
                const unsigned pointer = (l - 0xA1) * 94 + (b - 0xA1);
                c = jis0212 ? (pointer < std::size(tables::kJis0212) ? tables::kJis0212[pointer] : 0)
                            : tables::kJis0208[pointer];
            }
            // Cleared on every completed pair, or the next two-byte character would be looked up
            // in the wrong table.
            jis0212 = false;
            if (c == 0) return fault(start);
            append_utf8(out, c);
            continue;
        }
        start = i;
        if (b < 0x80) out.push_back(static_cast<char>(b));
        else if (b == 0x8E || b == 0x8F || in(b, 0xA1, 0xFE)) lead = b;
        else return fault(i);
    }
    if (lead != 0) return fault(start);
    return out;
}

// Escape sequences switch the character set, so the meaning of a byte depends on `state`. `lead`
// does double duty: it holds the first byte of a two-byte character, or the byte after ESC while
// an escape is being read.
Decoded iso_2022_jp(std::string_view bytes) {
    enum class State { Ascii, Roman, Katakana, LeadByte, TrailByte, EscapeStart, Escape };
    State state = State::Ascii, output_state = State::Ascii;
    unsigned lead = 0;
    bool output_flag = false;
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        switch (state) {
            case State::Ascii:
            case State::Roman:
                if (b == 0x1B) {
                    state = State::EscapeStart;
                } else if (b < 0x80 && b != 0x0E && b != 0x0F) {
                    // Any character clears the flag, which makes the next escape acceptable again.
                    output_flag = false;
                    // The Roman set differs from ASCII in two places: 5C is the yen sign and 7E
                    // the overline.
                    if (state == State::Roman && b == 0x5C) append_utf8(out, 0xA5);
                    else if (state == State::Roman && b == 0x7E) append_utf8(out, 0x203E);
                    else out.push_back(static_cast<char>(b));
                } else {
                    return fault(i);
                }
                break;
            case State::Katakana:
                if (b == 0x1B) state = State::EscapeStart;
                else if (in(b, 0x21, 0x5F)) output_flag = false, append_utf8(out, 0xFF61 - 0x21 + b);
                else return fault(i);
                break;
            case State::LeadByte:
                if (b == 0x1B) state = State::EscapeStart;
                else if (in(b, 0x21, 0x7E)) output_flag = false, lead = b, state = State::TrailByte;
                else return fault(i);
                break;
            case State::TrailByte: {
                // An ESC between the two bytes of a character also fails here. The offset is that
                // of the lead byte.
                if (!in(b, 0x21, 0x7E)) return fault(i - 1);
                state = State::LeadByte;
                // The same grid as in EUC-JP, with bytes based at 21 instead of A1: 24 22 also
                // gives 283.
                const char32_t c = tables::kJis0208[(lead - 0x21) * 94 + (b - 0x21)];
                if (c == 0) return fault(i - 1);
                append_utf8(out, c);
                break;
            }
            case State::EscapeStart:
                if (b != 0x24 && b != 0x28) return fault(i - 1);
                lead = b;
                state = State::Escape;
                break;
            case State::Escape: {
                const unsigned l = lead;
                lead = 0;
                std::optional<State> next;
                if (l == 0x28 && b == 0x42) next = State::Ascii;
                else if (l == 0x28 && b == 0x4A) next = State::Roman;
                else if (l == 0x28 && b == 0x49) next = State::Katakana;
                else if (l == 0x24 && (b == 0x40 || b == 0x42)) next = State::LeadByte;
                // The escape is three bytes long and b is its last, so i - 2 is the ESC itself.
                if (!next) return fault(i - 2);
                state = output_state = *next;
                // Two escapes in a row, with nothing between, are an error.
                if (output_flag) return fault(i - 2);
                output_flag = true;
                break;
            }
        }
    }
    // The other states lie between characters, so input may end in them, even without an escape
    // back to ASCII.
    if (state == State::TrailByte || state == State::EscapeStart || state == State::Escape)
        return fault(bytes.size() - 1);
    return out;
}

Decoded shift_jis(std::string_view bytes) {
    auto single = [](unsigned b) {
        // Byte 80 stands for U+0080 here, unlike in the other double-byte decoders, where it is
        // malformed.
        if (b <= 0x80) return char32_t(b);
        if (in(b, 0xA1, 0xDF)) return char32_t(0xFF61 - 0xA1 + b);
        return in(b, 0x81, 0x9F) || in(b, 0xE0, 0xFC) ? kLead : kBad;
    };
    auto pair = [](unsigned l, unsigned b, std::string& out) {
        if (!in(b, 0x40, 0x7E) && !in(b, 0x80, 0xFC)) return false;
        // Leads 81..9F give rows 0..30 and E0..FC continue at row 31; the row has 188 columns, as
        // the trails skip 7F.
        const unsigned pointer = (l - (l < 0xA0 ? 0x81 : 0xC1)) * 188 + (b - (b < 0x7F ? 0x40 : 0x41));
        char32_t c;
        // These rows map by arithmetic, not by table: F0 40 gives 47 * 188 = 8836 and so U+E000,
        // and F9 FC gives 10715 and so U+E757.
        if (pointer >= 8836 && pointer <= 10715) c = 0xE000 - 8836 + pointer;  // the user-defined area
        else c = pointer < std::size(tables::kJis0208) ? tables::kJis0208[pointer] : 0;
        if (c == 0) return false;
        append_utf8(out, c);
        return true;
    };
    return double_byte(bytes, single, pair);
}

Decoded euc_kr(std::string_view bytes) {
    auto single = [](unsigned b) { return b < 0x80 ? char32_t(b) : in(b, 0x81, 0xFE) ? kLead : kBad; };
    auto pair = [](unsigned l, unsigned b, std::string& out) {
        if (!in(b, 0x41, 0xFE)) return false;
        // Trails 41..FE make 190 columns without a hole, and the largest pointer is 125 * 190 +
        // 189 = 23939; the table is read without a bound test and must cover it.
        const char32_t c = tables::kEucKr[(l - 0x81) * 190 + (b - 0x41)];
        if (c == 0) return false;
        append_utf8(out, c);
        return true;
    };
    return double_byte(bytes, single, pair);
}

}  // namespace

Result<std::string, DecodeFault> decode(const Encoding& encoding, std::string_view bytes) {
    switch (encoding.kind) {
        case Kind::Utf8: {
            if (valid_utf8(bytes)) return std::string(bytes);
            // Report where the fault starts.
            std::size_t i = 0;
            // `valid_utf8` says only yes or no, so a second, slower pass finds the place; it runs
            // only on failure.
            while (i < bytes.size()) {
                std::size_t next = i;
                const char32_t c = next_scalar(bytes, next);
                // `next_scalar` returns U+FFFD both for malformed input and for a real U+FFFD in
                // the text. Only the real one advances three bytes over EF BF BD, so it is skipped
                // and the scan goes on.
                if (c == 0xFFFD && !(next - i == 3 && bytes.substr(i, 3) == "\xEF\xBF\xBD")) break;
                i = next;
            }
            return fault(i);
        }
        case Kind::SingleByte:
            return single_byte(encoding.single_byte, bytes);
        // Both kinds share one decoder, so four-byte sequences are accepted under GBK as well.
        case Kind::Gbk:
        case Kind::Gb18030:
            return gb18030(bytes);
        case Kind::Big5:
            return big5(bytes);
        case Kind::EucJp:
            return euc_jp(bytes);
        case Kind::Iso2022Jp:
            return iso_2022_jp(bytes);
        case Kind::ShiftJis:
            return shift_jis(bytes);
        case Kind::EucKr:
            return euc_kr(bytes);
        case Kind::Replacement:
            // This kind decodes no bytes at all: empty input gives empty text, and anything else
            // fails at its first byte.
            if (bytes.empty()) return std::string();
            return fault(0);
        case Kind::Utf16Be:
        case Kind::Utf16Le: {
            auto text = utf16_to_utf8(bytes, encoding.kind == Kind::Utf16Le ? Endian::Little : Endian::Big);
            if (!text) return fault(text.error().offset);
            // `utf16_to_utf8` ignores an odd last byte, so it is caught here. An unpaired
            // surrogate earlier in the input is reported first.
            if (bytes.size() % 2 != 0) return fault(bytes.size() - 1);
            return std::move(text).value();
        }
        case Kind::XUserDefined: {
            std::string out;
            for (char ch : bytes) {
                const auto b = static_cast<unsigned char>(ch);
                // Bytes 80..FF land in the private use area at U+F780..U+F7FF, so every byte has a
                // character and this decoder cannot fail.
                append_utf8(out, b < 0x80 ? char32_t(b) : char32_t(0xF780 + b - 0x80));
            }
            return out;
        }
    }
    // Reached only when `kind` holds a value that is none of the enumerators.
    return fault(0);
}

}  // namespace quillmere::encoding
