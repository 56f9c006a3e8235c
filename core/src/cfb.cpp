/*
 * Reads and writes compound files, containers whose allocation tables link sectors into streams
 * below a directory tree. Opening runs the phases of File::Loader, which fill a File step by step
 * and end in a verdict; strict mode refuses deviations that permissive mode tolerates. File::chain
 * turns a start sector into a list of sectors, and a StreamReader keeps that list so that
 * read_piece can map stream positions to file offsets for read_at. A memory-backed source and a
 * writer for files with a single stream follow at the end.
 */
#include "cfb.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/encoding.h"

namespace quillmere::cfb {

namespace {

// The highest number that can name a sector; chain links above it are markers or invalid and are
// not followed.
constexpr std::uint32_t kMaxRegSect = 0xFFFFFFFA;
constexpr std::uint32_t kDifSect = 0xFFFFFFFC;
constexpr std::uint32_t kFatSect = 0xFFFFFFFD;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFreeSect = 0xFFFFFFFF;
constexpr std::size_t kHeaderSize = 512;
constexpr std::size_t kEntrySize = 128;
// FAT sector numbers held in the header itself: 76 + 109 * 4 = 512, so they fill it to its end.
constexpr std::size_t kHeaderDifat = 109;
// Passed to chain as the needed count when a chain is to be followed up to its end marker.
constexpr std::uint64_t kUnknownLength = UINT64_MAX;
// Loop steps between two checkpoint calls on the source, through which a long walk can be stopped.
constexpr std::uint32_t kCheckEvery = 4096;

io::Error fault(std::string_view text) { return io::Error::other(std::string(text)); }

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const std::uint8_t* p) { return u32(p) | (static_cast<std::uint64_t>(u32(p + 4)) << 32); }

// Joins a high and a low surrogate into one code point; a lone surrogate becomes U+FFFD because it
// has no valid UTF-8 form. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
std::string utf16_to_utf8(const std::u16string& units) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        encoding::append_utf8(out, c);
    }
    return out;
}

// The lead byte fixes how many continuation bytes follow, each adding six bits; a sequence cut off
// by the end of the text yields the bits collected so far. E2 82 AC runs through 0x2 and 0x82 to
// 0x20AC.
std::u16string utf8_to_utf16(std::string_view s) {
    std::u16string out;
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        char32_t c;
        int extra;
        if (b < 0x80) {
            c = b;
            extra = 0;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            extra = 1;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            extra = 2;
        } else {
            c = b & 0x07;
            extra = 3;
        }
        ++i;
        for (int k = 0; k < extra && i < s.size(); ++k, ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

char16_t upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// Names match when they have the same length in UTF-16 units and differ at most in the case of
// ASCII letters.
bool same_name(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

// One raw directory entry.
struct RawEntry {
    std::u16string name;
    // False when the stored length is odd, above 64 or at odds with the terminator. The tree walk
    // refuses such an entry in strict mode; the root is exempt.
    bool name_ok = true;
    std::uint8_t type = 0;
    std::uint8_t color = 0;
    // The three links are directory entry numbers, that is, indexes into Loader::raw.
    std::uint32_t left = kNoStream;
    std::uint32_t right = kNoStream;
    std::uint32_t child = kNoStream;
    std::array<std::uint8_t, 16> clsid{};
    std::uint32_t state_bits = 0;
    std::uint64_t created = 0;
    std::uint64_t modified = 0;
    std::uint32_t start = 0;
    std::uint64_t size = 0;
};

// Decodes the 128 bytes at p, which must all be readable. Nothing is refused here: a bad name only
// clears name_ok, and type, colour and links are judged when the walk reaches the entry.
RawEntry parse_entry(const std::uint8_t* p, int major_version) {
    RawEntry e;
    std::uint16_t length = u16(p + 64);
    std::size_t units = 0;
    if (length % 2 != 0 || length > 64 || length == 1) e.name_ok = false;
    // The length is in bytes: a four-letter name is stored as 10, so declared is 5 and units has
    // to be 4.
    std::size_t declared = std::min<std::size_t>(length, 64) / 2;
    // The name ends at its terminator; the declared length counts it.
    for (; units < 32; ++units)
        if (u16(p + units * 2) == 0) break;
    if (declared == 0 || units + 1 != declared) e.name_ok = false;
    // A malformed name keeps what precedes its first zero unit, cut to the declared length if
    // there is one, so permissive mode still has a name to look up.
    std::size_t take = e.name_ok ? units : std::min(units, declared > 0 ? declared : units);
    for (std::size_t i = 0; i < take; ++i) e.name.push_back(static_cast<char16_t>(u16(p + i * 2)));
    e.type = p[66];
    e.color = p[67];
    e.left = u32(p + 68);
    e.right = u32(p + 72);
    e.child = u32(p + 76);
    std::memcpy(e.clsid.data(), p + 80, 16);
    e.state_bits = u32(p + 96);
    e.created = u64(p + 100);
    e.modified = u64(p + 108);
    e.start = u32(p + 116);
    // In version 3 only the low 32 bits count; writers may leave the upper half uninitialised.
    e.size = major_version == 3 ? u32(p + 120) : u64(p + 120);
    return e;
}

}  // namespace

File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;
File::~File() = default;

// Fills all of buf from an absolute file offset or fails. position_ remembers where the source
// stands, so consecutive reads need no seek; UINT64_MAX marks it as unknown after a failure and
// forces a seek on the next call.
io::Result<void> File::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) {
    if (position_ != offset) {
        auto at = source_->seek(compound::SeekFrom::start(offset));
        if (!at.ok()) {
            position_ = UINT64_MAX;
            return io::fail(std::move(at).error());
        }
        position_ = *at;
    }
    std::size_t filled = 0;
    while (filled < buf.size()) {
        // The source may deliver less than asked, so the loop continues until buf is full or a
        // read of zero bytes reports the end.
        std::size_t want = std::min(buf.size() - filled, compound::kMaxRead);
        auto got = source_->read(buf.subspan(filled, want));
        if (!got.ok()) {
            position_ = UINT64_MAX;
            return io::fail(std::move(got).error());
        }
        if (*got == 0) break;
        filled += *got;
        position_ += *got;
    }
    if (filled < buf.size()) {
        // Only a partial last sector that permissive mode counts ends early.
        if (mode_ == Mode::Strict || offset + buf.size() <= file_length_) return io::fail(fault(kTruncated));
        std::fill(buf.begin() + static_cast<std::ptrdiff_t>(filled), buf.end(), 0);
    }
    return {};
}

// Follows one table from start and collects the sector numbers. A chain that ends before needed
// sectors fails. Permissive mode stops once it has enough; strict mode also wants the end marker
// right there, unless Overrun::Keep asks for the surplus sectors in tail.
io::Result<File::Chain> File::chain(std::uint32_t start, std::uint64_t needed, bool mini, Overrun overrun) {
    const std::vector<std::uint32_t>& table = mini ? mini_fat_ : fat_;
    // Tables are padded to whole sectors, so an index inside the table can still lie past the
    // data. A mini stream of 100 bytes has (100 + 63) / 64 = 2 mini sectors.
    std::uint64_t units = mini ? (mini_stream_size_ + mini_sector_size_ - 1) / mini_sector_size_ : sector_count_;
    Chain out;
    // The start value of an empty stream is not looked at, so whatever it holds is accepted.
    if (needed == 0) return out;
    if (visit_stamp_.size() < table.size()) visit_stamp_.resize(table.size(), 0);
    // Stamping sectors with the number of the walk makes all older marks stale without clearing
    // the array, and lets the FAT and the mini FAT share it. When the counter wraps to 0 the array
    // is cleared, since an old stamp could otherwise equal a new number.
    if (++generation_ == 0) {
        std::fill(visit_stamp_.begin(), visit_stamp_.end(), 0);
        generation_ = 1;
    }
    if (needed != kUnknownLength) {
        // The table size caps the reservation, so a huge needed count cannot ask for memory that
        // no chain could fill.
        out.sectors.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(needed, table.size())));
    }
    std::uint32_t current = start;
    std::uint32_t steps = 0;
    std::vector<std::uint32_t>* into = &out.sectors;
    while (current != kEndOfChain) {
        if (++steps % kCheckEvery == 0) {
            if (auto stop = source_->checkpoint(); !stop.ok()) return io::fail(std::move(stop).error());
        }
        if (current > kMaxRegSect || current >= table.size() || current >= units) return io::fail(fault(kBadChain));
        if (visit_stamp_[current] == generation_) return io::fail(fault(kChainLoop));
        visit_stamp_[current] = generation_;
        into->push_back(current);
        std::uint32_t next = table[current];
        // Tested after the push, when the next link is known, so strict mode can tell a chain that
        // ends exactly here from one that runs on. Once into points at tail the walk goes on to
        // the end marker, with the same range and loop checks.
        if (into == &out.sectors && out.sectors.size() == needed) {
            if (mode_ != Mode::Strict || next == kEndOfChain) return out;
            if (overrun == Overrun::Refuse) return io::fail(fault(kBadChain));
            into = &out.tail;
        }
        current = next;
    }
    if (needed != kUnknownLength && out.sectors.size() < needed) return io::fail(fault(kBadChain));
    return out;
}

