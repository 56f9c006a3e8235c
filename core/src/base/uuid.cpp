/*
 * Builds random version 4 UUID text and checks the form of UUID text it is given. The two
 * generators differ only in the digit table handed to make, and the two validators share shape.
 */
#include "base/uuid.h"

#include <array>
#include <cstdint>
#include <cstdlib>

#include "base/scratch.h"

namespace quillmere::uuid {

namespace {
std::string make(const char* hex) {
    std::array<std::uint8_t, 16> b{};
    if (!scratch::random_bytes(b).ok()) std::abort();  // no random source at all
    // Keeps the low four random bits: 0xB7 becomes 0x47, whose first digit prints at position 14.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // These byte indexes put the hyphens at text positions 8, 13, 18 and 23.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 15]);
    }
    return out;
}

bool is_hex(char c, bool lower_only) {
    if (c >= '0' && c <= '9') return true;
    if (c >= 'a' && c <= 'f') return true;
    return !lower_only && c >= 'A' && c <= 'F';
}

bool shape(std::string_view t, bool lower_only) {
    if (t.size() != 36) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? t[i] != '-' : !is_hex(t[i], lower_only)) return false;
    }
    return true;
}
}  // namespace

std::string v4() { return make("0123456789abcdef"); }

std::string v4_upper() { return make("0123456789ABCDEF"); }

bool is_valid(std::string_view text) { return shape(text, false); }

bool is_v4_lower(std::string_view text) {
    // The shape test comes first because it guarantees the 36 characters that indexes 14 and 19
    // rely on.
    return shape(text, true) && text[14] == '4' &&
           (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

}  // namespace quillmere::uuid
