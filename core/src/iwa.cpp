/*
 * Expands a compressed part into one contiguous byte string, then indexes the archives inside it.
 * decode joins the chunks; records walks the result with a Wire, taking a header length, a header
 * and a payload in turn, and passes nested messages down to message_info and field_info. A single
 * Work travels through these calls and holds the counters that the budgets are tested against, so
 * what one call spends is no longer available to the next. Objects come back as offsets, which
 * means the decoded string must be kept for as long as payloads are to be read.
 */
#include "iwa.h"

#include <snappy.h>

#include "xlsx/xml.h"

namespace quillmere::presentation::keynote::iwa {

namespace {

using scan::Status;

// First value that no longer fits 32 bits; the checks use >= so that 4294967295 still passes.
constexpr std::uint64_t kU32Limit = std::uint64_t{1} << 32;

}  // namespace

// These three helpers copy the message into the error, so a temporary string, such as the one set
// builds, is a valid argument.
xlsx::Error damaged(std::string_view message) { return xlsx::Error{Status::Damaged, std::string(message)}; }
xlsx::Error limit(std::string_view message) { return xlsx::Error{Status::ResourceLimit, std::string(message)}; }
xlsx::Error unsupported(std::string_view message) { return xlsx::Error{Status::Unsupported, std::string(message)}; }

xlsx::Result<void> Work::check() const {
    if (auto stop = control.check())
        return err(xlsx::Error{*stop, std::string(kStoppedPrefix) + std::string(scan::status_name(*stop))});
    return {};
}

// ---------------------------------------------------------------- fields

xlsx::Result<std::uint32_t> Field::u32() const {
    if (kind != Kind::Varint) return err(damaged(kIntegerMismatch));
    // Wider values are refused rather than cut down: 4294967297 would otherwise come back as 1. A
    // negative number in protobuf's ten-byte form also ends here.
    if (value >= kU32Limit) return err(damaged(kTooLarge));
    return static_cast<std::uint32_t>(value);
}

xlsx::Result<std::uint64_t> Field::uint() const {
    if (kind != Kind::Varint) return err(damaged(kIntegerMismatch));
    return value;
}

xlsx::Result<std::string_view> Field::bytes() const {
    if (kind != Kind::Bytes) return err(damaged(kMessageMismatch));
    return slice;
}

xlsx::Result<bool> Field::boolean() const {
    if (kind != Kind::Varint) return err(damaged(kIntegerMismatch));
    // Only 0 and 1 count as booleans; a 2 is an error, not true.
    if (value > 1) return err(damaged(kInvalidBoolean));
    return value == 1;
}

xlsx::Result<void> Field::fixed32() const {
    if (kind != Kind::Fixed32) return err(damaged(kFixed32Mismatch));
    return {};
}

// ---------------------------------------------------------------- wire

xlsx::Result<Wire> Wire::open(std::string_view bytes, std::uint64_t depth, Work& work) {
    QM_TRY_VOID(work.check());
    // The limit itself is still allowed: with the default of 32, depth 32 opens and depth 33
    // fails.
    if (depth > work.depth_limit) return err(limit(kDepthLimit));
    return Wire(bytes, depth);
}

// Reads base-128 digits, lowest first, with the high bit of each byte marking that more follow.
// The bytes 0x96 0x01 give 22 | (1 << 7) = 150. Padded forms are accepted, so 0x80 0x00 reads as
// 0.
xlsx::Result<std::uint64_t> Wire::varint() {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
        if (position_ >= bytes_.size()) return err(damaged(kTruncatedVarint));
        const auto byte = static_cast<unsigned char>(bytes_[position_++]);
        // Nine bytes supply 63 bits, so the tenth may add only bit 63. Anything above 1 would
        // overflow 64 bits or announce an eleventh byte.
        if (i == 9 && byte > 1) return err(damaged(kOverlongVarint));
        value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) return value;
    }
    return err(damaged(kOverlongVarint));
}

