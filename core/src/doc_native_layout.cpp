// DOC layout screening: list definitions and overrides, styles and their
// inheritance, piece properties, the special characters and the
// formatting runs that explain them, sections, and the Data-stream ledger.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "base/encoding.h"
#include "doc_native.h"
#include "doc_native_internal.h"
#include "office_art_input.h"

namespace quillmere::office::doc::native {
namespace {

using scan::Status;

using detail::fail;
using detail::refuse;

// Property codes accepted with any operand, ascending.
constexpr std::array<std::uint16_t, 151> kAnyOperand = {
    0x0800, 0x0801, 0x0802, 0x0811, 0x0818, 0x0835, 0x0836, 0x0837, 0x0838, 0x0839, 0x083A, 0x083B, 0x083C, 0x0854,
    0x0858, 0x085A, 0x085B, 0x085C, 0x085D, 0x0875, 0x2403, 0x2405, 0x2406, 0x2407, 0x2416, 0x2417, 0x2423, 0x2431,
    0x2443, 0x245B, 0x245C, 0x2461, 0x260A, 0x261B, 0x2640, 0x286F, 0x2A0C, 0x2A33, 0x2A34, 0x2A3E, 0x2A42, 0x2A48,
    0x300E, 0x3011, 0x3403, 0x3404, 0x3465, 0x3466, 0x360D, 0x3615, 0x3619, 0x442D, 0x4600, 0x460B, 0x4845, 0x484B,
    0x4852, 0x485F, 0x486D, 0x486E, 0x4873, 0x4874, 0x4A30, 0x4A43, 0x4A4F, 0x4A50, 0x4A51, 0x4A5E, 0x4A61, 0x501C,
    0x5026, 0x5400, 0x560B, 0x5622, 0x5624, 0x5625, 0x563A, 0x5664, 0x6412, 0x6424, 0x6425, 0x6426, 0x6427, 0x6467,
    0x6649, 0x6815, 0x6816, 0x6817, 0x6865, 0x6870, 0x6A09, 0x703A, 0x740A, 0x7479, 0x7621, 0x7623, 0x7629, 0x840E,
    0x840F, 0x8411, 0x8418, 0x8419, 0x845D, 0x845E, 0x845F, 0x8460, 0x8840, 0x9023, 0x9024, 0x9407, 0x940E, 0x940F,
    0x9410, 0x9411, 0x9601, 0x9602, 0xA413, 0xA414, 0xB01F, 0xB020, 0xB021, 0xB022, 0xB025, 0xC60D, 0xC615, 0xC64D,
    0xC64E, 0xC64F, 0xC650, 0xC651, 0xD605, 0xD608, 0xD609, 0xD60C, 0xD612, 0xD613, 0xD616, 0xD61A, 0xD61B, 0xD61C,
    0xD61D, 0xD620, 0xD634, 0xD635, 0xD639, 0xD63E, 0xF614, 0xF617, 0xF618, 0xF636, 0xF661,
};

// These codes, apart from kDefTable, are kept out of kAnyOperand because passive_properties
// records their operands in the summary instead of just passing them.
constexpr std::uint16_t kPicLocation = 0x6A03;
constexpr std::uint16_t kDataReference = 0x646B;
constexpr std::uint16_t kDataFlag = 0x0806;
constexpr std::uint16_t kSpecialFlag = 0x0855;
// Also listed in kAnyOperand, since its content is accepted as it stands. It is named here because
// its length is counted in two bytes, not one.
constexpr std::uint16_t kDefTable = 0xD608;

// Indexes into the Fib's table of offset and length pairs, used with fib.pair().
constexpr std::size_t kListPair = 73;
constexpr std::size_t kOverridePair = 74;
constexpr std::size_t kModifiedPair = 87;

// The refusal carries the property code, so a rejected document shows which property stopped it.
Err<xlsx::Error> unclassified(std::uint16_t code) {
    return err(unavailable(fmt::format(fmt::runtime(kUnclassifiedCoded), code)));
}

// Units that must lie in a character run with the special flag set. native_layout collects them
// and character_run marks them off.
bool special_unit(char16_t u) { return u == 0x01 || u == 0x13 || u == 0x14 || u == 0x15; }

// A special character of the main stream.
struct Special {
    std::uint32_t offset;  // of its text in the main stream
    std::uint32_t cp;      // all-story position
    char16_t unit;
    bool covered;
};

// What the run callback works on.
struct Runs {
    const Styles& styles;
    Budget& budget;
    // character_run finds the specials of a run by binary search, so this order must hold before
    // the first run is handled.
    std::vector<Special>& specials;  // ascending by offset
    // Counts the specials marked by cover(). native_layout compares it with the number of specials
    // after both run passes.
    std::size_t& covered;
    // Positions of the 0x01 units inside link fields. They must be ascending for the binary search
    // in character_run.
    const Positions& linked;
    DataRecords& data;
    const control::WorkControl& work;
};

// Screens a property group that reaches text indirectly, through a style, list level, section or
// piece. Such a group may not name a picture or Data record, because no single character could
// then be tied to that record.
xlsx::Result<void> inherited(Bytes group, Budget& budget) {
    QM_TRY(const PropertySummary summary, passive_properties(group, budget));
    return no_inherited_resource(summary);
}

// Marks a special as explained by a run. Failing on the second mark keeps env.covered equal to the
// number of distinct specials covered, which the final comparison in native_layout depends on.
xlsx::Result<void> cover(Runs& env, Special& special) {
    if (special.covered) return fail(Status::Damaged, kDuplicateCover);
    special.covered = true;
    ++env.covered;
    return {};
}

// Checks one paragraph run. Its style must exist and be a paragraph style. Unlike an inherited
// group, it may point to a property record in the Data stream, which is entered in the ledger
// here. Picture locations other than zero and flags that are set belong to character runs and are
// refused.
xlsx::Result<void> paragraph_run(Runs& env, const FormattingRun& run) {
    const Style* style = env.styles.find(run.style);
    if (!style || style->kind != doc::kParagraphStyle) return fail(Status::Damaged, kParagraphStyleReference);
    QM_TRY(const PropertySummary s, passive_properties(run.group, env.budget));
    if (s.data_reference) QM_TRY_VOID(env.data.paragraph(*s.data_reference, env.budget));
    if ((s.picture_location && *s.picture_location != 0) || s.data.value_or(false) || s.special.value_or(false)) {
        return refuse(kInherited);
    }
    return {};
}

// Checks one character run against the special characters it spans. A run with the special flag
// covers each special in it, and a 0x01 unit also needs a picture location whose record agrees
// with its place inside or outside a link. A run without the flag may span no specials at all.
xlsx::Result<void> character_run(Runs& env, const FormattingRun& run) {
    QM_TRY(const PropertySummary s, passive_properties(run.group, env.budget));
    // Selects the specials with run.start <= offset < run.end. Offsets are bytes in the main
    // stream, like the run bounds, so text positions must not be used here.
    auto from = std::lower_bound(env.specials.begin(), env.specials.end(), run.start,
                                 [](const Special& sp, std::uint64_t at) { return sp.offset < at; });
    auto to = std::lower_bound(from, env.specials.end(), run.end,
                               [](const Special& sp, std::uint64_t at) { return sp.offset < at; });
    const std::size_t count = static_cast<std::size_t>(to - from);
    if (s.data_reference) return refuse(kCharacterData);
    const bool data = s.data.value_or(false);
    // A set data flag describes exactly one special, and two bytes is the width of one
    // uncompressed character. A run of 4 bytes fails even if it holds just one special.
    if (data && (run.end - run.start > 2 || count != 1)) return fail(Status::Damaged, kDataCover);
    if (s.special.value_or(false)) {
        if (s.picture_location) {
            for (auto it = from; it != to; ++it) {
                QM_TRY_VOID(cover(env, *it));
                const bool picture = it->unit == 0x01;
                const bool linked = std::binary_search(env.linked.begin(), env.linked.end(), it->cp);
                // With no data flag given, field characters need nothing more, and a 0x01 unit is
                // taken as a plain picture, which may not stand inside a link field.
                if (!s.data) {
                    if (!picture) continue;
                    if (linked) return refuse(kLinkMismatch);
                    QM_TRY_VOID(env.data.picture(*s.picture_location, false, env.work));
                    continue;
                }
                if (picture) {
                    // An explicit flag has to agree with the field structure: set means the unit
                    // lies in a link field, clear means it lies outside. The same value then tells
                    // the ledger which kind of record to expect.
                    if (linked != *s.data) return refuse(kLinkMismatch);
                    QM_TRY_VOID(env.data.picture(*s.picture_location, linked, env.work));
                } else if (data) {
                    return refuse(kNonDataCharacter);
                }
            }
            return {};
        }
        // The count test above guarantees one special here, so from can be dereferenced. Both
        // outcomes are errors and differ only in status: damage for a 0x01 unit without a
        // location, refusal for a field character.
        if (data) {
            QM_TRY_VOID(cover(env, *from));
            if (from->unit == 0x01) return fail(Status::Damaged, kNoLocation);
            return refuse(kNonDataCharacter);
        }
        // Field characters need only the special flag. A 0x01 unit with no location has no record
        // to show and is damage.
        for (auto it = from; it != to; ++it) {
            QM_TRY_VOID(cover(env, *it));
            if (it->unit == 0x01) return fail(Status::Damaged, kNoLocation);
        }
        return {};
    }
    // Specials in a run without the special flag. If an earlier run already covered the first one,
    // the runs overlap and that is reported as damage instead.
    if (count != 0) {
        if (from->covered) return fail(Status::Damaged, kDuplicateCover);
        return refuse(kNoSpecial);
    }
    return {};
}

// Lists and overrides (step 1).
xlsx::Result<void> lists(const Fib& fib, Bytes table, Budget& budget) {
    QM_TRY(auto lst, fib.pair(kListPair));
    QM_TRY(auto lfo, fib.pair(kOverridePair));
    // With no lists there is nothing an override could refer to, so the override table must be
    // empty as well.
    if (lst.second == 0) {
        if (lfo.second != 0) return fail(Status::Damaged, kOverridesWithoutLists);
        return {};
    }
    // A single byte cannot hold the 16-bit list count read next.
    if (lst.second == 1) return fail(Status::Damaged, kExtent);
    QM_TRY(Bytes plf, bytes(table, lst.first, lst.second));
    QM_TRY(std::uint16_t count, u16_at(plf, 0));
    if (count > kListLimit) return fail(Status::ResourceLimit, kListCount);
    // The table is a 2-byte count followed by 28 bytes per list, with no slack. Three lists need
    // exactly 86 bytes.
    if (plf.size() != 2 + 28 * std::uint64_t{count}) return fail(Status::Damaged, kPlfLstExtent);
    std::set<std::uint32_t> ids;
    // The level records follow directly after the list table and are not part of its stated
    // length, so their end is known only once all of them have been walked.
    const std::uint64_t levels_start = std::uint64_t{lst.first} + lst.second;
    std::uint64_t cursor = levels_start;
    for (std::uint16_t k = 0; k < count; ++k) {
        const std::uint64_t at = 2 + 28 * std::uint64_t{k};
        QM_TRY(std::uint32_t lsid, u32_at(plf, at));
        QM_TRY(Bytes flags, bytes(plf, at + 26, 1));
        // The ids collected here are what the overrides are checked against later, so a duplicate
        // would make an override ambiguous.
        if (lsid == 0xFFFFFFFF || !ids.insert(lsid).second || flags[0] > 31) return fail(Status::Damaged, kListId);
        // Bit 0 marks a list with a single level record. Otherwise nine records follow.
        const unsigned n = (flags[0] & 1) ? 1 : 9;
        // list_level moves cursor past the record it reads. Lists and levels must therefore be
        // read strictly in order, as one wrong length shifts everything after it.
        for (unsigned level = 0; level < n; ++level) QM_TRY_VOID(list_level(table, cursor, level, budget));
    }
    const std::uint64_t levels_end = cursor;
    const std::size_t pairs = fib.fc_lcb.size() / 8;
    // No pair describes the level records, so their extent is compared with the other non-empty
    // extents. The ranges are half-open: levels at 1000 to 1200 do not collide with a structure
    // starting at 1200. Pair 0, the list table itself and kModifiedPair are left out.
    for (std::size_t i = 1; i < pairs; ++i) {
        if (i == kListPair || i == kModifiedPair) continue;
        QM_TRY(auto other, fib.pair(i));
        if (other.second == 0) continue;
        const std::uint64_t other_end = std::uint64_t{other.first} + other.second;
        if (levels_start < other_end && other.first < levels_end) return fail(Status::Damaged, kLevelOverlap);
    }

    if (lfo.second == 0) return fail(Status::Damaged, kMissingOverrides);
    QM_TRY(Bytes blob, bytes(table, lfo.first, lfo.second));
    QM_TRY(std::uint32_t overrides, u32_at(blob, 0));
    if (overrides > kOverrideLimit) return fail(Status::ResourceLimit, kOverrideCount);
    // Read only for its bounds check, so that a large count fails here before the loop starts.
    QM_TRY(Bytes entries, bytes(blob, 4, 16 * std::uint64_t{overrides}));
    (void)entries;
    // Variable override data starts after the fixed 16-byte entries. With two overrides that is
    // offset 36.
    std::uint64_t data = 4 + 16 * std::uint64_t{overrides};
    for (std::uint32_t i = 0; i < overrides; ++i) {
        const std::uint64_t at = 4 + 16 * std::uint64_t{i};
        QM_TRY(std::uint32_t lsid, u32_at(blob, at));
        QM_TRY(Bytes count_byte, bytes(blob, at + 12, 1));
        const unsigned levels = count_byte[0];
        if (!ids.count(lsid) || levels > 9) return fail(Status::Damaged, kOverrideIdentity);
        QM_TRY(std::uint32_t cp, u32_at(blob, data));
        // Read as signed, 0xFFFFFFFF is -1 and passes, as do all values from zero up. 0xFFFFFFFE
        // is -2 and fails.
        if (static_cast<std::int32_t>(cp) < -1) return fail(Status::Damaged, kOverrideCp);
        data += 4;
        unsigned used = 0;
        for (unsigned l = 0; l < levels; ++l) {
            QM_TRY(Bytes level, bytes(blob, data, 8));
            const unsigned ilvl = level[4] & 0x0F;
            // The bit mask used has one bit per level, so a level overridden twice within one
            // entry is caught.
            if (ilvl > 8 || (used & (1u << ilvl))) return fail(Status::Damaged, kOverrideLevel);
            used |= 1u << ilvl;
            const bool start_at = (level[4] & 0x10) != 0;
            const bool formatting = (level[4] & 0x20) != 0;
            QM_TRY(std::uint32_t start_value, u32_at(level, 0));
            data += 8;
            // A full level record follows in the same blob. list_level checks its start value and
            // advances data, so the 8-byte header's own start value is tested only when no record
            // follows.
            if (formatting) {
                QM_TRY_VOID(list_level(blob, data, ilvl, budget));
            } else if (start_at && start_value > 32767) {
                return fail(Status::Damaged, kOverrideStart);
            }
        }
    }
    // Every byte of the table must be accounted for. A remainder means that a count or length
    // above was wrong.
    if (data != blob.size()) return fail(Status::Damaged, kOverrideTrailing);
    return {};
}

// Styles and their inheritance (steps 2 and 3).
xlsx::Result<Styles> styles(const Fib& fib, Bytes table, Budget& budget, const control::WorkControl& work) {
    // The fonts have to be read before the styles, because parse_header takes over their character
    // sets.
    QM_TRY(Bytes stylesheet, fib.table(table, kStylesheetPair));
    QM_TRY(Bytes font_table, fib.table(table, kFontPair));
    QM_TRY(std::vector<std::uint8_t> charsets, fonts(font_table, work));
    QM_TRY(Styles sheet, Styles::parse_header(stylesheet, std::move(charsets), work, true));
    for (const auto& slot : sheet.styles) {
        // Style slots may be empty. Empty ones are skipped here, but a style that names one as its
        // base fails below.
        if (!slot) continue;
        if (slot->has_original) return refuse(kRevisionStyles);
        for (Bytes group : slot->groups) QM_TRY_VOID(inherited(group, budget));
    }
    for (std::size_t i = 0; i < sheet.styles.size(); ++i) {
        if (!sheet.styles[i]) continue;
        // The starting style counts as visited, so a style based on itself is found at the first
        // step.
        std::vector<std::size_t> visited{i};
        std::size_t next = sheet.styles[i]->base;
        while (next != kNoBase) {
            QM_TRY_VOID(doc::check(work));
            // Tested before the chain limit, so a short loop is reported as damage and not as a
            // resource limit.
            if (std::find(visited.begin(), visited.end(), next) != visited.end()) {
                return fail(Status::Damaged, kStyleCycle);
            }
            const Style* base = sheet.find(next);
            if (!base) return fail(Status::Damaged, kStyleMissing);
            // visited includes the starting style, so a chain of exactly kInheritanceLimit styles
            // passes and one more base fails.
            if (visited.size() == kInheritanceLimit) return fail(Status::ResourceLimit, kStyleChain);
            visited.push_back(next);
            next = base->base;
        }
    }
    return sheet;
}

// Sections (step 8).
xlsx::Result<void> sections(const Fib& fib, Bytes main, Bytes table, Budget& budget) {
    QM_TRY(Bytes plc, fib.table(table, kSectionPair));
    const std::uint64_t length = plc.size();
    // n sections take 4 * (n + 1) bytes of positions and 12 * n bytes of descriptors, which is 16
    // * n + 4. The minimum of 20 is one section, and 36 bytes hold two.
    if (length < 20 || (length - 4) % 16 != 0) return fail(Status::Damaged, kSectionFraming);
    const std::uint64_t n = (length - 4) / 16;
    std::uint32_t previous = 0;
    for (std::uint64_t i = 0; i <= n; ++i) {
        QM_TRY(std::uint32_t cp, u32_at(plc, 4 * i));
        // Positions start at zero and rise strictly, so no section is empty. The loop runs to n
        // inclusive because there is one more position than there are sections.
        if ((i == 0 && cp != 0) || (i > 0 && cp <= previous)) return fail(Status::Damaged, kSectionOrder);
        previous = cp;
    }
    QM_TRY(std::uint32_t ccp_text, u32_at(main, 76));
    if (previous < ccp_text) return fail(Status::Damaged, kSectionCover);
    for (std::uint64_t i = 0; i < n; ++i) {
        // The offset sits 2 bytes into the 12-byte descriptor. With two sections, the second one
        // is read at 12 + 12 + 2 = 26.
        QM_TRY(std::uint32_t fc_sepx, u32_at(plc, 4 * (n + 1) + 12 * i + 2));
        // This value means the section has no property group, so there is nothing to screen.
        if (fc_sepx == 0xFFFFFFFF) continue;
        if (fc_sepx < fib.fib_end) return fail(Status::Damaged, kSectionFib);
        QM_TRY(std::uint16_t raw, u16_at(main, fc_sepx));
        const auto count = static_cast<std::int16_t>(raw);
        // The length is signed in the stream. Without this test the cast below would turn a
        // negative value into a huge one. Zero is allowed and gives an empty group.
        if (count < 0) return fail(Status::Damaged, kSectionLength);
        QM_TRY(Bytes group, bytes(main, std::uint64_t{fc_sepx} + 2, static_cast<std::uint64_t>(count)));
        QM_TRY_VOID(inherited(group, budget));
    }
    return {};
}

}  // namespace

// ---------------------------------------------------------------- properties

xlsx::Result<PropertySummary> passive_properties(Bytes group, Budget& budget) {
    // The whole group is charged before the walk and each property inside it, so the budget limits
    // both the bytes and the number of properties.
    QM_TRY_VOID(budget.group(group.size()));
    PropertySummary summary;
    std::uint64_t at = 0;
    while (at < group.size()) {
        QM_TRY_VOID(budget.property());
        QM_TRY(std::uint16_t code, u16_at(group, at));
        std::uint64_t size = operand_size(code);
        // A zero size means the operand carries its own length. Here the 16-bit count is one more
        // than the bytes after it: a count of 5 gives an operand of 6 bytes, 2 for the count and 4
        // of content.
        if (size == 0 && code == kDefTable) {
            QM_TRY(std::uint16_t cb, u16_at(group, at + 2));
            size = std::uint64_t{cb} + 1;
        } else if (size == 0) {
            // The operand includes its count byte, so a count of 16 gives 17 bytes. A count of 255
            // is refused, because the real length would then have to be worked out differently.
            QM_TRY(Bytes cb, bytes(group, at + 2, 1));
            if (cb[0] == 255) return refuse(kExtendedOperand);
            size = std::uint64_t{cb[0]} + 1;
        }
        // This bounds check comes before any operand byte is read. The size is at least 1 on every
        // path, so operand[0] below exists.
        QM_TRY(Bytes operand, bytes(group, at + 2, size));
        at += 2 + size;
        switch (code) {
            case kDataFlag:
            case kSpecialFlag:
                // Only a literal 0 or 1 can be judged without knowing the inherited state. If the
                // flag is repeated, the last value stands.
                if (operand[0] > 1) return refuse(kNonliteral);
                (code == kDataFlag ? summary.data : summary.special) = operand[0] == 1;
                continue;
            case kPicLocation: {
                QM_TRY(std::uint32_t value, u32_at(operand, 0));
                summary.picture_location = value;
                continue;
            }
            case kDataReference: {
                // The summary holds one reference. Accepting a second would drop the first without
                // its record ever being checked.
                if (summary.data_reference) return refuse(kRepeatedReference);
                QM_TRY(std::uint32_t value, u32_at(operand, 0));
                summary.data_reference = value;
                continue;
            }
            case 0x900C: case 0xB017: case 0xB018: {
                QM_TRY(std::uint16_t value, u16_at(operand, 0));
                if (value > 31680) return unclassified(code);
                continue;
            }
            case 0x9031: {
                QM_TRY(std::uint16_t value, u16_at(operand, 0));
                // Zero is refused here too, unlike for the three codes above.
                if (value < 1 || value > 31680) return unclassified(code);
                continue;
            }
            case 0xC66C:
                if (operand[0] != 16) return unclassified(code);
                continue;
            default:
                // Unlisted codes are refused, not skipped. A code added to kAnyOperand must go in
                // at its sorted place, or this search may miss it and others.
                if (!std::binary_search(kAnyOperand.begin(), kAnyOperand.end(), code)) return unclassified(code);
        }
    }
    return summary;
}

// Accepts groups that only switch things off: a picture location of zero and flags set to false
// name no resource. A data reference is refused whatever its value.
xlsx::Result<void> no_inherited_resource(const PropertySummary& s) {
    if ((s.picture_location && *s.picture_location != 0) || s.data.value_or(false) || s.special.value_or(false) ||
        s.data_reference) {
        return refuse(kInherited);
    }
    return {};
}

// ---------------------------------------------------------------- list levels

xlsx::Result<void> list_level(Bytes levels, std::uint64_t& cursor, unsigned level, Budget& budget) {
    // Each record is a fixed part of 28 bytes, two property groups whose lengths are in bytes 25
    // and 24, then the counted number text. cursor moves on after each part so the caller can go
    // on with the next record.
    QM_TRY(Bytes fixed, bytes(levels, cursor, 28));
    cursor += 28;
    const std::uint8_t nfc = fixed[4];
    if (nfc == 8 || nfc == 9 || nfc == 15 || nfc == 19 || (fixed[5] & 3) == 3 || fixed[15] > 2) {
        return fail(Status::Damaged, kLevelValue);
    }
    QM_TRY(std::uint32_t start_at, u32_at(fixed, 0));
    // The start value is not limited for these two formats. For the others 32767 is the highest
    // accepted.
    if (nfc != 0x17 && nfc != 0xFF && start_at > 32767) return fail(Status::Damaged, kLevelStart);
    // Byte 26 counts only when bit 0x08 is set, and it may not exceed the level being read.
    if ((fixed[5] & 0x08) && fixed[26] > level) return fail(Status::Damaged, kLevelRestart);
    // The group sized by byte 25 is stored before the one sized by byte 24. Swapping the two reads
    // would misplace every later part.
    QM_TRY(Bytes papx, bytes(levels, cursor, fixed[25]));
    QM_TRY_VOID(inherited(papx, budget));
    cursor += fixed[25];
    QM_TRY(Bytes chpx, bytes(levels, cursor, fixed[24]));
    QM_TRY_VOID(inherited(chpx, budget));
    cursor += fixed[24];
    QM_TRY(std::uint16_t cch, u16_at(levels, cursor));
    cursor += 2;
    if (cch > kNumberTextLimit) return fail(Status::ResourceLimit, kNumberText);
    QM_TRY(Bytes raw, bytes(levels, cursor, 2 * std::uint64_t{cch}));
    cursor += 2 * std::uint64_t{cch};
    // Decoded only to prove that the surrogates pair up. The checks below work on the raw units.
    auto decoded = encoding::utf16_to_utf8(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()),
                                           encoding::Endian::Little);
    if (!decoded) return err(xlsx::damaged(fmt::format(fmt::runtime(kSurrogateFound), decoded.error().unit)));
    auto unit = [&](std::size_t i) { return static_cast<std::uint16_t>(raw[2 * i] | (raw[2 * i + 1] << 8)); };

