// The word-processing reader family: DOCX, DOCM, ODT, RTF and DOC bodies laid
// out as fixed-pitch text.
//
// One body reader per format reduces the document to an `office::Body` (its
// text, paragraph gaps, section geometry and what was left out); `read` lays
// that text out on Courier cells of the text profile (a run of spaces hangs
// past the margin instead of wrapping onto new rows) and builds the
// "office-text-layout" page count:
//
//   scan::ReaderOutcome o = office::count_controlled(path, work, profile);
//   auto words = office::body_words(path, work);          // .docx word totals
//
// Body readers: DOCX/DOCM (`word_body`, with the paragraph styles of
// office_styles.h), ODT (`odt_body`), RTF (`rtf::read`, rtf.h) and DOC
// (`doc::read_body`, doc.h).
//
// The element helpers and namespace names that every Office-family XML reader
// shares live in office_common.h, below this module and the style reader.
//
// Rules: content the estimate cannot
// model is refused with a status and a reason, never counted in part; body
// text, paragraph and run buffers stay within 16 MiB; every XML part is read
// under a 16 MiB cap; the work control is tested at every loop and read, and
// a stop found when the read returns replaces whatever it produced.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control.h"
#include "office_common.h"
#include "pages.h"
#include "reader_outcome.h"
#include "status.h"
#include "text.h"
#include "xlsx/package.h"
#include "xlsx/xlsx.h"
#include "xlsx/xml.h"

