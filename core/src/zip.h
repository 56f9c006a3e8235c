// The ZIP core: a strict reader of single-volume ZIP archives over a
// random-access input, shared by archive expansion and the Office package
// reader.
//
// Reading an archive:
//   auto input = std::make_shared<zip::FdInput>(fd);     // pread, no shared offset
//   QM_TRY(zip::Archive archive, zip::Archive::open(input));
//   for (std::size_t i = 0; i < archive.entries().size(); ++i) ...
//   QM_TRY(zip::EntryReader reader, archive.open_entry(i, zip::ReadOptions{}));
//   while ((n = reader.read(buffer)) > 0) ...          // buffer of at most 64 KiB
//
// The directory must be exactly where its end record says: the end record
// reaches the end of the file (its comment included; bytes after it are
// refused as unsupported), the central directory fills exactly the space
// between its offset and the end record, and it holds exactly the declared
// number of records. ZIP64, multi-volume archives and more than 10,000
// entries are refused.
//
// Entry data is read through its local header (which must agree with the
// central record), inside the data extent (before the central directory),
// decrypted (traditional PKWARE or WinZip AES AE-1/AE-2 with 128/192/256-bit
// keys; the AES authentication code is always verified), inflated (raw
// deflate) under an output limit, and checked against its CRC-32 and sizes
// when it ends. No single read of the input asks for more than 64 KiB, so a
// governed input can test its work control between reads.
//
// Nothing here throws; every failure is a zip::Error value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "base/result.h"

namespace quillmere::zip {

// ---------------------------------------------------------------------------
// Format constants.

inline constexpr std::uint32_t kEndSignature = 0x06054b50;
inline constexpr std::uint32_t kCentralSignature = 0x02014b50;
inline constexpr std::uint32_t kLocalSignature = 0x04034b50;
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
inline constexpr std::uint32_t kZip64Marker = 0xFFFFFFFF;
inline constexpr std::size_t kEndRecordSize = 22;
inline constexpr std::size_t kMaxCommentSize = 65535;
inline constexpr std::size_t kTailWindow = kEndRecordSize + kMaxCommentSize;  // 65,557
inline constexpr std::size_t kCentralHeaderSize = 46;
inline constexpr std::size_t kLocalHeaderSize = 30;
inline constexpr std::uint32_t kMaxEntries = 10000;
inline constexpr std::uint32_t kMaxDirectorySize = 16777216;  // 16 MiB
inline constexpr std::uint16_t kZip64ExtraId = 0x0001;
inline constexpr std::uint16_t kAesExtraId = 0x9901;

// The largest single read of the input and of entry data.
inline constexpr std::size_t kMaxRead = 65536;
// The compressed-input buffer of an entry reader.
inline constexpr std::size_t kInputBuffer = 32768;

inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;
inline constexpr std::uint16_t kMethodAes = 99;

inline constexpr std::uint16_t kFlagEncrypted = 0x0001;
inline constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
inline constexpr std::uint16_t kFlagStrongEncryption = 0x0040;
inline constexpr std::uint16_t kFlagUtf8 = 0x0800;

// ---------------------------------------------------------------------------
// Errors.

enum class ErrorKind : std::uint8_t {
    Io,            // the input failed; `io` holds its error
    Damaged,       // malformed archive structure or entry data (corrupt deflate stream)
    Limit,         // a bound was exceeded: entry count, directory size, ZIP64, the output limit
    Unsupported,   // a compression method or encryption scheme this reader does not handle
    Password,      // encrypted entry without a password, or a password its header check refuses
    Verification,  // at the end of an entry: AES authentication code, or the CRC-32 of unauthenticated data, wrong
    Checksum,      // at the end of an AES entry whose authentication code verified: its CRC-32 is wrong
    Length,        // at the end of an entry: output length or consumed input differs from the record
};

struct Error {
    ErrorKind kind = ErrorKind::Damaged;
    std::string message;
    std::optional<io::Error> io;  // the input's error, for kind Io

