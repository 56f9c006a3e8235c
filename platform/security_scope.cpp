/*
 * Packs a path and the identity of what it names into a byte record, and unpacks it again.
 * bookmark follows links with stat and writes the record; resolve checks the record's form, then
 * stats the path once more and compares identities. Both use the same header layout, so a change
 * to one side needs the same change to the other and a new version byte.
 */
#include "platform/security_scope.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace quillmere::platform {

namespace {

// "QMBK", the version byte, the device and inode (little-endian 64-bit),
// then the path's bytes.
constexpr char kMagic[4] = {'Q', 'M', 'B', 'K'};
constexpr std::uint8_t kVersion = 1;
// 4 + 1 + 8 + 8 = 21 bytes, which leaves at most 16363 for the path.
constexpr std::size_t kHeader = sizeof(kMagic) + 1 + 8 + 8;

void put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    // Lowest byte first, whatever the machine's own order: 0x0102 becomes 02 01 and six zero
    // bytes.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t get64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

bool SecurityScope::start(const std::string&) const { return true; }

void SecurityScope::stop(const std::string&) const {}

io::Result<std::vector<std::uint8_t>> SecurityScope::bookmark(const std::string& path) const {
    // A zero byte would end the path early in c_str, so the file examined would not be the one
    // recorded.
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos || kHeader + path.size() > kMaxBookmarkBytes) {
        return io::fail_os(EINVAL);
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return io::fail_last_os();
    std::vector<std::uint8_t> out(kMagic, kMagic + sizeof(kMagic));
    out.push_back(kVersion);
    put64(out, static_cast<std::uint64_t>(st.st_dev));
    put64(out, static_cast<std::uint64_t>(st.st_ino));
    out.insert(out.end(), path.begin(), path.end());
    return out;
}

io::Result<ResolvedBookmark> SecurityScope::resolve(const std::vector<std::uint8_t>& bookmark) const {
    // The size is tested first, so the comparisons stay inside the data. A bare header is refused
    // too, so the path below has a first byte.
    if (bookmark.size() <= kHeader || bookmark.size() > kMaxBookmarkBytes ||
        std::memcmp(bookmark.data(), kMagic, sizeof(kMagic)) != 0 || bookmark[sizeof(kMagic)] != kVersion) {
        return io::fail(io::Error::other(std::string(kBadBookmark)));
    }
    const std::uint64_t device = get64(bookmark.data() + sizeof(kMagic) + 1);
    const std::uint64_t inode = get64(bookmark.data() + sizeof(kMagic) + 9);
    ResolvedBookmark found;
    found.path.assign(bookmark.begin() + kHeader, bookmark.end());
    if (found.path[0] != '/' || found.path.find('\0') != std::string::npos) return io::fail(io::Error::other(std::string(kBadBookmark)));
    struct stat st {};
    if (::stat(found.path.c_str(), &st) != 0) return io::fail_last_os();
    // Both numbers are compared, since an inode is unique only within its device.
    found.stale = static_cast<std::uint64_t>(st.st_dev) != device || static_cast<std::uint64_t>(st.st_ino) != inode;
    return found;
}

const SecurityScope& system_security_scope() {
    static const SecurityScope scope;
    return scope;
}

}  // namespace quillmere::platform
