// The private export folder of one native render ("Word Exports" or
// "Excel Exports" beside the recovery root) and the capture, copy and
// removal of the PDF that Word or Excel writes there.
//
//   auto exported = NativeExcelExport::create(recoveryRoot, requestId, NativeOfficeApplication::word, false);
//   // ... the journal records exported->journalObject(), Office exports to exported->url ...
//   auto proof = exported->captureArtifact(captureControl);       // identity + SHA-256, mode set to 0600
//   auto copied = exported->copyCompletedExport(scratch + "/Rendered.pdf", maxPdfBytes, requestControl);
//   // ... after the confirmed Office clean-up:
//   auto removed = exported->removeAfterConfirmedOfficeCleanup(true);
//
// Rules kept:
// - Nothing is copied, trusted or deleted unless it is proved to be the
//   host's own: folders are private directories of the user (0700, reached
//   by their real path), the export is the one regular single-link file of
//   the expected name, and its device, inode, size, modification time and
//   SHA-256 stay those that were proved. Every file is reached relative to
//   a held folder descriptor without following links.
// - Files are at most 256 MiB; every pass reads 65,536-byte pieces and asks
//   the control between them ("Word PDF copy cancelled", ...).
// - No failure deletes or moves the exported file; a failed copy may leave
//   a partial "Rendered.pdf" in the engine's scratch, which the engine owns.
// - An object serves one render or one recovery step on one thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/json.h"
#include "services/native_office.h"

namespace quillmere::production {

class NativeExcelExport {
public:
    // The application of the folder; it serves Word and Excel alike.
    using Application = NativeOfficeApplication;

    // What a capture proves of the exported file.
    struct Proof {
        std::uint64_t device = 0;  // the full dev_t
        std::uint64_t inode = 0;
        std::int64_t bytes = 0;
        std::int64_t modifiedSeconds = 0;
        std::int64_t modifiedNanoseconds = 0;
        std::string sha256;

        // {"bytes","device","inode","modifiedNanoseconds","modifiedSeconds","sha256"}
        json::Value journalValue() const;
        // The same identity, size and time, owned by the user, one link, a
        // regular file of mode exactly 0600.
        bool matches(const struct stat& st) const;
        bool operator==(const Proof&) const = default;
    };

    // The retained copy of an unconfirmed Word export; made by the Word
    // retention code, never by this class.
    struct WordRetention;

    // Opens (and, unless recovering, creates with mode 0700) the export
    // folder beside `recoveryRoot`, whose last component must be
    // "NativeOfficeLayout". A new request needs an empty folder; a recovery
    // admits the folder empty or holding only this request's file.
    static OfficeResult<std::unique_ptr<NativeExcelExport>> create(std::string_view recoveryRoot,
                                                                   std::string_view requestID,
                                                                   Application application, bool recovering);

    // Proves the exported file (it does not wait for it) and keeps it open.
    OfficeResult<Proof> captureArtifact(const NativeOfficeControl& control);
    // Copies the proved bytes into `destination` ("Rendered.pdf" in a
    // scratch folder directly inside the recovery root), at most `maxBytes`.
    OfficeResult<Proof> copyCompletedExport(std::string_view destination, std::uint64_t maxBytes,
                                            const NativeOfficeControl& control);
    // Removes the proved export after a confirmed Office clean-up; anything
    // else keeps it and answers an uncertain failure.
    OfficeResult<void> removeAfterConfirmedOfficeCleanup(bool confirmed);
    // Succeeds only while the export is still exactly as proved (or, after
    // a recovery found none, while the folder stays empty).
    OfficeResult<void> validateRetainedArtifact(const NativeOfficeControl& control);

    // The journal's "export" object: {"intent": intent, "proof": proof or null}.
    json::Value journalObject() const;

    // Reads a journal's export object for this request: none when "proof"
    // is null. "Unknown Word export recovery intent" / "... proof".
    static OfficeResult<std::optional<Proof>> recoveryProof(const json::Value& exportObject, std::string_view requestID,
                                                            Application application);

