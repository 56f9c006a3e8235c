// Naming the calling thread. Linux allows 15 bytes; longer names are cut
// (never inside a UTF-8 sequence), except the few that the cut would make
// alike, which get short forms of their own ("quillmere-apple-owner" runs as
// "qm-apple-owner", "quillmere-apple-save" as "qm-apple-save"). A naming
// failure is never a start failure.
#pragma once

#include <string>
#include <string_view>

namespace quillmere::platform {

inline constexpr std::size_t kThreadNameMax = 15;

// The name as the platform will store it.
std::string thread_name_for(std::string_view name);

// Names the calling thread; false when the platform refused (ignored by callers).
bool set_current_thread_name(std::string_view name);

}  // namespace quillmere::platform
