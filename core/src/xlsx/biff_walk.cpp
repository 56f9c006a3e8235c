// The XLS record walk: one forward pass over the Workbook stream that checks
// every record against the bounded model, builds the sheets' inventories and
// writes the rebuilt stream for the cell decoder.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/unicode.h"
#include "cfb.h"
#include "xlsx/biff.h"
#include "xlsx/biff_internal.h"

namespace quillmere::xlsx::biff {
namespace {

using detail::u16;
using detail::u32;
// True when the IEEE double at p has every exponent bit set.
bool non_finite(const std::uint8_t* p) { return (u16(p + 6) & 0x7FF0) == 0x7FF0; }


// BOOLERR cells and the cached error results of formulas share this list, so both record kinds
// accept the same codes.
bool valid_error_code(std::uint8_t v) {
    switch (v) {
        case 0x00: case 0x07: case 0x0F: case 0x17: case 0x1D: case 0x24: case 0x2A: case 0x2B: return true;
        default: return false;
    }
}

// An RK value whose encoded double is infinite or not a number.
bool rk_non_finite(std::uint32_t rk) { return (rk & 0x2) == 0 && ((rk >> 20) & 0x7FF) == 0x7FF; }

// A whole record as copy() would write it: type, length 20, then a body the initializer leaves
// zero-filled (4 + 20 = 24 bytes). It is the XF record that index 0 in the copied cells refers to.
constexpr std::uint8_t kSyntheticXf[24] = {0xE0, 0x00, 20, 0};

// The shared strings are kept as lengths only, since the text itself travels in the copied record.
// `total` is the count the record declares and `references` counts the LABELSST cells seen; end()
// compares the two.
struct Sst {
    std::vector<std::uint32_t> characters;  // per unique string
    std::uint32_t total = 0;
    std::uint64_t references = 0;
};

// One object serves one walk: run() feeds records to dispatch(), which checks them, fills
// `sheets_` and `styles_` and appends the records worth keeping to `rebuilt_`. run() moves those
// members out at the end, so it cannot be called twice. Two kinds of refusal exist: an error
// return ends the walk, while reject_layout() notes a reason and lets the cells be read on.
class Walk {
public:
    // Both the stream bytes and `work` are held by pointer or reference, so they must outlive the
    // walk.
    Walk(std::string_view stream, const control::WorkControl& work)
        : data_(reinterpret_cast<const std::uint8_t*>(stream.data())), size_(stream.size()), work_(work) {
        // The reservation is capped at 1 MiB so that a large stream does not claim its full size
        // before a single record has been checked.
        rebuilt_.reserve(std::min<std::size_t>(stream.size() + 64, 1u << 20));
    }

    Result<Projection> run();

private:
    // `at` is the stream offset of the record's header, not of its payload; bof() compares it with
    // the offsets the BOUNDSHEET records gave.
    Result<void> dispatch(std::uint16_t type, const std::uint8_t* p, std::size_t n, std::size_t at);
    Result<void> bof(const std::uint8_t* p, std::size_t n, std::size_t at);
    Result<void> eof(const std::uint8_t* p, std::size_t n);
    // `handled` comes back false for a type the method has no case for; dispatch() then decides by
    // metadata() whether the record may be passed over.
    Result<void> globals(std::uint16_t type, const std::uint8_t* p, std::size_t n, bool& handled);
    Result<void> worksheet(std::uint16_t type, const std::uint8_t* p, std::size_t n, bool& handled);
    Result<void> font(const std::uint8_t* p, std::size_t n);
    Result<void> bound_sheet(const std::uint8_t* p, std::size_t n);
    Result<void> sst(const std::uint8_t* p, std::size_t n);
    void format(const std::uint8_t* p, std::size_t n);
    Result<void> row(Sheet& s, const std::uint8_t* p, std::size_t n);
    Result<void> column_info(Sheet& s, const std::uint8_t* p, std::size_t n);
    Result<void> formula(Sheet& s, const std::uint8_t* p, std::size_t n);
    Result<void> tokens(const std::uint8_t* rgce, std::size_t cce);
    Result<void> multi(Sheet& s, std::uint16_t type, const std::uint8_t* p, std::size_t n);
    Result<void> end();

    void copy(std::uint16_t type, const std::uint8_t* p, std::size_t n);
    // Copies a single-cell record with its XF index set to 0.
    void copy_cell(std::uint16_t type, const std::uint8_t* p, std::size_t n);
    // Reads row, column and XF index from the first six payload bytes, so callers must have
    // checked the length before. No kind means the coordinate is taken but no cell is listed.
    Result<void> register_cell(Sheet& s, const std::uint8_t* p, std::optional<Kind> kind) {
        return cell(s, u16(p), u16(p + 2), u16(p + 4), styles_.xfs.size(), kind, slots_);
    }
    // Called after each record rather than inside the handlers, so a total may pass its limit by
    // what one record adds before the walk stops.
    Result<void> budgets() const {
        if (text_characters_ > kMaxTextCharacters || decoded_bytes_ > kMaxDecodedBytes ||
            formula_bytes_ > kMaxFormulaBytes || visibility_work_ > kMaxVisibilityWork)
            return err(limit(kWorkLimit));
        return {};
    }

    const std::uint8_t* data_;
    std::size_t size_;
    const control::WorkControl& work_;

    // At most one of `globals_open_` and `sheet_open_` is set, because bof() refuses to open a
    // substream while another is open.
    bool globals_open_ = false;
    std::optional<std::size_t> sheet_open_;
    // Counts the BOF records accepted so far. The globals take the first, so the sheet about to
    // open has index `substreams_ - 1`.
    std::size_t substreams_ = 0;
    // Set by a formula whose cached result is a string; the very next record must then be STRING.
    bool awaiting_string_ = false;
    std::optional<Sst> sst_;
    std::uint64_t records_ = 0;
    // Counts coordinates over the whole workbook, blanks included; cell() raises it through a
    // reference.
    std::uint64_t slots_ = 0;
    std::uint64_t text_characters_ = 0;
    std::uint64_t decoded_bytes_ = 0;
    std::uint64_t formula_bytes_ = 0;
    std::uint64_t visibility_work_ = 0;
    bool drawing_group_ = false;
    std::vector<std::string> lower_names_;

