/*
 * Builds image files in memory and returns their bytes as strings. PNG, BMP and TIFF are assembled
 * field by field, so a spec can ask for headers that disagree with the data, while JPEG, GIF and
 * still WebP come from their libraries, and animated WebP wraps a library-made still in
 * handwritten chunks. Pixel content is constant or a simple pattern, since size and structure are
 * what a spec controls. PNG and TIFF share the zlib helper, and TIFF goes through a byte buffer
 * whose offsets are patched once their targets are known.
 */
#include "image_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <tuple>

#include <gif_lib.h>
#include <webp/encode.h>

#include <jpeglib.h>

#include "byte_order.h"

namespace quillmere::testing::image {

namespace {

// Appends the low `bytes` bytes of v, most significant first: 0x0102 in 4 bytes becomes 00 00 01
// 02. Higher bits are dropped.
void append_be(std::string& s, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Produces a zlib stream with its header and checksum, the form that both PNG's IDAT and TIFF's
// compression 8 hold. `size` goes in as the worst-case capacity and comes back as the real length,
// hence the final resize.
std::string deflate(const std::string& raw) {
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                  static_cast<uLong>(raw.size()), 6) != Z_OK)
        throw std::runtime_error("compress2 failed");
    out.resize(size);
    return out;
}

int png_channels(PngColor c) {
    switch (c) {
        case PngColor::Gray: return 1;
        case PngColor::Rgb: return 3;
        // A palette pixel is a single index; its colours live in PLTE.
        case PngColor::Palette: return 1;
        case PngColor::GrayAlpha: return 2;
        case PngColor::Rgba: return 4;
    }
    return 1;
}

// Rows of one (sub)image: a filter byte and zero samples each.
void png_rows(std::string& raw, std::uint64_t width, std::uint64_t height, std::uint64_t bits_per_pixel) {
    // An empty interlace pass contributes no bytes at all, not even filter bytes.
    if (width == 0 || height == 0) return;
    // Rows are rounded up to whole bytes: 3 pixels of 1 bit take 1 byte, so two such rows append 4
    // bytes with their filter bytes.
    const std::uint64_t row = (width * bits_per_pixel + 7) / 8;
    raw.append(static_cast<std::size_t>(height * (row + 1)), '\0');
}

}  // namespace

std::string png_chunk(std::string_view type, std::string_view data) {
    std::string out;
    // The length counts the data alone, while the CRC below covers type and data but not the
    // length.
    append_be(out, data.size(), 4);
    std::string body(type);
    body.append(data);
    out += body;
    append_be(out, crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())), 4);
    return out;
}

