/*
 * Decides whether scan settings are acceptable and converts settings and recent scans to and from
 * JSON text. Decoding and validity are separate steps: a decoded record can still hold values a
 * scan would refuse, so callers ask isValid() afterwards. ScanDefaults::isValid() works through
 * the profiles, and most numeric ranges are left to the engine, whose narrower fields are filled
 * only after a check that the 64-bit values fit. Extension rules are translated to the engine's
 * types, normalised there and translated back.
 */
#include "services/scan_settings.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <limits>
#include <set>
#include <utility>

#include "base/unicode.h"
#include "pages.h"
#include "policies.h"

namespace quillmere::production {

namespace {

// ---------------------------------------------------------------- engine checks

// A number as the engine's 32-bit field, or none when it does not fit (and
// so fails the engine's range anyway).
std::optional<std::uint32_t> u32(std::int64_t v) {
    // Without this test a plain cast would wrap: a version of 4294967297 would become 1 and pass
    // as valid. 4294967295 is the largest number let through.
    if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

// Has to succeed before any *u32(...) below, since those dereference the optional without looking.
template <class... V>
bool all_fit(const V&... v) {
    return (u32(v).has_value() && ...);
}

// ---------------------------------------------------------------- sheet names

// True when `test` holds for some code point of the text; a byte sequence
// that is not UTF-8 is passed as a negative code point.
template <class Test>
bool any_code_point(std::string_view utf8, Test test) {
    std::int32_t i = 0;
    const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto n = static_cast<std::int32_t>(utf8.size());
    while (i < n) {
        UChar32 c = 0;
        // U8_NEXT moves i past what it read, also for a malformed sequence, where it sets c to a
        // negative value; the loop therefore always ends.
        U8_NEXT(s, i, n, c);
        if (test(c)) return true;
    }
    return false;
}

// Nothing but white space and line breaks (Unicode White_Space).
bool blank(std::string_view utf8) {
    // An empty text has no code point that fails the test, so it is blank too. Malformed bytes
    // count as content here and are refused by has_control_or_format instead.
    return !any_code_point(utf8, [](UChar32 c) { return c < 0 || !u_isUWhiteSpace(c); });
}

// A control (Cc) or format (Cf) character, or bytes that are not UTF-8.
bool has_control_or_format(std::string_view utf8) {
    return any_code_point(utf8, [](UChar32 c) {
        if (c < 0) return true;
        const std::int8_t type = u_charType(c);
        return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
    });
}

constexpr std::size_t kMaxSheetNames = 256;
// Counts UTF-8 bytes, not characters: a name of 512 two-byte letters just fits.
constexpr std::size_t kMaxSheetNameBytes = 1024;

std::string text_of(const auto& record) { return json::to_text(record, json::WriteOptions{.escape_slash = true}); }

}  // namespace

// ---------------------------------------------------------------- presentation

bool PresentationProfile::isValid() const {
    // slidesPerPage goes into an 8-bit field, so it gets a bound of its own: 257 would otherwise
    // arrive as 1. Which counts up to 255 are allowed is for the engine to say.
    if (!all_fit(version) || slidesPerPage < 0 || slidesPerPage > 255) return false;
    const pages::PresentationProfile engine{*u32(version), includeHidden, static_cast<std::uint8_t>(slidesPerPage),
                                            notesPages};
    // validate() returns something that tests true when it finds a problem, hence the negation
    // here and in the other profiles.
    return !engine.validate();
}

// ---------------------------------------------------------------- text

bool TextProfile::isValid() const {
    if (!all_fit(version, paperWidthPoints, paperHeightPoints, marginPoints, fontSizePoints, lineSpacingPercent,
                 tabWidth))
        return false;
    // countWords and wrap are not handed over, so the engine's own defaults stand for them in this
    // check.
    pages::TextProfile engine;
    engine.version = *u32(version);
    engine.paper_width_points = *u32(paperWidthPoints);
    engine.paper_height_points = *u32(paperHeightPoints);
    engine.margin_points = *u32(marginPoints);
    engine.font_size_points = *u32(fontSizePoints);
    engine.line_spacing_percent = *u32(lineSpacingPercent);
    engine.tab_width = *u32(tabWidth);
    return !engine.validate();
}

// ---------------------------------------------------------------- spreadsheet

bool SpreadsheetProfile::isValid() const {
    if (!all_fit(version, paperWidthPoints, paperHeightPoints, marginPoints, scalePercent)) return false;
    // The two switches, savedPrintLayout and includeHidden, are likewise left at the engine's
    // defaults.
    pages::SpreadsheetProfile engine;
    engine.version = *u32(version);
    engine.paper_width_points = *u32(paperWidthPoints);
    engine.paper_height_points = *u32(paperHeightPoints);
    engine.margin_points = *u32(marginPoints);
    engine.scale_percent = *u32(scalePercent);
    return !engine.validate();
}

// ---------------------------------------------------------------- spreadsheet counting

bool SpreadsheetCountingProfile::Sheets::isValid() const {
    // names must be absent for these kinds; even an empty list makes the selection invalid.
    if (kind == "visible" || kind == "all") return !names.has_value();
    if (kind != "named" || !names || names->empty() || names->size() > kMaxSheetNames) return false;
    std::set<std::string> lowered;
    for (const std::string& name : *names) {
        if (blank(name) || name.size() > kMaxSheetNameBytes || has_control_or_format(name)) return false;
        // insert reports false for a key already present, so "Data" and "DATA" clash as "data".
        // Composing after the lower-casing makes an accented letter equal to its base letter plus
        // combining mark.
        if (!lowered.insert(unicode::nfc(unicode::full_lower(name))).second) return false;
    }
    return true;
}

// The mode decides which optional members must be present and which must be absent, so a leftover
// from another mode makes the profile invalid.
bool SpreadsheetCountingProfile::isValid() const {
    if (version != 1) return false;
    if (mode == "estimate") return !sheets && !printAreas;
    if (mode == "onePagePerTab") return sheets && sheets->isValid() && !printAreas;
    if (mode == "localOfficeLayout")
        return sheets && sheets->isValid() && printAreas &&
               (*printAreas == "savedPrintAreasOrNativePrintRange" || *printAreas == "nativePrintRange");
    return false;
}

// ---------------------------------------------------------------- extension rules

namespace {
// The order is that of ExtensionHandling::Kind, because decode turns an index into a Kind and
// write_json does the reverse. Reordering either one alone would change the meaning of stored
// rules.
constexpr std::string_view kHandlingNames[] = {"assigned", "onePage", "uncounted", "sourceText"};

// Mapped by name, not by cast, so the two enumerations need not share their numbering.
policies::ExtensionHandling::Kind engine_kind(ExtensionHandling::Kind kind) {
    switch (kind) {
        case ExtensionHandling::Kind::assigned: return policies::ExtensionHandling::Kind::Assigned;
        case ExtensionHandling::Kind::onePage: return policies::ExtensionHandling::Kind::OnePage;
        case ExtensionHandling::Kind::uncounted: return policies::ExtensionHandling::Kind::Uncounted;
        case ExtensionHandling::Kind::sourceText: return policies::ExtensionHandling::Kind::SourceText;
    }
    return policies::ExtensionHandling::Kind::OnePage;
}

ExtensionHandling::Kind native_kind(policies::ExtensionHandling::Kind kind) {
    switch (kind) {
        case policies::ExtensionHandling::Kind::Assigned: return ExtensionHandling::Kind::assigned;
        case policies::ExtensionHandling::Kind::OnePage: return ExtensionHandling::Kind::onePage;
        case policies::ExtensionHandling::Kind::Uncounted: return ExtensionHandling::Kind::uncounted;
        case policies::ExtensionHandling::Kind::SourceText: return ExtensionHandling::Kind::sourceText;
    }
    return ExtensionHandling::Kind::onePage;
}
}  // namespace

Decoded<ExtensionHandling> ExtensionHandling::decode(const json::Value& value, const std::string& path) {
    QM_TRY(const ObjectReader in, ObjectReader::open(value, path));
    std::string kind;
    QM_TRY_VOID(in.required("kind", kind));
    ExtensionHandling out;
    if (kind == kHandlingNames[0]) {
        out.kind = Kind::assigned;
        // The count is required but its range is not checked here: 0 decodes and is left to
        // normalized().
        QM_TRY_VOID(in.required("pages", out.pages));
        return out;
    }
    for (std::size_t i = 1; i < std::size(kHandlingNames); ++i) {
        if (kind != kHandlingNames[i]) continue;
        // {"kind":"onePage","pages":3} is an error, not a rule with an ignored count.
        if (in.has("pages"))
            return err(DecodeError{key_path(path, "pages"), std::string(settings_msg::kOnlyFixedPages)});
        out.kind = static_cast<Kind>(i);
        return out;
    }
    return err(DecodeError{key_path(path, "kind"), std::string(settings_msg::kUnknownRule)});
}

void ExtensionHandling::write_json(json::Writer& w) const {
    w.begin_object().member("kind", kHandlingNames[static_cast<std::size_t>(kind)]);
    // Written for assigned only, since decode refuses a "pages" member beside any other kind.
    if (kind == Kind::assigned) w.member("pages", pages);
    w.end_object();
}

bool ExtensionHandling::operator==(const ExtensionHandling& other) const {
    // A count left over in a rule that is not assigned has no meaning, so onePage with pages 3
    // equals onePage with pages 0.
    return kind == other.kind && (kind != Kind::assigned || pages == other.pages);
}

std::optional<ExtensionProfile> ExtensionProfile::normalized() const {
    // The version is tested here because it is not copied into the engine's profile. The result
    // gets version 1 from its default.
    if (version != 1) return std::nullopt;
    policies::ExtensionProfile engine;
    engine.rules.reserve(rules.size());
    for (const ExtensionRule& rule : rules) {
        engine.rules.push_back(
            policies::ExtensionRule{rule.fileExtension, policies::ExtensionHandling{engine_kind(rule.handling.kind),
                                                                                    rule.handling.pages}});
    }
    auto checked = engine.normalized();
    if (!checked) return std::nullopt;
    ExtensionProfile out;
    out.rules.reserve(checked->rules.size());
    for (policies::ExtensionRule& rule : checked->rules)
        out.rules.push_back(ExtensionRule{std::move(rule.extension),
                                          ExtensionHandling{native_kind(rule.handling.kind), rule.handling.pages}});
    return out;
}

// ---------------------------------------------------------------- scan defaults

bool ScanDefaults::isValid() const {
    // The range applies even when automaticConcurrency is on.
    if (concurrency < 1 || concurrency > 16) return false;
    if (timeoutSeconds < 1 || timeoutSeconds > 86400) return false;
    if (presentationProfile && !presentationProfile->isValid()) return false;
    // An absent profile is checked as its built-in value, while an absent presentation or Word
    // profile is simply passed over.
    if (!textProfile.value_or(TextProfile{}).isValid()) return false;
    if (wordProfile && (wordProfile->version != 1 ||
                        (wordProfile->mode != "legacyBodyEstimate" && wordProfile->mode != "localLayoutRender")))
        return false;
    if (delimitedProfile) {
        const DelimitedProfile& d = *delimitedProfile;
        if (d.mode != "sourceText" && d.mode != "table") return false;
        if (!all_fit(d.version, d.columnWidthCells)) return false;
        // The mode text was settled above, so a fixed SourceText is passed and the engine judges
        // only the version and the column width.
        if (pages::DelimitedProfile{*u32(d.version), pages::DelimitedMode::SourceText, *u32(d.columnWidthCells)}
                .validate())
            return false;
    }
    if (!spreadsheetProfile.value_or(SpreadsheetProfile{}).isValid()) return false;
    if (!spreadsheetCountingProfile.value_or(SpreadsheetCountingProfile{}).isValid()) return false;
    if (imageProfile && (imageProfile->version != 1 ||
                         (imageProfile->stillImages != "fitOnePage" && imageProfile->stillImages != "uncounted")))
        return false;
    // Only the success of the normalisation counts; the normalised rules are dropped and this
    // record keeps its rules as entered.
    return extensionProfile.value_or(ExtensionProfile{}).normalized().has_value();
}

Decoded<ScanDefaults> ScanDefaults::from_json_text(std::string_view text) {
    return decode_text<ScanDefaults>(text, json::Limits{.max_bytes = kMaxSettingsBytes});
}

std::string ScanDefaults::to_json_text() const { return text_of(*this); }

bool ScanDefaults::operator==(const ScanDefaults& other) const {
    // tie covers the JSON members only, so without the separate comparison two settings differing
    // just in includeCloudOnly would be equal.
    return includeCloudOnly == other.includeCloudOnly && tie(*this) == tie(other);
}

// ---------------------------------------------------------------- recent scans

Decoded<RecentScan> RecentScan::from_json_text(std::string_view text) {
    // Each entry is decoded under the same limit as a whole settings text, 4194304 bytes.
    return decode_text<RecentScan>(text, json::Limits{.max_bytes = kMaxSettingsBytes});
}

std::string RecentScan::to_json_text() const { return text_of(*this); }

}  // namespace quillmere::production
