/*
 * Opens a ZIP package in two passes: the end record and the central directory are first checked
 * against fixed bounds, and only then is the archive handed to the ZIP core. Part requests by name
 * go through one name lookup, and `xml` and `bytes` both read through a source capped one byte
 * above the declared size, so data that runs over is noticed. The work control passed at opening
 * is shared by the file reads, the directory loop and the XML parser, and a stop is tested before
 * a failure is interpreted, so that it is not mistaken for damage in the file. Relationship parts
 * are read through the same package, and their targets are turned into part names that can be
 * looked up in it.
 */
#include "xlsx/package.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "base/paths.h"
#include "cfb.h"
#include "compound.h"

namespace quillmere::xlsx::package {

namespace {

// In ZIP, all ones in a 32-bit size or offset means that the real value sits in a ZIP64 record, so
// such a field is refused and never used as a number.
constexpr std::uint32_t kNoField = 0xFFFFFFFF;

Error stop_error(scan::Status status) { return damaged(control::stopped_message(status)); }

// A zip error whose input failed is the input's I/O error; any other keeps
// the reader's text.
io::Error as_io(const zip::Error& error) {
    // An error of kind Io that carries no I/O error falls through and is reported by its message
    // alone.
    if (error.kind == zip::ErrorKind::Io && error.io) return *error.io;
    return io::Error::other(error.message);
}

Error not_plain() { return Error{scan::Status::Unsupported, std::string(kNotPlainPart)}; }

// Only A to Z change, whatever the locale. Bytes from 0x80 up pass through, so multi-byte UTF-8
// letters are compared as they are: "É" and "é" stay different names.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Byte order of the names with ASCII letters folded to lower case.
bool folded_less(std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // The casts make bytes from 0x80 up sort after ASCII even where plain char is signed.
        return static_cast<unsigned char>(fold(x)) < static_cast<unsigned char>(fold(y));
    });
}

// That order over entry indices and names.
struct FoldedOrder {
    // Only a reference is held, so the comparer is built at each use and not stored. Sorting needs
    // the overload with two indices; std::equal_range compares index with name and name with
    // index, so it needs both mixed ones.
    const std::vector<zip::Entry>& entries;
    bool operator()(std::uint32_t a, std::uint32_t b) const { return folded_less(entries[a].name, entries[b].name); }
    bool operator()(std::uint32_t a, std::string_view b) const { return folded_less(entries[a].name, b); }
    bool operator()(std::string_view a, std::uint32_t b) const { return folded_less(a, entries[b].name); }
};

// True when the file is a compound file whose root holds the streams of a
// password-protected package. Any fault of the compound file is a no: the
// caller's ZIP error then stands.
Result<bool> protected_package(ControlledFile& input, const control::WorkControl& control) {
    std::array<std::uint8_t, cfb::kSignature.size()> head{};
    auto got = zip::read_exact(input, 0, head);
    // A file too short for the signature is simply not a compound file, but a read can also fail
    // because work was stopped, and that must not be returned as a plain no.
    if (!got.ok()) {
        if (auto stop = control.check()) return err(stop_error(*stop));
        return false;
    }
    if (head != cfb::kSignature) return false;
    // The compound reader takes ownership of the descriptor it is given, so it gets a duplicate
    // and `input` keeps its own.
    const int copy = ::fcntl(input.fd(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return err(Error::from(io::Error::last_os()));
    auto source = std::make_unique<compound::Input>(files::Fd(copy), control, "Office package",
                                                    compound::kReadBudget, compound::kWorkBudget);
    auto file = cfb::File::open(std::move(source), cfb::Mode::Permissive);
    // Tested before the result of the open, since a stop can be what made the open fail; the next
    // line would turn that into "not protected".
    if (auto stop = control.check()) return err(stop_error(*stop));
    if (!file.ok()) return false;
    // Either stream name is enough for a yes.
    return file->find("EncryptionInfo").has_value() || file->find("EncryptedPackage").has_value();
}

}  // namespace

// An entry's data, cut off after `cap` bytes.
class EntrySource final : public xml::ByteSource {
public:
    EntrySource(zip::EntryReader reader, std::uint64_t cap) : reader_(std::move(reader)), cap_(cap) {}

    io::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        // Cannot wrap below zero: each request is at most `left`, so `given_` never passes `cap_`.
        std::uint64_t left = cap_ - given_;
        // Zero bytes tell the caller that the data has ended, which is also how reaching the cap
        // looks. A caller that must tell the two apart compares the count with the declared size.
        if (left == 0 || buf.empty()) return std::size_t{0};
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({buf.size(), left, zip::kMaxRead}));
        auto got = reader_.read(buf.first(want));
        if (!got.ok()) return io::fail(as_io(got.error()));
        given_ += *got;
        return *got;
    }
    // The data ended, exactly at its declared sizes.
    bool exact() const { return reader_.exact(); }