std::string png(const PngSpec& spec) {
    std::string out("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    append_be(ihdr, spec.width, 4);
    append_be(ihdr, spec.height, 4);
    ihdr.push_back(static_cast<char>(spec.bit_depth));
    ihdr.push_back(static_cast<char>(spec.color));
    // The compression and filter methods, for which PNG defines only 0.
    ihdr.append(2, '\0');
    ihdr.push_back(spec.interlaced ? 1 : 0);
    out += png_chunk("IHDR", ihdr);
    std::string actl;
    append_be(actl, 2, 4);  // frames
    append_be(actl, 0, 4);  // plays
    if (spec.animation_before_data) out += png_chunk("acTL", actl);
    // Two identical grey entries of three bytes; the zero samples refer to the first one.
    if (spec.color == PngColor::Palette) out += png_chunk("PLTE", std::string(6, '\x40'));
    // The layout depends on the colour type: one alpha byte for the first palette entry, one
    // 16-bit sample for grey, three 16-bit samples for RGB.
    if (spec.transparency) {
        if (spec.color == PngColor::Palette) out += png_chunk("tRNS", std::string(1, '\0'));
        else if (spec.color == PngColor::Gray) out += png_chunk("tRNS", std::string(2, '\0'));
        else out += png_chunk("tRNS", std::string(6, '\0'));
    }
    const std::uint64_t bpp = static_cast<std::uint64_t>(png_channels(spec.color)) * spec.bit_depth;
    std::string raw;
    if (!spec.interlaced) {
        // data_rows shortens the data but not the height in IHDR, which is what makes the image
        // end early. The interlaced branch does not consult it.
        png_rows(raw, spec.width, spec.data_rows.value_or(spec.height), bpp);
    } else {
        // Adam7 start positions and steps for the seven passes. A pass has as many columns as
        // there are steps from its start within the width, rounded up: in the second pass (start
        // 4, step 8) a width of 5 gives (5 - 4 + 7) / 8 = 1 column and a width of 4 gives none.
        static constexpr int kX[7] = {0, 4, 0, 2, 0, 1, 0}, kY[7] = {0, 0, 4, 0, 2, 0, 1};
        static constexpr int kDx[7] = {8, 8, 4, 4, 2, 2, 1}, kDy[7] = {8, 8, 8, 4, 4, 2, 2};
        for (int p = 0; p < 7; ++p) {
            const std::uint64_t w = spec.width > static_cast<std::uint32_t>(kX[p]) ? (spec.width - kX[p] + kDx[p] - 1) / kDx[p] : 0;
            const std::uint64_t h = spec.height > static_cast<std::uint32_t>(kY[p]) ? (spec.height - kY[p] + kDy[p] - 1) / kDy[p] : 0;
            png_rows(raw, w, h, bpp);
        }
    }
    out += png_chunk("IDAT", deflate(raw));
    if (spec.animation_after_data) out += png_chunk("acTL", actl);
    out += png_chunk("IEND", "");
    return out;
}

std::string jpeg(std::uint32_t width, std::uint32_t height, int components, bool progressive) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    // The standard handler exits the process on a fatal libjpeg error, so such errors do not come
    // back as exceptions.
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // With a null buffer libjpeg allocates and grows the memory itself; it belongs to this
    // function afterwards and is freed once copied.
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = components;
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // Reads in_color_space, so that must be set first; quality and progression come after because
    // this call resets them.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 75, TRUE);
    if (progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<unsigned char> row(static_cast<std::size_t>(width) * components);
    for (std::uint32_t y = 0; y < height; ++y) {
        // Varies along and between rows, so the encoder gets more than a flat image.
        for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<unsigned char>((i + y) * 7);
        JSAMPROW line = row.data();
        jpeg_write_scanlines(&cinfo, &line, 1);
    }
    // Flushes the remaining output and settles `buffer` and `size`, so both are read only after
    // it.
    jpeg_finish_compress(&cinfo);
    std::string out(reinterpret_cast<char*>(buffer), size);
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return out;
}

namespace {
// Output callback for giflib: UserData is the string handed to EGifOpen. Returning the full length
// reports success; a smaller count would be taken as a write error.
int gif_write(GifFileType* gif, const GifByteType* data, int length) {
    static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    return length;
}
}  // namespace

std::string gif(std::uint16_t screen_width, std::uint16_t screen_height, const std::vector<GifFrame>& frames) {
    std::string out;
    int error = 0;
    GifFileType* g = EGifOpen(&out, gif_write, &error);
    if (!g) throw std::runtime_error("EGifOpen failed");
    // Graphics control extensions belong to GIF89a, so the version is fixed before the header is
    // written.
    EGifSetGifVersion(g, true);
    GifColorType colors[2] = {{0, 0, 0}, {255, 255, 255}};
    ColorMapObject* map = GifMakeMapObject(2, colors);
    EGifPutScreenDesc(g, screen_width, screen_height, 1, 0, map);
    for (const GifFrame& f : frames) {
        GifByteType gce[4] = {0, 10, 0, 0};  // a 100 ms delay, no transparency
        // A graphics control extension applies to the image that follows, so it precedes the
        // frame's descriptor.
        EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, gce);
        // The null colour map makes the frame use the global palette.
        EGifPutImageDesc(g, f.left, f.top, f.width, f.height, f.interlaced, nullptr);
        std::vector<GifPixelType> line(f.width);
        for (int y = 0; y < f.height; ++y) {
            // A checkerboard of the two palette indices.
            for (int x = 0; x < f.width; ++x) line[static_cast<std::size_t>(x)] = static_cast<GifPixelType>((x + y) & 1);
            EGifPutLine(g, line.data(), f.width);
        }
    }
    // Writes the trailer and frees the handle, so `out` is complete only after this. The library
    // keeps its own copy of the colour map, which is why ours is freed separately.
    EGifCloseFile(g, &error);
    GifFreeMapObject(map);
    return out;
}

