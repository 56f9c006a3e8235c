// Resident memory of this process, read from /proc/self/statm.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/io_error.h"

namespace quillmere::platform {

// The resident set size in bytes.
io::Result<std::uint64_t> resident_bytes();

// The resident size from the text of a statm file ("size resident shared
// ..."), in pages of `page_size` bytes. Fails with "Incomplete
// /proc/self/statm" when the second field is missing or not a number.
io::Result<std::uint64_t> resident_from_statm(std::string_view text, std::uint64_t page_size);

inline constexpr std::string_view kStatmIncomplete = "Incomplete /proc/self/statm";
// "/proc/self/statm read failed with os error {}" (errno in decimal).
inline constexpr std::string_view kStatmFailed = "/proc/self/statm read failed with os error {}";

}  // namespace quillmere::platform
