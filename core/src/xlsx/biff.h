// The XLS (BIFF8) workbook reader: a legacy Excel 97-2003 workbook, the
// "Workbook" stream of a compound file, measured into workbook metrics with
// a sheet layout per worksheet. Excel 4.0 and earlier worksheets (a bare
// BIFF2 to BIFF4 stream) are named as such and refused.
//
//   QM_TRY(xlsx::XlsxMetrics m, xlsx::biff::read(path, work));        // the dispatcher
//   xlsx::biff::describe(count);   // the standard route, after a successful estimate
//
// Two independent readings must agree. The record walk (`project`) checks
// every record against a bounded model of plain numeric worksheets, builds
// an inventory of populated cells and writes a reduced copy of the stream
// (only what a cell decoder needs, every cell pointing at one synthetic XF)
// as a new in-memory compound file. The cell decoder (xlsx/biff_cells.h,
// its own record parsing) decodes that copy; the counts come from the
// decoded cells, and only after each one matched the inventory by
// coordinate and kind. Any disagreement is a Damaged file.
//
// A record the model cannot represent fails the file. A record that is
// understood but whose print geometry is not modelled only records a layout
// reason (the first at its level wins): the metrics stay and the sheet's
// printed pages become unavailable. The saved XLS print layout is never read.
//
// Every loop is bounded (records, sheets, XFs, strings, slots, formula
// tokens and depth, axes, drawing clusters and properties) and tests the
// work control: once per record, per decoded cell, per materialized row and
// column, per drawing child and property.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control.h"
#include "pages.h"
#include "xlsx/layout.h"
#include "xlsx/metrics.h"
#include "xlsx/xlsx.h"

namespace quillmere::xlsx::cells {
class Decoder;
}

