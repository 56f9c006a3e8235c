// A worksheet part: its cell counts and, through the geometry it collects,
// its sheet layout.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "xlsx/xlsb.h"

namespace quillmere::xlsx::xlsb {

using detail::byte;
using detail::le16;
using detail::le32;

namespace {

// Two patterns in these values are used as logic. Types 1 to 11 are the cells, with those from 8
// up carrying a formula, and each kEnd value is its kBegin value plus one. record() and cell()
// compare and subtract on that basis, so a new constant must not break either pattern.
enum : std::uint32_t {
    kRowHeader = 0,
    kBlank = 1,
    kRk = 2,
    kErrorCell = 3,
    kBooleanCell = 4,
    kNumber = 5,
    kInlineString = 6,
    kSharedString = 7,
    kFormulaString = 8,
    kFormulaNumber = 9,
    kFormulaBoolean = 10,
    kFormulaError = 11,
    kBeginAlternate = 37,
    kEndAlternate = 38,
    kColumn = 60,
    kBeginSheet = 129,
    kEndSheet = 130,
    kBeginViews = 133,
    kEndViews = 134,
    kBeginView = 137,
    kEndView = 138,
    kBeginData = 145,
    kEndData = 146,
    kProperties = 147,
    kDimension = 148,
    kSelection = 152,
    kMergedRange = 176,
    kBeginMerges = 177,
    kEndMerges = 178,
    kBeginColumns = 390,
    kEndColumns = 391,
    kMargins = 476,
    kPrintOptions = 477,
    kPageSetup = 478,
    kBeginHeaderFooter = 479,
    kEndHeaderFooter = 480,
    kFormatProperties = 485,
    kProtection = 535,
    kDrawingRecord = 550,
    kRowExtension = 1024,
    kFormatExtension = 1045,
    kIdentity = 3072,
};

// The position in this list is also the index into Reader::seen_. kBeginSheet and kBeginData are
// absent because their own placement tests already refuse a second one.
constexpr std::array<std::uint32_t, 13> kOnceOnly = {kBeginViews,  kProperties,   kDimension,   kBeginMerges,
                                                     kBeginColumns, kMargins,     kPrintOptions, kPageSetup,
                                                     kBeginHeaderFooter, kFormatProperties, kProtection,
                                                     kDrawingRecord, kIdentity};

// ---------------------------------------------------------------- formulas

enum : std::uint8_t {
    kPtgAttribute = 0x19,
    kPtgBoolean = 0x1D,
    kPtgInteger = 0x1E,
    kPtgNumber = 0x1F,
    kPtgReference = 0x24,
    kPtgArea = 0x25,
    kPtgFunction = 0x42,
    // The Value forms are read exactly like kPtgReference and kPtgArea but count as a single value
    // on the stack, so they may be a formula's final result while the plain forms may not.
    kPtgReferenceValue = 0x44,
    kPtgAreaValue = 0x45,
    kPtgParentheses = 0x15,
};

Error formula_token(std::uint8_t ptg) { return unsupported(fmt::format("{}{}", kFormulaToken, ptg)); }

// The formula starting at `v`: flags, token length, tokens, extra length 0,
// the body's end. The tokens must leave exactly one value.
Result<void> formula(std::string_view body, std::size_t v, Allowance& allowance) {
    // Six bytes cover the flags and the token length, so the length can be read. The tokens
    // themselves are checked further down, once their length is known.
    if (body.size() < v + 6) return err(damaged(kTruncatedField));
    const std::uint32_t n = le32(body, v + 2);
    if (n < 1 || n > kMaxFormulaSize) return err(limit(kFormulaSizeLimit));
    // The declared length is charged before the body is checked to hold that many bytes, so a
    // truncated formula uses up allowance too.
    QM_TRY_VOID(charge(allowance.formula_bytes, n, kFormulaByteLimit));
    if (body.size() < v + 6 + n) return err(damaged(kTruncatedFormula));
    QM_TRY(std::uint32_t extra, dword(body, v + 6 + n));
    if (extra != 0) return err(unsupported(std::string(kAncillaryFormula)));
    // With v = 16 and 7 token bytes the body must be exactly 33 bytes: 2 of flags, 4 of length, 7
    // of tokens and 4 of extra length after the first 16.
    QM_TRY_VOID(exact(body.size(), v + 10 + n));

    const std::string_view tokens = body.substr(v + 6, n);
    // Only the kind of each operand is tracked; nothing is calculated. Two integers and an
    // operator (3 + 3 + 1 bytes) take the depth through 1, 2 and 1 and leave true, which is
    // accepted. A lone kPtgReference leaves false, which is refused at the end.
    std::vector<bool> stack;  // true: a single value, false: a reference
    // The depth is tested after a token has pushed, so the stack may briefly hold one entry above
    // the limit. The extra slot avoids a reallocation then.
    stack.reserve(kMaxFormulaStack + 1);
    // Has to run before any pop, back() or shrinking resize(), because those are undefined or wrap
    // around when the vector holds too few entries.
    auto need = [&](std::size_t count) -> Result<void> {
        if (stack.size() < count) return err(damaged(kStackUnderflow));
        return {};
    };
    std::size_t at = 0;
    while (at < tokens.size()) {
        const std::uint8_t ptg = byte(tokens, at);
        std::size_t size = 1;
        // The first switch only finds the token's full length, including its code byte, so that
        // the second one can read operands without running past the end. A code added here needs a
        // case there as well.
        switch (ptg) {
            case kPtgAttribute: case kPtgFunction: size = 4; break;
            case kPtgBoolean: size = 2; break;
            case kPtgInteger: size = 3; break;
            case kPtgNumber: size = 9; break;
            case kPtgReference: case kPtgReferenceValue: size = 7; break;
            case kPtgArea: case kPtgAreaValue: size = 13; break;
            default:
                // Operators without a named constant: 0x03 to 0x0E take two operands, 0x12 to 0x14
                // take one. All are a single byte, as is 0x15, so the default size stands.
                if ((ptg >= 0x03 && ptg <= 0x0E) || (ptg >= 0x12 && ptg <= 0x15)) break;
                return err(formula_token(ptg));
        }
        const std::string_view token = tokens.substr(at);
        // Number tokens skip the plain length test and go through finite(), which is given the
        // offset of the value just after the code byte.
        if (ptg == kPtgNumber) {
            QM_TRY_VOID(finite(token, 1));
        } else if (token.size() < size) {
            return err(damaged(kTruncatedToken));
        }
        switch (ptg) {
            case kPtgAttribute:
                // 0x10 is the one attribute accepted. It takes one operand, which may be a
                // reference, and turns it into a single value.
                if (byte(token, 1) != 0x10) return err(unsupported(std::string(kFormulaAttribute)));
                QM_TRY_VOID(need(1));
                stack.back() = true;
                break;
            case kPtgBoolean:
                QM_TRY_VOID(boolean(byte(token, 1)));
                stack.push_back(true);
                break;
            case kPtgInteger: case kPtgNumber: stack.push_back(true); break;
            case kPtgReference: case kPtgReferenceValue:
                // Rows are zero-based and kMaxRow is itself allowed. The column field that follows
                // is not examined here.
                if (le32(token, 1) > kMaxRow) return err(damaged(kFormulaRow));
                stack.push_back(ptg == kPtgReferenceValue);
                break;
            case kPtgArea: case kPtgAreaValue: {
                const std::uint32_t first = le32(token, 1);
                const std::uint32_t last = le32(token, 5);
                // Only the low 14 bits of each column field are the column number, so the top two
                // are masked off before comparing: 0xC003 and 0x0003 both give column 3. A
                // one-cell area, with equal ends, is allowed.
                if (first > last || last > kMaxRow || (le16(token, 11) & 0x3FFF) < (le16(token, 9) & 0x3FFF))
                    return err(damaged(kFormulaArea));
                stack.push_back(ptg == kPtgAreaValue);
                break;
            }
            case kPtgFunction: {
                // The argument count comes from the token. A call with one area argument goes from
                // [false] to empty to [true]; references are accepted as arguments and the result
                // is a single value.
                const std::uint8_t arguments = byte(token, 1);
                if (arguments < 1 || le16(token, 2) != 4) return err(unsupported(std::string(kFormulaFunction)));
                QM_TRY_VOID(need(arguments));
                stack.resize(stack.size() - arguments);
                stack.push_back(true);
                break;
            }
            // Parentheses leave the operand as it is, so a reference in parentheses is still a
            // reference.
            case kPtgParentheses: QM_TRY_VOID(need(1)); break;
            default:
                // 0x15 has its own case above, so only 0x12 to 0x14 reach this branch.
                if (ptg >= 0x12) {  // unary plus, minus, percent
                    QM_TRY_VOID(need(1));
                    stack.back() = true;
                } else {  // two-operand operators
                    // The right operand is dropped and the left one's slot is reused for the
                    // result, so the depth falls by one.
                    QM_TRY_VOID(need(2));
                    stack.pop_back();
                    stack.back() = true;
                }
        }
        if (stack.size() > kMaxFormulaStack) return err(limit(kStackLimit));
        at += size;
    }
    // Exactly one entry must be left. Two or more mean operands that no operator used, and a
    // remaining reference is not a result a cell can hold.
    if (stack.size() != 1 || !stack.front()) return err(damaged(kResultStack));
    return {};
}

// ---------------------------------------------------------------- the sheet

struct Span {
    // A run of zero-based columns with both ends included.
    std::uint32_t first;
    std::uint32_t last;
};

// The current row of the sheet data.
struct Row {
    std::uint32_t number = 0;
    bool hidden = false;
    bool has_height = false;
    bool counted = false;  // already counted as populated
    // Column of the latest cell read in this row, blank cells included; empty until the first one.
    // cell() uses it to insist on strictly rising columns.
    std::optional<std::uint32_t> last_column;
    // Only the first span_count entries are meaningful; the rest stay zero and would otherwise
    // look like a span holding column 0.
    std::array<Span, kMaxRowSpans> spans{};
    std::uint32_t span_count = 0;
};

// Holds the state for one pass over one part. Two kinds of trouble are kept apart: a returned
// error ends the read, while reason() only marks the layout as rejected and lets counting go on.
// The constructor keeps references, so its arguments must outlive the object.
class Reader {
public:
    Reader(const Sheet& entry, const StyleSummary& styles, const Strings& strings, std::uint64_t& shared_references,
           Allowance& allowance, const control::WorkControl& work)
        : entry_(entry),
          styles_(styles),
          strings_(strings),
          shared_references_(shared_references),
          allowance_(allowance),
          work_(work) {}

