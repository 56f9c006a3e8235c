// DOC property lists (grpprls of Sprm records) in piece modifiers,
// formatting pages and style definitions, under one work budget per
// document.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "doc.h"

namespace quillmere::office::doc {
namespace {

using scan::Status;

// Copies the message into a std::string, so the view passed in need not outlive the call.
Err<xlsx::Error> fail(Status status, std::string_view message) {
    return err(xlsx::Error{status, std::string(message)});
}

// The message serves as the format pattern, with the property code as its one argument. It arrives
// as a run-time string, hence fmt::runtime; a malformed pattern therefore throws when the error is
// built instead of failing to compile.
Err<xlsx::Error> coded(Status status, std::string_view message, std::uint16_t code) {
    return err(xlsx::Error{status, fmt::format(fmt::runtime(message), code)});
}

template <std::size_t N>
bool among(const std::array<std::uint16_t, N>& codes, std::uint16_t code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Refused in the character and paragraph groups of a style definition.
constexpr std::array<std::uint16_t, 12> kStyleCharacterForbidden = {
    0x0800, 0x0801, 0x0802, 0x0811, 0x0818, 0x0855, 0x0856, 0x2A0C, 0x2A33, 0x4A30, 0x6815, 0x6816};
// Being on an accepting list does not help a code here: 0x6467 is also in kAllowed, yet a
// paragraph group of a style may not hold it.
constexpr std::array<std::uint16_t, 5> kStyleParagraphForbidden = {0x2416, 0x2417, 0x2443, 0x4600, 0x6467};

// Accepted whatever the operand.
constexpr std::array<std::uint16_t, 31> kAllowed = {
    0x2403, 0x2405, 0x2406, 0x2431, 0x2437, 0x2438, 0x2461, 0x2640, 0x2A0C, 0x2A3E, 0x2A42,
    0x2A48, 0x4845, 0x484B, 0x485F, 0x486D, 0x4873, 0x4874, 0x4A43, 0x4A61, 0x6412, 0x6467,
    0x6815, 0x6816, 0x6865, 0x840E, 0x840F, 0x8411, 0x8840, 0xA413, 0xA414};
// Visibility, revision and special properties: every operand byte 0.
constexpr std::array<std::uint16_t, 15> kMustBeOff = {0x0800, 0x0801, 0x0802, 0x0811, 0x0818, 0x083A, 0x083B, 0x083C,
                                                      0x0855, 0x0856, 0x2407, 0x2416, 0x2417, 0x2443, 0x2A33};
// Bold, italic, strike, outline, shadow, imprint, emboss.
constexpr std::array<std::uint16_t, 7> kToggles = {0x0835, 0x0836, 0x0837, 0x0838, 0x0839, 0x0854, 0x0858};
// The font indexes sprmCRgFtc0..2 and sprmCFtcBi.
constexpr std::array<std::uint16_t, 4> kFonts = {0x4A4F, 0x4A50, 0x4A51, 0x4A5E};
constexpr std::uint16_t kParagraphStyleCode = 0x4600;
constexpr std::uint16_t kCharacterStyleCode = 0x4A30;
constexpr std::uint16_t kColorCode = 0x6870;

// The property codes a Prm0 may select, by isprm.
struct Prm0 {
    // Seven-bit selector, compared with bits 1 to 7 of a piece's prm.
    std::uint8_t isprm;
    std::uint16_t code;
};
// Each code here has 0 or 1 in its top three bits, which means a one-byte operand.
// piece_properties relies on that, because a Prm0 has only one byte of value to offer.
constexpr Prm0 kPrm0Codes[] = {
    {0x05, 0x2461}, {0x07, 0x2405}, {0x08, 0x2406}, {0x09, 0x2407}, {0x18, 0x2416}, {0x19, 0x2417},
    {0x33, 0x2431}, {0x41, 0x0800}, {0x42, 0x0801}, {0x43, 0x0802}, {0x50, 0x0811}, {0x51, 0x0818},
    {0x53, 0x2A33}, {0x55, 0x0835}, {0x56, 0x0836}, {0x57, 0x0837}, {0x58, 0x0838}, {0x59, 0x0839},
    {0x5A, 0x083A}, {0x5B, 0x083B}, {0x5C, 0x083C}, {0x5E, 0x2A3E}, {0x62, 0x2A42}, {0x68, 0x2A48},
    {0x74, 0x0854}, {0x75, 0x0855}, {0x76, 0x0856},
};

// Takes bits 10 to 12 of the code: 0x4600 gives 1 and 0x4A30 gives 2.
std::uint16_t property_class(std::uint16_t code) { return (code >> 10) & 7; }

// One property with its operand, by the rules of its code.
xlsx::Result<void> property(std::uint16_t code, Bytes operand, const Styles& styles, Budget& budget,
                            bool style_mode, std::uint16_t group_class) {
    // This test has to precede the accepting lists. 0x2A0C, for instance, is in kAllowed but
    // refused in a character group, and would pass if kAllowed were consulted first. Outside style
    // mode group_class is not looked at.
    if (style_mode) {
        const bool forbidden = group_class == kCharacterClass ? among(kStyleCharacterForbidden, code)
                                                              : among(kStyleParagraphForbidden, code);
        if (forbidden || property_class(code) != group_class) return coded(Status::Damaged, kForbiddenCoded, code);
    }
    if (among(kAllowed, code)) return {};
    if (among(kMustBeOff, code)) {
        for (std::uint8_t b : operand) {
            if (b != 0) return coded(Status::Unsupported, kSwitchedOnCoded, code);
        }
        return {};
    }
    if (among(kToggles, code)) {
        // The operand is never empty here, since property_group turns away a code whose operand
        // size is 0 before it calls this.
        const std::uint8_t b = operand[0];
        if (b != 0x00 && b != 0x01 && b != 0x80 && b != 0x81) return fail(Status::Damaged, kToggle);
        return {};
    }
    if (among(kFonts, code)) {
        QM_TRY(std::uint16_t font, u16_at(operand, 0));
        return font_reference(styles.charsets, font);
    }
    if (code == kParagraphStyleCode || code == kCharacterStyleCode) {
        // Applies a style from within a property list, which brings its whole based-on chain under
        // the same budget. Style definitions do not get here with 0x4600 in a paragraph group or
        // 0x4A30 in a character group, as both are refused above.
        QM_TRY(std::uint16_t style, u16_at(operand, 0));
        return styles.validate(style, code == kParagraphStyleCode ? kParagraphStyle : kCharacterStyle, budget);
    }
    if (code == kColorCode) {
        // Index 3 relies on this code having a four-byte operand. The first three bytes may hold
        // anything.
        if (operand[3] != 0x00 && operand[3] != 0xFF) return fail(Status::Damaged, kColor);
        return {};
    }
    // A code on none of the lists is reported as unsupported, not as damage, so a new property has
    // to be added to a list before documents using it are accepted.
    return coded(Status::Unsupported, kNotModelledCoded, code);
}

}  // namespace

// ---------------------------------------------------------------- budget

xlsx::Result<void> Budget::group(std::uint64_t count) {
    QM_TRY_VOID(check(control));
    // Tested by subtraction before the addition, because an unsigned sum would wrap to a small
    // number and slip under the limit below.
    if (bytes > std::numeric_limits<std::uint64_t>::max() - count) {
        return fail(Status::ResourceLimit, kBudgetOverflow);
    }
    bytes += count;
    if (bytes > kPropertyByteLimit) return fail(Status::ResourceLimit, kPropertyBytes);
    return {};
}

xlsx::Result<void> Budget::property() {
    QM_TRY_VOID(check(control));
    properties += 1;
    // Counts first and compares afterwards, so exactly kPropertyLimit properties still pass and
    // the next one fails.
    if (properties > kPropertyLimit) return fail(Status::ResourceLimit, kProperties);
    return {};
}

// ---------------------------------------------------------------- property lists

xlsx::Result<void> property_group(Bytes group, const Styles& styles, Budget& budget, bool style_mode,
                                  std::uint16_t group_class) {
    // The whole group is charged before any of it is parsed. An empty group adds 0 bytes and
    // succeeds without entering the loop.
    QM_TRY_VOID(budget.group(group.size()));
    std::uint64_t at = 0;
    while (at < group.size()) {
        QM_TRY_VOID(budget.property());
        QM_TRY(std::uint16_t code, u16_at(group, at));
        const std::uint64_t size = operand_size(code);
        // A size of 0 marks an operand whose length the code alone does not give. Stopping here
        // also keeps the loop moving, as every pass then advances by at least 3 bytes.
        if (size == 0) return coded(Status::Unsupported, kVariableCoded, code);
        QM_TRY(Bytes operand, bytes(group, at + 2, size));
        QM_TRY_VOID(property(code, operand, styles, budget, style_mode, group_class));
        at += 2 + size;
    }
    return {};
}

xlsx::Result<void> piece_properties(const Piece& piece, std::span<const Bytes> prcs, const Styles& styles,
                                    Budget& budget) {
    const std::uint16_t prm = piece.prm;
    // The low bit picks the form of the prm. When set, the other 15 bits index prcs: 0x0005
    // selects entry 2.
    if (prm & 1) {
        const std::size_t index = prm >> 1;
        if (index >= prcs.size()) return fail(Status::Damaged, kPrmIndex);
        return property_group(prcs[index], styles, budget, false, 0);
    }
    // Zero means the piece has no modifier. Without this return it would be looked up as isprm 0,
    // which the table lacks, and be refused.
    if (prm == 0) return {};
    const auto isprm = static_cast<std::uint8_t>((prm >> 1) & 0x7F);
    const auto value = static_cast<std::uint8_t>(prm >> 8);
    for (const Prm0& known : kPrm0Codes) {
        if (known.isprm != isprm) continue;
        // Rebuilds the short form as an ordinary three-byte list, code in little-endian order, so
        // that it goes through the same checks and budget. A prm of 0x01AA has isprm 0x55 and
        // value 1, and becomes 35 08 01.
        const std::array<std::uint8_t, 3> single = {static_cast<std::uint8_t>(known.code & 0xFF),
                                                    static_cast<std::uint8_t>(known.code >> 8), value};
        return property_group(single, styles, budget, false, 0);
    }
    return fail(Status::Unsupported, kPrm0Property);
}

// ---------------------------------------------------------------- formatting pages

xlsx::Result<void> formatting_groups(Bytes bin_table, Bytes main, std::span<const Piece> pieces,
                                     const control::WorkControl& work, Formatting pass, const RunCallback& run) {
    const std::uint64_t size = bin_table.size();
    // The table holds n + 1 positions followed by n page numbers, four bytes each, so its size is
    // 8n + 4. The minimum of 12 is one page; 20 bytes make two.
    if (size < 12 || (size - 4) % 8 != 0) return fail(Status::Damaged, kBinTable);
    if (size >= kBinTableLimit) return fail(Status::ResourceLimit, kPages);
    const std::uint64_t n = (size - 4) / 8;
    QM_TRY(std::uint32_t first, u32_at(bin_table, 0));
    QM_TRY(std::uint32_t last, u32_at(bin_table, 4 * n));
    for (const Piece& piece : pieces) {
        // The order of the tests matters: last - piece.fc cannot wrap once piece.fc > last has
        // been ruled out.
        if (piece.fc < first || piece.fc > last || piece.length() > last - piece.fc) {
            return fail(Status::Damaged, kFormattingCover);
        }
    }

    const bool character = pass == Formatting::Character;
    // The largest counts whose arrays fit in the 511 bytes before the count byte: 4 * 102 + 101 =
    // 509 for characters and 4 * 30 + 29 * 13 = 497 for paragraphs. One more run would need 514 in
    // either case.
    const std::uint64_t max_runs = character ? 101 : 29;
    const std::uint64_t descriptor = character ? 1 : 13;
    for (std::uint64_t i = 0; i < n; ++i) {
        QM_TRY_VOID(check(work));
        QM_TRY(std::uint32_t start, u32_at(bin_table, 4 * i));
        QM_TRY(std::uint32_t end, u32_at(bin_table, 4 * (i + 1)));
        if (start >= end || end > main.size()) return fail(Status::Damaged, kPageOrder);
        QM_TRY(std::uint32_t pn, u32_at(bin_table, 4 * (n + 1) + 4 * i));
        // The low 22 bits number a 512-byte page, so page 3 starts at offset 1536.
        QM_TRY(Bytes page, bytes(main, std::uint64_t{pn & 0x3FFFFF} * 512, 512));
        const std::uint64_t crun = page[511];
        if (crun < 1 || crun > max_runs) return fail(Status::Damaged, kRunCount);
        QM_TRY(std::uint32_t page_first, u32_at(page, 0));
        QM_TRY(std::uint32_t page_last, u32_at(page, 4 * crun));
        // Adjacent pages share a position in the bin table, so matching both ends leaves no gap or
        // overlap between them.
        if (page_first != start || page_last != end) return fail(Status::Damaged, kPageBounds);
        // Leaves out the count byte, so no property list can extend into it.
        const Bytes properties = page.first(511);
        const std::uint64_t arrays = 4 * (crun + 1) + crun * descriptor;
        for (std::uint64_t j = 0; j < crun; ++j) {
            QM_TRY_VOID(check(work));
            QM_TRY(std::uint32_t run_start, u32_at(page, 4 * j));
            QM_TRY(std::uint32_t run_end, u32_at(page, 4 * (j + 1)));
            if (run_start >= run_end) return fail(Status::Damaged, kRunOrder);
            const std::uint64_t b = page[4 * (crun + 1) + descriptor * j];
            if (b == 0) {
                // A character run without properties is passed over, and the callback does not see
                // it.
                if (character) continue;
                return fail(Status::Unsupported, kDefaultParagraph);
            }
            // Offsets are stored halved. The largest, 255, gives 510, still short of the count
            // byte.
            const std::uint64_t at = 2 * b;
            // Property data must start after the positions and descriptors. Two character runs use
            // 12 + 2 = 14 bytes, so b must be at least 7.
            if (at < arrays) return fail(Status::Damaged, kPropertyOverlap);
            const std::uint64_t cb = page[at];
            FormattingRun found{run_start, run_end, {}, 0};
            if (character) {
                QM_TRY(found.group, bytes(properties, at + 1, cb));
                QM_TRY_VOID(run(found));
                continue;
            }
            Bytes grpprl;
            if (cb != 0) {
                // A nonzero cb counts two-byte units that include the length byte itself: 3 means
                // 5 bytes follow. A zero cb puts the count in the next byte, which leaves itself
                // out, so 3 there means 6 bytes.
                QM_TRY(grpprl, bytes(properties, at + 1, 2 * cb - 1));
            } else {
                QM_TRY(Bytes second, bytes(properties, at + 1, 1));
                if (second[0] == 0) return fail(Status::Damaged, kPapxLength);
                QM_TRY(grpprl, bytes(properties, at + 2, 2 * std::uint64_t{second[0]}));
            }
            // The style index leads the list and is split off, leaving pure property records. It
            // must be read first, since subspan(2) needs two bytes and a cb of 1 supplies only
            // one.
            QM_TRY(found.style, u16_at(grpprl, 0));
            found.group = grpprl.subspan(2);
            QM_TRY_VOID(run(found));
        }
    }
    return {};
}

xlsx::Result<void> formatting(Bytes bin_table, Bytes main, std::uint64_t cb_mac, std::span<const Piece> pieces,
                              const Styles& styles, Budget& budget, Formatting kind) {
    // Cuts the stream to cb_mac bytes, so that positions and pages beyond that point are refused
    // even if the stream goes on.
    QM_TRY(Bytes meaningful, bytes(main, 0, cb_mac));
    const bool paragraph = kind == Formatting::Paragraph;
    return formatting_groups(bin_table, meaningful, pieces, budget.control, kind,
                             [&](const FormattingRun& run) -> xlsx::Result<void> {
                                 // The paragraph's style is validated before its own properties.
                                 // Character runs carry no style index in FormattingRun; theirs
                                 // comes as a property.
                                 if (paragraph) QM_TRY_VOID(styles.validate(run.style, kParagraphStyle, budget));
                                 return property_group(run.group, styles, budget, false, 0);
                             });
}

}  // namespace quillmere::office::doc
