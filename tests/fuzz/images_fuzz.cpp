// Fuzzes the image reader through every decoder: the first byte picks the
// file's extension (and so the library), the rest is the file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "images.h"
#include "support/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillmere;
    static const char* const kNames[] = {"in.png", "in.jpg", "in.jpeg", "in.gif",
                                         "in.webp", "in.tif", "in.tiff", "in.bmp"};
    const char* name = kNames[size > 0 ? data[0] % 8 : 0];
    const auto path = testing::fuzz::write_input(name, size > 0 ? data + 1 : data, size > 0 ? size - 1 : 0);
    const scan::ReaderOutcome out = images::count_controlled(path, testing::fuzz::work(), {});
    testing::fuzz::check_outcome(out);
    if (out.status == scan::Status::Ok && out.page_count->pages == 0) __builtin_trap();
    return 0;
}
