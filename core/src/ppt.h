// The PPT branch of the presentation reader: PowerPoint 97-2003 binary files.
//
//   QM_TRY(presentation::SlideTally tally, presentation::ppt::counts(path, control));
//
// The file is opened as a compound file (permissive validation) through the
// governed compound::Input ("PPT", 64 MiB of reads, 2,000,000 read calls).
// Its root is checked (no duplicate names after full upper-casing, no
// dual-format or encrypted storage, no PowerPoint 4.0 or 95 storage), the
// Current User record gives the offset of the current edit, the
// "PowerPoint Document" stream is split into top-level records (passing
// over the zero padding between save generations), and the chain of user
// edits is followed back to the first edit to build the persist directory
// (persist id -> record offset, the newest edit winning). Only original
// top-level records are trusted: every pointer must land on the start of
// one. The current document then gives the masters list and the live-slide
// list; each live slide must state its visibility explicitly (slide show
// slide info atom), or the file gets no count.
//
// Rules: everything is bounded before it is read (file and streams 16 MiB,
// 100,000 records per list, 4,096 edits, 100,000 persist references, 8,192
// persist objects, 4,096 masters and slides); each edit must point below
// itself, so the chain cannot loop; master chains are proved with visited
// sets. The work control is tested before every record, edit, directory
// entry and persist reference; a stop is Damaged "Document work stopped:
// {status}" (the reader's final test reports the stop status).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cfb.h"
#include "control.h"
#include "presentation.h"
#include "xlsx/xlsx.h"

