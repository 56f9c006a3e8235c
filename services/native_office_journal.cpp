// Durable private publication: the one routine behind every journal write
// and the shared marker.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/uuid.h"
#include "services/native_office.h"

namespace quillmere::production {
namespace {

// Puts bytes under a name in one step: they go to a temporary file in the same folder, are synced,
// and take the target name by a rename once the target is seen unchanged. writePrivateOfficeFile
// proves the folder and records the target's state; publishInFolder works from that record through
// the folder's descriptor; writePrivateJournal narrows the target to the journal name. The caller
// supplies the messages, and the hook runs between the steps.
constexpr PublicationTexts kIntentTexts{
    .tempPrefix = kIntentPrefix,
    .cannotCreate = "Private Office intent cannot be created",
    .modeFailed = "Private Office intent mode unavailable",
    .syncFailed = "Private Office intent could not be synced",
    .changed = "Office intent changed before publication",
    .renameFailed = "Private Office intent publication is unconfirmed",
    .folderSyncFailed = "Private Office intent publication is unconfirmed",
};

// An empty hook is skipped, since calling an empty std::function throws.
void step(const StepHook& hook, std::string_view name) {
    if (hook) hook(name);
}

Err<PublicationFailure> failure(std::string_view status, std::string_view reason, bool published = false) {
    return err(PublicationFailure{officeError(status, reason), published});
}

}  // namespace

::quillmere::Result<void, PublicationFailure> publishInFolder(int dirfd, std::string_view name, std::string_view bytes,
                                                              const PublicationTarget& target,
                                                              const PublicationTexts& texts, const StepHook& hook) {
    const std::string temp = std::string(texts.tempPrefix) + uuid::v4_upper();
    // O_EXCL makes an existing entry of this name an error, so the bytes land only in a file
    // created here.
    auto created = openAt(dirfd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!created) return failure(texts.createStatus, texts.cannotCreate);
    files::Fd file = std::move(created).value();
    bool renamed = false;
    // The temporary name goes on every path out, unless it became the target.
    struct Cleanup {
        int dirfd;
        const std::string& temp;
        files::Fd& file;
        const bool& renamed;
        // The members are references, so this sees the values at the time of leaving. The
        // descriptor is closed before the name goes.
        ~Cleanup() {
            file.reset();
            if (!renamed) ::unlinkat(dirfd, temp.c_str(), 0);
        }
    } cleanup{dirfd, temp, file, renamed};

    step(hook, "created");
    // The umask can take bits from the mode given to open: 0600 under umask 0277 becomes 0400.
    // fchmod is not subject to it.
    if (!texts.modeFailed.empty() && ::fchmod(file.get(), 0600) != 0) {
        return failure(status_word::kInaccessible, texts.modeFailed);
    }
    if (auto written = files::write_all(file.get(), bytes); !written) {
        return err(PublicationFailure{passedOn(written.error()), false});
    }
    // The content is synced before the rename, so that after a crash the target name does not lead
    // to bytes that never reached the disk.
    if (::fsync(file.get()) != 0) return failure(texts.syncStatus, texts.syncFailed);

    step(hook, "synced");
    auto now = statAt(dirfd, name);
    // An existing target must keep its identity and mode. An expected absence needs exactly
    // ENOENT; EACCES, for example, counts as changed.
    const bool unchanged = target.exists ? (now.ok() && sameIdentity(*now, target.st) && now->st_mode == target.st.st_mode)
                                         : (!now.ok() && now.error() == ENOENT);
    if (!unchanged) return failure(texts.changedStatus, texts.changed);

    step(hook, "checked");
    const std::string to(name);
    bool moved;
    if (target.exists) {
        moved = ::renameat(dirfd, temp.c_str(), dirfd, to.c_str()) == 0;
    } else {
        // A target that appeared after the check makes this rename fail instead of being
        // overwritten.
        moved = files::rename_noreplace(dirfd, temp.c_str(), dirfd, to.c_str()).ok();
    }
    if (!moved) return failure(texts.renameStatus, texts.renameFailed);
    renamed = true;

    step(hook, "renamed");
    // The new name is already in place here, so this failure alone reports published = true.
    if (::fsync(dirfd) != 0) return failure(texts.folderSyncStatus, texts.folderSyncFailed, true);
    return {};
}

OfficeResult<void> NativeOfficeLayoutService::writePrivateOfficeFile(std::string_view bytes, std::string_view target,
                                                                     const StepHook& hook) {
    using namespace status_word;
    constexpr std::string_view kNotPrivate = "Office intent requires owned private scratch";
    const std::string path = standardizedPath(target);
    const std::string folder = parentPath(path);
    const std::string name = lastComponent(path);
    if (name.empty() || name == "." || name == "..") return officeFail(kUnsupported, "Office intent path unavailable");

    if (!isRealPath(folder)) {
        // A folder that resolves, but under another path, is called not private; one that does not
        // resolve is called unavailable.
        return officeFail(kUnsupported, realPath(folder) ? kNotPrivate : "Office intent path unavailable");
    }
    auto folderLook = lstatNoFollow(folder);
    if (!folderLook || !isPrivateDirectory(*folderLook)) return officeFail(kUnsupported, kNotPrivate);

    auto opened = openPath(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!opened) return officeFail(kInaccessible, "Office intent folder unavailable");
    files::Fd dir = std::move(opened).value();
    auto dirStat = statFd(dir.get());
    // Ties the opened descriptor to the folder that passed the private check by path; later steps
    // use the descriptor only.
    if (!dirStat || !sameIdentity(*dirStat, *folderLook)) return officeFail(kUnsupported, "Office intent folder changed");

    PublicationTarget existing;
    if (auto look = statAt(dir.get(), name); look.ok()) {
        if (!isPrivateFile(*look)) return officeFail(kUnsupported, "Office intent target differs");
        existing.exists = true;
        existing.st = *look;
    } else if (look.error() != ENOENT) {
        return officeFail(kUnsupported, "Office intent target differs");
    }

    if (hook) hook("looked");
    auto published = publishInFolder(dir.get(), name, bytes, existing, kIntentTexts, hook);
    // The published flag ends here: callers get the same kind of error before and after the
    // rename.
    if (!published) return err(std::move(published.error().error));
    return {};
}

OfficeResult<void> NativeOfficeLayoutService::writePrivateJournal(std::string_view bytes, std::string_view target,
                                                                  const StepHook& hook) {
    if (lastComponent(target) != kJournalName) {
        return officeFail(status_word::kUnsupported, "Office intent path unavailable");
    }
    return writePrivateOfficeFile(bytes, target, hook);
}

}  // namespace quillmere::production
