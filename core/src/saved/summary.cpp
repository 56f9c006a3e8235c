/*
 * Folds saved records one by one into running totals and renders them as a summary JSON object.
 * `summarize` walks the `records` table in ascending seq and feeds each parsed payload to `push`,
 * which validates it, adds it to a copy of the counters and commits only after the last step that
 * can fail. `finish` then consumes the accumulator and writes the keys. Paper sizes and duplicates
 * sit outside the copied counters, so they are touched only at the commit.
 */
#include "saved/summary.h"

#include <limits>
#include <optional>

#include "saved/validation.h"

namespace quillmere::saved {

namespace summary {

namespace {

bool is_text(const json::Value* v, std::string_view text) {
    const std::string* s = v ? v->as_string() : nullptr;
    return s && *s == text;
}

bool is_any(std::string_view value, std::initializer_list<std::string_view> names) {
    for (std::string_view n : names)
        if (value == n) return true;
    return false;
}

// The member reached by following `keys` from `root`; null when any step is
// missing or not an object.
const json::Value* at(const json::Value& root, std::initializer_list<std::string_view> keys) {
    const json::Value* v = &root;
    for (std::string_view k : keys) {
        v = v->get(k);
        if (!v) return nullptr;
    }
    return v;
}

// A JSON integer in 0..2^64-1.
std::optional<std::uint64_t> non_negative(const json::Value* v) {
    if (!v || !v->is_integer()) return std::nullopt;
    return v->as_u64();
}

Result<void> add(std::uint64_t& counter, std::uint64_t amount) {
    // Comparing with max - amount keeps the test itself from wrapping: a counter at max - 1 may
    // still take 1 and reach max, while one already at max is refused and left unchanged.
    if (counter > std::numeric_limits<std::uint64_t>::max() - amount)
        return err(invalid(std::string(kAggregateOverflow)));
    counter += amount;
    return {};
}

Error neighbour(std::string message) { return invalid(std::move(message)); }

}  // namespace

Result<void> SummaryAccumulator::push(const json::Value& record) {
    QM_TRY_VOID(validate_record(record));
    // Validation has just proved that status is text and warnings an array, which is why this line
    // and the warnings test below dereference without checks.
    const std::string& status = *record.get("status")->as_string();
    const json::Value* kind_value = record.get("kind");
    const std::string_view kind = kind_value && kind_value->is_string() ? std::string_view(*kind_value->as_string())
                                                                       : std::string_view("file");
    // A missing or non-text kind reads as "file" above, and "archive" is not excluded here, so an
    // archive's own file record counts as a document.
    const bool document = is_text(record.get("recordType"), "file") && kind != "entry" && kind != "directory";
    const bool ok = status == "ok";

    // Everything below works on a copy that replaces the totals only once
    // every step has passed.
    Counters next = counters_;
    if (auto recorded = next.ledger.record(record); !recorded.ok()) return err(neighbour(std::move(recorded).error()));
    if (document) {
        QM_TRY_VOID(add(next.files, 1));
        if (auto counted = next.words.record(record); !counted.ok()) return err(neighbour(std::move(counted).error()));
    }

    // The status exemptions belong to the kind test alone: an archive with status archiveExpanded
    // is no issue by itself, but becomes one when its coverageIssue is true.
    const json::Value* coverage = record.get("coverageIssue");
    const bool coverage_issue =
        (is_any(kind, {"entry", "archive", "directory"}) && status != "archiveExpanded" && status != "skippedLink") ||
        (coverage && coverage->as_bool() == true) || is_text(record.get("recordType"), "discoveryIssue");
    if (coverage_issue) QM_TRY_VOID(add(next.coverage_issues, 1));

    // The outcome count is applied last; only its overflow is tested here.
    auto outcome = next.outcomes.find(status);
    // A status not seen before has no entry and starts from zero, so only an existing count can be
    // full.
    if (outcome != next.outcomes.end() && outcome->second == std::numeric_limits<std::uint64_t>::max())
        return err(invalid(std::string(kAggregateOverflow)));

    if (document) {
        const json::Value* correction = at(record, {"correction", "kind"});
        const bool settled = is_text(correction, "assigned") || is_text(correction, "reviewed") ||
                             is_text(correction, "uncounted");
        const bool warned = record.get("warnings")->size() > 0;
        // An assigned, reviewed or uncounted correction settles a record. Otherwise one warning is
        // enough even with status ok, and without warnings "damaged" needs review while
        // "unsupported" does not.
        if (!settled && (warned || !is_any(status, {"ok", "archiveExpanded", "unsupported"})))
            QM_TRY_VOID(add(next.review_items, 1));
    }

    if (ok) {
        const json::Value* media = at(record, {"metrics", "media"});
        const json::Value* profile_kind = at(record, {"pageCount", "profile", "kind"});
        const json::Value* basis = at(record, {"pageCount", "basis"});
        const bool verified = !(media && !media->is_null()) && !is_text(profile_kind, "officeNativePages") &&
                              !is_text(profile_kind, "officeRendered") && !is_text(basis, "assigned") &&
                              !is_text(basis, "estimated");
        if (verified) QM_TRY_VOID(add(next.verified_documents, 1));
        // Pages and cells are summed for ok records that carry them, whether or not the record
        // passed the verified test.
        if (auto pages = non_negative(at(record, {"metrics", "pdfPages"}))) QM_TRY_VOID(add(next.verified_pdf_pages, *pages));
        if (auto cells = non_negative(at(record, {"metrics", "xlsx", "populatedCells"})))
            QM_TRY_VOID(add(next.verified_populated_cells, *cells));
    }

    paper_sizes::PaperSizes breakdown;
    if (document && ok) {
        static const json::Value kNull;
        const json::Value* metrics = record.get("metrics");
        auto sizes = paper_sizes::PaperSizes::from_metrics(metrics ? *metrics : kNull);
        if (!sizes.ok()) return err(neighbour(std::move(sizes).error()));
        breakdown = std::move(sizes).value();
    }

    std::optional<std::string> hash;
    // Only the length is tested, 64 being the number of hex digits of a SHA-256; any other length
    // leaves the record without a hash instead of failing it.
    if (const json::Value* sha = record.get("contentSha256"); sha && sha->is_string() && sha->as_string()->size() == 64)
        hash = *sha->as_string();
    std::optional<std::uint64_t> size;
    // size is read only when sizeBytes is missing or null, since validation has refused any other
    // unusable value.
    if (const json::Value* bytes = record.get("sizeBytes"); non_negative(bytes)) size = non_negative(bytes);
    else size = non_negative(record.get("size"));

    // Cannot overflow: a breakdown sums to the record's pdfPages, and the
    // sum of those already fitted into verified_pdf_pages. Folding past the
    // label bound moves counts and keeps that sum.
    (void)paper_sizes_.merge(breakdown);
    // From the merge above on, nothing is returned as an error; this outcome was tested for room
    // earlier, so the increment cannot wrap.
    ++next.outcomes[status];
    counters_ = std::move(next);
    duplicates_.add_parts(ok, hash, size);
    return {};
}

json::Value SummaryAccumulator::finish(bool partial, bool duplicate_check_requested) && {
    // One flag drives both the status and the duplicate summary, so a single coverage issue marks
    // both incomplete even when the caller passed `partial` as false.
    const bool incomplete = partial || counters_.coverage_issues > 0;
    json::Value out = json::Value::object();
    out["recordType"] = json::Value("summary");
    out["schemaVersion"] = json::Value(std::uint64_t{1});
    out["status"] = json::Value(incomplete ? "partial" : "complete");
    out["files"] = json::Value(counters_.files);
    out["verifiedDocuments"] = json::Value(counters_.verified_documents);
    out["verifiedPdfPages"] = json::Value(counters_.verified_pdf_pages);
    out["paperSizes"] = paper_sizes_.to_json_value();
    out["verifiedPopulatedCells"] = json::Value(counters_.verified_populated_cells);
    out["pageCounts"] = counters_.ledger.to_json_value();
    out["wordCounts"] = counters_.words.to_json();
    out["coverageIssues"] = json::Value(counters_.coverage_issues);
    json::Value outcomes = json::Value::object();
    for (const auto& [status, count] : counters_.outcomes) outcomes[status] = json::Value(count);
    out["outcomes"] = std::move(outcomes);
    out["reviewItems"] = json::Value(counters_.review_items);
    out["duplicates"] = json::to_value(duplicates_.summary(duplicate_check_requested, incomplete));
    std::vector<std::string> warnings;
    paper_sizes_.warn(warnings);
    if (!warnings.empty()) out["warnings"] = json::to_value(warnings);
    return out;
}

}  // namespace summary

namespace import {

Result<json::Value> summarize(sqlite::Connection& connection, bool partial, bool duplicate_check_requested) {
    auto st = connection.prepare("SELECT seq,payload FROM records ORDER BY seq");
    if (!st.ok()) return err(from_db(std::move(st).error()));
    summary::SummaryAccumulator totals;
    for (;;) {
        auto step = st->step();
        if (!step.ok()) return err(from_db(std::move(step).error()));
        if (*step == sqlite::Step::Done) break;
        // The column view holds only until the next step; the record lives inside this iteration
        // and is folded in before the statement moves on.
        auto record = parse_record(st->column_text(1), st->column_int64(0));
        if (!record.ok()) return err(std::move(record).error());
        QM_TRY_VOID(totals.push(*record));
    }
    return std::move(totals).finish(partial, duplicate_check_requested);
}

}  // namespace import

}  // namespace quillmere::saved
