/*
 * Puts a stop test and a charge of one work unit in front of each read and lseek on the owned
 * descriptor. The unit is spent before the system call, so a call that then fails still costs one,
 * while the read budget falls only by the bytes received. Errors leave as I/O results, and nothing
 * is buffered here.
 */
#include "compound.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

namespace quillmere::compound {

Input::Input(files::Fd file, control::WorkControl control, std::string_view label, std::uint64_t read_budget,
             std::uint64_t work_budget)
    : file_(std::move(file)),
      control_(std::move(control)),
      label_(label),
      initial_read_budget_(read_budget),
      read_budget_(read_budget),
      work_budget_(work_budget) {}

std::string Input::work_limit_text() const { return fmt::format("{} compound work limit", label_); }

std::string Input::read_limit_text() const {
    constexpr std::uint64_t kMiB = 1048576;
    // Uses the starting budget, so the text stays the same as bytes are spent: 67108864 gives "64
    // MiB", 1500000 gives "1500000 bytes".
    if (initial_read_budget_ % kMiB == 0)
        return fmt::format("{} compound read limit: {} MiB", label_, initial_read_budget_ / kMiB);
    return fmt::format("{} compound read limit: {} bytes", label_, initial_read_budget_);
}

io::Result<std::size_t> Input::read(std::span<std::uint8_t> buf) {
    if (auto stop = control_.io_check(); !stop.ok()) return io::fail(std::move(stop).error());
    if (work_budget_ == 0) return io::fail(io::Error::out_of_memory(work_limit_text()));
    --work_budget_;
    std::size_t n = std::min(buf.size(), kMaxRead);
    // Compares the size asked for, not what the file still holds: with 1000 bytes of budget left,
    // a 4096-byte request fails instead of being shortened.
    if (n > read_budget_) return io::fail(io::Error::out_of_memory(read_limit_text()));
    ssize_t got;
    do {
        got = ::read(file_.get(), buf.data(), n);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return io::fail_last_os();
    read_budget_ -= static_cast<std::uint64_t>(got);
    // A stop that arrived during the read wins over its data, although the file position and
    // budget have already moved.
    if (auto stop = control_.io_check(); !stop.ok()) return io::fail(std::move(stop).error());
    return static_cast<std::size_t>(got);
}

io::Result<std::uint64_t> Input::seek(SeekFrom position) {
    if (auto stop = control_.io_check(); !stop.ok()) return io::fail(std::move(stop).error());
    if (work_budget_ == 0) return io::fail(io::Error::out_of_memory(work_limit_text()));
    --work_budget_;
    int whence = position.whence == Whence::Start ? SEEK_SET : position.whence == Whence::End ? SEEK_END : SEEK_CUR;
    // SeekFrom::start() casts from unsigned, so a position above INT64_MAX arrives here as a
    // negative offset.
    if (position.whence == Whence::Start && position.offset < 0) return io::fail_os(EINVAL);
    off_t at = ::lseek(file_.get(), static_cast<off_t>(position.offset), whence);
    if (at < 0) return io::fail_last_os();
    return static_cast<std::uint64_t>(at);
}

}  // namespace quillmere::compound