xlsx::Result<std::uint64_t> Wire::fixed(int width) {
    // Each read checks its length before moving position_, so position_ never passes the size and
    // this subtraction cannot wrap.
    if (bytes_.size() - position_ < static_cast<std::size_t>(width)) return err(damaged(kTruncatedFixed));
    std::uint64_t value = 0;
    // The value is little-endian: starting from the last byte leaves the first one in the lowest
    // bits. The bytes 01 02 00 00 give 0x0201 = 513.
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes_[position_ + static_cast<std::size_t>(i)]);
    position_ += static_cast<std::size_t>(width);
    return value;
}

xlsx::Result<std::uint64_t> Wire::raw_uint(Work& work) {
    QM_TRY_VOID(work.check());
    // Keeps the increment below from wrapping to 0, which would hand out a fresh budget.
    if (work.fields_read == UINT64_MAX) return err(limit(kFieldLimit));
    // The old count is compared, so exactly field_limit reads succeed. A refused read still raises
    // the counter, and later reads on the same Work fail too.
    const std::uint64_t before = work.fields_read++;
    if (before >= work.field_limit) return err(limit(kFieldLimit));
    return varint();
}

xlsx::Result<std::string_view> Wire::take(std::uint64_t n, std::uint64_t max) {
    // The limit is tested before the remaining size, so an oversized length reports a resource
    // limit even when the data is also cut short.
    if (n > max) return err(limit(kPayloadSize));
    if (n > bytes_.size() - position_) return err(damaged(kTruncatedPayload));
    if (position_ > SIZE_MAX - n) return err(damaged(kExtentOverflow));
    std::string_view out = bytes_.substr(position_, static_cast<std::size_t>(n));
    position_ += static_cast<std::size_t>(n);
    return out;
}

xlsx::Result<std::optional<Field>> Wire::next(Work& work) {
    QM_TRY_VOID(work.check());
    // Tested before raw_uint, so reaching the end costs nothing from the field budget and an empty
    // message is valid.
    if (at_end()) return std::optional<Field>();
    QM_TRY(std::uint64_t tag, raw_uint(work));
    if (tag >= kU32Limit) return err(damaged(kTooLarge));
    Field field;
    // The low three bits of the tag select the wire type and the rest is the field number: tag
    // 0x12 = 18 is field 2 with wire type 2, a length-delimited field.
    field.number = static_cast<std::uint32_t>(tag >> 3);
    if (field.number == 0) return err(damaged(kFieldZero));
    switch (tag & 7) {
        case 0: {
            field.kind = Field::Kind::Varint;
            // Read with varint rather than raw_uint because the tag has already paid for this
            // field.
            QM_TRY(field.value, varint());
            break;
        }
        case 1: {
            field.kind = Field::Kind::Fixed64;
            QM_TRY(field.value, fixed(8));
            break;
        }
        case 2: {
            field.kind = Field::Kind::Bytes;
            QM_TRY(std::uint64_t length, varint());
            // The slice points into the bytes this Wire was opened on, so the field must not
            // outlive them.
            QM_TRY(field.slice, take(length, work.payload_limit));
            break;
        }
        case 5: {
            field.kind = Field::Kind::Fixed32;
            QM_TRY(field.value, fixed(4));
            break;
        }
        // Groups (3 and 4) and the undefined types 6 and 7 end here; without a known length the
        // reader could not find the next field.
        default: return err(damaged(kWireType));
    }
    QM_TRY_VOID(work.check());
    return std::optional<Field>(field);
}

// ---------------------------------------------------------------- repeated fields

