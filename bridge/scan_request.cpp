/*
 * Turns the JSON texts, numbers and switches of a ScanRequest into one scan::ScanOptions value.
 * Each profile is read and then checked before the next one is touched, and the first refusal
 * returns at once, so an options value exists only when all eight have passed. Nothing is kept
 * between calls, which lets ScanSession::start run this first as a mere check and later again with
 * the scan's real control.
 */
#include "bridge/scan_request.h"

#include "base/json.h"
#include "pages.h"
#include "policies.h"

namespace quillmere::apple {

namespace {

// Reads an optional profile text; absent gives `fallback`.
template <class T>
Result<T> read_profile(const std::optional<std::string>& text, T fallback = T{}) {
    if (!text) return fallback;
    auto read = json::from_text<T>(*text);
    if (!read) return err(operation(read.error()));
    return std::move(read).value();
}

// Turns the optional refusal text of a validate() call into a Result that QM_TRY_VOID can return;
// no text means the profile passed.
Result<void> checked(const std::optional<std::string>& refusal) {
    if (refusal) return err(EngineError::operation(*refusal));
    return {};
}

}  // namespace

Result<scan::ScanOptions> scan_options(const ScanRequest& request, const control::ScanControl& control) {
    QM_TRY(pages::PresentationProfile presentation, read_profile<pages::PresentationProfile>(request.presentation_profile_json));
    QM_TRY_VOID(checked(presentation.validate()));

    QM_TRY(pages::TextProfile text, read_profile<pages::TextProfile>(request.text_profile_json));
    QM_TRY_VOID(checked(text.validate()));

    QM_TRY(pages::WordProfile word, read_profile<pages::WordProfile>(request.word_profile_json));
    // The version comparison stands where other profiles call validate(); a text that parses but
    // carries another version is refused here.
    if (word.version != 1) return err(EngineError::operation(pages::kUseWordProfile1));

    QM_TRY(pages::DelimitedProfile delimited, read_profile<pages::DelimitedProfile>(request.delimited_profile_json));
    QM_TRY_VOID(checked(delimited.validate()));

    QM_TRY(pages::ImageProfile image, read_profile<pages::ImageProfile>(request.image_profile_json));
    if (image.version != 1) return err(EngineError::operation(pages::kUseImageProfile1));

    QM_TRY(pages::SpreadsheetProfile spreadsheet, read_profile<pages::SpreadsheetProfile>(request.spreadsheet_profile_json));
    QM_TRY_VOID(checked(spreadsheet.validate()));

    // The literal null stands for the default counting profile.
    QM_TRY(std::optional<pages::SpreadsheetCountingProfile> read_counting,
           read_profile<std::optional<pages::SpreadsheetCountingProfile>>(request.spreadsheet_counting_profile_json));
    // An absent text gives an empty optional through the T{} fallback, just as null does, so both
    // end as the default profile, which is still validated below.
    const pages::SpreadsheetCountingProfile counting = read_counting.value_or(pages::SpreadsheetCountingProfile{});
    QM_TRY_VOID(checked(counting.validate()));

    QM_TRY(policies::ExtensionProfile extension, read_profile<policies::ExtensionProfile>(request.extension_profile_json));
    auto normalized = extension.normalized();
    if (!normalized) return err(EngineError::operation(normalized.error()));

    scan::ScanOptions options;
    options.concurrency = request.concurrency;
    // Splits milliseconds into whole seconds and the remaining nanoseconds: 1500 gives 1 and 500 *
    // 1000000 = 500000000. The remainder is at most 999, so the product stays below one second and
    // fits 32 bits.
    options.file_timeout = control::Duration{request.timeout_ms / 1000,
                                             static_cast<std::uint32_t>(request.timeout_ms % 1000 * 1000000)};
    options.skip_zip = !request.include_zip;
    options.include_cloud_only = request.include_cloud_only;
    options.duplicates = request.duplicates;
    options.presentation_profile = presentation;
    options.text_profile = text;
    options.word_profile = pages::WordProfile{1, word.mode};
    options.delimited_profile = delimited;
    options.spreadsheet_profile = spreadsheet;
    options.spreadsheet_counting_profile = counting;
    options.image_profile = pages::ImageProfile{1, image.still_images};
    options.extension_profile = std::move(normalized).value();
    options.control = control;
    return options;
}

}  // namespace quillmere::apple
