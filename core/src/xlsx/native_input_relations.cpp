// Relationship admission: every relationship part of a package read under a
// closed target table, passive web and mail hyperlinks, the package's main
// link, custom XML pairs and reachability.
#include <arpa/inet.h>

#include <array>
#include <map>
#include <vector>

#include "base/unicode.h"
#include "xlsx/native_input.h"
#include "xlsx/native_input_internal.h"

namespace quillmere::xlsx::native_input {

using namespace std::string_view_literals;

using detail::refuse;

namespace {

constexpr std::string_view kWordPrefix = "application/vnd.openxmlformats-officedocument.wordprocessingml.";
constexpr std::string_view kSheetPrefix = "application/vnd.openxmlformats-officedocument.spreadsheetml.";
constexpr std::string_view kOfficePrefix = "application/vnd.openxmlformats-officedocument.";

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// `type` is `prefix` + `kind` + "+xml".
bool typed_as(std::string_view type, std::string_view prefix, std::string_view kind) {
    // The 4 is the length of "+xml". With the total length fixed, the three pieces must meet
    // exactly, so nothing can stand between them.
    return type.size() == prefix.size() + kind.size() + 4 && type.substr(0, prefix.size()) == prefix &&
           type.substr(prefix.size(), kind.size()) == kind && ends_with(type, "+xml");
}

// The kind of an officeDocument relationship type, Transitional or Strict
// base; `strict` tells which.
std::optional<std::string_view> office_kind(std::string_view type, bool& strict) {
    for (std::string_view base : {uri::kRelationships, uri::kRelationshipsStrict}) {
        // The slash test keeps a longer URI that merely starts with the base from matching, and
        // the size test requires a kind after it. `strict` is written only on success, so callers
        // set it beforehand.
        if (type.size() > base.size() + 1 && type.substr(0, base.size()) == base && type[base.size()] == '/') {
            std::string_view kind = type.substr(base.size() + 1);
            if (relationship_kind(type, kind)) {
                strict = base == uri::kRelationshipsStrict;
                return kind;
            }
        }
    }
    return std::nullopt;
}

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The argument must already have passed `hex_digit`; any other character falls through to the last
// line and gives a meaningless number.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

bool canonical_ipv4(std::string_view host) {
    if (host.size() > 15) return false;
    // inet_pton needs a terminated string, which a view does not promise.
    std::string text(host);
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
    char rendered[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address, rendered, sizeof rendered) == nullptr) return false;
    return host == rendered;
}

// Accepts DNS-style names and dotted IPv4. Each label has 1 to 63 letters, digits or inner
// hyphens, so a trailing dot, user information with '@' and a bracketed IPv6 address all fail.
bool passive_host(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    std::string_view last;
    std::size_t from = 0;
    while (true) {
        std::size_t dot = host.find('.', from);
        std::string_view label = host.substr(from, dot == std::string_view::npos ? dot : dot - from);
        if (label.empty() || label.size() > 63 || !alnum(label.front()) || !alnum(label.back())) return false;
        for (char c : label)
            if (!alnum(c) && c != '-') return false;
        last = label;
        if (dot == std::string_view::npos) break;
        from = dot + 1;
    }
    // A last label that is numeric or starts with "0x" may be read as an IPv4 address by URL
    // parsers, even in short forms such as "127.1" or "0x7f000001". Such hosts must therefore be a
    // full dotted address. "example.com" skips this test.
    bool digits = true;
    for (char c : last) digits = digits && c >= '0' && c <= '9';
    bool hex_form = last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
    if (digits || hex_form) return canonical_ipv4(host);
    return true;
}

// Checks what follows the authority, and empty text passes. Characters outside the URL set fail,
// such as quotes, angle brackets, backslashes and spaces.
bool passive_rest(std::string_view rest) {
    std::size_t fragments = 0;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        if (c == '%') {
            if (i + 2 >= rest.size() || !hex_digit(rest[i + 1]) || !hex_digit(rest[i + 2])) return false;
            int value = hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]);
            // Refuses escapes that decode to a control character, space, percent sign, backslash
            // or DEL. "%41" gives 4 * 16 + 1 = 65 and passes. "%25" is refused, so a second
            // decoding cannot uncover another escape.
            if (value < 0x21 || value == 0x25 || value == 0x5C || value == 0x7F) return false;
            // Skips the two digits; the loop itself steps over the percent sign.
            i += 2;
            continue;
        }
        if (c == '#' && ++fragments > 1) return false;
        if (alnum(c)) continue;
        if (std::string_view("-._~!$&'()*+,;=:@/?#").find(c) == std::string_view::npos) return false;
    }
    return true;
}

