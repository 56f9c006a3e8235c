// Plain text laid out as fixed-pitch printout, and the source-text reader.
//
// The layout is the one rule of every text-layout reader: a row holds
// `columns` cells, a page `rows` rows; tabs advance to the next tab stop,
// every scalar value takes its display width (display_width.h), long lines
// wrap onto further rows (or are cut off when wrap is off; word-processing
// bodies let runs of spaces hang instead of wrapping them), CR LF, CR and LF
// end lines, and each form feed starts a new page group. All counts are
// 64-bit and the work control is polled as the layout goes: per page group,
// per line and every 4096 characters of a tab-separated segment.
//
//   auto layout = text::paginate(utf8, profile, work);      // capacity of the profile
//   if (!layout) return stopped(layout.error());
//   layout->pages; layout->rows;
//
// The source-text reader (`source_counts`) reads a file of up to 16 MiB,
// decodes UTF-8 or BOM-marked UTF-16, refuses binary controls, optionally
// counts words and reports the "source-text-layout" page count.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control.h"
#include "base/json.h"
#include "pages.h"
#include "reader_outcome.h"
#include "readers.h"
#include "base/result.h"
#include "status.h"

namespace quillmere::text {

// ---------------------------------------------------------------- layout

struct Layout {
    std::uint64_t pages = 0;
    std::uint64_t rows = 0;  // rows of all page groups; an empty group counts one
    bool operator==(const Layout&) const = default;
};

// The error of a layout call: a stop status of the work control
// (ResourceLimit, Cancelled, Timeout), or Damaged when the call has no
// capacity (0 rows per page, 0 columns with wrap on, or tab width 0), which
// callers rule out by validating the profile first.
using LayoutResult = Result<Layout, scan::Status>;

// Width in cells of one line (no line ends in it).
Result<std::uint64_t, scan::Status> line_width(std::string_view line, const pages::TextProfile& profile,
                                               const control::WorkControl& work);

// How spaces (U+0020) wrap. Wrap: a printout wraps them like any other
// cell. Hang: as a word processor lets a run of spaces hang past the margin,
// a wrapped row that holds only spaces adds no row; the first row of a line
// always counts.
enum class Spaces : std::uint8_t { Wrap, Hang };

// Lays out a whole UTF-8 text with the given capacity. An empty text gives
// 0 pages and 0 rows without a stop test.
LayoutResult paginate_with_capacity(std::string_view text, const pages::TextProfile& profile, std::uint64_t columns,
                                    std::uint64_t rows_per_page, const control::WorkControl& work,
                                    Spaces spaces = Spaces::Wrap);

// The same with the profile's capacity (pages::TextProfile::capacity).
LayoutResult paginate(std::string_view text, const pages::TextProfile& profile, const control::WorkControl& work);

// CR LF becomes LF, then every remaining CR becomes LF (into `out`).
void normalise_line_ends(std::string_view in, std::string& out);

// ---------------------------------------------------------------- record frame

inline constexpr std::string_view kFont = "Courier";
inline constexpr double kCellAdvanceEm = 0.6;

// The text profile's nine members plus "kind" and "font" ("Courier"): the
// base of the profile object of every text-layout page count.
json::Value profile_object(const pages::TextProfile& profile, std::string_view kind);

// {"linesPerPage", "printableColumns", "printableRows"}: the layout facts of
// a supporting object.
json::Value layout_supporting(const pages::TextCapacity& capacity, std::uint64_t printable_rows);

// The frame every text-layout page count shares: basis estimated, the
// method tags, profile_object(profile, kind) and layout_supporting with the
// profile's capacity; the reader adds its own members.
pages::PageCount estimated_count(std::uint64_t pages, std::string_view method, std::string_view method_version,
                                 const pages::TextProfile& profile, std::string_view kind,
                                 std::uint64_t printable_rows);

// Splits at LF (a CR before the LF and a final empty line dropped), trims
// Unicode white space (White_Space) from both ends of every line and joins
// the lines with one space: header values as one display line.
std::string join_trimmed_lines(std::string_view value);

// ---------------------------------------------------------------- reader outcomes

// A measured page count and the warnings of the measurement.
struct Measured {
    pages::PageCount count;
    std::vector<std::string> warnings;
};

// The outcome of a text-layout reader, after its final stop test: a stop
// found now replaces whatever was measured (no page count, the stop status
// and stop_text(status) as the one message); otherwise a measurement gives
// its page count, Ok and its warnings, and a failure (an error with `status`
// and `message`) no page count, its status and its message.
template <class E, class StopText>
scan::ReaderOutcome finish(const control::WorkControl& work, StopText stop_text, Result<Measured, E> result) {
    scan::ReaderOutcome outcome;
    if (auto stop = work.check()) {
        outcome.status = *stop;
        outcome.messages = {std::string(stop_text(*stop))};
    } else if (result) {
        outcome.page_count = std::move(result->count);
        outcome.status = scan::Status::Ok;
        outcome.messages = std::move(result->warnings);
    } else {
        outcome.status = result.error().status;
        outcome.messages = {std::move(result.error().message)};
    }
    return outcome;
}

// ---------------------------------------------------------------- whole files

// Why a governed whole-file read failed.
struct ReadFailure {
    enum class Kind : std::uint8_t { Io, TooLarge, Stopped };
    Kind kind = Kind::Io;
    scan::Status status = scan::Status::Inaccessible;  // the stop status for Stopped
    std::string text;                                   // the system's error text for Io
};

// Opens a regular file and reads it whole in pieces of at most 64 KiB, with
// a stop test before every read. More than `limit` bytes, by the file's size
// when opened or by the bytes read, is TooLarge (the file is not read when
// its size is already above the limit).
Result<std::string, ReadFailure> read_governed(const std::filesystem::path& path, std::uint64_t limit,
                                               const control::WorkControl& work);

// ---------------------------------------------------------------- source text

inline constexpr std::string_view kMethod = "source-text-layout";
inline constexpr std::string_view kMethodVersion = "quillmere-source-text/1";
inline constexpr std::uint64_t kSizeLimit = 16777216;

inline constexpr std::string_view kSizeLimitMessage = "Source-text size limit: 16 MiB";
inline constexpr std::string_view kStopped = "Source-text processing stopped";
inline constexpr std::string_view kWordsStopped = "Word counting stopped";
inline constexpr std::string_view kUtf32 = "UTF-32 source text is not supported";
inline constexpr std::string_view kTruncatedUtf16 = "Truncated UTF-16 source text";
inline constexpr std::string_view kInvalidUtf16 = "Invalid UTF-16 source text";
inline constexpr std::string_view kNeedsUtf8 = "Source text needs UTF-8 or BOM-marked UTF-16";
inline constexpr std::string_view kControls = "Binary or unsupported control characters in source text";

inline constexpr std::string_view kLimitationText =
    "Source text only; Markdown, HTML and tables are not rendered. Fixed Courier cells approximate glyph widths "
    "without font shaping. Tabs expand before wrapping; form feeds start a new page, including blank pages. An "
    "empty file has zero pages.";
inline constexpr std::string_view kLimitationWrap =
    "Long lines wrap at cell bands; grapheme shaping and word wrapping can change rendered pagination";
inline constexpr std::string_view kLimitationClip =
    "Wrapping is off; text beyond the printable width is clipped in this profile";

// Whether the path names a source-text file: one of 54 extensions, or the
// whole file name README, LICENSE, Makefile or Dockerfile (ASCII case
// ignored). Reads nothing.
bool supports(std::string_view path);

struct Decoded {
    std::string text;            // UTF-8, without a leading byte-order mark
    std::string_view encoding;   // "UTF-8", "UTF-16LE BOM" or "UTF-16BE BOM"
};

// UTF-8 (optionally BOM-marked) or BOM-marked UTF-16 to UTF-8, refusing
// UTF-32 marks and controls other than TAB, LF, FF and CR; the refusal is
// one of the messages above.
Result<Decoded, std::string_view> decode(std::string bytes);

// The source-text reader: page count, status and messages, and the word
// count when `count_words` (only on success). The profile's own countWords
// is not consulted: the caller decides.
readers::TextCounts source_counts(const std::filesystem::path& path, const control::WorkControl& work,
                                  const pages::TextProfile& profile, bool count_words);

// source_counts without word counting, in the shape of the reader contract.
scan::ReaderOutcome count_controlled(const std::filesystem::path& path, const control::WorkControl& work,
                                     const pages::TextProfile& profile);

// The "source-text-layout" page count of a decoded text.
pages::PageCount source_text_count(const pages::TextProfile& profile, std::string_view encoding,
                                   const Layout& layout);

}  // namespace quillmere::text
