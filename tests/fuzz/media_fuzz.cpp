// Fuzzes the media reader: the first byte picks the container (WAV, FLAC,
// ISO base media), the rest is the file. Any input must end in a valid
// duration record (with at most one warning) or a failure with exactly one
// message.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "media.h"
#include "support/stops.h"

namespace {

// The input files live in a folder of this process that goes when it ends.
struct Scratch {
    std::string folder;
    Scratch() {
        char name[] = "/tmp/quillmere-media-fuzz-XXXXXX";
        if (!mkdtemp(name)) std::abort();
        folder = name;
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

const std::string& folder() {
    static const Scratch scratch;
    return scratch.folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillmere;
    static const char* const kNames[] = {"/input.wav", "/input.flac", "/input.mp4"};
    const std::string path = folder() + kNames[size > 0 ? data[0] % 3 : 0];
    const std::uint8_t* body = size > 0 ? data + 1 : data;
    const std::size_t length = size > 0 ? size - 1 : 0;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    if (length > 0 && ::write(fd, body, length) != static_cast<ssize_t>(length)) std::abort();
    ::close(fd);
    const control::WorkControl work = testing::without_deadline(control::ScanControl());
    const media::MediaOutcome out = media::count_controlled(path, work);
    if (out.status == scan::Status::Ok) {
        // A success may carry one warning, for padding passed over.
        if (!out.metrics || !out.metrics->validate() || out.messages.size() > 1) __builtin_trap();
    } else if (out.metrics || out.messages.size() != 1) {
        __builtin_trap();
    }
    return 0;
}
