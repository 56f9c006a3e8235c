/*
 * Counts the rows and pages a plain text takes on a fixed-pitch page, and reads and decodes source
 * files for that count. Layout works from the outside in: groups between form feeds, lines,
 * segments between TABs, characters; the widths are then summed back up into rows and pages. A
 * source file goes through a size-limited read, decoding, optional word counting and layout, and
 * the first step that fails ends the chain with a status and a message. The work control is handed
 * down through the read, the word count and the layout, and a stop comes back as an error, not as
 * a partial count.
 */
#include "text.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/display_width.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/paths.h"
#include "words.h"

namespace quillmere::text {
namespace {

// Characters of one segment between stop tests.
constexpr std::uint64_t kCheckEvery = 4096;

// Rounds up without forming a + b - 1, which could overflow: 81 cells in 80 columns give 1 + 1 =
// 2, 80 give 1, 0 gives 0. b must not be 0.
constexpr std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// The rows of one wrapped line that hold a cell other than a space (U+0020):
// the first row always counts, a later row only when something but spaces
// stands in it. Cells are marked in ascending order.
class Ink {
public:
    // columns must not be 0, since mark divides by it; group_rows builds an Ink only with wrap on,
    // where paginate_with_capacity has refused 0.
    explicit Ink(std::uint64_t columns) : columns_(columns) {}

    std::uint64_t rows() const { return rows_; }

