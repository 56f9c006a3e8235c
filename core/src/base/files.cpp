/*
 * Opens regular files, reads them within bounds, and publishes new files by renaming a synced
 * temporary file into place. Both open calls go through finish_open(), which vets the descriptor;
 * the pread-based helpers then take explicit offsets and leave the file position alone.
 * Publisher::begin() creates the temporary next to the target, write_all() fills it, commit()
 * syncs, checks and renames it, and discard() cleans up what was not committed. Failures come back
 * as io::Error values, mostly taken from errno where they occur.
 */
#include "base/files.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/scratch.h"

namespace quillmere::files {

Fd& Fd::operator=(Fd&& other) noexcept {
    // release() empties the other object before reset() closes the old descriptor and adopts the
    // new one, so a descriptor has one owner throughout.
    if (this != &other) reset(other.release());
    return *this;
}

int Fd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);  // close is not retried on EINTR on Linux
    fd_ = fd;
}

namespace {

// Second half of both opens. out owns raw before the first check, so every error return after that
// closes it, and fail_last_os() has captured errno before that close runs.
io::Result<Opened> finish_open(int raw) {
    if (raw < 0) return io::fail_last_os();
    Opened out;
    out.fd.reset(raw);
    if (::fstat(raw, &out.st) != 0) return io::fail_last_os();
    if (!S_ISREG(out.st.st_mode)) return io::fail(io::Error::other(std::string(kNotRegular)));
    // The flags are read back and written with just O_NONBLOCK removed, so the other status flags
    // survive.
    int flags = ::fcntl(raw, F_GETFL);
    if (flags < 0 || ::fcntl(raw, F_SETFL, flags & ~O_NONBLOCK) != 0) return io::fail_last_os();
    return out;
}

constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// f must report failure as a negative number with errno set. errno is looked at only then, since a
// successful call may leave an old value in it.
template <class F>
auto retry_eintr(F f) {
    decltype(f()) r;
    do {
        r = f();
    } while (r < 0 && errno == EINTR);
    return r;
}

}  // namespace

io::Result<Opened> open_regular(const std::filesystem::path& path) {
    return finish_open(retry_eintr([&] { return ::open(path.c_str(), kOpenFlags); }));
}

io::Result<Opened> open_regular_at(int dirfd, const char* name) {
    return finish_open(retry_eintr([&] { return ::openat(dirfd, name, kOpenFlags); }));
}

io::Result<struct stat> lstat_path(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return io::fail_last_os();
    return st;
}

io::Result<struct stat> fstat_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return io::fail_last_os();
    return st;
}

io::Result<std::size_t> pread_some(int fd, std::span<std::uint8_t> buf, std::uint64_t offset) {
    // off_t is signed, so an offset above INT64_MAX would turn negative in the cast below.
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return io::fail_os(EINVAL);
    ssize_t n = retry_eintr([&] { return ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset)); });
    if (n < 0) return io::fail_last_os();
    return static_cast<std::size_t>(n);
}

io::Result<void> pread_exact(int fd, std::span<std::uint8_t> buf, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < buf.size()) {
        // pread may return less than asked, so the rest is requested again at offset + done. An
        // empty buf succeeds without touching the file.
        QM_TRY(std::size_t n, pread_some(fd, buf.subspan(done), offset + done));
        if (n == 0) return io::fail(io::Error::unexpected_eof());
        done += n;
    }
    return Unit{};
}

// Example with max 10 and full reads: the first request is for 11 bytes. A 10-byte file gives 10,
// then room is 0 and a 1-byte request gives 0, so over_limit stays false. An 11-byte file gives
// 11, more than room, so 10 bytes are kept and over_limit is set.
io::Result<Bounded> read_bounded(int fd, std::uint64_t max, std::uint64_t offset) {
    constexpr std::size_t kChunk = 64 * 1024;
    Bounded out;
    std::vector<std::uint8_t> buf(kChunk);
    std::uint64_t pos = offset;
    for (;;) {
        std::uint64_t room = max - out.bytes.size();
        // Ask for one byte more than the room so a file exactly at the bound
        // is told apart from a larger one.
        std::size_t want = room >= kChunk ? kChunk : static_cast<std::size_t>(room) + 1;
        QM_TRY(std::size_t n, pread_some(fd, std::span(buf.data(), want), pos));
        if (n == 0) break;
        if (n > room) {
            out.bytes.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(room));
            out.over_limit = true;
            break;
        }
        out.bytes.append(reinterpret_cast<const char*>(buf.data()), n);
        pos += n;
    }
    return out;
}