    // Receives BOF, EOF, BOUNDSHEET, SST, formula strings and the cell records other than blanks.
    // Formatting and layout records stay out, so offsets here differ from those in the source
    // stream.
    std::string rebuilt_;
    std::vector<std::size_t> offset_fields_;  // lbPlyPos positions in rebuilt_, per sheet
    std::vector<Sheet> sheets_;
    Styles styles_;
};

// The header holds the length in two bytes, so `n` must fit 16 bits; run() took it from such a
// field.
void Walk::copy(std::uint16_t type, const std::uint8_t* p, std::size_t n) {
    char header[4] = {static_cast<char>(type & 0xFF), static_cast<char>(type >> 8), static_cast<char>(n & 0xFF),
                      static_cast<char>(n >> 8)};
    rebuilt_.append(header, 4);
    rebuilt_.append(reinterpret_cast<const char*>(p), n);
}

// The XF records of the source are not copied, and the rebuilt globals carry just one, so another
// index would point at nothing.
void Walk::copy_cell(std::uint16_t type, const std::uint8_t* p, std::size_t n) {
    // Taken before the append moves the end. With 100 bytes already written the payload starts at
    // 104 and the XF index lies at 108 and 109.
    std::size_t at = rebuilt_.size() + 4;
    copy(type, p, n);
    rebuilt_[at + 4] = 0;
    rebuilt_[at + 5] = 0;
}

Result<Projection> Walk::run() {
    std::size_t pos = 0;
    while (pos < size_) {
        QM_TRY_VOID(detail::stop_test(work_));
        // Zero bytes are skipped as padding only between or after substreams. Before the first BOF
        // they are read as a record and refused.
        if (substreams_ > 0 && !globals_open_ && !sheet_open_) {
            while (pos < size_ && data_[pos] == 0) ++pos;
            if (pos == size_) break;
        }
        if (records_ == kMaxRecords) return err(limit(kRecordLimit));
        // Written as a subtraction from what is left, here and in the payload check below, so that
        // no sum can pass the end of the stream; `pos` is below `size_` at this point.
        if (size_ - pos < 4) return err(damaged(kTruncatedField));
        std::uint16_t type = u16(data_ + pos);
        std::size_t n = u16(data_ + pos + 2);
        if (n > kMaxPayload) return err(damaged(kPayloadLimit));
        if (n > size_ - pos - 4) return err(damaged(kTruncatedRecord));
        // Tested before dispatch, so that not even a metadata record or an EOF may stand between a
        // formula and its string.
        if (awaiting_string_ && type != record::kString) return err(damaged(kStringAwaited));
        QM_TRY_VOID(dispatch(type, data_ + pos + 4, n, pos));
        QM_TRY_VOID(budgets());
        ++records_;
        pos += 4 + n;
    }
    // Must come before the image is written, because end() replaces the sheet offsets inside
    // `rebuilt_`.
    QM_TRY_VOID(end());
    // The lambda turns the compound-file writer's error into this reader's Error type, which
    // QM_TRY can then return.
    QM_TRY(std::string image, [&]() -> Result<std::string> {
        auto written = cfb::write_single_stream("Workbook", rebuilt_);
        if (!written.ok()) return err(Error::from(written.error()));
        return std::move(written).value();
    }());
    return Projection{std::move(image), std::move(sheets_), std::move(styles_)};
}

// Encryption and CONTINUE are refused before the scope is looked at, so they give the same error
// wherever they occur. BOF and EOF come next because they change the scope the later tests depend
// on.
Result<void> Walk::dispatch(std::uint16_t type, const std::uint8_t* p, std::size_t n, std::size_t at) {
    if (type == record::kFilePass) return err(Error{scan::Status::PasswordRequired, std::string(kEncryptedWorkbook)});
    if (type == record::kContinue) return err(unsupported(kContinue));
    if (type == record::kBof) return bof(p, n, at);
    if (type == record::kEof) return eof(p, n);
    if (globals_open_) {
        bool handled = false;
        QM_TRY_VOID(globals(type, p, n, handled));
        // A metadata record is accepted by its type alone: its payload is not examined and not
        // copied.
        if (handled || metadata(type, true)) return {};
        return err(unsupported(fmt::format("XLS record 0x{:04x} has unsupported scope", type)));
    }
    if (sheet_open_) {
        bool handled = false;
        QM_TRY_VOID(worksheet(type, p, n, handled));
        if (handled || metadata(type, false)) return {};
        return err(unsupported(fmt::format("XLS record 0x{:04x} is outside the bounded cell subset", type)));
    }
    return err(unsupported(fmt::format("XLS record 0x{:04x} has unsupported scope", type)));
}

Result<void> Walk::bof(const std::uint8_t* p, std::size_t n, std::size_t at) {
    if (globals_open_ || sheet_open_) return err(unsupported(kNested));
    // The 8-byte BOF (without the build history) is valid BIFF8 that this
    // walk does not read.
    if (n == 8) return err(unsupported(kInvalidLength));
    if (n != 16) return err(damaged(kInvalidLength));
    if (u16(p) != 0x0600) return err(unsupported(kOnlyBiff8));
    std::uint16_t dt = u16(p + 2);
    // The first BOF has to open the globals and stand at offset 0; later ones have to open
    // worksheets.
    if (substreams_ == 0) {
        if (at != 0 || dt != 0x0005) return err(damaged(kGlobalsMissing));
        globals_open_ = true;
    } else {
        if (dt != 0x0010) return err(unsupported(kOtherSubstream));
        // The second BOF finds `substreams_` at 1 and so opens sheet 0. A BOF beyond the number of
        // BOUNDSHEET records has no sheet to belong to.
        std::size_t index = substreams_ - 1;
        if (index >= sheets_.size()) return err(damaged(kUnlistedSheet));
        // Sheets must follow each other in BOUNDSHEET order, each at exactly the offset its record
        // gave; that is what lets a single forward pass pair substreams with names.
        if (at != sheets_[index].stream_offset) return err(unsupported(kSheetOrder));
        // Has to be taken before copy() below, so that it is the position of the BOF header in the
        // rebuilt stream.
        sheets_[index].rebuilt_offset = rebuilt_.size();
        sheet_open_ = index;
    }
    ++substreams_;
    copy(record::kBof, p, n);
    return {};
}

Result<void> Walk::eof(const std::uint8_t* p, std::size_t n) {
    if (n != 0) return err(damaged(kInvalidLength));
    if (sheet_open_) {
        sheet_open_.reset();
    } else if (globals_open_) {
        // Later code relies on both tables: the XF count bounds cell indices, and the sheet list
        // pairs with the substreams.
        if (styles_.xfs.empty() || sheets_.empty()) return err(damaged(kTablesMissing));
        // Added just before the EOF record so that it falls inside the rebuilt globals.
        rebuilt_.append(reinterpret_cast<const char*>(kSyntheticXf), sizeof kSyntheticXf);
        globals_open_ = false;
    } else {
        return err(damaged(kUnexpectedEof));
    }
    copy(record::kEof, p, n);
    return {};
}

// ---------------------------------------------------------------- globals

Result<void> Walk::globals(std::uint16_t type, const std::uint8_t* p, std::size_t n, bool& handled) {
    // Assumed true for every case; the default branch takes it back.
    handled = true;
    switch (type) {
        case record::kCodepage:
            if (n != 2) return err(damaged(kInvalidLength));
            // 1200 is the code page number of little-endian UTF-16.
            if (u16(p) != 1200) return err(unsupported(kCodepage));
            return {};
        case record::kFont: return font(p, n);
        case record::kBoundSheet: return bound_sheet(p, n);
        // Each XF is kept as its raw 20 bytes and gets its index from its position, which is what
        // the cells, rows and columns refer to.
        case record::kXf:
            if (n != 20) return err(damaged(kInvalidLength));
            if (styles_.xfs.size() == kMaxXfs) return err(limit(kXfLimit));
            styles_.xfs.emplace_back();
            std::memcpy(styles_.xfs.back().data(), p, 20);
            return {};
        case record::kSst: return sst(p, n);
        case record::kFormat: format(p, n); return {};
        // A drawing group that cannot be read costs the layout, not the workbook. A second
        // readable one does the same and leaves the first one's clusters in place.
        case record::kDrawingGroup: {
            auto clusters = drawing_group(p, n, work_);
            if (!clusters.ok()) {
                reject_layout(styles_.layout_reason, clusters.error().message);
            } else if (drawing_group_) {
                reject_layout(styles_.layout_reason, kDuplicateSummary);
            } else {
                drawing_group_ = true;
                styles_.clusters = std::move(clusters).value();
            }
            return {};
        }
        case record::kXfCrc:
        case record::kXfExt:
        case record::kStyleExt: {
            // The layout is rejected whether or not the record passes; the check only decides
            // which reason is recorded.
            auto checked = extended_format(type, p, n, styles_.xfs.size(), work_);
            reject_layout(styles_.layout_reason, checked.ok() ? kExtendedFormatting : checked.error().message);
            return {};
        }
        default: handled = false; return {};
    }
}

// Keeps one flag per font: whether it has the exact name and field values tested below. A
// malformed record is still stored, as false, so that the position of later fonts does not shift.
Result<void> Walk::font(const std::uint8_t* p, std::size_t n) {
    if (styles_.fonts.size() == kMaxFonts) {
        reject_layout(styles_.layout_reason, kFontLimit);
        return {};
    }
    bool simple = false;
    auto name = unicode(p, n, 14, true);
    // A name read at offset 14 proves the record has at least 16 bytes, so the fixed fields tested
    // below lie inside it.
    if (name.ok() && name->end == n && name->characters == 7) {
        bool calibri = true;
        static constexpr char kName[] = "Calibri";
        for (std::size_t i = 0; i < 7; ++i) {
            std::uint16_t c = name->wide ? u16(p + name->data + 2 * i) : p[name->data + i];
            if (c != static_cast<std::uint8_t>(kName[i])) calibri = false;
        }
        // Bit 0 of byte 2 is masked out, so either of its values passes; the other bits of that
        // byte must be clear.
        simple = calibri && u16(p) == 220 && (p[2] & ~0x01) == 0 && u16(p + 6) == 400 && u16(p + 8) == 0 &&
                 p[10] == 0 && (p[12] == 0 || p[12] == 1);
    }
    styles_.fonts.push_back(simple);
    return {};
}

Result<void> Walk::bound_sheet(const std::uint8_t* p, std::size_t n) {
    if (sheets_.size() == kMaxSheets) return err(limit(kSheetLimit));
    // Eight bytes are the stream offset, the state, the type and the two-byte string header. The
    // state has two bits, and 3 is no valid value.
    if (n < 8 || (p[4] & 0x03) == 3) return err(damaged(kInvalidVisibility));
    if (p[5] != 0) return err(unsupported(kSheetType));
    QM_TRY(StringSpan span, unicode(p, n, 6, true));
    if (span.end != n) return err(damaged(kInvalidLength));
    // For wide names the count is in UTF-16 units, so a character outside the basic plane counts
    // as two of the 31.
    if (span.characters < 1 || span.characters > 31) return err(damaged(kSheetNameLength));
    std::string name = string_text(p, span);
    // `front()` and `back()` need a non-empty name, which the length check above provides. An
    // apostrophe is refused only at the two ends.
    bool bad = name.front() == '\'' || name.back() == '\'';
    for (std::size_t i = 0; i < name.size() && !bad;) {
        char32_t c = encoding::next_scalar(name, i);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) bad = true;
        if (c == '[' || c == ']' || c == ':' || c == '/' || c == '\\' || c == '?' || c == '*') bad = true;
    }
    // Names are compared in lower case, so "Data" and "DATA" in one workbook count as a duplicate.
    std::string lower = unicode::full_lower(name);
    if (bad || std::find(lower_names_.begin(), lower_names_.end(), lower) != lower_names_.end())
        return err(damaged(kInvalidSheetName));
    lower_names_.push_back(std::move(lower));
    Sheet sheet;
    sheet.stream_offset = u32(p);
    sheet.name = std::move(name);
    sheet.hidden_state = p[4] & 0x03;
    sheets_.push_back(std::move(sheet));
    // The offset field is the first four payload bytes. Its place is noted before copy() because
    // the rebuilt offset is known only when the sheet's BOF arrives; end() then fills it in.
    offset_fields_.push_back(rebuilt_.size() + 4);
    copy(record::kBoundSheet, p, n);
    return {};
}

Result<void> Walk::sst(const std::uint8_t* p, std::size_t n) {
    if (sst_) return err(damaged(kDuplicateSst));
    if (n < 8) return err(damaged(kTruncatedField));
    std::uint32_t total = u32(p);
    std::uint32_t unique = u32(p + 4);
    // Checked before the reserve() below, so that a large declared count cannot ask for a large
    // allocation.
    if (total > kMaxSstTotal || unique > kMaxSstUnique) return err(limit(kSstLimit));
    if (unique > total) return err(damaged(kInvalidSstCounts));
    Sst table;
    table.total = total;
    table.characters.reserve(unique);
    // A table longer than one record goes on in CONTINUE records, which
    // this walk does not join.
    const std::size_t next = static_cast<std::size_t>(p - data_) + n;
    // run() has checked that this record ends inside the stream, so `next` is at most `size_` and
    // the subtraction cannot wrap.
    const bool continued = size_ - next >= 2 && u16(data_ + next) == record::kContinue;
    std::size_t at = 8;
    for (std::uint32_t i = 0; i < unique; ++i) {
        auto read = unicode(p, n, at, false);
        if (!read.ok()) {
            const std::string& message = read.error().message;
            // Matched by message text: these are the three ways unicode() reports a string with a
            // two-byte count running out of data. If it gains another such text, this test must
            // learn it too.
            const bool runs_past =
                message == kTruncatedField || message == kTruncatedFlags || message == kTruncatedCharacters;
            // A string cut off at the record's end is normal when CONTINUE follows, so the file is
            // unsupported rather than damaged. Other errors keep their own meaning.
            if (runs_past && continued) return err(unsupported(kContinue));
            return err(std::move(read).error());
        }
        const StringSpan span = *read;
        table.characters.push_back(static_cast<std::uint32_t>(span.characters));
        text_characters_ += span.characters;
        at = span.end;
    }
    if (at != n) return err(damaged(kInvalidLength));
    sst_ = std::move(table);
    copy(record::kSst, p, n);
    return {};
}

// Returns nothing because no fault here stops the walk; each one only rejects the layout.
void Walk::format(const std::uint8_t* p, std::size_t n) {
    if (n < 2) {
        reject_layout(styles_.layout_reason, kFormatMetadata);
        return;
    }
    auto text = unicode(p, n, 2, false);
    if (!text.ok() || text->end != n) {
        reject_layout(styles_.layout_reason, kFormatMetadata);
        return;
    }
    // Holds only for the exact spelling "General"; another case, such as "GENERAL", counts as a
    // different format.
    bool general = false;
    if (text->characters == 7) {
        static constexpr char kGeneral[] = "General";
        general = true;
        for (std::size_t i = 0; i < 7; ++i) {
            std::uint16_t c = text->wide ? u16(p + text->data + 2 * i) : p[text->data + i];
            if (c != static_cast<std::uint8_t>(kGeneral[i])) general = false;
        }
    }
    std::uint16_t ifmt = u16(p);
    // The accepted identifiers are 164 to 392, both included. One outside, or a record arriving
    // when the table is full, is not stored.
    if (styles_.number_formats.size() < kMaxFormats && ifmt >= 164 && ifmt <= 392) {
        auto [it, inserted] = styles_.number_formats.emplace(ifmt, general);
        // For a repeated identifier emplace() keeps the old entry, so the flag is overwritten by
        // hand: the last definition wins.
        if (!inserted) {
            reject_layout(styles_.layout_reason, kDuplicateFormat);
            it->second = general;
        }
    } else {
        reject_layout(styles_.layout_reason, kFormatMetadata);
    }
}

// ---------------------------------------------------------------- worksheets

Result<void> Walk::worksheet(std::uint16_t type, const std::uint8_t* p, std::size_t n, bool& handled) {
    // Valid only while a sheet is open; dispatch() tests that before calling.
    Sheet& s = sheets_[*sheet_open_];
    handled = true;
    switch (type) {
        case record::kDimensions: {
            // Some writers add two bytes to the 14 the record has: its
            // fields are still checked, then the length is refused.
            if (n != 14 && n != 16) return err(damaged(kInvalidLength));
            Dimensions d{u32(p), u32(p + 4), u16(p + 8), u16(p + 10)};
            // The limits are one past the last row and column, so 65536 and 256 are allowed and an
            // empty range has first equal to limit. A second record is refused here as well.
            if (d.column_limit > 256 || d.first_row > d.row_limit || d.row_limit > 65536 ||
                d.first_column > d.column_limit || s.dimensions)
                return err(damaged(kInvalidDimensions));
            if (n != 14) return err(unsupported(kInvalidLength));
            s.dimensions = d;
            return {};
        }
        case record::kRow: return row(s, p, n);
        case record::kColInfo: return column_info(s, p, n);
        case record::kDefColWidth:
            // A repeated record falls into the else branch too, so the first width stays.
            if (n == 2 && u16(p) < 256 && !s.default_width) s.default_width = u16(p);
            else reject_layout(s.layout_reason, kDefaultColumns);
            return {};
        case record::kDefaultRowHeight: {
            if (n != 4) return err(damaged(kInvalidLength));
            std::uint16_t flags = u16(p);
            std::uint16_t height = u16(p + 2);
            // A height of zero is accepted only together with the flag that hides default rows.
            if (height > 8179 || (height == 0 && (flags & 0x2) == 0) || s.default_height)
                return err(damaged(kInvalidDefaultRow));
            s.default_rows_hidden = (flags & 0x2) != 0;
            // Uses the same factor as row(), so default and explicit heights can be compared
            // directly: a stored 300 becomes 15000 in both.
            s.default_height = std::uint64_t{height} * 50;
            if (flags & 0xC) reject_layout(s.layout_reason, kThickDefaultRows);
            return {};
        }
        case record::kWsBool:
            if (n != 2) return err(damaged(kInvalidLength));
            // Exactly one is required per sheet: a second is refused here and a missing one in
            // end().
            if (s.has_wsbool) return err(damaged(kDuplicateWsBool));
            if (u16(p) & 0x0010) return err(unsupported(kDialogSheet));
            s.has_wsbool = true;
            return {};
        case record::kObj:
        case record::kMergeCells:
        case record::kCondFmt:
        case record::kCf:
        case record::kTxO:
        case record::kCondFmt12:
        case record::kCf12: reject_layout(s.layout_reason, kObjects); return {};
        case record::kDrawing: {
            auto drawing = sheet_drawing(p, n);
            if (!drawing.ok()) reject_layout(s.layout_reason, drawing.error().message);
            else if (s.drawing) reject_layout(s.layout_reason, kDuplicateDrawing);
            else s.drawing = *drawing;
            return {};
        }
        case record::kBlank:
            // A blank takes its coordinate, so a later cell there is a duplicate and the
            // dimensions must cover it. It is neither listed as a cell nor copied.
            if (n != 6) return err(damaged(kInvalidLength));
            return register_cell(s, p, std::nullopt);
        case record::kNumber:
            if (n != 14) return err(damaged(kInvalidLength));
            if (non_finite(p + 6)) return err(damaged(kNonFiniteNumber));
            QM_TRY_VOID(register_cell(s, p, Kind::Number));
            copy_cell(type, p, n);
            return {};
        case record::kLabel: {
            QM_TRY(StringSpan span, unicode(p, n, 6, false));
            if (span.end != n) return err(damaged(kInvalidLength));
            text_characters_ += span.characters;
            // Charges four bytes per character, an upper bound on its UTF-8 form, so that no
            // conversion is needed to keep the account: 10 characters cost 40.
            decoded_bytes_ += 4 * std::uint64_t{span.characters};
            // An empty label is registered like a blank, without a kind, though its record is
            // still copied.
            QM_TRY_VOID(register_cell(s, p, span.characters == 0 ? std::nullopt : std::optional(Kind::Text)));
            copy_cell(type, p, n);
            return {};
        }
        case record::kBoolErr: {
            if (n != 8) return err(damaged(kInvalidLength));
            std::uint8_t value = p[6];
            std::uint8_t is_error = p[7];
            // The flag decides how the value is read: 0 allows just 0 and 1, while 1 needs a known
            // error code.
            if (is_error > 1 || (is_error == 0 && value > 1) || (is_error == 1 && !valid_error_code(value)))
                return err(damaged(kInvalidBoolErr));
            QM_TRY_VOID(register_cell(s, p, is_error ? Kind::ErrorValue : Kind::Boolean));
            copy_cell(type, p, n);
            return {};
        }
        case record::kRk:
            if (n != 10) return err(damaged(kInvalidLength));
            if (rk_non_finite(u32(p + 6))) return err(damaged(kNonFiniteRk));
            QM_TRY_VOID(register_cell(s, p, Kind::Number));
            copy_cell(type, p, n);
            return {};
        case record::kLabelSst: {
            if (n != 10) return err(damaged(kInvalidLength));
            std::uint32_t isst = u32(p + 6);
            // The table must have been read already, which holds because the globals come before
            // the sheets.
            if (!sst_ || isst >= sst_->characters.size()) return err(damaged(kInvalidSstReference));
            ++sst_->references;
            std::uint32_t characters = sst_->characters[isst];
            // Charged for each reference, not once per string: 500 cells that share a
            // 1000-character string cost 2,000,000 bytes.
            decoded_bytes_ += 4 * std::uint64_t{characters};
            QM_TRY_VOID(register_cell(s, p, characters == 0 ? std::nullopt : std::optional(Kind::Text)));
            copy_cell(type, p, n);
            return {};
        }
        case record::kFormula: return formula(s, p, n);
        case record::kMulRk:
        case record::kMulBlank: return multi(s, type, p, n);
        case record::kString: {
            // Only the string result of the FORMULA just before.
            if (!awaiting_string_) {
                handled = false;
                return err(unsupported(fmt::format("XLS record 0x{:04x} is outside the bounded cell subset", type)));
            }
            // Cleared before the string is parsed, so a second STRING in a row is refused.
            awaiting_string_ = false;
            QM_TRY(StringSpan span, unicode(p, n, 0, false));
            if (span.end != n) return err(damaged(kInvalidLength));
            text_characters_ += span.characters;
            decoded_bytes_ += 4 * std::uint64_t{span.characters};
            // Plain copy() is right here, because STRING carries no XF index to reset.
            copy(type, p, n);
            return {};
        }
        default: handled = false; return {};
    }
}

Result<void> Walk::row(Sheet& s, const std::uint8_t* p, std::size_t n) {
    if (n != 16) return err(damaged(kInvalidLength));
    std::uint16_t rw = u16(p);
    std::uint16_t first = u16(p + 2);
    std::uint16_t limit_column = u16(p + 4);
    // Bit 15 of the height marks a row of default height (bits 0-14 still
    // hold a height): real writers set it, the row model has no place for it.
    const std::uint16_t raw_height = u16(p + 6);
    const bool default_flag = (raw_height & 0x8000) != 0;
    std::uint16_t height = raw_height & 0x7FFF;
    std::uint32_t options = u32(p + 12);
    bool ghost = (options & 0x80) != 0;
    std::uint32_t ixfe = (options >> 16) & 0x0FFF;
    // `first` may equal `limit_column`, which describes a row without cells. The format index is
    // checked only when the flag says the row has one, since otherwise it carries no meaning.
    if (first >= 256 || first > limit_column || limit_column > 256 || height < 2 || height > 8192 ||
        (ghost && ixfe >= styles_.xfs.size()))
        return err(damaged(kInvalidRow));
    if (default_flag) return err(unsupported(kInvalidRow));
    if (s.row_spans.count(rw)) return err(unsupported(kDuplicateRow));
    // The span is kept for end(), which tests the row's cells against it. The column limit is
    // exclusive.
    s.row_spans[rw] = RowSpan{(options & 0x20) != 0, first, limit_column};
    s.row_heights[rw] = std::uint64_t{height} * 50;
    ++visibility_work_;
    if (options & 0x70000000) reject_layout(s.layout_reason, kThickRows);
    return {};
}

Result<void> Walk::column_info(Sheet& s, const std::uint8_t* p, std::size_t n) {
    // Some writers leave out the last reserved byte of the 12: the fields
    // are still checked, then the length is refused.
    if (n != 12 && n != 11) return err(damaged(kInvalidLength));
    std::uint16_t first = u16(p);
    std::uint16_t last = u16(p + 2);
    std::uint16_t width = u16(p + 4);
    std::uint16_t ixfe = u16(p + 6);
    std::uint16_t options = u16(p + 8);
    // `last` may be 256, one beyond the last real column; the loop below cuts it to 255. A range
    // of 250 to 256 thus sets columns 250 to 255.
    if (last < first || last > 256 || ixfe >= styles_.xfs.size()) return err(damaged(kInvalidColumns));
    if (n != 12) return err(unsupported(kInvalidLength));
    // A width of zero hides the column even when the hidden bit is clear.
    bool hidden = (options & 0x1) != 0 || width == 0;
    bool automatic = (options & 0xC) != 0;
    for (std::uint32_t c = first; c <= std::min<std::uint32_t>(last, 255); ++c) {
        auto column = static_cast<std::uint16_t>(c);
        // A column may be described only once, so ranges that share even one column are refused.
        if (s.column_hidden.count(column)) return err(unsupported(kOverlappingColumns));
        s.column_hidden[column] = hidden;
        s.column_widths[column] = ColumnWidth{width, automatic};
    }
    ++visibility_work_;
    return {};
}

Result<void> Walk::formula(Sheet& s, const std::uint8_t* p, std::size_t n) {
    if (n < 22) return err(damaged(kTruncatedField));
    // The fixed part is 22 bytes and the token length sits in its last two. With 5 token bytes the
    // record must have exactly 27: fewer is damage, more is unsupported.
    std::size_t cce = u16(p + 20);
    if (cce < 1 || cce > kMaxFormulaTokens) return err(limit(kFormulaTokenLimit));
    if (n < 22 + cce) return err(damaged(kInvalidLength));
    // Data after the tokens (rgcb, for array and constant tokens) is valid
    // BIFF8 outside the bounded formula subset.
    if (n > 22 + cce) return err(unsupported(kInvalidLength));
    // Runs before the shared-formula test, so damaged tokens are reported as such even when that
    // flag is set.
    QM_TRY_VOID(tokens(p + 22, cce));
    if (u16(p + 14) & 0x0008) return err(unsupported(kSharedFormula));
    formula_bytes_ += cce;
    // These are the top two bytes of the 8-byte result. 0xFFFF there would be a NaN, so the mark
    // cannot collide with a finite number.
    if (u16(p + 12) == 0xFFFF) {
        std::uint8_t type = p[6];
        // Byte 6 tells the kind: 1 is a boolean and 2 an error, both with their value in byte 8.
        // Kinds 0 and 3 carry no value here, and only 0 is followed by a STRING record.
        bool valid = type == 0 || type == 3 || (type == 1 && p[8] <= 1) || (type == 2 && valid_error_code(p[8]));
        if (!valid) return err(damaged(kInvalidCachedResult));
        if (type == 0) awaiting_string_ = true;
        reject_layout(s.layout_reason, kNumericCaches);
    } else {
        QM_TRY_VOID(finite(p, n));
    }
    QM_TRY_VOID(register_cell(s, p, Kind::Formula));
    copy_cell(record::kFormula, p, n);
    return {};
}

// Replays the formula's stack without computing values: each token removes its operands and leaves
// one result. For 1+2 the bytes are two 3-byte integers and an operator, and the depth goes 1, 2,
// 1. Only a final depth of 1 is a complete formula.
Result<void> Walk::tokens(const std::uint8_t* rgce, std::size_t cce) {
    std::size_t at = 0;
    std::size_t depth = 0;
    while (at < cce) {
        std::uint8_t t = rgce[at];
        if (t >= 0x80) return err(unsupported(kTokenClass));
        // Operand tokens exist in three classes that differ in bits 5 and 6. Folding them gives
        // one value to test: 0x24, 0x44 and 0x64 all become 0x24.
        std::uint8_t base = t < 0x20 ? t : static_cast<std::uint8_t>((t & 0x1F) | 0x20);
        std::size_t size = 1;
        std::size_t pops = 0;
        // `at` is below `cce` inside the loop, so the subtraction cannot wrap. Branches that look
        // at operand bytes must call this first; the others rely on the check after the chain.
        auto fits = [&](std::size_t bytes) { return bytes <= cce - at; };
        if (base >= 0x03 && base <= 0x11) {
            pops = 2;
        } else if (base >= 0x12 && base <= 0x15) {
            pops = 1;
        } else if (base == 0x16) {
        } else if (base == 0x17) {
            QM_TRY(StringSpan span, unicode(rgce, cce, at + 1, true));
            // `span.end` counts from the start of the tokens, so the size includes the token byte.
            // A two-letter narrow string at 10 ends at 15 and takes 5 bytes.
            size = span.end - at;
        } else if (base == 0x19) {
            size = 4;
            // Works as a function of one argument: it takes one operand and leaves one, so the
            // depth stays as it was.
            pops = 1;
            if (!fits(size)) return err(damaged(kFormulaStack));
            if (rgce[at + 1] != 0x10) return err(unsupported(kTokenOutside));
        } else if (base == 0x1D) {
            size = 2;
            if (!fits(size)) return err(damaged(kFormulaStack));
            if (rgce[at + 1] > 1) return err(damaged(kFormulaBoolean));
        } else if (base == 0x1E) {
            size = 3;
        } else if (base == 0x1F) {
            size = 9;
            if (!fits(size)) return err(damaged(kFormulaStack));
            if (non_finite(rgce + at + 1)) return err(damaged(kNonFiniteNumber));
        } else if (base == 0x22) {
            size = 4;
            if (!fits(size)) return err(damaged(kTruncatedField));
            if (u16(rgce + at + 2) != 4) return err(unsupported(kTokenOutside));
            // The argument count is stored in the token. With three arguments on the stack, the
            // depth goes from 3 to 1.
            pops = rgce[at + 1];
            if (pops > depth) return err(damaged(kFormulaStack));
            if (pops < 1 || pops > 30) return err(damaged(kSumArguments));
        } else if (base == 0x24) {
            size = 5;
            if (!fits(size)) return err(damaged(kFormulaStack));
            // The column is in the low byte and the top two bits are flags; the six bits between
            // must be clear, which keeps columns below 256.
            if (u16(rgce + at + 3) & 0x3F00) return err(damaged(kFormulaReference));
        } else if (base == 0x25) {
            size = 9;
            if (!fits(size)) return err(damaged(kFormulaStack));
            std::uint16_t first_row = u16(rgce + at + 1);
            std::uint16_t last_row = u16(rgce + at + 3);
            std::uint16_t first_column = u16(rgce + at + 5);
            std::uint16_t last_column = u16(rgce + at + 7);
            // The flag bits are masked off before the columns are compared, since otherwise a
            // relative first column could seem to lie after an absolute last one.
            if ((first_column & 0x3F00) || (last_column & 0x3F00) || first_row > last_row ||
                (first_column & 0xFF) > (last_column & 0xFF))
                return err(damaged(kFormulaArea));
        } else {
            return err(unsupported(kTokenOutside));
        }
        if (!fits(size) || pops > depth) return err(damaged(kFormulaStack));
        // The `pops > depth` test just before keeps this unsigned subtraction from wrapping.
        depth = depth - pops + 1;
        if (depth > kMaxFormulaDepth) return err(limit(kFormulaStackLimit));
        at += size;
    }
    if (depth != 1) return err(damaged(kFormulaResult));
    return {};
}

// One record covers a run of columns in one row: row, first column, the entries, then the last
// column in the final two bytes.
Result<void> Walk::multi(Sheet& s, std::uint16_t type, const std::uint8_t* p, std::size_t n) {
    if (n < 6) return err(damaged(kTruncatedMulti));
    std::uint16_t rw = u16(p);
    std::uint16_t first = u16(p + 2);
    std::uint16_t last = u16(p + n - 2);
    // Must precede the count below, which would wrap if `last` were smaller than `first`.
    if (last < first || last > 255) return err(damaged(kInvalidMultiSpan));
    const bool rk = type == record::kMulRk;
    const std::size_t entry = rk ? 6 : 2;
    const std::size_t count = std::size_t{last} - first + 1;
    // Six bytes surround the entries. Columns 2 to 4 make 3 entries, so MULRK needs 3 * 6 + 6 = 24
    // bytes and MULBLANK 3 * 2 + 6 = 12.
    if (n != count * entry + 6) return err(damaged(kInvalidLength));
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* e = p + 4 + i * entry;
        if (rk && rk_non_finite(u32(e + 2))) return err(damaged(kNonFiniteRk));
        // Calls cell() directly because each entry has its own XF index and the column comes from
        // its position, unlike the layout register_cell() reads.
        QM_TRY_VOID(cell(s, rw, static_cast<std::uint16_t>(first + i), u16(e), styles_.xfs.size(),
                         rk ? std::optional(Kind::Number) : std::nullopt, slots_));
    }
    // Runs of blanks are registered above but not copied, like single blanks.
    if (rk) {
        std::size_t at = rebuilt_.size() + 4;
        copy(type, p, n);
        for (std::size_t i = 0; i < count; ++i) {
            // Each entry starts with its XF index, so the bytes to clear are 4 and 5 of the
            // payload, then 10 and 11, and so on.
            rebuilt_[at + 4 + i * 6] = 0;
            rebuilt_[at + 5 + i * 6] = 0;
        }
    }
    return {};
}

