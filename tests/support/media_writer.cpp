/*
 * Assembles small audio and movie files as byte strings from the inside out: payload builders
 * return the inner bytes, and riff_chunk, box and the header lambda in flac put a type and a
 * length in front. RIFF numbers go through append_le, FLAC and ISO base media numbers through
 * append_be. The functions for whole files join these pieces in file order, with filler in place
 * of real samples.
 */
#include "media_writer.h"

#include "byte_order.h"

namespace quillmere::testing::media {

namespace {
// The highest of the requested bytes goes first and bits above them are dropped: 0x12345 in 2
// bytes writes 23 45.
void append_be(std::string& s, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
}  // namespace

std::string riff_chunk(std::string_view id, std::string_view payload, bool pad) {
    std::string out(id);
    // The size leaves out the pad byte: a 3-byte payload states 3 but takes 12 bytes with header
    // and padding.
    append_le(out, payload.size(), 4);
    out += payload;
    if (pad && payload.size() % 2) out.push_back('\0');
    return out;
}

std::string wav_format(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                       std::optional<std::uint32_t> byte_rate, std::optional<std::uint16_t> block_align) {
    // Stereo at 16 bits gives 2 * 16 / 8 = 4, and at 44100 Hz a byte rate of 176400. A block align
    // passed in also feeds the default byte rate.
    const auto align = block_align.value_or(static_cast<std::uint16_t>(channels * bits / 8));
    std::string out;
    append_le(out, tag, 2);
    append_le(out, channels, 2);
    append_le(out, rate, 4);
    append_le(out, byte_rate.value_or(rate * align), 4);
    append_le(out, align, 2);
    append_le(out, bits, 2);
    return out;
}

std::string wav_file(std::string_view chunks) {
    std::string out = "RIFF";
    // The 4 counts "WAVE"; the "RIFF" identifier and the size field itself are not part of the
    // size.
    append_le(out, chunks.size() + 4, 4);
    out += "WAVE";
    out += chunks;
    return out;
}

std::string wav(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, std::uint64_t data_bytes) {
    return wav_file(riff_chunk("fmt ", wav_format(1, channels, rate, bits)) +
                    riff_chunk("data", std::string(static_cast<std::size_t>(data_bytes), '\0')));
}

std::string wav_streamed(std::uint16_t channels, std::uint32_t rate, std::uint64_t data_bytes) {
    std::string out = "RIFF";
    append_le(out, 0xFFFFFFFFu, 4);
    out += "WAVE";
    out += riff_chunk("fmt ", wav_format(1, channels, rate, 16));
    // The explicit lengths keep the NUL bytes inside the literals. The ISFT size 0x0E is 14, the
    // 13 characters of text and their terminator.
    out += riff_chunk("LIST", std::string("INFOISFT", 8) + std::string("\x0E\0\0\0", 4) +
                                  std::string("Lavf60.16.100\0", 14));
    // This header is written by hand because riff_chunk would fill in the true length.
    out += "data";
    append_le(out, 0xFFFFFFFFu, 4);
    out.append(static_cast<std::size_t>(data_bytes), '\0');
    return out;
}

std::string flac_streaminfo(std::uint32_t rate, std::uint64_t samples) {
    std::string out;
    append_be(out, 4096, 2);  // block sizes
    append_be(out, 4096, 2);
    append_be(out, 0, 3);     // frame sizes
    append_be(out, 0, 3);
    // 20 bits rate, 3 bits channels-1, 5 bits bits-1, 36 bits samples.
    const std::uint64_t packed = (std::uint64_t{rate} << 44) | (std::uint64_t{1} << 41) | (std::uint64_t{15} << 36) |
                                 (samples & ((std::uint64_t{1} << 36) - 1));
    append_be(out, packed, 8);
    out.append(16, '\0');  // MD5
    return out;
}

std::string flac(std::uint32_t rate, std::uint64_t samples, const std::vector<FlacBlock>& blocks,
                 std::string_view payload) {
    std::string out = "fLaC";
    auto header = [&](std::uint8_t type, bool last, std::size_t length) {
        out.push_back(static_cast<char>(type | (last ? 0x80 : 0)));
        append_be(out, length, 3);
    };
    const std::string info = flac_streaminfo(rate, samples);
    // With no further blocks, STREAMINFO is itself the last metadata block and carries the flag.
    header(0, blocks.empty(), info.size());
    out += info;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        header(blocks[i].type, i + 1 == blocks.size(), blocks[i].data.size());
        out += blocks[i].data;
    }
    out += payload;
    return out;
}

std::string box(std::string_view type, std::string_view payload, bool wide) {
    std::string out;
    if (wide) {
        // A 32-bit size of 1 says that the real size follows the type in 64 bits. The header then
        // takes 16 bytes, not 8, and the size includes it.
        append_be(out, 1, 4);
        out += type;
        append_be(out, payload.size() + 16, 8);
    } else {
        append_be(out, payload.size() + 8, 4);
        out += type;
    }
    out += payload;
    return out;
}

std::string mvhd(int version, std::uint32_t timescale, std::uint64_t duration) {
    std::string p;
    p.push_back(static_cast<char>(version));
    p.append(3, '\0');
    // Version 1 widens both times and the duration to 8 bytes while the timescale keeps 4, so the
    // box grows from 108 to 120 bytes. Version 0 keeps only the low 32 bits of the duration.
    if (version == 1) {
        append_be(p, 0, 8);  // creation
        append_be(p, 0, 8);  // modification
        append_be(p, timescale, 4);
        append_be(p, duration, 8);
    } else {
        append_be(p, 0, 4);
        append_be(p, 0, 4);
        append_be(p, timescale, 4);
        append_be(p, duration, 4);
    }
    p.append(80, '\0');  // rate, volume, matrix, next track id
    return box("mvhd", p);
}

std::string tkhd(int version) {
    std::string p;
    p.push_back(static_cast<char>(version));
    p.append(3, '\0');
    // Version 1 is 12 bytes longer because three fields, the two times and the duration, grow from
    // 4 to 8 bytes.
    p.append(version == 1 ? 92 : 80, '\0');
    return box("tkhd", p);
}

std::string hdlr(std::string_view handler) {
    std::string p(8, '\0');  // version, flags, pre-defined
    p += handler;
    p.append(12, '\0');
    p.push_back('\0');  // empty name
    return box("hdlr", p);
}

std::string trak(std::string_view handler) { return box("trak", tkhd(0) + box("mdia", hdlr(handler))); }

std::string movie(std::uint32_t timescale, std::uint64_t duration, int version) {
    return box("ftyp", std::string("isom\0\0\0\0isom", 12)) + box("moov", mvhd(version, timescale, duration) + trak()) +
           box("mdat", std::string(16, '\x55'));
}

std::string movie_moov_last(std::uint32_t timescale, std::uint64_t duration, std::size_t payload) {
    std::string ftyp("isom", 4);
    append_be(ftyp, 512, 4);
    ftyp += "isomiso2mp41";
    return box("ftyp", ftyp) + box("free", "") + box("mdat", std::string(payload, '\x55')) +
           box("moov", mvhd(0, timescale, duration) + trak());
}

}  // namespace quillmere::testing::media
