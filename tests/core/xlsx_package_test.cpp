/*
 * Checks the package reader from opening a ZIP to following relationships and reading parts. Most
 * tests build an archive in memory, often with a field falsified, write it to a temporary
 * directory and open it under a work control, then compare the exact status and message. Opening
 * examines the end record and the central directory; reading a part adds the size checks. Names
 * resolve by a rule given at opening, either exact or ignoring ASCII case. Later tests drive the
 * workbook, document and presentation readers over such packages to see which errors arrive there.
 */
#include "xlsx/package.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>

#include <string>
#include <vector>

#include "office.h"
#include "presentation.h"
#include "support/cfb_writer.h"
#include "support/stops.h"
#include "support/tool_output.h"
#include "support/temp_dir.h"
#include "support/xlsx_writer.h"
#include "support/zip_writer.h"
#include "xlsx/workbook.h"

namespace quillmere::xlsx {
namespace {

using package::NameRule;
using package::Package;
using scan::Status;
using testing::ZipEntry;
using testing::ZipMethod;
using testing::ZipWriter;

control::WorkControl fresh_control() { return testing::without_deadline(control::ScanControl("pkg-test")); }

// zlib takes the running checksum first, 0 for a new one, and a length of type uInt, so the data
// must fit that type.
std::uint32_t crc_of(const std::string& data) {
    return static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

class XlsxPackageTest : public ::testing::Test {
protected:
    Result<Package> open(const std::string& bytes, const control::WorkControl& control,
                         NameRule rule = NameRule::AsciiCaseInsensitive) {
        // Each call writes a new file name, so a package opened earlier in a test keeps its own
        // file while another is built.
        auto path = dir_.write("p" + std::to_string(++count_) + ".zip", bytes);
        return Package::open_controlled(path, control, rule);
    }
    Result<Package> open(const std::string& bytes) { return open(bytes, control_); }
    // For archives that have to open: the expectation prints the reason before the value is taken,
    // so pass nothing here whose refusal is the point of the test.
    Package must_open(const std::string& bytes, NameRule rule = NameRule::AsciiCaseInsensitive) {
        auto r = open(bytes, control_, rule);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
        return std::move(r).value();
    }

    testing::TempDir dir_;
    // One control shared by the reads of a test. GoogleTest makes a new fixture object for each
    // test, so neither the control nor the counter carries over.
    control::WorkControl control_ = fresh_control();
    int count_ = 0;
};

// ---------------------------------------------------------------------------
// The error type.

TEST(XlsxErrorTest, ConstructorsAndConversions) {
    // Out-of-memory I/O errors are how budget refusals arrive, so they become ResourceLimit. The
    // other I/O errors here, even the one whose text speaks of cancellation, become Damaged.
    EXPECT_EQ(Error::from(io::Error::out_of_memory("XML token or expanded part limit")),
              (Error{Status::ResourceLimit, "XML token or expanded part limit"}));
    EXPECT_EQ(Error::from(io::Error::other("Document work stopped: Cancelled")),
              (Error{Status::Damaged, "Document work stopped: Cancelled"}));
    EXPECT_EQ(Error::from(io::Error::os(2)), (Error{Status::Damaged, io::os_text(2)}));
    // stopped keeps the status it is given and spells it in the message, unlike the conversion
    // above.
    EXPECT_EQ(stopped(Status::Cancelled), (Error{Status::Cancelled, "Workbook processing stopped: Cancelled"}));
    EXPECT_EQ(stopped(Status::ResourceLimit),
              (Error{Status::ResourceLimit, "Workbook processing stopped: ResourceLimit"}));
    EXPECT_EQ(damaged(""), (Error{Status::Damaged, ""}));
    std::string built = fmt::format("Part size limit: {}", "xl/\xC3\xA9.xml");
    EXPECT_EQ(limit(built), (Error{Status::ResourceLimit, built}));
    EXPECT_EQ(damaged(io::Error::other("boom")), (Error{Status::Damaged, "boom"}));
    // damaged and limit also take values that are not text and format them, here the number 42.
    EXPECT_EQ(limit(42), (Error{Status::ResourceLimit, "42"}));

    // A ZIP reader error is Damaged, even when it wraps a budget error.
    zip::Error wrapped = zip::Error::from_io(io::Error::out_of_memory("budget"));
    EXPECT_EQ(Error::from(wrapped), (Error{Status::Damaged, "budget"}));
    EXPECT_EQ(Error::from(zip::Error::limit("ZIP expanded entry limit")), (Error{Status::Damaged, "ZIP expanded entry limit"}));

    EXPECT_EQ(debug_string(Error{Status::Damaged, "say \"hi\""}), "Error { status: Damaged, message: \"say \\\"hi\\\"\" }");
}

// ---------------------------------------------------------------------------
// Opening: the end record and central directory checks.

TEST_F(XlsxPackageTest, DirectoryValidation) {
    // Builds a sound archive of two parts and lets the caller alter it just before the bytes are
    // made, so each case differs from the valid one in what its tweak sets.
    auto one = [](auto&& tweak) {
        ZipWriter zip;
        zip.add("a.xml", "<a/>");
        zip.add("b.xml", "<b/>");
        tweak(zip);
        return zip.build();
    };
    struct Case {
        const char* name;
        std::string bytes;
        Status status;
        std::string message;
    };
    std::string valid = one([](ZipWriter&) {});
    // The sizes sit right beside their bounds: 21 bytes is one short of the fixed 22-byte end
    // record, 16777217 is 16 MiB + 1 and 0x80000001 is 2 GiB + 1. Fields of all ones are the ZIP64
    // markers and are refused as limits, not as damage.
    const std::vector<Case> cases = {
        {"21 bytes", std::string(21, 'P'), Status::Damaged, "ZIP directory missing"},
        {"no end record", std::string(4096, 'x'), Status::Damaged, "ZIP directory missing"},
        {"byte after the comment", one([](ZipWriter& z) { z.trailing = "x"; }), Status::Unsupported,
         "ZIP data after the end record"},
        {"other disk", one([](ZipWriter& z) { z.end.disk_number = 1; }), Status::Damaged, "Multi-volume ZIP is unsupported"},
        {"entries on disk differ", one([](ZipWriter& z) { z.end.entries_on_disk = 1; }), Status::Damaged,
         "Multi-volume ZIP is unsupported"},
        {"directory over 16 MiB", one([](ZipWriter& z) { z.end.directory_size = 16777217; }), Status::ResourceLimit,
         "ZIP directory limit; ZIP64 is unsupported"},
        {"ZIP64 directory offset", one([](ZipWriter& z) { z.end.directory_offset = 0xFFFFFFFF; }), Status::ResourceLimit,
         "ZIP directory limit; ZIP64 is unsupported"},
        {"bytes in front", one([](ZipWriter& z) { z.prefix = "junk"; }), Status::Damaged, "Invalid ZIP directory extent"},
        {"gap after directory", one([](ZipWriter& z) { z.end.directory_size = 0; }), Status::Damaged,
         "Invalid ZIP directory extent"},
        {"one entry more than declared",
         one([](ZipWriter& z) {
             // The directory holds two entries but declares one, so an entry is left over. Both
             // counts change together, since a difference between them would be reported as a
             // multi-volume archive instead.
             z.end.total_entries = 1;
             z.end.entries_on_disk = 1;
         }),
         Status::Damaged, "ZIP directory count mismatch"},
        {"one entry fewer than declared",
         one([](ZipWriter& z) {
             // Three are declared and two exist, so there is no record where the third should
             // start and it fails as an entry.
             z.end.total_entries = 3;
             z.end.entries_on_disk = 3;
         }),
         Status::Damaged, "Invalid ZIP directory entry"},
        {"part over 2 GiB", one([](ZipWriter& z) { z.entries()[0].size = 0x80000001u; }), Status::ResourceLimit,
         "ZIP part limit; ZIP64 is unsupported"},
        {"compressed size marker", one([](ZipWriter& z) { z.entries()[0].compressed_size = 0xFFFFFFFFu; }),
         Status::ResourceLimit, "ZIP part limit; ZIP64 is unsupported"},
        {"header offset marker", one([](ZipWriter& z) { z.entries()[1].header_offset = 0xFFFFFFFFu; }),
         Status::ResourceLimit, "ZIP part limit; ZIP64 is unsupported"},
        {"summed size over 4 GiB",
         one([](ZipWriter& z) {
             // Both parts are at the 2 GiB limit and allowed alone, together exactly 4 GiB; the 4
             // bytes of c.xml take the sum over.
             z.entries()[0].size = 0x80000000u;
             z.entries()[1].size = 0x80000000u;
             z.add("c.xml", "<c/>");
         }),
         Status::ResourceLimit, "Expanded package size limit"},
        {"entry on another disk", one([](ZipWriter& z) { z.entries()[1].disk_start = 1; }), Status::Damaged,
         "Multi-volume ZIP is unsupported"},
        {"duplicate raw name", one([](ZipWriter& z) { z.entries()[1].name = "a.xml"; }), Status::Damaged, "Duplicate ZIP part"},
        {"extra block past the field", one([](ZipWriter& z) { z.entries()[0].extra = std::string{'\x01', '\x02', '\x03', '\x00', 'a', 'b'}; }),
         Status::Damaged, "Truncated ZIP extra field"},
        {"ZIP64 extra block", one([](ZipWriter& z) { z.entries()[0].extra = std::string("\x01\x00\x00\x00", 4); }),
         Status::ResourceLimit, "ZIP64 is unsupported"},
    };
    for (const Case& c : cases) {
        auto r = open(c.bytes);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), (Error{c.status, c.message})) << c.name;
    }
    // The unaltered archive must open, or the refusals above could come from the builder and not
    // from the altered fields.
    EXPECT_TRUE(open(valid).ok());
}

TEST_F(XlsxPackageTest, BoundsThatAreAccepted) {
    ZipWriter commented;
    commented.add("a.xml", "<a/>");
    // 65535 is the longest comment its 16-bit length can state, so the search for the end record
    // must reach back 22 + 65535 = 65557 bytes.
    commented.comment = std::string(65535, 'c');
    EXPECT_TRUE(open(commented.build()).ok());

    ZipWriter sizes;
    sizes.add("a.xml", "<a/>");
    sizes.add("b.xml", "<b/>");
    // The declared sizes change while the data stays 4 bytes long. Opening does not compare the
    // two; that is left to the reading of a part.
    sizes.entries()[0].size = 0x80000000u;  // exactly 2 GiB, twice: exactly 4 GiB in all
    sizes.entries()[1].size = 0x80000000u;
    EXPECT_TRUE(open(sizes.build()).ok());

    auto many = [](int n) {
        ZipWriter zip;
        for (int i = 0; i < n; ++i) zip.add("p" + std::to_string(i), "");
        return zip.build();
    };
    // 10000 entries pass, and one more is refused with a limit status.
    EXPECT_TRUE(open(many(10000)).ok());
    auto over = open(many(10001));
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), (Error{Status::ResourceLimit, "ZIP directory limit; ZIP64 is unsupported"}));

    Package empty = must_open(ZipWriter().build());
    EXPECT_FALSE(empty.contains(""));
    EXPECT_FALSE(empty.contains("a.xml"));
    EXPECT_TRUE(empty.names().empty());
}

