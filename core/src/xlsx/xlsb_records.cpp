// BIFF12 record stream, field readers and the shared-strings part.
#include <cmath>
#include <cstring>

#include "base/encoding.h"
#include "xlsx/xlsb.h"

namespace quillmere::xlsx::xlsb {

using detail::byte;
using detail::le16;
using detail::le32;

Error stopped_work(scan::Status status) { return Error::from(io::Error::other(control::stopped_message(status))); }

Error unsupported(std::string message) { return Error{scan::Status::Unsupported, std::move(message)}; }

// The first reason wins; later calls leave it unchanged, so callers may report freely without
// checking.
void reject_layout(std::optional<std::string>& reason, std::string_view message) {
    if (!reason) reason.emplace(message);
}

// Reads one record and moves position_ past it, or returns an empty optional at the end of the
// data. position_ changes only once header and body have been checked, though the record allowance
// is spent before parsing.
Result<std::optional<Record>> Records::next(Allowance& allowance, const control::WorkControl& work) {
    if (auto stop = work.check()) return err(stopped_work(*stop));
    // Tested before the allowance, so a stream with exactly as many records as allowed still ends
    // normally.
    if (position_ == data_.size()) return std::optional<Record>{};
    if (allowance.records == 0) return err(limit(kRecordLimit));
    --allowance.records;

    const std::size_t n = data_.size();
    std::size_t i = position_;
    const std::uint8_t b0 = byte(data_, i++);
    std::uint32_t type = b0;
    // A set high bit means a second type byte, with the low seven bits coming first. Bytes 0x9F
    // 0x01 give 1 << 7 | 0x1F = 159.
    if (b0 & 0x80) {
        if (i >= n) return err(damaged(kTruncatedHeader));
        const std::uint8_t b1 = byte(data_, i++);
        // A second byte adding no bits would be a longer spelling of a one-byte type, so it is
        // rejected and small types keep a single encoding.
        if ((b1 & 0x7F) == 0) return err(damaged(kTypeEncoding));
        type = static_cast<std::uint32_t>(b1 & 0x7F) << 7 | (b0 & 0x7F);
    }
    std::uint32_t size = 0;
    int used = 0;
    while (true) {
        if (i >= n) return err(damaged(kTruncatedHeader));
        const std::uint8_t b = byte(data_, i++);
        // Sizes also come seven bits at a time, lowest first: 0x88 0x02 is 8 + 2 * 128 = 264. The
        // fourth byte ends the size whatever its high bit, so the value stays under 2^28 and the
        // shift never exceeds 21.
        size |= static_cast<std::uint32_t>(b & 0x7F) << (7 * used);
        ++used;
        if (used == 4 || !(b & 0x80)) break;
    }
    if (used >= 3 && size > kMaxRecordSize) return err(limit(kRecordSizeLimit));
    // Keeps i + size in the next test from wrapping where size_t is 32 bits.
    if (i > SIZE_MAX - size) return err(damaged(kRecordOverflow));
    if (i + size > n) return err(damaged(kTruncatedRecord));
    position_ = i + size;
    return std::optional<Record>(Record{type, data_.substr(i, size)});
}

// Checks a string made of a 32-bit count of UTF-16 units followed by the units, and returns the
// count and the offset just past it, without copying text. At offset 1 with count 3, the units
// start at 5 and end at 11. An empty string is valid.
Result<Wide> wide(std::string_view body, std::size_t offset, std::size_t max_units) {
    // The offset is compared first because the unsigned subtraction would wrap if it lay beyond
    // the body.
    if (offset > body.size() || body.size() - offset < 4) return err(damaged(kTruncatedField));
    const std::uint32_t count = le32(body, offset);
    if (count > max_units) return err(limit(kStringLimit));
    const std::size_t start = offset + 4;
    const std::size_t bytes = std::size_t{count} * 2;
    if (body.size() - start < bytes) return err(damaged(kTruncatedString));
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint16_t unit = le16(body, start + 2 * k);
        // A high surrogate must be followed by a low one inside the string. The extra step skips
        // that low half, so one met by the loop itself is unpaired. A pair counts as two units.
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (k + 1 == count) return err(damaged(kInvalidUtf16));
            const std::uint16_t low = le16(body, start + 2 * (k + 1));
            if (low < 0xDC00 || low > 0xDFFF) return err(damaged(kInvalidUtf16));
            ++k;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return err(damaged(kInvalidUtf16));
        }
    }
    return Wide{count, start + bytes};
}

