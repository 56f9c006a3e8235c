// One ODS table: positions, stored values, counts by multiplication and the
// geometry materialised at the table's end.
#include <algorithm>
#include <array>

#include "base/datetime.h"
#include "base/number.h"
#include "office.h"
#include "xlsx/ods.h"

namespace quillmere::xlsx::ods {

using office::kOdfOffice;
using office::kOdfTable;
using xml::Element;

namespace {

// Widens `bounds` to cover the given rectangle, or starts it there when it is still unset, so an
// unset value means nothing has been added yet. All four edges are inclusive: columns 2..5 in rows
// 10..12 followed by columns 4..8 in row 3 give columns 2..8 and rows 3..12.
void grow(std::optional<layout::Rect>& bounds, std::uint32_t left, std::uint32_t top, std::uint32_t right,
          std::uint32_t bottom) {
    if (!bounds) {
        bounds = layout::Rect{left, top, right, bottom};
        return;
    }
    bounds->left_column = std::min(bounds->left_column, left);
    bounds->first_row = std::min(bounds->first_row, top);
    bounds->right_column = std::max(bounds->right_column, right);
    bounds->last_row = std::max(bounds->last_row, bottom);
}

// The stop test before every position divisible by 4096 in first..last.
Result<void> check_positions(const control::WorkControl& work, std::uint32_t first, std::uint32_t last) {
    // Rounds `first` up to a multiple and keeps a value that already is one: 1 gives 4096, 4096
    // stays, 4097 gives 8192. A range that holds no multiple therefore makes no test at all.
    const std::uint32_t next = (first + kLoopCheck - 1) / kLoopCheck * kLoopCheck;
    // The counter has 64 bits, so adding the step cannot wrap round below `last` and loop forever.
    for (std::uint64_t p = next; p <= last; p += kLoopCheck) QM_TRY_VOID(check(work));
    return {};
}

// The attributes a cell start reads, each the first of its name.
struct CellAttributes {
    // These are views into the element's attribute values and must not outlive it. Unset means the
    // attribute is absent, which `start_cell` tells apart from present but empty: no formula is
    // normal, an empty one is damage.
    std::optional<std::string_view> formula;
    std::optional<std::string_view> style_name;
    std::optional<std::string_view> value_type;
    std::optional<std::string_view> value;
    std::optional<std::string_view> date_value;
    std::optional<std::string_view> time_value;
    std::optional<std::string_view> boolean_value;
    std::optional<std::string_view> string_value;
    std::array<std::optional<std::string_view>, 4> spans;  // columns, rows, matrix columns, matrix rows

