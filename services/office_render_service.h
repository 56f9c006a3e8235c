// The native Office render pipeline: one render request of the engine in,
// one reply out (complete, failed or cleanupPending), with Word or Excel
// driven through the event transport to export a read-only copy as PDF.
//
//   NativeOfficeLayoutService service;            // one per process
//   service.recoveryRoot = root;                   // ".../<installation>/NativeOfficeLayout"
//   service.sharedOfficeApplicationSupport = sharedOfficeBase();
//   std::string reply = service.render(requestJSON, control);
//
// A render admits the request under the per-user lock, takes the recovery
// root's lock, proves the input copy, connects to the one verified Office
// process, writes the recovery journal (in the request's scratch folder)
// before every step that leaves state behind, switches the safety
// preferences, opens the copy read-only, has Office export it into the
// request's export folder, captures and copies the PDF to "Rendered.pdf",
// then puts Office back as it was and resolves the journal.
//
// Rules kept:
// - Nothing in Office is closed, restored or deleted unless the request
//   proves that it is its own; a clean-up that cannot be confirmed answers
//   cleanupPending and keeps the ownership in `pending`, and every later
//   render of the process answers the same until recovery clears it.
// - The reason of a failed reply is the first failure's; a failed clean-up
//   never replaces it, it makes the reply cleanupPending. Clean-up runs at
//   most once per request.
// - Every event waits at most 30 s and never past the engine's deadline;
//   clean-up events at most 2 s, inside a clean-up deadline of 2 s (Word)
//   or 10 s (Excel) read off the monotonic clock; capture of the exported
//   PDF has 2 s from the moment the export event returned.
// - Office replies are untrusted: counts, texts, booleans, paths and
//   references are checked as the Parts of the pipeline say, and a reply
//   that fails a check fails the step.
// - Files the pipeline opens by path (input copy, output, executable) go
//   through the safe open (no link, regular files only, never blocking).
//
// NativeOfficeRender below is one request's state with the local steps of
// the pipeline; it is internal to the render's sources and their tests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "platform/office_host.h"
#include "services/excel_guard.h"
#include "services/excel_startup.h"
#include "services/native_office.h"
#include "services/office_admission.h"
#include "services/office_ae.h"
#include "services/office_events.h"
#include "services/office_export.h"

namespace quillmere::production {

inline constexpr std::size_t kMaxRequestBytes = 32768;
inline constexpr std::size_t kMaxPriorJournalEntries = 10000;  // the recovery walk's limit too

// The request as the engine writes it: keys matched exactly, unknown keys
// ignored, null taken as absent for the optional members. A failure is not
// the service's own error (origin Json).
OfficeResult<NativeOfficeRequest> decodeNativeOfficeRequest(std::string_view json);

// A control of the time left until `deadline` on the layer's uptime, then
// deadline expired; it never asks the engine.
NativeOfficeControl uptimeControl(const platform::OfficeHost& host, clock::Instant deadline);

// A clean-up deadline, or none for an event of the request itself.
using CleanupDeadline = std::optional<clock::Instant>;
using Ownership = std::map<std::string, std::string>;

class NativeOfficeRender {
public:
    NativeOfficeRender(NativeOfficeLayoutService& service, platform::OfficeHost& host, NativeOfficeControl control);
    NativeOfficeRender(const NativeOfficeRender&) = delete;
    NativeOfficeRender& operator=(const NativeOfficeRender&) = delete;

    // Steps 3 to 27 of a render (the service lock and `pending` are the
    // caller's): the reply, with the root lock and the admission released.
    std::string run(std::string_view requestJSON);