    // Can be called once per Reader, since nothing is reset and the result is moved out. Counts
    // build up in out_ while layout facts collect in geometry_, which can be finished only after
    // the last record, because merges come after the cells.
    Result<SheetMetrics> run(std::string_view part) {
        out_.name = entry_.name;
        out_.visibility = std::string(visibility_text(entry_.visibility));
        if (!styles_.proven_normal) reason(kNormalStyle);
        Records records(part);
        while (true) {
            QM_TRY(std::optional<Record> next, records.next(allowance_, work_));
            if (!next) break;
            QM_TRY_VOID(record(next->type, next->body));
        }
        // Running out of records is not enough; kEndSheet must have been seen. An empty part
        // therefore fails here.
        if (!ended_) return err(damaged(kIncompleteWorksheet));
        QM_TRY_VOID(geometry_.finish(out_.layout, allowance_, work_));
        return std::move(out_);
    }

private:
    void reason(std::string_view text) { reject_layout(geometry_.reason, text); }
    // A record in the wrong place and a record of an unknown type give the same unsupported error,
    // with the type number added to the text.
    static Error misplaced(std::uint32_t type) { return unsupported(fmt::format("{}{}", kWorksheetRecord, type)); }

    CellGeometry style(std::uint32_t index) const {
        // Callers check indexes against styles_.cell_formats, while this lookup is bounded by the
        // geometry list's own size. An index beyond that list gets default geometry instead of an
        // out-of-range read.
        return index < styles_.cell_geometry.size() ? styles_.cell_geometry[index] : CellGeometry{};
    }

