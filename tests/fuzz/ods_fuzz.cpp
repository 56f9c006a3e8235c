// Fuzzes the ODS reader's three XML handlers on XML text: the input up to
// its first NUL byte is read as "styles.xml", the rest as "content.xml"
// (without a NUL, all of it is content): the styles handler over the styles
// part and a first content pass, then the content handler in a second pass.
// The reader's shared content pass (`read_content`) must give the same
// metrics, layouts and errors. The whole input also goes through the
// manifest handler. Any input must give metrics or one error with a
// non-empty message; the counts and bounds must hold together.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/fuzz_input.h"
#include "xlsx/ods.h"

namespace {

using namespace quillmere;

bool inside(const xlsx::layout::Rect& inner, const xlsx::layout::Rect& outer) {
    return inner.left_column >= outer.left_column && inner.right_column <= outer.right_column &&
           inner.first_row >= outer.first_row && inner.last_row <= outer.last_row;
}

void check_error(const xlsx::Error& error) {
    // A stop here can only be the fuzzing deadline: a slow input is a finding.
    if (error.message.empty() || error.status == scan::Status::Ok ||
        error.message.rfind("Document work stopped", 0) == 0)
        __builtin_trap();
}

xlsx::Result<void> collect(std::string_view styles_xml, xlsx::ods::Styles& styles, const control::WorkControl& work) {
    if (styles_xml.empty()) return {};
    xlsx::ods::StylesHandler handler{styles, xlsx::ods::kStylesRoot};
    return xlsx::xml::parse_controlled(styles_xml, handler, work);
}

xlsx::Result<xlsx::XlsxMetrics> two_passes(std::string_view styles_xml, std::string_view content_xml,
                                           const control::WorkControl& work) {
    xlsx::ods::Styles styles;
    QM_TRY_VOID(collect(styles_xml, styles, work));
    xlsx::ods::StylesHandler automatic{styles, xlsx::ods::kContentRoot};
    QM_TRY_VOID(xlsx::xml::parse_controlled(content_xml, automatic, work));
    xlsx::ods::ContentHandler content(styles, work);
    QM_TRY_VOID(xlsx::xml::parse_controlled(content_xml, content, work));
    return std::move(content).finish();
}

xlsx::Result<xlsx::XlsxMetrics> shared_pass(std::string_view styles_xml, std::string_view content_xml,
                                            const control::WorkControl& work) {
    xlsx::ods::Styles styles;
    QM_TRY_VOID(collect(styles_xml, styles, work));
    return xlsx::ods::read_content(
        [&](xlsx::xml::HandlerRef handler) {
            xlsx::xml::SliceSource source(content_xml);
            return xlsx::xml::parse_controlled_ref(source, content_xml.size(), handler, work);
        },
        styles, work);
}

bool same_runs(const xlsx::layout::Runs<xlsx::layout::AxisGeometry>& a,
               const xlsx::layout::Runs<xlsx::layout::AxisGeometry>& b) {
    return std::equal(a.runs().begin(), a.runs().end(), b.runs().begin(), b.runs().end(),
                      [](const auto& x, const auto& y) {
                          return x.first == y.first && x.second.last == y.second.last && x.second.value == y.second.value;
                      });
}

bool same_layout(const xlsx::layout::SheetLayout& a, const xlsx::layout::SheetLayout& b) {
    return a.geometry_reason == b.geometry_reason && a.print_area_reason == b.print_area_reason &&
           a.populated == b.populated && a.visible_populated == b.visible_populated && same_runs(a.rows, b.rows) &&
           same_runs(a.columns, b.columns) && a.default_row_height == b.default_row_height &&
           a.default_column_width == b.default_column_width;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const control::WorkControl work = testing::fuzz::work();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    xlsx::ods::ManifestHandler manifest;
    if (auto r = xlsx::xml::parse_controlled(input, manifest, work); !r) check_error(r.error());

    const std::size_t split = input.find('\0');
    const std::string_view styles_xml = split == std::string_view::npos ? std::string_view() : input.substr(0, split);
    const std::string_view content_xml = split == std::string_view::npos ? input : input.substr(split + 1);
    auto metrics = two_passes(styles_xml, content_xml, work);
    auto shared = shared_pass(styles_xml, content_xml, work);
    if (metrics.ok() != shared.ok()) __builtin_trap();
    if (!metrics) {
        check_error(metrics.error());
        if (!(metrics.error() == shared.error())) __builtin_trap();
        return 0;
    }
    if (!(*metrics == *shared)) __builtin_trap();
    for (std::size_t i = 0; i < metrics->sheets.size(); ++i) {
        if (!same_layout(metrics->sheets[i].layout, shared->sheets[i].layout)) __builtin_trap();
    }
    std::uint64_t cells = 0;
    for (const auto& sheet : metrics->sheets) {
        cells += sheet.populated_cells;
        if (sheet.hidden_populated_cells > sheet.populated_cells || sheet.formula_cells > sheet.populated_cells ||
            sheet.populated_rows > sheet.populated_cells)
            __builtin_trap();
        const auto& layout = sheet.layout;
        if (layout.visible_populated && (!layout.populated || !inside(*layout.visible_populated, *layout.populated)))
            __builtin_trap();
        if ((!layout.rows.empty() || !layout.columns.empty()) && !layout.populated) __builtin_trap();
    }
    if (cells != metrics->populated_cells || cells > xlsx::ods::kMaxLogicalCells ||
        metrics->worksheet_count != metrics->sheets.size() || metrics->sheets.size() > xlsx::ods::kMaxSheets)
        __builtin_trap();
    return 0;
}
