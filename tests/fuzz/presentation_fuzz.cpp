// Fuzzes the presentation reader on a file: the first byte chooses the
// extension (and so the branch: PPTX, ODP, PPT or Keynote), the rest is the
// file. Any file must give a page count or exactly one message, never a
// timeout.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "presentation.h"
#include "support/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillmere;
    constexpr std::array<std::string_view, 4> kNames = {"in.pptx", "in.odp", "in.ppt", "in.key"};
    const std::uint8_t choice = size > 0 ? data[0] : 0;
    const auto path =
        testing::fuzz::write_input(kNames[choice % kNames.size()], data + (size > 0), size > 0 ? size - 1 : 0);
    pages::PresentationProfile profile;
    profile.slides_per_page = (choice & 4) ? 3 : 1;
    profile.include_hidden = (choice & 8) != 0;
    testing::fuzz::check_outcome(presentation::count_controlled(path, testing::fuzz::work(), profile));
    return 0;
}