TEST_F(XlsxPackageTest, NamesAreExactAndInDirectoryOrder) {
    ZipWriter zip;
    zip.add("Word/a.xml", "1");
    zip.add("word/a.xml", "2");
    zip.add("[Content_Types].xml", "3");
    Package pkg = must_open(zip.build());
    EXPECT_EQ(pkg.names(), (std::vector<std::string_view>{"Word/a.xml", "word/a.xml", "[Content_Types].xml"}));
    EXPECT_TRUE(pkg.contains("word/a.xml"));
    // Ignoring case, this matches both stored names and neither exactly, so it counts as absent.
    // The next line shows that a leading slash is not stripped.
    EXPECT_FALSE(pkg.contains("WORD/a.xml"));
    EXPECT_FALSE(pkg.contains("/word/a.xml"));
    EXPECT_EQ(*pkg.bytes("Word/a.xml", 10), "1");
    EXPECT_EQ(*pkg.bytes("word/a.xml", 10), "2");
    auto missing = pkg.part_size("word/b.xml");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), (Error{Status::Damaged, "specified file not found in archive"}));
    EXPECT_EQ(*pkg.part_size("[Content_Types].xml"), 1u);
}

// ---------------------------------------------------------------------------
// Reading parts.

TEST_F(XlsxPackageTest, XmlAndBytesOfParts) {
    ZipWriter zip;
    zip.add({.name = "x.xml", .data = "<r><c>1</c></r>", .method = ZipMethod::Deflate});
    // Declared one byte short of what it inflates to.
    ZipEntry longer{.name = "long.xml", .data = "<r/> ", .method = ZipMethod::Deflate};
    // The text is 5 bytes and is declared as 4, in both headers and with the CRC of the first 4,
    // so the length is the one thing that gives it away.
    longer.size = 4;
    longer.local_size = 4;
    longer.crc32 = crc_of("<r/>");
    zip.add(longer);
    // Stored data, CRC right, declared sizes one more and one less.
    for (auto [name, declared] : {std::pair{"more.bin", 6u}, std::pair{"less.bin", 4u}}) {
        // The data is 5 bytes long: 6 promises a byte that does not come, 4 leaves one over, and
        // the two headers agree with each other in both cases.
        ZipEntry e{.name = name, .data = "12345"};
        e.size = declared;
        e.local_size = declared;
        zip.add(e);
    }
    Package pkg = must_open(zip.build());

    std::vector<std::string> seen;
    auto handler = [&](const xml::Event& e, xml::Stack) -> Result<void> {
        if (e.kind == xml::Event::Start) seen.push_back(e.element->local);
        if (e.kind == xml::Event::Text) seen.emplace_back(e.text);
        return {};
    };
    ASSERT_TRUE(pkg.xml("x.xml", 15, handler).ok());  // the maximum equals the size
    EXPECT_EQ(seen, (std::vector<std::string>{"r", "c", "1"}));

    // 14 is one under the 15 bytes of the part, and the refusal is the same for xml and bytes.
    auto small = pkg.xml("x.xml", 14, handler);
    ASSERT_FALSE(small.ok());
    EXPECT_EQ(small.error(), (Error{Status::ResourceLimit, "Part size limit: x.xml"}));
    auto small_bytes = pkg.bytes("x.xml", 14);
    ASSERT_FALSE(small_bytes.ok());
    EXPECT_EQ(small_bytes.error(), (Error{Status::ResourceLimit, "Part size limit: x.xml"}));
    EXPECT_EQ(*pkg.bytes("x.xml", 15), "<r><c>1</c></r>");

    // The maximum of 100 is far from reached: the declared 4 bytes are the budget, and the fifth
    // byte breaks it.
    auto inflates_beyond = pkg.xml("long.xml", 100, handler);
    ASSERT_FALSE(inflates_beyond.ok());
    EXPECT_EQ(inflates_beyond.error(), (Error{Status::ResourceLimit, "XML token or expanded part limit"}));

    for (const char* name : {"more.bin", "less.bin"}) {
        auto r = pkg.bytes(name, 100);
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error(), (Error{Status::Damaged, "Package part size mismatch"})) << name;
    }

    auto missing = pkg.xml("nope.xml", 100, handler);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), (Error{Status::Damaged, "specified file not found in archive"}));
}