namespace {

// Each entry of a repeated varint field, plain or packed; `mismatch` for the
// fixed-width kinds.
template <class Entry>
xlsx::Result<void> each_varint(const Field& field, Work& work, std::uint64_t depth, std::string_view mismatch,
                               Entry&& entry) {
    switch (field.kind) {
        // A plain entry was charged when its tag was read; packed entries have no tags, so the
        // loop below charges each through raw_uint.
        case Field::Kind::Varint: return entry(field.value);
        case Field::Kind::Bytes: {
            QM_TRY(Wire packed, Wire::open(field.slice, depth, work));
            // An empty packed run calls entry zero times and succeeds.
            while (!packed.at_end()) {
                QM_TRY(std::uint64_t value, packed.raw_uint(work));
                QM_TRY_VOID(entry(value));
            }
            return {};
        }
        default: return err(damaged(mismatch));
    }
}

}  // namespace

xlsx::Result<void> u32s(const Field& field, std::vector<std::uint32_t>& list, Work& work, std::uint64_t depth) {
    return each_varint(field, work, depth, kPackedMismatch, [&](std::uint64_t value) -> xlsx::Result<void> {
        if (value >= kU32Limit) return err(damaged(kTooLarge));
        // The list belongs to the caller and keeps growing over repeated fields, so the cap of 16
        // covers plain and packed entries together.
        return push(list, static_cast<std::uint32_t>(value), kVersionLimit);
    });
}

xlsx::Result<void> reference_values(const Field& field, Work& work, std::uint64_t depth) {
    // Entries may use all 64 bits and their number has no cap of its own; the field budget bounds
    // the work.
    return each_varint(field, work, depth, kPackedReferenceMismatch,
                       [](std::uint64_t) -> xlsx::Result<void> { return {}; });
}

// ---------------------------------------------------------------- chunks

xlsx::Result<std::string> decode(std::string_view part, Work& work) {
    if (part.size() > work.compressed_part_limit) return err(limit(kCompressedPartLimit));
    if (part.empty()) return err(damaged(kEmptyComponent));
    std::string output;
    std::size_t p = 0;
    while (p < part.size()) {
        QM_TRY_VOID(work.check());
        if (part.size() - p < 4) return err(damaged(kTruncatedChunkHeader));
        if (part[p] != 0) return err(unsupported(kEnvelope));
        // The header is a zero byte and a 24-bit little-endian length: 00 10 02 00 means 16 + 512
        // = 528 compressed bytes, so the next chunk starts 532 bytes further on.
        const std::uint64_t n = static_cast<std::uint64_t>(static_cast<unsigned char>(part[p + 1])) |
                                (static_cast<std::uint64_t>(static_cast<unsigned char>(part[p + 2])) << 8) |
                                (static_cast<std::uint64_t>(static_cast<unsigned char>(part[p + 3])) << 16);
        if (n > work.compressed_chunk_limit) return err(limit(kCompressedChunkLimit));
        // The header check above guarantees four bytes here, so the subtraction cannot wrap.
        if (n > part.size() - p - 4) return err(damaged(kTruncatedChunk));
        const char* block = part.data() + p + 4;
        std::size_t d = 0;
        // Reads just the length the block declares, so the limits below can refuse it before
        // memory is allocated for it.
        if (!snappy::GetUncompressedLength(block, static_cast<std::size_t>(n), &d)) return err(damaged(kSnappyHeader));
        if (d > work.decoded_chunk_limit) return err(limit(kDecodedChunkLimit));
        // These two tests must come before the sums in the next condition, which could otherwise
        // wrap and slip under the limits.
        if (output.size() > UINT64_MAX - d) return err(limit(kDecodedPartOverflow));
        if (work.decoded_cache_used > UINT64_MAX - d) return err(limit(kDecodedCacheOverflow));
        if (output.size() + d > work.decoded_part_limit || work.decoded_cache_used + d > work.decoded_cache_limit)
            return err(limit(kDecodedLimit));
        const std::size_t at = output.size();
        // The output must already hold d more bytes, because RawUncompress writes through a raw
        // pointer and does not grow the string.
        QM_TRY_VOID(fallible([&] {
            output.reserve(at + d);
            output.resize(at + d);
        }));
        if (!snappy::RawUncompress(block, static_cast<std::size_t>(n), output.data() + at))
            return err(damaged(kSnappyBlock));
        if (output.size() - at != d) return err(damaged(kLengthMismatch));
        // Charged only once the chunk has decoded. The counter lives in Work, so it adds up over
        // all parts decoded with it, and chunks decoded before a failure stay charged.
        work.decoded_cache_used += d;
        QM_TRY_VOID(work.check());
        p += 4 + static_cast<std::size_t>(n);
    }
    // Reached when every chunk declares zero bytes; the result is the same error as for an empty
    // part.
    if (output.empty()) return err(damaged(kEmptyComponent));
    return output;
}

