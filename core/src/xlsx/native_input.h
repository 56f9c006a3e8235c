// The native Office input gate for Office Open XML packages: proves that a
// DOCX (Word route) or XLSX (spreadsheet route) copy holds only passive,
// known, canonical content before Word or Excel may open it, or names the
// one reason why not.
//
//   auto admitted = xlsx::native_input::check(copy, /*spreadsheet=*/false, work);
//   if (!admitted) return refuse(admitted.error().status, admitted.error().message);
//
// The check runs in a fixed order and stops at the first failure: the
// package inventory (every ZIP entry named canonically, screened for
// payloads, sized), the content types of every part, the relationships
// (closed target table, passive web and mail hyperlinks, reachability),
// the main-part and custom-metadata eligibility, then every typed part in
// ascending name order through the metadata, XML or image screen. Nothing is
// repaired or skipped; the file is read, never written, and nothing of the
// check outlives the call. ".doc" on the Word route goes to the DOC route
// (doc_native.h).
//
// Errors are `xlsx::Error` values in four forms: a refusal (Unsupported,
// "Native Office input unavailable: {reason}", built by `unsupported`),
// damage (Damaged, the text alone), a limit (ResourceLimit, the text alone)
// and the stop (the stop status, "Workbook processing stopped: {status}").
// The work control is tested at entry, before every inventory entry, before
// every typed part, inside the package and XML readers, before every
// metafile record and at exit; a stop seen at exit replaces any result.
//
// Maps and sets are ordered by the bytes of their keys, so which failure is
// reported never depends on hashing. XML parts are read as streams through
// the controlled reader (no tree, no DTD, no entities); memory is bounded by
// the reader's limits and the caps below. Inline drawing packages carried in
// VML "gfxdata" attributes are decoded into an unnamed temporary file and
// checked as packages of their own, two levels deep at most, their expanded
// bytes counted against the file's 64 MiB.
//
// The sources follow the checks: native_input_package.cpp (inventory and
// content types), native_input_relations.cpp (relationships and targets),
// native_input_image.cpp (images and metafiles), native_input_xml.cpp (XML
// content screening), native_input_names.cpp (namespaces, fields, bookmarks,
// pictures), native_input_metadata.cpp (metadata parts and leaves),
// native_input_inline.cpp (inline drawing packages) and native_input.cpp
// (the entry).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "control.h"
#include "office.h"
#include "xlsx/package.h"
#include "xlsx/xlsx.h"
#include "xlsx/xml.h"

