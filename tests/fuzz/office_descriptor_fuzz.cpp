// Fuzzes the descriptor flattening and the OfficeAE helpers on untrusted
// bytes. Invariants: no crash; bytes that unflatten flatten back to the
// same bytes; the helpers answer a value or an error for any descriptor.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "services/office_ae.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quillmere::production;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    if (auto items = unflatten(bytes); items.ok()) {
        if (flatten(*items) != bytes) std::abort();
        const AEDesc reply = AEDesc::keyed(ae::kAppleEvent, *items);
        (void)OfficeAE::result(reply);
    }
    if (size < 4) return 0;
    const AECode type = (AECode(data[0]) << 24) | (AECode(data[1]) << 16) | (AECode(data[2]) << 8) | AECode(data[3]);
    auto desc = AEDesc::fromData(type, bytes.substr(4));
    if (!desc) return 0;
    (void)OfficeAE::strictCount(*desc);
    (void)OfficeAE::preference(*desc, AEDesc::enumerated(0x00A30003));
    (void)OfficeAE::preference(*desc, AEDesc::boolean(false));
    for (std::string_view code : {"1208", "1267", "1272", "1271", "Xaso"}) (void)OfficeAE::calculationCanonical(*desc, code);
    if (auto text = OfficeAE::textValue(*desc); text && desc->type == ae::kUnicodeText) {
        if (OfficeAE::textValue(AEDesc::text(*text)) != text) std::abort();
    }
    return 0;
}
