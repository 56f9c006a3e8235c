/*
 * Answers a request for one page of saved records: the request's bounds are checked, it becomes a
 * WHERE clause with parameters, the matches are counted and one page of them is read in the
 * requested order. Filtering and sorting run on a temporary table derived from main.records and
 * kept on the connection, while the payload of a shown row is looked up in main.records by seq.
 * The text functions must be registered before that table is built. Parameters are bound by
 * position, so a clause and its parameters have to be appended in the same order.
 */
#include "saved/query.h"

#include <sqlite3.h>

#include <algorithm>
#include <set>
#include <variant>

#include "base/unicode.h"
#include "saved/paging.h"
#include "saved/validation.h"

namespace quillmere::saved {

// ---------------------------------------------------------------- predicates

namespace predicate {

// A record without "kind" counts as 'file' here: without the COALESCE, NULL NOT IN (...) would be
// NULL and the record would drop out. The payload's "$.kind" is not the column `kind`, which the
// predicates compare with values such as 'zip'.
#define QM_FILE_TEST                                   \
    "json_extract(payload,'$.recordType')='file' AND " \
    "COALESCE(json_extract(payload,'$.kind'),'file') NOT IN ('directory','entry')"

// A bare chain of ORs, fit for the CASE WHEN below; joined to another condition with AND it would
// need parentheses of its own.
#define QM_ROUTE_TEST                                                                                \
    "json_extract(payload,'$.pageCount.method') IN "                                                 \
    "('spreadsheet-tab-assignment','spreadsheet-rendered-pdf') OR "                                  \
    "json_extract(payload,'$.pageCount.profile.kind')='spreadsheetTabAssignment' OR "                \
    "(json_extract(payload,'$.pageCount.profile.kind')='officeRendered' AND "                        \
    "json_extract(payload,'$.pageCount.profile.documentKind')='spreadsheet')"

const std::string_view kFile = "(" QM_FILE_TEST ")";

// An expanded archive, or a ZIP with neither an expansion nor a page count. A ZIP with the outcome
// 'unsupported' and the warning "Extension .zip: pages uncounted by rule" is left out; with the
// same outcome but no such warning it stays a container.
const std::string_view kContainer =
    "(" QM_FILE_TEST
    " AND (outcome='archiveExpanded' OR (kind='zip' AND json_extract(payload,'$.pageCount') IS NULL AND NOT "
    "(outcome='unsupported' AND EXISTS(SELECT 1 FROM json_each(payload,'$.warnings') WHERE value='Extension .zip: "
    "pages uncounted by rule')))))";

// An 'ok' file with one warning is in, an 'unsupported' one without warnings is not, and a
// correction of kind 'reviewed' takes a file out whatever its warnings. Without a "warnings" array
// the length is NULL, so the result can be NULL instead of 0; tests written as is_review=1 treat
// both alike.
const std::string_view kReview =
    "(" QM_FILE_TEST
    " AND COALESCE(json_extract(payload,'$.correction.kind'),'')!='reviewed' AND "
    "(json_array_length(payload,'$.warnings')>0 OR outcome NOT IN ('ok','archiveExpanded','unsupported')))";

// Wider than kReview for outcomes, since 'unsupported' is in, but warnings and corrections play no
// part.
const std::string_view kNotCounted = "(" QM_FILE_TEST " AND outcome NOT IN ('ok','archiveExpanded'))";

// Not the opposite of kFile: a file record with "coverageIssue" true satisfies both, which is why
// one scope clause adds is_file=0 to this flag.
const std::string_view kCoverage =
    "(json_extract(payload,'$.coverageIssue')=1 OR json_extract(payload,'$.recordType')='discoveryIssue' OR "
    "(json_extract(payload,'$.kind') IN ('directory','entry','archive') AND outcome NOT IN "
    "('skippedLink','archiveExpanded')))";

// Builds the condition for files whose page count is still open, for a statement that has the
// columns payload, outcome and kind. Assigned, uncounted and reviewed corrections, extension rules
// and extension assignments settle a file first; what remains is open through a warning, a failing
// outcome or the lack of a usable count.
std::string unresolved(bool images_uncounted) {
    // An "ok" still image with neither a page count nor metrics, in a scan
    // whose image profile leaves still images uncounted: the user's choice,
    // like a count that counts (saved::uncounted_still_image).
    std::string chosen;
    if (images_uncounted) {
        // json_type gives SQL NULL for an absent member and 'null' for a JSON null; the COALESCE
        // makes both read as no value.
        chosen = " AND NOT (outcome='ok' AND COALESCE(json_type(payload,'$.metrics'),'null')='null' AND "
                 "COALESCE(json_type(payload,'$.pageCount'),'null')='null' AND "
                 "COALESCE(json_extract(payload,'$.kind'),'file')!='archive' AND kind IN (";
        // The kinds are pasted between quotes without escaping, so kStillImageKinds must hold no
        // apostrophe.
        for (std::size_t i = 0; i < std::size(kStillImageKinds); ++i)
            chosen.append(i ? ",'" : "'").append(kStillImageKinds[i]).append("'");
        chosen += "))";
    }
    // The COALESCE(...,0)=0 turns an unknown test, such as a missing basis, into "no count".
    // `chosen` is added inside that last alternative only, so it excuses a missing count but not a
    // warning: an 'ok' still image with a warning stays unresolved.
    return "(" QM_FILE_TEST
           " AND COALESCE(json_extract(payload,'$.correction.kind'),'') NOT IN ('assigned','uncounted','reviewed') AND "
           "NOT (outcome='unsupported' AND EXISTS(SELECT 1 FROM json_each(payload,'$.warnings') WHERE value='Extension .' "
           "|| kind || ': pages uncounted by rule')) AND NOT (COALESCE(json_extract(payload,'$.pageCount.basis'),'')="
           "'assigned' AND COALESCE(json_extract(payload,'$.pageCount.method'),'')='extension-assignment') AND "
           "(json_array_length(payload,'$.warnings')>0 OR outcome NOT IN ('ok','archiveExpanded','unsupported') OR "
           "(outcome!='archiveExpanded' AND COALESCE((outcome='ok' OR json_extract(payload,'$.pageCount.basis')="
           "'assigned') AND json_type(payload,'$.pageCount')='object',0)=0 AND NOT (outcome='ok' AND "
           "json_extract(payload,'$.metrics.pdfPages') IS NOT NULL)" +
           chosen + ")))";
}

// Leaves the sheet inventories out in SQL where they are not needed. Records that meet the route
// test keep them, so that they are present when page_record runs
// validate_selected_spreadsheet_route; page_record erases them afterwards. A payload without
// "pageCount" makes the test NULL, which takes the ELSE branch.
const std::string_view kPayloadWithoutSheets =
    "CASE WHEN " QM_ROUTE_TEST
    " THEN payload ELSE json_remove(payload,'$.metrics.xlsx.sheets','$.metrics.xlsx.chartsheets') END";

#undef QM_FILE_TEST
#undef QM_ROUTE_TEST

}  // namespace predicate

// ---------------------------------------------------------------- names

namespace detail {

// Refuses a value that is neither a string nor an object with a type error naming `expected`,
// before read_variant looks up the name. On success `index` is the name's position in `names`,
// which the callers cast straight to their enum.
json::Outcome read_name(json::Reader in, std::span<const std::string_view> names, std::string_view expected,
                        std::size_t& index) {
    const auto kind = in.kind();
    if (kind != json::Value::Kind::String && kind != json::Value::Kind::Object) return err(in.invalid_type(expected));
    return in.read_variant(names, index);
}

}  // namespace detail

json::Outcome read_json(json::Reader in, RecordScope& out) {
    std::size_t index = 0;
    QM_TRY_VOID(detail::read_name(in, kScopeNames, "enum RecordScope", index));
    // The cast holds only while kScopeNames lists the names in the order of RecordScope's values.
    out = static_cast<RecordScope>(index);
    return {};
}

void write_json(json::Writer& w, RecordScope scope) { w.string(kScopeNames[static_cast<std::size_t>(scope)]); }

namespace {

// How one sort order maps to the derived table. `display` also becomes part of an index name, and
// `nullable` makes order_by add a key that places rows without a value.
struct SortColumn {
    std::string_view display;
    std::string_view column;
    bool nullable;
};

// Indexed by the Sort value, as kSortNames is, so both tables must keep the order of Sort's
// values; a new sort needs an entry at the same position in each.
constexpr SortColumn kSortColumns[] = {
    {"Completion", "seq", false},   {"Path", "path", false},         {"Name", "name", false},
    {"Type", "kind", false},        {"Size", "size", true},          {"Outcome", "outcome", false},
    {"PdfPages", "pages", true},    {"Pages", "page_count", true},   {"CountMethod", "count_method", true},
    {"PopulatedCells", "cells", true}, {"Modified", "modified", true},
};

}  // namespace

std::string_view Sort::json_name() const { return kSortNames[value_]; }
std::string_view Sort::display_name() const { return kSortColumns[value_].display; }
std::string_view Sort::column() const { return kSortColumns[value_].column; }
bool Sort::nullable() const { return kSortColumns[value_].nullable; }

// Gives a total order, since each form ends in the unique seq, so pages neither repeat nor skip a
// row. With `before` every key is reversed: Size descending is "(size) IS NULL ASC,size DESC,path
// ASC,seq ASC" forward and "(size) IS NULL DESC,size ASC,path DESC,seq DESC" backward.
std::string Sort::order_by(Sort sort, bool descending, bool before) {
    const std::string_view direction = descending != before ? "DESC" : "ASC";
    const std::string_view tie = before ? "DESC" : "ASC";
    std::string out;
    if (sort == Completion) {
        out.append("seq ").append(direction);
        return out;
    }
    if (sort == Path) {
        out.append("path ").append(direction).append(",seq ").append(tie);
        return out;
    }
    const std::string_view column = sort.column();
    // SQLite sorts NULL below other values, so this leading key is what keeps rows without a value
    // last in a forward read, ascending or descending.
    if (sort.nullable()) out.append("(").append(column).append(") IS NULL ").append(tie).append(",");
    out.append(column).append(" ").append(direction);
    out.append(",path ").append(tie).append(",seq ").append(tie);
    return out;
}

json::Outcome Sort::read_json(json::Reader in, Sort& out) {
    std::size_t index = 0;
    QM_TRY_VOID(detail::read_name(in, kSortNames, "enum Sort", index));
    out = static_cast<Value>(index);
    return {};
}

void Sort::write_json(json::Writer& w) const { w.string(json_name()); }

// ---------------------------------------------------------------- request

json::Outcome Query::read_json(json::Reader in, Query& out) {
    using json::defaulted;
    // Reads the request's shape only; Reader::query tests the page bounds and list lengths, and
    // filter_of the location and the record index.
    return in.record("Query")
        .field("scope", out.scope, defaulted)
        .field("limit", out.limit, defaulted)
        .field("offset", out.offset, defaulted)
        .field("folder", out.folder, defaulted)
        .field("location", out.location, defaulted)
        .field("search", out.search, defaulted)
        .field("kind", out.kind, defaulted)
        .field("outcome", out.outcome, defaulted)
        .field("duplicate", out.duplicate, defaulted)
        .field("kinds", out.kinds, defaulted)
        .field("outcomes", out.outcomes, defaulted)
        .field("sort", out.sort, defaulted)
        .field("descending", out.descending, defaulted)
        .field("before", out.before, defaulted)
        .field("includeDetails", out.include_details, defaulted)
        .field("directChildren", out.direct_children, defaulted)
        .field("recordIndex", out.record_index, defaulted)
        .read();
}

Result<Query> Query::from_json_text(std::string_view text) { return detail::read_text<Query>(text); }

// ---------------------------------------------------------------- page

void Page::write_json(json::Writer& w) const {
    w.begin_object().member("offset", offset).member("total", total).member("nextOffset", next_offset);
    w.key("records").begin_array();
    for (const json::Value& r : records) w.value(r);
    w.end_array().end_object();
}

std::string Page::to_json_text() const { return json::to_text(*this); }
json::Value Page::to_json_value() const { return json::to_value(*this); }

// ---------------------------------------------------------------- text functions

namespace {

// SQLITE_DETERMINISTIC promises the same result for the same argument, which lets SQLite reuse a
// result; a function registered with these flags must depend on nothing but its argument.
constexpr int kFunctionFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;

// The text argument of a one-argument text function, or an error result.
bool text_argument(sqlite3_context* ctx, sqlite3_value* v, const char* name, std::string_view& out) {
    // NULL is refused too, so a row with a NULL path would make the build of the derived table
    // fail.
    if (sqlite3_value_type(v) != SQLITE_TEXT) {
        std::string message = std::string(name) + "() requires a text argument";
        sqlite3_result_error(ctx, message.c_str(), -1);
        // Set after the message, because sqlite3_result_error puts the code back to SQLITE_ERROR.
        sqlite3_result_error_code(ctx, SQLITE_MISMATCH);
        return false;
    }
    // The text is fetched before its length, so that the length is that of the UTF-8 form. The
    // view borrows SQLite's memory and must not outlive the function call.
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    out = std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(v)));
    return true;
}