// ---------------------------------------------------------------- end

Result<void> Walk::end() {
    // Each listed sheet needs its own substream besides the globals, so two sheets make three. A
    // stream that stops while a formula awaits its string is caught here too, since its sheet is
    // still open.
    if (globals_open_ || sheet_open_ || sheets_.empty() || substreams_ != sheets_.size() + 1)
        return err(damaged(kUnbalanced));
    // Writers also store the unique count in cstTotal: a narrow rule, not damage.
    if (sst_ && sst_->references != sst_->total) return err(unsupported(kSstReferences));
    for (std::size_t i = 0; i < sheets_.size(); ++i) {
        Sheet& s = sheets_[i];
        // find_cell() searches by halves and needs this order. Cells that already came in order
        // are left as they are.
        if (!std::is_sorted(s.cells.begin(), s.cells.end())) std::sort(s.cells.begin(), s.cells.end());
        // Empties the index, as the duplicate test is over; the list includes the blanks.
        s.slots = s.slot_index.take_sorted();
        if (!s.has_wsbool) return err(damaged(kWsBoolMissing));
        if (!s.dimensions) return err(damaged(kDimensionsMissing));
        const Dimensions& d = *s.dimensions;
        for (const auto& [rw, column] : s.slots) {
            bool inside = d.first_row <= rw && rw < d.row_limit && d.first_column <= column && column < d.column_limit;
            auto span = s.row_spans.find(rw);
            // A row without its own ROW record is held to the sheet's dimensions only. With one, a
            // cell must lie in both ranges: a column limit of 5 refuses column 5.
            if (span != s.row_spans.end() &&
                (column < span->second.first_column || column >= span->second.column_limit))
                inside = false;
            if (!inside) return err(damaged(kOutsideDimensions));
        }
        auto offset = static_cast<std::uint32_t>(s.rebuilt_offset);
        // Writes the new offset over the copied one, low byte first. The dropped records moved the
        // substreams, so the old offset would no longer point at the sheet's BOF.
        for (int k = 0; k < 4; ++k) rebuilt_[offset_fields_[i] + static_cast<std::size_t>(k)] = static_cast<char>((offset >> (8 * k)) & 0xFF);
    }
    // Can be judged only now, when the drawings of all sheets are known. A mismatch costs the
    // layout, not the cells.
    QM_TRY(bool match, drawing_identities_match(sheets_, styles_, work_));
    if (!match) reject_layout(styles_.layout_reason, kDrawingIdentities);
    return {};
}

}  // namespace

