#include "base/scratch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/owner.h"
#include "base/paths.h"
#include "base/sha256.h"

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

namespace {

// Makes folder/prefix + 6 random + suffix with `make`, which answers 0 or
// the errno of its attempt; a name that exists is retried with a fresh one.
template <typename Make>
io::Result<std::filesystem::path> make_fresh(const std::filesystem::path& folder, std::string_view prefix,
                                             std::string_view suffix, Make make);

}  // namespace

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
    // The owner mark of the folder being removed goes last, once everything
    // else has gone: a removal that fails midway leaves a folder that still
    // names its owner, so a later sweep can take it.
    bool marked = false;
    for (const auto& [name, is_dir] : names) {
        if (depth == 1 && !is_dir && name == kOwnerMark) {
            marked = true;
            continue;
        }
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
    if (marked && result.ok() && ::unlinkat(fd, std::string(kOwnerMark).c_str(), 0) != 0 && errno != ENOENT)
        result = io::fail_last_os();
    ::closedir(dir);
    return result;
}

template <typename Make>
io::Result<std::filesystem::path> make_fresh(const std::filesystem::path& folder, std::string_view prefix,
                                             std::string_view suffix, Make make) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        QM_TRY(std::string random, random_name(6));
        std::filesystem::path p = folder / (std::string(prefix) + random + std::string(suffix));
        const int e = make(p);
        if (e == 0) return p;
        if (e != EEXIST) return io::fail_os(e);
    }
    return io::fail_os(EEXIST);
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

// The place part of a folder name: 16 hex digits of a digest of the place.
std::string place_digest(const owner::Place& place) {
    const std::string text = place.boot + "\n" + std::to_string(place.pid_namespace) + "\n" + place.host;
    return sha256::to_hex(sha256::digest(text)).substr(0, 16);
}

// What an owned folder's name carries after its random part, so that one
// whose maker was killed before it wrote its mark still names it:
// "_<pid>_<start>_<place digest>".
std::string name_tag(const owner::Mark& mark) {
    return "_" + std::to_string(mark.owner.pid) + "_" + std::to_string(mark.owner.start) + "_" +
           place_digest(mark.place);
}

// The owner the rest of a folder name after its prefix names ("Ab12Cd"
// then the tag), when its place digest is `digest`; none for any other name.
std::optional<owner::Owner> named_owner(std::string_view rest, std::string_view digest) {
    constexpr std::size_t kRandom = 6;
    if (rest.size() <= kRandom || rest[kRandom] != '_') return std::nullopt;
    for (char c : rest.substr(0, kRandom))
        if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
    rest.remove_prefix(kRandom + 1);
    const std::size_t last = rest.rfind('_');
    if (last == std::string_view::npos || rest.substr(last + 1) != digest) return std::nullopt;
    const std::string_view who = rest.substr(0, last);
    const std::size_t gap = who.find('_');
    if (gap == std::string_view::npos) return std::nullopt;
    // The two-field owner text, with "_" in place of its space.
    return owner::parse(std::string(who.substr(0, gap)) + " " + std::string(who.substr(gap + 1)));
}

io::Result<void> write_mark(const std::filesystem::path& folder, const owner::Mark& mark) {
    const std::filesystem::path file = folder / std::string(kOwnerMark);
    files::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return io::fail_last_os();
    return files::write_all(fd.get(), owner::mark_to_text(mark));
}

// The owner mark inside an open folder: none there, an empty file (its
// maker stopped before writing it), its text, or something that is not a
// mark of ours (a link, another user's file, a file too long, a read error).
struct MarkFile {
    enum class Kind : std::uint8_t { Absent, Empty, Text, Foreign } kind = Kind::Foreign;
    std::string text;
};

