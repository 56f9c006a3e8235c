// The ODS workbook reader: an OpenDocument spreadsheet package measured into
// workbook metrics, one sheet record per table with its sheet layout; and
// the OpenDocument attribute and value helpers it applies everywhere (the
// presentation reader's drawing-style code uses the attribute lookup too).
//
//   QM_TRY(xlsx::XlsxMetrics m, xlsx::ods::read(path, work));   // the dispatcher
//   auto family = xlsx::ods::attr(element, kStyleNamespace, "family");
//
// The reader checks "mimetype", refuses an encrypted manifest, collects the
// table, row, column and cell styles of "styles.xml" and of the automatic
// styles of "content.xml" (the styles handler), and reads the tables of the
// spreadsheet body (the content handler). Both handlers share one read of
// "content.xml" unless a style follows the first table; the outcome is
// always that of a styles pass followed by a content pass. Each
// table is a `Sheet`: columns, rows and cells positioned with their repeats,
// each cell's stored value checked, populated, formula and hidden populated
// cells counted by multiplication (repeats never allocate anything), and
// at the table's end the row and column geometry materialised inside the
// rectangle of the counted cells.
//
// Two kinds of outcome: structure that cannot be read safely, unsupported
// constructs and exhausted limits fail the file with an `Error`; geometry
// the page estimate cannot trust (automatic heights, merges, drawings,
// unknown units, conditional or rotated cells ...) becomes the sheet's
// geometry reason, so the cell metrics stay and only the pages become
// unavailable. The saved ODS print layout is never read.
//
// Rules: elements and attributes match by resolved namespace URI and local
// name, byte for byte; the prefix written in the file plays no part. The
// work control is tested before every content event, at every step of a
// style chain, every 4,096 positions of the column, cell and geometry loops,
// and by the package and XML readers themselves. Memory grows with the
// number of styles, row groups and materialised axes only: the column table
// has a fixed 16,385 entries per table, row geometry lives in at most 65,536
// row groups, and at most 65,536 rows per table and 262,144 axes per
// workbook are materialised.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "control.h"
#include "xlsx/metrics.h"
#include "xlsx/xlsx.h"
#include "xlsx/xml.h"

