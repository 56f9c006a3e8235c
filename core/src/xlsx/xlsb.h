// The XLSB workbook reader: an Office Open XML package whose workbook,
// styles, shared-strings and worksheet parts are BIFF12 record streams,
// measured into workbook metrics with one sheet layout per worksheet.
//
//   QM_TRY(xlsx::XlsxMetrics m, xlsx::xlsb::read(path, work));   // the dispatcher
//
// Only a narrow, fully understood subset is read. Every record is checked
// against its place in the nesting of begin and end records and against an
// exact body; anything the reader does not know refuses the workbook with a
// status and a message. Content that is understood but whose print geometry
// is not modelled (styles other than plain Calibri 11 General, automatic row
// heights, drawings, headers and footers, ...) only records a geometry
// reason on the sheet's layout (the first reason of a sheet stays): the cell
// counts stand and the sheet's printed pages become unavailable. The saved
// XLSB print layout is never used.
//
// One `Allowance` per file bounds the work over all its parts (expanded
// bytes, records, cells, rows, string units, text bytes, formula bytes and
// materialized axes); the package's size, entries, content types and
// relationships have fixed limits of their own. The work control is tested
// before every record, between worksheets and for every materialized row and
// column; a stop arrives as Damaged "Document work stopped: {status}" and
// the dispatcher's own test turns it into the stop status.
//
// Record streams are read whole into memory (at most 16 MiB a part) and
// decoded in place: bodies are views into the part's buffer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control.h"
#include "xlsx/layout.h"
#include "xlsx/metrics.h"
#include "xlsx/package.h"
#include "xlsx/xlsx.h"

