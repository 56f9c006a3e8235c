// ZIP archives inside a scan: the strict directory reading, member
// extraction into private scratch files and the expansion walk that measures
// every countable member as a file of its own.
//
// Each parser thread owns one Expander. For a ".zip" job (no extension rule)
// it calls Expander::expand, which emits every member's record (relative path
// "outer.zip!/inner.zip!/b.pdf", archive source naming the outermost ZIP and
// the chain of entry names) before the archive's own record, expands nested
// ZIPs down to three levels, and keeps the scan-wide budget of 100,000
// entries and 4 GiB of declared expanded bytes. Member names are untrusted
// text: they are tested as names and never joined to a file-system path;
// extracted bytes go to scratch files named by the scratch module.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "control.h"
#include "base/io_error.h"
#include "base/result.h"
#include "base/scratch.h"
#include "platform/file_system.h"
#include "record_sender.h"
#include "scan_options.h"
#include "status.h"
#include "zip.h"

namespace quillmere::scan {
struct ArchiveSource;
struct FileRecord;
}  // namespace quillmere::scan

namespace quillmere::archive {

// ---------------------------------------------------------------------------
// Messages, kept together.

namespace msg {
inline constexpr std::string_view kDirectoryMissing = zip::kDirectoryMissing;
inline constexpr std::string_view kDirectoryLimit = zip::kDirectoryLimit;
inline constexpr std::string_view kMultiVolume = zip::kMultiVolume;
inline constexpr std::string_view kDirectoryExtent = zip::kDirectoryExtent;
inline constexpr std::string_view kInvalidCentralEntry = zip::kInvalidCentralEntry;
inline constexpr std::string_view kTruncatedCentral = zip::kTruncatedCentral;
inline constexpr std::string_view kMultiVolumeMember = zip::kMultiVolumeMember;
inline constexpr std::string_view kZip64Unsupported = zip::kZip64Unsupported;
inline constexpr std::string_view kTruncatedExtra = zip::kTruncatedExtra;
inline constexpr std::string_view kCountMismatch = zip::kCountMismatch;
inline constexpr std::string_view kLocalHeaderMismatch = zip::kLocalHeaderMismatch;
inline constexpr std::string_view kLocalNameMismatch = zip::kLocalNameMismatch;
inline constexpr std::string_view kDataExtent = zip::kDataExtent;
inline constexpr std::string_view kExpandedEntryLimit = zip::kOutputLimit;
inline constexpr std::string_view kChecksumMismatch = "ZIP entry checksum or length mismatch";
inline constexpr std::string_view kDirectoryMismatch = "ZIP directory mismatch";
inline constexpr std::string_view kEncryptedMetadataMismatch = "Encrypted ZIP metadata mismatch";
inline constexpr std::string_view kNotVerified = "ZIP password or contents could not be verified";
inline constexpr std::string_view kEncryptedChecksumMismatch = "Encrypted ZIP checksum or length mismatch";
inline constexpr std::string_view kUnsupportedEncryption = "Unsupported ZIP encryption or compression";
inline constexpr std::string_view kWrongPassword = "Password did not unlock this ZIP entry";
inline constexpr std::string_view kContentsNotVerified = "ZIP contents could not be verified";
inline constexpr std::string_view kStopped = "ZIP expansion stopped: {}";
inline constexpr std::string_view kTimeLimit = "ZIP expansion time limit";

inline constexpr std::string_view kNestingLimit = "ZIP nesting limit (three levels)";
inline constexpr std::string_view kEntryLimit = "ZIP scan entry limit (100,000)";
inline constexpr std::string_view kUnsafeName = "Unsafe, oversized or repeated ZIP entry name";
inline constexpr std::string_view kLinkEntry = "ZIP links and special entries are not followed";
inline constexpr std::string_view kEncryptedEntry = "Encrypted ZIP entry";
inline constexpr std::string_view kUnsupportedCompression = "Unsupported ZIP compression";
inline constexpr std::string_view kSizeLimit = "ZIP expanded-size or compression-ratio limit";
inline constexpr std::string_view kSourceChanged = "Source ZIP changed during expansion";
inline constexpr std::string_view kNoFiles = "ZIP contains no files";
inline constexpr std::string_view kInvalidEntryName = "[invalid entry {}]";
}  // namespace msg

// ---------------------------------------------------------------------------
// Limits.

inline constexpr std::uint64_t kMemberSizeLimit = 536870912;     // 512 MiB per member
inline constexpr std::uint64_t kRatioFloor = 1048576;            // 1 MiB: no ratio test below
inline constexpr std::uint64_t kRatioLimit = 1000;               // expanded : compressed
inline constexpr std::uint64_t kScanBytesLimit = 4294967296;     // 4 GiB declared per scan
inline constexpr std::uint64_t kScanEntryLimit = 100000;         // entries per scan
inline constexpr int kNestingLimit = 3;                          // the top-level ZIP is depth 0
inline constexpr std::size_t kMaxNameChars = 4096;               // Unicode scalar values
inline constexpr std::size_t kChunk = 65536;                     // extraction step

// ---------------------------------------------------------------------------
// Failures.

// Why a member or an archive could not be read: the warning text and the
// status its record receives.
struct Failure {
    std::string message;
    scan::Status status = scan::Status::Damaged;
    bool operator==(const Failure&) const = default;
};

// From an operating-system I/O error: Inaccessible, the error's text.
Failure from_io(const io::Error& error);
// Damaged, from a fixed text or an I/O error's text.
Failure damaged(std::string_view message);
Failure damaged(const io::Error& error);
// ResourceLimit, from a fixed text.
Failure limited(std::string_view message);

template <class T>
using Result = quillmere::Result<T, Failure>;

// ---------------------------------------------------------------------------
// Reading layer.

// One central-directory record (name, raw name, sizes, header offset, CRC,
// flags, method; `modified_unix_ms()` by the DOS time rule; `mode()` the Unix
// mode word).
using Entry = zip::Entry;

// The directory of an open archive file; its directory offset is the data
// limit of every member.
Result<zip::Archive> directory(std::shared_ptr<zip::Input> file);

Result<std::string> decode_name(std::string_view raw, bool utf8);
std::optional<std::uint64_t> dos_time(std::uint16_t time, std::uint16_t date);

// True when a slash-normalised name may be used as a member path: not empty,
// at most 4,096 characters, no leading "/", no ":", no control characters
// (below U+0020, U+007F, U+0080 to U+009F), no component "." or "..".
bool safe_name(std::string_view name);

// Validates the local header of entry `index` and gives its data offset.
Result<std::uint64_t> entry_data(const zip::Archive& archive, std::size_t index);

// The expansion timer of one top-level ZIP, shared by the ZIPs nested in it.
// Time spent measuring members and handing records on is excluded.
class Timer {
public:
    Timer(control::ScanControl control, control::Duration limit);

