// The native command service: one object per process, used only on the
// main thread, that answers every command of the page.
//
//   AppleService service(root, host.standard_defaults(), host);   // intake, session, default results folder
//   Outcome<std::string> reply = co_await service.invoke("scan_update", args);   // the reply value's JSON
//   if (service.documentBusy()) ...;                              // a document-changing operation runs
//   service.cancelOperations();                                   // signals everything; the service closes
//
// What it holds (the stored properties below, named as the commands name
// them): the scan intake, the document session, the locations the user
// admitted, the open saved scan and its view, the reads, export, recovery
// and revision in flight, and the cached replies of the last scan.
//
// Rules it keeps:
// - No lock: every member is used on the main thread, by the transport's
//   request tasks. A handler that finds the service idle marks its work
//   (mutating, or its task or object) before it first gives the thread up.
// - documentBusy (mutating, a running scan, a finish, an export, a
//   recovery, a pending Office permission request) refuses a second
//   document-changing command; isWorking (the same without the permission
//   request, with the reads in flight) holds opened files back and keeps a
//   close waiting.
// - Blocking engine calls run on the pool; cancel calls are made at once.
// - Adding a command is one row of the dispatcher's table (dispatcher.cpp)
//   and one handler.
// - Every wait of a handler ends when its work is cancelled (the views,
//   recoveries and panels it waits for are cancelled with it), so a close
//   that waits for the handlers cannot hang.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/document_recovery.h"
#include "bridge/report_export.h"
#include "bridge/saved_results.h"
#include "platform/desktop.h"
#include "services/document_session.h"
#include "services/host.h"
#include "services/replies.h"
#include "services/saved_scan_info.h"
#include "services/scan_intake.h"
#include "services/security_scope_lease.h"
#include "services/tasks.h"

namespace quillmere::production {

inline constexpr std::string_view kStorageRoot = "Quillmere";
inline constexpr std::string_view kResultsFolder = "Results";
inline constexpr std::string_view kExportPrefix = "Export-";
inline constexpr std::string_view kSavedScanExtension = "quillmere";
// At least this much space must be free before results are written.
inline constexpr std::uint64_t kMinimumCapacity = 1u << 20;

// Kinds of admitted locations.
namespace kind {
inline constexpr std::string_view kSource = "source";
inline constexpr std::string_view kDestination = "destination";
inline constexpr std::string_view kScan = "scan";
inline constexpr std::string_view kScanDirectory = "scanDirectory";
inline constexpr std::string_view kExport = "export";
inline constexpr std::string_view kRecovery = "recovery";
}  // namespace kind

class AppleService;

// The argument object of a saved-scan command: `request` when it is an
// object, else the arguments themselves.
const Args& requestMembers(const Args& args);

// One command handler: the arguments in, the reply value's JSON text out.
using Handler = Async<Outcome<std::string>> (AppleService::*)(const Args& args);

// One row of the command table.
struct Command {
    std::string_view name;
    // Served while an Office automation-permission request is pending.
    bool duringPermission = false;
    Handler handler = nullptr;
};

class AppleService {
public:
    // `root` is the app storage root; its "Results" folder exists already.
    AppleService(std::string root, std::shared_ptr<platform::UserDefaults> storage, const Host& host);
    AppleService(const AppleService&) = delete;
    AppleService& operator=(const AppleService&) = delete;

    // The command table, in the order names are tested.
    static const std::vector<Command>& commands();

    // `args` must stay alive until the result is awaited (the request's job
    // keeps it, and wipes it afterwards).
    Async<Outcome<std::string>> invoke(std::string command, const Args& args);

    bool documentBusy() const;
    bool isWorking() const;
    // Marks the service closing and signals every operation to stop.
    void cancelOperations();
    // Stops everything, waits for the engine work behind it, closes the open
    // view and gives up every admitted location; fails when the scan did
    // not end cleanly (the releases are made anyway).
    Async<Outcome<void>> close();
    // Cancels the reads of `command` (none: every read).
    void cancelReads(std::optional<std::string_view> command);
    // The open panel of `kind`: the chosen path's JSON, or null.
    Async<Outcome<std::string>> pick(std::string kind);
    // The source folder of a retry: the remembered one, the scan form's
    // when it is the recorded source, else the picked one (none: the
    // picker was dismissed).
    struct SourceGrant {
        std::string url;
        Lease access;
    };
    Async<Outcome<std::optional<SourceGrant>>> retryGrant();
    // saved_correction (retry false) and retry_saved (retry true).
    Async<Outcome<std::string>> revise(const Args& request, bool retry);
    // The totals of a recent scan.
    Async<Outcome<std::string>> recentSummary(const Args& args);
    // Reads the documents of `running` recent entries again and records the
    // state each holds (ScanIntake::settle); for when no scan of this
    // process runs. An entry whose writer runs in another process is not
    // read, and one whose document changed while it was read stays running.
    Async<void> settleRecents(std::vector<RecentScan> running);
    // Once per service, before the recent list is first shown: the entries
    // that said "running" when the service was made (left by a process that
    // stopped before its scan was recorded again) take their saved states.
    Async<void> settledAtStart();

