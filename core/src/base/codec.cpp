/*
 * Decodes base64 and quoted-printable text and encodes bytes as base64, each in one pass that
 * builds a new string. The decoders stop at the first fault and return a description instead of
 * the partial output. Those descriptions view string literals, so they stay valid after the call.
 */
#include "base/codec.h"

#include <array>
#include <cstdint>

namespace quillmere::codec {
namespace {

// Maps a byte to its 6-bit value, or -1 outside the alphabet. "=" and white space are also -1, so
// the decoder has to handle them before it looks here. The index is cast to unsigned char because
// char may be signed.
constexpr std::array<std::int8_t, 256> kBase64 = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}();

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool base64_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace

Result<std::string, std::string_view> base64_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    int quantum[4];
    int filled = 0;
    int padding = 0;
    for (char c : text) {
        if (base64_space(c)) continue;
        if (padding > 0 && c != '=') return err(std::string_view("data after base64 padding"));
        if (c == '=') {
            // A quantum needs two characters to carry one byte. This also catches a further "="
            // after a padded quantum, when filled is back to 0.
            if (filled < 2) return err(std::string_view("misplaced base64 padding"));
            ++padding;
            quantum[filled++] = 0;
        } else {
            const int v = kBase64[static_cast<unsigned char>(c)];
            if (v < 0) return err(std::string_view("invalid base64 character"));
            quantum[filled++] = v;
        }
        if (filled == 4) {
            const std::uint32_t bits = (std::uint32_t(quantum[0]) << 18) | (std::uint32_t(quantum[1]) << 12) |
                                       (std::uint32_t(quantum[2]) << 6) | std::uint32_t(quantum[3]);
            // Bits that the padding leaves unused must be zero, so that one byte string has one
            // spelling. "TQ==" gives 0x4D0000 and decodes to "M"; "TR==" gives 0x4D1000 and fails.
            if (padding == 2 && (bits & 0xFFFF) != 0) return err(std::string_view("non-canonical base64 padding"));
            if (padding == 1 && (bits & 0xFF) != 0) return err(std::string_view("non-canonical base64 padding"));
            out.push_back(static_cast<char>(bits >> 16));
            if (padding < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
            if (padding < 1) out.push_back(static_cast<char>(bits & 0xFF));
            filled = 0;
            if (padding > 0) padding = 3;  // only white space may follow
        }
    }
    // Padding is required: "TQ" without "==" ends here with filled at 2.
    if (filled != 0) return err(std::string_view("truncated base64 quantum"));
    return out;
}

Result<std::string, std::string_view> quoted_printable_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t lf = text.find('\n', pos);
        const bool has_end = lf != std::string_view::npos;
        if (!has_end) lf = text.size();
        std::size_t end = lf;
        std::string_view ending = has_end ? "\n" : "";
        // A CR belongs to the line end only right before the LF; elsewhere it stays as data. The
        // test end > pos keeps an empty line from looking back into the previous one.
        if (has_end && end > pos && text[end - 1] == '\r') {
            --end;
            ending = "\r\n";
        }
        std::string_view line = text.substr(pos, end - pos);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        // Trailing blanks are gone by now, so "= " at a line's end still counts as a soft break. A
        // space written as "=20" survives, as it is decoded later.
        bool soft = false;
        if (!line.empty() && line.back() == '=') {
            soft = true;
            line.remove_suffix(1);
        }
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] != '=') {
                out.push_back(line[i]);
                continue;
            }
            // An escape cut off by the end of the line yields -1 and fails. "=C3" gives 12 * 16 +
            // 3 = 195.
            const int hi = i + 1 < line.size() ? hex_value(line[i + 1]) : -1;
            const int lo = i + 2 < line.size() ? hex_value(line[i + 2]) : -1;
            if (hi < 0 || lo < 0) return err(std::string_view("invalid quoted-printable escape"));
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        }
        if (!soft) out.append(ending);
        // Without a final LF, lf is the text's size, so this steps past the end and stops the
        // loop.
        pos = lf + 1;
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole quanta: 1 to 3 bytes take 4 characters, 4 bytes take 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Without the unsigned char casts, bytes from 0x80 up could be sign-extended and spoil the
        // neighbouring bits.
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(kAlphabet[v >> 18 & 63]);
        out.push_back(kAlphabet[v >> 12 & 63]);
        out.push_back(kAlphabet[v >> 6 & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    // One byte left gives two characters and "==", two give three and "=". The missing bytes count
    // as zero, which is what base64_decode demands of the unused bits.
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out.push_back(kAlphabet[v >> 18 & 63]);
        out.push_back(kAlphabet[v >> 12 & 63]);
        out.push_back(rest == 2 ? kAlphabet[v >> 6 & 63] : '=');
        out.push_back('=');
    }
    return out;
}

}  // namespace quillmere::codec
