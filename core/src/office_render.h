// The engine side of native Office layout: the layout policy a native render
// follows (also part of the spreadsheet counting profile), the render request
// and reply, the registry of the one render provider of the process, the
// serial render pipeline with its file proofs, the page counts built from a
// render, and the checks of stored Office-rendered and natively paginated
// page counts.
//
//   // Once per process, by the native render service (bridge/native_office.h):
//   quillmere_office_register(callback, scratch.data(), scratch.size());
//   // Per file, on a parser thread:
//   scan::ReaderOutcome out = office_render::count_controlled(path, work, OfficeLayoutPolicy::word());
//
// count_controlled waits its turn in the process-wide queue (one native
// render at a time, first come first served, waiters polling every 10 ms),
// makes a private render folder inside the registered scratch folder, copies
// the file into it and proves the copy identical and sealed read-only, has
// the native input gate admit the copy, calls the provider once, and turns
// its reply into a page count (a measured PDF, or Word's own statistic) only
// with a receipt that confirms the requested policy and with the source and
// the copy proved unchanged. Nothing is ever estimated in its place: every
// refusal is an outcome without a page count, with a status and one message.
//
// Rules kept:
// - The render folder is removed only while it is provably the folder that
//   was made: its descriptor, held from its creation, and its name both
//   still show the snapshot taken before the provider was called. Otherwise
//   it stays with a "Pending cleanup.json" record, and every later native
//   render of the process is refused; so is every render after a provider
//   exception (the queue closes).
// - The registry's three locks (queue, pending slot, activity) are never
//   held together, nor across a provider call, a copy or a measurement.
// - Inputs are opened without following links and without blocking on a
//   FIFO or device swapped in; files are read in 65,536-byte pieces with the
//   stop test before and after each; sources and copies are capped at
//   64 MiB, rendered PDFs at 256 MiB, replies at 65,536 bytes.
// - JSON records are read strictly (every member required, no unknown or
//   repeated member, objects only) and written compactly in their listed
//   order; digests are 64 lower-case hexadecimal digits.
//
// Process-wide state lives in one `Registration`; `PROVIDER` holds the
// registered one, and tests make their own and pass it to the forms that
// take one. Sources: office_render.cpp (policy, texts, stored counts,
// request, reply and receipts), office_render_proofs.cpp (file proofs),
// office_render_registry.cpp (registry), office_render_pipeline.cpp (the
// pipeline) and office_render_measure.cpp (page counts of a render).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/poison_mutex.h"
#include "base/result.h"
#include "platform/file_system.h"
#include "status.h"

namespace quillmere::pages {
struct PageCount;
}
namespace quillmere::control {
class ScanControl;
class WorkControl;
}
namespace quillmere::scan {
struct ReaderOutcome;
}

namespace quillmere::office_render {

// ---------------------------------------------------------------- policy

// Which sheets of a workbook an operation covers. JSON: {"kind":"visible"},
// {"kind":"all"} or {"kind":"named","names":[...]}; "kind" first when
// written, anywhere when read; names kept as given (not trimmed, not
// deduplicated).
struct SheetSelection {
    enum class Kind : std::uint8_t { Visible, All, Named };
    Kind kind = Kind::Visible;
    std::vector<std::string> names;  // Named only; empty otherwise

    static SheetSelection visible() { return SheetSelection{Kind::Visible, {}}; }
    static SheetSelection all() { return SheetSelection{Kind::All, {}}; }
    static SheetSelection named(std::vector<std::string> names) { return SheetSelection{Kind::Named, std::move(names)}; }

    // Same kind, and for Named the same names byte for byte in the same order.
    bool operator==(const SheetSelection& other) const;

