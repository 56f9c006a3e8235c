// The compound-file (OLE2 structured storage) reader behind the MSG, XLS,
// PPT and DOC readers and the DOC input gate.
//
//   auto input = std::make_unique<compound::Input>(std::move(fd), control, "XLS",
//                                                  compound::kReadBudget, compound::kWorkBudget);
//   QM_TRY(cfb::File file, cfb::File::open(std::move(input), cfb::Mode::Strict));
//   auto workbook = file.find("Workbook");            // path below the root, "/"-separated
//   QM_TRY(std::string bytes, file.read_stream(*workbook, 16 << 20));
//
// Every byte comes through the given compound::Source, whose I/O errors pass
// through unchanged (budgets, stops, system errors). The reader's own faults
// are I/O errors of the other kind with fixed texts (xlsx::Error::from makes
// them Damaged), except kStreamLimit (out-of-memory kind, so ResourceLimit).
//
// FAT, mini-FAT and DIFAT chains and the directory tree are walked with
// visited sets and bounded by the sectors the file holds: a cyclic, broken or
// overlong chain is refused, never followed around.
//
// Strict mode holds a file to the format: header fields exact, the counts of
// the header equal to what the chains hold, FAT and DIFAT sectors marked as
// such, directory entries well formed (the root's name, never looked up,
// excepted), stream chains exactly as long as their sizes need. Permissive
// mode reads what common writers produce: it ignores the header's
// informational fields, a partial last sector, chains longer than needed,
// and directory entries that are malformed but unreachable or point nowhere
// (such links are treated as absent).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compound.h"
#include "base/io_error.h"

