/*
 * Locates a ZIP archive's directory through positional reads on an Input and streams entries out
 * decrypted, inflated and checked. Archive::open reads the end record, then the whole central
 * directory, and builds the entries and a name index. open_entry compares the local header with
 * the central record, prepares cipher and inflater in an EntryReader::State and returns the
 * reader. A read then takes payload bytes through decryption and inflation into the CRC. The end
 * checks run in the read that yields no more bytes, so a caller must read until 0 comes back
 * before relying on the data.
 */
#include "zip.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/files.h"
#include "base/paths.h"

namespace quillmere::zip {

Error Error::from_io(io::Error error) {
    // The text is taken first because the next line moves `error` into the result.
    std::string text = error.text();
    return Error{ErrorKind::Io, std::move(text), std::move(error)};
}

namespace {

Err<Error> fail(ErrorKind kind, std::string_view message) {
    return Err<Error>{Error{kind, std::string(message), std::nullopt}};
}
Err<Error> fail_io(io::Error error) { return Err<Error>{Error::from_io(std::move(error))}; }

}  // namespace

// ---------------------------------------------------------------------------
// Inputs.

FdInput::~FdInput() {
    // A descriptor that is not owned stays with the caller; an owned one is handed to a temporary
    // files::Fd that is destroyed at once.
    if (owned_ && fd_ >= 0) files::Fd closer(fd_);
}

io::Result<std::uint64_t> FdInput::length() {
    QM_TRY(struct stat st, files::fstat_fd(fd_));
    // st_size is signed, so a negative value would turn into a huge unsigned length in the cast
    // below.
    if (st.st_size < 0) return io::fail(io::Error::other("negative file size"));
    return static_cast<std::uint64_t>(st.st_size);
}

// May return fewer bytes than asked for, since one call is capped at kMaxRead; read_exact loops
// for callers that need the full count.
io::Result<std::size_t> FdInput::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    return files::pread_some(fd_, buffer.first(std::min(buffer.size(), kMaxRead)), offset);
}

io::Result<std::size_t> MemoryInput::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    // An offset at or past the end reads as 0 bytes, the end-of-input signal, and the check keeps
    // the subtraction below from wrapping.
    if (offset >= bytes_.size()) return std::size_t{0};
    std::size_t n = std::min<std::uint64_t>(std::min(buffer.size(), kMaxRead), bytes_.size() - offset);
    std::memcpy(buffer.data(), bytes_.data() + offset, n);
    return n;
}

// Repeats read_at until the buffer is full, because a single call may be short. A read of 0 bytes
// before that is an unexpected end of file; an empty buffer succeeds without touching the input.
io::Result<void> read_exact(Input& input, std::uint64_t offset, std::span<std::uint8_t> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        std::size_t want = std::min(buffer.size() - done, kMaxRead);
        QM_TRY(std::size_t got, input.read_at(offset + done, buffer.subspan(done, want)));
        if (got == 0) return io::fail(io::Error::unexpected_eof());
        done += got;
    }
    return {};
}

// ---------------------------------------------------------------------------
// Raw records.

Result<EndRecord> find_end_record(Input& input) {
    auto length = input.length();
    if (!length) return fail_io(std::move(length).error());
    const std::uint64_t file_length = *length;
    // Only the tail is loaded, or the whole file when it is shorter than kTailWindow, because the
    // end record can be followed by nothing but its own comment.
    const std::size_t window = static_cast<std::size_t>(std::min<std::uint64_t>(file_length, kTailWindow));
    std::vector<std::uint8_t> tail(window);
    if (auto r = read_exact(input, file_length - window, tail); !r) return fail_io(std::move(r).error());
    // Must precede the loop: with fewer bytes than one record, its unsigned start value would wrap
    // around.
    if (file_length < kEndRecordSize) return fail(ErrorKind::Damaged, kDirectoryMissing);

    // A record whose comment ends before the end of the file, and whose
    // directory ends exactly where the record begins, is a true end record
    // with bytes after it; a signature that only happens to stand in the
    // data (a stored archive inside this one among them) has no directory
    // ending at its own file position.
    bool followed = false;
    // Scans backwards, so the match nearest the end of the file wins. The test comes before the
    // decrement, which lets the unsigned `p` reach 0 and still stop there.
    for (std::size_t p = window - kEndRecordSize + 1; p-- > 0;) {
        const std::uint8_t* r = tail.data() + p;
        if (le32(r) != kEndSignature) continue;
        // Bytes left behind the fixed part of the record. The comment has to fill them exactly for
        // the candidate to be accepted.
        const std::size_t after = window - p - kEndRecordSize;
        const std::uint16_t comment = le16(r + 20);
        if (comment != after) {
            const std::uint64_t position = file_length - window + p;
            // Widened to 64 bits so that offset plus size cannot wrap and match the position by
            // accident. The flag only shapes the error after the loop; the scan goes on, as an
            // exact record may still stand further ahead.
            followed = followed || (comment < after && std::uint64_t{le32(r + 16)} + le32(r + 12) == position);
            continue;
        }
        EndRecord end;
        end.file_length = file_length;
        end.position = file_length - window + p;
        end.disk = le16(r + 4);
        end.directory_disk = le16(r + 6);
        end.disk_entries = le16(r + 8);
        end.total_entries = le16(r + 10);
        end.directory_size = le32(r + 12);
        end.directory_offset = le32(r + 16);
        end.comment_length = le16(r + 20);
        // The Zip64 locator is a 20-byte record directly ahead of the end record; `p >= 20` keeps
        // the look-back inside `tail`.
        end.zip64_locator = p >= 20 && le32(r - 20) == kZip64LocatorSignature;
        return end;
    }
    if (followed) return fail(ErrorKind::Unsupported, kDataAfterEnd);
    return fail(ErrorKind::Damaged, kDirectoryMissing);
}

