// Native Office admission and the records that make a render recoverable:
// the recovery journal (its content, writer form and strict reader), the
// proof of the owned input copy, the records of the automated Word process
// and of the Excel guard workbook, the per-user admission lock with its
// shared marker, and the private-storage proofs they all rest on.
//
// Where things live (base = the user's home from the user database +
// "/.local/share", the same for every process of the user whatever its
// environment, so all of them meet at one lock):
//   base/"Quillmere Office"/"Office.lock"           the per-user lock (0600, never written)
//   base/"Quillmere Office"/"Pending.json"          the marker of a claimed request
//   base/<installation id>/"NativeOfficeLayout"     a recovery root (0700)
//     <root>/quillmere-office-layout-XXXXXX/        one request's scratch folder (0700)
//       "NativeOffice-recovery.json"                its journal, while active
//       "NativeOffice-recovery.resolved-<id>.json"  the same file once resolved
//
// A render, in order:
//   auto admission = NativeOfficeAdmission::create(base, root, NativeOfficeAdmission::Purpose::render, control);
//   auto lock = NativeOfficeLayoutService::acquireRootLock(root, control);
//   ... NativeOfficeJournalContent{...}.bytes() -> writePrivateJournal(bytes, scratch + "/NativeOffice-recovery.json")
//   admission.value()->claim(journal, requestId, application);     // before the first Office change
//   ... after a confirmed clean-up:
//   admission.value()->resolve(journal, requestId, application, [] { return OfficeResult<void>{}; });
//   // releasing the admission closes "Office.lock" and so releases the lock
//
// Rules kept:
// - Private storage only: files are the user's regular single-link 0600
//   files, folders the user's 0700 directories reached by their real path
//   (the path equals what realpath makes of it, strictly); identities are compared before opening, after opening and after use.
// - Records are read strictly: exact key sets, integers exact (a float only
//   when integral and below 2^53), bounded texts, files of at most 4,096
//   bytes (marker) and 65,536 bytes (journal, receipt).
// - Device numbers are the full 64-bit dev_t in proofs, markers and root
//   identities.
// - Nothing that fails a proof is removed; it is retained and reported.
// - The lock is flock(LOCK_EX|LOCK_NB) retried every 10 ms while the
//   request's control runs; it lasts as long as the admission object.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "services/native_office.h"
#include "services/office_ae.h"
#include "services/office_export.h"

namespace quillmere::production {

// ---------------------------------------------------------------- installations

// The bundle identifiers of the installations that may share a user's
// Office work, in catalogue order: the shipping application, the
// development build, the development sandbox build.
inline constexpr std::array<std::string_view, 3> kInstallationIdentifiers = {
    "app.quillmere.QuillmereApple",
    "app.quillmere.QuillmereApple.dev",
    "app.quillmere.QuillmereApple.dev-sandbox",
};
inline constexpr std::string_view kShippingIdentifier = kInstallationIdentifiers[0];
bool isInstallationIdentifier(std::string_view text);

inline constexpr std::string_view kCoordinationFolderName = "Quillmere Office";
inline constexpr std::string_view kOfficeLockName = "Office.lock";
inline constexpr std::string_view kMarkerName = "Pending.json";
inline constexpr std::string_view kMarkerStagingPrefix = ".Pending-";
inline constexpr std::string_view kReceiptPrefix = "NativeOffice-recovery.resolved-";
inline constexpr std::size_t kMaxMarkerBytes = 4096;
inline constexpr std::size_t kMaxScratchNameBytes = 128;
inline constexpr std::size_t kMaxRootEntries = 65536;
inline constexpr std::size_t kMaxScratchFolders = 4096;

// "NativeOffice-recovery.resolved-" + the identifier in lower case + ".json".
std::string receiptName(std::string_view requestId);
// home from the user database + "/.local/share"; none without a home.
std::optional<std::string> sharedOfficeBase();

// ---------------------------------------------------------------- input proof

// The proof that the owned input copy is the file the render was given.
struct NativeOfficeInputProof {
    std::uint64_t device = 0;  // the full dev_t
    std::uint64_t inode = 0;
    std::int64_t bytes = 0;
    std::int64_t seconds = 0;  // modification time
    std::int64_t nanos = 0;
    std::uint32_t mode = 0;    // st_mode & 07777
    std::uint16_t links = 0;
    std::string sha256;

