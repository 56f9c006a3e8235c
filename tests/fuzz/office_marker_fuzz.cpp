// Fuzzes the reader of the shared Office marker "Pending.json".
// Invariants: no crash; a marker that is read writes sorted bytes that read
// back to the same marker.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/office_admission.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quillmere::production;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto marker = NativeOfficeAdmission::decode(bytes);
    if (!marker.ok()) {
        if (marker.error().reason != "Unknown shared Office intent") std::abort();
        return 0;
    }
    auto written = NativeOfficeLayoutService::encode(marker->value());
    if (!written) std::abort();
    auto again = NativeOfficeAdmission::decode(*written);
    if (!again.ok() || !(*again == *marker)) std::abort();
    return 0;
}
