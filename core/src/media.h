// Media durations: the declared timeline of WAV, FLAC and ISO base media
// files (MP4, M4V, M4A, MOV), read from headers, chunk and box structure
// only. No sample data is decoded and no page is assigned; a structure that
// is ambiguous is refused rather than guessed.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control.h"
#include "base/files.h"
#include "base/json.h"
#include "base/result.h"
#include "status.h"

namespace quillmere::media {

// ---------------------------------------------------------------- limits

inline constexpr std::uint64_t kReadLimit = 4ull << 20;   // metadata bytes per file
inline constexpr std::uint64_t kItemLimit = 10000;        // chunks, blocks, boxes per file
inline constexpr std::uint64_t kDurationLimit = 1ull << 53;  // durations stay below this

// ---------------------------------------------------------------- messages

inline constexpr std::string_view kStopped = "Media processing stopped";
inline constexpr std::string_view kOutOfScope = "Media container/track scope unavailable in quillmere-media/1";
inline constexpr std::string_view kReadLimitHit = "Media metadata read limit: 4 MiB";
inline constexpr std::string_view kItemLimitHit = "Media metadata item limit: 10,000";
inline constexpr std::string_view kDurationRange = "Media duration exceeds exact JSON integer range";
inline constexpr std::string_view kZeroTimescale = "Zero media timescale";
inline constexpr std::string_view kTruncatedRange = "Truncated media metadata or payload range";

// ---------------------------------------------------------------- the record

inline constexpr std::string_view kParserVersion = "quillmere-media/1";
inline constexpr std::string_view kLimitation =
    "Declared container/sample timeline, truncated to whole milliseconds; codecs, payload integrity, encryption, "
    "track selection, edits and actual playback are not validated. No printable pages or duration equivalents are "
    "assigned.";

// The duration record of one media file. JSON: "durationMs", "container",
// "method", "parserVersion", "limitations" (written in this order); reading
// takes an object with exactly these keys or an array of the five values.
struct MediaMetrics {
    std::uint64_t duration_ms = 0;
    std::string container;      // "wav", "flac", "iso-bmff"
    std::string method;         // "pcm-sample-frames", "streaminfo-samples", "movie-header-timeline"
    std::string parser_version;
    std::vector<std::string> limitations;

    // A record of this parser for a container ("wav", "flac", "iso-bmff").
    static MediaMetrics measured(std::string_view container, std::uint64_t duration_ms);

    // True only for this parser's version, a known (container, method) pair,
    // a duration below 2^53 and at least one limitation.
    bool validate() const;

    void write_json(json::Writer& w) const;
    static json::Outcome read_json(json::Reader in, MediaMetrics& out);
    bool operator==(const MediaMetrics&) const = default;
};

// ---------------------------------------------------------------- failures

struct Failure {
    scan::Status status = scan::Status::Damaged;
    std::string message;
    bool operator==(const Failure&) const = default;
};

template <class T>
using Outcome = Result<T, Failure>;

// floor(units x 1000 / units_per_second) without overflow. Zero units per
// second: Damaged, "Zero media timescale"; a result of 2^53 or more:
// ResourceLimit, "Media duration exceeds exact JSON integer range".
Outcome<std::uint64_t> milliseconds(std::uint64_t units, std::uint64_t units_per_second);

// ---------------------------------------------------------------- metadata reader

// Bounded reads of one open file: at most 4 MiB and 10,000 items in total,
// the work control tested around every read.
class Reader {
public:
    Reader(const control::WorkControl& control, files::Fd fd, std::uint64_t length)
        : control_(&control), fd_(std::move(fd)), length_(length) {}

    std::uint64_t length() const { return length_; }
    std::uint64_t bytes_read() const { return bytes_read_; }
    std::uint64_t items() const { return items_; }

    // The work-control test: a stop fails with its status and "Media
    // processing stopped".
    Outcome<void> check() const;
    // Tests the work control and counts one item (the 10,001st fails).
    Outcome<void> item();
    // `length` bytes at `offset`: the range must lie inside the file
    // ("Truncated media metadata or payload range") and within the read limit.
    Outcome<std::vector<std::uint8_t>> bytes(std::uint64_t offset, std::uint64_t length);

private:
    const control::WorkControl* control_;
    files::Fd fd_;
    std::uint64_t length_ = 0;
    std::uint64_t bytes_read_ = 0;
    std::uint64_t items_ = 0;
};

// One box of an ISO base media file.
struct Atom {
    std::uint64_t payload = 0;        // first byte after the header
    std::array<char, 4> type{};       // four characters
    std::uint64_t end = 0;            // first byte after the box

    bool is(std::string_view four) const { return std::string_view(type.data(), type.size()) == four; }
};

// Reads the box header at `position` inside a container ending at `end`.
Outcome<Atom> atom(Reader& reader, std::uint64_t position, std::uint64_t end);

// ---------------------------------------------------------------- the reader

// True for "wav", "flac", "mp4", "m4v", "m4a", "mov", "mp3", "aac", "aiff",
// "aif", "ogg", "opus", "wma", "avi", "wmv", "mpeg", "mpg", "mkv", "webm",
// ASCII case ignored; false without an extension or for one that is not UTF-8.
bool supports(std::string_view path);

// What measuring one media file gives: the record on success (status Ok, and
// a warning for each harmless irregularity passed over, such as padding
// after the last movie atom), else no record, the status and one message.
struct MediaOutcome {
    std::optional<MediaMetrics> metrics;
    scan::Status status = scan::Status::Unsupported;
    std::vector<std::string> messages;
    bool operator==(const MediaOutcome&) const = default;
};

// Reads the declared duration of a WAV, FLAC or ISO base media file; every
// other extension is Unsupported with "Media container/track scope
// unavailable in quillmere-media/1".
MediaOutcome count_controlled(const std::filesystem::path& path, const control::WorkControl& control);

}  // namespace quillmere::media
