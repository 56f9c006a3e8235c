// The legacy Word (Word 97–2007 binary, .doc) body reader, and the bounded
// record access, FIB, piece-table, font, stylesheet and property-list
// proofs it is built from (the native Office input gate calls the same
// operations with the same texts).
//
//   QM_TRY(office::Body body, office::doc::read_body(path, work));
//
//   // The gate's route over the same pieces:
//   QM_TRY(auto main, office::doc::read_stream(file, "/WordDocument", work));
//   QM_TRY(office::doc::Fib fib, office::doc::Fib::header(main));
//   QM_TRY(auto clx, fib.table(table, 33));
//   QM_TRY(office::doc::Pieces pieces, office::doc::pieces(clx, fib, work));
//   office::doc::Budget budget(work);
//   QM_TRY_VOID(office::doc::piece_properties(pieces.pieces[0], pieces.prcs, styles, budget));
//
// A strict, proving reader: only a document whose main story is plain
// paragraphs of ordinary text gets a body. Every structure it relies on is
// checked against the published format, and whatever could make a body-text
// estimate wrong (encryption, secondary stories, fields, tables, hidden,
// deleted or revised text, symbol and non-default character sets, formatting
// it does not model, more than one section) is refused with a reason. There
// is no partial result. Word for Windows 2.0 and earlier documents (no
// compound file) are named as such and refused.
//
// Rules kept:
// - Every read of record data is a bounded `u16_at`, `u32_at` or `bytes`;
//   offset and length sums are 64-bit and an overflow is its own error.
// - The file and each stream are at most 16 MiB (the file is refused before
//   the compound file is opened); the compound file is read in strict mode
//   through compound::Input ("DOC", 64 MiB, 2,000,000 calls); at most 1,024
//   directory entries, 1 MiB of CLX, 1,024 property groups, 65,536 pieces,
//   1 MiB each of font table and stylesheet, 1..1,024 fonts, 15..1,024
//   styles, names of 256 units, 32 styles in one based-on chain, 4 MiB of
//   property bytes and 262,144 properties per document, 8,192 formatting
//   pages per table and 16 MiB of decoded body.
// - The work control is tested at every directory entry, property group,
//   piece, font, style, formatting page and run, every property, and every
//   1,024 characters of text; a stop is "DOC processing stopped" with the
//   stop status.
// - Structures borrow the stream buffers; nothing survives the call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cfb.h"
#include "control.h"
#include "office.h"
#include "xlsx/xlsx.h"