namespace quillmere::xlsx::xlsb {

// ---------------------------------------------------------------- tags

inline constexpr std::string_view kFormat = "XLSB";
inline constexpr std::string_view kParserVersion = "quillmere-biff12/1";
// The label of the 8 px comparison widths in the sheet layouts.
inline constexpr std::string_view kReferenceLabel = "XLSB";

// ---------------------------------------------------------------- limits

inline constexpr std::uint64_t kMaxFileSize = 16777216;  // 16 MiB
inline constexpr std::uint64_t kMaxPartSize = 16777216;  // 16 MiB expanded
inline constexpr std::uint64_t kMaxXmlPart = 1048576;    // content types, relationships
inline constexpr std::size_t kMaxEntries = 512;
inline constexpr std::size_t kMaxContentTypes = 512;
inline constexpr std::size_t kMaxRelationships = 512;
inline constexpr std::size_t kMaxPartName = 1024;
inline constexpr std::size_t kMaxRelationshipId = 255;
inline constexpr std::uint32_t kMaxRecordSize = 1048576;  // 1 MiB
inline constexpr std::size_t kMaxSheets = 256;
inline constexpr std::size_t kMaxStyleItems = 256;
inline constexpr std::size_t kMaxCalcFeatures = 256;
inline constexpr std::size_t kMaxColumnBands = 16384;
inline constexpr std::uint64_t kMaxMerges = 16384;
inline constexpr std::uint32_t kMaxSharedUnique = 4096;
inline constexpr std::uint32_t kMaxSharedReferences = 16384;
inline constexpr std::uint32_t kMaxRichRuns = 256;
inline constexpr std::uint32_t kMaxFormulaSize = 256;
inline constexpr std::size_t kMaxFormulaStack = 64;
inline constexpr std::size_t kMaxRowSpans = 16;
inline constexpr std::uint32_t kMaxRow = 1048575;   // 0-based
inline constexpr std::uint32_t kMaxColumn = 16383;  // 0-based

// ---------------------------------------------------------------- content types

inline constexpr std::string_view kContentTypesPart = "[Content_Types].xml";
inline constexpr std::string_view kContentTypesNamespace =
    "http://schemas.openxmlformats.org/package/2006/content-types";
inline constexpr std::string_view kWorkbookType = "application/vnd.ms-excel.sheet.binary.macroEnabled.main";
inline constexpr std::string_view kStylesType = "application/vnd.ms-excel.styles";
inline constexpr std::string_view kSharedStringsType = "application/vnd.ms-excel.sharedStrings";
inline constexpr std::string_view kWorksheetType = "application/vnd.ms-excel.worksheet";
// The one relationship a worksheet may have without losing its geometry.
inline constexpr std::string_view kIndexRelationship =
    "http://schemas.microsoft.com/office/2006/relationships/xlBinaryIndex";

// ---------------------------------------------------------------- messages

// Package.
inline constexpr std::string_view kFileSizeLimit = "XLSB file size limit: 16 MiB";
inline constexpr std::string_view kEntryLimit = "XLSB package part limit: 512";
inline constexpr std::string_view kAmbiguousNames = "Ambiguous XLSB package names";
inline constexpr std::string_view kInvalidContentTypes = "Invalid XLSB content types";
inline constexpr std::string_view kUnsupportedContentTypes = "Unsupported XLSB content types";
inline constexpr std::string_view kContentTypeLimit = "XLSB content type limit: 512";
inline constexpr std::string_view kInvalidOverride = "Invalid XLSB part override";
inline constexpr std::string_view kDuplicateContentType = "Duplicate XLSB content type";
inline constexpr std::string_view kInvalidRelationshipsRoot = "Invalid XLSB relationships root";
inline constexpr std::string_view kUnsupportedRelationship = "Unsupported XLSB relationship content";
inline constexpr std::string_view kRelationshipLimit = "XLSB relationship limit: 512";
inline constexpr std::string_view kExternalRelationship = "External XLSB relationships are unavailable";
inline constexpr std::string_view kInvalidRelationshipId = "Invalid XLSB relationship ID";
inline constexpr std::string_view kDuplicateRelationshipId = "Duplicate XLSB relationship ID";
inline constexpr std::string_view kInvalidWorkbookRelationship = "Invalid XLSB workbook relationship";
inline constexpr std::string_view kInvalidWorkbookType = "Invalid XLSB workbook content type";
inline constexpr std::string_view kAmbiguousSupportingPart = "Ambiguous XLSB supporting part";
inline constexpr std::string_view kMissingStyles = "Missing XLSB styles";
inline constexpr std::string_view kInvalidStylesType = "Invalid XLSB styles content type";
inline constexpr std::string_view kInvalidSharedStringsType = "Invalid XLSB shared strings content type";
inline constexpr std::string_view kMissingWorksheetRelationship = "Missing XLSB worksheet relationship";
inline constexpr std::string_view kOtherSheetKinds = "XLSB chart, dialog and macro sheets are unavailable";
inline constexpr std::string_view kInvalidWorksheetPart = "Invalid/duplicate XLSB worksheet part";
inline constexpr std::string_view kPartSizeLimit = "XLSB part size limit: ";  // + part name
inline constexpr std::string_view kExpandedLimit = "XLSB expanded input limit: 32 MiB";
inline constexpr std::string_view kReferenceMismatch = "XLSB shared string reference count mismatch";

// Records and fields.
inline constexpr std::string_view kTruncatedHeader = "Truncated XLSB record header";
inline constexpr std::string_view kTypeEncoding = "Invalid XLSB record type encoding";
inline constexpr std::string_view kRecordSizeLimit = "XLSB record size limit: 1 MiB";
inline constexpr std::string_view kRecordOverflow = "XLSB record overflow";
inline constexpr std::string_view kTruncatedRecord = "Truncated XLSB record";
inline constexpr std::string_view kTruncatedField = "Truncated XLSB field";
inline constexpr std::string_view kStringLimit = "XLSB string length limit";
inline constexpr std::string_view kTruncatedString = "Truncated XLSB string";
inline constexpr std::string_view kInvalidUtf16 = "Invalid XLSB UTF-16";
inline constexpr std::string_view kTruncatedNumber = "Truncated XLSB number";
inline constexpr std::string_view kNonFinite = "Non-finite XLSB number";
inline constexpr std::string_view kInvalidBoolean = "Invalid XLSB boolean";
inline constexpr std::string_view kInvalidError = "Invalid XLSB error value";
inline constexpr std::string_view kRecordLength = "Invalid XLSB record length";
inline constexpr std::string_view kFutureAttributes = "Unsupported XLSB future-record attributes";
inline constexpr std::string_view kEmptyFutureName = "Empty XLSB future-record name";

// Allowance.
inline constexpr std::string_view kRecordLimit = "XLSB record limit: 65,536";
inline constexpr std::string_view kCellLimit = "XLSB cell slot limit: 16,384";
inline constexpr std::string_view kSourceUnitLimit = "XLSB source string limit: 262,144 units";
inline constexpr std::string_view kTextLimit = "XLSB referenced text limit: 4 MiB";
inline constexpr std::string_view kFormulaByteLimit = "XLSB formula byte limit: 32,768";
inline constexpr std::string_view kRowLimit = "XLSB row record limit: 32,768";

// Shared strings.
inline constexpr std::string_view kSharedRecord = "Unsupported XLSB shared string record: ";  // + type
inline constexpr std::string_view kSharedCountLimit = "XLSB shared string count limit";
inline constexpr std::string_view kSharedCount = "Invalid XLSB shared string count";
inline constexpr std::string_view kSharedCountMismatch = "XLSB shared string count mismatch";
inline constexpr std::string_view kTruncatedRich = "Truncated XLSB rich string";
inline constexpr std::string_view kPhonetic = "XLSB phonetic strings are unavailable";
inline constexpr std::string_view kRunLimit = "XLSB rich string run limit: 256";
inline constexpr std::string_view kInvalidRun = "Invalid XLSB rich string run";
inline constexpr std::string_view kTrailingShared = "Trailing XLSB shared strings";
inline constexpr std::string_view kIncompleteShared = "Incomplete XLSB shared strings";

// Styles.
inline constexpr std::string_view kStyleRecord = "Unsupported XLSB style record: ";  // + type
inline constexpr std::string_view kTrailingStyles = "Trailing XLSB styles";
inline constexpr std::string_view kStyleLimit = "XLSB style collection limit: 256";
inline constexpr std::string_view kDuplicateCollection = "Duplicate XLSB style collection";
inline constexpr std::string_view kStyleCount = "XLSB style count mismatch";
inline constexpr std::string_view kTruncatedFill = "Truncated XLSB fill";
inline constexpr std::string_view kTruncatedBorder = "Truncated XLSB border";
inline constexpr std::string_view kTruncatedStyle = "Truncated XLSB style";
inline constexpr std::string_view kDifferentialStyles = "XLSB differential styles are unavailable";
inline constexpr std::string_view kTableStyles = "XLSB table styles are unavailable";
inline constexpr std::string_view kDuplicateExtension = "Duplicate XLSB style extension collection";
inline constexpr std::string_view kDuplicateSlicer = "Duplicate XLSB default slicer style";
inline constexpr std::string_view kDuplicateTimeline = "Duplicate XLSB default timeline style";
inline constexpr std::string_view kStyleIdentity = "Misplaced or duplicate XLSB style identity";
inline constexpr std::string_view kIncompleteStyles = "Incomplete XLSB styles";
inline constexpr std::string_view kStyleReference = "Invalid XLSB style reference";

// Workbook part.
inline constexpr std::string_view kWorkbookRecord = "Unsupported XLSB workbook record: ";  // + type
inline constexpr std::string_view kTrailingWorkbook = "Trailing XLSB workbook records";
inline constexpr std::string_view kMisplacedVersion = "Missing or misplaced XLSB file version";
inline constexpr std::string_view kDuplicateWorkbookMetadata = "Duplicate XLSB workbook metadata";
inline constexpr std::string_view kTruncatedVersion = "Truncated XLSB file version";
inline constexpr std::string_view kSheetLimit = "XLSB worksheet limit: 256";
inline constexpr std::string_view kSheetIdentity = "Invalid XLSB sheet identity";
inline constexpr std::string_view kSheetName = "Invalid or duplicate XLSB sheet name/relationship";
inline constexpr std::string_view kCalcFeatureLimit = "XLSB calculation-feature limit: 256";
inline constexpr std::string_view kCompatibilityVersion = "Unsupported XLSB compatibility-version metadata";
inline constexpr std::string_view kIncompleteWorkbook = "Incomplete XLSB workbook";

// Worksheet part.
inline constexpr std::string_view kWorksheetRecord = "Unsupported XLSB worksheet record: ";  // + type
inline constexpr std::string_view kTrailingWorksheet = "Trailing XLSB worksheet records";
inline constexpr std::string_view kDuplicateWorksheetMetadata = "Duplicate XLSB worksheet metadata";
inline constexpr std::string_view kIncompleteWorksheet = "Incomplete XLSB worksheet";
inline constexpr std::string_view kWorksheetBounds = "Invalid XLSB worksheet bounds";
inline constexpr std::string_view kTruncatedSelection = "Truncated XLSB selection";
inline constexpr std::string_view kOutlineDefaults = "Invalid XLSB outline defaults";
inline constexpr std::string_view kInvalidColumns = "Invalid/overlapping XLSB columns";
inline constexpr std::string_view kColumnBandLimit = "XLSB column band limit";
inline constexpr std::string_view kInvalidRow = "Invalid/duplicate XLSB row";
inline constexpr std::string_view kSpanCount = "Invalid XLSB row span count";
inline constexpr std::string_view kInvalidSpan = "Invalid XLSB row span";
inline constexpr std::string_view kCellIdentity = "Invalid/duplicate XLSB cell identity";
inline constexpr std::string_view kTruncatedScalar = "Truncated XLSB scalar";
inline constexpr std::string_view kNonFiniteRk = "Non-finite XLSB RK number";
inline constexpr std::string_view kSharedReference = "Invalid XLSB shared string reference";
inline constexpr std::string_view kMergeRecordLimit = "XLSB merge record limit: 16,384";
inline constexpr std::string_view kInvalidMergedRange = "Invalid XLSB merged range";
inline constexpr std::string_view kEmptyDrawing = "Empty XLSB drawing relationship";

// Formulas.
inline constexpr std::string_view kFormulaSizeLimit = "XLSB formula size limit: 256 bytes";
inline constexpr std::string_view kTruncatedFormula = "Truncated XLSB formula";
inline constexpr std::string_view kAncillaryFormula = "XLSB ancillary/shared/array formulas are unavailable";
inline constexpr std::string_view kTruncatedToken = "Truncated XLSB formula token";
inline constexpr std::string_view kStackUnderflow = "XLSB formula stack underflow";
inline constexpr std::string_view kStackLimit = "XLSB formula stack limit: 64";
inline constexpr std::string_view kFormulaAttribute = "Unsupported XLSB formula attribute";
inline constexpr std::string_view kFormulaFunction = "Unsupported XLSB formula function";
inline constexpr std::string_view kFormulaToken = "Unsupported XLSB formula token: ";  // + byte
inline constexpr std::string_view kFormulaRow = "Invalid XLSB formula row";
inline constexpr std::string_view kFormulaArea = "Invalid XLSB formula area";
inline constexpr std::string_view kResultStack = "Invalid XLSB formula result stack";

// Geometry reasons: not errors, the sheet's counts stand.
inline constexpr std::string_view kWorksheetRelationships =
    "XLSB drawing, comment, object or unmodeled worksheet relationships leave pages unavailable";
inline constexpr std::string_view kNormalStyle = "XLSB Standard pages require proven simple Calibri 11 Normal styles";
inline constexpr std::string_view kOutlineStyles = "XLSB automatic outline styles leave pages unavailable";
inline constexpr std::string_view kDefaultRowHeight = "XLSB manual default row height is unavailable";
inline constexpr std::string_view kDefaultRowPadding = "XLSB default row border padding is unavailable";
inline constexpr std::string_view kRowStyle =
    "XLSB row padding, phonetic display or unmodeled row styles are unavailable";
inline constexpr std::string_view kCellStyle = "XLSB Standard pages require simple General numeric Calibri 11 cell styles";
inline constexpr std::string_view kCellContent =
    "XLSB Standard pages require numeric cells/caches or plain wrapped text in manually sized rows";
inline constexpr std::string_view kRowHeights = "XLSB populated rows require original manually specified heights";
inline constexpr std::string_view kHeadings = "XLSB printed headings or gridlines leave pages unavailable";
inline constexpr std::string_view kPrinterSettings = "XLSB printer-specific settings leave pages unavailable";
inline constexpr std::string_view kHeaderFooter = "XLSB header/footer pages are unavailable";
inline constexpr std::string_view kDrawing = "XLSB drawing pages are unavailable";
inline constexpr std::string_view kMergesWithoutBounds = "XLSB merges have no populated bounds";
inline constexpr std::string_view kMergeRules =
    "XLSB merges require blank, nonoverlapping single-row ranges inside populated bounds";
inline constexpr std::string_view kAxisLimit = "XLSB print geometry limit: 262144 materialized axes";
inline constexpr std::string_view kIncompleteHeights = "XLSB original manual heights are incomplete inside populated bounds";
inline constexpr std::string_view kIncompleteWidths = "XLSB original widths are incomplete inside populated bounds";
inline constexpr std::string_view kColumnGeometry = "XLSB best-fit, phonetic or unmodeled column geometry is unavailable";
inline constexpr std::string_view kZeroWidth = "XLSB zero-width reference geometry";

// The layout's print-area reason of every XLSB sheet.
inline constexpr std::string_view kSavedPrintLayout = "Saved XLSB print layout is unavailable";

// ---------------------------------------------------------------- records and fields

// One record: its type (0 to 16,383) and its body, a view into the part.
struct Record {
    std::uint32_t type = 0;
    std::string_view body;
};

// The counters that bound one XLSB file, shared by all its parts; each only
// decreases.
struct Allowance {
    std::uint64_t records = 65536;
    std::uint64_t cells = 16384;
    std::uint64_t source_units = 262144;
    std::uint64_t text_bytes = 4194304;  // 4 MiB
    std::uint64_t formula_bytes = 32768;
    std::uint64_t rows = 32768;
    std::uint64_t expanded_bytes = 33554432;  // 32 MiB
    std::uint64_t geometry_axes = 262144;
};

// The cursor over one part's records.
class Records {
public:
    explicit Records(std::string_view data) : data_(data) {}