private:
    zip::EntryReader reader_;
    std::uint64_t cap_;
    std::uint64_t given_ = 0;
};

// The result is a switch as well as a text: from_file_controlled looks for a compound file only
// when it is given one. For any other extension the ZIP error is returned directly.
std::optional<std::string_view> encrypted_package(const std::filesystem::path& path) {
    const std::optional<std::string> ext = paths::lower_extension(path.native());
    if (!ext) return std::nullopt;
    if (*ext == "xlsx" || *ext == "xlsm") return kEncryptedXlsx;
    if (*ext == "xlsb") return kEncryptedXlsb;
    if (*ext == "docx" || *ext == "docm") return kEncryptedDocx;
    if (*ext == "pptx" || *ext == "pptm") return kEncryptedPptx;
    return std::nullopt;
}

io::Result<std::uint64_t> ControlledFile::length() {
    QM_TRY_VOID(control_.io_check());
    auto st = files::fstat_fd(file_.get());
    // Comes before the result is looked at, so a stop during the call wins over an fstat error.
    QM_TRY_VOID(control_.io_check());
    if (!st.ok()) return io::fail(std::move(st).error());
    // Without this a negative size would turn into a huge unsigned length in the cast below.
    if (st->st_size < 0) return io::fail(io::Error::other("negative file size"));
    return static_cast<std::uint64_t>(st->st_size);
}

io::Result<std::size_t> ControlledFile::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    QM_TRY_VOID(control_.io_check());
    // May return fewer bytes than asked for, at the latest above 64 KiB. Code that needs a full
    // buffer calls zip::read_exact.
    auto got = files::pread_some(file_.get(), buffer.first(std::min(buffer.size(), kMaxRead)), offset);
    QM_TRY_VOID(control_.io_check());
    return got;
}

std::optional<std::uint32_t> entry_mode(const zip::Entry& entry) {
    if (entry.external_attributes == 0) return std::nullopt;
    switch (entry.host_system()) {
        // Unix hosts keep the mode in the upper 16 bits: 0x81A40000 gives 0x81A4, which is
        // 0100644, a regular file.
        case 3: return entry.external_attributes >> 16;
        case 0: {
            // MS-DOS attributes hold no mode, so one is made up from the directory bit 0x10.
            std::uint32_t mode = (entry.external_attributes & 0x10) ? 040775 : 0100664;
            if (entry.external_attributes & 0x01) mode &= 0555;
            return mode;
        }
        default: return std::nullopt;
    }
}

Result<Package> Package::open_controlled(const std::filesystem::path& path, const control::WorkControl& control,
                                         NameRule rule) {
    if (auto stop = control.io_check(); !stop.ok()) return err(Error::from(stop.error()));
    auto opened = files::open_regular(path);
    if (!opened.ok()) return err(Error::from(opened.error()));
    return from_file_controlled(std::move(opened->fd), control, rule, encrypted_package(path));
}