// Keeps only the error of an OpenFailure; callers that need strict_rule or leading use
// open_checked.
io::Result<File> File::open(std::unique_ptr<compound::Source> source, Mode mode) {
    auto opened = open_checked(std::move(source), mode);
    if (!opened) return io::fail(std::move(opened).error().error);
    return std::move(opened).value();
}

OpenFailure OpenFailure::strict_rule_only(io::Error error) {
    OpenFailure failure(std::move(error));
    failure.strict_rule = true;
    return failure;
}

// The opening, phase by phase: each reads what the next one needs into the
// file under construction, or gives the fault that refuses the file.
struct File::Loader {
    using Outcome = quillmere::Result<void, OpenFailure>;

    // Filled in place by the phases and moved out by verdict, so the loader is spent after that.
    File f;
    bool strict = true;
    std::array<std::uint8_t, kHeaderSize> h{};

    // From the header.
    std::uint32_t directory_sectors = 0;
    std::uint32_t fat_sectors = 0;
    std::uint32_t first_directory = 0;
    std::uint32_t first_mini_fat = 0;
    std::uint32_t mini_fat_sectors = 0;
    std::uint32_t first_difat = 0;
    std::uint32_t difat_sectors = 0;

    // The sectors that hold the FAT, in table order: element i covers the entries from i *
    // per_sector() on.
    std::vector<std::uint32_t> fat_locations;
    std::vector<std::uint32_t> difat_locations;
    std::vector<std::uint32_t> unmarked_fat;  // strict: FAT sectors whose entry says end of chain
    // Every directory entry by its number, unused ones included; the links between entries index
    // this vector.
    std::vector<RawEntry> raw;
    std::vector<std::uint32_t> mini_tail;     // strict: the mini stream's chain past its size

    Loader(std::unique_ptr<compound::Source> source, Mode mode) : strict(mode == Mode::Strict) {
        f.source_ = std::move(source);
        f.mode_ = mode;
    }

    std::uint32_t sector_size() const { return f.sector_size_; }
    std::uint32_t per_sector() const { return f.sector_size_ / 4; }
    // The header occupies one whole sector, so with 512-byte sectors, sector 2 starts at 3 * 512 =
    // 1536. Widening first keeps the product from overflowing 32 bits.
    std::uint64_t sector_offset(std::uint32_t s) const { return (std::uint64_t{s} + 1) * f.sector_size_; }

    Outcome header();
    io::Result<void> difat();
    io::Result<void> fat();
    io::Result<void> directory();
    io::Result<void> mini_stream();
    io::Result<void> tree();
    quillmere::Result<File, OpenFailure> verdict();
};