namespace quillmere::xlsx::ods {

// ---------------------------------------------------------------- limits

inline constexpr std::uint64_t kMaxMimetype = 256;
inline constexpr std::uint64_t kMaxManifest = 2097152;  // 2 MiB
inline constexpr std::uint64_t kMaxStyles = 4194304;    // 4 MiB
inline constexpr std::uint64_t kMaxContent = 33554432;  // 32 MiB
inline constexpr std::size_t kMaxSheets = 256;
inline constexpr std::uint32_t kMaxPhysicalCells = 262144;
inline constexpr std::size_t kMaxNamedStyles = 2048;
inline constexpr std::size_t kMaxInheritance = 64;
inline constexpr std::uint32_t kMaxRows = 1048576;
inline constexpr std::uint32_t kMaxColumns = 16384;
inline constexpr std::size_t kMaxRowGroups = 65536;
inline constexpr std::uint64_t kMaxLogicalCells = 16000000;
inline constexpr std::uint32_t kMaxGeometrySpan = 65536;
inline constexpr std::uint64_t kMaxAxes = 262144;
inline constexpr std::size_t kMaxName = 1024;
inline constexpr std::uint32_t kLoopCheck = 4096;  // positions between stop tests

inline constexpr std::uint64_t kDefaultColumnWidth = 48000;  // 48 pt
inline constexpr std::uint64_t kDefaultRowHeight = 15000;    // 15 pt

// ---------------------------------------------------------------- names

inline constexpr std::string_view kManifestNamespace = "urn:oasis:names:tc:opendocument:xmlns:manifest:1.0";

inline constexpr std::string_view kMediaType = "application/vnd.oasis.opendocument.spreadsheet";
inline constexpr std::string_view kMimetypePart = "mimetype";
inline constexpr std::string_view kManifestPart = "META-INF/manifest.xml";
inline constexpr std::string_view kStylesPart = "styles.xml";
inline constexpr std::string_view kContentPart = "content.xml";
inline constexpr std::string_view kStylesRoot = "document-styles";
inline constexpr std::string_view kContentRoot = "document-content";

inline constexpr std::string_view kFormat = "ODS";
inline constexpr std::string_view kParserVersion = "quillmere-ods/1";

// ---------------------------------------------------------------- messages

// Package and content.
inline constexpr std::string_view kMediaTypeRequired = "ODS spreadsheet media type required";
inline constexpr std::string_view kInvalidManifest = "Invalid ODS manifest";
inline constexpr std::string_view kEncrypted = "Encrypted ODS content is unavailable";
inline constexpr std::string_view kDuplicateBody = "Duplicate ODS body";
inline constexpr std::string_view kDuplicateSpreadsheet = "Duplicate ODS spreadsheet";
inline constexpr std::string_view kTableNamespace = "Invalid ODS table namespace";
inline constexpr std::string_view kNestedTables = "Nested ODS tables are unavailable";
inline constexpr std::string_view kSheetLimit = "ODS worksheet limit: 256";
inline constexpr std::string_view kDuplicateSheetName = "Duplicate ODS worksheet name";
inline constexpr std::string_view kGridNamespace = "Invalid ODS grid namespace";
inline constexpr std::string_view kCollapsedGroup = "Collapsed ODS groups require native visibility";
inline constexpr std::string_view kGroupPath = "ODS grid group has foreign or misplaced ancestors";
inline constexpr std::string_view kColumnPath = "ODS column has foreign or misplaced ancestors";
inline constexpr std::string_view kRowPath = "ODS row has foreign or misplaced ancestors";
inline constexpr std::string_view kPhysicalCellLimit = "ODS physical cell limit: 262144";
inline constexpr std::string_view kCellOutsideTableRow = "ODS cell outside table row";
inline constexpr std::string_view kZeroTextSpace = "Zero ODS text-space repeat";
inline constexpr std::string_view kRowBoundary = "ODS row boundary missing";
inline constexpr std::string_view kTableBoundary = "ODS table boundary missing";
inline constexpr std::string_view kBodyMissing = "ODS spreadsheet body missing or truncated";

// Tables.
inline constexpr std::string_view kTableNameMissing = "ODS table name missing";
inline constexpr std::string_view kColumnAfterRows = "ODS column definition after rows";
inline constexpr std::string_view kPositionLimit = "ODS row/column position limit";
inline constexpr std::string_view kNestedRows = "Nested ODS rows";
inline constexpr std::string_view kRowGroupLimit = "ODS physical row-group limit: 65536";
inline constexpr std::string_view kNestedCells = "Nested ODS cells";
inline constexpr std::string_view kCellOutsideRow = "ODS cell outside row";
inline constexpr std::string_view kEmptyFormula = "Empty ODS formula";
inline constexpr std::string_view kCachedValueType = "ODS cached value needs a value type";
inline constexpr std::string_view kNumericMissing = "ODS numeric value missing";
inline constexpr std::string_view kDateMissing = "ODS date value missing";
inline constexpr std::string_view kInvalidDate = "Invalid ODS date";
inline constexpr std::string_view kDurationMissing = "ODS duration value missing";
inline constexpr std::string_view kInvalidDuration = "Invalid ODS duration";
inline constexpr std::string_view kBooleanMissing = "ODS boolean value missing";
inline constexpr std::string_view kUnknownValueType = "Unknown ODS cell value type";
inline constexpr std::string_view kCellBoundary = "ODS cell boundary missing";
inline constexpr std::string_view kTextNeedsType = "ODS text value needs a value type";
inline constexpr std::string_view kLogicalCellLimit = "ODS logical populated-cell limit: 16000000";
inline constexpr std::string_view kUnclosed = "Unclosed ODS row or cell";

// Styles.
inline constexpr std::string_view kFamilyMissing = "ODS style family missing";
inline constexpr std::string_view kStyleNameMissing = "ODS style name missing";
inline constexpr std::string_view kStyleLimit = "ODS style limit: 2048";
inline constexpr std::string_view kDuplicateStyle = "Duplicate ODS style";
inline constexpr std::string_view kDuplicateDefault = "Duplicate ODS default style";
inline constexpr std::string_view kDefinitionMissing = "ODS style definition missing";
inline constexpr std::string_view kDefaultMissing = "ODS default style missing";
inline constexpr std::string_view kCyclicStyle = "Cyclic ODS style inheritance";
inline constexpr std::string_view kInheritanceLimit = "ODS style inheritance limit: 64";
inline constexpr std::string_view kStyleMissing = "Referenced ODS style missing";

// Values.
inline constexpr std::string_view kInvalidRoot = "Invalid ODS document root";
inline constexpr std::string_view kUnsupportedVersion = "Unsupported or missing ODS document version";
inline constexpr std::string_view kNameLimit = "ODS name length limit: 1024 bytes";
inline constexpr std::string_view kInvalidVisibility = "Invalid ODS row/column visibility";
inline constexpr std::string_view kZeroRepeat = "Zero ODS repeat count";
inline constexpr std::string_view kInvalidBoolean = "Invalid ODS boolean";

// Reasons that leave a sheet's pages unavailable (its metrics stay).
inline constexpr std::string_view kPrintLayoutReason = "Saved ODS print layout is unavailable; select Standard pages";
inline constexpr std::string_view kNativeContent = "ODS drawings, notes, forms or linked content require native layout";
inline constexpr std::string_view kAutomaticHeights = "Automatic ODS row heights require native layout";
inline constexpr std::string_view kCoveredCells = "ODS covered or merged cells require native layout";
inline constexpr std::string_view kMergedCells = "ODS merged or matrix cells require native layout";
inline constexpr std::string_view kBlankDisplay = "ODS stored blank values with display content require native layout";
inline constexpr std::string_view kStyleGeometry = "Unsupported ODS row, column or cell style geometry";
inline constexpr std::string_view kWrapNeedsHeight = "Wrapped ODS cells need explicit fixed row heights";
inline constexpr std::string_view kColumnGeometry = "Unsupported ODS column geometry inside content bounds";
inline constexpr std::string_view kSpanLimit = "ODS geometry span limit: 65536 rows";
inline constexpr std::string_view kAxisLimit = "ODS geometry work limit: 262144 axes";
// Reasons kept in style properties.
inline constexpr std::string_view kUnsupportedUnits = "Unsupported ODS geometry units";
inline constexpr std::string_view kInvalidGeometry = "Invalid ODS geometry";
inline constexpr std::string_view kRelativeWidths = "Automatic or relative ODS column widths require native layout";
inline constexpr std::string_view kMinimumHeights = "Minimum ODS row heights require native autosizing";
inline constexpr std::string_view kUnknownWrapping = "Unknown ODS wrapping";
inline constexpr std::string_view kRotatedCells = "Rotated or vertical ODS cells require native layout";
inline constexpr std::string_view kConditionalStyles = "Conditional ODS cell styles require native layout";

// ---------------------------------------------------------------- attributes and values

// The value of the element's first attribute with that namespace URI and
// local name, or none. An attribute without a namespace never matches a
// non-empty URI. Never fails.
std::optional<std::string_view> attr(const xml::Element& element, std::string_view namespace_uri,
                                     std::string_view local);

// The element is `local` in the style namespace.
bool is(const xml::Element& element, std::string_view local);

// The root of "styles.xml" ("document-styles") or "content.xml"
// ("document-content") in the office namespace (else kInvalidRoot), with a
// first office:version of exactly 1.0 to 1.4 (else Unsupported
// kUnsupportedVersion).
Result<void> root(const xml::Element& element, std::string_view expected);

// A name of 1 to 1,024 bytes, copied; else ResourceLimit kNameLimit.
Result<std::string> name(std::string_view bytes);

// The first table:visibility: "collapse" and "filter" hide, "visible" and
// an absent attribute show, anything else is kInvalidVisibility.
Result<bool> hidden(const xml::Element& element);

// A length with a unit suffix pt, in, cm, mm or pc, from 0 to 10,000 pt,
// in milli-points rounded half away from zero. The failure is a reason
// text: kUnsupportedUnits or kInvalidGeometry.
quillmere::Result<std::uint64_t, std::string> length(std::string_view value);

// The first table-namespace attribute `local` ("1" when absent) as an
// unsigned 32-bit count: the integer reader's texts, kZeroRepeat for 0,
// ResourceLimit kPositionLimit above `maximum`.
Result<std::uint32_t> repeat(const xml::Element& element, std::string_view local, std::uint32_t maximum);

// "true" and "1", "false" and "0"; anything else kInvalidBoolean.
Result<bool> boolean(std::string_view value);

// An ISO 8601 duration of the form [-]P[nY][nM][nD][T[nH][nM][n[.n]S]] with
// at least one component (only seconds take a fraction).
bool duration(std::string_view value);

// A table grid element at `depth` (its number of ancestors) sits in a
// depth-3 table:table, directly or through grouping elements of its own
// family only (rows: table-rows, table-row-group, table-header-rows;
// columns: table-columns, table-column-group, table-header-columns).
bool grid_path(xml::Stack stack, std::size_t depth, bool row_family);

// The stop test of the reader's own loops: a stop is Damaged "Document work
// stopped: {status}".
Result<void> check(const control::WorkControl& work);
// True for such a stop (and for the content handler's own stop test).
bool stop_error(const Error& error);

// ---------------------------------------------------------------- styles

// The style families that carry geometry; every other family is skipped.
enum class Family : std::uint8_t { Table, Row, Column, Cell };
inline constexpr std::size_t kFamilies = 4;

// "table", "table-row", "table-column", "table-cell".
std::optional<Family> family(std::string_view text);

// One declared or resolved set of style properties.
struct Props {
    std::optional<std::uint64_t> width;          // column width, milli-points
    std::optional<std::uint64_t> height;         // row height, milli-points
    std::set<std::string, std::less<>> reasons;  // byte order, each once
    std::optional<bool> optimal_height;
    std::optional<bool> wrap;
    std::optional<bool> display;

