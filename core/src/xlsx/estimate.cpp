/*
 * Turns workbook metrics into an estimated number of printed pages, in two independent ways.
 * workbook() sends the sheets in scope through estimate(), which settles the page and the regions
 * to print and hands each region to one Region object; that object lists column and row sizes and
 * lets bands() pack each axis into pages. standard_grid() ignores real sizes and divides the
 * populated bounds by a fixed cell size. Lengths in the first way are whole thousandths of a point
 * until they are written to JSON. A requested stop comes back as an error text, like any reason
 * why pages cannot be given, and no partial total is returned.
 */
#include "xlsx/estimate.h"

#include <cmath>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/checked.h"

namespace quillmere::xlsx::layout {
namespace {

// Number of loop items between two stop tests, so that long axes stay interruptible without a test
// on each item.
constexpr std::size_t kStopEvery = 4096;

// Gives the error text when work was told to stop, with `what` as its subject, and none while work
// may go on.
std::optional<std::string> stop_text(const control::WorkControl& work, std::string_view what) {
    if (auto stop = work.check()) return fmt::format("{} stopped: {}", what, scan::status_name(*stop));
    return std::nullopt;
}

std::optional<std::string> paginate_stop(const control::WorkControl& work) {
    return stop_text(work, "Spreadsheet pagination");
}

// `what` is the complete error text returned on overflow, not a label to be put into one.
TextResult<std::uint64_t> multiply(std::uint64_t a, std::uint64_t b, std::string_view what) {
    std::uint64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) return err(std::string(what));
    return out;
}

// Without include_hidden just the exact visible state counts, so hidden and veryHidden tabs are
// treated alike. Sheets and chart tabs go through this same test.
bool in_scope(std::string_view visibility, const pages::SpreadsheetProfile& profile) {
    return profile.include_hidden || visibility == kVisible;
}

// The page of one sheet as the estimate uses it.
struct Settings {
    // Paper and margins in thousandths of a point; scale below is a percentage. The paper is
    // already turned for landscape.
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t left = 0;
    std::uint64_t right = 0;
    std::uint64_t top = 0;
    std::uint64_t bottom = 0;
    double scale = 100;
    // fit and breaks are never both true. Both are false for a profile without saved print layout,
    // and for a sheet with fit-to-page set but both fit counts zero, which is then paged by its
    // scale alone.
    bool fit = false;
    bool breaks = false;
};

// Picks one source for the whole page: the profile's paper, single margin and scale, or else the
// sheet's own saved values. The two are not mixed.
Settings settings_of(const SheetLayout& layout, const pages::SpreadsheetProfile& profile) {
    Settings s;
    if (!profile.saved_print_layout) {
        s.width = std::uint64_t{profile.paper_width_points} * kMilliPerPoint;
        s.height = std::uint64_t{profile.paper_height_points} * kMilliPerPoint;
        s.left = s.right = s.top = s.bottom = std::uint64_t{profile.margin_points} * kMilliPerPoint;
        s.scale = profile.scale_percent;
        return s;
    }
    // Landscape swaps the paper sides only; the margins keep their own edges.
    s.width = layout.landscape ? layout.paper_height : layout.paper_width;
    s.height = layout.landscape ? layout.paper_width : layout.paper_height;
    s.left = layout.margin_left;
    s.right = layout.margin_right;
    s.top = layout.margin_top;
    s.bottom = layout.margin_bottom;
    s.scale = layout.scale;
    // A fit count of zero means no limit on that axis, so at least one must be set for there to be
    // anything to fit.
    s.fit = layout.fit_to_page && (layout.fit_to_width != 0 || layout.fit_to_height != 0);
    s.breaks = !layout.fit_to_page;
    return s;
}

// Populated bounds widened by every merged range that meets them, each tested
// once against the rectangle as widened so far.
Rect widened(Rect r, const std::vector<Rect>& merged) {
    for (const Rect& m : merged) {
        if (r.right_column >= m.left_column && m.right_column >= r.left_column && r.last_row >= m.first_row &&
            m.last_row >= r.first_row) {
            r.right_column = std::max(r.right_column, m.right_column);
            r.last_row = std::max(r.last_row, m.last_row);
        }
    }
    return r;
}

// The estimate of one region of one sheet: its area object and pages.
class Region {
public:
    Region(const SheetLayout& layout, const pages::SpreadsheetProfile& profile, const control::WorkControl& work,
           const Settings& settings, std::uint64_t printable_width, std::uint64_t printable_height)
        : layout_(layout), profile_(profile), work_(work), settings_(settings), width_(printable_width),
          height_(printable_height) {}