// Checks only that the fixed part fits and carries the signature. The variable part (name, extra
// field, comment) may still run past the directory, so the caller has to compare record_size()
// with what is left.
std::optional<CentralHeader> CentralHeader::parse(std::span<const std::uint8_t> directory, std::size_t position) {
    // `position` is compared first so that the subtraction cannot wrap.
    if (position > directory.size() || directory.size() - position < kCentralHeaderSize) return std::nullopt;
    const std::uint8_t* q = directory.data() + position;
    if (le32(q) != kCentralSignature) return std::nullopt;
    CentralHeader h;
    h.version_made_by = le16(q + 4);
    h.flags = le16(q + 8);
    h.method = le16(q + 10);
    h.dos_time = le16(q + 12);
    h.dos_date = le16(q + 14);
    h.crc32 = le32(q + 16);
    h.compressed_size = le32(q + 20);
    h.size = le32(q + 24);
    h.name_length = le16(q + 28);
    h.extra_length = le16(q + 30);
    h.comment_length = le16(q + 32);
    h.disk_start = le16(q + 34);
    h.external_attributes = le32(q + 38);
    h.header_offset = le32(q + 42);
    return h;
}

// Walks the chain of records, each a 2-byte id, a 2-byte size and that many data bytes. An empty
// field is Ok.
ExtraCheck check_extra(std::span<const std::uint8_t> extra) {
    std::size_t at = 0;
    while (at < extra.size()) {
        // One to three leftover bytes cannot hold a record header.
        if (extra.size() - at < 4) return ExtraCheck::Truncated;
        const std::uint16_t id = le16(extra.data() + at);
        const std::uint16_t size = le16(extra.data() + at + 2);
        // Tested ahead of the size, so a Zip64 record is reported as Zip64 even when its data is
        // cut short.
        if (id == kZip64ExtraId) return ExtraCheck::Zip64;
        if (extra.size() - at - 4 < size) return ExtraCheck::Truncated;
        // Steps over header and data: a record with 7 data bytes advances by 11.
        at += 4 + size;
    }
    return ExtraCheck::Ok;
}

namespace {

// The AES record of a well-formed extra field: id 0x9901, at least 7 bytes,
// vendor "AE".
std::optional<AesInfo> find_aes(std::span<const std::uint8_t> extra) {
    // The subtraction in the loop condition relies on `at` staying within the field, which the
    // size check inside the loop ensures. The first matching record wins.
    std::size_t at = 0;
    while (extra.size() - at >= 4) {
        const std::uint16_t id = le16(extra.data() + at);
        const std::uint16_t size = le16(extra.data() + at + 2);
        if (extra.size() - at - 4 < size) break;
        const std::uint8_t* d = extra.data() + at + 4;
        if (id == kAesExtraId && size >= 7 && d[2] == 'A' && d[3] == 'E') {
            // Bytes 0-1 hold the version, 2-3 the vendor, 4 the key strength and 5-6 the real
            // compression method, which the entry's own method field does not show for AES.
            return AesInfo{le16(d), d[4], le16(d + 5)};
        }
        at += 4 + size;
    }
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// Names, times, CRC.

namespace {

// The upper half of IBM code page 437, as UTF-8.
constexpr std::array<std::string_view, 128> kCp437 = {
    "\u00C7", "\u00FC", "\u00E9", "\u00E2", "\u00E4", "\u00E0", "\u00E5", "\u00E7", "\u00EA", "\u00EB", "\u00E8", "\u00EF",
    "\u00EE", "\u00EC", "\u00C4", "\u00C5", "\u00C9", "\u00E6", "\u00C6", "\u00F4", "\u00F6", "\u00F2", "\u00FB", "\u00F9",
    "\u00FF", "\u00D6", "\u00DC", "\u00A2", "\u00A3", "\u00A5", "\u20A7", "\u0192", "\u00E1", "\u00ED", "\u00F3", "\u00FA",
    "\u00F1", "\u00D1", "\u00AA", "\u00BA", "\u00BF", "\u2310", "\u00AC", "\u00BD", "\u00BC", "\u00A1", "\u00AB", "\u00BB",
    "\u2591", "\u2592", "\u2593", "\u2502", "\u2524", "\u2561", "\u2562", "\u2556", "\u2555", "\u2563", "\u2551", "\u2557",
    "\u255D", "\u255C", "\u255B", "\u2510", "\u2514", "\u2534", "\u252C", "\u251C", "\u2500", "\u253C", "\u255E", "\u255F",
    "\u255A", "\u2554", "\u2569", "\u2566", "\u2560", "\u2550", "\u256C", "\u2567", "\u2568", "\u2564", "\u2565", "\u2559",
    "\u2558", "\u2552", "\u2553", "\u256B", "\u256A", "\u2518", "\u250C", "\u2588", "\u2584", "\u258C", "\u2590", "\u2580",
    "\u03B1", "\u00DF", "\u0393", "\u03C0", "\u03A3", "\u03C3", "\u00B5", "\u03C4", "\u03A6", "\u0398", "\u03A9", "\u03B4",
    "\u221E", "\u03C6", "\u03B5", "\u2229", "\u2261", "\u00B1", "\u2265", "\u2264", "\u2320", "\u2321", "\u00F7", "\u2248",
    "\u00B0", "\u2219", "\u00B7", "\u221A", "\u207F", "\u00B2", "\u25A0", "\u00A0",
};

}  // namespace

// Cannot fail, since each of the 256 byte values has a mapping: 0x41 stays "A", 0x82 takes table
// index 2 and becomes U+00E9. The result can be longer than the input, so the reserve is only a
// starting size.
std::string decode_cp437(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char b : bytes) {
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
        } else {
            out.append(kCp437[b - 0x80]);
        }
    }
    return out;
}

// Only the UTF-8 branch can fail: those bytes are validated and kept unchanged, while any byte
// string decodes as code page 437.
Result<std::string> decode_name(std::string_view raw, bool utf8) {
    if (!utf8) return decode_cp437(raw);
    if (auto fault = paths::validate_utf8(raw)) return fail(ErrorKind::Damaged, fault->text());
    return std::string(raw);
}

