// Image admission of the native Office input gate: PNG, GIF and JPEG
// signatures, and the record walk over enhanced and Windows metafiles.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "control.h"
#include "support/byte_order.h"
#include "support/native_writer.h"
#include "support/stops.h"
#include "support/temp_dir.h"
#include "xlsx/native_input.h"

namespace {

using namespace quillmere;
namespace ni = xlsx::native_input;
namespace nw = quillmere::testing::native;
using quillmere::testing::append_le;
using quillmere::testing::store_le;

// Builds a control with no time limit from a fresh ScanControl. As the default argument of
// screened() it is evaluated again at each call that omits the control, so one screening cannot
// carry a stop into the next.
control::WorkControl work() { return quillmere::testing::without_deadline(control::ScanControl()); }

// "admitted" or "{status}: {message}" of one screening.
std::string screened(std::string_view bytes, bool emf, const control::WorkControl& control = work()) {
    auto r = ni::screen_vector(bytes, emf, control);
    if (r) return "admitted";
    // Status and message are joined, so a case fails when the right text comes with the wrong
    // status, for example ResourceLimit in place of Damaged.
    return std::string(scan::status_name(r.error().status)) + ": " + r.error().message;
}

// The count constructor is needed here: a string made from a literal of NUL characters would end
// at the first one and come out empty.
std::string zeros(std::size_t n) { return std::string(n, '\0'); }

// An EMR_EXTCREATEPEN: ihPen, offBmi, cbBmi, offBits, cbBits, then the pen.
std::string pen(std::uint32_t bitmap_header, std::uint32_t bitmap) {
    // The payload is five 4-byte fields and 24 pen bytes, 44 in all, or 52 with the record's
    // 8-byte type and size. Only the two length fields vary; both offsets stay 0. So pen(40, 0)
    // claims a bitmap header alone, pen(0, 4) claims bits alone, and each must be refused by
    // itself.
    std::string payload;
    append_le(payload, 1, 4);
    append_le(payload, 0, 4);
    append_le(payload, bitmap_header, 4);
    append_le(payload, 0, 4);
    append_le(payload, bitmap, 4);
    // These 24 bytes are the fixed part of the pen with a style entry count of 0, so no style
    // array has to follow.
    payload += zeros(24);
    return nw::emf_record(95, payload);
}

TEST(NativeVector, EnhancedMetafiles) {
    const std::string fill = nw::emf_pattern_fill();
    // In a bit-block transfer record the raster operation sits at byte 40. Changing that field
    // alone turns an admitted fill into a copy that needs a source.
    std::string copy = fill;
    store_le(copy, 40, 0x00CC0020, 4);  // SRCCOPY
    // Byte 84 is the offset of the source bitmap header. A value other than 0 there is enough for
    // refusal, even though the raster operation is still the pattern fill.
    std::string with_source = fill;
    store_le(with_source, 84, 1, 4);
    const std::string good_wmf = nw::wmf({nw::wmf_record(0x0418, {0, 0, 10, 10})});  // META_ELLIPSE
    // 0x0922 is META_BITBLT. The metafile around it is well framed, so the refusal shows that
    // records inside a comment are judged too, with the WMF message.
    const std::string bad_wmf = nw::wmf({nw::wmf_record(0x0922, {0, 0, 0, 0, 0, 0, 0, 0})});
    // Record 70 is the EMF comment. Its payload is a data length of 4 followed by four identifier
    // bytes, which mark EMF+ data and not a framed metafile.
    std::string emf_plus = nw::emf_record(70, [] {
        std::string p;
        append_le(p, 4, 4);
        p += "EMF+";
        return p;
    }());
    // The EMF header stores the total byte count at offset 48 and the record count at offset 52.
    // Here only the byte count is wrong, by one.
    std::string wrong_total = nw::emf({});
    store_le(wrong_total, 48, wrong_total.size() + 1, 4);
    // The header, the fill and the end record make 3 records, while the header field now claims 4.
    std::string claims_more = nw::emf({fill});
    store_le(claims_more, 52, 4, 4);
    // Both totals are rewritten after the append, to the new size and to 3 records. Without that
    // the framing check would answer first and the record after the end would not be reached.
    std::string with_trailing = nw::emf({});
    with_trailing += nw::emf_record(27, zeros(8));
    store_le(with_trailing, 48, with_trailing.size(), 4);
    store_le(with_trailing, 52, 3, 4);
    // The smallest EMF header takes 88 bytes, so cutting the part to 80 leaves the header itself
    // incomplete.
    std::string short_header = nw::emf({});
    short_header.resize(80);

    // Each row holds a label, the bytes and the exact verdict. The optional third argument of
    // emf_record replaces the size field: the 16-byte record then claims 4 or 400 bytes. The row
    // with 14 payload bytes gives 14 + 8 = 22, which is no multiple of 4.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases{
        {"header and end", nw::emf({}), "admitted"},
        {"pattern fill", nw::emf({fill}), "admitted"},
        {"rectangle", nw::emf({nw::emf_record(43, zeros(16))}), "admitted"},
        {"pen without bitmap", nw::emf({pen(0, 0)}), "admitted"},
        {"framed metafile comment", nw::emf({nw::emf_metafile_comment(good_wmf)}), "admitted"},
        {"copy from a source bitmap", nw::emf({copy}), nw::refused("Vector escape, raster, profile or unknown command")},
        {"pattern fill with a source bitmap", nw::emf({with_source}),
         nw::refused("Vector escape, raster, profile or unknown command")},
        {"bit-block transfer of another size", nw::emf({nw::emf_record(76, zeros(100))}),
         nw::refused("Vector escape, raster, profile or unknown command")},
        {"stretched device-independent bitmap", nw::emf({nw::emf_record(81, zeros(72))}),
         nw::refused("Vector escape, raster, profile or unknown command")},
        {"driver escape", nw::emf({nw::emf_record(106, zeros(8))}),
         nw::refused("Vector escape, raster, profile or unknown command")},
        {"alpha blend", nw::emf({nw::emf_record(114, zeros(100))}),
         nw::refused("Vector escape, raster, profile or unknown command")},
        {"colour profile", nw::emf({nw::emf_record(112, zeros(12))}),
         nw::refused("Vector escape, raster, profile or unknown command")},
        {"unassigned record", nw::emf({nw::emf_record(69, zeros(4))}),
         nw::refused("Vector escape, raster, profile or unknown command")},
        {"record past the table", nw::emf({nw::emf_record(123, zeros(4))}),
         nw::refused("Vector escape, raster, profile or unknown command")},
        {"pen with a bitmap", nw::emf({pen(40, 0)}), nw::refused("Vector bitmap pen payload is unavailable")},
        {"pen with bitmap bits", nw::emf({pen(0, 4)}), nw::refused("Vector bitmap pen payload is unavailable")},
        {"short pen", nw::emf({nw::emf_record(95, zeros(16))}), nw::refused("Vector bitmap pen payload is unavailable")},
        {"EMF+ comment", nw::emf({emf_plus}), nw::refused("Only an internal framed WMF vector comment is supported")},
        {"comment holding a raster metafile", nw::emf({nw::emf_metafile_comment(bad_wmf)}),
         nw::refused("WMF escape or raster payload is unavailable")},
        {"total bytes one more than the part", wrong_total, "Damaged: Invalid native EMF framing"},
        {"header shorter than 88 bytes", short_header, "Damaged: Invalid native EMF framing"},
        {"not an EMF", std::string(100, 'x'), "Damaged: Invalid native EMF framing"},
        {"count above the records", claims_more, "Damaged: Native vector EOF/record count differs"},
        {"no end record", nw::emf({fill}, false), "Damaged: Native vector EOF/record count differs"},
        {"record after the end", with_trailing, "ResourceLimit: Native vector record/trailing-data limit"},
        {"record size not a multiple of 4", nw::emf({nw::emf_record(43, zeros(14))}),
         "Damaged: Invalid native vector record extent"},
        {"record size below 8", nw::emf({nw::emf_record(43, zeros(8), 4)}), "Damaged: Invalid native vector record extent"},
        {"record past the part", nw::emf({nw::emf_record(43, zeros(8), 400)}), "Damaged: Invalid native vector record extent"},
    };
    for (const auto& [label, bytes, expected] : cases) EXPECT_EQ(screened(bytes, true), expected) << label;
}

