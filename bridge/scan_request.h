// The scan request of the engine interface and its reading into the
// engine's scan options.
//
// The services fill a ScanRequest from their scan settings and hand it to
// ScanSession::start (bridge/scan_session.h). Every field is always sent;
// an optional field is absent or present, and a present empty text is a
// value (an empty profile text is invalid JSON, an empty output folder
// cannot be made canonical).
//
//   ScanRequest request;
//   request.source = "/Users/me/Documents";
//   request.document = "/Users/me/Results/Scan-1/Results.quillmere";
//   request.output_directory = "/Users/me/Results/Scan-1";
//   request.concurrency = 4;
//   request.timeout_ms = 120000;
//   request.text_profile_json = R"({"version":1,...})";
//   auto options = scan_options(request, control::ScanControl());   // checks only
//
// scan_options touches no file. It reads the eight profiles in a fixed
// order (presentation, text, Word, delimited, image, spreadsheet,
// spreadsheet counting, extension), checks each with the engine's own
// checks and reports the first failure as Operation; absent profiles take
// the engine's defaults. The range of concurrency and the timeout are the
// session's checks, not this function's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bridge/engine_error.h"
#include "control.h"
#include "scan.h"

namespace quillmere::apple {

struct ScanRequest {
    std::string source;                                   // folder to scan
    std::string document;                                 // absolute path of the new ".quillmere" file
    std::uint32_t concurrency = 0;                        // parser threads, 1 to 16
    std::uint64_t timeout_ms = 0;                         // per-file limit, not 0
    bool include_zip = false;                             // expand ZIP archives
    bool include_cloud_only = false;                      // also read cloud-only files
    bool duplicates = false;                              // fingerprint contents
    std::optional<std::string> output_directory;          // the scan's new, empty folder (the document's)
    std::optional<std::string> presentation_profile_json;  // pages::PresentationProfile
    std::optional<std::string> text_profile_json;          // pages::TextProfile
    std::optional<std::string> word_profile_json;          // pages::WordProfile
    std::optional<std::string> delimited_profile_json;     // pages::DelimitedProfile
    std::optional<std::string> spreadsheet_profile_json;   // pages::SpreadsheetProfile
    std::optional<std::string> spreadsheet_counting_profile_json;  // pages::SpreadsheetCountingProfile or "null"
    std::optional<std::string> image_profile_json;         // pages::ImageProfile
    std::optional<std::string> extension_profile_json;     // policies::ExtensionProfile

    bool operator==(const ScanRequest&) const = default;
};

// The engine's options for `request`, carrying `control`; always Operation
// on failure (a profile's JSON reader text or check message).
Result<scan::ScanOptions> scan_options(const ScanRequest& request, const control::ScanControl& control);

}  // namespace quillmere::apple
