// Little-endian field reads and the stop test shared by the XLS reader's
// sources (biff.cpp, biff_walk.cpp, biff_art.cpp). The cell decoder keeps
// its own.
#pragma once

#include <cstdint>

#include "control.h"
#include "xlsx/xlsx.h"

namespace quillmere::xlsx::biff::detail {

inline std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The reader's own stop: Damaged "Document work stopped: {status}".
inline Result<void> stop_test(const control::WorkControl& work) {
    if (auto stop = work.check()) return err(damaged(control::stopped_message(*stop)));
    return {};
}

}  // namespace quillmere::xlsx::biff::detail
