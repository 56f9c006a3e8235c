// Fuzzes the Office package reader: open, list, follow the relationships of
// the package and of every part, and read every part through the XML reader
// and as bytes. With the first byte even the rest is the package file; with
// it odd the rest lists parts, separated by NUL bytes, each "name\1content",
// and a well-formed ZIP (deflated when bit 1 is set) is built from them, so
// that the fuzzer works on the parts rather than on the ZIP structure. Bit 2
// opens the package under the exact rule of part names.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/fuzz_input.h"
#include "xlsx/package.h"

namespace {

using namespace quillmere;

struct Toucher {
    std::size_t total = 0;
    xlsx::Result<void> operator()(const xlsx::xml::Event& event, xlsx::xml::Stack stack) {
        total += stack.size() + event.text.size();
        if (event.element) {
            for (const auto& a : event.element->attributes) total += a.value.size();
            if (auto id = event.element->attr("Id")) total += id->size();
        }
        return {};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::uint64_t kMaxPart = 1 << 20;
    const std::uint8_t choice = size > 0 ? data[0] : 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + (size > 0), size > 0 ? size - 1 : 0);
    const std::string bytes = choice & 1 ? testing::fuzz::package_from_parts(rest, choice & 2, 64) : std::string(rest);
    const auto path = testing::fuzz::write_input("in.xlsx", reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                 bytes.size());
    // Both rules of part names: folding (Office Open XML) and exact (OpenDocument, Keynote).
    const auto rule = choice & 4 ? xlsx::package::NameRule::Exact : xlsx::package::NameRule::AsciiCaseInsensitive;
    auto package = xlsx::package::Package::open_controlled(path, testing::fuzz::work(), rule);
    if (!package) {
        if (package.error().status == scan::Status::Timeout) __builtin_trap();
        return 0;
    }
    Toucher toucher;
    (void)xlsx::relationships(*package, "");
    for (std::string_view name : package->names()) {
        if (!package->contains(name)) __builtin_trap();
        (void)package->part_size(name);
        if (!name.empty() && name.back() == '/') {
            (void)package->plain_directory(name);
            continue;
        }
        (void)package->plain_part(name);
        if (auto rels = xlsx::relationships(*package, name)) {
            for (const auto& [id, rel] : *rels) (void)package->contains(rel.target);
        }
        auto xml = package->xml(name, kMaxPart, toucher);
        auto raw = package->bytes(name, kMaxPart);
        if (!xml && xml.error().status == scan::Status::Timeout) __builtin_trap();
        if (raw && raw->size() != *package->part_size(name)) __builtin_trap();
    }
    return 0;
}
