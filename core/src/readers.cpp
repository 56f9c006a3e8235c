// The reader table of this build. Each family has its name test and its
// measuring call; a family whose reader is not built yet measures nothing
// and reports that (status Unsupported and a message), never an estimate.
#include "readers.h"

#include <qpdf/qpdf-c.h>

#include <array>

#include <fmt/format.h>

#include "delimited.h"
#include "email.h"
#include "office_render.h"
#include "paths.h"
#include "text.h"
#include "xlsx/counting.h"

namespace quillmere::readers {

namespace {

template <std::size_t N>
bool extension_in(std::string_view path, const std::array<std::string_view, N>& list) {
    auto ext = paths::extension(path);
    if (!ext || paths::validate_utf8(*ext)) return false;
    for (std::string_view candidate : list) {
        if (paths::equals_ignore_ascii_case(*ext, candidate)) return true;
    }
    return false;
}

constexpr std::array<std::string_view, 19> kMedia = {"wav", "flac", "mp4", "m4v", "m4a",  "mov", "mp3",
                                                     "aac", "aiff", "aif", "ogg", "opus", "wma", "avi",
                                                     "wmv", "mpeg", "mpg", "mkv", "webm"};
constexpr std::array<std::string_view, 5> kPresentation = {"pptx", "pptm", "ppt", "key", "odp"};
constexpr std::array<std::string_view, 8> kImages = {"tif", "tiff", "png", "jpg", "jpeg", "gif", "bmp", "webp"};
constexpr std::array<std::string_view, 5> kOffice = {"docx", "docm", "doc", "rtf", "odt"};
scan::ReaderOutcome not_built(std::string_view reader) {
    scan::ReaderOutcome outcome;
    outcome.status = scan::Status::Unsupported;
    outcome.messages.push_back(unavailable(reader));
    return outcome;
}

}  // namespace

std::string unavailable(std::string_view reader) { return fmt::format("{} is not available in this build", reader); }

bool media_supports(std::string_view path) {
    auto ext = paths::extension(path);
    if (ext && ext->size() >= 16) return false;
    return extension_in(path, kMedia);
}
bool presentation_supports(std::string_view path) { return extension_in(path, kPresentation); }
bool images_supports(std::string_view path) { return extension_in(path, kImages); }
bool email_supports(std::string_view path) { return email::supports(path); }
bool office_supports(std::string_view path) { return extension_in(path, kOffice); }
bool delimited_supports(std::string_view path) { return delimited::supports(path); }
bool xlsx_supports(std::string_view path) { return xlsx::supports(path); }

bool text_supports(std::string_view path) { return text::supports(path); }

const Table& installed() {
    static const Table table{
        .media_supports = media_supports,
        .media =
            [](const Path&, const Work&) {
                MediaCounts counts;
                counts.messages.push_back(unavailable("Media reader"));
                return counts;
            },
        .presentation_supports = presentation_supports,
        .presentation = [](const Path&, const Work&,
                           const pages::PresentationProfile&) { return not_built("Presentation reader"); },
        .images_supports = images_supports,
        .images = [](const Path&, const Work&, const pages::ImageProfile&) { return not_built("Image reader"); },
        .email_supports = email_supports,
        .email = email::count_controlled,
        .office_supports = office_supports,
        .office = [](const Path&, const Work&,
                     const pages::TextProfile&) { return not_built("Word-processing reader"); },
        .office_render =
            [](const Path& path, const Work& work) {
                return office_render::count_controlled(path, work, office_render::OfficeLayoutPolicy::word());
            },
        .office_body_words = [](const Path&, const Work&) -> Result<std::uint64_t, std::string> {
            return err(unavailable("Word-processing reader"));
        },
        .delimited_supports = delimited_supports,
        .delimited = delimited::count_controlled,
        .text_supports = text_supports,
        .text = text::source_counts,
        .xlsx_supports = xlsx_supports,
        .xlsx = xlsx::counting::count_with_counting_profile,
        .pdf =
            [](const Path&, const Work&, std::optional<std::string_view>) {
                PdfMeasurement m;
                m.diagnostics.push_back(unavailable("PDF reader"));
                return m;
            },
        .pdf_version = [] { return paths::to_utf8_lossy(std::string_view(qpdf_get_qpdf_version())); },
    };
    return table;
}

}  // namespace quillmere::readers
