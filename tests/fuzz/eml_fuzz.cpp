// Fuzzes the e-mail reader entry as a scan calls it: the file read under its
// limits, then parsed, decoded and laid out.
#include <cstddef>
#include <cstdint>

#include "email.h"
#include "support/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillmere;
    const auto path = testing::fuzz::write_input("in.eml", data, size);
    testing::fuzz::check_outcome(email::count_controlled(path, testing::fuzz::work(), pages::TextProfile{}));
    return 0;
}
