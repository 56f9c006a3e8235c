// Still images and TIFF pages: one bounded decode per image through the
// governed file, with libpng, libjpeg-turbo, giflib, libwebp and libtiff
// under our own limits, and a BMP decoder of our own.
//
// libpng and libjpeg report errors by longjmp. The functions that call them
// keep every object with a destructor outside the jump's reach: state lives
// in a plain struct owned by the caller, and the read callbacks do their C++
// work in helpers that return before any jump is taken.
#include "images.h"

#include <csetjmp>
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>
#include <gif_lib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>

#include "base/files.h"
#include "base/paths.h"

namespace quillmere::images {

namespace {

using scan::Status;

// The message is copied into the Failure's own string, so a caller may pass a constant or a view
// whose text does not outlive the call. The result converts to the error side of any Outcome.
Err<Failure> fail(Status status, std::string_view message) { return Err<Failure>{Failure{status, std::string(message)}}; }

// ---------------------------------------------------------------- formats

enum class Format : std::uint8_t { Png, Jpeg, Gif, Webp, Bmp, Tiff };

// Decides by leading bytes alone, without looking at a file name. An empty span or one shorter
// than a signature fails that test without being read past its end, and a span that matches
// nothing gives none, which callers compare with expected_format.
std::optional<Format> sniff(std::span<const std::uint8_t> b) {
    auto starts = [&](std::string_view sig, std::size_t at = 0) {
        // The length test comes first so that memcmp stays inside the span. For "WEBP" at 8 it
        // needs 12 bytes: a 10-byte span that starts with "RIFF" is therefore no WebP file.
        return b.size() >= at + sig.size() && std::memcmp(b.data() + at, sig.data(), sig.size()) == 0;
    };
    if (starts("\x89PNG\r\n\x1a\n")) return Format::Png;
    if (starts("\xFF\xD8\xFF")) return Format::Jpeg;
    if (starts("GIF87a") || starts("GIF89a")) return Format::Gif;
    // Bytes 4 to 7 hold the RIFF size, which differs from file to file, so the two marks are
    // tested apart.
    if (starts("RIFF") && starts("WEBP", 8)) return Format::Webp;
    if (starts("BM")) return Format::Bmp;
    // These signatures contain a zero byte, so their length is given. Built from the bare literal,
    // a view would end at the zero: "MM\0*" would shrink to "MM" and match far too much.
    if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4)) ||
        starts(std::string_view("II+\0", 4)) || starts(std::string_view("MM\0+", 4)))
        return Format::Tiff;
    return std::nullopt;
}

// The comparison is exact, so the extension must already be in lower case and without its dot;
// both callers take it from paths::lower_extension. An empty or unknown extension gives none.
std::optional<Format> expected_format(std::string_view ext) {
    if (ext == "png") return Format::Png;
    if (ext == "jpg" || ext == "jpeg") return Format::Jpeg;
    if (ext == "gif") return Format::Gif;
    if (ext == "webp") return Format::Webp;
    if (ext == "bmp") return Format::Bmp;
    if (ext == "tif" || ext == "tiff") return Format::Tiff;
    return std::nullopt;
}

std::string decoder_name(Format format) {
    switch (format) {
        case Format::Png: return fmt::format("libpng {}", png_get_libpng_ver(nullptr));
// Two levels are needed: the outer macro expands LIBJPEG_TURBO_VERSION to its number before the
// inner one turns it into a string. With one level the text would be the macro's name.
#define QM_STRINGIFY_INNER(x) #x
#define QM_STRINGIFY(x) QM_STRINGIFY_INNER(x)
        case Format::Jpeg: return "libjpeg-turbo " QM_STRINGIFY(LIBJPEG_TURBO_VERSION);
#undef QM_STRINGIFY
#undef QM_STRINGIFY_INNER
        case Format::Gif: return fmt::format("giflib {}.{}.{}", GIFLIB_MAJOR, GIFLIB_MINOR, GIFLIB_RELEASE);
        case Format::Webp: {
            // libwebp packs its version into one integer, eight bits a field: 0x010203 reads as
            // 1.2.3.
            const int v = WebPGetDecoderVersion();
            return fmt::format("libwebp {}.{}.{}", (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
        }
        case Format::Bmp: return "quillmere-bmp 1";
        case Format::Tiff: {
            // "LIBTIFF, Version 4.5.0\n..." -> "libtiff 4.5.0"
            std::string_view text = TIFFGetVersion();
            text = text.substr(0, text.find('\n'));
            // "Version " is 8 characters, hence at + 8 below. When the word is absent, the whole
            // first line stands in for the number.
            const std::size_t at = text.find("Version ");
            return fmt::format("libtiff {}", at == std::string_view::npos ? text : text.substr(at + 8));
        }
    }
    return "unknown";
}

// ---------------------------------------------------------------- shared decode rules

struct Still {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Checks a still image's size and gives its decoded byte count.
Outcome<std::size_t> decoded_size(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel) {
    // Both sides are bounded before the product is taken, so it cannot wrap in 64 bits. The order
    // also settles the status when both rules are broken: 0 by 30000 is a resource limit, not an
    // empty image.
    if (width > kMaxDimension || height > kMaxDimension) return fail(Status::ResourceLimit, kSizeExceeds);
    if (width == 0 || height == 0) return fail(Status::Damaged, kEmptyDimensions);
    const std::uint64_t size = width * height * bytes_per_pixel;  // at most 20000^2 x 8
    if (size > kDecodedLimit) return fail(Status::ResourceLimit, kDecodedTooLarge);
    return static_cast<std::size_t>(size);
}

constexpr std::string_view kBufferFailed = "Cannot allocate the decoded image buffer";
constexpr std::string_view kDecoderMemory = "Image decoder memory limit: 64 MiB";

struct FreeDeleter {
    // The buffers come from calloc, so they must go back through free; the default deleter of
    // unique_ptr would use delete on them.
    void operator()(void* p) const { std::free(p); }
};
using Pixels = std::unique_ptr<std::uint8_t, FreeDeleter>;

// A zero-filled buffer, or none when it cannot be had.
Pixels zeroed(std::size_t size) { return Pixels(static_cast<std::uint8_t*>(std::calloc(size ? size : 1, 1))); }

// A failed read inside a decoder: the end of the file is broken data, any
// other error an I/O error.
DecoderError read_failure(const io::Error& error, std::string_view format) {
    // An early end becomes a Decoding error, which image_error reports as damaged. Other errors
    // keep the io::Error itself, because io_error must later see its text to tell a spent read
    // budget from a broken file.
    if (error == io::Error::unexpected_eof())
        return DecoderError{DecoderError::Kind::Decoding, fmt::format("Unexpected end of {} data", format), {}};
    return DecoderError{DecoderError::Kind::Io, error.text(), error};
}

// Reads up to `length` bytes (fewer only at the end of the file).
io::Result<std::size_t> read_full(BufferedReader& in, std::uint8_t* data, std::size_t length) {
    // One read may give less than was asked without being at the end: the buffered reader hands
    // out what it has left, and the file below caps each read. Only a count of 0 means the end.
    // After an error the partial count is lost, though the bytes already copied stay in `data`.
    std::size_t done = 0;
    while (done < length) {
        QM_TRY(std::size_t n, in.read(std::span(data + done, length - done)));
        if (n == 0) break;
        done += n;
    }
    return done;
}

// ---------------------------------------------------------------- PNG

// How a decoder run that raised no decoder error ended.
enum class Exit : std::uint8_t { Decoded, Animated, TooLarge, DecodedTooLarge, NoBuffer, Stopped, Refused };

// The zero-filled decode buffer, once its size is within the limit.
Exit reserve(Pixels& pixels, std::uint64_t size) {
    // The limit is tested on the 64-bit size, before the cast and before memory is asked for.
    // Decoded as the return value means that the buffer is ready and the caller may go on; it says
    // nothing yet about the pixels.
    if (size > kDecodedLimit) return Exit::DecodedTooLarge;
    pixels = zeroed(static_cast<std::size_t>(size));
    return pixels ? Exit::Decoded : Exit::NoBuffer;
}

// Turns the end of a PNG or JPEG run that raised no library error into the reader's result.
// `animated` is the message for Exit::Animated, which the JPEG steps do not set, so decode_jpeg
// passes an empty one. Refused needs an admit test, and decode_png sets none.
Outcome<Still> ended(Exit exit, std::optional<Status> stop, Still still, std::string_view animated) {
    switch (exit) {
        case Exit::Animated: return fail(Status::Unsupported, animated);
        case Exit::TooLarge: return fail(Status::ResourceLimit, kSizeExceeds);
        case Exit::DecodedTooLarge: return fail(Status::ResourceLimit, kDecodedTooLarge);
        case Exit::NoBuffer: return fail(Status::ResourceLimit, kBufferFailed);
        case Exit::Stopped: return err(stopped(stop.value_or(Status::Cancelled)));
        case Exit::Refused:
        case Exit::Decoded: break;
    }
    return still;
}

// One PNG decode, from the governed file (`in`) or from bytes in memory.
struct PngState {
    // The source of the bytes: when this is null, png_pull takes them from `memory` instead.
    BufferedReader* in = nullptr;
    std::span<const std::uint8_t> memory;
    // Stays at or below memory.size(), since png_pull moves it only after testing the rest. Its
    // unsigned subtraction depends on that.
    std::size_t memory_at = 0;
    // Sees the decoded size before the pixel buffer is made; false ends
    // the decode (Exit::Refused).
    const std::function<bool(std::uint64_t)>* admit = nullptr;
    // Set just before the first row is read. After a libpng error it tells decode_png_bytes
    // whether the header or the pixel data was at fault.
    bool reading_rows = false;
    const control::WorkControl* control = nullptr;
    // The sum of the sizes of the live blocks, as libpng asked for them, without the 16 bytes each
    // block carries in front. png_allocate adds to it and png_release takes away.
    std::uint64_t allocated = 0;
    // Records that a block was denied. libpng may survive that, so the flag is consulted only
    // after the run has failed.
    bool memory_refused = false;
    bool animated = false;
    std::optional<DecoderError> read_error;
    std::optional<Status> stop;
    // Plain characters rather than a std::string, so that png_failed can fill it right before it
    // jumps without leaving a destructor undone. An empty text means that no error has been stored
    // yet.
    char message[200] = {};
    Exit exit = Exit::Decoded;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Pixels pixels;
};

// Room in front of each block for its size. It is a full 16 bytes, more than the size needs, so
// that the pointer given to libpng keeps the alignment that malloc provides.
constexpr std::size_t kAllocHeader = 16;

png_voidp png_allocate(png_structp png, png_alloc_size_t size) {
    auto* s = static_cast<PngState*>(png_get_mem_ptr(png));
    // Written as a subtraction so that a huge size cannot wrap the sum. `allocated` grows only
    // after this test, so it stays within the limit and the right side cannot go below zero. With
    // 60 MiB in use of 64, a request for 5 MiB is refused and one for 4 MiB passes.
    if (size > kDecoderMemoryLimit - s->allocated) {
        s->memory_refused = true;
        return nullptr;
    }
    auto* base = static_cast<unsigned char*>(std::malloc(size + kAllocHeader));
    if (!base) {
        s->memory_refused = true;
        return nullptr;
    }
    std::memcpy(base, &size, sizeof size);
    s->allocated += size;
    return base + kAllocHeader;
}

// Undoes png_allocate: steps back over the 16-byte header, reads the size stored there, lowers the
// running sum and frees the true start of the block. It fits only pointers that png_allocate
// returned, and it needs the PngState to be alive still.
void png_release(png_structp png, png_voidp ptr) {
    if (!ptr) return;
    auto* s = static_cast<PngState*>(png_get_mem_ptr(png));
    auto* base = static_cast<unsigned char*>(ptr) - kAllocHeader;
    png_alloc_size_t size = 0;
    std::memcpy(&size, base, sizeof size);
    s->allocated -= size;
    std::free(base);
}

// libpng's error callback must not return to the code that failed. For an error inside png_steps
// the jump lands at the setjmp there. The first message is kept, since a later one would describe
// a consequence.
[[noreturn]] void png_failed(png_structp png, png_const_charp message) {
    auto* s = static_cast<PngState*>(png_get_error_ptr(png));
    if (!s->message[0]) std::snprintf(s->message, sizeof s->message, "%s", message);
    png_longjmp(png, 1);
}

// Warnings do not change the outcome, so they are dropped instead of being printed by libpng's
// default handler.
void png_warned(png_structp, png_const_charp) {}

// Gives exactly `length` bytes or records why not. It returns a bool instead of raising the libpng
// error itself: the io result it holds has to be destroyed before anything jumps. Too few bytes
// left in memory is the same failure as an early end of the file.
bool png_pull(PngState* s, png_bytep data, std::size_t length) {
    if (!s->in) {
        if (length > s->memory.size() - s->memory_at) {
            s->read_error = read_failure(io::Error::unexpected_eof(), "PNG");
            return false;
        }
        std::memcpy(data, s->memory.data() + s->memory_at, length);
        s->memory_at += length;
        return true;
    }
    auto r = s->in->read_exact(std::span(data, length));
    if (r) return true;
    s->read_error = read_failure(r.error(), "PNG");
    return false;
}

void png_read_data(png_structp png, png_bytep data, std::size_t length) {
    auto* s = static_cast<PngState*>(png_get_io_ptr(png));
    // The cause is already in read_error by now; "read failed" only makes libpng unwind, and
    // decode_png prefers the recorded cause over this text.
    if (!png_pull(s, data, length)) png_error(png, "read failed");
}

// Chunks libpng does not know. png_read_info stops at the first IDAT, so an
// acTL seen here declares an animation.
int png_unknown_chunk(png_structp png, png_unknown_chunkp chunk) {
    // Returning 0 tells libpng that the chunk was not consumed, so it applies its usual treatment
    // to unknown chunks. The flag is acted on after png_read_info returns, not here.
    auto* s = static_cast<PngState*>(png_get_user_chunk_ptr(png));
    if (std::memcmp(chunk->name, "acTL", 4) == 0) s->animated = true;
    return 0;
}

// Every libpng call; returns false after a libpng error.
bool png_steps(png_structp png, png_infop info, PngState* s) {
    // A libpng error comes back to this line a second time with a nonzero value. What the caller
    // needs afterwards is stored in *s, because locals changed after setjmp cannot be relied on
    // once a jump has happened. A return of true means no library error, and s->exit then says how
    // the run ended.
    if (setjmp(png_jmpbuf(png))) return false;
    // libpng has size limits of its own. They are opened as far as they go, so that an oversized
    // image reaches the kMaxDimension test below and gets this reader's message and status.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_read_fn(png, s, png_read_data);
    png_set_read_user_chunk_fn(png, s, png_unknown_chunk);
    png_read_info(png, info);
    // Tested before the size and before any memory is taken for pixels: an animation is reported
    // as such even when its size is also too large.
    if (s->animated) {
        s->exit = Exit::Animated;
        return true;
    }
    s->width = png_get_image_width(png, info);
    s->height = png_get_image_height(png, info);
    if (s->width > kMaxDimension || s->height > kMaxDimension) {
        s->exit = Exit::TooLarge;
        return true;
    }
    // Palette images become RGB, low grey depths become 8 bits and a transparency chunk becomes an
    // alpha channel. This and the interlace call must precede png_read_update_info, since the row
    // size read after it reflects them.
    png_set_expand(png);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const std::size_t row = png_get_rowbytes(png, info);
    // The bytes a row takes after expansion, times the rows: a 100 by 50 RGBA image with 8 bits a
    // channel gives 400 x 50 = 20000. The product is formed in 64 bits, so two sides within the
    // dimension limit cannot overflow it.
    if (s->admit && !(*s->admit)(std::uint64_t{row} * s->height)) {
        s->exit = Exit::Refused;
        return true;
    }
    s->exit = reserve(s->pixels, std::uint64_t{row} * s->height);
    if (s->exit != Exit::Decoded) return true;
    s->reading_rows = true;
    for (int pass = 0; pass < passes; ++pass) {
        for (std::uint32_t y = 0; y < s->height; ++y) {
            // Row 0 is a multiple of 64 as well, so the control is tested at the start of every
            // pass and then each 64 rows. An interlaced image has seven passes and so is tested
            // more often for its height.
            if ((y & 63) == 0) {
                s->stop = s->control->check();
                if (s->stop) {
                    s->exit = Exit::Stopped;
                    return true;
                }
            }
            // All passes write to the same rows. For an interlaced image libpng adds the pixels of
            // each pass to those already there, so the buffer must be left alone between passes.
            png_read_row(png, s->pixels.get() + std::size_t{y} * row, nullptr);
        }
    }
    // Decoding ends with the last row; png_read_end is not called, so chunks that follow the image
    // data are not examined.
    return true;
}

// A zero width or height is refused by libpng with a general message; the
// header is read first so that it gets the image reader's own.
Outcome<void> png_header_dimensions(BufferedReader& in) {
    // The 24 bytes are the 8-byte signature, the chunk length (4), "IHDR" at 12, the width at 16
    // and the height at 20. A shorter file, or one with another first chunk, passes through here
    // and is left to libpng to refuse.
    std::uint8_t head[24] = {};
    auto got = read_full(in, head, sizeof head);
    if (!got) return err(io_error(got.error()));
    if (*got == sizeof head && std::memcmp(head + 12, "IHDR", 4) == 0) {
        const bool zero_width = head[16] == 0 && head[17] == 0 && head[18] == 0 && head[19] == 0;
        const bool zero_height = head[20] == 0 && head[21] == 0 && head[22] == 0 && head[23] == 0;
        if (zero_width || zero_height) return fail(Status::Damaged, kEmptyDimensions);
    }
    // libpng checks the signature itself, so it has to start from the first byte again.
    auto back = in.seek(0);
    if (!back) return err(io_error(back.error()));
    return {};
}

Outcome<Still> decode_png(BufferedReader& in, const control::WorkControl& control) {
    QM_TRY_VOID(png_header_dimensions(in));
    PngState s;
    s.in = &in;
    s.control = &control;
    // The same PngState is handed over three times, as error, memory and read pointer, so every
    // callback reaches it. It must outlive the read struct, whose blocks are released through
    // png_release.
    png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &s, png_failed, png_warned, &s, png_allocate,
                                               png_release);
    // At this point no image byte has been read, so a null struct is reported as memory.
    if (!png) return fail(Status::ResourceLimit, kDecoderMemory);
    png_infop info = png_create_info_struct(png);
    const bool have_info = info != nullptr;
    const bool ok = have_info && png_steps(png, info, &s);
    // Runs before every return that follows, whether the steps succeeded, failed or stopped. The
    // struct and its blocks would leak if one of the returns below moved above it.
    png_destroy_read_struct(&png, have_info ? &info : nullptr, nullptr);  // clears both pointers
    if (!have_info) return fail(Status::ResourceLimit, kDecoderMemory);
    if (!ok) {
        // The most specific cause wins: a recorded read error, then a refused allocation, and only
        // then libpng's own message. The first two also make libpng raise a message, but a vaguer
        // one.
        if (s.read_error) return err(image_error(*s.read_error));
        if (s.memory_refused) return err(image_error({DecoderError::Kind::Limit, std::string(kDecoderMemory), {}}));
        return err(image_error({DecoderError::Kind::Decoding, s.message, {}}));
    }
    return ended(s.exit, s.stop, Still{s.width, s.height}, kAnimatedPng);
}

}  // namespace

// The in-memory twin of decode_png: the same callbacks and steps with `memory` as the source and
// the admit test in place. It answers with a verdict and lets the pixels go with the state.
// `admit` must hold a callable, since png_steps tests the pointer to it and not the function
// itself.
PngBytes decode_png_bytes(std::span<const std::uint8_t> bytes, const control::WorkControl& control,
                          const std::function<bool(std::uint64_t)>& admit) {
    PngState s;
    s.memory = bytes;
    s.control = &control;
    s.admit = &admit;
    png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &s, png_failed, png_warned, &s, png_allocate,
                                               png_release);
    if (!png) return PngBytes::Unreadable;
    png_infop info = png_create_info_struct(png);
    const bool have_info = info != nullptr;
    const bool ok = have_info && png_steps(png, info, &s);
    png_destroy_read_struct(&png, have_info ? &info : nullptr, nullptr);
    // Failures before the first row, a missing info struct among them, mean Unreadable; those
    // after it mean that the header was sound and the pixel data was not.
    if (!ok) return s.reading_rows ? PngBytes::BadPixels : PngBytes::Unreadable;
    switch (s.exit) {
        case Exit::Decoded: return PngBytes::Decoded;
        case Exit::Refused: return PngBytes::Refused;
        case Exit::Stopped: return PngBytes::Stopped;
        // The size was known but the pixels could not be held, so these two count as bad pixels.
        // An animation or a side over the dimension limit falls to Unreadable below.
        case Exit::NoBuffer:
        case Exit::DecodedTooLarge: return PngBytes::BadPixels;
        case Exit::Animated:
        case Exit::TooLarge: break;
    }
    return PngBytes::Unreadable;
}