namespace quillmere::xlsx::biff {

// ---------------------------------------------------------------- limits

inline constexpr std::uint64_t kMaxFileSize = 16777216;     // 16 MiB, file and Workbook stream
inline constexpr std::size_t kMaxRootChildren = 1024;
inline constexpr std::uint64_t kMaxRecords = 65536;
inline constexpr std::size_t kMaxPayload = 8224;
inline constexpr std::size_t kMaxSheets = 256;
inline constexpr std::size_t kMaxXfs = 256;
inline constexpr std::size_t kMaxFonts = 256;
inline constexpr std::size_t kMaxFormats = 256;
inline constexpr std::uint32_t kMaxSstTotal = 16384;
inline constexpr std::uint32_t kMaxSstUnique = 4096;
inline constexpr std::uint64_t kMaxSlots = 16384;
inline constexpr std::uint64_t kMaxTextCharacters = 262144;
inline constexpr std::uint64_t kMaxDecodedBytes = 4194304;
inline constexpr std::uint64_t kMaxFormulaBytes = 32768;
inline constexpr std::uint64_t kMaxVisibilityWork = 32768;
inline constexpr std::size_t kMaxFormulaTokens = 256;
inline constexpr std::size_t kMaxFormulaDepth = 64;
inline constexpr std::uint64_t kMaxAxes = 262144;
inline constexpr std::size_t kMaxClusters = 256;
inline constexpr std::size_t kMaxDrawingDefaults = 256;

// The parser version: this prefix, then the decoder's name and version
// joined by "-".
inline constexpr std::string_view kParserPrefix = "quillmere-biff8/1+";

// ---------------------------------------------------------------- messages

// The reader (container and decoding).
inline constexpr std::string_view kFileSizeLimit = "XLS file size limit: 16 MiB";
inline constexpr std::string_view kRootLimit = "XLS root directory entry limit: 1024";
inline constexpr std::string_view kDuplicateRootNames = "Duplicate XLS root directory names";
inline constexpr std::string_view kEncryptedPackage = "Encrypted XLS package";
inline constexpr std::string_view kBookStream = "XLS BIFF5/7 or ambiguous Workbook/Book streams are unavailable";
inline constexpr std::string_view kEarlierExcel = "Excel 4.0 and earlier worksheets are unavailable";
inline constexpr std::string_view kWorkbookNotStream = "XLS Workbook is not a stream";
inline constexpr std::string_view kWorkbookSizeLimit = "XLS Workbook size limit: 16 MiB";
inline constexpr std::string_view kWorkbookLengthMismatch = "XLS Workbook length mismatch";
inline constexpr std::string_view kIncompleteDecoding = "Incomplete or recovered XLS decoding";
inline constexpr std::string_view kSheetIdentityMismatch = "XLS decoded sheet identity mismatch";
inline constexpr std::string_view kInvalidDecodedValue = "Invalid XLS decoded cell value";
inline constexpr std::string_view kDecodedRowTooLarge = "number too large to fit in target type";
inline constexpr std::string_view kInventoryMismatch = "XLS decoded cell inventory mismatch";
inline constexpr std::string_view kDecoderOmittedCells = "XLS decoder omitted cells";

// The record walk: fatal.
inline constexpr std::string_view kEncryptedWorkbook = "Encrypted XLS workbook";
inline constexpr std::string_view kContinue = "XLS continued records are unavailable in this provider";
inline constexpr std::string_view kNested = "Nested XLS substreams are unavailable";
inline constexpr std::string_view kOnlyBiff8 = "Only XLS BIFF8 is available";
inline constexpr std::string_view kOtherSubstream = "XLS chartsheets, macrosheets and dialogs are unavailable";
inline constexpr std::string_view kSheetOrder = "XLS physical sheet order differs from BoundSheet offsets";
inline constexpr std::string_view kCodepage = "XLS BIFF8 requires Unicode codepage 1200 in this provider";
inline constexpr std::string_view kSheetType = "XLS non-worksheet sheet types are unavailable";
inline constexpr std::string_view kDialogSheet = "XLS dialog sheets are unavailable";
inline constexpr std::string_view kDuplicateRow = "Duplicate XLS row visibility is ambiguous";
inline constexpr std::string_view kOverlappingColumns = "Overlapping XLS column visibility is ambiguous";
inline constexpr std::string_view kDuplicateCell = "Duplicate XLS cell coordinates are ambiguous";
inline constexpr std::string_view kSharedFormula = "XLS shared formula flag is unavailable";
inline constexpr std::string_view kTokenClass = "Invalid XLS formula token class";
inline constexpr std::string_view kTokenOutside = "XLS formula token is outside the bounded local formula subset";
inline constexpr std::string_view kRichString = "XLS rich or phonetic strings are unavailable";
inline constexpr std::string_view kRecordLimit = "XLS record limit: 65536";
inline constexpr std::string_view kSheetLimit = "XLS sheet limit: 256";
inline constexpr std::string_view kXfLimit = "XLS XF limit: 256";
inline constexpr std::string_view kSstLimit = "XLS SST count limit";
inline constexpr std::string_view kSlotLimit = "XLS cell slot limit: 16384 including styled blanks";
inline constexpr std::string_view kWorkLimit = "XLS string, formula or visibility work limit";
inline constexpr std::string_view kFormulaTokenLimit = "XLS formula token limit: 1..256 bytes";
inline constexpr std::string_view kFormulaStackLimit = "XLS formula stack limit";
inline constexpr std::string_view kTruncatedField = "Truncated XLS field";
inline constexpr std::string_view kTruncatedRecord = "Truncated XLS record";
inline constexpr std::string_view kPayloadLimit = "XLS record exceeds BIFF8 8224-byte limit";
inline constexpr std::string_view kStringAwaited = "XLS formula STRING must immediately follow FORMULA";
inline constexpr std::string_view kInvalidLength = "Invalid XLS record length";
inline constexpr std::string_view kGlobalsMissing = "XLS workbook globals missing";
inline constexpr std::string_view kUnlistedSheet = "Unlisted XLS worksheet";
inline constexpr std::string_view kTablesMissing = "XLS sheet or XF table missing";
inline constexpr std::string_view kUnexpectedEof = "Unexpected XLS EOF";
inline constexpr std::string_view kInvalidVisibility = "Invalid XLS sheet visibility";
inline constexpr std::string_view kSheetNameLength = "Invalid XLS sheet name length";
inline constexpr std::string_view kInvalidSheetName = "Invalid or duplicate XLS sheet name";
inline constexpr std::string_view kDuplicateSst = "Duplicate XLS shared string table";
inline constexpr std::string_view kInvalidSstCounts = "Invalid XLS SST counts";
inline constexpr std::string_view kInvalidDimensions = "Invalid or duplicate XLS dimensions";
inline constexpr std::string_view kInvalidRow = "Invalid XLS row column bounds";
inline constexpr std::string_view kInvalidColumns = "Invalid XLS column span or XF";
inline constexpr std::string_view kInvalidDefaultRow = "Invalid or duplicate XLS default row visibility";
inline constexpr std::string_view kDuplicateWsBool = "Duplicate XLS WsBool sheet identity";
inline constexpr std::string_view kNonFiniteNumber = "Non-finite XLS number";
inline constexpr std::string_view kNonFiniteRk = "Non-finite XLS RK number";
inline constexpr std::string_view kInvalidBoolErr = "Invalid XLS Boolean/error value";
inline constexpr std::string_view kInvalidSstReference = "Invalid XLS shared string reference";
inline constexpr std::string_view kTruncatedMulti = "Truncated XLS multi-cell record";
inline constexpr std::string_view kInvalidMultiSpan = "Invalid XLS multi-cell span";
inline constexpr std::string_view kInvalidCell = "Invalid XLS cell column or XF index";
inline constexpr std::string_view kInvalidCachedResult = "Invalid XLS formula cached result type";
inline constexpr std::string_view kTruncatedNumber = "Truncated XLS number";
inline constexpr std::string_view kFormulaStack = "Truncated or invalid XLS formula stack";
inline constexpr std::string_view kFormulaBoolean = "Invalid XLS formula Boolean token";
inline constexpr std::string_view kSumArguments = "Invalid XLS SUM argument count";
inline constexpr std::string_view kFormulaReference = "Invalid XLS formula cell reference";
inline constexpr std::string_view kFormulaArea = "Invalid XLS formula area reference";
inline constexpr std::string_view kFormulaResult = "Invalid XLS formula result stack";
inline constexpr std::string_view kTruncatedString = "Truncated XLS string";
inline constexpr std::string_view kTruncatedFlags = "Truncated XLS string flags";
inline constexpr std::string_view kTruncatedCharacters = "Truncated XLS string characters";
inline constexpr std::string_view kUnbalanced = "Missing or unbalanced XLS substreams";
inline constexpr std::string_view kSstReferences = "XLS SST reference count mismatch";
inline constexpr std::string_view kWsBoolMissing = "XLS WsBool sheet identity missing";
inline constexpr std::string_view kDimensionsMissing = "XLS dimensions missing";
inline constexpr std::string_view kOutsideDimensions = "XLS cell lies outside declared dimensions";

// Layout reasons: workbook level.
inline constexpr std::string_view kFontLimit = "XLS font geometry limit: 256 fonts";
inline constexpr std::string_view kFormatMetadata = "Unmodeled or excessive XLS number-format metadata";
inline constexpr std::string_view kDuplicateFormat = "Duplicate XLS number-format geometry";
inline constexpr std::string_view kEmbeddedStorage = "XLS embedded storage print extents are unavailable";
// Sheet level.
inline constexpr std::string_view kObjects = "XLS objects, merges or conditional formatting leave pages unavailable";
inline constexpr std::string_view kDefaultColumns = "Invalid or duplicate XLS default column geometry";
inline constexpr std::string_view kThickDefaultRows = "XLS thick-border default row sizing is unavailable";
inline constexpr std::string_view kThickRows = "XLS thick-border or phonetic row sizing is unavailable";
inline constexpr std::string_view kNumericCells =
    "XLS Standard pages currently require numeric cells; text overflow is unavailable";
inline constexpr std::string_view kNumericCaches = "XLS Standard pages require numeric formula caches";

// Geometry reasons.
inline constexpr std::string_view kSimpleStyles = "XLS Standard pages require simple Calibri 11 cell and Normal styles";
inline constexpr std::string_view kSavedPrintLayout = "Saved XLS print layout is unavailable";
inline constexpr std::string_view kMissingRowHeights =
    "XLS populated rows without original ROW heights leave pages unavailable";
inline constexpr std::string_view kAxisLimit = "XLS print geometry limit: 262144 materialized axes";
inline constexpr std::string_view kZeroHeightRows = "XLS zero-height rows lack printable dimensions when included";
inline constexpr std::string_view kColumnSizing = "XLS automatic, phonetic or unmodeled column sizing is unavailable";

// Drawing and extended-formatting scaffolds (all layout reasons).
inline constexpr std::string_view kUnmodeledScaffold = "Unmodeled XLS drawing scaffold";
inline constexpr std::string_view kMissingSummary = "Missing XLS drawing summary";
inline constexpr std::string_view kTruncatedSummary = "Truncated XLS drawing summary";
inline constexpr std::string_view kSummaryContent = "Unmodeled XLS drawing summary content";
inline constexpr std::string_view kInvalidClusters = "Invalid XLS drawing clusters";
inline constexpr std::string_view kClusterLimit = "XLS drawing cluster limit: 256";
inline constexpr std::string_view kSummaryShapes = "XLS drawing summary contains shapes";
inline constexpr std::string_view kUnmodeledCluster = "Unmodeled XLS drawing cluster";
inline constexpr std::string_view kMaximumId = "XLS drawing maximum ID mismatch";
inline constexpr std::string_view kDefaultLimit = "XLS drawing default limit: 256";
inline constexpr std::string_view kComplexDefaults = "Complex XLS drawing defaults";
inline constexpr std::string_view kDuplicateSummary = "Duplicate XLS drawing summary";
inline constexpr std::string_view kInvalidDrawingId = "Invalid XLS drawing ID";
inline constexpr std::string_view kDrawingShapes = "XLS drawing has shapes";
inline constexpr std::string_view kGroupBounds = "Nonempty XLS group bounds";
inline constexpr std::string_view kGroupContent = "XLS group root has shape content";
inline constexpr std::string_view kDuplicateDrawing = "Duplicate XLS sheet drawing";
inline constexpr std::string_view kDrawingIdentities =
    "XLS original drawing identities do not match the empty workbook scaffold";
inline constexpr std::string_view kExtendedFormatting = "XLS extended formatting leaves printable pages unavailable";
inline constexpr std::string_view kExtHeader = "Invalid XLS extended-style header";
inline constexpr std::string_view kExtXfCount = "Invalid XLS extended-style XF count";
inline constexpr std::string_view kExtXfReference = "Invalid XLS extended-style XF reference";
inline constexpr std::string_view kExtPropertyLimit = "XLS extended-style property limit: 256";
inline constexpr std::string_view kExtFraming = "Invalid XLS extended-style property framing";
inline constexpr std::string_view kStyleExtFields = "Invalid XLS StyleExt fixed fields";
inline constexpr std::string_view kStyleExtNameLimit = "XLS extended-style name limit: 255 characters";
inline constexpr std::string_view kStyleExtName = "Truncated XLS extended-style name";

// ---------------------------------------------------------------- record types

namespace record {
inline constexpr std::uint16_t kFormula = 0x0006;
inline constexpr std::uint16_t kEof = 0x000A;
inline constexpr std::uint16_t kFilePass = 0x002F;
inline constexpr std::uint16_t kFont = 0x0031;
inline constexpr std::uint16_t kContinue = 0x003C;
inline constexpr std::uint16_t kCodepage = 0x0042;
inline constexpr std::uint16_t kDefColWidth = 0x0055;
inline constexpr std::uint16_t kObj = 0x005D;
inline constexpr std::uint16_t kColInfo = 0x007D;
inline constexpr std::uint16_t kWsBool = 0x0081;
inline constexpr std::uint16_t kBoundSheet = 0x0085;
inline constexpr std::uint16_t kMulRk = 0x00BD;
inline constexpr std::uint16_t kMulBlank = 0x00BE;
inline constexpr std::uint16_t kXf = 0x00E0;
inline constexpr std::uint16_t kMergeCells = 0x00E5;
inline constexpr std::uint16_t kDrawingGroup = 0x00EB;
inline constexpr std::uint16_t kDrawing = 0x00EC;
inline constexpr std::uint16_t kSst = 0x00FC;
inline constexpr std::uint16_t kLabelSst = 0x00FD;
inline constexpr std::uint16_t kCondFmt = 0x01B0;
inline constexpr std::uint16_t kCf = 0x01B1;
inline constexpr std::uint16_t kTxO = 0x01B6;
inline constexpr std::uint16_t kDimensions = 0x0200;
inline constexpr std::uint16_t kBlank = 0x0201;
inline constexpr std::uint16_t kNumber = 0x0203;
inline constexpr std::uint16_t kLabel = 0x0204;
inline constexpr std::uint16_t kBoolErr = 0x0205;
inline constexpr std::uint16_t kString = 0x0207;
inline constexpr std::uint16_t kRow = 0x0208;
inline constexpr std::uint16_t kDefaultRowHeight = 0x0225;
inline constexpr std::uint16_t kRk = 0x027E;
inline constexpr std::uint16_t kFormat = 0x041E;
inline constexpr std::uint16_t kBof = 0x0809;
inline constexpr std::uint16_t kCondFmt12 = 0x0879;
inline constexpr std::uint16_t kCf12 = 0x087A;
inline constexpr std::uint16_t kXfCrc = 0x087C;
inline constexpr std::uint16_t kXfExt = 0x087D;
inline constexpr std::uint16_t kStyleExt = 0x0892;
}  // namespace record

// ---------------------------------------------------------------- model

// The value kind of a populated cell.
enum class Kind : std::uint8_t { Number = 0, Text = 1, Boolean = 2, ErrorValue = 3, Formula = 4 };

using Coordinate = std::pair<std::uint16_t, std::uint16_t>;  // (row, column), 0-based

struct Dimensions {
    std::uint32_t first_row = 0;
    std::uint32_t row_limit = 0;       // exclusive
    std::uint16_t first_column = 0;
    std::uint16_t column_limit = 0;    // exclusive
};

struct RowSpan {
    bool hidden = false;
    std::uint16_t first_column = 0;
    std::uint16_t column_limit = 0;    // exclusive
};

// The coordinates of a sheet's cell records in arrival order, with a
// duplicate test. Records normally arrive in ascending order, which needs
// no index; the first one out of order builds an open-addressing index of
// everything so far, used from then on.
class CoordinateSet {
public:
    // False when the coordinate is already a member.
    bool insert(Coordinate at);
    const std::vector<Coordinate>& members() const { return members_; }
    // The members in ascending order (the set is spent).
    std::vector<Coordinate> take_sorted();

private:
    bool index(Coordinate at);
    std::vector<Coordinate> members_;
    bool ordered_ = true;
    std::vector<std::uint32_t> table_;  // key + 1; 0 is empty
    std::size_t size_ = 0;
};

// Populated cells sorted by coordinate (once the walk has ended).
using Inventory = std::vector<std::pair<Coordinate, Kind>>;

// The kind of the cell at a coordinate of a sorted inventory, and its
// position; none when absent.
std::optional<std::pair<std::size_t, Kind>> find_cell(const Inventory& cells, Coordinate at);

struct ColumnWidth {
    std::uint16_t width = 0;           // 1/256 of a character
    bool automatic = false;            // best fit or phonetic
};

// One worksheet as the walk saw it (BoundSheet order).
struct Sheet {
    std::optional<std::uint64_t> default_height;      // DEFAULTROWHEIGHT, milli-points
    std::string name;
    std::optional<std::string> layout_reason;
    std::optional<Dimensions> dimensions;
    std::uint32_t stream_offset = 0;                  // lbPlyPos as read
    std::uint64_t rebuilt_offset = 0;                 // its BOF in the rebuilt stream
    Inventory cells;                                  // populated cells, sorted by coordinate
    std::vector<Coordinate> slots;                    // every cell record, blanks included (sorted)
    CoordinateSet slot_index;                         // the walk's record of them until it ends
    std::map<std::uint16_t, RowSpan> row_spans;       // ROW records
    std::map<std::uint16_t, bool> column_hidden;      // COLINFO hidden flag
    std::map<std::uint16_t, std::uint64_t> row_heights;  // ROW heights, milli-points
    std::map<std::uint16_t, ColumnWidth> column_widths;  // COLINFO widths
    std::set<std::uint16_t> used_xfs;                 // XF indexes of populated cells
    std::optional<std::pair<std::uint16_t, std::uint32_t>> drawing;  // (drawing id, group-root shape id)
    std::optional<std::uint16_t> default_width;       // DEFCOLWIDTH, characters
    bool has_wsbool = false;
    std::optional<bool> default_rows_hidden;          // DEFAULTROWHEIGHT fDyZero
    std::uint8_t hidden_state = 0;                    // 0 visible, 1 hidden, 2 very hidden
};

// The workbook's styles and workbook-wide facts.
struct Styles {
    std::vector<bool> fonts;                                  // per FONT: simple Calibri 11
    std::vector<std::array<std::uint8_t, 20>> xfs;            // XF payloads
    std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> clusters;  // (drawing id, base id)
    std::optional<std::string> layout_reason;
    std::map<std::uint16_t, bool> number_formats;             // FORMAT index -> text is "General"