    // The reasons joined with "; ", or none without reasons.
    std::optional<std::string> error() const;
    bool operator==(const Props&) const = default;
};

// A named style: its own properties and its parent's name.
struct Definition {
    Props props;
    std::optional<std::string> parent;
};

// The named and default styles of the four families, collected before the
// tables are read and only read afterwards. Resolutions are remembered per
// family and name (the styles no longer change then), so a style used by
// many cells is resolved once.
class Styles {
public:
    Styles();
    ~Styles();
    Styles(Styles&&) noexcept;
    Styles& operator=(Styles&&) noexcept;

    // One event of "styles.xml" or of the first pass over "content.xml";
    // only starts of style:style and style:default-style elements in
    // office:styles or office:automatic-styles, and of their children, act.
    Result<void> collect(const xml::Event& event, xml::Stack stack);

    // The style `name` of the family through its parent chain (the nearer
    // style wins), then the family's default; without a name the default
    // alone (which never fails).
    Result<Props> resolve(Family family, std::optional<std::string_view> name, const control::WorkControl& work) const;
    // The same by reference to the remembered result.
    Result<const Props*> resolved(Family family, std::optional<std::string_view> name,
                                  const control::WorkControl& work) const;
    // `resolved`, a Damaged failure folded into properties whose only
    // reason is its message; other failures are returned.
    Result<const Props*> folded(Family family, std::optional<std::string_view> name,
                                const control::WorkControl& work) const;
    // A cell style's geometry: `folded` for the cell family, as a copy.
    Result<Props> geometry(std::optional<std::string_view> name, const control::WorkControl& work) const;