    // sizes() must come first, because each later step reads the lists it fills. Pages are the
    // bands across times the bands down, so 2 by 3 bands give 6 pages, and an axis with nothing of
    // any size gives 0.
    TextResult<json::Value> count(const Rect& r) {
        QM_TRY_VOID(sizes(r));
        const ReferenceColumns* reference = layout_.reference_columns ? &*layout_.reference_columns : nullptr;
        // With reference columns, a row or column larger than the page is refused before any
        // paging, since bands() would otherwise split it over several pages.
        if (reference != nullptr) {
            QM_TRY_VOID(whole_axes(columns_, width_, profile_.scale_percent, reference->label, "column", work_));
            QM_TRY_VOID(whole_axes(rows_, height_, profile_.scale_percent, reference->label, "row", work_));
        }
        double factor = settings_.scale / 100;
        std::uint64_t horizontal = 0;
        std::uint64_t vertical = 0;
        // Fitting searches for a factor first and then pages both axes with it. Saved breaks are
        // not passed on here.
        if (settings_.fit) {
            QM_TRY(factor, fit_factor(r, reference != nullptr));
            QM_TRY(horizontal, bands(columns_, r.left_column, width_, fit_scale(factor, reference != nullptr),
                                     nullptr, work_));
            QM_TRY(vertical,
                   bands(rows_, r.first_row, height_, fit_scale(factor, reference != nullptr), nullptr, work_));
        } else {
            BandScale scale = BandScale::by_percent(profile_.scale_percent);
            // A whole scale such as 85 goes in as a percentage, so bands() compares products of
            // whole numbers; one such as 82.5 goes in as the factor 0.825. With reference columns
            // the profile's percentage stands in place of the sheet's scale.
            if (reference == nullptr) {
                scale = std::floor(settings_.scale) == settings_.scale
                            ? BandScale::by_percent(static_cast<std::uint32_t>(settings_.scale))
                            : BandScale::by_factor(factor);
            }
            QM_TRY(horizontal, bands(columns_, r.left_column, width_, scale,
                                     settings_.breaks ? &layout_.column_breaks : nullptr, work_));
            QM_TRY(vertical,
                   bands(rows_, r.first_row, height_, scale, settings_.breaks ? &layout_.row_breaks : nullptr, work_));
        }
        QM_TRY(std::uint64_t pages, multiply(horizontal, vertical, kPageOverflow));
        // The row bands do not depend on column widths, so the comparison reuses them and repeats
        // the columns alone.
        if (reference != nullptr) QM_TRY_VOID(compare(r, *reference, vertical, pages));

        json::Value area = json::Value::object();
        area["firstRow"] = r.first_row;
        area["horizontalPages"] = horizontal;
        area["lastRow"] = r.last_row;
        area["leftColumn"] = r.left_column;
        area["pages"] = pages;
        area["rightColumn"] = r.right_column;
        area["scalePercent"] = factor * 100;
        area["verticalPages"] = vertical;
        return area;
    }

private:
    // Fills both lists with one entry per index of the region, so that entry k belongs to index
    // first + k. Hidden items are kept as 0 and not dropped, because bands() and compare() rely on
    // that alignment.
    TextResult<void> sizes(const Rect& r) {
        const bool include = profile_.include_hidden;
        columns_.clear();
        columns_.reserve(r.right_column - r.left_column + 1);
        auto columns = layout_.columns.walker();
        // The 64-bit counter lets the loop end even when the last index is the largest 32-bit
        // value. The walker is asked for indexes in rising order.
        for (std::uint64_t c = r.left_column; c <= r.right_column; ++c) {
            const AxisGeometry* entry = columns.at(static_cast<std::uint32_t>(c));
            columns_.push_back(entry ? (entry->hidden && !include ? 0 : entry->size) : layout_.default_column_width);
        }
        rows_.clear();
        rows_.reserve(r.last_row - r.first_row + 1);
        auto rows = layout_.rows.walker();
        // Size of a row that has no entry of its own. A row with an entry follows that entry's
        // hidden flag, even on a sheet whose rows are hidden by default.
        const std::uint64_t absent = layout_.rows_hidden_by_default && !include ? 0 : layout_.default_row_height;
        for (std::uint64_t n = r.first_row; n <= r.last_row; ++n) {
            if (n % kStopEvery == 0) {
                if (auto stop = paginate_stop(work_)) return err(std::move(*stop));
            }
            const AxisGeometry* entry = rows.at(static_cast<std::uint32_t>(n));
            rows_.push_back(entry ? (entry->hidden && !include ? 0 : entry->size) : absent);
        }
        return {};
    }

