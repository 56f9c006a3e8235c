// recent_scan_summary: a few totals of a recent scan, read from its saved
// document in a private view of its own; and the recent entries of scans
// that stopped without being recorded again, read from their documents.
//
// A document still being written reads as interrupted: while its entry says
// "running" and its writer runs (in this window or another), the summary
// fails with kStillRunning instead, which the page does not keep, so the
// next summary after the scan's end shows its saved state.
#include "services/recent_summary.h"

#include "services/apple_service.h"
#include "services/engine_error.h"
#include "services/locations.h"

namespace quillmere::production {

bool readableLater(const apple::EngineError& error) {
    return error.cause == apple::EngineError::Cause::DocumentChanged ||
           error.cause == apple::EngineError::Cause::TemporaryFolder;
}

namespace {

constexpr std::string_view kRecentChanged = "The recent scan changed";
constexpr std::string_view kNoPageTotals = "Saved page totals are unavailable";
constexpr std::string_view kStillRunning = "The scan is still running";
constexpr std::string_view kClasses[] = {"counted", "rendered", "estimated", "assigned"};

Failure undecodable(std::string_view what) {
    return Failure{"The saved report ledger could not be decoded: " + std::string(what), false};
}

// An unsigned 64-bit member of `object`.
Outcome<std::uint64_t> count(const json::Value& object, std::string_view key, std::string_view where) {
    const json::Value* member = object.is_object() ? object.get(key) : nullptr;
    const std::optional<std::uint64_t> value = member != nullptr ? member->as_u64() : std::nullopt;
    if (!value) return err(undecodable(std::string(where) + std::string(key) + " is not an unsigned count"));
    return *value;
}

// A view of its own on one saved scan, closed when it goes.
struct OwnView {
    std::shared_ptr<apple::SavedResults> view = apple::SavedResults::create();
    OwnView() = default;
    OwnView(const OwnView&) = delete;
    OwnView& operator=(const OwnView&) = delete;
    ~OwnView() { view->close(); }
};

// Why a recent scan's document was not read.
struct Unread {
    Failure failure;
    // A later read may succeed: the document changed while it was read (its
    // writer still runs), or its private copy failed for a reason of the
    // temporary folder's.
    bool again = false;
};

// Loads the document at `url` into `view` and reads its information
// (blocking).
quillmere::Result<SavedScanInfo, Unread> load_info(apple::SavedResults& view, const std::string& url) {
    if (auto loaded = view.load(url); !loaded) {
        const apple::EngineError& error = loaded.error();
        return err(Unread{engineFailure(error), readableLater(error)});
    }
    auto info_json = view.info();
    if (!info_json) return err(Unread{engineFailure(info_json.error())});
    auto info = SavedScanInfo::from_json_text(*info_json);
    if (!info) return err(Unread{Failure{info.error().text(), false}});
    return std::move(info).value();
}

}  // namespace

// The totals of a report ledger: pages, files and, when it can be known
// without wrapping, the files in no page class.
struct RecentTotals {
    std::uint64_t pages = 0;
    std::uint64_t files = 0;
    std::optional<std::uint64_t> excluded;
};

Outcome<RecentTotals> recentTotals(std::string_view ledger_json) {
    auto parsed = json::parse(ledger_json);
    if (!parsed) return err(undecodable(parsed.error().to_string()));
    const json::Value& ledger = parsed.value();
    if (!ledger.is_object()) return err(undecodable("the ledger is not an object"));
    RecentTotals totals;
    QM_TRY(totals.files, count(ledger, "files", ""));
    const json::Value* pages = ledger.get("pageCounts");
    if (pages == nullptr || pages->is_null()) return err(bridgeFailure(kNoPageTotals));
    std::uint64_t classified = 0;
    bool wrapped = false;
    for (const std::string_view name : kClasses) {
        const json::Value* group = pages->is_object() ? pages->get(name) : nullptr;
        if (group == nullptr) return err(undecodable("pageCounts." + std::string(name) + " is missing"));
        QM_TRY(std::uint64_t files, count(*group, "files", "pageCounts." + std::string(name) + "."));
        wrapped = wrapped || files > UINT64_MAX - classified;
        classified += files;
    }
    const json::Value* page_totals = pages->get("totals");
    if (page_totals == nullptr) return err(undecodable("pageCounts.totals is missing"));
    QM_TRY(totals.pages, count(*page_totals, "withEstimatesAssignments", "pageCounts.totals."));
    const json::Value* audit = ledger.get("audit");
    if (audit != nullptr && !audit->is_null()) {
        QM_TRY(std::uint64_t containers, count(*audit, "containersWithoutPages", "audit."));
        if (!wrapped && totals.files >= classified && totals.files - classified >= containers) {
            totals.excluded = totals.files - classified - containers;
        }
    }
    return totals;
}

Async<Outcome<std::string>> AppleService::recentScanSummary(const Args& args) { co_return co_await recentSummary(args); }

Async<void> AppleService::settleRecents(std::vector<RecentScan> running) {
    if (running.empty()) co_return;
    std::vector<SettledScan> settled;
    for (const RecentScan& entry : running) {
        // Its writer still runs in another window: nothing to read.
        if (heldByAnother(entry)) continue;
        SettledScan scan{entry.id, entry.path, std::nullopt};
        auto location = co_await intake.resolve(entry);
        if (location) {
            const std::string url = location->url;
            auto info = co_await blocking([&] {
                OwnView own;
                return load_info(*own.view, url);
            });
            if (info) {
                scan.info = std::move(info).value();
            } else {
                scan.again = info.error().again;
            }
        }
        settled.push_back(std::move(scan));
    }
    co_await intake.settle(std::move(settled));
}

Async<void> AppleService::settledAtStart() {
    if (!startupSettle) startupSettle = spawn(host.scheduler, settleRecents(std::exchange(staleRecents, {})));
    Task<void> settling = startupSettle;
    co_await settling;
}

Async<Outcome<std::string>> AppleService::recentSummary(const Args& args) {
    auto path = text(args, "path");
    if (!path) co_return err(std::move(path).error());
    auto location = co_await savedLocation(*path);
    if (!location) co_return err(std::move(location).error());
    auto id = text(args, "scanId");
    if (!id) co_return err(std::move(id).error());
    const std::string url = location->url;
    const std::string expected = *id;
    // The entry's scan is being written now, here or in another window: its
    // document reads as interrupted until it is finished.
    bool live = false;
    for (const RecentScan& entry : intake.recents()) {
        if (entry.id != expected || !same_location(entry.path, *path) || entry.state != "running") continue;
        live = heldByAnother(entry) || (document->isRunning() && document->scanID() == entry.id);
        break;
    }
    auto summary = co_await blocking([&]() -> Outcome<std::string> {
        OwnView own;
        auto loaded = load_info(*own.view, url);
        if (!loaded) return err(std::move(loaded).error().failure);
        SavedScanInfo info = std::move(loaded).value();
        if (info.scanId != expected) return err(bridgeFailure(kRecentChanged));
        if (live && !info.finishedUtc) return err(bridgeFailure(kStillRunning));
        auto ledger = own.view->report();
        if (!ledger) return err(engineFailure(ledger.error()));
        QM_TRY(RecentTotals totals, recentTotals(*ledger));
        json::Value reply = json::Value::object();
        reply["pages"] = totals.pages;
        reply["files"] = totals.files;
        if (totals.excluded) reply["excluded"] = *totals.excluded;
        reply["state"] = info.state;
        reply["coverage"] = info.coverage;
        return bridgeJSON(reply);
    });
    co_return summary;
}

}  // namespace quillmere::production
