/*
 * Builds small image files byte by byte, runs them through images::count_controlled and compares
 * the status, the messages and the recorded page count with what the format calls for. Still
 * images, TIFF documents and old-style JPEG TIFFs have separate groups of tests, since a still
 * image is assigned one page while a TIFF has its directories counted. Tables of cases hold the
 * inputs that differ only in bytes and expected result, and many of them sit exactly on a limit or
 * one step past it. Stops and deadlines are tested by repeating a scan with the stop at a
 * different check each time. The planned memory, the file wrapper and the error mapping are also
 * tested directly.
 */
#include "images.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "scan.h"
#include "support/byte_order.h"
#include "support/child.h"
#include "support/fake_clock.h"
#include "support/image_writer.h"
#include "support/installed.h"
#include "support/stops.h"
#include "support/temp_dir.h"

namespace quillmere {
namespace {

using scan::Status;
namespace iw = testing::image;

// No time limit and no cancellation, so a status other than Ok comes from the file's own bytes or
// from a fixed limit.
control::WorkControl unlimited() { return testing::without_deadline(control::ScanControl()); }

// For tests that ask for checking without a page: still images then give Ok and no page count.
pages::ImageProfile uncounted() {
    pages::ImageProfile p;
    p.still_images = pages::StillImagePolicy::Uncounted;
    return p;
}

// The extension in the name is part of the input: the reader compares it with the format found in
// the bytes, so the same bytes under another name can give Damaged.
scan::ReaderOutcome measure(const std::string& name, const std::string& bytes, const pages::ImageProfile& profile = {}) {
    testing::TempDir dir;
    return images::count_controlled(dir.write(name, bytes), unlimited(), profile);
}

// Gives an empty string when there are no messages, so assertions can print it whatever the
// outcome was.
std::string first_message(const scan::ReaderOutcome& out) { return out.messages.empty() ? "" : out.messages[0]; }

// A VP8L header alone: enough for the size checks, which come before decoding.
std::string webp_header(std::uint32_t width, std::uint32_t height) {
    // The VP8L payload is five bytes: the signature 0x2F, then 32 bits holding width - 1 in the
    // low 14 and height - 1 in the next 14. For 16383 x 16383 both fields hold 16382. A width or
    // height of 0 would wrap round, so callers pass at least 1.
    std::string vp8l;
    vp8l.push_back(0x2F);
    const std::uint32_t bits = (width - 1) | (height - 1) << 14;
    testing::append_le(vp8l, bits, 4);
    std::string out = "RIFF";
    // The RIFF size covers everything after itself: 4 for "WEBP", 8 for the chunk's name and
    // length, 5 for the payload and 1 for padding, which makes 18. The chunk's own length stays 5,
    // because the padding byte to an even size is not counted there.
    testing::append_le(out, 4 + 8 + vp8l.size() + 1, 4);
    out += "WEBPVP8L";
    testing::append_le(out, vp8l.size(), 4);
    return out + vp8l + '\0';
}

iw::PngSpec png_of(std::uint32_t width, std::uint32_t height, iw::PngColor color = iw::PngColor::Rgba, int depth = 8) {
    iw::PngSpec spec;
    spec.width = width;
    spec.height = height;
    spec.color = color;
    spec.bit_depth = depth;
    return spec;
}

// A negative height asks for a bitmap stored top row first; the reader is expected to report it as
// a positive height.
iw::BmpSpec bmp_spec(std::int32_t width, std::int32_t height, std::uint16_t bits = 24, std::uint32_t compression = 0,
                     std::uint32_t header_size = 40, std::uint32_t alpha_mask = 0) {
    iw::BmpSpec spec;
    spec.width = width;
    spec.height = height;
    spec.bits = bits;
    spec.compression = compression;
    spec.header_size = header_size;
    spec.alpha_mask = alpha_mask;
    return spec;
}
// Takes the spec by value and returns the changed copy, so it can wrap a bmp_spec call inside a
// table row; with_rle and deflated work the same way.
iw::BmpSpec with_offset(iw::BmpSpec spec, std::uint32_t offset) {
    spec.data_offset = offset;
    return spec;
}
iw::BmpSpec with_rle(iw::BmpSpec spec, std::string rle) {
    spec.rle = std::move(rle);
    return spec;
}

iw::TiffPage tiff_page(std::uint32_t width, std::uint32_t height, std::uint16_t bits = 8, std::uint16_t samples = 1) {
    iw::TiffPage p;
    p.width = width;
    p.height = height;
    p.bits = bits;
    p.samples = samples;
    return p;
}
iw::TiffPage deflated(iw::TiffPage p) {
    p.deflate = true;
    return p;
}
// With loop set, the directory chain does not end but leads back into itself, which the reader has
// to notice instead of walking on for ever.
iw::TiffSpec tiff_of(std::vector<iw::TiffPage> pages, bool big_endian = false, bool bigtiff = false, bool loop = false) {
    iw::TiffSpec spec;
    spec.pages = std::move(pages);
    spec.big_endian = big_endian;
    spec.bigtiff = bigtiff;
    spec.loop = loop;
    return spec;
}

TEST(ImagesSupports, EightExtensionsIgnoringAsciiCase) {
    // The case mix covers upper, lower and mixed letters, and a dot in a directory name that must
    // not be taken for the extension's.
    for (const char* yes : {"a.tif", "a.TIFF", "a.png", "photo.JPG", "a.jpeg", "a.Gif", "a.bmp", "a.webp", "x.y/z.png"})
        EXPECT_TRUE(images::supports(yes)) << yes;
    // A name that is only ".png" has no stem and so no extension, the last extension decides in
    // "a.png.txt", and a byte outside ASCII must not be dropped or folded into a match.
    for (const char* no : {"png", ".png", "a.png.txt", "a.svg", "a.heic", "a.p\xFFng", "a."})
        EXPECT_FALSE(images::supports(no)) << no;
}

TEST(StillImages, OnePageRecordsTheDecodedImage) {
    const scan::ReaderOutcome out = measure("scan.PNG", iw::png(png_of(3, 2)));
    ASSERT_EQ(out.status, Status::Ok) << first_message(out);
    EXPECT_TRUE(out.messages.empty());
    ASSERT_TRUE(out.page_count);
    // A copy, so that the decoder text can be replaced while out.page_count keeps the real one for
    // the validate() call at the end.
    json::Value supporting = out.page_count->supporting;
    const std::string* decoder = supporting["decoder"].as_string();
    ASSERT_TRUE(decoder);
    // rfind with position 0 can match only at the start, which makes it a prefix test. Only the
    // major version is fixed, so a newer libpng 1.x still passes.
    EXPECT_EQ(decoder->rfind("libpng 1.", 0), 0u) << *decoder;
    // The exact decoder version depends on the installed library. With a fixed letter in its place
    // the whole JSON record can be compared as text, which also catches an added, missing or
    // renamed field.
    supporting["decoder"] = "D";
    pages::PageCount copy = *out.page_count;
    copy.supporting = supporting;
    EXPECT_EQ(json::to_string(copy.to_json_value()),
              R"({"basis":"assigned","limitations":["One decoded still image is assigned one page. Fit preserves the )"
              R"(whole image without tiling; physical paper, resolution, cropping and print size are not measured. )"
              R"(Animated images remain uncounted."],"method":"still-image-fit","methodVersion":"quillmere-still-image/1",)"
              R"("pages":1,"profile":{"kind":"image","sizing":"fitEntireImage","stillImages":"fitOnePage","tiling":false,)"
              R"("version":1},"supporting":{"decoder":"D","format":"png","heightPixels":2,"widthPixels":3}})");
    // validate() returns something only when it finds a problem, so a false result means the
    // record is consistent.
    EXPECT_FALSE(out.page_count->validate()) << *out.page_count->validate();
}

