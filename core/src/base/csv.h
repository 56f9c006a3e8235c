// An incremental CSV record parser that writes into caller-provided buffers
// and allocates nothing.
//
// Dialect: the given delimiter (comma or tab), double-quote quoting with a
// doubled quote standing for one, no escape character, no comments; a
// record ends at LF, CR or CR LF, and blank lines yield no record. A UTF-8
// byte-order mark at the start of the first chunk is skipped when that chunk
// holds at least 3 bytes. Irregular quoting is read leniently: a quote inside
// an unquoted field is text, text after a closing quote joins the field, and
// an unclosed quote runs to the end of the input.
//
//   csv::Reader reader(',');
//   auto step = reader.read_record(input, output, ends);
//   // step.consumed input bytes, step.written output bytes, step.ends field ends
//
// The output receives only decoded field bytes; field ends are positions in
// the current record's output, counted from the record's start across the
// calls that build it. An empty input means the input has ended: a last
// record without terminator is then returned, and the next call gives End.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quillmere::csv {

// Names the parser and its version in page-count records.
inline constexpr std::string_view kLabel = "quillmere-csv/1";

enum class ReadResult : std::uint8_t {
    InputEmpty,      // every input byte used; call again with more
    OutputFull,      // no room for the next field byte
    OutputEndsFull,  // no slot for the next field end
    Record,          // a record ended
    End,             // the input has ended and no record is left
};

struct Step {
    ReadResult result = ReadResult::InputEmpty;
    std::size_t consumed = 0;
    std::size_t written = 0;
    std::size_t ends = 0;
};

class Reader {
public:
    explicit Reader(std::uint8_t delimiter) : delimiter_(delimiter) {}

    Step read_record(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                     std::span<std::size_t> ends);

private:
    enum class State : std::uint8_t { StartRecord, StartField, InField, InQuoted, QuoteInQuoted, Ended };

    std::uint8_t delimiter_;
    State state_ = State::StartRecord;
    bool first_call_ = true;
    std::size_t record_bytes_ = 0;  // output bytes of the current record so far
};

}  // namespace quillmere::csv
