/*
 * Turns the XML events of one worksheet into counts and hands rows and populated cells on to the
 * layout. `read` streams the part through a `Counter`: `start` checks nesting and opens rows and
 * cells, `text` gathers a cell's value, and `end` settles the cell and later its row. Each
 * position depends on what came before, since the last row and column supply missing coordinates
 * and enforce ascending order. Hidden columns must be known before the first cell closes. A
 * structural error is returned to the caller, while a layout error becomes the geometry reason and
 * counting goes on.
 */
#include "xlsx/sheet.h"

#include "base/datetime.h"
#include "base/encoding.h"
#include "base/number.h"

namespace quillmere::xlsx {

Result<void> Strings::push(bool visible) {
    if (count_ >= kMaxSharedStrings) return err(limit(kSharedStringLimit));
    // Items 0, 64, 128 and so on open a new word, so `words_.back()` below is the word that holds
    // the new item. Item 70 lands in word 1, bit 6.
    if (count_ % 64 == 0) words_.push_back(0);
    if (visible) words_.back() |= std::uint64_t{1} << (count_ % 64);
    ++count_;
    return {};
}

Result<bool> Strings::get(std::uint64_t index) const {
    if (index >= count_) return err(damaged(kInvalidSharedStringIndex));
    return ((words_[index / 64] >> (index % 64)) & 1) != 0;
}

}  // namespace quillmere::xlsx

