/*
 * Estimates how many pages a CSV or TSV file fills when printed as a table of equal-width columns.
 * The table path pulls one record at a time from BoundedRecords, which feeds the parser from a
 * ControlledInput, converts each field to printed rows and divides the row total by the rows per
 * page. Records are measured and then overwritten, so only totals outlive them. The document's
 * stop test runs throughout, and the input remembers the stop that ended a read, so that the
 * caller can report it in place of a read error.
 */
#include "delimited.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/display_width.h"
#include "base/encoding.h"
#include "base/paths.h"
#include "text.h"

namespace quillmere::delimited {
namespace {

Err<Error> fail(scan::Status status, std::string_view message) { return err(Error{status, std::string(message)}); }

Result<void, Error> check(const control::WorkControl& work) {
    if (auto stop = work.check()) return fail(*stop, kStopped);
    return {};
}

// Matches the extension without regard to ASCII case, so "a.CSV" passes for "csv".
bool three_letter(std::string_view path, std::string_view ext) {
    auto e = paths::extension(path);
    return e && e->size() == 3 && encoding::valid_utf8(*e) && paths::equals_ignore_ascii_case(*e, ext);
}

// Rounds up without forming a + b - 1, which could overflow: 61 rows at 60 per page give 2, and 0
// rows give 0. The divisor must not be zero.
constexpr std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// The rows one field takes in a column of `width` cells.
Result<std::uint64_t, Error> field_rows(std::string_view field, std::uint64_t width,
                                        const pages::TextProfile& profile, const control::WorkControl& work,
                                        std::string& scratch) {
    // Validity is settled before next_scalar starts decoding the field.
    QM_TRY_VOID(check(work));
    if (!encoding::valid_utf8(field)) return fail(scan::Status::Unsupported, kNeedsUtf8);
    std::uint64_t chars = 0;
    for (std::size_t i = 0; i < field.size(); ++chars) {
        if (chars % 4096 == 0) QM_TRY_VOID(check(work));
        const char32_t c = encoding::next_scalar(field, i);
        // Tab, line feed and carriage return pass; the other C0 controls, DEL and U+0080 to U+009F
        // refuse the document.
        const bool allowed = c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && (c < 0x7F || c > 0x9F));
        if (!allowed) return fail(scan::Status::Unsupported, kControls);
    }
    std::string_view text = field;
    // Only a field with a carriage return is rewritten; `text` then points into `scratch`, which
    // the caller reuses for the next field.
    if (field.find('\r') != std::string_view::npos) {
        text::normalise_line_ends(field, scratch);
        text = scratch;
    }
    std::uint64_t rows = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        QM_TRY_VOID(check(work));
        auto cells = text::line_width(text.substr(pos, end - pos), profile, work);
        if (!cells) return fail(cells.error(), kStopped);
        if (profile.wrap) {
            // With wrapping, a line of 25 cells in a column of 10 takes 3 rows. The minimum of 1
            // keeps blank lines inside a field: "a\n\nb" takes 3 rows.
            rows += std::max<std::uint64_t>(1, ceil_div(*cells, width));
        } else {
            // Without wrapping, a line wider than its column refuses the document, since nothing
            // may be clipped.
            if (*cells > width) return fail(scan::Status::Unsupported, kCellTooWide);
            rows += 1;
        }
        pos = end + 1;
    }
    // An empty field never enters the loop but still takes one row.
    return std::max<std::uint64_t>(1, rows);
}

json::Value limits_object() {
    json::Value limits = json::Value::object();
    limits["rawInputBytes"] = kRawInputBytes;
    limits["records"] = kRecords;
    limits["columns"] = kColumns;
    limits["recordBytes"] = kRecordBytes;
    limits["fieldBytes"] = kFieldBytes;
    // The record limit applies to the bytes the parser writes out, not to the raw bytes read.
    limits["recordByteScope"] = "decodedFieldBytes";
    limits["fieldChecks"] = "eachParserChunk";
    limits["recordBufferBytes"] = std::uint64_t{kRecordBufferBytes};
    limits["fieldEndSlots"] = std::uint64_t{kFieldEndSlots};
    limits["readBufferBytes"] = std::uint64_t{kReadBufferBytes};
    limits["fields"] = kFields;
    return limits;
}

constexpr std::string_view kLimitations[] = {
    "Fixed Courier cells; fonts and shaping differ",
    "Literal text; formulas and markup remain unevaluated",
    "First row counted; headers are not repeated",
    "Records may split across pages",
    "No borders, scaling or clipped cells",
    "UTF-8 and optional BOM only",
    "CSV parser accepts some irregular quoting",
    "Blank lines ignored by CSV parser",
    "Empty input has zero estimated pages",
    "Parser input limited to 16 MiB",
    "Fixed buffers bound record parsing",
    "Field limits checked between parser chunks",
    "Trailing newlines end the preceding line",
};

// Running totals over the records accepted so far; `columns` is the same for each of them, and
// `rows` adds up the tallest field of each.
struct Tally {
    std::uint64_t records = 0;
    std::uint64_t columns = 0;
    std::uint64_t fields = 0;
    std::uint64_t rows = 0;
};

