// DOCX paragraph styles: the styles part read into a `ParagraphStyles` set,
// and each body paragraph resolved against it for page-break-before and its
// paragraph spacing.
//
//   QM_TRY(auto styles, office_styles::ParagraphStyles::read(package, "word/styles.xml", work));
//   QM_TRY(auto resolved, styles.resolve(applied_style, direct_break, work));
//   resolved.page_break_before; resolved.spacing.before;
//
// A strict subset of style inheritance: the applied (or default) paragraph
// style, its based-on chain, the document defaults and the paragraph's
// direct page break. What the subset cannot model fails: hidden text,
// sections or columns anywhere in the part, untyped styles, page breaks in
// unmodelled places and a second default paragraph style at once; missing or
// cyclic chains, non-paragraph styles and styles with numbering, tracked or
// conditional properties only when a paragraph applies them.
//
// Bounds: 262,144 XML events, 4,096 styles, 1,024-byte identities, 1 MiB of
// retained identities while reading; chains of 64 styles and 262,144
// resolution steps per document while resolving. Identifiers compare byte
// for byte, untrimmed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "control.h"
#include "office_common.h"
#include "xlsx/package.h"
#include "xlsx/xlsx.h"
#include "xlsx/xml.h"

namespace quillmere::office::office_styles {

inline constexpr std::uint64_t kEventLimit = 262144;
inline constexpr std::size_t kStyleLimit = 4096;
inline constexpr std::size_t kIdentityLimit = 1024;
inline constexpr std::uint64_t kRetainedLimit = 1048576;
inline constexpr std::size_t kChainLimit = 64;
inline constexpr std::uint64_t kStepLimit = 262144;

inline constexpr std::string_view kStopped = "Word style processing stopped";
inline constexpr std::string_view kEvents = "Word style XML work limit: 262144 events";
inline constexpr std::string_view kRoot = "Invalid Word styles root";
inline constexpr std::string_view kHidden = "Word styles contain hidden text; native visibility required";
inline constexpr std::string_view kSections = "Word style sections or columns require native pagination";
inline constexpr std::string_view kDocDefaults = "Invalid or duplicate Word document defaults";
inline constexpr std::string_view kParagraphDefaults = "Invalid or duplicate Word paragraph defaults";
inline constexpr std::string_view kStyleLocation = "Invalid Word style location";
inline constexpr std::string_view kStyleCount = "Word style count limit: 4096";
inline constexpr std::string_view kAmbiguous = "Ambiguous Word style attribute";
inline constexpr std::string_view kMissingIdentity = "Missing Word style identity";
inline constexpr std::string_view kIdentityLength = "Word style identity limit: 1024 bytes";
inline constexpr std::string_view kInvalidIdentity = "Invalid Word style identity";
inline constexpr std::string_view kRetained = "Word style retained identities limit: 1 MiB";
inline constexpr std::string_view kDuplicateIdentity = "Duplicate Word style identity";
inline constexpr std::string_view kStyleType = "Word styles require an explicit supported style type";
inline constexpr std::string_view kDefaultFlag = "Invalid Word default-style flag";
inline constexpr std::string_view kMultipleDefaults = "Multiple default Word paragraph styles are unavailable";
inline constexpr std::string_view kParentLocation = "Invalid Word style parent location";
inline constexpr std::string_view kParentOutside = "Word style parent outside style";
inline constexpr std::string_view kDuplicateParent = "Duplicate Word style parent";
inline constexpr std::string_view kPropertiesOutside = "Word properties outside style";
inline constexpr std::string_view kDuplicateProperties = "Duplicate Word style paragraph properties";
inline constexpr std::string_view kDuplicateDefaultProperties = "Duplicate Word default paragraph properties";
inline constexpr std::string_view kDuplicateDefaultBreak = "Duplicate Word default page break";
inline constexpr std::string_view kBreakOutside = "Word break outside style";
inline constexpr std::string_view kNonParagraphBreak = "Non-paragraph style page breaks are unavailable";
inline constexpr std::string_view kDuplicateStyleBreak = "Duplicate Word style page break";
inline constexpr std::string_view kUnmodeledBreak = "Conditional or unmodeled Word style page breaks are unavailable";
inline constexpr std::string_view kUnmodeledDefaults = "Unmodeled Word document-default properties are unavailable";
inline constexpr std::string_view kUnmatched = "Unmatched Word style";
inline constexpr std::string_view kChain = "Word paragraph-style inheritance limit: 64";
inline constexpr std::string_view kCycle = "Cycle in applied Word paragraph styles";
inline constexpr std::string_view kSteps = "Word paragraph-style resolution limit: 262144 steps";
inline constexpr std::string_view kMissingStyle = "Applied Word paragraph style or parent is unavailable";
inline constexpr std::string_view kAppliedProperties = "Applied Word paragraph-style properties are unavailable";

// Paragraph spacing in twips.
struct Spacing {
    std::optional<std::uint32_t> before;
    std::optional<std::uint32_t> after;
    std::optional<bool> contextual;

    // Applies one pPr child (spacing, contextualSpacing); others change nothing.
    xlsx::Result<void> read(const xlsx::xml::Element& element);
    bool operator==(const Spacing&) const = default;
};

// One w:style element.
struct ParagraphStyle {
    std::optional<std::string> based_on;
    Spacing spacing;
    std::optional<std::uint16_t> size;  // rPr/sz, half-points
    std::optional<std::uint16_t> line;  // pPr/spacing line with an automatic rule, 240ths
    bool paragraph = false;
    bool properties = false;
    bool unmodeled = false;
    std::optional<bool> page_break_before;
};

// What one paragraph takes from its styles.
struct Resolved {
    bool page_break_before = false;
    Spacing spacing;
};

struct ParagraphStyles {
    std::optional<std::string> default_style;
    std::map<std::string, ParagraphStyle, std::less<>> styles;
    std::uint64_t steps = 0;
    Spacing default_spacing;
    std::optional<bool> default_page_break;

    static xlsx::Result<ParagraphStyles> read(const xlsx::package::Package& package, std::string_view part,
                                              const control::WorkControl& work);

    xlsx::Result<Resolved> resolve(std::optional<std::string_view> applied, std::optional<bool> direct_break,
                                   const control::WorkControl& work);

    // The default paragraph style's own line height in twips.
    std::optional<std::uint32_t> default_line_twips() const;
};

// A pageBreakBefore element's value.
xlsx::Result<bool> before(const xlsx::xml::Element& element);
// A validated style identifier from the attribute `name`.
xlsx::Result<std::string> identifier(const xlsx::xml::Element& element, std::string_view name);
// An attribute (either WordprocessingML namespace) that occurs at most once.
xlsx::Result<std::optional<std::string_view>> checked_attr(const xlsx::xml::Element& element, std::string_view name);
// Charges retained identity bytes against the 1 MiB bound.
xlsx::Result<void> charge(std::uint64_t& counter, std::uint64_t bytes);
// The stop test of this module: the stop status and kStopped.
xlsx::Result<void> check(const control::WorkControl& work);

}  // namespace quillmere::office::office_styles