// The signature, the version and sector sizes, and (strict) the header's
// informational fields.
File::Loader::Outcome File::Loader::header() {
    QM_TRY(std::uint64_t length, f.source_->seek(compound::SeekFrom::end(0)));
    f.file_length_ = length;
    // The source now stands at the end, so the cached position is dropped and the next read_at
    // seeks.
    f.position_ = UINT64_MAX;
    if (length < kSignature.size()) return io::fail(fault(kNotCompound));
    {
        // A file shorter than the header is still read, so that a wrong signature is reported as
        // such and only a right one as truncated.
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(length, kHeaderSize));
        Mode saved = f.mode_;
        f.mode_ = Mode::Strict;
        QM_TRY_VOID(f.read_at(0, std::span<std::uint8_t>(h.data(), take)));
        f.mode_ = saved;
        if (!std::equal(kSignature.begin(), kSignature.end(), h.begin())) {
            OpenFailure failure(fault(kNotCompound));
            // The first bytes travel with the failure, so the caller can see what stood in place
            // of the signature.
            failure.leading.assign(h.begin(), h.begin() + kSignature.size());
            return Err<OpenFailure>{std::move(failure)};
        }
        if (take < kHeaderSize) return io::fail(fault(kTruncated));
    }

    std::uint16_t major = u16(&h[26]);
    std::uint16_t byte_order = u16(&h[28]);
    std::uint16_t sector_shift = u16(&h[30]);
    std::uint16_t mini_shift = u16(&h[32]);
    directory_sectors = u32(&h[40]);
    fat_sectors = u32(&h[44]);
    first_directory = u32(&h[48]);
    std::uint32_t cutoff = u32(&h[56]);
    first_mini_fat = u32(&h[60]);
    mini_fat_sectors = u32(&h[64]);
    first_difat = u32(&h[68]);
    difat_sectors = u32(&h[72]);

    if (major != 3 && major != 4) return io::fail(fault(kBadHeader));
    // Refused in both modes because every later offset depends on it: shift 9 means 512-byte
    // sectors and shift 12 means 4096-byte ones.
    if (sector_shift != 9 && sector_shift != 12) return io::fail(fault(kBadHeader));
    if (mini_shift != 6) return io::fail(fault(kBadHeader));
    // Permissive mode skips these checks, so a version 3 file with 4096-byte sectors opens there
    // but not in strict mode.
    if (strict) {
        bool reserved_zero = std::all_of(h.begin() + 34, h.begin() + 40, [](std::uint8_t b) { return b == 0; });
        bool clsid_zero = std::all_of(h.begin() + 8, h.begin() + 24, [](std::uint8_t b) { return b == 0; });
        if (byte_order != 0xFFFE || sector_shift != (major == 3 ? 9 : 12) || !reserved_zero || !clsid_zero ||
            cutoff != 4096 || (major == 3 && directory_sectors != 0))
            return io::fail(fault(kBadHeader));
    }
    f.major_version_ = major;
    f.sector_size_ = 1u << sector_shift;
    f.mini_sector_size_ = 1u << mini_shift;
    // Fixed regardless of the header's value, which only strict mode compares with 4096.
    f.mini_cutoff_ = 4096;
    const std::uint32_t ssz = f.sector_size_;
    if (length < ssz) return io::fail(fault(kTruncated));
    std::uint64_t body = length - ssz;
    // Strict mode counts whole sectors only, permissive mode a partial last one too. A length of
    // 1300 with 512-byte sectors leaves a body of 788 bytes, hence 1 sector or 2.
    f.sector_count_ = strict ? body / ssz : (body + ssz - 1) / ssz;
    f.sector_count_ = std::min<std::uint64_t>(f.sector_count_, std::uint64_t{kMaxRegSect} + 1);
    return {};
}

// DIFAT: the FAT sectors, from the header and the DIFAT chain.
io::Result<void> File::Loader::difat() {
    const std::uint32_t ssz = sector_size();
    const std::uint32_t per = per_sector();
    // Checked before the count sizes fat_locations here and the FAT itself in the next phase.
    if (fat_sectors > f.sector_count_) return io::fail(fault(kBadFat));
    fat_locations.reserve(fat_sectors);
    // Takes the header's slots until fat_sectors locations are known. Slots after that are ignored
    // in permissive mode and have to be marked free in strict mode.
    for (std::size_t i = 0; i < kHeaderDifat; ++i) {
        std::uint32_t s = u32(&h[76 + i * 4]);
        if (fat_locations.size() < fat_sectors) {
            fat_locations.push_back(s);
        } else if (strict && s != kFreeSect) {
            return io::fail(fault(kBadFat));
        }
    }
    std::vector<std::uint8_t> seen;
    std::vector<std::uint8_t> sector(ssz);
    std::uint32_t current = first_difat;
    bool more = fat_locations.size() < fat_sectors;
    if (!more && strict && (difat_sectors != 0 || (current != kEndOfChain && current != kFreeSect)))
        return io::fail(fault(kBadFat));
    while (more) {
        if (current == kEndOfChain || current == kFreeSect || current > kMaxRegSect || current >= f.sector_count_)
            return io::fail(fault(kBadFat));
        // Allocated only once a DIFAT sector has to be read; it stops a chain that returns to an
        // earlier sector.
        if (seen.empty()) seen.resize(static_cast<std::size_t>(f.sector_count_), 0);
        if (seen[current]) return io::fail(fault(kChainLoop));
        seen[current] = 1;
        difat_locations.push_back(current);
        if (difat_locations.size() > difat_sectors && strict) return io::fail(fault(kBadFat));
        QM_TRY_VOID(f.read_at(sector_offset(current), sector));
        // The last slot is left out because it links to the next DIFAT sector, so a 512-byte
        // sector lists 127 FAT sectors.
        for (std::uint32_t i = 0; i + 1 < per; ++i) {
            std::uint32_t s = u32(&sector[i * 4]);
            if (fat_locations.size() < fat_sectors) {
                fat_locations.push_back(s);
            } else if (strict && s != kFreeSect) {
                return io::fail(fault(kBadFat));
            }
        }
        current = u32(&sector[(per - 1) * 4]);
        // The walk ends when enough locations are known, not at an end marker; the final link is
        // judged only by the strict check below.
        more = fat_locations.size() < fat_sectors;
    }
    if (strict && (difat_locations.size() != difat_sectors ||
                   (!difat_locations.empty() && current != kEndOfChain && current != kFreeSect)))
        return io::fail(fault(kBadFat));
    return {};
}

