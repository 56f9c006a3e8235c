/*
 * Turns the kernel's statm text into a byte count in two steps: resident_bytes reads the text into
 * a fixed buffer, and resident_from_statm parses it without touching any file, so the parser works
 * on text from anywhere.
 */
#include "platform/resident_memory.h"

#include <cerrno>
#include <optional>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace quillmere::platform {

io::Result<std::uint64_t> resident_from_statm(std::string_view text, std::uint64_t page_size) {
    std::size_t i = 0;
    auto skip_spaces = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    };
    auto read_number = [&]() -> std::optional<std::uint64_t> {
        skip_spaces();
        std::size_t start = i;
        std::uint64_t value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
            // Tested before multiplying, because unsigned arithmetic would wrap silently. After
            // 1844674407370955161 a digit 5 still fits and a 6 gives none.
            if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
            value = value * 10 + digit;
            ++i;
        }
        if (i == start) return std::nullopt;
        return value;
    };
    // The first field is parsed only to step past it: "1234 567 89" with 4096-byte pages gives 567
    // * 4096 = 2322432.
    if (!read_number()) return io::fail(io::Error::other(std::string(kStatmIncomplete)));
    auto pages = read_number();
    if (!pages) return io::fail(io::Error::other(std::string(kStatmIncomplete)));
    if (page_size != 0 && *pages > UINT64_MAX / page_size) return UINT64_MAX;
    return *pages * page_size;
}

io::Result<std::uint64_t> resident_bytes() {
    auto failed = [](int code) { return io::fail(io::Error::other(fmt::format(fmt::runtime(kStatmFailed), code))); };
    int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failed(errno);
    char buffer[256];
    std::size_t used = 0;
    while (used < sizeof buffer) {
        ssize_t n = ::read(fd, buffer + used, sizeof buffer - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Kept before close, which may overwrite errno.
            int code = errno;
            ::close(fd);
            return failed(code);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    long page = ::sysconf(_SC_PAGESIZE);
    // The buffer has no terminating zero, so the length travels with it.
    return resident_from_statm(std::string_view(buffer, used), page > 0 ? static_cast<std::uint64_t>(page) : 4096);
}

}  // namespace quillmere::platform