TEST(StillImages, EachFormatAndPixelLayoutDecodes) {
    iw::PngSpec interlaced = png_of(13, 11, iw::PngColor::Rgb);
    interlaced.interlaced = true;
    iw::PngSpec palette = png_of(5, 5, iw::PngColor::Palette, 4);
    palette.transparency = true;
    iw::PngSpec late_animation = png_of(4, 4);
    // An animation control chunk counts only before the image data. Placed after it, the PNG is
    // still a single image and must get its page; the same chunk before the data is refused in
    // FailuresNameTheirCause.
    late_animation.animation_after_data = true;
    std::string rle8;  // a run, a literal, a move, end of line, end of bitmap
    // The lengths are spelled out because the codes contain zero bytes. 03 01 is a run of three
    // pixels of index 1; 00 03 02 01 00 00 is three literal indices 2, 1, 0 and a padding byte to
    // an even length, so the first row's six pixels are filled. 00 02 01 01 moves one right and
    // one down.
    rle8 += std::string("\x03\x01", 2) + std::string("\x00\x03\x02\x01\x00\x00", 6) + std::string("\x00\x02\x01\x01", 4) +
            std::string("\x00\x00", 2) + std::string("\x00\x01", 2);
    // In RLE4 a byte holds two pixels. 05 12 is a run of five alternating 1, 2, 1, 2, 1, and 00 03
    // 12 30 is the literals 1, 2, 3 with a spare half byte. That writes eight of the nine pixels
    // of one row and none of the other, and the bitmap must still be accepted.
    std::string rle4 = std::string("\x05\x12", 2) + std::string("\x00\x03\x12\x30", 4) + std::string("\x00\x01", 2);
    // The first row is exactly 20000 pixels wide, the widest side accepted; 20001 is refused in
    // the next test. The GIF whose frame reaches past its 4 x 4 canvas is reported with the canvas
    // size, not with the frame's.
    struct Case {
        const char* name;
        std::string bytes;
        std::uint32_t width, height;
        const char* decoder;  // prefix
    } cases[] = {
        {"rgba.png", iw::png(png_of(20000, 10)), 20000, 10, "libpng "},
        {"gray1.png", iw::png(png_of(9, 3, iw::PngColor::Gray, 1)), 9, 3, "libpng "},
        {"rgb16.png", iw::png(png_of(4, 4, iw::PngColor::Rgb, 16)), 4, 4, "libpng "},
        {"gray-alpha.png", iw::png(png_of(4, 4, iw::PngColor::GrayAlpha)), 4, 4, "libpng "},
        {"palette.png", iw::png(palette), 5, 5, "libpng "},
        {"interlaced.png", iw::png(interlaced), 13, 11, "libpng "},
        {"late-actl.png", iw::png(late_animation), 4, 4, "libpng "},
        {"photo.JPG", iw::jpeg(17, 9), 17, 9, "libjpeg-turbo "},
        {"gray.jpeg", iw::jpeg(8, 8, 1), 8, 8, "libjpeg-turbo "},
        {"progressive.jpg", iw::jpeg(40, 30, 3, true), 40, 30, "libjpeg-turbo "},
        {"one.gif", iw::gif(10, 6, {{2, 1, 3, 3, false}}), 10, 6, "giflib "},
        {"outside.gif", iw::gif(4, 4, {{2, 2, 5, 5, true}}), 4, 4, "giflib "},
        {"lossless.webp", iw::webp(7, 3), 7, 3, "libwebp "},
        {"alpha.webp", iw::webp(3, 7, true), 3, 7, "libwebp "},
        {"rgb.bmp", iw::bmp(bmp_spec(5, 3)), 5, 3, "quillmere-bmp "},
        {"top-down.bmp", iw::bmp(bmp_spec(5, -3)), 5, 3, "quillmere-bmp "},
        {"mono.bmp", iw::bmp(bmp_spec(17, 2, 1)), 17, 2, "quillmere-bmp "},
        {"two-bit.bmp", iw::bmp(bmp_spec(7, 2, 2)), 7, 2, "quillmere-bmp "},
        {"nibbles.bmp", iw::bmp(bmp_spec(7, 2, 4)), 7, 2, "quillmere-bmp "},
        {"palette.bmp", iw::bmp(bmp_spec(3, 3, 8)), 3, 3, "quillmere-bmp "},
        {"555.bmp", iw::bmp(bmp_spec(3, 3, 16)), 3, 3, "quillmere-bmp "},
        {"565.bmp", iw::bmp(bmp_spec(3, 3, 16, 3)), 3, 3, "quillmere-bmp "},
        {"xrgb.bmp", iw::bmp(bmp_spec(3, 3, 32)), 3, 3, "quillmere-bmp "},
        {"argb-v5.bmp",
         iw::bmp(bmp_spec(3, 3, 32, 3, 124, 0xFF000000)),
         3, 3, "quillmere-bmp "},
        {"argb-v4.bmp",
         iw::bmp(bmp_spec(3, 3, 32, 6, 40, 0xFF000000)),
         3, 3, "quillmere-bmp "},
        {"core.bmp", iw::bmp(bmp_spec(4, 4, 8, 0, 12)), 4, 4, "quillmere-bmp "},
        {"rle8.bmp", iw::bmp(with_rle(bmp_spec(6, 3, 8, 1), rle8)), 6, 3, "quillmere-bmp "},
        {"rle4.bmp", iw::bmp(with_rle(bmp_spec(9, 2, 4, 2), rle4)), 9, 2, "quillmere-bmp "},
    };
    for (const Case& c : cases) {
        const scan::ReaderOutcome out = measure(c.name, c.bytes);
        // ASSERT ends the test at the first bad case, because the lines below dereference
        // page_count and its fields.
        ASSERT_EQ(out.status, Status::Ok) << c.name << ": " << first_message(out);
        ASSERT_TRUE(out.page_count) << c.name;
        const json::Value& s = out.page_count->supporting;
        EXPECT_EQ(s.get("widthPixels")->as_u64(), c.width) << c.name;
        EXPECT_EQ(s.get("heightPixels")->as_u64(), c.height) << c.name;
        EXPECT_EQ(s.get("decoder")->as_string()->rfind(c.decoder, 0), 0u) << c.name << " " << *s.get("decoder")->as_string();
        // The recorded format is the file's own extension in lower case, not a common name for the
        // format: "photo.JPG" gives "jpg" and "gray.jpeg" gives "jpeg".
        std::string ext = std::filesystem::path(c.name).extension().string().substr(1);
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values, which a plain char can hold.
        for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(*s.get("format")->as_string(), ext) << c.name;
    }
}

