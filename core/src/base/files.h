// Files opened safely, read with bounds, and published atomically.
//
// Inputs are opened with O_RDONLY|O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC and must be
// regular files by fstat; O_NONBLOCK is then cleared, so a FIFO or device
// swapped in for a file never blocks the thread. Every call retries EINTR.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/io_error.h"

namespace quillmere::files {

// An owned file descriptor, closed when dropped. Move-only.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives up ownership; the caller closes.
    int release();
    // Closes the current descriptor (if any) and takes `fd`.
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// An open regular file and its metadata at the time of opening.
struct Opened {
    Fd fd;
    struct stat st {};
};

// The text of the error when the opened path is not a regular file.
inline constexpr std::string_view kNotRegular = "Not a regular file";

// Opens `path` (a final symbolic link is refused with ELOOP) and requires a
// regular file; a folder, FIFO, socket or device is refused with the Other
// kind and kNotRegular.
io::Result<Opened> open_regular(const std::filesystem::path& path);
// The same relative to an open folder.
io::Result<Opened> open_regular_at(int dirfd, const char* name);

// Metadata without following a final link (lstat), and of an open file.
io::Result<struct stat> lstat_path(const std::filesystem::path& path);
io::Result<struct stat> fstat_fd(int fd);

// One pread of up to buf.size() bytes; 0 at end of file.
io::Result<std::size_t> pread_some(int fd, std::span<std::uint8_t> buf, std::uint64_t offset);
// Fills buf from offset or fails; a file that ends early gives
// io::Error::unexpected_eof() ("failed to fill whole buffer").
io::Result<void> pread_exact(int fd, std::span<std::uint8_t> buf, std::uint64_t offset);

// The bytes of an open file from `offset` to its end, at most `max` of them.
struct Bounded {
    std::string bytes;
    // True when the file holds more than `max` bytes past `offset`; bytes then
    // holds the first `max`.
    bool over_limit = false;
};
io::Result<Bounded> read_bounded(int fd, std::uint64_t max, std::uint64_t offset = 0);

// Writes all bytes at the current position. A descriptor in non-blocking
// mode that is full (EAGAIN) is waited for until it is writable again.
io::Result<void> write_all(int fd, std::string_view bytes);

// fsync of an open descriptor.
io::Result<void> fsync_fd(int fd);

// Makes the names just made in a folder durable: the fsync of the folder.
// A file system that does not sync folders (EINVAL) passes, and so, by
// path, does a folder that cannot be opened for it (one that may be written
// but not listed: EACCES); the names stand either way. Every other failure
// is the error: a name that was made may then be lost in a crash.
io::Result<void> sync_folder(const std::filesystem::path& folder);
io::Result<void> sync_folder_fd(int folder_fd);

// Renames `from` to `to` inside folders, failing with EEXIST when `to`
// exists: renameat2 RENAME_NOREPLACE. Where the file system does not offer
// it, a file is linked and unlinked (a link is exclusive too), and a folder
// moves over an empty folder made at `to` first (mkdir is exclusive), which
// is removed again when the move fails.
io::Result<void> rename_noreplace(int from_dirfd, const char* from, int to_dirfd, const char* to);

// Moves what was just published at `published` back to the absent name
// `back` (exclusively), but only the entry `identity` describes (device and
// inode): whatever else has the name by then stays, and is put back where
// it was should it be the one moved. True when the entry was taken back.
bool take_back(const std::filesystem::path& published, const std::filesystem::path& back,
               const struct stat& identity);

// Whether publishing may replace an existing file of the same name.
enum class Replace : std::uint8_t { Never, Allowed };

// The text when the file being published was swapped underneath.
inline constexpr std::string_view kIdentityChanged = "Published file identity changed";

// A file being published atomically into a folder: written under a private
// temporary name (".{name}.{6 random}.tmp", O_EXCL, 0600 unless told),
// then fsynced, checked for identity, renamed into place (exclusively with
// Replace::Never) and the folder fsynced. Dropping it before commit removes
// the temporary file.
class Publisher {
public:
    static io::Result<Publisher> begin(const std::filesystem::path& folder, std::string_view name,
                                       Replace replace = Replace::Never, mode_t mode = 0600);
    ~Publisher();
    Publisher(Publisher&&) noexcept;
    Publisher& operator=(Publisher&&) noexcept;
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    int fd() const { return file_.get(); }
    io::Result<void> write(std::string_view bytes) { return write_all(file_.get(), bytes); }
    // fsync, identity check, rename into place, identity check, fsync of the
    // folder. After a failure the temporary file is removed when dropped.
    io::Result<void> commit();
    // Final path of the published file.
    std::filesystem::path path() const { return folder_path_ / name_; }

private:
    Publisher() = default;
    void discard();

    std::filesystem::path folder_path_;
    Fd folder_;
    Fd file_;
    std::string name_;
    std::string temp_name_;
    Replace replace_ = Replace::Never;
    bool committed_ = false;
};

// Publishes `bytes` as `folder/name` in one call.
io::Result<void> publish(const std::filesystem::path& folder, std::string_view name, std::string_view bytes,
                         Replace replace = Replace::Never, mode_t mode = 0600);

}  // namespace quillmere::files