Result<Package> Package::from_file_controlled(files::Fd file, const control::WorkControl& control, NameRule rule,
                                              std::optional<std::string_view> encrypted) {
    if (auto stop = control.io_check(); !stop.ok()) return err(Error::from(stop.error()));
    auto input = std::make_shared<ControlledFile>(std::move(file), control);

    // The end record: in the last 65,557 bytes, its comment reaching the end
    // (an end record with bytes after it is refused as unsupported).
    auto found = zip::find_end_record(*input);
    // The order of these cases matters. I/O errors and unsupported archives are returned as they
    // are; only a file without a usable end record is examined as a possible compound file.
    if (!found.ok()) {
        const zip::Error& e = found.error();
        if (e.kind == zip::ErrorKind::Io && e.io) return err(Error::from(*e.io));
        if (e.kind == zip::ErrorKind::Unsupported) return err(Error{scan::Status::Unsupported, e.message});
        if (encrypted) {
            QM_TRY(bool is_protected, protected_package(*input, control));
            if (is_protected) return err(Error{scan::Status::PasswordRequired, std::string(*encrypted)});
        }
        return err(damaged(e.message));
    }
    const zip::EndRecord& end = *found;
    // Both disk numbers must be 0 and the two entry counts equal, which holds only for an archive
    // in a single file.
    if (end.disk != 0 || end.directory_disk != 0 || end.disk_entries != end.total_entries)
        return err(damaged("Multi-volume ZIP is unsupported"));
    // Bounds the directory before memory is allocated for it, so the vector below is at most 16
    // MiB whatever the file claims.
    if (end.total_entries > kMaxEntries || end.directory_size > kMaxDirectory || end.directory_offset == kNoField)
        return err(limit("ZIP directory limit; ZIP64 is unsupported"));
    // The directory must end exactly where the end record starts: offset 1000 and size 200 need
    // the record at 1200. A gap or an overlap is refused. The sum is taken in 64 bits because two
    // 32-bit values could wrap.
    if (std::uint64_t{end.directory_offset} + end.directory_size != end.position)
        return err(damaged("Invalid ZIP directory extent"));

    std::vector<std::uint8_t> directory(end.directory_size);
    if (auto r = zip::read_exact(*input, end.directory_offset, directory); !r.ok()) return err(Error::from(r.error()));

    std::size_t p = 0;
    std::uint64_t expanded = 0;
    // Holds views into `directory`, which must therefore not be resized or freed while the loop
    // runs.
    std::unordered_set<std::string_view> names;
    names.reserve(end.total_entries);
    for (std::uint32_t i = 0; i < end.total_entries; ++i) {
        if (auto stop = control.check()) return err(stop_error(*stop));
        auto header = zip::CentralHeader::parse(directory, p);
        if (!header) return err(damaged("Invalid ZIP directory entry"));
        // The size needs no test of its own for the ZIP64 marker, since 0xFFFFFFFF is already
        // above kMaxPart.
        if (header->size > kMaxPart || header->compressed_size == kNoField || header->header_offset == kNoField)
            return err(limit("ZIP part limit; ZIP64 is unsupported"));
        // Counts declared sizes, before anything is decompressed. Two parts of 2 GiB reach exactly
        // 4 GiB and pass; one more byte in a third part is refused.
        expanded += header->size;
        if (expanded > kMaxExpanded) return err(limit("Expanded package size limit"));
        if (header->disk_start != 0) return err(damaged("Multi-volume ZIP is unsupported"));
        std::size_t q = p + header->record_size();
        // Has to come before the name and extra field are viewed, as their lengths come from the
        // file and could reach past the buffer.
        if (q > directory.size()) return err(damaged("Truncated ZIP directory"));
        std::string_view name(reinterpret_cast<const char*>(directory.data()) + p + zip::kCentralHeaderSize,
                              header->name_length);
        // Compares the raw name bytes. Names that differ only in letter case pass here and are
        // settled later, in `find`.
        if (!names.insert(name).second) return err(damaged("Duplicate ZIP part"));
        auto extra = std::span<const std::uint8_t>(directory).subspan(
            p + zip::kCentralHeaderSize + header->name_length, header->extra_length);
        switch (zip::check_extra(extra)) {
            case zip::ExtraCheck::Ok: break;
            case zip::ExtraCheck::Truncated: return err(damaged("Truncated ZIP extra field"));
            case zip::ExtraCheck::Zip64: return err(limit("ZIP64 is unsupported"));
        }
        p = q;
    }
    // Bytes left over mean that the directory holds more than the end record counted.
    if (p != directory.size()) return err(damaged("ZIP directory count mismatch"));

    auto archive = zip::Archive::open(input);
    if (!archive.ok()) return err(Error::from(archive.error()));
    return Package(std::move(archive).value(), control, rule);
}

