// Office event descriptors: the fixed flattening and the OfficeAE helpers.
#include "services/office_ae.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "base/paths.h"

namespace quillmere::production {
namespace {

using namespace status_word;

// Builds, parses and compares typed event descriptors, each a four-byte type with little-endian
// data. Scalars go through AEDesc::scalar, while records keep their items beside the flattened
// bytes that flatten writes and unflatten reads back. Equality rests on type and bytes alone, so
// building must be deterministic and items keep a fixed order. On top of this, the OfficeAE
// helpers compose object specifiers, unpack replies and reduce preferences, calculation settings,
// counts and text to strict forms, refusing what they do not recognise.
template <class T>
std::string leBytes(T v) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::string out(sizeof(T), '\0');
    std::memcpy(out.data(), &v, sizeof(T));
    if constexpr (std::endian::native == std::endian::big) std::reverse(out.begin(), out.end());
    return out;
}

// Demands the exact size, so a short or padded integer is refused rather than read in part.
template <class T>
std::optional<T> leValue(std::string_view data) {
    if (data.size() != sizeof(T)) return std::nullopt;
    std::string bytes(data);
    if constexpr (std::endian::native == std::endian::big) std::reverse(bytes.begin(), bytes.end());
    T v;
    std::memcpy(&v, bytes.data(), sizeof(T));
    return v;
}

void putU32(std::string& out, std::uint32_t v) { out += leBytes(v); }

// Does no bounds check: the caller must ensure that four bytes exist from at.
std::uint32_t getU32(std::string_view data, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[at])) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[at + 1])) << 8) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[at + 2])) << 16) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[at + 3])) << 24);
}

constexpr std::string_view kCountFault = "Excel workbook inventory is not a bounded typed count";
constexpr std::string_view kPreferenceFault = "Office safety preferences could not be confirmed";
constexpr std::string_view kCalculationFault = "Unsupported calculation descriptor";

// The codes calculationCanonical accepts for property 1208.
constexpr AECode kCalculationModes[] = {0x023DEFD9, 0x023DEFF7, 0x023E0002};

bool isIntegerType(AECode type) {
    return type == ae::kLong || type == ae::kShort || type == ae::kMagnitude || type == ae::kComp;
}

// Integer descriptors as a wide value, with their exact data sizes.
std::optional<std::int64_t> wideInteger(const AEDesc& v) {
    switch (v.type) {
        case ae::kLong: return leValue<std::int32_t>(v.data);
        case ae::kShort: return leValue<std::int16_t>(v.data);
        case ae::kMagnitude: return leValue<std::uint32_t>(v.data);
        case ae::kComp: return leValue<std::int64_t>(v.data);
        default: return std::nullopt;
    }
}

// The descriptor of `type` holding `value` (for the round trip of counts).
std::optional<AEDesc> integerOf(AECode type, std::int32_t value) {
    switch (type) {
        case ae::kLong: return AEDesc::int32(value);
        case ae::kShort:
            if (value < INT16_MIN || value > INT16_MAX) return std::nullopt;
            return AEDesc::int16(static_cast<std::int16_t>(value));
        case ae::kMagnitude:
            if (value < 0) return std::nullopt;
            return AEDesc::uint32(static_cast<std::uint32_t>(value));
        case ae::kComp: return AEDesc::int64(value);
        default: return std::nullopt;
    }
}

std::optional<AECode> enumCode(const AEDesc& v) {
    if (v.type != ae::kEnumerated) return std::nullopt;
    return leValue<std::uint32_t>(v.data);
}

}  // namespace

// ---------------------------------------------------------------- descriptors