    // Acts as a state machine over the nesting stack and a few flags. Each case first checks its
    // place, then its size or fields, and changes state only when those pass.
    Result<void> record(std::uint32_t type, std::string_view body) {
        if (ended_) return err(damaged(kTrailingWorksheet));
        auto once = std::find(kOnceOnly.begin(), kOnceOnly.end(), type);
        if (once != kOnceOnly.end()) {
            bool& seen = seen_[static_cast<std::size_t>(once - kOnceOnly.begin())];
            if (seen) return err(damaged(kDuplicateWorksheetMetadata));
            seen = true;
        }
        // Stays false once the cell data has begun, even after it ends. At the root level this
        // tells records that belong ahead of the data from those that belong behind it.
        const bool before = !data_begun_;
        const bool root = stack_.is({kBeginSheet});
        const bool in_data = stack_.is({kBeginSheet, kBeginData});
        if (type <= kFormulaError && type != kRowHeader) {
            // in_data demands exactly sheet then data, so a cell inside an alternate block is
            // refused, as is one arriving before the first row header. cell() relies on this when
            // it dereferences row_.
            if (!in_data || !row_) return err(misplaced(type));
            return cell(type, body);
        }
        switch (type) {
            case kBeginSheet:
                if (!stack_.empty()) return err(misplaced(type));
                return stack_.push(body, 0, type);
            case kProperties: {
                if (!root || !before) return err(misplaced(type));
                // The string starts at byte 19, and the exact() call makes it end where the body
                // ends. Only after that is byte 0 read for its flag.
                QM_TRY(Wide code_name, wide(body, 19, 255));
                QM_TRY_VOID(exact(body.size(), code_name.end));
                if (byte(body, 0) & 0x20) reason(kOutlineStyles);
                return {};
            }
            case kDimension: {
                if (!root || !before) return err(misplaced(type));
                QM_TRY_VOID(exact(body.size(), 16));
                // Four 32-bit fields: first row, last row, first column, last column, with both
                // ends included. cell() later refuses cells outside this range.
                Bounds d{le32(body, 0), le32(body, 4), le32(body, 8), le32(body, 12)};
                if (d.last_column > kMaxColumn || d.last_row < d.first_row || d.last_row > kMaxRow ||
                    d.last_column < d.first_column)
                    return err(damaged(kWorksheetBounds));
                dimension_ = d;
                return {};
            }
            case kBeginViews:
                if (!root || !before) return err(misplaced(type));
                return stack_.push(body, 0, type);
            case kEndViews: case kEndColumns: case kEndAlternate:
                // The matching begin type is this type minus one, for example 134 closes 133.
                // Looking at the innermost level is enough, because the begin record's own path
                // was checked when it was pushed.
                if (!stack_.top(type - 1)) return err(misplaced(type));
                return stack_.pop(body);
            case kBeginView:
                if (!stack_.is({kBeginSheet, kBeginViews})) return err(misplaced(type));
                return stack_.push(body, 30, type);
            case kEndView:
                if (!stack_.is({kBeginSheet, kBeginViews, kBeginView})) return err(misplaced(type));
                return stack_.pop(body);
            case kSelection:
                if (!stack_.is({kBeginSheet, kBeginViews, kBeginView})) return err(misplaced(type));
                if (body.size() < 20) return err(damaged(kTruncatedSelection));
                return {};
            case kFormatProperties:
                if (!root || !before) return err(misplaced(type));
                return format_properties(body);
            case kBeginColumns:
                if (!root || !before) return err(misplaced(type));
                return stack_.push(body, 0, type);
            case kColumn:
                if (!stack_.is({kBeginSheet, kBeginColumns})) return err(misplaced(type));
                return column(body);
            case kBeginAlternate:
                // An alternate block may sit beside the data or between rows. The types accepted
                // inside depend on which, so those cases compare the full path.
                if (!root && !in_data) return err(misplaced(type));
                return stack_.push(body, 6, type);
            case kFormatExtension:
                if (!stack_.is({kBeginSheet, kBeginAlternate})) return err(misplaced(type));
                return exact(body.size(), 2);
            case kBeginData:
                // Requiring dimension_ here is what allows cell() to dereference it without a
                // test.
                if (!root || !before || !dimension_) return err(misplaced(type));
                QM_TRY_VOID(stack_.push(body, 0, type));
                data_begun_ = true;
                return {};
            case kRowHeader:
                if (!in_data) return err(misplaced(type));
                return row(body);
            case kRowExtension:
                if (!stack_.is({kBeginSheet, kBeginData, kBeginAlternate})) return err(misplaced(type));
                return exact(body.size(), 2);
            case kEndData:
                if (!in_data) return err(misplaced(type));
                QM_TRY_VOID(stack_.pop(body));
                // Without a current row, a later stray cell cannot be added to the last one.
                row_.reset();
                return {};
            case kBeginMerges: {
                if (!root || before) return err(misplaced(type));
                QM_TRY_VOID(exact(body.size(), 4));
                const std::uint32_t count = le32(body, 0);
                // Written as a subtraction because adding a large declared count to the size could
                // wrap around in 32 bits.
                if (kMaxMerges - geometry_.merges.size() < count) return err(limit(kMergeRecordLimit));
                stack_.push(type);
                merges_expected_ = count;
                return {};
            }
            case kMergedRange: {
                // The declared count is enforced in both directions. With a count of 2, a third
                // range is refused here, and an end record after only one is refused by
                // kEndMerges.
                if (!stack_.is({kBeginSheet, kBeginMerges}) || merges_expected_ == 0) return err(misplaced(type));
                QM_TRY_VOID(exact(body.size(), 16));
                Bounds m{le32(body, 0), le32(body, 4), le32(body, 8), le32(body, 12)};
                if (m.last_row < m.first_row || m.last_row > kMaxRow || m.last_column < m.first_column ||
                    m.last_column > kMaxColumn)
                    return err(damaged(kInvalidMergedRange));
                geometry_.merges.push_back(m);
                --merges_expected_;
                return {};
            }
            case kEndMerges:
                if (!stack_.is({kBeginSheet, kBeginMerges}) || merges_expected_ != 0) return err(misplaced(type));
                return stack_.pop(body);
            case kMargins:
                if (!root || before) return err(misplaced(type));
                return exact(body.size(), 48);
            case kPrintOptions:
                if (!root || before) return err(misplaced(type));
                QM_TRY_VOID(exact(body.size(), 2));
                if (byte(body, 0) & 0x0C) reason(kHeadings);
                return {};
            case kPageSetup: return page_setup(root && !before, body);
            case kBeginHeaderFooter:
                if (!root || before) return err(misplaced(type));
                reason(kHeaderFooter);
                stack_.push(type);
                return {};
            case kEndHeaderFooter:
                if (!stack_.is({kBeginSheet, kBeginHeaderFooter})) return err(misplaced(type));
                return stack_.pop(body);
            case kProtection:
                if (!root || before) return err(misplaced(type));
                return exact(body.size(), 66);
            case kDrawingRecord: {
                if (!root || before) return err(misplaced(type));
                QM_TRY(Wide id, wide(body, 0, 255));
                QM_TRY_VOID(exact(body.size(), id.end));
                if (id.units == 0) return err(damaged(kEmptyDrawing));
                reason(kDrawing);
                return {};
            }
            case kIdentity:
                if (!stack_.is({kBeginSheet, kBeginAlternate}) || before) return err(misplaced(type));
                return exact(body.size(), 16);
            case kEndSheet:
                // With root true no block is still open, and before being false means the data
                // block has been read, so a sheet without cell data is refused.
                if (!root || before || !dimension_) return err(misplaced(type));
                QM_TRY_VOID(stack_.pop(body));
                ended_ = true;
                return {};
            default: return err(misplaced(type));
        }
    }

