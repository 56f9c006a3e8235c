// Office event descriptors and the pure helpers that build, compare and
// canonicalise them: object and property specifiers, reply checks, typed
// counts, the safety-preference forms and the Excel calculation tuple.
//
// A descriptor is a type code and data bytes; records (object specifiers,
// plain records, events) also carry keyed items, and their data bytes are
// the fixed flattening of those items. Two descriptors are the same value
// only when type and data bytes are identical.
//
//   AEDesc spec = OfficeAE::property("1179", AEDesc::null());     // '1179' of the application
//   AEDesc wset = OfficeAE::property("3552", OfficeAE::property("wSet", AEDesc::null()));
//   auto form = OfficeAE::preference(readValue, AEDesc::enumerated(0x00A30003));
//   bool equal = OfficeAE::same(*form, previous);
//
// The flattening (a stored format: the recovery journal keeps specifier
// bytes, so it changes only together with the journal's version):
//   record data = count:u32, then per item keyword:u32, type:u32,
//                 length:u32 and `length` data bytes,
// every number little-endian, items in insertion order, no padding. A
// nested record is an item whose data is its own flattening. Scalars are
// little-endian too: 'long' int32, 'shor' int16, 'magn' uint32, 'comp'
// int64, 'doub' IEEE double, 'enum' and 'type' the code as uint32, 'bool'
// one byte 0 or 1, 'true'/'fals'/'null' no bytes, 'utxt' UTF-16LE text,
// 'utf8' UTF-8 text.
//
// Rules kept: reading untrusted bytes never fails hard: `unflatten` is
// bounded in depth (kMaxDescriptorDepth) and by the bytes it is given, and
// every helper that can refuse answers a NativeOfficeError.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "services/native_office.h"

namespace quillmere::production {

using AECode = std::uint32_t;

// The four-character code of exactly four ASCII characters, first in the
// highest byte.
constexpr AECode fourCC(const char (&s)[5]) {
    return (AECode(std::uint8_t(s[0])) << 24) | (AECode(std::uint8_t(s[1])) << 16) |
           (AECode(std::uint8_t(s[2])) << 8) | AECode(std::uint8_t(s[3]));
}

namespace ae {
inline constexpr AECode kNull = fourCC("null");
inline constexpr AECode kLong = fourCC("long");
inline constexpr AECode kShort = fourCC("shor");
inline constexpr AECode kMagnitude = fourCC("magn");
inline constexpr AECode kComp = fourCC("comp");
inline constexpr AECode kDouble = fourCC("doub");
inline constexpr AECode kBoolean = fourCC("bool");
inline constexpr AECode kTrue = fourCC("true");
inline constexpr AECode kFalse = fourCC("fals");
inline constexpr AECode kEnumerated = fourCC("enum");
inline constexpr AECode kTypeCode = fourCC("type");
inline constexpr AECode kAbsoluteOrdinal = fourCC("abso");
inline constexpr AECode kUnicodeText = fourCC("utxt");
inline constexpr AECode kUtf8Text = fourCC("utf8");
inline constexpr AECode kText = fourCC("TEXT");
inline constexpr AECode kRecord = fourCC("reco");
inline constexpr AECode kObjectSpecifier = fourCC("obj ");
inline constexpr AECode kAppleEvent = fourCC("aevt");
inline constexpr AECode kErrorNumber = fourCC("errn");
inline constexpr AECode kDirectObject = fourCC("----");
// Nested records deeper than this are refused by `unflatten`.
inline constexpr int kMaxDescriptorDepth = 16;
}  // namespace ae

struct AEItem;

struct AEDesc {
    AECode type = ae::kNull;
    std::string data;            // for a record: the flattening of `items`
    std::vector<AEItem> items;   // keyed items of a record, specifier or event

    static AEDesc null();
    static AEDesc int32(std::int32_t v);       // 'long'
    static AEDesc int16(std::int16_t v);       // 'shor'
    static AEDesc uint32(std::uint32_t v);     // 'magn'
    static AEDesc int64(std::int64_t v);       // 'comp'
    static AEDesc float64(double v);           // 'doub'
    static AEDesc boolean(bool v);             // 'bool', one byte
    static AEDesc enumerated(AECode code);     // 'enum'
    static AEDesc typeCode(AECode code);       // 'type'
    static AEDesc text(std::string_view utf8); // 'utxt'
    // A record of `type` ('reco', 'obj ', 'aevt', ...) whose data is the
    // flattening of the items.
    static AEDesc keyed(AECode type, std::vector<AEItem> items);
    // A plain scalar of any type with these bytes (no items).
    static AEDesc scalar(AECode type, std::string data);
    // The descriptor a stored type and data stand for: records are
    // unflattened (and must read back to the same bytes); none when they
    // cannot be.
    static std::optional<AEDesc> fromData(AECode type, std::string data);

