// The Keynote branch of the presentation reader: modern packages whose
// objects live in IWA parts directly under "Index/".
//
//   QM_TRY(keynote::KeynoteCounts counts, keynote::counts(package, control));
//
// The package metadata (object 2 of "Index/Metadata.iwa") lists the
// components (one IWA part each, named by its locator) and which component
// owns objects referenced across components. The index maps object
// identifiers to components and loads each part at most once, at the first
// visit of an object it owns. From the document (object 1) the walk goes to
// the show, through the slide tree's nodes (depth first, with an explicit
// stack and a visited set) to the live slides; a slide is hidden when its
// node says so explicitly. Themes, styles, templates and notes are only
// referenced, never loaded.
//
// Rules: locators are package entry names ("Index/" + locator + ".iwa"),
// never file-system paths, and a locator into a sub-folder is refused;
// legacy and nested containers, encrypted data, versioned components or
// ownership, external storage, declared compression, required read versions,
// alternative slide lists, combined legacy and current roots, hidden parents
// and external references are refused as Unsupported rather than guessed;
// every budget of iwa::Work applies to the whole file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "iwa.h"
#include "xlsx/package.h"

namespace quillmere::presentation::keynote {

// ---------------------------------------------------------------- package

inline constexpr std::string_view kMetadataPart = "Index/Metadata.iwa";
inline constexpr std::string_view kDocumentPart = "Index/Document.iwa";
inline constexpr std::uint64_t kMetadataObject = 2;
inline constexpr std::uint64_t kDocumentObject = 1;
inline constexpr std::uint32_t kMetadataType = 11006;
inline constexpr std::uint32_t kDocumentType = 1;
inline constexpr std::uint32_t kShowType = 2;
inline constexpr std::uint32_t kNodeType = 4;
inline constexpr std::uint32_t kSlideType = 5;
inline constexpr std::size_t kLocatorLimit = 512;  // bytes

// ---------------------------------------------------------------- messages

// Package index and components.
inline constexpr std::string_view kLegacy = "Keynote nested or legacy containers are not supported";
inline constexpr std::string_view kRootsMissing = "Keynote modern IWA roots missing";
inline constexpr std::string_view kComponentMissing = "Keynote object component missing";
inline constexpr std::string_view kPartMissing = "Referenced Keynote IWA part missing";
inline constexpr std::string_view kDuplicateArchive = "Duplicate Keynote archive identifier";
inline constexpr std::string_view kRootObjectMissing = "Keynote component root object missing";
inline constexpr std::string_view kAmbiguousOwner = "Ambiguous Keynote object component";
inline constexpr std::string_view kOwnershipLimit = "Keynote ownership limit";
inline constexpr std::string_view kUndeclared = "Undeclared Keynote live object reference";
inline constexpr std::string_view kObjectMissing = "Referenced Keynote object missing";
inline constexpr std::string_view kTypeMismatch = "Keynote live object type or owner mismatch";
inline constexpr std::string_view kPayloadMissing = "Keynote indexed payload missing";
inline constexpr std::string_view kEncrypted = "Encrypted Keynote data is not supported";
inline constexpr std::string_view kVersionedComponents = "Versioned Keynote components are not supported";
inline constexpr std::string_view kInvalidMetadata = "Invalid Keynote package metadata";
inline constexpr std::string_view kComponentsMissing = "Keynote current components missing";
inline constexpr std::string_view kInvalidObjectReference = "Invalid Keynote component object reference";
inline constexpr std::string_view kReferenceOwnerMissing = "Keynote component reference owner missing";
inline constexpr std::string_view kFeatures = "Keynote component features are not validated";
inline constexpr std::string_view kVersionedOwnership =
    "Versioned or ambiguous Keynote object ownership is not supported";
inline constexpr std::string_view kExternalStorage =
    "Keynote external storage, declared compression or required packages are not supported";
inline constexpr std::string_view kIdentifierMissing = "Keynote component identifier missing";
inline constexpr std::string_view kPreferredMissing = "Keynote preferred locator missing";
inline constexpr std::string_view kInvalidLocator = "Invalid Keynote component locator";
inline constexpr std::string_view kNestedLocator = "Nested Keynote component locators are not validated";
inline constexpr std::string_view kRequiredRead = "Keynote required read versions are not validated";
inline constexpr std::string_view kDuplicateComponent = "Duplicate Keynote current component";
inline constexpr std::string_view kLocatorMismatch = "Keynote metadata locator mismatch";
inline constexpr std::string_view kReferenceComponentMissing = "Keynote reference component missing";

// Show, slides and visibility.
inline constexpr std::string_view kExternalReference = "External Keynote object references are not supported";
inline constexpr std::string_view kReferenceMissing = "Keynote reference identifier missing";
inline constexpr std::string_view kDocumentBaseMissing = "Keynote document base missing";
inline constexpr std::string_view kDocumentShowMissing = "Keynote document show missing";
inline constexpr std::string_view kCombinedRoots = "Combined legacy and current Keynote slide roots are not supported";
inline constexpr std::string_view kDimensionsMissing = "Keynote show dimensions missing";
inline constexpr std::string_view kAlternativeLists = "Alternative Keynote slide lists are not supported";
inline constexpr std::string_view kShowFieldsMissing = "Keynote show required fields missing";
inline constexpr std::string_view kSlideTreeMissing = "Keynote slide tree missing";
inline constexpr std::string_view kNodeFieldsMissing = "Keynote node required fields missing";
inline constexpr std::string_view kVisibilityMissing = "Keynote slide visibility missing";
inline constexpr std::string_view kHiddenParent = "Hidden Keynote parent visibility needs native validation";
inline constexpr std::string_view kSlideFieldsMissing = "Keynote live slide required fields or membership missing";
inline constexpr std::string_view kGraphDepth = "Keynote slide graph depth limit";
inline constexpr std::string_view kNodeLimit = "Keynote slide node limit";
inline constexpr std::string_view kCyclicNode = "Duplicate, cyclic or multi-parent Keynote slide node";
inline constexpr std::string_view kSlideLimitText = "Keynote slide limit";
inline constexpr std::string_view kDuplicateLiveSlide = "Duplicate Keynote live slide";

// ---------------------------------------------------------------- results

using Versions = std::vector<std::uint32_t>;

struct KeynoteCounts {
    Versions file_format_version;
    std::vector<Versions> archive_versions;  // distinct, sorted
    std::uint64_t slides = 0;
    std::uint64_t hidden = 0;
    bool operator==(const KeynoteCounts&) const = default;
};

// One component record of the package metadata.
struct Component {
    std::string locator;                                                             // the part name
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> references;  // owner, object
    std::uint64_t identifier = 0;
};

struct Metadata {
    std::vector<Component> components;
    Versions file_format_version;
};

// ---------------------------------------------------------------- index

class Index {
public:
    Index(const xlsx::package::Package& package, iwa::Work& work) : package_(package), work_(work) {}

