// Fuzzes the two Data-stream record checks of the DOC input gate on raw
// bytes: the first byte chooses the inline picture record (bit 0 clear) or
// the hyperlink record after its header (bit 0 set).
#include <cstddef>
#include <cstdint>

#include "doc_native.h"
#include "office_art_input.h"
#include "support/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillmere;
    if (size == 0) return 0;
    const std::span<const std::uint8_t> record(data + 1, size - 1);
    auto result = (data[0] & 1) ? office::doc::native::hyperlink(record)
                                : office::doc::native::office_art_input::check_picf_record(record, testing::fuzz::work());
    if (!result) {
        const scan::Status status = result.error().status;
        const bool known = status == scan::Status::Damaged || status == scan::Status::Unsupported ||
                           status == scan::Status::ResourceLimit;
        if (result.error().message.empty() || !known) __builtin_trap();
    }
    return 0;
}
