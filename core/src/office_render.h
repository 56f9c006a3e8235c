// The engine side of native Office layout: the layout policy a native render
// follows (also part of the spreadsheet counting profile), the checks of
// stored Office-rendered and natively paginated page counts, and the render
// entry that the scan and the spreadsheet reader call.
//
// No layout provider can be registered in this build, so count_controlled
// reports every file as unavailable (or stopped) and never estimates.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "status.h"

namespace quillmere::pages {
struct PageCount;
}
namespace quillmere::control {
class WorkControl;
}
namespace quillmere::scan {
struct ReaderOutcome;
}

namespace quillmere::office_render {

// ---------------------------------------------------------------- policy

// Which sheets of a workbook an operation covers. JSON: {"kind":"visible"},
// {"kind":"all"} or {"kind":"named","names":[...]}; "kind" first when
// written, anywhere when read; names kept as given (not trimmed, not
// deduplicated).
struct SheetSelection {
    enum class Kind : std::uint8_t { Visible, All, Named };
    Kind kind = Kind::Visible;
    std::vector<std::string> names;  // Named only; empty otherwise

    static SheetSelection visible() { return SheetSelection{Kind::Visible, {}}; }
    static SheetSelection all() { return SheetSelection{Kind::All, {}}; }
    static SheetSelection named(std::vector<std::string> names) { return SheetSelection{Kind::Named, std::move(names)}; }

    // Same kind, and for Named the same names byte for byte in the same order.
    bool operator==(const SheetSelection& other) const;

    static json::Outcome read_json(json::Reader in, SheetSelection& out);
    void write_json(json::Writer& w) const;
};

// Which print range a native spreadsheet render follows; a JSON string.
enum class PrintAreaPolicy : std::uint8_t { SavedPrintAreasOrNativePrintRange, NativePrintRange };
// "savedPrintAreasOrNativePrintRange" or "nativePrintRange".
std::string_view print_area_text(PrintAreaPolicy policy);
json::Outcome read_json(json::Reader in, PrintAreaPolicy& out);
void write_json(json::Writer& w, PrintAreaPolicy policy);

// How one native render lays a document out. JSON tagged by "kind":
// {"kind":"wordCurrentPrintSettings"} or
// {"kind":"spreadsheet","sheets":{...},"printAreas":"..."}.
struct OfficeLayoutPolicy {
    enum class Kind : std::uint8_t { Word, Spreadsheet };
    Kind kind = Kind::Word;
    SheetSelection sheets;  // Spreadsheet only
    PrintAreaPolicy print_areas = PrintAreaPolicy::SavedPrintAreasOrNativePrintRange;  // Spreadsheet only

    static OfficeLayoutPolicy word() { return OfficeLayoutPolicy{}; }
    static OfficeLayoutPolicy spreadsheet(SheetSelection sheets, PrintAreaPolicy print_areas) {
        return OfficeLayoutPolicy{Kind::Spreadsheet, std::move(sheets), print_areas};
    }
    bool is_spreadsheet() const { return kind == Kind::Spreadsheet; }

    // None, or "Select 1–256 named sheets" / "Sheet selection contains an
    // invalid or duplicate name" for a named selection.
    std::optional<std::string> validate() const;

    // Word == Word; spreadsheets compare selection and print-area policy.
    bool operator==(const OfficeLayoutPolicy& other) const;

    static json::Outcome read_json(json::Reader in, OfficeLayoutPolicy& out);
    void write_json(json::Writer& w) const;
};

inline constexpr std::string_view kSelectNamedSheets = "Select 1–256 named sheets";
inline constexpr std::string_view kInvalidSheetName = "Sheet selection contains an invalid or duplicate name";

// The one rule for a list of sheet names (shared with the spreadsheet
// counting profile): 1 to 256 names; each at most 1024 bytes, not empty or
// only white space, without control characters, and with a full lower-case
// form that differs from every earlier name's.
enum class SheetNamesFault : std::uint8_t { Count, Name };
std::optional<SheetNamesFault> check_sheet_names(const std::vector<std::string>& names);

// ---------------------------------------------------------------- texts

// A short recorded text: at most 256 bytes, something besides white space,
// no character below U+0020 or in U+007F..U+009F.
bool text(std::string_view value);
// The same rule with a limit of 2048 bytes (limitations of a page count).
bool limitation_text(std::string_view value);
// The same rule with any byte limit.
bool bounded_text(std::string_view value, std::size_t max_bytes);
// Exactly 64 characters 0-9 or a-f.
bool digest_text(std::string_view value);

// The lower-case extension when native layout routes it: "doc", "docx" on
// the Word route; "xls", "xlsx", "xlsb" on the spreadsheet route.
std::optional<std::string> source_format(std::string_view path, bool spreadsheet);

// ---------------------------------------------------------------- stored counts

enum class OfficeDocumentKind : std::uint8_t { Word, Spreadsheet };
json::Outcome read_json(json::Reader in, OfficeDocumentKind& out);
void write_json(json::Writer& w, OfficeDocumentKind kind);

enum class NativeOfficeStatistic : std::uint8_t { WordRepaginatedPages };
json::Outcome read_json(json::Reader in, NativeOfficeStatistic& out);
void write_json(json::Writer& w, NativeOfficeStatistic statistic);

// The renderer, font and layout identity of a render (six strings).
struct OfficeRenderContext {
    std::string renderer_id;                  // "rendererId"
    std::string renderer_version;             // "rendererVersion"
    std::string renderer_executable_sha256;   // "rendererExecutableSha256"
    std::string font_policy_id;               // "fontPolicyId"
    std::string font_context_sha256;          // "fontContextSha256"
    std::string layout_policy_id;             // "layoutPolicyId"

