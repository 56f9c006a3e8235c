// recover_saved (a recovered copy of a saved scan that did not complete)
// and open_report_folder (the last completed export shown to the user).
#include "base/uuid.h"
#include "services/apple_service.h"
#include "services/engine_error.h"
#include "services/locations.h"

namespace quillmere::production {

namespace {

constexpr std::string_view kSnapshotChanged = "The saved snapshot changed or another operation is running";
constexpr std::string_view kCompleted = "Completed scans do not need recovery";
constexpr std::string_view kFolderUnavailable = "The report folder is unavailable for this scan";
constexpr std::string_view kFilesUnavailable = "The report files are unavailable";
constexpr std::string_view kNotOpened = "Finder could not open the report folder";
constexpr std::string_view kRecoveredPrefix = "Recovered-";
constexpr std::string_view kReportFiles[] = {"results.csv", "results.jsonl"};

}  // namespace

// Checks that the page's request still refers to the document open now: nothing busy, then the
// same scan id, then the same token. A mismatch gives the caller's `refusal`, while an argument
// that cannot be read gives its own error. The answer holds only until the caller next suspends.
Outcome<void> AppleService::sameDocument(const Args& args, std::string_view refusal) const {
    if (documentBusy()) return err(bridgeFailure(refusal));
    QM_TRY(std::string id, text(args, "scanId"));
    if (!savedInfo || savedInfo->scanId != id) return err(bridgeFailure(refusal));
    QM_TRY(std::string token, text(args, "documentToken"));
    if (token != documentToken) return err(bridgeFailure(refusal));
    return {};
}

Async<Outcome<std::string>> AppleService::recoverSaved(const Args& args) {
    if (auto same = sameDocument(args, kSnapshotChanged); !same) co_return err(std::move(same).error());
    if (!reader) co_return err(bridgeFailure(kSnapshotChanged));
    if (savedInfo->state == "completed") co_return err(bridgeFailure(kCompleted));
    auto parent_text = text(args, "parent");
    if (!parent_text) co_return err(std::move(parent_text).error());
    auto admitted_parent = admitted(*parent_text, kind::kRecovery);
    if (!admitted_parent) co_return err(std::move(admitted_parent).error());
    const std::string parent = std::move(admitted_parent).value();
    // With parent /a the name is /a/Recovered-<UUID>.<extension>; the new UUID keeps a second
    // recovery into the same folder from reusing the first one's name.
    const std::string destination =
        child_location(parent, std::string(kRecoveredPrefix) + uuid::v4_upper() + "." + std::string(kSavedScanExtension));
    // Held in the coroutine's frame, so access to the parent lasts until the reply is built,
    // across the wait for the copy.
    Lease access = SecurityScopeLease::make(host.scope, {parent});

    std::shared_ptr<apple::DocumentRecovery> running = apple::DocumentRecovery::create();
    recovery = running;
    // Reset before the job starts, because the failure branch below reads it to tell a cancelled
    // recovery from a failed one.
    recoveryCancelled = false;
    Mutating guard(*this);
    // Drops the service's handles on every way out. Declared after `guard`, it is destroyed first,
    // so both members are cleared before the guard ends.
    struct Clear {
        AppleService& service;
        ~Clear() {
            service.recovery.reset();
            service.recoveryTask = Task<Outcome<std::string>>();
        }
    } clear{*this};
    // Paths and handles are captured by value, but `host` is a pointer into the service, which
    // must therefore outlive the job. The capacity check runs inside the job, before the copy
    // starts, and its failure comes back like one of the copy itself.
    recoveryTask = spawn_blocking(host.scheduler, [host = &host, parent, destination, source = reader,
                                                   running]() -> Outcome<std::string> {
        QM_TRY_VOID(checkResultCapacity(parent, *host, msg::kRecoveryFolder));
        auto recovered = running->run_snapshot(source, destination);
        if (!recovered) return err(engineFailure(recovered.error()));
        return std::move(recovered).value();
    });
    // Awaits a local copy of the handle, so the wait does not depend on the member staying
    // unchanged.
    Task<Outcome<std::string>> task = recoveryTask;
    Outcome<std::string> recovered = co_await task;
    json::Value reply = json::Value::object();
    // The path goes into the reply even when the recovery fails.
    reply["path"] = destination;
    const bool cancelled = co_await is_cancelled();
    if (recovered) {
        // When the service is closing or this call was cancelled, a finished copy is still
        // reported as "partial", but the current choices and grants stay as they were.
        if (!closing && !cancelled) {
            choices.insert_or_assign(std::string(kind::kScan), destination);
            // Choosing a scan in the picker erases this entry; here the parent is known, so it is
            // recorded, and the grant covers both folder and copy.
            choices.insert_or_assign(std::string(kind::kScanDirectory), parent);
            grants.insert_or_assign(std::string(kind::kScan), SecurityScopeLease::make(host.scope, {parent, destination}));
        }
        reply["state"] = "partial";
    } else {
        // From here a failure is a normal reply with "error" and "state", not a failed Outcome;
        // only the refusals before the job started end the command with an error.
        reply["error"] = recovered.error().description;
        reply["state"] = recoveryCancelled ? "cancelled" : "failed";
    }
    co_return bridgeJSON(reply);
}

Async<Outcome<std::string>> AppleService::openReportFolder(const Args& args) {
    if (auto same = sameDocument(args, kFolderUnavailable); !same) co_return err(std::move(same).error());
    if (!completedReportFolder) co_return err(bridgeFailure(kFolderUnavailable));
    auto path = text(args, "path");
    if (!path) co_return err(std::move(path).error());
    // The path must equal the recorded folder exactly, so the page cannot have another folder
    // opened.
    if (*path != completedReportFolder->folder) co_return err(bridgeFailure(kFolderUnavailable));
    // A copy, because the member may change while the checks below are awaited.
    const ReportFolder shown = *completedReportFolder;
    Lease access = SecurityScopeLease::make(host.scope, {shown.parent});
    std::shared_ptr<const platform::ResourceValues> resources = host.resources;
    auto checked = co_await blocking([&]() -> Outcome<void> {
        auto folder = resources->is_directory(shown.folder);
        if (!folder) return err(aboutLocation(msg::kReportFolder, shown.folder, folder.error().text()));
        if (!folder.value()) return err(bridgeFailure(kFilesUnavailable));
        // Compares resolved locations: if the folder resolves to /b/r while its recorded parent
        // resolves to /a, then /b differs from /a and the folder is refused.
        if (parent_location(resolved_location(shown.folder)) != resolved_location(shown.parent)) {
            return err(bridgeFailure(kFilesUnavailable));
        }
        for (const std::string_view name : kReportFiles) {
            auto regular = resources->is_regular_file(child_location(shown.folder, name));
            // A query that fails counts the same as a file that is not regular; both report files
            // must pass.
            if (!regular || !regular.value()) return err(bridgeFailure(kFilesUnavailable));
        }
        return {};
    });
    if (!checked) co_return err(std::move(checked).error());
    if (!host.desktop->open_folder(shown.folder)) co_return err(bridgeFailure(kNotOpened));
    co_return std::string("null");
}

}  // namespace quillmere::production
