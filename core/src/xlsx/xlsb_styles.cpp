// The styles part: structure and cross-references checked strictly, and for
// every cell format whether the standard-pages model can lay it out.
#include <algorithm>
#include <array>
#include <initializer_list>
#include <set>

#include "xlsx/xlsb.h"

namespace quillmere::xlsx::xlsb {

using detail::byte;
using detail::le16;
using detail::le32;

namespace {

// Each end record's number is one above its begin record's, 603 and 604 for fills for example. The
// end cases in record() rely on that: they find the matching begin as type - 1, so a pair added
// here must keep the same spacing.
enum : std::uint32_t {
    kFont = 43,
    kNumberFormat = 44,
    kFill = 45,
    kBorder = 46,
    kFormat = 47,
    kCellStyle = 48,
    kBeginFuture = 35,
    kEndFuture = 36,
    kBeginAlternate = 37,
    kEndAlternate = 38,
    kBeginStyleSheet = 278,
    kEndStyleSheet = 279,
    kBeginDifferential = 505,
    kEndDifferential = 506,
    kBeginTableStyles = 508,
    kEndTableStyles = 509,
    kBeginFills = 603,
    kEndFills = 604,
    kBeginFonts = 611,
    kEndFonts = 612,
    kBeginBorders = 613,
    kEndBorders = 614,
    kBeginNumberFormats = 615,
    kEndNumberFormats = 616,
    kBeginCellFormats = 617,
    kEndCellFormats = 618,
    kBeginCellStyles = 619,
    kEndCellStyles = 620,
    kBeginStyleFormats = 626,
    kEndStyleFormats = 627,
    kFontExtension = 1025,
    kBeginExtension = 1131,
    kEndExtension = 1132,
    kBeginSlicer = 1142,
    kEndSlicer = 1143,
    kBeginExtension2 = 2096,
    kEndExtension2 = 2097,
    kBeginTimeline = 2098,
    kEndTimeline = 2099,
    kIdentity = 3072,
};

// The seven counted collections, by their begin record.
constexpr std::array<std::uint32_t, 7> kCollections = {kBeginFills,         kBeginFonts,       kBeginBorders,
                                                       kBeginNumberFormats, kBeginCellFormats, kBeginCellStyles,
                                                       kBeginStyleFormats};

// `declared` is the count announced by the begin record and `items` the records met since; the two
// are compared when the collection closes. A collection that did not occur keeps its zeros, so any
// index into it fails the range tests in finish().
struct Collection {
    bool seen = false;
    std::uint32_t declared = 0;
    std::uint32_t items = 0;
};

struct Xf {
    bool cell = false;  // a cell format (else a cell-style format)
    // A view, not a copy: finish() reads it after the last record, so the bytes behind the records
    // must outlive the whole run.
    std::string_view body;
};

// A false answer does not refuse the part; record() only clears number_formats_valid_, which later
// denies proven_normal. Ids 164 and 382 both lie inside the accepted range, while 14 is in none of
// the groups.
bool valid_number_format_id(std::uint16_t id) {
    if (id >= 164 && id <= 382) return true;
    switch (id) {
        case 5: case 6: case 7: case 8: case 23: case 24: case 25: case 26:
        case 41: case 42: case 43: case 44: case 63: case 64: case 65: case 66: return true;
        default: return false;
    }
}

bool plain_font(std::string_view body, const Wide& name) {
    static constexpr char16_t kCalibri[] = u"Calibri";
    // The length test comes first because it makes the fixed offsets readable: 39 is 25 bytes
    // before the characters plus 7 characters of 2 bytes. The mask 0xFA leaves only bits 0 and 2
    // of the byte at 2 free, so 0, 1, 4 and 5 pass.
    if (body.size() != 39 || le16(body, 0) != 220 || (byte(body, 2) & 0xFA) != 0 || le16(body, 4) != 400 ||
        le16(body, 6) != 0 || byte(body, 8) != 0 || byte(body, 10) > 1 || byte(body, 20) != 0 || name.units != 7)
        return false;
    for (std::size_t k = 0; k < 7; ++k)
        if (le16(body, 25 + 2 * k) != kCalibri[k]) return false;
    return true;
}

bool plain_border(std::string_view body) {
    // The 51 bytes are one leading byte and five blocks of ten, starting at 1, 11, 21, 31 and 41.
    // Only the first byte of each block is tested; the other nine may hold anything.
    if (body.size() != 51 || (byte(body, 0) & 0x03) != 0) return false;
    for (std::size_t at : {1, 11, 21, 31, 41})
        if (byte(body, at) != 0) return false;
    return true;
}

// Accepts a record only where stack_ shows the right enclosing blocks. Whether fonts, fills and
// borders are plain is noted as they pass, but cell formats are judged in finish(), when every
// collection is known.
class Reader {
public:
    Reader(Allowance& allowance, const control::WorkControl& work) : allowance_(allowance), work_(work) {}

