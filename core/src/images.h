// Still images and TIFF pages.
//
// A still image (PNG, JPEG, GIF, BMP, WebP) is decoded once under fixed
// limits to prove that it is one readable image of the format its extension
// names, and is then assigned one page. Animated images get no page. A TIFF
// file counts one page per decoded full-resolution image of its main
// directory chain. Every byte reaches the decoders through a ControlledFile,
// which bounds the file size and the bytes read and tests the document's
// work control at every read and seek.
//
// Decoded size of an image: width x height x bytes per pixel of the pixel
// format the decoder delivers, which is:
//   PNG   palette expanded to RGB (RGBA with a transparency chunk), gray below
//         8 bits expanded to 8, a transparency chunk adds an alpha channel;
//         channels x 1 byte for 8-bit samples, x 2 bytes for 16-bit samples
//         (1 to 8 bytes).
//   JPEG  libjpeg's default output: gray 1, RGB 3 (from YCbCr or RGB),
//         CMYK 4 (from CMYK or YCCK), otherwise one byte per component.
//   GIF   the first frame composed on the logical screen as 8-bit RGBA: 4.
//   WebP  8-bit RGBA when the image has alpha (4), else 8-bit RGB (3).
//   BMP   8-bit RGBA when the bitmap carries an alpha mask (4), else 8-bit
//         RGB (3).
//   TIFF  the raw decoded samples, as libtiff delivers its strips or tiles
//         (tiles include their padding past the image edge; every plane).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "control.h"
#include "base/files.h"
#include "base/io_error.h"
#include "pages.h"
#include "reader_outcome.h"
#include "base/result.h"
#include "status.h"