std::string webp(std::uint32_t width, std::uint32_t height, bool alpha) {
    const int channels = alpha ? 4 : 3;
    // With alpha, the alpha byte is 0x80 too, so the image is truly translucent and the encoder
    // has a reason to keep the channel.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * channels, 0x80);
    std::uint8_t* encoded = nullptr;
    const int stride = static_cast<int>(width) * channels;
    const std::size_t size = alpha ? WebPEncodeLosslessRGBA(pixels.data(), static_cast<int>(width), static_cast<int>(height), stride, &encoded)
                                   : WebPEncodeLosslessRGB(pixels.data(), static_cast<int>(width), static_cast<int>(height), stride, &encoded);
    // The encoder reports failure as size 0. On success it has allocated `encoded`, which must go
    // back through WebPFree.
    if (size == 0) throw std::runtime_error("WebP encoding failed");
    std::string out(reinterpret_cast<char*>(encoded), size);
    WebPFree(encoded);
    return out;
}

std::string webp_lossy(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3, 0x80);
    std::uint8_t* encoded = nullptr;
    const std::size_t size = WebPEncodeRGB(pixels.data(), static_cast<int>(width), static_cast<int>(height),
                                           static_cast<int>(width) * 3, 75.0f, &encoded);
    if (size == 0) throw std::runtime_error("WebP encoding failed");
    std::string out(reinterpret_cast<char*>(encoded), size);
    WebPFree(encoded);
    return out;
}

std::string webp_chunk(std::string_view id, const std::string& payload) {
    std::string c(id);
    // The stored size leaves out the pad byte: a 3-byte payload is recorded as 3 but the chunk
    // takes 4 + 4 + 3 + 1 = 12 bytes.
    append_le(c, payload.size(), 4);
    c += payload;
    if (payload.size() % 2) c.push_back('\0');
    return c;
}

std::string webp_animated(std::uint32_t width, std::uint32_t height, const WebpAnimation& spec) {
    // The still image's VP8L chunk becomes each frame's payload.
    const std::string still = webp(width, height);
    // Drops "RIFF", the file size and "WEBP" (12 bytes). What remains already has its own chunk
    // header and padding, so it can be nested as it is.
    const std::string frame_data = still.substr(12);
    std::string vp8x;
    vp8x.push_back(spec.flag ? 0x02 : 0x00);  // bit 1: animation
    vp8x.append(3, '\0');
    // Canvas and frame sizes are stored minus one in 24 bits, so a width of 1 is written as 0.
    append_le(vp8x, width - 1, 3);
    append_le(vp8x, height - 1, 3);
    std::string anim(4, '\xFF');  // background colour
    append_le(anim, 0, 2);         // loop forever
    std::string frames;
    for (int i = 0; i < spec.frames; ++i) {
        std::string anmf;
        // Frame header: x, y, width minus one, height minus one and duration in milliseconds,
        // three bytes each, then a flags byte.
        append_le(anmf, 0, 3);
        append_le(anmf, 0, 3);
        append_le(anmf, width - 1, 3);
        append_le(anmf, height - 1, 3);
        append_le(anmf, 100, 3);
        anmf.push_back('\0');
        anmf += frame_data;
        frames += webp_chunk("ANMF", anmf);
    }
    std::string body = "WEBP" + webp_chunk("VP8X", vp8x) + webp_chunk("ANIM", anim) + frames;
    if (spec.still) body += webp_lossy(width, height).substr(12);
    std::string out = "RIFF";
    // The RIFF size counts from "WEBP" on, without the 8 bytes of "RIFF" and the size itself.
    append_le(out, body.size(), 4);
    return out + body;
}