TEST(NativeVector, RecordLimitCountsHeaderAndEnd) {
    const std::string rectangle = nw::emf_record(43, zeros(16));
    // Header and end record count towards the limit: 9998 rectangles make 10000 records and pass,
    // while 9999 make 10001 and do not.
    EXPECT_EQ(screened(nw::emf(std::vector<std::string>(9998, rectangle)), true), "admitted");
    EXPECT_EQ(screened(nw::emf(std::vector<std::string>(9999, rectangle)), true),
              "ResourceLimit: Native vector record/trailing-data limit");
    // A WMF header is not a record, so only the end record is added: 9999 ellipses make 10000 and
    // pass, 10000 make 10001.
    const std::string ellipse = nw::wmf_record(0x0418, {0, 0, 10, 10});
    EXPECT_EQ(screened(nw::wmf(std::vector<std::string>(9999, ellipse)), false), "admitted");
    EXPECT_EQ(screened(nw::wmf(std::vector<std::string>(10000, ellipse)), false),
              "ResourceLimit: Native vector record/trailing-data limit");
    // A nested metafile has its own count.
    EXPECT_EQ(screened(nw::emf({nw::emf_metafile_comment(nw::wmf(std::vector<std::string>(9999, ellipse)))}), true),
              "admitted");
}