    // Resource stop, then cancel ("ZIP expansion stopped: {}"), then the
    // charged time above the limit ("ZIP expansion time limit", Timeout).
    Result<void> check() const;
    // Adds time not charged to the expansion.
    void exclude(std::chrono::nanoseconds elapsed) { excluded_ += elapsed; }
    std::chrono::nanoseconds charged() const;
    control::Instant now() const { return control_.now(); }
    const control::ScanControl& control() const { return control_; }

    // Hands a copy of the record to the collector: marks coverage failed for
    // a record with a coverage issue, then sends (blocking while the channel
    // is full). The time spent is excluded. A closed channel gives the fatal
    // error "Result consumer closed".
    io::Result<void> emit(const scan::FileRecord& record, scan::RecordSender& sender);

private:
    control::ScanControl control_;
    control::Instant started_;
    std::chrono::nanoseconds excluded_{0};
    std::optional<std::chrono::nanoseconds> limit_;  // none: too large to reach
};

// Writes the expanded bytes of a plain (stored or deflate) member into the
// scratch file: 64 KiB steps, the timer checked before each, at most
// min(size, 512 MiB) bytes, CRC-32 and lengths checked at the end.
Result<void> extract(const zip::Archive& archive, std::size_t index, int scratch_fd,
                     const std::filesystem::path& scratch_path, const Timer& timer);

// The same for an encrypted member, through the decompressor archive (a
// second archive object over its own reading of the same file) with the
// document password's bytes. `entry` and `data_limit` come from the walk's
// own directory reading.
Result<void> extract_encrypted(const zip::Archive& decompressor, std::size_t index, const Entry& entry,
                               std::uint64_t data_limit, std::string_view password, int scratch_fd,
                               const std::filesystem::path& scratch_path, const Timer& timer);

// The decompressor's error kinds: unsupported feature, invalid password, any other.
Failure zip_failure(const zip::Error& error);

// ---------------------------------------------------------------------------
// Expansion.

// The scan-wide budget, shared by every parser thread's expander.
struct Budget {
    // Declared uncompressed sizes of all members admitted for extraction
    // (within their size and ratio limits, local header checked).
    std::atomic<std::uint64_t> expanded_bytes{0};
    // ZIP entries visited, in every archive at every depth.
    std::atomic<std::uint64_t> entry_count{0};