// The source part of a relationship part, or none when the name does not map to one.
std::optional<std::string> source_of(std::string_view rels) {
    // The empty string stands for the package itself as a source, here and in `edges`, `relations`
    // and the reachability walk.
    if (rels == "_rels/.rels"sv) return std::string();
    std::size_t at = rels.rfind("/_rels/");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view folder = rels.substr(0, at);
    // Seven is the length of "/_rels/". "word/_rels/document.xml.rels" splits into "word" and
    // "document.xml" and gives "word/document.xml". A name such as "_rels/a.xml.rels" has no slash
    // before the folder and maps to no source.
    std::string_view rest = rels.substr(at + 7);
    if (!ends_with(rest, ".rels")) return std::nullopt;
    std::string_view file = rest.substr(0, rest.size() - 5);
    if (file.find('/') != std::string_view::npos) return std::nullopt;
    std::string source;
    source.append(folder).append("/").append(file);
    return source;
}

// State of one `relationships` call.
struct Admission {
    // The references belong to the caller of `relationships` and outlive this object. All
    // relationship parts share one instance, because the checks after the loop need totals for the
    // whole package.
    const PartTypes& part_types;
    const std::optional<std::string>& main_part;
    bool theme;
    // From a source to the parts it links to. Hyperlinks add no edge, so they cannot make a part
    // reachable.
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> edges;
    // Number of custom XML and custom XML properties relationships that point at each part.
    std::map<std::string, std::uint64_t, std::less<>> incoming;
    // Admitted links from the package to the main part, compared with the expected number once
    // every part is read.
    std::uint64_t main_links = 0;

    // The view points into `part_types`, which stays unchanged during the call. The empty package
    // source has no type unless the map holds an empty name.
    std::optional<std::string_view> type_of(std::string_view part) const {
        auto found = part_types.find(part);
        if (found == part_types.end()) return std::nullopt;
        return std::string_view(found->second);
    }
};

// The handler of one relationship part.
struct RelationshipsHandler {
    Admission& state;
    const std::string& source;
    PartRelations& relations;

    Result<void> operator()(const xml::Event& event, xml::Stack stack) {
        switch (event.kind) {
            case xml::Event::Instruction: return refuse(kInstructions);
            case xml::Event::End: return {};
            case xml::Event::Text:
                if (!detail::blank(event.text)) return err(damaged(kRelationshipText));
                return {};
            case xml::Event::Start: break;
        }
        const xml::Element& e = *event.element;
        if (e.namespace_ != uri::kPackageRelationships) return err(damaged(kRelationshipsRoot));
        const std::size_t depth = stack.size();
        if (depth == 0) {
            if (e.local != "Relationships"sv || !e.attributes.empty()) return err(damaged(kRelationshipsRoot));
            return {};
        }
        if (depth >= 2 || e.local != "Relationship"sv) return refuse(kRelationshipStructure);
        // An attribute outside these four is refused, so nothing in a relationship is silently
        // ignored.
        for (const xml::Attribute& a : e.attributes) {
            if (!a.namespace_.empty()) return refuse(kRelationshipStructure);
            if (a.local != "Id"sv && a.local != "Type"sv && a.local != "Target"sv && a.local != "TargetMode"sv)
                return refuse(kRelationshipStructure);
        }
        QM_TRY(std::string_view id, e.required("Id"));
        // Ids must be unique within one relationship part; different parts may repeat them. The
        // length is counted in bytes.
        if (id.empty() || id.size() > 255 || unicode::has_control(id) || relations.ids.count(id))
            return err(damaged(kRelationshipIdentity));
        relations.ids.emplace(id);
        QM_TRY(std::string_view type, e.required("Type"));
        QM_TRY(std::string_view target, e.required("Target"));
        return admit(e, id, type, target);
    }