namespace quillmere::office::doc {

// A borrowed slice of stream bytes.
using Bytes = std::span<const std::uint8_t>;

// ---------------------------------------------------------------- limits

inline constexpr std::string_view kInputLabel = "DOC";
inline constexpr std::uint64_t kFileLimit = 16777216;
inline constexpr std::uint64_t kStreamLimit = 16777216;
inline constexpr std::uint64_t kDirectoryLimit = 1024;
inline constexpr std::uint64_t kBodyLimit = 16777216;
inline constexpr std::uint64_t kCharacterLimit = 16777216;
inline constexpr std::uint64_t kClxLimit = 1048576;
inline constexpr std::size_t kPrcLimit = 1024;
inline constexpr std::uint32_t kPrcSizeLimit = 16290;
inline constexpr std::uint32_t kPlcPcdLimit = 786447;  // 65,536 pieces
inline constexpr std::uint64_t kFontTableLimit = 1048576;
inline constexpr std::uint16_t kFontCountLimit = 1024;
inline constexpr std::uint64_t kStylesheetLimit = 1048576;
inline constexpr std::uint16_t kStyleCountMin = 15;
inline constexpr std::uint16_t kStyleCountMax = 1024;
inline constexpr std::uint16_t kStyleNameLimit = 256;
inline constexpr std::size_t kInheritanceLimit = 32;
inline constexpr std::uint64_t kPropertyByteLimit = 4194304;
inline constexpr std::uint64_t kPropertyLimit = 262144;
inline constexpr std::uint64_t kBinTableLimit = 65541;  // more than 8,192 pages
inline constexpr std::size_t kStopInterval = 1024;      // characters between stop tests

// Style index of the default paragraph font; no based-on style.
inline constexpr std::uint16_t kDefaultParagraphFont = 10;
inline constexpr std::uint16_t kNoBase = 0x0FFF;

// FibRgFcLcb indexes.
inline constexpr std::size_t kStylesheetPair = 1;
inline constexpr std::size_t kSectionPair = 6;
inline constexpr std::size_t kCharacterBinPair = 12;
inline constexpr std::size_t kParagraphBinPair = 13;
inline constexpr std::size_t kFontPair = 15;
inline constexpr std::size_t kFieldPair = 16;
inline constexpr std::size_t kClxPair = 33;

inline constexpr std::string_view kEncoding = "MS-DOC compressed Unicode / UTF-16LE";

// ---------------------------------------------------------------- messages

// The body reader.
inline constexpr std::string_view kStopped = "DOC processing stopped";
inline constexpr std::string_view kFileSize = "DOC compound file limit: 16 MiB";
inline constexpr std::string_view kDirectory = "DOC compound directory limit: 1024";
inline constexpr std::string_view kDuplicateRoot = "DOC duplicate root directory names";
inline constexpr std::string_view kEncryptedPackage = "DOC encrypted package remains unavailable";
inline constexpr std::string_view kSectionFraming = "DOC section table has invalid framing";
inline constexpr std::string_view kSections = "DOC multiple sections remain unavailable";
inline constexpr std::string_view kSectionCover = "DOC sole section does not cover the complete main body";
inline constexpr std::string_view kNegative = "number too small to fit in target type";
inline constexpr std::string_view kSectionInFib = "DOC section properties overlap the original FIB";
inline constexpr std::string_view kSectionMixed = "DOC mixed section-property classes remain unavailable";
inline constexpr std::string_view kSectionVariable = "DOC variable section properties remain unavailable";
inline constexpr std::string_view kSurrogateCrossing = "DOC UTF-16 surrogate crosses an incompatible text piece";
inline constexpr std::string_view kUnpaired = "Unpaired DOC Unicode surrogate";
inline constexpr std::string_view kSurrogateFound = "unpaired surrogate found: {:x}";
inline constexpr std::string_view kNoParagraphMark = "DOC no-paragraph piece contains a paragraph mark";
inline constexpr std::string_view kSpecialCharacters =
    "DOC fields, tables or special body characters remain unavailable";
inline constexpr std::string_view kBodySize = "DOC decoded body limit: 16 MiB";
inline constexpr std::string_view kNoFinalMark = "DOC original main body does not end with a paragraph mark";

// Record access, FIB and piece table.
inline constexpr std::string_view kExtent = "DOC structure exceeds its original extent";
inline constexpr std::string_view kOverflow = "DOC offset overflow";
inline constexpr std::string_view kStreamSize = "DOC stream limit: 16 MiB";
inline constexpr std::string_view kStreamLength = "DOC original stream length is not available in full";
inline constexpr std::string_view kSignature = "DOC Word97+ FIB signature required";
inline constexpr std::string_view kEarlierWord = "Word for Windows 2.0 and earlier documents are unavailable";
inline constexpr std::string_view kEncrypted = "DOC is encrypted or obfuscated";
inline constexpr std::string_view kFibBase = "Invalid DOC Word97+ FIB base";
inline constexpr std::string_view kAutoText = "DOC AutoText documents remain unavailable";
inline constexpr std::string_view kWordCounts = "Invalid DOC FIB word counts";
inline constexpr std::string_view kVersion = "Unsupported DOC FIB version";
inline constexpr std::string_view kExtension = "Unsupported DOC FIB extension";
inline constexpr std::string_view kVersionCounts = "DOC FIB version and original counts disagree";
inline constexpr std::string_view kMeaningful = "DOC meaningful WordDocument extent is invalid";
inline constexpr std::string_view kCharacters = "DOC main character limit or missing terminal paragraph";
inline constexpr std::string_view kStories = "DOC secondary stories remain unavailable";
inline constexpr std::string_view kFields = "DOC main-body fields remain unavailable";
inline constexpr std::string_view kMissingTable = "Required DOC table structure is missing";
inline constexpr std::string_view kClxSize = "DOC CLX limit: 1 MiB";
inline constexpr std::string_view kNoPieceTable = "DOC exact original piece table is missing";
inline constexpr std::string_view kPrcCount = "DOC CLX property-group limit";
inline constexpr std::string_view kPrcSize = "Invalid DOC CLX property-group length";
inline constexpr std::string_view kPcdtFraming = "Invalid DOC CLX piece-table framing";
inline constexpr std::string_view kPieceCount = "DOC piece limit: 65536";
inline constexpr std::string_view kPieceCover = "DOC original piece table does not cover the complete main body";
inline constexpr std::string_view kStoryCover = "DOC original piece table does not cover the complete stories";
inline constexpr std::string_view kPieceOrder = "DOC character positions must strictly increase";
inline constexpr std::string_view kDirtyPiece = "DOC dirty piece flag is invalid";
inline constexpr std::string_view kOddOffset = "DOC compressed text offset is not integral";
inline constexpr std::string_view kPieceExtent = "DOC text piece exceeds meaningful original WordDocument bytes";
inline constexpr std::string_view kPieceOverflow = "DOC text extent overflow";

// Font table and stylesheet.
inline constexpr std::string_view kFontTableSize = "DOC font table limit: 1 MiB";
inline constexpr std::string_view kFontCount = "DOC font count must be 1..1024";
inline constexpr std::string_view kFontExtra = "DOC font table extra data is invalid";
inline constexpr std::string_view kFontExtent = "DOC font record has invalid extent";
inline constexpr std::string_view kFontCharset = "DOC font character-set metadata is invalid";
inline constexpr std::string_view kFontTerminator = "DOC font name terminator missing";
inline constexpr std::string_view kFontName = "DOC font name missing";
inline constexpr std::string_view kFontTrailing = "DOC font has unexplained trailing name data";
inline constexpr std::string_view kFontAlternate = "DOC alternate font name has invalid framing";
inline constexpr std::string_view kFontTableTrailing = "DOC font table has unexplained trailing bytes";
inline constexpr std::string_view kFontReference = "DOC applied font reference is invalid";
inline constexpr std::string_view kFontCharsetApplied =
    "DOC applied symbol and non-default font character sets remain unavailable";
inline constexpr std::string_view kStylesheetSize = "DOC stylesheet limit: 1 MiB";
inline constexpr std::string_view kStylesheetFixed = "DOC stylesheet fixed fields are invalid";
inline constexpr std::string_view kDefaultFont = "DOC default font reference is invalid";
inline constexpr std::string_view kLatentSize = "DOC latent-style record size must be four bytes";
inline constexpr std::string_view kLatentEntry = "DOC latent-style priority or reserved bits are invalid";
inline constexpr std::string_view kStshiTrailing = "DOC stylesheet header has unexplained trailing bytes";
inline constexpr std::string_view kStyleCount = "DOC stylesheet count must be 15..1024";
inline constexpr std::string_view kStyleVersion = "DOC unsupported style definition version";
inline constexpr std::string_view kStyleKind = "DOC style kind is invalid";
inline constexpr std::string_view kStyleName = "DOC style name limit";
inline constexpr std::string_view kStyleTerminator = "DOC style name terminator missing";
inline constexpr std::string_view kStyleGroups = "DOC style property-group count is invalid";
inline constexpr std::string_view kStyleIstd = "DOC paragraph-style properties lack istd";
inline constexpr std::string_view kStyleTrailing = "DOC style has unexplained trailing bytes";
inline constexpr std::string_view kStylesheetTrailing = "DOC stylesheet has unexplained trailing bytes";
inline constexpr std::string_view kInheritance = "DOC style inheritance limit: 32";
inline constexpr std::string_view kInheritanceCycle = "DOC style inheritance cycle";
inline constexpr std::string_view kStyleMissing = "DOC applied style is missing";
inline constexpr std::string_view kStyleDisagrees = "DOC applied style kind disagrees";
inline constexpr std::string_view kRevisionStyle = "DOC revision, table and numbering styles remain unavailable";
inline constexpr std::string_view kIstdDisagrees = "DOC paragraph-style istd disagrees with its index";

// Property groups, piece properties, formatting pages and the budget.
inline constexpr std::string_view kBudgetOverflow = "DOC property budget overflow";
inline constexpr std::string_view kPropertyBytes = "DOC property-byte limit: 4 MiB";
inline constexpr std::string_view kProperties = "DOC property limit: 262144";
inline constexpr std::string_view kToggle = "DOC formatting toggle is invalid";
inline constexpr std::string_view kColor = "DOC text color has invalid automatic-color flag";
inline constexpr std::string_view kPrmIndex = "DOC piece property index is invalid";
inline constexpr std::string_view kPrm0Property = "DOC piece Prm0 property remains unavailable";
inline constexpr std::string_view kBinTable = "Invalid DOC formatting page table";
inline constexpr std::string_view kPages = "DOC formatting page limit: 8192";
inline constexpr std::string_view kFormattingCover = "DOC formatting does not cover every original text piece";
inline constexpr std::string_view kPageOrder = "DOC formatting offsets must strictly increase";
inline constexpr std::string_view kRunCount = "DOC formatting run count is invalid";
inline constexpr std::string_view kPageBounds = "DOC original formatting page boundaries disagree";
inline constexpr std::string_view kRunOrder = "DOC formatting run offsets must strictly increase";
inline constexpr std::string_view kDefaultParagraph = "DOC default paragraph-style derivation remains unavailable";
inline constexpr std::string_view kPropertyOverlap = "DOC formatting property offset overlaps descriptors";
inline constexpr std::string_view kPapxLength = "DOC paragraph property length is invalid";

// The coded messages: the property code written "0x" and four lower-case
// hexadecimal digits.
inline constexpr std::string_view kVariableCoded = "DOC variable property {:#06x} remains unavailable";
inline constexpr std::string_view kForbiddenCoded = "DOC property {:#06x} is forbidden in this applied style group";
inline constexpr std::string_view kSwitchedOnCoded =
    "DOC visibility, revision or special property {:#06x} remains unavailable";
inline constexpr std::string_view kNotModelledCoded = "DOC property {:#06x} remains unavailable";

// ---------------------------------------------------------------- record access

// The little-endian value at `offset`: "DOC offset overflow" when the end
// cannot be represented, "DOC structure exceeds its original extent" when it
// lies beyond the bytes.
xlsx::Result<std::uint16_t> u16_at(Bytes bytes, std::uint64_t offset);
xlsx::Result<std::uint32_t> u32_at(Bytes bytes, std::uint64_t offset);

// [offset, offset + length) with the same errors; an empty slice at the end
// is allowed.
xlsx::Result<Bytes> bytes(Bytes bytes, std::uint64_t offset, std::uint64_t length);

// The stop test: resource stop, cancel, deadline; a stop is kStopped with
// that status.
xlsx::Result<void> check(const control::WorkControl& work);

// Why a DOC file does not open as a compound file: Word for Windows 1.x and
// 2.0 wrote none, their FIB starting the file with the magic 0xA59B or
// 0xA5DB (Unsupported kEarlierWord); anything else as the compound-file
// reader says.
xlsx::Error open_failure(const cfb::OpenFailure& failure);

// One whole stream by its path ("/WordDocument"; a leading "/" is the root).
// At most 16 MiB, read to its end and exactly as long as its entry says.
xlsx::Result<std::vector<std::uint8_t>> read_stream(cfb::File& file, std::string_view path,
                                                    const control::WorkControl& work);

// ---------------------------------------------------------------- FIB and pieces

// The FIB versions read (nFibNew when the FIB has the extension, else
// nFib) and the counts each may have; the first row of a version is the
// one its own writer uses. Version 0x0101 also comes without the extension
// (nFib 0x0101, cswNew 0, the same 0x88 pairs), as other writers frame it.
struct FibVersion {
    std::uint16_t version;
    std::uint16_t csw_new;
    std::uint16_t cb_rg_fc_lcb;
};
inline constexpr FibVersion kFibVersions[] = {
    {0x00C1, 0, 0x5D}, {0x00D9, 2, 0x6C}, {0x0101, 2, 0x88}, {0x0101, 0, 0x88}, {0x010C, 2, 0xA4}, {0x0112, 5, 0xB7},
};

// The proven FIB; `fc_lcb` borrows the main stream.
struct Fib {
    Bytes fc_lcb;                // cbRgFcLcb (fc, lcb) pairs from offset 0x9A
    std::uint64_t cb_mac = 0;    // end of the meaningful main-stream bytes
    std::uint64_t ccp_text = 0;  // main-story characters, 1 to 16,777,216
    std::uint64_t fib_end = 0;   // first byte after the whole FIB
    bool table_one = false;      // table stream "1Table" (else "0Table")

