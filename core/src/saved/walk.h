// Cancellation points of work derived from a saved scan (export, recovery,
// corrections, retries): the test between steps, the SQLite progress handler
// that interrupts a long statement, and a file writer that refuses to write
// once the control is cancelled. The record walk `saved::Reader::each` (declared
// with the reader) is defined beside them.
//
// Only the control's cancel flag counts here; its resource-stop flag is not
// tested. Every refusal carries the one message "Export cancelled", whatever
// the operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "control.h"
#include "base/files.h"
#include "saved/saved.h"
#include "saved/sqlite.h"

namespace quillmere::saved::export_ {

// The largest piece handed to the file in one system call.
inline constexpr std::size_t kWriteChunk = 65536;
// SQLite virtual-machine steps between two cancel tests.
inline constexpr int kProgressSteps = 1000;

inline constexpr std::string_view kWriteZero = "failed to write whole buffer";

// Nothing while the control's cancel flag is clear, else "Export cancelled".
Result<void> checkpoint(const control::ScanControl& control);

namespace detail {
// Test seam: while a probe lives on a thread, the checkpoints made on that
// thread are counted, and the one numbered `cancel_at` (from 1; 0 never)
// cancels its control just before testing it. Probes nest; the innermost
// counts.
class CheckpointProbe {
public:
    explicit CheckpointProbe(std::uint64_t cancel_at = 0);
    ~CheckpointProbe();
    CheckpointProbe(const CheckpointProbe&) = delete;
    CheckpointProbe& operator=(const CheckpointProbe&) = delete;

    std::uint64_t checkpoints() const { return count_; }
    // Counts one checkpoint of `control` on the current thread's probe.
    static void observe(const control::ScanControl& control);

private:
    std::uint64_t cancel_at_;
    std::uint64_t count_ = 0;
    CheckpointProbe* previous_;
};
}  // namespace detail

// Installs on `connection` a progress handler, called every 1000 steps, that
// interrupts the running statement while the control's cancel flag is set
// (the statement then ends with SQLite's interrupt error). Replaces any
// earlier handler of the connection.
Result<void> sqlite_control(sqlite::Connection& connection, const control::ScanControl& control);

// An open file written under a control: no byte reaches the file after the
// control is cancelled, and no call writes more than 64 KiB. Owns the file.
class ControlledWriter {
public:
    ControlledWriter(control::ScanControl control, files::Fd file);
    ControlledWriter(ControlledWriter&&) noexcept = default;
    ControlledWriter& operator=(ControlledWriter&&) noexcept = default;

    // One system call of at most 64 KiB; the count written. "Export
    // cancelled" once the control is cancelled (an ordinary error: no retry
    // loop repeats it).
    Result<std::size_t> write(std::string_view bytes);
    // Every byte, in pieces of at most 64 KiB, each preceded by a cancel
    // test; interrupted calls are retried and a call that writes nothing
    // fails with kWriteZero.
    Result<void> write_all(std::string_view bytes);
    // Forces the file's contents to disk.
    Result<void> sync();

    int fd() const { return file_.get(); }

private:
    control::ScanControl control_;
    files::Fd file_;
};

// A write buffer stacked on a ControlledWriter: bytes are gathered up to the
// capacity and handed over with write_all, so every 64 KiB that reaches the
// file is preceded by a cancel test. Dropping it hands over what is left
// (refused after a cancel; errors of that last write are ignored).
class BufferedWriter {
public:
    explicit BufferedWriter(ControlledWriter inner, std::size_t capacity = kWriteChunk);
    ~BufferedWriter();
    BufferedWriter(BufferedWriter&& other) noexcept;
    BufferedWriter& operator=(BufferedWriter&&) = delete;

    Result<void> write(std::string_view bytes);
    // The pending bytes, for callers that format straight into the buffer;
    // call settle() after appending.
    std::string& pending() { return buffer_; }
    // Hands the buffer over once it holds at least the capacity.
    Result<void> settle();
    // Hands every pending byte over.
    Result<void> flush();

    ControlledWriter& inner() { return inner_; }

private:
    ControlledWriter inner_;
    std::size_t capacity_;
    std::string buffer_;
};

}  // namespace quillmere::saved::export_
