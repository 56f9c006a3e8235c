// Media durations from container headers: WAV chunks, FLAC metadata blocks
// and ISO base media boxes. Only the metadata is read; payloads are skipped
// by their declared sizes.
#include "media.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/paths.h"

namespace quillmere::media {

namespace {

using scan::Status;

Err<Failure> fail(Status status, std::string_view message) { return Err<Failure>{Failure{status, std::string(message)}}; }
// Used where the bytes contradict the format or end too early.
Err<Failure> damaged(std::string_view message) { return fail(Status::Damaged, message); }
// Used where the input may be well formed but lies outside what these parsers can time.
Err<Failure> unsupported(std::string_view message) { return fail(Status::Unsupported, message); }

// Messages of the three parsers.
namespace msg {
constexpr std::string_view kRiffFamily = "RF64/RIFX WAVE is unavailable";
constexpr std::string_view kRiffSignature = "RIFF WAVE signature missing";
constexpr std::string_view kRiffSize = "WAVE RIFF size does not match file";
constexpr std::string_view kWaveFormatMissing = "WAVE format missing";
constexpr std::string_view kWaveChunk = "Truncated WAVE chunk";
constexpr std::string_view kWaveFormat = "Invalid or repeated WAVE format";
constexpr std::string_view kWaveCodec = "WAVE requires PCM or IEEE float; compressed/extensible formats unavailable";
constexpr std::string_view kWaveGeometry = "Inconsistent WAVE sample geometry";
constexpr std::string_view kWaveDataRepeated = "Multiple WAVE data chunks unavailable";
constexpr std::string_view kWaveDataMissing = "WAVE data missing";
constexpr std::string_view kWaveFrame = "WAVE has incomplete sample frame";
constexpr std::string_view kWaveStreamed = "Streamed WAVE declares no data length; duration unavailable";

constexpr std::string_view kFlacMarker = "FLAC marker missing";
constexpr std::string_view kFlacStreaminfo = "FLAC first block must be STREAMINFO";
constexpr std::string_view kFlacSamples = "FLAC total samples unknown";
constexpr std::string_view kFlacBlock = "Invalid FLAC metadata block";
constexpr std::string_view kFlacTruncated = "Truncated FLAC metadata";
constexpr std::string_view kFlacPayload = "FLAC audio payload missing";

constexpr std::string_view kAtomTruncated = "Truncated movie atom";
constexpr std::string_view kAtomExtended = "Truncated extended atom";
constexpr std::string_view kAtomOutside = "Movie atom outside container";
constexpr std::string_view kNoPayload = "External or absent movie payload unavailable";
constexpr std::string_view kMovieRepeated = "Repeated movie metadata";
constexpr std::string_view kFragmented = "Fragmented movie duration unavailable";
constexpr std::string_view kTracksMissing = "Movie tracks missing";
constexpr std::string_view kHeaderRepeated = "Repeated movie header";
constexpr std::string_view kHeaderTruncated = "Truncated movie header";
constexpr std::string_view kHeaderVersion = "Unknown movie header version";
constexpr std::string_view kDurationUnknown = "Movie duration unknown";
constexpr std::string_view kTrackIncomplete = "Incomplete movie track metadata";
constexpr std::string_view kTrackHeaderRepeated = "Repeated track header";
constexpr std::string_view kTrackHeaderTruncated = "Truncated track header";
constexpr std::string_view kTrackHeaderVersion = "Track header version unavailable";
constexpr std::string_view kTrackMediaRepeated = "Repeated track media";
constexpr std::string_view kHandlerMissing = "Track handler missing";
constexpr std::string_view kHandlerInvalid = "Invalid track handler";
constexpr std::string_view kHandlerKind = "Only audio/video track handlers supported";
constexpr std::string_view kHeaderMissing = "Movie header missing";
constexpr std::string_view kMetadataMissing = "Movie metadata missing";
constexpr std::string_view kTrailingBytes = "Bytes after the last movie atom are too few for an atom; ignored";
}  // namespace msg

// The parsers handle six of these: wav, flac, mp4, m4v, m4a and mov. The other thirteen are still
// claimed by supports(), so they end as Unsupported media in count_controlled rather than passing
// to another reader.
constexpr std::array<std::string_view, 19> kExtensions = {"wav", "flac", "mp4", "m4v", "m4a",  "mov", "mp3",
                                                          "aac", "aiff", "aif", "ogg", "opus", "wma", "avi",
                                                          "wmv", "mpeg", "mpg", "mkv", "webm"};

using Bytes = std::vector<std::uint8_t>;

// The view borrows from the vector and checks no bounds. The caller must keep the vector alive and
// have read at least at + n bytes.
std::string_view text(const Bytes& b, std::size_t at, std::size_t n) {
    return std::string_view(reinterpret_cast<const char*>(b.data()) + at, n);
}

// Little-endian, as RIFF stores its numbers: bytes 10 27 00 00 give 10000. The value holds at most
// eight bytes.
std::uint64_t le(const Bytes& b, std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
    return v;
}
// Big-endian, as FLAC and ISO boxes store their numbers: bytes 00 00 03 E8 give 1000.
std::uint64_t be(const Bytes& b, std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
    return v;
}

// A parser's result: the duration and what it passed over.
struct Timeline {
    std::uint64_t duration_ms = 0;
    std::vector<std::string> warnings;
};

// Gives a parser that returns a bare duration the signature count_controlled stores in its
// function pointer, with an empty warning list.
template <Outcome<std::uint64_t> (*parse)(Reader&)>
Outcome<Timeline> plain(Reader& r) {
    QM_TRY(std::uint64_t ms, parse(r));
    return Timeline{ms, {}};
}

// ---------------------------------------------------------------- WAV

Outcome<std::uint64_t> wav(Reader& r) {
    // A file shorter than 12 bytes fails inside bytes() as damaged, so the header fields can be
    // read without further tests.
    QM_TRY(Bytes head, r.bytes(0, 12));
    const std::string_view code = text(head, 0, 4);
    const std::string_view form = text(head, 8, 4);
    if ((code == "RF64" || code == "RIFX") && form == "WAVE") return unsupported(msg::kRiffFamily);
    if (code != "RIFF" || form != "WAVE") return damaged(msg::kRiffSignature);
    // A writer that streams to a pipe cannot go back to fill in the sizes of
    // the RIFF and its data chunk, and leaves both at "unknown" (all ones).
    const std::uint64_t riff_size = le(head, 4, 4);
    // All ones alone is not enough: a file of exactly 4294967303 bytes really has that RIFF size
    // and is parsed as an ordinary one.
    const bool streamed = riff_size == UINT32_MAX && riff_size + 8 != r.length();
    // The stored size leaves out the first eight bytes, so a file of 1044 bytes stores 1036. A
    // streamed file takes the real length instead.
    const std::uint64_t riff_end = streamed ? r.length() : riff_size + 8;
    if (riff_end != r.length()) return damaged(msg::kRiffSize);
    // Twelve bytes hold only the RIFF header, with no room for any chunk.
    if (riff_end < 13) return damaged(msg::kWaveFormatMissing);

    bool have_format = false;
    std::uint64_t rate = 0, block_align = 0;
    std::optional<std::uint64_t> data_size;
    std::uint64_t offset = 12;
    while (offset < riff_end) {
        // Each chunk counts against the item limit, which bounds the work on a file packed with
        // tiny chunks.
        QM_TRY_VOID(r.item());
        QM_TRY(Bytes header, r.bytes(offset, 8));
        const std::uint64_t size = le(header, 4, 4);
        const std::string_view id = text(header, 0, 4);
        // An all-ones data size in a streamed file leaves the length unknown. The format chunk
        // must have come first, or the file is damaged rather than unsupported.
        if (streamed && id == "data" && size == UINT32_MAX) {
            if (!have_format) return damaged(msg::kWaveFormatMissing);
            return unsupported(msg::kWaveStreamed);
        }
        // Chunks start on even offsets. A chunk at 36 with size 5 takes 8 header bytes, 5 data
        // bytes and 1 pad byte, so the next starts at 50. The size field has 32 bits, so the
        // 64-bit sum cannot wrap.
        std::uint64_t next = offset + 8 + size + (size & 1);
        // A writer may leave out the pad byte of an odd-sized last chunk.
        if (next == riff_end + 1 && (size & 1)) next = riff_end;
        if (next > riff_end) return damaged(msg::kWaveChunk);
        if (id == "fmt ") {
            // Sixteen bytes are the basic fields. A longer chunk is accepted and its extra bytes
            // are skipped.
            if (have_format || size < 16) return damaged(msg::kWaveFormat);
            have_format = true;
            QM_TRY(Bytes f, r.bytes(offset + 8, 16));
            const std::uint64_t tag = le(f, 0, 2), channels = le(f, 2, 2), sample_rate = le(f, 4, 4),
                                byte_rate = le(f, 8, 4), align = le(f, 12, 2), bits = le(f, 14, 2);
            // Tag 1 is integer PCM and tag 3 is IEEE float. Both have a fixed frame size, which
            // the duration formula depends on.
            if (tag != 1 && tag != 3) return unsupported(msg::kWaveCodec);
            const bool bits_ok = bits == 8 || bits == 16 || bits == 24 || bits == 32 || bits == 64;
            const std::uint64_t stride = sample_rate * align;  // both below 2^32: no overflow in 64 bits
            // The fields must agree with each other. Two channels of 16 bits need an align of 4,
            // and at 44100 Hz a byte rate of 176400. Passing this also makes align and rate
            // nonzero, so the divisions at the end are valid.
            if (channels == 0 || sample_rate == 0 || !bits_ok || align != channels * bits / 8 ||
                stride > UINT32_MAX || stride != byte_rate || (tag == 3 && bits != 32 && bits != 64))
                return damaged(msg::kWaveGeometry);
            rate = sample_rate;
            block_align = align;
        } else if (id == "data") {
            if (data_size) return unsupported(msg::kWaveDataRepeated);
            // Only the declared size is kept; the samples are stepped over. Chunks after the data
            // are still checked, and the format chunk may even follow it.
            data_size = size;
        }
        offset = next;
    }
    // Every size but the RIFF's was filled in: not the shape of a stream.
    if (streamed) return damaged(msg::kRiffSize);
    if (!have_format) return damaged(msg::kWaveFormatMissing);
    if (!data_size) return damaged(msg::kWaveDataMissing);
    // The data must hold whole frames. With align 4, 176400 bytes are 44100 frames, which at 44100
    // Hz make 1000 ms; an empty data chunk gives 0 ms.
    if (*data_size % block_align != 0) return damaged(msg::kWaveFrame);
    return milliseconds(*data_size / block_align, rate);
}

// ---------------------------------------------------------------- FLAC

Outcome<std::uint64_t> flac(Reader& r) {
    QM_TRY(Bytes marker, r.bytes(0, 4));
    if (text(marker, 0, 4) != "fLaC") return damaged(msg::kFlacMarker);
    std::uint64_t offset = 4;
    std::uint64_t duration = 0;
    // Walks the metadata blocks until the one flagged as last. Each header has four bytes: a flag
    // bit, a 7-bit type and a 24-bit length.
    for (bool first = true;; first = false) {
        QM_TRY_VOID(r.item());
        QM_TRY(Bytes header, r.bytes(offset, 4));
        const bool last = (header[0] & 0x80) != 0;
        const unsigned type = header[0] & 0x7Fu;
        const std::uint64_t length = be(header, 1, 3);
        if (first) {
            // STREAMINFO holds the sample rate and count, and its length is fixed at 34 bytes, so
            // anything else in first place is damage.
            if (type != 0 || length != 34) return damaged(msg::kFlacStreaminfo);
            // Offset 8 is the 4-byte marker plus the 4-byte block header.
            QM_TRY(Bytes info, r.bytes(8, 34));
            // These eight bytes pack the sample rate (20 bits), channels (3), sample depth (5) and
            // total samples (36). Shifting by 44 leaves the rate, and the 36-bit mask leaves the
            // samples.
            const std::uint64_t packed = be(info, 10, 8);
            const std::uint64_t sample_rate = packed >> 44;
            const std::uint64_t samples = packed & ((std::uint64_t{1} << 36) - 1);
            if (samples == 0) return unsupported(msg::kFlacSamples);
            // Fills the outer variable, returned once the last block is reached. 441000 samples at
            // 44100 Hz give 10000 ms; a rate of zero is refused by milliseconds().
            QM_TRY(duration, milliseconds(samples, sample_rate));
        } else if (type == 0 || type == 127) {
            return damaged(msg::kFlacBlock);
        }
        const std::uint64_t next = offset + 4 + length;  // offset <= length of the file: no overflow
        if (next > r.length()) return damaged(msg::kFlacTruncated);
        if (last) {
            // At least one byte must follow the metadata. The audio frames themselves are not
            // examined.
            if (next == r.length()) return damaged(msg::kFlacPayload);
            return duration;
        }
        offset = next;
    }
}

// ---------------------------------------------------------------- ISO base media

// The duration of one "mvhd" box.
Outcome<std::uint64_t> movie_header(Reader& r, const Atom& box) {
    const std::uint64_t size = box.end - box.payload;
    // The version must be known before the full size can be judged, so this first test covers only
    // the version and flags.
    if (size < 4) return damaged(msg::kHeaderTruncated);
    QM_TRY(Bytes version, r.bytes(box.payload, 4));
    const unsigned v = version[0];
    if (v > 1) return unsupported(msg::kHeaderVersion);
    // Version 1 widens three fields (creation time, modification time and duration) from 4 to 8
    // bytes, hence 12 bytes more.
    if (size < (v == 0 ? 100u : 112u)) return damaged(msg::kHeaderTruncated);
    std::uint64_t timescale = 0, duration = 0;
    bool unknown = false;
    if (v == 0) {
        // Twelve bytes skip version, flags and two 4-byte times. Timescale and duration follow
        // next to each other.
        QM_TRY(Bytes f, r.bytes(box.payload + 12, 8));
        timescale = be(f, 0, 4);
        duration = be(f, 4, 4);
        unknown = duration == 0 || duration == UINT32_MAX;
    } else {
        // The two times take 8 bytes each here, so the timescale starts at 4 + 16 = 20 and the
        // duration has 64 bits.
        QM_TRY(Bytes f, r.bytes(box.payload + 20, 12));
        timescale = be(f, 0, 4);
        duration = be(f, 4, 8);
        unknown = duration == 0 || duration == UINT64_MAX;
    }
    // Zero and all ones are both taken as no stated duration. Reporting zero instead would pass
    // for a measured result.
    if (unknown) return unsupported(msg::kDurationUnknown);
    // A duration of 9000 at a timescale of 600 gives 15000 ms.
    return milliseconds(duration, timescale);
}

// One "mdia" box: it must hold one audio or video handler.
Outcome<void> track_media(Reader& r, const Atom& box) {
    if (box.payload == box.end) return damaged(msg::kHandlerMissing);
    bool handler = false;
    // atom() returns a box of at least 8 bytes that ends within the parent. So p grows on each
    // pass and the loop either lands exactly on box.end or fails.
    for (std::uint64_t p = box.payload; p < box.end;) {
        QM_TRY(Atom child, atom(r, p, box.end));
        if (child.is("hdlr")) {
            // The fixed part takes 24 bytes: version and flags, a predefined field, the handler
            // type and 12 reserved bytes. The type therefore sits at offset 8, and a name may
            // follow.
            if (handler || child.end - child.payload < 24) return damaged(msg::kHandlerInvalid);
            QM_TRY(Bytes kind, r.bytes(child.payload + 8, 4));
            // The failure passes up through track() and movie(), so a single track of another kind
            // makes the whole file unsupported.
            if (text(kind, 0, 4) != "vide" && text(kind, 0, 4) != "soun") return unsupported(msg::kHandlerKind);
            handler = true;
        }
        p = child.end;
    }
    if (!handler) return damaged(msg::kHandlerMissing);
    return {};
}

// One "trak" box: a track header and its media.
Outcome<void> track(Reader& r, const Atom& box) {
    if (box.payload == box.end) return damaged(msg::kTrackIncomplete);
    bool header = false, media = false;
    for (std::uint64_t p = box.payload; p < box.end;) {
        QM_TRY(Atom child, atom(r, p, box.end));
        if (child.is("tkhd")) {
            if (header) return damaged(msg::kTrackHeaderRepeated);
            const std::uint64_t size = child.end - child.payload;
            if (size < 4) return damaged(msg::kTrackHeaderTruncated);
            QM_TRY(Bytes version, r.bytes(child.payload, 1));
            const unsigned v = version[0];
            if (v > 1) return unsupported(msg::kTrackHeaderVersion);
            // The same widening as in the movie header: 84 bytes for version 0, 96 for version 1.
            if (size < (v == 0 ? 84u : 96u)) return damaged(msg::kTrackHeaderTruncated);
            header = true;
        } else if (child.is("mdia")) {
            if (media) return damaged(msg::kTrackMediaRepeated);
            QM_TRY_VOID(track_media(r, child));
            media = true;
        }
        p = child.end;
    }
    // Both parts are required but may come in either order, so this can only be decided after the
    // last child.
    if (!header || !media) return damaged(msg::kTrackIncomplete);
    return {};
}

// One "moov" box: the movie header's duration, with at least one track.
Outcome<std::uint64_t> movie(Reader& r, const Atom& box) {
    if (box.payload == box.end) return damaged(msg::kTracksMissing);
    // Empty until a movie header has been read, which also lets the loop notice a second one.
    std::optional<std::uint64_t> duration;
    std::uint64_t tracks = 0;
    for (std::uint64_t p = box.payload; p < box.end;) {
        QM_TRY(Atom child, atom(r, p, box.end));
        if (child.is("mvhd")) {
            if (duration) return damaged(msg::kHeaderRepeated);
            QM_TRY(std::uint64_t ms, movie_header(r, child));
            duration = ms;
        } else if (child.is("mvex")) {
            // This box announces fragments, so the movie header may not cover the whole running
            // time.
            return unsupported(msg::kFragmented);
        } else if (child.is("trak")) {
            QM_TRY_VOID(track(r, child));
            ++tracks;
        }
        p = child.end;
    }
    // Tested before the header, so a movie lacking both is reported as having no tracks.
    if (tracks == 0) return damaged(msg::kTracksMissing);
    if (!duration) return damaged(msg::kHeaderMissing);
    return *duration;
}

Outcome<Timeline> iso_bmff(Reader& r) {
    if (r.length() == 0) return unsupported(msg::kNoPayload);
    // Becomes true once a nonempty mdat is seen. It and moov may come in either order, so both are
    // judged after the loop.
    bool payload = false;
    std::optional<std::uint64_t> duration;
    Timeline out;
    for (std::uint64_t p = 0; p < r.length();) {
        // Fewer than 8 bytes after a box cannot hold another: a writer's
        // padding, not a cut-off box.
        if (p > 0 && r.length() - p < 8) {
            out.warnings.emplace_back(msg::kTrailingBytes);
            break;
        }
        QM_TRY(Atom box, atom(r, p, r.length()));
        if (box.is("mdat")) {
            // An empty mdat later in the file does not undo an earlier nonempty one.
            payload = payload || box.end > box.payload;
        } else if (box.is("moov")) {
            if (duration) return damaged(msg::kMovieRepeated);
            QM_TRY(std::uint64_t ms, movie(r, box));
            duration = ms;
        } else if (box.is("moof")) {
            // A fragment at top level ends the parse even if a movie header was already read,
            // since that duration may leave the fragments out.
            return unsupported(msg::kFragmented);
        }
        p = box.end;
    }
    // Checked first, so a file with neither media data nor movie metadata is Unsupported rather
    // than Damaged.
    if (!payload) return unsupported(msg::kNoPayload);
    if (!duration) return damaged(msg::kMetadataMissing);
    out.duration_ms = *duration;
    return out;
}

// Ties a container name to the method by which its duration was obtained; measured() fills the
// method from this table and validate() checks the pair against it.
struct Container {
    std::string_view name;
    std::string_view method;
};

// The names must match the strings set in count_controlled. A container missing here would get an
// empty method and fail validate().
constexpr std::array<Container, 3> kContainers = {Container{"wav", "pcm-sample-frames"},
                                                  Container{"flac", "streaminfo-samples"},
                                                  Container{"iso-bmff", "movie-header-timeline"}};

// Turns a parser's failure into an outcome with status and one message, leaving the metrics unset.
MediaOutcome failed(Failure f) {
    MediaOutcome out;
    out.status = f.status;
    out.messages.push_back(std::move(f.message));
    return out;
}

}  // namespace

// ---------------------------------------------------------------- record

MediaMetrics MediaMetrics::measured(std::string_view container, std::uint64_t duration_ms) {
    MediaMetrics m;
    m.duration_ms = duration_ms;
    m.container = std::string(container);
    for (const Container& c : kContainers)
        if (c.name == container) m.method = std::string(c.method);
    m.parser_version = std::string(kParserVersion);
    // Added for each measurement, and validate() relies on it by refusing an empty list.
    m.limitations.emplace_back(kLimitation);
    return m;
}

bool MediaMetrics::validate() const {
    bool pair = false;
    // Name and method must come from the same row: "flac" with "pcm-sample-frames" is refused
    // although each occurs in the table.
    for (const Container& c : kContainers) pair = pair || (container == c.name && method == c.method);
    // The duration bound is exclusive, matching milliseconds(), which refuses a value equal to the
    // limit.
    return parser_version == kParserVersion && pair && duration_ms < kDurationLimit && !limitations.empty();
}

// The member names must stay the same as in read_json, or a written record cannot be read back.
void MediaMetrics::write_json(json::Writer& w) const {
    w.begin_object()
        .member("durationMs", duration_ms)
        .member("container", container)
        .member("method", method)
        .member("parserVersion", parser_version)
        .member("limitations", limitations)
        .end_object();
}

// Fills the fields as they come; whether they fit together is for validate() to say.
json::Outcome MediaMetrics::read_json(json::Reader in, MediaMetrics& out) {
    return in.record("MediaMetrics")
        .field("durationMs", out.duration_ms)
        .field("container", out.container)
        .field("method", out.method)
        .field("parserVersion", out.parser_version)
        .field("limitations", out.limitations)
        .read();
}

// ---------------------------------------------------------------- helpers

Outcome<std::uint64_t> milliseconds(std::uint64_t units, std::uint64_t units_per_second) {
    // Keeps a zero rate or timescale from the file out of the division below.
    if (units_per_second == 0) return damaged(kZeroTimescale);
    // A 64-bit duration times 1000 can exceed 64 bits, so the product is formed in 128. The result
    // is rounded down: 1 unit at 3 per second gives 333 ms.
    const unsigned __int128 ms = static_cast<unsigned __int128>(units) * 1000u / units_per_second;
    // Compared while still 128 bits wide, so a huge value cannot wrap into the valid range when
    // narrowed.
    if (ms >= kDurationLimit) return fail(Status::ResourceLimit, kDurationRange);
    return static_cast<std::uint64_t>(ms);
}

// Turns a stop of the document's work control into a parser failure with the same status, so it
// travels up like any other error.
Outcome<void> Reader::check() const {
    if (auto stop = control_->check()) return fail(*stop, kStopped);
    return {};
}

Outcome<void> Reader::item() {
    QM_TRY_VOID(check());
    // The count runs over the whole file, nested boxes included, not per level. It is tested
    // before counting, so exactly kItemLimit items are allowed.
    if (items_ >= kItemLimit) return fail(Status::ResourceLimit, kItemLimitHit);
    ++items_;
    return {};
}

Outcome<std::vector<std::uint8_t>> Reader::bytes(std::uint64_t offset, std::uint64_t length) {
    QM_TRY_VOID(check());
    // Written as a subtraction so that offset + length is never formed and cannot wrap. In a
    // 100-byte file, 20 bytes at offset 90 fail because only 10 remain.
    if (offset > length_ || length > length_ - offset) return damaged(kTruncatedRange);
    // bytes_read_ never passes the limit, so the subtraction cannot wrap. The test must precede
    // the allocation, which takes its size from the request.
    if (length > kReadLimit - bytes_read_) return fail(Status::ResourceLimit, kReadLimitHit);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
    // The length was recorded at opening, so a file cut short since then can pass the range test
    // and fail here.
    auto read = files::pread_exact(fd_.get(), out, offset);
    if (!read) return damaged(read.error().text());
    bytes_read_ += length;
    // The read itself may take long, so a stop that came meanwhile is noticed before the data is
    // used.
    QM_TRY_VOID(check());
    return out;
}

// Reads one box header within [position, end). On success the box lies wholly inside that range
// and spans at least its own header.
Outcome<Atom> atom(Reader& reader, std::uint64_t position, std::uint64_t end) {
    QM_TRY_VOID(reader.item());
    // The order test comes first because end - position is unsigned and would wrap.
    if (end < position || end - position < 8) return damaged(msg::kAtomTruncated);
    QM_TRY(Bytes header, reader.bytes(position, 8));
    std::uint64_t size = be(header, 0, 4);
    std::uint64_t header_length = 8;
    // Size 1 means the real size is in the next eight bytes. At position 32 with a wide size of
    // 5000, the payload starts at 48 and the box ends at 5032.
    if (size == 1) {
        if (end - position < 16) return damaged(msg::kAtomExtended);
        QM_TRY(Bytes wide, reader.bytes(position + 8, 8));
        size = be(wide, 0, 8);
        header_length = 16;
    } else if (size == 0) {
        // Size 0 means the box runs to the end of the range, which for a nested box is the end of
        // its parent.
        size = end - position;
    }
    // Rejects sizes smaller than the header, such as 2 to 7, which would stall or reverse the
    // callers' loops. Comparing with the remaining length avoids overflow in position + size.
    if (size < header_length || size > end - position) return damaged(msg::kAtomOutside);
    Atom box;
    box.payload = position + header_length;
    std::copy_n(header.begin() + 4, 4, box.type.begin());
    box.end = position + size;
    return box;
}

// ---------------------------------------------------------------- reader

bool supports(std::string_view path) {
    auto ext = paths::extension(path);
    if (!ext || paths::validate_utf8(*ext)) return false;
    // Case is ignored, so "WAV" matches; count_controlled lowers the extension to agree with this.
    for (std::string_view candidate : kExtensions)
        if (paths::equals_ignore_ascii_case(*ext, candidate)) return true;
    return false;
}

MediaOutcome count_controlled(const std::filesystem::path& path, const control::WorkControl& control) {
    if (auto stop = control.check()) return failed(Failure{*stop, std::string(kStopped)});
    // A path with no extension becomes an empty string, matches no parser and ends as Unsupported.
    const std::string ext = paths::lower_extension(path.native()).value_or("");
    Outcome<Timeline> (*parse)(Reader&) = nullptr;
    std::string_view container;
    if (ext == "wav") {
        parse = plain<wav>;
        container = "wav";
    } else if (ext == "flac") {
        parse = plain<flac>;
        container = "flac";
    } else if (ext == "mp4" || ext == "m4v" || ext == "m4a" || ext == "mov") {
        parse = iso_bmff;
        container = "iso-bmff";
    } else {
        // Decided from the name alone, before the file is opened.
        return failed(Failure{Status::Unsupported, std::string(kOutOfScope)});
    }
    auto opened = files::open_regular(path);
    if (!opened) return failed(Failure{Status::Inaccessible, opened.error().text()});
    // Taken from the status of the opened file rather than a new lookup by path, so the length
    // belongs to the same file the reader uses.
    const auto length = static_cast<std::uint64_t>(opened->st.st_size);
    Reader reader(control, std::move(opened->fd), length);
    auto timeline = parse(reader);
    if (!timeline) return failed(std::move(timeline).error());
    // A stop after the last read still wins over a finished parse, so no metrics are returned for
    // a stopped file.
    if (auto stopped = reader.check(); !stopped) return failed(std::move(stopped).error());
    MediaOutcome out;
    out.metrics = MediaMetrics::measured(container, timeline->duration_ms);
    out.status = Status::Ok;
    // Warnings do not lower the status: a movie with a few stray bytes at its end is still Ok.
    out.messages = std::move(timeline->warnings);
    return out;
}

}  // namespace quillmere::media