    static Error damaged(std::string message) { return Error{ErrorKind::Damaged, std::move(message), std::nullopt}; }
    static Error limit(std::string message) { return Error{ErrorKind::Limit, std::move(message), std::nullopt}; }
    static Error from_io(io::Error error);
};

template <class T>
using Result = quillmere::Result<T, Error>;

// The messages of the directory and local-header checks.
inline constexpr std::string_view kDirectoryMissing = "ZIP directory missing";
inline constexpr std::string_view kDataAfterEnd = "ZIP data after the end record";
inline constexpr std::string_view kDirectoryLimit = "ZIP directory limit; ZIP64 is unsupported";
inline constexpr std::string_view kMultiVolume = "Multi-volume ZIP is unsupported";
inline constexpr std::string_view kDirectoryExtent = "Invalid ZIP directory extent";
inline constexpr std::string_view kInvalidCentralEntry = "Invalid central directory entry";
inline constexpr std::string_view kTruncatedCentral = "Truncated central directory";
inline constexpr std::string_view kMultiVolumeMember = "Multi-volume ZIP member";
inline constexpr std::string_view kZip64Unsupported = "ZIP64 is unsupported";
inline constexpr std::string_view kTruncatedExtra = "Truncated ZIP extra field";
inline constexpr std::string_view kCountMismatch = "Central directory count mismatch";
inline constexpr std::string_view kLocalHeaderMismatch = "ZIP local header mismatch";
inline constexpr std::string_view kLocalNameMismatch = "ZIP local name mismatch";
inline constexpr std::string_view kDataExtent = "ZIP member exceeds data extent";
inline constexpr std::string_view kOutputLimit = "ZIP expanded entry limit";

// ---------------------------------------------------------------------------
// Input.

// A random-access byte source. One archive and its entry readers use it from
// one thread at a time.
class Input {
public:
    virtual ~Input() = default;
    // The length of the file.
    virtual io::Result<std::uint64_t> length() = 0;
    // Reads up to buffer.size() bytes at `offset` (callers never ask for more
    // than kMaxRead). Returns 0 only at or past the end of the file.
    virtual io::Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) = 0;
};

// An input over an open file descriptor, read with pread so that it never
// moves (or depends on) the descriptor's file offset. Does not own the
// descriptor unless told to.
class FdInput final : public Input {
public:
    explicit FdInput(int fd, bool owned = false) : fd_(fd), owned_(owned) {}
    ~FdInput() override;
    FdInput(const FdInput&) = delete;
    FdInput& operator=(const FdInput&) = delete;

    int fd() const { return fd_; }
    io::Result<std::uint64_t> length() override;
    io::Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override;

private:
    int fd_;
    bool owned_;
};

// An input over bytes in memory (tests, fuzzing, small nested data).
class MemoryInput final : public Input {
public:
    explicit MemoryInput(std::string bytes) : bytes_(std::move(bytes)) {}
    io::Result<std::uint64_t> length() override { return static_cast<std::uint64_t>(bytes_.size()); }
    io::Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override;

private:
    std::string bytes_;
};

// Reads exactly buffer.size() bytes at `offset`, in reads of at most
// kMaxRead; a file that ends early gives the error "failed to fill whole
// buffer".
io::Result<void> read_exact(Input& input, std::uint64_t offset, std::span<std::uint8_t> buffer);

// ---------------------------------------------------------------------------
// Little-endian fields and the raw records, for callers that validate a
// directory by rules of their own before opening it.

inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The end-of-central-directory record that reaches exactly to the end of the
// file, found by the backward search over the last 65,557 bytes.
struct EndRecord {
    std::uint64_t file_length = 0;
    std::uint64_t position = 0;  // file offset of the record's signature
    std::uint16_t disk = 0;
    std::uint16_t directory_disk = 0;
    std::uint16_t disk_entries = 0;
    std::uint16_t total_entries = 0;
    std::uint32_t directory_size = 0;
    std::uint32_t directory_offset = 0;
    std::uint16_t comment_length = 0;
    bool zip64_locator = false;  // the ZIP64 locator signature stands 20 bytes before the record
};

// Reads the file's length and its tail window and searches it backwards.
// Errors: kind Io (length or read); Unsupported "ZIP data after the end
// record" when no record's comment ends at the end of the file but one
// ends before it and its directory ends exactly where it begins (a trailing
// newline, say: the archive is whole, the bytes after it are refused);
// otherwise Damaged "ZIP directory missing" (a file shorter than 22 bytes,
// or no end record, as in a truncated file).
Result<EndRecord> find_end_record(Input& input);

