// Page counts and the profiles that steer counting.
//
// PageCount is the one record of a file's pages, whoever measured them, with
// the basis it rests on, the method and its version, the profile used, the
// method's limitations and the supporting facts. The profiles are small
// versioned records read strictly from JSON and checked by validate(), whose
// messages are the fixed sentences callers report. PageLedger sums page
// counts by basis.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "office_render.h"
#include "policies.h"
#include "base/result.h"

namespace quillmere::pages {

// ---------------------------------------------------------------- page count

// On what a count rests. JSON: "counted", "rendered", "estimated", "assigned".
enum class PageBasis : std::uint8_t { Counted, Rendered, Estimated, Assigned };
std::string_view basis_name(PageBasis basis);
json::Outcome read_json(json::Reader in, PageBasis& out);
void write_json(json::Writer& w, PageBasis basis);

inline constexpr std::string_view kPdfMethod = "pdf-document";
inline constexpr std::string_view kExtensionMethod = "extension-assignment";
inline constexpr std::string_view kExtensionMethodVersion = "quillmere-extension/1";
inline constexpr std::string_view kExtensionLimitation =
    "Explicit assignment; the format provider was skipped and content was not measured";

struct PageCount {
    std::uint64_t pages = 0;                 // "pages"
    PageBasis basis = PageBasis::Counted;    // "basis"
    std::string method;                      // "method"
    std::string method_version;              // "methodVersion"
    json::Value profile;                     // "profile": any JSON value
    std::vector<std::string> limitations;    // "limitations"
    json::Value supporting;                  // "supporting": any JSON value

    // A PDF document count: basis counted, method "pdf-document", the PDF
    // library's version text (pdf::version) as method version, profile
    // {"kind":"pdf","version":1}, no limitations, empty supporting object.
    static PageCount pdf(std::uint64_t pages, std::string library_version);

    // The count an extension rule assigns: 1 page for onePage, the rule's
    // pages for assigned; none for uncounted and sourceText rules.
    static std::optional<PageCount> extension_assignment(const policies::ExtensionRule& rule);

    // Method "extension-assignment", or a profile object of kind "extensionRule".
    bool is_extension_assignment() const;

    // None when the count is acceptable, else one short message.
    std::optional<std::string> validate() const;

    // Always through a value tree: the text lists keys in byte order.
    json::Value to_json_value() const;
    std::string to_json_text() const;
    // All seven keys required, unknown keys ignored, the array form accepted.
    static json::ReadResult<PageCount> from_json_value(const json::Value& value);
    static json::ReadResult<PageCount> from_json_text(std::string_view text);

    static json::Outcome read_json(json::Reader in, PageCount& out);
    void write_json(json::Writer& w) const;
    bool operator==(const PageCount&) const = default;
};

// ---------------------------------------------------------------- text page

// Columns (cells per line) and rows (lines per page) of a text page.
struct TextCapacity {
    std::uint64_t columns = 0;
    std::uint64_t rows = 0;
    bool operator==(const TextCapacity&) const = default;
};

inline constexpr std::string_view kInvalidTextProfile = "Choose valid source-text paper, margins, font, spacing and tabs";
inline constexpr std::string_view kNoPrintableArea = "Text settings leave no printable area";

// The page on which every text-layout reader lays text out.
struct TextProfile {
    std::uint32_t version = 1;                // "version"
    std::uint32_t paper_width_points = 612;   // "paperWidthPoints"
    std::uint32_t paper_height_points = 792;  // "paperHeightPoints"
    std::uint32_t margin_points = 72;         // "marginPoints"
    std::uint32_t font_size_points = 10;      // "fontSizePoints"
    std::uint32_t line_spacing_percent = 120; // "lineSpacingPercent"
    std::uint32_t tab_width = 4;              // "tabWidth"
    bool wrap = true;                         // "wrap"
    bool count_words = true;                  // "countWords" (true when missing)

    // None, kInvalidTextProfile or kNoPrintableArea.
    std::optional<std::string> validate() const;

    // Fixed-pitch cells of 0.6 x font size; rows of font size x spacing / 100.
    // Integer arithmetic, truncating. Meant for validated profiles; a zero
    // font size or spacing gives 0 rather than dividing by zero.
    constexpr TextCapacity capacity() const noexcept {
        const std::uint64_t margins = 2 * std::uint64_t{margin_points};
        const std::uint64_t width = paper_width_points > margins ? paper_width_points - margins : 0;
        const std::uint64_t height = paper_height_points > margins ? paper_height_points - margins : 0;
        const std::uint64_t cell = std::uint64_t{font_size_points} * 600;
        const std::uint64_t row = std::uint64_t{font_size_points} * line_spacing_percent;
        return TextCapacity{cell == 0 ? 0 : width * 1000 / cell, row == 0 ? 0 : height * 100 / row};
    }

    std::string to_json_text() const;
    json::Value to_json_value() const;
    static json::ReadResult<TextProfile> from_json_text(std::string_view text);
    static json::ReadResult<TextProfile> from_json_value(const json::Value& value);