    // With reference columns the factor is ignored and the profile's percentage is used, so the
    // checks in count() and the paging work at the same scale.
    BandScale fit_scale(double factor, bool reference) const {
        return reference ? BandScale::by_percent(profile_.scale_percent) : BandScale::by_factor(factor);
    }

    // The largest tested factor whose pages meet the fit counts.
    TextResult<double> fit_factor(const Rect& r, bool reference) {
        auto too_large = [&](double factor) -> TextResult<bool> {
            const BandScale scale = fit_scale(factor, reference);
            QM_TRY(std::uint64_t h, bands(columns_, r.left_column, width_, scale, nullptr, work_));
            QM_TRY(std::uint64_t v, bands(rows_, r.first_row, height_, scale, nullptr, work_));
            // One axis over its count is enough to be too large; an axis whose count is 0 is not
            // tested.
            return (layout_.fit_to_width != 0 && h > layout_.fit_to_width) ||
                   (layout_.fit_to_height != 0 && v > layout_.fit_to_height);
        };
        QM_TRY(bool full, too_large(1.0));
        if (!full) return 1.0;
        QM_TRY(bool tenth, too_large(0.1));
        if (tenth) return err(std::string(kFitBelow10));
        double low = 0.1;
        double high = 1.0;
        // At each step low is a factor that fits and high one that does not. The first middle is
        // 0.55: if it is too large, the next is 0.325, otherwise 0.775. After 24 halvings the gap
        // is about 0.00000005.
        for (int step = 0; step < 24; ++step) {
            const double middle = (low + high) * 0.5;
            QM_TRY(bool over, too_large(middle));
            (over ? high : low) = middle;
        }
        // low, not the last middle, is returned, because low has been tested and found to fit.
        return low;
    }

    // The same columns at the 8 px comparison widths must give the same pages.
    TextResult<void> compare(const Rect& r, const ReferenceColumns& reference, std::uint64_t vertical,
                             std::uint64_t pages) {
        std::vector<std::uint64_t> comparison;
        comparison.reserve(columns_.size());
        auto widths = reference.widths.walker();
        for (std::uint64_t c = r.left_column; c <= r.right_column; ++c) {
            if (auto stop = paginate_stop(work_)) return err(std::move(*stop));
            const std::uint64_t* width = widths.at(static_cast<std::uint32_t>(c));
            // A column without a comparison width ends the estimate; no default is put in its
            // place.
            if (width == nullptr) return err(fmt::format("{} reference column geometry is incomplete", reference.label));
            // A column that is 0 in the first list stays 0 here, so both runs page the same set of
            // columns.
            comparison.push_back(columns_[c - r.left_column] != 0 ? *width : 0);
        }
        // The comparison widths can exceed the page even where the first widths did not, so they
        // pass the same check.
        QM_TRY_VOID(whole_axes(comparison, width_, profile_.scale_percent, reference.label, "column", work_));
        QM_TRY(std::uint64_t horizontal, bands(comparison, r.left_column, width_,
                                               BandScale::by_percent(profile_.scale_percent), nullptr, work_));
        QM_TRY(std::uint64_t compared, multiply(horizontal, vertical, kPageOverflow));
        if (compared != pages) {
            return err(fmt::format("{} font geometry changes page bands: 7px reference gives {}, 8px reference gives {} "
                                   "under the selected profile; native print geometry is unavailable",
                                   reference.label, pages, compared));
        }
        return {};
    }

    const SheetLayout& layout_;
    const pages::SpreadsheetProfile& profile_;
    const control::WorkControl& work_;
    const Settings& settings_;
    std::uint64_t width_;
    std::uint64_t height_;
    std::vector<std::uint64_t> columns_;
    std::vector<std::uint64_t> rows_;
};

// Serialises the profile and adds its kind; the callers then add the members that belong to their
// own method.
json::Value profile_object(const pages::SpreadsheetProfile& profile) {
    json::Value out = json::to_value(profile);
    out["kind"] = "spreadsheet";
    return out;
}

}  // namespace

// ---------------------------------------------------------------- bands

