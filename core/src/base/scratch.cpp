#include "base/scratch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/owner.h"
#include "base/paths.h"

namespace quillmere::scratch {

io::Result<void> random_bytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io::fail_last_os();
        }
        done += static_cast<std::size_t>(n);
    }
    return Unit{};
}

io::Result<std::string> random_name(std::size_t length) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    out.reserve(length);
    std::uint8_t buf[64];
    while (out.size() < length) {
        QM_TRY_VOID(random_bytes(buf));
        for (std::uint8_t b : buf) {
            // 62 * 4 = 248: bytes at or above that are dropped so every
            // character is equally likely.
            if (b >= 248) continue;
            out.push_back(kAlphabet[b % 62]);
            if (out.size() == length) break;
        }
    }
    return out;
}

namespace {

// Removes every entry of the open folder `dirfd` (which it closes), then
// nothing else: the caller removes the folder itself.
io::Result<void> empty_folder(int dirfd, int depth) {
    DIR* dir = ::fdopendir(dirfd);
    if (dir == nullptr) {
        int e = errno;
        ::close(dirfd);
        return io::fail_os(e);
    }
    io::Result<void> result = Unit{};
    // Names are gathered first: removing entries while reading the same
    // stream may skip some.
    std::vector<std::pair<std::string, bool>> names;
    for (;;) {
        errno = 0;
        dirent* ent = ::readdir(dir);
        if (ent == nullptr) {
            if (errno != 0) result = io::fail_last_os();
            break;
        }
        std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        bool is_dir = ent->d_type == DT_DIR;
        if (ent->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) is_dir = S_ISDIR(st.st_mode);
        }
        names.emplace_back(std::string(name), is_dir);
    }
    int fd = ::dirfd(dir);
    for (const auto& [name, is_dir] : names) {
        if (!is_dir) {
            if (::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
            if (errno != EISDIR) {
                if (result.ok()) result = io::fail_last_os();
                continue;
            }
        }
        if (depth >= kMaxRemoveDepth) {
            if (result.ok()) result = io::fail(io::Error::other("Scratch folder nesting too deep to remove"));
            continue;
        }
        int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            // Replaced by a link or a file since the listing: remove it as one.
            if ((errno == ELOOP || errno == ENOTDIR) && ::unlinkat(fd, name.c_str(), 0) == 0) continue;
            if (errno == ENOENT) continue;
            if (result.ok()) result = io::fail_last_os();
            continue;
        }
        auto r = empty_folder(sub, depth + 1);
        if (!r.ok() && result.ok()) result = std::move(r);
        if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && result.ok()) {
            result = io::fail_last_os();
        }
    }
    ::closedir(dir);
    return result;
}

}  // namespace

io::Result<void> remove_tree(const std::filesystem::path& path) {
    if (path.empty()) return io::fail_os(EINVAL);
    std::filesystem::path parent = path.parent_path();
    std::string name = path.filename().native();
    if (name.empty() || name == "." || name == "..") return io::fail_os(EINVAL);
    int parent_fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent_fd < 0) return io::fail_last_os();
    files::Fd parent_owner(parent_fd);
    if (::unlinkat(parent_fd, name.c_str(), 0) == 0 || errno == ENOENT) return Unit{};
    if (errno != EISDIR) return io::fail_last_os();
    int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return io::fail_last_os();
    QM_TRY_VOID(empty_folder(fd, 1));
    if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return io::fail_last_os();
    return Unit{};
}

io::Result<void> empty_folder_at(int dirfd) {
    int own = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return io::fail_last_os();
    // The duplicate shares the listing position: start from the top.
    ::lseek(own, 0, SEEK_SET);
    return empty_folder(own, 1);
}