// ---------------------------------------------------------------- shared steps

Result<Projection> project(std::string_view stream, const control::WorkControl& work) {
    Walk walk(stream, work);
    return walk.run();
}

// Registers one coordinate and, if a kind is given, one cell. The coordinate is claimed first, so
// two records for the same place are refused even when one of them is blank.
Result<void> cell(Sheet& sheet, std::uint16_t row, std::uint16_t column, std::uint16_t xf, std::size_t xf_count,
                  std::optional<Kind> kind, std::uint64_t& slots) {
    if (column >= 256 || xf >= xf_count) return err(damaged(kInvalidCell));
    if (!sheet.slot_index.insert(Coordinate{row, column})) return err(unsupported(kDuplicateCell));
    if (++slots > kMaxSlots) return err(limit(kSlotLimit));
    if (kind) {
        // Cells are appended in stream order; end() sorts them.
        sheet.cells.emplace_back(Coordinate{row, column}, *kind);
        // Formats of blank cells are not noted, because this is reached only for cells with a
        // kind.
        sheet.used_xfs.insert(xf);
        // Text, boolean and error cells are kept, but the sheet's layout is rejected for them.
        if (*kind != Kind::Number && *kind != Kind::Formula) reject_layout(sheet.layout_reason, kNumericCells);
    }
    return {};
}