// ---------------------------------------------------------------- archives

namespace {

// The field info of a message info: validated, nothing kept.
xlsx::Result<void> field_info(std::string_view bytes, Work& work) {
    bool path = false;
    std::optional<std::uint32_t> type, known;
    std::optional<std::uint64_t> unknown;
    std::optional<std::string_view> feature;
    std::vector<std::uint32_t> versions;
    // Depths are fixed by nesting: archive header 0, message info 1, field info 2, path 3, and a
    // packed list inside the path 4.
    QM_TRY_VOID(walk(bytes, 2, work, [&](const Field& field) -> xlsx::Result<void> {
        switch (field.number) {
            case 1: {
                QM_TRY(std::string_view value, field.bytes());
                std::vector<std::uint32_t> numbers;
                QM_TRY_VOID(walk(value, 3, work, [&](const Field& part) -> xlsx::Result<void> {
                    if (part.number == 1) return u32s(part, numbers, work, 4);
                    return {};
                }));
                // The path is walked before this test, so a malformed second path reports its own
                // error rather than the duplicate.
                if (path) return err(damaged(kDuplicatePath));
                path = true;
                return {};
            }
            case 2: {
                QM_TRY(std::uint32_t value, field.u32());
                return set(type, value, "field type");
            }
            case 3: {
                QM_TRY(std::uint64_t value, field.uint());
                return set(unknown, value, "unknown field rule");
            }
            case 6: {
                QM_TRY(std::uint32_t value, field.u32());
                return set(known, value, "known field rule");
            }
            case 4:
            case 5: return reference_values(field, work, 3);
            case 7: return u32s(field, versions, work, 3);
            case 8: {
                QM_TRY(std::string_view value, field.bytes());
                // The feature is refused further down in any case; checking the text first makes
                // bad UTF-8 count as damage instead of an unsupported feature.
                if (auto fault = xlsx::xml::utf8_fault(value)) return err(damaged(*fault));
                return set(feature, value, "field feature");
            }
            default: return {};
        }
    }));
    if (!path || (type && *type >= 4)) return err(damaged(kFieldMetadata));
    // Must precede the range test below, which would report these two values as damage. So 0 and 1
    // pass, 2 is unsupported and 5 is damaged.
    if (unknown && (*unknown == 2 || *unknown == UINT64_MAX)) return err(unsupported(kRequiredSemantics));
    if (unknown && *unknown > 1) return err(damaged(kUnknownRule));
    // Same order as above: 1 and 2 are unsupported, 3 and higher are damaged, and 0 or no value
    // passes.
    if (known && (*known == 1 || *known == 2)) return err(unsupported(kNewerSemantics));
    if (known && *known != 0) return err(damaged(kKnownRule));
    // An empty packed version list leaves the vector empty and is accepted.
    if (!versions.empty() || feature) return err(unsupported(kFieldVersion));
    return {};
}

struct MessageInfo {
    std::uint32_t type = 0;
    std::uint32_t length = 0;
    std::vector<std::uint32_t> versions;
};

xlsx::Result<MessageInfo> message_info(std::string_view bytes, Work& work) {
    MessageInfo info;
    // Optionals keep a missing field apart from a zero one: a length of 0 is a valid empty
    // payload, while a type of 0 is refused just like a missing type.
    std::optional<std::uint32_t> type, length;
    QM_TRY_VOID(walk(bytes, 1, work, [&](const Field& field) -> xlsx::Result<void> {
        switch (field.number) {
            case 1: {
                QM_TRY(std::uint32_t value, field.u32());
                return set(type, value, "message type");
            }
            case 2: return u32s(field, info.versions, work, 2);
            case 3: {
                QM_TRY(std::uint32_t value, field.u32());
                return set(length, value, "message length");
            }
            case 4: {
                QM_TRY(std::string_view value, field.bytes());
                return field_info(value, work);
            }
            case 5:
            case 6: return reference_values(field, work, 2);
            case 7:
            case 8:
            case 9:
            case 10:
            // Presence alone is enough to refuse; neither the kind nor the value of these fields
            // is looked at.
            case 11: return err(unsupported(kBaseDiff));
            default: return {};
        }
    }));
    if (!type || *type == 0) return err(damaged(kTypeMissing));
    if (!length) return err(damaged(kLengthMissing));
    if (*length > work.payload_limit) return err(limit(kPayloadLimit));
    info.type = *type;
    info.length = *length;
    return info;
}

}  // namespace