namespace {

// This process as a mark's text, or none when /proc cannot name it.
std::optional<std::string> own_mark() {
    const owner::Owner me = owner::self();
    if (me.start == 0) return std::nullopt;
    return owner::to_text(me);
}

io::Result<void> write_mark(const std::filesystem::path& folder) {
    const auto mark = own_mark();
    if (!mark) return Unit{};
    const std::filesystem::path file = folder / std::string(kOwnerMark);
    files::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return io::fail_last_os();
    return files::write_all(fd.get(), *mark);
}

// The owner the mark inside the open folder names: a regular file of this
// user, read without following a link; none otherwise.
std::optional<owner::Owner> mark_of(int folder) {
    files::Fd fd(::openat(folder, std::string(kOwnerMark).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
    auto text = files::read_bounded(fd.get(), kMaxOwnerMark);
    if (!text || text->over_limit) return std::nullopt;
    return owner::parse(text->bytes);
}

bool same_entry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::optional<std::vector<std::string>> names_at(int dirfd) {
    std::vector<std::string> names;
    files::Fd listing(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    DIR* dir = listing ? ::fdopendir(listing.get()) : nullptr;
    if (dir == nullptr) return std::nullopt;
    (void)listing.release();
    // The duplicate shares the folder's read position: start at the top.
    ::rewinddir(dir);
    for (dirent* ent; (ent = ::readdir(dir)) != nullptr;) {
        const std::string_view name = ent->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

io::Result<Folder> Folder::create(const std::filesystem::path& parent, std::string_view prefix) {
    std::string templ = (parent / std::string(prefix)).native() + "XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) return io::fail_last_os();
    return Folder(std::filesystem::path(templ));
}

io::Result<Folder> Folder::create_owned(const std::filesystem::path& parent, std::string_view prefix) {
    QM_TRY(Folder folder, create(parent, prefix));
    // Until the mark is written a sweep leaves the folder alone.
    QM_TRY_VOID(write_mark(folder.path()));
    return folder;
}

std::size_t sweep(const std::filesystem::path& parent, std::initializer_list<std::string_view> prefixes,
                  const std::function<bool(int folder)>& removable) {
    if (!own_mark()) return 0;
    files::Fd top(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) return 0;
    const auto names = names_at(top.get());
    if (!names) return 0;
    const uid_t me = ::geteuid();
    std::size_t removed = 0;
    for (const std::string& name : *names) {
        const bool prefixed = std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view prefix) {
            return name.size() > prefix.size() && name.starts_with(prefix);
        });
        if (!prefixed) continue;
        struct stat named {};
        if (::fstatat(top.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(named.st_mode) || named.st_uid != me) continue;
        files::Fd folder(::openat(top.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder) continue;
        struct stat held {};
        if (::fstat(folder.get(), &held) != 0 || !same_entry(held, named)) continue;
        const auto owner = mark_of(folder.get());
        if (!owner || owner::alive(*owner)) continue;
        if (removable && !removable(folder.get())) continue;
        // Everything is taken through the descriptor that was checked; the
        // name goes only while it still shows that folder.
        if (!empty_folder_at(folder.get())) continue;
        struct stat again {};
        if (::fstatat(top.get(), name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 || !same_entry(again, held)) continue;
        if (::unlinkat(top.get(), name.c_str(), AT_REMOVEDIR) == 0) ++removed;
    }
    return removed;
}

std::size_t sweep_temp() { return sweep(temp_folder(), {kWorkerPrefix, kScanPrefix, kZipPrefix, kReadPrefix}); }

io::Result<Folder> Folder::create_in_temp(std::string_view prefix) { return create_owned(temp_folder(), prefix); }

std::filesystem::path temp_folder() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? std::filesystem::path(tmp) : std::filesystem::path("/tmp");
}

Folder::~Folder() {
    if (!path_.empty()) (void)remove_tree(path_);
}

Folder::Folder(Folder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

Folder& Folder::operator=(Folder&& other) noexcept {
    if (this != &other) {
        if (!path_.empty()) (void)remove_tree(path_);
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

io::Result<void> Folder::remove() {
    std::filesystem::path p = std::move(path_);
    path_.clear();
    if (p.empty()) return Unit{};
    return remove_tree(p);
}

std::filesystem::path Folder::release() {
    std::filesystem::path p = std::move(path_);
    path_.clear();
    return p;
}

File::~File() { (void)remove(); }

File::File(File&& other) noexcept : fd_(std::move(other.fd_)), path_(std::move(other.path_)) { other.path_.clear(); }

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        (void)remove();
        fd_ = std::move(other.fd_);
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

io::Result<void> File::remove() {
    fd_.reset();
    std::filesystem::path p = std::move(path_);
    path_.clear();
    if (p.empty()) return Unit{};
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return io::fail_last_os();
    return Unit{};
}

std::filesystem::path File::release() {
    fd_.reset();
    std::filesystem::path p = std::move(path_);
    path_.clear();
    return p;
}

io::Result<File> create_file(const std::filesystem::path& folder, std::string_view prefix, std::string_view extension) {
    auto unsafe = [](std::string_view s) {
        return s.find('/') != std::string_view::npos || s.find('\0') != std::string_view::npos;
    };
    if (unsafe(prefix) || unsafe(extension)) return io::fail_os(EINVAL);
    std::string suffix = extension.empty() ? std::string() : "." + paths::ascii_lower(extension);
    for (int attempt = 0; attempt < 100; ++attempt) {
        QM_TRY(std::string random, random_name(6));
        std::filesystem::path p = folder / (std::string(prefix) + random + suffix);
        int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return File(files::Fd(fd), std::move(p));
        if (errno != EEXIST) return io::fail_last_os();
    }
    return io::fail_os(EEXIST);
}

io::Result<files::Fd> anonymous_file(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return files::Fd(fd);
    // File systems without unnamed files refuse with EOPNOTSUPP (or EISDIR
    // on kernels that predate the flag); anything else is a real failure.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return io::fail_last_os();
    QM_TRY(File named, create_file(folder, kAnonymousPrefix, ""));
    files::Fd owned(::fcntl(named.fd(), F_DUPFD_CLOEXEC, 0));
    if (!owned) return io::fail_last_os();
    QM_TRY_VOID(named.remove());
    return owned;
}

}  // namespace quillmere::scratch