AEDesc AEDesc::null() { return AEDesc{}; }
AEDesc AEDesc::int32(std::int32_t v) { return scalar(ae::kLong, leBytes(v)); }
AEDesc AEDesc::int16(std::int16_t v) { return scalar(ae::kShort, leBytes(v)); }
AEDesc AEDesc::uint32(std::uint32_t v) { return scalar(ae::kMagnitude, leBytes(v)); }
AEDesc AEDesc::int64(std::int64_t v) { return scalar(ae::kComp, leBytes(v)); }
AEDesc AEDesc::float64(double v) { return scalar(ae::kDouble, leBytes(v)); }
AEDesc AEDesc::boolean(bool v) { return scalar(ae::kBoolean, std::string(1, v ? '\1' : '\0')); }
AEDesc AEDesc::enumerated(AECode code) { return scalar(ae::kEnumerated, leBytes(code)); }
AEDesc AEDesc::typeCode(AECode code) { return scalar(ae::kTypeCode, leBytes(code)); }

// Encodes as little-endian UTF-16 without a byte order mark or terminator.
AEDesc AEDesc::text(std::string_view utf8) {
    // Invalid bytes become U+FFFD first, so the decoding below sees UTF-8.
    const std::string valid = paths::to_utf8_lossy(utf8);
    const auto* s = reinterpret_cast<const std::uint8_t*>(valid.data());
    std::string data;
    std::size_t i = 0;
    while (i < valid.size()) {
        std::uint32_t c = s[i];
        // The lead byte gives the length. The conversion above has already replaced malformed
        // sequences, so the continuation bytes can be read without a bounds test.
        const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // Strips the length marker from the lead byte: for length 3, 0x7F >> 3 is 0x0F, which
        // keeps the low four bits.
        if (len > 1) c &= (0x7Fu >> len);
        for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (s[i + k] & 0x3Fu);
        i += len;
        if (c >= 0x10000) {
            // Splits code points past U+FFFF into a surrogate pair. U+1F600 leaves 0xF600; its top
            // bits 0x3D give 0xD83D and its low ten bits 0x200 give 0xDE00.
            c -= 0x10000;
            data += leBytes(static_cast<std::uint16_t>(0xD800 | (c >> 10)));
            data += leBytes(static_cast<std::uint16_t>(0xDC00 | (c & 0x3FF)));
        } else {
            data += leBytes(static_cast<std::uint16_t>(c));
        }
    }
    return scalar(ae::kUnicodeText, std::move(data));
}

AEDesc AEDesc::keyed(AECode type, std::vector<AEItem> items) {
    AEDesc d;
    d.type = type;
    // Flattening has to come before the move, which empties the caller's list. From then on data
    // and items describe the same record, and neither should be changed alone.
    d.data = flatten(items);
    d.items = std::move(items);
    return d;
}

AEDesc AEDesc::scalar(AECode type, std::string data) {
    AEDesc d;
    d.type = type;
    d.data = std::move(data);
    return d;
}

// Record types are parsed so that item can find their fields; malformed bytes give nothing. Other
// types take the bytes as they are, without a size check, which is left to the later readers.
std::optional<AEDesc> AEDesc::fromData(AECode type, std::string data) {
    if (!isRecordType(type)) return scalar(type, std::move(data));
    auto items = unflatten(data);
    if (!items) return std::nullopt;
    return keyed(type, std::move(items).value());
}

// Returns the first match, or null. The pointer refers into this descriptor and must not outlive
// it.
const AEDesc* AEDesc::item(AECode keyword) const {
    for (const auto& entry : items) {
        if (entry.keyword == keyword) return &entry.value;
    }
    return nullptr;
}

bool operator==(const AEDesc& a, const AEDesc& b) { return OfficeAE::same(a, b); }

bool isRecordType(AECode type) {
    return type == ae::kRecord || type == ae::kObjectSpecifier || type == ae::kAppleEvent;
}

// Layout: a count, then for each item its keyword, type, data length and data, with all numbers as
// four bytes. One int32 item takes 4 + 12 + 4 = 20 bytes. Nested records need no recursion,
// because their data is already flat.
std::string flatten(const std::vector<AEItem>& items) {
    std::string out;
    putU32(out, static_cast<std::uint32_t>(items.size()));
    for (const auto& entry : items) {
        putU32(out, entry.keyword);
        putU32(out, entry.value.type);
        putU32(out, static_cast<std::uint32_t>(entry.value.data.size()));
        out += entry.value.data;
    }
    return out;
}

