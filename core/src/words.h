// Word counts: what a word is, which files get word counts, and the word
// totals of many files.
//
// A word is a segment between two default Unicode word boundaries that holds
// at least one alphanumeric character (Alphabetic, or general category Nd, Nl
// or No). The boundaries are the default word-boundary rules of Unicode,
// evaluated over ICU's character properties; no dictionary segmentation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "status.h"

namespace quillmere::control {
class WorkControl;
}

namespace quillmere::json {
class Value;
class Writer;
}  // namespace quillmere::json

namespace quillmere::words {

// The stop test polled while counting: none to go on, else the stop status.
using StopTest = std::function<std::optional<scan::Status>()>;

// Number of words of a UTF-8 text (invalid bytes count as U+FFFD), or the
// stop status of the work control. The work control is tested whenever a word
// is reached while the number counted so far is a multiple of 4096, and once
// after the last segment; a stop ends counting without a partial count.
Result<std::uint64_t, scan::Status> count(std::string_view text, const control::WorkControl& work);

// The same with any stop test (count() passes WorkControl::check).
Result<std::uint64_t, scan::Status> count_with(std::string_view text, const StopTest& stop);

// Byte offsets of the word boundaries of a UTF-8 text, in order, the start
// and the end included; an empty text has none.
std::vector<std::size_t> boundaries(std::string_view text);

// True when the path's (or name's) extension is txt, text or docx, ASCII case
// ignored. The extension follows the last dot of the last "/" component; a
// component whose only dot is its first character has none.
bool eligible(std::string_view path);

// The name a file record (its JSON) is judged by: the last element of
// "archive"."entries" when that is a non-empty array ending in a text, else
// "relativePath" when it is a text, else the empty text.
std::string leaf(const json::Value& record);

inline constexpr std::string_view kWordTotalOverflow = "Word total overflow";

// Word counts summed over many files.
struct WordTotals {
    std::uint64_t words = 0;           // "words"
    std::uint64_t counted_files = 0;   // "countedFiles"
    std::uint64_t eligible_files = 0;  // "eligibleFiles"

    // Adds one file judged by its leaf name; none or "Word total overflow"
    // (the two file counters keep their increments, words its old value).
    std::optional<std::string> observe(std::string_view leaf, std::optional<std::uint64_t> word_count);

    // Adds one stored file record: its leaf, and "wordCount" when that is a
    // non-negative JSON integer (anything else counts as absent). The caller
    // passes only file records that are neither directories nor entries.
    Result<void, std::string> record(const json::Value& record);

    // As a value tree ({"countedFiles","eligibleFiles","words"} when written).
    json::Value to_json() const;
    void write_json(json::Writer& w) const;

    // Compact JSON text in declaration order:
    // {"words":..,"countedFiles":..,"eligibleFiles":..}
    std::string to_json_text() const;

    bool operator==(const WordTotals&) const = default;
};

}  // namespace quillmere::words