Package::Package(zip::Archive archive, control::WorkControl control, NameRule rule)
    : archive_(std::move(archive)), control_(std::move(control)) {
    // With `folded_` left empty, folded_matches finds nothing, and this alone makes the exact rule
    // work; no other method asks for the rule.
    if (rule != NameRule::AsciiCaseInsensitive) return;
    // Built from the member `archive_`, since the parameter has already been moved from.
    folded_.resize(archive_.entries().size());
    for (std::size_t i = 0; i < folded_.size(); ++i) folded_[i] = static_cast<std::uint32_t>(i);
    std::sort(folded_.begin(), folded_.end(), FoldedOrder{archive_.entries()});
}

std::pair<std::size_t, std::uint32_t> Package::folded_matches(std::string_view name) const {
    // Entries equal under folding lie side by side in `folded_`, so the width of the range is the
    // number of matches. The index in the result means something only when that number is not 0.
    auto [first, last] = std::equal_range(folded_.begin(), folded_.end(), name, FoldedOrder{archive_.entries()});
    return {static_cast<std::size_t>(last - first), first == last ? 0 : *first};
}

std::optional<std::size_t> Package::find(std::string_view name) const {
    // An exact match wins even if other entries differ from it only in case. With "A.xml" and
    // "a.xml" stored, "a.xml" finds its own entry, while "A.XML" matches two and finds none.
    if (auto exact = archive_.find(name)) return exact;
    auto [matches, first] = folded_matches(name);
    if (matches != 1) return std::nullopt;
    return first;
}

Result<std::size_t> Package::lookup(std::string_view name) const {
    auto index = find(name);
    if (!index) {
        // `find` gives the same empty answer for no match and for several, so the matches are
        // counted again to choose the message.
        if (folded_matches(name).first > 1) return err(damaged(fmt::format("{}{}", kAmbiguousPart, name)));
        return err(damaged(kPartNotFound));
    }
    if (archive_.entries()[*index].encrypted()) {
        // The ZIP core's own refusal of an entry without its password.
        auto reader = archive_.open_entry(*index, zip::ReadOptions{});
        if (!reader.ok()) return err(Error::from(reader.error()));
    }
    return *index;
}

// The part's data, read no further than one byte past its declared size,
// which must not exceed `max`.
Result<std::unique_ptr<EntrySource>> Package::open_part(std::string_view name, std::uint64_t max,
                                                        std::uint64_t& size) const {
    QM_TRY(std::size_t index, lookup(name));
    size = archive_.entries()[index].size;
    if (size > max) return err(limit(fmt::format("Part size limit: {}", name)));
    zip::ReadOptions options;
    // The extra byte exposes a part longer than declared: with a declared size of 100, a read that
    // yields 101 bytes proves the mismatch without unpacking the rest.
    options.limit = size + 1;
    options.exact_length = false;
    auto reader = archive_.open_entry(index, options);
    if (!reader.ok()) return err(Error::from(reader.error()));
    return std::make_unique<EntrySource>(std::move(reader).value(), size + 1);
}

Result<void> Package::exact_end(const EntrySource& part) const {
    // Passes everything until require_exact_parts has been called. It is meaningful only after the
    // part was read to its end.
    if (exact_parts_ && !part.exact()) return err(not_plain());
    return {};
}

Result<void> Package::xml_ref(std::string_view name, std::uint64_t max, xml::HandlerRef handler) const {
    std::uint64_t size = 0;
    QM_TRY(std::unique_ptr<EntrySource> source, open_part(name, max, size));
    QM_TRY_VOID(xml::parse_controlled_ref(*source, size, handler, control_));
    return exact_end(*source);
}

Result<std::string> Package::bytes(std::string_view name, std::uint64_t max) const {
    std::uint64_t size = 0;
    QM_TRY(std::unique_ptr<EntrySource> part, open_part(name, max, size));
    EntrySource& source = *part;
    std::string out;
    // One byte larger than declared, so the loop can run into an overlong part. Once the buffer is
    // full the next read gets an empty span and returns 0, which ends the loop.
    out.resize(static_cast<std::size_t>(size + 1));
    std::size_t filled = 0;
    while (true) {
        auto got = source.read(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()) + filled,
                                                       out.size() - filled));
        if (!got.ok()) return err(Error::from(got.error()));
        if (*got == 0) break;
        filled += *got;
    }
    out.resize(filled);
    // Tested before the sizes are compared, so that stopped work is not reported as a size
    // mismatch.
    if (auto stop = control_.check()) return err(stop_error(*stop));
    if (filled != size) return err(damaged("Package part size mismatch"));
    QM_TRY_VOID(exact_end(source));
    return out;
}