TEST(StillImages, FailuresNameTheirCause) {
    iw::PngSpec animated = png_of(4, 4);
    animated.animation_before_data = true;
    iw::PngSpec short_data = png_of(8, 8);
    // The header still promises eight rows while the data holds four, so the fault shows only
    // during decoding.
    short_data.data_rows = 4;
    std::string bad_crc = iw::png(png_of(4, 4));
    // The CRC starts at byte 29: 8 bytes of signature, 4 of length, 4 of chunk type and 13 of IHDR
    // content come before it. Flipping one bit there leaves the dimensions readable and only the
    // checksum wrong.
    bad_crc[29] ^= 1;  // inside the IHDR CRC
    const std::string jpeg = iw::jpeg(32, 32);
    const std::string gif = iw::gif(8, 8, {{0, 0, 8, 8, false}});
    const std::string webp = iw::webp(16, 16);
    const std::string bmp = iw::bmp(bmp_spec(4, 4));
    // The size rows separate two limits. 20001 x 10 RGBA needs only 800,040 bytes, so the side
    // limit refuses it. 4096 x 4097 x 4 is 67,125,248 bytes, just over the 67,108,864 of 64 MiB,
    // and 2897 x 2896 at 8 bytes a pixel is 67,117,696. These files carry little or no pixel data,
    // so the refusal has to come from the header; the large GIF has no frame, yet the size is
    // reported before that.
    struct Case {
        const char* name;
        std::string bytes;
        Status status;
        std::string message;  // empty: any decoder text
    } cases[] = {
        {"photo.jpg", iw::png(png_of(2, 2)), Status::Damaged, "Image format does not match file extension"},
        {"empty.png", "", Status::Damaged, "Image format does not match file extension"},
        {"text.bmp", "hello", Status::Damaged, "Image format does not match file extension"},
        {"tiff.gif", iw::tiff(tiff_of({iw::TiffPage{}})), Status::Damaged, "Image format does not match file extension"},
        {"animated.png", iw::png(animated), Status::Unsupported, "Animated PNG has no still-image page assignment"},
        {"animated.gif", iw::gif(4, 4, {{}, {}}), Status::Unsupported, "Animated GIF has no still-image page assignment"},
        {"animated.webp", iw::webp_animated(4, 4), Status::Unsupported, "Animated WebP has no still-image page assignment"},
        {"none.gif", iw::gif(4, 4, {}), Status::Damaged, "GIF has no image"},
        {"wide.png", iw::png(png_of(20001, 10)), Status::ResourceLimit, "Image size exceeds limit"},
        {"tall.jpg", iw::jpeg(8, 20001, 1), Status::ResourceLimit, "Image size exceeds limit"},
        {"wide.gif", iw::gif(20001, 1, {{}}), Status::ResourceLimit, "Image size exceeds limit"},
        {"wide.bmp", iw::bmp(bmp_spec(20001, 1)), Status::ResourceLimit, "Image size exceeds limit"},
        {"zero.png", iw::png(png_of(0, 4)), Status::Damaged, "Empty image dimensions"},
        {"zero.gif", iw::gif(0, 4, {{}}), Status::Damaged, "Empty image dimensions"},
        {"zero.bmp", iw::bmp(bmp_spec(4, 0)), Status::Damaged, "Empty image dimensions"},
        {"big.png", iw::png([] { auto s = png_of(4096, 4097); s.data_rows = 1; return s; }()), Status::ResourceLimit, "Decoded image limit: 64 MiB"},
        {"big16.png", iw::png([] { auto s = png_of(2897, 2896, iw::PngColor::Rgba, 16); s.data_rows = 1; return s; }()),
         Status::ResourceLimit, "Decoded image limit: 64 MiB"},
        {"big.gif", iw::gif(4096, 4097, {}), Status::ResourceLimit, "Decoded image limit: 64 MiB"},
        {"big.webp", webp_header(16383, 16383), Status::ResourceLimit, "Decoded image limit: 64 MiB"},
        {"big.bmp", iw::bmp(bmp_spec(4096, 4097, 32, 3, 108, 0xFF000000)).substr(0, 200),
         Status::ResourceLimit, "Decoded image limit: 64 MiB"},
        {"short.png", iw::png(short_data), Status::Damaged, ""},
        {"cut.png", iw::png(png_of(8, 8)).substr(0, 50), Status::Damaged, "Unexpected end of PNG data"},
        {"crc.png", bad_crc, Status::Damaged, ""},
        {"cut.jpg", jpeg.substr(0, jpeg.size() / 2), Status::Damaged, "Unexpected end of JPEG data"},
        {"cut.gif", gif.substr(0, gif.size() - 8), Status::Damaged, "Unexpected end of GIF data"},
        {"cut.webp", webp.substr(0, webp.size() - 6), Status::Damaged, "Unexpected end of WebP data"},
        {"cut.bmp", bmp.substr(0, bmp.size() - 1), Status::Damaged, "Unexpected end of BMP data"},
        {"far.bmp", iw::bmp(with_offset(bmp_spec(4, 4), 1u << 20)), Status::Damaged, "Image offset outside file"},
        {"jpeg.bmp", iw::bmp(bmp_spec(4, 4, 24, 4)), Status::Unsupported,
         "BMP with embedded JPEG or PNG data is unsupported"},
        {"os2.bmp", iw::bmp(bmp_spec(4, 4, 24, 0, 64)), Status::Unsupported,
         "OS/2 2.x bitmap headers are unsupported"},
        {"depth.bmp", iw::bmp(bmp_spec(4, 4, 8, 2)), Status::Damaged,
         "Invalid BMP bit depth for its compression"},
        {"rle-cut.bmp", iw::bmp(with_rle(bmp_spec(4, 4, 8, 1), std::string("\x02\x01\x00", 3))),
         Status::Damaged, "Unexpected end of BMP data"},
    };
    for (const Case& c : cases) {
        const scan::ReaderOutcome out = measure(c.name, c.bytes);
        EXPECT_EQ(out.status, c.status) << c.name << ": " << first_message(out);
        // A failure carries exactly one message. ASSERT guards the index into messages below.
        ASSERT_EQ(out.messages.size(), 1u) << c.name;
        if (!c.message.empty()) {
            EXPECT_EQ(out.messages[0], c.message) << c.name;
        }
        EXPECT_FALSE(out.page_count) << c.name;
    }
}

// Animation frames make a WebP animated whatever its header's flag says:
// with the flag cleared the decoder would show a still image appended after
// the frames.
TEST(StillImages, WebpFramesWithoutTheAnimationFlag) {
    // Both flag values must give the same refusal, so the frames are what is looked for and the
    // flag is not relied on.
    for (bool flag : {true, false}) {
        const std::string bytes = iw::webp_animated(4, 4, {.frames = 5, .flag = flag, .still = true});
        EXPECT_EQ(measure("frames.webp", bytes),
                  (scan::ReaderOutcome{std::nullopt, Status::Unsupported, {std::string(images::kAnimatedWebp)}}))
            << "flag " << flag;
    }
    // Chunks of odd size are padded: an odd metadata chunk before the frames
    // hides none of them.
    std::string padded = iw::webp_animated(4, 4, {.frames = 5, .flag = false, .still = true}).substr(8);
    // The RIFF name and size were cut off above, so the offset is 4 bytes of "WEBP" plus 18 of
    // VP8X, an 8-byte chunk header and 10 bytes of content. The three-byte "<x>" makes the new
    // chunk odd: a walker that skipped 8 + 3 instead of 8 + 4 bytes would lose its place and miss
    // the frames.
    padded.insert(4 + 18, iw::webp_chunk("XMP ", "<x>"));  // after "WEBP" and the VP8X chunk
    std::string riff = "RIFF";
    // The size is written only now because the inserted chunk has made the body longer.
    testing::append_le(riff, padded.size(), 4);
    EXPECT_EQ(measure("padded.webp", riff + padded),
              (scan::ReaderOutcome{std::nullopt, Status::Unsupported, {std::string(images::kAnimatedWebp)}}));
    // An extended still image with metadata chunks keeps its page.
    std::string vp8x(1, '\x08');  // EXIF present
    // After the flag byte come three reserved bytes, then the canvas width and height as
    // three-byte values less one, so 3 and 3 mean 4 x 4. Together that is the ten bytes a VP8X
    // chunk holds.
    vp8x.append(3, '\0');
    testing::append_le(vp8x, 3, 3);
    testing::append_le(vp8x, 3, 3);
    // Dropping 12 bytes from the complete lossy file removes "RIFF", its size and "WEBP", and
    // leaves the image chunk to be placed after the VP8X header.
    const std::string body = "WEBP" + iw::webp_chunk("VP8X", vp8x) + iw::webp_lossy(4, 4).substr(12) +
                             iw::webp_chunk("EXIF", std::string("II*\0\x08\0\0\0\0\0", 10));
    std::string still = "RIFF";
    testing::append_le(still, body.size(), 4);
    const scan::ReaderOutcome out = measure("exif.webp", still + body);
    ASSERT_EQ(out.status, Status::Ok) << first_message(out);
    EXPECT_EQ(out.page_count->pages, 1u);
}

TEST(StillImages, SixtyFourMebibytesDecodedIsTheLastSizeAccepted) {
    // 4096 x 4096 x 4 bytes is 67,108,864, exactly 64 MiB. One more row is refused as "big.png" in
    // FailuresNameTheirCause, so the limit is inclusive.
    const scan::ReaderOutcome out = measure("edge.png", iw::png(png_of(4096, 4096)));
    ASSERT_EQ(out.status, Status::Ok) << first_message(out);
    EXPECT_EQ(out.page_count->pages, 1u);
}

