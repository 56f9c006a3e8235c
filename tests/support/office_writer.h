// Builds word-processing packages in memory for tests and benchmarks: a DOCX
// (Transitional or Strict) from the XML inside its w:body and w:styles, and
// an ODT from the XML inside office:text and office:document-styles.
//
//   std::string bytes = testing::docx({.body = "<w:p><w:r><w:t>Hi</w:t></w:r></w:p>"});
//   std::string odt = testing::odt("<text:p>Hi</text:p>");
//
// The prefixes w, m (Office Math), mc (markup compatibility) and r are bound
// in document.xml and styles.xml; office, text, table, style, draw, fo and
// math in the OpenDocument parts.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmere::testing {

struct DocxParts {
    std::string body{};                 // the children of w:body
    std::optional<std::string> styles{};  // the children of w:styles; none: no styles part
    bool strict = false;                // Strict namespaces and relationship types
    // Further relationships of the main part: (kind or full type URI, target).
    std::vector<std::pair<std::string, std::string>> relationships{};
    std::optional<std::string> document{};  // the whole document.xml instead of `body`
    std::optional<std::string> styles_xml{};  // the whole styles.xml instead of `styles`
};

std::string docx(const DocxParts& parts);

// The WordprocessingML main namespace, Transitional or Strict.
std::string word_namespace(bool strict);

// An ODT with the children of office:text; styles: the children of
// office:document-styles (none: no styles.xml).
std::string odt(const std::string& text, const std::optional<std::string>& styles = std::nullopt);
// An ODT with the whole content.xml (and styles.xml when given).
std::string odt_parts(const std::string& content, const std::optional<std::string>& styles);
// An ODT framed as LibreOffice writes one: content.xml with its scripts, font
// faces, the given automatic styles and the sequence declarations before the
// body text; styles.xml with the default paragraph style, "Standard", the
// given common styles, a page layout and its master page.
std::string libreoffice_odt(const std::string& text, const std::string& automatic_styles = "",
                            const std::string& common_styles = "");

}  // namespace quillmere::testing