    // Makes the objects of one component known; idempotent.
    xlsx::Result<void> load(std::uint64_t component);
    // Records that an object belongs to a component.
    xlsx::Result<void> owner(std::uint64_t object, std::uint64_t component);
    // Finds, checks and parses one live object.
    template <class Handler>
    std::invoke_result_t<Handler&, std::string_view, iwa::Work&> visit(std::uint64_t object, std::uint32_t type,
                                                                       Handler&& handler) {
        QM_TRY(std::string_view payload, live(object, type));
        return handler(payload, work_);
    }

    // Maps a component to its part name (no checks).
    xlsx::Result<void> name(std::uint64_t component, std::string part);
    // The metadata's components, registered with their references.
    xlsx::Result<void> register_components(const Metadata& metadata);

    std::vector<Versions> archive_versions;
    Versions file_format_version;

private:
    // The payload of a live object of the given type.
    xlsx::Result<std::string_view> live(std::uint64_t object, std::uint32_t type);

    const xlsx::package::Package& package_;
    iwa::Work& work_;
    std::map<std::uint64_t, std::string> components_;
    std::map<std::uint64_t, std::uint64_t> owners_;
    std::map<std::uint64_t, std::string> loaded_;
    std::map<std::uint64_t, std::pair<std::uint64_t, iwa::Object>> objects_;
    std::set<Versions> seen_versions_;
};

// The package metadata object.
xlsx::Result<Metadata> metadata(std::string_view payload, iwa::Work& work);
// A component locator as its part name.
xlsx::Result<std::string> locator(const iwa::Field& field);
// A required read version list: accepted only when empty.
xlsx::Result<void> required_read(const iwa::Field& field, iwa::Work& work, std::uint64_t depth);

// A reference message: the object identifier it names.
xlsx::Result<std::uint64_t> reference(std::string_view bytes, iwa::Work& work, std::uint64_t depth);
// Requires `field` to occur exactly once as a message in `bytes` (opened at depth 1).
xlsx::Result<void> required_envelope(std::string_view bytes, iwa::Work& work, std::uint32_t field,
                                     std::string_view name);

// Slide node: its slide, its children in order and its hidden flag.
struct Node {
    std::optional<std::uint64_t> slide;
    std::vector<std::uint64_t> children;
    bool hidden = false;
};

// The message handlers.
xlsx::Result<std::uint64_t> document(std::string_view payload, iwa::Work& work);
xlsx::Result<std::vector<std::uint64_t>> show(std::string_view payload, iwa::Work& work);
xlsx::Result<Node> node(std::string_view payload, iwa::Work& work);
xlsx::Result<void> slide(std::string_view payload, iwa::Work& work);

// The whole branch on an opened package.
xlsx::Result<KeynoteCounts> counts(const xlsx::package::Package& package, const control::WorkControl& control);

}  // namespace quillmere::presentation::keynote
