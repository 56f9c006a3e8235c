/*
 * Computes the totals of a saved scan in two ways: Reader::report walks the records through a
 * LedgerBuilder, and Reader::types reads a table of per-type sums that SQL builds once per
 * connection. Both rely on the checked add(), in SQL through aggregates that take and return
 * decimal text, because SQLite's integers are signed. The type table has to exist before a page is
 * read, and its aggregates have to be registered before it is built. A sum that fails is stored
 * there as a fault code and becomes an error when a page reaches that group.
 */
#include "saved/report.h"

#include <sqlite3.h>

#include <limits>
#include <map>

#include "saved/corrections.h"
#include "saved/paging.h"
#include "saved/query.h"
#include "saved/validation.h"

namespace quillmere::saved::report {

// Accepts decimal digits after one optional plus sign, leading zeros included. An empty text, a
// lone plus, a minus, a space or a decimal point gives no value.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so nothing wraps: value * 10 + digit fits exactly when value
        // is at most (max - digit) / 10. After 1844674407370955161 the digit 5 is accepted and
        // gives 2^64-1, while the digit 6 is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The test runs before the addition, so total keeps its old value when the sum would overflow.
Result<void> add(std::uint64_t& total, std::uint64_t value) {
    if (total > std::numeric_limits<std::uint64_t>::max() - value) return err(invalid(std::string(kTotalOverflow)));
    total += value;
    return {};
}

// ---------------------------------------------------------------- aggregate

namespace {

// What one checked sum step makes of a value: none for NULL, else the
// error it raises (None when it adds).
enum class SumFault : int { None = 0, Argument = 1, Overflow = 2 };

// Adds one SQL value to a running sum. NULL is skipped without marking the sum as present, and the
// state is written only after the addition succeeded, so a fault leaves the earlier total in
// place.
SumFault sum_value(sqlite3_value* arg, UnsignedSum& state) {
    const int type = sqlite3_value_type(arg);
    if (type == SQLITE_NULL) return SumFault::None;
    std::optional<std::uint64_t> value;
    // An SQL integer or real is refused like malformed text. The type table passes JSON text,
    // which keeps numbers above 2^63-1 exact.
    if (type == SQLITE_TEXT) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(arg));
        value = parse_unsigned(std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(arg))));
    }
    if (!value) return SumFault::Argument;
    std::uint64_t total = state.total;
    if (!add(total, *value).ok()) return SumFault::Overflow;
    state.present = true;
    state.total = total;
    return SumFault::None;
}

void sum_step(sqlite3_context* ctx, int, sqlite3_value** argv) {
    // SQLite zeroes this block when a group first asks for it, so a new group starts with total 0
    // and present false. A null pointer means that memory ran out.
    auto* state = static_cast<UnsignedSum*>(sqlite3_aggregate_context(ctx, sizeof(UnsignedSum)));
    if (!state) {
        sqlite3_result_error_nomem(ctx);
        return;
    }
    switch (sum_value(argv[0], *state)) {
        case SumFault::None: return;
        case SumFault::Argument:
            sqlite3_result_error(ctx, kSumArgument.data(), static_cast<int>(kSumArgument.size()));
            // Set after the message, because sqlite3_result_error itself sets the code to
            // SQLITE_ERROR. The overflow case below keeps that code.
            sqlite3_result_error_code(ctx, SQLITE_MISMATCH);
            return;
        case SumFault::Overflow:
            sqlite3_result_error(ctx, kTotalOverflow.data(), static_cast<int>(kTotalOverflow.size()));
            return;
    }
}

