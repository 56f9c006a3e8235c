// Keynote's IWA parts: Snappy-compressed chunks holding archives, each an
// archive header (a protocol-buffer message naming one object) and the
// object's payload; and the pull reader that walks those messages field by
// field under one budget per file.
//
//   presentation::keynote::iwa::Work work{control};
//   QM_TRY(std::string decoded, iwa::decode(part_bytes, work));
//   QM_TRY(std::vector<iwa::Object> objects, iwa::records(decoded, work));
//   QM_TRY(iwa::Wire wire, iwa::Wire::open(payload, 0, work));
//   while (true) {
//       QM_TRY(std::optional<iwa::Field> field, wire.next(work));
//       if (!field) break;
//       switch (field->number) { ... }
//   }
//
// Rules: no message is copied (bytes fields are views of the decoded part,
// objects are extents into it); every tag, archive length and packed entry
// counts against the file's field budget, every object against its object
// budget, every decoded byte against its cache budget; the stop test runs
// when a wire opens, before and after each field, and between chunks, and
// reports "Keynote processing stopped: {status}" with the stop status.
// Constructs that would need Keynote's own object model (merged archives,
// several message infos, base, diff or field-removal records, required field
// rules, versions or features) are refused as Unsupported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/number.h"
#include "control.h"
#include "presentation.h"
#include "xlsx/xlsx.h"

namespace quillmere::presentation::keynote::iwa {

// ---------------------------------------------------------------- messages

// Budget and wire.
inline constexpr std::string_view kStoppedPrefix = "Keynote processing stopped: ";
inline constexpr std::string_view kDepthLimit = "IWA message depth limit";
inline constexpr std::string_view kTooLarge = number::kTooLarge;
inline constexpr std::string_view kFieldZero = "Invalid IWA field zero";
inline constexpr std::string_view kWireType = "Unsupported IWA group or invalid wire type";
inline constexpr std::string_view kFieldLimit = "IWA field limit";
inline constexpr std::string_view kPayloadSize = "IWA payload size limit";
inline constexpr std::string_view kTruncatedPayload = "Truncated IWA payload";
inline constexpr std::string_view kExtentOverflow = "IWA extent overflow";
inline constexpr std::string_view kIntegerMismatch = "Keynote integer wire type mismatch";
inline constexpr std::string_view kMessageMismatch = "Keynote message wire type mismatch";
inline constexpr std::string_view kInvalidBoolean = "Invalid Keynote boolean";
inline constexpr std::string_view kFixed32Mismatch = "Keynote fixed32 wire type mismatch";
inline constexpr std::string_view kDuplicatePrefix = "Duplicate Keynote ";
inline constexpr std::string_view kListLimit = "Keynote list limit";
inline constexpr std::string_view kPackedMismatch = "IWA packed integer wire type mismatch";
inline constexpr std::string_view kPackedReferenceMismatch = "IWA packed reference wire type mismatch";
// The decoder underneath the wire.
inline constexpr std::string_view kTruncatedVarint = "Truncated protobuf varint";
inline constexpr std::string_view kOverlongVarint = "Overlong protobuf varint";
inline constexpr std::string_view kTruncatedFixed = "Truncated protobuf fixed-width value";

// Chunks.
inline constexpr std::string_view kCompressedPartLimit = "IWA compressed part limit";
inline constexpr std::string_view kEmptyComponent = "Empty IWA component";
inline constexpr std::string_view kTruncatedChunkHeader = "Truncated IWA chunk header";
inline constexpr std::string_view kEnvelope = "IWA compression or encryption envelope is not supported";
inline constexpr std::string_view kCompressedChunkLimit = "IWA compressed chunk limit";
inline constexpr std::string_view kTruncatedChunk = "Truncated IWA chunk";
inline constexpr std::string_view kDecodedChunkLimit = "IWA decoded chunk limit";
inline constexpr std::string_view kDecodedPartOverflow = "IWA decoded part limit";
inline constexpr std::string_view kDecodedCacheOverflow = "IWA decoded cache limit";
inline constexpr std::string_view kDecodedLimit = "IWA decoded part or cache limit";
inline constexpr std::string_view kLengthMismatch = "IWA decoded length mismatch";
// The Snappy decompressor.
inline constexpr std::string_view kSnappyHeader = "Invalid Snappy block length header";
inline constexpr std::string_view kSnappyBlock = "Invalid Snappy block data";

// Archives.
inline constexpr std::string_view kMultipleMessages = "Multiple IWA messages require a merge resolver";
inline constexpr std::string_view kBaseDiff = "IWA base, diff or field-removal records are not supported";
inline constexpr std::string_view kTypeMissing = "IWA message type missing";
inline constexpr std::string_view kLengthMissing = "IWA message length missing";
inline constexpr std::string_view kPayloadLimit = "IWA object payload limit";
inline constexpr std::string_view kDuplicatePath = "Duplicate Keynote field path";
inline constexpr std::string_view kFieldMetadata = "Invalid IWA field metadata";
inline constexpr std::string_view kRequiredSemantics = "Required IWA field semantics are not validated";
inline constexpr std::string_view kUnknownRule = "Invalid IWA unknown field rule";
inline constexpr std::string_view kNewerSemantics = "Newer IWA field semantics are not validated";
inline constexpr std::string_view kKnownRule = "Invalid IWA known field rule";
inline constexpr std::string_view kFieldVersion = "Required IWA field version or feature is not validated";
inline constexpr std::string_view kMerged = "Merged IWA archives are not supported";
inline constexpr std::string_view kIdentifierMissing = "IWA archive identifier missing";
inline constexpr std::string_view kInfoMissing = "IWA message info missing";
inline constexpr std::string_view kObjectLimit = "IWA object limit";

// ---------------------------------------------------------------- budget

// One per Keynote file, passed by reference everywhere; counters only grow.
struct Work {
    control::WorkControl control;
    std::uint64_t compressed_part_limit = 8388608;  // 8 MiB
    std::uint64_t decoded_part_limit = 8388608;     // 8 MiB
    std::uint64_t decoded_cache_limit = 33554432;   // 32 MiB
    std::uint64_t compressed_chunk_limit = 131072;  // 128 KiB
    std::uint64_t decoded_chunk_limit = 65536;      // 64 KiB
    std::uint64_t archive_info_limit = 65536;       // 64 KiB
    std::uint64_t payload_limit = 2097152;          // 2 MiB
    std::uint64_t object_limit = 65536;
    std::uint64_t component_limit = 4096;
    std::uint64_t field_limit = 1000000;
    std::uint64_t depth_limit = 32;
    std::uint64_t node_limit = 8192;
    std::uint64_t slide_limit = 4096;
    std::uint64_t graph_depth_limit = 64;
    std::uint64_t decoded_cache_used = 0;
    std::uint64_t objects_read = 0;
    std::uint64_t fields_read = 0;

