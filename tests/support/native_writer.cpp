/*
 * Builds word-processing and spreadsheet packages, together with EMF and WMF images, and reports
 * what xlsx::native_input::check says of a package. Docx and Xlsx gather content, links and
 * Overrides, and their build() turns them into a Package, an ordered list of named parts that a
 * test can then edit by name. Package::build and Package::write both pass through zip_of, which
 * applies the recorded sizes and entry changes. verdict() writes a package to disk, checks it and
 * gives the outcome as one string for expect_verdicts to compare.
 */
#include "support/native_writer.h"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "control.h"
#include "xlsx/native_input.h"
#include "support/byte_order.h"
#include "support/stops.h"
#include "support/zip_writer.h"

namespace quillmere::testing::native {

namespace {

constexpr std::string_view kOfficeRelationships = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kSheetMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// Escapes what would break a double-quoted attribute; > and ' may stand there as they are.
std::string attribute_text(std::string_view value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// The declarations every built package starts with: Default rels and xml,
// further Defaults, the main part's Override and further Overrides.
std::string declarations(const std::vector<std::pair<std::string, std::string>>& defaults, std::string_view main,
                         std::string_view main_type, const std::vector<std::pair<std::string, std::string>>& overrides) {
    // Names and types are joined in unescaped, so they must already be valid attribute text. The
    // result is only the inner elements, which content_types_xml wraps in Types.
    std::string out =
        "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";
    for (const auto& [extension, type] : defaults)
        out += "<Default Extension=\"" + extension + "\" ContentType=\"" + type + "\"/>";
    out += "<Override PartName=\"/" + std::string(main) + "\" ContentType=\"" + std::string(main_type) + "\"/>";
    for (const auto& [part, type] : overrides) out += "<Override PartName=\"/" + part + "\" ContentType=\"" + type + "\"/>";
    return out;
}

// A further part of a main part in `folder`: its Override, a link of `kind` and its content.
void add_part(std::string folder, std::string name, std::string type, std::string kind, std::string content,
              std::vector<std::pair<std::string, std::string>>& overrides, std::vector<Link>& links,
              std::vector<std::pair<std::string, std::string>>& parts) {
    // The name is copied here because the target and the part below still need it; only the last
    // statement moves it.
    overrides.emplace_back(name, std::move(type));
    // Targets are relative to `folder`, which needs its trailing slash: with "word/",
    // word/media/a.png becomes media/a.png and docProps/app.xml becomes ../docProps/app.xml.
    std::string target = name.rfind(folder, 0) == 0 ? name.substr(folder.size()) : "../" + name;
    // The number is one more than the links already held, whatever added them: after one
    // custom_xml() call the first part gets rIdPart2.
    links.push_back({"rIdPart" + std::to_string(links.size() + 1), std::move(kind), std::move(target)});
    parts.emplace_back(std::move(name), std::move(content));
}

}  // namespace

// Aborts on an unknown name, so a test cannot go on with a package it failed to change. The
// reference points into `parts`, and adding or removing parts may invalidate it.
std::string& Package::at(std::string_view name) {
    for (auto& [n, content] : parts)
        if (n == name) return content;
    std::abort();
}

bool Package::has(std::string_view name) const {
    return std::any_of(parts.begin(), parts.end(), [&](const auto& p) { return p.first == name; });
}

// Replacing content keeps the part's place, and so its order in the zip, while a new name goes to
// the end.
Package& Package::set(std::string name, std::string content) {
    for (auto& [n, c] : parts) {
        if (n == name) {
            c = std::move(content);
            return *this;
        }
    }
    parts.emplace_back(std::move(name), std::move(content));
    return *this;
}

// Drops each part of that name; an unknown name changes nothing, whereas at() and rename() abort.
Package& Package::remove(std::string_view name) {
    parts.erase(std::remove_if(parts.begin(), parts.end(), [&](const auto& p) { return p.first == name; }), parts.end());
    return *this;
}

// Only the part's own name changes. Content types and relationships that mention the old name stay
// as they are, and the new name is not compared with the other parts.
Package& Package::rename(std::string_view from, std::string to) {
    for (auto& [n, c] : parts) {
        if (n == from) {
            n = std::move(to);
            return *this;
        }
    }
    std::abort();
}

Package& Package::directory(std::string name) {
    directories.push_back(std::move(name));
    return *this;
}

// The size is only recorded here and matched by name in zip_of, so the part may be set before or
// after this call.
Package& Package::declare(std::string name, std::uint32_t size) {
    declared.emplace_back(std::move(name), size);
    return *this;
}

// The change runs when the package is built or written, once per build, so anything it captures by
// reference must live until then.
Package& Package::entry(std::string name, std::function<void(ZipEntry&)> change) {
    entries.emplace_back(std::move(name), std::move(change));
    return *this;
}

namespace {

// Makes a fresh writer from the package on each call and leaves the package as it was, so one
// package can be built several times, stored or deflated.
ZipWriter zip_of(const Package& package, bool deflate) {
    ZipWriter zip;
    for (const std::string& d : package.directories) zip.add_directory(d);
    for (const auto& [name, content] : package.parts) {
        ZipEntry entry{.name = name, .data = content, .method = deflate ? ZipMethod::Deflate : ZipMethod::Store};
        // Both size fields get the same declared value and the data stays untouched. If a name is
        // declared twice, the later size wins.
        for (const auto& [declared, size] : package.declared)
            if (declared == name) entry.size = entry.local_size = size;
        // Changes come after the declared sizes, so they can override them, and several changes to
        // one part run in the order they were added.
        for (const auto& [changed, change] : package.entries)
            if (changed == name) change(entry);
        zip.add(std::move(entry));
    }
    return zip;
}

}  // namespace

std::string Package::build(bool deflate) const { return zip_of(*this, deflate).build(); }

std::filesystem::path Package::write(const std::filesystem::path& path, bool deflate) const {
    // A failed write aborts, so a returned path names a file that was written.
    if (!zip_of(*this, deflate).write(path)) std::abort();
    return path;
}

std::string content_types_xml(std::string_view declarations) {
    std::string out(kXmlDeclaration);
    out += "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">";
    out += declarations;
    out += "</Types>";
    return out;
}

// Adds no entries of its own, unlike declarations(), so a test gets just the Defaults and
// Overrides it lists, even none at all.
std::string content_types(std::initializer_list<std::pair<std::string, std::string>> defaults,
                          std::initializer_list<std::pair<std::string, std::string>> overrides) {
    std::string declarations;
    for (const auto& [extension, type] : defaults)
        declarations += "<Default Extension=\"" + extension + "\" ContentType=\"" + type + "\"/>";
    for (const auto& [part, type] : overrides)
        declarations += "<Override PartName=\"/" + part + "\" ContentType=\"" + type + "\"/>";
    return content_types_xml(declarations);
}

std::string relationships(const std::vector<Link>& links) {
    std::string out(kXmlDeclaration);
    out += "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    for (const Link& link : links) {
        // A type without a colon is a short name put after the office relationships namespace:
        // "worksheet" becomes that namespace, a slash and "worksheet". A type with a colon counts
        // as a full URI and is kept.
        std::string type = link.type.find(':') == std::string::npos ? std::string(kOfficeRelationships) + "/" + link.type
                                                                     : link.type;
        out += "<Relationship Id=\"" + attribute_text(link.id) + "\" Type=\"" + attribute_text(type) + "\" Target=\"" +
               attribute_text(link.target) + "\"";
        // An empty mode leaves the attribute out, which the packaging standard reads as Internal.
        if (!link.mode.empty()) out += " TargetMode=\"" + link.mode + "\"";
        out += "/>";
    }
    out += "</Relationships>";
    return out;
}

// The explicit vector makes the call pick the other overload and not this one again.
std::string relationships(std::initializer_list<Link> links) { return relationships(std::vector<Link>(links)); }

// The text opens with a space so that it can follow an element name directly, as in document().
std::string word_namespaces() {
    return " xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\""
           " xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\""
           " xmlns:v=\"urn:schemas-microsoft-com:vml\""
           " xmlns:o=\"urn:schemas-microsoft-com:office:office\""
           " xmlns:w10=\"urn:schemas-microsoft-com:office:word\""
           " xmlns:w14=\"http://schemas.microsoft.com/office/word/2010/wordml\""
           " xmlns:w15=\"http://schemas.microsoft.com/office/word/2012/wordml\""
           " xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\""
           " xmlns:wp14=\"http://schemas.microsoft.com/office/word/2010/wordprocessingDrawing\""
           " xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\""
           " xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\""
           " xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\""
           " xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\"";
}

// The body goes in as it stands, unescaped, so a test can pass markup of any kind, well-formed or
// not.
std::string document(std::string_view body) {
    std::string out(kXmlDeclaration);
    out += "<w:document" + word_namespaces() + "><w:body>";
    out += body;
    out += "</w:body></w:document>";
    return out;
}

// Adds the item, its properties and a relationships part that ties the two. Only the properties
// need an Override, as the Defaults for xml and rels cover the others. Each call needs its own
// `n`, or part names and the link id repeat.
Docx& Docx::custom_xml(int n, std::string item, std::string properties) {
    const std::string number = std::to_string(n);
    parts.emplace_back("customXml/item" + number + ".xml", std::move(item));
    parts.emplace_back("customXml/itemProps" + number + ".xml", std::move(properties));
    overrides.emplace_back("customXml/itemProps" + number + ".xml",
                           "application/vnd.openxmlformats-officedocument.customXmlProperties+xml");
    parts.emplace_back("customXml/_rels/item" + number + ".xml.rels",
                       relationships({{"rId1", "customXmlProps", "itemProps" + number + ".xml"}}));
    // The link belongs to word/document.xml, so the target first climbs out of word/.
    links.push_back({"rIdCustom" + number, "customXml", "../customXml/item" + number + ".xml"});
    return *this;
}

Docx& Docx::part(std::string name, std::string type, std::string kind, std::string content) {
    add_part("word/", std::move(name), std::move(type), std::move(kind), std::move(content), overrides, links, parts);
    return *this;
}

Package Docx::build() const {
    Package p;
    p.set("[Content_Types].xml",
          content_types_xml(declarations(defaults, "word/document.xml",
                                         "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml",
                                         overrides)));
    // The main document takes rId1, so root_links need other identifiers.
    std::vector<Link> root{{"rId1", "officeDocument", "word/document.xml"}};
    root.insert(root.end(), root_links.begin(), root_links.end());
    p.set("_rels/.rels", relationships(root));
    p.set("word/document.xml", document(body));
    // Without links the document gets no relationships part at all.
    if (!links.empty()) p.set("word/_rels/document.xml.rels", relationships(links));
    // Further parts come last and go through set(), so one that bears a name written above
    // replaces that content in its place.
    for (const auto& [name, content] : parts) p.set(name, content);
    return p;
}

Package docx(std::string_view body) {
    Docx d;
    d.body = std::string(body);
    return d.build();
}

std::string workbook(const std::vector<std::string>& sheets, std::string_view defined_names) {
    std::string out(kXmlDeclaration);
    out += "<workbook xmlns=\"" + std::string(kSheetMain) + "\" xmlns:r=\"" + std::string(kOfficeRelationships) +
           "\"><sheets>";
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        // The second sheet gets sheetId 2 and rId2. Xlsx::build numbers its worksheet links in the
        // same way, and the two must stay in step for a sheet to reach its part.
        out += "<sheet name=\"" + attribute_text(sheets[i]) + "\" sheetId=\"" + std::to_string(i + 1) + "\" r:id=\"rId" +
               std::to_string(i + 1) + "\"/>";
    }
    out += "</sheets>";
    // defined_names is ready-made XML, put in unescaped; when it is empty, the element is left
    // out.
    if (!defined_names.empty()) {
        out += "<definedNames>";
        out += defined_names;
        out += "</definedNames>";
    }
    out += "</workbook>";
    return out;
}