namespace {

// ---------------------------------------------------------------- JPEG

struct JpegState {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr errors{};
    jpeg_source_mgr source{};
    jpeg_progress_mgr progress{};
    // Target of both jumps out of libjpeg. The value tells them apart in jpeg_steps: 1 from
    // jpeg_failed, 2 from jpeg_monitor.
    std::jmp_buf jump{};
    ControlledFile* file = nullptr;
    const control::WorkControl* control = nullptr;
    std::optional<DecoderError> read_error;
    std::optional<Status> stop;
    int code = 0;
    char message[JMSG_LENGTH_MAX] = {};
    Exit exit = Exit::Decoded;
    // Set before jpeg_create_decompress, so that a failure halfway through creation is still
    // followed by jpeg_destroy_decompress. The zeroed cinfo makes that call harmless when nothing
    // was built yet.
    bool created = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Pixels pixels;
    // The input bytes libjpeg reads from; source.next_input_byte points into it, so the state must
    // not move while decoding. Its size is also why decode_jpeg puts the state on the heap.
    std::uint8_t buffer[kBufferSize];
};

// client_data is set before jpeg_create_decompress, which keeps that field, so callbacks raised
// during creation find the state too.
JpegState* jpeg_state(j_common_ptr c) { return static_cast<JpegState*>(c->client_data); }

[[noreturn]] void jpeg_failed(j_common_ptr c) {
    JpegState* s = jpeg_state(c);
    // The text is built from fields of the error manager, so it is copied into the state before
    // the jump. The code is kept as well, because jpeg_error sorts failures by number and not by
    // wording.
    s->code = c->err->msg_code;
    (*c->err->format_message)(c, s->message);
    std::longjmp(s->jump, 1);
}

// Warnings and traces end here. Damage that libjpeg reports as a mere warning and recovers from
// does not fail the decode.
void jpeg_quiet(j_common_ptr, int) {}
void jpeg_silent(j_common_ptr) {}
void jpeg_source_start(j_decompress_ptr) {}
void jpeg_source_end(j_decompress_ptr) {}

// Bytes read into the buffer, 0 at the end of the file, -1 after an error.
long jpeg_pull(JpegState* s) {
    // Does the C++ part of a refill and returns a plain number, so that the io result is gone
    // before jpeg_fill raises an error. A full buffer is asked for, and a shorter count is normal.
    auto r = s->file->read(std::span(s->buffer, kBufferSize));
    if (!r) {
        s->read_error = read_failure(r.error(), "JPEG");
        return -1;
    }
    return static_cast<long>(*r);
}

// The end of the file is an error here: a truncated image fails instead of being completed with a
// made-up end marker. FALSE, which would suspend the decoder, is not returned, and the loop in
// jpeg_steps counts on that.
boolean jpeg_fill(j_decompress_ptr c) {
    JpegState* s = jpeg_state(reinterpret_cast<j_common_ptr>(c));
    const long n = jpeg_pull(s);
    if (n < 0) ERREXIT(c, JERR_FILE_READ);
    if (n == 0) {
        s->read_error = DecoderError{DecoderError::Kind::Decoding, "Unexpected end of JPEG data", {}};
        ERREXIT(c, JERR_INPUT_EOF);
    }
    s->source.next_input_byte = s->buffer;
    s->source.bytes_in_buffer = static_cast<std::size_t>(n);
    return TRUE;
}

bool jpeg_skip_file(JpegState* s, std::uint64_t count) {
    auto at = s->file->stream_position();
    // A count above the file size cannot be valid, and ruling it out first keeps the sum below
    // from wrapping. In a 1000-byte file at 900, a skip of 200 passes this test, but the seek to
    // 1100 is then refused by ControlledFile.
    if (at && count <= s->file->size()) {
        auto moved = s->file->seek(*at + count);
        if (moved) return true;
        s->read_error = read_failure(moved.error(), "JPEG");
        return false;
    }
    // Reached for two reasons: the position could not be had, which gives that error, or the count
    // is larger than the file, which gives the outside-the-file error.
    s->read_error = read_failure(at ? io::Error::other(std::string(kOffsetOutside)) : at.error(), "JPEG");
    return false;
}

void jpeg_skip(j_decompress_ptr c, long count) {
    JpegState* s = jpeg_state(reinterpret_cast<j_common_ptr>(c));
    if (count <= 0) return;
    const auto wanted = static_cast<std::size_t>(count);
    // Skips within the buffer first and moves the file only by the remainder, because the file
    // position already lies behind everything buffered. With 100 bytes left and 250 to skip, the
    // buffer is emptied and the file moves by 150; the next need for data calls jpeg_fill.
    if (wanted <= s->source.bytes_in_buffer) {
        s->source.next_input_byte += wanted;
        s->source.bytes_in_buffer -= wanted;
        return;
    }
    const std::uint64_t rest = wanted - s->source.bytes_in_buffer;
    s->source.bytes_in_buffer = 0;
    if (!jpeg_skip_file(s, rest)) ERREXIT(c, JERR_FILE_READ);
}

void jpeg_monitor(j_common_ptr c) {
    JpegState* s = jpeg_state(c);
    // libjpeg calls this as it works through the image, also inside long calls such as
    // jpeg_start_decompress on a progressive file. The jump with 2 leaves the library at once;
    // decode_jpeg then destroys the decoder as after an error.
    s->stop = s->control->check();
    if (s->stop) std::longjmp(s->jump, 2);
}

bool jpeg_steps(JpegState* s) {
    // Returns 0 on the first pass and the jump's value later. A stop is an orderly end and gives
    // true with Exit::Stopped; an error gives false, and jpeg_error explains it from the state.
    const int jumped = setjmp(s->jump);
    if (jumped == 2) {
        s->exit = Exit::Stopped;
        return true;
    }
    if (jumped) return false;
    // The error manager has to be in place before the decoder is created, since creation can
    // already fail. The defaults are loaded first and then three of them replaced.
    s->cinfo.err = jpeg_std_error(&s->errors);
    s->errors.error_exit = jpeg_failed;
    s->errors.emit_message = jpeg_quiet;
    s->errors.output_message = jpeg_silent;
    s->cinfo.client_data = s;
    s->created = true;
    jpeg_create_decompress(&s->cinfo);
    // The memory manager exists only after creation, so the cap cannot be set earlier. The codes
    // for running out of memory or needing a backing store are turned into the 64 MiB message by
    // jpeg_error.
    s->cinfo.mem->max_memory_to_use = static_cast<long>(kDecoderMemoryLimit);
    s->source.init_source = jpeg_source_start;
    s->source.fill_input_buffer = jpeg_fill;
    s->source.skip_input_data = jpeg_skip;
    s->source.resync_to_restart = jpeg_resync_to_restart;
    s->source.term_source = jpeg_source_end;
    s->cinfo.src = &s->source;
    s->progress.progress_monitor = jpeg_monitor;
    s->cinfo.progress = &s->progress;
    // TRUE demands an image: a stream that holds only tables raises an error here.
    jpeg_read_header(&s->cinfo, TRUE);
    s->width = s->cinfo.image_width;
    s->height = s->cinfo.image_height;
    if (s->width > kMaxDimension || s->height > kMaxDimension) {
        s->exit = Exit::TooLarge;
        return true;
    }
    // Gives the output size and components without starting the decoder, so the pixel limit is
    // applied before jpeg_start_decompress takes its working memory. Three components at a width
    // of 100 make a row of 300 bytes.
    jpeg_calc_output_dimensions(&s->cinfo);
    const std::size_t row = std::size_t{s->cinfo.output_width} * static_cast<std::size_t>(s->cinfo.output_components);
    s->exit = reserve(s->pixels, std::uint64_t{row} * s->cinfo.output_height);
    if (s->exit != Exit::Decoded) return true;
    jpeg_start_decompress(&s->cinfo);
    while (s->cinfo.output_scanline < s->cinfo.output_height) {
        JSAMPROW line = s->pixels.get() + std::size_t{s->cinfo.output_scanline} * row;
        // The returned line count can be ignored: the source does not suspend, so a call either
        // delivers its line and moves output_scanline on, or leaves by a jump.
        jpeg_read_scanlines(&s->cinfo, &line, 1);
    }
    return true;
}

DecoderError jpeg_error(const JpegState& s) {
    using Kind = DecoderError::Kind;
    // The library only knows that reading failed or ended; the recorded error says why and so
    // comes before the code.
    if (s.read_error) return *s.read_error;
    switch (s.code) {
        case JERR_OUT_OF_MEMORY:
        case JERR_NO_BACKING_STORE:
            return {Kind::Limit, std::string(kDecoderMemory), {}};
        // libjpeg has a size limit of its own and may refuse an image before the test in
        // jpeg_steps sees it. Both routes give the same message and status.
        case JERR_IMAGE_TOO_BIG:
        case JERR_WIDTH_OVERFLOW:
            return {Kind::Limit, std::string(kSizeExceeds), {}};
        case JERR_BAD_PRECISION:
        case JERR_NOT_COMPILED:
        case JERR_NOTIMPL:
        case JERR_ARITH_NOTIMPL:
        case JERR_FRACT_SAMPLE_NOTIMPL:
        case JERR_SOF_UNSUPPORTED:
        case JERR_CONVERSION_NOTIMPL:
        case JERR_CCIR601_NOTIMPL:
            return {Kind::Unsupported, s.message, {}};
        case JERR_BAD_BUFFER_MODE:
        case JERR_BAD_STATE:
        case JERR_BAD_STRUCT_SIZE:
        case JERR_BAD_LIB_VERSION:
        case JERR_BUFFER_SIZE:
            return {Kind::Parameter, s.message, {}};
        // A zero width or height, with the same text as for the other formats.
        case JERR_EMPTY_IMAGE:
            return {Kind::Decoding, std::string(kEmptyDimensions), {}};
        default:
            return {Kind::Decoding, s.message, {}};
    }
}

Outcome<Still> decode_jpeg(ControlledFile& file, const control::WorkControl& control) {
    // Takes the file itself and not the BufferedReader, because JpegState does its own buffering.
    // The file must stand at the start of the image; the rewind in measure sees to that.
    auto s = std::make_unique<JpegState>();
    s->file = &file;
    s->control = &control;
    const bool ok = jpeg_steps(s.get());
    // Needed after success, error and stop alike: the jumps skip any cleanup inside jpeg_steps,
    // and jpeg_finish_decompress is not called.
    if (s->created) jpeg_destroy_decompress(&s->cinfo);
    if (!ok) return err(image_error(jpeg_error(*s)));
    return ended(s->exit, s->stop, Still{s->width, s->height}, {});
}

// ---------------------------------------------------------------- GIF

struct GifState {
    BufferedReader* in = nullptr;
    std::optional<DecoderError> read_error;
};

// giflib treats a count below `length` as a failed read, so an error and an early end both surface
// as a GIF_ERROR from the call in progress. The reason is kept in the state, first one only, for
// gif_failure.
int gif_read(GifFileType* gif, GifByteType* data, int length) {
    auto* s = static_cast<GifState*>(gif->UserData);
    if (length <= 0) return 0;
    auto got = read_full(*s->in, data, static_cast<std::size_t>(length));
    if (!got) {
        s->read_error = read_failure(got.error(), "GIF");
        return 0;
    }
    if (*got < static_cast<std::size_t>(length) && !s->read_error)
        s->read_error = DecoderError{DecoderError::Kind::Decoding, "Unexpected end of GIF data", {}};
    return static_cast<int>(*got);
}

struct GifCloser {
    void operator()(GifFileType* gif) const {
        // Closing can report an error too, but the outcome is settled by then, so it is dropped.
        int ignored = 0;
        DGifCloseFile(gif, &ignored);
    }
};

Failure gif_failure(const GifState& s, int code) {
    // giflib only reports that a read failed, so the recorded cause is used first. GifErrorString
    // may return null for a code it does not know, hence the fallback text.
    if (s.read_error) return image_error(*s.read_error);
    if (code == D_GIF_ERR_NOT_ENOUGH_MEM) return image_error({DecoderError::Kind::Limit, std::string(kDecoderMemory), {}});
    const char* text = GifErrorString(code);
    return image_error({DecoderError::Kind::Decoding, text ? text : "GIF decoding failed", {}});
}

// Skips the sub-blocks of an extension, noting a transparent colour index.
Outcome<void> gif_extension(GifFileType* gif, const GifState& s, int* transparent) {
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return err(gif_failure(s, gif->Error));
    // A sub-block starts with its length, so block[0] is the count and the data begins at block +
    // 1. A malformed control block is ignored and leaves the index as it was. Of several control
    // blocks before the frame, the last valid one counts.
    if (code == GRAPHICS_EXT_FUNC_CODE && block && transparent) {
        GraphicsControlBlock gcb{};
        if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) *transparent = gcb.TransparentColor;
    }
    // Every sub-block must be consumed, up to the null that marks the end, or the next record
    // would be read from the middle of this extension.
    while (block) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return err(gif_failure(s, gif->Error));
    }
    return {};
}