// After a failure part way the bytes already written stay written, and the result does not say how
// many there were.
io::Result<void> write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = retry_eintr([&] { return ::write(fd, bytes.data() + done, bytes.size() - done); });
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A descriptor in non-blocking mode (a pipe its other users left
            // so): wait until it takes bytes again. A poll error or hang-up
            // shows in the next write.
            pollfd writable{fd, POLLOUT, 0};
            if (retry_eintr([&] { return ::poll(&writable, 1, -1); }) < 0) return io::fail_last_os();
            continue;
        }
        if (n < 0) return io::fail_last_os();
        // Nothing written for a non-empty request would repeat forever, so it becomes an error.
        if (n == 0) return io::fail_os(EIO);
        done += static_cast<std::size_t>(n);
    }
    return Unit{};
}

io::Result<void> fsync_fd(int fd) {
    if (retry_eintr([&] { return ::fsync(fd); }) != 0) return io::fail_last_os();
    return Unit{};
}

namespace {
io::Result<Fd> open_dir(const std::filesystem::path& folder) {
    int fd = retry_eintr([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return io::fail_last_os();
    return Fd(fd);
}

// An inode number alone may repeat on another device, so both are compared.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }
}  // namespace

io::Result<void> sync_folder_fd(int folder_fd) {
    auto synced = fsync_fd(folder_fd);
    // os_code() is 0 for errors that are not from the system, so only a real EINVAL passes.
    if (!synced && synced.error().os_code() == EINVAL) return Unit{};
    return synced;
}

io::Result<void> sync_folder(const std::filesystem::path& folder) {
    auto dir = open_dir(folder);
    if (!dir) {
        if (dir.error().os_code() == EACCES) return Unit{};
        return io::fail(dir.error());
    }
    return sync_folder_fd(dir->get());
}

io::Result<void> rename_noreplace(int from_dirfd, const char* from, int to_dirfd, const char* to) {
    if (::renameat2(from_dirfd, from, to_dirfd, to, RENAME_NOREPLACE) == 0) return Unit{};
    int e = errno;
    // Just these three codes lead to the fallback; EEXIST and the rest go straight to the caller.
    if (e != EINVAL && e != ENOSYS && e != ENOTSUP) return io::fail_os(e);
    // The file system has no exclusive rename.
    struct stat st {};
    if (::fstatat(from_dirfd, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return io::fail_last_os();
    if (S_ISDIR(st.st_mode)) {
        // A folder cannot be linked: `to` is claimed as an empty folder of
        // this process's own, which the rename then replaces.
        if (::mkdirat(to_dirfd, to, 0700) != 0) return io::fail_last_os();
        if (::renameat(from_dirfd, from, to_dirfd, to) != 0) {
            // Saved before unlinkat() can overwrite errno, so the caller gets the reason the
            // rename failed.
            const int failed = errno;
            (void)::unlinkat(to_dirfd, to, AT_REMOVEDIR);
            return io::fail_os(failed);
        }
        return Unit{};
    }
    // A hard link is exclusive too.
    if (::linkat(from_dirfd, from, to_dirfd, to, 0) != 0) return io::fail_last_os();
    if (::unlinkat(from_dirfd, from, 0) != 0) return io::fail_last_os();
    return Unit{};
}

bool take_back(const std::filesystem::path& published, const std::filesystem::path& back, const struct stat& identity) {
    struct stat there {};
    if (::lstat(published.c_str(), &there) != 0 || !same_file(there, identity)) return false;
    if (!rename_noreplace(AT_FDCWD, published.c_str(), AT_FDCWD, back.c_str())) return false;
    // Another entry may have taken the name between the test and the move.
    if (::lstat(back.c_str(), &there) == 0 && !same_file(there, identity)) {
        (void)rename_noreplace(AT_FDCWD, back.c_str(), AT_FDCWD, published.c_str());
        return false;
    }
    return true;
}

io::Result<Publisher> Publisher::begin(const std::filesystem::path& folder, std::string_view name, Replace replace,
                                       mode_t mode) {
    // The name must be a single path component: with a slash or a dot entry the calls below could
    // reach outside folder or hit a directory.
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
        return io::fail_os(EINVAL);
    }
    Publisher p;
    p.folder_path_ = folder;
    p.name_ = std::string(name);
    p.replace_ = replace;
    QM_TRY(p.folder_, open_dir(folder));
    // O_EXCL turns a name clash into EEXIST, which is answered with a new suffix, up to 100 times.
    // Another error ends the loop at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        QM_TRY(std::string suffix, scratch::random_name(6));
        std::string temp = "." + p.name_ + "." + suffix + ".tmp";
        int fd = retry_eintr([&] {
            return ::openat(p.folder_.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        });
        if (fd >= 0) {
            p.file_.reset(fd);
            p.temp_name_ = std::move(temp);
            return p;
        }
        if (errno != EEXIST) return io::fail_last_os();
    }
    return io::fail_os(EEXIST);
}

Publisher::~Publisher() { discard(); }

Publisher::Publisher(Publisher&& o) noexcept
    : folder_path_(std::move(o.folder_path_)),
      folder_(std::move(o.folder_)),
      file_(std::move(o.file_)),
      name_(std::move(o.name_)),
      temp_name_(std::move(o.temp_name_)),
      replace_(o.replace_),
      committed_(o.committed_) {
    // A moved-from string has no guaranteed content; an empty one tells discard() on the source
    // that there is nothing to remove.
    o.temp_name_.clear();
}

Publisher& Publisher::operator=(Publisher&& o) noexcept {
    if (this != &o) {
        // Runs while the members still describe this object's own temporary file, which would
        // otherwise be left behind.
        discard();
        folder_path_ = std::move(o.folder_path_);
        folder_ = std::move(o.folder_);
        file_ = std::move(o.file_);
        name_ = std::move(o.name_);
        temp_name_ = std::move(o.temp_name_);
        o.temp_name_.clear();
        replace_ = o.replace_;
        committed_ = o.committed_;
    }
    return *this;
}

void Publisher::discard() {
    if (!committed_ && !temp_name_.empty() && folder_.valid()) {
        // Remove the temporary only while it is still the file we created.
        struct stat mine {}, there {};
        if (file_.valid() && ::fstat(file_.get(), &mine) == 0 &&
            ::fstatat(folder_.get(), temp_name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && same_file(mine, there)) {
            ::unlinkat(folder_.get(), temp_name_.c_str(), 0);
        }
    }
    temp_name_.clear();
    // Closed after the check above: fstat needs the open file, and while it is open its inode
    // number cannot be reused by another.
    file_.reset();
}

io::Result<void> Publisher::commit() {
    if (committed_ || !file_.valid()) return io::fail_os(EBADF);
    // Content is synced before the rename, so that a crash cannot leave the final name pointing at
    // data that did not reach the disk.
    QM_TRY_VOID(fsync_fd(file_.get()));
    QM_TRY(struct stat mine, fstat_fd(file_.get()));
    struct stat there {};
    if (::fstatat(folder_.get(), temp_name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) return io::fail_last_os();
    if (!same_file(mine, there)) return io::fail(io::Error::other(std::string(kIdentityChanged)));
    if (replace_ == Replace::Never) {
        QM_TRY_VOID(rename_noreplace(folder_.get(), temp_name_.c_str(), folder_.get(), name_.c_str()));
    } else if (::renameat(folder_.get(), temp_name_.c_str(), folder_.get(), name_.c_str()) != 0) {
        return io::fail_last_os();
    }
    // Set as soon as the rename has succeeded, because the temporary name no longer exists. An
    // error from the steps below is returned with the published entry left in place.
    committed_ = true;
    temp_name_.clear();
    if (::fstatat(folder_.get(), name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) return io::fail_last_os();
    if (!same_file(mine, there)) return io::fail(io::Error::other(std::string(kIdentityChanged)));
    QM_TRY_VOID(sync_folder_fd(folder_.get()));
    file_.reset();
    return Unit{};
}

io::Result<void> publish(const std::filesystem::path& folder, std::string_view name, std::string_view bytes,
                         Replace replace, mode_t mode) {
    QM_TRY(Publisher p, Publisher::begin(folder, name, replace, mode));
    QM_TRY_VOID(p.write(bytes));
    return p.commit();
}

}  // namespace quillmere::files