    std::size_t named_count() const { return named_count_; }
    // Rises with every event that declares or changes a kept style.
    std::uint64_t changes() const { return changes_; }
    const Definition* definition(Family family, std::string_view name) const;
    const Props* default_style(Family family) const;

private:
    struct Memo;
    struct Remembered;
    Result<const Remembered*> entry(Family family, std::optional<std::string_view> name,
                                    const control::WorkControl& work) const;
    Result<Props> walk(Family family, std::optional<std::string_view> name, const control::WorkControl& work) const;
    Result<void> properties(Props& props, const xml::Element& element);

    std::array<std::map<std::string, Definition, std::less<>>, kFamilies> named_;
    std::array<std::optional<Props>, kFamilies> defaults_;
    std::size_t named_count_ = 0;
    std::uint64_t changes_ = 0;
    std::unique_ptr<Memo> memo_;
};

// ---------------------------------------------------------------- tables

// One column position of a table.
struct Column {
    std::uint64_t width = kDefaultColumnWidth;
    bool hidden = false;
    bool wrap = false;
    bool unavailable = false;  // the column's style or default cell style carries a reason
};

// Consecutive rows of one table:table-row.
struct RowGeometry {
    std::uint64_t height = kDefaultRowHeight;
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    bool hidden = false;
};

// The state of one table:table while the content handler reads it.
class Sheet {
public:
    // A table: its name, visibility, default geometry and first reason.
    static Result<Sheet> open(const xml::Element& table, const Styles& styles, const control::WorkControl& work);

    // A table:table-column (before any row).
    Result<void> column(const xml::Element& element, const Styles& styles, const control::WorkControl& work);
    // A table:table-row start and its end (the next row follows its last).
    Result<void> row(const xml::Element& element, const Styles& styles, const control::WorkControl& work);
    Result<void> end_row();
    // A table:table-cell or table:covered-table-cell start, display text
    // inside it, and its end (counted against the workbook's logical cells).
    Result<void> start_cell(const xml::Element& element, const Styles& styles, const control::WorkControl& work);
    bool cell_open() const { return cell_.has_value(); }
    void show_content();
    Result<void> finish_cell(const control::WorkControl& work, std::uint64_t& logical_cells);
    // The reason that replaces any earlier one.
    void reason(std::string_view text) { record_.layout.geometry_reason = std::string(text); }