// What a read is planned to hold follows the header: never less than the
// decoded buffer the decoder makes (width x height x its bytes a pixel),
// small for a small image, the limits in full where the header is not
// followed, and nothing where the decoder refuses before it allocates.
TEST(StillImages, PlannedMemoryFollowsTheHeader) {
    constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
    // The plan for a header that cannot be followed: the largest decoded image plus the most
    // memory a decoder may use, so the estimate errs on the high side.
    const std::uint64_t in_full = images::kDecodedLimit + images::kDecoderMemoryLimit;
    // A JPEG whose frame header lies past the bytes the planner reads.
    std::string late = iw::jpeg(64, 64);
    std::string segments;
    // A JPEG segment's length counts its own two bytes, so FF FF (65535) goes with 65533 bytes of
    // content. Five segments of 65537 bytes push the frame header back by 327,685 bytes. They go
    // in at offset 2, right after the start-of-image marker.
    for (int i = 0; i < 5; ++i) segments += std::string("\xFF\xEF\xFF\xFF", 4) + std::string(65533, '\0');
    late.insert(2, segments);
    // The decoder drops a stuffed zero (FF 00) and the bytes after it up to
    // the next marker: what the planner must not read as a segment's length
    // that lands on a frame header hidden inside an APP1 segment.
    std::string stuffed = iw::jpeg(2000, 1000);
    // A complete frame header of 19 bytes that claims a 1 x 1 image with three components. Whoever
    // believes it plans almost nothing for a picture of 2000 x 1000.
    const std::string hidden_frame("\xFF\xC0\x00\x11\x08\x00\x01\x00\x01\x03\x01\x11\x00\x02\x11\x01\x03\x11\x01", 19);
    // Read wrongly, FF 00 is a segment of length 00 06, and skipping six bytes lands exactly on
    // the hidden frame. Read as the decoder does, the next marker is FF E1, whose length 0x15 is
    // 21: its own two bytes and the 19 of the hidden frame, which is skipped as APP1 content.
    stuffed.insert(2, std::string("\xFF\x00\x00\x06\xFF\xE1\x00\x15", 8) + hidden_frame);
    // Shows that the file is a decodable image, so a small plan for it would be a real
    // underestimate and not a harmless answer for a broken file.
    ASSERT_EQ(measure("stuffed.jpg", stuffed).status, Status::Ok) << "decoded at its real size";
    const std::string lossless = iw::webp(100, 100, true);
    iw::PngSpec keyed = png_of(3000, 3000, iw::PngColor::Gray);
    keyed.transparency = true;  // expanded to gray and alpha
    // The floors use the decoder's output layout: the keyed gray PNG needs two bytes a pixel,
    // 18,000,000 in all. The progressive JPEG's floor is three times the 6,000,000 bytes of its
    // picture, as libjpeg keeps the coefficients of the whole image between scans. The lossless
    // WebP adds its file size to the decoded buffer. Where both bounds are equal the plan must
    // match exactly.
    const struct {
        std::string name;
        std::string bytes;
        std::uint64_t at_least;  // the decoded buffer the decoder makes
        std::uint64_t at_most;
    } cases[] = {
        {"small.png", iw::png(png_of(16, 16)), 16 * 16 * 4, 2 * MiB},
        {"edge.png", iw::png(png_of(4096, 4096)), images::kDecodedLimit, images::kDecodedLimit + 2 * MiB},
        {"deep.png", iw::png(png_of(1000, 1000, iw::PngColor::Rgb, 16)), 1000 * 1000 * 6, 10 * MiB},
        {"gray.png", iw::png(png_of(1000, 1000, iw::PngColor::Gray)), 1000 * 1000, 4 * MiB},
        {"keyed.png", iw::png(keyed), 3000 * 3000 * 2, 20 * MiB},
        // Over the limit at the four bytes a pixel planned, under it at the
        // three the decoder makes.
        {"rgb.png", iw::png(png_of(4200, 4200, iw::PngColor::Rgb)), 4200 * 4200 * 3, images::kDecodedLimit + 2 * MiB},
        {"wide.png", iw::png(png_of(20001, 1)), 0, 0},
        {"scan.jpg", iw::jpeg(2000, 1000), 2000 * 1000 * 3, 12 * MiB},
        {"gray.jpg", iw::jpeg(2000, 1000, 1), 2000 * 1000, 4 * MiB},
        {"progressive.jpg", iw::jpeg(2000, 1000, 3, true), 3 * 2000 * 1000 * 3, 24 * MiB},
        {"late.jpg", late, in_full, in_full},
        {"stuffed.jpg", stuffed, in_full, in_full},
        {"a.gif", iw::gif(300, 200, {iw::GifFrame{}}), 300 * 200 * 4, 2 * MiB},
        {"a.bmp", iw::bmp(bmp_spec(1000, -1000)), 1000 * 1000 * 3, 6 * MiB},
        {"os2.bmp", iw::bmp(bmp_spec(1000, 1000, 24, 0, 12)), 1000 * 1000 * 3, 6 * MiB},
        {"a.webp", lossless, 100 * 100 * 4 + lossless.size(), 4 * MiB},
        {"lossy.webp", iw::webp_lossy(640, 480), 640 * 480 * 3, 4 * MiB},
        {"cut.png", iw::png(png_of(16, 16)).substr(0, 20), in_full, in_full},
        {"named.jpg", iw::png(png_of(16, 16)), 0, 0},  // refused as a mismatch first
    };
    testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path path = dir.write(c.name, c.bytes);
        const std::uint64_t planned = images::planned_memory(path, c.bytes.size());
        // The lower bound matters for memory control, since a plan below the real use would let
        // too much run at once; the upper bound keeps small images from being planned as if they
        // were the largest allowed.
        EXPECT_GE(planned, c.at_least);
        EXPECT_LE(planned, c.at_most);
    }
    const std::string tiff = iw::tiff(tiff_of({tiff_page(8, 8)}));
    // A TIFF is not planned from its dimensions: even an 8 x 8 page is given the full image limit
    // plus the size of the file.
    EXPECT_EQ(images::planned_memory(dir.write("a.tif", tiff), tiff.size()), images::kTiffImageLimit + tiff.size());
}

TEST(StillImages, ProfileSteersCountingNotChecking) {
    // Ok with neither a page count nor a message is how a checked but uncounted image looks.
    EXPECT_EQ(measure("a.png", iw::png(png_of(2, 2)), uncounted()), (scan::ReaderOutcome{std::nullopt, Status::Ok, {}}));
    // The format checks still run under this profile, so an animated GIF is refused just as it is
    // when pages are counted.
    const scan::ReaderOutcome animated = measure("a.gif", iw::gif(4, 4, {{}, {}}), uncounted());
    EXPECT_EQ(animated.status, Status::Unsupported);
    // The policy covers still images only; a TIFF has real pages and is counted all the same.
    const scan::ReaderOutcome tiff = measure("a.tif", iw::tiff(tiff_of({iw::TiffPage{}})), uncounted());
    ASSERT_EQ(tiff.status, Status::Ok) << first_message(tiff);
    EXPECT_EQ(tiff.page_count->pages, 1u);

    pages::ImageProfile second;
    second.version = 2;
    for (const char* name : {"a.png", "a.tif"}) {
        // Both names get PNG bytes, so "a.tif" would also be a format mismatch. The profile
        // message is expected for both, which means the version is checked before the content.
        const scan::ReaderOutcome out = measure(name, iw::png(png_of(2, 2)), second);
        EXPECT_EQ(out, (scan::ReaderOutcome{std::nullopt, Status::Damaged, {"Use image profile 1"}})) << name;
    }
}

TEST(StillImages, FileSizeLimitIsInclusive) {
    testing::TempDir dir;
    const std::string header = iw::bmp(bmp_spec(2, 2));
    const auto path = dir.write("big.bmp", header);
    // The file is made to reach the limit without being built in memory. The image at its start
    // stays whole, so only the size can decide the outcome.
    std::filesystem::resize_file(path, images::kFileLimit);  // trailing zeros after the image
    EXPECT_EQ(images::count_controlled(path, unlimited(), {}).status, Status::Ok);
    std::filesystem::resize_file(path, images::kFileLimit + 1);
    EXPECT_EQ(images::count_controlled(path, unlimited(), {}),
              (scan::ReaderOutcome{std::nullopt, Status::ResourceLimit, {"Image file limit: 64 MiB"}}));
    // A file that cannot be opened is Inaccessible and carries the system's error text, which
    // keeps it apart from a damaged one.
    const scan::ReaderOutcome missing = images::count_controlled(dir.path() / "gone.png", unlimited(), {});
    EXPECT_EQ(missing, (scan::ReaderOutcome{std::nullopt, Status::Inaccessible, {"No such file or directory (os error 2)"}}));
}

