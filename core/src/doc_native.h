// The native Office input gate's route for legacy Word binary (.doc) files:
// proves that an input copy holds only passive content (ordinary text, a
// closed set of formatting properties, a few passive fields, PNG-backed
// inline pictures and passive hyperlinks) before Word may open it.
//
//   auto admitted = office::doc::native::check(copy, work);   // Result<void>
//
// The order of the checks: the compound directory (only the Word streams,
// no nested payloads, no encrypted package), the CompObj class stream, the
// FIB (no template, write reservation or macro story; every table either
// classified or refused), the story lengths (the main story, then any
// footnotes, headers, annotations, endnotes and text boxes, closed by one
// paragraph mark), the piece table over all of them and its text, every
// field of each story against that story's field index, the drawing-group
// data, and last the layout screening: lists, styles and their
// inheritance, piece properties, every formatting run, the sections and
// the Data stream records that pictures, hyperlinks and paragraph
// resources point to.
//
// Error forms: a refusal (Unsupported, "Native DOC input unavailable:
// {reason}", built by `unavailable`), damage (Damaged, the text alone), a
// limit (ResourceLimit, the text alone) and the stop ("DOC processing
// stopped" with the stop status). The OfficeArt and theme screens report in
// the gate's general forms (office_art_input.h, xlsx/native_input.h).
//
// Limits: the file 16 MiB, 1,024 directory entries, 64 MiB of reads and
// 2,000,000 read and seek calls, each stream 16 MiB, all stories 16 MiB
// characters; per story 65,536 field characters, 32 open fields, 4,096
// instruction units a field, 64 tokens an instruction; 4 MiB of property
// bytes and 262,144 properties a document; 1,024 lists, 4,096 overrides,
// based-on chains of 32 styles, 1,024 number-text units a level; 65,536
// Data records. Stop tests run at entry, at every directory entry, FIB pair,
// piece, property group and property, formatting page and run, every 1,024
// characters of a story pass and every Data record and gap.
//
// Sources: doc_native.cpp (admission), doc_native_stories.cpp (text,
// fields, hyperlink records), doc_native_layout.cpp (layout screening).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "control.h"
#include "doc.h"
#include "xlsx/xlsx.h"

