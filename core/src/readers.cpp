// The reader table of this build. Each family has its name test and its
// measuring call.
#include "readers.h"

#include "delimited.h"
#include "email.h"
#include "images.h"
#include "media.h"
#include "office_render.h"
#include "pdf/pdf.h"
#include "presentation.h"
#include "text.h"
#include "xlsx/counting.h"
// After the spreadsheet headers, which name the two-parameter Result.
#include "office.h"

namespace quillmere::readers {

bool media_supports(std::string_view path) { return media::supports(path); }
bool presentation_supports(std::string_view path) { return presentation::supports(path); }
bool images_supports(std::string_view path) { return images::supports(path); }
bool email_supports(std::string_view path) { return email::supports(path); }
bool office_supports(std::string_view path) { return office::supports(path); }
bool delimited_supports(std::string_view path) { return delimited::supports(path); }
bool xlsx_supports(std::string_view path) { return xlsx::supports(path); }

bool text_supports(std::string_view path) { return text::supports(path); }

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
    };
    return table;
}

}  // namespace quillmere::readers
