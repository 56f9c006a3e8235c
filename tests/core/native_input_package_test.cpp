// The native Office input gate on whole packages: names and the inventory,
// content types, relationships, passive link targets, the entry's routes,
// eligibility and stops, and real packages saved by independent writers.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "control.h"
#include "support/native_writer.h"
#include "support/stops.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"
#include "xlsx/native_input.h"

namespace {

using namespace quillmere;
namespace ni = xlsx::native_input;
namespace nw = quillmere::testing::native;
using nw::damaged;
using nw::limited;
using nw::refused;

// Content types that the rows declare. Some rows put one on the wrong part on purpose, such as the
// styles type on the main document.
constexpr const char* kWordMain = "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml";
constexpr const char* kStylesType = "application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml";
constexpr const char* kPropsType = "application/vnd.openxmlformats-officedocument.customXmlProperties+xml";
constexpr const char* kRelsType = "application/vnd.openxmlformats-package.relationships+xml";

// A styles part with nothing but its root element, enough for rows that need a second part beside
// the document.
const std::string kStyles = "<?xml version=\"1.0\"?><w:styles" + nw::word_namespaces() + "/>";

// Properties part of a custom XML item. Its schema reference names the same namespace as the root
// of kSources, so the two form a matching pair. Callers that store several pairs pass a different
// id for each.
std::string item_props(std::string_view id = "{3F2504E0-4F89-11D3-9A0C-0305E82C3301}") {
    return "<ds:datastoreItem xmlns:ds=\"http://schemas.openxmlformats.org/officeDocument/2006/customXml\" "
           "ds:itemID=\"" + std::string(id) + "\"><ds:schemaRefs><ds:schemaRef "
           "ds:uri=\"http://schemas.openxmlformats.org/officeDocument/2006/bibliography\"/></ds:schemaRefs>"
           "</ds:datastoreItem>";
}
// A bibliography item with no sources in it: the root and its two style attributes are all it
// holds.
const std::string kSources =
    "<b:Sources xmlns:b=\"http://schemas.openxmlformats.org/officeDocument/2006/bibliography\" "
    "SelectedStyle=\"/APA.XSL\" StyleName=\"APA\"/>";

// Makes a new control at each call, with no deadline, so that a slow machine cannot change a
// verdict.
control::WorkControl work() { return quillmere::testing::without_deadline(control::ScanControl()); }

using Case = nw::VerdictCase;

// GoogleTest builds a new fixture object for each test, so packages written by one test do not
// meet those of another in dir_.
class NativePackage : public ::testing::Test {
protected:
    void run(const std::vector<Case>& cases) { nw::expect_verdicts(cases, dir_.path()); }
    quillmere::testing::TempDir dir_;
};

// A DOCX whose content types are `declarations`.
nw::Package docx_types(const std::string& declarations) {
    nw::Package p = nw::docx();
    // Replaces the whole content types part. Callers therefore start from kBaseTypes, or leave a
    // declaration out on purpose to test its absence.
    p.set("[Content_Types].xml", nw::content_types_xml(declarations));
    return p;
}
// The least a minimal document needs: a type for relationship parts, one for XML parts and one for
// the main document. Declaring any of them again counts as a duplicate.
const std::string kBaseTypes =
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/word/document.xml\" ContentType=\"" + std::string(kWordMain) + "\"/>";

// A DOCX whose document part links `links` (and whose styles part is linked
// and typed when `styles`).
nw::Package linked(std::vector<nw::Link> links, std::string body = "<w:p><w:r><w:t>x</w:t></w:r></w:p>") {
    // Targets resolve from the folder of the document part: "styles.xml" means word/styles.xml,
    // while "../../styles.xml" climbs out of the package. The default body uses no relationship
    // Id, so the links alone decide the verdict.
    nw::Docx d;
    d.body = std::move(body);
    d.links = std::move(links);
    return d.build();
}

// A document whose part links the stored PNG `stored` with a link of `kind` to `target`.
std::function<nw::Package()> linked_image(std::string kind, std::string target, std::string stored) {
    // Captures by value, because the returned function runs after this call has ended.
    return [kind, target, stored] {
        nw::Docx d;
        // Without a type for png the stored image would be refused for its missing content type
        // before its link mattered.
        d.defaults.emplace_back("png", "image/png");
        d.links.push_back({"rId1", kind, target});
        // The stored name is given apart from the link's target, so a row can spell them
        // differently, as with "media/a%20b.png" and "word/media/a b.png".
        d.parts.emplace_back(stored, "\x89PNG\r\n\x1A\n");
        return d.build();
    };
}

// ---------------------------------------------------------------- names

TEST(NativeNames, CanonicalPartNames) {
    // The longest admitted name is 1024 bytes; the second string is one byte over.
    const std::string longest(1024, 'a'), too_long(1025, 'a');
    // Device names are refused as a path segment in any case and with any extension, such as
    // "word/AUX" or "COM1.txt", while "com0" and "lpt" are not device names. Empty, "." and ".."
    // segments and segments ending in a dot or space are refused too, as are percent signs,
    // reserved marks, control characters and bytes outside ASCII. The literals with \x01 and \x7F
    // are split because a hex escape would otherwise take the following "b" as another digit.
    const std::vector<std::pair<std::string, bool>> cases{
        {"_rels/.rels", true},           {"[Content_Types].xml", true},    {"word/document.xml", true},
        {longest, true},                 {"com0/lpt.xml", true},           {"a b/c", true},
        {"", false},                     {too_long, false},                {"word//document.xml", false},
        {"word/./document.xml", false},  {"word/../x.xml", false},         {"word/doc.xml.", false},
        {"word/doc ", false},            {"word/aux.xml", false},          {"word/AUX", false},
        {"COM1.txt", false},             {"x/lpt9.xml", false},            {"Nul", false},
        {"word/a%20b.xml", false},       {"/word/document.xml", false},    {"word/", false},
        {"a#b", false},                  {"a:b", false},                   {"a?b", false},
        {"a\\b", false},                 {"a\x01" "b", false},             {"a\x7F" "b", false},
        {"caf\xC3\xA9.xml", false},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(ni::canonical(name), expected) << name;
}

TEST(NativeNames, HexAndGuidTexts) {
    // Hex 1A is 1 * 16 + 10 = 26; the leading zeros are required to make eight digits.
    EXPECT_EQ(ni::hex32("0000001A"), 26u);
    // The largest value, 2^32 - 1, must come through without overflow.
    EXPECT_EQ(ni::hex32("ffffffff"), 4294967295u);
    EXPECT_EQ(ni::hex32("AbCd0123"), 0xABCD0123u);
    // Exactly eight hex digits are needed. "+0000001" has eight characters, so a length test alone
    // would let it pass, and a general number parser might accept its sign.
    for (const char* bad : {"+0000001", "1234567", "123456789", "0000001g", ""}) EXPECT_FALSE(ni::hex32(bad)) << bad;
    // Either letter case is accepted, but the braces and the hyphens must be there.
    EXPECT_TRUE(ni::guid("{3F2504E0-4F89-11D3-9A0C-0305E82C3301}"));
    EXPECT_TRUE(ni::guid("{3f2504e0-4f89-11d3-9a0c-0305e82c3301}"));
    // In turn: no braces, no hyphens, round brackets, and a last digit that is not hexadecimal.
    for (const char* bad : {"3F2504E0-4F89-11D3-9A0C-0305E82C3301", "{3F2504E04F8911D39A0C0305E82C3301}",
                            "(3F2504E0-4F89-11D3-9A0C-0305E82C3301)", "{3F2504E0-4F89-11D3-9A0C-0305E82C330G}"})
        EXPECT_FALSE(ni::guid(bad)) << bad;
}

// ---------------------------------------------------------------- inventory

TEST_F(NativePackage, InventoryRefusesAmbiguousDirectoriesAndPayloads) {
    // Adds one part with the content "x". The content is the same for all names, so the verdict
    // must come from the name.
    auto with_part = [](std::string name) {
        return [name] {
            nw::Package p = nw::docx();
            p.set(name, "x");
            return p;
        };
    };
    // The last field selects the workbook route; rows without it take the Word route.
    std::vector<Case> cases{
        {"minimal Word package", [] { return nw::docx(); }, "admitted"},
        {"minimal workbook", [] { return nw::xlsx(); }, "admitted", true},
        {"Word directory entry",
         [] {
             nw::Package p = nw::docx();
             // An explicit folder entry is accepted on the Word route if its spelling matches the
             // files below it.
             p.directory("word/");
             return p;
         },
         "admitted"},
        {"workbook directory entry",
         [] {
             nw::Package p = nw::xlsx();
             // The same kind of entry is refused on the workbook route.
             p.directory("xl/");
             return p;
         },
         refused("Noncanonical or ambiguous native ZIP part name"), true},
        {"case duplicates",
         [] {
             nw::Package p = nw::docx();
             // The names differ only in case. A reader that ignores case would see one part with
             // two contents, so neither is chosen.
             p.set("word/a.xml", "<x/>").set("Word/A.xml", "<x/>");
             return p;
         },
         refused("Noncanonical or ambiguous native ZIP part name")},
        {"directory spelled differently from its files",
         [] {
             nw::Package p = nw::docx();
             p.directory("word/");
             // The files now lie in "word/" and "Word/", and the folder entry matches only the
             // first spelling.
             p.set("Word/styles.xml", kStyles);
             return p;
         },
         refused("Native ZIP file/directory collision or alias")},
        {"file named like a folder",
         [] {
             nw::Package p = nw::docx();
             // "word" would be a file here and also the folder of word/document.xml.
             p.set("word", "x");
             return p;
         },
         refused("Native ZIP file/directory collision or alias")},
        {"noncanonical name", with_part("word/aux.xml"), refused("Noncanonical or ambiguous native ZIP part name")},
        {"embedded sheet image", with_part("xl/embeddings/sheet.png"), refused("Active, embedded or opaque native payload")},
        {"macro project", with_part("word/vbaProject.bin"), refused("Active, embedded or opaque native payload")},
        {"custom UI", with_part("customUI/customUI14.xml"), refused("Active, embedded or opaque native payload")},
        {"pivot cache", with_part("xl/pivotCache/pivotCacheDefinition1.xml"),
         refused("Active, embedded or opaque native payload")},
        {"ActiveX control", with_part("word/activeX/activeX1.xml"), refused("Active, embedded or opaque native payload")},
        {"printer settings", with_part("xl/printerSettings/printerSettings1.bin"),
         refused("Active, embedded or opaque native payload")},
        {"attached template", with_part("word/attachedTemplate.xml"), refused("Active, embedded or opaque native payload")},
    };
    run(cases);

    // An entry stored as a symbolic link.
    quillmere::testing::ZipWriter zip;
    // The minimal parts are copied one by one, so the link is the only difference from an admitted
    // package.
    nw::Package base = nw::docx();
    for (const auto& [name, content] : base.parts) zip.add(name, content);
    // The upper 16 bits of the external attributes hold the Unix file mode: octal 0120000 marks a
    // symbolic link and 0777 gives its permissions. The data of such an entry is the path it
    // points to.
    zip.add({.name = "word/link.xml", .data = "document.xml", .external_attributes = 0120777u << 16});
    const auto path = dir_.write("link.docx", zip.build());
    auto verdict = ni::check(path, false, work());
    ASSERT_FALSE(verdict);
    // Compares the whole error, both status and text. This message stands without the prefix that
    // refused() texts carry.
    EXPECT_EQ(verdict.error(),
              (xlsx::Error{scan::Status::Unsupported,
                           "Native Office requires ordinary ZIP parts without aliases or special files"}));
}

// What Word or Excel read through a part's local header must be what the
// central directory declares: the same CRC-32 and sizes there (or, with bit
// 3, in the data descriptor after the data), and data that ends exactly at
// the declared compressed size.
TEST_F(NativePackage, PartsAgreeWithTheirLocalHeaders) {
    using quillmere::testing::ZipEntry;
    using quillmere::testing::ZipMethod;
    // Applies a change to the entry of the main document only; the other entries stay consistent.
    // The change is captured by value because the package is built later, when the case runs.
    auto document = [](std::function<void(ZipEntry&)> change) {
        return [change] {
            nw::Package p = nw::docx();
            p.entry("word/document.xml", change);
            return p;
        };
    };
    // Written out in full because this message lacks the usual prefix. The mismatch rows all end
    // in it, whichever field differs.
    const std::string not_plain =
        "Unsupported: Native Office requires ordinary ZIP parts without aliases or special files";
    // The rows start with a plain stored entry and go on to entries with a data descriptor. Each
    // mismatch is as small as possible, one flipped bit in a checksum or one byte in a size, to
    // show that the comparison is exact.
    run({
        {"local CRC-32 differs", document([](ZipEntry& e) { e.local_crc32 = quillmere::testing::zip_crc32(e.data) ^ 1; }),
         not_plain},
        {"local compressed size differs",
         document([](ZipEntry& e) { e.local_compressed_size = static_cast<std::uint32_t>(e.data.size() - 1); }), not_plain},
        {"local size differs", document([](ZipEntry& e) { e.local_size = static_cast<std::uint32_t>(e.data.size() + 1); }),
         not_plain},
        {"deflated, sizes in a descriptor after the data", document([](ZipEntry& e) {
             // The true sizes and checksum stand behind the data, so the gate has to find and read
             // the descriptor to confirm the central directory.
             e.method = ZipMethod::Deflate;
             e.data_descriptor = true;
         }),
         "admitted"},
        {"descriptor without its signature", document([](ZipEntry& e) {
             e.method = ZipMethod::Deflate;
             e.data_descriptor = true;
             // The ZIP format makes the descriptor's signature optional, so the gate must
             // recognise both layouts, which differ by four bytes.
             e.descriptor_signature = false;
         }),
         "admitted"},
        {"descriptor and local header both hold the sizes", document([](ZipEntry& e) {
             // Repeating the values in the local header is allowed as long as they agree with the
             // rest.
             e.data_descriptor = true;
             e.local_crc32 = quillmere::testing::zip_crc32(e.data);
             e.local_compressed_size = e.local_size = static_cast<std::uint32_t>(e.data.size());
         }),
         "admitted"},
        {"descriptor CRC-32 differs", document([](ZipEntry& e) {
             e.data_descriptor = true;
             // The data and the central directory agree here; only the checksum in the descriptor
             // is off, by its lowest bit.
             e.descriptor_crc32 = quillmere::testing::zip_crc32(e.data) ^ 1;
         }),
         not_plain},
        {"descriptor size differs", document([](ZipEntry& e) {
             e.data_descriptor = true;
             // A size that is one too large in the descriptor is refused just as in the local
             // header.
             e.descriptor_size = static_cast<std::uint32_t>(e.data.size() + 1);
         }),
         not_plain},
        {"bit 3 with other sizes in the local header", document([](ZipEntry& e) {
             e.data_descriptor = true;
             // A value in the local header is still checked when a descriptor follows; bit 3 does
             // not excuse a wrong one.
             e.local_size = 5;
         }),
         not_plain},
        // Writers that know the size before the data but not the CRC-32 or
        // the compressed size.
        {"bit 3 with only the uncompressed size in the local header", document([](ZipEntry& e) {
             e.method = ZipMethod::Deflate;
             e.data_descriptor = true;
             // The size agrees with the data, while the checksum and the compressed size are left
             // to the descriptor.
             e.local_size = static_cast<std::uint32_t>(e.data.size());
         }),
         "admitted"},
        {"bit 3 with the uncompressed size, descriptor size differs", document([](ZipEntry& e) {
             e.method = ZipMethod::Deflate;
             e.data_descriptor = true;
             e.local_size = static_cast<std::uint32_t>(e.data.size());
             // The local header is right this time, so the refusal shows that the descriptor is
             // compared as well in this layout.
             e.descriptor_size = static_cast<std::uint32_t>(e.data.size() + 1);
         }),
         not_plain},
        {"bit 3 with the uncompressed size and the CRC-32", document([](ZipEntry& e) {
             // With bit 3 the size may stand alone in the local header, or together with both
             // other values. Size and checksum without the compressed size is neither form,
             // although both values are correct.
             e.method = ZipMethod::Deflate;
             e.data_descriptor = true;
             e.local_size = static_cast<std::uint32_t>(e.data.size());
             e.local_crc32 = quillmere::testing::zip_crc32(e.data);
         }),
         not_plain},
        {"deflate stream ends before the compressed size", document([](ZipEntry& e) {
             e.method = ZipMethod::Deflate;
             // Four bytes follow the end of the deflate stream but belong to the declared
             // compressed data. Decompressing gives the right content, so only a check of where
             // the stream ends can notice them.
             e.raw = quillmere::testing::raw_deflate(e.data) + std::string(4, '\0');
         }),
         not_plain},
    });
}

TEST_F(NativePackage, InventoryLimitsEntriesAndDeclaredSize) {
    // Stores `count` images that no relationship points to. They serve as filler for the limits
    // below.
    auto with_images = [](int count) {
        nw::Docx d;
        // Images need a declared type, or the package would fail there and not get as far as the
        // check for unreferenced parts.
        d.defaults.emplace_back("png", "image/png");
        nw::Package p = d.build();
        for (int i = 0; i < count; ++i) p.set("word/media/image" + std::to_string(i) + ".png", "\x89PNG\r\n\x1A\n");
        return p;
    };
    // The minimal package has three entries.
    run({{"2048 entries", [&] { return with_images(2045); }, refused("Unreferenced native package payload")},
         {"2049 entries", [&] { return with_images(2046); }, limited("Native package part limit: 2048")}});

    // Brings the declared total to exactly 64 MiB plus `extra`, by changing the declared size of
    // the one image and not its data.
    auto declared = [&](std::uint32_t extra) {
        nw::Package p = with_images(1);
        std::uint64_t others = 0;
        // The image counts as zero here because its own size is about to be replaced.
        for (const auto& [name, content] : p.parts) others += name == "word/media/image0.png" ? 0 : content.size();
        // If the other parts took 3000 bytes, the image would be declared as 67108864 - 3000 =
        // 67105864 bytes. The difference stays far below the 32-bit range, so the cast loses
        // nothing.
        p.declare("word/media/image0.png", static_cast<std::uint32_t>(67108864 - others + extra));
        return p;
    };
    // As with the entry count, the row at the limit is refused later for its unreferenced image,
    // and the row one byte above by the limit.
    run({{"64 MiB declared", [&] { return declared(0); }, refused("Unreferenced native package payload")},
         {"one byte more", [&] { return declared(1); }, limited("Native expanded-package limit: 64 MiB")}});
}

// ---------------------------------------------------------------- content types

TEST_F(NativePackage, ContentTypesAreReadStrictly) {
    // Delays the building until the case runs; the declarations are copied into the function.
    auto types = [](std::string declarations) { return [declarations] { return docx_types(declarations); }; };
    // Adds a part with the content "x" to a package with the given declarations. With it the rows
    // test how a part finds its type. For "word/media.old/photo" the last dot lies in the folder
    // name, so what follows it matches no declared extension. "[trash]/0a1F.dat" has four hex
    // digits and must have no type, while "0a1G" is not hexadecimal and the part needs a type like
    // any other.
    auto part = [](std::string name, std::string declarations) {
        return [name, declarations] {
            nw::Package p = docx_types(declarations);
            p.set(name, "x");
            return p;
        };
    };
    // The single declarations let a row leave one out or replace it. The nested row cuts off the
    // last two characters, "/>", to reopen this element and put a child into it.
    const std::string doc = "<Override PartName=\"/word/document.xml\" ContentType=\"" + std::string(kWordMain) + "\"/>";
    const std::string rels = "<Default Extension=\"rels\" ContentType=\"" + std::string(kRelsType) + "\"/>";
    // Extensions are compared without regard to case, so "XML" repeats "xml", but a part name must
    // match its stored spelling exactly. Some rows also fix the order of the checks: "a-b" with a
    // third attribute is refused for its extension, while "png" with a third attribute is refused
    // for the attributes.
    run({
        {"extension declared twice", types(kBaseTypes + "<Default Extension=\"XML\" ContentType=\"application/xml\"/>"),
         damaged("Duplicate content-type declaration")},
        {"empty extension", types(kBaseTypes + "<Default Extension=\"\" ContentType=\"image/png\"/>"),
         refused("Noncanonical content-type extension")},
        {"dotted extension", types(kBaseTypes + "<Default Extension=\"tar.gz\" ContentType=\"image/png\"/>"),
         refused("Noncanonical content-type extension")},
        {"bad extension before extra attributes",
         types(kBaseTypes + "<Default Extension=\"a-b\" ContentType=\"image/png\" x=\"1\"/>"),
         refused("Noncanonical content-type extension")},
        {"part name without slash", types(rels + "<Override PartName=\"word/document.xml\" ContentType=\"" + kWordMain + "\"/>"),
         damaged("Content-type part needs a package path")},
        {"part name in other case", types(rels + "<Override PartName=\"/Word/document.xml\" ContentType=\"" + kWordMain + "\"/>"),
         damaged("Content-type part is absent or ambiguous")},
        {"the content types part itself",
         types(kBaseTypes + "<Override PartName=\"/[Content_Types].xml\" ContentType=\"application/xml\"/>"),
         damaged("Content-type part is absent or ambiguous")},
        {"part overridden twice", types(kBaseTypes + doc), damaged("Duplicate content-type declaration")},
        {"macro-enabled main type",
         types(rels + "<Override PartName=\"/word/document.xml\" "
                      "ContentType=\"application/vnd.ms-word.document.macroEnabled.main+xml\"/>"),
         refused("Unvalidated or active content type")},
        {"embedded object type",
         types(kBaseTypes + "<Default Extension=\"bin\" ContentType=\"application/vnd.openxmlformats-officedocument.oleObject\"/>"),
         refused("Unvalidated or active content type")},
        {"theme manager outside theme mode",
         types(kBaseTypes + "<Default Extension=\"thmx\" "
                            "ContentType=\"application/vnd.openxmlformats-officedocument.themeManager+xml\"/>"),
         refused("Unvalidated or active content type")},
        {"unknown declaration", types(kBaseTypes + "<Other/>"), refused("Unknown content-type declaration")},
        {"nested declaration",
         types(rels + doc.substr(0, doc.size() - 2) + "><Default Extension=\"xml\" ContentType=\"application/xml\"/></Override>"),
         refused("Nested content-type declarations")},
        {"three attributes", types(kBaseTypes + "<Default Extension=\"png\" ContentType=\"image/png\" x=\"1\"/>"),
         refused("Unknown content-type attributes")},
        {"namespaced attribute",
         types(kBaseTypes + "<Default xmlns:q=\"urn:q\" Extension=\"png\" q:ContentType=\"image/png\"/>"),
         refused("Unknown content-type attributes")},
        {"missing content type", types(kBaseTypes + "<Default Extension=\"png\" Type=\"image/png\"/>"),
         damaged("Missing attribute ContentType")},
        {"missing extension", types(kBaseTypes + "<Default Name=\"png\" ContentType=\"image/png\"/>"),
         damaged("Missing attribute Extension")},
        {"text", types(kBaseTypes + "stray"), damaged("Unexpected content-type text")},
        {"instruction", types(kBaseTypes + "<?x y?>"), refused("XML processing instructions are unavailable")},
        {"root with attributes",
         [] {
             // The root is edited as text, in place. Seven is the length of "<Types " with its
             // space, so the new attribute lands before those already there.
             nw::Package p = nw::docx();
             std::string& ct = p.at("[Content_Types].xml");
             ct.replace(ct.find("<Types "), 7, "<Types a=\"1\" ");
             return p;
         },
         damaged("Invalid native content-types root")},
        {"declaration in another namespace", types(kBaseTypes + "<Default xmlns=\"urn:q\" Extension=\"a\" ContentType=\"b\"/>"),
         damaged("Invalid native content-types root")},
        {"part without extension", part("word/media/photo", kBaseTypes), damaged("Native package part has no content type")},
        {"extension taken after the last dot of the whole name", part("word/media.old/photo", kBaseTypes),
         damaged("Native package part has no content type")},
        {"untyped trash item", part("[trash]/0a1F.dat", kBaseTypes), "admitted"},
        {"trash-like name", part("[trash]/0a1G.dat", kBaseTypes), damaged("Native package part has no content type")},
        {"typed trash item",
         part("[trash]/0a1F.dat", kBaseTypes + "<Default Extension=\"dat\" ContentType=\"image/png\"/>"),
         damaged("Trash item must not have a content type")},
        {"custom XML type outside customXml", part("word/item1.xml", kBaseTypes),
         refused("Unvalidated or ambiguous package part type")},
        {"properties part in lower-case folder",
         part("customxml/itemProps1.xml",
              kBaseTypes + "<Override PartName=\"/customxml/itemProps1.xml\" ContentType=\"" + kPropsType + "\"/>"),
         refused("Unvalidated or ambiguous package part type")},
        {"relationship part typed as XML",
         [&] {
             // The link makes the builder write word/_rels/document.xml.rels. An override for a
             // part that is not stored would be refused as absent, before its type mattered.
             nw::Package p = linked({{"rId1", "hyperlink", "#a"}});
             // The override takes precedence over the default for "rels", which would have given
             // the part its proper type.
             p.set("[Content_Types].xml",
                   nw::content_types_xml(kBaseTypes + "<Override PartName=\"/word/_rels/document.xml.rels\" "
                                                      "ContentType=\"application/xml\"/>"));
             return p;
         },
         refused("Unvalidated or ambiguous package part type")},
        {"XML part typed as relationships",
         part("word/rels.xml", kBaseTypes + "<Override PartName=\"/word/rels.xml\" ContentType=\"" + kRelsType + "\"/>"),
         refused("Unvalidated or ambiguous package part type")},
    });
}

// Runs the gate's stages one by one: inventory, then types, then relationships. Each stage needs
// the result of the one before it. The two later stages take a theme flag, which is tried both
// ways.
TEST_F(NativePackage, ThemeModeAdmitsTheThemeManagerType) {
    nw::Package p;
    p.set("[Content_Types].xml",
          nw::content_types({{"rels", kRelsType}},
                            {{"theme/theme/themeManager.xml", "application/vnd.openxmlformats-officedocument.themeManager+xml"}}));
    // The theme manager takes the place of the main document, so the root link must lead to it.
    p.set("_rels/.rels", nw::relationships({{"rId1", "officeDocument", "theme/theme/themeManager.xml"}}));
    p.set("theme/theme/themeManager.xml", "<a:themeManager xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"/>");
    const auto path = p.write(dir_.path() / "theme.zip");
    // Names are opened under the rule that ignores ASCII case, as in the fixture test further
    // down.
    auto package = xlsx::package::Package::open_controlled(path, work(), xlsx::package::NameRule::AsciiCaseInsensitive);
    ASSERT_TRUE(package);
    auto inventory = ni::native_parts(*package, false, work());
    ASSERT_TRUE(inventory);
    // The same package and inventory fail without the flag, so the flag alone admits the type.
    EXPECT_EQ(ni::types(*package, *inventory, false).error().message,
              "Native Office input unavailable: Unvalidated or active content type");
    auto types = ni::types(*package, *inventory, true);
    ASSERT_TRUE(types);
    EXPECT_EQ(types->at("theme/theme/themeManager.xml"), "application/vnd.openxmlformats-officedocument.themeManager+xml");
    // The third argument names the main part that the root's main-document link is expected to
    // reach.
    auto relations = ni::relationships(*package, *types, std::string("theme/theme/themeManager.xml"), true);
    ASSERT_TRUE(relations) << relations.error();
    // The empty key stands for the package root, whose relationships come from _rels/.rels. They
    // hold just the Id written above.
    EXPECT_EQ(relations->at("").ids, (std::set<std::string, std::less<>>{"rId1"}));
    // These types were read in theme mode, yet the relationships are still refused: the flag has
    // to be passed to both stages.
    EXPECT_FALSE(ni::relationships(*package, *types, std::string("theme/theme/themeManager.xml"), false));
}

// ---------------------------------------------------------------- relationships

TEST_F(NativePackage, RelationshipsAdmitOnlyTheClosedTable) {
    // The body refers to rIdWeb, the Id of the link below, so the admitted case uses its link the
    // way a real document does.
    const std::string link_body =
        "<w:p><w:hyperlink r:id=\"rIdWeb\"><w:r><w:t>site</w:t></w:r></w:hyperlink></w:p>";
    // Three rows share this link. It is admitted from the main document and refused from the
    // styles part and from a workbook, so the owner decides and not the address.
    const nw::Link web{"rIdWeb", "hyperlink", "https://example.org/a/b?q=1#top", "External"};
    // Stores a relationship part under any name. The rows pass no links, which leaves the name as
    // the reason for the refusal.
    auto rels_part = [](std::string name, std::vector<nw::Link> links) {
        return [name, links] {
            nw::Package p = nw::docx();
            p.set(name, nw::relationships(links));
            return p;
        };
    };
    // A document whose styles part is typed, linked and has relationships of its own. Unlike its
    // neighbours this helper returns the package itself, so rows wrap the call in a function.
    auto styled = [&](std::vector<nw::Link> style_links) {
        nw::Docx d;
        d.part("word/styles.xml", kStylesType, "styles", kStyles);
        d.parts.emplace_back("word/_rels/styles.xml.rels", nw::relationships(style_links));
        return d.build();
    };
    // Puts raw text inside the root element, for structures that a list of links cannot express,
    // such as a missing attribute or a nested element.
    auto raw_rels = [](std::string inner) {
        return [inner] {
            nw::Package p = nw::docx();
            p.set("word/_rels/document.xml.rels",
                  "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" + inner +
                      "</Relationships>");
            return p;
        };
    };
    // Starts from a complete custom XML pair, which is admitted as it stands, and lets a row
    // disturb it.
    auto custom = [](std::function<void(nw::Docx&)> change) {
        return [change] {
            nw::Docx d;
            // The pair has to be added before the change runs, since some changes look for its
            // parts.
            d.custom_xml(1, kSources, item_props());
            change(d);
            return d.build();
        };
    };
    // A package-root thumbnail link to `target` and the stored JPEG.
    auto thumbnail = [](std::string target) {
        return [target] {
            nw::Docx d;
            // The image is typed and stored under docProps/t.jpeg whatever the target says, so the
            // spelling of the target is what differs between the rows.
            d.defaults.emplace_back("jpeg", "image/jpeg");
            // The relationship type is a full URI here, where other rows give a short kind such as
            // "image".
            d.root_links.push_back(
                {"rId2", "http://schemas.openxmlformats.org/package/2006/relationships/metadata/thumbnail", target});
            d.parts.emplace_back("docProps/t.jpeg", "\xFF\xD8\xFF\xE0");
            return d.build();
        };
    };
    // A relationship Id may have up to 255 bytes, must not be empty or hold a tab, and must be
    // unique within its part. The target mode is compared exactly, so "internal" in lower case is
    // refused. Inside the package a link's kind and the type of its target must fit together: an
    // oleObject link to an image is refused even though the image exists and is admissible by
    // itself.
    run({
        {"relationship part outside _rels", rels_part("word/rels/document.xml.rels", {}), refused("Noncanonical relationship part")},
        {"root-folder relationship part of a part", rels_part("_rels/document.xml.rels", {}),
         refused("Noncanonical relationship part")},
        {"relationship part of a folder", rels_part("word/_rels/.rels", {}), damaged("Orphan relationship part")},
        {"two main-document links",
         [] {
             nw::Docx d;
             // The builder already writes one such link. The second leads to the same part, but
             // two are refused even when they agree.
             d.root_links.push_back({"rId2", "officeDocument", "word/document.xml"});
             return d.build();
         },
         damaged("Native main-document relationship missing or duplicated")},
        {"no main-document link",
         [] {
             nw::Package p = nw::docx();
             // An empty list keeps the relationship part in place and removes only the link.
             p.set("_rels/.rels", nw::relationships({}));
             return p;
         },
         damaged("Native main-document relationship missing or duplicated")},
        {"main-document link from the document", [] { return linked({{"rId1", "officeDocument", "document.xml"}}); },
         damaged("Ambiguous native main-document relationship")},
        {"external web hyperlink", [&] { return linked({web}, link_body); }, "admitted"},
        {"external web hyperlink from the styles part", [&] { return styled({web}); },
         refused("External or unknown relationship target mode")},
        {"external hyperlink in a workbook",
         [&] {
             // This is the link that the main document may carry; a workbook has no such
             // exception.
             nw::Xlsx x;
             x.links.push_back(web);
             return x.build();
         },
         refused("External or unknown relationship target mode"), true},
        {"external template", [] { return linked({{"rId1", "attachedTemplate", "file:///t.dotm", "External"}}); },
         refused("External or unknown relationship target mode")},
        {"lower-case internal mode", [] { return linked({{"rId1", "hyperlink", "#_Toc1", "internal"}}); },
         refused("External or unknown relationship target mode")},
        {"internal bookmark hyperlink", [] { return linked({{"rId1", "hyperlink", "#_Toc1", "Internal"}}); }, "admitted"},
        {"hyperlink to another file", [] { return linked({{"rId1", "hyperlink", "other.docx#_Toc1"}}); },
         refused("Only in-document bookmark hyperlinks are eligible")},
        {"escaped target", linked_image("image", "media/a%20b.png", "word/media/a b.png"),
         refused("Escaped relationship aliases are unavailable")},
        {"image link", linked_image("image", "media/a.png", "word/media/a.png"), "admitted"},
        {"target outside the package", [] { return linked({{"rId1", "styles", "../../styles.xml"}}); },
         damaged("Package target escapes root")},
        {"missing target", [] { return linked({{"rId1", "styles", "styles.xml"}}); },
         refused("Missing, active or unvalidated relationship target")},
        {"embedded object link to an image", linked_image("oleObject", "media/a.png", "word/media/a.png"),
         refused("Missing, active or unvalidated relationship target")},
        {"styles link to a footer type",
         [] {
             nw::Docx d;
             // The part exists and its link is well formed, but a link of kind "styles" may not
             // lead to a part typed as a footer.
             d.part("word/styles.xml", "application/vnd.openxmlformats-officedocument.wordprocessingml.footer+xml",
                    "styles", kStyles);
             return d.build();
         },
         refused("Missing, active or unvalidated relationship target")},
        {"unknown attribute", raw_rels("<Relationship Id=\"r\" Type=\"t\" Target=\"x\" Extra=\"1\"/>"),
         refused("Unknown relationship structure")},
        {"namespaced Id",
         raw_rels("<Relationship xmlns:q=\"urn:q\" q:Id=\"r\" Type=\"t\" Target=\"x\"/>"), refused("Unknown relationship structure")},
        {"nested relationship", raw_rels("<Relationship Id=\"r\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
                  "hyperlink\" Target=\"#a\"><Relationship/></Relationship>"),
         refused("Unknown relationship structure")},
        {"other element", raw_rels("<Link/>"), refused("Unknown relationship structure")},
        {"Id of 256 bytes", [] { return linked({{std::string(256, 'r'), "hyperlink", "#a"}}); },
         damaged("Invalid or duplicate relationship identity")},
        {"Id of 255 bytes", [] { return linked({{std::string(255, 'r'), "hyperlink", "#a"}}); }, "admitted"},
        {"empty Id", [] { return linked({{"", "hyperlink", "#a"}}); }, damaged("Invalid or duplicate relationship identity")},
        {"Id with a tab", [] { return linked({{"r\t1", "hyperlink", "#a"}}); },
         damaged("Invalid or duplicate relationship identity")},
        {"repeated Id", [] { return linked({{"r1", "hyperlink", "#a"}, {"r1", "hyperlink", "#b"}}); },
         damaged("Invalid or duplicate relationship identity")},
        {"missing Type", raw_rels("<Relationship Id=\"r\" Target=\"x\"/>"), damaged("Missing attribute Type")},
        {"missing Target", raw_rels("<Relationship Id=\"r\" Type=\"t\"/>"), damaged("Missing attribute Target")},
        {"text", raw_rels("x"), damaged("Unexpected relationship text")},
        {"instruction", raw_rels("<?x?>"), refused("XML processing instructions are unavailable")},
        {"wrong root namespace",
         [] {
             nw::Package p = linked({});
             // The root has the right element name but another namespace, and the name alone is
             // not enough.
             p.set("word/_rels/document.xml.rels", "<Relationships xmlns=\"urn:q\"/>");
             return p;
         },
         damaged("Invalid native relationships root")},
        {"custom XML pair", custom([](nw::Docx&) {}), "admitted"},
        {"custom XML item linked twice", custom([](nw::Docx& d) { d.links.push_back({"rIdX", "customXml", "../customXml/item1.xml"}); }),
         refused("Orphan, shared or ambiguous bibliography part")},
        {"custom XML item without its properties link",
         custom([](nw::Docx& d) {
             // Empties the item's relationship part and keeps the properties part stored, so the
             // pair is there in full but no longer joined.
             for (auto& [name, content] : d.parts)
                 if (name == "customXml/_rels/item1.xml.rels") content = nw::relationships({});
         }),
         refused("Orphan, shared or ambiguous bibliography part")},
        {"properties linked from the document",
         custom([](nw::Docx& d) { d.links.push_back({"rIdX", "customXmlProps", "../customXml/itemProps1.xml"}); }),
         refused("Invalid bibliography relationship scope")},
        {"custom XML linked from the package root",
         custom([](nw::Docx& d) { d.root_links.push_back({"rIdX", "customXml", "customXml/item1.xml"}); }),
         refused("Invalid bibliography relationship scope")},
        {"properties part owning links",
         custom([](nw::Docx& d) { d.parts.emplace_back("customXml/_rels/itemProps1.xml.rels", nw::relationships({})); }),
         refused("Metadata records cannot own relationships")},
        {"unreferenced image",
         [] {
             nw::Docx d;
             d.defaults.emplace_back("png", "image/png");
             // The image is typed and stored, but no link leads to it. A valid type alone does not
             // admit a part.
             d.parts.emplace_back("word/media/a.png", "\x89PNG\r\n\x1A\n");
             return d.build();
         },
         refused("Unreferenced native package payload")},
        {"unreachable relationship owner",
         [] {
             nw::Docx d;
             d.overrides.emplace_back("word/styles.xml", kStylesType);
             d.parts.emplace_back("word/styles.xml", kStyles);
             // Owning a relationship part does not make the styles part reachable. Only a link
             // leading to it would.
             d.parts.emplace_back("word/_rels/styles.xml.rels", nw::relationships({}));
             return d.build();
         },
         refused("Unreferenced native package payload")},
        {"comment identities linked from styles",
         [&] {
             // x.xml is not stored, yet the expected message is about the owner: that rule is
             // applied before the target is looked up. The drawing and thumbnail rows after it
             // rely on the same order.
             return styled({{"rId1", "http://schemas.microsoft.com/office/2016/09/relationships/commentsIds", "x.xml"}});
         },
         refused("Comment metadata needs a Word main-part owner")},
        {"drawing persistence in the file's own package",
         [] { return linked({{"rId1", "http://schemas.microsoft.com/office/2006/relationships/graphicFrameDoc", "x.xml"}}); },
         refused("Drawing persistence needs its own package root")},
        {"thumbnail from the document",
         [] { return linked({{"rId1", "http://schemas.openxmlformats.org/package/2006/relationships/metadata/thumbnail", "t.jpeg"}}); },
         refused("Thumbnail needs a canonical package-root image target")},
        {"thumbnail with an absolute target", thumbnail("/docProps/t.jpeg"),
         refused("Thumbnail needs a canonical package-root image target")},
        {"package-root thumbnail", thumbnail("docProps/t.jpeg"), "admitted"},
    });
}

TEST(NativeTargets, PassiveWebAndMailAddresses) {
    // The scheme must be in lower case. A port runs from 1 to 65535 without a leading zero, and
    // user names and bracketed addresses are refused. A host whose last label is a number must be
    // a full dotted IPv4 address, so "1.2.3", "0x7f000001" and "010" as a part all fail. Host
    // labels have at most 63 bytes. In the path %41 may stand, but escapes for a space, a percent
    // sign, a backslash or a control character may not, nor may an incomplete escape.
    const std::vector<std::pair<std::string, bool>> web{
        {"https://example.org/a/b?q=1#top", true},
        {"http://192.168.10.1:8080/path", true},
        {"https://my-host.example.com/%41bc", true},
        {"http://a.b", true},
        {"https://example.org:65535", true},
        {"https://user@example.org/", false},
        {"https://[::1]/", false},
        {"https://example.org:080/", false},
        {"https://example.org:0/", false},
        {"https://example.org:65536/", false},
        {"https://example.org:/", false},
        {"http://192.168.010.1/", false},
        {"http://1.2.3/", false},
        {"http://host.0x1F/", false},
        {"http://0x7f000001/", false},
        {"https://example.org/a%20b", false},
        {"https://example.org/a%25b", false},
        {"https://example.org/a%5Cb", false},
        {"https://example.org/a%7fb", false},
        {"https://example.org/a%4", false},
        {"https://example.org/#a#b", false},
        {"HTTPS://example.org/", false},
        {"ftp://example.org/", false},
        {"https://example.org/a b", false},
        {"https://example.org/a\"b", false},
        {"https://-host.org/", false},
        {"https://host..org/", false},
        {"https://caf\xC3\xA9.org/", false},
        {"https://" + std::string(64, 'a') + ".org/", false},
        {"https://" + std::string(63, 'a') + ".org/", true},
        {"https://example.org/" + std::string(2048, 'a'), false},
    };
    // The longest row has 20 bytes of address before its 2048 letters, 2068 in all, and is refused
    // for its length.
    for (const auto& [target, expected] : web) EXPECT_EQ(ni::passive_http_target(target), expected) << target;
    // Dots in the local part may only stand between other characters, and 65 characters are too
    // many. The domain needs a dot, so "localhost" fails, and it may not hold an underscore,
    // although the local part may. A query is refused, so a link cannot fill in a subject or a
    // body.
    const std::vector<std::pair<std::string, bool>> mail{
        {"mailto:first.last+tag@example.org", true},
        {"mailto:a_b-c@mail.example.org", true},
        {"mailto:first..last@example.org", false},
        {"mailto:.first@example.org", false},
        {"mailto:first@localhost", false},
        {"mailto:first@example.org?subject=hi", false},
        {"mailto:@example.org", false},
        {"mailto:" + std::string(65, 'a') + "@example.org", false},
        {"mailto:first", false},
        {"mailto:first@exa_mple.org", false},
        {"mailto:first@-example.org", false},
        {"MAILTO:first@example.org", false},
    };
    for (const auto& [target, expected] : mail) EXPECT_EQ(ni::passive_mailto_target(target), expected) << target;
}

// ---------------------------------------------------------------- entry

TEST_F(NativePackage, EntryRoutesByExtension) {
    const nw::Package word = nw::docx();
    // The extension is compared without regard to case.
    EXPECT_EQ(nw::verdict(word, dir_.path(), false, "REPORT.DOCX"), "admitted");
    // This text also answers names that fit no route at all, not only binary files.
    const std::string binary =
        refused("Only checked DOCX/XLSX packages can be opened; binary Office safety is unverified");
    // The content is an ordinary DOCX package, so the refusal rests on the file name.
    EXPECT_EQ(nw::verdict(word, dir_.path(), false, "report.docm"), binary);
    // The extension and the workbook flag must agree; neither of them alone selects the route.
    EXPECT_EQ(nw::verdict(word, dir_.path(), true, "report.docx"), binary);
    EXPECT_EQ(nw::verdict(nw::xlsx(), dir_.path(), true, "report.xlsm"), binary);
    // The DOC route exists only without the workbook flag.
    EXPECT_EQ(nw::verdict(word, dir_.path(), true, "report.doc"), binary);
    // Without a dot, "docx" is a file name and not an extension.
    EXPECT_EQ(nw::verdict(word, dir_.path(), false, "docx"), binary);
    // A leading dot with nothing before it does not make an extension either.
    EXPECT_EQ(nw::verdict(word, dir_.path(), false, ".docx"), binary);
    // Here the name leads to the DOC route, which expects a compound file and finds a ZIP package.
    // The status is therefore Damaged and not Unsupported.
    EXPECT_EQ(nw::verdict(word, dir_.path(), false, "report.doc"),
              "Damaged: Not a compound file");
    // Only the part after the last dot counts as the extension.
    EXPECT_EQ(nw::verdict(word, dir_.path(), false, "a.b.docx"), "admitted");
}

TEST_F(NativePackage, EntryNeedsOneMainPartOfTheRoute) {
    // Adds a complete workbook main part to a document, so that each of the two routes would find
    // a main part of its own.
    auto with_book = [] {
        nw::Docx d;
        d.overrides.emplace_back("xl/workbook.xml",
                                 "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml");
        d.parts.emplace_back("xl/workbook.xml", nw::workbook({}));
        return d.build();
    };
    // `items` custom XML pairs, the properties parts after the first
    // `properties` left out.
    auto custom_pairs = [](int items, int properties) {
        // Captures the two numbers by value, since the lambda around it has returned by the time
        // the case runs.
        return [items, properties] {
            nw::Docx d;
            for (int i = 1; i <= items; ++i) {
                // Pads to two digits, so that the last group of the GUID keeps its twelve: pair 7
                // ends in 3307 and pair 33 in 3333.
                const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
                // Each pair gets an id of its own, which keeps repeated ids out of the verdict.
                d.custom_xml(i, "<root/>", item_props("{3F2504E0-4F89-11D3-9A0C-0305E82C33" + n + "}"));
            }
            // With equal numbers the loop does not run. With 2 items and 1 properties part it runs
            // once, for itemProps2.xml.
            for (int i = properties + 1; i <= items; ++i) {
                const std::string props = "customXml/itemProps" + std::to_string(i) + ".xml";
                std::erase_if(d.parts, [&](const auto& part) { return part.first == props; });
                // The override has to go together with the part, or the package would be refused
                // for a content type whose part is absent.
                std::erase_if(d.overrides, [&](const auto& o) { return o.first == props; });
            }
            return d.build();
        };
    };
    run({
        {"no main part",
         [] {
             nw::Package p = nw::docx();
             // The main document is still there and linked, but it has the styles type, so no part
             // carries the main type.
             p.set("[Content_Types].xml", nw::content_types({{"rels", kRelsType}}, {{"word/document.xml", kStylesType}}));
             return p;
         },
         damaged("Native Office main content type differs or is ambiguous")},
        {"Word and workbook main parts", with_book, damaged("Native Office main content type differs or is ambiguous")},
        {"workbook main part on the Word route", [] { return nw::xlsx(); },
         damaged("Native Office main content type differs or is ambiguous")},
        {"32 custom metadata pairs", custom_pairs(32, 32), "admitted"},
        {"33 custom metadata pairs", custom_pairs(33, 33), refused("Only up to 32 complete custom metadata pairs are supported")},
        {"two items and one properties part", custom_pairs(2, 1),
         refused("Only up to 32 complete custom metadata pairs are supported")},
    });
    // A workbook with custom metadata: counted first, then refused as Word-only.
    nw::Xlsx book;
    // One properties part without an item: the counts are 1 and 0, so the pairs are not complete.
    book.overrides.emplace_back("customXml/itemProps1.xml", kPropsType);
    book.parts.emplace_back("customXml/itemProps1.xml", item_props());
    EXPECT_EQ(nw::verdict(book.build(), dir_.path(), true),
              refused("Only up to 32 complete custom metadata pairs are supported"));
    // Now the counts are 1 and 1 and the first check passes. The next one refuses the pair because
    // the package is a workbook.
    book.parts.emplace_back("customXml/item1.xml", "<root/>");
    EXPECT_EQ(nw::verdict(book.build(), dir_.path(), true), refused("Bibliography metadata is Word-only"));
}

TEST_F(NativePackage, EntryReportsEveryStopAsTheStopError) {
    // A package that is admitted when nothing stops the work, so an error below can only come from
    // the stop.
    const auto path = nw::docx().write(dir_.path() / "stop.docx");
    {
        control::ScanControl scan;
        // The scan is stopped before the gate is entered at all.
        scan.cancel();
        auto r = ni::check(path, false, quillmere::testing::without_deadline(scan));
        EXPECT_EQ(r.error(), (xlsx::Error{scan::Status::Cancelled, "Workbook processing stopped: Cancelled"}));
    }
    // Stops after the entry test, inside the inventory, the readers and the
    // part loop: always the stop error, never the I/O stop text.
    for (std::uint64_t checks : {1, 2, 3, 5, 8, 13, 21, 34}) {
        // A stopped scan stays stopped, so each round needs a new one.
        control::ScanControl scan;
        // Lets the work go on for the given number of checks and then stops it. The growing
        // numbers place the stop at ever later stages.
        quillmere::testing::stop_after_checks(scan, checks, scan::Status::Cancelled);
        auto r = ni::check(path, false, quillmere::testing::without_deadline(scan));
        // Also requires that checking this small package takes enough checks to meet the stop at
        // 34. With fewer, the package would be admitted and the round would fail.
        ASSERT_FALSE(r) << checks;
        EXPECT_EQ(r.error(), (xlsx::Error{scan::Status::Cancelled, "Workbook processing stopped: Cancelled"})) << checks;
    }
    // A refusal of the DOC route is replaced by a stop seen at exit.
    const auto doc = dir_.write("stop.doc", "x");
    // The file holds a single byte and is no compound file, so without a stop it would be refused
    // for that.
    control::ScanControl scan;
    // Timeout is used here in place of Cancelled, which shows that the status and the end of the
    // message follow the kind of stop.
    quillmere::testing::stop_after_checks(scan, 1, scan::Status::Timeout);
    auto r = ni::check(doc, false, quillmere::testing::without_deadline(scan));
    EXPECT_EQ(r.error(), (xlsx::Error{scan::Status::Timeout, "Workbook processing stopped: Timeout"}));
}

// ---------------------------------------------------------------- real packages

std::string fixture(const char* name) { return std::string(QUILLMERE_SOURCE_DIR) + "/tests/fixtures/office/" + name; }

// Runs a shell command and returns what it writes to standard output. A failure to start gives an
// empty text, and so does a missing tool, so callers have to test for that.
std::string run_tool(const std::string& command) {
    // The pipe is closed on every way out, but the exit status from pclose is dropped. A caller
    // that needs a status has the command print it.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return {};
    std::string out;
    // The output may be longer than the buffer. It is read piece by piece until a read returns
    // nothing.
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, n);
    return out;
}

TEST(NativeFixtures, VerdictsOnPackagesSavedByOtherWriters) {
    // These files were not made by the test builders, so they show whether the strict rules still
    // fit what real programs write.
    const std::vector<std::pair<const char*, std::string>> verdicts{
        {"smoke-template.docx", "admitted"},
        {"smoke-book.xlsx", "admitted"},
        {"smoke.docx", "admitted"},
        // The LibreOffice workbook carries its own calculation extension.
        {"smoke.xlsx", refused("Unknown XML payload root or namespace")},
    };
    for (const auto& [name, expected] : verdicts) {
        const std::string path = fixture(name);
        // The flag follows from the file name, because the gate refuses a name and a flag that do
        // not agree.
        const bool spreadsheet = std::string_view(name).ends_with(".xlsx");
        auto r = ni::check(path, spreadsheet, work());
        // Spells the error in the same form as the refused() texts, status first and then the
        // message.
        EXPECT_EQ(r ? std::string("admitted")
                    : std::string(scan::status_name(r.error().status)) + ": " + r.error().message,
                  expected)
            << name;
    }
}

// Compares the gate's view of two real packages with independent tools: unzip for the list of
// parts, xmllint for the XML in them.
TEST(NativeFixtures, InventoryAndPartsAgreeWithUnzipAndXmllint) {
    for (const char* name : {"smoke-template.docx", "smoke-book.xlsx"}) {
        const std::string path = fixture(name);
        auto package = xlsx::package::Package::open_controlled(path, work(), xlsx::package::NameRule::AsciiCaseInsensitive);
        ASSERT_TRUE(package) << name;
        auto inventory = ni::native_parts(*package, std::string_view(name).ends_with(".xlsx"), work());
        ASSERT_TRUE(inventory) << name;
        // Has the same type as the inventory, so the two can be compared directly. The order in
        // which unzip lists the names does not matter.
        std::set<std::string, std::less<>> listed;
        // The option -Z1 prints the bare names, one on each line.
        const std::string names = run_tool("unzip -Z1 '" + path + "'");
        // An empty list would otherwise look like a wrong inventory, when in fact the tool is
        // absent.
        ASSERT_FALSE(names.empty()) << "unzip must be installed";
        std::size_t from = 0;
        while (from < names.size()) {
            std::size_t eol = names.find('\n', from);
            // Without a final newline eol is npos, and the length is then larger than what is
            // left, so substr takes the rest of the text.
            std::string line = names.substr(from, eol - from);
            // Names ending in a slash are folder entries, which the inventory does not list.
            if (!line.empty() && line.back() != '/') listed.insert(line);
            // Sets the position to the end after a last line without a newline; npos + 1 would
            // wrap to 0 and start the list again.
            from = eol == std::string::npos ? names.size() : eol + 1;
        }
        EXPECT_EQ(*inventory, listed) << name;
        auto types = ni::types(*package, *inventory, false);
        ASSERT_TRUE(types) << name;
        for (const auto& [part, type] : *types) {
            // Leaves out parts whose type does not stand for checked XML, such as images, which
            // xmllint could not parse.
            if (!ni::root_type(type) && type != "application/xml" && type != kPropsType) continue;
            // unzip takes its member names as wildcards: escape the brackets.
            std::string member;
            // A name such as "[Content_Types].xml" becomes "\[Content_Types\].xml".
            for (char c : part) {
                if (c == '[' || c == ']') member.push_back('\\');
                member.push_back(c);
            }
            // The status printed is that of xmllint, the last command in the pipe. If unzip finds
            // no such member, xmllint gets empty input and fails, so that case is noticed too. The
            // single quotes keep the shell from taking the backslashes away.
            const std::string status = run_tool("unzip -p '" + path + "' '" + member +
                                                "' | xmllint --noout - >/dev/null 2>&1; echo $?");
            // The newline comes from echo, so success reads as "0" and a line end.
            EXPECT_EQ(status, "0\n") << name << " " << part << " (xmllint must be installed)";
        }
    }
}

}  // namespace
