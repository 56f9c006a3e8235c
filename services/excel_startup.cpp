// Excel's startup-folder admission.
#include "services/excel_startup.h"

#include <unicode/ucasemap.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "base/unicode.h"
#include "services/office_events.h"

namespace quillmere::production {
namespace {

using Startup = NativeOfficeAdmission::ExcelStartup;
using status_word::kUnsupported;

// The descriptor bound applies to raw reply bytes, the path bound to decoded text and to converted
// paths, so a short reply cannot grow into an overlong path.
constexpr std::size_t kMaxDescriptorBytes = 16384;
constexpr std::size_t kMaxPathBytes = 8192;
constexpr std::size_t kMaxComponents = 128;
constexpr std::size_t kMaxComponentBytes = 1024;
constexpr std::size_t kMaxVolumes = 64;

constexpr std::string_view kNotOwned = "Excel startup folder must be an owned nonsymlink directory";
constexpr std::string_view kConversion = "Excel startup path conversion failed";
constexpr std::string_view kInvalidVolumes = "Excel startup mounted-volume inventory is invalid or ambiguous";
constexpr std::string_view kNotEmpty = "Excel startup directory metadata is incomplete, changed or nonempty";

bool isTextType(AECode type) { return type == ae::kUnicodeText || type == ae::kUtf8Text || type == ae::kText; }

// One component of a legacy path (and a volume name).
bool validPiece(std::string_view piece) {
    return !piece.empty() && piece.size() <= kMaxComponentBytes && piece != "." && piece != ".." &&
           piece.find('/') == std::string_view::npos && piece.find(':') == std::string_view::npos && !hasControlCharacter(piece);
}

bool localHost(std::string_view host) { return host.empty() || host == "localhost"; }

// Canonically composed, then case folded.
std::string folded(std::string_view name) {
    // Composing first makes both spellings of an accented letter equal before case is removed, so
    // "Data" and "DATA" both give "data". If ICU reports a failure, the composed name is returned
    // with its case kept.
    const std::string composed = unicode::nfc(name);
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* map = ucasemap_open("en_US_POSIX", U_FOLD_CASE_DEFAULT, &status);
    if (U_FAILURE(status)) return composed;
    // Folding can lengthen a name, so the buffer is larger than the input and is cut to the
    // written length afterwards.
    std::string out(composed.size() * 3 + 4, '\0');
    status = U_ZERO_ERROR;
    const std::int32_t n = ucasemap_utf8FoldCase(map, out.data(), static_cast<std::int32_t>(out.size()), composed.data(),
                                                 static_cast<std::int32_t>(composed.size()), &status);
    ucasemap_close(map);
    if (U_FAILURE(status) || n < 0) return composed;
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Copying the bytes avoids a misaligned read, and they are taken in the machine's own byte order.
// The caller must have checked that the four bytes from at lie within the view.
std::uint32_t u32At(std::string_view bytes, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
}

std::uint64_t u64At(std::string_view bytes, std::size_t at) {
    std::uint64_t v;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
}

// Adding or removing an entry updates a directory's times, so equal times down to the nanosecond
// are the sign that its contents stayed put.
bool sameTimes(const struct stat& a, const struct stat& b) {
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

bool Startup::alternateEmpty(const AEDesc& reply) {
    if (!isTextType(reply.type) || reply.data.size() > kMaxDescriptorBytes) return false;
    // A reply that cannot be decoded as text is not taken for an empty one.
    const auto text = OfficeAE::textValue(reply);
    return text && text->empty();
}

OfficeResult<std::string> Startup::hfsPath(std::string_view text, const std::vector<Volume>& volumes) {
    // A leading colon marks a relative legacy path, which names no volume to start from, so it is
    // refused here with POSIX paths and file URLs.
    const bool shaped = !text.empty() && text.size() <= kMaxPathBytes && text.find(':') != std::string_view::npos &&
                        text.front() != ':' && text.front() != '/' && text.substr(0, 7) != "file://" &&
                        !volumes.empty() && volumes.size() <= kMaxVolumes;
    if (!shaped) return officeFail(kUnsupported, "Unsupported legacy Excel startup path");

    std::vector<std::string_view> pieces;
    for (std::size_t at = 0;;) {
        const std::size_t colon = text.find(':', at);
        pieces.push_back(text.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
        // The limit allows one piece extra for a trailing colon: 128 names and a final colon make
        // 129 pieces, and dropping the empty last one leaves 128.
        if (colon == std::string_view::npos || pieces.size() > kMaxComponents + 1) break;
        at = colon + 1;
    }
    // Just one empty piece is dropped: "Disk:A:" becomes "Disk" and "A", while "Disk:A::" keeps an
    // empty piece and fails the check below.
    if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
    if (pieces.empty() || pieces.size() > kMaxComponents) {
        return officeFail(kUnsupported, "Invalid legacy Excel startup path component");
    }
    for (std::string_view piece : pieces) {
        if (!validPiece(piece)) return officeFail(kUnsupported, "Invalid legacy Excel startup path component");
    }

    std::set<std::string> seen;
    std::vector<FileURL> urls;
    // The whole inventory is checked before a match is sought, so one malformed volume refuses the
    // path even when the path does not use it.
    for (const auto& volume : volumes) {
        const auto url = parseFileURL(volume.url);
        if (!validPiece(volume.name) || !url || !localHost(url->host) || url->path.empty() || url->path.front() != '/' ||
            url->path.size() > kMaxPathBytes || hasControlCharacter(url->path)) {
            return officeFail(kUnsupported, kInvalidVolumes);
        }
        // Two volumes called "Data" and "DATA" are refused, since the legacy name could mean
        // either.
        if (!seen.insert(folded(volume.name)).second) {
            return officeFail(kUnsupported, "Excel startup mounted-volume names are ambiguous");
        }
        urls.push_back(*url);
    }
    std::size_t match = volumes.size();
    for (std::size_t i = 0; i < volumes.size() && match == volumes.size(); ++i) {
        // The match is exact, without folding: "disk:A" does not find a volume called "Disk".
        if (volumes[i].name == pieces.front()) match = i;
    }
    if (match == volumes.size()) return officeFail(kUnsupported, "Excel startup volume name is unknown");

    std::string out = urls[match].path;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        // A volume mounted at "/" already ends in a slash. With "/mnt/disk", the pieces "Disk",
        // "A" and "B" give "/mnt/disk/A/B"; the volume name itself is replaced by the mount path.
        if (out.back() != '/') out += '/';
        out += pieces[i];
        if (out.size() > kMaxPathBytes) break;
    }
    if (out.size() > kMaxPathBytes) return officeFail(kUnsupported, "Excel startup path exceeds its bound");
    return out;
}

// Brings the possible reply forms to one: a file URL descriptor, a POSIX path, file URL text or a
// legacy colon path ends up as a standardised absolute path. Text of another shape leaves url
// unset and is refused by the final check.
OfficeResult<std::string> Startup::path(const AEDesc& reply, const platform::OfficeHost& host) {
    const bool furl = reply.type == fourCC("furl");
    if ((!isTextType(reply.type) && !furl) || reply.data.size() > kMaxDescriptorBytes) {
        return officeFail(kUnsupported, "Unsupported Excel startup path descriptor");
    }
    std::optional<FileURL> url;
    if (furl) {
        url = parseFileURL(reply.data);
    } else {
        const auto text = OfficeAE::textValue(reply);
        if (!text || text->empty() || text->size() > kMaxPathBytes || hasControlCharacter(*text)) {
            return officeFail(kUnsupported, "Unsupported Excel startup path text");
        }
        if (text->front() == '/') {
            url = FileURL{"", *text};
        } else if (text->rfind("file://", 0) == 0) {
            url = parseFileURL(*text);
        } else if (text->find(':') != std::string::npos && text->front() != ':') {
            // The mounted volumes are asked for only in this branch, as the other forms need no
            // volume name resolved.
            const auto mounted = host.mountedVolumes();
            if (!mounted || mounted->empty() || mounted->size() > kMaxVolumes) {
                return officeFail(kUnsupported, "Excel startup mounted-volume inventory is unavailable");
            }
            std::vector<Volume> volumes;
            for (const auto& volume : *mounted) {
                // A volume without a name could be the one meant or a duplicate of it, so it
                // refuses the conversion instead of being skipped.
                if (!volume.name) return officeFail(kUnsupported, "Excel startup mounted-volume name is unavailable");
                volumes.push_back({*volume.name, volume.url});
            }
            QM_TRY(std::string converted, hfsPath(*text, volumes));
            url = FileURL{"", std::move(converted)};
        }
    }
    if (!url || !localHost(url->host) || url->path.empty() || url->path.front() != '/' ||
        url->path.size() > kMaxPathBytes) {
        return officeFail(kUnsupported, kConversion);
    }
    // Standardising here lets validate compare a later reply with the stored url as plain strings.
    return standardizedPath(url->path);
}

OfficeResult<void> Startup::validateEmptyMetadata(std::string_view record, std::uint64_t device, std::uint64_t inode) {
    // The exact size must be settled first, because the fixed offsets below are read without
    // further bounds checks.
    if (record.size() != platform::kRecordBytes) {
        return officeFail(kUnsupported, "Excel startup directory metadata layout is unsupported");
    }
    // The device and inode must equal those from the caller's lstat, which ties the record to the
    // very directory that was inspected and not to another one put at the same path.
    const bool empty = u32At(record, 0) == platform::kRecordBytes && u32At(record, 4) == platform::kRecordCommon &&
                       u32At(record, 8) == 0 && u32At(record, 12) == platform::kRecordDirectory &&
                       u32At(record, 16) == 0 && u32At(record, 20) == 0 && u64At(record, 24) == device &&
                       u64At(record, 32) == inode && u32At(record, 40) == 0;
    if (!empty) return officeFail(kUnsupported, kNotEmpty);
    return {};
}

// Brackets the metadata read between two lstat calls, so that ownership, mode and emptiness
// describe one unchanged directory.
OfficeResult<struct stat> Startup::emptyOwnedDirectory(const std::string& url, const platform::OfficeHost& host) {
    auto first = lstatNoFollow(url);
    // lstat does not follow a final symbolic link, so a link fails the directory test. The mask
    // refuses write permission for group or others: mode 0755 passes and 0775 does not.
    const bool owned = NativeOfficeAdmission::physicalPathMatches(url) && first && first->st_uid == ::getuid() &&
                       S_ISDIR(first->st_mode) && (first->st_mode & 022) == 0;
    if (!owned) return officeFail(kUnsupported, kNotOwned);
    if (!isRealPath(url)) {
        // The second lookup only picks the message, telling a path that resolves elsewhere from
        // one that does not resolve.
        return officeFail(kUnsupported, realPath(url) ? "Excel startup folder physical path changed"
                                                      : "Excel startup folder physical path is unavailable");
    }
    auto record = host.directoryRecord(url);
    if (!record) {
        // An error without a system code is reported as EIO, so the message still carries a
        // number.
        const int code = record.error().is_os() ? record.error().os_code() : EIO;
        return officeFail(kUnsupported, "Excel startup directory metadata unavailable (errno " + std::to_string(code) +
                                            "); operator review required");
    }
    QM_TRY_VOID(validateEmptyMetadata(*record, static_cast<std::uint64_t>(first->st_dev),
                                      static_cast<std::uint64_t>(first->st_ino)));
    // An entry created after the record was read would change the directory's times and be noticed
    // here.
    auto second = lstatNoFollow(url);
    if (!second || !sameIdentity(*second, *first) || second->st_uid != first->st_uid ||
        second->st_mode != first->st_mode || !sameTimes(*second, *first)) {
        return officeFail(kUnsupported, "Excel startup folder changed during inspection");
    }
    return *second;
}

OfficeResult<Startup> Startup::create(const AEDesc& path, const AEDesc& alternate, const platform::OfficeHost& host) {
    // The alternate folder is judged first, from the reply alone, before the file system is
    // touched.
    if (!alternateEmpty(alternate)) return officeFail(kUnsupported, "Excel alternate startup folder must be empty");
    Startup out;
    QM_TRY(out.url, Startup::path(path, host));
    // This stat becomes the baseline that validate compares against.
    QM_TRY(out.identity, emptyOwnedDirectory(out.url, host));
    return out;
}

// Repeats the full admission and then compares with the stored baseline. A file added and removed
// since create leaves the folder empty again, but its times have moved and the check fails.
OfficeResult<void> Startup::validate(const AEDesc& path, const AEDesc& alternate, const platform::OfficeHost& host) const {
    constexpr std::string_view kChanged = "Excel startup configuration changed";
    if (!alternateEmpty(alternate)) return officeFail(kUnsupported, kChanged);
    QM_TRY(std::string now, Startup::path(path, host));
    if (now != url) return officeFail(kUnsupported, kChanged);
    QM_TRY(struct stat again, emptyOwnedDirectory(url, host));
    if (!sameIdentity(again, identity) || again.st_mode != identity.st_mode || !sameTimes(again, identity)) {
        return officeFail(kUnsupported, "Excel startup folder identity changed");
    }
    return {};
}

}  // namespace quillmere::production