    // Applies the rules in a fixed order: special owners, external links, target mode, bookmark
    // links, and last the resolved internal target. Both hyperlink forms return early, because
    // their targets are not package parts.
    Result<void> admit(const xml::Element& e, std::string_view id, std::string_view type, std::string_view target) {
        const std::optional<std::string>& main = state.main_part;
        const std::optional<std::string_view> source_type = state.type_of(source);
        // Extended comment data may hang only from the main part, and only when that part is a
        // Word document.
        if (type == uri::kCommentsIdsType || type == uri::kCommentsExtendedType) {
            if (!main || source != *main || source_type != std::optional<std::string_view>(kWordMainType))
                return refuse(kCommentOwner);
        }
        const std::optional<std::string_view> mode = e.attr("TargetMode");
        const bool hyperlink = relationship_kind(type, "hyperlink");
        // External targets are admitted only here: a web or mail hyperlink whose source is a Word
        // story, in a package whose main part is one too. Anything that misses a condition falls
        // through and is refused by the mode test below.
        if (mode == std::optional<std::string_view>("External") && main && hyperlink) {
            auto main_type = state.type_of(*main);
            if (main_type && word_story(*main_type) && source_type && word_story(*source_type) &&
                (passive_http_target(target) || passive_mailto_target(target))) {
                // Records the id, so users of the result can tell external links from internal
                // ones.
                relations.external.emplace(id);
                return {};
            }
        }
        // A missing mode counts as Internal.
        if (mode && *mode != "Internal"sv) return refuse(kTargetMode);
        // These two types are admitted only from the package itself, and only when there is no
        // main part.
        if (type == uri::kDownRevType || type == uri::kGraphicFrameDocType) {
            if (!source.empty() || main) return refuse(kPersistenceRoot);
        }
        if (type == uri::kThumbnailType) {
            // Requiring a canonical target rules out a leading slash and ".." steps before the
            // path is resolved.
            if (!source.empty() || !canonical(target)) return refuse(kThumbnail);
        }
        if (hyperlink) {
            // An internal hyperlink must be '#' plus a bookmark name: "#Chapter_1" passes, while
            // "#" alone fails on the empty name. Whether the bookmark exists is not checked here.
            if (target.empty() || target.front() != '#' || !bookmark_name(target.substr(1))) return refuse(kBookmarkLink);
            return {};
        }
        // Part names contain no '%', so an escaped target is refused rather than decoded.
        if (target.find('%') != std::string_view::npos) return refuse(kEscapedTarget);
        QM_TRY(std::string part, resolve(source, target));
        const bool office_document = relationship_kind(type, "officeDocument");
        const std::optional<std::string_view> target_type = state.type_of(part);
        // With `theme` set, the package's main link may lead to a theme manager part, a pairing
        // that `relation_matches` does not list.
        const bool theme_allowance = state.theme && source.empty() && main && part == *main && office_document &&
                                     target_type == std::optional<std::string_view>(kThemeManagerType);
        // The resolved part must have a canonical name and a known type, and that type must suit
        // the relationship.
        if (!canonical(part) || !target_type || !(relation_matches(type, *target_type) || theme_allowance))
            return refuse(kRelationshipTarget);
        const bool custom_xml = relationship_kind(type, "customXml");
        const bool custom_props = relationship_kind(type, "customXmlProps");
        // Custom XML may be linked only from the main part, and its properties only from a custom
        // XML part. Neither of those two part types may be the source of another kind of part
        // link.
        if (custom_xml) {
            if (!main || source != *main) return refuse(kBibliographyScope);
        } else if (custom_props) {
            if (source_type != std::optional<std::string_view>(kCustomXmlType)) return refuse(kBibliographyScope);
        } else if (source_type == std::optional<std::string_view>(kCustomXmlType) ||
                   source_type == std::optional<std::string_view>(kCustomXmlPropertiesType)) {
            return refuse(kBibliographyScope);
        }
        // Counted per relationship, so two links to one part give 2 even though `edges` keeps a
        // single entry.
        if (custom_xml || custom_props) ++state.incoming[part];
        if (office_document) {
            if (!source.empty() || !main || part != *main) return err(damaged(kAmbiguousMain));
            ++state.main_links;
        }
        // `part` is moved from here, so every use of it has to come earlier.
        state.edges[source].insert(std::move(part));
        return {};
    }
};

}  // namespace