TEST_F(XlsxPackageTest, WorkControlGovernsEveryRead) {
    ZipWriter zip;
    zip.add("big.xml", "<a>" + std::string(300000, 'z') + "</a>");
    std::string bytes = zip.build();

    control::ScanControl cancelled("pkg-cancelled");
    cancelled.cancel();
    // Opening already consults the control. The cancellation travels as an I/O error, so it ends
    // as Damaged with its text and not as Cancelled.
    auto before = open(bytes, testing::without_deadline(cancelled));
    ASSERT_FALSE(before.ok());
    EXPECT_EQ(before.error(), (Error{Status::Damaged, "Document work stopped: Cancelled"}));

    control::ScanControl scan("pkg-during");
    auto during = open(bytes, testing::without_deadline(scan));
    ASSERT_TRUE(during.ok());
    // The handler cancels from inside the parse and still returns success, so the failure must
    // come from the reader noticing the control that scan shares with it.
    auto cancel_on_text = [&](const xml::Event& e, xml::Stack) -> Result<void> {
        if (e.kind == xml::Event::Text) scan.cancel();
        return {};
    };
    auto r = during->xml("big.xml", 1 << 20, cancel_on_text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, Status::Damaged);
    EXPECT_NE(r.error().message.find("Document work stopped: Cancelled"), std::string::npos) << r.error().message;

    auto missing = Package::open_controlled(dir_.path() / "absent.zip", control_, NameRule::Exact);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), (Error{Status::Damaged, io::os_text(ENOENT)}));

    // No read of the file asks for more than 64 KiB.
    auto path = dir_.write("raw.bin", std::string(200000, 'r'));
    auto opened = files::open_regular(path);
    ASSERT_TRUE(opened.ok());
    package::ControlledFile file(std::move(opened->fd), control_);
    // The buffer is larger than 64 KiB on purpose: the read fills 65536 of its 100000 bytes and
    // says so, hence a caller wanting more has to ask again.
    std::vector<std::uint8_t> buffer(100000);
    auto got = file.read_at(0, buffer);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, 65536u);
    EXPECT_EQ(*file.length(), 200000u);
}

TEST_F(XlsxPackageTest, PlainPartsAndDirectories) {
    ZipWriter zip;
    zip.add("word/document.xml", "<d/>");
    zip.add_directory("word/");
    // The upper 16 bits of the external attributes carry the Unix mode. 0120000 marks a symbolic
    // link, and 010000 in the next line a named pipe; neither is a plain part, whatever its data.
    zip.add({.name = "link", .data = "target", .external_attributes = 0120777u << 16});
    zip.add({.name = "fifo", .data = "", .external_attributes = 010644u << 16});
    // Made under DOS, so there is no Unix mode to judge by; the read-only bit 0x01 does not stop
    // it from being a plain part.
    zip.add({.name = "dos-readonly.xml", .data = "<d/>", .version_made_by = 0x0014, .external_attributes = 0x01});
    ZipEntry alias{.name = "caf\x82.xml", .data = "<d/>"};  // code page 437: decodes to "café.xml"
    zip.add(alias);
    ZipEntry other_method{.name = "bzip.xml", .data = "<d/>"};
    // Method 12 is written to both headers, so the refusal is due to the method and not to a
    // disagreement.
    other_method.central_method = 12;
    other_method.local_method = 12;
    zip.add(other_method);
    // The directories from here on look right by name and each has a flaw: a byte of data here,
    // then a non-zero CRC for empty data, a compressed size of 3 with nothing stored, and
    // attributes written under DOS.
    zip.add({.name = "docProps/", .data = "x", .external_attributes = (040755u << 16) | 0x10});
    ZipEntry bad_crc{.name = "crc/", .data = "", .external_attributes = (040755u << 16) | 0x10};
    bad_crc.crc32 = 1;
    zip.add(bad_crc);
    ZipEntry stored_bytes{.name = "stored/", .data = "", .external_attributes = (040755u << 16) | 0x10};
    stored_bytes.compressed_size = 3;
    zip.add(stored_bytes);
    zip.add({.name = "dosdir/", .data = "", .version_made_by = 0x0014, .external_attributes = 0x11});
    Package pkg = must_open(zip.build());

    const Error part_refusal{Status::Unsupported, std::string(package::kNotPlainPart)};
    EXPECT_TRUE(pkg.plain_part("word/document.xml").ok());
    EXPECT_TRUE(pkg.plain_part("dos-readonly.xml").ok());
    // One refusal covers a directory, a link, a pipe, a name stored in another encoding and an
    // unsupported method, so a caller cannot tell them apart by the text.
    for (const char* name : {"word/", "link", "fifo", "caf\xC3\xA9.xml", "bzip.xml"}) {
        auto r = pkg.plain_part(name);
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error(), part_refusal) << name;
    }

    const Error dir_refusal{Status::Unsupported, std::string(package::kNotPlainDirectory)};
    EXPECT_TRUE(pkg.plain_directory("word/").ok());
    for (const char* name : {"docProps/", "crc/", "stored/", "dosdir/", "word/document.xml"}) {
        auto r = pkg.plain_directory(name);
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error(), dir_refusal) << name;
    }
    // An absent directory is a different error from one that is present and refused.
    auto absent = pkg.plain_directory("media/");
    ASSERT_FALSE(absent.ok());
    EXPECT_EQ(absent.error().message, "specified file not found in archive");

    // An entry without Unix attributes has no mode at all, which differs from a mode of 0.
    EXPECT_EQ(package::entry_mode(zip::Entry{}), std::nullopt);
}