// Checks a string in place and returns its position instead of its text, so callers that need only
// the length or end make no copy. `short_count` chooses a one-byte count over a two-byte one. A
// wide string of 5 characters at offset 6 with a short count has its data at 8 and ends at 18.
Result<StringSpan> unicode(const std::uint8_t* payload, std::size_t length, std::size_t offset, bool short_count) {
    std::size_t count;
    std::size_t header;
    if (short_count) {
        if (offset >= length) return err(damaged(kTruncatedString));
        count = payload[offset];
        if (length - offset < 2) return err(damaged(kTruncatedFlags));
        header = 2;
    } else {
        if (offset > length || length - offset < 2) return err(damaged(kTruncatedField));
        count = u16(payload + offset);
        if (length - offset < 3) return err(damaged(kTruncatedFlags));
        header = 3;
    }
    std::uint8_t flags = payload[offset + header - 1];
    // Only bit 0, the width, may be set; other flags mean extra data that would shift the end of
    // the string.
    if (flags >= 2) return err(unsupported(kRichString));
    const bool wide = flags == 1;
    std::size_t start = offset + header;
    std::size_t bytes = count * (wide ? 2 : 1);
    // The header checks leave `start` at or below `length`, so the subtraction cannot wrap. The
    // byte count is at most 2 * 65535.
    if (bytes > length - start) return err(damaged(kTruncatedCharacters));
    // Decoded only to find unpaired surrogates; the text is thrown away. This lets string_text()
    // convert the same span later without an error path of its own.
    if (wide) {
        auto text = encoding::utf16_to_utf8(
            std::string_view(reinterpret_cast<const char*>(payload + start), bytes), encoding::Endian::Little);
        if (!text.ok()) return err(damaged(fmt::format("unpaired surrogate found: {:x}", text.error().unit)));
    }
    return StringSpan{start + bytes, count, start, wide};
}

