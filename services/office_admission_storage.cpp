// Private Office storage: identities, bounded reads, durable flushes, the
// known recovery roots and the listing of their active journals.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/paths.h"
#include "services/office_admission.h"

namespace quillmere::production {
namespace {

using namespace status_word;

// Reads, flushes and lists Office recovery files, accepting storage that belongs to the current
// user and has strict modes. The identity check underlies the rest: openDirectory and read look at
// a path, open it, and compare the descriptor with that look. Sync builds on both to flush a file
// and its folder. The activeJournals scan walks the roots from catalog and gives up on the first
// thing it cannot judge, so its result is a complete list or an error.
constexpr std::string_view kNotPrivate = "Office coordination requires private owned storage";
constexpr std::string_view kChangedWhileReading = "Office intent changed while reading";
constexpr StopTexts kAdmissionStops{"Shared Office admission deadline expired", "Shared Office admission cancelled",
                                    "Shared Office admission resource limit reached"};

// Compares nanoseconds too, so two writes within one second can still be told apart.
bool sameTime(const struct stat& a, const struct stat& b) {
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Adds a slash unless the folder ends in one: "/a" and "b" give "/a/b", as do "/a/" and "b".
std::string join(std::string_view folder, std::string_view name) {
    std::string out(folder);
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

}  // namespace

bool isInstallationIdentifier(std::string_view text) {
    for (std::string_view id : kInstallationIdentifiers) {
        if (id == text) return true;
    }
    return false;
}

// Lowercasing gives request ids that differ just in letter case the same receipt file.
std::string receiptName(std::string_view requestId) {
    return std::string(kReceiptPrefix) + paths::ascii_lower(requestId) + ".json";
}

// Takes the home folder from the password database, not from the environment, and refuses one that
// is not absolute.
std::optional<std::string> sharedOfficeBase() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may return -1 when the system sets no limit, hence the fallback size.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        return std::nullopt;
    }
    return standardizedPath(std::string(found->pw_dir) + "/.local/share");
}

// ---------------------------------------------------------------- identities

bool NativeOfficeAdmission::physicalPathMatches(std::string_view path) { return isRealPath(path); }

// Every failure gives the same refusal text, whichever test failed. privateMode has no effect on
// files, which must always pass isPrivateFile.
OfficeResult<struct stat> NativeOfficeAdmission::identity(std::string_view path, bool directory, bool privateMode) {
    if (path.empty() || path.front() != '/' || !physicalPathMatches(path)) return officeFail(kUnsupported, kNotPrivate);
    auto st = lstatNoFollow(path);
    if (!st || st->st_uid != ::getuid()) return officeFail(kUnsupported, kNotPrivate);
    bool proved;
    if (directory) {
        // Private means exactly 0700, with no special bits. Otherwise just group and other write
        // are barred: 0755 passes, while 0775 leaves 020 after the mask and fails.
        proved = S_ISDIR(st->st_mode) && (privateMode ? (st->st_mode & 07777) == 0700 : (st->st_mode & 022) == 0);
    } else {
        proved = isPrivateFile(*st);
    }
    if (!proved) return officeFail(kUnsupported, kNotPrivate);
    return *st;
}

// The returned stat comes from the descriptor, so callers hold the directory that was checked even
// if the path is later renamed.
OfficeResult<OpenDirectory> NativeOfficeAdmission::openDirectory(std::string_view path, bool privateMode) {
    QM_TRY(struct stat look, identity(path, true, privateMode));
    auto opened = openPath(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!opened) return officeFail(kUnsupported, "Office coordination directory unavailable");
    OpenDirectory out;
    out.fd = std::move(opened).value();
    auto st = statFd(out.fd.get());
    if (!st || !sameIdentity(*st, look)) return officeFail(kUnsupported, "Office coordination directory changed");
    out.st = *st;
    return out;
}

// ---------------------------------------------------------------- bounded read, sync

OfficeResult<std::string> NativeOfficeAdmission::read(std::string_view path, std::size_t cap, const StepHook& hook) {
    QM_TRY(struct stat first, identity(path, false, false));
    if (first.st_size < 0 || static_cast<std::uint64_t>(first.st_size) > cap) {
        return officeFail(kUnsupported, "Office intent read limit exceeded");
    }
    if (hook) hook("looked");
    auto opened = openPath(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (!opened) return officeFail(kUnsupported, "Office intent unavailable");
    files::Fd fd = std::move(opened).value();
    auto held = statFd(fd.get());
    // The path may have changed between look and open, so the opened file is tested itself.
    if (!held || !isPrivateFile(*held) || !sameIdentity(*held, first)) {
        return officeFail(kUnsupported, "Office intent changed while opening");
    }
    auto bytes = files::read_bounded(fd.get(), cap);
    if (!bytes) return err(passedOn(bytes.error()));
    if (hook) hook("read");
    QM_TRY(struct stat second, identity(path, false, false));
    auto heldAgain = statFd(fd.get());
    // Joins the two looks: the descriptor must still be the file at the path, with the size and
    // time of the first look. The byte count must equal that size too, which catches a file that
    // grew or shrank during the read.
    if (bytes->over_limit || bytes->bytes.size() != static_cast<std::uint64_t>(first.st_size) || !heldAgain ||
        !sameIdentity(*heldAgain, second) || second.st_size != first.st_size || !sameTime(second, first)) {
        return officeFail(kUnsupported, kChangedWhileReading);
    }
    return std::move(bytes->bytes);
}

OfficeResult<void> NativeOfficeAdmission::sync(std::string_view path) {
    // The content is dropped; this call is made for its checks and its size limit.
    QM_TRY_VOID(read(path, kMaxJournalBytes));
    auto opened = openPath(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (!opened) return officeFail(kUnsupported, "Office intent cannot be synced");
    files::Fd file = std::move(opened).value();
    QM_TRY(OpenDirectory folder, openDirectory(parentPath(path), true));
    QM_TRY(struct stat look, identity(path, false, false));
    auto held = statFd(file.get());
    // The order of tests keeps fsync from running on a file that failed a check. The folder is
    // flushed after the file because a new name is durable once its directory is.
    if (!held || !isPrivateFile(*held) || !sameIdentity(*held, look) || ::fsync(file.get()) != 0 ||
        ::fsync(folder.fd.get()) != 0) {
        return officeFail(kUnsupported, "Office intent durability is unconfirmed");
    }
    return {};
}

// ---------------------------------------------------------------- names, stops, roots

bool NativeOfficeAdmission::scratchName(std::string_view name) {
    // The size test bounds the loop. Dots and slashes fall outside the allowed characters, so an
    // accepted name stays one component below its root.
    if (name.size() > kMaxScratchNameBytes || name.substr(0, kScratchPrefix.size()) != kScratchPrefix) return false;
    for (char c : name) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                             c == '-';
        if (!allowed) return false;
    }
    return true;
}

OfficeResult<void> NativeOfficeAdmission::running(const NativeOfficeControlState& state) {
    if (auto stop = stopError(state, kAdmissionStops)) return err(std::move(*stop));
    return {};
}

// The id is read out of the root and the path rebuilt from it, so the root must equal base, id and
// recovery name exactly. The container root that catalog adds lies outside the base and is refused
// here.
OfficeResult<void> NativeOfficeAdmission::validateRoot(std::string_view base, std::string_view root) {
    const std::string b = standardizedPath(base);
    const std::string r = standardizedPath(root);
    const std::string id = lastComponent(parentPath(r));
    const bool known = lastComponent(b) == "share" && lastComponent(parentPath(b)) == ".local" &&
                       isInstallationIdentifier(id) &&
                       r == join(join(b, id), kRecoveryRootName);
    if (!known) return officeFail(kUnsupported, "Unknown Office recovery root");
    return {};
}

std::vector<NativeOfficeAdmission::CatalogEntry> NativeOfficeAdmission::catalog(std::string_view base) {
    const std::string b = standardizedPath(base);
    std::vector<CatalogEntry> out;
    for (std::string_view id : kInstallationIdentifiers) {
        out.push_back({std::string(id), join(join(b, id), kRecoveryRootName)});
    }
    // Uses the third identifier, so the order of that list matters.
    const std::string_view sandbox = kInstallationIdentifiers[2];
    std::string container = join(join(join(parentPath(b), "Containers"), sandbox), "Data/Library/Application Support");
    out.push_back({std::string(sandbox) + " (sandbox container)", join(join(container, sandbox), kRecoveryRootName)});
    return out;
}

// ---------------------------------------------------------------- active journals

OfficeResult<std::vector<NativeOfficeAdmission::JournalEntry>> NativeOfficeAdmission::activeJournals(
    std::string_view base, const NativeOfficeControl& control) {
    std::vector<JournalEntry> out;
    for (const auto& [label, root] : catalog(base)) {
        auto rootLook = lstatNoFollow(root);
        // A root that was never created holds no journals. Other lookup errors fall through to
        // identity, which refuses them.
        if (!rootLook && rootLook.error() == ENOENT) continue;
        if (!identity(root, true, true)) {
            return officeFail(kUnsupported, "Office recovery storage cannot be inspected in " + label);
        }
        auto opened = openPath(root, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR* stream = opened ? ::fdopendir(opened->get()) : nullptr;
        if (stream == nullptr) return officeFail(kUnsupported, "Known Office recovery root cannot be inspected");
        // Released after fdopendir has succeeded; earlier would leak the descriptor on failure,
        // and not at all would close it twice.
        opened->release();  // the stream owns the descriptor now
        // Closes the stream on the early returns inside the loop as well.
        struct Closer {
            DIR* d;
            ~Closer() { ::closedir(d); }
        } closer{stream};

        std::size_t entries = 0;
        std::size_t scratches = 0;
        bool incomplete = false;
        for (;;) {
            // readdir returns null both at the end and on error, and errno tells them apart only
            // if cleared before each call.
            errno = 0;
            const dirent* entry = ::readdir(stream);
            if (entry == nullptr) {
                incomplete = errno != 0;
                break;
            }
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            QM_TRY_VOID(running(control()));
            // Tested before counting, so exactly kMaxRootEntries entries pass and the next one
            // fails. Names that are not scratch folders count too.
            if (entries == kMaxRootEntries) {
                return officeFail(kUnsupported, "Known Office directory inspection limit reached; operator review required");
            }
            ++entries;
            if (!scratchName(name)) continue;
            if (++scratches > kMaxScratchFolders) {
                return officeFail(kUnsupported, "Known Office recovery inspection limit reached; operator review required");
            }
            const std::string scratch = join(root, name);
            auto look = lstatNoFollow(scratch);
            if (!look || S_ISLNK(look->st_mode)) return officeFail(kUnsupported, "Known Office scratch is ambiguous");
            const std::string journal = join(scratch, kJournalName);
            auto journalLook = lstatNoFollow(journal);
            // A scratch folder without a journal is not active and is skipped before its mode is
            // checked. If the scratch is a plain file, the lookup fails with ENOTDIR instead, and
            // identity refuses it.
            if (!journalLook && journalLook.error() == ENOENT) continue;
            QM_TRY_VOID(identity(scratch, true, true));
            QM_TRY(struct stat file, identity(journal, false, false));
            if (file.st_size < 1 || static_cast<std::uint64_t>(file.st_size) > kMaxJournalBytes) {
                return officeFail(kUnsupported, "Known Office journal is invalid");
            }
            out.push_back({label, journal});
        }
        // A listing cut short by an error could hide a journal, so the entries found so far are
        // not returned.
        if (incomplete) return officeFail(kUnsupported, "Known Office recovery inspection is incomplete");
    }
    return out;
}

}  // namespace quillmere::production