    // The item under `keyword`, or nullptr.
    const AEDesc* item(AECode keyword) const;
};

struct AEItem {
    AECode keyword = 0;
    AEDesc value;
};

// The same value: type and data bytes identical (OfficeAE::same).
bool operator==(const AEDesc& a, const AEDesc& b);

// True for types whose data are a flattening of keyed items.
bool isRecordType(AECode type);

// The fixed flattening of keyed items, and its strict reading (the exact
// byte count, nesting at most ae::kMaxDescriptorDepth records deep).
std::string flatten(const std::vector<AEItem>& items);
::quillmere::Result<std::vector<AEItem>, std::string_view> unflatten(std::string_view data, int depth = 0);

// "1", "'long'" etc.: the four-character text of a code (bytes as they are).
std::string codeText(AECode code);

// One safety preference of an application: its property specifier and the
// value the render sets.
struct SafetyPreference {
    AEDesc property;
    AEDesc target;
};

// The snapshot entry of one preference: specifier, previous canonical
// value, target value.
struct PreferenceTriple {
    AEDesc property;
    AEDesc previous;
    AEDesc target;
};

// The four Excel calculation properties by code ('1208', '1267', '1272',
// '1271'), each in canonical form.
using CalculationTuple = std::map<std::string, AEDesc, std::less<>>;

struct OfficeAE {
    // The code of a text: each UTF-8 byte shifted in from the right.
    static AECode code(std::string_view text);

    // {'want': type code of cls, 'form': enumerated form, 'seld': selection,
    // 'from': container} as an 'obj '. Class and form are four-byte codes.
    static AEDesc object(std::string_view cls, std::string_view form, const AEDesc& selection, const AEDesc& container);
    // The property specifier of a four-character property code.
    static AEDesc property(std::string_view code, const AEDesc& of);
    // Every object of a class of the application ('indx', 'abso' 'all ').
    static AEDesc objects(std::string_view cls);

    // A reply's result: a reply that is not an 'aevt' is itself the result;
    // an 'errn' other than 0 fails with that number (an 'errn' that is not a
    // 32-bit integer fails with -1700, a coercion failure); otherwise its
    // '----' or the null descriptor.
    static ::quillmere::Result<AEDesc, std::int32_t> result(const AEDesc& reply);

    // A 'long' (4 bytes), 'shor' (2), 'magn' (4) or 'comp' (8) count that
    // converts to a signed 32-bit value of at least 0 and back unchanged;
    // else "Excel workbook inventory is not a bounded typed count".
    static OfficeResult<std::int32_t> strictCount(const AEDesc& reply);

    // Type and data bytes identical.
    static bool same(const AEDesc& a, const AEDesc& b);

    // The value read, normalised to the kind of the expected safe value:
    // enumerated (0x00A30001..0x00A30003; integers 1..3 map onto them) or
    // boolean (the boolean form; integers 0 and 1); else "Office safety
    // preferences could not be confirmed".
    static OfficeResult<AEDesc> preference(const AEDesc& read, const AEDesc& expected);

    static const std::array<std::string_view, 4>& calculationProperties();
    // The canonical form of one Excel calculation (or safety) property, else
    // "Unsupported calculation descriptor".
    static OfficeResult<AEDesc> calculationCanonical(const AEDesc& value, std::string_view property);
    // Both hold exactly the four calculation codes, each the same value.
    static bool calculationMatches(const CalculationTuple& a, const CalculationTuple& b);

    // The boolean form: 'bool' of one byte 0 or 1, or 'true'/'fals' without
    // data; none otherwise.
    static std::optional<bool> booleanForm(const AEDesc& value);
    // The text of a 'utxt', 'utf8' or 'TEXT' descriptor (read as UTF-16LE,
    // UTF-8, UTF-8); none for other types or bytes that do not decode.
    static std::optional<std::string> textValue(const AEDesc& value);
    // The value of an integer descriptor converted to 'long' (exact data
    // size, within the signed 32-bit range); none otherwise.
    static std::optional<std::int32_t> longValue(const AEDesc& value);

    // "^[0-9a-f]{16}$" whose bits, as a double, are finite and above 0.
    static bool validLaunchBits(std::string_view text);
    // "^Book[1-9][0-9]{0,5}$".
    static bool validBlankName(std::string_view text);

    // The application's safety preferences in table order: Word '1179'
    // (enumerated 0x00A30003) and '3552' of 'wSet' (false); Excel 'Xaso'
    // (enumerated 0x00A30003), '1331' (false) and '1203' (true).
    static std::vector<SafetyPreference> safetyPreferences(NativeOfficeApplication application);
};

}  // namespace quillmere::production
