// Metadata parts: custom XML items and their data-store properties, the
// empty bibliography source list, comment identity and extension records,
// metadata extension leaves, passive hyperlink attributes and standalone
// downrev drawing metadata.
#include <array>

#include "xlsx/native_input.h"
#include "xlsx/native_input_internal.h"

namespace quillmere::xlsx::native_input {

using namespace std::string_view_literals;

using detail::Ns;
using detail::refuse;

namespace {

// Compared byte for byte with the "uri" of the enclosing ext element, so the same GUID in lower
// case does not match.
constexpr std::string_view kThemeFamilyExtension = "{05A4C25C-085E-4340-85A3-A5531E510DB2}";
constexpr std::string_view kLocalDpiExtension = "{28A0092B-C50C-407E-A947-70E740481C1C}";
constexpr std::string_view kSixthEditionStyle = "\\APASixthEditionOfficeOnline.xsl";

// The ASCII whitespace-separated tokens of an mc:Ignorable value, each of
// letters, digits and "_".
bool ignorable_prefixes(std::string_view value) {
    // An empty value passes, since the loop then has nothing to reject; the length is capped
    // before the characters are looked at.
    if (value.size() > 1024) return false;
    for (char c : value) {
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!space && !word) return false;
    }
    return true;
}

// The attribute `local` in exactly the namespace `namespace_uri`.
const xml::Attribute* find(const xml::Element& e, std::string_view namespace_uri, std::string_view local) {
    // Returns the first match as a pointer into the element's own attributes, so it must not be
    // kept beyond the element.
    for (const xml::Attribute& a : e.attributes)
        if (a.local == local && a.namespace_ == namespace_uri) return &a;
    return nullptr;
}

// Exactly one attribute: `local` in `namespace_uri`; its value.
std::optional<std::string_view> single(const xml::Element& e, std::string_view namespace_uri, std::string_view local) {
    // The count is what makes this strict: a second attribute of whatever name gives nullopt, even
    // when the wanted one is there. The returned view points into the element.
    if (e.attributes.size() != 1) return std::nullopt;
    const xml::Attribute& a = e.attributes[0];
    if (a.namespace_ != namespace_uri || a.local != local) return std::nullopt;
    return std::string_view(a.value);
}

bool downrev_checksum(std::string_view value) {
    // Measured before trimming, which leaves room for two line-break characters around the 24 that
    // count: a CR LF on one side gives 26 and passes, a CR LF on both sides gives 28 and fails.
    if (value.size() > 26) return false;
    while (!value.empty() && (value.front() == '\r' || value.front() == '\n')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    // 22 Base64 digits and "==" are the encoded length of 16 bytes. Line breaks inside the value
    // are not trimmed and fail the digit test below.
    if (value.size() != 24 || value.substr(22) != "=="sv) return false;
    for (char c : value.substr(0, 22)) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!ok) return false;
    }
    return true;
}

// The events a scalar screen judges alike: a processing instruction is
// refused with `instruction`, text that is not white space with `text` (none:
// any text passes), an end passes. True for a start element, which the
// screen judges itself.
Result<bool> start_event(const xml::Event& event, std::string_view instruction, std::optional<std::string_view> text) {
    switch (event.kind) {
        case xml::Event::Instruction: return refuse(instruction);
        case xml::Event::End: return false;
        case xml::Event::Text:
            if (text && !detail::blank(event.text)) return refuse(*text);
            return false;
        case xml::Event::Start: return true;
    }
    return false;
}

// The custom XML item screen: unqualified empty items, or items in the
// metadata namespaces; a bibliography source list is read again afterwards.
struct ItemScreen {
    // Set at the root element and read by inspect_metadata once the pass is over, to decide on the
    // second pass.
    bool bibliography = false;
    // Also set at the root; it then governs every later event, since such an item may hold neither
    // text nor child elements.
    bool unqualified = false;