namespace quillmere::office::doc::native {

// ---------------------------------------------------------------- limits

inline constexpr std::string_view kAdmissionLabel = "DOC native admission";
inline constexpr std::uint64_t kStoryLimit = 16777216;
inline constexpr std::size_t kFieldCharacterLimit = 65536;
inline constexpr std::size_t kNestingLimit = 32;
inline constexpr std::size_t kInstructionLimit = 4096;
inline constexpr std::size_t kTokenLimit = 64;
inline constexpr std::uint16_t kListLimit = 1024;
inline constexpr std::uint32_t kOverrideLimit = 4096;
inline constexpr std::uint16_t kNumberTextLimit = 1024;
inline constexpr std::size_t kDataRecordLimit = 65536;

// ---------------------------------------------------------------- messages

// Admission (refusal reasons, then whole messages).
inline constexpr std::string_view kNonUnicodeName = "DOC non-Unicode directory name";
inline constexpr std::string_view kAmbiguousNames = "DOC ambiguous compound names";
inline constexpr std::string_view kEncryptedPackage = "DOC encrypted package";
inline constexpr std::string_view kOpaqueStream = "opaque or active compound stream {}";
inline constexpr std::string_view kOpaqueStorage = "opaque compound storage {}";
inline constexpr std::string_view kRootClass = "non-Word compound root class";
inline constexpr std::string_view kNested = "nested compound payload, including populated ObjectPool";
inline constexpr std::string_view kTemplate = "document template or write reservation";
inline constexpr std::string_view kMacroStory = "macro story ccpMcr";
inline constexpr std::string_view kOtherTable = "unselected additional table stream";
inline constexpr std::string_view kCommands = "command or toolbar customizations";
inline constexpr std::string_view kActiveTable = "active or unclassified FIB table {}";
inline constexpr std::string_view kAllStories = "DOC all-story character limit: 16 MiB";
inline constexpr std::string_view kAfterStories = "DOC unexplained text after complete stories";
inline constexpr std::string_view kNoDataStream = "DOC data characters without a Data stream";
inline constexpr std::string_view kFloating = "OfficeArt drawings and shape properties remain unclassified";
inline constexpr std::string_view kCompObjClass = "non-Word CompObj class";
inline constexpr std::string_view kCompObjExtent = "CompObj string extent";
inline constexpr std::string_view kCompObjFraming = "DOC CompObj string framing";
inline constexpr std::string_view kCompObjFormat = "non-Word CompObj clipboard format or ProgID";
inline constexpr std::string_view kCompObjTrailing = "CompObj Unicode extensions or trailing payload";
inline constexpr std::string_view kAssocShape = "DOC SttbfAssoc requires 18 Unicode strings without extras";
inline constexpr std::string_view kAssocString = "DOC SttbfAssoc string exceeds its defined limit";
inline constexpr std::string_view kAssocTrailing = "DOC SttbfAssoc trailing bytes";
inline constexpr std::string_view kAssocActive = "template, mail-merge or write-reservation string at SttbfAssoc index {}";

// Stories, fields and hyperlinks.
inline constexpr std::string_view kStoryControl = "unclassified story control character";
inline constexpr std::string_view kFieldCharacters = "DOC field-character limit: 65536";
inline constexpr std::string_view kUnindexed = "DOC unindexed field characters";
inline constexpr std::string_view kPlcfldFraming = "DOC Plcfld framing";
inline constexpr std::string_view kPlcfldCover = "DOC Plcfld does not cover every field character";
inline constexpr std::string_view kPlcfldMismatch = "DOC Plcfld character/position mismatch";
inline constexpr std::string_view kZombie = "zombie embedded field result";
inline constexpr std::string_view kPlcfldFinal = "DOC Plcfld final CP must strictly increase";
inline constexpr std::string_view kNesting = "DOC field nesting limit: 32";
inline constexpr std::string_view kNestedInstruction = "nested field instructions";
inline constexpr std::string_view kUnmatchedSeparator = "DOC unmatched field separator";
inline constexpr std::string_view kRepeatedSeparator = "DOC repeated field separator";
inline constexpr std::string_view kUnmatchedEnd = "DOC unmatched field end";
inline constexpr std::string_view kInstruction = "DOC field instruction limit: 4096";
inline constexpr std::string_view kUnterminated = "DOC unterminated field";
inline constexpr std::string_view kLoneSurrogate = "invalid utf-16: lone surrogate found";
inline constexpr std::string_view kFieldType = "cached field type disagrees with validated instructions";
inline constexpr std::string_view kFieldCoded = "field {}";
inline constexpr std::string_view kNonLinkData = "binary data in a non-link field";
inline constexpr std::string_view kRepeatedSwitch = "repeated TOC switch";
inline constexpr std::string_view kOutlineRange = "TOC outline range";
inline constexpr std::string_view kMissingOutline = "DOC missing TOC outline range";
inline constexpr std::string_view kStyleMap = "TOC style map";
inline constexpr std::string_view kMissingStyles = "DOC missing TOC styles";
inline constexpr std::string_view kTocSwitch = "TOC destination or unknown switch";
inline constexpr std::string_view kQuoting = "DOC field quoting is ambiguous";
inline constexpr std::string_view kBadArgument = "empty or control-bearing field argument";
inline constexpr std::string_view kTokens = "DOC field token limit: 64";
inline constexpr std::string_view kHfdHeader = "unknown HFD flags, class or version";
inline constexpr std::string_view kHfdFlags = "hyperlink flags or extensions";
inline constexpr std::string_view kTargetFrame = "hyperlink target frame";
inline constexpr std::string_view kMoniker = "file or unknown hyperlink moniker";
inline constexpr std::string_view kMonikerExtent = "URL moniker extent";
inline constexpr std::string_view kMonikerText = "extended or malformed URL moniker";
inline constexpr std::string_view kDestination = "non-web hyperlink destination";
inline constexpr std::string_view kBookmark = "hyperlink bookmark";
inline constexpr std::string_view kHfdPayload = "unclassified hyperlink payload";
inline constexpr std::string_view kStringLimit = "hyperlink string limit or missing terminator";
inline constexpr std::string_view kStringFraming = "DOC hyperlink string framing";
inline constexpr std::string_view kHyperlinkControl = "hyperlink control character";

// Layout screening.
inline constexpr std::string_view kOverridesWithoutLists = "DOC list overrides without list definitions";
inline constexpr std::string_view kListCount = "DOC list-definition limit: 1024";
inline constexpr std::string_view kPlfLstExtent = "DOC PlfLst descriptor extent";
inline constexpr std::string_view kListId = "DOC list id or reserved bits";
inline constexpr std::string_view kLevelOverlap = "DOC appended list levels overlap another FIB table";
inline constexpr std::string_view kMissingOverrides = "DOC missing list overrides";
inline constexpr std::string_view kOverrideCount = "DOC list-override limit: 4096";
inline constexpr std::string_view kOverrideIdentity = "DOC list override identity/count";
inline constexpr std::string_view kOverrideCp = "DOC list override CP";
inline constexpr std::string_view kOverrideLevel = "DOC repeated or invalid list override level";
inline constexpr std::string_view kOverrideStart = "DOC list override start-at";
inline constexpr std::string_view kOverrideTrailing = "DOC unexplained list override bytes";
inline constexpr std::string_view kRevisionStyles = "revision style groups";
inline constexpr std::string_view kStyleCycle = "DOC native style inheritance cycle";
inline constexpr std::string_view kStyleMissing = "DOC native inherited style is missing";
inline constexpr std::string_view kStyleChain = "DOC native style inheritance limit: 32";
inline constexpr std::string_view kPieceIndex = "DOC piece property index";
inline constexpr std::string_view kSpecialPiece = "special-character piece properties remain unavailable";
inline constexpr std::string_view kAliased = "DOC aliased special-character text offsets";
inline constexpr std::string_view kCoverage = "DOC incomplete special-character or Data record coverage";
inline constexpr std::string_view kSectionFraming = "DOC native section framing";
inline constexpr std::string_view kSectionOrder = "DOC native section CP order";
inline constexpr std::string_view kSectionCover = "DOC native sections do not cover the main story";
inline constexpr std::string_view kSectionFib = "DOC native section overlaps FIB";
inline constexpr std::string_view kSectionLength = "DOC native section property length";
inline constexpr std::string_view kParagraphStyleReference = "DOC native paragraph style reference";
inline constexpr std::string_view kInherited = "resource/special properties inherited through a style, list or piece";
inline constexpr std::string_view kCharacterData = "paragraph Data reference in character properties";
inline constexpr std::string_view kDataCover = "DOC CFData does not cover one picture character";
inline constexpr std::string_view kDuplicateCover = "DOC duplicated special-character formatting coverage";
inline constexpr std::string_view kLinkMismatch = "DOC CFData does not match its validated containing field";
inline constexpr std::string_view kNonDataCharacter = "DOC binary-data property on a non-data character";
inline constexpr std::string_view kNoLocation = "DOC data character lacks direct CPicLocation";
inline constexpr std::string_view kNoSpecial = "special character lacks an explicit direct CFSpec";
inline constexpr std::string_view kLevelValue = "DOC list-level format/justification/follow value";
inline constexpr std::string_view kLevelStart = "DOC list start-at value";
inline constexpr std::string_view kLevelRestart = "DOC list restart level";
inline constexpr std::string_view kNumberText = "DOC list-number text limit: 1024";
inline constexpr std::string_view kPlaceholders = "DOC list placeholder framing";
inline constexpr std::string_view kBulletCount = "DOC list bullet/placeholder count";
inline constexpr std::string_view kNumberControls = "special controls in list number text";
inline constexpr std::string_view kShortRecord = "DOC Data record is shorter than its header";
inline constexpr std::string_view kPictureHeader = "unclassified picture Data header";
inline constexpr std::string_view kRecordType = "DOC CPicLocation does not identify a matching typed record";
inline constexpr std::string_view kEmptyRecord = "DOC empty Data record";
inline constexpr std::string_view kRecordChange = "DOC Data reference changes type or extent";
inline constexpr std::string_view kRecordOverlap = "DOC overlapping or interior Data references";
inline constexpr std::string_view kRecordCount = "DOC Data record limit: 65536";
inline constexpr std::string_view kPrcDataLength = "DOC PrcData group length";
inline constexpr std::string_view kIndirect = "DOC indirect paragraph resource or further indirection";
inline constexpr std::string_view kUnreferenced = "DOC unreferenced nonzero Data bytes";
inline constexpr std::string_view kUnclassifiedCoded = "unclassified or active property {:#06x}";
inline constexpr std::string_view kExtendedOperand = "extended variable property operand";
inline constexpr std::string_view kRepeatedReference = "repeated DOC paragraph Data reference";
inline constexpr std::string_view kNonliteral = "nonliteral data/special property";

// ---------------------------------------------------------------- forms

// Unsupported, "Native DOC input unavailable: " followed by the reason.
xlsx::Error unavailable(std::string_view reason);

// ---------------------------------------------------------------- admission

// The DOC route of the gate: success when the copy at `path` is admitted.
xlsx::Result<void> check(const std::filesystem::path& path, const control::WorkControl& control);
// The CompObj stream names a Word document and nothing more.
xlsx::Result<void> compound_identity(Bytes compobj);
// The associated strings name no template, mail merge or write reservation.
xlsx::Result<void> associated_strings(Bytes sttbf_assoc);

// ---------------------------------------------------------------- stories, fields, hyperlinks

// The code units of all stories, from the piece table; well-formed UTF-16
// with only the known control characters.
xlsx::Result<std::vector<char16_t>> story_units(Bytes main, std::span<const Piece> pieces,
                                                const control::WorkControl& work);
// Positions in ascending order, each once.
using Positions = std::vector<std::uint32_t>;

// One story's fields proved against its field index (may be empty); the
// story-relative positions of picture characters inside link fields.
xlsx::Result<Positions> story_fields(std::span<const char16_t> units, Bytes field_index,
                                                   const control::WorkControl& work);
// A field instruction split into its arguments (at most 64).
xlsx::Result<std::vector<std::string>> tokens(std::string_view instruction);
// A hyperlink data record after its 68-byte header.
xlsx::Result<void> hyperlink(Bytes record);
// One counted, NUL-terminated UTF-16 string of a hyperlink record at
// `offset`, which moves past it.
xlsx::Result<std::string> utf16_string(Bytes record, std::uint64_t& offset);

// ---------------------------------------------------------------- layout screening

// What one property group sets of the resource properties.
struct PropertySummary {
    std::optional<std::uint32_t> picture_location;
    std::optional<std::uint32_t> data_reference;
    std::optional<bool> data;
    std::optional<bool> special;
};

// Data-stream record kinds.
enum class DataKind : std::uint8_t { Picture = 0, Hyperlink = 1, Paragraph = 2 };

// The ledger of admitted Data-stream records: never overlapping, one end
// and kind per start.
struct DataRecords {
    Bytes data;
    std::map<std::uint64_t, std::pair<std::uint64_t, DataKind>> records;

    xlsx::Result<void> picture(std::uint64_t location, bool inside_link, const control::WorkControl& work);
    // True when newly added.
    xlsx::Result<bool> reserve(std::uint64_t start, std::uint64_t length, DataKind kind);
    xlsx::Result<void> paragraph(std::uint64_t location, Budget& budget);
    // Every byte outside the records is zero.
    xlsx::Result<void> complete(const control::WorkControl& work);
};

// One property group classified against the accepted codes.
xlsx::Result<PropertySummary> passive_properties(Bytes group, Budget& budget);
// No picture location, data, special or paragraph-resource property.
xlsx::Result<void> no_inherited_resource(const PropertySummary& summary);
// One list level at `cursor`, which moves past it.
xlsx::Result<void> list_level(Bytes levels, std::uint64_t& cursor, unsigned level, Budget& budget);

// The layout screening. `main` is the main stream cut to cb_mac; `units`
// the story units; `linked` the all-story positions of linked pictures.
xlsx::Result<void> native_layout(const Fib& fib, Bytes main, Bytes table, const Pieces& pieces,
                                 std::span<const char16_t> units, const Positions& linked,
                                 DataRecords& data, const control::WorkControl& work);

}  // namespace quillmere::office::doc::native
