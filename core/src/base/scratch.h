// Scratch data: private folders and files that are removed when their owner
// ends.
//
// Folders are made by mkdtemp (mode 0700) as prefix + 6 random letters and
// digits ("quillmere-scan-Ab12Cd"); files with O_EXCL|O_NOFOLLOW|O_CLOEXEC and
// mode 0600 as prefix + 6 random letters and digits + "." + the lower-case
// extension ("member-x7Yq2k.pdf"). Removal walks the tree without following
// any symbolic link: a link inside is removed, never its target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/io_error.h"

namespace quillmere::scratch {

// The prefixes in use.
inline constexpr std::string_view kScanPrefix = "quillmere-scan-";
inline constexpr std::string_view kZipPrefix = "quillmere-zip-";
inline constexpr std::string_view kMemberPrefix = "member-";
inline constexpr std::string_view kAnonymousPrefix = "quillmere-anon-";  // unlinked as soon as made

// Deepest folder nesting the removal walk descends into.
inline constexpr int kMaxRemoveDepth = 256;

// Bytes from getrandom (EINTR retried).
io::Result<void> random_bytes(std::span<std::uint8_t> out);
// `length` random characters from [A-Za-z0-9].
io::Result<std::string> random_name(std::size_t length = 6);

// Removes a file or a whole folder tree at `path` without following links
// (the final component included: a link is removed itself). A missing path
// succeeds. Deeper than kMaxRemoveDepth levels fails and leaves the rest.
io::Result<void> remove_tree(const std::filesystem::path& path);
// Removes everything inside the open folder `dirfd` by the same walk, names
// taken relative to the descriptor; the folder itself stays, and `dirfd`
// stays open and owned by the caller.
io::Result<void> empty_folder_at(int dirfd);

// An owned private folder, removed with its contents when dropped.
class Folder {
public:
    // mkdtemp of parent/prefix + "XXXXXX", mode 0700.
    static io::Result<Folder> create(const std::filesystem::path& parent, std::string_view prefix);
    // In the system temporary folder ($TMPDIR, else /tmp).
    static io::Result<Folder> create_in_temp(std::string_view prefix);

    Folder() = default;
    ~Folder();
    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    bool empty() const { return path_.empty(); }
    // Removes the tree now; afterwards the object owns nothing.
    io::Result<void> remove();
    // Stops owning the folder (it stays on disk) and returns its path.
    std::filesystem::path release();

private:
    explicit Folder(std::filesystem::path p) : path_(std::move(p)) {}
    std::filesystem::path path_;
};

// An owned scratch file, open for reading and writing, unlinked when
// dropped unless released.
class File {
public:
    File() = default;
    File(files::Fd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    int fd() const { return fd_.get(); }
    const std::filesystem::path& path() const { return path_; }
    // Closes and unlinks now.
    io::Result<void> remove();
    // Stops owning the file; it stays on disk and the descriptor is closed.
    std::filesystem::path release();

private:
    files::Fd fd_;
    std::filesystem::path path_;
};

// Creates folder/prefix + 6 random + "." + lower-case extension (no dot and no
// extension when `extension` is empty), O_RDWR|O_CREAT|O_EXCL|O_NOFOLLOW|
// O_CLOEXEC, mode 0600; a name collision is retried with a fresh name.
io::Result<File> create_file(const std::filesystem::path& folder, std::string_view prefix, std::string_view extension);

// The system temporary folder: $TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_folder();

// A file without a name in `folder`, open for reading and writing, mode 0600:
// O_TMPFILE where the file system offers it, else a create_file file that is
// unlinked at once. Nothing of it remains once the descriptor is closed.
io::Result<files::Fd> anonymous_file(const std::filesystem::path& folder);

}  // namespace quillmere::scratch