    std::vector<std::size_t> placeholders;
    bool ended = false;
    unsigned previous = 0;
    // Bytes 6 to 14 hold 1-based positions in the number text, rising and ended by zeros. At each
    // position stands a level number instead of a character. For level 1 with the units 0, '.', 1,
    // '.', the bytes 1, 3, 0 give placeholders at indexes 0 and 2.
    for (std::size_t i = 6; i < 15; ++i) {
        const std::uint8_t v = fixed[i];
        if (v == 0) {
            ended = true;
            continue;
        }
        // The length test must come before unit(v - 1), which would otherwise read past the text.
        if (ended || v <= previous || std::size_t{v} - 1 >= cch || unit(v - 1) > level) {
            return fail(Status::Damaged, kPlaceholders);
        }
        previous = v;
        placeholders.push_back(std::size_t{v} - 1);
    }
    // A level can show its own number and those of the levels above it, hence level + 1. Format
    // 0x17 needs exactly one character and no placeholder.
    if (placeholders.size() > level + 1 || (nfc == 0x17 && (cch != 1 || !placeholders.empty()))) {
        return fail(Status::Damaged, kBulletCount);
    }
    for (std::size_t i = 0; i < cch; ++i) {
        // Level numbers are themselves below 0x20, so control values are accepted at placeholder
        // positions and nowhere else.
        if (unit(i) < 0x20 && std::find(placeholders.begin(), placeholders.end(), i) == placeholders.end()) {
            return refuse(kNumberControls);
        }
    }
    return {};
}