    // ---- the event helpers
    // The next event's time-out: the engine's remaining time, at most 30 s.
    OfficeResult<double> remaining() const;
    // With a clean-up deadline: the time left, at most 2 s.
    OfficeResult<double> eventTimeout(CleanupDeadline until) const;
    OfficeResult<AEDesc> send(std::string_view eventClass, std::string_view eventId,
                              const std::vector<AEItem>& parameters, CleanupDeadline until = {});
    OfficeResult<AEDesc> get(const AEDesc& specifier, CleanupDeadline until = {});
    OfficeResult<void> set(const AEDesc& specifier, const AEDesc& value, CleanupDeadline until = {});
    NativeExcelGuardRecord::PropertyRead propertyRead(CleanupDeadline until = {});

    // ---- inventory and Excel's process
    OfficeResult<std::int32_t> documentCount(CleanupDeadline until = {});
    OfficeResult<std::int32_t> sheetCount(std::string_view sheetClass);
    OfficeResult<std::vector<std::string>> workbookSheets();
    OfficeResult<void> admitStartup();
    OfficeResult<void> validateStartup();
    OfficeResult<void> sameExcelProcess() const;

    // ---- safety preferences
    OfficeResult<void> snapshotPreferences();
    OfficeResult<void> applyPreferences();
    OfficeResult<void> verifyAppliedExcelSafety(CleanupDeadline until);
    OfficeResult<void> idleExcelSafetyFence(CleanupDeadline until);
    OfficeResult<void> restorePreferences(CleanupDeadline until);

    // ---- the guard workbook
    OfficeResult<void> createGuard();
    OfficeResult<void> verifyExcelGuard(std::int32_t count, CleanupDeadline until);
    OfficeResult<void> closeGuard(CleanupDeadline until);

    // ---- verification, observation, clean-up, the journal
    OfficeResult<void> verifyDocument(CleanupDeadline until);
    OfficeResult<json::Value> observation();
    bool unchanged(const json::Value& observation) const;
    OfficeResult<void> cleanup();
    OfficeResult<void> saveJournal();

    // ---- the state of the request
    NativeOfficeLayoutService& service;
    platform::OfficeHost& host;
    NativeOfficeControl control;

    std::string stage = "validated";
    NativeOfficeApplication application = NativeOfficeApplication::word;
    std::unique_ptr<NativeOfficeEvents> events;
    bool completionUncertain = false;
    std::unique_ptr<NativeOfficeAdmission> admission;
    files::Fd rootLock;
    NativeOfficeRequest request;
    ValidatedRequest paths;  // input, output, scratch, nonce; empty before validation
    std::optional<NativeOfficeInputProof> inputProof;
    NativeOfficeIdentity identity;
    std::optional<NativeWordProcessRecord> wordProcess;
    std::optional<NativeExcelGuardRecord> guard;
    BlankCreationProgress blank;
    std::optional<NativeOfficeAdmission::ExcelStartup> startup;
    std::vector<PreferenceTriple> snapshot;
    Ownership ownership;
    std::optional<std::string> journal;
    std::optional<AEDesc> document;
    std::unique_ptr<NativeExcelExport> exported;
    std::vector<std::string> sheets;  // the confirmed worksheet names
    bool openRequested = false;
    bool documentOpened = false;
    bool exportRequested = false;
    bool captureConfirmed = false;
    bool preferencesTouched = false;
    bool exportReleased = false;
    bool journalResolved = false;
    bool journalWritten = false;  // a journal write of this request succeeded

private:
    // A reply (success) or a failure for the failure rule.
    OfficeResult<std::string> pipeline(std::string_view requestJSON);
    OfficeResult<void> connectOffice();
    OfficeResult<std::string> initialInventory();
    OfficeResult<void> openOwnedCopy();
    OfficeResult<void> wordRoute();
    OfficeResult<void> excelRoute();
    OfficeResult<std::string> complete();
    std::string failure(const NativeOfficeError& error);
    std::string cleanupPending();
    OfficeResult<AEDesc> readOnlyForm(CleanupDeadline until = {});
    OfficeResult<void> captureExport(clock::Instant exported);
    void release();

    bool word() const { return application == NativeOfficeApplication::word; }
    bool sameProcess(std::int32_t pid, const std::string& launchBits) const;
};

}  // namespace quillmere::production
