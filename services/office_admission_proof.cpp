// The proof of the owned input copy.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "services/office_admission.h"

namespace quillmere::production {
namespace {

using namespace status_word;

// Ties a recovery record to one exact input file by its identity, size, time, mode, link count and
// SHA-256. Capture takes the path's metadata, opens and hashes the file, then looks again at both
// descriptor and path, so a swap or edit in between is refused. The proof goes out and back as
// JSON through value and fromValue. Later, verify compares the path with the stored proof and can
// repeat the capture, and removeAfterResolution unlinks the file after such a full check.
constexpr std::string_view kUnknownProof = "Unknown Office input proof";
constexpr std::string_view kIdentityDiffers = "Office input-copy identity differs";

// Copies the expected digest in unchecked; capture must still hash the file before it returns this
// proof.
NativeOfficeInputProof proofOf(const struct stat& st, std::string_view sha256) {
    NativeOfficeInputProof p;
    p.device = static_cast<std::uint64_t>(st.st_dev);
    p.inode = static_cast<std::uint64_t>(st.st_ino);
    p.bytes = static_cast<std::int64_t>(st.st_size);
    p.seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    p.nanos = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    p.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    p.links = static_cast<std::uint16_t>(st.st_nlink);
    p.sha256 = std::string(sha256);
    return p;
}

}  // namespace

// Compares metadata without reading content, so an edit that restores size and time passes here
// and needs the rehash in verify. The owner and file type are tested live, since the proof does
// not store them.
bool NativeOfficeInputProof::matches(const struct stat& st) const {
    return st.st_uid == ::getuid() && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_dev) == device &&
           static_cast<std::uint64_t>(st.st_ino) == inode && static_cast<std::int64_t>(st.st_size) == bytes &&
           static_cast<std::int64_t>(st.st_mtim.tv_sec) == seconds && static_cast<std::int64_t>(st.st_mtim.tv_nsec) == nanos &&
           static_cast<std::uint32_t>(st.st_mode & 07777) == mode && st.st_nlink == links;
}

