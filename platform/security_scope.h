// Access to user-granted locations and the bookmarks that find them again.
//
//   const SecurityScope& scope = platform::system_security_scope();
//   if (scope.start("/home/me/Documents")) ... ;      // always true on Linux
//   auto mark = scope.bookmark("/home/me/Scan-1/Results.quillmere");   // blocking: stats the path
//   auto found = scope.resolve(*mark);                 // {path, stale}; gone paths fail
//
// Linux has no sandbox: starting access always succeeds and stopping it does
// nothing, so the services' admission rules are the only guard. A bookmark
// is a versioned record of the path as given and the 64-bit device and
// inode of what it named: resolving it fails when the path no longer
// exists, and reports it stale (still usable as it is) when something else
// now stands there. Bookmark texts are bounded (kMaxBookmarkBytes) and
// decoded strictly. The base class is the Linux implementation; tests
// subclass it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"

namespace quillmere::platform {

inline constexpr std::size_t kMaxBookmarkBytes = 16384;
inline constexpr std::string_view kBadBookmark = "The bookmark data is not valid";

struct ResolvedBookmark {
    std::string path;
    bool stale = false;  // the identity recorded differs from what the path names now
    bool operator==(const ResolvedBookmark&) const = default;
};

class SecurityScope {
public:
    virtual ~SecurityScope() = default;
    // Starts access to `path`; false when refused.
    virtual bool start(const std::string& path) const;
    // Stops access started by start.
    virtual void stop(const std::string& path) const;
    // A bookmark of the existing `path` (following links); the system's
    // error when it cannot be read.
    virtual io::Result<std::vector<std::uint8_t>> bookmark(const std::string& path) const;
    // The location a bookmark names.
    virtual io::Result<ResolvedBookmark> resolve(const std::vector<std::uint8_t>& bookmark) const;
};

const SecurityScope& system_security_scope();

}  // namespace quillmere::platform
