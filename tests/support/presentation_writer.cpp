/*
 * Builds PPTX and ODP packages in memory by formatting XML parts and zipping them. For a PPTX, the
 * index of a slide ties together its list entry, its relationship and its part name, so the three
 * must be numbered alike. For an ODP, free functions make style, page and master fragments that
 * callers place in the deck's fields, and the deck wraps these into its content and styles parts.
 * Text goes into the markup as given, so it must already be valid XML.
 */
#include "support/presentation_writer.h"

#include <fmt/format.h>

#include "support/zip_writer.h"

namespace quillmere::testing {

namespace {

constexpr std::string_view kMain = "http://schemas.openxmlformats.org/presentationml/2006/main";
constexpr std::string_view kMainStrict = "http://purl.oclc.org/ooxml/presentationml/main";
constexpr std::string_view kRelationships = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kRelationshipsStrict = "http://purl.oclc.org/ooxml/officeDocument/relationships";

ZipMethod method(bool deflate) { return deflate ? ZipMethod::Deflate : ZipMethod::Store; }

}  // namespace

// Each tuple is id, type, target and whether the target is external. Internal relationships leave
// TargetMode out, since internal is the default.
std::string relationships_xml(const std::vector<std::tuple<std::string, std::string, std::string, bool>>& rels) {
    std::string out = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
    for (const auto& [id, type, target, external] : rels)
        out += fmt::format(R"(<Relationship Id="{}" Type="{}" Target="{}"{}/>)", id, type, target,
                           external ? R"( TargetMode="External")" : "");
    return out + "</Relationships>";
}

std::string PptxDeck::main_ns() const { return std::string(strict ? kMainStrict : kMain); }
std::string PptxDeck::rel_ns() const { return std::string(strict ? kRelationshipsStrict : kRelationships); }
// Building on rel_ns() keeps relationship types in step with the strict setting, which also
// switches the namespaces of the parts.
std::string PptxDeck::type(std::string_view kind) const { return rel_ns() + "/" + std::string(kind); }

// The list is inserted unchanged, so a caller can pass something other than entries(), or an empty
// string for no slide list at all.
std::string PptxDeck::presentation(std::string_view list) const {
    return fmt::format(R"(<p:presentation xmlns:p="{}" xmlns:r="{}"><p:sldMasterIdLst/>{}<p:sldSz cx="1" cy="1"/>)"
                       "</p:presentation>",
                       main_ns(), rel_ns(), list);
}

std::string PptxDeck::entries() const {
    std::string list;
    for (std::size_t i = 0; i < slides.size(); ++i)
        list += fmt::format(R"(<p:sldId id="{}" r:id="rId{}"/>)", 256 + i, i + 1);
    return "<p:sldIdLst>" + list + "</p:sldIdLst>";
}

// The attributes land inside the start tag of the slide, so show="0" makes a hidden slide.
std::string PptxDeck::slide(std::string_view attributes) const {
    return fmt::format(R"(<p:sld xmlns:p="{}" {}>{}</p:sld>)", main_ns(), attributes, slide_body);
}

std::string PptxDeck::build() const {
    // Keying parts by name keeps each name unique in the package and writes the entries in name
    // order.
    std::map<std::string, std::string> all;
    all["_rels/.rels"] = relationships_xml({{"rId1", type("officeDocument"), "ppt/presentation.xml", false}});
    all["ppt/presentation.xml"] = presentation(entries());
    std::vector<std::tuple<std::string, std::string, std::string, bool>> rels;
    for (std::size_t i = 0; i < slides.size(); ++i) {
        // The target is relative to the ppt folder, so slides/slide1.xml leads to the part stored
        // as ppt/slides/slide1.xml.
        rels.emplace_back(fmt::format("rId{}", i + 1), type("slide"), fmt::format("slides/slide{}.xml", i + 1), false);
        all[fmt::format("ppt/slides/slide{}.xml", i + 1)] = slide(slides[i]);
    }
    all["ppt/_rels/presentation.xml.rels"] = relationships_xml(rels);
    // This runs after the generated parts are in place, so an entry with the same name replaces
    // one, the presentation or a slide included, and a new name adds a part.
    for (const auto& [name, data] : parts) all[name] = data;
    ZipWriter zip;
    for (const auto& [name, data] : all) zip.add(name, data, method(deflate));
    return zip.build();
}

// An empty parent or visibility leaves its attribute out rather than writing it empty. The
// properties element stays either way, so a style can exist without stating a visibility.
std::string odp_drawing_style(std::string_view name, std::string_view visibility, std::string_view parent) {
    std::string attributes = fmt::format(R"(style:name="{}" style:family="drawing-page")", name);
    if (!parent.empty()) attributes += fmt::format(R"( style:parent-style-name="{}")", parent);
    const std::string properties =
        visibility.empty() ? "" : fmt::format(R"( presentation:visibility="{}")", visibility);
    return fmt::format("<style:style {}><style:drawing-page-properties{}/></style:style>", attributes, properties);
}

// With both names empty the page refers to no style and no master.
std::string odp_page(std::string_view style, std::string_view master) {
    std::string attributes;
    if (!style.empty()) attributes += fmt::format(R"( draw:style-name="{}")", style);
    if (!master.empty()) attributes += fmt::format(R"( draw:master-page-name="{}")", master);
    return fmt::format("<draw:page{}/>", attributes);
}

std::string odp_master(std::string_view name, std::string_view style) {
    return style.empty() ? fmt::format(R"(<style:master-page style:name="{}"/>)", name)
                         : fmt::format(R"(<style:master-page style:name="{}" draw:style-name="{}"/>)", name, style);
}

// This applies to the whole drawing-page family and has no name. It belongs in office:styles,
// which styles() fills from common.
std::string odp_default_style(std::string_view visibility) {
    return fmt::format(R"(<style:default-style style:family="drawing-page"><style:drawing-page-properties )"
                       R"(presentation:visibility="{}"/></style:default-style>)",
                       visibility);
}

std::string OdpDeck::content() const {
    // An override is returned as it is, so version, automatic and pages then have no effect.
    if (content_override) return *content_override;
    const std::string version_attribute = version ? fmt::format(R"( office:version="{}")", *version) : "";
    return fmt::format(
        "<office:document-content {}{}><office:automatic-styles>{}</office:automatic-styles>"
        "<office:body><office:presentation>{}</office:presentation></office:body>"
        "</office:document-content>",
        kOdfNamespaces, version_attribute, automatic, pages);
}

// Automatic styles are local to their part: those that masters refer to go in styles_automatic,
// while the automatic field serves the pages in content().
std::string OdpDeck::styles() const {
    if (styles_override) return *styles_override;
    return fmt::format(
        "<office:document-styles {}><office:styles>{}</office:styles>"
        "<office:automatic-styles>{}</office:automatic-styles>"
        "<office:master-styles>{}</office:master-styles></office:document-styles>",
        kOdfNamespaces, common, styles_automatic, masters);
}

std::string OdpDeck::build() const {
    ZipWriter zip;
    // ODF wants mimetype as the first entry, so that the file type can be read at a fixed place
    // near the start of the package.
    zip.add("mimetype", "application/vnd.oasis.opendocument.presentation");
    zip.add("content.xml", content(), ZipMethod::Deflate);
    // With styles_part off, styles() is not called, so its override, the common styles and the
    // masters are all left out of the package.
    if (styles_part) zip.add("styles.xml", styles(), ZipMethod::Deflate);
    return zip.build();
}

}  // namespace quillmere::testing