    bool operator==(const NativeOfficeInputProof&) const = default;

    // lstat, open without following, fstat, hash under the control (stops
    // pass through), compare with `expectedSHA256`, look again.
    static OfficeResult<NativeOfficeInputProof> capture(std::string_view path, std::string_view expectedSHA256,
                                                        const NativeOfficeControl& control);
    // {"bytes","device","inode","links","mode","modifiedNanoseconds","modifiedSeconds","sha256"}
    json::Value value() const;
    // "Unknown Office input proof" for any defect.
    static OfficeResult<NativeOfficeInputProof> fromValue(const json::Value& value);
    // Owned by the user, regular, and every recorded field equal.
    bool matches(const struct stat& st) const;
    // True when present and matching (re-hashed when asked), false when
    // absent and absence is allowed.
    OfficeResult<bool> verify(std::string_view path, bool allowingAbsence, bool rehash,
                              const NativeOfficeControl& control) const;
    // Removes the verified copy through the proved scratch folder's
    // descriptor; an absent copy (when allowed) is nothing to remove.
    OfficeResult<void> removeAfterResolution(std::string_view path, std::string_view scratch,
                                             const struct stat& expectedScratch, bool allowingAbsence,
                                             const NativeOfficeControl& control) const;
};

// ---------------------------------------------------------------- process records

struct NativeWordProcessRecord {
    std::int32_t pid = 0;
    std::string launchBits;

    // A process identifier of at least 2 and valid launch bits, else "Word
    // process identity unavailable".
    static OfficeResult<NativeWordProcessRecord> fromIdentity(std::optional<std::int32_t> pid,
                                                              const std::optional<std::string>& launchBits);
    // "Invalid Word recovery process" for any defect.
    static OfficeResult<NativeWordProcessRecord> fromValue(const json::Value& value);
    json::Value value() const;
    bool operator==(const NativeWordProcessRecord&) const = default;
};

namespace guard_phase {
inline constexpr std::string_view kNotCreated = "not-created";
inline constexpr std::string_view kCreating = "creating";
inline constexpr std::string_view kCreated = "created";
inline constexpr std::string_view kClosing = "closing";
inline constexpr std::string_view kClosed = "closed";
}  // namespace guard_phase

struct NativeExcelGuardRecord {
    std::int32_t pid = 0;
    std::string launchBits;
    std::string phase = std::string(guard_phase::kNotCreated);
    std::optional<std::string> name;
    std::optional<CalculationTuple> calculation;

    // A function that reads one property of a specifier, or fails.
    using PropertyRead = std::function<OfficeResult<AEDesc>(const AEDesc& specifier)>;

