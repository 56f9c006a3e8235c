// The file proofs of the render client: the size-capped regular-file test,
// hashing (and copying) under the work control with identity proofs before
// and after, and the snapshot comparisons.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/files.h"
#include "base/sha256.h"
#include "control.h"
#include "office_render.h"
#include "unchanged.h"

namespace quillmere::office_render {

namespace {

constexpr std::size_t kReadPiece = 65536;
// Keeps the permissions with the setuid, setgid and sticky bits and drops the file type: a mode of
// 0100600 becomes 0600, while a setuid bit on top of it would fail the equality tests in digest.
constexpr std::uint32_t kPermissionBits = 07777;

Failure inaccessible(const io::Error& error) { return Failure{scan::Status::Inaccessible, error.text()}; }
Failure changed(std::string_view message) { return Failure{scan::Status::ChangedDuringRead, std::string(message)}; }

// An inode number identifies an object only within its device, so both are compared. The kind is
// compared too, because a freed inode number can be given to a new object.
bool same_identity(const FileSnapshot& a, const FileSnapshot& b) {
    return a.device == b.device && a.inode == b.inode && a.is_regular() == b.is_regular() && a.is_dir() == b.is_dir();
}

}  // namespace

io::Result<FileSnapshot> snapshot(const std::filesystem::path& path) {
    QM_TRY(struct stat st, files::lstat_path(path));
    return FileSnapshot::from_stat(st);
}

// The limit is inclusive: with a limit of 100, a file of 100 bytes passes and one of 101 fails.
// The snapshot does not follow a final symbolic link, so a link fails as not regular whatever it
// points to.
Result<FileSnapshot, Failure> regular(const std::filesystem::path& path, std::uint64_t limit) {
    auto read = snapshot(path);
    if (!read) return err(inaccessible(read.error()));
    if (!read->is_regular()) return err(Failure{scan::Status::Unsupported, std::string(msg::kNotRegularFile)});
    if (read->size > limit)
        return err(Failure{scan::Status::ResourceLimit,
                           std::string(msg::kFileLimitPrefix) + std::to_string(limit) + " bytes"});
    return *read;
}

bool snapshot_matches(const FileSnapshot& earlier, const FileSnapshot& later) {
    return scan::unchanged(earlier, later) && same_identity(earlier, later);
}

// Sizes and times are not compared, since creating files inside a folder changes them while it
// stays the same folder. A path that cannot be read counts as not owned.
bool scratch_owned(const std::filesystem::path& path, const FileSnapshot& expected) {
    auto now = snapshot(path);
    return now && now->is_dir() && expected.is_dir() && now->device == expected.device && now->inode == expected.inode;
}

Result<DigestResult, Failure> digest(const std::filesystem::path& path, std::uint64_t limit,
                                     const control::WorkControl& work, const std::filesystem::path* copy) {
    if (auto stopped = stop(work)) return err(std::move(*stopped));
    QM_TRY(FileSnapshot before, regular(path, limit));

    // The open refuses a final link and never blocks on a FIFO or device
    // swapped in since the snapshot: those are a changed input.
    auto opened = files::open_regular(path);
    if (!opened) {
        if (opened.error().kind() == io::Kind::Other || opened.error().os_code() == ELOOP)
            return err(changed(msg::kChangedBeforeCopying));
        return err(inaccessible(opened.error()));
    }
    const int in = opened->fd.get();
    // Ties the descriptor to the object that the path named at the first snapshot: a file swapped
    // in between the two calls fails here, before a byte is read.
    if (!snapshot_matches(before, FileSnapshot::from_stat(opened->st))) return err(changed(msg::kChangedBeforeCopying));

    files::Fd out;
    if (copy != nullptr) {
        // O_EXCL makes an existing name an error, so nothing is overwritten. The umask can clear
        // bits of 0600, which the mode test after the loop catches.
        out.reset(::open(copy->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out) return err(inaccessible(io::Error::last_os()));
    }

    sha256::Hasher hasher;
    const std::uint64_t accepted = std::min(before.size, limit);
    std::uint64_t count = 0;
    std::vector<std::uint8_t> buffer(kReadPiece);
    for (;;) {
        if (auto stopped = stop(work)) return err(std::move(*stopped));
        auto got = files::pread_some(in, buffer, count);
        if (!got) return err(inaccessible(got.error()));
        if (auto stopped = stop(work)) return err(std::move(*stopped));
        // Only an empty read ends the loop, not reaching the expected size, so growth is noticed:
        // with a size of 100, a read that brings the count to 150 fails before that piece is
        // written or hashed.
        if (*got == 0) break;
        count += *got;  // at most the limit plus one piece: no overflow
        if (count > accepted) return err(changed(msg::kGrewWhileCopying));
        const std::string_view bytes(reinterpret_cast<const char*>(buffer.data()), *got);
        if (out) {
            auto written = files::write_all(out.get(), bytes);
            if (!written) return err(inaccessible(written.error()));
        }
        hasher.update(bytes);
    }
    // Growth has already failed inside the loop, so a difference here means that the file ended
    // early.
    if (count != before.size) return err(changed(msg::kChangedWhileCopying));

    // Both views are needed: the path shows whether another file has taken the name, the
    // descriptor whether the file that was read has changed.
    auto path_after = snapshot(path);
    auto open_after = files::fstat_fd(in);
    if (!path_after || !open_after || !snapshot_matches(before, *path_after) ||
        !snapshot_matches(before, FileSnapshot::from_stat(*open_after)))
        return err(changed(msg::kChangedWhileCopying));

    if (out) {
        auto created = files::fstat_fd(out.get());
        if (!created) return err(inaccessible(created.error()));
        const FileSnapshot a = FileSnapshot::from_stat(*created);
        if ((a.mode & kPermissionBits) != 0600) return err(Failure{scan::Status::Inaccessible, std::string(msg::kCopyModeDiffers)});
        if (::fchmod(out.get(), 0400) != 0) return err(inaccessible(io::Error::last_os()));
        auto sealed = files::fstat_fd(out.get());
        if (!sealed) return err(inaccessible(sealed.error()));
        const FileSnapshot a2 = FileSnapshot::from_stat(*sealed);
        // Looks the copy up by name again. The mode was sealed through the descriptor, so the
        // identity test has to prove that the name still leads to that same file.
        QM_TRY(FileSnapshot c, regular(*copy, limit));
        const bool proved = same_identity(a, a2) && same_identity(a2, c) && (a2.mode & kPermissionBits) == 0400 &&
                            (c.mode & kPermissionBits) == 0400;
        if (!proved) return err(changed(msg::kCopyIdentityDiffers));
    }

    if (auto stopped = stop(work)) return err(std::move(*stopped));
    return DigestResult{sha256::to_hex_lower(hasher.finish()), before};
}

}  // namespace quillmere::office_render