// Builds the result from the totals, with the profile and limits that produced it, so that an
// estimate can be traced to its settings. No rows means zero pages.
pages::PageCount table_count(const pages::DelimitedProfile& profile, const pages::TextProfile& text_profile,
                             const pages::TextCapacity& capacity, bool tab, const Tally& tally) {
    pages::PageCount count;
    count.pages = ceil_div(tally.rows, capacity.rows);
    count.basis = pages::PageBasis::Estimated;
    count.method = kMethod;
    count.method_version = kMethodVersion;
    json::Value& p = count.profile;
    p = json::Value::object();
    p["kind"] = "delimitedTable";
    p["version"] = profile.version;
    p["mode"] = "table";
    p["columnWidthCells"] = profile.column_width_cells;
    p["columnGapCells"] = kColumnGapCells;
    p["textProfile"] = text_profile.to_json_value();
    p["font"] = text::kFont;
    p["cellAdvanceEm"] = text::kCellAdvanceEm;
    p["widthMethod"] = display_width::kLabel;
    p["headersRepeated"] = false;
    p["recordsMaySplitAcrossPages"] = true;
    for (std::string_view l : kLimitations) count.limitations.emplace_back(l);
    json::Value& s = count.supporting;
    s = json::Value::object();
    s["encoding"] = "UTF-8";
    s["parser"] = csv::kLabel;
    s["delimiter"] = tab ? "tab" : "comma";
    s["parsedRecords"] = tally.records;
    s["columns"] = tally.columns;
    s["fields"] = tally.fields;
    s["printableRows"] = tally.rows;
    s["printableColumns"] = capacity.columns;
    s["rowsPerPage"] = capacity.rows;
    s["limits"] = limits_object();
    return count;
}

// Both profiles are validated before the file is opened, so a bad profile yields Damaged even when
// the path cannot be read.
Result<text::Measured, Error> measure_table(const std::filesystem::path& path, const control::WorkControl& work,
                                              const pages::DelimitedProfile& profile,
                                              const pages::TextProfile& text_profile) {
    if (auto invalid = profile.validate()) return fail(scan::Status::Damaged, *invalid);
    if (auto invalid = text_profile.validate()) return fail(scan::Status::Damaged, *invalid);
    QM_TRY_VOID(check(work));
    auto opened = files::open_regular(path);
    if (!opened) return fail(scan::Status::Inaccessible, opened.error().text());
    // Refuses an oversized file before reading any of it. ControlledInput counts the bytes again,
    // because the file may grow after this size was taken.
    if (static_cast<std::uint64_t>(opened->st.st_size) > kRawInputBytes)
        return fail(scan::Status::ResourceLimit, kInputLimit);
    const bool tab = three_letter(path.native(), "tsv");
    BoundedRecords records(std::make_unique<ControlledInput>(std::move(opened->fd), work), tab ? '\t' : ',');
    const pages::TextCapacity capacity = text_profile.capacity();
    const std::uint64_t width = profile.column_width_cells;
    Tally tally;
    std::string scratch;
    for (;;) {
        QM_TRY_VOID(check(work));
        auto ready = records.next_record(work);
        if (!ready) {
            // next_record turns every failed read into Inaccessible, so the status kept by the
            // input is what separates a stop or the size cap from a real read failure. Errors with
            // no kept status, such as a parsing limit, pass through unchanged.
            const auto stop = records.input().stop();
            if (stop == scan::Status::ResourceLimit) return fail(scan::Status::ResourceLimit, kInputLimit);
            if (stop) return fail(*stop, kStopped);
            return err(std::move(ready).error());
        }
        if (!*ready) break;
        const std::uint64_t n = records.field_count();
        // Tested before the record is counted, so exactly kRecords records are accepted and one
        // more fails.
        if (tally.records == kRecords) return fail(scan::Status::ResourceLimit, kParsingLimits);
        tally.fields += n;
        if (tally.fields > kFields) return fail(scan::Status::ResourceLimit, kParsingLimits);
        // The first record sets the column count that all later ones must match.
        if (tally.records > 0 && n != tally.columns) return fail(scan::Status::Unsupported, kUnequalColumns);
        // Gaps lie only between columns: 3 columns of 20 cells need 60 cells plus two gaps.
        if (n * width + kColumnGapCells * (n - 1) > capacity.columns) return fail(scan::Status::Unsupported, kTooWide);
        std::uint64_t record_rows = 1;
        for (std::size_t i = 0; i < n; ++i) {
            QM_TRY(std::uint64_t rows, field_rows(records.field(i), width, text_profile, work, scratch));
            // Fields print side by side, so a record is as tall as its tallest field: 1, 3 and 2
            // rows make 3.
            record_rows = std::max(record_rows, rows);
        }
        ++tally.records;
        tally.rows += record_rows;
        tally.columns = n;
    }
    return text::Measured{table_count(profile, text_profile, capacity, tab, tally), {}};
}

}  // namespace

// Decides by name alone, without opening the file.
bool supports(std::string_view path) { return three_letter(path, "csv") || three_letter(path, "tsv"); }

// ---------------------------------------------------------------- input