namespace {

// The century rule matters here because DOS dates reach 2107: 2000 is a leap year, 2100 is not.
bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, as it indexes the table; dos_time tests the month before it calls this.
int days_in_month(int year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap_year(year) ? 29 : kDays[month - 1];
}

// True when the instant shows exactly the wanted wall-clock fields locally.
bool shows(std::time_t t, const std::tm& want) {
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) return false;
    // tm_isdst is left out on purpose of the comparison: both passes through an hour repeated at a
    // clock change match, which lets dos_time detect the ambiguity.
    return local.tm_year == want.tm_year && local.tm_mon == want.tm_mon && local.tm_mday == want.tm_mday &&
           local.tm_hour == want.tm_hour && local.tm_min == want.tm_min && local.tm_sec == want.tm_sec;
}

// Keeps `found` free of duplicates, so `count` is the number of distinct instants. Five slots
// suffice: at most three from the offsets and two from mktime.
void add_candidate(std::time_t t, const std::tm& want, std::time_t (&found)[5], int& count) {
    if (!shows(t, want)) return;
    for (int i = 0; i < count; ++i) {
        if (found[i] == t) return;
    }
    found[count++] = t;
}

}  // namespace

// Converts a DOS local time to milliseconds since the Unix epoch. Returns nullopt for impossible
// fields, and also when the local clock shows that time twice or not at all. Date 0x5821 unpacks
// to year 44 + 1980 = 2024, month 1, day 1; time 0x6000 is 12:00:00.
std::optional<std::uint64_t> dos_time(std::uint16_t time, std::uint16_t date) {
    const int year = (date >> 9) + 1980;
    const int month = (date >> 5) & 15;
    const int day = date & 31;
    // Seconds are stored in steps of two, so field values 30 and 31 give 60 and 62 and are refused
    // below.
    const int second = 2 * (time & 31);
    const int hour = time >> 11;
    const int minute = (time >> 5) & 63;
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
    if (second > 59 || hour > 23 || minute > 59) return std::nullopt;

    std::tm want{};
    want.tm_year = year - 1900;
    want.tm_mon = month - 1;
    want.tm_mday = day;
    want.tm_hour = hour;
    want.tm_min = minute;
    want.tm_sec = second;

    // The offsets in force a day before, at and a day after the wall time
    // read as UTC. Without a change among them the one candidate is checked
    // directly (localtime_r only: mktime re-reads the zone on every call).
    std::tm as_utc = want;
    // timegm may normalize the struct it is given, hence the copy; `want` must stay untouched for
    // the comparisons.
    const std::time_t naive = timegm(&as_utc);
    long offsets[3];
    int distinct = 0;
    for (std::time_t around : {naive - 86400, naive, naive + 86400}) {
        std::tm local{};
        if (localtime_r(&around, &local) == nullptr) return std::nullopt;
        // Searches only the part of `offsets` already filled, so an offset is kept once.
        if (std::find(offsets, offsets + distinct, local.tm_gmtoff) == offsets + distinct) {
            offsets[distinct++] = local.tm_gmtoff;
        }
    }
    std::time_t found[5];
    int count = 0;
    // Local time is UTC plus the offset, so the instant is the naive value minus it: 12:00 at
    // offset 7200 is 10:00 UTC. An offset not in force at that instant is dropped by shows().
    for (int i = 0; i < distinct; ++i) add_candidate(naive - offsets[i], want, found, count);
    if (distinct > 1) {
        // Near a change: also every instant mktime finds when the time is
        // read as standard and as daylight time.
        for (int isdst : {0, 1}) {
            std::tm probe = want;
            probe.tm_isdst = isdst;
            errno = 0;
            std::time_t t = std::mktime(&probe);
            // -1 is also a valid time, one second before the epoch; the cleared errno tells it
            // from a failure.
            if (t == static_cast<std::time_t>(-1) && errno != 0) continue;
            add_candidate(t, want, found, count);
        }
    }
    // No candidate means the clock skipped this time, two mean it was shown twice. In neither case
    // is one picked.
    if (count != 1 || found[0] < 0) return std::nullopt;
    return static_cast<std::uint64_t>(found[0]) * 1000;
}

// Continues a running CRC; start with 0, and an empty span returns `crc` unchanged. zlib takes its
// length as uInt, so the bytes go in slices of at most 1 GiB: 2.5 GiB takes three calls.
std::uint32_t crc32(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
    uLong value = crc;
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        uInt n = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
        // The leading `::` selects zlib's function; without it this would name the function being
        // defined.
        value = ::crc32(value, p, n);
        p += n;
        left -= n;
    }
    return static_cast<std::uint32_t>(value);
}

// ---------------------------------------------------------------------------
// Directory.