    Result<void> operator()(const xml::Event& event, xml::Stack stack) {
        // Text is refused just for an unqualified item; in the other items any text passes,
        // because nullopt switches the test off.
        QM_TRY(bool start, start_event(event, kMetadataInstructions,
                                       unqualified ? std::optional(kUnqualifiedText) : std::nullopt));
        if (!start) return {};
        const xml::Element& e = *event.element;
        // The stack holds the ancestors without the element itself, so 0 means the document's
        // root.
        const std::size_t depth = stack.size();
        if (depth == 0) {
            bibliography = e.namespace_ == uri::kBibliography && e.local == "Sources"sv;
            unqualified = e.namespace_.empty() && e.attributes.empty();
        }
        // Nothing below a source-list root is judged here. That is sound only because
        // inspect_metadata then reads the part again with the stricter BibliographyScreen.
        if (bibliography) return {};
        if (depth > 0 && unqualified) return refuse(kCustomMetadata);
        const bool root = depth == 0 && unqualified;
        // An element without a namespace is accepted below a metadata root, but as the root itself
        // only when it has no attributes.
        if (!(root || metadata_namespace(e.namespace_) || (e.namespace_.empty() && depth > 0)))
            return refuse(kCustomMetadata);
        if (forbidden_xml(e.local)) return refuse(kCustomMetadata);
        for (const xml::Attribute& a : e.attributes) {
            // Attributes may have no namespace, a metadata one or the xml one; from the xsi
            // namespace just "nil" with a boolean word gets through.
            if (!a.namespace_.empty() && !metadata_namespace(a.namespace_) && a.namespace_ != uri::kXml &&
                !(a.namespace_ == uri::kXsi && a.local == "nil"sv && detail::boolean_word(a.value)))
                return refuse(kCustomMetadata);
            // Judged on the local name alone, so a permitted namespace prefix does not let one of
            // these names through. The literals are in lower case because iequals folds only its
            // first argument.
            if (destination_attribute(a.local) || execution_attribute(a.local) || detail::iequals(a.local, "uri") ||
                detail::iequals(a.local, "gfxdata") || detail::iequals(a.local, "selectedstyle"))
                return refuse(kCustomMetadata);
        }
        return {};
    }
};

// The data-store properties form and the source-list form of the bibliography screens.
struct BibliographyScreen {
    // Chooses between two unrelated forms: true for the datastoreItem, schemaRefs, schemaRef tree,
    // false for a lone Sources element.
    bool datastore;
    std::size_t count = 0;
    // The itemID in lower case, so that two spellings of one GUID give the same text.
    std::optional<std::string> identity;

    Result<void> operator()(const xml::Event& event, xml::Stack stack) {
        QM_TRY(bool start, start_event(event, kBibliographyInstructions, kBibliographyText));
        if (!start) return {};
        // Counted before the element is judged, so the count includes it: the root sees 1,
        // schemaRefs must see 2, and the first schemaRef sees 3.
        ++count;
        const xml::Element& e = *event.element;
        const std::size_t depth = stack.size();
        if (!datastore) {
            // A child of any kind is refused, which is what keeps the source list empty.
            if (depth > 0 || !sources(e)) return refuse(kBibliography);
            return {};
        }
        switch (depth) {
            case 0: {
                // The identity is stored before the element is checked. A bad root still leaves
                // none behind, as the refusal below ends the inspection with an error.
                if (const xml::Attribute* id = find(e, uri::kCustomXml, "itemID")) {
                    std::string lowered;
                    detail::lower_into(lowered, id->value);
                    identity = std::move(lowered);
                }
                auto id = single(e, uri::kCustomXml, "itemID");
                if (e.namespace_ != uri::kCustomXml || e.local != "datastoreItem"sv || !id || !guid(*id))
                    return refuse(kBibliography);
                return {};
            }
            case 1:
                // The count of 2 allows one schemaRefs, directly after the root; a second one
                // would arrive with 3 or more.
                if (e.namespace_ != uri::kCustomXml || e.local != "schemaRefs"sv || count != 2 || !e.attributes.empty())
                    return refuse(kBibliography);
                return {};
            case 2: {
                auto schema = single(e, uri::kCustomXml, "uri");
                // The limit covers all elements, the root and schemaRefs included, so it admits
                // two fewer schemaRef entries than its value.
                if (e.namespace_ != uri::kCustomXml || e.local != "schemaRef"sv || count > kMaxSchemaElements || !schema ||
                    !(*schema == uri::kBibliography || metadata_namespace(*schema)))
                    return refuse(kBibliography);
                return {};
            }
            default: return refuse(kBibliography);
        }
    }