// The fixed part of one central-directory record, read from 46 bytes.
struct CentralHeader {
    std::uint16_t version_made_by = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    std::uint32_t crc32 = 0;
    std::uint32_t compressed_size = 0;
    std::uint32_t size = 0;
    std::uint16_t name_length = 0;
    std::uint16_t extra_length = 0;
    std::uint16_t comment_length = 0;
    std::uint16_t disk_start = 0;
    std::uint32_t external_attributes = 0;
    std::uint32_t header_offset = 0;

    // None when fewer than 46 bytes remain at `position` or the signature differs.
    static std::optional<CentralHeader> parse(std::span<const std::uint8_t> directory, std::size_t position);
    std::size_t record_size() const {
        return kCentralHeaderSize + name_length + extra_length + comment_length;
    }
};

// The verdict on an extra field walked as (id, size, data) records: each
// record's 4-byte header must fit, id 0x0001 (ZIP64) is refused, and its data
// must fit; the records tile the field exactly.
enum class ExtraCheck : std::uint8_t { Ok, Truncated, Zip64 };
ExtraCheck check_extra(std::span<const std::uint8_t> extra);

// ---------------------------------------------------------------------------
// Names and times.

// Code page 437: bytes below 0x80 stay themselves, the upper half maps
// through the IBM table (0x80 -> U+00C7 ... 0xFF -> U+00A0). Never fails.
std::string decode_cp437(std::string_view bytes);
// An entry name: UTF-8 when the flag is set (invalid bytes fail, kind
// Damaged, with the validator's text: "invalid utf-8 sequence of {} bytes
// from index {}" or "incomplete utf-8 byte sequence from index {}"), else
// code page 437.
Result<std::string> decode_name(std::string_view raw, bool utf8);

// DOS time and date read as a wall-clock time in the machine's local time
// zone: milliseconds since 1970-01-01 UTC, or none for an invalid date or
// time, a local time skipped or repeated by a daylight-saving change, or an
// instant before 1970.
std::optional<std::uint64_t> dos_time(std::uint16_t time, std::uint16_t date);

// CRC-32 (the ZIP polynomial), continued from `crc` (0 to start).
std::uint32_t crc32(std::uint32_t crc, std::span<const std::uint8_t> bytes);

// ---------------------------------------------------------------------------
// Directory.

// WinZip AES parameters from the 0x9901 extra record.
struct AesInfo {
    std::uint16_t version = 0;   // 1 = AE-1, 2 = AE-2
    std::uint8_t strength = 0;   // 1 = 128, 2 = 192, 3 = 256-bit key
    std::uint16_t method = 0;    // the compression method of the encrypted data
};

// One central-directory record, in directory order.
struct Entry {
    std::string name;      // decoded (UTF-8 or code page 437)
    std::string raw_name;  // the name bytes as stored
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;
    std::uint64_t header_offset = 0;
    std::uint32_t crc32 = 0;
    std::uint32_t external_attributes = 0;
    std::uint16_t version_made_by = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    std::optional<AesInfo> aes;  // a well-formed AES extra record, when present

    bool encrypted() const { return (flags & kFlagEncrypted) != 0; }
    bool utf8() const { return (flags & kFlagUtf8) != 0; }
    // Host system of the "version made by" field (0 MS-DOS, 3 Unix, ...).
    std::uint8_t host_system() const { return static_cast<std::uint8_t>(version_made_by >> 8); }
    // The Unix mode word: external attributes shifted right by 16.
    std::uint32_t mode() const { return external_attributes >> 16; }
    // The compression method after resolving the AES wrapper.
    std::uint16_t effective_method() const { return method == kMethodAes && aes ? aes->method : method; }
    // zip::dos_time of the entry's time and date.
    std::optional<std::uint64_t> modified_unix_ms() const { return zip::dos_time(dos_time, dos_date); }
};

// What an entry reader checks and allows.
struct ReadOptions {
    // Tried on encrypted entries; without it they are refused (kind Password).
    std::optional<std::string_view> password;
    // More output than this fails with kind Limit and kOutputLimit, at the
    // read that passes it, before those bytes are handed out.
    std::uint64_t limit = UINT64_MAX;
    // At the end the output must equal the declared size, stored data must
    // be exactly that long, and a deflate stream must have used exactly the
    // compressed data (kind Length). The CRC-32 is checked either way, except
    // for AES entries that record no CRC (method 99, CRC 0).
    bool exact_length = true;
};