namespace quillmere::presentation::ppt {

// ---------------------------------------------------------------- limits

inline constexpr std::uint64_t kFileLimit = 16777216;  // 16 MiB
inline constexpr std::size_t kRootLimit = 1024;
inline constexpr std::uint64_t kCurrentUserLimit = 4096;
inline constexpr std::uint64_t kDocumentLimit = 16777216;  // 16 MiB
inline constexpr std::size_t kRecordLimit = 100000;
inline constexpr std::size_t kEditLimit = 4096;
inline constexpr std::size_t kReferenceLimit = 100000;
inline constexpr std::size_t kPersistLimit = 8192;
inline constexpr std::size_t kMasterLimit = 4096;
inline constexpr std::size_t kSlideLimit = 4096;
inline constexpr std::uint32_t kMaxPersistId = 0xFFFFF;
inline constexpr std::string_view kLabel = "PPT";

// ---------------------------------------------------------------- record types

inline constexpr std::uint16_t kDocument = 1000;
inline constexpr std::uint16_t kDocumentAtom = 1001;
inline constexpr std::uint16_t kEndDocumentAtom = 1002;
inline constexpr std::uint16_t kSlide = 1006;
inline constexpr std::uint16_t kSlideAtom = 1007;
inline constexpr std::uint16_t kSlidePersistAtom = 1011;
inline constexpr std::uint16_t kMainMaster = 1016;
inline constexpr std::uint16_t kSlideShowSlideInfoAtom = 1017;
inline constexpr std::uint16_t kTableStylesAtom = 1064;
inline constexpr std::uint16_t kTextHeaderAtom = 3999;
inline constexpr std::uint16_t kSlideList = 4080;
inline constexpr std::uint16_t kUserEditAtom = 4085;
inline constexpr std::uint16_t kCurrentUserAtom = 4086;
inline constexpr std::uint16_t kPersistDirectoryAtom = 6002;

inline constexpr std::uint32_t kPlainToken = 0xE391C05F;
inline constexpr std::uint32_t kEncryptedToken = 0xF3D1C4DF;

// ---------------------------------------------------------------- messages

// Streams and persist directory.
inline constexpr std::string_view kFileSize = "PPT file size limit: 16 MiB";
inline constexpr std::string_view kRootDirectoryLimit = "PPT root directory limit: 1024";
inline constexpr std::string_view kDuplicateRootNames = "Duplicate PPT root directory names";
inline constexpr std::string_view kDualStorage = "Dual-format PPT storage is unavailable";
inline constexpr std::string_view kOldVersion = "PowerPoint 95 and earlier presentations are unavailable";
inline constexpr std::string_view kEncryptedPackage = "Encrypted PPT package is unavailable";
inline constexpr std::string_view kStreamMissing = "PPT required stream is missing";
inline constexpr std::string_view kWrongRole = "PPT required stream has the wrong role";
inline constexpr std::string_view kStreamSize = "PPT stream size limit";
inline constexpr std::string_view kStreamLength = "PPT original stream length mismatch";
inline constexpr std::string_view kTruncatedHeader = "Truncated PPT record header";
inline constexpr std::string_view kExceedsContainer = "PPT record exceeds its original container";
inline constexpr std::string_view kIdentity = "Invalid PPT record identity or length";
inline constexpr std::string_view kCurrentUser = "Invalid PPT Current User stream";
inline constexpr std::string_view kTruncatedField = "Truncated PPT field";
inline constexpr std::string_view kEncrypted = "Encrypted PPT is unavailable";
inline constexpr std::string_view kUnknownEncryption = "Unknown PPT encryption header";
inline constexpr std::string_view kStorageVersion = "PPT storage version is unavailable";
inline constexpr std::string_view kFraming = "Invalid PPT Current User framing";
inline constexpr std::string_view kRecordLimitText = "PPT record limit: 100000";
inline constexpr std::string_view kOffsetOverflow = "PPT record offset overflow";
inline constexpr std::string_view kNotTopLevel = "PPT pointer is not an original top-level record boundary";
inline constexpr std::string_view kEditMissing = "PPT current edit is missing";
inline constexpr std::string_view kEditLimitText = "PPT edit-chain limit: 4096";
inline constexpr std::string_view kEncryptionSession = "PPT encryption-session metadata is unavailable";
inline constexpr std::string_view kInvalidEdit = "Invalid PPT UserEditAtom";
inline constexpr std::string_view kEditReferences = "Invalid PPT edit-chain references";
inline constexpr std::string_view kOverlappingDirectory = "Overlapping PPT edit directory";
inline constexpr std::string_view kEmptyDirectory = "Empty PPT persist directory";
inline constexpr std::string_view kPersistRange = "Invalid PPT persist ID range";
inline constexpr std::string_view kReferenceLimitText = "PPT persist reference limit: 100000";
inline constexpr std::string_view kDuplicatePersist = "Duplicate PPT persist ID or invalid seed";
inline constexpr std::string_view kPersistOutside = "PPT persist offset outside its edit";
inline constexpr std::string_view kPersistLimitText = "PPT persist object limit: 8192";

// Document, slide lists and masters.
inline constexpr std::string_view kDocumentMissing = "PPT current document is missing";
inline constexpr std::string_view kAtomNotFirst = "PPT DocumentAtom is not first";
inline constexpr std::string_view kAfterEnd = "PPT document record follows EndDocument";
inline constexpr std::string_view kDuplicateAtom = "Duplicate PPT DocumentAtom";
inline constexpr std::string_view kDuplicateEnd = "Duplicate PPT EndDocumentAtom";
inline constexpr std::string_view kDocumentRole = "PPT count-bearing record has an invalid document role";
inline constexpr std::string_view kTableStylesInstance = "Invalid PPT round-trip table styles instance";
inline constexpr std::string_view kTableStylesVersion = "Unknown PPT round-trip table styles version";
inline constexpr std::string_view kDuplicateTableStyles = "Duplicate PPT round-trip table styles";
inline constexpr std::string_view kListIdentity = "Unknown PPT slide-list identity";
inline constexpr std::string_view kListOrder = "PPT document lists are out of order";
inline constexpr std::string_view kIncomplete = "PPT current document identity is incomplete";
inline constexpr std::string_view kMastersMissing = "PPT current master list missing";
inline constexpr std::string_view kMasterLimitText = "PPT master limit: 4096";
inline constexpr std::string_view kMasterPersist = "PPT master persist reference missing";
inline constexpr std::string_view kMasterIdentity = "Invalid or duplicate PPT master identity";
inline constexpr std::string_view kMasterRole = "PPT master list has an invalid original role";
inline constexpr std::string_view kMasterAtomMissing = "PPT master SlideAtom missing";
inline constexpr std::string_view kMasterAtomNotFirst = "PPT master SlideAtom is not first";
inline constexpr std::string_view kDuplicateMasterAtom = "Duplicate PPT master SlideAtom";
inline constexpr std::string_view kMasterAtomRole = "PPT master SlideAtom has an invalid original role";
inline constexpr std::string_view kCyclicMasters = "Cyclic PPT master references";
inline constexpr std::string_view kMasterParent = "PPT master parent is missing";
inline constexpr std::string_view kSlideLimitText = "PPT slide limit: 4096";
inline constexpr std::string_view kSlideIdentity = "Invalid or duplicate PPT live slide identity";
inline constexpr std::string_view kSlidePersist = "PPT live slide is absent from its persist directory";
inline constexpr std::string_view kDuplicateTarget = "Duplicate PPT live slide target";
inline constexpr std::string_view kTargetIsMaster = "PPT live slide target is a current master";
inline constexpr std::string_view kOutlineText = "Invalid PPT outline text identity";
inline constexpr std::string_view kUnknownChild = "Unknown PPT live slide-list child";
inline constexpr std::string_view kEmptyList = "Empty PPT slide-list container";
inline constexpr std::string_view kSlideAtomNotFirst = "PPT SlideAtom is not first";
inline constexpr std::string_view kDuplicateSlideAtom = "Duplicate PPT SlideAtom";
inline constexpr std::string_view kLayout = "PPT slide layout identity is unavailable";
inline constexpr std::string_view kNoMaster = "PPT slide has no current master identity";
inline constexpr std::string_view kTitleMaster = "PPT slide list references a title master";
inline constexpr std::string_view kDuplicateVisibility = "Duplicate PPT slide visibility";
inline constexpr std::string_view kSlideRole = "PPT count-bearing record has an invalid slide role";
inline constexpr std::string_view kSlideAtomMissing = "PPT SlideAtom is missing";
inline constexpr std::string_view kVisibilityAbsent = "PPT slide visibility metadata is absent; no count assigned";

// ---------------------------------------------------------------- records

// One record of a buffer: its header fields and a view of its body.
struct Record {
    std::string_view body;
    std::uint32_t length = 0;  // body length
    std::uint64_t offset = 0;  // of the header in the buffer
    std::uint64_t end = 0;     // offset + 8 + length
    std::uint16_t type = 0;
    std::uint8_t version = 0;
    std::uint16_t instance = 0;