    static json::Outcome read_json(json::Reader in, SheetSelection& out);
    void write_json(json::Writer& w) const;
};

// Which print range a native spreadsheet render follows; a JSON string.
enum class PrintAreaPolicy : std::uint8_t { SavedPrintAreasOrNativePrintRange, NativePrintRange };
// "savedPrintAreasOrNativePrintRange" or "nativePrintRange".
std::string_view print_area_text(PrintAreaPolicy policy);
json::Outcome read_json(json::Reader in, PrintAreaPolicy& out);
void write_json(json::Writer& w, PrintAreaPolicy policy);

// How one native render lays a document out. JSON tagged by "kind":
// {"kind":"wordCurrentPrintSettings"} or
// {"kind":"spreadsheet","sheets":{...},"printAreas":"..."}.
struct OfficeLayoutPolicy {
    enum class Kind : std::uint8_t { Word, Spreadsheet };
    Kind kind = Kind::Word;
    SheetSelection sheets;  // Spreadsheet only
    PrintAreaPolicy print_areas = PrintAreaPolicy::SavedPrintAreasOrNativePrintRange;  // Spreadsheet only

    static OfficeLayoutPolicy word() { return OfficeLayoutPolicy{}; }
    static OfficeLayoutPolicy spreadsheet(SheetSelection sheets, PrintAreaPolicy print_areas) {
        return OfficeLayoutPolicy{Kind::Spreadsheet, std::move(sheets), print_areas};
    }
    bool is_spreadsheet() const { return kind == Kind::Spreadsheet; }

    // None, or "Select 1–256 named sheets" / "Sheet selection contains an
    // invalid or duplicate name" for a named selection.
    std::optional<std::string> validate() const;

    // Word == Word; spreadsheets compare selection and print-area policy.
    bool operator==(const OfficeLayoutPolicy& other) const;

    static json::Outcome read_json(json::Reader in, OfficeLayoutPolicy& out);
    void write_json(json::Writer& w) const;
};

inline constexpr std::string_view kSelectNamedSheets = "Select 1–256 named sheets";
inline constexpr std::string_view kInvalidSheetName = "Sheet selection contains an invalid or duplicate name";

// The one rule for a list of sheet names (shared with the spreadsheet
// counting profile): 1 to 256 names; each at most 1024 bytes, not empty or
// only white space, without control characters, and with a full lower-case
// form that differs from every earlier name's.
enum class SheetNamesFault : std::uint8_t { Count, Name };
std::optional<SheetNamesFault> check_sheet_names(const std::vector<std::string>& names);

// ---------------------------------------------------------------- texts

// A short recorded text: at most 256 bytes, something besides white space,
// no character below U+0020 or in U+007F..U+009F.
bool text(std::string_view value);
// The same rule with a limit of 2048 bytes (limitations of a page count).
bool limitation_text(std::string_view value);
// The same rule with any byte limit.
bool bounded_text(std::string_view value, std::size_t max_bytes);
// Exactly 64 characters 0-9 or a-f.
bool digest_text(std::string_view value);

// The lower-case extension when native layout routes it: "doc", "docx" on
// the Word route; "xls", "xlsx", "xlsb" on the spreadsheet route.
std::optional<std::string> source_format(std::string_view path, bool spreadsheet);

// ---------------------------------------------------------------- stored counts

enum class OfficeDocumentKind : std::uint8_t { Word, Spreadsheet };
json::Outcome read_json(json::Reader in, OfficeDocumentKind& out);
void write_json(json::Writer& w, OfficeDocumentKind kind);

enum class NativeOfficeStatistic : std::uint8_t { WordRepaginatedPages };
json::Outcome read_json(json::Reader in, NativeOfficeStatistic& out);
void write_json(json::Writer& w, NativeOfficeStatistic statistic);

// The renderer, font and layout identity of a render (six strings).
struct OfficeRenderContext {
    std::string renderer_id;                  // "rendererId"
    std::string renderer_version;             // "rendererVersion"
    std::string renderer_executable_sha256;   // "rendererExecutableSha256"
    std::string font_policy_id;               // "fontPolicyId"
    std::string font_context_sha256;          // "fontContextSha256"
    std::string layout_policy_id;             // "layoutPolicyId"

    // None, or "Office renderer context is incomplete".
    std::optional<std::string> validate() const;
    bool operator==(const OfficeRenderContext&) const = default;