// The span must come from unicode() on the same payload, since no bounds are checked again here.
std::string string_text(const std::uint8_t* payload, const StringSpan& span) {
    if (span.wide) {
        auto text = encoding::utf16_to_utf8(
            std::string_view(reinterpret_cast<const char*>(payload + span.data), span.characters * 2),
            encoding::Endian::Little);
        return text.ok() ? std::move(text).value() : std::string();
    }
    std::string out;
    // A narrow string stores one byte per character, which is the code point itself: 0xE9 becomes
    // the two UTF-8 bytes C3 A9.
    for (std::size_t i = 0; i < span.characters; ++i) encoding::append_utf8(out, payload[span.data + i]);
    return out;
}

Result<void> finite(const std::uint8_t* payload, std::size_t length) {
    // The number occupies bytes 6 to 13, so at least 14 bytes are needed.
    if (length <= 13) return err(damaged(kTruncatedNumber));
    if (non_finite(payload + 6)) return err(damaged(kNonFiniteNumber));
    return {};
}

// Scope matters: 0x0161 passes only in the globals and 0x000C only in a sheet, while 0x000D passes
// in both.
bool metadata(std::uint16_t type, bool globals) {
    static constexpr std::uint16_t kGlobals[] = {
        0x000D, 0x000E, 0x0012, 0x0013, 0x0019, 0x0022, 0x0031, 0x003D, 0x0040, 0x005B, 0x005C,
        0x0086, 0x008C, 0x008D, 0x0092, 0x009C, 0x00C1, 0x00DA, 0x00E1, 0x00E2, 0x00EB, 0x00FF,
        0x013D, 0x0160, 0x0161, 0x01AF, 0x01B7, 0x01BC, 0x01C0, 0x01C1, 0x0293, 0x041E, 0x0863};
    static constexpr std::uint16_t kSheets[] = {
        0x000C, 0x000D, 0x000F, 0x0010, 0x0011, 0x0012, 0x0013, 0x0014, 0x0015, 0x0019, 0x001A, 0x001B,
        0x001D, 0x0026, 0x0027, 0x0028, 0x0029, 0x002A, 0x002B, 0x0041, 0x0055, 0x005F, 0x0063, 0x0080,
        0x0081, 0x0082, 0x0083, 0x0084, 0x0099, 0x00A0, 0x00A1, 0x00D7, 0x00EC, 0x00ED, 0x020B, 0x023E, 0x0867};
    if (globals) return std::find(std::begin(kGlobals), std::end(kGlobals), type) != std::end(kGlobals);
    return std::find(std::begin(kSheets), std::end(kSheets), type) != std::end(kSheets);
}