    // The FIB base, the counts and the version.
    static xlsx::Result<Fib> header(Bytes main);
    // `header`, then no secondary stories and no main-story fields.
    static xlsx::Result<Fib> parse(Bytes main);

    // The index-th (fc, lcb) pair.
    xlsx::Result<std::pair<std::uint32_t, std::uint32_t>> pair(std::size_t index) const;
    // The structure the index-th pair locates in the table stream.
    xlsx::Result<Bytes> table(Bytes table_stream, std::size_t index) const;
};

// One text piece of the main story.
struct Piece {
    std::uint64_t cp_start = 0;
    std::uint64_t cp_end = 0;      // cp_start < cp_end
    std::uint64_t fc = 0;          // byte offset in the main stream (halved for compressed text)
    std::uint16_t prm = 0;         // property modifier
    bool compressed = false;       // one byte per character, else UTF-16LE
    bool no_para_last = false;     // the piece holds no paragraph mark

    // Bytes of text: characters times 1 or 2.
    std::uint64_t length() const { return (cp_end - cp_start) * (compressed ? 1 : 2); }
};

struct Pieces {
    std::vector<Piece> pieces;  // in character-position order
    std::vector<Bytes> prcs;    // the CLX's property groups, in file order (at most 1,024)
};

// Parses and proves the CLX against the FIB: the pieces cover the main
// story exactly.
xlsx::Result<Pieces> pieces(Bytes clx, const Fib& fib, const control::WorkControl& work);
// The same over a piece table that covers `characters` positions from 0
// (for a document with further stories: the main story, the others and the
// paragraph mark that closes them). A table that covers the main story but
// ends elsewhere than `characters` fails with kStoryCover.
xlsx::Result<Pieces> pieces(Bytes clx, const Fib& fib, std::uint64_t characters, const control::WorkControl& work);

// ---------------------------------------------------------------- fonts and styles

inline constexpr std::uint8_t kParagraphStyle = 1;
inline constexpr std::uint8_t kCharacterStyle = 2;
inline constexpr std::uint8_t kTableStyle = 3;
inline constexpr std::uint8_t kNumberingStyle = 4;

// Reads and proves the font table; gives each font's character set, in
// table order.
xlsx::Result<std::vector<std::uint8_t>> fonts(Bytes table, const control::WorkControl& work);

// An applied font: in range, and of the ANSI or default character set.
xlsx::Result<void> font_reference(std::span<const std::uint8_t> charsets, std::uint64_t index);

struct Budget;

// One defined style.
struct Style {
    std::optional<std::uint16_t> papx_istd;  // paragraph, numbering and table styles
    std::vector<Bytes> groups;               // property groups without sizes and istd
    std::uint16_t base = kNoBase;            // based-on style
    bool has_original = false;               // carries revision marking
    std::uint8_t kind = 0;                   // 1 paragraph, 2 character, 3 table, 4 numbering
};

struct Styles {
    std::vector<std::optional<Style>> styles;  // one slot per style index
    std::vector<std::uint8_t> charsets;        // the font character sets

