// The two passive drawing forms a legacy Word (.doc) input copy may carry:
// drawing-group data naming at most the main and header drawings with
// their root groups and a passive background shape, and inline pictures
// whose Data-stream record is one picture-frame shape with one embedded
// PNG, proved chunk by chunk and then decoded within fixed limits.
//
//   QM_TRY_VOID(office::doc::native::office_art_input::check_dgg_info(dgg, work));
//   QM_TRY_VOID(office::doc::native::office_art_input::check_picf_record(record, work));
//
// Refusals are the gate's general form (Unsupported, "Native Office input
// unavailable: {reason}"); damage and limits carry their text alone. A stop
// is the stop test's I/O error converted to a document error (Damaged,
// "Document work stopped: {status}"). Limits: 1 MiB of drawing-group data,
// 64 MiB a picture record, 256 properties a table, 4,096 PNG chunks, 64 KiB
// an ancillary chunk and 1 MiB of them in all, a decode of 20000 by 20000
// pixels, 64 MiB of decoder memory and 64 MiB decoded.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "control.h"
#include "xlsx/xlsx.h"

namespace quillmere::office::doc::native::office_art_input {

using Bytes = std::span<const std::uint8_t>;

inline constexpr std::uint64_t kDrawingLimit = 1048576;
inline constexpr std::uint64_t kPictureLimit = 67108864;
inline constexpr std::uint16_t kPropertyLimit = 256;
inline constexpr std::size_t kChunkLimit = 4096;
inline constexpr std::uint64_t kAncillaryChunk = 65536;
inline constexpr std::uint64_t kAncillaryTotal = 1048576;
inline constexpr std::uint64_t kDecodedLimit = 67108864;

inline constexpr std::string_view kTruncatedInteger = "Truncated OfficeArt integer";
inline constexpr std::string_view kRecordExtent = "OfficeArt record exceeds container";
inline constexpr std::string_view kUnknownRecord = "Unknown OfficeArt record or version";
inline constexpr std::string_view kPayload = "Unclassified OfficeArt payload";
inline constexpr std::string_view kDrawingMetadata = "OfficeArt drawing metadata limit";
inline constexpr std::string_view kClusters = "OfficeArt allocation cluster extent";
inline constexpr std::string_view kPalette = "OfficeArt menu palette extent";
inline constexpr std::string_view kNoDrawings = "OfficeArt drawing array missing";
inline constexpr std::string_view kDrawingLabel = "Unknown Word drawing label";
inline constexpr std::string_view kDrawingExtent = "OfficeArt drawing allocation extent";
inline constexpr std::string_view kRootGroup = "Unknown OfficeArt root group";
inline constexpr std::string_view kBackground = "Only a passive drawing background is available";
inline constexpr std::string_view kClientData = "OfficeArt client data extent";
inline constexpr std::string_view kPictureSize = "OfficeArt picture record size";
inline constexpr std::string_view kPicfExtent = "PICF header or complete extent differs";
inline constexpr std::string_view kPicfFormat = "External or unknown PICF picture format";
inline constexpr std::string_view kPictureShape = "OLE, master, grouped or unknown picture shape";
inline constexpr std::string_view kAnchorExtent = "OfficeArt inline anchor extent";
inline constexpr std::string_view kFbse = "Only embedded PNG FBSE records are available";
inline constexpr std::string_view kFbseName = "OfficeArt FBSE name length differs";
inline constexpr std::string_view kFbseNameTruncated = "Truncated FBSE name";
inline constexpr std::string_view kEmbedded = "Missing or inconsistent embedded OfficeArt image";
inline constexpr std::string_view kBlipType = "Only typed PNG BLIPs are available";
inline constexpr std::string_view kBlipTag = "OfficeArt PNG identifier or tag differs";
inline constexpr std::string_view kPngSignature = "OfficeArt PNG signature differs";
inline constexpr std::string_view kPngEnd = "OfficeArt PNG end missing";
inline constexpr std::string_view kPngChunks = "OfficeArt PNG chunk limit";
inline constexpr std::string_view kPngTrailing = "OfficeArt PNG trailing or truncated data";
inline constexpr std::string_view kPngChunkExtent = "OfficeArt PNG chunk exceeds payload";
inline constexpr std::string_view kPngChunkName = "Invalid OfficeArt PNG chunk name";
inline constexpr std::string_view kPngCrc = "OfficeArt PNG CRC differs";
inline constexpr std::string_view kPngHeader = "OfficeArt PNG header missing";
inline constexpr std::string_view kPngOrdering = "Invalid OfficeArt PNG chunk extent or ordering";
inline constexpr std::string_view kPngCritical = "Unknown critical PNG chunk";
inline constexpr std::string_view kPngAnimated = "Animated or application-extension PNG is unavailable";
inline constexpr std::string_view kPngAncillary = "PNG ancillary metadata limit";
inline constexpr std::string_view kPngDecode = "OfficeArt PNG cannot be decoded";
inline constexpr std::string_view kPngDecoded = "OfficeArt decoded image limit";
inline constexpr std::string_view kPngPixels = "Invalid OfficeArt PNG pixel data";
inline constexpr std::string_view kNameExtent = "Invalid OfficeArt Unicode name extent";
inline constexpr std::string_view kName = "Invalid OfficeArt Unicode name";
inline constexpr std::string_view kPropertyTable = "Unknown OfficeArt property table";
inline constexpr std::string_view kProperties = "OfficeArt property limit";
inline constexpr std::string_view kPropertiesTruncated = "Truncated OfficeArt properties";
inline constexpr std::string_view kPropertyOrder = "Duplicate or unsorted OfficeArt properties";
inline constexpr std::string_view kProperty = "Linked, active or unknown OfficeArt property";
inline constexpr std::string_view kNameComplex = "OfficeArt name exceeds complex data";
inline constexpr std::string_view kNoImage = "Inline picture has no embedded image property";

// One record: its version-and-instance word, type and body.
struct Record {
    std::uint16_t word = 0;
    std::uint16_t type = 0;
    Bytes body;
};

// A read position over a byte range.
struct Cursor {
    Bytes bytes;
    std::uint64_t at = 0;
    std::uint64_t left() const { return bytes.size() - at; }
};

xlsx::Result<void> check_dgg_info(Bytes dgg_info, const control::WorkControl& work);
xlsx::Result<void> check_picf_record(Bytes record, const control::WorkControl& work);
xlsx::Result<void> embedded_png(const Record& fbse, const control::WorkControl& work);
xlsx::Result<void> png(Bytes file, const control::WorkControl& work);
xlsx::Result<void> unicode_name(Bytes name);
xlsx::Result<void> options(const Record& table, bool picture);
xlsx::Result<Record> record(Cursor& cursor);
xlsx::Result<Record> expected(Cursor& cursor, std::uint16_t type, std::uint16_t word);
xlsx::Result<void> end(std::uint64_t left);

}  // namespace quillmere::office::doc::native::office_art_input