// FAT: read from the sectors the DIFAT names; strict, those sectors (and
// the DIFAT's) marked as such.
io::Result<void> File::Loader::fat() {
    const std::uint32_t per = per_sector();
    // After difat has succeeded, fat_locations holds exactly fat_sectors elements, so the index i
    // * per + k below stays inside this table.
    f.fat_.resize(static_cast<std::size_t>(fat_sectors) * per);
    std::vector<std::uint8_t> sector(sector_size());
    std::vector<std::uint8_t> seen(static_cast<std::size_t>(f.sector_count_), 0);
    for (std::size_t i = 0; i < fat_locations.size(); ++i) {
        std::uint32_t s = fat_locations[i];
        if (s > kMaxRegSect || s >= f.sector_count_) return io::fail(fault(kBadFat));
        // A sector listed twice would supply two different ranges of the table, so both modes
        // refuse it.
        if (seen[s]) return io::fail(fault(kBadFat));
        seen[s] = 1;
        QM_TRY_VOID(f.read_at(sector_offset(s), sector));
        for (std::uint32_t k = 0; k < per; ++k) f.fat_[i * per + k] = u32(&sector[k * 4]);
    }
    if (!strict) return {};
    for (std::uint32_t s : fat_locations) {
        // The table has to reach far enough to hold an entry for each of its own sectors.
        if (s >= f.fat_.size()) return io::fail(fault(kBadFat));
        if (f.fat_[s] == kFatSect) continue;
        if (f.fat_[s] != kEndOfChain) return io::fail(fault(kBadFat));
        // Some writers end the FAT's own entry as a chain; judged once the
        // rest of the file has been read.
        unmarked_fat.push_back(s);
    }
    for (std::uint32_t s : difat_locations)
        if (s >= f.fat_.size() || f.fat_[s] != kDifSect) return io::fail(fault(kBadFat));
    return {};
}

// Directory: every entry of the directory's chain, and the root's own checks.
io::Result<void> File::Loader::directory() {
    const std::uint32_t ssz = sector_size();
    // The length is not known beforehand, so the chain is followed to its end; the header's count
    // is compared only for version 4, in strict mode.
    QM_TRY(Chain dir_chain, f.chain(first_directory, kUnknownLength, false));
    if (dir_chain.sectors.empty()) return io::fail(fault(kBadDirectory));
    if (strict && f.major_version_ == 4 && directory_sectors != dir_chain.sectors.size())
        return io::fail(fault(kBadDirectory));
    std::vector<std::uint8_t> sector(ssz);
    raw.reserve(dir_chain.sectors.size() * (ssz / kEntrySize));
    for (std::uint32_t s : dir_chain.sectors) {
        QM_TRY_VOID(f.read_at(sector_offset(s), sector));
        for (std::size_t k = 0; k + kEntrySize <= ssz; k += kEntrySize)
            raw.push_back(parse_entry(&sector[k], f.major_version_));
    }
    // Entry 0 exists, because the chain has at least one sector and even the smallest sector holds
    // four entries.
    const RawEntry& root = raw[0];
    if (root.type != static_cast<std::uint8_t>(EntryType::Root)) return io::fail(fault(kBadDirectory));
    // The root's name is never looked up: Word 6 and others wrote it with a
    // malformed length or padding.
    if (strict && (root.left != kNoStream || root.right != kNoStream)) return io::fail(fault(kBadDirectory));
    return {};
}

// Mini FAT and the mini stream. Strict: the mini stream's chain past what
// its size needs (Word writes such chains) is kept, judged at the end.
io::Result<void> File::Loader::mini_stream() {
    const std::uint32_t ssz = sector_size();
    const std::uint32_t per = per_sector();
    const RawEntry& root = raw[0];
    // Strict mode takes only the end marker as absence; permissive mode also accepts a free marker
    // or a count of zero.
    bool none = first_mini_fat == kEndOfChain || (!strict && (first_mini_fat == kFreeSect || mini_fat_sectors == 0));
    std::vector<std::uint32_t> mini_chain;
    if (!none) {
        // Strict mode holds the chain to the header's count, while permissive mode lets the chain
        // itself decide the length.
        QM_TRY(Chain c, f.chain(first_mini_fat, strict ? mini_fat_sectors : kUnknownLength, false));
        mini_chain = std::move(c.sectors);
    } else if (strict && mini_fat_sectors != 0) {
        return io::fail(fault(kBadFat));
    }
    std::vector<std::uint8_t> sector(ssz);
    f.mini_fat_.reserve(mini_chain.size() * per);
    for (std::uint32_t s : mini_chain) {
        QM_TRY_VOID(f.read_at(sector_offset(s), sector));
        for (std::uint32_t k = 0; k < per; ++k) f.mini_fat_.push_back(u32(&sector[k * 4]));
    }
    // The root entry describes the mini stream, an ordinary chain that holds the mini sectors. The
    // size must be set before any mini chain is walked, since chain takes its bound from it.
    f.mini_stream_size_ = root.size;
    std::uint64_t needed = (root.size + ssz - 1) / ssz;
    if (needed > f.sector_count_) return io::fail(fault(kBadChain));
    // A root size of 1000 needs (1000 + 511) / 512 = 2 sectors. Overrun::Keep leaves surplus
    // sectors for verdict to judge instead of failing at once.
    QM_TRY(Chain ms, f.chain(root.start, needed, false, Overrun::Keep));
    f.mini_stream_chain_ = std::move(ms.sectors);
    mini_tail = std::move(ms.tail);
    return {};
}