    static json::Outcome read_json(json::Reader in, TextProfile& out);
    void write_json(json::Writer& w) const;
    bool operator==(const TextProfile&) const = default;
};

// ---------------------------------------------------------------- word, image, presentation, delimited

// "legacyBodyEstimate" or "localLayoutRender".
enum class WordMode : std::uint8_t { LegacyBodyEstimate, LocalLayoutRender };
std::string_view word_mode_name(WordMode mode);
json::Outcome read_json(json::Reader in, WordMode& out);
void write_json(json::Writer& w, WordMode mode);

inline constexpr std::string_view kUseWordProfile1 = "Use Word profile 1";

// No validate(): callers test version == 1 and refuse with kUseWordProfile1.
struct WordProfile {
    std::uint32_t version = 1;                    // "version"
    WordMode mode = WordMode::LegacyBodyEstimate;  // "mode"

    std::string to_json_text() const;
    json::Value to_json_value() const;
    static json::ReadResult<WordProfile> from_json_text(std::string_view text);
    static json::ReadResult<WordProfile> from_json_value(const json::Value& value);

    static json::Outcome read_json(json::Reader in, WordProfile& out);
    void write_json(json::Writer& w) const;
    bool operator==(const WordProfile&) const = default;
};

// "fitOnePage" or "uncounted".
enum class StillImagePolicy : std::uint8_t { FitOnePage, Uncounted };
std::string_view still_image_name(StillImagePolicy policy);
json::Outcome read_json(json::Reader in, StillImagePolicy& out);
void write_json(json::Writer& w, StillImagePolicy policy);

inline constexpr std::string_view kUseImageProfile1 = "Use image profile 1";

// No validate(): callers test version == 1 and refuse with kUseImageProfile1.
struct ImageProfile {
    std::uint32_t version = 1;                               // "version"
    StillImagePolicy still_images = StillImagePolicy::FitOnePage;  // "stillImages"

    std::string to_json_text() const;
    json::Value to_json_value() const;
    static json::ReadResult<ImageProfile> from_json_text(std::string_view text);
    static json::ReadResult<ImageProfile> from_json_value(const json::Value& value);

    static json::Outcome read_json(json::Reader in, ImageProfile& out);
    void write_json(json::Writer& w) const;
    bool operator==(const ImageProfile&) const = default;
};

inline constexpr std::string_view kInvalidPresentationProfile =
    "Use presentation profile 1 with 1/2/3/4/6/9 slides per page; notes need one slide per page";

struct PresentationProfile {
    std::uint32_t version = 1;       // "version"
    bool include_hidden = false;     // "includeHidden"
    std::uint8_t slides_per_page = 1;  // "slidesPerPage": 1, 2, 3, 4, 6 or 9
    bool notes_pages = false;        // "notesPages": only with one slide per page

    // None or kInvalidPresentationProfile.
    std::optional<std::string> validate() const;

    std::string to_json_text() const;
    json::Value to_json_value() const;
    static json::ReadResult<PresentationProfile> from_json_text(std::string_view text);
    static json::ReadResult<PresentationProfile> from_json_value(const json::Value& value);

    static json::Outcome read_json(json::Reader in, PresentationProfile& out);
    void write_json(json::Writer& w) const;
    bool operator==(const PresentationProfile&) const = default;
};

// "sourceText" or "table".
enum class DelimitedMode : std::uint8_t { SourceText, Table };
std::string_view delimited_mode_name(DelimitedMode mode);
json::Outcome read_json(json::Reader in, DelimitedMode& out);
void write_json(json::Writer& w, DelimitedMode mode);

inline constexpr std::string_view kInvalidDelimitedProfile = "Choose table profile 1 and 1–200 column cells";

struct DelimitedProfile {
    std::uint32_t version = 1;                       // "version"
    DelimitedMode mode = DelimitedMode::SourceText;  // "mode"
    std::uint32_t column_width_cells = 20;           // "columnWidthCells": 1..200

    // None or kInvalidDelimitedProfile (whatever the mode).
    std::optional<std::string> validate() const;

    std::string to_json_text() const;
    json::Value to_json_value() const;
    static json::ReadResult<DelimitedProfile> from_json_text(std::string_view text);
    static json::ReadResult<DelimitedProfile> from_json_value(const json::Value& value);

    static json::Outcome read_json(json::Reader in, DelimitedProfile& out);
    void write_json(json::Writer& w) const;
    bool operator==(const DelimitedProfile&) const = default;
};

// ---------------------------------------------------------------- spreadsheets

inline constexpr std::string_view kInvalidSpreadsheetProfile = "Choose valid spreadsheet paper, margins and scale";
inline constexpr std::string_view kUseCountingProfile1 = "Use spreadsheet counting profile 1";
inline constexpr std::string_view kInvalidSheetNames = "Select 1–256 distinct valid sheet names";

// The print settings under which printed pages of a workbook are estimated.
struct SpreadsheetProfile {
    std::uint32_t version = 1;                // "version"
    bool saved_print_layout = false;          // "savedPrintLayout"
    std::uint32_t paper_width_points = 612;   // "paperWidthPoints"
    std::uint32_t paper_height_points = 792;  // "paperHeightPoints"
    std::uint32_t margin_points = 72;         // "marginPoints"
    std::uint32_t scale_percent = 100;        // "scalePercent"
    bool include_hidden = false;              // "includeHidden"