// ---------------------------------------------------------------- Data records

xlsx::Result<bool> DataRecords::reserve(std::uint64_t start, std::uint64_t length, DataKind kind) {
    if (length == 0) return fail(Status::Damaged, kEmptyRecord);
    // Tested before the addition, so that end cannot wrap round and pass the size check.
    if (start > std::numeric_limits<std::uint64_t>::max() - length) return fail(Status::Damaged, kOverflow);
    const std::uint64_t end = start + length;
    if (end > data.size()) return fail(Status::Damaged, kExtent);
    auto same = records.find(start);
    // Several runs may share a record, provided that extent and kind agree. The result false says
    // that nothing new was entered.
    if (same != records.end()) {
        if (same->second.first != end || same->second.second != kind) return refuse(kRecordChange);
        return false;
    }
    // Stored ranges never overlap, so checking the two neighbours is enough. With 100 to 200
    // stored, a record at 50 of length 50 fits, while one at 150 is caught by its predecessor's
    // end.
    auto after = records.lower_bound(start);
    if (after != records.end() && after->first < end) return refuse(kRecordOverlap);
    if (after != records.begin() && std::prev(after)->second.first > start) return refuse(kRecordOverlap);
    if (records.size() == kDataRecordLimit) return fail(Status::ResourceLimit, kRecordCount);
    records.emplace(start, std::make_pair(end, kind));
    return true;
}