    static json::Outcome read_json(json::Reader in, OfficeRenderContext& out);
    void write_json(json::Writer& w) const;
};

// The profile of an Office-rendered or native-pagination page count.
struct CountProfile {
    std::string kind;                                   // "kind": "officeRendered" / "officeNativePages"
    std::uint32_t version = 1;                          // "version"
    OfficeDocumentKind document_kind = OfficeDocumentKind::Word;  // "documentKind"
    OfficeLayoutPolicy policy;                          // "policy"
    OfficeRenderContext context;                        // "context"

    static json::Outcome read_json(json::Reader in, CountProfile& out);
    void write_json(json::Writer& w) const;
};

// The supporting facts of an "officeRendered" count.
struct CountSupporting {
    std::string source_format;          // "sourceFormat"
    std::string source_sha256;          // "sourceSha256"
    std::string input_copy_sha256;      // "inputCopySha256"
    std::string rendered_pdf_sha256;    // "renderedPdfSha256"
    std::string pdf_counter_version;    // "pdfCounterVersion"
    bool original_page_verified = false;  // "originalPageVerified"

    static json::Outcome read_json(json::Reader in, CountSupporting& out);
    void write_json(json::Writer& w) const;
};

// The supporting facts of an "officeNativePages" count.
struct NativeCountSupporting {
    std::string source_format;          // "sourceFormat"
    std::string source_sha256;          // "sourceSha256"
    std::string input_copy_sha256;      // "inputCopySha256"
    NativeOfficeStatistic native_statistic = NativeOfficeStatistic::WordRepaginatedPages;  // "nativeStatistic"
    bool original_page_verified = false;  // "originalPageVerified"