    // Cells [from, to), to > from, hold something other than spaces.
    void mark(std::uint64_t from, std::uint64_t to) {
        // The last cell taken is to - 1: with 80 columns, [78, 80) ends in row 0 and [79, 81) in
        // row 1.
        const std::uint64_t last = (to - 1) / columns_;
        if (last <= last_) return;
        // Starts at the mark's own first row, or after the last counted row if that is later. With
        // 80 columns and only row 0 counted, a mark on cell 250 adds 3 - max(3, 1) + 1 = 1, so the
        // space-only rows 1 and 2 stay out; a mark on [70, 250) adds 3 - max(0, 1) + 1 = 3.
        rows_ += last - std::max(from / columns_, last_ + 1) + 1;
        last_ = last;
    }

private:
    std::uint64_t columns_;
    std::uint64_t last_ = 0;  // the highest row counted
    std::uint64_t rows_ = 1;
};

// Cells of a segment without TABs that starts at cell `start` of its line,
// testing the work control before characters 0, 4096, 8192, ... With `ink`
// every character but a space marks the cells it takes.
Result<std::uint64_t, scan::Status> segment_width(std::string_view seg, std::uint64_t start, Ink* ink,
                                                  const control::WorkControl& work) {
    std::uint64_t width = 0;
    std::uint64_t chars = 0;
    std::size_t i = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(seg.data());
    while (i < seg.size()) {
        if (chars % kCheckEvery == 0) {
            if (auto stop = work.check()) return err(*stop);
        }
        // Up to the next test: a run of ASCII is counted in one tight loop.
        const std::uint64_t room = kCheckEvery - chars % kCheckEvery;
        std::uint64_t taken = 0;
        while (taken < room && i < seg.size()) {
            const unsigned char b = p[i];
            std::uint64_t cells = 0;
            if (b < 0x80) {
                // Control bytes and DEL take no cell but still count as characters towards the
                // next stop test.
                cells = (b >= 0x20 && b < 0x7F) ? 1 : 0;
                ++i;
            } else {
                // This branch does not move i itself; it relies on next_scalar to step past the
                // character.
                cells = display_width::of(encoding::next_scalar(seg, i));
            }
            // Characters without width are left out because mark needs to > from. b is the lead
            // byte, so only U+0020 is exempt; other Unicode spaces that take cells count as ink.
            if (ink && cells != 0 && b != ' ') ink->mark(start + width, start + width + cells);
            width += cells;
            ++taken;
        }
        chars += taken;
    }
    return width;
}

// Width in cells of one line, with the cells marked in `ink` when given (a
// TAB's advance marks its cells).
Result<std::uint64_t, scan::Status> line_cells(std::string_view line, const pages::TextProfile& profile, Ink* ink,
                                               const control::WorkControl& work) {
    const std::uint64_t tab = profile.tab_width;
    std::uint64_t width = 0;
    std::size_t pos = 0;
    bool first = true;
    for (;;) {
        const void* t = std::memchr(line.data() + pos, '\t', line.size() - pos);
        const std::size_t end = t ? static_cast<std::size_t>(static_cast<const char*>(t) - line.data()) : line.size();
        // Every pass after the first follows a TAB, so its advance comes before the next segment.
        // A TAB at the end of the line still gets its advance, followed by an empty segment.
        if (!first) {
            // Keeps the modulo below from dividing by 0 when line_width is called directly; a line
            // without a TAB never gets here.
            if (tab == 0) return err(scan::Status::Damaged);
            // With tab width 8, width 5 advances 3 to cell 8, and width 8 advances a full 8 to
            // cell 16.
            const std::uint64_t advance = tab - width % tab;
            if (ink) ink->mark(width, width + advance);
            width += advance;
        }
        first = false;
        // The width so far is the segment's start, so the marks fall on cells of the whole line.
        QM_TRY(std::uint64_t cells, segment_width(line.substr(pos, end - pos), width, ink, work));
        width += cells;
        if (!t) break;
        pos = end + 1;
    }
    return width;
}

// Lines of one page group (already free of CR) and their rows.
Result<std::uint64_t, scan::Status> group_rows(std::string_view group, const pages::TextProfile& profile,
                                               std::uint64_t columns, Spaces spaces, const control::WorkControl& work) {
    const bool hang = profile.wrap && spaces == Spaces::Hang;
    std::uint64_t rows = 0;
    std::size_t pos = 0;
    while (pos < group.size()) {
        const void* lf = std::memchr(group.data() + pos, '\n', group.size() - pos);
        const std::size_t end = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - group.data()) : group.size();
        // An empty line has no character at which segment_width would test, so a run of blank
        // lines depends on this test.
        if (auto stop = work.check()) return err(*stop);
        const std::string_view line = group.substr(pos, end - pos);
        if (hang) {
            Ink ink(columns);
            // The width is dropped, as only marked rows count: 100 spaces in 80 columns give 1 row
            // here and 2 in the other branch.
            QM_TRY_VOID(line_cells(line, profile, &ink, work));
            rows += ink.rows();
        } else {
            QM_TRY(std::uint64_t width, line_cells(line, profile, nullptr, work));
            // ceil_div gives 0 for an empty line, which still takes a row. With wrap off the width
            // is not used, but measuring it still runs the stop tests.
            rows += profile.wrap ? std::max<std::uint64_t>(1, ceil_div(width, columns)) : 1;
        }
        pos = end + 1;  // a final LF opens no further line
    }
    // A group without lines, as between two form feeds, counts one row and so still fills a page.
    return std::max<std::uint64_t>(1, rows);
}

}  // namespace

// ---------------------------------------------------------------- layout

void normalise_line_ends(std::string_view in, std::string& out) {
    // `in` must not be a view into `out`, which is emptied first. The result is never longer than
    // the input, so one reserve is enough.
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '\r') {
            out.push_back('\n');
            // Takes the LF together with its CR: CR LF gives one line end, CR CR LF gives two.
            if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
        } else {
            out.push_back(c);
        }
    }
}

Result<std::uint64_t, scan::Status> line_width(std::string_view line, const pages::TextProfile& profile,
                                               const control::WorkControl& work) {
    return line_cells(line, profile, nullptr, work);
}

