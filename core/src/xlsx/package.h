// The Office package reader: one ZIP package (Office Open XML, OpenDocument,
// Keynote) opened under the document's work control, validated against
// fixed bounds before the ZIP core reads it, and read part by part; plus the
// package relationships that link its parts.
//
//   QM_TRY(auto pkg, xlsx::package::Package::open_controlled(path, control, NameRule::AsciiCaseInsensitive));
//   QM_TRY(auto rels, xlsx::relationships(pkg, "xl/workbook.xml"));
//   QM_TRY_VOID(pkg.xml("xl/workbook.xml", 2 << 20, handler));
//
// Part names are the archive's entry names as decoded, without a leading
// "/". The reader that opens a package names its rule, as its format does:
// under `NameRule::Exact` (OpenDocument, Keynote) a name finds only the entry
// of exactly that name; under `NameRule::AsciiCaseInsensitive` (Open
// Packaging Conventions) it finds that entry, or when there is none, the one
// entry equal to it ignoring ASCII letter case. A name that no entry has
// fails Damaged with "specified file not found in archive"; one that two or
// more entries equal only ignoring case fails Damaged with "Package part
// name is ambiguous: {name}".
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control.h"
#include "base/files.h"
#include "xlsx/xlsx.h"
#include "xlsx/xml.h"
#include "zip.h"

namespace quillmere::xlsx::package {

inline constexpr std::size_t kMaxRead = 65536;
inline constexpr std::uint32_t kMaxEntries = 10000;
inline constexpr std::uint32_t kMaxDirectory = 16777216;          // 16 MiB
inline constexpr std::uint64_t kMaxPart = 2147483648ULL;          // 2 GiB
inline constexpr std::uint64_t kMaxExpanded = 4294967296ULL;      // 4 GiB

inline constexpr std::string_view kPartNotFound = "specified file not found in archive";
inline constexpr std::string_view kAmbiguousPart = "Package part name is ambiguous: ";
// A password-protected Office Open XML package is no ZIP archive but a
// compound file whose root holds "EncryptionInfo" and "EncryptedPackage";
// its refusal names the family of the file.
inline constexpr std::string_view kEncryptedXlsx = "Encrypted XLSX package is unavailable";
inline constexpr std::string_view kEncryptedXlsb = "Encrypted XLSB package is unavailable";
inline constexpr std::string_view kEncryptedDocx = "Encrypted DOCX package is unavailable";
inline constexpr std::string_view kEncryptedPptx = "Encrypted PPTX package is unavailable";
inline constexpr std::string_view kNotPlainPart = "Native Office requires ordinary ZIP parts without aliases or special files";
inline constexpr std::string_view kNotPlainDirectory = "Native Office requires canonical empty ZIP directories";

// The governed byte source of a package file: tests the work control before
// and after every read and never reads more than 64 KiB at once. A stop
// discards what the read returned.
class ControlledFile final : public zip::Input {
public:
    ControlledFile(files::Fd file, control::WorkControl control) : file_(std::move(file)), control_(std::move(control)) {}

    io::Result<std::uint64_t> length() override;
    io::Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override;
    int fd() const { return file_.get(); }

private:
    files::Fd file_;
    control::WorkControl control_;
};

// The refusal of a password-protected package by the file's extension:
// xlsx and xlsm, xlsb, docx and docm, pptx and pptm (letter case ignored);
// none for any other extension.
std::optional<std::string_view> encrypted_package(const std::filesystem::path& path);

// One part's data as the XML reader and `bytes` read it.
class EntrySource;

// A Unix-style mode from an entry's host system and external attributes:
// none for attributes 0 or a host other than MS-DOS (0) and Unix (3).
std::optional<std::uint32_t> entry_mode(const zip::Entry& entry);

// How a part name finds its entry (see above).
enum class NameRule { Exact, AsciiCaseInsensitive };

class Package {
public:
    // A file that is no ZIP archive but a compound file holding a protected
    // package fails PasswordRequired with `encrypted_package` (path); with
    // no such text, or any other compound file, the ZIP error stands.
    static Result<Package> open_controlled(const std::filesystem::path& path, const control::WorkControl& control,
                                           NameRule rule);
    // The same over an open file, which the package takes over; `encrypted`
    // is the refusal of a protected package.
    static Result<Package> from_file_controlled(files::Fd file, const control::WorkControl& control, NameRule rule,
                                                std::optional<std::string_view> encrypted = std::nullopt);