::quillmere::Result<std::vector<AEItem>, std::string_view> unflatten(std::string_view data, int depth) {
    // Bounds the recursion, since each nested record calls this function again.
    if (depth >= ae::kMaxDescriptorDepth) return err(std::string_view("descriptor nesting too deep"));
    if (data.size() < 4) return err(std::string_view("descriptor record truncated"));
    const std::uint32_t count = getU32(data, 0);
    // Every item takes at least 12 bytes, so the count is bounded by the data.
    if (count > (data.size() - 4) / 12) return err(std::string_view("descriptor record truncated"));
    std::vector<AEItem> items;
    items.reserve(count);
    std::size_t at = 4;
    for (std::uint32_t i = 0; i < count; ++i) {
        // The count test assumed empty items; data already consumed by earlier ones can still
        // leave too little for this header.
        if (data.size() - at < 12) return err(std::string_view("descriptor record truncated"));
        AEItem entry;
        entry.keyword = getU32(data, at);
        const AECode type = getU32(data, at + 4);
        const std::uint32_t length = getU32(data, at + 8);
        at += 12;
        // Compares with the remainder instead of adding length to at, so the sum cannot wrap. It
        // also keeps at within the data, which the subtractions rely on.
        if (length > data.size() - at) return err(std::string_view("descriptor record truncated"));
        std::string_view bytes = data.substr(at, length);
        at += length;
        if (isRecordType(type)) {
            QM_TRY(std::vector<AEItem> nested, unflatten(bytes, depth + 1));
            entry.value.type = type;
            // Keeps the original bytes next to the parsed items, as keyed does for built records.
            entry.value.data = std::string(bytes);
            entry.value.items = std::move(nested);
        } else {
            entry.value = AEDesc::scalar(type, std::string(bytes));
        }
        items.push_back(std::move(entry));
    }
    // Leftover bytes are an error, so two different byte strings never parse to the same items.
    if (at != data.size()) return err(std::string_view("descriptor record has trailing bytes"));
    return items;
}

// Most significant byte first, the reverse of OfficeAE::code for four-character texts.
std::string codeText(AECode code) {
    std::string out(4, '\0');
    out[0] = static_cast<char>(code >> 24);
    out[1] = static_cast<char>(code >> 16);
    out[2] = static_cast<char>(code >> 8);
    out[3] = static_cast<char>(code);
    return out;
}

// ---------------------------------------------------------------- OfficeAE

AECode OfficeAE::code(std::string_view text) {
    AECode v = 0;
    for (char c : text) v = (v << 8) | static_cast<std::uint8_t>(c);
    return v;
}

// Keep the order of these four items: same compares flattened bytes, so a reordered specifier
// would no longer equal one built earlier.
AEDesc OfficeAE::object(std::string_view cls, std::string_view form, const AEDesc& selection, const AEDesc& container) {
    std::vector<AEItem> items;
    items.push_back({fourCC("want"), AEDesc::typeCode(code(cls))});
    items.push_back({fourCC("form"), AEDesc::enumerated(code(form))});
    items.push_back({fourCC("seld"), selection});
    items.push_back({fourCC("from"), container});
    return AEDesc::keyed(ae::kObjectSpecifier, std::move(items));
}

// Specifiers nest through the last argument, so a property can be asked of another property.
AEDesc OfficeAE::property(std::string_view propertyCode, const AEDesc& of) {
    return object("prop", "prop", AEDesc::typeCode(code(propertyCode)), of);
}

AEDesc OfficeAE::objects(std::string_view cls) {
    // Borrows the four data bytes of an enumerated descriptor and puts them under the ordinal
    // type.
    AEDesc every = AEDesc::scalar(ae::kAbsoluteOrdinal, AEDesc::enumerated(fourCC("all ")).data);
    return object(cls, "indx", every, AEDesc::null());
}

::quillmere::Result<AEDesc, std::int32_t> OfficeAE::result(const AEDesc& reply) {
    if (reply.type != ae::kAppleEvent) return reply;
    if (const AEDesc* number = reply.item(ae::kErrorNumber)) {
        const auto value = longValue(*number);
        // An error number that cannot be read is still a failure, reported as -1700.
        if (!value) return err(std::int32_t{-1700});
        if (*value != 0) return err(*value);
    }
    if (const AEDesc* direct = reply.item(ae::kDirectObject)) return *direct;
    return AEDesc::null();
}

