// Builds the small packages and metafiles that the native Office input gate
// is tested and measured with: a minimal DOCX and XLSX that the gate admits,
// kept as a list of parts so that a test can change one thing and build the
// ZIP; and EMF and WMF record streams.
//
//   testing::native::Docx d;
//   d.part("word/styles.xml", styles_type, "styles", styles_xml);
//   auto pkg = d.build();
//   pkg.at("[Content_Types].xml") += "";            // or change any part
//   pkg.write(dir / "case.docx");
//
//   std::string emf = testing::native::emf({testing::native::emf_record(27, std::string(8, '\0'))});
//
// The document root binds the prefixes w, r, v, o, w10, w14, w15, wp, wp14,
// a, pic, m and mc; the workbook, worksheet and styles roots bind the
// spreadsheet namespace as default and r.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/zip_writer.h"

namespace quillmere::testing::native {

// One relationship of a relationship part. A type without ":" is an
// officeDocument kind under the Transitional base.
struct Link {
    std::string id;
    std::string type;
    std::string target;
    std::string mode{};  // TargetMode when not empty
};

// A package's parts in archive order.
class Package {
public:
    // The content of a part (which must exist).
    std::string& at(std::string_view name);
    bool has(std::string_view name) const;
    // Replaces a part's content, or appends the part.
    Package& set(std::string name, std::string content);
    Package& remove(std::string_view name);
    // Renames a part, keeping its place.
    Package& rename(std::string_view from, std::string to);
    // Adds a directory entry ("name/").
    Package& directory(std::string name);
    // Declares `size` as the entry's uncompressed size, in the central
    // record and the local header (its data unchanged).
    Package& declare(std::string name, std::uint32_t size);
    // Changes the ZIP entry a part is written as (headers, descriptor, data).
    Package& entry(std::string name, std::function<void(ZipEntry&)> change);

    // The ZIP bytes (parts deflated when asked).
    std::string build(bool deflate = false) const;
    // Writes build() to `path`; aborts on failure.
    std::filesystem::path write(const std::filesystem::path& path, bool deflate = false) const;

    std::vector<std::pair<std::string, std::string>> parts;
    std::vector<std::string> directories;
    std::vector<std::pair<std::string, std::uint32_t>> declared;
    std::vector<std::pair<std::string, std::function<void(ZipEntry&)>>> entries;
};

// [Content_Types].xml from Default (extension, type) and Override (part
// name without "/", type) pairs.
std::string content_types(std::initializer_list<std::pair<std::string, std::string>> defaults,
                          std::initializer_list<std::pair<std::string, std::string>> overrides);
// The same with the declarations written as given.
std::string content_types_xml(std::string_view declarations);
// A relationship part.
std::string relationships(std::initializer_list<Link> links);
std::string relationships(const std::vector<Link>& links);

// The namespace declarations of the document root.
std::string word_namespaces();
// word/document.xml with the children of w:body.
std::string document(std::string_view body);

// A DOCX: content types (Default rels and xml, Overrides), the root
// relationship to word/document.xml (and `root_links`), the document with
// `body`, its relationship part when `links` is not empty, and `parts`.
struct Docx {
    std::string body = "<w:p><w:r><w:t>Hello</w:t></w:r></w:p>";
    std::vector<Link> links{};
    std::vector<Link> root_links{};
    std::vector<std::pair<std::string, std::string>> defaults{};   // extension, type
    std::vector<std::pair<std::string, std::string>> overrides{};  // part name, type
    std::vector<std::pair<std::string, std::string>> parts{};      // name, content

    // A custom XML pair: customXml/item{n}.xml with its properties part,
    // the properties link and the document's customXml link.
    Docx& custom_xml(int n, std::string item, std::string properties);
    // A further part with its Override and a document link of `kind`.
    Docx& part(std::string name, std::string type, std::string kind, std::string content);
    Package build() const;
};
Package docx(std::string_view body = "<w:p><w:r><w:t>Hello</w:t></w:r></w:p>");

// An XLSX: workbook with the given sheet names (each with its worksheet
// sheetN.xml holding `cells`), the children of <definedNames> when given,
// and further workbook links, overrides and parts.
struct Xlsx {
    std::vector<std::string> sheets{"Sheet1"};
    std::string defined_names{};
    std::string cells = "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>";
    std::vector<Link> links{};
    std::vector<std::pair<std::string, std::string>> overrides{};
    std::vector<std::pair<std::string, std::string>> parts{};

    Xlsx& part(std::string name, std::string type, std::string kind, std::string content);
    Package build() const;
};
Package xlsx(const std::vector<std::string>& sheets = {"Sheet1"}, std::string_view defined_names = {});
// xl/workbook.xml for those sheets and defined names.
std::string workbook(const std::vector<std::string>& sheets, std::string_view defined_names = {});
// A worksheet with the children of <sheetData>.
std::string worksheet(std::string_view sheet_data);

// One EMF record: type, size (8 + payload, unless `size` is given) and payload.
std::string emf_record(std::uint32_t type, std::string_view payload, std::uint32_t size = 0);
// An EMF stream: an 88-byte header, the records and an EMR_EOF, with the
// header's total size and record count filled in.
std::string emf(const std::vector<std::string>& records, bool eof = true);
// The pattern-fill EMR_BITBLT record (PATCOPY, no source bitmap).
std::string emf_pattern_fill();
// An EMR_COMMENT holding a Windows metafile.
std::string emf_metafile_comment(std::string_view wmf);

// One WMF record: function and 16-bit parameter words.
std::string wmf_record(std::uint16_t function, const std::vector<std::uint16_t>& parameters);
// A WMF stream: an optional placeable header, the 18-byte header, the
// records and a META_EOF, with the size field filled in.
std::string wmf(const std::vector<std::string>& records, bool placeable = false, bool eof = true);

// Base64 of a package, as a gfxdata attribute carries it.
std::string base64(std::string_view bytes);

// The gate's verdict on a package written as `folder/name` (default
// "case.docx" or "case.xlsx"): "admitted", or "{status}: {message}".
std::string verdict(const Package& package, const std::filesystem::path& folder, bool spreadsheet,
                    std::string name = {});
// One row of a verdict table: a package, its route and the verdict it must get.
struct VerdictCase {
    std::string label;
    std::function<Package()> make;
    std::string expected;
    bool spreadsheet = false;
};
// Checks every row (a test expectation per row, labelled).
void expect_verdicts(const std::vector<VerdictCase>& cases, const std::filesystem::path& folder);

// The verdict texts of the four error forms.
std::string refused(std::string_view reason);  // "Unsupported: Native Office input unavailable: {reason}"
std::string damaged(std::string_view message);
std::string limited(std::string_view message);

}  // namespace quillmere::testing::native
