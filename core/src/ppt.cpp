#include "ppt.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <set>
#include <unordered_set>

#include "base/files.h"
#include "base/unicode.h"
#include "compound.h"

namespace quillmere::presentation::ppt {

namespace {

using scan::Status;

xlsx::Error damaged(std::string_view message) { return xlsx::damaged(message); }

std::uint16_t u16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

std::uint32_t u32(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint32_t>(u16(bytes, at)) | (static_cast<std::uint32_t>(u16(bytes, at + 2)) << 16);
}

std::uint8_t u8(std::string_view bytes, std::size_t at) { return static_cast<unsigned char>(bytes[at]); }

// The identity every atom of a fixed shape must have; an absent instance
// or length is not checked.
xlsx::Result<void> expect(const Record& record, std::uint8_t version, std::optional<std::uint16_t> instance,
                          std::optional<std::uint32_t> length) {
    if (record.version != version || (instance && record.instance != *instance) ||
        (length && record.length != *length))
        return err(damaged(kIdentity));
    return {};
}

// The layouts a live slide may have: ordinary ones need a current master.
enum class Layout : std::uint8_t { Ordinary, TitleMaster, Unsupported };

Layout layout_of(std::uint32_t layout) {
    switch (layout) {
        case 0:
        case 1:
        case 7:
        case 8:
        case 9:
        case 10:
        case 11:
        case 13:
        case 14:
        case 15:
        case 16:
        case 17:
        case 18: return Layout::Ordinary;
        case 2: return Layout::TitleMaster;
        default: return Layout::Unsupported;
    }
}

bool one_of(std::uint16_t type, std::initializer_list<std::uint16_t> types) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

// The root storage: names unique after full upper-casing, no dual-format
// or encrypted storage.
xlsx::Result<void> root_entries(const cfb::File& file, const control::WorkControl& control) {
    std::set<std::string, std::less<>> names;
    for (std::size_t child : file.root().children) {
        QM_TRY_VOID(check(control));
        if (names.size() >= kRootLimit) return err(xlsx::limit(kRootDirectoryLimit));
        std::string upper = unicode::full_upper(file.entries()[child].name);
        bool inserted = false;
        QM_TRY_VOID(fallible([&] { inserted = names.insert(std::move(upper)).second; }));
        if (!inserted) return err(damaged(kDuplicateRootNames));
    }
    if (file.find("PP97_DUALSTORAGE")) return err(unsupported(kDualStorage));
    if (file.find("EncryptedPackage") || file.find("EncryptionInfo"))
        return err(xlsx::Error{Status::PasswordRequired, std::string(kEncryptedPackage)});
    // PowerPoint 4.0 keeps its document in "PP40"; PowerPoint 95 beside
    // its own document stream writes "Header" and "PersistentStorage
    // Directory".
    auto stream_entry = [&](std::string_view name) {
        auto at = file.find(name);
        return at && file.entries()[*at].type == cfb::EntryType::Stream;
    };
    if ((stream_entry("PP40") && !file.find("PowerPoint Document")) ||
        (stream_entry("Header") && stream_entry("PersistentStorage Directory")))
        return err(unsupported(kOldVersion));
    return {};
}

// The smallest CurrentUserAtom: its header, the 20 fixed bytes, an empty
// user name and the release version.
constexpr std::size_t kCurrentUserAtomSize = 8 + 24;

// A Current User stream of PowerPoint 95 or earlier: shorter than any
// CurrentUserAtom, and not the start of one (that is a truncated stream).
bool earlier_current_user(std::string_view bytes) {
    if (bytes.size() >= kCurrentUserAtomSize) return false;
    return bytes.size() < 4 || u16(bytes, 0) != 0 || u16(bytes, 2) != kCurrentUserAtom;
}

// Save generations of the document stream start on 4,096-byte boundaries.
constexpr std::uint64_t kGenerationAlignment = 4096;

// The end of the zero padding that PowerPoint leaves between two save
// generations: from `offset` zero bytes up to a 4,096-byte boundary at which
// a record begins that fits the buffer. None where the gap is anything else.
std::optional<std::uint64_t> padding_end(std::string_view buffer, std::uint64_t offset) {
    const std::size_t nonzero = buffer.find_first_not_of('\0', static_cast<std::size_t>(offset));
    if (nonzero == std::string_view::npos) return std::nullopt;
    const std::uint64_t boundary = nonzero - nonzero % kGenerationAlignment;
    // The record's header holds the first non-zero byte.
    if (boundary <= offset || nonzero - boundary >= 8 || buffer.size() - boundary < 8) return std::nullopt;
    const auto at = static_cast<std::size_t>(boundary);
    if (u16(buffer, at + 2) == 0 || u32(buffer, at + 4) > buffer.size() - boundary - 8) return std::nullopt;
    return boundary;
}

// The records that tile `buffer`; with `generations`, the zero padding after
// a UserEditAtom that ends where the next save generation begins is passed
// over. It starts as a header of record type 0, which no record has.
xlsx::Result<Records> tile(std::string_view buffer, const control::WorkControl& control, bool generations) {
    Records list;
    std::uint64_t offset = 0;
    while (offset < buffer.size()) {
        QM_TRY_VOID(check(control));
        if (list.size() >= kRecordLimit) return err(xlsx::limit(kRecordLimitText));
        if (offset > UINT64_MAX - 8) return err(damaged(kOffsetOverflow));
        if (generations && !list.empty() && list.back().type == kUserEditAtom && buffer.size() - offset >= 4 &&
            u32(buffer, static_cast<std::size_t>(offset)) == 0) {
            if (auto end = padding_end(buffer, offset)) {
                offset = *end;
                continue;
            }
        }
        if (buffer.size() - offset < 8) return err(damaged(kTruncatedHeader));
        const std::string_view header = buffer.substr(offset, 8);
        const std::uint32_t length = u32(header, 4);
        if (length > buffer.size() - offset - 8) return err(damaged(kExceedsContainer));
        Record record;
        record.body = buffer.substr(offset + 8, length);
        record.length = length;
        record.offset = offset;
        record.end = offset + 8 + length;
        record.type = u16(header, 2);
        record.version = static_cast<std::uint8_t>(u16(header, 0) & 0x0F);
        record.instance = static_cast<std::uint16_t>(u16(header, 0) >> 4);
        QM_TRY_VOID(fallible([&] { list.push_back(record); }));
        offset = record.end;
    }
    return list;
}

}  // namespace

xlsx::Error unsupported(std::string_view message) { return xlsx::Error{Status::Unsupported, std::string(message)}; }

xlsx::Result<SlideTally> counts(const std::filesystem::path& path, const control::WorkControl& control) {
    QM_TRY_VOID(check(control));
    auto opened = files::open_regular(path);
    if (!opened) return err(xlsx::Error{Status::Inaccessible, opened.error().text()});
    if (static_cast<std::uint64_t>(opened->st.st_size) > kFileLimit) return err(xlsx::limit(kFileSize));
    auto input = std::make_unique<compound::Input>(std::move(opened->fd), control, kLabel, compound::kReadBudget,
                                                   compound::kWorkBudget);
    auto file = cfb::File::open(std::move(input), cfb::Mode::Permissive);
    if (!file) return err(xlsx::Error::from(file.error()));
    QM_TRY_VOID(root_entries(*file, control));
    QM_TRY(std::string user, stream(*file, "Current User", kCurrentUserLimit, control));
    if (earlier_current_user(user)) return err(unsupported(kOldVersion));
    QM_TRY(std::uint32_t current, current_edit(user));
    QM_TRY(std::string document_stream, stream(*file, "PowerPoint Document", kDocumentLimit, control));
    QM_TRY(Records top_level, stream_records(document_stream, control));
    QM_TRY(Directory persist, directory(current, top_level, control));
    return document(top_level, persist, control);
}

xlsx::Result<std::string> stream(cfb::File& file, std::string_view path, std::uint64_t max,
                                 const control::WorkControl& control) {
    QM_TRY_VOID(check(control));
    auto index = file.find(path);
    if (!index) return err(damaged(kStreamMissing));
    const cfb::Entry& entry = file.entries()[*index];
    if (entry.type != cfb::EntryType::Stream) return err(damaged(kWrongRole));
    if (entry.size > max) return err(xlsx::limit(kStreamSize));
    auto bytes = file.read_stream(*index, max);
    if (!bytes) return err(xlsx::Error::from(bytes.error()));
    if (bytes->size() != entry.size) return err(damaged(kStreamLength));
    if (auto stop = control.io_check(); !stop) return err(xlsx::Error::from(stop.error()));
    return std::move(bytes).value();
}

xlsx::Result<std::uint32_t> current_edit(std::string_view bytes) {
    if (bytes.size() < 8) return err(damaged(kTruncatedHeader));
    const std::uint64_t length = u32(bytes, 4);
    if (8 + length > bytes.size()) return err(damaged(kExceedsContainer));
    if (u16(bytes, 2) != kCurrentUserAtom || u16(bytes, 0) != 0) return err(damaged(kIdentity));
    const std::string_view body = bytes.substr(8, length);
    if (length < 4) return err(damaged(kTruncatedField));
    if (u32(body, 0) != 20) return err(damaged(kCurrentUser));
    if (length < 8) return err(damaged(kTruncatedField));
    const std::uint32_t token = u32(body, 4);
    if (token == kEncryptedToken) return err(xlsx::Error{Status::PasswordRequired, std::string(kEncrypted)});
    if (token != kPlainToken) return err(unsupported(kUnknownEncryption));
    if (length < 14) return err(damaged(kTruncatedField));
    const std::uint64_t name_length = u16(body, 12);
    if (name_length > 255) return err(unsupported(kStorageVersion));
    if (length < 16) return err(damaged(kTruncatedField));
    if (length < 18 || u16(body, 14) != 1012 || u8(body, 16) != 3 || u8(body, 17) != 0)
        return err(unsupported(kStorageVersion));
    if (length < name_length + 24) return err(damaged(kTruncatedField));
    const std::uint32_t release = u32(body, 20 + name_length);
    if ((release != 8 && release != 9) || (length != name_length + 24 && length != 3 * name_length + 24))
        return err(damaged(kFraming));
    // PowerPoint leaves the Unicode user name out of the record and writes
    // it after the record; some writers then pad the stream with zeros.
    const std::string_view after = bytes.substr(8 + length);
    if (!after.empty()) {
        const std::uint64_t unicode_name = 2 * name_length;
        if (length != name_length + 24 || after.size() < unicode_name ||
            after.find_first_not_of('\0', unicode_name) != std::string_view::npos)
            return err(damaged(kCurrentUser));
    }
    return u32(body, 8);
}

xlsx::Result<Records> records(std::string_view buffer, const control::WorkControl& control) {
    return tile(buffer, control, false);
}

xlsx::Result<Records> stream_records(std::string_view buffer, const control::WorkControl& control) {
    return tile(buffer, control, true);
}

xlsx::Result<const Record*> top(const Records& top_level, std::uint64_t offset) {
    auto at = std::lower_bound(top_level.begin(), top_level.end(), offset,
                               [](const Record& r, std::uint64_t o) { return r.offset < o; });
    if (at == top_level.end() || at->offset != offset) return err(damaged(kNotTopLevel));
    return &*at;
}

xlsx::Result<Directory> directory(std::uint32_t current, const Records& top_level,
                                  const control::WorkControl& control) {
    if (current == 0) return err(damaged(kEditMissing));
    Directory persist;
    std::optional<std::uint32_t> chain_bound;
    std::size_t edits = 0;
    std::size_t references = 0;
    std::uint64_t offset = current;
    while (true) {
        QM_TRY_VOID(check(control));
        if (edits >= kEditLimit) return err(xlsx::limit(kEditLimitText));
        ++edits;
        QM_TRY(const Record* edit, top(top_level, offset));
        if (!edit->is(kUserEditAtom, 0, 0)) return err(damaged(kIdentity));
        if (edit->length == 32) return err(unsupported(kEncryptionSession));
        if (edit->length != 28 || u8(edit->body, 6) != 0 || u8(edit->body, 7) != 3) return err(damaged(kInvalidEdit));
        const std::uint64_t last = u32(edit->body, 8);
        const std::uint64_t directory_offset = u32(edit->body, 12);
        const std::uint32_t seed = u32(edit->body, 20);
        if (last >= offset || directory_offset <= last || directory_offset >= offset || u32(edit->body, 16) != 1)
            return err(damaged(kEditReferences));
        if (!chain_bound) chain_bound = seed;
        const std::uint32_t bound = std::min(seed, *chain_bound);

        QM_TRY(const Record* list, top(top_level, directory_offset));
        if (!list->is(kPersistDirectoryAtom, 0, 0)) return err(damaged(kIdentity));
        if (list->end > offset) return err(damaged(kOverlappingDirectory));
        if (list->length == 0) return err(damaged(kEmptyDirectory));
        std::unordered_set<std::uint32_t> named;
        std::size_t at = 0;
        while (at < list->length) {
            QM_TRY_VOID(check(control));
            if (list->length - at < 4) return err(damaged(kTruncatedField));
            const std::uint32_t header = u32(list->body, at);
            at += 4;
            const std::uint32_t first = header & 0xFFFFF;
            const std::uint32_t count = header >> 20;
            if (first == 0 || count == 0 || first + count > kMaxPersistId) return err(damaged(kPersistRange));
            for (std::uint32_t id = first; id < first + count; ++id) {
                QM_TRY_VOID(check(control));
                if (references >= kReferenceLimit) return err(xlsx::limit(kReferenceLimitText));
                if (id > bound || named.contains(id)) return err(damaged(kDuplicatePersist));
                if (list->length - at < 4) return err(damaged(kTruncatedField));
                const std::uint64_t target = u32(list->body, at);
                at += 4;
                // LibreOffice points the persist id of an OLE object saved
                // without its embedded part at this directory itself: no
                // object. A document, master or slide that resolves to it
                // fails on the directory's record identity.
                if (target != directory_offset && (target < last || target >= directory_offset))
                    return err(damaged(kPersistOutside));
                QM_TRY_VOID(top(top_level, target));
                QM_TRY_VOID(fallible([&] { named.insert(id); }));
                if (!persist.contains(id)) {
                    if (persist.size() >= kPersistLimit) return err(xlsx::limit(kPersistLimitText));
                    QM_TRY_VOID(fallible([&] { persist.emplace(id, target); }));
                }
                ++references;
            }
        }
        if (last == 0) return persist;
        offset = last;
    }
}

xlsx::Result<SlideTally> document(const Records& top_level, const Directory& persist,
                                  const control::WorkControl& control) {
    auto entry = persist.find(1);
    if (entry == persist.end()) return err(damaged(kDocumentMissing));
    QM_TRY(const Record* container, top(top_level, entry->second));
    if (!container->is(kDocument, 15, 0)) return err(damaged(kIdentity));
    QM_TRY(Records children, records(container->body, control));

    bool atom = false, end = false, table_styles = false;
    int rank = 0;
    std::array<std::optional<Record>, 3> lists;  // by instance: live slides, masters, notes
    for (const Record& child : children) {
        if (!atom && child.type != kDocumentAtom) return err(damaged(kAtomNotFirst));
        // Only the table styles are known after the end: any other record
        // (framed within the document, as its split proved) is refused.
        if (end && child.type != kTableStylesAtom) return err(unsupported(kAfterEnd));
        switch (child.type) {
            case kDocumentAtom:
                QM_TRY_VOID(expect(child, 1, 0, 40));
                if (atom) return err(damaged(kDuplicateAtom));
                atom = true;
                break;
            case kEndDocumentAtom:
                QM_TRY_VOID(expect(child, 0, 0, 0));
                if (end) return err(damaged(kDuplicateEnd));
                end = true;
                break;
            case kSlide:
            case kSlideAtom:
            case kSlidePersistAtom:
            case kMainMaster:
            case kSlideShowSlideInfoAtom:
            case kUserEditAtom:
            case kCurrentUserAtom:
            case kPersistDirectoryAtom: return err(damaged(kDocumentRole));
            case kTableStylesAtom:
                if (child.instance != 0) return err(damaged(kTableStylesInstance));
                if (child.version != 0 && child.version != 15) return err(unsupported(kTableStylesVersion));
                if (table_styles) return err(damaged(kDuplicateTableStyles));
                table_styles = true;
                break;
            case kSlideList: {
                if (child.version != 15 || child.instance > 2) return err(unsupported(kListIdentity));
                constexpr std::array<int, 3> kRank = {2, 1, 3};
                if (kRank[child.instance] <= rank) return err(damaged(kListOrder));
                rank = kRank[child.instance];
                lists[child.instance] = child;
                break;
            }
            default: break;
        }
    }
    if (!atom || !end) return err(damaged(kIncomplete));
    if (!lists[1]) return err(damaged(kMastersMissing));
    QM_TRY(Masters current_masters, masters(lists[1]->body, top_level, persist, control));
    std::set<std::uint64_t> master_offsets;
    for (const auto& master : current_masters) {
        QM_TRY_VOID(fallible([&] { master_offsets.insert(master.second); }));
    }
    if (!lists[0]) return SlideTally{};

    QM_TRY(Records slides, records(lists[0]->body, control));
    SlideTally tally;
    std::set<std::uint32_t> ids, references;
    std::set<std::uint64_t> targets;
    bool seen_slide = false;
    int text_headers = 0;
    for (const Record& child : slides) {
        if (child.type == kSlidePersistAtom) {
            QM_TRY_VOID(expect(child, 0, 0, 20));
            if (tally.slides >= kSlideLimit) return err(xlsx::limit(kSlideLimitText));
            const std::uint32_t reference = u32(child.body, 0);
            const std::uint32_t placeholders = u32(child.body, 8);
            const std::uint32_t id = u32(child.body, 12);
            if (placeholders > 8 || static_cast<std::int32_t>(id) < 256 || ids.contains(id) ||
                references.contains(reference))
                return err(damaged(kSlideIdentity));
            auto found = persist.find(reference);
            if (found == persist.end()) return err(damaged(kSlidePersist));
            if (targets.contains(found->second)) return err(damaged(kDuplicateTarget));
            if (master_offsets.contains(found->second)) return err(damaged(kTargetIsMaster));
            QM_TRY(const Record* slide, top(top_level, found->second));
            QM_TRY(bool is_hidden, hidden(*slide, current_masters, control));
            QM_TRY_VOID(fallible([&] {
                ids.insert(id);
                references.insert(reference);
                targets.insert(found->second);
            }));
            if (is_hidden) ++tally.hidden;
            ++tally.slides;
            text_headers = 0;
            seen_slide = true;
        } else if (child.type == kTextHeaderAtom) {
            // PowerPoint gives the outline text headers of body placeholders
            // instance 1 or 2: any instance is taken.
            QM_TRY_VOID(expect(child, 0, std::nullopt, 4));
            if (!seen_slide || text_headers >= 8) return err(damaged(kOutlineText));
            ++text_headers;
        } else if (seen_slide &&
                   one_of(child.type, {4000, 4001, 4007, 4008, 4010, 4056, 4063, 4082, 4087, 4088, 4089, 4090, 4117})) {
            continue;
        } else {
            return err(unsupported(kUnknownChild));
        }
    }
    if (!seen_slide) return err(damaged(kEmptyList));
    if (auto stop = control.io_check(); !stop) return err(xlsx::Error::from(stop.error()));
    return tally;
}

xlsx::Result<Masters> masters(std::string_view body, const Records& top_level, const Directory& persist,
                              const control::WorkControl& control) {
    QM_TRY(Records children, records(body, control));
    Masters found;
    std::map<std::uint32_t, std::uint32_t> parents;  // master identifier -> its SlideAtom master reference
    std::set<std::uint64_t> offsets;
    for (const Record& child : children) {
        if (!child.is(kSlidePersistAtom, 0, 0) || child.length != 20) return err(damaged(kIdentity));
        if (found.size() >= kMasterLimit) return err(xlsx::limit(kMasterLimitText));
        auto entry = persist.find(u32(child.body, 0));
        if (entry == persist.end()) return err(damaged(kMasterPersist));
        const std::uint32_t id = u32(child.body, 12);
        if (id < 0x80000000u || found.contains(id) || offsets.contains(entry->second))
            return err(damaged(kMasterIdentity));
        QM_TRY(const Record* master, top(top_level, entry->second));
        const bool main_master = master->is(kMainMaster, 15, 0);
        if (!main_master && !master->is(kSlide, 15, 0)) return err(damaged(kMasterRole));
        QM_TRY(Records parts, records(master->body, control));
        if (parts.empty()) return err(damaged(kMasterAtomMissing));
        if (parts.front().type != kSlideAtom) return err(damaged(kMasterAtomNotFirst));
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (parts[i].type != kSlideAtom) continue;
            QM_TRY_VOID(expect(parts[i], 2, 0, 24));
            if (i > 0) return err(damaged(kDuplicateMasterAtom));
        }
        const std::uint32_t layout = u32(parts.front().body, 0);
        const std::uint32_t parent = u32(parts.front().body, 12);
        const bool role = main_master ? (parent == 0 && layout == 1) : (parent != 0 && layout == 2);
        if (!role) return err(damaged(kMasterAtomRole));
        QM_TRY_VOID(fallible([&] {
            found.emplace(id, entry->second);
            parents.emplace(id, parent);
            offsets.insert(entry->second);
        }));
    }