    // Tests the work control, then gives the next record, none at the exact
    // end of the data (no record charged), or an error.
    Result<std::optional<Record>> next(Allowance& allowance, const control::WorkControl& work);
    std::size_t position() const { return position_; }

private:
    std::string_view data_;
    std::size_t position_ = 0;
};

// A length-prefixed UTF-16 string: its unit count and the offset past it.
struct Wide {
    std::size_t units = 0;
    std::size_t end = 0;
};

// Validates the string at `offset` (u32 count, then the units) of at most
// `max_units` well-formed UTF-16 units.
Result<Wide> wide(std::string_view body, std::size_t offset, std::size_t max_units);
// `wide` and the text, as UTF-8.
struct Name {
    std::string text;
    std::size_t units = 0;
    std::size_t end = 0;
};
Result<Name> name(std::string_view body, std::size_t offset, std::size_t max_units);
// Little-endian u16 and u32 inside the body ("Truncated XLSB field").
Result<std::uint16_t> word(std::string_view body, std::size_t offset);
Result<std::uint32_t> dword(std::string_view body, std::size_t offset);
// The double at `offset`, which must be finite.
Result<double> finite(std::string_view body, std::size_t offset);
Result<void> boolean(std::uint8_t byte);
Result<void> error(std::uint8_t byte);
// The body must end where its last field ended.
Result<void> exact(std::size_t length, std::size_t end);
// Takes `amount` from `counter`, or fails ResourceLimit with `message`.
Result<void> charge(std::uint64_t& counter, std::uint64_t amount, std::string_view message);
// A future-record name: u32 flags 0, then a string of 1 to 255 units filling the body.
Result<void> future_name(std::string_view body);
Error unsupported(std::string message);
// Keeps the first reason.
void reject_layout(std::optional<std::string>& reason, std::string_view message);
// The document stop as the package's I/O conversion gives it.
Error stopped_work(scan::Status status);

// Unchecked little-endian reads for the part readers, after a length test.
namespace detail {
inline std::uint16_t le16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
inline std::uint32_t le32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(le16(b, at)) | static_cast<std::uint32_t>(le16(b, at + 2)) << 16;
}
inline std::uint8_t byte(std::string_view b, std::size_t at) { return static_cast<std::uint8_t>(b[at]); }
}  // namespace detail

