// Fuzzes the metafile screening of the native Office input gate: bit 0 of
// the first byte picks EMF (set) or WMF, the rest is the stream. Traps on an
// error outside the screening's statuses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "control.h"
#include "xlsx/native_input.h"
#include "support/stops.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillmere;
    static const control::WorkControl control =
        testing::without_deadline(control::ScanControl("native-vector-fuzz"));
    const bool emf = size > 0 && (data[0] & 1);
    const std::string_view bytes(reinterpret_cast<const char*>(data) + (size > 0), size > 0 ? size - 1 : 0);
    auto result = xlsx::native_input::screen_vector(bytes, emf, control);
    if (result) return 0;
    const scan::Status s = result.error().status;
    if (s != scan::Status::Unsupported && s != scan::Status::Damaged && s != scan::Status::ResourceLimit) __builtin_trap();
    return 0;
}