    // The sheet record with its layout; materialises row and column geometry
    // inside the counted cells, against the workbook's axis count.
    Result<SheetMetrics> finish(const control::WorkControl& work, std::uint64_t& axes) &&;

    const SheetMetrics& record() const { return record_; }

private:
    struct OpenRow {
        std::optional<std::string> default_cell_style;
        std::uint32_t first = 0;
        std::uint32_t last = 0;
        std::uint32_t cell_position = 0;
        bool fixed_height = false;
        bool hidden = false;
        bool counted = false;
    };
    struct OpenCell {
        std::uint32_t first = 0;
        std::uint32_t last = 0;
        std::optional<bool> wrap;
        bool formula = false;
        bool populated = false;
        bool text_value = false;
        bool content = false;
        bool typed = false;
        bool unavailable = false;
    };

    Sheet() = default;
    Result<void> count(const OpenCell& cell, const control::WorkControl& work, std::uint64_t& logical_cells);

    SheetMetrics record_;
    std::vector<Column> columns_;  // kMaxColumns + 1 entries, 0 unused
    std::vector<RowGeometry> row_groups_;
    std::optional<OpenRow> row_;
    std::optional<OpenCell> cell_;
    std::uint32_t defined_columns_ = 0;
    std::uint32_t next_row_ = 1;
};

// ---------------------------------------------------------------- handlers

// "META-INF/manifest.xml": the root must be manifest:manifest; any
// manifest:encryption-data fails PasswordRequired kEncrypted.
struct ManifestHandler {
    Result<void> operator()(const xml::Event& event, xml::Stack stack);
};

// "styles.xml" (root "document-styles") and the first pass over
// "content.xml" (root "document-content"): the root check, then every
// event to `Styles::collect`.
struct StylesHandler {
    Styles& styles;
    std::string_view expected_root;
    Result<void> operator()(const xml::Event& event, xml::Stack stack);
};

// The second pass over "content.xml": the tables of the spreadsheet body.
class ContentHandler {
public:
    ContentHandler(const Styles& styles, const control::WorkControl& work);
    ~ContentHandler();
    Result<void> operator()(const xml::Event& event, xml::Stack stack);
    // True once a table start was handled (style resolutions began).
    bool tables_started() const { return tables_started_; }
    // After the pass: the body, the spreadsheet and no open table must have
    // been seen (else kBodyMissing); the metrics of the finished tables.
    Result<XlsxMetrics> finish() &&;

private:
    Result<void> start(const xml::Element& element, xml::Stack stack);
    Result<void> start_in_sheet(const xml::Element& element, xml::Stack stack);
    Result<void> end(const xml::Element& element, xml::Stack stack);
    void text(std::string_view text, xml::Stack stack);

    const Styles& styles_;
    const control::WorkControl& work_;
    std::optional<Sheet> sheet_;
    std::set<std::string, std::less<>> sheet_names_;
    std::vector<SheetMetrics> sheets_;
    std::uint64_t logical_cells_ = 0;
    std::uint64_t axes_ = 0;
    std::uint32_t physical_cells_ = 0;
    bool body_ = false;
    bool spreadsheet_ = false;
    bool tables_started_ = false;
};

// ---------------------------------------------------------------- reader

// Runs an XML handler over "content.xml": the package's part, or a text.
using ContentSource = std::function<Result<void>(xml::HandlerRef handler)>;

// The first pass (automatic styles, into `styles`, which already holds those
// of "styles.xml") and the second pass (the tables) over "content.xml", with
// the results and errors of two separate passes in that order. Both
// handlers share one read while no style is declared after the first table
// starts (where every style is declared before the body, as applications
// write them); a content failure waits for the end of that read, since an
// XML or style failure anywhere in the part comes first. Should a style
// follow the first table, the tables are read again in a second read.
Result<XlsxMetrics> read_content(const ContentSource& source, Styles& styles, const control::WorkControl& work);

// The whole ODS reader: package, mimetype, manifest, styles, both passes
// over "content.xml". Every failure is an `Error`.
Result<XlsxMetrics> read(const std::filesystem::path& path, const control::WorkControl& work);

}  // namespace quillmere::xlsx::ods
