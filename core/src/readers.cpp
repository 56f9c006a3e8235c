// The reader table of this build. Each family has its name test, its
// measuring call and the allowance of its files.
#include "readers.h"

#include <algorithm>
#include <initializer_list>

#include "base/paths.h"
#include "delimited.h"
#include "email.h"
#include "images.h"
#include "media.h"
#include "msg.h"
#include "office_render.h"
#include "pdf/governor.h"
#include "pdf/pdf.h"
#include "presentation.h"
#include "text.h"
#include "xlsx/biff.h"
#include "xlsx/counting.h"
// After the spreadsheet headers, which name the two-parameter Result.
#include "doc.h"
#include "iwa.h"
#include "office.h"
#include "ppt.h"
#include "rtf.h"

namespace quillmere::readers {

bool media_supports(std::string_view path) { return media::supports(path); }
bool presentation_supports(std::string_view path) { return presentation::supports(path); }
bool images_supports(std::string_view path) { return images::supports(path); }
bool email_supports(std::string_view path) { return email::supports(path); }
bool office_supports(std::string_view path) { return office::supports(path); }
bool delimited_supports(std::string_view path) { return delimited::supports(path); }
bool xlsx_supports(std::string_view path) { return xlsx::supports(path); }

bool text_supports(std::string_view path) { return text::supports(path); }

// ---------------------------------------------------------------- allowances

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// What any file in measurement holds besides its reader's own: read buffers,
// the XML reader's token budget, the record.
constexpr std::uint64_t kBase = 4 * kMiB;
// The group of the readers behind the PDF library's gate.
constexpr std::uint8_t kPdfGate = 1;

// A reader that holds its file whole, `times` over (its text decoded, the
// structures built from it). Measured at their size limits, source text
// (UTF-16) takes 1.5 times its file, a MIME message about once, a Word 97
// file 1.7 times and RTF 2.2 times; the other compound-file readers
// (PowerPoint 97, Excel 97) are given the Word 97 reader's multiple.
memory::Allowance whole(std::uint64_t size, std::uint64_t limit, std::uint64_t times) {
    return memory::Allowance{kBase + times * std::min(size, limit)};
}

memory::Allowance fixed(std::uint64_t bytes) { return memory::Allowance{kBase + bytes}; }

bool has_extension(std::string_view path, std::initializer_list<std::string_view> extensions) {
    return std::any_of(extensions.begin(), extensions.end(),
                       [&](std::string_view ext) { return paths::has_extension(path, ext); });
}

}  // namespace

memory::Allowance allowance(Route route, std::string_view path, std::uint64_t size,
                            std::optional<std::uint64_t> budget) {
    switch (route) {
        case Route::None:
            return {};
        case Route::Media:
            return fixed(media::kReadLimit);
        case Route::Presentation: {
            if (has_extension(path, {"key"})) {
                // Keynote archives are decoded in memory, within the decoder's limits.
                static const std::uint64_t keynote = [] {
                    const presentation::keynote::iwa::Work work(
                        control::WorkControl::with_deadline(control::ScanControl("limits"), std::nullopt));
                    return work.compressed_part_limit + work.decoded_part_limit + work.decoded_cache_limit +
                           work.payload_limit;
                }();
                return fixed(keynote);
            }
            if (has_extension(path, {"ppt"})) return whole(size, presentation::ppt::kFileLimit, 3);
            // Slides are read as they are inflated.
            return fixed(presentation::kPresentationPartLimit);
        }
        case Route::Images:
            // One decoded image at a time, as its header states it.
            return fixed(images::planned_memory(Path(path), size));
        case Route::Email:
            return whole(size, std::max(email::kMessageLimit, msg::kFileLimit), 2);
        case Route::Office:
            if (has_extension(path, {"doc"})) return whole(size, office::doc::kFileLimit, 3);
            if (has_extension(path, {"rtf"})) return whole(size, office::rtf::kFileLimit, 3);
            // A body inflated from a package: the text, its paragraphs and
            // runs, and the layout of the text (about 3.7 times the text for
            // a body at its limit).
            return fixed(4 * office::kBodyLimit);
        case Route::Delimited:
            return fixed(delimited::kRecordBufferBytes);
        case Route::Text:
            return whole(size, text::kSizeLimit, 2);
        case Route::Xlsx:
            if (has_extension(path, {"xls"})) return whole(size, xlsx::biff::kMaxFileSize, 3);
            // Sheets are read as they are inflated.
            return fixed(0);
        case Route::OfficeRender:
        case Route::Pdf:
            return memory::Allowance{kBase + pdf::governor::hold_for(budget) + pdf::governor::kBufferBudget, kPdfGate};
    }
    return {};
}

const Table& installed() {
    static const Table table{
        .media_supports = media_supports,
        .media =
            [](const Path& path, const Work& work) {
                media::MediaOutcome outcome = media::count_controlled(path, work);
                MediaCounts counts;
                counts.status = outcome.status;
                counts.messages = std::move(outcome.messages);
                if (outcome.metrics) counts.metrics = json::to_value(*outcome.metrics);
                return counts;
            },
        .presentation_supports = presentation_supports,
        .presentation = presentation::count_controlled,
        .images_supports = images_supports,
        .images = images::count_controlled,
        .email_supports = email_supports,
        .email = email::count_controlled,
        .office_supports = office_supports,
        .office = office::count_controlled,
        .office_render =
            [](const Path& path, const Work& work) {
                return office_render::count_controlled(path, work, office_render::OfficeLayoutPolicy::word());
            },
        .office_body_words = [](const Path& path, const Work& work) -> Result<std::uint64_t, std::string> {
            auto words = office::body_words(path, work);
            if (!words) return err(std::move(words.error().message));
            return *words;
        },
        .delimited_supports = delimited_supports,
        .delimited = delimited::count_controlled,
        .text_supports = text_supports,
        .text = text::source_counts,
        .xlsx_supports = xlsx_supports,
        .xlsx = xlsx::counting::count_with_counting_profile,
        .pdf =
            [](const Path& path, const Work& work, std::optional<std::string_view> password) {
                pdf::Measurement m = pdf::measure(path, work, password);
                return PdfMeasurement{std::move(m.counted), m.status, std::move(m.diagnostics)};
            },
        .pdf_version = [] { return pdf::version(); },
        .allowance = allowance,
    };
    return table;
}

}  // namespace quillmere::readers
