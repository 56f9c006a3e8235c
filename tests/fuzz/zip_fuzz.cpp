// Fuzzes the ZIP directory reader and the entry streams behind it: any input
// must give an archive or an error, and every entry read must end in bytes or
// an error, within the output limit.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillmere;
    auto input = std::make_shared<zip::MemoryInput>(std::string(reinterpret_cast<const char*>(data), size));
    auto archive = zip::Archive::open(input);
    if (!archive) return 0;
    std::vector<std::uint8_t> buffer(zip::kMaxRead);
    const std::size_t entries = std::min<std::size_t>(archive->entries().size(), 16);
    for (std::size_t i = 0; i < entries; ++i) {
        for (bool exact : {true, false}) {
            zip::ReadOptions options;
            options.password = "pw";
            options.limit = 4u << 20;
            options.exact_length = exact;
            auto reader = archive->open_entry(i, options);
            if (!reader) continue;
            std::uint64_t total = 0;
            for (;;) {
                auto n = reader->read(buffer);
                if (!n || *n == 0) break;
                total += *n;
                if (total > options.limit) __builtin_trap();
            }
        }
    }
    return 0;
}