LayoutResult paginate_with_capacity(std::string_view text, const pages::TextProfile& profile, std::uint64_t columns,
                                    std::uint64_t rows_per_page, const control::WorkControl& work, Spaces spaces) {
    if (text.empty()) return Layout{};
    // These values are divisors further down, so they are refused before any layout; 0 columns
    // pass with wrap off, where nothing divides by them.
    if (rows_per_page == 0 || (profile.wrap && columns == 0) || profile.tab_width == 0)
        return err(scan::Status::Damaged);
    Layout layout;
    // Stands outside the loop because `group` may become a view into it, and so that its buffer
    // can serve later groups.
    std::string normalised;
    std::size_t pos = 0;
    for (;;) {
        const void* ff = std::memchr(text.data() + pos, '\f', text.size() - pos);
        const std::size_t end = ff ? static_cast<std::size_t>(static_cast<const char*>(ff) - text.data()) : text.size();
        if (auto stop = work.check()) return err(*stop);
        std::string_view group = text.substr(pos, end - pos);
        if (group.find('\r') != std::string_view::npos) {
            normalise_line_ends(group, normalised);
            group = normalised;
        }
        QM_TRY(std::uint64_t rows, group_rows(group, profile, columns, spaces, work));
        // Rounded up for each group, since a form feed always starts a new page: at 60 rows a
        // page, groups of 61 and 5 rows give 2 + 1 = 3 pages, although 66 rows together would fit
        // on 2.
        layout.pages += ceil_div(rows, rows_per_page);
        layout.rows += rows;
        // A form feed at the very end leads to one more pass with an empty group, so "a" and a
        // form feed make 2 pages.
        if (!ff) break;
        pos = end + 1;
    }
    return layout;
}

LayoutResult paginate(std::string_view text, const pages::TextProfile& profile, const control::WorkControl& work) {
    const pages::TextCapacity capacity = profile.capacity();
    return paginate_with_capacity(text, profile, capacity.columns, capacity.rows, work);
}

// ---------------------------------------------------------------- record frame

json::Value profile_object(const pages::TextProfile& profile, std::string_view kind) {
    json::Value object = profile.to_json_value();
    object["kind"] = kind;
    object["font"] = kFont;
    return object;
}

json::Value layout_supporting(const pages::TextCapacity& capacity, std::uint64_t printable_rows) {
    json::Value object = json::Value::object();
    object["printableColumns"] = capacity.columns;
    object["linesPerPage"] = capacity.rows;
    object["printableRows"] = printable_rows;
    return object;
}

pages::PageCount estimated_count(std::uint64_t pages, std::string_view method, std::string_view method_version,
                                 const pages::TextProfile& profile, std::string_view kind,
                                 std::uint64_t printable_rows) {
    pages::PageCount count;
    count.pages = pages;
    count.basis = pages::PageBasis::Estimated;
    count.method = method;
    count.method_version = method_version;
    count.profile = profile_object(profile, kind);
    // The capacity is taken from the profile again, so `pages` and `printable_rows` must come from
    // a layout with that same capacity.
    count.supporting = layout_supporting(profile.capacity(), printable_rows);
    return count;
}