// A stop seen at any work-control test ends the file with the stop status
// and "Image processing stopped", never with a decoder's message.
TEST(StillImages, StopAtAnyCheckReportsTheStop) {
    testing::TempDir dir;
    iw::PngSpec tall = png_of(8, 300, iw::PngColor::Gray);
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a.png", iw::png(tall)},
        {"a.jpg", iw::jpeg(64, 64, 3, true)},
        {"a.gif", iw::gif(8, 200, {{0, 0, 8, 200, true}})},
        {"a.webp", iw::webp(300, 300)},
        {"a.bmp", iw::bmp(bmp_spec(8, 200))},
        {"a.tif", iw::tiff(tiff_of({iw::TiffPage{}, tiff_page(2, 2)}))},
    };
    for (const auto& [name, bytes] : files) {
        const auto path = dir.write(name, bytes);
        for (Status stop : {Status::Timeout, Status::Cancelled, Status::ResourceLimit}) {
            bool finished = false;
            // Each round permits one more check than the last, so the stop falls on every check in
            // turn until the file gets through. The bound of 2000 keeps a file that never finishes
            // from looping for ever; the expectation on finished then reports it.
            for (std::uint64_t allowed = 0; allowed < 2000 && !finished; ++allowed) {
                control::ScanControl scan;
                testing::stop_after_checks(scan, allowed, stop);
                const scan::ReaderOutcome out =
                    images::count_controlled(path, testing::without_deadline(scan), {});
                // Ok counts as finished only from one permitted check on. With none permitted, Ok
                // would mean the file was read without asking for a stop at all, and the assertion
                // below then fails.
                if (out.status == Status::Ok && allowed > 0) {
                    finished = true;
                    continue;
                }
                ASSERT_EQ(out.status, stop) << name << " after " << allowed << ": " << first_message(out);
                // ResourceLimit is also the status of an image that is too large, so the text is
                // what shows that the stop was reported and not a size limit.
                EXPECT_EQ(out.messages, std::vector<std::string>{"Image processing stopped"}) << name;
                EXPECT_FALSE(out.page_count);
            }
            EXPECT_TRUE(finished) << name;
        }
    }
}

TEST(ControlledFile, BoundsEveryReadAndSeek) {
    testing::TempDir dir;
    const auto path = dir.write("data.bin", std::string(100000, 'x'));
    const control::WorkControl work = unlimited();
    auto file = images::ControlledFile::open(path, work);
    ASSERT_TRUE(file.ok());
    std::vector<std::uint8_t> buffer(200000);
    // One read returns at most 64 KiB, however large the buffer, so control comes back between
    // pieces. The 100,000 bytes arrive as 65,536 and 34,464, and then 0 marks the end.
    EXPECT_EQ(*file->read(buffer), 65536u);
    EXPECT_EQ(*file->read(buffer), 100000u - 65536u);
    EXPECT_EQ(*file->read(buffer), 0u);
    // Seeking to the very end is allowed; one byte further is refused, and the refused seek leaves
    // the position where it was.
    EXPECT_EQ(*file->seek(100000), 100000u);
    EXPECT_EQ(file->seek(100001).error().text(), "Image offset outside file");
    EXPECT_EQ(*file->stream_position(), 100000u);
    // Re-reads count against the 256 MiB budget.
    std::uint64_t total = 100000;
    // The first pass over the file already used 100,000 bytes. From there 4094 full reads of
    // 65,536 fit, and the last read is cut to the remaining 31,072 bytes, which is why the count
    // below equals the budget exactly.
    while (total < images::kReadBudget) {
        ASSERT_TRUE(file->seek(0).ok());
        auto n = file->read(buffer);
        ASSERT_TRUE(n.ok());
        total += *n;
    }
    EXPECT_EQ(file->bytes_read(), images::kReadBudget);
    // Back at the start there is data to read, so the failure can only come from the budget. It
    // must be an error and not a 0, which a decoder would take for the end of the file.
    ASSERT_TRUE(file->seek(0).ok());
    auto over = file->read(buffer);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(images::io_error(over.error()), (images::Failure{Status::ResourceLimit, "Image read budget exceeded"}));

    control::ScanControl cancelled;
    cancelled.cancel();
    const control::WorkControl stopped = testing::without_deadline(cancelled);
    // The stop is already set before the file is opened, so opening has to test for it without
    // waiting for the first read.
    EXPECT_EQ(images::ControlledFile::open(path, stopped).error(),
              (images::Failure{Status::Cancelled, "Image processing stopped"}));
}

TEST(ImageErrors, KindsMapToStatuses) {
    using D = images::DecoderError::Kind;
    using T = images::TiffError::Kind;
    // Both errors are of the same general kind and differ only in their text, so the mapping has
    // to recognise the budget by its message.
    const io::Error budget = io::Error::other("Image read budget exceeded");
    const io::Error stop = io::Error::other("Document work stopped: Timeout");
    EXPECT_EQ(images::image_error({D::Limit, "m", {}}).status, Status::ResourceLimit);
    EXPECT_EQ(images::image_error({D::Unsupported, "m", {}}).status, Status::Unsupported);
    EXPECT_EQ(images::image_error({D::Decoding, "m", {}}).status, Status::Damaged);
    EXPECT_EQ(images::image_error({D::Parameter, "m", {}}).status, Status::Damaged);
    // For an Io error the message comes from the wrapped error, as the decoder's own text is empty
    // here.
    EXPECT_EQ(images::image_error({D::Io, "", budget}), (images::Failure{Status::ResourceLimit, "Image read budget exceeded"}));
    // The mapping does not turn a stop into its status: the text passes through as Damaged. Code
    // that handles a stop therefore has to report it before a decoder error reaches this function.
    EXPECT_EQ(images::image_error({D::Io, "", stop}), (images::Failure{Status::Damaged, "Document work stopped: Timeout"}));
    EXPECT_EQ(images::tiff_error({T::Format, "m", {}}).status, Status::Damaged);
    EXPECT_EQ(images::tiff_error({T::Usage, "m", {}}).status, Status::Damaged);
    EXPECT_EQ(images::tiff_error({T::Unsupported, "m", {}}).status, Status::Unsupported);
    EXPECT_EQ(images::tiff_error({T::Limit, "m", {}}).status, Status::ResourceLimit);
    // A value too large for its integer type is treated as a limit, not as damage.
    EXPECT_EQ(images::tiff_error({T::IntSize, "m", {}}).status, Status::ResourceLimit);
    EXPECT_EQ(images::tiff_error({T::Io, "", budget}).status, Status::ResourceLimit);
}

// ---------------------------------------------------------------- TIFF

iw::TiffPage page(std::optional<std::uint64_t> new_type = {}, std::optional<std::uint64_t> old_type = {}) {
    // One 3 x 2 image, 6 decoded bytes with the default depth. An empty optional differs from 0:
    // the first leaves the type out and the second states it, which the "legacy zero" case depends
    // on.
    iw::TiffPage p;
    p.width = 3;
    p.height = 2;
    p.new_subfile_type = new_type;
    p.old_subfile_type = old_type;
    return p;
}

// The parts of a TIFF outcome that the tables compare, flattened out of the JSON record. The
// numbers stay 0 and the list empty when there is no page count.
struct TiffCount {
    Status status;
    std::string message;
    std::uint64_t pages = 0;
    std::uint64_t directories = 0;
    std::uint64_t excluded = 0;
    std::vector<std::uint64_t> counted;  // directory numbers of the counted images
};

TiffCount count_tiff(const std::string& bytes) {
    const scan::ReaderOutcome out = measure("pages.tiff", bytes);
    TiffCount c{out.status, first_message(out), 0, 0, 0, {}};
    // Returns with the status and message alone, since a failed file has no record to read.
    if (!out.page_count) return c;
    const json::Value& s = out.page_count->supporting;
    c.pages = out.page_count->pages;
    c.directories = *s.get("mainDirectories")->as_u64();
    c.excluded = *s.get("excludedReducedOrMaskImages")->as_u64();
    for (const json::Value& image : *s.get("images")->as_array()) c.counted.push_back(*image.get("directory")->as_u64());
    return c;
}