Result<Name> name(std::string_view body, std::size_t offset, std::size_t max_units) {
    // wide has checked the range and the surrogates by this point, so the substr stays within the
    // body. The returned units remain UTF-16 units, not UTF-8 bytes.
    QM_TRY(Wide w, wide(body, offset, max_units));
    auto text = encoding::utf16_to_utf8(body.substr(offset + 4, w.units * 2), encoding::Endian::Little);
    if (!text.ok()) return err(damaged(text.error().text()));
    return Name{std::move(text).value(), w.units, w.end};
}

Result<std::uint16_t> word(std::string_view body, std::size_t offset) {
    if (offset > body.size() || body.size() - offset < 2) return err(damaged(kTruncatedField));
    return le16(body, offset);
}

Result<std::uint32_t> dword(std::string_view body, std::size_t offset) {
    if (offset > body.size() || body.size() - offset < 4) return err(damaged(kTruncatedField));
    return le32(body, offset);
}

Result<double> finite(std::string_view body, std::size_t offset) {
    if (offset > body.size() || body.size() - offset < 8) return err(damaged(kTruncatedNumber));
    const std::uint64_t bits = static_cast<std::uint64_t>(le32(body, offset)) |
                               static_cast<std::uint64_t>(le32(body, offset + 4)) << 32;
    // An exponent of all ones means infinity or NaN. Testing the bits rejects both before a double
    // is made.
    if (((bits >> 52) & 0x7FF) == 0x7FF) return err(damaged(kNonFinite));
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

Result<void> boolean(std::uint8_t b) {
    if (b > 1) return err(damaged(kInvalidBoolean));
    return {};
}

Result<void> error(std::uint8_t b) {
    switch (b) {
        case 0x00: case 0x07: case 0x0F: case 0x17: case 0x1D: case 0x24: case 0x2A: case 0x2B: return {};
        default: return err(damaged(kInvalidError));
    }
}

// Takes the offset where parsing stopped, so leftover bytes are rejected as well as missing ones.
Result<void> exact(std::size_t length, std::size_t end) {
    if (length != end) return err(damaged(kRecordLength));
    return {};
}

// Compares before subtracting, so the unsigned counter cannot wrap and a refused charge leaves it
// unchanged. With 10 left, a charge of 10 succeeds and leaves 0, while 12 fails and leaves 10.
Result<void> charge(std::uint64_t& counter, std::uint64_t amount, std::string_view message) {
    if (counter < amount) return err(limit(message));
    counter -= amount;
    return {};
}

// Expects four zero bytes, then a string of 1 to 255 units that fills the rest, so the shortest
// accepted body is 4 + 4 + 2 = 10 bytes.
Result<void> future_name(std::string_view body) {
    if (body.size() <= 3) return err(damaged(kTruncatedField));
    if (le32(body, 0) != 0) return err(unsupported(std::string(kFutureAttributes)));
    QM_TRY(Wide w, wide(body, 4, 255));
    if (w.units == 0) return err(damaged(kEmptyFutureName));
    return exact(body.size(), w.end);
}

// ---------------------------------------------------------------- shared strings

namespace {

constexpr std::uint32_t kBeginSst = 159;
constexpr std::uint32_t kStringItem = 19;
constexpr std::uint32_t kEndSst = 160;

// Serves both for record types not handled here and for known ones in the wrong place, naming the
// type number in the message.
Error shared_record(std::uint32_t type) { return unsupported(fmt::format("{}{}", kSharedRecord, type)); }

}  // namespace

// Accepts one begin record, the declared number of items and one end record, in that order, with
// nothing after. The text is checked and measured but not kept: lengths and plain grow together,
// so an index refers to the same string in both. fonts is the number of fonts that runs may refer
// to.
Result<Strings> strings(std::string_view part, std::size_t fonts, Allowance& allowance,
                        const control::WorkControl& work) {
    Records records(part);
    Strings out;
    bool first = true;
    bool ended = false;
    std::uint32_t unique = 0;
    while (true) {
        QM_TRY(std::optional<Record> next, records.next(allowance, work));
        if (!next) break;
        const std::string_view body = next->body;
        // Comes before the switch so that any record after the end record fails, whatever its
        // type.
        if (ended) return err(damaged(kTrailingShared));
        switch (next->type) {
            case kBeginSst: {
                if (!first) return err(shared_record(next->type));
                QM_TRY_VOID(exact(body.size(), 8));
                out.total = le32(body, 0);
                unique = le32(body, 4);
                if (unique > kMaxSharedUnique || out.total > kMaxSharedReferences) return err(limit(kSharedCountLimit));
                // The total may exceed the unique count, since strings can be reused, but may not
                // fall below it.
                if (out.total < unique) return err(damaged(kSharedCount));
                break;
            }
            case kStringItem: {
                if (first) return err(shared_record(next->type));
                // Refuses an extra item before parsing it, so the lists never outgrow the declared
                // count.
                if (out.lengths.size() == unique) return err(damaged(kSharedCountMismatch));
                if (body.empty()) return err(damaged(kTruncatedRich));
                const std::uint8_t flags = byte(body, 0);
                if (flags & 0x02) return err(unsupported(std::string(kPhonetic)));
                // Byte 0 holds the flags, so the string's count starts at 1 and its units at 5, an
                // offset the run check below relies on.
                QM_TRY(Wide text, wide(body, 1, 32767));
                QM_TRY_VOID(charge(allowance.source_units, text.units, kSourceUnitLimit));
                std::size_t end = text.end;
                if (flags & 0x01) {
                    QM_TRY(std::uint32_t runs, dword(body, end));
                    if (runs > kMaxRichRuns) return err(limit(kRunLimit));
                    end += 4;
                    std::optional<std::uint16_t> previous;
                    for (std::uint32_t k = 0; k < runs; ++k) {
                        // end never passes the body's size here, because dword and each earlier
                        // turn checked their four bytes before it advanced. The subtraction
                        // therefore cannot wrap.
                        if (body.size() - end < 4) return err(damaged(kTruncatedField));
                        const std::uint16_t start = le16(body, end);
                        const std::uint16_t font = le16(body, end + 2);
                        end += 4;
                        // Runs must start inside the text, in strictly rising order, with a known
                        // font. In a five-unit text, starts 0 and 3 pass, while 3 and 3 fail. An
                        // empty text admits no runs.
                        if (start >= text.units || (previous && start <= *previous) || font >= fonts)
                            return err(damaged(kInvalidRun));
                        // A run may not begin on the second half of a surrogate pair, which would
                        // split a character. Start 3 reads the unit at byte 5 + 6 = 11.
                        const std::uint16_t unit = le16(body, 5 + std::size_t{start} * 2);
                        if (unit >= 0xDC00 && unit <= 0xDFFF) return err(damaged(kInvalidRun));
                        previous = start;
                    }
                }
                QM_TRY_VOID(exact(body.size(), end));
                out.lengths.push_back(static_cast<std::uint32_t>(text.units));
                // Any flag bit makes the string not plain, even when its run count is zero.
                out.plain.push_back(flags == 0);
                break;
            }
            case kEndSst: {
                // Together with the check on items, this makes the number of lengths equal the
                // declared unique count on success.
                if (first || out.lengths.size() != unique) return err(shared_record(next->type));
                QM_TRY_VOID(exact(body.size(), 0));
                ended = true;
                break;
            }
            default: return err(shared_record(next->type));
        }
        // Reached only after a record was accepted, so from here on a begin record is refused and
        // items are allowed.
        first = false;
    }
    // Catches an empty part as well as one that stops before its end record.
    if (!ended) return err(damaged(kIncompleteShared));
    return out;
}

}  // namespace quillmere::xlsx::xlsb