    // The field at byte 34 is either the marker 0xFFFFFFFF, meaning no string follows, or the
    // start of a string of up to 260 units. An empty string is accepted too; a non-empty one
    // rejects the layout but not the sheet.
    Result<void> page_setup(bool placed, std::string_view body) {
        if (!placed) return err(misplaced(kPageSetup));
        if (body.size() < 38) return err(damaged(kTruncatedField));
        if (le32(body, 34) == 0xFFFFFFFF) return exact(body.size(), 38);
        QM_TRY(Wide id, wide(body, 34, 260));
        QM_TRY_VOID(exact(body.size(), id.end));
        if (id.units > 0) reason(kPrinterSettings);
        return {};
    }

    Result<void> format_properties(std::string_view body) {
        QM_TRY_VOID(exact(body.size(), 12));
        const std::uint32_t width = le32(body, 0);
        const std::uint16_t characters = le16(body, 4);
        const std::uint16_t height = le16(body, 6);
        const std::uint16_t flags = le16(body, 8);
        // A width of 0xFFFFFFFF means the default is given in characters. Then 8 characters become
        // 8 * 256 = 2048, and the largest count, 255, gives 65280, still within the 65535 allowed
        // for a direct width.
        const bool by_characters = width == 0xFFFFFFFF;
        if ((!by_characters && width > 65535) || (by_characters && characters > 255) || byte(body, 10) > 7 ||
            byte(body, 11) > 7)
            return err(damaged(kOutlineDefaults));
        geometry_.default_width = by_characters ? std::uint32_t{characters} * 256 : width;
        geometry_.rows_hidden = flags & 0x02;
        // The height counts only when this flag is set. A value of 300 is stored as 15000, while 0
        // or anything above 8192 leaves the default unset and rejects the layout.
        if (flags & 0x01) {
            if (height >= 1 && height <= 8192) {
                geometry_.default_height = std::uint64_t{height} * 50;
            } else {
                reason(kDefaultRowHeight);
            }
        }
        if (flags & 0x0C) reason(kDefaultRowPadding);
        return {};
    }