namespace quillmere::cfb {

enum class Mode : std::uint8_t { Strict, Permissive };

enum class EntryType : std::uint8_t { Storage = 1, Stream = 2, Root = 5 };

inline constexpr std::uint32_t kNoStream = 0xFFFFFFFF;

// The first eight bytes of every compound file.
inline constexpr std::array<std::uint8_t, 8> kSignature{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// The reader's fault texts.
inline constexpr std::string_view kNotCompound = "Not a compound file";
inline constexpr std::string_view kBadHeader = "Invalid compound file header";
inline constexpr std::string_view kTruncated = "Truncated compound file";
inline constexpr std::string_view kBadSector = "Invalid compound file sector";
inline constexpr std::string_view kChainLoop = "Compound file chain loop";
inline constexpr std::string_view kBadChain = "Invalid compound file chain";
inline constexpr std::string_view kBadFat = "Invalid compound file allocation table";
inline constexpr std::string_view kBadDirectory = "Invalid compound file directory";
inline constexpr std::string_view kDirectoryLoop = "Compound file directory loop";
inline constexpr std::string_view kNotStream = "Compound entry is not a stream";
inline constexpr std::string_view kStreamLimit = "Compound stream size limit";
// A path that File::find does not resolve, for readers that require it.
inline constexpr std::string_view kMissingEntry = "Compound file entry not found";
// The writer's refusal of a name it cannot store (empty, over 31 UTF-16
// units, or holding '/', '\\', ':' or '!').
inline constexpr std::string_view kBadName = "Invalid compound file entry name";

// One reachable directory entry.
struct Entry {
    std::uint32_t id = 0;            // index in the directory
    std::u16string name_utf16;       // as stored, without the terminator
    std::string name;                // UTF-8 (unpaired surrogates become U+FFFD)
    EntryType type = EntryType::Stream;
    std::uint64_t size = 0;          // streams and the root (mini stream)
    std::uint32_t start = 0;         // first sector (mini sector for small streams)
    std::array<std::uint8_t, 16> clsid{};
    std::uint32_t state_bits = 0;
    std::uint64_t created = 0;       // FILETIME
    std::uint64_t modified = 0;      // FILETIME
    std::optional<std::size_t> parent;   // index in File::entries(); none for the root
    std::vector<std::size_t> children;   // indices in File::entries(), in sibling-tree order
};

// Reads one stream piece by piece (at most the caller's buffer per call).
class StreamReader {
public:
    // Up to buf.size() bytes; 0 at the end of the stream.
    io::Result<std::size_t> read(std::span<std::uint8_t> buf);
    std::uint64_t size() const { return size_; }
    std::uint64_t position() const { return position_; }

private:
    friend class File;
    class File* file_ = nullptr;
    std::vector<std::uint32_t> chain_;
    bool mini_ = false;
    std::uint64_t size_ = 0;
    std::uint64_t position_ = 0;
};

// Why an opening failed, and what that means for the file.
struct OpenFailure {
    // A broken file (or one that is not a compound file at all).
    OpenFailure(io::Error e) : error(std::move(e)) {}
    // A file that only a strict rule refuses (strict_rule below).
    static OpenFailure strict_rule_only(io::Error e);

    io::Error error;
    // Only a strict rule refuses the file: its structure otherwise holds and
    // every stream reads. Readers report it Unsupported with the error's
    // text rather than Damaged. Two cases: FAT sectors whose own FAT entries
    // say end of chain instead of FAT sector (kBadFat), and a root mini
    // stream whose chain runs on past what its size needs (kBadChain), with
    // header, DIFAT, FAT and directory otherwise valid and those sectors in
    // no other chain.
    bool strict_rule = false;
    // The file's first bytes (up to 8) when it is not a compound file, so
    // that a reader can name an older format of its own.
    std::string leading{};
};

class File {
public:
    // Reads the header, the DIFAT, FAT, directory and mini-FAT, and walks the
    // directory tree from the root.
    static io::Result<File> open(std::unique_ptr<compound::Source> source, Mode mode = Mode::Strict);
    // The same opening, telling a file that only a strict rule refuses from
    // a broken one.
    static quillmere::Result<File, OpenFailure> open_checked(std::unique_ptr<compound::Source> source,
                                                             Mode mode = Mode::Strict);

    File(File&&) noexcept;
    File& operator=(File&&) noexcept;
    ~File();

    Mode mode() const { return mode_; }
    int major_version() const { return major_version_; }
    std::uint32_t sector_size() const { return sector_size_; }

    // The reachable entries: the root first, then depth first, each
    // storage's children in sibling-tree order.
    const std::vector<Entry>& entries() const { return entries_; }
    const Entry& root() const { return entries_.front(); }

    // A child of `storage` by name (compound-file names compare without
    // regard to ASCII case).
    std::optional<std::size_t> child(std::size_t storage, std::string_view name) const;
    // An entry by its path below the root ("__substg1.0_0037001F",
    // "__attach_version1.0_#00000000/__properties_version1.0"); "" is the root.
    std::optional<std::size_t> find(std::string_view path) const;

    // The whole stream, refused with kStreamLimit (out-of-memory kind) when
    // its size is above `max`.
    io::Result<std::string> read_stream(std::size_t entry, std::uint64_t max);
    // A stream to read piecewise; its chain is checked when it is opened.
    io::Result<StreamReader> open_stream(std::size_t entry);

    // The source (for its budgets).
    compound::Source& source() { return *source_; }

private:
    friend class StreamReader;
    struct Loader;
    File() = default;

    io::Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> buf);

    // A walked chain: the sectors asked for, and what follows them.
    struct Chain {
        std::vector<std::uint32_t> sectors;
        // Strict mode with Overrun::Keep: the rest of the chain past
        // `sectors`, walked to its end under the same checks.
        std::vector<std::uint32_t> tail;
    };
    // What strict mode does with a chain that goes on past what is needed.
    enum class Overrun : std::uint8_t { Refuse, Keep };
    // The chain of `needed_sectors` from `start`. In strict mode a chain that
    // goes on is refused (kBadChain) or, when kept, gives its tail.
    io::Result<Chain> chain(std::uint32_t start, std::uint64_t needed_sectors, bool mini,
                            Overrun overrun = Overrun::Refuse);
    io::Result<void> read_piece(StreamReader& reader, std::span<std::uint8_t> buf, std::size_t& got);

    std::unique_ptr<compound::Source> source_;
    Mode mode_ = Mode::Strict;
    int major_version_ = 3;
    std::uint32_t sector_size_ = 512;
    std::uint32_t mini_sector_size_ = 64;
    std::uint32_t mini_cutoff_ = 4096;
    std::uint64_t file_length_ = 0;
    std::uint64_t sector_count_ = 0;   // whole or (permissive) partial sectors after the header
    std::uint64_t position_ = UINT64_MAX;  // the source's position, when known
    std::vector<std::uint32_t> fat_;
    std::vector<std::uint32_t> mini_fat_;
    std::vector<std::uint32_t> mini_stream_chain_;  // sectors of the root's mini stream
    std::uint64_t mini_stream_size_ = 0;
    std::vector<Entry> entries_;
    std::vector<std::uint32_t> visit_stamp_;  // chain walks: sector -> generation
    std::uint32_t generation_ = 0;
};

// A compound file held in memory, read through a File like any other.
// Non-owning: the bytes must outlive the source (and the File over it).
// With a work control, every read and seek applies its stop test first.
class MemorySource final : public compound::Source {
public:
    explicit MemorySource(std::string_view bytes, const control::WorkControl* work = nullptr)
        : bytes_(bytes), work_(work) {}

    io::Result<std::size_t> read(std::span<std::uint8_t> buf) override;
    io::Result<std::uint64_t> seek(compound::SeekFrom position) override;
    io::Result<void> checkpoint() override;

private:
    std::string_view bytes_;
    const control::WorkControl* work_;
    std::uint64_t position_ = 0;
};

// Writes, in memory, a version 3 compound file (512-byte sectors) whose root
// holds one stream `name` with `data`. A stream under 4,096 bytes goes into
// the mini stream; larger ones get a DIFAT when their FAT passes the
// header's 109 entries. Refuses a bad name with kBadName and data of 4 GiB
// or more with kStreamLimit (out-of-memory kind).
io::Result<std::string> write_single_stream(std::string_view name, std::string_view data);

}  // namespace quillmere::cfb
