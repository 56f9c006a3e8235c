#include "support/office_writer.h"

#include "support/zip_writer.h"

namespace quillmere::testing {

namespace {

constexpr const char* kRelsTransitional = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* kRelsStrict = "http://purl.oclc.org/ooxml/officeDocument/relationships";

std::string namespaces(bool strict) {
    return std::string(" xmlns:w=\"") + word_namespace(strict) + "\" xmlns:m=\"" +
           (strict ? "http://purl.oclc.org/ooxml/officeDocument/math"
                   : "http://schemas.openxmlformats.org/officeDocument/2006/math") +
           "\" xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" xmlns:r=\"" +
           (strict ? kRelsStrict : kRelsTransitional) + "\"";
}

std::string relationship(const std::string& id, const std::string& type, const std::string& target, bool strict) {
    const std::string uri = type.find(':') != std::string::npos ? type : std::string(strict ? kRelsStrict : kRelsTransitional) + "/" + type;
    return "<Relationship Id=\"" + id + "\" Type=\"" + uri + "\" Target=\"" + target + "\"/>";
}

std::string relationships(const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
           "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
           inner + "</Relationships>";
}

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
    zip.add("_rels/.rels", relationships(relationship("rId1", "officeDocument", "word/document.xml", parts.strict)));
    std::string rels;
    int id = 1;
    if (parts.styles || parts.styles_xml) rels += relationship("rId" + std::to_string(id++), "styles", "styles.xml", parts.strict);
    for (const auto& [type, target] : parts.relationships) {
        rels += relationship("rId" + std::to_string(id++), type, target, parts.strict);
    }
    if (!rels.empty()) zip.add("word/_rels/document.xml.rels", relationships(rels));
    zip.add("word/document.xml", parts.document ? *parts.document
                                                : "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document" +
                                                      namespaces(parts.strict) + "><w:body>" + parts.body +
                                                      "</w:body></w:document>",
            ZipMethod::Deflate);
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
    if (styles) {
        styles_xml = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-styles") +
                     kOdfNamespaces + ">" + *styles + "</office:document-styles>";
    }
    return odt_parts(content, styles_xml);
}

}  // namespace quillmere::testing