    // None or kInvalidSpreadsheetProfile.
    std::optional<std::string> validate() const;

    std::string to_json_text() const;
    json::Value to_json_value() const;
    static json::ReadResult<SpreadsheetProfile> from_json_text(std::string_view text);
    static json::ReadResult<SpreadsheetProfile> from_json_value(const json::Value& value);

    static json::Outcome read_json(json::Reader in, SpreadsheetProfile& out);
    void write_json(json::Writer& w) const;
    bool operator==(const SpreadsheetProfile&) const = default;
};

// How spreadsheet files are counted. JSON tagged by "mode" ("estimate",
// "localOfficeLayout", "onePagePerTab"), written first.
struct SpreadsheetCountingProfile {
    enum class Mode : std::uint8_t { Estimate, LocalOfficeLayout, OnePagePerTab };
    Mode mode = Mode::Estimate;
    std::uint32_t version = 1;             // "version": every mode
    office_render::SheetSelection sheets;  // "sheets": LocalOfficeLayout, OnePagePerTab
    office_render::PrintAreaPolicy print_areas =
        office_render::PrintAreaPolicy::SavedPrintAreasOrNativePrintRange;  // "printAreas": LocalOfficeLayout

    static SpreadsheetCountingProfile estimate(std::uint32_t version = 1);
    static SpreadsheetCountingProfile local_office_layout(std::uint32_t version, office_render::SheetSelection sheets,
                                                          office_render::PrintAreaPolicy print_areas);
    static SpreadsheetCountingProfile one_page_per_tab(std::uint32_t version, office_render::SheetSelection sheets);

    // None, kUseCountingProfile1 or kInvalidSheetNames.
    std::optional<std::string> validate() const;
    // True for a valid LocalOfficeLayout profile of version 1.
    bool native() const;

    std::string to_json_text() const;
    json::Value to_json_value() const;
    static json::ReadResult<SpreadsheetCountingProfile> from_json_text(std::string_view text);
    static json::ReadResult<SpreadsheetCountingProfile> from_json_value(const json::Value& value);

    static json::Outcome read_json(json::Reader in, SpreadsheetCountingProfile& out);
    void write_json(json::Writer& w) const;
    // Compares only the fields of the mode.
    bool operator==(const SpreadsheetCountingProfile& other) const;
};

// ---------------------------------------------------------------- ledger

inline constexpr std::string_view kPageTotalOverflow = "Page total overflow";
inline constexpr std::string_view kPageCoverageOverflow = "Page coverage overflow";

struct PageSubtotal {
    std::uint64_t files = 0;  // "files"
    std::uint64_t pages = 0;  // "pages"

    static json::Outcome read_json(json::Reader in, PageSubtotal& out);
    void write_json(json::Writer& w) const;
    bool operator==(const PageSubtotal&) const = default;
};

struct PageTotals {
    std::uint64_t counted_rendered = 0;            // "countedRendered"
    std::uint64_t with_estimates = 0;              // "withEstimates"
    std::uint64_t with_assignments = 0;            // "withAssignments"
    std::uint64_t with_estimates_assignments = 0;  // "withEstimatesAssignments"

    static json::Outcome read_json(json::Reader in, PageTotals& out);
    void write_json(json::Writer& w) const;
    bool operator==(const PageTotals&) const = default;
};

// Pages of many files by basis, and the files whose pages are not known.
struct PageLedger {
    PageTotals totals;                        // "totals"
    PageSubtotal counted;                     // "counted"
    PageSubtotal rendered;                    // "rendered"
    PageSubtotal estimated;                   // "estimated"
    PageSubtotal assigned;                    // "assigned"
    std::uint64_t files_without_count = 0;    // "filesWithoutCount"
    std::uint64_t files_without_profile = 0;  // "filesWithoutProfile"

    // Adds one file: its status's JSON name ("ok"), whether it is a ZIP
    // container, its page count and its "metrics"."pdfPages". None, or
    // kPageCoverageOverflow / kPageTotalOverflow (earlier increments stay).
    std::optional<std::string> observe(std::string_view status, bool zip_container,
                                       const std::optional<PageCount>& count, std::optional<std::uint64_t> pdf_pages);

    // Adds one stored record (file record JSON). Records that are not files,
    // and directory or entry records, are skipped. Fails with the JSON
    // reader's message for a malformed "pageCount" (nothing changes), or
    // with an overflow message.
    Result<void, std::string> record(const json::Value& record);

    std::string to_json_text() const;
    json::Value to_json_value() const;
    static json::ReadResult<PageLedger> from_json_text(std::string_view text);
    static json::ReadResult<PageLedger> from_json_value(const json::Value& value);

    static json::Outcome read_json(json::Reader in, PageLedger& out);
    void write_json(json::Writer& w) const;
    bool operator==(const PageLedger&) const = default;
};

}  // namespace quillmere::pages
