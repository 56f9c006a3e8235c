// Little-endian fields in byte strings, for the fixture writers and the
// tests that inspect what they wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere::testing {

inline std::uint64_t load_le(std::string_view s, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}
inline std::uint16_t load_le16(std::string_view s, std::size_t at) { return static_cast<std::uint16_t>(load_le(s, at, 2)); }
inline std::uint32_t load_le32(std::string_view s, std::size_t at) { return static_cast<std::uint32_t>(load_le(s, at, 4)); }
inline std::uint64_t load_le64(std::string_view s, std::size_t at) { return load_le(s, at, 8); }

// Overwrites `bytes` bytes at `at` (which must exist).
inline void store_le(std::string& s, std::size_t at, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Appends `bytes` bytes.
inline void append_le(std::string& s, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace quillmere::testing