namespace quillmere::xlsx::native_input {

// ---------------------------------------------------------------- limits

inline constexpr std::size_t kMaxEntries = 2048;
inline constexpr std::uint64_t kMaxExpanded = 67108864;      // 64 MiB, package and inline packages together
inline constexpr std::size_t kMaxName = 1024;
inline constexpr std::uint64_t kMaxDeclarations = 2097152;   // [Content_Types].xml and relationship parts
inline constexpr std::uint64_t kMaxXmlPart = 16777216;       // 16 MiB
inline constexpr std::uint64_t kMaxImage = 67108864;         // 64 MiB
inline constexpr std::uint64_t kMaxMetadataItem = 1048576;   // custom XML items, comment metadata
inline constexpr std::uint64_t kMaxMetadataRecord = 4096;    // properties, source lists, downrev parts
inline constexpr std::size_t kMaxVectorRecords = 10000;
inline constexpr std::size_t kMaxOpenFields = 32;
inline constexpr std::size_t kMaxInstruction = 4096;
inline constexpr std::size_t kMaxSheets = 256;
inline constexpr std::size_t kMaxPrintAreaText = 65536;
inline constexpr std::size_t kMaxMetadataPairs = 32;
inline constexpr std::size_t kMaxSchemaElements = 34;        // datastoreItem, schemaRefs, 32 schemaRef
inline constexpr std::uint8_t kMaxInlineDepth = 2;
inline constexpr std::size_t kMaxInlineEncoded = 524288;     // 512 KiB of attribute value
inline constexpr std::size_t kMaxInlineParts = 64;

// ---------------------------------------------------------------- messages

// The two refusal prefixes.
inline constexpr std::string_view kRefusalPrefix = "Native Office input unavailable: ";
inline constexpr std::string_view kDocRefusalPrefix = "Native DOC input unavailable: ";

// Refusal reasons (after kRefusalPrefix), then the damage and limit texts,
// grouped by check.
//
// Entry and eligibility.
inline constexpr std::string_view kBinaryOffice =
    "Only checked DOCX/XLSX packages can be opened; binary Office safety is unverified";
inline constexpr std::string_view kMetadataPairs = "Only up to 32 complete custom metadata pairs are supported";
inline constexpr std::string_view kBibliographyWordOnly = "Bibliography metadata is Word-only";
inline constexpr std::string_view kMainType = "Native Office main content type differs or is ambiguous";  // Damaged
inline constexpr std::string_view kDuplicateIdentity = "Duplicate bibliography data-store identity";
inline constexpr std::string_view kCommentsWordOnly = "Comment metadata is Word-only";
// Inventory.
inline constexpr std::string_view kPartLimit = "Native package part limit: 2048";           // ResourceLimit
inline constexpr std::string_view kExpandedLimit = "Native expanded-package limit: 64 MiB";  // ResourceLimit
inline constexpr std::string_view kNoncanonicalName = "Noncanonical or ambiguous native ZIP part name";
inline constexpr std::string_view kPayload = "Active, embedded or opaque native payload";
inline constexpr std::string_view kCollision = "Native ZIP file/directory collision or alias";
// Content types.
inline constexpr std::string_view kInstructions = "XML processing instructions are unavailable";
inline constexpr std::string_view kContentTypeText = "Unexpected content-type text";           // Damaged
inline constexpr std::string_view kContentTypesRoot = "Invalid native content-types root";     // Damaged
inline constexpr std::string_view kNestedDeclarations = "Nested content-type declarations";
inline constexpr std::string_view kUnknownDeclaration = "Unknown content-type declaration";
inline constexpr std::string_view kExtension = "Noncanonical content-type extension";
inline constexpr std::string_view kPartPath = "Content-type part needs a package path";      // Damaged
inline constexpr std::string_view kAbsentPart = "Content-type part is absent or ambiguous";  // Damaged
inline constexpr std::string_view kDeclarationAttributes = "Unknown content-type attributes";
inline constexpr std::string_view kActiveType = "Unvalidated or active content type";
inline constexpr std::string_view kDuplicateDeclaration = "Duplicate content-type declaration";  // Damaged
inline constexpr std::string_view kTypedTrash = "Trash item must not have a content type";      // Damaged
inline constexpr std::string_view kUntyped = "Native package part has no content type";         // Damaged
inline constexpr std::string_view kPartType = "Unvalidated or ambiguous package part type";
// Relationships.
inline constexpr std::string_view kRelationshipPart = "Noncanonical relationship part";
inline constexpr std::string_view kOrphanRelationships = "Orphan relationship part";  // Damaged
inline constexpr std::string_view kMetadataOwner = "Metadata records cannot own relationships";
inline constexpr std::string_view kRelationshipText = "Unexpected relationship text";         // Damaged
inline constexpr std::string_view kRelationshipsRoot = "Invalid native relationships root";  // Damaged
inline constexpr std::string_view kRelationshipStructure = "Unknown relationship structure";
inline constexpr std::string_view kRelationshipIdentity = "Invalid or duplicate relationship identity";  // Damaged
inline constexpr std::string_view kCommentOwner = "Comment metadata needs a Word main-part owner";
inline constexpr std::string_view kTargetMode = "External or unknown relationship target mode";
inline constexpr std::string_view kPersistenceRoot = "Drawing persistence needs its own package root";
inline constexpr std::string_view kThumbnail = "Thumbnail needs a canonical package-root image target";
inline constexpr std::string_view kBookmarkLink = "Only in-document bookmark hyperlinks are eligible";
inline constexpr std::string_view kEscapedTarget = "Escaped relationship aliases are unavailable";
inline constexpr std::string_view kRelationshipTarget = "Missing, active or unvalidated relationship target";
inline constexpr std::string_view kBibliographyScope = "Invalid bibliography relationship scope";
inline constexpr std::string_view kAmbiguousMain = "Ambiguous native main-document relationship";             // Damaged
inline constexpr std::string_view kMainLinks = "Native main-document relationship missing or duplicated";    // Damaged
inline constexpr std::string_view kOrphanBibliography = "Orphan, shared or ambiguous bibliography part";
inline constexpr std::string_view kUnreferenced = "Unreferenced native package payload";
// Images and metafiles.
inline constexpr std::string_view kImageBytes = "Native image type does not match supported bytes";
inline constexpr std::string_view kEmfFraming = "Invalid native EMF framing";                  // Damaged
inline constexpr std::string_view kWmfFraming = "Invalid native WMF framing";                  // Damaged
inline constexpr std::string_view kRecordExtent = "Invalid native vector record extent";       // Damaged
inline constexpr std::string_view kRecordLimit = "Native vector record/trailing-data limit";   // ResourceLimit
inline constexpr std::string_view kVectorEnd = "Native vector EOF/record count differs";       // Damaged
inline constexpr std::string_view kVectorCommand = "Vector escape, raster, profile or unknown command";
inline constexpr std::string_view kVectorPen = "Vector bitmap pen payload is unavailable";
inline constexpr std::string_view kVectorComment = "Only an internal framed WMF vector comment is supported";
inline constexpr std::string_view kWmfRecord = "WMF escape or raster payload is unavailable";
// XML content screening.
inline constexpr std::string_view kUnknownPayload = "Unknown XML payload";
inline constexpr std::string_view kUnclosedField = "Unclosed pagination field";
inline constexpr std::string_view kUnconsumedLink = "Unconsumed or unclosed passive hyperlink";
inline constexpr std::string_view kAreaSheet = "Print area has no local worksheet";  // Damaged
inline constexpr std::string_view kAreaExpression = "Ambiguous or dynamic print-area expression";
inline constexpr std::string_view kLinkRuns = "Passive hyperlinks contain text runs only";
inline constexpr std::string_view kLinkOwner = "Passive relationship needs a same-part text hyperlink";
inline constexpr std::string_view kStoryCrossing = "Local layout field crosses its paragraph/story";
inline constexpr std::string_view kMarkerChildren = "Field marker/instruction children are unavailable";
inline constexpr std::string_view kLeafChildren = "Metadata extension children are unavailable";
inline constexpr std::string_view kDpiNamespace = "Image DPI setting namespace differs";
inline constexpr std::string_view kRootOrNamespace = "Unknown XML payload root or namespace";
inline constexpr std::string_view kActiveFeature = "Active, linked or unvalidated XML feature";
inline constexpr std::string_view kFormulas = "Spreadsheet formulas need a separate native safety policy";
inline constexpr std::string_view kPropertyPayload = "Opaque or unvalidated property payload";
inline constexpr std::string_view kSheetLimit = "Native sheet limit: 256";  // ResourceLimit
inline constexpr std::string_view kPrintAreaName = "Only static local print-area names are eligible";
inline constexpr std::string_view kFieldOutsideStory = "Pagination field outside a Word story";
inline constexpr std::string_view kFieldSpelling = "Invalid field element spelling";
inline constexpr std::string_view kSimpleField = "Only simple paragraph-contained pagination fields are eligible";
inline constexpr std::string_view kInstructionFrame = "Unframed pagination instruction text";
inline constexpr std::string_view kFieldMarker = "Invalid pagination field marker";
inline constexpr std::string_view kNestedMarker = "Nested or invalid pagination field marker";
inline constexpr std::string_view kFieldParagraph = "Pagination field needs a paragraph";
inline constexpr std::string_view kOrphanSeparator = "Orphan field separator";
inline constexpr std::string_view kFieldSeparator = "Invalid pagination field code/separator";
inline constexpr std::string_view kOrphanEnd = "Orphan field end";
inline constexpr std::string_view kFieldCode = "Only pure pagination field codes are eligible";
inline constexpr std::string_view kExecutionHook = "Document-supplied execution hook is unavailable";
inline constexpr std::string_view kInlineOwner = "Unrecognized inline drawing package owner";
inline constexpr std::string_view kAttributeNamespace = "Unknown XML attribute namespace";
inline constexpr std::string_view kDestination = "Unvalidated inline XML destination";
inline constexpr std::string_view kReference = "XML relationship reference is unconfirmed";  // Damaged
inline constexpr std::string_view kLinkText = "Passive hyperlink needs displayed text";
inline constexpr std::string_view kParagraphCrossing = "Pagination field crosses its paragraph/story";
inline constexpr std::string_view kUnbalancedSimple = "Unbalanced simple field";
inline constexpr std::string_view kPageMarkerText = "Rendered page marker must be empty";
inline constexpr std::string_view kProofingText = "Proofing marker must be empty";
inline constexpr std::string_view kLinkTextRun = "Passive hyperlink text needs a text run";
inline constexpr std::string_view kOrphanInstruction = "Orphan local layout instruction";
inline constexpr std::string_view kInstructionLimit = "Local layout instruction exceeds 4096 bytes";
inline constexpr std::string_view kDpiText = "Image DPI setting must be an empty leaf";
inline constexpr std::string_view kLeafText = "Metadata extension payload text is unavailable";
inline constexpr std::string_view kPrintAreaLimit = "Native print-area text limit";  // ResourceLimit
// Metadata parts.
inline constexpr std::string_view kCustomMetadata = "Unknown, active or external custom metadata";
inline constexpr std::string_view kUnqualifiedText = "Unqualified custom metadata must be empty";
inline constexpr std::string_view kMetadataInstructions = "Metadata processing instructions are unavailable";
inline constexpr std::string_view kBibliography = "Only checked empty APA bibliography metadata is eligible";
inline constexpr std::string_view kBibliographyText = "Bibliography payload text is unavailable";
inline constexpr std::string_view kBibliographyInstructions = "Bibliography processing instructions are unavailable";
inline constexpr std::string_view kIncompleteBibliography = "Incomplete bibliography metadata";
inline constexpr std::string_view kCommentType = "Unknown comment metadata type";
inline constexpr std::string_view kCommentRecord = "Unknown or non-scalar comment metadata";
inline constexpr std::string_view kCommentText = "Comment metadata must contain scalar records only";
inline constexpr std::string_view kCommentInstructions = "Comment metadata instructions are unavailable";
inline constexpr std::string_view kLeafRoot = "Metadata extension is not a part root";
inline constexpr std::string_view kLeafShape = "Unvalidated metadata extension shape or value";
inline constexpr std::string_view kDownrev = "Unknown or non-scalar standalone downrev metadata";
inline constexpr std::string_view kDownrevText = "Standalone downrev payload text is unavailable";
inline constexpr std::string_view kDownrevInstructions = "Standalone downrev instructions are unavailable";
// DOC theme and colour map.
inline constexpr std::string_view kThemeLimit = "DOC theme package limit: 16 MiB";
inline constexpr std::string_view kThemeShape = "DOC theme requires one manager, one theme and their relationships";
inline constexpr std::string_view kThemeOwners = "DOC theme relationship ownership differs";
inline constexpr std::string_view kThemeManagerEmpty = "DOC theme manager must be empty";
inline constexpr std::string_view kThemeManagerText = "DOC theme manager text";
inline constexpr std::string_view kThemeManagerInstruction = "DOC theme manager instruction";
inline constexpr std::string_view kColorMapLimit = "DOC color-map limit: 4096 bytes";
inline constexpr std::string_view kColorMapValue = "Unknown DOC color-map structure or value";
inline constexpr std::string_view kColorMapText = "DOC color-map text";
inline constexpr std::string_view kColorMapInstruction = "DOC color-map instruction";
// Inline drawing packages.
inline constexpr std::string_view kInlineLimit = "Inline drawing package depth/encoded-size limit";  // ResourceLimit
inline constexpr std::string_view kInlineParts = "Inline drawing package part limit";                // ResourceLimit
inline constexpr std::string_view kInlineExpanded = "Native expanded package/drawing limit";         // ResourceLimit
inline constexpr std::string_view kPersistence = "Only internal DrawingML persistence packages are supported";
inline constexpr std::string_view kDownrevRelationship = "Standalone downrev needs one root metadata relationship";

// ---------------------------------------------------------------- names

// Namespace URIs, each a published path completed with its publisher's host:
// ECMA-376 Transitional and the Open Packaging Conventions
// (schemas.openxmlformats.org), ECMA-376 Strict (purl.oclc.org), the Office
// extensions (schemas.microsoft.com), W3C and Dublin Core, and the VML URNs.
// Where the package and XML readers already name a URI, this table names
// their constant.
namespace uri {

// ECMA-376 Transitional.
inline constexpr std::string_view kW = office::kWordMain;
inline constexpr std::string_view kS = xml::kSpreadsheetMain;
inline constexpr std::string_view kA = "http://schemas.openxmlformats.org/drawingml/2006/main";
inline constexpr std::string_view kPicture = "http://schemas.openxmlformats.org/drawingml/2006/picture";
inline constexpr std::string_view kChart = "http://schemas.openxmlformats.org/drawingml/2006/chart";
inline constexpr std::string_view kWordDrawing = "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing";
inline constexpr std::string_view kSheetDrawing = "http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing";
inline constexpr std::string_view kRelationships = kOfficeRelationships;
inline constexpr std::string_view kMath = office::kMath;
inline constexpr std::string_view kVt = "http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes";
inline constexpr std::string_view kExtended = "http://schemas.openxmlformats.org/officeDocument/2006/extended-properties";
inline constexpr std::string_view kCustom = "http://schemas.openxmlformats.org/officeDocument/2006/custom-properties";
inline constexpr std::string_view kCustomXml = "http://schemas.openxmlformats.org/officeDocument/2006/customXml";
inline constexpr std::string_view kBibliography = "http://schemas.openxmlformats.org/officeDocument/2006/bibliography";
// Open Packaging Conventions and markup compatibility (ECMA-376 Parts 2, 3).
inline constexpr std::string_view kContentTypes = "http://schemas.openxmlformats.org/package/2006/content-types";
inline constexpr std::string_view kPackageRelationships = xlsx::kPackageRelationships;
inline constexpr std::string_view kCore = "http://schemas.openxmlformats.org/package/2006/metadata/core-properties";
inline constexpr std::string_view kCompatibility = office::kMarkupCompatibility;
// ECMA-376 Strict.
inline constexpr std::string_view kWStrict = office::kWordMainStrict;
inline constexpr std::string_view kSStrict = xml::kSpreadsheetMainStrict;
inline constexpr std::string_view kAStrict = "http://purl.oclc.org/ooxml/drawingml/main";
inline constexpr std::string_view kPictureStrict = "http://purl.oclc.org/ooxml/drawingml/picture";
inline constexpr std::string_view kWordDrawingStrict = "http://purl.oclc.org/ooxml/drawingml/wordprocessingDrawing";
inline constexpr std::string_view kRelationshipsStrict = kOfficeRelationshipsStrict;
inline constexpr std::string_view kMathStrict = office::kMathStrict;
inline constexpr std::string_view kVtStrict = "http://purl.oclc.org/ooxml/officeDocument/docPropsVTypes";
inline constexpr std::string_view kExtendedStrict = "http://purl.oclc.org/ooxml/officeDocument/extendedProperties";
// VML and its Office and Word extensions (ECMA-376 Part 4).
inline constexpr std::string_view kVml = "urn:schemas-microsoft-com:vml";
inline constexpr std::string_view kOffice = "urn:schemas-microsoft-com:office:office";
inline constexpr std::string_view kVmlWord = "urn:schemas-microsoft-com:office:word";
// W3C and Dublin Core.
inline constexpr std::string_view kXml = xml::kXmlNamespace;
inline constexpr std::string_view kXsi = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr std::string_view kXsd = "http://www.w3.org/2001/XMLSchema";
inline constexpr std::string_view kDcTerms = "http://purl.org/dc/terms/";
inline constexpr std::string_view kDcElements = "http://purl.org/dc/elements/1.1/";
// Office extensions.
inline constexpr std::string_view kW14 = "http://schemas.microsoft.com/office/word/2010/wordml";
inline constexpr std::string_view kW15 = "http://schemas.microsoft.com/office/word/2012/wordml";
inline constexpr std::string_view kW16Cid = "http://schemas.microsoft.com/office/word/2016/wordml/cid";
inline constexpr std::string_view kWp14 = "http://schemas.microsoft.com/office/word/2010/wordprocessingDrawing";
inline constexpr std::string_view kWps = "http://schemas.microsoft.com/office/word/2010/wordprocessingShape";
inline constexpr std::string_view kWpg = "http://schemas.microsoft.com/office/word/2010/wordprocessingGroup";
inline constexpr std::string_view kWpc = "http://schemas.microsoft.com/office/word/2010/wordprocessingCanvas";
inline constexpr std::string_view kA14 = "http://schemas.microsoft.com/office/drawing/2010/main";
inline constexpr std::string_view kA16 = "http://schemas.microsoft.com/office/drawing/2014/main";
inline constexpr std::string_view kThm15 = "http://schemas.microsoft.com/office/thememl/2012/main";
// Custom metadata namespaces (see `metadata_namespace`).
inline constexpr std::string_view kTaxonomy = "Microsoft.SharePoint.Taxonomy.ContentTypeSync";
inline constexpr std::string_view kCoverPage = "http://schemas.microsoft.com/office/2006/coverPageProps";
inline constexpr std::string_view kMetaProperties = "http://schemas.microsoft.com/office/2006/metadata/properties";
inline constexpr std::string_view kContentTypeForms = "http://schemas.microsoft.com/sharepoint/v3/contenttype/forms";
inline constexpr std::string_view kMetaContentType = "http://schemas.microsoft.com/office/2006/metadata/contentType";
inline constexpr std::string_view kMetaAttributes =
    "http://schemas.microsoft.com/office/2006/metadata/properties/metaAttributes";

// Relationship types outside the officeDocument bases.
inline constexpr std::string_view kThumbnailType =
    "http://schemas.openxmlformats.org/package/2006/relationships/metadata/thumbnail";
inline constexpr std::string_view kCoreType =
    "http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties";
inline constexpr std::string_view kDownRevType = "http://schemas.microsoft.com/office/2006/relationships/downRev";
inline constexpr std::string_view kGraphicFrameDocType =
    "http://schemas.microsoft.com/office/2006/relationships/graphicFrameDoc";
inline constexpr std::string_view kStylesWithEffectsType =
    "http://schemas.microsoft.com/office/2007/relationships/stylesWithEffects";
inline constexpr std::string_view kCommentsExtendedType =
    "http://schemas.microsoft.com/office/2011/relationships/commentsExtended";
inline constexpr std::string_view kCommentsIdsType = "http://schemas.microsoft.com/office/2016/09/relationships/commentsIds";

}  // namespace uri

// Content types the checks name.
inline constexpr std::string_view kRelationshipsType = "application/vnd.openxmlformats-package.relationships+xml";
inline constexpr std::string_view kCustomXmlType = "application/xml";
inline constexpr std::string_view kCustomXmlPropertiesType =
    "application/vnd.openxmlformats-officedocument.customXmlProperties+xml";
inline constexpr std::string_view kThemeManagerType = "application/vnd.openxmlformats-officedocument.themeManager+xml";
inline constexpr std::string_view kWordMainType =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml";
inline constexpr std::string_view kSheetMainType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml";
inline constexpr std::string_view kSheetStylesType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml";
inline constexpr std::string_view kCommentsIdsType =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.commentsIds+xml";
inline constexpr std::string_view kCommentsExtendedType =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.commentsExtended+xml";
inline constexpr std::string_view kDownRevContentType = "application/vnd.ms-office.DrsDownRev+xml";
inline constexpr std::string_view kPersistenceContentType = "application/vnd.ms-office.DrsE2oDoc+xml";

// ---------------------------------------------------------------- results

// The inventory: every ordinary file entry's name as stored.
using Inventory = std::set<std::string, std::less<>>;
// Part name -> content type (every part but "[Content_Types].xml" and untyped trash items).
using PartTypes = std::map<std::string, std::string, std::less<>>;

// The relationships of one source part.
struct PartRelations {
    std::set<std::string, std::less<>> ids;       // every relationship's Id
    std::set<std::string, std::less<>> external;  // the Ids of its admitted external hyperlinks