// A closed table of which content type each relationship type may lead to. Types with their own
// URI are tested first, then officeDocument kinds. An unlisted kind gives false.
bool relation_matches(std::string_view type, std::string_view target) {
    if (type == uri::kDownRevType) return target == kDownRevContentType;
    if (type == uri::kGraphicFrameDocType) return target == kPersistenceContentType;
    if (type == uri::kStylesWithEffectsType) return target == "application/vnd.ms-word.stylesWithEffects+xml"sv;
    if (type == uri::kCommentsExtendedType) return target == kCommentsExtendedType;
    if (type == uri::kCommentsIdsType) return target == kCommentsIdsType;
    if (type == uri::kThumbnailType) return image_content(target);
    if (type == uri::kCoreType) return target == "application/vnd.openxmlformats-package.core-properties+xml"sv;
    bool strict = false;
    const std::optional<std::string_view> found = office_kind(type, strict);
    if (!found) return false;
    const std::string_view kind = *found;
    if (kind == "image"sv) return image_content(target);
    if (kind == "theme"sv) return target == "application/vnd.openxmlformats-officedocument.theme+xml"sv;
    if (kind == "chart"sv) return target == "application/vnd.openxmlformats-officedocument.drawingml.chart+xml"sv;
    if (kind == "drawing"sv) return target == "application/vnd.openxmlformats-officedocument.drawing+xml"sv;
    // Word and spreadsheet packages share this relationship type, so either family's styles part
    // is accepted.
    if (kind == "styles"sv) return ends_with(target, "wordprocessingml.styles+xml") || ends_with(target, "spreadsheetml.styles+xml");
    static constexpr std::array<std::string_view, 9> kWordKinds{"header",   "footer",    "settings",
                                                                "endnotes", "comments",  "fontTable",
                                                                "numbering", "footnotes", "webSettings"};
    for (std::string_view k : kWordKinds)
        if (kind == k) return typed_as(target, kWordPrefix, kind);
    for (std::string_view k : {"worksheet", "chartsheet", "sharedStrings"})
        if (kind == k) return typed_as(target, kSheetPrefix, kind);
    if (kind == "customXml"sv) return target == kCustomXmlType;
    if (kind == "customXmlProps"sv) return target == kCustomXmlPropertiesType;
    if (kind == "officeDocument"sv)
        return ends_with(target, "wordprocessingml.document.main+xml") || ends_with(target, "spreadsheetml.sheet.main+xml");
    // The hyphenated kinds are the Transitional spelling and also occur in the content type.
    // Strict uses camel case, so the two kinds below cannot go through `typed_as` and name their
    // types in full.
    if (kind == "custom-properties"sv || kind == "extended-properties"sv) return typed_as(target, kOfficePrefix, kind);
    if (strict && kind == "customProperties"sv)
        return target == "application/vnd.openxmlformats-officedocument.custom-properties+xml"sv;
    if (strict && kind == "extendedProperties"sv)
        return target == "application/vnd.openxmlformats-officedocument.extended-properties+xml"sv;
    return false;
}

bool passive_http_target(std::string_view target) {
    if (target.size() < 7 || target.size() > 2048) return false;
    for (char c : target)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    std::string_view rest;
    if (target.substr(0, 7) == "http://"sv) rest = target.substr(7);
    else if (target.substr(0, 8) == "https://"sv) rest = target.substr(8);
    else return false;
    // The authority ends at the first '/', '?' or '#'. Without one, `end` is npos, the whole rest
    // is the authority and `after` is empty.
    std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view after = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    std::size_t colon = authority.find(':');
    std::string_view host = authority.substr(0, colon);
    if (!passive_host(host)) return false;
    if (colon != std::string_view::npos) {
        std::string_view port = authority.substr(colon + 1);
        auto value = detail::canonical_decimal(port, 65535);
        if (!value || *value == 0) return false;
    }
    return passive_rest(after);
}