void result_text(sqlite3_context* ctx, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once; fold_function passes a temporary string
    // that is gone when the call returns.
    sqlite3_result_text64(ctx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Folds the stored paths, while filter_of folds the search text with unicode::full_lower directly.
// The two must agree on every text, or instr() over folded_path would miss matches.
std::string fold(std::string_view text) {
    // ASCII needs no table: its full lower case is its simple lower case.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    return unicode::full_lower(text);
}

void fold_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    std::string_view text;
    if (!text_argument(ctx, argv[0], "quillmere_fold", text)) return;
    result_text(ctx, fold(text));
}

void name_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    std::string_view text;
    if (!text_argument(ctx, argv[0], "quillmere_name", text)) return;
    // "a/b.pdf" gives "b.pdf", a path without a slash is its own name, and "a/" gives an empty
    // one.
    const auto slash = text.rfind('/');
    result_text(ctx, slash == std::string_view::npos ? text : text.substr(slash + 1));
}

Result<void> register_function(sqlite::Connection& c, const char* name, void (*fn)(sqlite3_context*, int, sqlite3_value**)) {
    // The 1 is the argument count, which SQLite enforces; the callbacks rely on it when they read
    // argv[0].
    int rc = sqlite3_create_function_v2(c.handle(), name, 1, kFunctionFlags, nullptr, fn, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return err(from_db(c.last_error()));
    return {};
}

}  // namespace

