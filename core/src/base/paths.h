// Path texts as bytes: file names, the extension rule, and UTF-8 display.
//
// Paths are byte strings on Linux. The extension of a path is the text after
// the last dot of its last component; a name whose only dot is its first
// character (".profile") has none, and "name." has the empty extension.
// Extensions compare without regard to ASCII case.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::paths {

// The last component of a path, ignoring trailing slashes and "." components;
// none for "", "/", "." and names ending in "..".
std::optional<std::string_view> file_name(std::string_view path);

// Text after the last dot of the file name; none when the name has no dot or
// its only dot is the first byte.
std::optional<std::string_view> extension(std::string_view path);

// The extension in ASCII lower case; none as for `extension`.
std::optional<std::string> lower_extension(std::string_view path);

// True when the path's extension equals `ext` (given without the dot),
// ASCII case ignored. A path without an extension matches nothing.
bool has_extension(std::string_view path, std::string_view ext);

// ASCII-only case folding and comparison (bytes >= 0x80 are left alone).
std::string ascii_lower(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// The path's bytes as UTF-8, each maximal invalid subsequence replaced by one
// U+FFFD (the usual lossy conversion).
std::string to_utf8_lossy(std::string_view bytes);
std::string to_utf8_lossy(const std::string& bytes);
std::string to_utf8_lossy(const char* bytes);
std::string to_utf8_lossy(const std::filesystem::path& path);

// Where a byte string stops being valid UTF-8.
struct Utf8Fault {
    std::size_t valid_up_to = 0;
    // Length of the invalid sequence at valid_up_to; none when the input ends
    // inside an incomplete sequence.
    std::optional<std::size_t> error_len;
    // "invalid utf-8 sequence of {n} bytes from index {i}" or
    // "incomplete utf-8 byte sequence from index {i}".
    std::string text() const;
};

// None when `bytes` is valid UTF-8 as a whole, else the first fault.
std::optional<Utf8Fault> validate_utf8(std::string_view bytes);

}  // namespace quillmere::paths
