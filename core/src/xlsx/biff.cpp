// The XLS reader's container steps and decoding comparison, the geometry
// step and the Standard pages record. The record walk is in biff_walk.cpp,
// the drawing and extended-formatting scaffolds in biff_art.cpp.
#include "xlsx/biff.h"
#include "xlsx/biff_internal.h"

#include <cmath>
#include <set>
#include <unordered_set>

#include "base/files.h"
#include "base/unicode.h"
#include "cfb.h"
#include "compound.h"
#include "xlsx/biff_cells.h"

namespace quillmere::xlsx::biff {
namespace {

using detail::u16;
using detail::u32;

using detail::stop_test;

Result<void> io_check(const control::WorkControl& work) {
    auto checked = work.io_check();
    if (!checked.ok()) return err(Error::from(checked.error()));
    return {};
}

std::uint64_t saturate(double v) {
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(v);
}

constexpr std::uint64_t kMaxPrimaryWidth = 1'338'750;     // 1,785 px: 255 characters at 7 px
constexpr std::uint64_t kMaxComparisonWidth = 1'530'000;  // 2,040 px: 255 characters at 8 px

std::string_view visibility_text(std::uint8_t state) {
    return state == 0 ? kVisible : state == 1 ? kHidden : kVeryHidden;
}

Kind kind_of(cells::ValueKind kind) {
    switch (kind) {
        case cells::ValueKind::Text: return Kind::Text;
        case cells::ValueKind::Number: return Kind::Number;
        case cells::ValueKind::Boolean: return Kind::Boolean;
        case cells::ValueKind::Error: return Kind::ErrorValue;
        case cells::ValueKind::Formula: return Kind::Formula;
    }
    return Kind::Number;
}

// Excel 2.x to 4.0 wrote a bare BIFF2, BIFF3 or BIFF4 stream, no compound
// file: its first record a BOF (0x0009, 0x0209, 0x0409) of 4 to 20 bytes
// whose substream type is a worksheet, chart, macro sheet or workbook.
bool earlier_excel(const std::string& leading) {
    if (leading.size() < 8) return false;
    const auto* p = reinterpret_cast<const std::uint8_t*>(leading.data());
    const std::uint16_t type = u16(p), length = u16(p + 2), dt = u16(p + 6);
    return (type == 0x0009 || type == 0x0209 || type == 0x0409) && length >= 4 && length <= 20 &&
           (dt == 0x0010 || dt == 0x0020 || dt == 0x0040 || dt == 0x0100);
}

// The Workbook stream of the container, checked as steps 1 to 10 describe.
struct Container {
    std::string stream;
    bool storage_child = false;
};

Result<Container> open_container(const std::filesystem::path& path, const control::WorkControl& work) {
    QM_TRY_VOID(stop_test(work));
    auto opened = files::open_regular(path);
    if (!opened.ok()) return err(Error{scan::Status::Inaccessible, opened.error().text()});
    if (static_cast<std::uint64_t>(opened->st.st_size) > kMaxFileSize) return err(limit(kFileSizeLimit));
    auto input = std::make_unique<compound::Input>(std::move(opened->fd), work, "XLS", compound::kReadBudget,
                                                   compound::kWorkBudget);
    auto file = cfb::File::open_checked(std::move(input), cfb::Mode::Permissive);
    if (!file.ok()) {
        if (earlier_excel(file.error().leading)) return err(unsupported(kEarlierExcel));
        return err(Error::from(file.error()));
    }

    Container out;
    std::unordered_set<std::string> names;
    for (std::size_t child : file->root().children) {
        QM_TRY_VOID(stop_test(work));
        if (names.size() == kMaxRootChildren) return err(limit(kRootLimit));
        const cfb::Entry& e = file->entries()[child];
        if (!names.insert(unicode::full_upper(e.name)).second) return err(damaged(kDuplicateRootNames));
        if (e.type == cfb::EntryType::Storage) out.storage_child = true;
    }
    if (file->find("EncryptedPackage") || file->find("EncryptionInfo"))
        return err(Error{scan::Status::PasswordRequired, std::string(kEncryptedPackage)});
    if (file->find("Book")) return err(unsupported(kBookStream));
    auto workbook = file->find("Workbook");
    if (!workbook) return err(Error::from(io::Error::other(std::string(cfb::kMissingEntry))));
    const cfb::Entry& entry = file->entries()[*workbook];
    if (entry.type != cfb::EntryType::Stream) return err(damaged(kWorkbookNotStream));
    if (entry.size > kMaxFileSize) return err(limit(kWorkbookSizeLimit));

    auto reader = file->open_stream(*workbook);
    if (!reader.ok()) return err(Error::from(reader.error()));
    out.stream.resize(static_cast<std::size_t>(entry.size) + 1);
    std::size_t filled = 0;
    while (filled < out.stream.size()) {
        auto got = reader->read(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.stream.data()) + filled,
                                                        out.stream.size() - filled));
        if (!got.ok()) return err(Error::from(got.error()));
        if (*got == 0) break;
        filled += *got;
    }
    if (filled != entry.size) return err(damaged(kWorkbookLengthMismatch));
    out.stream.resize(filled);
    QM_TRY_VOID(io_check(work));
    return out;
}

}  // namespace

