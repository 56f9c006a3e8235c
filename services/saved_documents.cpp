// Opening saved scans (open_scan, the admitted saved-scan location, loading
// and the document JSON) and exporting their reports (export_saved and the
// one export routine).
#include <sys/stat.h>

#include <cerrno>

#include "base/uuid.h"
#include "services/apple_service.h"
#include "services/engine_error.h"
#include "services/locations.h"

namespace quillmere::production {

// ---------------------------------------------------------------- opening

Async<Outcome<std::string>> AppleService::openScan(const Args& args) {
    if (documentBusy()) co_return err(bridgeFailure(msg::kBusy));
    Mutating guard(*this);
    auto path = text(args, "path");
    if (!path) co_return err(std::move(path).error());
    auto location = co_await savedLocation(std::move(path).value());
    if (!location) co_return err(std::move(location).error());
    auto loaded = co_await load(location->url, location->access);
    if (!loaded) co_return err(std::move(loaded).error());
    // savedInfo can be dereferenced because a successful load() has just set it.
    co_await intake.remember(*savedInfo, location->url, location->directory);
    co_return documentJSON();
}

// Admits a path only if it is the scan chosen in the picker or one of the recent scans; any other
// path is answered with a request to use the picker. The location returned is the stored one, not
// the caller's text.
Async<Outcome<ScopedScan>> AppleService::savedLocation(std::string path) {
    if (const auto scan = choices.find(kind::kScan); scan != choices.end() && same_location(scan->second, path)) {
        std::optional<std::string> folder;
        // The chosen directory joins the grant only when it is the scan's parent: for /a/s, the
        // directory /a is added and /b is left out.
        if (const auto dir = choices.find(kind::kScanDirectory);
            dir != choices.end() && same_location(dir->second, parent_location(scan->second))) {
            folder = dir->second;
        }
        std::vector<std::string> granted{scan->second};
        if (folder) granted.push_back(*folder);
        co_return ScopedScan{scan->second, folder, SecurityScopeLease::make(host.scope, granted)};
    }
    for (const RecentScan& entry : intake.recents()) {
        if (same_location(entry.path, path)) co_return co_await intake.resolve(entry);
    }
    co_return err(bridgeFailure(msg::kUseScanPicker));
}

// Opens the scan in a fresh view and decodes its info before touching the service's fields, so a
// file that cannot be opened or decoded leaves them as they were.
Async<Outcome<void>> AppleService::load(std::string url, Lease access) {
    // An empty lease is replaced by one for the file alone, so access is held for the whole load.
    Lease keep = access ? std::move(access) : SecurityScopeLease::make(host.scope, {url});
    std::shared_ptr<apple::SavedResults> previous = reader;
    std::shared_ptr<apple::SavedResults> fresh = apple::SavedResults::create();
    auto close_fresh = [&]() -> Async<void> { co_await blocking([&] { fresh->close(); }); };
    auto info = co_await blocking([&]() -> apple::Result<std::string> {
        QM_TRY_VOID(fresh->load(url));
        return fresh->info();
    });
    if (!info) {
        co_await close_fresh();
        // Tells a vanished file from an unreadable one. errno is per thread, so it is read in the
        // same blocking call as lstat; ENOTDIR covers a parent that is no longer a folder.
        const bool gone = co_await blocking([&] {
            struct stat st {};
            return ::lstat(url.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
        });
        co_return err(gone ? savedScanGone(url) : engineFailure(info.error()));
    }
    auto decoded = SavedScanInfo::from_json_text(*info);
    if (!decoded) {
        co_await close_fresh();
        co_return err(Failure{decoded.error().text(), false});
    }
    if (co_await is_cancelled()) {
        co_await close_fresh();
        co_return err(cancellation());
    }
    if (previous) {
        co_await blocking([&] { previous->close(); });
        if (co_await is_cancelled()) {
            co_await close_fresh();
            co_return err(cancellation());
        }
    }
    // No suspension follows, so other coroutines on this thread never see the new view beside the
    // old info or token.
    reader = std::move(fresh);
    readerLease = std::move(keep);
    savedURL = std::move(url);
    infoJSON = std::move(info).value();
    savedInfo = std::move(decoded).value();
    // These belong to the document just replaced and would otherwise show up under the new one.
    reportsJSON.reset();
    completedReportFolder.reset();
    retrySource.reset();
    // Renewed even when the same file is opened again, so whatever was tied to the earlier token
    // no longer matches.
    documentToken = uuid::v4_upper();
    co_return Outcome<void>();
}

// Splices ready JSON together: info and reports go in as they are, path and token are quoted by
// bridgeString. A path that is not UTF-8 fails the whole reply. "reports" appears only after an
// export of this document.
Outcome<std::string> AppleService::documentJSON() const {
    if (!infoJSON || !savedURL) return err(bridgeFailure(msg::kNoSavedScan));
    QM_TRY(std::string path, bridgeString(*savedURL));
    QM_TRY(std::string token, bridgeString(documentToken));
    std::string out = "{\"info\":";
    out.append(*infoJSON).append(",\"path\":").append(path).append(",\"documentToken\":").append(token);
    if (reportsJSON) out.append(",\"reports\":").append(*reportsJSON);
    out.push_back('}');
    return out;
}

// ---------------------------------------------------------------- exports

Async<Outcome<std::string>> AppleService::exportSaved(const Args& args) {
    if (documentBusy()) co_return err(bridgeFailure(msg::kBusy));
    Mutating guard(*this);
    auto id = text(args, "scanId");
    if (!id) co_return err(std::move(id).error());
    // The page may still show an earlier scan, so its ID must match the open one before anything
    // is written.
    if (!savedInfo || savedInfo->scanId != *id || !reader) co_return err(bridgeFailure(msg::kSavedScanChanged));
    if (co_await stopped()) co_return err(cancellation());
    auto parent_text = text(args, "parent");
    if (!parent_text) co_return err(std::move(parent_text).error());
    auto parent = admitted(*parent_text, kind::kExport);
    if (!parent) co_return err(std::move(parent).error());
    const bool pathOrder = flag(args, "pathOrder");
    auto reports = co_await exportReports(reader, std::move(parent).value(), pathOrder);
    if (!reports) co_return err(std::move(reports).error());
    // Kept so that documentJSON() can repeat the result until another scan is loaded.
    reportsJSON = *reports;
    co_return std::move(reports).value();
}

// Writes the reports into a new folder below `parent`. A failed run still returns a reply, with
// the state "partial", the folder's path and the error, because some reports may already be there.
// A cancelled call or a second export fails outright.
Async<Outcome<std::string>> AppleService::exportReports(std::shared_ptr<apple::SavedResults> source,
                                                        std::string parent, bool pathOrder) {
    if (co_await is_cancelled()) co_return err(cancellation());
    // No suspension lies between this test and the assignment to export_, so two exports cannot
    // both pass it.
    if (export_) co_return err(bridgeFailure(msg::kExportRunning));
    completedReportFolder.reset();
    std::shared_ptr<apple::ReportExport> exporter = apple::ReportExport::create();
    export_ = exporter;
    // Frees the slot on every way out; otherwise each later export would be told that one is
    // running.
    struct Clear {
        AppleService& service;
        ~Clear() { service.export_.reset(); }
    } clear{*this};
    // Leases the parent, since the report folder does not exist yet.
    Lease lease = SecurityScopeLease::make(host.scope, {parent});
    const std::string folder = child_location(parent, std::string(kExportPrefix) + uuid::v4_upper());
    const Host& h = host;
    auto written = co_await blocking([&]() -> Outcome<void> {
        QM_TRY_VOID(checkResultCapacity(parent, h, msg::kExportFolder));
        auto ran = exporter->run_snapshot(source, folder, pathOrder);
        if (!ran) return err(engineFailure(ran.error()));
        return {};
    });
    json::Value reply = json::Value::object();
    reply["path"] = folder;
    if (written) {
        completedReportFolder = ReportFolder{folder, parent};
        reply["state"] = "complete";
        if (auto complete = bridgeJSON(reply)) co_return complete;
        else reply["error"] = complete.error().description;
    } else {
        reply["error"] = written.error().description;
    }
    reply["state"] = "partial";
    co_return bridgeJSON(reply);
}

}  // namespace quillmere::production