// Decodes the current frame into the RGBA canvas (the part inside it).
Outcome<void> gif_frame(GifFileType* gif, const GifState& s, const control::WorkControl& control,
                        std::uint8_t* canvas, std::uint32_t canvas_width, std::uint32_t canvas_height,
                        int transparent) {
    const GifImageDesc& d = gif->Image;
    // A frame without area has nothing to draw, yet its compressed data still lies in the file. It
    // is read through block by block so that the record loop finds the next record.
    if (d.Width <= 0 || d.Height <= 0) {
        int code_size = 0;
        GifByteType* block = nullptr;
        if (DGifGetCode(gif, &code_size, &block) == GIF_ERROR) return err(gif_failure(s, gif->Error));
        while (block) {
            if (DGifGetCodeNext(gif, &block) == GIF_ERROR) return err(gif_failure(s, gif->Error));
        }
        return {};
    }
    // The frame's own colours replace the global ones. With neither, `map` is null and the frame
    // is still read in full, but no pixel is drawn.
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    std::vector<GifPixelType> line(static_cast<std::size_t>(d.Width));
    const int height = d.Height;
    // Interlaced frames deliver rows in four passes.
    static constexpr int kStart[4] = {0, 4, 2, 1};
    static constexpr int kStep[4] = {8, 8, 4, 2};
    // Worked for a height of 10: pass 0 gives rows 0 and 8, pass 1 row 4, pass 2 rows 2 and 6,
    // pass 3 rows 1, 3, 5, 7 and 9. In a frame of 3 rows, pass 1 would start at 4 and is skipped
    // whole, which is why the step to the next pass is a loop.
    int pass = 0, next = 0;
    for (int i = 0; i < height; ++i) {
        if ((i & 63) == 0) {
            if (auto stop = control.check()) return err(stopped(*stop));
        }
        int y = i;
        if (d.Interlace) {
            while (next >= height && pass < 3) next = kStart[++pass];
            y = next;
            next += kStep[pass];
        }
        // The line is decoded even when it falls outside the canvas: the data is one continuous
        // stream, and a row left unread would shift all later ones. The clipping therefore comes
        // after it.
        if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) return err(gif_failure(s, gif->Error));
        const std::int64_t row = std::int64_t{d.Top} + y;
        if (row < 0 || row >= canvas_height) continue;
        for (int x = 0; x < d.Width; ++x) {
            const std::int64_t column = std::int64_t{d.Left} + x;
            if (column >= canvas_width) break;
            const int index = line[static_cast<std::size_t>(x)];
            // A transparent index, or one beyond the palette, leaves the canvas pixel at zero,
            // that is fully transparent black.
            if (index == transparent || !map || index >= map->ColorCount) continue;
            // Four bytes a pixel, rows without padding: row 2, column 3 on a canvas 10 wide starts
            // at (2 x 10 + 3) x 4 = 92. The two tests above keep this inside the buffer.
            std::uint8_t* px = canvas + (static_cast<std::size_t>(row) * canvas_width + static_cast<std::size_t>(column)) * 4;
            px[0] = map->Colors[index].Red;
            px[1] = map->Colors[index].Green;
            px[2] = map->Colors[index].Blue;
            px[3] = 255;
        }
    }
    return {};
}

Outcome<Still> decode_gif(BufferedReader& in, const control::WorkControl& control) {
    GifState s;
    s.in = &in;
    int code = 0;
    // Opening already reads the header and the logical screen, so the reader must stand at the
    // first byte. On failure there is no GIF object to ask, and the cause comes through `code`.
    std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&s, gif_read, &code));
    if (!gif) return err(gif_failure(s, code));
    const auto width = static_cast<std::uint32_t>(gif->SWidth);
    const auto height = static_cast<std::uint32_t>(gif->SHeight);
    if (width > kMaxDimension || height > kMaxDimension) return fail(Status::ResourceLimit, kSizeExceeds);
    QM_TRY(std::size_t size, decoded_size(width, height, 4));
    // Zero bytes mean transparent black, the right state for any part of the screen that the frame
    // does not cover.
    Pixels canvas = zeroed(size);
    if (!canvas) return fail(Status::ResourceLimit, kBufferFailed);

    bool decoded = false;
    int transparent = NO_TRANSPARENT_COLOR;
    // Goes on after the frame until the trailer record. A second image is found that way, and a
    // file that breaks off before its trailer fails even though its picture was complete.
    for (std::uint64_t records = 0;; ++records) {
        // Covers files with very many extensions; the first test comes at the 4096th record.
        // Frames have their own tests inside gif_frame.
        if ((records & 4095) == 4095) {
            if (auto stop = control.check()) return err(stopped(*stop));
        }
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return err(gif_failure(s, gif->Error));
        if (type == TERMINATE_RECORD_TYPE) break;
        if (type == EXTENSION_RECORD_TYPE) {
            // Once the frame is drawn, later control blocks can no longer matter, so the null
            // pointer makes gif_extension only skip them.
            QM_TRY_VOID(gif_extension(gif.get(), s, decoded ? nullptr : &transparent));
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) return err(gif_failure(s, D_GIF_ERR_WRONG_RECORD));
        // Any second image makes the file an animation. It is refused at its record, before its
        // description or pixels are read.
        if (decoded) return fail(Status::Unsupported, kAnimatedGif);
        if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return err(gif_failure(s, gif->Error));
        QM_TRY_VOID(gif_frame(gif.get(), s, control, canvas.get(), width, height, transparent));
        decoded = true;
        if (auto stop = control.check()) return err(stopped(*stop));
    }
    if (!decoded) return fail(Status::Damaged, kGifNoImage);
    return Still{width, height};
}

// ---------------------------------------------------------------- WebP