    Result<void> column(std::string_view body) {
        QM_TRY_VOID(exact(body.size(), 18));
        if (geometry_.column_bands.size() == kMaxColumnBands) return err(limit(kColumnBandLimit));
        Column band;
        band.first = le32(body, 0);
        band.last = le32(body, 4);
        band.width = le32(body, 8);
        const std::uint32_t format = le32(body, 12);
        const std::uint16_t flags = le16(body, 16);
        // Bands must rise and not overlap, though gaps are allowed. The binary search in
        // column_hidden() depends on this order.
        const bool after_previous = geometry_.column_bands.empty() || band.first > geometry_.column_bands.back().last;
        if (band.first > band.last || band.last > kMaxColumn || band.width > 65535 || format >= styles_.cell_formats ||
            !after_previous)
            return err(damaged(kInvalidColumns));
        band.hidden = flags & 0x01;
        band.simple = (flags & 0x0C) == 0 && style(format).simple;
        geometry_.column_bands.push_back(band);
        return {};
    }

    // Everything is validated before row_ is replaced, so a refused header never becomes the
    // current row. Row numbers must rise strictly, and the format index and height are checked
    // only when their flags say they are in use.
    Result<void> row(std::string_view body) {
        if (body.size() < 12) return err(damaged(kTruncatedField));
        const std::uint32_t number = le32(body, 0);
        const std::uint32_t format = le32(body, 4);
        const std::uint16_t height = le16(body, 8);
        const std::uint16_t flags = le16(body, 10);
        const bool custom_format = flags & 0x4000;
        const bool custom_height = flags & 0x2000;
        if (number > kMaxRow || (previous_row_ && number <= *previous_row_) ||
            (custom_format && format >= styles_.cell_formats) || (custom_height && height > 8192))
            return err(damaged(kInvalidRow));
        if (allowance_.rows == 0) return err(limit(kRowLimit));
        --allowance_.rows;
        if (body.size() < 17) return err(damaged(kTruncatedField));
        const std::uint32_t spans = le32(body, 13);
        if (spans > kMaxRowSpans) return err(damaged(kSpanCount));
        // Two spans make a body of 17 + 2 * 8 = 33 bytes. The count was limited just before, which
        // also keeps the fixed array below from being overrun.
        QM_TRY_VOID(exact(body.size(), 17 + std::size_t{spans} * 8));
        std::array<Span, kMaxRowSpans> list{};
        for (std::uint32_t k = 0; k < spans; ++k) {
            list[k] = Span{le32(body, 17 + 8 * k), le32(body, 21 + 8 * k)};
            if (list[k].first > list[k].last || list[k].last > kMaxColumn || (k > 0 && list[k].first <= list[k - 1].last))
                return err(damaged(kInvalidSpan));
        }
        previous_row_ = number;
        // emplace() starts a fresh Row, clearing the counted flag and the last column of the row
        // before.
        Row& current = row_.emplace();
        current.number = number;
        current.hidden = flags & 0x1000;
        current.has_height = custom_height;
        current.spans = list;
        current.span_count = spans;
        RowHeight entry;
        if (custom_height) entry.height = std::uint64_t{height} * 50;
        entry.hidden = current.hidden;
        // One entry is added for each row header, even without a custom height, and in rising row
        // order.
        geometry_.row_heights.emplace_back(number, entry);
        if ((flags & 0x03) || (byte(body, 12) & 0x01) || (custom_format && !style(format).simple)) reason(kRowStyle);
        return {};
    }

