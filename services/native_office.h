// The file side of native Office rendering: the one error value of the
// render service and of the admission code, the stop state a render polls,
// the two automated applications, the checks of a render request, the
// recovery root's lock, bounded files and their digests, the render reply
// and the durable private publication every journal write goes through.
//
// Everything here is file work and plain values: no Office application,
// event transport or process lookup is involved, so it runs and is tested
// on any machine.
//
//   using namespace quillmere::production;
//   NativeOfficeControl control = [&] { return NativeOfficeControlState::running(remaining_ms()); };
//   auto checked = NativeOfficeLayoutService::validate(request, recoveryRoot);
//   if (!checked) return NativeOfficeLayoutService::failed(checked.error().status, checked.error().reason);
//   auto lock = NativeOfficeLayoutService::acquireRootLock(recoveryRoot, control);   // files::Fd
//   ...
//   auto bytes = NativeOfficeLayoutService::json(journalValue);                     // sorted, "\/"
//   auto written = NativeOfficeLayoutService::writePrivateJournal(bytes, scratch / kJournalName);
//
// Rules kept:
// - Every failure is a NativeOfficeError with a status word of the engine
//   ("unsupported", "inaccessible", "timeout", ...) and a fixed reason;
//   errors of the file system or the JSON reader that are passed on keep
//   their own text and are marked as not the service's own (`origin`).
// - Nothing here removes or truncates a file it did not create itself; a
//   publication that fails leaves the previous file and no temporary name.
// - Device numbers are the full 64-bit dev_t wherever they are recorded or
//   compared.
// - SHA-256 texts are 64 lower-case hexadecimal digits; files are hashed in
//   65,536-byte pieces with the stop state read before each piece.
// - The JSON of the service (replies, journals, markers) is compact, keys
//   sorted by byte at every depth, "/" written as "\/".
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/io_error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sha256.h"

namespace quillmere::platform {
class OfficeHost;
}

namespace quillmere::production {

// ---------------------------------------------------------------- errors

struct NativeOfficeError {
    // Where the error came from: the service's own checks, or an error of
    // the file system or of the JSON reader passed on unchanged.
    enum class Origin : std::uint8_t { Office, Io, Json };

    std::string status;  // an outcome word of scan::Status in lower camel case
    std::string reason;  // a short English sentence
    bool uncertain = false;
    bool destinationMissing = false;
    bool initialWordInventoryInterrupted = false;
    Origin origin = Origin::Office;

    bool isNative() const { return origin == Origin::Office; }
    bool operator==(const NativeOfficeError&) const = default;
};

template <class T>
using OfficeResult = ::quillmere::Result<T, NativeOfficeError>;

// The status words this code writes.
namespace status_word {
inline constexpr std::string_view kUnsupported = "unsupported";
inline constexpr std::string_view kInaccessible = "inaccessible";
inline constexpr std::string_view kChangedDuringRead = "changedDuringRead";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kResourceLimit = "resourceLimit";
}  // namespace status_word

// A failure of the service's own (all flags false unless `uncertain`).
Err<NativeOfficeError> officeFail(std::string_view status, std::string_view reason, bool uncertain = false);
NativeOfficeError officeError(std::string_view status, std::string_view reason, bool uncertain = false);
// A file-system or JSON error passed on: status "inaccessible", the
// error's own text as reason.
NativeOfficeError passedOn(const io::Error& error);
NativeOfficeError passedOn(const json::Error& error);

// ---------------------------------------------------------------- stop state

// What a control answers: running with the milliseconds left (the largest
// value when there is no deadline), cancelled, deadline expired, or stopped
// (a resource limit or any other stop of the engine). Running with 0 ms left
// counts as deadline expired everywhere.
struct NativeOfficeControlState {
    enum class Kind : std::uint8_t { Running, Cancelled, DeadlineExpired, Stopped };
    Kind kind = Kind::Running;
    std::uint64_t remainingMs = 0;

