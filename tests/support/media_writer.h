// Media files built in code: WAV chunks, FLAC metadata blocks and ISO base
// media boxes, with every field under the test's control.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::testing::media {

// ---------------------------------------------------------------- WAV

// One RIFF chunk: identifier, little-endian size, payload, pad byte when odd
// (unless `pad` is false, as some writers leave it out of a last chunk).
std::string riff_chunk(std::string_view id, std::string_view payload, bool pad = true);
// A "fmt " payload of 16 bytes; byte rate and block align follow from the
// other fields unless given.
std::string wav_format(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                       std::optional<std::uint32_t> byte_rate = {}, std::optional<std::uint16_t> block_align = {});
// "RIFF" + size + "WAVE" + chunks; the RIFF size matches the file.
std::string wav_file(std::string_view chunks);
// A PCM file with `data_bytes` zero bytes of samples.
std::string wav(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, std::uint64_t data_bytes);
// A WAV as ffmpeg writes it to a pipe: RIFF and data sizes left at "unknown"
// (0xFFFFFFFF), the format and LIST INFO chunks (ISFT "Lavf60.16.100")
// filled in, then `data_bytes` zero bytes of 16-bit PCM samples.
std::string wav_streamed(std::uint16_t channels, std::uint32_t rate, std::uint64_t data_bytes);

// ---------------------------------------------------------------- FLAC

struct FlacBlock {
    std::uint8_t type = 1;  // 1 PADDING, 4 VORBIS_COMMENT, ...
    std::string data;
};
// A 34-byte STREAMINFO payload with the sample rate and total samples.
std::string flac_streaminfo(std::uint32_t rate, std::uint64_t samples);
// "fLaC", STREAMINFO, the further blocks (the last one flagged), then the
// audio payload.
std::string flac(std::uint32_t rate, std::uint64_t samples, const std::vector<FlacBlock>& blocks = {},
                 std::string_view payload = std::string_view("\xFF\xF8\x00\x00", 4));

// ---------------------------------------------------------------- ISO base media

// A box with a 32-bit size (or a 64-bit one when `wide`).
std::string box(std::string_view type, std::string_view payload, bool wide = false);
std::string mvhd(int version, std::uint32_t timescale, std::uint64_t duration);
std::string tkhd(int version);
std::string hdlr(std::string_view handler);
// "trak" with a track header and media holding one handler.
std::string trak(std::string_view handler = "soun");
// ftyp, moov (mvhd + one track), mdat with a few payload bytes.
std::string movie(std::uint32_t timescale, std::uint64_t duration, int version = 0);
// A movie in ffmpeg's order: ftyp (isom, minor version 512, isom iso2 mp41),
// an empty free box, mdat with `payload` bytes, then moov.
std::string movie_moov_last(std::uint32_t timescale, std::uint64_t duration, std::size_t payload = 64);

}  // namespace quillmere::testing::media