// Checks the record at a location and enters it in the ledger. The content is examined on the
// first reference only. Later ones rely on reserve() to find a change of length or kind.
xlsx::Result<void> DataRecords::picture(std::uint64_t location, bool inside_link, const control::WorkControl& work) {
    QM_TRY_VOID(doc::check(work));
    QM_TRY(std::uint32_t length, u32_at(data, location));
    if (!records.count(location)) {
        QM_TRY_VOID(doc::check(work));
        if (length < 68) return fail(Status::Damaged, kShortRecord);
        QM_TRY(Bytes record, bytes(data, location, length));
        QM_TRY(std::uint16_t header, u16_at(record, 4));
        if (header != 68) return refuse(kPictureHeader);
        // When the rest of the 68-byte header is zero, the record holds hyperlink data, otherwise
        // a picture. The content is checked before the kind is compared with inside_link, so a
        // malformed record reports its own error.
        const bool nil = std::all_of(record.begin() + 6, record.begin() + 68, [](std::uint8_t b) { return b == 0; });
        if (nil) {
            QM_TRY_VOID(hyperlink(record.subspan(68)));
            if (!inside_link) return refuse(kRecordType);
        } else {
            QM_TRY_VOID(office_art_input::check_picf_record(record, work));
            if (inside_link) return refuse(kRecordType);
        }
    }
    // Entered only after the content has passed, so a location found in records needs no second
    // examination.
    QM_TRY_VOID(reserve(location, length, inside_link ? DataKind::Hyperlink : DataKind::Picture));
    return {};
}