std::string bmp(const BmpSpec& spec) {
    const bool palette = spec.bits <= 8;
    // A full palette for the depth: 2, 16 or 256 entries for 1, 4 or 8 bits.
    const std::uint32_t colors = palette ? (1u << spec.bits) : 0;
    // The 12-byte header goes with 3-byte palette entries; later headers add a reserved fourth
    // byte.
    const std::uint32_t entry = spec.header_size == 12 ? 3 : 4;
    // A 40-byte header has no room for colour masks, so they follow it: three for compression 3,
    // four with alpha for 6. Longer headers carry them inside.
    const bool masks_after = spec.header_size == 40 && (spec.compression == 3 || spec.compression == 6);
    const std::uint32_t mask_bytes = masks_after ? (spec.compression == 6 ? 16 : 12) : 0;
    // The pixels follow the palette; `data_offset` only changes what the header says.
    const std::uint32_t natural = 14 + spec.header_size + mask_bytes + colors * entry;
    // For 8 bits and a 40-byte header the computed offset is 14 + 40 + 256 * 4 = 1078.
    const std::uint32_t offset = spec.data_offset.value_or(natural);
    std::string pixels;
    if (spec.compression == 1 || spec.compression == 2) {
        pixels = spec.rle;
    } else {
        const std::uint64_t width = static_cast<std::uint64_t>(spec.width < 0 ? -spec.width : spec.width);
        // A negative height only marks top-down rows, so its magnitude gives the row count;
        // widening before the negation keeps the lowest 32-bit value from overflowing.
        const std::uint64_t height = static_cast<std::uint64_t>(spec.height < 0 ? -static_cast<std::int64_t>(spec.height) : spec.height);
        // Rows are padded to 4 bytes: 3 pixels of 24 bits are 72 bits, and (72 + 31) / 32 * 4
        // gives 12 bytes.
        const std::uint64_t row = ((width * spec.bits + 31) / 32) * 4;
        pixels.assign(static_cast<std::size_t>(row * height), '\x11');
    }
    std::string out = "BM";
    // The file size follows the stated offset, so an overriding data_offset changes this field
    // too.
    append_le(out, offset + pixels.size(), 4);
    append_le(out, 0, 4);
    append_le(out, offset, 4);
    std::string header;
    append_le(header, spec.header_size, 4);
    if (spec.header_size == 12) {
        append_le(header, static_cast<std::uint16_t>(spec.width), 2);
        append_le(header, static_cast<std::uint16_t>(spec.height), 2);
        append_le(header, 1, 2);
        append_le(header, spec.bits, 2);
    } else {
        append_le(header, static_cast<std::uint32_t>(spec.width), 4);
        append_le(header, static_cast<std::uint32_t>(spec.height), 4);
        append_le(header, 1, 2);
        append_le(header, spec.bits, 2);
        append_le(header, spec.compression, 4);
        append_le(header, pixels.size(), 4);
        append_le(header, 2835, 4);
        append_le(header, 2835, 4);
        append_le(header, 0, 4);  // all colours of the depth
        append_le(header, 0, 4);
        // 5-6-5 masks for 16 bits, otherwise one byte per channel. They are written only where the
        // header has or is followed by mask fields.
        const std::uint32_t red = spec.bits == 16 ? 0xF800 : 0x00FF0000;
        const std::uint32_t green = spec.bits == 16 ? 0x07E0 : 0x0000FF00;
        const std::uint32_t blue = spec.bits == 16 ? 0x001F : 0x000000FF;
        if (spec.header_size > 40) {
            append_le(header, red, 4);
            append_le(header, green, 4);
            append_le(header, blue, 4);
            append_le(header, spec.alpha_mask, 4);
        }
        // Zero-fills the remaining fields up to the declared size. The trailing masks must come
        // after this, or the resize would cut them off again.
        header.resize(spec.header_size, '\0');
        if (masks_after) {
            append_le(header, red, 4);
            append_le(header, green, 4);
            append_le(header, blue, 4);
            if (spec.compression == 6) append_le(header, spec.alpha_mask, 4);
        }
    }
    out += header;
    for (std::uint32_t i = 0; i < colors; ++i) {
        // A grey ramp: entry i has the value i in all three channels.
        out.append(3, static_cast<char>(i));
        if (entry == 4) out.push_back('\0');
    }
    out.resize(natural, '\0');
    return out + pixels;
}

// ---------------------------------------------------------------- TIFF

namespace {

// Collects the file in `out`, whose length is also the file offset of the next byte written.
// Values can therefore be placed now and the offsets pointing to them patched later.
class TiffBytes {
public:
    TiffBytes(bool big_endian, bool bigtiff) : be_(big_endian), big_(bigtiff) {}

