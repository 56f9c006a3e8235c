// Fuzzes the e-mail path: the MIME parser, validation, body selection,
// decoding and layout. Any input must give an estimate or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "email.h"
#include "mime.h"
#include "support/stops.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillmere;
    static const control::WorkControl work = testing::without_deadline(control::ScanControl("fuzz"));
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto estimate = email::estimate(bytes, work, pages::TextProfile{});
    if (estimate && estimate->count.pages == 0) __builtin_trap();
    if (!estimate && estimate.error().message.empty()) __builtin_trap();

    // Every part of the tree, chosen or not, decodes or is refused.
    auto tree = mime::parse(bytes);
    if (!tree) return 0;
    std::vector<const mime::Part*> stack{&*tree};
    while (!stack.empty()) {
        const mime::Part* p = stack.back();
        stack.pop_back();
        (void)email::decoded(*p);
        (void)email::attached(*p);
        if (p->media_type == "multipart/related") (void)email::related_root(*p);
        for (const auto& sub : p->parts) stack.push_back(&sub);
    }
    return 0;
}
