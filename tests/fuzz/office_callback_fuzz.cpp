// Fuzzes the render callback with request bytes from the input, over the
// installed service of a scripted Office. The first byte chooses the reply
// capacity. Invariants: no crash; the result is -1 or 1..capacity; nothing
// past the result is written, and nothing at all for -1.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "support/scripted_office.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quillmere;
    static testing::InstalledRig* rig = [] {
        auto* made = new testing::InstalledRig();
        if (made->registration.install() != 0) std::abort();
        return made;
    }();
    if (size == 0) return 0;
    const std::uint64_t capacity = data[0] < 128 ? data[0] : 65536;
    const std::string request(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto called = rig->call(request, capacity);
    if (called.result != -1 && (called.result < 1 || static_cast<std::uint64_t>(called.result) > capacity)) std::abort();
    const std::size_t written = called.result > 0 ? static_cast<std::size_t>(called.result) : 0;
    for (std::size_t i = written; i < called.buffer.size(); ++i) {
        if (called.buffer[i] != '\xAA') std::abort();
    }
    return 0;
}