class EntryReader;

// An open archive: its directory and the input it reads.
class Archive {
public:
    // Reads the end record and the central directory. Errors, in the order
    // they are tested: kind Io; Unsupported kDataAfterEnd or Damaged
    // kDirectoryMissing (find_end_record); Limit
    // kDirectoryLimit (over 10,000 entries, directory over 16 MiB, ZIP64
    // offset marker or locator); Damaged kMultiVolume; Damaged
    // kDirectoryExtent; then per record Damaged kInvalidCentralEntry,
    // kTruncatedCentral, kMultiVolumeMember, Limit kZip64Unsupported (sizes,
    // offset or extra record), Damaged kTruncatedExtra, the UTF-8 text of an
    // invalid flagged name; finally Damaged kCountMismatch.
    static Result<Archive> open(std::shared_ptr<Input> input);

    const std::vector<Entry>& entries() const { return entries_; }
    // Offset of the central directory: the data limit of every member.
    std::uint64_t directory_offset() const { return directory_offset_; }
    const EndRecord& end_record() const { return end_; }
    Input& input() const { return *input_; }

    // The first entry whose decoded name is exactly `name`.
    std::optional<std::size_t> find(std::string_view name) const;

    // Validates the entry's local header against its central record and
    // returns the offset of its data. Errors: kind Io (header or name read,
    // "failed to fill whole buffer" for a short file); Damaged
    // kLocalHeaderMismatch (signature, method, or flags that differ in more
    // than the UTF-8 bit of an all-ASCII name); Limit kZip64Unsupported
    // (local sizes); Damaged kLocalNameMismatch; Damaged kDataExtent (data
    // reaching past the data limit).
    Result<std::uint64_t> data_offset(std::size_t index) const;

    // The CRC-32 and sizes the entry's local header records, with the
    // offset of its data: data_offset's checks, and its errors.
    struct LocalHeader {
        std::uint64_t data = 0;
        std::uint32_t crc32 = 0;
        std::uint32_t compressed_size = 0;
        std::uint32_t size = 0;
    };
    Result<LocalHeader> local_header(std::size_t index) const;

    // Opens the entry's data as a checked stream: data_offset, then the
    // encryption header (kind Password for a missing or refused password;
    // Unsupported for strong encryption, an unknown AES version or strength,
    // or a method other than stored and deflate; Damaged for a malformed AES
    // record or data too short for its header).
    Result<EntryReader> open_entry(std::size_t index, const ReadOptions& options) const;

private:
    Archive() = default;
    std::shared_ptr<Input> input_;
    std::vector<Entry> entries_;
    std::vector<std::uint32_t> by_name_;  // entry indices sorted by name
    EndRecord end_;
    std::uint64_t directory_offset_ = 0;
};

// The plain bytes of one entry. Movable, not copyable; keeps its input alive.
class EntryReader {
public:
    EntryReader(EntryReader&&) noexcept;
    EntryReader& operator=(EntryReader&&) noexcept;
    ~EntryReader();

    // Up to buffer.size() plain bytes into a non-empty buffer (at most
    // kMaxRead per call is the intended use). 0 means the end, after every
    // end check passed. After an error the reader stays failed and repeats
    // that error.
    // Errors: kind Io (input), Damaged (corrupt deflate stream), Limit
    // (kOutputLimit), Verification (authentication code, or the CRC-32 of an
    // entry without one), Checksum (the CRC-32 of data whose authentication
    // code verified), Length.
    Result<std::size_t> read(std::span<std::uint8_t> buffer);

    const Entry& entry() const;
    std::uint64_t data_offset() const;
    // The compression method of the data (after the AES wrapper).
    std::uint16_t method() const;
    // Plain bytes handed out so far.
    std::uint64_t produced() const;
    // After the end (read gave 0): the output was exactly the declared size
    // and the data ended exactly at the declared compressed size, as
    // ReadOptions::exact_length requires.
    bool exact() const;

private:
    friend class Archive;
    struct State;
    explicit EntryReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace quillmere::zip