    void put(std::uint64_t v, int bytes) {
        if (be_) append_be(out, v, bytes);
        else append_le(out, v, bytes);
    }
    // Overwrites bytes that already exist, in the file's byte order; `at + bytes` must lie within
    // `out`.
    void patch(std::size_t at, std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            const int shift = be_ ? 8 * (bytes - 1 - i) : 8 * i;
            out[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> shift) & 0xFF);
        }
    }
    // Width of an offset, of an entry's value count and of its inline value field.
    int word() const { return big_ ? 8 : 4; }

    static int type_size(std::uint16_t type) {
        switch (type) {
            case 1: case 2: case 6: case 7: return 1;
            case 3: case 8: return 2;
            case 4: case 9: case 11: case 13: return 4;
            // The 8-byte types, such as RATIONAL, DOUBLE and LONG8; unknown types land here as
            // well.
            default: return 8;
        }
    }

    // Writes a directory of `entries` at the end; returns the offset of its
    // next-directory field.
    std::size_t directory(std::vector<TiffEntry> entries) {
        // TIFF wants the entries of a directory in ascending tag order, so callers may pass them
        // in any order.
        std::sort(entries.begin(), entries.end(), [](const TiffEntry& a, const TiffEntry& b) { return a.tag < b.tag; });
        const std::size_t start = out.size();
        const std::size_t entry_size = big_ ? 20 : 12;
        const std::size_t count_size = big_ ? 8 : 2;
        // Where values too long for their entry will start, just past the next-directory field. A
        // classic directory at offset 8 with 10 entries gives 8 + 2 + 120 + 4 = 134.
        std::size_t extra = start + count_size + entries.size() * entry_size + static_cast<std::size_t>(word());
        std::string tail;
        put(entries.size(), static_cast<int>(count_size));
        for (const TiffEntry& e : entries) {
            put(e.tag, 2);
            put(e.type, 2);
            put(e.values.size(), word());
            const int size = type_size(e.type);
            const std::size_t bytes = e.values.size() * static_cast<std::size_t>(size);
            // Values that fit stand in the entry itself, padded with zeros behind them. Three
            // SHORTs take 6 bytes: inline in BigTIFF, but moved to the tail in a classic file.
            if (bytes <= static_cast<std::size_t>(word())) {
                const std::size_t at = out.size();
                for (std::uint64_t v : e.values) put(v, size);
                out.resize(at + static_cast<std::size_t>(word()), '\0');
            } else {
                put(extra + tail.size(), word());
                // put() writes to `out`, so the tail takes its place for a moment to receive the
                // values in the right byte order.
                std::swap(out, tail);
                for (std::uint64_t v : e.values) put(v, size);
                std::swap(out, tail);
                // Keeps the next value, and whatever follows the directory, on an even offset.
                if (tail.size() % 2) tail.push_back('\0');
            }
        }
        const std::size_t next = out.size();
        // Zero ends the chain; the caller patches this field when another directory follows.
        put(0, word());
        out += tail;
        return next;
    }

    std::string out;

private:
    bool be_;
    bool big_;
};

}  // namespace

