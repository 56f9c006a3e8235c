// The scan intake: what the user has chosen for the next scan (source and
// results folders, each kept accessible by a lease, and the scan settings),
// the checks and the per-scan folder of a start, and the persisted scan
// defaults and recent scans.
//
//   ScanIntake intake(host.standard_defaults(), host);   // reads "scan.defaults", "scan.recents"
//   intake.chooseSource("/home/me/Docs");                // no check, nothing persisted
//   auto prepared = co_await intake.prepareScan();       // {source, ".../Scan-<UUID>/Results.quillmere"}
//   co_await intake.rememberStarted(id, source, document, folder);
//   co_await intake.rememberDefaults();                  // the settings become the defaults
//
// Rules it keeps:
// - State lives on the main thread. File work (validation, the probe, the
//   folder, bookmarks, the store's writes) runs on the pool while the
//   calling operation is suspended; its checks then apply to the state as
//   it is when it resumes.
// - Validation resolves links first; a destination on the protected volume
//   is refused before anything else; the writability probe (".Quillmere-"
//   + UUID, exclusive create) never remains after a success.
// - A start also needs a temporary folder this process may create entries
//   in (and whose path is UTF-8): else it is refused with the command
//   line's text, "Temporary folder <folder>: ...", before anything is made.
// - The per-scan folder "Scan-" + UUID is made inside the destination as
//   chosen, without parents, and removed again only while it is empty, its
//   name begins with "Scan-" and it lies outside the protected volume.
// - Stored values are decoded strictly; what does not decode, or settings
//   that are not valid, give the built-in values or an empty list. At most
//   kMaxRecents recent scans are kept. A failed write keeps the last good
//   file; a value that cannot be encoded removes its key.
// - Other processes share the store. Each save changes the store as it is
//   then: the settings replace only their own key, and every change this
//   intake made to the recent list and has not saved yet is made again, in
//   order, on the list as stored (what another window recorded stays, an
//   entry this intake removed stays removed, the newest record of an entry
//   wins). The list then shows what was saved.
// - Remembering never fails: the first save that fails is reported once,
//   as one line on standard error and as settingsWarning, and the changes
//   stay for the next save. A save that succeeds and leaves nothing unsaved
//   (no change of the list, and the settings as last remembered) clears the
//   warning; a later failure is reported again.
// - A started scan's entry names the process that writes it with the place
//   its pid means something in (owner::mark_to_text: pid, start, boot, PID
//   namespace, host); settling leaves alone an entry whose writer still
//   runs in another process or is of another place (a container, another
//   machine sharing the settings file), or whose document was changing
//   while it was read or could not be copied into the temporary folder.
//   An entry naming its writer in the two-field form of earlier versions
//   ("<pid> <start>") is judged by this machine's /proc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/user_defaults.h"
#include "services/host.h"
#include "services/observation.h"
#include "services/replies.h"
#include "services/saved_scan_info.h"
#include "services/scan_settings.h"
#include "services/security_scope_lease.h"
#include "services/tasks.h"

namespace quillmere::production {

inline constexpr std::string_view kDefaultsKey = "scan.defaults";
inline constexpr std::string_view kRecentsKey = "scan.recents";
inline constexpr std::size_t kMaxRecents = 20;
inline constexpr std::string_view kScanFolderPrefix = "Scan-";
inline constexpr std::string_view kProbePrefix = ".Quillmere-";
inline constexpr std::string_view kDocumentName = "Results.quillmere";

enum class IntakeError : std::uint8_t {
    source,
    destination,
    sameFolder,
    protectedDestination,
    settings,
    sourceNotUtf8,
    destinationNotUtf8,
};
std::string_view message(IntakeError error);
Failure failure(IntakeError error);

// An admitted saved-scan location.
struct ScopedScan {
    std::string url;                       // the document
    std::optional<std::string> directory;  // its folder, when access to it was granted too
    Lease access;                          // the document, then the folder
};

// A recent scan's document as read again: its information, none when it
// could not be read.
struct SettledScan {
    std::string id;
    std::string path;
    std::optional<SavedScanInfo> info;
    // It could not be read now, but a later read may tell: the document
    // changed while it was read (its writer still runs), or its private copy
    // failed for a reason of the temporary folder's.
    bool again = false;
};

// The entry names as its writer a process other than this one that still
// runs, or one of another place (or this process cannot read its own place),
// whose end cannot be told here.
bool heldByAnother(const RecentScan& entry);

// What prepareScan reserved.
struct PreparedScan {
    std::string source;
    std::string document;  // ".../Scan-<UUID>/Results.quillmere"
};

// The changes of the recent list that are not saved yet, in the order they
// were made, and the list as last saved. The main thread adds changes; a
// save on the pool makes them again on the list it read from the store
// (under the store's lock) and, once written, drops the ones it wrote. Two
// saves of one intake may overlap: each makes every change unsaved when it
// runs, and making a change again on a list that has it changes nothing.
// The saves are numbered in the order they reach the store, and a save
// that reports its list after a later one has reported holds the older
// list: it is not shown.
class RecentChanges {
public:
    using Edit = std::function<bool(std::vector<RecentScan>&)>;
    // What one save made of the changes: the number of the last one, and
    // the save's own number.
    struct Replayed {
        std::uint64_t last = 0;
        std::uint64_t save = 0;
    };