    // "Quillmere-" + the request identifier in upper case + ".pdf".
    static std::string fileName(std::string_view requestID);
    // {"filename", "requestId" (upper case), "route"}.
    static std::map<std::string, std::string> intentFor(std::string_view requestID, Application application);
    // "Word Exports" / "Excel Exports".
    static std::string folderName(Application application);

    // ---- recovery of an export folder (services/office_retention.cpp)

    // Reopens the folder of an interrupted request: the captured, re-proved
    // file, or an object with `recoveryAbsence` when the folder is empty.
    static OfficeResult<std::unique_ptr<NativeExcelExport>> recovering(std::string_view recoveryRoot,
                                                                       std::string_view requestID,
                                                                       const json::Value& record,
                                                                       Application application,
                                                                       const NativeOfficeControl& control);
    // The read-only counterpart: whether recovery may resume (no digest).
    static OfficeResult<bool> recoveryEligible(std::string_view recoveryRoot, std::string_view requestID,
                                               const json::Value& record, Application application);
    // The retention of an unconfirmed Word export into the request's scratch.
    using Checkpoint = std::function<OfficeResult<void>()>;
    static OfficeResult<std::unique_ptr<NativeExcelExport>> prepareUnconfirmedWordExport(
        std::string_view recoveryRoot, std::string_view requestID, const json::Value& record, std::string_view scratch,
        const NativeOfficeControl& control);
    static OfficeResult<std::unique_ptr<NativeExcelExport>> retainUnconfirmedWordExport(
        std::string_view recoveryRoot, std::string_view requestID, const json::Value& record, std::string_view scratch,
        std::string_view journalSHA256, bool alreadyRetainedOnly, std::unique_ptr<NativeExcelExport> prepared,
        const NativeOfficeControl& control, const Checkpoint& checkpoint);
    static OfficeResult<bool> unconfirmedWordRetentionEligible(std::string_view recoveryRoot,
                                                               std::string_view requestID, const json::Value& record,
                                                               std::string_view scratch);
    // validateRetainedArtifact of an object that holds a retention.
    OfficeResult<void> validateWordRetention(const NativeOfficeControl& control);

    // ---- the steps the recovery code shares

    // Lists the export folder: at most one entry besides "." and "..", and
    // only the allowed name (none: the folder must be empty).
    OfficeResult<void> inspectDirectory(std::optional<std::string_view> allowing) const;
    // SHA-256 of exactly `bytes` bytes of an open file from offset 0.
    OfficeResult<std::string> hash(int fd, std::uint64_t bytes, const NativeOfficeControl& control) const;
    // The control's stop as "Word PDF copy cancelled" and the like.
    OfficeResult<void> running(const NativeOfficeControl& control) const;

    // ---- state (read by the recovery and retention code)

    std::string url;                                // the exported file: root + fileName
    std::map<std::string, std::string> intent;      // the export intent
    Application application = Application::word;
    std::string recoveryRoot;                       // standardised
    std::string root;                               // the export folder
    files::Fd rootHandle;                           // open descriptor of the export folder
    struct stat rootIdentity {};                    // its fstat when opened
    files::Fd retained;                             // the captured file, open read-only
    std::optional<Proof> proof;                     // the capture proof
    bool recoveryAbsence = false;                   // a recovery found no exported file
    std::shared_ptr<WordRetention> wordRetention;   // set by the Word retention code
    bool unconfirmedWordOnly = false;               // serves only the retention of an unconfirmed export

    ~NativeExcelExport();
    NativeExcelExport(const NativeExcelExport&) = delete;
    NativeExcelExport& operator=(const NativeExcelExport&) = delete;

private:
    NativeExcelExport() = default;
    std::string word() const;
    NativeOfficeError fault(std::string_view status, std::string_view text, bool uncertain = false) const;
};

// Opens a private directory of the user (its real path is the path, 0700)
// and proves the descriptor against the first look.
struct DirectoryTexts {
    std::string notPrivate;   // unsupported
    std::string cannotOpen;   // inaccessible
    std::string changed;      // unsupported
};
OfficeResult<OpenDirectory> openPrivateDirectory(std::string_view path, const DirectoryTexts& texts);

}  // namespace quillmere::production
