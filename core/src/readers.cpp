// The reader table of this build. Each family has its name test and its
// measuring call; a family whose reader is not built yet measures nothing
// and reports that (status Unsupported and a message), never an estimate.
#include "readers.h"

#include <qpdf/qpdf-c.h>

#include <array>

#include <fmt/format.h>

#include "office_render.h"
#include "paths.h"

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
constexpr std::array<std::string_view, 2> kEmail = {"eml", "msg"};
constexpr std::array<std::string_view, 5> kOffice = {"docx", "docm", "doc", "rtf", "odt"};
constexpr std::array<std::string_view, 2> kDelimited = {"csv", "tsv"};
constexpr std::array<std::string_view, 5> kSpreadsheets = {"xlsx", "xlsm", "xlsb", "xls", "ods"};
constexpr std::array<std::string_view, 54> kText = {
    "txt",  "text", "log",  "md",   "markdown", "csv",  "tsv",  "json", "jsonl", "xml",  "html",
    "htm",  "css",  "scss", "js",   "jsx",      "mjs",  "cjs",  "ts",   "tsx",   "rs",   "py",
    "pyi",  "rb",   "go",   "java", "kt",       "kts",  "swift", "c",   "h",     "cpp",  "hpp",
    "cc",   "cs",   "fs",   "vb",   "ps1",      "psm1", "psd1", "sh",   "bash",  "zsh",  "sql",
    "yaml", "yml",  "toml", "ini",  "cfg",      "conf", "config", "tex", "r",    "php"};
constexpr std::array<std::string_view, 4> kTextNames = {"readme", "license", "makefile", "dockerfile"};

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
bool email_supports(std::string_view path) { return extension_in(path, kEmail); }
bool office_supports(std::string_view path) { return extension_in(path, kOffice); }
bool delimited_supports(std::string_view path) { return extension_in(path, kDelimited); }
bool xlsx_supports(std::string_view path) { return extension_in(path, kSpreadsheets); }

bool text_supports(std::string_view path) {
    if (extension_in(path, kText)) return true;
    if (paths::extension(path)) return false;
    auto name = paths::file_name(path);
    if (!name || paths::validate_utf8(*name)) return false;
    for (std::string_view candidate : kTextNames) {
        if (paths::equals_ignore_ascii_case(*name, candidate)) return true;
    }
    return false;
}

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
        .email = [](const Path&, const Work&, const pages::TextProfile&) { return not_built("E-mail reader"); },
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
        .delimited = [](const Path&, const Work&, const pages::DelimitedProfile&,
                        const pages::TextProfile&) { return not_built("Delimited-text reader"); },
        .text_supports = text_supports,
        .text = [](const Path&, const Work&, const pages::TextProfile&,
                   bool) { return TextCounts{not_built("Source-text reader"), std::nullopt}; },
        .xlsx_supports = xlsx_supports,
        .xlsx = [](const Path&, const Work&, const pages::SpreadsheetProfile&,
                   const pages::SpreadsheetCountingProfile&) { return SheetCounts{not_built("Spreadsheet reader"), std::nullopt}; },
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
