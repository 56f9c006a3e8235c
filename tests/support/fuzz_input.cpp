#include "support/fuzz_input.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace quillmere::testing::fuzz {

namespace {

struct Scratch {
    std::filesystem::path path;
    Scratch() {
        char name[] = "/tmp/quillmere-fuzz-XXXXXX";
        if (!::mkdtemp(name)) std::abort();
        path = name;
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

const std::filesystem::path& folder() {
    static const Scratch scratch;
    return scratch.path;
}

std::filesystem::path write_input(std::string_view name, const std::uint8_t* data, std::size_t size) {
    std::filesystem::path path = folder() / std::string(name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return path;
}

control::WorkControl work() {
    static const control::ScanControl scan("fuzz");
    return control::WorkControl(scan, control::Duration::from_secs(kDeadlineSeconds));
}

void check_outcome(const scan::ReaderOutcome& outcome) {
    if (outcome.status == scan::Status::Timeout) __builtin_trap();
    if (outcome.status == scan::Status::Ok) {
        if (!outcome.page_count) __builtin_trap();
    } else if (outcome.page_count || outcome.messages.size() != 1) {
        __builtin_trap();
    }
}

}  // namespace quillmere::testing::fuzz