// Checks a property record that a paragraph run points to: a 16-bit length and then the group,
// which passes the same screening as any other group.
xlsx::Result<void> DataRecords::paragraph(std::uint64_t location, Budget& budget) {
    QM_TRY_VOID(doc::check(budget.control));
    QM_TRY(std::uint16_t cb, u16_at(data, location));
    if (cb < 10 || cb > 16290) return fail(Status::Damaged, kPrcDataLength);
    if (!records.count(location)) {
        QM_TRY(Bytes group, bytes(data, location + 2, cb));
        QM_TRY(const PropertySummary s, passive_properties(group, budget));
        // Mere presence is enough to refuse here, even with a false flag or a zero location, so
        // one level of indirection can never lead to another.
        if (s.picture_location || s.data || s.special || s.data_reference) return refuse(kIndirect);
    }
    // The two length bytes belong to the record. Leaving them out would make complete() report
    // them as unreferenced data.
    QM_TRY_VOID(reserve(location, std::uint64_t{cb} + 2, DataKind::Paragraph));
    return {};
}

// Requires every byte outside the entered records to be zero. It must run after all the runs have
// been handled, or records not yet entered would count as stray data.
xlsx::Result<void> DataRecords::complete(const control::WorkControl& work) {
    constexpr std::uint64_t kChunk = 65536;
    auto zero = [&](std::uint64_t from, std::uint64_t to) -> xlsx::Result<void> {
        QM_TRY_VOID(doc::check(work));
        for (std::uint64_t at = from; at < to; at += kChunk) {
            QM_TRY_VOID(doc::check(work));
            const std::uint64_t stop = std::min(to, at + kChunk);
            if (std::any_of(data.begin() + static_cast<std::ptrdiff_t>(at),
                            data.begin() + static_cast<std::ptrdiff_t>(stop), [](std::uint8_t b) { return b != 0; })) {
                return refuse(kUnreferenced);
            }
        }
        return {};
    };
    std::uint64_t at = 0;
    // The map is ascending and free of overlaps, so each gap runs from one record's end to the
    // next start. Records at 0 to 100 and 120 to 200 in 256 bytes leave the gaps 100 to 120 and
    // 200 to 256.
    for (const auto& [start, record] : records) {
        QM_TRY_VOID(zero(at, start));
        at = record.first;
    }
    return zero(at, data.size());
}

