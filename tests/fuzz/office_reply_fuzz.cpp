// Fuzzes the reader of a render reply (the bytes a render callback reports).
// Invariants: no crash; a reply that is read writes text that reads back to
// the same outcome, and its receipt (if any) can be judged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "office_render.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quillmere;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto reply = office_render::read_reply(bytes);
    if (!reply.ok()) return 0;
    auto again = office_render::read_reply(json::to_text(*reply));
    if (!again.ok() || !(*again == *reply)) std::abort();
    if (const auto* complete = std::get_if<office_render::OfficeRenderOutcome::Complete>(&reply->value))
        (void)office_render::validate_receipt(complete->receipt, complete->receipt.applied_policy);
    return 0;
}
