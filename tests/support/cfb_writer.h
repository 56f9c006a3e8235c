// Builds compound files (OLE2 structured storage) in memory for tests.
//
// Describe the tree with CfbNode, lay it out with CfbWriter::layout() into a
// CfbImage, change whatever a test needs broken (FAT, mini-FAT or DIFAT
// entries, directory links, sizes, header fields), then serialize(). The
// image records where each structure lives, so serializing never follows the
// (possibly broken) chains.
//
//   CfbNode root = CfbNode::root();
//   root.add_stream("Workbook", bytes);
//   std::string file = CfbWriter(root).build();
//
// Streams under the mini-stream cutoff (4096 bytes) go into the mini stream;
// the rest into regular sectors. Sibling trees are balanced binary trees
// in the compound-file name order, all nodes black.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::testing {

namespace cfb {
inline constexpr std::uint32_t kMaxRegSect = 0xFFFFFFFA;
inline constexpr std::uint32_t kDifSect = 0xFFFFFFFC;
inline constexpr std::uint32_t kFatSect = 0xFFFFFFFD;
inline constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
inline constexpr std::uint32_t kFreeSect = 0xFFFFFFFF;
inline constexpr std::uint32_t kNoStream = 0xFFFFFFFF;
inline constexpr std::uint32_t kMiniStreamCutoff = 4096;
inline constexpr std::uint8_t kTypeStorage = 1;
inline constexpr std::uint8_t kTypeStream = 2;
inline constexpr std::uint8_t kTypeRoot = 5;
}  // namespace cfb

using Clsid = std::array<std::uint8_t, 16>;

struct CfbNode {
    std::u16string name{};  // at most 31 UTF-16 units
    std::uint8_t type = cfb::kTypeStream;
    std::string data{};  // streams only
    Clsid clsid{};
    std::uint32_t state_bits = 0;
    std::vector<CfbNode> children{};  // storages and the root only

    static CfbNode root();
    static CfbNode stream(std::string_view name, std::string data);
    static CfbNode storage(std::string_view name);
    // Adds a child and returns it. Names are ASCII or UTF-8 (converted to UTF-16).
    CfbNode& add_stream(std::string_view name, std::string data);
    CfbNode& add_storage(std::string_view name);
};

// Converts UTF-8 to UTF-16 (for names).
std::u16string cfb_name(std::string_view utf8);

struct CfbDirEntry {
    std::u16string name{};
    std::optional<std::uint16_t> name_length{};  // bytes incl. the terminator; default computed
    std::uint8_t type = 0;                     // 0 unused
    std::uint8_t color = 1;                    // 0 red, 1 black
    std::uint32_t left = cfb::kNoStream;
    std::uint32_t right = cfb::kNoStream;
    std::uint32_t child = cfb::kNoStream;
    Clsid clsid{};
    std::uint32_t state_bits = 0;
    std::uint64_t created = 0;
    std::uint64_t modified = 0;
    std::uint32_t start = cfb::kEndOfChain;  // first sector (mini sector for small streams)
    std::uint64_t size = 0;                  // version 3 readers use the low 32 bits
};

struct CfbHeader {
    std::array<std::uint8_t, 8> signature{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    Clsid clsid{};
    std::uint16_t minor_version = 0x003E;
    std::uint16_t major_version = 3;
    std::uint16_t byte_order = 0xFFFE;
    std::uint16_t sector_shift = 9;
    std::uint16_t mini_sector_shift = 6;
    std::uint32_t directory_sectors = 0;  // always 0 for version 3
    std::uint32_t fat_sectors = 0;
    std::uint32_t first_directory = cfb::kEndOfChain;
    std::uint32_t transaction = 0;
    std::uint32_t mini_stream_cutoff = cfb::kMiniStreamCutoff;
    std::uint32_t first_mini_fat = cfb::kEndOfChain;
    std::uint32_t mini_fat_sectors = 0;
    std::uint32_t first_difat = cfb::kEndOfChain;
    std::uint32_t difat_sectors = 0;
    std::array<std::uint32_t, 109> difat{};  // filled with kFreeSect by the layout
};

// A laid-out compound file. Structures are written at the sector numbers
// listed here, whatever the FAT says.
struct CfbImage {
    CfbHeader header{};
    std::uint32_t sector_size = 512;
    std::vector<std::string> sectors{};  // contents of every sector, sector_size bytes each

    std::vector<std::uint32_t> fat{};            // one entry per FAT slot (padded with kFreeSect)
    std::vector<std::uint32_t> fat_locations{};  // sector of each FAT sector, in FAT order
    // The first 109 FAT sector numbers stand in header.difat; the rest
    // (difat_entries) fill the DIFAT sectors, sector_size / 4 - 1 per sector,
    // each DIFAT sector ending with its difat_next pointer.
    std::vector<std::uint32_t> difat_locations{};  // where each DIFAT sector is written
    std::vector<std::uint32_t> difat_entries{};  // FAT sector numbers listed in them
    std::vector<std::uint32_t> difat_next{};     // next pointer of each (last: kEndOfChain)
    std::vector<std::uint32_t> mini_fat{};
    std::vector<std::uint32_t> mini_fat_locations{};
    std::vector<CfbDirEntry> directory{};
    std::vector<std::uint32_t> directory_locations{};
    // Bytes after the last sector (a truncated or padded file).
    std::string trailing{};
    // Keep the file this many bytes short of its last sector.
    std::size_t truncate = 0;

    // The sector chain starting at `start` by the FAT, at most `limit` long
    // (for tests that break chains on purpose).
    std::vector<std::uint32_t> chain(std::uint32_t start, std::size_t limit = 1u << 20) const;
    // Appends an empty sector and returns its number (FAT entry kFreeSect).
    std::uint32_t add_sector();

    std::string serialize() const;
};

struct CfbOptions {
    int version = 3;  // 3: 512-byte sectors; 4: 4096-byte sectors
    // Extra, unused FAT sectors (forces DIFAT sectors without a large file).
    std::uint32_t extra_fat_sectors = 0;
    // Put every stream into regular sectors, whatever its size. Readers look
    // for streams under the cutoff in the mini stream, so this breaks them.
    bool no_mini_stream = false;
};

class CfbWriter {
public:
    explicit CfbWriter(CfbNode root, CfbOptions options = {}) : root_(std::move(root)), options_(options) {}
    CfbImage layout() const;
    std::string build() const { return layout().serialize(); }
    bool write(const std::filesystem::path& path) const;

private:
    CfbNode root_;
    CfbOptions options_;
};

// Compound-file name order: shorter names first, then by upper-cased UTF-16
// unit (simple ASCII upper-casing).
bool cfb_name_less(const std::u16string& a, const std::u16string& b);

}  // namespace quillmere::testing