TextResult<std::uint64_t> bands(std::span<const std::uint64_t> sizes, std::uint32_t first, std::uint64_t extent,
                                BandScale scale, const std::set<std::uint32_t>* breaks,
                                const control::WorkControl& work) {
    const bool percent = scale.kind == BandScale::Kind::Percent;
    const double multiplier = percent ? static_cast<double>(scale.percent) : scale.factor;
    // In percent mode the extent is multiplied by 100 instead of dividing each size, which avoids
    // fractions in the sums.
    const double span = percent ? static_cast<double>(extent) * 100 : static_cast<double>(extent);
    // The small allowance keeps rounding in the running sum from pushing an item that fits exactly
    // onto a new page.
    const double limit = span + 0.001;
    const bool any_breaks = breaks != nullptr && !breaks->empty();
    std::uint64_t pages = 0;
    double used = 0;
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        if (k % kStopEvery == 0) {
            if (auto stop = paginate_stop(work)) return err(std::move(*stop));
        }
        const double scaled = static_cast<double>(sizes[k]) * multiplier;
        // Items of size 0 neither open a page nor take room on one.
        if (scaled == 0) continue;
        if (pages == 0) {
            pages = 1;
        } else if (used > 0 &&
                   (used + scaled > limit ||
                    (any_breaks && breaks->contains(static_cast<std::uint32_t>(first + k - 1))))) {
            QM_TRY(pages, checked::add(pages, 1, kPageOverflow));
            used = 0;
        }
        // An item longer than a page runs over several, and its first page is already counted.
        // With span 100000 an item of 250000 needs 3 pages, so 2 are added and 50000 stays used on
        // the last, where a following item of 40000 still fits.
        if (scaled > span) {
            const double spanned = std::ceil(scaled / span);
            // Written as a negated comparison so that NaN is refused along with infinity and
            // values too large; converting any of these to an integer would be undefined.
            if (!(spanned < 18446744073709551616.0)) return err(std::string(kPageOverflow));
            const auto n = static_cast<std::uint64_t>(spanned);
            QM_TRY(pages, checked::add(pages, n - 1, kPageOverflow));
            used = scaled - static_cast<double>(n - 1) * span;
        } else {
            used += scaled;
        }
    }
    return pages;
}

// Checks that each item fits on one page at the given percentage; an item exactly as long as the
// page passes.
TextResult<void> whole_axes(std::span<const std::uint64_t> sizes, std::uint64_t extent, std::uint32_t percent,
                            std::string_view label, std::string_view axis, const control::WorkControl& work) {
    // The 128-bit products cannot overflow, so the comparison is exact for any size and
    // percentage.
    const unsigned __int128 bound = static_cast<unsigned __int128>(extent) * 100;
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        if (k % kStopEvery == 0) {
            if (auto stop = paginate_stop(work)) return err(std::move(*stop));
        }
        if (static_cast<unsigned __int128>(sizes[k]) * percent > bound) {
            return err(fmt::format("{} oversized {} exceeds the selected printable page at {}%: clipping or splitting "
                                   "within one {} is unavailable",
                                   label, axis, percent, axis));
        }
    }
    return {};
}

// ---------------------------------------------------------------- printable pages

TextResult<json::Value> estimate(const SheetLayout& layout, const pages::SpreadsheetProfile& profile,
                                 const control::WorkControl& work) {
    if (layout.geometry_reason) return err(*layout.geometry_reason);
    if (!layout.unavailable.empty()) {
        std::string joined;
        for (const std::string& text : layout.unavailable) {
            if (!joined.empty()) joined += "; ";
            joined += text;
        }
        return err(std::move(joined));
    }
    if (profile.saved_print_layout) {
        if (layout.print_area_reason) return err(*layout.print_area_reason);
        if (layout.print_headings) return err(std::string(kPrintedHeadings));
    }

    std::vector<Rect> regions;
    // Saved print areas are taken as they stand, without widening by merged ranges. Without them
    // the populated bounds form the one region; a sheet that has no such bounds gets no region and
    // counts 0 pages.
    if (profile.saved_print_layout && !layout.print_areas.empty()) {
        regions = layout.print_areas;
    } else if (const auto& bounds = profile.include_hidden ? layout.populated : layout.visible_populated) {
        regions.push_back(widened(*bounds, layout.merged));
    }

    const Settings settings = settings_of(layout, profile);
    std::uint64_t across = 0;
    std::uint64_t down = 0;
    // Margins must leave something over on each axis. This also keeps the extents above zero,
    // which bands() needs because it divides by them.
    if (__builtin_add_overflow(settings.left, settings.right, &across) || settings.width <= across) {
        return err(std::string(kNoWidth));
    }
    if (__builtin_add_overflow(settings.top, settings.bottom, &down) || settings.height <= down) {
        return err(std::string(kNoHeight));
    }
    const std::uint64_t printable_width = settings.width - across;
    const std::uint64_t printable_height = settings.height - down;

    Region region(layout, profile, work, settings, printable_width, printable_height);
    json::Value areas = json::Value::array();
    std::uint64_t total = 0;
    for (const Rect& r : regions) {
        QM_TRY(json::Value area, region.count(r));
        // count() puts a page number into each area it returns, so the value is present here.
        QM_TRY(total, checked::add(total, *area.get("pages")->as_u64(), kPageOverflow));
        areas.push_back(std::move(area));
    }

    json::Value sheet = json::Value::object();
    sheet["areas"] = std::move(areas);
    json::Value margins = json::Value::array();
    // The output order is left, right, top, bottom, turned back from thousandths into points.
    for (std::uint64_t m : {settings.left, settings.right, settings.top, settings.bottom}) {
        margins.push_back(static_cast<double>(m) / 1000);
    }
    sheet["marginsPoints"] = std::move(margins);
    sheet["pages"] = total;
    sheet["paperHeightPoints"] = static_cast<double>(settings.height) / 1000;
    sheet["paperWidthPoints"] = static_cast<double>(settings.width) / 1000;
    return sheet;
}