// The tree: each storage's children by an in-order walk of its sibling
// tree; every entry is reached at most once.
io::Result<void> File::Loader::tree() {
    // An entry is marked as soon as a link to it is accepted, before it is visited, so a second
    // link is caught whether it closes a loop or merely shares the entry.
    std::vector<std::uint8_t> reached(raw.size(), 0);
    reached[0] = 1;
    auto to_entry = [&](std::uint32_t id) {
        const RawEntry& r = raw[id];
        Entry e;
        e.id = id;
        e.name_utf16 = r.name;
        e.name = utf16_to_utf8(r.name);
        e.type = static_cast<EntryType>(r.type);
        // A size recorded for a storage is dropped, while the root keeps its own, which measures
        // the mini stream.
        e.size = r.type == static_cast<std::uint8_t>(EntryType::Storage) ? 0 : r.size;
        e.start = r.start;
        e.clsid = r.clsid;
        e.state_bits = r.state_bits;
        e.created = r.created;
        e.modified = r.modified;
        return e;
    };
    // The root becomes element 0, where find starts. Note the two numberings: id refers to raw,
    // whereas parent and children refer to entries_.
    f.entries_.push_back(to_entry(0));
    // Storages wait on a stack instead of being handled by recursion, so deep nesting does not use
    // up the call stack.
    std::vector<std::size_t> storages{0};
    std::vector<std::uint32_t> walk;
    std::uint32_t steps = 0;
    // A link: absent, or an allocated entry within the directory.
    auto usable = [&](std::uint32_t id) -> io::Result<bool> {
        if (id == kNoStream) return false;
        if (id >= raw.size()) {
            if (strict) return io::fail(fault(kBadDirectory));
            return false;
        }
        std::uint8_t t = raw[id].type;
        bool known = t == static_cast<std::uint8_t>(EntryType::Storage) || t == static_cast<std::uint8_t>(EntryType::Stream);
        if (!known || (!raw[id].name_ok && strict) || (strict && raw[id].color > 1)) {
            // Permissive mode treats a link to an entry of unknown type as absent, which also
            // drops whatever hangs below it. A link to a second root entry fails in both modes.
            if (strict || t == static_cast<std::uint8_t>(EntryType::Root)) return io::fail(fault(kBadDirectory));
            return false;
        }
        if (reached[id]) return io::fail(fault(kDirectoryLoop));
        return true;
    };
    while (!storages.empty()) {
        std::size_t storage = storages.back();
        storages.pop_back();
        std::uint32_t child = raw[f.entries_[storage].id].child;
        std::vector<std::size_t> kids;
        // In-order walk with an explicit stack.
        walk.clear();
        QM_TRY(bool has, usable(child));
        std::uint32_t node = has ? child : kNoStream;
        if (has) reached[node] = 1;
        while (node != kNoStream || !walk.empty()) {
            if (++steps % kCheckEvery == 0) {
                if (auto stop = f.source_->checkpoint(); !stop.ok()) return io::fail(std::move(stop).error());
            }
            // Descends along the left links and stacks each node, so that a node is emitted after
            // its left subtree and before its right one.
            while (node != kNoStream) {
                walk.push_back(node);
                QM_TRY(bool left, usable(raw[node].left));
                node = left ? raw[node].left : kNoStream;
                if (left) reached[node] = 1;
            }
            node = walk.back();
            walk.pop_back();
            std::size_t index = f.entries_.size();
            f.entries_.push_back(to_entry(node));
            // Entries are addressed by index because push_back may move the vector and invalidate
            // references into it.
            f.entries_[index].parent = storage;
            kids.push_back(index);
            const RawEntry& r = raw[node];
            // A stream cannot have children; permissive mode ignores the link, since only storages
            // are pushed for expansion.
            if (r.type == static_cast<std::uint8_t>(EntryType::Stream) && r.child != kNoStream && strict)
                return io::fail(fault(kBadDirectory));
            QM_TRY(bool right, usable(r.right));
            node = right ? r.right : kNoStream;
            if (right) reached[node] = 1;
        }
        f.entries_[storage].children = kids;
        // Pushed in reverse, so the first child storage comes off the stack first.
        for (auto it = kids.rbegin(); it != kids.rend(); ++it)
            if (f.entries_[*it].type == EntryType::Storage) storages.push_back(*it);
    }
    return {};
}

// The strict rules. FAT sectors marked end of chain, and sectors of the mini
// stream's chain past its size, that no other chain reaches make a sound
// file that only the rule refuses; once a chain starts at or runs into one
// of them, the file is broken.
quillmere::Result<File, OpenFailure> File::Loader::verdict() {
    // Both lists are filled only in strict mode, so a permissive opening always ends here.
    if (unmarked_fat.empty() && mini_tail.empty()) return std::move(f);
    const RawEntry& root = raw[0];
    // Whether a chain reaches one of the sorted `sectors`: the directory,
    // the mini FAT, the mini stream or a regular stream starting at one, or
    // more FAT entries pointing at them than the `links` of their own chain.
    auto chained = [&](const std::vector<std::uint32_t>& sectors, std::size_t links) {
        // Needs sorted input, which is why each list is sorted before chained is called with it.
        auto in = [&](std::uint32_t s) { return std::binary_search(sectors.begin(), sectors.end(), s); };
        if (in(first_directory) || (first_mini_fat != kEndOfChain && in(first_mini_fat)) ||
            (root.size > 0 && in(root.start)))
            return true;
        for (const RawEntry& r : raw) {
            if (r.type == static_cast<std::uint8_t>(EntryType::Stream) && r.size >= f.mini_cutoff_ && in(r.start))
                return true;
        }
        std::size_t pointers = 0;
        for (std::uint32_t next : f.fat_) pointers += in(next) ? 1 : 0;
        // A tail of 3 sectors accounts for 3 pointers, so a fourth means that another chain runs
        // into it. Unmarked FAT sectors belong to no chain, so for them a single pointer is too
        // many.
        return pointers > links;
    };
    std::sort(unmarked_fat.begin(), unmarked_fat.end());
    if (!unmarked_fat.empty() && chained(unmarked_fat, 0)) return Err<OpenFailure>{OpenFailure(fault(kBadFat))};
    if (!mini_tail.empty()) {
        // Each sector of the tail is pointed at by the one before it.
        const std::size_t links = mini_tail.size();
        std::sort(mini_tail.begin(), mini_tail.end());
        auto in_tail = [&](std::uint32_t s) { return std::binary_search(mini_tail.begin(), mini_tail.end(), s); };
        // A tail sector that also holds part of the FAT or DIFAT has two uses, which makes the
        // file broken rather than merely overlong.
        if (chained(mini_tail, links) || std::any_of(fat_locations.begin(), fat_locations.end(), in_tail) ||
            std::any_of(difat_locations.begin(), difat_locations.end(), in_tail))
            return Err<OpenFailure>{OpenFailure(fault(kBadChain))};
    }
    // When both deviations occur, the FAT one is reported.
    return Err<OpenFailure>{OpenFailure::strict_rule_only(fault(unmarked_fat.empty() ? kBadChain : kBadFat))};
}

