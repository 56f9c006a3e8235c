// Builds OpenDocument spreadsheets in memory for tests, fuzz seeds and
// benchmarks: a package from the children of office:spreadsheet and of the
// style sections, or from whole parts.
//
//   std::string bytes = testing::ods({.body = "<table:table table:name=\"A\"/>"});
//   std::string xml = testing::ods_content("", "<table:table table:name=\"A\"/>");
//
// The prefixes office, table, text, style, fo, draw, number, of and
// manifest are bound on every root the writer makes.
#pragma once

#include <optional>
#include <string>

namespace quillmere::testing {

struct OdsParts {
    std::string body{};                       // children of office:spreadsheet
    std::string automatic{};                  // children of office:automatic-styles in content.xml
    std::optional<std::string> styles{};      // children of office:styles in styles.xml; none: no styles.xml
    std::optional<std::string> content{};     // the whole content.xml instead of `automatic` and `body`
    std::optional<std::string> styles_xml{};  // the whole styles.xml instead of `styles`
    std::optional<std::string> manifest{};    // the whole manifest.xml; none: no manifest
    std::optional<std::string> mimetype = std::string("application/vnd.oasis.opendocument.spreadsheet");
    bool deflate = true;
    bool content_part = true;  // false: no content.xml
};

std::string ods(const OdsParts& parts);

// The namespace declarations the writer puts on its roots.
std::string ods_namespaces();
// content.xml with these automatic styles and spreadsheet children.
std::string ods_content(const std::string& automatic, const std::string& body);
// styles.xml with these children of office:styles.
std::string ods_styles(const std::string& styles);
// A manifest listing the standard parts, with `extra` inside manifest:manifest.
std::string ods_manifest(const std::string& extra = "");

}  // namespace quillmere::testing
