/*
 * Reads, writes and applies a user's correction of a saved file's page count, and checks that a
 * stored correction still fits the record carrying it. Text or a JSON value becomes a
 * `Correction`; `changed` turns that and a result into the corrected record.
 * `validate_annotations` runs `changed` again on the stored earlier result and compares the
 * outcome with the record, so a change to what `changed` writes also decides which saved records
 * are accepted. The remaining functions answer questions about one record, apart from `record`,
 * which loads a row through the reader's connection.
 */
#include "saved/corrections.h"

#include "saved/validation.h"

namespace quillmere::saved::corrections {

namespace {

Err<Error> fail(std::string_view message) { return err(invalid(std::string(message))); }

// A null pointer or a value that is not text counts as no match, so callers pass the result of
// `get` without testing it first.
bool is_text(const json::Value* v, std::string_view text) {
    const std::string* s = v ? v->as_string() : nullptr;
    return s && *s == text;
}

// The member `key` of the object member `outer` (null when either is missing).
const json::Value* nested(const json::Value& record, std::string_view outer, std::string_view key) {
    const json::Value* object = record.get(outer);
    return object ? object->get(key) : nullptr;
}

// The lower-case extension of the record's "relativePath" (empty when it
// has none or is not text).
std::string extension_of(const json::Value& record) {
    const json::Value* relative = record.get("relativePath");
    return relative && relative->is_string() ? query_kind(*relative->as_string()) : std::string();
}

// The keys a stored correction must agree on with the result it replaced.
constexpr std::string_view kComparedKeys[] = {"relativePath", "recordType", "kind",     "archive",   "status",
                                              "metrics",      "wordCount",  "pageCount", "warnings", "coverageIssue"};

// "pages" bound inside the correction record, so that an error read from
// text carries the position of the value.
struct PagesSlot {
    std::uint64_t value = 0;
    static json::Outcome read_json(json::Reader in, PagesSlot& out) {
        json::Value v;
        QM_TRY_VOID(in.read_value(v));
        // `assigned_pages` sees a bare value and returns its error without a position; `in.error`
        // rebuilds the message with the reader's place in the text.
        auto pages = assigned_pages(v);
        if (!pages.ok()) return err(in.error(std::move(pages).error().message));
        out.value = *pages;
        return {};
    }
};

// An absent result passes. A present one must be an object without annotations of its own, which
// keeps the saved history one level deep.
Result<void> check_nested(const json::Value* result) {
    if (!result) return {};
    if (!result->is_object() || result->get("originalResult") || result->get("correctionResult") ||
        result->get("correction"))
        return fail(kNestedOriginal);
    return validate_record(*result);
}

template <class T>
Result<T> json_result(json::ReadResult<T> r) {
    if (!r.ok()) return err(from_json(std::move(r).error()));
    return std::move(r).value();
}

}  // namespace

// ---------------------------------------------------------------- the correction

json::ReadResult<std::uint64_t> assigned_pages(const json::Value& value) {
    std::optional<std::uint64_t> n;
    if (const std::string* s = value.as_string()) {
        std::uint64_t acc = 0;
        bool ok = !s->empty();
        for (char c : *s) {
            const auto digit = static_cast<std::uint64_t>(c - '0');
            // Tests before multiplying, so `acc` cannot overflow. With `acc` at
            // 922337203685477580, digit 7 passes and gives exactly the limit, while digit 8 lowers
            // the quotient to 922337203685477579 and is refused. The character tests come first
            // because `digit` is meaningless for a non-digit.
            if (c < '0' || c > '9' || acc > (kMaxAssignedPages - digit) / 10) {
                ok = false;
                break;
            }
            acc = acc * 10 + digit;
        }
        if (ok) n = acc;
    } else if (value.is_integer()) {
        n = value.as_u64();
    }
    // Zero gets through the digit loop, as in "0" or "000", and is refused here; so is a JSON
    // integer above the limit, which the loop never saw. Leading zeros are harmless: "007" gives
    // 7.
    if (!n || *n < 1 || *n > kMaxAssignedPages) return err(json::Error{std::string(kAssignedPages), std::nullopt});
    return *n;
}

json::Outcome Correction::read_json(json::Reader in, Correction& out) {
    // The order must match `Correction::Kind`, because the index of the matched tag is cast to the
    // enum below.
    static constexpr std::string_view kKinds[] = {"assigned", "uncounted", "reviewed"};
    PagesSlot pages;
    std::size_t chosen = 0;
    QM_TRY_VOID(in.tagged("kind", "internally tagged enum Correction", kKinds, [&](std::size_t variant, json::Record& rec) {
        chosen = variant;
        if (variant == 0) rec.name("Correction::Assigned").field("pages", pages);
        else if (variant == 1) rec.name("Correction::Uncounted");
        else rec.name("Correction::Reviewed");
    }));
    out.kind = static_cast<Kind>(chosen);
    // The other kinds carry 0 pages, so a correction read from JSON compares equal to one built by
    // `uncounted()` or `reviewed()`.
    out.pages = out.kind == Kind::Assigned ? pages.value : 0;
    return {};
}

void Correction::write_json(json::Writer& w) const {
    // Indexed by the enum value, so the order must follow `Kind` here too.
    static constexpr std::string_view kNames[] = {"assigned", "uncounted", "reviewed"};
    w.begin_object();
    w.key("kind").string(kNames[static_cast<std::size_t>(kind)]);
    if (kind == Kind::Assigned) w.key("pages").u64(pages);
    w.end_object();
}

json::Value Correction::to_json_value() const { return json::to_value(*this); }

Result<Correction> correction_from_text(std::string_view text) { return json_result(json::from_text<Correction>(text)); }

Result<std::optional<Correction>> optional_correction_from_text(std::string_view text) {
    return json_result(json::from_text<std::optional<Correction>>(text));
}

Result<Correction> correction_from_value(const json::Value& value) {
    return json_result(json::from_value<Correction>(value));
}

// ---------------------------------------------------------------- records

Result<json::Value> changed(json::Value record, const Correction& correction) {
    // Returns before the file checks, so a folder or ZIP record can be marked reviewed although
    // its pages cannot be changed.
    if (correction.kind == Correction::Kind::Reviewed) return record;
    const json::Value* kind = record.get("kind");
    // A record without "recordType" is refused, but one without "kind" passes this test.
    if (!is_text(record.get("recordType"), "file") || is_text(kind, "directory") || is_text(kind, "entry") ||
        is_text(record.get("status"), "archiveExpanded") || extension_of(record) == "zip")
        return fail(kNotChangeable);
    // `Correction` can be built directly with any count, so the range is tested again here and not
    // only when reading JSON.
    if (correction.kind == Correction::Kind::Assigned &&
        (correction.pages < 1 || correction.pages > kMaxAssignedPages))
        return fail(kAssignedPages);

    // Assigned records get this status too, so `measured` answers false for them even though
    // "pageCount" is an object.
    record["status"] = json::Value("unsupported");
    record["metrics"] = json::Value();
    record["warnings"] = json::Value::array();
    record["coverageIssue"] = json::Value(false);
    if (correction.kind == Correction::Kind::Assigned) {
        json::Value count = json::Value::object();
        count["pages"] = json::Value(correction.pages);
        count["basis"] = json::Value("assigned");
        count["method"] = json::Value(kAssignedMethod);
        count["methodVersion"] = json::Value(kAssignedMethodVersion);
        count["profile"]["kind"] = json::Value("file");
        count["profile"]["version"] = json::Value(std::uint64_t{1});
        count["supporting"]["measurementAvailable"] = json::Value(false);
        count["supporting"]["chosenByUser"] = json::Value(true);
        count["limitations"].push_back(json::Value(kAssignedLimitation));
        record["pageCount"] = std::move(count);
    } else {
        record["pageCount"] = json::Value();
    }
    return record;
}

Result<void> validate_annotations(const json::Value& record) {
    const json::Value* original = record.get("originalResult");
    const json::Value* baseline = record.get("correctionResult");
    const json::Value* stored = record.get("correction");
    QM_TRY_VOID(check_nested(original));
    QM_TRY_VOID(check_nested(baseline));
    if (baseline && !stored) return fail(kBaselineWithoutCorrection);
    // An original result may stand without a correction; a baseline may not.
    if (!stored) return {};
    QM_TRY(Correction correction, correction_from_value(*stored));
    if (!original) return fail(kCorrectionLacksOriginal);
    // The baseline, where present, is the result the correction was applied to, so it goes before
    // the original. For example, if the original had 12 pages and the correction assigns 5, the
    // record must show status "unsupported" and 5 assigned pages; a "pageCount" with 6 is a
    // mismatch.
    QM_TRY(json::Value expected, changed(baseline ? *baseline : *original, correction));
    static const json::Value kNull;
    // A record without "kind" is a file: the store gives a record its kind
    // but keeps the results it carries as they came.
    static const json::Value kFile("file");
    for (std::string_view key : kComparedKeys) {
        // An absent key equals an explicit null, so leaving out "metrics" matches the null that
        // `changed` writes.
        const json::Value& missing = key == "kind" ? kFile : kNull;
        const json::Value* a = record.get(key);
        const json::Value* b = expected.get(key);
        if (!((a ? *a : missing) == (b ? *b : missing))) return fail(kCorrectionMismatch);
    }
    return {};
}

json::Value raw(const json::Value& record) {
    json::Value plain = record;
    // A value that is not an object is returned as it came.
    if (json::Value::Object* object = plain.as_object()) {
        for (std::string_view key : {"originalResult", "correctionResult", "correction", "recordIndex"}) {
            auto it = object->find(key);
            if (it != object->end()) object->erase(it);
        }
    }
    return plain;
}

Result<json::Value> record(Reader& reader, std::int64_t index) {
    if (index < 0) return fail(kInvalidRecordIndex);
    auto st = reader.connection.prepare("SELECT payload FROM records WHERE seq=?1");
    if (!st.ok()) return err(from_db(std::move(st).error()));
    if (auto bound = st->bind_int64(1, index); !bound.ok()) return err(from_db(std::move(bound).error()));
    // Must come before the column is read; a missing row ends the call here.
    QM_TRY_VOID(record_row(*st, index));
    QM_TRY(json::Value value, parse_record(st->column_text(0), index));
    QM_TRY_VOID(validate_record(value));
    return value;
}

// The result refers into `record`, so the caller must keep that record alive and unmodified while
// using it.
const json::Value& measurement_base(const json::Value& record) {
    if (!record.get("correction")) return record;
    if (const json::Value* baseline = record.get("correctionResult")) return *baseline;
    if (const json::Value* original = record.get("originalResult")) return *original;
    return record;
}

bool measured(const json::Value& record) {
    if (!is_text(record.get("status"), "ok")) return false;
    const json::Value* count = record.get("pageCount");
    if (count && count->is_object()) return true;
    const json::Value* pdf_pages = nested(record, "metrics", "pdfPages");
    // Zero pages count as measured; only a negative or non-integer value does not.
    return pdf_pages && pdf_pages->is_integer() && !pdf_pages->is_negative_integer();
}

bool uncounted_rule(const json::Value& record) {
    if (!is_text(record.get("status"), "unsupported")) return false;
    const json::Value* warnings = record.get("warnings");
    const json::Value::Array* list = warnings ? warnings->as_array() : nullptr;
    if (!list) return false;
    // The whole warning must match: for extension "log" it is "Extension .log: pages uncounted by
    // rule". An applied assigned or uncounted correction empties the warnings, so the answer then
    // becomes false.
    const std::string rule = "Extension ." + extension_of(record) + ": pages uncounted by rule";
    for (const json::Value& w : *list)
        if (is_text(&w, rule)) return true;
    return false;
}

// Looks at the kind alone; whether the correction fits its record is left to
// `validate_annotations`.
bool resolved(const json::Value& record) {
    const json::Value* kind = nested(record, "correction", "kind");
    return is_text(kind, "assigned") || is_text(kind, "uncounted") || is_text(kind, "reviewed");
}

}  // namespace quillmere::saved::corrections
