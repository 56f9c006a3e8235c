// The drawing and extended-formatting scaffolds of an XLS workbook: the one
// admitted form of drawing metadata (an empty OfficeArt group root per sheet
// with matching workbook clusters) and the checks of XFCRC, XFEXT and
// STYLEEXT. Every failure here is a layout reason, never a failed file.
#include <algorithm>

#include <fmt/format.h>

#include "base/encoding.h"
#include "xlsx/biff.h"
#include "xlsx/biff_internal.h"

namespace quillmere::xlsx::biff {
namespace {

using detail::u16;
using detail::u32;

using detail::stop_test;

}  // namespace

// Checks the 8-byte header at `offset`: a u16 with the version in its low four bits and the
// instance above them, a u16 type and a u32 length. The fields are tested in stream order with a
// room check before each, so a cut header reports kTruncatedField only if the fields before the
// cut matched. An offset past `length` counts as nothing left.
Result<void> art_header(const std::uint8_t* payload, std::size_t length, std::size_t offset, std::uint16_t type,
                        std::uint16_t version, std::uint16_t instance, std::uint32_t expected_length) {
    std::size_t left = offset <= length ? length - offset : 0;
    if (left < 2) return err(damaged(kTruncatedField));
    if (u16(payload + offset) != static_cast<std::uint16_t>(version | (instance << 4)))
        return err(damaged(kUnmodeledScaffold));
    if (left < 4) return err(damaged(kTruncatedField));
    if (u16(payload + offset + 2) != type) return err(damaged(kUnmodeledScaffold));
    if (left < 8) return err(damaged(kTruncatedField));
    // The length is compared, not measured against the payload. Callers bound the data themselves:
    // drawing_group by its data_length test, sheet_drawing by n == 80.
    if (u32(payload + offset + 4) != expected_length) return err(damaged(kUnmodeledScaffold));
    return {};
}

// Returns one pair per cluster, the drawing ID and 1024 times the cluster's 1-based position, for
// drawing_identities_match to set against the sheets. The children of the 0xF000 container may
// come in any order but not twice; 0xF006 is required, 0xF00B and 0xF11E are optional, and other
// types are refused.
Result<std::vector<std::pair<std::uint32_t, std::uint32_t>>> drawing_group(const std::uint8_t* p, std::size_t n,
                                                                           const control::WorkControl& work) {
    // The guard keeps n - 8 from wrapping. The 0 it passes for a shorter payload is never
    // compared, since art_header fails on the missing bytes first.
    QM_TRY_VOID(art_header(p, n, 0, 0xF000, 0xF, 0, n >= 8 ? static_cast<std::uint32_t>(n - 8) : 0));
    if (n < 9) return err(damaged(kMissingSummary));
    std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> clusters;
    bool defaults = false;
    bool colours = false;
    std::size_t at = 8;
    while (at < n) {
        QM_TRY_VOID(stop_test(work));
        if (n - at < 8) return err(damaged(kTruncatedField));
        std::uint16_t type = u16(p + at + 2);
        std::uint32_t data_length = u32(p + at + 4);
        // The subtraction cannot wrap, as the child's header was just found to fit. Past this test
        // `d` has data_length readable bytes and `at` cannot step beyond n.
        if (data_length > n - at - 8) return err(damaged(kTruncatedSummary));
        const std::uint8_t* d = p + at + 8;
        if (type == 0xF006) {
            if (clusters) return err(damaged(kSummaryContent));
            // Eight bytes are enough to read cidcl; fields from d + 8 on wait until art_header has
            // tied the length to 16 + 8 * count.
            if (data_length < 8) return err(damaged(kTruncatedField));
            std::uint32_t cidcl = u32(d + 4);
            if (cidcl == 0) return err(damaged(kInvalidClusters));
            // cidcl is one more than the number of clusters. A value of 3 gives count 2, a length
            // of 32, entries at d + 16 and d + 24, and second values of 1024 and 2048. A value of
            // 1 gives an empty list, which still counts as present.
            std::uint32_t count = cidcl - 1;
            // Tested before count enters the length formula and the search for repeats, whose cost
            // grows with the square of count.
            if (count > kMaxClusters) return err(damaged(kClusterLimit));
            QM_TRY_VOID(art_header(p, n, at, 0xF006, 0, 0, 16 + 8 * count));
            if (u32(d + 8) != count || u32(d + 12) != count) return err(damaged(kSummaryShapes));
            std::vector<std::pair<std::uint32_t, std::uint32_t>> list;
            for (std::uint32_t i = 1; i <= count; ++i) {
                QM_TRY_VOID(stop_test(work));
                const std::uint8_t* e = d + 16 + 8 * (i - 1);
                std::uint32_t dgid = u32(e);
                bool repeated = std::any_of(list.begin(), list.end(), [&](const auto& c) { return c.first == dgid; });
                if (dgid < 1 || dgid > 4094 || repeated || u32(e + 4) != 1) return err(damaged(kUnmodeledCluster));
                list.emplace_back(dgid, 1024 * i);
            }
            if (u32(d) != 1024 * count) return err(damaged(kMaximumId));
            clusters = std::move(list);
        } else if (type == 0xF00B) {
            if (defaults) return err(damaged(kSummaryContent));
            defaults = true;
            std::uint16_t field = u16(p + at);
            // The instance is the number of 6-byte properties, and this cap stops it at 256: a
            // field of 0x1003 gives k = 256 and a length of 1536.
            if (field > 0x100F) return err(damaged(kDefaultLimit));
            std::uint16_t k = field >> 4;
            QM_TRY_VOID(art_header(p, n, at, 0xF00B, 3, k, 6u * k));
            std::optional<std::uint16_t> previous;
            for (std::uint16_t i = 0; i < k; ++i) {
                QM_TRY_VOID(stop_test(work));
                std::uint16_t opid = u16(d + 6 * i);
                // IDs must rise strictly, which also rules out repeats, and stay below 0x4000, so
                // an ID field with either of its top two bits set is refused. The 4-byte value
                // after each ID is not looked at.
                if (opid >= 0x4000 || (previous && opid <= *previous)) return err(damaged(kComplexDefaults));
                previous = opid;
            }
        } else if (type == 0xF11E) {
            if (colours) return err(damaged(kSummaryContent));
            colours = true;
            QM_TRY_VOID(art_header(p, n, at, 0xF11E, 0, 4, 16));
        } else {
            return err(damaged(kSummaryContent));
        }
        at += 8 + data_length;
    }
    if (!clusters) return err(damaged(kMissingSummary));
    return std::move(*clusters);
}

// Accepts one exact 80-byte tree and returns its drawing ID and the shape ID of its group root.
// The expected lengths follow from the nesting: the container at 0 holds the 72 bytes after its
// header, the one at 24 holds 48 and the one at 32 holds 40.
Result<std::pair<std::uint16_t, std::uint32_t>> sheet_drawing(const std::uint8_t* p, std::size_t n) {
    QM_TRY_VOID(art_header(p, n, 0, 0xF002, 0xF, 0, 72));
    // Settles the size once, so the fixed offsets below need no room checks of their own.
    if (n != 80) return err(damaged(kInvalidLength));
    // The drawing ID is the instance of the header at 8. It is range-checked first and then handed
    // back to art_header as the expected instance, so that call tests version, type and length.
    std::uint16_t id = u16(p + 8) >> 4;
    if (id < 1 || id > 4094) return err(damaged(kInvalidDrawingId));
    QM_TRY_VOID(art_header(p, n, 8, 0xF008, 0, id, 8));
    if (u32(p + 16) != 1) return err(damaged(kDrawingShapes));
    std::uint32_t current = u32(p + 20);
    QM_TRY_VOID(art_header(p, n, 24, 0xF003, 0xF, 0, 48));
    QM_TRY_VOID(art_header(p, n, 32, 0xF004, 0xF, 0, 40));
    QM_TRY_VOID(art_header(p, n, 40, 0xF009, 1, 0, 16));
    if (std::any_of(p + 48, p + 64, [](std::uint8_t b) { return b != 0; })) return err(damaged(kGroupBounds));
    QM_TRY_VOID(art_header(p, n, 64, 0xF00A, 2, 0, 8));
    // The root's shape ID must repeat the one at offset 20. Of its flags the low 12 bits must be
    // exactly 5, bits 0 and 2; higher bits are ignored.
    if (u32(p + 72) != current || (u32(p + 76) & 0xFFF) != 5) return err(damaged(kGroupContent));
    return std::pair<std::uint16_t, std::uint32_t>{id, current};
}

// A type other than kXfCrc and kXfExt is read as STYLEEXT, so the caller must pass one of the
// three. `xf_count` is what the count in XFCRC and the reference in XFEXT are held against.
Result<void> extended_format(std::uint16_t type, const std::uint8_t* p, std::size_t n, std::size_t xf_count,
                             const control::WorkControl& work) {
    if (n < 12 || u16(p) != type || (p[2] & 0x3) != 0) return err(damaged(kExtHeader));
    // Properties from `at`, each a type, a size counting its 4-byte header and
    // its data; the last must end at the payload's end.
    auto properties = [&](std::size_t at, std::size_t count, auto valid_type) -> Result<void> {
        for (std::size_t i = 0; i < count; ++i) {
            QM_TRY_VOID(stop_test(work));
            // Needs at <= n on entry or the subtraction wraps; both callers have already compared
            // n with their start offset. The size tests below keep that true after each step.
            if (n - at < 4) return err(damaged(kExtFraming));
            std::uint16_t kind = u16(p + at);
            std::uint16_t size = u16(p + at + 2);
            if (!valid_type(kind) || size < 4 || size > n - at) return err(damaged(kExtFraming));
            at += size;
        }
        if (at != n) return err(damaged(kInvalidLength));
        return {};
    };
    if (type == record::kXfCrc) {
        if (n != 20) return err(damaged(kInvalidLength));
        std::uint16_t count = u16(p + 14);
        if (count < 16 || count > 256 || count != xf_count) return err(damaged(kExtXfCount));
        return {};
    }
    if (type == record::kXfExt) {
        if (n < 16) return err(damaged(kTruncatedField));
        // Checked before the 20-byte minimum, so a cut record with a bad reference reports the
        // reference.
        if (u16(p + 14) >= xf_count) return err(damaged(kExtXfReference));
        if (n < 20) return err(damaged(kTruncatedField));
        std::uint16_t count = u16(p + 18);
        if (count > 256) return err(damaged(kExtPropertyLimit));
        return properties(20, count, [](std::uint16_t t) { return (t >= 4 && t <= 11) || (t >= 13 && t <= 15); });
    }
    // STYLEEXT.
    if (n < 18 || p[13] > 5 || (p[12] & 5) == 4) return err(damaged(kStyleExtFields));
    std::size_t cch = u16(p + 16);
    if (cch >= 256) return err(damaged(kStyleExtNameLimit));
    if (2 * cch > n - 18) return err(damaged(kStyleExtName));
    auto name = encoding::utf16_to_utf8(std::string_view(reinterpret_cast<const char*>(p + 18), 2 * cch),
                                        encoding::Endian::Little);
    if (!name.ok()) return err(damaged(fmt::format("unpaired surrogate found: {:x}", name.error().unit)));
    if (n < 22 + 2 * cch) return err(damaged(kTruncatedField));
    // Two unread bytes lie between the name and the count. A five-character name ends at 28, the
    // count is at 30 and the properties start at 32.
    std::uint16_t count = u16(p + 20 + 2 * cch);
    if (count > 256) return err(damaged(kExtPropertyLimit));
    return properties(22 + 2 * cch, count, [](std::uint16_t t) { return t <= 44 && t != 39 && t != 40; });
}

// True when the sheets' drawings and the workbook's clusters are the same pairs in whatever order;
// having neither also matches. A sheet with drawing 1 and shape ID 1024 needs drawing 1 in the
// first cluster.
Result<bool> drawing_identities_match(const std::vector<Sheet>& sheets, const Styles& styles,
                                      const control::WorkControl& work) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> drawings;
    for (const Sheet& s : sheets) {
        QM_TRY_VOID(stop_test(work));
        if (s.drawing) drawings.emplace_back(s.drawing->first, s.drawing->second);
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> clusters;
    if (styles.clusters) clusters = *styles.clusters;
    std::sort(drawings.begin(), drawings.end());
    std::sort(clusters.begin(), clusters.end());
    // Sorting makes equal drawing IDs neighbours, but not equal shape IDs under distant drawings.
    // The final comparison refuses those against a list built by drawing_group, whose second
    // values all differ.
    for (std::size_t i = 1; i < drawings.size(); ++i)
        if (drawings[i].first == drawings[i - 1].first || drawings[i].second == drawings[i - 1].second) return false;
    return drawings == clusters;
}

}  // namespace quillmere::xlsx::biff
