// The road of one scan through the command service: start_scan, the
// progress polls of scan_update and the finish after the terminal update.
#include "base/paths.h"
#include "services/apple_service.h"
#include "services/locations.h"
#include "services/records.h"

namespace quillmere::production {

// The part of the engine's progress record shown while a scan finishes
// (outside the unnamed namespace, so that the record functions find it).
struct SharedProgress {
    std::uint64_t completedRecords = 0;
    std::uint64_t filesFound = 0;
    std::uint64_t filesProcessed = 0;
    bool discoveryFinished = false;
    std::string discoveryCoverage;
    std::uint64_t verifiedPdfPages = 0;
    std::uint64_t verifiedPopulatedCells = 0;
    std::uint64_t elapsedMs = 0;
    std::string phase;
    std::optional<std::string> activePath;
    // Keys and members pair up by position: kKeys[7], "elapsedMs", stands for the eighth member
    // that tie lists. A member added to one list has to be added to the other at the same place.
    static constexpr std::string_view kKeys[] = {"completedRecords",  "filesFound",       "filesProcessed",
                                                 "discoveryFinished", "discoveryCoverage", "verifiedPdfPages",
                                                 "verifiedPopulatedCells", "elapsedMs", "phase", "activePath"};
    // The auto& parameter lets one function serve a const record being written and a mutable one
    // being filled in.
    static auto tie(auto& p) {
        return std::tie(p.completedRecords, p.filesFound, p.filesProcessed, p.discoveryFinished, p.discoveryCoverage,
                        p.verifiedPdfPages, p.verifiedPopulatedCells, p.elapsedMs, p.phase, p.activePath);
    }
};

namespace {

// {"scanId":...,"progress":...}, members in that order.
Outcome<std::string> progress_reply(std::string_view scanId, std::string_view progress) {
    // Only the id is turned into a JSON string here. The progress is appended as it stands, so it
    // has to be one complete JSON value already, as it is in both replies of scanUpdate.
    QM_TRY(std::string id, bridgeString(scanId));
    std::string out = "{\"scanId\":";
    out.append(id).append(",\"progress\":").append(progress).push_back('}');
    return out;
}

}  // namespace

// ---------------------------------------------------------------- start

Async<Outcome<std::string>> AppleService::start(const Args& args) {
    if (documentBusy()) co_return err(bridgeFailure(msg::kBusy));
    // The guard is a local of the coroutine, so it covers every suspension below and ends on each
    // return path, refusals included.
    Mutating guard(*this);
    if (co_await stopped()) co_return err(cancellation());
    const auto found = args.find("request");
    if (found == args.end() || !found->second.is_object()) co_return err(bridgeFailure(msg::kInvalidSettings));
    const json::Value& request = found->second;
    const Args& members = *request.as_object();
    auto source_text = text(members, "source");
    if (!source_text) co_return err(std::move(source_text).error());
    auto source = admitted(*source_text, kind::kSource);
    if (!source) co_return err(std::move(source).error());
    auto destination_text = text(members, "destination");
    if (!destination_text) co_return err(std::move(destination_text).error());
    auto destination = admitted(*destination_text, kind::kDestination);
    if (!destination) co_return err(std::move(destination).error());
    auto decoded = decode_record<ScanDefaults>(request);
    if (!decoded) co_return err(bridgeFailure(decoded.error().text()));
    ScanDefaults settings = std::move(decoded).value();
    // The decoded record has no key for includeCloudOnly, so the request is asked for it directly.
    // A missing member, or one that gives no boolean, counts as false.
    const json::Value* cloud = request.get("includeCloudOnly");
    settings.includeCloudOnly = cloud != nullptr && cloud->as_bool().value_or(false);
    // Everything in the request is checked before the intake is touched, so a refused request
    // leaves the user's earlier folders and settings in place.
    if (!settings.isValid()) co_return err(failure(IntakeError::settings));
    intake.setOptions(settings);
    intake.chooseSource(*source);
    intake.chooseDestination(*destination);
    auto prepared = co_await intake.prepareScan();
    if (!prepared) co_return err(std::move(prepared).error());
    const std::string document_path = prepared->document;
    const std::string folder = parent_location(document_path);
    // prepareScan has already made the per-scan folder, so a cancellation noticed here must give
    // it back before returning. Otherwise an empty "Scan-" folder would remain in the destination.
    if (co_await stopped()) {
        co_await intake.discardUnusedReservation(document_path);
        co_return err(cancellation());
    }
    co_await document->start(prepared->source, document_path, settings, folder);
    // A scan that started has its id, even when it has already ended (its
    // failure then comes with its terminal update, as any scan's does).
    const std::optional<std::string> scanId = document->scanID();
    if (!scanId) {
        // The reason is copied out before the discard suspends, because the document's state may
        // be different when this coroutine resumes.
        const std::string why = document->error().value_or(std::string(msg::kCouldNotStart));
        co_await intake.discardUnusedReservation(document_path);
        co_return err(bridgeFailure(why));
    }
    co_await intake.rememberStarted(*scanId, *source, document_path, folder);
    // Results of the previous scan must not outlive it. With an old terminalJSON in place,
    // scanUpdate would not spawn finish for the new scan and would answer its terminal update with
    // the old reply.
    terminalJSON.reset();
    reportsJSON.reset();
    completedReportFolder.reset();
    infoJSON.reset();
    savedInfo.reset();
    co_await intake.rememberDefaults();
    json::Value reply = json::Value::object();
    reply["scanId"] = *scanId;
    auto written = bridgeJSON(reply);
    if (!written) co_await intake.discardUnusedReservation(document_path);
    co_return written;
}

// ---------------------------------------------------------------- progress

Async<Outcome<std::string>> AppleService::scanUpdate(const Args& args) {
    auto id = text(args, "scanId");
    if (!id) co_return err(std::move(id).error());
    // When there is no scan the document's id is empty, which equals no given id, so that case is
    // refused here as well.
    if (document->scanID() != std::optional<std::string>(*id)) co_return err(bridgeFailure(msg::kActiveScanChanged));
    const std::optional<apple::ScanUpdate>& latest = document->latest();
    // The reply is the JSON text null: the scan is known but has not reported anything yet.
    if (!latest) co_return std::string("null");
    if (!latest->terminal) co_return progress_reply(*id, latest->progress_json);
    // The first poll that sees the terminal update starts the finish, and later polls find either
    // the running task or its stored reply. The update is passed by value, so finish keeps its own
    // copy while it is suspended.
    if (!finishing && !terminalJSON) finishing = spawn(host.scheduler, finish(*latest));
    if (terminalJSON) co_return *terminalJSON;
    // Until the finish has stored its reply, the caller still gets a progress record. Decoding
    // into SharedProgress cuts it down to the ten shared keys, and the engine's phase is then
    // replaced: "exporting" with automatic reports on, "parsing" with them off.
    auto shared = decode_text<SharedProgress>(latest->progress_json, json::Limits{});
    if (!shared) co_return err(bridgeFailure(shared.error().text()));
    shared->phase = intake.options().automaticReports ? "exporting" : "parsing";
    co_return progress_reply(*id, json::to_text(shared.value(), json::WriteOptions{.escape_slash = true}));
}

// ---------------------------------------------------------------- finish

void AppleService::finishFailed(const Failure& failure) {
    // finish returns no value, so its failure travels as an ordinary terminal reply with an
    // "error" member, which scanUpdate hands out like a successful one.
    json::Value reply = json::Value::object();
    // Written whatever the texts hold, so that the finish is never run twice.
    reply["error"] = paths::to_utf8_lossy(failure.description);
    reply["scanId"] = paths::to_utf8_lossy(document->scanID().value_or(""));
    if (auto written = bridgeJSON(reply)) terminalJSON = std::move(written).value();
}

// Loads the finished document, records it in the recent list, exports the reports if wanted and
// stores the terminal reply. That reply is set last, so polls keep receiving progress during the
// slow steps.
Async<void> AppleService::finish(apple::ScanUpdate terminal) {
    // The destructor clears the stop request and the task on every way out, early failures
    // included, so neither carries over to the next scan.
    struct End {
        AppleService& service;
        ~End() {
            service.stopPendingAutomaticExport = false;
            service.finishing = Task<void>();
        }
    } end{*this};
    const std::string folder = parent_location(terminal.document);
    auto loaded = co_await load(terminal.document, Lease());
    if (!loaded) {
        finishFailed(loaded.error());
        co_return;
    }
    if (!savedInfo) {
        finishFailed(bridgeFailure(msg::kMetadataUnavailable));
        co_return;
    }
    // The entry is updated before the export, so a failed export still leaves the scan in the
    // recent list with its final state.
    co_await intake.remember(*savedInfo, terminal.document, folder);
    const ScanDefaults& settings = intake.options();
    // Awaited ahead of the condition, so that closing and the stop request are read after this
    // possible suspension.
    const bool cancelled = co_await is_cancelled();
    if (settings.automaticReports && !closing && !cancelled && savedInfo->state != "failed" && reader) {
        // A stop requested before the export began gives a reports record with the state
        // "cancelled" and an empty path, and the finish goes on to a normal reply.
        if (stopPendingAutomaticExport) {
            json::Value skipped = json::Value::object();
            skipped["path"] = "";
            skipped["state"] = "cancelled";
            reportsJSON = bridgeJSON(skipped).value();
        } else {
            auto reports = co_await exportReports(reader, folder, settings.pathOrder);
            if (!reports) {
                finishFailed(reports.error());
                co_return;
            }
            reportsJSON = std::move(reports).value();
        }
    }
    auto id = bridgeString(savedInfo->scanId);
    auto document_json = documentJSON();
    if (!id || !document_json) {
        finishFailed(!id ? id.error() : document_json.error());
        co_return;
    }
    std::string out = "{\"scanId\":";
    out.append(*id).append(",\"document\":").append(*document_json);
    if (terminal.error) {
        // An error text that cannot be encoded is written as null, so the reply still shows that
        // the scan ended with an error.
        auto error = bridgeString(*terminal.error);
        out.append(",\"error\":").append(error ? *error : std::string("null"));
    }
    out.push_back('}');
    terminalJSON = std::move(out);
}

}  // namespace quillmere::production