    bool operator==(const PartRelations&) const = default;
};
// Source part name ("" for the package root) -> its relationships.
using Relations = std::map<std::string, PartRelations, std::less<>>;

// The root element an XML content type must have.
struct Root {
    std::string_view local;
    std::string_view namespace_;

    bool operator==(const Root&) const = default;
};

// The root, record and namespace of a comment metadata part.
struct CommentTable {
    std::string_view root;
    std::string_view record;
    std::string_view namespace_;
};

// ---------------------------------------------------------------- error forms

// Unsupported, "Native Office input unavailable: {reason}".
Error unsupported(std::string_view reason);

// ---------------------------------------------------------------- inventory and content types

// Every entry of the package checked, in central-directory order; the names
// of its ordinary file entries. The spreadsheet route refuses directories.
Result<Inventory> native_parts(const package::Package& package, bool spreadsheet, const control::WorkControl& control);
// 1..1024 ASCII bytes, no "#%:?\", no control character, "/"-separated
// segments that are non-empty, not "." or "..", not ending in "." or space,
// whose stem is no reserved device name.
bool canonical(std::string_view name);
// Exactly 8 ASCII hexadecimal digits (either case), as a number.
std::optional<std::uint32_t> hex32(std::string_view text);
// A 38-byte braced, hyphenated GUID, either case.
bool guid(std::string_view text);

// "[Content_Types].xml" read strictly and every inventory part typed; theme
// mode also admits the theme manager type.
Result<PartTypes> types(const package::Package& package, const Inventory& inventory, bool theme);
std::optional<Root> root_type(std::string_view content_type);
bool known_content(std::string_view content_type);

// ---------------------------------------------------------------- relationships

// Every relationship part read and every link admitted against the closed
// target table; then one main link (when `main_part` is given), complete
// custom XML pairs and every part reachable from the package root.
Result<Relations> relationships(const package::Package& package, const PartTypes& part_types,
                                const std::optional<std::string>& main_part, bool theme);
bool relation_matches(std::string_view relationship_type, std::string_view content_type);
bool passive_http_target(std::string_view target);
bool passive_mailto_target(std::string_view target);
// On the local name of an attribute, ASCII letter case ignored.
bool destination_attribute(std::string_view name);
bool execution_attribute(std::string_view name);

// ---------------------------------------------------------------- images

bool image_content(std::string_view content_type);
// PNG, GIF and JPEG by signature; WMF and EMF through `screen_vector`, on the Word route only.
Result<void> inspect_image(const package::Package& package, std::string_view part, std::string_view content_type,
                           bool spreadsheet, const control::WorkControl& control);
// Walks every record of an EMF (`emf`) or WMF stream and admits only framed,
// self-contained drawing commands; the WMF inside an EMF comment too.
Result<void> screen_vector(std::string_view bytes, bool emf, const control::WorkControl& control);

// ---------------------------------------------------------------- XML content screening

// One XML part screened event by event. `depth` counts the inline drawing
// packages around the part; `expanded` is the caller's running total of
// expanded bytes, which inline drawing packages increase.
Result<void> inspect_xml(const package::Package& package, std::string_view part, std::string_view content_type,
                         const Relations& relations, bool spreadsheet, const control::WorkControl& control,
                         std::uint8_t depth, std::uint64_t& expanded);

// ---------------------------------------------------------------- fields, bookmarks, pictures

bool pagination_code(std::string_view instruction);
bool toc_field(std::string_view instruction);
// Exactly one WordprocessingML attribute `name`, no repeated local name, and
// only `name`, `fldLock` or `dirty` (with an on/off word) in that namespace.
bool field_attributes(const xml::Element& element, std::string_view name);
std::optional<std::string_view> field_attribute(const xml::Element& element, std::string_view name);
bool bookmark_name(std::string_view name);
bool word_story(std::string_view content_type);
// `element` at `position` (its number of ancestors, `ancestors` root first).
bool picture_element(const xml::Element& element, xml::Stack ancestors, std::size_t position);

// ---------------------------------------------------------------- namespaces and forbidden names

// The six Strict URIs mapped to their Transitional twins; others unchanged.
std::string_view normal_namespace(std::string_view uri);
bool same_namespace(std::string_view a, std::string_view b);
// The 22 allowed namespaces, after normalization (`namespace` in the
// checks' own vocabulary, a keyword here).
bool allowed_namespace(std::string_view uri);
bool word_layout_namespace(std::string_view uri);
// On the local name of an element, ASCII letter case ignored.
bool forbidden_xml(std::string_view name);

// ---------------------------------------------------------------- metadata

// A custom XML item (`datastore` false) or its data-store properties part
// (`datastore` true); the properties part's identity, ASCII-lowered.
Result<std::optional<std::string>> inspect_metadata(const package::Package& package, std::string_view part,
                                                    bool datastore);
Result<std::optional<std::string>> inspect_bibliography(const package::Package& package, std::string_view part,
                                                        bool datastore);
std::optional<CommentTable> comment_metadata(std::string_view content_type);
Result<void> inspect_comment_metadata(const package::Package& package, std::string_view part,
                                      std::string_view content_type);
Result<void> inspect_downrev_metadata(const package::Package& package, std::string_view part);
bool metadata_namespace(std::string_view uri);
bool metadata_leaf(const xml::Element& element);
// False for an element that is no metadata leaf, true for an admitted leaf,
// a refusal for a leaf in a refused place or shape.
Result<bool> checked_metadata_leaf(const xml::Element& element, xml::Stack ancestors);
bool passive_link_metadata(std::string_view namespace_uri, std::string_view local, std::string_view value);

// ---------------------------------------------------------------- inline drawing packages

Result<void> inspect_graphic_data(std::string_view value, const control::WorkControl& control, std::uint8_t depth,
                                  std::uint64_t& expanded);

// ---------------------------------------------------------------- DOC theme and colour map

// The theme package of a DOC (one empty manager, one theme screened as a
// Word part, their two relationship parts) and its colour-scheme mapping
// (one clrMap with the twelve standard mappings).
Result<void> doc_theme(std::string_view package_bytes, const control::WorkControl& control);
Result<void> doc_color_map(std::string_view clr_map, const control::WorkControl& control);

// ---------------------------------------------------------------- entry

// Custom metadata pairs, the Word-only rule and the one main part; the main part's name.
Result<std::string> eligible(const PartTypes& part_types, bool spreadsheet);
// The gate: success when the copy at `path` is admitted on its route.
Result<void> check(const std::filesystem::path& path, bool spreadsheet, const control::WorkControl& control);

}  // namespace quillmere::xlsx::native_input