DecoderError webp_error(VP8StatusCode status) {
    using Kind = DecoderError::Kind;
    switch (status) {
        case VP8_STATUS_OUT_OF_MEMORY: return {Kind::Limit, std::string(kDecoderMemory), {}};
        case VP8_STATUS_UNSUPPORTED_FEATURE: return {Kind::Unsupported, "Unsupported WebP feature", {}};
        case VP8_STATUS_INVALID_PARAM: return {Kind::Parameter, "Invalid WebP decoding parameter", {}};
        // Suspended means that the decoder still wants data. decode_webp asks for this mapping
        // after the last byte was fed, so there it is a truncated file.
        case VP8_STATUS_NOT_ENOUGH_DATA:
        case VP8_STATUS_SUSPENDED: return {Kind::Decoding, "Unexpected end of WebP data", {}};
        default: return {Kind::Decoding, "Invalid WebP bitstream", {}};
    }
}

// Whether the RIFF chunks of a WebP file hold animation parameters or
// frames (ANIM, ANMF). The decoder's probe reads only the animation flag of
// the extended header; with that flag cleared it skips these chunks and
// decodes whatever still image follows them. The walk stops where the
// chunks stop being well framed: the decoder judges the rest.
Outcome<bool> animation_chunks(const std::uint8_t* data, std::size_t length, const control::WorkControl& control) {
    if (length < 12) return false;
    // The little-endian size in the RIFF header leaves out the first 8 bytes, hence the + 8. A
    // declared size of 100 ends the walk at 108, or at the end of the data if that comes sooner.
    const std::uint64_t declared = std::uint64_t{data[4]} | std::uint64_t{data[5]} << 8 |
                                   std::uint64_t{data[6]} << 16 | std::uint64_t{data[7]} << 24;
    const std::uint64_t end = std::min<std::uint64_t>(length, declared + 8);
    std::uint64_t chunks = 0;
    // `at` starts behind the 12-byte file header. The test of `end` against 8 keeps the unsigned
    // subtraction from wrapping, and the other test makes sure that a full 8-byte chunk header
    // remains.
    for (std::uint64_t at = 12; end >= 8 && at <= end - 8;) {
        if (++chunks % 4096 == 0) {
            if (auto stop = control.check()) return err(stopped(*stop));
        }
        const std::uint8_t* c = data + at;
        if (std::memcmp(c, "ANIM", 4) == 0 || std::memcmp(c, "ANMF", 4) == 0) return true;
        const std::uint64_t size = std::uint64_t{c[4]} | std::uint64_t{c[5]} << 8 | std::uint64_t{c[6]} << 16 |
                                   std::uint64_t{c[7]} << 24;
        // Chunks are padded to an even length: one of 5 bytes takes 8 + 5 + 1 = 14. The size is a
        // 32-bit value added in 64 bits, so the position cannot wrap and each step moves forward
        // by at least 8.
        at += 8 + size + (size & 1);
    }
    return false;
}

Outcome<Still> decode_webp(ControlledFile& file, const control::WorkControl& control) {
    // libwebp decodes from memory: the whole file (at most 64 MiB) first.
    std::size_t length = static_cast<std::size_t>(file.size());
    Pixels data = zeroed(length);
    if (!data) return fail(Status::ResourceLimit, kBufferFailed);
    for (std::size_t done = 0; done < length;) {
        auto n = file.read(std::span(data.get() + done, length - done));
        if (!n) return err(image_error(read_failure(n.error(), "WebP")));
        // The file ended before the size noted when it was opened. The length is cut to what was
        // read, so the zeros behind it are not handed to libwebp as data.
        if (*n == 0) {
            length = done;
            break;
        }
        done += *n;
    }
    WebPBitstreamFeatures features{};
    const VP8StatusCode probe = WebPGetFeatures(data.get(), length, &features);
    if (probe != VP8_STATUS_OK) return err(image_error(webp_error(probe)));
    QM_TRY(bool frames, animation_chunks(data.get(), length, control));
    // Either sign is enough: the flag in the extended header, or chunks found while that flag is
    // clear.
    if (features.has_animation || frames) return fail(Status::Unsupported, kAnimatedWebp);
    const int bytes_per_pixel = features.has_alpha ? 4 : 3;
    QM_TRY(std::size_t size, decoded_size(static_cast<std::uint32_t>(features.width),
                                          static_cast<std::uint32_t>(features.height),
                                          static_cast<std::uint64_t>(bytes_per_pixel)));
    Pixels pixels = zeroed(size);
    if (!pixels) return fail(Status::ResourceLimit, kBufferFailed);

    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return err(image_error(webp_error(VP8_STATUS_INVALID_PARAM)));
    config.output.colorspace = features.has_alpha ? MODE_RGBA : MODE_RGB;
    // libwebp writes straight into `pixels`, with the stride and size given below. That buffer
    // must outlive the decoder; it is declared earlier and so destroyed later.
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = pixels.get();
    config.output.u.RGBA.stride = features.width * bytes_per_pixel;
    config.output.u.RGBA.size = size;
    struct IdecDeleter {
        void operator()(WebPIDecoder* d) const { WebPIDelete(d); }
    };
    // Created without data, since the loop below supplies it. The configuration has to be complete
    // by now because it fixes where the output goes.
    std::unique_ptr<WebPIDecoder, IdecDeleter> decoder(WebPIDecode(nullptr, 0, &config));
    if (!decoder) return fail(Status::ResourceLimit, kDecoderMemory);
    VP8StatusCode status = VP8_STATUS_SUSPENDED;
    // Fed 64 KiB at a time so that the work control is tested as decoding goes.
    for (std::size_t fed = 0; fed < length && status == VP8_STATUS_SUSPENDED;) {
        if (auto stop = control.check()) return err(stopped(*stop));
        // WebPIUpdate takes the whole prefix so far and not just the new piece, so `fed` is a
        // running total. 150 KiB of data is offered as 64, 128 and 150 KiB. The loop ends early
        // once the image is complete or an error appears.
        fed = std::min(length, fed + kMaxRead);
        status = WebPIUpdate(decoder.get(), data.get(), fed);
    }
    // Still suspended after the last byte is an error as well, reported as an unexpected end.
    if (status != VP8_STATUS_OK) return err(image_error(webp_error(status)));
    return Still{static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height)};
}

// ---------------------------------------------------------------- BMP

namespace bmp {

constexpr std::string_view kHeaderUnsupported = "OS/2 2.x bitmap headers are unsupported";
constexpr std::string_view kHeaderInvalid = "Invalid BMP header size";
constexpr std::string_view kPlanes = "Invalid BMP plane count";
constexpr std::string_view kWidth = "Invalid BMP width";
constexpr std::string_view kHeight = "Invalid BMP height";
constexpr std::string_view kDepth = "Invalid BMP bit depth for its compression";
constexpr std::string_view kEmbedded = "BMP with embedded JPEG or PNG data is unsupported";
constexpr std::string_view kMasks = "Invalid BMP bit masks";

// Builds the value from single bytes, so it holds on any host byte order and at any alignment.
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

enum Compression : std::uint32_t { Rgb = 0, Rle8 = 1, Rle4 = 2, Bitfields = 3, Jpeg = 4, Png = 5, AlphaBitfields = 6 };

// One channel of a bit-field pixel: its mask, shift and width.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    int bits = 0;

    // Accepts a mask of zero as an absent channel and otherwise requires one unbroken run of ones.
    // 0x07E0 gives shift 5 and 6 bits, and rebuilding it yields the same mask. 0x0500 has 2 bits
    // from 8 up; they rebuild to 0x0300, so it is refused.
    static std::optional<Channel> from(std::uint32_t mask) {
        Channel c;
        c.mask = mask;
        // Must come before the next line, because counting trailing zeros is undefined for zero.
        if (mask == 0) return c;
        c.shift = __builtin_ctz(mask);
        c.bits = __builtin_popcount(mask);
        if (c.bits > 32 - c.shift) return std::nullopt;
        // Uses 64 bits since a mask may be 32 bits wide, and a shift by 32 is undefined on a
        // 32-bit value.
        const std::uint64_t ones = ((std::uint64_t{1} << c.bits) - 1) << c.shift;
        if (ones != mask) return std::nullopt;  // not contiguous
        return c;
    }
    std::uint8_t value(std::uint32_t pixel) const {
        if (bits == 0) return 0;
        const std::uint64_t v = (pixel & mask) >> shift;
        const std::uint64_t max = (std::uint64_t{1} << bits) - 1;
        // Scales to 0..255 with rounding. For 5 bits the maximum is 31: 16 becomes (4080 + 15) /
        // 31 = 132, and 31 becomes 255. An absent channel returned above, so the divisor is not
        // zero.
        return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
    }
};

struct Header {
    std::uint32_t data_offset = 0;
    std::uint32_t header_size = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Whether the first stored row is the top one. The usual order is bottom up, and Image::at
    // turns it over.
    bool top_down = false;
    std::uint16_t bits = 0;
    std::uint32_t compression = Rgb;
    std::uint32_t colors_used = 0;
    // In the order red, green, blue, alpha. They stay zero for palette and 24-bit images, which
    // Channel::from accepts.
    std::uint32_t masks[4] = {};
    // Set only by a nonzero alpha mask in the bit-field forms. Plain 32-bit pixels have a fourth
    // byte too, but it is ignored and the output keeps three channels.
    bool alpha = false;
};

Failure read_error(const io::Error& e) { return image_error(read_failure(e, "BMP")); }

Outcome<Header> header(BufferedReader& in) {
    std::uint8_t file_header[14];
    // 124 is the largest header size accepted below, so reading the remaining n - 4 bytes behind
    // the first four cannot overrun. That read must stay after the test of n.
    std::uint8_t info[124] = {};
    if (auto r = in.read_exact(file_header); !r) return err(read_error(r.error()));
    if (auto r = in.read_exact(std::span(info, 4)); !r) return err(read_error(r.error()));
    Header h;
    h.data_offset = le32(file_header + 10);
    h.header_size = le32(info);
    const std::uint32_t n = h.header_size;
    if (n == 16 || n == 64) return fail(Status::Unsupported, kHeaderUnsupported);
    if (n != 12 && n != 40 && n != 52 && n != 56 && n != 108 && n != 124) return fail(Status::Damaged, kHeaderInvalid);
    if (auto r = in.read_exact(std::span(info + 4, n - 4)); !r) return err(read_error(r.error()));
    std::uint16_t planes = 0;
    // The 12-byte header has 16-bit sizes and no compression field, so the compression stays at
    // Rgb and colors_used at 0.
    if (n == 12) {
        h.width = le16(info + 4);
        h.height = le16(info + 6);
        planes = le16(info + 8);
        h.bits = le16(info + 10);
        if (h.bits != 1 && h.bits != 4 && h.bits != 8 && h.bits != 24) return fail(Status::Damaged, kDepth);
    } else {
        const auto width = static_cast<std::int32_t>(le32(info + 4));
        const auto height = static_cast<std::int32_t>(le32(info + 8));
        if (width < 0) return fail(Status::Damaged, kWidth);
        // The one negative value that cannot be negated in 32 bits, so it is refused before the
        // sign is dropped.
        if (height == INT32_MIN) return fail(Status::Damaged, kHeight);
        h.width = static_cast<std::uint32_t>(width);
        // A negative height marks rows stored from the top: -480 means 480 rows, top down. A zero
        // width or height passes through here and is refused by decoded_size.
        h.top_down = height < 0;
        h.height = static_cast<std::uint32_t>(height < 0 ? -height : height);
        planes = le16(info + 12);
        h.bits = le16(info + 14);
        h.compression = le32(info + 16);
        h.colors_used = le32(info + 32);
    }
    if (planes != 1) return fail(Status::Damaged, kPlanes);
    const std::uint16_t b = h.bits;
    switch (h.compression) {
        case Rgb:
            if (b != 1 && b != 2 && b != 4 && b != 8 && b != 16 && b != 24 && b != 32) return fail(Status::Damaged, kDepth);
            // Without masks in the file, 16-bit pixels are five bits a channel and 32-bit pixels
            // eight. Filling in the masks lets both share the bit-field path in `uncompressed`.
            if (b == 16) {
                h.masks[0] = 0x7C00, h.masks[1] = 0x03E0, h.masks[2] = 0x001F;
            } else if (b == 32) {
                h.masks[0] = 0xFF0000, h.masks[1] = 0xFF00, h.masks[2] = 0xFF;
            }
            break;
        case Rle8:
            if (b != 8) return fail(Status::Damaged, kDepth);
            break;
        case Rle4:
            if (b != 4) return fail(Status::Damaged, kDepth);
            break;
        case Bitfields:
        case AlphaBitfields: {
            if (b != 16 && b != 32) return fail(Status::Damaged, kDepth);
            const int count = h.compression == AlphaBitfields ? 4 : 3;
            // With a 40-byte header the masks follow it in the file and have to be read, 12 or 16
            // bytes, which also moves the reader on to the palette position. Larger headers
            // contain them at offset 40, and the alpha mask exists from 56 bytes up.
            if (n == 40) {
                std::uint8_t extra[16];
                if (auto r = in.read_exact(std::span(extra, static_cast<std::size_t>(count) * 4)); !r)
                    return err(read_error(r.error()));
                for (int i = 0; i < count; ++i) h.masks[i] = le32(extra + 4 * i);
            } else {
                for (int i = 0; i < 3; ++i) h.masks[i] = le32(info + 40 + 4 * i);
                if (n >= 56) h.masks[3] = le32(info + 52);
            }
            // A 16-bit pixel has no bits above 0xFFFF, so a mask that reaches there cannot apply.
            // Whether the masks are contiguous is tested later, in `uncompressed`.
            for (std::uint32_t m : h.masks)
                if (b == 16 && m > 0xFFFF) return fail(Status::Damaged, kMasks);
            h.alpha = h.masks[3] != 0;
            break;
        }
        case Jpeg:
        case Png:
            return fail(Status::Unsupported, kEmbedded);
        default:
            return fail(Status::Unsupported, fmt::format("BMP compression {} is unsupported", h.compression));
    }
    return h;
}