bool Package::contains(std::string_view name) const { return find(name).has_value(); }

std::optional<std::string_view> Package::stored_name(std::string_view name) const {
    auto index = find(name);
    if (!index) return std::nullopt;
    // The view points into the archive's entry list and must not outlive the package; the same
    // goes for the views from `names`.
    return std::string_view(archive_.entries()[*index].name);
}

Result<std::uint64_t> Package::part_size(std::string_view name) const {
    // Going through `lookup` means that the size of an encrypted entry can be refused too, not
    // only its data.
    QM_TRY(std::size_t index, lookup(name));
    return archive_.entries()[index].size;
}

std::vector<std::string_view> Package::names() const {
    std::vector<std::string_view> out;
    out.reserve(archive_.entries().size());
    for (const zip::Entry& e : archive_.entries()) out.emplace_back(e.name);
    return out;
}

Result<void> Package::plain_part(std::string_view name) const {
    QM_TRY(std::size_t index, lookup(name));
    const zip::Entry& e = archive_.entries()[index];
    auto refuse = [] { return err(not_plain()); };
    if (!e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\')) return refuse();
    auto mode = entry_mode(e);
    // Octal 0120000 is the file type of a symbolic link.
    if (mode && (*mode & 0120000) == 0120000) return refuse();
    // `lookup` may have matched by folded case or by the decoded name; here the stored bytes
    // themselves must equal the name asked for.
    if (e.raw_name != name) return refuse();
    // These bits are set in the types of directories, devices, pipes and sockets, but not in
    // 0100000, a regular file. Entries without a mode pass.
    if (mode && (*mode & 070000) != 0) return refuse();
    if (e.method != zip::kMethodStored && e.method != zip::kMethodDeflate) return refuse();
    // Left until last because it reads from the file, while the tests above need only the
    // directory already in memory.
    QM_TRY(bool agrees, local_agrees(index));
    if (!agrees) return refuse();
    return {};
}

// False means that the records disagree and the caller refuses the part; an error means that they
// could not be read.
Result<bool> Package::local_agrees(std::size_t index) const {
    const zip::Entry& e = archive_.entries()[index];
    auto local = archive_.local_header(index);
    if (!local.ok()) return err(Error::from(local.error()));
    const bool same = local->crc32 == e.crc32 && local->compressed_size == e.compressed_size && local->size == e.size;
    // Without bit 3 no data descriptor is expected, so the local header alone decides.
    if ((e.flags & zip::kFlagDataDescriptor) == 0) return same;
    // With bit 3 the local CRC-32 and compressed size are zero (some writers
    // still give the uncompressed size, which must then be the central one),
    // or all three are the central values.
    const bool deferred = local->crc32 == 0 && local->compressed_size == 0 && (local->size == 0 || local->size == e.size);
    if (!same && !deferred) return false;
    // The descriptor right after the data, with or without its signature,
    // before the central directory.
    constexpr std::uint32_t kDescriptorSignature = 0x08074b50;
    const std::uint64_t at = local->data + e.compressed_size;
    const std::uint64_t room = archive_.directory_offset() - at;
    std::array<std::uint8_t, 16> descriptor{};
    // A descriptor is three 32-bit fields, 12 bytes, or 16 with its signature. Fewer may remain
    // before the central directory, so the read is cut to what is there.
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(room, descriptor.size()));
    if (length < 12) return false;
    auto read = zip::read_exact(archive_.input(), at, std::span(descriptor).first(length));
    if (!read.ok()) return err(Error::from(read.error()));
    auto records = [&](const std::uint8_t* p) {
        return zip::le32(p) == e.crc32 && zip::le32(p + 4) == e.compressed_size && zip::le32(p + 8) == e.size;
    };
    // The form without a signature is tried first. The other needs all 16 bytes, because its
    // fields start 4 bytes in.
    return records(descriptor.data()) ||
           (length == 16 && zip::le32(descriptor.data()) == kDescriptorSignature && records(descriptor.data() + 4));
}