std::string tiff(const TiffSpec& spec) {
    TiffBytes t(spec.big_endian, spec.bigtiff);
    t.out = spec.big_endian ? "MM" : "II";
    std::size_t first_field = 0;
    if (spec.bigtiff) {
        // BigTIFF header: version 43, an offset size of 8, a reserved zero, then the 8-byte offset
        // of the first directory. The classic header has just version 42 and a 4-byte offset.
        t.put(43, 2);
        t.put(8, 2);
        t.put(0, 2);
        first_field = t.out.size();
        t.put(0, 8);
    } else {
        t.put(42, 2);
        first_field = t.out.size();
        t.put(0, 4);
    }
    const std::uint16_t offset_type = spec.bigtiff ? 16 : 4;
    // Pixel data by layout, written once.
    std::map<std::tuple<std::uint64_t, bool, bool>, std::pair<std::uint64_t, std::uint64_t>> shared;
    // Returns the offset and stated byte count of a block of zeros, appending it on first use. The
    // content depends on nothing but the key, so equal requests can share it.
    auto data_for = [&](std::uint64_t raw_bytes, bool deflated, bool truncated) {
        auto key = std::make_tuple(raw_bytes, deflated, truncated);
        auto it = shared.find(key);
        if (it != shared.end()) return it->second;
        std::string bytes(static_cast<std::size_t>(raw_bytes), '\0');
        if (deflated) bytes = deflate(bytes);
        const std::uint64_t at = t.out.size();
        t.out += bytes;
        if (t.out.size() % 2) t.out.push_back('\0');
        // Only the stated count is halved: a 100-byte block is reported as 50 while its 100 bytes
        // stay in the file.
        auto placed = std::make_pair(at, truncated ? bytes.size() / 2 : bytes.size());
        shared.emplace(key, placed);
        return placed;
    };
    auto image_entries = [&](const TiffPage& p) {
        std::vector<TiffEntry> e;
        e.push_back({256, 4, {p.width}});
        e.push_back({257, 4, {p.height}});
        // BitsPerSample holds one value per sample, so RGB has three and may need the directory's
        // tail.
        e.push_back({258, 3, std::vector<std::uint64_t>(p.samples, p.bits)});
        e.push_back({259, 3, {p.deflate ? 8u : 1u}});
        e.push_back({262, 3, {p.samples >= 3 ? 2u : 1u}});
        e.push_back({277, 3, {p.samples}});
        if (p.samples > 1) e.push_back({284, 3, {p.planar ? 2u : 1u}});
        // Three planar samples give three chunks of one sample each; interleaved, they give one
        // chunk with three samples per pixel.
        const std::uint64_t planes = p.planar ? p.samples : 1;
        const std::uint64_t samples_per_chunk = p.planar ? 1 : p.samples;
        std::vector<std::uint64_t> offsets, counts;
        if (p.tile) {
            // Partial tiles at the edges count as whole ones: a width of 100 with 64-pixel tiles
            // needs 2 across.
            const std::uint64_t across = (p.width + p.tile - 1) / p.tile, down = (p.height + p.tile - 1) / p.tile;
            // Each tile row is rounded up to bytes before multiplying: side 16 with three
            // interleaved 8-bit samples is 48 * 16 = 768 bytes.
            const std::uint64_t bytes = (std::uint64_t{p.tile} * samples_per_chunk * p.bits + 7) / 8 * p.tile;
            for (std::uint64_t i = 0; i < across * down * planes; ++i) {
                auto [at, n] = data_for(bytes, p.deflate, p.truncated_data);
                offsets.push_back(at);
                counts.push_back(n);
            }
            e.push_back({322, 4, {p.tile}});
            e.push_back({323, 4, {p.tile}});
            e.push_back({324, offset_type, offsets});
            e.push_back({325, offset_type, counts});
        } else {
            // One strip covers the full height of a plane, which is why RowsPerStrip below equals
            // the height.
            const std::uint64_t bytes = (std::uint64_t{p.width} * samples_per_chunk * p.bits + 7) / 8 * p.height;
            for (std::uint64_t i = 0; i < planes; ++i) {
                auto [at, n] = data_for(bytes, p.deflate, p.truncated_data);
                offsets.push_back(at);
                counts.push_back(n);
            }
            e.push_back({273, offset_type, offsets});
            e.push_back({278, 4, {p.height}});
            e.push_back({279, offset_type, counts});
        }
        return e;
    };

    std::vector<std::size_t> next_fields;
    std::vector<std::uint64_t> starts;
    std::size_t previous = first_field;
    for (const TiffPage& p : spec.pages) {
        // Appends the pixel data as a side effect, so it has to run before the directory's offset
        // is taken.
        std::vector<TiffEntry> entries = image_entries(p);
        if (p.new_subfile_type) entries.push_back({254, 4, {*p.new_subfile_type}});
        if (p.old_subfile_type) entries.push_back({255, 3, {*p.old_subfile_type}});
        if (p.sub_ifd) {
            TiffPage thumb;
            // The sub-directory is written before its page's, so its offset is known for tag 330.
            // Its next field stays zero, keeping it out of the page chain.
            std::vector<TiffEntry> sub = image_entries(thumb);
            const std::uint64_t sub_at = t.out.size();
            t.directory(sub);
            entries.push_back({330, static_cast<std::uint16_t>(spec.bigtiff ? 18 : 13), {sub_at}});
        }
        for (const TiffEntry& extra : p.extra) {
            // An extra entry replaces the generated one with the same tag, so a page can override
            // any field; of two extras with one tag the later wins.
            entries.erase(std::remove_if(entries.begin(), entries.end(),
                                         [&](const TiffEntry& e) { return e.tag == extra.tag; }),
                          entries.end());
            entries.push_back(extra);
        }
        const std::uint64_t at = t.out.size();
        starts.push_back(at);
        // Links this directory from the header or from the page before. Without pages the header's
        // offset stays 0.
        t.patch(previous, at, t.word());
        previous = t.directory(entries);
    }
    // The last next-directory field normally stays zero; here it leads back to the first page,
    // which for a single page means itself.
    if (spec.loop && !starts.empty()) t.patch(previous, starts.front(), t.word());
    return t.out;
}

}  // namespace quillmere::testing::image