OfficeResult<NativeOfficeInputProof> NativeOfficeInputProof::capture(std::string_view path,
                                                                     std::string_view expectedSHA256,
                                                                     const NativeOfficeControl& control) {
    auto look = lstatNoFollow(path);
    // The mask 07577 leaves out the owner write bit: 0400 and 0600 both reduce to 0400 and pass,
    // while 0640 gives 0440 and fails. One link means no second name reaches the same file.
    if (!look || look->st_uid != ::getuid() || look->st_nlink != 1 || !S_ISREG(look->st_mode) ||
        (look->st_mode & 07577) != 0400 || look->st_size < 0 ||
        static_cast<std::uint64_t>(look->st_size) > kMaxInputCopyBytes) {
        return officeFail(kUnsupported, "Office input is not a private owned copy");
    }
    // O_NONBLOCK keeps the open from hanging if a FIFO has replaced the file since the look above.
    auto opened = openPath(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (!opened) return officeFail(kInaccessible, "Office input copy unavailable");
    files::Fd fd = std::move(opened).value();
    const NativeOfficeInputProof proof = proofOf(*look, expectedSHA256);
    auto held = statFd(fd.get());
    // Links the descriptor to the path seen before the open; from here on the hash reads that same
    // file.
    if (!held || !proof.matches(*held)) return officeFail(kChangedDuringRead, "Office input changed while opening");
    QM_TRY(std::string digest, NativeOfficeLayoutService::hash(fd.get(), control));
    if (digest != expectedSHA256) return officeFail(kChangedDuringRead, kIdentityDiffers);
    // Hashing takes time, so both views are taken again: the descriptor shows edits, the path
    // shows a replacement.
    auto heldAgain = statFd(fd.get());
    auto lookAgain = lstatNoFollow(path);
    if (!heldAgain || !lookAgain || !proof.matches(*heldAgain) || !proof.matches(*lookAgain)) {
        return officeFail(kChangedDuringRead, kIdentityDiffers);
    }
    return proof;
}

json::Value NativeOfficeInputProof::value() const {
    json::Value v = json::Value::object();
    putFileProof(v, FileProofFields{device, inode, bytes, seconds, nanos, sha256});
    v["mode"] = mode;
    v["links"] = links;
    return v;
}

// The exact key check comes first because the lookups below dereference their results without a
// null test.
OfficeResult<NativeOfficeInputProof> NativeOfficeInputProof::fromValue(const json::Value& value) {
    if (!hasExactKeys(value, {"device", "inode", "bytes", "modifiedSeconds", "modifiedNanoseconds", "mode", "links",
                              "sha256"})) {
        return officeFail(kUnsupported, kUnknownProof);
    }
    const auto fields = readFileProof(value, static_cast<std::int64_t>(kMaxInputCopyBytes));
    const auto mode = jsonUnsigned(*value.get("mode"), UINT32_MAX);
    const auto links = jsonUnsigned(*value.get("links"), UINT16_MAX);
    // Accepts the same two modes and single link that capture lets through.
    if (!fields || !mode || (*mode != 0400 && *mode != 0600) || !links || *links != 1) {
        return officeFail(kUnsupported, kUnknownProof);
    }
    NativeOfficeInputProof p;
    p.device = fields->device;
    p.inode = fields->inode;
    p.bytes = fields->bytes;
    p.seconds = fields->seconds;
    p.nanos = fields->nanos;
    p.mode = static_cast<std::uint32_t>(*mode);
    p.links = 1;
    p.sha256 = fields->sha256;
    return p;
}

// Returns true for a match and false for a permitted absence; a mismatch is an error, never false.
OfficeResult<bool> NativeOfficeInputProof::verify(std::string_view path, bool allowingAbsence, bool rehash,
                                                  const NativeOfficeControl& control) const {
    auto look = lstatNoFollow(path);
    if (!look) {
        // Other lookup errors, such as a denied folder, do not count as absence.
        if (allowingAbsence && look.error() == ENOENT) return false;
        return officeFail(kUnsupported, "Office recovery input is missing or inaccessible");
    }
    if (!matches(*look)) return officeFail(kUnsupported, "Office recovery input proof differs; retained");
    if (!rehash) return true;
    // A digest or identity that no longer agrees is a changed proof; the
    // capture's other refusals and its stops pass on as they are.
    constexpr std::string_view kChanged = "Office input proof changed; retained";
    auto again = capture(path, sha256, control);
    if (!again) {
        // Told apart by reason text, so capture must keep using this same constant.
        if (again.error().reason == kIdentityDiffers) return officeFail(kUnsupported, kChanged);
        return err(std::move(again).error());
    }
    if (!(*again == *this)) return officeFail(kUnsupported, kChanged);
    return true;
}

OfficeResult<void> NativeOfficeInputProof::removeAfterResolution(std::string_view path, std::string_view scratch,
                                                                 const struct stat& expectedScratch,
                                                                 bool allowingAbsence,
                                                                 const NativeOfficeControl& control) const {
    // Always rehashes before deleting; a permitted absence ends as success, which lets a finished
    // removal be repeated.
    QM_TRY(bool present, verify(path, allowingAbsence, true, control));
    if (!present) return {};
    auto parent = lstatNoFollow(parentPath(path));
    auto folder = lstatNoFollow(scratch);
    // The file's parent, the scratch path and the caller's earlier stat must all be one private
    // directory.
    if (!parent || !folder || !sameIdentity(*parent, expectedScratch) || !sameIdentity(*parent, *folder) ||
        !isPrivateDirectory(*folder)) {
        return officeFail(kUnsupported, "Office input cleanup folder differs");
    }
    auto opened = openPath(scratch, O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (!opened) return officeFail(kInaccessible, "Office input cleanup folder unavailable");
    files::Fd dir = std::move(opened).value();
    const std::string name = lastComponent(path);
    auto held = statFd(dir.get());
    auto entry = statAt(dir.get(), name);
    // The entry is matched and unlinked relative to the held folder, then the folder is flushed so
    // the removal lasts. If the flush fails, the error is returned although the name is already
    // gone.
    if (!held || !sameIdentity(*held, *folder) || !entry || !matches(*entry) ||
        ::unlinkat(dir.get(), name.c_str(), 0) != 0 || ::fsync(dir.get()) != 0) {
        return officeFail(kInaccessible, "Office input cleanup remains unconfirmed; operator review required");
    }
    return {};
}

}  // namespace quillmere::production
