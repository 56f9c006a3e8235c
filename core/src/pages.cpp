/*
 * Builds, checks, sums and converts to and from JSON the page counts and the profiles that steer
 * counting. Reading and checking are separate steps: read_json() fills a record from JSON, and the
 * validate() of a type that has one then judges its values, returning a message on failure and
 * nothing on success. A stored file record enters through PageLedger::record(), which parses its
 * page count and passes the facts to observe(). That method picks the subtotal or coverage counter
 * to raise, and add_pages() recomputes the four totals from the subtotals. The name tables at the
 * top serve both reading and writing, so the two directions cannot drift apart.
 */
#include "pages.h"

#include "base/checked.h"
#include "base/paths.h"
#include "words.h"
#include "xlsx/counting.h"

namespace quillmere::pages {

namespace {

using json::Value;

// Each table is indexed by the numeric value of its enum, so the entries must stay in the order of
// the enumerators: PageBasis::Estimated is 2 and gives "estimated". A new enumerator needs its
// name at the same position here. The strings are also the stored JSON form, so changing one makes
// records already written unreadable.
constexpr std::string_view kBasisNames[] = {"counted", "rendered", "estimated", "assigned"};
constexpr std::string_view kWordModeNames[] = {"legacyBodyEstimate", "localLayoutRender"};
constexpr std::string_view kStillImageNames[] = {"fitOnePage", "uncounted"};
constexpr std::string_view kDelimitedModeNames[] = {"sourceText", "table"};
constexpr std::string_view kCountingModeNames[] = {"estimate", "localOfficeLayout", "onePagePerTab"};

// Written by extension_assignment() and tested by is_extension_assignment() and validate(), so all
// three must use this one constant.
constexpr std::string_view kExtensionRuleKind = "extensionRule";

// The index is not checked, so the value must be a declared enumerator with an entry in the table.
template <class E, std::size_t N>
std::string_view name_of(const std::string_view (&names)[N], E value) {
    return names[static_cast<std::size_t>(value)];
}

// Wraps a fixed sentence as a failure. A filled optional means refused and an empty one means
// accepted, so `if (auto m = ...) return m;` passes the first failure up.
std::optional<std::string> message(std::string_view text) { return std::string(text); }

// A JSON integer of at least 1 (a fraction such as 1.0 is not an integer).
bool positive_integer(const Value* v) {
    // A missing member arrives as a null pointer and is refused here like a value of the wrong
    // type.
    if (!v || !v->is_integer() || v->is_negative_integer()) return false;
    // An integer that yields no 64-bit value is accepted: negatives are already gone, so it can
    // only be too large, and that is still at least 1. Zero is the one value the comparison turns
    // away.
    const auto small = v->as_u64();
    return !small || *small >= 1;
}

bool in_range(std::uint32_t v, std::uint32_t lo, std::uint32_t hi) { return v >= lo && v <= hi; }

// Paper and margin rules shared by the text and spreadsheet profiles.
bool paper_ok(std::uint32_t width, std::uint32_t height, std::uint32_t margin) {
    // Doubled in 64 bits, so the product is exact for every 32-bit margin although it is formed
    // before the limit of 500 is tested. The comparisons are strict: on paper 144 points wide a
    // margin of 72 gives 144 < 144 and is refused, while 71 leaves 2 points and passes.
    const std::uint64_t margins = 2 * std::uint64_t{margin};
    return in_range(width, 144, 2000) && in_range(height, 144, 2000) && margin <= 500 && margins < width &&
           margins < height;
}

// Gives null both for a missing key and for a value that is not a string, so callers cannot tell
// the two apart. The pointer refers into the object and must not outlive it.
const std::string* string_member(const Value& object, std::string_view key) {
    const Value* v = object.get(key);
    return v ? v->as_string() : nullptr;
}

template <class T>
json::ReadResult<T> read_text(std::string_view text) {
    return json::from_text<T>(text);
}

}  // namespace

// ---------------------------------------------------------------- page count

std::string_view basis_name(PageBasis basis) { return name_of(kBasisNames, basis); }
json::Outcome read_json(json::Reader in, PageBasis& out) { return in.enumeration(kBasisNames, out); }
void write_json(json::Writer& w, PageBasis basis) { w.string(basis_name(basis)); }

// Even with nothing more to record, the profile needs a positive integer version and supporting
// must be an object, because validate() refuses a count without them. It also refuses an empty
// library_version.
PageCount PageCount::pdf(std::uint64_t pages, std::string library_version) {
    PageCount count;
    count.pages = pages;
    count.basis = PageBasis::Counted;
    count.method = kPdfMethod;
    count.method_version = std::move(library_version);
    count.profile = Value::object();
    count.profile["kind"] = "pdf";
    count.profile["version"] = 1;
    count.supporting = Value::object();
    return count;
}

// The values set here are the ones validate() later demands of an assignment, so a change to the
// method version, the profile version or the supporting facts has to be made in both places.
std::optional<PageCount> PageCount::extension_assignment(const policies::ExtensionRule& rule) {
    using Kind = policies::ExtensionHandling::Kind;
    if (rule.handling.kind != Kind::OnePage && rule.handling.kind != Kind::Assigned) return std::nullopt;
    PageCount count;
    // For a onePage rule the pages stored in the rule are ignored.
    count.pages = rule.handling.kind == Kind::OnePage ? 1 : rule.handling.pages;
    count.basis = PageBasis::Assigned;
    count.method = kExtensionMethod;
    count.method_version = kExtensionMethodVersion;
    count.profile = Value::object();
    count.profile["kind"] = kExtensionRuleKind;
    count.profile["version"] = 1;
    // The whole rule travels with the count, so that validate() can work out the expected pages
    // again without the profile the rule came from.
    count.profile["rule"] = json::to_value(rule);
    count.limitations.emplace_back(kExtensionLimitation);
    count.supporting = Value::object();
    count.supporting["measurementAvailable"] = false;
    count.supporting["measurementReason"] = "providerSkipped";
    return count;
}

// Either mark is enough, which holds a half-marked count to the assignment rules. A count with
// method "pdf-document" and a profile of kind "extensionRule" is treated as an assignment here,
// and validate() then refuses it because the method does not match.
bool PageCount::is_extension_assignment() const {
    if (method == kExtensionMethod) return true;
    const std::string* kind = string_member(profile, "kind");
    return kind && *kind == kExtensionRuleKind;
}

// The checks run in order and the first message wins. The shape test has to come first, because
// later steps use the profile as an object and read its version without testing for null.
std::optional<std::string> PageCount::validate() const {
    // 1. Shape.
    if (method.empty() || method_version.empty() || !profile.is_object() || !positive_integer(profile.get("version")) ||
        !supporting.is_object())
        return message("Invalid page-count method or profile");

    // 2, 3. Families with rules of their own.
    if (office_render::is_count(*this))
        if (auto m = office_render::validate_count(*this)) return m;
    // Passing a family's check does not end the validation. A count that also bears the marks of
    // an assignment still goes through step 4.
    if (xlsx::counting::is_tab_count(*this))
        if (auto m = xlsx::counting::validate_count(*this)) return m;

    // 4. Extension assignments.
    if (!is_extension_assignment()) return std::nullopt;
    // A missing rule is replaced by a default Value, so it goes through the same reader as a
    // malformed one and no null pointer is dereferenced.
    const Value* rule_value = profile.get("rule");
    auto rule = json::from_value<policies::ExtensionRule>(rule_value ? *rule_value : Value());
    if (!rule) return message("Invalid extension assignment rule");
    // The rule is wrapped in a profile holding just that rule, because normalized() works on a
    // whole profile. Its own message is passed on when it fails. The result is kept for the
    // comparison below, where a rule that differs from its normal form is refused.
    auto normalized = policies::ExtensionProfile{1, {*rule}}.normalized();
    if (!normalized) return std::move(normalized).error();

    // The expected pages are derived from the rule alone and then compared with the stored number.
    // A onePage rule with 3 stored pages is refused, and an assigned rule of 12 pages needs
    // exactly 12.
    std::uint64_t expected = 0;
    switch (rule->handling.kind) {
        case policies::ExtensionHandling::Kind::OnePage: expected = 1; break;
        case policies::ExtensionHandling::Kind::Assigned: expected = rule->handling.pages; break;
        default: return message("Extension assignment lacks assigned pages");
    }

    const Value* available = supporting.get("measurementAvailable");
    const std::string* reason = string_member(supporting, "measurementReason");
    const std::string* kind = string_member(profile, "kind");
    // The shape test has already proved that the version exists. It may still be too large for 64
    // bits, which is why the optional is tested again below.
    const auto version = profile.get("version")->as_u64();
    // Every part must hold, and one message covers all of them. The boolean is compared as an
    // optional, so a measurementAvailable that is not a boolean does not pass for false. The
    // limitations are not part of this test.
    const bool consistent = method == kExtensionMethod && basis == PageBasis::Assigned && pages == expected &&
                            method_version == kExtensionMethodVersion && version && *version == 1 && kind &&
                            *kind == kExtensionRuleKind && normalized->rules.front() == *rule && available &&
                            available->as_bool() == std::optional<bool>(false) && reason &&
                            *reason == "providerSkipped";
    if (!consistent) return message("Inconsistent extension assignment provenance");
    return std::nullopt;
}

// Checks only that the keys are there and have the right types. Whether method, profile and pages
// agree with each other is decided by validate().
json::Outcome PageCount::read_json(json::Reader in, PageCount& out) {
    return in.record("PageCount")
        .ignore_unknown()
        .field("pages", out.pages)
        .field("basis", out.basis)
        .field("method", out.method)
        .field("methodVersion", out.method_version)
        .field("profile", out.profile)
        .field("limitations", out.limitations)
        .field("supporting", out.supporting)
        .read();
}

void PageCount::write_json(json::Writer& w) const {
    // Page counts are always written through a tree, so that even a text
    // writer lists the keys (and those of profile and supporting) sorted.
    if (!w.building_tree()) {
        // to_json_value() enters this method again with a writer that builds a tree. The test
        // above is then false and the members are written, so the detour happens just once.
        w.value(to_json_value());
        return;
    }
    w.begin_object()
        .member("pages", pages)
        .member("basis", basis)
        .member("method", method)
        .member("methodVersion", method_version)
        .member("profile", profile)
        .member("limitations", limitations)
        .member("supporting", supporting)
        .end_object();
}

json::Value PageCount::to_json_value() const { return json::to_value(*this); }
// Goes through the value tree, unlike the entry points generated at the end of the file, which
// hand the object straight to json::to_text().
std::string PageCount::to_json_text() const { return json::to_string(to_json_value()); }
json::ReadResult<PageCount> PageCount::from_json_value(const json::Value& value) { return json::from_value<PageCount>(value); }
json::ReadResult<PageCount> PageCount::from_json_text(std::string_view text) { return read_text<PageCount>(text); }

// ---------------------------------------------------------------- text page

std::optional<std::string> TextProfile::validate() const {
    // These ranges also guarantee that the font size and line spacing are not zero when capacity()
    // divides by them.
    const bool shape = version == 1 && paper_ok(paper_width_points, paper_height_points, margin_points) &&
                       in_range(font_size_points, 6, 72) && in_range(line_spacing_percent, 80, 300) &&
                       in_range(tab_width, 1, 16);
    if (!shape) return message(kInvalidTextProfile);
    // Settings that are each in range can still leave too little room. The defaults give 612 - 144
    // = 468 points, or 468000 / 6000 = 78 columns, and 648 points of height, or 64800 / 1200 = 54
    // rows. Paper 144 points wide with a margin of 36 and a 72-point font gives 72000 / 43200,
    // truncated to 1 column, and is refused.
    const TextCapacity c = capacity();
    if (c.columns < 2 || c.rows < 1) return message(kNoPrintableArea);
    return std::nullopt;
}

// Does not ask for unknown keys to be ignored, as the readers of counts and ledgers do. Only
// countWords may be absent.
json::Outcome TextProfile::read_json(json::Reader in, TextProfile& out) {
    return in.record("TextProfile")
        .field("version", out.version)
        .field("paperWidthPoints", out.paper_width_points)
        .field("paperHeightPoints", out.paper_height_points)
        .field("marginPoints", out.margin_points)
        .field("fontSizePoints", out.font_size_points)
        .field("lineSpacingPercent", out.line_spacing_percent)
        .field("tabWidth", out.tab_width)
        .field("wrap", out.wrap)
        .field("countWords", out.count_words, json::defaulted)
        .read();
}

void TextProfile::write_json(json::Writer& w) const {
    w.begin_object()
        .member("version", version)
        .member("paperWidthPoints", paper_width_points)
        .member("paperHeightPoints", paper_height_points)
        .member("marginPoints", margin_points)
        .member("fontSizePoints", font_size_points)
        .member("lineSpacingPercent", line_spacing_percent)
        .member("tabWidth", tab_width)
        .member("wrap", wrap)
        .member("countWords", count_words)
        .end_object();
}

// ---------------------------------------------------------------- word, image, presentation, delimited

std::string_view word_mode_name(WordMode mode) { return name_of(kWordModeNames, mode); }
json::Outcome read_json(json::Reader in, WordMode& out) { return in.enumeration(kWordModeNames, out); }
void write_json(json::Writer& w, WordMode mode) { w.string(word_mode_name(mode)); }

json::Outcome WordProfile::read_json(json::Reader in, WordProfile& out) {
    return in.record("WordProfile").field("version", out.version).field("mode", out.mode).read();
}

void WordProfile::write_json(json::Writer& w) const {
    w.begin_object().member("version", version).member("mode", mode).end_object();
}

std::string_view still_image_name(StillImagePolicy policy) { return name_of(kStillImageNames, policy); }
json::Outcome read_json(json::Reader in, StillImagePolicy& out) { return in.enumeration(kStillImageNames, out); }
void write_json(json::Writer& w, StillImagePolicy policy) { w.string(still_image_name(policy)); }

json::Outcome ImageProfile::read_json(json::Reader in, ImageProfile& out) {
    return in.record("ImageProfile").field("version", out.version).field("stillImages", out.still_images).read();
}

void ImageProfile::write_json(json::Writer& w) const {
    w.begin_object().member("version", version).member("stillImages", still_images).end_object();
}

std::optional<std::string> PresentationProfile::validate() const {
    // The layouts are a list and not a range: 5, 7 and 8 are refused, and so is 0.
    const bool slots = slides_per_page == 1 || slides_per_page == 2 || slides_per_page == 3 || slides_per_page == 4 ||
                       slides_per_page == 6 || slides_per_page == 9;
    // Notes pages are tied to one slide per page, so notes with 2 slides per page are refused
    // although 2 is a valid layout on its own.
    if (version == 1 && slots && (!notes_pages || slides_per_page == 1)) return std::nullopt;
    return message(kInvalidPresentationProfile);
}

json::Outcome PresentationProfile::read_json(json::Reader in, PresentationProfile& out) {
    return in.record("PresentationProfile")
        .field("version", out.version)
        .field("includeHidden", out.include_hidden)
        .field("slidesPerPage", out.slides_per_page)
        .field("notesPages", out.notes_pages)
        .read();
}

void PresentationProfile::write_json(json::Writer& w) const {
    w.begin_object()
        .member("version", version)
        .member("includeHidden", include_hidden)
        .member("slidesPerPage", slides_per_page)
        .member("notesPages", notes_pages)
        .end_object();
}

std::string_view delimited_mode_name(DelimitedMode mode) { return name_of(kDelimitedModeNames, mode); }
json::Outcome read_json(json::Reader in, DelimitedMode& out) { return in.enumeration(kDelimitedModeNames, out); }
void write_json(json::Writer& w, DelimitedMode mode) { w.string(delimited_mode_name(mode)); }

std::optional<std::string> DelimitedProfile::validate() const {
    // Both ends are allowed: 1 and 200 pass, 0 and 201 are refused.
    if (version == 1 && in_range(column_width_cells, 1, 200)) return std::nullopt;
    return message(kInvalidDelimitedProfile);
}

json::Outcome DelimitedProfile::read_json(json::Reader in, DelimitedProfile& out) {
    return in.record("DelimitedProfile")
        .field("version", out.version)
        .field("mode", out.mode)
        .field("columnWidthCells", out.column_width_cells)
        .read();
}

void DelimitedProfile::write_json(json::Writer& w) const {
    w.begin_object()
        .member("version", version)
        .member("mode", mode)
        .member("columnWidthCells", column_width_cells)
        .end_object();
}

// ---------------------------------------------------------------- spreadsheets

std::optional<std::string> SpreadsheetProfile::validate() const {
    // Paper, margins and scale are checked even when saved_print_layout is set, so a profile that
    // relies on the saved layout must still carry valid values.
    if (version == 1 && paper_ok(paper_width_points, paper_height_points, margin_points) &&
        in_range(scale_percent, 10, 400))
        return std::nullopt;
    return message(kInvalidSpreadsheetProfile);
}

json::Outcome SpreadsheetProfile::read_json(json::Reader in, SpreadsheetProfile& out) {
    return in.record("SpreadsheetProfile")
        .field("version", out.version)
        .field("savedPrintLayout", out.saved_print_layout)
        .field("paperWidthPoints", out.paper_width_points)
        .field("paperHeightPoints", out.paper_height_points)
        .field("marginPoints", out.margin_points)
        .field("scalePercent", out.scale_percent)
        .field("includeHidden", out.include_hidden)
        .read();
}

void SpreadsheetProfile::write_json(json::Writer& w) const {
    w.begin_object()
        .member("version", version)
        .member("savedPrintLayout", saved_print_layout)
        .member("paperWidthPoints", paper_width_points)
        .member("paperHeightPoints", paper_height_points)
        .member("marginPoints", margin_points)
        .member("scalePercent", scale_percent)
        .member("includeHidden", include_hidden)
        .end_object();
}

// The factories store the version unchecked, and validate() is what refuses a wrong one. Sheets
// and print areas keep their defaults here, and in this mode they are neither written nor
// compared.
SpreadsheetCountingProfile SpreadsheetCountingProfile::estimate(std::uint32_t version) {
    SpreadsheetCountingProfile p;
    p.version = version;
    return p;
}

SpreadsheetCountingProfile SpreadsheetCountingProfile::local_office_layout(std::uint32_t version,
                                                                           office_render::SheetSelection sheets,
                                                                           office_render::PrintAreaPolicy print_areas) {
    SpreadsheetCountingProfile p;
    p.mode = Mode::LocalOfficeLayout;
    p.version = version;
    p.sheets = std::move(sheets);
    p.print_areas = print_areas;
    return p;
}

// The print-area policy stays at its default, since this mode does not write or compare it.
SpreadsheetCountingProfile SpreadsheetCountingProfile::one_page_per_tab(std::uint32_t version,
                                                                        office_render::SheetSelection sheets) {
    SpreadsheetCountingProfile p;
    p.mode = Mode::OnePagePerTab;
    p.version = version;
    p.sheets = std::move(sheets);
    return p;
}

std::optional<std::string> SpreadsheetCountingProfile::validate() const {
    // The version is tested before the sheets, so a profile wrong in both reports the version.
    if (version != 1) return message(kUseCountingProfile1);
    // An estimate ignores its sheet selection, and only a selection of kind Named carries names to
    // check.
    if (mode == Mode::Estimate || sheets.kind != office_render::SheetSelection::Kind::Named) return std::nullopt;
    // check_sheet_names() signals a problem by a result that tests true. Its detail is dropped in
    // favour of the one fixed sentence.
    if (office_render::check_sheet_names(sheets.names)) return message(kInvalidSheetNames);
    return std::nullopt;
}

bool SpreadsheetCountingProfile::native() const {
    // An empty result from validate() means valid, so the negation reads as "no complaint". This
    // also covers the sheet names: a layout profile with bad names is not native.
    return mode == Mode::LocalOfficeLayout && version == 1 && !validate();
}

// Compares the same fields that write_json() writes for the mode, so two profiles that differ only
// in ignored fields are equal and produce the same JSON. Two version 1 estimates are equal even if
// their sheets differ. A field added to a mode belongs in this method, in write_json() and in
// read_json().
bool SpreadsheetCountingProfile::operator==(const SpreadsheetCountingProfile& other) const {
    if (mode != other.mode || version != other.version) return false;
    if (mode == Mode::Estimate) return true;
    if (!(sheets == other.sheets)) return false;
    return mode != Mode::LocalOfficeLayout || print_areas == other.print_areas;
}

// The variant number is the position of the tag in kCountingModeNames and is cast straight to
// Mode, so the table and the enum must keep the same order. The callback only declares the fields
// of the chosen mode and does not call read() itself.
json::Outcome SpreadsheetCountingProfile::read_json(json::Reader in, SpreadsheetCountingProfile& out) {
    return in.tagged("mode", "internally tagged enum SpreadsheetCountingProfile", kCountingModeNames,
                     [&](std::size_t variant, json::Record& rec) {
                         // Starts from defaults, so that fields the chosen mode does not declare
                         // hold no leftovers from an earlier use of the object.
                         out = SpreadsheetCountingProfile{};
                         out.mode = static_cast<Mode>(variant);
                         switch (out.mode) {
                             case Mode::Estimate:
                                 rec.name("SpreadsheetCountingProfile::Estimate").field("version", out.version);
                                 break;
                             case Mode::LocalOfficeLayout:
                                 rec.name("SpreadsheetCountingProfile::LocalOfficeLayout")
                                     .field("version", out.version)
                                     .field("sheets", out.sheets)
                                     .field("printAreas", out.print_areas);
                                 break;
                             case Mode::OnePagePerTab:
                                 rec.name("SpreadsheetCountingProfile::OnePagePerTab")
                                     .field("version", out.version)
                                     .field("sheets", out.sheets);
                                 break;
                         }
                     });
}

void SpreadsheetCountingProfile::write_json(json::Writer& w) const {
    w.begin_object().member("mode", name_of(kCountingModeNames, mode)).member("version", version);
    // The members written must match those read_json() declares for the mode. An estimate comes
    // out as {"mode":"estimate","version":1}, with no sheets or printAreas.
    if (mode != Mode::Estimate) w.member("sheets", sheets);
    if (mode == Mode::LocalOfficeLayout) w.member("printAreas", print_areas);
    w.end_object();
}

// ---------------------------------------------------------------- ledger

namespace {

// Adds one file of P pages to a subtotal, then recomputes the totals; the
// totals are stored together or not at all.
std::optional<std::string> add_pages(PageLedger& ledger, PageSubtotal& subtotal, std::uint64_t pages) {
    // The subtotal must be one of this ledger's own four, because the totals below are computed
    // from those members and not from the argument. The file is counted before its pages, so a
    // page overflow leaves the file count already raised.
    if (auto r = checked::add_to(subtotal.files, 1, kPageCoverageOverflow); !r) return std::move(r).error();
    if (auto r = checked::add_to(subtotal.pages, pages, kPageTotalOverflow); !r) return std::move(r).error();
    // The totals are rebuilt from the subtotals each time and never incremented. With 10 counted,
    // 5 rendered, 3 estimated and 2 assigned pages they become 15, 18 with estimates, 17 with
    // assignments and 20 with both.
    auto counted_rendered = checked::add(ledger.counted.pages, ledger.rendered.pages, kPageTotalOverflow);
    if (!counted_rendered) return std::move(counted_rendered).error();
    auto with_estimates = checked::add(*counted_rendered, ledger.estimated.pages, kPageTotalOverflow);
    if (!with_estimates) return std::move(with_estimates).error();
    auto with_assignments = checked::add(*counted_rendered, ledger.assigned.pages, kPageTotalOverflow);
    if (!with_assignments) return std::move(with_assignments).error();
    // Builds on the sum with estimates and adds only the assigned pages. Adding the two partial
    // sums together would count the counted and rendered pages twice.
    auto all = checked::add(*with_estimates, ledger.assigned.pages, kPageTotalOverflow);
    if (!all) return std::move(all).error();
    // Reached only after every sum has succeeded, so an overflow leaves the previous totals in
    // place.
    ledger.totals = PageTotals{*counted_rendered, *with_estimates, *with_assignments, *all};
    return std::nullopt;
}

// Raises one of the coverage counters, which have an overflow message separate from that of the
// page sums.
std::optional<std::string> count_file(std::uint64_t& counter) {
    if (auto r = checked::add_to(counter, 1, kPageCoverageOverflow); !r) return std::move(r).error();
    return std::nullopt;
}

// Returns a reference into the ledger, so that add_pages() changes the ledger itself and not a
// copy.
PageSubtotal& subtotal_of(PageLedger& ledger, PageBasis basis) {
    switch (basis) {
        case PageBasis::Counted: return ledger.counted;
        case PageBasis::Rendered: return ledger.rendered;
        case PageBasis::Estimated: return ledger.estimated;
        // Leaves the switch for the return below, which also takes any value outside the
        // enumerators.
        case PageBasis::Assigned: break;
    }
    return ledger.assigned;
}

}  // namespace

// The counters are not exclusive: one file can raise a coverage counter and a subtotal in the same
// call. The container flag matters only when there is no count; a ZIP file that has a count is
// handled like any other file.
std::optional<std::string> PageLedger::observe(std::string_view status, bool zip_container,
                                               const std::optional<PageCount>& count,
                                               std::optional<std::uint64_t> pdf_pages) {
    const bool ok = status == "ok";
    if (!count) {
        // A ZIP container without a count of its own changes nothing, whatever its status, and is
        // not listed as a file without a count.
        if (zip_container) return std::nullopt;
        // Pages known only from the PDF metric still count as counted pages, but the file is noted
        // as lacking a profile. With status "ok" and 12 PDF pages, files_without_profile and
        // counted.files rise by 1 and counted.pages by 12.
        if (ok && pdf_pages) {
            if (auto m = count_file(files_without_profile)) return m;
            return add_pages(*this, counted, *pdf_pages);
        }
        // Also reached by a file that did not end "ok" although it has PDF pages; those pages are
        // left out.
        return count_file(files_without_count);
    }
    const bool assigned_basis = count->basis == PageBasis::Assigned;
    if (ok) {
        // An assigned number is not a measurement, so the file also goes down as one without a
        // count unless its PDF pages are known. An assignment of 4 pages without PDF pages raises
        // files_without_count by 1 and adds 1 file and 4 pages to the assigned subtotal.
        if (assigned_basis && !pdf_pages)
            if (auto m = count_file(files_without_count)) return m;
        return add_pages(*this, subtotal_of(*this, count->basis), count->pages);
    }
    // When the status is not "ok", pages that were measured or estimated are not added: a rendered
    // count of 7 raises only files_without_count. An assigned count is still added, because it
    // comes from a rule and not from the file's content.
    if (auto m = count_file(files_without_count)) return m;
    if (assigned_basis) return add_pages(*this, assigned, count->pages);
    return std::nullopt;
}

Result<void, std::string> PageLedger::record(const json::Value& record) {
    // Skipping counts as success, so a caller can feed in every record of a mixed stream. A
    // recordType that is missing or not a string is skipped too.
    const std::string* record_type = string_member(record, "recordType");
    if (!record_type || *record_type != "file") return {};
    // A record without a kind is not skipped and is treated as a file.
    if (const std::string* kind = string_member(record, "kind"); kind && (*kind == "directory" || *kind == "entry"))
        return {};

    std::optional<PageCount> count;
    // An explicit null means the same as a missing key: the file has no count.
    if (const Value* page_count = record.get("pageCount"); page_count && !page_count->is_null()) {
        auto read = PageCount::from_json_value(*page_count);
        if (!read) return err(read.error().to_string());
        count = std::move(read).value();
    }
    const std::string leaf = words::leaf(record);
    const auto extension = paths::extension(leaf);
    // The container is recognised by the extension of its name alone, in any letter case, so
    // "backup.ZIP" qualifies.
    const bool zip_container = extension && paths::equals_ignore_ascii_case(*extension, "zip");
    const std::string* status = string_member(record, "status");
    std::optional<std::uint64_t> pdf_pages;
    // A pdfPages value that is not an unsigned 64-bit integer leaves pdf_pages empty, as if the
    // metric were missing, and is not reported as an error.
    if (const Value* metrics = record.get("metrics"))
        if (const Value* pdf = metrics->get("pdfPages")) pdf_pages = pdf->as_u64();

    // A missing status becomes an empty text, which is not "ok", so the file is treated as one
    // that did not succeed.
    if (auto m = observe(status ? std::string_view(*status) : std::string_view(), zip_container, count, pdf_pages))
        return err(std::move(*m));
    return {};
}

json::Outcome PageSubtotal::read_json(json::Reader in, PageSubtotal& out) {
    return in.record("PageSubtotal").ignore_unknown().field("files", out.files).field("pages", out.pages).read();
}

void PageSubtotal::write_json(json::Writer& w) const {
    w.begin_object().member("files", files).member("pages", pages).end_object();
}

json::Outcome PageTotals::read_json(json::Reader in, PageTotals& out) {
    return in.record("PageTotals")
        .ignore_unknown()
        .field("countedRendered", out.counted_rendered)
        .field("withEstimates", out.with_estimates)
        .field("withAssignments", out.with_assignments)
        .field("withEstimatesAssignments", out.with_estimates_assignments)
        .read();
}

void PageTotals::write_json(json::Writer& w) const {
    w.begin_object()
        .member("countedRendered", counted_rendered)
        .member("withEstimates", with_estimates)
        .member("withAssignments", with_assignments)
        .member("withEstimatesAssignments", with_estimates_assignments)
        .end_object();
}

// The totals are taken as stored and are not compared with the subtotals. The next call that adds
// pages replaces them with sums of the subtotals read here.
json::Outcome PageLedger::read_json(json::Reader in, PageLedger& out) {
    return in.record("PageLedger")
        .ignore_unknown()
        .field("totals", out.totals)
        .field("counted", out.counted)
        .field("rendered", out.rendered)
        .field("estimated", out.estimated)
        .field("assigned", out.assigned)
        .field("filesWithoutCount", out.files_without_count)
        .field("filesWithoutProfile", out.files_without_profile)
        .read();
}

void PageLedger::write_json(json::Writer& w) const {
    w.begin_object()
        .member("totals", totals)
        .member("counted", counted)
        .member("rendered", rendered)
        .member("estimated", estimated)
        .member("assigned", assigned)
        .member("filesWithoutCount", files_without_count)
        .member("filesWithoutProfile", files_without_profile)
        .end_object();
}

// ---------------------------------------------------------------- JSON entry points

#define QM_PAGES_JSON_ENTRIES(T)                                                                                 \
    std::string T::to_json_text() const { return json::to_text(*this); }                                       \
    json::Value T::to_json_value() const { return json::to_value(*this); }                                     \
    json::ReadResult<T> T::from_json_text(std::string_view text) { return read_text<T>(text); }                \
    json::ReadResult<T> T::from_json_value(const json::Value& value) { return json::from_value<T>(value); }

// Each type listed needs a static read_json() and a member write_json() for the json templates to
// use. PageCount is left out because its text has to go through the value tree. The lines carry no
// semicolon, since the macro expands to complete function definitions.
QM_PAGES_JSON_ENTRIES(TextProfile)
QM_PAGES_JSON_ENTRIES(WordProfile)
QM_PAGES_JSON_ENTRIES(ImageProfile)
QM_PAGES_JSON_ENTRIES(PresentationProfile)
QM_PAGES_JSON_ENTRIES(DelimitedProfile)
QM_PAGES_JSON_ENTRIES(SpreadsheetProfile)
QM_PAGES_JSON_ENTRIES(SpreadsheetCountingProfile)
QM_PAGES_JSON_ENTRIES(PageLedger)

#undef QM_PAGES_JSON_ENTRIES

}  // namespace quillmere::pages
