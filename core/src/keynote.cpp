#include "keynote.h"

#include <algorithm>

#include "base/unicode.h"
#include "xlsx/xml.h"

namespace quillmere::presentation::keynote {

namespace {

using iwa::damaged;
using iwa::Field;
using iwa::limit;
using iwa::push;
using iwa::set;
using iwa::unsupported;
using iwa::walk;
using iwa::Work;

// A field that holds a reference message one level deeper than `depth`.
xlsx::Result<std::uint64_t> referenced(const Field& field, Work& work, std::uint64_t depth) {
    QM_TRY(std::string_view value, field.bytes());
    return reference(value, work, depth);
}

// A boolean field into its single-valued slot.
xlsx::Result<void> flag(const Field& field, std::optional<bool>& slot, std::string_view name) {
    QM_TRY(bool value, field.boolean());
    return set(slot, value, name);
}

// A reference field into its single-valued slot.
xlsx::Result<void> set_reference(const Field& field, Work& work, std::uint64_t depth,
                                 std::optional<std::uint64_t>& slot, std::string_view name) {
    QM_TRY(std::uint64_t id, referenced(field, work, depth));
    return set(slot, id, name);
}

// A component reference (depth 2): (owner, optional object).
xlsx::Result<std::pair<std::uint64_t, std::optional<std::uint64_t>>> component_reference(std::string_view bytes,
                                                                                         Work& work) {
    std::optional<std::uint64_t> owner, object;
    std::optional<bool> weak;
    QM_TRY_VOID(walk(bytes, 2, work, [&](const Field& field) -> xlsx::Result<void> {
        switch (field.number) {
            case 1: {
                QM_TRY(std::uint64_t value, field.uint());
                return set(owner, value, "component reference owner");
            }
            case 2: {
                QM_TRY(std::uint64_t value, field.uint());
                return set(object, value, "component reference object");
            }
            case 3: return flag(field, weak, "component weak flag");
            default: return {};
        }
    }));
    if (object && *object == 0) return err(damaged(kInvalidObjectReference));
    if (!owner || *owner == 0) return err(damaged(kReferenceOwnerMissing));
    return std::pair{*owner, object};
}

// A component record (depth 1).
xlsx::Result<Component> component(std::string_view bytes, Work& work) {
    Component result;
    std::optional<std::uint64_t> identifier;
    std::optional<std::string> preferred, located;
    std::optional<bool> external;
    std::optional<std::uint32_t> compression, required_package;
    std::vector<std::uint32_t> discarded;
    QM_TRY_VOID(walk(bytes, 1, work, [&](const Field& field) -> xlsx::Result<void> {
        switch (field.number) {
            case 1: {
                QM_TRY(std::uint64_t value, field.uint());
                return set(identifier, value, "component identifier");
            }
            case 2: {
                QM_TRY(std::string name, locator(field));
                return set(preferred, std::move(name), "preferred component locator");
            }
            case 3: {
                QM_TRY(std::string name, locator(field));
                return set(located, std::move(name), "component locator");
            }
            case 4:
            case 14:
            case 15: return required_read(field, work, 2);
            case 5: return iwa::u32s(field, discarded, work, 2);
            case 6: {
                QM_TRY(std::string_view value, field.bytes());
                QM_TRY(auto entry, component_reference(value, work));
                return push(result.references, entry, work.object_limit);
            }
            case 10: return flag(field, external, "external storage flag");
            case 13: return err(unsupported(kFeatures));
            case 16: {
                QM_TRY(std::uint32_t value, field.u32());
                return set(compression, value, "compression algorithm");
            }
            case 21: {
                QM_TRY(std::uint32_t value, field.u32());
                return set(required_package, value, "required package identifier");
            }
            case 18:
            case 20: return err(unsupported(kVersionedOwnership));
            default: return {};
        }
    }));
    if ((external && *external) || compression || required_package) return err(unsupported(kExternalStorage));
    if (!identifier || *identifier == 0) return err(damaged(kIdentifierMissing));
    if (!preferred) return err(damaged(kPreferredMissing));
    result.identifier = *identifier;
    result.locator = located ? std::move(*located) : std::move(*preferred);
    return result;
}

bool locator_piece(std::string_view piece) { return !piece.empty() && piece != "." && piece != ".."; }

}  // namespace

// ---------------------------------------------------------------- index

xlsx::Result<void> Index::name(std::uint64_t component, std::string part) {
    return fallible([&] { components_.insert_or_assign(component, std::move(part)); });
}

xlsx::Result<void> Index::owner(std::uint64_t object, std::uint64_t component) {
    if (auto found = owners_.find(object); found != owners_.end()) {
        if (found->second != component) return err(damaged(kAmbiguousOwner));
        return {};
    }
    if (owners_.size() >= work_.object_limit) return err(limit(kOwnershipLimit));
    return fallible([&] { owners_.emplace(object, component); });
}

xlsx::Result<void> Index::load(std::uint64_t component) {
    QM_TRY_VOID(work_.check());
    if (loaded_.contains(component)) return {};
    auto named = components_.find(component);
    if (named == components_.end()) return err(damaged(kComponentMissing));
    const std::string& part = named->second;
    if (!package_.contains(part)) return err(damaged(kPartMissing));
    QM_TRY_VOID(work_.check());
    QM_TRY(std::string bytes, package_.bytes(part, work_.compressed_part_limit));
    QM_TRY_VOID(work_.check());
    QM_TRY(std::string decoded, iwa::decode(bytes, work_));
    QM_TRY(std::vector<iwa::Object> found, iwa::records(decoded, work_));
    bool root = false;
    for (iwa::Object& object : found) {
        QM_TRY_VOID(work_.check());
        if (objects_.contains(object.identifier)) return err(damaged(kDuplicateArchive));
        QM_TRY_VOID(owner(object.identifier, component));
        root = root || object.identifier == component;
        const std::uint64_t id = object.identifier;
        QM_TRY_VOID(fallible([&] { objects_.emplace(id, std::pair{component, std::move(object)}); }));
    }
    if (!root) return err(damaged(kRootObjectMissing));
    QM_TRY_VOID(fallible([&] { loaded_.emplace(component, std::move(decoded)); }));
    return work_.check();
}

xlsx::Result<std::string_view> Index::live(std::uint64_t object, std::uint32_t type) {
    auto owned = owners_.find(object);
    if (owned == owners_.end()) return err(damaged(kUndeclared));
    const std::uint64_t component = owned->second;
    QM_TRY_VOID(load(component));
    auto found = objects_.find(object);
    if (found == objects_.end()) return err(damaged(kObjectMissing));
    const std::uint64_t holder = found->second.first;
    const iwa::Object& record = found->second.second;
    if (holder != component || record.message_type != type) return err(damaged(kTypeMismatch));
    if (!seen_versions_.contains(record.versions)) {
        QM_TRY_VOID(push(archive_versions, record.versions, work_.object_limit));
        QM_TRY_VOID(fallible([&] { seen_versions_.insert(record.versions); }));
    }
    auto part = loaded_.find(component);
    if (part == loaded_.end() || record.start > record.end || record.end > part->second.size())
        return err(damaged(kPayloadMissing));
    return std::string_view(part->second).substr(record.start, record.end - record.start);
}

xlsx::Result<void> Index::register_components(const Metadata& meta) {
    std::set<std::uint64_t> identifiers;
    std::set<std::string, std::less<>> names;
    for (const Component& entry : meta.components) {
        QM_TRY_VOID(work_.check());
        if (identifiers.contains(entry.identifier) || names.contains(entry.locator))
            return err(damaged(kDuplicateComponent));
        QM_TRY_VOID(fallible([&] {
            identifiers.insert(entry.identifier);
            names.insert(entry.locator);
        }));
        if (auto known = components_.find(entry.identifier); known != components_.end()) {
            if (known->second != entry.locator) return err(damaged(kLocatorMismatch));
        } else {
            QM_TRY_VOID(name(entry.identifier, entry.locator));
        }
        QM_TRY_VOID(owner(entry.identifier, entry.identifier));
    }
    for (const Component& entry : meta.components) {
        for (const auto& [holder, object] : entry.references) {
            QM_TRY_VOID(work_.check());
            if (!components_.contains(holder)) return err(damaged(kReferenceComponentMissing));
            if (object) QM_TRY_VOID(owner(*object, holder));
        }
    }
    return {};
}

// ---------------------------------------------------------------- metadata

xlsx::Result<Metadata> metadata(std::string_view payload, Work& work) {
    Metadata result;
    std::optional<std::uint64_t> last;
    std::optional<std::uint32_t> package_type;
    std::vector<std::uint32_t> discarded;
    QM_TRY_VOID(walk(payload, 0, work, [&](const Field& field) -> xlsx::Result<void> {
        switch (field.number) {
            case 1: {
                QM_TRY(std::uint64_t value, field.uint());
                return set(last, value, "last object identifier");
            }
            case 3: {
                QM_TRY(std::string_view value, field.bytes());
                QM_TRY(Component entry, component(value, work));
                return push(result.components, std::move(entry), work.component_limit);
            }
            case 4: {
                QM_TRY(std::string_view value, field.bytes());
                return walk(value, 1, work, [](const Field& inner) -> xlsx::Result<void> {
                    if (inner.number == 11) return err(unsupported(kEncrypted));
                    return {};
                });
            }
            case 5: return required_read(field, work, 1);
            case 6: return iwa::u32s(field, discarded, work, 1);
            case 7: return iwa::u32s(field, result.file_format_version, work, 1);
            case 9: {
                QM_TRY(std::uint32_t value, field.u32());
                return set(package_type, value, "preferred package type");
            }
            case 11: return err(unsupported(kVersionedComponents));
            default: return {};
        }
    }));
    if (!last || (package_type && *package_type > 2)) return err(damaged(kInvalidMetadata));
    if (result.components.empty()) return err(damaged(kComponentsMissing));
    return result;
}

xlsx::Result<std::string> locator(const Field& field) {
    QM_TRY(std::string_view text, field.bytes());
    if (auto fault = xlsx::xml::utf8_fault(text)) return err(damaged(*fault));
    if (text.empty() || text.size() > kLocatorLimit || unicode::has_control(text) ||
        text.find_first_of("#%:?\\") != std::string_view::npos)
        return err(damaged(kInvalidLocator));
    for (std::size_t start = 0;;) {
        const std::size_t slash = text.find('/', start);
        if (!locator_piece(text.substr(start, slash == std::string_view::npos ? slash : slash - start)))
            return err(damaged(kInvalidLocator));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (text.find('/') != std::string_view::npos) return err(unsupported(kNestedLocator));
    std::string part;
    QM_TRY_VOID(fallible([&] { part = "Index/" + std::string(text) + ".iwa"; }));
    return part;
}

xlsx::Result<void> required_read(const Field& field, Work& work, std::uint64_t depth) {
    std::vector<std::uint32_t> versions;
    QM_TRY_VOID(iwa::u32s(field, versions, work, depth));
    if (!versions.empty()) return err(unsupported(kRequiredRead));
    return {};
}

// ---------------------------------------------------------------- show, slides and visibility

xlsx::Result<std::uint64_t> reference(std::string_view bytes, Work& work, std::uint64_t depth) {
    std::optional<std::uint64_t> identifier;
    std::optional<std::uint32_t> type;
    std::optional<bool> external;
    QM_TRY_VOID(walk(bytes, depth, work, [&](const Field& field) -> xlsx::Result<void> {
        switch (field.number) {
            case 1: {
                QM_TRY(std::uint64_t value, field.uint());
                return set(identifier, value, "reference identifier");
            }
            case 2: {
                QM_TRY(std::uint32_t value, field.u32());
                return set(type, value, "reference type");
            }
            case 3: return flag(field, external, "external reference flag");
            default: return {};
        }
    }));
    if (external && *external) return err(unsupported(kExternalReference));
    if (!identifier || *identifier == 0) return err(damaged(kReferenceMissing));
    return *identifier;
}

xlsx::Result<void> required_envelope(std::string_view bytes, Work& work, std::uint32_t number, std::string_view name) {
    std::optional<bool> seen;
    QM_TRY_VOID(walk(bytes, 1, work, [&](const Field& field) -> xlsx::Result<void> {
        if (field.number != number) return {};
        QM_TRY(std::string_view value, field.bytes());
        QM_TRY_VOID(walk(value, 2, work, [](const Field&) -> xlsx::Result<void> { return {}; }));
        return set(seen, true, name);
    }));
    if (!seen) return err(damaged("Keynote " + std::string(name) + " missing"));
    return {};
}

xlsx::Result<std::uint64_t> document(std::string_view payload, Work& work) {
    std::optional<std::uint64_t> shown;
    std::optional<bool> base;
    QM_TRY_VOID(walk(payload, 0, work, [&](const Field& field) -> xlsx::Result<void> {
        switch (field.number) {
            case 2: return set_reference(field, work, 1, shown, "document show");
            case 3: {
                QM_TRY(std::string_view value, field.bytes());
                QM_TRY_VOID(required_envelope(value, work, 1, "document base super"));
                return set(base, true, "document base");
            }
            default: return {};
        }
    }));
    if (!base) return err(damaged(kDocumentBaseMissing));
    if (!shown) return err(damaged(kDocumentShowMissing));
    return *shown;
}

xlsx::Result<std::vector<std::uint64_t>> show(std::string_view payload, Work& work) {
    std::optional<std::uint64_t> theme, stylesheet;
    std::optional<std::vector<std::uint64_t>> tree;
    std::optional<bool> size;
    QM_TRY_VOID(walk(payload, 0, work, [&](const Field& field) -> xlsx::Result<void> {
        switch (field.number) {
            case 2: return set_reference(field, work, 1, theme, "show theme");
            case 3: {
                QM_TRY(std::string_view value, field.bytes());
                std::optional<std::uint64_t> legacy;
                std::vector<std::uint64_t> roots;
                QM_TRY_VOID(walk(value, 1, work, [&](const Field& inner) -> xlsx::Result<void> {
                    switch (inner.number) {
                        case 1: return set_reference(inner, work, 2, legacy, "legacy slide root");
                        case 2: {
                            QM_TRY(std::uint64_t root, referenced(inner, work, 2));
                            return push(roots, root, work.node_limit);
                        }
                        default: return {};
                    }
                }));
                if (legacy) {
                    if (!roots.empty()) return err(unsupported(kCombinedRoots));
                    QM_TRY_VOID(push(roots, *legacy, work.node_limit));
                }
                return set(tree, std::move(roots), "slide tree");
            }
            case 4: {
                QM_TRY(std::string_view value, field.bytes());
                std::optional<bool> width, height;
                QM_TRY_VOID(walk(value, 1, work, [&](const Field& inner) -> xlsx::Result<void> {
                    switch (inner.number) {
                        case 1: QM_TRY_VOID(inner.fixed32()); return set(width, true, "show width");
                        case 2: QM_TRY_VOID(inner.fixed32()); return set(height, true, "show height");
                        default: return {};
                    }
                }));
                if (!width || !height) return err(damaged(kDimensionsMissing));
                return set(size, true, "show size");
            }
            case 5: return set_reference(field, work, 1, stylesheet, "show stylesheet");
            case 19: return err(unsupported(kAlternativeLists));
            default: return {};
        }
    }));
    if (!theme || !size || !stylesheet) return err(damaged(kShowFieldsMissing));
    if (!tree) return err(damaged(kSlideTreeMissing));
    return std::move(*tree);
}

xlsx::Result<Node> node(std::string_view payload, Work& work) {
    Node result;
    std::optional<std::uint64_t> target;
    std::optional<bool> visibility, builds, transition;
    QM_TRY_VOID(walk(payload, 0, work, [&](const Field& field) -> xlsx::Result<void> {
        switch (field.number) {
            case 1: {
                QM_TRY(std::uint64_t child, referenced(field, work, 1));
                return push(result.children, child, work.node_limit);
            }
            case 2: return set_reference(field, work, 1, target, "node slide");
            case 4: return flag(field, visibility, "slide visibility");
            case 6: return flag(field, builds, "node builds");
            case 7: return flag(field, transition, "node transition");
            default: return {};
        }
    }));
    if (!builds || !transition) return err(damaged(kNodeFieldsMissing));
    if (!visibility) return err(damaged(kVisibilityMissing));
    if (*visibility && !result.children.empty()) return err(unsupported(kHiddenParent));
    result.slide = target;
    result.hidden = *visibility;
    return result;
}

xlsx::Result<void> slide(std::string_view payload, Work& work) {
    std::optional<std::uint64_t> style, template_, note;
    std::optional<bool> transition, membership;
    QM_TRY_VOID(walk(payload, 0, work, [&](const Field& field) -> xlsx::Result<void> {
        switch (field.number) {
            case 1: return set_reference(field, work, 1, style, "slide style");
            case 17: return set_reference(field, work, 1, template_, "slide template");
            case 27: return set_reference(field, work, 1, note, "slide note");
            case 4: {
                QM_TRY(std::string_view value, field.bytes());
                QM_TRY_VOID(required_envelope(value, work, 2, "transition attributes"));
                return set(transition, true, "slide transition");
            }
            case 19: return flag(field, membership, "slide membership");
            default: return {};
        }
    }));
    if (!style || !transition || !membership || !*membership) return err(damaged(kSlideFieldsMissing));
    return {};
}

// ---------------------------------------------------------------- the branch

xlsx::Result<KeynoteCounts> counts(const xlsx::package::Package& package, const control::WorkControl& control) {
    Work work(control);
    QM_TRY_VOID(work.check());
    if (!package.contains(kMetadataPart) || !package.contains(kDocumentPart)) {
        if (package.contains("Index.zip") || package.contains("index.apxl") || package.contains("index.apxl.gz"))
            return err(unsupported(kLegacy));
        return err(damaged(kRootsMissing));
    }
    Index index(package, work);
    QM_TRY_VOID(index.name(kMetadataObject, std::string(kMetadataPart)));
    QM_TRY_VOID(index.owner(kMetadataObject, kMetadataObject));
    QM_TRY_VOID(index.load(kMetadataObject));
    QM_TRY(Metadata meta, index.visit(kMetadataObject, kMetadataType, metadata));
    index.file_format_version = meta.file_format_version;
    QM_TRY_VOID(index.register_components(meta));

    QM_TRY(std::uint64_t shown, index.visit(kDocumentObject, kDocumentType, document));
    QM_TRY(std::vector<std::uint64_t> roots, index.visit(shown, kShowType, show));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> stack;  // node, depth
    for (auto root = roots.rbegin(); root != roots.rend(); ++root)
        QM_TRY_VOID(push(stack, std::pair{*root, 1}, work.node_limit));
    std::set<std::uint64_t> visited, live;
    std::uint64_t hidden = 0;
    while (!stack.empty()) {
        const std::uint64_t id = stack.back().first;
        const std::uint64_t depth = stack.back().second;
        stack.pop_back();
        QM_TRY_VOID(work.check());
        if (depth > work.graph_depth_limit) return err(limit(kGraphDepth));
        if (visited.size() >= work.node_limit) return err(limit(kNodeLimit));
        bool fresh = false;
        QM_TRY_VOID(fallible([&] { fresh = visited.insert(id).second; }));
        if (!fresh) return err(damaged(kCyclicNode));
        QM_TRY(Node current, index.visit(id, kNodeType, node));
        if (current.slide) {
            if (live.size() >= work.slide_limit) return err(limit(kSlideLimitText));
            QM_TRY_VOID(fallible([&] { fresh = live.insert(*current.slide).second; }));
            if (!fresh) return err(damaged(kDuplicateLiveSlide));
            QM_TRY_VOID(index.visit(*current.slide, kSlideType, slide));
            if (current.hidden) ++hidden;
        }
        if (!current.children.empty()) {
            if (depth == UINT64_MAX) return err(limit(kGraphDepth));
            for (auto child = current.children.rbegin(); child != current.children.rend(); ++child)
                QM_TRY_VOID(push(stack, std::pair{*child, depth + 1}, work.node_limit));
        }
    }
    QM_TRY_VOID(work.check());
    std::sort(index.archive_versions.begin(), index.archive_versions.end());
    return KeynoteCounts{std::move(index.file_format_version), std::move(index.archive_versions), live.size(), hidden};
}

}  // namespace quillmere::presentation::keynote