    static json::Outcome read_json(json::Reader in, NativeCountSupporting& out);
    void write_json(json::Writer& w) const;
};

// The kinds, methods and method versions of the two counts.
inline constexpr std::string_view kRenderedKind = "officeRendered";
inline constexpr std::string_view kNativeKind = "officeNativePages";
inline constexpr std::string_view kWordRenderedMethod = "word-rendered-pdf";
inline constexpr std::string_view kSpreadsheetRenderedMethod = "spreadsheet-rendered-pdf";
inline constexpr std::string_view kNativeMethod = "word-native-pagination";
inline constexpr std::string_view kRenderedMethodVersion = "quillmere-office-render/1";
inline constexpr std::string_view kNativeMethodVersion = "quillmere-office-native-pages/1";

inline constexpr std::string_view kLayoutLimitation =
    "Page layout depends on the recorded Office version, fonts and print policy.";
inline constexpr std::string_view kStatisticLimitation =
    "Uses the installed Word application's repaginated page statistic; no PDF was generated or counted.";

// True when the method is "word-native-pagination", "word-rendered-pdf" or
// "spreadsheet-rendered-pdf", or the profile's "kind" is "officeRendered" or
// "officeNativePages".
bool is_count(const pages::PageCount& count);
// None when the count is one the render client could have produced, else one
// fixed message. Native counts go to validate_native_count.
std::optional<std::string> validate_count(const pages::PageCount& count);
std::optional<std::string> validate_native_count(const pages::PageCount& count);

// ---------------------------------------------------------------- messages

// The texts of the render client, kept together.
namespace msg {
// Scratch folder registration.
inline constexpr std::string_view kScratchNotAbsolute = "Use an explicit absolute private scratch directory";
inline constexpr std::string_view kScratchNotDirectory = "Use an existing private local scratch directory";
inline constexpr std::string_view kScratchNotPrivate = "Office scratch must be writable private local storage";
inline constexpr std::string_view kAlreadyRegistered = "Office layout provider is already registered in this process";
// Requests and replies.
inline constexpr std::string_view kRequestNotEncoded = "Local Office request could not be encoded";
inline constexpr std::string_view kRequestTooLarge = "Local Office request exceeds 32768 bytes";
inline constexpr std::string_view kInvalidOwnershipResult = "Local Office returned an invalid ownership result";
// Receipts.
inline constexpr std::string_view kContextIncomplete = "Office renderer context is incomplete";
inline constexpr std::string_view kPolicyNotConfirmed = "Office renderer did not confirm the requested print policy";
// File proofs ("Office layout file limit: {} bytes" names the limit).
inline constexpr std::string_view kFileLimitPrefix = "Office layout file limit: ";
inline constexpr std::string_view kNotRegularFile = "Office layout requires a regular file";
inline constexpr std::string_view kChangedBeforeCopying = "Office input changed before copying";
inline constexpr std::string_view kGrewWhileCopying = "Office input grew while copying";
inline constexpr std::string_view kChangedWhileCopying = "Office input changed while copying";
inline constexpr std::string_view kCopyModeDiffers = "Office input-copy creation mode differs";
inline constexpr std::string_view kCopyIdentityDiffers = "Office read-only input-copy identity differs";
// Page counts of a render ("Office PDF counting stopped: {status}").
inline constexpr std::string_view kPdfStoppedPrefix = "Office PDF counting stopped: ";
inline constexpr std::string_view kNoPrintablePages = "Office renderer produced no printable PDF pages";
inline constexpr std::string_view kChangedDuringCounting = "Office source, copy or rendered PDF changed during counting";
inline constexpr std::string_view kNativeBounds = "Native page statistics require bounded Word repagination pages";
inline constexpr std::string_view kNativeNoPdf = "Native page statistics must not supply a PDF output";
inline constexpr std::string_view kNativeChanged = "Office source or owned copy changed during native pagination";
// The pipeline ("Office layout work stopped: {status}" for every stop).
inline constexpr std::string_view kStoppedPrefix = "Office layout work stopped: ";
inline constexpr std::string_view kNoRoute = "This Office format has no local-layout provider route";
inline constexpr std::string_view kOwnershipUnconfirmed =
    "Local Office ownership state is unconfirmed; no render was started";
inline constexpr std::string_view kCleanupPendingRefusal = "Local Office cleanup is pending; no render was started";
inline constexpr std::string_view kCopyDiffers = "Office finalized copy differs from its source";
inline constexpr std::string_view kAdmissionUnconfirmed =
    "Local Office admission is unconfirmed; no render was started";
inline constexpr std::string_view kCleanupUnconfirmed = "Local Office cleanup is unconfirmed; no pages were counted";
// Reasons recorded in "Pending cleanup.json".
inline constexpr std::string_view kProviderPanicked = "Office provider panicked; native cleanup is unconfirmed";
inline constexpr std::string_view kScratchCleanupUnconfirmed = "Office scratch cleanup could not be confirmed";
inline constexpr std::string_view kCleanupSchema = "quillmere-office-cleanup/1";
}  // namespace msg

// ---------------------------------------------------------------- failures

// A failure of a step: a status and a message.
struct Failure {
    scan::Status status = scan::Status::Unsupported;
    std::string message;
    bool operator==(const Failure&) const = default;
};

// The reader outcome of a failure: no page count, the status, one message.
scan::ReaderOutcome failure(scan::Status status, std::string message);
scan::ReaderOutcome failure(const Failure& failed);

// The stop test: none, or the stop status with "Office layout work stopped: {}".
std::optional<Failure> stop(const control::WorkControl& work);

// ---------------------------------------------------------------- request and reply

// Limits of a render.
inline constexpr std::uint64_t kMaxSourceBytes = 67108864;  // sources and input copies
inline constexpr std::uint64_t kMaxPdfBytes = 268435456;    // rendered PDFs
inline constexpr std::size_t kReplyCapacity = 65536;        // the reply buffer
inline constexpr std::size_t kMaxRequestBytes = 32768;      // what the native render service reads
inline constexpr std::uint32_t kMaxReplyNesting = 127;      // arrays and objects, levels

// The receipt of a render: who rendered, the policy applied and what the
// result does not guarantee. JSON members "context", "appliedPolicy",
// "limitations" (an array of strings, may be empty).
struct OfficeRenderReceipt {
    OfficeRenderContext context;
    OfficeLayoutPolicy applied_policy;
    std::vector<std::string> limitations;
    bool operator==(const OfficeRenderReceipt&) const = default;

