// The presentation reader: slide, notes-page and handout slots of PPTX,
// PPTM, ODP, PPT and Keynote files, counted from the presentations' slide
// lists without rendering anything.
//
//   if (presentation::supports(path)) {
//       scan::ReaderOutcome outcome = presentation::count_controlled(path, work, profile);
//   }
//
// Each format branch yields a slide tally (the slides of the current slide
// list and how many of them are hidden); the slot arithmetic is common:
// included = slides (hidden ones too when the profile says so), pages =
// ceil(included / slidesPerPage). This module holds the entry, the PPTX
// branch (presentation part, slide id list, slide parts' visibility) and the
// ODP branch (draw:page elements and the drawing-page styles of
// "styles.xml" and "content.xml"); PPT is ppt.h, Keynote keynote.h.
//
// Rules: readers refuse rather than guess (Unsupported names what is not
// modelled, Damaged is broken structure, ResourceLimit names its limit); a
// stop found when the branch returns replaces its result with the stop
// status and "Presentation processing stopped: {status}". Nothing is kept
// between calls. Lists grow fallibly: a failed allocation is a limit error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control.h"
#include "pages.h"
#include "reader_outcome.h"
#include "status.h"
#include "xlsx/package.h"
#include "xlsx/xlsx.h"
#include "xlsx/xml.h"