    std::set<std::uint32_t> proved;
    for (const auto& master : found) {
        std::set<std::uint32_t> chain;
        for (std::uint32_t at = master.first; at != 0 && !proved.contains(at);) {
            QM_TRY_VOID(check(control));
            if (chain.contains(at)) return err(damaged(kCyclicMasters));
            auto parent = parents.find(at);
            if (parent == parents.end()) return err(damaged(kMasterParent));
            QM_TRY_VOID(fallible([&] { chain.insert(at); }));
            at = parent->second;
        }
        QM_TRY_VOID(fallible([&] { proved.insert(chain.begin(), chain.end()); }));
    }
    return found;
}

xlsx::Result<bool> hidden(const Record& slide, const Masters& current_masters, const control::WorkControl& control) {
    if (!slide.is(kSlide, 15, 0)) return err(damaged(kIdentity));
    QM_TRY(Records children, records(slide.body, control));
    bool atom = false;
    std::optional<bool> visibility;
    for (std::size_t i = 0; i < children.size(); ++i) {
        const Record& child = children[i];
        if (i == 0 && child.type != kSlideAtom) return err(damaged(kSlideAtomNotFirst));
        switch (child.type) {
            case kSlideAtom: {
                QM_TRY_VOID(expect(child, 2, 0, 24));
                if (atom) return err(damaged(kDuplicateSlideAtom));
                atom = true;
                const std::uint32_t layout = u32(child.body, 0);
                switch (layout_of(layout)) {
                    case Layout::Ordinary:
                        if (!current_masters.contains(u32(child.body, 12))) return err(damaged(kNoMaster));
                        break;
                    case Layout::TitleMaster: return err(damaged(kTitleMaster));
                    case Layout::Unsupported: return err(unsupported(kLayout));
                }
                break;
            }
            case kSlideShowSlideInfoAtom:
                QM_TRY_VOID(expect(child, 0, 0, 16));
                if (visibility) return err(damaged(kDuplicateVisibility));
                visibility = (u8(child.body, 10) & 0x04) != 0;
                break;
            case kDocument:
            case kSlide:
            case kSlidePersistAtom:
            case kMainMaster:
            case kSlideList:
            case kUserEditAtom:
            case kCurrentUserAtom:
            case kPersistDirectoryAtom: return err(damaged(kSlideRole));
            default: break;
        }
    }
    if (!atom) return err(damaged(kSlideAtomMissing));
    if (!visibility) return err(unsupported(kVisibilityAbsent));
    return *visibility;
}

}  // namespace quillmere::presentation::ppt