TEST(TiffPages, ThreePageFaxRecordsEveryImage) {
    const scan::ReaderOutcome out = measure("fax.TIF", iw::tiff(tiff_of({page(2), page(2), page(2)})));
    ASSERT_EQ(out.status, Status::Ok) << first_message(out);
    pages::PageCount count = *out.page_count;
    // The same approach as for still images: test the library name and major version, then replace
    // the text so that the full record can be compared. decodedBytes is 18 there, three pages of 6
    // bytes each, and directories are numbered from 1.
    EXPECT_EQ(count.supporting["decoder"].as_string()->rfind("libtiff 4.", 0), 0u);
    count.supporting["decoder"] = "D";
    EXPECT_EQ(json::to_string(count.to_json_value()),
              R"({"basis":"counted","limitations":["Counts decoded full-resolution images in the main TIFF directory )"
              R"(chain. Reduced images, transparency masks and SubIFD thumbnails do not add pages. This is structural )"
              R"(document-image coverage, not rendered print pagination."],"method":"tiff-image-pages",)"
              R"("methodVersion":"quillmere-tiff/1","pages":3,"profile":{"kind":"tiff","pages":"fullResolutionMainImages",)"
              R"("reducedImages":false,"subIfds":false,"transparencyMasks":false,"version":1},"supporting":)"
              R"({"decodedBytes":18,"decoder":"D","excludedReducedOrMaskImages":0,"images":[{"directory":1,)"
              R"("heightPixels":2,"widthPixels":3},{"directory":2,"heightPixels":2,"widthPixels":3},{"directory":3,)"
              R"("heightPixels":2,"widthPixels":3}],"mainDirectories":3}})");
    EXPECT_FALSE(count.validate());
}

TEST(TiffPages, SubfileTypesDecideWhatCounts) {
    iw::TiffPage with_thumbnail = page();
    with_thumbnail.sub_ifd = true;
    // The new type is a set of bits: 1 reduced, 2 page, 4 mask, so 5 is a reduced mask. The old
    // type is a number: 1 full, 2 reduced, 3 page. When both are present the new one decides, so
    // (0, 2) counts and (1, 1) does not. The old value is still checked, hence (0, 0) is refused,
    // and one unknown type refuses the file even after a good page.
    struct Case {
        const char* what;
        std::vector<iw::TiffPage> pages;
        TiffCount expected;
    } cases[] = {
        {"page and reduced preview", {page(0), page(1)}, {Status::Ok, "", 1, 2, 1, {1}}},
        {"reduced first", {page(1), page(), page(5)}, {Status::Ok, "", 1, 3, 2, {2}}},
        {"legacy reduced", {page(), page({}, 2)}, {Status::Ok, "", 1, 2, 1, {1}}},
        {"legacy full and page", {page({}, 1), page({}, 3)}, {Status::Ok, "", 2, 2, 0, {1, 2}}},
        {"new type wins", {page(0, 2)}, {Status::Ok, "", 1, 1, 0, {1}}},
        {"reduced wins over legacy full", {page(1, 1), page()}, {Status::Ok, "", 1, 2, 1, {2}}},
        {"SubIFD not visited", {with_thumbnail, page()}, {Status::Ok, "", 2, 2, 0, {1, 2}}},
        {"mask only", {page(4)}, {Status::Unsupported, "TIFF has no full-resolution main images", 0, 0, 0, {}}},
        {"unknown type", {page(), page(8)}, {Status::Unsupported, "Unknown TIFF subfile type", 0, 0, 0, {}}},
        {"unknown legacy type", {page({}, 4)}, {Status::Unsupported, "Unknown legacy TIFF subfile type", 0, 0, 0, {}}},
        {"legacy zero", {page(0, 0)}, {Status::Unsupported, "Unknown legacy TIFF subfile type", 0, 0, 0, {}}},
    };
    for (const Case& c : cases) {
        const TiffCount got = count_tiff(iw::tiff(tiff_of(c.pages)));
        EXPECT_EQ(got.status, c.expected.status) << c.what << ": " << got.message;
        EXPECT_EQ(got.message, c.expected.message) << c.what;
        EXPECT_EQ(got.pages, c.expected.pages) << c.what;
        EXPECT_EQ(got.directories, c.expected.directories) << c.what;
        EXPECT_EQ(got.excluded, c.expected.excluded) << c.what;
        EXPECT_EQ(got.counted, c.expected.counted) << c.what;
    }
}

TEST(TiffPages, LayoutsAndByteOrders) {
    // 5 x 4 pixels with three samples are 60 bytes, whether the samples are interleaved or stored
    // in separate planes.
    iw::TiffPage rgb = tiff_page(5, 4, 8, 3);
    iw::TiffPage planar = rgb;
    planar.planar = true;
    iw::TiffPage tiled = tiff_page(20, 17);
    // At 16 x 16 a 20 x 17 image takes two tiles across and two down. Whole tiles are decoded, so
    // 4 x 256 = 1024 bytes count although the picture has only 340 pixels.
    tiled.tile = 16;
    iw::TiffPage compressed = deflated(tiff_page(64, 64));
    // Rows are padded to whole bytes: nine one-bit pixels take two bytes, and three rows make 6.
    iw::TiffPage bilevel = tiff_page(9, 3, 1);
    struct Case {
        const char* what;
        iw::TiffSpec spec;
        std::uint64_t decoded;
    } cases[] = {
        {"big-endian", tiff_of({rgb, rgb}, true), 120},
        {"BigTIFF", tiff_of({rgb}, false, true), 60},
        {"BigTIFF big-endian", tiff_of({page(1), rgb}, true, true), 66},
        {"planar", tiff_of({planar}), 60},
        {"tiles with padding", tiff_of({tiled}), 4 * 256},
        {"deflate", tiff_of({compressed}), 4096},
        {"one bit", tiff_of({bilevel}), 6},
    };
    for (const Case& c : cases) {
        const scan::ReaderOutcome out = measure("a.tif", iw::tiff(c.spec));
        ASSERT_EQ(out.status, Status::Ok) << c.what << ": " << first_message(out);
        // The mixed case gives 66 because the reduced 6-byte image is decoded and added to the 60
        // of the counted one. Leaving an image out of the page count does not leave it out of the
        // decoding.
        EXPECT_EQ(out.page_count->supporting.get("decodedBytes")->as_u64(), c.decoded) << c.what;
    }
}

TEST(TiffPages, BrokenFilesAreRefused) {
    iw::TiffPage truncated = deflated(page());
    truncated.truncated_data = true;
    iw::TiffPage wide_type = page();
    // Type 16 is a 64-bit integer. Cut to 32 bits, the value 2^33 would become 0, an ordinary full
    // image, so it has to be refused and not shortened.
    wide_type.extra.push_back({254, 16, {std::uint64_t{1} << 33}});
    iw::TiffPage huge_tag = page();
    // 600,000 two-byte values are 1,200,000 bytes, over the 1,048,576 allowed for one tag.
    huge_tag.extra.push_back({339, 3, std::vector<std::uint64_t>(600000, 1)});
    iw::TiffPage unknown_codec = page();
    unknown_codec.extra.push_back({259, 3, {40000}});
    iw::TiffPage zero_width = page();
    zero_width.extra.push_back({256, 4, {0}});
    // The "bad magic" bytes use 43, the BigTIFF number, but give an offset size of 4 where BigTIFF
    // uses 8. The last case decodes to 8193 x 8192 = 67,117,056 bytes, 8192 over the limit, while
    // deflate keeps the file itself small.
    struct Case {
        const char* what;
        std::string bytes;
        Status status;
        std::string message;  // empty: the decoder's text
    } cases[] = {
        {"short header", "II*", Status::Damaged, "Cannot read the TIFF header"},
        {"no byte order", std::string("XX*\0\x08\0\0\0", 8), Status::Damaged, "Not a TIFF file: no byte order mark"},
        {"bad magic", std::string("II\x2B\x00\x04\x00\x00\x00", 8), Status::Damaged, ""},
        {"truncated strip", iw::tiff(tiff_of({truncated})), Status::Damaged, ""},
        {"directory loop", iw::tiff(tiff_of({page(), page()}, false, false, true)), Status::Damaged, ""},
        {"wide subfile type", iw::tiff(tiff_of({wide_type}, false, true)), Status::ResourceLimit,
         "TIFF tag 254 value does not fit 32 bits"},
        {"tag value over 1 MiB", iw::tiff(tiff_of({huge_tag})), Status::ResourceLimit, "TIFF tag value limit: 1 MiB"},
        {"unknown compression", iw::tiff(tiff_of({unknown_codec})), Status::Unsupported,
         "TIFF compression 40000 is unsupported"},
        {"zero width", iw::tiff(tiff_of({zero_width})), Status::Damaged, "Empty TIFF image dimensions"},
        {"image over 64 MiB", iw::tiff(tiff_of({deflated(tiff_page(8193, 8192))})),
         Status::ResourceLimit, "Decoded TIFF image limit: 64 MiB"},
    };
    for (const Case& c : cases) {
        const TiffCount got = count_tiff(c.bytes);
        EXPECT_EQ(got.status, c.status) << c.what << ": " << got.message;
        // Cases with an empty expected message accept the library's wording, but a failure without
        // any text is still an error.
        EXPECT_FALSE(got.message.empty()) << c.what;
        if (!c.message.empty()) {
            EXPECT_EQ(got.message, c.message) << c.what;
        }
        EXPECT_EQ(got.pages, 0u) << c.what;
    }
}