// The order is binding: difat needs the sector count from header, fat the locations from difat,
// directory the finished FAT, and mini_stream and tree the raw entries. The first failure ends the
// opening.
quillmere::Result<File, OpenFailure> File::open_checked(std::unique_ptr<compound::Source> source, Mode mode) {
    Loader load(std::move(source), mode);
    QM_TRY_VOID(load.header());
    QM_TRY_VOID(load.difat());
    QM_TRY_VOID(load.fat());
    QM_TRY_VOID(load.directory());
    QM_TRY_VOID(load.mini_stream());
    QM_TRY_VOID(load.tree());
    return load.verdict();
}

// Returns an index into entries_, not a directory id. The children are compared one by one instead
// of by descending the sibling tree, so the result does not depend on that tree being sorted.
std::optional<std::size_t> File::child(std::size_t storage, std::string_view name) const {
    if (storage >= entries_.size()) return std::nullopt;
    std::u16string wanted = utf8_to_utf16(name);
    for (std::size_t k : entries_[storage].children)
        if (same_name(entries_[k].name_utf16, wanted)) return k;
    return std::nullopt;
}

// Resolves one part at a time from the root: "A/B" finds A below entry 0, then B below A. An empty
// path gives the root, and one trailing slash is ignored.
std::optional<std::size_t> File::find(std::string_view path) const {
    std::size_t at = 0;
    while (!path.empty()) {
        std::size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        auto next = child(at, part);
        if (!next) return std::nullopt;
        at = *next;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return at;
}

io::Result<StreamReader> File::open_stream(std::size_t entry) {
    if (entry >= entries_.size() || entries_[entry].type != EntryType::Stream) return io::fail(fault(kNotStream));
    const Entry& e = entries_[entry];
    StreamReader reader;
    // The reader keeps a plain pointer, so this File has to outlive it and stay where it is while
    // the reader is in use.
    reader.file_ = this;
    reader.size_ = e.size;
    // Sizes below 4096 live in the mini stream in 64-byte units, larger ones in regular sectors. A
    // size of 200 therefore needs (200 + 63) / 64 = 4 mini sectors.
    reader.mini_ = e.size < mini_cutoff_;
    std::uint64_t unit = reader.mini_ ? mini_sector_size_ : sector_size_;
    std::uint64_t needed = (e.size + unit - 1) / unit;
    std::uint64_t available = reader.mini_ ? mini_fat_.size() : sector_count_;
    // A size that calls for more units than exist fails before any chain is walked.
    if (needed > available) return io::fail(fault(kBadChain));
    QM_TRY(Chain c, chain(e.start, needed, reader.mini_));
    reader.chain_ = std::move(c.sectors);
    return reader;
}

io::Result<std::string> File::read_stream(std::size_t entry, std::uint64_t max) {
    if (entry >= entries_.size() || entries_[entry].type != EntryType::Stream) return io::fail(fault(kNotStream));
    // The declared size is held against the limit before the string is allocated.
    if (entries_[entry].size > max) return io::fail(io::Error::out_of_memory(std::string(kStreamLimit)));
    QM_TRY(StreamReader reader, open_stream(entry));
    std::string out(static_cast<std::size_t>(reader.size()), '\0');
    std::size_t filled = 0;
    while (filled < out.size()) {
        QM_TRY(std::size_t n, reader.read(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()) + filled,
                                                                  out.size() - filled)));
        // One read may cover only part of the stream, so the loop repeats; a read of zero bytes
        // has to fail, or it would never end.
        if (n == 0) return io::fail(fault(kTruncated));
        filled += n;
    }
    return out;
}

// Reads one run that is contiguous in the file, starting at the reader's position, and reports its
// length in got. That may be less than buf holds; the caller advances the position and asks again.
io::Result<void> File::read_piece(StreamReader& r, std::span<std::uint8_t> buf, std::size_t& got) {
    got = 0;
    std::uint64_t left = r.size_ - r.position_;
    std::uint64_t want = std::min<std::uint64_t>({buf.size(), left, compound::kMaxRead});
    if (want == 0) return {};
    if (!r.mini_) {
        std::uint64_t idx = r.position_ / sector_size_;
        std::uint64_t within = r.position_ % sector_size_;
        // Position 700 with 512-byte sectors is 188 bytes into chain element 1, which leaves 324.
        // If the next sector follows directly in the file, the run grows to 836 and one read
        // covers both.
        std::uint64_t span = sector_size_ - within;
        // Extend over physically consecutive sectors.
        while (span < want && idx + 1 < r.chain_.size() && r.chain_[idx + 1] == r.chain_[idx] + 1) {
            ++idx;
            span += sector_size_;
        }
        std::uint64_t n = std::min(want, span);
        // idx may have moved to the last sector of the run, so the first one is worked out again.
        std::uint64_t first = r.position_ / sector_size_;
        std::uint64_t offset = (std::uint64_t{r.chain_[first]} + 1) * sector_size_ + within;
        QM_TRY_VOID(read_at(offset, buf.subspan(0, static_cast<std::size_t>(n))));
        got = static_cast<std::size_t>(n);
        return {};
    }
    // A mini sector lives at its offset in the mini stream.
    auto file_offset = [&](std::uint64_t mini_offset) -> io::Result<std::uint64_t> {
        // Mini offset 1000 with 512-byte sectors lies in element 1 of the mini stream's chain, 488
        // bytes in.
        std::uint64_t s = mini_offset / sector_size_;
        if (s >= mini_stream_chain_.size() || mini_offset >= mini_stream_size_) return io::fail(fault(kBadChain));
        return (std::uint64_t{mini_stream_chain_[s]} + 1) * sector_size_ + mini_offset % sector_size_;
    };
    std::uint64_t idx = r.position_ / mini_sector_size_;
    std::uint64_t within = r.position_ % mini_sector_size_;
    // Chain elements are mini sector numbers here, so this is an offset in the mini stream, not
    // yet in the file.
    std::uint64_t start_mini = std::uint64_t{r.chain_[idx]} * mini_sector_size_ + within;
    QM_TRY(std::uint64_t offset, file_offset(start_mini));
    std::uint64_t span = mini_sector_size_ - within;
    while (span < want && idx + 1 < r.chain_.size() && r.chain_[idx + 1] == r.chain_[idx] + 1) {
        // Consecutive mini sectors are contiguous in the file only inside
        // one regular sector or across consecutive ones.
        auto next = file_offset(std::uint64_t{r.chain_[idx + 1]} * mini_sector_size_);
        // A failed lookup only ends the run: the bytes before it are still read, and the fault
        // surfaces when a later call starts there.
        if (!next.ok() || *next != offset + span) break;
        ++idx;
        span += mini_sector_size_;
    }
    std::uint64_t n = std::min(want, span);
    // The lookups check only where a mini sector begins; the run can still end past a mini stream
    // whose size is not a multiple of 64.
    if (start_mini + n > mini_stream_size_) return io::fail(fault(kBadChain));
    QM_TRY_VOID(read_at(offset, buf.subspan(0, static_cast<std::size_t>(n))));
    got = static_cast<std::size_t>(n);
    return {};
}