std::string join_trimmed_lines(std::string_view value) {
    std::string out;
    std::size_t pos = 0;
    bool first = true;
    while (pos < value.size()) {
        std::size_t end = value.find('\n', pos);
        if (end == std::string_view::npos) end = value.size();
        std::string_view line = value.substr(pos, end - pos);
        // end < value.size() means an LF was found, so only a CR right before an LF is dropped
        // here.
        if (end < value.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Added before the line is trimmed, so an empty line in the middle leaves two spaces in a
        // row.
        if (!first) out.push_back(' ');
        first = false;
        out.append(encoding::trim_white_space(line));
        pos = end + 1;
    }
    return out;
}

// ---------------------------------------------------------------- source text

namespace {

// Entries are in lower case without the dot. The size is written out: one entry too many does not
// compile, and a size set too high pads the list with empty strings.
constexpr std::array<std::string_view, 54> kExtensions = {
    "txt",  "text", "log",  "md",   "markdown", "csv",  "tsv", "json", "jsonl", "xml",  "html",
    "htm",  "css",  "scss", "js",   "jsx",      "mjs",  "cjs", "ts",   "tsx",   "rs",   "py",
    "pyi",  "rb",   "go",   "java", "kt",       "kts",  "swift", "c",  "h",     "cpp",  "hpp",
    "cc",   "cs",   "fs",   "vb",   "ps1",      "psm1", "psd1", "sh",  "bash",  "zsh",  "sql",
    "yaml", "yml",  "toml", "ini",  "cfg",      "conf", "config", "tex", "r",   "php"};
constexpr std::array<std::string_view, 4> kFileNames = {"readme", "license", "makefile", "dockerfile"};

template <std::size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& list) {
    if (!encoding::valid_utf8(name)) return false;
    return std::any_of(list.begin(), list.end(),
                       [&](std::string_view e) { return paths::equals_ignore_ascii_case(name, e); });
}

// What one reading step failed with.
struct Failure {
    scan::Status status;
    std::string message;
};

// Turns a read failure into the status and message of the outcome: Io passes on the system's text,
// TooLarge has a fixed message, and Stopped leaves the switch and keeps the control's own status.
Result<std::string, Failure> read_source(const std::filesystem::path& path, const control::WorkControl& work) {
    auto bytes = read_governed(path, kSizeLimit, work);
    if (bytes) return std::move(bytes).value();
    ReadFailure& f = bytes.error();
    switch (f.kind) {
        case ReadFailure::Kind::Io: return err(Failure{scan::Status::Inaccessible, std::move(f.text)});
        case ReadFailure::Kind::TooLarge: return err(Failure{scan::Status::ResourceLimit, std::string(kSizeLimitMessage)});
        case ReadFailure::Kind::Stopped: break;
    }
    return err(Failure{f.status, std::string(kStopped)});
}

}  // namespace

Result<std::string, ReadFailure> read_governed(const std::filesystem::path& path, std::uint64_t limit,
                                               const control::WorkControl& work) {
    auto opened = files::open_regular(path);
    if (!opened) return err(ReadFailure{ReadFailure::Kind::Io, scan::Status::Inaccessible, opened.error().text()});
    const auto size = static_cast<std::uint64_t>(opened->st.st_size);
    // Exactly `limit` bytes are allowed. Testing here keeps an oversized file from having memory
    // reserved for it.
    if (size > limit) return err(ReadFailure{ReadFailure::Kind::TooLarge, scan::Status::ResourceLimit, {}});
    std::string bytes;
    constexpr std::size_t kChunk = 65536;
    // The extra piece holds the last resize, made for the read that returns 0, so a file that
    // keeps its size needs no reallocation.
    bytes.reserve(static_cast<std::size_t>(size) + kChunk);
    for (;;) {
        if (auto stop = work.check()) return err(ReadFailure{ReadFailure::Kind::Stopped, *stop, {}});
        const std::size_t had = bytes.size();
        bytes.resize(had + kChunk);
        ssize_t got;
        // A read interrupted by a signal is repeated at once, without another stop test.
        do {
            got = ::read(opened->fd.get(), bytes.data() + had, kChunk);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            // errno is saved first, as later calls may change it.
            const int code = errno;
            return err(ReadFailure{ReadFailure::Kind::Io, scan::Status::Inaccessible, io::Error::os(code).text()});
        }
        // Cuts the buffer back to what arrived. A short read is no end of file; only a read of 0
        // bytes is.
        bytes.resize(had + static_cast<std::size_t>(got));
        if (got == 0) break;
        // Catches a file that grew after it was opened; the buffer goes past the limit by one
        // piece at most.
        if (bytes.size() > limit) return err(ReadFailure{ReadFailure::Kind::TooLarge, scan::Status::ResourceLimit, {}});
    }
    return bytes;
}

bool supports(std::string_view path) {
    if (auto ext = paths::extension(path); ext && one_of(*ext, kExtensions)) return true;
    auto name = paths::file_name(path);
    return name && one_of(*name, kFileNames);
}