TEST(TiffPages, DirectoryLimitIsInclusive) {
    std::vector<iw::TiffPage> pages(10000, iw::TiffPage{});
    TiffCount ok = count_tiff(iw::tiff(tiff_of(pages)));
    ASSERT_EQ(ok.status, Status::Ok) << ok.message;
    EXPECT_EQ(ok.pages, 10000u);
    // One directory more on the same list, so the two runs differ only in crossing the limit.
    pages.emplace_back();
    TiffCount over = count_tiff(iw::tiff(tiff_of(pages)));
    EXPECT_EQ(over.status, Status::ResourceLimit);
    EXPECT_EQ(over.message, "TIFF directory limit: 10,000");
}

TEST(TiffPages, DecodedDocumentLimitStopsTheWalk) {
    // 60 MiB per image: seventeen fit in 1 GiB, the eighteenth does not.
    const iw::TiffPage sixty = deflated(tiff_page(7680, 8192));
    TiffCount got = count_tiff(iw::tiff(tiff_of(std::vector<iw::TiffPage>(20, sixty))));
    EXPECT_EQ(got.status, Status::ResourceLimit);
    EXPECT_EQ(got.message, "Decoded TIFF document limit: 1 GiB");
}

TEST(TiffPages, StripAndTileLimitCoversTheWholeFile) {
    // Every strip costs a seek and a read however small it is. The second
    // directory's 1,048,576 one-byte strips take the file past the limit,
    // which is refused before any of them is read.
    constexpr std::uint64_t kStrips = std::uint64_t{1} << 20;
    iw::TiffPage strips = tiff_page(1, static_cast<std::uint32_t>(kStrips));
    // Tags 273, 278 and 279 are the strip offsets, rows per strip and strip byte counts. Every
    // strip points at the same byte at offset 8. Type 1 stores one byte a value, so each array is
    // exactly 1 MiB; a wider type would meet the tag value limit first and hide the limit under
    // test.
    strips.extra = {{273, 1, std::vector<std::uint64_t>(kStrips, 8)},
                    {278, 4, {1}},
                    {279, 1, std::vector<std::uint64_t>(kStrips, 1)}};
    // The ordinary first page adds at least one strip, which takes the total over the limit. The
    // second directory alone would only reach it, so this also proves that the count runs across
    // directories.
    TiffCount got = count_tiff(iw::tiff(tiff_of({page(), strips})));
    EXPECT_EQ(got.status, Status::ResourceLimit);
    EXPECT_EQ(got.message, "TIFF strip and tile limit: 1,048,576");
}

// ---------------------------------------------------------------- old-style JPEG

// An old-style JPEG TIFF (compression 6) as the writers of that scheme framed
// it: one complete baseline JPEG stream from libjpeg (YCbCr, 2x2 subsampled)
// that JPEGInterchangeFormat and its length point at, and one strip whose
// offset and byte count cover the stream's entropy-coded data.
struct OldStyleJpeg {
    // strip_bytes is returned with the file so that the deadline test can work out how many reads
    // the strip takes.
    std::string bytes;
    std::uint32_t strip_bytes = 0;
};
OldStyleJpeg old_style_jpeg_tiff(std::uint32_t width, std::uint32_t height) {
    const std::string jpeg = iw::jpeg(width, height);
    // Each pass moves over one marker segment: two bytes of marker plus a big-endian length that
    // includes itself. The marker is read before moving on, so when SOS (0xDA) ends the loop,
    // entropy already points at the first byte of coded data.
    std::size_t entropy = 2;  // after SOI: marker segments up to and including SOS
    for (;;) {
        const auto marker = static_cast<unsigned char>(jpeg.at(entropy + 1));
        entropy += 2 + (static_cast<unsigned char>(jpeg.at(entropy + 2)) << 8 | static_cast<unsigned char>(jpeg.at(entropy + 3)));
        if (marker == 0xDA) break;
    }
    constexpr std::uint32_t kStream = 8;
    // The last two bytes of the stream are the end marker and are left out of the strip.
    const auto strip_bytes = static_cast<std::uint32_t>(jpeg.size() - 2 - entropy);  // up to EOI
    std::string out("II*\0", 4);
    std::string body = jpeg;
    // TIFF places a directory on an even offset, so an odd stream gets one extra byte.
    if (body.size() % 2) body.push_back('\0');
    const std::uint32_t directory = kStream + static_cast<std::uint32_t>(body.size());
    testing::append_le(out, directory, 4);
    out += body;
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t count, value;
    };
    const std::uint32_t entries = 14;
    // The three bit depths take six bytes and do not fit an entry's four-byte value field, so they
    // follow the directory: 2 bytes of count, 14 x 12 of entries and 4 of next offset put them 174
    // bytes after its start.
    const std::uint32_t bits_at = directory + 2 + entries * 12 + 4;
    // Entries must be in ascending tag order, and the number of rows must match entries, which is
    // also written as the directory's count. Short values can be written as four bytes because in
    // little-endian order they then sit at the start of the field. Tag 530 packs its two shorts
    // into one number.
    const Entry list[entries] = {
        {256, 4, 1, width},
        {257, 4, 1, height},
        {258, 3, 3, bits_at},
        {259, 3, 1, 6},                                      // old-style JPEG
        {262, 3, 1, 6},                                      // YCbCr
        {273, 4, 1, kStream + static_cast<std::uint32_t>(entropy)},
        {277, 3, 1, 3},
        {278, 4, 1, height},
        {279, 4, 1, strip_bytes},
        {284, 3, 1, 1},
        {512, 3, 1, 1},                                      // baseline process
        {513, 4, 1, kStream},                                // JPEGInterchangeFormat
        {514, 4, 1, static_cast<std::uint32_t>(jpeg.size())},
        {530, 3, 2, 2 | 2u << 16},                           // YCbCrSubSampling 2, 2
    };
    testing::append_le(out, entries, 2);
    for (const Entry& e : list) {
        testing::append_le(out, e.tag, 2);
        testing::append_le(out, e.type, 2);
        testing::append_le(out, e.count, 4);
        testing::append_le(out, e.value, 4);
    }
    // A next offset of 0 ends the directory chain; the three bit depths of 8 follow at bits_at.
    testing::append_le(out, 0, 4);
    for (int i = 0; i < 3; ++i) testing::append_le(out, 8, 2);
    return {out, strip_bytes};
}

// Packed YCbCr as libtiff's old-style JPEG codec delivers it: per 2x2 block
// four luma samples and one of each chroma.
std::uint64_t ycbcr_bytes(std::uint32_t width, std::uint32_t height) {
    // Odd sizes round up to whole blocks of six bytes. 256 x 128 gives 128 x 64 blocks, which is
    // 49,152 bytes, less than the 98,304 of full RGB.
    return std::uint64_t{(width + 1) / 2} * ((height + 1) / 2) * 6;
}