namespace quillmere::images {

// ---------------------------------------------------------------- limits

inline constexpr std::uint64_t kFileLimit = 64ull << 20;          // image file size
inline constexpr std::uint64_t kReadBudget = 256ull << 20;        // bytes read through one file
inline constexpr std::size_t kMaxRead = 64u << 10;                // one read call
inline constexpr std::size_t kBufferSize = 8u << 10;              // buffered reader
inline constexpr std::uint32_t kMaxDimension = 20000;             // width and height
inline constexpr std::uint64_t kDecoderMemoryLimit = 64ull << 20; // decoder allocations
inline constexpr std::uint64_t kDecodedLimit = 64ull << 20;       // one decoded image (included)

inline constexpr std::uint64_t kTiffDirectoryLimit = 10000;
inline constexpr std::uint64_t kTiffImageLimit = 64ull << 20;       // decoded, all planes (included)
inline constexpr std::uint64_t kTiffDocumentLimit = 1ull << 30;     // decoded, whole file (included)
inline constexpr std::uint64_t kTiffTagValueLimit = 1ull << 20;     // one tag value
// Strips and tiles decoded in the whole file (included). Each costs a seek
// and a read however small it is, so without this bound a small file of
// one-byte strips shared by many directories keeps a thread busy until the
// document's deadline.
inline constexpr std::uint64_t kTiffChunkLimit = 1ull << 20;

// ---------------------------------------------------------------- messages

inline constexpr std::string_view kStopped = "Image processing stopped";
inline constexpr std::string_view kFileTooLarge = "Image file limit: 64 MiB";
inline constexpr std::string_view kReadBudgetExceeded = "Image read budget exceeded";
inline constexpr std::string_view kOffsetOutside = "Image offset outside file";
inline constexpr std::string_view kFormatMismatch = "Image format does not match file extension";
inline constexpr std::string_view kAnimatedPng = "Animated PNG has no still-image page assignment";
inline constexpr std::string_view kAnimatedGif = "Animated GIF has no still-image page assignment";
inline constexpr std::string_view kAnimatedWebp = "Animated WebP has no still-image page assignment";
inline constexpr std::string_view kGifNoImage = "GIF has no image";
inline constexpr std::string_view kEmptyDimensions = "Empty image dimensions";
inline constexpr std::string_view kSizeExceeds = "Image size exceeds limit";
inline constexpr std::string_view kDecodedTooLarge = "Decoded image limit: 64 MiB";

inline constexpr std::string_view kTiffDirectoryLimitHit = "TIFF directory limit: 10,000";
inline constexpr std::string_view kTiffLegacySubfileType = "Unknown legacy TIFF subfile type";
inline constexpr std::string_view kTiffSubfileType = "Unknown TIFF subfile type";
inline constexpr std::string_view kTiffEmptyDimensions = "Empty TIFF image dimensions";
inline constexpr std::string_view kTiffImageTooLarge = "Decoded TIFF image limit: 64 MiB";
inline constexpr std::string_view kTiffDocumentTooLarge = "Decoded TIFF document limit: 1 GiB";
inline constexpr std::string_view kTiffChunkLimitHit = "TIFF strip and tile limit: 1,048,576";
inline constexpr std::string_view kTiffIncompletePlanes = "Complete TIFF planes exceed decode limit";
inline constexpr std::string_view kTiffNoFullResolution = "TIFF has no full-resolution main images";

// ---------------------------------------------------------------- failures

// Why a file got no page: a status and one message.
struct Failure {
    scan::Status status = scan::Status::Damaged;
    std::string message;
    bool operator==(const Failure&) const = default;
};

template <class T>
using Outcome = Result<T, Failure>;

// The stop status with "Image processing stopped".
Failure stopped(scan::Status status);
// ResourceLimit when the text is exactly "Image read budget exceeded", else
// Damaged; the message is the error's text.
Failure io_error(const io::Error& error);

// An error of a still-image decoder.
struct DecoderError {
    enum class Kind : std::uint8_t {
        Limit,        // a size or memory limit of the decoder
        Unsupported,  // a feature or format the decoder does not handle
        Io,           // reading failed (see `io`)
        Decoding,     // broken data
        Parameter,    // the decoder was asked something it cannot do
    };
    Kind kind = Kind::Decoding;
    std::string message;
    std::optional<io::Error> io;  // with Kind::Io
};
// Limit: ResourceLimit; Unsupported: Unsupported; Io: through io_error;
// Decoding and Parameter: Damaged. The message is the decoder's text.
Failure image_error(const DecoderError& error);

// An error of the TIFF decoder.
struct TiffError {
    enum class Kind : std::uint8_t {
        Format,       // the file breaks the format
        Unsupported,  // a feature the decoder does not handle
        Io,           // reading failed (see `io`)
        Limit,        // a buffer or tag limit of the decoder
        IntSize,      // a size that does not fit the decoder's integers
        Usage,        // the decoder was used wrongly
    };
    Kind kind = Kind::Format;
    std::string message;
    std::optional<io::Error> io;  // with Kind::Io
};
// Format and Usage: Damaged; Unsupported: Unsupported; Io: through io_error;
// Limit and IntSize: ResourceLimit. The message is the decoder's text.
Failure tiff_error(const TiffError& error);

// ---------------------------------------------------------------- the file

// A read-only, seekable view of one image file for the decoders: at most
// 64 MiB long, at most 256 MiB delivered in total (re-reads included), at
// most 64 KiB per read, and the work control tested before every read and
// seek. Borrows the work control for its lifetime.
class ControlledFile {
public:
    // Tests the work control (a stop: its status, "Image processing
    // stopped"), opens the file (an error: Inaccessible with the system text)
    // and refuses one above 64 MiB (ResourceLimit, "Image file limit: 64 MiB").
    static Outcome<ControlledFile> open(const std::filesystem::path& path, const control::WorkControl& control);

    // Up to min(buffer, 64 KiB, budget left) bytes from the current position;
    // 0 at the end of the file. Errors: a stop ("Document work stopped: "
    // and the status), "Image read budget exceeded" once 256 MiB were read.
    io::Result<std::size_t> read(std::span<std::uint8_t> buffer);
    // Moves to an absolute position; beyond the size taken at open fails with
    // "Image offset outside file".
    io::Result<std::uint64_t> seek(std::uint64_t position);
    io::Result<std::uint64_t> stream_position();