Result<void> exact(std::size_t length, std::size_t end);

namespace detail {
// The open begin records of a part, outermost first.
class Nesting {
public:
    // The open records are exactly `expected`.
    bool is(std::initializer_list<std::uint32_t> expected) const {
        return std::equal(open_.begin(), open_.end(), expected.begin(), expected.end());
    }
    bool top(std::uint32_t type) const { return !open_.empty() && open_.back() == type; }
    bool empty() const { return open_.empty(); }
    void push(std::uint32_t type) { open_.push_back(type); }
    // A begin record whose body has exactly `length` bytes.
    Result<void> push(std::string_view body, std::size_t length, std::uint32_t type) {
        QM_TRY_VOID(exact(body.size(), length));
        open_.push_back(type);
        return {};
    }
    // An end record, whose body is empty.
    Result<void> pop(std::string_view body) {
        QM_TRY_VOID(exact(body.size(), 0));
        open_.pop_back();
        return {};
    }

private:
    std::vector<std::uint32_t> open_;
};
}  // namespace detail

// ---------------------------------------------------------------- shared strings

// One entry per item, in part order.
struct Strings {
    std::vector<std::uint32_t> lengths;  // UTF-16 units
    std::vector<bool> plain;             // no rich-text runs, no phonetic data
    std::uint32_t total = 0;             // the declared reference total
};

