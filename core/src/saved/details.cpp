/*
 * Serves one page of a long list kept inside a saved record, such as its worksheets, by letting
 * SQLite slice the list. Reader::details takes a query read from JSON and runs two statements: the
 * first fetches and checks a reduced head of the record, the second fetches only the requested
 * items. The head carries an empty warnings list, so the real warnings are checked in SQL, and
 * check_item checks the items of the page.
 */
#include "saved/details.h"

#include "saved/paging.h"
#include "saved/query.h"
#include "saved/validation.h"

namespace quillmere::saved::details {

namespace {

struct SectionInfo {
    std::string_view path;    // JSON path of the list in SQL
    std::string_view count;   // the metric that reports its length, or empty
};

// Indexed by the value of DetailSection, so the rows must keep the enum's order, as kSectionNames
// must; info_of does no range check.
constexpr SectionInfo kSections[] = {
    {"$.metrics.xlsx.sheets", "worksheetCount"},
    {"$.metrics.xlsx.chartsheets", "chartsheetCount"},
    {"$.warnings", ""},
};

const SectionInfo& info_of(DetailSection s) { return kSections[static_cast<std::size_t>(s)]; }

}  // namespace

// The position of the name in kSectionNames is the enum value: "chartsheets" stands at 1 and
// becomes Chartsheets.
json::Outcome read_json(json::Reader in, DetailSection& out) {
    std::size_t index = 0;
    QM_TRY_VOID(saved::detail::read_name(in, kSectionNames, "enum DetailSection", index));
    out = static_cast<DetailSection>(index);
    return {};
}

void write_json(json::Writer& w, DetailSection section) { w.string(kSectionNames[static_cast<std::size_t>(section)]); }

json::Outcome DetailQuery::read_json(json::Reader in, DetailQuery& out) {
    return in.record("DetailQuery")
        .field("recordIndex", out.record_index)
        .field("section", out.section, json::defaulted)
        .field("offset", out.offset, json::defaulted)
        .field("limit", out.limit, json::defaulted)
        .read();
}

Result<DetailQuery> DetailQuery::from_json_text(std::string_view text) {
    return saved::detail::read_text<DetailQuery>(text);
}

void DetailPage::write_json(json::Writer& w) const {
    w.begin_object()
        .member("recordIndex", record_index)
        .member("section", section)
        .member("total", total)
        .member("reportedTotal", reported_total)
        .member("nextOffset", next_offset)
        .member("records", records)
        .end_object();
}

std::string DetailPage::to_json_text() const { return json::to_text(*this); }
json::Value DetailPage::to_json_value() const { return json::to_value(*this); }

namespace {

// The checks of one list item of a section.
Result<void> check_item(DetailSection section, const json::Value& item) {
    if (section == DetailSection::Diagnostics) {
        if (!item.is_string()) return err(invalid(std::string(kInvalidDiagnostic)));
        return {};
    }
    return validate_sheet(item, section == DetailSection::Worksheets);
}

}  // namespace

}  // namespace quillmere::saved::details

