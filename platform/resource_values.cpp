/*
 * Answers questions about a path by asking the system afresh on each call and keeping nothing,
 * which is why the methods are const and one shared instance serves all callers.
 */
#include "platform/resource_values.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <limits>

namespace quillmere::platform {

io::Result<bool> ResourceValues::is_directory(const std::string& path) const {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return io::fail_last_os();
    return S_ISDIR(st.st_mode);
}

io::Result<bool> ResourceValues::is_regular_file(const std::string& path) const {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return io::fail_last_os();
    return S_ISREG(st.st_mode);
}

bool ResourceValues::is_readable(const std::string& path) const { return ::access(path.c_str(), R_OK) == 0; }

io::Result<std::optional<std::uint64_t>> ResourceValues::available_capacity(const std::string& path) const {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return io::fail_last_os();
    // The blocks open to unprivileged users, counted in units of f_frsize: 1000 blocks of 4096
    // bytes give 4096000.
    const std::uint64_t blocks = st.f_bavail;
    const std::uint64_t size = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    // Dividing first keeps the product from wrapping, which would report a huge volume as nearly
    // full.
    if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size) {
        return std::optional<std::uint64_t>(std::numeric_limits<std::uint64_t>::max());
    }
    return std::optional<std::uint64_t>(blocks * size);
}

const ResourceValues& system_resource_values() {
    static const ResourceValues values;
    return values;
}

}  // namespace quillmere::platform