    // Phase "not-created" without name or calculation; "Excel process
    // lifecycle identity is unavailable" without a valid identity.
    static OfficeResult<NativeExcelGuardRecord> fromIdentity(std::optional<std::int32_t> pid,
                                                             const std::optional<std::string>& launchBits);
    static OfficeResult<NativeExcelGuardRecord> fromValue(const json::Value& value);
    // {"calculation": [4 entries] or null, "launchBits", "name" or null, "phase", "pid"}
    json::Value value() const;
    // The guard workbook's specifier ('X141' by name of the application);
    // none without a name.
    std::optional<AEDesc> object() const;
    // Proves that the guard is still the owned, unchanged, unsaved blank.
    OfficeResult<void> verifyBlank(const PropertyRead& read) const;
    bool operator==(const NativeExcelGuardRecord&) const = default;
};

// ---------------------------------------------------------------- the journal

namespace journal_stage {
inline constexpr std::string_view kValidated = "validated";
inline constexpr std::string_view kSecuritySetup = "security-setup";
inline constexpr std::string_view kCreatingGuard = "creating-owned-guard";
inline constexpr std::string_view kCapturedGuard = "captured-owned-guard";
inline constexpr std::string_view kOpeningCopy = "opening-owned-copy";
inline constexpr std::string_view kRepaginating = "repaginating";
inline constexpr std::string_view kCountingPages = "counting-pages";
inline constexpr std::string_view kExportingWordPdf = "exporting-word-pdf";
inline constexpr std::string_view kCapturedWordPdf = "captured-word-pdf";
inline constexpr std::string_view kCopiedWordPdf = "copied-word-pdf";
inline constexpr std::string_view kValidatingScope = "validating-workbook-scope";
inline constexpr std::string_view kExportingVisible = "exporting-visible-worksheet-workbook";
inline constexpr std::string_view kExportingWorkbookPdf = "exporting-connected-workbook-pdf";
inline constexpr std::string_view kCapturedWorkbookPdf = "captured-connected-workbook-pdf";
inline constexpr std::string_view kCopiedWorkbookPdf = "copied-connected-workbook-pdf";
inline constexpr std::string_view kClosingAndRestoring = "closing-and-restoring";
inline constexpr std::string_view kClosingGuard = "closing-owned-guard";
inline constexpr std::string_view kClosedGuard = "closed-owned-guard";
inline constexpr std::string_view kCleanupPending = "cleanup-pending";
}  // namespace journal_stage

// What one journal write records (the render's state at a stage). The
// written version is 6 for Word and 4 for Excel.
struct NativeOfficeJournalContent {
    NativeOfficeApplication application = NativeOfficeApplication::word;
    std::string requestId;   // the ownership map's request identifier, or empty
    std::string stage;
    std::string inputCopy;   // the owned input copy's path, or empty
    std::vector<PreferenceTriple> preferences;  // the safety snapshot, in order
    std::int32_t ownerPID = 0;
    std::optional<NativeOfficeInputProof> inputProof;
    std::optional<NativeWordProcessRecord> wordProcess;  // Word
    std::optional<json::Value> exportObject;             // NativeExcelExport::journalObject(); none before it exists
    std::optional<NativeExcelGuardRecord> excelGuard;    // Excel

    // The journal object, or "Office input proof unavailable", "Word
    // journal process identity unavailable", "Excel guard intent unavailable".
    OfficeResult<json::Value> value() const;
    // Its bytes through NativeOfficeLayoutService::json.
    OfficeResult<std::string> bytes() const;
};

// The strict reader of "NativeOffice-recovery.json" (and of its receipts).
struct NativeOfficeRecoveryRecord {
    std::int64_t version = 0;
    std::string stage;
    NativeOfficeApplication application = NativeOfficeApplication::word;
    std::string requestID;  // as written
    std::string uuid;       // the same in lower case
    std::int32_t ownerPID = 0;
    std::string input;
    std::optional<NativeOfficeInputProof> inputProof;
    std::vector<PreferenceTriple> preferences;  // previous values normalised
    std::optional<json::Value> exportRecord;    // the raw "export" object
    std::optional<NativeExcelGuardRecord> excelGuard;
    std::optional<NativeWordProcessRecord> wordProcess;

    // 1 to 65,536 bytes of one journal object; a JSON syntax error is passed
    // on with origin Json, every other refusal is "unsupported".
    static OfficeResult<NativeOfficeRecoveryRecord> read(std::string_view bytes);
    // Version 4, Excel, with a guard record.
    bool excelExplicitRestorationEligible() const;
};

// ---------------------------------------------------------------- admission

class NativeOfficeAdmission {
public:
    enum class Purpose : std::uint8_t { render, recovery };

    // The shared marker "Pending.json" (besides "version": 1).
    struct Marker {
        std::string rootID;
        std::string device;      // decimal text of the owning root's dev_t
        std::string inode;       // decimal text of its inode
        std::string scratch;
        std::string requestID;   // lower case
        std::string application; // bundle identifier
        std::int32_t ownerPID = 0;

        json::Value value() const;
        bool operator==(const Marker&) const = default;
    };

    using Action = std::function<OfficeResult<void>()>;

    // The admission of Excel's startup folders for one request
    // (services/excel_startup.h).
    struct ExcelStartup;

    // Takes the per-user lock (waiting while the control runs) and decides
    // admission for the purpose. The lock lasts as long as the object.
    static OfficeResult<std::unique_ptr<NativeOfficeAdmission>> create(std::string_view applicationSupport,
                                                                       std::string_view recoveryRoot, Purpose purpose,
                                                                       NativeOfficeControl control,
                                                                       Action beforeMarkerRemoval = {});