// All or nothing: one sheet in scope that cannot be estimated, or one chart tab in scope, fails
// the whole workbook, so a total never leaves out a tab silently. Tabs out of scope have no
// effect.
TextResult<pages::PageCount> workbook(const XlsxMetrics& metrics, const pages::SpreadsheetProfile& profile,
                                      const control::WorkControl& work) {
    if (auto e = profile.validate()) return err(std::move(*e));
    for (const Chartsheet& chart : metrics.chartsheets) {
        if (in_scope(chart.visibility, profile)) return err(std::string(kChartsheetPages));
    }
    json::Value sheets = json::Value::array();
    std::uint64_t total = 0;
    bool fitted = false;
    for (const SheetMetrics& s : metrics.sheets) {
        if (!in_scope(s.visibility, profile)) continue;
        QM_TRY(json::Value sheet, estimate(s.layout, profile, work));
        const json::Value* pages = sheet.get("pages");
        const std::optional<std::uint64_t> count = pages ? pages->as_u64() : std::nullopt;
        if (!count) return err(std::string(kInvalidSheetEstimate));
        QM_TRY(total, checked::add(total, *count, kPageOverflow));
        sheet["name"] = s.name;
        sheets.push_back(std::move(sheet));
        // One sheet in scope with fit-to-page set, under the saved layout, is enough to change the
        // method version of the whole count.
        fitted = fitted || (profile.saved_print_layout && s.layout.fit_to_page);
    }
    pages::PageCount count;
    count.pages = total;
    count.basis = pages::PageBasis::Estimated;
    count.method = std::string(kCellLayoutMethod);
    count.method_version = std::string(fitted ? kCellLayoutFitVersion : kCellLayoutVersion);
    count.profile = profile_object(profile);
    count.profile["columnFont"] = kColumnFont;
    count.limitations = {std::string(kCellLayoutLimitation1), std::string(kCellLayoutLimitation2)};
    count.supporting = json::Value::object();
    count.supporting["sheets"] = std::move(sheets);
    return count;
}

// ---------------------------------------------------------------- standard grid