    // Makes one pass over the attributes and picks a slot by namespace and then by local name.
    // Anything else leaves `slot` null and is ignored.
    explicit CellAttributes(const Element& e) {
        for (const xml::Attribute& a : e.attributes) {
            const std::string_view local = a.local;
            std::optional<std::string_view>* slot = nullptr;
            if (a.namespace_ == kOdfTable) {
                if (local == "formula") {
                    slot = &formula;
                } else if (local == "style-name") {
                    slot = &style_name;
                } else if (local == "number-columns-spanned") {
                    slot = &spans[0];
                } else if (local == "number-rows-spanned") {
                    slot = &spans[1];
                } else if (local == "number-matrix-columns-spanned") {
                    slot = &spans[2];
                } else if (local == "number-matrix-rows-spanned") {
                    slot = &spans[3];
                }
            } else if (a.namespace_ == kOdfOffice) {
                if (local == "value-type") {
                    slot = &value_type;
                } else if (local == "value") {
                    slot = &value;
                } else if (local == "date-value") {
                    slot = &date_value;
                } else if (local == "time-value") {
                    slot = &time_value;
                } else if (local == "boolean-value") {
                    slot = &boolean_value;
                } else if (local == "string-value") {
                    slot = &string_value;
                }
            }
            if (slot != nullptr && !*slot) *slot = std::string_view(a.value);
        }
    }
};

}  // namespace

// Looks up the table's own style and the three family defaults strictly, so a table style that
// does not resolve fails the whole sheet. `column`, `row` and `start_cell` use `folded` instead,
// which turns a damaged style into reasons. The four pointers may be held together because these
// lookups only add to the memo of `styles`.
Result<Sheet> Sheet::open(const Element& table, const Styles& styles, const control::WorkControl& work) {
    QM_TRY(const Props* own, styles.resolved(Family::Table, attr(table, kOdfTable, "style-name"), work));
    QM_TRY(const Props* row_default, styles.resolved(Family::Row, std::nullopt, work));
    QM_TRY(const Props* column_default, styles.resolved(Family::Column, std::nullopt, work));
    QM_TRY(const Props* cell_default, styles.resolved(Family::Cell, std::nullopt, work));
    auto table_name = attr(table, kOdfTable, "name");
    if (!table_name) return err(damaged(kTableNameMissing));
    Sheet sheet;
    QM_TRY(sheet.record_.name, name(*table_name));
    // An unset `display` does not compare equal to false, so a table whose styles say nothing is
    // visible.
    sheet.record_.visibility = std::string(own->display == false ? kHidden : kVisible);
    layout::SheetLayout& layout = sheet.record_.layout;
    layout.default_column_width = column_default->width.value_or(kDefaultColumnWidth);
    layout.default_row_height = row_default->height.value_or(kDefaultRowHeight);
    layout.print_area_reason = std::string(kPrintLayoutReason);
    // The first of the four that carries reasons supplies the geometry reason, and the rest are
    // not looked at.
    for (const Props* props : {own, row_default, column_default, cell_default}) {
        if (auto joined = props->error()) {
            layout.geometry_reason = std::move(joined);
            break;
        }
    }
    if (row_default->optimal_height == true) sheet.reason(kAutomaticHeights);
    // Positions count from 1, so the extra entry makes `columns_[kMaxColumns]` valid and slot 0 is
    // not a column. Each position starts with the family defaults, which remain in force for
    // columns that no column element defines.
    sheet.columns_.assign(kMaxColumns + 1, Column{layout.default_column_width, false,
                                                  cell_default->wrap.value_or(false), !cell_default->reasons.empty()});
    return sheet;
}

// Gives the next `count` columns one shared entry. With 3 columns defined and a repeat of 4,
// positions 4..7 are filled and `defined_columns_` becomes 7.
Result<void> Sheet::column(const Element& element, const Styles& styles, const control::WorkControl& work) {
    // `next_row_` leaves 1 once a row has ended and `row_` is set while one is open, so together
    // they detect any row that came earlier. Cells already counted have used the column entries,
    // which must not change after that.
    if (next_row_ != 1 || row_) return err(damaged(kColumnAfterRows));
    QM_TRY(std::uint32_t count, repeat(element, "number-columns-repeated", kMaxColumns));
    // The sum is taken in 64 bits so that a large repeat is compared with the limit before it is
    // narrowed.
    const std::uint64_t last = std::uint64_t{defined_columns_} + count;
    if (last > kMaxColumns) return err(limit(kPositionLimit));
    const std::uint32_t first = defined_columns_ + 1;
    QM_TRY(const Props* own, styles.folded(Family::Column, attr(element, kOdfTable, "style-name"), work));
    QM_TRY(const Props* cells, styles.folded(Family::Cell, attr(element, kOdfTable, "default-cell-style-name"), work));
    QM_TRY(bool is_hidden, hidden(element));
    // `folded` has already merged in the family default, so the constants apply only where neither
    // the style chain nor that default sets a value. Reasons from the column style or its default
    // cell style mark the entry as unavailable.
    const Column entry{own->width.value_or(kDefaultColumnWidth), is_hidden, cells->wrap.value_or(false),
                       !own->reasons.empty() || !cells->reasons.empty()};
    QM_TRY_VOID(check_positions(work, first, static_cast<std::uint32_t>(last)));
    std::fill(columns_.begin() + first, columns_.begin() + static_cast<std::ptrdiff_t>(last) + 1, entry);
    defined_columns_ = static_cast<std::uint32_t>(last);
    return {};
}

// Opens a row element, which may stand for many equal rows. The repeat is kept as one group and
// not expanded: with `next_row_` at 5 and a repeat of 3, the group is 5..7. `next_row_` itself
// moves on only in `end_row`.
Result<void> Sheet::row(const Element& element, const Styles& styles, const control::WorkControl& work) {
    if (row_) return err(damaged(kNestedRows));
    // The cap is on row elements, not on rows, since a repeated row adds a single group.
    if (row_groups_.size() >= kMaxRowGroups) return err(limit(kRowGroupLimit));
    QM_TRY(const Props* props, styles.folded(Family::Row, attr(element, kOdfTable, "style-name"), work));
    if (auto joined = props->error()) record_.layout.geometry_reason = std::move(joined);
    if (props->optimal_height == true) reason(kAutomaticHeights);
    QM_TRY(std::uint32_t count, repeat(element, "number-rows-repeated", kMaxRows));
    const std::uint64_t last = std::uint64_t{next_row_} + count - 1;
    if (last > kMaxRows) return err(limit(kPositionLimit));
    const std::uint64_t height = props->height.value_or(kDefaultRowHeight);
    QM_TRY(bool is_hidden, hidden(element));
    row_groups_.push_back(RowGeometry{height, next_row_, static_cast<std::uint32_t>(last), is_hidden});
    std::optional<std::string> default_cell_style;
    if (auto d = attr(element, kOdfTable, "default-cell-style-name")) {
        QM_TRY(std::string style, name(*d));
        default_cell_style = std::move(style);
    }
    // The fifth value is `fixed_height`: true only with a stated height and no request for an
    // optimal one, where an unset `optimal_height` counts as no request. `count` reads it to
    // decide whether wrapped text leaves the height unknown. The zero is the last column used so
    // far, so the first cell starts at column 1.
    row_ = OpenRow{std::move(default_cell_style),
                   next_row_,
                   static_cast<std::uint32_t>(last),
                   0,
                   props->height.has_value() && props->optimal_height != true,
                   is_hidden,
                   false};
    return {};
}

Result<void> Sheet::end_row() {
    if (!row_) return err(damaged(kRowBoundary));
    next_row_ = row_->last + 1;
    row_.reset();
    return {};
}

// Places the cell, checks its stored value and looks up its style, but counts nothing. Whether it
// counts is settled in `finish_cell`, because text that arrives between the two calls can still
// make it populated.
Result<void> Sheet::start_cell(const Element& element, const Styles& styles, const control::WorkControl& work) {
    if (cell_) return err(damaged(kNestedCells));
    if (!row_) return err(damaged(kCellOutsideRow));
    QM_TRY(std::uint32_t count, repeat(element, "number-columns-repeated", kMaxColumns));
    const std::uint64_t last = std::uint64_t{row_->cell_position} + count;
    if (last > kMaxColumns) return err(limit(kPositionLimit));
    OpenCell cell;
    // After a cell that ended at column 2, a repeat of 3 covers columns 3..5. The position
    // advances for empty and covered cells too, since they also take up columns.
    cell.first = row_->cell_position + 1;
    cell.last = static_cast<std::uint32_t>(last);
    row_->cell_position = cell.last;

    const CellAttributes a(element);
    if (a.formula && a.formula->empty()) return err(damaged(kEmptyFormula));
    cell.formula = a.formula.has_value();
    if (element.local == "covered-table-cell") reason(kCoveredCells);

    // The stored value.
    if (!a.value_type) {
        // A value without a type cannot be interpreted, so any value attribute here is damage.
        // With neither type nor value, only a formula makes the cell populated.
        if (a.string_value || a.value || a.boolean_value || a.date_value || a.time_value) {
            return err(damaged(kCachedValueType));
        }
        cell.populated = cell.formula;
    } else {
        const std::string_view type = *a.value_type;
        cell.typed = true;
        if (type == "float" || type == "currency" || type == "percentage") {
            // The numeric, date, time and boolean branches share one rule: a value that is present
            // must parse, and one that is absent is accepted only beside a formula. Either way the
            // cell is populated.
            if (a.value) {
                auto number = number::parse_float(*a.value);
                if (!number) return err(damaged(std::move(number).error()));
            } else if (!cell.formula) {
                return err(damaged(kNumericMissing));
            }
            cell.populated = true;
        } else if (type == "date") {
            if (a.date_value) {
                if (!datetime::parse(*a.date_value)) return err(damaged(kInvalidDate));
            } else if (!cell.formula) {
                return err(damaged(kDateMissing));
            }
            cell.populated = true;
        } else if (type == "time") {
            if (a.time_value) {
                if (!duration(*a.time_value)) return err(damaged(kInvalidDuration));
            } else if (!cell.formula) {
                return err(damaged(kDurationMissing));
            }
            cell.populated = true;
        } else if (type == "boolean") {
            if (a.boolean_value) {
                QM_TRY_VOID(boolean(*a.boolean_value));
            } else if (!cell.formula) {
                return err(damaged(kBooleanMissing));
            }
            cell.populated = true;
        } else if (type == "string") {
            // Without a string-value attribute the text inside the cell is its value, so
            // `show_content` may populate it later. With the attribute, that alone decides: an
            // empty one leaves the cell unpopulated unless it has a formula.
            cell.text_value = !a.string_value;
            cell.populated = cell.formula || (a.string_value && !a.string_value->empty());
        } else if (type == "void") {
            cell.populated = cell.formula;
        } else {
            return err(damaged(kUnknownValueType));
        }
    }

    // The cell style: its own, else the row's default cell style.
    std::optional<std::string_view> style = a.style_name;
    // A column's default cell style is not consulted here, as a repeated cell may cross columns
    // with different ones. `count` takes those from the column entries.
    if (!style && row_->default_cell_style) style = *row_->default_cell_style;
    if (style) {
        QM_TRY(const Props* props, styles.folded(Family::Cell, style, work));
        cell.wrap = props->wrap;
        cell.unavailable = !props->reasons.empty();
    }

    for (const auto& span : a.spans) {
        // Spans of 1 merge nothing. Any other number is recorded as a reason, and the counts still
        // use only the repeat attributes.
        if (!span) continue;
        auto value = number::parse_u32(*span);
        if (!value) return err(damaged(std::move(value).error()));
        if (*value != 1) reason(kMergedCells);
    }
    cell_ = cell;
    return {};
}

// Notes that the open cell shows content, and does nothing when no cell is open. It must run
// between `start_cell` and `finish_cell` to have an effect.
void Sheet::show_content() {
    if (!cell_) return;
    cell_->content = true;
    if (cell_->text_value) cell_->populated = true;
}

// Closes the cell and counts it if it is populated. The row has to be open still, since the count
// multiplies by the row's repeat. `logical_cells` belongs to the caller and carries the running
// total from cell to cell.
Result<void> Sheet::finish_cell(const control::WorkControl& work, std::uint64_t& logical_cells) {
    if (!cell_) return err(damaged(kCellBoundary));
    const OpenCell cell = *cell_;
    cell_.reset();
    if (!row_) return err(damaged(kRowBoundary));
    if (cell.content) {
        // Valid OpenDocument (its writers may leave the type out), but
        // without a type the cell's value is not known.
        if (!cell.typed && !cell.formula) return err(Error{scan::Status::Unsupported, std::string(kTextNeedsType)});
        // Content is shown but the stored value is empty, as with type "string", an empty
        // string-value and some text. The mismatch becomes a reason and the cell stays out of the
        // counts.
        if (!cell.populated) {
            reason(kBlankDisplay);
            return {};
        }
    } else if (!cell.populated) {
        return {};
    }
    return count(cell, work, logical_cells);
}

// Counts a whole repeated block by multiplying. A row repeated over 10..12 and a cell over columns
// 2..5 add 3 * 4 = 12 cells. If column 2 is hidden, 3 of them are hidden and the visible bounds
// take columns 3..5.
Result<void> Sheet::count(const OpenCell& cell, const control::WorkControl& work, std::uint64_t& logical_cells) {
    OpenRow& row = *row_;
    const std::uint64_t height = std::uint64_t{row.last} - row.first + 1;
    const std::uint64_t width = std::uint64_t{cell.last} - cell.first + 1;
    const std::uint64_t cells = height * width;
    // The limit is tested before any total changes, so a refused block leaves the record and
    // `logical_cells` as they were.
    if (logical_cells + cells > kMaxLogicalCells) return err(limit(kLogicalCellLimit));
    record_.populated_cells += cells;
    if (cell.formula) record_.formula_cells += cells;
    logical_cells += cells;
    // Several populated cells may share a row group, but its rows count once.
    if (!row.counted) {
        record_.populated_rows += height;
        row.counted = true;
    }

    const bool all_hidden = row.hidden || record_.visibility != kVisible;
    std::uint64_t hidden_columns = 0;
    std::optional<std::uint32_t> first_visible;
    std::uint32_t last_visible = 0;
    bool column_wrap = false;
    bool unavailable = cell.unavailable;
    QM_TRY_VOID(check_positions(work, cell.first, cell.last));
    // The scan is by column only, as all rows of the group are alike. It goes on when everything
    // is hidden, because wrapping and unavailable styles still have to be gathered.
    for (std::uint32_t p = cell.first; p <= cell.last; ++p) {
        const Column& column = columns_[p];
        column_wrap = column_wrap || column.wrap;
        unavailable = unavailable || column.unavailable;
        if (all_hidden) continue;
        if (column.hidden) {
            ++hidden_columns;
        } else {
            if (!first_visible) first_visible = p;
            last_visible = p;
        }
    }
    if (all_hidden) hidden_columns = width;
    record_.hidden_populated_cells += height * hidden_columns;

    layout::SheetLayout& layout = record_.layout;
    grow(layout.populated, cell.first, row.first, cell.last, row.last);
    // The visible bounds run from the first to the last visible column, so hidden columns between
    // them lie inside the rectangle.
    if (first_visible) grow(layout.visible_populated, *first_visible, row.first, last_visible, row.last);
    if (unavailable) reason(kStyleGeometry);
    // The cell's own wrap setting wins over the columns', and an explicit no-wrap does so too.
    // Wrapping matters only where the row height is not fixed.
    if (cell.wrap.value_or(column_wrap) && !row.fixed_height) reason(kWrapNeedsHeight);
    return {};
}

// Ends the sheet and moves the record out, so the object is spent afterwards. Row and column
// geometry is entered only within the populated bounds; an empty sheet returns at once. `axes` is
// the caller's running total, so what this call spends is gone for the next call given the same
// counter.
Result<SheetMetrics> Sheet::finish(const control::WorkControl& work, std::uint64_t& axes) && {
    if (row_ || cell_) return err(damaged(kUnclosed));
    layout::SheetLayout& layout = record_.layout;
    if (!layout.populated) return std::move(record_);
    const layout::Rect bounds = *layout.populated;
    QM_TRY_VOID(check_positions(work, bounds.left_column, bounds.right_column));
    for (std::uint32_t p = bounds.left_column; p <= bounds.right_column; ++p) {
        if (columns_[p].unavailable) {
            reason(kColumnGeometry);
            break;
        }
    }
    if (std::uint64_t{bounds.last_row} - bounds.first_row + 1 > kMaxGeometrySpan) {
        reason(kSpanLimit);
        return std::move(record_);
    }
    // A reason that is already set, for instance by `open` or `row`, means no sizes are entered at
    // all.
    if (layout.geometry_reason) return std::move(record_);

    // Enters `first`..`last` through `set` while the axis budget lasts;
    // false once it ran out (the reason is then set).
    auto enter = [&](std::uint32_t first, std::uint32_t last, auto&& set) -> Result<bool> {
        const std::uint64_t wanted = std::uint64_t{last} - first + 1;
        // With 10 axes left and 25 wanted, the first 10 are entered, the reason is set and the
        // result is false. The total never passes the maximum here, so the next subtraction cannot
        // wrap.
        const std::uint64_t taken = std::min(wanted, kMaxAxes - axes);
        if (taken > 0) {
            const auto end = static_cast<std::uint32_t>(first + taken - 1);
            QM_TRY_VOID(check_positions(work, first, end));
            set(first, end);
            axes += taken;
        }
        if (taken < wanted) {
            reason(kAxisLimit);
            return false;
        }
        return true;
    };

    for (const RowGeometry& group : row_groups_) {
        // Clips the group to the populated rows: group 1..100 with bounds 5..20 gives 5..20. A
        // group wholly outside ends up with `first` above `last` and is skipped.
        const std::uint32_t first = std::max(group.first, bounds.first_row);
        const std::uint32_t last = std::min(group.last, bounds.last_row);
        if (first > last) continue;
        QM_TRY(bool more, enter(first, last, [&](std::uint32_t a, std::uint32_t b) {
                   layout.row_geometry(a, b, group.height, group.hidden);
               }));
        if (!more) return std::move(record_);
    }
    // Columns in runs of equal entries.
    std::uint32_t run = bounds.left_column;
    for (std::uint32_t p = bounds.left_column; p <= bounds.right_column; ++p) {
        // The test for the last column comes first, so `p + 1` is read only inside the bounds.
        // Only width and hidden state split a run: if columns 2 and 3 match and 4 is hidden, the
        // runs are 2..3 and 4..4.
        const bool ends = p == bounds.right_column || columns_[p + 1].width != columns_[run].width ||
                          columns_[p + 1].hidden != columns_[run].hidden;
        if (!ends) continue;
        const Column& entry = columns_[run];
        QM_TRY(bool more, enter(run, p, [&](std::uint32_t a, std::uint32_t b) {
                   layout.column_geometry(a, b, entry.width, entry.hidden);
               }));
        if (!more) break;
        run = p + 1;
    }
    return std::move(record_);
}

}  // namespace quillmere::xlsx::ods
