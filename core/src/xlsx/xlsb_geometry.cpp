// A worksheet's page geometry: the merge rules, then the row heights and
// column widths inside the populated bounds, written into the sheet layout.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <tuple>

#include "xlsx/xlsb.h"

namespace quillmere::xlsx::xlsb {

namespace {

// Turns a stop request into an error, so callers can leave through QM_TRY_VOID. This is the one
// way finish fails; layout problems are recorded as reasons instead.
Result<void> poll(const control::WorkControl& work) {
    if (auto stop = work.check()) return err(stopped_work(*stop));
    return {};
}

// Pixels of a width in 1/256 of a character at a maximum digit width of
// `digit` pixels; `padding` is the integer part of 128 / digit.
std::uint64_t pixels(std::uint32_t width, double padding, double digit) {
    // The sum is scaled before flooring, so fractions are dropped once. A width of 2560 (ten
    // characters) gives (2560 + 18) / 256 * 7 = 70.49, so 70 pixels, and with padding 16 and digit
    // 8 it gives 80.5, so 80.
    return static_cast<std::uint64_t>(std::floor((static_cast<double>(width) + padding) / 256.0 * digit));
}

// Needs cells sorted by row, then column. The search lands on the first populated cell at or after
// the merge's start, and one look at it settles the answer. For row 4, columns 2 to 5, with cells
// (4,1) and (4,6), it lands on (4,6), past the end, so the result is false. It looks at the first
// row alone, so finish tests for a single-row merge first.
bool holds_populated(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& cells, const Bounds& m) {
    auto it = std::lower_bound(cells.begin(), cells.end(), std::make_pair(m.first_row, m.first_column));
    return it != cells.end() && it->first == m.first_row && it->second <= m.last_column;
}

}  // namespace

Result<void> Geometry::finish(layout::SheetLayout& layout, Allowance& allowance,
                              const control::WorkControl& work) const {
    layout.geometry_reason = reason;
    layout.print_area_reason = std::string(kSavedPrintLayout);
    // A reason of the steps below marks the geometry unavailable; whatever
    // was already written stays in the layout.
    auto give_up = [&](std::string_view text) -> Result<void> {
        // reject_layout keeps an earlier reason, so a problem noted before finish ran is not
        // overwritten. The result is still success: the caller learns of the gap from the layout.
        reject_layout(layout.geometry_reason, text);
        return {};
    };
    // Without bounds there is nothing to size, which is fine unless merges exist.
    if (!bounds) {
        if (!merges.empty()) return give_up(kMergesWithoutBounds);
        return {};
    }
    if (layout.geometry_reason) return {};
    const Bounds& b = *bounds;

    std::vector<Bounds> sorted = merges;
    // Sorting a copy leaves the const member alone and puts merges of one row side by side, so
    // overlap can be found by comparing neighbours.
    std::sort(sorted.begin(), sorted.end(), [](const Bounds& x, const Bounds& y) {
        return std::tie(x.first_row, x.first_column) < std::tie(y.first_row, y.first_column);
    });
    const Bounds* previous = nullptr;
    for (const Bounds& m : sorted) {
        QM_TRY_VOID(poll(work));
        // A merge must lie in one row, inside the bounds, cover no populated cell and start after
        // its left neighbour ends. Columns 2-4 followed by 4-6 in the same row fail, as do exact
        // duplicates.
        const bool admitted = m.first_row == m.last_row && m.first_row >= b.first_row && m.first_row <= b.last_row &&
                              m.first_column >= b.first_column && m.last_column <= b.last_column &&
                              !holds_populated(populated_cells, m) &&
                              !(previous && previous->first_row == m.first_row &&
                                previous->last_column >= m.first_column);
        if (!admitted) return give_up(kMergeRules);
        previous = &m;
    }

    // Columns count twice because the last loop writes each one twice, once at each digit width.
    // Four columns and ten rows cost 2 * 4 + 10 = 18. Widening to 64 bits first keeps the + 1 from
    // wrapping.
    const std::uint64_t axes = 2 * (std::uint64_t{b.last_column} - b.first_column + 1) +
                               (std::uint64_t{b.last_row} - b.first_row + 1);
    if (allowance.geometry_axes < axes) return give_up(kAxisLimit);
    allowance.geometry_axes -= axes;

    // Rows are handed to the layout in runs of equal geometry.
    struct Run {
        // Both ends are zero-based and inclusive; flush adds 1 to each when handing them over.
        std::uint32_t first = 0;
        std::uint32_t last = 0;
        std::uint64_t height = 0;
        bool hidden = false;
    };
    std::optional<Run> run;
    auto flush = [&] {
        if (run) layout.row_geometry(run->first + 1, run->last + 1, run->height, run->hidden);
        run.reset();
    };
    // Needs row_heights sorted by row. The iterator then moves forward with the row loop, so the
    // list is searched once.
    auto entry = std::lower_bound(row_heights.begin(), row_heights.end(), b.first_row,
                                  [](const auto& e, std::uint32_t row) { return e.first < row; });
    // The exit test sits at the bottom, before the increment, so a last row at the top of the
    // 32-bit range cannot wrap and loop forever.
    for (std::uint32_t row = b.first_row;; ++row) {
        QM_TRY_VOID(poll(work));
        while (entry != row_heights.end() && entry->first < row) ++entry;
        std::optional<std::uint64_t> height = default_height;
        bool hidden = rows_hidden;
        if (entry != row_heights.end() && entry->first == row) {
            // An entry without a height keeps the default height, but its hidden flag still
            // replaces the sheet-wide one.
            if (entry->second.height) height = entry->second.height;
            hidden = entry->second.hidden;
        }
        if (!height || *height == 0) {
            // Writes the rows already gathered before giving up, so the layout keeps everything
            // above the row without a usable height.
            flush();
            return give_up(kIncompleteHeights);
        }
        // Rows 0 to 2 at height 300 and row 3 at 600 become two calls, for rows 1-3 and 4-4.
        if (run && run->height == *height && run->hidden == hidden) {
            run->last = row;
        } else {
            flush();
            run = Run{row, row, *height, hidden};
        }
        if (row == b.last_row) break;
    }
    flush();

    for (std::uint32_t column = b.first_column;; ++column) {
        QM_TRY_VOID(poll(work));
        // Finds the first band starting after this column; the one before it is the only
        // candidate. With bands 0-2 and 5-7, column 4 steps back to 0-2, which ends too early, so
        // the default width applies. Bands must be sorted by first column.
        auto band = std::upper_bound(column_bands.begin(), column_bands.end(), column,
                                     [](std::uint32_t c, const Column& x) { return c < x.first; });
        std::uint32_t width = 0;
        bool hidden = false;
        if (band != column_bands.begin() && column <= std::prev(band)->last) {
            const Column& found = *std::prev(band);
            // A zero width stops the geometry even when the band is hidden.
            if (!found.simple || found.width == 0) return give_up(kColumnGeometry);
            width = found.width;
            hidden = found.hidden;
        } else {
            if (!default_width) return give_up(kIncompleteWidths);
            if (*default_width == 0) return give_up(kColumnGeometry);
            width = *default_width;
        }
        const std::uint64_t p7 = pixels(width, 18, 7);
        const std::uint64_t p8 = pixels(width, 16, 8);
        // Widths from 1 to 18 stop here: (18 + 18) / 256 * 7 is 0.98, which floors to 0, while 19
        // gives one pixel.
        if (p7 == 0 || p8 == 0) return give_up(kZeroWidth);
        layout.column_geometry(column + 1, p7 * layout::kMilliPerPixel, hidden);
        // Polled again because the column's second write is a separate unit of the charged work.
        QM_TRY_VOID(poll(work));
        layout.reference_column(kReferenceLabel, column + 1, p8 * layout::kMilliPerPixel);
        if (column == b.last_column) break;
    }
    return {};
}

}  // namespace quillmere::xlsx::xlsb