io::Result<std::size_t> ControlledInput::read(std::span<std::uint8_t> buf) {
    if (buf.empty()) return std::size_t{0};
    if (auto stop = work_.check()) {
        stop_ = *stop;
        return io::fail(io::Error::other(std::string(kStopped)));
    }
    // Allows one byte beyond the cap, so a file of exactly kRawInputBytes reaches its end
    // normally, while a longer one yields the extra byte that reveals it. bytes_read_ never passes
    // the cap, so the subtraction cannot wrap.
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>({buf.size(), kReadBufferBytes, kRawInputBytes + 1 - bytes_read_}));
    ssize_t got;
    // A read interrupted by a signal is retried, not reported as a failure.
    do {
        got = ::read(file_.get(), buf.data(), want);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return io::fail_last_os();
    if (bytes_read_ + static_cast<std::uint64_t>(got) > kRawInputBytes) {
        stop_ = scan::Status::ResourceLimit;
        return io::fail(io::Error::other(std::string(kInputLimit)));
    }
    bytes_read_ += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
}

// ---------------------------------------------------------------- records

BoundedRecords::BoundedRecords(std::unique_ptr<ByteInput> input, std::uint8_t delimiter)
    : input_(std::move(input)), parser_(delimiter), read_buffer_(kReadBufferBytes), record_(kRecordBufferBytes, 0) {}

// The ends are offsets from the start of the record: with ends 2 and 5, field 1 is bytes 2 to 4.
// `i` must be below field_count(), and the view holds only until the next next_record call.
std::string_view BoundedRecords::field(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(reinterpret_cast<const char*>(record_.data()) + begin, ends_[i] - begin);
}

// Yields true with a record ready, false at the end of the input, or an error. Only the per-record
// counters are reset; the read position stays, because one buffer can hold several records.
Result<bool, Error> BoundedRecords::next_record(const control::WorkControl& work) {
    field_count_ = 0;
    record_bytes_ = 0;
    const Error limits{scan::Status::ResourceLimit, std::string(kParsingLimits)};
    for (;;) {
        QM_TRY_VOID(check(work));
        // Refills only once everything buffered is consumed. After the end of input the parser is
        // handed an empty span, and its answer tells a last record from the end.
        if (read_pos_ == filled_ && !end_of_input_) {
            read_pos_ = filled_ = 0;
            for (;;) {
                QM_TRY_VOID(check(work));
                auto got = input_->read(std::span(read_buffer_).subspan(filled_));
                if (!got) return fail(scan::Status::Inaccessible, got.error().text());
                if (*got == 0) {
                    end_of_input_ = true;
                    break;
                }
                filled_ += *got;
                const bool lone_mark = filled_ == 3 && read_buffer_[0] == 0xEF && read_buffer_[1] == 0xBB &&
                                       read_buffer_[2] == 0xBF;
                // Before the parser's first call, reading goes on until there are three bytes that
                // are not just a byte order mark, or more than three, unless the input ends first.
                // A mark arriving as two bytes and then one is thus seen whole. Later refills
                // accept any amount.
                if (started_ || (filled_ > 3 || (filled_ == 3 && !lone_mark))) break;
            }
        }
        QM_TRY_VOID(check(work));
        // Output is appended after what earlier calls wrote, so a record may span several refills.
        const auto step = parser_.read_record(std::span(read_buffer_).subspan(read_pos_, filled_ - read_pos_),
                                              std::span(record_).subspan(record_bytes_),
                                              std::span(ends_).subspan(field_count_));
        started_ = true;
        read_pos_ += step.consumed;
        record_bytes_ += step.written;
        field_count_ += step.ends;

        if (record_bytes_ > kRecordBytes || field_count_ > kColumns) return err(limits);
        std::size_t previous = 0;
        for (std::size_t i = 0; i < field_count_; ++i) {
            if (ends_[i] - previous > kFieldBytes) return err(limits);
            previous = ends_[i];
        }
        // Covers the field still being read, which has no end yet: with 10 bytes written and the
        // last end at 4, it already has 6. A huge field is caught before it closes.
        if (record_bytes_ - previous > kFieldBytes) return err(limits);

        switch (step.result) {
            // Goes round the outer loop to refill, keeping the partial record.
            case csv::ReadResult::InputEmpty: continue;
            case csv::ReadResult::OutputFull:
            // The buffers are never grown; running out of room counts as a parsing limit.
            case csv::ReadResult::OutputEndsFull: return err(limits);
            case csv::ReadResult::Record: return true;
            case csv::ReadResult::End: return false;
        }
    }
}

// ---------------------------------------------------------------- reader

scan::ReaderOutcome count_controlled(const std::filesystem::path& path, const control::WorkControl& work,
                                     const pages::DelimitedProfile& profile, const pages::TextProfile& text_profile) {
    // Source-text mode measures the file as plain text, so the record, column and field rules of
    // the table path do not apply.
    if (profile.mode == pages::DelimitedMode::SourceText) return text::count_controlled(path, work, text_profile);
    return text::finish(work, [](scan::Status) { return kStopped; }, measure_table(path, work, profile, text_profile));
}

}  // namespace quillmere::delimited
