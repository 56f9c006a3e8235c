// The command service's creation, busy rules and cancellation, the command
// table and the small commands it answers itself.
#include "base/paths.h"
#include "base/uuid.h"
#include "services/apple_service.h"
#include "services/locations.h"

namespace quillmere::production {

namespace {

Outcome<std::string> null_reply() { return std::string("null"); }

// The recent entries that say "running".
std::vector<RecentScan> running_recents(const ScanIntake& intake) {
    // The result holds copies of the matching entries, so it stays valid while later waits settle
    // them and the recent list changes.
    std::vector<RecentScan> running;
    for (const RecentScan& entry : intake.recents()) {
        if (entry.state == "running") running.push_back(entry);
    }
    return running;
}

}  // namespace

// ---------------------------------------------------------------- creation and rules

AppleService::AppleService(std::string root_folder, std::shared_ptr<platform::UserDefaults> storage,
                           const Host& host_)
    : host(host_),
      intake(std::move(storage), host_),
      document(DocumentSession::create(host_)),
      root(std::move(root_folder)),
      documentToken(uuid::v4_upper()),
      staleRecents(running_recents(intake)),
      officePermissionOwner(uuid::v4_upper()) {
    // Members are initialised in the header's order, so intake exists before staleRecents reads it
    // and before anything here can mark a new entry as running. The body uses root because
    // root_folder has been moved from.
    const std::string results = child_location(root, kResultsFolder);
    intake.chooseDestination(results);
    // The intake and the admitted choices start with the same folder. Without this entry
    // resultsFolder would find nothing to return, and admitted could not match the default
    // destination.
    choices.emplace(kind::kDestination, results);
}

// The session stops running as soon as it records the terminal update, so the finish and the
// export are tested separately to keep the service busy through the work that follows a scan.
bool AppleService::documentBusy() const {
    return mutating || document->isRunning() || finishing || export_ || recovery || host.office.permission_pending();
}

bool AppleService::isWorking() const {
    return mutating || document->isRunning() || finishing || export_ || recovery || !reads.empty();
}

// Only signals are sent here; close() does the waiting. closing is set first, so invoke refuses
// new commands and a handler that resumes from a wait learns of the close through stopped().
void AppleService::cancelOperations() {
    closing = true;
    host.office.close_permission(officePermissionOwner);
    document->cancel();
    if (export_) export_->cancel();
    if (recovery) {
        // The flag goes up before the signal, so it already holds when the recovery ends because
        // of it.
        recoveryCancelled = true;
        recovery->cancel();
    }
    if (revision) revision->cancel();
    cancelReads(std::nullopt);
    finishing.cancel();
    if (panel) panel->cancel();
}

// Signals everything, then waits for the scan, its finish, a recovery and a revision in turn, and
// gives up the leases last. Releasing them earlier could take file access away from engine work
// that is still winding down. Only the scan's clean end decides the result; failures of the
// recovery or revision are dropped here.
Async<Outcome<void>> AppleService::close() {
    cancelOperations();
    const bool clean = co_await document->stopAndWait();
    if (finishing) {
        // The wait is on a local copy of the task handle, so a change to the member while this
        // coroutine is suspended does not affect what is awaited. The recovery and revision below
        // follow the same pattern.
        Task<void> finish = finishing;
        co_await finish;
    }
    // No scan runs now: an entry still saying "running" (a scan stopped by
    // the close, or one whose finish never ran) takes its document's state.
    co_await settleRecents(running_recents(intake));
    if (recoveryTask) {
        Task<Outcome<std::string>> task = recoveryTask;
        (void)co_await task;
    }
    if (revisionTask) {
        Task<Outcome<std::string>> task = revisionTask;
        (void)co_await task;
    }
    if (reader) {
        // The local pointer keeps the view alive for the pool thread even if the member changes
        // during the wait. Capturing it by reference works because the coroutine's frame outlives
        // the awaited call.
        std::shared_ptr<apple::SavedResults> open = reader;
        co_await blocking([&] { open->close(); });
    }
    reader.reset();
    readerLease.reset();
    retrySource.reset();
    grants.clear();
    choices.clear();
    openedFolders.clear();
    openedFolderLease.reset();
    if (clean) co_return Outcome<void>();
    co_return err(bridgeFailure(document->error().value_or(std::string(msg::kCleanupFailed))));
}

// closing is read after the wait, so a close that begins while the cancellation state is being
// asked for is still seen.
Async<bool> AppleService::stopped() { co_return (co_await is_cancelled()) || closing; }

// ---------------------------------------------------------------- dispatch

const std::vector<Command>& AppleService::commands() {
    // The table is built once and lives until the process ends, so the row pointer that invoke
    // holds across its wait stays valid. The second column is duringPermission: a row with false
    // is refused while an Office permission request is pending.
    static const std::vector<Command> table = {
        {"take_open_requests", true, &AppleService::takeOpenRequests},
        {"copy_text", true, &AppleService::copyText},
        {"office_capabilities", true, &AppleService::officeCapabilities},
        {"office_permission_start", true, &AppleService::officePermissionStart},
        {"office_permission_status", true, &AppleService::officePermissionStatus},
        {"office_status", true, &AppleService::officeStatus},
        {"office_recover", false, &AppleService::officeRecover},
        {"choose", false, &AppleService::choose},
        {"intake_state", true, &AppleService::intakeState},
        {"remove_recent", false, &AppleService::removeRecent},
        {"results_folder", true, &AppleService::resultsFolder},
        {"validate_locations", false, &AppleService::validateLocations},
        {"start_scan", false, &AppleService::start},
        {"scan_update", false, &AppleService::scanUpdate},
        {"cancel_scan", true, &AppleService::cancelScan},
        {"cancel_export", true, &AppleService::cancelExport},
        {"cancel_recovery", true, &AppleService::cancelRecovery},
        {"cancel_revision", true, &AppleService::cancelRevision},
        {"cancel_read", true, &AppleService::cancelRead},
        {"open_scan", false, &AppleService::openScan},
        {"saved_correction", false, &AppleService::savedCorrection},
        {"retry_saved", false, &AppleService::retrySaved},
        {"scan_report", false, &AppleService::scanReport},
        {"report_types", false, &AppleService::reportTypes},
        {"query_saved_files", false, &AppleService::querySavedFiles},
        {"saved_folders", false, &AppleService::savedFolders},
        {"saved_file_details", false, &AppleService::savedFileDetails},
        {"saved_duplicate_groups", false, &AppleService::savedDuplicateGroups},
        {"recent_scan_summary", false, &AppleService::recentScanSummary},
        {"export_saved", false, &AppleService::exportSaved},
        {"open_report_folder", false, &AppleService::openReportFolder},
        {"recover_saved", false, &AppleService::recoverSaved},
    };
    return table;
}

Async<Outcome<std::string>> AppleService::invoke(std::string command, const Args& args) {
    if (closing) co_return err(bridgeFailure(msg::kClosing));
    const Command* row = nullptr;
    for (const Command& candidate : commands()) {
        if (candidate.name == command) {
            row = &candidate;
            break;
        }
    }
    // This test comes before the one for unknown names, so during a pending permission request a
    // misspelt command gets the "finish permission" reply, and the unknown-command reply
    // otherwise.
    if (host.office.permission_pending() && (row == nullptr || !row->duringPermission)) {
        co_return err(bridgeFailure(msg::kFinishPermission));
    }
    if (row == nullptr) co_return err(bridgeFailure(std::string(msg::kUnknownCommand) + command));
    // The handler receives args by reference and may suspend many times, which is why the caller's
    // object has to outlive this wait.
    co_return co_await (this->*(row->handler))(args);
}

// ---------------------------------------------------------------- inline commands

Async<Outcome<std::string>> AppleService::takeOpenRequests(const Args&) {
    // The transport answers this command itself.
    co_return null_reply();
}

Async<Outcome<std::string>> AppleService::copyText(const Args& args) {
    auto copied = text(args, "text");
    if (!copied) co_return err(std::move(copied).error());
    // The limit counts bytes: a text of exactly 1,048,576 is copied, one of 1,048,577 is refused.
    const bool too_large = copied->size() > (1u << 20);
    bool set = false;
    if (!too_large) set = host.desktop->copy_text(*copied);
    // Both results are recorded before this point so that the text is wiped on every path,
    // including the two refusals below.
    wipe(copied.value());
    if (too_large) co_return err(bridgeFailure(msg::kTooLargeToCopy));
    if (!set) co_return err(bridgeFailure(msg::kNotCopied));
    co_return null_reply();
}

Async<Outcome<std::string>> AppleService::intakeState(const Args&) {
    co_await settledAtStart();
    co_return intakeJSON();
}

Async<Outcome<std::string>> AppleService::removeRecent(const Args& args) {
    if (documentBusy()) co_return err(bridgeFailure(msg::kBusy));
    auto path = text(args, "path");
    if (!path) co_return err(std::move(path).error());
    auto id = text(args, "scanId");
    if (!id) co_return err(std::move(id).error());
    co_await settledAtStart();
    // Both arguments are read before this call, so a missing one leaves the list untouched. The
    // reply is the whole intake state, which gives the page the list as it stands after the
    // removal.
    co_await intake.removeRecent(std::move(id).value(), std::move(path).value());
    co_return intakeJSON();
}

Async<Outcome<std::string>> AppleService::resultsFolder(const Args&) {
    // at() needs the entry made by the constructor. close() clears it, but closing is set by then
    // and invoke refuses new commands.
    co_return bridgeString(choices.at(std::string(kind::kDestination)));
}

// The page's texts serve only to look up admitted locations; the stored locations found that way
// are what is validated and returned.
Async<Outcome<std::string>> AppleService::validateLocations(const Args& args) {
    auto source_text = text(args, "source");
    if (!source_text) co_return err(std::move(source_text).error());
    auto source = admitted(*source_text, kind::kSource);
    if (!source) co_return err(std::move(source).error());
    auto destination_text = text(args, "destination");
    if (!destination_text) co_return err(std::move(destination_text).error());
    auto destination = admitted(*destination_text, kind::kDestination);
    if (!destination) co_return err(std::move(destination).error());
    // The pool thread works on these locals and the host reference, so it does not touch members
    // that belong to the main thread.
    const std::string from = *source;
    const std::string into = *destination;
    const Host& h = host;
    auto valid = co_await blocking([&] { return ScanIntake::validate(from, into, h); });
    if (!valid) co_return err(failure(valid.error()));
    json::Value reply = json::Value::object();
    reply["source"] = from;
    reply["destination"] = into;
    // True only for a destination strictly below the source. With source "/a/docs", "/a/docs/out"
    // has the same first 7 characters and a '/' at index 7, so it counts; "/a/docs2" has '2' there
    // and does not, and an equal path fails the length test.
    reply["insideSource"] = into.size() > from.size() && into.compare(0, from.size(), from) == 0 &&
                            into[from.size()] == '/';
    co_return bridgeJSON(reply);
}

// ---------------------------------------------------------------- cancellation

Async<Outcome<std::string>> AppleService::cancelScan(const Args&) {
    // The reply does not wait for the scan to stop; the end arrives later as the terminal update.
    // With no scan running the call does nothing.
    document->cancel();
    co_return null_reply();
}

Async<Outcome<std::string>> AppleService::cancelExport(const Args&) {
    if (export_) {
        export_->cancel();
    } else if (finishing && intake.options().automaticReports) {
        // The scan has ended but its automatic export has no object to cancel yet, so the wish is
        // stored in a flag. With automatic reports off there is nothing to hold back and the flag
        // stays as it was.
        stopPendingAutomaticExport = true;
    }
    co_return null_reply();
}

Async<Outcome<std::string>> AppleService::cancelRecovery(const Args&) {
    // The flag is set only while a recovery exists, so a cancel that arrives late leaves no mark
    // on the next one.
    if (recovery) {
        recoveryCancelled = true;
        recovery->cancel();
    }
    co_return null_reply();
}

Async<Outcome<std::string>> AppleService::cancelRevision(const Args&) {
    if (revision) revision->cancel();
    // A retry may still be waiting for the user to pick its source folder, before there is a
    // revision to cancel. Whichever panel is open gets dismissed.
    if (panel) panel->cancel();
    co_return null_reply();
}

}  // namespace quillmere::production