namespace quillmere::office {

// ---------------------------------------------------------------- names

inline constexpr std::string_view kVbaProject = "http://schemas.microsoft.com/office/2006/relationships/vbaProject";

// ---------------------------------------------------------------- record

inline constexpr std::uint64_t kBodyLimit = 16777216;  // body text, paragraph and run buffers

inline constexpr std::string_view kMethod = "office-text-layout";
inline constexpr std::string_view kVersionProfile = "quillmere-office-text/1";
inline constexpr std::string_view kVersionStyledProfile = "quillmere-office-text/2";
inline constexpr std::string_view kVersionSection = "quillmere-office-text/3";
inline constexpr std::string_view kVersionGaps = "quillmere-office-text/4";
inline constexpr std::string_view kDocBodyReader = "quillmere-doc/1";
inline constexpr std::string_view kStylesBodyReader = "quillmere-docx-styles/1";
inline constexpr std::string_view kParagraphSpacing = "fixed-twip gaps between body paragraphs";
inline constexpr std::string_view kXmlEncoding = "XML UTF-8";

// ---------------------------------------------------------------- messages

inline constexpr std::string_view kBodyLimitMessage = "Office body-text size limit: 16 MiB";
inline constexpr std::string_view kStopped = "Office text processing stopped";
inline constexpr std::string_view kStoppedStatus = "Office text processing stopped: {}";

inline constexpr std::string_view kMacros = "Macros are not executed; macro-generated content is omitted";
inline constexpr std::string_view kOmitHeaders = "Headers, footers or notes omitted from body-text estimate";
inline constexpr std::string_view kOmitWordContent = "Drawings, textboxes, notes, equations or revision content omitted";
inline constexpr std::string_view kOmitTables = "Tables flattened to body paragraphs; cell layout omitted";
inline constexpr std::string_view kOmitHidden = "Hidden text omitted from body-text estimate";
inline constexpr std::string_view kOmitSymbols = "Symbol-font content omitted from body-text estimate";

inline constexpr std::string_view kNoDocument = "Word document relationship missing";
inline constexpr std::string_view kDuplicateDocument = "Duplicate Word document relationship";
inline constexpr std::string_view kDuplicateStyles = "Duplicate Word styles relationship";
inline constexpr std::string_view kWordRoot = "Invalid Word document root";
inline constexpr std::string_view kDuplicateBody = "Duplicate Word body";
inline constexpr std::string_view kNoBody = "Word document body missing";
inline constexpr std::string_view kSectionLocation = "Invalid Word section location";
inline constexpr std::string_view kSectionBreak = "Word section breaks require native pagination; no estimate available";
inline constexpr std::string_view kNestedParagraph = "Nested Word paragraph";
inline constexpr std::string_view kRunLocation = "Invalid Word run location";
inline constexpr std::string_view kRuby = "Word ruby text is unavailable";
inline constexpr std::string_view kDuplicateProperties = "Duplicate Word paragraph properties";
inline constexpr std::string_view kDuplicateStyle = "Duplicate Word paragraph style";
inline constexpr std::string_view kStyleLocation = "Invalid Word paragraph-style location";
inline constexpr std::string_view kBreakLocation = "Unmodeled Word paragraph page-break location";
inline constexpr std::string_view kDuplicateBreak = "Duplicate direct Word page break";
inline constexpr std::string_view kTracked = "Tracked Word paragraph properties require native pagination";
inline constexpr std::string_view kNumbering =
    "Numbering or conditional Word paragraph properties require native pagination";
inline constexpr std::string_view kColumnBreak = "Word column breaks require native pagination";
inline constexpr std::string_view kBreakType = "Invalid Word break type";

inline constexpr std::string_view kOmitOdtHeaders = "Headers or footers omitted from body-text estimate";
inline constexpr std::string_view kOmitOdtContent = "Drawings, textboxes, notes, equations or hidden content omitted";
inline constexpr std::string_view kOdtStylesRoot = "Invalid OpenDocument styles root";
inline constexpr std::string_view kOdtContentRoot = "Invalid OpenDocument content root";
inline constexpr std::string_view kOdtDuplicateBody = "Duplicate OpenDocument text body";
inline constexpr std::string_view kOdtNoBody = "OpenDocument text body missing";
inline constexpr std::string_view kOdtNested = "Nested OpenDocument paragraph";
inline constexpr std::string_view kOdtSpaceCount = "Invalid OpenDocument space count";
inline constexpr std::string_view kOdtBreaks =
    "OpenDocument styles contain page or column breaks; native pagination required";
inline constexpr std::string_view kOdtMasterPage = "OpenDocument master-page selection requires native pagination";
inline constexpr std::string_view kOdtSection = "OpenDocument conditional section visibility requires native evaluation";
inline constexpr std::string_view kOdtHidden = "OpenDocument styles contain hidden text; native visibility required";

// Limitations, in the order the page count lists them.
inline constexpr std::string_view kLimitProfile =
    "Body text only, using the selected assumed text layout; document fonts, styles, margins, columns, spacing, "
    "lists and native pagination are not rendered. Cached page metadata and rendered-page markers are ignored.";
inline constexpr std::string_view kLimitSection =
    "Uses the saved single-section page size and margins. Text widths and line heights are estimated. Cached page "
    "counts are ignored.";
inline constexpr std::string_view kLimitDocParagraphs =
    "Paragraphs use one line boundary; fixed Courier cells approximate glyph widths without shaping. DOC tables, "
    "secondary stories and hidden or deleted content leave pages unavailable; no partial body estimate is returned.";
inline constexpr std::string_view kLimitParagraphs =
    "Paragraphs use one line boundary; fixed Courier cells approximate glyph widths without shaping. Tables flatten "
    "in document order. Drawings, textboxes, equations, notes, headers, footers and hidden or deleted content are "
    "omitted. Empty documents have one estimated page.";
inline constexpr std::string_view kLimitWrap = "Long lines wrap at cell bands rather than word or grapheme boundaries";
inline constexpr std::string_view kLimitLineHeight =
    "Body line height uses the default paragraph style's font size and automatic line spacing. Individual run "
    "sizes, font metrics and paragraph-specific line heights are approximated.";
inline constexpr std::string_view kLimitRtf =
    "RTF 1 body text uses ANSI Windows-1252 and Unicode controls. File limit 4 MiB, decoded body 2 MiB, 128 groups "
    "and 262144 tokens. Unknown visible controls, other font code pages, section/column changes, style "
    "visibility/breaks and dynamic fields remain unavailable; non-body destinations and binary objects are omitted.";
inline constexpr std::string_view kLimitDoc =
    "DOC body text requires validated original Word 97–2007 records, complete main-story character positions, "
    "applied styles and fonts. File and decoded body limits are 16 MiB. Fields, tables, hidden or deleted text, "
    "secondary stories, unsupported formatting and section changes leave pages unavailable. Original document "
    "layout is not rendered.";
inline constexpr std::string_view kLimitStyles =
    "Paragraph page-break-before follows declared document defaults, default/applied paragraph styles, based-on "
    "chains and direct overrides. This strict subset requires explicit style types and bounded identities. Unknown "
    "applied references, cycles, conditional properties, sections and hidden styles leave counts unavailable; "
    "unused inheritance chains are not applied. Other document style/layout properties are not rendered.";

// ---------------------------------------------------------------- body

// The single section of a DOCX body, lengths in twips.
struct SectionGeometry {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> page_size;      // width, height
    std::optional<std::array<std::uint32_t, 4>> margins;                   // left, right, top, bottom
    bool unsupported = false;                                              // set once, never cleared

