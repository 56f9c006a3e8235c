/*
 * Assembles DOCX and ODT packages as ZIP bytes in memory by wrapping the caller's XML in the root
 * elements and namespace bindings it needs. One flag switches the DOCX side between the
 * Transitional and Strict URIs, for the markup as well as for the relationship types. On the ODT
 * side, odt wraps its fragments and passes them to odt_parts, while libreoffice_odt builds a
 * fuller frame and its own archive. Caller text is inserted unescaped and unchecked, so it must
 * already be XML, and malformed input reaches the package as it stands.
 */
#include "support/office_writer.h"

#include "support/zip_writer.h"

namespace quillmere::testing {

namespace {

// Each of these two serves twice: as the value bound to the r prefix, and as the base to which a
// short relationship kind is appended.
constexpr const char* kRelsTransitional = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* kRelsStrict = "http://purl.oclc.org/ooxml/officeDocument/relationships";

// The result starts with a space because callers append it directly to an element name such as
// "<w:document".
std::string namespaces(bool strict) {
    return std::string(" xmlns:w=\"") + word_namespace(strict) + "\" xmlns:m=\"" +
           (strict ? "http://purl.oclc.org/ooxml/officeDocument/math"
                   : "http://schemas.openxmlformats.org/officeDocument/2006/math") +
           "\" xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" xmlns:r=\"" +
           (strict ? kRelsStrict : kRelsTransitional) + "\"";
}

std::string relationship(const std::string& id, const std::string& type, const std::string& target, bool strict) {
    // A colon marks a full type URI, which is used unchanged whatever `strict` says. A short kind
    // is joined to the base: "styles" becomes ".../officeDocument/2006/relationships/styles" in
    // the Transitional form.
    const std::string uri = type.find(':') != std::string::npos ? type : std::string(strict ? kRelsStrict : kRelsTransitional) + "/" + type;
    return "<Relationship Id=\"" + id + "\" Type=\"" + uri + "\" Target=\"" + target + "\"/>";
}

std::string relationships(const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
           "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
           inner + "</Relationships>";
}

// Starts with a space for the same reason as namespaces(). The svg prefix is not bound here, so a
// fragment given to odt() that uses svg attributes would have an unbound prefix; libreoffice_odt
// adds that binding itself.
constexpr const char* kOdfNamespaces =
    " xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\""
    " xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\""
    " xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\""
    " xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\""
    " xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\""
    " xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\""
    " xmlns:math=\"http://www.w3.org/1998/Math/MathML\"";

}  // namespace

std::string word_namespace(bool strict) {
    return strict ? "http://purl.oclc.org/ooxml/wordprocessingml/main"
                  : "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
}

std::string docx(const DocxParts& parts) {
    ZipWriter zip;
    zip.add("[Content_Types].xml",
            "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>");
    // Points a reader from the package to the main part. Ids are scoped to their own .rels part,
    // so this rId1 does not clash with the rId1 of document.xml.rels.
    zip.add("_rels/.rels", relationships(relationship("rId1", "officeDocument", "word/document.xml", parts.strict)));
    std::string rels;
    int id = 1;
    // The styles part takes rId1 when present, and the caller's relationships follow in order from
    // rId2; without styles they start at rId1. A body that refers to an r:id has to reckon with
    // this shift.
    if (parts.styles || parts.styles_xml) rels += relationship("rId" + std::to_string(id++), "styles", "styles.xml", parts.strict);
    for (const auto& [type, target] : parts.relationships) {
        rels += relationship("rId" + std::to_string(id++), type, target, parts.strict);
    }
    // With neither styles nor further relationships the part is left out altogether, not written
    // empty.
    if (!rels.empty()) zip.add("word/_rels/document.xml.rels", relationships(rels));
    // A whole document replaces the wrapper, so `body` is ignored then and `strict` no longer
    // affects this part's namespaces; it still chooses the relationship types.
    zip.add("word/document.xml", parts.document ? *parts.document
                                                : "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document" +
                                                      namespaces(parts.strict) + "><w:body>" + parts.body +
                                                      "</w:body></w:document>",
            ZipMethod::Deflate);
    // The whole part wins when both forms are given. An empty `styles` string still counts as
    // present and gives a w:styles element without children; an unset one gives no part.
    if (parts.styles_xml) {
        zip.add("word/styles.xml", *parts.styles_xml, ZipMethod::Deflate);
    } else if (parts.styles) {
        zip.add("word/styles.xml",
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:styles" + namespaces(parts.strict) + ">" +
                    *parts.styles + "</w:styles>",
                ZipMethod::Deflate);
    }
    return zip.build();
}

std::string odt_parts(const std::string& content, const std::optional<std::string>& styles) {
    ZipWriter zip;
    // OpenDocument wants the mimetype entry first in the archive and uncompressed, so it goes in
    // before the other parts and without asking for Deflate. Keep this order when adding entries.
    zip.add("mimetype", "application/vnd.oasis.opendocument.text");
    zip.add("content.xml", content, ZipMethod::Deflate);
    if (styles) zip.add("styles.xml", *styles, ZipMethod::Deflate);
    return zip.build();
}

std::string odt(const std::string& text, const std::optional<std::string>& styles) {
    std::string content = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-content") +
                          kOdfNamespaces + "><office:body><office:text>" + text +
                          "</office:text></office:body></office:document-content>";
    std::optional<std::string> styles_xml;
    // Unset styles stay unset, and odt_parts then writes no styles.xml; an empty string gives a
    // styles.xml whose root has no children.
    if (styles) {
        styles_xml = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-styles") +
                     kOdfNamespaces + ">" + *styles + "</office:document-styles>";
    }
    return odt_parts(content, styles_xml);
}

std::string libreoffice_odt(const std::string& text, const std::string& automatic_styles,
                            const std::string& common_styles) {
    // Used in both content.xml and styles.xml, so that the font name the default style refers to
    // is declared in each part. Its svg:font-family attribute relies on the svg binding in
    // `roots`.
    const std::string fonts =
        "<office:font-face-decls><style:font-face style:name=\"Liberation Serif\" "
        "svg:font-family=\"&apos;Liberation Serif&apos;\" style:font-family-generic=\"roman\" "
        "style:font-pitch=\"variable\"/></office:font-face-decls>";
    // Attributes shared by both root elements. Dropping the svg binding would leave the prefix in
    // `fonts` unbound, and a namespace-aware parser would reject both parts.
    const std::string roots = std::string(kOdfNamespaces) +
                              " xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\""
                              " office:version=\"1.3\"";
    // The automatic styles come before the body that refers to them, and the caller's text follows
    // the sequence declarations, so the first child of office:text is not the caller's.
    const std::string content =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-content" + roots + "><office:scripts/>" + fonts +
        "<office:automatic-styles>" + automatic_styles +
        "</office:automatic-styles><office:body><office:text><text:sequence-decls>"
        "<text:sequence-decl text:display-outline-level=\"0\" text:name=\"Illustration\"/>"
        "<text:sequence-decl text:display-outline-level=\"0\" text:name=\"Table\"/>"
        "<text:sequence-decl text:display-outline-level=\"0\" text:name=\"Text\"/></text:sequence-decls>" +
        text + "</office:text></office:body></office:document-content>";
    // Names tie the pieces together: the master page refers to the page layout "pm1", so the two
    // must change together. The caller's common styles follow "Standard" in the same office:styles
    // element and can name it as their parent.
    const std::string styles =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-styles" + roots + ">" + fonts +
        "<office:styles><style:default-style style:family=\"paragraph\"><style:paragraph-properties "
        "fo:hyphenation-ladder-count=\"no-limit\" style:writing-mode=\"page\"/><style:text-properties "
        "style:font-name=\"Liberation Serif\" fo:font-size=\"12pt\" fo:language=\"en\" fo:country=\"US\"/>"
        "</style:default-style><style:style style:name=\"Standard\" style:family=\"paragraph\" style:class=\"text\"/>" +
        common_styles +
        "</office:styles><office:automatic-styles><style:page-layout style:name=\"pm1\"><style:page-layout-properties "
        "fo:page-width=\"8.5in\" fo:page-height=\"11in\" style:print-orientation=\"portrait\" fo:margin-top=\"0.7874in\" "
        "fo:margin-bottom=\"0.7874in\" fo:margin-left=\"0.7874in\" fo:margin-right=\"0.7874in\"/></style:page-layout>"
        "</office:automatic-styles><office:master-styles><style:master-page style:name=\"Standard\" "
        "style:page-layout-name=\"pm1\"/></office:master-styles></office:document-styles>";
    ZipWriter zip;
    zip.add("mimetype", "application/vnd.oasis.opendocument.text");
    zip.add("content.xml", content, ZipMethod::Deflate);
    zip.add("styles.xml", styles, ZipMethod::Deflate);
    // Lists the package root and both XML parts. A part added to this archive needs its own
    // file-entry here.
    zip.add("META-INF/manifest.xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<manifest:manifest "
            "xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" manifest:version=\"1.3\">"
            "<manifest:file-entry manifest:full-path=\"/\" manifest:version=\"1.3\" "
            "manifest:media-type=\"application/vnd.oasis.opendocument.text\"/>"
            "<manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/>"
            "<manifest:file-entry manifest:full-path=\"styles.xml\" manifest:media-type=\"text/xml\"/>"
            "</manifest:manifest>",
            ZipMethod::Deflate);
    return zip.build();
}

}  // namespace quillmere::testing
