/*
 * Turns a presentation path and a page profile into a page count. The extension picks a branch,
 * the branch yields a tally of slides and hidden slides, and one shared step turns that tally into
 * pages and supporting JSON. The PPTX and ODP branches read XML through callbacks that get an
 * event and its open ancestors, so elements are recognised by depth and parent. Both collect the
 * slide list first and settle visibility afterwards: PPTX from each slide part's root, ODP from
 * styles gathered out of two parts. Failures travel as error results up to the entry, which
 * applies the stop test last.
 */
#include "presentation.h"

#include <set>

#include "base/number.h"
#include "base/paths.h"
#include "keynote.h"
#include "office.h"
#include "ppt.h"
#include "text.h"
#include "xlsx/ods.h"

namespace quillmere::presentation {

namespace {

using scan::Status;
using xlsx::xml::Element;
using xlsx::xml::Event;
using xlsx::xml::Stack;

xlsx::Error damaged(std::string_view message) { return xlsx::damaged(message); }

}  // namespace

xlsx::Result<void> check(const control::WorkControl& control) {
    if (auto stop = control.check()) return err(damaged(control::stopped_message(*stop)));
    return {};
}

// ---------------------------------------------------------------- entry

bool supports(std::string_view path) {
    auto ext = paths::lower_extension(path);
    return ext && (*ext == "pptx" || *ext == "pptm" || *ext == "ppt" || *ext == "key" || *ext == "odp");
}

scan::ReaderOutcome count_controlled(const std::filesystem::path& path, const control::WorkControl& control,
                                     const pages::PresentationProfile& profile) {
    // The lambda gives QM_TRY a function of its own to return from, so a failed read lands in
    // `measured` and still passes through the finishing step instead of leaving this function
    // early.
    xlsx::Result<text::Measured> measured = [&]() -> xlsx::Result<text::Measured> {
        QM_TRY(pages::PageCount count, read(path, control, profile));
        return text::Measured{std::move(count), {}};
    }();
    return text::finish(
        control, [](Status status) { return std::string(kStoppedPrefix) + std::string(scan::status_name(status)); },
        std::move(measured));
}

xlsx::Result<pages::PageCount> read(const std::filesystem::path& path, const control::WorkControl& control,
                                    const pages::PresentationProfile& profile) {
    // validate() yields a value when the profile is unacceptable. It runs before the file is
    // touched, and slots() later divides by slides_per_page without a test of its own.
    if (profile.validate()) return err(damaged(pages::kInvalidPresentationProfile));
    // A path without an extension becomes an empty string and, like any other unlisted extension,
    // falls through to the PPTX branch; supports() is what filters paths beforehand.
    const std::string ext = paths::lower_extension(path.native()).value_or(std::string());
    Provenance provenance;
    SlideTally tally;
    try {
        // PPT is handled before the package is opened because its counter takes the path itself,
        // so this branch returns on its own.
        if (ext == "ppt") {
            provenance.format = Provenance::Format::Ppt;
            QM_TRY(tally, ppt::counts(path, control));
            return slots(tally, profile, provenance);
        }
        // OpenDocument and Keynote name their entries exactly; only Open
        // Packaging Conventions compare part names ignoring case.
        using xlsx::package::NameRule;
        const NameRule rule = ext == "key" || ext == "odp" ? NameRule::Exact : NameRule::AsciiCaseInsensitive;
        QM_TRY(xlsx::package::Package package, xlsx::package::Package::open_controlled(path, control, rule));
        if (ext == "key") {
            QM_TRY(keynote::KeynoteCounts counted, keynote::counts(package, control));
            provenance.format = Provenance::Format::Keynote;
            provenance.file_format_version = std::move(counted.file_format_version);
            provenance.archive_versions = std::move(counted.archive_versions);
            tally = SlideTally{counted.slides, counted.hidden};
        } else if (ext == "odp") {
            provenance.format = Provenance::Format::OpenDocument;
            QM_TRY(tally, odp_slides(package, control));
        } else {
            // The format is left at its default, OpenXml, for which slots() adds no format facts.
            QM_TRY(tally, pptx_slides(package));
        }
    } catch (const std::bad_alloc& e) {
        return err(xlsx::limit(e.what()));
    }
    return slots(tally, profile, provenance);
}

pages::PageCount slots(const SlideTally& tally, const pages::PresentationProfile& profile,
                       const Provenance& provenance) {
    // The subtraction is unsigned, so it relies on hidden never exceeding slides. With 10 slides
    // of which 3 are hidden, the result is 7, or 10 when the profile includes hidden ones.
    const std::uint64_t included = profile.include_hidden ? tally.slides : tally.slides - tally.hidden;
    const std::uint64_t per_page = profile.slides_per_page;
    pages::PageCount count;
    // Rounds up by testing the remainder, which cannot overflow the way adding per_page - 1 first
    // could. For 7 slides at 3 per page this is 2 + 1 = 3; for 6 it is 2; no slides give 0 pages.
    count.pages = included / per_page + (included % per_page != 0 ? 1 : 0);
    count.basis = pages::PageBasis::Counted;
    count.method = std::string(kMethod);
    count.method_version = std::string(kMethodVersion);
    count.profile = profile.to_json_value();
    // The profile value has to be a JSON object here, as the pointer is used unchecked.
    // insert_or_assign makes this "kind" win over one that is already there.
    count.profile.as_object()->insert_or_assign("kind", json::Value("presentation"));
    count.limitations.emplace_back(kLimitation);
    json::Value::Object supporting{
        {"slides", json::Value(tally.slides)},
        {"hiddenSlides", json::Value(tally.hidden)},
        {"includedSlides", json::Value(included)},
    };
    // Only PPT and Keynote add a format, parser version and a second limitation; Open XML and
    // OpenDocument counts carry just the three slide numbers.
    if (provenance.format == Provenance::Format::Ppt) {
        supporting.emplace("format", json::Value("ppt"));
        supporting.emplace("parserVersion", json::Value(kPptParser));
        count.limitations.emplace_back(kPptLimitation);
    } else if (provenance.format == Provenance::Format::Keynote) {
        auto numbers = [](const std::vector<std::uint32_t>& list) {
            json::Value::Array out;
            for (std::uint32_t n : list) out.emplace_back(n);
            return json::Value(std::move(out));
        };
        json::Value::Array archives;
        for (const auto& versions : provenance.archive_versions) archives.push_back(numbers(versions));
        supporting.emplace("format", json::Value("key"));
        supporting.emplace("parserVersion", json::Value(kKeynoteParser));
        supporting.emplace("schemaVersion", json::Value(kKeynoteSchema));
        supporting.emplace("fileFormatVersion", numbers(provenance.file_format_version));
        supporting.emplace("archiveVersions", json::Value(std::move(archives)));
        count.limitations.emplace_back(kKeynoteLimitation);
    }
    count.supporting = json::Value(std::move(supporting));
    return count;
}

// ---------------------------------------------------------------- PPTX

bool main(const Element& element, std::string_view local) {
    return element.local == local &&
           (element.namespace_ == kPresentationMain || element.namespace_ == kPresentationMainStrict);
}

// Follows the package relationships to the presentation part, reads its slide id list, then opens
// each listed slide part for its visibility. Slide parts that the list does not name are not
// counted.
xlsx::Result<SlideTally> pptx_slides(const xlsx::package::Package& package) {
    QM_TRY(xlsx::Relationships root, xlsx::relationships(package, ""));
    std::optional<std::string> part;
    for (const auto& [id, relationship] : root) {
        if (!xlsx::relationship_kind(relationship.type_uri, "officeDocument")) continue;
        // A second match is refused, not ignored, since picking one would make the count depend on
        // iteration order.
        if (part) return err(damaged(kDuplicatePresentation));
        part = relationship.target;
    }
    if (!part) return err(damaged(kPresentationMissing));
    QM_TRY(xlsx::Relationships relationships, xlsx::relationships(package, *part));

    std::vector<std::string> slides;
    std::set<std::uint32_t> ids;
    std::set<std::string, std::less<>> targets;
    bool list_seen = false;
    // Validates one slide id entry completely before recording it, so `slides` holds only distinct
    // targets reached through slide relationships.
    auto entry = [&](const Element& element) -> xlsx::Result<void> {
        // Tested before the append, so 4096 slides pass and the 4097th is refused.
        if (slides.size() >= kSlideLimit) return err(xlsx::limit(kSlideLimitText));
        QM_TRY(std::string_view id_text, element.required("id"));
        auto id = number::parse_u32(id_text);
        if (!id) return err(damaged(id.error()));
        // The signed cast lets one comparison enforce both ends of the range. 255 is too small,
        // 256 and 2147483647 pass, and 2147483648 turns negative and is refused as well.
        if (static_cast<std::int32_t>(*id) < 256 || ids.contains(*id)) return err(damaged(kInvalidSlideId));
        // This is the id in the relationships namespace, distinct from the plain numeric id read
        // above; it is the key into the presentation part's relationships.
        auto rid = office::attr(element, {xlsx::kOfficeRelationships, xlsx::kOfficeRelationshipsStrict}, "id");
        if (!rid) return err(damaged(kSlideRelationshipMissing));
        auto found = relationships.find(*rid);
        if (found == relationships.end() || !xlsx::relationship_kind(found->second.type_uri, "slide"))
            return err(damaged(kSlideMissing));
        // Different ids may still lead to the same part, which would count one slide twice, so
        // targets are checked separately from ids.
        if (targets.contains(found->second.target)) return err(damaged(kDuplicateSlide));
        return fallible([&] {
            ids.insert(*id);
            targets.insert(found->second.target);
            slides.push_back(found->second.target);
        });
    };
    // The stack holds the ancestors without the element itself: empty means the root, and at size
    // 2 stack[1] is the direct parent. Checking depth as well as name keeps a similarly named
    // element elsewhere from being taken for a slide.
    auto presentation_part = [&](const Event& event, Stack stack) -> xlsx::Result<void> {
        if (event.kind != Event::Start) return {};
        const Element& element = *event.element;
        if (stack.empty()) {
            if (!main(element, "presentation")) return err(damaged(kInvalidPresentationRoot));
        } else if (stack.size() == 1 && main(element, "sldIdLst")) {
            if (list_seen) return err(damaged(kDuplicateSlideList));
            list_seen = true;
        } else if (stack.size() == 2 && main(element, "sldId") && main(stack[1], "sldIdLst")) {
            return entry(element);
        }
        return {};
    };
    QM_TRY_VOID(package.xml(*part, kPresentationPartLimit, presentation_part));

    SlideTally tally{slides.size(), 0};
    for (const std::string& name : slides) {
        bool hidden = false;
        auto slide_part = [&](const Event& event, Stack stack) -> xlsx::Result<void> {
            // Visibility sits on the root element, so everything below it is passed over.
            if (event.kind != Event::Start || !stack.empty()) return {};
            if (!main(*event.element, "sld")) return err(damaged(kInvalidSlideRoot));
            auto show = event.element->attr("show");
            // A missing attribute means the slide is shown. Both boolean spellings are accepted,
            // and any other value is an error, not a guess.
            if (!show || *show == "true" || *show == "1") return {};
            if (*show == "false" || *show == "0") {
                hidden = true;
                return {};
            }
            return err(damaged(kInvalidSlideVisibility));
        };
        QM_TRY_VOID(package.xml(name, kSlidePartLimit, slide_part));
        if (hidden) ++tally.hidden;
    }
    return tally;
}

// ---------------------------------------------------------------- ODP

namespace {

bool drawing_page_family(const Element& element) {
    auto family = xlsx::ods::attr(element, office::kOdfStyle, "family");
    return family && *family == "drawing-page";
}

// An optional name attribute, checked when present.
xlsx::Result<std::optional<std::string>> optional_name(const Element& element, std::string_view namespace_uri,
                                                       std::string_view local) {
    // Absent and empty differ: an absent attribute gives an empty optional, while an empty one
    // goes on to style_name and is refused.
    auto value = xlsx::ods::attr(element, namespace_uri, local);
    if (!value) return std::optional<std::string>();
    QM_TRY(std::string name, style_name(*value));
    return std::optional<std::string>(std::move(name));
}

}  // namespace

bool odf(const Element& element, std::string_view local) { return office::is(element, office::kOdfStyle, local); }

xlsx::Result<std::string> style_name(std::string_view text) {
    if (text.empty() || text.size() > kOdpNameLimit) return err(damaged(kInvalidStyleName));
    return std::string(text);
}

// Works purely from position and keeps no note of the style currently open. Masters, styles and
// the default style are taken at depth 2, their properties at depth 3. It depends on document
// order, in which a style's start element arrives before that of its properties.
xlsx::Result<void> OdpStyles::collect(const Element& element, Stack ancestors, bool in_content) {
    const std::size_t depth = ancestors.size();
    if (depth == 2 && office::is(ancestors[1], office::kOdfOffice, "master-styles") && odf(element, "master-page")) {
        auto name = xlsx::ods::attr(element, office::kOdfStyle, "name");
        if (!name) return err(damaged(kMasterNameMissing));
        QM_TRY(std::string master, style_name(*name));
        QM_TRY(std::optional<std::string> drawing, optional_name(element, office::kOdfDrawing, "style-name"));
        if (masters.size() >= kOdpMasterLimit) return err(xlsx::limit(kMasterLimit));
        bool inserted = false;
        // emplace leaves an existing entry untouched and reports false, which is how a repeated
        // master name is noticed.
        QM_TRY_VOID(fallible([&] { inserted = masters.emplace(std::move(master), std::move(drawing)).second; }));
        if (!inserted) return err(damaged(kDuplicateMaster));
        return {};
    }
    // Besides selecting the levels of interest, this guards the ancestors[1] access below.
    if ((depth != 2 && depth != 3)) return {};
    const bool common_styles = office::is(ancestors[1], office::kOdfOffice, "styles");
    if (!common_styles && !office::is(ancestors[1], office::kOdfOffice, "automatic-styles")) return {};
    // Common styles of both parts share one map, while automatic styles stay apart by part. The
    // same automatic name may therefore occur once in "content.xml" and once in "styles.xml"
    // without being a duplicate.
    StyleMap& target = common_styles ? common : (in_content ? content_automatic : styles_automatic);

    if (depth == 2) {
        // Styles of other families are skipped before the limit and the duplicate test, so they
        // neither use up the allowance nor clash by name.
        if (!drawing_page_family(element)) return {};
        if (odf(element, "default-style")) {
            if (!common_styles) return {};
            if (default_style) return err(damaged(kDuplicateDefault));
            default_style.emplace();
            return {};
        }
        if (!odf(element, "style")) return {};
        if (style_count() >= kOdpStyleLimit) return err(xlsx::limit(kStyleLimit));
        auto name = xlsx::ods::attr(element, office::kOdfStyle, "name");
        if (!name) return err(damaged(kStyleNameMissing));
        QM_TRY(std::string style, style_name(*name));
        DrawingStyle entry;
        // Only the parent's name is stored. It may be declared later in the document, so it is
        // looked up when visibility is resolved.
        QM_TRY(entry.parent, optional_name(element, office::kOdfStyle, "parent-style-name"));
        bool inserted = false;
        QM_TRY_VOID(fallible([&] { inserted = target.emplace(std::move(style), std::move(entry)).second; }));
        if (!inserted) return err(damaged(kDuplicateStyle));
        return {};
    }

    const Element& parent = ancestors[2];
    if (!odf(element, "drawing-page-properties") || !drawing_page_family(parent)) return {};
    DrawingStyle* properties_of = nullptr;
    if (odf(parent, "default-style") && common_styles) {
        if (default_style) properties_of = &*default_style;
    } else if (odf(parent, "style")) {
        // The open style is found again by name. That is unambiguous because a duplicate name
        // within the same map was already refused at the style's own start element.
        if (auto name = xlsx::ods::attr(parent, office::kOdfStyle, "name")) {
            if (auto found = target.find(*name); found != target.end()) properties_of = &found->second;
        }
    }
    if (!properties_of) return {};
    // One properties element per style is the rule, even when the first carried no visibility.
    if (properties_of->properties_seen) return err(damaged(kDuplicateProperties));
    properties_of->properties_seen = true;
    auto visibility = xlsx::ods::attr(element, kOdfPresentation, "visibility");
    // Leaving the value Unset lets an inherited one apply later.
    if (!visibility) return {};
    if (*visibility == "hidden") {
        properties_of->visibility = Visibility::Hidden;
    } else if (*visibility == "visible") {
        properties_of->visibility = Visibility::Visible;
    } else {
        return err(damaged(kInvalidVisibility));
    }
    return {};
}

// The nearest style that sets a visibility wins. If an automatic style sets none, its parent says
// hidden and the grandparent says visible, the result is Hidden. The walk still goes on to the end
// of the chain, so a cycle or missing ancestor is an error even after the answer is known.
xlsx::Result<Visibility> OdpStyles::visibility(const std::optional<std::string>& name, bool from_master,
                                               const control::WorkControl& control) const {
    if (!name) return Visibility::Unset;
    const StyleMap& automatic = from_master ? styles_automatic : content_automatic;
    const DrawingStyle* current = nullptr;
    if (auto found = automatic.find(*name); found != automatic.end()) {
        // A name that is both automatic and common is refused, as choosing either would be a
        // guess.
        if (common.contains(*name)) return err(office::unsupported(kAmbiguousStyle));
        current = &found->second;
    } else if (auto shared = common.find(*name); shared != common.end()) {
        current = &shared->second;
    }
    // The views point at the caller's name and at parent strings inside the maps, so the maps must
    // not change during the walk.
    std::set<std::string_view> visited;
    std::string_view at = *name;
    Visibility result = Visibility::Unset;
    while (true) {
        QM_TRY_VOID(check(control));
        bool fresh = false;
        QM_TRY_VOID(fallible([&] { fresh = visited.insert(at).second; }));
        if (!fresh) return err(damaged(kCyclicStyle));
        // 64 styles in one chain pass; the 65th is refused.
        if (visited.size() > kOdpChainLimit) return err(xlsx::limit(kChainLimit));
        // Covers both a first name found in neither map and a parent that does not exist.
        if (!current) return err(damaged(kStyleMissing));
        if (result == Visibility::Unset) result = current->visibility;
        if (!current->parent) return result;
        at = *current->parent;
        // Parents are sought among the common styles only, even when the chain began at an
        // automatic one.
        auto parent = common.find(at);
        current = parent == common.end() ? nullptr : &parent->second;
    }
}

xlsx::Result<SlideTally> odp_slides(const xlsx::package::Package& package, const control::WorkControl& control) {
    OdpStyles styles;
    // "styles.xml" may be absent; slides that refer to masters or styles found nowhere then fail
    // during resolution.
    if (package.contains("styles.xml")) {
        auto styles_part = [&](const Event& event, Stack stack) -> xlsx::Result<void> {
            if (event.kind != Event::Start) return {};
            if (stack.empty() && !office::is(*event.element, office::kOdfOffice, "document-styles"))
                return err(damaged(kInvalidStylesRoot));
            return styles.collect(*event.element, stack, false);
        };
        QM_TRY_VOID(package.xml("styles.xml", kOdpStylesLimit, styles_part));
    }

    // Slides keep names only, because resolving them has to wait until the styles of both parts
    // are collected.
    struct Slide {
        std::optional<std::string> style;
        std::optional<std::string> master;
    };
    std::vector<Slide> slides;
    bool body = false, presentation = false, version_1_4 = false;
    auto content_part = [&](const Event& event, Stack stack) -> xlsx::Result<void> {
        if (event.kind != Event::Start) return {};
        const Element& element = *event.element;
        if (stack.empty()) {
            if (!office::is(element, office::kOdfOffice, "document-content")) return err(damaged(kInvalidContentRoot));
            auto version = xlsx::ods::attr(element, office::kOdfOffice, "version");
            // Only 1.4 turns on inheritance from the master page. A missing version is accepted
            // and treated like 1.0 to 1.3.
            if (version && *version == "1.4") {
                version_1_4 = true;
            } else if (version && *version != "1.0" && *version != "1.1" && *version != "1.2" && *version != "1.3") {
                return err(office::unsupported(kUnsupportedVersion));
            }
        }
        QM_TRY_VOID(styles.collect(element, stack, true));
        if (stack.size() == 1 && office::is(element, office::kOdfOffice, "body")) {
            if (body) return err(damaged(kDuplicateBody));
            body = true;
        } else if (stack.size() == 2 && office::is(element, office::kOdfOffice, "presentation") &&
                   office::is(stack[1], office::kOdfOffice, "body")) {
            if (presentation) return err(damaged(kDuplicateOdpPresentation));
            presentation = true;
        } else if (stack.size() == 3 && element.local == "page" && office::is(stack[1], office::kOdfOffice, "body") &&
                   office::is(stack[2], office::kOdfOffice, "presentation")) {
            // The local name is matched first, so a page element in a foreign namespace is an
            // error and not a slide silently left out of the count.
            if (element.namespace_ != office::kOdfDrawing) return err(damaged(kInvalidSlideNamespace));
            if (slides.size() >= kSlideLimit) return err(xlsx::limit(kSlideLimitText));
            Slide slide;
            QM_TRY(slide.style, optional_name(element, office::kOdfDrawing, "style-name"));
            QM_TRY(slide.master, optional_name(element, office::kOdfDrawing, "master-page-name"));
            return fallible([&] { slides.push_back(std::move(slide)); });
        }
        return {};
    };
    QM_TRY_VOID(package.xml("content.xml", kOdpContentLimit, content_part));
    // Both containers must have been seen, but a presentation without pages is valid and tallies
    // zero.
    if (!body || !presentation) return err(damaged(kBodyMissing));

    SlideTally tally{slides.size(), 0};
    for (const Slide& slide : slides) {
        QM_TRY(Visibility own, styles.visibility(slide.style, false, control));
        Visibility master = Visibility::Unset;
        if (slide.master) {
            auto found = styles.masters.find(*slide.master);
            if (found == styles.masters.end()) return err(damaged(kMasterMissing));
            // The master's style is resolved for older versions too, so a broken reference is
            // refused even where its visibility goes unused.
            QM_TRY(master, styles.visibility(found->second, true, control));
        }
        // The slide's own setting comes first, then the master's for 1.4, then the default style.
        // With own Unset and master Hidden, version 1.4 gives Hidden, while 1.3 moves on to the
        // default. A slide still Unset at the end counts as visible.
        Visibility resolved = own != Visibility::Unset ? own : (version_1_4 ? master : Visibility::Unset);
        if (resolved == Visibility::Unset && styles.default_style) resolved = styles.default_style->visibility;
        if (resolved == Visibility::Hidden) ++tally.hidden;
    }
    return tally;
}

}  // namespace quillmere::presentation
