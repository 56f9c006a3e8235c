/*
 * Reads metadata, opens inputs and lists folders through Linux system calls. Metadata::from_stat
 * is the single conversion from a stat record, shared by lookups by path and by listing entry.
 * open_listing turns a path into a descriptor and then into a directory stream, which the returned
 * DirListing owns and closes.
 */
#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillmere::platform {

// Stops the build if the header's constant and the system's limit ever differ.
static_assert(kPathMax == PATH_MAX);

Metadata Metadata::from_stat(const struct stat& st) {
    Metadata m;
    if (S_ISREG(st.st_mode)) {
        m.type = FileType::Regular;
    } else if (S_ISDIR(st.st_mode)) {
        m.type = FileType::Directory;
    } else if (S_ISLNK(st.st_mode)) {
        m.type = FileType::Symlink;
    } else {
        m.type = FileType::Other;
    }
    // A negative size would turn into a huge number in the unsigned field, so it becomes 0.
    m.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    m.modified = FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
    m.flags = 0;
    m.device = static_cast<std::uint64_t>(st.st_dev);
    m.inode = static_cast<std::uint64_t>(st.st_ino);
    // The whole st_mode is kept: the file type bits as well as the permissions.
    m.mode = static_cast<std::uint32_t>(st.st_mode);
    return m;
}

namespace {

class DirListing final : public Listing {
public:
    // Takes ownership of `dir`, which must not be null because the destructor closes it
    // unconditionally.
    explicit DirListing(DIR* dir) : dir_(dir) {}
    ~DirListing() override { ::closedir(dir_); }
    DirListing(const DirListing&) = delete;
    DirListing& operator=(const DirListing&) = delete;

    io::Result<std::optional<std::string>> next() override {
        for (;;) {
            // readdir returns null both at the end and on failure, and leaves errno alone at the
            // end. Without this reset an old errno would look like a read error.
            errno = 0;
            struct dirent* entry = ::readdir(dir_);
            if (entry == nullptr) {
                if (errno != 0) return io::fail_last_os();
                return std::optional<std::string>{};
            }
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
            // The name is copied because the next readdir may overwrite the entry.
            return std::optional<std::string>(std::string(entry->d_name));
        }
    }

    io::Result<Metadata> metadata(const std::string& name) const override {
        struct stat st {};
        if (::fstatat(::dirfd(dir_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return io::fail_last_os();
        return Metadata::from_stat(st);
    }

private:
    DIR* dir_;
};

}  // namespace

io::Result<Metadata> FileSystem::symlink_metadata(const std::filesystem::path& path) const {
    auto st = files::lstat_path(path);
    if (!st) return io::fail(std::move(st).error());
    return Metadata::from_stat(st.value());
}

io::Result<files::Opened> FileSystem::open_read(const std::filesystem::path& path) const {
    return files::open_regular(path);
}

io::Result<std::unique_ptr<Listing>> FileSystem::open_listing(const std::filesystem::path& path) const {
    int fd;
    do {
        // With O_NOFOLLOW a link in the final position fails the open, even when it points to a
        // folder.
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return io::fail_last_os();
    // On success the stream owns the descriptor and closedir closes it; on failure it is still
    // ours to close.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        // Saved first, since close may change errno.
        int code = errno;
        ::close(fd);
        return io::fail_os(code);
    }
    return std::unique_ptr<Listing>(std::make_unique<DirListing>(dir));
}

const FileSystem& system_file_system() {
    static const FileSystem instance;
    return instance;
}

}  // namespace quillmere::platform
