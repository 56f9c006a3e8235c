// OfficeArt admission of legacy Word input copies: the drawing-group data
// of the table stream and the inline picture records of the Data stream,
// with their embedded PNG images.
#include "office_art_input.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

#include "images.h"
#include "xlsx/native_input.h"

namespace quillmere::office::doc::native::office_art_input {
namespace {

using scan::Status;

// Used where a record parses but has a form or content not accepted here; `fail` carries an
// explicit status instead, mainly Damaged for broken extents or contradictory data and
// ResourceLimit for sizes and counts over a limit.
Err<xlsx::Error> refuse(std::string_view reason) { return err(xlsx::native_input::unsupported(reason)); }
Err<xlsx::Error> fail(Status status, std::string_view message) {
    return err(xlsx::Error{status, std::string(message)});
}

// Reads without a bounds check, so the caller must already have proved that two bytes are there.
// The bytes 0A F0 give 0xF00A.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
    // Each byte is widened to 32 bits unsigned before its shift; shifting a promoted int by 24
    // would push a byte of 0x80 or more into the sign bit.
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}
// PNG lengths and checksums are big-endian, unlike the little-endian record fields around them, so
// only `png` uses this one.
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The stop test in the form of the reader's I/O stop.
xlsx::Result<void> stop_test(const control::WorkControl& work) {
    // The stop keeps the status that `io_check` gives it, so callers pass a stop upward through
    // the same error path as a format failure.
    auto stop = work.io_check();
    if (!stop.ok()) return err(xlsx::Error::from(stop.error()));
    return {};
}

// A little-endian value of a body, "Truncated OfficeArt integer" when short.
xlsx::Result<std::uint32_t> body32(Bytes body, std::size_t at) {
    if (body.size() < at + 4) return fail(Status::Damaged, kTruncatedInteger);
    return le32(body.data() + at);
}

// Record types, compared with the second 16-bit field of a record header. Most are matched through
// `expected`, together with an exact first field.
constexpr std::uint16_t kDggContainer = 0xF000, kDgg = 0xF006, kSplitMenu = 0xF11E, kDgContainer = 0xF002,
                        kDg = 0xF008, kGroupContainer = 0xF003, kShapeContainer = 0xF004, kGroupShape = 0xF009,
                        kShape = 0xF00A, kOptions = 0xF00B, kClientDataType = 0xF011, kClientAnchor = 0xF010,
                        kBse = 0xF007, kPngBlip = 0xF01E;

bool ascii_letter(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool upper(std::uint8_t c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

// ---------------------------------------------------------------- records

xlsx::Result<Record> record(Cursor& cursor) {
    // A record is an 8-byte header (16-bit word, 16-bit type, 32-bit body length) followed by the
    // body. The returned body is a view into the cursor's bytes, not a copy, so those bytes must
    // outlive the record.
    if (cursor.left() < 8) return fail(Status::Damaged, kTruncatedInteger);
    const std::uint8_t* p = cursor.bytes.data() + cursor.at;
    Record out{le16(p), le16(p + 2), {}};
    // Held in 64 bits so that adding the header size cannot wrap: a length of 0xFFFFFFFF becomes
    // 0x100000007 and fails the extent test.
    const std::uint64_t length = le32(p + 4);
    if (length + 8 > cursor.left()) return fail(Status::Damaged, kRecordExtent);
    out.body = cursor.bytes.subspan(static_cast<std::size_t>(cursor.at + 8), static_cast<std::size_t>(length));
    // The cursor moves only once the whole record is known to fit, so a failed read leaves it
    // where it was.
    cursor.at += 8 + length;
    return out;
}

xlsx::Result<Record> expected(Cursor& cursor, std::uint16_t type, std::uint16_t word) {
    QM_TRY(Record found, record(cursor));
    // The whole first field must match, its low four bits as well as its upper twelve. On a
    // mismatch the cursor has already passed the record, so a caller cannot retry the same
    // position with another type; optional records are therefore detected by the bytes left.
    if (found.type != type || found.word != word) return refuse(kUnknownRecord);
    return found;
}

xlsx::Result<void> end(std::uint64_t left) {
    // Callers run this after the last record they know in a container, so extra bytes are refused
    // rather than ignored.
    if (left != 0) return refuse(kPayload);
    return {};
}

// ---------------------------------------------------------------- names and properties

xlsx::Result<void> unicode_name(Bytes name) {
    const std::size_t n = name.size();
    // The length is in bytes and includes the two-byte zero terminator, so a name of just the
    // terminator (n = 2) passes and the loop below never runs.
    if (n < 2 || n > 4096 || n % 2 != 0 || name[n - 1] != 0 || name[n - 2] != 0) {
        return fail(Status::Damaged, kNameExtent);
    }
    for (std::size_t i = 0; i + 2 < n; i += 2) {
        const std::uint16_t u = le16(name.data() + i);
        // The loop stops before the terminator, so a zero unit found here lies inside the name.
        if (u == 0) return fail(Status::Damaged, kName);
        if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate needs a low one before the terminator. With n = 4 and D83D at i =
            // 0, i + 4 < n is false, `next` becomes 0 and the name is rejected; with n = 6 the
            // second unit is read and checked.
            const std::uint16_t next = i + 4 < n ? le16(name.data() + i + 2) : 0;
            if (next < 0xDC00 || next > 0xDFFF) return fail(Status::Damaged, kName);
            // Skips the low half just checked; otherwise the next pass would reject it as
            // unpaired.
            i += 2;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return fail(Status::Damaged, kName);
        }
    }
    return {};
}

xlsx::Result<void> options(const Record& table, bool picture) {
    // The low four bits of the header word must be 3 and the upper twelve hold the property count,
    // so 0x0043 announces four properties.
    if (table.type != kOptions || (table.word & 0x0F) != 3) return refuse(kPropertyTable);
    const std::uint16_t count = table.word >> 4;
    if (count > kPropertyLimit) return fail(Status::ResourceLimit, kProperties);
    if (table.body.size() < 6 * std::size_t{count}) return fail(Status::Damaged, kPropertiesTruncated);
    // Six-byte entries come first and the variable-length data follows them. Four entries put that
    // data at offset 24.
    Bytes complex = table.body.subspan(6 * std::size_t{count});
    std::uint64_t complex_at = 0;
    bool image = false;
    int previous = -1;
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::uint8_t* p = table.body.data() + 6 * std::size_t{i};
        const std::uint16_t word = le16(p);
        const std::uint32_t value = le32(p + 2);
        // An entry's 16-bit word packs a 14-bit id with two flags. 0xC105 is id 0x0105 with both
        // flags set, and 0x4104 is id 0x0104 with only the blip flag.
        const int id = word & 0x3FFF;
        const bool blip = (word & 0x4000) != 0;
        const bool is_complex = (word & 0x8000) != 0;
        // Ids must rise strictly, so a duplicate fails just as a step backwards does. Starting
        // `previous` at -1 lets id 0 past this test.
        if (id <= previous) return fail(Status::Damaged, kPropertyOrder);
        previous = id;
        const bool plain = !blip && !is_complex;
        // Stays false for an id outside the list or with the wrong flags or range, so any property
        // not named below refuses the table.
        bool ok = false;
        if (picture) {
            switch (id) {
                case 0x0104: ok = blip && !is_complex; image = image || ok; break;
                case 0x0105:
                    ok = blip && is_complex;
                    if (ok) {
                        // For this property `value` is the byte length of its name in the trailing
                        // data. `complex_at` never exceeds `complex.size()`, so the subtraction
                        // cannot wrap.
                        if (value > complex.size() - complex_at) return fail(Status::Damaged, kNameComplex);
                        QM_TRY_VOID(unicode_name(complex.subspan(static_cast<std::size_t>(complex_at), value)));
                        complex_at += value;
                    }
                    break;
                case 0x0106: ok = plain && value <= 2; break;
                // Only bits inside the mask may be set: 0x00020002 passes, 0x00010001 is refused.
                case 0x013F: ok = plain && (value & ~0x004E004Eu) == 0; break;
                case 0x01FF: ok = plain; break;
                default: break;
            }
        } else {
            switch (id) {
                case 0x01BF: ok = plain; break;
                case 0x01CB: ok = plain && value <= 20116800; break;
                case 0x01FF: ok = plain; break;
                case 0x0304: ok = plain && value <= 10; break;
                case 0x033F: ok = plain && (value & ~0x00010001u) == 0; break;
                default: break;
            }
        }
        if (!ok) return refuse(kProperty);
    }
    // The names must use up the trailing data exactly. In the non-picture case no complex property
    // is accepted, so any byte after the entries is refused.
    if (complex_at != complex.size()) return refuse(kPayload);
    if (picture && !image) return refuse(kNoImage);
    return {};
}

// ---------------------------------------------------------------- drawing-group data

xlsx::Result<void> check_dgg_info(Bytes dgg_info, const control::WorkControl& work) {
    // The data is one group container followed by labelled drawings, and each level gets its own
    // cursor over its parent's body, so a child can never read past its parent. Nothing is
    // returned but acceptance or the first failure.
    QM_TRY_VOID(stop_test(work));
    if (dgg_info.size() > kDrawingLimit) return fail(Status::ResourceLimit, kDrawingMetadata);
    Cursor outer{dgg_info, 0};
    QM_TRY(Record group, expected(outer, kDggContainer, 0x000F));
    {
        Cursor inside{group.body, 0};
        QM_TRY(Record dgg, expected(inside, kDgg, 0x0000));
        QM_TRY(std::uint32_t clusters, body32(dgg.body, 4));
        // The count sits at offset 4 and fixes the body size at 8 bytes plus 8 for each unit
        // counted: a count of 2 needs exactly 24 bytes. The multiplication is done in 64 bits.
        if (clusters < 1 || clusters > 4096 || dgg.body.size() != 8 * std::uint64_t{clusters} + 8) {
            return fail(Status::Damaged, kClusters);
        }
        // This record may be absent, but if anything follows the first record it must be this one.
        if (inside.left() != 0) {
            QM_TRY(Record palette, expected(inside, kSplitMenu, 0x0040));
            if (palette.body.size() != 16) return fail(Status::Damaged, kPalette);
        }
        QM_TRY_VOID(end(inside.left()));
    }
    if (outer.left() == 0) return fail(Status::Damaged, kNoDrawings);
    for (std::uint8_t drawing = 0; outer.left() != 0; ++drawing) {
        QM_TRY_VOID(stop_test(work));
        const std::uint8_t label = outer.bytes[static_cast<std::size_t>(outer.at)];
        // Each container is preceded by one label byte equal to its index, so the labels run 0
        // then 1 and a third drawing is refused. A lone drawing must carry label 0.
        if (drawing > 1 || label != drawing) return refuse(kDrawingLabel);
        outer.at += 1;
        QM_TRY(Record container, expected(outer, kDgContainer, 0x000F));
        Cursor dg{container.body, 0};
        // Read with `record` rather than `expected` because only the low four bits of the word are
        // fixed here; the upper twelve may hold any value.
        QM_TRY(Record fdg, record(dg));
        if (fdg.type != kDg || (fdg.word & 0x0F) != 0 || fdg.body.size() != 8) {
            return fail(Status::Damaged, kDrawingExtent);
        }
        QM_TRY(Record groups, expected(dg, kGroupContainer, 0x000F));
        Cursor in_group{groups.body, 0};
        QM_TRY(Record root_shape, expected(in_group, kShapeContainer, 0x000F));
        QM_TRY_VOID(end(in_group.left()));
        Cursor in_shape{root_shape.body, 0};
        QM_TRY(Record spgr, expected(in_shape, kGroupShape, 0x0001));
        QM_TRY(Record sp, expected(in_shape, kShape, 0x0002));
        // The size tests come first in the condition, so the read at offset 4 of the second body
        // is within bounds.
        if (spgr.body.size() != 16 || sp.body.size() != 8 || le32(sp.body.data() + 4) != 0x00000005) {
            return refuse(kRootGroup);
        }
        QM_TRY_VOID(end(in_shape.left()));
        // A drawing may hold one more shape after its group, and only in the exact form checked
        // here. Its property table goes through the non-picture list, which admits no embedded
        // image or name.
        if (dg.left() != 0) {
            QM_TRY(Record background, expected(dg, kShapeContainer, 0x000F));
            Cursor in_bg{background.body, 0};
            QM_TRY(Record bg, expected(in_bg, kShape, 0x0012));
            if (bg.body.size() != 8 || le32(bg.body.data() + 4) != 0x00000E00) return refuse(kBackground);
            QM_TRY(Record table, record(in_bg));
            QM_TRY_VOID(options(table, false));
            if (in_bg.left() != 0) {
                QM_TRY(Record client, expected(in_bg, kClientDataType, 0x0000));
                if (client.body.size() != 4) return fail(Status::Damaged, kClientData);
            }
            QM_TRY_VOID(end(in_bg.left()));
        }
        QM_TRY_VOID(end(dg.left()));
    }
    return {};
}

// ---------------------------------------------------------------- inline pictures

xlsx::Result<void> check_picf_record(Bytes picf, const control::WorkControl& work) {
    QM_TRY_VOID(stop_test(work));
    // The lower bound covers the fixed header, which makes the reads up to offset 67 below valid.
    if (picf.size() < 68 || picf.size() > kPictureLimit) return fail(Status::ResourceLimit, kPictureSize);
    // The record states its own total size and its header size; both must agree with the bytes
    // handed in, so the caller has to pass exactly one record.
    if (le32(picf.data()) != picf.size() || le16(picf.data() + 4) != 68) return fail(Status::Damaged, kPicfExtent);
    if (le16(picf.data() + 6) != 0x0064 || le16(picf.data() + 12) != 0 || le16(picf.data() + 66) != 0) {
        return refuse(kPicfFormat);
    }
    // Records begin straight after the 68-byte header: one shape container, then the image record,
    // then nothing.
    Cursor outer{picf, 68};
    QM_TRY(Record container, expected(outer, kShapeContainer, 0x000F));
    {
        Cursor in_shape{container.body, 0};
        QM_TRY(Record sp, expected(in_shape, kShape, 0x04B2));
        // Only the bits of 0x0AC0 may be set, in any combination; one bit outside it refuses the
        // picture.
        if (sp.body.size() != 8 || (le32(sp.body.data() + 4) & ~0x0AC0u) != 0) return refuse(kPictureShape);
        QM_TRY(Record table, record(in_shape));
        QM_TRY_VOID(options(table, true));
        if (in_shape.left() != 0) {
            QM_TRY(Record anchor, expected(in_shape, kClientAnchor, 0x0000));
            if (anchor.body.size() != 4) return fail(Status::Damaged, kAnchorExtent);
        }
        QM_TRY_VOID(end(in_shape.left()));
    }
    QM_TRY(Record fbse, record(outer));
    QM_TRY_VOID(embedded_png(fbse, work));
    return end(outer.left());
}

xlsx::Result<void> embedded_png(const Record& fbse, const control::WorkControl& work) {
    const Bytes body = fbse.body;
    // The size test precedes the byte reads, and 36 bytes cover every fixed field used below, up
    // to the name length at offset 33.
    if (fbse.type != kBse || fbse.word != 0x0062 || body.size() < 36 || body[0] != 6 || body[1] != 6) {
        return refuse(kFbse);
    }
    // Counted in bytes, terminator included, so an odd value cannot be UTF-16. Zero means no name
    // and skips the name check.
    const std::uint8_t name_length = body[33];
    if (name_length % 2 != 0) return fail(Status::Damaged, kFbseName);
    if (name_length != 0) {
        if (body.size() < 36 + std::size_t{name_length}) return fail(Status::Damaged, kFbseNameTruncated);
        QM_TRY_VOID(unicode_name(body.subspan(36, name_length)));
    }
    const Bytes image = body.subspan(std::min<std::size_t>(body.size(), 36 + std::size_t{name_length}));
    const std::uint32_t size = le32(body.data() + 20);
    const std::uint32_t references = le32(body.data() + 24);
    // The stored size must equal what is left after the fixed part and the name: a 1036-byte body
    // without a name needs a size field of 1000. A reference count of zero is refused too.
    if (image.empty() || image.size() != size || references == 0) return refuse(kEmbedded);
    Cursor in_image{image, 0};
    QM_TRY(Record blip, record(in_image));
    QM_TRY_VOID(end(in_image.left()));
    std::size_t k = 0;
    if (blip.type == kPngBlip && blip.word == 0x6E00) {
        // `k` is the offset of the tag byte, which follows one 16-byte identifier for word 0x6E00
        // and two for 0x6E10. The PNG starts at k + 1.
        k = 16;
    } else if (blip.type == kPngBlip && blip.word == 0x6E10) {
        k = 32;
    } else {
        return refuse(kBlipType);
    }
    // The 16 bytes just before the tag must repeat the identifier at offsets 2 to 17 of the outer
    // record. With k = 32 that compares the second identifier, bytes 16 to 31. The size test must
    // come first, since it makes `blip.body[k]` readable.
    if (blip.body.size() <= k || blip.body[k] != 0xFF ||
        !std::equal(body.begin() + 2, body.begin() + 18, blip.body.begin() + static_cast<std::ptrdiff_t>(k - 16))) {
        return fail(Status::Damaged, kBlipTag);
    }
    return png(blip.body.subspan(k + 1), work);
}

// ---------------------------------------------------------------- PNG

xlsx::Result<void> png(Bytes file, const control::WorkControl& work) {
    // Walks every chunk for framing, checksum, order and size before any decoding, so the decoder
    // sees only files whose structure has passed.
    static constexpr std::uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    if (file.size() < 8 || !std::equal(std::begin(kSignature), std::end(kSignature), file.begin())) {
        return fail(Status::Damaged, kPngSignature);
    }
    if (file.size() == 8) return fail(Status::Damaged, kPngEnd);
    std::uint64_t at = 8;
    bool image_data = false;
    bool ended = false;
    std::uint64_t ancillary = 0;
    for (std::size_t i = 0; at < file.size(); ++i) {
        QM_TRY_VOID(stop_test(work));
        // Tested while bytes remain, so a file of exactly `kChunkLimit` chunks passes and one more
        // fails.
        if (i == kChunkLimit) return fail(Status::ResourceLimit, kPngChunks);
        const std::uint64_t left = file.size() - at;
        // Twelve bytes is the smallest chunk: length, type and checksum with no data. Anything
        // after IEND also ends here.
        if (ended || left < 12) return fail(Status::Damaged, kPngTrailing);
        const std::uint8_t* p = file.data() + at;
        const std::uint64_t length = be32(p);
        // Proves that data and checksum lie inside the file, which the reads below rely on. The
        // 64-bit sum cannot wrap.
        if (length + 12 > left) return fail(Status::Damaged, kPngChunkExtent);
        const std::uint8_t* type = p + 4;
        // The third letter must be upper case because PNG reserves the lower-case form.
        if (!ascii_letter(type[0]) || !ascii_letter(type[1]) || !upper(type[2]) || !ascii_letter(type[3])) {
            return fail(Status::Damaged, kPngChunkName);
        }
        // The checksum covers the four type bytes and the data but not the length field, hence the
        // start at `type` and the count of length + 4.
        const auto crc = static_cast<std::uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), type, static_cast<uInt>(length + 4)));
        if (crc != be32(p + 8 + length)) return fail(Status::Damaged, kPngCrc);
        const std::string_view name(reinterpret_cast<const char*>(type), 4);
        const std::uint8_t* data = p + 8;
        if (i == 0 && name != "IHDR") return fail(Status::Damaged, kPngHeader);
        auto ordering = [&]() { return fail(Status::Damaged, kPngOrdering); };
        if (name == "IHDR") {
            if (i != 0 || length != 13) return ordering();
        } else if (name == "PLTE") {
            if (image_data || length < 3 || length > 768 || length % 3 != 0) return ordering();
        } else if (name == "IDAT") {
            image_data = true;
        } else if (name == "IEND") {
            if (length != 0 || !image_data) return ordering();
            ended = true;
        } else if (upper(type[0])) {
            return refuse(kPngCritical);
        } else if (name == "acTL" || name == "fcTL" || name == "fdAT" || name == "gIFx") {
            return refuse(kPngAnimated);
        } else if (name == "bKGD") {
            if (image_data || (length != 1 && length != 2 && length != 6)) return ordering();
        } else if (name == "pHYs") {
            // The length comparison comes before the data read and short-circuits it, so `data[8]`
            // is touched only when nine data bytes exist. The two cases below follow the same
            // order.
            if (image_data || length != 9 || data[8] > 1) return ordering();
        } else if (name == "sRGB") {
            if (image_data || length != 1 || data[0] > 3) return ordering();
        } else if (name == "gIFg") {
            if (image_data || length != 4 || data[0] > 3 || data[1] > 1) return ordering();
        } else {
            // Other optional chunks are accepted unread, but each one and their running total are
            // capped. The optional chunks named above have fixed small sizes and do not count
            // towards the total.
            ancillary += length;
            if (length > kAncillaryChunk || ancillary > kAncillaryTotal) {
                return fail(Status::ResourceLimit, kPngAncillary);
            }
        }
        at += 12 + length;
    }
    // Reached when the chunks end exactly at the end of the file without an IEND.
    if (!ended) return fail(Status::Damaged, kPngEnd);

    bool too_large = false;
    std::optional<xlsx::Error> stopped;
    // Passed to the decoder to accept or reject a decoded size. It can answer only true or false,
    // so the reason for a rejection is left in `too_large` or `stopped` for the switch below.
    const std::function<bool(std::uint64_t)> admit = [&](std::uint64_t decoded) {
        if (decoded < 1 || decoded > kDecodedLimit) {
            too_large = true;
            return false;
        }
        if (auto stop = stop_test(work); !stop.ok()) {
            stopped = stop.error();
            return false;
        }
        return true;
    };
    switch (images::decode_png_bytes(file, work, admit)) {
        case images::PngBytes::Decoded: break;
        case images::PngBytes::Unreadable: return fail(Status::Damaged, kPngDecode);
        case images::PngBytes::BadPixels: return fail(Status::Damaged, kPngPixels);
        case images::PngBytes::Refused:
            // Turns the recorded reason back into an error; a stop keeps its own status instead of
            // being reported as a damaged image.
            if (stopped) return err(std::move(*stopped));
            if (too_large) return fail(Status::ResourceLimit, kPngDecoded);
            return fail(Status::Damaged, kPngDecode);
        // The stop is asked for again to get its error. If the test now passes, the result still
        // has to be a failure, so the pixels are reported as damaged.
        case images::PngBytes::Stopped: QM_TRY_VOID(stop_test(work)); return fail(Status::Damaged, kPngPixels);
    }
    // A stop that arrives during decoding replaces the success.
    return stop_test(work);
}

}  // namespace quillmere::office::doc::native::office_art_input