    // Reads and proves the stylesheet. With `native` the default fonts need
    // only be in range; otherwise they must also be ANSI or default fonts.
    static xlsx::Result<Styles> parse_header(Bytes stylesheet, std::vector<std::uint8_t> charsets,
                                             const control::WorkControl& work, bool native);
    // `parse_header` with `native` set.
    static xlsx::Result<Styles> parse_native(Bytes stylesheet, std::vector<std::uint8_t> charsets,
                                             const control::WorkControl& work);

    // The style defined at `index`, or null for an empty slot or an index
    // beyond the sheet.
    const Style* find(std::uint64_t index) const;

    // Proves an applied style of the expected kind, its based-on chain and
    // their property groups; memoised per (style, kind) in the budget.
    xlsx::Result<void> validate(std::uint64_t index, std::uint8_t kind, Budget& budget) const;
};

// ---------------------------------------------------------------- properties

// The property work of one document: 4 MiB of property lists and 262,144
// properties in all, and the style proofs done and under way.
struct Budget {
    explicit Budget(const ::quillmere::control::WorkControl& work) : control(work) {}

    const ::quillmere::control::WorkControl& control;
    std::uint64_t bytes = 0;
    std::uint64_t properties = 0;
    std::set<std::pair<std::uint64_t, std::uint8_t>> validated;
    std::set<std::uint64_t> active;

