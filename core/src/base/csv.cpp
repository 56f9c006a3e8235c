/*
 * Splits CSV input into fields with a byte-by-byte state machine that can stop at any byte and
 * resume in the next call. The state and the current record's length live in the reader, while the
 * counts in Step start at zero in each call. The caller therefore passes on the unconsumed input
 * and the free part of its buffers.
 */
#include "base/csv.h"

namespace quillmere::csv {

Step Reader::read_record(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                         std::span<std::size_t> ends) {
    Step step;
    if (first_call_) {
        first_call_ = false;
        if (input.size() >= 3 && input[0] == 0xEF && input[1] == 0xBB && input[2] == 0xBF) step.consumed = 3;
    }
    auto end_field = [&]() {
        if (step.ends == ends.size()) return false;
        // Ends are running totals within the record, not field lengths: "ab,c" gives 2 and 3.
        ends[step.ends++] = record_bytes_;
        return true;
    };
    auto finish_record = [&]() {
        record_bytes_ = 0;
        state_ = State::StartRecord;
        step.result = ReadResult::Record;
        return step;
    };

    // Closes a record that has no terminator; after "a," this adds an empty last field. If no slot
    // is free the state stays as it is, so another empty call with room finishes the record.
    if (input.empty()) {
        if (state_ == State::StartRecord || state_ == State::Ended) {
            state_ = State::Ended;
            step.result = ReadResult::End;
            return step;
        }
        if (!end_field()) {
            step.result = ReadResult::OutputEndsFull;
            return step;
        }
        return finish_record();
    }

    if (state_ == State::Ended) state_ = State::StartRecord;
    while (step.consumed < input.size()) {
        const std::uint8_t b = input[step.consumed];
        const bool line_end = b == '\n' || b == '\r';
        // Stored only after the byte has found room. If the second quote of a pair changed the
        // state before OutputFull, the next call would read it again as a closing quote and lose
        // it.
        State next = state_;  // the state once this byte is written to the field
        switch (state_) {
            case State::StartRecord:
                if (line_end) {
                    ++step.consumed;  // blank line, or the LF of a CR LF
                    continue;
                }
                // Changes state without consuming, so the same byte is looked at again as the
                // start of a field.
                state_ = State::StartField;
                continue;
            case State::StartField:
                if (b == '"') {
                    ++step.consumed;
                    state_ = State::InQuoted;
                    continue;
                }
                state_ = State::InField;
                continue;
            case State::InQuoted:
                if (b == '"') {
                    ++step.consumed;
                    state_ = State::QuoteInQuoted;
                    continue;
                }
                break;  // a field byte
            case State::QuoteInQuoted:
                if (b == '"') {
                    next = State::InQuoted;
                    break;  // the doubled quote is one quote
                }
                if (b != delimiter_ && !line_end) {
                    next = State::InField;
                    break;  // text after the closing quote joins the field
                }
                [[fallthrough]];
            case State::InField:
                if (b == delimiter_ || line_end) {
                    // Checked before the delimiter is consumed, so a retry with more slots meets
                    // the same byte and ends the field once.
                    if (!end_field()) {
                        step.result = ReadResult::OutputEndsFull;
                        return step;
                    }
                    ++step.consumed;
                    // A CR ends the record at once. The LF of a CR LF is skipped as a blank line
                    // by a later call, even if it arrives in another chunk.
                    if (line_end) return finish_record();
                    state_ = State::StartField;
                    continue;
                }
                break;
            case State::Ended:
                state_ = State::StartRecord;
                continue;
        }
        // A field byte.
        if (step.written == output.size()) {
            step.result = ReadResult::OutputFull;
            return step;
        }
        output[step.written++] = b;
        state_ = next;
        ++record_bytes_;
        ++step.consumed;
    }
    step.result = ReadResult::InputEmpty;
    return step;
}

}  // namespace quillmere::csv
