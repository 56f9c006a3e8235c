// Fuzzes the RTF body reader on the file's bytes: the tokenizer, the group
// and fallback rules and the decoders, under the reader's own bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtf.h"
#include "support/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillmere;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto body = office::rtf::extract(bytes, testing::fuzz::work());
    if (body) {
        if (body->text.size() > office::rtf::kBodyLimit || !body->gaps.empty()) __builtin_trap();
    } else if (body.error().message.empty()) {
        __builtin_trap();
    }
    return 0;
}
