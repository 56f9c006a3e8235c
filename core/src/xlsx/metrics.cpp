/*
 * Totals a workbook's per-sheet counts and converts the records to and from JSON. A workbook
 * record is first gathered into a table of its keys and then read from that table in a fixed
 * order, while sheet and chart sheet entries go through the JSON reader's own record reading. That
 * order decides which error is reported when several members are bad, because the first failure
 * ends the read. A failed read can leave the output partly filled, so callers should use it only
 * on success.
 */
#include "xlsx/metrics.h"

#include <fmt/format.h>

#include "base/checked.h"
#include "base/json.h"

namespace quillmere::xlsx {
namespace {

// Members of an object being read, by key; a repeated key is refused.
struct Members {
    // The keys are views, so the table must not outlive the JSON input whose text they point into.
    std::vector<std::pair<std::string_view, json::Reader>> items;

    // A linear scan that returns a pointer into items; adding another member may move the storage,
    // so pointers are kept only once collect has finished.
    const json::Reader* find(std::string_view key) const {
        for (const auto& [k, v] : items) {
            if (k == key) return &v;
        }
        return nullptr;
    }
};

json::Outcome collect(json::Reader in, Members& out) {
    // Success with an empty table: the workbook read then passes both optional texts and fails at
    // the first required count, so a bare number reports a missing `worksheetCount`.
    if (in.kind() != json::Value::Kind::Object) return {};  // reads like an object without members
    return in.read_members([&](const json::Member& m) -> json::Outcome {
        // Looked up before the insert, and for unknown keys too, so a repeated member is refused
        // even when nothing reads it.
        if (out.find(m.key()) != nullptr) return err(m.error(fmt::format("duplicate field `{}`", m.key())));
        out.items.emplace_back(m.key(), m.value());
        return {};
    });
}

// Text, null or missing.
json::Outcome read_optional_text(const Members& members, std::string_view key, std::optional<std::string>& out) {
    // Cleared first so that a missing key gives no value even when the caller passes in a record
    // that already held one.
    out.reset();
    const json::Reader* v = members.find(key);
    if (v == nullptr) return {};
    return json::read(*v, out);
}

// A required unsigned 64-bit integer.
json::Outcome read_count(json::Reader in, const Members& members, std::string_view key, std::uint64_t& out) {
    const json::Reader* v = members.find(key);
    // With no value to attach the error to, it is raised on the enclosing object.
    if (v == nullptr) return err(in.error(fmt::format("missing field `{}`", key)));
    return json::read(*v, out);
}

}  // namespace

quillmere::Result<XlsxMetrics, std::string> XlsxMetrics::from_sheets(std::optional<std::string> format,
                                                          std::optional<std::string> parser_version,
                                                          std::vector<SheetMetrics> sheets,
                                                          std::vector<Chartsheet> chartsheets) {
    XlsxMetrics m;
    m.format = std::move(format);
    m.parser_version = std::move(parser_version);
    // Both lengths must be taken before the lists are moved into the record below.
    m.worksheet_count = sheets.size();
    m.chartsheet_count = chartsheets.size();
    for (const SheetMetrics& s : sheets) {
        // The four sums start at zero and each addition is checked: a total of 2^64-1 plus a sheet
        // with 1 returns the overflow error instead of wrapping to 0, and the partly built record
        // is dropped. Without worksheets all four stay 0.
        QM_TRY_VOID(checked::add_to(m.populated_cells, s.populated_cells, kWorkbookMetricOverflow));
        QM_TRY_VOID(checked::add_to(m.populated_rows, s.populated_rows, kWorkbookMetricOverflow));
        QM_TRY_VOID(checked::add_to(m.formula_cells, s.formula_cells, kWorkbookMetricOverflow));
        QM_TRY_VOID(checked::add_to(m.hidden_populated_cells, s.hidden_populated_cells, kWorkbookMetricOverflow));
    }
    m.sheets = std::move(sheets);
    m.chartsheets = std::move(chartsheets);
    return m;
}

void SheetMetrics::write_json(json::Writer& w) const {
    w.begin_object()
        .member("name", name)
        .member("visibility", visibility)
        .member("populatedCells", populated_cells)
        .member("populatedRows", populated_rows)
        .member("formulaCells", formula_cells)
        .member("hiddenPopulatedCells", hidden_populated_cells)
        .end_object();
}

json::Outcome SheetMetrics::read_json(json::Reader in, SheetMetrics& out) {
    return in.record("SheetMetrics")
        .field("name", out.name)
        .field("visibility", out.visibility)
        .field("populatedCells", out.populated_cells)
        .field("populatedRows", out.populated_rows)
        .field("formulaCells", out.formula_cells)
        .field("hiddenPopulatedCells", out.hidden_populated_cells)
        .ignore_unknown()
        .read();
}

void Chartsheet::write_json(json::Writer& w) const {
    w.begin_object().member("name", name).member("visibility", visibility).end_object();
}

json::Outcome Chartsheet::read_json(json::Reader in, Chartsheet& out) {
    return in.record("Chartsheet").field("name", out.name).field("visibility", out.visibility).ignore_unknown().read();
}

void XlsxMetrics::write_json(json::Writer& w) const {
    w.begin_object();
    // An absent text is omitted, not written as null; the reader takes a missing key as no value,
    // so the record still compares equal after a round trip.
    if (format) w.member("format", *format);
    if (parser_version) w.member("parserVersion", *parser_version);
    w.member("worksheetCount", worksheet_count)
        .member("populatedCells", populated_cells)
        .member("populatedRows", populated_rows)
        .member("formulaCells", formula_cells)
        .member("hiddenPopulatedCells", hidden_populated_cells)
        .member("chartsheetCount", chartsheet_count)
        .member("sheets", sheets)
        .member("chartsheets", chartsheets)
        .end_object();
}

json::Outcome XlsxMetrics::read_json(json::Reader in, XlsxMetrics& out) {
    Members members;
    // Must come before the lookups below, which see only what was collected here.
    QM_TRY_VOID(collect(in, members));
    QM_TRY_VOID(read_optional_text(members, "format", out.format));
    QM_TRY_VOID(read_optional_text(members, "parserVersion", out.parser_version));
    QM_TRY_VOID(read_count(in, members, "worksheetCount", out.worksheet_count));
    QM_TRY_VOID(read_count(in, members, "populatedCells", out.populated_cells));
    QM_TRY_VOID(read_count(in, members, "populatedRows", out.populated_rows));
    QM_TRY_VOID(read_count(in, members, "formulaCells", out.formula_cells));
    QM_TRY_VOID(read_count(in, members, "hiddenPopulatedCells", out.hidden_populated_cells));
    QM_TRY_VOID(read_count(in, members, "chartsheetCount", out.chartsheet_count));
    const json::Reader* sheets = members.find("sheets");
    // The kind is tested before the list is read, so a null or an object under "sheets" gives the
    // same fixed text as a missing key; errors inside the entries come from the JSON reader.
    if (sheets == nullptr || sheets->kind() != json::Value::Kind::Array) {
        return err(in.error(std::string(kMissingWorksheets)));
    }
    QM_TRY_VOID(json::read(*sheets, out.sheets));
    const json::Reader* charts = members.find("chartsheets");
    if (charts == nullptr || charts->kind() != json::Value::Kind::Array) {
        return err(in.error(std::string(kMissingChartsheets)));
    }
    return json::read(*charts, out.chartsheets);
}

json::Value XlsxMetrics::to_json() const { return json::to_value(*this); }

json::ReadResult<XlsxMetrics> XlsxMetrics::from_json(const json::Value& value) {
    return json::from_value<XlsxMetrics>(value);
}

}  // namespace quillmere::xlsx