// ---------------------------------------------------------------- the screening

xlsx::Result<void> native_layout(const Fib& fib, Bytes main, Bytes table, const Pieces& pieces,
                                 std::span<const char16_t> units, const Positions& linked,
                                 DataRecords& data, const control::WorkControl& work) {
    // One budget serves lists, styles, pieces, runs and sections, so the limits apply to the whole
    // document and not to each part.
    Budget budget(work);
    QM_TRY_VOID(lists(fib, table, budget));
    QM_TRY(const Styles sheet, styles(fib, table, budget, work));

    for (const Piece& piece : pieces.pieces) {
        QM_TRY_VOID(doc::check(work));
        // With the low bit set, the rest is an index: a value of 5 selects group 2. Other non-zero
        // values go to piece_properties, which needs the styles read above.
        if (piece.prm & 1) {
            const std::size_t index = piece.prm >> 1;
            if (index >= pieces.prcs.size()) return fail(Status::Damaged, kPieceIndex);
            QM_TRY_VOID(inherited(pieces.prcs[index], budget));
        } else if (piece.prm != 0) {
            QM_TRY_VOID(piece_properties(piece, pieces.prcs, sheet, budget));
        }
    }

    std::vector<Special> specials;
    for (const Piece& piece : pieces.pieces) {
        QM_TRY_VOID(doc::check(work));
        for (std::uint64_t cp = piece.cp_start; cp < piece.cp_end; ++cp) {
            if (cp >= units.size()) return fail(Status::Damaged, kExtent);
            const char16_t u = units[static_cast<std::size_t>(cp)];
            if (!special_unit(u)) continue;
            // Piece properties apply on top of the runs, so a special character is accepted only
            // in a piece that has none.
            if (piece.prm != 0) return refuse(kSpecialPiece);
            // Converts a text position to a byte offset. With fc 2048 and cp_start 10, position 13
            // lies at 2051 if compressed and at 2054 if not.
            const std::uint64_t offset = piece.fc + (cp - piece.cp_start) * (piece.compressed ? 1 : 2);
            specials.push_back({static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(cp), u, false});
        }
    }
    // Pieces follow the text order, but their bytes may lie anywhere in the stream, while the runs
    // are matched by byte offset.
    std::sort(specials.begin(), specials.end(), [](const Special& a, const Special& b) { return a.offset < b.offset; });
    for (std::size_t i = 1; i < specials.size(); ++i) {
        // Two text positions backed by the same byte could differ in their link state, and one run
        // could not explain both.
        if (specials[i].offset == specials[i - 1].offset) return fail(Status::Damaged, kAliased);
    }

    std::size_t covered = 0;
    Runs env{sheet, budget, specials, covered, linked, data, work};
    QM_TRY(Bytes characters, fib.table(table, kCharacterBinPair));
    QM_TRY_VOID(formatting_groups(characters, main, pieces.pieces, work, Formatting::Character,
                                  [&](const FormattingRun& run) { return character_run(env, run); }));
    QM_TRY(Bytes paragraphs, fib.table(table, kParagraphBinPair));
    QM_TRY_VOID(formatting_groups(paragraphs, main, pieces.pieces, work, Formatting::Paragraph,
                                  [&](const FormattingRun& run) { return paragraph_run(env, run); }));
    // cover() counts a special once at most, so equal numbers mean that each one was explained by
    // exactly one run.
    if (covered != specials.size()) return refuse(kCoverage);

    QM_TRY_VOID(sections(fib, main, table, budget));
    // Comes last because both run passes above add records to the ledger.
    return data.complete(work);
}

}  // namespace quillmere::office::doc::native
