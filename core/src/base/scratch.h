// Scratch data: private folders and files that are removed when their owner
// ends.
//
// Folders are made by mkdtemp (mode 0700) as prefix + 6 random letters and
// digits ("quillmere-scan-Ab12Cd"); files with O_EXCL|O_NOFOLLOW|O_CLOEXEC and
// mode 0600 as prefix + 6 random letters and digits + "." + the lower-case
// extension ("member-x7Yq2k.pdf"). Removal walks the tree without following
// any symbolic link: a link inside is removed, never its target.
//
// Owners. Every folder a sweep may take (those made in the temporary folder
// and by Folder::create_owned) names its maker twice: in its name, as
// prefix + 6 random + "_<pid>_<start>_<place digest>" ("quillmere-scan-
// Ab12Cd_4711_123456_0123456789ABCDEF", the digest being 16 hex digits of
// where the pid means something: boot, PID namespace, host), and in the file
// kOwnerMark written right after the folder is made, holding
// owner::mark_to_text ("pid=4711 start=123456 boot=... pidns=... host=...").
// Folders made inside such a folder go with it. What a process killed
// outright leaves is removed by the next sweep:
//
//     scratch::sweep_temp();                                 // at a start
//     scratch::sweep(destination.parent_path(), {prefix});  // beside outputs
//
// A sweep takes only folders of this user whose name has one of the
// prefixes, that are real folders (no link is followed), and whose mark, read
// without following links, names a process of this boot, PID namespace and
// host that has ended. A mark of any other place (a container with its own
// PID namespace, another machine sharing the folder, an earlier boot), one
// in an older or unknown form (the two-field "pid start" among them) and
// one that cannot be read keep the folder. A folder without a written mark
// (none, or an empty file) is taken only when it holds nothing else and its
// name names an ended process of this place: its maker was killed between
// making and marking it. Removal takes the mark last, so a folder whose
// removal fails midway is taken by a later sweep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/io_error.h"

namespace quillmere::scratch {

// The prefixes in use.
inline constexpr std::string_view kScanPrefix = "quillmere-scan-";
inline constexpr std::string_view kZipPrefix = "quillmere-zip-";
inline constexpr std::string_view kWorkerPrefix = "quillmere-worker-";
inline constexpr std::string_view kReadPrefix = "quillmere-read-";  // private copies of saved scans
inline constexpr std::string_view kMemberPrefix = "member-";
inline constexpr std::string_view kAnonymousPrefix = "quillmere-anon-";  // unlinked as soon as made

// The file inside every folder made here that names its owner.
inline constexpr std::string_view kOwnerMark = ".quillmere-owner";
// The longest owner mark that is read (a mark is at most 180 bytes).
inline constexpr std::size_t kMaxOwnerMark = 256;

// Deepest folder nesting the removal walk descends into.
inline constexpr int kMaxRemoveDepth = 256;

// Bytes from getrandom (EINTR retried).
io::Result<void> random_bytes(std::span<std::uint8_t> out);
// `length` random characters from [A-Za-z0-9].
io::Result<std::string> random_name(std::size_t length = 6);

// Removes a file or a whole folder tree at `path` without following links
// (the final component included: a link is removed itself). A missing path
// succeeds. Deeper than kMaxRemoveDepth levels fails and leaves the rest.
// The folder's own kOwnerMark goes last, only once everything else has.
io::Result<void> remove_tree(const std::filesystem::path& path);
// Removes everything inside the open folder `dirfd` by the same walk, names
// taken relative to the descriptor (its kOwnerMark last); the folder itself
// stays, and `dirfd` stays open and owned by the caller.
io::Result<void> empty_folder_at(int dirfd);

// An owned private folder, removed with its contents when dropped.
class Folder {
public:
    // mkdtemp of parent/prefix + "XXXXXX", mode 0700.
    static io::Result<Folder> create(const std::filesystem::path& parent, std::string_view prefix);
    // The same, named with this process and holding its owner mark for the
    // sweeps (see the top of this file); made by mkdir with a random name,
    // mode 0700. When /proc cannot name this process or its place, it is
    // made as by create, unmarked: such a folder is never swept.
    static io::Result<Folder> create_owned(const std::filesystem::path& parent, std::string_view prefix);
    // An owned folder in the system temporary folder ($TMPDIR, else /tmp).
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

// The names in the open folder `dirfd` ("." and ".." left out), read through
// a duplicate of the descriptor, which stays open and owned by the caller;
// none when it cannot be listed.
std::optional<std::vector<std::string>> names_at(int dirfd);

// Removes the leftovers in `parent` whose owner has ended (see the top of
// this file) and, when given, for which `removable` answers true on the
// folder's open descriptor. Returns how many were removed; nothing when /proc
// cannot tell owners apart. Never fails: what cannot be read is left.
std::size_t sweep(const std::filesystem::path& parent, std::initializer_list<std::string_view> prefixes,
                  const std::function<bool(int folder)>& removable = {});

// The sweep of the temporary folder: worker, scan and ZIP scratch folders
// and private copies.
std::size_t sweep_temp();

// The folders a process has swept already, by their absolute paths (links
// not resolved: "out" and "/work/out" in /work are one folder), so that a
// sweep beside outputs lists each folder once per process, however often
// the process opens or makes something there (a folder may hold hundreds of
// thousands of entries). What a process killed after that sweep leaves goes
// with the next process that looks there.
//
//     if (scratch::SweptFolders::process().first_time(folder)) scratch::sweep(folder, {prefix});
class SweptFolders {
public:
    // True the first time `folder` is asked for, false every time after.
    bool first_time(const std::filesystem::path& folder);
    // Forgets every folder: each is swept again once.
    void clear();

    // The one set of the process (tests clear it to start afresh).
    static SweptFolders& process();

private:
    std::mutex mutex_;
    std::set<std::string, std::less<>> seen_;
};

// A file without a name in `folder`, open for reading and writing, mode 0600:
// O_TMPFILE where the file system offers it, else a create_file file that is
// unlinked at once. Nothing of it remains once the descriptor is closed.
io::Result<files::Fd> anonymous_file(const std::filesystem::path& folder);

}  // namespace quillmere::scratch