// ---------------------------------------------------------------------------
// Relationships.

TEST(XlsxRelationshipsTest, ResolveTargets) {
    struct Case {
        const char* source;
        const char* target;
        std::optional<std::string> result;
        std::string error;
    };
    // The target is joined to the folder of the source, then dot segments are worked off:
    // ../customXml/item1.xml leaves xl and lands at the root, while ../../a.xml would climb above
    // it. Escapes are decoded before that, so %2F separates segments and %09 is refused as a
    // control character. An escape takes the two bytes after the percent sign: in "%é" they are no
    // digits, and in "%aé" they cut a character in half.
    const std::vector<Case> cases = {
        {"xl/workbook.xml", "worksheets/sheet1.xml", "xl/worksheets/sheet1.xml", ""},
        {"xl/workbook.xml", "/xl/styles.xml", "xl/styles.xml", ""},
        {"xl/workbook.xml", "../customXml/item1.xml", "customXml/item1.xml", ""},
        {"xl/workbook.xml", "../../a.xml", std::nullopt, "Package target escapes root"},
        {"xl/workbook.xml", "a%20b.xml", "xl/a b.xml", ""},
        {"xl/workbook.xml", "C:/a.xml", std::nullopt, "External or invalid package target"},
        {"xl/workbook.xml", "", "xl", ""},
        {"", "xl/workbook.xml", "xl/workbook.xml", ""},
        {"", ".", std::nullopt, "Empty package target"},
        {"xl/workbook.xml", "a//b.xml", "xl/a/b.xml", ""},
        {"xl/workbook.xml", "a/b/", "xl/a/b", ""},
        {"xl/workbook.xml", "a/./b.xml", "xl/a/b.xml", ""},
        {"xl//workbook.xml", "../a.xml", "xl/a.xml", ""},  // the source's empty segment is kept
        {"xl/workbook.xml", "a%2", std::nullopt, "Invalid escaped relationship"},
        {"xl/workbook.xml", "a%GZ.xml", std::nullopt, "invalid digit found in string"},
        {"xl/workbook.xml", "caf%C3%A9.xml", "xl/caf\xC3\xA9.xml", ""},
        {"xl/workbook.xml", "%FF.xml", std::nullopt, "invalid utf-8 sequence of 1 bytes from index 0"},
        {"xl/workbook.xml", "a%2Fb.xml", "xl/a/b.xml", ""},
        {"xl/workbook.xml", "//host/a.xml", std::nullopt, "External or invalid package target"},
        {"xl/workbook.xml", "a.xml#frag", std::nullopt, "External or invalid package target"},
        {"xl/workbook.xml", "a\\b.xml", std::nullopt, "External or invalid package target"},
        {"xl/workbook.xml", "a%09.xml", std::nullopt, "External or invalid package target"},
        {"xl/workbook.xml", "a\xC2\x85.xml", std::nullopt, "External or invalid package target"},
        {"xl/workbook.xml", "%\xC3\xA9", std::nullopt, "invalid digit found in string"},
        {"xl/workbook.xml", "%a\xC3\xA9", std::nullopt, "Invalid escaped relationship"},
    };
    for (const Case& c : cases) {
        auto r = resolve(c.source, c.target);
        if (c.result) {
            ASSERT_TRUE(r.ok()) << c.source << " + " << c.target << ": " << r.error();
            EXPECT_EQ(*r, *c.result) << c.target;
        } else {
            ASSERT_FALSE(r.ok()) << c.target;
            EXPECT_EQ(r.error(), (Error{Status::Damaged, c.error})) << c.target;
        }
    }
    // The empty source stands for the package itself, whose relationships are in _rels/.rels.
    // Otherwise the folder and the file name are parted and _rels is put between them.
    EXPECT_EQ(relationships_part(""), "_rels/.rels");
    EXPECT_EQ(relationships_part("xl/workbook.xml"), "xl/_rels/workbook.xml.rels");
    EXPECT_EQ(relationships_part("workbook.xml"), "_rels/workbook.xml.rels");
    EXPECT_EQ(relationships_part("/xl/workbook.xml"), "xl/_rels/workbook.xml.rels");
}

// The type must be one of the two known prefixes, Transitional or Strict, followed by exactly the
// given kind: a trailing slash or a different capital fails.
TEST(XlsxRelationshipsTest, RelationshipKinds) {
    EXPECT_TRUE(relationship_kind("http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument",
                                  "officeDocument"));
    EXPECT_TRUE(relationship_kind("http://purl.oclc.org/ooxml/officeDocument/relationships/officeDocument", "officeDocument"));
    EXPECT_FALSE(relationship_kind("http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument/",
                                   "officeDocument"));
    EXPECT_FALSE(relationship_kind("http://schemas.openxmlformats.org/officeDocument/2006/relationships/OfficeDocument",
                                   "officeDocument"));
    EXPECT_FALSE(relationship_kind("http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles", "worksheet"));
}

// Wraps relationship elements in a root with the package namespace, which the reader demands; the
// bare.xml case below leaves it out.
std::string rels(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Relationships "
           "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
           body + "</Relationships>";
}