io::Result<std::size_t> StreamReader::read(std::span<std::uint8_t> buf) {
    // A reader without a file acts like one at its end. The position test also keeps the
    // subtraction in read_piece from wrapping.
    if (file_ == nullptr || position_ >= size_ || buf.empty()) return std::size_t{0};
    std::size_t got = 0;
    QM_TRY_VOID(file_->read_piece(*this, buf, got));
    position_ += got;
    return got;
}

}  // namespace quillmere::cfb

namespace quillmere::cfb {

// ---------------------------------------------------------------- memory source

io::Result<std::size_t> MemorySource::read(std::span<std::uint8_t> buf) {
    // The work object is optional; when present, its check can stop the call before anything is
    // copied.
    if (work_ != nullptr) QM_TRY_VOID(work_->io_check());
    // seek allows positions past the end, so this test must precede the subtraction below, which
    // would wrap.
    if (position_ >= bytes_.size()) return std::size_t{0};
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), bytes_.size() - position_));
    std::memcpy(buf.data(), bytes_.data() + position_, n);
    position_ += n;
    return n;
}

io::Result<std::uint64_t> MemorySource::seek(compound::SeekFrom position) {
    if (work_ != nullptr) QM_TRY_VOID(work_->io_check());
    std::int64_t base = position.whence == compound::Whence::Start ? 0
                        : position.whence == compound::Whence::End
                            ? static_cast<std::int64_t>(bytes_.size())
                            : static_cast<std::int64_t>(position_);
    std::int64_t at = base + position.offset;
    // A target before the start is refused and leaves the position as it was.
    if (at < 0) return io::fail_os(EINVAL);
    position_ = static_cast<std::uint64_t>(at);
    return position_;
}

io::Result<void> MemorySource::checkpoint() {
    if (work_ != nullptr) return work_->io_check();
    return {};
}

// ---------------------------------------------------------------- writer