TEST(TiffPages, OldStyleJpegDecodesAndEndsWithTheStopAtAnyRead) {
    // A stop answered at a read inside the strip used to reach libtiff as a
    // negative count, on which its old-style JPEG codec asserts and ends the
    // process: the child keeps that from taking the suite down.
    testing::TempDir dir;
    const auto path = dir.write("scan.tif", old_style_jpeg_tiff(256, 128).bytes);
    testing::in_child([&] {
        // The unstopped run comes first and checks the decoded size, so the stopped runs below are
        // known to interrupt real decoding.
        const scan::ReaderOutcome whole = images::count_controlled(path, unlimited(), {});
        ASSERT_EQ(whole.status, Status::Ok) << first_message(whole);
        EXPECT_EQ(whole.page_count->pages, 1u);
        EXPECT_EQ(whole.page_count->supporting.get("decodedBytes")->as_u64(), ycbcr_bytes(256, 128));
        for (Status stop : {Status::Timeout, Status::Cancelled, Status::ResourceLimit}) {
            bool finished = false;
            for (std::uint64_t allowed = 0; allowed < 2000 && !finished; ++allowed) {
                control::ScanControl scan;
                testing::stop_after_checks(scan, allowed, stop);
                const scan::ReaderOutcome out = images::count_controlled(path, testing::without_deadline(scan), {});
                if (out.status == Status::Ok) {
                    finished = true;
                    continue;
                }
                // Comparing the whole outcome also rules out a page count or a second message
                // beside the stop.
                ASSERT_EQ(out, (scan::ReaderOutcome{std::nullopt, stop, {"Image processing stopped"}}))
                    << "after " << allowed << ": " << first_message(out);
            }
            EXPECT_TRUE(finished);
        }
    });
}

// Lets the scan run until the `at`-th stop test made while a parser works on
// `path` (never with 0), then moves the clock an hour on: past the deadline of
// the document being read, which times out where it stands, as it would on
// a slow volume.
class DeadlineAt final : public control::StopProbe {
public:
    DeadlineAt(const control::ScanControl& scan, std::string path, std::uint64_t at, testing::ScopedFakeClock& clock)
        : scan_(scan), path_(std::move(path)), at_(at), clock_(clock) {}
    // Returns no status in any case: the probe only moves the clock, and the timeout then comes
    // from the ordinary deadline test. seen_ goes up only when this thread is working on path_, as
    // the conditions are evaluated from left to right. It is compared after the increment, so it
    // starts at 1 and an at_ of 0 never matches, and a given count is met once.
    std::optional<scan::Status> consult() override {
        const auto activities = scan_.progress().activities;
        const auto mine = activities.find(std::this_thread::get_id());
        if (mine != activities.end() && mine->second.path == path_ && ++seen_ == at_) clock_.advance(std::chrono::hours(1));
        return std::nullopt;
    }
    std::uint64_t seen() const { return seen_; }

private:
    const control::ScanControl scan_;
    const std::string path_;
    const std::uint64_t at_;
    // Held by reference, so the clock has to outlive the probe.
    testing::ScopedFakeClock& clock_;
    // Atomic because consult() may be called from a parser's thread while the test reads the count
    // from its own.
    std::atomic<std::uint64_t> seen_{0};
};

TEST(TiffPages, DeadlineInsideAnOldStyleJpegStripKeepsEveryRecord) {
    testing::TempDir dir;
    dir.write("notes.txt", "one line\n");
    dir.write("photo.png", iw::png(png_of(3, 2)));
    const OldStyleJpeg tiff = old_style_jpeg_tiff(640, 480);
    dir.write("scan.tif", tiff.bytes);
    // What one scan leaves behind, keyed by relative path so that each document's outcome can be
    // looked up whatever order the records came in.
    struct Run {
        std::map<std::string, scan::FileRecord> records;
        bool finished = false;
        std::uint64_t tiff_checks = 0;  // stop tests made while the TIFF was read
    };
    // With one parser the documents are read one at a time.
    auto run = [&](std::uint64_t deadline_at) {
        // Declared before the options and the probe, so it is destroyed after both of them; the
        // probe refers to it.
        testing::ScopedFakeClock clock;
        scan::ScanOptions options;
        options.concurrency = 1;
        // The probe's jump of one hour is far beyond these 60 seconds, so the next deadline test
        // after it must time out.
        options.file_timeout = control::Duration::from_secs(60);
        // The probe is kept here as well as attached, because its count is read after the scan has
        // ended.
        auto probe = std::make_shared<DeadlineAt>(options.control, "scan.tif", deadline_at, clock);
        EXPECT_TRUE(options.control.attach(probe));
        Run r;
        r.finished = scan::scan_in_process(dir.path(), std::nullopt, std::nullopt, options,
                                           [&](const scan::FileRecord& record) -> Result<void, scan::Error> {
                                               r.records[record.relative_path] = record;
                                               return {};
                                           })
                         .ok();
        r.tiff_checks = probe->seen();
        return r;
    };
    testing::in_child([&] {
        // With 0 the clock never jumps. This run shows that all is well without a deadline and
        // counts the stop tests, from which the middle one is chosen.
        const Run whole = run(0);
        ASSERT_TRUE(whole.finished);
        ASSERT_EQ(whole.records.at("scan.tif").status, Status::Ok);
        // libtiff's codec reads the data 2 KiB at a time, one stop test per
        // read: when those reads are more than half of the file's stop
        // tests, the middle one falls among them.
        ASSERT_GT(tiff.strip_bytes / 2048, whole.tiff_checks / 2);
        // A new run over the same directory, with its own clock and options, repeats the same work
        // up to the chosen test.
        const Run stopped = run(whole.tiff_checks / 2);
        ASSERT_TRUE(stopped.finished);
        // A timeout in one document neither ends the scan nor costs a record.
        ASSERT_EQ(stopped.records.size(), 3u);
        EXPECT_EQ(stopped.records.at("scan.tif").status, Status::Timeout);
        // The reader's own message comes first, followed by the one for the document's stop.
        EXPECT_EQ(stopped.records.at("scan.tif").warnings,
                  (std::vector<std::string>{"Image processing stopped", "Document work stopped: Timeout"}));
        EXPECT_FALSE(stopped.records.at("scan.tif").page_count);
        // The jump counts only against the document being read at that moment; the other two must
        // come out as if nothing had happened.
        EXPECT_EQ(stopped.records.at("notes.txt").status, Status::Ok);
        EXPECT_EQ(stopped.records.at("photo.png").status, Status::Ok);
    });
}

// ---------------------------------------------------------------- cross-check with libtiff's own tool

TEST(TiffPages, DirectoryCountsAgreeWithTiffinfo) {
    // The comparison needs the external tool, and ASSERT makes its absence a failure and not a
    // silent pass.
    ASSERT_TRUE(testing::installed("tiffinfo", "libtiff-tools"));
    iw::TiffPage with_thumbnail = page();
    with_thumbnail.sub_ifd = true;
    // The second file has four directories but only two counted pages. It is mainDirectories that
    // is compared, which includes reduced images and masks, while a SubIFD must appear in neither
    // number.
    const std::vector<iw::TiffSpec> specs = {
        tiff_of({page(2), page(2), page(2)}),
        tiff_of({page(0), page(1), page(4), page()}, true),
        tiff_of({with_thumbnail, page()}, false, true),
    };
    testing::TempDir dir;
    for (const iw::TiffSpec& spec : specs) {
        const auto path = dir.write("x.tif", iw::tiff(spec));
        const scan::ReaderOutcome out = images::count_controlled(path, unlimited(), {});
        ASSERT_EQ(out.status, Status::Ok) << first_message(out);
        // pclose is the deleter, so the pipe is closed on every way out, a failed assertion
        // included. The quotes keep a path with spaces as one argument, and error output is
        // dropped so that only the listing is read.
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("tiffinfo '" + path.string() + "' 2>/dev/null").c_str(), "r"),
                                                   pclose);
        ASSERT_TRUE(pipe);
        std::uint64_t directories = 0;
        char line[512];
        // tiffinfo prints one heading for each main directory, so counting the lines that begin
        // with it gives a number obtained independently of the reader under test.
        while (std::fgets(line, sizeof line, pipe.get()))
            if (std::string_view(line).rfind("=== TIFF directory ", 0) == 0) ++directories;  // SubIFDs are listed apart
        EXPECT_EQ(out.page_count->supporting.get("mainDirectories")->as_u64(), directories);
    }
}

}  // namespace
}  // namespace quillmere
