/*
 * Supplies fuzz targets with input files, deadlines, outcome checks and ZIP packages. A broken
 * expectation or failed I/O ends the process at once, by trap or abort, which is how a fuzzer
 * notices a finding.
 */
#include "support/fuzz_input.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "support/zip_writer.h"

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
    // Created on the first call and removed by the static's destructor at normal exit; an abort or
    // trap skips that and leaves the folder behind.
    static const Scratch scratch;
    return scratch.path;
}

std::filesystem::path write_input(std::string_view name, const std::uint8_t* data, std::size_t size) {
    std::filesystem::path path = folder() / std::string(name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    std::size_t done = 0;
    while (done < size) {
        // write may accept fewer bytes than asked, so the loop continues from where it stopped.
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

std::string package_from_parts(std::string_view list, bool deflate, std::size_t max_parts) {
    ZipWriter zip;
    std::size_t index = 0;
    while (!list.empty() && index < max_parts) {
        // Without a NUL the rest of the list is the last part. "a\1x\0y" gives part "a" holding
        // "x", then "part1.xml" holding "y"; an empty chunk between two NULs still counts as a
        // part.
        const std::size_t end = std::min(list.find('\0'), list.size());
        std::string_view chunk = list.substr(0, end);
        list.remove_prefix(std::min(end + 1, list.size()));
        const std::size_t cut = chunk.find('\1');
        std::string name = cut == std::string_view::npos ? "part" + std::to_string(index) + ".xml"
                                                          : std::string(chunk.substr(0, cut));
        if (cut != std::string_view::npos) chunk.remove_prefix(cut + 1);
        zip.add(std::move(name), std::string(chunk), deflate ? ZipMethod::Deflate : ZipMethod::Store);
        ++index;
    }
    return zip.build();
}

}  // namespace quillmere::testing::fuzz
