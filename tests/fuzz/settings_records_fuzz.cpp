// Fuzzes the services' record decoders: the scan settings, a recent scan and
// the saved-scan information.
// Invariants: no crash; every failure has a text; decoded settings write a
// text that decodes to equal settings; validity and normalisation answer,
// and normalising a normalised profile changes nothing; a recent scan
// survives its own JSON form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/saved_scan_info.h"
#include "services/scan_settings.h"

namespace {

using namespace quillmere::production;

[[noreturn]] void fail() { std::abort(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto defaults = ScanDefaults::from_json_text(text);
    if (defaults.ok()) {
        (void)defaults->isValid();
        auto again = ScanDefaults::from_json_text(defaults->to_json_text());
        if (!again.ok() || !(*again == *defaults)) fail();
        if (defaults->extensionProfile) {
            if (auto normal = defaults->extensionProfile->normalized()) {
                auto twice = normal->normalized();
                if (!twice || !(*twice == *normal)) fail();
            }
        }
    } else if (defaults.error().text().empty()) {
        fail();
    }

    auto recent = RecentScan::from_json_text(text);
    if (recent.ok()) {
        const std::string written = recent->to_json_text();
        auto again = RecentScan::from_json_text(written);
        if (!again.ok() || again->to_json_text() != written) fail();
    } else if (recent.error().text().empty()) {
        fail();
    }

    auto info = SavedScanInfo::from_json_text(text);
    if (!info.ok() && info.error().text().empty()) fail();
    if (info.ok() && info->settings && info->settings->spreadsheetCountingProfile)
        (void)info->settings->spreadsheetCountingProfile->isValid();
    return 0;
}