    // Charges one property list of `count` bytes.
    xlsx::Result<void> group(std::uint64_t count);
    // Charges one property.
    xlsx::Result<void> property();
};

// Group classes in style mode.
inline constexpr std::uint16_t kParagraphClass = 1;
inline constexpr std::uint16_t kCharacterClass = 2;
inline constexpr std::uint16_t kSectionClass = 4;

// Operand bytes of a property by its code's size bits; 0 for the variable
// length.
constexpr std::uint64_t operand_size(std::uint16_t code) {
    switch (code >> 13) {
        case 0: case 1: return 1;
        case 2: case 4: case 5: return 2;
        case 3: return 4;
        case 7: return 3;
        default: return 0;
    }
}

// Proves one property list. `style_mode` (with the group's class) is for
// the groups of a style definition.
xlsx::Result<void> property_group(Bytes group, const Styles& styles, Budget& budget, bool style_mode,
                                  std::uint16_t group_class);

// Proves a piece's property modifier.
xlsx::Result<void> piece_properties(const Piece& piece, std::span<const Bytes> prcs, const Styles& styles,
                                    Budget& budget);

enum class Formatting : std::uint8_t { Character = 0, Paragraph = 1 };

// One formatting run with properties, as the page walk hands it on: its
// byte range in the main stream and its property group (a paragraph run's
// without the style index, which comes beside it).
struct FormattingRun {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    Bytes group;
    std::uint16_t style = 0;  // paragraph runs
};

using RunCallback = std::function<xlsx::Result<void>(const FormattingRun&)>;

// Walks the formatting pages of a bin table over `main` (the main stream
// cut to cb_mac): the page table framed and covering every piece, each
// page and run proved, and every run with properties handed to `run` once,
// in page and run order. A stop test before each page and run.
xlsx::Result<void> formatting_groups(Bytes bin_table, Bytes main, std::span<const Piece> pieces,
                                     const control::WorkControl& work, Formatting pass, const RunCallback& run);

// Proves the character or paragraph formatting pages of a bin table.
xlsx::Result<void> formatting(Bytes bin_table, Bytes main, std::uint64_t cb_mac, std::span<const Piece> pieces,
                              const Styles& styles, Budget& budget, Formatting kind);

// ---------------------------------------------------------------- body

// The single section: one descriptor spanning the main story with section
// properties of fixed size. `main` is the main stream cut to cb_mac.
xlsx::Result<void> section(Bytes section_table, Bytes main, std::uint64_t ccp_text, std::uint64_t fib_end,
                           Budget& budget);

// Decodes the main story from the whole main stream.
xlsx::Result<Body> decode(Bytes main, std::span<const Piece> pieces, const control::WorkControl& work);

// A byte of compressed text as its code unit: the Windows-1252 characters
// of 0x82..0x9F, every other byte as itself.
char16_t compressed_unit(std::uint8_t byte);

// Appends one decoded character.
xlsx::Result<void> append_character(Body& body, std::uint32_t c);

// The whole route: container admission, streams, FIB, pieces, section,
// fonts, styles, properties, formatting and the decoded main story.
xlsx::Result<Body> read_body(const std::filesystem::path& path, const control::WorkControl& work);

}  // namespace quillmere::office::doc
