// PDF measurement: the declared page count, the page sizes and the
// diagnostics of one PDF file, read through qpdf.
//
// The engine side (namespace quillmere::pdf) checks the password and the
// path, calls the native entry point with its own stop callback, cleans the
// native diagnostics, maps the native status to a file status and tests the
// work control once more when the call returns. The native side
// (quillmere_pdf_measure and its two narrower forms) lets one PDF operation
// run at a time in the process, runs it under the caller's stop callback and
// the resource governor (pdf/governor.h), and turns every exception into an
// outcome code and a message; nothing is thrown across it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The result record of one native call. Field order and widths are fixed.
struct quillmere_pdf_result {
    uint64_t pages;               // the page count; 0 unless status is 0 or 1
    uint64_t diagnostics_length;  // bytes written into the diagnostics buffer
    uint32_t status;              // a quillmere_pdf_status code
    uint32_t truncated;           // 1 when a diagnostic did not fit
};

enum quillmere_pdf_status {
    QUILLMERE_PDF_COUNTED = 0,
    QUILLMERE_PDF_COUNTED_WITH_WARNINGS = 1,
    QUILLMERE_PDF_PASSWORD_REQUIRED = 2,
    QUILLMERE_PDF_DAMAGED = 3,
    QUILLMERE_PDF_SYSTEM_ERROR = 4,
    QUILLMERE_PDF_CANCELLED = 5,
    QUILLMERE_PDF_DEADLINE_EXCEEDED = 6,
    QUILLMERE_PDF_RESOURCE_LIMIT = 7,
    QUILLMERE_PDF_UNEXPECTED = 8,
};

// Returns 0 to go on, or the status that stops the operation (5, 6 or 7).
typedef int (*quillmere_pdf_stop_callback)(void* context, int phase);
// One page's width and height in PDF points.
typedef void (*quillmere_pdf_page_size_callback)(void* context, double width, double height);

// Opens `path` (a NUL-terminated path) with `password` (NUL-terminated; null
// for none, "" for the empty password), reads the declared page count and,
// when `page_size` is not null, reports every page's size in page-tree order.
// A walk that reached the end of the page tree gives the page count; a
// declared count that differs, or one that is missing or not an integer,
// makes the result status 1 with a diagnostic, or 3 when the walk found no
// page, and a /Kids cycle is status 3. A page, /Pages node or /Kids array
// that the tree names more than once counts each naming, with status 1; so
// does a page or a node with kids taken by its keys against its /Type, and a
// kid that is no page. Where a tree deeper than the walk may go, the hold
// budget or a qpdf error ended the walk, the declared count stands with
// status 1; without a walk it stands as read. A count that stands may not
// pass what the file can hold (status 3, or 7 past what a walk could check).
// qpdf's warnings are kept on every outcome but a stop; a count with any,
// those the walk met included, is status 1.
// Diagnostics are written into `diagnostics` (at most `capacity` bytes, no
// NUL terminator), one per line; the password never appears in them.
void quillmere_pdf_measure(const char* path, const char* password, quillmere_pdf_stop_callback stop,
                           void* stop_context, quillmere_pdf_page_size_callback page_size, void* page_size_context,
                           struct quillmere_pdf_result* result, unsigned char* diagnostics, size_t capacity);
// quillmere_pdf_measure without page sizes.
void quillmere_pdf_count_password(const char* path, const char* password, quillmere_pdf_stop_callback stop,
                                  void* stop_context, struct quillmere_pdf_result* result,
                                  unsigned char* diagnostics, size_t capacity);
// quillmere_pdf_measure without password and page sizes.
void quillmere_pdf_count(const char* path, quillmere_pdf_stop_callback stop, void* stop_context,
                         struct quillmere_pdf_result* result, unsigned char* diagnostics, size_t capacity);

#ifdef __cplusplus
}  // extern "C"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control.h"
#include "paper_sizes.h"
#include "status.h"