// ---------------------------------------------------------------- styles

bool Styles::simple_xf(std::uint16_t index, bool style) const {
    if (index >= xfs.size()) return false;
    const std::uint8_t* xf = xfs[index].data();
    std::uint16_t ifnt = u16(xf);
    if (ifnt == 4) return false;
    std::size_t font = ifnt < 4 ? ifnt : ifnt - 1u;
    std::uint16_t flags = u16(xf + 4);
    if ((flags & 0x8) != 0) return false;
    if (((flags & 0x4) != 0) != style) return false;
    if (font >= fonts.size() || !fonts[font]) return false;
    std::uint16_t ifmt = u16(xf + 2);
    if (ifmt != 0) {
        auto it = number_formats.find(ifmt);
        if (it == number_formats.end() || !it->second) return false;
    }
    std::uint8_t align = xf[6];
    if ((align & 0x7) >= 4 || (align & 0x8) || ((align >> 4) & 0x7) >= 3 || (align & 0x80)) return false;
    if (xf[7] != 0) return false;
    if ((xf[8] & 0x0F) || (xf[8] & 0x10) || (xf[8] >> 6)) return false;
    if (style) return (flags >> 4) == 0xFFF;
    return (u32(xf + 14) & (1u << 25)) == 0 && (u16(xf + 18) & (1u << 14)) == 0;
}

// ---------------------------------------------------------------- geometry

std::uint64_t primary_width(double raw) { return saturate(std::floor((raw + 18) / 256 * 7)) * 750; }
std::uint64_t comparison_width(double raw) { return saturate(std::floor((raw + 16) / 256 * 8)) * 750; }