// Accepts integer types alone, so a boolean or double is refused even if it holds a whole number.
OfficeResult<std::int32_t> OfficeAE::strictCount(const AEDesc& reply) {
    if (!isIntegerType(reply.type)) return officeFail(kUnsupported, kCountFault);
    const auto value = longValue(reply);
    if (!value || *value < 0) return officeFail(kUnsupported, kCountFault);
    // Rebuilds the descriptor from the decoded value and requires identical bytes: a kShort of 3
    // must give back 03 00.
    const auto back = integerOf(reply.type, *value);
    if (!back || back->type != reply.type || back->data != reply.data) return officeFail(kUnsupported, kCountFault);
    return *value;
}

bool OfficeAE::same(const AEDesc& a, const AEDesc& b) { return a.type == b.type && a.data == b.data; }

// Normalises what was read, using expected just for its type. The result is the value found, so
// success does not mean that it equals the expected one.
OfficeResult<AEDesc> OfficeAE::preference(const AEDesc& read, const AEDesc& expected) {
    if (expected.type == ae::kEnumerated) {
        std::optional<AECode> enumeration;
        if (read.type == ae::kEnumerated) {
            enumeration = enumCode(read);
        } else if (isIntegerType(read.type)) {
            const auto n = longValue(read);
            // Accepts the plain numbers 1 to 3 as a form of the enumeration: 3 becomes 0x00A30003.
            if (n && *n >= 1 && *n <= 3) enumeration = 0x00A30000u + static_cast<AECode>(*n);
        }
        if (!enumeration || *enumeration < 0x00A30001 || *enumeration > 0x00A30003) {
            return officeFail(kUnsupported, kPreferenceFault);
        }
        return AEDesc::enumerated(*enumeration);
    }
    if (read.type == ae::kBoolean || read.type == ae::kTrue || read.type == ae::kFalse) {
        const auto b = booleanForm(read);
        if (!b) return officeFail(kUnsupported, kPreferenceFault);
        return AEDesc::boolean(*b);
    }
    if (isIntegerType(read.type)) {
        const auto n = longValue(read);
        // Integers 0 and 1 stand in for booleans; any other number is refused.
        if (n && (*n == 0 || *n == 1)) return AEDesc::boolean(*n == 1);
    }
    return officeFail(kUnsupported, kPreferenceFault);
}

const std::array<std::string_view, 4>& OfficeAE::calculationProperties() {
    // The order is part of the stored guard record, which is checked by position. Changing it
    // makes existing records unreadable.
    static const std::array<std::string_view, 4> kCodes = {"1208", "1267", "1272", "1271"};
    return kCodes;
}

// Returns the one form in which a setting may be stored or compared. Only the boolean properties
// are rewritten, into kBoolean; for the others an acceptable value comes back unchanged. Unknown
// properties end in the refusal at the bottom.
OfficeResult<AEDesc> OfficeAE::calculationCanonical(const AEDesc& value, std::string_view property) {
    if (property == "Xaso") {
        const auto c = enumCode(value);
        if (c && *c >= 0x00A30001 && *c <= 0x00A30003) return value;
    } else if (property == "1208") {
        const auto c = enumCode(value);
        if (c && std::find(std::begin(kCalculationModes), std::end(kCalculationModes), *c) != std::end(kCalculationModes)) {
            return value;
        }
    } else if (property == "1267" || property == "1331" || property == "1203") {
        if (const auto b = booleanForm(value)) return AEDesc::boolean(*b);
    } else if (property == "1272") {
        const auto n = value.type == ae::kLong ? leValue<std::int32_t>(value.data) : std::nullopt;
        if (n && *n >= 1) return value;
    } else if (property == "1271") {
        const auto d = value.type == ae::kDouble ? leValue<double>(value.data) : std::nullopt;
        // Zero is allowed, as is negative zero, which is not less than zero. NaN and infinity fail
        // the finite test.
        if (d && std::isfinite(*d) && !(*d < 0)) return value;
    }
    return officeFail(kUnsupported, kCalculationFault);
}