// Palette entries as RGB triples (256 at most; unused entries stay black).
Outcome<std::vector<std::uint8_t>> palette(BufferedReader& in, const Header& h) {
    // All 256 entries exist whatever the file states, so any index of up to 8 bits stays within
    // the vector: 255 x 3 + 2 = 767. Must be called while the reader still stands right behind the
    // header and its masks.
    std::vector<std::uint8_t> colors(256 * 3, 0);
    if (h.bits > 8) return colors;
    const std::uint32_t room = 1u << h.bits;
    // Zero means a full palette, and a count above what the depth can address is capped: at 4
    // bits, 300 stated colours are read as 16. `raw` thus has room for the largest case.
    const std::uint32_t count = h.colors_used == 0 ? room : std::min(h.colors_used, room);
    const std::size_t entry = h.header_size == 12 ? 3 : 4;
    std::uint8_t raw[256 * 4];
    if (auto r = in.read_exact(std::span(raw, count * entry)); !r) return err(read_error(r.error()));
    for (std::uint32_t i = 0; i < count; ++i) {
        // Entries are stored blue, green, red; those of four bytes have a last byte that is
        // skipped.
        colors[i * 3 + 0] = raw[i * entry + 2];
        colors[i * 3 + 1] = raw[i * entry + 1];
        colors[i * 3 + 2] = raw[i * entry + 0];
    }
    return colors;
}

struct Image {
    // Image borrows what it points to; decode_bmp owns the header, the pixels and the colours for
    // as long as the drawing goes on.
    const Header* h;
    std::uint8_t* pixels;
    std::size_t channels;
    const std::vector<std::uint8_t>* colors;

    // Takes y in file order: in a bottom-up image 10 rows high, y = 0 is written to row 9. Nothing
    // is checked here, so x and y must already be inside the image.
    std::uint8_t* at(std::uint64_t x, std::uint64_t y) const {
        const std::uint64_t row = h->top_down ? y : h->height - 1 - y;
        return pixels + (row * h->width + x) * channels;
    }
    void indexed(std::uint64_t x, std::uint64_t y, unsigned index) const {
        // Palette pixels are clipped here, because run-length moves may leave the image. Copying
        // three bytes fits, since palette images have three channels: alpha needs 16 or 32 bits.
        if (x >= h->width || y >= h->height) return;
        std::memcpy(at(x, y), colors->data() + index * 3, 3);
    }
};

Outcome<void> uncompressed(BufferedReader& in, const Image& img, const control::WorkControl& control) {
    const Header& h = *img.h;
    // Rows are padded to 4 bytes. Three pixels of 24 bits are 72 bits, (72 + 31) / 32 = 3 words,
    // so 12 bytes are read for 9 of data. Leaving out the padding would slant the image.
    const std::size_t row_bytes = ((std::size_t{h.width} * h.bits + 31) / 32) * 4;
    std::vector<std::uint8_t> row(row_bytes);
    std::optional<Channel> ch[4];
    // All four masks are settled before the first row, so a bad one costs no decoding. Absent
    // masks pass and are not used for depths without bit fields.
    for (int i = 0; i < 4; ++i) {
        ch[i] = Channel::from(h.masks[i]);
        if (!ch[i]) return fail(Status::Damaged, kMasks);
    }
    for (std::uint32_t y = 0; y < h.height; ++y) {
        if ((y & 63) == 0) {
            if (auto stop = control.check()) return err(stopped(*stop));
        }
        if (auto r = in.read_exact(row); !r) return err(read_error(r.error()));
        for (std::uint32_t x = 0; x < h.width; ++x) {
            if (h.bits <= 8) {
                const std::size_t bit = std::size_t{x} * h.bits;
                // The leftmost pixel sits in the highest bits. At 4 bits, x = 0 gives shift 4 and
                // x = 1 gives shift 0; at 1 bit, x = 9 is in the second byte with shift 6.
                const unsigned shift = 8 - h.bits - static_cast<unsigned>(bit % 8);
                img.indexed(x, y, (row[bit / 8] >> shift) & ((1u << h.bits) - 1));
                continue;
            }
            std::uint8_t* px = img.at(x, y);
            if (h.bits == 24) {
                px[0] = row[x * 3 + 2], px[1] = row[x * 3 + 1], px[2] = row[x * 3];
                continue;
            }
            const std::uint32_t value = h.bits == 16 ? le16(&row[x * 2]) : le32(&row[x * 4]);
            // The fourth channel is filled only when the image has one, and `channels` is 4
            // exactly when the alpha mask is set.
            for (std::size_t c = 0; c < img.channels; ++c) px[c] = ch[c]->value(value);
        }
    }
    return {};
}

Outcome<void> run_length(BufferedReader& in, const Image& img, const control::WorkControl& control) {
    const Header& h = *img.h;
    const bool four = h.compression == Rle4;
    // 64 bits wide, so that adding counts and offsets cannot wrap back into the image. Pixels no
    // run touches stay black from the zeroed buffer.
    std::uint64_t x = 0, y = 0;  // runs and moves may point past the image
    std::uint8_t pair[2];
    std::uint8_t literal[256];
    // Ends at the end-of-bitmap code or once y reaches the height, so the data need not carry that
    // code when all rows were finished.
    for (std::uint64_t steps = 0; y < h.height; ++steps) {
        if ((steps & 4095) == 0) {
            if (auto stop = control.check()) return err(stopped(*stop));
        }
        if (auto r = in.read_exact(pair); !r) return err(read_error(r.error()));
        // In RLE4, a count of 5 with 0x12 draws 1, 2, 1, 2, 1. The position moves by the full
        // count even where drawing stopped at the right edge, so what follows on that line is
        // dropped until a line end or a move changes it.
        if (pair[0] > 0) {  // a run of one value (two alternating nibbles in RLE4)
            for (unsigned i = 0; i < pair[0] && x + i < h.width; ++i)
                img.indexed(x + i, y, four ? (i % 2 ? pair[1] & 15 : pair[1] >> 4) : pair[1]);
            x += pair[0];
            continue;
        }
        switch (pair[1]) {
            case 0:  // end of line
                x = 0;
                ++y;
                break;
            case 1:  // end of bitmap
                return {};
            case 2: {  // move right and down
                std::uint8_t delta[2];
                if (auto r = in.read_exact(delta); !r) return err(read_error(r.error()));
                // The two bytes move forward only, right and then down in file order. A y beyond
                // the last row ends the loop.
                x += delta[0];
                y += delta[1];
                break;
            }
            default: {  // literal pixels, padded to an even byte count
                const unsigned count = pair[1];
                // Five RLE4 pixels take 3 bytes and one of padding, so 4 are read. The largest
                // case is 255 bytes plus one, exactly the size of `literal`.
                const std::size_t bytes = four ? (count + 1) / 2 : count;
                if (auto r = in.read_exact(std::span(literal, bytes + (bytes & 1))); !r)
                    return err(read_error(r.error()));
                for (unsigned i = 0; i < count && x + i < h.width; ++i)
                    img.indexed(x + i, y, four ? (i % 2 ? literal[i / 2] & 15 : literal[i / 2] >> 4) : literal[i]);
                x += count;
                break;
            }
        }
    }
    return {};
}

}  // namespace bmp

Outcome<Still> decode_bmp(BufferedReader& in, const control::WorkControl& control) {
    // The order of these steps matters: the palette is read from where header() left the reader,
    // and only then does the seek go to the pixel data. The size is checked before the palette is
    // read or the pixel buffer is made.
    QM_TRY(bmp::Header h, bmp::header(in));
    const std::size_t channels = h.alpha ? 4 : 3;
    QM_TRY(std::size_t size, decoded_size(h.width, h.height, channels));
    QM_TRY(std::vector<std::uint8_t> colors, bmp::palette(in, h));
    Pixels pixels = zeroed(size);
    if (!pixels) return fail(Status::ResourceLimit, kBufferFailed);
    // An offset outside the file is refused by the seek and reported as an input error. An offset
    // of exactly the file size passes, and the first pixel read then fails as an early end.
    if (auto moved = in.seek(h.data_offset); !moved) return err(io_error(moved.error()));
    const bmp::Image image{&h, pixels.get(), channels, &colors};
    if (h.compression == bmp::Rle8 || h.compression == bmp::Rle4) {
        QM_TRY_VOID(bmp::run_length(in, image, control));
    } else {
        QM_TRY_VOID(bmp::uncompressed(in, image, control));
    }
    return Still{h.width, h.height};
}

// ---------------------------------------------------------------- TIFF

// What libtiff reported during one call: the first error text, a read error
// and whether an allocation was refused. Cleared before each call.
struct TiffState {
    // libtiff gets the address of this state both as its file handle and as user data for the
    // error handlers, so the object must stay in place and outlive the TIFF handle.
    ControlledFile* file = nullptr;
    std::optional<io::Error> read_error;
    bool memory_refused = false;
    std::string message;

    void clear() {
        read_error.reset();
        memory_refused = false;
        message.clear();
    }
};

// Reads `size` bytes at the current position. A failed read keeps its
// error in the state and gives 0, the end of the data: libtiff's codecs do
// not all take a negative count (the old-style JPEG codec asserts on one and
// ends the process), while a short count fails every read libtiff makes, and
// the kept error then names the outcome (tiff_failure).
tmsize_t tiff_read(thandle_t handle, void* buffer, tmsize_t size) {
    auto* s = static_cast<TiffState*>(handle);
    auto* out = static_cast<std::uint8_t*>(buffer);
    tmsize_t done = 0;
    // Repeats because the governed file may deliver less than asked in one read; a short count to
    // libtiff therefore means the real end of the file.
    while (done < size) {
        auto n = s->file->read(std::span(out + done, static_cast<std::size_t>(size - done)));
        if (!n) {
            if (!s->read_error) s->read_error = n.error();
            return 0;
        }
        if (*n == 0) break;
        done += static_cast<tmsize_t>(*n);
    }
    return done;
}

// The file is only read, so any attempt to write fails.
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return -1; }

// An unknown `whence` counts from the start, as SEEK_SET does. Failures keep the first error and
// return -1, which libtiff takes as a failed seek.
toff_t tiff_seek(thandle_t handle, toff_t offset, int whence) {
    auto* s = static_cast<TiffState*>(handle);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) {
        auto at = s->file->stream_position();
        if (!at) {
            if (!s->read_error) s->read_error = at.error();
            return static_cast<toff_t>(-1);
        }
        base = *at;
    } else if (whence == SEEK_END) {
        base = s->file->size();
    }
    // Unsigned wrapping gives the right result: from 100, a move of -20 arrives as 2^64 - 20 and
    // the sum is 80. A move before the start becomes a huge number, which the seek refuses.
    const std::uint64_t target = base + offset;  // libtiff passes negative moves as wrapped values
    auto moved = s->file->seek(target);
    if (!moved) {
        if (!s->read_error) s->read_error = moved.error();
        return static_cast<toff_t>(-1);
    }
    return *moved;
}

// Nothing to close: the ControlledFile owns the descriptor, and `raw` in tiff() uses the same
// file.
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t handle) { return static_cast<TiffState*>(handle)->file->size(); }
// Refuses mapping, so that libtiff gets its data through tiff_read, where the read budget and the
// work control apply.
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

int tiff_error_handler(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto* s = static_cast<TiffState*>(user);
    // libtiff's limited allocators name themselves in `module`, and this match is the only sign
    // that a failure was about memory. If the names changed, such failures would be reported as
    // format errors.
    if (module && std::strncmp(module, "_TIFF", 5) == 0 && std::strstr(module, "allocExt")) s->memory_refused = true;
    // The first message names the cause. Text beyond 511 characters is cut off.
    if (s->message.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        s->message = text;
    }
    // A nonzero return tells libtiff that the message was handled, so its global handler does not
    // print it as well.
    return 1;
}

int tiff_warning_handler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

TiffError tiff_failure(const TiffState& s, std::string_view fallback) {
    // A failed read leads to misleading format messages, so it is tested first, and a refused
    // allocation next. This holds only if the state was cleared before the call that failed.
    // `fallback` is used when libtiff said nothing.
    if (s.read_error) return TiffError{TiffError::Kind::Io, s.read_error->text(), s.read_error};
    if (s.memory_refused) return TiffError{TiffError::Kind::Limit, s.message, {}};
    return TiffError{TiffError::Kind::Format, s.message.empty() ? std::string(fallback) : s.message, {}};
}

// What the walk reads from each directory itself: tags 254 and 255 as the
// directory holds them (libtiff folds 255 into 254), the image size and the
// next directory's offset; the size of every structural tag's value is
// checked against 1 MiB on the way.
struct RawTags {
    // Empty means that the directory lacks the tag, which is not the same as a stored zero.
    std::optional<std::uint64_t> new_type;  // 254
    std::optional<std::uint64_t> old_type;  // 255
    std::optional<std::uint64_t> width;     // 256
    std::optional<std::uint64_t> height;    // 257
    // Zero marks the last directory.
    std::uint64_t next = 0;
};