Result<void> Package::plain_directory(std::string_view name) const {
    QM_TRY(std::size_t index, lookup(name));
    const zip::Entry& e = archive_.entries()[index];
    auto refuse = [] { return err(Error{scan::Status::Unsupported, std::string(kNotPlainDirectory)}); };
    if (name.empty() || name.back() != '/') return refuse();
    if (e.name.empty() || (e.name.back() != '/' && e.name.back() != '\\')) return refuse();
    if (e.raw_name != name) return refuse();
    if (e.encrypted() || e.size != 0 || e.crc32 != 0) return refuse();
    auto mode = entry_mode(e);
    // Unlike plain_part, this requires a mode: an entry whose attributes say nothing is not
    // accepted as a directory.
    if (!mode || (*mode & 0170000) != 040000) return refuse();
    // An empty deflate stream still takes some bytes, so only a stored entry must have a
    // compressed size of 0.
    if (!((e.method == zip::kMethodStored && e.compressed_size == 0) || e.method == zip::kMethodDeflate)) return refuse();
    // Reads the entry for its checks alone. With a limit of 0, any byte that comes out, or a
    // stream that cannot be read, fails here.
    QM_TRY(std::string data, bytes(name, 0));
    (void)data;
    return {};
}

}  // namespace quillmere::xlsx::package