// Functions belong to a connection, so this has to run on each one before index_query builds the
// table there. quillmere_in_folder and quillmere_direct_child, which filter_of also uses, are not
// registered here.
Result<void> query_functions(sqlite::Connection& connection) {
    QM_TRY_VOID(register_function(connection, "quillmere_fold", fold_function));
    return register_function(connection, "quillmere_name", name_function);
}

// ---------------------------------------------------------------- derived table

Result<bool> detail::temp_has(sqlite::Connection& connection, std::string_view type, std::string_view name) {
    // Looks only in the connection's own temporary schema. SELECT EXISTS gives one row whether or
    // not the object is there, so step_row fits.
    QM_TRY(sqlite::Statement st,
           db(connection.prepare("SELECT EXISTS(SELECT 1 FROM temp.sqlite_schema WHERE type=?1 AND name=?2)")));
    QM_TRY_VOID(db(st.bind_text(1, type)));
    QM_TRY_VOID(db(st.bind_text(2, name)));
    QM_TRY_VOID(db(st.step_row()));
    return st.column_int64(0) != 0;
}

// Runs a batch that writes to the temporary schema, which query_only would refuse. The connection
// ends with query_only=ON whatever it had before, and a failure of the batch is reported ahead of
// a failure to restore the setting.
Result<void> detail::temp_exec(sqlite::Connection& connection, const std::string& sql) {
    QM_TRY_VOID(db(connection.exec("PRAGMA query_only=OFF;")));
    auto made = db(connection.exec(sql.c_str()));
    // Runs before `made` is examined, so that a failed batch does not return early with writing
    // still enabled.
    auto restored = db(connection.exec("PRAGMA query_only=ON;"));
    // The derived table's SELECT runs JSON functions over the payloads, so a failure here may come
    // from a damaged record.
    if (!made.ok()) return err(damaged_record(connection, std::move(made).error()));
    return restored;
}