// Entries with other tags are not held to the value limit by walk().
constexpr std::uint16_t kStructuralTags[] = {254, 255, 256, 257, 258, 259, 262, 273, 277, 278, 279,
                                             284, 317, 320, 322, 323, 324, 325, 338, 339, 347, 530};

std::uint64_t tiff_type_size(std::uint16_t type) {
    switch (type) {
        case 1: case 2: case 6: case 7: return 1;   // BYTE, ASCII, SBYTE, UNDEFINED
        case 3: case 8: return 2;                   // SHORT, SSHORT
        case 4: case 9: case 11: case 13: return 4; // LONG, SLONG, FLOAT, IFD
        case 5: case 10: case 12: case 16: case 17: case 18: return 8;  // RATIONAL, SRATIONAL, DOUBLE, LONG8, SLONG8, IFD8
        // Zero stands for an unknown type. walk() then skips its size test, and value() refuses
        // the entry because the type is no integer.
        default: return 0;
    }
}

TiffError tiff_format(std::string message) { return TiffError{TiffError::Kind::Format, std::move(message), {}}; }

class RawDirectory {
public:
    // Reads directories itself, through the same file that libtiff uses. header() must succeed
    // first, since it sets the byte order and the word size that read() depends on; read() may
    // then be called for one offset after another.
    explicit RawDirectory(ControlledFile& file) : file_(file) {}

    // The header: byte order, version and the first directory's offset.
    Result<std::uint64_t, TiffError> header() {
        std::uint8_t head[16] = {};
        QM_TRY(std::size_t got, read_some(0, head, sizeof head));
        // A classic file may be as short as its 8-byte header, while the BigTIFF form below needs
        // all 16 bytes.
        if (got < 8) return err(tiff_format("Cannot read the TIFF header"));
        if (!((head[0] == 'I' && head[1] == 'I') || (head[0] == 'M' && head[1] == 'M')))
            return err(tiff_format("Not a TIFF file: no byte order mark"));
        // Has to be set before the first call of number(), which uses it.
        big_endian_ = head[0] == 'M';
        const std::uint64_t version = number(head + 2, 2);
        if (version == 42) {
            big_ = false;
            return number(head + 4, 4);
        }
        // BigTIFF also states the size of its offsets, which must be 8, and a reserved zero. The
        // first directory's offset is then 8 bytes long, at 8, instead of 4 bytes at 4.
        if (version == 43 && got == 16 && number(head + 4, 2) == 8 && number(head + 6, 2) == 0) {
            big_ = true;
            return number(head + 8, 8);
        }
        return err(tiff_format(fmt::format("Not a TIFF file: bad version {} or BigTIFF header", version)));
    }

    Result<RawTags, TiffError> read(std::uint64_t offset) {
        // libtiff works on the same file, so the position is put back as it was found. The result
        // of the walk is returned only after the seek, so a failed walk restores it too.
        QM_TRY(std::uint64_t restore, io(file_.stream_position()));
        auto tags = walk(offset);
        QM_TRY_VOID(io(file_.seek(restore)));
        return tags;
    }

private:
    template <class T>
    Result<T, TiffError> io(io::Result<T> r) {
        // Carries the io::Error along in the TiffError, so that tiff_error can still recognise a
        // spent read budget.
        if (r) return std::move(r).value();
        return err(TiffError{TiffError::Kind::Io, r.error().text(), r.error()});
    }

    std::uint64_t number(const std::uint8_t* p, int bytes) const {
        std::uint64_t v = 0;
        // The bytes 01 02 give 258 in a big-endian file and 513 in a little-endian one. `bytes`
        // may be 8 at most, or the first ones would be shifted out.
        for (int i = 0; i < bytes; ++i) v = (v << 8) | p[big_endian_ ? i : bytes - 1 - i];
        return v;
    }

    Result<std::size_t, TiffError> read_some(std::uint64_t offset, std::uint8_t* out, std::size_t length) {
        // An offset equal to the file size is allowed and simply reads nothing; read_at then
        // reports the short count with the same message.
        if (offset > file_.size()) return err(tiff_format("TIFF directory outside file"));
        QM_TRY(std::uint64_t at, io(file_.seek(offset)));
        (void)at;
        std::size_t done = 0;
        while (done < length) {
            QM_TRY(std::size_t n, io(file_.read(std::span(out + done, length - done))));
            if (n == 0) break;
            done += n;
        }
        return done;
    }

    Result<void, TiffError> read_at(std::uint64_t offset, std::uint8_t* out, std::size_t length) {
        QM_TRY(std::size_t got, read_some(offset, out, length));
        if (got < length) return err(tiff_format("TIFF directory outside file"));
        return {};
    }

    // The first value of an entry, which must be an integer that fits 32 bits.
    Result<std::uint64_t, TiffError> value(const std::uint8_t* entry) {
        // An entry is the tag (2 bytes), the type (2), the count and a value field, the last two
        // of one word each: 4 bytes in a classic file, 8 in BigTIFF.
        const int word = big_ ? 8 : 4;
        const auto tag = static_cast<std::uint16_t>(number(entry, 2));
        const auto type = static_cast<std::uint16_t>(number(entry + 2, 2));
        const std::uint64_t count = number(entry + 4, word);
        const std::uint64_t size = tiff_type_size(type);
        const bool is_signed = type == 6 || type == 8 || type == 9 || type == 17;
        const bool integer = is_signed || type == 1 || type == 3 || type == 4 || type == 13 || type == 16 || type == 18;
        if (!integer || count == 0) return err(tiff_format(fmt::format("Invalid TIFF tag {} value", tag)));
        std::uint8_t raw[8] = {};
        const std::uint8_t* field = entry + 4 + word;
        // Values that fit in a word stand in the field itself; otherwise the field holds their
        // offset. Two SHORTs are in place in a classic file, three are not. The product cannot
        // wrap, because walk() has already limited the count for the tags it asks about.
        if (size * count <= static_cast<std::uint64_t>(word)) {
            // Short values stand at the start of the field in either byte order, so copying the
            // first `size` bytes is enough.
            std::memcpy(raw, field, size);
        } else {
            QM_TRY_VOID(read_at(number(field, word), raw, size));
        }
        const std::uint64_t v = number(raw, static_cast<int>(size));
        // The top bit of a signed type: an SSHORT of 0xFFFF shifted by 15 gives 1, so it is
        // negative. Negative and oversized values end as a resource limit, through Kind::IntSize.
        const bool negative = is_signed && (v >> (size * 8 - 1)) != 0;
        if (negative || v > UINT32_MAX)
            return err(TiffError{TiffError::Kind::IntSize, fmt::format("TIFF tag {} value does not fit 32 bits", tag), {}});
        return v;
    }

    Result<RawTags, TiffError> walk(std::uint64_t offset) {
        const int word = big_ ? 8 : 4;
        const int count_bytes = big_ ? 8 : 2;
        const std::size_t entry_bytes = big_ ? 20 : 12;
        std::uint8_t head[8];
        QM_TRY_VOID(read_at(offset, head, static_cast<std::size_t>(count_bytes)));
        const std::uint64_t entries = number(head, count_bytes);
        const std::uint64_t start = offset + static_cast<std::uint64_t>(count_bytes);
        // Limits the entry count by the bytes left in the file before any memory is taken for it.
        // In a classic file with 100 bytes left, at most 100 / 12 = 8 entries pass. Dividing
        // avoids a product that could overflow, and the min keeps the subtraction from going below
        // zero.
        if (entries > (file_.size() - std::min(start, file_.size())) / entry_bytes)
            return err(tiff_format("TIFF directory outside file"));
        // One word more than the entries, so that the offset of the next directory comes with the
        // same read.
        std::vector<std::uint8_t> block(static_cast<std::size_t>(entries) * entry_bytes + static_cast<std::size_t>(word));
        QM_TRY_VOID(read_at(start, block.data(), block.size()));
        RawTags tags;
        for (std::uint64_t i = 0; i < entries; ++i) {
            const std::uint8_t* entry = block.data() + i * entry_bytes;
            const auto tag = static_cast<std::uint16_t>(number(entry, 2));
            const std::uint64_t width = tiff_type_size(static_cast<std::uint16_t>(number(entry + 2, 2)));
            const std::uint64_t count = number(entry + 4, word);
            // The test is a division for the same reason: for a 4-byte type, 262144 values are the
            // most allowed. It runs before value() reads anything.
            for (std::uint16_t structural : kStructuralTags) {
                if (tag == structural && width != 0 && count > kTiffTagValueLimit / width)
                    return err(TiffError{TiffError::Kind::Limit, "TIFF tag value limit: 1 MiB", {}});
            }
            std::optional<std::uint64_t>* slot = tag == 254   ? &tags.new_type
                                                 : tag == 255 ? &tags.old_type
                                                 : tag == 256 ? &tags.width
                                                 : tag == 257 ? &tags.height
                                                              : nullptr;
            // When a tag is repeated, its first entry counts and the later ones are not read.
            if (slot && !*slot) {
                QM_TRY(std::uint64_t v, value(entry));
                *slot = v;
            }
        }
        tags.next = number(block.data() + entries * entry_bytes, word);
        return tags;
    }

    // Borrowed from tiff(), where libtiff's callbacks use it as well.
    ControlledFile& file_;
    bool big_ = false;
    bool big_endian_ = false;
};

