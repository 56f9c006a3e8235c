/*
 * Checks saved records for inner consistency and for agreement with the chosen spreadsheet
 * counting profile. `validate_record` settles the basic shape first, then hands the page count,
 * metrics and place to narrower checks that rely on that shape; the first broken rule ends the
 * work with its error. The route checks compare how a workbook was counted with the profile, and
 * over a whole database an SQL filter picks the candidate rows before the same checks run on each.
 * The remaining functions recognise uncounted still images and turn stored paths into query form.
 */
#include "saved/validation.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>

#include "media.h"
#include "office_render.h"
#include "pages.h"
#include "paper_sizes.h"
#include "policies.h"
#include "saved/location.h"
#include "words.h"
#include "xlsx/counting.h"

namespace quillmere::saved {

namespace {

Error json_error(json::Error e) { return from_json(std::move(e)); }

Err<Error> fail(std::string_view message) { return err(invalid(std::string(message))); }

// "present": the key exists with a value other than null.
const json::Value* present(const json::Value* object, std::string_view key) {
    // A null object is accepted so that a lookup can be chained onto a member that may itself be
    // missing, as with pdfPages inside an absent metrics.
    if (!object) return nullptr;
    const json::Value* v = object->get(key);
    return v && !v->is_null() ? v : nullptr;
}

bool absent_or_null(const json::Value& record, std::string_view key) { return present(&record, key) == nullptr; }

bool is_text(const json::Value* v, std::string_view text) {
    const std::string* s = v ? v->as_string() : nullptr;
    return s && *s == text;
}

// An "integer": a non-negative whole number within unsigned 64 bits.
bool unsigned_integer(const json::Value* v) { return v && v->is_integer() && v->as_u64().has_value(); }

// Unlike `present`, this returns a final member that holds JSON null, so a caller for whom null
// means "missing" has to test for it.
const json::Value* at_path(const json::Value* v, std::initializer_list<std::string_view> keys) {
    for (auto k : keys) {
        if (!v) return nullptr;
        v = v->get(k);
    }
    return v;
}

// The record's name: the last archive entry when it is text, else the
// relative path.
std::string_view record_name(const json::Value& record) {
    const json::Value* entries = at_path(&record, {"archive", "entries"});
    // For entries ["inner.zip", "a/b.pdf"] the name is "a/b.pdf", so the extension rules judge the
    // innermost file and not the archive around it.
    if (entries && entries->is_array() && entries->size() > 0) {
        const json::Value* last = entries->at(entries->size() - 1);
        if (last && last->is_string()) return *last->as_string();
    }
    const json::Value* relative = record.get("relativePath");
    return relative && relative->is_string() ? std::string_view(*relative->as_string()) : std::string_view();
}

// The extension of a name: after the last "." of its last "/" component,
// when that "." is not the component's first character.
std::optional<std::string_view> name_extension(std::string_view name) {
    // The folder part is cut off first so that a dot in it is not taken for an extension:
    // "docs.v2/readme" has none, ".profile" has none, and "a.tar.gz" gives "gz". A name ending in
    // a dot gives an empty extension, which is not the same as none.
    std::size_t slash = name.rfind('/');
    std::string_view component = slash == std::string_view::npos ? name : name.substr(slash + 1);
    std::size_t dot = component.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return component.substr(dot + 1);
}

// Only A to Z are folded, byte by byte and without the locale; bytes of non-ASCII letters must
// match exactly.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// A still image read under an image profile that leaves still images
// uncounted: decoded and proved readable, so "ok", with neither a page count
// nor metrics. TIFF pages are counted under every profile.
bool still_image_file(const json::Value& record, std::string_view name) {
    // A missing kind passes, so a plain file record need not carry one; only the three named kinds
    // are turned away.
    const json::Value* kind = record.get("kind");
    if (!is_text(record.get("recordType"), "file") || is_text(kind, "directory") || is_text(kind, "entry") ||
        is_text(kind, "archive"))
        return false;
    std::optional<std::string_view> extension = name_extension(name);
    return extension && std::any_of(std::begin(kStillImageKinds), std::end(kStillImageKinds),
                                    [&](std::string_view kind) { return equals_ignore_ascii_case(*extension, kind); });
}

// The closed set of statuses a record may have. The size is written out, so it must change with
// the list: too small does not compile, and too large adds empty names that an empty status would
// match.
constexpr std::array<std::string_view, 16> kOutcomes = {
    "ok",           "provisional", "passwordRequired", "damaged",    "unsupported",       "inaccessible",
    "skippedLink",  "cloudOnly",   "resourceLimit",    "timeout",    "cancelled",         "unstarted",
    "changedDuringRead", "archiveExpanded", "workerFailed", "parserUnavailable"};

bool one_of(std::string_view value, std::initializer_list<std::string_view> names) {
    for (auto n : names)
        if (value == n) return true;
    return false;
}

// The rule that routed a source-text count: the scan writes it into the
// count's profile; files stored earlier may carry it in the supporting facts.
const json::Value* routing_rule(const json::Value& count) {
    if (const json::Value* rule = at_path(&count, {"profile", "extensionRule"})) return rule;
    return at_path(&count, {"supporting", "extensionRule"});
}

// Rules 15 to 17 and 18 for a count that names an extension rule.
Result<void> check_extension_rule(const json::Value& record, const json::Value& count, bool assignment,
                                  std::string_view name) {
    // An assignment keeps its rule under profile.rule, a routed source-text count under
    // extensionRule. A missing rule is passed to the decoder as JSON null.
    const json::Value* stored = assignment ? at_path(&count, {"profile", "rule"}) : routing_rule(count);
    static const json::Value kNull;
    auto rule = json::from_value<policies::ExtensionRule>(stored ? *stored : kNull);
    if (!rule.ok()) return err(json_error(std::move(rule).error()));
    // The rule is wrapped in a profile of its own so that the profile's normalisation can judge it
    // alone.
    policies::ExtensionProfile single;
    single.version = 1;
    single.rules.push_back(*rule);
    auto normal = single.normalized();
    if (!normal.ok()) return err(invalid(std::string(normal.error())));
    std::optional<std::string_view> extension = name_extension(name);
    // The stored rule must already be in normal form: normalising has to give back exactly that
    // one rule. The file's extension is then matched without regard to case, so "NOTES.TXT" fits a
    // rule for "txt".
    if (normal->rules.size() != 1 || !(normal->rules[0] == *rule) || !extension ||
        !equals_ignore_ascii_case(*extension, rule->extension))
        return fail(msg::kRuleMismatch);
    if (!assignment) {
        // A routed count must agree with its rule in every fact listed here, and must stand
        // without metrics; one differing fact is reported as the same rule mismatch.
        const json::Value* version = at_path(&count, {"profile", "version"});
        bool ok = rule->handling.kind == policies::ExtensionHandling::Kind::SourceText &&
                  is_text(count.get("method"), "source-text-layout") && is_text(count.get("basis"), "estimated") &&
                  is_text(count.get("methodVersion"), "quillmere-source-text/1") &&
                  is_text(at_path(&count, {"profile", "kind"}), "sourceText") && version && version->as_u64() == 1u &&
                  absent_or_null(record, "metrics");
        if (!ok) return fail(msg::kRuleMismatch);
    }
    return {};
}

// Rule 19: a ZIP container is counted only under an explicit zip rule.
bool zip_rule_explicit(const json::Value& count, bool assignment) {
    // Two kinds of count can carry a zip rule. An assigned count may use any handling, while an
    // estimated source-text count must also have a rule whose handling is source text.
    const json::Value* rule_value = nullptr;
    bool estimated = false;
    if (assignment && is_text(count.get("basis"), "assigned")) {
        rule_value = at_path(&count, {"profile", "rule"});
    } else if (is_text(count.get("method"), "source-text-layout") && is_text(count.get("basis"), "estimated")) {
        rule_value = routing_rule(count);
        estimated = true;
    }
    if (!rule_value || rule_value->is_null()) return false;
    auto rule = json::from_value<policies::ExtensionRule>(*rule_value);
    // The rule has to say "zip" in lower case, although the caller matches the file's own
    // extension in any case.
    if (!rule.ok() || rule->extension != "zip") return false;
    return !estimated || rule->handling.kind == policies::ExtensionHandling::Kind::SourceText;
}

// Rules 8 to 19.
Result<void> check_page_count(const json::Value& record, const json::Value& count_value, std::string_view status,
                              std::string_view name) {
    // The decoded count serves the typed checks, while the raw JSON is kept beside it for the
    // profile and supporting members read below.
    auto read = json::from_value<pages::PageCount>(count_value);
    if (!read.ok()) return err(json_error(std::move(read).error()));
    const pages::PageCount& count = *read;
    if (auto problem = count.validate()) return err(invalid(std::string(*problem)));
    // Under any status but ok a page count is accepted only when its basis is assigned; an
    // estimated count on a "damaged" record fails here.
    if (status != "ok" && !is_text(count_value.get("basis"), "assigned")) return fail(msg::kUnverifiedQualified);
    const json::Value* kind = record.get("kind");
    if (!is_text(record.get("recordType"), "file") || is_text(kind, "directory") || is_text(kind, "entry"))
        return fail(msg::kFolderPageCount);

    std::optional<std::string_view> extension = name_extension(name);
    // An office count must come from the file it is stored with. The conditions are chained
    // through `ok`, so a later one is evaluated only while the earlier ones hold.
    if (office_render::is_count(count)) {
        const json::Value* source_format = at_path(&count_value, {"supporting", "sourceFormat"});
        const std::string* format = source_format ? source_format->as_string() : nullptr;
        bool ok = format && equals_ignore_ascii_case(*format, extension.value_or(""));
        ok = ok && present(record.get("metrics"), "pdfPages") == nullptr;
        // A word document may have no metrics at all; for the other document kinds only pdfPages
        // is ruled out here.
        if (ok && is_text(at_path(&count_value, {"profile", "documentKind"}), "word"))
            ok = absent_or_null(record, "metrics");
        // The source hash is compared only when the record has a hash of its own; without one the
        // count needs no sourceSha256.
        if (ok && record.get("contentSha256") && record.get("contentSha256")->is_string()) {
            const json::Value* sha = at_path(&count_value, {"supporting", "sourceSha256"});
            ok = sha && sha->is_string() && *sha->as_string() == *record.get("contentSha256")->as_string();
        }
        if (!ok) return fail(msg::kOfficeSource);
    }
    if (xlsx::counting::is_tab_count(count)) {
        if (auto problem = xlsx::counting::validate_record(record, count, name)) return err(invalid(std::string(*problem)));
    }
    const bool assignment = count.is_extension_assignment();
    // An assignment stands in for a count that could not be read, so it belongs to status
    // unsupported and excludes metrics.
    if (assignment && (status != "unsupported" || !absent_or_null(record, "metrics")))
        return fail(msg::kAssignmentMetrics);
    if (assignment || routing_rule(count_value))
        QM_TRY_VOID(check_extension_rule(record, count_value, assignment, name));
    // Tested for every zip name, including counts that carry no rule at all, which the extension
    // rule check above passes over.
    if (extension && equals_ignore_ascii_case(*extension, "zip") && !zip_rule_explicit(count_value, assignment))
        return fail(msg::kZipRule);
    return {};
}

// Rules 22 to 28.
Result<void> check_metrics(const json::Value& record, const json::Value& metrics, std::string_view status) {
    // Paper sizes are checked but are not a metrics family, so they cannot make up metrics by
    // themselves.
    if (present(&metrics, "paperSizes")) {
        auto sizes = paper_sizes::PaperSizes::from_metrics(metrics);
        if (!sizes.ok()) return err(invalid(std::string(sizes.error())));
    }
    const json::Value* media = present(&metrics, "media");
    if (media) {
        auto read = json::from_value<media::MediaMetrics>(*media);
        if (!read.ok()) return err(json_error(std::move(read).error()));
        const json::Value* schema = record.get("schemaVersion");
        // Media metrics demand status ok and no page count. A missing schemaVersion is accepted,
        // but a given one must be 2, narrower than the 1 or 2 allowed to records in general.
        bool ok = read->validate() && status == "ok" && absent_or_null(record, "pageCount") &&
                  (!schema || (schema->is_integer() && schema->as_u64() == 2u));
        if (!ok) return fail(msg::kMediaMetric);
    }
    const json::Value* pdf_pages = present(&metrics, "pdfPages");
    if (pdf_pages && !unsigned_integer(pdf_pages)) return fail(msg::kPdfPages);
    const json::Value* xlsx = present(&metrics, "xlsx");
    // Exactly one family must be present: pdfPages with xlsx gives 2 and is refused as mixed,
    // while metrics holding only paperSizes give 0 and are refused as empty further down.
    int families = (pdf_pages ? 1 : 0) + (xlsx ? 1 : 0) + (media ? 1 : 0);
    if (families > 1) return fail(msg::kMixedMetrics);
    if (xlsx) {
        for (std::string_view key : {"worksheetCount", "populatedCells", "populatedRows", "formulaCells",
                                     "hiddenPopulatedCells", "chartsheetCount"}) {
            // All six totals are required of a workbook; a missing or null one fails just as a
            // negative one does.
            if (!unsigned_integer(xlsx->get(key))) return fail(msg::kSpreadsheetMetric);
        }
        // Both lists are optional, and null counts as absent. The flag paired with each key tells
        // `validate_sheet` whether the items must also carry cell counts.
        for (const auto& [key, worksheet] : {std::pair{"sheets", true}, std::pair{"chartsheets", false}}) {
            const json::Value* list = present(xlsx, key);
            if (!list) continue;
            if (!list->is_array()) return fail(msg::kSheetList);
            for (const json::Value& item : *list->as_array()) QM_TRY_VOID(validate_sheet(item, worksheet));
        }
    }
    if (families == 0) return fail(msg::kEmptyMetrics);
    return {};
}

}  // namespace

Result<void> validate_record(const json::Value& record) {
    // Runs ahead of the shape test, so a record with several faults reports its annotation fault
    // first.
    QM_TRY_VOID(corrections::validate_annotations(record));

    const json::Value* type = record.get("recordType");
    const json::Value* status_value = record.get("status");
    const json::Value* warnings = record.get("warnings");
    // The later code dereferences status and warnings without checks and relies on this test for
    // it.
    if (!record.is_object() || !(is_text(type, "file") || is_text(type, "discoveryIssue")) ||
        !(record.get("relativePath") && record.get("relativePath")->is_string()) ||
        !(status_value && status_value->is_string()) || !(warnings && warnings->is_array()))
        return fail(msg::kInvalidFileRecord);
    const std::string& status = *status_value->as_string();

    // A missing schemaVersion passes, but an explicit null does not, because null is present and
    // is no integer.
    if (const json::Value* schema = record.get("schemaVersion")) {
        if (!schema->is_integer() || !(schema->as_u64() == 1u || schema->as_u64() == 2u)) return fail(msg::kRecordSchema);
    }
    bool known = false;
    for (auto o : kOutcomes) known = known || status == o;
    if (!known) return fail(msg::kUnknownOutcome);

    const json::Value* metrics = present(&record, "metrics");
    const json::Value* page_count = present(&record, "pageCount");
    // Only ok and provisional records may carry metrics; an explicit null is treated as none.
    if (status != "ok" && status != "provisional" && metrics) return fail(msg::kFailedMetrics);
    const std::string_view name = record_name(record);
    // An ok record has to show what was read: a metrics object, a page count, or a still image
    // whose pages are deliberately not counted.
    if (status == "ok" && !(metrics && metrics->is_object()) && !page_count && !still_image_file(record, name))
        return fail(msg::kVerifiedLacksMetrics);

    if (const json::Value* words = present(&record, "wordCount")) {
        const json::Value* kind = record.get("kind");
        // The integer test comes first because the optional is dereferenced right after it. The
        // bound is inclusive: 16777216 passes and 16777217 fails.
        bool ok = unsigned_integer(words) && *words->as_u64() <= 16777216u && is_text(type, "file") &&
                  !is_text(kind, "entry") && !is_text(kind, "archive") && !is_text(kind, "directory") &&
                  words::eligible(name) &&
                  !one_of(status, {"timeout", "cancelled", "unstarted", "cloudOnly", "skippedLink", "workerFailed",
                                   "archiveExpanded", "changedDuringRead"});
        if (!ok) return fail(msg::kInvalidWordCount);
    }

    if (page_count) QM_TRY_VOID(check_page_count(record, *page_count, status, name));

    for (const json::Value& w : *warnings->as_array()) {
        if (!w.is_string()) return fail(msg::kWarningsStrings);
    }
    // These members are optional, and null is the same as absent; any other value must be a whole
    // number from 0 to 2^64-1.
    for (std::string_view key : {"size", "sizeBytes", "modifiedUnixMs"}) {
        const json::Value* v = present(&record, key);
        if (v && !unsigned_integer(v)) return fail(msg::kUnsignedMetadata);
    }
    if (metrics) QM_TRY_VOID(check_metrics(record, *metrics, status));
    QM_TRY_VOID(location::check_place(record));
    return {};
}

// Chart sheets are held to a name and a known visibility only; worksheets need the four cell
// counts as well.
Result<void> validate_sheet(const json::Value& item, bool worksheet) {
    const json::Value* name = item.get("name");
    const json::Value* visibility = item.get("visibility");
    const std::string* v = visibility ? visibility->as_string() : nullptr;
    if (!name || !name->is_string() || !v || (*v != "visible" && *v != "hidden" && *v != "veryHidden"))
        return fail(msg::kInvalidSheet);
    if (worksheet) {
        for (std::string_view key : {"populatedCells", "populatedRows", "formulaCells", "hiddenPopulatedCells"})
            if (!unsigned_integer(item.get(key))) return fail(msg::kInvalidWorksheet);
    }
    return {};
}

// Mirrors the exception in `validate_record` that lets an ok record have neither metrics nor a
// page count. The two must change together, or records would be accepted that this does not
// recognise.
bool uncounted_still_image(const json::Value& record) {
    return is_text(record.get("status"), "ok") && !present(&record, "metrics") && !present(&record, "pageCount") &&
           still_image_file(record, record_name(record));
}

// Missing settings or a missing image profile answer false.
bool still_images_uncounted(const SavedSettings* settings) {
    return settings && settings->image_profile &&
           settings->image_profile->still_images == pages::StillImagePolicy::Uncounted;
}

std::string query_path(std::string_view relative_path, const std::optional<std::string>& style) {
    std::string out(relative_path);
    if (!style || *style != "windows") return out;
    // Only the part before the first "!/" uses the system's separators; archive entry names after
    // it keep their backslashes. With style "windows", "a\b.zip!/c\d.txt" becomes
    // "a/b.zip!/c\d.txt". One byte replaces one byte, so the position found in the input also fits
    // the copy.
    std::size_t end = relative_path.find("!/");
    if (end == std::string_view::npos) end = out.size();
    for (std::size_t i = 0; i < end; ++i) {
        if (out[i] == '\\') out[i] = '/';
    }
    return out;
}

// Expects a path with "/" separators, such as `query_path` gives: "docs/Report.PDF" yields "pdf",
// but an unconverted "a.b\readme" would yield "b\readme". No extension and an empty one both yield
// an empty string.
std::string query_kind(std::string_view path) {
    std::optional<std::string_view> extension = name_extension(path);
    if (!extension) return std::string();
    std::string out(*extension);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// ---------------------------------------------------------------- routes

namespace {

enum class CountRoute { Tab, Native, Other };

// Either the method or the profile kind is enough to mark a tab count, and that test goes first.
// `route_condition` states the same tests in SQL; a form added only here would leave such rows
// unselected by the database check.
CountRoute classify(const json::Value& count) {
    const json::Value* method = count.get("method");
    const json::Value* profile_kind = at_path(&count, {"profile", "kind"});
    if (is_text(method, "spreadsheet-tab-assignment") || is_text(profile_kind, "spreadsheetTabAssignment"))
        return CountRoute::Tab;
    if (is_text(method, "spreadsheet-rendered-pdf") ||
        (is_text(profile_kind, "officeRendered") && is_text(at_path(&count, {"profile", "documentKind"}), "spreadsheet")))
        return CountRoute::Native;
    return CountRoute::Other;
}

// Lets a missing member be compared by value: it reads as JSON null and so differs from any
// profile or policy object. The static keeps the returned reference valid.
const json::Value& or_null(const json::Value* v) {
    static const json::Value kNull;
    return v ? *v : kNull;
}

Result<void> check_route(const json::Value& record, const pages::SpreadsheetCountingProfile& profile) {
    if (const json::Value* count = record.get("pageCount"); count && count->is_object()) {
        switch (classify(*count)) {
            case CountRoute::Tab: {
                using Mode = pages::SpreadsheetCountingProfile::Mode;
                // The mode alone is not enough: the profile stored with the count must equal the
                // chosen one in full, so a count made under other settings of the same mode is
                // refused.
                if (profile.mode != Mode::OnePagePerTab ||
                    !(or_null(at_path(count, {"profile", "countingProfile"})) == profile.to_json_value()))
                    return fail(msg::kTabRoute);
                break;
            }
            case CountRoute::Native: {
                if (profile.mode != pages::SpreadsheetCountingProfile::Mode::LocalOfficeLayout)
                    return fail(msg::kNativeRoute);
                // The expected policy is rebuilt from the chosen sheets and print areas and
                // compared whole with the one stored in the count.
                json::Value policy =
                    json::to_value(office_render::OfficeLayoutPolicy::spreadsheet(profile.sheets, profile.print_areas));
                const json::Value* workbook = at_path(&record, {"metrics", "xlsx"});
                bool ok = or_null(at_path(count, {"profile", "policy"})) == policy && workbook && workbook->is_object() &&
                          is_text(at_path(count, {"supporting", "sourceFormat"}), "xlsx");
                if (!ok) return fail(msg::kNativePolicy);
                if (auto problem = xlsx::counting::validate_selection(*workbook, profile.sheets))
                    return err(invalid(std::string(*problem)));
                break;
            }
            case CountRoute::Other: {
                // An estimated count of a workbook is accepted only in Estimate mode; counts
                // without xlsx metrics or with another basis pass in every mode.
                if (present(record.get("metrics"), "xlsx") && is_text(count->get("basis"), "estimated") &&
                    profile.mode != pages::SpreadsheetCountingProfile::Mode::Estimate)
                    return fail(msg::kEstimateRoute);
                break;
            }
        }
    }
    // Results kept inside a corrected record are held to the same profile, so a matching outer
    // count cannot hide a nested one from another route.
    for (std::string_view nested : {"originalResult", "correctionResult"}) {
        if (const json::Value* inner = record.get(nested)) QM_TRY_VOID(check_route(*inner, profile));
    }
    return {};
}

// The reference points into `settings` or at the static default, so the settings must outlive its
// use.
const pages::SpreadsheetCountingProfile& selected_profile(const SavedSettings* settings) {
    static const pages::SpreadsheetCountingProfile kDefault{};
    if (settings && settings->spreadsheet_counting_profile) return *settings->spreadsheet_counting_profile;
    return kDefault;
}

// `p` is a JSON path prefix placed inside quoted SQL, so it must be a fixed text. The result is a
// bare chain of OR terms without outer parentheses, which fits the caller's further ORs; joining
// it with AND would need parentheses.
std::string route_condition(std::string_view p, bool estimates) {
    std::string c;
    auto add = [&c](std::initializer_list<std::string_view> parts) {
        for (auto s : parts) c.append(s);
    };
    add({"json_extract(payload,'", p, ".pageCount.method') IN ('spreadsheet-tab-assignment','spreadsheet-rendered-pdf')",
         " OR json_extract(payload,'", p, ".pageCount.profile.kind')='spreadsheetTabAssignment'",
         " OR (json_extract(payload,'", p, ".pageCount.profile.kind')='officeRendered' AND json_extract(payload,'", p,
         ".pageCount.profile.documentKind')='spreadsheet')"});
    // Selects the rows that the Other case of `check_route` may refuse.
    if (estimates)
        add({" OR (json_type(payload,'", p, ".metrics.xlsx')='object' AND json_extract(payload,'", p,
             ".pageCount.basis')='estimated')"});
    return c;
}

}  // namespace

Result<void> validate_selected_spreadsheet_route(const json::Value& record, const SavedSettings* settings) {
    const pages::SpreadsheetCountingProfile& profile = selected_profile(settings);
    // The profile is checked before the record, so a faulty profile is reported even for a record
    // without any count.
    if (auto problem = profile.validate()) return err(invalid(std::string(*problem)));
    return check_route(record, profile);
}

Result<void> validate_spreadsheet_routes(sqlite::Connection& connection, const SavedSettings* settings,
                                         const control::ScanControl& control) {
    // In Estimate mode estimated workbooks cannot break the route, so they are left out of the
    // query and need not be parsed.
    const bool estimates = settings && settings->spreadsheet_counting_profile &&
                           settings->spreadsheet_counting_profile->mode != pages::SpreadsheetCountingProfile::Mode::Estimate;
    // The query is built from fixed texts only.
    std::string sql = "SELECT seq,payload FROM records WHERE ";
    bool first = true;
    // One condition for the record itself and one for each nested result, so a row is selected
    // even when only its original or corrected result holds a spreadsheet count.
    for (std::string_view prefix : {"$", "$.originalResult", "$.correctionResult"}) {
        if (!first) sql += " OR ";
        first = false;
        sql += route_condition(prefix, estimates);
    }
    auto st = connection.prepare(sql);
    if (!st.ok()) return err(from_db(std::move(st).error()));
    for (;;) {
        auto step = st->step();
        if (!step.ok()) return err(from_db(std::move(step).error()));
        // Also the answer when no row matched: a document without such counts passes.
        if (*step == sqlite::Step::Done) return {};
        // Tested once for each selected row, before its payload is parsed; a failure ends the
        // walk.
        QM_TRY_VOID(export_::checkpoint(control));
        auto value = parse_record(st->column_text(1), st->column_int64(0));
        if (!value.ok()) return err(std::move(value).error());
        // The full record check goes first, so a malformed record is reported as such and not as a
        // route mismatch. Rows the query did not select are not validated here.
        QM_TRY_VOID(validate_record(*value));
        QM_TRY_VOID(validate_selected_spreadsheet_route(*value, settings));
    }
}

}  // namespace quillmere::saved