Result<Strings> strings(std::string_view part, std::size_t fonts, Allowance& allowance,
                        const control::WorkControl& work);

// ---------------------------------------------------------------- styles

struct CellGeometry {
    bool simple = false;      // a populated cell with this format can be laid out
    bool wrapped = false;     // simple, and the format wraps text
    bool blank_safe = false;  // a blank cell can be laid out (left, centre, right allowed)
    bool operator==(const CellGeometry&) const = default;
};

struct StyleSummary {
    std::vector<CellGeometry> cell_geometry;  // one per cell format, record order
    std::size_t fonts = 0;                    // declared font count
    std::size_t cell_formats = 0;             // declared cell-format count
    bool proven_normal = false;               // the Normal style is plain Calibri 11 General
};

enum class Alignment : std::uint8_t { Strict, Relaxed };

Result<StyleSummary> styles(std::string_view part, Allowance& allowance, const control::WorkControl& work);
// Whether a 16-byte format record is plain: General, plain font, fill and
// border, no rotation or indent, and (Strict) general horizontal alignment
// or (Relaxed) general, left, centre or right.
bool simple_xf(std::string_view xf, const std::vector<bool>& fonts, const std::vector<bool>& fills,
               const std::vector<bool>& borders, Alignment alignment);

// ---------------------------------------------------------------- workbook part