    // None, or "Office renderer context is incomplete".
    std::optional<std::string> validate() const;
    bool operator==(const OfficeRenderContext&) const = default;

    static json::Outcome read_json(json::Reader in, OfficeRenderContext& out);
    void write_json(json::Writer& w) const;
};

// The profile of an Office-rendered or native-pagination page count.
struct CountProfile {
    std::string kind;                                   // "kind": "officeRendered" / "officeNativePages"
    std::uint32_t version = 1;                          // "version"
    OfficeDocumentKind document_kind = OfficeDocumentKind::Word;  // "documentKind"
    OfficeLayoutPolicy policy;                          // "policy"
    OfficeRenderContext context;                        // "context"

    static json::Outcome read_json(json::Reader in, CountProfile& out);
    void write_json(json::Writer& w) const;
};

// The supporting facts of an "officeRendered" count.
struct CountSupporting {
    std::string source_format;          // "sourceFormat"
    std::string source_sha256;          // "sourceSha256"
    std::string input_copy_sha256;      // "inputCopySha256"
    std::string rendered_pdf_sha256;    // "renderedPdfSha256"
    std::string pdf_counter_version;    // "pdfCounterVersion"
    bool original_page_verified = false;  // "originalPageVerified"

    static json::Outcome read_json(json::Reader in, CountSupporting& out);
    void write_json(json::Writer& w) const;
};

// The supporting facts of an "officeNativePages" count.
struct NativeCountSupporting {
    std::string source_format;          // "sourceFormat"
    std::string source_sha256;          // "sourceSha256"
    std::string input_copy_sha256;      // "inputCopySha256"
    NativeOfficeStatistic native_statistic = NativeOfficeStatistic::WordRepaginatedPages;  // "nativeStatistic"
    bool original_page_verified = false;  // "originalPageVerified"

    static json::Outcome read_json(json::Reader in, NativeCountSupporting& out);
    void write_json(json::Writer& w) const;
};

inline constexpr std::string_view kLayoutLimitation =
    "Page layout depends on the recorded Office version, fonts and print policy.";
inline constexpr std::string_view kStatisticLimitation =
    "Uses the installed Word application's repaginated page statistic; no PDF was generated or counted.";

// True when the method is "word-native-pagination", "word-rendered-pdf" or
// "spreadsheet-rendered-pdf", or the profile's "kind" is "officeRendered" or
// "officeNativePages".
bool is_count(const pages::PageCount& count);
// None when the count is one the render client could have produced, else one
// fixed message. Native counts go to validate_native_count.
std::optional<std::string> validate_count(const pages::PageCount& count);
std::optional<std::string> validate_native_count(const pages::PageCount& count);

// ---------------------------------------------------------------- rendering

// A failure of a step: a status and a message.
struct Failure {
    scan::Status status = scan::Status::Unsupported;
    std::string message;
    bool operator==(const Failure&) const = default;
};

// The stop test: none, or the stop status with "Office layout work stopped: {}".
std::optional<Failure> stop(const control::WorkControl& work);

inline constexpr std::string_view kProviderUnavailable =
    "A local Office layout provider is unavailable; no estimate was substituted";

// True once a layout provider is registered in this process (never, here).
bool available();

// Counts a Word or Excel file by native layout. Without a provider: no page
// count, status Unsupported (or the stop status when the work control is
// stopped) and kProviderUnavailable. Never estimates, never fails otherwise.
scan::ReaderOutcome count_controlled(const std::filesystem::path& path, const control::WorkControl& work,
                                     const OfficeLayoutPolicy& policy);

}  // namespace quillmere::office_render
