// Fuzzes the Outlook MSG reader over the compound-file reader: any file must
// give a page count or exactly one message.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "msg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillmere;
    static const std::string path = [] {
        char name[] = "/tmp/msg_fuzz.XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0) std::abort();
        ::close(fd);
        return std::string(name);
    }();
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) std::abort();
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(fd, data + done, size - done);
            if (n <= 0) std::abort();
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    static const control::WorkControl work = control::WorkControl::without_deadline(control::ScanControl("fuzz"));
    auto outcome = msg::count_controlled(path, work, pages::TextProfile{});
    if (outcome.status == scan::Status::Ok) {
        if (!outcome.page_count || outcome.page_count->pages == 0) __builtin_trap();
    } else if (outcome.page_count || outcome.messages.size() != 1) {
        __builtin_trap();
    }
    return 0;
}