    // Binds the admission to the request whose journal is at `journal` and
    // publishes the marker unless it is published already (then proves it
    // unchanged and writes nothing).
    OfficeResult<void> claim(std::string_view journal, std::string_view requestID, NativeOfficeApplication application);
    // Claims again, moves the journal to its receipt, makes it durable, runs
    // `afterDurableReceipt` and removes the unchanged marker.
    OfficeResult<void> resolve(std::string_view journal, std::string_view requestID,
                               NativeOfficeApplication application, const Action& afterDurableReceipt);
    // The receipt once known (set before anything later can fail).
    const std::optional<std::string>& resolvedJournal() const { return resolvedJournal_; }
    const std::optional<Marker>& marker() const { return marker_; }

    // "Unknown shared Office intent" for anything but a valid marker.
    static OfficeResult<Marker> decode(std::string_view bytes);

    // ---- private storage

    // The lstat record of a private item: physical path, owned; a folder
    // (0700 in private mode, else not group- or other-writable) or a file
    // (regular, one link, 0600).
    static OfficeResult<struct stat> identity(std::string_view path, bool directory, bool privateMode);
    static bool physicalPathMatches(std::string_view path);
    static OfficeResult<OpenDirectory> openDirectory(std::string_view path, bool privateMode);
    // A bounded stable read of a private file of at most `cap` bytes. Hook
    // steps: "opened", "read".
    static OfficeResult<std::string> read(std::string_view path, std::size_t cap, const StepHook& hook = {});
    // Re-reads the private file and syncs it and its private folder.
    static OfficeResult<void> sync(std::string_view path);
    // "quillmere-office-layout-" then [A-Za-z0-9_-]*, at most 128 bytes.
    static bool scratchName(std::string_view name);
    // The stop check ("Shared Office admission ...").
    static OfficeResult<void> running(const NativeOfficeControlState& state);
    // base is ".../.local/share", root is base/<known id>/"NativeOfficeLayout".
    static OfficeResult<void> validateRoot(std::string_view base, std::string_view root);

    struct CatalogEntry {
        std::string label;
        std::string root;
    };
    // The known recovery roots (present or not), in order.
    static std::vector<CatalogEntry> catalog(std::string_view base);

    struct JournalEntry {
        std::string label;
        std::string journal;
    };
    // The active journals of the catalogued roots, in catalogue order.
    static OfficeResult<std::vector<JournalEntry>> activeJournals(std::string_view base,
                                                                  const NativeOfficeControl& control);

    // The Office status snapshot of the disk, {"canRecover","state",
    // "version"}: two observations of the shared folder, the marker, the
    // known roots and their journals, decided only when both agree. It
    // never fails and changes nothing (services/office_status.cpp). Hook
    // steps: "owner" (before the journal is read again), "observed"
    // (before the second observation).
    static json::Value inspect(std::string_view applicationSupport, std::string_view recoveryRoot,
                               const NativeOfficeControl& control, const platform::OfficeHost& host,
                               const StepHook& hook = {});

    // A test seam called between the marker publication's steps.
    void setPublicationHook(StepHook hook) { publicationHook_ = std::move(hook); }

    ~NativeOfficeAdmission();
    NativeOfficeAdmission(const NativeOfficeAdmission&) = delete;
    NativeOfficeAdmission& operator=(const NativeOfficeAdmission&) = delete;

private:
    NativeOfficeAdmission() = default;
    OfficeResult<void> unchanged() const;
    OfficeResult<void> decide(Purpose purpose, const NativeOfficeControl& control);
    // Claims and answers the proved scratch folder's descriptor.
    OfficeResult<files::Fd> claimScratch(std::string_view journal, std::string_view requestID,
                                         NativeOfficeApplication application);
    OfficeResult<std::optional<std::string>> currentMarkerBytes() const;
    OfficeResult<void> publishMarker(const Marker& marker);

    std::string base_;
    std::string ownRoot_;
    std::string directory_;
    std::string ownID_;
    struct stat ownIdentity_ {};
    struct stat directoryIdentity_ {};
    struct stat leaseIdentity_ {};
    files::Fd directoryHandle_;
    files::Fd leaseHandle_;
    std::optional<Marker> marker_;
    std::optional<std::string> markerBytes_;
    Action beforeMarkerRemoval_;
    std::optional<std::string> resolvedJournal_;
    StepHook publicationHook_;
};

}  // namespace quillmere::production