struct TiffCloser {
    // Closing calls back into tiff_close and may release memory under the handlers' state, so the
    // handle has to go before the TiffState does.
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
struct OptionsFree {
    void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

// The decoded size of the current directory: every strip or tile of every
// plane, as libtiff decodes them. None when a size does not fit.
std::optional<std::uint64_t> tiff_chunk_sizes(TIFF* tif, std::uint32_t height, std::vector<std::uint64_t>& chunks) {
    // Fills `chunks` with one decoded size for each tile or strip, in libtiff's numbering, and
    // returns their sum. A result above kTiffImageLimit is only a sign of excess: `chunks` may
    // then be empty or incomplete, and the caller must stop.
    chunks.clear();
    std::uint64_t total = 0;
    if (TIFFIsTiled(tif)) {
        const std::uint64_t tile = TIFFTileSize64(tif);
        const std::uint32_t count = TIFFNumberOfTiles(tif);
        if (tile == 0) return std::nullopt;
        // Stops before the product could overflow or the vector grow out of proportion. The
        // returned value is just over the limit and not the real size.
        if (count > kTiffImageLimit / tile + 1) return kTiffImageLimit + 1;
        chunks.assign(count, tile);
        return tile * count;
    }
    std::uint32_t rows_per_strip = height;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    // An absent tag defaults to a huge number, meaning one strip for the whole image, so it is cut
    // to the height.
    if (rows_per_strip == 0 || rows_per_strip > height) rows_per_strip = height;
    const std::uint32_t strips = TIFFNumberOfStrips(tif);
    // Rounds up: 100 rows in strips of 30 make 4 strips. With separate colour planes there are
    // several such sets, for three planes 12 strips, so the count must be a multiple.
    const std::uint32_t per_plane = (height + rows_per_strip - 1) / rows_per_strip;
    if (per_plane == 0 || strips % per_plane != 0) return std::nullopt;
    for (std::uint32_t i = 0; i < strips; ++i) {
        const std::uint32_t index = i % per_plane;
        // The last strip of each plane holds the rest: 100 - 3 x 30 = 10 rows in that example.
        // Taking 30 there would ask for more than the strip decodes to.
        const std::uint32_t rows = index + 1 == per_plane ? height - index * rows_per_strip : rows_per_strip;
        const std::uint64_t size = TIFFVStripSize64(tif, rows);
        if (size == 0) return std::nullopt;
        total += size;
        if (total > kTiffImageLimit) return total;
        chunks.push_back(size);
    }
    return total;
}


}  // namespace

// ---------------------------------------------------------------- public helpers

Failure stopped(Status status) { return Failure{status, std::string(kStopped)}; }

Failure io_error(const io::Error& error) {
    std::string text = error.text();
    // The spent read budget is recognised by its text, the same constant that ControlledFile::read
    // puts into the error. Everything else that goes wrong while reading counts as a damaged file.
    return Failure{text == kReadBudgetExceeded ? Status::ResourceLimit : Status::Damaged, std::move(text)};
}

Failure image_error(const DecoderError& error) {
    switch (error.kind) {
        case DecoderError::Kind::Limit: return Failure{Status::ResourceLimit, error.message};
        case DecoderError::Kind::Unsupported: return Failure{Status::Unsupported, error.message};
        case DecoderError::Kind::Io:
            // Goes through io_error when the original error is at hand, so a spent budget is a
            // resource limit here too.
            return error.io ? io_error(*error.io) : Failure{Status::Damaged, error.message};
        case DecoderError::Kind::Decoding:
        case DecoderError::Kind::Parameter: break;
    }
    return Failure{Status::Damaged, error.message};
}

Failure tiff_error(const TiffError& error) {
    switch (error.kind) {
        case TiffError::Kind::Unsupported: return Failure{Status::Unsupported, error.message};
        case TiffError::Kind::Io: return error.io ? io_error(*error.io) : Failure{Status::Damaged, error.message};
        case TiffError::Kind::Limit:
        // A number too large to handle is treated like a limit and not like damage.
        case TiffError::Kind::IntSize: return Failure{Status::ResourceLimit, error.message};
        case TiffError::Kind::Format:
        case TiffError::Kind::Usage: break;
    }
    return Failure{Status::Damaged, error.message};
}

// ---------------------------------------------------------------- ControlledFile

Outcome<ControlledFile> ControlledFile::open(const std::filesystem::path& path, const control::WorkControl& control) {
    if (auto stop = control.check()) return err(stopped(*stop));
    auto opened = files::open_regular(path);
    if (!opened) return fail(Status::Inaccessible, opened.error().text());
    // The size is noted once, here. Later reads and seeks are measured against it, so bytes
    // appended afterwards are not seen.
    const auto size = static_cast<std::uint64_t>(opened->st.st_size);
    if (size > kFileLimit) return fail(Status::ResourceLimit, kFileTooLarge);
    return ControlledFile(control, std::move(opened->fd), size);
}

io::Result<std::size_t> ControlledFile::read(std::span<std::uint8_t> buffer) {
    QM_TRY_VOID(control_->io_check());
    // The budget counts bytes delivered, and a seek does not give any back: reading the same part
    // twice costs twice. This is tested before the end of the file, so once it is spent even a
    // read at the end fails.
    if (bytes_read_ >= kReadBudget) return io::fail(io::Error::other(std::string(kReadBudgetExceeded)));
    if (position_ >= size_) return std::size_t{0};
    // Takes the smallest of the caller's room, the budget left, the cap for one read and the rest
    // of the file. A short count is therefore normal, and callers loop until they have enough or
    // get 0.
    const std::uint64_t wanted = std::min<std::uint64_t>({buffer.size(), kReadBudget - bytes_read_, kMaxRead,
                                                          size_ - position_});
    // Reads at an explicit position, so the descriptor's own offset plays no part. Position and
    // budget move only after a successful read.
    QM_TRY(std::size_t n, files::pread_some(fd_.get(), buffer.first(static_cast<std::size_t>(wanted)), position_));
    position_ += n;
    bytes_read_ += n;
    return n;
}

io::Result<std::uint64_t> ControlledFile::seek(std::uint64_t position) {
    QM_TRY_VOID(control_->io_check());
    // The end itself is a valid position; reads there give 0. After a refusal the old position
    // still holds.
    if (position > size_) return io::fail(io::Error::other(std::string(kOffsetOutside)));
    position_ = position;
    return position_;
}

io::Result<std::uint64_t> ControlledFile::stream_position() {
    QM_TRY_VOID(control_->io_check());
    return position_;
}

// ---------------------------------------------------------------- BufferedReader

io::Result<std::size_t> BufferedReader::read(std::span<std::uint8_t> out) {
    if (out.empty()) return std::size_t{0};
    if (begin_ == end_) {
        // A request at least as large as the buffer goes straight to the file, which saves a copy.
        // It happens only while the buffer is empty, or the bytes still in it would be passed
        // over.
        if (out.size() >= kBufferSize) {
            QM_TRY(std::size_t n, file_->read(out));
            file_position_ += n;
            return n;
        }
        QM_TRY(std::size_t n, file_->read(std::span(buffer_, kBufferSize)));
        begin_ = 0;
        end_ = n;
        file_position_ += n;
        if (n == 0) return std::size_t{0};
    }
    // Gives what the buffer has and does not refill in the same call: with 10 bytes left, a
    // request for 50 returns 10.
    const std::size_t n = std::min(out.size(), end_ - begin_);
    std::memcpy(out.data(), buffer_ + begin_, n);
    begin_ += n;
    return n;
}

io::Result<void> BufferedReader::read_exact(std::span<std::uint8_t> out) {
    for (std::size_t done = 0; done < out.size();) {
        QM_TRY(std::size_t n, read(out.subspan(done)));
        // The end before the span is full is an error of its own, which read_failure later words
        // as an unexpected end. The front of the span may have been written by then. An empty span
        // succeeds without reading.
        if (n == 0) return io::fail(io::Error::unexpected_eof());
        done += n;
    }
    return {};
}

io::Result<std::uint64_t> BufferedReader::seek(std::uint64_t position) {
    // Emptied before the seek, so that a failed seek cannot leave old bytes to be served for a new
    // position. The file below moves as well, and the decoders that read it directly rely on that.
    begin_ = end_ = 0;
    QM_TRY(std::uint64_t at, file_->seek(position));
    file_position_ = at;
    return at;
}

// ---------------------------------------------------------------- TIFF pages

Outcome<pages::PageCount> tiff(const std::filesystem::path& path, const control::WorkControl& control) {
    QM_TRY(ControlledFile file, ControlledFile::open(path, control));
    // Two readers go through the directories in step: `raw` for the tags as stored, and libtiff
    // for layout and decoding. Each round checks that both stand at the same directory.
    RawDirectory raw(file);
    auto first = raw.header();
    if (!first) return err(tiff_error(first.error()));
    if (*first == 0) return err(tiff_error(tiff_format("TIFF has no image directory")));

    TiffState state;
    state.file = &file;
    std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options) return fail(Status::ResourceLimit, kDecoderMemory);
    // Keeps one single libtiff allocation from exceeding what an image may take at all.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(kTiffImageLimit));
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), tiff_error_handler, &state);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), tiff_warning_handler, &state);
    // Declared after the file, the state and the options, so it is destroyed before them; closing
    // it still uses the callbacks.
    std::unique_ptr<TIFF, TiffCloser> tif;

    std::uint64_t visited = 0, excluded = 0, decoded = 0, decoded_chunks = 0;
    std::uint64_t offset = *first;
    json::Value images = json::Value::array();
    std::vector<std::uint64_t> chunks;
    for (;;) {
        if (auto stop = control.check()) return err(stopped(*stop));
        // Tested before the directory is read, so exactly kTiffDirectoryLimit of them can be
        // handled.
        if (visited >= kTiffDirectoryLimit) return fail(Status::ResourceLimit, kTiffDirectoryLimitHit);
        auto tags = raw.read(offset);
        if (!tags) return err(tiff_error(tags.error()));
        if (tags->old_type && (*tags->old_type < 1 || *tags->old_type > 3))
            return fail(Status::Unsupported, kTiffLegacySubfileType);
        // The newer tag wins when both are present. Of the older values, 2 becomes 1, a reduced
        // image, while 1 and 3 become 0.
        const std::uint64_t subfile = tags->new_type ? *tags->new_type : (tags->old_type == 2u ? 1 : 0);
        if (subfile > 7) return fail(Status::Unsupported, kTiffSubfileType);
        // An absent tag compares unequal to zero and passes here; the sizes that libtiff reports
        // are tested further down.
        if (tags->width == 0u || tags->height == 0u) return fail(Status::Damaged, kTiffEmptyDimensions);

        // libtiff reads the same directory: the first one when it opens the
        // file, each next one on request (refusing a chain that loops).
        state.clear();
        if (!tif) {
            // libtiff reads the header from the current position when it opens a file, and the raw
            // reader has left that elsewhere.
            if (auto back = file.seek(0); !back) return err(io_error(back.error()));
            // In the mode, "r" opens for reading and "m" switches off memory mapping.
            tif.reset(TIFFClientOpenExt("image", "rm", &state, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                                        tiff_map, tiff_unmap, options.get()));
            if (!tif) return err(tiff_error(tiff_failure(state, "Cannot read the TIFF file")));
        } else if (!TIFFReadDirectory(tif.get())) {
            return err(tiff_error(tiff_failure(state, "Cannot read the next TIFF directory")));
        }
        // The type and next offset come from the raw walk but the pixels from libtiff. If the two
        // stood at different directories, an image would be judged by another one's tags.
        if (TIFFCurrentDirOffset(tif.get()) != offset)
            return err(tiff_error(tiff_format("TIFF directory chain cannot be followed")));

        std::uint32_t width = 0, height = 0;
        TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
        if (width == 0 || height == 0) return fail(Status::Damaged, kTiffEmptyDimensions);
        // Cleared again, so that a message found after the size calculation belongs to it. The
        // test for "overflow" below depends on that.
        state.clear();
        const std::optional<std::uint64_t> size = tiff_chunk_sizes(tif.get(), height, chunks);
        if (!size) {
            // libtiff reports the sizes it cannot compute as integer overflows.
            const bool overflow = state.message.find("overflow") != std::string::npos;
            return err(tiff_error({overflow ? TiffError::Kind::IntSize : TiffError::Kind::Format,
                                   state.message.empty() ? "Invalid TIFF strip or tile layout" : state.message, {}}));
        }
        if (*size > kTiffImageLimit) return fail(Status::ResourceLimit, kTiffImageTooLarge);
        // Each size is within the image limit and the sum is tested in every round, so it cannot
        // wrap. Reduced images and masks count toward this total as well.
        decoded += *size;
        if (decoded > kTiffDocumentLimit) return fail(Status::ResourceLimit, kTiffDocumentTooLarge);
        decoded_chunks += chunks.size();
        if (decoded_chunks > kTiffChunkLimit) return fail(Status::ResourceLimit, kTiffChunkLimitHit);

        std::uint16_t compression = COMPRESSION_NONE;
        TIFFGetFieldDefaulted(tif.get(), TIFFTAG_COMPRESSION, &compression);
        // Tested before the buffer is made, so a file with an unavailable codec gets a clear
        // Unsupported instead of a decoding error.
        if (!TIFFIsCODECConfigured(compression))
            return err(tiff_error({TiffError::Kind::Unsupported,
                                   fmt::format("TIFF compression {} is unsupported", compression), {}}));

        Pixels pixels = zeroed(static_cast<std::size_t>(*size));
        if (!pixels) return fail(Status::ResourceLimit, kBufferFailed);
        state.clear();
        std::uint64_t filled = 0;
        const bool tiled = TIFFIsTiled(tif.get()) != 0;
        // Chunks are written one behind the other. `filled` is at most the sum of the sizes before
        // this chunk, so its full size still fits in the buffer even if earlier ones came out
        // short.
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            if (auto stop = control.check()) return err(stopped(*stop));
            const auto index = static_cast<std::uint32_t>(i);
            const auto want = static_cast<tmsize_t>(chunks[i]);
            const tmsize_t got = tiled ? TIFFReadEncodedTile(tif.get(), index, pixels.get() + filled, want)
                                       : TIFFReadEncodedStrip(tif.get(), index, pixels.get() + filled, want);
            if (got < 0) return err(tiff_error(tiff_failure(state, "TIFF image data cannot be decoded")));
            filled += static_cast<std::uint64_t>(got);
        }
        // A chunk that decoded to fewer bytes than planned raises no error by itself; the total
        // shows it here.
        if (filled < *size) return fail(Status::ResourceLimit, kTiffIncompletePlanes);

        ++visited;
        // Bit 1 marks a reduced image and bit 4 a transparency mask. A value of 2 is counted,
        // while 3 and 4 are left out. Excluded images have been decoded all the same, so damage in
        // them fails the file.
        if (subfile & (1 | 4)) {
            ++excluded;
        } else {
            json::Value image = json::Value::object();
            // `visited` was raised just before, so numbering starts at 1 and includes the excluded
            // directories: with a thumbnail second, the images are 1 and 3.
            image["directory"] = visited;
            image["widthPixels"] = width;
            image["heightPixels"] = height;
            images.push_back(std::move(image));
        }
        if (auto stop = control.check()) return err(stopped(*stop));
        if (tags->next == 0) break;
        offset = tags->next;
    }
    // A file that holds only reduced images or masks has no page to count.
    if (images.size() == 0) return fail(Status::Unsupported, kTiffNoFullResolution);

    pages::PageCount count;
    // Taken before the array is moved into `supporting` below, after which its size could no
    // longer be relied on.
    count.pages = images.size();
    count.basis = pages::PageBasis::Counted;
    count.method = std::string(kTiffMethod);
    count.method_version = std::string(kTiffMethodVersion);
    count.profile = json::Value::object();
    count.profile["kind"] = "tiff";
    count.profile["version"] = 1;
    count.profile["pages"] = "fullResolutionMainImages";
    count.profile["reducedImages"] = false;
    count.profile["transparencyMasks"] = false;
    count.profile["subIfds"] = false;
    count.limitations.emplace_back(kTiffLimitation);
    count.supporting = json::Value::object();
    count.supporting["mainDirectories"] = visited;
    count.supporting["excludedReducedOrMaskImages"] = excluded;
    count.supporting["images"] = std::move(images);
    count.supporting["decodedBytes"] = decoded;
    count.supporting["decoder"] = decoder_name(Format::Tiff);
    return count;
}

// ---------------------------------------------------------------- the reader

bool supports(std::string_view path) {
    auto ext = paths::extension(path);
    // A result that tests true means the extension is not valid UTF-8, and the path is turned
    // down.
    if (!ext || paths::validate_utf8(*ext)) return false;
    for (std::string_view candidate : {"tif", "tiff", "png", "jpg", "jpeg", "gif", "bmp", "webp"})
        if (paths::equals_ignore_ascii_case(*ext, candidate)) return true;
    return false;
}