bool passive_mailto_target(std::string_view target) {
    if (target.substr(0, 7) != "mailto:"sv) return false;
    std::string_view address = target.substr(7);
    std::size_t at = address.find('@');
    // The split is at the first '@'. A second one would land in the domain and fail its character
    // test.
    if (at == std::string_view::npos || address.size() > 254) return false;
    std::string_view local = address.substr(0, at);
    std::string_view domain = address.substr(at + 1);
    if (local.empty() || local.size() > 64) return false;
    // Dots may only separate non-empty pieces, so ".a", "a." and "a..b" are refused.
    if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
    for (char c : local)
        if (!alnum(c) && c != '+' && c != '-' && c != '.' && c != '_') return false;
    if (domain.find('.') == std::string_view::npos) return false;
    // Excluding ':', '/' and '?' here means the address rebuilt below is a bare host, so a port,
    // path or "?subject=" cannot slip through as part of a URL.
    for (char c : domain)
        if (!alnum(c) && c != '-' && c != '.') return false;
    // Reuses the host rules by treating the domain as a web address, which brings in the label
    // lengths and the numeric-address test.
    std::string web("https://");
    web.append(domain);
    return passive_http_target(web);
}

bool destination_attribute(std::string_view name) { return detail::destination_name(name); }

bool execution_attribute(std::string_view name) { return detail::execution_name(name); }

// Reads every relationship part, then runs the checks that need all of them: the number of main
// links, custom XML pairing and reachability. The result is keyed by source part, with the empty
// string for the package.
Result<Relations> relationships(const package::Package& package, const PartTypes& part_types,
                                const std::optional<std::string>& main_part, bool theme) {
    Admission state{part_types, main_part, theme, {}, {}, 0};
    Relations relations;
    for (const auto& [name, type] : part_types) {
        if (!ends_with(name, ".rels")) continue;
        std::optional<std::string> source = source_of(name);
        if (!source) return refuse(kRelationshipPart);
        if (!source->empty()) {
            auto source_type = state.type_of(*source);
            // A relationship part whose source has no type, for instance because it does not
            // exist, is damage rather than an unsupported feature.
            if (!source_type) return err(damaged(kOrphanRelationships));
            // These metadata parts may not own relationships at all, even an empty relationship
            // part.
            if (*source_type == kCommentsExtendedType || *source_type == kCommentsIdsType ||
                *source_type == kCustomXmlPropertiesType)
                return refuse(kMetadataOwner);
        }
        PartRelations found;
        RelationshipsHandler handler{state, *source, found};
        QM_TRY_VOID(package.xml(name, kMaxDeclarations, handler));
        relations.insert_or_assign(std::move(*source), std::move(found));
    }
    // Exactly one main link is needed when a main part is given, and none otherwise.
    if (state.main_links != (main_part ? 1u : 0u)) return err(damaged(kMainLinks));
    for (const auto& [name, type] : part_types) {
        if (type != kCustomXmlType && type != kCustomXmlPropertiesType) continue;
        auto in = state.incoming.find(name);
        // Each custom XML part and each properties part must be the target of exactly one
        // relationship of those two kinds.
        if (in == state.incoming.end() || in->second != 1) return refuse(kOrphanBibliography);
        if (type == kCustomXmlType) {
            auto own = relations.find(name);
            // A custom XML part must also have its own relationship part, with exactly one id in
            // it.
            if (own == relations.end() || own->second.ids.size() != 1) return refuse(kOrphanBibliography);
        }
    }
    // Walks the links from the package. The views point into strings held by `state.edges`, which
    // no longer changes. A part is queued only on its first visit, so cycles end.
    std::set<std::string_view> visited{std::string_view()};
    std::vector<std::string_view> pending{std::string_view()};
    while (!pending.empty()) {
        std::string_view at = pending.back();
        pending.pop_back();
        auto out = state.edges.find(at);
        if (out == state.edges.end()) continue;
        for (const std::string& next : out->second)
            if (visited.insert(next).second) pending.push_back(next);
    }
    // Every part must be reachable from the package. Relationship parts are exempt, since they are
    // found by name and not by a link.
    for (const auto& [name, type] : part_types)
        if (!ends_with(name, ".rels") && !visited.count(name)) return refuse(kUnreferenced);
    // Covers sources that themselves end in ".rels", which the loop above passes over.
    for (const auto& [source, found] : relations)
        if (!visited.count(source)) return refuse(kUnreferenced);
    return relations;
}

}  // namespace quillmere::xlsx::native_input