    static json::Outcome read_json(json::Reader in, OfficeRenderReceipt& out);
    void write_json(json::Writer& w) const;
};

// The reply of one render: a JSON object tagged by "state" ("complete",
// "nativePages", "failed", "cleanupPending") whose outcome's members stand
// beside the tag.
struct OfficeRenderOutcome {
    // "context", "appliedPolicy", "limitations": the PDF is at "output_pdf".
    struct Complete {
        OfficeRenderReceipt receipt;
        bool operator==(const Complete&) const = default;
    };
    // "pages", "receipt", "statistic": Word's own pagination, no PDF.
    struct NativePages {
        std::uint64_t pages = 0;
        OfficeRenderReceipt receipt;
        NativeOfficeStatistic statistic = NativeOfficeStatistic::WordRepaginatedPages;
        bool operator==(const NativePages&) const = default;
    };
    // "status" (a status's JSON name), "reason".
    struct Failed {
        scan::Status status = scan::Status::Unsupported;
        std::string reason;
        bool operator==(const Failed&) const = default;
    };
    // "reason", "ownership" (any JSON value, null included).
    struct CleanupPending {
        std::string reason;
        json::Value ownership;
        bool operator==(const CleanupPending&) const = default;
    };
    std::variant<Complete, NativePages, Failed, CleanupPending> value;
    bool operator==(const OfficeRenderOutcome&) const = default;

    static OfficeRenderOutcome failed(scan::Status status, std::string reason);
    static OfficeRenderOutcome cleanup_pending(std::string reason, json::Value ownership = {});

