/*
 * Builds I/O errors of three kinds and renders them as text; a system error keeps only its errno
 * value and is described when text() is called.
 */
#include "base/io_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quillmere::io {

Error Error::other(std::string message) { return Error(Kind::Other, 0, std::move(message)); }

Error Error::out_of_memory(std::string message) { return Error(Kind::OutOfMemory, 0, std::move(message)); }

Error Error::os(int code) { return Error(Kind::Os, code, std::string()); }

Error Error::last_os() {
    // Read before anything else can change errno. A failure reported with errno still 0 would be
    // described as success, so EIO takes its place.
    int code = errno;
    return os(code != 0 ? code : EIO);
}

Error Error::unexpected_eof() { return other("failed to fill whole buffer"); }

std::string Error::text() const {
    if (kind_ == Kind::Os) return os_text(code_);
    return message_;
}

std::string os_description(int code) {
    char buf[256];
    // GNU strerror_r: returns a pointer to the text, which may or may not be buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    return text != nullptr ? std::string(text) : fmt::format("Unknown error {}", code);
}

std::string os_text(int code) { return fmt::format("{} (os error {})", os_description(code), code); }

}  // namespace quillmere::io