xlsx::Result<std::vector<Object>> records(std::string_view decoded, Work& work) {
    QM_TRY(Wire wire, Wire::open(decoded, 0, work));
    std::vector<Object> objects;
    while (!wire.at_end()) {
        QM_TRY_VOID(work.check());
        QM_TRY(std::uint64_t header_length, wire.raw_uint(work));
        QM_TRY(std::string_view header, wire.take(header_length, work.archive_info_limit));

        std::optional<std::uint64_t> identifier;
        std::optional<bool> merge;
        std::optional<MessageInfo> info;
        QM_TRY_VOID(walk(header, 0, work, [&](const Field& field) -> xlsx::Result<void> {
            switch (field.number) {
                case 1: {
                    QM_TRY(std::uint64_t value, field.uint());
                    return set(identifier, value, "archive identifier");
                }
                case 2: {
                    // Tested before the second info is parsed, so its content cannot change the
                    // error.
                    if (info) return err(unsupported(kMultipleMessages));
                    QM_TRY(std::string_view value, field.bytes());
                    QM_TRY(MessageInfo read, message_info(value, work));
                    info = std::move(read);
                    return {};
                }
                case 3: {
                    QM_TRY(bool value, field.boolean());
                    return set(merge, value, "archive merge flag");
                }
                default: return {};
            }
        }));
        // Comes before the identifier and info checks, so a merged archive is reported as
        // unsupported even if it lacks them. An explicit false is treated like a missing flag.
        if (merge && *merge) return err(unsupported(kMerged));
        if (!identifier || *identifier == 0) return err(damaged(kIdentifierMissing));
        if (!info) return err(damaged(kInfoMissing));

        // Taken after the header and before the payload. With a one-byte length, a 20-byte header
        // and a 100-byte payload, the first object spans 21 to 121, end excluded, and the next
        // archive begins at 121.
        const std::uint64_t start = wire.position();
        // The bytes are not needed here; the call checks that the payload is complete and moves on
        // to the next archive.
        QM_TRY_VOID(wire.take(info->length, work.payload_limit));
        if (work.objects_read == UINT64_MAX) return err(limit(kObjectLimit));
        // The count runs across all parts read with this Work, whereas the push below limits only
        // this list.
        if (work.objects_read++ >= work.object_limit) return err(limit(kObjectLimit));
        // Moving versions out leaves the plain integers in info intact, so length and type can
        // still be read afterwards.
        Object object{std::move(info->versions), *identifier, start, start + info->length, info->type};
        QM_TRY_VOID(push(objects, std::move(object), work.object_limit));
    }
    QM_TRY_VOID(work.check());
    return objects;
}

}  // namespace quillmere::presentation::keynote::iwa