// As long as coordinates arrive in rising order, comparing with the last one proves there is no
// duplicate, and no table is built. The first that does not rise ends this for good: the members
// so far are indexed and later ones go through the table.
bool CoordinateSet::insert(Coordinate at) {
    if (ordered_ && (members_.empty() || members_.back() < at)) {
        members_.push_back(at);
        return true;
    }
    if (ordered_) {
        ordered_ = false;
        for (Coordinate m : members_) index(m);
    }
    if (!index(at)) return false;
    members_.push_back(at);
    return true;
}

// A hash table with linear probing, returning false when the coordinate is already there. Its size
// must stay a power of two for the mask to work, which starting at 64 and doubling ensures.
bool CoordinateSet::index(Coordinate at) {
    // Keeps the table at most half full, so probing always meets a free place and ends. With 64
    // places and 32 taken, the next call doubles it to 128.
    if (2 * (size_ + 1) > table_.size()) {
        std::vector<std::uint32_t> old = std::move(table_);
        table_.assign(std::max<std::size_t>(64, old.size() * 2), 0);
        // The count restarts because the old keys are inserted again. Those nested calls do not
        // grow the table, as they fill at most a quarter of it.
        size_ = 0;
        for (std::uint32_t key : old)
            if (key != 0)
                index(Coordinate{static_cast<std::uint16_t>((key - 1) >> 16), static_cast<std::uint16_t>((key - 1) & 0xFFFF)});
    }
    // One is added so that 0 can mean a free place: row 1, column 2 gives 0x00010003. Only row and
    // column both at 65535 would wrap to 0, and cell() admits no column above 255.
    const std::uint32_t key = ((std::uint32_t{at.first} << 16) | at.second) + 1;
    const std::size_t mask = table_.size() - 1;
    // The 64-bit product spreads neighbouring coordinates, and its upper half, where the bits are
    // better mixed, chooses the place.
    const std::uint64_t mixed = key * 0x9E3779B97F4A7C15ull;
    for (std::size_t i = static_cast<std::size_t>(mixed >> 32) & mask;; i = (i + 1) & mask) {
        if (table_[i] == key) return false;
        if (table_[i] == 0) {
            table_[i] = key;
            ++size_;
            return true;
        }
    }
}