    static json::Outcome read_json(json::Reader in, OfficeRenderOutcome& out);
    // "state" first, then the outcome's members in the order above.
    void write_json(json::Writer& w) const;
};

// Exactly `bytes` read as one reply: one JSON value with only white space
// around it, nesting at most kMaxReplyNesting, an object with exactly one
// "state" of the four names and exactly its outcome's members (each once,
// any order); strings are JSON strings, "pages" an integer without fraction
// or exponent that fits 64 bits. The error text never reaches a user.
json::ReadResult<OfficeRenderOutcome> read_reply(std::string_view bytes);

// The request of one render, borrowed from the caller. Its JSON form holds
// "input", "output_pdf", "scratch", "source_sha256", "policy" and
// "max_pdf_bytes" in that order, without white space.
struct RenderRequest {
    const std::filesystem::path& input;       // the sealed input copy
    const std::filesystem::path& output_pdf;  // the render folder's "Rendered.pdf"
    const std::filesystem::path& scratch;     // the render folder
    std::string_view source_sha256;           // 64 lower-case hexadecimal digits
    const OfficeLayoutPolicy& policy;
    std::uint64_t max_pdf_bytes = kMaxPdfBytes;
};

// The request's JSON text, or none when a path is not valid UTF-8.
std::optional<std::string> write_request(const RenderRequest& request);

// None when the receipt's context is valid, it confirms `requested` exactly
// (same alternative, selection kind, names byte for byte in order, print
// areas) and it carries at most 32 limitation texts; else Unsupported with
// "Office renderer context is incomplete" (the context is judged first) or
// "Office renderer did not confirm the requested print policy".
std::optional<Failure> validate_receipt(const OfficeRenderReceipt& receipt, const OfficeLayoutPolicy& requested);

// ---------------------------------------------------------------- file proofs

// The metadata of one file, read for a path without following a final link
// (lstat) or for an open file (fstat): type, size, modification time, and
// the 64-bit device and inode numbers.
using FileSnapshot = platform::Metadata;

// The snapshot of a path, without following a final link.
io::Result<FileSnapshot> snapshot(const std::filesystem::path& path);

// A regular file of at most `limit` bytes (a final link is not followed):
// its snapshot; else Inaccessible with the system's text, ResourceLimit
// "Office layout file limit: {limit} bytes", or Unsupported "Office layout
// requires a regular file".
Result<FileSnapshot, Failure> regular(const std::filesystem::path& path, std::uint64_t limit);

// SHA-256 of a file's bytes as 64 lower-case hexadecimal digits, and the
// snapshot taken before it was opened (its size is the number of bytes hashed).
struct DigestResult {
    std::string sha256;
    FileSnapshot snapshot;
};

// Hashes `path` (at most `limit` bytes) under the work control, proving the
// file unchanged from its snapshot to the end; with `copy`, creates that new
// file (0600, nothing may exist there), writes every byte to it in the same
// pass, then seals it read-only (0400) and proves its identity. A copy left
// by a failure stays for the caller to remove. Failures: the stop, the
// regular-file test, Inaccessible with the system's text, ChangedDuringRead
// "Office input changed before copying" / "Office input grew while copying"
// / "Office input changed while copying" / "Office read-only input-copy
// identity differs", Inaccessible "Office input-copy creation mode differs".
Result<DigestResult, Failure> digest(const std::filesystem::path& path, std::uint64_t limit,
                                     const control::WorkControl& work,
                                     const std::filesystem::path* copy = nullptr);

// True when `later` shows the same unchanged file as `earlier`: a regular
// file of the same size and modification time, device and inode.
bool snapshot_matches(const FileSnapshot& earlier, const FileSnapshot& later);

// True when `path` (not followed) still names the folder of `snapshot`.
bool scratch_owned(const std::filesystem::path& path, const FileSnapshot& snapshot);

// ---------------------------------------------------------------- page counts of a render

// A complete render's PDF counted into an "officeRendered" page count, once
// the receipt, the PDF (a regular file of at most 256 MiB, at least one
// page) and the digests of PDF, copy and source prove out; else a failure.
Result<pages::PageCount, Failure> measure(const std::filesystem::path& source, const std::filesystem::path& input_copy,
                                          const std::filesystem::path& rendered_pdf, const control::WorkControl& work,
                                          const OfficeLayoutPolicy& requested, OfficeRenderReceipt receipt,
                                          std::string_view source_format, std::string_view source_sha256,
                                          const FileSnapshot& source_snapshot);

// Word's own page statistic (1 to 1,000,000, Word policy only, no file at
// the PDF path) turned into an "officeNativePages" page count; else a failure.
Result<pages::PageCount, Failure> measure_native(const std::filesystem::path& source,
                                                 const std::filesystem::path& input_copy,
                                                 const std::filesystem::path& rendered_pdf,
                                                 const control::WorkControl& work, const OfficeLayoutPolicy& requested,
                                                 OfficeRenderReceipt receipt, std::uint64_t pages,
                                                 std::string_view source_format, std::string_view source_sha256,
                                                 const FileSnapshot& source_snapshot);

// ---------------------------------------------------------------- provider and registry

// Something that can have Word or Excel export a document to PDF. Shared,
// usable from any thread; `render` may throw (the pipeline then closes its
// queue and retains the render folder).
class LocalOfficeLayoutProvider {
public:
    virtual ~LocalOfficeLayoutProvider() = default;
    // Called with the render folder before the copy is made: none to go on,
    // else the reason to refuse. The default goes on.
    virtual std::optional<std::string> prepare_scratch(const std::filesystem::path& folder);
    // One render; blocks until the provider answers.
    virtual OfficeRenderOutcome render(const RenderRequest& request, const control::WorkControl& work) = 0;
};

// The renders that wait or run, oldest first (tickets compared by identity),
// and whether the queue is closed for good.
struct SerialQueue {
    std::deque<std::shared_ptr<const int>> tickets;
    bool closed = false;
};

// The one provider of a process with its scratch folder and the state the
// pipeline keeps: the queue, the pending-cleanup slot and the activity
// flags, each under its own lock (never two held together).
class Registration {
public:
    // Checks the scratch folder as register_provider does (absolute; an
    // existing directory, not a link; a canonical form in UTF-8; owned by
    // this process's user without group or other write permission) and
    // keeps its canonical form. The message is one of those of register_provider.
    static Result<std::unique_ptr<Registration>, std::string> make(std::shared_ptr<LocalOfficeLayoutProvider> provider,
                                                                   const std::filesystem::path& scratch);

    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    const std::filesystem::path& scratch() const { return scratch_; }
    LocalOfficeLayoutProvider& provider() const { return *provider_; }