    Result<StyleSummary> run(std::string_view part) {
        Records records(part);
        while (true) {
            QM_TRY(std::optional<Record> next, records.next(allowance_, work_));
            if (!next) break;
            QM_TRY_VOID(record(next->type, next->body));
        }
        return finish();
    }

private:
    Collection& collection(std::uint32_t begin) {
        // `begin` must be one of kCollections. Any other value would give index 7, one past the
        // end of the array.
        auto at = std::find(kCollections.begin(), kCollections.end(), begin);
        return collections_[static_cast<std::size_t>(at - kCollections.begin())];
    }

    // Serves a known record in the wrong place and an unknown record type alike, so both come out
    // as unsupported, with the type number in the message.
    static Error misplaced(std::uint32_t type) { return unsupported(fmt::format("{}{}", kStyleRecord, type)); }

    Result<void> item(std::uint32_t begin) {
        Collection& c = collection(begin);
        // Counting comes before the test, so exactly kMaxStyleItems records pass and the next one
        // fails.
        if (++c.items > kMaxStyleItems) return err(limit(kStyleLimit));
        return {};
    }

    Result<void> record(std::uint32_t type, std::string_view body) {
        if (ended_) return err(damaged(kTrailingStyles));
        switch (type) {
            case kBeginStyleSheet:
                if (!stack_.empty()) return err(misplaced(type));
                return stack_.push(body, 0, type);
            case kEndStyleSheet:
                if (!stack_.is({kBeginStyleSheet})) return err(misplaced(type));
                QM_TRY_VOID(stack_.pop(body));
                ended_ = true;
                return {};
            case kBeginFills: case kBeginFonts: case kBeginBorders: case kBeginNumberFormats:
            case kBeginCellFormats: case kBeginCellStyles: case kBeginStyleFormats: {
                if (!stack_.is({kBeginStyleSheet})) return err(misplaced(type));
                QM_TRY_VOID(exact(body.size(), 4));
                const std::uint32_t count = le32(body, 0);
                if (count > kMaxStyleItems) return err(limit(kStyleLimit));
                Collection& c = collection(type);
                // The flag is not cleared when a collection closes, so a second collection of the
                // same kind is damage wherever it stands.
                if (c.seen) return err(damaged(kDuplicateCollection));
                c = Collection{true, count, 0};
                stack_.push(type);
                return {};
            }
            case kEndFills: case kEndFonts: case kEndBorders: case kEndNumberFormats:
            case kEndCellFormats: case kEndCellStyles: case kEndStyleFormats: {
                const std::uint32_t begin = type - 1;
                if (!stack_.top(begin)) return err(misplaced(type));
                const Collection& c = collection(begin);
                // The count is judged here only for an empty end record: 3 declared and 2 met is
                // damage. With a non-empty body this test is passed over and the body goes to
                // pop().
                if (body.empty() && c.items != c.declared) return err(damaged(kStyleCount));
                return stack_.pop(body);
            }
            case kNumberFormat: {
                if (!stack_.is({kBeginStyleSheet, kBeginNumberFormats})) return err(misplaced(type));
                QM_TRY(std::uint16_t id, word(body, 0));
                QM_TRY(Wide code, wide(body, 2, 4096));
                QM_TRY_VOID(exact(body.size(), code.end));
                // None of these faults ends the read; they only clear the flag. The id enters the
                // set last, which is enough, because an earlier failed test has already cleared
                // the flag. A code of 256 units is one such fault.
                if (!valid_number_format_id(id) || code.units < 1 || code.units > 255 || !format_ids_.insert(id).second)
                    number_formats_valid_ = false;
                return item(kBeginNumberFormats);
            }
            case kFont: {
                if (!stack_.is({kBeginStyleSheet, kBeginFonts})) return err(misplaced(type));
                QM_TRY(Wide font_name, wide(body, 21, 255));
                QM_TRY_VOID(exact(body.size(), font_name.end));
                // The position in fonts_ is the index by which formats name the font, so every
                // font must add an entry, plain or not. fills_ and borders_ follow the same rule.
                fonts_.push_back(plain_font(body, font_name));
                return item(kBeginFonts);
            }
            case kFill:
                if (!stack_.is({kBeginStyleSheet, kBeginFills})) return err(misplaced(type));
                if (body.size() < 4) return err(damaged(kTruncatedFill));
                fills_.push_back(body.size() == 68 && le32(body, 0) == 0);
                return item(kBeginFills);
            case kBorder:
                if (!stack_.is({kBeginStyleSheet, kBeginBorders})) return err(misplaced(type));
                if (body.empty()) return err(damaged(kTruncatedBorder));
                borders_.push_back(plain_border(body));
                return item(kBeginBorders);
            case kFormat: {
                // Both kinds of format use the same record type, and only the enclosing collection
                // tells them apart.
                const bool cell = stack_.is({kBeginStyleSheet, kBeginCellFormats});
                if (!cell && !stack_.is({kBeginStyleSheet, kBeginStyleFormats})) return err(misplaced(type));
                QM_TRY_VOID(exact(body.size(), 16));
                xfs_.push_back(Xf{cell, body});
                return item(cell ? kBeginCellFormats : kBeginStyleFormats);
            }
            case kCellStyle: {
                if (!stack_.is({kBeginStyleSheet, kBeginCellStyles})) return err(misplaced(type));
                if (body.size() < 8) return err(damaged(kTruncatedStyle));
                const std::uint32_t format = le32(body, 0);
                // Two cell styles naming the same format, or a style name that cannot be read, do
                // not end the read; they only keep the part from being proven normal.
                if (!style_formats_.insert(format).second) cell_styles_valid_ = false;
                auto style_name = wide(body, 8, 255);
                if (!style_name.ok() || style_name->end != body.size()) cell_styles_valid_ = false;
                // finish() wants this counter at exactly one, so a part with no such style, or
                // with two, is not proven normal.
                if (format == 0 && (byte(body, 4) & 0x01) && byte(body, 6) == 0) ++normal_styles_;
                return item(kBeginCellStyles);
            }
            case kBeginDifferential:
                if (!stack_.is({kBeginStyleSheet})) return err(misplaced(type));
                QM_TRY_VOID(exact(body.size(), 4));
                // Only an empty collection is accepted, and no item record fits inside it, so its
                // end record must come next.
                if (le32(body, 0) != 0) return err(unsupported(std::string(kDifferentialStyles)));
                stack_.push(type);
                return {};
            case kBeginTableStyles: {
                if (!stack_.is({kBeginStyleSheet})) return err(misplaced(type));
                QM_TRY(std::uint32_t count, dword(body, 0));
                if (count != 0) return err(unsupported(std::string(kTableStyles)));
                QM_TRY(Wide table, wide(body, 4, 255));
                QM_TRY(Wide pivot, wide(body, table.end, 255));
                QM_TRY_VOID(exact(body.size(), pivot.end));
                stack_.push(type);
                return {};
            }
            case kEndDifferential: case kEndTableStyles:
                if (!stack_.top(type - 1)) return err(misplaced(type));
                return stack_.pop(body);
            case kBeginFuture:
                if (!stack_.is({kBeginStyleSheet}) && !stack_.is({kBeginStyleSheet, kBeginFonts}))
                    return err(misplaced(type));
                QM_TRY_VOID(exact(body.size(), 4));
                stack_.push(type);
                return {};
            case kBeginAlternate:
                if (!stack_.is({kBeginStyleSheet, kBeginFonts}) && !stack_.is({kBeginStyleSheet, kBeginCellStyles}))
                    return err(misplaced(type));
                QM_TRY_VOID(exact(body.size(), 6));
                stack_.push(type);
                return {};
            case kEndFuture: case kEndAlternate:
                if (!stack_.top(type - 1)) return err(misplaced(type));
                return stack_.pop(body);
            case kFontExtension:
                if (!stack_.is({kBeginStyleSheet, kBeginFonts, kBeginAlternate})) return err(misplaced(type));
                return exact(body.size(), 0);
            case kBeginExtension: case kBeginExtension2: {
                if (!stack_.is({kBeginStyleSheet, kBeginFuture})) return err(misplaced(type));
                QM_TRY_VOID(exact(body.size(), 0));
                bool& seen = type == kBeginExtension ? extension_ : extension2_;
                if (seen) return err(damaged(kDuplicateExtension));
                seen = true;
                stack_.push(type);
                return {};
            }
            case kBeginSlicer: case kBeginTimeline: {
                const bool slicer = type == kBeginSlicer;
                if (!stack_.is({kBeginStyleSheet, kBeginFuture, slicer ? kBeginExtension : kBeginExtension2}))
                    return err(misplaced(type));
                QM_TRY_VOID(future_name(body));
                bool& seen = slicer ? slicer_ : timeline_;
                if (seen) return err(damaged(slicer ? kDuplicateSlicer : kDuplicateTimeline));
                seen = true;
                stack_.push(type);
                return {};
            }
            case kEndExtension: case kEndSlicer: case kEndExtension2: case kEndTimeline:
                if (!stack_.top(type - 1)) return err(misplaced(type));
                return stack_.pop(body);
            case kIdentity: {
                if (!stack_.is({kBeginStyleSheet, kBeginCellStyles, kBeginAlternate})) return err(misplaced(type));
                QM_TRY_VOID(exact(body.size(), 16));
                const Collection& styles = collection(kBeginCellStyles);
                // The number of styles read so far serves as the index of the style to come. With
                // 2 declared, an identity after the first style takes index 1; another one before
                // the next style, or one after both styles, is damage.
                if (styles.items >= styles.declared || !identities_.insert(styles.items).second)
                    return err(damaged(kStyleIdentity));
                return {};
            }
            default: return err(misplaced(type));
        }
    }

