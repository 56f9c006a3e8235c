// CSV and TSV files: as source text (mode sourceText) or as a table of
// fixed-width columns on the text page (mode table).
//
// In table mode every field is a cell of columnWidthCells cells, columns are
// 2 cells apart, a record must fit the printable width, all records have the
// same number of fields, and a record takes the rows of its tallest cell.
// Input is read through fixed buffers (4 KiB reads, one record buffer of
// 1 MiB + 1 byte, 65 field-end slots) under hard limits: 16 MiB of input,
// 100,000 records, 64 fields a record, 1 MiB a record, 64 KiB a field and
// 1,000,000 fields in all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "control.h"
#include "base/csv.h"
#include "base/files.h"
#include "base/io_error.h"
#include "pages.h"
#include "reader_outcome.h"
#include "base/result.h"
#include "status.h"

namespace quillmere::delimited {

inline constexpr std::string_view kMethod = "delimited-table-layout";
inline constexpr std::string_view kMethodVersion = "quillmere-delimited/1";

inline constexpr std::uint64_t kRawInputBytes = 16777216;
inline constexpr std::uint64_t kRecords = 100000;
inline constexpr std::uint64_t kColumns = 64;
inline constexpr std::uint64_t kRecordBytes = 1048576;
inline constexpr std::uint64_t kFieldBytes = 65536;
inline constexpr std::size_t kRecordBufferBytes = 1048577;
inline constexpr std::size_t kFieldEndSlots = 65;
inline constexpr std::size_t kReadBufferBytes = 4096;
inline constexpr std::uint64_t kFields = 1000000;
inline constexpr std::uint64_t kColumnGapCells = 2;

inline constexpr std::string_view kStopped = "CSV table processing stopped";
inline constexpr std::string_view kInputLimit = "CSV table input exceeds 16 MiB";
inline constexpr std::string_view kParsingLimits = "CSV table exceeds parsing limits";
inline constexpr std::string_view kUnequalColumns = "CSV table rows have unequal columns";
inline constexpr std::string_view kTooWide = "CSV table exceeds printable width";
inline constexpr std::string_view kNeedsUtf8 = "CSV table needs UTF-8";
inline constexpr std::string_view kControls = "CSV table has unsupported controls";
inline constexpr std::string_view kCellTooWide = "CSV table cell exceeds column width";

struct Error {
    scan::Status status = scan::Status::Damaged;
    std::string message;
    bool operator==(const Error&) const = default;
};

// True when the path's extension is csv or tsv (ASCII case ignored).
bool supports(std::string_view path);

// The reader contract: sourceText mode hands the file to the source-text
// reader (without word counting); table mode measures the table.
scan::ReaderOutcome count_controlled(const std::filesystem::path& path, const control::WorkControl& work,
                                     const pages::DelimitedProfile& profile, const pages::TextProfile& text_profile);

// A byte source for the record reader.
class ByteInput {
public:
    virtual ~ByteInput() = default;
    // Up to buf.size() bytes; 0 at the end.
    virtual io::Result<std::size_t> read(std::span<std::uint8_t> buf) = 0;
    // Why the input refused to read: a stop status, or ResourceLimit for
    // input beyond 16 MiB; none when it did not refuse.
    virtual std::optional<scan::Status> stop() const { return std::nullopt; }
};

// The governed file input: a stop test before every read, at most 4 KiB a
// read, and no more than 16 MiB in all.
class ControlledInput final : public ByteInput {
public:
    ControlledInput(files::Fd file, const control::WorkControl& work) : file_(std::move(file)), work_(work) {}

    io::Result<std::size_t> read(std::span<std::uint8_t> buf) override;
    std::optional<scan::Status> stop() const override { return stop_; }
    std::uint64_t bytes_read() const { return bytes_read_; }

private:
    files::Fd file_;
    const control::WorkControl& work_;
    std::uint64_t bytes_read_ = 0;
    std::optional<scan::Status> stop_;
};

// Records read with fixed buffers under the parsing limits.
class BoundedRecords {
public:
    BoundedRecords(std::unique_ptr<ByteInput> input, std::uint8_t delimiter);

    // True when a record is ready, false when none is left.
    Result<bool, Error> next_record(const control::WorkControl& work);

    std::size_t field_count() const { return field_count_; }
    // Decoded bytes of field i of the ready record.
    std::string_view field(std::size_t i) const;
    const ByteInput& input() const { return *input_; }

private:
    std::unique_ptr<ByteInput> input_;
    csv::Reader parser_;
    std::vector<std::uint8_t> read_buffer_;
    std::vector<std::uint8_t> record_;
    std::size_t ends_[kFieldEndSlots] = {};
    std::size_t read_pos_ = 0;
    std::size_t filled_ = 0;
    std::size_t record_bytes_ = 0;
    std::size_t field_count_ = 0;
    bool end_of_input_ = false;
    bool started_ = false;
};

}  // namespace quillmere::delimited