namespace quillmere::xlsx::sheet {
namespace {

// A short run of ASCII digits read directly into `value` (most coordinates
// and indexes); false for anything else, which the number reader then reads
// with its messages. A plain flag, not an optional: the value stays in a
// register.
inline bool plain_digits(std::string_view text, std::uint32_t& value) {
    // Nine digits reach at most 999,999,999, which fits in 32 bits, so the loop needs no overflow
    // check.
    if (text.empty() || text.size() > 9) return false;
    std::uint32_t v = 0;
    for (char c : text) {
        // The subtraction is unsigned: a character below '0' wraps to a huge number, so the single
        // comparison with 9 rejects both sides of the digit range.
        const auto d = static_cast<std::uint32_t>(static_cast<unsigned char>(c)) - '0';
        if (d > 9) return false;
        v = v * 10 + d;
    }
    value = v;
    return true;
}

// The value without leading and trailing Unicode white space; values that
// start and end with a printable ASCII character are returned as they are.
std::string_view stripped(std::string_view value) {
    auto plain = [](char c) { return c > 0x20 && static_cast<unsigned char>(c) < 0x80; };
    if (!value.empty() && plain(value.front()) && plain(value.back())) return value;
    return encoding::trim_white_space(value);
}

}  // namespace

Result<std::uint32_t> coordinate(std::optional<std::string_view> text, std::uint32_t fallback, std::uint32_t max) {
    std::uint32_t value = fallback;
    if (text) {
        if (!plain_digits(*text, value)) {
            auto read = number::parse_u32(*text);
            if (!read) return err(damaged(std::move(read).error()));
            value = *read;
        }
    }
    // The fallback goes through the same check. A fallback of 0 therefore makes the attribute
    // mandatory, and an implied row past the maximum is refused.
    if (value < 1 || value > max) return err(damaged(kCoordinate));
    return value;
}

Result<std::uint32_t> column(std::optional<std::string_view> reference, std::uint32_t row, std::uint32_t last_column) {
    std::uint32_t number = last_column + 1;
    if (reference) {
        const std::string_view ref = *reference;
        std::size_t letters = 0;
        while (letters < ref.size() && ref[letters] >= 'A' && ref[letters] <= 'Z') ++letters;
        // At least one letter and one further character are needed. Three letters give at most
        // 18,278 (ZZZ), so the sum below cannot overflow.
        if (letters == 0 || letters > 3 || letters == ref.size()) return err(damaged(kCellReference));
        number = 0;
        // Base 26 with digits 1 to 26 and no zero: for "AB12", A gives 1, then B gives 1 * 26 + 2
        // = 28.
        for (std::size_t i = 0; i < letters; ++i) number = number * 26 + static_cast<std::uint32_t>(ref[i] - 'A' + 1);
        const std::string_view digits(ref.data() + letters, ref.size() - letters);
        std::uint32_t cell_row = 0;
        if (plain_digits(digits, cell_row)) {
            if (cell_row < 1 || cell_row > layout::kMaxRow) return err(damaged(kCoordinate));
        } else {
            // Ten or more digits, or any other character, come here to get the number reader's
            // verdict and message. The fallback is unused because text is present.
            QM_TRY(cell_row, coordinate(digits, 0, layout::kMaxRow));
        }
        if (cell_row != row) return err(damaged(kCellRow));
    }
    // Columns must move right: after column 3, "C" and "B" are refused, while a cell without a
    // reference becomes column 4.
    if (number <= last_column || number > layout::kMaxColumn) return err(damaged(kCellOrder));
    return number;
}

Result<bool> hidden(std::optional<std::string_view> text) {
    if (!text || *text == "0" || *text == "false") return false;
    if (*text == "1" || *text == "true") return true;
    return err(damaged(kHiddenFlag));
}

// ---------------------------------------------------------------- counter

Counter::Counter(std::string_view name, std::string_view visibility, const Strings& strings, const WrapFormats& wraps)
    : strings_(strings), wraps_(wraps), sheet_visible_(visibility == kVisible) {
    metrics_.name = std::string(name);
    metrics_.visibility = std::string(visibility);
}

Result<void> Counter::event(const xml::Event& event, xml::Stack stack) {
    switch (event.kind) {
        case xml::Event::Start: {
            const xml::Element& e = *event.element;
            const bool main = e.in_main();
            // The stack does not yet hold the starting element, so its size is that element's own
            // depth. The flag must be stored before `start` runs, which reads it, and it replaces
            // the one left by an earlier element at this depth.
            main_[stack.size()] = main;
            // The layout reads only the root's children and grandchildren.
            if (stack.size() <= 2) layout_start(e, stack, main);
            return start(e, stack);
        }
        case xml::Event::Text: return text(event.text, stack);
        case xml::Event::End: return end(*event.element, stack);
        case xml::Event::Instruction: break;
    }
    return {};
}

void Counter::layout_start(const xml::Element& e, xml::Stack stack, bool main) {
    if (auto r = metrics_.layout.start(e, stack, main); !r) metrics_.layout.geometry_reason = std::move(r.error().message);
}

Result<void> Counter::start(const xml::Element& e, xml::Stack stack) {
    const std::size_t depth = stack.size();
    if (depth == 0) {
        if (!main_[0] || e.local != "worksheet") return err(damaged(kInvalidRoot));
        return {};
    }
    // This comes before the namespace test, so a foreign element inside `t` or `v` is refused as
    // well, while elsewhere foreign elements are skipped.
    if (is(depth - 1, stack, "t") || is(depth - 1, stack, "v")) return err(damaged(kNestedScalar));
    if (!main_[depth]) return {};
    const std::string_view name = e.local;
    if (name == "c") return start_cell(e, stack);
    if (name == "v" || name == "f" || name == "is") {
        // Elements with these names outside an open cell are none of the counter's concern.
        if (!cell_open_) return {};
        // With worksheet at depth 0, sheetData at 1, row at 2 and c at 3, a direct child of the
        // cell is at depth 4.
        if (depth != 4 || !is(3, stack, "c")) return err(damaged(kValueNesting));
        // The reference picks the flag that one duplicate check then tests and sets. For `f` the
        // flag also marks a formula cell, even when the element is empty.
        bool& seen = name == "v" ? cell_.has_value : name == "f" ? cell_.formula : cell_.inline_string;
        if (seen) return err(damaged(kDuplicateValue));
        seen = true;
        return {};
    }
    if (name == "row") return start_row(e, stack);
    if (name == "col") {
        // Columns must precede the sheet data, because a cell's hidden state is decided when the
        // cell closes and is not revisited.
        if (depth != 2 || !is(1, stack, "cols") || sheet_data_seen_) return err(damaged(kColumnPlacement));
        QM_TRY(std::uint32_t first, coordinate(e.attr("min"), 0, layout::kMaxColumn));
        QM_TRY(std::uint32_t last, coordinate(e.attr("max"), 0, layout::kMaxColumn));
        if (last < first) return err(damaged(kColumnSpan));
        QM_TRY(bool is_hidden, hidden(e.attr("hidden")));
        if (is_hidden) hidden_columns_.set(first, last, true);
        return {};
    }
    if (name == "sheetData") {
        if (depth != 1 || sheet_data_seen_) return err(damaged(kSheetDataPlacement));
        sheet_data_seen_ = true;
    }
    return {};
}

Result<void> Counter::start_row(const xml::Element& e, xml::Stack stack) {
    if (stack.size() != 2 || !is(1, stack, "sheetData")) return err(damaged(kRowOutside));
    // A row without `r` follows the previous one: after row 5 it is row 6.
    QM_TRY(std::uint32_t number, coordinate(e.attr("r"), last_row_ + 1, layout::kMaxRow));
    if (number <= last_row_) return err(damaged(kRowOrder));
    last_row_ = number;
    // Heights count as explicit only when `ht` is present and `customHeight` is true. Clearing the
    // flag here keeps the previous row's answer from leaking into this row's cells.
    explicit_height_ = false;
    if (e.attr("ht")) {
        QM_TRY(explicit_height_, hidden(e.attr("customHeight")));
    }
    if (auto r = metrics_.layout.row(number, e); !r) metrics_.layout.geometry_reason = std::move(r.error().message);
    last_column_ = 0;
    row_populated_ = false;
    QM_TRY(bool is_hidden, hidden(e.attr("hidden")));
    // On a sheet that is not visible, each row counts as hidden, and so do its cells.
    row_hidden_ = is_hidden || !sheet_visible_;
    return {};
}

Result<void> Counter::start_cell(const xml::Element& e, xml::Stack stack) {
    if (stack.size() != 3 || !is(2, stack, "row") || cell_open_) return err(damaged(kCellOutside));
    // The three attributes of a cell in one pass.
    std::optional<std::string_view> reference, style, type_text;
    for (const xml::Attribute& a : e.attributes) {
        if (!a.namespace_.empty() || a.local.size() != 1) continue;
        const char key = a.local[0];
        std::optional<std::string_view>* slot =
            key == 'r' ? &reference : key == 's' ? &style : key == 't' ? &type_text : nullptr;
        // The first match wins, and attributes in a namespace were skipped above.
        if (slot != nullptr && !*slot) *slot = a.value;
    }
    QM_TRY(std::uint32_t number, column(reference, last_row_, last_column_));
    last_column_ = number;
    // Wrapping matters only where the row height is not fixed. It is tested before the content is
    // known, so an empty cell with a wrapping format also sets the reason.
    if (!explicit_height_) {
        const std::string_view format_text = style.value_or("0");
        std::uint64_t format = 0;
        if (std::uint32_t plain = 0; plain_digits(format_text, plain)) {
            format = plain;
        } else {
            auto read = number::parse_unsigned(format_text);
            if (!read) return err(damaged(std::move(read).error()));
            format = *read;
        }
        if (wraps_.contains(format)) metrics_.layout.geometry_reason = std::string(kAutomaticWrap);
    }
    const std::string_view type = type_text.value_or("n");
    Type kind;
    if (type == "n") {
        kind = Type::Number;
    } else if (type == "s") {
        kind = Type::Shared;
    } else if (type == "str") {
        kind = Type::String;
    } else if (type == "inlineStr") {
        kind = Type::Inline;
    } else if (type == "b") {
        kind = Type::Boolean;
    } else if (type == "d") {
        kind = Type::Date;
    } else if (type == "e") {
        kind = Type::Error;
    } else {
        return err(damaged(kCellType));
    }
    cell_.type = kind;
    cell_.value.clear();
    cell_.length = 0;
    cell_.column = number;
    cell_.formula = cell_.has_value = cell_.inline_string = cell_.inline_text = false;
    cell_open_ = true;
    return {};
}

Result<void> Counter::text(std::string_view text, xml::Stack stack) {
    if (!cell_open_ || stack.empty()) return {};
    const std::size_t inner = stack.size() - 1;
    if (is(inner, stack, "v")) {
        // Text may arrive in pieces, so the length is a running total. It is checked before the
        // append, which keeps the stored value within the limit.
        cell_.length += scalar_count(text);
        if (cell_.length > kMaxScalar) return err(limit(kScalarLimit));
        cell_.value.append(text);
    } else if (is(inner, stack, "t") && !text.empty() && !cell_.inline_text) {
        // Inline text counts only when its `t` lies under `is` and no open element is `rPh`. One
        // non-empty piece settles it, and later pieces skip the walk.
        bool in_inline = false;
        for (std::size_t depth = 0; depth < stack.size(); ++depth) {
            if (is(depth, stack, "rPh")) return {};
            in_inline = in_inline || is(depth, stack, "is");
        }
        cell_.inline_text = in_inline;
    }
    return {};
}

Result<void> Counter::end(const xml::Element& e, xml::Stack stack) {
    if (stack.empty() || !main_[stack.size() - 1]) return {};
    const std::string_view name = e.local;
    if (name == "c") {
        if (!cell_open_) return err(damaged(kMissingCell));
        cell_open_ = false;
        return end_cell();
    }
    // The row is counted at its end, once, however many of its cells were populated.
    if (name == "row" && row_populated_) ++metrics_.populated_rows;
    return {};
}

Result<bool> Counter::populated(const Cell& cell) const {
    // A formula settles the matter first, so the stored value of a formula cell is not validated.
    if (cell.formula) return true;
    if (cell.type == Type::Inline) return cell.inline_text;
    if (cell.value.empty()) return false;
    switch (cell.type) {
        case Type::Boolean:
            if (cell.value != "0" && cell.value != "1" && cell.value != "true" && cell.value != "false") {
                return err(damaged(kBooleanCell));
            }
            return true;
        case Type::Date:
            // ISO 8601 lets a date cell hold a time of day alone.
            if (!datetime::parse(cell.value) && !datetime::parse_time(cell.value)) return err(damaged(kDateCell));
            return true;
        case Type::Number: {
            if (auto fault = number::float_fault(stripped(cell.value))) return err(damaged(*fault));
            return true;
        }
        case Type::Shared: {
            auto index = number::parse_unsigned(stripped(cell.value));
            if (!index) return err(damaged(std::move(index).error()));
            // The index must exist, but the cell is populated only if that shared item holds
            // visible text.
            return strings_.get(*index);
        }
        case Type::Error:
        case Type::String:
        case Type::Inline: break;
    }
    return true;
}

Result<void> Counter::end_cell() {
    QM_TRY(bool is_populated, populated(cell_));
    if (!is_populated) return {};
    // Only hidden spans are ever stored in `hidden_columns_`, so finding a run is enough and its
    // value need not be read.
    const bool is_hidden = row_hidden_ || hidden_columns_.find(cell_.column) != nullptr;
    metrics_.layout.populated_cell(cell_.column, last_row_, is_hidden);
    ++metrics_.populated_cells;
    row_populated_ = true;
    if (cell_.formula) ++metrics_.formula_cells;
    if (is_hidden) ++metrics_.hidden_populated_cells;
    return {};
}

// ---------------------------------------------------------------- read

Result<SheetMetrics> read(const package::Package& package, std::string_view part, std::string_view name,
                          std::string_view visibility, const Strings& strings, const WrapFormats& wraps) {
    // The counter keeps references to `strings` and `wraps`, so both must outlive it.
    Counter counter(name, visibility, strings, wraps);
    QM_TRY_VOID(package.xml(part, kMaxPart, counter));
    // A missing `sheetData` can be known only once the whole part has been read.
    if (!counter.sheet_data_seen()) return err(damaged(kSheetDataMissing));
    return counter.take();
}

}  // namespace quillmere::xlsx::sheet