    bool column_hidden(std::uint32_t column) const {
        const auto& bands = geometry_.column_bands;
        // Finds the first band starting after the column, then steps back to the only one that
        // could hold it. With bands 0-2 and 5-7, column 6 lands in 5-7, while column 3 steps back
        // to 0-2, lies past its end and counts as visible.
        auto it = std::upper_bound(bands.begin(), bands.end(), column,
                                   [](std::uint32_t c, const Column& band) { return c < band.first; });
        if (it == bands.begin()) return false;
        --it;
        return column <= it->last && it->hidden;
    }

    // Checks the cell's position and style, then its content by type, and last updates the totals.
    // Blank cells are charged and checked like the others but leave before the totals.
    Result<void> cell(std::uint32_t type, std::string_view body) {
        QM_TRY_VOID(charge(allowance_.cells, 1, kCellLimit));
        if (body.size() < 8) return err(damaged(kTruncatedField));
        const std::uint32_t column = le32(body, 0);
        // The style index is the low 24 bits; the top byte of the field is ignored.
        const std::uint32_t style_index = le32(body, 4) & 0xFFFFFF;
        Row& current = *row_;
        // A cell must lie in one of the spans its row header declared, so a row with no spans can
        // hold no cells.
        const bool in_span = std::any_of(current.spans.begin(), current.spans.begin() + current.span_count,
                                         [&](const Span& s) { return column >= s.first && column <= s.last; });
        const Bounds& d = *dimension_;
        if (column > kMaxColumn || style_index >= styles_.cell_formats ||
            (current.last_column && column <= *current.last_column) || !in_span || current.number < d.first_row ||
            current.number > d.last_row || column < d.first_column || column > d.last_column)
            return err(damaged(kCellIdentity));
        const CellGeometry geometry = style(style_index);
        if (!(type == kBlank ? geometry.blank_safe : geometry.simple)) reason(kCellStyle);
        current.last_column = column;

        bool populated = true;
        // Tells whether the layout can handle this content. Numbers set it and text needs a
        // wrapped style; boolean and error cells leave it false, so they reject the layout but are
        // still counted.
        bool ready = false;
        switch (type) {
            case kBlank:
                QM_TRY_VOID(exact(body.size(), 8));
                populated = false;
                break;
            case kRk: {
                QM_TRY(std::uint32_t rk, dword(body, 8));
                QM_TRY_VOID(exact(body.size(), 12));
                double value = 0;
                // Bit 1 selects an integer in the upper 30 bits, and bit 0 divides by 100. For
                // 0x134B the shift gives 1234 and the result is 12.34. Shifting the signed type
                // keeps negatives: 0xFFFFFFFE gives -1.
                if (rk & 0x02) {
                    value = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
                } else {
                    // Otherwise the upper 30 bits are the top of a double whose remaining bits are
                    // zero: 0x3FF00000 becomes 1.0. The cast to 64 bits must come before the
                    // shift.
                    const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFC) << 32;
                    std::memcpy(&value, &bits, sizeof value);
                }
                if (rk & 0x01) value /= 100;
                if (!std::isfinite(value)) return err(damaged(kNonFiniteRk));
                ready = true;
                break;
            }
            case kErrorCell: case kBooleanCell:
                if (body.size() == 8) return err(damaged(kTruncatedScalar));
                QM_TRY_VOID(type == kErrorCell ? error(byte(body, 8)) : boolean(byte(body, 8)));
                QM_TRY_VOID(exact(body.size(), 9));
                break;
            case kNumber:
                QM_TRY_VOID(finite(body, 8));
                QM_TRY_VOID(exact(body.size(), 16));
                ready = true;
                break;
            case kInlineString: {
                QM_TRY(Wide text, wide(body, 8, 32767));
                QM_TRY_VOID(exact(body.size(), text.end));
                QM_TRY_VOID(charge_text(text.units, true));
                populated = text.units > 0;
                ready = geometry.wrapped;
                break;
            }
            case kSharedString: {
                QM_TRY(std::uint32_t index, dword(body, 8));
                QM_TRY_VOID(exact(body.size(), 12));
                if (index >= strings_.lengths.size()) return err(damaged(kSharedReference));
                // The string's length is charged at each reference, so one long string used by
                // many cells costs its full size every time.
                QM_TRY_VOID(charge_text(strings_.lengths[index], false));
                // Counts references, not distinct strings, and includes those to empty strings,
                // which do not make the cell populated.
                ++shared_references_;
                populated = strings_.lengths[index] > 0;
                ready = geometry.wrapped && strings_.plain[index];
                break;
            }
            case kFormulaString: {
                QM_TRY(Wide text, wide(body, 8, 32767));
                QM_TRY_VOID(charge_text(text.units, true));
                // The formula begins where the cached text ends. Unlike a plain string cell, this
                // one stays populated even when that text is empty.
                QM_TRY_VOID(formula(body, text.end, allowance_));
                ready = geometry.wrapped;
                break;
            }
            case kFormulaNumber:
                QM_TRY_VOID(finite(body, 8));
                QM_TRY_VOID(formula(body, 16, allowance_));
                ready = true;
                break;
            default:  // formulas with a boolean or error result
                if (body.size() == 8) return err(damaged(kTruncatedScalar));
                QM_TRY_VOID(type == kFormulaError ? error(byte(body, 8)) : boolean(byte(body, 8)));
                QM_TRY_VOID(formula(body, 9, allowance_));
                break;
        }
        if (!populated) return {};

