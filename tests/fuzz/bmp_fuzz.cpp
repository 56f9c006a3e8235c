// Fuzzes the BMP decoder through the image reader: any input must end in a
// page or a failure with exactly one message, within the reader's limits.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "images.h"
#include "support/stops.h"

namespace {

// One file rewritten for every input, in a folder of this process that goes
// when the process ends.
struct Scratch {
    std::string folder;
    Scratch() {
        char name[] = "/tmp/quillmere-bmp-fuzz-XXXXXX";
        if (!mkdtemp(name)) std::abort();
        folder = name;
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

const std::string& input_path() {
    static const Scratch scratch;
    static const std::string path = scratch.folder + "/input.bmp";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillmere;
    const int fd = ::open(input_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    ::close(fd);
    const control::WorkControl work = testing::without_deadline(control::ScanControl());
    const scan::ReaderOutcome out = images::count_controlled(input_path(), work, {});
    if (out.status == scan::Status::Ok) {
        if (!out.page_count || !out.messages.empty()) __builtin_trap();
        const auto* width = out.page_count->supporting.get("widthPixels");
        if (!width || *width->as_u64() == 0 || *width->as_u64() > images::kMaxDimension) __builtin_trap();
    } else if (out.page_count || out.messages.size() != 1) {
        __builtin_trap();
    }
    return 0;
}
