// The per-user Office admission: the lock, the decision, claim and resolve.
#include "services/office_admission.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/paths.h"
#include "base/uuid.h"

namespace quillmere::production {
namespace {

using namespace status_word;

// Takes the per-user lock, decides whether a render or a recovery may go ahead, and keeps a shared
// marker in step with one request's journal. create() records the identities of the own root, the
// shared folder and the lock file, and unchanged() compares them again before a claim and before
// the marker is removed. A claim syncs the journal before publishing the marker; resolve() claims
// again, turns the journal into a receipt and removes the marker last. The parsed marker and its
// exact bytes are set and cleared together, so a different marker on disk is noticed.
constexpr std::string_view kOwnershipChanged = "Shared Office ownership changed";
constexpr std::string_view kOutsideRoot = "Office intent is outside its owned recovery root";
constexpr std::string_view kIntentDiffers = "Local Office intent differs";
constexpr std::string_view kUnknownMarker = "Unknown shared Office intent";
constexpr std::string_view kMarkerUnconfirmed = "Shared Office marker resolution is unconfirmed";

// Refusals to create, sync, check or rename carry the unsupported status; a failed write of the
// bytes keeps its own error.
constexpr PublicationTexts kMarkerTexts{
    .tempPrefix = kMarkerStagingPrefix,
    .cannotCreate = "Shared Office intent cannot be created",
    .modeFailed = "",
    .syncFailed = "Shared Office intent publication failed",
    .changed = "Shared Office intent publication failed",
    .renameFailed = "Shared Office intent publication failed",
    .folderSyncFailed = "Shared Office intent durability is unconfirmed",
    .createStatus = kUnsupported,
    .syncStatus = kUnsupported,
    .changedStatus = kUnsupported,
    .renameStatus = kUnsupported,
    .folderSyncStatus = kUnsupported,
};

std::string join(std::string_view folder, std::string_view name) {
    std::string out(folder);
    // Adds a slash only where needed: "/a" and "/a/" with "b" both give "/a/b". An empty folder
    // gives "/b".
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

// Decimal text that prints back the same: no sign, no leading zero.
std::optional<std::uint64_t> canonicalDecimal(std::string_view text) {
    // The largest 64-bit value has 20 digits. "0" passes, while "00" and "07" are refused.
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. For 18446744073709551615 the last step has v =
        // 1844674407370955161 and the limit is the same number, so it passes; with a final 6 the
        // limit drops by one and the text is refused.
        if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

bool lockFacts(const struct stat& st) { return isPrivateFile(st); }

}  // namespace

// ---------------------------------------------------------------- marker

json::Value NativeOfficeAdmission::Marker::value() const {
    // decode() demands exactly these keys and version 1, so both must change together. Device and
    // inode are written as text, which keeps all 64 bits; a JSON reader that uses doubles would
    // lose exactness above 2^53.
    json::Value v = json::Value::object();
    v["version"] = 1;
    v["rootID"] = rootID;
    v["device"] = device;
    v["inode"] = inode;
    v["scratch"] = scratch;
    v["requestId"] = requestID;
    v["application"] = application;
    v["ownerPID"] = ownerPID;
    return v;
}

OfficeResult<NativeOfficeAdmission::Marker> NativeOfficeAdmission::decode(std::string_view bytes) {
    auto parsed = json::parse(bytes, json::Limits{.max_bytes = kMaxMarkerBytes, .recursion_limit = 16});
    if (!parsed) return officeFail(kUnsupported, kUnknownMarker);
    const json::Value& v = *parsed;
    // The lookups below dereference what get() returns, so they rely on this check that every key
    // is present.
    if (!hasExactKeys(v, {"version", "rootID", "device", "inode", "scratch", "requestId", "application", "ownerPID"})) {
        return officeFail(kUnsupported, kUnknownMarker);
    }
    const auto version = jsonSigned(*v.get("version"), 1, 1);
    const std::string* rootID = v.get("rootID")->as_string();
    const std::string* device = v.get("device")->as_string();
    const std::string* inode = v.get("inode")->as_string();
    const std::string* scratch = v.get("scratch")->as_string();
    const std::string* requestId = v.get("requestId")->as_string();
    const std::string* application = v.get("application")->as_string();
    // The upper bound makes the cast to 32 bits below lossless.
    const auto ownerPID = jsonSigned(*v.get("ownerPID"), 2, INT32_MAX);
    // Each pointer is tested before it is dereferenced, so a value of the wrong type ends the
    // chain. The request identifier must already be in lower case; it is refused, not converted.
    const bool valid = version && rootID && isInstallationIdentifier(*rootID) && device && canonicalDecimal(*device) &&
                       inode && canonicalDecimal(*inode) && scratch && scratchName(*scratch) && requestId &&
                       uuid::is_valid(*requestId) && paths::ascii_lower(*requestId) == *requestId && application &&
                       applicationForBundle(*application) && ownerPID;
    if (!valid) return officeFail(kUnsupported, kUnknownMarker);
    return Marker{*rootID, *device, *inode, *scratch, *requestId, *application, static_cast<std::int32_t>(*ownerPID)};
}

// ---------------------------------------------------------------- creation

NativeOfficeAdmission::~NativeOfficeAdmission() = default;

OfficeResult<std::unique_ptr<NativeOfficeAdmission>> NativeOfficeAdmission::create(std::string_view applicationSupport,
                                                                                   std::string_view recoveryRoot,
                                                                                   Purpose purpose,
                                                                                   NativeOfficeControl control,
                                                                                   Action beforeMarkerRemoval) {
    std::unique_ptr<NativeOfficeAdmission> a(new NativeOfficeAdmission());
    a->beforeMarkerRemoval_ = std::move(beforeMarkerRemoval);
    a->base_ = standardizedPath(applicationSupport);
    a->ownRoot_ = standardizedPath(recoveryRoot);
    // The installation identifier is the folder above the root:
    // ".../app.quillmere.QuillmereApple/NativeOfficeLayout" gives "app.quillmere.QuillmereApple".
    a->ownID_ = lastComponent(parentPath(a->ownRoot_));
    QM_TRY_VOID(validateRoot(a->base_, a->ownRoot_));
    QM_TRY(a->ownIdentity_, identity(a->ownRoot_, true, true));
    QM_TRY(OpenDirectory base, openDirectory(a->base_, false));

    a->directory_ = join(a->base_, kCoordinationFolderName);
    if (auto look = statAt(base.fd.get(), kCoordinationFolderName); !look) {
        const std::string name(kCoordinationFolderName);
        // EEXIST is accepted because another process may create the folder between the look and
        // this call. Whatever is there must still pass the private open below.
        if (look.error() != ENOENT || (::mkdirat(base.fd.get(), name.c_str(), 0700) != 0 && errno != EEXIST)) {
            return officeFail(kUnsupported, "Office coordination folder unavailable");
        }
    }
    QM_TRY(OpenDirectory shared, openDirectory(a->directory_, true));
    a->directoryHandle_ = std::move(shared.fd);
    a->directoryIdentity_ = shared.st;
    QM_TRY(struct stat baseAgain, identity(a->base_, true, false));
    // Proves that the base path still names the folder in which the shared one was looked up or
    // created.
    if (!sameIdentity(baseAgain, base.st)) return officeFail(kUnsupported, "Office coordination parent changed");

    // No O_EXCL here: processes have to meet at one existing file, and the first to arrive creates
    // it.
    auto lease = openAt(a->directoryHandle_.get(), kOfficeLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!lease) return officeFail(kUnsupported, "Shared Office lock unavailable");
    a->leaseHandle_ = std::move(lease).value();
    auto leaseStat = statFd(a->leaseHandle_.get());
    if (!leaseStat || !lockFacts(*leaseStat)) return officeFail(kUnsupported, "Shared Office lock identity differs");
    a->leaseIdentity_ = *leaseStat;

    for (;;) {
        // A non-blocking attempt keeps the wait in this loop, where the control can end it. A busy
        // lock and an interrupted call are retried; other errors are final.
        if (::flock(a->leaseHandle_.get(), LOCK_EX | LOCK_NB) == 0) break;
        if (errno != EWOULDBLOCK && errno != EINTR) return officeFail(kUnsupported, "Shared Office lock failed");
        QM_TRY_VOID(running(control()));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    QM_TRY_VOID(running(control()));
    // The wait may have been long, so the folders and the lock file are proved again before the
    // marker is read under the lock.
    QM_TRY_VOID(a->unchanged());

    QM_TRY(auto current, a->currentMarkerBytes());
    if (current) {
        // A marker that cannot be decoded refuses admission for either purpose; it is not treated
        // as absent.
        QM_TRY(Marker found, decode(*current));
        a->marker_ = std::move(found);
        a->markerBytes_ = std::move(current);
    }
    QM_TRY_VOID(a->decide(purpose, control));
    return a;
}

OfficeResult<std::optional<std::string>> NativeOfficeAdmission::currentMarkerBytes() const {
    const std::string path = join(directory_, kMarkerName);
    auto look = lstatNoFollow(path);
    // ENOENT alone means that there is no marker. Any other lookup error goes on to read(), so it
    // is not mistaken for absence.
    if (!look && look.error() == ENOENT) return std::optional<std::string>{};
    QM_TRY(std::string bytes, read(path, kMaxMarkerBytes));
    return std::optional<std::string>(std::move(bytes));
}

// Refuses unless the marker, the journals and the purpose fit together. It changes nothing on disk
// and at most records a receipt that already exists.
OfficeResult<void> NativeOfficeAdmission::decide(Purpose purpose, const NativeOfficeControl& control) {
    if (marker_) {
        // Any marker stops a render. A recovery may pass only when identifier, device and inode
        // all match its own root, so a root recreated at the same path does not count as the
        // owner.
        const bool own = purpose == Purpose::recovery && marker_->rootID == ownID_ &&
                         marker_->device == std::to_string(static_cast<std::uint64_t>(ownIdentity_.st_dev)) &&
                         marker_->inode == std::to_string(static_cast<std::uint64_t>(ownIdentity_.st_ino));
        if (!own) {
            return officeFail(kUnsupported, "Office operator review is required for " + marker_->rootID +
                                                "; this installation will not restore another root");
        }
    }
    QM_TRY(std::vector<JournalEntry> journals, activeJournals(base_, control));
    // A journal under another installation's root blocks both purposes, even when no marker
    // exists.
    for (const auto& entry : journals) {
        if (entry.label != ownID_) {
            return officeFail(kUnsupported, "Office operator review is required for " + entry.label +
                                                "; its recovery interface may be unavailable");
        }
    }
    if (journals.size() > 1) return officeFail(kUnsupported, "Multiple Office journals require operator review");
    if (purpose == Purpose::render) {
        if (!journals.empty()) return officeFail(kUnsupported, "Office settings need explicit recovery before another count");
        return {};
    }
    if (!marker_) {
        // More than one journal was refused above, so this is the case of no journal at all.
        if (journals.size() != 1) return officeFail(kUnsupported, "No single owned Office journal is available for recovery");
        return {};
    }
    const std::string scratch = join(ownRoot_, marker_->scratch);
    const std::string journal = join(scratch, kJournalName);
    const std::string receipt = join(scratch, receiptName(marker_->requestID));
    if (journals.size() == 1) {
        auto receiptLook = lstatNoFollow(receipt);
        const bool receiptAbsent = !receiptLook && receiptLook.error() == ENOENT;
        // With a marker and one journal, the journal must be the marker's own and its receipt must
        // not exist yet. Both present, or a receipt lookup that fails otherwise, leaves the state
        // undecided.
        if (journals.front().journal != journal || !receiptAbsent) {
            return officeFail(kUnsupported, "Office recovery evidence is ambiguous");
        }
        return {};
    }
    // A marker without a journal fits a resolve that stopped between renaming the journal and
    // removing the marker. The receipt must then be readable, and its path is what resolve()
    // should be given.
    QM_TRY_VOID(read(receipt, kMaxJournalBytes));
    resolvedJournal_ = receipt;
    return {};
}

// ---------------------------------------------------------------- ownership proof

OfficeResult<void> NativeOfficeAdmission::unchanged() const {
    QM_TRY(struct stat shared, identity(directory_, true, true));
    QM_TRY(struct stat root, identity(ownRoot_, true, true));
    // The lock is looked at twice, through the held descriptor and by name. flock belongs to the
    // open file, so if the name led to another file, a second process could lock that one and both
    // would go on.
    auto held = statFd(leaseHandle_.get());
    auto there = statAt(directoryHandle_.get(), kOfficeLockName);
    const bool same = sameIdentity(shared, directoryIdentity_) && sameIdentity(root, ownIdentity_) && held &&
                      lockFacts(*held) && sameIdentity(*held, leaseIdentity_) && there && lockFacts(*there) &&
                      sameIdentity(*there, *held);
    if (!same) return officeFail(kUnsupported, kOwnershipChanged);
    return {};
}

// ---------------------------------------------------------------- claim

OfficeResult<files::Fd> NativeOfficeAdmission::claimScratch(std::string_view journal, std::string_view requestID,
                                                            NativeOfficeApplication application) {
    // Proves the place, then the journal's content, and only then touches the marker. Returns the
    // scratch descriptor so that resolve() renames in the very folder proved here.
    QM_TRY_VOID(unchanged());
    const std::string journalPath = standardizedPath(journal);
    const std::string scratch = parentPath(journalPath);
    const std::string scratchFolder = lastComponent(scratch);
    const std::string name = lastComponent(journalPath);
    const std::string requestLower = paths::ascii_lower(requestID);
    auto rootLook = identity(parentPath(scratch), true, true);
    // The receipt name is accepted beside the journal name so that an interrupted resolve can be
    // repeated. The scratch folder has to sit directly in the own root.
    const bool inRoot = rootLook && sameIdentity(*rootLook, ownIdentity_) && scratchName(scratchFolder) &&
                        (name == kJournalName || name == receiptName(requestLower)) && uuid::is_valid(requestID);
    if (!inRoot) return officeFail(kUnsupported, kOutsideRoot);
    // The folder the rename of `resolve` works in: opened once and proved to
    // be the named scratch folder directly inside the own root.
    auto scratchDir = openDirectory(scratch, true);
    if (!scratchDir) return officeFail(kUnsupported, kOutsideRoot);
    // ".." is taken from the opened folder itself, so the parent is proved for the descriptor and
    // not just for the path.
    auto scratchParent = statAt(scratchDir->fd.get(), "..");
    if (!scratchParent || !sameIdentity(*scratchParent, ownIdentity_)) return officeFail(kUnsupported, kOutsideRoot);

    QM_TRY(std::string bytes, read(journalPath, kMaxJournalBytes));
    auto parsed = json::parse(bytes, json::Limits{.max_bytes = kMaxJournalBytes, .recursion_limit = 128});
    const json::Value* request = parsed ? parsed->get("requestId") : nullptr;
    const json::Value* app = parsed ? parsed->get("application") : nullptr;
    const json::Value* owner = parsed ? parsed->get("ownerPID") : nullptr;
    const auto ownerPID = owner ? jsonSigned(*owner, 2, INT32_MAX) : std::nullopt;
    // The journal must name the same request and application as the caller. Its request identifier
    // may be in either case, since both sides are compared in lower case.
    const bool agrees = parsed && parsed->is_object() && request && request->as_string() &&
                        uuid::is_valid(*request->as_string()) && paths::ascii_lower(*request->as_string()) == requestLower &&
                        app && app->as_string() && *app->as_string() == bundleIdentifier(application) && ownerPID;
    if (!agrees) return officeFail(kUnsupported, kIntentDiffers);

    Marker fresh;
    fresh.rootID = ownID_;
    fresh.device = std::to_string(static_cast<std::uint64_t>(ownIdentity_.st_dev));
    fresh.inode = std::to_string(static_cast<std::uint64_t>(ownIdentity_.st_ino));
    fresh.scratch = scratchFolder;
    fresh.requestID = requestLower;
    fresh.application = std::string(bundleIdentifier(application));
    // The owner comes from the journal, not from the calling process, so a recovery run by a later
    // process can still equal the marker published earlier.
    fresh.ownerPID = static_cast<std::int32_t>(*ownerPID);

    // The journal is made durable before the marker that points to it, so a marker does not
    // outlive a crash that loses its journal.
    QM_TRY_VOID(sync(journalPath));

    if (marker_) {
        QM_TRY(auto current, currentMarkerBytes());
        // Every field must agree, and the file must still hold the exact bytes known from reading
        // or publishing it. Nothing is written on this path, so a claim can be repeated.
        if (!(*marker_ == fresh) || !current || *current != *markerBytes_) {
            return officeFail(kUnsupported, "Shared Office intent changed");
        }
        return std::move(scratchDir->fd);
    }
    // A receipt without a marker is refused: a first claim starts from an active journal.
    if (name != kJournalName) return officeFail(kUnsupported, "Shared Office intent is ambiguous");
    QM_TRY(auto current, currentMarkerBytes());
    // A marker on disk that this object does not know appeared after create() and is left in
    // place.
    if (current) return officeFail(kUnsupported, "Shared Office intent is ambiguous");
    QM_TRY_VOID(publishMarker(fresh));
    return std::move(scratchDir->fd);
}

OfficeResult<void> NativeOfficeAdmission::publishMarker(const Marker& fresh) {
    const auto bytes = NativeOfficeLayoutService::encode(fresh.value());
    if (!bytes) return officeFail(kUnsupported, kUnknownMarker);
    PublicationTarget absent;
    auto published = publishInFolder(directoryHandle_.get(), kMarkerName, *bytes, absent, kMarkerTexts, publicationHook_);
    // When only the folder sync failed, the marker already has its name. It is then adopted below
    // before the error is returned, so that a repeated claim compares with it and does not call it
    // ambiguous.
    if (!published && !published.error().published) return err(std::move(published.error().error));
    // The written bytes go through the strict reader, so the marker held in memory is what a later
    // process would decode.
    QM_TRY(Marker written, decode(*bytes));
    marker_ = std::move(written);
    markerBytes_ = *bytes;
    if (!published) return err(std::move(published.error().error));
    return {};
}

OfficeResult<void> NativeOfficeAdmission::claim(std::string_view journal, std::string_view requestID,
                                                NativeOfficeApplication application) {
    // The descriptor is dropped here; only resolve() needs it.
    QM_TRY_VOID(claimScratch(journal, requestID, application));
    return {};
}

// ---------------------------------------------------------------- resolve

OfficeResult<void> NativeOfficeAdmission::resolve(std::string_view journal, std::string_view requestID,
                                                  NativeOfficeApplication application,
                                                  const Action& afterDurableReceipt) {
    // Publishes the marker if a recovery has found a journal without one, so the steps below can
    // rely on it.
    QM_TRY(files::Fd scratch, claimScratch(journal, requestID, application));
    if (!marker_) return officeFail(kUnsupported, "Shared Office intent unavailable");
    const std::string receiptFile = receiptName(marker_->requestID);
    const std::string receipt = join(join(ownRoot_, marker_->scratch), receiptFile);
    const std::string journalPath = standardizedPath(journal);
    // Given the receipt itself, the rename was done by an earlier attempt and the remaining steps
    // are repeated.
    if (journalPath != receipt) {
        auto look = statAt(scratch.get(), receiptFile);
        if (look || look.error() != ENOENT) return officeFail(kUnsupported, "Resolved Office receipt already exists");
        const std::string from = lastComponent(journalPath);
        // The no-replace rename also refuses a receipt that appears after the look above.
        if (!files::rename_noreplace(scratch.get(), from.c_str(), scratch.get(), receiptFile.c_str())) {
            return officeFail(kUnsupported, "Office journal resolution failed");
        }
    }
    // Set before the sync, so the caller can find the file under its new name even when a later
    // step fails.
    resolvedJournal_ = receipt;
    QM_TRY_VOID(sync(receipt));
    // Both actions run while the marker still exists. If either fails, the marker stays and the
    // resolve can be repeated with the receipt path.
    if (afterDurableReceipt) QM_TRY_VOID(afterDurableReceipt());
    if (beforeMarkerRemoval_) QM_TRY_VOID(beforeMarkerRemoval_());
    QM_TRY_VOID(unchanged());

    auto current = currentMarkerBytes();
    const std::string name(kMarkerName);
    // The order matters: the marker is compared, then unlinked, then the folder is synced, and the
    // first failure stops the chain. A marker with other bytes is therefore not removed.
    if (!current || !*current || **current != *markerBytes_ ||
        ::unlinkat(directoryHandle_.get(), name.c_str(), 0) != 0 || ::fsync(directoryHandle_.get()) != 0) {
        return officeFail(kUnsupported, kMarkerUnconfirmed);
    }
    // Cleared only after the removal is durable; on the error paths above, the object still holds
    // its marker.
    marker_.reset();
    markerBytes_.reset();
    return {};
}

}  // namespace quillmere::production