bool OfficeAE::calculationMatches(const CalculationTuple& a, const CalculationTuple& b) {
    // Incomplete tuples never match, not even two that lack the same property.
    if (a.size() != 4 || b.size() != 4) return false;
    for (std::string_view code : calculationProperties()) {
        auto x = a.find(code);
        auto y = b.find(code);
        if (x == a.end() || y == b.end() || !same(x->second, y->second)) return false;
    }
    return true;
}

// Has three outcomes: true, false, or empty when unreadable. A kBoolean byte of 2 is unreadable,
// not true, and kTrue or kFalse must carry no data.
std::optional<bool> OfficeAE::booleanForm(const AEDesc& value) {
    if (value.type == ae::kBoolean && value.data.size() == 1) {
        if (value.data[0] == '\0') return false;
        if (value.data[0] == '\1') return true;
        return std::nullopt;
    }
    if (value.type == ae::kTrue && value.data.empty()) return true;
    if (value.type == ae::kFalse && value.data.empty()) return false;
    return std::nullopt;
}

std::optional<std::string> OfficeAE::textValue(const AEDesc& value) {
    if (value.type == ae::kUtf8Text || value.type == ae::kText) {
        // A non-empty result from validate_utf8 marks a fault, so this branch refuses invalid
        // bytes.
        if (paths::validate_utf8(value.data)) return std::nullopt;
        return value.data;
    }
    if (value.type != ae::kUnicodeText || value.data.size() % 2 != 0) return std::nullopt;
    std::string out;
    const std::size_t units = value.data.size() / 2;
    // Assembles each unit from its two bytes, low byte first, so the result does not depend on the
    // host's byte order.
    auto unit = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<std::uint8_t>(value.data[2 * i])) |
               (static_cast<std::uint32_t>(static_cast<std::uint8_t>(value.data[2 * i + 1])) << 8);
    };
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t c = unit(i);
        // A high surrogate needs a low one right after it; a lone half is refused instead of
        // replaced. 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = U+1F600.
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= units) return std::nullopt;
            const std::uint32_t low = unit(i + 1);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return std::nullopt;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Converts by value, whatever the integer width, and gives nothing for non-integers or values
// outside 32 bits.
std::optional<std::int32_t> OfficeAE::longValue(const AEDesc& value) {
    const auto wide = wideInteger(value);
    if (!wide || *wide < INT32_MIN || *wide > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(*wide);
}

bool OfficeAE::validLaunchBits(std::string_view text) {
    if (text.size() != 16) return false;
    std::uint64_t bits = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else return false;
        bits = (bits << 4) | static_cast<std::uint64_t>(digit);
    }
    const double value = std::bit_cast<double>(bits);
    return std::isfinite(value) && value > 0;
}

bool OfficeAE::validBlankName(std::string_view text) {
    constexpr std::string_view kBook = "Book";
    // The lower limit also makes the read of text[4] valid. Accepted names run from Book1 to
    // Book999999; Book01 fails on its leading zero.
    if (text.size() < 5 || text.size() > 10 || text.substr(0, 4) != kBook) return false;
    if (text[4] < '1' || text[4] > '9') return false;
    for (char c : text.substr(5)) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Pairs each property specifier with its expected value. The values use the enumerated and boolean
// forms that preference returns, so a normalised reading can be compared with same.
std::vector<SafetyPreference> OfficeAE::safetyPreferences(NativeOfficeApplication application) {
    const AEDesc app = AEDesc::null();
    if (application == NativeOfficeApplication::word) {
        return {{property("1179", app), AEDesc::enumerated(0x00A30003)},
                {property("3552", property("wSet", app)), AEDesc::boolean(false)}};
    }
    return {{property("Xaso", app), AEDesc::enumerated(0x00A30003)},
            {property("1331", app), AEDesc::boolean(false)},
            {property("1203", app), AEDesc::boolean(true)}};
}

}  // namespace quillmere::production
