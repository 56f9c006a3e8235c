// Fuzzes the Outlook MSG reader over the compound-file reader: any file must
// give a page count or exactly one message.
#include <cstddef>
#include <cstdint>

#include "msg.h"
#include "support/fuzz_input.h"
#include "support/stops.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillmere;
    const auto path = testing::fuzz::write_input("in.msg", data, size);
    static const control::WorkControl work = testing::without_deadline(control::ScanControl("fuzz"));
    auto outcome = msg::count_controlled(path, work, pages::TextProfile{});
    if (outcome.status == scan::Status::Ok) {
        if (!outcome.page_count || outcome.page_count->pages == 0) __builtin_trap();
    } else if (outcome.page_count || outcome.messages.size() != 1) {
        __builtin_trap();
    }
    return 0;
}
