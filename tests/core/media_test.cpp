/*
 * Checks which duration media::count_controlled states for WAV, FLAC and ISO base media files, and
 * with which status and message it declines the rest. Most tests build the bytes in memory with
 * the media_writer helpers, and `measure` writes them to a temporary file and runs the counter
 * without a deadline. Others work below that level, on the ranged reader, the conversion to
 * milliseconds and the JSON record with its validation. The last test compares stored fixtures
 * with what soxi and ffprobe report. Messages are compared word for word, so a change of wording
 * has to be made here too.
 */
#include "media.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/installed.h"
#include "support/media_writer.h"
#include "support/stops.h"
#include "support/temp_dir.h"

namespace quillmere {
namespace {

using media::MediaMetrics;
using scan::Status;
namespace mw = testing::media;

// A new control for each call, so no stop carries over, and no deadline, so a slow machine cannot
// turn a result into Timeout.
control::WorkControl unlimited() { return testing::without_deadline(control::ScanControl()); }

// The extension in `name` picks the parser, so the same bytes can end differently under another
// name. The outcome is complete before the directory goes out of scope.
media::MediaOutcome measure(const std::string& name, const std::string& bytes) {
    testing::TempDir dir;
    return media::count_controlled(dir.write(name, bytes), unlimited());
}

// Wraps the given boxes in a minimal movie. Passing a tail replaces the default mdat, which
// matters because a movie without a filled mdat is refused as having no payload.
std::string mp4(const std::string& moov_children, const std::string& tail = mw::box("mdat", "xy")) {
    return mw::box("ftyp", "isom") + mw::box("moov", moov_children) + tail;
}

// Big-endian, as box sizes are stored: 64 becomes the bytes 00 00 00 40. Used to write box headers
// whose size does not match what follows.
std::string be32(std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

TEST(MediaSupports, ExtensionsIgnoreAsciiCaseOnly) {
    for (const char* yes : {"song.WAV", "a.flac", "b.Mp4", "c.m4v", "d.m4a", "e.mov", "f.mp3", "g.aac", "h.aiff",
                            "i.aif", "j.ogg", "k.opus", "l.wma", "m.avi", "n.wmv", "o.mpeg", "p.mpg", "q.mkv",
                            "r.webm", "dir.x/s.wav"})
        EXPECT_TRUE(media::supports(yes)) << yes;
    // A leading dot alone is no extension, and letters outside ASCII never match. The split
    // literal keeps the hex escape from swallowing the characters 4a after it.
    for (const char* no : {"wav", ".wav", "a.wav.txt", "a.wave", "a.w\xC3\xA1v", "a.m\xFF" "4a", "a."})
        EXPECT_FALSE(media::supports(no)) << no;
}

TEST(MediaDuration, DeclaredTimelines) {
    const std::string odd_chunk = mw::riff_chunk("LIST", "abc");  // padded to four bytes
    // The times follow from the headers. song.WAV: 176,400 bytes at 4 bytes a frame are 44,100
    // frames, or 1000 ms. short.wav: 47 frames at 48,000 Hz are 0.98 ms, cut to 0.
    // all-ones-v1.mp4: 4,294,967,295 units at 600 a second are exactly 7,158,278,825 ms. In that
    // version 1 header the value is an ordinary duration; the same value without the version
    // argument is refused as unknown in the next test.
    struct Case {
        const char* name;
        std::string bytes;
        const char* container;
        const char* method;
        std::uint64_t ms;
    } cases[] = {
        {"song.WAV", mw::wav(2, 44100, 16, 176400), "wav", "pcm-sample-frames", 1000},
        {"short.wav", mw::wav(1, 48000, 16, 94), "wav", "pcm-sample-frames", 0},  // 47 frames
        {"float.wav",
         mw::wav_file(mw::riff_chunk("fmt ", mw::wav_format(3, 1, 1000, 64)) + odd_chunk +
                      mw::riff_chunk("data", std::string(8 * 1500, '\0'))),
         "wav", "pcm-sample-frames", 1500},
        {"long-format.wav",  // a format chunk longer than 16 bytes (with cbSize)
         mw::wav_file(mw::riff_chunk("fmt ", mw::wav_format(1, 1, 8000, 8) + std::string(2, '\0')) +
                      mw::riff_chunk("data", std::string(4000, '\0'))),
         "wav", "pcm-sample-frames", 500},
        {"a.flac", mw::flac(44100, 441000, {{4, "vorbis"}, {1, std::string(10, '\0')}}), "flac", "streaminfo-samples",
         10000},
        {"a.mp4", mw::movie(600, 1200), "iso-bmff", "movie-header-timeline", 2000},
        {"all-ones-v1.mp4", mw::movie(600, 0xFFFFFFFFull, 1), "iso-bmff", "movie-header-timeline", 7158278825},
        {"video.M4V", mp4(mw::mvhd(0, 1000, 42) + mw::trak("vide") + mw::trak("soun")), "iso-bmff",
         "movie-header-timeline", 42},
        // A size-0 box extends to the end of its container.
        {"open-mdat.mov", mp4(mw::mvhd(0, 1000, 5) + mw::trak()) + be32(0) + "mdat" + "payload", "iso-bmff",
         "movie-header-timeline", 5},
        {"wide.m4a", mp4(mw::mvhd(0, 1000, 7) + mw::trak(), mw::box("mdat", "xy", true)), "iso-bmff",
         "movie-header-timeline", 7},
    };
    for (const Case& c : cases) {
        const media::MediaOutcome out = measure(c.name, c.bytes);
        // Stops the test at the first failure, since the metrics read below may then be absent.
        ASSERT_EQ(out.status, Status::Ok) << c.name << ": " << (out.messages.empty() ? "" : out.messages[0]);
        EXPECT_TRUE(out.messages.empty()) << c.name;
        ASSERT_TRUE(out.metrics) << c.name;
        EXPECT_EQ(out.metrics->duration_ms, c.ms) << c.name;
        EXPECT_EQ(out.metrics->container, c.container) << c.name;
        EXPECT_EQ(out.metrics->method, c.method) << c.name;
        // Whatever the counter produces must also pass the validation applied to records, so the
        // two cannot drift apart.
        EXPECT_TRUE(out.metrics->validate()) << c.name;
    }
}

// Damaged is for bytes that contradict themselves or end too early, Unsupported for forms the
// parser recognizes but does not measure, and ResourceLimit for a duration too large to state.
TEST(MediaDuration, RefusesWhatItCannotStateExactly) {
    // Two channels of 16 bits make a 4-byte frame, so data4 is exactly one frame. With these two
    // as sound parts, a case fails only for the defect it adds.
    const std::string fmt16 = mw::riff_chunk("fmt ", mw::wav_format(1, 2, 44100, 16));
    const std::string data4 = mw::riff_chunk("data", std::string(4, '\0'));
    std::string short_riff = mw::wav(2, 44100, 16, 4);
    short_riff.push_back('\0');  // one byte more than the RIFF size says
    // Only the signature changes; the rest stays a valid WAVE, so the refusal rests on those four
    // bytes.
    std::string rf64 = mw::wav(2, 44100, 16, 4);
    rf64.replace(0, 4, "RF64");
    // Declares 100 bytes of data and supplies 4. The explicit length keeps the zero bytes, which
    // would otherwise end the literal.
    const std::string big_chunk = mw::wav_file(fmt16 + "data" + std::string("\x64\0\0\0", 4) + "abcd");
    // A complete track apart from its subtitle handler, so it is refused for the handler type and
    // not as incomplete.
    const std::string mdia_sub = mw::box("trak", mw::tkhd(0) + mw::box("mdia", mw::hdlr("sbtl")));
    // The box is well formed, but its 10-byte body is too short to hold a handler type.
    std::string small_hdlr = mw::box("hdlr", std::string(10, '\0'));
    // Adds a second STREAMINFO block, type 0 with its usual 34 bytes, after the first. That type
    // is allowed only in first place.
    std::string flac_late_info = mw::flac(44100, 10, {{0, std::string(34, '\0')}});
    // Written to a pipe, the RIFF and data sizes stay "unknown": 2.5 s of
    // 16-bit mono at 44,100 Hz, 220,578 bytes in all.
    const std::string streamed = mw::wav_streamed(1, 44100, 220500);
    // The reverse of the streamed file: the RIFF size is unknown but the data size is real. Only
    // both together mark a stream, so this counts as a size mismatch.
    std::string riff_unknown = mw::wav(1, 44100, 16, 4);
    riff_unknown.replace(4, 4, std::string(4, '\xFF'));
    std::string streamed_without_format = streamed;
    // Cuts out the format chunk, which follows the 12-byte RIFF header and takes 8 bytes of chunk
    // header and 16 of body. A stream with no format is Damaged, not merely Unsupported.
    streamed_without_format.erase(12, 24);
    // Five bytes without the pad byte. This is harmless at the end of a file but not before
    // another chunk, which the parser then looks for one byte too late.
    const std::string unpadded_list = mw::riff_chunk("LIST", "INFOx", false);
    // In the WAVE cases, 176,401 bytes leave one byte over after 44,100 four-byte frames, and the
    // geometry cases break the agreement between channels, bits and frame size. In the movie
    // cases, a box size of 1 announces a 64-bit size, for which four bytes are too few, and a size
    // of 64 reaches past the end of the file. A duration of 0 counts as unknown, like the all-ones
    // value. 2^62 seconds is a valid header, but too many milliseconds for an exact JSON integer.
    struct Case {
        const char* name;
        std::string bytes;
        Status status;
        // Also printed with each failure, since many cases share one file name.
        const char* message;
    } cases[] = {
        {"a.mp3", "ID3", Status::Unsupported, "Media container/track scope unavailable in quillmere-media/1"},
        {"a.webm", "", Status::Unsupported, "Media container/track scope unavailable in quillmere-media/1"},
        // WAV
        {"a.wav", short_riff, Status::Damaged, "WAVE RIFF size does not match file"},
        {"a.wav", rf64, Status::Unsupported, "RF64/RIFX WAVE is unavailable"},
        {"a.wav", std::string("RIFF\x04\0\0\0AVI ", 12), Status::Damaged, "RIFF WAVE signature missing"},
        {"a.wav", "RIFF", Status::Damaged, "Truncated media metadata or payload range"},
        {"a.wav", std::string("RIFF\x04\0\0\0WAVE", 12), Status::Damaged, "WAVE format missing"},
        {"a.wav", mw::wav(2, 44100, 16, 176401), Status::Damaged, "WAVE has incomplete sample frame"},
        {"a.wav", mw::wav_file(mw::riff_chunk("fmt ", mw::wav_format(0xFFFE, 2, 44100, 16)) + data4), Status::Unsupported,
         "WAVE requires PCM or IEEE float; compressed/extensible formats unavailable"},
        {"a.wav", mw::wav_file(mw::riff_chunk("fmt ", mw::wav_format(1, 2, 44100, 16, {}, 2)) + data4), Status::Damaged,
         "Inconsistent WAVE sample geometry"},
        {"a.wav", mw::wav_file(mw::riff_chunk("fmt ", mw::wav_format(1, 2, 44100, 16, 1)) + data4), Status::Damaged,
         "Inconsistent WAVE sample geometry"},
        {"a.wav", mw::wav_file(mw::riff_chunk("fmt ", mw::wav_format(3, 1, 44100, 16)) + data4), Status::Damaged,
         "Inconsistent WAVE sample geometry"},
        {"a.wav", mw::wav_file(mw::riff_chunk("fmt ", mw::wav_format(1, 0, 44100, 16)) + data4), Status::Damaged,
         "Inconsistent WAVE sample geometry"},
        {"a.wav", mw::wav_file(mw::riff_chunk("fmt ", mw::wav_format(1, 1, 44100, 12)) + data4), Status::Damaged,
         "Inconsistent WAVE sample geometry"},
        {"a.wav", mw::wav_file(fmt16 + fmt16 + data4), Status::Damaged, "Invalid or repeated WAVE format"},
        {"a.wav", mw::wav_file(mw::riff_chunk("fmt ", std::string(14, '\0')) + data4), Status::Damaged,
         "Invalid or repeated WAVE format"},
        {"a.wav", mw::wav_file(fmt16 + data4 + data4), Status::Unsupported, "Multiple WAVE data chunks unavailable"},
        {"a.wav", mw::wav_file(fmt16), Status::Damaged, "WAVE data missing"},
        {"a.wav", mw::wav_file(data4), Status::Damaged, "WAVE format missing"},
        {"a.wav", big_chunk, Status::Damaged, "Truncated WAVE chunk"},
        // Only an odd-sized last chunk may end without its pad byte.
        {"a.wav", mw::wav_file(fmt16 + "data" + std::string("\x08\0\0\0", 4) + "1234567"), Status::Damaged,
         "Truncated WAVE chunk"},
        // A data size of "unknown" where the RIFF size is known is no stream.
        {"a.wav", mw::wav_file(fmt16 + "data" + std::string(4, '\xFF') + "abcd"), Status::Damaged,
         "Truncated WAVE chunk"},
        {"a.wav", streamed, Status::Unsupported, "Streamed WAVE declares no data length; duration unavailable"},
        {"a.wav", streamed_without_format, Status::Damaged, "WAVE format missing"},
        {"a.wav", riff_unknown, Status::Damaged, "WAVE RIFF size does not match file"},  // the data size is known
        // A pad byte left out before a further chunk shifts that chunk.
        {"a.wav", mw::wav_file(fmt16 + unpadded_list + data4), Status::Damaged, "Truncated media metadata or payload range"},
        // FLAC
        {"a.flac", "OggS", Status::Damaged, "FLAC marker missing"},
        {"a.flac", std::string("fLaC\x81\0\0\x04", 8) + "abcd", Status::Damaged, "FLAC first block must be STREAMINFO"},
        {"a.flac", mw::flac(44100, 0), Status::Unsupported, "FLAC total samples unknown"},
        {"a.flac", mw::flac(0, 100), Status::Damaged, "Zero media timescale"},
        {"a.flac", mw::flac(44100, 10, {}, ""), Status::Damaged, "FLAC audio payload missing"},
        {"a.flac", flac_late_info, Status::Damaged, "Invalid FLAC metadata block"},
        {"a.flac", mw::flac(44100, 10, {{127, "x"}}), Status::Damaged, "Invalid FLAC metadata block"},
        {"a.flac", mw::flac(44100, 10, {{1, std::string(100, '\0')}}, "").substr(0, 60), Status::Damaged,
         "Truncated FLAC metadata"},
        {"a.flac", "fLaC" + std::string("\x00\x00\x00\x22", 4) + mw::flac_streaminfo(44100, 5), Status::Damaged,
         "Truncated media metadata or payload range"},
        // ISO base media
        {"a.mp4", "", Status::Unsupported, "External or absent movie payload unavailable"},
        {"a.mp4", mw::movie(600, 0xFFFFFFFFull), Status::Unsupported, "Movie duration unknown"},
        {"a.mp4", mw::movie(600, 0), Status::Unsupported, "Movie duration unknown"},
        {"a.mp4", mw::movie(0, 10), Status::Damaged, "Zero media timescale"},
        {"a.mp4", mw::movie(1, std::uint64_t{1} << 62, 1), Status::ResourceLimit,
         "Media duration exceeds exact JSON integer range"},
        {"a.mp4", mp4(mw::mvhd(0, 600, 60) + mdia_sub), Status::Unsupported, "Only audio/video track handlers supported"},
        {"a.mp4", mp4(mw::mvhd(0, 600, 60) + mw::trak() + mw::box("mvex", "")), Status::Unsupported,
         "Fragmented movie duration unavailable"},
        {"a.mp4", mw::movie(600, 60) + mw::box("moof", ""), Status::Unsupported, "Fragmented movie duration unavailable"},
        {"a.mov", mp4(mw::mvhd(0, 600, 60) + mw::trak(), mw::box("mdat", "")), Status::Unsupported,
         "External or absent movie payload unavailable"},
        {"a.mp4", mw::movie(600, 60) + be32(1) + "free" + "1234", Status::Damaged, "Truncated extended atom"},
        {"a.mp4", "abc", Status::Damaged, "Truncated movie atom"},
        {"a.mp4", mp4(mw::mvhd(0, 600, 60) + mw::trak() + "abc"), Status::Damaged, "Truncated movie atom"},
        {"a.mp4", mw::movie(600, 60) + be32(64) + "free", Status::Damaged, "Movie atom outside container"},
        {"a.mp4", mw::box("ftyp", "isom") + mw::box("mdat", "xy"), Status::Damaged, "Movie metadata missing"},
        {"a.mp4", mw::movie(600, 60) + mw::box("moov", mw::mvhd(0, 600, 60) + mw::trak()), Status::Damaged,
         "Repeated movie metadata"},
        {"a.mp4", mp4(""), Status::Damaged, "Movie tracks missing"},
        {"a.mp4", mp4(mw::mvhd(0, 600, 60)), Status::Damaged, "Movie tracks missing"},
        {"a.mp4", mp4(mw::trak()), Status::Damaged, "Movie header missing"},
        {"a.mp4", mp4(mw::mvhd(0, 600, 60) + mw::mvhd(0, 600, 60) + mw::trak()), Status::Damaged, "Repeated movie header"},
        {"a.mp4", mp4(mw::box("mvhd", std::string("\x02", 1) + std::string(120, '\0')) + mw::trak()),
         Status::Unsupported, "Unknown movie header version"},
        {"a.mp4", mp4(mw::box("mvhd", std::string(99, '\0')) + mw::trak()), Status::Damaged, "Truncated movie header"},
        {"a.mp4", mp4(mw::box("mvhd", "") + mw::trak()), Status::Damaged, "Truncated movie header"},
        {"a.mp4", mp4(mw::mvhd(0, 600, 60) + mw::box("trak", "")), Status::Damaged, "Incomplete movie track metadata"},
        {"a.mp4", mp4(mw::mvhd(0, 600, 60) + mw::box("trak", mw::box("mdia", mw::hdlr("soun")))), Status::Damaged,
         "Incomplete movie track metadata"},
        {"a.mp4", mp4(mw::mvhd(0, 600, 60) + mw::box("trak", mw::tkhd(0) + mw::tkhd(0))), Status::Damaged,
         "Repeated track header"},
        {"a.mp4", mp4(mw::mvhd(0, 600, 60) + mw::box("trak", mw::box("tkhd", std::string(83, '\0')))), Status::Damaged,
         "Truncated track header"},
        {"a.mp4", mp4(mw::mvhd(0, 600, 60) + mw::box("trak", mw::box("tkhd", "\x02" + std::string(99, '\0')))),
         Status::Unsupported, "Track header version unavailable"},
        {"a.mp4", mp4(mw::mvhd(0, 600, 60) + mw::box("trak", mw::tkhd(0) + mw::box("mdia", ""))), Status::Damaged,
         "Track handler missing"},
        {"a.mp4", mp4(mw::mvhd(0, 600, 60) + mw::box("trak", mw::tkhd(0) + mw::box("mdia", mw::box("minf", "")))),
         Status::Damaged, "Track handler missing"},
        {"a.mp4", mp4(mw::mvhd(0, 600, 60) + mw::box("trak", mw::tkhd(0) + mw::box("mdia", small_hdlr))),
         Status::Damaged, "Invalid track handler"},
        {"a.mp4",
         mp4(mw::mvhd(0, 600, 60) + mw::box("trak", mw::tkhd(0) + mw::box("mdia", mw::hdlr("soun") + mw::hdlr("vide")))),
         Status::Damaged, "Invalid track handler"},
        {"a.mp4",
         mp4(mw::mvhd(0, 600, 60) +
             mw::box("trak", mw::tkhd(0) + mw::box("mdia", mw::hdlr("soun")) + mw::box("mdia", mw::hdlr("soun")))),
         Status::Damaged, "Repeated track media"},
    };
    for (const Case& c : cases) {
        const media::MediaOutcome out = measure(c.name, c.bytes);
        EXPECT_EQ(out.status, c.status) << c.message;
        // Compares the whole list, so a refusal carries exactly one message.
        EXPECT_EQ(out.messages, std::vector<std::string>{c.message}) << c.message;
        // A refused file must not carry a partial duration that a caller could add up.
        EXPECT_FALSE(out.metrics) << c.message;
    }
}

// Files that their writers frame in ways players accept: a movie with a few
// bytes of padding after its last box; a WAV whose odd-sized last chunk lacks
// its pad byte.
TEST(MediaDuration, WritersFramingsThatAreNotDamage) {
    const std::string fmt = mw::riff_chunk("fmt ", mw::wav_format(1, 1, 44100, 16));
    // 220,500 bytes of 16-bit mono are 110,250 frames, which at 44,100 Hz last 2500 ms.
    const std::string samples = mw::riff_chunk("data", std::string(220500, '\0'));
    // The list chunk's pad byte is missing. It goes last in the file, the one place where that is
    // accepted.
    const std::string list = mw::riff_chunk("LIST", "INFOx", false);
    struct Case {
        const char* name;
        std::string bytes;
        std::uint64_t ms;
        // Three or seven bytes of padding are fewer than the 8 of a box header, so they cannot be
        // a box. The result stays Ok with a note, while the same file without padding gives no
        // message. The same leftover inside moov is refused as truncated in the test above.
        std::vector<std::string> messages;
    } accepted[] = {
        {"a.mp4", mw::movie_moov_last(1000, 3000) + std::string(3, '\0'), 3000,
         {"Bytes after the last movie atom are too few for an atom; ignored"}},
        {"a.mp4", mw::movie_moov_last(1000, 3000) + std::string(7, '\0'), 3000,
         {"Bytes after the last movie atom are too few for an atom; ignored"}},
        {"a.mp4", mw::movie_moov_last(1000, 3000), 3000, {}},
        {"a.wav", mw::wav_file(fmt + samples + list), 2500, {}},
        {"a.wav",
         mw::wav_file(mw::riff_chunk("fmt ", mw::wav_format(1, 1, 1000, 8)) +
                      mw::riff_chunk("data", std::string(2501, '\0'), false)),
         2501, {}},
    };
    for (const Case& c : accepted) {
        const media::MediaOutcome out = measure(c.name, c.bytes);
        ASSERT_EQ(out.status, Status::Ok) << c.name << ": " << (out.messages.empty() ? "" : out.messages[0]);
        ASSERT_TRUE(out.metrics) << c.name;
        EXPECT_EQ(out.metrics->duration_ms, c.ms) << c.name;
        EXPECT_EQ(out.messages, c.messages) << c.name;
    }

}

// The limit is 10,000 items for a whole file, nested boxes included. Crossing it gives
// ResourceLimit and no duration.
TEST(MediaDuration, ItemLimitCountsEveryBox) {
    // ftyp, the free boxes, moov with its five boxes and mdat are all items.
    auto file = [](int free_boxes) {
        std::string boxes;
        for (int i = 0; i < free_boxes; ++i) boxes += mw::box("free", "");
        return mw::box("ftyp", "isom") + boxes + mw::box("moov", mw::mvhd(0, 10, 10) + mw::trak()) +
               mw::box("mdat", "x");
    };
    // The fixed boxes come to 8: ftyp, moov, the five inside it and mdat. With 9,992 free boxes
    // the file has exactly 10,000 and passes; one more makes 10,001.
    EXPECT_EQ(measure("a.mp4", file(10000 - 8)).status, Status::Ok);
    const media::MediaOutcome over = measure("a.mp4", file(10000 - 7));
    EXPECT_EQ(over.status, Status::ResourceLimit);
    EXPECT_EQ(over.messages, std::vector<std::string>{"Media metadata item limit: 10,000"});
}

// The reader keeps two separate rules: a range must lie within the file, and all reads together
// must stay within kReadLimit. The file is 16 bytes larger than the limit, so each can be tested
// apart from the other.
TEST(MediaReader, ReadLimitAndRanges) {
    testing::TempDir dir;
    const auto path = dir.write("big.bin", std::string(media::kReadLimit + 16, '\0'));
    auto opened = files::open_regular(path);
    ASSERT_TRUE(opened.ok());
    control::WorkControl work = unlimited();
    // The reader takes over the descriptor and is told the file size, against which it checks
    // ranges.
    media::Reader reader(work, std::move(opened->fd), media::kReadLimit + 16);
    // Ends at kReadLimit + 17, a single byte past the end of the file.
    EXPECT_EQ(reader.bytes(media::kReadLimit + 8, 9).error(),
              (media::Failure{Status::Damaged, "Truncated media metadata or payload range"}));
    // Offset plus length wraps around to 1 in 64 bits, so a plain sum compared with the size would
    // let this through.
    EXPECT_EQ(reader.bytes(UINT64_MAX, 2).error(),
              (media::Failure{Status::Damaged, "Truncated media metadata or payload range"}));
    // The refused ranges used up nothing, so this read and the next reach the limit exactly. The
    // byte at offset 5 is read twice and counts twice: the limit is on total reading, not on
    // distinct bytes.
    ASSERT_TRUE(reader.bytes(0, media::kReadLimit - 1).ok());
    ASSERT_TRUE(reader.bytes(5, 1).ok());
    EXPECT_EQ(reader.bytes_read(), media::kReadLimit);
    // The range is valid and only one byte long, so it is the used-up limit that refuses it.
    EXPECT_EQ(reader.bytes(0, 1).error(), (media::Failure{Status::ResourceLimit, "Media metadata read limit: 4 MiB"}));
}

TEST(MediaDuration, OpenFailuresAreInaccessible) {
    testing::TempDir dir;
    auto missing = media::count_controlled(dir.path() / "gone.wav", unlimited());
    EXPECT_EQ(missing.status, Status::Inaccessible);
    EXPECT_EQ(missing.messages, std::vector<std::string>{"No such file or directory (os error 2)"});
    // The name passes as FLAC, so it is the open that has to notice the directory, before any
    // parsing.
    std::filesystem::create_directory(dir.path() / "folder.flac");
    auto folder = media::count_controlled(dir.path() / "folder.flac", unlimited());
    EXPECT_EQ(folder.status, Status::Inaccessible);
    EXPECT_EQ(folder.messages, std::vector<std::string>{"Not a regular file"});
}

// Whichever work-control test first sees the stop, the file ends with the
// stop status and one message, never a parser's error.
TEST(MediaDuration, StopAtAnyCheckReportsTheStop) {
    testing::TempDir dir;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a.wav", mw::wav(2, 44100, 16, 400)},
        {"a.flac", mw::flac(44100, 441, {{1, "pad"}})},
        {"a.mp4", mw::movie(600, 1200)},
    };
    for (const auto& [name, bytes] : files) {
        const auto path = dir.write(name, bytes);
        for (Status stop : {Status::Timeout, Status::Cancelled, Status::ResourceLimit}) {
            // Raises the number of checks allowed to pass until a run gets through without meeting
            // the stop. Each earlier run is stopped one check later than the one before it, which
            // covers every check without the test knowing where they are.
            bool finished = false;
            // The bound of 200 only ends the search if no run ever finishes; the test then fails
            // on `finished`.
            for (std::uint64_t allowed = 0; allowed < 200 && !finished; ++allowed) {
                // A stop stays set on its control, so each attempt needs a new one.
                control::ScanControl scan;
                testing::stop_after_checks(scan, allowed, stop);
                const media::MediaOutcome out = media::count_controlled(path, testing::without_deadline(scan));
                if (out.status == Status::Ok) {
                    finished = true;
                    continue;
                }
                EXPECT_EQ(out.status, stop) << name << " after " << allowed;
                EXPECT_EQ(out.messages, std::vector<std::string>{"Media processing stopped"}) << name;
                EXPECT_FALSE(out.metrics);
            }
            EXPECT_TRUE(finished) << name;
        }
    }
}

// The result is whole milliseconds, rounded down, and is refused once it passes 2^53 - 1, the
// largest integer a JSON number read as a double holds without doubt.
TEST(MediaMilliseconds, ExactWithoutOverflow) {
    EXPECT_EQ(*media::milliseconds(47, 48000), 0u);
    // UINT64_MAX times 1000 does not fit in 64 bits, yet the answer is exactly 1000, so the
    // product needs wider or split arithmetic.
    EXPECT_EQ(*media::milliseconds(UINT64_MAX, UINT64_MAX), 1000u);
    // At 1000 units a second the value stays as it is, which puts 2^53 - 1 and 2^53 right on
    // either side of the limit.
    EXPECT_EQ(*media::milliseconds((std::uint64_t{1} << 53) - 1, 1000), (std::uint64_t{1} << 53) - 1);
    EXPECT_EQ(media::milliseconds(std::uint64_t{1} << 53, 1000).error(),
              (media::Failure{Status::ResourceLimit, "Media duration exceeds exact JSON integer range"}));
    // A zero timescale must become an error before it is used as a divisor.
    EXPECT_EQ(media::milliseconds(5, 0).error(), (media::Failure{Status::Damaged, "Zero media timescale"}));
}

TEST(MediaMetricsRecord, JsonFormsAndValidation) {
    // Only the container and the time are passed in; method, parser version and limitations are
    // filled in to match the container.
    const MediaMetrics m = MediaMetrics::measured("flac", 1234);
    const std::string text = json::to_text(m);
    EXPECT_EQ(text,
              R"({"durationMs":1234,"container":"flac","method":"streaminfo-samples","parserVersion":"quillmere-media/1",)"
              R"("limitations":["Declared container/sample timeline, truncated to whole milliseconds; codecs, payload )"
              R"(integrity, encryption, track selection, edits and actual playback are not validated. No printable pages )"
              R"(or duration equivalents are assigned."]})");
    auto back = json::from_text<MediaMetrics>(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, m);
    // The record can also be read from an array, its values in the same order as the keys above.
    // The short limitation "x" shows that validate() does not insist on the standard text.
    auto array = json::from_text<MediaMetrics>(R"([5,"wav","pcm-sample-frames","quillmere-media/1",["x"]])");
    ASSERT_TRUE(array.ok()) << array.error().to_string();
    EXPECT_EQ(array->duration_ms, 5u);
    EXPECT_TRUE(array->validate());
    // Each text departs from the valid form in one way: an unknown key, a missing one, a repeated
    // one and a negative duration.
    for (const char* bad : {
             R"({"durationMs":1,"container":"wav","method":"pcm-sample-frames","parserVersion":"quillmere-media/1","limitations":[],"extra":1})",
             R"({"durationMs":1,"container":"wav","method":"pcm-sample-frames","parserVersion":"quillmere-media/1"})",
             R"({"durationMs":1,"durationMs":1,"container":"wav","method":"pcm-sample-frames","parserVersion":"quillmere-media/1","limitations":[]})",
             R"({"durationMs":-1,"container":"wav","method":"pcm-sample-frames","parserVersion":"quillmere-media/1","limitations":[]})",
         })
        EXPECT_FALSE(json::from_text<MediaMetrics>(bad).ok()) << bad;

    // Starts from a valid WAV record, so when validate() fails, the one change made is the cause.
    auto with = [&](auto change) {
        MediaMetrics copy = MediaMetrics::measured("wav", 10);
        change(copy);
        return copy.validate();
    };
    EXPECT_TRUE(with([](MediaMetrics&) {}));
    // The method stays that of WAV, so container and method no longer belong together.
    EXPECT_FALSE(with([](MediaMetrics& r) { r.container = "flac"; }));
    EXPECT_FALSE(with([](MediaMetrics& r) { r.limitations.clear(); }));
    // The same upper limit as in the conversion: 2^53 is refused and, below, 2^53 - 1 is accepted.
    EXPECT_FALSE(with([](MediaMetrics& r) { r.duration_ms = std::uint64_t{1} << 53; }));
    EXPECT_TRUE(with([](MediaMetrics& r) { r.duration_ms = (std::uint64_t{1} << 53) - 1; }));
    EXPECT_FALSE(with([](MediaMetrics& r) { r.parser_version = "quillmere-media/2"; }));
    EXPECT_FALSE(with([](MediaMetrics& r) { r.method = "unknown"; }));
}