    locks::PoisonMutex queue_lock;
    SerialQueue queue;  // under queue_lock
    locks::PoisonMutex pending_lock;
    std::optional<std::filesystem::path> pending;  // under pending_lock
    // `active`: a render was admitted and its outcome is not yet dispatched;
    // `retained`: a cleanup was retained in this process (never cleared).
    // Set under the activity lock at admission; read and cleared without it.
    locks::PoisonMutex activity_lock;
    std::atomic<bool> active{false};
    std::atomic<bool> retained{false};

private:
    Registration(std::filesystem::path scratch, std::shared_ptr<LocalOfficeLayoutProvider> provider)
        : scratch_(std::move(scratch)), provider_(std::move(provider)) {}
    std::filesystem::path scratch_;
    std::shared_ptr<LocalOfficeLayoutProvider> provider_;
};

// The process's registration: unset, or set once and then kept for the life
// of the process. Read without a lock (acquire).
class ProviderRegistry {
public:
    Registration* get() const { return registration_.load(std::memory_order_acquire); }
    // Installs `registration` unless one is installed already (false then,
    // and `registration` is dropped).
    bool offer(std::unique_ptr<Registration> registration);

private:
    std::atomic<Registration*> registration_{nullptr};
};

extern ProviderRegistry PROVIDER;

// Registers the process's provider: Registration::make, then offered to
// PROVIDER ("Office layout provider is already registered in this process"
// when one is). Called by quillmere_office_register.
Result<void, std::string> register_provider(std::shared_ptr<LocalOfficeLayoutProvider> provider,
                                            const std::filesystem::path& scratch);

inline constexpr std::string_view kProviderUnavailable =
    "A local Office layout provider is unavailable; no estimate was substituted";

// True once a layout provider is registered in this process.
bool available();

// What a scan worker child reports of native Office work with each heartbeat.
struct WorkerState {
    bool cancel_acknowledged = false;  // the scan's cancel flag
    bool active_or_pending = false;    // a render admitted, or a cleanup retained
};
WorkerState worker_state(Registration* registration, const control::ScanControl& control);
WorkerState worker_state(const control::ScanControl& control);  // PROVIDER's

// The folder of a retained cleanup, or none (also without a registration).
std::optional<std::filesystem::path> pending_cleanup(Registration* registration);
std::optional<std::filesystem::path> pending_cleanup();  // PROVIDER's

// ---------------------------------------------------------------- the pipeline

// Names inside a render folder.
inline constexpr std::string_view kRenderFolderPrefix = "quillmere-office-layout-";
inline constexpr std::string_view kInputCopyPrefix = "Quillmere-";
inline constexpr std::string_view kRenderedPdfName = "Rendered.pdf";
inline constexpr std::string_view kPendingRecordName = "Pending cleanup.json";
inline constexpr std::size_t kMaxPendingRecordBytes = 8192;

// Counts a Word or Excel file by native layout through the process's
// registration (count_controlled) or a given one (count_with; none is as
// unregistered). Blocks while it waits for its turn and while the provider
// renders. Returns a page count with Ok and no messages, or no page count, a
// status and one message.
scan::ReaderOutcome count_with(Registration* registration, const std::filesystem::path& path,
                                     const control::WorkControl& work, const OfficeLayoutPolicy& policy);
scan::ReaderOutcome count_controlled(const std::filesystem::path& path, const control::WorkControl& work,
                                     const OfficeLayoutPolicy& policy);

// Records a cleanup that cannot be confirmed: `retained` is set, the folder
// becomes the pending one, and, while both the folder's descriptor and its
// name still show `snapshot`, its owner mark goes (no sweep takes it) and
// "Pending cleanup.json" {"schema", "reason", "ownership"} of at most 8192
// bytes is created in it (new, 0600; an existing one stays as it is).
// Returns the failure: the stop status, else Unsupported, "Local Office
// cleanup is unconfirmed; no pages were counted".
scan::ReaderOutcome retain_pending(Registration& registration, std::filesystem::path folder, int folder_fd,
                                   const FileSnapshot& snapshot, std::string_view reason,
                                   const json::Value& ownership, const control::WorkControl& work);

}  // namespace quillmere::office_render
