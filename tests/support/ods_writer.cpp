/*
 * Assembles an OpenDocument spreadsheet as ZIP bytes in memory. ods() chooses the parts: whole XML
 * strings are stored as given, while bare children first pass through the wrapper functions, which
 * put a root element round them. Nothing is escaped or checked, so malformed fragments reach the
 * package unchanged.
 */
#include "support/ods_writer.h"

#include "support/zip_writer.h"

namespace quillmere::testing {

// The leading space lets callers append the result directly to an element name.
std::string ods_namespaces() {
    return " xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\""
           " xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\""
           " xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\""
           " xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\""
           " xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\""
           " xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\""
           " xmlns:number=\"urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0\""
           " xmlns:of=\"urn:oasis:names:tc:opendocument:xmlns:of:1.2\""
           " xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\"";
}

std::string ods_content(const std::string& automatic, const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-content" + ods_namespaces() +
           " office:version=\"1.3\"><office:automatic-styles>" + automatic +
           "</office:automatic-styles><office:body><office:spreadsheet>" + body +
           "</office:spreadsheet></office:body></office:document-content>";
}

std::string ods_styles(const std::string& styles) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-styles" + ods_namespaces() +
           " office:version=\"1.3\"><office:styles>" + styles + "</office:styles></office:document-styles>";
}

// ods() does not call this, so a caller that wants a manifest passes the result in
// OdsParts::manifest. content.xml and styles.xml are listed whether or not the package holds them.
std::string ods_manifest(const std::string& extra) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<manifest:manifest" + ods_namespaces() +
           " manifest:version=\"1.3\">"
           "<manifest:file-entry manifest:full-path=\"/\" "
           "manifest:media-type=\"application/vnd.oasis.opendocument.spreadsheet\"/>"
           "<manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/>"
           "<manifest:file-entry manifest:full-path=\"styles.xml\" manifest:media-type=\"text/xml\"/>" +
           extra + "</manifest:manifest>";
}

std::string ods(const OdsParts& parts) {
    const ZipMethod method = parts.deflate ? ZipMethod::Deflate : ZipMethod::Store;
    ZipWriter zip;
    // ODF expects mimetype as the first entry and uncompressed, so it is added before the others
    // and is not given the deflate choice.
    if (parts.mimetype) zip.add("mimetype", *parts.mimetype);
    if (parts.manifest) zip.add("META-INF/manifest.xml", *parts.manifest, method);
    // The whole part wins over style children, so at most one styles.xml is written.
    if (parts.styles_xml) {
        zip.add("styles.xml", *parts.styles_xml, method);
    } else if (parts.styles) {
        zip.add("styles.xml", ods_styles(*parts.styles), method);
    }
    // With content_part false, even a whole content string is ignored.
    if (parts.content_part)
        zip.add("content.xml", parts.content ? *parts.content : ods_content(parts.automatic, parts.body), method);
    return zip.build();
}

}  // namespace quillmere::testing