Result<void> geometry(const Sheet& sheet, const Styles& styles, layout::SheetLayout& layout, std::uint64_t& axes,
                      const control::WorkControl& work) {
    layout.geometry_reason = sheet.layout_reason ? sheet.layout_reason : styles.layout_reason;
    bool simple = styles.simple_xf(0, true);
    for (std::uint16_t xf : sheet.used_xfs) {
        if (!simple) break;
        simple = xf < styles.xfs.size() && styles.simple_xf(xf, false) &&
                 styles.simple_xf(static_cast<std::uint16_t>(u16(styles.xfs[xf].data() + 4) >> 4), true);
    }
    if (!simple) reject_layout(layout.geometry_reason, kSimpleStyles);
    layout.print_area_reason = std::string(kSavedPrintLayout);
    if (sheet.cells.empty() || layout.geometry_reason) return {};

    std::uint64_t default_primary = 48'000;
    std::uint64_t default_comparison = 48'000;
    if (sheet.default_width) {
        default_primary = primary_width(*sheet.default_width * 256.0);
        default_comparison = comparison_width(*sheet.default_width * 256.0);
    }
    const std::uint64_t default_height = sheet.default_height.value_or(15'000);
    layout.default_column_width = default_primary;
    layout.default_row_height = default_height;

    std::uint16_t first_row = sheet.cells.begin()->first.first;
    std::uint16_t last_row = sheet.cells.rbegin()->first.first;
    std::uint16_t first_column = UINT16_MAX;
    std::uint16_t last_column = 0;
    for (const auto& entry : sheet.cells) {
        first_column = std::min(first_column, entry.first.second);
        last_column = std::max(last_column, entry.first.second);
    }
    for (const auto& entry : sheet.cells) {
        if (!sheet.row_heights.count(entry.first.first)) {
            layout.geometry_reason = std::string(kMissingRowHeights);
            return {};
        }
    }
    const std::uint64_t charge = (std::uint64_t{last_row} - first_row + 1) + 2 * (std::uint64_t{last_column} - first_column + 1);
    const std::uint64_t remaining = axes > kMaxAxes ? 0 : kMaxAxes - axes;
    if (charge > remaining) {
        layout.geometry_reason = std::string(kAxisLimit);
        return {};
    }
    axes += charge;

    for (std::uint32_t r = first_row; r <= last_row; ++r) {
        QM_TRY_VOID(stop_test(work));
        auto row = static_cast<std::uint16_t>(r);
        auto height_it = sheet.row_heights.find(row);
        std::uint64_t height = height_it != sheet.row_heights.end() ? height_it->second : default_height;
        auto span = sheet.row_spans.find(row);
        bool hidden = span != sheet.row_spans.end() ? span->second.hidden : sheet.default_rows_hidden.value_or(false);
        if (height == 0) reject_layout(layout.geometry_reason, kZeroHeightRows);
        layout.row_geometry(r + 1, height, hidden);
    }
    for (std::uint32_t c = first_column; c <= last_column; ++c) {
        QM_TRY_VOID(stop_test(work));
        auto column = static_cast<std::uint16_t>(c);
        std::uint64_t primary = default_primary;
        std::uint64_t comparison = default_comparison;
        bool automatic = false;
        if (auto it = sheet.column_widths.find(column); it != sheet.column_widths.end()) {
            primary = primary_width(it->second.width);
            comparison = comparison_width(it->second.width);
            automatic = it->second.automatic;
        }
        if (automatic || primary == 0 || primary > kMaxPrimaryWidth || comparison < 1 ||
            comparison > kMaxComparisonWidth)
            reject_layout(layout.geometry_reason, kColumnSizing);
        auto hidden_it = sheet.column_hidden.find(column);
        bool hidden = hidden_it != sheet.column_hidden.end() && hidden_it->second;
        layout.column_geometry(c + 1, primary, hidden);
        layout.xls_comparison_column(c + 1, comparison);
    }
    return {};
}

// ---------------------------------------------------------------- Standard pages

void describe(pages::PageCount& count) {
    count.method = "xls-cell-geometry";
    count.method_version = "quillmere-xls-standard/1";
    if (!count.profile.is_object()) count.profile = json::Value::object();
    json::Value& p = count.profile;
    p["format"] = "XLS";
    p["rowHeights"] = "Original populated-row BIFF8 twips; explicit/default empty-row heights";
    p["emptyPageBands"] = "retain";
    p["oversizedAxisPolicy"] = "unavailable";
    p["numberFormat"] = "General";
    p["widthConversion"] = "Original BIFF character units; truncated reference digit-width conversion";
    p["primaryMaximumDigitWidthPixels"] = 7;
    p["comparisonMaximumDigitWidthPixels"] = 8;
    p["referenceDpi"] = 96;
    p["columnFont"] = "Calibri 11 style; explicit 7px/8px references at 96dpi";
    count.limitations = {
        "Standard pages use General numeric populated-cell bounds and original row/column dimensions with simple "
        "Calibri 11 styles. Populated rows require original ROW heights. Missing column dimensions assume 48pt; "
        "empty rows use explicit/default heights or a 15pt fallback. Leading blank space is excluded; interior "
        "blank space and empty page bands are retained. Hidden content follows the selected profile.",
        "This is a geometry estimate without rendering or formula recalculation. Text and nonnumeric formula "
        "caches, wrapping, rotation, shrink-to-fit, unmodeled styles, automatic columns, merges and objects leave "
        "pages unavailable while valid cells remain readable. Saved XLS print layout is unavailable.",
        "Original BIFF column widths are character units, not physical dimensions. Pages use a fixed 7px "
        "maximum-digit reference at 96dpi and remain unavailable when an explicit 8px comparison changes page "
        "bands. Agreement means stability between these declared references, not a universal font-width bound or "
        "faithful native printing. Native Excel and LibreOffice may differ; print calibration remains open.",
        "Included rows and both column references must fit within one printable page at the selected scale. "
        "Clipping or splitting inside an oversized row or column is unmodeled, so those layouts leave pages "
        "unavailable while valid cells remain readable.",
        "Only a bounded, exact empty OfficeArt group-root scaffold and matching workbook identities are admitted "
        "for drawing metadata, including the pinned LibreOffice exporter cluster convention. This does not "
        "interpret drawing shapes.",
    };
    if (!count.supporting.is_object()) count.supporting = json::Value::object();
    const cells::Decoder& decoder = cells::builtin();
    count.supporting["format"] = "XLS";
    count.supporting["parserVersion"] =
        std::string(kParserPrefix) + std::string(decoder.name()) + "-" + std::string(decoder.version());
}

// ---------------------------------------------------------------- the reader

Result<XlsxMetrics> read(const std::filesystem::path& path, const control::WorkControl& work) {
    return read(path, work, cells::builtin());
}

Result<XlsxMetrics> read(const std::filesystem::path& path, const control::WorkControl& work,
                         const cells::Decoder& decoder) {
    QM_TRY(Container container, open_container(path, work));
    QM_TRY(Projection walked, project(container.stream, work));
    container.stream = std::string();
    if (container.storage_child) reject_layout(walked.styles.layout_reason, kEmbeddedStorage);

    QM_TRY_VOID(io_check(work));
    auto decoded = decoder.decode(walked.image, work);
    if (!decoded.ok()) return err(damaged(decoded.error()));
    QM_TRY_VOID(io_check(work));
    const cells::Workbook& book = *decoded;
    if (book.partial || !book.provenance.empty() || book.sheets.size() != walked.sheets.size())
        return err(damaged(kIncompleteDecoding));

    const std::string_view marker = decoder.marker();
    std::vector<SheetMetrics> sheets;
    sheets.reserve(walked.sheets.size());
    std::uint64_t axes = 0;
    for (std::size_t i = 0; i < walked.sheets.size(); ++i) {
        QM_TRY_VOID(io_check(work));
        const Sheet& ws = walked.sheets[i];
        const cells::Sheet& ds = book.sheets[i];
        const auto visibility = static_cast<std::uint8_t>(ds.visibility);
        if (ds.name != ws.name || ds.kind != cells::SheetKind::Worksheet || visibility != ws.hidden_state)
            return err(damaged(kSheetIdentityMismatch));
        SheetMetrics m;
        m.name = ws.name;
        m.visibility = std::string(visibility_text(ws.hidden_state));
        std::vector<char> matched(ws.cells.size(), 0);
        std::size_t matched_count = 0;
        std::size_t next = 0;
        std::uint32_t cached_row = UINT32_MAX;
        bool cached_row_hidden = false;
        std::vector<bool> rows(65536, false);
        for (const cells::Cell& c : ds.cells) {
            QM_TRY_VOID(io_check(work));
            const cells::Value& v = c.value;
            if ((v.kind == cells::ValueKind::Number && !std::isfinite(v.number)) ||
                (v.kind == cells::ValueKind::Formula &&
                 (v.text.empty() || (v.text.size() >= 11 && v.text.compare(0, marker.size(), marker) == 0))))
                return err(damaged(kInvalidDecodedValue));
            if (c.row >= 65536) return err(damaged(kDecodedRowTooLarge));
            Coordinate at{static_cast<std::uint16_t>(c.row), c.column};
            // Decoders read in stream order, which is mostly the sorted order.
            std::optional<std::pair<std::size_t, Kind>> found;
            if (next < ws.cells.size() && ws.cells[next].first == at) found.emplace(next, ws.cells[next].second);
            else found = find_cell(ws.cells, at);
            if (!found || found->second != kind_of(v.kind) || matched[found->first])
                return err(damaged(kInventoryMismatch));
            matched[found->first] = 1;
            next = found->first + 1;
            ++matched_count;
            ++m.populated_cells;
            if (!rows[c.row]) {
                rows[c.row] = true;
                ++m.populated_rows;
            }
            if (v.kind == cells::ValueKind::Formula) ++m.formula_cells;
            if (at.first != cached_row) {
                auto span = ws.row_spans.find(at.first);
                cached_row = at.first;
                cached_row_hidden = span != ws.row_spans.end() && span->second.hidden;
            }
            bool hidden = ws.hidden_state != 0 || cached_row_hidden;
            if (!hidden && !ws.column_hidden.empty()) {
                auto column = ws.column_hidden.find(at.second);
                hidden = column != ws.column_hidden.end() && column->second;
            }
            if (hidden) ++m.hidden_populated_cells;
            m.layout.populated_cell(std::uint32_t{c.column} + 1, c.row + 1, hidden);
        }
        if (matched_count != ws.cells.size()) return err(damaged(kDecoderOmittedCells));
        QM_TRY_VOID(geometry(ws, walked.styles, m.layout, axes, work));
        sheets.push_back(std::move(m));
    }
    auto metrics = XlsxMetrics::from_sheets(std::string("XLS"),
                                            std::string(kParserPrefix) + std::string(decoder.name()) + "-" +
                                                std::string(decoder.version()),
                                            std::move(sheets), {});
    if (!metrics.ok()) return err(damaged(metrics.error()));
    return std::move(metrics).value();
}

}  // namespace quillmere::xlsx::biff