namespace quillmere::presentation {

// ---------------------------------------------------------------- page count

inline constexpr std::string_view kMethod = "presentation-slots";
inline constexpr std::string_view kMethodVersion = "quillmere-presentation/1";
inline constexpr std::string_view kLimitation =
    "Counts selected slide, notes or handout slots without rendering content; blank notes still occupy one slot, "
    "notes overflow and master/layout rendering are not validated; linked and embedded objects are not validated";
inline constexpr std::string_view kPptLimitation =
    "PPT uses standard CFB compatibility validation; current original edit/persist references and slide roles are "
    "validated independently; slide visibility metadata must be explicit";
inline constexpr std::string_view kKeynoteLimitation =
    "Keynote validates current direct-IWA ZIP live-slide references and explicit visibility within parser limits; "
    "required read versions/features, declared compression, nested locators, versioned or merged records, alternate "
    "slide lists and hidden parent semantics are refused pending validation; styles, templates, note content and "
    "rendering are not validated";
inline constexpr std::string_view kPptParser = "quillmere-ppt/1";
inline constexpr std::string_view kKeynoteParser = "quillmere-keynote/1";
inline constexpr std::string_view kKeynoteSchema = "keynote-parser/12.1";

// ---------------------------------------------------------------- limits

inline constexpr std::size_t kSlideLimit = 4096;
inline constexpr std::uint64_t kPresentationPartLimit = 2097152;  // 2 MiB
inline constexpr std::uint64_t kSlidePartLimit = 67108864;        // 64 MiB
inline constexpr std::uint64_t kOdpStylesLimit = 16777216;        // 16 MiB
inline constexpr std::uint64_t kOdpContentLimit = 67108864;       // 64 MiB
inline constexpr std::size_t kOdpMasterLimit = 4096;
inline constexpr std::size_t kOdpStyleLimit = 4096;  // the three style maps together
inline constexpr std::size_t kOdpNameLimit = 1024;   // bytes
inline constexpr std::size_t kOdpChainLimit = 64;

// ---------------------------------------------------------------- messages

// The reader's own.
inline constexpr std::string_view kStoppedPrefix = "Presentation processing stopped: ";
inline constexpr std::string_view kSlideLimitText = "Presentation slide limit";

// PPTX and PPTM.
inline constexpr std::string_view kPresentationMissing = "Presentation relationship missing";
inline constexpr std::string_view kDuplicatePresentation = "Duplicate presentation relationship";
inline constexpr std::string_view kInvalidPresentationRoot = "Invalid presentation root";
inline constexpr std::string_view kDuplicateSlideList = "Duplicate slide list";
inline constexpr std::string_view kInvalidSlideId = "Invalid or duplicate slide ID";
inline constexpr std::string_view kSlideRelationshipMissing = "Slide relationship missing";
inline constexpr std::string_view kSlideMissing = "Referenced slide is missing or external";
inline constexpr std::string_view kDuplicateSlide = "Duplicate referenced slide";
inline constexpr std::string_view kInvalidSlideRoot = "Invalid slide root";
inline constexpr std::string_view kInvalidSlideVisibility = "Invalid slide visibility";

// ODP.
inline constexpr std::string_view kInvalidStylesRoot = "Invalid ODP styles root";
inline constexpr std::string_view kInvalidContentRoot = "Invalid ODP content root";
inline constexpr std::string_view kUnsupportedVersion = "Unsupported ODP document version";
inline constexpr std::string_view kDuplicateBody = "Duplicate ODP body";
inline constexpr std::string_view kDuplicateOdpPresentation = "Duplicate ODP presentation";
inline constexpr std::string_view kInvalidSlideNamespace = "Invalid ODP slide namespace";
inline constexpr std::string_view kBodyMissing = "ODP presentation body missing";
inline constexpr std::string_view kMasterMissing = "Referenced ODP master missing";
inline constexpr std::string_view kInvalidStyleName = "Invalid ODP style name";
inline constexpr std::string_view kMasterNameMissing = "ODP master name missing";
inline constexpr std::string_view kMasterLimit = "ODP master limit";
inline constexpr std::string_view kDuplicateMaster = "Duplicate ODP master";
inline constexpr std::string_view kDuplicateDefault = "Duplicate ODP default drawing style";
inline constexpr std::string_view kStyleLimit = "ODP drawing style limit";
inline constexpr std::string_view kStyleNameMissing = "ODP drawing style name missing";
inline constexpr std::string_view kDuplicateStyle = "Duplicate ODP drawing style";
inline constexpr std::string_view kDuplicateProperties = "Duplicate ODP drawing properties";
inline constexpr std::string_view kInvalidVisibility = "Invalid ODP slide visibility";
inline constexpr std::string_view kAmbiguousStyle = "Ambiguous ODP drawing style name";
inline constexpr std::string_view kCyclicStyle = "Cyclic ODP drawing style inheritance";
inline constexpr std::string_view kChainLimit = "ODP drawing style inheritance limit";
inline constexpr std::string_view kStyleMissing = "Referenced ODP drawing style missing";

// ---------------------------------------------------------------- namespaces

inline constexpr std::string_view kPresentationMain = "http://schemas.openxmlformats.org/presentationml/2006/main";
inline constexpr std::string_view kPresentationMainStrict = "http://purl.oclc.org/ooxml/presentationml/main";
// The office, style and drawing namespaces are office::kOdfOffice,
// office::kOdfStyle and office::kOdfDrawing.
inline constexpr std::string_view kOdfPresentation = "urn:oasis:names:tc:opendocument:xmlns:presentation:1.0";

// ---------------------------------------------------------------- shared by the branches

// What every branch yields: the slides of the current slide list and how
// many of them are hidden (never more than `slides`).
struct SlideTally {
    std::uint64_t slides = 0;
    std::uint64_t hidden = 0;
    bool operator==(const SlideTally&) const = default;
};

// Runs `grow` (an insertion or append); a failed allocation becomes a limit
// error with the allocator's text.
template <class Grow>
xlsx::Result<void> fallible(Grow&& grow) {
    try {
        grow();
    } catch (const std::bad_alloc& e) {
        return err(xlsx::limit(e.what()));
    }
    return {};
}

// Damaged "Document work stopped: {status}" when the control reports a stop.
xlsx::Result<void> check(const control::WorkControl& control);

// ---------------------------------------------------------------- entry

// "pptx", "pptm", "ppt", "key" or "odp", ASCII case ignored.
bool supports(std::string_view path);

// The measuring call: read, then the final stop test.
scan::ReaderOutcome count_controlled(const std::filesystem::path& path, const control::WorkControl& control,
                                     const pages::PresentationProfile& profile);

// Profile check, dispatch by extension, slot arithmetic.
xlsx::Result<pages::PageCount> read(const std::filesystem::path& path, const control::WorkControl& control,
                                    const pages::PresentationProfile& profile);

// The format facts that enter `supporting` besides the tally.
struct Provenance {
    enum class Format : std::uint8_t { OpenXml, OpenDocument, Ppt, Keynote };
    Format format = Format::OpenXml;
    std::vector<std::uint32_t> file_format_version;            // Keynote only
    std::vector<std::vector<std::uint32_t>> archive_versions;  // Keynote only, sorted
};

// The page count of a tally under an accepted profile.
pages::PageCount slots(const SlideTally& tally, const pages::PresentationProfile& profile,
                       const Provenance& provenance);

// ---------------------------------------------------------------- PPTX

// The element is `local` in the PresentationML main namespace (either form).
bool main(const xlsx::xml::Element& element, std::string_view local);

// The slide tally of an opened PPTX or PPTM package.
xlsx::Result<SlideTally> pptx_slides(const xlsx::package::Package& package);

// ---------------------------------------------------------------- ODP

enum class Visibility : std::uint8_t { Unset, Hidden, Visible };

struct DrawingStyle {
    std::optional<std::string> parent;
    bool properties_seen = false;
    Visibility visibility = Visibility::Unset;
};

using StyleMap = std::map<std::string, DrawingStyle, std::less<>>;

struct OdpStyles {
    std::optional<DrawingStyle> default_style;
    StyleMap common;
    StyleMap content_automatic;
    StyleMap styles_automatic;
    std::map<std::string, std::optional<std::string>, std::less<>> masters;

    // The style collector, run on every start element of both parts;
    // `ancestors` starts with the part's root.
    xlsx::Result<void> collect(const xlsx::xml::Element& element, xlsx::xml::Stack ancestors, bool in_content);
    // The visibility a style name resolves to through its inheritance chain;
    // `from_master` looks among the automatic styles of "styles.xml".
    xlsx::Result<Visibility> visibility(const std::optional<std::string>& name, bool from_master,
                                        const control::WorkControl& control) const;

    std::size_t style_count() const { return common.size() + content_automatic.size() + styles_automatic.size(); }
};

// A style or master name of 1 to 1024 bytes, else "Invalid ODP style name".
xlsx::Result<std::string> style_name(std::string_view text);

// The element is `local` in the style namespace.
bool odf(const xlsx::xml::Element& element, std::string_view local);

// The slide tally of an opened ODP package.
xlsx::Result<SlideTally> odp_slides(const xlsx::package::Package& package, const control::WorkControl& control);

}  // namespace quillmere::presentation