void sum_final(sqlite3_context* ctx) {
    // A size of 0 asks for the existing block without allocating one. A group without a step gives
    // null here, and the result is then the text 0, as it is for a group of NULLs.
    const auto* state = static_cast<const UnsignedSum*>(sqlite3_aggregate_context(ctx, 0));
    const std::string text = std::to_string(state && state->present ? state->total : 0);
    // SQLITE_TRANSIENT makes SQLite copy the text before the local string is destroyed.
    sqlite3_result_text64(ctx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// The sums of one group that the stored type table keeps: each argument
// summed as quillmere_u64_sum does, in argument order row by row, up to the
// first step that would raise an error. The final value is that error's
// SumFault, or NULL when every step added.
constexpr int kFaultArguments = 6;
// A zeroed block must read as empty sums without a fault, so SumFault::None has to stay 0.
// kept_step shares this type and uses only the first sum.
struct GroupFault {
    UnsignedSum sums[kFaultArguments];
    SumFault fault;
};

void fault_step(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    auto* state = static_cast<GroupFault*>(sqlite3_aggregate_context(ctx, sizeof(GroupFault)));
    if (!state) {
        sqlite3_result_error_nomem(ctx);
        return;
    }
    // The first fault stays: a later row must not replace it with another code.
    if (state->fault != SumFault::None) return;
    for (int i = 0; i < argc && i < kFaultArguments; ++i) {
        state->fault = sum_value(argv[i], state->sums[i]);
        if (state->fault != SumFault::None) return;
    }
}

void fault_final(sqlite3_context* ctx) {
    const auto* state = static_cast<const GroupFault*>(sqlite3_aggregate_context(ctx, 0));
    if (!state || state->fault == SumFault::None) {
        // NULL and not 0, because Reader::types finds the faulty groups with IS NOT NULL.
        sqlite3_result_null(ctx);
        return;
    }
    sqlite3_result_int(ctx, static_cast<int>(state->fault));
}

// quillmere_u64_sum that stops adding at a fault instead of raising it (the
// group's fault column says what it would have raised).
void kept_step(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto* state = static_cast<GroupFault*>(sqlite3_aggregate_context(ctx, sizeof(GroupFault)));
    if (!state) {
        sqlite3_result_error_nomem(ctx);
        return;
    }
    // Each kept sum watches only its own argument. After a fault it holds the last total that
    // fitted, which Reader::types does not return, since it checks the group's fault column first.
    if (state->fault == SumFault::None) state->fault = sum_value(argv[0], state->sums[0]);
}

void kept_final(sqlite3_context* ctx) {
    const auto* state = static_cast<const GroupFault*>(sqlite3_aggregate_context(ctx, 0));
    const std::string text = std::to_string(state && state->sums[0].present ? state->sums[0].total : 0);
    sqlite3_result_text64(ctx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

Result<void> create_aggregate(sqlite::Connection& connection, const char* name, int arguments,
                              void (*step)(sqlite3_context*, int, sqlite3_value**), void (*final)(sqlite3_context*)) {
    // The function is bound to this one connection, so a fork has to register it again.
    int rc = sqlite3_create_function_v2(connection.handle(), name, arguments,
                                        SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr, nullptr, step,
                                        final, nullptr);
    if (rc != SQLITE_OK) return err(from_db(connection.last_error()));
    return {};
}

}  // namespace

Result<void> register_aggregates(sqlite::Connection& connection) {
    return create_aggregate(connection, "quillmere_u64_sum", 1, sum_step, sum_final);
}

// Has to run before the statement of types_table_sql is executed on the same connection. The fixed
// argument count of quillmere_u64_fault matches the six values passed there: m, its four basis
// variants and x.
Result<void> register_kept_aggregates(sqlite::Connection& connection) {
    QM_TRY_VOID(create_aggregate(connection, "quillmere_u64_kept", 1, kept_step, kept_final));
    return create_aggregate(connection, "quillmere_u64_fault", kFaultArguments, fault_step, fault_final);
}

// Turns a stored fault code back into the error quillmere_u64_sum would have raised. Code 1 gives
// the argument message with SQLITE_MISMATCH, any other code the overflow message with
// SQLITE_ERROR.
Error sum_fault_error(std::int64_t fault) {
    if (fault == static_cast<int>(SumFault::Argument)) return Error{ErrorKind::Database, std::string(kSumArgument), SQLITE_MISMATCH};
    return Error{ErrorKind::Database, std::string(kTotalOverflow), SQLITE_ERROR};
}

// ---------------------------------------------------------------- writing

void PdfLedger::write_json(json::Writer& w) const {
    w.begin_object().member("files", files).member("pages", pages).end_object();
}

// The keys worksheets and chartsheets differ from those in a record's metrics, which add_workbook
// reads as worksheetCount and chartsheetCount.
void WorkbookLedger::write_json(json::Writer& w) const {
    w.begin_object()
        .member("files", files)
        .member("populatedCells", populated_cells)
        .member("populatedRows", populated_rows)
        .member("formulaCells", formula_cells)
        .member("hiddenPopulatedCells", hidden_populated_cells)
        .member("worksheets", worksheets)
        .member("chartsheets", chartsheets)
        .end_object();
}

// These keys are the same words that a record's pageCount.basis holds; add_workbook picks the
// field by them.
void BasisPages::write_json(json::Writer& w) const {
    w.begin_object()
        .member("counted", counted)
        .member("rendered", rendered)
        .member("estimated", estimated)
        .member("assigned", assigned)
        .end_object();
}

void AuditLedger::write_json(json::Writer& w) const {
    w.begin_object()
        .member("unresolvedFiles", unresolved_files)
        .member("spreadsheetPages", spreadsheet_pages)
        .member("spreadsheetsWithoutPages", spreadsheets_without_pages)
        .member("standardGridFiles", standard_grid_files)
        .member("standardGridPages", standard_grid_pages)
        .member("standardGridProfiles", standard_grid_profiles)
        .member("containersWithoutPages", containers_without_pages)
        .member("extraCoverage", extra_coverage)
        .member("extraReview", extra_review)
        .end_object();
}

void ReportLedger::write_json(json::Writer& w) const {
    w.begin_object()
        .member("files", files)
        .member("physicalFiles", physical_files)
        .member("archiveMembers", archive_members)
        .member("zipContainers", zip_containers)
        .member("folderIssues", folder_issues)
        .member("coverageRecords", coverage_records)
        .member("reviewFiles", review_files)
        .member("notCountedFiles", not_counted_files)
        .member("provisionalFiles", provisional_files)
        .member("pdf", pdf)
        .member("xlsx", xlsx)
        .member("wordCounts", word_counts)
        .member("paperSizes", paper_sizes)
        .member("pageCounts", page_counts)
        .member("audit", audit)
        .member("discoveryFinished", discovery_finished)
        .member("discoveryCoverage", discovery_coverage)
        .end_object();
}

std::string ReportLedger::to_json_text() const { return json::to_text(*this); }
json::Value ReportLedger::to_json_value() const { return json::to_value(*this); }

// The order of the keys is not that of the type table's columns: there spreadsheets comes before
// cells and containers before excluded. Reader::types fills the fields by column number.
void TypeRollup::write_json(json::Writer& w) const {
    w.begin_object()
        .member("unresolvedFiles", unresolved_files)
        .member("pages", pages)
        .member("counted", counted)
        .member("rendered", rendered)
        .member("estimated", estimated)
        .member("assigned", assigned)
        .member("measured", measured)
        .member("cells", cells)
        .member("spreadsheets", spreadsheets)
        .member("excluded", excluded)
        .member("containers", containers)
        .end_object();
}

void TypeCount::write_json(json::Writer& w) const {
    w.begin_object()
        .member("extension", extension)
        .member("files", files)
        .member("pageCountedFiles", page_counted_files)
        .member("pageUncountedFiles", page_uncounted_files)
        .member("pageProfileUnknownFiles", page_profile_unknown_files)
        .member("rollup", rollup)
        .end_object();
}

void TypePage::write_json(json::Writer& w) const {
    w.begin_object().member("total", total).member("nextOffset", next_offset).member("records", records).end_object();
}

std::string TypePage::to_json_text() const { return json::to_text(*this); }
json::Value TypePage::to_json_value() const { return json::to_value(*this); }

// ---------------------------------------------------------------- record terms

namespace {

// Gives null when a step of the path is missing. A JSON null at the end of the path is still
// returned as a value, so a caller that needs real content also asks present().
const json::Value* at(const json::Value& root, std::initializer_list<std::string_view> keys) {
    const json::Value* v = &root;
    for (std::string_view k : keys) {
        v = v->get(k);
        if (!v) return nullptr;
    }
    return v;
}

bool is_text(const json::Value* v, std::string_view text) {
    const std::string* s = v ? v->as_string() : nullptr;
    return s && *s == text;
}

bool present(const json::Value* v) { return v && !v->is_null(); }

// The terms of the ledger for one validated record.
struct Terms {
    // Both views can point into the record's own strings, so a Terms must not outlive its record
    // or be used after the record changes.
    std::string_view kind;
    std::string_view status;
    bool folder_level = false;
    bool coverage = false;
    bool zip_container = false;
    bool review = false;
    bool counted = false;
    bool unresolved = false;
};

// `images_uncounted`: the scan's image profile leaves still images
// uncounted, so that such an image is settled by the user's choice.
Terms terms_of(const json::Value& record, const std::optional<std::string>& style, bool images_uncounted) {
    Terms t;
    const json::Value* kind = record.get("kind");
    t.kind = kind && kind->as_string() ? std::string_view(*kind->as_string()) : std::string_view("file");
    // Read without a test, like relativePath and warnings further down, so a record has to be
    // validated before it comes here.
    t.status = *record.get("status")->as_string();
    const bool discovery = is_text(record.get("recordType"), "discoveryIssue");
    // A discovery issue is folder level whatever its kind says.
    t.folder_level = discovery || t.kind == "entry" || t.kind == "directory";
    const json::Value* flagged = record.get("coverageIssue");
    // An archive with status ok is a coverage item even without the flag, and an expanded one is a
    // coverage item only when flagged or when it is a discovery issue.
    t.coverage = (flagged && flagged->as_bool() == true) || discovery ||
                 ((t.kind == "entry" || t.kind == "archive" || t.kind == "directory") &&
                  t.status != "archiveExpanded" && t.status != "skippedLink");
    // Folder-level records leave with the remaining terms false, so they need neither a
    // relativePath nor warnings.
    if (t.folder_level) return t;

    // Decided from the path in the scan's path style and not from the record's kind field, so the
    // two may differ.
    t.zip_container = query_kind(query_path(*record.get("relativePath")->as_string(), style)) == "zip";
    const bool resolved = corrections::resolved(record);
    const bool warned = record.get("warnings")->size() > 0;
    // A warning alone is enough for review, even with status ok or archiveExpanded. A resolved
    // correction clears either reason.
    t.review = !resolved && (warned || (t.status != "ok" && t.status != "unsupported" && t.status != "archiveExpanded"));
    const json::Value* count = record.get("pageCount");
    const bool count_object = count && count->is_object();
    const json::Value* basis = count_object ? count->get("basis") : nullptr;
    // An assigned page count makes a file counted under any status; every other basis needs status
    // ok. So a provisional file with 12 assigned pages is counted, and one with 12 estimated pages
    // is not.
    t.counted = (t.status == "ok" && (count_object || present(at(record, {"metrics", "pdfPages"})))) ||
                (count_object && is_text(basis, "assigned"));
    // Assigned pages settle a file only when the method is extension-assignment. With another
    // method the file is counted, yet a warning can still leave it unresolved.
    const bool settled =
        resolved || (is_text(basis, "assigned") && is_text(count_object ? count->get("method") : nullptr, "extension-assignment"));
    const bool chosen = images_uncounted && uncounted_still_image(record);
    // A file under an uncounted rule or a settled one is never unresolved. Otherwise review alone
    // is enough, and the choice to leave still images uncounted removes only the second reason:
    // such an image with an open warning stays unresolved.
    t.unresolved = !corrections::uncounted_rule(record) && !settled &&
                   (t.review || (!t.counted && !chosen && t.status != "archiveExpanded"));
    return t;
}

// A non-negative JSON integer.
std::optional<std::uint64_t> unsigned_at(const json::Value& root, std::initializer_list<std::string_view> keys) {
    const json::Value* v = at(root, keys);
    if (!v || !v->is_integer()) return std::nullopt;
    return v->as_u64();
}

Error neighbour(std::string message) { return invalid(std::move(message)); }

// Adds records one at a time to a ledger it does not own. It keeps references to the ledger and
// the path style, so both must outlive it. finish() has to follow the last record, or the standard
// grid profiles are missing. After an error the ledger may already hold part of the failing record
// and is not a usable total.
class LedgerBuilder {
public:
    LedgerBuilder(ReportLedger& ledger, const std::optional<std::string>& style, bool images_uncounted)
        : l_(ledger), style_(style), images_uncounted_(images_uncounted) {}

    Result<void> add_record(const json::Value& record) {
        // Page counts see folder-level records too, whereas word counts further down see files
        // only.
        if (auto r = l_.page_counts.record(record); !r.ok()) return err(neighbour(std::move(r).error()));
        const Terms t = terms_of(record, style_, images_uncounted_);
        if (t.coverage) ++l_.coverage_records;
        if (t.folder_level) {
            // A folder issue is also a coverage record, so one such record raises both counters. A
            // folder-level record without coverage raises neither.
            if (t.coverage) ++l_.folder_issues;
            return {};
        }
        ++l_.files;
        if (auto r = l_.word_counts.record(record); !r.ok()) return err(neighbour(std::move(r).error()));
        const json::Value* archive = record.get("archive");
        // Each file goes to exactly one side, so files equals archive_members plus physical_files.
        if (archive && archive->is_object()) ++l_.archive_members;
        else ++l_.physical_files;
        if (t.zip_container) ++l_.zip_containers;
        if (t.review) ++l_.review_files;
        if (t.unresolved) ++l_.audit.unresolved_files;

        if (t.zip_container && !t.counted) ++l_.audit.containers_without_pages;
        // The two extra counters never take the same file. A counted file with an open warning
        // goes to extra_review, but if it is a coverage item as well it goes to extra_coverage
        // alone.
        if (t.coverage && (t.counted || t.zip_container)) ++l_.audit.extra_coverage;
        if (t.review && !t.coverage && (t.counted || t.zip_container)) ++l_.audit.extra_review;

        // An expanded archive is not reported as not counted, and it adds nothing to the PDF and
        // workbook sums.
        if (t.status == "archiveExpanded") return {};
        // The status alone decides here, not t.counted.
        if (t.status != "ok") {
            ++l_.not_counted_files;
            if (t.status == "provisional") ++l_.provisional_files;
            return {};
        }
        QM_TRY_VOID(add_pdf(record));
        const json::Value* xlsx = at(record, {"metrics", "xlsx"});
        if (xlsx && xlsx->is_object()) QM_TRY_VOID(add_workbook(record, *xlsx));
        return {};
    }

    // The map is sorted by each profile's JSON text, so the list has no duplicates and its order
    // does not depend on the order of the records. The profiles are moved out, so this is for one
    // call only.
    void finish() {
        for (auto& [key, profile] : profiles_) l_.audit.standard_grid_profiles.push_back(std::move(profile));
    }

private:
    Result<void> add_pdf(const json::Value& record) {
        // A page number of 0 still raises the file count; a missing or unusable one raises
        // nothing.
        if (auto pages = unsigned_at(record, {"metrics", "pdfPages"})) {
            ++l_.pdf.files;
            QM_TRY_VOID(add(l_.pdf.pages, *pages));
        }
        const json::Value* metrics = record.get("metrics");
        // Paper sizes are read whether or not there is a pdfPages value, with missing metrics
        // standing as JSON null.
        auto sizes = paper_sizes::PaperSizes::from_metrics(metrics ? *metrics : json::Value());
        if (!sizes.ok()) return err(neighbour(std::move(sizes).error()));
        // merge returns an optional error, so a value here means failure.
        if (auto merged = l_.paper_sizes.merge(*sizes)) return err(neighbour(std::move(*merged)));
        return {};
    }

    Result<void> add_workbook(const json::Value& record, const json::Value& xlsx) {
        WorkbookLedger& w = l_.xlsx;
        ++w.files;
        // A missing or unusable metric adds 0, in contrast to the page number below, where it is
        // an error.
        auto metric = [&](std::string_view key) { return unsigned_at(xlsx, {key}).value_or(0); };
        QM_TRY_VOID(add(w.populated_cells, metric("populatedCells")));
        QM_TRY_VOID(add(w.populated_rows, metric("populatedRows")));
        QM_TRY_VOID(add(w.formula_cells, metric("formulaCells")));
        QM_TRY_VOID(add(w.hidden_populated_cells, metric("hiddenPopulatedCells")));
        QM_TRY_VOID(add(w.worksheets, metric("worksheetCount")));
        QM_TRY_VOID(add(w.chartsheets, metric("chartsheetCount")));

        const json::Value* count = record.get("pageCount");
        // A workbook without a page count has already added its cells and sheets above; only the
        // page sums go without it.
        if (!count || !count->is_object()) {
            ++l_.audit.spreadsheets_without_pages;
            return {};
        }
        auto pages = unsigned_at(*count, {"pages"});
        if (!pages) return err(invalid(std::string(kInvalidPageCount)));
        const json::Value* basis = count->get("basis");
        BasisPages& b = l_.audit.spreadsheet_pages;
        // The basis selects the one counter that receives the pages. An unknown basis is an error,
        // so no pages drop out of the four sums unnoticed.
        std::uint64_t* slot = is_text(basis, "counted")     ? &b.counted
                              : is_text(basis, "rendered")  ? &b.rendered
                              : is_text(basis, "estimated") ? &b.estimated
                              : is_text(basis, "assigned")  ? &b.assigned
                                                            : nullptr;
        if (!slot) return err(invalid(std::string(kInvalidPageBasis)));
        QM_TRY_VOID(add(*slot, *pages));
        // These pages are already in their basis counter, so standard_grid_pages is a part of
        // spreadsheet_pages and not an addition to it.
        if (is_text(count->get("method"), "spreadsheet-standard-grid")) {
            ++l_.audit.standard_grid_files;
            QM_TRY_VOID(add(l_.audit.standard_grid_pages, *pages));
            json::Value profile = json::Value::object();
            const json::Value* version = count->get("methodVersion");
            const json::Value* p = count->get("profile");
            profile["methodVersion"] = version ? *version : json::Value();
            profile["profile"] = p ? *p : json::Value();
            std::string key = json::to_string(profile);
            // The key is the profile's whole JSON text, so fifty workbooks with the same version
            // and profile leave one entry.
            profiles_.insert_or_assign(std::move(key), std::move(profile));
        }
        return {};
    }

    ReportLedger& l_;
    const std::optional<std::string>& style_;
    bool images_uncounted_;
    std::map<std::string, json::Value> profiles_;
};

}  // namespace

// Applies the ledger's own terms to a single record, so the answer agrees with what
// audit.unresolved_files counts. The type table asks the same question in SQL through
// predicate::unresolved, so a change to the rule concerns both.
bool detail::needs_decision(const json::Value& record, const std::optional<std::string>& style, bool images_uncounted) {
    return terms_of(record, style, images_uncounted).unresolved;
}

}  // namespace quillmere::saved::report

namespace quillmere::saved {

Result<std::uint64_t> detail::count_column(const sqlite::Statement& st, int column) {
    const std::int64_t v = st.column_int64(column);
    // SQLite reads NULL as 0 through column_int64, so without the null test a missing count would
    // pass as 0.
    if (st.is_null(column) || v < 0) return err(invalid(std::string(report::kConversion)));
    return static_cast<std::uint64_t>(v);
}

Result<std::uint64_t> detail::sum_column(const sqlite::Statement& st, int column) {
    // The kept aggregates return the text 0 for a group without values, so an empty sum converts;
    // an empty text does not.
    auto v = report::parse_unsigned(st.column_text(column));
    if (!v) return err(invalid(std::string(report::kConversion)));
    return *v;
}

namespace {

using detail::count_column;
using detail::db;
using detail::sum_column;

// The per-type table of a reader's connection, in its TEMP schema: one row
// per file type in byte order of the type, with every column the type page
// reads. The sums are kept, and `fault` says which error summing the group
// would raise.
std::string types_table_sql(bool images_uncounted) {
    const std::string file(predicate::kFile);
    // The -> operator returns the number as JSON text, which the aggregates read exactly. A JSON
    // null comes back as the text null, and NULLIF makes it an SQL NULL that they skip.
    const std::string page = "NULLIF(payload -> '$.pageCount.pages','null')";
    const std::string pdf = "NULLIF(payload -> '$.metrics.pdfPages','null')";
    // A ZIP file without a page count stays out of the three page counters, columns c2 to c4.
    const std::string eligible = "(kind!='zip' OR json_extract(payload,'$.pageCount') IS NOT NULL)";
    // COALESCE turns a missing basis into 0. Without it the test could be NULL, its negation would
    // be NULL too, and an ok file without pages would be in neither the counted nor the uncounted
    // column.
    const std::string measured =
        "(outcome='ok' AND (COALESCE(json_extract(payload,'$.pageCount.basis') IN ('counted','rendered','estimated'),0) "
        "OR json_extract(payload,'$.metrics.pdfPages') IS NOT NULL))";
    const std::string qualified = "(outcome='ok' OR json_extract(payload,'$.pageCount.basis')='assigned')";
    // Gives each file its page number m, the basis b of that number and its populated cells x. A
    // qualified pageCount wins over metrics.pdfPages, which serves ok files only and stands as
    // counted: an ok file with 12 pages in pageCount and 10 in pdfPages gives m 12. A workbook
    // without a cell number gets the text 0, so count(x) still includes it.
    const std::string per_record =
        "SELECT kind,outcome,payload," + predicate::unresolved(images_uncounted) + " AS unresolved,CASE WHEN " + qualified +
        " AND " + page + " IS NOT NULL THEN " + page + " WHEN outcome='ok' THEN " + pdf + " END AS m,CASE WHEN " +
        qualified + " AND " + page + " IS NOT NULL THEN json_extract(payload,'$.pageCount.basis') WHEN outcome='ok' AND " +
        pdf +
        " IS NOT NULL THEN 'counted' END AS b,CASE WHEN outcome='ok' AND json_extract(payload,'$.metrics.xlsx') IS NOT "
        "NULL THEN COALESCE(NULLIF(payload -> '$.metrics.xlsx.populatedCells','null'),'0') END AS x FROM main.records WHERE " +
        file;
    // Rows of another basis yield NULL, which the sums skip.
    auto basis = [](std::string_view b) { return "CASE WHEN b='" + std::string(b) + "' THEN m END"; };
    auto kept = [](const std::string& v) { return "quillmere_u64_kept(" + v + ")"; };
    // The sums in the order the page's statement stepped them.
    const std::string fault = "quillmere_u64_fault(m," + basis("counted") + "," + basis("rendered") + "," +
                              basis("estimated") + "," + basis("assigned") + ",x)";
    // The position in this list becomes the column name, c0 onwards, and Reader::types reads the
    // columns by the same numbers. An entry that is added or moved has to be followed there and in
    // kFaultColumn.
    const std::string columns[] = {
        "kind",
        "count(*)",
        "sum(CASE WHEN " + eligible + " AND " + measured + " THEN 1 ELSE 0 END)",
        "sum(CASE WHEN " + eligible + " AND NOT " + measured + " THEN 1 ELSE 0 END)",
        "sum(CASE WHEN " + eligible +
            " AND outcome='ok' AND json_extract(payload,'$.metrics.pdfPages') IS NOT NULL AND "
            "json_extract(payload,'$.pageCount') IS NULL THEN 1 ELSE 0 END)",
        kept("m"),
        kept(basis("counted")),
        kept(basis("rendered")),
        kept(basis("estimated")),
        kept(basis("assigned")),
        "count(m)",
        "count(x)",
        kept("x"),
        "sum(CASE WHEN m IS NULL AND kind='zip' THEN 1 ELSE 0 END)",
        "sum(CASE WHEN m IS NULL AND kind!='zip' THEN 1 ELSE 0 END)",
        "sum(unresolved)",
        fault,
    };
    std::string s = "CREATE TEMP TABLE quillmere_read_types AS SELECT ";
    for (std::size_t i = 0; i < std::size(columns); ++i) s.append(i ? "," : "").append(columns[i]).append(" AS c" + std::to_string(i));
    // The rows are inserted in order of the type, so their rowids run 1, 2, 3 without gaps.
    // Reader::types uses them as page positions.
    s += " FROM (" + per_record + ") GROUP BY kind ORDER BY kind;";
    return s;
}

// The place of the fault entry in the column list of types_table_sql, counted from 0; it is the
// last one.
constexpr int kFaultColumn = 16;

}  // namespace

// Builds the per-type table once per connection, in the connection's own
// TEMP schema (see saved/query.h).
Result<void> Reader::index_types() {
    // A later call on the same connection finds the table and goes straight to the checkpoint.
    QM_TRY(bool built, detail::temp_has(connection, "table", "quillmere_read_types"));
    if (!built) {
        QM_TRY_VOID(report::register_kept_aggregates(connection));
        // The image setting becomes part of the SQL text, so the table keeps the value it was
        // built with.
        QM_TRY_VOID(detail::temp_exec(connection, types_table_sql(still_images_uncounted(settings()))));
    }
    return export_::checkpoint(control);
}

Result<report::ReportLedger> Reader::report() {
    report::ReportLedger ledger;
    if (info.summary) {
        // A summary field of the wrong type is passed over and the ledger keeps its default,
        // whereas recovery refuses such a field.
        if (const json::Value* finished = info.summary->get("discoveryFinished"); finished && finished->is_bool())
            ledger.discovery_finished = finished->as_bool();
        const json::Value* coverage = info.summary->get("discoveryCoverage");
        const std::string* text = coverage ? coverage->as_string() : nullptr;
        if (text && (*text == "complete" || *text == "partial" || *text == "discovering"))
            ledger.discovery_coverage = *text;
    }
    report::LedgerBuilder builder(ledger, info.source_path_style, still_images_uncounted(settings()));
    QM_TRY_VOID(each(false, [&](json::Value& record, std::int64_t) { return builder.add_record(record); }));
    builder.finish();
    return ledger;
}

Result<report::TypePage> Reader::types(std::uint64_t offset, std::uint32_t limit) {
    QM_TRY_VOID(export_::checkpoint(control));
    // The offset is bound below as a signed 64-bit integer, so anything above 2^63-1 has to be
    // refused before the cast.
    if (limit < 1 || limit > kMaxPageLimit || offset > kMaxOffset)
        return err(invalid(std::string(report::kInvalidTypePage)));
    QM_TRY_VOID(index_types());
    report::TypePage page;
    {
        QM_TRY(sqlite::Statement st, db(connection.prepare("SELECT count(*) FROM temp.quillmere_read_types")));
        QM_TRY_VOID(db(st.step_row()));
        QM_TRY(page.total, count_column(st, 0));
    }
    // Every group up to the end of the page is summed, those before the
    // offset included: the first fault among them ends the read as its
    // error would have.
    {
        QM_TRY(sqlite::Statement st, db(connection.prepare("SELECT c" + std::to_string(kFaultColumn) +
                                                           " FROM temp.quillmere_read_types WHERE rowid<=?1 AND c" +
                                                           std::to_string(kFaultColumn) +
                                                           " IS NOT NULL ORDER BY rowid LIMIT 1")));
        // With offset 20 this looks at rows 1 to 20; the rows of the page itself are checked in
        // the loop below.
        QM_TRY_VOID(db(st.bind_int64(1, static_cast<std::int64_t>(offset))));
        QM_TRY(sqlite::Step step, db(st.step()));
        if (step == sqlite::Step::Row) return err(report::sum_fault_error(st.column_int64(0)));
    }
    // Rowids without gaps let the offset be a plain comparison: offset 20 and limit 10 read rows
    // 21 to 30.
    QM_TRY(sqlite::Statement st, db(connection.prepare("SELECT * FROM temp.quillmere_read_types WHERE rowid>?1 ORDER BY "
                                                       "rowid LIMIT ?2")));
    QM_TRY_VOID(db(st.bind_int64(1, static_cast<std::int64_t>(offset))));
    QM_TRY_VOID(db(st.bind_int64(2, limit)));
    std::size_t bytes = 0;
    for (;;) {
        QM_TRY(sqlite::Step step, db(st.step()));
        if (step == sqlite::Step::Done) break;
        // Checked before the size limit, so a faulty group fails the read even when its row would
        // not have fitted on the page.
        if (!st.is_null(kFaultColumn)) return err(report::sum_fault_error(st.column_int64(kFaultColumn)));
        QM_TRY_VOID(export_::checkpoint(control));
        report::TypeCount t;
        t.extension = std::string(st.column_text(0));
        bytes += t.extension.size();
        // Only the type names count towards the limit. The first record is taken whatever its
        // size, so a page with rows to read never comes back empty; a later row that crosses the
        // limit is left for the next page.
        if (!page.records.empty() && bytes > kPageBytes) break;
        QM_TRY(t.files, count_column(st, 1));
        QM_TRY(t.page_counted_files, count_column(st, 2));
        QM_TRY(t.page_uncounted_files, count_column(st, 3));
        QM_TRY(t.page_profile_unknown_files, count_column(st, 4));
        QM_TRY(t.rollup.pages, sum_column(st, 5));
        QM_TRY(t.rollup.counted, sum_column(st, 6));
        QM_TRY(t.rollup.rendered, sum_column(st, 7));
        QM_TRY(t.rollup.estimated, sum_column(st, 8));
        QM_TRY(t.rollup.assigned, sum_column(st, 9));
        QM_TRY(t.rollup.measured, count_column(st, 10));
        QM_TRY(t.rollup.spreadsheets, count_column(st, 11));
        QM_TRY(t.rollup.cells, sum_column(st, 12));
        // Together with measured and excluded this adds up to files: each file has a page number,
        // or is a ZIP file without one, or is another file without one.
        QM_TRY(t.rollup.containers, count_column(st, 13));
        QM_TRY(t.rollup.excluded, count_column(st, 14));
        QM_TRY(t.rollup.unresolved_files, count_column(st, 15));
        page.records.push_back(std::move(t));
    }
    // Uses the number of records taken and not the limit, because the size limit may have ended
    // the page early.
    page.next_offset = detail::next_offset(offset, page.records.size(), page.total);
    return page;
}

}  // namespace quillmere::saved