namespace quillmere::pdf {

// The diagnostics buffer handed to the native side.
inline constexpr std::size_t kDiagnosticsCapacity = 8192;
// The longest password passed on.
inline constexpr std::size_t kMaxPasswordBytes = 1024;

inline constexpr std::string_view kInvalidPassword = "Unsupported password length or character";
inline constexpr std::string_view kPathContainsNul = "Path contains NUL";
inline constexpr std::string_view kTruncatedMark = " [diagnostics truncated]";
inline constexpr std::string_view kRedacted = "[redacted]";
// Followed by the status name ("PDF processing stopped: Timeout").
inline constexpr std::string_view kStoppedPrefix = "PDF processing stopped: ";

// The native side's own messages.
inline constexpr std::string_view kNegativeCount = "PDF page count is negative";
inline constexpr std::string_view kMissingCount = "PDF page count is missing or not an integer";
inline constexpr std::string_view kGovernorStopped = "Native PDF operation stopped";
inline constexpr std::string_view kGovernorLimit = "Native PDF operation resource limit exceeded";
inline constexpr std::string_view kCancelledMessage = "PDF processing cancelled";
inline constexpr std::string_view kDeadlineMessage = "PDF processing deadline exceeded";
inline constexpr std::string_view kStoppedMessage = "PDF processing stopped";
inline constexpr std::string_view kAllocationFailed = "Native PDF allocation failed";
inline constexpr std::string_view kUnexpectedException = "Unexpected native PDF exception";
inline constexpr std::string_view kInvalidCall = "Invalid native PDF call";
// Followed by the hold budget ("128 MiB").
inline constexpr std::string_view kMemoryLimit = "Native PDF operation memory limit exceeded: ";
// The page walk cut at the hold budget, which leaves the declared count
// unchecked: kWalkMemoryLimit, the budget, " after {n} pages" (" page" for
// one).
inline constexpr std::string_view kWalkMemoryLimit =
    "PDF page count not checked: the page walk stopped at the native PDF memory limit of ";
// A page walk that reached every node finds the pages; a declared count that
// differs: kCountDisagrees, the pages found, " pages found)" (" page found)"
// for one).
inline constexpr std::string_view kCountDisagrees = "PDF page count disagrees with its page tree (";
inline constexpr std::string_view kPageTreeCycle = "PDF page tree contains a cycle";
// A page that the tree names more than once, or a /Pages node or /Kids
// array entered more than once, counts each time it is named.
inline constexpr std::string_view kPageRepeated = "PDF page tree names a page more than once";
// A dictionary without kids that is a page by its own /Parent, /Contents or
// /MediaBox, whatever its /Type.
inline constexpr std::string_view kPageMistyped = "PDF page tree holds a page whose /Type is not /Page";
// A node with an array of kids typed other than /Pages (an untyped one is
// taken as /Pages without a word).
inline constexpr std::string_view kPagesMistyped = "PDF page tree holds a node with kids whose /Type is not /Pages";
// A kid that is neither a page nor a node with kids: the walk passes over it.
inline constexpr std::string_view kKidsPassedOver = "PDF page tree names kids that are not pages";
// A walk that a tree deeper than it may go leaves unfinished: kPageTreeTooDeep,
// kMaxPageTreeDepth, " levels". The declared count stands, not certain.
inline constexpr std::string_view kPageTreeTooDeep = "PDF page tree exceeds the page walk's limit of ";
// Where no walk could check the declared count, it may not pass what the file
// holds: its cross-reference objects, and what a walk could have checked.
inline constexpr std::string_view kCountExceedsObjects = "PDF page count exceeds the document's objects";
// Followed by kMaxPageVisits and " pages".
inline constexpr std::string_view kCountPastWalkLimit = "PDF page count exceeds the page walk's limit of ";

// Limits of the native side.
inline constexpr std::uint32_t kMaxPageVisits = 500000;
inline constexpr std::size_t kMaxPageTreeDepth = 128;
inline constexpr std::size_t kMaxWarnings = 64;
inline constexpr std::size_t kReadSlice = 65536;
// check() reads the clock of a deadline on every this-many-th call.
inline constexpr std::uint32_t kClockInterval = 16;

// The result of one native call as the engine sees it.
struct NativeCount {
    // Present only for native status 0 or 1 when the work control did not
    // stop during or after the call.
    std::optional<std::uint64_t> pages;
    scan::Status status = scan::Status::Damaged;
    // The cleaned native diagnostic (when not empty), then the stop message
    // of the final re-test (when the work control stopped).
    std::vector<std::string> diagnostics;
};

// The result of measure(): the pages with their paper-size breakdown.
struct Measurement {
    // Present exactly when the native count has pages; the breakdown then
    // accounts for exactly that many pages.
    std::optional<std::pair<std::uint64_t, paper_sizes::PaperSizes>> counted;
    scan::Status status = scan::Status::Damaged;
    std::vector<std::string> diagnostics;
};

// The PDF reader of the scan: the count, the paper sizes of the pages and
// the diagnostics. `password` holds the scan password's bytes, if any.
Measurement measure(const std::filesystem::path& path, const control::WorkControl& work,
                    std::optional<std::string_view> password);

// The one call into the native side. With a sink, every page size the
// native walk reports is added to it (PaperSizes::page) before this returns.
// The operation may hold a quarter of the memory budget the scan's monitor
// watches, at most governor::kHoldBudget (governor::hold_for). The time it
// waits for its turn at the one-at-a-time native gate moves `work`'s
// deadline later by as much (WorkControl::defer), so a file's time limit
// runs from the start of its own native operation; a cancel or a resource
// stop still ends the wait at once.
NativeCount read_pdf(const std::filesystem::path& path, const control::WorkControl& work,
                     std::optional<std::string_view> password, paper_sizes::PaperSizes* sink);

// qpdf's version text as the installed library reports it (UTF-8, invalid
// sequences replaced).
std::string version();

// The stop callback handed to the native side; `context` is a
// control::WorkControl. 7 resource stop, 5 cancelled, 6 deadline reached,
// else 0. The flags are read on every call; the deadline's clock on every
// call in the gate phase (the first of each operation) and otherwise on
// every kClockInterval-th call of the thread.
int check(void* context, int phase) noexcept;
// The page-size callback; `context` is a paper_sizes::PaperSizes.
void page_size(void* context, double width, double height) noexcept;

// The first entry of NativeCount::diagnostics from the bytes the native side
// wrote: every occurrence of a non-empty password replaced by kRedacted,
// decoded as UTF-8 (invalid sequences replaced), trimmed, with kTruncatedMark
// appended when the native side had to cut.
std::string clean_diagnostics(std::string_view bytes, bool truncated, std::optional<std::string_view> password);

// The file status of a native status code.
scan::Status status_of(std::uint32_t native_status);

// quillmere_pdf_measure with another budget for the memory the operation
// may hold (pdf/governor.h); the C entry points use governor::kHoldBudget,
// read_pdf the hold of the scan's budget.
void measure_native(std::uint64_t hold_budget, const char* path, const char* password,
                    quillmere_pdf_stop_callback stop, void* stop_context, quillmere_pdf_page_size_callback page_size,
                    void* page_size_context, quillmere_pdf_result* result, unsigned char* buffer,
                    std::size_t capacity);

}  // namespace quillmere::pdf

#endif  // __cplusplus