namespace quillmere::xlsx {

std::string relationships_part(std::string_view source) {
    std::string part;
    if (source.empty()) {
        part = "_rels/.rels";
    } else {
        std::size_t slash = source.rfind('/');
        std::string_view folder = slash == std::string_view::npos ? std::string_view() : source.substr(0, slash);
        std::string_view file = slash == std::string_view::npos ? source : source.substr(slash + 1);
        // "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels". A source without a folder gives
        // "/_rels/workbook.xml.rels", whose leading slash is removed below because part names have
        // none.
        part = fmt::format("{}/_rels/{}.rels", folder, file);
    }
    std::size_t lead = part.find_first_not_of('/');
    part.erase(0, lead == std::string::npos ? part.size() : lead);
    return part;
}

Result<Relationships> relationships(const package::Package& package, std::string_view source) {
    Relationships map;
    auto handler = [&](const xml::Event& event, xml::Stack stack) -> Result<void> {
        if (event.kind != xml::Event::Start) return {};
        const xml::Element& el = *event.element;
        // `stack` holds the open ancestors without the element itself: it is empty for the root
        // and has one entry for the root's children.
        if (stack.empty()) {
            if (el.local != "Relationships" || el.namespace_ != kPackageRelationships)
                return err(damaged("Invalid relationships root"));
            return {};
        }
        // Foreign elements and anything nested deeper are skipped without an error.
        if (stack.size() != 1 || el.local != "Relationship" || el.namespace_ != kPackageRelationships) return {};
        // Comes before the required attributes and `resolve`, which would refuse a web address for
        // its colon. External entries therefore need no Id and cannot collide with another one.
        if (el.attr("TargetMode") == std::optional<std::string_view>("External")) return {};
        QM_TRY(std::string_view id, el.required("Id"));
        QM_TRY(std::string_view target_text, el.required("Target"));
        QM_TRY(std::string target, resolve(source, target_text));
        // Targets that differ only in letter case name one part, and compare equal.
        if (auto stored = package.stored_name(target)) target.assign(*stored);
        QM_TRY(std::string_view type, el.required("Type"));
        auto [it, inserted] = map.try_emplace(std::string(id), Relationship{std::move(target), std::string(type)});
        (void)it;
        // Two relationships with one Id would make a reference to it ambiguous, so the whole part
        // is refused and neither is preferred.
        if (!inserted) return err(damaged("Duplicate relationship ID"));
        return {};
    };
    // A source without a relationships part is an error here, not an empty map; a caller for which
    // the part is optional has to ask `contains` first.
    QM_TRY_VOID(package.xml(relationships_part(source), kMaxRelationshipsPart, handler));
    return map;
}

bool relationship_kind(std::string_view uri, std::string_view kind) {
    auto matches = [&](std::string_view base) {
        // The length test comes first and keeps the index and the substr below in range. It also
        // forces a whole match, so a longer kind that merely starts with `kind` is not accepted.
        return uri.size() == base.size() + 1 + kind.size() && uri.substr(0, base.size()) == base &&
               uri[base.size()] == '/' && uri.substr(base.size() + 1) == kind;
    };
    return matches(kOfficeRelationships) || matches(kOfficeRelationshipsStrict);
}

Result<std::string> resolve(std::string_view source, std::string_view target) {
    // 1. Percent escapes.
    std::string decoded;
    decoded.reserve(target.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < target.size();) {
        if (target[i] != '%') {
            decoded.push_back(target[i++]);
            continue;
        }
        // The byte after the two digits must start a new character or be the end of the text. A
        // UTF-8 continuation byte there means that the escape cuts into a multi-byte character.
        bool boundary = i + 3 == target.size() ||
                        (i + 3 < target.size() && (static_cast<unsigned char>(target[i + 3]) & 0xC0) != 0x80);
        if (i + 2 >= target.size() || !boundary) return err(damaged("Invalid escaped relationship"));
        int hi = hex(target[i + 1]), lo = hex(target[i + 2]);
        if (hi < 0 || lo < 0) return err(damaged("invalid digit found in string"));
        // "%41" gives 4 * 16 + 1 = 65, "A". Each escape is decoded once: "%2541" becomes the text
        // "%41" and stays so.
        decoded.push_back(static_cast<char>(hi * 16 + lo));
        i += 3;
    }
    // 2. UTF-8.
    if (auto fault = xml::utf8_fault(decoded)) return err(damaged(*fault));
    // 3. External or invalid.
    auto refuse = [] { return err(damaged("External or invalid package target")); };
    // Works on the decoded text, so an escaped "%3A" is refused like a plain colon. A leading "//"
    // would name a host, not a part.
    if (decoded.rfind("//", 0) == 0 || decoded.find_first_of("#:?\\") != std::string::npos) return refuse();
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        auto c = static_cast<unsigned char>(decoded[i]);
        if (c < 0x20 || c == 0x7F) return refuse();
        // The bytes C2 80 to C2 9F are the UTF-8 form of the control characters U+0080 to U+009F,
        // which the single-byte test above does not see.
        if (c == 0xC2 && i + 1 < decoded.size()) {
            auto d = static_cast<unsigned char>(decoded[i + 1]);
            if (d >= 0x80 && d <= 0x9F) return refuse();
        }
    }
    // 4-5. Segments.
    std::vector<std::string_view> segments;
    std::string_view text(decoded);
    // A target with a leading slash counts from the package root, so the source's folder is used
    // only for the others.
    if (text.empty() || text.front() != '/') {
        std::size_t slash = source.rfind('/');
        if (slash != std::string_view::npos) {
            std::string_view folder = source.substr(0, slash);
            std::size_t from = 0;
            while (true) {
                std::size_t next = folder.find('/', from);
                segments.push_back(folder.substr(from, next == std::string_view::npos ? next : next - from));
                if (next == std::string_view::npos) break;
                from = next + 1;
            }
        }
    }
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t next = text.find('/', from);
        std::string_view piece = text.substr(from, next == std::string_view::npos ? std::string_view::npos : next - from);
        // From "xl/worksheets/sheet1.xml", "../media/image1.png" starts with xl and worksheets,
        // drops worksheets and ends as "xl/media/image1.png". As escapes are already decoded,
        // "%2e%2e" climbs just like "..".
        if (piece == "..") {
            // Climbing above the root is an error and is not clamped to the root.
            if (segments.empty()) return err(damaged("Package target escapes root"));
            segments.pop_back();
        } else if (!piece.empty() && piece != ".") {
            segments.push_back(piece);
        }
        if (next == std::string_view::npos) break;
        from = next + 1;
    }
    // 6.
    if (segments.empty()) return err(damaged("Empty package target"));
    std::string out;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i) out.push_back('/');
        out.append(segments[i]);
    }
    return out;
}

}  // namespace quillmere::xlsx
