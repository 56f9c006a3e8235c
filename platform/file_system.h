// The file-system layer of a scan: metadata without following a final link,
// the safe open of an input, and folder listings. The scan reaches the disk
// only through a FileSystem; tests substitute one to produce cloud-only
// items and refusals that this platform never produces by itself.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/io_error.h"

namespace quillmere::platform {

enum class FileType : std::uint8_t { Regular, Directory, Symlink, Other };

struct FileTime {
    std::int64_t secs = 0;
    std::int64_t nanos = 0;
    bool operator==(const FileTime&) const = default;
};

// The file flag of a dataless (cloud-only) item. Never set on Linux.
inline constexpr std::uint32_t kDatalessFlag = 0x40000000;

// File metadata as read without following a final symbolic link.
struct Metadata {
    FileType type = FileType::Other;
    std::uint64_t size = 0;
    std::optional<FileTime> modified;
    std::uint32_t flags = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t mode = 0;

    static Metadata from_stat(const struct stat& st);

    bool is_regular() const { return type == FileType::Regular; }
    bool is_dir() const { return type == FileType::Directory; }
    bool is_symlink() const { return type == FileType::Symlink; }
    bool is_dataless() const { return (flags & kDatalessFlag) != 0; }
    bool operator==(const Metadata&) const = default;
};

// The longest path the system takes, terminator included (PATH_MAX). A
// longer path fails every call that names it with ENAMETOOLONG.
inline constexpr std::size_t kPathMax = 4096;
// True when `path` can be passed to the system as it stands.
inline bool path_fits(const std::filesystem::path& path) { return path.native().size() < kPathMax; }

// One open folder listing; entries come in the platform's order.
class Listing {
public:
    virtual ~Listing() = default;
    // The next entry's name ("." and ".." are passed over), none at the end,
    // or the error of a failing read.
    virtual io::Result<std::optional<std::string>> next() = 0;
    // The metadata of the entry `name` of this folder, read relative to the
    // open folder without following a final link: it is there even where
    // the entry's whole path no longer fits (path_fits).
    virtual io::Result<Metadata> metadata(const std::string& name) const = 0;
};

// The layer itself. The base class is the Linux implementation; a test
// subclass overrides what it needs and forwards the rest.
class FileSystem {
public:
    virtual ~FileSystem() = default;
    virtual io::Result<Metadata> symlink_metadata(const std::filesystem::path& path) const;
    // The safe open: no final link, regular files only, never blocking.
    virtual io::Result<files::Opened> open_read(const std::filesystem::path& path) const;
    virtual io::Result<std::unique_ptr<Listing>> open_listing(const std::filesystem::path& path) const;
};

const FileSystem& system_file_system();

}  // namespace quillmere::platform
