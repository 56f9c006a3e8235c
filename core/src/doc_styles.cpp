// The DOC font table (SttbfFfn) and stylesheet (STSH), and the validation of
// applied styles along their based-on chains.
#include <fmt/format.h>

#include <algorithm>

#include "base/encoding.h"
#include "doc.h"

namespace quillmere::office::doc {
namespace {

using scan::Status;

Err<xlsx::Error> fail(Status status, std::string_view message) {
    return err(xlsx::Error{status, std::string(message)});
}

// The character sets a font record may declare.
constexpr std::uint8_t kCharsets[] = {0x00, 0x01, 0x02, 0x4D, 0x80, 0x81, 0x82, 0x86, 0x88, 0xA1,
                                      0xA2, 0xA3, 0xB1, 0xB2, 0xBA, 0xCC, 0xDE, 0xEE, 0xFF};

// The UTF-16LE units must pair up; the fault names the offending unit.
xlsx::Result<void> valid_utf16(Bytes units) {
    // Only the success of the conversion counts; the converted text is dropped.
    auto decoded = encoding::utf16_to_utf8(
        std::string_view(reinterpret_cast<const char*>(units.data()), units.size()), encoding::Endian::Little);
    if (!decoded) return err(xlsx::damaged(fmt::format(fmt::runtime(kSurrogateFound), decoded.error().unit)));
    return {};
}

// Joins two bytes with the low one first, so 41 00 gives 0x0041. The caller must keep index below
// name.size() / 2, as nothing is checked here.
std::uint16_t unit_at(Bytes name, std::size_t index) {
    return static_cast<std::uint16_t>(name[2 * index] | (name[2 * index + 1] << 8));
}

// A default font of the stylesheet header.
xlsx::Result<void> default_font(std::span<const std::uint8_t> charsets, std::uint16_t index, bool native) {
    // In native mode the index only has to exist in the font table. Otherwise the font's character
    // set must be an accepted one too.
    if (!native) return font_reference(charsets, index);
    if (index >= charsets.size()) return fail(Status::Damaged, kDefaultFont);
    return {};
}

// The property-group count of a style kind, before revision marking.
std::uint16_t group_count(std::uint8_t kind) {
    // The caller adds one more group for a style with has_original set. The default covers
    // character and numbering styles, the only other kinds that pass the range check in
    // parse_header.
    switch (kind) {
        case kParagraphStyle: return 2;
        case kTableStyle: return 3;
        default: return 1;
    }
}

}  // namespace

// ---------------------------------------------------------------- fonts

xlsx::Result<std::vector<std::uint8_t>> fonts(Bytes table, const control::WorkControl& work) {
    if (table.size() > kFontTableLimit) return fail(Status::ResourceLimit, kFontTableSize);
    if (table.size() < 2) return fail(Status::Damaged, kExtent);
    QM_TRY(std::uint16_t count, u16_at(table, 0));
    if (count < 1 || count > kFontCountLimit) return fail(Status::ResourceLimit, kFontCount);
    if (table.size() < 4) return fail(Status::Damaged, kExtent);
    QM_TRY(std::uint16_t extra, u16_at(table, 2));
    if (extra != 0) return fail(Status::Damaged, kFontExtra);

    // A font's place in this vector is the index that properties and the stylesheet refer to, so
    // every record must add exactly one entry.
    std::vector<std::uint8_t> charsets;
    charsets.reserve(count);
    std::uint64_t at = 4;
    for (std::uint16_t i = 0; i < count; ++i) {
        QM_TRY_VOID(check(work));
        QM_TRY(Bytes size, bytes(table, at, 1));
        const std::uint8_t cch = size[0];
        // The length byte does not count itself, hence the 1 added again when at moves on.
        QM_TRY(Bytes ffn, bytes(table, at + 1, cch));
        at += 1 + std::uint64_t{cch};
        // A record is 39 fixed bytes plus a name of two-byte units, so its length is odd and at
        // least 41, which is one unit. The fixed reads at 3 and 4 and the units - 1 below depend
        // on this.
        if (cch < 41 || cch % 2 == 0) return fail(Status::Damaged, kFontExtent);
        const std::uint8_t chs = ffn[3];
        if (std::find(std::begin(kCharsets), std::end(kCharsets), chs) == std::end(kCharsets)) {
            return fail(Status::Damaged, kFontCharset);
        }
        charsets.push_back(chs);

        const Bytes name = ffn.subspan(39);
        const std::size_t units = name.size() / 2;
        // Starts at units, one past the last index, to stand for no zero found.
        std::size_t first_zero = units;
        for (std::size_t u = 0; u < units; ++u) {
            if (unit_at(name, u) == 0) {
                first_zero = u;
                break;
            }
        }
        if (first_zero == units) return fail(Status::Damaged, kFontTerminator);
        // Unit index at which a second name starts, or 0 when there is none.
        const std::uint8_t alternate = ffn[4];
        // LibreOffice writes the empty east-Asian and complex-script theme
        // fonts as a name of one zero unit and no alternate; only a font's
        // character set is used.
        if (first_zero == 0 && alternate != 0) return fail(Status::Damaged, kFontName);
        if (alternate == 0) {
            // With a single name, its terminator must be the last unit, so nothing may follow it.
            if (first_zero != units - 1) return fail(Status::Damaged, kFontTrailing);
        } else {
            // The second name must start right after the first terminator, hold at least one unit
            // and end in a zero at the very end. For AB, zero, CD, zero there are 6 units,
            // first_zero is 2 and alternate must be 3.
            bool framed = std::size_t{alternate} - 1 == first_zero && first_zero + 1 < units - 1 &&
                          unit_at(name, units - 1) == 0;
            // No zero may stand inside the second name. The loop ends at the first one, since
            // framed is part of its condition.
            for (std::size_t u = first_zero + 1; framed && u < units - 1; ++u) framed = unit_at(name, u) != 0;
            if (!framed) return fail(Status::Damaged, kFontAlternate);
        }
        QM_TRY_VOID(valid_utf16(name));
    }
    if (at != table.size()) return fail(Status::Damaged, kFontTableTrailing);
    return charsets;
}

xlsx::Result<void> font_reference(std::span<const std::uint8_t> charsets, std::uint64_t index) {
    if (index >= charsets.size()) return fail(Status::Damaged, kFontReference);
    // Only character sets 0 and 1 may be applied. A font with another listed set is accepted in
    // the table and refused only once something refers to it.
    if (charsets[static_cast<std::size_t>(index)] >= 2) return fail(Status::Unsupported, kFontCharsetApplied);
    return {};
}

// ---------------------------------------------------------------- stylesheet

xlsx::Result<Styles> Styles::parse_header(Bytes stylesheet, std::vector<std::uint8_t> charsets,
                                          const control::WorkControl& work, bool native) {
    if (stylesheet.size() > kStylesheetLimit) return fail(Status::ResourceLimit, kStylesheetSize);
    if (stylesheet.size() < 2) return fail(Status::Damaged, kExtent);
    QM_TRY(std::uint16_t cb_stshi, u16_at(stylesheet, 0));
    // The 18 bytes cover the fixed fields up to the third default font at offset 16. The stored
    // size excludes its own two bytes.
    if (cb_stshi < 18 || stylesheet.size() < 2 + std::uint64_t{cb_stshi}) return fail(Status::Damaged, kExtent);
    QM_TRY(Bytes stshi, bytes(stylesheet, 2, cb_stshi));

    QM_TRY(std::uint16_t flags, u16_at(stshi, 4));
    QM_TRY(std::uint16_t fixed, u16_at(stshi, 8));
    if (flags != 1 || fixed != 15) return fail(Status::Damaged, kStylesheetFixed);
    for (std::uint64_t at : {12, 14, 16}) {
        QM_TRY(std::uint16_t font, u16_at(stshi, at));
        QM_TRY_VOID(default_font(charsets, font, native));
    }
    if (cb_stshi != 18) {
        QM_TRY(std::uint16_t bidi, u16_at(stshi, 18));
        QM_TRY_VOID(default_font(charsets, bidi, native));
    }
    // Headers of 18 or 20 bytes end before this part.
    if (cb_stshi > 20) {
        QM_TRY(std::uint16_t cb_lsd, u16_at(stshi, 20));
        if (cb_lsd != 4) return fail(Status::Damaged, kLatentSize);
        QM_TRY(std::uint16_t latent, u16_at(stshi, 6));
        std::uint64_t at = 22;
        // Entries take four bytes from offset 22 on, so with 3 of them at ends at 34. That end is
        // then compared with the header size.
        for (std::uint16_t i = 0; i < latent; ++i, at += 4) {
            QM_TRY_VOID(check(work));
            QM_TRY(std::uint16_t entry, u16_at(stshi, at));
            QM_TRY(std::uint16_t reserved, u16_at(stshi, at + 2));
            if (entry > 0x063F || reserved != 0) return fail(Status::Damaged, kLatentEntry);
        }
        // The header may stop right after the latent entries. If it goes on, it must hold exactly
        // two size-prefixed groups and nothing else.
        if (at != cb_stshi) {
            // The standard character and paragraph property groups.
            for (int group = 0; group < 2; ++group) {
                QM_TRY_VOID(check(work));
                QM_TRY(std::uint32_t size_bits, u32_at(stshi, at));
                const auto size = static_cast<std::int32_t>(size_bits);
                // The sign is checked before the size is widened, because a negative value would
                // turn into a huge unsigned one.
                if (size < 0) return fail(Status::Damaged, kNegative);
                // The groups are only measured to find where they end; their properties are not
                // examined.
                QM_TRY(Bytes skipped, bytes(stshi, at + 4, static_cast<std::uint64_t>(size)));
                (void)skipped;
                at += 4 + static_cast<std::uint64_t>(size);
            }
            if (at != cb_stshi) return fail(Status::Damaged, kStshiTrailing);
        }
    }

    QM_TRY(std::uint16_t cstd, u16_at(stshi, 0));
    if (cstd < kStyleCountMin || cstd > kStyleCountMax) return fail(Status::ResourceLimit, kStyleCount);
    QM_TRY(std::uint16_t base_size, u16_at(stshi, 2));
    // The fixed part of each definition has one of these two sizes. The longer one has the extra
    // word read at offset 10 below.
    if (base_size != 10 && base_size != 18) return fail(Status::Unsupported, kStyleVersion);

    Styles out;
    out.styles.reserve(cstd);
    std::uint64_t at = 2 + std::uint64_t{cb_stshi};
    for (std::uint16_t index = 0; index < cstd; ++index) {
        QM_TRY_VOID(check(work));
        QM_TRY(std::uint16_t cb_std, u16_at(stylesheet, at));
        QM_TRY(Bytes std_bytes, bytes(stylesheet, at + 2, cb_std));
        at += 2 + std::uint64_t{cb_std};
        if (cb_std == 0) {
            // An empty definition still takes a slot. Skipping it would shift every later style
            // and break the indexes used by find and by the based-on links.
            out.styles.emplace_back();
            continue;
        }
        Style style;
        QM_TRY(Bytes base, bytes(std_bytes, 0, base_size));
        QM_TRY(std::uint16_t kind_word, u16_at(base, 2));
        // One word holds both values: the low 4 bits are the kind and the upper 12 the base.
        // 0x0021 is kind 1 based on style 2.
        style.kind = static_cast<std::uint8_t>(kind_word & 0x000F);
        if (style.kind < kParagraphStyle || style.kind > kNumberingStyle) return fail(Status::Damaged, kStyleKind);
        style.base = static_cast<std::uint16_t>(kind_word >> 4);
        QM_TRY(std::uint16_t upx_word, u16_at(base, 4));
        const std::uint16_t cupx = upx_word & 0x000F;
        if (base_size == 18) {
            QM_TRY(std::uint16_t post, u16_at(base, 10));
            style.has_original = (post & 0x1000) != 0;
        }

        QM_TRY(std::uint16_t cch, u16_at(std_bytes, base_size));
        if (cch < 1 || cch > kStyleNameLimit) return fail(Status::ResourceLimit, kStyleName);
        QM_TRY(Bytes name, bytes(std_bytes, std::uint64_t{base_size} + 2, 2 * std::uint64_t{cch}));
        QM_TRY_VOID(valid_utf16(name));
        // With a 10-byte base and a 6-unit name, the name starts at 12 and its terminator is at
        // 24. The count cch does not include the terminator.
        std::uint64_t pos = std::uint64_t{base_size} + 2 + 2 * std::uint64_t{cch};
        QM_TRY(std::uint16_t terminator, u16_at(std_bytes, pos));
        if (terminator != 0) return fail(Status::Damaged, kStyleTerminator);
        pos += 2;

        // Each group of a definition may be left out; a definition with
        // fewer groups than its kind has is valid, but not one this reader
        // models.
        const std::uint16_t groups = group_count(style.kind) + (style.has_original ? 1 : 0);
        // A paragraph style needs 2 groups, or 3 with has_original. Without that flag a count of 1
        // is unsupported, while 3 is damage.
        if (cupx < groups) return fail(Status::Unsupported, kStyleGroups);
        if (cupx > groups) return fail(Status::Damaged, kStyleGroups);
        // The paragraph group: first of a paragraph or numbering style,
        // second of a table style.
        const int paragraph_group = style.kind == kTableStyle ? 1 : style.kind == kCharacterStyle ? -1 : 0;
        for (int g = 0; g < cupx; ++g) {
            QM_TRY(std::uint16_t size, u16_at(std_bytes, pos));
            QM_TRY(Bytes group, bytes(std_bytes, pos + 2, size));
            pos += 2 + std::uint64_t{size};
            // Groups start on even offsets from each other, and the padding byte is not part of
            // size: a 5-byte group moves pos by 2 + 5 + 1 = 8. The last group needs its padding as
            // well.
            if (size % 2 != 0) {
                QM_TRY(Bytes pad, bytes(std_bytes, pos, 1));
                (void)pad;
                pos += 1;
            }
            if (g == paragraph_group) {
                // An empty group leaves its istd out, which the format
                // allows and this reader does not model.
                if (size == 0) return fail(Status::Unsupported, kStyleIstd);
                if (size < 2) return fail(Status::Damaged, kStyleIstd);
                QM_TRY(std::uint16_t istd, u16_at(group, 0));
                // The leading istd is kept apart, for validate to compare with the style's own
                // index, and cut from the stored group, since property_group expects nothing but
                // property records.
                style.papx_istd = istd;
                style.groups.push_back(group.subspan(2));
            } else {
                style.groups.push_back(group);
            }
        }
        if (pos != cb_std) return fail(Status::Damaged, kStyleTrailing);
        out.styles.emplace_back(std::move(style));
    }
    if (at != stylesheet.size()) return fail(Status::Damaged, kStylesheetTrailing);
    // Moved only now, because the default font checks above still read the vector.
    out.charsets = std::move(charsets);
    return out;
}

xlsx::Result<Styles> Styles::parse_native(Bytes stylesheet, std::vector<std::uint8_t> charsets,
                                          const control::WorkControl& work) {
    // Passing true relaxes the default font checks alone; the rest of the parsing is the same.
    return parse_header(stylesheet, std::move(charsets), work, true);
}

const Style* Styles::find(std::uint64_t index) const {
    // An index past the end and an empty slot both give a null pointer, which validate reports as
    // a missing style.
    if (index >= styles.size() || !styles[static_cast<std::size_t>(index)]) return nullptr;
    return &*styles[static_cast<std::size_t>(index)];
}

xlsx::Result<void> Styles::validate(std::uint64_t index, std::uint8_t kind, Budget& budget) const {
    QM_TRY_VOID(check(budget.control));
    // A style that has already passed for this kind costs no further budget, so a base shared by
    // many styles is walked once. The kind is part of the key because the same index must still
    // fail when requested as another kind.
    if (budget.validated.count({index, kind})) return {};
    if (budget.active.size() >= kInheritanceLimit) return fail(Status::ResourceLimit, kInheritance);
    // The active set holds the chain being walked. If style 5 is based on 7 and 7 on 5, the second
    // insertion of 5 fails, which ends the recursion.
    if (!budget.active.insert(index).second) return fail(Status::Damaged, kInheritanceCycle);
    const Style* found = find(index);
    if (!found) return fail(Status::Damaged, kStyleMissing);
    const Style& style = *found;
    if (style.kind != kind) return fail(Status::Damaged, kStyleDisagrees);
    if (style.has_original) return fail(Status::Unsupported, kRevisionStyle);
    // A paragraph style has to name itself in its paragraph group.
    if (kind == kParagraphStyle && style.papx_istd != index) return fail(Status::Damaged, kIstdDisagrees);
    // The same kind is passed down, so a style cannot be based on one of another kind. The base is
    // checked in full before this style's own groups.
    if (style.base != kNoBase) QM_TRY_VOID(validate(style.base, kind, budget));
    for (std::size_t g = 0; g < style.groups.size(); ++g) {
        // Group 0 of a paragraph style holds paragraph properties; everything else is checked as
        // character properties.
        const std::uint16_t group_class = kind == kParagraphStyle && g == 0 ? kParagraphClass : kCharacterClass;
        QM_TRY_VOID(property_group(style.groups[g], *this, budget, true, group_class));
    }
    budget.active.erase(index);
    // Recorded only after the base and all groups have passed, so that a failed style is never
    // taken for a valid one.
    budget.validated.insert({index, kind});
    return {};
}

}  // namespace quillmere::office::doc
