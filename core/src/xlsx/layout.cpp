/*
 * Collects one worksheet's print geometry into a SheetLayout from XML element starts, row starts,
 * populated cells or direct setters. Decimal attribute text passes through shared parsers that
 * bound it, then through conversions to integer milli-points, before it is stored as a field or as
 * a run of equal rows or columns. A setting that is readable but cannot be modelled adds a text to
 * `unavailable` and reading goes on, while malformed input returns an error. Sheet defaults have
 * to arrive before the columns and rows that rely on them, because those entries copy the default
 * when they are recorded. The getters at the end combine explicit entries with the defaults.
 */
#include "xlsx/layout.h"

#include <cmath>

#include "base/number.h"

namespace quillmere::xlsx::layout {
namespace {

Result<std::uint32_t> integer(std::string_view text) {
    auto value = number::parse_u32(text);
    if (!value) return err(damaged(std::move(value).error()));
    return *value;
}

// Saved paper sizes by their code, portrait width × height.
struct Paper {
    std::string_view code;
    std::uint64_t width;
    std::uint64_t height;
};
// Sizes are in milli-points: code "1" is 8.5 × 11 inches, so 8.5 × 72,000 = 612,000 wide.
// Landscape is kept as a separate flag and never swaps these values.
constexpr Paper kPapers[] = {
    {"1", 612'000, 792'000},    {"2", 612'000, 792'000},    {"3", 792'000, 1'224'000},
    {"4", 792'000, 1'224'000},  {"5", 612'000, 1'008'000},  {"8", 842'000, 1'191'000},
    {"9", 595'000, 842'000},    {"10", 595'000, 842'000},   {"11", 420'000, 595'000},
    {"17", 792'000, 1'224'000},
};

// Bounds start as the first cell and only grow: column 3, row 12 followed by column 2, row 20
// gives columns 2..3 and rows 12..20.
void widen(std::optional<Rect>& bounds, std::uint32_t column, std::uint32_t row) {
    if (!bounds) {
        bounds = Rect{column, row, column, row};
        return;
    }
    bounds->left_column = std::min(bounds->left_column, column);
    bounds->first_row = std::min(bounds->first_row, row);
    bounds->right_column = std::max(bounds->right_column, column);
    bounds->last_row = std::max(bounds->last_row, row);
}

}  // namespace

std::uint64_t milli(double value, double scale) {
    const double rounded = std::round(value * scale);  // half away from zero
    // Written as a negated test so that NaN, which fails every comparison, also ends as 0.
    if (!(rounded > 0)) return 0;
    // The bound is exactly 2^64, since 2^64-1 has no double of its own; converting a double this
    // large to the integer type would be undefined.
    if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rounded);
}

std::uint64_t character_width(double characters) {
    // The 18/256 of a character adds about 0.49 px before the floor, so widths land close to the
    // nearest whole pixel. For 10 characters, 2578 / 256 × 7 = 70.49, which gives 70 px and 52,500
    // milli-points.
    const double pixels = std::floor((256.0 * characters + 18.0) / 256.0 * 7.0);
    return milli(pixels, static_cast<double>(kMilliPerPixel));
}

Result<double> number(std::string_view text, double max) {
    auto value = number::parse_float(text);
    if (!value) return err(damaged(std::move(value).error()));
    const double v = *value;
    // NaN would slip through both range comparisons, so the finite test is needed as well.
    if (!std::isfinite(v) || v < 0 || v > max) return err(damaged(kInvalidGeometry));
    return v;
}

Result<bool> boolean(std::optional<std::string_view> text) {
    if (!text) return false;
    if (*text == "1" || *text == "true") return true;
    if (*text == "0" || *text == "false") return false;
    return err(damaged(kInvalidFlag));
}

// ---------------------------------------------------------------- events

Result<void> SheetLayout::event(const xml::Event& event, xml::Stack stack) {
    if (event.kind != xml::Event::Start || event.element == nullptr) return {};
    return start(*event.element, stack, event.element->in_main());
}

Result<void> SheetLayout::start(const xml::Element& e, xml::Stack stack, bool main) {
    if (!main) return {};
    const std::string_view name = e.local;
    // The stack holds only the ancestors, so a size of 1 means a direct child of the worksheet
    // root.
    if (stack.size() == 1) {
        if (name == "drawing" || name == "picture" || name == "oleObjects" || name == "legacyDrawing" ||
            name == "legacyDrawingHF") {
            unavailable.emplace(kDrawings);
        } else if (name == "pageSetup") {
            return page_setup(e);
        } else if (name == "pageMargins") {
            return page_margins(e);
        } else if (name == "printOptions") {
            QM_TRY(print_headings, boolean(e.attr("headings")));
        } else if (name == "sheetFormatPr") {
            return sheet_format(e);
        }
        return {};
    }
    // This depth test also makes stack[1] valid, and it keeps same-named elements nested deeper
    // from being taken for settings.
    if (stack.size() != 2) return {};
    const std::string_view parent = stack[1].local;
    if (name == "col" && parent == "cols") return column(e);
    if (name == "brk" && parent == "rowBreaks") return page_break(e, true);
    if (name == "brk" && parent == "colBreaks") return page_break(e, false);
    if (name == "mergeCell" && parent == "mergeCells") return merge_cell(e);
    if (name == "pageSetUpPr" && parent == "sheetPr") {
        QM_TRY(fit_to_page, boolean(e.attr("fitToPage")));
    }
    return {};
}

Result<void> SheetLayout::page_setup(const xml::Element& e) {
    if (auto code = e.attr("paperSize")) {
        const Paper* found = nullptr;
        for (const Paper& p : kPapers) {
            // Codes are compared as text, so "09" does not match "9".
            if (p.code == *code) found = &p;
        }
        if (found != nullptr) {
            paper_width = found->width;
            paper_height = found->height;
        } else {
            // The paper size keeps its previous value here; the recorded reason is what marks the
            // page count as unavailable.
            unavailable.emplace(kUnsupportedPaper);
        }
    }
    if (e.attr("paperWidth") || e.attr("paperHeight")) unavailable.emplace(kCustomPaper);
    const auto orientation = e.attr("orientation");
    if (!orientation || *orientation == "portrait" || *orientation == "default") {
        landscape = false;
    } else if (*orientation == "landscape") {
        landscape = true;
    } else {
        return err(damaged(kInvalidOrientation));
    }
    if (auto text = e.attr("scale")) {
        QM_TRY(scale, number(*text, 400));
        // The field is already assigned when this test runs, so a rejected scale of 5 stays in
        // `scale` and only the returned error reports it.
        if (scale < 10) return err(damaged(kScaleBelow10));
    }
    // An absent attribute means one page, whereas an explicit "0" is stored as 0 and leaves that
    // axis unconstrained.
    QM_TRY(fit_to_width, integer(e.attr("fitToWidth").value_or("1")));
    QM_TRY(fit_to_height, integer(e.attr("fitToHeight").value_or("1")));
    if (auto comments = e.attr("cellComments"); comments && *comments != "none") unavailable.emplace(kPrintedComments);
    return {};
}

Result<void> SheetLayout::page_margins(const xml::Element& e) {
    struct Side {
        std::string_view name;
        // A reference to the layout's own field, so each margin is stored as soon as it parses. A
        // side without an attribute keeps its value, and a bad later side leaves the earlier ones
        // changed.
        std::uint64_t& margin;
    };
    for (Side side : {Side{"left", margin_left}, Side{"right", margin_right}, Side{"top", margin_top},
                      Side{"bottom", margin_bottom}}) {
        if (auto text = e.attr(side.name)) {
            QM_TRY(double inches, number(*text, 10));
            side.margin = milli(inches, static_cast<double>(kMilliPerInch));
        }
    }
    return {};
}

Result<void> SheetLayout::sheet_format(const xml::Element& e) {
    if (auto text = e.attr("defaultColWidth")) {
        QM_TRY(double characters, number(*text, 255));
        // Columns recorded earlier keep the old default, because column() stores a resolved width
        // rather than a link to this field.
        default_column_width = character_width(characters);
    }
    if (auto text = e.attr("defaultRowHeight")) {
        QM_TRY(double points, number(*text, 409));
        default_row_height = milli(points, static_cast<double>(kMilliPerPoint));
    }
    QM_TRY(rows_hidden_by_default, boolean(e.attr("zeroHeight")));
    return {};
}

Result<void> SheetLayout::column(const xml::Element& e) {
    QM_TRY(std::string_view min_text, e.required("min"));
    QM_TRY(std::string_view max_text, e.required("max"));
    QM_TRY(std::uint32_t first, integer(min_text));
    QM_TRY(std::uint32_t last, integer(max_text));
    // Besides rejecting bad files, this guarantees the first <= last that Runs::set requires.
    if (last > kMaxColumn || first == 0 || first > last) return err(damaged(kInvalidColumnRange));
    std::uint64_t width = default_column_width;
    if (auto text = e.attr("width")) {
        QM_TRY(double characters, number(*text, 255));
        width = character_width(characters);
    }
    QM_TRY(bool hidden, boolean(e.attr("hidden")));
    // The whole range goes in as one update, so min 2 and max 6 cost a single run, not five
    // entries.
    columns.set(first, last, AxisGeometry{width, hidden});
    return {};
}

Result<void> SheetLayout::page_break(const xml::Element& e, bool row_break) {
    QM_TRY(bool manual, boolean(e.attr("man")));
    // Automatic breaks are dropped before their id is read, so a missing or bad id on one causes
    // no error.
    if (!manual) return {};
    QM_TRY(std::string_view id_text, e.required("id"));
    QM_TRY(std::uint32_t id, integer(id_text));
    // A full break spans the other axis: columns 0..16383 or rows 0..1048575.
    const std::string_view full = row_break ? "16383" : "1048575";
    const auto min = e.attr("min");
    const auto max = e.attr("max");
    // An absent min or max counts as full. A partial break is still inserted below, in addition to
    // the reason recorded here.
    if ((min && *min != "0") || (max && *max != full)) {
        unavailable.emplace(kPartialBreaks);
    }
    (row_break ? row_breaks : column_breaks).insert(id);
    return {};
}

Result<void> SheetLayout::merge_cell(const xml::Element& e) {
    // Tested before the reference is parsed, so the list never grows past the limit and the ranges
    // already stored remain.
    if (merged.size() >= kMaxMerged) return err(limit(kMergeLimit));
    QM_TRY(std::string_view ref, e.required("ref"));
    const auto range = rect(ref);
    if (!range) return err(damaged(kInvalidMerge));
    merged.push_back(*range);
    return {};
}

// ---------------------------------------------------------------- rows and cells

Result<void> SheetLayout::row(std::uint32_t row_number, const xml::Element& element) {
    const auto height_text = element.attr("ht");
    const auto hidden_text = element.attr("hidden");
    // With rows hidden by default, even a bare row element must be recorded: its entry has hidden
    // = false and overrides the default. If row 5 is present without attributes and row 6 is
    // absent, row 5 is visible and row 6 hidden.
    if (!height_text && !hidden_text && !rows_hidden_by_default) return {};
    std::uint64_t height = default_row_height;
    if (height_text) {
        QM_TRY(double points, number(*height_text, 409));
        height = milli(points, static_cast<double>(kMilliPerPoint));
    }
    QM_TRY(bool hidden, boolean(hidden_text));
    rows.set(row_number, AxisGeometry{height, hidden});
    return {};
}

void SheetLayout::populated_cell(std::uint32_t column, std::uint32_t row, bool hidden) {
    widen(populated, column, row);
    // Stays empty when every populated cell is hidden, even though `populated` is set.
    if (!hidden) widen(visible_populated, column, row);
}

// ---------------------------------------------------------------- setters

void SheetLayout::row_geometry(std::uint32_t row, std::uint64_t height, bool hidden) {
    rows.set(row, AxisGeometry{height, hidden});
}

// The range is not checked here; the caller must pass first <= last.
void SheetLayout::row_geometry(std::uint32_t first, std::uint32_t last, std::uint64_t height, bool hidden) {
    rows.set(first, last, AxisGeometry{height, hidden});
}

void SheetLayout::column_geometry(std::uint32_t column, std::uint64_t width, bool hidden) {
    columns.set(column, AxisGeometry{width, hidden});
}

void SheetLayout::column_geometry(std::uint32_t first, std::uint32_t last, std::uint64_t width, bool hidden) {
    columns.set(first, last, AxisGeometry{width, hidden});
}

void SheetLayout::reference_column(std::string_view label, std::uint32_t column, std::uint64_t width) {
    // The label is a view, not a copy, so its text must outlive this layout. Later labels are
    // ignored.
    if (!reference_columns) reference_columns = ReferenceColumns{label, {}};
    reference_columns->widths.set(column, width);
}

// Returns the stored width even for a hidden column; callers that need hidden columns to take no
// space must also ask column_hidden.
std::uint64_t SheetLayout::column_width(std::uint32_t column) const {
    const AxisGeometry* entry = columns.find(column);
    return entry ? entry->size : default_column_width;
}

bool SheetLayout::column_hidden(std::uint32_t column) const {
    const AxisGeometry* entry = columns.find(column);
    return entry != nullptr && entry->hidden;
}

std::uint64_t SheetLayout::row_height(std::uint32_t row) const {
    const AxisGeometry* entry = rows.find(row);
    return entry ? entry->size : default_row_height;
}

bool SheetLayout::row_hidden(std::uint32_t row) const {
    const AxisGeometry* entry = rows.find(row);
    // Unlike columns, rows without an entry follow a sheet-wide default, and an explicit entry
    // overrides it in either direction.
    return entry ? entry->hidden : rows_hidden_by_default;
}

}  // namespace quillmere::xlsx::layout