    // Reads one child of the body-level w:sectPr (pgSz, pgMar, cols).
    void read(const xlsx::xml::Element& element);
    bool operator==(const SectionGeometry&) const = default;
};

// A paragraph gap: the byte length of `text` when the following paragraph
// was appended, and the space before it in twips.
struct Gap {
    std::uint32_t position = 0;
    std::uint32_t twips = 0;
    bool operator==(const Gap&) const = default;
};

// The reduced document every body reader fills.
struct Body {
    std::string text;                              // paragraphs end "\n"; page breaks are form feeds
    std::vector<Gap> gaps;                         // DOCX only, strictly increasing positions
    std::optional<std::string> encoding;           // absent: "XML UTF-8"
    std::optional<std::uint32_t> default_line_twips;  // DOCX only
    std::set<std::string, std::less<>> omissions;  // each text once, in byte order
    std::uint64_t paragraphs = 0;
    std::uint64_t explicit_page_breaks = 0;
    SectionGeometry geometry;                      // DOCX only
    bool styles = false;                           // DOCX only: a styles part was read

    void omit(std::string_view note) {
        if (omissions.find(note) == omissions.end()) omissions.emplace(note);
    }
};

// ---------------------------------------------------------------- entry

// True for the extensions docx, docm, doc, rtf and odt (ASCII case ignored).
bool supports(std::string_view path);

// The reader under the format reader contract: after the read the work
// control is tested again and a stop replaces the result ("Office text
// processing stopped: {}"); a failure gives its status and message, a
// success the page count and the omissions as warnings.
scan::ReaderOutcome count_controlled(const std::filesystem::path& path, const control::WorkControl& work,
                                     const pages::TextProfile& profile);

// The whole measurement: the page count and the omission texts.
xlsx::Result<text::Measured> read(const std::filesystem::path& path, const control::WorkControl& work,
                                  const pages::TextProfile& profile);

// The page count of a body read from a file of the given format ("DOCX",
// "DOCM", "ODT", "RTF", "DOC"), as `read` builds it after the body reader.
xlsx::Result<text::Measured> measure_body(Body body, std::string_view format, const control::WorkControl& work,
                                          const pages::TextProfile& profile);

// The gap layout: text laid out in columns x rows_per_page cells with the
// body's gaps, vertical quantities in fifths of a twip (page height P, line
// unit U). A stop fails with its status and kStopped.
xlsx::Result<text::Layout> paginate_with_gaps(const Body& body, const pages::TextProfile& profile,
                                              std::uint64_t columns, std::uint64_t rows_per_page,
                                              std::uint64_t unit, std::uint64_t page_height,
                                              const control::WorkControl& work);

// Appends when the result stays within 16 MiB, else ResourceLimit
// kBodyLimitMessage and the buffer unchanged.
xlsx::Result<void> append(std::string& buffer, std::string_view text);

// ---------------------------------------------------------------- DOCX

// The target of the package's single "officeDocument" relationship.
xlsx::Result<std::string> word_document(const xlsx::package::Package& package);

// The DOCX body reader.
xlsx::Result<Body> word_body(const xlsx::package::Package& package, const control::WorkControl& work);

// Math, AlternateContent, and the WordprocessingML elements del, moveFrom,
// drawing, pict, object, txbxContent, altChunk and the note and comment
// references: content that contributes no body text.
bool excluded_word(const xlsx::xml::Element& element);

// The words of the main document body of a .docx file.
xlsx::Result<std::uint64_t> body_words(const std::filesystem::path& path, const control::WorkControl& work);

// ---------------------------------------------------------------- ODT

xlsx::Result<Body> odt_body(const xlsx::package::Package& package, const control::WorkControl& work);

// Refuses page or column breaks, master-page selection, conditional section
// visibility and text properties that hide text (a text:display other than
// "true", used or not) on one start element.
xlsx::Result<void> odt_breaks(const xlsx::xml::Element& element);

// MathML, drawing, annotations, notes, ruby text, hidden text and paragraphs,
// tracked changes: content that contributes no body text.
bool excluded_odt(const xlsx::xml::Element& element);

}  // namespace quillmere::office