namespace {

using detail::db;

// The scopes whose clause in kScopeClauses begins with is_file=1. SQLite can use an index made
// WHERE is_file=1 only for a query that implies that condition, so the two must stay in step.
bool file_scope(RecordScope scope) {
    return scope == RecordScope::Files || scope == RecordScope::Review || scope == RecordScope::NotCounted;
}

std::string derived_table_sql() {
    using namespace predicate;
    const std::string f(kFile);
    // An open CASE: each use appends a value and " END". Without an ELSE, a row that does not
    // qualify gets NULL, which the nullable sorts put last.
    const std::string counts = "CASE WHEN " + f +
                               " AND (outcome='ok' OR json_extract(payload,'$.pageCount.basis')='assigned') THEN ";
    std::string s = "CREATE TEMP TABLE quillmere_read_records AS SELECT seq,path,kind,outcome,size,modified,";
    s += "CASE WHEN " + f + " AND outcome='ok' THEN pages END AS pages,";
    s += "CASE WHEN " + f + " AND outcome='ok' THEN cells END AS cells,";
    s += "quillmere_fold(quillmere_name(path)) AS name,";
    s += "quillmere_fold(path) AS folded_path,";
    // An assigned count is taken even when the outcome is not 'ok': a file with the outcome
    // 'unsupported', the basis 'assigned' and 12 pages has page_count 12 while its `pages` is
    // NULL.
    s += counts + "COALESCE(json_extract(payload,'$.pageCount.pages'),CASE WHEN outcome='ok' THEN pages END) END AS page_count,";
    s += counts + "json_extract(payload,'$.pageCount.method') END AS count_method,";
    s += f + " AS is_file,";
    s += std::string(kContainer) + " AS is_container,";
    s += std::string(kReview) + " AS is_review,";
    s += std::string(kNotCounted) + " AS is_not_counted,";
    s += std::string(kCoverage) + " AS is_coverage,";
    // Kept as a column so that the folder functions can test a member's place without reading the
    // payload again.
    s += "json_extract(payload,'$.archive') AS archive FROM main.records;";
    return s;
}

// `columns` is pasted into CREATE INDEX as it stands, so it may hold directions and expressions,
// such as "(size) IS NULL ASC".
struct WantedIndex {
    std::string name;
    std::string columns;
    bool partial = false;  // file records only
    bool unique = false;
};

// The unique seq index, then the indexes of the query's scope, sort and
// direction.
std::vector<WantedIndex> wanted_indexes(const Query& q) {
    const bool files = file_scope(q.scope);
    std::vector<WantedIndex> out;
    out.push_back({"quillmere_read_seq", "seq", false, true});
    out.push_back({"quillmere_read_path", "path,seq"});
    if (files) out.push_back({"quillmere_read_files", "path,seq", true});
    // Completion needs no index of its own outside the file scopes, as the seq index can be read
    // in either direction; ascending Path is likewise served by the path indexes above.
    if (q.sort == Sort::Completion) {
        if (files) out.push_back({"quillmere_read_files_seq", "seq", true});
    } else if (!(q.sort == Sort::Path && !q.descending)) {
        // The name carries all that the index depends on, because index_query decides by name
        // alone whether it exists. Size, descending, in a file scope gives
        // "quillmere_read_Size_1_1".
        std::string name = "quillmere_read_";
        name.append(q.sort.display_name()).append(files ? "_1_" : "_0_").append(q.descending ? "1" : "0");
        // Built for the forward order only: a backward page reverses every key, so the same index
        // read from its end serves it.
        out.push_back({std::move(name), Sort::order_by(q.sort, q.descending, false), files});
    }
    return out;
}

}  // namespace