    Result<StyleSummary> finish() {
        const Collection& fonts = collection(kBeginFonts);
        const Collection& style_formats = collection(kBeginStyleFormats);
        const Collection& cell_formats = collection(kBeginCellFormats);
        const Collection& fills = collection(kBeginFills);
        const Collection& borders = collection(kBeginBorders);
        // Fills and borders are not asked for here, but when they are missing their declared count
        // is 0 and the first format's reference to them fails below.
        if (!ended_ || !fonts.seen || fonts.declared == 0 || !style_formats.seen || style_formats.declared == 0 ||
            !cell_formats.seen || cell_formats.declared == 0)
            return err(damaged(kIncompleteStyles));
        // References are tested only now because record() does not fix the order of the
        // collections: cell formats may come before the fonts or style formats they point to.
        for (const Xf& xf : xfs_) {
            const std::uint16_t parent = le16(xf.body, 0);
            // A style format has no parent and must say 0xFFFF; a cell format must name one of the
            // declared style formats.
            const bool parent_ok = xf.cell ? parent < style_formats.declared : parent == 0xFFFF;
            if (!parent_ok || le16(xf.body, 4) >= fonts.declared || le16(xf.body, 6) >= fills.declared ||
                le16(xf.body, 8) >= borders.declared)
                return err(damaged(kStyleReference));
        }

        std::vector<bool> style_plain;
        StyleSummary out;
        // This loop must finish before the next one starts. Skipping the cell formats keeps each
        // position in style_plain equal to the style format's own index, which the next loop looks
        // up.
        for (const Xf& xf : xfs_) {
            if (xf.cell) continue;
            // Narrower than the test for a cell: a style format with the wrap bit 0x40 set, or any
            // of the low five bits of byte 14, is not plain.
            style_plain.push_back(simple_xf(xf.body, fonts_, fills_, borders_, Alignment::Strict) &&
                                  (byte(xf.body, 12) & 0x40) == 0 && (byte(xf.body, 14) & 0x1F) == 0);
        }
        for (const Xf& xf : xfs_) {
            if (!xf.cell) continue;
            CellGeometry g;
            g.simple = simple_xf(xf.body, fonts_, fills_, borders_, Alignment::Strict);
            g.wrapped = g.simple && (byte(xf.body, 12) & 0x40) != 0;
            g.blank_safe = simple_xf(xf.body, fonts_, fills_, borders_, Alignment::Relaxed);
            // A format whose parent is not plain loses all its answers, whatever its own fields
            // say. The parent index was tested against the declared count above.
            if (!style_plain[le16(xf.body, 0)]) g = CellGeometry{};
            out.cell_geometry.push_back(g);
        }
        out.fonts = fonts.declared;
        out.cell_formats = cell_formats.declared;
        // The set is ordered, so its last element is the largest. An empty set passes here, but
        // normal_styles_ is then 0 and the next test fails.
        const bool formats_in_range =
            style_formats_.empty() || *style_formats_.rbegin() < style_formats.declared;
        out.proven_normal = cell_styles_valid_ && number_formats_valid_ && normal_styles_ == 1 && formats_in_range &&
                            !style_plain.empty() && style_plain[0];
        return out;
    }