    // Counts one entry and gives the new count.
    std::uint64_t count_entry() { return entry_count.fetch_add(1, std::memory_order_relaxed) + 1; }
    // Adds `size` when the total stays within 4 GiB (compare-and-swap; never given back).
    bool admit(std::uint64_t size);
};

// The top-level ZIP as discovered, tested again during expansion.
struct Source {
    std::filesystem::path zip_path;
    platform::Metadata expected;
    const platform::FileSystem* fs = nullptr;

    // "Source ZIP changed during expansion" (ChangedDuringRead) unless the
    // path is still the same regular file (size, modification time).
    Result<void> check() const;
};

class Expander {
public:
    // One per parser thread. `scratch_parent` is the scan's scratch folder
    // (none: the system temporary folder).
    static Expander with_budget(std::optional<std::filesystem::path> scratch_parent, const scan::ScanOptions& options,
                                std::shared_ptr<Budget> budget, const scan::Environment& env = {});

    Expander(Expander&&) noexcept = default;
    Expander& operator=(Expander&&) noexcept = default;
    ~Expander() = default;  // the scratch folder goes with its contents

    // Walks the ZIP at `zip_path` (its discovery metadata and prefilled
    // record given), emitting every member record and then the archive's own
    // record through `sender`. Gives true when every member, nested archives
    // included, was inventoried; false when the walk stopped or left a ZIP
    // member unexpanded. A fatal error (the record channel closed, or the
    // metadata of a fresh scratch file unreadable) ends the parser thread.
    io::Result<bool> expand(const std::filesystem::path& zip_path, const platform::Metadata& metadata,
                            scan::FileRecord record, scan::RecordSender& sender);

    // Walks one archive file at `depth` (0 for the top-level ZIP).
    io::Result<bool> nested(const std::filesystem::path& archive_path, scan::FileRecord container,
                            const scan::ArchiveSource& parent, const Source& source, int depth, Timer& timer,
                            scan::RecordSender& sender);

    // The scratch folder ("quillmere-zip-" + 6 random), made at first use.
    io::Result<std::filesystem::path> scratch();

private:
    Expander() = default;
    struct Walk;
    io::Result<bool> walk_entries(Walk& walk);
    Result<scratch::File> extract_member(Walk& walk, std::size_t index, const std::string& ext);

    std::optional<std::filesystem::path> scratch_parent_;
    scratch::Folder scratch_folder_;
    scan::ScanOptions options_;
    scan::Environment env_;
    std::shared_ptr<Budget> budget_;
};

}  // namespace quillmere::archive
