// The governed byte source of a compound (OLE2) file: every read and seek of
// the compound-file reader goes through it. It tests the document's work
// control around each call, reads at most 64 KiB per call, and spends two
// budgets: bytes read from the file and read or seek calls.
//
//   compound::Input input(std::move(fd), control, "XLS",
//                         compound::kReadBudget, compound::kWorkBudget);
//
// Budget overruns are I/O errors of the out-of-memory kind ("XLS compound
// read limit: 64 MiB", "XLS compound work limit"), so xlsx::Error::from turns
// them into ResourceLimit; a stop is the work control's own I/O error
// ("Document work stopped: {status}").
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "control.h"
#include "base/files.h"
#include "base/io_error.h"

namespace quillmere::compound {

// The budgets every compound-file reader passes.
inline constexpr std::uint64_t kReadBudget = 67108864;  // 64 MiB
inline constexpr std::uint64_t kWorkBudget = 2000000;
// The largest single read of the file.
inline constexpr std::size_t kMaxRead = 65536;

enum class Whence : std::uint8_t { Start, End, Current };

struct SeekFrom {
    Whence whence = Whence::Start;
    std::int64_t offset = 0;

    static SeekFrom start(std::uint64_t position) { return {Whence::Start, static_cast<std::int64_t>(position)}; }
    static SeekFrom end(std::int64_t offset) { return {Whence::End, offset}; }
    static SeekFrom current(std::int64_t offset) { return {Whence::Current, offset}; }
};

// A seekable byte source as the compound-file reader sees it.
class Source {
public:
    virtual ~Source() = default;
    // Up to buf.size() bytes at the current position; 0 at the end.
    virtual io::Result<std::size_t> read(std::span<std::uint8_t> buf) = 0;
    // The new position from the start.
    virtual io::Result<std::uint64_t> seek(SeekFrom position) = 0;
    // A stop test for long loops that do not read (free of budget).
    virtual io::Result<void> checkpoint() { return {}; }
};

class Input final : public Source {
public:
    // `label` names the reader in the limit texts and must outlive the input
    // (a literal). The file is owned and closed with the input.
    Input(files::Fd file, control::WorkControl control, std::string_view label, std::uint64_t read_budget,
          std::uint64_t work_budget);

    io::Result<std::size_t> read(std::span<std::uint8_t> buf) override;
    io::Result<std::uint64_t> seek(SeekFrom position) override;
    io::Result<void> checkpoint() override { return control_.io_check(); }

    std::string_view label() const { return label_; }
    std::uint64_t read_budget() const { return read_budget_; }
    std::uint64_t work_budget() const { return work_budget_; }
    int fd() const { return file_.get(); }

    // "{label} compound work limit" and "{label} compound read limit: 64 MiB"
    // (the starting read budget, in MiB when it is a whole number of them).
    std::string work_limit_text() const;
    std::string read_limit_text() const;

private:
    files::Fd file_;
    control::WorkControl control_;
    std::string_view label_;
    std::uint64_t initial_read_budget_;
    std::uint64_t read_budget_;
    std::uint64_t work_budget_;
};

}  // namespace quillmere::compound
