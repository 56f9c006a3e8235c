// Fuzzes the native Office input gate's entry on both routes. Bit 0 of the
// first byte picks the route (set: spreadsheet); with bit 1 set the rest
// lists parts, separated by NUL bytes, each "name\1content", and a
// well-formed ZIP (deflated when bit 2 is set) is built from them, so that
// the fuzzer works on the parts rather than on the ZIP structure; otherwise
// the rest is the package file. Traps on a deadline overrun and on an error
// outside the gate's forms.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/fuzz_input.h"
#include "xlsx/native_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillmere;
    const std::uint8_t choice = size > 0 ? data[0] : 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + (size > 0), size > 0 ? size - 1 : 0);
    const bool spreadsheet = choice & 1;
    const std::string bytes =
        choice & 2 ? testing::fuzz::package_from_parts(rest, choice & 4, 128) : std::string(rest);
    const auto path = testing::fuzz::write_input(spreadsheet ? "in.xlsx" : "in.docx",
                                                 reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    auto result = xlsx::native_input::check(path, spreadsheet, testing::fuzz::work());
    if (result) return 0;
    const xlsx::Error& e = result.error();
    switch (e.status) {
        case scan::Status::Unsupported:
        case scan::Status::Damaged:
        case scan::Status::ResourceLimit:
        case scan::Status::PasswordRequired: break;
        default: __builtin_trap();
    }
    if (e.message.empty()) __builtin_trap();
    return 0;
}