struct Sheet {
    std::string relationship;     // 1 to 255 units
    std::string name;             // 1 to 31 units
    std::uint32_t visibility = 0;  // 0 visible, 1 hidden, 2 very hidden
    std::uint32_t tab = 0;         // 1 to 65,535, unique
};

// "visible", "hidden", "veryHidden".
std::string_view visibility_text(std::uint32_t visibility);

Result<std::vector<Sheet>> workbook(std::string_view part, Allowance& allowance, const control::WorkControl& work);

// ---------------------------------------------------------------- worksheet geometry

// 0-based, inclusive.
struct Bounds {
    std::uint32_t first_row = 0;
    std::uint32_t last_row = 0;
    std::uint32_t first_column = 0;
    std::uint32_t last_column = 0;
    bool operator==(const Bounds&) const = default;
};

struct Column {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::uint32_t width = 0;  // 1/256 of a character
    bool hidden = false;
    bool simple = false;
};

struct RowHeight {
    std::optional<std::uint64_t> height;  // milli-points, custom heights only
    bool hidden = false;
};

// What a worksheet's reading collects for its page geometry. `row_heights`
// and `populated_cells` are kept in ascending order (the reader's identity
// checks make rows and the cells of a row strictly ascending).
struct Geometry {
    std::vector<std::pair<std::uint32_t, RowHeight>> row_heights;     // row -> height, ascending
    std::optional<std::uint64_t> default_height;                      // milli-points
    bool rows_hidden = false;
    std::optional<std::uint32_t> default_width;                       // 1/256 of a character
    std::vector<Column> column_bands;                                 // ascending, disjoint
    std::vector<Bounds> merges;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> populated_cells;  // (row, column), ascending
    std::optional<Bounds> bounds;
    std::optional<std::string> reason;