    // b:Sources with the APA style attributes, in one of the two sets.
    static bool sources(const xml::Element& e) {
        if (e.namespace_ != uri::kBibliography || e.local != "Sources"sv) return false;
        // A missing attribute compares unequal, so the sixth-edition set is recognised only when
        // both its style path and Version "6" are present.
        const bool sixth = e.attr("SelectedStyle") == std::optional<std::string_view>(kSixthEditionStyle) &&
                           e.attr("Version") == std::optional<std::string_view>("6");
        // As XML forbids repeated attributes, an exact count plus the name tests below means that
        // each expected attribute is there once. StyleName "APA" with SelectedStyle "/APA.XSL"
        // makes 2 and passes; adding Version "6" to that pair makes 3 and fails.
        if (e.attributes.size() != (sixth ? 3u : 2u)) return false;
        for (const xml::Attribute& a : e.attributes) {
            if (!a.namespace_.empty()) return false;
            bool ok = false;
            if (a.local == "StyleName"sv) ok = a.value == "APA"sv;
            else if (a.local == "SelectedStyle"sv) ok = sixth ? a.value == kSixthEditionStyle : (a.value == "\\APA.XSL"sv || a.value == "/APA.XSL"sv);
            else if (a.local == "Version"sv) ok = sixth && a.value == "6"sv;
            if (!ok) return false;
        }
        return true;
    }
};

// One screen serves both comment parts: `table` supplies the root name, record name and namespace,
// and `identities` decides which record attributes are required or permitted. The shape is a root
// with flat records.
struct CommentScreen {
    CommentTable table;
    bool identities;  // the comment identity part (else the extension part)

    Result<void> operator()(const xml::Event& event, xml::Stack stack) {
        QM_TRY(bool start, start_event(event, kCommentInstructions, kCommentText));
        if (!start) return {};
        const xml::Element& e = *event.element;
        const std::size_t depth = stack.size();
        if (depth == 0) {
            if (e.local != table.root || e.namespace_ != table.namespace_) return refuse(kCommentRecord);
            // The root may carry mc:Ignorable and nothing else; having no attributes is fine too.
            for (const xml::Attribute& a : e.attributes)
                if (a.namespace_ != uri::kCompatibility || a.local != "Ignorable"sv || !ignorable_prefixes(a.value))
                    return refuse(kCommentRecord);
            return {};
        }
        // A depth above 1 means an element inside a record, which is refused whatever its name.
        if (depth > 1 || e.local != table.record || e.namespace_ != table.namespace_) return refuse(kCommentRecord);
        // Presence has to be tested apart from the loop below, which judges the attributes it
        // meets and cannot notice one that is absent.
        if (!find(e, table.namespace_, "paraId") || (identities && !find(e, table.namespace_, "durableId")))
            return refuse(kCommentRecord);
        for (const xml::Attribute& a : e.attributes) {
            // Starts as false, so an unknown name or another namespace is refused without a case
            // of its own. A "done" attribute, for example, passes in the extension part but fails
            // in the identity part.
            bool ok = false;
            if (a.namespace_ == table.namespace_) {
                if (a.local == "paraId"sv) ok = hex32(a.value).has_value();
                else if (a.local == "durableId"sv) ok = identities && hex32(a.value).has_value();
                else if (a.local == "paraIdParent"sv) ok = !identities && hex32(a.value).has_value();
                else if (a.local == "done"sv) ok = !identities && detail::on_off_word(a.value);
            }
            if (!ok) return refuse(kCommentRecord);
        }
        return {};
    }
};