    bool is(std::uint16_t type_, std::uint8_t version_, std::uint16_t instance_) const {
        return type == type_ && version == version_ && instance == instance_;
    }
};

using Records = std::vector<Record>;
// Persist identifier -> offset of its record in the document stream.
using Directory = std::map<std::uint32_t, std::uint64_t>;
// Master identifier -> offset of its record in the document stream.
using Masters = std::map<std::uint32_t, std::uint64_t>;

// Status Unsupported and the message.
xlsx::Error unsupported(std::string_view message);

// The branch: file layer, then the document.
xlsx::Result<SlideTally> counts(const std::filesystem::path& path, const control::WorkControl& control);

// A required stream, read whole under `max` bytes.
xlsx::Result<std::string> stream(cfb::File& file, std::string_view path, std::uint64_t max,
                                 const control::WorkControl& control);

// The offset of the current edit, from the Current User stream (at most
// 4,096 bytes). After a record that leaves the Unicode user name out, the
// stream may hold that name (2 bytes per character of the ANSI name) and
// then zero bytes only; after any other record, nothing.
xlsx::Result<std::uint32_t> current_edit(std::string_view bytes);

// The records that tile `buffer` exactly (views into it).
xlsx::Result<Records> records(std::string_view buffer, const control::WorkControl& control);

// The top-level records of the document stream: `records`, except that the
// zero bytes PowerPoint leaves between two save generations are passed over
// (after a UserEditAtom, zeros up to a 4,096-byte boundary at which a record
// begins that fits the stream). Any other gap fails as `records` fails.
xlsx::Result<Records> stream_records(std::string_view buffer, const control::WorkControl& control);

// The top-level record whose header starts at `offset`.
xlsx::Result<const Record*> top(const Records& top_level, std::uint64_t offset);

// The persist directory of the edit chain that starts at `current`.
xlsx::Result<Directory> directory(std::uint32_t current, const Records& top_level, const control::WorkControl& control);

// The document: its lists, masters and live slides.
xlsx::Result<SlideTally> document(const Records& top_level, const Directory& persist,
                                  const control::WorkControl& control);

// The masters list: master identifier -> record offset, parent chains proved.
xlsx::Result<Masters> masters(std::string_view body, const Records& top_level, const Directory& persist,
                              const control::WorkControl& control);

// Whether one live slide is marked hidden.
xlsx::Result<bool> hidden(const Record& slide, const Masters& current_masters, const control::WorkControl& control);

}  // namespace quillmere::presentation::ppt