TEST(NativeVector, WindowsMetafiles) {
    const std::string ellipse = nw::wmf_record(0x0418, {0, 0, 10, 10});
    std::string wrong_size = nw::wmf({ellipse}, true);
    // The placeable header takes 22 bytes and the size field lies 6 bytes into the standard header
    // after it. That field counts 16-bit words without the placeable part, hence the subtraction
    // and the division by 2.
    store_le(wrong_size, 22 + 6, (wrong_size.size() - 22) / 2 + 1, 4);
    // The two flags of wmf() stand for the placeable header and the end record. With both off and
    // no records, just the 18-byte header remains.
    std::string header_only = nw::wmf({}, false, false);
    // The raster operation is stored low word first, so 0x0020, 0x00CC reads as 0x00CC0020, a
    // source copy. The next line's 0x0021, 0x00F0 reads as 0x00F00021, a pattern fill that needs
    // no bitmap.
    std::string dib_copy = nw::wmf_record(0x0940, {0x0020, 0x00CC, 0, 0, 0, 0, 0, 0, 0});
    std::string pattern = nw::wmf_record(0x0940, {0x0021, 0x00F0, 0, 0, 0, 0, 0, 0, 0});
    // The first record begins at byte 18, right after the header, with its size in words. Size and
    // function number alone take 3 words, so 2 is too small.
    std::string small = nw::wmf({ellipse});
    store_le(small, 18, 2, 4);
    // A claim of 100 words is 200 bytes, while the whole metafile has 18 + 14 + 6 = 38.
    std::string past = nw::wmf({ellipse});
    store_le(past, 18, 100, 4);

    const std::vector<std::tuple<std::string, std::string, std::string>> cases{
        {"ellipse", nw::wmf({ellipse}), "admitted"},
        {"placeable header", nw::wmf({ellipse}, true), "admitted"},
        {"pattern fill", nw::wmf({pattern}), "admitted"},
        {"escape", nw::wmf({nw::wmf_record(0x0626, {0, 0})}), nw::refused("WMF escape or raster payload is unavailable")},
        {"stretched bitmap", nw::wmf({nw::wmf_record(0x0F43, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})}),
         nw::refused("WMF escape or raster payload is unavailable")},
        {"pattern brush", nw::wmf({nw::wmf_record(0x0142, {0, 0})}), nw::refused("WMF escape or raster payload is unavailable")},
        {"device-independent copy", nw::wmf({dib_copy}), nw::refused("WMF escape or raster payload is unavailable")},
        {"size field off by one word", wrong_size, "Damaged: Invalid native WMF framing"},
        {"header words other than 9",
         [&] {
             // Byte 2 holds the header length in words, which has to be 9, that is 18 bytes.
             std::string b = nw::wmf({ellipse});
             store_le(b, 2, 8, 2);
             return b;
         }(),
         "Damaged: Invalid native WMF framing"},
        {"unknown version",
         [&] {
             // Byte 4 holds the version; the format defines 0x0100 and 0x0300.
             std::string b = nw::wmf({ellipse});
             store_le(b, 4, 0x0200, 2);
             return b;
         }(),
         "Damaged: Invalid native WMF framing"},
        {"shorter than a header", std::string(10, '\x01'), "Damaged: Invalid native WMF framing"},
        {"header alone", header_only, "Damaged: Native vector EOF/record count differs"},
        {"no end record", nw::wmf({ellipse}, false, false), "Damaged: Native vector EOF/record count differs"},
        {"record after the end",
         [&] {
             // The size field at byte 6 is brought up to date, so the framing holds and the extra
             // record itself is what gets reported.
             std::string b = nw::wmf({});
             b += ellipse;
             store_le(b, 6, b.size() / 2, 4);
             return b;
         }(),
         "ResourceLimit: Native vector record/trailing-data limit"},
        {"record of two words", small, "Damaged: Invalid native vector record extent"},
        {"record past the part", past, "Damaged: Invalid native vector record extent"},
    };
    for (const auto& [label, bytes, expected] : cases) EXPECT_EQ(screened(bytes, false), expected) << label;
}