struct DownrevScreen {
    Result<void> operator()(const xml::Event& event, xml::Stack stack) {
        QM_TRY(bool start, start_event(event, kDownrevInstructions, kDownrevText));
        if (!start) return {};
        const xml::Element& e = *event.element;
        // The non-empty stack test refuses every child, so the document is this single element.
        if (!stack.empty() || e.namespace_ != uri::kA || e.local != "downRevStg"sv) return refuse(kDownrev);
        auto checksum = e.attr("shapeCheckSum");
        auto shape = e.attr("shapeId");
        // The shape id must be written the one canonical way: "1025" passes, while "01025",
        // "+1025" and 4294967296, one above UINT32_MAX, do not.
        if (!checksum || !downrev_checksum(*checksum) || !shape || !detail::canonical_decimal(*shape, UINT32_MAX) ||
            e.attr("ver") != std::optional<std::string_view>("1"))
            return refuse(kDownrev);
        for (const xml::Attribute& a : e.attributes) {
            // The values of the three required attributes were checked above; this loop refuses
            // extra names and namespaces, and lets textCheckSum by only when empty.
            const bool ok = a.namespace_.empty() && (a.local == "ver"sv || a.local == "shapeId"sv ||
                                                     a.local == "shapeCheckSum"sv ||
                                                     (a.local == "textCheckSum"sv && a.value.empty()));
            if (!ok) return refuse(kDownrev);
        }
        return {};
    }
};

}  // namespace


bool metadata_namespace(std::string_view text) {
    return text == uri::kXsd || text == uri::kTaxonomy || text == uri::kCoverPage || text == uri::kMetaProperties ||
           text == uri::kContentTypeForms || text == uri::kMetaContentType || text == uri::kMetaAttributes;
}

// Tests the name alone; where the leaf stands and what it carries are judged by
// checked_metadata_leaf.
bool metadata_leaf(const xml::Element& element) {
    return detail::leaf_class(detail::classify(element.namespace_), element.local);
}

// Three outcomes: false for an element that is no metadata leaf and is left to the caller, true
// for a well-formed leaf in its proper place, and an error for a leaf with the wrong parent or
// attributes.
Result<bool> checked_metadata_leaf(const xml::Element& e, xml::Stack ancestors) {
    const Ns raw = detail::classify(e.namespace_);
    if (!detail::leaf_class(raw, e.local)) return false;
    // Must come before ancestors.back(), which is undefined on an empty stack.
    if (ancestors.empty()) return refuse(kLeafRoot);
    const xml::Element& parent = ancestors.back();
    // The parent is compared in normalized form, so a Strict document matches as well; the leaf
    // keeps its class as written.
    const Ns parent_ns = detail::normal(detail::classify(parent.namespace_));
    bool ok = false;
    if (raw == Ns::W14 || raw == Ns::W15) {
        // One ancestor means that settings is the document's root and the leaf its direct child.
        // Otherwise ok stays false and the leaf is refused.
        if (ancestors.size() == 1 && parent.local == "settings"sv && parent_ns == Ns::W) {
            const std::string_view own = e.namespace_;
            if (raw == Ns::W14 && e.local == "docId"sv) {
                auto v = single(e, own, "val");
                ok = v && hex32(*v);
            } else if (raw == Ns::W14) {
                auto v = single(e, own, "val");
                // Accepts 1 to 2400 in canonical form: "220" passes, "0220" has a leading zero,
                // "2401" is over the maximum, and "0" falls to the next line.
                auto dpi = v && v->size() <= 4 ? detail::canonical_decimal(*v, 2400) : std::nullopt;
                ok = dpi && *dpi >= 1;
            } else if (e.local == "docId"sv) {
                auto v = single(e, own, "val");
                ok = v && guid(*v);
            } else {
                auto v = single(e, own, "val");
                // The remaining W15 leaf is chartTrackingRefBased, whose value may be left out;
                // with an attribute present, it must be "val" holding an on/off word.
                ok = e.attributes.empty() || (v && detail::on_off_word(*v));
            }
        }
    } else if (raw == Ns::Thm15) {
        const xml::Element& root = ancestors.front();
        ok = parent.local == "ext"sv && parent_ns == Ns::A && parent.attr("uri") == std::optional(kThemeFamilyExtension) &&
             root.local == "theme"sv && detail::normal(detail::classify(root.namespace_)) == Ns::A &&
             e.attributes.size() == 3;
        for (const xml::Attribute& a : e.attributes) {
            // Keeps the first failure: without this stop, a later good attribute would set ok back
            // to true.
            if (!ok) break;
            if (!a.namespace_.empty()) ok = false;
            else if (a.local == "name"sv) ok = !a.value.empty() && a.value.size() <= 256 && detail::plain_text(a.value);
            else if (a.local == "id"sv || a.local == "vid"sv) ok = guid(a.value);
            else ok = false;
        }
    } else {
        bool blip = false;
        // The blip may stand at any height above the leaf, so the whole chain is searched and not
        // just the nearest ancestors.
        for (const xml::Element& above : ancestors)
            blip = blip || (above.local == "blip"sv && detail::normal(detail::classify(above.namespace_)) == Ns::A);
        auto v = single(e, "", "val");
        ok = parent.local == "ext"sv && parent_ns == Ns::A && parent.attr("uri") == std::optional(kLocalDpiExtension) &&
             blip && (e.attributes.empty() || (v && detail::boolean_word(*v)));
    }
    if (!ok) return refuse(kLeafShape);
    return true;
}