Result<Archive> Archive::open(std::shared_ptr<Input> input) {
    QM_TRY(EndRecord end, find_end_record(*input));
    // These limits come before the directory buffer is allocated and entries are reserved, so
    // counts and sizes read from the file cannot demand more memory than the caps allow.
    if (end.total_entries > kMaxEntries || end.directory_size > kMaxDirectorySize ||
        end.directory_offset == kZip64Marker || end.zip64_locator) {
        return fail(ErrorKind::Limit, kDirectoryLimit);
    }
    if (end.disk != 0 || end.directory_disk != 0 || end.disk_entries != end.total_entries) {
        return fail(ErrorKind::Damaged, kMultiVolume);
    }
    // The directory must end exactly where the end record starts. With offset 1000, size 200, a
    // 22-byte record and no comment, the file has to be 1222 bytes long. The sum is formed in 64
    // bits and cannot wrap.
    if (std::uint64_t{end.directory_offset} + end.directory_size + kEndRecordSize + end.comment_length !=
        end.file_length) {
        return fail(ErrorKind::Damaged, kDirectoryExtent);
    }

    std::vector<std::uint8_t> directory(end.directory_size);
    if (auto r = read_exact(*input, end.directory_offset, directory); !r) return fail_io(std::move(r).error());

    Archive archive;
    archive.entries_.reserve(end.total_entries);
    const std::span<const std::uint8_t> dir(directory);
    std::size_t q = 0;
    // `q` is the start of the current record and stays within `dir`, because it advances only by
    // record sizes that were checked against the remaining bytes.
    for (std::uint32_t i = 0; i < end.total_entries; ++i) {
        auto header = CentralHeader::parse(dir, q);
        if (!header) return fail(ErrorKind::Damaged, kInvalidCentralEntry);
        const CentralHeader& h = *header;
        // Must pass before the extra field and name are sliced out of `dir`, as parse only vouched
        // for the fixed part.
        if (h.record_size() > dir.size() - q) return fail(ErrorKind::Damaged, kTruncatedCentral);
        if (h.disk_start != 0) return fail(ErrorKind::Damaged, kMultiVolumeMember);
        // The marker in a 32-bit field says that the real value stands in a Zip64 record, so it
        // must not be used as a size or offset.
        if (h.compressed_size == kZip64Marker || h.size == kZip64Marker || h.header_offset == kZip64Marker) {
            return fail(ErrorKind::Limit, kZip64Unsupported);
        }
        const auto extra = dir.subspan(q + kCentralHeaderSize + h.name_length, h.extra_length);
        switch (check_extra(extra)) {
            case ExtraCheck::Truncated: return fail(ErrorKind::Damaged, kTruncatedExtra);
            case ExtraCheck::Zip64: return fail(ErrorKind::Limit, kZip64Unsupported);
            case ExtraCheck::Ok: break;
        }
        Entry entry;
        // The undecoded bytes are kept beside the decoded name because local_header compares them
        // with the name stored in front of the data.
        entry.raw_name.assign(reinterpret_cast<const char*>(dir.data() + q + kCentralHeaderSize), h.name_length);
        QM_TRY(entry.name, decode_name(entry.raw_name, (h.flags & kFlagUtf8) != 0));
        entry.compressed_size = h.compressed_size;
        entry.size = h.size;
        entry.header_offset = h.header_offset;
        entry.crc32 = h.crc32;
        entry.external_attributes = h.external_attributes;
        entry.version_made_by = h.version_made_by;
        entry.flags = h.flags;
        entry.method = h.method;
        entry.dos_time = h.dos_time;
        entry.dos_date = h.dos_date;
        // check_extra has already returned Ok, so find_aes sees only complete records. An
        // encrypted AES entry without a usable record is refused later, in open_entry.
        entry.aes = find_aes(extra);
        archive.entries_.push_back(std::move(entry));
        q += h.record_size();
    }
    // Bytes left after the declared number of entries mean that count and directory disagree.
    if (q != dir.size()) return fail(ErrorKind::Damaged, kCountMismatch);

    // Moved only after the last read through `input`; the readers made by open_entry share it from
    // here on.
    archive.input_ = std::move(input);
    archive.end_ = end;
    archive.directory_offset_ = end.directory_offset;
    // Entry indices by name (equal names in directory order), for find.
    archive.by_name_.resize(archive.entries_.size());
    // Starts as directory order, which the stable sort preserves among equal names.
    for (std::size_t i = 0; i < archive.by_name_.size(); ++i) archive.by_name_[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(archive.by_name_.begin(), archive.by_name_.end(), [&](std::uint32_t a, std::uint32_t b) {
        return archive.entries_[a].name < archive.entries_[b].name;
    });
    return archive;
}

// Binary search over the sorted index, comparing decoded names exactly. When a name occurs more
// than once, lower_bound lands on the first of them, the earliest in the directory.
std::optional<std::size_t> Archive::find(std::string_view name) const {
    auto at = std::lower_bound(by_name_.begin(), by_name_.end(), name,
                               [&](std::uint32_t index, std::string_view n) { return entries_[index].name < n; });
    if (at == by_name_.end() || entries_[*at].name != name) return std::nullopt;
    return *at;
}

// Reads and checks the local header on every call, so it can fail with an I/O error.
Result<std::uint64_t> Archive::data_offset(std::size_t index) const {
    QM_TRY(LocalHeader local, local_header(index));
    return local.data;
}

namespace {

// The local flags agree with the central record when they are equal, or when
// only the UTF-8 bit differs and every name byte is ASCII: such a name reads
// the same either way (writers set the bit in one header and not the other).
bool same_local_flags(std::uint16_t local, const Entry& entry) {
    if (local == entry.flags) return true;
    // XOR leaves the bits that differ; anything besides the UTF-8 bit is a mismatch.
    if ((local ^ entry.flags) != kFlagUtf8) return false;
    return std::all_of(entry.raw_name.begin(), entry.raw_name.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// Checks the header in front of the data against the central record and works out where the data
// begins. That start can only come from here, since the local extra field may differ in length
// from the central one. CRC and sizes are returned as recorded, not compared.
Result<Archive::LocalHeader> Archive::local_header(std::size_t index) const {
    // An index out of range throws from at() instead of returning an error.
    const Entry& entry = entries_.at(index);
    // Header and name in one read when the name is short and the file holds
    // both; otherwise header, then name, so that a short file fails at the
    // part that is missing.
    constexpr std::size_t kShortName = 256;
    std::uint8_t buffer[kLocalHeaderSize + kShortName];
    const std::uint8_t* header = buffer;
    bool name_read = false;
    if (entry.raw_name.size() <= kShortName) {
        const std::span<std::uint8_t> both(buffer, kLocalHeaderSize + entry.raw_name.size());
        // A failure here is not reported: the header is read again on its own below, and that read
        // supplies the error if the header itself is missing.
        name_read = read_exact(*input_, entry.header_offset, both).ok();
    }
    if (!name_read) {
        if (auto r = read_exact(*input_, entry.header_offset, std::span(buffer, kLocalHeaderSize)); !r) {
            return fail_io(std::move(r).error());
        }
    }
    if (le32(header) != kLocalSignature || !same_local_flags(le16(header + 6), entry) ||
        le16(header + 8) != entry.method) {
        return fail(ErrorKind::Damaged, kLocalHeaderMismatch);
    }
    if (le32(header + 18) == kZip64Marker || le32(header + 22) == kZip64Marker) {
        return fail(ErrorKind::Limit, kZip64Unsupported);
    }
    const std::uint16_t name_length = le16(header + 26);
    const std::uint16_t extra_length = le16(header + 28);
    // With equal lengths the name is already in `buffer`. A differing length takes the other
    // branch, where the comparison fails unless the read has failed first.
    if (name_read && name_length == entry.raw_name.size()) {
        if (std::memcmp(buffer + kLocalHeaderSize, entry.raw_name.data(), name_length) != 0) {
            return fail(ErrorKind::Damaged, kLocalNameMismatch);
        }
    } else {
        std::string local_name(name_length, '\0');
        if (auto r = read_exact(*input_, entry.header_offset + kLocalHeaderSize,
                                std::span(reinterpret_cast<std::uint8_t*>(local_name.data()), local_name.size()));
            !r) {
            return fail_io(std::move(r).error());
        }
        if (local_name != entry.raw_name) return fail(ErrorKind::Damaged, kLocalNameMismatch);
    }
    const std::uint64_t data = entry.header_offset + kLocalHeaderSize + name_length + extra_length;
    // Entry data has to lie ahead of the central directory; ending exactly at its start is
    // allowed.
    if (data + entry.compressed_size > directory_offset_) return fail(ErrorKind::Damaged, kDataExtent);
    return LocalHeader{data, le32(header + 14), le32(header + 18), le32(header + 22)};
}

// ---------------------------------------------------------------------------
// Entry data.

namespace {

// Traditional encryption puts 12 encrypted bytes ahead of the data; the last of them serves as a
// password check.
constexpr std::size_t kCryptoHeader = 12;
constexpr std::size_t kAesVerifier = 2;
constexpr std::size_t kAesTag = 10;
constexpr std::size_t kAesBlock = 16;
// Must be a multiple of kAesBlock: refill builds whole blocks and expects exactly this many bytes
// back from the cipher.
constexpr std::size_t kKeystream = kInputBuffer;  // bytes of AES-CTR keystream made at once

constexpr std::string_view kCorruptDeflate = "corrupt deflate stream";
constexpr std::string_view kCrcMismatch = "ZIP entry CRC-32 mismatch";
constexpr std::string_view kTagMismatch = "ZIP authentication code mismatch";
constexpr std::string_view kLengthMismatch = "ZIP entry length mismatch";
constexpr std::string_view kNoPassword = "ZIP entry is encrypted";
constexpr std::string_view kWrongPassword = "ZIP entry password is incorrect";

// Traditional PKWARE encryption.
class ZipCrypto {
public:
    // Mixes the password into the initial keys byte by byte; the object is then ready for the
    // entry's 12-byte header.
    explicit ZipCrypto(std::string_view password) {
        for (unsigned char c : password) update(c);
    }
    ~ZipCrypto() { OPENSSL_cleanse(keys_, sizeof keys_); }

    // The keys depend on all plaintext so far, so the data must pass through once, in order and
    // without gaps, beginning with the 12-byte header. The split into calls does not matter.
    void decrypt(std::uint8_t* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            // With keys_[2] at 0x34567890, temp is 0x7892, the product is 0x7892 * 0x7893, and its
            // bits 8 to 15 give the keystream byte 0xAB. Two 16-bit factors cannot overflow 32
            // bits.
            const std::uint32_t temp = (keys_[2] | 2) & 0xFFFF;
            const std::uint8_t plain = p[i] ^ static_cast<std::uint8_t>((temp * (temp ^ 1)) >> 8);
            // The keys advance on the decrypted byte, not on the ciphertext.
            update(plain);
            p[i] = plain;
        }
    }

private:
    // One bare table step of CRC-32, without the inversion before and after that zlib's crc32()
    // applies, so that function cannot stand in for it.
    static std::uint32_t crc_byte(std::uint32_t crc, std::uint8_t b) {
        static const z_crc_t* table = get_crc_table();
        return table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    }
    // The order matters: keys_[1] uses the new keys_[0], and keys_[2] uses the top byte of the new
    // keys_[1].
    void update(std::uint8_t c) {
        keys_[0] = crc_byte(keys_[0], c);
        keys_[1] = (keys_[1] + (keys_[0] & 0xFF)) * 134775813u + 1;
        keys_[2] = crc_byte(keys_[2], static_cast<std::uint8_t>(keys_[1] >> 24));
    }
    std::uint32_t keys_[3] = {0x12345678, 0x23456789, 0x34567890};
};

// WinZip AES: AES-CTR with a little-endian counter from 1, HMAC-SHA1 over
// the ciphertext, 10 bytes of it stored after the data.
class WinZipAes {
public:
    WinZipAes() = default;
    // The object owns raw OpenSSL contexts; a copy would free them twice.
    WinZipAes(const WinZipAes&) = delete;
    WinZipAes& operator=(const WinZipAes&) = delete;
    ~WinZipAes() {
        if (cipher_) EVP_CIPHER_CTX_free(cipher_);
        if (mac_) EVP_MAC_CTX_free(mac_);
        OPENSSL_cleanse(keystream_.data(), keystream_.size());
    }

    // Derives the keys; false when the password verifier differs. Errors
    // (kind Damaged) only when libcrypto fails.
    Result<bool> init(std::string_view password, std::uint8_t strength, std::span<const std::uint8_t> salt,
                      std::span<const std::uint8_t> verifier) {
        // `strength` must be 1 to 3, which open_entry checks first. At 3 the keys are 32 bytes and
        // the derivation yields 66 bytes, exactly the size of `derived`.
        const std::size_t key_length = 8 + 8 * static_cast<std::size_t>(strength);  // 16, 24, 32
        std::uint8_t derived[2 * 32 + kAesVerifier];
        const std::size_t derived_length = 2 * key_length + kAesVerifier;
        // Clears the key material on every way out of the function, the error returns included.
        struct Wipe {
            std::uint8_t* p;
            std::size_t n;
            ~Wipe() { OPENSSL_cleanse(p, n); }
        } wipe{derived, sizeof derived};
        // One derivation yields the cipher key, the HMAC key and the 2-byte verifier, in that
        // order. The format fixes the 1000 rounds and SHA-1.
        if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                              static_cast<int>(salt.size()), 1000, EVP_sha1(), static_cast<int>(derived_length),
                              derived) != 1) {
            return fail(ErrorKind::Damaged, "AES key derivation failed");
        }
        // Two bytes let about one wrong password in 65536 through, so true only means plausible;
        // the authentication code in finish() decides.
        if (CRYPTO_memcmp(derived + 2 * key_length, verifier.data(), kAesVerifier) != 0) return false;

        // OpenSSL's CTR mode counts big-endian, so refill builds the little-endian counter blocks
        // itself and needs plain block encryption from here.
        const EVP_CIPHER* ecb = strength == 1 ? EVP_aes_128_ecb() : strength == 2 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
        cipher_ = EVP_CIPHER_CTX_new();
        if (cipher_ == nullptr || EVP_EncryptInit_ex(cipher_, ecb, nullptr, derived, nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(cipher_, 0) != 1) {
            return fail(ErrorKind::Damaged, "AES cipher setup failed");
        }
        EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (hmac == nullptr) return fail(ErrorKind::Damaged, "HMAC setup failed");
        mac_ = EVP_MAC_CTX_new(hmac);
        // The context holds its own reference, so this one can be released at once, also when
        // creating the context failed.
        EVP_MAC_free(hmac);
        char digest[] = "SHA1";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
        if (mac_ == nullptr || EVP_MAC_init(mac_, derived + key_length, key_length, params) != 1) {
            return fail(ErrorKind::Damaged, "HMAC setup failed");
        }
        keystream_.resize(kKeystream);
        return true;
    }

    // Authenticates and decrypts in place.
    Result<void> decrypt(std::uint8_t* p, std::size_t n) {
        // Has to run before the XOR: the HMAC covers the ciphertext, and the loop overwrites it in
        // place.
        if (EVP_MAC_update(mac_, p, n) != 1) return fail(ErrorKind::Damaged, "HMAC update failed");
        for (std::size_t i = 0; i < n; ++i) {
            // Unused keystream carries over to the next call, so the result does not depend on how
            // the data is split. Both positions start at 0, which makes the first byte trigger a
            // refill.
            if (ks_pos_ == ks_len_) QM_TRY_VOID(refill());
            p[i] ^= keystream_[ks_pos_++];
        }
        return {};
    }

    // Compares the first 10 bytes of the HMAC with the stored code.
    Result<bool> verify(std::span<const std::uint8_t> stored) {
        // Call once, after the whole payload has gone through decrypt(), because this finalizes
        // the HMAC. `stored` must hold 10 bytes.
        std::uint8_t mac[EVP_MAX_MD_SIZE];
        std::size_t mac_length = 0;
        if (EVP_MAC_final(mac_, mac, &mac_length, sizeof mac) != 1 || mac_length < kAesTag) {
            return fail(ErrorKind::Damaged, "HMAC final failed");
        }
        return CRYPTO_memcmp(mac, stored.data(), kAesTag) == 0;
    }

private:
    Result<void> refill() {
        std::uint8_t counters[kKeystream];
        for (std::size_t b = 0; b < kKeystream / kAesBlock; ++b) {
            std::uint8_t* block = counters + b * kAesBlock;
            // Incremented before use, so the first block counts 1 and is the bytes 01 00 00 and so
            // on; block 256 begins 00 01. The counter runs on across refills, as repeating a value
            // would repeat keystream.
            std::uint64_t value = ++counter_;
            for (int i = 0; i < 8; ++i) block[i] = static_cast<std::uint8_t>(value >> (8 * i));
            std::memset(block + 8, 0, 8);
        }
        int out = 0;
        if (EVP_EncryptUpdate(cipher_, keystream_.data(), &out, counters, static_cast<int>(kKeystream)) != 1 ||
            out != static_cast<int>(kKeystream)) {
            return fail(ErrorKind::Damaged, "AES decryption failed");
        }
        ks_pos_ = 0;
        ks_len_ = kKeystream;
        return {};
    }

    EVP_CIPHER_CTX* cipher_ = nullptr;
    EVP_MAC_CTX* mac_ = nullptr;
    std::vector<std::uint8_t> keystream_;
    std::size_t ks_pos_ = 0;
    std::size_t ks_len_ = 0;
    std::uint64_t counter_ = 0;
};

}  // namespace

// All of a reader's mutable state. It keeps its own Entry copy and a share of the input, so a
// reader does not depend on the Archive staying alive.
struct EntryReader::State {
    std::shared_ptr<Input> input;
    Entry entry;
    std::uint64_t data_offset = 0;
    std::uint64_t next = 0;         // next input offset of the payload
    std::uint64_t payload_end = 0;  // end of the (encrypted) payload
    // Excludes the encryption header, salt, verifier and authentication code, so for stored data
    // it can be compared with the entry's size.
    std::uint64_t payload_size = 0;
    // The compression method in effect. For AES entries it comes from the extra field, while
    // entry.method still says kMethodAes.
    std::uint16_t method = kMethodStored;
    std::uint64_t limit = UINT64_MAX;
    bool exact_length = true;

    // At most one of `crypto` and `aes` is set; an unencrypted entry has neither.
    std::optional<ZipCrypto> crypto;
    std::unique_ptr<WinZipAes> aes;

    // zlib keeps a pointer back to this struct, so it must not move once initialized. EntryReader
    // can still be moved because State stays in place on the heap.
    z_stream zs{};
    // Set only after inflateInit2 succeeded, so the destructor never ends a stream that was not
    // started.
    bool inflating = false;
    bool stream_end = false;
    std::unique_ptr<std::uint8_t[]> in;  // compressed input, not zeroed
    std::size_t in_capacity = 0;
    // Bytes from in_pos up to in_len are already decrypted but not yet consumed by inflate.
    std::size_t in_pos = 0;
    std::size_t in_len = 0;

    std::uint64_t produced = 0;
    std::uint32_t crc = 0;
    // Set by finish() once all its checks have passed; later reads then return 0 without checking
    // again.
    bool done = false;
    std::optional<Error> failed;

    ~State() {
        if (inflating) inflateEnd(&zs);
    }

    // Records the error before returning it, so each later read() reports the same failure instead
    // of carrying on from a broken position.
    Err<Error> fail_with(Error error) {
        failed = error;
        return Err<Error>{std::move(error)};
    }
    Err<Error> fail_with(ErrorKind kind, std::string_view message) {
        return fail_with(Error{kind, std::string(message), std::nullopt});
    }

    // Reads payload bytes at `next` and decrypts them in place.
    Result<std::size_t> read_payload(std::span<std::uint8_t> buffer) {
        // Requires a non-empty buffer and `next` below `payload_end`; a request for zero bytes
        // would be mistaken for an unexpected end of file. Both callers test for this.
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(std::min(buffer.size(), kMaxRead), payload_end - next));
        auto got = input->read_at(next, buffer.first(want));
        if (!got) return fail_with(Error::from_io(std::move(got).error()));
        if (*got == 0) return fail_with(Error::from_io(io::Error::unexpected_eof()));
        next += *got;
        // Only the bytes actually received are decrypted, which keeps the keystream in step with
        // `next` after a short read.
        if (crypto) crypto->decrypt(buffer.data(), *got);
        if (aes) {
            if (auto r = aes->decrypt(buffer.data(), *got); !r) return fail_with(std::move(r).error());
        }
        return *got;
    }

    // Output of the deflate stream into `buffer`; 0 when it ended or its input ran out.
    Result<std::size_t> inflate_some(std::span<std::uint8_t> buffer) {
        // Loops until there is some output, since inflate can consume input, such as a block's
        // code tables, without producing any. Returning 0 early would make read() start the end
        // checks.
        std::size_t out = 0;
        while (out == 0 && !stream_end) {
            if (in_pos == in_len) {
                // The payload ran out before the stream ended. The 0 returned sends read() to
                // finish(), which judges the result by CRC and lengths.
                if (next == payload_end) break;
                QM_TRY(std::size_t got, read_payload(std::span(in.get(), in_capacity)));
                in_pos = 0;
                in_len = got;
            }
            zs.next_in = in.get() + in_pos;
            zs.avail_in = static_cast<uInt>(in_len - in_pos);
            zs.next_out = buffer.data();
            zs.avail_out = static_cast<uInt>(std::min<std::size_t>(buffer.size(), kMaxRead));
            // Z_FINISH: a member that fits in one call needs no sliding
            // window; a longer one goes on as with Z_NO_FLUSH.
            const std::size_t before = in_pos;
            const int ret = ::inflate(&zs, Z_FINISH);
            // inflate leaves its unused input at the end of the buffer, so the position follows
            // from avail_in.
            in_pos = in_len - zs.avail_in;
            out = static_cast<std::size_t>(zs.next_out - buffer.data());
            if (ret == Z_STREAM_END) {
                stream_end = true;
            } else if (ret == Z_OK || ret == Z_BUF_ERROR) {
                // With Z_FINISH, Z_BUF_ERROR merely says that output space or input ran out, so it
                // counts as progress whenever bytes moved.
                if (out == 0 && in_pos == before) {
                    // No progress with room for output: only possible when
                    // the input is used up (then the stream is cut short).
                    if (in_pos < in_len) return fail_with(ErrorKind::Damaged, kCorruptDeflate);
                    if (next == payload_end) break;
                }
            } else {
                return fail_with(ErrorKind::Damaged, kCorruptDeflate);
            }
        }
        return out;
    }

    // The end checks: authentication code, CRC-32, lengths.
    Result<void> finish() {
        // The authentication code comes first because the kind of CRC error chosen below relies on
        // it having matched. It is stored directly behind the payload.
        if (aes) {
            std::uint8_t stored[kAesTag];
            if (auto r = read_exact(*input, payload_end, stored); !r) {
                return fail_with(Error::from_io(std::move(r).error()));
            }
            auto ok = aes->verify(stored);
            if (!ok) return fail_with(std::move(ok).error());
            if (!*ok) return fail_with(ErrorKind::Verification, kTagMismatch);
        }
        // An AES entry may record CRC 0 and rely on the authentication code alone. For other
        // entries 0 is an ordinary value and is compared.
        const bool crc_recorded = !(entry.method == kMethodAes && entry.crc32 == 0);
        if (crc_recorded && crc != entry.crc32) {
            // Data whose authentication code verified is what the writer
            // encrypted, so the password is proven: the record is wrong.
            return fail_with(aes ? ErrorKind::Checksum : ErrorKind::Verification, kCrcMismatch);
        }
        if (exact_length && !used_exactly()) return fail_with(ErrorKind::Length, kLengthMismatch);
        done = true;
        return {};
    }

    // The output is the declared size, and stored data was exactly that
    // long or the deflate stream used exactly the compressed data.
    bool used_exactly() const {
        if (produced != entry.size) return false;
        // A stored entry of 100 bytes with traditional encryption has a compressed size of 112;
        // the payload without its 12-byte header is 100 and matches.
        if (method == kMethodStored) return payload_size == entry.size;
        // Input left in the buffer or in the file after the stream ended means that the recorded
        // compressed size is too large.
        return in_pos == in_len && next == payload_end;
    }
};

EntryReader::EntryReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;
// Defaulted here, where State is a complete type, as unique_ptr needs that to delete it. A
// moved-from reader has no State, so it may only be assigned to or destroyed.
EntryReader::~EntryReader() = default;

const Entry& EntryReader::entry() const { return state_->entry; }
std::uint64_t EntryReader::data_offset() const { return state_->data_offset; }
std::uint16_t EntryReader::method() const { return state_->method; }
std::uint64_t EntryReader::produced() const { return state_->produced; }
// False until a read has returned 0 and the checks have passed. With exact_length off, this is how
// a caller learns whether the lengths matched.
bool EntryReader::exact() const { return state_->done && state_->used_exactly(); }

// Returns the number of bytes written. 0 for a non-empty buffer means the end was reached and
// checked; an empty buffer also gets 0, which says nothing about the end. Bytes handed out earlier
// are provisional until then.
Result<std::size_t> EntryReader::read(std::span<std::uint8_t> buffer) {
    State& s = *state_;
    if (s.failed) return Err<Error>{*s.failed};
    if (s.done || buffer.empty()) return std::size_t{0};
    std::size_t n = 0;
    if (s.method == kMethodStored) {
        if (s.next < s.payload_end) {
            QM_TRY(n, s.read_payload(buffer));
        }
    } else {
        QM_TRY(n, s.inflate_some(buffer));
    }
    if (n == 0) {
        QM_TRY_VOID(s.finish());
        return std::size_t{0};
    }
    s.produced += n;
    // Output of exactly `limit` bytes passes; one byte more fails. The excess may already be in
    // the buffer, but its count is not returned.
    if (s.produced > s.limit) return s.fail_with(ErrorKind::Limit, kOutputLimit);
    s.crc = crc32(s.crc, buffer.first(n));
    return n;
}

Result<EntryReader> Archive::open_entry(std::size_t index, const ReadOptions& options) const {
    // Comes first because it also rejects a bad index, which the unchecked entries_[index] below
    // depends on.
    QM_TRY(std::uint64_t data, data_offset(index));
    const Entry& entry = entries_[index];

    auto state = std::make_unique<EntryReader::State>();
    state->input = input_;
    state->entry = entry;
    state->data_offset = data;
    state->limit = options.limit;
    state->exact_length = options.exact_length;
    state->method = entry.method;

    std::uint64_t payload = data;
    std::uint64_t payload_end = data + entry.compressed_size;
    if (entry.encrypted()) {
        // Tested ahead of the password, so that no password is asked for when it could not help.
        if ((entry.flags & kFlagStrongEncryption) != 0) {
            return fail(ErrorKind::Unsupported, "ZIP strong encryption is unsupported");
        }
        if (!options.password) return fail(ErrorKind::Password, kNoPassword);
        if (entry.method == kMethodAes) {
            if (!entry.aes) return fail(ErrorKind::Damaged, "Invalid WinZip AES extra field");
            const AesInfo& info = *entry.aes;
            if ((info.version != 1 && info.version != 2) || info.strength < 1 || info.strength > 3) {
                return fail(ErrorKind::Unsupported, "Unsupported WinZip AES version or strength");
            }
            state->method = info.method;
            if (state->method != kMethodStored && state->method != kMethodDeflate) {
                return fail(ErrorKind::Unsupported, "Unsupported ZIP compression method");
            }
            // Strengths 1, 2 and 3 have salts of 8, 12 and 16 bytes.
            const std::size_t salt_length = 4 + 4 * static_cast<std::size_t>(info.strength);
            // Keeps the payload size from wrapping below. At strength 3 the minimum is 16 + 2 + 10
            // = 28 bytes, which leaves an empty payload.
            if (entry.compressed_size < salt_length + kAesVerifier + kAesTag) {
                return fail(ErrorKind::Damaged, "Encrypted ZIP entry is too short");
            }
            std::uint8_t header[16 + kAesVerifier];
            const std::span<std::uint8_t> head(header, salt_length + kAesVerifier);
            if (auto r = read_exact(*input_, data, head); !r) return fail_io(std::move(r).error());
            state->aes = std::make_unique<WinZipAes>();
            QM_TRY(bool unlocked, state->aes->init(*options.password, info.strength, head.first(salt_length),
                                                   head.subspan(salt_length)));
            if (!unlocked) return fail(ErrorKind::Password, kWrongPassword);
            // With strength 3 and a compressed size of 128, the ciphertext starts 18 bytes in and
            // is 100 bytes long, followed by the 10-byte code.
            payload = data + salt_length + kAesVerifier;
            payload_end -= kAesTag;
        } else {
            if (entry.method != kMethodStored && entry.method != kMethodDeflate) {
                return fail(ErrorKind::Unsupported, "Unsupported ZIP compression method");
            }
            if (entry.compressed_size < kCryptoHeader) {
                return fail(ErrorKind::Damaged, "Encrypted ZIP entry is too short");
            }
            std::uint8_t header[kCryptoHeader];
            if (auto r = read_exact(*input_, data, header); !r) return fail_io(std::move(r).error());
            state->crypto.emplace(*options.password);
            // Needed even apart from the password check: the payload decrypts correctly only with
            // the keys as these 12 bytes leave them.
            state->crypto->decrypt(header, kCryptoHeader);
            // The last header byte repeats the CRC's high byte, or the high
            // byte of the time when sizes and CRC follow the data.
            const std::uint8_t check = (entry.flags & kFlagDataDescriptor) != 0
                                           ? static_cast<std::uint8_t>(entry.dos_time >> 8)
                                           : static_cast<std::uint8_t>(entry.crc32 >> 24);
            // A single byte lets about one wrong password in 256 through. Such a password shows up
            // later as corrupt deflate data or a CRC mismatch, which is why finish() reports the
            // latter as Verification.
            if (header[kCryptoHeader - 1] != check) return fail(ErrorKind::Password, kWrongPassword);
            payload = data + kCryptoHeader;
        }
    } else if (entry.method != kMethodStored && entry.method != kMethodDeflate) {
        // An entry marked kMethodAes without the encryption flag ends up here too.
        return fail(ErrorKind::Unsupported, "Unsupported ZIP compression method");
    }

    state->next = payload;
    state->payload_end = payload_end;
    state->payload_size = payload_end - payload;
    if (state->method == kMethodDeflate) {
        // Small entries get a buffer no larger than their payload; the lower bound of 1 keeps the
        // size above zero for an empty one.
        state->in_capacity = static_cast<std::size_t>(
            std::clamp<std::uint64_t>(state->payload_size, 1, kInputBuffer));
        state->in = std::make_unique_for_overwrite<std::uint8_t[]>(state->in_capacity);
        // Negative window bits select raw deflate, as ZIP stores no zlib header or trailer around
        // the data.
        if (inflateInit2(&state->zs, -MAX_WBITS) != Z_OK) return fail(ErrorKind::Damaged, "inflate setup failed");
        state->inflating = true;
    }
    return EntryReader(std::move(state));
}

}  // namespace quillmere::zip