    // ---- shared pieces of the handlers
    // The reply of intake_state.
    Outcome<std::string> intakeJSON() const;
    // The stored location admitted for `kind` whose path equals `path`.
    Outcome<std::string> admitted(std::string_view path, std::string_view kind) const;
    // The admitted saved scan at `path`: the picked or opened one, else a
    // recent scan.
    Async<Outcome<ScopedScan>> savedLocation(std::string path);
    // Opens the document as the current saved scan (off the main thread).
    Async<Outcome<void>> load(std::string url, Lease access);
    Outcome<std::string> documentJSON() const;
    // The page still means the open document: the service is not busy and
    // the arguments' scanId and documentToken are the open document's
    // ("Missing " and the key, else `refusal`).
    Outcome<void> sameDocument(const Args& args, std::string_view refusal) const;
    // Exports the reports of `reader` into a new "Export-" folder of
    // `parent`; the reports JSON (partial on an export failure).
    Async<Outcome<std::string>> exportReports(std::shared_ptr<apple::SavedResults> reader, std::string parent,
                                              bool pathOrder);
    // Decides what an opened batch is: folders to scan or one saved scan.
    Async<Outcome<std::string>> admitOpenedURLs(std::vector<std::string> urls, Lease access);
    // Fails with "Not enough disk space for saved results" below 1 MiB, and
    // with the system's text named by `role` and the location when the
    // volume cannot be asked; blocking.
    static Outcome<void> checkResultCapacity(const std::string& location, const Host& host, std::string_view role);
    // The finish of a scan after its terminal update.
    Async<void> finish(apple::ScanUpdate terminal);

    // ---- handlers (the table's)
    Async<Outcome<std::string>> takeOpenRequests(const Args& args);
    Async<Outcome<std::string>> copyText(const Args& args);
    Async<Outcome<std::string>> intakeState(const Args& args);
    Async<Outcome<std::string>> removeRecent(const Args& args);
    Async<Outcome<std::string>> resultsFolder(const Args& args);
    Async<Outcome<std::string>> validateLocations(const Args& args);
    Async<Outcome<std::string>> start(const Args& args);
    Async<Outcome<std::string>> scanUpdate(const Args& args);
    Async<Outcome<std::string>> cancelScan(const Args& args);
    Async<Outcome<std::string>> cancelExport(const Args& args);
    Async<Outcome<std::string>> cancelRecovery(const Args& args);
    Async<Outcome<std::string>> cancelRevision(const Args& args);
    Async<Outcome<std::string>> openScan(const Args& args);
    Async<Outcome<std::string>> exportSaved(const Args& args);
    Async<Outcome<std::string>> officeCapabilities(const Args& args);
    Async<Outcome<std::string>> officePermissionStart(const Args& args);
    Async<Outcome<std::string>> officePermissionStatus(const Args& args);
    Async<Outcome<std::string>> officeStatus(const Args& args);
    Async<Outcome<std::string>> officeRecover(const Args& args);
    Async<Outcome<std::string>> choose(const Args& args);
    Async<Outcome<std::string>> cancelRead(const Args& args);
    Async<Outcome<std::string>> scanReport(const Args& args);
    Async<Outcome<std::string>> reportTypes(const Args& args);
    Async<Outcome<std::string>> querySavedFiles(const Args& args);
    Async<Outcome<std::string>> savedFolders(const Args& args);
    Async<Outcome<std::string>> savedFileDetails(const Args& args);
    Async<Outcome<std::string>> savedDuplicateGroups(const Args& args);
    Async<Outcome<std::string>> savedCorrection(const Args& args);
    Async<Outcome<std::string>> retrySaved(const Args& args);
    Async<Outcome<std::string>> recentScanSummary(const Args& args);
    Async<Outcome<std::string>> openReportFolder(const Args& args);
    Async<Outcome<std::string>> recoverSaved(const Args& args);

    // ---- stored properties (main thread)
    const Host& host;
    ScanIntake intake;
    std::shared_ptr<DocumentSession> document;
    const std::string root;
    std::map<std::string, std::string, std::less<>> choices;
    std::map<std::string, Lease, std::less<>> grants;
    std::vector<std::string> openedFolders;
    Lease openedFolderLease;
    std::shared_ptr<apple::SavedResults> reader;
    struct Read {
        std::shared_ptr<apple::SavedResults> operation;
        std::string command;
    };
    std::map<std::string, Read> reads;
    Lease readerLease;
    std::optional<std::string> savedURL;
    std::optional<SavedScanInfo> savedInfo;
    std::optional<std::string> infoJSON;
    std::string documentToken;
    std::optional<std::string> reportsJSON;
    struct ReportFolder {
        std::string folder;
        std::string parent;
    };
    std::optional<ReportFolder> completedReportFolder;
    Task<void> finishing;
    std::optional<std::string> terminalJSON;
    // The recent entries that said "running" when the service was made, and
    // the one task that settles them.
    std::vector<RecentScan> staleRecents;
    Task<void> startupSettle;
    std::shared_ptr<apple::ReportExport> export_;
    bool stopPendingAutomaticExport = false;
    std::shared_ptr<apple::DocumentRecovery> recovery;
    Task<Outcome<std::string>> recoveryTask;
    std::shared_ptr<apple::SavedResults> revision;
    Task<Outcome<std::string>> revisionTask;
    struct RetrySource {
        std::string token;
        std::string url;
        Lease access;
    };
    std::optional<RetrySource> retrySource;
    bool recoveryCancelled = false;
    bool mutating = false;
    bool closing = false;
    std::shared_ptr<platform::Window> presentingWindow;
    std::shared_ptr<platform::Panel> panel;
    const std::string officePermissionOwner;

private:
    // Sets mutating for the life of the guard.
    class Mutating {
    public:
        explicit Mutating(AppleService& service) : service_(service) { service_.mutating = true; }
        ~Mutating() { service_.mutating = false; }
        Mutating(const Mutating&) = delete;
        Mutating& operator=(const Mutating&) = delete;

    private:
        AppleService& service_;
    };
    // The request was cancelled or the service is closing.
    Async<bool> stopped();
    // One of the six reads of the open saved scan.
    Async<Outcome<std::string>> savedRead(std::uint8_t kind, const Args& args);
    // The terminal reply when the finish fails: {"error":...,"scanId":...}.
    void finishFailed(const Failure& failure);
};

}  // namespace quillmere::production
