// Image admission: PNG, GIF and JPEG proved by their signatures; Windows
// metafiles and enhanced metafiles walked record by record.
#include <cstring>

#include "xlsx/native_input.h"
#include "xlsx/native_input_internal.h"

namespace quillmere::xlsx::native_input {

using namespace std::string_view_literals;

using detail::refuse;

namespace {

constexpr std::uint32_t kEmfHeader = 1;
constexpr std::uint32_t kEmfEof = 14;
constexpr std::uint32_t kEmfComment = 70;
// A Word-style shape fill: this operation paints with the brush and needs no source bitmap, so
// screen_emf can admit one form of the record.
constexpr std::uint32_t kEmfBitBlt = 76;
constexpr std::uint32_t kEmfExtCreatePen = 95;
constexpr std::uint32_t kEmfLastType = 122;
constexpr std::uint32_t kEmfSignature = 0x464D4520;  // " EMF"
constexpr std::uint32_t kEmfVersion = 0x00010000;
constexpr std::size_t kEmfHeaderSize = 88;
constexpr std::uint32_t kPatCopy = 0x00F00021;
constexpr std::uint32_t kCommentGdic = 0x43494447;  // "GDIC"
constexpr std::uint32_t kCommentWindowsMetafile = 0x80000001;

constexpr std::uint32_t kPlaceableKey = 0x9AC6CDD7;
constexpr std::size_t kPlaceableSize = 22;
// In bytes, while the header states its own length in 16-bit words; hence the comparison with 18 /
// 2 = 9.
constexpr std::size_t kWmfHeaderSize = 18;
constexpr std::uint16_t kWmfEof = 0x0000;
constexpr std::uint16_t kWmfDibBitBlt = 0x0940;

// Builds the value from single bytes, so neither host byte order nor alignment matters: 20 45 4D
// 46 gives 0x464D4520. There is no bounds check; the caller must know that at + 4 lies within b.
std::uint32_t u32(std::string_view b, std::size_t at) {
    std::uint8_t v[4];
    std::memcpy(v, b.data() + at, 4);
    return static_cast<std::uint32_t>(v[0]) | static_cast<std::uint32_t>(v[1]) << 8 |
           static_cast<std::uint32_t>(v[2]) << 16 | static_cast<std::uint32_t>(v[3]) << 24;
}

// Same contract as u32, for two bytes: 09 00 gives 9.
std::uint16_t u16(std::string_view b, std::size_t at) {
    std::uint8_t v[2];
    std::memcpy(v, b.data() + at, 2);
    return static_cast<std::uint16_t>(v[0] | v[1] << 8);
}

// Type 76 is listed although one form of it is allowed, so screen_emf must test for that form
// before asking here.
bool refused_emf(std::uint32_t t) {
    if (t == 0 || t > kEmfLastType) return true;
    switch (t) {
        case 69: case 107: case 117:                          // unassigned
        case 76: case 77: case 78: case 79: case 80: case 81:  // bit-block transfers and DIBs
        case 93: case 94:                                     // bitmap brushes
        case 99: case 100: case 101:                          // colour spaces
        case 102: case 103: case 104:                         // OpenGL records, pixel format
        case 105: case 106: case 109: case 110:               // escapes, font mapping
        case 111: case 112: case 113:                         // colour correction, ICM profiles
        case 114: case 116: case 121: case 122: return true;  // blends, colour matching
        default: return false;
    }
}

// 0x0940 is listed for the same reason as type 76 above: screen_wmf deals with the 12-word form
// first.
bool refused_wmf(std::uint16_t f) {
    switch (f) {
        case 0x0142: case 0x01F9: case 0x0626: case 0x0922: case 0x0940:
        case 0x0B23: case 0x0B41: case 0x0D33: case 0x0F43: return true;
        default: return false;
    }
}

// An EMR_COMMENT holding a Windows-metafile public comment; the nested
// metafile's bytes.
std::optional<std::string_view> metafile_comment(std::string_view record) {
    // Offsets count from the start of the record, its type and size fields included. The fixed
    // fields end at 36, so the length test must precede the reads.
    const std::size_t s = record.size();
    if (s < 36 || u32(record, 12) != kCommentGdic || u32(record, 16) != kCommentWindowsMetafile ||
        u32(record, 28) != 0)
        return std::nullopt;
    // Widened to 64 bits so that the additions below cannot wrap for a length near the 32-bit
    // maximum.
    const std::uint64_t n = u32(record, 32);
    // The comment's data length counts from offset 12 and the metafile starts at 36, which leaves
    // 24 bytes of fields in front of it.
    if (u32(record, 8) != n + 24) return std::nullopt;
    // The record is padded to a multiple of four: n = 50 needs 86 bytes, so s must be 88. Equality
    // here also proves that the n bytes lie inside the record.
    if (s != ((n + 36 + 3) & ~std::uint64_t{3})) return std::nullopt;
    return record.substr(36, static_cast<std::size_t>(n));
}

Result<void> screen_emf(std::string_view b, const control::WorkControl& control) {
    // The size test guards every read after it. The stated file length must match exactly, so
    // trailing bytes are refused too.
    if (b.size() < kEmfHeaderSize || u32(b, 0) != kEmfHeader || u32(b, 4) < kEmfHeaderSize ||
        u32(b, 40) != kEmfSignature || u32(b, 44) != kEmfVersion || u32(b, 48) != b.size())
        return err(damaged(kEmfFraming));
    // The header is itself a record and the walk starts at offset 0, so this count includes it.
    const std::uint32_t declared = u32(b, 52);
    std::size_t at = 0, records = 0;
    bool ended = false;
    while (at < b.size()) {
        QM_TRY_VOID(detail::io_stop(control));
        // A record following the end record is caught here as well, and reported as a limit error.
        if (records == kMaxVectorRecords || ended) return err(limit(kRecordLimit));
        const std::size_t left = b.size() - at;
        if (left < 8) return err(damaged(kRecordExtent));
        const std::uint32_t t = u32(b, at), s = u32(b, at + 4);
        // A minimum of 8 guarantees that the walk advances and therefore ends; the upper bound
        // keeps the record inside the buffer.
        if (s < 8 || s % 4 != 0 || s > left) return err(damaged(kRecordExtent));
        const std::string_view record = b.substr(at, s);
        // The 100-byte form has no room for a bitmap after its fixed fields, and the four fields
        // at its tail, which would locate one, must be zero. Any other length falls through to
        // refused_emf, which rejects the type.
        if (t == kEmfBitBlt && s == 100) {
            if (u32(record, 40) != kPatCopy || u32(record, 84) != 0 || u32(record, 88) != 0 ||
                u32(record, 92) != 0 || u32(record, 96) != 0)
                return refuse(kVectorCommand);
        } else if (refused_emf(t)) {
            return refuse(kVectorCommand);
        }
        // Offsets 16 and 24 hold the sizes of a pen's bitmap header and bits; zero in both means
        // the pen carries no bitmap.
        if (t == kEmfExtCreatePen && (s < 52 || u32(record, 16) != 0 || u32(record, 24) != 0))
            return refuse(kVectorPen);
        if (t == kEmfComment) {
            auto nested = metafile_comment(record);
            if (!nested) return refuse(kVectorComment);
            // The nested bytes go to the Windows-metafile walk, which never calls back into this
            // one, so nesting stops at one level.
            QM_TRY_VOID(screen_vector(*nested, false, control));
        }
        ended = t == kEmfEof;
        ++records;
        at += s;
    }
    // Since the loop rejects anything after the end record, ended is true here only if that record
    // came last.
    if (!ended || records != declared) return err(damaged(kVectorEnd));
    return {};
}

Result<void> screen_wmf(std::string_view b, const control::WorkControl& control) {
    // The placeable prefix is optional. When present it shifts every later offset by 22.
    const std::size_t h = b.size() >= 4 && u32(b, 0) == kPlaceableKey ? kPlaceableSize : 0;
    if (b.size() < h + kWmfHeaderSize) return err(damaged(kWmfFraming));
    const std::uint16_t type = u16(b, h), version = u16(b, h + 4);
    // The length field counts 16-bit words and leaves out the prefix: a placeable file of 122
    // bytes must state 50, as 50 * 2 + 22 = 122. The product is taken in 64 bits so it cannot
    // wrap.
    if ((type != 1 && type != 2) || u16(b, h + 2) != kWmfHeaderSize / 2 || (version != 0x0100 && version != 0x0300) ||
        std::uint64_t{u32(b, h + 6)} * 2 + h != b.size())
        return err(damaged(kWmfFraming));
    if (h + kWmfHeaderSize == b.size()) return err(damaged(kVectorEnd));
    std::size_t at = h + kWmfHeaderSize, records = 0;
    bool ended = false;
    while (at < b.size()) {
        QM_TRY_VOID(detail::io_stop(control));
        if (records == kMaxVectorRecords || ended) return err(limit(kRecordLimit));
        const std::size_t left = b.size() - at;
        if (left < 6) return err(damaged(kRecordExtent));
        const std::uint64_t words = u32(b, at);
        // Three words are the smallest record, four bytes of size and two of function number, so
        // at always moves forward.
        if (words < 3 || words * 2 > left) return err(damaged(kRecordExtent));
        const std::uint16_t f = u16(b, at + 4);
        // Twelve words make 24 bytes, enough for the operation code at offset 6. Other lengths are
        // refused through the list.
        if (f == kWmfDibBitBlt && words == 12) {
            if (u32(b, at + 6) != kPatCopy) return refuse(kWmfRecord);
        } else if (refused_wmf(f)) {
            return refuse(kWmfRecord);
        }
        ended = f == kWmfEof;
        ++records;
        at += static_cast<std::size_t>(words * 2);
    }
    if (!ended) return err(damaged(kVectorEnd));
    return {};
}

bool starts_with(std::string_view bytes, std::string_view signature) {
    return bytes.size() >= signature.size() && bytes.substr(0, signature.size()) == signature;
}

}  // namespace

bool image_content(std::string_view t) {
    return t == "image/png"sv || t == "image/gif"sv || t == "image/jpeg"sv || t == "image/wmf"sv || t == "image/emf"sv ||
           t == "image/x-wmf"sv || t == "image/x-emf"sv;
}

// Also the route by which screen_emf hands over an embedded metafile.
Result<void> screen_vector(std::string_view bytes, bool emf, const control::WorkControl& control) {
    return emf ? screen_emf(bytes, control) : screen_wmf(bytes, control);
}

// The bytes must agree with the declared type, so PNG data labelled image/jpeg is refused. For the
// three raster formats the signature is all that is examined.
Result<void> inspect_image(const package::Package& package, std::string_view part, std::string_view type,
                           bool spreadsheet, const control::WorkControl& control) {
    QM_TRY(std::string bytes, package.bytes(part, kMaxImage));
    if (type == "image/jpeg"sv && starts_with(bytes, "\xFF\xD8\xFF"sv)) return {};
    if (type == "image/png"sv && starts_with(bytes, "\x89PNG\r\n\x1A\n"sv)) return {};
    if (type == "image/gif"sv && (starts_with(bytes, "GIF87a"sv) || starts_with(bytes, "GIF89a"sv))) return {};
    // In a spreadsheet, metafiles skip this block and end in the refusal below without being
    // walked.
    if (!spreadsheet) {
        if (type == "image/wmf"sv || type == "image/x-wmf"sv) return screen_vector(bytes, false, control);
        if (type == "image/emf"sv || type == "image/x-emf"sv) return screen_vector(bytes, true, control);
    }
    return refuse(kImageBytes);
}

}  // namespace quillmere::xlsx::native_input
