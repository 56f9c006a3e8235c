// What the services read of a location: whether it is a folder, whether it
// may be read, and how much space its volume has left.
//
//   const ResourceValues& values = platform::system_resource_values();
//   auto folder = values.is_directory("/home/me/Documents");      // lstat: a link is not a folder
//   bool readable = values.is_readable("/home/me/Documents");      // access(R_OK)
//   auto space = values.available_capacity("/home/me/Results");    // statvfs, saturating
//
// The base class is the Linux implementation; tests subclass it to report
// the volumes and failures they need.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/io_error.h"

namespace quillmere::platform {

class ResourceValues {
public:
    virtual ~ResourceValues() = default;
    // Whether the item itself (a final link not followed) is a folder; the
    // system's error when it cannot be read.
    virtual io::Result<bool> is_directory(const std::string& path) const;
    // Whether the item itself is a regular file (a link is not one); the
    // system's error when it cannot be read.
    virtual io::Result<bool> is_regular_file(const std::string& path) const;
    // Whether this process may read `path`.
    virtual bool is_readable(const std::string& path) const;
    // Bytes available to this user on the volume of `path` (none when the
    // volume does not tell); the system's error when the lookup fails.
    virtual io::Result<std::optional<std::uint64_t>> available_capacity(const std::string& path) const;
};

const ResourceValues& system_resource_values();

}  // namespace quillmere::platform