// The table is made by one statement, so it exists only complete; an
// index a cancelled call did not make is made by the next call that needs
// it. The statements test the control only every 1000 steps, so a stop can
// come after their last test: the control is tested once more at the end,
// and the caller then reads and builds nothing more.
Result<void> Reader::index_query(const Query& query) {
    using detail::temp_has;
    std::string batch;
    QM_TRY(bool built, temp_has(connection, "table", "quillmere_read_records"));
    // The table's statement leads the batch, since the index statements after it need the table.
    if (!built) batch = derived_table_sql();
    for (const WantedIndex& index : wanted_indexes(query)) {
        QM_TRY(bool exists, temp_has(connection, "index", index.name));
        if (exists) continue;
        batch += index.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ";
        batch += index.name + " ON quillmere_read_records(" + index.columns + ")";
        if (index.partial) batch += " WHERE is_file=1";
        batch += ";";
    }
    // When the table and its indexes are already there, the batch is empty and query_only is not
    // touched.
    if (!batch.empty()) QM_TRY_VOID(detail::temp_exec(connection, batch));
    return export_::checkpoint(control);
}

// ---------------------------------------------------------------- file query

namespace {

using Parameter = std::variant<std::string, std::int64_t>;

// Indexed by RecordScope, so the order must follow the enum. The empty first entry belongs to
// RecordScope::All, for which filter_of adds no clause.
constexpr std::string_view kScopeClauses[] = {
    "",
    "is_file=1",
    "is_file=1 AND is_review=1",
    "is_file=1 AND is_not_counted=1",
    "is_coverage=1",
    "is_coverage=1 AND is_file=0",
};

bool add_bytes(std::size_t& sum, std::size_t n) {
    // Tested before the addition, as an unsigned sum would wrap silently; on false `sum` is
    // unchanged.
    if (sum > SIZE_MAX - n) return false;
    sum += n;
    return true;
}

// Bounds the combined bytes of kinds, outcomes, search and folder. The first overflow stops the
// adding through `ok`, and a sum of exactly kMaxCriteriaBytes passes.
Result<void> criteria_size(const Query& q) {
    std::size_t sum = 0;
    bool ok = true;
    auto add = [&](const std::optional<std::string>& s) {
        if (s) ok = ok && add_bytes(sum, s->size());
    };
    for (const auto& k : q.kinds) ok = ok && add_bytes(sum, k.size());
    add(q.kind);
    for (const auto& o : q.outcomes) ok = ok && add_bytes(sum, o.size());
    add(q.outcome);
    add(q.search);
    add(q.folder);
    if (!ok) return err(invalid(std::string(msg::kCriteriaOverflow)));
    if (sum > kMaxCriteriaBytes) return err(invalid(std::string(msg::kCriteriaTooLarge)));
    return {};
}

// Used for kinds and for a duplicate's hash, but not for the columns they are compared with, so
// those match only where the stored value is in lower case.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// "name IN (?,?,...)" over the set, its members appended to the parameters.
void in_clause(std::string_view column, const std::set<std::string>& members, std::vector<std::string>& clauses,
               std::vector<Parameter>& params) {
    // An empty set means no restriction, whereas "IN ()" would match no row. As a set drops
    // repeats, "PDF" in `kind` and "pdf" in `kinds` bind a single "pdf".
    if (members.empty()) return;
    std::string clause(column);
    clause += " IN (";
    bool first = true;
    for (const std::string& m : members) {
        clause += first ? "?" : ",?";
        first = false;
        params.emplace_back(m);
    }
    clause += ")";
    clauses.push_back(std::move(clause));
}

Result<void> bind_all(sqlite::Statement& st, const std::vector<Parameter>& params) {
    // SQLite numbers parameters from 1, and each plain "?" takes the next number, so the vector
    // must follow the order of the marks in the SQL.
    int index = 1;
    for (const Parameter& p : params) {
        if (const auto* text = std::get_if<std::string>(&p)) QM_TRY_VOID(db(st.bind_text(index, *text)));
        else QM_TRY_VOID(db(st.bind_int64(index, std::get<std::int64_t>(p))));
        ++index;
    }
    return {};
}

// The WHERE text of a query (empty for every record) and its parameters,
// in order.
struct Filter {
    // Starts with " WHERE " when not empty, so it can be appended directly after a table name.
    std::string where;
    // Serves the count statement as it is; Reader::query then appends the LIMIT and OFFSET values
    // for the page statement.
    std::vector<Parameter> params;
};

// The filter of a request whose bounds and duplicate identity were checked.
Result<Filter> filter_of(const Query& q) {
    std::vector<std::string> clauses;
    Filter f;
    if (q.duplicate) {
        // Reads a temporary table that index_duplicates provides, so Reader::query calls that
        // before any statement with this clause is prepared.
        clauses.emplace_back("seq IN (SELECT seq FROM temp.quillmere_read_duplicates WHERE hash=? AND size=?)");
        f.params.emplace_back(ascii_lower(q.duplicate->content_sha256));
        f.params.emplace_back(static_cast<std::int64_t>(q.duplicate->size_bytes));
    }
    if (q.scope != RecordScope::All) clauses.emplace_back(kScopeClauses[static_cast<std::size_t>(q.scope)]);
    if (q.location) {
        QM_TRY_VOID(q.location->validate());
        clauses.emplace_back("quillmere_in_folder(path,archive,?)");
        f.params.emplace_back(q.location->to_json_text());
    }
    if (q.direct_children) {
        // Without a location, direct children are those of a default FolderLocation.
        const folders::FolderLocation root;
        const folders::FolderLocation& location = q.location ? *q.location : root;
        QM_TRY_VOID(location.validate());
        clauses.emplace_back("quillmere_direct_child(path,archive,?,is_container)");
        f.params.emplace_back(location.to_json_text());
    }
    if (q.record_index) {
        if (*q.record_index > kMaxOffset) return err(invalid(std::string(msg::kRecordIndex)));
        // Matches the number that page_record writes as "recordIndex".
        clauses.emplace_back("seq=?");
        f.params.emplace_back(static_cast<std::int64_t>(*q.record_index));
    }
    if (q.folder && !q.folder->empty()) {
        std::string trimmed = *q.folder;
        while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
        // "0" is the character right after "/", so the range holds just the paths that start with
        // the folder and a slash: "docs/" becomes path>='docs/' AND path<'docs0', which takes
        // "docs/a" but not "docs-old/a". Unlike a pattern match, it can use the path index and
        // gives no character a special meaning.
        clauses.emplace_back("path>=? AND path<?");
        f.params.emplace_back(trimmed + "/");
        f.params.emplace_back(trimmed + "0");
    }
    // A substring of the folded path, found by instr(): it matches the text
    // literally at any length, "%", "_" and "\" included.
    if (q.search) {
        // instr() answers 1 for an empty needle, so an empty search text restricts nothing.
        clauses.emplace_back("instr(folded_path,?)>0");
        f.params.emplace_back(unicode::full_lower(*q.search));
    }
    std::set<std::string> kinds;
    if (q.kind) kinds.insert(ascii_lower(*q.kind));
    for (const auto& k : q.kinds) kinds.insert(ascii_lower(k));
    in_clause("kind", kinds, clauses, f.params);
    // Outcomes are compared as given, with their case, because stored values such as
    // 'archiveExpanded' are mixed case.
    std::set<std::string> outcomes(q.outcomes.begin(), q.outcomes.end());
    if (q.outcome) outcomes.insert(*q.outcome);
    in_clause("outcome", outcomes, clauses, f.params);

    for (std::size_t i = 0; i < clauses.size(); ++i) f.where.append(i == 0 ? " WHERE " : " AND ").append(clauses[i]);
    return f;
}

// A stored record as a page shows it: checked, its sheet inventories left
// out unless the details were asked for, numbered by its seq.
Result<json::Value> page_record(std::string_view payload, std::int64_t seq, bool include_details,
                                const SavedSettings* settings) {
    QM_TRY(json::Value record, parse_record(payload, seq));
    QM_TRY_VOID(validate_record(record));
    // Must come before the inventories are erased below, so that the check sees the record with
    // the sheets the statement kept for it.
    QM_TRY_VOID(validate_selected_spreadsheet_route(record, settings));
    if (!include_details) {
        json::Value* metrics = record.get("metrics");
        json::Value* xlsx = metrics ? metrics->get("xlsx") : nullptr;
        // A record without "metrics" or "xlsx", or whose "xlsx" is not an object, passes through
        // unchanged.
        if (auto* object = xlsx ? xlsx->as_object() : nullptr) {
            object->erase("sheets");
            object->erase("chartsheets");
        }
    }
    // A stored "fileId" is kept, whereas "recordIndex" is overwritten with the row's seq.
    if (!record.get("fileId")) record["fileId"] = seq;
    record["recordIndex"] = seq;
    return record;
}

}  // namespace

