// The render pipeline: admission, locks, the journal bracket, the routes,
// completion and the failure rule.
#include "services/office_render_service.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/uuid.h"

namespace quillmere::production {
namespace {

using namespace status_word;
using Service = NativeOfficeLayoutService;

constexpr StopTexts kRequestStops{"Local Office deadline expired", "Local Office request cancelled",
                                  "Local Office resource limit reached"};

// Marks the error as coming from JSON decoding, so a malformed request stays distinct from an
// error raised while talking to Office.
NativeOfficeError decodeError(std::string text) {
    NativeOfficeError e = officeError(kInaccessible, text);
    e.origin = NativeOfficeError::Origin::Json;
    return e;
}

// A member that must be text.
OfficeResult<std::string> textMember(const json::Value& object, std::string_view key) {
    const json::Value* v = object.get(key);
    if (v == nullptr || !v->is_string()) return err(decodeError("Office request member " + std::string(key) + " is not text"));
    return *v->as_string();
}

// An optional member: absent or null gives none.
const json::Value* optionalMember(const json::Value& object, std::string_view key) {
    // {"sheets": null} therefore reads the same as leaving sheets out, whereas textMember()
    // rejects null for a required member.
    const json::Value* v = object.get(key);
    return v == nullptr || v->is_null() ? nullptr : v;
}

}  // namespace

// ---------------------------------------------------------------- decoding

OfficeResult<NativeOfficeRequest> decodeNativeOfficeRequest(std::string_view text) {
    // pipeline() has already refused requests above kMaxRequestBytes, so this byte limit is the
    // looser of the two. The recursion limit bounds nesting.
    auto parsed = json::parse(text, json::Limits{.max_bytes = kMaxRequestBytes * 2, .recursion_limit = 16});
    if (!parsed) return err(passedOn(parsed.error()));
    const json::Value& root = *parsed;
    if (!root.is_object()) return err(decodeError("Office request is not an object"));
    NativeOfficeRequest r;
    QM_TRY(r.input, textMember(root, "input"));
    QM_TRY(r.outputPDF, textMember(root, "output_pdf"));
    QM_TRY(r.scratch, textMember(root, "scratch"));
    QM_TRY(r.sourceSHA256, textMember(root, "source_sha256"));
    const json::Value* policy = root.get("policy");
    if (policy == nullptr || !policy->is_object()) return err(decodeError("Office request policy is not an object"));
    QM_TRY(r.policy.kind, textMember(*policy, "kind"));
    if (const json::Value* sheets = optionalMember(*policy, "sheets")) {
        if (!sheets->is_object()) return err(decodeError("Office request sheets are not an object"));
        NativeOfficeRequest::Sheets s;
        QM_TRY(s.kind, textMember(*sheets, "kind"));
        if (const json::Value* names = optionalMember(*sheets, "names")) {
            const auto* list = names->as_array();
            if (list == nullptr) return err(decodeError("Office request sheet names are not a list"));
            // The list is created before the loop, so "names": [] gives a present, empty list,
            // which stays distinct from no names at all.
            s.names.emplace();
            for (const auto& name : *list) {
                if (!name.is_string()) return err(decodeError("Office request sheet name is not text"));
                s.names->push_back(*name.as_string());
            }
        }
        r.policy.sheets = std::move(s);
    }
    if (const json::Value* areas = optionalMember(*policy, "printAreas")) {
        if (!areas->is_string()) return err(decodeError("Office request print areas are not text"));
        r.policy.printAreas = *areas->as_string();
    }
    const json::Value* bytes = root.get("max_pdf_bytes");
    // A missing member and one that is not an unsigned integer both end as none and share the
    // error below.
    const auto max = bytes ? jsonUnsigned(*bytes, UINT64_MAX) : std::nullopt;
    if (!max) return err(decodeError("Office request byte limit is not an unsigned integer"));
    r.maxPDFBytes = *max;
    return r;
}

// Builds a control bound to the host's monotonic clock. With a deadline of 12 s, a call at 10.5 s
// reports 1,500 ms left, and a call at 12 s reports expiry. The host is captured by reference and
// must outlive the returned control.
NativeOfficeControl uptimeControl(const platform::OfficeHost& host, clock::Instant deadline) {
    return [&host, deadline] {
        const auto left = clock::elapsed_ms(host.uptime(), deadline);
        if (left == 0) return NativeOfficeControlState::deadlineExpired();
        return NativeOfficeControlState::running(left);
    };
}

// ---------------------------------------------------------------- the service

std::string NativeOfficeLayoutService::render(std::string_view requestJSON, const NativeOfficeControl& control,
                                              bool /*wordPDFProbe: no effect on the render*/) {
    // The lock is tried, not waited for, so a second caller gets a refusal straight away instead
    // of queueing behind a render.
    std::unique_lock<std::mutex> held(lock, std::try_to_lock);
    if (!held.owns_lock()) return failed(kUnsupported, "Another local Office request is active");
    // An earlier request whose clean-up did not finish blocks new work: its ownership record is
    // answered again before Office or the recovery root is touched.
    if (pending) return pendingResult(*pending);
    NativeOfficeRender request(*this, host ? *host : platform::linuxOfficeHost(), control);
    return request.run(requestJSON);
}

// ---------------------------------------------------------------- one request

NativeOfficeRender::NativeOfficeRender(NativeOfficeLayoutService& service, platform::OfficeHost& host,
                                       NativeOfficeControl control)
    : service(service), host(host), control(std::move(control)) {}

// Gives the seconds left, capped at 30: 45,000 ms yields 30.0 and 1,500 ms yields 1.5. Many
// callers discard the number and use the call as a check for expiry, cancellation or a resource
// limit.
OfficeResult<double> NativeOfficeRender::remaining() const {
    const NativeOfficeControlState state = control();
    if (auto stop = stopError(state, kRequestStops)) return err(std::move(*stop));
    return std::min(static_cast<double>(state.remainingMs) / 1000.0, 30.0);
}

std::string NativeOfficeRender::run(std::string_view requestJSON) {
    auto outcome = pipeline(requestJSON);
    std::string reply = outcome ? std::move(outcome).value() : failure(outcome.error());
    // The locks must be held until failure() has run, because its cleanup() resolves the journal
    // through admission. Releasing earlier would send that clean-up down the plain unlink path.
    release();
    return reply;
}

// Gives the locks back in the reverse of the order pipeline() takes them. It also works when the
// request stopped before taking either one.
void NativeOfficeRender::release() {
    if (rootLock) {
        ::flock(rootLock.get(), LOCK_UN);
        rootLock.reset();
    }
    admission.reset();
}

// Turns an error into a reply, cleaning up first if a journal path was set. A clean-up that
// succeeds reports the original error; one that fails reports the request as pending.
std::string NativeOfficeRender::failure(const NativeOfficeError& error) {
    const bool native = error.isNative();
    const std::string status = native ? error.status : std::string(kInaccessible);
    const std::string reason = native ? error.reason : "Local Office request failed";
    // Must be settled before cleanup() runs, since cleanup() refuses to send further events while
    // an earlier one may still be active.
    completionUncertain = completionUncertain || (native && error.uncertain);
    // A guard workbook that was asked for but not proven may exist in Excel, so this counts as
    // uncertain even if the error itself does not say so.
    if (!word() && blank.requested && !blank.proven) completionUncertain = true;
    // pipeline() sets journal before its first change to Office, so without one there is nothing
    // to undo. A successful cleanup() also resets it, so an error after that is reported without a
    // second clean-up.
    if (!journal) return Service::failed(status, reason);
    if (!cleanup()) return cleanupPending();
    return Service::failed(status, reason);
}

std::string NativeOfficeRender::cleanupPending() {
    stage = std::string(journal_stage::kCleanupPending);
    (void)saveJournal();
    service.pending = ownership;
    return Service::pendingResult(ownership);
}

OfficeResult<void> NativeOfficeRender::connectOffice() {
    // Each call replaces the previous connection object, and identity follows the new connection,
    // so values derived from identity must be taken after the last connect.
    events = std::make_unique<WordAppleEvents>(host, application);
    QM_TRY(identity, events->connect(control));
    return {};
}

// The first inventory, with its one retry on a fresh Word connection; the
// reply when other documents are open, "" to go on.
OfficeResult<std::string> NativeOfficeRender::initialInventory() {
    auto count = documentCount();
    if (!count) {
        const NativeOfficeError first = count.error();
        // The retry is limited to Word, and to a count that was interrupted or whose destination
        // was missing with no doubt about the event. Other failures go back as they are.
        const bool retry = word() && first.isNative() &&
                           (first.initialWordInventoryInterrupted || (first.destinationMissing && !first.uncertain));
        if (!retry) return err(first);
        QM_TRY_VOID(remaining());
        if (auto fresh = connectOffice(); !fresh) {
            // Checked before the refusal is worded, so an expired deadline or a cancellation is
            // reported as such and not as a trust failure.
            QM_TRY_VOID(remaining());
            const NativeOfficeError& second = fresh.error();
            const std::string why = second.isNative() ? second.reason : "Connection could not be validated";
            return officeFail(first.status, first.reason + ". Fresh Word trust/admission refused: " + why,
                              first.uncertain || !second.isNative() || second.uncertain);
        }
        auto again = [&]() -> OfficeResult<std::int32_t> {
            QM_TRY_VOID(remaining());
            QM_TRY(std::int32_t n, documentCount());
            QM_TRY_VOID(remaining());
            return n;
        }();
        // The retry counts when it finds zero documents. A second failure, or a count such as 1,
        // returns the first error instead of the "close other documents" reply.
        if (!again || *again != 0) {
            QM_TRY_VOID(remaining());
            return err(first);
        }
        // The clean second count settles any doubt left by the first. If the flag stayed set,
        // cleanup() would refuse to run later.
        completionUncertain = false;
        return std::string();
    }
    // This is returned as a finished reply, not an error, so pipeline() hands it out without
    // entering failure().
    if (*count != 0) return Service::failed(kUnsupported, "Close other Office documents before local layout counting");
    return std::string();
}

OfficeResult<std::string> NativeOfficeRender::pipeline(std::string_view requestJSON) {
    QM_TRY_VOID(remaining());
    // Admission under the per-user lock, then the recovery root's lock.
    if (!service.sharedOfficeApplicationSupport) return officeFail(kUnsupported, "Shared Office admission is unavailable");
    QM_TRY(admission, NativeOfficeAdmission::create(*service.sharedOfficeApplicationSupport, service.recoveryRoot,
                                                   NativeOfficeAdmission::Purpose::render, control));
    QM_TRY(rootLock, Service::acquireRootLock(service.recoveryRoot, control));
    // A journal an earlier request left anywhere under the root.
    QM_TRY(std::optional<std::string> prior, service.priorJournal());
    // Such a journal is reported, not cleaned up. Storing it in service.pending makes later
    // render() calls answer the same without walking the root again.
    if (prior) {
        ownership = {{"journal", *prior}, {"requestId", std::string(kPreviousRequest)}};
        service.pending = ownership;
        return Service::pendingResult(ownership);
    }
    // Placed after the journal look-up, so even an oversized or malformed request learns of
    // earlier unfinished work first.
    if (requestJSON.size() > kMaxRequestBytes) return Service::failed(kResourceLimit, "Office request is too large");
    QM_TRY(request, decodeNativeOfficeRequest(requestJSON));
    if (request.policy.kind == "spreadsheet") {
        application = NativeOfficeApplication::excel;
    } else if (request.policy.kind == "wordCurrentPrintSettings") {
        application = NativeOfficeApplication::word;
    } else {
        return Service::failed(kUnsupported, "Unknown native Office policy");
    }
    QM_TRY(paths, Service::validate(request, service.recoveryRoot));
    // This digest is the baseline for the rest of the request: unchanged() compares against it
    // around the Word export, and complete() does so before closing.
    QM_TRY(inputProof, NativeOfficeInputProof::capture(paths.input, request.sourceSHA256, control));
    QM_TRY_VOID(connectOffice());
    QM_TRY_VOID(remaining());
    QM_TRY(std::string refused, initialInventory());
    if (!refused.empty()) return refused;

    // Route preparation, then the snapshot of the safety preferences.
    if (word()) {
        // The process record is built after the inventory because a retry there may have replaced
        // identity.
        QM_TRY(wordProcess, NativeWordProcessRecord::fromIdentity(identity.pid, identity.launchBits));
    } else {
        QM_TRY(guard, NativeExcelGuardRecord::fromIdentity(identity.pid, identity.launchBits));
        QM_TRY_VOID(sameExcelProcess());
        QM_TRY_VOID(admitStartup());
    }
    // Taken before the journal is first written, so that version already holds the preference
    // values a recovery would need to put back.
    QM_TRY_VOID(snapshotPreferences());

    // The journal: its path must be free, then its first version, then the
    // per-user marker, all before the first change to Office.
    const std::string journalPath = paths.scratch + "/" + std::string(kJournalName);
    ownership = {{"journal", journalPath}, {"requestId", paths.nonce}};
    journal = journalPath;
    // Any existing entry, even a dangling link, or an lstat failure other than ENOENT ends the
    // request here. As this is a reply and not an error, cleanup() does not run and leaves the
    // existing entry alone.
    if (auto look = lstatNoFollow(journalPath); look || look.error() != ENOENT) return Service::pendingResult(ownership);
    QM_TRY_VOID(saveJournal());
    if (!uuid::is_valid(paths.nonce)) return officeFail(kUnsupported, "Office request identity differs");
    QM_TRY_VOID(admission->claim(journalPath, paths.nonce, application));

    QM_TRY_VOID(applyPreferences());
    if (!word()) QM_TRY_VOID(createGuard());
    QM_TRY_VOID(openOwnedCopy());
    if (word()) {
        QM_TRY_VOID(wordRoute());
    } else {
        QM_TRY_VOID(excelRoute());
    }
    return complete();
}

OfficeResult<AEDesc> NativeOfficeRender::readOnlyForm(CleanupDeadline until) {
    QM_TRY(AEDesc value, get(OfficeAE::property(word() ? "1556" : "1830", *document), until));
    return OfficeAE::preference(value, AEDesc::boolean(true));
}

// Opens the input copy and confirms its path and read-only state. The two flags around the event
// tell cleanup() whether an open was attempted and whether it succeeded.
OfficeResult<void> NativeOfficeRender::openOwnedCopy() {
    document = OfficeAE::object(word() ? "docu" : "X141", "name", AEDesc::text(lastComponent(paths.input)),
                                AEDesc::null());
    stage = std::string(journal_stage::kOpeningCopy);
    QM_TRY_VOID(saveJournal());
    // Set after the journal is saved and before the event goes out. A failed save leaves no
    // document to close, while a failed event leaves the open unconfirmed and makes cleanup()
    // refuse.
    openRequested = true;
    const AEDesc yes = AEDesc::boolean(true);
    const AEDesc no = AEDesc::boolean(false);
    if (word()) {
        QM_TRY_VOID(send("aevt", "odoc",
                         {{ae::kDirectObject, fileURLDescriptor(paths.input)},
                          {fourCC("5015"), AEDesc::text(paths.input)},
                          {fourCC("5830"), yes},
                          {fourCC("5241"), no},
                          {fourCC("5462"), no},
                          {fourCC("5835"), no},
                          {fourCC("5853"), no}}));
    } else {
        QM_TRY_VOID(send("smXL", "1169",
                         {{ae::kDirectObject, fileURLDescriptor(paths.input)},
                          {fourCC("WbFN"), AEDesc::text(paths.input)},
                          {fourCC("XOul"), AEDesc::enumerated(0x02B60000)},
                          {fourCC("5291"), yes},
                          {fourCC("XoEd"), yes},
                          {fourCC("XoiR"), yes},
                          {fourCC("5288"), no},
                          {fourCC("5245"), no}}));
    }
    // Set before the checks below, so if one of them fails cleanup() treats the document as
    // opened, verifies its path again and closes it.
    documentOpened = true;
    QM_TRY_VOID(verifyDocument({}));
    QM_TRY(AEDesc readOnly, get(OfficeAE::property(word() ? "1556" : "1830", *document)));
    const auto form = OfficeAE::preference(readOnly, yes);
    if (!form || !OfficeAE::same(*form, yes)) return officeFail(kUnsupported, "Office did not confirm read-only input");
    return {};
}

OfficeResult<void> NativeOfficeRender::captureExport(clock::Instant returned) {
    // Capture gets its own two seconds from the moment the export event returned, apart from the
    // request's control: a return at 50 s must be captured by 52 s. The saturating add keeps a
    // late instant from wrapping.
    const auto deadline = clock::saturating_add(returned, std::chrono::seconds(2));
    QM_TRY_VOID(exported->captureArtifact(uptimeControl(host, deadline)));
    stage = std::string(word() ? journal_stage::kCapturedWordPdf : journal_stage::kCapturedWorkbookPdf);
    return saveJournal();
}

// Repaginates, then exports between two observations that must both match the input proof. The
// second match sets captureConfirmed, without which cleanup() will not close the document.
OfficeResult<void> NativeOfficeRender::wordRoute() {
    stage = std::string(journal_stage::kRepaginating);
    QM_TRY_VOID(saveJournal());
    QM_TRY_VOID(send("sWRD", "1421", {{ae::kDirectObject, *document}}));
    QM_TRY_VOID(verifyDocument({}));

    QM_TRY(exported, NativeExcelExport::create(service.recoveryRoot, paths.nonce, application, false));
    QM_TRY(json::Value before, observation());
    // exportRequested is still false, so a mismatch here can still go through the ordinary
    // clean-up.
    if (!unchanged(before)) return officeFail(kUnsupported, "Word PDF pre-export identity differs");

    stage = std::string(journal_stage::kExportingWordPdf);
    QM_TRY_VOID(saveJournal());
    exportRequested = true;
    QM_TRY_VOID(send("sWRD", "1420",
                     {{ae::kDirectObject, *document},
                      {fourCC("5015"), AEDesc::text(exported->url)},
                      {fourCC("5238"), AEDesc::enumerated(0x02310011)},
                      {fourCC("5241"), AEDesc::boolean(false)}}));
    QM_TRY_VOID(captureExport(host.uptime()));

    QM_TRY(json::Value after, observation());
    if (!unchanged(after)) {
        return officeFail(kUnsupported,
                          "Word PDF changed document identity, read-only state, inventory or input; operator review "
                          "required",
                          true);
    }
    // Set before the copy, so a failure while copying the PDF out no longer blocks closing the
    // document and removing the artifact.
    captureConfirmed = true;
    QM_TRY_VOID(exported->copyCompletedExport(paths.output, request.maxPDFBytes, control));
    stage = std::string(journal_stage::kCopiedWordPdf);
    return saveJournal();
}

// Records the worksheet list once as the baseline, then reads it again before and after the
// export. The guard workbook is re-verified around these reads with the expected count of 2.
OfficeResult<void> NativeOfficeRender::excelRoute() {
    constexpr std::string_view kScopeChanged = "Excel workbook identity, read-only state or worksheet inventory changed";
    constexpr std::string_view kChangedAfter =
        "Excel workbook read-only state or worksheet inventory changed after export";
    const AEDesc yes = AEDesc::boolean(true);

    QM_TRY_VOID(verifyExcelGuard(2, {}));
    stage = std::string(journal_stage::kValidatingScope);
    QM_TRY_VOID(saveJournal());
    QM_TRY(sheets, workbookSheets());
    QM_TRY_VOID(verifyExcelGuard(2, {}));
    QM_TRY_VOID(verifyDocument({}));
    QM_TRY(AEDesc readOnly, readOnlyForm());
    QM_TRY(std::vector<std::string> again, workbookSheets());
    // The lists are compared element by element, so a sheet added, removed, renamed or moved
    // between the reads stops the export.
    if (!OfficeAE::same(readOnly, yes) || again != sheets) return officeFail(kUnsupported, kScopeChanged);

    if (!uuid::is_valid(paths.nonce)) return officeFail(kUnsupported, "Excel export request identity differs");
    QM_TRY(exported, NativeExcelExport::create(service.recoveryRoot, paths.nonce, application, false));
    QM_TRY_VOID(verifyExcelGuard(2, {}));

    stage = std::string(journal_stage::kExportingWorkbookPdf);
    QM_TRY_VOID(saveJournal());
    // Unlike Word, a failure after this point lets cleanup() close the workbook; what an unproven
    // export blocks is resolving the journal.
    exportRequested = true;
    QM_TRY_VOID(send("smXL", "xSwA",
                     {{ae::kDirectObject, *document},
                      {fourCC("5016"), AEDesc::text(exported->url)},
                      {fourCC("1813"), AEDesc::enumerated(0x02BC0039)},
                      {fourCC("5244"), AEDesc::boolean(false)},
                      {fourCC("5245"), AEDesc::boolean(false)}}));
    QM_TRY_VOID(captureExport(host.uptime()));

    QM_TRY_VOID(verifyExcelGuard(2, {}));
    QM_TRY_VOID(verifyDocument({}));
    QM_TRY(AEDesc readOnlyAfter, readOnlyForm());
    QM_TRY(std::vector<std::string> after, workbookSheets());
    // Compared with the same baseline as before the export, so a change made while Excel was
    // exporting is caught before the PDF is copied out.
    if (!OfficeAE::same(readOnlyAfter, yes) || after != sheets) return officeFail(kUnsupported, kChangedAfter);

    QM_TRY_VOID(exported->copyCompletedExport(paths.output, request.maxPDFBytes, control));
    stage = std::string(journal_stage::kCopiedWorkbookPdf);
    QM_TRY_VOID(saveJournal());

    QM_TRY_VOID(Service::regular(paths.output, request.maxPDFBytes));
    auto opened = files::open_regular(paths.output);
    if (!opened) return err(passedOn(opened.error()));
    char head[5] = {};
    auto read = files::pread_some(opened->fd.get(), {reinterpret_cast<std::uint8_t*>(head), sizeof head}, 0);
    opened->fd.reset();
    // All five signature bytes are required: an output of four bytes is refused like one that
    // starts with other text.
    if (!read || *read != sizeof head || std::string_view(head, sizeof head) != "%PDF-") {
        return officeFail(kUnsupported, "Excel did not produce a PDF");
    }
    return {};
}

OfficeResult<std::string> NativeOfficeRender::complete() {
    QM_TRY_VOID(remaining());
    auto opened = files::open_regular(paths.input);
    if (!opened) return err(passedOn(opened.error()));
    auto digest = Service::hash(opened->fd.get(), control);
    opened->fd.reset();
    if (!digest) return err(std::move(digest.error()));
    // Hashed once more before the document is closed, so a result is not reported for an input
    // copy that changed during the render.
    if (*digest != inputProof->sha256) return officeFail(kChangedDuringRead, "Office input copy changed");

    stage = std::string(journal_stage::kClosingAndRestoring);
    QM_TRY_VOID(saveJournal());
    // A clean-up that fails here is the failure rule's clean-up failure; the
    // failure rule must not clean up a second time.
    if (!cleanup()) return cleanupPending();
    // A stop found here comes after a successful clean-up, which has reset journal, so failure()
    // just reports it.
    QM_TRY_VOID(remaining());
    if (word()) return Service::completeWord(identity.context, paths.input);
    return Service::completeExcel(identity.context, *request.policy.sheets);
}

}  // namespace quillmere::production