    explicit Work(control::WorkControl work_control) : control(std::move(work_control)) {}

    // The stop test: the control's stop status with "Keynote processing
    // stopped: {status}".
    xlsx::Result<void> check() const;
};

// ---------------------------------------------------------------- errors

xlsx::Error damaged(std::string_view message);
xlsx::Error limit(std::string_view message);
xlsx::Error unsupported(std::string_view message);

// ---------------------------------------------------------------- wire

struct Field {
    enum class Kind : std::uint8_t { Varint, Bytes, Fixed32, Fixed64 };

    std::uint32_t number = 0;
    Kind kind = Kind::Varint;
    std::uint64_t value = 0;  // varint, fixed32, fixed64
    std::string_view slice;   // bytes: a view of the message

    xlsx::Result<std::uint32_t> u32() const;
    xlsx::Result<std::uint64_t> uint() const;
    xlsx::Result<std::string_view> bytes() const;
    xlsx::Result<bool> boolean() const;
    xlsx::Result<void> fixed32() const;
};

// A pull reader over one message.
class Wire {
public:
    // Stop test, then the depth limit.
    static xlsx::Result<Wire> open(std::string_view bytes, std::uint64_t depth, Work& work);

    // The next field, or none at the end of the message.
    xlsx::Result<std::optional<Field>> next(Work& work);
    // One varint counted against the field budget.
    xlsx::Result<std::uint64_t> raw_uint(Work& work);
    // The next n bytes (n at most `max`).
    xlsx::Result<std::string_view> take(std::uint64_t n, std::uint64_t max);

    bool at_end() const { return position_ >= bytes_.size(); }
    std::size_t position() const { return position_; }
    std::uint64_t depth() const { return depth_; }

private:
    Wire(std::string_view bytes, std::uint64_t depth) : bytes_(bytes), depth_(depth) {}
    xlsx::Result<std::uint64_t> varint();
    xlsx::Result<std::uint64_t> fixed(int width);

    std::string_view bytes_;
    std::uint64_t depth_ = 0;
    std::size_t position_ = 0;
};

// Opens `bytes` at `depth` and hands every field to `on_field` (returning
// xlsx::Result<void>) until the end of the message or the first error.
template <class OnField>
xlsx::Result<void> walk(std::string_view bytes, std::uint64_t depth, Work& work, OnField&& on_field) {
    QM_TRY(Wire wire, Wire::open(bytes, depth, work));
    while (true) {
        QM_TRY(std::optional<Field> field, wire.next(work));
        if (!field) return {};
        QM_TRY_VOID(on_field(*field));
    }
}

// Stores a single-valued field; a second value is "Duplicate Keynote {name}".
template <class T, class V>
xlsx::Result<void> set(std::optional<T>& slot, V&& value, std::string_view name) {
    if (slot) return err(damaged(std::string(kDuplicatePrefix) + std::string(name)));
    QM_TRY_VOID(fallible([&] { slot.emplace(std::forward<V>(value)); }));
    return {};
}

// Appends while the list holds fewer than `max` items, else "Keynote list limit".
template <class T, class V>
xlsx::Result<void> push(std::vector<T>& list, V&& item, std::uint64_t max) {
    if (list.size() >= max) return err(limit(kListLimit));
    return fallible([&] { list.push_back(std::forward<V>(item)); });
}

// A repeated unsigned 32-bit field, plain or packed, into a list of at most 16.
xlsx::Result<void> u32s(const Field& field, std::vector<std::uint32_t>& list, Work& work, std::uint64_t depth);
// A repeated unsigned 64-bit field, validated and dropped.
xlsx::Result<void> reference_values(const Field& field, Work& work, std::uint64_t depth);

// ---------------------------------------------------------------- parts

inline constexpr std::size_t kVersionLimit = 16;

// One archive of a decoded part: its object's identity and payload extent.
struct Object {
    std::vector<std::uint32_t> versions;
    std::uint64_t identifier = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint32_t message_type = 0;

    bool operator==(const Object&) const = default;
};

// The decoded bytes of one IWA part.
xlsx::Result<std::string> decode(std::string_view part, Work& work);
// The objects of a decoded part, in archive order.
xlsx::Result<std::vector<Object>> records(std::string_view decoded, Work& work);

}  // namespace quillmere::presentation::keynote::iwa