namespace {

// Writes little-endian over existing bytes, as put32 does, so out must already have its full size.
void put16(std::string& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<char>(v & 0xFF);
    out[at + 1] = static_cast<char>(v >> 8);
}

void put32(std::string& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

constexpr std::uint32_t kSector = 512;
constexpr std::uint32_t kMiniSector = 64;
constexpr std::uint32_t kPerSector = kSector / 4;
constexpr std::uint32_t kCutoff = 4096;

// Rounds up: 513 bytes in units of 512 take 2, and 0 bytes take none.
std::uint32_t sectors_for(std::uint64_t bytes, std::uint32_t unit) {
    return static_cast<std::uint32_t>((bytes + unit - 1) / unit);
}

// One directory entry at `at` of the directory sector.
void put_entry(std::string& out, std::size_t at, const std::u16string& name, std::uint8_t type, std::uint32_t child,
               std::uint32_t start, std::uint32_t size) {
    // The terminator is not written, so the field has to be zeroed beforehand, and a name of at
    // most 31 units leaves room for it.
    for (std::size_t i = 0; i < name.size(); ++i) put16(out, at + i * 2, name[i]);
    // Counts the terminator, so the 10 units of "Root Entry" are stored as 22 bytes.
    put16(out, at + 64, static_cast<std::uint16_t>(name.empty() ? 0 : (name.size() + 1) * 2));
    out[at + 66] = static_cast<char>(type);
    out[at + 67] = 1;  // black
    put32(out, at + 68, kNoStream);
    put32(out, at + 72, kNoStream);
    put32(out, at + 76, child);
    put32(out, at + 116, start);
    put32(out, at + 120, size);
}

}  // namespace

// Places the FAT first, then any DIFAT sectors, the directory, and either the mini FAT with the
// mini stream or the stream itself, each as one run of consecutive sectors. All counts are settled
// before the buffer is allocated; the steps after that fill it in place.
io::Result<std::string> write_single_stream(std::string_view name, std::string_view data) {
    std::u16string units = utf8_to_utf16(name);
    // Measured after conversion, so a character outside the basic plane counts as two units.
    if (units.empty() || units.size() > 31 ||
        std::any_of(units.begin(), units.end(), [](char16_t c) { return c == u'/' || c == u'\\' || c == u':' || c == u'!'; }))
        return io::fail(fault(kBadName));
    if (data.size() >= 0xFFFFFFFFull) return io::fail(io::Error::out_of_memory(std::string(kStreamLimit)));
    const auto size = static_cast<std::uint32_t>(data.size());
    const bool mini = size < kCutoff;

    // Sectors after the FAT and DIFAT: directory, mini FAT, mini stream or stream.
    const std::uint32_t mini_sectors = mini ? sectors_for(size, kMiniSector) : 0;
    const std::uint32_t mini_fat = mini ? sectors_for(mini_sectors, kPerSector) : 0;
    const std::uint32_t container = mini ? sectors_for(std::uint64_t{mini_sectors} * kMiniSector, kSector) : 0;
    const std::uint32_t stream = mini ? 0 : sectors_for(size, kSector);
    // The 1 is the directory sector. A stream of 1000 bytes takes 16 mini sectors, 1 mini FAT
    // sector and 2 container sectors, which makes a payload of 4.
    const std::uint32_t payload = 1 + mini_fat + container + stream;
    std::uint32_t fat = 1;
    std::uint32_t difat = 0;
    // The FAT also has entries for its own sectors and the DIFAT's, so its size depends on itself
    // and grows until it covers them all. A payload of 127 fits one FAT sector, as 128 >= 1 + 127;
    // a payload of 128 needs two.
    for (;;) {
        difat = fat > kHeaderDifat ? sectors_for(fat - kHeaderDifat, kPerSector - 1) : 0;
        if (std::uint64_t{fat} * kPerSector >= std::uint64_t{fat} + difat + payload) break;
        ++fat;
    }
    const std::uint32_t first_difat = fat;
    const std::uint32_t directory = fat + difat;
    const std::uint32_t first_mini_fat = directory + 1;
    const std::uint32_t first_container = first_mini_fat + mini_fat;
    const std::uint32_t first_stream = first_container + container;
    const std::uint32_t total = first_stream + stream;

    // The zero fill also supplies the name terminators, the unset header fields and the padding
    // after the data.
    std::string out(kHeaderSize + std::size_t{total} * kSector, '\0');
    auto sector_at = [](std::uint32_t s) { return kHeaderSize + std::size_t{s} * kSector; };

    // Header.
    std::copy(kSignature.begin(), kSignature.end(), out.begin());
    put16(out, 24, 0x003E);
    // Version, byte order mark and shifts are the values that Loader::header demands in strict
    // mode.
    put16(out, 26, 3);
    put16(out, 28, 0xFFFE);
    put16(out, 30, 9);
    put16(out, 32, 6);
    put32(out, 44, fat);
    put32(out, 48, directory);
    put32(out, 56, kCutoff);
    put32(out, 60, mini_fat > 0 ? first_mini_fat : kEndOfChain);
    put32(out, 64, mini_fat);
    put32(out, 68, difat > 0 ? first_difat : kEndOfChain);
    put32(out, 72, difat);
    // The FAT starts at sector 0, so its i-th sector is simply sector i.
    for (std::uint32_t i = 0; i < kHeaderDifat; ++i) put32(out, 76 + i * 4, i < fat ? i : kFreeSect);

    // DIFAT sectors: the FAT sectors past the header's 109.
    for (std::uint32_t d = 0; d < difat; ++d) {
        std::size_t at = sector_at(first_difat + d);
        for (std::uint32_t k = 0; k + 1 < kPerSector; ++k) {
            // The second DIFAT sector begins with FAT sector 109 + 127 = 236.
            std::uint32_t index = kHeaderDifat + d * (kPerSector - 1) + k;
            put32(out, at + k * 4, index < fat ? index : kFreeSect);
        }
        put32(out, at + (kPerSector - 1) * 4, d + 1 < difat ? first_difat + d + 1 : kEndOfChain);
    }

    // FAT.
    auto set_fat = [&](std::uint32_t s, std::uint32_t value) {
        // Entry 200 lies in FAT sector 1 at slot 200 - 128 = 72.
        put32(out, sector_at(s / kPerSector) + (s % kPerSector) * 4, value);
    };
    // Marking everything free first leaves the right value in entries beyond the last sector in
    // use.
    for (std::uint32_t s = 0; s < fat * kPerSector; ++s) set_fat(s, kFreeSect);
    for (std::uint32_t s = 0; s < fat; ++s) set_fat(s, kFatSect);
    for (std::uint32_t s = 0; s < difat; ++s) set_fat(first_difat + s, kDifSect);
    auto chain = [&](std::uint32_t first, std::uint32_t count) {
        // A count of zero writes nothing, which matters because an absent part shares its first
        // sector number with the part after it.
        for (std::uint32_t k = 0; k < count; ++k) set_fat(first + k, k + 1 < count ? first + k + 1 : kEndOfChain);
    };
    chain(directory, 1);
    chain(first_mini_fat, mini_fat);
    chain(first_container, container);
    chain(first_stream, stream);

    // Mini FAT.
    for (std::uint32_t m = 0; m < mini_fat * kPerSector; ++m)
        put32(out, sector_at(first_mini_fat) + std::size_t{m} * 4,
              m < mini_sectors ? (m + 1 < mini_sectors ? m + 1 : kEndOfChain) : kFreeSect);

    // Directory: the root, the stream, two unused entries.
    std::size_t dir = sector_at(directory);
    // Unused entries need explicit empty links too, since a zero would point at the root entry.
    for (std::size_t k = 0; k < 4; ++k) {
        put32(out, dir + k * kEntrySize + 68, kNoStream);
        put32(out, dir + k * kEntrySize + 72, kNoStream);
        put32(out, dir + k * kEntrySize + 76, kNoStream);
    }
    put_entry(out, dir, u"Root Entry", static_cast<std::uint8_t>(EntryType::Root), 1,
              container > 0 ? first_container : kEndOfChain, mini_sectors * kMiniSector);
    // In the mini stream the start counts mini sectors, so the only stream begins at 0; an empty
    // one has no sector and gets the end marker.
    std::uint32_t start = mini ? (mini_sectors > 0 ? 0 : kEndOfChain) : first_stream;
    put_entry(out, dir + kEntrySize, units, static_cast<std::uint8_t>(EntryType::Stream), kNoStream, start, size);

    // The data.
    if (!data.empty()) std::memcpy(out.data() + sector_at(mini ? first_container : first_stream), data.data(), data.size());
    return out;
}

}  // namespace quillmere::cfb