    void add(Edit edit);
    // Makes every unsaved change on `list`, the store's list as read under
    // its lock.
    Replayed replay(std::vector<RecentScan>& list);
    // The changes up to `replayed.last` are in the store, which that save
    // left holding `list`.
    void saved(Replayed replayed, std::vector<RecentScan> list);
    // The newest list saved with the changes made since on top; none before
    // the first save.
    std::optional<std::vector<RecentScan>> current() const;
    // Some change is not saved yet.
    bool unsaved() const;

private:
    struct Pending {
        std::uint64_t number;
        Edit edit;
    };
    std::uint64_t replay_locked(std::vector<RecentScan>& list) const;
    mutable std::mutex mutex_;
    std::vector<Pending> pending_;
    std::uint64_t next_ = 0;
    std::uint64_t saves_ = 0;
    std::uint64_t newest_ = 0;
    std::optional<std::vector<RecentScan>> saved_;
};

class ScanIntake : public Observable {
public:
    // Reads the persisted settings and recent scans from `storage` (none:
    // nothing is read or written).
    ScanIntake(std::shared_ptr<platform::UserDefaults> storage, const Host& host);

    const std::optional<std::string>& source() const { return source_; }
    const std::optional<std::string>& destination() const { return destination_; }
    const ScanDefaults& options() const { return options_; }
    void setOptions(ScanDefaults options) { assign(options_, std::move(options)); }
    const std::vector<RecentScan>& recents() const { return recents_; }
    // The first failure of this intake to save to its store since its last
    // save that kept everything, naming the store's file and the system's
    // error; none while the saves work.
    const std::optional<std::string>& settingsWarning() const { return settingsWarning_; }

    void chooseSource(const std::string& url);
    void chooseDestination(const std::string& url);

    // The checks of a source and a destination; blocking (run on the pool).
    static quillmere::Result<void, IntakeError> validate(const std::string& source, const std::string& destination,
                                                         const Host& host);
    // IntakeError::protectedDestination when `location` resolves onto the
    // protected volume; blocking.
    static quillmere::Result<void, IntakeError> checkDestinationSafety(const std::string& location, const Host& host);

    Async<Outcome<PreparedScan>> prepareScan();
    Async<void> discardUnusedReservation(std::string document);

    Async<void> rememberDefaults();
    Async<void> rememberStarted(std::string scanId, std::string source, std::string at,
                                std::optional<std::string> directory);
    Async<void> remember(SavedScanInfo info, std::string at, std::optional<std::string> directory);
    // Drops the entries with that id (and that path, when given).
    Async<void> removeRecent(std::string scanId, std::optional<std::string> path);
    // For when no scan of this process runs: every entry of `scans` that
    // still says "running" takes its document's saved state in place, or
    // "interrupted" and "partial" when the document is gone, is not a
    // readable scan or holds another scan; an entry held by another process,
    // or one whose document could not be read now (SettledScan::again),
    // stays as it is for a later settle. The list is saved when it changed.
    Async<void> settle(std::vector<SettledScan> scans);
    Async<Outcome<ScopedScan>> resolve(RecentScan entry);

private:
    struct Bookmarks {
        std::optional<Bytes> document;
        std::optional<Bytes> folder;
    };
    Async<Bookmarks> makeBookmarks(std::string document, std::optional<std::string> folder);
    // One change of the recent list: true when it changed the list.
    using RecentEdit = std::function<bool(std::vector<RecentScan>&)>;
    // Makes `edit` on the list in memory and, when it changed it, saves it.
    Async<void> change(RecentEdit edit);
    // Saves the unsaved changes of the list on the pool.
    Async<void> persistRecents();
    // Notes a failed save (the first one is reported).
    void saveFailed(const platform::DefaultsFailure& failure);
    // Clears the warning once nothing is left unsaved: neither a change of
    // the list nor the settings.
    void saveSucceeded();

    std::optional<std::string> source_;
    std::optional<std::string> destination_;
    ScanDefaults options_;
    std::vector<RecentScan> recents_;
    Lease sourceLease_;
    Lease destinationLease_;
    std::shared_ptr<platform::UserDefaults> storage_;
    const Host& host_;
    // The changes of the list not yet saved, shared with the pool's saves.
    std::shared_ptr<RecentChanges> changes_;
    std::optional<std::string> settingsWarning_;
    // The saves of the settings, numbered as they start: the last number
    // given, and the newest that succeeded and that failed. The settings
    // are unsaved while a failed save is newer than every successful one.
    std::uint64_t settingsSaves_ = 0;
    std::uint64_t settingsSaved_ = 0;
    std::uint64_t settingsFailed_ = 0;
};

}  // namespace quillmere::production