bool passive_link_metadata(std::string_view namespace_uri, std::string_view local, std::string_view value) {
    // Attributes outside the Word namespace, those with no namespace included, are never passive
    // here.
    if (normal_namespace(namespace_uri) != uri::kW) return false;
    if (local == "anchor"sv) return bookmark_name(value);
    if (local == "history"sv) return detail::on_off_word(value);
    // The limit is in bytes, so text outside ASCII reaches it with fewer characters.
    if (local == "tooltip"sv) return value.size() <= 1024 && detail::plain_text(value);
    if (local == "tgtFrame"sv) return value == "_top"sv || value == "_self"sv || value == "_blank"sv || value == "_parent"sv;
    return false;
}

// The type chooses the names CommentScreen will demand; nullopt tells the caller that the part is
// not one of the two comment records.
std::optional<CommentTable> comment_metadata(std::string_view content_type) {
    if (content_type == kCommentsIdsType) return CommentTable{"commentsIds", "commentId", uri::kW16Cid};
    if (content_type == kCommentsExtendedType) return CommentTable{"commentsEx", "commentEx", uri::kW15};
    return std::nullopt;
}

Result<std::optional<std::string>> inspect_bibliography(const package::Package& package, std::string_view part,
                                                        bool datastore) {
    BibliographyScreen screen{datastore, 0, std::nullopt};
    QM_TRY_VOID(package.xml(part, kMaxMetadataRecord, screen));
    // The screen judges elements as they come and cannot see missing ones, so completeness is
    // settled after the read. A datastoreItem alone counts 1 and is refused; with an empty
    // schemaRefs it counts 2 and passes.
    const bool complete = datastore ? screen.count >= 2 && screen.count <= kMaxSchemaElements : screen.count == 1;
    if (!complete) return refuse(kIncompleteBibliography);
    // A source list has no identity, so success returns an empty optional; a data store that got
    // this far has its itemID set.
    if (!datastore) return std::optional<std::string>();
    return std::move(screen.identity);
}

Result<std::optional<std::string>> inspect_metadata(const package::Package& package, std::string_view part,
                                                    bool datastore) {
    if (datastore) return inspect_bibliography(package, part, true);
    ItemScreen screen;
    QM_TRY_VOID(package.xml(part, kMaxMetadataItem, screen));
    // The first pass only recognised the root, so the part is read a second time under the
    // source-list rules.
    if (screen.bibliography) return inspect_bibliography(package, part, false);
    return std::optional<std::string>();
}

Result<void> inspect_comment_metadata(const package::Package& package, std::string_view part,
                                      std::string_view content_type) {
    const std::optional<CommentTable> table = comment_metadata(content_type);
    if (!table) return refuse(kCommentType);
    // The table and the flag come from the same content type, so the names and the attribute rules
    // cannot disagree.
    CommentScreen screen{*table, content_type == kCommentsIdsType};
    return package.xml(part, kMaxMetadataItem, screen);
}

Result<void> inspect_downrev_metadata(const package::Package& package, std::string_view part) {
    DownrevScreen screen;
    return package.xml(part, kMaxMetadataRecord, screen);
}

}  // namespace quillmere::xlsx::native_input