MarkFile read_mark(int folder) {
    using Kind = MarkFile::Kind;
    files::Fd fd(::openat(folder, std::string(kOwnerMark).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return MarkFile{errno == ENOENT ? Kind::Absent : Kind::Foreign, {}};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return {};
    auto text = files::read_bounded(fd.get(), kMaxOwnerMark);
    if (!text || text->over_limit) return {};
    if (text->bytes.empty()) return MarkFile{Kind::Empty, {}};
    return MarkFile{Kind::Text, std::move(text->bytes)};
}

// Whether the folder open as `folder`, named prefix + `rest`, is a leftover
// of an ended process of this place. Its mark decides; an unreadable or
// unknown mark keeps it. Without a written mark, only a folder that holds
// nothing else is taken, on what its name says: its maker was killed between
// making it and marking it.
bool left_by_ended_owner(int folder, std::string_view rest, const owner::Place& place) {
    const MarkFile mark = read_mark(folder);
    switch (mark.kind) {
        case MarkFile::Kind::Text: {
            const auto named = owner::parse_mark(mark.text);
            return named && owner::ended(*named, place);
        }
        case MarkFile::Kind::Absent:
        case MarkFile::Kind::Empty: {
            const auto named = named_owner(rest, place_digest(place));
            if (!named || owner::alive(*named)) return false;
            const auto names = names_at(folder);
            return names && std::all_of(names->begin(), names->end(),
                                        [](std::string_view name) { return name == kOwnerMark; });
        }
        case MarkFile::Kind::Foreign: break;
    }
    return false;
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
    const auto mark = owner::self_mark();
    if (!mark) return create(parent, prefix);
    // Named with its owner from the start, so a sweep can tell whose it is
    // until the mark says so; mkdir with a random name, as mkdtemp does.
    QM_TRY(std::filesystem::path made, make_fresh(parent, prefix, name_tag(*mark), [](const std::filesystem::path& p) {
               return ::mkdir(p.c_str(), 0700) == 0 ? 0 : errno;
           }));
    Folder folder(std::move(made));
    QM_TRY_VOID(write_mark(folder.path(), *mark));
    return folder;
}

std::size_t sweep(const std::filesystem::path& parent, std::initializer_list<std::string_view> prefixes,
                  const std::function<bool(int folder)>& removable) {
    const auto place = owner::here();
    if (!place || owner::self().start == 0) return 0;
    files::Fd top(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) return 0;
    const auto names = names_at(top.get());
    if (!names) return 0;
    const uid_t me = ::geteuid();
    std::size_t removed = 0;
    for (const std::string& name : *names) {
        const auto prefix = std::find_if(prefixes.begin(), prefixes.end(), [&](std::string_view p) {
            return name.size() > p.size() && name.starts_with(p);
        });
        if (prefix == prefixes.end()) continue;
        struct stat named {};
        if (::fstatat(top.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(named.st_mode) || named.st_uid != me) continue;
        files::Fd folder(::openat(top.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder) continue;
        struct stat held {};
        if (::fstat(folder.get(), &held) != 0 || !same_entry(held, named)) continue;
        if (!left_by_ended_owner(folder.get(), std::string_view(name).substr(prefix->size()), *place)) continue;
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

bool SweptFolders::first_time(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::path key = std::filesystem::absolute(folder, ec);
    if (ec) key = folder;
    std::lock_guard lock(mutex_);
    return seen_.insert(key.lexically_normal().native()).second;
}

void SweptFolders::clear() {
    std::lock_guard lock(mutex_);
    seen_.clear();
}

SweptFolders& SweptFolders::process() {
    static SweptFolders* swept = new SweptFolders;  // reached by threads that live until exit
    return *swept;
}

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
    files::Fd fd;
    QM_TRY(std::filesystem::path p, make_fresh(folder, prefix, suffix, [&](const std::filesystem::path& candidate) {
               const int opened = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
               const int e = errno;
               fd.reset(opened);
               return opened >= 0 ? 0 : e;
           }));
    return File(std::move(fd), std::move(p));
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