    static NativeOfficeControlState running(std::uint64_t ms) { return {Kind::Running, ms}; }
    static NativeOfficeControlState cancelled() { return {Kind::Cancelled, 0}; }
    static NativeOfficeControlState deadlineExpired() { return {Kind::DeadlineExpired, 0}; }
    static NativeOfficeControlState stopped() { return {Kind::Stopped, 0}; }
    // Running with time left.
    bool proceeds() const { return kind == Kind::Running && remainingMs > 0; }
};

using NativeOfficeControl = std::function<NativeOfficeControlState()>;

// The three texts one family of checks gives for a stop.
struct StopTexts {
    std::string_view timeout;        // deadline expired, or 0 ms left
    std::string_view cancelled;
    std::string_view resourceLimit;  // stopped
};

// None while `state` proceeds, else the error of the stop with the texts.
std::optional<NativeOfficeError> stopError(const NativeOfficeControlState& state, const StopTexts& texts);

// ---------------------------------------------------------------- applications

enum class NativeOfficeApplication : std::uint8_t { word, excel };

// "com.microsoft.Word" / "com.microsoft.Excel".
std::string_view bundleIdentifier(NativeOfficeApplication application);
// "Word" / "Excel": the word that begins most messages about the application.
std::string_view applicationName(NativeOfficeApplication application);
// The application a bundle identifier names, exactly.
std::optional<NativeOfficeApplication> applicationForBundle(std::string_view bundle);

// ---------------------------------------------------------------- names and limits

inline constexpr std::string_view kRecoveryRootName = "NativeOfficeLayout";
inline constexpr std::string_view kRootLockName = ".NativeOffice.lock";
inline constexpr std::string_view kJournalName = "NativeOffice-recovery.json";
inline constexpr std::string_view kIntentPrefix = ".NativeOffice-intent-";
inline constexpr std::string_view kScratchPrefix = "quillmere-office-layout-";
inline constexpr std::string_view kRenderedPdfName = "Rendered.pdf";

inline constexpr std::uint64_t kMaxInputCopyBytes = 64ull << 20;   // 67,108,864
inline constexpr std::uint64_t kMaxPdfBytes = 256ull << 20;        // 268,435,456
inline constexpr std::size_t kHashChunk = 65536;
inline constexpr std::size_t kMaxJournalBytes = 65536;
inline constexpr std::size_t kMaxSheetNameBytes = 1024;

// "/a/./b/../c/" -> "/a/c": "." and ".." removed by text, repeated and
// trailing slashes dropped, no link resolved. The parent of "/" is "/".
std::string standardizedPath(std::string_view path);
std::string parentPath(std::string_view path);
std::string lastComponent(std::string_view path);
// realpath, or none when it fails.
std::optional<std::string> realPath(std::string_view path);
// The path is its own physical path: realpath resolves it to exactly the
// same text (no symbolic link on the way, nothing left to resolve). The
// one test of a physical path for every check of the native Office files;
// the comparison is strict.
bool isRealPath(std::string_view path);

// 64 lower-case hexadecimal digits.
std::string sha256Text(const sha256::Digest& digest);
// True for exactly 64 characters 0-9 or a-f.
bool isSha256Text(std::string_view text);

// A JSON number that stands exactly for a whole value of the range: an
// integer, or a float that is integral and below 2^53 in magnitude ("3.0"
// reads as 3, "3.5" and 1e300 do not). Booleans, texts and the rest: none.
std::optional<std::int64_t> jsonSigned(const json::Value& value, std::int64_t min, std::int64_t max);
std::optional<std::uint64_t> jsonUnsigned(const json::Value& value, std::uint64_t max);
// What a proof records of a file, shared by the input proof and the export
// proof: identity, size, modification time and digest.
struct FileProofFields {
    std::uint64_t device = 0;  // the full dev_t
    std::uint64_t inode = 0;
    std::int64_t bytes = 0;
    std::int64_t seconds = 0;
    std::int64_t nanos = 0;
    std::string sha256;
};
// Sets "bytes", "device", "inode", "modifiedNanoseconds",
// "modifiedSeconds" and "sha256" of an object.
void putFileProof(json::Value& object, const FileProofFields& fields);
// Reads those six members: any 64-bit device, an inode other than 0, 0 to
// `maxBytes` bytes, any seconds, nanoseconds below 1e9, a lower-case digest.
std::optional<FileProofFields> readFileProof(const json::Value& object, std::int64_t maxBytes);

// Standard base64 of at most `maxChars` characters, without white space or
// line breaks; none when it does not decode.
std::optional<std::string> strictBase64(std::string_view text, std::size_t maxChars);
// The member keys of an object are exactly `keys` (in any order).
bool hasExactKeys(const json::Value& object, std::initializer_list<std::string_view> keys);

// A test seam: called with the name of the step about to run, so that a
// test can change the disk between two looks. Production passes none.
using StepHook = std::function<void(std::string_view step)>;

// ---------------------------------------------------------------- the request

// The decoded render request (its JSON form belongs to the render client).
struct NativeOfficeRequest {
    struct Sheets {
        std::string kind;
        std::optional<std::vector<std::string>> names;
    };
    struct Policy {
        std::string kind;
        std::optional<Sheets> sheets;
        std::optional<std::string> printAreas;
    };
    std::string input;
    std::string outputPDF;
    std::string scratch;
    std::string sourceSHA256;
    Policy policy;
    std::uint64_t maxPDFBytes = 0;
};

// What validation proves: standardised paths and the nonce (the UUID part
// of the input copy's name, in the case it has there).
struct ValidatedRequest {
    std::string input;
    std::string output;
    std::string scratch;
    std::string nonce;
    NativeOfficeApplication application = NativeOfficeApplication::word;
};

// ---------------------------------------------------------------- the reply

// The six texts of the verified application's render context.
struct NativeOfficeRenderContext {
    std::string rendererId;
    std::string rendererVersion;
    std::string rendererExecutableSha256;
    std::string fontPolicyId;
    std::string fontContextSha256;
    std::string layoutPolicyId;
};

inline constexpr std::string_view kPendingReason =
    "Native Office completion or restoration is unconfirmed; recovery is required";
inline constexpr std::string_view kPreviousRequest = "previous-request";
inline constexpr std::string_view kWordLayoutPolicyId = "word-installed-pdf-v13";
inline constexpr std::string_view kSavedPrintAreas = "savedPrintAreasOrNativePrintRange";
// The fixed 84 bytes answered when a reply cannot be encoded.
inline constexpr std::string_view kEncodingFailedReply =
    R"({"state":"failed","status":"unsupported","reason":"Office response encoding failed"})";

// ---------------------------------------------------------------- the service's file operations

struct NativeOfficeLayoutService {
    // ---- replies and the service's JSON

