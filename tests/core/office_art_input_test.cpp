// OfficeArt admission of DOC inputs: drawing-group data, inline picture
// records, their embedded PNG and its chunks, on records built in the
// test.
#include "office_art_input.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/byte_order.h"
#include "support/doc_native_writer.h"
#include "support/image_writer.h"
#include "support/stops.h"

namespace quillmere::office::doc::native::office_art_input {
namespace {

using testing::art_fbse;
using testing::art_options;
using testing::art_record;

// Runs without a deadline, so a row's verdict depends on its bytes and not on how long the test
// takes.
control::WorkControl free_work() { return testing::without_deadline(control::ScanControl("art")); }

// The result points into the string without copying it, so the string has to outlive every use of
// the span.
Bytes span_of(const std::string& s) { return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// Folds status and message into one string, so a single comparison checks both and a failing row
// prints the whole outcome.
std::string verdict(const xlsx::Result<void>& result) {
    if (result) return "admitted";
    return std::string(scan::status_name(result.error().status)) + ": " + result.error().message;
}

// Builds the expected verdict for input that is refused as unavailable. Verdicts that begin with
// Damaged or ResourceLimit are spelled out in the rows.
std::string refused(std::string_view reason) { return "Unsupported: Native Office input unavailable: " + std::string(reason); }

// Little-endian, as OfficeArt fields are stored: u32(3074) gives the bytes 02 0C 00 00.
std::string u32(std::uint32_t v) {
    std::string out;
    testing::append_le(out, v, 4);
    return out;
}

// A PNG's chunks after the signature, split so that tests can rearrange them.
std::vector<std::string> chunks_of(const std::string& png) {
    std::vector<std::string> out;
    // Starts behind the 8-byte signature. The lengths are taken as they stand, so the input has to
    // be a well-formed PNG.
    for (std::size_t at = 8; at < png.size();) {
        // PNG lengths are big-endian, unlike the OfficeArt fields. Each byte passes through
        // uint8_t first, because a char of 0x80 or more may be negative and would set the high
        // bits when widened.
        const std::uint32_t length = (std::uint32_t(std::uint8_t(png[at])) << 24) |
                                     (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
                                     (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint8_t(png[at + 3]);
        // The length counts only the data. The other 12 bytes are the length field, the name and
        // the CRC, 4 bytes each, so a chunk with no data still takes 12 bytes.
        out.push_back(png.substr(at, 12 + length));
        at += 12 + length;
    }
    return out;
}

// Chunks are joined unchanged. A PNG CRC covers the name and data but not the position, so a moved
// chunk keeps a valid CRC and the row tests the order alone. An empty list leaves just the
// signature.
std::string assemble(const std::vector<std::string>& chunks) {
    std::string out("\x89PNG\r\n\x1a\n", 8);
    for (const std::string& c : chunks) out += c;
    return out;
}

TEST(OfficeArt, DrawingGroups) {
    auto work = free_work();
    // The second value is cidcl, which counts one more than the 8-byte clusters that follow. With
    // 1 no cluster follows, so these 16 bytes are complete.
    std::string fdgg = u32(3074) + u32(1) + u32(2) + u32(2);
    const std::string group = art_record(0x000F, 0xF000, art_record(0x0000, 0xF006, fdgg));
    struct Row {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    // 4097 announces 4096 clusters while none follow.
    std::string wide_fdgg = u32(3074) + u32(4097) + u32(2) + u32(2);
    // Adds one 8-byte cluster while cidcl still says 1, the opposite mismatch to wide_fdgg.
    std::string long_fdgg = fdgg + std::string(8, '\0');
    // The flags are the last four bytes of the drawing, lowest byte first, so size - 4 is their
    // low byte.
    std::string root_flags = testing::doc_drawing(0, false);
    root_flags[root_flags.size() - 4] = 1;  // the root shape's flags
    // Most rows change one thing in an otherwise accepted group and drawing. The palette needs 16
    // bytes, so 12 are refused. The last row is 1048576 + 1 zero bytes; its ResourceLimit verdict
    // shows that the size is tested before the content is read as records.
    const std::vector<Row> rows = {
        {"two drawings", testing::doc_dgg_info(), "admitted"},
        {"one drawing", group + testing::doc_drawing(0, true), "admitted"},
        {"no drawing", group, "Damaged: OfficeArt drawing array missing"},
        {"three drawings", testing::doc_dgg_info() + testing::doc_drawing(2, false), refused("Unknown Word drawing label")},
        {"first labelled 1", group + testing::doc_drawing(1, false), refused("Unknown Word drawing label")},
        {"cidcl 4097", art_record(0x000F, 0xF000, art_record(0x0000, 0xF006, wide_fdgg)) + testing::doc_drawing(0, false),
         "Damaged: OfficeArt allocation cluster extent"},
        {"cluster too many", art_record(0x000F, 0xF000, art_record(0x0000, 0xF006, long_fdgg)) + testing::doc_drawing(0, false),
         "Damaged: OfficeArt allocation cluster extent"},
        {"palette", art_record(0x000F, 0xF000, art_record(0x0000, 0xF006, fdgg) + art_record(0x0040, 0xF11E, std::string(16, '\0'))) +
                        testing::doc_drawing(0, false),
         "admitted"},
        {"palette extent", art_record(0x000F, 0xF000, art_record(0x0000, 0xF006, fdgg) + art_record(0x0040, 0xF11E, std::string(12, '\0'))) +
                               testing::doc_drawing(0, false),
         "Damaged: OfficeArt menu palette extent"},
        {"blip store", art_record(0x000F, 0xF000, art_record(0x0000, 0xF006, fdgg) + art_record(0x002F, 0xF001, "")) +
                           testing::doc_drawing(0, false),
         refused("Unknown OfficeArt record or version")},
        {"root group flags", group + root_flags, refused("Unknown OfficeArt root group")},
        {"truncated", group.substr(0, group.size() - 1), "Damaged: OfficeArt record exceeds container"},
        {"over 1 MiB", std::string(1048577, '\0'), "ResourceLimit: OfficeArt drawing metadata limit"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row name
    // tells which one failed.
    for (const Row& row : rows) EXPECT_EQ(verdict(check_dgg_info(span_of(row.bytes), work)), row.expected) << row.name;

    // A child shape in the group container is payload the check does not know.
    std::string drawing = testing::doc_drawing(0, false);
    // An empty payload makes the child exactly one 8-byte record header.
    std::string child = art_record(0x000F, 0xF004, "");
    // Grow the group container (0xF003) and the drawing container by the child.
    const std::size_t group_at = drawing.find(std::string("\x0F\x00\x03\xF0", 4));
    ASSERT_NE(group_at, std::string::npos);
    // Adds to the length field 4 bytes into a record header. The bytes are little-endian, so the
    // loop reads from the highest down before the sum is stored back.
    auto grow = [&](std::size_t header_at, std::size_t by) {
        std::uint32_t length = 0;
        for (int i = 3; i >= 0; --i) length = (length << 8) | std::uint8_t(drawing[header_at + 4 + i]);
        testing::store_le(drawing, header_at + 4, length + by, 4);
    };
    // The end of the group is its start, the 8-byte header and the old length. It has to be
    // computed before grow changes that length.
    const std::size_t group_end = group_at + 8 + [&] {
        std::uint32_t length = 0;
        for (int i = 3; i >= 0; --i) length = (length << 8) | std::uint8_t(drawing[group_at + 4 + i]);
        return length;
    }();
    // The insertion lies behind both headers, so the offsets group_at and 1 still point at them
    // afterwards.
    drawing.insert(group_end, child);
    grow(group_at, child.size());
    // The drawing container starts at offset 1, behind the one-byte drawing label. Both enclosing
    // lengths must grow by the same 8 bytes, or the record extents would disagree and the verdict
    // would no longer be about the unknown child.
    grow(1, child.size());
    EXPECT_EQ(verdict(check_dgg_info(span_of(group + drawing), work)), refused("Unclassified OfficeArt payload"));
}

TEST(OfficeArt, PictureRecords) {
    auto work = free_work();
    const std::string png = testing::doc_png();
    // Property 0x0104 is the pib, and the bit 0x4000 marks its value as a blip reference.
    // References count from 1, so 1 is the first image.
    const std::string pib = art_options({{0x4104, 1}});
    // The PNG stays the same in all rows, so the flags, the options and the optional store entry
    // are what a row can vary here.
    auto picture = [&](std::uint32_t flags, const std::string& options, const std::string& fbse = "") {
        return testing::doc_picture_record(png, flags, options, fbse);
    };
    std::string fbse_odd_name = art_fbse(png);
    // Skips the 8-byte record header to the name length at offset 33 of the FBSE. Names are
    // UTF-16, so a length of 3 cannot be right.
    fbse_odd_name[8 + 33] = 3;
    std::string fbse_no_refs = art_fbse(png);
    // Clears the low byte of the reference count at offset 24 of the FBSE, leaving an image that
    // nothing refers to.
    fbse_no_refs[8 + 24] = 0;
    std::string longer = picture(0x0A00, pib);
    // Byte 0 is the low byte of lcb, the record's own size. Changing it without adding a byte
    // makes the declared and actual extents differ.
    longer[0] = static_cast<char>(longer[0] + 1);
    std::string external = picture(0x0A00, pib);
    // The picture format follows the 4-byte lcb and the 2-byte header size, hence offset 6.
    external[6] = 0x66;
    // The letters ab and a terminator in UTF-16, 6 bytes. The explicit length keeps the zero
    // bytes, which would otherwise end the string after the first letter.
    const std::string name = std::string("a\0b\0\0\0", 6);
    struct Row {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    // The bit 0x8000 in 0xC105 marks a complex property whose value is a byte count in the data
    // behind the table: 6 uses up the name, 8 runs 2 bytes past it, and 2 is a lone terminator.
    // Properties must be in ascending order, so 0x0105 may not precede 0x0104. In the shape flags,
    // 0x0AC0 adds both flips to 0x0A00, while 0x0A10 adds the OLE bit. The short row has one byte
    // less than the 68-byte PICF header.
    const std::vector<Row> rows = {
        {"inline picture", picture(0x0A00, pib), "admitted"},
        {"flipped", picture(0x0AC0, pib), "admitted"},
        {"ole shape", picture(0x0A10, pib), refused("OLE, master, grouped or unknown picture shape")},
        {"lcb differs", longer, "Damaged: PICF header or complete extent differs"},
        {"external format", external, refused("External or unknown PICF picture format")},
        {"pib and name", picture(0x0A00, art_options({{0x4104, 1}, {0xC105, 6}}, name)), "admitted"},
        {"empty name", picture(0x0A00, art_options({{0x4104, 1}, {0xC105, 2}}, std::string(2, '\0'))), "admitted"},
        {"name before pib", picture(0x0A00, art_options({{0xC105, 6}, {0x4104, 1}}, name)),
         "Damaged: Duplicate or unsorted OfficeArt properties"},
        {"name past complex data", picture(0x0A00, art_options({{0x4104, 1}, {0xC105, 8}}, name)),
         "Damaged: OfficeArt name exceeds complex data"},
        {"pib flags 3", picture(0x0A00, art_options({{0x4104, 1}, {0x0106, 3}})),
         refused("Linked, active or unknown OfficeArt property")},
        {"linked file name", picture(0x0A00, art_options({{0x4104, 1}, {0x0107, 0}})),
         refused("Linked, active or unknown OfficeArt property")},
        {"no image property", picture(0x0A00, art_options({})), refused("Inline picture has no embedded image property")},
        {"leftover complex data", picture(0x0A00, art_options({{0x4104, 1}}, "xx")), refused("Unclassified OfficeArt payload")},
        {"fbse odd name", picture(0x0A00, pib, fbse_odd_name), "Damaged: OfficeArt FBSE name length differs"},
        {"fbse without references", picture(0x0A00, pib, fbse_no_refs), refused("Missing or inconsistent embedded OfficeArt image")},
        {"two uids", picture(0x0A00, pib, art_fbse(png, 0x6E10)), "admitted"},
        {"jpeg blip", picture(0x0A00, pib, art_fbse(png, 0x46A0)), refused("Only typed PNG BLIPs are available")},
        {"short", std::string(67, '\0'), "ResourceLimit: OfficeArt picture record size"},
    };
    for (const Row& row : rows) EXPECT_EQ(verdict(check_picf_record(span_of(row.bytes), work)), row.expected) << row.name;
}

TEST(OfficeArt, PngChunks) {
    auto work = free_work();
    const std::vector<std::string> c = chunks_of(testing::doc_png());  // IHDR, IDAT, IEND
    // Stops here on any other count, since the rows index c[0] to c[2].
    ASSERT_EQ(c.size(), 3u);
    using testing::image::png_chunk;
    const std::string text = png_chunk("tEXt", "Comment\0x");
    std::string bad_crc = c[1];
    // The CRC ends the chunk, so this flips one bit of it and leaves the image data intact.
    bad_crc.back() ^= 1;
    std::vector<std::string> many{c[0]};
    // Each chunk is one byte smaller than the one in the "one large ancillary" row. Together they
    // hold 17 * 65536 = 1114112 bytes, so this row is about the sum.
    for (int i = 0; i < 17; ++i) many.push_back(png_chunk("zzZz", std::string(65536, 'a')));
    many.push_back(c[1]);
    many.push_back(c[2]);
    testing::image::PngSpec wide;
    // A single gray row keeps the file small although the width is extreme.
    wide.width = 20001;
    wide.height = 1;
    wide.color = testing::image::PngColor::Gray;
    struct Row {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    // The case of a chunk name carries meaning: a lowercase first letter marks an ancillary chunk,
    // and the third must be uppercase. So abcd fails as a name, while ABCD is a proper name for an
    // unknown critical chunk. The pHYs row has the right 9 bytes but ends in unit 2, where only 0
    // and 1 are defined.
    const std::vector<Row> rows = {
        {"image", assemble(c), "admitted"},
        {"text after data", assemble({c[0], c[1], text, c[2]}), "admitted"},
        {"byte after end", assemble(c) + "x", "Damaged: OfficeArt PNG trailing or truncated data"},
        {"signature only", assemble({}), "Damaged: OfficeArt PNG end missing"},
        {"no end", assemble({c[0], c[1]}), "Damaged: OfficeArt PNG end missing"},
        {"signature", "\x89PNG\r\n\x1a\x0b" + assemble(c).substr(8), "Damaged: OfficeArt PNG signature differs"},
        {"crc", assemble({c[0], bad_crc, c[2]}), "Damaged: OfficeArt PNG CRC differs"},
        {"header first", assemble({c[1], c[0], c[2]}), "Damaged: OfficeArt PNG header missing"},
        {"palette after data", assemble({c[0], c[1], png_chunk("PLTE", "abc"), c[2]}),
         "Damaged: Invalid OfficeArt PNG chunk extent or ordering"},
        {"animation", assemble({c[0], png_chunk("acTL", std::string(8, '\0')), c[1], c[2]}),
         refused("Animated or application-extension PNG is unavailable")},
        {"lower third letter", assemble({c[0], png_chunk("abcd", ""), c[1], c[2]}), "Damaged: Invalid OfficeArt PNG chunk name"},
        {"unknown critical", assemble({c[0], png_chunk("ABCD", ""), c[1], c[2]}), refused("Unknown critical PNG chunk")},
        {"physical units", assemble({c[0], png_chunk("pHYs", std::string(8, '\0') + "\x02"), c[1], c[2]}),
         "Damaged: Invalid OfficeArt PNG chunk extent or ordering"},
        {"one large ancillary", assemble({c[0], png_chunk("zzZz", std::string(65537, 'a')), c[1], c[2]}),
         "ResourceLimit: PNG ancillary metadata limit"},
        {"ancillary total", assemble(many), "ResourceLimit: PNG ancillary metadata limit"},
        {"20001 pixels wide", testing::image::png(wide), "Damaged: OfficeArt PNG cannot be decoded"},
        {"broken image data", assemble({c[0], png_chunk("IDAT", "garbage"), c[2]}), "Damaged: Invalid OfficeArt PNG pixel data"},
    };
    // The unqualified png is the check under test; testing::image::png in the rows is the writer.
    for (const Row& row : rows) EXPECT_EQ(verdict(png(span_of(row.bytes), work)), row.expected) << row.name;
}

TEST(OfficeArt, StopsAreTheReaderStop) {
    control::ScanControl scan("art");
    auto work = testing::without_deadline(scan);
    // Cancelling after work was made from scan must still reach it. The same bytes are admitted in
    // DrawingGroups, so the stop is the only reason for this verdict, which has the status Damaged
    // and names the cancellation in its message.
    scan.cancel();
    const std::string dgg = testing::doc_dgg_info();
    EXPECT_EQ(verdict(check_dgg_info(span_of(dgg), work)), "Damaged: Document work stopped: Cancelled");
}

}  // namespace
}  // namespace quillmere::office::doc::native::office_art_input