// ---------------------------------------------------------------- files made by other tools

std::optional<std::string> run(const std::string& command) {
    // Closes the pipe with pclose on every path; a null pipe is not closed. The exit status is
    // dropped, so a command that fails gives whatever it printed, perhaps an empty string, and not
    // nullopt.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return std::nullopt;
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
    return out;
}

TEST(MediaFixtures, DurationsOfFilesFromSoxAndFfmpeg) {
    // Built from the source directory set at compile time, so the test finds its files from any
    // working directory.
    const std::filesystem::path folder = std::filesystem::path(QUILLMERE_SOURCE_DIR) / "tests/fixtures/media";
    struct Case {
        const char* name;
        std::uint64_t ms;
        const char* tool;  // soxi or ffprobe, for the cross-check
    } cases[] = {
        {"tone.wav", 1500, "soxi"}, {"tone.flac", 2249, "soxi"}, {"clip.mp4", 1200, "ffprobe"},
        {"clip.m4a", 800, "ffprobe"}, {"clip.mov", 2000, "ffprobe"},
    };
    for (const Case& c : cases) {
        const auto path = folder / c.name;
        const media::MediaOutcome out = media::count_controlled(path, unlimited());
        ASSERT_EQ(out.status, Status::Ok) << c.name << ": " << (out.messages.empty() ? "" : out.messages[0]);
        // The expected time is checked first without any tool, so a machine without ffprobe still
        // tests each fixture's duration.
        EXPECT_EQ(out.metrics->duration_ms, c.ms) << c.name;
        // soxi comes with sox from scripts/packages.txt; ffmpeg (ffprobe) is
        // not installed there, so its check runs only where it is present.
        if (std::string(c.tool) == "soxi") {
            ASSERT_TRUE(testing::installed("soxi", "sox"));
        } else if (!testing::installed(c.tool, "ffmpeg")) {
            continue;
        }
        // Both commands print the duration in seconds as a bare number. The path is quoted because
        // the shell would split it at spaces.
        const std::string command = std::string(c.tool) == "soxi"
                                        ? "soxi -D '" + path.string() + "'"
                                        : "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path.string() + "'";
        auto text = run(command);
        ASSERT_TRUE(text) << command;
        // strtod ignores the newline after the number and gives 0 for empty output, so a tool that
        // failed shows up as a mismatch below.
        const double seconds = std::strtod(text->c_str(), nullptr);
        // The parser cuts to whole milliseconds while the tool prints fractions, so a correct
        // result may lie almost 1 ms lower: 2249.9 ms would be stated as 2249.
        EXPECT_NEAR(static_cast<double>(out.metrics->duration_ms), seconds * 1000.0, 1.0) << c.name << " vs " << c.tool;
    }
}

}  // namespace
}  // namespace quillmere