    // Compact UTF-8 with sorted keys and "\/"; the fixed 84-byte failure
    // when a text is not UTF-8 or a number is not finite. Never fails.
    static std::string json(const json::Value& object);
    // The same without the fallback: none when the value cannot be encoded.
    static std::optional<std::string> encode(const json::Value& value);

    // {"reason":...,"state":"failed","status":...}
    static std::string failed(std::string_view status, std::string_view reason);
    // {"ownership":{...},"reason":kPendingReason,"state":"cleanupPending"}
    static std::string pendingResult(const std::map<std::string, std::string>& ownership);
    // The complete reply of the Word route: the context with the Word layout
    // policy, {"kind":"wordCurrentPrintSettings"}, six limitations, seven
    // when the input copy's extension, lower-cased, is "doc".
    static std::string completeWord(NativeOfficeRenderContext context, std::string_view inputCopy);
    // The complete reply of the Excel route: the context unchanged and the
    // sheet selection of the request ("names" only when it has names).
    static std::string completeExcel(const NativeOfficeRenderContext& context,
                                     const NativeOfficeRequest::Sheets& sheets);
    static std::vector<std::string_view> wordLimitations(std::string_view inputCopy);
    static std::vector<std::string_view> excelLimitations();

    // ---- request validation, the root lock, bounded files, digests

    // Proves that the request names a unique owned input copy and a fresh
    // PDF path in a private scratch folder directly under `recoveryRoot`,
    // with a supported policy. Nothing is created or changed.
    static OfficeResult<ValidatedRequest> validate(const NativeOfficeRequest& request, std::string_view recoveryRoot);

    // The exclusive flock of recoveryRoot/".NativeOffice.lock" (created 0600
    // if absent), retried every 10 ms while the control runs. Closing the
    // descriptor gives the lock up.
    static OfficeResult<files::Fd> acquireRootLock(std::string_view recoveryRoot, const NativeOfficeControl& control);

    // A regular file (not a link) of at most `cap` bytes; the error of the
    // metadata query itself is passed on.
    static OfficeResult<void> regular(std::string_view path, std::uint64_t cap);

    // SHA-256 of an open file from its current position to its end, the
    // control read before each 65,536-byte piece ("Local Office ..." stops).
    static OfficeResult<std::string> hash(int fd, const NativeOfficeControl& control);

    // ---- durable private publication

    // Publishes `bytes` at `target` (an existing private folder of the user,
    // mode 0700, reached by its real path): temporary ".NativeOffice-intent-"
    // + UUID created exclusively 0600, written, synced, renamed exclusively
    // onto an absent target or over the unchanged 0600 single-link file of
    // the user, folder synced. The temporary name never outlives the call.
    static OfficeResult<void> writePrivateOfficeFile(std::string_view bytes, std::string_view target,
                                                     const StepHook& hook = {});
    // The same for a target named "NativeOffice-recovery.json" only.
    static OfficeResult<void> writePrivateJournal(std::string_view bytes, std::string_view target,
                                                  const StepHook& hook = {});

    // ---- the render service of a process (services/office_render_service.h)