    std::uint64_t size() const { return size_; }
    std::uint64_t bytes_read() const { return bytes_read_; }
    const control::WorkControl& control() const { return *control_; }

private:
    ControlledFile(const control::WorkControl& control, files::Fd fd, std::uint64_t size)
        : control_(&control), fd_(std::move(fd)), size_(size) {}
    const control::WorkControl* control_;
    files::Fd fd_;
    std::uint64_t size_ = 0;
    std::uint64_t bytes_read_ = 0;
    std::uint64_t position_ = 0;
};

// An 8 KiB read buffer over a ControlledFile. A seek drops the buffer.
class BufferedReader {
public:
    explicit BufferedReader(ControlledFile& file) : file_(&file) {}
    // Up to buffer.size() bytes; 0 at the end of the file.
    io::Result<std::size_t> read(std::span<std::uint8_t> buffer);
    // Fills the whole buffer or fails ("failed to fill whole buffer" at the end).
    io::Result<void> read_exact(std::span<std::uint8_t> buffer);
    io::Result<std::uint64_t> seek(std::uint64_t position);
    // The position of the next byte this reader delivers.
    std::uint64_t position() const { return file_position_ - (end_ - begin_); }
    ControlledFile& file() { return *file_; }

private:
    ControlledFile* file_;
    std::uint8_t buffer_[kBufferSize];
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::uint64_t file_position_ = 0;
};

// ---------------------------------------------------------------- the reader

// True for the extensions "tif", "tiff", "png", "jpg", "jpeg", "gif", "bmp"
// and "webp", ASCII case ignored; false without an extension or for one that
// is not UTF-8.
bool supports(std::string_view path);

// A PNG held in memory, decoded under the limits above (20000 pixels wide
// and high, 64 MiB of decoder allocations). `admit` is shown the decoded
// size (row bytes after palette and bit-depth expansion, times the height)
// before the zero-filled pixel buffer is made; false ends the decode.
enum class PngBytes : std::uint8_t {
    Decoded,     // every row decoded into the buffer, then released
    Unreadable,  // signature, header or chunks refused, or over the dimensions
    Refused,     // `admit` said no
    BadPixels,   // the image data failed, or no buffer
    Stopped,     // the work control stopped the decode
};
PngBytes decode_png_bytes(std::span<const std::uint8_t> png, const control::WorkControl& control,
                          const std::function<bool(std::uint64_t)>& admit);

// The memory the read of one image at `path` (of `size` bytes) holds at
// most, besides what every file holds: planned before the read, against the
// scan's budget. A TIFF gets its image limit and its strips; a still image
// the decoded size its header states (RGBA at the header's bit depth, every
// palette expanded) with what its decoder keeps beside it, WebP its whole
// file too. A header that cannot be read, or one this planner does not
// follow, gets the limits in full (kDecodedLimit + kDecoderMemoryLimit, with
// the file for WebP); one that the decoder refuses before it allocates (over
// kMaxDimension, a decoded size over kDecodedLimit, an empty image) gets
// nothing. Reads at most kPlanHeaderBytes.
inline constexpr std::size_t kPlanHeaderBytes = 262144;
std::uint64_t planned_memory(const std::filesystem::path& path, std::uint64_t size);

// Measures one image: a still image gets one assigned page (none with the
// profile's stillImages = uncounted), a TIFF file its counted pages. The
// work control is tested once more at the end; a stop then replaces the
// outcome by its status and "Image processing stopped".
scan::ReaderOutcome count_controlled(const std::filesystem::path& path, const control::WorkControl& control,
                                     const pages::ImageProfile& profile);

// The counted pages of a TIFF file: one per decoded full-resolution image of
// its main directory chain.
Outcome<pages::PageCount> tiff(const std::filesystem::path& path, const control::WorkControl& control);

// The fixed parts of the two page counts.
inline constexpr std::string_view kStillMethod = "still-image-fit";
inline constexpr std::string_view kStillMethodVersion = "quillmere-still-image/1";
inline constexpr std::string_view kStillLimitation =
    "One decoded still image is assigned one page. Fit preserves the whole image without tiling; physical paper, "
    "resolution, cropping and print size are not measured. Animated images remain uncounted.";
inline constexpr std::string_view kTiffMethod = "tiff-image-pages";
inline constexpr std::string_view kTiffMethodVersion = "quillmere-tiff/1";
inline constexpr std::string_view kTiffLimitation =
    "Counts decoded full-resolution images in the main TIFF directory chain. Reduced images, transparency masks and "
    "SubIFD thumbnails do not add pages. This is structural document-image coverage, not rendered print pagination.";

}  // namespace quillmere::images