TEST_F(XlsxPackageTest, RelationshipMaps) {
    const std::string type = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";
    ZipWriter zip;
    // rId1 occurs twice, but the second is External and is left out before IDs are compared, so it
    // is no duplicate. The element whose namespace is emptied and the one named Other are passed
    // over as well, and the child inside rId1 changes nothing.
    zip.add("xl/_rels/workbook.xml.rels",
            rels("<Relationship Id=\"rId2\" Type=\"" + type + "\" Target=\"worksheets/sheet2.xml\"/>"
                 "<Relationship Id=\"rId10\" Type=\"t\" Target=\"/xl/styles.xml\"/>"
                 "<Relationship Id=\"rId1\" Type=\"" + type + "\" Target=\"worksheets/sheet1.xml\"><x/></Relationship>"
                 "<Relationship Id=\"rId3\" TargetMode=\"External\" Type=\"h\" Target=\"https://example.org/a\"/>"
                 "<Relationship Id=\"rId1\" TargetMode=\"External\" Type=\"h\" Target=\"https://example.org/b\"/>"
                 "<Relationship xmlns=\"\" Id=\"rId9\" Type=\"t\" Target=\"ignored.xml\"/>"
                 "<Other Id=\"rId8\"/>"));
    // Naming the part through relationships_part puts it where relationships will look for that
    // source.
    auto add = [&](const std::string& source, const std::string& body) {
        zip.add(relationships_part(source), rels(body));
    };
    // The mode compares with case, so lower-case external does not skip the entry; its target is
    // resolved and refused for its form.
    add("lower.xml", "<Relationship Id=\"a\" TargetMode=\"external\" Type=\"h\" Target=\"https://example.org\"/>");
    add("dup.xml", "<Relationship Id=\"a\" Type=\"t\" Target=\"x.xml\"/><Relationship Id=\"a\" Type=\"t\" Target=\"x.xml\"/>");
    // No Type is given either, and the error is still the target's, so the target is resolved
    // before the type is asked for.
    add("target-first.xml", "<Relationship Id=\"a\" Target=\"../../x.xml\"/>");
    add("no-id.xml", "<Relationship Type=\"t\"/>");
    add("no-type.xml", "<Relationship Id=\"a\" Target=\"x.xml\"/>");
    zip.add("_rels/bare.xml.rels", "<Relationships><Relationship Id=\"a\" Type=\"t\" Target=\"x\"/></Relationships>");
    std::string padded = rels("");
    std::string exact = padded;
    // The spaces go in before the closing tag, kMaxRelationshipsPart minus the current size of
    // them, so the part ends up exactly at the limit and stays well-formed. One more space then
    // takes over.xml past it.
    exact.insert(exact.size() - std::string("</Relationships>").size(),
                 std::string(kMaxRelationshipsPart - padded.size(), ' '));
    zip.add("_rels/exact.xml.rels", exact);
    zip.add("_rels/over.xml.rels", exact + " ");
    Package pkg = must_open(zip.build());

    auto map = relationships(pkg, "xl/workbook.xml");
    ASSERT_TRUE(map.ok()) << map.error();
    std::vector<std::string> ids;
    // The map orders IDs as text, which puts rId10 before rId2, so the order of the elements in
    // the part cannot be taken from it.
    for (const auto& [id, rel] : *map) ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<std::string>{"rId1", "rId10", "rId2"}));
    EXPECT_EQ(map->at("rId1"), (Relationship{"xl/worksheets/sheet1.xml", type}));
    EXPECT_EQ(map->at("rId10").target, "xl/styles.xml");
    EXPECT_TRUE(relationship_kind(map->at("rId2").type_uri, "worksheet"));

    struct Case {
        const char* source;
        Error error;
    };
    const std::vector<Case> cases = {
        {"lower.xml", {Status::Damaged, "External or invalid package target"}},
        {"dup.xml", {Status::Damaged, "Duplicate relationship ID"}},
        {"target-first.xml", {Status::Damaged, "Package target escapes root"}},
        {"no-id.xml", {Status::Damaged, "Missing attribute Id"}},
        {"no-type.xml", {Status::Damaged, "Missing attribute Type"}},
        {"bare.xml", {Status::Damaged, "Invalid relationships root"}},
        {"over.xml", {Status::ResourceLimit, "Part size limit: _rels/over.xml.rels"}},
        {"absent.xml", {Status::Damaged, "specified file not found in archive"}},
    };
    for (const Case& c : cases) {
        auto r = relationships(pkg, c.source);
        ASSERT_FALSE(r.ok()) << c.source;
        EXPECT_EQ(r.error(), c.error) << c.source;
    }
    auto at_limit = relationships(pkg, "exact.xml");
    ASSERT_TRUE(at_limit.ok()) << at_limit.error();
    EXPECT_TRUE(at_limit->empty());
}

// The native gate's reading: local headers agree with the central records
// and a part's data ends exactly at its declared compressed size. The
// estimate readers keep reading by the central record up to the declared size.
TEST_F(XlsxPackageTest, GateReadsPartsToTheirExactEnd) {
    const std::string text = "<a>text</a>";
    ZipWriter zip;
    zip.add({.name = "plain.xml", .data = text, .method = ZipMethod::Deflate});
    // Four bytes follow the end of the deflate stream inside the compressed data, so a reader that
    // stops at the declared expanded size does not notice them.
    zip.add({.name = "padded.xml", .data = text, .method = ZipMethod::Deflate, .raw = testing::raw_deflate(text) + "pad!"});
    ZipEntry alias{.name = "alias.xml", .data = text};
    // The local header says 3 bytes while the central record has the true 11.
    alias.local_size = 3;
    zip.add(alias);
    const std::string bytes = zip.build();
    auto elements = [](const xml::Event&, xml::Stack) -> Result<void> { return {}; };

    // This reader goes by the central record alone, so the three parts come back with the same
    // text.
    Package estimate = must_open(bytes);
    for (const char* name : {"plain.xml", "padded.xml", "alias.xml"}) {
        auto read = estimate.bytes(name, 1024);
        ASSERT_TRUE(read.ok()) << name;
        EXPECT_EQ(*read, text) << name;
        EXPECT_TRUE(estimate.xml(name, 1024, elements).ok()) << name;
    }

    Package gate = must_open(bytes);
    // Turns on the exact reading for this package, and has to come before the reads it is meant to
    // govern.
    gate.require_exact_parts();
    const Error refusal{Status::Unsupported, std::string(package::kNotPlainPart)};
    EXPECT_TRUE(gate.plain_part("plain.xml").ok());
    // The padding passes here because it shows once the stream is inflated; the reads below find
    // it. The header mismatch of alias.xml is visible without reading the data and is refused at
    // once.
    EXPECT_TRUE(gate.plain_part("padded.xml").ok());
    auto alias_part = gate.plain_part("alias.xml");
    ASSERT_FALSE(alias_part.ok());
    EXPECT_EQ(alias_part.error(), refusal);
    auto plain = gate.bytes("plain.xml", 1024);
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ(*plain, text);
    EXPECT_TRUE(gate.xml("plain.xml", 1024, elements).ok());
    auto padded = gate.bytes("padded.xml", 1024);
    ASSERT_FALSE(padded.ok());
    EXPECT_EQ(padded.error(), refusal);
    auto padded_xml = gate.xml("padded.xml", 1024, elements);
    ASSERT_FALSE(padded_xml.ok());
    EXPECT_EQ(padded_xml.error(), refusal);
}