Result<Decoded, std::string_view> decode(std::string bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    Decoded out;
    // Must come before the UTF-16 test, because the mark FF FE 00 00 begins with the UTF-16LE mark
    // FF FE.
    if (n >= 4 && ((b[0] == 0xFF && b[1] == 0xFE && b[2] == 0 && b[3] == 0) ||
                   (b[0] == 0 && b[1] == 0 && b[2] == 0xFE && b[3] == 0xFF)))
        return err(kUtf32);
    if (n >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) {
        // The mark takes two bytes, so an odd total means the last code unit is cut in half.
        if (n % 2 != 0) return err(kTruncatedUtf16);
        const bool little = b[0] == 0xFF;
        auto utf8 = encoding::utf16_to_utf8(std::string_view(bytes).substr(2),
                                            little ? encoding::Endian::Little : encoding::Endian::Big);
        if (!utf8) return err(kInvalidUtf16);
        out.text = std::move(utf8).value();
        out.encoding = little ? "UTF-16LE BOM" : "UTF-16BE BOM";
    } else {
        if (!encoding::valid_utf8(bytes)) return err(kNeedsUtf8);
        // The mark EF BB BF is valid UTF-8 itself, so it can be removed after the check.
        if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) bytes.erase(0, 3);
        out.text = std::move(bytes);
        out.encoding = "UTF-8";
    }
    // Runs on the decoded text, so one rule covers both encodings.
    if (encoding::has_forbidden_control(out.text, encoding::Controls::TabLineEndsFormFeed)) return err(kControls);
    return out;
}

pages::PageCount source_text_count(const pages::TextProfile& profile, std::string_view encoding,
                                   const Layout& layout) {
    pages::PageCount count = estimated_count(layout.pages, kMethod, kMethodVersion, profile, "sourceText", layout.rows);
    count.profile["cellAdvanceEm"] = kCellAdvanceEm;
    count.profile["widthMethod"] = display_width::kLabel;
    count.limitations = {std::string(kLimitationText),
                         std::string(profile.wrap ? kLimitationWrap : kLimitationClip)};
    count.supporting["encoding"] = encoding;
    return count;
}

readers::TextCounts source_counts(const std::filesystem::path& path, const control::WorkControl& work,
                                  const pages::TextProfile& profile, bool count_words) {
    // A lambda, so that its early returns, QM_TRY's included, leave only the measurement and the
    // last stop test below still runs.
    auto measure = [&]() -> Result<readers::TextCounts, Failure> {
        // A bad profile fails before its capacity is used or the file is opened.
        if (auto invalid = profile.validate()) return err(Failure{scan::Status::Damaged, std::move(*invalid)});
        const pages::TextCapacity capacity = profile.capacity();
        QM_TRY(std::string bytes, read_source(path, work));
        auto decoded = decode(std::move(bytes));
        if (!decoded) return err(Failure{scan::Status::Unsupported, std::string(decoded.error())});
        readers::TextCounts counts;
        if (count_words) {
            auto words = words::count(decoded->text, work);
            if (!words) return err(Failure{words.error(), std::string(kWordsStopped)});
            counts.words = *words;
        }
        auto layout = paginate_with_capacity(decoded->text, profile, capacity.columns, capacity.rows, work);
        // A failed layout drops `counts` and with it any words already counted.
        if (!layout) return err(Failure{layout.error(), std::string(kStopped)});
        counts.outcome.page_count = source_text_count(profile, decoded->encoding, *layout);
        counts.outcome.status = scan::Status::Ok;
        return counts;
    };
    auto result = measure();
    readers::TextCounts out;
    // A stop seen now replaces a finished count as well as an earlier failure.
    if (auto stop = work.check()) {
        out.outcome.status = *stop;
        out.outcome.messages = {std::string(kStopped)};
    } else if (result) {
        out = std::move(result).value();
    } else {
        out.outcome.status = result.error().status;
        out.outcome.messages = {std::move(result.error().message)};
    }
    return out;
}

scan::ReaderOutcome count_controlled(const std::filesystem::path& path, const control::WorkControl& work,
                                     const pages::TextProfile& profile) {
    return source_counts(path, work, profile, false).outcome;
}

}  // namespace quillmere::text
