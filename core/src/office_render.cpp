/*
 * Moves Office page-render requests, replies and stored page counts between C++ values and JSON,
 * and decides whether a reply or a count is acceptable. Reading JSON does not run the range and
 * consistency rules; these sit in separate validate functions, so a value that was just read still
 * has to be validated. write_request produces the request text, read_reply parses the answer into
 * one of four states, and validate_receipt compares a receipt with the policy that was asked for.
 * Stored counts enter through validate_count, which hands native ones to validate_native_count;
 * both finish with the same policy and context checks.
 */
#include "office_render.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <set>
#include <span>

#include "control.h"
#include "pages.h"
#include "base/paths.h"
#include "base/unicode.h"
#include "reader_outcome.h"
#include "status.h"

namespace quillmere::office_render {

namespace {

using json::Value;

// In these name arrays the position is the enumerator's numeric value. Writers index them with the
// enum and the tagged readers cast the matched index back, so reordering names or enumerators
// alone changes what stored JSON means.
constexpr std::string_view kSheetKinds[] = {"visible", "all", "named"};
constexpr std::string_view kPolicyKinds[] = {"wordCurrentPrintSettings", "spreadsheet"};
constexpr std::string_view kPrintAreaNames[] = {"savedPrintAreasOrNativePrintRange", "nativePrintRange"};
constexpr std::string_view kDocumentKindNames[] = {"word", "spreadsheet"};
constexpr std::string_view kStatisticNames[] = {"wordRepaginatedPages"};


constexpr std::size_t kMaxSheetNames = 256;
constexpr std::size_t kMaxSheetNameBytes = 1024;
constexpr std::size_t kMaxShortText = 256;
constexpr std::size_t kMaxLimitationText = 2048;
constexpr std::size_t kMaxIdentifier = 128;
// The three list bounds step up from the 32 entries a receipt may carry. A rendered count must
// also hold the layout limitation, which makes room for 33, and a native count the statistic
// limitation as well, which gives 34.
constexpr std::size_t kMaxRenderedLimitations = 33;
constexpr std::size_t kMaxNativeLimitations = 34;
constexpr std::size_t kMaxReceiptLimitations = 32;
constexpr std::uint64_t kMaxNativePages = 1000000;

// Covers the C0 range, DEL and the C1 range, so tabs and line breaks are controls too and make a
// text unacceptable to bounded_text.
bool is_control(UChar32 c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The records of this module are JSON objects only; the array form that
// other records accept is refused here.
json::Outcome require_object(const json::Reader& in, std::string_view expected) {
    if (in.kind() != Value::Kind::Object) return err(in.invalid_type(expected));
    return {};
}

// An enumeration written as a bare JSON string (no object form).
template <class E>
json::Outcome read_string_enum(const json::Reader& in, std::span<const std::string_view> names, E& out,
                               std::string_view expected) {
    if (in.kind() != Value::Kind::String) return err(in.invalid_type(expected));
    return in.enumeration(names, out);
}

// Accepts 1 to 128 ASCII letters, digits, '-', '.' and '_'. The bytes of a multi-byte UTF-8
// character are 0x80 or above and match none of the ranges, so non-ASCII text is refused without
// decoding it.
bool identifier(std::string_view value) {
    if (value.empty() || value.size() > kMaxIdentifier) return false;
    for (unsigned char c : value) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}


// The profile is still unparsed JSON at this point and may have no kind, so callers must test the
// pointer for null before comparing.
const std::string* profile_kind(const pages::PageCount& count) {
    const Value* kind = count.profile.get("kind");
    return kind ? kind->as_string() : nullptr;
}

bool has_limitation(const std::vector<std::string>& limitations, std::string_view text) {
    for (const auto& l : limitations)
        if (l == text) return true;
    return false;
}

// The limitation rules shared by both kinds of count.
bool limitations_ok(const std::vector<std::string>& limitations, std::size_t max) {
    if (limitations.size() > max) return false;
    for (const auto& l : limitations)
        if (!limitation_text(l)) return false;
    // The layout limitation is mandatory, so an empty list fails even though it breaks neither the
    // size bound nor the text rule.
    return has_limitation(limitations, kLayoutLimitation);
}

// "sourceFormat" must be a text the route table gives back unchanged.
bool source_format_ok(const std::string& format, OfficeDocumentKind kind) {
    // The "input." prefix turns a bare format into a file name that source_format can route.
    // Comparing the result with the input also demands lower case: for a Word count "docx" comes
    // back as "docx" and passes, while "DOCX" also comes back as "docx" and fails.
    const auto routed = source_format("input." + format, kind == OfficeDocumentKind::Spreadsheet);
    return routed && *routed == format;
}

// The common tail of both validators: the stored policy, then the context.
std::optional<std::string> policy_and_context(const CountProfile& profile) {
    // Only the first fault is reported, so a bad sheet name hides an incomplete context.
    if (auto message = profile.policy.validate()) return message;
    return profile.context.validate();
}

}  // namespace

// ---------------------------------------------------------------- policy

bool SheetSelection::operator==(const SheetSelection& other) const {
    if (kind != other.kind) return false;
    // Names matter only for a named selection; leftovers under the other kinds are ignored. For a
    // named one the comparison is exact, so the same names in another order or case make a
    // different selection.
    return kind != Kind::Named || names == other.names;
}

json::Outcome SheetSelection::read_json(json::Reader in, SheetSelection& out) {
    static constexpr std::string_view kExpected = "internally tagged enum SheetSelection";
    QM_TRY_VOID(require_object(in, kExpected));
    return in.tagged("kind", kExpected, kSheetKinds, [&](std::size_t variant, json::Record& rec) {
        out.kind = static_cast<Kind>(variant);
        // Cleared for each variant, so an object that is read into twice does not keep old names
        // when the new kind is visible or all.
        out.names.clear();
        switch (out.kind) {
            case Kind::Visible: rec.name("SheetSelection::Visible").ignore_unknown(); break;
            case Kind::All: rec.name("SheetSelection::All").ignore_unknown(); break;
            case Kind::Named: rec.name("SheetSelection::Named").field("names", out.names); break;
        }
    });
}

void SheetSelection::write_json(json::Writer& w) const {
    w.begin_object().member("kind", kSheetKinds[static_cast<std::size_t>(kind)]);
    // names goes out for the named kind alone, matching the reader, which asks for that field only
    // in that variant.
    if (kind == Kind::Named) w.member("names", names);
    w.end_object();
}

std::string_view print_area_text(PrintAreaPolicy policy) { return kPrintAreaNames[static_cast<std::size_t>(policy)]; }

json::Outcome read_json(json::Reader in, PrintAreaPolicy& out) {
    return read_string_enum(in, kPrintAreaNames, out, "enum PrintAreaPolicy");
}

void write_json(json::Writer& w, PrintAreaPolicy policy) { w.string(print_area_text(policy)); }

std::optional<std::string> OfficeLayoutPolicy::validate() const {
    // Only a named sheet selection can be at fault. A word policy passes without a look at its
    // sheets, whatever they hold.
    if (kind != Kind::Spreadsheet || sheets.kind != SheetSelection::Kind::Named) return std::nullopt;
    const auto fault = check_sheet_names(sheets.names);
    if (!fault) return std::nullopt;
    return std::string(*fault == SheetNamesFault::Count ? kSelectNamedSheets : kInvalidSheetName);
}

bool OfficeLayoutPolicy::operator==(const OfficeLayoutPolicy& other) const {
    if (kind != other.kind) return false;
    // Two word policies are equal whatever their sheets and print areas contain, because those
    // members are not written or read for that kind. validate_receipt depends on this when it
    // compares the applied policy with the requested one.
    return kind == Kind::Word || (sheets == other.sheets && print_areas == other.print_areas);
}

json::Outcome OfficeLayoutPolicy::read_json(json::Reader in, OfficeLayoutPolicy& out) {
    static constexpr std::string_view kExpected = "internally tagged enum OfficeLayoutPolicy";
    QM_TRY_VOID(require_object(in, kExpected));
    return in.tagged("kind", kExpected, kPolicyKinds, [&](std::size_t variant, json::Record& rec) {
        // Resets to the defaults before the fields are named, so a word policy read into a used
        // object carries no sheets or print area from before.
        out = OfficeLayoutPolicy{};
        out.kind = static_cast<Kind>(variant);
        if (out.kind == Kind::Word) {
            rec.name("OfficeLayoutPolicy::Word").ignore_unknown();
        } else {
            rec.name("OfficeLayoutPolicy::Spreadsheet").field("sheets", out.sheets).field("printAreas", out.print_areas);
        }
    });
}

void OfficeLayoutPolicy::write_json(json::Writer& w) const {
    w.begin_object().member("kind", kPolicyKinds[static_cast<std::size_t>(kind)]);
    if (kind == Kind::Spreadsheet) w.member("sheets", sheets).member("printAreas", print_areas);
    w.end_object();
}

std::optional<SheetNamesFault> check_sheet_names(const std::vector<std::string>& names) {
    if (names.empty() || names.size() > kMaxSheetNames) return SheetNamesFault::Count;
    // Holds the lower-cased names seen so far. "Data" and "DATA" lower to the same text, so the
    // second insert fails and the list is refused. A repeat gives the same Name fault as a
    // malformed name; Count is kept for an empty list or one of more than 256 names.
    std::set<std::string, std::less<>> lowered;
    for (const auto& name : names) {
        if (!bounded_text(name, kMaxSheetNameBytes)) return SheetNamesFault::Name;
        if (!lowered.insert(unicode::full_lower(name)).second) return SheetNamesFault::Name;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- texts

bool bounded_text(std::string_view value, std::size_t max_bytes) {
    // The size test has to come before the narrowing to int32_t below. The limits used in this
    // module reach 2048 bytes at most, so a length that gets past them fits.
    if (value.size() > max_bytes) return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.data());
    const auto length = static_cast<int32_t>(value.size());
    bool content = false;
    for (int32_t i = 0; i < length;) {
        UChar32 c = 0;
        // U8_NEXT moves i forward itself, which is why the loop header has no increment, and it
        // yields a negative value for a malformed sequence.
        U8_NEXT(bytes, i, length, c);
        // U+FFFD is neither a control nor white space, so a malformed sequence counts as content
        // here and does not by itself refuse the text.
        if (c < 0) c = 0xFFFD;
        if (is_control(c)) return false;
        // One character that is not white space is enough. For an empty or all-blank value content
        // stays false and the text is refused.
        if (!u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) content = true;
    }
    return content;
}

bool text(std::string_view value) { return bounded_text(value, kMaxShortText); }

bool limitation_text(std::string_view value) { return bounded_text(value, kMaxLimitationText); }

bool digest_text(std::string_view value) {
    // The form is 64 lower-case hex digits, the text of 32 bytes. Refusing upper case gives a
    // digest one spelling, which lets the count validators compare two digests as plain strings.
    if (value.size() != 64) return false;
    for (char c : value)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::optional<std::string> source_format(std::string_view path, bool spreadsheet) {
    static constexpr std::string_view kWord[] = {"doc", "docx"};
    static constexpr std::string_view kSpreadsheet[] = {"xls", "xlsx", "xlsb"};
    const auto extension = paths::extension(path);
    // A result from validate_utf8 means the text is bad, so this line leaves on a missing
    // extension as well as on an invalid one.
    if (!extension || paths::validate_utf8(*extension)) return std::nullopt;
    const std::string lower = paths::ascii_lower(*extension);
    // The flag picks the only table that is searched, so "book.xlsx" gives "xlsx" when spreadsheet
    // is true and nothing when it is false. The extension was lowered first, so "BOOK.XLSX" gives
    // the same results.
    for (std::string_view known : spreadsheet ? std::span<const std::string_view>(kSpreadsheet)
                                              : std::span<const std::string_view>(kWord)) {
        if (lower == known) return lower;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- stored counts

json::Outcome read_json(json::Reader in, OfficeDocumentKind& out) {
    return read_string_enum(in, kDocumentKindNames, out, "enum OfficeDocumentKind");
}

void write_json(json::Writer& w, OfficeDocumentKind kind) { w.string(kDocumentKindNames[static_cast<std::size_t>(kind)]); }

json::Outcome read_json(json::Reader in, NativeOfficeStatistic& out) {
    return read_string_enum(in, kStatisticNames, out, "enum NativeOfficeStatistic");
}

void write_json(json::Writer& w, NativeOfficeStatistic statistic) {
    w.string(kStatisticNames[static_cast<std::size_t>(statistic)]);
}

std::optional<std::string> OfficeRenderContext::validate() const {
    // All six fields must pass, and one message covers whichever failed. The three ids take the
    // strict ASCII form, while the version is free text of up to 256 bytes.
    const bool ok = identifier(renderer_id) && text(renderer_version) && digest_text(renderer_executable_sha256) &&
                    identifier(font_policy_id) && digest_text(font_context_sha256) && identifier(layout_policy_id);
    if (ok) return std::nullopt;
    return std::string(msg::kContextIncomplete);
}

json::Outcome OfficeRenderContext::read_json(json::Reader in, OfficeRenderContext& out) {
    QM_TRY_VOID(require_object(in, "struct OfficeRenderContext"));
    return in.record("OfficeRenderContext")
        .field("rendererId", out.renderer_id)
        .field("rendererVersion", out.renderer_version)
        .field("rendererExecutableSha256", out.renderer_executable_sha256)
        .field("fontPolicyId", out.font_policy_id)
        .field("fontContextSha256", out.font_context_sha256)
        .field("layoutPolicyId", out.layout_policy_id)
        .read();
}

void OfficeRenderContext::write_json(json::Writer& w) const {
    w.begin_object()
        .member("rendererId", renderer_id)
        .member("rendererVersion", renderer_version)
        .member("rendererExecutableSha256", renderer_executable_sha256)
        .member("fontPolicyId", font_policy_id)
        .member("fontContextSha256", font_context_sha256)
        .member("layoutPolicyId", layout_policy_id)
        .end_object();
}

json::Outcome CountProfile::read_json(json::Reader in, CountProfile& out) {
    QM_TRY_VOID(require_object(in, "struct CountProfile"));
    // kind and version are taken as they come. An unexpected value survives the read and is
    // refused only by validate_count or validate_native_count, which compare both with fixed
    // values.
    return in.record("CountProfile")
        .field("kind", out.kind)
        .field("version", out.version)
        .field("documentKind", out.document_kind)
        .field("policy", out.policy)
        .field("context", out.context)
        .read();
}

void CountProfile::write_json(json::Writer& w) const {
    w.begin_object()
        .member("kind", kind)
        .member("version", version)
        .member("documentKind", document_kind)
        .member("policy", policy)
        .member("context", context)
        .end_object();
}

json::Outcome CountSupporting::read_json(json::Reader in, CountSupporting& out) {
    QM_TRY_VOID(require_object(in, "struct CountSupporting"));
    return in.record("CountSupporting")
        .field("sourceFormat", out.source_format)
        .field("sourceSha256", out.source_sha256)
        .field("inputCopySha256", out.input_copy_sha256)
        .field("renderedPdfSha256", out.rendered_pdf_sha256)
        .field("pdfCounterVersion", out.pdf_counter_version)
        .field("originalPageVerified", out.original_page_verified)
        .read();
}

void CountSupporting::write_json(json::Writer& w) const {
    w.begin_object()
        .member("sourceFormat", source_format)
        .member("sourceSha256", source_sha256)
        .member("inputCopySha256", input_copy_sha256)
        .member("renderedPdfSha256", rendered_pdf_sha256)
        .member("pdfCounterVersion", pdf_counter_version)
        .member("originalPageVerified", original_page_verified)
        .end_object();
}

json::Outcome NativeCountSupporting::read_json(json::Reader in, NativeCountSupporting& out) {
    QM_TRY_VOID(require_object(in, "struct NativeCountSupporting"));
    // Names the statistic where CountSupporting has the PDF digest and the counter version. The
    // two records are therefore not interchangeable, and the validator chosen decides which one is
    // read.
    return in.record("NativeCountSupporting")
        .field("sourceFormat", out.source_format)
        .field("sourceSha256", out.source_sha256)
        .field("inputCopySha256", out.input_copy_sha256)
        .field("nativeStatistic", out.native_statistic)
        .field("originalPageVerified", out.original_page_verified)
        .read();
}

void NativeCountSupporting::write_json(json::Writer& w) const {
    w.begin_object()
        .member("sourceFormat", source_format)
        .member("sourceSha256", source_sha256)
        .member("inputCopySha256", input_copy_sha256)
        .member("nativeStatistic", native_statistic)
        .member("originalPageVerified", original_page_verified)
        .end_object();
}

bool is_count(const pages::PageCount& count) {
    // One matching mark is enough. A count whose method and profile kind disagree is still
    // recognised here, and validate_count then refuses it as inconsistent.
    if (count.method == kNativeMethod || count.method == kWordRenderedMethod ||
        count.method == kSpreadsheetRenderedMethod)
        return true;
    const std::string* kind = profile_kind(count);
    return kind && (*kind == kRenderedKind || *kind == kNativeKind);
}

std::optional<std::string> validate_count(const pages::PageCount& count) {
    const std::string* kind = profile_kind(count);
    // Either mark sends the count down the native path, where both are then required. A native
    // method with a rendered kind therefore fails there and is never judged by the rendered rules.
    if (count.method == kNativeMethod || (kind && *kind == kNativeKind)) return validate_native_count(count);

    auto profile = json::from_value<CountProfile>(count.profile);
    if (!profile) return std::string("Invalid Office-rendered profile");
    auto supporting = json::from_value<CountSupporting>(count.supporting);
    if (!supporting) return std::string("Invalid Office-rendered provenance");
    const CountProfile& p = *profile;
    const CountSupporting& s = *supporting;

    const bool spreadsheet = p.document_kind == OfficeDocumentKind::Spreadsheet;
    // The document kind ties the rest together: method, policy kind and source format must all fit
    // it, so a Word count with a spreadsheet policy fails. The input copy digest needs no form
    // check of its own, since it must equal the source digest, which has one. A count that claims
    // originalPageVerified is refused.
    const bool consistent =
        count.pages != 0 && count.basis == pages::PageBasis::Rendered &&
        count.method == (spreadsheet ? kSpreadsheetRenderedMethod : kWordRenderedMethod) &&
        count.method_version == kRenderedMethodVersion && p.kind == kRenderedKind && p.version == 1 &&
        spreadsheet == p.policy.is_spreadsheet() && source_format_ok(s.source_format, p.document_kind) &&
        digest_text(s.source_sha256) && s.input_copy_sha256 == s.source_sha256 &&
        digest_text(s.rendered_pdf_sha256) && text(s.pdf_counter_version) && !s.original_page_verified &&
        limitations_ok(count.limitations, kMaxRenderedLimitations);
    if (!consistent) return std::string("Inconsistent Office-rendered page count");
    // Reached only by a consistent count, so the policy and context messages never hide a mismatch
    // found above.
    return policy_and_context(p);
}

std::optional<std::string> validate_native_count(const pages::PageCount& count) {
    auto profile = json::from_value<CountProfile>(count.profile);
    if (!profile) return std::string("Invalid native Office page profile");
    auto supporting = json::from_value<NativeCountSupporting>(count.supporting);
    if (!supporting) return std::string("Invalid native Office page provenance");
    const CountProfile& p = *profile;
    const NativeCountSupporting& s = *supporting;

    // Stricter than the rendered rules: pages must lie between 1 and 1,000,000 and only Word
    // documents qualify. Two limitations must be present, the layout one through limitations_ok
    // and the statistic one through the last test. The statistic is not compared here because its
    // reader knows a single name.
    const bool consistent =
        count.pages >= 1 && count.pages <= kMaxNativePages && count.basis == pages::PageBasis::Rendered &&
        count.method == kNativeMethod && count.method_version == kNativeMethodVersion && p.kind == kNativeKind &&
        p.version == 1 && p.document_kind == OfficeDocumentKind::Word && !p.policy.is_spreadsheet() &&
        source_format_ok(s.source_format, OfficeDocumentKind::Word) && digest_text(s.source_sha256) &&
        s.input_copy_sha256 == s.source_sha256 && !s.original_page_verified &&
        limitations_ok(count.limitations, kMaxNativeLimitations) &&
        has_limitation(count.limitations, kStatisticLimitation);
    if (!consistent) return std::string("Inconsistent native Office page count");
    return policy_and_context(p);
}

// ---------------------------------------------------------------- request and reply

json::Outcome OfficeRenderReceipt::read_json(json::Reader in, OfficeRenderReceipt& out) {
    QM_TRY_VOID(require_object(in, "struct OfficeRenderReceipt"));
    return in.record("OfficeRenderReceipt")
        .field("context", out.context)
        .field("appliedPolicy", out.applied_policy)
        .field("limitations", out.limitations)
        .read();
}

void OfficeRenderReceipt::write_json(json::Writer& w) const {
    w.begin_object()
        .member("context", context)
        .member("appliedPolicy", applied_policy)
        .member("limitations", limitations)
        .end_object();
}

namespace {

// The order follows the alternatives of OfficeRenderOutcome's value. write_json indexes this array
// with value.index() and read_json switches on the same position, so a new state has to go in at
// the same place in all three.
constexpr std::string_view kStates[] = {"complete", "nativePages", "failed", "cleanupPending"};

// A status named by its JSON string only (the one-key object form of other
// enumerations is refused).
struct StatusWord {
    // Borrowed pointer to the status that receives the result. It must be set before read_json
    // runs, which writes through it without testing for null.
    scan::Status* target = nullptr;
    static json::Outcome read_json(json::Reader in, StatusWord& out) {
        std::string word;
        if (in.kind() != Value::Kind::String) return err(in.invalid_type("a status name"));
        QM_TRY_VOID(in.read_string(word));
        const auto status = scan::status_from_json(word);
        if (!status) return err(in.invalid_value("a status name"));
        *out.target = *status;
        return {};
    }
};

}  // namespace

OfficeRenderOutcome OfficeRenderOutcome::failed(scan::Status status, std::string reason) {
    return OfficeRenderOutcome{Failed{status, std::move(reason)}};
}

// ownership stays a raw JSON value that this module carries and writes back without looking
// inside.
OfficeRenderOutcome OfficeRenderOutcome::cleanup_pending(std::string reason, json::Value ownership) {
    return OfficeRenderOutcome{CleanupPending{std::move(reason), std::move(ownership)}};
}

json::Outcome OfficeRenderOutcome::read_json(json::Reader in, OfficeRenderOutcome& out) {
    static constexpr std::string_view kExpected = "internally tagged enum OfficeRenderOutcome";
    QM_TRY_VOID(require_object(in, kExpected));
    // Kept outside the lambda so that it is still alive if the fields named on the record are read
    // after the lambda has returned.
    StatusWord status;
    return in.tagged("state", kExpected, kStates, [&](std::size_t variant, json::Record& rec) {
        switch (variant) {
            case 0: {
                // Each case creates its alternative before naming fields, because the fields refer
                // to members inside the variant. From then on out has the new state, so a read
                // that fails later leaves it partly filled, and it should be used only after
                // success.
                auto& v = out.value.emplace<Complete>();
                // This state spreads the receipt's three fields beside "state", while nativePages
                // nests the whole receipt under "receipt". write_json produces the same two
                // shapes, so a change to one side needs the other.
                rec.name("OfficeRenderOutcome::Complete")
                    .field("context", v.receipt.context)
                    .field("appliedPolicy", v.receipt.applied_policy)
                    .field("limitations", v.receipt.limitations);
                break;
            }
            case 1: {
                auto& v = out.value.emplace<NativePages>();
                rec.name("OfficeRenderOutcome::NativePages")
                    .field("pages", v.pages)
                    .field("receipt", v.receipt)
                    .field("statistic", v.statistic);
                break;
            }
            case 2: {
                auto& v = out.value.emplace<Failed>();
                // Must come after the emplace and before the status is read: it points the helper
                // at the Failed value that was just created.
                status.target = &v.status;
                rec.name("OfficeRenderOutcome::Failed").field("status", status).field("reason", v.reason);
                break;
            }
            default: {
                auto& v = out.value.emplace<CleanupPending>();
                rec.name("OfficeRenderOutcome::CleanupPending").field("reason", v.reason).field("ownership", v.ownership);
                break;
            }
        }
    });
}

void OfficeRenderOutcome::write_json(json::Writer& w) const {
    w.begin_object().member("state", kStates[value.index()]);
    if (const auto* complete = std::get_if<Complete>(&value)) {
        w.member("context", complete->receipt.context)
            .member("appliedPolicy", complete->receipt.applied_policy)
            .member("limitations", complete->receipt.limitations);
    } else if (const auto* native = std::get_if<NativePages>(&value)) {
        w.member("pages", native->pages).member("receipt", native->receipt).member("statistic", native->statistic);
    } else if (const auto* failed = std::get_if<Failed>(&value)) {
        w.member("status", scan::status_json(failed->status)).member("reason", failed->reason);
    } else if (const auto* pending = std::get_if<CleanupPending>(&value)) {
        w.member("reason", pending->reason).member("ownership", pending->ownership);
    }
    w.end_object();
}

// A reply that parses is not yet accepted. Its context, applied policy and limitations are still
// as the renderer sent them until validate_receipt has compared them with the request.
json::ReadResult<OfficeRenderOutcome> read_reply(std::string_view bytes) {
    // The parser refuses the container that would open one level deeper
    // than allowed.
    return json::from_text<OfficeRenderOutcome>(
        bytes, json::Limits{.max_bytes = kReplyCapacity, .recursion_limit = kMaxReplyNesting + 1});
}

std::optional<std::string> write_request(const RenderRequest& request) {
    // JSON text is Unicode, so a path that is not valid UTF-8 cannot be carried faithfully. All
    // three paths are tested before anything is written, and one bad path means no request at all.
    for (const auto* p : {&request.input, &request.output_pdf, &request.scratch})
        if (paths::validate_utf8(p->native())) return std::nullopt;
    std::string out;
    out.reserve(128);
    json::Writer w(out);
    // These keys are snake_case, unlike the camelCase of the stored records above. The receiving
    // side reads them by name, so they must not be brought into line with the others here alone.
    w.begin_object()
        .member("input", request.input.native())
        .member("output_pdf", request.output_pdf.native())
        .member("scratch", request.scratch.native())
        .member("source_sha256", request.source_sha256)
        .member("policy", request.policy)
        .member("max_pdf_bytes", request.max_pdf_bytes)
        .end_object();
    return out;
}

// ---------------------------------------------------------------- failures

std::optional<Failure> stop(const control::WorkControl& work) {
    // A status comes back only when the work has to stop; an empty result tells the caller to
    // carry on. The message is the fixed prefix followed by the name of that status.
    const auto status = work.check();
    if (!status) return std::nullopt;
    return Failure{*status, std::string(msg::kStoppedPrefix) + std::string(scan::status_name(*status))};
}

scan::ReaderOutcome failure(scan::Status status, std::string message) {
    // Only the status and a single message are set; the rest of the outcome keeps its defaults.
    scan::ReaderOutcome outcome;
    outcome.status = status;
    outcome.messages.push_back(std::move(message));
    return outcome;
}

scan::ReaderOutcome failure(const Failure& failed) { return failure(failed.status, failed.message); }

// ---------------------------------------------------------------- receipts

std::optional<Failure> validate_receipt(const OfficeRenderReceipt& receipt, const OfficeLayoutPolicy& requested) {
    // The context is tested first, so an incomplete one is reported with its own message even when
    // the policy differs too.
    if (auto message = receipt.context.validate()) return Failure{scan::Status::Unsupported, std::move(*message)};
    // Equality is that of OfficeLayoutPolicy, so a renderer that returns the named sheets in
    // another order has not confirmed the request. A differing policy, a 33rd limitation and a
    // malformed limitation share one message.
    bool confirmed = receipt.applied_policy == requested && receipt.limitations.size() <= kMaxReceiptLimitations;
    // Once confirmed is false the remaining texts are not examined. Unlike limitations_ok, this
    // does not demand the layout limitation, so an empty list passes.
    for (const auto& l : receipt.limitations) confirmed = confirmed && limitation_text(l);
    if (!confirmed) return Failure{scan::Status::Unsupported, std::string(msg::kPolicyNotConfirmed)};
    return std::nullopt;
}

}  // namespace quillmere::office_render