namespace {

// ---------------------------------------------------------------- planned memory

namespace plan {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Returns 32 bits, so that be32 can shift the upper half without losing it or touching a sign bit.
std::uint32_t be16(const std::uint8_t* p) { return std::uint32_t{p[0]} << 8 | p[1]; }
std::uint32_t le16(const std::uint8_t* p) { return std::uint32_t{p[1]} << 8 | p[0]; }
std::uint32_t be32(const std::uint8_t* p) { return be16(p) << 16 | be16(p + 2); }
std::uint32_t le32(const std::uint8_t* p) { return le16(p + 2) << 16 | le16(p); }
std::uint32_t le24(const std::uint8_t* p) { return std::uint32_t{p[2]} << 16 | le16(p); }

// What a header states: the pixels, the bytes a decoded pixel takes and the
// decoder's own memory beside the decoded image.
struct Stated {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    // Four bytes a pixel unless the format's header allows a closer figure.
    std::uint64_t bytes_per_pixel = 4;
    std::uint64_t decoder = 0;
};

// Reads up to the colour type at offset 25, hence the 26 bytes. A header it cannot use gives none,
// and planned_memory then reserves for the full limits. The sizes are passed on untested; the
// caller checks them.
std::optional<Stated> png(std::span<const std::uint8_t> b) {
    if (b.size() < 26 || std::memcmp(b.data() + 12, "IHDR", 4) != 0) return std::nullopt;
    Stated s{be32(b.data() + 16), be32(b.data() + 20)};
    const std::uint8_t depth = b[24];
    const std::uint8_t colour = b[25];
    // Every palette and low depth is expanded to 8 bits; a transparency
    // chunk, which comes after the header, may add an alpha channel.
    std::uint64_t channels = 0;
    switch (colour) {
        case 0: case 4: channels = 2; break;
        case 2: case 3: case 6: channels = 4; break;
        default: return std::nullopt;
    }
    // 16-bit RGB is planned as 4 channels of 2 bytes, 8 a pixel, although without transparency it
    // decodes to 6. The plan may be above the real need in such cases.
    s.bytes_per_pixel = channels * (depth == 16 ? 2 : 1);
    // Two rows and the inflater's window.
    s.decoder = 2 * s.width * s.bytes_per_pixel + kMiB;
    return s;
}

// Walks the segments from behind the 2-byte start mark to the first frame header. When that header
// lies beyond the bytes at hand, the loop runs out and gives none.
std::optional<Stated> jpeg(std::span<const std::uint8_t> b) {
    std::size_t at = 2;
    while (at + 4 <= b.size()) {
        if (b[at] != 0xFF) return std::nullopt;
        const std::uint8_t marker = b[at + 1];
        // Any number of 0xFF bytes may precede a marker, so it moves by one and looks again.
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        // These markers stand alone without a length; reading one would take the next marker for a
        // number.
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // no frame header before the data
        // A stuffed zero is no marker: the decoder drops it and scans on
        // for the next one, which this walk does not follow.
        if (marker == 0x00) return std::nullopt;
        const std::uint32_t length = be16(b.data() + at + 2);
        // C0 to CF are frame headers except for C4, C8 and CC, which are skipped by their length
        // like any other segment.
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            // Behind the marker and the length come the precision at 4, the height at 5, the width
            // at 7 and the component count at 9, so 10 bytes must be present.
            if (length < 8 || at + 10 > b.size()) return std::nullopt;
            Stated s{be16(b.data() + at + 7), be16(b.data() + at + 5)};
            const std::uint64_t components = b[at + 9];
            if (components == 0 || components > 4) return std::nullopt;
            s.bytes_per_pixel = components;
            // Progressive and multi-scan images keep every coefficient (two
            // bytes a sample, over whole blocks); a sequential one some rows
            // of blocks.
            const std::uint64_t padded = (s.width + 32) * (s.height + 32) * components;
            const bool whole = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
            // For 100 by 100 with 3 components, a progressive image is planned with 2 x 132 x 132
            // x 3 = 104544 bytes and a sequential one with 64 x 132 x 3 x 4 = 101376, each plus 1
            // MiB. Only the first grows with the height.
            s.decoder = (whole ? 2 * padded : 64 * (s.width + 32) * components * 4) + kMiB;
            return s;
        }
        if (length < 2) return std::nullopt;
        // The length includes its own two bytes but not the marker. At least 2 is therefore
        // demanded above, and each step moves forward.
        at += 2 + length;
    }
    return std::nullopt;
}

std::optional<Stated> gif(std::span<const std::uint8_t> b) {
    if (b.size() < 10) return std::nullopt;
    // The canvas of the logical screen; one frame line beside it.
    return Stated{le16(b.data() + 6), le16(b.data() + 8), 4, kMiB};
}

std::optional<Stated> bmp(std::span<const std::uint8_t> b) {
    if (b.size() < 26) return std::nullopt;
    const std::uint32_t header = le32(b.data() + 14);
    // The short header has 16-bit sizes at 18 and 20; from 40 bytes up they are 32-bit, at 18 and
    // 22. Sizes between these give none.
    if (header == 12) return Stated{le16(b.data() + 18), le16(b.data() + 20), 4, kMiB};
    if (header < 40) return std::nullopt;
    const auto height = static_cast<std::int32_t>(le32(b.data() + 22));
    // Negated in 64 bits, so even the smallest 32-bit height has a positive counterpart,
    // 2147483648. A negative width, read as unsigned, is as large; both are then over the
    // dimension limit.
    const std::uint64_t rows = height < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(static_cast<std::int64_t>(height))
                                          : static_cast<std::uint64_t>(height);
    return Stated{le32(b.data() + 18), rows, 4, kMiB};
}

std::optional<Stated> webp(std::span<const std::uint8_t> b) {
    // 30 bytes reach to the end of the size fields in each of the three forms, so no further
    // length test is needed.
    if (b.size() < 30) return std::nullopt;
    const std::uint8_t* c = b.data() + 12;
    Stated s;
    if (std::memcmp(c, "VP8X", 4) == 0) {
        // Stored as 24-bit values, one less than the size: 99 means 100 pixels.
        s.width = std::uint64_t{le24(c + 12)} + 1;
        s.height = std::uint64_t{le24(c + 15)} + 1;
    } else if (std::memcmp(c, "VP8L", 4) == 0) {
        if (c[8] != 0x2F) return std::nullopt;
        // Two 14-bit numbers in a row, each one less than the size: the width in the lowest bits
        // and the height above it.
        const std::uint32_t bits = le32(c + 9);
        s.width = (bits & 0x3FFF) + 1;
        s.height = ((bits >> 14) & 0x3FFF) + 1;
    } else if (std::memcmp(c, "VP8 ", 4) == 0) {
        if (c[11] != 0x9D || c[12] != 0x01 || c[13] != 0x2A) return std::nullopt;
        // The upper two bits are a scaling hint and not part of the size.
        s.width = le16(c + 14) & 0x3FFF;
        s.height = le16(c + 16) & 0x3FFF;
    } else {
        return std::nullopt;
    }
    // The decoder's planes and transforms, as large again as the image.
    s.decoder = s.width * s.height * 4 + kMiB;
    return s;
}

}  // namespace plan

}  // namespace

// Estimates what decoding the file will need. Zero means that the image reader will refuse it
// before taking that memory; in_full is the answer whenever the header cannot tell, so that a
// doubt is settled toward the larger figure.
std::uint64_t planned_memory(const std::filesystem::path& path, std::uint64_t size) {
    const std::string ext = paths::lower_extension(path.native()).value_or("");
    const std::optional<Format> format = expected_format(ext);
    // TIFF is planned without looking into the file, since each directory states its own size. At
    // most one decoded image is held at a time.
    if (format == Format::Tiff) return kTiffImageLimit + std::min(size, kFileLimit);
    // Only the WebP decoder holds the whole file in memory beside the pixels.
    const std::uint64_t whole_file = format == Format::Webp ? std::min(size, kFileLimit) : 0;
    const std::uint64_t in_full = kDecodedLimit + kDecoderMemoryLimit + whole_file;
    if (size > kFileLimit) return 0;  // refused before it is read
    if (!format) return in_full;

    auto opened = files::open_regular(path);
    if (!opened.ok()) return in_full;
    std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(size, kPlanHeaderBytes)));
    std::size_t got = 0;
    while (got < head.size()) {
        // Reads the file directly, outside ControlledFile, so neither the work control nor the
        // read budget applies. At most kPlanHeaderBytes are taken, and fewer are accepted: `got`
        // bounds everything that follows.
        const ssize_t n = ::pread(opened->fd.get(), head.data() + got, head.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    const std::span<const std::uint8_t> bytes(head.data(), got);
    if (sniff(bytes) != format) return 0;  // refused as a mismatch before any decoding

    std::optional<plan::Stated> stated;
    switch (*format) {
        case Format::Png: stated = plan::png(bytes); break;
        case Format::Jpeg: stated = plan::jpeg(bytes); break;
        case Format::Gif: stated = plan::gif(bytes); break;
        case Format::Webp: stated = plan::webp(bytes); break;
        case Format::Bmp: stated = plan::bmp(bytes); break;
        case Format::Tiff: break;
    }
    if (!stated) return in_full;
    if (stated->width == 0 || stated->height == 0 || stated->width > kMaxDimension || stated->height > kMaxDimension)
        return 0;
    const std::uint64_t decoded = stated->width * stated->height * stated->bytes_per_pixel;
    if (decoded > kDecodedLimit * 2) return 0;  // at 8 bytes a pixel still over the limit at 4
    // Each part is capped where the decoder itself would stop. An estimate between one and two
    // times the pixel limit may come from an image with fewer bytes a pixel, which can still be
    // decoded, so it is planned at the limit.
    return std::min(decoded, kDecodedLimit) + std::min(stated->decoder, kDecoderMemoryLimit) + whole_file;
}

namespace {

Outcome<std::optional<pages::PageCount>> measure(const std::filesystem::path& path,
                                                 const control::WorkControl& control,
                                                 const pages::ImageProfile& profile) {
    if (profile.version != 1) return fail(Status::Damaged, pages::kUseImageProfile1);
    const std::string ext = paths::lower_extension(path.native()).value_or("");
    const std::optional<Format> expected = expected_format(ext);
    if (expected == Format::Tiff) {
        QM_TRY(pages::PageCount count, tiff(path, control));
        return std::optional<pages::PageCount>(std::move(count));
    }
    QM_TRY(ControlledFile file, ControlledFile::open(path, control));
    BufferedReader in(file);
    // Sixteen bytes cover every signature, the longest reach being 12 for WebP. A shorter file is
    // judged by the bytes it has.
    std::uint8_t head[16] = {};
    auto got = read_full(in, head, sizeof head);
    if (!got) return err(io_error(got.error()));
    // Also moves the file itself back to 0, which the JPEG and WebP decoders need because they
    // read it without this buffer.
    if (auto back = in.seek(0); !back) return err(io_error(back.error()));
    // The content must agree with the extension: a PNG file named .jpg is refused, not decoded as
    // what it is. An extension outside the list fails in the same way.
    if (!expected || sniff(std::span(head, *got)) != expected) return fail(Status::Damaged, kFormatMismatch);

    // A placeholder that the switch replaces. TIFF returned earlier, so its case is there only to
    // complete the list.
    Outcome<Still> still = Still{};
    switch (*expected) {
        case Format::Png: still = decode_png(in, control); break;
        case Format::Jpeg: still = decode_jpeg(file, control); break;
        case Format::Gif: still = decode_gif(in, control); break;
        case Format::Webp: still = decode_webp(file, control); break;
        case Format::Bmp: still = decode_bmp(in, control); break;
        case Format::Tiff: break;
    }
    if (!still) return err(std::move(still).error());
    if (auto stop = control.check()) return err(stopped(*stop));
    // Decided after the decode, so a damaged image still fails when images are not counted. The
    // empty optional is a success without a page count.
    if (profile.still_images == pages::StillImagePolicy::Uncounted) return std::optional<pages::PageCount>();

    pages::PageCount count;
    count.pages = 1;
    count.basis = pages::PageBasis::Assigned;
    count.method = std::string(kStillMethod);
    count.method_version = std::string(kStillMethodVersion);
    count.profile = json::Value::object();
    count.profile["kind"] = "image";
    count.profile["version"] = 1;
    count.profile["stillImages"] = pages::still_image_name(profile.still_images);
    count.profile["sizing"] = "fitEntireImage";
    count.profile["tiling"] = false;
    count.limitations.emplace_back(kStillLimitation);
    count.supporting = json::Value::object();
    // The extension in lower case and not a format name, so "jpg" and "jpeg" are reported
    // differently.
    count.supporting["format"] = ext;
    count.supporting["widthPixels"] = still->width;
    count.supporting["heightPixels"] = still->height;
    count.supporting["decoder"] = decoder_name(*expected);
    return std::optional<pages::PageCount>(std::move(count));
}

}  // namespace

scan::ReaderOutcome count_controlled(const std::filesystem::path& path, const control::WorkControl& control,
                                     const pages::ImageProfile& profile) {
    scan::ReaderOutcome out;
    auto measured = measure(path, control, profile);
    if (measured) {
        out.page_count = std::move(*measured);
        out.status = Status::Ok;
    } else {
        out.status = measured.error().status;
        out.messages.push_back(std::move(measured.error().message));
    }
    // Looks once more at the end: if the control has been stopped by now, a finished count or an
    // earlier error is replaced by the stop status and its one message.
    if (auto stop = control.check()) {
        out.page_count.reset();
        out.status = *stop;
        out.messages.assign(1, std::string(kStopped));
    }
    return out;
}

}  // namespace quillmere::images