        ++out_.populated_cells;
        if (type >= kFormulaString) ++out_.formula_cells;
        // Counted at the first populated cell, so a row holding only blanks or empty strings is
        // not a populated row.
        if (!current.counted) {
            current.counted = true;
            ++out_.populated_rows;
        }
        // Any one of three causes hides the cell: the sheet, its row or its column. Hidden cells
        // still count as populated and still widen the bounds.
        const bool hidden = entry_.visibility != 0 || current.hidden || column_hidden(column);
        if (hidden) ++out_.hidden_populated_cells;
        geometry_.populated_cells.emplace_back(current.number, column);
        // The first populated cell creates one-cell bounds, and later ones stretch them. Cells at
        // row 2, column 5 and row 4, column 1 give rows 2 to 4 and columns 1 to 5.
        Bounds& b = geometry_.bounds ? *geometry_.bounds : geometry_.bounds.emplace(
                                                               Bounds{current.number, current.number, column, column});
        b.first_row = std::min(b.first_row, current.number);
        b.last_row = std::max(b.last_row, current.number);
        b.first_column = std::min(b.first_column, column);
        b.last_column = std::max(b.last_column, column);
        // Positions are zero-based in this class and passed on one-based, so the top left cell
        // goes out as 1, 1.
        out_.layout.populated_cell(column + 1, current.number + 1, hidden);
        if (!ready) reason(kCellContent);
        // Only a populated cell triggers this, so rows without a custom height do no harm while
        // they hold nothing.
        if (!current.has_height) reason(kRowHeights);
        return {};
    }