    std::mutex lock;                 // held for a whole render; only ever tried
    std::string recoveryRoot;        // ".../<installation>/NativeOfficeLayout", standardised
    std::optional<std::string> sharedOfficeApplicationSupport;  // the per-user admission's base
    std::optional<std::map<std::string, std::string>> pending;  // ownership of an unconfirmed render
    platform::OfficeHost* host = nullptr;  // the Office layer; none means the Linux one

    // One render request in, its reply out; never fails.
    std::string render(std::string_view requestJSON, const NativeOfficeControl& control, bool wordPDFProbe = false);
    // The first "NativeOffice-recovery.json" anywhere under the recovery root.
    OfficeResult<std::optional<std::string>> priorJournal() const;
    // {"canRecover","state","version"} of this service; never fails
    // (services/office_status.cpp).
    std::string statusSnapshot();
    // The user-confirmed idle recovery; every outcome is a reply
    // (services/office_recovery.cpp).
    std::string recoverIdlePreferences(bool quiescenceConfirmed, const NativeOfficeControl& control);
    platform::OfficeHost& officeHost() const;
};

// ---------------------------------------------------------------- shared file steps

// One publication into a folder held open: the step shared by the journal
// and the shared marker. The caller has proved the folder.
struct PublicationTexts {
    std::string_view tempPrefix;   // the temporary name is prefix + new UUID (upper case)
    std::string_view cannotCreate; // exclusive create failed (status inaccessible or given)
    std::string_view modeFailed;   // fchmod 0600 failed; empty: no fchmod step
    std::string_view syncFailed;   // fsync of the file failed
    std::string_view changed;      // the target changed between the two looks
    std::string_view renameFailed; // the rename failed
    std::string_view folderSyncFailed;  // fsync of the folder failed
    std::string_view createStatus = status_word::kInaccessible;
    std::string_view syncStatus = status_word::kInaccessible;
    std::string_view changedStatus = status_word::kUnsupported;
    std::string_view renameStatus = status_word::kInaccessible;
    std::string_view folderSyncStatus = status_word::kInaccessible;
};

// The target as the first look found it: absent, or this file.
struct PublicationTarget {
    bool exists = false;
    struct stat st {};
};

struct PublicationFailure {
    NativeOfficeError error;
    bool published = false;  // the rename succeeded; only the folder sync failed
};

// Creates, writes, syncs and renames the temporary file relative to
// `dirfd`; the temporary name is removed on every path out. Hook steps:
// "created", "synced", "renamed".
::quillmere::Result<void, PublicationFailure> publishInFolder(int dirfd, std::string_view name, std::string_view bytes,
                                                              const PublicationTarget& target,
                                                              const PublicationTexts& texts, const StepHook& hook);

// The same file: device and inode equal.
bool sameIdentity(const struct stat& a, const struct stat& b);
// Owned by the current user, a regular file, one link, mode exactly 0600.
bool isPrivateFile(const struct stat& st);
// Owned by the current user, a directory, mode exactly 0700.
bool isPrivateDirectory(const struct stat& st);

// An open folder and its fstat record.
struct OpenDirectory {
    files::Fd fd;
    struct stat st {};
};

// lstat / fstatat without following links; errno on failure.
::quillmere::Result<struct stat, int> lstatNoFollow(std::string_view path);
::quillmere::Result<struct stat, int> statAt(int dirfd, std::string_view name);
::quillmere::Result<struct stat, int> statFd(int fd);
// open(2) / openat(2) with EINTR retried; errno on failure.
::quillmere::Result<files::Fd, int> openPath(std::string_view path, int flags, mode_t mode = 0);
::quillmere::Result<files::Fd, int> openAt(int dirfd, std::string_view name, int flags, mode_t mode = 0);

// SHA-256 in 65,536-byte pieces read with pread from `offset`: `before`
// runs before each piece (a failure ends the loop); reading stops at end of
// file or after `limit` bytes plus one more piece to see a longer file.
struct PieceDigest {
    std::string sha256;
    std::uint64_t bytes = 0;
    bool longer = false;  // more than `limit` bytes were there
};
OfficeResult<PieceDigest> digestPieces(int fd, std::uint64_t offset, std::uint64_t limit,
                                       const std::function<OfficeResult<void>()>& before, bool sequential = false);

// A worksheet name of a request or of a workbook: not empty, at most 1,024
// bytes of UTF-8, no Cc or Cf character.
bool isSheetName(std::string_view name);
// A Cc or Cf character, or bytes that are not UTF-8.
bool hasControlCharacter(std::string_view text);

}  // namespace quillmere::production