// A workbook whose writer sets the UTF-8 bit in the local headers and not in
// the central records (or the reverse), its part names all ASCII, is read
// like any other; a part whose name is not ASCII keeps the refusal.
TEST_F(XlsxPackageTest, UtfBitInOneHeaderOnly) {
    testing::XlsxBook book;
    book.sheet("Sheet1", testing::worksheet(testing::numeric_rows(2, 3)));
    // Writes the book with the UTF-8 bit chosen separately for the two headers; a non-empty
    // extra_part adds one more part under that name.
    auto written = [&](bool central_utf8, std::uint16_t local_flags, const std::string& extra_part) {
        ZipWriter zip;
        auto parts = book.all_parts();
        if (!extra_part.empty()) parts[extra_part] = "<x/>";
        for (const auto& [name, data] : parts) {
            ZipEntry e{.name = name, .data = data, .method = ZipMethod::Deflate};
            e.utf8 = central_utf8;
            e.data_descriptor = true;
            // The local flags are set by hand, so bit 0x0008, which announces the data descriptor,
            // has to be added or the headers would differ in that as well.
            e.local_flags = static_cast<std::uint16_t>(local_flags | 0x0008);
            zip.add(e);
        }
        return zip.build();
    };
    // 0x0800 is the UTF-8 bit: first in the local header alone, then in the central record alone.
    for (auto [central_utf8, local_flags] : {std::pair{false, std::uint16_t{0x0800}}, std::pair{true, std::uint16_t{0}}}) {
        SCOPED_TRACE(central_utf8);
        WorkbookOutcome read = count_controlled(dir_.write("utf-bit.xlsx", written(central_utf8, local_flags, "")),
                                                control_);
        ASSERT_EQ(read.status, Status::Ok) << ::testing::PrintToString(read.messages);
        ASSERT_TRUE(read.metrics);
        EXPECT_EQ(read.metrics->populated_cells, 6u);

        // The central flag decides whether the name's bytes decode as UTF-8 or by the older code
        // page, so the name is looked up by its ASCII beginning instead of being written out.
        auto pkg = must_open(written(central_utf8, local_flags, "docProps/caf\xC3\xA9.xml"));
        std::string name;  // as the central record's flag decodes it
        for (std::string_view n : pkg.names())
            if (n.starts_with("docProps/caf")) name = n;
        auto refused = pkg.bytes(name, 1024);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), (Error{Status::Damaged, std::string(zip::kLocalHeaderMismatch)}));
    }
}

// ---------------------------------------------------------------------------
// Password-protected packages.

// The compound file Office saves for a protected package: the data-space
// storage, "EncryptionInfo" (agile, version 4.4) and "EncryptedPackage"
// (the package size, then whole encrypted blocks). `encryption` false
// leaves the two streams out.
std::string protected_package(bool encryption = true) {
    testing::CfbNode root = testing::CfbNode::root();
    // The literal is split because D and a are hex digits and would be read into the escape before
    // them.
    testing::CfbNode& spaces = root.add_storage("\x06" "DataSpaces");
    // The data-space storage is present in both variants, so it cannot be what marks a file as
    // protected; its streams hold filler.
    spaces.add_stream("Version", std::string(76, '\x01'));
    spaces.add_stream("DataSpaceMap", std::string(112, '\x02'));
    spaces.add_storage("DataSpaceInfo").add_stream("StrongEncryptionDataSpace", std::string(64, '\x03'));
    spaces.add_storage("TransformInfo")
        .add_storage("StrongEncryptionTransform")
        .add_stream("\x06" "Primary", std::string(200, '\x04'));
    if (encryption) {
        // The length is given because the text holds NUL bytes, at which a plain C string would
        // end.
        root.add_stream("EncryptionInfo", std::string("\x04\x00\x04\x00\x40\x00\x00\x00", 8) +
                                              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
                                              "<encryption xmlns=\"http://schemas.microsoft.com/office/2006/encryption\"/>");
        // The first 8 bytes are the size in little-endian order: 0x2000 = 8192, the length of the
        // data that follows.
        root.add_stream("EncryptedPackage", std::string("\x00\x20\x00\x00\x00\x00\x00\x00", 8) +
                                                std::string(8192, '\x5A'));
    } else {
        // Still a compound file, but without the streams that mark protection.
        root.add_stream("Workbook", std::string(64, '\0'));
    }
    return testing::CfbWriter(root).build();
}

TEST_F(XlsxPackageTest, ProtectedPackagesNeedTheirPassword) {
    // The same bytes serve all the names, so the message can depend on the extension alone;
    // book.XLSM shows that its case is ignored.
    const std::string file = protected_package();
    struct Case {
        const char* name;
        std::string_view message;
    };
    const Case cases[] = {
        {"book.xlsx", package::kEncryptedXlsx}, {"book.XLSM", package::kEncryptedXlsx},
        {"book.xlsb", package::kEncryptedXlsb}, {"report.docx", package::kEncryptedDocx},
        {"report.docm", package::kEncryptedDocx}, {"deck.pptx", package::kEncryptedPptx},
        {"deck.pptm", package::kEncryptedPptx},
    };
    const Error zip_missing{Status::Damaged, std::string(zip::kDirectoryMissing)};
    for (const Case& c : cases) {
        const Error expected{Status::PasswordRequired, std::string(c.message)};
        auto path = dir_.write(c.name, file);
        auto opened = Package::open_controlled(path, control_, NameRule::AsciiCaseInsensitive);
        ASSERT_FALSE(opened.ok()) << c.name;
        EXPECT_EQ(opened.error(), expected) << c.name;
        // Each family's reader reports it so.
        const std::string ext = path.extension().string();
        // The comparison is with lower-case text, so .XLSM goes to the last branch along with the
        // other workbooks, where it belongs.
        if (ext == ".docx" || ext == ".docm") {
            auto body = office::read(path, control_, pages::TextProfile{});
            ASSERT_FALSE(body.ok()) << c.name;
            EXPECT_EQ(body.error(), expected) << c.name;
        } else if (ext == ".pptx" || ext == ".pptm") {
            auto slides = presentation::read(path, control_, pages::PresentationProfile{});
            ASSERT_FALSE(slides.ok()) << c.name;
            EXPECT_EQ(slides.error(), expected) << c.name;
        } else {
            WorkbookOutcome workbook = count_controlled(path, control_);
            EXPECT_EQ(workbook.status, Status::PasswordRequired) << c.name;
            EXPECT_EQ(workbook.messages, std::vector<std::string>{std::string(c.message)}) << c.name;
        }
        // Without the two streams, and under other extensions, the ZIP error stands.
        auto plain = Package::open_controlled(dir_.write(std::string("plain-") + c.name, protected_package(false)),
                                              control_, NameRule::AsciiCaseInsensitive);
        ASSERT_FALSE(plain.ok()) << c.name;
        EXPECT_EQ(plain.error(), zip_missing) << c.name;
    }
    // The separate DOCX word count.
    auto words = office::body_words(dir_.write("words.docx", file), control_);
    ASSERT_FALSE(words.ok());
    EXPECT_EQ(words.error(), (Error{Status::PasswordRequired, std::string(package::kEncryptedDocx)}));
    // Even with both encryption streams, an extension outside the Office families above gets the
    // ordinary ZIP error.
    for (const char* name : {"sheet.ods", "slides.key", "text.odt"}) {
        auto other = Package::open_controlled(dir_.write(name, file), control_, NameRule::AsciiCaseInsensitive);
        ASSERT_FALSE(other.ok()) << name;
        EXPECT_EQ(other.error(), zip_missing) << name;
    }
}

