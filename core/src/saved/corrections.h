// A user's correction of one saved file and the record rules around it.
//
// A correction assigns a file's page count by hand, declares it uncounted or
// marks it reviewed. A corrected saved record keeps what it said before in
// annotations: "originalResult" (the result before the first correction or
// retry replaced it), "correctionResult" (the result the correction in force
// replaced, only where it differs from the original) and "correction" (the
// correction in force). Every saved record written or read passes
// validate_annotations, so a stored correction always agrees with the result
// it was applied to.
//
// Nothing here touches a file except `record`, which reads one row of a
// reader's private snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "saved/saved.h"

namespace quillmere::saved::corrections {

// Messages, kept together.
inline constexpr std::string_view kNestedOriginal = "Invalid or nested original result";
inline constexpr std::string_view kBaselineWithoutCorrection = "Undo baseline without a correction";
inline constexpr std::string_view kCorrectionLacksOriginal = "Saved correction lacks its original result";
inline constexpr std::string_view kCorrectionMismatch = "Saved correction does not match its original result";
inline constexpr std::string_view kNotChangeable = "Change individual files, not folders or ZIP containers";
inline constexpr std::string_view kAssignedPages = "Pages must be a positive signed 64-bit integer";
inline constexpr std::string_view kInvalidRecordIndex = "Invalid record index";

// The largest assignable page count, 2^63 - 1.
inline constexpr std::uint64_t kMaxAssignedPages = 9223372036854775807ull;

// The assigned page count's fixed texts.
inline constexpr std::string_view kAssignedMethod = "user-assignment";
inline constexpr std::string_view kAssignedMethodVersion = "quillmere-correction/1";
inline constexpr std::string_view kAssignedLimitation = "Assigned by you; the file was not measured";

struct Correction {
    enum class Kind : std::uint8_t { Assigned, Uncounted, Reviewed };
    Kind kind = Kind::Reviewed;
    std::uint64_t pages = 0;  // Assigned only

    static Correction assigned(std::uint64_t pages) { return Correction{Kind::Assigned, pages}; }
    static Correction uncounted() { return Correction{Kind::Uncounted, 0}; }
    static Correction reviewed() { return Correction{Kind::Reviewed, 0}; }
    bool operator==(const Correction&) const = default;

    // The reading rules: an object tagged by "kind" ("assigned" with
    // "pages", "uncounted", "reviewed"; no other key), or the array form
    // [kind, fields...]. Errors are the JSON reader's.
    static json::Outcome read_json(json::Reader in, Correction& out);
    // The written form: {"kind":..} and, for assigned, "pages" as a number.
    void write_json(json::Writer& w) const;
    json::Value to_json_value() const;
};

// "pages" of an assignment: a text of one or more ASCII digits, or a
// non-negative JSON integer; 1 to 2^63 - 1. Otherwise kAssignedPages.
json::ReadResult<std::uint64_t> assigned_pages(const json::Value& value);

// The readers. The whole text must be one JSON value; errors are the store's
// JSON errors (kind Json) carrying the reader's text. Callers bound the text
// first (4096 bytes).
Result<Correction> correction_from_text(std::string_view text);
// The application's form: the literal null is no correction (undo).
Result<std::optional<Correction>> optional_correction_from_text(std::string_view text);
// A stored "correction" annotation.
Result<Correction> correction_from_value(const json::Value& value);

// The record that applying `correction` to `record` gives: unchanged for
// Reviewed; for the others the record must be a changeable file (else
// kNotChangeable) and gets status "unsupported", no metrics, no warnings, no
// coverage issue and the assigned page count or none. Other keys stay.
Result<json::Value> changed(json::Value record, const Correction& correction);

// Consistency of the three annotations; nested results are checked with
// validate_record. The first failing rule's error.
Result<void> validate_annotations(const json::Value& record);

// A copy of the record without "originalResult", "correctionResult",
// "correction" and "recordIndex".
json::Value raw(const json::Value& record);

// The stored record with seq `index`, parsed and validated. A negative index
// fails with kInvalidRecordIndex, a missing row with "No saved record N".
// Uses the reader's connection; tests no control.
Result<json::Value> record(Reader& reader, std::int64_t index);

// The result that a new measurement of this file replaces: without a
// correction the record itself, else "correctionResult", else
// "originalResult", else the record itself.
const json::Value& measurement_base(const json::Value& record);

// Status "ok" with a page count object or a non-negative "pdfPages".
bool measured(const json::Value& record);

// Status "unsupported" with the warning "Extension .{ext}: pages uncounted
// by rule" for the record's lower-case extension.
bool uncounted_rule(const json::Value& record);

// "/correction/kind" is one of the three kinds: the file needs no review.
bool resolved(const json::Value& record);

}  // namespace quillmere::saved::corrections
