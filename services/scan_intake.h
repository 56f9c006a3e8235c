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
// - The per-scan folder "Scan-" + UUID is made inside the destination as
//   chosen, without parents, and removed again only while it is empty, its
//   name begins with "Scan-" and it lies outside the protected volume.
// - Stored values are decoded strictly; what does not decode, or settings
//   that are not valid, give the built-in values or an empty list. At most
//   kMaxRecents recent scans are kept. A failed write keeps the last good
//   file; a value that cannot be encoded removes its key.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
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

enum class IntakeError : std::uint8_t { source, destination, sameFolder, protectedDestination, settings };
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
};

// What prepareScan reserved.
struct PreparedScan {
    std::string source;
    std::string document;  // ".../Scan-<UUID>/Results.quillmere"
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
    // For when no scan runs: every entry of `scans` that still says
    // "running" takes its document's saved state in place, or "interrupted"
    // and "partial" when the document could not be read or holds another
    // scan. The list is saved when it changed.
    Async<void> settle(std::vector<SettledScan> scans);
    Async<Outcome<ScopedScan>> resolve(RecentScan entry);

private:
    struct Bookmarks {
        std::optional<Bytes> document;
        std::optional<Bytes> folder;
    };
    Async<Bookmarks> makeBookmarks(std::string document, std::optional<std::string> folder);
    // Stores the list in memory and writes the store on the pool.
    Async<void> persistRecents();
    Async<void> persistStore();

    std::optional<std::string> source_;
    std::optional<std::string> destination_;
    ScanDefaults options_;
    std::vector<RecentScan> recents_;
    Lease sourceLease_;
    Lease destinationLease_;
    std::shared_ptr<platform::UserDefaults> storage_;
    const Host& host_;
};

}  // namespace quillmere::production