// The scan is cancelled before screening begins. Both metafiles are the smallest that would
// otherwise be admitted, so the stop has to be noticed even there, and it is reported with the
// status Damaged.
TEST(NativeVector, StopsBetweenRecords) {
    control::ScanControl scan;
    scan.cancel();
    EXPECT_EQ(screened(nw::emf({}), true, quillmere::testing::without_deadline(scan)),
              "Damaged: Document work stopped: Cancelled");
    EXPECT_EQ(screened(nw::wmf({}), false, quillmere::testing::without_deadline(scan)),
              "Damaged: Document work stopped: Cancelled");
}

TEST(NativeImages, SignaturesAndRoutes) {
    quillmere::testing::TempDir dir;
    // A document that links one image of `type` holding `bytes`.
    auto image = [](std::string type, std::string extension, std::string bytes) {
        nw::Docx d;
        d.defaults.emplace_back(extension, type);
        // The target is relative to the main part in the word folder, so it names the part added
        // on the next line under word/media.
        d.links.push_back({"rIdImage", "image", "media/image." + extension});
        d.parts.emplace_back("word/media/image." + extension, bytes);
        return d.build();
    };
    auto sheet_image = [](std::string type, std::string extension, std::string bytes) {
        nw::Xlsx x;
        x.links.push_back({"rIdImage", "image", "media/image." + extension});
        x.parts.emplace_back("xl/media/image." + extension, bytes);
        nw::Package p = x.build();
        // This is a reference into the package, so the insertion before the closing tag changes
        // the package that is returned.
        std::string& ct = p.at("[Content_Types].xml");
        ct.insert(ct.find("</Types>"), "<Default Extension=\"" + extension + "\" ContentType=\"" + type + "\"/>");
        return p;
    };
    // These 8 bytes are the whole PNG signature. The bare signature is admitted, so nothing after
    // it is needed; its first 7 bytes are refused.
    const std::string png = "\x89PNG\r\n\x1A\n";
    const std::string emf = nw::emf({nw::emf_pattern_fill()});
    const std::string wrong = nw::refused("Native image type does not match supported bytes");
    // The flag selects a workbook. The same EMF bytes are admitted in a document but refused in a
    // workbook. A JPEG signature declared as PNG is refused too, since the bytes must fit the
    // declared type.
    const std::vector<std::tuple<std::string, nw::Package, bool, std::string>> cases{
        {"PNG", image("image/png", "png", png), false, "admitted"},
        {"GIF", image("image/gif", "gif", "GIF89a"), false, "admitted"},
        {"JPEG", image("image/jpeg", "jpg", "\xFF\xD8\xFF"), false, "admitted"},
        {"EMF", image("image/x-emf", "emf", emf), false, "admitted"},
        {"WMF", image("image/wmf", "wmf", nw::wmf({})), false, "admitted"},
        {"PNG of 7 bytes", image("image/png", "png", png.substr(0, 7)), false, wrong},
        {"JPEG without its third marker byte", image("image/jpeg", "jpg", "\xFF\xD8\xFE"), false, wrong},
        {"GIF88a", image("image/gif", "gif", "GIF88a"), false, wrong},
        {"JPEG declared as PNG", image("image/png", "png", "\xFF\xD8\xFF\xE0"), false, wrong},
        {"refused metafile record", image("image/emf", "emf", nw::emf({nw::emf_record(81, zeros(72))})), false,
         nw::refused("Vector escape, raster, profile or unknown command")},
        {"PNG in a workbook", sheet_image("image/png", "png", png), true, "admitted"},
        {"EMF in a workbook", sheet_image("image/emf", "emf", emf), true, wrong},
    };
    // The whole package goes through the gate here, while the tests above hand bare metafile bytes
    // to screen_vector.
    for (const auto& [label, package, spreadsheet, expected] : cases)
        EXPECT_EQ(nw::verdict(package, dir.path(), spreadsheet), expected) << label;
}


}  // namespace