    Allowance& allowance_;
    const control::WorkControl& work_;
    detail::Nesting stack_;
    std::array<Collection, kCollections.size()> collections_{};
    bool ended_ = false;
    bool extension_ = false;
    bool extension2_ = false;
    bool slicer_ = false;
    bool timeline_ = false;
    std::vector<bool> fonts_;
    std::vector<bool> fills_;
    std::vector<bool> borders_;
    std::vector<Xf> xfs_;
    std::set<std::uint16_t> format_ids_;
    bool number_formats_valid_ = true;
    // Holds the format numbers that cell styles name, not the style formats themselves, which are
    // in xfs_.
    std::set<std::uint32_t> style_formats_;
    bool cell_styles_valid_ = true;
    std::size_t normal_styles_ = 0;
    std::set<std::uint32_t> identities_;
};

}  // namespace

bool simple_xf(std::string_view xf, const std::vector<bool>& fonts, const std::vector<bool>& fills,
               const std::vector<bool>& borders, Alignment alignment) {
    if (xf.size() != 16) return false;
    // An index past the end of the list counts as not plain instead of reading outside it.
    auto plain = [](const std::vector<bool>& list, std::uint16_t index) { return index < list.size() && list[index]; };
    const std::uint8_t low = byte(xf, 12);
    const std::uint8_t high = byte(xf, 13);
    // Relaxed leaves bits 0 and 1 out of the test: with low = 0x02 Strict refuses and Relaxed
    // accepts, while bits 2 and 7 are refused by both. Whatever passes under Strict therefore also
    // passes under Relaxed.
    const std::uint8_t mask = alignment == Alignment::Strict ? 0x87 : 0x84;
    // Bits 3 to 5 of `low` must give 0, 1 or 2, so 0x18, which gives 3, fails. The mask 0xCF
    // leaves only bits 4 and 5 of the next byte free.
    return le16(xf, 2) == 0 && plain(fonts, le16(xf, 4)) && plain(fills, le16(xf, 6)) && plain(borders, le16(xf, 8)) &&
           byte(xf, 10) == 0 && byte(xf, 11) == 0 && (low & mask) == 0 && ((low >> 3) & 0x07) < 3 &&
           (high & 0xCF) == 0;
}

Result<StyleSummary> styles(std::string_view part, Allowance& allowance, const control::WorkControl& work) {
    return Reader(allowance, work).run(part);
}

}  // namespace quillmere::xlsx::xlsb