    // Decides whether the geometry can be modelled and writes the rows and
    // columns inside the populated bounds into the layout; fails only with a
    // stop of the work control.
    Result<void> finish(layout::SheetLayout& layout, Allowance& allowance, const control::WorkControl& work) const;
};

// ---------------------------------------------------------------- worksheet part

// Reads one worksheet part: its counts, and its layout through `finish`.
// `shared_references` counts the workbook's shared-string cells.
Result<SheetMetrics> sheet(std::string_view part, const Sheet& entry, const StyleSummary& styles,
                           const Strings& strings, std::uint64_t& shared_references, Allowance& allowance,
                           const control::WorkControl& work);

// ---------------------------------------------------------------- package

struct ContentTypes {
    std::map<std::string, std::string, std::less<>> defaults;   // extension -> type
    std::map<std::string, std::string, std::less<>> overrides;  // part name without "/" -> type

    // The override of exactly that name, else the default of the text after
    // its last "."; none without either.
    std::optional<std::string_view> get(std::string_view part) const;
};

struct Relationship {
    std::string target;  // resolved part name
    std::string type;    // as written
    bool operator==(const Relationship&) const = default;
};
using Relationships = std::map<std::string, Relationship, std::less<>>;

// A well-formed package part name: 1 to 1,024 bytes, no leading "/", none of
// # % : ? \ and no control character, non-empty segments other than . and ..
bool part_name(std::string_view name);
Result<ContentTypes> types(const package::Package& package);
// The relationships of `source` ("" for the package). External targets and
// any content but plain Relationship elements are refused.
Result<Relationships> relationships(const package::Package& package, std::string_view source);
// "_rels/.rels" for "", else the folder, "/_rels/", the file name, ".rels".
std::string relationship_path(std::string_view source);
// One record-based part, charged to the file's expanded allowance.
Result<std::string> part(const package::Package& package, std::string_view name, Allowance& allowance);

// Measures one XLSB workbook.
Result<XlsxMetrics> read(const std::filesystem::path& path, const control::WorkControl& work);

}  // namespace quillmere::xlsx::xlsb