// ---------------------------------------------------------------------------
// Packages written by an office suite.

std::string fixture(const std::string& relative) {
    // Fixtures are found through the source directory compiled in as QUILLMERE_SOURCE_DIR. A
    // missing file is recorded as a failure and gives empty text.
    std::ifstream in(std::string(QUILLMERE_SOURCE_DIR) + "/tests/fixtures/" + relative, std::ios::binary);
    EXPECT_TRUE(in.good()) << relative;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The package with its parts renamed (from -> to; a second name adds a copy),
// deflated again in directory order.
std::string renamed(const std::string& bytes, const std::multimap<std::string, std::string>& names) {
    auto archive = zip::Archive::open(std::make_shared<zip::MemoryInput>(bytes));
    EXPECT_TRUE(archive.ok());
    ZipWriter out;
    // The open result is part of the condition, so a package that did not open runs no pass and
    // yields an empty archive after the recorded failure.
    for (std::size_t i = 0; archive.ok() && i < archive->entries().size(); ++i) {
        const std::string& name = archive->entries()[i].name;
        auto reader = archive->open_entry(i, zip::ReadOptions{});
        EXPECT_TRUE(reader.ok()) << name;
        std::string data;
        std::vector<std::uint8_t> buffer(zip::kMaxRead);
        while (reader.ok()) {
            auto n = reader->read(buffer);
            if (!n.ok() || *n == 0) break;
            data.append(reinterpret_cast<const char*>(buffer.data()), *n);
        }
        // A name without a mapping is kept. With one it is replaced, and with several it is
        // written once under each, which is how the ambiguous package below is made.
        auto [first, last] = names.equal_range(name);
        if (first == last) out.add({.name = name, .data = data, .method = ZipMethod::Deflate});
        for (auto it = first; it != last; ++it) out.add({.name = it->second, .data = data, .method = ZipMethod::Deflate});
    }
    return out.build();
}

// Part names compare ignoring ASCII case when one entry alone matches: a
// workbook whose relationship names "sharedStrings.xml" and whose part is
// stored as "xl/SharedStrings.xml" counts as the original does.
TEST_F(XlsxPackageTest, PartNamesIgnoreAsciiCaseWhenOneEntryMatches) {
    const std::string original = fixture("office/smoke.xlsx");
    // The unchanged workbook sets the counts and messages that the renamed one has to reproduce.
    const WorkbookOutcome expected = count_controlled(dir_.write("original.xlsx", original), control_);
    ASSERT_EQ(expected.status, Status::Ok);
    ASSERT_TRUE(expected.metrics);

    const std::string capital = renamed(original, {{"xl/sharedStrings.xml", "xl/SharedStrings.xml"}});
    const WorkbookOutcome read = count_controlled(dir_.write("capital.xlsx", capital), control_);
    EXPECT_EQ(read.status, Status::Ok);
    EXPECT_EQ(read.messages, expected.messages);
    ASSERT_TRUE(read.metrics);
    EXPECT_EQ(read.metrics->to_json(), expected.metrics->to_json());

    // Two entries equal ignoring case, neither exactly: the name is ambiguous.
    const std::string twice =
        renamed(original, {{"xl/sharedStrings.xml", "xl/SharedStrings.xml"}, {"xl/sharedStrings.xml", "xl/SHAREDSTRINGS.xml"}});
    const WorkbookOutcome ambiguous = count_controlled(dir_.write("twice.xlsx", twice), control_);
    EXPECT_EQ(ambiguous.status, Status::Damaged);
    EXPECT_EQ(ambiguous.messages, std::vector<std::string>{"Package part name is ambiguous: xl/sharedStrings.xml"});

    // Relationship targets that differ only in case name one part: two sheets
    // on it are one part twice.
    testing::XlsxBook book;
    book.sheet("A", testing::worksheet(testing::numeric_rows(1, 1))).sheet("B", testing::worksheet(""));
    book.parts["xl/worksheets/sheet2.xml"] = std::nullopt;
    // Both relationships lead to the one stored sheet part, worksheets/sheet1.xml directly and
    // Worksheets/Sheet1.xml by ignoring case. Comparing the targets as text would miss this and
    // count the sheet twice.
    book.parts["xl/_rels/workbook.xml.rels"] =
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" Type=\"" + std::string(testing::kRelationshipNs) +
        "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" +
        std::string(testing::kRelationshipNs) + "/worksheet\" Target=\"Worksheets/Sheet1.xml\"/></Relationships>";
    const WorkbookOutcome repeated = count_controlled(dir_.write("repeated.xlsx", book.build()), control_);
    EXPECT_EQ(repeated.status, Status::Damaged);
    EXPECT_EQ(repeated.messages, std::vector<std::string>{std::string(kRepeatedSheetPart)});

    // Every call resolves a name the same way; the exact name comes first,
    // and only ASCII letters fold.
    ZipWriter zip;
    zip.add("Docs/Part.xml", "<a/>");
    zip.add("x/Case.xml", "1");
    zip.add("x/case.xml", "2");
    zip.add({.name = "caf\xC3\xA9.xml", .data = "3", .utf8 = true});
    Package pkg = must_open(zip.build());
    EXPECT_TRUE(pkg.contains("docs/part.XML"));
    EXPECT_EQ(*pkg.bytes("DOCS/PART.XML", 10), "<a/>");
    EXPECT_EQ(*pkg.part_size("docs/part.xml"), 4u);
    std::size_t starts = 0;
    auto count = [&](const xml::Event& e, xml::Stack) -> Result<void> {
        starts += e.kind == xml::Event::Start;
        return {};
    };
    EXPECT_TRUE(pkg.xml("docs/Part.xml", 10, count).ok());
    EXPECT_EQ(starts, 1u);
    // Ignoring case, each of the two names matches both entries; the exact match settles it.
    EXPECT_EQ(*pkg.bytes("x/case.xml", 10), "2");
    EXPECT_EQ(*pkg.bytes("x/Case.xml", 10), "1");
    // contains answers with a plain yes or no, so an ambiguous name counts as absent; asking for
    // the size names the ambiguity.
    EXPECT_FALSE(pkg.contains("x/CASE.xml"));
    EXPECT_EQ(pkg.part_size("x/CASE.xml").error(), (Error{Status::Damaged, "Package part name is ambiguous: x/CASE.xml"}));
    EXPECT_EQ(pkg.part_size("x/none.xml").error(), (Error{Status::Damaged, std::string(package::kPartNotFound)}));
    // The ASCII letters fold, but É and é are the bytes C3 89 and C3 A9 and stay different; the
    // next name keeps é and matches.
    EXPECT_FALSE(pkg.contains("CAF\xC3\x89.xml"));
    EXPECT_TRUE(pkg.contains("CAF\xC3\xA9.xml"));
    // The native Office gate still wants the stored name exactly.
    EXPECT_EQ(pkg.plain_part("docs/part.xml").error(), (Error{Status::Unsupported, std::string(package::kNotPlainPart)}));
    EXPECT_TRUE(pkg.plain_part("Docs/Part.xml").ok());
    // OpenDocument and Keynote packages name their entries exactly: no
    // name is ambiguous there.
    Package exact = must_open(zip.build(), NameRule::Exact);
    EXPECT_FALSE(exact.contains("docs/part.XML"));
    EXPECT_TRUE(exact.contains("Docs/Part.xml"));
    EXPECT_EQ(*exact.bytes("x/case.xml", 10), "2");
    EXPECT_EQ(exact.part_size("x/CASE.xml").error(), (Error{Status::Damaged, std::string(package::kPartNotFound)}));
}

// A package whose end record has bytes after it, as a transfer that adds a
// newline leaves it: Python's zipfile reads it whole, the readers refuse
// it as unsupported; a truncated package has no directory.
TEST_F(XlsxPackageTest, BytesAfterTheEndRecord) {
    // Python prints None when all checksums hold, and True when there are more than three names.
    // The command ends in a blank, after which the path is added in single quotes.
    const std::string listing =
        "/usr/bin/python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
        "print(z.testzip(), len(z.namelist()) > 3)' ";
    const Error after{Status::Unsupported, std::string(zip::kDataAfterEnd)};
    const Error missing{Status::Damaged, std::string(zip::kDirectoryMissing)};
    for (const char* name : {"office/smoke.docx", "office/smoke-template.docx", "presentation/deck.pptx"}) {
        SCOPED_TRACE(name);
        const std::string bytes = fixture(name);
        const bool slides = std::string_view(name).ends_with(".pptx");
        const std::string ext = slides ? ".pptx" : ".docx";
        // Returns the error of the reader that belongs to the extension, or nothing if it reads
        // the file. The path stays the same, so the file on disk holds the content of the latest
        // call.
        auto reader_error = [&](const std::string& content) -> std::optional<Error> {
            auto path = dir_.write("p" + ext, content);
            if (slides) {
                auto r = presentation::read(path, control_, pages::PresentationProfile{});
                if (r.ok()) return std::nullopt;
                return r.error();
            }
            auto r = office::read(path, control_, pages::TextProfile{});
            if (r.ok()) return std::nullopt;
            return r.error();
        };
        EXPECT_EQ(reader_error(bytes), std::nullopt);
        for (const char* tail : {"\n", "\r\n"}) {
            EXPECT_EQ(reader_error(bytes + tail), after);
            // Runs on the file the line above has just written, so the two lines must stay in this
            // order.
            EXPECT_EQ(testing::output_of(listing + "'" + (dir_.path() / ("p" + ext)).string() + "'"), "None True\n");
        }
        // Without its last byte the end record is incomplete and cannot be found, so this is
        // damage and not data after the end.
        EXPECT_EQ(reader_error(bytes.substr(0, bytes.size() - 1)), missing);
        EXPECT_EQ(reader_error(bytes.substr(0, bytes.size() / 2)), missing);
    }
}

TEST(XlsxPackageSmokeTest, OfficeSuiteFixturesRead) {
    auto control = fresh_control();
    const std::string fixtures = std::string(QUILLMERE_SOURCE_DIR) + "/tests/fixtures/office/";
    for (const auto& [file, main_kind] : {std::pair{"smoke.docx", "word/document.xml"}, std::pair{"smoke.xlsx", "xl/workbook.xml"}}) {
        auto pkg = Package::open_controlled(fixtures + file, control, NameRule::AsciiCaseInsensitive);
        ASSERT_TRUE(pkg.ok()) << file << ": " << pkg.error();
        auto root = relationships(*pkg, "");
        ASSERT_TRUE(root.ok()) << root.error();
        std::string main;
        for (const auto& [id, rel] : *root)
            if (relationship_kind(rel.type_uri, "officeDocument")) main = rel.target;
        EXPECT_EQ(main, main_kind) << file;
        ASSERT_TRUE(relationships(*pkg, main).ok()) << file;
        // Every XML part of the package reads through the controlled reader.
        for (std::string_view name : pkg->names()) {
            if (!(name.ends_with(".xml") || name.ends_with(".rels"))) continue;
            std::size_t starts = 0;
            auto count = [&](const xml::Event& e, xml::Stack) -> Result<void> {
                starts += e.kind == xml::Event::Start;
                return {};
            };
            auto r = pkg->xml(name, 1 << 20, count);
            EXPECT_TRUE(r.ok()) << file << " " << name << ": " << (r.ok() ? "" : r.error().message);
            // A read that succeeded without delivering events would pass the check above, so at
            // least the root element must have been seen.
            EXPECT_GT(starts, 0u) << name;
        }
    }
    auto xlsx = Package::open_controlled(fixtures + "smoke.xlsx", control, NameRule::AsciiCaseInsensitive);
    ASSERT_TRUE(xlsx.ok());
    auto sheets = relationships(*xlsx, "xl/workbook.xml");
    ASSERT_TRUE(sheets.ok());
    bool worksheet_root = false;
    for (const auto& [id, rel] : *sheets) {
        if (!relationship_kind(rel.type_uri, "worksheet")) continue;
        auto root = [&](const xml::Event& e, xml::Stack stack) -> Result<void> {
            // An empty stack at a start event means the root. Each worksheet overwrites the flag,
            // so the last one read decides, and with no worksheet it stays false.
            if (e.kind == xml::Event::Start && stack.empty()) worksheet_root = e.element->main("worksheet");
            return {};
        };
        ASSERT_TRUE(xlsx->xml(rel.target, 1 << 20, root).ok());
    }
    EXPECT_TRUE(worksheet_root);
}

}  // namespace
}  // namespace quillmere::xlsx
