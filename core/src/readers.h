// The format readers as the scan sees them: one name test and one measuring
// call per reader family, gathered in a table, and the working memory each
// may take for one file (its allowance, planned against the scan's budget
// before the reader starts). installed() is the table of this build.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control.h"
#include "base/json.h"
#include "memory.h"
#include "pages.h"
#include "paper_sizes.h"
#include "reader_outcome.h"
#include "status.h"
#include "xlsx/metrics.h"

namespace quillmere::readers {

using Path = std::filesystem::path;
using Work = control::WorkControl;

// Source text: an outcome and, when asked for and counted, a word count.
struct TextCounts {
    scan::ReaderOutcome outcome;
    std::optional<std::uint64_t> words;
};

// Spreadsheets: an outcome and the workbook metrics when it was read.
struct SheetCounts {
    scan::ReaderOutcome outcome;
    std::optional<xlsx::XlsxMetrics> metrics;
};

// Media: the duration record (stored unchanged), a status and messages.
struct MediaCounts {
    std::optional<json::Value> metrics;
    scan::Status status = scan::Status::Unsupported;
    std::vector<std::string> messages;
};

// PDF: the counted pages with their paper sizes, a status and diagnostics.
struct PdfMeasurement {
    std::optional<std::pair<std::uint64_t, paper_sizes::PaperSizes>> pages;
    scan::Status status = scan::Status::Unsupported;
    std::vector<std::string> diagnostics;
};

using Supports = std::function<bool(std::string_view path)>;

// Where per-file measurement sends a file: one reader family, or no reader
// (an extension rule that assigns or leaves pages uncounted).
enum class Route : std::uint8_t {
    None,
    Media,
    Presentation,
    Images,
    Email,
    Office,
    OfficeRender,
    Delimited,
    Text,
    Xlsx,
    Pdf,
};

// The allowance of a file of `size` bytes at `path` going to `route`, under
// a scan whose resident budget is `budget` (none when no monitor watches).
using AllowanceFor = std::function<memory::Allowance(Route route, std::string_view path, std::uint64_t size,
                                                     std::optional<std::uint64_t> budget)>;

struct Table {
    Supports media_supports;
    std::function<MediaCounts(const Path&, const Work&)> media;

    Supports presentation_supports;
    std::function<scan::ReaderOutcome(const Path&, const Work&, const pages::PresentationProfile&)> presentation;

    Supports images_supports;
    std::function<scan::ReaderOutcome(const Path&, const Work&, const pages::ImageProfile&)> images;

    Supports email_supports;
    std::function<scan::ReaderOutcome(const Path&, const Work&, const pages::TextProfile&)> email;

    Supports office_supports;
    std::function<scan::ReaderOutcome(const Path&, const Work&, const pages::TextProfile&)> office;
    // Native Word pagination (the policy "wordCurrentPrintSettings").
    std::function<scan::ReaderOutcome(const Path&, const Work&)> office_render;
    // Body words of a DOCX main document, or the reader's error message.
    std::function<Result<std::uint64_t, std::string>(const Path&, const Work&)> office_body_words;

    Supports delimited_supports;
    std::function<scan::ReaderOutcome(const Path&, const Work&, const pages::DelimitedProfile&,
                                      const pages::TextProfile&)>
        delimited;

    Supports text_supports;
    std::function<TextCounts(const Path&, const Work&, const pages::TextProfile&, bool count_words)> text;

    Supports xlsx_supports;
    std::function<SheetCounts(const Path&, const Work&, const pages::SpreadsheetProfile&,
                              const pages::SpreadsheetCountingProfile&)>
        xlsx;

    // Every file no other reader claims; the password's bytes when one is set.
    std::function<PdfMeasurement(const Path&, const Work&, std::optional<std::string_view> password)> pdf;
    // The PDF library's version text.
    std::function<std::string()> pdf_version;

    // The working memory of one file in measurement; none plans nothing.
    AllowanceFor allowance;
};

// The readers of this build.
const Table& installed();

// The allowances of this build's readers, from their limits. A reader that
// reads its file whole and expands nothing charges a multiple of the file's
// size, up to what its size limit allows; the others charge the most their
// limits let one file hold at once. The readers of PDF (and of the PDFs a
// native Office rendering makes) run one at a time in the process, behind
// the PDF library's gate: they share one allowance, the native hold of the
// scan's budget and the buffer budget.
memory::Allowance allowance(Route route, std::string_view path, std::uint64_t size,
                            std::optional<std::uint64_t> budget);

// The name tests of the reader families, by extension (ASCII case ignored).
bool media_supports(std::string_view path);
bool presentation_supports(std::string_view path);
bool images_supports(std::string_view path);
bool email_supports(std::string_view path);
bool office_supports(std::string_view path);
bool delimited_supports(std::string_view path);
bool text_supports(std::string_view path);
bool xlsx_supports(std::string_view path);

}  // namespace quillmere::readers
