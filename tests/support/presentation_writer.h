// Builds PPTX and ODP presentations in memory for tests and benchmarks,
// zipped by ZipWriter.
//
//   PptxDeck pptx;
//   pptx.slides = {"", R"(show="0")"};          // the attributes of each slide root
//   pptx.parts["ppt/presentation.xml"] = ...;   // replace or add any part
//
//   OdpDeck odp;
//   odp.automatic = odp_drawing_style("h", "hidden");
//   odp.pages = odp_page("h") + odp_page();
//
// Namespaces and relationship types are written out here as the formats
// define them, independently of the reader's constants.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace quillmere::testing {

// A relationships part of (Id, Type, Target, external) entries.
std::string relationships_xml(const std::vector<std::tuple<std::string, std::string, std::string, bool>>& rels);

struct PptxDeck {
    std::vector<std::string> slides{};                        // attributes of each slide part's root, in list order
    bool strict = false;                                      // Strict namespaces and relationship types
    std::map<std::string, std::string> parts{};               // replacements and additions
    std::string slide_body = "<p:cSld><p:spTree/></p:cSld>";  // inside every slide root
    bool deflate = true;

    std::string main_ns() const;
    std::string rel_ns() const;
    // The relationship type of a kind ("slide", "officeDocument").
    std::string type(std::string_view kind) const;
    // The presentation part with `list` between its masters list and slide size.
    std::string presentation(std::string_view list) const;
    // The slide id list naming rId1... with ids from 256.
    std::string entries() const;
    std::string slide(std::string_view attributes) const;
    std::string build() const;
};

inline constexpr std::string_view kOdfNamespaces =
    R"(xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
    R"(xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" )"
    R"(xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" )"
    R"(xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0")";

// A drawing-page style with an optional visibility and parent.
std::string odp_drawing_style(std::string_view name, std::string_view visibility = "", std::string_view parent = "");
// A draw:page with optional style and master names.
std::string odp_page(std::string_view style = "", std::string_view master = "");
std::string odp_master(std::string_view name, std::string_view style = "");
std::string odp_default_style(std::string_view visibility);

struct OdpDeck {
    std::optional<std::string> version = "1.2";
    std::string automatic{};  // content.xml's automatic styles
    std::string pages{};      // inside office:presentation
    bool styles_part = true;
    std::string common{};            // styles.xml office:styles
    std::string styles_automatic{};  // styles.xml office:automatic-styles
    std::string masters{};           // styles.xml office:master-styles
    std::optional<std::string> content_override{};
    std::optional<std::string> styles_override{};

    std::string content() const;
    std::string styles() const;
    std::string build() const;
};

}  // namespace quillmere::testing
