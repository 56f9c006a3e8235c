// Image files built in code for tests, seeds and benchmarks: PNG and BMP by
// hand (so that odd chunks and headers can be placed exactly), JPEG, GIF and
// WebP through their libraries, animated WebP and TIFF by hand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::testing::image {

// ---------------------------------------------------------------- PNG

enum class PngColor : std::uint8_t { Gray = 0, Rgb = 2, Palette = 3, GrayAlpha = 4, Rgba = 6 };

struct PngSpec {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    PngColor color = PngColor::Rgba;
    int bit_depth = 8;
    bool interlaced = false;
    bool transparency = false;  // a tRNS chunk
    // "acTL" before the first IDAT (an animation), or after it (ignored).
    bool animation_before_data = false;
    bool animation_after_data = false;
    // Rows written into the image data (all when absent): fewer make the
    // data end early.
    std::optional<std::uint32_t> data_rows;
};

// A complete PNG file: a constant image, filter 0 on every row.
std::string png(const PngSpec& spec);
// One chunk with its length and CRC.
std::string png_chunk(std::string_view type, std::string_view data);

// ---------------------------------------------------------------- JPEG, GIF, WebP

// A baseline (or progressive) JPEG with 1 or 3 components.
std::string jpeg(std::uint32_t width, std::uint32_t height, int components = 3, bool progressive = false);

struct GifFrame {
    std::uint16_t left = 0, top = 0, width = 1, height = 1;
    bool interlaced = false;
};
// A GIF89a with a two-colour global palette and the given frames (none is
// allowed: the file then holds no image).
std::string gif(std::uint16_t screen_width, std::uint16_t screen_height, const std::vector<GifFrame>& frames);

// A lossless WebP still image.
std::string webp(std::uint32_t width, std::uint32_t height, bool alpha = false);
// An extended WebP with an ANIM chunk and `frames` ANMF frames, laid out as
// the animation tools write them. With `flag` cleared the VP8X header does
// not declare the animation; `still` appends a lossy "VP8 " still image
// after the frames.
struct WebpAnimation {
    int frames = 1;
    bool flag = true;
    bool still = false;
};
std::string webp_animated(std::uint32_t width, std::uint32_t height, const WebpAnimation& spec = {});
// A lossy WebP still image ("VP8 " chunk).
std::string webp_lossy(std::uint32_t width, std::uint32_t height);
// A RIFF chunk of a WebP file: identifier, little-endian size, payload, a
// pad byte when the size is odd.
std::string webp_chunk(std::string_view id, const std::string& payload);

// ---------------------------------------------------------------- BMP

struct BmpSpec {
    std::int32_t width = 1;
    std::int32_t height = 1;          // negative: top-down rows
    std::uint16_t bits = 24;          // 1, 4, 8 (palette), 16, 24, 32
    std::uint32_t compression = 0;    // 0 none, 1 RLE8, 2 RLE4, 3 bit fields, 6 bit fields with alpha
    std::uint32_t header_size = 40;   // 12, 40, 108, 124, ...
    std::uint32_t alpha_mask = 0;     // with header 108/124 and compression 3
    std::optional<std::uint32_t> data_offset;  // overrides the computed offset
    // RLE: the compressed pixel stream; otherwise rows are zero bytes.
    std::string rle;
};
std::string bmp(const BmpSpec& spec);

// ---------------------------------------------------------------- TIFF

// A raw directory entry (values as unsigned numbers of the type's width).
struct TiffEntry {
    std::uint16_t tag = 0;
    std::uint16_t type = 4;  // 1 BYTE, 3 SHORT, 4 LONG, 16 LONG8, ...
    std::vector<std::uint64_t> values;
};

struct TiffPage {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    std::uint16_t bits = 8;
    std::uint16_t samples = 1;
    bool planar = false;                  // one strip per sample plane
    bool deflate = false;                 // compression 8 instead of none
    std::uint32_t tile = 0;               // tile side (multiple of 16), 0 for strips
    std::optional<std::uint64_t> new_subfile_type;  // tag 254
    std::optional<std::uint64_t> old_subfile_type;  // tag 255
    bool sub_ifd = false;                 // a 1x1 SubIFD hangs off this page
    std::vector<TiffEntry> extra;         // further entries (sorted in with the rest)
    bool truncated_data = false;          // strip byte counts half of the data
};

struct TiffSpec {
    bool big_endian = false;
    bool bigtiff = false;
    std::vector<TiffPage> pages;
    bool loop = false;  // the last directory points back to the first
};

// Pages with the same layout share one copy of their (zero) pixel data.
std::string tiff(const TiffSpec& spec);

}  // namespace quillmere::testing::image
