// Fuzzes the word-processing reader on a .docx or .odt file: the package,
// the body readers, the styles, the layout and the DOCX word count. Bit 0 of
// the first byte picks ODT; with bit 1 set the rest lists parts separated by
// NUL bytes, each "name\1content", and a well-formed ZIP is built from them,
// so that the fuzzer works on the XML rather than on the ZIP structure.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "office.h"
#include "support/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillmere;
    const std::uint8_t choice = size > 0 ? data[0] : 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + (size > 0), size > 0 ? size - 1 : 0);
    const std::string bytes = choice & 2 ? testing::fuzz::package_from_parts(rest, true, 32) : std::string(rest);
    const bool odt = choice & 1;
    const auto path = testing::fuzz::write_input(odt ? "in.odt" : "in.docx",
                                                 reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    pages::TextProfile profile;
    profile.wrap = (choice & 4) == 0;
    const scan::ReaderOutcome outcome = office::count_controlled(path, testing::fuzz::work(), profile);
    testing::fuzz::check_outcome(outcome);
    if (outcome.page_count && outcome.page_count->pages == 0) __builtin_trap();
    if (!odt) {
        auto words = office::body_words(path, testing::fuzz::work());
        if (!words && words.error().status == scan::Status::Timeout) __builtin_trap();
    }
    return 0;
}