    // Runs the controlled XML reader over the part with its declared size as
    // the expanded budget. "Part size limit: {name}" when that size is above `max`.
    template <class Handler>
    Result<void> xml(std::string_view name, std::uint64_t max, Handler&& handler) const {
        return xml_ref(name, max, xml::HandlerRef(handler));
    }
    Result<void> xml_ref(std::string_view name, std::uint64_t max, xml::HandlerRef handler) const;

    // The part's bytes, exactly its declared size.
    Result<std::string> bytes(std::string_view name, std::uint64_t max) const;
    // True when `name` finds an entry as every other call here does.
    bool contains(std::string_view name) const;
    // The decoded name of the entry that `name` finds.
    std::optional<std::string_view> stored_name(std::string_view name) const;
    Result<std::uint64_t> part_size(std::string_view name) const;

    // The native Office input gate's checks of one part and one directory.
    // A plain part's local header records the central CRC-32 and sizes; with
    // bit 3 set it records them, or zeros for the CRC-32 and compressed size
    // with zero or the central uncompressed size, and the data descriptor
    // after the data records them.
    Result<void> plain_part(std::string_view name) const;
    Result<void> plain_directory(std::string_view name) const;
    // The gate's reading: from now on every part read (`xml`, `bytes`) must
    // give exactly the declared size from data that ends exactly at the
    // declared compressed size, else Unsupported kNotPlainPart. The
    // estimate readers keep the reading that stops at the declared size.
    void require_exact_parts() { exact_parts_ = true; }

    // The entries, and their decoded names, in central-directory order.
    const std::vector<zip::Entry>& entries() const { return archive_.entries(); }
    std::vector<std::string_view> names() const;

    const control::WorkControl& control() const { return control_; }

private:
    Package(zip::Archive archive, control::WorkControl control, NameRule rule);
    // The entry a part name finds (see above); every call resolves names here.
    std::optional<std::size_t> find(std::string_view name) const;
    // How many entries equal `name` ignoring ASCII case, and the first of
    // them; none under the exact rule.
    std::pair<std::size_t, std::uint32_t> folded_matches(std::string_view name) const;
    Result<std::size_t> lookup(std::string_view name) const;
    Result<std::unique_ptr<EntrySource>> open_part(std::string_view name, std::uint64_t max,
                                                   std::uint64_t& size) const;
    // After a whole part was read: the gate's test of its end.
    Result<void> exact_end(const EntrySource& part) const;
    // The gate's test of the local header and data descriptor.
    Result<bool> local_agrees(std::size_t index) const;

    zip::Archive archive_;
    control::WorkControl control_;
    // Under the folding rule, the entry indices sorted by name with ASCII
    // case ignored; empty under the exact rule.
    std::vector<std::uint32_t> folded_;
    bool exact_parts_ = false;
};

}  // namespace quillmere::xlsx::package

namespace quillmere::xlsx {

inline constexpr std::string_view kPackageRelationships = "http://schemas.openxmlformats.org/package/2006/relationships";
inline constexpr std::string_view kOfficeRelationships = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr std::string_view kOfficeRelationshipsStrict = "http://purl.oclc.org/ooxml/officeDocument/relationships";
inline constexpr std::uint64_t kMaxRelationshipsPart = 2097152;  // 2 MiB

struct Relationship {
    std::string target;    // resolved part name; the stored one when the package has the part
    std::string type_uri;  // as written

    bool operator==(const Relationship&) const = default;
};

// Relationship Id -> relationship, in ascending byte order of the Id;
// external relationships are left out.
using Relationships = std::map<std::string, Relationship, std::less<>>;

// The relationships of `source` ("" for the package itself: "_rels/.rels").
Result<Relationships> relationships(const package::Package& package, std::string_view source);
// The relationships part name of a source part.
std::string relationships_part(std::string_view source);
// True when `uri` is the officeDocument relationships base (Transitional or
// Strict), "/" and `kind`.
bool relationship_kind(std::string_view uri, std::string_view kind);
// The part name a relationship target denotes relative to the source's folder.
Result<std::string> resolve(std::string_view source, std::string_view target);

}  // namespace quillmere::xlsx
