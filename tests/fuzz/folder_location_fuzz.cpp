// Fuzzes the parent of a saved folder location.
// Invariants: no crash; every failure has a text; a parent is itself a
// location whose parents reach the root in a bounded number of steps.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge/engine_functions.h"

namespace {
[[noreturn]] void fail() { std::abort(); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using quillmere::apple::parent_folder_location;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parent = parent_folder_location(text);
    if (!parent.ok()) {
        if (parent.error().message.empty()) fail();
        return 0;
    }
    std::optional<std::string> level = *parent;
    for (std::size_t steps = 0; level; ++steps) {
        if (steps > text.size() + 70) fail();
        auto up = parent_folder_location(*level);
        if (!up.ok()) fail();
        level = *up;
    }
    return 0;
}