// Hands over the members and resets the set to its empty state. Sorting is needed only if some
// coordinate came out of order.
std::vector<Coordinate> CoordinateSet::take_sorted() {
    std::vector<Coordinate> out = std::move(members_);
    if (!ordered_) std::sort(out.begin(), out.end());
    *this = CoordinateSet();
    return out;
}

// Needs `cells` sorted by coordinate, as end() leaves them. Returns the position in the inventory
// along with the kind, or nothing if the place has no listed cell.
std::optional<std::pair<std::size_t, Kind>> find_cell(const Inventory& cells, Coordinate at) {
    auto it = std::lower_bound(cells.begin(), cells.end(), at,
                               [](const std::pair<Coordinate, Kind>& e, Coordinate c) { return e.first < c; });
    if (it == cells.end() || it->first != at) return std::nullopt;
    return std::pair<std::size_t, Kind>{static_cast<std::size_t>(it - cells.begin()), it->second};
}

Error unsupported(std::string_view text) { return Error{scan::Status::Unsupported, std::string(text)}; }

// The first reason stays and later ones are dropped, so the order of the records and checks
// decides which text is reported.
void reject_layout(std::optional<std::string>& slot, std::string_view text) {
    if (!slot) slot = std::string(text);
}

}  // namespace quillmere::xlsx::biff