    // True when the XF (a style XF when `style`, else a cell XF) is General
    // in a simple Calibri 11 font with plain alignment.
    bool simple_xf(std::uint16_t index, bool style) const;
};

// What the walk hands to the reader.
struct Projection {
    std::string image;                 // the rebuilt stream as a one-stream compound file
    std::vector<Sheet> sheets;
    Styles styles;
};

// A string header's extent (see `unicode`).
struct StringSpan {
    std::size_t end = 0;               // offset after the characters
    std::size_t characters = 0;        // count (UTF-16 code units when wide)
    std::size_t data = 0;              // offset of the characters
    bool wide = false;                 // UTF-16 rather than compressed
};

// ---------------------------------------------------------------- operations

// The record walk over the Workbook stream.
Result<Projection> project(std::string_view stream, const control::WorkControl& work);

// Registers one cell record's coordinate (a populated cell with its kind,
// or a blank) and counts the slot against the workbook's limit.
Result<void> cell(Sheet& sheet, std::uint16_t row, std::uint16_t column, std::uint16_t xf, std::size_t xf_count,
                  std::optional<Kind> kind, std::uint64_t& slots);

// A BIFF8 string header at `offset`: ShortXLUnicodeString (one count byte)
// or XLUnicodeString (16-bit count), then the flags byte and the characters.
Result<StringSpan> unicode(const std::uint8_t* payload, std::size_t length, std::size_t offset, bool short_count);

// The characters of a string read by `unicode`, as UTF-8 (compressed bytes
// are Latin-1).
std::string string_text(const std::uint8_t* payload, const StringSpan& span);

// A FORMULA payload's cached number: present and finite.
Result<void> finite(const std::uint8_t* payload, std::size_t length);

// Record types skipped without interpretation in the globals (or a worksheet).
bool metadata(std::uint16_t type, bool globals);

// Unsupported with the text.
Error unsupported(std::string_view text);

// Stores the reason only when none is stored yet.
void reject_layout(std::optional<std::string>& slot, std::string_view text);

// An OfficeArt record header at `offset` with the expected fields.
Result<void> art_header(const std::uint8_t* payload, std::size_t length, std::size_t offset, std::uint16_t type,
                        std::uint16_t version, std::uint16_t instance, std::uint32_t expected_length);

// The drawing-group summary (MSODRAWINGGROUP): the clusters, or the reason.
Result<std::vector<std::pair<std::uint32_t, std::uint32_t>>> drawing_group(const std::uint8_t* payload,
                                                                           std::size_t length,
                                                                           const control::WorkControl& work);
// A sheet's empty drawing (MSODRAWING): (drawing id, group-root id), or the reason.
Result<std::pair<std::uint16_t, std::uint32_t>> sheet_drawing(const std::uint8_t* payload, std::size_t length);
// An extended-formatting record of the globals (XFCRC, XFEXT, STYLEEXT):
// success when well formed, else the reason.
Result<void> extended_format(std::uint16_t type, const std::uint8_t* payload, std::size_t length,
                             std::size_t xf_count, const control::WorkControl& work);
// True when the sheets' drawings and the clusters pair exactly.
Result<bool> drawing_identities_match(const std::vector<Sheet>& sheets, const Styles& styles,
                                      const control::WorkControl& work);

// One worksheet's layout from the walk's facts; the counter of materialized
// axes is shared by the workbook's sheets. Fails only on a stop.
Result<void> geometry(const Sheet& sheet, const Styles& styles, layout::SheetLayout& layout, std::uint64_t& axes,
                      const control::WorkControl& work);

// Relabels a successful printable-page estimate as the XLS Standard pages record.
void describe(pages::PageCount& count);

// Column-width conversions (1/256 character units to milli-points).
std::uint64_t primary_width(double raw);
std::uint64_t comparison_width(double raw);

// The reader, with the built-in cell decoder or another one (tests).
Result<XlsxMetrics> read(const std::filesystem::path& path, const control::WorkControl& work);
Result<XlsxMetrics> read(const std::filesystem::path& path, const control::WorkControl& work,
                         const cells::Decoder& decoder);

}  // namespace quillmere::xlsx::biff