Result<Page> Reader::query(const Query& q) {
    QM_TRY_VOID(export_::checkpoint(control));
    // Refused before any table or index is built, so a bad request costs no work; the casts to a
    // signed 64-bit integer below also rely on these bounds.
    if (q.limit < 1 || q.limit > kMaxPageLimit || q.offset > kMaxOffset || (q.before && *q.before > kMaxOffset))
        return err(invalid(std::string(msg::kPageBounds)));
    if (q.kinds.size() > kMaxListEntries || q.outcomes.size() > kMaxListEntries)
        return err(invalid(std::string(msg::kTooManyCriteria)));
    QM_TRY_VOID(criteria_size(q));
    if (q.duplicate) {
        QM_TRY_VOID(q.duplicate->validate());
        QM_TRY_VOID(index_duplicates());
    }
    QM_TRY(Filter filter, filter_of(q));
    // Has to precede both statements below, since preparing them fails while the temporary table
    // does not exist.
    QM_TRY_VOID(index_query(q));

    std::uint64_t total = 0;
    {
        // Counts every match of the filter, not just the page; the inner block releases the
        // statement before the page is read.
        QM_TRY(sqlite::Statement st,
               db(connection.prepare("SELECT count(*) FROM temp.quillmere_read_records" + filter.where)));
        QM_TRY_VOID(bind_all(st, filter.params));
        QM_TRY_VOID(db(st.step_row()));
        total = static_cast<std::uint64_t>(st.column_int64(0));
    }
    // `before` equal to the total is allowed and asks for the last page.
    if (q.before && *q.before > total) return err(invalid(std::string(msg::kBeforeBeyond)));

    filter.params.emplace_back(static_cast<std::int64_t>(q.limit));
    // A backward page runs in reversed order, so its offset counts from the end. With 100 matches,
    // before 40 and limit 10, OFFSET 60 skips positions 99 to 40 and the statement gives 39 down
    // to 30.
    filter.params.emplace_back(static_cast<std::int64_t>(q.before ? total - *q.before : q.offset));
    std::string sql = "SELECT seq,(SELECT ";
    sql += q.include_details ? std::string_view("payload") : predicate::kPayloadWithoutSheets;
    sql += " FROM main.records WHERE records.seq=quillmere_read_records.seq) FROM temp.quillmere_read_records";
    sql += filter.where;
    sql += " ORDER BY " + Sort::order_by(q.sort, q.descending, q.before.has_value()) + " LIMIT ? OFFSET ?";
    QM_TRY(sqlite::Statement st, db(connection.prepare(sql)));
    QM_TRY_VOID(bind_all(st, filter.params));

    Page page;
    // With details the payload column is passed through and no JSON function runs in the
    // statement; a payload that is not JSON then meets parse_record instead.
    const auto payloads = q.include_details ? detail::Payloads::Plain : detail::Payloads::Json;
    QM_TRY_VOID(detail::read_page(*this, st, payloads, [&](detail::PageBytes& bytes) -> Result<bool> {
        QM_TRY(json::Value record, page_record(st.column_text(1), st.column_int64(0), q.include_details, settings()));
        // Measured on the record as it will be shown, after the inventories are gone. A refused
        // record is not lost: the page's count excludes it, so a forward read's next offset points
        // at it.
        if (!bytes.fits(json::to_string(record).size())) return false;
        page.records.push_back(std::move(record));
        return true;
    }));

    const std::uint64_t count = page.records.size();
    if (q.before) {
        std::reverse(page.records.begin(), page.records.end());
        // Uses the count read, not the limit, as the byte bound may end the page early. In the
        // example above, ten records give offset 30; if only four fit, they are positions 39 to 36
        // and the offset is 36. Either way next_offset is 40, the caller's `before`.
        page.offset = *q.before - count;
    } else {
        page.offset = q.offset;
    }
    page.total = total;
    page.next_offset = detail::next_offset(page.offset, count, total);
    return page;
}

}  // namespace quillmere::saved
