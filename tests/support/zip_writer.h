// Builds ZIP archives in memory for tests: well-formed ones and ones broken
// on purpose. Every field of the local header, the central record and the end
// record can be overridden; members can be stored or deflated, encrypted with
// the traditional PKWARE scheme or WinZip AES, and written with ZIP64 records.
//
//   ZipWriter zip;
//   zip.add("a.txt", "hello");
//   zip.add({.name = "b.pdf", .data = pdf, .method = ZipMethod::Deflate});
//   std::string bytes = zip.build();
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::testing {

enum class ZipMethod : std::uint16_t { Store = 0, Deflate = 8 };

enum class ZipEncryption : std::uint8_t {
    None,
    ZipCrypto,  // traditional PKWARE encryption
    Aes,        // WinZip AES (method 99 with a 0x9901 extra record)
};

// DOS date and time fields.
constexpr std::uint16_t dos_date(int year, int month, int day) {
    return static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
constexpr std::uint16_t dos_time(int hour, int minute, int second) {
    return static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

struct ZipEntry {
    std::string name{};  // raw name bytes, written as given
    std::string data{};  // the plain contents
    ZipMethod method = ZipMethod::Store;
    int deflate_level = 6;

    // Header fields (central and local unless a local_ override says else).
    std::uint16_t version_made_by = 0x031E;  // Unix, 3.0
    std::uint16_t version_needed = 20;
    std::uint16_t extra_flags = 0;  // OR'ed into the flags the writer sets
    bool utf8 = false;              // flag bit 11
    std::uint16_t time = dos_time(12, 0, 0);
    std::uint16_t date = dos_date(2020, 1, 1);
    std::uint16_t internal_attributes = 0;
    std::uint32_t external_attributes = 0100644u << 16;  // Unix regular file, rw-r--r--
    std::string extra{};                                   // central extra field bytes
    std::optional<std::string> local_extra{};              // default: same as `extra`
    std::string comment{};                                 // entry comment

    // Bit 3: sizes and CRC go into a data descriptor after the data, and the
    // local header carries zeros for them.
    bool data_descriptor = false;
    bool descriptor_signature = true;  // write 0x08074b50 before the descriptor

    ZipEncryption encryption = ZipEncryption::None;
    std::string password{};
    int aes_strength = 3;     // 1: 128, 2: 192, 3: 256 bits
    int aes_version = 2;      // AE-1 stores the CRC, AE-2 stores 0
    std::string salt{};         // AES salt / ZipCrypto header bytes; default: derived from the name

    // ZIP64: 0xFFFFFFFF in the size (and offset) fields and a 0x0001 extra
    // record with the real values, in the local and central headers.
    bool zip64 = false;

    // The compressed bytes to write instead of compressing `data` (sizes and
    // CRC are still taken from `data` unless overridden).
    std::optional<std::string> raw{};

    // Overrides, central record.
    std::optional<std::uint32_t> central_signature{};
    std::optional<std::uint16_t> flags{};  // replaces the computed flags
    std::optional<std::uint16_t> central_method{};
    std::optional<std::uint32_t> crc32{};
    std::optional<std::uint32_t> compressed_size{};
    std::optional<std::uint32_t> size{};
    std::optional<std::uint32_t> header_offset{};
    std::optional<std::uint16_t> disk_start{};
    std::optional<std::string> central_name{};  // default: `name`

    // Overrides, local header.
    std::optional<std::uint32_t> local_signature{};
    std::optional<std::uint16_t> local_flags{};
    std::optional<std::uint16_t> local_method{};
    std::optional<std::uint32_t> local_crc32{};
    std::optional<std::uint32_t> local_compressed_size{};
    std::optional<std::uint32_t> local_size{};
    std::optional<std::string> local_name{};  // default: `name`

    // Overrides, data descriptor.
    std::optional<std::uint32_t> descriptor_crc32{};
    std::optional<std::uint32_t> descriptor_compressed_size{};
    std::optional<std::uint32_t> descriptor_size{};

    // Leave this entry out of the central directory (its local header and
    // data are still written).
    bool omit_from_directory = false;
    // Leave the local header and data out (the central record still points
    // at where they would be).
    bool omit_local = false;
};

struct ZipEndRecord {
    std::optional<std::uint32_t> signature{};
    std::optional<std::uint16_t> disk_number{};
    std::optional<std::uint16_t> directory_disk{};
    std::optional<std::uint16_t> entries_on_disk{};
    std::optional<std::uint16_t> total_entries{};
    std::optional<std::uint32_t> directory_size{};
    std::optional<std::uint32_t> directory_offset{};
    std::optional<std::uint16_t> comment_length{};
};

class ZipWriter {
public:
    ZipWriter& add(ZipEntry entry);
    ZipWriter& add(std::string name, std::string data, ZipMethod method = ZipMethod::Store);
    // A folder entry ("dir/", mode 040755).
    ZipWriter& add_directory(std::string name);

    std::vector<ZipEntry>& entries() { return entries_; }

    // Archive comment (at most 65,535 bytes for the length field to hold it).
    std::string comment{};
    // Bytes written before the first local header. With shift_offsets the
    // recorded offsets include them (as a self-extracting archive would);
    // without, the offsets are those of the archive on its own.
    std::string prefix{};
    bool shift_offsets = false;
    // Bytes between the last member's data and the central directory.
    std::string gap_before_directory{};
    // Bytes after the end record (the comment length no longer reaches the end).
    std::string trailing{};
    // ZIP64 end-of-directory record and locator before the end record.
    bool zip64_end = false;
    ZipEndRecord end{};

    std::string build() const;
    // Writes build() to `path`; false on failure.
    bool write(const std::filesystem::path& path) const;

private:
    std::vector<ZipEntry> entries_{};
};

// Extra-field records: header id, 16-bit length, data.
std::string zip_extra(std::uint16_t id, std::string_view data);
// 0x0001 with the given values in order (each 8 bytes, offset last).
std::string zip64_extra(std::optional<std::uint64_t> size, std::optional<std::uint64_t> compressed_size,
                        std::optional<std::uint64_t> header_offset);
// 0x9901: version (1 or 2), "AE", strength (1..3), actual method.
std::string aes_extra(int version, int strength, std::uint16_t actual_method);

// The CRC-32 of `bytes` (zlib).
std::uint32_t zip_crc32(std::string_view bytes);
// Raw deflate (no zlib header) of `bytes`.
std::string raw_deflate(std::string_view bytes, int level = 6);

}  // namespace quillmere::testing