std::string worksheet(std::string_view sheet_data) {
    std::string out(kXmlDeclaration);
    out += "<worksheet xmlns=\"" + std::string(kSheetMain) + "\" xmlns:r=\"" + std::string(kOfficeRelationships) +
           "\"><sheetData>";
    out += sheet_data;
    out += "</sheetData></worksheet>";
    return out;
}

Xlsx& Xlsx::part(std::string name, std::string type, std::string kind, std::string content) {
    add_part("xl/", std::move(name), std::move(type), std::move(kind), std::move(content), overrides, links, parts);
    return *this;
}

Package Xlsx::build() const {
    std::vector<std::pair<std::string, std::string>> all;
    std::vector<Link> book;
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        // The name is kept relative to xl/, as the link target needs it; the Override adds the
        // folder.
        std::string name = "worksheets/sheet" + std::to_string(i + 1) + ".xml";
        all.emplace_back("xl/" + name, "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml");
        book.push_back({"rId" + std::to_string(i + 1), "worksheet", name});
    }
    all.insert(all.end(), overrides.begin(), overrides.end());
    // The links that part() makes have rIdPart identifiers, which keep clear of the rId1, rId2 and
    // so on of the sheets.
    book.insert(book.end(), links.begin(), links.end());
    Package p;
    p.set("[Content_Types].xml",
          content_types_xml(declarations(
              {}, "xl/workbook.xml", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml", all)));
    p.set("_rels/.rels", relationships({{"rId1", "officeDocument", "xl/workbook.xml"}}));
    p.set("xl/workbook.xml", workbook(sheets, defined_names));
    p.set("xl/_rels/workbook.xml.rels", relationships(book));
    // Each sheet holds the same cells. The loop over `parts` below can still replace one of them
    // by its name.
    for (std::size_t i = 0; i < sheets.size(); ++i)
        p.set("xl/worksheets/sheet" + std::to_string(i + 1) + ".xml", worksheet(cells));
    for (const auto& [name, content] : parts) p.set(name, content);
    return p;
}

Package xlsx(const std::vector<std::string>& sheets, std::string_view defined_names) {
    Xlsx x;
    x.sheets = sheets;
    x.defined_names = std::string(defined_names);
    return x.build();
}

// A size of 0 means the real one, 8 bytes of type and size plus the payload, so 12 payload bytes
// give 20. Any other value is written as given, even when it does not match.
std::string emf_record(std::uint32_t type, std::string_view payload, std::uint32_t size) {
    std::string out;
    append_le(out, type, 4);
    append_le(out, size != 0 ? size : static_cast<std::uint32_t>(8 + payload.size()), 4);
    out += payload;
    return out;
}

std::string emf(const std::vector<std::string>& records, bool eof) {
    // The header is itself a record of 88 bytes, all zero but for the fields stored here and the
    // two totals filled in at the end.
    std::string header(88, '\0');
    store_le(header, 0, 1, 4);
    store_le(header, 4, 88, 4);
    store_le(header, 40, 0x464D4520, 4);
    store_le(header, 44, 0x00010000, 4);
    std::string out = header;
    for (const std::string& r : records) out += r;
    // EMR_EOF: nPalEntries, offPalEntries, nSizeLast.
    if (eof) out += emf_record(14, std::string("\0\0\0\0\x10\0\0\0\x14\0\0\0", 12));
    // Total size and record count are known only now and overwrite zeros in the header. The header
    // counts as a record: two records and the closing one give 1 + 2 + 1 = 4.
    store_le(out, 48, out.size(), 4);
    store_le(out, 52, 1 + records.size() + (eof ? 1 : 0), 4);
    return out;
}

std::string emf_pattern_fill() {
    std::string payload(92, '\0');
    // emf_record puts 8 bytes in front, so payload offset 32 becomes record offset 40.
    store_le(payload, 32, 0x00F00021, 4);  // raster operation at record offset 40
    return emf_record(76, payload);
}

std::string emf_metafile_comment(std::string_view wmf_bytes) {
    const auto n = static_cast<std::uint32_t>(wmf_bytes.size());
    std::string payload;
    // The 24 covers the six 4-byte fields between this one and the metafile, so a 10-byte metafile
    // gives 34.
    append_le(payload, n + 24, 4);        // data size
    append_le(payload, 0x43494447, 4);    // "GDIC"
    append_le(payload, 0x80000001, 4);    // Windows metafile comment
    append_le(payload, 0x00010000, 4);    // version
    append_le(payload, 0, 4);             // checksum
    append_le(payload, 0, 4);             // flags
    append_le(payload, n, 4);             // metafile size
    payload += wmf_bytes;
    while ((8 + payload.size()) % 4 != 0) payload.push_back('\0');
    // The record size includes the padding, though the data size does not: a 10-byte metafile
    // makes 46 bytes, padded to a record of 48.
    return emf_record(70, payload);
}

std::string wmf_record(std::uint16_t function, const std::vector<std::uint16_t>& parameters) {
    std::string out;
    // Sizes count 16-bit words: two for this field, one for the function and one per parameter.
    // Two parameters give 5 words, or 10 bytes.
    append_le(out, 3 + parameters.size(), 4);
    append_le(out, function, 2);
    for (std::uint16_t w : parameters) append_le(out, w, 2);
    return out;
}

std::string wmf(const std::vector<std::string>& records, bool placeable, bool eof) {
    std::string out;
    if (placeable) {
        append_le(out, 0x9AC6CDD7, 4);
        out.append(18, '\0');
    }
    // The header starts at 0, or at 22 behind the placeable bytes, so the size field is found by
    // offset from `h`.
    const std::size_t h = out.size();
    append_le(out, 1, 2);       // memory metafile
    append_le(out, 9, 2);       // header words
    append_le(out, 0x0300, 2);  // version
    append_le(out, 0, 4);       // size, filled below
    append_le(out, 0, 2);       // objects
    append_le(out, 0, 4);       // largest record
    append_le(out, 0, 2);       // unused
    for (const std::string& r : records) out += r;
    if (eof) out += wmf_record(0, {});
    // The size is in words and leaves out the placeable bytes. With no records but the closing
    // one, 18 + 6 = 24 bytes give 12.
    store_le(out, h + 6, (out.size() - h) / 2, 4);
    return out;
}

std::string base64(std::string_view bytes) { return codec::base64_encode(bytes); }

std::string verdict(const Package& package, const std::filesystem::path& folder, bool spreadsheet, std::string name) {
    // The default extension follows `spreadsheet`; a test passes a name to pair a package with
    // another one.
    if (name.empty()) name = spreadsheet ? "case.xlsx" : "case.docx";
    const std::filesystem::path path = package.write(folder / name);
    auto work = testing::without_deadline(control::ScanControl());
    auto result = xlsx::native_input::check(path, spreadsheet, work);
    // The file goes before either return, so the folder is free for the next case, which may use
    // the same name.
    std::filesystem::remove(path);
    if (result) return "admitted";
    // Status name, colon and message are the form that refused(), damaged() and limited() build,
    // so a changed message must be changed in the expected text too.
    return std::string(scan::status_name(result.error().status)) + ": " + result.error().message;
}

void expect_verdicts(const std::vector<VerdictCase>& cases, const std::filesystem::path& folder) {
    // Each package is made only when its turn comes. EXPECT_EQ lets the remaining cases run after
    // a mismatch, and the label tells which one failed.
    for (const VerdictCase& c : cases) EXPECT_EQ(verdict(c.make(), folder, c.spreadsheet), c.expected) << c.label;
}

// Adds the status and the fixed opening of the message, so a case states only the reason that
// follows it.
std::string refused(std::string_view reason) {
    return "Unsupported: Native Office input unavailable: " + std::string(reason);
}
std::string damaged(std::string_view message) { return "Damaged: " + std::string(message); }
std::string limited(std::string_view message) { return "ResourceLimit: " + std::string(message); }

}  // namespace quillmere::testing::native
