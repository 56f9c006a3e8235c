// DOC admission: the compound directory, the CompObj stream, the FIB and
// its tables, the stories and the Data stream, in that order, handing over
// to the story, layout, OfficeArt and theme checks.
#include "doc_native.h"
#include "doc_native_internal.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/encoding.h"
#include "base/files.h"
#include "base/paths.h"
#include "compound.h"
#include "office_art_input.h"
#include "xlsx/native_input.h"

namespace quillmere::office::doc::native {
namespace {

using scan::Status;

using detail::fail;
using detail::refuse;

// The Word document class, in the little-endian GUID layout of a directory
// entry or CompObj header.
constexpr std::array<std::uint8_t, 16> kWordClass = {0x06, 0x09, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                     0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

// The control byte and the name are separate literals because C and D are hex digits and would be
// read as part of the escape. Names are matched in exact case, so a stream called worddocument is
// refused as opaque.
constexpr std::string_view kStreams[] = {
    "WordDocument", "0Table", "1Table", "Data", "\x01" "CompObj", "\x05" "SummaryInformation",
    "\x05" "DocumentSummaryInformation",
};

// FIB pairs that may be present (besides the checked 24, 32, 181, 182).
constexpr bool accepted_pair(std::size_t i) {
    // Pairs left out of this list are refused by screen_pair once their length is nonzero, unless
    // it has its own case for them. Acceptance covers the index and the table's extent, not its
    // contents.
    return (i >= 1 && i <= 6) || i == 8 || (i >= 11 && i <= 19) || (i >= 21 && i <= 23) || i == 30 || i == 31 ||
           i == 33 || i == 34 || i == 36 || i == 37 || (i >= 40 && i <= 43) || (i >= 46 && i <= 48) ||
           (i >= 50 && i <= 53) || (i >= 55 && i <= 59) || (i >= 63 && i <= 69) || i == 71 || (i >= 73 && i <= 76) ||
           i == 86 || (i >= 88 && i <= 91) || i == 93 || i == 94 || i == 96 || i == 98 || (i >= 102 && i <= 107) ||
           i == 113;
}

constexpr std::size_t kCommandsPair = 24;
constexpr std::size_t kAssocPair = 32;
constexpr std::size_t kModifiedPair = 87;
// Pairs 40, 41 and 50 also pass accepted_pair, so screen_pair lets them through; check() judges
// them itself after the stories and the Data stream.
constexpr std::size_t kSpaMomPair = 40;
constexpr std::size_t kSpaHdrPair = 41;
constexpr std::size_t kDggInfoPair = 50;
constexpr std::size_t kThemePair = 181;
constexpr std::size_t kColorMapPair = 182;

// The field index pair of each story, in story order.
constexpr std::size_t kStoryFieldPairs[7] = {16, 18, 17, 19, 48, 57, 59};

// Step 4: every directory entry, root first, depth first; the set of
// lower-cased paths.
xlsx::Result<std::set<std::string>> directory(const cfb::File& file, const control::WorkControl& work) {
    const auto& entries = file.entries();
    std::vector<std::string> paths(entries.size());
    std::set<std::string> names;
    for (std::size_t at = 0; at < entries.size(); ++at) {
        QM_TRY_VOID(doc::check(work));
        // Each earlier entry added exactly one name, so the set size counts the entries done.
        // Testing before the insert lets exactly kDirectoryLimit entries pass and stops at the
        // next.
        if (names.size() == kDirectoryLimit) return fail(Status::ResourceLimit, kDirectory);
        const cfb::Entry& entry = entries[at];
        if (detail::unpaired(entry.name_utf16) != entry.name_utf16.size()) return fail(Status::Damaged, kNonUnicodeName);
        const bool root = !entry.parent;
        const bool top = entry.parent && *entry.parent == 0;
        std::string& path_of = paths[at];
        // The parent's path must already be filled in, which the root-first, depth-first order
        // provides. Children of the root skip this step, since copying the root's "/" would give
        // "//Data" instead of "/Data".
        if (!root && !top) path_of = paths[*entry.parent];
        path_of.push_back('/');
        if (!root) path_of.append(entry.name);
        const std::string& path = paths[at];
        const std::string lowered = quillmere::paths::ascii_lower(path);
        // Paths that differ only in ASCII case collide here and count as damage. Later lookups in
        // the returned set must therefore use lower-case keys, such as "/1table".
        if (!names.insert(lowered).second) return fail(Status::Damaged, kAmbiguousNames);
        if (entry.type == cfb::EntryType::Stream) {
            const bool listed = std::find(std::begin(kStreams), std::end(kStreams), entry.name) != std::end(kStreams);
            if (listed) {
                // A known name is accepted directly under the root and nowhere else, so a
                // WordDocument stream inside ObjectPool is refused as a nested payload.
                if (!top) return refuse(kNested);
                continue;
            }
            // These two names get PasswordRequired instead of the general refusal, so the caller
            // can tell an encrypted package from an unsupported one.
            if (lowered == "/encryptioninfo" || lowered == "/encryptedpackage") {
                return fail(Status::PasswordRequired, kEncryptedPackage);
            }
            return err(unavailable(fmt::format(fmt::runtime(kOpaqueStream), path)));
        }
        const bool no_class = std::all_of(entry.clsid.begin(), entry.clsid.end(), [](std::uint8_t b) { return b == 0; });
        if (root) {
            // The root may carry no class at all or the Word class; another class is refused.
            if (!no_class && entry.clsid != kWordClass) return refuse(kRootClass);
            continue;
        }
        // This accepts the storage entry alone. Its children come later in the same loop and are
        // judged there, so a populated pool is still refused.
        if (path == "/ObjectPool" && entry.size == 0 && no_class) continue;
        return err(unavailable(fmt::format(fmt::runtime(kOpaqueStorage), path)));
    }
    return names;
}

// One FIB table of table A.
xlsx::Result<void> screen_pair(const Fib& fib, Bytes table, std::size_t index, const control::WorkControl& work) {
    QM_TRY_VOID(doc::check(work));
    QM_TRY(auto located, fib.pair(index));
    // A zero length means the table is absent, whatever its index or offset, so even an
    // unclassified pair passes when empty.
    if (located.second == 0) return {};
    QM_TRY(Bytes bytes, doc::bytes(table, located.first, located.second));
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    switch (index) {
        case kCommandsPair:
            // A present command table passes in one form, the two bytes FF 40; a longer table is
            // refused even if it starts with them.
            if (bytes.size() != 2 || bytes[0] != 0xFF || bytes[1] != 0x40) return refuse(kCommands);
            return {};
        case kAssocPair: return associated_strings(bytes);
        case kThemePair: return xlsx::native_input::doc_theme(text, work);
        case kColorMapPair: return xlsx::native_input::doc_color_map(text, work);
        default:
            if (accepted_pair(index)) return {};
            return err(unavailable(fmt::format(fmt::runtime(kActiveTable), index)));
    }
}

}  // namespace

xlsx::Error unavailable(std::string_view reason) {
    std::string message;
    message.reserve(xlsx::native_input::kDocRefusalPrefix.size() + reason.size());
    message.append(xlsx::native_input::kDocRefusalPrefix).append(reason);
    return xlsx::Error{scan::Status::Unsupported, std::move(message)};
}

// The stream is a 28-byte header with the class at bytes 12 to 27, three strings with 4-byte
// lengths, a marker and 12 zero bytes. With a first string of 24 bytes, the offset moves from 28
// to 56, 70 and 90; the marker sits at 90 and the stream must end at 106.
xlsx::Result<void> compound_identity(Bytes compobj) {
    if (compobj.size() < 28) return fail(Status::Damaged, kExtent);
    if (!std::equal(kWordClass.begin(), kWordClass.end(), compobj.begin() + 12)) return refuse(kCompObjClass);
    // Tested after the class, so a stream of 28 to 31 bytes with a foreign class is refused as
    // non-Word rather than reported as damaged.
    if (compobj.size() < 32) return fail(Status::Damaged, kExtent);
    std::uint64_t at = 28;
    for (int i = 0; i < 3; ++i) {
        QM_TRY(std::uint32_t n, u32_at(compobj, at));
        // The lower bound also keeps text.back() below from reading an empty span.
        if (n < 1 || n > 1024) return refuse(kCompObjExtent);
        QM_TRY(Bytes text, bytes(compobj, at + 4, n));
        // The last byte must be NUL and no earlier byte may be. The search stops before the last
        // byte, so it returns end - 1 when it finds nothing.
        if (text.back() != 0 || std::find(text.begin(), text.end() - 1, 0) != text.end() - 1) {
            return fail(Status::Damaged, kCompObjFraming);
        }
        const std::string_view value(reinterpret_cast<const char*>(text.data()), text.size());
        // The lengths 10 and 16 include the terminating NUL, as n does. The first string is free
        // text, checked for framing alone.
        if (i == 1 && value != std::string_view("MSWordDoc\0", 10)) return refuse(kCompObjFormat);
        if (i == 2 && value != std::string_view("Word.Document.8\0", 16)) return refuse(kCompObjFormat);
        at += 4 + std::uint64_t{n};
    }
    QM_TRY(std::uint32_t marker, u32_at(compobj, at));
    if (marker != 0x71B239F4) return refuse(kCompObjTrailing);
    QM_TRY(Bytes rest, bytes(compobj, at + 4, 12));
    // Reading the 12 bytes shows that the stream reaches at + 16; the equality then rules out
    // anything after them.
    if (std::any_of(rest.begin(), rest.end(), [](std::uint8_t b) { return b != 0; }) ||
        at + 16 != compobj.size()) {
        return refuse(kCompObjTrailing);
    }
    return {};
}

// Six header bytes (FFFF, the count 18, no extra data) precede 18 strings, each a 16-bit count of
// UTF-16 units and the units themselves. With every string empty the table is 6 + 18 * 2 = 42
// bytes long.
xlsx::Result<void> associated_strings(Bytes table) {
    if (table.size() < 2) return fail(Status::Damaged, kExtent);
    QM_TRY(std::uint16_t extended, u16_at(table, 0));
    if (extended != 0xFFFF) return fail(Status::Damaged, kAssocShape);
    QM_TRY(std::uint16_t count, u16_at(table, 2));
    if (count != 18) return fail(Status::Damaged, kAssocShape);
    QM_TRY(std::uint16_t extra, u16_at(table, 4));
    if (extra != 0) return fail(Status::Damaged, kAssocShape);
    std::uint64_t at = 6;
    for (unsigned i = 0; i < 18; ++i) {
        QM_TRY(std::uint16_t cch, u16_at(table, at));
        if (cch > (i == 17 ? 15 : 255)) return fail(Status::Damaged, kAssocString);
        QM_TRY(Bytes units, bytes(table, at + 2, 2 * std::uint64_t{cch}));
        auto decoded = encoding::utf16_to_utf8(
            std::string_view(reinterpret_cast<const char*>(units.data()), units.size()), encoding::Endian::Little);
        if (!decoded) return err(xlsx::damaged(fmt::format(fmt::runtime(kSurrogateFound), decoded.error().unit)));
        // Reached after the string has decoded, so malformed text is reported as damage even at an
        // index that must be empty.
        if (cch != 0 && (i == 1 || i == 8 || i == 9 || i == 17)) {
            return err(unavailable(fmt::format(fmt::runtime(kAssocActive), i)));
        }
        at += 2 + 2 * std::uint64_t{cch};
    }
    if (at != table.size()) return fail(Status::Damaged, kAssocTrailing);
    return {};
}

// The vectors read here own the stream bytes, while main, table and the Data ledger are views into
// them. The owners must stay in scope until native_layout returns.
xlsx::Result<void> check(const std::filesystem::path& path, const control::WorkControl& control) {
    const control::WorkControl& work = control;
    QM_TRY_VOID(doc::check(work));
    auto opened = files::open_regular(path);
    if (!opened) return err(xlsx::damaged(opened.error().text()));
    // The size comes from the open descriptor, not the path, so it describes the file that will be
    // read. It has to be taken before the descriptor moves into the input below.
    auto metadata = files::fstat_fd(opened->fd.get());
    if (!metadata) return err(xlsx::damaged(metadata.error()));
    if (static_cast<std::uint64_t>(metadata->st_size) > kFileLimit) return fail(Status::ResourceLimit, kFileSize);
    auto input = std::make_unique<compound::Input>(std::move(opened->fd), work, kAdmissionLabel, compound::kReadBudget,
                                                   compound::kWorkBudget);
    auto compound_file = cfb::File::open_checked(std::move(input), cfb::Mode::Strict);
    if (!compound_file) return err(open_failure(compound_file.error()));
    cfb::File& file = *compound_file;

    QM_TRY(const std::set<std::string> names, directory(file, work));
    QM_TRY(const std::vector<std::uint8_t> main_stream, read_stream(file, "/WordDocument", work));
    const Bytes main(main_stream);
    // The set holds lower-cased paths, while the read uses the stored spelling; directory() has
    // already refused other spellings.
    if (names.count("/\x01" "compobj")) {
        QM_TRY(const std::vector<std::uint8_t> compobj, read_stream(file, "/\x01" "CompObj", work));
        QM_TRY_VOID(compound_identity(compobj));
    }
    QM_TRY(const Fib fib, Fib::header(main));
    QM_TRY(std::uint16_t flags, u16_at(main, 0x0A));
    // Either of the two bits, 0x0001 or 0x0800, is enough to refuse.
    if (flags & 0x0801) return refuse(kTemplate);
    QM_TRY(std::uint32_t ccp_mcr, u32_at(main, 88));
    if (ccp_mcr != 0) return refuse(kMacroStory);
    QM_TRY(const std::vector<std::uint8_t> table_stream, read_stream(file, fib.table_one ? "/1Table" : "/0Table", work));
    const Bytes table(table_stream);
    // The selected table is the one screened, so the presence of the other is refused: with
    // table_one set, "/1Table" is read and "/0table" must not exist.
    if (names.count(fib.table_one ? "/0table" : "/1table")) return refuse(kOtherTable);

    const std::size_t pairs = fib.fc_lcb.size() / 8;
    for (std::size_t i = 1; i < pairs; ++i) {
        // Index 87 is outside accepted_pair, so without this skip a nonzero length there would
        // refuse the document.
        if (i == kModifiedPair) continue;
        QM_TRY_VOID(screen_pair(fib, table, i, work));
    }

    // Story lengths in story order: main, footnotes, headers, annotations,
    // endnotes, text boxes, header text boxes. After further stories one
    // paragraph mark closes them all.
    std::array<std::uint64_t, 7> ccp{};
    // Offset 88 is absent because that count was required to be zero above. The order must match
    // kStoryFieldPairs, as both are indexed by the same story number.
    constexpr std::uint64_t kStoryOffsets[7] = {76, 80, 84, 92, 96, 100, 104};
    std::uint64_t total = 0;
    bool subsidiary = false;
    for (std::size_t s = 0; s < 7; ++s) {
        QM_TRY(std::uint32_t n, u32_at(main, kStoryOffsets[s]));
        ccp[s] = n;
        total += n;
        if (s > 0 && n != 0) subsidiary = true;
    }
    // The closing mark belongs to no story: 100 main and 20 footnote characters give a total of
    // 121, while a main story alone stays at 100.
    if (subsidiary) total += 1;
    if (total > kStoryLimit) return fail(Status::ResourceLimit, kAllStories);

    // The piece table covers every story and the closing mark.
    QM_TRY(Bytes clx, fib.table(table, kClxPair));
    QM_TRY(const Pieces text, pieces(clx, fib, total, work));
    QM_TRY(const std::vector<char16_t> units, story_units(main, text.pieces, work));

    Positions linked;
    std::uint64_t start = 0;
    for (std::size_t s = 0; s < 7; ++s) {
        // The subtraction cannot wrap, because start has grown only by counts that passed this
        // same test.
        if (ccp[s] > units.size() - start) return fail(Status::Damaged, s == 0 ? kPieceCover : kStoryCover);
        QM_TRY(auto located, fib.pair(kStoryFieldPairs[s]));
        Bytes index;
        if (located.second != 0) {
            QM_TRY(index, doc::bytes(table, located.first, located.second));
        }
        const std::span<const char16_t> story(units.data() + start, static_cast<std::size_t>(ccp[s]));
        // Runs for empty stories and missing indexes too, so an index without text, or field
        // characters without an index, still reaches the check.
        QM_TRY(const Positions found, story_fields(story, index, work));
        // Positions become relative to all stories: position 5 in footnotes after a 100-character
        // main story is stored as 105. Taking the stories in order keeps the list ascending, as
        // Positions requires.
        for (std::uint32_t position : found) linked.push_back(static_cast<std::uint32_t>(start + position));
        start += ccp[s];
    }
    // Whatever the stories leave over must be paragraph marks. In the 121-character case start
    // ends at 120, and unit 120 has to be 0x000D.
    for (std::size_t i = static_cast<std::size_t>(start); i < units.size(); ++i) {
        if (units[i] != 0x000D) return fail(Status::Damaged, kAfterStories);
    }

    // Stays empty when there is no Data stream, which is accepted as long as no story contains the
    // character 0x01.
    std::vector<std::uint8_t> data_stream;
    if (names.count("/data")) {
        QM_TRY(data_stream, read_stream(file, "/Data", work));
    } else if (std::find(units.begin(), units.end(), u'\x01') != units.end()) {
        return fail(Status::Damaged, kNoDataStream);
    }

    for (std::size_t index : {kSpaMomPair, kSpaHdrPair}) {
        QM_TRY(auto located, fib.pair(index));
        if (located.second != 0) return refuse(kFloating);
    }
    QM_TRY(auto dgg, fib.pair(kDggInfoPair));
    if (dgg.second != 0) {
        QM_TRY(Bytes dgg_info, fib.table(table, kDggInfoPair));
        QM_TRY_VOID(office_art_input::check_dgg_info(dgg_info, work));
    }

    // The ledger starts without records and is passed by reference, for the layout screening to
    // fill as it meets references into the Data stream.
    DataRecords data{Bytes(data_stream), {}};
    return native_layout(fib, main.first(static_cast<std::size_t>(fib.cb_mac)), table, text, units, linked, data,
                         work);
}

}  // namespace quillmere::office::doc::native