    // Source strings (inline and cached) count their units; every text a
    // cell carries costs four bytes a unit.
    Result<void> charge_text(std::uint64_t units, bool source) {
        if (source) QM_TRY_VOID(charge(allowance_.source_units, units, kSourceUnitLimit));
        // A shared string of 10 units used by three cells costs 120 text bytes and no source
        // units.
        return charge(allowance_.text_bytes, units * 4, kTextLimit);
    }

    const Sheet& entry_;
    const StyleSummary& styles_;
    const Strings& strings_;
    std::uint64_t& shared_references_;
    Allowance& allowance_;
    const control::WorkControl& work_;

    SheetMetrics out_;
    Geometry geometry_;
    detail::Nesting stack_;
    std::array<bool, kOnceOnly.size()> seen_{};
    bool data_begun_ = false;
    bool ended_ = false;
    std::optional<Bounds> dimension_;
    // Empty before the first row header and again after the data ends.
    std::optional<Row> row_;
    // Kept apart from row_ so that the header of the next row can be compared before row_ is
    // replaced.
    std::optional<std::uint32_t> previous_row_;
    std::uint32_t merges_expected_ = 0;
};

}  // namespace

Result<SheetMetrics> sheet(std::string_view part, const Sheet& entry, const StyleSummary& styles,
                           const Strings& strings, std::uint64_t& shared_references, Allowance& allowance,
                           const control::WorkControl& work) {
    // A new Reader for each call means no state carries over between sheets, apart from what the
    // caller's allowance and reference counter have gathered.
    return Reader(entry, styles, strings, shared_references, allowance, work).run(part);
}

}  // namespace quillmere::xlsx::xlsb