namespace quillmere::saved {

namespace {

using detail::db;

// The head of one record (?1 its seq, ?2 the section path): the payload
// without warnings (and without sheet lists unless its count needs them),
// the list's JSON type, its length, and whether the warnings are texts.
std::string head_sql() {
    // A record without warnings gives SQL NULL for their type, which COALESCE turns into 0, so a
    // missing warnings list fails the last column just as a non-text warning does. A missing
    // section list, by contrast, gets length 0.
    return "SELECT json_set(" + std::string(predicate::kPayloadWithoutSheets) +
           ",'$.warnings',json('[]')),json_type(payload,?2),COALESCE(json_array_length(payload,?2),0),"
           "COALESCE(json_type(payload,'$.warnings')='array',0) AND NOT EXISTS(SELECT 1 FROM "
           "json_each(payload,'$.warnings') WHERE type<>'text') FROM records WHERE seq=?1";
}

// json_quote turns each value back into JSON text, so a plain warning arrives with its quotes and
// can be parsed like a sheet object. Ordering by the array index keeps offsets steady from page to
// page.
constexpr std::string_view kItemsSql =
    "SELECT json_quote(item.value) FROM records,json_each(records.payload,?2) AS item WHERE records.seq=?1 ORDER BY "
    "item.key LIMIT ?3 OFFSET ?4";

}  // namespace

Result<details::DetailPage> Reader::details(const details::DetailQuery& query) {
    using details::DetailSection;
    QM_TRY_VOID(export_::checkpoint(control));
    if (query.offset > kMaxOffset || query.limit < 1 || query.limit > kMaxPageLimit)
        return err(invalid(std::string(details::kInvalidBounds)));
    const details::SectionInfo& section = details::info_of(query.section);

    details::DetailPage page;
    page.record_index = query.record_index;
    page.section = query.section;
    bool listed = false;
    {
        QM_TRY(sqlite::Statement st, db(connection.prepare(head_sql())));
        QM_TRY_VOID(db(st.bind_int64(1, query.record_index)));
        QM_TRY_VOID(db(st.bind_text(2, section.path)));
        QM_TRY_VOID(named_damage(connection, record_row(st, query.record_index)));
        QM_TRY(json::Value head, parse_record(st.column_text(0), query.record_index));
        QM_TRY_VOID(validate_record(head));
        QM_TRY_VOID(validate_selected_spreadsheet_route(head, settings()));
        const std::int64_t length = st.column_int64(2);
        if (length < 0) return err(invalid(std::string(details::kInvalidCount)));
        // This holds for every section: a page of worksheets is refused too when the record's
        // warnings are not a list of texts.
        if (st.column_int64(3) == 0) return err(invalid(std::string(details::kInvalidDiagnostics)));
        // A missing list gives SQL NULL here and a JSON null gives the text "null"; both leave
        // listed false and the total 0, while an object or a string is refused.
        if (!st.is_null(1)) {
            const std::string_view type = st.column_text(1);
            if (type != "array" && type != "null") return err(invalid(std::string(details::kNotAnArray)));
            listed = type == "array";
        }
        page.total = static_cast<std::uint64_t>(length);
        // Warnings have no separate metric, so their own length is reported. For sheets the
        // declared count may differ from the list's length, and reported_total stays empty when it
        // is absent or not an integer.
        if (section.count.empty()) {
            page.reported_total = page.total;
        } else if (const json::Value* xlsx = head.get("metrics") ? head.get("metrics")->get("xlsx") : nullptr) {
            const json::Value* declared = xlsx->get(section.count);
            if (declared && declared->is_integer()) page.reported_total = declared->as_u64();
        }
    }

    // A null or missing list has no items (json_each would list the null
    // itself as one).
    if (listed) {
        QM_TRY(sqlite::Statement st, db(connection.prepare(kItemsSql)));
        QM_TRY_VOID(db(st.bind_int64(1, query.record_index)));
        QM_TRY_VOID(db(st.bind_text(2, section.path)));
        QM_TRY_VOID(db(st.bind_int64(3, query.limit)));
        QM_TRY_VOID(db(st.bind_int64(4, static_cast<std::int64_t>(query.offset))));
        QM_TRY_VOID(detail::read_page(*this, st, detail::Payloads::Json, [&](detail::PageBytes& bytes) -> Result<bool> {
            const std::string_view text = st.column_text(0);
            // An item that would overfill the page is not stored, so a later page can begin with
            // it.
            if (!bytes.fits(text.size())) return false;
            auto item = json::parse(text, json::Limits{.max_bytes = static_cast<std::size_t>(kMaxRecordBytes)});
            if (!item.ok()) return err(from_json(std::move(item).error()));
            QM_TRY_VOID(details::check_item(query.section, *item));
            page.records.push_back(std::move(item).value());
            return true;
        }));
    }
    // Passes on the number of items stored, not the limit: with limit 100 and 40 items that
    // fitted, it is 40, so the items left off are not skipped.
    page.next_offset = detail::next_offset(query.offset, page.records.size(), page.total);
    return page;
}

}  // namespace quillmere::saved