TextResult<pages::PageCount> standard_grid(const XlsxMetrics& metrics, const pages::SpreadsheetProfile& profile,
                                           const control::WorkControl& work, std::string_view fallback_reason) {
    constexpr std::uint64_t kColumnPoints = 48;
    constexpr std::uint64_t kRowPoints = 15;
    if (auto e = profile.validate()) return err(std::move(*e));
    if (profile.saved_print_layout) return err(std::string(kGridNeedsStandard));
    for (const Chartsheet& chart : metrics.chartsheets) {
        if (in_scope(chart.visibility, profile)) return err(std::string(kGridChartsheets));
    }
    const std::uint64_t scale = profile.scale_percent;
    // Both sides of the division carry a factor of 100 so that the percentage stays whole. Paper
    // of 612 by 792 points with margins of 36 at 100 percent gives 54000 / 4800 = 11 columns and
    // 72000 / 1500 = 48 rows per page.
    const std::uint64_t across = (std::uint64_t{profile.paper_width_points} - 2 * profile.margin_points) * 100;
    const std::uint64_t down = (std::uint64_t{profile.paper_height_points} - 2 * profile.margin_points) * 100;
    // One scaled cell must fit on the page, which also keeps both per-page counts at 1 or more for
    // the divisions below.
    if (scale * kColumnPoints > across || scale * kRowPoints > down) return err(std::string(kGridCellTooLarge));
    const std::uint64_t columns_per_page = across / (scale * kColumnPoints);
    const std::uint64_t rows_per_page = down / (scale * kRowPoints);

    // Stays true when no sheet in scope has a populated cell; it is settled over all sheets before
    // the first one is counted.
    bool empty = true;
    for (const SheetMetrics& s : metrics.sheets) {
        if (in_scope(s.visibility, profile) && s.populated_cells > 0) empty = false;
    }
    json::Value sheets = json::Value::array();
    std::uint64_t total = 0;
    for (const SheetMetrics& s : metrics.sheets) {
        if (!in_scope(s.visibility, profile)) continue;
        if (auto stop = stop_text(work, "Standard grid")) return err(std::move(*stop));
        const std::optional<Rect>& bounds = profile.include_hidden ? s.layout.populated : s.layout.visible_populated;
        // When no sheet shows any cells, a sheet without bounds counts as 0 pages only if its
        // layout carries no reason for missing geometry; otherwise the grid is refused. Once some
        // sheet in scope has cells, a sheet without bounds simply counts 0.
        if (empty && !bounds && (s.layout.geometry_reason || !s.layout.unavailable.empty())) {
            return err(fmt::format("No populated grid bounds for {}", s.name));
        }
        // Bounds include both ends, hence the 1 added, in 64 bits so that it cannot wrap.
        const std::uint64_t columns = bounds ? std::uint64_t{bounds->right_column} - bounds->left_column + 1 : 0;
        const std::uint64_t rows = bounds ? std::uint64_t{bounds->last_row} - bounds->first_row + 1 : 0;
        // Rounds up: 12 columns at 11 per page give (12 + 10) / 11 = 2, and 0 columns give 10 / 11
        // = 0.
        const std::uint64_t horizontal = (columns + columns_per_page - 1) / columns_per_page;
        const std::uint64_t vertical = (rows + rows_per_page - 1) / rows_per_page;
        QM_TRY(std::uint64_t pages, multiply(horizontal, vertical, kGridPageOverflow));
        QM_TRY(total, checked::add(total, pages, kGridTotalOverflow));

        json::Value sheet = json::Value::object();
        if (bounds) {
            json::Value box = json::Value::array();
            // The array order is left column, first row, right column, last row.
            for (std::uint32_t v : {bounds->left_column, bounds->first_row, bounds->right_column, bounds->last_row}) {
                box.push_back(v);
            }
            sheet["bounds"] = std::move(box);
        } else {
            sheet["bounds"] = nullptr;
        }
        sheet["columns"] = columns;
        sheet["horizontalPages"] = horizontal;
        sheet["name"] = s.name;
        sheet["pages"] = pages;
        sheet["rows"] = rows;
        sheet["verticalPages"] = vertical;
        sheets.push_back(std::move(sheet));
    }
    // Tested once more after the loop, so that a stop during the last sheet, or with no sheet in
    // scope, still discards the count.
    if (auto stop = stop_text(work, "Standard grid")) return err(std::move(*stop));

    pages::PageCount count;
    count.pages = total;
    count.basis = pages::PageBasis::Estimated;
    count.method = std::string(kGridMethod);
    count.method_version = std::string(kGridVersion);
    count.profile = profile_object(profile);
    count.profile["columnWidthPoints"] = kColumnPoints;
    count.profile["rowHeightPoints"] = kRowPoints;
    count.profile["columnsPerPage"] = columns_per_page;
    count.profile["rowsPerPage"] = rows_per_page;
    count.limitations = {std::string(kGridLimitation1), std::string(kGridLimitation2)};
    count.supporting = json::Value::object();
    count.supporting["fallbackReason"] = fallback_reason;
    // Format and parser version are written as null when the metrics lack them, so the members are
    // present in each record.
    count.supporting["format"] = metrics.format ? json::Value(*metrics.format) : json::Value(nullptr);
    count.supporting["parserVersion"] = metrics.parser_version ? json::Value(*metrics.parser_version) : json::Value(nullptr);
    count.supporting["sheets"] = std::move(sheets);
    return count;
}

}  // namespace quillmere::xlsx::layout
